// Disk serial and adapter address, produced exactly as the authority's server stores them. The
// system reports the NT family, so the reader of the 9x VxD is never reached and is not built;
// the SCSI miniport ports are tried and, having no counterpart here, are not found.
#include "MachineId.h"

#include <winioctl.h>

#include "iphlpapi.h"
#include "vort/device/MachineFacts.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

namespace pfxctl {

namespace {

// Bounds both the PhysicalDriveN and the ScsiN: loops, so numbers 0 to 15 are tried.
constexpr int kDrives = 16;
constexpr size_t kSerialMax = 127;
constexpr ULONG kAdapterBuffer = 10368;

// ReadDiskSerial holds this for its whole run. Hold and KeepDriveIdentity change the held strings
// without locking, so they must be reached only from there.
std::mutex gHeldMutex;
std::string gHeldSerial, gHeldModel;

bool AlnumAt(const std::string& s, size_t i) { return i < s.size() && std::isalnum(static_cast<unsigned char>(s[i])); }

// Held when none is yet and its first or twentieth character is a letter or digit.
void Hold(const std::string& serial, const std::string& model) {
    // The first accepted serial wins, and later drives and methods cannot replace it until it is
    // cleared. An IDENTIFY serial has 20 characters, so index 19 is its last one: a serial padded
    // with leading blanks fails at index 0 but passes there. An all-blank serial was already
    // trimmed to nothing and fails both tests.
    if (gHeldSerial.empty() && (AlnumAt(serial, 0) || AlnumAt(serial, 19))) {
        gHeldSerial = serial;
        gHeldModel = model;
    }
}

// In an IDENTIFY record words 10 to 19 carry the 20-character serial and words 27 to 46 the
// 40-character model. Bit 7 of word 0 marks removable media; clearing the serial lets Hold accept
// one from a later drive or method.
void KeepDriveIdentity(const uint16_t* record) {
    Hold(IdentifyWordsToText(record, 10, 19), IdentifyWordsToText(record, 27, 46));
    if (record[0] & 0x80) gHeldSerial.clear();  // a removable drive; the model stays
}

std::string DriveName(int n) { return "\\\\.\\PhysicalDrive" + std::to_string(n); }

// One IDENTIFY request through the SMART interface; false when the drive gave no record.
bool ReceiveIdentify(HANDLE h, int drive, BYTE command, std::vector<uint16_t>& record) {
    SENDCMDINPARAMS in{};
    in.cBufferSize = IDENTIFY_BUFFER_SIZE;
    in.irDriveRegs.bSectorCountReg = 1;
    in.irDriveRegs.bSectorNumberReg = 1;
    // Bit 4 of this register selects the device on its channel: even drive numbers give 0xA0
    // (master), odd ones 0xB0 (slave).
    in.irDriveRegs.bDriveHeadReg = static_cast<BYTE>((drive & 1) ? 0xB0 : 0xA0);
    in.irDriveRegs.bCommandReg = command;
    in.bDriveNumber = static_cast<BYTE>(drive);
    // SENDCMDOUTPARAMS ends in a one-byte array where the data begins, hence the -1 here, in the
    // length check and in the copy's source offset.
    std::vector<BYTE> out(sizeof(SENDCMDOUTPARAMS) - 1 + IDENTIFY_BUFFER_SIZE, 0);
    DWORD returned = 0;
    // A reply shorter than header plus full record counts as a failure, and the caller's record is
    // then left as it was.
    if (!DeviceIoControl(h, DFP_RECEIVE_DRIVE_DATA, &in, sizeof(SENDCMDINPARAMS) - 1, out.data(),
                         static_cast<DWORD>(out.size()), &returned, nullptr) ||
        returned < sizeof(SENDCMDOUTPARAMS) - 1 + IDENTIFY_BUFFER_SIZE)
        return false;
    record.assign(256, 0);
    std::memcpy(record.data(), out.data() + sizeof(SENDCMDOUTPARAMS) - 1, IDENTIFY_BUFFER_SIZE);
    return true;
}

// Tries each physical drive through the DFP requests. It needs read and write access to the drive,
// unlike ReadStorageProperty; a drive that cannot be opened is skipped.
bool ReadIdentifyAdmin() {
    bool any = false;
    for (int d = 0; d < kDrives; ++d) {
        HANDLE h = CreateFileA(DriveName(d).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        GETVERSIONINPARAMS version{};
        DWORD returned = 0;
        if (DeviceIoControl(h, DFP_GET_VERSION, nullptr, 0, &version, sizeof version, &returned, nullptr) &&
            version.bIDEDeviceMap != 0) {
            // The upper four bits of the device map mark ATAPI devices, which answer a different
            // identify command. With map 0x20 and d = 1 the shift gives 0x10, so ATAPI_ID_CMD is
            // sent. From d = 4 on the shifted byte cannot reach that bit and ID_CMD is used.
            const BYTE command = ((version.bIDEDeviceMap >> d) & 0x10) ? ATAPI_ID_CMD : ID_CMD;
            std::vector<uint16_t> record;
            if (ReceiveIdentify(h, d, command, record)) {
                KeepDriveIdentity(record.data());
                any = true;
            }
        }
        CloseHandle(h);
    }
    return any;
}

// Sends the identify command through the miniport of each SCSI port, to targets 0 and 1. The
// handle belongs to the port, so a failed target moves on to the next one and the close comes
// after both.
bool ReadIdentifyScsi() {
    bool any = false;
    for (int port = 0; port < kDrives; ++port) {
        const std::string name = "\\\\.\\Scsi" + std::to_string(port) + ":";
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        for (int target = 0; target < 2; ++target) {
            // One buffer serves as request and reply: the SRB header comes first, then
            // SENDCMDINPARAMS on the way in and SENDCMDOUTPARAMS with the record on the way out,
            // at the same place. It is made anew for each target so that no earlier reply remains
            // in it.
            std::vector<BYTE> buffer(sizeof(SRB_IO_CONTROL) + sizeof(SENDCMDOUTPARAMS) - 1 + IDENTIFY_BUFFER_SIZE, 0);
            auto* srb = reinterpret_cast<SRB_IO_CONTROL*>(buffer.data());
            srb->HeaderLength = sizeof(SRB_IO_CONTROL);
            // The signature field is exactly eight bytes and takes no terminating zero.
            std::memcpy(srb->Signature, "SCSIDISK", 8);
            srb->Timeout = 10000;
            srb->ControlCode = IOCTL_SCSI_MINIPORT_IDENTIFY;
            // Length counts what follows the SRB header, not the header itself.
            srb->Length = static_cast<DWORD>(buffer.size() - sizeof(SRB_IO_CONTROL));
            auto* in = reinterpret_cast<SENDCMDINPARAMS*>(buffer.data() + sizeof(SRB_IO_CONTROL));
            in->irDriveRegs.bCommandReg = ID_CMD;
            in->bDriveNumber = static_cast<BYTE>(target);
            DWORD returned = 0;
            if (!DeviceIoControl(h, IOCTL_SCSI_MINIPORT, buffer.data(), static_cast<DWORD>(buffer.size()), buffer.data(),
                                 static_cast<DWORD>(buffer.size()), &returned, nullptr))
                continue;
            const BYTE* id = buffer.data() + sizeof(SRB_IO_CONTROL) + sizeof(SENDCMDOUTPARAMS) - 1;
            // Byte 54 is the low half of word 27, the second character of the model; zero there is
            // taken as no drive at this target.
            if (id[54] == 0) continue;
            std::vector<uint16_t> record(256);
            std::memcpy(record.data(), id, IDENTIFY_BUFFER_SIZE);
            KeepDriveIdentity(record.data());
            any = true;
        }
        CloseHandle(h);
    }
    return any;
}

// Asks for the storage descriptor. The drive is opened with no access rights, which is enough for
// a property query, so this can succeed where the read and write opens are refused.
bool ReadStorageProperty() {
    bool any = false;
    for (int d = 0; d < kDrives; ++d) {
        HANDLE h = CreateFileA(DriveName(d).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        STORAGE_PROPERTY_QUERY query{};
        query.PropertyId = StorageDeviceProperty;
        query.QueryType = PropertyStandardQuery;
        std::vector<BYTE> buffer(10000, 0);
        DWORD returned = 0;
        if (DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer.data(),
                            static_cast<DWORD>(buffer.size()), &returned, nullptr) &&
            returned >= offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties)) {
            // This d is the descriptor and hides the drive number. Only the fixed part is copied,
            // since the texts lie behind it and are found by their offsets in the full buffer.
            STORAGE_DEVICE_DESCRIPTOR d{};
            std::memcpy(&d, buffer.data(), offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
            // The serial has its character pairs swapped, the product id does not. The returned
            // size, not the buffer's, limits both reads.
            Hold(DecodeStorageText(d.SerialNumberOffset, buffer.data(), returned, true),
                 DecodeStorageText(d.ProductIdOffset, buffer.data(), returned, false));
            any = true;
        }
        CloseHandle(h);
    }
    return any;
}

// Differs from ReadIdentifyAdmin in also sharing deletion, ignoring the device map and sending
// ID_CMD to every drive that answers the version request.
bool ReadIdentifySmart() {
    bool any = false;
    for (int d = 0; d < kDrives; ++d) {
        HANDLE h = CreateFileA(DriveName(d).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        GETVERSIONINPARAMS version{};
        DWORD returned = 0;
        std::vector<uint16_t> record;
        if (DeviceIoControl(h, SMART_GET_VERSION, nullptr, 0, &version, sizeof version, &returned, nullptr) &&
            ReceiveIdentify(h, d, ID_CMD, record)) {
            KeepDriveIdentity(record.data());
            any = true;
        }
        CloseHandle(h);
    }
    return any;
}

// Returns 0 to 15, or -1 for a character that rules out the hex reading.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (std::isspace(static_cast<unsigned char>(c))) return 0;  // a blank counts as "0"
    return -1;
}

bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

// Both word numbers are inclusive. The word 0x4142 gives "AB". Leading blanks stay, because Hold
// tests characters by position.
std::string IdentifyWordsToText(const uint16_t* record, int first, int last) {
    std::string text;
    for (int w = first; w <= last; ++w) {
        text.push_back(static_cast<char>(record[w] >> 8));
        text.push_back(static_cast<char>(record[w] & 0xFF));
    }
    while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == '\0')) text.pop_back();
    return text;
}

// Tries the text as hex pairs first and falls back to plain characters. With swap set, "32313433"
// decodes to "2143" and becomes "1234". "1234" fails as hex because 0x12 is not printable, so it
// is taken as plain text and becomes "2143".
std::string DecodeStorageText(DWORD offset, const BYTE* descriptor, DWORD size, bool swap) {
    if (offset == 0 || descriptor == nullptr || offset >= size) return {};
    // The text ends at its zero byte or at the end of the bytes the device returned.
    const char* start = reinterpret_cast<const char*>(descriptor) + offset;
    const size_t available = size - offset;
    const size_t length = strnlen(start, available);
    const std::string raw(start, length);
    std::string text;
    // An odd length cannot be hex pairs, so such a text goes straight to the plain reading.
    bool hex = raw.size() % 2 == 0;
    for (size_t i = 0; hex && i + 1 < raw.size(); i += 2) {
        const int hi = HexValue(raw[i]), lo = HexValue(raw[i + 1]);
        if (hi < 0 || lo < 0) {
            hex = false;
            break;
        }
        const unsigned char c = static_cast<unsigned char>(hi * 16 + lo);
        // Zero bytes are dropped without ending the hex reading; any other unprintable byte ends
        // it.
        if (c != 0 && !Printable(c)) hex = false;
        else if (c != 0) text.push_back(static_cast<char>(c));
    }
    if (!hex) {
        // Characters decoded before the hex reading failed must go, or they would precede the
        // plain text.
        text.clear();
        for (char c : raw) {
            // One unprintable character discards the whole text, not just that character.
            if (!Printable(static_cast<unsigned char>(c))) return {};
            text.push_back(c);
        }
    }
    // With an odd length the last character keeps its place: "ABC" becomes "BAC".
    if (swap)
        for (size_t i = 0; i + 1 < text.size(); i += 2) std::swap(text[i], text[i + 1]);
    // Trimming has to follow the swap, which can move a blank to either end: " A" becomes "A " and
    // then "A".
    const size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

// Runs the four readers against one shared held serial. The result says that some reader got a
// record, so it can be true while the text is empty.
bool ReadDiskSerial(std::string& text) {
    vort::device::InstallDeviceFiles();
    std::lock_guard<std::mutex> lock(gHeldMutex);
    // Without this, Hold would keep the serial of an earlier call.
    gHeldSerial.clear();
    // The platform is of the NT family: all four methods, in this order.
    bool reported = ReadIdentifyAdmin();
    // The reader stands left of || so that it runs even after an earlier success; the other order
    // would skip it.
    reported = ReadIdentifyScsi() || reported;
    reported = ReadStorageProperty() || reported;
    reported = ReadIdentifySmart() || reported;
    std::string compact;
    // The cut to 127 characters comes before the spaces are removed, so spaces count towards the
    // limit.
    for (char c : gHeldSerial.substr(0, kSerialMax))
        if (c != ' ') compact.push_back(c);
    gHeldSerial = compact;
    text = compact;
    return reported;
}

// Takes the first adapter in list order that passes the tests below and ignores the rest; the text
// stays empty when none does.
int ReadAdapterMac(std::string& text) {
    text.clear();
    std::vector<BYTE> buffer(kAdapterBuffer);
    ULONG size = kAdapterBuffer;
    auto* list = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    // Any error, including a list too large for the fixed buffer, ends as not found; the size
    // written back is not used for a second try.
    if (GetAdaptersInfo(list, &size) != ERROR_SUCCESS) return 0;
    for (IP_ADAPTER_INFO* a = list; a != nullptr; a = a->Next) {
        std::string description(a->Description, strnlen(a->Description, sizeof a->Description));
        // Lower case makes the two name tests below independent of the driver's spelling.
        for (char& c : description) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (description.find("vmnet") != std::string::npos || description.find("virtual") != std::string::npos) continue;
        // An address whose first byte is zero is passed over, as is an adapter with a zero gateway
        // context.
        if (a->GatewayList.Context == 0 || a->AddressLength < 6 || a->Address[0] == 0) continue;
        char out[16] = {};
        // Twelve digits, the newline and the terminator take 14 of the 16 bytes. The bytes 02 1A
        // 2B 3C 4D 5E give "021A2B3C4D5E\n".
        std::snprintf(out, sizeof out, "%02X%02X%02X%02X%02X%02X\n", a->Address[0], a->Address[1], a->Address[2],
                      a->Address[3], a->Address[4], a->Address[5]);
        text = out;
        return 1;
    }
    return 0;
}

}  // namespace pfxctl
