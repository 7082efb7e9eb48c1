// Step 1: the machine root and the platform's base services.
#include "Demo.h"

#include <wincrypt.h>

#include "vort/MachineRoot.h"

namespace demo {

// Exercises the base services in one pass: the system directory, path mapping, a registry string
// written and read back, and the system's error texts. A missing system directory ends the step at
// once. Other failures only clear good, so the remaining checks still run and report.
bool StepPlatform() {
    Section("1. Machine root and platform");
    bool good = true;
    char sys[MAX_PATH] = {};
    if (GetSystemDirectoryA(sys, sizeof sys) == 0) return Fail("GetSystemDirectoryA", GetLastError());
    Ok(std::string("system directory: ") + sys);
    Ok("C:\\Program Files\\Vort maps to " + vort::MapPath("C:\\Program Files\\Vort"));

    // A registry value in the system code page, written, then read back through a new handle.
    const char* keyName = "Software\\Vort\\Demo";
    const std::string greeting = AnsiFromUtf8("你好，Vort 证书客户端");
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExA(HKEY_CURRENT_USER, keyName, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                 nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS) {
        // The size counts the closing zero byte, as REG_SZ data does: the greeting is 21 bytes in
        // GBK, so 22 are stored.
        rc = RegSetValueExA(key, "Greeting", 0, REG_SZ, reinterpret_cast<const BYTE*>(greeting.c_str()),
                            static_cast<DWORD>(greeting.size() + 1));
        RegCloseKey(key);
    }
    std::string back;
    DWORD type = 0;
    // rc carries the first error down the chain, so the value is read only when it was written.
    if (rc == ERROR_SUCCESS) rc = RegOpenKeyExA(HKEY_CURRENT_USER, keyName, 0, KEY_READ, &key);
    if (rc == ERROR_SUCCESS) {
        DWORD size = 0;
        // A null data pointer asks for the size alone, which then sizes the buffer for the second
        // call.
        rc = RegQueryValueExA(key, "Greeting", nullptr, &type, nullptr, &size);
        if (rc == ERROR_SUCCESS) {
            back.assign(size, '\0');
            rc = RegQueryValueExA(key, "Greeting", nullptr, &type, reinterpret_cast<BYTE*>(back.data()), &size);
            // Drops the stored zero byte, 22 back to 21, so that the comparison with greeting is
            // exact; the test keeps an empty value from wrapping below zero.
            back.resize(size > 0 ? size - 1 : 0);
        }
        RegCloseKey(key);
    }
    if (rc != ERROR_SUCCESS) {
        good = Fail("registry value HKCU\\Software\\Vort\\Demo \"Greeting\"", static_cast<unsigned long>(rc),
                    SystemText(static_cast<DWORD>(rc)));
    } else if (type != REG_SZ || back != greeting) {
        good = Fail("registry value read back differs", 0, Hex(reinterpret_cast<const uint8_t*>(back.data()), back.size()));
    } else {
        Ok("registry: HKCU\\Software\\Vort\\Demo \"Greeting\" written as " + std::to_string(greeting.size()) +
           " GBK bytes and read back: " + Utf8FromAnsi(back));
    }

    // System texts of codes the suite reports (GBK in the table, shown here as UTF-8).
    const DWORD codes[] = {ERROR_FILE_NOT_FOUND, static_cast<DWORD>(NTE_BAD_KEYSET),
                           static_cast<DWORD>(SCARD_W_WRONG_CHV)};
    for (DWORD code : codes) {
        std::string text = SystemText(code);
        if (text.empty()) good = Fail("FormatMessageA(" + Code(code) + ")", GetLastError());
        else Ok("FormatMessageA(" + Code(code) + "): " + text);
    }
    LPSTR none = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a pointer to its own buffer, hence the
    // address of none cast to LPSTR; a buffer handed out must go back through LocalFree.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 0x20001234, 0,
                             reinterpret_cast<LPSTR>(&none), 0, nullptr);
    if (n != 0) {
        LocalFree(none);
        good = Fail("FormatMessageA of a code without a text gave a text", 0);
    } else {
        Ok("a code without a text gives none: last error " + std::to_string(GetLastError()));
    }
    return good;
}

}  // namespace demo
