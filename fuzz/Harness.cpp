/*
 * Boots the driver once, lets a target call it through Run, and returns it to its state after the
 * boot between inputs. The constructor ends with a snapshot of memory, counts, interfaces and
 * events, against which the steps of Run work: look for violations, take back what was published,
 * check the pool, restore the bytes, free the kept blocks. A finding goes to Fail, which does not
 * return, so the code after a check may rely on what was checked. The file also finds the image to
 * load and keeps a process-wide tally of call results for the replay.
 */
#include "fuzz/Harness.h"

#include "fuzz/ImageData.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/Protocols.h"
#include "psd_paths.h"
#include "tests/PlatformTokens.h"

namespace fuzz {

void Fail(const std::string& message) {
  std::fprintf(stderr, "fuzz harness: %s\n", message.c_str());
  std::abort();
}

namespace {

// `name` in the folder of the running target, or "" when it is not there.
std::string BesideTheTarget(const char* name) {
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the returned length is what bounds the string built
  // below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, size_t(n));
  // Keeps the text up to and including the last slash: "/out/target" becomes "/out/", and the name
  // is appended to that.
  path.resize(path.rfind('/') + 1);
  path += name;
  return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

}  // namespace

std::string DiagnosticsImagePath() {
  // A fuzzing service runs the targets where the build's files are not: the
  // console font (fuzz/build.sh puts it beside them) is taken from there too.
  const std::string font = BesideTheTarget("console-font.psf.gz");
  // The final 0 leaves a value already in the environment alone. This happens as a side effect of
  // asking for the path, so it is done before the boot is built from that path.
  if (!font.empty()) setenv("PSD_CONSOLE_FONT", font.c_str(), 0);
  // A variable that is set wins without any test that the file exists; a wrong path shows up later
  // as a load error.
  if (const char* env = std::getenv("PSD_DIAG_DRIVER")) return env;
  const std::string beside = BesideTheTarget("psdriver_diag.so");
  return beside.empty() ? std::string(PSD_DIAG_DRIVER_IMAGE) : beside;
}

DriverHarness::DriverHarness(const sim::Board& board) {
  // The values every platform carrying the driver defines, where the target's
  // board gives none, as the tests' boards get them.
  board_ = testing_support::WithPlatformTokens(board);
  boot_ = std::make_unique<sim::Boot>(board_, sim::BootOptions{DiagnosticsImagePath(), false});
  firmware().pool().on_fatal = [](const std::string& message) { Fail(message); };
  const EFI_STATUS status = boot_->Start();
  if (!boot_->load_error().empty()) Fail(boot_->load_error());
  if (status != EFI_SUCCESS) Fail("the driver's entry point answered " + std::string(sim::StatusName(status)));
  diag_ = boot_->Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
  services_ = boot_->Locate<PLATFORM_SERVICES_PROTOCOL>(gPlatformServicesProtocolGuid);
  if (diag_ == nullptr || services_ == nullptr) Fail("the image installed no diagnostics or services protocol");
  boot_->BeginStep("fuzz input");
  TakeSnapshot();
}

DriverHarness::~DriverHarness() = default;

// Records the state the later steps compare with or restore. It must run after the boot has
// succeeded and before the first input, as whatever it sees counts as belonging to the boot.
void DriverHarness::TakeSnapshot() {
  for (const Segment& s : WritableSegments(boot_->image_base())) {
    Range r{reinterpret_cast<uint8_t*>(s.begin), std::vector<uint8_t>(s.end - s.begin)};
    RawCopy(r.copy.data(), r.address, r.copy.size());
    image_data_.push_back(std::move(r));
  }
  // Without any ranges Restore would put back no driver data, and one input could silently
  // influence the next.
  if (image_data_.empty()) Fail("found no writable data in the loaded image");
  for (const sim::PoolBlock& b : firmware().pool().Live()) {
    Range r{reinterpret_cast<uint8_t*>(b.address), std::vector<uint8_t>(b.size)};
    RawCopy(r.copy.data(), r.address, r.copy.size());
    boot_blocks_.push_back(std::move(r));
  }
  allocations_seen_ = firmware().pool().allocations();
  boot_bytes_ = firmware().pool().bytes_live();
  violations_seen_ = firmware().violations().size();
  for (const sim::HandleObject* h : firmware().handles().Handles())
    for (const sim::ProtocolEntry& p : h->protocols) boot_interfaces_.push_back({h, p.interface});
  for (const sim::EventObject* e : firmware().events().Open()) boot_events_.push_back(e);
}

// Interfaces are recognised by the pair of handle and interface pointer. They are gathered in one
// pass and uninstalled in a second, so the database does not change under the loop.
void DriverHarness::TakeBackPublished(std::vector<void*>& kept) {
  sim::HandleDb& handles = firmware().handles();
  struct Added {
    sim::HandleObject* handle;
    EFI_GUID guid;
    void* interface;
  };
  std::vector<Added> added;
  for (const sim::HandleObject* h : handles.Handles()) {
    for (const sim::ProtocolEntry& p : h->protocols) {
      const std::pair<const void*, void*> key{h, p.interface};
      if (std::find(boot_interfaces_.begin(), boot_interfaces_.end(), key) == boot_interfaces_.end())
        added.push_back({const_cast<sim::HandleObject*>(h), p.guid, p.interface});
    }
  }
  for (Added& a : added) {
    handles.Uninstall(reinterpret_cast<EFI_HANDLE>(a.handle), &a.guid, a.interface);
    // Not freed yet, only added to the list: CheckPool then accepts the block, and Run frees it
    // after the restore.
    if (firmware().pool().Owns(a.interface)) kept.push_back(a.interface);
  }
  for (const sim::EventObject* e : firmware().events().Open()) {
    if (std::find(boot_events_.begin(), boot_events_.end(), e) == boot_events_.end())
      firmware().events().Close(reinterpret_cast<EFI_EVENT>(const_cast<sim::EventObject*>(e)));
  }
}

// The order matters. CheckPool comes before Restore because Restore writes into the boot's blocks,
// which must be known to be still allocated. The kept blocks are freed after Restore, when the
// driver's data has its earlier contents again and has forgotten them.
void DriverHarness::Run(const std::function<void(std::vector<void*>& kept)>& body) {
  std::vector<void*> kept;
  body(kept);
  // A firmware rule the driver broke during the input (a call after the end
  // of boot services, an undefined configuration token, a bad free) is a
  // finding like a crash.
  const std::vector<std::string>& violations = firmware().violations();
  if (violations.size() > violations_seen_) Fail("violation: " + violations[violations_seen_]);
  TakeBackPublished(kept);
  CheckPool(kept);
  Restore();
  for (void* block : kept) FreeResult(block);
  // Read after the frees, so an input that allocates nothing leaves the count equal and CheckPool
  // can return early.
  allocations_seen_ = firmware().pool().allocations();
}

void DriverHarness::FreeResult(void* block) {
  if (block != nullptr) bs()->FreePool(block);
}

void DriverHarness::SetScreenMode(uint32_t mode) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  // The test for zero modes also protects the modulo below from dividing by zero.
  if (diag_->GetConsoleGraphicsOutput(&gop) != EFI_SUCCESS || gop == nullptr || gop->Mode->MaxMode == 0) return;
  // Brings an arbitrary number into range: with 3 modes, 7 becomes mode 1.
  const uint32_t wanted = mode % gop->Mode->MaxMode;
  if (gop->Mode->Mode != wanted) gop->SetMode(gop, wanted);
}

// Compares in both directions by address: a live block must be the boot's or kept, and a boot
// block must still be live.
void DriverHarness::CheckPool(const std::vector<void*>& kept) {
  sim::Pool& pool = firmware().pool();
  // Without an allocation since the last check no block was added, and with
  // the same bytes live none was freed.
  if (pool.allocations() == allocations_seen_ && pool.bytes_live() == boot_bytes_) return;
  std::set<uintptr_t> expected;
  for (const Range& r : boot_blocks_) expected.insert(reinterpret_cast<uintptr_t>(r.address));
  std::set<uintptr_t> allowed;
  for (void* k : kept) allowed.insert(reinterpret_cast<uintptr_t>(k));
  std::set<uintptr_t> live;
  for (const sim::PoolBlock& b : pool.Live()) {
    live.insert(b.address);
    if (!expected.count(b.address) && !allowed.count(b.address)) {
      Fail("leak: pool block of " + std::to_string(b.size) + " bytes (allocation #" + std::to_string(b.seq) +
           ", taken during " + b.owner + ") still allocated after the input");
    }
  }
  for (uintptr_t a : expected) {
    if (!live.count(a)) Fail("a pool block held since the boot was freed by the input");
  }
}

// Both sets date from the same snapshot, so the driver's pointers and the blocks they lead to fit
// together again.
void DriverHarness::Restore() {
  for (const Range& r : image_data_) RawCopy(r.address, r.copy.data(), r.copy.size());
  for (const Range& r : boot_blocks_) RawCopy(r.address, r.copy.data(), r.copy.size());
}


namespace {
// The map is allocated once and never destroyed, so it can still be read while the process is
// exiting.
std::map<std::pair<std::string, EFI_STATUS>, uint64_t>& Outcomes() {
  static auto* outcomes = new std::map<std::pair<std::string, EFI_STATUS>, uint64_t>();
  return *outcomes;
}
}  // namespace

// A new key starts at 0, so the first note makes it 1. The name is copied into the key, so the
// caller's string need not outlive the call.
void NoteOutcome(const char* call, EFI_STATUS status) { ++Outcomes()[{call, status}]; }

}  // namespace fuzz

// Read by the corpus replay's main, when linked in: a line per call and
// status, "outcome <call> <status> <count>".
extern "C" const char* PsdFuzzOutcomes() {
  // Static, so the returned pointer stays valid after the return, until the next call rebuilds the
  // text. Lines come out ordered by call name, then by status value.
  static std::string text;
  text.clear();
  for (const auto& [key, count] : fuzz::Outcomes())
    text += "outcome " + key.first + " " + sim::StatusName(key.second) + " " + std::to_string(count) + "\n";
  return text.c_str();
}
