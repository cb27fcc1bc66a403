// SetConsoleModeForDisplay through slot 2 of the installed services
// protocol, as another module calls it: the console-mode notification on
// every path, the text mode chosen for the preferred resolution, its
// fallbacks, and the console calls around it.
#include <string>
#include <vector>

#include "tests/display/ConsoleModeBoards.h"

using namespace sim;
using testing_support::Policy;
using testing_support::PolicyBoard;

// ------------------------------------------------------------------ the notification
TEST(SetConsoleModeForDisplay, WithoutGraphicsOrUgaItIsUnsupportedAndStillSignals) {
  PolicyBoard pb;
  pb.modes.clear();
  Policy p(pb);
  ASSERT_NE(p.services, nullptr);
  const size_t live = p.fw().pool().Live().size();
  for (uint64_t call = 1; call <= 2; ++call) {
    EXPECT_EQ(p.SetConsoleMode(), EFI_UNSUPPORTED);
    EXPECT_EQ(p.listener().fired(), call);
    EXPECT_EQ(p.listener().HandlesNow(), 1u);
  }
  EXPECT_EQ(p.SetupReads(), 0u) << "the preferred resolutions are not asked for";
  EXPECT_FALSE(p.State().PolicyDone);
  EXPECT_EQ(p.fw().pool().Live().size(), live);
}

// Each call takes every earlier installation away, other modules' included,
// and installs one anew: each registration hears each call once.
TEST(SetConsoleModeForDisplay, EveryCallLeavesExactlyOneNotifyHandle) {
  Policy p;
  HandleDb& db = p.fw().handles();
  for (int i = 0; i < 2; ++i) {
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(db.Install(&h, &gConsoleModeNotifyProtocolGuid, nullptr), EFI_SUCCESS);
  }
  ASSERT_EQ(p.listener().HandlesNow(), 2u);
  const uint64_t heard = p.listener().fired();
  const size_t live = p.fw().pool().Live().size();
  for (uint64_t call = 1; call <= 3; ++call) {
    p.SetConsoleMode();
    EXPECT_EQ(p.listener().HandlesNow(), 1u) << "call " << call;
    EXPECT_EQ(p.listener().fired(), heard + call) << "call " << call;
    EXPECT_EQ(p.listener().installations_seen(), 2 + call) << "call " << call;
  }
  EXPECT_EQ(p.fw().pool().Live().size(), live) << "the handle buffers are freed";
}

// The listener sees the mode already set when it is told: the driver sets
// the text mode, then signals. When the console refuses the mode it lists
// (as a splitter may), the driver falls back to the 128x40 mode, and that is
// what the listener finds.
TEST(SetConsoleModeForDisplay, TheListenerFindsTheModeSetBeforeTheNotification) {
  using Strings = std::vector<std::string>;
  const auto panel_1080 = testing_support::TestdataEdid(1920, 1080);
  for (const bool refused : {false, true}) {
    PolicyBoard pb;
    pb.modes = {{800, 600}, {1024, 768}, {1920, 1080}};
    pb.edid = panel_1080;
    if (refused) pb.text_set_mode_fails = {4};
    Policy p(pb);
    p.SetConsoleMode();
    Strings sets;
    for (const auto& call : p.TextCalls())
      if (call.rfind("SetMode", 0) == 0) sets.push_back(call);
    EXPECT_EQ(sets, (refused ? Strings{"SetMode(4)", "SetMode(3)"} : Strings{"SetMode(4)"}));
    ASSERT_EQ(p.listener().text_modes().size(), 1u) << refused;
    EXPECT_EQ(p.listener().text_modes()[0], refused ? 3 : 4) << refused;
    EXPECT_EQ(p.boot.firmware().system_table()->ConOut->Mode->Mode, p.listener().text_modes()[0]) << refused;
  }
}

// ------------------------------------------------------------------ the text mode
namespace {

using testing_support::EdidWithPreferredSize;
using testing_support::SetupData;
using testing_support::TestdataEdid;
using Strings = std::vector<std::string>;

std::vector<TextModeSize> TextModes(std::initializer_list<const char*> modes) {
  std::vector<TextModeSize> out;
  for (const char* m : modes) {
    TextModeSize t;
    EXPECT_TRUE(ParseTextMode(m, &t)) << m;
    out.push_back(t);
  }
  return out;
}

}  // namespace

