// What the driver fuzz targets share: one boot of the diagnostics image on a
// board the target builds, kept loaded for the whole run, and a clean copy of
// the driver's writable data and of the pool blocks it holds, taken after the
// boot and put back after every input. Every input therefore meets the
// driver as it was right after its entry point, and the image is never
// unloaded, so the fuzzer's coverage counters stay valid.
//
// What the driver published during an input (a protocol interface it
// installed, an event it created) is taken back first: the interfaces are
// uninstalled, and freed when they are pool blocks, the events closed. Then
// the pool must hold exactly the blocks it held after the boot: a block the
// input left behind is a leak, a boot-time block that went missing is a free
// of memory the driver still points at. Either aborts, so the fuzzer keeps
// the input, as does a firmware-rule violation during the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Diagnostics.h"
#include "core/PlatformServices.h"
#include "sim/Boot.h"

namespace fuzz {

class DriverHarness {
 public:
  // Boots `board` with the diagnostics image; aborts when the boot fails.
  explicit DriverHarness(const sim::Board& board);
  ~DriverHarness();
  DriverHarness(const DriverHarness&) = delete;
  DriverHarness& operator=(const DriverHarness&) = delete;

  // Runs one input: `body` calls the driver, then the pool is checked and the
  // driver's data and the boot-time blocks are put back. Blocks whose
  // addresses `body` adds to `kept` are caches the driver took during the
  // input and holds in its data: the restore forgets them, so they are freed.
  void Run(const std::function<void(std::vector<void*>& kept)>& body);

  sim::Boot& boot() { return *boot_; }
  sim::Firmware& firmware() { return boot_->firmware(); }
  EFI_BOOT_SERVICES* bs() { return firmware().system_table()->BootServices; }
  PLATFORM_DIAGNOSTICS_PROTOCOL* diag() const { return diag_; }
  PLATFORM_SERVICES_PROTOCOL* services() const { return services_; }

  // Frees a block the driver handed out (a bitmap, a catalogue) as its caller would.
  void FreeResult(void* block);
  // Puts the console's graphics output in mode `mode` modulo its mode count,
  // unless it is there already (a mode set clears the whole screen).
  void SetScreenMode(uint32_t mode);

 private:
  struct Range {
    uint8_t* address;
    std::vector<uint8_t> copy;
  };
  void TakeSnapshot();
  // Uninstalls the interfaces installed and closes the events created since
  // the snapshot; adds the interfaces that are pool blocks to `kept`.
  void TakeBackPublished(std::vector<void*>& kept);
  void CheckPool(const std::vector<void*>& kept);
  void Restore();

  sim::Board board_;
  std::unique_ptr<sim::Boot> boot_;
  PLATFORM_DIAGNOSTICS_PROTOCOL* diag_ = nullptr;
  PLATFORM_SERVICES_PROTOCOL* services_ = nullptr;
  std::vector<Range> image_data_;   // writable segments of the image, outside RELRO
  std::vector<Range> boot_blocks_;  // contents of the pool blocks live after the boot
  uint64_t allocations_seen_ = 0;   // the pool's allocation count at the last check
  uint64_t boot_bytes_ = 0;         // bytes live after the boot
  size_t violations_seen_ = 0;      // firmware-rule violations of the boot
  std::vector<std::pair<const void*, void*>> boot_interfaces_;  // (handle, interface) after the boot
  std::vector<const void*> boot_events_;                         // events open after the boot
};

// Ends the run on a finding: the message on stderr, then abort, so the
// fuzzer keeps the input.
[[noreturn]] void Fail(const std::string& message);

// Counts the status a call under test answered, by call and status. A
// target notes the calls whose success shows its inputs reach the code they
// are meant for; the corpus replay prints the counts ("outcome <call>
// <status> <count>"), and its test requires the successes, so a target whose
// every input is refused before it gets there (a picture the decoders may
// not read, a board the simulator no longer accepts) fails.
void NoteOutcome(const char* call, EFI_STATUS status);

// The diagnostics image to load: PSD_DIAG_DRIVER, else psdriver_diag.so beside
// the fuzz target (as a fuzzing service lays them out), else the build's own.
std::string DiagnosticsImagePath();

// Bytes of an input, consumed front to back; past the end every read is 0.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8() { return offset_ < size_ ? data_[offset_++] : 0; }
  uint16_t U16() { return uint16_t(U8() | (U8() << 8)); }
  uint32_t U32() { return uint32_t(U16()) | (uint32_t(U16()) << 16); }
  // The next `n` bytes, or as many as are left.
  std::vector<uint8_t> Take(size_t n) {
    const size_t k = n < left() ? n : left();
    std::vector<uint8_t> out(data_ + offset_, data_ + offset_ + k);
    offset_ += k;
    return out;
  }
  // The rest of the input.
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> out(data_ + offset_, data_ + size_);
    offset_ = size_;
    return out;
  }
  size_t left() const { return size_ - offset_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

}  // namespace fuzz
