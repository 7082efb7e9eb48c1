/*
 * Makes certificates with OpenSSL, converts them between DER, PEM and Base64, and sets up a
 * machine where the software token appears as an installed vendor driver. MakeCert fills a
 * certificate from a CertSpec, signs it with the key of Authority or its own, and returns the DER
 * together with the key. InstallSoftKeys provisions the tokens, then puts the driver, its record
 * and the device list in place, and only then loads the driver information. The conversion helpers
 * keep no state; the authorities are created once and shared by all callers.
 */
#include "TokenApiTestUtil.h"

#include "tokenapi/keyaccess/GM_KeyApi.h"
#include "vort/ui/UiService.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

using namespace skfsoft::testkit;

namespace tokenapi_test {

namespace {

std::shared_ptr<EVP_PKEY> NewKey(bool sm2) {
    // The bit count is a variadic argument that OpenSSL reads as size_t, so a plain int would have
    // the wrong type.
    EVP_PKEY* k = sm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2") : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

bool Sign(X509* x, EVP_PKEY* key, bool sm2) {
    if (!sm2) return X509_sign(x, key, EVP_sha256()) > 0;
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // The signer ID is hashed ahead of the certificate data, so it must be set before the signing
    // starts. A verifier using another ID would reject the signature.
    bool ok = mctx && pctx && EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) > 0;
    if (ok) EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    ok = ok && EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, key) == 1 && X509_sign_ctx(x, mctx) > 0;
    // mctx doesn't take ownership of pctx, so both are freed here, the one that refers to the
    // other first.
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

std::vector<uint8_t> Der(X509* x) {
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    // i2d_X509 allocates the buffer when p is null. A negative result counts as 0 and gives an
    // empty vector.
    std::vector<uint8_t> der(p, p + std::max(n, 0));
    OPENSSL_free(p);
    return der;
}

void AddName(X509_NAME* name, const std::vector<std::pair<std::string, std::string>>& dn) {
    for (const auto& [k, v] : dn) {
        // OpenSSL doesn't know the short names S and E, so they are mapped to ST and emailAddress;
        // other names pass unchanged.
        const std::string field = k == "S" ? "ST" : k == "E" ? "emailAddress" : k;
        // The first -1 takes the length from the terminator, the second appends at the end, and 0
        // starts a new name component, so the certificate keeps the order of dn.
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()),
                                   -1, -1, 0);
    }
}

// The authority's nesting of an identity text: SEQUENCE { SEQUENCE { PrintableString text } }.
std::vector<uint8_t> IdentityValue(const std::string& text) {
    // The lengths are single bytes in DER's short form, which ends at 127. The outermost one is
    // the text's size plus 4, so the text may have at most 123 bytes. "AB" becomes 30 06 30 04 13
    // 02 41 42.
    std::vector<uint8_t> inner = {0x13, static_cast<uint8_t>(text.size())};
    inner.insert(inner.end(), text.begin(), text.end());
    std::vector<uint8_t> mid = {0x30, static_cast<uint8_t>(inner.size())};
    mid.insert(mid.end(), inner.begin(), inner.end());
    std::vector<uint8_t> outer = {0x30, static_cast<uint8_t>(mid.size())};
    outer.insert(outer.end(), mid.begin(), mid.end());
    return outer;
}

}  // namespace

const Issued& Authority(bool sm2) {
    // Both authorities are built on the first call, whichever is asked for, and the returned
    // reference stays valid until the program ends.
    static const Issued rsa{vort::test::AuthorityCa::Get().root.der, vort::test::AuthorityCa::Get().root.key};
    static const Issued gm{vort::test::AuthorityCa::Get().sm2Root.der, vort::test::AuthorityCa::Get().sm2Root.key};
    return sm2 ? gm : rsa;
}

Issued MakeCert(const CertSpec& spec) {
    Issued out;
    out.key = spec.publicKey ? spec.publicKey : NewKey(spec.sm2);
    X509* x = X509_new();
    // The field counts from zero, so 2 means version 3, which extensions require.
    X509_set_version(x, 2);
    // Reads the serial as a big-endian number: the default {0x01, 0xA2} is 418.
    BIGNUM* bn = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    AddName(X509_get_subject_name(x), spec.dn);
    const Issued& ca = Authority(spec.sm2);
    const unsigned char* p = ca.der.data();
    X509* caCert = d2i_X509(nullptr, &p, static_cast<long>(ca.der.size()));
    // A self-signed certificate copies its own subject as issuer, so the subject must already be
    // filled in.
    X509_set_issuer_name(x, spec.selfSigned ? X509_get_subject_name(x) : X509_get_subject_name(caCert));
    X509_gmtime_adj(X509_getm_notBefore(x), 86400L * spec.notBeforeDays);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * spec.notAfterDays);
    X509_set_pubkey(x, out.key.get());
    // A negative value leaves the extension out altogether, which differs from 0, an extension
    // with no bits set.
    if (spec.keyUsage >= 0) {
        ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
        // Key usage counts bits from the most significant one: 0x80 sets bit 0, and 0x30 sets bits
        // 2 and 3.
        for (int i = 0; i < 8; ++i)
            if (spec.keyUsage & (0x80 >> i)) ASN1_BIT_STRING_set_bit(bits, i, 1);
        X509_add1_ext_i2d(x, NID_key_usage, bits, 1, X509V3_ADD_DEFAULT);
        ASN1_BIT_STRING_free(bits);
    }
    for (const auto& [oid, text] : spec.identities) {
        ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
        const std::vector<uint8_t> v = IdentityValue(text);
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, v.data(), static_cast<int>(v.size()));
        X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
        // Adds a copy, so the extension and its parts are still owned here and freed below.
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
        ASN1_OCTET_STRING_free(os);
        ASN1_OBJECT_free(obj);
    }
    // Has to be the last change to x, because the signature covers everything set above.
    // Self-signing needs the private half in out.key, so it doesn't go with a spec.publicKey that
    // holds only the public half.
    Sign(x, spec.selfSigned ? out.key.get() : ca.key.get(), spec.sm2);
    out.der = Der(x);
    X509_free(x);
    X509_free(caCert);
    return out;
}

