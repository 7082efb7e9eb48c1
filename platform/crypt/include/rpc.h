// RPC UUID functions: new random UUIDs (version 4) and their text form.
#pragma once

#include <windows.h>

typedef GUID UUID;
typedef long RPC_STATUS;
typedef unsigned char* RPC_CSTR;

#define RPC_S_OK 0L
#define RPC_S_OUT_OF_MEMORY 14L
#define RPC_S_INVALID_ARG 87L
#define RPC_S_UUID_LOCAL_ONLY 1824L
#define RPC_S_UUID_NO_ADDRESS 1739L

#ifndef RPC_ENTRY
#define RPC_ENTRY
#endif

RPC_STATUS RPC_ENTRY UuidCreate(UUID* Uuid);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower-case hex; free it with RpcStringFreeA.
RPC_STATUS RPC_ENTRY UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid);
RPC_STATUS RPC_ENTRY RpcStringFreeA(RPC_CSTR* String);
