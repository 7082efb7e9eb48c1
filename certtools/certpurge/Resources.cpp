// certpurge's resource table: the authority's 2004-2029 root as "CER" 129 (the built-in stand-in,
// or a deployment's own file, see cryptoClass/BuiltinCerts.h).
#include <windows.h>

#include "cryptoClass/BuiltinCerts.h"

VORT_MODULE_RESOURCES {
    static const VortResource r[] = {
        {"CER", MAKEINTRESOURCEA(129), vort::builtin::VortPublicRootCert_2004_2029.data,
         static_cast<DWORD>(vort::builtin::VortPublicRootCert_2004_2029.length)},
    };
    *count = sizeof r / sizeof r[0];
    return r;
}
