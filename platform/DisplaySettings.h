// Display build settings that the platform library shares with the display
// subsystem: PrintXY falls back to UGA Draw under the same setting as the
// driver's own graphics code.
#pragma once

#include "Uefi.h"

// Whether UGA Draw is consulted where the console has no graphics output
// protocol (each operation that honours it says so).
#ifndef SETTING_UgaSupport
#define SETTING_UgaSupport TRUE
#endif
constexpr BOOLEAN UgaSupport = SETTING_UgaSupport;
