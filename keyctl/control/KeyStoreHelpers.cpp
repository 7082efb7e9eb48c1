/*
 * Checks SM2 signatures in software and reads a certificate's facts from a COM object reached by
 * name. A check turns the signature text into 64 raw bytes and the certificate into its public
 * point, hashes the point's prefix and then the data, and hands the digest to SM2VerifyDigest.
 * Signature and certificate are decoded before any data is hashed, so a malformed one ends the
 * check early. Page texts are decoded from their UTF-16 units, and the code page route is taken
 * only when a character is not ASCII. No state is kept between calls.
 */
#include "KeyStoreHelpers.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>

#include <algorithm>
#include <cstring>

#include "Base64Text.h"
#include "KeyCtlInterfaces.h"
#include "SM2Store.h"
#include "keyctl/SM2Verify.h"
#include "vort/com/TypeInfo.h"

namespace keyctl {

namespace {

constexpr LONG kNotBase64 = 0x2000000e;
constexpr LONG kNotVerified = 0x20000009;

// Takes only an exact VT_I4 and converts nothing, so a property that answers with another type
// counts as unreadable. On failure *value keeps what it had, which lets ReadCertFacts preset its
// defaults.
bool ReadLong(IDispatch* object, const char16_t* name, LONG* value) {
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = CallByName(object, name, DISPATCH_PROPERTYGET, {}, &result);
    bool ok = SUCCEEDED(hr) && result.vt == VT_I4;
    if (ok) *value = result.lVal;
    VariantClear(&result);
    return ok;
}

bool ReadText(IDispatch* object, const char16_t* name, std::string* value) {
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = CallByName(object, name, DISPATCH_PROPERTYGET, {}, &result);
    bool ok = SUCCEEDED(hr) && result.vt == VT_BSTR;
    if (ok) *value = Ansi(result.bstrVal);
    VariantClear(&result);
    return ok;
}

}  // namespace

bool PublicPointOf(const std::string& certBase64, unsigned char point[64]) {
    std::vector<unsigned char> der = DecodeBase64Bytes(certBase64);
    return CertPublicPoint(der.data(), der.size(), point);
}

HRESULT CallByName(IDispatch* object, const char16_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 1024, &id);
    if (SUCCEEDED(hr)) {
        // DISPPARAMS wants the last argument first: declared (a, b) is passed as {b, a}.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        hr = object->Invoke(id, IID_NULL, 1024, flags, &params, result, nullptr, nullptr);
    }
    // The reversed vector holds bitwise copies of the same VARIANTs, so only args is cleared;
    // clearing both would free each BSTR twice. This also runs when the name lookup fails, so the
    // caller's arguments are released on every path.
    for (VARIANT& v : args) VariantClear(&v);
    return hr;
}

bool ReadCertFacts(const std::string& certBase64, CertFacts& facts) {
    facts = CertFacts();
    IDispatch* cert = nullptr;
    if (FAILED(CoCreateInstance(CLSID_Cert, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                reinterpret_cast<void**>(&cert))) ||
        cert == nullptr)
        return false;
    VARIANT status;
    VariantInit(&status);
    HRESULT hr = CallByName(cert, u"SetCert", DISPATCH_METHOD, {TextVariant(certBase64)}, &status);
    const bool filled = SUCCEEDED(hr) && status.vt == VT_I4 && status.lVal == 0;
    VariantClear(&status);
    // The && stops at the first failure: when CertUsage cannot be read, CertType is not asked for
    // and stays 0.
    bool read = ReadLong(cert, u"CertUsage", &facts.usage) && ReadLong(cert, u"CertType", &facts.type);
    // The result is left unchecked because the algorithm is optional: a certificate without it
    // still counts as read, with an empty text.
    ReadText(cert, u"CertAlgType", &facts.algorithm);
    cert->Release();
    return filled && read;
}

std::vector<unsigned char> DecodeBase64Bstr(BSTR text) {
    const size_t length = SysStringLen(text);
    // Three bytes for each full group of four characters, and three more for a partial group. A
    // text of 10 characters gets 2 * 3 + 3 = 9 bytes and needs at most 7.
    std::vector<unsigned char> out(length / 4 * 3 + 3);
    Base64Decoder decoder;
    out.resize(decoder.Add(text, length, out.data()));
    // Other characters are read as the system code page gives them, which may differ.
    if (decoder.Ascii()) return out;
    return DecodeBase64Bytes(Ansi(text));
}

namespace {

// The SM2 check of VerifyData: e = SM3(Z || M) over the message that hash feeds in, with the
// default user ID and the certificate's key.
template <class Hash>
bool VerifySm2Hashed(const std::string& signatureBase64, const std::string& certBase64, Hash hash) {
    // The point is needed before hashing starts, since SM2HashStart mixes it into the prefix ahead
    // of the message.
    unsigned char signature[64];
    if (!DecodeSm2Signature(signatureBase64, signature)) return false;
    unsigned char point[64];
    if (!PublicPointOf(certBase64, point)) return false;
    sm3_context ctx;
    SM2HashStart(kSM2DefaultUserId, sizeof kSM2DefaultUserId, point, &ctx);
    hash(&ctx);
    unsigned char e[32];
    SM2HashFinish(&ctx, e);
    return SM2VerifyDigest(point, signature, e) == 1;
}

}  // namespace

