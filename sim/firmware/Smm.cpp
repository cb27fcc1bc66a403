// SMM base and the SMM system table. The board decides whether the protocol
// exists and whether the driver runs inside SMM; inside SMM the driver gets
// an SMM system table with its own handle database and pool.
#include "sim/firmware/Services.h"

namespace sim {

namespace {

// Supplies the callbacks behind the SMM base protocol and the SMM system table, and FillSmm, which
// stores them there and so has to run before a driver calls through either. The callbacks take no
// state from the table: they reach the simulator through Firmware::current(), dereferenced without
// a check, so a Firmware must be current during each call. Apart from SmmCpuIo, a callback traces
// its name, does or refuses the work, and returns through Exit, which traces the status. Protocol
// services work on smm_handles(), pool services on pool() with the tag "smm".
Firmware& Fw() { return *Firmware::current(); }

// Accepts null, because callers trace the GUID before anything has checked it.
std::string G(const EFI_GUID* g) { return g ? FormatGuid(*g) : "NULL"; }

// The status argument is evaluated before the body runs, so whatever the wrapped operation traces
// lands between the call line and this result line.
EFI_STATUS Exit(const char* name, EFI_STATUS s) {
  Fw().TraceResult(name, s);
  return s;
}

EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL*, BOOLEAN* in_smram) {
  Fw().TraceCall("SmmBase2.InSmm", "");
  // The output pointer is tested before the mode is looked at, and a null one still leaves a
  // result in the trace.
  if (in_smram == nullptr) return Exit("SmmBase2.InSmm", EFI_INVALID_PARAMETER);
  *in_smram = Fw().smm_mode() == SmmMode::Inside ? TRUE : FALSE;
  return Exit("SmmBase2.InSmm", EFI_SUCCESS);
}

EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2** smst) {
  Fw().TraceCall("SmmBase2.GetSmstLocation", "");
  if (smst == nullptr) return Exit("SmmBase2.GetSmstLocation", EFI_INVALID_PARAMETER);
  // Outside SMM the call fails and leaves *smst as it was, so a caller has to test the status
  // before using the pointer.
  if (Fw().smm_mode() != SmmMode::Inside) return Exit("SmmBase2.GetSmstLocation", EFI_UNSUPPORTED);
  *smst = Fw().smst();
  return Exit("SmmBase2.GetSmstLocation", EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2*, const EFI_GUID* g, VOID*, UINTN) {
  Fw().TraceCall("SmmInstallConfigurationTable", G(g));
  return Exit("SmmInstallConfigurationTable", EFI_UNSUPPORTED);
}

// The size is traced first, so a failing request still shows what was asked for. The "smm" tag
// goes with the request to the pool.
EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  Fw().TraceCall("SmmAllocatePool", "size=" + std::to_string(size));
  return Exit("SmmAllocatePool", Fw().pool().Allocate(type, size, buffer, "smm"));
}

EFI_STATUS EFIAPI SmmFreePool(VOID* buffer) {
  Fw().TraceCall("SmmFreePool", "");
  // Passes the same tag as SmmAllocatePool, so the pool is told that both requests come from the
  // SMM side.
  return Exit("SmmFreePool", Fw().pool().Free(buffer, "smm"));
}

EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*) {
  Fw().TraceCall("SmmAllocatePages", "");
  // Page requests fail whatever their size, and the address argument is not written. Drivers have
  // to use the pool instead.
  return Exit("SmmAllocatePages", EFI_OUT_OF_RESOURCES);
}

EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS, UINTN) {
  Fw().TraceCall("SmmFreePages", "");
  // Follows from SmmAllocatePages: it never hands out pages, so there are none to give back.
  return Exit("SmmFreePages", EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI SmmStartupThisAp(VOID(EFIAPI*)(VOID*), UINTN, VOID*) {
  Fw().TraceCall("SmmStartupThisAp", "");
  return Exit("SmmStartupThisAp", EFI_INVALID_PARAMETER);  // one processor only
}

EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE* h, const EFI_GUID* g, EFI_INTERFACE_TYPE t, VOID* i) {
  Fw().TraceCall("SmmInstallProtocolInterface", G(g));
  // Interface types other than native are refused before the database is touched, so *h stays
  // unchanged on this path.
  if (t != EFI_NATIVE_INTERFACE) return Exit("SmmInstallProtocolInterface", EFI_INVALID_PARAMETER);
  return Exit("SmmInstallProtocolInterface", Fw().smm_handles().Install(h, g, i));
}

EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE h, const EFI_GUID* g, VOID* i) {
  Fw().TraceCall("SmmUninstallProtocolInterface", G(g));
  return Exit("SmmUninstallProtocolInterface", Fw().smm_handles().Uninstall(h, g, i));
}

EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE h, const EFI_GUID* g, VOID** i) {
  Fw().TraceCall("SmmHandleProtocol", G(g));
  return Exit("SmmHandleProtocol", Fw().smm_handles().Handle(h, g, i));
}

EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID* g, EFI_SMM_NOTIFY_FN fn, VOID** r) {
  Fw().TraceCall("SmmRegisterProtocolNotify", G(g));
  // The callback and the registration output go straight to the SMM handle database; this wrapper
  // tests neither of them for null.
  return Exit("SmmRegisterProtocolNotify", Fw().smm_handles().RegisterNotifyFunction(g, fn, r));
}

EFI_STATUS EFIAPI SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID* g, VOID* k, UINTN* n, EFI_HANDLE* b) {
  Fw().TraceCall("SmmLocateHandle", G(g));
  return Exit("SmmLocateHandle", Fw().smm_handles().LocateHandle(t, g, k, n, b));
}

EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID* g, VOID* r, VOID** i) {
  Fw().TraceCall("SmmLocateProtocol", G(g));
  return Exit("SmmLocateProtocol", Fw().smm_handles().Locate(g, r, i));
}

EFI_STATUS EFIAPI SmiManage(const EFI_GUID*, const VOID*, VOID*, UINTN*) {
  Fw().TraceCall("SmiManage", "");
  // SmiHandlerRegister accepts no handler, so there is none that could take the interrupt.
  return Exit("SmiManage", EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2, const EFI_GUID* g, EFI_HANDLE*) {
  Fw().TraceCall("SmiHandlerRegister", G(g));
  return Exit("SmiHandlerRegister", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE) {
  Fw().TraceCall("SmiHandlerUnRegister", "");
  // No registration ever succeeds here, so no handle passed in can name a handler.
  return Exit("SmiHandlerUnRegister", EFI_INVALID_PARAMETER);
}

// One function stands in for reads and writes alike. It leaves the buffer alone and, unlike its
// neighbours, adds nothing to the trace.
EFI_STATUS EFIAPI SmmCpuIo(const VOID*, UINT32, UINT64, UINTN, VOID*) { return EFI_UNSUPPORTED; }

}  // namespace

// Fields that are not assigned here keep the values the caller gave them.
void FillSmm(EFI_SMM_SYSTEM_TABLE2* smst, EFI_SMM_BASE2_PROTOCOL* base) {
  base->InSmm = InSmm;
  base->GetSmstLocation = GetSmstLocation;
  smst->SmmInstallConfigurationTable = SmmInstallConfigurationTable;
  // The first pair is memory read and write, the second I/O read and write; all four slots refuse.
  smst->SmmIo = EFI_SMM_CPU_IO2_PROTOCOL{{SmmCpuIo, SmmCpuIo}, {SmmCpuIo, SmmCpuIo}};
  smst->SmmAllocatePool = SmmAllocatePool;
  smst->SmmFreePool = SmmFreePool;
  smst->SmmAllocatePages = SmmAllocatePages;
  smst->SmmFreePages = SmmFreePages;
  smst->SmmStartupThisAp = SmmStartupThisAp;
  smst->SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  smst->SmmUninstallProtocolInterface = SmmUninstallProtocolInterface;
  smst->SmmHandleProtocol = SmmHandleProtocol;
  smst->SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  smst->SmmLocateHandle = SmmLocateHandle;
  smst->SmmLocateProtocol = SmmLocateProtocol;
  smst->SmiManage = SmiManage;
  smst->SmiHandlerRegister = SmiHandlerRegister;
  smst->SmiHandlerUnRegister = SmiHandlerUnRegister;
}

}  // namespace sim
