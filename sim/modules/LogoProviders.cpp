// The logo provider, the logo display policy, the boot-logo protocol with its
// BGRT, the badging-string protocol, the badging-record consumer and the
// flash window of one boot.
#include "sim/modules/LogoProviders.h"
#include "sim/Records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "sim/firmware/Firmware.h"
#include "sim/logo/Codecs.h"

namespace sim {

namespace {

// Plays the firmware side of the logo and badging protocols for one boot, and the listener that
// may take over the drawing of badging strings. Each protocol module owns a heap Object that
// starts with the interface handed to the driver and enters its address in one shared set of live
// objects. Calls come in through static functions that turn the interface pointer back into the
// module, trace and record the call, and answer from the board's setup. Pictures and strings leave
// as pool copies. The listener works from the other side: it picks up new badging records and
// calls the provider that a record names.
constexpr uint64_t kProviderMagic = 0x5244564F52504F4CULL;  // "LOPROVDR"
constexpr uint64_t kPolicyMagic = 0x5943494C4F504F4CULL;    // "LOPOLICY"
constexpr uint64_t kBootLogoMagic = 0x4F474F4C544F4F42ULL;  // "BOOTLOGO"
constexpr uint64_t kBadgingMagic = 0x474E494744414242ULL;   // "BBADGING"
// As a coordinate this asks for automatic placement. PlaceStringEntry and OnNotify replace it with
// a computed position, and Num prints it as MAX_UINTN.
constexpr uint64_t kAutomatic = ~0ULL;
// Size of one character cell in pixels: a string of 10 characters counts as 80 wide, and automatic
// rows are 19 apart.
constexpr uint64_t kCellWidth = 8;
constexpr uint64_t kCellHeight = 19;

// Addresses of the Objects that exist now, of all module kinds together. Constructors add them and
// destructors remove them, so a pointer to a destroyed module is no longer found.
std::set<const void*>& LiveObjects() {
  static std::set<const void*> objects;
  return objects;
}

// Turns an interface pointer back into its Object, or gives nullptr. The set is asked first, so an
// unknown or stale pointer is never read; the magic then tells a live object of another kind
// apart. The cast works only because iface is the first member and shares the Object's address.
template <typename Object>
Object* FromThis(const void* This, uint64_t magic) {
  if (This == nullptr || LiveObjects().count(This) == 0) return nullptr;
  auto* object = static_cast<Object*>(const_cast<void*>(This));
  return object->magic == magic ? object : nullptr;
}

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string Num(uint64_t v) { return v == kAutomatic ? std::string("MAX_UINTN") : std::to_string(v); }

// Takes 0xRRGGBB and returns the pixel in blue, green, red order: 0xFF8000 gives blue 0x00, green
// 0x80 and red 0xFF.
EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour(uint32_t rgb) {
  return {static_cast<UINT8>(rgb), static_cast<UINT8>(rgb >> 8), static_cast<UINT8>(rgb >> 16), 0};
}

// Decodes a picture file of a format code with the simulator's codecs.
bool DecodeAny(uint32_t format, const Bytes& file, Picture* out) {
  // The codecs put their reason for a failure here; the caller learns only that decoding failed.
  std::string why;
  switch (format) {
    case 0: return DecodeBmp(file.data(), file.size(), out, &why);
    case 1: return DecodeJpeg(file.data(), file.size(), out, &why);
    case 4: return DecodePng(file.data(), file.size(), out, &why);
    case 5: return DecodeTga(file.data(), file.size(), out, &why);
    case 6: return DecodeWebp(file.data(), file.size(), out, &why);
    // An animation is represented by its first frame, and one without frames counts as
    // undecodable. A code with no case, such as 2, ends in the default and fails.
    case 3: {
      Animation a;
      if (!DecodeGif(file.data(), file.size(), &a, &why) || a.frames.empty()) return false;
      out->width = a.width;
      out->height = a.height;
      out->bgra = a.frames.front().bgra;
      return true;
    }
    default: return false;
  }
}

// A pool copy (boot-services data) of bytes; nullptr when the pool refuses.
void* PoolCopy(Firmware& fw, const void* data, size_t size) {
  void* out = nullptr;
  if (fw.pool().Allocate(EfiBootServicesData, size, &out) != EFI_SUCCESS) return nullptr;
  // Empty data may come with a null pointer, which memcpy must not be given even for zero bytes.
  if (size != 0) std::memcpy(out, data, size);
  return out;
}

// Logs one protocol call. The constructor traces the entry; Status or Bool traces the result,
// records the call and returns the value, so a function can end with a single return statement.
// The destructor logs nothing, so a path that returns without Status or Bool would leave the call
// without a result.
struct Tracer {
  Firmware& fw;
  std::vector<LogoModuleCall>& calls;
  std::string name;
  std::string args;
  Tracer(Firmware& f, std::vector<LogoModuleCall>& c, std::string n, std::string a)
      : fw(f), calls(c), name(std::move(n)), args(std::move(a)) {
    fw.TraceCall(name.c_str(), args);
    // The violation is reported, but the call is still carried out.
    if (fw.boot_services_ended()) fw.Violation(name + " called after ExitBootServices");
  }
  EFI_STATUS Status(EFI_STATUS s, const std::string& detail = {}) {
    fw.TraceResult(name.c_str(), s, detail);
    // Keeps the part after the dot: "BootLogo.SetBootLogo" is recorded as "SetBootLogo". A name
    // without a dot stays whole, because npos + 1 is 0.
    Record(calls, {name.substr(name.find('.') + 1), args, std::string(StatusName(s)) + (detail.empty() ? "" : " " + detail)});
    return s;
  }
  BOOLEAN Bool(BOOLEAN b, const std::string& detail = {}) {
    // The trace takes a status, so FALSE is shown as EFI_NOT_FOUND there; the caller still gets
    // the plain BOOLEAN.
    fw.TraceResult(name.c_str(), b ? EFI_SUCCESS : EFI_NOT_FOUND, std::string(b ? "TRUE" : "FALSE") + (detail.empty() ? "" : " " + detail));
    Record(calls, {name.substr(name.find('.') + 1), args, std::string(b ? "TRUE" : "FALSE") + (detail.empty() ? "" : " " + detail)});
    return b;
  }
};

// For calls whose interface pointer led to no module, so there is no fw_ to report to. Without a
// current firmware the report is dropped.
void Violate(const char* what) {
  if (Firmware* fw = Firmware::current()) fw->Violation(what);
}

// The console's graphics output, as another module finds it.
EFI_GRAPHICS_OUTPUT_PROTOCOL* ConsoleGop(Firmware& fw) {
  void* iface = nullptr;
  if (fw.handles().Handle(fw.system_table()->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid, &iface) != EFI_SUCCESS)
    return nullptr;
  return static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(iface);
}

}  // namespace

// ------------------------------------------------------------------ flash window
Bytes BuildFlashWindow(const Board& board) {
  // The first pass finds how far the window must reach, the second copies the files in. Both skip
  // the same files, so a copy cannot run past the end found here.
  uint64_t end = 0;
  for (const auto& f : board.flash_area_files) {
    // The test below subtracts the offset from the limit rather than adding offset and size, and
    // checks the offset first, so neither step can wrap.
    const FlashAreaSpec& a = board.flash_map.areas.at(f.area);
    // Files past the largest window are left out (the board loader refuses them).
    if (a.offset > kMaxFlashWindowBytes || f.bytes.size() > kMaxFlashWindowBytes - a.offset) continue;
    // The window covers the whole area even when its file is shorter: offset 0x1000, size 0x2000
    // and a file of 0x800 bytes give an end of 0x3000. A file longer than its area counts with its
    // full length.
    end = std::max(end, std::min(kMaxFlashWindowBytes, a.offset + std::max<uint64_t>(a.size, f.bytes.size())));
  }
  // No file fitted, or those that did reach no byte. The caller maps nothing for an empty window.
  if (end == 0) return {};
  // Bytes that no file covers read as 0xFF, like erased NOR flash.
  Bytes window(end, 0xFF);
  // Files are copied in board order, so where two overlap the later one wins.
  for (const auto& f : board.flash_area_files) {
    const FlashAreaSpec& a = board.flash_map.areas.at(f.area);
    if (a.offset > kMaxFlashWindowBytes || f.bytes.size() > kMaxFlashWindowBytes - a.offset) continue;
    std::copy(f.bytes.begin(), f.bytes.end(), window.begin() + static_cast<ptrdiff_t>(a.offset));
  }
  return window;
}

// ------------------------------------------------------------------ logo provider
struct LogoProviderModule::Object {
  PLATFORM_LOGO_PROTOCOL iface;  // first: what the driver holds
  uint64_t magic = kProviderMagic;
  // Lets the static functions reach the module, since the driver passes nothing but the interface
  // pointer.
  LogoProviderModule* owner = nullptr;
};

struct LogoProviderThunks {
  // A bad pointer is reported as a violation and gives nullptr; each caller then returns its own
  // failure value without a trace entry, as there is no module to record it in.
  static LogoProviderModule* Self(PLATFORM_LOGO_PROTOCOL* This) {
    auto* o = FromThis<LogoProviderModule::Object>(This, kProviderMagic);
    if (o == nullptr) Violate("PLATFORM_LOGO_PROTOCOL called with an interface pointer that is not the provider's");
    return o ? o->owner : nullptr;
  }

