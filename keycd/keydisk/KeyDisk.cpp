/*
 * Drives a USB-style CD-ROM key through vendor SCSI commands: it reports the key's state, sets its
 * four area sizes and writes an image file into one area. The three UKey functions at the end
 * search for the device anew on each call, run one operation on it and close it on return, so no
 * state is kept between calls. The operations work on a VendorTransport reference, and
 * PassThroughTransport turns their commands into pass-through requests. A failure at any step
 * comes back as 0, and success as 1.
 */
#include "keycd/keydisk/KeyDisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "keycd/keydisk/VendorTransport.h"
#include "ntddscsi.h"
#include "setupapi.h"
#include "vort/device/MachineFacts.h"
#include "vort/MachineRoot.h"
#include "vort/win/CodePage.h"
#include "vort/win/File.h"

namespace keydisk {
namespace {

constexpr uint32_t kSector = 512;
// 32 sectors of 512 bytes make 16384 bytes the largest transfer of one write command.
constexpr uint32_t kSectorsPerCommand = 32;
constexpr uint32_t kCommandTimeout = 2;      // seconds
constexpr uint32_t kWriteTimeout = 100;      // seconds
constexpr uint8_t kImageArea = 2;

// The pass-through request: the structure, 4 bytes of filler and the sense buffer.
struct PassThroughRequest {
    // The same block serves as input and output of the request, so sense data lands beside the
    // structure, at the offset given in SenseInfoOffset.
    SCSI_PASS_THROUGH_DIRECT sptd;
    ULONG filler;
    UCHAR sense[32];
};

// Owns the handle it is given and closes it when destroyed, so one handle must belong to one
// object.
class PassThroughTransport : public VendorTransport {
public:
    explicit PassThroughTransport(HANDLE h) : h_(h) {}
    ~PassThroughTransport() override { CloseHandle(h_); }

