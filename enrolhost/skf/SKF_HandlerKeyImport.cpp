// The SKF handler's import of an SM2 encryption key pair into the open container: the clear
// fixed layout, encrypted on the key under a session key the key makes for its own signing key,
// and the key management centre's SM2 enveloped keys, turned into the GM/T 0016 envelope without
// any cryptography on the host. Every length and position of the input is checked before it is
// read; the encrypted private key never takes more than its 64 bytes, the cipher blob never more
// than its room. Log lines and the trace carry the lengths of key material, never its bytes, not
// even encrypted.
#include "enrolhost/SmartBuffer.h"
#include "enrolhost/DebugLog.h"
#include "enrolhost/skf/SKFEnvelopeDecoder.h"
#include "enrolhost/skf/SKF_HandlerImp.h"
#include "enrolhost/skf/SKF_HandlerInternal.h"

#include <cstddef>
#include <cstring>
#include <vector>

using namespace enrolhost;
using namespace skfh;

namespace {

// The fixed clear layout: private key at 7..38, X at 42..73, Y at 74..105.
constexpr uint32_t kClearLayoutBytes = 106;
constexpr uint32_t kEnvelopeArea = 512;
// ECCCIPHERBLOB with room for the 16 bytes of a wrapped symmetric key (and one byte more).
constexpr uint32_t kCipherArea = kSessionKeyBlobLength;
// In the GM/T 0016 layout X and Y take 64 bytes each, the hash 32 and CipherLen 4: 164 bytes in
// front of the wrapped key.
constexpr uint32_t kCipherBlobHeader = 164;
constexpr uint32_t kWrappedKeyBytes = 16;
constexpr uint32_t kEncryptedPriKeyBytes = 64;
constexpr uint32_t kPublicPointBytes = 65;  // 04 | X | Y

// Keeps only the low 32 bits of a handle, to match the %X of the log formats; the result serves
// for log lines and cannot be turned back into a pointer on a 64-bit build.
unsigned H32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }
unsigned long UL(uint64_t v) { return static_cast<unsigned long>(v); }

// A zeroed GM/T 0016 envelope in its 512-byte area.
struct EnvelopeArea {
    // The zeroing counts: FillEnvelope writes only the bytes it is given, so a shorter encrypted
    // key or cipher blob leaves zeros behind it and not stack contents.
    uint8_t bytes[kEnvelopeArea] = {};
    ENVELOPEDKEYBLOB* Blob() { return reinterpret_cast<ENVELOPEDKEYBLOB*>(bytes); }
    uint8_t* CipherBlob() { return bytes + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob); }
    // What is left of the area behind the fixed fields. The blob ends in a variable-length cipher,
    // so sizeof ENVELOPEDKEYBLOB would be too small a bound.
    static constexpr uint32_t kCipherRoom = kEnvelopeArea - offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob);
};
static_assert(kCipherArea <= EnvelopeArea::kCipherRoom, "the cipher blob fits the envelope");

// Checks no length itself. Callers must have held encryptedLength to the 64 bytes of
// cbEncryptedPriKey and cipherLength to kCipherRoom, or the copies run into the next field or past
// the area.
void FillEnvelope(EnvelopeArea& env, uint32_t alg, const uint8_t* encryptedPriKey, uint32_t encryptedLength,
                  const ECCPUBLICKEYBLOB& pub, const uint8_t* cipherBlob, uint32_t cipherLength) {
    ENVELOPEDKEYBLOB* e = env.Blob();
    e->Version = 1;
    e->ulSymmAlgID = alg;
    e->ulBits = 256;
    // A zero length skips the copy, because the pointer may then be null and memcpy must not get a
    // null pointer even for zero bytes.
    if (encryptedLength) memcpy(e->cbEncryptedPriKey, encryptedPriKey, encryptedLength);
    e->PubKey = pub;
    if (cipherLength) memcpy(env.CipherBlob(), cipherBlob, cipherLength);
}

