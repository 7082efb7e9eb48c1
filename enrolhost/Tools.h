// Utilities of the CSP enrollment classes: the key pair of a certificate found by its serial
// number, a new key-container name and the hex text of binary data written into log messages.
#pragma once

#include <cstdint>
#include <string>

#include "windows.h"
#include "wincrypt.h"

namespace QORIPC {

class CTools {
public:
    // Finds the certificate with this serial (any case) in the user's "MY" store and opens the CSP
    // container and key that its key-provider property names; without one, probes the container
    // the caller named for a key whose KP_CERTIFICATE has this serial (as given), exchange key
    // first. Returns 0 or the Windows code of the last failed call; the caller releases hProv and
    // hKey.
    static uint32_t CryptFindKey(const std::u16string& serial, std::u16string& cspName, std::u16string& containerName,
                                 uint16_t& keySpec, uint16_t& keyLength, HCRYPTPROV& hProv, HCRYPTKEY& hKey);
};

// 36 upper-case characters from a new GUID, without braces; name unchanged when none can be made.
void CreateContainerName(std::u16string& name);

// "0x01 0xAB" for the bytes 01 AB; "NULL" for no bytes.
std::string HexDump(const uint8_t* data, uint32_t length);

}  // namespace QORIPC
