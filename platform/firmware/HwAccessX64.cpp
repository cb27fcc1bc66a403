// Hardware access of the firmware image: single x86-64 instructions.
#include "../HwAccess.h"

// The constraint "a" ties the value to the accumulator, the only register port instructions use,
// and "Nd" allows an immediate port up to 255 or else DX. Volatile keeps repeated reads from being
// merged, as a device may answer differently each time.
UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

UINT16 IoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %k0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

// AT&T operand order: value first, port second. The memory clobber stops the compiler from moving
// ordinary memory accesses across the port write.
VOID IoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port) : "memory"); }

VOID IoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

VOID IoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %k0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

// Volatile gives one access of exactly the stated width and keeps it from being dropped. It does
// not act as a processor fence; MemoryFence does that.
UINT8 MmioRead8(UINTN Address) { return *reinterpret_cast<volatile UINT8*>(Address); }
UINT16 MmioRead16(UINTN Address) { return *reinterpret_cast<volatile UINT16*>(Address); }
UINT32 MmioRead32(UINTN Address) { return *reinterpret_cast<volatile UINT32*>(Address); }
UINT64 MmioRead64(UINTN Address) { return *reinterpret_cast<volatile UINT64*>(Address); }
VOID MmioWrite8(UINTN Address, UINT8 Value) { *reinterpret_cast<volatile UINT8*>(Address) = Value; }
VOID MmioWrite16(UINTN Address, UINT16 Value) { *reinterpret_cast<volatile UINT16*>(Address) = Value; }
VOID MmioWrite32(UINTN Address, UINT32 Value) { *reinterpret_cast<volatile UINT32*>(Address) = Value; }
VOID MmioWrite64(UINTN Address, UINT64 Value) { *reinterpret_cast<volatile UINT64*>(Address) = Value; }

UINT64 AsmReadTsc(VOID) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  // rdtsc splits the counter over EDX:EAX: High 1 and Low 2 give 0x100000002. The cast must come
  // before the shift, since a 32-bit value cannot be shifted by 32.
  return (static_cast<UINT64>(High) << 32) | Low;
}

UINTN AsmReadEflags(VOID) {
  UINTN Flags;
  // The flags can only be read through the stack. Bit 9 (0x200) tells whether interrupts are
  // enabled.
  __asm__ __volatile__("pushfq\n\tpopq %0" : "=r"(Flags) : : "memory");
  return Flags;
}

// The clobber also keeps memory accesses from drifting out of the section between this call and
// EnableInterrupts.
VOID DisableInterrupts(VOID) { __asm__ __volatile__("cli" : : : "memory"); }
VOID EnableInterrupts(VOID) { __asm__ __volatile__("sti" : : : "memory"); }
VOID CpuPause(VOID) { __asm__ __volatile__("pause" : : : "memory"); }
VOID MemoryFence(VOID) { __asm__ __volatile__("mfence" : : : "memory"); }
