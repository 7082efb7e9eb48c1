// The control's log "E:\Pfxctl.log" (<root>/drive_e/Pfxctl.log), written only where that folder
// exists: one line per entry, "<local time>  >>  <method>:<entry>  <text>\r\n", the file made
// readable by the user alone. No caller passes a PFX text or a password.
#pragma once

#include <string>

namespace pfxctl {

std::string ControlLogPath();
void WriteControlLog(const char* method, int entry, const std::string& text);

}  // namespace pfxctl
