// certpurge's work: the authority's 2004-2029 root (the program's resource "CER" 129) put into the
// machine's "Root" store, the clean-up of the user's "ROOT" store, and one summary box.
#pragma once

#include <string>

namespace certpurge {

// Installs the embedded root; false (after a box naming the failing step, when the last error
// says something) when it is missing, unreadable or cannot be added.
bool InstallRootCert();
// The summary's text (UTF-8): the installation's line, "\n", the clean-up's line.
std::string SummaryText(bool installed, bool cleaned);
// Both steps and the summary box; the program's exit code (0).
int Run();

}  // namespace certpurge
