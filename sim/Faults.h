// Driver faults caught, never a crash. The driver runs inside the simulator's
// process, so an access to memory no board gave it would be a host
// segmentation fault. While a boot runs its driver, SIGSEGV and SIGBUS are
// caught on an alternate stack; the handler keeps what the processor said
// (faulting address, the page-fault error code, the instruction pointer) and
// returns control to the point the run was started from, which reports the
// fault like a machine check and stops the run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sim {

struct DriverFault {
  int signal = 0;         // SIGSEGV or SIGBUS
  uint64_t address = 0;   // the faulting address (0 for a general-protection fault)
  // From the x86-64 page-fault error code: the access was a write (else a
  // read), an instruction fetch, and it hit a present page (a protection
  // fault: a guard page or a read-only page) rather than an unmapped one.
  bool write = false;
  bool fetch = false;
  bool present = false;
  // Exception vector: 14 page fault, 13 general protection (a non-canonical
  // address, whose value the processor does not report).
  uint64_t trap = 0;
  uint64_t error_code = 0;
  uint64_t pc = 0;           // instruction pointer of the faulting instruction
  uint64_t sp = 0;
  // Where the instruction lies: the object's path (the driver image or the
  // simulator), the function and the offsets.
  std::string object;
  std::string symbol;        // demangled; "" when no symbol covers it
  uint64_t symbol_offset = 0;
  uint64_t object_offset = 0;  // pc minus the object's load address
  bool in_driver = false;      // the instruction is in the loaded driver image
  std::string step;            // the step (or boot phase) that was running
  std::string memory;          // what simulated memory the address lies in or next to
  // "read", "write" or "instruction fetch".
  const char* access() const { return fetch ? "instruction fetch" : write ? "write" : "read"; }
  // One line: "write of 0x10 (unmapped) at psd_entry+0x1c during entry".
  std::string Summary() const;
};

// Runs `body`. A SIGSEGV or SIGBUS raised while it runs ends it there: the
// fault is returned (with its step, symbol and memory filled in), and the
// frames between the fault and this call are dropped without being unwound,
// so the caller must stop the run and exit soon (what they allocated is
// lost). `driver_base` tells, once a fault is caught, the load address of
// the driver image, for `in_driver`. Calls do not nest: a nested call runs
// its body under the outer one's catcher.
std::optional<DriverFault> RunCatchingFaults(const std::function<void()>& body,
                                             const std::function<uint64_t()>& driver_base = {});

// Exit status of boardsim for a caught driver fault.
constexpr int kExitDriverFault = 4;

}  // namespace sim
