// What the tests of time-stamped signatures share: SM3 by OpenSSL, a token's message imprint as
// OpenSSL reads it, and the Base64 text as it must travel in the time-stamp query.
#pragma once

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>

#include <cstdint>
#include <string>
#include <vector>

namespace keyctl_test {

inline std::vector<uint8_t> Sm3(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> md(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sm3(), nullptr);
    return md;
}

// The token's message imprint; empty unless its algorithm is SM3.
inline std::vector<uint8_t> Sm3ImprintOf(const std::vector<uint8_t>& token) {
    std::vector<uint8_t> out;
    const unsigned char* p = token.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(token.size()));
    TS_TST_INFO* info = p7 != nullptr ? PKCS7_to_TS_TST_INFO(p7) : nullptr;
    if (info != nullptr) {
        TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info);
        const ASN1_OCTET_STRING* m = TS_MSG_IMPRINT_get_msg(imprint);
        if (OBJ_obj2nid(TS_MSG_IMPRINT_get_algo(imprint)->algorithm) == NID_sm3)
            out.assign(ASN1_STRING_get0_data(m), ASN1_STRING_get0_data(m) + ASN1_STRING_length(m));
    }
    TS_TST_INFO_free(info);
    PKCS7_free(p7);
    return out;
}

inline std::string PercentEncoded(const std::string& base64) {
    std::string out;
    for (char c : base64) {
        if (c == '+') out += "%2B";
        else if (c == '/') out += "%2F";
        else if (c == '=') out += "%3D";
        else out += c;
    }
    return out;
}

}  // namespace keyctl_test
