// SMBus controller I/O base discovery.
#include "Runtime.h"

EFI_STATUS EFIAPI SmbusBaseInit(VOID) { return EFI_SUCCESS; }
