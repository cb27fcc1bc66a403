// The native-resolution policy and the preferred-resolution query, through
// the diagnostics image: which records let the Setup-dependent steps run,
// the retry until the setup configuration is ready, the Setup byte and its
// bounds, the recovery boot and the panel rotation. The models say what the
// driver read.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/display/ConsoleModeBoards.h"

using namespace sim;
using testing_support::DiagBoot;

using testing_support::kSetupByte;
using testing_support::Policy;
using testing_support::PolicyBoard;
using testing_support::Same;
using testing_support::SetupData;
using testing_support::Text;

// Only one of the two values needs to be 800 or 600 for the Setup steps to run.
TEST(NativeResolutionPolicy, TheGraphicsPairDecidesWhetherSetupIsRead) {
  struct Case {
    uint32_t width, height;
    bool runs;
  } cases[] = {
      {800, 600, true},    {800, 480, true},   {640, 600, true},    {800, 1080, true},
      {1024, 768, false},  {1920, 1080, false}, {600, 800, false},  {0, 0, false},
  };
  for (const auto& c : cases) {
    Policy p;
    const auto out = p.Apply({c.width, c.height, 111, 222});
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_EQ(p.SetupReads() != 0, c.runs) << what;
    EXPECT_EQ(p.State().PolicyDone != 0, c.runs) << what;
    EXPECT_EQ(p.State().NativeWidth, c.runs ? 1920u : 0u) << what;
    // Setup byte 0: the graphics pair stays; the console pair is the default either way.
    EXPECT_TRUE(Same(out, {c.width, c.height, 1920, 1080})) << what << ": " << Text(out);
  }
}

// Until both the ready signal and a readable Setup byte are there, the record
// is left as it came and the next call tries again.
TEST(NativeResolutionPolicy, NotReadyLeavesTheRecordAndRetries) {
  struct Case {
    const char* what;
    Board::SetupPolicyReadyPresence ready;
    std::optional<Bytes> setup;
  } cases[] = {
      {"no ready signal", Board::SetupPolicyReadyPresence::Later, SetupData(0)},
      {"no Setup variable", Board::SetupPolicyReadyPresence::AtLoad, std::nullopt},
      {"Setup of one byte", Board::SetupPolicyReadyPresence::AtLoad, SetupData(0, 1)},
      {"Setup ends just before byte 110", Board::SetupPolicyReadyPresence::AtLoad, SetupData(0, kSetupByte)},
  };
  for (const auto& c : cases) {
    PolicyBoard pb;
    pb.ready = c.ready;
    pb.setup = c.setup;
    pb.rotated = true;
    Policy p(pb, PSD_DRIVER_DIAG_PANEL_ROTATION);
    const size_t live = p.fw().pool().Live().size();
    for (int call = 0; call < 2; ++call) {
      const auto out = p.Apply({800, 600, 800, 600});
      EXPECT_TRUE(Same(out, {800, 600, 800, 600})) << c.what << ": " << Text(out) << " (not even rotated)";
      EXPECT_FALSE(p.State().PolicyDone) << c.what;
      EXPECT_EQ(p.State().NativeWidth, 0u) << c.what;
    }
    EXPECT_EQ(p.fw().pool().Live().size(), live) << c.what << ": the copy of Setup is freed";

    // Once the missing piece arrives, the next call settles it.
    if (c.ready == Board::SetupPolicyReadyPresence::Later) {
      ASSERT_EQ(p.ready().Install(), EFI_SUCCESS);
    } else {
      VariableEntry v;
      v.name = u"Setup";
      v.guid = gSetupVariableGuid;
      v.data = SetupData(0, kSetupByte + 1);
      p.fw().variables()[{v.name, FormatGuid(v.guid)}] = v;
    }
    const auto out = p.Apply({800, 600, 800, 600});
    EXPECT_TRUE(p.State().PolicyDone) << c.what;
    EXPECT_EQ(p.State().NativeWidth, 1920u) << c.what;
    EXPECT_TRUE(Same(out, {600, 800, 1080, 1920})) << c.what << ": " << Text(out);
    EXPECT_EQ(p.fw().pool().Live().size(), live) << c.what;
  }
}