// The 8 x 19 cells of the preferred console resolution, searched from text
// mode 2 on; without such a mode, mode 0 and still success; when the
// preferred resolutions cannot be had, the 128 x 40 cells of the fallback
// resolution from mode 0 on.
TEST(SetConsoleModeForDisplay, TheTextModeWhoseCellsFillThePreferredResolution) {
  const auto panel_1080 = TestdataEdid(1920, 1080);
  const auto panel_480 = EdidWithPreferredSize(TestdataEdid(1920, 1080), 800, 480);
  struct Case {
    const char* what;
    PolicyBoard board;
    EFI_STATUS status;
    Strings mode_sets;  // the text console's SetMode calls
    bool setup_read;
  };
  auto with = [](auto change) {
    PolicyBoard b;
    b.modes = {{800, 480}, {800, 600}, {1024, 768}, {1920, 1080}};
    change(b);
    return b;
  };
  const Case cases[] = {
      {"1920x1080 panel: 240x56, Setup never read",
       with([&](PolicyBoard& b) { b.edid = panel_1080; }), EFI_SUCCESS, {"SetMode(4)"}, false},
      {"800x480 panel: the Setup steps run, then 240x56",
       with([&](PolicyBoard& b) { b.edid = panel_480; }), EFI_SUCCESS, {"SetMode(4)"}, true},
      {"no ready signal, no EDID: 800x600 stays, 100x31",
       with([](PolicyBoard& b) { b.ready = Board::SetupPolicyReadyPresence::Absent; }), EFI_SUCCESS,
       {"SetMode(2)"}, false},
      {"Setup too short to hold byte 110: unreadable, 800x600 stays",
       with([](PolicyBoard& b) { b.setup = SetupData(1, 110); }), EFI_SUCCESS, {"SetMode(2)"}, true},
      {"modes 0 and 1 are never chosen for the preferred size",
       with([](PolicyBoard& b) { b.text_modes = TextModes({"80x25", "240x56", "80x50"}); }), EFI_SUCCESS,
       {"SetMode(0)"}, true},
      {"no mode of the preferred size: mode 0, success",
       with([](PolicyBoard& b) { b.text_modes = TextModes({"80x25", "80x50", "100x31", "128x40"}); }), EFI_SUCCESS,
       {"SetMode(0)"}, true},
      {"a mode whose query fails does not match",
       with([](PolicyBoard& b) {
         b.text_modes = TextModes({"80x25", "80x50", "240x56", "240x56"});
         b.text_query_fails = {2};
       }),
       EFI_SUCCESS, {"SetMode(3)"}, true},
      {"the preferred mode cannot be set: the fallback's 128x40",
       with([&](PolicyBoard& b) {
         b.edid = panel_1080;
         b.text_set_mode_fails = {4};
       }),
       EFI_SUCCESS, {"SetMode(4)", "SetMode(3)"}, false},
      {"no graphics output (UGA Draw): the fallback's 128x40, from mode 0 on",
       with([](PolicyBoard& b) {
         b.uga = true;
         b.text_modes = TextModes({"80x25", "128x40", "240x56"});
       }),
       EFI_SUCCESS, {"SetMode(1)"}, false},
      {"no fallback mode either: mode 0 and the failure",
       with([](PolicyBoard& b) {
         b.uga = true;
         b.text_modes = TextModes({"80x25", "80x50", "240x56"});
       }),
       EFI_UNSUPPORTED, {"SetMode(0)"}, false},
  };
  for (const auto& c : cases) {
    Policy p(c.board);
    const size_t live = p.fw().pool().Live().size();
    EXPECT_EQ(p.SetConsoleMode(), c.status) << c.what;
    Strings sets;
    for (const auto& call : p.TextCalls())
      if (call.rfind("SetMode", 0) == 0) sets.push_back(call);
    EXPECT_EQ(sets, c.mode_sets) << c.what;
    ASSERT_FALSE(p.TextCalls().empty()) << c.what;
    EXPECT_EQ(p.TextCalls().back(), "EnableCursor(1)") << c.what << ": the cursor is shown last, on every path";
    EXPECT_EQ(p.SetupReads() != 0, c.setup_read) << c.what;
    EXPECT_EQ(p.listener().fired(), 1u) << c.what;
    // The notification comes once the mode is set: a listener reads the new one.
    EXPECT_EQ(p.listener().text_modes(), std::vector<int32_t>{p.text().mode().Mode}) << c.what;
    EXPECT_EQ(p.fw().pool().Live().size(), live) << c.what << ": nothing left allocated";
    EXPECT_EQ(p.boot.display().LiveModeInfoBuffers(), 0u) << c.what;
  }
}

