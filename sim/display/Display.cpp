/*
 * Simulates the display side of UEFI firmware: graphics outputs with a framebuffer, their GOP or
 * UGA, EDID and device path protocols, a console that spans the outputs, and a legacy BIOS table.
 * The DisplayModel constructor creates the outputs, installs their protocols and then builds the
 * console from them, an order it needs because the console takes over the first output's mode and
 * EDID. A graphics call enters a static service function, which recovers its object from This,
 * traces through Enter and Leave, and passes the work to a DisplayOutput. An ordinary output acts
 * on its own framebuffer, while the console forwards to its children.
 */
#include "sim/display/Display.h"
#include "sim/Records.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "sim/display/Png.h"
#include "sim/firmware/Services.h"

namespace sim {

// ------------------------------------------------------------------ resolutions as text
bool ParseDimensions(const std::string& text, uint32_t max, uint32_t* first, uint32_t* second) {
  // The longest part allowed has as many digits as max, which keeps long input away from stoul.
  // For a max of 65535 that is 5 digits, so "1920x1080" passes with 4 on each side.
  const size_t digits = std::to_string(max).size();
  const size_t x = text.find('x');
  // Besides a missing separator this turns away "x1080", where x is 0, and "1920x", where nothing
  // follows.
  if (x == std::string::npos || x == 0 || x + 1 >= text.size() || x > digits || text.size() - x - 1 > digits)
    return false;
  auto number = [max](const std::string& part, uint32_t* value) {
    // stoul alone would accept leading blanks or a sign and would stop quietly at the first other
    // character, so anything but digits is refused beforehand.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = uint32_t(std::stoul(part));
    // The length check alone is not enough: 70000 has five digits like 65535 and is refused only
    // here, as is 0.
    return *value >= 1 && *value <= max;
  };
  // Both numbers go into locals first, so a failure in the second part leaves the caller's values
  // untouched.
  uint32_t a = 0, b = 0;
  if (!number(text.substr(0, x), &a) || !number(text.substr(x + 1), &b)) return false;
  *first = a;
  *second = b;
  return true;
}

bool ParseDisplayMode(const std::string& text, DisplayResolution* out) {
  return ParseDimensions(text, 65535, &out->width, &out->height);
}

std::string FormatDisplayMode(const DisplayResolution& mode) {
  return std::to_string(mode.width) + "x" + std::to_string(mode.height);
}

// ------------------------------------------------------------------ protocol objects
namespace {
constexpr uint64_t kGopMagic = 0x504F47544F4C4953ULL;   // "SILOTGOP"
constexpr uint64_t kUgaMagic = 0x414755544F4C4953ULL;   // "SILOTUGA"
constexpr uint64_t kEdidMagic = 0x44494445544F4C53ULL;  // "SLOTEDID"
constexpr uint64_t kLegacyMagic = 0x534F49424C474C53ULL;

// GetMode reports this depth, and SetMode accepts no other.
constexpr uint32_t kUgaColourDepth = 32;
constexpr uint32_t kUgaRefreshRate = 60;
}  // namespace

// Holds the table and the records it points to in one allocation: iface.Mode leads to mode, and
// mode.Info leads to info. The object therefore has to stay at its address while the protocol is
// installed.
struct GraphicsOutputObject {
  EFI_GRAPHICS_OUTPUT_PROTOCOL iface;  // first: recovered from This
  uint64_t magic = kGopMagic;
  DisplayOutput* output = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
};

struct UgaDrawObject {
  EFI_UGA_DRAW_PROTOCOL iface;  // first: recovered from This
  uint64_t magic = kUgaMagic;
  DisplayOutput* output = nullptr;
};

// storage owns the bytes that iface.Edid points to, so it must not be resized once that pointer
// has been set.
struct DisplayOutput::EdidObject {
  EFI_EDID_DISCOVERED_PROTOCOL iface;  // first: what the driver is handed
  uint64_t magic = kEdidMagic;
  std::vector<uint8_t> storage;  // the block, padded with zeros to SizeOfEdid
};

struct DisplayModel::LegacyBiosObject {
  EFI_LEGACY_BIOS_PROTOCOL iface;  // first
  uint64_t magic = kLegacyMagic;
  EFI_HANDLE handle = nullptr;
};

namespace {

// Every protocol object alive, so that This can be checked before it is read.
std::set<const void*>& LiveObjects() {
  static std::set<const void*> objects;
  return objects;
}

// GOP, UGA and legacy BIOS tables share one set, so being listed does not yet prove the type. The
// magic does: a UGA pointer handed to a GOP service is found in the set but still comes back as
// null.
template <typename Object, typename Interface>
Object* Recover(Interface* This, uint64_t magic) {
  if (This == nullptr || LiveObjects().count(This) == 0) return nullptr;
  auto* object = reinterpret_cast<Object*>(This);
  return object->magic == magic ? object : nullptr;
}

DisplayModel& ModelOf(DisplayOutput* output) { return output->model(); }

// Describes a Blt request for the trace. The buffer is mentioned only when it is null, and its
// address is never printed.
std::string Rect(const BltRequest& r) {
  return std::string("op=") + BltOperationName(r.operation) + " src=(" + std::to_string(r.source_x) + "," +
         std::to_string(r.source_y) + ") dst=(" + std::to_string(r.destination_x) + "," +
         std::to_string(r.destination_y) + ") size=" + std::to_string(r.width) + "x" + std::to_string(r.height) +
         " delta=" + std::to_string(r.delta) + (r.buffer ? "" : " buffer=NULL");
}

EFI_STATUS NotOurs(const char* name) { return RefuseForeignInterface(name); }

EFI_STATUS EFIAPI GopQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 mode, UINTN* size,
                               EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  static constexpr const char* kName = "GraphicsOutput.QueryMode";
  auto* o = Recover<GraphicsOutputObject>(This, kGopMagic);
  if (o == nullptr) return NotOurs(kName);
  DisplayModel& d = ModelOf(o->output);
  d.Enter(kName, "output=" + o->output->name() + " mode=" + std::to_string(mode));
  EFI_STATUS s = o->output->QueryMode(mode, size, info);
  std::string detail;
  // The block can be shorter than the structure when the setup overrides its size, so the
  // resolution is read from it only if it is large enough. Reading *size is possible because
  // success implies that the pointer was not null.
  if (s == EFI_SUCCESS && *size >= sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION))
    detail = FormatDisplayMode({(*info)->HorizontalResolution, (*info)->VerticalResolution});
  else if (s == EFI_SUCCESS)
    detail = "SizeOfInfo=" + std::to_string(*size);
  return d.Leave(kName, s, detail);
}

