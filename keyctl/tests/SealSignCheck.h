// What a seal signature must hold, read back as a verifier reads it: split by OpenSSL's DER
// reader into TBS_Sign and the signature, its fields read with the seal-signature codec; the data
// hashes (SM3 with Z, SHA-256) and RSA signatures checked with OpenSSL.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "Sm2TokenFixture.h"
#include "TimeStampTestUtil.h"
#include "sealcodec/C_QOR_SealSign.h"

namespace keyctl_test {

// The signature algorithms a seal signature names: the SM2 certificate's, and the one that matches
// the PKCS#1 SHA-1 signature of an RSA key.
inline constexpr char kSm2Algorithm[] = "1.2.156.10197.1.501";
inline constexpr char kSha1WithRsa[] = "1.2.840.113549.1.1.5";

inline std::vector<uint8_t> Sha256(const std::string& data) {
    std::vector<uint8_t> md(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data());
    return md;
}

inline sk::X509Ptr CertOf(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    return sk::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// e = SM3(Z ‖ M) for the certificate's key and the default user ID, Z formed here from the
// curve's parameters as OpenSSL gives them.
inline std::vector<uint8_t> Sm2E(const std::vector<uint8_t>& certDer, const std::vector<uint8_t>& message) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
    std::vector<uint8_t> z = {0x00, 0x80};
    const std::string id = "1234567812345678";
    z.insert(z.end(), id.begin(), id.end());
    if (group != nullptr && EC_GROUP_get_curve(group, p, a, b, nullptr) == 1 &&
        EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy, nullptr) == 1) {
        for (const BIGNUM* n : {a, b, gx, gy}) {
            unsigned char bytes[32];
            BN_bn2binpad(n, bytes, 32);
            z.insert(z.end(), bytes, bytes + 32);
        }
    }
    const std::vector<uint8_t> point = sk::CertPublicPoint(CertOf(certDer).get());
    z.insert(z.end(), point.begin(), point.end());
    for (BIGNUM* n : {p, a, b, gx, gy}) BN_free(n);
    EC_GROUP_free(group);
    std::vector<uint8_t> zm = Sm3(z);
    zm.insert(zm.end(), message.begin(), message.end());
    return Sm3(zm);
}

// A big-endian PKCS#1 signature over the data with the digest that the signature algorithm's
// OID names, as a verifier that follows the OID makes it.
inline bool RsaVerifiesByOid(const std::vector<uint8_t>& certDer, const std::string& oid,
                             const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig) {
    int mdNid = NID_undef, pkNid = NID_undef;
    if (OBJ_find_sigid_algs(OBJ_txt2nid(oid.c_str()), &mdNid, &pkNid) != 1 || pkNid != NID_rsaEncryption) return false;
    sk::X509Ptr cert = CertOf(certDer);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = cert && EVP_DigestVerifyInit(ctx, nullptr, EVP_get_digestbynid(mdNid), nullptr,
                                           X509_get0_pubkey(cert.get())) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// A seal signature as GetSignData gives it: split by OpenSSL's DER reader into TBS_Sign (the
// signed bytes, header included) and the signature BIT STRING; the fields read with the codec.
struct SealSignature {
    bool decoded = false;
    std::vector<uint8_t> tbs, signature, hash, seal, cert, stamp;
    std::string algorithm, property;
    int version = 0;
};

inline std::vector<uint8_t> BufferBytes(const buffer_struct& b) {
    return b.data != nullptr && b.len > 0 ? std::vector<uint8_t>(b.data, b.data + b.len) : std::vector<uint8_t>();
}

inline SealSignature ReadBack(const std::string& base64) {
    SealSignature out;
    const std::vector<uint8_t> der = Unb64(base64);
    const unsigned char* p = der.data();
    long length = 0;
    int tag = 0, cls = 0;
    if (der.empty() || (ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(der.size())) & 0x80) ||
        tag != V_ASN1_SEQUENCE)
        return out;
    const unsigned char* end = p + length;
    const unsigned char* tbsStart = p;
    if ((ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80) || tag != V_ASN1_SEQUENCE) return out;
    p += length;
    out.tbs.assign(tbsStart, p);
    ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING(nullptr, &p, end - p);
    if (bits == nullptr) return out;
    out.signature.assign(ASN1_STRING_get0_data(bits), ASN1_STRING_get0_data(bits) + ASN1_STRING_length(bits));
    ASN1_BIT_STRING_free(bits);

    C_QOR_SealSign codec;
    std::vector<uint8_t> copy = der;
    codec.SetEncode(copy.data(), static_cast<long>(copy.size()));
    if (codec.Decode() != 0) return out;
    const _tagDATA_SIGNINFO& t = codec.GetSealSignStruct()->toSign;
    out.decoded = true;
    out.version = t.version;
    out.hash = BufferBytes(t.dataHash);
    out.seal = BufferBytes(t.eseal);
    out.cert = BufferBytes(t.cert);
    out.stamp = BufferBytes(t.timeStamp);
    const std::vector<uint8_t> algorithm = BufferBytes(t.signatureAlgorithm);
    const std::vector<uint8_t> property = BufferBytes(t.propertyInfo);
    out.algorithm.assign(algorithm.begin(), algorithm.end());
    out.property.assign(property.begin(), property.end());
    return out;
}

}  // namespace keyctl_test
