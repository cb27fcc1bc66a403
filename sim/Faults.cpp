/*
 * Runs a function with SIGSEGV and SIGBUS caught, and turns a fault in it into a description of
 * what happened. RunCatchingFaults installs the handler and sets a jump point; the handler only
 * copies registers into a global record and jumps back. Symbols, memory and the current step are
 * looked up after the jump, because allocating or reading files is not allowed in a signal
 * handler. The jump point, armed flag and record are shared by the whole process, so only the
 * outermost call catches. The jump runs no destructors of the frames it drops, so what they held
 * stays as it was.
 */
#include "sim/Faults.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "sim/firmware/Firmware.h"
#include "sim/hw/MemoryMap.h"
#include "sim/hw/Sanitizer.h"

#ifdef PSD_ASAN
// AddressSanitizer keeps the signal handlers of the program only when told to.
extern "C" const char* __asan_default_options() { return "allow_user_segv_handler=1"; }
#endif

namespace sim {

namespace {

// x86-64 page-fault error code bits.
constexpr uint64_t kPfPresent = 1u << 0;
constexpr uint64_t kPfWrite = 1u << 1;
constexpr uint64_t kPfFetch = 1u << 4;
// For any other trap, Explain leaves write, fetch and present at their defaults, as the error code
// then has another meaning.
constexpr uint64_t kTrapPageFault = 14;

// What the handler keeps: plain values only.
struct Raw {
  int signal;
  uint64_t address, error_code, trap, pc, sp;
};

sigjmp_buf g_jump;
// Set only once g_jump is filled, so the handler never jumps through an unset buffer. It is of the
// type that a signal handler may share with the code it interrupts.
volatile sig_atomic_t g_armed = 0;
Raw g_raw;
int g_depth = 0;
struct sigaction g_old_segv, g_old_bus;

// The handler's own stack: the driver's may be what ran out.
alignas(64) uint8_t g_alt_stack[256 * 1024];

void Handler(int sig, siginfo_t* info, void* context) {
  if (!g_armed) {
    // Not ours: put the previous handlers back; the access faults again
    // when this returns and reaches them.
    sigaction(SIGSEGV, &g_old_segv, nullptr);
    sigaction(SIGBUS, &g_old_bus, nullptr);
    return;
  }
  // Cleared before anything else, so a later fault, even one in Explain, is not taken for the
  // body's and does not jump back again.
  g_armed = 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
  g_raw.signal = sig;
  g_raw.address = reinterpret_cast<uint64_t>(info->si_addr);
  g_raw.error_code = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
  g_raw.trap = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_TRAPNO]);
  g_raw.pc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  g_raw.sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
  siglongjmp(g_jump, 1);
}

std::string Demangle(const char* name) {
  int status = 0;
  // The result comes from malloc, hence the free below. A name that is not a mangled C++ one, such
  // as a C function's, is returned unchanged.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

// The function symbol of the ELF file `path` that covers `offset` (an
// address relative to the object's load address), from its full symbol
// table, or else from its dynamic one.
bool FindSymbol(const std::string& path, uint64_t offset, std::string* name, uint64_t* symbol_offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return false;
  // The offset is compared with the file size first, so the subtraction in the next test cannot
  // wrap. The same pattern guards the symbol and string tables below.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > file.size() ||
      uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > file.size() - eh.e_shoff)
    return false;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  // The full table also names local functions but may be stripped; the dynamic one remains but
  // lacks them.
  for (uint32_t want : {uint32_t{SHT_SYMTAB}, uint32_t{SHT_DYNSYM}}) {
    for (const auto& sh : sections) {
      if (sh.sh_type != want || sh.sh_link >= sections.size() || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
      const auto& strtab = sections[sh.sh_link];
      if (sh.sh_offset > file.size() || sh.sh_size > file.size() - sh.sh_offset || strtab.sh_offset > file.size() ||
          strtab.sh_size > file.size() - strtab.sh_offset)
        continue;
      for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= sh.sh_size; at += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        std::memcpy(&sym, file.data() + sh.sh_offset + at, sizeof sym);
        // A symbol at 0x1000 of size 0x40 covers 0x1000 to 0x103F, so offset 0x1010 gives 0x10
        // into it. A symbol of size 0 covers just its own address.
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value > offset ||
            offset - sym.st_value >= std::max<uint64_t>(sym.st_size, 1) || sym.st_name >= strtab.sh_size)
          continue;
        const char* s = file.data() + strtab.sh_offset + sym.st_name;
        // When strnlen runs to the end of the table, the name has no terminator and cannot be used
        // as a string.
        if (strnlen(s, strtab.sh_size - sym.st_name) == strtab.sh_size - sym.st_name) continue;
        *name = Demangle(s);
        *symbol_offset = offset - sym.st_value;
        return true;
      }
    }
  }
  return false;
}

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

