// The picture-decoder modules: protocol objects, their services and the
// animation player.
#include "sim/logo/Decoders.h"
#include "sim/Records.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "sim/firmware/Firmware.h"
#include "sim/firmware/Services.h"

namespace sim {

namespace {

constexpr uint64_t kDecoderMagic = 0x5245444F43454450ULL;    // "PDECODER"
constexpr uint64_t kAnimationMagic = 0x4E4F4954414D494EULL;  // "NIMATION"
// The least time a single animation step counts for. A caller that polls without simulated time
// passing still moves on: a 100 ms frame is over after at most 100 steps.
constexpr uint64_t kPollingIntervalUs = 1000;
// Plays of an endless animation (loop count 0), and the most any loop
// count gets, so that playing always ends.
constexpr uint32_t kMaxAnimationPlays = 8;

using Codec = bool (*)(const uint8_t*, size_t, Picture*, std::string*);

// The names used in traces and notes. The numbers are those the constructor gives the objects and
// the settings are indexed by.
const char* ServiceName(uint32_t format) {
  switch (format) {
    case 0: return "BmpDecoder";
    case 1: return "JpegDecoder";
    case 3: return "AnimationDecoder";
    case 4: return "Format4Decoder";
    case 5: return "TgaDecoder";
    case 6: return "Format6Decoder";
    default: return "Decoder";
  }
}

// Every live protocol object, so that This is checked before it is read.
std::set<const void*>& LiveObjects() {
  // One set for all PictureDecoders in the process: constructors add their objects' addresses and
  // destructors take them out.
  static std::set<const void*> objects;
  return objects;
}

// The set of live objects holds the address of the whole object, while the driver passes back the
// address of `iface`. The two are equal only as long as `iface` is the first member.
template <typename Iface>
struct DecoderObject {
  Iface iface;  // first: what the driver holds
  uint64_t magic = kDecoderMagic;
  PictureDecoders* owner = nullptr;
  uint32_t format = 0;
};

// The one checked way from This to its object.
template <typename Object>
Object* FromThis(const void* This) {
  // The lookup compares addresses and reads nothing behind them, so a stale or arbitrary pointer
  // is turned away before `magic` is touched.
  if (This == nullptr || LiveObjects().count(This) == 0) return nullptr;
  auto* object = static_cast<Object*>(const_cast<void*>(This));
  return object->magic == kDecoderMagic ? object : nullptr;
}

}  // namespace

// The parts point into each other: the record to the first frame, the frames to their successors
// and to pixels inside `pictures`. Both vectors must therefore keep their size once the record is
// filled, and the object must not be copied or moved.
struct PictureDecoders::AnimationObject {
  ANIMATION record;  // first: what the driver holds
  uint64_t magic = kAnimationMagic;
  Animation pictures;
  std::vector<ANIMATION_FRAME> frames;
};

// The services are static functions because the protocols hold plain function pointers; each finds
// its state through This. Nesting them here gives them access to the private members of
// PictureDecoders.
struct PictureDecoders::Impl {
  DecoderObject<BMP_DECODER_PROTOCOL> bmp;
  DecoderObject<JPEG_DECODER_PROTOCOL> jpeg;
  DecoderObject<ANIMATION_DECODER_PROTOCOL> animation;
  DecoderObject<FORMAT4_DECODER_PROTOCOL> format4;
  DecoderObject<TGA_DECODER_PROTOCOL> tga;
  DecoderObject<FORMAT6_DECODER_PROTOCOL> format6;

  // ---------------------------------------------------------------- trace point
  static void Enter(PictureDecoders& d, uint32_t format, const char* service, const std::string& detail) {
    Firmware& fw = d.firmware_;
    // Once boot services have ended the call is reported even without tracing. Otherwise the names
    // are not built at all.
    if (!fw.tracing() && !fw.boot_services_ended()) return;
    const std::string name = std::string(ServiceName(format)) + "." + service;
    fw.TraceCall(name.c_str(), detail);
    // The violation is only reported; the service then carries on as usual.
    if (fw.boot_services_ended()) fw.Violation(name + " called after ExitBootServices");
  }
  // Each way out of a service that has called Enter passes through here. The call is recorded with
  // or without tracing, and `status` comes back unchanged so that callers can return the result
  // directly.
  static EFI_STATUS Leave(PictureDecoders& d, uint32_t format, const char* service, EFI_STATUS status,
                          uint64_t image_size = 0, uint64_t width = 0, uint64_t height = 0, std::string why = {}) {
    if (d.firmware_.tracing()) {
      const std::string name = std::string(ServiceName(format)) + "." + service;
      std::string detail;
      if (status == EFI_SUCCESS && width != 0) detail = std::to_string(width) + "x" + std::to_string(height);
      d.firmware_.TraceResult(name.c_str(), status, detail);
    }
    Record(d.calls_, {format, service, image_size, status, width, height, std::move(why)});
    return status;
  }

