// The seal library stand-in: seals read from files at InitKeyInSeal and kept until the next one.
#include "sealhelper1.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "vort/MachineRoot.h"

#define SEALHELPER_EXPORT __attribute__((visibility("default")))

namespace {

struct Seal {
    std::string name;
    std::string text;
    bool exported = false;
};

std::mutex g_lock;
std::vector<Seal> g_seals;
std::string g_unit;
std::string g_name;  // the text handed out by GetSealName

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool UsableFolderName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

}  // namespace

extern "C" {

SEALHELPER_EXPORT int TSealInfo_InitKeyInSeal(const char* cspName) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_seals.clear();
    g_unit.clear();
    if (cspName == nullptr || !UsableFolderName(cspName)) return 0;
    const std::string folder = vort::SystemDirectory() + "/sealhelper1/" + cspName + "/";
    ReadFile(folder + "unit.txt", g_unit);
    for (int n = 0;; ++n) {
        Seal seal;
        if (!ReadFile(folder + std::to_string(n) + ".name", seal.name)) break;
        seal.exported = ReadFile(folder + std::to_string(n) + ".seal", seal.text);
        g_seals.push_back(std::move(seal));
    }
    return static_cast<int>(g_seals.size());
}

SEALHELPER_EXPORT const char* TSealInfo_GetSealName(int index) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_name = index >= 0 && static_cast<size_t>(index) < g_seals.size() ? g_seals[static_cast<size_t>(index)].name
                                                                        : std::string();
    return g_name.c_str();
}

SEALHELPER_EXPORT int TSealInfo_ExportSealByIndex(int index, char** buffer, int* length) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (buffer == nullptr || *buffer == nullptr || length == nullptr || *length <= 0) return 0;
    if (index < 0 || static_cast<size_t>(index) >= g_seals.size()) return 0;
    const Seal& seal = g_seals[static_cast<size_t>(index)];
    if (!seal.exported) return 0;
    const size_t n = std::min(seal.text.size(), static_cast<size_t>(*length));
    std::memcpy(*buffer, seal.text.data(), n);
    if (n < static_cast<size_t>(*length)) (*buffer)[n] = '\0';
    *length = static_cast<int>(n);
    return 1;
}

SEALHELPER_EXPORT const char* TSealInfo_GetKeyUnit() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_unit.c_str();
}

}  // extern "C"
