// The key library's SKF driver wrapper over the software SKF token installed as a vendor driver.
#include "tokenapi/keyaccess/GM_KeyApi.h"

#include "SkfTestKit.h"
#include "testsupport/MachineRoot.h"
#include "vort/device/PresentDevices.h"
#include "vort/ui/UiService.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>

using namespace skfsoft::testkit;
namespace stdfs = std::filesystem;

namespace {

// The system directory of the emulated machine, where these tests put both the vendor drivers and
// Driver.ini.
std::string SystemDir() {
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, sizeof dir);
    return dir;
}

// Installs a driver build under a vendor's file name in the system directory.
void InstallDriver(const std::string& variant, const std::string& fileName) {
    // An ASSERT in a void helper leaves just the helper; the calling test carries on after a
    // failed install.
    ASSERT_EQ(0, Prov({"install", DriverPath(variant), SystemDir(), fileName}));
}

// Each pair is the hardware ID fragment (PROPERTY) and the driver file name (SM2). Sections and
// IDs count from 1, so the first record is DRIVER1 with the name Key1. The file is replaced as a
// whole, and LoadDriverInfo has to be called afterwards for the new table to count.
void WriteDriverIni(const std::vector<std::pair<std::string, std::string>>& records) {
    std::string ini = "[DRIVERCOUNT]\r\nDRIVERCOUNT=" + std::to_string(records.size()) + "\r\n";
    for (size_t i = 0; i < records.size(); ++i) {
        ini += "[DRIVER" + std::to_string(i + 1) + "]\r\nID=" + std::to_string(i + 1) + "\r\nNAME=Key" +
               std::to_string(i + 1) + "\r\nPROVIDER=Vendor\r\nPROPERTY=" + records[i].first +
               "\r\nSETUPNAME=setup.exe\r\nSM2=" + records[i].second + "\r\n";
    }
    vort::test::WriteFileBytes(stdfs::path(SystemDir()) / "Driver.ini", ini);
}

// One line for each present device, its hardware IDs separated by spaces. The line "!unavailable"
// makes the device list itself fail.
void WriteDevices(const std::string& lines) {
    vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(), lines);
}

// Copies the 64 bytes of a raw signature, r then s, 32 bytes each; the buffer must hold at least
// that many.
std::vector<uint8_t> Rs(const BYTE* p) { return std::vector<uint8_t>(p, p + 64); }

class GMKeyApiTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        tokens_ = root() / "skfsoft";
        ca_ = MakeCa(root() / "ca");
        ASSERT_FALSE(ca_.certPath.empty());
        // The Driver.ini table is read once per process; these tests keep it current.
        GM_KeyApi::LoadDriverInfo();
    }
    // The keys made here share the PIN 12345678 and allow three PIN tries, which the login tests
    // count on.
    Holder Key(const std::string& dev, const std::string& serial, const std::string& cont, int order = 0) {
        return Provision(tokens_, ca_, dev, serial, "APP", cont, "12345678", order, 3);
    }
    // One key "key1" with container C1, its driver installed as an extension driver, found
    // through Driver.ini and the simulated devices, and opened with OpenKey.
    void OneKeyOpen(GM_KeyApi& api) {
        // The order matters: key, driver file, Driver.ini and device list are in place before the
        // table is loaded, and the PIN is set before Init_ex, which opens the key with it.
        holder_ = Key("key1", "SN0001", "C1");
        ASSERT_FALSE(holder_.signDer.empty());
        InstallDriver("skfsoft", "SKF_APP_VORT.dll");
        WriteDriverIni({{"vid_1677", "SKF_APP_VORT.dll"}});
        WriteDevices("USB\\VID_1677&PID_0001\n");
        GM_KeyApi::LoadDriverInfo();
        api.SetPin("12345678");
        ASSERT_EQ(0, api.Init_ex(nullptr, nullptr));
    }
    stdfs::path tokens_;
    TestCa ca_;
    Holder holder_;
};

}  // namespace

