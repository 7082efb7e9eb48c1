// Helpers shared by the file, profile, registry and library calls.
#pragma once

#include <string>
#include <vector>

#include "vort/win/Types.h"

namespace vort::pathimpl {

// The entry of dir whose name equals name without regard to ASCII case (an exact match wins);
// empty when there is none.
std::string FindNoCase(const std::string& dir, const std::string& name);

// The Win32 error for an errno of a call on path (ENOENT becomes ERROR_PATH_NOT_FOUND when the
// path's folder is missing, else ERROR_FILE_NOT_FOUND).
DWORD ErrorFromErrno(int err, const std::string& path);

// Sixteen hex digits naming the current machine root, for namespaces kept outside it (broadcast
// folders, shared-memory objects): the FNV-1a hash of its path.
std::string MachineRootKey();

// The non-empty parts of a path between separators ("a//b/" gives "a", "b").
std::vector<std::string> SplitOn(const std::string& path, char separator);

// The folder part of a plain path ("" when none).
std::string Folder(const std::string& path);

// Writes a file whole through a temporary file and a rename, so that readers never see half of
// it. An existing file keeps its permissions; a new one gets newFileMode. false with errno set on
// failure.
bool WriteFileAtomically(const std::string& path, const std::string& bytes, unsigned newFileMode = 0644);

// Reads a whole file; false with errno set when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& bytes);

}  // namespace vort::pathimpl