  // Hands out one picture per call and moves Instance on, so a caller can repeat the call with the
  // same variables until it gets EFI_NOT_FOUND. The image is a fresh pool copy that the module
  // does not keep track of.
  static EFI_STATUS EFIAPI GetImage(PLATFORM_LOGO_PROTOCOL* This, UINT32* Instance, UINT32* Class, UINT32* Format,
                                    VOID** Image, UINTN* ImageSize, UINT32* Attribute, UINTN* CoordinateX,
                                    UINTN* CoordinateY) {
    LogoProviderModule* m = Self(This);
    if (m == nullptr) return EFI_INVALID_PARAMETER;
    Tracer t(m->fw_, m->calls_, "PlatformLogo.GetImage",
             "instance=" + (Instance ? std::to_string(*Instance) : std::string("NULL")) +
                 " class=" + (Class ? std::to_string(*Class) : std::string("NULL")));
    if (Instance == nullptr || Class == nullptr || Format == nullptr || Image == nullptr || ImageSize == nullptr ||
        Attribute == nullptr || CoordinateX == nullptr || CoordinateY == nullptr)
      return t.Status(EFI_INVALID_PARAMETER);
    // The class's pictures in board order; Instance counts within the class.
    uint32_t seen = 0;
    for (size_t i = 0; i < m->setup_.pictures.size(); ++i) {
      const auto& p = m->setup_.pictures[i];
      if (p.picture_class != *Class) continue;
      // seen counts only pictures of the wanted class. With classes 0, 1, 0 and a request for
      // class 0, instance 1, picture 0 raises seen to 1, picture 1 is skipped, and picture 2 is
      // handed out with Instance set to 2.
      if (seen++ != *Instance) continue;
      void* copy = PoolCopy(m->fw_, p.file.data(), p.file.size());
      // Instance has not moved yet, so the same request can be made again, and last_handed_out_
      // still names the picture before this one.
      if (copy == nullptr) {
        LeaveFailedOutput(Image);
        return t.Status(EFI_OUT_OF_RESOURCES);
      }
      // Kept as an index into the board's list, not as an instance within the class, because
      // UseImageResolution looks the picture up directly.
      m->last_handed_out_ = i;
      *Image = copy;
      *ImageSize = p.file.size();
      *Format = p.format;
      *Attribute = p.placement;
      *CoordinateX = p.x;
      *CoordinateY = p.y;
      *Instance += 1;
      // The board can have the call succeed with a different class written back. A caller that
      // reuses the variable then asks for that class next.
      if (m->setup_.bad_class) *Class = *m->setup_.bad_class;
      return t.Status(EFI_SUCCESS, "picture=" + std::to_string(i) + " format=" + std::to_string(p.format) +
                                       " size=" + std::to_string(p.file.size()) + " next_instance=" +
                                       std::to_string(*Instance) + " class_out=" + std::to_string(*Class));
    }
    // After a failed search no picture is current, so UseImageResolution answers FALSE until the
    // next success.
    m->last_handed_out_.reset();
    LeaveFailedOutput(Image);
    return t.Status(EFI_NOT_FOUND);
  }