  // picture bytes only where memory backs them
  // The bytes of `image`. A range in a memory-backed MMIO window of the
  // machine (the flash the driver reads logo areas from) is copied out
  // through the machine; a range inside one live pool block or page
  // allocation (a file the firmware or another module handed over) is read
  // in place. Anything else is memory no board gave, which a real decoder
  // could not read a picture from: nullptr, with the reason in *why.
  static const uint8_t* PictureBytes(PictureDecoders& d, const VOID* image, UINTN size, Bytes* staged,
                                     std::string* why) {
    // The result may point into `staged`, which the caller must keep until the codec is done. The
    // start address alone decides between the flash window and memory.
    const auto address = reinterpret_cast<uint64_t>(image);
    Machine& machine = d.firmware_.machine();
    if (machine.InMemoryWindow(address)) {
      // Bounds the copy, so that an absurd size ends in the message below and not in a huge
      // allocation.
      constexpr uint64_t kMaxInPlaceBytes = 64ull << 20;
      if (size != 0 && size <= kMaxInPlaceBytes) {
        staged->resize(size);
        if (machine.ReadMmioBlock(address, size, staged->data())) return staged->data();
      }
      *why = "the picture's " + std::to_string(size) + " bytes at " + HexValue(address) + " run past the flash window";
      return nullptr;
    }
    // These bytes are used where they lie, without a copy. The whole range has to fit inside one
    // block, not just its start.
    if (d.firmware_.pool().Holds(image, size) || InPages(d.firmware_, address, size))
      return static_cast<const uint8_t*>(image);
    *why = "the picture's " + std::to_string(size) + " bytes at " + HexValue(address) +
           " are in no flash window and no buffer the firmware handed out";
    return nullptr;
  }

  static bool InPages(Firmware& fw, uint64_t address, uint64_t size) {
    // upper_bound finds the first allocation beyond the address; the one before it is the last
    // that starts at or below, and the only candidate.
    auto it = fw.pages().upper_bound(address);
    if (it == fw.pages().begin()) return false;
    --it;
    const uint64_t offset = address - it->first, length = it->second->size();
    // Written as a subtraction so that a huge size cannot wrap. In 0x1000 bytes, an offset of
    // 0xF00 leaves room for 0x100 bytes but not for 0x101.
    return offset <= length && size <= length - offset;
  }

  // The caller of a decoder sees only a status, so the reason goes into the trace, stamped with
  // simulated time.
  static void Note(PictureDecoders& d, uint32_t format, const std::string& why) {
    d.firmware_.trace().Add(TraceKind::Note, ServiceName(format), why, d.firmware_.machine().now_ps());
  }

