// The key operations. Control calls use the signature texts the controls are known by; results
// that the workflow does not judge are not read.
#include "annualcheck/KeyControls.h"

#include <windows.h>
#include <wincrypt.h>

#include <QDebug>
#include <QVariantList>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "annualcheck/AnnualShell.h"
#include "vort/com/ControlHost.h"

namespace annualcheck {

namespace {

// Reaches the key in two ways: through CryptoAPI for certificates, provider names and containers,
// and through control hosts called by signature text for signing, requests and installation. The
// provider in use is one process-wide string that the certificate search sets and that the public
// key export and the container reset read, so it has to be filled before those two run. Functions
// that report failure do so with an empty string, false or a non-zero code, which the workflow
// judges.
constexpr char kSm2WithSm3[] = "1.2.156.10197.1.501";
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::string Hex(const BYTE* p, size_t n) {
    static const char k[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += k[p[i] >> 4];
        out += k[p[i] & 15];
    }
    return out;
}

QVariant Text(const std::string& s) { return QVariant(QString::fromStdString(s)); }

// One certificate of "MY" against the tests of the key certificate search; the CSP name of its
// key when it passes them up to the signature test.
bool KeyOnHardware(PCCERT_CONTEXT c, std::string* csp) {
    char issuer[512] = {0}, subject[512] = {0};
    CertNameToStrA(X509_ASN_ENCODING, &c->pCertInfo->Issuer, CERT_X500_NAME_STR, issuer, sizeof issuer);
    CertNameToStrA(X509_ASN_ENCODING, &c->pCertInfo->Subject, CERT_X500_NAME_STR, subject, sizeof subject);
    if (std::strstr(issuer, "CN=VORT") == nullptr || std::strcmp(issuer, subject) == 0) return false;
    BYTE usage = 0;
    // 0x80 is the digitalSignature bit: an encryption certificate with usage 0x30 gives 0 and is
    // refused, as is one without the key usage extension.
    if (!CertGetIntendedKeyUsage(X509_ASN_ENCODING, c->pCertInfo, &usage, 1) || (usage & 0x80) == 0) return false;
    const char* algorithm = c->pCertInfo->SignatureAlgorithm.pszObjId;
    if (algorithm != nullptr && std::strcmp(algorithm, kSm2WithSm3) == 0) return false;
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    // The silent flag forbids any prompt, so a key that would have to ask fails here instead of
    // stopping the search with a dialog. mustFree tells whether the handle is ours to release.
    if (!CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &prov, &spec, &mustFree)) return false;
    char name[512] = {0};
    DWORD size = sizeof name - 1;
    const bool named = CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0);
    if (mustFree) CryptReleaseContext(prov, 0);
    if (!named) return false;
    WriteLogLine(std::string("csp name = ") + name);
    if (std::strstr(name, "Microsoft") != nullptr) return false;
    *csp = name;
    return true;
}

}  // namespace

// Shared by reference and without a lock: CheckedCard and FindKeyCertSerial assign it,
// ExportKeyPublicKeyHex and ResetContainers read it. It is empty until the first CheckedCard that
// finds a driver.
std::string& CurrentCspName() {
    static std::string name;
    return name;
}

ControlHosts::ControlHosts() = default;
ControlHosts::~ControlHosts() = default;

// Each call adds a host that lives until the ControlHosts object ends, and the returned reference
// stays valid because the vector holds pointers.
vort::com::ControlHost& ControlHosts::Make(const char* clsid) {
    auto host = std::make_unique<vort::com::ControlHost>();
    host->setControl(QString::fromLatin1(clsid));
    hosts_.push_back(std::move(host));
    return *hosts_.back();
}

void UpdateKeyImage(ControlHosts& hosts) {
    WriteLogLine("UpdateUSBKeyISO...");
    hosts.Make(kVuruRClsid).dynamicCall("UpdateUSBKeyISO()");
}

