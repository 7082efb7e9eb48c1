// Fixtures of the key library's tests: certificates made with OpenSSL under an authority whose
// name holds "CN=VORT" (RSA or SM2 keys, any DN, key usage, serial, validity and the authority's
// identity extensions), "MY" helpers, and the software SKF token installed as a vendor driver
// with its Driver.ini record and the simulated device list.
#pragma once

#include "tokenapi/CUSBKeyInterface.h"

#include "SkfTestKit.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "vort/device/PresentDevices.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// Reaches the object's private members for the checks of this test program.
struct CUSBKeyInterfaceTestAccess {
    CUSBKeyInterface& k;
    int32_t& KeyType() { return k.m_nKeyType; }
    std::string& SKFDllName() { return k.m_csSKFDllName; }
    char (&Table())[10][3][48] { return k.m_szKeyTypeTable; }
    int32_t KeyTypeCount() { return k.m_nKeyTypeCount; }
    int32_t SignCertCount() { return k.m_nSignCertCount; }
    PCCERT_CONTEXT SignContext(int i) { return k.m_pSignCertContext[i]; }
    bool IsManager() { return k.m_bIsManager; }
    std::string& Pin() { return k.m_csPin; }
    std::string& SysPath() { return k.m_csSysPath; }
    GM_KeyApi* Api() { return k.pSKFApi; }
    std::string& MngKeySN() { return k.m_csMNGKeySN; }
    std::string& CertSN() { return k.m_csCertSN; }
    std::string& SignCertMember() { return k.m_csSignCertPem; }
    std::string CspName() { return k.GetCspName(); }
    void FormatConversionFunction(const std::string& in, std::string& out) { k.FormatConversionFunction(in, out); }
    void UnFormatCert(const std::string& in, std::string& out) { k.UnFormatCert(in, out); }
    void GetCertSN(char* out, PCCERT_CONTEXT c) { k.GetCertSN(out, c); }
    int32_t SignData(const std::string& d, char* out, int32_t* len) {
        return k.SM2_SignData(reinterpret_cast<const unsigned char*>(d.data()), static_cast<int32_t>(d.size()), out, len);
    }
    // As the generic verification does: the key opened first, then the SM2 member (which closes it).
    int32_t VerifySign(const std::string& d, const char* sig, const char* pem) {
        k.SM2_Login(0);
        return k.SM2_VerifySign(reinterpret_cast<const unsigned char*>(d.data()), static_cast<int32_t>(d.size()), sig,
                                pem);
    }
    // Writer: 0 SM2_EncData, 1 SM2_EncDataByPubkey, 2 SM2_EncDataForSW, 3 SM2_EncDataWithSM4.
    int32_t Enc(int writer, const std::string& d, std::string& out, const char* key) {
        std::vector<char> buf(d.size() * 2 + 8192, 0);
        int32_t len = 0;
        auto* p = reinterpret_cast<const unsigned char*>(d.data());
        const auto n = static_cast<int32_t>(d.size());
        int32_t rv = writer == 0   ? k.SM2_EncData(p, n, buf.data(), &len, key)
                     : writer == 1 ? k.SM2_EncDataByPubkey(p, n, buf.data(), &len, key)
                     : writer == 2 ? k.SM2_EncDataForSW(p, n, buf.data(), &len, key)
                                   : k.SM2_EncDataWithSM4(p, n, buf.data(), &len, key);
        out.assign(buf.data(), rv == 0 ? static_cast<size_t>(len) : 0);
        return rv;
    }
    // PKCS#11 members.
    bool& Manager() { return k.m_bIsManager; }
    bool P11Loaded() { return k.m_pP11FunctionList != nullptr; }
    HMODULE P11Module() { return k.m_hP11Module; }
    CK_FUNCTION_LIST_PTR P11List() { return k.m_pP11FunctionList; }
    CK_SESSION_HANDLE P11Session() { return k.m_hP11Session; }
    int32_t P11Load() { return k.P11_LoadFuncPtr(); }
    int32_t P11Login(int withPin) { return k.P11_Login(withPin); }
    void P11Logout() { k.P11_Logout(); }
    CK_OBJECT_HANDLE P11FindCert(const std::string& sn) { return k.P11_FindCert(0, sn.c_str(), sn.size()); }
    CK_OBJECT_HANDLE P11FindPrivByCert(CK_OBJECT_HANDLE h) { return k.P11_FindPrivByCert(h); }
    CK_OBJECT_HANDLE P11FindKey(int priv, CK_ATTRIBUTE_TYPE t, const std::vector<uint8_t>& v) {
        return k.P11_FindKey(priv, t, v.empty() ? nullptr : const_cast<uint8_t*>(v.data()), v.size());
    }
    CK_MECHANISM_TYPE P11CkkCkm(CK_KEY_TYPE t, int mode) { return k.P11_Ckk_Ckm(t, mode); }
    CK_RV P11GenerateKey(CK_OBJECT_HANDLE* h) { return k.P11_GenerateKey(CKK_AES, 0, h); }
    CK_RV P11Encrypt(CK_OBJECT_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outLen) {
        return k.P11_Encrypt(h, CKM_AES_ECB, in, n, out, outLen);
    }
    CK_RV P11Decrypt(CK_OBJECT_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outLen) {
        return k.P11_Decrypt(h, CKM_AES_ECB, in, n, out, outLen);
    }
    CK_RV P11Unwrap(CK_OBJECT_HANDLE h, CK_BYTE* in, CK_ULONG n, CK_OBJECT_HANDLE* key) {
        return k.P11_UnwrapKey(h, in, n, key);
    }
    CK_OBJECT_HANDLE P11ImportModulus(const std::string& n, const std::string& e) {
        auto* nb = reinterpret_cast<CK_BYTE*>(const_cast<char*>(n.data()));
        auto* eb = reinterpret_cast<CK_BYTE*>(const_cast<char*>(e.data()));
        return k.P11_ImportPublicKey("public_label_temp", CKK_RSA, CKA_MODULUS, nb, n.size(), eb, e.size(), 0, 1);
    }
    int32_t P11Sign(const std::string& d, std::string& out) {
        std::vector<char> buf(4096, 0);
        int32_t len = 0;
        const int32_t rv = k.P11_SignData(reinterpret_cast<const unsigned char*>(d.data()),
                                          static_cast<int32_t>(d.size()), buf.data(), &len);
        out.assign(buf.data(), rv == 0 ? static_cast<size_t>(len) : 0);
        return rv;
    }
    int32_t P11Verify(const std::string& d, const char* sig, const char* pem) {
        return k.P11_VerifySign(reinterpret_cast<const unsigned char*>(d.data()), static_cast<int32_t>(d.size()), sig,
                                pem);
    }
    // Writer: P11_EncData with a certificate, or P11_EncDataByPubkey with a Base64 modulus.
    int32_t P11Enc(bool byModulus, const std::string& d, std::string& out, const char* key) {
        std::vector<char> buf(d.size() * 2 + 4096, 0);
        int32_t len = 0;
        auto* p = reinterpret_cast<const unsigned char*>(d.data());
        const auto n = static_cast<int32_t>(d.size());
        const int32_t rv = byModulus ? k.P11_EncDataByPubkey(p, n, buf.data(), &len, key)
                                     : k.P11_EncData(p, n, buf.data(), &len, key);
        out.assign(buf.data(), rv == 0 ? static_cast<size_t>(len) : 0);
        return rv;
    }
    // P11_DecData; with !withOut a null output, and out holds the length given.
    int32_t P11Dec(const std::string& env, std::string& out, bool withOut = true) {
        std::vector<unsigned char> buf(env.size() + 64, 0);
        int32_t len = -1;
        const int32_t rv = k.P11_DecData(env.c_str(), static_cast<int32_t>(env.size()), withOut ? buf.data() : nullptr,
                                         &len, "");
        out.assign(reinterpret_cast<char*>(buf.data()), rv == 0 && len > 0 ? static_cast<size_t>(len) : 0);
        if (!withOut && rv == 0) out = std::to_string(len);
        return rv;
    }
    // Reader: 0 SM2_DecData, 2 SM2_DecDataForSW, 3 SM2_DecDataWithSM4; a null output when !withOut.
    int32_t Dec(int reader, const std::string& env, std::string& out, bool withOut = true) {
        std::vector<unsigned char> buf(env.size() + 64, 0);
        int32_t len = -1;
        unsigned char* o = withOut ? buf.data() : nullptr;
        const auto n = static_cast<int32_t>(env.size());
        int32_t rv = reader == 0   ? k.SM2_DecData(env.c_str(), n, o, &len, "")
                     : reader == 2 ? k.SM2_DecDataForSW(env.c_str(), n, o, &len, "")
                                   : k.SM2_DecDataWithSM4(env.c_str(), n, o, &len, "");
        out.assign(reinterpret_cast<char*>(buf.data()), rv == 0 && len > 0 ? static_cast<size_t>(len) : 0);
        if (!withOut && rv == 0) out = std::to_string(len);
        return rv;
    }
};

