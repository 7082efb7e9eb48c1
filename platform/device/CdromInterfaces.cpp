// CD-ROM interfaces and their pass-through: an interface path opened with CreateFileA is a
// handle whose IOCTL_SCSI_PASS_THROUGH_DIRECT requests go out as SG_IO on the interface's
// SCSI generic node. Vendor commands on a real drive need CAP_SYS_RAWIO.
#include "vort/device/CdromInterfaces.h"

#include <fcntl.h>
#include <libudev.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "CdromInternal.h"
#include "ntddscsi.h"
#include "vort/device/PresentDevices.h"
#include "vort/win/File.h"
#include "winerror.h"

#ifndef ERROR_IO_DEVICE
// Stands in where winerror.h does not define the code.
#define ERROR_IO_DEVICE 1117L
#endif

namespace fs = std::filesystem;

namespace vort::device {
namespace {

// Trims both ends and turns inner spaces into underscores, so that " DVD RAM \n" gives "DVD_RAM".
// Null and all-blank input give an empty string. A second pass changes nothing, which matters
// because ReadUdev cleans its values and CdromInterfacePath cleans them again.
std::string Field(const char* raw) {
    std::string s = raw ? raw : "";
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    s = s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
}

// Each interface line is the tag, the path and the sg node, parted by blanks, so neither value can
// hold a blank itself. Lines with another first word, or with fewer than three words, are passed
// over without failing the read.
bool ReadSimulated(const std::string& path, std::vector<CdromInterface>& out) {
    std::vector<std::string> lines;
    if (!ReadSimulatedLines(path, lines)) return false;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string tag;
        CdromInterface i;
        if (!(in >> tag) || tag != kSimulatedCdromTag) continue;
        if (in >> i.path >> i.sgNode) out.push_back(std::move(i));
    }
    return true;
}

// Adds every block device marked ID_CDROM=1 that has a SCSI parent and a generic node. A false
// result means that udev could not be asked; true with nothing added means that there is no such
// drive.
bool ReadUdev(std::vector<CdromInterface>& out) {
    udev* u = udev_new();
    if (!u) return false;
    udev_enumerate* e = udev_enumerate_new(u);
    bool ok = e && udev_enumerate_add_match_subsystem(e, "block") >= 0 &&
              udev_enumerate_add_match_property(e, "ID_CDROM", "1") >= 0 && udev_enumerate_scan_devices(e) >= 0;
    std::vector<std::pair<std::string, CdromInterface>> found;
    if (ok) {
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            if (!d) continue;
            // The parent belongs to d and gets no unref of its own. It must not be used after d is
            // released.
            udev_device* scsi = udev_device_get_parent_with_subsystem_devtype(d, "scsi", "scsi_device");
            const char* name = udev_device_get_sysname(d);
            if (scsi && name) {
                CdromInterface i;
                i.path = CdromInterfacePath(Field(udev_device_get_sysattr_value(scsi, "vendor")),
                                            Field(udev_device_get_sysattr_value(scsi, "model")),
                                            Field(udev_device_get_sysattr_value(scsi, "rev")), name);
                // With the error code, a missing scsi_generic directory gives an empty loop
                // instead of an exception. The node then stays empty and the drive is left out,
                // since requests could not be sent to it.
                std::error_code ec;
                for (const auto& sg : fs::directory_iterator(fs::path(udev_device_get_syspath(scsi)) / "scsi_generic", ec))
                    i.sgNode = "/dev/" + sg.path().filename().string();
                if (!i.sgNode.empty()) found.emplace_back(name, std::move(i));
            }
            udev_device_unref(d);
        }
    }
    if (e) udev_enumerate_unref(e);
    udev_unref(u);
    // Stable order: sr0 before sr1 before sr10.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        // Length decides first: "sr2" has three characters and "sr10" four, so sr2 comes first,
        // where plain text order would put sr10 before it.
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
    });
    for (auto& f : found) out.push_back(std::move(f.second));
    return ok;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 0x7F may be.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// One open interface: pass-through requests become SG_IO on the node.
class ScsiGenericDevice : public DeviceFile {
public:
    // Takes over the descriptor, which the destructor closes; the caller must not close it.
    explicit ScsiGenericDevice(int fd) : fd_(fd) {}
    ~ScsiGenericDevice() override { ::close(fd_); }

