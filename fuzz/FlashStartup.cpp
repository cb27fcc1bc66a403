/*
 * Loads a driver image, boots it once in a simulated machine, and then runs only its flash
 * start-up and teardown again for one board after another. The constructor takes two sets of
 * copies: the flash files' variables before the entry point runs, and the writable data, pool
 * blocks and counts after the first teardown. Run drives the start-up through the diagnostics
 * protocol, lets Check compare the firmware with those counts, and then writes the copies back.
 * The harness depends on this order, because the copies hold raw addresses that must still be
 * mapped and live when they are written.
 */
#include "fuzz/FlashStartup.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "fuzz/Harness.h"
#include "platform/Protocols.h"
#include "sim/Chipset.h"
#include "sim/modules/PointerRegistry.h"
#include "tests/PlatformTokens.h"

namespace fuzz {
namespace {

// The translation units whose variables the start-up sets: the SPI flash
// support and the flash-part search.
const std::vector<std::string> kFlashFiles = {"SpiFlash.cpp", "FlashPart.cpp"};

}  // namespace

// Sizes come from end minus begin, so an empty segment gives an empty copy. The bytes go through
// RawCopy because a segment of globals may contain red zones that a checked copy would report.
std::vector<FlashStartupHarness::Range> FlashStartupHarness::Copy(const std::vector<Segment>& segments) {
  std::vector<Range> out;
  for (const Segment& s : segments) {
    Range r{reinterpret_cast<uint8_t*>(s.begin), std::vector<uint8_t>(s.end - s.begin)};
    RawCopy(r.copy.data(), r.address, r.copy.size());
    out.push_back(std::move(r));
  }
  return out;
}

// Writes straight to the recorded addresses. A range that is a pool block must therefore still be
// allocated, which is why Run calls Check before it puts the blocks back.
void FlashStartupHarness::Put(const std::vector<Range>& ranges) {
  for (const Range& r : ranges) RawCopy(r.address, r.copy.data(), r.copy.size());
}

FlashStartupHarness::FlashStartupHarness(const sim::Board& base) : path_(DiagnosticsImagePath()) {
  // Loading the image before the boot makes its variables readable while the entry point has not
  // yet touched them.
  image_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (image_ == nullptr) Fail("cannot load " + path_ + ": " + dlerror());
  link_map* map = nullptr;
  // The link map's l_addr is the load bias. Symbol values in the file are relative to it, so
  // SourceFileObjects needs it to give run-time addresses.
  if (dlinfo(image_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) Fail("no link map for " + path_);
  void* entry = dlsym(image_, "_ModuleEntryPoint");
  if (entry == nullptr) Fail(path_ + " has no entry point");
  const std::vector<Segment> writable = WritableSegments(reinterpret_cast<uintptr_t>(entry));
  // Only what lies in the writable data: a variable the compiler kept
  // read-only needs no putting back.
  std::vector<Segment> variables;
  for (const Segment& v : SourceFileObjects(path_.c_str(), map->l_addr, kFlashFiles)) {
    // A variable must fit whole into one range. With a writable range from 0x5000 to 0x6000, a
    // variable at 0x5ff0 to 0x6000 is kept and one at 0x4ff8 to 0x5008 is dropped.
    for (const Segment& w : writable)
      if (w.begin <= v.begin && v.end <= w.end) variables.push_back(v);
  }
  if (variables.empty()) Fail("found none of the flash files' variables in the symbols of " + path_);
  // Has to happen before Start below, since the entry point's own flash start-up changes these
  // variables.
  loaded_flash_data_ = Copy(variables);

  sim::Board board = testing_support::WithPlatformTokens(base);
  boot_ = std::make_unique<sim::Boot>(board, sim::BootOptions{path_, false});
  // Set before Start, so that a fatal pool error during the boot also ends the run with a message.
  boot_->firmware().pool().on_fatal = [](const std::string& message) { Fail(message); };
  // Taken between building the boot and starting it. Run hands this map to the start-up, while
  // boot_gcd_ is the map put back afterwards.
  entry_gcd_ = boot_->firmware().gcd();
  const EFI_STATUS status = boot_->Start();
  if (!boot_->load_error().empty()) Fail(boot_->load_error());
  if (status != EFI_SUCCESS) Fail("the driver's entry point answered " + std::string(sim::StatusName(status)));
  diag_ = boot_->Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
  if (diag_ == nullptr) Fail("the image installed no diagnostics protocol");
  if (diag_->RunFlashStartup == nullptr || diag_->RunFlashTeardown == nullptr)
    Fail("the image's diagnostics protocol cannot run the flash start-up");
  boot_->BeginStep("fuzz input");
  // What the boot's own start-up set up is undone, so that every input's
  // start-up meets what the entry point's did.
  diag_->RunFlashTeardown();

  sim::Firmware& fw = boot_->firmware();
  // Looked at after the teardown, so a rule broken there ends the run just as one broken by the
  // entry point does.
  for (const std::string& v : fw.violations()) Fail("violation in the boot: " + v);
  // The writable data and the pool blocks are copied at the same point, so pointers in the one
  // agree with the contents of the other.
  image_data_ = Copy(WritableSegments(reinterpret_cast<uintptr_t>(entry)));
  std::vector<Segment> blocks;
  for (const sim::PoolBlock& b : fw.pool().Live()) blocks.push_back({b.address, b.address + b.size});
  boot_blocks_ = Copy(blocks);
  boot_gcd_ = fw.gcd();
  post_codes_ = boot_->machine().post().codes.size();
  for (const sim::HandleObject* h : fw.handles().Handles())
    for (const sim::ProtocolEntry& p : h->protocols) boot_interfaces_.push_back({h, p.interface});
  for (const sim::EventObject* e : fw.events().Open()) boot_events_.push_back(e);
  boot_registrations_ = ActiveRegistrations();
  violations_ = fw.violations().size();
  allocations_ = fw.pool().allocations();
  bytes_live_ = fw.pool().bytes_live();
  // Run ends with the same write, so the first input finds the flash variables in the same state
  // as later ones.
  Put(loaded_flash_data_);
}

FlashStartupHarness::~FlashStartupHarness() {
  // The boot is destroyed while our own handle still keeps the image mapped; only then is that
  // handle given up.
  boot_.reset();
  if (image_ != nullptr) dlclose(image_);
}

FlashStartupHarness& FlashStartupHarness::Shared() {
  // The lambda runs once, on the first call. The object is never deleted, so its destructor does
  // not run at exit.
  static FlashStartupHarness* harness = [] {
    sim::Board board;
    AddFlashPartPlatformValues(board);
    board.flash_parts = {GenericSpiPart()};
    return new FlashStartupHarness(board);
  }();
  return *harness;
}

// Sorted, so that comparing two results does not depend on the registry's order. A pointer
// registered and withdrawn again leaves no trace here, and without a registry the list is empty.
std::vector<uintptr_t> FlashStartupHarness::ActiveRegistrations() const {
  std::vector<uintptr_t> out;
  if (const sim::PointerRegistry* registry = boot_->firmware().pointer_registry())
    for (const sim::RegisteredPointer& p : registry->entries())
      if (!p.withdrawn) out.push_back(uintptr_t(p.address));
  std::sort(out.begin(), out.end());
  return out;
}

bool FlashStartupHarness::Run(const sim::Board& board, Result* result) {
  sim::Firmware& fw = boot_->firmware();
  sim::Machine& machine = boot_->machine();
  try {
    machine.chipset->ReconfigureFlash(board, machine, fw);
  } catch (const std::exception&) {
    return false;  // a board no machine could have
  }
  // Records of earlier inputs go; what the boot left stays.
  machine.ClearLogs();
  // The minimum makes this only ever shorten the list. With 40 codes from the boot and 55 now, the
  // last 15 go; with 30 now, the list stays at 30 instead of being padded with zeros.
  machine.post().codes.resize(std::min(machine.post().codes.size(), post_codes_));
  fw.pcd().ClearRecords();
  fw.gcd() = entry_gcd_;

  diag_->RunFlashStartup();
  Result local;
  // The states are read into a local when the caller wants none, so both state calls run either
  // way. They must come before the teardown, which undoes what they report.
  Result& r = result != nullptr ? *result : local;
  diag_->GetSpiFlashState(&r.spi);
  diag_->GetFlashPartState(&r.part);
  if (result != nullptr) r.gcd = fw.gcd();
  diag_->RunFlashTeardown();

  Check();
  fw.gcd() = boot_gcd_;
  Put(image_data_);
  Put(boot_blocks_);
  // Must come last: these variables lie inside the ranges of image_data_, which holds their values
  // after the teardown and would otherwise overwrite the load-time ones.
  Put(loaded_flash_data_);
  return true;
}

void FlashStartupHarness::Check() {
  sim::Firmware& fw = boot_->firmware();
  // The old count is also the index of the first new message: with 2 known violations, entry 2 is
  // the first one this input caused.
  if (fw.violations().size() != violations_) Fail("violation: " + fw.violations()[violations_]);

  // Interfaces the input installed are taken back, and freed when they are
  // pool blocks (the start-up installs none).
  struct Added {
    sim::HandleObject* handle;
    EFI_GUID guid;
    void* interface;
  };
  // Collected first and uninstalled afterwards, so the handle database is not changed while it is
  // walked. The GUID is copied for the same reason.
  std::vector<Added> added;
  for (const sim::HandleObject* h : fw.handles().Handles())
    for (const sim::ProtocolEntry& p : h->protocols)
      if (std::find(boot_interfaces_.begin(), boot_interfaces_.end(), std::pair<const void*, void*>{h, p.interface}) ==
          boot_interfaces_.end())
        added.push_back({const_cast<sim::HandleObject*>(h), p.guid, p.interface});
  for (Added& a : added) {
    fw.handles().Uninstall(reinterpret_cast<EFI_HANDLE>(a.handle), &a.guid, a.interface);
    if (fw.pool().Owns(a.interface)) fw.system_table()->BootServices->FreePool(a.interface);
  }

  std::vector<const void*> events;
  for (const sim::EventObject* e : fw.events().Open()) events.push_back(e);
  // Compares addresses and order, so an event closed and replaced by another object is noticed
  // even when the count is the same.
  if (events != boot_events_)
    Fail("the start-up and its teardown left " + std::to_string(events.size()) + " events open, the boot " +
         std::to_string(boot_events_.size()));
  if (ActiveRegistrations() != boot_registrations_)
    Fail("the start-up and its teardown changed the runtime-pointer registrations");

  // Without an allocation since the boot no block was added, and with the
  // same bytes live none was freed.
  sim::Pool& pool = fw.pool();
  if (pool.allocations() == allocations_ && pool.bytes_live() == bytes_live_) return;
  const std::vector<sim::PoolBlock> live = pool.Live();
  for (const sim::PoolBlock& b : live) {
    const bool boot = std::any_of(boot_blocks_.begin(), boot_blocks_.end(),
                                  [&](const Range& r) { return reinterpret_cast<uint64_t>(r.address) == b.address; });
    if (!boot)
      Fail("leak: pool block of " + std::to_string(b.size) + " bytes (allocation #" + std::to_string(b.seq) +
           ", taken during " + b.owner + ") still allocated after the start-up's teardown");
  }
  // The loop above has matched the live blocks to boot blocks by address, so a different count can
  // only mean that one is missing.
  if (live.size() != boot_blocks_.size()) Fail("a pool block held since the boot was freed by the start-up");
  // Moves the allocation count on, so the next input can take the short way out above. The live
  // byte count stays at the boot's value.
  allocations_ = pool.allocations();
}

void AddFlashPartPlatformValues(sim::Board& board) {
  board.pcds.push_back({gBootScriptTokenSpaceGuid, PcdTokenBootScriptTable, sim::PcdType::U64, sim::Bytes(8, 0), 8});
}

sim::FlashPartDescriptionSpec GenericSpiPart() {
  return {sim::kGenericSpiPartToken, sim::FlashPartDescriptionBytes(3, sim::kGenericSpiPartToken, 0, 0, 0),
          sim::SpiTypeData({}), sim::FlashPartName("generic"), sim::FlashPartName("SPI")};
}

}  // namespace fuzz