TEST_F(GMKeyApiTest, InitBindsAllFunctionsAndRefusesIncompleteDrivers) {
    InstallDriver("skfsoft", "SKF_APP_VORT.dll");
    InstallDriver("skfsoft", "mtoken_gm3000.DLL");
    // Three driver builds are used: the complete one, one without a required function, and one
    // without the extension function.
    InstallDriver("skfsoft_nodevauth", "nodevauth.dll");
    InstallDriver("skfsoft_noext", "SKFAPI20069.DLL");
    InstallDriver("skfsoft_noext", "ShuttleCsp11_3000GM.dll");
    const std::string dir = SystemDir() + "/";
    // The complete build under the name mtoken_gm3000.DLL still ends with the extension unbound,
    // and the build without it loads under ShuttleCsp11_3000GM.dll. So the driver's name, not its
    // exports, decides whether the extension is looked up.
    struct Case {
        std::string loadName, file;
        long expect;
        bool extensionBound;
    } cases[] = {
        {"SKF_APP_VORT.dll", "SKF_APP_VORT.dll", 0, true},
        {"mtoken_gm3000.DLL", "mtoken_gm3000.DLL", 0, false},
        {"nodevauth.dll", "nodevauth.dll", GMKEY_FUNCTION_MISSING, false},
        // The extension is required of the two drivers that carry it, whatever the letter case.
        {"SKFAPI20069.DLL", "SKFAPI20069.DLL", GMKEY_FUNCTION_MISSING, false},
        {"ShuttleCsp11_3000GM.dll", "ShuttleCsp11_3000GM.dll", 0, false},
        {"missing.dll", "missing.dll", GMKEY_DRIVER_NOT_LOADED_TOKENAPI, false},
    };
    for (const Case& c : cases) {
        // A new object for each case, so no entry point bound by an earlier driver can satisfy the
        // checks.
        GM_KeyApi api;
        api.m_csLoaddllname = c.loadName;
        EXPECT_EQ(c.expect, api.Init((dir + c.file).c_str())) << c.file;
        EXPECT_EQ(c.extensionBound, api.m_pSKF_PrvKeyDecrypt != nullptr) << c.file;
        if (c.expect == 0) {
            EXPECT_NE(nullptr, api.m_pSKF_WriteFile) << c.file;
        }
    }
    GM_KeyApi none;
    EXPECT_EQ(GMKEY_DRIVER_NOT_LOADED_TOKENAPI, none.Init(nullptr));
    EXPECT_EQ(GMKEY_DRIVER_NOT_LOADED_TOKENAPI, none.Init(""));
    // Calls into a driver that is not bound never reach a null entry point.
    BYTE buf[8];
    // A made-up device handle gets GenRandom past its open-device check, so that the missing entry
    // point is what stops it. It is set back to null below, so the object does not end its life
    // with a device that was not opened.
    none.m_hDev = reinterpret_cast<DEVHANDLE>(1);
    EXPECT_EQ(GMKEY_FUNCTION_MISSING, none.GenRandom(buf, sizeof buf));
    none.m_hDev = nullptr;
}

// Key finding: Driver.ini records against the hardware IDs of the present devices.
TEST_F(GMKeyApiTest, KeyFindingFollowsTheDriverTable) {
    ASSERT_FALSE(Key("key1", "SN0001", "C1", 1).signDer.empty());
    InstallDriver("skfsoft", "SKF_APP_VORT.dll");
    InstallDriver("skfsoft_nodevauth", "broken.dll");
    // code is what GetUSBInfo reports through its last argument, 164 when the device list is
    // unavailable. chosen is the name left in m_csLoaddllname, which remains set even when the
    // driver then fails to load.
    struct Case {
        const char* name;
        // The property is looked for as a piece of the device's first hardware ID in lower case.
        // So "vid_1677&pid_0001" is found in "USB\VID_1677&PID_0001&REV_0100", while an upper-case
        // property finds nothing. An empty property counts as no match, although an empty string
        // is contained in every ID.
        std::vector<std::pair<std::string, std::string>> ini;
        std::string devices;
        long expect;
        long code;
        std::string chosen;
    } cases[] = {
        {"no device list", {{"vid_1677", "SKF_APP_VORT.dll"}}, "!unavailable\n", GMKEY_NO_DEVICE_MATCH, 164, ""},
        {"no matching device", {{"vid_5448", "SKF_APP_VORT.dll"}}, "USB\\VID_1677&PID_0001\n", GMKEY_NO_DEVICE_MATCH, 0, ""},
        {"matching device", {{"vid_1677&pid_0001", "SKF_APP_VORT.dll"}}, "USB\\VID_1677&PID_0001&REV_0100 USB\\VID_1677&PID_0001\n", 0, 0, "SKF_APP_VORT.dll"},
        {"upper-case property never matches", {{"VID_1677", "SKF_APP_VORT.dll"}}, "USB\\VID_1677&PID_0001\n", GMKEY_NO_DEVICE_MATCH, 0, ""},
        {"empty property matches no device", {{"", "SKF_APP_VORT.dll"}}, "PCI\\VEN_8086&DEV_1237\n", GMKEY_NO_DEVICE_MATCH, 0, ""},
        {"empty property passed over for the next record", {{"", "broken.dll"}, {"vid_1677", "SKF_APP_VORT.dll"}}, "USB\\VID_1677&PID_0001\n", 0, 0, "SKF_APP_VORT.dll"},
        {"only the first hardware ID counts", {{"vid_1677", "SKF_APP_VORT.dll"}}, "USB\\VID_9999 USB\\VID_1677\n", GMKEY_NO_DEVICE_MATCH, 0, ""},
        {"second record matches", {{"vid_5448", "broken.dll"}, {"vid_1677", "SKF_APP_VORT.dll"}}, "USB\\VID_1677&PID_0001\n", 0, 0, "SKF_APP_VORT.dll"},
        {"file name case ignored", {{"vid_1677", "skf_app_vort.DLL"}}, "USB\\VID_1677&PID_0001\n", 0, 0, "skf_app_vort.DLL"},
        {"name with a folder refused", {{"vid_1677", "../system32/SKF_APP_VORT.dll"}}, "USB\\VID_1677&PID_0001\n", GMKEY_DRIVER_NOT_LOADED_TOKENAPI, 0, "../system32/SKF_APP_VORT.dll"},
        {"absolute path refused", {{"vid_1677", (SystemDir() + "/SKF_APP_VORT.dll")}}, "USB\\VID_1677&PID_0001\n", GMKEY_DRIVER_NOT_LOADED_TOKENAPI, 0, SystemDir() + "/SKF_APP_VORT.dll"},
        {"driver lacking a function", {{"vid_1677", "broken.dll"}}, "USB\\VID_1677&PID_0001\n", GMKEY_FUNCTION_MISSING, 0, "broken.dll"},
    };
    for (const Case& c : cases) {
        WriteDriverIni(c.ini);
        WriteDevices(c.devices);
        // The files changed in this pass have no effect until the table is loaded again.
        GM_KeyApi::LoadDriverInfo();
        GM_KeyApi api;
        api.SetPin("12345678");
        KeyDriverEntry entry{};
        long code = 0;
        // Finds the device, loads the driver and opens the key in one call, so a result of 0 has
        // to leave a container open, as checked below.
        EXPECT_EQ(c.expect, api.GetUSBInfo(&entry, nullptr, &code)) << c.name;
        EXPECT_EQ(c.code, code) << c.name;
        EXPECT_EQ(c.chosen, api.m_csLoaddllname) << c.name;
        if (c.expect == 0) {
            EXPECT_NE(nullptr, api.m_hContainer) << c.name;
            EXPECT_STREQ("C1", api.m_szContainerName) << c.name;
            EXPECT_STREQ("SN0001", api.GetKeySerial()) << c.name;
        }
        // Without a match the search must stop before loading a driver.
        if (c.expect == GMKEY_NO_DEVICE_MATCH) {
            EXPECT_EQ(nullptr, api.m_hModule) << c.name;
        }
    }
}

