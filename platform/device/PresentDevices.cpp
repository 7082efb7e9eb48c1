/*
 * Lists the devices present as sets of hardware IDs, either from a simulated list file or, if
 * there is none, from udev's USB devices. The file is looked for on every call, so it can come and
 * go while the program runs. Its line reader is shared with the CD-ROM interface list, and each
 * side picks out its own lines by their first word.
 */
#include "vort/device/PresentDevices.h"

#include "vort/MachineRoot.h"

#include "CdromInternal.h"

#include <libudev.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace vort::device {
namespace {

// The words of a line are the hardware IDs of one device, kept in the order written.
bool ReadSimulated(const std::string& path, std::vector<PresentDevice>& out) {
    std::vector<std::string> lines;
    if (!ReadSimulatedLines(path, lines)) return false;
    for (const std::string& line : lines) {
        // CD-ROM interface lines belong to the interface list (CdromInterfaces.h).
        if (line.rfind(std::string(kSimulatedCdromTag) + " ", 0) == 0) continue;
        std::istringstream in(line);
        PresentDevice d;
        for (std::string id; in >> id;) d.hardwareIds.push_back(id);
        // A line of blanks alone gets past the line reader but yields no ID, so it is dropped
        // here.
        if (!d.hardwareIds.empty()) out.push_back(std::move(d));
    }
    return true;
}

std::string Upper(const char* s) {
    std::string r = s ? s : "";
    for (char& c : r) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return r;
}

// A four-digit hex field as udev gives it ("5448"); anything else is not used.
bool HexField(const char* s) {
    if (!s || strlen(s) != 4) return false;
    for (int i = 0; i < 4; ++i)
        if (!isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

bool ReadUdev(std::vector<PresentDevice>& out) {
    udev* u = udev_new();
    if (!u) return false;
    udev_enumerate* e = udev_enumerate_new(u);
    bool ok = e && udev_enumerate_add_match_subsystem(e, "usb") >= 0 && udev_enumerate_scan_devices(e) >= 0;
    if (ok) {
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            if (!d) continue;
            const char* type = udev_device_get_devtype(d);
            const char* vid = udev_device_get_sysattr_value(d, "idVendor");
            const char* pid = udev_device_get_sysattr_value(d, "idProduct");
            const char* rev = udev_device_get_sysattr_value(d, "bcdDevice");
            // Interfaces of a USB device are listed in the same subsystem and are excluded by
            // type. HexField also refuses null, so an absent attribute ends the matter here.
            if (type && strcmp(type, "usb_device") == 0 && HexField(vid) && HexField(pid)) {
                PresentDevice p;
                const std::string base = "USB\\VID_" + Upper(vid) + "&PID_" + Upper(pid);
                // The most specific ID comes first and the one without revision last;
                // DeviceWatcher takes the last as the device's identity. Vendor 5448 and product
                // 0001 give "USB\VID_5448&PID_0001". A missing revision costs only the first ID.
                if (HexField(rev)) p.hardwareIds.push_back(base + "&REV_" + Upper(rev));
                p.hardwareIds.push_back(base);
                out.push_back(std::move(p));
            }
            udev_device_unref(d);
        }
    }
    if (e) udev_enumerate_unref(e);
    udev_unref(u);
    return ok;
}

}  // namespace

bool ReadSimulatedLines(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    std::ifstream f(path);
    if (!f) return false;
    std::string line;
    while (std::getline(f, line)) {
        // The CR goes first so that the tests below also work on files with CRLF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The marker counts wherever it stands in the file; lines collected before it remain in
        // the vector, so callers must heed the result.
        if (line == "!unavailable") return false;
        if (line.empty() || line[0] == '#') continue;
        lines.push_back(line);
    }
    return true;
}

std::string SimulatedDeviceListPath() { return vort::MachineRoot() + "/devices/present.txt"; }

bool EnumeratePresentDevices(std::vector<PresentDevice>& out) {
    out.clear();
    const std::string sim = SimulatedDeviceListPath();
    struct stat st{};
    if (stat(sim.c_str(), &st) == 0) return ReadSimulated(sim, out);
    return ReadUdev(out);
}

}  // namespace vort::device
