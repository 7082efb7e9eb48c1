// Utilities of the CSP enrollment classes: a new key-container name and the hex text of binary
// data written into log messages. (The key lookup by certificate serial joins CTools later.)
#pragma once

#include <cstdint>
#include <string>

namespace QORIPC {

// 36 upper-case characters from a new GUID, without braces; name unchanged when none can be made.
void CreateContainerName(std::u16string& name);

// "0x01 0xAB" for the bytes 01 AB; "NULL" for no bytes.
std::string HexDump(const uint8_t* data, uint32_t length);

}  // namespace QORIPC
