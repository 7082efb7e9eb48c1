// Between the device list readers and the device opener.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vort/win/File.h"

namespace vort::device {

// The first word of a simulated device list's CD-ROM interface lines.
inline constexpr char kSimulatedCdromTag[] = "CDROM";

// The lines of the simulated device list that name something (CR, empty lines and '#' comments
// dropped); false when the file cannot be read or holds "!unavailable".
bool ReadSimulatedLines(const std::string& path, std::vector<std::string>& lines);

// Opens "\\?\<name>" when it is a CD-ROM interface path: 0 with the device, else the error.
DWORD OpenCdromInterface(const std::string& name, DWORD access, std::unique_ptr<DeviceFile>& out);

}  // namespace vort::device