EFI_STATUS EFIAPI GopSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 mode) {
  static constexpr const char* kName = "GraphicsOutput.SetMode";
  auto* o = Recover<GraphicsOutputObject>(This, kGopMagic);
  if (o == nullptr) return NotOurs(kName);
  DisplayModel& d = ModelOf(o->output);
  d.Enter(kName, "output=" + o->output->name() + " mode=" + std::to_string(mode));
  EFI_STATUS s = o->output->SetMode(mode);
  return d.Leave(kName, s, s == EFI_SUCCESS ? FormatDisplayMode(o->output->resolution()) : "");
}

EFI_STATUS EFIAPI GopBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer,
                         EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w,
                         UINTN h, UINTN delta) {
  static constexpr const char* kName = "GraphicsOutput.Blt";
  auto* o = Recover<GraphicsOutputObject>(This, kGopMagic);
  if (o == nullptr) return NotOurs(kName);
  DisplayModel& d = ModelOf(o->output);
  // The operation is carried as a plain number, so a value outside the enumeration also reaches
  // the checks in Blt.
  BltRequest r{buffer, uint32_t(op), sx, sy, dx, dy, w, h, delta};
  d.Enter(kName, "output=" + o->output->name() + " " + Rect(r));
  return d.Leave(kName, o->output->Blt(r));
}

