#include "sim/display/Png.h"

#include <libdeflate.h>
#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

namespace sim {

namespace {
bool Fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

constexpr uint32_t kPngMaxSide = 0x7FFFFFFF;
constexpr uint8_t kPngFilterNone = 0;
constexpr uint8_t kPngFilterUp = 2;
// Run-length coding is kept when it shrinks the scanlines at least this many times.
constexpr size_t kRunLengthEnoughShare = 4;

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// One chunk: length, type, data, and the CRC-32 of type and data.
bool WriteChunk(std::FILE* f, const char type[4], const uint8_t* data, size_t size) {
  uint8_t head[8];
  PutBe32(head, uint32_t(size));
  std::memcpy(head + 4, type, 4);
  uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  if (size != 0) crc = libdeflate_crc32(crc, data, size);
  uint8_t tail[4];
  PutBe32(tail, crc);
  return std::fwrite(head, 1, 8, f) == 8 && (size == 0 || std::fwrite(data, 1, size, f) == size) &&
         std::fwrite(tail, 1, 4, f) == 4;
}
// A DEFLATE stream of one block with the fixed codes, holding literals and
// runs (matches at distance 1): what zlib's run-length strategy makes, at a
// few instructions a byte. Filtered boot screens are mostly runs of zeros.
class RunLengthDeflate {
 public:
  RunLengthDeflate() {
    for (unsigned v = 0; v < 256; ++v) {
      const unsigned code = v < 144 ? 0x30 + v : 0x190 + (v - 144);
      const unsigned length = v < 144 ? 8 : 9;
      literal_[v] = {Reverse(code, length), length};
    }
    static constexpr uint16_t kBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                         31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr uint8_t kExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    for (unsigned i = 0; i < 29; ++i) {
      const unsigned symbol = 257 + i;
      const unsigned code = symbol < 280 ? symbol - 256 : 0xC0 + (symbol - 280);
      const unsigned length = symbol < 280 ? 7 : 8;
      // 284 covers 227 to 257 only; 258 has a code of its own
      const unsigned last = i + 1 < 29 ? kBase[i + 1] - 1u : 258u;
      for (unsigned l = kBase[i]; l <= last && l <= 258; ++l) {
        // the length's code and extra bits, then distance code 0 (distance 1) in 5 bits
        match_[l] = {Reverse(code, length) | ((l - kBase[i]) << length), length + kExtra[i] + 5u};
      }
    }
  }

  // Bytes Compress may write for `size` bytes in: 9 bits for each literal at worst.
  static size_t Bound(size_t size) { return size + size / 8 + 16; }

  // in[0, size) as a raw DEFLATE stream written at out; its length.
  size_t Compress(const uint8_t* in, size_t size, uint8_t* out) {
    out_ = out;
    Put(3, 3);  // the last block, fixed codes
    size_t i = 0;
    while (i < size) {
      const uint8_t b = in[i++];
      Put(literal_[b].bits, literal_[b].length);
      size_t end = i;
      const uint64_t word = 0x0101010101010101ull * b;
      while (end + 8 <= size && Load64(in + end) == word) end += 8;
      while (end < size && in[end] == b) ++end;
      size_t run = end - i;
      for (; run >= 3; run -= std::min<size_t>(run, 258)) {
        const Code& m = match_[std::min<size_t>(run, 258)];
        Put(m.bits, m.length);
      }
      for (; run > 0; --run) Put(literal_[b].bits, literal_[b].length);
      i = end;
    }
    Put(0, 7);  // end of block
    while (count_ > 0) Flush8();
    return size_t(out_ - out);
  }

 private:
  struct Code {
    uint32_t bits = 0;
    uint32_t length = 0;
  };
  static uint32_t Reverse(unsigned code, unsigned length) {
    uint32_t r = 0;
    for (unsigned i = 0; i < length; ++i) r |= ((code >> i) & 1u) << (length - 1 - i);
    return r;
  }
  static uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  void Put(uint32_t bits, uint32_t length) {
    bits_ |= uint64_t(bits) << count_;
    count_ += length;
    if (count_ >= 32) {
      *out_++ = uint8_t(bits_), *out_++ = uint8_t(bits_ >> 8), *out_++ = uint8_t(bits_ >> 16);
      *out_++ = uint8_t(bits_ >> 24);
      bits_ >>= 32;
      count_ -= 32;
    }
  }
  void Flush8() {
    *out_++ = uint8_t(bits_);
    bits_ >>= 8;
    count_ = count_ > 8 ? count_ - 8 : 0;
  }

