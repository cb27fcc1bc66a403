// Writes the benchmark boards and their pictures into a folder:
//
//   logo-<H>-<fmt>.toml   one full-screen picture (H = 1080 or 2160 rows;
//                         fmt = bmp, png, or tga, the TGA with alpha) and the
//                         single step ShowBootLogo
//   logo-2160-anim.toml   the 4K BMP and then a 30-frame 256 x 256 animation
//
// Usage: psd_bench_boards FOLDER
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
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
  if (!ok) std::fprintf(stderr, "cannot write the boards into %s\n", argv[1]);
  return ok ? 0 : 1;
}
