// Whole files for the key store's file operations: read only (a missing input is never made),
// written binary and replacing. Paths are in the system code page and map into the machine root.
#pragma once

#include <string>
#include <vector>

namespace keyctl {

enum class FileRead { Ok, Missing, NotOpened };

// Missing: no such file; NotOpened: it exists but cannot be opened or read (a folder, no right).
FileRead ReadFileBytes(const std::string& ansiPath, std::vector<unsigned char>& bytes);
// False when the file cannot be opened or written.
bool WriteFileBytes(const std::string& ansiPath, const unsigned char* data, size_t length);

}  // namespace keyctl
