// The one guard for calls into a PKCS#11 module: an entry point missing from the function list
// gives CKR_FUNCTION_NOT_SUPPORTED instead of a call, and a failing call leaves its name and
// answer in the debug log (an initialised module's C_Initialize answer is no failure).
#pragma once

#include "tokenapi/keyaccess/DebugLog.h"

#include <p11-kit/pkcs11.h>

template <class Fn, class... Args>
CK_RV P11Call(const char* name, Fn fn, Args... args) {
    if (fn == nullptr) {
        CKeyDebugLog::WriteLog1(name, __LINE__, "%s", "not in the module's function list");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    const CK_RV rv = fn(args...);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        CKeyDebugLog::WriteLog1(name, __LINE__, "返回值=0x%lx", static_cast<unsigned long>(rv));
    return rv;
}
#define P11_ON(list, fn, ...) P11Call(#fn, (list)->fn, __VA_ARGS__)
#define P11(fn, ...) P11_ON(m_pP11FunctionList, fn, __VA_ARGS__)
