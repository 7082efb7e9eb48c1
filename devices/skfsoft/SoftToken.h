// The software token's persistent state: devices, applications with their PINs, containers
// with SM2 key pairs and certificates, and files, kept in a folder tree.
//
//   <token root>/faults.conf                       optional fault hooks (see README.md)
//   <token root>/<device>/device.conf              serial=, label=, manufacturer=, order=, present=, authkey=,
//                                                  authform=, authretries=, authleft=, devauthalg=,
//                                                  freespace=, reportlogin=
//   <token root>/<device>/apps/<app>/app.conf      rights=, user.*/admin.* (max, left, salt, wrap)
//   <token root>/<device>/apps/<app>/containers/<c>/{sign,enc}.{pub,key,cer}
//   <token root>/<device>/apps/<app>/files/<name>  and fileattrs/<name> (read=, write=)
//   <token root>/<device>/apps/<app>/.lock         taken around every change of the application
//
// Private keys (.key) are sealed under the application's master key, which is itself kept only
// sealed under keys derived from the user PIN and from the admin PIN. Every file is 0600 and
// every folder 0700.
#pragma once

#include "SoftCrypto.h"
#include "skfapi.h"
#include "vort/StateFile.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace skfsoft {

namespace fs = std::filesystem;
using Conf = std::map<std::string, std::string>;

// Folder of the tokens: $VORT_SKFSOFT_DIR, else "skfsoft" under the machine root ($VORT_ROOT,
// else $XDG_DATA_HOME/vort, else ~/.local/share/vort; checked as vort::CheckedMachineRoot does).
fs::path TokenRoot();

// Names of devices, applications, containers and files become folder and file names: printable
// ASCII without path separators, not starting with '.', 1 to maxLen characters.
bool ValidName(const char* s, size_t maxLen);

bool ReadConf(const fs::path& p, Conf& out);
bool WriteConf(const fs::path& p, const Conf& c);
bool ReadAll(const fs::path& p, Bytes& out);
bool WriteAll(const fs::path& p, const uint8_t* data, size_t len);
bool MakeDirs(const fs::path& p);
// Takes the lock of an application (its PIN counters, containers and files): <app>/.lock.
bool LockApp(const fs::path& appDir, vort::StateLock& lock);
uint32_t ConfU32(const Conf& c, const std::string& key, uint32_t def);

// A PIN or other secret text, wiped when it goes.
struct SecretText {
    explicit SecretText(const char* s) : text(s ? s : "") {}
    ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    std::string text;
};

struct DeviceRecord {
    std::string name, serial, label, manufacturer;
    long order = 0;
    bool present = true;
    uint8_t authKey[16] = {};
    // How SKF_DevAuth reads its data: "sm4" the challenge encrypted under the key with the
    // device's algorithm, "plain" the 16-byte challenge block followed by the key, "3des" the
    // challenge encrypted with two-key triple DES (ECB) under the key.
    std::string authForm = "sm4";
    uint32_t authRetries = 10, authLeft = 10;  // device authentication tries: allowed, left
    uint32_t devAuthAlg = SGD_SM4_ECB;         // DEVINFO's DevAuthAlgId
    uint32_t freeSpace = 1u << 19;             // DEVINFO's FreeSpace
    bool reportLogin = false;                  // VerifyPIN of a logged-in user answers 0x0A000028
    fs::path dir;
};

// Devices in their stable order (order number, then name).
std::vector<DeviceRecord> ListDevices();
bool LoadDevice(const std::string& name, DeviceRecord& rec);
bool SaveDevice(const DeviceRecord& rec);

// Names of the sub-folders of a folder, sorted.
std::vector<std::string> ListNames(const fs::path& dir);

// Applications and PINs. type 0 admin, 1 user. The master key comes back on success.
uint32_t CreateApp(const fs::path& appDir, const std::string& adminPin, uint32_t adminRetries,
                   const std::string& userPin, uint32_t userRetries, uint32_t createRights);
uint32_t CheckPin(const fs::path& appDir, uint32_t type, const std::string& pin, uint8_t master[32],
                  uint32_t* left);
uint32_t SetPin(const fs::path& appDir, uint32_t type, const std::string& pin, const uint8_t master[32]);
uint32_t PinInfo(const fs::path& appDir, uint32_t type, uint32_t* max, uint32_t* left);

// Key pairs of a container; sign selects the signing pair.
bool StoreKey(const fs::path& contDir, bool sign, const Sm2Key& key, const uint8_t master[32]);
bool LoadPublic(const fs::path& contDir, bool sign, uint8_t pub[64]);
bool LoadPrivate(const fs::path& contDir, bool sign, const uint8_t master[32], Sm2Key& key);

}  // namespace skfsoft