EFI_STATUS EFIAPI UgaGetMode(EFI_UGA_DRAW_PROTOCOL* This, UINT32* h, UINT32* v, UINT32* depth, UINT32* refresh) {
  static constexpr const char* kName = "UgaDraw.GetMode";
  auto* o = Recover<UgaDrawObject>(This, kUgaMagic);
  if (o == nullptr) return NotOurs(kName);
  DisplayModel& d = ModelOf(o->output);
  d.Enter(kName, "output=" + o->output->name());
  // Counted before the arguments are checked, so refused calls are included.
  ++o->output->calls.get_mode;
  if (h == nullptr || v == nullptr || depth == nullptr || refresh == nullptr)
    return d.Leave(kName, EFI_INVALID_PARAMETER);
  // Without modes there is no resolution to report, and the caller's values are left unwritten.
  if (o->output->modes().empty()) return d.Leave(kName, EFI_NOT_STARTED);
  DisplayResolution r = o->output->resolution();
  *h = r.width;
  *v = r.height;
  *depth = kUgaColourDepth;
  *refresh = kUgaRefreshRate;
  return d.Leave(kName, EFI_SUCCESS, FormatDisplayMode(r));
}

EFI_STATUS EFIAPI UgaSetMode(EFI_UGA_DRAW_PROTOCOL* This, UINT32 h, UINT32 v, UINT32 depth, UINT32 refresh) {
  static constexpr const char* kName = "UgaDraw.SetMode";
  auto* o = Recover<UgaDrawObject>(This, kUgaMagic);
  if (o == nullptr) return NotOurs(kName);
  DisplayModel& d = ModelOf(o->output);
  d.Enter(kName, "output=" + o->output->name() + " " + FormatDisplayMode({h, v}) + " depth=" +
                     std::to_string(depth) + " refresh=" + std::to_string(refresh));
  // UGA names a mode by its size while DisplayOutput works with list indexes, so the size is
  // looked up first. An unknown size or a depth other than 32 ends here and does not appear in
  // calls.set_mode. The refresh rate is traced but has no influence.
  const int64_t mode = o->output->FindMode(h, v);
  if (mode < 0 || depth != kUgaColourDepth) return d.Leave(kName, EFI_UNSUPPORTED);
  return d.Leave(kName, o->output->SetMode(uint32_t(mode)));
}

EFI_STATUS EFIAPI UgaBlt(EFI_UGA_DRAW_PROTOCOL* This, EFI_UGA_PIXEL* buffer, EFI_UGA_BLT_OPERATION op, UINTN sx,
                         UINTN sy, UINTN dx, UINTN dy, UINTN w, UINTN h, UINTN delta) {
  static constexpr const char* kName = "UgaDraw.Blt";
  auto* o = Recover<UgaDrawObject>(This, kUgaMagic);
  if (o == nullptr) return NotOurs(kName);
  DisplayModel& d = ModelOf(o->output);
  // The cast below reinterprets the caller's pixel array, which needs elements of equal size.
  static_assert(sizeof(EFI_UGA_PIXEL) == sizeof(BltPixel));
  BltRequest r{reinterpret_cast<BltPixel*>(buffer), uint32_t(op), sx, sy, dx, dy, w, h, delta};
  d.Enter(kName, "output=" + o->output->name() + " " + Rect(r));
  return d.Leave(kName, o->output->Blt(r));
}

// present, and nothing else is offered.
EFI_STATUS EFIAPI LegacyBiosService() {
  // This one function fills every slot of the legacy BIOS table and declares no parameters, so it
  // has no This to recover an object from. It asks for the current firmware instead, and without
  // one it just returns the status.
  Firmware* fw = Firmware::current();
  if (fw != nullptr) {
    fw->TraceCall("LegacyBios.service", "");
    fw->Violation("a legacy BIOS service was called; the simulated legacy BIOS is there to be found only");
    fw->TraceResult("LegacyBios.service", EFI_UNSUPPORTED);
  }
  return EFI_UNSUPPORTED;
}

