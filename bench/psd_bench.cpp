// In-process wall time (Google Benchmark) of the driver's services on
// simulated boards, each beside its lower bound measured in the same run:
//
//   ShowBootLogo/<format>/<rows>   one full-screen picture; the bound is
//   Bound/<format>/<rows>          decoding it once plus one copy of its
//                                  pixels into a framebuffer-sized buffer
//   FlashMapFindAreaById/<n>       a lookup that walks a map of n entries
//   FindBestGraphicsMode/100       the best of 100 graphics modes
//   DriverEntry                    loading the image and running its entry
//   Screenshot/<rows>, RawWrite/<rows>   the screenshot, and its bound
//
// Run: build/bench/psd_bench (see docs/performance.md).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "BenchPictures.h"
#include "core/Diagnostics.h"
#include "core/PlatformServices.h"
#include "psd_paths.h"
#include "sim/Boot.h"
#include "sim/display/Png.h"
#include "sim/logo/Codecs.h"

namespace {

using sim::Board;
using sim::Bytes;

// Given to the map's areas and to the lookup alike, so the two differ in the area id and not in
// the type.
constexpr EFI_GUID kAreaType = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

struct Screen {
  uint32_t width, height;
};

// Any row count other than 2160 falls back to 1920 x 1080.
Screen ScreenOf(int64_t rows) { return rows == 2160 ? Screen{3840, 2160} : Screen{1920, 1080}; }

// Picture formats by code: 0 BMP, 4 PNG.
Bytes Picture(int64_t format, Screen s) {
  return format == 4 ? bench::ScreenPng(s.width, s.height) : bench::ScreenBmp(s.width, s.height);
}

// A board with one output whose single mode has the picture's own size, so the picture covers the
// whole screen. The picture is encoded here, during setup, and so stays out of the timed loops.
Board LogoBoard(int64_t format, Screen s) {
  Board b;
  b.display.outputs.push_back({});
  b.display.outputs[0].modes = {{s.width, s.height}};
  // The index is the same format code that Picture takes.
  b.decoders[0].present = true;  // BMP
  b.decoders[4].present = true;  // PNG
  b.logo_provider.present = true;
  Board::ProviderPictureSetup p;
  p.picture_class = 0;
  p.format = uint32_t(format);
  p.file = Picture(format, s);
  b.logo_provider.pictures = {p};
  return b;
}

// The first argument is the format code, the second the row count. The board, the boot and the
// protocol lookup are done once; the timed loop holds nothing but the service call.
void ShowBootLogo(benchmark::State& state) {
  const Screen s = ScreenOf(state.range(1));
  sim::Boot boot(LogoBoard(state.range(0), s), sim::BootOptions{PSD_DRIVER_IMAGE, false});
  if (boot.Start() != EFI_SUCCESS) return state.SkipWithError("the driver did not start");
  auto* services = boot.Locate<PLATFORM_SERVICES_PROTOCOL>(gPlatformServicesProtocolGuid);
  EFI_GUID none{};
  for (auto _ : state) benchmark::DoNotOptimize(services->ShowBootLogo(services, &none));
}

void Bound(benchmark::State& state) {
  const Screen s = ScreenOf(state.range(1));
  const Bytes file = Picture(state.range(0), s);
  // Allocated and zeroed before the loop, so that the bound doesn't pay for it.
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> framebuffer(size_t(s.width) * s.height);
  for (auto _ : state) {
    sim::Picture picture;
    std::string why;
    const bool ok = state.range(0) == 4 ? sim::DecodePng(file.data(), file.size(), &picture, &why)
                                        : sim::DecodeBmp(file.data(), file.size(), &picture, &why);
    if (!ok) return state.SkipWithError(why.c_str());
    // The length comes from the framebuffer, not from the decoded picture. This holds because the
    // file was encoded from the same s, so the picture has as many pixels.
    std::memcpy(framebuffer.data(), picture.bgra.data(), framebuffer.size() * sizeof(framebuffer[0]));
    benchmark::ClobberMemory();
  }
}

void FlashMapFindAreaById(benchmark::State& state) {
  Board b;
  b.flash_map.present = true;
  for (int64_t i = 0; i < state.range(0); ++i) {
    sim::FlashAreaSpec a;
    a.type = kAreaType;
    a.id[0] = 0xA0;
    // The areas lie end to end, 4 KiB each: entry 2 starts at 0x2000.
    a.offset = uint64_t(i) * 0x1000;
    a.size = 0x1000;
    b.flash_map.areas.push_back(a);
  }
  // The diagnostics image is needed here, since the plain driver image doesn't install the
  // protocol located below.
  sim::Boot boot(b, sim::BootOptions{PSD_DIAG_DRIVER_IMAGE, false});
  if (boot.Start() != EFI_SUCCESS) return state.SkipWithError("the driver did not start");
  auto* diag = boot.Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
  uint8_t missing[16] = {0xB0};  // no entry has it: every lookup walks the whole map
  for (auto _ : state) {
    UINT64 address = 0, size = 0;
    benchmark::DoNotOptimize(diag->FlashMapFindAreaById(&kAreaType, missing, 1, &address, &size));
  }
  state.counters["entries"] = double(state.range(0));
}

void FindBestGraphicsMode(benchmark::State& state) {
  Board b;
  b.display.outputs.push_back({});
  for (int64_t i = 0; i < state.range(0); ++i)
    b.display.outputs[0].modes.push_back({uint32_t(640 + 16 * i), uint32_t(480 + 9 * i)});
  // The mode list grows by 16 x 9 a step, from 640 x 480 up to 2224 x 1371 for 100 modes.
  sim::Boot boot(b, sim::BootOptions{PSD_DIAG_DRIVER_IMAGE, false});
  if (boot.Start() != EFI_SUCCESS) return state.SkipWithError("the driver did not start");
  auto* diag = boot.Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  if (diag->GetConsoleGraphicsOutput(&gop) != EFI_SUCCESS) return state.SkipWithError("no graphics output");
  for (auto _ : state) {
    UINT32 mode = 0, width = 0, height = 0;
    // No mode matches 1000 x 700 exactly: entry 22 is 992 x 678 and entry 23 is 1008 x 687. The
    // search therefore can't end on an exact hit.
    benchmark::DoNotOptimize(diag->FindBestGraphicsMode(gop, 1000, 700, &mode, &width, &height));
  }
}

void DriverEntry(benchmark::State& state) {
  Board b;
  for (auto _ : state) {
    // The boot is built and destroyed inside the loop, so both are part of the measured time; the
    // empty board is shared by all passes.
    sim::Boot boot(b, sim::BootOptions{PSD_DRIVER_IMAGE, false});
    benchmark::DoNotOptimize(boot.Start());
  }
}

// Both screen writers start from this array, so the screenshot and its bound handle the same
// pixels. Blue comes first, as in the EFI pixel layout.
std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> ScreenPixels(Screen s) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> p(size_t(s.width) * s.height);
  for (uint32_t y = 0; y < s.height; ++y)
    for (uint32_t x = 0; x < s.width; ++x) {
      const bench::Rgba c = bench::ScreenPixel(x, y, s.width, s.height);
      p[size_t(y) * s.width + x] = {c.b, c.g, c.r, 0};
    }
  return p;
}

