// The tool's log, key-driver table and machine facts.
#include "annualcheck/AnnualShell.h"

#include <windows.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDebug>

#include <cstdio>
#include <mutex>
#include <vector>

#include "vort/device/PresentDevices.h"
#include "vort/MachineRoot.h"

namespace annualcheck {

namespace {

// Gives the rest of the tool its log, the match of attached devices against the key-driver table,
// and a few machine facts. The driver table is one process-wide object behind a mutex: the first
// lookup fills it from the ini file, later lookups reuse it, and a reset empties it under the same
// lock. Log text goes to the debug output first and then to a file that is opened and closed for
// each line, so no handle is kept between calls.
constexpr int kNoDeviceList = 164;
constexpr size_t kHardwareIdBuffer = 2048;
constexpr char kControlLog[] = "D:\\zuxenroll.log";

struct DriverTable {
    std::mutex lock;
    KeyDriverEntry records[kMaxKeyDrivers]{};
    long count = 0;
};

DriverTable& Table() {
    static DriverTable table;
    return table;
}

}  // namespace

std::string LogTimestamp() {
    return QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss").toStdString();
}

void WriteLogLine(const std::string& text) {
    qDebug().noquote() << QString::fromStdString(text);
    // The log holds certificate requests, serials and container names: the user's alone, also
    // when an older file was made with the default mode.
    const int fd = open("./annualcheck/annualcheck.log", O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (fchmod(fd, 0600) != 0) {
        close(fd);
        return;
    }
    // Once fdopen succeeds the stream owns the descriptor and fclose closes it; when it fails the
    // descriptor is still ours to close.
    FILE* f = fdopen(fd, "a+");
    if (f == nullptr) {
        close(fd);
        return;
    }
    const std::string line = "\r\n" + LogTimestamp() + ">>>>" + text + "\r\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

int FindKeyDriver(KeyDriverEntry* record) {
    std::vector<vort::device::PresentDevice> devices;
    if (!vort::device::EnumeratePresentDevices(devices)) return kNoDeviceList;
    DriverTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    // A count of 0 means not read yet, so a file that gave no records is read again at the next
    // call; only a non-empty table is kept.
    if (t.count == 0) {
        char cwd[4096];
        const std::string path = std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/Data/Driver.ini";
        t.count = ReadKeyDriverTable(path.c_str(), t.records);
    }
    for (const auto& device : devices) {
        if (device.hardwareIds.empty() || device.hardwareIds[0].size() >= kHardwareIdBuffer) continue;
        std::string id = device.hardwareIds[0];
        for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (long r = 0; r < t.count; ++r) {
            const KeyDriverEntry& rec = t.records[r];
            // An empty PROPERTY is found in every ID: a mouse would count as a key.
            if (rec.property[0] == 0) continue;
            if (id.find(rec.property) != std::string::npos && record != nullptr) *record = rec;
        }
    }
    return 1;
}

void ResetKeyDriverTable() {
    DriverTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    t.count = 0;
    for (KeyDriverEntry& r : t.records) r = KeyDriverEntry{};
}

int NativeBitness() {
    // GetNativeSystemInfo describes the machine itself even to a 32-bit process under WOW64, which
    // GetSystemInfo would not.
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                   info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64
               ? 64
               : 32;
}

void EnsureControlLogFile() {
    const std::string path = vort::MapPath(kControlLog);
    if (GetFileAttributesA(kControlLog) != INVALID_FILE_ATTRIBUTES) {
        WriteLogLine("D:\\zuxenroll.log  exists");
        return;
    }
    // Mode ab+ creates the file without truncating it, so content written since the test above is
    // kept; an empty mapped path counts as an error.
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "ab+");
    if (f != nullptr) std::fclose(f);
    WriteLogLine(f != nullptr ? "create file D:\\zuxenroll.log success" : "create file D:\\zuxenroll.log error");
}

}  // namespace annualcheck