  // ---------------------------------------------------------------- still pictures
  // Decodes and hands out a pool copy of the pixels.
  static EFI_STATUS DecodeToPool(PictureDecoders& d, uint32_t format, Codec codec, const VOID* image, UINTN size,
                                 EFI_GRAPHICS_OUTPUT_BLT_PIXEL** bitmap, UINTN* bitmap_size, UINTN* height,
                                 UINTN* width, Picture* picture) {
    Enter(d, format, "Decode", "size=" + std::to_string(size));
    // Tested before anything is written: these pointers are the outputs, and the failure paths
    // below use `bitmap`.
    if (image == nullptr || bitmap == nullptr || bitmap_size == nullptr || height == nullptr || width == nullptr)
      return Leave(d, format, "Decode", EFI_INVALID_PARAMETER, size);
    auto failed = [&](EFI_STATUS status) {
      LeaveFailedOutput(bitmap);
      return Leave(d, format, "Decode", status, size);
    };
    // A status set for this format is returned before the picture's bytes are looked at.
    if (d.settings_[format].fail) return failed(*d.settings_[format].fail);
    // Declared here because `bytes` may point into it until the codec has finished.
    Bytes staged;
    std::string why;
    const uint8_t* bytes = PictureBytes(d, image, size, &staged, &why);
    // The codec is not called without bytes. Either failure leaves its own text in `why`, and both
    // report the picture as unsupported.
    if (bytes == nullptr || !codec(bytes, size, picture, &why)) {
      Note(d, format, why);
      LeaveFailedOutput(bitmap);
      return Leave(d, format, "Decode", EFI_UNSUPPORTED, size, 0, 0, why);
    }
    // A decoder made to misreport hands out one pixel less than it says the
    // picture has, so a caller that trusts Width x Height reads past the block.
    const uint64_t handed = picture->bgra.size() - (d.settings_[format].short_bitmap ? 4 : 0);
    // The caller gets a pool block because `picture` goes away when the service returns. The sizes
    // are written only after the allocation has succeeded.
    void* out = nullptr;
    if (d.firmware_.pool().Allocate(EfiBootServicesData, handed, &out) != EFI_SUCCESS)
      return failed(EFI_OUT_OF_RESOURCES);
    std::memcpy(out, picture->bgra.data(), handed);
    *bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(out);
    *bitmap_size = handed;
    *height = picture->height;
    *width = picture->width;
    return Leave(d, format, "Decode", EFI_SUCCESS, size, picture->width, picture->height);
  }

  // One function is made per protocol with its codec fixed at compile time, as the driver's call
  // has no argument that could name the codec.
  template <typename Iface, Codec codec>
  static EFI_STATUS EFIAPI DecodeStill(Iface* This, const VOID* image, UINTN size,
                                       EFI_GRAPHICS_OUTPUT_BLT_PIXEL** bitmap, UINTN* bitmap_size, UINTN* height,
                                       UINTN* width) {
    auto* self = FromThis<DecoderObject<Iface>>(This);
    if (self == nullptr) return Refused("Decode");
    Picture picture;
    return DecodeToPool(*self->owner, self->format, codec, image, size, bitmap, bitmap_size, height, width,
                        &picture);
  }

  static EFI_STATUS EFIAPI DecodeJpeg(JPEG_DECODER_PROTOCOL* This, const VOID* image, UINTN size,
                                      EFI_GRAPHICS_OUTPUT_BLT_PIXEL** bitmap, UINTN* bitmap_size, UINTN* height,
                                      UINTN* width, UINT32* info) {
    auto* self = FromThis<DecoderObject<JPEG_DECODER_PROTOCOL>>(This);
    if (self == nullptr) return Refused("Decode");
    Picture picture;
    // The namespace is spelled out because this function has the same name as the codec and would
    // hide it. DecodeTga below needs it for the same reason.
    EFI_STATUS s = DecodeToPool(*self->owner, 1, sim::DecodeJpeg, image, size, bitmap, bitmap_size, height, width,
                                &picture);
    // The decoder's own report: the colour components the file stores.
    if (s == EFI_SUCCESS && info != nullptr) *info = static_cast<UINT32>(picture.components);
    return s;
  }

  static EFI_STATUS EFIAPI DecodeTga(TGA_DECODER_PROTOCOL* This, const VOID* image, UINTN size,
                                     EFI_GRAPHICS_OUTPUT_BLT_PIXEL** bitmap, UINTN* bitmap_size, UINTN* height,
                                     UINTN* width, UINT32* pixel_mode, UINT8* transparent) {
    auto* self = FromThis<DecoderObject<TGA_DECODER_PROTOCOL>>(This);
    if (self == nullptr) return Refused("Decode");
    Picture picture;
    EFI_STATUS s =
        DecodeToPool(*self->owner, 5, sim::DecodeTga, image, size, bitmap, bitmap_size, height, width, &picture);
    // The two extra outputs are left untouched on failure.
    if (s != EFI_SUCCESS) return s;
    // Having an alpha channel is not enough: if each pixel holds 255 the picture counts as opaque.
    // One lesser value makes it see-through.
    bool see_through = false;
    if (picture.has_alpha_channel) {
      for (size_t i = 3; i < picture.bgra.size(); i += 4)
        if (picture.bgra[i] != 255) see_through = true;
    }
    // Mode 1 is the one in which Blend weighs pixels by their alpha, so the value can be passed on
    // to it. Either pointer may be null.
    if (pixel_mode != nullptr) *pixel_mode = see_through ? 1 : 0;
    if (transparent != nullptr) *transparent = see_through ? 1 : 0;
    return s;
  }

