// Helpers of the control's tests: Base64 and digests made by OpenSSL (the check of what the
// control computes), upper-case hex, and a method's text result taken back as system code page
// bytes.
#pragma once

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <string>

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

}  // namespace cryptoctl::test
