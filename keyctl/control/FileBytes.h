// Whole files for the key store's file operations: read only (a missing input is never made),
// written binary and replacing. Paths are in the system code page; a page's path is mapped
// confined to the drive folders (and refused outside them), a path the user chose in a dialog
// as it stands.
#pragma once

#include <string>
#include <vector>

namespace keyctl {

enum class FileRead { Ok, Missing, NotOpened, Refused };
// Who named the path: a page (outside input) or the user in a dialog.
enum class PathFrom { Page, User };

// Missing: no such file; NotOpened: it exists but cannot be opened or read (a folder, no right);
// Refused: a page named a path outside the drive folders (nothing is looked at).
FileRead ReadFileBytes(const std::string& ansiPath, std::vector<unsigned char>& bytes, PathFrom from = PathFrom::Page);
// False when the page's path is refused or the file cannot be opened or written.
bool WriteFileBytes(const std::string& ansiPath, const unsigned char* data, size_t length);

}  // namespace keyctl