  static EFI_STATUS EFIAPI Blend(TGA_DECODER_PROTOCOL* This, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap,
                                 UINTN bitmap_size, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* background, UINTN background_size,
                                 UINT32 pixel_mode) {
    auto* self = FromThis<DecoderObject<TGA_DECODER_PROTOCOL>>(This);
    if (self == nullptr) return Refused("Blend");
    PictureDecoders& d = *self->owner;
    Enter(d, 5, "Blend", "size=" + std::to_string(bitmap_size) + " mode=" + std::to_string(pixel_mode));
    // Source and background must have the same length in whole pixels, since one index runs over
    // both.
    if (bitmap == nullptr || background == nullptr || bitmap_size != background_size || bitmap_size % 4 != 0)
      return Leave(d, 5, "Blend", EFI_INVALID_PARAMETER, bitmap_size);
    if (pixel_mode > 1) return Leave(d, 5, "Blend", EFI_UNSUPPORTED, bitmap_size);
    auto* src = reinterpret_cast<const uint8_t*>(bitmap);
    auto* dst = reinterpret_cast<uint8_t*>(background);
    for (size_t i = 0; i < bitmap_size; i += 4) {
      // Mode 0 ignores the stored alpha, and with 255 the formula below reduces to a plain copy.
      const unsigned a = pixel_mode == 0 ? 255 : src[i + 3];
      // Adding 127 rounds to the nearest value. For source 200, background 100 and alpha 128:
      // (25600 + 12700 + 127) / 255 = 150.
      for (int c = 0; c < 3; ++c) dst[i + c] = static_cast<uint8_t>((src[i + c] * a + dst[i + c] * (255 - a) + 127) / 255);
      // The fourth byte of the result is cleared, not set to an alpha.
      dst[i + 3] = 0;
    }
    return Leave(d, 5, "Blend", EFI_SUCCESS, bitmap_size);
  }

  // ---------------------------------------------------------------- animations
  static AnimationObject* FindAnimation(PictureDecoders& d, const ANIMATION* record) {
    // Compares the given pointer with the records handed out and does not follow it, so a released
    // record is simply not found.
    for (auto& a : d.animations_)
      if (&a->record == record) return a.get();
    return nullptr;
  }

  static EFI_STATUS EFIAPI DecodeAnimation(ANIMATION_DECODER_PROTOCOL* This, const VOID* image, UINTN size, VOID*,
                                           ANIMATION** animation) {
    auto* self = FromThis<DecoderObject<ANIMATION_DECODER_PROTOCOL>>(This);
    if (self == nullptr) return Refused("Decode");
    PictureDecoders& d = *self->owner;
    Enter(d, 3, "Decode", "size=" + std::to_string(size));
    if (image == nullptr || animation == nullptr) return Leave(d, 3, "Decode", EFI_INVALID_PARAMETER, size);
    if (d.settings_[3].fail) {
      LeaveFailedOutput(animation);
      return Leave(d, 3, "Decode", *d.settings_[3].fail, size);
    }
    // With this setting the call reports success although `*animation` keeps whatever the caller
    // had in it.
    if (d.settings_[3].no_animation_record) return Leave(d, 3, "Decode", EFI_SUCCESS, size);
    // Built apart from the list and added only when complete; a failure before that frees it on
    // return.
    auto object = std::make_unique<AnimationObject>();
    Bytes staged;
    std::string why;
    const uint8_t* bytes = PictureBytes(d, image, size, &staged, &why);
    if (bytes == nullptr || !DecodeGif(bytes, size, &object->pictures, &why)) {
      Note(d, 3, why);
      LeaveFailedOutput(animation);
      return Leave(d, 3, "Decode", EFI_UNSUPPORTED, size, 0, 0, why);
    }
    const size_t count = object->pictures.frames.size();
    // Set to its full length before the addresses of its elements are taken; growing it later
    // would move them and break the NextFrame chain.
    object->frames.assign(count, ANIMATION_FRAME{});
    for (size_t i = 0; i < count; ++i) {
      ANIMATION_FRAME& f = object->frames[i];
      f.DecoderPrivate0[0] = i;
      // Unlike still pictures, the pixels are not copied to the pool. They belong to the object
      // and last until Release.
      f.Bitmap = reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(object->pictures.frames[i].bgra.data());
      f.DecoderPrivate1 = object->pictures.frames[i].delay_ms;
      f.NextFrame = i + 1 < count ? &object->frames[i + 1] : nullptr;
    }
    object->record = ANIMATION{};
    object->record.DecoderPrivate0[0] = count;
    object->record.Width = object->pictures.width;
    object->record.Height = object->pictures.height;
    object->record.FirstFrame = count ? object->frames.data() : nullptr;
    *animation = &object->record;
    // Read before the move below, which leaves `object` empty. Moving the pointer does not move
    // the object, so the record address already handed out stays good.
    const uint64_t w = object->pictures.width, h = object->pictures.height;
    d.animations_.push_back(std::move(object));
    return Leave(d, 3, "Decode", EFI_SUCCESS, size, w, h);
  }

