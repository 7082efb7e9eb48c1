// Texts at keyctl's boundaries: script strings become text of the system code page (GBK); a path
// in that code page becomes a path of this system (UTF-8, Windows forms mapped into the machine
// root) before it reaches the file system.
#pragma once

#include <string>

namespace keyctl {

std::string FileSystemPath(const std::string& ansiPath);
// UTF-8 of a text in the system code page.
std::string Utf8FromAnsi(const std::string& ansi);

}  // namespace keyctl
