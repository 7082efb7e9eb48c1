// Present devices with their hardware IDs in Windows form, for key detection: what the system
// asked SetupAPI for (all present devices, the hardware-ID property) is answered from libudev,
// or, in tests and demos, from a simulated device list under the machine root.
//
// Simulated device list: the file "devices/present.txt" under the machine root. When it exists it
// replaces libudev. One device per line, its hardware IDs separated by blanks, the most specific
// first (as Windows lists them), e.g.
//     USB\VID_5448&PID_0004&REV_0100 USB\VID_5448&PID_0004
// Empty lines and lines starting with '#' are skipped. A line "!unavailable" makes the device
// list unobtainable (EnumeratePresentDevices fails), as when the system cannot give one.
#pragma once

#include <string>
#include <vector>

namespace vort::device {

struct PresentDevice {
    // Hardware IDs, most specific first; USB devices read from udev give
    // "USB\VID_xxxx&PID_xxxx&REV_xxxx" and "USB\VID_xxxx&PID_xxxx" (upper-case hex).
    std::vector<std::string> hardwareIds;
};

// Path of the simulated device list under the current machine root.
std::string SimulatedDeviceListPath();

// Fills out with the present devices in enumeration order; false when no list can be had.
bool EnumeratePresentDevices(std::vector<PresentDevice>& out);

}  // namespace vort::device
