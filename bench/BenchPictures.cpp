/*
 * Draws the benchmarks' pictures from formulas and encodes them in memory. The BMP, PNG and TGA
 * writers take their colours from ScreenPixel, so at one size the three formats show the same
 * picture and differ in encoding and alpha. The spinner GIF has a formula of its own and reaches a
 * growing byte buffer through a giflib write callback. The PNG and GIF writers return an empty
 * buffer when their library reports an error.
 */
#include "BenchPictures.h"

#include <gif_lib.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "sim/modules/LogoProviders.h"

namespace bench {

namespace {

// How far (x, y) lies from the picture's middle, as a share of the disc's radius.
double DiscDistance(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // The shorter side sets the radius, so the disc is round and fits the picture: 1920 x 1080 gives
  // 324 pixels.
  const double radius = std::min(width, height) * 0.3;
  const double dx = x - width / 2.0, dy = y - height / 2.0;
  return std::sqrt(dx * dx + dy * dy) / radius;
}

std::vector<Rgba> ScreenPixels(uint32_t width, uint32_t height) {
  std::vector<Rgba> p(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) p[size_t(y) * width + x] = ScreenPixel(x, y, width, height);
  return p;
}

// Low byte first, over two bytes that must already exist in b: 1920 (0x0780) is stored as 80 07.
void PutLe16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

}  // namespace

Rgba ScreenPixel(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  const double d = DiscDistance(x, y, width, height);
  if (d < 1.0) {
    // t would run from 0 at the left edge to 255 at the right. Red is then at most 40 + 191 = 231
    // and green at most 90 + 85 = 175, so neither overflows its byte.
    const uint8_t t = uint8_t(255.0 * x / (width - 1));
    return {uint8_t(40 + t * 3 / 4), uint8_t(90 + (255 - t) / 3), 220, 255};
  }
  const uint8_t shade = uint8_t(8 + 40.0 * y / (height - 1));
  return {shade, shade, uint8_t(shade + 12), 0};
}

Bytes ScreenBmp(uint32_t width, uint32_t height) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> p(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const Rgba c = ScreenPixel(x, y, width, height);
      p[size_t(y) * width + x] = {c.b, c.g, c.r, 0};
    }
  return sim::BuildBmp24(p.data(), width, height);
}

Bytes ScreenPng(uint32_t width, uint32_t height) {
  std::vector<Rgba> rgba = ScreenPixels(width, height);
  std::vector<uint8_t> rgb(rgba.size() * 3);
  for (size_t i = 0; i < rgba.size(); ++i) {
    rgb[3 * i] = rgba[i].r;
    rgb[3 * i + 1] = rgba[i].g;
    rgb[3 * i + 2] = rgba[i].b;
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer this call only reports the size; the second call writes the file. A row
  // stride of 0 means tightly packed rows.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) return {};
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

Bytes ScreenTga(uint32_t width, uint32_t height) {
  Bytes tga(18);
  tga[2] = 2;  // uncompressed true colour
  PutLe16(tga, 12, uint16_t(width));
  PutLe16(tga, 14, uint16_t(height));
  tga[16] = 32;
  tga[17] = 0x28;  // 8 alpha bits, rows top-down
  tga.reserve(18 + size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      Rgba c = ScreenPixel(x, y, width, height);
      const double d = DiscDistance(x, y, width, height);
      // Replaces ScreenPixel's alpha. The rim fades over the last tenth of the radius: d = 0.95
      // gives 127.
      c.a = d < 0.9 ? 255 : d < 1.0 ? uint8_t(255 * (1.0 - d) * 10) : 0;
      tga.insert(tga.end(), {c.b, c.g, c.r, c.a});
    }
  return tga;
}

Bytes SpinnerGif(uint32_t size, uint32_t frames) {
  struct Sink {
    Bytes bytes;
    static int Write(GifFileType* gif, const GifByteType* data, int length) {
      auto* self = static_cast<Sink*>(gif->UserData);
      self->bytes.insert(self->bytes.end(), data, data + length);
      return length;
    }
  } sink;
  int error = 0;
  GifFileType* gif = EGifOpen(&sink, Sink::Write, &error);
  if (gif == nullptr) return {};
  ColorMapObject* map = GifMakeMapObject(256, nullptr);
  for (int i = 0; i < 256; ++i) map->Colors[i] = {GifByteType(i), GifByteType(255 - i), GifByteType(128)};
  // Graphics control extensions belong to GIF89a, so the version is set before the header goes
  // out.
  EGifSetGifVersion(gif, true);
  bool ok = EGifPutScreenDesc(gif, int(size), int(size), 8, 0, map) == GIF_OK;
  std::vector<GifPixelType> line(size);
  for (uint32_t f = 0; ok && f < frames; ++f) {
    const GifByteType control[4] = {0x00, 2, 0, 0};  // no disposal, 2/100 s, no transparent colour
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control) == GIF_OK &&
         EGifPutImageDesc(gif, 0, 0, int(size), int(size), false, nullptr) == GIF_OK;
    // One full turn over all frames, so the loop closes without a jump: 30 frames step by 12
    // degrees.
    const double turn = 2 * M_PI * f / frames;
    for (uint32_t y = 0; ok && y < size; ++y) {
      for (uint32_t x = 0; x < size; ++x) {
        const double a = std::atan2(double(y) - size / 2.0, double(x) - size / 2.0) - turn;
        line[x] = GifPixelType(uint8_t(128 + 127 * std::cos(a)));
      }
      ok = EGifPutLine(gif, line.data(), int(size)) == GIF_OK;
    }
  }
  GifFreeMapObject(map);
  // The close stands first in the test because it must release gif even after a failed step.
  if (EGifCloseFile(gif, &error) != GIF_OK || !ok) return {};
  return sink.bytes;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(f);
}

}  // namespace bench