bool DecodeSm2Signature(const std::string& signatureBase64, unsigned char signature[64]) {
    unsigned char bytes[128];
    // Goes in as the buffer's capacity and comes back as the decoded count. The buffer is larger
    // than 64 bytes, so that a signature of, say, 70 bytes can be decoded and then refused by its
    // length.
    long length = sizeof bytes;
    if (!DecodeBase64TableText(signatureBase64, bytes, &length) || length != 64) return false;
    std::memcpy(signature, bytes, 64);
    return true;
}

bool VerifySm2Digest(const unsigned char point[64], const unsigned char e[32], const std::string& signatureBase64) {
    unsigned char signature[64];
    return DecodeSm2Signature(signatureBase64, signature) && SM2VerifyDigest(point, signature, e) == 1;
}

bool VerifySm2Data(const std::string& text, const std::string& signatureBase64, const std::string& certBase64,
                   LONG opt) {
    return VerifySm2Hashed(signatureBase64, certBase64, [&](sm3_context* ctx) {
        if (opt != 2) {
            SM2HashUpdate(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
            return;
        }
        const std::vector<unsigned char> data = DecodeBase64Bytes(text);
        SM2HashUpdate(ctx, data.data(), data.size());
    });
}

bool VerifySm2Data(BSTR text, const std::string& signatureBase64, const std::string& certBase64, LONG opt) {
    if (opt != 2) return VerifySm2Data(Ansi(text), signatureBase64, certBase64, opt);
    // Stays true when the signature or certificate is refused before the lambda runs; the false
    // result then stands, as decoding the text another way could not change it.
    bool ascii = true;
    const bool verified = VerifySm2Hashed(signatureBase64, certBase64, [&](sm3_context* ctx) {
        constexpr size_t kPiece = 1 << 16;
        // 65536 / 4 * 3 + 3 = 49155 bytes, enough for one piece. The decoder lives outside the
        // loop because a group of four characters may be split between pieces.
        std::vector<unsigned char> bytes(kPiece / 4 * 3 + 3);
        Base64Decoder decoder;
        const size_t length = SysStringLen(text);
        for (size_t at = 0; at < length; at += kPiece) {
            const size_t n = decoder.Add(text + at, std::min(kPiece, length - at), bytes.data());
            SM2HashUpdate(ctx, bytes.data(), n);
        }
        // Known only after the last piece. If it is false, the digest just computed is dropped and
        // the whole check is repeated on the converted text.
        ascii = decoder.Ascii();
    });
    // Other characters are read as the system code page gives them, which may differ.
    return ascii ? verified : VerifySm2Data(Ansi(text), signatureBase64, certBase64, opt);
}

LONG VerifySm2DataB64(const std::string& data, LONG dataLength, const std::string& signatureBase64,
                      const std::string& certBase64) {
    std::vector<unsigned char> message;
    if (dataLength == -1) {
        // An empty message is allowed, but DecodeStrictBase64 refuses a text that gives no bytes,
        // so it is not called for one.
        if (!data.empty() && !DecodeStrictBase64(data, message)) return kNotBase64;
    } else {
        // A length other than -1 means raw characters. It is held within the data: for 5
        // characters, 9 takes 5, 3 takes 3 and -2 takes none.
        const size_t take = dataLength < 0 ? 0 : std::min(data.size(), static_cast<size_t>(dataLength));
        message.assign(data.begin(), data.begin() + static_cast<long>(take));
    }
    std::vector<unsigned char> der, cert;
    if (!DecodeStrictBase64(signatureBase64, der) || !DecodeStrictBase64(certBase64, cert)) return kNotBase64;

    // r and s from the DER SEQUENCE of two INTEGERs, each right-aligned in 32 bytes, so that a
    // value that is shorter (or carries a leading zero) lands where it belongs.
    unsigned char signature[64];
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    // d2i_ECDSA_SIG moves p past what it read, so bytes left over after the SEQUENCE make the
    // signature invalid.
    bool parsed = sig != nullptr && p == der.data() + der.size();
    if (parsed) {
        const BIGNUM *r = nullptr, *s = nullptr;
        ECDSA_SIG_get0(sig, &r, &s);
        // BN_bn2binpad drops the sign, so negative values are refused first; it returns -1 for a
        // number that needs more than 32 bytes. r and s still belong to sig and must be copied out
        // before it is freed.
        parsed = !BN_is_negative(r) && !BN_is_negative(s) && BN_bn2binpad(r, signature, 32) == 32 &&
                 BN_bn2binpad(s, signature + 32, 32) == 32;
    }
    ECDSA_SIG_free(sig);
    if (!parsed) return kNotVerified;

    unsigned char point[64];
    if (!CertPublicPoint(cert.data(), cert.size(), point)) return kNotVerified;
    return SM2VerifyWithId(kSM2DefaultUserId, sizeof kSM2DefaultUserId, message.data(), message.size(), point,
                           signature) == 1
               ? 0
               : kNotVerified;
}

void PauseBeforeVerify() { Sleep(100); }

bool DecodeStrictBase64(const std::string& text, std::vector<unsigned char>& bytes) {
    for (unsigned char c : text) {
        const bool symbol = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/' || c == '=' || c == '\r' || c == '\n' || c == ' ' || c == '\t';
        if (!symbol) return false;
    }
    bytes = DecodeBase64Bytes(text);
    // An empty text passes the loop, so success also needs at least one decoded byte.
    return !bytes.empty();
}

}  // namespace keyctl