TEST_F(GMKeyApiTest, TwoKeysOfOneVendorAndTheManagerFlag) {
    ASSERT_FALSE(Key("keyA", "SN-A", "CA1", 1).signDer.empty());
    ASSERT_FALSE(Key("keyB", "SN-B", "CB1", 2).signDer.empty());
    InstallDriver("skfsoft", "SKF_APP_VORT.dll");
    WriteDriverIni({{"vid_1677", "SKF_APP_VORT.dll"}});
    // Two identical lines are two devices, so the driver name is recorded twice, as the count of 2
    // below shows.
    WriteDevices("USB\\VID_1677&PID_0001\nUSB\\VID_1677&PID_0001\n");
    GM_KeyApi::LoadDriverInfo();
    GM_KeyApi api;
    api.SetManager(false);
    api.SetPin("12345678");
    ASSERT_EQ(0, api.Init_ex(nullptr, nullptr));
    EXPECT_EQ(2, api.m_nDriverNames);
    EXPECT_STREQ("SKF_APP_VORT.dll", api.m_szDriverNames[1]);
    // Logout keeps the PIN: the Login that follows succeeds without another SetPin.
    api.Logout();
    ASSERT_EQ(0, api.Login("", 1));
    EXPECT_STREQ("keyB", api.m_szDevName);
    EXPECT_STREQ("CB1", api.m_szContainerName);
    EXPECT_EQ(3, api.m_lPinRetry);
    api.Logout();

    // A manager key serial equal to the first key's: manager on keeps it, off takes the other.
    GM_KeyApi mgr;
    mgr.m_csManagerKeySN = "SN-A";
    mgr.SetPin("12345678");
    ASSERT_EQ(0, mgr.Init_ex(nullptr, nullptr));
    EXPECT_STREQ("keyA", mgr.m_szDevName);
    GM_KeyApi other;
    other.SetManager(false);
    other.m_csManagerKeySN = "SN-A";
    other.SetPin("12345678");
    ASSERT_EQ(0, other.Init_ex(nullptr, nullptr));
    EXPECT_STREQ("keyB", other.m_szDevName);
}

TEST_F(GMKeyApiTest, OnlyKeyWithManagerSerialAndManagerOffFails) {
    ASSERT_FALSE(Key("key1", "SN0001", "C1").signDer.empty());
    InstallDriver("skfsoft", "SKF_APP_VORT.dll");
    WriteDriverIni({{"vid_1677", "SKF_APP_VORT.dll"}});
    WriteDevices("USB\\VID_1677&PID_0001\n");
    GM_KeyApi::LoadDriverInfo();
    GM_KeyApi api;
    api.SetManager(false);
    api.m_csManagerKeySN = "SN0001";
    api.SetPin("12345678");
    // With the manager off the sole key is passed over for its serial, and no second key is there
    // to take its place. The error comes from the attempt to connect under an empty name.
    long rv = api.Init_ex(nullptr, nullptr);
    EXPECT_NE(0, rv);
    EXPECT_EQ(static_cast<long>(SAR_INVALIDPARAMERR), rv);  // the empty second name
}