// Console control switches to text first; only without it is the screen
// cleared; the cursor is shown either way.
TEST(SetConsoleModeForDisplay, ConsoleControlOrClearScreenThenTheCursor) {
  for (bool control : {false, true}) {
    PolicyBoard pb;
    pb.console_control = control;
    Policy p(pb);
    const size_t from = p.boot.trace().entries().size();
    ASSERT_EQ(p.SetConsoleMode(), EFI_SUCCESS);
    // The switch to text comes before the resolutions are asked for.
    size_t switched = SIZE_MAX, queried = SIZE_MAX;
    for (size_t i = from; i < p.boot.trace().entries().size(); ++i) {
      const auto& e = p.boot.trace().entries()[i];
      if (e.kind != TraceKind::Call) continue;
      if (e.name == "ConsoleControl.SetMode" && switched == SIZE_MAX) switched = i;
      if (e.name == "GraphicsOutput.QueryMode" && queried == SIZE_MAX) queried = i;
    }
    ASSERT_NE(queried, SIZE_MAX);
    if (control) EXPECT_LT(switched, queried);
    const Strings want = control ? Strings{"SetMode(4)", "EnableCursor(1)"}
                                 : Strings{"SetMode(4)", "ClearScreen", "EnableCursor(1)"};
    EXPECT_EQ(p.TextCalls(), want) << (control ? "with" : "without") << " console control";
    EXPECT_TRUE(p.text().mode().CursorVisible);
    if (control) {
      ASSERT_NE(p.console_control(), nullptr);
      ASSERT_EQ(p.console_control()->calls().size(), 1u);
      EXPECT_TRUE(p.console_control()->calls()[0].set);
      EXPECT_EQ(p.console_control()->calls()[0].mode, uint32_t(EfiConsoleControlScreenText));
      EXPECT_EQ(p.console_control()->mode(), uint32_t(EfiConsoleControlScreenText));
    }
  }
}

// Without the ready signal the 800x600 defaults stay; the next call, once
// the signal is there, reads Setup and sizes the console for 1920x1080.
TEST(SetConsoleModeForDisplay, TheNativeResolutionIsRetriedOnTheNextCall) {
  PolicyBoard pb;
  pb.ready = Board::SetupPolicyReadyPresence::Later;
  Policy p(pb);
  ASSERT_EQ(p.SetConsoleMode(), EFI_SUCCESS);
  EXPECT_EQ(p.text().size(), (TextModeSize{100, 31}));
  EXPECT_EQ(p.SetupReads(), 0u);
  ASSERT_EQ(p.SetConsoleMode(), EFI_SUCCESS);
  EXPECT_EQ(p.text().size(), (TextModeSize{100, 31})) << "still not ready";
  ASSERT_EQ(p.ready().Install(), EFI_SUCCESS);
  ASSERT_EQ(p.SetConsoleMode(), EFI_SUCCESS);
  EXPECT_EQ(p.text().size(), (TextModeSize{240, 56}));
  EXPECT_EQ(p.SetupReads(), 2u);
  EXPECT_TRUE(p.State().PolicyDone);
  EXPECT_EQ(p.listener().fired(), 3u);
  EXPECT_EQ(p.listener().HandlesNow(), 1u);
}

// A panel turned by a quarter: both pairs exchanged, the console sized for
// 1080 x 1920 (135 x 101 cells).
TEST(SetConsoleModeForDisplay, ARotatedPanelGetsTheExchangedConsole) {
  PolicyBoard pb;
  pb.rotated = true;
  pb.modes = {{800, 600}, {600, 800}, {1920, 1080}, {1080, 1920}};
  pb.text_modes = TextModes({"80x25", "80x50", "100x31", "240x56", "135x101"});
  {
    Policy p(pb, PSD_DRIVER_DIAG_PANEL_ROTATION);
    UINT32 cw = 0, ch = 0, mode = 99, gw = 0, gh = 0;
    ASSERT_EQ(p.diag->GetPreferredResolutions(p.fw().system_table()->ConsoleOutHandle, &cw, &ch, &mode, &gw, &gh),
              EFI_SUCCESS);
    EXPECT_EQ(gw, 600u);
    EXPECT_EQ(gh, 800u);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(cw, 1080u);
    EXPECT_EQ(ch, 1920u);
  }
  for (bool rotation_build : {true, false}) {
    Policy p(pb, rotation_build ? PSD_DRIVER_DIAG_PANEL_ROTATION : PSD_DIAG_DRIVER_IMAGE);
    ASSERT_EQ(p.SetConsoleMode(), EFI_SUCCESS);
    EXPECT_EQ(p.text().size(), (rotation_build ? TextModeSize{135, 101} : TextModeSize{240, 56}));
  }
}

// A system table without a text console has no mode to set: the call says so
// rather than report a success, and still signals the change.
TEST(SetConsoleModeForDisplay, WithoutATextConsoleItIsUnsupported) {
  PolicyBoard pb;
  Board b = pb.Make();
  b.consoles.text.present = false;
  testing_support::DiagBoot d(b);
  ASSERT_EQ(d.fw().system_table()->ConOut, nullptr);
  EXPECT_EQ(d.services->SetConsoleModeForDisplay(d.services), EFI_UNSUPPORTED);
  ConsoleModeListener& listener = ConsoleModeModulesOf(d.fw())->listener();
  EXPECT_EQ(listener.fired(), 1u);
  EXPECT_EQ(listener.HandlesNow(), 1u);
  PLATFORM_NATIVE_RESOLUTION_STATE s{};
  d.diag->GetNativeResolutionState(&s);
  EXPECT_TRUE(s.PolicyDone) << "the preferred resolutions were still asked for";
}