TEST(NativeResolutionPolicy, RecoveryAndTheSetupByteSettleTheNativeResolution) {
  struct Case {
    const char* what;
    EFI_BOOT_MODE boot_mode;
    uint8_t setup_byte;
    uint32_t native_width, native_height;
  } cases[] = {
      {"Setup byte 0", BOOT_WITH_FULL_CONFIGURATION, 0, 1920, 1080},
      {"recovery with the byte set", BOOT_IN_RECOVERY_MODE, 1, 1920, 1080},
      {"recovery with the byte 0", BOOT_IN_RECOVERY_MODE, 0, 1920, 1080},
      // No platform logo protocol: nothing can be accepted.
      {"byte set, no logo provider", BOOT_WITH_FULL_CONFIGURATION, 0xFF, 800, 600},
      {"a full boot of another mode", BOOT_WITH_MINIMAL_CONFIGURATION, 1, 800, 600},
  };
  for (const auto& c : cases) {
    PolicyBoard pb;
    pb.boot_mode = c.boot_mode;
    pb.setup = SetupData(c.setup_byte);
    Policy p(pb);
    const auto out = p.Apply({800, 600, 800, 600});
    const auto s = p.State();
    EXPECT_TRUE(s.PolicyDone) << c.what;
    EXPECT_EQ(s.NativeWidth, c.native_width) << c.what;
    EXPECT_EQ(s.NativeHeight, c.native_height) << c.what;
    EXPECT_TRUE(Same(out, {800, 600, 1920, 1080})) << c.what << ": " << Text(out);
    EXPECT_EQ(p.SetupReads(), 2u) << c.what << ": the size, then the data";
  }
}

// After a complete run only the console pair is set (and the rotation applied).
TEST(NativeResolutionPolicy, LaterCallsOnlySetTheConsolePair) {
  PolicyBoard pb;
  pb.setup = SetupData(0xFF);
  Policy p(pb);
  p.Apply({800, 600, 800, 600});
  ASSERT_TRUE(p.State().PolicyDone);
  const size_t reads = p.SetupReads();
  // The Setup byte changes afterwards; it is not read again.
  p.fw().variables().begin()->second.data = SetupData(0);
  const auto out = p.Apply({800, 600, 1, 2});
  EXPECT_TRUE(Same(out, {800, 600, 1920, 1080})) << Text(out);
  EXPECT_EQ(p.SetupReads(), reads);
  EXPECT_EQ(p.State().NativeWidth, 800u) << "settled once";
}

TEST(NativeResolutionPolicy, PanelRotationSwapsBothPairsOnlyWhenTheBuildAsks) {
  struct Case {
    const char* what;
    bool rotation_build;
    std::optional<bool> rotated;
    bool swapped;
  } cases[] = {
      {"rotation build, panel rotated", true, true, true},
      {"rotation build, panel not rotated", true, false, false},
      {"rotation build, no such value", true, std::nullopt, false},
      {"default build, panel rotated", false, true, false},
  };
  for (const auto& c : cases) {
    PolicyBoard pb;
    pb.rotated = c.rotated;
    Policy p(pb, c.rotation_build ? PSD_DRIVER_DIAG_PANEL_ROTATION : PSD_DIAG_DRIVER_IMAGE);
    EXPECT_EQ(p.State().PanelRotationSupport != 0, c.rotation_build) << c.what;
    // Once through the Setup steps, once past them.
    for (auto in : {PLATFORM_PREFERRED_RESOLUTIONS{800, 600, 0, 0}, PLATFORM_PREFERRED_RESOLUTIONS{1366, 768, 0, 0}}) {
      const auto out = p.Apply(in);
      const PLATFORM_PREFERRED_RESOLUTIONS want =
          c.swapped ? PLATFORM_PREFERRED_RESOLUTIONS{in.GraphicsHeight, in.GraphicsWidth, 1080, 1920}
                    : PLATFORM_PREFERRED_RESOLUTIONS{in.GraphicsWidth, in.GraphicsHeight, 1920, 1080};
      EXPECT_TRUE(Same(out, want)) << c.what << ": " << Text(out);
    }
    if (!c.rotation_build) EXPECT_EQ(p.RotationReads(), 0u) << c.what << ": the value is not consulted at all";
    else EXPECT_EQ(p.RotationReads(), 2u) << c.what;
  }
}

