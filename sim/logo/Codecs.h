// Picture codecs of the simulated decoder modules, each a thin layer over a
// well-kept image library: BMP and TGA through stb_image, JPEG through
// libjpeg-turbo, GIF through giflib, PNG through libpng and WebP through
// libwebp. Every one yields pixels in the firmware's bitmap order (blue,
// green, red, reserved), rows top to bottom without gap; the reserved byte
// carries the picture's alpha (255 where it has none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgra;  // width * height * 4
  bool has_alpha_channel = false;  // the file stores alpha
  int components = 0;              // colour components the file stores (JPEG)
};

struct AnimationFrame {
  std::vector<uint8_t> bgra;  // the whole picture after this frame, width * height * 4
  uint32_t delay_ms = 0;      // how long it stays
};

struct Animation {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<AnimationFrame> frames;
  // How often the frames play: 1 without a loop extension, the loop count
  // plus one with one (the first play and its repetitions), 0 for a count of
  // 0 (endless).
  uint32_t plays = 1;
};

// Each returns false with a reason when the bytes are not a picture of its
// format (or one the library cannot read).
bool DecodeBmp(const uint8_t* data, size_t size, Picture* out, std::string* why);
bool DecodeTga(const uint8_t* data, size_t size, Picture* out, std::string* why);
bool DecodeJpeg(const uint8_t* data, size_t size, Picture* out, std::string* why);
bool DecodePng(const uint8_t* data, size_t size, Picture* out, std::string* why);
bool DecodeWebp(const uint8_t* data, size_t size, Picture* out, std::string* why);
// All frames composed onto the logical screen (GIF disposal and
// transparency applied); a frame without a delay stays 100 ms. The loop
// count comes from the NETSCAPE2.0 (or ANIMEXTS1.0) application extension.
bool DecodeGif(const uint8_t* data, size_t size, Animation* out, std::string* why);

// Largest picture the decoders accept: pixels a side, and pixels in all
// (64 Mi, 256 MiB of bitmap). Each codec reads the picture's header and
// refuses a larger one before anything is allocated for its pixels; for an
// animation the cap holds for all its frames together.
constexpr uint32_t kMaxPictureSide = 16384;
constexpr uint64_t kMaxPicturePixels = 64ull << 20;

}  // namespace sim
