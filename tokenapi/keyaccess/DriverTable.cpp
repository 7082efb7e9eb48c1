// The Driver.ini reader shared by every program that matches keys to their drivers.
#include "tokenapi/keyaccess/GM_KeyApi.h"

#include <cstdio>

long ReadKeyDriverTable(const char* iniPath, KeyDriverEntry (&records)[kMaxKeyDrivers]) {
    // Every record is reset first, so rows from an earlier read cannot survive a null path or a
    // shorter table.
    for (KeyDriverEntry& r : records) r = KeyDriverEntry{};
    if (iniPath == nullptr) return 0;
    long count = static_cast<long>(GetPrivateProfileIntA("DRIVERCOUNT", "DRIVERCOUNT", 0, iniPath));
    if (count < 0) count = 0;
    // The count is limited to the array size before it drives the loop, which also bounds the
    // returned value.
    if (count > kMaxKeyDrivers) count = kMaxKeyDrivers;
    char buf[513];
    for (long n = 1; n <= count; ++n) {
        KeyDriverEntry& r = records[n - 1];
        char section[32];
        // Sections are numbered from 1 and records from 0: "DRIVER1" fills records[0].
        snprintf(section, sizeof section, "DRIVER%ld", n);
        r.lID = static_cast<long>(GetPrivateProfileIntA(section, "ID", 0, iniPath));
        // Each value is read into a 512-byte buffer and cut to its field.
        auto read = [&](const char* key, const char* fallback, char* field, size_t width) {
            buf[0] = 0;
            GetPrivateProfileStringA(section, key, fallback, buf, 512, iniPath);
            // snprintf cuts a long value to width - 1 characters and still terminates it; a
            // missing key leaves the fallback in the field.
            snprintf(field, width, "%s", buf);
        };
        read("NAME", "", r.name, sizeof r.name);
        read("PROVIDER", "", r.provider, sizeof r.provider);
        read("PROPERTY", "", r.property, sizeof r.property);
        read("VERSION", "0.0.0.0", r.version, sizeof r.version);
        read("SETUPNAME", "", r.szSetupName, sizeof r.szSetupName);
        read("SM2", "", r.sm2, sizeof r.sm2);
    }
    return count;
}