// ------------------------------------------------------------------ GetPreferredResolutions
TEST(GetPreferredResolutions, RefusesHalfPairsAndHandlesWithoutGraphics) {
  Policy p;
  EFI_HANDLE console = p.fw().system_table()->ConsoleOutHandle;
  UINT32 a = 7, b = 7, m = 7, c = 7, d = 7;
  EXPECT_EQ(p.diag->GetPreferredResolutions(nullptr, &a, &b, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.diag->GetPreferredResolutions(console, &a, nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.diag->GetPreferredResolutions(console, nullptr, &b, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.diag->GetPreferredResolutions(console, nullptr, nullptr, &m, &c, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.diag->GetPreferredResolutions(console, nullptr, nullptr, &m, nullptr, &d), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.SetupReads(), 0u) << "refused before anything is looked at";
  // The image handle has no graphics output: HandleProtocol's answer comes back.
  EXPECT_EQ(p.diag->GetPreferredResolutions(p.fw().image_handle(), &a, &b, nullptr, nullptr, nullptr),
            EFI_UNSUPPORTED);
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(p.SetupReads(), 0u);
  // Nothing asked for: the policy still runs, the answer is success.
  EXPECT_EQ(p.diag->GetPreferredResolutions(console, nullptr, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(p.State().PolicyDone);
}

TEST(GetPreferredResolutions, WithoutPoolNothingIsRead) {
  Board b = PolicyBoard{}.Make();
  b.pool_faults.fail_during = "no pool";
  DiagBoot d(b);
  d.boot.BeginStep("no pool");
  UINT32 w = 7, h = 7;
  EXPECT_EQ(d.diag->GetPreferredResolutions(d.fw().system_table()->ConsoleOutHandle, &w, &h, nullptr, nullptr, nullptr),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(w, 7u);
  PLATFORM_NATIVE_RESOLUTION_STATE s{};
  d.diag->GetNativeResolutionState(&s);
  EXPECT_FALSE(s.PolicyDone);
}

// Both pairs go through the mode selection; only the graphics pair gives a
// mode number.
TEST(GetPreferredResolutions, BothPairsAreModesOfTheOutput) {
  UINT32 cw = 0, ch = 0, mode = 99, gw = 0, gh = 0;
  {
    Policy p;
    ASSERT_EQ(p.diag->GetPreferredResolutions(p.fw().system_table()->ConsoleOutHandle, &cw, &ch, &mode, &gw, &gh),
              EFI_SUCCESS);
    EXPECT_EQ(gw, 800u);
    EXPECT_EQ(gh, 600u);
    EXPECT_EQ(mode, 0u) << "800x600 is mode 0";
    EXPECT_EQ(cw, 1920u);
    EXPECT_EQ(ch, 1080u);
  }

  // A graphics pair without a mode of its own gives the fallback's.
  Board b = PolicyBoard{}.Make();
  b.display.outputs[0].modes = {{640, 480}, {1024, 768}, {1280, 1024}};
  DiagBoot d(b);
  mode = 99;
  ASSERT_EQ(d.diag->GetPreferredResolutions(d.fw().system_table()->ConsoleOutHandle, &cw, &ch, &mode, &gw, &gh),
            EFI_SUCCESS);
  EXPECT_EQ(gw, 1024u);
  EXPECT_EQ(gh, 768u);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(cw, 1024u) << "no 1920x1080 either";
  EXPECT_EQ(d.boot.display().LiveModeInfoBuffers(), 0u);
}

// No panel of the testdata is 800 wide or 600 high: with any of them the
// graphics pair is the EDID's (as the nearest mode) and Setup is never read.
TEST(GetPreferredResolutions, RealEdidsGiveTheGraphicsPairAndSkipSetup) {
  const std::filesystem::path dir = std::filesystem::path(PSD_TESTDATA_DIR) / "edid";
  std::ifstream tsv(dir / "expected.tsv");
  std::string line;
  std::getline(tsv, line);
  size_t seen = 0;
  while (std::getline(tsv, line)) {
    std::istringstream row(line);
    std::string file;
    uint32_t w = 0, h = 0;
    if (!(row >> file >> w >> h)) continue;
    ++seen;
    PolicyBoard pb;
    pb.edid = testing_support::TestdataEdid(w, h);
    // Every mode the panels prefer, and 800x600.
    pb.modes = {{800, 600}, {1280, 720}, {1280, 800}, {1280, 1024}, {1366, 768}, {1680, 1050},
                {1920, 1080}, {1920, 1200}, {3840, 2160}};
    Policy p(pb);
    UINT32 cw = 0, ch = 0, mode = 99, gw = 0, gh = 0;
    ASSERT_EQ(p.diag->GetPreferredResolutions(p.fw().system_table()->ConsoleOutHandle, &cw, &ch, &mode, &gw, &gh),
              EFI_SUCCESS)
        << file;
    EXPECT_EQ(gw, w) << file;
    EXPECT_EQ(gh, h) << file;
    EXPECT_EQ(pb.modes[mode], (DisplayResolution{w, h})) << file;
    EXPECT_EQ(cw, 1920u) << file;
    EXPECT_EQ(ch, 1080u) << file;
    EXPECT_EQ(p.SetupReads(), 0u) << file;
    EXPECT_FALSE(p.State().PolicyDone) << file;
  }
  EXPECT_GE(seen, 8u);
}

// Real blocks with their first timing rewritten. A panel of 800x480: only
// its width is 800, and that is enough for the Setup steps to run. A panel
// whose size no mode has: the graphics pair is the nearest mode the output
// has, not the EDID's own size (which would fall back to 1024x768).
TEST(GetPreferredResolutions, RewrittenEdidsGiveTheNearestModeAndWidth800RunsTheSetupSteps) {
  struct Case {
    uint32_t edid_width, edid_height;
    std::vector<DisplayResolution> modes;
    uint32_t width, height, mode;
    size_t setup_reads;
  } cases[] = {
      {800, 480, {{640, 480}, {800, 480}, {800, 600}, {1920, 1080}}, 800, 480, 1, 2},
      {1200, 700, {{1024, 768}, {1280, 720}, {1920, 1080}}, 1280, 720, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.edid_width) + "x" + std::to_string(c.edid_height));
    PolicyBoard pb;
    pb.edid = testing_support::EdidWithPreferredSize(testing_support::TestdataEdid(1920, 1080), c.edid_width,
                                                     c.edid_height);
    pb.modes = c.modes;
    Policy p(pb);
    UINT32 cw = 0, ch = 0, mode = 99, gw = 0, gh = 0;
    ASSERT_EQ(p.diag->GetPreferredResolutions(p.fw().system_table()->ConsoleOutHandle, &cw, &ch, &mode, &gw, &gh),
              EFI_SUCCESS);
    EXPECT_EQ(gw, c.width);
    EXPECT_EQ(gh, c.height);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(cw, 1920u);
    EXPECT_EQ(p.SetupReads(), c.setup_reads);
    EXPECT_EQ(p.State().PolicyDone, c.setup_reads != 0);
    if (c.setup_reads != 0) EXPECT_EQ(p.State().NativeWidth, 1920u) << "Setup byte 0";
  }
}

// ------------------------------------------------------------------ the logo provider's pictures
namespace {

using testing_support::PanelSizedBmp;
using testing_support::ProviderPicture;
using testing_support::TestPicture;
using Strings = std::vector<std::string>;

constexpr uint32_t kBmp = 0, kJpeg = 1, kNoDecoder = 2, kGif = 3, kPng = 4, kTga = 5, kWebp = 6;

// Setup byte 110 set: the native resolution comes from the provider's pictures.
PolicyBoard FromPictures(std::vector<Board::ProviderPictureSetup> pictures) {
  PolicyBoard pb;
  pb.setup = SetupData(1);
  pb.pictures = std::move(pictures);
  return pb;
}

}  // namespace

// The first class-0 picture the provider accepts settles the native
// resolution; in the run that finds it the graphics pair becomes that size
// too, while the console pair is the default console's.
TEST(ComputeNativeResolution, TheFirstAcceptedPictureIsTheNativeSize) {
  const PolicyBoard pb = FromPictures({ProviderPicture(kBmp, TestPicture("pattern.bmp"), false),
                                       ProviderPicture(kBmp, PanelSizedBmp(1366, 768), true),
                                       ProviderPicture(kBmp, PanelSizedBmp(1920, 1080), true)});
  {
    Policy p(pb);
    const size_t live = p.fw().pool().Live().size();
    UINT32 cw = 0, ch = 0, mode = 99, gw = 0, gh = 0;
    ASSERT_EQ(p.diag->GetPreferredResolutions(p.fw().system_table()->ConsoleOutHandle, &cw, &ch, &mode, &gw, &gh),
              EFI_SUCCESS);
    EXPECT_EQ(gw, 1366u);
    EXPECT_EQ(gh, 768u);
    EXPECT_EQ(mode, 2u) << "1366x768 is mode 2";
    EXPECT_EQ(cw, 1920u);
    EXPECT_EQ(ch, 1080u);
    EXPECT_EQ(p.State().NativeWidth, 1366u);
    EXPECT_EQ(p.State().NativeHeight, 768u);
    EXPECT_EQ(p.AskedSizes(), (Strings{"32x16", "1366x768"}));
    EXPECT_EQ(p.GetImageCalls(), 2u);
    EXPECT_EQ(p.fw().pool().Live().size(), live) << "pictures and bitmaps are freed";

    // Later runs set the console pair only: the graphics pair stays the defaults'.
    ASSERT_EQ(p.diag->GetPreferredResolutions(p.fw().system_table()->ConsoleOutHandle, &cw, &ch, &mode, &gw, &gh),
              EFI_SUCCESS);
    EXPECT_EQ(gw, 800u);
    EXPECT_EQ(gh, 600u);
    EXPECT_EQ(p.GetImageCalls(), 2u) << "no picture is read again";
  }
  // Through slot 2: the console is sized for 1920x1080 all the same.
  Policy p(pb);
  ASSERT_EQ(p.SetConsoleMode(), EFI_SUCCESS);
  EXPECT_EQ(p.text().size(), (TextModeSize{240, 56}));
  EXPECT_EQ(p.State().NativeWidth, 1366u);
  ASSERT_EQ(p.SetConsoleMode(), EFI_SUCCESS);
  EXPECT_EQ(p.GetImageCalls(), 2u);
  EXPECT_EQ(p.SetupReads(), 2u) << "Setup is read in the first run only";
}

TEST(ComputeNativeResolution, RecoveryBootsReadNoPicture) {
  PolicyBoard pb = FromPictures({ProviderPicture(kBmp, PanelSizedBmp(1366, 768), true)});
  pb.boot_mode = BOOT_IN_RECOVERY_MODE;
  Policy p(pb);
  ASSERT_EQ(p.SetConsoleMode(), EFI_SUCCESS);
  EXPECT_EQ(p.State().NativeWidth, 1920u);
  EXPECT_EQ(p.State().NativeHeight, 1080u);
  EXPECT_EQ(p.GetImageCalls(), 0u);
}

// Which pictures are measured: every decodable format with its decoder;
// class 1, format 2, format 6 and unknown codes are passed over without a
// question to the provider, and so are pictures whose decoder is missing or
// fails. When none is accepted the native resolution is 800x600.
TEST(ComputeNativeResolution, PicturesThatArePassedOver) {
  struct Case {
    const char* what;
    uint32_t format;
    std::string file;
    bool measured;
    std::function<void(PolicyBoard&)> change = [](PolicyBoard&) {};
  } cases[] = {
      {"BMP", kBmp, "pattern.bmp", true},
      {"JPEG", kJpeg, "pattern.jpg", true},
      {"animated GIF", kGif, "pattern-animated.gif", true},
      {"format 4", kPng, "pattern.png", true},
      {"TGA with alpha", kTga, "pattern-alpha.tga", true},
      {"format 2", kNoDecoder, "pattern.bmp", false},
      {"format 6, though its decoder is there", kWebp, "pattern.webp", false},
      {"an unknown format", 9, "pattern.bmp", false},
      {"a picture the provider leaves in class 1", kBmp, "pattern.bmp", false,
       [](PolicyBoard& b) { b.bad_class = 1; }},
      {"no JPEG decoder", kJpeg, "pattern.jpg", false, [](PolicyBoard& b) { b.decoders[kJpeg].present = false; }},
      {"a BMP decoder that fails", kBmp, "pattern.bmp", false,
       [](PolicyBoard& b) { b.decoders[kBmp].fail = EFI_DEVICE_ERROR; }},
      {"a BMP that is no BMP", kBmp, "pattern.png", false},
      {"an animation decoder's success without a record", kGif, "pattern-animated.gif", false,
       [](PolicyBoard& b) { b.decoders[kGif].no_animation_record = true; }},
  };
  for (const auto& c : cases) {
    PolicyBoard pb = FromPictures({ProviderPicture(c.format, TestPicture(c.file), true)});
    c.change(pb);
    Policy p(pb);
    const size_t live = p.fw().pool().Live().size();
    ASSERT_EQ(p.SetConsoleMode(), EFI_SUCCESS) << c.what;
    EXPECT_EQ(p.AskedSizes(), c.measured ? Strings{"32x16"} : Strings{}) << c.what;
    EXPECT_EQ(p.State().NativeWidth, c.measured ? 32u : 800u) << c.what;
    EXPECT_EQ(p.State().NativeHeight, c.measured ? 16u : 600u) << c.what;
    EXPECT_TRUE(p.State().PolicyDone) << c.what;
    EXPECT_EQ(p.text().size(), (TextModeSize{240, 56})) << c.what;
    EXPECT_EQ(p.fw().pool().Live().size(), live) << c.what;
    EXPECT_EQ(sim::LogoModulesOf(p.fw())->decoders().live_animations(), 0u) << c.what << ": handed back";
    EXPECT_TRUE(p.fw().violations().empty()) << c.what << ": " << p.fw().violations().front();
  }
}

TEST(ComputeNativeResolution, WhatItAnswersWithoutAnAcceptedPicture) {
  struct Case {
    const char* what;
    PolicyBoard board;
    EFI_STATUS status;
  };
  PolicyBoard uga = FromPictures({ProviderPicture(kBmp, TestPicture("pattern.bmp"), true)});
  uga.uga = true;
  const Case cases[] = {
      {"no graphics output on the console", uga, EFI_UNSUPPORTED},
      {"no logo provider", FromPictures({}), EFI_UNSUPPORTED},
      {"no picture accepted: the provider's answer past the last",
       FromPictures({ProviderPicture(kBmp, TestPicture("pattern.bmp"), false)}), EFI_NOT_FOUND},
  };
  for (const auto& c : cases) {
    Policy p(c.board);
    UINT32 w = 7, h = 7;
    EXPECT_EQ(p.diag->ComputeNativeResolution(&w, &h), c.status) << c.what;
    EXPECT_EQ(w, 7u) << c.what;
    EXPECT_EQ(h, 7u) << c.what;
  }
  // NULL outputs are refused before the provider is asked anything, on a
  // board whose picture would be accepted.
  Policy p(FromPictures({ProviderPicture(kBmp, TestPicture("pattern.bmp"), true)}));
  UINT32 w = 7, h = 7;
  EXPECT_EQ(p.diag->ComputeNativeResolution(nullptr, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.diag->ComputeNativeResolution(&w, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.GetImageCalls(), 0u);
  EXPECT_EQ(h, 7u);
}

namespace {

// A BMP decoder whose answer is 2^32 + 32 pixels wide and 16 high (with a
// small pool block for the bitmap, which the measurement only frees): no
// good decoder says that, so it stands in for the simulated one.
struct HugeWidthBmpDecoder {
  BMP_DECODER_PROTOCOL iface{Decode};
  static EFI_STATUS EFIAPI Decode(BMP_DECODER_PROTOCOL*, const VOID*, UINTN, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** bitmap,
                                  UINTN* size, UINTN* height, UINTN* width) {
    void* p = nullptr;
    if (Firmware::current()->pool().Allocate(EfiBootServicesData, 16, &p) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    *bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(p);
    *size = 16;
    *height = 16;
    *width = (UINTN(1) << 32) + 32;
    return EFI_SUCCESS;
  }
};

}  // namespace

// A TGA decoder that notes the pixel mode and transparency it is handed and
// answers a 32 x 16 picture.
struct PresetRecordingTgaDecoder {
  TGA_DECODER_PROTOCOL iface{Decode, nullptr};
  static inline std::vector<std::pair<UINT32, UINT8>> presets;
  static EFI_STATUS EFIAPI Decode(TGA_DECODER_PROTOCOL*, const VOID*, UINTN, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** bitmap,
                                  UINTN* size, UINTN* height, UINTN* width, UINT32* pixel_mode, UINT8* transparent) {
    presets.push_back({*pixel_mode, *transparent});
    void* p = nullptr;
    if (Firmware::current()->pool().Allocate(EfiBootServicesData, 32 * 16 * 4, &p) != EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
    *bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(p);
    *size = 32 * 16 * 4;
    *height = 16;
    *width = 32;
    return EFI_SUCCESS;
  }
};

// The TGA decoder is handed pixel mode 3 and no transparency to start from.
TEST(ComputeNativeResolution, TheTgaDecoderIsHandedItsPresets) {
  PolicyBoard pb = FromPictures({ProviderPicture(kTga, TestPicture("pattern-alpha.tga"), true)});
  pb.decoders[kTga].present = false;
  Policy p(pb);
  PresetRecordingTgaDecoder decoder;
  PresetRecordingTgaDecoder::presets.clear();
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(p.fw().handles().Install(&handle, &gTgaDecoderProtocolGuid, &decoder.iface), EFI_SUCCESS);
  UINT32 w = 0, h = 0;
  EXPECT_EQ(p.diag->ComputeNativeResolution(&w, &h), EFI_SUCCESS);
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(PresetRecordingTgaDecoder::presets, (std::vector<std::pair<UINT32, UINT8>>{{3, 0}}));
}

// A size the provider's 32-bit arguments cannot carry is never cut down to
// one they can: the picture is passed over.
TEST(ComputeNativeResolution, ADecodedSizeBeyond32BitsIsPassedOver) {
  PolicyBoard pb = FromPictures({ProviderPicture(kBmp, TestPicture("pattern.bmp"), true)});
  pb.decoders[kBmp].present = false;
  Policy p(pb);
  HugeWidthBmpDecoder decoder;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(p.fw().handles().Install(&handle, &gBmpDecoderProtocolGuid, &decoder.iface), EFI_SUCCESS);
  const size_t live = p.fw().pool().Live().size();
  UINT32 w = 7, h = 7;
  EXPECT_EQ(p.diag->ComputeNativeResolution(&w, &h), EFI_NOT_FOUND);
  EXPECT_EQ(p.AskedSizes(), Strings{});
  EXPECT_EQ(w, 7u);
  EXPECT_EQ(p.fw().pool().Live().size(), live) << "the decoder's bitmap is freed";
}
