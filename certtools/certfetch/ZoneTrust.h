// certfetch's trust of the seal service's host: the host goes into the current user's
// trusted-sites zone (2) for the start address's scheme, under Internet Settings\ZoneMap. The
// zone's own settings are left as they are: its controls answer the service only through the
// page bridge, which allows the start address's origin for certfetch's view alone.
#pragma once

#include <string>

namespace certfetch {

inline constexpr const char* kZoneMap = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap";
inline constexpr const char* kSettingsKey = "SOFTWARE\\Vort\\certtools";

// A host name or IPv4 address as the setting may give it: letters, digits, '-' and '.', not
// empty, at most 253 characters; anything else (blanks, "/", ":", "\\") is refused.
bool ValidHost(const std::string& host);
// HKLM\SOFTWARE\Vort\certtools "SealServiceHost" (REG_SZ), else the built-in default.
std::string SealServiceHost();
// "http://" + host + ":13501/LandTaxSeal/pages/seal/login.jsp" (another port for tests).
std::string StartAddress(const std::string& host, int port = 13501);

struct AddressParts {
    std::string scheme;  // "*" when there is no colon
    std::string host;
};
AddressParts SplitAddress(const std::string& address);
bool IsIpv4(const std::string& host);

// Writes the host's ZoneMap entry for the start address: a range key with the next free number
// ("Range<n>", ":Range" = the host, the scheme value = 2) for an IPv4 address that no range
// names exactly yet, else a key under "Domains". False when the host is refused (nothing is
// written) or a key cannot be made.
bool TrustHost(const std::string& startAddress);

}  // namespace certfetch
