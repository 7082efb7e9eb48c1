// Certificates made with OpenSSL in the certificate tests: any subject (multi-valued RDNs, string
// types), serial number, validity and raw extensions, issued by the test PKI's intermediate CA or
// self-signed; and what the openssl command prints for them.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include "cryptoClass/stdCertBasic.h"
#include "testsupport/TestPki.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace certtest {

using Bytes = std::vector<uint8_t>;

inline std::string Convert(const std::string& text, UINT from, UINT to) {
    if (text.empty()) return text;
    int n = MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string w(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
    int m = WideCharToMultiByte(to, 0, w.data(), n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(m), '\0');
    WideCharToMultiByte(to, 0, w.data(), n, out.data(), m, nullptr, nullptr);
    return out;
}
// The tests' literals are GBK (the system code page); OpenSSL takes and prints UTF-8.
inline std::string Utf8(const std::string& gbk) { return Convert(gbk, CP_ACP, CP_UTF8); }
inline std::string Gbk(const std::string& utf8) { return Convert(utf8, CP_UTF8, CP_ACP); }

struct NameEntry {
    std::string field;  // OpenSSL short name or dotted OID
    std::string gbk;    // value in the system code page
    int type = V_ASN1_UTF8STRING;
    bool joinPrevious = false;  // another attribute of the previous RDN
};

struct RawExt {
    std::string oid;
    bool critical = false;
    Bytes value;  // the DER value as it stands in the certificate
};

struct CertSpec {
    std::vector<NameEntry> subject;
    Bytes serial = {0x01, 0x00, 0xA2};  // big-endian, as a positive number
    long long notBefore = -3600;        // seconds from now
    long long notAfter = 365LL * 86400;
    std::vector<RawExt> exts;
    bool selfSigned = false;
    time_t base = 0;  // the "now" of the validity times; 0: the current time
};

inline X509_NAME* MakeName(const std::vector<NameEntry>& entries) {
    X509_NAME* n = X509_NAME_new();
    for (const NameEntry& e : entries) {
        std::string v = Utf8(e.gbk);
        int type = e.type;
        if (type == V_ASN1_BMPSTRING) {
            // OpenSSL converts UTF-8 to the BMPString it is asked for.
            type = MBSTRING_UTF8;
            ASN1_STRING* s = nullptr;
            ASN1_mbstring_copy(&s, reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()),
                               MBSTRING_UTF8, B_ASN1_BMPSTRING);
            X509_NAME_ENTRY* ne = X509_NAME_ENTRY_create_by_txt(nullptr, e.field.c_str(), V_ASN1_BMPSTRING, s->data,
                                                                s->length);
            X509_NAME_add_entry(n, ne, -1, e.joinPrevious ? -1 : 0);
            X509_NAME_ENTRY_free(ne);
            ASN1_STRING_free(s);
            continue;
        }
        X509_NAME_add_entry_by_txt(n, e.field.c_str(), type, reinterpret_cast<const unsigned char*>(v.data()),
                                   static_cast<int>(v.size()), -1, e.joinPrevious ? -1 : 0);
    }
    return n;
}

// DER of a certificate for the spec, with the key of the test PKI's noKeyUsage entity, issued by
// its intermediate CA unless self-signed.
inline Bytes MakeCert(const CertSpec& spec) {
    const vort::test::TestPki& pki = vort::test::TestPki::Get();
    X509* x = X509_new();
    X509_set_version(x, 2);
    BIGNUM* bn = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    X509_NAME* subject = MakeName(spec.subject);
    X509_set_subject_name(x, subject);
    X509* issuer = nullptr;
    EVP_PKEY* signKey = pki.noKeyUsage.key.get();
    if (spec.selfSigned) {
        X509_set_issuer_name(x, subject);
    } else {
        const unsigned char* p = pki.intermediate.der.data();
        issuer = d2i_X509(nullptr, &p, static_cast<long>(pki.intermediate.der.size()));
        X509_set_issuer_name(x, X509_get_subject_name(issuer));
        signKey = pki.intermediate.key.get();
    }
    const time_t now = spec.base != 0 ? spec.base : time(nullptr);
    ASN1_TIME_set(X509_getm_notBefore(x), now + static_cast<time_t>(spec.notBefore));
    ASN1_TIME_set(X509_getm_notAfter(x), now + static_cast<time_t>(spec.notAfter));
    X509_set_pubkey(x, pki.noKeyUsage.key.get());
    for (const RawExt& e : spec.exts) {
        ASN1_OBJECT* obj = OBJ_txt2obj(e.oid.c_str(), 1);
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, e.value.data(), static_cast<int>(e.value.size()));
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, e.critical ? 1 : 0, os);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(os);
        ASN1_OBJECT_free(obj);
    }
    X509_sign(x, signKey, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_NAME_free(subject);
    X509_free(issuer);
    X509_free(x);
    return out;
}

// A DER element of a tag and content.
inline Bytes Der(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A certificate context (freed by the holder).
class Context {
public:
    explicit Context(const Bytes& der)
        : ctx_(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()))) {}
    explicit Context(PCCERT_CONTEXT ctx) : ctx_(ctx) {}
    ~Context() {
        if (ctx_ != nullptr) CertFreeCertificateContext(ctx_);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    PCCERT_CONTEXT get() const { return ctx_; }
    operator PCCERT_CONTEXT() const { return ctx_; }

private:
    PCCERT_CONTEXT ctx_;
};

// Output of "openssl x509 -inform DER <args>" for a certificate written into dir, without the
// trailing line end.
inline std::string OpenSslX509(const std::filesystem::path& dir, const Bytes& der, std::vector<std::string> args) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "cert.der";
    FILE* f = fopen(file.c_str(), "wb");
    fwrite(der.data(), 1, der.size(), f);
    fclose(f);
    std::vector<std::string> argv = {"openssl", "x509", "-inform", "DER", "-in", file.string(), "-noout"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    vort::test::RunProgram(argv, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The RDN type is set by the certificate object; the tests reach it, the text result and the
// scratch buffer the same way.
class Reader : public stdCertBasic {
public:
    void SetRDNType(std::uint32_t type) { m_dwRDNType = type; }
    std::string TextResult() const { return m_strResult; }
    unsigned char* Temp() const { return m_pTemp; }
};

}  // namespace certtest