  // The question is about the picture GetImage handed out last (the caller
  // asks it after decoding that one); the board says per picture whether its
  // size is the one to use. No picture handed out: FALSE.
  static BOOLEAN EFIAPI UseImageResolution(PLATFORM_LOGO_PROTOCOL* This, UINTN Reserved, UINT32 Width,
                                           UINT32 Height, UINT64* Value1, UINT64* Value2) {
    LogoProviderModule* m = Self(This);
    if (m == nullptr) return FALSE;
    Tracer t(m->fw_, m->calls_, "PlatformLogo.UseImageResolution",
             "reserved=" + std::to_string(Reserved) + " size=" + std::to_string(Width) + "x" + std::to_string(Height));
    // The optional is tested first, as there may be no current picture to look up. Width and
    // Height play no part in the answer.
    const bool native = m->last_handed_out_ && m->setup_.pictures[*m->last_handed_out_].native;
    // Both outputs may be null. For a native picture they repeat the given size, such as 640 and
    // 480; otherwise they are set to 0.
    if (Value1 != nullptr) *Value1 = native ? Width : 0;
    if (Value2 != nullptr) *Value2 = native ? Height : 0;
    return t.Bool(native);
  }

  // Index runs over the whole list, whatever the selector, to match GetBadgingStringCount. FALSE
  // for one index can therefore mean that the string belongs to another selector, and a caller
  // should go on to the next index rather than stop.
  static BOOLEAN EFIAPI GetBadgingString(PLATFORM_LOGO_PROTOCOL* This, UINTN Index, UINT8 Selector, UINT8 Option,
                                         CHAR16** String, UINTN* X, UINTN* Y, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Fg,
                                         EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Bg) {
    LogoProviderModule* m = Self(This);
    if (m == nullptr) return FALSE;
    Tracer t(m->fw_, m->calls_, "PlatformLogo.GetBadgingString",
             "index=" + std::to_string(Index) + " selector=" + std::to_string(Selector) +
                 " option=" + std::to_string(Option));
    if (String == nullptr || X == nullptr || Y == nullptr || Fg == nullptr || Bg == nullptr) return t.Bool(FALSE);
    if (Index >= m->setup_.strings.size()) return t.Bool(FALSE);
    const auto& s = m->setup_.strings[Index];
    if (s.selector && *s.selector != Selector) return t.Bool(FALSE, "not for this selector");
    // The call succeeds without any text, so a caller must test String before reading it, as
    // OnNotify does.
    if (s.null_string) {
      *String = nullptr;
      *X = s.x;
      *Y = s.y;
      *Fg = Colour(s.foreground);
      *Bg = Colour(s.background);
      return t.Bool(TRUE, "string=NULL");
    }
    std::u16string text = s.text;
    // The terminator is part of the pool copy: a text of 4 characters takes 5 units, or 10 bytes.
    text.push_back(u'\0');
    void* copy = PoolCopy(m->fw_, text.data(), text.size() * sizeof(char16_t));
    // The outputs are written only after this check, so a refusal leaves them as they were.
    if (copy == nullptr) return t.Bool(FALSE, "pool refused");
    *String = static_cast<CHAR16*>(copy);
    *X = s.x;
    *Y = s.y;
    *Fg = Colour(s.foreground);
    *Bg = Colour(s.background);
    return t.Bool(TRUE, "x=" + Num(s.x) + " y=" + Num(s.y));
  }

