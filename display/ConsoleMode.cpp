// The text-console mode for the display.
#include "Display.h"

EFI_STATUS SetConsoleModeForDisplay(VOID) { return EFI_UNSUPPORTED; }