// The process id keeps two runs at the same time from writing to one file.
std::string ScratchFile(const char* name) { return "/tmp/psd_bench_" + std::to_string(::getpid()) + "_" + name; }

void Screenshot(benchmark::State& state) {
  const Screen s = ScreenOf(state.range(0));
  const auto pixels = ScreenPixels(s);
  const std::string path = ScratchFile("screen.png");
  // Each pass overwrites the same file, which is removed once the loop is done.
  for (auto _ : state)
    if (!sim::WritePng(path, s.width, s.height, pixels)) return state.SkipWithError("cannot write the screenshot");
  std::remove(path.c_str());
}

void RawWrite(benchmark::State& state) {
  const Screen s = ScreenOf(state.range(0));
  const auto pixels = ScreenPixels(s);
  const std::string path = ScratchFile("screen.rgb");
  std::vector<uint8_t> rgb(pixels.size() * 3);
  for (auto _ : state) {
    // Reordering to RGB is timed along with the write, because a screenshot has to do it too. The
    // buffer itself is allocated outside the loop; at 1080 rows it holds 6,220,800 bytes.
    for (size_t i = 0; i < pixels.size(); ++i)
      rgb[3 * i] = pixels[i].Red, rgb[3 * i + 1] = pixels[i].Green, rgb[3 * i + 2] = pixels[i].Blue;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return state.SkipWithError("cannot write the raw screen");
    std::fwrite(rgb.data(), 1, rgb.size(), f);
    std::fclose(f);
  }
  std::remove(path.c_str());
}

}  // namespace

// Four runs, each format with each row count. Bound takes the same arguments, so every result has
// its partner; keep the two lists equal.
BENCHMARK(ShowBootLogo)->ArgsProduct({{0, 4}, {1080, 2160}})->ArgNames({"format", "rows"})->Unit(benchmark::kMillisecond);
BENCHMARK(Bound)->ArgsProduct({{0, 4}, {1080, 2160}})->ArgNames({"format", "rows"})->Unit(benchmark::kMillisecond);
// 255 is the largest number of entries that the UINT8 counts of the flash map functions can
// express.
BENCHMARK(FlashMapFindAreaById)->Arg(1)->Arg(16)->Arg(255);
BENCHMARK(FindBestGraphicsMode)->Arg(100);
BENCHMARK(DriverEntry)->Unit(benchmark::kMicrosecond);
BENCHMARK(Screenshot)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);
BENCHMARK(RawWrite)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