TEST_F(GMKeyApiTest, SignVerifiesInOpenSslAndVerifySignChecksOpenSsl) {
    GM_KeyApi api;
    OneKeyOpen(api);
    X509Ptr cert = ReadPem(holder_.signPem);
    std::vector<uint8_t> msg{'s', 'e', 'a', 'l'};
    ULONG len = 0;
    // A null output asks for the length alone: 64, for r and s of 32 bytes each.
    ASSERT_EQ(0, api.Sign(msg.data(), 4, nullptr, &len));
    EXPECT_EQ(64u, len);
    BYTE rs[64];
    ASSERT_EQ(0, api.Sign(msg.data(), 4, rs, &len));
    EXPECT_TRUE(OpenSslVerify(X509_get0_pubkey(cert.get()), msg, Rs(rs)));
    EXPECT_EQ(-1, api.Sign(nullptr, 4, rs, &len));
    EXPECT_EQ(-1, api.Sign(msg.data(), 0, rs, &len));

    // A key pair that is not on the token, which shows that VerifySign works with the public key
    // it is given rather than with the container's.
    PkeyPtr mine(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    uint8_t point[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(mine.get(), "pub", point, sizeof point, &n);
    std::vector<uint8_t> sig;
    ASSERT_TRUE(OpenSslSign(mine.get(), msg, sig));
    // The octet string is a 0x04 byte followed by X and Y, while VerifySign takes the bare 64
    // bytes, hence point + 1.
    EXPECT_EQ(0, api.VerifySign(sig.data(), 64, msg.data(), 4, point + 1, 64));
    // Flips one bit inside r. The same XOR afterwards restores the signature, so that the next
    // refusal is due to the changed message alone.
    sig[10] ^= 0x40;
    EXPECT_NE(0, api.VerifySign(sig.data(), 64, msg.data(), 4, point + 1, 64));
    sig[10] ^= 0x40;
    msg[0] = 'S';
    EXPECT_NE(0, api.VerifySign(sig.data(), 64, msg.data(), 4, point + 1, 64));

    // The digest is SM3(Z ‖ M): OpenSSL's raw signature of it verifies as an SM2 signature of M.
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    // The blob's coordinate fields are 64 bytes wide and a 256-bit value sits at their right end,
    // so it starts at offset 32 after 32 zero bytes.
    memcpy(blob.XCoordinate + 32, point + 1, 32);
    memcpy(blob.YCoordinate + 32, point + 33, 32);
    HANDLE hash = nullptr;
    // Passing the public key is what makes the digest include Z; the updates then add the message
    // alone.
    ASSERT_EQ(0, api.DigestInit(SGD_SM3, &blob, &hash));
    ASSERT_EQ(0, api.DigestUpdate(hash, msg.data(), 4));
    BYTE e[64];
    // Goes in as the room in the buffer and comes back as the digest length, 32.
    ULONG elen = sizeof e;
    ASSERT_EQ(0, api.DigestFinal(hash, e, &elen));
    ASSERT_EQ(32u, elen);
    api.CloseHandle(hash);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr);
    uint8_t der[128];
    size_t derLen = sizeof der;
    ASSERT_EQ(1, EVP_PKEY_sign_init(ctx));
    // A raw signature takes the 32 bytes as the digest and adds no Z. OpenSslVerify starts from
    // the message, so the two agree only if the wrapper's digest already contained Z.
    ASSERT_EQ(1, EVP_PKEY_sign(ctx, der, &derLen, e, 32));
    EVP_PKEY_CTX_free(ctx);
    const unsigned char* p = der;
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
    ASSERT_NE(nullptr, s);
    std::vector<uint8_t> raw(64);
    // Pads to 32 bytes. Without padding, a number with a leading zero byte would come out short
    // and shift the bytes after it.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), raw.data() + 32, 32);
    ECDSA_SIG_free(s);
    EXPECT_TRUE(OpenSslVerify(mine.get(), msg, raw));
}

TEST_F(GMKeyApiTest, ReSigningIsBounded) {
    GM_KeyApi api;
    OneKeyOpen(api);
    X509Ptr cert = ReadPem(holder_.signPem);
    std::vector<uint8_t> msg{'x'};
    BYTE rs[64];
    ULONG len = 0;
    // Two signatures with a leading zero byte, then a good one.
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "fault", "add", "SKF_ECCSignData", "leadingzero", "2"}));
    // The driver's first two signatures are rejected inside Sign and the third is returned, so the
    // caller sees a single successful call.
    ASSERT_EQ(0, api.Sign(msg.data(), 1, rs, &len));
    // Offsets 0 and 32 are the first bytes of r and s; neither may be zero.
    EXPECT_NE(0, rs[0]);
    EXPECT_NE(0, rs[32]);
    EXPECT_TRUE(OpenSslVerify(X509_get0_pubkey(cert.get()), msg, Rs(rs)));
    // A driver that never gives such a signature fails instead of looping for ever.
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "fault", "clear"}));
    // Without a count the fault stays on until it is cleared, so each further attempt meets it and
    // Sign has to give up.
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "fault", "add", "SKF_ECCSignData", "leadingzero"}));
    EXPECT_EQ(static_cast<long>(SAR_FAIL), api.Sign(msg.data(), 1, rs, &len));
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "fault", "clear"}));
}

TEST_F(GMKeyApiTest, ExportCertificateKeepsCopiesAndReportsFailures) {
    GM_KeyApi api;
    OneKeyOpen(api);
    ULONG len = 0;
    // The first argument selects the certificate: 1 for signing, 0 for encryption.
    ASSERT_EQ(0, api.ExportCertificate(1, nullptr, &len));
    EXPECT_EQ(holder_.signDer.size(), len);
    std::vector<BYTE> buf(4096);
    // The length is the room on entry and the certificate size on return, so it is reset to 4096
    // before each filling call.
    len = 4096;
    ASSERT_EQ(0, api.ExportCertificate(1, buf.data(), &len));
    EXPECT_EQ(holder_.signDer, std::vector<uint8_t>(buf.begin(), buf.begin() + len));
    EXPECT_EQ(static_cast<long>(len), api.m_lSignCertLen);
    // The trailing 1 limits the fault to one call, which leaves the encryption export below
    // unaffected.
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "fault", "add", "SKF_ExportCertificate", "0x0A00001C", "1"}));
    len = 4096;
    // The signing certificate was exported and kept a moment ago, yet the driver's failure is
    // reported instead of being covered by the kept copy.
    EXPECT_EQ(static_cast<long>(SAR_CERTNOTFOUNTERR), api.ExportCertificate(1, buf.data(), &len));
    len = 4096;
    ASSERT_EQ(0, api.ExportCertificate(0, buf.data(), &len));
    EXPECT_EQ(holder_.encDer, std::vector<uint8_t>(buf.begin(), buf.begin() + len));
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "fault", "clear"}));
}

