// Graphics output of the console and video-mode selection.
#include "Display.h"

EFI_STATUS SetGraphicsResolution(VOID*, UINT32, UINT32) { return EFI_UNSUPPORTED; }
