// CMyRegister: REG_SZ values through the platform's registry. A value is read into a buffer one
// byte longer than the size the registry may fill and terminated there, so a value of exactly
// the buffer's size without its own terminator is still read as text and never over-read.
#include "MyRegister.h"

#include <winreg.h>

#include <cstring>
#include <new>

unsigned char* CString_To_LPBYTE(const std::string& text) {
    if (text.empty()) return nullptr;
    auto* copy = new (std::nothrow) unsigned char[text.size() + 1];
    if (copy == nullptr) return nullptr;
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

CMyRegister::CMyRegister() = default;
CMyRegister::~CMyRegister() = default;

LONG CMyRegister::Store(HKEY key, const char* valueName, const std::string& text) {
    unsigned char* data = CString_To_LPBYTE(text);
    if (data == nullptr) {
        RegCloseKey(key);
        return -1;
    }
    const LONG code = RegSetValueExA(key, valueName, 0, REG_SZ, data, static_cast<DWORD>(text.size() + 1));
    delete[] data;
    RegCloseKey(key);
    return code;
}

LONG CMyRegister::CreateKeyValue(HKEY root, const char* subKey, const char* valueName, const std::string& text) {
    HKEY key = nullptr;
    const LONG code = RegCreateKeyA(root, subKey, &key);
    if (code != ERROR_SUCCESS) return code;
    return Store(key, valueName, text);
}

LONG CMyRegister::ModifyKeyValue(HKEY root, const char* subKey, const char* valueName, const std::string& text) {
    HKEY key = nullptr;
    const LONG code = RegOpenKeyExA(root, subKey, 0, KEY_WRITE, &key);
    if (code != ERROR_SUCCESS) return code;
    return Store(key, valueName, text);
}

LONG CMyRegister::QueryKeyValue(HKEY root, const char* subKey, const char* valueName, std::string* out) {
    HKEY key = nullptr;
    LONG code = RegOpenKeyExA(root, subKey, 0, KEY_READ, &key);
    if (code != ERROR_SUCCESS) return code;
    auto* buffer = new (std::nothrow) unsigned char[kValueBufferSize + 1]();
    if (buffer == nullptr) {
        RegCloseKey(key);
        return -1;
    }
    DWORD type = 0, size = kValueBufferSize;
    code = RegQueryValueExA(key, valueName, nullptr, &type, buffer, &size);
    if (code == ERROR_SUCCESS && out != nullptr) {
        const char* text = reinterpret_cast<const char*>(buffer);
        *out = std::string(text, strnlen(text, size < kValueBufferSize ? size : kValueBufferSize));
    }
    delete[] buffer;
    RegCloseKey(key);
    return code;
}
