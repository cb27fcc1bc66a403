// The picture codecs: each checks the format's signature, lets its library
// decode, and brings the pixels into bitmap order.
#include "sim/logo/Codecs.h"

#include <csetjmp>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <stb_image.h>
#include <webp/decode.h>

namespace sim {

namespace {

// Returns false so that a refusal is one return statement at the place it is found. The reason is
// dropped when `why` is null, which callers may pass.
bool Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// Runs after a header is read and before pixel memory is allocated. The sides are tested before
// the product, so w * h is at most 16384 * 16384 and cannot wrap; a negative int from a library
// turns into a huge unsigned value and fails the side test. 16384 x 4096 is exactly the cap and
// passes, 16384 x 4097 does not.
bool SizeOk(uint64_t w, uint64_t h, std::string* why) {
  if (w == 0 || h == 0) return Fail(why, "the picture has no pixels");
  if (w > kMaxPictureSide || h > kMaxPictureSide || w * h > kMaxPicturePixels)
    return Fail(why, "the picture (" + std::to_string(w) + "x" + std::to_string(h) + ") is larger than the decoder takes");
  return true;
}

// stb gives red, green, blue, alpha.
void FromRgba(const uint8_t* rgba, uint32_t w, uint32_t h, Picture* out) {
  out->width = w;
  out->height = h;
  out->bgra.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    // Bytes 0 and 2 trade places, green and alpha keep theirs: 10 20 30 FF becomes 30 20 10 FF.
    out->bgra[i * 4 + 0] = rgba[i * 4 + 2];
    out->bgra[i * 4 + 1] = rgba[i * 4 + 1];
    out->bgra[i * 4 + 2] = rgba[i * 4 + 0];
    out->bgra[i * 4 + 3] = rgba[i * 4 + 3];
  }
}

// The least number of bytes a file of `w` x `h` pixels holds, from its
// header: stb reads a file that ends early as if zeros followed, where a
// firmware decoder refuses it.
using LeastFileSize = uint64_t (*)(const uint8_t* data, size_t size, uint64_t w, uint64_t h);

// The top byte is widened to unsigned first, because 0x80 shifted left by 24 does not fit a signed
// int. The caller makes sure four bytes are there.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Uncompressed (and bit-field) BMP: the pixel data's offset plus whole rows,
// each padded to 4 bytes. Run-length encoded ones: no bound.
uint64_t BmpLeastSize(const uint8_t* data, size_t size, uint64_t w, uint64_t h) {
  // This field and the one at 24 lie within the 26 bytes DecodeBmp insists on, so they need no
  // length test here.
  const uint32_t info_size = Le32(data + 14);
  uint32_t bits = 0, compression = 0;
  if (info_size == 12) {
    bits = Le16(data + 24);
  } else if (size >= 34) {
    // The longer header keeps its depth and compression further on; the last byte read is number
    // 33, hence the test for 34 bytes.
    bits = Le16(data + 28);
    compression = Le32(data + 30);
  } else {
    return 0;
  }
  // Returning 0 means no bound, since no file is shorter than 0 bytes.
  if (compression != 0 && compression != 3) return 0;
  // A row is rounded up to whole 32-bit words. For 3 x 2 pixels of 24 bits at offset 54: (72 + 31)
  // / 32 = 3 words, 12 bytes a row, 24 for both, so at least 78 bytes.
  return uint64_t(Le32(data + 10)) + (w * bits + 31) / 32 * 4 * h;
}

// TGA: the header, its identifier field and colour map, then every pixel
// (uncompressed) or at least one packet of 1 + pixel bytes per 128 pixels
// (run-length encoded).
uint64_t TgaLeastSize(const uint8_t* data, size_t, uint64_t w, uint64_t h) {
  // Map entries are rounded up to whole bytes: 256 entries of 24 bits take 768 bytes. Without a
  // map the fields are ignored, whatever they hold.
  const uint64_t map_bytes = data[1] == 1 ? uint64_t(Le16(data + 5)) * ((data[7] + 7) / 8) : 0;
  const uint64_t offset = 18 + data[0] + map_bytes;
  const uint64_t pixel_bytes = (data[16] + 7) / 8;
  // Of the types DecodeTga lets through, 9, 10 and 11 are the run-length encoded ones. 300 pixels
  // of 24 bits need (300 + 127) / 128 = 3 packets of 4 bytes, so 12 bytes at the least.
  if (data[2] >= 9) return offset + (w * h + 127) / 128 * (1 + pixel_bytes);
  return offset + w * h * pixel_bytes;
}

// Shared by BMP and TGA. It goes from cheap to costly: header, picture size, least file size, and
// only then the decode that allocates pixels. The caller has checked the format, as stb picks its
// decoder from the bytes itself.
bool DecodeWithStb(const uint8_t* data, size_t size, Picture* out, std::string* why, LeastFileSize least = nullptr) {
  // stb takes the length as an int, so a larger size would not survive the casts below.
  if (size > 0x7FFFFFFF) return Fail(why, "the picture is too large");
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &n))
    return Fail(why, std::string("not readable: ") + (stbi_failure_reason() ? stbi_failure_reason() : "unknown"));
  if (!SizeOk(w, h, why)) return false;
  if (least != nullptr) {
    const uint64_t needed = least(data, size, uint64_t(w), uint64_t(h));
    if (needed > size)
      return Fail(why, "the file (" + std::to_string(size) + " bytes) ends before its pixels (" +
                           std::to_string(needed) + " bytes)");
  }
  // The 4 asks for four channels whatever the file stores, which FromRgba relies on. `n` still
  // receives the file's own channel count. The deleter returns the buffer to stb on every way out.
  std::unique_ptr<uint8_t, void (*)(void*)> pixels(
      stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &n, 4), stbi_image_free);
  if (!pixels)
    return Fail(why, std::string("cannot decode: ") + (stbi_failure_reason() ? stbi_failure_reason() : "unknown"));
  FromRgba(pixels.get(), static_cast<uint32_t>(w), static_cast<uint32_t>(h), out);
  out->components = n;
  return true;
}

}  // namespace

