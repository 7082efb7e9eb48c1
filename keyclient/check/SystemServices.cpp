// The uninstall list reader, the system's bitness and the blocking program start.
#include "keyclient/check/SystemServices.h"

#include <tinyxml.h>

#include <cstdio>
#include <cstring>

namespace {

// Reads driver uninstall records from XML text, tells the system's bitness and runs a program to
// its end. ParseUninstallList walks the root's children and fills each record through CopyChild,
// which leaves an empty text for a missing tag and cuts a long one to its field. GetOsBits rests
// on GetNativeSysInfo, while RunAndWait stands alone.
void CopyChild(const TiXmlElement* entry, const char* tag, char* field, size_t width) {
    field[0] = 0;
    const TiXmlElement* e = entry->FirstChildElement(tag);
    const char* text = e != nullptr ? e->GetText() : nullptr;
    if (text != nullptr) std::snprintf(field, width, "%s", text);
}

}  // namespace

void ParseUninstallList(const char* text, const char* driverName, std::vector<UninstallEntry>& list) {
    if (text == nullptr || driverName == nullptr) return;
    TiXmlDocument doc;
    doc.Parse(text, nullptr, TIXML_DEFAULT_ENCODING);
    // Text that does not parse is treated like one without a root: the list stays as it was, with
    // no error told.
    const TiXmlElement* root = doc.Error() ? nullptr : doc.RootElement();
    if (root == nullptr) return;
    for (const TiXmlElement* e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        if (std::strcmp(e->Value(), driverName) != 0) continue;
        UninstallEntry entry{};
        CopyChild(e, "Name", entry.Name, sizeof entry.Name);
        CopyChild(e, "ProviderPath", entry.ProviderPath, sizeof entry.ProviderPath);
        CopyChild(e, "DisplayName", entry.DisplayName, sizeof entry.DisplayName);
        CopyChild(e, "UninstallString", entry.UninstallString, sizeof entry.UninstallString);
        list.push_back(entry);
    }
}

void GetNativeSysInfo(SYSTEM_INFO* info) {
    if (info == nullptr) return;
    using Fn = void (*)(SYSTEM_INFO*);
    // Looked up by name, as systems without it exist.
    HMODULE kernel = GetModuleHandleA("kernel32");
    auto native = kernel != nullptr ? reinterpret_cast<Fn>(GetProcAddress(kernel, "GetNativeSystemInfo")) : nullptr;
    // GetSystemInfo may describe the emulated system to a 32-bit program on 64-bit Windows, so it
    // is just the fallback.
    if (native != nullptr) native(info);
    else GetSystemInfo(info);
}

int GetOsBits() {
    SYSTEM_INFO info{};
    GetNativeSysInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                   info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64
               ? 64
               : 32;
}

void RunAndWait(const char* programPath) {
    if (programPath == nullptr || *programPath == 0) return;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // A program that cannot be started ends the call at once, and the caller is not told.
    if (!CreateProcessA(programPath, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
}
