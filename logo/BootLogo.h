// The boot logo.
#pragma once

#include "../platform/Library.h"
#include "../platform/Logo.h"

// Draws the boot pictures; LogoFile names the fallback picture file.
EFI_STATUS ShowBootLogo(VOID* LogoFile);
// The logo-reporting path: one centred picture, handed to BootLogo, with the
// badging strings below it until ready to boot.
EFI_STATUS ShowReportedBootLogo(EFI_BOOT_LOGO_PROTOCOL* BootLogo);