// ------------------------------------------------------------------ BMP
bool DecodeBmp(const uint8_t* data, size_t size, Picture* out, std::string* why) {
  // 26 bytes are the 14-byte file header plus the smallest information header of 12. The tests run
  // left to right, so no byte is read before pointer and length are known to be good.
  if (data == nullptr || size < 26 || data[0] != 'B' || data[1] != 'M') return Fail(why, "not a BMP file");
  if (!DecodeWithStb(data, size, out, why, BmpLeastSize)) return false;
  out->has_alpha_channel = out->components == 4;
  return true;
}

// ------------------------------------------------------------------ TGA
// The 18-byte header: no signature, so its fields are checked instead.
bool DecodeTga(const uint8_t* data, size_t size, Picture* out, std::string* why) {
  if (data == nullptr || size < 18) return Fail(why, "not a TGA file (shorter than its header)");
  const uint8_t color_map_type = data[1];
  const uint8_t image_type = data[2];
  const uint8_t depth = data[16];
  // The low four bits of the descriptor byte say how many alpha bits a pixel has.
  const uint8_t alpha_bits = data[17] & 0x0F;
  const bool known_type = image_type == 1 || image_type == 2 || image_type == 3 || image_type == 9 ||
                          image_type == 10 || image_type == 11;
  if (color_map_type > 1 || !known_type) return Fail(why, "not a TGA file (unknown image type)");
  if (depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32)
    return Fail(why, "not a TGA file (unknown pixel depth)");
  if (!DecodeWithStb(data, size, out, why, TgaLeastSize)) return false;
  // Depth alone does not decide: a 32-bit file that declares 0 alpha bits has a fourth byte with
  // no meaning as alpha.
  out->has_alpha_channel = depth == 32 && alpha_bits != 0;
  if (!out->has_alpha_channel) {
    // That fourth byte may hold anything, even 0 throughout, which would make the picture look
    // fully transparent. It is replaced so that opaque pictures carry 255.
    for (size_t i = 0; i < out->bgra.size(); i += 4) out->bgra[i + 3] = 255;
  }
  return true;
}

// ------------------------------------------------------------------ JPEG
namespace {

// `mgr` must stay the first member: libjpeg only knows the address of the manager, and OnJpegError
// casts it back to the whole structure.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that its error exit does not return. The text is formatted before the jump,
// while the library's error state is at hand, and DecodeJpeg reads it after landing.
void OnJpegError(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  longjmp(e->jump, 1);
}

void OnJpegMessage(j_common_ptr, int) {}  // warnings are not printed

}  // namespace

