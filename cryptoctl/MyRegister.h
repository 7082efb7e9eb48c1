// CMyRegister: reads and writes text values (REG_SZ) of the registry, opening and closing the key
// in every call and reporting only by its result; the engine's expiry reminder keeps its values
// under HKEY_CURRENT_USER "Software\VORTCryptoCtrl" through it.
#pragma once

#include <windows.h>

#include <string>

class CMyRegister {
public:
    // Value texts are read into a buffer of this many bytes.
    static constexpr DWORD kValueBufferSize = 250;

    CMyRegister();
    virtual ~CMyRegister();

    // Creates the subkey when missing and stores the text with its terminating zero: 0, the
    // registry's code, or -1 for an empty text (nothing written).
    LONG CreateKeyValue(HKEY root, const char* subKey, const char* valueName, const std::string& text);
    // The same into an existing subkey only (a missing one is not created).
    LONG ModifyKeyValue(HKEY root, const char* subKey, const char* valueName, const std::string& text);
    // 0 with the text in *out (when given); the registry's code for a missing subkey or value or a
    // value longer than the buffer (the out text then stays as it was); -1 when memory fails.
    LONG QueryKeyValue(HKEY root, const char* subKey, const char* valueName, std::string* out);

private:
    LONG Store(HKEY key, const char* valueName, const std::string& text);

    bool m_bShowMessage = false;  // message boxes stay off
};

// A new zero-terminated copy of the text, owned by the caller (delete[]); null for an empty text.
unsigned char* CString_To_LPBYTE(const std::string& text);