    bool SendVendorCommand(VendorCommand& c) override {
        PassThroughRequest req{};
        req.sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
        req.sptd.CdbLength = 10;
        req.sptd.SenseInfoLength = 24;
        req.sptd.SenseInfoOffset = offsetof(PassThroughRequest, sense);
        req.sptd.DataIn = c.dataIn ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
        req.sptd.DataTransferLength = c.length;
        req.sptd.DataBuffer = c.data;
        req.sptd.TimeOutValue = c.timeoutSeconds;
        std::memcpy(req.sptd.Cdb, c.cdb, sizeof c.cdb);
        DWORD returned = 0;
        const BOOL ok = DeviceIoControl(h_, IOCTL_SCSI_PASS_THROUGH_DIRECT, &req, sizeof req, &req, sizeof req,
                                        &returned, nullptr);
        // The driver puts the transferred byte count back here. The readers compare it with their
        // buffer size to detect a short reply.
        c.length = req.sptd.DataTransferLength;
        // DeviceIoControl can succeed although the device refused the command, for example with
        // status 2 (check condition), so both results count.
        return ok && req.sptd.ScsiStatus == 0;
    }

private:
    HANDLE h_;
};

// The command borrows the data pointer, so the buffer must stay alive until the command has been
// sent.
VendorCommand Vendor(uint8_t sub, bool dataIn, uint8_t* data, uint32_t length) {
    VendorCommand c;
    c.cdb[0] = 0xFF;
    std::memcpy(c.cdb + 1, "PRYM", 4);
    c.cdb[5] = sub;
    c.dataIn = dataIn;
    c.data = data;
    c.length = length;
    c.timeoutSeconds = kCommandTimeout;
    return c;
}

// Reads a little-endian word: 00 08 00 00 gives 2048. The top byte is widened to unsigned first,
// as shifting a byte of 0x80 or more by 24 would not fit a signed int.
uint32_t Le(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

// On failure info is left untouched, because the words are decoded after the whole 32-byte reply
// has been accepted.
bool ReadKeyInformation(VendorTransport& t, KeyInformation& info) {
    uint8_t buf[32] = {};
    VendorCommand c = Vendor(0x05, true, buf, sizeof buf);
    // A short reply is no information: the bytes it did not fill are not the key's.
    if (!t.SendVendorCommand(c) || c.length != sizeof buf) return false;
    uint32_t* const words[8] = {&info.w0, &info.w1, &info.w2, &info.w3, &info.w4, &info.w5, &info.w6, &info.w7};
    for (int i = 0; i < 8; ++i) *words[i] = Le(buf + 4 * i);
    return true;
}

// Callers test bit 0x08 of the result. As with the information words, flags changes only on a full
// reply.
bool ReadKeyFlags(VendorTransport& t, uint32_t& flags) {
    uint8_t buf[4] = {};
    VendorCommand c = Vendor(0x08, true, buf, sizeof buf);
    if (!t.SendVendorCommand(c) || c.length != sizeof buf) return false;
    flags = Le(buf);
    return true;
}

// The four area sizes, as 32-bit little-endian words in the order the key takes them.
bool SetAreaSizes(VendorTransport& t, const uint32_t sizes[4]) {
    // A size of 300 (0x12C) is sent as 2C 01 00 00, whatever the byte order of the host.
    uint8_t words[16] = {};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) words[4 * i + k] = static_cast<uint8_t>(sizes[i] >> (8 * k));
    VendorCommand c = Vendor(0x03, false, words, sizeof words);
    return t.SendVendorCommand(c);
}

// Writes 1 to 32 sectors to area 0 to 3 and refuses other values without sending anything. The
// start sector goes into the command big-endian, unlike the little-endian data words elsewhere:
// sector 32 becomes 00 00 00 20. The data must hold sectors * 512 bytes.
bool WriteAreaSectors(VendorTransport& t, uint8_t area, uint32_t firstSector, uint8_t* data, uint32_t sectors) {
    if (area > 3 || sectors == 0 || sectors > kSectorsPerCommand) return false;
    VendorCommand c;
    c.cdb[0] = 0xFE;
    c.cdb[1] = area;
    c.cdb[2] = static_cast<uint8_t>(firstSector >> 24);
    c.cdb[3] = static_cast<uint8_t>(firstSector >> 16);
    c.cdb[4] = static_cast<uint8_t>(firstSector >> 8);
    c.cdb[5] = static_cast<uint8_t>(firstSector);
    c.cdb[8] = static_cast<uint8_t>(sectors);
    c.dataIn = false;
    c.data = data;
    c.length = sectors * kSector;
    c.timeoutSeconds = kWriteTimeout;
    return t.SendVendorCommand(c);
}

// The file of a path in the system code page, on this system's side.
std::string LocalPath(const char* path) {
    // A length of -1 makes the counts include the terminating zero, so an empty path gives 1 here,
    // not 0, and is caught by the empty test at the end.
    const int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    if (n <= 0) return {};
    std::vector<WCHAR> wide(static_cast<size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), n);
    const int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, nullptr, 0, nullptr, nullptr);
    if (m <= 0) return {};
    std::string utf8(static_cast<size_t>(m), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, utf8.data(), m, nullptr, nullptr);
    // Drops the terminating zero that the conversion counted and wrote into the string.
    utf8.resize(static_cast<size_t>(m) - 1);
    return utf8.empty() ? std::string() : vort::MapPath(utf8);
}

