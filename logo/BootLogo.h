// The boot logo.
#pragma once

#include "../platform/Library.h"

// Draws the boot pictures; LogoFile names the fallback picture file.
EFI_STATUS ShowBootLogo(VOID* LogoFile);
