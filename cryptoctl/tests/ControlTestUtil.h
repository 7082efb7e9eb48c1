// Helpers of the control's tests: Base64 and digests made by OpenSSL (the check of what the
// control computes), upper-case hex, a method's text result taken back as system code page
// bytes, a page's call through the dispatch interface, and the trust of the loopback time-stamp
// server.
#pragma once

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testsupport/ComTestSupport.h"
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

// A BSTR result unit for unit (freed here): each ASCII unit as its character, any other as '?',
// and "(unterminated)" after them when the unit past its length is not zero; "(null)" for null.
inline std::string ExactText(BSTR b) {
    if (b == nullptr) return "(null)";
    const UINT n = SysStringLen(b);
    std::string s;
    s.reserve(n);
    for (UINT i = 0; i < n; ++i) s += b[i] < 0x80 ? static_cast<char>(b[i]) : '?';
    if (b[n] != 0) s += "(unterminated)";
    SysFreeString(b);
    return s;
}

// Arguments of a page's call through the dispatch interface.
inline VARIANT ArgStr(const char* s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = vort::com::BstrFromAnsi(s);
    return v;
}
inline VARIANT ArgNum(long n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}
inline VARIANT ArgBool(bool b) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// A call through the dispatch interface by name, as a page makes it (the arguments in their
// order, freed here): a text result, a number or a Boolean (-1 true) as text, "" without one.
inline std::string PageCall(IDispatch* dispatch, const char16_t* name, WORD flags, std::vector<VARIANT> args) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(reinterpret_cast<const OLECHAR*>(name))};
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    std::reverse(args.begin(), args.end());
    DISPID put = DISPID_PROPERTYPUT;
    const bool isPut = flags == DISPATCH_PROPERTYPUT;
    DISPPARAMS params{args.empty() ? nullptr : args.data(), isPut ? &put : nullptr, static_cast<UINT>(args.size()),
                      isPut ? 1u : 0u};
    vort::comtest::Var out;
    EXPECT_EQ(dispatch->Invoke(id, IID_NULL, 0, flags, &params, isPut ? nullptr : &out, nullptr, nullptr), S_OK);
    for (VARIANT& a : args) VariantClear(&a);
    if (out.vt == VT_BSTR) return out.bstrVal != nullptr ? vort::com::AnsiFromBstr(out.bstrVal) : std::string();
    if (out.vt == VT_I4) return std::to_string(out.lVal);
    if (out.vt == VT_BOOL) return std::to_string(out.boolVal);
    return std::string();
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
