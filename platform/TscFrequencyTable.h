// The configuration table that carries the time-stamp counter's frequency:
// its table pointer points to one UINT64, the frequency in Hz. The first
// module that knows the frequency installs it; later ones read it.
#pragma once

#include "Guids.h"

DEFINE_GUID_CONST(gTscFrequencyTableGuid, 0xDBA6A7E3, 0xBB57, 0x4BE7, 0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87);
