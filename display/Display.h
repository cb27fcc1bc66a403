// Display: graphics-mode selection and the text-console mode.
#pragma once

#include "../platform/Library.h"

// Puts GraphicsOutput into Width x Height, with fixed fallbacks.
EFI_STATUS SetGraphicsResolution(VOID* GraphicsOutput, UINT32 Width, UINT32 Height);
// Sets the text-console mode whose character cells fill the preferred resolution.
EFI_STATUS SetConsoleModeForDisplay(VOID);