  static EFI_STATUS EFIAPI GetBadgingStringCount(PLATFORM_LOGO_PROTOCOL* This, UINTN* Count) {
    LogoProviderModule* m = Self(This);
    if (m == nullptr) return EFI_INVALID_PARAMETER;
    Tracer t(m->fw_, m->calls_, "PlatformLogo.GetBadgingStringCount", "");
    if (Count == nullptr) return t.Status(EFI_INVALID_PARAMETER);
    // The board can make the count fail with a status of its choice; Count is then left untouched.
    if (m->setup_.count_fails) return t.Status(*m->setup_.count_fails);
    *Count = m->setup_.strings.size();
    return t.Status(EFI_SUCCESS, "count=" + std::to_string(*Count));
  }
};

// The Object sits on the heap, so the interface address stays fixed for the module's life. It is
// filled in before it joins the live set.
LogoProviderModule::LogoProviderModule(Firmware& firmware, const Board::LogoProviderSetup& setup)
    : fw_(firmware), setup_(setup), object_(std::make_unique<Object>()) {
  object_->iface = {LogoProviderThunks::GetImage, LogoProviderThunks::UseImageResolution,
                    LogoProviderThunks::GetBadgingString, LogoProviderThunks::GetBadgingStringCount};
  object_->owner = this;
  LiveObjects().insert(object_.get());
}

// This body runs before object_ is freed, so the address leaves the set while it still belongs to
// this module.
LogoProviderModule::~LogoProviderModule() { LiveObjects().erase(object_.get()); }

void LogoProviderModule::Install() {
  // A board without the provider gets no installed protocol, though protocol() still returns a
  // working interface.
  if (!setup_.present) return;
  EFI_HANDLE handle = nullptr;
  fw_.handles().Install(&handle, &gPlatformLogoProtocolGuid, &object_->iface);
}

PLATFORM_LOGO_PROTOCOL* LogoProviderModule::protocol() { return &object_->iface; }

// ------------------------------------------------------------------ logo display policy
struct LogoPolicyModule::Object {
  LOGO_DISPLAY_POLICY_PROTOCOL iface;  // first: the record the driver reads
  uint64_t magic = kPolicyMagic;
  // Storage for the record that iface.SuppliedLogo points to when a logo is supplied.
  SUPPLIED_LOGO supplied{};
};

// This protocol is plain data with no functions to call, so everything the driver can read is
// worked out here, before Install. The picture comes from a file, from a solid colour, or is
// absent.
LogoPolicyModule::LogoPolicyModule(Firmware& firmware, const Board::LogoPolicySetup& setup)
    : fw_(firmware), setup_(setup), object_(std::make_unique<Object>()) {
  object_->iface = {};
  object_->iface.LogoMode = setup_.logo_mode;
  object_->iface.Flags = setup_.flags;
  object_->iface.SuppliedLogo = nullptr;
  const auto& s = setup_.supplied;
  uint32_t width = 0, height = 0;
  if (s.kind == Board::SuppliedLogoSetup::Kind::File) {
    // Decoded once: by the board reader when the board came from a file.
    Picture picture;
    // A picture the board already carries is used as it is. Otherwise the file is decoded into the
    // local above, which must stay in scope until the pixels are copied.
    const Picture* decoded = s.decoded.get();
    if (decoded == nullptr && DecodeAny(s.format, s.file, &picture)) decoded = &picture;
    if (decoded != nullptr) {
      width = decoded->width;
      height = decoded->height;
      pixels_.resize(size_t(width) * height);
      // Copies 4 bytes per pixel, so bgra must hold at least width × height × 4 bytes.
      std::memcpy(pixels_.data(), decoded->bgra.data(), pixels_.size() * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL));
    } else {
      // An undecodable picture does not stop the boot. Width and height stay 0, and a record is
      // published below only if the board overrides a dimension.
      fw_.trace().Add(TraceKind::Note, "LogoPolicy", "the supplied picture cannot be decoded; no supplied logo", 0);
    }
  } else if (s.kind == Board::SuppliedLogoSetup::Kind::Solid) {
    width = s.width;
    height = s.height;
    pixels_.assign(size_t(width) * height, Colour(s.colour));
  }
  // An override alone is enough to publish a record, even one without pixels: an undecodable file
  // with a width override of 800 gives Width 800, Height 0 and null Pixels. An override of 0
  // counts too, since only its presence is tested.
  if (s.kind != Board::SuppliedLogoSetup::Kind::None && (!pixels_.empty() || s.width_override || s.height_override)) {
    object_->supplied.Width = s.width_override.value_or(static_cast<uint16_t>(width));
    object_->supplied.Height = s.height_override.value_or(static_cast<uint16_t>(height));
    // Points into pixels_, which must not be resized from here on.
    object_->supplied.Pixels = pixels_.empty() ? nullptr : pixels_.data();
    object_->iface.SuppliedLogo = &object_->supplied;
  }
  LiveObjects().insert(object_.get());
}

LogoPolicyModule::~LogoPolicyModule() { LiveObjects().erase(object_.get()); }

void LogoPolicyModule::Install() {
  if (!setup_.present) return;
  EFI_HANDLE handle = nullptr;
  fw_.handles().Install(&handle, &gLogoDisplayPolicyProtocolGuid, &object_->iface);
}

LOGO_DISPLAY_POLICY_PROTOCOL* LogoPolicyModule::protocol() { return &object_->iface; }
const SUPPLIED_LOGO* LogoPolicyModule::supplied() const { return object_->iface.SuppliedLogo; }

