// What the annual inspection tool's tests share: the Qt application (offscreen unless a platform
// is given), an installation folder entered for one test ("annualcheck\" and "res\" pages, the
// settings with the loopback server's base, "Data\Driver.ini"), and waiting on the event loop.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <filesystem>
#include <functional>
#include <string>

#include "annualcheck/AnnualShell.h"
#include "annualcheck/KeyControls.h"
#include "RecCtl.h"
#include "testsupport/BridgeTestSupport.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RemoteOpServer.h"
#include "testsupport/TestPki.h"

namespace annualcheck_test {

namespace fs = std::filesystem;

inline void App() { vort::comtest::EnsureQApplication(); }

inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs) QTest::qWait(20);
    return done();
}

inline constexpr char kKeyProperty[] = "vid_1677&pid_0001";

// The vendor token's PIN in these tests; its CSP is the key's.
inline constexpr char kPin[] = "24680";
inline constexpr char kCsp[] = "ZGHD Cryptographic Service Provider v1.0 For VORT";

inline std::string Base64(const std::vector<uint8_t>& der) {
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

inline std::vector<uint8_t> Unbase64(const std::string& text) {
    std::vector<uint8_t> out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    size_t size = static_cast<size_t>(n);
    if (text.size() >= 1 && text[text.size() - 1] == '=') --size;
    if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

// The serial of a DER certificate as the tool writes it: CryptoAPI's serial bytes (least
// significant first, as DER has them with any leading zero) in upper-case hex, most significant first.
inline std::string SerialHex(const std::vector<uint8_t>& der) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (c == nullptr) return "";
    static const char k[] = "0123456789ABCDEF";
    std::string out;
    const CRYPT_INTEGER_BLOB& sn = c->pCertInfo->SerialNumber;
    for (DWORD i = sn.cbData; i > 0; --i) out += {k[sn.pbData[i - 1] >> 4], k[sn.pbData[i - 1] & 15]};
    CertFreeCertificateContext(c);
    return out;
}

// A decoded form field of a request body ("<missing>" when absent).
inline std::string Field(const std::string& body, const std::string& name) {
    for (const auto& [k, v] : vort::test::RemoteOpServer::Fields(body))
        if (k == name) return v;
    return "<missing>";
}

// The key CSP's "Version" in the machine registry (null: the value removed).
inline void SetCspVersion(const char* version) {
    const std::string path = std::string(annualcheck::NativeBitness() == 64 ? "SOFTWARE\\Wow6432Node\\" : "SOFTWARE\\") +
                             "Microsoft\\Cryptography\\Defaults\\Provider\\" + kCsp;
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr));
    if (version == nullptr) RegDeleteValueA(k, "Version");
    else RegSetValueExA(k, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), static_cast<DWORD>(strlen(version) + 1));
    RegCloseKey(k);
}

// The vendor token provisioned with kPin, the recording control registered as the key and the
// container control (answering with that PIN), and the CSP version 1.0.7.0.
inline void PrepareKeyMachine(const fs::path& root) {
    ASSERT_TRUE(vort::test::ProvisionVendorToken(kPin));
    ASSERT_TRUE(recctl::RegisterRecordingControl(recctl::kKeyControlClsid, VORT_RECCTL));
    ASSERT_TRUE(recctl::RegisterRecordingControl(recctl::kContainerControlClsid, VORT_RECCTL));
    fs::create_directories(root / "recctl");
    vort::test::WriteFileBytes(root / "recctl" / "script.ini", "Pin=" + std::string(kPin) + "\n");
    ASSERT_NO_FATAL_FAILURE(SetCspVersion("1.0.7.0"));
    fs::create_directories(root / "drive_d");
}

// The authority's RSA signing certificate whose key is on the vendor token (container
// "old-sign"); CryptoAPI keeps its serial 03 02 01 as the bytes 01 02 03.
inline void InstallKeyCertificate(vort::test::PkiEntity* out) {
    vort::test::CertSpec spec;
    spec.label = "keycert";
    spec.subject = {{"CN", "王五"}, {"O", "某公司"}};
    spec.serial = {0x03, 0x02, 0x01};
    spec.keyUsage = "critical,digitalSignature";
    *out = vort::test::AuthorityCa::Get().Issue(spec, vort::test::AuthorityCa::Get().root);
    PCCERT_CONTEXT c = vort::test::InstallInMy(*out, "old-sign", AT_SIGNATURE, kCsp, PROV_RSA_FULL, kPin);
    ASSERT_NE(nullptr, c) << std::hex << GetLastError();
    CertFreeCertificateContext(c);
}

// Whether "MY" holds a certificate of that serial (as SerialHex writes it).
inline bool InMy(const std::string& serial) {
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    bool found = false;
    PCCERT_CONTEXT c = nullptr;
    while (!found && my != nullptr && (c = CertEnumCertificatesInStore(my, c)) != nullptr) {
        const CRYPT_INTEGER_BLOB& sn = c->pCertInfo->SerialNumber;
        std::string hex;
        static const char k[] = "0123456789ABCDEF";
        for (DWORD i = sn.cbData; i > 0; --i) hex += {k[sn.pbData[i - 1] >> 4], k[sn.pbData[i - 1] & 15]};
        found = hex == serial;
    }
    if (c != nullptr) CertFreeCertificateContext(c);
    if (my != nullptr) CertCloseStore(my, 0);
    return found;
}

// "<root>/install": the tool's pages, its settings naming the server base and a key-driver table
// with the vendor token's CSP for the simulated key; entered as the current folder.
class Installation {
public:
    void Enter(const fs::path& root, const std::string& serverBase) {
        App();
        char cwd[4096];
        oldCwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
        path_ = root / "install";
        fs::create_directories(path_ / "Data");
        fs::copy(VORT_ANNUALCHECK_PAGES, path_, fs::copy_options::recursive);
        // The tool as installed beside its pages: it takes the folder it was started from as its
        // working folder.
        fs::create_symlink(VORT_ANNUALCHECK, path_ / "annualcheck.exe");
        vort::test::WriteFileBytes(path_ / "annualcheck" / "annualcheck.ini", "[LOGIN]\r\nVORT_REMOTEOP=" + serverBase + "\r\n");
        WriteDriverTable("[DRIVERCOUNT]\r\nDRIVERCOUNT=1\r\n[DRIVER1]\r\nID=1\r\nNAME=ZGHD\r\nPROVIDER=" +
                         std::string(annualcheck::kDefaultCsp) + "\r\nPROPERTY=" + kKeyProperty + "\r\n");
        ASSERT_EQ(0, chdir(path_.c_str()));
        annualcheck::ResetKeyDriverTable();
        annualcheck::CurrentCspName().clear();
    }
    void Leave() { (void)chdir(oldCwd_.c_str()); }
    void WriteDriverTable(const std::string& ini) const { vort::test::WriteFileBytes(path_ / "Data" / "Driver.ini", ini); }
    const fs::path& path() const { return path_; }
    std::string Log() const {
        std::error_code ec;
        return fs::exists(path_ / "annualcheck" / "annualcheck.log", ec)
                   ? vort::test::ReadFileBytes(path_ / "annualcheck" / "annualcheck.log")
                   : std::string();
    }

private:
    fs::path path_;
    std::string oldCwd_;
};

}  // namespace annualcheck_test
