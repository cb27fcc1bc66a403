// The interrupt state on top of the flags register and cli/sti.
#include "HwAccess.h"

BOOLEAN GetInterruptState(VOID) { return (AsmReadEflags() & EflagsInterruptEnable) != 0 ? TRUE : FALSE; }

BOOLEAN SaveAndDisableInterrupts(VOID) {
  BOOLEAN State = GetInterruptState();
  DisableInterrupts();
  return State;
}

BOOLEAN SetInterruptState(BOOLEAN InterruptState) {
  if (InterruptState) {
    EnableInterrupts();
  } else {
    DisableInterrupts();
  }
  return InterruptState;
}