// ------------------------------------------------------------------ boot logo and BGRT
struct BootLogoModule::Object {
  EFI_BOOT_LOGO_PROTOCOL iface;  // first: what the driver holds
  uint64_t magic = kBootLogoMagic;
  BootLogoModule* owner = nullptr;

  // The function the driver calls. It only resolves the interface pointer; the member function of
  // the same name does the work and the tracing.
  static EFI_STATUS EFIAPI SetBootLogo(EFI_BOOT_LOGO_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                                       UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height) {
    auto* o = FromThis<Object>(This, kBootLogoMagic);
    if (o == nullptr) {
      Violate("EFI_BOOT_LOGO_PROTOCOL called with an interface pointer that is not the module's");
      return EFI_INVALID_PARAMETER;
    }
    return o->owner->SetBootLogo(BltBuffer, DestinationX, DestinationY, Width, Height);
  }
};

BootLogoModule::BootLogoModule(Firmware& firmware, const Board::BootLogoSetup& setup)
    : fw_(firmware), setup_(setup), object_(std::make_unique<Object>()) {
  object_->iface.SetBootLogo = Object::SetBootLogo;
  object_->owner = this;
  LiveObjects().insert(object_.get());
}

BootLogoModule::~BootLogoModule() { LiveObjects().erase(object_.get()); }

void BootLogoModule::Install() {
  if (!setup_.present) return;
  EFI_HANDLE handle = nullptr;
  fw_.handles().Install(&handle, &gEfiBootLogoProtocolGuid, &object_->iface);
}

EFI_BOOT_LOGO_PROTOCOL* BootLogoModule::protocol() { return &object_->iface; }

// Checks everything before it changes anything, so a refused call leaves the earlier logo, bitmap
// and table in place. A null buffer takes the logo back and succeeds whatever the other arguments
// are.
EFI_STATUS BootLogoModule::SetBootLogo(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* blt, UINTN x, UINTN y, UINTN width,
                                       UINTN height) {
  Tracer t(fw_, calls_, "BootLogo.SetBootLogo",
           std::string("buffer=") + (blt ? "set" : "NULL") + " x=" + std::to_string(x) + " y=" + std::to_string(y) +
               " size=" + std::to_string(width) + "x" + std::to_string(height));
  if (blt == nullptr) {
    // The logo is no longer on the screen: nothing is kept, no table reported.
    logo_.clear();
    x_ = y_ = width_ = height_ = 0;
    bgrt_.clear();
    bmp_.clear();
    return t.Status(EFI_SUCCESS, "invalidated");
  }
  if (width == 0 || height == 0) return t.Status(EFI_INVALID_PARAMETER);
  // The BMP the table names: 24-bit rows padded to 4 bytes, one 32-bit size.
  const unsigned __int128 row = (static_cast<unsigned __int128>(width) * 3 + 3) / 4 * 4;
  // The sums use 128 bits because 64 would wrap: 2^32 by 2^32 pixels would come out as a 54-byte
  // file. For 5 by 2 pixels, a row is 15 bytes padded to 16, the file is 86 bytes and the kept
  // pixels take 40.
  const unsigned __int128 file = row * height + 54;
  const unsigned __int128 kept = static_cast<unsigned __int128>(width) * height * 4;
  if (file > 0xFFFFFFFFu || kept > (1ull << 32)) return t.Status(EFI_INVALID_PARAMETER, "size overflows");
  // The BGRT stores both offsets in 32-bit fields, and Rebuild narrows them without a further
  // check.
  if (x > 0xFFFFFFFFu || y > 0xFFFFFFFFu) return t.Status(EFI_INVALID_PARAMETER, "offset beyond 32 bits");
  // The pixels are copied, so the caller may reuse or free its buffer afterwards. The limits above
  // keep this product from wrapping.
  logo_.assign(blt, blt + width * height);
  x_ = x;
  y_ = y;
  width_ = width;
  height_ = height;
  // Reads the members just set, so it has to come after them.
  Rebuild();
  return t.Status(EFI_SUCCESS, "bgrt=" + std::to_string(bgrt_.size()) + " bmp=" + std::to_string(bmp_.size()));
}

void BootLogoModule::Rebuild() {
  // The bitmap comes first because the table stores the address of its bytes. Whatever changes
  // bmp_ must rebuild bgrt_ as well.
  bmp_ = BuildBmp24(logo_.data(), width_, height_);
  bgrt_ = BuildBgrt(setup_, reinterpret_cast<uint64_t>(bmp_.data()), static_cast<uint32_t>(x_),
                    static_cast<uint32_t>(y_));
}

