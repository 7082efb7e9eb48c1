// UuidCreate, UuidToStringA, RpcStringFreeA: version 4 UUIDs from the cryptographic generator.
#include <rpc.h>

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns 16 random bytes into a UUID, formats a UUID as text and releases that text. The string
// from UuidToStringA is a malloc block owned by the caller, so it has to go back through
// RpcStringFreeA, which calls the matching free and nulls the caller's pointer.
RPC_STATUS RPC_ENTRY UuidCreate(UUID* Uuid) {
    if (!Uuid) return RPC_S_INVALID_ARG;
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return RPC_S_UUID_NO_ADDRESS;
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // Bytes are joined high byte first, which puts the version nibble at the top of Data3: b[6] =
    // 0x4a and b[7] = 0xbc give 0x4abc.
    Uuid->Data1 = (static_cast<DWORD>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    Uuid->Data2 = static_cast<WORD>((b[4] << 8) | b[5]);
    Uuid->Data3 = static_cast<WORD>((b[6] << 8) | b[7]);
    memcpy(Uuid->Data4, b + 8, 8);
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid) {
    if (!Uuid || !StringUuid) return RPC_S_INVALID_ARG;
    // 32 hex digits, 4 hyphens and the terminating null.
    char* text = static_cast<char*>(malloc(37));
    if (!text) return RPC_S_OUT_OF_MEMORY;
    const BYTE* d = Uuid->Data4;
    snprintf(text, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(Uuid->Data1),
             Uuid->Data2, Uuid->Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    *StringUuid = reinterpret_cast<RPC_CSTR>(text);
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcStringFreeA(RPC_CSTR* String) {
    if (!String) return RPC_S_INVALID_ARG;
    free(*String);
    *String = nullptr;
    return RPC_S_OK;
}