  // A null record is treated like an unknown one: a violation and an invalid parameter.
  static EFI_STATUS EFIAPI Release(ANIMATION_DECODER_PROTOCOL* This, ANIMATION* animation) {
    auto* self = FromThis<DecoderObject<ANIMATION_DECODER_PROTOCOL>>(This);
    if (self == nullptr) return Refused("Release");
    PictureDecoders& d = *self->owner;
    Enter(d, 3, "Release", "");
    AnimationObject* object = animation ? FindAnimation(d, animation) : nullptr;
    if (object == nullptr) {
      d.firmware_.Violation("AnimationDecoder.Release of a record it did not hand out (or released twice)");
      return Leave(d, 3, "Release", EFI_INVALID_PARAMETER);
    }
    // Frees the record, its frames and their pixels together, so every pointer the driver took
    // from the record ends here.
    std::erase_if(d.animations_, [&](const std::unique_ptr<AnimationObject>& a) { return a.get() == object; });
    return Leave(d, 3, "Release", EFI_SUCCESS);
  }

  // Draws one frame at the state's destination, clipped to its screen.
  static EFI_STATUS Draw(PictureDecoders& d, const ANIMATION_STATE* state, const AnimationObject& a, size_t frame,
                         EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
    // Position and screen size come from the caller's state. The frame number must be in range,
    // which StateAnimation and the step logic see to.
    const uint64_t x = state->DestinationX, y = state->DestinationY;
    const uint64_t sw = state->ScreenWidth, sh = state->ScreenHeight;
    if (x >= sw || y >= sh) return EFI_SUCCESS;  // nothing of it is on the screen
    // Clips at the right and bottom edges: a picture 200 wide at x = 700 on an 800-wide screen is
    // drawn 100 wide.
    const uint64_t w = std::min<uint64_t>(a.pictures.width, sw - x);
    const uint64_t h = std::min<uint64_t>(a.pictures.height, sh - y);
    auto* pixels = const_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(a.frames[frame].Bitmap);
    // The distance between rows stays that of the full picture, even when clipping draws only part
    // of each row.
    const UINTN delta = UINTN(a.pictures.width) * 4;
    EFI_STATUS s;
    if (gop != nullptr) {
      s = gop->Blt(gop, pixels, EfiBltBufferToVideo, 0, 0, x, y, w, h, delta);
    } else {
      // Without a graphics output the frame goes to a canvas of our own, and the limit is applied
      // before that canvas is sized from the caller's numbers.
      if (sw > kMaxPictureSide || sh > kMaxPictureSide) return EFI_INVALID_PARAMETER;
      // Resized only when the screen size differs, so that successive draws land on the same
      // canvas.
      if (d.canvas_.width() != sw || d.canvas_.height() != sh)
        d.canvas_.Resize(static_cast<uint32_t>(sw), static_cast<uint32_t>(sh));
      BltRequest r;
      r.buffer = pixels;
      r.operation = static_cast<uint32_t>(BltOperation::BufferToVideo);
      r.destination_x = x;
      r.destination_y = y;
      r.width = w;
      r.height = h;
      r.delta = delta;
      s = d.canvas_.Blt(r);
    }
    // Only draws that worked are recorded; one that lay wholly off the screen returned earlier and
    // leaves no entry.
    if (s == EFI_SUCCESS) Record(d.draws_, {frame, x, y, w, h, gop != nullptr, d.firmware_.machine().now_ps()});
    return s;
  }