namespace {
void Put16(Bytes& b, uint16_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Least significant byte first, whatever the host's order: 0x12345678 becomes 78 56 34 12.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
}  // namespace

// Writes a 54-byte header, 14 bytes for the file and 40 for the image, and then the rows. The size
// fields are narrowed to 32 bits, so the caller must limit the dimensions first, as SetBootLogo
// does.
Bytes BuildBmp24(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* pixels, uint64_t width, uint64_t height) {
  // Rounds a row up to a multiple of 4 bytes: 3 pixels are 9 bytes and take 12.
  const uint64_t row = (width * 3 + 3) / 4 * 4;
  const uint64_t image = row * height;
  Bytes b;
  b.reserve(54 + image);
  b.push_back('B');
  b.push_back('M');
  Put32(b, static_cast<uint32_t>(54 + image));  // file size
  Put32(b, 0);                                  // reserved
  Put32(b, 54);                                 // offset of the pixels
  Put32(b, 40);                                 // BITMAPINFOHEADER
  Put32(b, static_cast<uint32_t>(width));
  Put32(b, static_cast<uint32_t>(height));  // positive: bottom-up rows
  Put16(b, 1);                              // planes
  Put16(b, 24);                             // bits per pixel
  Put32(b, 0);                              // no compression
  Put32(b, static_cast<uint32_t>(image));
  Put32(b, 2835);  // 72 dpi
  Put32(b, 2835);
  Put32(b, 0);
  Put32(b, 0);
  // The source has its top row first and the file its bottom row first, so rows are read
  // backwards. The test comes before the decrement, so the body sees height - 1 down to 0 and the
  // unsigned counter ends the loop correctly.
  for (uint64_t r = height; r-- > 0;) {
    const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* p = pixels + r * width;
    for (uint64_t c = 0; c < width; ++c) {
      // BMP stores blue, green, red too, so only the reserved fourth byte is dropped.
      b.push_back(p[c].Blue);
      b.push_back(p[c].Green);
      b.push_back(p[c].Red);
    }
    for (uint64_t pad = width * 3; pad < row; ++pad) b.push_back(0);
  }
  return b;
}

// Writes a 36-byte ACPI header and 20 bytes of BGRT fields. The fixed length of 56 and the
// checksum's place hold only if oem_id has 6 bytes and oem_table_id has 8.
Bytes BuildBgrt(const Board::BootLogoSetup& setup, uint64_t image_address, uint32_t x, uint32_t y) {
  Bytes b;
  for (char c : {'B', 'G', 'R', 'T'}) b.push_back(static_cast<uint8_t>(c));
  Put32(b, 56);  // Length
  b.push_back(1);  // Revision
  b.push_back(0);  // Checksum, below
  b.insert(b.end(), setup.oem_id.begin(), setup.oem_id.end());
  b.insert(b.end(), setup.oem_table_id.begin(), setup.oem_table_id.end());
  Put32(b, setup.oem_revision);
  for (char c : {'P', 'S', 'D', 'S'}) b.push_back(static_cast<uint8_t>(c));  // Creator ID
  Put32(b, 1);                                                                // Creator Revision
  Put16(b, 1);     // Version
  b.push_back(1);  // Status: bit 0, displayed
  b.push_back(0);  // Image Type: bitmap
  Put64(b, image_address);
  Put32(b, x);
  Put32(b, y);
  uint8_t sum = 0;
  for (uint8_t v : b) sum = static_cast<uint8_t>(sum + v);
  // Byte 9 was 0 while summing, so this value brings the whole table to 0 modulo 256: a sum of
  // 0x34 gives 0xCC, and a sum of 0 gives 0. It must be the last change to the table.
  b[9] = static_cast<uint8_t>(0x100 - sum);
  return b;
}

// ------------------------------------------------------------------ badging-string protocol
struct BadgingStringModule::Object {
  BADGING_STRING_PROTOCOL iface;  // first: what the driver holds
  uint64_t magic = kBadgingMagic;
  BadgingStringModule* owner = nullptr;
};

namespace {
// GetStringColors receives no interface pointer: the boot's one module answers.
BadgingStringModule* g_badging_strings = nullptr;
}  // namespace

struct BadgingStringThunks {
  static BadgingStringModule* Self(BADGING_STRING_PROTOCOL* This) {
    auto* o = FromThis<BadgingStringModule::Object>(This, kBadgingMagic);
    if (o == nullptr) Violate("BADGING_STRING_PROTOCOL called with an interface pointer that is not the module's");
    return o ? o->owner : nullptr;
  }

  // Counts only the strings For picks for this selector, so the result can differ between
  // selectors.
  static EFI_STATUS EFIAPI GetStringCount(BADGING_STRING_PROTOCOL* This, UINT8 Selector, UINTN* Count) {
    BadgingStringModule* m = Self(This);
    if (m == nullptr) return EFI_INVALID_PARAMETER;
    Tracer t(m->fw_, m->calls_, "BadgingString.GetStringCount", "selector=" + std::to_string(Selector));
    if (Count == nullptr) return t.Status(EFI_INVALID_PARAMETER);
    *Count = m->For(Selector).size();
    return t.Status(EFI_SUCCESS, "count=" + std::to_string(*Count));
  }

  // Index counts within the selector's strings, unlike in the provider's GetBadgingString, so an
  // index is valid only with the selector it was counted for.
  static EFI_STATUS EFIAPI GetStringEntry(BADGING_STRING_PROTOCOL* This, UINTN Index, UINT8 Selector,
                                          CHAR16** String, UINTN* X, UINTN* Y) {
    BadgingStringModule* m = Self(This);
    if (m == nullptr) return EFI_INVALID_PARAMETER;
    Tracer t(m->fw_, m->calls_, "BadgingString.GetStringEntry",
             "index=" + std::to_string(Index) + " selector=" + std::to_string(Selector));
    if (String == nullptr || X == nullptr || Y == nullptr) return t.Status(EFI_INVALID_PARAMETER);
    auto strings = m->For(Selector);
    if (Index >= strings.size()) return t.Status(EFI_NOT_FOUND);
    std::u16string text = strings[Index]->text;
    text.push_back(u'\0');
    void* copy = PoolCopy(m->fw_, text.data(), text.size() * sizeof(char16_t));
    // No output has been written at this point, so a refused allocation leaves the caller's
    // variables alone.
    if (copy == nullptr) return t.Status(EFI_OUT_OF_RESOURCES);
    *String = static_cast<CHAR16*>(copy);
    *X = strings[Index]->x;
    *Y = strings[Index]->y;
    return t.Status(EFI_SUCCESS, "x=" + Num(*X) + " y=" + Num(*Y));
  }

