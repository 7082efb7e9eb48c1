// A wide (UTF-16) text of the API as UTF-8, for passwords handed to OpenSSL.
#pragma once

#include <string>

#include "windows.h"

inline std::string WideToUtf8(LPCWSTR w) {
    std::string out;
    if (w == nullptr || *w == 0) return out;
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n > 1) {
        out.resize(static_cast<size_t>(n));
        WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
        out.resize(static_cast<size_t>(n - 1));
    }
    return out;
}
