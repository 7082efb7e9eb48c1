/*
 * Turns a PIN into a text that can be handed out and later exchanged for the PIN again, within a
 * limited time. Sealing puts the current time before the PIN, protects both for the Windows user
 * and encodes the result; opening undoes these steps in reverse and then checks the description
 * and the age. Both sides must agree on the layout of 8 time bytes followed by the PIN. Nothing is
 * remembered between the calls, so the same text can be opened repeatedly until it expires.
 */
#include "PinBlob.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "Base64Text.h"

namespace keyctl {

namespace {

// Bound to the blob as its description, so that a blob protected for another purpose of the
// same user does not open here.
const WCHAR kDescription[] = u"keyctl PIN";
constexpr DWORD kDefaultLifetime = 28800;
constexpr size_t kMaxBlob = 1024;
// FILETIME counts in units of 100 ns.
constexpr uint64_t kTicksPerSecond = 10000000;

uint64_t Now() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Read at each opening rather than stored in the blob, so a changed setting also applies to blobs
// already given out. A stored 0 is kept as 0 and does not mean the default.
DWORD Lifetime() {
    DWORD value = kDefaultLifetime;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Vort\\keyctl", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD type = 0, data = 0, size = sizeof data;
        if (RegQueryValueExA(key, "PinBlobLifetime", nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof data)
            value = data;
        RegCloseKey(key);
    }
    return value;
}

}  // namespace

std::string SealPinBlob(const std::string& pin) {
    // Issue time (FILETIME ticks, little-endian), then the PIN.
    std::vector<BYTE> plain(8 + pin.size());
    const uint64_t now = Now();
    for (int i = 0; i < 8; ++i) plain[static_cast<size_t>(i)] = static_cast<BYTE>(now >> (8 * i));
    std::memcpy(plain.data() + 8, pin.data(), pin.size());
    DATA_BLOB in{static_cast<DWORD>(plain.size()), plain.data()};
    DATA_BLOB out{};
    std::string text;
    if (CryptProtectData(&in, kDescription, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        EncodeBase64Text(out.pbData, static_cast<long>(out.cbData), text);
        LocalFree(out.pbData);
    }
    // The buffer holds the PIN in the clear, so it is wiped whether or not the protection
    // succeeded.
    OPENSSL_cleanse(plain.data(), plain.size());
    return text;
}

bool OpenPinBlob(const std::string& base64, std::string& pin) {
    std::vector<BYTE> blob(kMaxBlob);
    long length = static_cast<long>(blob.size());
    if (!DecodeBase64TableText(base64, blob.data(), &length) || length <= 0) return false;
    DATA_BLOB in{static_cast<DWORD>(length), blob.data()};
    DATA_BLOB out{};
    LPWSTR description = nullptr;
    if (!CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    // The minimum of 8 bytes keeps the time loop inside the data and cbData - 8 from wrapping.
    // Exactly 8 bytes stand for an empty PIN.
    bool ok = description != nullptr && std::u16string(description) == kDescription && out.cbData >= 8;
    if (description != nullptr) LocalFree(description);
    if (ok) {
        uint64_t issued = 0;
        for (int i = 0; i < 8; ++i) issued |= static_cast<uint64_t>(out.pbData[i]) << (8 * i);
        const uint64_t now = Now();
        // issued <= now is tested first, because the unsigned subtraction would wrap for a later
        // time. With the default, the limit is 28800 * 10000000 = 288000000000 ticks, or 8 hours.
        ok = issued <= now && now - issued <= static_cast<uint64_t>(Lifetime()) * kTicksPerSecond;
        if (ok) pin.assign(reinterpret_cast<const char*>(out.pbData) + 8, out.cbData - 8);
    }
    OPENSSL_cleanse(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return ok;
}

}  // namespace keyctl