// X and Y of a 65-byte uncompressed point, right-aligned in the blob.
ECCPUBLICKEYBLOB PublicFromPoint(const uint8_t* point) {
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    // The blob has 64 bytes per coordinate and a 256-bit value fills the last 32; bytes 0..31 stay
    // zero from the initialiser. point + 1 steps over the lead byte, so Y starts at 1 + 32 = 33
    // and ends at 64. The caller must have checked for 65 bytes.
    memcpy(pub.XCoordinate + 32, point + 1, 32);
    memcpy(pub.YCoordinate + 32, point + 33, 32);
    return pub;
}

// SKF_ImportECCKeyPair of an envelope of the centre's forms into the open container.
uint32_t ImportEnvelope(CSKF_HandlerImp& h, EnvelopeArea& env, int line) {
    // Captures by reference, so each run reads the handler's container handle and the envelope as
    // they are at that moment. Repeat below gets the same lambda after a first failure, and its
    // result replaces the first one.
    auto call = [&] { return h.m_pSKF_ImprtECCKeyPair(h.m_hContainer, env.Blob()); };
    uint32_t rv = call();
    if (rv == 0) return 0;
    rv = Repeat(u"m_pSKF_ImprtECCKeyPair",
                Args({{u"hContainer", Ptr(h.m_hContainer)}, {u"pEnvelopedKeyBlob", Secret()}}), line, call);
    // Reached only with the result of the repeated call. The line number is that of the calling
    // method, which tells in the log which of the import paths failed.
    if (rv != 0) {
        h.WriteLog(__FILE__, "CSKF_HandlerImp::ImportEncryptKeyStand", line,
                   "CSKF_HandlerImp::ImportEncryptKeyStand SKF_ImprtECCKeyPair(m_hContainer=0x%X,penvKey=%s,"
                   "envelope length=%lu) errorcode : %lu",
                   H32(h.m_hContainer), kMask, UL(sizeof env.bytes), UL(rv));
    }
    return rv;
}

}  // namespace