// Opens an existing regular file for reading: the descriptor and its size, or -1.
int OpenImage(const char* path, uint64_t& size) {
    // The caller must close the returned descriptor. Size is set on success alone, and is taken
    // from the open descriptor, so it describes the very file that will be read.
    const std::string local = LocalPath(path);
    if (local.empty()) return -1;
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// Reads the whole file into whole sectors (the last one zero-padded) and writes it to the area.
bool WriteImageFile(VendorTransport& t, const char* path, uint8_t area) {
    // The whole file is in memory before the first command goes out, so a read failure leaves the
    // key unchanged. A failed write stops at once, with the earlier blocks already on the key.
    uint64_t size = 0;
    const int fd = OpenImage(path, size);
    if (fd < 0) return false;
    // Rounds up: 1000 bytes need 2 sectors, 1024 also need 2. An empty file needs none, so nothing
    // is sent and the result is true.
    const uint64_t sectors64 = (size + kSector - 1) / kSector;
    if (sectors64 > 0xFFFFFFFFu) {
        ::close(fd);
        return false;
    }
    const uint32_t sectors = static_cast<uint32_t>(sectors64);
    std::vector<uint8_t> image(size_t{sectors} * kSector, 0);
    size_t got = 0;
    // One read may return less than asked, hence the loop. An error or early end of file leaves
    // got below size, which the check after the loop turns into failure.
    while (got < size) {
        const ssize_t n = ::read(fd, image.data() + got, size - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != size) return false;
    uint32_t first = 0;
    // An image of 20000 bytes takes 40 sectors: 32 are written at sector 0, then 8 at sector 32.
    for (uint32_t left = sectors; left > 0;) {
        const uint32_t n = left >= kSectorsPerCommand ? kSectorsPerCommand : left;
        if (!WriteAreaSectors(t, area, first, image.data() + size_t{first} * kSector, n)) return false;
        first += n;
        left -= n;
    }
    return true;
}

// Lowers ASCII letters alone. The trail byte of a double-byte character can have the value of a
// capital letter, and changing it would alter the character. Testing p[1] keeps a lead byte at the
// end of the string from carrying the loop past the terminator.
std::string LowerDbcs(const char* s) {
    std::string r;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        // A lead byte of the system code page keeps its trail byte as it is.
        if (*p >= 0x81 && *p <= 0xFE && p[1] != 0) {
            r.push_back(static_cast<char>(*p));
            r.push_back(static_cast<char>(*++p));
            continue;
        }
        r.push_back(static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p));
    }
    return r;
}

}  // namespace

// One of the vendor names, the product and a revision starting with 2. must all occur, in any
// letter case and at any position. A path with Ven_PRYM, Prod_CD-ROM and Rev_2.10 matches; the
// same with Rev_3.10 does not.
bool IsKeyCdromPath(const char* path) {
    if (path == nullptr) return false;
    const std::string lower = LowerDbcs(path);
    static const char* const kVendors[] = {"ven_prym", "ven_ulmo", "ven_qiro", "ven_dovr"};
    bool vendor = false;
    for (const char* v : kVendors) vendor = vendor || lower.find(v) != std::string::npos;
    return vendor && lower.find("prod_cd-rom") != std::string::npos && lower.find("rev_2.") != std::string::npos;
}

// Walks the present CD-ROM interfaces until an index yields no path, then opens the first match.
// Further matches are not tried if that open fails, and the result is null then, as it is without
// a match.
std::unique_ptr<VendorTransport> FindKeyCdromInterface() {
    vort::device::InstallDeviceFiles();
    std::vector<std::string> matches;
    for (DWORD index = 0;; ++index) {
        // A fresh list for every index, as the key may come and go.
        HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CDROM, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) break;
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        bool found = false;
        if (SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_CDROM, index, &data)) {
            alignas(8) char block[offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + 256] = {};
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block);
            // The setup API expects the size of the fixed structure here, not of the buffer, whose
            // real size is passed to the call.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            // A path longer than 255 characters does not fit and ends the walk.
            if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof block, nullptr, nullptr)) {
                found = true;
                if (IsKeyCdromPath(detail->DevicePath)) matches.emplace_back(detail->DevicePath);
            }
        }
        // Released before the loop can end, so the last list is freed too.
        SetupDiDestroyDeviceInfoList(set);
        if (!found) break;
    }
    if (matches.empty()) return nullptr;
    // Direct pass-through needs a handle with both read and write access, even for commands that
    // just read.
    HANDLE h = CreateFileA(matches.front().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<PassThroughTransport>(h);
}

