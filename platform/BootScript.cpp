// S3 boot-script library set-up and teardown: the table, its two published
// addresses and the ready-to-lock notification.
#include "BootScript.h"

#include "Guard.h"
#include "Protocols.h"
#include "Library.h"

namespace {

// Null until set-up. It must be set before the notify event exists and stay set until Unpublish
// has compared against it.
BOOT_SCRIPT_TABLE_HEADER* mTable = nullptr;
// TRUE only for a table allocated by CreateAndPublishTable; the teardown leaves an adopted one
// published and allocated.
BOOLEAN mOwnsTable = FALSE;
EFI_EVENT mReadyToLockEvent = nullptr;
VOID* mReadyToLockRegistration = nullptr;

UINT64 AddressOf(const VOID* Pointer) { return static_cast<UINT64>(reinterpret_cast<UINTN>(Pointer)); }

// Runs when a ready-to-lock interface appears (and once at registration).
// Locking is idempotent, so the event stays open until the teardown.
VOID EFIAPI OnReadyToLock(EFI_EVENT Event, VOID* Context) {
  (void)Event;
  (void)Context;
  VOID* Interface = nullptr;
  // The call at registration can come before the protocol is installed; the failed lookup then
  // leaves the table unlocked.
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &Interface))) return;
  // An adopted table is known only by its address, so its signature is tested before the byte is
  // written.
  if (mTable != nullptr && mTable->Signature == BootScriptTableSignature) mTable->Locked = 1;
}

// Clears a published address, but only while it still names our table.
VOID Unpublish(UINTN Token) {
  if (PcdGetEx64(&gBootScriptTokenSpaceGuid, Token) == AddressOf(mTable)) {
    PcdSetEx64S(&gBootScriptTokenSpaceGuid, Token, 0);
  }
}

// All or nothing: the globals change only once both addresses are published, and until then Table
// frees the pool on an early return.
EFI_STATUS CreateAndPublishTable() {
  PoolBuffer Table(AllocateZeroPool(BootScriptTableCapacity));
  if (!Table) return EFI_OUT_OF_RESOURCES;
  auto* Header = Table.As<BOOT_SCRIPT_TABLE_HEADER>();
  Header->Signature = BootScriptTableSignature;
  Header->Version = BootScriptTableVersion;
  Header->Locked = 0;
  Header->HeaderLength = sizeof(BOOT_SCRIPT_TABLE_HEADER);
  // No entries yet: 24 of the 512 bytes are in use.
  Header->TableLength = sizeof(BOOT_SCRIPT_TABLE_HEADER);
  Header->Capacity = BootScriptTableCapacity;

  const UINT64 Address = AddressOf(Header);
  EFI_STATUS Status = PcdSetEx64S(&gBootScriptTokenSpaceGuid, PcdTokenBootScriptTable, Address);
  if (EFI_ERROR(Status)) return Status;
  Status = PcdSetEx64S(&gBootScriptTokenSpaceGuid, PcdTokenBootScriptPrivate, Address);
  if (EFI_ERROR(Status)) {
    // Table is freed on return, so the address already published would otherwise dangle.
    PcdSetEx64S(&gBootScriptTokenSpaceGuid, PcdTokenBootScriptTable, 0);
    return Status;
  }
  mTable = static_cast<BOOT_SCRIPT_TABLE_HEADER*>(Table.Release());
  mOwnsTable = TRUE;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI S3BootScriptLibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  if (gBS == nullptr) return EFI_NOT_READY;
  // A repeated call must not register a second event.
  if (mTable != nullptr) return EFI_SUCCESS;  // already set up

  // A table published by another module is shared, never freed here.
  const UINT64 Existing = PcdGetEx64(&gBootScriptTokenSpaceGuid, PcdTokenBootScriptTable);
  if (Existing != 0) {
    mTable = reinterpret_cast<BOOT_SCRIPT_TABLE_HEADER*>(static_cast<UINTN>(Existing));
    mOwnsTable = FALSE;
  } else {
    EFI_STATUS Status = CreateAndPublishTable();
    if (EFI_ERROR(Status)) return Status;
  }

  // Signalled once on creation, so a protocol installed earlier still locks the table.
  mReadyToLockEvent = EfiCreateProtocolNotifyEvent(&gEfiDxeSmmReadyToLockProtocolGuid, TPL_CALLBACK, OnReadyToLock,
                                                   nullptr, &mReadyToLockRegistration);
  return mReadyToLockEvent != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI S3BootScriptLibDeinitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  // Closed first, so OnReadyToLock cannot run on a table being freed.
  if (mReadyToLockEvent != nullptr && gBS != nullptr) gBS->CloseEvent(mReadyToLockEvent);
  mReadyToLockEvent = nullptr;
  mReadyToLockRegistration = nullptr;

  if (mOwnsTable && mTable != nullptr) {
    // Both addresses are withdrawn before the pool they name is freed.
    Unpublish(PcdTokenBootScriptTable);
    Unpublish(PcdTokenBootScriptPrivate);
    FreePool(mTable);
  }
  // Null again, so a later initialize starts afresh.
  mTable = nullptr;
  mOwnsTable = FALSE;
  return EFI_SUCCESS;
}