// Builds the envelope out of a clear key pair: take the signing public key, have a session key
// made and wrapped for it, encrypt the private key with that session key, then import both
// together. The two unnamed parameters are ignored, as no session key comes from outside here.
uint32_t CSKF_HandlerImp::ImportEncryptKey(uint32_t dwAlgID, const uint8_t*, uint32_t, const uint8_t* pbEncryptKeyPair,
                                           uint32_t dwEncryptKeyPairLen) {
    if (!m_hContainer) {
        if (uint32_t rv = OpenContainer(0u); rv != 0) return rv;
    }
    // The layout holds the private key in clear: its bytes stand masked in every line.
    SKFH_LOG("CSKF_HandlerImp::ImportEncryptKey(dwAlgID=%lu,pbEncryptKeyPair=%s,dwEncryptKeyPairLen=%lu)", UL(dwAlgID),
             pbEncryptKeyPair ? kMask : "NULL", UL(dwEncryptKeyPairLen));
    // All entry points of the whole sequence are checked before the first is used. CloseHandle
    // belongs to them because finish calls it without a test of its own.
    if (!m_pSKF_ImprtECCKeyPair || !m_pSKF_ECCExportSessionKey || !m_pSKF_EncryptInit || !m_pSKF_Encrypt ||
        !m_pSKF_CloseHandle) {
        SKFH_LOG(" CSKF_HandlerImp::ImportEncryptKey m_pSKF_ImprtECCKeyPair==NULL ");
        return SKFH_NO_DEVICE;
    }
    // The last read below is Y at 74..105, so 106 bytes are the least that will do. Longer input
    // up to kMaxKeyPairInput passes and its tail is not read.
    if (!pbEncryptKeyPair || dwEncryptKeyPairLen < kClearLayoutBytes || dwEncryptKeyPairLen > kMaxKeyPairInput) {
        SKFH_LOG("CSKF_HandlerImp::ImportEncryptKey dwEncryptKeyPairLen=%lu error", UL(dwEncryptKeyPairLen));
        return SKFH_BAD_SIZE;
    }
    ECCPUBLICKEYBLOB signPub{};
    if (uint32_t rv = ExportPubKeyHandle(&signPub, 1); rv != 0) return rv;

    // The key makes a symmetric key of the algorithm and hands it out encrypted for its signing key.
    uint8_t cipherArea[kCipherArea] = {};
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(cipherArea);
    // Set before the call to tell the driver how much room the cipher has behind the header. The
    // driver may write another value here, which is why it is checked again before it is used as a
    // length.
    cipher->CipherLen = kWrappedKeyBytes;
    void* hSessionKey = nullptr;
    // A lambda and not a ready value: the argument list is built only when a repeat is due, and
    // then shows the handle as it stands at that time.
    auto exportArgs = [&] {
        return Args({{u"hContainer", Ptr(m_hContainer)}, {u"ulAlgId", Num(dwAlgID)}, {u"pPubKey", Ptr(&signPub)},
                     {u"pData", Ptr(cipherArea)}, {u"phSessionKey", Ptr(hSessionKey)}});
    };
    auto exportKey = [&] { return m_pSKF_ECCExportSessionKey(m_hContainer, dwAlgID, &signPub, cipher, &hSessionKey); };
    const uint32_t first = exportKey();
    // A zero result without a handle counts as a failure too. A handle that came with an error is
    // closed and cleared first, since the repeat writes to the same variable and the old handle
    // would be lost.
    if (first != 0 || !hSessionKey) {
        if (hSessionKey) m_pSKF_CloseHandle(hSessionKey);
        hSessionKey = nullptr;
        const uint32_t rv = Repeat(u"m_pSKF_ECCExportSessionKey", exportArgs(), __LINE__, exportKey);
        // The code returned below is the repeat's error if it has one, else the first call's. If
        // both calls gave 0 but no handle, it is SKFH_BAD_SIZE, so the caller never sees 0 here.
        if (rv != 0 || !hSessionKey) {
            SKFH_LOG("CSKF_HandlerImp::ImportEncryptKey SKF_ECCExportSessionKey(m_hContainer=0x%X, dwAlgID=%lu, "
                     "stSignECCPubKey=%s, pstECCCipher=%s, cipher length=%lu, hSessionKey) errorcode : %lu",
                     H32(m_hContainer), UL(dwAlgID),
                     FormatBytesForLog(reinterpret_cast<const uint8_t*>(&signPub), sizeof signPub).c_str(), kMask,
                     UL(cipher->CipherLen), UL(rv));
            if (hSessionKey) m_pSKF_CloseHandle(hSessionKey);
            // A success without a handle imports nothing: it must not read as one.
            return rv != 0 ? rv : (first != 0 ? first : SKFH_BAD_SIZE);
        }
    }

    CSmartBuffer priKey, encrypted;
    uint32_t rv = 0;
    // The one way out from here on: it wipes both buffers before freeing them, closes the session
    // key and passes the code through. A plain return would leave the session key open and the
    // clear private key in freed memory. The GetData tests are there because early exits come
    // before the buffers are allocated.
    auto finish = [&](uint32_t code) {
        if (encrypted.GetData()) Wipe(encrypted.GetData(), encrypted.GetSize());
        encrypted.Free();
        m_pSKF_CloseHandle(hSessionKey);
        if (priKey.GetData()) Wipe(priKey.GetData(), priKey.GetSize());
        priKey.Free();
        return code;
    };
    // The driver wrote this length and it decides how much of cipherArea is copied into the
    // envelope. With at most 16 the copy is at most 16 + 164 + 1 = 181 bytes and stays within the
    // area.
    if (cipher->CipherLen > kWrappedKeyBytes) {
        SKFH_LOG("CSKF_HandlerImp::ImportEncryptKey CipherLen=%lu error", UL(cipher->CipherLen));
        return finish(SKFH_BAD_SIZE);
    }
    // The private key right-aligned in 64 bytes; the public key from the layout.
    if (!priKey.Alloc(kEncryptedPriKeyBytes)) return finish(SKFH_BAD_SIZE);
    memcpy(priKey.GetData() + 32, pbEncryptKeyPair + 7, 32);
    ECCPUBLICKEYBLOB encPub{};
    encPub.BitLen = 256;
    // X ends at 42 + 32 = 74, where Y follows without a gap. Writing at + 32 leaves the upper half
    // of each 64-byte coordinate zero, as in PublicFromPoint.
    memcpy(encPub.XCoordinate + 32, pbEncryptKeyPair + 42, 32);
    memcpy(encPub.YCoordinate + 32, pbEncryptKeyPair + 74, 32);

    // All zero means no IV and no padding. The 64 bytes are whole cipher blocks, so the output is
    // 64 bytes as well; with padding a 16-byte block cipher would give 80, which the check after
    // the encryption refuses.
    BLOCKCIPHERPARAM param{};
    rv = m_pSKF_EncryptInit(hSessionKey, param);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::ImportEncryptKey m_pSKF_ECCExportSessionKey(m_hContainer=0x%X, dwAlgID=%lu, "
                 "stSignECCPubKey, pstECCCipher, hSessionKey) errorcode : %lu",
                 H32(m_hContainer), UL(dwAlgID), UL(rv));
        return finish(rv);
    }
    uint32_t encryptedLength = 0;
    auto encryptArgs = [&](const void* out) {
        return Args({{u"hKey", Ptr(hSessionKey)}, {u"pbData", Secret()}, {u"ulDataLen", Num(kEncryptedPriKeyBytes)},
                     {u"pbEncryptedData", Ptr(out)}, {u"pulEncryptedLen", Num(encryptedLength)}});
    };
    // With a null output buffer the call only reports the size it needs in encryptedLength;
    // nothing is encrypted yet.
    SKFH_CALL(rv, m_pSKF_Encrypt, encryptArgs(nullptr), hSessionKey, priKey.GetData(), kEncryptedPriKeyBytes, nullptr,
              &encryptedLength);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::ImportEncryptKey m_pSKF_EncryptInit(hSessionKey=0x%X, stCipher=%s) errorcode : %lu",
                 H32(hSessionKey), FormatBytesForLog(reinterpret_cast<const uint8_t*>(&param), sizeof param).c_str(),
                 UL(rv));
        return finish(rv);
    }
    // The size comes from the driver, so it is bounded before it becomes an allocation. It may
    // still be above 64 here, as some room to spare does no harm; the limit of the envelope field
    // is applied to the final length.
    if (encryptedLength == 0 || encryptedLength > kMaxKeyPairInput || !encrypted.Alloc(encryptedLength)) {
        SKFH_LOG("CSKF_HandlerImp::ImportEncryptKey dwEncryptDataSize=%lu error", UL(encryptedLength));
        return finish(SKFH_BAD_SIZE);
    }
    // encryptedLength goes in as the room of the buffer and comes back as the number of bytes
    // written.
    SKFH_CALL(rv, m_pSKF_Encrypt, encryptArgs(encrypted.GetData()), hSessionKey, priKey.GetData(),
              kEncryptedPriKeyBytes, encrypted.GetData(), &encryptedLength);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::ImportEncryptKey SKF_Encrypt(hSessionKey=0x%X, smartEncryptKeyPair.GetAddress()=%s, "
                 "smartEncryptKeyPair.GetSize()=%lu, pbEncryptData, dwEncryptDataSize) errorcode : %lu",
                 H32(hSessionKey), kMask, UL(kEncryptedPriKeyBytes), UL(rv));
        return finish(rv);
    }
    // Checked again because the second call rewrote the length. If 80 was reported first and 64
    // were written, the import goes on; if 80 were written, it stops, as FillEnvelope would run
    // over the public key field.
    if (encryptedLength > kEncryptedPriKeyBytes || encryptedLength > encrypted.GetSize()) {
        SKFH_LOG("CSKF_HandlerImp::ImportEncryptKey dwEncryptDataSize=%lu error", UL(encryptedLength));
        return finish(SKFH_BAD_SIZE);
    }

    EnvelopeArea env;
    // For a 16-byte wrapped key 181 bytes go over: the header, the key and the one byte more that
    // the area has room for.
    FillEnvelope(env, dwAlgID, encrypted.GetData(), encryptedLength, encPub, cipherArea,
                 cipher->CipherLen + kCipherBlobHeader + 1);
    SKFH_CALL(rv, m_pSKF_ImprtECCKeyPair,
              Args({{u"hContainer", Ptr(m_hContainer)}, {u"pEnvelopedKeyBlob", Secret()}}), m_hContainer, env.Blob());
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::ImportEncryptKey SKF_ImprtECCKeyPair(m_hContainer=0x%X, penvKey=%s, "
                 "envelope length=%lu) errorcode : %lu",
                 H32(m_hContainer), kMask, UL(sizeof env.bytes), UL(rv));
    }
    // Success and failure of the import leave the same way, so the session key stays open until
    // the import call is over and is then closed in both cases.
    return finish(rv);
}