  Code literal_[256];
  Code match_[259];
  uint8_t* out_ = nullptr;
  uint64_t bits_ = 0;
  uint32_t count_ = 0;
};

// The zlib stream (RFC 1950) of in[0, size): run-length coded, or, where that
// gains little (pictures with few runs), libdeflate's fastest level.
struct ZlibStream {
  std::unique_ptr<uint8_t[]> bytes;  // left uninitialised past size
  size_t size = 0;
};

bool ZlibCompress(const uint8_t* in, size_t size, ZlibStream* out) {
  out->bytes.reset(new uint8_t[2 + RunLengthDeflate::Bound(size) + 4]);
  uint8_t* z = out->bytes.get();
  z[0] = 0x78, z[1] = 0x01;  // deflate, 32 KiB window, no dictionary
  const size_t deflated = RunLengthDeflate().Compress(in, size, z + 2);
  if (deflated <= size / kRunLengthEnoughShare) {
    PutBe32(z + 2 + deflated, libdeflate_adler32(1, in, size));
    out->size = 2 + deflated + 4;
    return true;
  }
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
      libdeflate_alloc_compressor(1), libdeflate_free_compressor);
  if (!compressor) return false;
  const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), size);
  out->bytes.reset(new uint8_t[bound]);
  out->size = libdeflate_zlib_compress(compressor.get(), in, size, out->bytes.get(), bound);
  return out->size != 0;
}

}  // namespace

// The file is written here rather than through libpng's writer: at 4K the
// screenshot was most of a run, nearly all of it in libpng's per-row filter
// search and zlib. Every row but the first is filtered "up" (a boot screen's
// rows mostly repeat the row above, which makes them zeros) and the
// scanlines are compressed once, as ZlibCompress says.
bool WritePng(const std::string& path, uint32_t width, uint32_t height, std::span<const BltPixel> pixels,
              std::string* error) {
  if (width == 0 || height == 0) return Fail(error, path + ": an empty screen has no picture");
  if (pixels.size() != size_t(width) * height)
    return Fail(error, path + ": " + std::to_string(pixels.size()) + " pixels for a " + std::to_string(width) + "x" +
                           std::to_string(height) + " picture");
  if (width > kPngMaxSide || height > kPngMaxSide)
    return Fail(error, path + ": a " + std::to_string(width) + "x" + std::to_string(height) +
                           " screen is larger than a PNG file can hold");

  // Filtered scanlines: a filter-type byte, then the row's RGB bytes.
  const size_t stride = 1 + size_t(width) * 3;
  std::unique_ptr<uint8_t[]> raw(new uint8_t[stride * height]);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* out = raw.get() + y * stride;
    const BltPixel* row = pixels.data() + size_t(y) * width;
    if (y == 0) {
      *out++ = kPngFilterNone;
      for (uint32_t x = 0; x < width; ++x, out += 3) out[0] = row[x].Red, out[1] = row[x].Green, out[2] = row[x].Blue;
      continue;
    }
    const BltPixel* above = row - width;
    *out++ = kPngFilterUp;
    if (std::memcmp(row, above, size_t(width) * sizeof(BltPixel)) == 0) {
      std::memset(out, 0, size_t(width) * 3);
      continue;
    }
    for (uint32_t x = 0; x < width; ++x, out += 3) {
      out[0] = uint8_t(row[x].Red - above[x].Red);
      out[1] = uint8_t(row[x].Green - above[x].Green);
      out[2] = uint8_t(row[x].Blue - above[x].Blue);
    }
  }

  ZlibStream idat;
  if (!ZlibCompress(raw.get(), stride * height, &idat) || idat.size > 0x7FFFFFFF)
    return Fail(error, path + ": the picture cannot be compressed into one chunk");

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Fail(error, path + ": " + std::strerror(errno));
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  uint8_t header[13];
  PutBe32(header, width);
  PutBe32(header + 4, height);
  header[8] = 8;   // bits per sample
  header[9] = 2;   // RGB
  header[10] = 0;  // deflate
  header[11] = 0;  // adaptive filtering
  header[12] = 0;  // not interlaced
  bool ok = std::fwrite(kSignature, 1, sizeof kSignature, f) == sizeof kSignature &&
            WriteChunk(f, "IHDR", header, sizeof header) && WriteChunk(f, "IDAT", idat.bytes.get(), idat.size) &&
            WriteChunk(f, "IEND", nullptr, 0);
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return Fail(error, path + ": cannot write the file");
  return true;
}

bool WritePng(const std::string& path, const Framebuffer& framebuffer, std::string* error) {
  return WritePng(path, framebuffer.width(), framebuffer.height(), framebuffer.pixels(), error);
}

bool ReadPng(const std::string& path, PngImage* out, std::string* error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    std::string why = image.message;
    png_image_free(&image);
    return Fail(error, path + ": " + why);
  }
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return Fail(error, path + ": " + why);
  }
  out->width = image.width;
  out->height = image.height;
  out->pixels.resize(size_t(image.width) * image.height);
  for (size_t i = 0; i < out->pixels.size(); ++i)
    out->pixels[i] = BltPixel{rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i], 0};
  return true;
}

}  // namespace sim