// Device path of output `index`: the host bridge, the graphics controller
// at 0:2.0, and the output's ACPI address.
std::vector<uint8_t> OutputDevicePath(size_t index) {
  // The length of a node is stored as low byte and high byte. These nodes are shorter than 256
  // bytes, so the high byte is 0.
  ACPI_HID_DEVICE_PATH root{{ACPI_DEVICE_PATH, ACPI_DP, {sizeof(ACPI_HID_DEVICE_PATH), 0}}, EisaPnpId(0x0A03), 0};
  PCI_DEVICE_PATH pci{{HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof(PCI_DEVICE_PATH), 0}}, 0, 2};
  // The index goes into this node alone, which is what makes the paths of two outputs differ.
  ACPI_ADR_DEVICE_PATH adr{{ACPI_DEVICE_PATH, ACPI_ADR_DP, {sizeof(ACPI_ADR_DEVICE_PATH), 0}},
                           AcpiDisplayAdr(AcpiDisplayTypeExternalDigital, uint32_t(index))};
  EFI_DEVICE_PATH_PROTOCOL end{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  std::vector<uint8_t> path;
  auto put = [&](const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    path.insert(path.end(), b, b + n);
  };
  // The nodes are joined without gaps from the root to the output. The end node must come last,
  // because a reader of the path stops there.
  put(&root, sizeof root);
  put(&pci, sizeof pci);
  put(&adr, sizeof adr);
  put(&end, sizeof end);
  return path;
}

bool Contains(const std::vector<uint32_t>& list, uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// ------------------------------------------------------------------ one output
DisplayOutput::DisplayOutput(DisplayModel& display, std::string name, DisplayOutputSetup setup)
    : display_(display), name_(std::move(name)), setup_(std::move(setup)) {}

DisplayResolution DisplayOutput::resolution() const {
  // With an empty mode list any value of current_ is out of range, so such an output reports a
  // default resolution.
  if (current_ >= setup_.modes.size()) return {};
  return setup_.modes[current_];
}

// The console owns no pixels, so it shows those of its first child.
const Framebuffer& DisplayOutput::framebuffer() const {
  if (!children_.empty()) return children_.front()->framebuffer();
  return framebuffer_;
}

Framebuffer& DisplayOutput::framebuffer() {
  if (!children_.empty()) return children_.front()->framebuffer();
  return framebuffer_;
}

// Null when the protocol was not created, for example on a board set up for UGA.
EFI_GRAPHICS_OUTPUT_PROTOCOL* DisplayOutput::gop() const { return gop_ ? &gop_->iface : nullptr; }
EFI_UGA_DRAW_PROTOCOL* DisplayOutput::uga() const { return uga_ ? &uga_->iface : nullptr; }
EFI_EDID_DISCOVERED_PROTOCOL* DisplayOutput::edid() const { return edid_ ? &edid_->iface : nullptr; }

// Returns the first match if a size is listed twice, and -1 if there is none. The signed 64-bit
// result has room for both.
int64_t DisplayOutput::FindMode(uint32_t width, uint32_t height) const {
  for (size_t i = 0; i < setup_.modes.size(); ++i)
    if (setup_.modes[i].width == width && setup_.modes[i].height == height) return int64_t(i);
  return -1;
}

// Expects mode to be a valid index: QueryMode checks it, and RefreshModeRecord does not call this
// for an empty list.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION DisplayOutput::InfoOf(uint32_t mode) const {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.Version = 0;
  info.HorizontalResolution = setup_.modes[mode].width;
  info.VerticalResolution = setup_.modes[mode].height;
  // The console splitter has no framebuffer of its own: it draws by Blt only.
  info.PixelFormat = console_ ? PixelBltOnly : PixelBlueGreenRedReserved8BitPerColor;
  info.PixelInformation = {0, 0, 0, 0};
  // Equal to the width, so rows follow each other without padding.
  info.PixelsPerScanLine = setup_.modes[mode].width;
  return info;
}