// Null entries in out are skipped. The outputs are filled before the flags are read, so they may
// have changed even when the result is 0.
int GetStatus(VendorTransport& t, int32_t* out[7]) {
    KeyInformation w;
    if (!ReadKeyInformation(t, w)) return 0;
    // The second value is counted down from 3: a w1 of 1 gives 2, and a w1 of 5 wraps and comes
    // out as -2 after the cast. w2 is not reported.
    const uint32_t values[7] = {w.w0, 3u - w.w1, w.w3, w.w6, w.w5, w.w4, w.w7};
    for (int i = 0; i < 7; ++i)
        if (out[i] != nullptr) *out[i] = static_cast<int32_t>(values[i]);
    uint32_t flags = 0;
    if (!ReadKeyFlags(t, flags)) return 0;
    // With bit 0x08 clear, -64 replaces w7 as the last value.
    if ((flags & 0x08) == 0 && out[6] != nullptr) *out[6] = -64;
    return 1;
}

// Checks the room before anything is written. The file is opened here for its size alone;
// WriteImageFile opens it again and measures it anew. With w6 at 100 the area has 51200 bytes, so
// the largest image accepted is 49152 bytes.
int WriteImage(VendorTransport& t, const char* imagePath) {
    KeyInformation w;
    if (!ReadKeyInformation(t, w)) return 0;
    uint64_t size = 0;
    const int fd = OpenImage(imagePath, size);
    if (fd < 0) return 0;
    ::close(fd);
    // In 64 bits: a large w6 does not wrap, and 2048 bytes stay free.
    if (uint64_t{w.w6} * kSector < size + 2048) return 0;
    return WriteImageFile(t, imagePath, kImageArea) ? 1 : 0;
}

// A negative d counts as 0, and a nonzero d needs flag bit 0x08. The other three must not be
// negative, as the casts would turn them into huge sizes; UKeySetSize checks that.
int SetSizes(VendorTransport& t, int32_t a, int32_t b, int32_t c, int32_t d) {
    if (d < 0) d = 0;
    uint32_t flags = 0;
    if (!ReadKeyFlags(t, flags)) return 0;
    if (d != 0 && (flags & 0x08) == 0) return 0;
    // The words are not used: the read makes sure that the key answers before its sizes are
    // changed.
    KeyInformation unused;
    if (!ReadKeyInformation(t, unused)) return 0;
    // The first three go out in reverse: 100, 200, 300, 0 is sent as 300, 200, 100, 0.
    const uint32_t sizes[4] = {static_cast<uint32_t>(c), static_cast<uint32_t>(b), static_cast<uint32_t>(a),
                               static_cast<uint32_t>(d)};
    return SetAreaSizes(t, sizes) ? 1 : 0;
}

}  // namespace keydisk

int UKeyGetStatus(int32_t* p1, int32_t* p2, int32_t* p3, int32_t* p4, int32_t* p5, int32_t* p6, int32_t* p7) {
    std::unique_ptr<keydisk::VendorTransport> t = keydisk::FindKeyCdromInterface();
    if (!t) return 0;
    int32_t* out[7] = {p1, p2, p3, p4, p5, p6, p7};
    return keydisk::GetStatus(*t, out);
}

int UKeyWriteCD(const char* imagePath) {
    if (imagePath == nullptr) return 0;
    std::unique_ptr<keydisk::VendorTransport> t = keydisk::FindKeyCdromInterface();
    if (!t) return 0;
    return keydisk::WriteImage(*t, imagePath);
}

int UKeySetSize(int32_t a, int32_t b, int32_t c, int32_t d, int32_t) {
    // At least one of the first three must reach 100: 100, 0, 0 passes, while 99, 99, 99 is
    // refused before the device is looked for.
    if (a < 0 || b < 0 || c < 0 || (a < 100 && b < 100 && c < 100)) return 0;
    std::unique_ptr<keydisk::VendorTransport> t = keydisk::FindKeyCdromInterface();
    if (!t) return 0;
    return keydisk::SetSizes(*t, a, b, c, d);
}
