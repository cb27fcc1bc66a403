// What the board-support driver for OVMF under QEMU offers besides the
// protocols the platform services driver meets: the names of the files its
// firmware volume holds, for the test application.
#pragma once

#include "../platform/Guids.h"

// A raw file of OEM data (the default board's 32 bytes).
DEFINE_GUID_CONST(gBoardOemDataFileGuid, 0x5B3C7E2A, 0x9D41, 0x4F6B, 0x8E, 0x0C, 0x2A, 0x71, 0xD9, 0x4C, 0x3B, 0x10);
// The fallback boot logo: the built-in logo as a BMP raw file.
DEFINE_GUID_CONST(gBoardFallbackLogoFileGuid, 0x7BB28B99, 0x61BB, 0x11D5, 0x9A, 0x5D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);
// A file no volume holds.
DEFINE_GUID_CONST(gBoardMissingFileGuid, 0x0D1E5F7A, 0x33C2, 0x4B8E, 0x9F, 0x41, 0x6A, 0x2B, 0x7C, 0x90, 0xE1, 0x05);
