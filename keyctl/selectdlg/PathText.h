// Texts at keyctl's boundaries: script strings become text of the system code page (GBK); a path
// in that code page becomes a path of this system (UTF-8, Windows forms mapped into the machine
// root) before it reaches the file system. A path a page gives is mapped confined (drive paths
// only, see vort::MapPageFilePath); a path the user chose in a dialog or a setting names is not.
#pragma once

#include <string>

namespace keyctl {

std::string FileSystemPath(const std::string& ansiPath);
// The confined mapping of a page's path; false when the page may not name it.
bool PageFilePath(const std::string& ansiPath, std::string& hostPath);
// UTF-8 of a text in the system code page.
std::string Utf8FromAnsi(const std::string& ansi);

}  // namespace keyctl