TEST_F(GMKeyApiTest, FilesRoundTrip) {
    GM_KeyApi api;
    OneKeyOpen(api);
    // With a null name buffer and no file written yet, the call succeeds without touching either
    // value; -7 makes that visible.
    long len = -7, count = -7;
    ASSERT_EQ(0, api.GetSESCount(nullptr, &len, &count));
    EXPECT_EQ(-7, len);
    EXPECT_EQ(-7, count);
    ASSERT_EQ(0, api.WriteFile("a", "first"));
    const BYTE bytes[] = {'x', 0, 'y'};
    ASSERT_EQ(0, api.WriteFile("b", bytes, 3));
    char names[64] = {};
    // The length comes in as the room: too little room writes nothing.
    len = 4;
    EXPECT_EQ(static_cast<long>(SAR_BUFFER_TOO_SMALL), api.GetSESCount(names, &len, &count));
    EXPECT_EQ(4, len);
    EXPECT_STREQ("", names);
    // "a|b|" has four characters and the terminator needs a fifth byte, so 4 fails and 5 is just
    // enough. The length returned is 4, without the terminator.
    len = 5;
    ASSERT_EQ(0, api.GetSESCount(names, &len, &count));
    EXPECT_STREQ("a|b|", names);
    EXPECT_EQ(4, len);
    EXPECT_EQ(2, count);
    EXPECT_EQ(0, api.FileExists("a"));
    EXPECT_EQ(-1, api.FileExists(""));
    // A listing such as "a|b|" contains this text, but it is not the name of one file.
    EXPECT_EQ(-1, api.FileExists("a|b"));
    ASSERT_EQ(0, api.WriteFile("seal_long", "z"));
    EXPECT_EQ(-1, api.FileExists("seal")) << "exact names, not parts of names";
    ASSERT_EQ(0, api.GetSeal("a"));
    EXPECT_EQ("first", api.m_csSealText);
    ASSERT_EQ(0, api.GetSeal("b"));
    // The file holds 'x', 0, 'y'; the seal text ends at the zero byte.
    EXPECT_EQ("x", api.m_csSealText);
    EXPECT_EQ(-1, api.GetSeal("c"));
    // WriteFile creates a file and does not overwrite one, so a replacement needs DeleteFile
    // first.
    EXPECT_EQ(static_cast<long>(SAR_FILE_ALREADY_EXIST), api.WriteFile("a", "again"));
    ASSERT_EQ(0, api.DeleteFile("a"));
    EXPECT_EQ(-1, api.DeleteFile("a"));
    // The earlier call left 4 in len, which would now be too little room.
    len = sizeof names;
    ASSERT_EQ(0, api.GetSESCount(names, &len, &count));
    EXPECT_STREQ("b|seal_long|", names);
}