// Tells the input forms apart by the first element inside the outer SEQUENCE. 30 .. 06 starts with
// an object identifier, as a ContentInfo does, and gives 1; 30 .. 02 starts with an INTEGER, the
// version of bare content, and gives 2. Another tag gives 0, and input that does not read as a
// SEQUENCE gives -1.
int CSKF_HandlerImp::isSMP7Private(const uint8_t* pbData, uint32_t dwLen) {
    SKF_TLV outer, inner;
    int result = -1;
    uint32_t rv = ReadTLV(pbData, dwLen, nullptr, &outer, false);
    if (rv == 0 && outer.Tag != 0x30) rv = SKFENV_BAD_STRUCTURE;
    if (rv == 0) {
        // The bytes left after the outer header bound this read, so the inner element is looked
        // for within the input whatever length the outer header claims.
        rv = ReadTLV(pbData + outer.HeaderLength, dwLen - outer.HeaderLength, nullptr, &inner, true);
        if (rv == 0) result = inner.Tag == 0x02 ? 2 : inner.Tag == 0x06 ? 1 : 0;
    }
    if (m_pLog) {
        m_pLog->WriteNumber("CSKF_HandlerImp::isSMP7Private ulRetValue", rv, __FILE__, __func__, __LINE__);
        // inner is filled only when both reads succeeded, so a failure logs 0 in place of its tag.
        m_pLog->WriteNumber("CSKF_HandlerImp::isSMP7Private stDerBlob.Type", result >= 0 ? inner.Tag : 0, __FILE__,
                            __func__, __LINE__);
    }
    return result;
}

