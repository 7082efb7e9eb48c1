// Disks and network interfaces read from Linux (or from a fake machine for tests), and the
// device files and adapter list built on them. A disk's identity comes from the drive itself
// (HDIO_GET_IDENTITY) only where the system lets an unprivileged caller ask; otherwise from
// udev's serial and model, which is what the kernel read from the same IDENTIFY data.
#include "vort/device/MachineFacts.h"

#include "CdromInternal.h"

#include <windows.h>
#include <winioctl.h>

#include "iphlpapi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/hdreg.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace vort::device {

namespace {

// A file that cannot be opened gives the same empty string as an empty one, so callers need only
// one test.
std::string ReadFirstLine(const fs::path& p) {
    std::ifstream f(p);
    std::string line;
    if (f) std::getline(f, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// Works on prefixes, so "loop0", "dm-1" and "sr0" are refused while "sda" and "nvme0n1" pass. What
// passes here takes part in the drive numbering.
bool IsDiskName(const std::string& n) {
    for (const char* prefix : {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"})
        if (n.rfind(prefix, 0) == 0) return false;
    return !n.empty() && n[0] != '.';
}

// udev escapes blanks and other bytes as \xHH in its *_ENC values.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // All four characters of the escape must be present, and both digits must be hex, before
        // std::stoi sees them, as it would throw on other text. Anything malformed is copied
        // through unchanged.
        if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] == 'x' && isxdigit(static_cast<unsigned char>(s[i + 2])) &&
            isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            // "\x20" yields 0x20, a blank. Skipping three here and one in the loop header moves
            // past the four characters.
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Takes the properties from the "E:KEY=value" lines of a udev database record. A record that
// cannot be opened leaves serial and model empty.
void ReadUdevRecord(const fs::path& record, DiskFacts& d) {
    std::ifstream f(record);
    std::string line, serialShort, serial, model, modelEnc;
    while (std::getline(f, line)) {
        if (line.rfind("E:", 0) != 0) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // In "E:ID_MODEL=X" the equals sign is at 10, so the key is the 8 characters from position
        // 2. Only the first equals sign splits, so a value may contain more of them.
        const std::string key = line.substr(2, eq - 2), value = line.substr(eq + 1);
        if (key == "ID_SERIAL_SHORT") serialShort = value;
        else if (key == "ID_SERIAL") serial = value;
        else if (key == "ID_MODEL_ENC") modelEnc = Unescape(value);
        else if (key == "ID_MODEL") model = value;
    }
    // The short serial is preferred because ID_SERIAL commonly has the model joined to it.
    d.serial = !serialShort.empty() ? serialShort : serial;
    // The encoded model is preferred because it keeps the blanks that ID_MODEL replaces.
    d.model = !modelEnc.empty() ? modelEnc : model;
}

// Returns the 256 words (512 bytes) of the drive's IDENTIFY data, or an empty vector when the node
// cannot be opened or the request is refused. IdentifyRecord tells the two cases apart by the
// size.
std::vector<uint16_t> DriveIdentify(const std::string& name) {
    int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::vector<uint16_t> words(256);
    const bool ok = ::ioctl(fd, HDIO_GET_IDENTITY, words.data()) == 0;
    ::close(fd);
    return ok ? words : std::vector<uint16_t>{};
}

// Null means that the key is absent or unreadable. Otherwise the caller owns the handle and must
// close it.
HKEY OpenSeamKey() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Test", 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
    return key;
}

// Writes text the way ATA IDENTIFY data holds it: two characters a word, the first in the high
// byte, padded with blanks. "AB1" becomes 0x4142, 0x3120 and then 0x2020 to the end of the field.
// Text longer than 2 * count characters is cut, and there is no terminator.
void PutText(uint16_t* words, size_t first, size_t count, const std::string& text) {
    for (size_t i = 0; i < count; ++i) {
        const char hi = 2 * i < text.size() ? text[2 * i] : ' ';
        const char lo = 2 * i + 1 < text.size() ? text[2 * i + 1] : ' ';
        words[first + i] = static_cast<uint16_t>((static_cast<uint8_t>(hi) << 8) | static_cast<uint8_t>(lo));
    }
}

// ---- The disk device files ----------------------------------------------------------------------

constexpr DWORD kSendCmdInSize = sizeof(SENDCMDINPARAMS) - 1;
// Both structures end in a one-byte buffer member that marks where the data starts, so the header
// proper is one byte shorter than sizeof.
constexpr DWORD kSendCmdOutHeader = sizeof(SENDCMDOUTPARAMS) - 1;

// The storage descriptor's serial: as the system's ATA port driver gives it, the hex text of the
// IDENTIFY serial bytes in memory order (each word's two characters swapped).
std::string HexPairSerial(const std::vector<uint16_t>& record) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Words 10 to 19 are the serial field that IdentifyRecord fills. The low byte goes first, so
    // "AB", stored as 0x4142, comes out as "4241"; the whole field always gives 40 digits.
    for (int w = 10; w < 20; ++w)
        for (uint8_t b : {static_cast<uint8_t>(record[w] & 0xFF), static_cast<uint8_t>(record[w] >> 8)}) {
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    return out;
}

// Answers the disk requests from facts gathered when the device was opened, so the drive is not
// asked again. Every failing path in Control returns before out or *returned is written.
class DiskDevice : public DeviceFile {
public:
    // record_ is built from disk_, which works because disk_ is declared first and is therefore
    // initialised first. Swapping the two members would read an object that does not exist yet.
    explicit DiskDevice(DiskFacts disk) : disk_(std::move(disk)), record_(IdentifyRecord(disk_)) {}

    DWORD Control(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* returned) override {
        switch (code) {
        case SMART_GET_VERSION: {
            if (outSize < sizeof(GETVERSIONINPARAMS)) return ERROR_INSUFFICIENT_BUFFER;
            GETVERSIONINPARAMS v{};
            v.bVersion = 1;
            v.bRevision = 1;
            v.bIDEDeviceMap = 1;    // one ATA device, the master
            v.fCapabilities = 7;   // IDENTIFY, IDENTIFY PACKET and SMART commands
            std::memcpy(out, &v, sizeof v);
            *returned = sizeof v;
            return 0;
        }
        case SMART_RCV_DRIVE_DATA: {
            if (inSize < kSendCmdInSize) return ERROR_INVALID_PARAMETER;
            // The copy below leaves out the structure's last byte, so the zero initialisation
            // gives that byte a defined value.
            SENDCMDINPARAMS cmd{};
            std::memcpy(&cmd, in, kSendCmdInSize);
            if (cmd.irDriveRegs.bCommandReg != ID_CMD) return ERROR_NOT_SUPPORTED;  // a disk is no packet device
            // The full sector is required; unlike the storage query below, this request never
            // returns a shortened answer.
            if (outSize < kSendCmdOutHeader + IDENTIFY_BUFFER_SIZE) return ERROR_INSUFFICIENT_BUFFER;
            // Zeroing the header also clears the driver status in it, which reports success. Only
            // the data size at its start is then filled in.
            std::memset(out, 0, kSendCmdOutHeader);
            const DWORD size = IDENTIFY_BUFFER_SIZE;
            std::memcpy(out, &size, sizeof size);
            std::memcpy(out + kSendCmdOutHeader, record_.data(), IDENTIFY_BUFFER_SIZE);
            *returned = kSendCmdOutHeader + IDENTIFY_BUFFER_SIZE;
            return 0;
        }
        case IOCTL_STORAGE_QUERY_PROPERTY: {
            // Only the property id and the query type are read, 4 bytes each, so a caller need not
            // pass the whole query structure.
            if (inSize < 8) return ERROR_INVALID_PARAMETER;
            DWORD id = 0, type = 0;
            std::memcpy(&id, in, 4);
            std::memcpy(&type, in + 4, 4);
            if (id != StorageDeviceProperty || type != PropertyStandardQuery) return ERROR_NOT_SUPPORTED;
            std::vector<BYTE> d = Descriptor();
            // Eight bytes hold Version and Size. A caller can ask with just those, read Size, and
            // come back with a buffer that large; a short buffer gets the beginning of the
            // descriptor and still counts as success.
            if (outSize < 8) return ERROR_INSUFFICIENT_BUFFER;
            const DWORD n = std::min<DWORD>(outSize, static_cast<DWORD>(d.size()));
            std::memcpy(out, d.data(), n);
            *returned = n;
            return 0;
        }
        default:
            return ERROR_INVALID_FUNCTION;
        }
    }

private:
    // Lays out the fixed header followed by the zero-terminated strings it points to by offset.
    // With a 36-byte header and the model "DISK", the model is at 36, the 40-digit serial at 41,
    // and Size is 82.
    std::vector<BYTE> Descriptor() const {
        constexpr size_t kHeader = offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties);
        std::vector<BYTE> d(kHeader, 0);
        // Returns the offset at which the text begins, counted from the start of the descriptor.
        // The vector already has the header's length, so the first string lands right behind it.
        auto append = [&d](const std::string& text) {
            const DWORD at = static_cast<DWORD>(d.size());
            d.insert(d.end(), text.begin(), text.end());
            d.push_back(0);
            return at;
        };
        STORAGE_DEVICE_DESCRIPTOR h{};
        h.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
        h.RemovableMedia = disk_.removable ? 1 : 0;
        h.BusType = 3;  // ATA
        // Offsets that are not set stay 0, which tells the caller that the descriptor has no such
        // string.
        h.ProductIdOffset = append(disk_.model);
        h.SerialNumberOffset = append(HexPairSerial(record_));
        h.Size = static_cast<DWORD>(d.size());
        // The header goes in last because its offsets and Size are known only after the appends,
        // which may also have moved the vector's storage.
        std::memcpy(d.data(), &h, kHeader);
        return d;
    }

    DiskFacts disk_;
    std::vector<uint16_t> record_;
};

// Tries the CD-ROM interfaces first, and on any error there goes on to read the name as a disk.
// "PhysicalDrive1" in any case opens the second entry of PhysicalDrives.
DWORD OpenDevice(const std::string& name, DWORD access, std::unique_ptr<DeviceFile>& out) {
    if (OpenCdromInterface(name, access, out) == 0) return 0;
    constexpr char kDrive[] = "physicaldrive";
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    if (lower.rfind(kDrive, 0) != 0) return ERROR_FILE_NOT_FOUND;
    // sizeof counts the terminating zero, hence the minus one.
    const std::string number = lower.substr(sizeof kDrive - 1);
    // Requiring one to three digits keeps signs and blanks out and means std::stoul can neither
    // throw nor overflow.
    if (number.empty() || number.size() > 3 || !std::all_of(number.begin(), number.end(), ::isdigit))
        return ERROR_FILE_NOT_FOUND;
    std::vector<DiskFacts> disks = PhysicalDrives();
    const size_t n = static_cast<size_t>(std::stoul(number));
    if (n >= disks.size()) return ERROR_FILE_NOT_FOUND;
    out = std::make_unique<DiskDevice>(std::move(disks[n]));
    return 0;
}

}  // namespace

// Gives the root of the fake machine, or an empty string for the real one. A missing key, a value
// of another type and one too long for the buffer all count as the real machine.
std::string MachineFactsRoot() {
    HKEY key = OpenSeamKey();
    if (key == nullptr) return {};
    char buf[1024] = {};
    // One byte less than the buffer is offered, so the text stays terminated even if the stored
    // value has no zero at its end.
    DWORD type = 0, size = sizeof buf - 1;
    std::string root;
    if (RegQueryValueExA(key, "MachineFactsRoot", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
        type == REG_SZ)
        root.assign(buf, strnlen(buf, size));
    RegCloseKey(key);
    return root;
}

// The position in the result is the physical drive number that OpenDevice uses, so a change to the
// filter or the order renumbers the drives.
std::vector<DiskFacts> PhysicalDrives() {
    const std::string fake = MachineFactsRoot();
    const fs::path sys = fake.empty() ? fs::path("/sys") : fs::path(fake) / "sys";
    const fs::path udev = fake.empty() ? fs::path("/run/udev/data") : fs::path(fake) / "run/udev/data";
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sys / "block", ec))
        if (IsDiskName(e.path().filename().string())) names.push_back(e.path().filename().string());
    // Directory order is not fixed, so the names are sorted. This is plain text order: sda, sdaa,
    // sdb.
    std::sort(names.begin(), names.end());
    std::vector<DiskFacts> disks;
    for (const std::string& n : names) {
        DiskFacts d;
        d.name = n;
        d.removable = ReadFirstLine(sys / "block" / n / "removable") == "1";
        const std::string dev = ReadFirstLine(sys / "block" / n / "dev");
        // The dev file holds major:minor, and udev names a block device's record after it: "8:0"
        // leads to "b8:0".
        if (!dev.empty()) ReadUdevRecord(udev / ("b" + dev), d);
        // On a fake machine a name such as sda might also exist on the host, whose real drive must
        // not leak into the facts.
        if (fake.empty()) d.identify = DriveIdentify(n);
        disks.push_back(std::move(d));
    }
    return disks;
}

