// CD-ROM device interfaces (GUID_DEVINTERFACE_CDROM) with their paths in Windows form, and the
// SCSI generic node that answers each one's pass-through requests.
//
// From the running system: libudev block devices with ID_CDROM, in the order of their kernel
// names (sr0, sr1, ...); the path is
//     \\?\scsi#cdrom&ven_<vendor>&prod_<model>&rev_<revision>#<kernel name>#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}
// with vendor, model and revision from sysfs, trimmed, blanks as "_"; the node is the /dev/sg*
// of the same SCSI device.
//
// In tests: the simulated device list (SimulatedDeviceListPath()) when it exists, whose lines
//     CDROM <interface path> <node path>
// name the interfaces in order (the present-device list skips them).
#pragma once

#include <string>
#include <vector>

namespace vort::device {

struct CdromInterface {
    std::string path;    // "\\?\scsi#cdrom&ven_...", as SetupAPI gives it
    std::string sgNode;  // "/dev/sg1", or the simulated node's file
};

// The CD-ROM interfaces in enumeration order; false when no list can be had.
bool EnumerateCdromInterfaces(std::vector<CdromInterface>& out);

// The interface path of a drive with these sysfs texts (trimmed, blanks as "_", lower case kept
// as given).
std::string CdromInterfacePath(const std::string& vendor, const std::string& model, const std::string& revision,
                               const std::string& kernelName);

}  // namespace vort::device