bool DecodeJpeg(const uint8_t* data, size_t size, Picture* out, std::string* why) {
  if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return Fail(why, "not a JPEG file");
  // Zeroed so that jpeg_destroy_decompress on the error path finds a null memory manager if
  // creation itself fails.
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  err.mgr.emit_message = OnJpegMessage;
  // Nothing with a destructor lives between here and the last longjmp.
  std::vector<uint8_t>* pixels = &out->bgra;
  // Gives 0 when set and 1 when OnJpegError jumps back. It has to come before
  // jpeg_create_decompress, since each library call from there on may raise an error.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return Fail(why, std::string("cannot decode: ") + err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (!SizeOk(cinfo.image_width, cinfo.image_height, why)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Set between reading the header, which fills in the defaults, and starting the decoder, which
  // acts on them. libjpeg-turbo then writes the bitmap's byte order directly.
  cinfo.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&cinfo);
  const uint32_t w = cinfo.output_width, h = cinfo.output_height;
  // From here a failure leaves `out` partly filled, so its contents count only when the function
  // returns true.
  pixels->assign(size_t(w) * h * 4, 0);
  while (cinfo.output_scanline < h) {
    // The library advances output_scanline itself as rows are delivered; the row pointer is worked
    // out anew from it on each turn.
    JSAMPROW row = pixels->data() + size_t(cinfo.output_scanline) * w * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  out->width = w;
  out->height = h;
  out->components = cinfo.num_components;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  for (size_t i = 0; i < pixels->size(); i += 4) (*pixels)[i + 3] = 255;
  out->has_alpha_channel = false;
  return true;
}

// ------------------------------------------------------------------ PNG
bool DecodePng(const uint8_t* data, size_t size, Picture* out, std::string* why) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data == nullptr || size < 8 || std::memcmp(data, kSignature, 8) != 0) return Fail(why, "not a PNG file");
  png_image image{};
  // libpng checks the version before anything else, so it is set ahead of the first call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    std::string m = image.message;
    png_image_free(&image);
    return Fail(why, "cannot decode: " + m);
  }
  if (!SizeOk(image.width, image.height, why)) {
    png_image_free(&image);
    return false;
  }
  // At this point the format still describes the file. The next line overwrites it with the wanted
  // output format, after which the alpha flag would always be set.
  out->has_alpha_channel = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_BGRA;
  out->width = image.width;
  out->height = image.height;
  // PNG_IMAGE_SIZE depends on the format as well as the sides, so it is taken after the format is
  // changed: four bytes a pixel.
  out->bgra.assign(PNG_IMAGE_SIZE(image), 0);
  // A row stride of 0 means rows without gaps. On success libpng has released its own state, so
  // only the failure path frees the image.
  if (!png_image_finish_read(&image, nullptr, out->bgra.data(), 0, nullptr)) {
    std::string m = image.message;
    png_image_free(&image);
    return Fail(why, "cannot decode: " + m);
  }
  return true;
}

// ------------------------------------------------------------------ WebP
bool DecodeWebp(const uint8_t* data, size_t size, Picture* out, std::string* why) {
  if (data == nullptr || size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WEBP", 4) != 0)
    return Fail(why, "not a WebP file");
  WebPBitstreamFeatures features;
  // Reads the header alone, so the size can be refused before WebPDecodeBGRA allocates the whole
  // picture.
  if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) return Fail(why, "cannot read the WebP header");
  if (!SizeOk(features.width, features.height, why)) return false;
  int w = 0, h = 0;
  // The library allocates this buffer and it must go back through WebPFree, so the pixels are
  // copied into the vector below.
  std::unique_ptr<uint8_t, void (*)(void*)> pixels(WebPDecodeBGRA(data, size, &w, &h), WebPFree);
  if (!pixels) return Fail(why, "cannot decode the WebP picture");
  out->width = static_cast<uint32_t>(w);
  out->height = static_cast<uint32_t>(h);
  out->bgra.assign(pixels.get(), pixels.get() + size_t(w) * h * 4);
  out->has_alpha_channel = features.has_alpha != 0;
  return true;
}

