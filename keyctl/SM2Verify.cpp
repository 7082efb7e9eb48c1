/*
 * Checks SM2 signatures by recomputing r from the digest, the public key and s, and comparing it
 * with the r that was given. SM2VerifyWithId first derives the digest through the three hash
 * functions, which also serve callers that feed data in pieces, and then hands it to
 * SM2VerifyDigest. The streaming calls must run in the order start, update, finish on one context.
 * The curve values are kept as bytes because they are both hashed into Z and turned into big
 * numbers. Bad arguments and failed library calls give 0, the same as a wrong signature.
 */
#include "keyctl/SM2Verify.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstring>
#include <memory>

// No terminating zero follows, so pass the length 16 rather than measuring it.
const unsigned char kSM2DefaultUserId[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                             '1', '2', '3', '4', '5', '6', '7', '8'};

namespace {

// The curve recommended by GM/T 0003, 32 bytes per value, big-endian.
const unsigned char kP[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Equal to p - 3: the last byte is FC where p has FF. It is hashed into Z too, so a wrong byte
// here would change the digest as well as the curve.
const unsigned char kA[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
const unsigned char kB[32] = {
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
// The order of the base point. r, s, t and the recomputed r are reduced by this value, coordinates
// by p.
const unsigned char kN[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
const unsigned char kGx[32] = {
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
const unsigned char kGy[32] = {
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// These deleters let every early return below free what was made so far.
struct BnCtxFree { void operator()(BN_CTX* p) const { BN_CTX_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_free(p); } };
struct GroupFree { void operator()(EC_GROUP* p) const { EC_GROUP_free(p); } };
struct PointFree { void operator()(EC_POINT* p) const { EC_POINT_free(p); } };
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

BnPtr Bn(const unsigned char* bytes, int length = 32) { return BnPtr(BN_bin2bn(bytes, length, nullptr)); }

// The curve object of one verification: made for it and freed after it.
struct Curve {
    BnCtxPtr ctx{BN_CTX_new()};
    // Ready before Build, so the range checks can use n and ctx without paying for the curve.
    BnPtr p = Bn(kP), a = Bn(kA), b = Bn(kB), n = Bn(kN);
    GroupPtr group;
    PointPtr g;
    static constexpr int kBits = 256;
    static constexpr int kBytes = 32;

    bool Build() {
        if (!ctx || !p || !a || !b || !n)
            return false;
        group.reset(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()));
        if (!group)
            return false;
        g.reset(EC_POINT_new(group.get()));
        BnPtr gx = Bn(kGx), gy = Bn(kGy);
        // The cofactor, which is 1 for this curve.
        BnPtr one(BN_new());
        return g && gx && gy && one && BN_one(one.get()) &&
               EC_POINT_set_affine_coordinates(group.get(), g.get(), gx.get(), gy.get(), ctx.get()) &&
               EC_GROUP_set_generator(group.get(), g.get(), n.get(), one.get());
    }
};

}  // namespace

// Z = SM3(ENTL || ID || a || b || Gx || Gy || x || y) is made in a context of its own, then the
// caller's context is started and fed those 32 bytes. The caller must keep idLength below 8192,
// because only 16 bits of the bit length are written: 16 bytes give 128, stored as 00 80.
void SM2HashStart(const unsigned char* id, size_t idLength, const unsigned char publicKey[64], sm3_context* ctx) {
    const unsigned bits = static_cast<unsigned>(idLength * 8);
    const unsigned char entl[2] = {static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
    sm3_context z;
    SM3Init(&z);
    SM3Update(&z, entl, 2);
    SM3Update(&z, id, idLength);
    SM3Update(&z, kA, 32);
    SM3Update(&z, kB, 32);
    SM3Update(&z, kGx, 32);
    SM3Update(&z, kGy, 32);
    SM3Update(&z, publicKey, 64);
    unsigned char digest[32];
    SM3Final(&z, digest);
    SM3Init(ctx);
    SM3Update(ctx, digest, 32);
}

void SM2HashUpdate(sm3_context* ctx, const unsigned char* data, size_t length) { SM3Update(ctx, data, length); }

void SM2HashFinish(sm3_context* ctx, unsigned char digest[32]) { SM3Final(ctx, digest); }

int SM2VerifyDigest(const unsigned char publicKey[64], const unsigned char signature[64], const unsigned char e[32]) {
    if (publicKey == nullptr || signature == nullptr || e == nullptr)
        return 0;
    Curve curve;
    BnPtr r = Bn(signature), s = Bn(signature + 32), eb = Bn(e);
    BnPtr x = Bn(publicKey), y = Bn(publicKey + 32);
    BnPtr t(BN_new()), x1(BN_new()), big(BN_new());
    if (!r || !s || !eb || !x || !y || !t || !x1 || !big || !curve.ctx)
        return 0;

    // The cheap range checks come before any point arithmetic.
    if (BN_is_zero(r.get()) || BN_cmp(r.get(), curve.n.get()) >= 0 || BN_is_zero(s.get()) ||
        BN_cmp(s.get(), curve.n.get()) >= 0)
        return 0;
    // t = (r + s) mod n. It is zero when s = n - r, which would drop the public key out of the sum
    // below.
    if (!BN_mod_add(t.get(), r.get(), s.get(), curve.n.get(), curve.ctx.get()) || BN_is_zero(t.get()))
        return 0;

    if (!curve.Build())
        return 0;
    // Declared after curve, so both points are freed before their group.
    PointPtr pub(EC_POINT_new(curve.group.get()));
    PointPtr sum(EC_POINT_new(curve.group.get()));
    if (!pub || !sum)
        return 0;
    // Setting the coordinates fails for a point that is not on the curve.
    if (!EC_POINT_set_affine_coordinates(curve.group.get(), pub.get(), x.get(), y.get(), curve.ctx.get()))
        return 0;
    // Computes s*G + t*P in one call, G being the generator set by Build.
    if (!EC_POINT_mul(curve.group.get(), sum.get(), s.get(), pub.get(), t.get(), curve.ctx.get()))
        return 0;
    if (EC_POINT_is_at_infinity(curve.group.get(), sum.get()))
        return 0;
    // Only x enters the check, so y is not asked for.
    if (!EC_POINT_get_affine_coordinates(curve.group.get(), sum.get(), x1.get(), nullptr, curve.ctx.get()))
        return 0;
    // The recomputed r is (e + x1) mod n. e may be n or more, since the sum is reduced here.
    if (!BN_mod_add(big.get(), eb.get(), x1.get(), curve.n.get(), curve.ctx.get()))
        return 0;
    unsigned char computed[32];
    // Padding to 32 bytes keeps leading zeros, so the result lines up with r as stored in the
    // signature.
    if (BN_bn2binpad(big.get(), computed, 32) != 32)
        return 0;
    return std::memcmp(computed, signature, 32) == 0 ? 1 : 0;
}

int SM2VerifyWithId(const unsigned char* id, size_t idLength, const unsigned char* data, size_t dataLength,
                    const unsigned char publicKey[64], const unsigned char signature[64]) {
    // ENTL has two bytes: an ID of 8192 bytes or more has no valid Z.
    if (publicKey == nullptr || signature == nullptr || (id == nullptr && idLength > 0) || idLength >= 8192 ||
        (data == nullptr && dataLength > 0))
        return 0;
    sm3_context ctx;
    SM2HashStart(id, idLength, publicKey, &ctx);
    // Null data passes the check above only with length 0; the update then does nothing and e
    // covers Z alone.
    SM2HashUpdate(&ctx, data, dataLength);
    unsigned char e[32];
    SM2HashFinish(&ctx, e);
    return SM2VerifyDigest(publicKey, signature, e);
}