DriverFault Explain(const Raw& raw, uint64_t driver_base) {
  DriverFault f;
  f.signal = raw.signal;
  f.address = raw.address;
  f.error_code = raw.error_code;
  f.trap = raw.trap;
  f.pc = raw.pc;
  f.sp = raw.sp;
  if (raw.trap == kTrapPageFault) {
    f.write = (raw.error_code & kPfWrite) != 0;
    f.fetch = (raw.error_code & kPfFetch) != 0;
    f.present = (raw.error_code & kPfPresent) != 0;
  }
  Dl_info info{};
  // Fails when the program counter lies in no loaded object, as after a call through a bad
  // pointer; object and symbol then stay empty.
  if (dladdr(reinterpret_cast<void*>(raw.pc), &info) != 0 && info.dli_fname != nullptr) {
    const auto base = reinterpret_cast<uint64_t>(info.dli_fbase);
    f.object = info.dli_fname;
    f.object_offset = raw.pc - base;
    // A base of 0 means the driver's place is not known, so it never matches.
    f.in_driver = driver_base != 0 && base == driver_base;
    std::string path = f.object;
    // The main program can be listed with an empty name; its file is then read through /proc.
    if (path.empty()) path = "/proc/self/exe";
    // The loader's own answer serves only as a fallback, since it knows exported symbols alone.
    if (!FindSymbol(path, f.object_offset, &f.symbol, &f.symbol_offset) && info.dli_sname != nullptr) {
      f.symbol = Demangle(info.dli_sname);
      f.symbol_offset = raw.pc - reinterpret_cast<uint64_t>(info.dli_saddr);
    }
  }
  // The pool's owner label doubles as the name of the running step; without a current firmware the
  // step stays empty.
  if (Firmware* fw = Firmware::current()) f.step = fw->pool().owner;
  f.memory = DescribeAddress(raw.address);
  return f;
}

}  // namespace

std::string DriverFault::Summary() const {
  std::string s = std::string(signal == SIGBUS ? "bus error" : trap == kTrapPageFault ? "page fault" : "general protection fault");
  if (trap == kTrapPageFault || signal == SIGBUS) {
    s += std::string(": ") + access() + " of " + Hex(address);
    s += present ? " (the page forbids it" : " (no accessible page";
    if (!memory.empty()) s += ": " + memory;
    s += ")";
  } else {
    s += " (a non-canonical address; the processor does not report it)";
  }
  s += " at ";
  // For a fault 0x10 into a function at 0x1000 of the driver, this part reads "name+0x10, driver
  // image offset 0x1010". Without a symbol the offset stands alone.
  if (!symbol.empty()) s += symbol + "+" + Hex(symbol_offset) + ", ";
  s += (in_driver ? "driver image offset " : "offset ") + Hex(object_offset);
  if (!in_driver) s += " of " + (object.empty() ? std::string("the simulator") : object);
  if (!step.empty()) s += ", during " + step;
  return s;
}

// The base is asked for only after a fault, so the body itself may be what loads the driver. An
// exception from the body passes through to the caller, with the handlers restored on the way.
std::optional<DriverFault> RunCatchingFaults(const std::function<void()>& body,
                                             const std::function<uint64_t()>& driver_base) {
  // A nested call installs nothing: a fault in its body jumps to the outermost call and drops this
  // one too.
  if (g_depth > 0) {
    body();
    return std::nullopt;
  }
  // Puts the previous handlers and stack back however the body ends.
  struct Installed {
    stack_t old_alt{};
    Installed() {
      stack_t alt{};
      alt.ss_sp = g_alt_stack;
      alt.ss_size = sizeof g_alt_stack;
      // An alternate stack belongs to the calling thread, so it covers only a body that runs on
      // this thread.
      sigaltstack(&alt, &old_alt);
      struct sigaction sa {};
      sa.sa_sigaction = Handler;
      // SA_ONSTACK makes the kernel use that stack; without it a stack overflow would leave no
      // room to run the handler.
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGSEGV, &sa, &g_old_segv);
      sigaction(SIGBUS, &sa, &g_old_bus);
      ++g_depth;
    }
    ~Installed() {
      // Still armed here if the body threw, so it is cleared before this frame, and the jump point
      // with it, goes away.
      g_armed = 0;
      --g_depth;
      sigaction(SIGSEGV, &g_old_segv, nullptr);
      sigaction(SIGBUS, &g_old_bus, nullptr);
      sigaltstack(&old_alt, nullptr);
    }
  } installed;

  // The 1 saves the signal mask, and the jump restores it. Otherwise the caught signal would stay
  // blocked after the first fault, and the next one would end the process.
  if (sigsetjmp(g_jump, 1) == 0) {
    g_armed = 1;
    body();
    g_armed = 0;
    return std::nullopt;
  }
#ifdef PSD_ASAN
  // The frames the jump dropped still carry their stack poisoning.
  auto* here = static_cast<uint8_t*>(__builtin_frame_address(0));
  auto* deepest = reinterpret_cast<uint8_t*>(g_raw.sp) - 256;
  // Skipped when the fault's stack pointer is not below this frame, as there is then no dropped
  // range to clear.
  if (deepest < here) ASAN_UNPOISON_MEMORY_REGION(deepest, static_cast<size_t>(here - deepest));
#endif
  return Explain(g_raw, driver_base ? driver_base() : 0);
}

}  // namespace sim