TEST_F(GMKeyApiTest, SessionKeysAndPublicKeyEncryption) {
    GM_KeyApi api;
    OneKeyOpen(api);
    ECCPUBLICKEYBLOB encPub{};
    ASSERT_EQ(0, api.ExportPublicKey(&encPub, false));
    // The cipher blob ends in a part of variable length that runs past the struct, so a larger
    // zeroed area is used instead of a plain ECCCIPHERBLOB.
    std::vector<BYTE> area(1024, 0);
    HANDLE k1 = nullptr;
    // Gives two results: a handle for immediate use, and the session key wrapped for encPub in
    // area, from which k2 is later made.
    ASSERT_EQ(0, api.GenExpSessKey(SGD_SM1_ECB, &encPub, reinterpret_cast<ECCCIPHERBLOB*>(area.data()), &k1));
    BLOCKCIPHERPARAM p{};
    p.PaddingType = 1;
    // One byte short of a 16-byte block, so the round trip depends on padding being added and
    // removed again.
    const std::string msg = "fifteen bytes!!";
    ASSERT_EQ(0, api.sysEncInit(k1, p));
    ULONG n = 0;
    ASSERT_EQ(0, api.sysEncrypt(k1, (BYTE*)msg.data(), 15, nullptr, &n));
    std::vector<BYTE> ct(n + 1);
    ASSERT_EQ(0, api.sysEncrypt(k1, (BYTE*)msg.data(), 15, ct.data(), &n));
    api.CloseHandle(k1);
    HANDLE k2 = nullptr;
    ASSERT_EQ(0, api.ImportSessionKey(SGD_SM1_ECB, area.data(), 165, TRUE, &k2));
    ASSERT_EQ(0, api.sysDecInit(k2, p));
    BYTE out[64];
    // Starts as the room in out and ends as the plaintext length, which must be 15 again, without
    // padding.
    ULONG outLen = sizeof out;
    ASSERT_EQ(0, api.sysDecrypt(k2, ct.data(), n, out, &outLen));
    EXPECT_EQ(msg, std::string((char*)out, outLen));
    api.CloseHandle(k2);

    // ExtECCEncrypt to the container's own encryption key opens with PrvKeyDecrypt; its blob
    // converts into OpenSSL's ciphertext for a key OpenSSL holds.
    std::vector<BYTE> blob(sizeof(ECCCIPHERBLOB) + 64, 0);
    auto* c = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    BYTE key16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(0, api.ExtECCEncrypt(&encPub, key16, 16, c));
    EXPECT_EQ(16u, c->CipherLen);
    outLen = sizeof out;
    ASSERT_EQ(0, api.PrvKeyDecrypt(0x100, c, out, &outLen));
    EXPECT_EQ(0, memcmp(out, key16, 16));

    // The wrapper's ExtECCEncrypt to a key that OpenSSL holds opens in OpenSSL.
    PkeyPtr mine(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    uint8_t point[65];
    size_t pn = 0;
    EVP_PKEY_get_octet_string_param(mine.get(), "pub", point, sizeof point, &pn);
    ECCPUBLICKEYBLOB minePub{};
    minePub.BitLen = 256;
    memcpy(minePub.XCoordinate + 32, point + 1, 32);
    memcpy(minePub.YCoordinate + 32, point + 33, 32);
    ASSERT_EQ(0, api.ExtECCEncrypt(&minePub, key16, 16, c));
    std::vector<uint8_t> opened;
    ASSERT_TRUE(OpenSslDecrypt(mine.get(), BlobToOpenSslCipher(c), opened));
    EXPECT_EQ(std::vector<uint8_t>(key16, key16 + 16), opened);

    // The opposite direction: OpenSSL encrypts to the key in the token's encryption certificate
    // and the wrapper has to open the result.
    X509Ptr enc = ReadPem(holder_.encPem);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, X509_get0_pubkey(enc.get()), nullptr);
    uint8_t ct2[256];
    size_t ct2Len = sizeof ct2;
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, ct2, &ct2Len, key16, 16));
    EVP_PKEY_CTX_free(ctx);
    // DER SEQUENCE { x, y, hash, cipher } to C1 ‖ C3 ‖ C2 with right-aligned coordinates.
    const uint8_t* q = ct2;
    ASSERT_EQ(0x30, q[0]);
    // Skips the tag and a single length byte. That holds because the content stays below 128
    // bytes: at most 35 + 35 + 34 + 18 = 122.
    size_t pos = 2;
    // An ASSERT inside the lambda returns from the lambda alone, so after a wrong tag the test
    // continues with an empty part.
    auto take = [&](uint8_t tag, std::vector<uint8_t>& v) {
        ASSERT_EQ(tag, ct2[pos]);
        size_t l = ct2[pos + 1];
        v.assign(ct2 + pos + 2, ct2 + pos + 2 + l);
        pos += 2 + l;
    };
    // A DER integer gets an extra zero byte in front when its top bit is set, which makes a
    // coordinate 33 bytes long, and it is shorter than 32 when the value has leading zeros. The
    // loops below remove the surplus byte.
    std::vector<uint8_t> x, y, h, cc;
    take(0x02, x);
    take(0x02, y);
    take(0x04, h);
    take(0x04, cc);
    while (x.size() > 32) x.erase(x.begin());
    while (y.size() > 32) y.erase(y.begin());
    // Clears the previous ciphertext, so the unused bytes left of the coordinates are zero again.
    std::fill(blob.begin(), blob.end(), 0);
    // Aligned to the right end of the field: 32 bytes go to offset 32, a 31-byte value to offset
    // 33.
    memcpy(c->XCoordinate + 64 - x.size(), x.data(), x.size());
    memcpy(c->YCoordinate + 64 - y.size(), y.data(), y.size());
    memcpy(c->HASH, h.data(), 32);
    c->CipherLen = static_cast<ULONG>(cc.size());
    memcpy(c->Cipher, cc.data(), cc.size());
    outLen = sizeof out;
    ASSERT_EQ(0, api.PrvKeyDecrypt(0x100, c, out, &outLen));
    ASSERT_EQ(16u, outLen);
    EXPECT_EQ(0, memcmp(out, key16, 16));
}

TEST_F(GMKeyApiTest, LoginPinWrongAndLocked) {
    GM_KeyApi api;
    OneKeyOpen(api);
    api.Logout();
    // Catches the message boxes, so that the failed logins below can be counted and their texts
    // compared.
    vort::ui::ScriptedUiScope ui;
    api.SetPin("000000");
    // The empty first argument is not the PIN. Login checks the one from SetPin, while a null
    // there skips the check, as the last call of this test shows.
    EXPECT_EQ(static_cast<long>(SAR_PIN_INCORRECT), api.Login("", 1));
    EXPECT_EQ("", api.m_csPin) << "a wrong PIN is forgotten";
    api.Logout();
    // Without SetPin the next Login tries the empty PIN: the last try locks the key.
    EXPECT_EQ(static_cast<long>(SAR_PIN_INCORRECT), api.Login("", 1));
    api.Logout();
    api.SetPin("111111");
    // The third wrong try in a row uses up the three tries the key was made with, so the answer
    // changes from incorrect to locked.
    EXPECT_EQ(static_cast<long>(SAR_PIN_LOCKED), api.Login("", 1));
    EXPECT_EQ("111111", api.m_csPin) << "a locked key keeps the PIN";
    api.Logout();
    auto shown = ui.Shown();
    // One message for each failed login, in order.
    ASSERT_EQ(3u, shown.size());
    EXPECT_EQ("PIN码输入错误!", shown[0].text);
    EXPECT_EQ("PIN码输入错误!", shown[1].text);
    EXPECT_EQ("设备锁死!", shown[2].text);
    // A null PIN marker opens the key without a PIN check.
    EXPECT_EQ(0, api.Login(nullptr, 1));
    // No tries are left and yet the container opens, which shows that no PIN was presented.
    EXPECT_EQ(0, api.m_lPinRetry);
    EXPECT_NE(nullptr, api.m_hContainer);
}

