// How the library's own objects reach a KeyStore of this library for data that lies in a file or
// a spool rather than in a page's text: the data is hashed here as its pieces pass (SM3 with the
// signer's Z, the digest SignDataEx and VerifyData compute over the Base64 they are handed) and
// the store signs or checks that digest, with SignDataEx's and VerifyData's PIN check, key,
// statuses and results. The interface is not in the type library: a page's script, which sees
// IDispatch alone, cannot reach it, and an object that does not answer it (a script's object, a
// store from elsewhere) is called by name with the Base64 text as before.
#pragma once

#include <objbase.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "keyctl/SM2Verify.h"

namespace keyctl {

// {29F2EEB2-DEEB-4A6C-996E-D06A4004AE01}
inline constexpr IID IID_IKeyStorePieces = {0x29F2EEB2, 0xDEEB, 0x4A6C, {0x99, 0x6E, 0xD0, 0x6A, 0x40, 0x04, 0xAE, 0x01}};

// e = SM3(Z || M) of GM/T 0003 for an SM2 public point (x ‖ y) and the default user ID, over data
// fed in any pieces.
class Sm2PieceDigest {
public:
    explicit Sm2PieceDigest(const unsigned char point[64]) {
        std::memcpy(point_, point, sizeof point_);
        SM2HashStart(kSM2DefaultUserId, sizeof kSM2DefaultUserId, point_, &ctx_);
    }
    Sm2PieceDigest(const Sm2PieceDigest&) = delete;
    Sm2PieceDigest& operator=(const Sm2PieceDigest&) = delete;

    void Update(const unsigned char* data, size_t length) {
        SM2HashUpdate(&ctx_, data, length);
        length_ += length;
    }
    void Finish(unsigned char e[32]) { SM2HashFinish(&ctx_, e); }
    const unsigned char* point() const { return point_; }
    uint64_t length() const { return length_; }

private:
    unsigned char point_[64];
    sm3_context ctx_;
    uint64_t length_ = 0;
};

struct IKeyStorePieces : IUnknown {
    // The point of the key SignDataEx signs with, when it signs SM2 over the decoded bytes and
    // logs nothing of them; S_FALSE when SignDataEx must be called itself (an RSA store, a store
    // not opened, a log that keeps the text, a key whose point cannot be read).
    virtual HRESULT STDMETHODCALLTYPE SigningPoint(unsigned char point[64]) = 0;
    // SignDataEx over data of `length` bytes whose e (for SigningPoint's point) is given: the
    // status in *pVal, the signature for GetSignData. E_INVALIDARG for another point.
    virtual HRESULT STDMETHODCALLTYPE SignDigestOf(const unsigned char point[64], const unsigned char e[32],
                                                   uint64_t length, LONG* pVal) = 0;
    // The point of the certificate (Base64) VerifyData with opt 2 checks an SM2 signature with;
    // S_FALSE when VerifyData must be called itself (an RSA certificate, one not read).
    virtual HRESULT STDMETHODCALLTYPE VerifyingPoint(const std::string& certBase64, unsigned char point[64]) = 0;
    // VerifyData with opt 2 over data whose e (for the certificate's point) is given: its status
    // in *pVal. E_INVALIDARG when the point is not the certificate's.
    virtual HRESULT STDMETHODCALLTYPE VerifyDigestOf(const unsigned char point[64], const unsigned char e[32],
                                                     const std::string& signatureBase64,
                                                     const std::string& certBase64, LONG* pVal) = 0;
};

}  // namespace keyctl
