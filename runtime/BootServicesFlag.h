// Whether boot services have ended. Set once, by the exit-boot-services
// notification, and never cleared; boot-time-only paths test it first.
#pragma once

#include "../platform/Uefi.h"

BOOLEAN BootServicesHaveEnded(VOID);

// TRUE while the notification that sets the flag is armed (outside SMM,
// before boot services end), for diagnostics.
BOOLEAN BootServicesFlagEventOpen(VOID);
