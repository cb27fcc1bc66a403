// EFI_SMM_VARIABLE_PROTOCOL: the variable services as SMM code reaches them,
// installed in the SMM handle database. Each member takes the same
// arguments as the runtime service of the same name.
#pragma once

#include "Guids.h"

DEFINE_GUID_CONST(gEfiSmmVariableProtocolGuid, 0xED32D533, 0x99E6, 0x4209, 0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7);

struct EFI_SMM_VARIABLE_PROTOCOL {
  EFI_GET_VARIABLE SmmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME SmmGetNextVariableName;
  EFI_SET_VARIABLE SmmSetVariable;
  EFI_QUERY_VARIABLE_INFO SmmQueryVariableInfo;
};
static_assert(offsetof(EFI_SMM_VARIABLE_PROTOCOL, SmmGetVariable) == 0);
static_assert(offsetof(EFI_SMM_VARIABLE_PROTOCOL, SmmGetNextVariableName) == 8);
static_assert(offsetof(EFI_SMM_VARIABLE_PROTOCOL, SmmSetVariable) == 16);
static_assert(offsetof(EFI_SMM_VARIABLE_PROTOCOL, SmmQueryVariableInfo) == 24);
static_assert(sizeof(EFI_SMM_VARIABLE_PROTOCOL) == 32);