// Sends the input on by its form. Types 1 and 2 go to ImportEncryptKeyStand_SM, which reads the
// algorithm from the envelope, so dwAlgID and the session key are not passed on. Type 0, or raw
// bytes with a separate session key, go to ImportEncryptKeyStand_Self.
uint32_t CSKF_HandlerImp::ImportEncryptKeyStand(uint32_t dwAlgID, const uint8_t* pbSessionKey, uint32_t dwSessionKeyLen,
                                                const uint8_t* pbEncryptKeyPair, uint32_t dwEncryptKeyPairLen,
                                                const uint8_t* pbPublicData, uint32_t dwPublicLen) {
    const int type = isSMP7Private(pbEncryptKeyPair, dwEncryptKeyPairLen);
    SKFH_LOG("CSKF_HandlerImp p7Type =%lu", UL(dwAlgID));
    // With a separate session key the key pair comes as its raw bytes (X | Y | encrypted private
    // key), which need not read as DER at all.
    const bool separate = pbSessionKey != nullptr;
    // Without DER structure and without a session key there is nothing to tell where the parts of
    // the key pair lie.
    if (type == -1 && !separate) return SKFH_NOT_SUPPORTED;
    if (type == 2) {
        // Bare content gets the ContentInfo around it that the decoder path expects, so that path
        // handles one form only. The buffer must live until the call returns, since the callee
        // reads from it directly.
        CSmartBuffer wrapped;
        if (WrapContentInfo(pbEncryptKeyPair, dwEncryptKeyPairLen, wrapped) != 0) return SKFH_BAD_SIZE;
        return ImportEncryptKeyStand_SM(wrapped.GetData(), wrapped.GetSize(), pbPublicData, dwPublicLen);
    }
    if (type == 1) return ImportEncryptKeyStand_SM(pbEncryptKeyPair, dwEncryptKeyPairLen, pbPublicData, dwPublicLen);
    return ImportEncryptKeyStand_Self(dwAlgID, pbSessionKey, dwSessionKeyLen, pbEncryptKeyPair, dwEncryptKeyPairLen,
                                      pbPublicData, dwPublicLen);
}