// A complete record from the drive is used unchanged. Otherwise one is made up with just word 0,
// the serial in words 10 to 19 and the model in words 27 to 46; all other words are zero.
std::vector<uint16_t> IdentifyRecord(const DiskFacts& disk) {
    if (disk.identify.size() == 256) return disk.identify;
    std::vector<uint16_t> words(256, 0);
    // Gives 0x0040 for a fixed disk and 0x00C0 for a removable one.
    words[0] = static_cast<uint16_t>(0x0040 | (disk.removable ? 0x0080 : 0));
    PutText(words.data(), 10, 10, disk.serial);
    PutText(words.data(), 27, 20, disk.model);
    return words;
}

std::vector<InterfaceFacts> NetworkInterfaces() {
    const std::string fake = MachineFactsRoot();
    std::vector<InterfaceFacts> list;
    // Finds or adds the entry for a name, so that facts arriving separately meet in one place. The
    // reference points into the vector and is good only until the next call that adds an entry.
    auto find = [&list](const std::string& name) -> InterfaceFacts& {
        for (InterfaceFacts& i : list)
            if (i.name == name) return i;
        list.push_back(InterfaceFacts{});
        list.back().name = name;
        return list.back();
    };
    if (!fake.empty()) {
        std::ifstream f(fs::path(fake) / "interfaces");
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string name, mac, ip, mask;
            // A line is name, MAC, address and mask; "-" or a missing word leaves that fact empty.
            if (!(in >> name) || name[0] == '#' || name == "lo") continue;
            in >> mac >> ip >> mask;
            InterfaceFacts& i = find(name);
            if (!mac.empty() && mac != "-") {
                // Steps over two digits and a separator: "02:00:5e" is read at 0, 3 and 6. A
                // single digit left at the end is ignored.
                for (size_t at = 0; at + 1 < mac.size(); at += 3)
                    i.address.push_back(static_cast<uint8_t>(std::stoi(mac.substr(at, 2), nullptr, 16)));
            }
            if (!ip.empty() && ip != "-") i.ipv4 = ip;
            if (!mask.empty() && mask != "-") i.mask = mask;
        }
    } else {
        ifaddrs* all = nullptr;
        if (getifaddrs(&all) == 0) {
            // getifaddrs gives one entry per address, so the same interface turns up once for its
            // hardware address and again for each IPv4 address.
            for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
                if (a->ifa_name == nullptr || (a->ifa_flags & IFF_LOOPBACK) || a->ifa_addr == nullptr) continue;
                if (a->ifa_addr->sa_family == AF_PACKET) {
                    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
                    // sll_addr has room for 8 bytes, while sll_halen can state a longer hardware
                    // address.
                    find(a->ifa_name).address.assign(ll->sll_addr, ll->sll_addr + std::min<int>(ll->sll_halen, 8));
                } else if (a->ifa_addr->sa_family == AF_INET) {
                    char text[INET_ADDRSTRLEN] = {};
                    InterfaceFacts& i = find(a->ifa_name);
                    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
                    // Only one IPv4 address is kept; if the interface has several, the last one
                    // listed wins.
                    i.ipv4 = text;
                    if (a->ifa_netmask != nullptr) {
                        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, text, sizeof text);
                        i.mask = text;
                    }
                }
            }
            freeifaddrs(all);
        }
    }
    const fs::path root = fake.empty() ? fs::path("/") : fs::path(fake);
    // The kernel's table: interface, destination, gateway (hex in memory order), flags, ...
    std::ifstream route(root / "proc/net/route");
    std::string line;
    std::getline(route, line);  // the heading
    while (std::getline(route, line)) {
        std::istringstream in(line);
        std::string name, dest, gw, flags;
        if (!(in >> name >> dest >> gw >> flags)) continue;
        // Flags are hex: "0003" has bit 0x2 set and passes, "0001" does not.
        if (dest != "00000000" || (std::stoul(flags, nullptr, 16) & 0x2) == 0) continue;  // default route, RTF_GATEWAY
        // The first default route of an interface wins, as gateway 0 stands for none. The number
        // is already in network byte order in memory, so it can go into in_addr without swapping.
        for (InterfaceFacts& i : list)
            if (i.name == name && i.gateway == 0) i.gateway = static_cast<uint32_t>(std::stoul(gw, nullptr, 16));
    }
    std::error_code ec;
    for (InterfaceFacts& i : list) i.isVirtual = fs::exists(root / "sys/devices/virtual/net" / i.name, ec);
    return list;
}