namespace tokenapi_test {

namespace fs = std::filesystem;

struct CertSpec {
    std::vector<std::pair<std::string, std::string>> dn;  // in order, e.g. {"C","CN"},{"CN","x"}
    bool sm2 = false;
    int keyUsage = 0x80;        // first byte of key usage bits; -1 for no extension
    std::vector<uint8_t> serial = {0x01, 0xA2};
    long notBeforeDays = -1, notAfterDays = 365;
    std::vector<std::pair<std::string, std::string>> identities;  // OID, text
    bool selfSigned = false;
    std::shared_ptr<EVP_PKEY> publicKey;  // the key to certify (made on a token); a new key when null
};

struct Issued {
    std::vector<uint8_t> der;
    std::shared_ptr<EVP_PKEY> key;
};

// The authority's issuing certificate: the test PKI's authority root (subject "C=CN, O=VORT,
// CN=VORT"), RSA or SM2.
const Issued& Authority(bool sm2);
Issued MakeCert(const CertSpec& spec);
PCCERT_CONTEXT AddToMy(const std::vector<uint8_t>& der);
std::string Base64(const std::vector<uint8_t>& der);
std::string Pem(const std::vector<uint8_t>& der);  // CR LF lines, as the library forms them
// A serial number as the object compares it: lower-case hexadecimal, most significant byte first.
std::string SerialText(const std::vector<uint8_t>& serial);
std::vector<uint8_t> Unbase64(const std::string& text);
// The three parts of an envelope container given as Base64 (fewer when it is too short).
std::vector<std::string> Parts(const std::string& base64);

// The software token: two devices (manager "SN-MGR", user "SN-USR") with one container each,
// installed under a vendor's file name, its Driver.ini record and the device list.
struct SoftKeys {
    skfsoft::testkit::Holder manager, user;
};
SoftKeys InstallSoftKeys(const fs::path& root, bool twoKeys = true, int userRetries = 3);
std::string ReadLog(const fs::path& root);

}  // namespace tokenapi_test
