// The driver table and the key match.
#include "keyclient/check/KeyDriverTable.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "keyclient/check/CheckCodes.h"
#include "vort/device/PresentDevices.h"

namespace {

// Finds which known key is plugged in and tests whether that key's cryptographic provider is
// registered. The driver records sit in one process-wide table behind a mutex, which
// loadDriverTable fills at once and findKeyDriver fills on demand while it holds no record.
// Callers get a copy of the matching record, so nothing points into the table once the lock is
// released, and that copy is what checkCspRegistered takes next.
constexpr const char* kDriverIni = "Data\\Driver.ini";
constexpr const char* kProviderKey = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";
constexpr size_t kHardwareIdBuffer = 2048;

struct DriverTable {
    std::mutex lock;
    long count = 0;
    KeyDriverEntry records[kMaxKeyDrivers] = {};
};
DriverTable& driverTable() {
    static DriverTable t;
    return t;
}

// The caller must hold t.lock, as the records are overwritten in place.
void LoadLocked(DriverTable& t) { t.count = ReadKeyDriverTable(kDriverIni, t.records); }

}  // namespace

int loadDriverTable() {
    DriverTable& t = driverTable();
    std::lock_guard<std::mutex> g(t.lock);
    LoadLocked(t);
    return 1;
}

int findKeyDriver(KeyDriverEntry* record, int* code) {
    KeyDriverEntry result{};
    // Emptied before the device list is asked for, so a failure leaves no earlier match.
    if (record != nullptr) *record = result;
    std::vector<vort::device::PresentDevice> devices;
    if (!vort::device::EnumeratePresentDevices(devices)) {
        keyclient::check::Put(code, keyclient::check::kNoDeviceList);
        return 0;
    }
    DriverTable& t = driverTable();
    std::lock_guard<std::mutex> g(t.lock);
    for (const auto& device : devices) {
        if (device.hardwareIds.empty()) continue;
        // The first hardware ID, cut to the buffer the system reads it into, in lower case.
        std::string id = device.hardwareIds[0].substr(0, kHardwareIdBuffer - 1);
        for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (t.count == 0) LoadLocked(t);
        for (long r = 0; r < t.count; ++r) {
            const KeyDriverEntry& rec = t.records[r];
            // An empty PROPERTY would be found in every device (a mouse would count as a key).
            if (rec.property[0] == 0) continue;
            // Only the device's side is lower-cased, so PROPERTY must be written in lower case;
            // there is no break, so later matches replace earlier ones.
            if (id.find(rec.property) != std::string::npos) result = rec;
        }
    }
    if (record != nullptr) *record = result;
    return 1;
}

int checkCspRegistered(const KeyDriverEntry* record, KeyDriverEntry* out, int* code) {
    KeyDriverEntry copy = record != nullptr ? *record : KeyDriverEntry{};
    const std::string path = std::string(kProviderKey) + copy.provider;
    HKEY key = nullptr;
    // An empty provider would leave just the parent key's path, so it counts as not registered.
    const bool open = copy.provider[0] != 0 &&
                      RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (open) RegCloseKey(key);
    copy.registered = open ? 1 : 0;
    if (out != nullptr) *out = copy;
    if (!open) {
        keyclient::check::Put(code, keyclient::check::kDriverNotInstalled);
        return 0;
    }
    return 1;
}
