// Writes the benchmark boards and their pictures into a folder:
//
//   logo-<H>-<fmt>.toml   one full-screen picture (H = 1080 or 2160 rows;
//                         fmt = bmp, png, or tga, the TGA with alpha) and the
//                         single step ShowBootLogo
//   logo-2160-anim.toml   the 4K BMP and then a 30-frame 256 x 256 animation
//
//   entry-only.toml       no step: the driver's entry point alone
//   hooks-1000.toml       1,000 recording hooks across the five levels of one
//                         hook point, and one SignalHookPoint
//   modes-100.toml        100 graphics modes, 100 text modes, and
//                         SetConsoleModeForDisplay
//   composite-<n>.toml    n = 1, 8, 64 logo areas of 64 x 64 BMPs in the flash
//                         map, and ComposeLogoCatalogue
//
// Usage: psd_bench_boards FOLDER
//        psd_bench_boards --write-raw WIDTH HEIGHT FILE
// The second form writes a screen's raw RGB bytes, what the lower bound of a
// screenshot counts (bench/callgrind.py counts WriteRawPixels alone).
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <string>

#include "BenchPictures.h"

namespace {

struct Screen {
  uint32_t width, height;
};

std::string Board(const std::string& name, Screen s, const std::string& decoders, const std::string& images) {
  return "name = \"" + name + "\"\n\n[display]\noutputs = [{ modes = [\"" + std::to_string(s.width) + "x" +
         std::to_string(s.height) + "\"], mode = 0 }]\n\n[decoders]\n" + decoders + "\n[logo_provider]\n" + images +
         "\n[[steps]]\ncall = \"ShowBootLogo\"\n";
}

std::string Image(uint32_t picture_class, const std::string& format, const std::string& file) {
  return "\n[[logo_provider.image]]\nclass = " + std::to_string(picture_class) + "\nformat = \"" + format +
         "\"\nfile = \"" + file + "\"\n";
}

bool Write(const std::filesystem::path& path, const std::string& text) {
  return bench::WriteFile(path.string(), sim::Bytes(text.begin(), text.end()));
}

// Not inlined, so that the instruction count can name it.
__attribute__((noinline)) bool WriteRawPixels(const char* path, const std::vector<uint8_t>& rgb) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--write-raw") {
    const uint32_t width = uint32_t(std::strtoul(argv[2], nullptr, 0));
    const uint32_t height = uint32_t(std::strtoul(argv[3], nullptr, 0));
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        const bench::Rgba c = bench::ScreenPixel(x, y, width, height);
        uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
      }
    return WriteRawPixels(argv[4], rgb) ? 0 : 1;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  bool ok = true;
  for (Screen s : {Screen{1920, 1080}, Screen{3840, 2160}}) {
    const std::string h = std::to_string(s.height);
    struct Kind {
      const char* format;
      sim::Bytes (*make)(uint32_t, uint32_t);
    } kinds[] = {{"bmp", bench::ScreenBmp}, {"png", bench::ScreenPng}, {"tga", bench::ScreenTga}};
    for (const Kind& k : kinds) {
      const std::string picture = "logo-" + h + "." + k.format;
      ok = ok && bench::WriteFile((dir / picture).string(), k.make(s.width, s.height));
      const std::string name = "logo-" + h + "-" + k.format;
      ok = ok && Write(dir / (name + ".toml"),
                       Board(name, s, std::string(k.format) + " = true\n", Image(0, k.format, picture)));
    }
  }
  ok = ok && bench::WriteFile((dir / "spinner.gif").string(), bench::SpinnerGif(256, 30));
  ok = ok && Write(dir / "logo-2160-anim.toml",
                   Board("logo-2160-anim", {3840, 2160}, "bmp = true\ngif = true\n",
                         Image(0, "bmp", "logo-2160.bmp") + Image(1, "gif", "spinner.gif")));
  ok = ok && Write(dir / "entry-only.toml", "name = \"entry-only\"\n");

  std::string hooks = "name = \"hooks-1000\"\n";
  const std::string point = "6F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8";
  for (int i = 0; i < 1000; ++i) hooks += "\n[[hook]]\npoint = \"" + point + "\"\nlevel = " + std::to_string(i % 5) + "\n";
  hooks += "\n[[steps]]\ncall = \"SignalHookPoint\"\npoint = \"" + point + "\"\npayload = [1, 2, 3, 4]\n";
  ok = ok && Write(dir / "hooks-1000.toml", hooks);

  std::string graphics, text;
  for (int i = 0; i < 100; ++i) {
    graphics += std::string(i ? ", " : "") + "\"" + std::to_string(640 + 16 * i) + "x" + std::to_string(480 + 9 * i) + "\"";
    text += std::string(i ? ", " : "") + "\"" + std::to_string(80 + i) + "x" + std::to_string(25 + i) + "\"";
  }
  ok = ok && Write(dir / "modes-100.toml", "name = \"modes-100\"\n\n[display]\noutputs = [{ modes = [" + graphics +
                                               "], mode = 0 }]\n\n[text_console]\nmodes = [" + text +
                                               "]\n\n[[steps]]\ncall = \"SetConsoleModeForDisplay\"\n");

  ok = ok && bench::WriteFile((dir / "logo-64.bmp").string(), bench::ScreenBmp(64, 64));
  for (int n : {1, 8, 64}) {
    std::string board = "name = \"composite-" + std::to_string(n) +
                        "\"\n\n[display]\noutputs = [{ modes = [\"1024x768\"], mode = 0 }]\n\n[decoders]\nbmp = true\n"
                        "\n[[pcd]]  # the board id the logo areas name\nspace = \"C51F1883-DF00-4F6A-08A0-369F6098FDAF\"\n"
                        "token = 0x20000032\nuint8 = 3\n\n[flash_map]\nflash_base = 0xFF000000\n";
    for (int i = 0; i < n; ++i)
      board += "\n[[flash_map.area]]\noffset = " + std::to_string(0x10000 + i * 0x4000) +
               "\nfile = \"logo-64.bmp\"\nlogo = { offset_x = " + std::to_string((i % 8) * 70) +
               ", offset_y = " + std::to_string((i / 8) * 70) + ", boards = [3] }\n";
    board += "\n[[steps]]\ncall = \"ComposeLogoCatalogue\"\n";
    ok = ok && Write(dir / ("composite-" + std::to_string(n) + ".toml"), board);
  }
  if (!ok) std::fprintf(stderr, "cannot write the boards into %s\n", argv[1]);
  return ok ? 0 : 1;
}