  // How often an animation plays: as its loop count asks, an endless one as
  // often as the cap allows.
  static uint64_t Plays(const AnimationObject& a) {
    // 3 stays 3, while 20 and the endless 0 both become 8.
    const uint32_t asked = a.pictures.plays;
    return asked == 0 || asked > kMaxAnimationPlays ? kMaxAnimationPlays : asked;
  }

  // The state belongs to the caller and may hold anything, so its record is looked up and its
  // frame index checked before either is used. An animation without frames is refused as well.
  static AnimationObject* StateAnimation(PictureDecoders& d, const ANIMATION_STATE* state) {
    if (state == nullptr) return nullptr;
    AnimationObject* a = FindAnimation(d, state->Animation);
    if (a == nullptr || a->frames.empty() || state->FrameIndex >= a->frames.size()) return nullptr;
    return a;
  }

  static EFI_STATUS EFIAPI DrawFrame(ANIMATION_DECODER_PROTOCOL* This, ANIMATION_STATE* state,
                                     EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
    auto* self = FromThis<DecoderObject<ANIMATION_DECODER_PROTOCOL>>(This);
    if (self == nullptr) return Refused("DrawFrame");
    PictureDecoders& d = *self->owner;
    Enter(d, 3, "DrawFrame", gop ? "graphics output" : "no graphics output");
    AnimationObject* a = StateAnimation(d, state);
    if (a == nullptr) return Leave(d, 3, "DrawFrame", EFI_INVALID_PARAMETER);
    // Draws the first frame whatever FrameIndex says, and leaves the state's step count and times
    // alone.
    return Leave(d, 3, "DrawFrame", Draw(d, state, *a, 0, gop));
  }

  // The driver calls this repeatedly. It returns success while the animation runs, "not started"
  // when it is stopped, and "end of file" once its plays are used up.
  static EFI_STATUS EFIAPI StepAnimation(ANIMATION_DECODER_PROTOCOL* This, ANIMATION_STATE* state,
                                         EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, UINTN) {
    auto* self = FromThis<DecoderObject<ANIMATION_DECODER_PROTOCOL>>(This);
    if (self == nullptr) return Refused("StepAnimation");
    PictureDecoders& d = *self->owner;
    Enter(d, 3, "StepAnimation", "");
    AnimationObject* a = StateAnimation(d, state);
    if (a == nullptr) return Leave(d, 3, "StepAnimation", EFI_INVALID_PARAMETER);
    const uint64_t now = d.firmware_.machine().now_ps();
    // Tested before Playing, because the end of the animation clears Playing as well; the other
    // order would report a finished animation as not started.
    if (state->Finished) return Leave(d, 3, "StepAnimation", EFI_END_OF_FILE);
    if (state->Playing == 0) return Leave(d, 3, "StepAnimation", EFI_NOT_STARTED);  // stopped: nothing moves
    if (state->StepCount == 0) {
      // The first step shows the first frame.
      state->FrameIndex = 0;
      state->FrameElapsed = 0;
      // Slot 0 holds the time of the latest step in picoseconds, from which the next step works
      // out how long it has been.
      state->DecoderPrivate[0] = now;
      state->DecoderPrivate[1] = 0;  // plays completed
      state->StepCount = 1;
      return Leave(d, 3, "StepAnimation", Draw(d, state, *a, 0, gop));
    }
    // Picoseconds to microseconds. The minimum makes the difference 0, not a wrapped huge number,
    // if the stored time lies ahead of the present.
    const uint64_t passed_us = (now - std::min<uint64_t>(now, state->DecoderPrivate[0])) / 1000000ULL;
    state->DecoderPrivate[0] = now;
    state->FrameElapsed += std::max(passed_us, kPollingIntervalUs);
    state->StepCount += 1;
    bool moved = false;
    // Uses up the elapsed time frame by frame. With 250 ms gathered and 100 ms a frame, it moves
    // two frames and keeps 50 ms for the next step. It comes to an end because DecodeGif gives
    // each frame a delay above 0 and the plays are capped.
    for (;;) {
      const uint64_t delay_us = uint64_t(a->pictures.frames[state->FrameIndex].delay_ms) * 1000;
      if (state->FrameElapsed < delay_us) break;
      state->FrameElapsed -= delay_us;
      // After the last frame a play is counted. For 2 plays, the first pass gives 1 < 2 and starts
      // over, the second gives 2 and ends the animation.
      if (state->FrameIndex + 1 < a->frames.size()) {
        state->FrameIndex += 1;
      } else if (++state->DecoderPrivate[1] < Plays(*a)) {
        state->FrameIndex = 0;  // the loop starts again
      } else {
        state->Finished = 1;
        state->Playing = 0;
        return Leave(d, 3, "StepAnimation", EFI_END_OF_FILE);
      }
      moved = true;
    }
    // Frames passed over in one step are not drawn, only the one arrived at; each holds the whole
    // composed picture, so nothing is lost by skipping.
    EFI_STATUS s = moved ? Draw(d, state, *a, state->FrameIndex, gop) : EFI_SUCCESS;
    return Leave(d, 3, "StepAnimation", s);
  }

