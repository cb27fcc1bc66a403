// The picture-decoder modules of other firmware: one protocol per picture
// format, each a small module over a well-kept image library (Codecs.h).
//
//   format 0  BMP_DECODER_PROTOCOL        BMP (stb_image)
//   format 1  JPEG_DECODER_PROTOCOL       JPEG (libjpeg-turbo)
//   format 3  ANIMATION_DECODER_PROTOCOL  GIF, all frames with their delays (giflib)
//   format 4  FORMAT4_DECODER_PROTOCOL    PNG (libpng)
//   format 5  TGA_DECODER_PROTOCOL        TGA with alpha (stb_image), and Blend
//   format 6  FORMAT6_DECODER_PROTOCOL    WebP (libwebp)
//
// Each protocol object is one struct whose first member is the interface and
// whose state follows; a service recovers it from This with one checked
// helper, and every entry and exit goes through the firmware's trace point.
// Bitmaps handed out are boot-services pool that the caller frees; animation
// records stay the decoder's until Release.
//
// Decode answers EFI_INVALID_PARAMETER for a NULL argument, EFI_UNSUPPORTED
// for bytes that are not a picture of its format, EFI_OUT_OF_RESOURCES when
// the pool refuses the bitmap, and the board's failure status when the
// decoder is made to fail. The TGA decoder reports pixel mode 0 (opaque) or
// 1 (alpha in the reserved byte); Transparent is set when the picture has an
// alpha channel with a pixel that is not fully opaque. Blend mixes each pixel
// over the background by its alpha (rounded, out = (p * a + b * (255 - a) +
// 127) / 255) and leaves reserved 0.
//
// Decode reads picture bytes only where memory backs them: in a
// memory-backed window of the machine (the flash, read through the machine)
// or inside one live pool block or page allocation (a file the firmware or a
// module handed over). Any other range answers EFI_UNSUPPORTED, as a real
// decoder given memory that holds no picture would, and the call records why.
// A picture whose header claims more than kMaxPicturePixels (64 Mi pixels;
// for an animation, all its frames together) is refused the same way before
// anything is allocated for it. A decoder made to misreport (short_bitmap)
// allocates one pixel less than Width x Height and says so in BitmapSize.
//
// Animations play as often as their loop count asks (once without a loop
// extension; the first play and then count repetitions with one), an endless
// one (count 0) and any longer one kMaxAnimationPlays (8) times. DrawFrame
// draws the first frame at the state's destination; StepAnimation draws the
// first frame on its first call and then, on each call, moves on by the
// simulated time passed since the call before (at least one 1000-microsecond
// polling interval) and draws the frame that is due; once the last play's
// last delay has run out it answers EFI_END_OF_FILE (and clears Playing).
// A state whose Playing is 0 is stopped: StepAnimation answers
// EFI_NOT_STARTED and draws nothing. Drawing goes through the given graphics
// output's Blt, clipped to the state's screen; with no graphics output the
// decoder draws into its own canvas of the screen's size, which tests read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Decoders.h"
#include "platform/GraphicsOutput.h"
#include "sim/Board.h"
#include "sim/display/Framebuffer.h"
#include "sim/logo/Codecs.h"

namespace sim {

class Firmware;

// One Decode, Blend, DrawFrame or StepAnimation.
struct DecoderCall {
  uint32_t format = 0;
  std::string service;
  uint64_t image_size = 0;
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t width = 0, height = 0;
  std::string why;  // why Decode refused the picture
};

// One frame drawn.
struct FrameDraw {
  uint64_t frame = 0;
  uint64_t x = 0, y = 0, width = 0, height = 0;  // the part on the screen
  bool on_graphics_output = false;               // through Blt (else into the canvas)
  uint64_t time_ps = 0;
};

class PictureDecoders {
 public:
  // settings: by format code (entry 2 is never installed).
  PictureDecoders(Firmware& firmware, const Board::DecoderSetup (&settings)[7]);
  ~PictureDecoders();
  PictureDecoders(const PictureDecoders&) = delete;
  PictureDecoders& operator=(const PictureDecoders&) = delete;

  // Installs each present decoder's protocol on a new handle.
  void Install();

  const std::vector<DecoderCall>& calls() const { return calls_; }
  const std::vector<FrameDraw>& draws() const { return draws_; }
  // Animation records handed out and not yet released.
  size_t live_animations() const { return animations_.size(); }
  // What the decoder drew without a graphics output.
  const Framebuffer& canvas() const { return canvas_; }

  // Implementation detail of the service thunks.
  struct Impl;

 private:
  friend struct Impl;
  struct AnimationObject;
  Firmware& firmware_;
  Board::DecoderSetup settings_[7];
  std::unique_ptr<Impl> impl_;
  std::vector<std::unique_ptr<AnimationObject>> animations_;
  std::vector<DecoderCall> calls_;
  std::vector<FrameDraw> draws_;
  Framebuffer canvas_;
};

}  // namespace sim
