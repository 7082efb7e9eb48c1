// The time-stamp library over OpenSSL's TS code. The fields are kept per thread, so that a caller's
// parseTimeStamp and its following getTimeStampData calls are never mixed with another thread's.
#include "TimeStampInterface.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Turns a time-stamp token into four strings and hands them out by name. parseTimeStamp gets a
// PKCS7 from the bytes through ReadToken, takes the TSTInfo out of it and stores the converted
// fields in g_fields. getTimeStampData only looks them up there, so it must follow a successful
// parse on the same thread. The strings are copies, so no OpenSSL object has to outlive the parse.
struct Fields {
    bool parsed = false;
    std::string cert;
    std::string hash;
    std::string time;
    std::string serial;
};

thread_local Fields g_fields;

struct Pkcs7Free { void operator()(PKCS7* p) const { PKCS7_free(p); } };
struct TsRespFree { void operator()(TS_RESP* p) const { TS_RESP_free(p); } };
struct TstInfoFree { void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_free(p); } };
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

std::string Base64(const unsigned char* data, int length) {
    if (data == nullptr || length <= 0) return {};
    // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
    // zero, hence the extra one: 32 bytes need 4 * 11 + 1 = 45, and the resize below leaves 44.
    std::string out(static_cast<size_t>(4 * ((length + 2) / 3)) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, length);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The token in the bytes: a ContentInfo as it is, or the token of a TimeStampResp. Both must end
// where the bytes end.
int ReadToken(const unsigned char* data, long length, Pkcs7Ptr& token) {
    const unsigned char* p = data;
    token.reset(d2i_PKCS7(nullptr, &p, length));
    // d2i moves p past what it read, so comparing it with the end refuses trailing bytes; for the
    // same reason p goes back to data before the second attempt.
    if (token && p == data + length) return TSI_OK;
    token.reset();
    p = data;
    std::unique_ptr<TS_RESP, TsRespFree> reply(d2i_TS_RESP(nullptr, &p, length));
    if (!reply || p != data + length) return TSI_ERR_FORMAT;
    PKCS7* inner = TS_RESP_get_token(reply.get());
    if (inner == nullptr) return TSI_ERR_NO_TOKEN;
    // The inner token belongs to reply, which is freed on return, so the caller gets its own copy.
    token.reset(PKCS7_dup(inner));
    return token ? TSI_OK : TSI_ERR_FORMAT;
}

// The DER of the certificate named by the token's signer info, when the token carries it.
std::string SignerCertificate(PKCS7* token) {
    STACK_OF(X509)* signers = PKCS7_get0_signers(token, nullptr, 0);
    std::string out;
    if (signers != nullptr && sk_X509_num(signers) > 0) {
        unsigned char* der = nullptr;
        const int n = i2d_X509(sk_X509_value(signers, 0), &der);
        if (n > 0) out = Base64(der, n);
        OPENSSL_free(der);
    }
    // The certificates in the stack belong to token, so only the stack itself is freed.
    sk_X509_free(signers);
    return out;
}

// BN_bn2hex gives whole bytes in upper case, so the serial 0x1F3 becomes "01F3" and leaves here as
// "01f3". A failed conversion gives an empty string.
std::string LowerHexSerial(const ASN1_INTEGER* serial) {
    std::unique_ptr<BIGNUM, BnFree> bn(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!bn) return {};
    char* hex = BN_bn2hex(bn.get());
    if (hex == nullptr) return {};
    std::string out(hex);
    OPENSSL_free(hex);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

extern "C" int parseTimeStamp(const unsigned char* data, int length) {
    g_fields = Fields();
    if (data == nullptr || length <= 0) return TSI_ERR_PARAM;
    Pkcs7Ptr token;
    int rc = ReadToken(data, length, token);
    if (rc == TSI_OK) {
        std::unique_ptr<TS_TST_INFO, TstInfoFree> info(PKCS7_to_TS_TST_INFO(token.get()));
        if (!info) {
            rc = TSI_ERR_TSTINFO;
        } else {
            // Filled aside and moved into g_fields as a whole. A token without its certificate
            // still counts as parsed, with cert left empty.
            Fields f;
            const ASN1_OCTET_STRING* imprint = TS_MSG_IMPRINT_get_msg(TS_TST_INFO_get_msg_imprint(info.get()));
            if (imprint != nullptr) f.hash = Base64(ASN1_STRING_get0_data(imprint), ASN1_STRING_length(imprint));
            const ASN1_GENERALIZEDTIME* genTime = TS_TST_INFO_get_time(info.get());
            if (genTime != nullptr)
                f.time.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(genTime)),
                              static_cast<size_t>(ASN1_STRING_length(genTime)));
            f.serial = LowerHexSerial(TS_TST_INFO_get_serial(info.get()));
            f.cert = SignerCertificate(token.get());
            f.parsed = true;
            g_fields = std::move(f);
        }
    }
    // Even a good reply has left errors in the thread's queue, from the attempt to read it as a
    // PKCS7; later OpenSSL calls must not find them.
    ERR_clear_error();
    return rc;
}

extern "C" int getTimeStampData(char* buffer, int bufferSize, const char* name) {
    if (buffer == nullptr || bufferSize <= 0 || name == nullptr) return TSI_ERR_PARAM;
    buffer[0] = '\0';
    if (!g_fields.parsed) return TSI_ERR_NOT_PARSED;
    const std::string* field = nullptr;
    if (std::strcmp(name, "cert") == 0) field = &g_fields.cert;
    else if (std::strcmp(name, "hash") == 0) field = &g_fields.hash;
    else if (std::strcmp(name, "time") == 0) field = &g_fields.time;
    else if (std::strcmp(name, "serial") == 0) field = &g_fields.serial;
    if (field == nullptr) return TSI_ERR_NAME;
    // A field that is too long is cut and still returns TSI_OK: with bufferSize 5,
    // "20261218031500Z" comes out as "2026".
    const size_t n = std::min(field->size(), static_cast<size_t>(bufferSize - 1));
    std::memcpy(buffer, field->data(), n);
    buffer[n] = '\0';
    return TSI_OK;
}
