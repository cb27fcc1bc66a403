// The default-certificate check: whether this platform lists the alternate
// logo's firmware class in its system resource table, or carries one
// particular certificate among its default Secure Boot signature data (the
// dbDefault variable, or the default-certificate file in the firmware
// volumes). The logo catalogue shows an alternate first logo when it does.
#pragma once

#include "../platform/Guids.h"
#include "../platform/Library.h"

// The firmware class the resource table is searched for.
DEFINE_GUID_CONST(gAlternateLogoFwClassGuid, 0x12B99262, 0x648C, 0x4365, 0xBA, 0xFD, 0xEB, 0x86, 0x9F, 0xB7, 0xEB, 0x47);
// The firmware file whose raw section holds the default certificate data.
DEFINE_GUID_CONST(gDefaultCertFileGuid, 0x9F4F421C, 0xCE02, 0x42C1, 0x92, 0xFB, 0xCF, 0x26, 0xC5, 0x2B, 0x95, 0x26);

// FALSE at once when the check is built off; otherwise the resource-table
// test, then the certificate tests. Nothing is cached: every call reads the
// table, the variable and the file anew.
BOOLEAN HasDefaultCertificate(VOID);

// The system resource table lists a resource of the alternate-logo class.
BOOLEAN EsrtHasAlternateLogoClass(VOID);
// The certificate is in dbDefault, or in the default-certificate file.
BOOLEAN IsDefaultCertificatePresent(VOID);
// The certificate is the first signature of one of dbDefault's lists.
BOOLEAN DbDefaultHasCertificate(VOID);
// SHA-256 of Length bytes at Data through EFI_HASH2_PROTOCOL. Without the
// protocol, its LocateProtocol status; a failing hash, EFI_ABORTED.
EFI_STATUS ComputeSha256(const VOID* Data, UINTN Length, UINT8* Digest);
