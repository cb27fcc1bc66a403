// The boot logo: choice, decoding, placement and display of the pictures.
#include "BootLogo.h"

#include "LogoComposition.h"

EFI_STATUS ShowBootLogo(VOID*) { return EFI_UNSUPPORTED; }