std::string ExportKeyPublicKeyHex() {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, CurrentCspName().c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        OutputDebugStringA("CryptExportPublicKeyInfo error");
        return "";
    }
    std::string out;
    DWORD size = 0;
    std::vector<BYTE> info;
    if (CryptExportPublicKeyInfo(prov, AT_SIGNATURE, kEncoding, nullptr, &size) && size > 0) {
        info.resize(size);
        if (CryptExportPublicKeyInfo(prov, AT_SIGNATURE, kEncoding, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data()), &size)) {
            // The blob points into info, so it is turned into text while that buffer lives; at
            // most 140 bytes are taken, giving up to 280 digits.
            const CRYPT_BIT_BLOB& key = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data())->PublicKey;
            out = Hex(key.pbData, std::min<size_t>(key.cbData, 140));
        }
    }
    if (out.empty()) OutputDebugStringA("CryptExportPublicKeyInfo error");
    CryptReleaseContext(prov, 0);
    return out;
}

std::string FindKeyCertSerial(ControlHosts& hosts, bool* storeOpened) {
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    // An empty serial has two meanings; this flag tells a store that would not open from a store
    // without a fitting certificate.
    if (storeOpened != nullptr) *storeOpened = my != nullptr;
    if (my == nullptr) return "";
    std::string serial;
    PCCERT_CONTEXT c = nullptr;
    // The enumeration frees the context passed in, so continue leaks nothing, while leaving the
    // loop early requires the explicit free before the break.
    while ((c = CertEnumCertificatesInStore(my, c)) != nullptr) {
        std::string csp;
        if (!KeyOnHardware(c, &csp)) continue;
        vort::com::ControlHost& key = hosts.Make(kKeyControlClsid);
        const QVariant type = key.dynamicCall("SetCspType(short uType)", 1);
        // An invalid variant converts to 0, which would read as success, so validity is tested
        // before the value.
        if (!type.isValid() || type.toInt() != 0) continue;
        key.dynamicCall("SetCSPInfo(short keylength, LPCTSTR cspname)", 1024, Text(csp));
        if (key.dynamicCall("GetSignedData(LPCTSTR bstrRadomData)", kSignedDataChallenge).toString().isEmpty()) continue;
        // CryptoAPI keeps the serial least significant byte first.
        const CRYPT_INTEGER_BLOB& sn = c->pCertInfo->SerialNumber;
        // A serial 0x3039 is held as the bytes 39 30 and comes out as "3039".
        std::vector<BYTE> msbFirst(sn.pbData, sn.pbData + sn.cbData);
        std::reverse(msbFirst.begin(), msbFirst.end());
        serial = Hex(msbFirst.data(), msbFirst.size());
        CurrentCspName() = csp;
        CertFreeCertificateContext(c);
        break;
    }
    CertCloseStore(my, 0);
    return serial;
}

std::string FirstContainerName(const std::string& csp) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, csp.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return "";
    std::string first;
    char name[1000];
    for (int i = 0;; ++i) {
        DWORD size = sizeof name;
        // Any failure ends the walk, the end of the list being the usual one; without a container
        // the result is empty.
        if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, i == 0 ? CRYPT_FIRST : CRYPT_NEXT))
            break;
        name[sizeof name - 1] = 0;
        if (i == 0) first = name;
        std::printf("%d. ContainName is %s\n", i, name);
    }
    CryptReleaseContext(prov, 0);
    return first;
}

int CompareDottedVersions(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        auto part = [](const std::string& s, size_t& p) {
            long v = 0;
            while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
                // Stops taking digits once v reaches 100000000: the largest value is 99999999 * 10
                // + 9 = 999999999, which fits a 32-bit long.
                if (v < 100000000) v = v * 10 + (s[p] - '0');
                ++p;
            }
            while (p < s.size() && s[p] != '.') ++p;  // anything else in a part is skipped
            if (p < s.size()) ++p;
            return v;
        };
        const long x = part(a, i), y = part(b, j);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool CheckCspVersion() {
    // A 64-bit Windows keeps the registry entries of 32-bit software under Wow6432Node, so the
    // provider is looked up there.
    const std::string path = std::string(NativeBitness() == 64 ? "SOFTWARE\\Wow6432Node\\" : "SOFTWARE\\") +
                             "Microsoft\\Cryptography\\Defaults\\Provider\\" + kDefaultCsp;
    HKEY key = nullptr;
    // Reading is all the check needs.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    char version[256] = {0};
    // RegQueryValueExA need not return a terminator; the byte held back from the zeroed buffer
    // supplies it.
    DWORD size = sizeof version - 1, type = 0;
    const bool read = RegQueryValueExA(key, "Version", nullptr, &type, reinterpret_cast<BYTE*>(version), &size) ==
                          ERROR_SUCCESS &&
                      type == REG_SZ;
    RegCloseKey(key);
    if (!read) return false;
    WriteLogLine(std::string("csp version = ") + version);
    return version[0] != 0 && CompareDottedVersions(version, "1.0.7.0") >= 0;
}

