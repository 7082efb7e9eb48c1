// Helpers of the control's tests: Base64 and digests made by OpenSSL (the check of what the
// control computes), upper-case hex, a method's text result taken back as system code page
// bytes, and the trust of the loopback time-stamp server.
#pragma once

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "testsupport/TestPki.h"
#include "vort/com/TypeInfo.h"

namespace cryptoctl::test {

inline std::string B64(const std::string& bytes) {
    BIO* b = BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem()));
    BIO_set_flags(b, BIO_FLAGS_BASE64_NO_NL);
    BIO_write(b, bytes.data(), static_cast<int>(bytes.size()));
    (void)BIO_flush(b);
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(b, &mem);
    std::string out(mem->data, mem->length);
    BIO_free_all(b);
    return out;
}

// Line ends are dropped first.
inline std::string Unb64(const std::string& text) {
    std::string clean;
    for (char c : text)
        if (c != '\r' && c != '\n') clean += c;
    BIO* b = BIO_push(BIO_new(BIO_f_base64()), BIO_new_mem_buf(clean.data(), static_cast<int>(clean.size())));
    BIO_set_flags(b, BIO_FLAGS_BASE64_NO_NL);
    std::string out(clean.size(), '\0');
    const int n = BIO_read(b, out.data(), static_cast<int>(out.size()));
    BIO_free_all(b);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

inline std::string Digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

inline std::string Hex(const unsigned char* p, size_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += {kHex[p[i] >> 4], kHex[p[i] & 15]};
    return out;
}
inline std::string Hex(const std::string& s) { return Hex(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

// The text of a BSTR result (freed here), as system code page bytes; "" for null.
inline std::string Text(BSTR b) {
    std::string s = b != nullptr ? vort::com::AnsiFromBstr(b) : std::string();
    SysFreeString(b);
    return s;
}

// The test PKI's root in "ROOT" and its intermediate in "CA", so that the loopback time-stamp
// server's tokens chain to a trusted root.
inline bool TrustTestTsa() {
    if (!vort::test::AddToRootStore(vort::test::TestPki::Get().root.der)) return false;
    HCERTSTORE ca = CertOpenSystemStoreA(0, "CA");
    const auto& inter = vort::test::TestPki::Get().intermediate.der;
    const bool added = CertAddEncodedCertificateToStore(ca, X509_ASN_ENCODING, inter.data(),
                                                        static_cast<DWORD>(inter.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                        nullptr) != FALSE;
    CertCloseStore(ca, 0);
    return added;
}

}  // namespace cryptoctl::test