// Decodes the envelope header piece by piece, takes the session key from the first recipient and
// the encrypted private key from the content, and puts them into the envelope as they are, still
// encrypted. It does not open a container itself, unlike ImportEncryptKey.
uint32_t CSKF_HandlerImp::ImportEncryptKeyStand_SM(const uint8_t* pbEncryptKeyPair, uint32_t dwEncryptKeyPairLen,
                                                   const uint8_t* pbPublicData, uint32_t dwPublicLen) {
    SKFH_LOG("CSKF_HandlerImp::ImportEncryptKeyStand_SM(dpbEncryptKeyPair=%s,dwEncryptKeyPairLen=%lu,pbPublicData=%s,"
             "dwPublicLen=%lu)",
             kMask, UL(dwEncryptKeyPairLen), FormatBytesForLog(pbPublicData, dwPublicLen).c_str(), UL(dwPublicLen));
    SKFEnvelopeDecoder decoder;
    if (!m_pSKF_ImprtECCKeyPair) {
        SKFH_LOG(" CSKF_HandlerImp::ImportEncryptKeyStand_SM m_pSKF_ImprtECCKeyPair==NULL ");
        return SKFH_NO_DEVICE;
    }
    if (!pbEncryptKeyPair) {
        SKFH_LOG(" CSKF_HandlerImp::ImportEncryptKeyStand_SM pbEncryptKeyPair==NULL ");
        return SKFH_BAD_SIZE;
    }
    uint32_t consumed = 0, needed = 0;
    // An empty first feed gets the decoder going: it consumes nothing and sets needed to the
    // number of bytes wanted first.
    uint32_t rv = decoder.Feed(nullptr, 0, &consumed, &needed);
    if (rv != 0) {
        SKFH_LOG(" CSKF_HandlerImp::ImportEncryptKeyStand_SM Decode SMP7Private error %lu ", UL(rv));
        return SKFH_BAD_SIZE;
    }
    // Each turn hands over exactly the bytes asked for, starting at consumed. The sum is taken in
    // 64 bits because needed derives from lengths in the input: 0x10 + 0xFFFFFFF8 would wrap to 8
    // in 32 bits and pass the test.
    while (!decoder.HeaderComplete()) {
        // Never beyond the bytes given.
        if (static_cast<uint64_t>(consumed) + needed > dwEncryptKeyPairLen) rv = SKFENV_MORE_DATA;
        else rv = decoder.Feed(pbEncryptKeyPair + consumed, needed, &consumed, &needed);
        if (rv != 0) {
            SKFH_LOG(" CSKF_HandlerImp::ImportEncryptKeyStand_SM Decode SMP7Private error %lu", UL(rv));
            return SKFH_BAD_SIZE;
        }
    }
    if (decoder.Recipients().GetCount() == 0) {
        SKFH_LOG(" CSKF_HandlerImp::ImportEncryptKeyStand_SM Decode SMP7Private error");
        return SKFH_BAD_SIZE;
    }
    // A reference into the decoder's own list, so decoder has to outlive its use. Only the first
    // recipient is looked at; the count check above makes item 0 valid.
    const tag_QOR_EVP_RECIPIENT_INFO& recipient = decoder.Recipients().GetItem(0);
    uint32_t index = 0, type = 0;
    if (decoder.LookupSymmAlg(&index, &type) != 0) {
        SKFH_LOG(" CSKF_HandlerImp::ImportEncryptKeyStand_SM Decode SMP7Private error %lu", UL(SKFENV_BAD_STRUCTURE));
        return SKFH_BAD_SIZE;
    }
    // The envelope alone decides: types 33 and 44 select SM4, every other type the lookup accepts
    // selects SM1.
    const uint32_t alg = (type == 33 || type == 44) ? SGD_SM4_ECB : SGD_SM1_ECB;

    CSmartBuffer cipherBlob;
    // The identifier of SM2 public key encryption; only such a recipient is turned into an
    // ECCCIPHERBLOB. The size test keeps the later copy within the envelope.
    if (recipient.KeyEncAlg == u"1.2.156.10197.1.301.3") {
        rv = SKFEnvelopeDecoder::ToEccCipherBlob(recipient, cipherBlob);
        if (rv != 0 || cipherBlob.GetSize() > EnvelopeArea::kCipherRoom) {
            SKFH_LOG(" CSKF_HandlerImp::ImportEncryptKeyStand_SM Decode SMP7Private error %lu", UL(rv));
            return SKFH_BAD_SIZE;
        }
    }
    // The encrypted private key: the encrypted content, within the input and its 64-byte field.
    const uint32_t length = decoder.EncryptedContentLength();
    // After the loop consumed is the offset of the first content byte. With consumed = 200 and a
    // length of 64 the input must have at least 264 bytes. A content shorter than 64 bytes is
    // accepted and leaves zeros at the end of the field.
    if (static_cast<uint64_t>(consumed) + length > dwEncryptKeyPairLen || length > kEncryptedPriKeyBytes) {
        SKFH_LOG(" CSKF_HandlerImp::ImportEncryptKeyStand_SM encrypted private key length %lu error", UL(length));
        return SKFH_BAD_SIZE;
    }
    ECCPUBLICKEYBLOB pub{};
    // A point from the caller goes first; it may be longer than 65 bytes, and the rest is ignored.
    // A null pointer makes the container's exported key fill the field instead.
    if (pbPublicData) {
        if (dwPublicLen < kPublicPointBytes) {
            SKFH_LOG(" CSKF_HandlerImp::ImportEncryptKeyStand_SM dwPublicLen=%lu error", UL(dwPublicLen));
            return SKFH_BAD_SIZE;
        }
        pub = PublicFromPoint(pbPublicData);
    } else if ((rv = ExportPubKeyHandle(&pub, 1)) != 0) {
        return rv;
    }
    EnvelopeArea env;
    FillEnvelope(env, alg, pbEncryptKeyPair + consumed, length, pub, cipherBlob.GetData(), cipherBlob.GetSize());
    return ImportEnvelope(*this, env, __LINE__);
}

