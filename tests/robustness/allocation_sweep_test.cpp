// Allocation-failure sweeps: each service path is run once on a clean boot to
// count its pool allocations, then once per allocation k on a fresh boot with
// exactly that allocation failing. Every such run must end without a bad free,
// with the clean answer or the status a failed allocation gives, and, once
// the pool is whole again, the path run a second time must give the clean
// second answer and leave the pool holding the same blocks as two clean runs:
// a block the failed run lost track of shows there as one too many.
//
// The paths that draw (the boot logo) or set the console's mode are followed
// on the screen as well: every change of a frame buffer, every call to a text
// output or the console control, and the screen each run leaves. The failed
// run must show what a firmware engineer would hold as correct (the rules are
// at FailedRunScreen), and the clean run after it must draw and leave exactly
// what the second of two clean runs does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../driver/DriverBoot.h"
#include "platform/HookRegistry.h"
#include "platform/Logo.h"
#include "platform/SignatureList.h"
#include "sim/BoardFile.h"
#include "sim/console/Consoles.h"
#include "sim/display/Display.h"
#include "sim/modules/LogoModules.h"
#include "tools/boardsim/DefaultBoard.h"

using sim::Board;
using testing_support::DiagBoot;

namespace {

std::string Hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

// What a run of a path answered: its status, and what it handed out or drew.
struct Answer {
  std::string status;
  std::string detail;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) { return out << a.status << a.detail; }

// How the screen of a failed run is judged, beyond the rules every followed
// path shares (FailedRunScreen).
enum class ScreenRule {
  kNotFollowed,  // the path neither draws nor sets a mode
  // A picture or string whose allocation failed is left out; everything
  // else is drawn exactly as in the clean run, in the same order, and every
  // pixel and mode ends either as the clean run leaves it or as it was
  // before the call. (These boards place one string automatically and
  // switch no resolution, so leaving a piece out moves no other.)
  kPiecesLeftOut,
  // A logo whose allocation failed is left out of the composite: each
  // composite drawn is the clean run's or a box inside it, in the clean
  // run's order. Where the left-out logo lay, the logo or the screen beneath
  // it shows, so those pixels are no longer the clean run's.
  kLogosLeftOut,
  // The text console is in the clean run's mode or, when the preferred
  // resolution could not be worked out, in the fallback mode (the cells of
  // the fallback resolution); everything else is as the clean run leaves it.
  kFallbackTextMode,
};

struct SweepPath {
  const char* name;
  std::function<Board()> board;
  std::function<Answer(DiagBoot&)> run;
  // Statuses besides the clean one that a failed allocation may give.
  std::vector<EFI_STATUS> on_failure = {EFI_OUT_OF_RESOURCES};
  ScreenRule screen = ScreenRule::kNotFollowed;
  std::string driver = PSD_DIAG_DRIVER_IMAGE;
};

Board BoardFile(const char* name) { return sim::LoadBoardFile(std::string(PSD_SOURCE_DIR) + "/boards/" + name); }

// What one text output shows: its mode record and its grid.
struct TextScreen {
  std::string name;
  INT32 mode = 0, attribute = 0, column = 0, row = 0;
  bool cursor = false;
  std::vector<std::string> lines;
  bool operator==(const TextScreen&) const = default;
};

struct OutputScreen {
  uint32_t mode = 0;
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
  bool operator==(const OutputScreen&) const = default;
};

// Everything a user sees: each output's mode and frame buffer, the mode of
// the console's graphics output and of the console control, and each text
// output (the console's, then the serial consoles).
struct Screen {
  std::vector<OutputScreen> outputs;
  int64_t console_mode = -1;
  int64_t control_mode = -1;  // -1: no console control
  std::vector<TextScreen> text;
  bool operator==(const Screen&) const = default;
};

TextScreen TextOf(sim::TextOutput& t) {
  const SIMPLE_TEXT_OUTPUT_MODE& m = t.mode();
  return {t.name(), m.Mode, m.Attribute, m.CursorColumn, m.CursorRow, m.CursorVisible != 0, t.Lines()};
}

Screen ScreenOf(DiagBoot& d) {
  Screen s;
  sim::DisplayModel& display = d.boot.display();
  for (size_t i = 0; i < display.output_count(); ++i) {
    const sim::DisplayOutput& o = display.output(i);
    OutputScreen out{o.current_mode(), o.framebuffer().width(), o.framebuffer().height(), {}};
    const auto& pixels = o.framebuffer().pixels();
    static_assert(sizeof(sim::BltPixel) == sizeof(uint32_t));
    out.pixels.resize(pixels.size());
    if (!pixels.empty()) std::memcpy(out.pixels.data(), pixels.data(), pixels.size() * sizeof(uint32_t));
    s.outputs.push_back(std::move(out));
  }
  if (display.console() != nullptr) s.console_mode = display.console()->current_mode();
  if (sim::ConsoleModel* c = sim::ConsolesOf(d.fw())) {
    if (c->console_control() != nullptr) s.control_mode = c->console_control()->mode();
    if (c->text_console() != nullptr) s.text.push_back(TextOf(*c->text_console()));
    for (size_t i = 0; i < c->serial_count(); ++i) s.text.push_back(TextOf(*c->serial(i).output));
  }
  return s;
}

// The frame buffers and graphics modes alone.
Screen GraphicsOf(Screen s) {
  s.control_mode = -1;
  s.text.clear();
  return s;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n    |" + l;
  return out;
}

std::string At(const OutputScreen& o, size_t pixel) {
  return "(" + std::to_string(pixel % o.width) + ", " + std::to_string(pixel / o.width) + ")";
}

// The first difference between two screens, "" when there is none.
std::string Difference(const Screen& got, const Screen& want) {
  if (got.outputs.size() != want.outputs.size()) return "a different number of outputs";
  for (size_t i = 0; i < got.outputs.size(); ++i) {
    const OutputScreen& g = got.outputs[i];
    const OutputScreen& w = want.outputs[i];
    const std::string name = "output " + std::to_string(i);
    if (g.mode != w.mode) return name + " is in mode " + std::to_string(g.mode) + ", not " + std::to_string(w.mode);
    if (g.width != w.width || g.height != w.height) return name + " has a frame buffer of another size";
    if (g.pixels == w.pixels) continue;
    size_t differ = 0, first = 0;
    for (size_t p = 0; p < g.pixels.size(); ++p)
      if (g.pixels[p] != w.pixels[p] && differ++ == 0) first = p;
    if (differ != 0)
      return name + ": " + std::to_string(differ) + " pixels differ, the first at " + At(g, first) + ": " +
             Hex(g.pixels[first]) + " instead of " + Hex(w.pixels[first]);
  }
  if (got.console_mode != want.console_mode)
    return "the console's graphics output is in mode " + std::to_string(got.console_mode) + ", not " +
           std::to_string(want.console_mode);
  if (got.control_mode != want.control_mode)
    return "the console control is in mode " + std::to_string(got.control_mode) + ", not " +
           std::to_string(want.control_mode);
  if (got.text.size() != want.text.size()) return "a different number of text outputs";
  for (size_t i = 0; i < got.text.size(); ++i) {
    const TextScreen& g = got.text[i];
    const TextScreen& w = want.text[i];
    auto field = [&](const char* what, int64_t a, int64_t b) {
      return g.name + ": " + what + " " + std::to_string(a) + ", not " + std::to_string(b);
    };
    if (g.mode != w.mode) return field("text mode", g.mode, w.mode);
    if (g.attribute != w.attribute) return field("attribute", g.attribute, w.attribute);
    if (g.column != w.column) return field("cursor column", g.column, w.column);
    if (g.row != w.row) return field("cursor row", g.row, w.row);
    if (g.cursor != w.cursor) return field("cursor visible", g.cursor, w.cursor);
    if (g.lines != w.lines) return g.name + " shows" + Join(g.lines) + "\n  instead of" + Join(w.lines);
  }
  return "";
}

// One change of a frame buffer: a mode switch, or a Blt that may write
// (fills, buffer to video, video to video; reads change nothing and are left
// out) with what its rectangle held right after it.
struct DrawStep {
  std::string output;  // "0", "1", ... or "console"
  bool mode_switch = false;
  uint32_t mode = 0;
  sim::BltRecord blt;
  std::vector<uint32_t> drawn;
  bool operator==(const DrawStep&) const = default;
};

std::string Describe(const DrawStep& s) {
  const std::string output = "output " + s.output;
  if (s.mode_switch) return output + " switched to mode " + std::to_string(s.mode);
  const sim::BltRecord& b = s.blt;
  return output + " " + sim::BltOperationName(b.operation) + " " + std::to_string(b.width) + "x" +
         std::to_string(b.height) + " at (" + std::to_string(b.destination_x) + ", " +
         std::to_string(b.destination_y) + ") " + sim::StatusName(b.status);
}

void PrintTo(const DrawStep& s, std::ostream* out) { *out << Describe(s); }

// What a run did to the screen, and what it left there.
struct ScreenRun {
  Screen before, after;
  std::vector<DrawStep> steps;
  // Pool allocations the path had asked for when it made each step.
  std::vector<uint64_t> allocations_at;
  // Calls to each text output and to the console control (the last list), as text.
  std::vector<std::vector<std::string>> console;
  // The text console's mode of the fallback resolution's cells (1024 x 768
  // in 8 x 19 cells: 128 x 40), or mode 0 when it has none.
  int64_t fallback_text_mode = 0;
};

std::string Describe(const std::vector<DrawStep>& steps) {
  std::string out;
  for (const DrawStep& s : steps) out += "\n    " + Describe(s);
  return out;
}

// Every text output and the console control, each with its own call log.
std::vector<std::vector<std::string>> ConsoleCalls(DiagBoot& d) {
  std::vector<std::vector<std::string>> calls;
  sim::ConsoleModel* c = sim::ConsolesOf(d.fw());
  if (c == nullptr) return calls;
  auto text = [&](sim::TextOutput& t) {
    std::vector<std::string> out;
    for (const sim::TextCall& call : t.calls())
      out.push_back(t.name() + " " + sim::TextCallName(call.kind) + " " + std::to_string(call.a) + "," +
                    std::to_string(call.b) + " \"" + sim::Utf8(call.text) + "\" " + sim::StatusName(call.status));
    calls.push_back(std::move(out));
  };
  if (c->text_console() != nullptr) text(*c->text_console());
  for (size_t i = 0; i < c->serial_count(); ++i) text(*c->serial(i).output);
  std::vector<std::string> control;
  if (c->console_control() != nullptr)
    for (const sim::ConsoleControlCall& call : c->console_control()->calls())
      control.push_back(std::string("console control ") + (call.set ? "SetMode " : "GetMode ") +
                        std::to_string(call.mode) + (call.by_timer ? " by its timer " : " ") +
                        sim::StatusName(call.status));
  calls.push_back(std::move(control));
  return calls;
}

// Runs the path once, following every frame buffer change and console call.
Answer RunFollowed(const SweepPath& path, DiagBoot& d, ScreenRun* run) {
  sim::DisplayModel& display = d.boot.display();
  const uint64_t start = d.fw().pool().allocations();
  run->before = ScreenOf(d);
  if (sim::ConsoleModel* c = sim::ConsolesOf(d.fw()); c != nullptr && c->text_console() != nullptr) {
    const auto& modes = c->text_console()->modes();
    const auto fallback = std::find(modes.begin(), modes.end(), sim::TextModeSize{128, 40});
    if (fallback != modes.end()) run->fallback_text_mode = fallback - modes.begin();
  }
  const auto console_before = ConsoleCalls(d);
  // The outputs' own changes, and what the console refuses before any
  // output sees it (its accepted requests and mode switches reach every output).
  std::vector<sim::DisplayOutput*> followed;
  for (size_t i = 0; i < display.output_count(); ++i) followed.push_back(&display.output(i));
  if (display.console() != nullptr) followed.push_back(display.console());
  for (sim::DisplayOutput* output : followed)
    output->on_change = [&](const sim::DisplayOutput& o, const sim::BltRecord* blt) {
      if (o.is_console() && (blt == nullptr || !EFI_ERROR(blt->status))) return;
      DrawStep step;
      step.output = o.name();
      if (blt == nullptr) {
        step.mode_switch = true;
        step.mode = o.current_mode();
      } else {
        if (blt->operation == uint32_t(sim::BltOperation::VideoToBuffer)) return;
        step.blt = *blt;
        // An accepted Blt lay inside the screen.
        if (!EFI_ERROR(blt->status)) {
          const sim::Framebuffer& fb = o.framebuffer();
          step.drawn.resize(blt->width * blt->height);
          for (UINTN y = 0; y < blt->height; ++y)
            std::memcpy(&step.drawn[y * blt->width], &fb.pixels()[(blt->destination_y + y) * fb.width() + blt->destination_x],
                        blt->width * sizeof(uint32_t));
        }
      }
      run->steps.push_back(std::move(step));
      run->allocations_at.push_back(d.fw().pool().allocations() - start);
    };
  const Answer answer = path.run(d);
  for (sim::DisplayOutput* o : followed) o->on_change = nullptr;
  run->after = ScreenOf(d);
  run->console = ConsoleCalls(d);
  for (size_t i = 0; i < run->console.size() && i < console_before.size(); ++i)
    run->console[i].erase(run->console[i].begin(), run->console[i].begin() + console_before[i].size());
  return answer;
}

template <typename T>
bool IsPrefix(const std::vector<T>& part, const std::vector<T>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Every element of part in whole, in the same order.
template <typename T>
bool IsSubsequence(const std::vector<T>& part, const std::vector<T>& whole) {
  size_t found = 0;
  for (const T& item : whole)
    if (found < part.size() && item == part[found]) ++found;
  return found == part.size();
}

// "" when every pixel and mode of got is either as the clean run left it or
// as it was before the call; else the first that is neither.
std::string OutsideThePicture(const Screen& got, const Screen& clean, const Screen& before) {
  for (size_t i = 0; i < got.outputs.size(); ++i) {
    const OutputScreen& g = got.outputs[i];
    const OutputScreen& c = clean.outputs[i];
    const OutputScreen& b = before.outputs[i];
    const std::string name = "output " + std::to_string(i);
    if (g.mode != c.mode && g.mode != b.mode) return name + " is in mode " + std::to_string(g.mode);
    // A frame buffer of another size was cleared by a mode switch: compare
    // it with the state of the same size.
    const OutputScreen* a = g.width == c.width && g.height == c.height ? &c : nullptr;
    const OutputScreen* z = g.width == b.width && g.height == b.height ? &b : nullptr;
    // Row by row, pixel by pixel only where a row is like neither.
    const size_t row_bytes = size_t(g.width) * sizeof(uint32_t);
    for (size_t row = 0; row < g.height; ++row) {
      const size_t start = row * g.width;
      const auto same_row = [&](const OutputScreen* o) {
        return o != nullptr && std::memcmp(&g.pixels[start], &o->pixels[start], row_bytes) == 0;
      };
      if (same_row(a) || same_row(z)) continue;
      for (size_t p = start; p < start + g.width; ++p) {
        const bool as_clean = a != nullptr && g.pixels[p] == a->pixels[p];
        const bool as_before = z != nullptr && g.pixels[p] == z->pixels[p];
        if (!as_clean && !as_before)
          return name + ": pixel " + At(g, p) + " is " + Hex(g.pixels[p]) +
                 ", which the clean run does not draw there";
      }
    }
  }
  return "";
}

// A Blt of the same kind and outcome as whole, within its rectangle.
bool Inside(const DrawStep& part, const DrawStep& whole) {
  const sim::BltRecord& p = part.blt;
  const sim::BltRecord& w = whole.blt;
  return !part.mode_switch && !whole.mode_switch && part.output == whole.output && p.operation == w.operation &&
         p.status == w.status && p.destination_x >= w.destination_x && p.destination_y >= w.destination_y &&
         p.destination_x + p.width <= w.destination_x + w.width &&
         p.destination_y + p.height <= w.destination_y + w.height;
}

// The rules for the screen of a run in which allocation k failed, given the
// clean run from the same start:
//  - Answering EFI_OUT_OF_RESOURCES, the run stopped where the allocation
//    failed: it drew exactly what the clean run had drawn before asking for
//    that allocation (the same steps, rectangles and pixels, in order) and
//    nothing after, so one that fails before the clean run draws anything
//    leaves the frame buffers as they were; its console calls are the clean
//    run's first ones.
//  - Whatever it answers, the path's ScreenRule holds (for a failure the
//    driver absorbs, the only rule).
void FailedRunScreen(const SweepPath& path, const ScreenRun& failed, const std::string& status, uint64_t k,
                     const ScreenRun& clean) {
  if (status == sim::StatusName(EFI_OUT_OF_RESOURCES)) {
    size_t drawn = 0;
    while (drawn < clean.steps.size() && clean.allocations_at[drawn] < k) ++drawn;
    const std::vector<DrawStep> clean_before_failure(clean.steps.begin(), clean.steps.begin() + drawn);
    EXPECT_EQ(failed.steps, clean_before_failure)
        << "answering EFI_OUT_OF_RESOURCES, the run drew other than the clean run up to allocation " << k;
    if (drawn == 0)
      EXPECT_EQ(Difference(GraphicsOf(failed.after), GraphicsOf(failed.before)), "")
          << "the run failed before the clean run draws anything, yet the screen changed";
    for (size_t i = 0; i < failed.console.size(); ++i)
      EXPECT_TRUE(IsPrefix(failed.console[i], clean.console[i]))
          << "the failed run's console calls" << Join(failed.console[i]) << "\n  are not the first of"
          << Join(clean.console[i]);
  }

  switch (path.screen) {
    case ScreenRule::kNotFollowed:
      break;
    case ScreenRule::kPiecesLeftOut:
      EXPECT_TRUE(IsSubsequence(failed.steps, clean.steps))
          << "the failed run drew" << Describe(failed.steps) << "\n  which is not a part of" << Describe(clean.steps);
      for (size_t i = 0; i < failed.console.size(); ++i)
        EXPECT_TRUE(IsSubsequence(failed.console[i], clean.console[i]))
            << "the failed run's console calls" << Join(failed.console[i]) << "\n  are not a part of"
            << Join(clean.console[i]);
      EXPECT_EQ(OutsideThePicture(failed.after, clean.after, failed.before), "");
      break;
    case ScreenRule::kLogosLeftOut: {
      size_t next = 0;
      for (const DrawStep& step : failed.steps) {
        while (next < clean.steps.size() && !(step == clean.steps[next] || Inside(step, clean.steps[next]))) ++next;
        EXPECT_LT(next, clean.steps.size()) << Describe(step) << " is no part of what the clean run drew"
                                            << Describe(clean.steps);
        ++next;
      }
      break;
    }
    case ScreenRule::kFallbackTextMode: {
      ASSERT_FALSE(failed.after.text.empty());
      ASSERT_FALSE(clean.after.text.empty());
      Screen want = clean.after;
      if (failed.after.text.front().mode == failed.fallback_text_mode)
        want.text.front().mode = INT32(failed.fallback_text_mode);
      EXPECT_EQ(Difference(failed.after, want), "");
      break;
    }
  }
}

// What the boot logo draws is followed on the screen, not part of the answer.
Answer ShowBootLogo(DiagBoot& d, const EFI_GUID* file) {
  return {sim::StatusName(d.services->ShowBootLogo(d.services, const_cast<EFI_GUID*>(file))), ""};
}

constexpr EFI_GUID kDefaultLogoFile = {0x7BB28B99, 0x61BB, 0x11D5, {0x9A, 0x5D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kSweepHookPoint = {0x5EE95EE9, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr EFI_GUID kSetupGuid = {0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};

const std::vector<SweepPath>& Paths() {
  static const std::vector<SweepPath> paths = {
      {"ShowBootLogo on the default board", boardsim::LoadDefaultBoard,
       [](DiagBoot& d) { return ShowBootLogo(d, &kDefaultLogoFile); }, {EFI_OUT_OF_RESOURCES},
       ScreenRule::kPiecesLeftOut},
      // The composite is drawn twice: by the reporting path, which then
      // fails for want of a logo provider, and by the ordinary path.
      {"ShowBootLogo of the flash-map composite", [] { return BoardFile("logo-composite.toml"); },
       [](DiagBoot& d) { return ShowBootLogo(d, nullptr); }, {EFI_OUT_OF_RESOURCES}, ScreenRule::kLogosLeftOut,
       PSD_DRIVER_DIAG_FLASH_LOGOS},
      // A reporting path that fails falls back to the ordinary picture loop,
      // whose normal end on this board is the provider's EFI_NOT_FOUND.
      {"ShowBootLogo through the reporting path", [] { return BoardFile("boot-logo-reported.toml"); },
       [](DiagBoot& d) { return ShowBootLogo(d, nullptr); }, {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND},
       ScreenRule::kPiecesLeftOut},
      {"SetConsoleModeForDisplay", [] { return BoardFile("console-mode.toml"); },
       [](DiagBoot& d) { return Answer{sim::StatusName(d.services->SetConsoleModeForDisplay(d.services)), ""}; },
       {EFI_OUT_OF_RESOURCES}, ScreenRule::kFallbackTextMode},
      {"GetBoardTable", boardsim::LoadDefaultBoard,
       [](DiagBoot& d) {
         BOARD_TABLE_ENTRY* table = nullptr;
         UINTN count = 0;
         const EFI_STATUS s = d.services->GetBoardTable(d.services, &table, &count);
         Answer a{sim::StatusName(s), ""};
         if (s == EFI_SUCCESS) {
           a.detail += " count=" + std::to_string(count);
           for (UINTN i = 0; i < count; ++i) a.detail += " " + Hex(table[i].Field0) + "." + Hex(table[i].Field5);
         }
         return a;
       }},
      {"a hook signal", [] { return testing_support::DefaultBoard(); },
       [](DiagBoot& d) {
         HOOK_RECORD record{};
         const EFI_STATUS s = d.diag->SignalHookPoint(&kSweepHookPoint, &record);
         return Answer{sim::StatusName(s), d.diag->FindHookPoint(&kSweepHookPoint) ? " point" : " none"};
       }},
      {"a variable read", [] { return BoardFile("console-mode.toml"); },
       [](DiagBoot& d) {
         UINTN size = 0;
         VOID* data = nullptr;
         const EFI_STATUS s = d.diag->AllocateAndReadVariable(u"Setup", &kSetupGuid, &size, &data);
         Answer a{sim::StatusName(s), " size=" + std::to_string(size)};
         if (data != nullptr) {
           a.detail += " byte110=" + Hex(size > 110 ? static_cast<uint8_t*>(data)[110] : 0);
           d.diag->FreeVariableBuffer(data);
         }
         return a;
       }},
      {"badging publication", boardsim::LoadDefaultBoard,
       [](DiagBoot& d) {
         auto* logo = d.boot.Locate<PLATFORM_LOGO_PROTOCOL>(gPlatformLogoProtocolGuid);
         const EFI_STATUS s = d.diag->PublishBadgingRecord(logo, 1, 2);
         void* record = d.boot.Locate(gBadgingNotifyProtocolGuid);
         Answer a{sim::StatusName(s), ""};
         if (record != nullptr) {
           const auto* r = static_cast<const BADGING_RECORD*>(record);
           a.detail += " record " + std::to_string(r->Selector) + "." + std::to_string(r->Option);
         }
         return a;
       }},
      {"HasDefaultCertificate", [] { return BoardFile("certificate-check.toml"); },
       [](DiagBoot& d) { return Answer{d.diag->HasDefaultCertificate() ? "TRUE" : "FALSE", ""}; }, {}},
  };
  return paths;
}

std::map<uint64_t, int> SizesOf(const std::vector<sim::PoolBlock>& blocks) {
  std::map<uint64_t, int> sizes;
  for (const auto& b : blocks) ++sizes[b.size];
  return sizes;
}

std::string Describe(const std::map<uint64_t, int>& sizes) {
  std::string out;
  for (auto [size, n] : sizes) out += " " + std::to_string(n) + "x" + std::to_string(size);
  return out;
}

// Whether the logo provider answered a GetImage with EFI_OUT_OF_RESOURCES.
bool ProviderRanOut(DiagBoot& d) {
  sim::LogoModules* modules = sim::LogoModulesOf(d.fw());
  if (modules == nullptr) return false;
  for (const sim::LogoModuleCall& c : modules->provider().calls())
    if (c.service == "GetImage" && c.answer.rfind("EFI_OUT_OF_RESOURCES", 0) == 0) return true;
  return false;
}

struct CleanRun {
  uint64_t allocations_before = 0;  // allocations made by the boot
  uint64_t allocations = 0;         // made by the path's first run
  Answer first, second;
  ScreenRun first_screen, second_screen;
  std::map<uint64_t, int> live;  // after the second run
};

CleanRun Clean(const SweepPath& path) {
  CleanRun c;
  DiagBoot d(path.board(), path.driver);
  EXPECT_EQ(d.status, EFI_SUCCESS);
  c.allocations_before = d.fw().pool().allocations();
  c.first = RunFollowed(path, d, &c.first_screen);
  c.allocations = d.fw().pool().allocations() - c.allocations_before;
  c.second = RunFollowed(path, d, &c.second_screen);
  c.live = SizesOf(d.fw().pool().Live());
  return c;
}

}  // namespace

class AllocationSweep : public testing::TestWithParam<size_t> {};

TEST_P(AllocationSweep, EveryAllocationOfThePathFailsInTurn) {
  const SweepPath& path = Paths()[GetParam()];
  SCOPED_TRACE(path.name);
  const CleanRun clean = Clean(path);
  ASSERT_GT(clean.allocations, 0u) << "the path allocates nothing: nothing to sweep";
  for (uint64_t k = 1; k <= clean.allocations; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(clean.allocations) + " fails");
    Board board = path.board();
    board.pool_faults.fail_nth = clean.allocations_before + k;
    DiagBoot d(board, path.driver);
    std::vector<std::string> fatal;
    d.fw().pool().on_fatal = [&](const std::string& m) { fatal.push_back(m); };
    ASSERT_EQ(d.status, EFI_SUCCESS);
    ASSERT_EQ(d.fw().pool().allocations(), clean.allocations_before) << "the boot itself allocated differently";

    ScreenRun failed_screen;
    const Answer failed = RunFollowed(path, d, &failed_screen);
    EXPECT_EQ(d.fw().pool().failures(), 1u) << "the failing allocation was not reached";
    bool allowed = failed.status == clean.first.status;
    for (EFI_STATUS s : path.on_failure) allowed = allowed || failed.status == sim::StatusName(s);
    EXPECT_TRUE(allowed) << "answered \"" << failed << "\"; clean: \"" << clean.first << "\"";
    // A logo provider that cannot copy a class-0 picture answers
    // EFI_OUT_OF_RESOURCES, which ends class 0 like any class-0 failure: the
    // class-1 pictures follow at their own places, without the location the
    // lost picture carried. What that run draws is no part of the clean run,
    // and stays on the screen where the next run does not draw.
    const bool provider_ran_out = ProviderRanOut(d);
    if (path.screen != ScreenRule::kNotFollowed && !provider_ran_out)
      FailedRunScreen(path, failed_screen, failed.status, k, clean.first_screen);

    d.fw().pool().faults.fail_nth = 0;
    ScreenRun after_screen;
    const Answer after = RunFollowed(path, d, &after_screen);
    EXPECT_EQ(after, clean.second) << "the driver answers differently after the failure";
    if (path.screen != ScreenRule::kNotFollowed) {
      // Nothing the failed run left behind in the driver may change the next
      // run: it draws and calls exactly what the second of two clean runs
      // does, and the screen ends as that run leaves it (which also shows
      // anything the failed run drew that the clean runs do not cover).
      EXPECT_EQ(after_screen.steps, clean.second_screen.steps) << "the driver draws differently after the failure";
      EXPECT_EQ(after_screen.console, clean.second_screen.console) << "the console calls differ after the failure";
      if (!provider_ran_out)
        EXPECT_EQ(Difference(after_screen.after, clean.second_screen.after), "")
            << "the screen after the failed run and a clean one differs from the screen after two clean runs";
    }
    const auto live = SizesOf(d.fw().pool().Live());
    EXPECT_EQ(live, clean.live) << "pool after the failed run and a clean one:" << Describe(live)
                                << "\nafter two clean runs:" << Describe(clean.live);
    EXPECT_TRUE(fatal.empty()) << fatal.front();
  }
}

INSTANTIATE_TEST_SUITE_P(ServicePaths, AllocationSweep, testing::Range<size_t>(0, 9),
                         [](const testing::TestParamInfo<size_t>& info) {
                           std::string name = Paths()[info.param].name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// Driver entry: each allocation the entry point makes fails in turn. The
// entry either succeeds without the failed piece (the hook registry it would
// have made) or fails with EFI_OUT_OF_RESOURCES having installed nothing;
// either way, once the image is unloaded, no block taken at entry is left
// that a clean boot would not leave too (both boots ask for the board table
// once, which the driver keeps for its life).
TEST(AllocationSweep, EveryAllocationOfTheDriverEntryFailsInTurn) {
  const Board board = boardsim::LoadDefaultBoard();
  std::map<uint64_t, int> clean_live;
  uint64_t entry_allocations = 0;
  {
    DiagBoot d(board);
    ASSERT_EQ(d.status, EFI_SUCCESS);
    entry_allocations = d.fw().pool().allocations();
    BOARD_TABLE_ENTRY* table = nullptr;
    UINTN count = 0;
    EXPECT_EQ(d.services->GetBoardTable(d.services, &table, &count), EFI_SUCCESS);
    clean_live = SizesOf(d.boot.Finish());
  }
  ASSERT_GT(entry_allocations, 0u);
  for (uint64_t k = 1; k <= entry_allocations; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(entry_allocations) + " fails");
    Board b = board;
    b.pool_faults.fail_nth = k;
    DiagBoot d(b);
    std::vector<std::string> fatal;
    d.fw().pool().on_fatal = [&](const std::string& m) { fatal.push_back(m); };
    EXPECT_EQ(d.fw().pool().failures(), 1u);
    if (d.status == EFI_SUCCESS) {
      ASSERT_NE(d.services, nullptr);
      BOARD_TABLE_ENTRY* table = nullptr;
      UINTN count = 0;
      EXPECT_EQ(d.services->GetBoardTable(d.services, &table, &count), EFI_SUCCESS) << "the driver does not answer";
    } else {
      EXPECT_EQ(d.status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(d.services, nullptr) << "a failed entry left its protocol installed";
    }
    const auto left = d.boot.Finish();
    const auto live = SizesOf(left);
    for (auto [size, n] : live) {
      auto it = clean_live.find(size);
      std::string owners;
      for (const auto& b : left)
        if (b.size == size) owners += " #" + std::to_string(b.seq) + " (" + b.owner + ")";
      EXPECT_LE(n, it == clean_live.end() ? 0 : it->second)
          << n << " blocks of " << size << " bytes left:" << owners << "; a clean boot leaves" << Describe(clean_live);
    }
    EXPECT_TRUE(fatal.empty()) << fatal.front();
  }
}
