// The ZoneMap entries of certfetch. A range counts as the host's only when its ":Range" text is
// the host itself: a range whose text merely occurs in the address (a shorter address, another
// host's prefix) does not make the host trusted.
#include "certtools/certfetch/ZoneTrust.h"

#include <windows.h>

#include <cstring>
#include <vector>

#ifndef VORT_SEAL_SERVICE_HOST
// Finds the seal service's host, builds its start address and enters the host in the current
// user's ZoneMap registry keys. TrustHost is the way in: it splits the address, refuses a
// malformed host and then picks one of two layouts. A dotted IPv4 address goes to a numbered key
// under Ranges, other hosts to a key under Domains. In both, a value named after the scheme holds
// the zone number 2.
#define VORT_SEAL_SERVICE_HOST "127.0.0.1"
#endif

namespace certfetch {

namespace {

constexpr DWORD kTrustedZone = 2;
constexpr size_t kRangeTextMax = 256;

// Closes its handle on every return path. It must not be copied, since two copies would close the
// same handle twice, and it should be opened only once, since a second open would overwrite the
// first handle.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h != nullptr) RegCloseKey(h);
    }
};

// The value's name is the scheme, so "http" = 2 puts only http addresses of that host in the zone.
bool SetZone(HKEY key, const std::string& scheme) {
    return RegSetValueExA(key, scheme.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kTrustedZone),
                          sizeof kTrustedZone) == ERROR_SUCCESS;
}

// Any failure gives an empty text, which cannot match in TrustRange because ValidHost has already
// refused an empty host.
std::string RangeText(HKEY ranges, const char* name) {
    Key k;
    if (RegOpenKeyExA(ranges, name, 0, KEY_READ, &k.h) != ERROR_SUCCESS) return {};
    // The registry does not guarantee a terminator. The buffer is zeroed and one byte longer than
    // the size offered, and strnlen stops at the first terminator or at the size returned.
    char text[kRangeTextMax + 1] = {};
    DWORD type = 0, size = kRangeTextMax;
    if (RegQueryValueExA(k.h, ":Range", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return std::string(text, strnlen(text, size));
}

bool KeyExists(HKEY parent, const std::string& name) {
    Key k;
    return RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ, &k.h) == ERROR_SUCCESS;
}

bool TrustRange(const std::string& host, const std::string& scheme) {
    Key ranges;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, (std::string(kZoneMap) + "\\Ranges").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &ranges.h, nullptr) != ERROR_SUCCESS)
        return false;
    DWORD count = 0;
    if (RegQueryInfoKeyA(ranges.h, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
        return false;
    for (DWORD i = 0; i < count; ++i) {
        char name[256];
        // RegEnumKeyExA overwrites n with the name's length, so it must be reset to the full
        // buffer size for each key.
        DWORD n = sizeof name;
        if (RegEnumKeyExA(ranges.h, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) continue;
        if (RangeText(ranges.h, name) == host) return true;  // already trusted
    }
    // The next free number from count + 1: numbers are not always dense.
    DWORD number = count + 1;
    while (KeyExists(ranges.h, "Range" + std::to_string(number))) ++number;
    Key range;
    if (RegCreateKeyExA(ranges.h, ("Range" + std::to_string(number)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &range.h, nullptr) != ERROR_SUCCESS)
        return false;
    return SetZone(range.h, scheme) &&
           RegSetValueExA(range.h, ":Range", 0, REG_SZ, reinterpret_cast<const BYTE*>(host.c_str()),
                          static_cast<DWORD>(host.size() + 1)) == ERROR_SUCCESS;
}

// The last two labels form one key and everything before them a subkey: "a.b.c.d" becomes
// "c.d\a.b", while "c.d" stays a single key.
bool TrustDomain(const std::string& host, const std::string& scheme) {
    std::string path = std::string(kZoneMap) + "\\Domains\\";
    const size_t last = host.rfind('.');
    // The test for 0 keeps last - 1 from wrapping around to the largest size_t.
    const size_t second = last == std::string::npos || last == 0 ? std::string::npos : host.rfind('.', last - 1);
    if (second == std::string::npos) {
        path += host;  // one dot or none: the host itself
    } else {
        path += host.substr(second + 1) + "\\" + host.substr(0, second);
    }
    Key k;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h, nullptr) !=
        ERROR_SUCCESS)
        return false;
    return SetZone(k.h, scheme);
}

}  // namespace

// Allows only letters, digits, hyphens and single inner dots. As a backslash is refused, a host
// cannot add levels to the registry path that TrustDomain builds. The empty test comes first
// because front() and back() need a character.
bool ValidHost(const std::string& host) {
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    return host.find("..") == std::string::npos;
}

// The built-in host is used when the key or value is absent, is not a REG_SZ or does not fit the
// buffer. A stored text replaces it as read, without a ValidHost check here.
std::string SealServiceHost() {
    std::string host = VORT_SEAL_SERVICE_HOST;
    Key k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &k.h) != ERROR_SUCCESS) return host;
    char value[512] = {};
    DWORD type = 0, size = sizeof value - 1;
    if (RegQueryValueExA(k.h, "SealServiceHost", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
        type == REG_SZ)
        host.assign(value, strnlen(value, size));
    return host;
}

std::string StartAddress(const std::string& host, int port) {
    return "http://" + host + ":" + std::to_string(port) + "/LandTaxSeal/pages/seal/login.jsp";
}

AddressParts SplitAddress(const std::string& address) {
    AddressParts parts;
    const size_t colon = address.find(':');
    if (colon == std::string::npos) {
        // Without a colon the host stays empty, so TrustHost refuses the address.
        parts.scheme = "*";
        return parts;
    }
    parts.scheme = address.substr(0, colon);
    size_t start = colon + 1;
    while (start < address.size() && address[start] == '/' && start < colon + 3) ++start;
    size_t end = address.find(':', start);
    if (end == std::string::npos) end = address.find('/', start);
    parts.host = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return parts;
}

bool IsIpv4(const std::string& host) {
    int parts = 0;
    size_t at = 0;
    // The bound includes size() so that a trailing dot yields one more, empty piece and fails:
    // "1.2.3." is refused.
    while (at <= host.size()) {
        size_t end = host.find('.', at);
        if (end == std::string::npos) end = host.size();
        const std::string piece = host.substr(at, end - at);
        // The length and digit tests run before std::stoi, which would otherwise throw on empty,
        // non-numeric or oversized text.
        if (piece.empty() || piece.size() > 3 || piece.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(piece) > 255)
            return false;
        ++parts;
        at = end + 1;
    }
    return parts == 4;
}

// Returns false without touching the registry when the host is malformed or the address begins
// with a colon. The scheme must not be empty because it becomes the name of the registry value.
bool TrustHost(const std::string& startAddress) {
    const AddressParts parts = SplitAddress(startAddress);
    if (!ValidHost(parts.host) || parts.scheme.empty()) return false;
    return IsIpv4(parts.host) ? TrustRange(parts.host, parts.scheme) : TrustDomain(parts.host, parts.scheme);
}

}  // namespace certfetch
