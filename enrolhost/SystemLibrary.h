// Where a driver or module that a page or a key-type record names may be loaded from: only a
// bare file name (no separator, drive or "..") of a library in the system directory.
#pragma once

#include <string>

namespace enrolhost {

// The full path of that library (letter case ignored; a name without an extension also as
// name.dll), or an empty path for a name with a path part or one not found there.
std::string SystemLibraryPath(const std::string& name);

}  // namespace enrolhost