// A PIN that the key refuses while OpenKey opens it is wiped, not kept for later calls.
TEST_F(GMKeyApiTest, OpenKeyWipesARefusedPin) {
    holder_ = Key("key1", "SN0001", "C1");
    ASSERT_FALSE(holder_.signDer.empty());
    InstallDriver("skfsoft", "SKF_APP_VORT.dll");
    WriteDriverIni({{"vid_1677", "SKF_APP_VORT.dll"}});
    WriteDevices("USB\\VID_1677&PID_0001\n");
    GM_KeyApi::LoadDriverInfo();
    {
        GM_KeyApi api;
        api.SetPin("000000");
        KeyDriverEntry entry{};
        long code = 0;
        // This path opens the key from inside the search, not through Login, so the wiping is
        // checked here separately.
        EXPECT_EQ(static_cast<long>(SAR_PIN_INCORRECT), api.GetUSBInfo(&entry, nullptr, &code));
        EXPECT_EQ("", api.m_csPin) << "the refused PIN is gone";
        EXPECT_EQ(nullptr, api.m_hContainer);
    }
    {
        // A new object on the same key; one wrong try out of three has not locked it.
        GM_KeyApi api;
        api.SetPin("12345678");
        KeyDriverEntry entry{};
        long code = 0;
        EXPECT_EQ(0, api.GetUSBInfo(&entry, nullptr, &code));
        EXPECT_EQ("12345678", api.m_csPin) << "a PIN the key took stays for the session";
        EXPECT_NE(nullptr, api.m_hContainer);
    }
}

TEST_F(GMKeyApiTest, LoginWithNoKeyListed) {
    // The driver is installed but no key is provisioned, so Init succeeds and Login is the first
    // step to fail.
    InstallDriver("skfsoft", "SKF_APP_VORT.dll");
    GM_KeyApi api;
    api.m_csLoaddllname = "SKF_APP_VORT.dll";
    ASSERT_EQ(0, api.Init((SystemDir() + "/SKF_APP_VORT.dll").c_str()));
    EXPECT_EQ(GMKEY_NO_KEY_LISTED, api.Login("", 1));
    // The answer is given although the length pointer is null, so the open check comes before any
    // use of the arguments.
    EXPECT_EQ(GMKEY_NOT_OPEN, api.Sign((BYTE*)"x", 1, nullptr, nullptr));
}

// Which handle each operation needs: without it the answer is 0x10000004 and the driver is not
// called; with it the call goes through to the driver.
TEST_F(GMKeyApiTest, OperationsNeedTheirHandle) {
    GM_KeyApi api;
    OneKeyOpen(api);
    ECCPUBLICKEYBLOB pub{};
    // Done while the container is still open, because several operations below need this public
    // key after it is closed.
    ASSERT_EQ(0, api.ExportPublicKey(&pub, true));
    std::vector<BYTE> area(1024, 0);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(area.data());
    BYTE data[32] = {1, 2, 3}, out[256], rs[64] = {1};
    BYTE point[64] = {};
    // Shared by the calls below through reference capture: the handle DigestInit stores is the one
    // DigestUpdate and DigestFinal then use, so the order of the table matters.
    HANDLE h = nullptr;
    BLOCKCIPHERPARAM param{};
    // A call counts as let through when it returns anything but GMKEY_NOT_OPEN. An error from the
    // driver is fine, so the arguments need not make sense to it.
    struct Op {
        const char* name;
        bool needsContainer;  // false: the device is enough
        std::function<long()> call;
    };
    const std::vector<Op> ops = {
        {"ExportPublicKey", true, [&] { return api.ExportPublicKey(&pub, true); }},
        {"DigestInit", false, [&] { return api.DigestInit(SGD_SM3, &pub, &h); }},
        {"DigestUpdate", false, [&] { return api.DigestUpdate(h, data, 3); }},
        {"DigestFinal", false, [&] { ULONG n = sizeof out; return api.DigestFinal(h, out, &n); }},
        {"Sign", true, [&] { ULONG n = 0; return api.Sign(data, 3, out, &n); }},
        {"VerifySign", false, [&] { return api.VerifySign(rs, 64, data, 3, point, 64); }},
        {"GenExpSessKey", true, [&] { return api.GenExpSessKey(SGD_SM1_ECB, &pub, blob, &h); }},
        {"ImportSessionKey wrapped", true, [&] { return api.ImportSessionKey(SGD_SM1_ECB, area.data(), 149, TRUE, &h); }},
        {"ImportSessionKey plain", false, [&] { return api.ImportSessionKey(SGD_SM1_ECB, data, 16, FALSE, &h); }},
        {"sysEncInit", true, [&] { return api.sysEncInit(h, param); }},
        {"sysEncrypt", false, [&] { ULONG n = sizeof out; return api.sysEncrypt(h, data, 16, out, &n); }},
        {"sysDecInit", true, [&] { return api.sysDecInit(h, param); }},
        {"sysDecrypt", true, [&] { ULONG n = sizeof out; return api.sysDecrypt(h, data, 16, out, &n); }},
        {"ExtECCEncrypt", false, [&] { return api.ExtECCEncrypt(&pub, data, 16, blob); }},
        {"PrvKeyDecrypt", true, [&] { ULONG n = sizeof out; return api.PrvKeyDecrypt(0x100, blob, out, &n); }},
        {"GenRandom", false, [&] { return api.GenRandom(out, 16); }},
        {"ExportCertificate", true, [&] { ULONG n = 0; return api.ExportCertificate(1, nullptr, &n); }},
    };
    // The device is connected, the container closed.
    api.CloseContainer();
    // The device is still connected here, so each operation marked false has to get past the check
    // and each one marked true has to be stopped by it.
    for (const Op& op : ops)
        EXPECT_EQ(op.needsContainer, op.call() == GMKEY_NOT_OPEN) << op.name;
    // Nothing open at all.
    api.Logout();
    // With the device gone as well, needsContainer no longer matters and each operation is
    // refused.
    for (const Op& op : ops)
        EXPECT_EQ(GMKEY_NOT_OPEN, op.call()) << op.name;
}