// Rebuilds the record that callers read directly through the protocol's Mode pointer. It has to
// run after each mode change, as the framebuffer's address and size may then differ. With UGA
// there is no such record.
void DisplayOutput::RefreshModeRecord() {
  if (!gop_) return;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE& m = gop_->mode;
  m.MaxMode = uint32_t(setup_.modes.size());
  m.Mode = current_;
  if (setup_.modes.empty()) {
    gop_->info = {};
  } else {
    gop_->info = InfoOf(current_);
  }
  // The setup can withhold Info from the console only, which then publishes a null pointer and
  // size 0. Ordinary outputs always have it.
  const bool info = !console_ || display_.setup().console_mode_info;
  m.Info = info ? &gop_->info : nullptr;
  m.SizeOfInfo = info ? sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) : 0;
  m.FrameBufferBase = console_ ? 0 : reinterpret_cast<uint64_t>(framebuffer_.data());
  m.FrameBufferSize = console_ ? 0 : framebuffer_.size_bytes();
}

// Makes a mode current without any checks, so the index must already be valid. The framebuffer is
// resized before the record is refreshed, because the record publishes its address. A null second
// argument to on_change marks a mode change, while Blt passes its record there.
void DisplayOutput::Apply(uint32_t mode) {
  current_ = mode;
  if (!console_) framebuffer_.Resize(setup_.modes[mode].width, setup_.modes[mode].height);
  RefreshModeRecord();
  if (on_change) on_change(*this, nullptr);
}

