// The key maker's device library "QJ_COS_VPN.dll", simulated: the seven calls that its users
// rely on, over the devices listed in <machine root>/devices/qjcos.txt, one a line:
//     <name> <type> <serial>
// (the serial is handed out without a terminating zero, as the library does). The build without
// CSP_ChangePin stands for a damaged installation.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vort/MachineRoot.h"

#define QJCOS_API extern "C" __attribute__((visibility("default")))

namespace {

struct Device {
    std::string name;
    int type = 0;
    std::string serial;
};

std::vector<Device> Devices() {
    std::vector<Device> list;
    std::ifstream f(vort::MachineRoot() + "/devices/qjcos.txt");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        Device d;
        if (in >> d.name >> d.type >> d.serial) list.push_back(d);
    }
    return list;
}

struct Handle {
    unsigned magic = 0x514A4344;  // "QJCD"
    Device device;
};

}  // namespace

QJCOS_API int CSP_ListDevices(char* names, int* types) {
    const std::vector<Device> list = Devices();
    int n = 0;
    for (const Device& d : list) {
        if (n == 8) break;
        std::strncpy(names + 32 * n, d.name.c_str(), 31);
        types[n] = d.type;
        ++n;
    }
    return n;
}

QJCOS_API int CSP_OpenDeviceEx(const char* name, int type, void** handle) {
    if (name == nullptr || handle == nullptr) return 1;
    for (const Device& d : Devices()) {
        if (d.name == name && d.type == type) {
            *handle = new Handle{0x514A4344, d};
            return 0;
        }
    }
    return 2;
}

QJCOS_API int CSP_GetSDSN(void* handle, unsigned char* buffer, unsigned* size) {
    auto* h = static_cast<Handle*>(handle);
    if (h == nullptr || h->magic != 0x514A4344 || buffer == nullptr || size == nullptr) return 1;
    if (*size < h->device.serial.size()) return 3;
    // The rest of the buffer is left as it is, after a mark that is not a terminator.
    std::memcpy(buffer, h->device.serial.data(), h->device.serial.size());
    if (*size > h->device.serial.size()) buffer[h->device.serial.size()] = 'X';
    *size = static_cast<unsigned>(h->device.serial.size());
    return 0;
}

QJCOS_API void CSP_CloseDevice(void* handle) {
    auto* h = static_cast<Handle*>(handle);
    if (h != nullptr && h->magic == 0x514A4344) {
        h->magic = 0;
        delete h;
    }
}

QJCOS_API int CSP_Login(void*, const char*) { return 0; }
QJCOS_API int CSP_Logout(void*) { return 0; }
#ifndef QJCOS_WITHOUT_CHANGEPIN
QJCOS_API int CSP_ChangePin(void*, const char*, const char*) { return 0; }
#endif