void InstallDeviceFiles() { SetDeviceOpener(&OpenDevice); }

}  // namespace vort::device

// Meant to be called twice: first to learn the size, then with a buffer that large. The interfaces
// are read anew each time, so if one appears in between, the second call can again report overflow
// with a larger size.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO AdapterInfo, ULONG* SizePointer) {
    if (SizePointer == nullptr) return ERROR_INVALID_PARAMETER;
    const std::vector<vort::device::InterfaceFacts> list = vort::device::NetworkInterfaces();
    if (list.empty()) return ERROR_NO_DATA;
    const ULONG needed = static_cast<ULONG>(list.size() * sizeof(IP_ADAPTER_INFO));
    if (AdapterInfo == nullptr || *SizePointer < needed) {
        *SizePointer = needed;
        return ERROR_BUFFER_OVERFLOW;
    }
    std::memset(AdapterInfo, 0, needed);
    // Cuts text that is too long for its field and always terminates it.
    auto copy = [](char* dst, size_t size, const std::string& s) { std::snprintf(dst, size, "%s", s.c_str()); };
    for (size_t k = 0; k < list.size(); ++k) {
        const vort::device::InterfaceFacts& f = list[k];
        IP_ADAPTER_INFO& a = AdapterInfo[k];
        // The entries are chained by pointers into the caller's own buffer, so a copy of the
        // buffer would still point into the old one.
        a.Next = k + 1 < list.size() ? &AdapterInfo[k + 1] : nullptr;
        // The index comes from the running system, so an interface that exists only on a fake
        // machine gets 0.
        a.Index = if_nametoindex(f.name.c_str());
        a.ComboIndex = a.Index;
        copy(a.AdapterName, sizeof a.AdapterName, f.name);
        copy(a.Description, sizeof a.Description, f.isVirtual ? f.name + " (virtual)" : f.name);
        // The length is capped to the size of the Address field before it is used for the copy.
        a.AddressLength = static_cast<UINT>(std::min<size_t>(f.address.size(), MAX_ADAPTER_ADDRESS_LENGTH));
        std::memcpy(a.Address, f.address.data(), a.AddressLength);
        a.Type = MIB_IF_TYPE_ETHERNET;
        copy(a.IpAddressList.IpAddress, sizeof a.IpAddressList.IpAddress, f.ipv4);
        copy(a.IpAddressList.IpMask, sizeof a.IpAddressList.IpMask, f.mask);
        a.CurrentIpAddress = &a.IpAddressList;
        char gw[INET_ADDRSTRLEN] = "0.0.0.0";
        if (f.gateway != 0) {
            in_addr g{};
            g.s_addr = f.gateway;
            inet_ntop(AF_INET, &g, gw, sizeof gw);
        }
        copy(a.GatewayList.IpAddress, sizeof a.GatewayList.IpAddress, gw);
        copy(a.GatewayList.IpMask, sizeof a.GatewayList.IpMask, "255.255.255.255");
        a.GatewayList.Context = f.gateway;
        copy(a.DhcpServer.IpAddress, sizeof a.DhcpServer.IpAddress, "0.0.0.0");
    }
    return ERROR_SUCCESS;
}