EFI_STATUS DisplayOutput::QueryMode(uint32_t mode, UINTN* size_of_info, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  ++calls.query_mode;
  if (size_of_info == nullptr || info == nullptr || mode >= setup_.modes.size()) return EFI_INVALID_PARAMETER;
  // Modes listed here stay within MaxMode but cannot be queried.
  if (Contains(setup_.query_fails, mode)) return EFI_DEVICE_ERROR;
  // The setup may choose a block size that differs from the structure, and the copy below takes
  // the smaller of the two. A size of 20 thus yields the first 20 bytes of the record.
  const size_t size = display_.setup().mode_info_size.value_or(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
  // The text given here is the tag by which LiveModeInfoBuffers later recognises these blocks, so
  // both must change together.
  void* block = display_.firmware().pool().AllocateFor(size, "QueryMode info");
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION record = InfoOf(mode);
  std::memcpy(block, &record, std::min(size, sizeof record));
  *size_of_info = size;
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
  return EFI_SUCCESS;
}

EFI_STATUS DisplayOutput::SetMode(uint32_t mode) {
  // Recorded before the checks, so refused attempts are part of the list.
  Record(calls.set_mode, mode);
  if (mode >= setup_.modes.size()) return EFI_UNSUPPORTED;
  if (Contains(setup_.set_mode_fails, mode)) return EFI_DEVICE_ERROR;
  if (console_) {
    // Every output is put into the same resolution; the console follows only
    // when all of them could.
    const DisplayResolution want = setup_.modes[mode];
    bool all = true;
    // One failure does not stop the loop: the remaining outputs are still switched, and those that
    // succeeded keep the new mode even though the console keeps its old one.
    for (DisplayOutput* child : children_) {
      // The same size can have a different index in each list. Console mode 1 might be 1024x768
      // while a child has that as mode 3.
      const int64_t child_mode = child->FindMode(want.width, want.height);
      if (child_mode < 0 || EFI_ERROR(child->SetMode(uint32_t(child_mode)))) all = false;
    }
    if (!all) return EFI_DEVICE_ERROR;
  }
  Apply(mode);
  return EFI_SUCCESS;
}

// Draws or reads pixels. An ordinary output leaves the work and the checks to its framebuffer. The
// console checks the request against its own resolution first, so a bad rectangle is refused
// before it reaches a child.
EFI_STATUS DisplayOutput::Blt(const BltRequest& request) {
  ++calls.blt;
  EFI_STATUS status;
  if (console_) {
    const DisplayResolution screen = resolution();
    status = CheckBlt(request, screen.width, screen.height);
    if (!EFI_ERROR(status)) {
      // Reading goes to the first child alone, since with several children each would overwrite
      // the same buffer.
      if (request.operation == uint32_t(BltOperation::VideoToBuffer)) {
        status = children_.empty() ? EFI_DEVICE_ERROR : children_.front()->Blt(request);
      } else {
        // Drawing goes to all children even after one has failed, and the last failure becomes the
        // result. Each child also counts and records the request for itself.
        for (DisplayOutput* child : children_) {
          EFI_STATUS s = child->Blt(request);
          if (EFI_ERROR(s)) status = s;
        }
      }
    }
  } else {
    status = framebuffer_.Blt(request);
  }
  if (EFI_ERROR(status)) ++calls.blt_refused;
  const BltRecord record{request.operation, request.source_x, request.source_y, request.destination_x,
                         request.destination_y, request.width, request.height, status};
  // The list of records stops growing at the limit, while the counters above go on.
  if (calls.blts.size() < kMaxBltRecords) calls.blts.push_back(record);
  // Refused requests are reported too, so a listener has to look at the status in the record.
  if (on_change) on_change(*this, &record);
  return status;
}

// ------------------------------------------------------------------ the model
DisplayModel::DisplayModel(const DisplaySetup& setup, Firmware& firmware, Machine& machine)
    : setup_(setup), firmware_(firmware), machine_(machine) {
  // The two bytes are set before the region is mapped, so they hold their values from the first
  // access through the machine.
  low_memory_.SetByte(LowMemory::kVideoMode, setup_.bda_449);
  low_memory_.SetByte(LowMemory::kVideoModeCheck, setup_.bda_4a3);
  machine_.MapMmio(LowMemory::kBase, LowMemory::kSize, &low_memory_);

  for (size_t i = 0; i < setup_.outputs.size(); ++i) {
    const DisplayOutputSetup& os = setup_.outputs[i];
    // An output without modes is accepted whatever its mode number. Otherwise the number must be
    // in the list: with 3 modes, 2 passes and 3 throws.
    if (!os.modes.empty() && os.mode >= os.modes.size())
      throw std::invalid_argument("display output " + std::to_string(i) + ": current mode " +
                                  std::to_string(os.mode) + " is not in its list of " +
                                  std::to_string(os.modes.size()) + " modes");
    outputs_.push_back(std::make_unique<DisplayOutput>(*this, std::to_string(i), os));
  }
  // Installing starts only after all outputs have been created, so an invalid setup throws before
  // any output protocol is published.
  for (size_t i = 0; i < outputs_.size(); ++i) InstallOutput(*outputs_[i], setup_.outputs[i].device_path, i);
  if (setup_.console && !outputs_.empty()) InstallConsole();
  if (setup_.legacy_bios) {
    legacy_bios_ = std::make_unique<LegacyBiosObject>();
    // Treats the table as an array of pointers and puts the same function into each slot. This
    // works as long as the structure consists of nothing but pointer-sized members.
    void** members = reinterpret_cast<void**>(&legacy_bios_->iface);
    for (size_t i = 0; i < sizeof(EFI_LEGACY_BIOS_PROTOCOL) / sizeof(void*); ++i)
      members[i] = reinterpret_cast<void*>(&LegacyBiosService);
    LiveObjects().insert(&legacy_bios_->iface);
    firmware_.handles().Install(&legacy_bios_->handle, &gEfiLegacyBiosProtocolGuid, &legacy_bios_->iface);
  }
}

// Takes the addresses out of the set before the objects are freed. The set outlives the model, and
// a leftover entry would let Recover read freed memory.
DisplayModel::~DisplayModel() {
  auto forget = [](DisplayOutput& o) {
    if (o.gop_) LiveObjects().erase(&o.gop_->iface);
    if (o.uga_) LiveObjects().erase(&o.uga_->iface);
  };
  for (auto& o : outputs_) forget(*o);
  if (console_) forget(*console_);
  if (legacy_bios_) LiveObjects().erase(&legacy_bios_->iface);
}

void DisplayModel::InstallOutput(DisplayOutput& o, bool with_device_path, size_t index) {
  // Selects the starting mode first, so the framebuffer has its size before the protocol can be
  // found. gop_ does not exist yet, and the mode record is therefore left for later.
  if (!o.modes().empty()) o.Apply(o.setup_.mode);
  HandleDb& db = firmware_.handles();
  if (with_device_path) {
    // The database receives a pointer into this vector, so the bytes are kept in the output and
    // must not be reallocated afterwards.
    o.device_path_ = OutputDevicePath(index);
    db.Install(&o.handle_, &gEfiDevicePathProtocolGuid, o.device_path_.data());
  }
  // An output gets either UGA or GOP, not both.
  if (setup_.uga) {
    o.uga_ = std::make_unique<UgaDrawObject>();
    o.uga_->iface = {UgaGetMode, UgaSetMode, UgaBlt};
    o.uga_->output = &o;
    LiveObjects().insert(&o.uga_->iface);
    db.Install(&o.handle_, &gEfiUgaDrawProtocolGuid, &o.uga_->iface);
  } else {
    o.gop_ = std::make_unique<GraphicsOutputObject>();
    o.gop_->iface = {GopQueryMode, GopSetMode, GopBlt, &o.gop_->mode};
    o.gop_->output = &o;
    // Fills in the record that Apply had to skip, and does so before the protocol is installed.
    o.RefreshModeRecord();
    LiveObjects().insert(&o.gop_->iface);
    db.Install(&o.handle_, &gEfiGraphicsOutputProtocolGuid, &o.gop_->iface);
  }
  const DisplayOutputSetup& os = o.setup_;
  // edid_null alone is enough to install the protocol, with a null data pointer.
  if (os.edid || os.edid_null) {
    o.edid_ = std::make_unique<DisplayOutput::EdidObject>();
    const std::vector<uint8_t> block = os.edid ? *os.edid : std::vector<uint8_t>{};
    // The reported size may differ from the block. A 128-byte block with edid_size 256 is followed
    // by 128 zero bytes, so the whole reported range can be read. With edid_size 64 the block
    // stays complete but only 64 bytes are reported.
    const uint32_t size = os.edid_size ? *os.edid_size : uint32_t(block.size());
    o.edid_->storage = block;
    if (o.edid_->storage.size() < size) o.edid_->storage.resize(size, 0);
    o.edid_->iface.SizeOfEdid = size;
    o.edid_->iface.Edid = os.edid_null || o.edid_->storage.empty() ? nullptr : o.edid_->storage.data();
    db.Install(&o.handle_, &gEfiEdidDiscoveredProtocolGuid, &o.edid_->iface);
  }
}

void DisplayModel::InstallConsole() {
  // The modes every output has, in the first output's order.
  DisplayOutputSetup cs;
  // With 800x600, 1024x768 and 1920x1080 on the first output and 1920x1080 and 800x600 on the
  // second, the console lists 800x600 and then 1920x1080.
  for (const DisplayResolution& m : outputs_.front()->modes()) {
    bool everywhere = std::all_of(outputs_.begin(), outputs_.end(),
                                  [&](const auto& o) { return o->FindMode(m.width, m.height) >= 0; });
    if (everywhere) cs.modes.push_back(m);
  }
  // The console starts in the resolution the first output shows now. If the other outputs lack it,
  // cs.mode keeps its initial value.
  const DisplayResolution first = outputs_.front()->resolution();
  for (size_t i = 0; i < cs.modes.size(); ++i)
    if (cs.modes[i] == first) {
      cs.mode = uint32_t(i);
      break;
    }
  console_ = std::make_unique<DisplayOutput>(*this, "console", cs);
  // Has to be set before RefreshModeRecord, which otherwise would publish the console as an output
  // with its own framebuffer.
  console_->console_ = true;
  // The children are borrowed pointers; outputs_ remains the owner.
  for (auto& o : outputs_) console_->children_.push_back(o.get());
  // Set directly instead of through Apply: the outputs already have their modes, and the console
  // has no framebuffer to resize.
  if (!cs.modes.empty()) console_->current_ = cs.mode;

  EFI_SYSTEM_TABLE* st = firmware_.system_table();
  console_->handle_ = st->ConsoleOutHandle;  // shared with a text console when there is one
  HandleDb& db = firmware_.handles();
  if (setup_.uga) {
    console_->uga_ = std::make_unique<UgaDrawObject>();
    console_->uga_->iface = {UgaGetMode, UgaSetMode, UgaBlt};
    console_->uga_->output = console_.get();
    LiveObjects().insert(&console_->uga_->iface);
    // With console_null_interface the GUID is installed with a null interface, so a caller can
    // find the protocol on the handle and still receive no table.
    db.Install(&console_->handle_, &gEfiUgaDrawProtocolGuid,
               setup_.console_null_interface ? nullptr : &console_->uga_->iface);
  } else {
    console_->gop_ = std::make_unique<GraphicsOutputObject>();
    console_->gop_->iface = {GopQueryMode, GopSetMode, GopBlt, &console_->gop_->mode};
    console_->gop_->output = console_.get();
    console_->RefreshModeRecord();
    LiveObjects().insert(&console_->gop_->iface);
    db.Install(&console_->handle_, &gEfiGraphicsOutputProtocolGuid,
               setup_.console_null_interface ? nullptr : &console_->gop_->iface);
  }
  // the first output's EDID on the console's handle too
  const DisplayOutput& first_output = *outputs_.front();
  if (setup_.console_edid && first_output.edid_) {
    console_->edid_ = std::make_unique<DisplayOutput::EdidObject>();
    // The console takes its own copy of the bytes and points at that copy. A null pointer on the
    // first output stays null here, with the same reported size.
    console_->edid_->storage = first_output.edid_->storage;
    console_->edid_->iface.SizeOfEdid = first_output.edid_->iface.SizeOfEdid;
    console_->edid_->iface.Edid = first_output.edid_->iface.Edid == nullptr ? nullptr : console_->edid_->storage.data();
    db.Install(&console_->handle_, &gEfiEdidDiscoveredProtocolGuid, &console_->edid_->iface);
  }
  // Written back because Install receives the handle by address and may have changed it.
  st->ConsoleOutHandle = console_->handle_;
  // The checksum covers the whole table including its own field, which must be zero during the
  // calculation. It is renewed here because the handle above is part of the table.
  st->Hdr.CRC32 = 0;
  st->Hdr.CRC32 = SimCrc32(st, sizeof *st);
}

DisplayOutput& DisplayModel::output(size_t index) {
  if (index >= outputs_.size())
    throw std::out_of_range("display output " + std::to_string(index) + ": the board has " +
                            std::to_string(outputs_.size()));
  return *outputs_[index];
}

EFI_LEGACY_BIOS_PROTOCOL* DisplayModel::legacy_bios() { return legacy_bios_ ? &legacy_bios_->iface : nullptr; }

size_t DisplayModel::LiveModeInfoBuffers() const {
  // Matches the end of a block's owner text, so whatever stands before the tag does not matter.
  // The size test comes first because the start position would otherwise underflow.
  static const std::string kTag = "(QueryMode info)";
  size_t n = 0;
  for (const PoolBlock& b : firmware_.pool().Live())
    if (b.owner.size() >= kTag.size() && b.owner.compare(b.owner.size() - kTag.size(), kTag.size(), kTag) == 0) ++n;
  return n;
}

// Writes the first output only, even when there are several. The error pointer may be null if the
// caller wants no message.
bool DisplayModel::Screenshot(const std::string& path, std::string* error) const {
  if (outputs_.empty()) {
    if (error) *error = "the board has no display output";
    return false;
  }
  return WritePng(path, outputs_.front()->framebuffer(), error);
}

void DisplayModel::Enter(const char* name, const std::string& detail) {
  // Each graphics service comes through here before it does its work, so the trace shows the
  // request ahead of any violation and ahead of the result that Leave adds.
  firmware_.TraceCall(name, detail);
  if (firmware_.boot_services_ended())
    firmware_.Violation(std::string(name) + " called after ExitBootServices");
}

EFI_STATUS DisplayModel::Leave(const char* name, EFI_STATUS status, const std::string& detail) {
  firmware_.TraceResult(name, status, detail);
  return status;
}

}  // namespace sim