// Takes two forms to the same pair of buffers: one fixed enveloped structure that is split by
// ParseEnvelopedKeyFixed, or a DER SM2 cipher for the session key with the raw key pair beside it.
// From there on both are handled alike.
uint32_t CSKF_HandlerImp::ImportEncryptKeyStand_Self(uint32_t dwAlgID, const uint8_t* pbSessionKey,
                                                     uint32_t dwSessionKeyLen, const uint8_t* pbEncryptKeyPair,
                                                     uint32_t dwEncryptKeyPairLen, const uint8_t* pbPublicData,
                                                     uint32_t dwPublicLen) {
    SKFH_LOG("CSKF_HandlerImp::ImportEncryptKeyStand_Self(dwAlgID=%lu,pbSessionKey=%s,dwSessionKeyLen=%lu,"
             "pbEncryptKeyPair=%s,dwEncryptKeyPairLen=%lu,pbPublicData=%s,dwPublicLen=%lu)",
             UL(dwAlgID), kMask, UL(dwSessionKeyLen), kMask, UL(dwEncryptKeyPairLen),
             FormatBytesForLog(pbPublicData, dwPublicLen).c_str(), UL(dwPublicLen));
    if (!m_pSKF_ImprtECCKeyPair) {
        SKFH_LOG(" CSKF_HandlerImp::ImportEncryptKeyStand m_pSKF_ImprtECCKeyPair==NULL ");
        return SKFH_NO_DEVICE;
    }
    // The signing key must be there: the key unwraps the session key with it.
    ECCPUBLICKEYBLOB signPub{};
    // Only the result matters: signPub is not used further down. Failing here gives the reason
    // before any parsing is done.
    uint32_t rv = ExportPubKeyHandle(&signPub, 1);
    if (rv != 0) return rv;

    uint8_t cipher[kSm2CipherBytes] = {};
    uint8_t keyPair[kMaxKeyPairInput] = {};
    // Starts as the caller's algorithm. The fixed structure can replace it through the pointer;
    // with a separate session key it stays dwAlgID.
    uint32_t alg = dwAlgID;
    if (!pbSessionKey) {
        uint32_t cipherLength = 0, keyPairLength = 0;
        rv = pbEncryptKeyPair ? ParseEnvelopedKeyFixed(pbEncryptKeyPair, dwEncryptKeyPairLen, cipher, &cipherLength,
                                                       keyPair, &keyPairLength, &alg)
                              : SKFENV_BAD_INPUT;
    } else {
        rv = ReadSm2CipherDer(pbSessionKey, dwSessionKeyLen, cipher);
        // The encrypted private key is read at bytes 64..127 of the key pair.
        if (rv == 0 && (!pbEncryptKeyPair || dwEncryptKeyPairLen < kFixedKeyPairBytes ||
                        dwEncryptKeyPairLen > kMaxKeyPairInput))
            rv = SKFENV_MORE_DATA;
        // The size was held to kMaxKeyPairInput just above, which is the size of keyPair. On an
        // error nothing is copied.
        if (rv == 0) memcpy(keyPair, pbEncryptKeyPair, dwEncryptKeyPairLen);
    }
    if (rv != 0) {
        SKFH_LOG(" CSKF_HandlerImp::ImportEncryptKeyStand_Self Decode SM2 enveloped key error %lu", UL(rv));
        return SKFH_BAD_SIZE;
    }
    // The point is required here, with no fallback to an exported key as in
    // ImportEncryptKeyStand_SM.
    if (!pbPublicData || dwPublicLen < kPublicPointBytes) {
        SKFH_LOG(" CSKF_HandlerImp::ImportEncryptKeyStand_Self dwPublicLen=%lu error", UL(dwPublicLen));
        return SKFH_BAD_SIZE;
    }

    // Not zeroed here and copied whole into the envelope, so each of its bytes has to come from
    // SessionKeyBlob.
    uint8_t cipherArea[kCipherArea];
    SessionKeyBlob(cipher, cipherArea);

    EnvelopeArea env;
    // keyPair + 64 steps over X and Y, 32 bytes each. The static_assert at the top covers the
    // fixed size of cipherArea, so no check at run time is needed.
    FillEnvelope(env, alg, keyPair + 64, kEncryptedPriKeyBytes, PublicFromPoint(pbPublicData), cipherArea,
                 sizeof cipherArea);
    return ImportEnvelope(*this, env, __LINE__);
}