// ------------------------------------------------------------------ GIF
namespace {

// A reading position over the caller's bytes; `at` never passes `size`. It must outlive the GIF
// handle, which keeps a pointer to it.
struct GifSource {
  const uint8_t* data;
  size_t size;
  size_t at;
};

// giflib's read callback. At the end of the data it hands over fewer bytes than asked, down to 0,
// which the library takes as a premature end.
int ReadGif(GifFileType* gif, GifByteType* buffer, int length) {
  auto* s = static_cast<GifSource*>(gif->UserData);
  if (length < 0) return 0;
  size_t n = std::min<size_t>(static_cast<size_t>(length), s->size - s->at);
  std::memcpy(buffer, s->data + s->at, n);
  s->at += n;
  return static_cast<int>(n);
}

// The block structure of a GIF file, walked without decoding: how many
// frames it holds and the largest of them, so that a picture too large is
// refused before the library allocates for its frames. A frame counts from
// its descriptor on, so a file cut short inside a frame still shows its size;
// what else is wrong with the file the library says.
struct GifShape {
  uint64_t frames = 0;
  uint64_t largest_frame = 0;  // pixels
};

// Returns early on anything it cannot follow and keeps the counts gathered so far. Skips may carry
// `at` beyond `n`, so every loop tests the position before reading.
void ScanGif(const uint8_t* d, size_t n, GifShape* out) {
  constexpr size_t kHeader = 13;  // signature and logical screen descriptor
  if (n < kHeader) return;
  size_t at = kHeader;
  auto skip_table = [&](uint8_t flags) {
    // Bit 7 says a table follows, the low three bits its size: flags 0x87 give 3 << 8 = 768 bytes,
    // or 256 colours.
    if (flags & 0x80) at += size_t(3) << ((flags & 7) + 1);
  };
  auto skip_sub_blocks = [&] {
    while (at < n) {
      const uint8_t length = d[at++];
      if (length == 0) return true;
      at += length;
    }
    return false;
  };
  skip_table(d[10]);
  while (at < n) {
    const uint8_t kind = d[at++];
    if (kind == 0x3B) return;  // trailer
    if (kind == 0x21) {        // extension: label, then sub-blocks
      ++at;
      if (!skip_sub_blocks()) return;
      continue;
    }
    // The nine descriptor bytes must all be present: position, sides and flags.
    if (kind != 0x2C || at + 9 > n) return;
    const uint64_t w = d[at + 4] | d[at + 5] << 8, h = d[at + 6] | d[at + 7] << 8;
    out->frames += 1;
    out->largest_frame = std::max(out->largest_frame, w * h);
    const uint8_t flags = d[at + 8];
    at += 9;
    skip_table(flags);
    ++at;  // LZW minimum code size
    if (!skip_sub_blocks()) return;
  }
}

// The plays a loop extension asks for (Animation::plays), 1 without one.
uint32_t GifPlays(const GifFileType* gif) {
  // A loop extension is stored as two neighbouring blocks, the application name and its data,
  // hence the bound i + 1 < count. The data are the number 1 and a 16-bit count, low byte first:
  // 05 00 asks for 6 plays.
  auto find = [](const ExtensionBlock* blocks, int count, uint32_t* plays) {
    for (int i = 0; i + 1 < count; ++i) {
      const ExtensionBlock& app = blocks[i];
      const ExtensionBlock& data = blocks[i + 1];
      if (app.Function != APPLICATION_EXT_FUNC_CODE || app.ByteCount != 11) continue;
      if (std::memcmp(app.Bytes, "NETSCAPE2.0", 11) != 0 && std::memcmp(app.Bytes, "ANIMEXTS1.0", 11) != 0) continue;
      if (data.Function != CONTINUE_EXT_FUNC_CODE || data.ByteCount < 3 || data.Bytes[0] != 1) continue;
      const uint32_t count = data.Bytes[1] | uint32_t(data.Bytes[2]) << 8;
      *plays = count == 0 ? 0 : count + 1;
      return true;
    }
    return false;
  };
  // giflib hangs an extension on the frame that follows it, and those after the last frame on the
  // file. Frames are searched first, and the first match wins.
  uint32_t plays = 1;
  for (int f = 0; f < gif->ImageCount; ++f)
    if (find(gif->SavedImages[f].ExtensionBlocks, gif->SavedImages[f].ExtensionBlockCount, &plays)) return plays;
  find(gif->ExtensionBlocks, gif->ExtensionBlockCount, &plays);
  return plays;
}

// `index` counts pixels, not bytes. The canvas is opaque throughout, so transparency in a GIF only
// shows what lay beneath.
void PutColor(std::vector<uint8_t>& canvas, size_t index, const GifColorType& c) {
  canvas[index * 4 + 0] = c.Blue;
  canvas[index * 4 + 1] = c.Green;
  canvas[index * 4 + 2] = c.Red;
  canvas[index * 4 + 3] = 255;
}

}  // namespace

