/*
 * Packs three byte parts into one container through CEvpTools, and hands bytes to a caller's
 * buffer either as Base64 or unchanged.
 */
#include "tokenapi/EnvelopeParts.h"

#include "tokenapi/keyaccess/Base64.h"
#include "tokenapi/keyaccess/EvpTools.h"

#include <cstring>

int32_t EncodeOut(const BYTE* data, size_t len, char* out, int32_t* outLen) {
    // The encoder reports through a long, so the int32_t behind outLen can't be passed directly;
    // on failure outLen keeps its old value.
    long n = 0;
    const int rv = Base64Encode(data, static_cast<long>(len), out, &n);
    if (rv == 0 && outLen != nullptr) *outLen = static_cast<int32_t>(n);
    return rv;
}

int32_t Pack(const BYTE* p1, size_t n1, const BYTE* p2, size_t n2, const BYTE* p3, size_t n3,
             std::vector<BYTE>& packed) {
    CEvpTools evp;
    // The first nonzero status skips the remaining steps and leaves packed untouched.
    int32_t rv = evp.SetSysKey(p1, static_cast<long>(n1));
    if (rv == 0) rv = evp.SetParam(p2, static_cast<long>(n2));
    if (rv == 0) rv = evp.SetEncData(p3, static_cast<long>(n3));
    if (rv == 0) rv = evp.Encode();
    if (rv != 0) return rv;
    long len = 0;
    // Called with null for the length, then again to fill the buffer; the final resize drops the
    // spare byte.
    evp.GetEvpDer(nullptr, &len);
    packed.assign(static_cast<size_t>(len) + 1, 0);
    evp.GetEvpDer(packed.data(), &len);
    packed.resize(static_cast<size_t>(len));
    return 0;
}

void GiveOut(const BYTE* data, size_t len, unsigned char* out, int32_t* outLen) {
    // Set even when out is null, so a caller can ask for the size first.
    if (outLen != nullptr) *outLen = static_cast<int32_t>(len);
    if (out != nullptr && len != 0) memcpy(out, data, len);
}