PCCERT_CONTEXT AddToMy(const std::vector<uint8_t>& der) {
    vort::test::PkiEntity e;
    e.der = der;
    return vort::test::AddToMyWithoutKey(e);
}

std::string Base64(const std::vector<uint8_t>& der) {
    // The extra byte takes the terminator EVP_EncodeBlock writes; the resize drops it again. 64
    // bytes need 4 * 22 + 1 = 89.
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Each byte gives two digits, so leading zeros stay: {0x01, 0xA2} becomes "01a2".
std::string SerialText(const std::vector<uint8_t>& serial) {
    std::string t;
    char hex[3];
    for (uint8_t b : serial) {
        snprintf(hex, sizeof hex, "%02x", b);
        t += hex;
    }
    return t;
}

std::string Pem(const std::vector<uint8_t>& der) {
    const std::string b = Base64(der);
    std::string pem = "-----BEGIN CERTIFICATE-----\r\n";
    for (size_t i = 0; i < b.size(); i += 64) pem += b.substr(i, 64) + "\r\n";
    return pem + "-----END CERTIFICATE-----";
}

std::vector<uint8_t> Unbase64(const std::string& text) {
    std::vector<uint8_t> out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is taken off for each
    // trailing '='. An 88-character signature ending in "==" decodes to 66 and is cut to 64.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
    out.resize(len);
    return out;
}

std::vector<std::string> Parts(const std::string& base64) {
    const std::vector<uint8_t> raw = Unbase64(base64);
    const std::string s(raw.begin(), raw.end());
    std::vector<std::string> parts;
    // The header is three decimal lengths of ten characters each, and the parts follow without
    // gaps. Lengths 1024, 2 and 64 put them at 30, 1054 and 1056. Fewer than 30 bytes give an
    // empty list.
    size_t at = 30;
    for (int i = 0; i < 3 && s.size() >= 30; ++i) {
        const size_t n = std::stoul(s.substr(static_cast<size_t>(i) * 10, 10));
        parts.push_back(s.substr(at, n));
        at += n;
    }
    return parts;
}

SoftKeys InstallSoftKeys(const fs::path& root, bool twoKeys, int userRetries) {
    SoftKeys keys;
    const TestCa ca = MakeCa(root / "ca");
    const fs::path tokens = root / "skfsoft";
    keys.manager = Provision(tokens, ca, "keyM", "SN-MGR", "APP", "CM", "12345678", 1, userRetries);
    // With a single key, keys.user stays empty and the device list below gets one line instead of
    // two.
    if (twoKeys) keys.user = Provision(tokens, ca, "keyU", "SN-USR", "APP", "CU", "12345678", 2, userRetries);
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, sizeof dir);
    // EXPECT is used because ASSERT can't be used in a function that returns a value. The
    // installed file name must match the SM2 entry of Driver.ini, and the vid_1677 there must
    // match the device list.
    EXPECT_EQ(0, Prov({"install", DriverPath("skfsoft"), dir, "SKF_APP_VORT.dll"}));
    vort::test::WriteFileBytes(fs::path(dir) / "Driver.ini",
                               "[DRIVERCOUNT]\r\nDRIVERCOUNT=1\r\n[DRIVER1]\r\nID=1\r\nNAME=Key1\r\nPROVIDER=Vendor\r\n"
                               "PROPERTY=vid_1677\r\nSETUPNAME=setup.exe\r\nSM2=SKF_APP_VORT.dll\r\n");
    vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(),
                               twoKeys ? "USB\\VID_1677&PID_0001\nUSB\\VID_1677&PID_0001\n" : "USB\\VID_1677&PID_0001\n");
    // Runs last, when the driver, its record and the device list are all in place.
    GM_KeyApi::LoadDriverInfo();
    return keys;
}

std::string ReadLog(const fs::path& root) {
    // The log is in the ANSI code page; the conversion lets its Chinese texts match the literals
    // in the tests.
    return vort::ui::FromAnsi(vort::test::ReadFileBytes(root / "drive_d" / "tokenapidebug.log"));
}

}  // namespace tokenapi_test