  static EFI_STATUS EFIAPI GetStringColors(UINTN Index, UINT8 Selector, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Fg,
                                           EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Bg) {
    // Set by Install, so a module that was built but not installed is not reached from here.
    BadgingStringModule* m = g_badging_strings;
    if (m == nullptr) {
      Violate("BADGING_STRING_PROTOCOL.GetStringColors called with no badging-string module");
      return EFI_NOT_READY;
    }
    Tracer t(m->fw_, m->calls_, "BadgingString.GetStringColors",
             "index=" + std::to_string(Index) + " selector=" + std::to_string(Selector));
    if (Fg == nullptr || Bg == nullptr) return t.Status(EFI_INVALID_PARAMETER);
    // The same selection as in GetStringEntry, so one index and selector name the same string in
    // both calls.
    auto strings = m->For(Selector);
    if (Index >= strings.size()) return t.Status(EFI_NOT_FOUND);
    *Fg = Colour(strings[Index]->foreground);
    *Bg = Colour(strings[Index]->background);
    return t.Status(EFI_SUCCESS);
  }

  // Places the strings of a round one below the other. round_ counts the rows used so far, and a
  // call with Final set closes the round.
  static EFI_STATUS EFIAPI PlaceStringEntry(BADGING_STRING_PROTOCOL* This, BOOLEAN Final, BOOLEAN Enable,
                                            UINTN BaseRow, CHAR16* String, UINTN* X, UINTN* Y) {
    BadgingStringModule* m = Self(This);
    if (m == nullptr) return EFI_INVALID_PARAMETER;
    Tracer t(m->fw_, m->calls_, "BadgingString.PlaceStringEntry",
             std::string("final=") + (Final ? "TRUE" : "FALSE") + " enable=" + (Enable ? "TRUE" : "FALSE") +
                 " base_row=" + Num(BaseRow) + " x=" + (X ? Num(*X) : "NULL") + " y=" + (Y ? Num(*Y) : "NULL"));
    // Handled before the pointer checks, so String, X and Y may be null when a round is closed.
    // The row count returns to 0 and the next round starts at its BaseRow again.
    if (Final) {
      m->round_ = 0;
      ++m->rounds_ended_;
      return t.Status(EFI_SUCCESS, "round ended");
    }
    if (String == nullptr || X == nullptr || Y == nullptr) return t.Status(EFI_INVALID_PARAMETER);
    // A position is kept only if both coordinates are fixed. If just one is automatic, both are
    // replaced: an automatic X with Y 100 loses the 100.
    if (!Enable || (*X != kAutomatic && *Y != kAutomatic)) return t.Status(EFI_SUCCESS, "kept");
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = ConsoleGop(m->fw_);
    if (gop == nullptr || gop->Mode == nullptr || gop->Mode->Info == nullptr) return t.Status(EFI_NOT_READY);
    // The length in characters centres the string: 10 characters on a screen 800 wide give (800 -
    // 80) / 2 = 360. As the third one placed with BaseRow 400, it gets Y 400 + 19 × 2 = 438.
    uint64_t length = 0;
    while (String[length] != 0) ++length;
    *X = (uint64_t(gop->Mode->Info->HorizontalResolution) - kCellWidth * length) >> 1;
    *Y = BaseRow + kCellHeight * m->round_;
    // Only strings placed here use up a row; kept strings and failed calls leave no gap.
    ++m->round_;
    return t.Status(EFI_SUCCESS, "x=" + Num(*X) + " y=" + Num(*Y));
  }
};

BadgingStringModule::BadgingStringModule(Firmware& firmware, const Board::BadgingStringProtocolSetup& setup)
    : fw_(firmware), setup_(setup), object_(std::make_unique<Object>()) {
  object_->iface = {};
  object_->iface.GetStringCount = BadgingStringThunks::GetStringCount;
  object_->iface.GetStringEntry = BadgingStringThunks::GetStringEntry;
  object_->iface.GetStringColors = BadgingStringThunks::GetStringColors;
  object_->iface.PlaceStringEntry = BadgingStringThunks::PlaceStringEntry;
  object_->owner = this;
  LiveObjects().insert(object_.get());
}

BadgingStringModule::~BadgingStringModule() {
  LiveObjects().erase(object_.get());
  // The pointer is cleared only if it is still this module's. When modules are attached again for
  // the same firmware, the new set is built before the old one is destroyed, and the new module
  // may already be registered.
  if (g_badging_strings == this) g_badging_strings = nullptr;
}

void BadgingStringModule::Install() {
  if (!setup_.present) return;
  // GetStringColors finds the module through this pointer, so the last module installed answers.
  g_badging_strings = this;
  EFI_HANDLE handle = nullptr;
  fw_.handles().Install(&handle, &gBadgingStringProtocolGuid, &object_->iface);
}

BADGING_STRING_PROTOCOL* BadgingStringModule::protocol() { return &object_->iface; }

// Picks the strings with no selector or with this one, in board order. With selectors none, 2, 1
// and a request for 1, the result is strings 0 and 2. The pointers lead into setup_.strings and
// hold only while that list is unchanged.
std::vector<const Board::BadgingStringSetup*> BadgingStringModule::For(uint8_t selector) const {
  std::vector<const Board::BadgingStringSetup*> out;
  for (const auto& s : setup_.strings)
    if (!s.selector || *s.selector == selector) out.push_back(&s);
  return out;
}

// ------------------------------------------------------------------ badging-record consumer
namespace {
// The event carries the consumer as its context, so the consumer must still exist whenever the
// event is signalled.
VOID EFIAPI BadgingNotify(EFI_EVENT, VOID* context) { static_cast<BadgingConsumer*>(context)->OnNotify(); }
}  // namespace

BadgingConsumer::BadgingConsumer(Firmware& firmware, const Board::BadgingConsumerSetup& setup)
    : fw_(firmware), setup_(setup) {}

BadgingConsumer::~BadgingConsumer() = default;

void BadgingConsumer::Install() {
  if (!setup_.present) return;
  // The event has to exist before it can be registered; if it cannot be created, the consumer
  // stays inactive.
  if (fw_.events().Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, BadgingNotify, this, nullptr, &event_) != EFI_SUCCESS)
    return;
  // OnNotify passes registration_ to Locate to find the records that are new to this consumer.
  fw_.handles().RegisterNotify(&gBadgingNotifyProtocolGuid, event_, &registration_);
}