namespace {

// The library's message for an error code; it has none for some codes
// (DGifSlurp can fail with the error left at 0).
std::string GifError(int code) {
  const char* text = GifErrorString(code);
  return text != nullptr ? text : "error " + std::to_string(code);
}

}  // namespace

bool DecodeGif(const uint8_t* data, size_t size, Animation* out, std::string* why) {
  if (data == nullptr || size < 6 || (std::memcmp(data, "GIF87a", 6) != 0 && std::memcmp(data, "GIF89a", 6) != 0))
    return Fail(why, "not a GIF file");
  GifShape shape;
  ScanGif(data, size, &shape);
  // The signature needs 6 bytes but the screen's sides end at byte 9.
  if (size >= 10) {
    const uint64_t sw = data[6] | data[7] << 8, sh = data[8] | data[9] << 8;
    // Each composed frame is a full screen, so screen pixels times frames is what the result
    // costs: 1000 x 1000 with 67 frames passes, with 68 it does not. A single frame may exceed the
    // screen, so its own size is tested too.
    if (shape.largest_frame > kMaxPicturePixels || sw * sh * std::max<uint64_t>(shape.frames, 1) > kMaxPicturePixels)
      return Fail(why, "the picture (" + std::to_string(shape.frames) + " frames on " + std::to_string(sw) + "x" +
                           std::to_string(sh) + ") is larger than the decoder takes");
  }
  GifSource source{data, size, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, ReadGif, &error);
  if (gif == nullptr) return Fail(why, "cannot open: " + GifError(error));
  // Closes the file on each return below, including the failures.
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> owner(gif, [](GifFileType* g) {
    int e = 0;
    DGifCloseFile(g, &e);
  });
  if (DGifSlurp(gif) != GIF_OK) return Fail(why, "cannot decode: " + GifError(gif->Error));
  if (!SizeOk(gif->SWidth, gif->SHeight, why)) return false;
  if (gif->ImageCount <= 0) return Fail(why, "the GIF file holds no picture");

  const uint32_t w = gif->SWidth, h = gif->SHeight;
  out->width = w;
  out->height = h;
  out->frames.clear();
  out->plays = GifPlays(gif);
  // The screen starts as the background colour (black without a global map).
  GifColorType background{0, 0, 0};
  if (gif->SColorMap && gif->SBackGroundColor < gif->SColorMap->ColorCount)
    background = gif->SColorMap->Colors[gif->SBackGroundColor];
  std::vector<uint8_t> canvas(size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; ++i) PutColor(canvas, i, background);

  for (int f = 0; f < gif->ImageCount; ++f) {
    const SavedImage& image = gif->SavedImages[f];
    const GifImageDesc& d = image.ImageDesc;
    // What a frame without a graphics control block gets: no disposal, no delay, no transparent
    // colour.
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    DGifSavedExtensionToGCB(gif, f, &gcb);
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (map == nullptr) return Fail(why, "a frame has no colour map");
    std::vector<uint8_t> before;
    // The copy has to be made before the frame is drawn, and only this disposal needs it.
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) before = canvas;
    for (int y = 0; y < d.Height; ++y) {
      for (int x = 0; x < d.Width; ++x) {
        const int sx = d.Left + x, sy = d.Top + y;
        if (sx < 0 || sy < 0 || sx >= int(w) || sy >= int(h)) continue;  // outside the screen
        const int index = image.RasterBits[size_t(y) * d.Width + x];
        // Skipped pixels keep what earlier frames left there. An index past the map has no colour
        // to draw.
        if (index == gcb.TransparentColor || index >= map->ColorCount) continue;
        PutColor(canvas, size_t(sy) * w + sx, map->Colors[index]);
      }
    }
    // Taken after drawing and before disposal, since disposal prepares the canvas for the next
    // frame. giflib counts hundredths of a second: 7 becomes 70 ms.
    out->frames.push_back({canvas, gcb.DelayTime > 0 ? uint32_t(gcb.DelayTime) * 10 : 100});
    // Clears just the frame's rectangle, clipped to the screen. With the remaining disposal modes
    // the drawn pixels stay.
    if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
      for (int y = std::max(0, d.Top); y < std::min<int>(h, d.Top + d.Height); ++y)
        for (int x = std::max(0, d.Left); x < std::min<int>(w, d.Left + d.Width); ++x)
          PutColor(canvas, size_t(y) * w + x, background);
    } else if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
      canvas = std::move(before);
    }
  }
  return true;
}

}  // namespace sim
