// Boards for the native-resolution policy and the text-console mode: a
// display, the setup configuration's ready signal, the Setup variable, the
// boot mode and the panel-rotation value; and what the driver read, through
// the diagnostics image and the trace.
#pragma once

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Logo.h"
#include "platform/Protocols.h"
#include "sim/console/Consoles.h"
#include "sim/modules/ConsoleModeModules.h"
#include "sim/modules/LogoModules.h"
#include "sim/modules/LogoProviders.h"
#include "tests/driver/DriverBoot.h"

namespace testing_support {

constexpr size_t kSetupByte = 110;

// A Setup variable of Size bytes whose byte 110 (when it has one) is Value.
inline sim::Bytes SetupData(uint8_t value, size_t size = 256) {
  sim::Bytes b(size, 0x5A);
  if (size > kSetupByte) b[kSetupByte] = value;
  return b;
}

// The testdata EDID whose first detailed timing is Width x Height (as its
// expected.tsv lists it); empty when there is none.
inline std::vector<uint8_t> TestdataEdid(uint32_t width, uint32_t height) {
  const std::filesystem::path dir = std::filesystem::path(PSD_TESTDATA_DIR) / "edid";
  std::ifstream tsv(dir / "expected.tsv");
  std::string line;
  std::getline(tsv, line);  // header
  while (std::getline(tsv, line)) {
    std::istringstream row(line);
    std::string file;
    uint32_t w = 0, h = 0;
    if (!(row >> file >> w >> h) || w != width || h != height) continue;
    std::ifstream in(dir / file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  ADD_FAILURE() << "no testdata EDID of " << width << "x" << height;
  return {};
}

// A real block with its first detailed timing's active size rewritten and
// its checksum made good again: a panel of a size the testdata lacks.
inline std::vector<uint8_t> EdidWithPreferredSize(std::vector<uint8_t> edid, uint32_t width, uint32_t height) {
  if (edid.size() < 128) {
    ADD_FAILURE() << "an EDID block has 128 bytes";
    return edid;
  }
  edid[56] = static_cast<uint8_t>(width);
  edid[58] = static_cast<uint8_t>((edid[58] & 0x0F) | ((width >> 8) << 4));
  edid[59] = static_cast<uint8_t>(height);
  edid[61] = static_cast<uint8_t>((edid[61] & 0x0F) | ((height >> 8) << 4));
  uint8_t sum = 0;
  for (size_t i = 0; i < 127; ++i) sum = static_cast<uint8_t>(sum + edid[i]);
  edid[127] = static_cast<uint8_t>(0x100 - sum);
  return edid;
}

// A picture of the repository's test pictures (tests/data).
inline sim::Bytes TestPicture(const std::string& name) {
  std::ifstream in(std::filesystem::path(PSD_SOURCE_DIR) / "tests" / "data" / name, std::ios::binary);
  sim::Bytes b{std::istreambuf_iterator<char>(in), {}};
  EXPECT_FALSE(b.empty()) << name;
  return b;
}

// A BMP file of Width x Height in one colour: a logo of a panel's size.
inline sim::Bytes PanelSizedBmp(uint32_t width, uint32_t height) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels(size_t(width) * height, {0x40, 0x80, 0xC0, 0});
  return sim::BuildBmp24(pixels.data(), width, height);
}

inline sim::Board::ProviderPictureSetup ProviderPicture(uint32_t format, sim::Bytes file, bool native,
                                                        uint32_t picture_class = 0) {
  sim::Board::ProviderPictureSetup p;
  p.picture_class = picture_class;
  p.format = format;
  p.file = std::move(file);
  p.native = native;
  return p;
}

struct PolicyBoard {
  using Bytes = sim::Bytes;
  using Board = sim::Board;
  Board::SetupPolicyReadyPresence ready = Board::SetupPolicyReadyPresence::AtLoad;
  std::optional<Bytes> setup = SetupData(0);
  EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION;
  std::optional<bool> rotated;  // the panel-rotation value; empty: not in the database
  // The display: one output with these modes (none at all when empty).
  std::vector<sim::DisplayResolution> modes = {{800, 600}, {1024, 768}, {1366, 768}, {1920, 1080}};
  // On the output and, as the driver looks for it there, on the console's handle.
  std::optional<std::vector<uint8_t>> edid;
  bool uga = false;
  bool listener = true;
  // The text console: its modes (the model's default when empty), those
  // whose query fails, and the console-control protocol (at power-on in
  // graphics, so that the switch to text shows).
  std::vector<sim::TextModeSize> text_modes;
  std::vector<uint32_t> text_query_fails;
  std::vector<uint32_t> text_set_mode_fails;
  bool console_control = false;
  // The platform logo provider's pictures (installed when it has any), and
  // the picture decoders by format code (every one there by default).
  std::vector<Board::ProviderPictureSetup> pictures;
  std::optional<uint32_t> bad_class;
  std::array<Board::DecoderSetup, 7> decoders = {{{true, {}}, {true, {}}, {false, {}}, {true, {}}, {true, {}},
                                                   {true, {}}, {true, {}}}};

  Board Make() const {
    Board b;
    if (!modes.empty()) {
      sim::DisplayOutputSetup o;
      o.modes = modes;
      o.edid = edid;
      b.display.outputs.push_back(o);
    }
    b.display.uga = uga;
    b.display.console_edid = edid.has_value() && !modes.empty();
    b.console_mode_listener = listener;
    if (!text_modes.empty()) b.consoles.text.modes = text_modes;
    b.consoles.text.query_fails = text_query_fails;
    b.consoles.text.set_mode_fails = text_set_mode_fails;
    b.consoles.control.present = console_control;
    b.consoles.control.mode = EfiConsoleControlScreenGraphics;
    b.logo_provider.present = !pictures.empty();
    b.logo_provider.pictures = pictures;
    b.logo_provider.bad_class = bad_class;
    for (size_t i = 0; i < decoders.size(); ++i) b.decoders[i] = decoders[i];
    b.setup_policy_ready = ready;
    b.boot_mode = boot_mode;
    if (setup) {
      sim::VariableEntry v;
      v.name = u"Setup";
      v.guid = gSetupVariableGuid;
      v.data = *setup;
      b.variables.push_back(v);
    }
    if (rotated) {
      sim::PcdEntry p;
      p.space = gPlatformTokenSpaceGuid;
      p.token = PcdTokenPanelRotation;
      p.type = sim::PcdType::Bool;
      p.value = {static_cast<uint8_t>(*rotated ? 1 : 0)};
      b.pcds.push_back(p);
    }
    return b;
  }
};

struct Policy : DiagBoot {
  explicit Policy(const PolicyBoard& pb = {}, std::string driver = PSD_DIAG_DRIVER_IMAGE)
      : DiagBoot(pb.Make(), std::move(driver)) {}

  PLATFORM_PREFERRED_RESOLUTIONS Apply(PLATFORM_PREFERRED_RESOLUTIONS record) {
    EXPECT_NE(diag, nullptr);
    if (diag != nullptr) diag->ApplyNativeResolutionPolicy(&record);
    return record;
  }
  PLATFORM_NATIVE_RESOLUTION_STATE State() {
    PLATFORM_NATIVE_RESOLUTION_STATE s{};
    EXPECT_EQ(diag->GetNativeResolutionState(&s), EFI_SUCCESS);
    return s;
  }
  // GetVariable calls for Setup, and reads of the panel-rotation value.
  size_t SetupReads() {
    size_t n = 0;
    for (const auto* e : boot.trace().Find(sim::TraceKind::Call, "GetVariable"))
      if (e->detail.rfind("Setup ", 0) == 0) ++n;
    return n;
  }
  size_t RotationReads() {
    size_t n = 0;
    for (const auto* e : boot.trace().Find(sim::TraceKind::Call))
      if (e->name.rfind("Pcd.Get", 0) == 0 && e->detail.find("/0x20000068") != std::string::npos) ++n;
    return n;
  }
  EFI_STATUS SetConsoleMode() { return services->SetConsoleModeForDisplay(services); }
  sim::TextOutput& text() {
    sim::TextOutput* t = sim::ConsolesOf(fw())->text_console();
    EXPECT_NE(t, nullptr);
    return *t;
  }
  sim::ConsoleControlModule* console_control() { return sim::ConsolesOf(fw())->console_control(); }
  // The text console's calls other than queries, as "SetMode(4)", "ClearScreen", "EnableCursor(1)".
  std::vector<std::string> TextCalls() {
    std::vector<std::string> out;
    for (const auto& c : text().calls()) {
      if (c.kind == sim::TextCall::Kind::QueryMode) continue;
      std::string name = sim::TextCallName(c.kind);
      if (c.kind == sim::TextCall::Kind::SetMode || c.kind == sim::TextCall::Kind::EnableCursor)
        name += "(" + std::to_string(c.a) + ")";
      out.push_back(name);
    }
    return out;
  }
  // What the driver asked the logo provider: the GetImage calls, and the
  // sizes handed to UseImageResolution ("1366x768").
  size_t GetImageCalls() {
    size_t n = 0;
    for (const auto& c : sim::LogoModulesOf(fw())->provider().calls()) n += c.service == "GetImage";
    return n;
  }
  std::vector<std::string> AskedSizes() {
    std::vector<std::string> out;
    for (const auto& c : sim::LogoModulesOf(fw())->provider().calls())
      if (c.service == "UseImageResolution") out.push_back(c.args.substr(c.args.find("size=") + 5));
    return out;
  }
  sim::ConsoleModeListener& listener() { return sim::ConsoleModeModulesOf(fw())->listener(); }
  sim::SetupPolicyReadyModule& ready() { return sim::ConsoleModeModulesOf(fw())->setup_policy_ready(); }
};

inline bool Same(const PLATFORM_PREFERRED_RESOLUTIONS& a, const PLATFORM_PREFERRED_RESOLUTIONS& b) {
  return a.GraphicsWidth == b.GraphicsWidth && a.GraphicsHeight == b.GraphicsHeight &&
         a.ConsoleWidth == b.ConsoleWidth && a.ConsoleHeight == b.ConsoleHeight;
}

inline std::string Text(const PLATFORM_PREFERRED_RESOLUTIONS& r) {
  return std::to_string(r.GraphicsWidth) + "x" + std::to_string(r.GraphicsHeight) + " / " +
         std::to_string(r.ConsoleWidth) + "x" + std::to_string(r.ConsoleHeight);
}

}  // namespace testing_support
