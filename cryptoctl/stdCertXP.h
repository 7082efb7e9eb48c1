// stdCertXP: shows one certificate in the system's certificate view dialog ("cryptui.dll",
// loaded by name), modal on the calling thread and without an owner window, titled by the
// certificate's key usage. It keeps no state.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>

class stdCertXP {
public:
    virtual ~stdCertXP() = default;

    // 0 when the dialog was shown and closed; -1 when its function is missing or fails; -6002
    // without a certificate; the system code when "cryptui.dll" cannot be loaded. The start page
    // is the index of the first page shown.
    static std::int32_t ViewCert(const CERT_CONTEXT* cert, int startPage);
};