  // Without a valid object there is no owner to report through, so the current firmware is asked
  // for, and there may be none.
  static EFI_STATUS Refused(const char* service) {
    Firmware* fw = Firmware::current();
    if (fw) fw->Violation(std::string("decoder ") + service + " called with an interface pointer that is not a decoder's");
    return EFI_INVALID_PARAMETER;
  }
};

PictureDecoders::PictureDecoders(Firmware& firmware, const Board::DecoderSetup (&settings)[7])
    : firmware_(firmware), impl_(std::make_unique<Impl>()) {
  // The index is the format number, 0 to 6.
  for (int i = 0; i < 7; ++i) settings_[i] = settings[i];
  settings_[2].present = false;  // format 2 has no decoder
  impl_->bmp.iface.Decode = Impl::DecodeStill<BMP_DECODER_PROTOCOL, DecodeBmp>;
  impl_->jpeg.iface.Decode = Impl::DecodeJpeg;
  impl_->animation.iface = {Impl::DecodeAnimation, Impl::Release, Impl::DrawFrame, Impl::StepAnimation};
  impl_->format4.iface.Decode = Impl::DecodeStill<FORMAT4_DECODER_PROTOCOL, DecodePng>;
  impl_->tga.iface = {Impl::DecodeTga, Impl::Blend};
  impl_->format6.iface.Decode = Impl::DecodeStill<FORMAT6_DECODER_PROTOCOL, DecodeWebp>;
  // From here on FromThis accepts the object. Its address holds for the life of the decoders,
  // since `impl_` lives on the heap.
  auto own = [&](auto& object, uint32_t f) {
    object.owner = this;
    object.format = f;
    LiveObjects().insert(&object);
  };
  own(impl_->bmp, 0);
  own(impl_->jpeg, 1);
  own(impl_->animation, 3);
  own(impl_->format4, 4);
  own(impl_->tga, 5);
  own(impl_->format6, 6);
}

// Runs before `impl_` is freed, so a driver still holding one of these interfaces is refused and
// freed memory is not read.
PictureDecoders::~PictureDecoders() {
  for (const void* p : {static_cast<const void*>(&impl_->bmp), static_cast<const void*>(&impl_->jpeg),
                        static_cast<const void*>(&impl_->animation), static_cast<const void*>(&impl_->format4),
                        static_cast<const void*>(&impl_->tga), static_cast<const void*>(&impl_->format6)})
    LiveObjects().erase(p);
}

void PictureDecoders::Install() {
  struct Entry {
    uint32_t format;
    const EFI_GUID* guid;
    void* iface;
  } entries[] = {
      {0, &gBmpDecoderProtocolGuid, &impl_->bmp.iface},       {1, &gJpegDecoderProtocolGuid, &impl_->jpeg.iface},
      {3, &gAnimationDecoderProtocolGuid, &impl_->animation.iface},
      {4, &gFormat4DecoderProtocolGuid, &impl_->format4.iface}, {5, &gTgaDecoderProtocolGuid, &impl_->tga.iface},
      {6, &gFormat6DecoderProtocolGuid, &impl_->format6.iface},
  };
  for (const Entry& e : entries) {
    // A decoder that is not present is merely not published; its object exists all the same.
    if (!settings_[e.format].present) continue;
    // Null again on each turn, so that no protocol is put on the handle of the one before.
    EFI_HANDLE handle = nullptr;
    firmware_.handles().Install(&handle, e.guid, e.iface);
  }
}

}  // namespace sim
