// The outside driver-version library as keyclient sees it: MR_GetKeyDrv takes a key's CSP name
// and returns the installed driver's version text. The versions come from
// "<root>/devices/GetDriver.txt", one line "<CSP name>=<version>" per driver; an unknown CSP gives
// the empty text. The text stays valid until the calling thread's next call.
#include <fstream>
#include <string>

#include "vort/MachineRoot.h"

extern "C" __attribute__((visibility("default"))) const char* MR_GetKeyDrv(const char* provider) {
    static thread_local std::string version;
    version.clear();
    if (provider == nullptr) return version.c_str();
    std::ifstream in(vort::MachineRoot() + "/devices/GetDriver.txt");
    std::string line;
    const std::string prefix = std::string(provider) + "=";
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, prefix.size(), prefix) == 0) {
            version = line.substr(prefix.size());
            break;
        }
    }
    return version.c_str();
}
