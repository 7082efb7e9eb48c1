// What the CSP objects' methods share at the boundary beyond the text rules of EnrollTypeLib.h:
// the 16-bit form of a 32-bit code and the guard that keeps exceptions inside a method.
#pragma once

#include <cstdint>
#include <new>

#include "vort/com/Com.h"

namespace enrolhost {

// The 16-bit result of a 32-bit code: its low 16 bits, or 0xFFFF (-1) when those are 0 although
// the code is not (0x80000000, PKCS#11 vendor codes), so that no failure reads as success.
inline SHORT ShortResult(uint32_t code) {
    uint16_t low = static_cast<uint16_t>(code & 0xFFFF);
    if (code != 0 && low == 0) low = 0xFFFF;
    return static_cast<SHORT>(low);
}

// Runs a method's body; a memory shortage gives E_OUTOFMEMORY and any other exception E_FAIL.
template <class Body>
HRESULT Guarded(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace enrolhost