// Selects type and provider before signing the fixed challenge. The results of those two calls are
// not read: only the returned text is judged, by the caller.
QString KeySelfTest(vort::com::ControlHost& key, const std::string& csp) {
    key.dynamicCall("SetCspType(short uType)", 1);
    key.dynamicCall("SetCSPInfo(short keylength, LPCTSTR cspname)", 1024, Text(csp));
    return key.dynamicCall("GetSignedData(LPCTSTR randomData)", kSignedDataChallenge).toString();
}

// Names the provider and loads its containers before deleting them. CurrentCspName must already
// name the inserted key's provider, and nothing here asks for confirmation.
void ResetContainers(vort::com::ControlHost& containers) {
    containers.dynamicCall("SetCSPName(LPCTSTR cspName)", Text(CurrentCspName()));
    containers.dynamicCall("LoadAllContainer()");
    containers.dynamicCall("DeleteAllContainer()");
}

std::string RequestSubject() { return std::string(kRequestSubject) + LogTimestamp(); }

QString CreateFirstRequest(vort::com::ControlHost& key, const std::string& csp, const std::string& subject) {
    return key
        .dynamicCall("CreatePKCS10(LPCTSTR bstrCSPName, LPCTSTR bstrCertSubject, unsigned short usKeyLength, unsigned "
                     "short usKeySpec))",
                     Text(csp), Text(subject), 1024, 2)
        .toString();
}

QString CreateSecondRequest(vort::com::ControlHost& key) { return key.dynamicCall("CreateTempPKCS10()").toString(); }

int InstallCertificatePair(vort::com::ControlHost& key, const std::string& csp, const DownloadApply& d) {
    // Counts bytes of the text, not characters, capped at 2147483647 so the cast cannot turn
    // negative.
    auto bytes = [](const std::string& s) { return static_cast<int>(std::min<size_t>(s.size(), 0x7FFFFFFF)); };
    // The order must match the eighteen parameters of the signature below. The first certificate
    // is passed without a session key or private key, hence the four zeros; the second brings
    // both.
    const QVariantList args = {Text(csp),
                               static_cast<int>(d.keyLength),
                               Text(d.sessionKeyType),
                               0,
                               0,
                               0,
                               0,
                               Text(d.signCertificate),
                               bytes(d.signCertificate),
                               Text(d.certSN),
                               Text(d.doubleEncryptedSessionKey),
                               bytes(d.doubleEncryptedSessionKey),
                               Text(d.doubleEncryptedPrivateKey),
                               bytes(d.doubleEncryptedPrivateKey),
                               Text(d.encryptCertificate),
                               bytes(d.encryptCertificate),
                               Text(d.doubleSN),
                               1};
    const QVariant result = key.dynamicCall(
        "InstallDoubleCertEx(LPCTSTR cspname, short keylength, LPCTSTR sessionKeyType, LPCTSTR encryptSessionKey1, "
        "short sessionKeyLength1, LPCTSTR encryptPriKey1, short priKeyLength1, LPCTSTR p7b1, short p7bLength1, LPCTSTR "
        "p7b1SN, LPCTSTR encryptSessionKey2, short sessionKeyLength2, LPCTSTR encryptPriKey2, short priKeyLength2, "
        "LPCTSTR p7b2, short p7bLength2, LPCTSTR p7b2SN, long oneContainer)",
        args);
    // No answer at all (no control, or a call it refused) is no installation.
    if (!result.isValid()) return -1;
    bool number = false;
    const int code = result.toInt(&number);
    // An answer that is no number is a failure too: DownLoadCert accepts only 0.
    return number ? code : -1;
}

void DeleteOldCertificate(vort::com::ControlHost& key, const std::string& serial) {
    key.dynamicCall("DeleteCertificate(LPCTSTR bstrCertSN,USHORT usDel)", Text(serial), 1);
}

}  // namespace annualcheck