    // Checks a copy of the request, runs it, then writes the updated block and any sense data to
    // out. Up to and including a failed ioctl, neither out nor *returned is touched.
    DWORD Control(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* returned) override {
        if (code != IOCTL_SCSI_PASS_THROUGH_DIRECT) return ERROR_INVALID_FUNCTION;
        if (in == nullptr || out == nullptr || inSize < sizeof(SCSI_PASS_THROUGH_DIRECT) ||
            outSize < sizeof(SCSI_PASS_THROUGH_DIRECT))
            return ERROR_INVALID_PARAMETER;
        // The byte pointer need not be aligned for the structure, and a copy stays intact even if
        // in and out are the same buffer.
        SCSI_PASS_THROUGH_DIRECT req;
        std::memcpy(&req, in, sizeof req);
        if (req.Length != sizeof req || req.CdbLength == 0 || req.CdbLength > sizeof req.Cdb ||
            req.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED || (req.DataTransferLength != 0 && req.DataBuffer == nullptr))
            return ERROR_INVALID_PARAMETER;
        // The sense buffer must lie inside the output block.
        const bool senseFits = req.SenseInfoLength != 0 && req.SenseInfoOffset >= sizeof req &&
                               uint64_t{req.SenseInfoOffset} + req.SenseInfoLength <= outSize;
        // SenseInfoLength is a single byte, so 255 holds the longest sense data a caller can ask
        // for.
        unsigned char sense[255] = {};
        sg_io_hdr_t hdr{};
        hdr.interface_id = 'S';
        hdr.cmd_len = req.CdbLength;
        hdr.cmdp = req.Cdb;
        // A transfer length of zero overrules DataIn. An unspecified direction is run as a read
        // from the device.
        hdr.dxfer_direction = req.DataTransferLength == 0            ? SG_DXFER_NONE
                              : req.DataIn == SCSI_IOCTL_DATA_IN      ? SG_DXFER_FROM_DEV
                              : req.DataIn == SCSI_IOCTL_DATA_OUT     ? SG_DXFER_TO_DEV
                                                                      : SG_DXFER_FROM_DEV;
        hdr.dxfer_len = req.DataTransferLength;
        hdr.dxferp = req.DataBuffer;
        hdr.sbp = sense;
        // A sense area that does not fit does not fail the request; the command runs without
        // asking for sense data. The test above adds in 64 bits because offset 0xFFFFFFF0 plus
        // length 32 would wrap to 16 in 32 bits and seem to fit.
        hdr.mx_sb_len = senseFits ? req.SenseInfoLength : 0;
        // Seconds become milliseconds in 64 bits and are then capped: 5000000 s would be
        // 5000000000 ms, more than the 32-bit timeout field can hold.
        const uint64_t ms = uint64_t{req.TimeOutValue} * 1000u;
        hdr.timeout = static_cast<unsigned>(std::min<uint64_t>(ms, 0xFFFFFFFFu));
        if (::ioctl(fd_, SG_IO, &hdr) != 0) return ERROR_IO_DEVICE;
        req.ScsiStatus = hdr.status;
        // Reports the bytes really moved: 2048 requested with a residue of 48 gives 2000. A
        // negative residue, or one above the requested length, is ignored and the full length
        // reported.
        req.DataTransferLength = hdr.resid > 0 && static_cast<unsigned>(hdr.resid) <= hdr.dxfer_len
                                     ? hdr.dxfer_len - static_cast<unsigned>(hdr.resid)
                                     : hdr.dxfer_len;
        // The sense area starts at or after the end of the request block, so this copy and the
        // next cannot overwrite each other.
        if (senseFits) std::memcpy(out + req.SenseInfoOffset, sense, std::min<size_t>(hdr.sb_len_wr, req.SenseInfoLength));
        std::memcpy(out, &req, sizeof req);
        *returned = sizeof req;
        // The command did not reach the target, or the adapter failed it.
        if (hdr.host_status != 0 || hdr.driver_status != 0) {
            // A status of 0 would read as success to a caller that looks only at the block, so it
            // is replaced by 0xFF. A nonzero status from the target is kept.
            if (req.ScsiStatus == 0) out[offsetof(SCSI_PASS_THROUGH_DIRECT, ScsiStatus)] = 0xFF;
            return ERROR_IO_DEVICE;
        }
        return 0;
    }

private:
    int fd_;
};

}  // namespace

// The kernel name serves as the instance part, which keeps the paths of two drives of the same
// model and revision apart.
std::string CdromInterfacePath(const std::string& vendor, const std::string& model, const std::string& revision,
                               const std::string& kernelName) {
    return "\\\\?\\scsi#cdrom&ven_" + Field(vendor.c_str()) + "&prod_" + Field(model.c_str()) + "&rev_" +
           Field(revision.c_str()) + "#" + kernelName + "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
}

// Once the simulated list exists it decides alone: if it cannot be read or says it is unavailable,
// the result is false, with no fallback to udev.
bool EnumerateCdromInterfaces(std::vector<CdromInterface>& out) {
    out.clear();
    const std::string sim = SimulatedDeviceListPath();
    struct stat st{};
    if (stat(sim.c_str(), &st) == 0) return ReadSimulated(sim, out);
    return ReadUdev(out);
}

DWORD OpenCdromInterface(const std::string& name, DWORD access, std::unique_ptr<DeviceFile>& out) {
    std::vector<CdromInterface> list;
    if (!EnumerateCdromInterfaces(list)) return ERROR_FILE_NOT_FOUND;
    // The name arrives without its "\\?\" prefix, which is put back here because listed paths
    // carry it. Both sides are lowered, so case does not matter.
    const std::string wanted = Lower("\\\\?\\" + name);
    for (const CdromInterface& i : list) {
        if (Lower(i.path) != wanted) continue;
        const bool write = (access & GENERIC_WRITE) != 0;
        // Only GENERIC_WRITE asks for a writable node. The first matching path settles the result;
        // if its node cannot be opened, no later entry is tried.
        const int fd = ::open(i.sgNode.c_str(), (write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        out = std::make_unique<ScsiGenericDevice>(fd);
        return 0;
    }
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace vort::device