// A driver whose SKF_DigestInit succeeds without giving a hash handle.
TEST_F(GMKeyApiTest, DigestInitWithoutHashHandle) {
    GM_KeyApi api;
    OneKeyOpen(api);
    // Replaces one bound entry point of an opened key; a lambda without captures converts to the
    // plain function pointer the member holds.
    api.m_pSKF_DigestInit = [](DEVHANDLE, uint32_t, ECCPUBLICKEYBLOB*, uint8_t*, uint32_t, void** ph) -> uint32_t {
        *ph = nullptr;
        return SAR_OK;
    };
    ECCPUBLICKEYBLOB pub{};
    // Starts non-null, so the error cannot come from the caller's variable having been null
    // beforehand.
    HANDLE h = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(GMKEY_NO_HASH_HANDLE, api.DigestInit(SGD_SM3, &pub, &h));
    EXPECT_EQ(GMKEY_NO_HASH_HANDLE, api.DigestInit(SGD_SM3, true, &h));
    BYTE rs[64];
    ULONG len = 0;
    // Sign makes its digest through the same entry point and has to pass the error on instead of
    // signing without a hash.
    EXPECT_EQ(GMKEY_NO_HASH_HANDLE, api.Sign(reinterpret_cast<BYTE*>(const_cast<char*>("x")), 1, rs, &len));
}

// The key library's build writes its steps of finding and loading the driver into the debug log.
TEST_F(GMKeyApiTest, KeyFindingWritesDebugLog) {
    // Without this folder the log lines would be dropped and there would be nothing to read.
    stdfs::create_directories(root() / "drive_d");
    GM_KeyApi api;
    OneKeyOpen(api);
    // The log is stored in the ANSI code page; it is converted so that it can be compared with the
    // Chinese literals below.
    const std::string log = vort::ui::FromAnsi(vort::test::ReadFileBytes(root() / "drive_d" / "tokenapidebug.log"));
    const std::string sys = SystemDir();
    const std::vector<std::string> expected = {
        "GM_KeyApi:: LoadDriverInfo on line ", ">>加载Driver.ini配置文件\n",
        "GM_KeyApi::GetUSBInfo on line ", ">>\n",
        ">>SystemDirectory=" + sys + "\n",
        ">>调用SetupDiGetClassDevs\n",
        ">>找到Usbinfo,usbinfo.name=Key1,usbinfo.provider=Vendor,usbinfo.szSetupName=setup.exe\n",
        ">>m_csLoaddllname=SKF_APP_VORT.dll\n",
        "GM_KeyApi:: Init on line ", ">>dllFile=",
        ">>LoadLibrary ", " dll 成功\n",
    };
    size_t at = 0;
    for (const std::string& piece : expected) {
        // Each search begins where the previous piece ended. The pieces must therefore appear in
        // this order, while other log text between them is allowed.
        size_t found = log.find(piece, at);
        ASSERT_NE(std::string::npos, found) << piece << "\n" << log;
        at = found + piece.size();
    }
    EXPECT_EQ(std::string::npos, log.find("12345678")) << "no PIN in the log";

    // A driver that cannot be loaded.
    WriteDriverIni({{"vid_1677", "absent.dll"}});
    GM_KeyApi::LoadDriverInfo();
    GM_KeyApi none;
    EXPECT_EQ(GMKEY_DRIVER_NOT_LOADED_TOKENAPI, none.Init_ex(nullptr, nullptr));
    const std::string after =
        vort::ui::FromAnsi(vort::test::ReadFileBytes(root() / "drive_d" / "tokenapidebug.log"));
    // The file grows by appending, so starting at the old length looks at just the lines from the
    // failed load.
    EXPECT_NE(std::string::npos, after.find(" dll 失败\n", log.size()));
    // Without a device list the search stops after saying so.
    WriteDevices("!unavailable\n");
    long code = 0;
    KeyDriverEntry entry{};
    EXPECT_EQ(GMKEY_NO_DEVICE_MATCH, none.GetUSBInfo(&entry, nullptr, &code));
    EXPECT_EQ(164, code);
    const std::string last =
        vort::ui::FromAnsi(vort::test::ReadFileBytes(root() / "drive_d" / "tokenapidebug.log"));
    // Again limited to the newest lines, those written after the second reading.
    EXPECT_NE(std::string::npos, last.find(">>调用SetupDiGetClassDevs，返回无效设备信息，函数返回\n", after.size()));
}
