// What the signing and envelope operations of the SM2 and the PKCS#11 side share: Base64 into the
// caller's output, the packed three-part container, and plain data handed back to the caller.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Base64 of the bytes into the caller's output (only the length with a null output).
int32_t EncodeOut(const BYTE* data, size_t len, char* out, int32_t* outLen);

// The packed container of three parts.
int32_t Pack(const BYTE* p1, size_t n1, const BYTE* p2, size_t n2, const BYTE* p3, size_t n3,
             std::vector<BYTE>& packed);

// The length to the caller, and the bytes when the output is not null.
void GiveOut(const BYTE* data, size_t len, unsigned char* out, int32_t* outLen);
