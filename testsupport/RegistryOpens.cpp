// See RegistryOpens.h. The program is linked with --wrap on the platform's RegOpenKeyExA, so every
// call to it, from the program and from the libraries linked into it, comes here first.
#include "testsupport/RegistryOpens.h"

#include <strings.h>

#include <mutex>

namespace {

std::mutex g_lock;
std::vector<vort::test::RegistryOpen> g_opens;

}  // namespace

// The platform's RegOpenKeyExA as the linker names it, and this program's own in its place.
extern "C" LSTATUS __real__Z13RegOpenKeyExAP11vort_HKEY__PKcjjPS0_(HKEY, LPCSTR, DWORD, REGSAM, PHKEY);

extern "C" LSTATUS __wrap__Z13RegOpenKeyExAP11vort_HKEY__PKcjjPS0_(HKEY key, LPCSTR subKey, DWORD options,
                                                                   REGSAM access, PHKEY result) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_opens.push_back({subKey != nullptr ? subKey : "", access});
    }
    return __real__Z13RegOpenKeyExAP11vort_HKEY__PKcjjPS0_(key, subKey, options, access, result);
}

namespace vort::test {

std::vector<RegistryOpen> TakeRegistryOpens() {
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<RegistryOpen> out;
    out.swap(g_opens);
    return out;
}

std::vector<REGSAM> AccessOf(const std::vector<RegistryOpen>& opens, const std::string& subKey) {
    std::vector<REGSAM> out;
    for (const RegistryOpen& o : opens)
        if (strcasecmp(o.subKey.c_str(), subKey.c_str()) == 0) out.push_back(o.access);
    return out;
}

bool AsksToChange(REGSAM access) {
    constexpr REGSAM kDelete = 0x00010000, kWriteDac = 0x00040000, kWriteOwner = 0x00080000;
    return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | kDelete | kWriteDac | kWriteOwner)) != 0;
}

}  // namespace vort::test