void BadgingConsumer::OnNotify() {
  void* iface = nullptr;
  // Every record installed since the last notification.
  while (fw_.handles().Locate(&gBadgingNotifyProtocolGuid, registration_, &iface) == EFI_SUCCESS && iface != nullptr) {
    auto* record = static_cast<BADGING_RECORD*>(iface);
    fw_.TraceCall("BadgingConsumer.Notify", "record=" + Hex(reinterpret_cast<uint64_t>(record)));
    BadgingRecordSeen seen;
    seen.size = record->Size;
    // Read before a takeover can change it, so the log shows the status before and after.
    seen.status_in = record->Status;
    seen.logo = reinterpret_cast<uint64_t>(record->Logo);
    seen.selector = record->Selector;
    seen.option = record->Option;
    // A record that states a smaller Size is logged but not taken over.
    if (setup_.take_over && record->Size >= sizeof(BADGING_RECORD)) {
      // Set before any drawing and kept however the drawing goes, even if the record names no
      // provider. strings_drawn tells how many bands were really filled.
      record->Status = BadgingStringsDrawn;
      seen.took_over = true;
      // Draws a marker band where each string goes, through the provider the
      // record names.
      PLATFORM_LOGO_PROTOCOL* logo = record->Logo;
      EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = ConsoleGop(fw_);
      UINTN count = 0;
      if (logo != nullptr && gop != nullptr && gop->Mode && gop->Mode->Info &&
          logo->GetBadgingStringCount(logo, &count) == EFI_SUCCESS) {
        const uint64_t screen_w = gop->Mode->Info->HorizontalResolution;
        const uint64_t screen_h = gop->Mode->Info->VerticalResolution;
        uint64_t automatic = 0;
        // The count covers strings of all selectors, so a FALSE answer skips one string instead of
        // ending the loop.
        for (UINTN i = 0; i < count; ++i) {
          CHAR16* text = nullptr;
          UINTN x = 0, y = 0;
          EFI_GRAPHICS_OUTPUT_BLT_PIXEL fg{}, bg{};
          if (!logo->GetBadgingString(logo, i, record->Selector, record->Option, &text, &x, &y, &fg, &bg)) continue;
          if (text == nullptr) continue;
          uint64_t length = 0;
          while (text[length] != 0) ++length;
          // The provider's pool copy belongs to the caller. Only its length is needed from here
          // on.
          fw_.pool().Free(text);
          // One automatic coordinate replaces both. On a 1024 by 768 screen, 12 characters give x
          // = (1024 - 96) / 2 = 464 and y = 384, and the next automatic string goes to y = 403.
          // Strings with fixed positions do not use up a row.
          if (x == kAutomatic || y == kAutomatic) {
            x = (screen_w - kCellWidth * length) >> 1;
            y = screen_h / 2 + kCellHeight * automatic++;
          }
          EFI_GRAPHICS_OUTPUT_BLT_PIXEL marker = kBadgingMarker;
          // An empty string has no width to fill, so it is neither drawn nor counted.
          if (length != 0 &&
              gop->Blt(gop, &marker, EfiBltVideoFill, 0, 0, x, y, kCellWidth * length, kBadgingMarkerHeight, 0) ==
                  EFI_SUCCESS)
            ++seen.strings_drawn;
        }
      }
    }
    // Equals status_in unless the record was taken over above.
    seen.status_out = record->Status;
    Record(records_, seen);
    fw_.TraceResult("BadgingConsumer.Notify", EFI_SUCCESS,
                    "status=" + std::to_string(seen.status_out) + " drawn=" + std::to_string(seen.strings_drawn));
  }
}

}  // namespace sim
