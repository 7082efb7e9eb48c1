// SM2 operations over the SKF driver: sign, verify and the three envelope forms. Each operation
// opens the key, does its work and closes the key again, on every path. The session algorithm
// 0x101 is SM1 on the vendors' keys (the software token serves it with SM4).
#include "tokenapi/CUSBKeyInterface.h"

#include "tokenapi/EnvelopeParts.h"

#include "tokenapi/keyaccess/Base64.h"
#include "tokenapi/keyaccess/DebugLog.h"
#include "tokenapi/keyaccess/EvpTools.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"
#include "tokenapi/keyaccess/SM4.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// A macro, not a function, so that __LINE__ expands to the line of the logging call itself. The
// format text is the first of the variadic arguments, so each use has to supply one.
#define TLOG(tag, ...) CKeyDebugLog::WriteLog1(tag, __LINE__, __VA_ARGS__)

namespace {

// Used both to make a session key (GenExpSessKey) and to import one (DeviceDecrypt). The two uses
// have to agree, or data encrypted here could not be decrypted here.
constexpr ULONG kSessionAlg = 0x00000101;
// An ECCCIPHERBLOB ends in cipher bytes of varying length, so such blobs are built in a zeroed
// byte area of this size rather than in a plain struct variable. The decrypting side grows a
// shorter part 1 back to this size before handing it to the driver.
constexpr size_t kBlobArea = 1024;
constexpr ULONG kCipherBlobLen = 165;

// The 64-byte public point (x ‖ y) of a PEM certificate, or false.
bool PemPublicPoint(const char* pem, BYTE point[64]) {
    if (pem == nullptr) return false;
    // The BIO reads straight from the caller's text without copying it, so the text has to stay in
    // place until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(strlen(pem)));
    if (bio == nullptr) return false;
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    bool ok = false;
    if (x != nullptr) {
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
        // 65 bytes is an uncompressed point: the 0x04 marker, then 32 bytes of x and 32 of y. A
        // compressed point (02 or 03 in front, 33 bytes) fails this test and the certificate is
        // refused. The bits belong to the certificate, so the copy is made before X509_free.
        if (bits != nullptr && bits->length >= 65 && bits->data[0] == 0x04) {
            memcpy(point, bits->data + 1, 64);
            ok = true;
        }
        X509_free(x);
    }
    BIO_free(bio);
    return ok;
}

// Fills the SKF public key form from x ‖ y. Its coordinate fields are 64 bytes wide and a 256-bit
// value sits right-aligned, so x goes to bytes 32 to 63 and the memset leaves the first 32 bytes
// zero. The same offset of 32 comes back wherever a cipher blob's coordinates are read or written.
void PublicBlob(const BYTE point[64], ECCPUBLICKEYBLOB* blob) {
    memset(blob, 0, sizeof *blob);
    blob->BitLen = 256;
    memcpy(blob->XCoordinate + 32, point, 32);
    memcpy(blob->YCoordinate + 32, point + 32, 32);
}

// Builds a cipher parameter with everything zero but the padding type. The session envelope and
// SM2_DecData use 1; the SW pair uses 0, because its data is filled up by hand. Each encrypt and
// decrypt pair has to use the same value.
BLOCKCIPHERPARAM Padding(uint32_t type) {
    BLOCKCIPHERPARAM p{};
    p.PaddingType = type;
    return p;
}

// Closes a session key handle when one was made.
struct SessionKey {
    // Borrowed, not owned: the wrapper has to outlive this object. The object must not be copied
    // while it holds a handle, since both copies would close it.
    GM_KeyApi* api;
    HANDLE h = nullptr;
    ~SessionKey() {
        if (h != nullptr) api->CloseHandle(h);
    }
};

}  // namespace

// Opens the key for one operation and returns the wrapper's code, 0 for success. It doesn't log
// out on failure; callers run SM2_Logout on that path as well. bIsNeedPwd decides whether Login
// gets an empty string or a null pointer, and whether a PIN dropped by the wrapper is wiped here
// too.
int32_t CUSBKeyInterface::SM2_Login(int bIsNeedPwd) {
    TLOG("SM2_Login", "bIsNeedPwd = %d", bIsNeedPwd);
    if (pSKFApi == nullptr) return GMKEY_NOT_OPEN;
    CDebugLogSecret secret(m_csPin.c_str());
    // A session left open (by Init or the selection dialog) is closed before the key is opened.
    pSKFApi->Logout();
    pSKFApi->SetPin(m_csPin.c_str());
    const int32_t rv = static_cast<int32_t>(pSKFApi->Login(bIsNeedPwd ? "" : nullptr, 1));
    if (rv == 0) TLOG("SM2_Login", "SM2_Login返回值 = %d", rv);
    // The wrapper forgets a wrong PIN; so does the object.
    if (bIsNeedPwd && pSKFApi->m_csPin.empty()) GMKeyWipe(m_csPin);
    return rv;
}

// The null test lets the error paths call this without knowing whether the wrapper exists or a
// login took place.
void CUSBKeyInterface::SM2_Logout() {
    if (pSKFApi != nullptr) pSKFApi->Logout();
}

// Signs the data and gives the signature back as Base64 text. The key stays logged in across both
// Sign calls and is closed after encoding, whatever the result.
int32_t CUSBKeyInterface::SM2_SignData(const unsigned char* pszData, int32_t lDataLen, char* pszOut,
                                       int32_t* plOutLen) {
    TLOG("SM2_SignData", "lDataLen = %d", lDataLen);
    int32_t rv = SM2_Login(1);
    TLOG("SM2_SignData", "调用SM2_Login返回值=%d", rv);
    if (rv != 0) {
        SM2_Logout();
        return rv;
    }
    ULONG sigLen = 0;
    // With a null output this call only asks for the size. The second call fills the buffer and
    // sets sigLen again, and that final value is the length that gets encoded.
    rv = pSKFApi->Sign(const_cast<BYTE*>(pszData), static_cast<ULONG>(lDataLen), nullptr, &sigLen);
    std::vector<BYTE> sig;
    if (rv == 0) {
        sig.assign(sigLen + 1, 0);
        rv = pSKFApi->Sign(const_cast<BYTE*>(pszData), static_cast<ULONG>(lDataLen), sig.data(), &sigLen);
    }
    TLOG("SM2_SignData", "调用pSKFApi->Sign返回值=%d", rv);
    if (rv == 0) {
        rv = EncodeOut(sig.data(), sigLen, pszOut, plOutLen);
        TLOG("SM2_SignData", "调用Base64Encode返回值=%d", rv);
    }
    SM2_Logout();
    TLOG("SM2_SignData", "SM2_SignData返回值=%d", rv);
    return rv;
}

// Checks a Base64 signature against the public key in the certificate. No SM2_Login is made, as
// only the public point is used. The result is -1 when the wrapper, the signature text or a usable
// certificate is missing, otherwise the code of the decoding or of the driver's check.
int32_t CUSBKeyInterface::SM2_VerifySign(const unsigned char* pszData, int32_t lDataLen, const char* pszSign,
                                         const char* pszCertPem) {
    TLOG("SM2_VerifySign", "lDataLen = %d, pszCertPem = %s", lDataLen, pszCertPem ? pszCertPem : "");
    BYTE point[64];
    int32_t rv = -1;
    if (pSKFApi != nullptr && pszSign != nullptr && PemPublicPoint(pszCertPem, point)) {
        // Base64 turns 4 characters into 3 bytes, so an area as long as the text is enough: 88
        // characters decode to at most 66 bytes and get an area of 92.
        pSKFApi->SetPin(m_csPin.c_str());
        // The signature area is sized from the text.
        std::vector<BYTE> sig(strlen(pszSign) + 4, 0);
        long sigLen = 0;
        rv = Base64Decode(pszSign, static_cast<long>(strlen(pszSign)), sig.data(), &sigLen);
        TLOG("SM2_VerifySign", "调用Base64Decode返回值=%d", rv);
        if (rv == 0) {
            rv = static_cast<int32_t>(pSKFApi->VerifySign(sig.data(), static_cast<ULONG>(sigLen),
                                                          const_cast<BYTE*>(pszData), static_cast<ULONG>(lDataLen),
                                                          point, 64));
            TLOG("SM2_VerifySign", "调用pSKFApi->VerifySign返回值=%d", rv);
        }
    }
    SM2_Logout();
    return rv;
}

// The session envelope for a public point: an SM1 key made on the device and wrapped for the
// point, the data encrypted under it with padding, and "sign" as part 2.
int32_t CUSBKeyInterface::SessionEnvelope(const unsigned char* pszData, int32_t lDataLen, char* pszOut,
                                          int32_t* plOutLen, const BYTE* point, int bIsNeedPwd, const char* tag) {
    // From here on the function owns the login: every return below goes through SM2_Logout, so
    // callers needn't close the key after it.
    int32_t rv = SM2_Login(bIsNeedPwd);
    TLOG(tag, "调用SM2_Login返回值=%d", rv);
    if (rv != 0) {
        SM2_Logout();
        return rv;
    }
    ECCPUBLICKEYBLOB pub;
    PublicBlob(point, &pub);
    std::vector<BYTE> area(kBlobArea, 0);
    SessionKey key{pSKFApi};
    // One call makes the session key, writes its wrapped form into area and returns a handle to
    // the key itself. The data is encrypted through the handle, while area travels in the envelope
    // as part 1.
    rv = pSKFApi->GenExpSessKey(kSessionAlg, &pub, reinterpret_cast<ECCCIPHERBLOB*>(area.data()), &key.h);
    TLOG(tag, "调用pSKFApi->GenExpSessKey返回值=%d", rv);
    if (rv == 0) {
        // Always padded, so that SM2_DecData, which always removes the padding, gives back every length.
        rv = pSKFApi->sysEncInit(key.h, Padding(1));
        TLOG(tag, "调用pSKFApi->sysEncInit返回值=%d", rv);
    }
    std::vector<BYTE> cipher;
    ULONG cipherLen = 0;
    // The first call asks for the output size, which the padding can make larger than the input;
    // the second encrypts into a buffer of that size.
    if (rv == 0) rv = pSKFApi->sysEncrypt(key.h, const_cast<BYTE*>(pszData), static_cast<ULONG>(lDataLen), nullptr,
                                          &cipherLen);
    if (rv == 0) {
        cipher.assign(cipherLen + 1, 0);
        rv = pSKFApi->sysEncrypt(key.h, const_cast<BYTE*>(pszData), static_cast<ULONG>(lDataLen), cipher.data(),
                                 &cipherLen);
    }
    TLOG(tag, "调用pSKFApi->sysEncrypt返回值=%d", rv);
    std::vector<BYTE> packed;
    if (rv == 0) rv = Pack(area.data(), area.size(), reinterpret_cast<const BYTE*>("sign"), 4, cipher.data(),
                           cipherLen, packed);
    if (rv == 0) {
        rv = EncodeOut(packed.data(), packed.size(), pszOut, plOutLen);
        TLOG(tag, "调用Base64Encode返回值=%d", rv);
    }
    // The handle is closed here, before the logout. Left to the destructor, it would be closed at
    // the return, after the session had gone. Setting it to null keeps the destructor from closing
    // it a second time.
    if (key.h != nullptr) {
        pSKFApi->CloseHandle(key.h);
        key.h = nullptr;
    }
    SM2_Logout();
    return rv;
}

int32_t CUSBKeyInterface::SM2_EncData(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen,
                                      const char* pszCertPem) {
    TLOG("SM2_EncData", "lDataLen = %d, pszCertPem = %s", lDataLen, pszCertPem ? pszCertPem : "");
    BYTE point[64];
    if (pSKFApi == nullptr || !PemPublicPoint(pszCertPem, point)) {
        SM2_Logout();
        return -1;
    }
    return SessionEnvelope(pszData, lDataLen, pszOut, plOutLen, point, 1, "SM2_EncData");
}

// Does the same as SM2_EncData, but pszKeyPem is read as bare Base64 of an uncompressed point, not
// as a PEM certificate. The decoded bytes must start with 0x04 and number at least 65; the point
// handed on begins after that marker.
int32_t CUSBKeyInterface::SM2_EncDataByPubkey(const unsigned char* pszData, int32_t lDataLen, char* pszOut,
                                              int32_t* plOutLen, const char* pszKeyPem) {
    TLOG("SM2_EncDataByPubkey", "lDataLen = %d, pszKeyPem = %s", lDataLen, pszKeyPem ? pszKeyPem : "");
    int32_t rv = -1;
    if (pSKFApi != nullptr && pszKeyPem != nullptr) {
        std::vector<BYTE> key(std::max<size_t>(kBlobArea, strlen(pszKeyPem) + 4), 0);
        long keyLen = 0;
        rv = Base64Decode(pszKeyPem, static_cast<long>(strlen(pszKeyPem)), key.data(), &keyLen);
        if (rv == 0 && (keyLen < 65 || key[0] != 0x04)) rv = -1;
        if (rv == 0) rv = SessionEnvelope(pszData, lDataLen, pszOut, plOutLen, key.data() + 1, 0, "SM2_EncDataByPubkey");
    }
    if (rv == -1) SM2_Logout();
    TLOG("SM2_EncDataByPubkey", "SM2_EncDataByPubkey返回值=%d", rv);
    return rv;
}

// Makes the SW envelope: a flat cipher block as part 1, the original length in decimal as part 2,
// and the data encrypted without driver padding as part 3. SM2_DecDataForSW is the reader and
// depends on all three layouts.
int32_t CUSBKeyInterface::SM2_EncDataForSW(const unsigned char* pszData, int32_t lDataLen, char* pszOut,
                                           int32_t* plOutLen, const char* pszKeyPem) {
    TLOG("SM2_EncDataForSW", "lDataLen = %d, pszKeyPem = %s", lDataLen, pszKeyPem ? pszKeyPem : "");
    char lenText[32];
    snprintf(lenText, sizeof lenText, "%ld", static_cast<long>(lDataLen));
    std::string pem;
    FormatConversionFunction(pszKeyPem != nullptr ? pszKeyPem : "", pem);
    BYTE point[64];
    if (pSKFApi == nullptr || lDataLen <= 0 || !PemPublicPoint(pem.c_str(), point)) {
        SM2_Logout();
        return -1;
    }
    int32_t rv = SM2_Login(0);
    if (rv != 0) {
        SM2_Logout();
        return rv;
    }
    ECCPUBLICKEYBLOB pub;
    PublicBlob(point, &pub);
    std::vector<BYTE> area(kBlobArea, 0);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(area.data());
    SessionKey key{pSKFApi};
    rv = pSKFApi->GenExpSessKey(kSessionAlg, &pub, blob, &key.h);
    // The data padded with "0" to a multiple of 32 bytes.
    std::vector<BYTE> padded(pszData, pszData + lDataLen);
    // The driver adds no padding here, so the input has to be whole blocks already. 40 bytes grow
    // to 64 with 24 characters "0", while 32 bytes stay as they are. The fill can't be told from
    // real data, so the length in part 2 is what lets the reader cut it off.
    if (padded.size() % 32 != 0) padded.resize(padded.size() + 32 - padded.size() % 32, '0');
    if (rv == 0) rv = pSKFApi->sysEncInit(key.h, Padding(0));
    ULONG cipherLen = 0;
    std::vector<BYTE> cipher;
    if (rv == 0) rv = pSKFApi->sysEncrypt(key.h, padded.data(), static_cast<ULONG>(padded.size()), nullptr, &cipherLen);
    if (rv == 0) {
        cipher.assign(cipherLen + 1, 0);
        rv = pSKFApi->sysEncrypt(key.h, padded.data(), static_cast<ULONG>(padded.size()), cipher.data(), &cipherLen);
    }
    std::vector<BYTE> sw(kBlobArea, 0);
    if (rv == 0) {
        const ULONG cl = std::min<ULONG>(blob->CipherLen, 136);
        // The block is laid out as length at 0, x at 4, y at 36, cipher at 68 and hash at 204,
        // ending at 236. The cipher slot always spans 136 bytes; a 16-byte cipher fills 68 to 83
        // and the rest stays zero. The offsets must match those in SM2_DecDataForSW.
        memcpy(sw.data(), &blob->CipherLen, 4);
        memcpy(sw.data() + 4, blob->XCoordinate + 32, 32);
        memcpy(sw.data() + 36, blob->YCoordinate + 32, 32);
        memcpy(sw.data() + 68, blob->Cipher, cl);
        memcpy(sw.data() + 204, blob->HASH, 32);
    }
    std::vector<BYTE> packed;
    if (rv == 0) rv = Pack(sw.data(), sw.size(), reinterpret_cast<const BYTE*>(lenText), strlen(lenText),
                           cipher.data(), cipherLen, packed);
    if (rv == 0) rv = EncodeOut(packed.data(), packed.size(), pszOut, plOutLen);
    if (key.h != nullptr) {
        pSKFApi->CloseHandle(key.h);
        key.h = nullptr;
    }
    SM2_Logout();
    return rv;
}

// Encrypts the data in software with a random SM4 key; the driver supplies the random bytes and
// encrypts that key for the certificate's point. Part 1 is the encrypted key, part 2 the decimal
// length of the data, and part 3 the cipher text.
int32_t CUSBKeyInterface::SM2_EncDataWithSM4(const unsigned char* pszData, int32_t lDataLen, char* pszOut,
                                             int32_t* plOutLen, const char* pszCertPem) {
    TLOG("SM2_EncDataWithSM4", "lDataLen = %d, pszCertPem = %s", lDataLen, pszCertPem ? pszCertPem : "");
    char lenText[32];
    snprintf(lenText, sizeof lenText, "%ld", static_cast<long>(lDataLen));
    BYTE point[64];
    if (pSKFApi == nullptr || lDataLen <= 0 || !PemPublicPoint(pszCertPem, point)) {
        SM2_Logout();
        return -1;
    }
    int32_t rv = SM2_Login(0);
    if (rv != 0) {
        SM2_Logout();
        return rv;
    }
    ECCPUBLICKEYBLOB pub;
    PublicBlob(point, &pub);
    BYTE sm4Key[16] = {};
    rv = pSKFApi->GenRandom(sm4Key, sizeof sm4Key);
    sm4_context ctx{};
    SM4SetEncryptKey(&ctx, sm4Key);
    std::vector<BYTE> area(kBlobArea, 0);
    if (rv == 0) rv = pSKFApi->ExtECCEncrypt(&pub, sm4Key, sizeof sm4Key, reinterpret_cast<ECCCIPHERBLOB*>(area.data()));
    std::vector<BYTE> packed;
    if (rv == 0) {
        // Whole blocks; a trailing partial block is completed with zero bytes.
        std::vector<BYTE> plain(pszData, pszData + lDataLen);
        plain.resize((plain.size() + 15) / 16 * 16, 0);
        // Part 3 is sent as lDataLen + 128 bytes, more than the cipher text needs. For 20 bytes of
        // data the cipher text is 32 bytes and the part is 148, the rest being zeros.
        // SM2_DecDataWithSM4 relies on part 2 to drop that tail.
        std::vector<BYTE> cipher(static_cast<size_t>(lDataLen) + 129, 0);
        SM4CryptECB(&ctx, 1, static_cast<long>(plain.size()), plain.data(), cipher.data());
        rv = Pack(area.data(), area.size(), reinterpret_cast<const BYTE*>(lenText), strlen(lenText), cipher.data(),
                  static_cast<size_t>(lDataLen) + 128, packed);
    }
    // The key and its schedule are wiped as soon as the data is encrypted, on failure too; the
    // encoding below needs only the packed bytes.
    OPENSSL_cleanse(sm4Key, sizeof sm4Key);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    if (rv == 0) rv = EncodeOut(packed.data(), packed.size(), pszOut, plOutLen);
    SM2_Logout();
    return rv;
}

// Turns the Base64 envelope back into its three parts, with no use of the device. lDataLen is the
// length of the envelope text, not of the data inside. An empty part 1 or part 3 is refused with
// -1, but an empty part 2 is let through.
int32_t CUSBKeyInterface::Unpack(const char* pszEnvelope, int32_t lDataLen, std::string& sysKey, std::string& param,
                                 std::string& encData) {
    if (pszEnvelope == nullptr || lDataLen <= 0) return -1;
    std::vector<BYTE> raw(static_cast<size_t>(lDataLen) + 1024, 0);
    long rawLen = 0;
    int32_t rv = Base64Decode(pszEnvelope, lDataLen, raw.data(), &rawLen);
    TLOG("SM2_DecData", "调用Base64Decode返回值=%d", rv);
    if (rv != 0) return rv;
    CEvpTools evp;
    rv = evp.Decode(raw.data(), rawLen);
    TLOG("SM2_DecData", "调用EvpTools.Decode返回值=%d", rv);
    if (rv != 0) return rv;
    long n1 = 0, n2 = 0, n3 = 0;
    // Called with a null buffer, the getters only report lengths. The strings are then sized to
    // fit and the same getters fill them.
    evp.GetSysKey(nullptr, &n1);
    evp.GetParam(nullptr, &n2);
    evp.GetEncData(nullptr, &n3);
    if (n1 <= 0 || n3 <= 0) return -1;
    sysKey.assign(static_cast<size_t>(n1), '\0');
    evp.GetSysKey(reinterpret_cast<BYTE*>(sysKey.data()), &n1);
    param.assign(static_cast<size_t>(std::max<long>(n2, 0)), '\0');
    if (n2 > 0) evp.GetParam(reinterpret_cast<BYTE*>(param.data()), &n2);
    encData.assign(static_cast<size_t>(n3), '\0');
    evp.GetEncData(reinterpret_cast<BYTE*>(encData.data()), &n3);
    TLOG("SM2_DecData", "调用EvpTools.GetSysKey返回pszSysKeyDer=%s，lSysKeyLen =%d", "", static_cast<int>(n1));
    TLOG("SM2_DecData", "调用EvpTools.GetEncData返回pszEncData=%s，lEncDataLen =%d", "", static_cast<int>(n3));
    return 0;
}

namespace {

// Decrypts with a wrapped session key imported under the container's key.
int32_t DeviceDecrypt(GM_KeyApi* api, BYTE* wrapped, uint32_t padding, const std::string& cipher,
                      std::vector<BYTE>& plain) {
    HANDLE h = nullptr;
    // The declared length is fixed and doesn't follow the buffer; both callers pass an area of at
    // least kBlobArea bytes. The handle stays null if the import fails, and the close below tests
    // for that.
    int32_t rv = static_cast<int32_t>(api->ImportSessionKey(kSessionAlg, wrapped, kCipherBlobLen, TRUE, &h));
    if (rv == 0) rv = api->sysDecInit(h, Padding(padding));
    TLOG("SM2_DecData", "调用pSKFApi->sysDecInit返回值=%d", rv);
    ULONG len = 0;
    auto* in = reinterpret_cast<BYTE*>(const_cast<char*>(cipher.data()));
    if (rv == 0) rv = api->sysDecrypt(h, in, static_cast<ULONG>(cipher.size()), nullptr, &len);
    if (rv == 0) {
        plain.assign(len + 1, 0);
        rv = api->sysDecrypt(h, in, static_cast<ULONG>(cipher.size()), plain.data(), &len);
        // The second call sets the real length, which can be below the first answer once padding
        // is removed. The cut also drops the spare byte from the allocation.
        plain.resize(len);
    }
    TLOG("SM2_DecData", "调用pSKFApi->sysDecrypt返回值=%d", rv);
    if (h != nullptr) api->CloseHandle(h);
    return rv;
}


}  // namespace

// Opens the envelopes of SM2_EncData and SM2_EncDataByPubkey. The driver removes the padding and
// so finds the true length; part 2 is not looked at. The envelope is unpacked before the login, so
// malformed input never opens the key.
int32_t CUSBKeyInterface::SM2_DecData(const char* pszEnvelope, int32_t lDataLen, unsigned char* pszOut,
                                      int32_t* plOutLen, const char*) {
    TLOG("SM2_DecData", "lDataLen = %d", lDataLen);
    std::string p1, p2, p3;
    int32_t rv = Unpack(pszEnvelope, lDataLen, p1, p2, p3);
    if (rv == 0 && pSKFApi == nullptr) rv = GMKEY_NOT_OPEN;
    if (rv == 0) {
        rv = SM2_Login(0);
        TLOG("SM2_DecData", "调用SM2_Login返回值=%d", rv);
    }
    std::vector<BYTE> plain;
    if (rv == 0) {
        p1.resize(std::max<size_t>(p1.size(), kBlobArea), '\0');
        rv = DeviceDecrypt(pSKFApi, reinterpret_cast<BYTE*>(p1.data()), 1, p3, plain);
    }
    if (rv == 0) GiveOut(plain.data(), plain.size(), pszOut, plOutLen);
    // Runs after the plain text has been handed out and on failure too, so the local copy is wiped
    // before its memory is released.
    OPENSSL_cleanse(plain.data(), plain.size());
    SM2_Logout();
    return rv;
}

int32_t CUSBKeyInterface::SM2_DecDataForSW(const char* pszEnvelope, int32_t lDataLen, unsigned char* pszOut,
                                           int32_t* plOutLen, const char*) {
    TLOG("SM2_DecDataForSW", "lDataLen = %d", lDataLen);
    std::string p1, p2, p3;
    int32_t rv = Unpack(pszEnvelope, lDataLen, p1, p2, p3);
    // 236 is the end of the SW block (hash at 204 plus 32 bytes). The fixed-offset copies below
    // rely on this test.
    if (rv == 0 && (pSKFApi == nullptr || p1.size() < 236)) rv = -1;
    if (rv == 0) rv = SM2_Login(0);
    std::vector<BYTE> plain;
    if (rv == 0) {
        // The ECCCIPHERBLOB rebuilt from the SW cipher block.
        std::vector<BYTE> area(kBlobArea, 0);
        auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(area.data());
        const BYTE* sw = reinterpret_cast<const BYTE*>(p1.data());
        memcpy(blob->XCoordinate + 32, sw + 4, 32);
        memcpy(blob->YCoordinate + 32, sw + 36, 32);
        memcpy(blob->HASH, sw + 204, 32);
        memcpy(&blob->CipherLen, sw, 4);
        // The whole 136-byte slot is copied whatever CipherLen says; the area of 1024 bytes has
        // room for it beyond the struct.
        memcpy(blob->Cipher, sw + 68, 136);
        rv = DeviceDecrypt(pSKFApi, area.data(), 0, p3, plain);
    }
    if (rv == 0) {
        // Part 2 gives the length before the "0" fill: with "40" and 64 decrypted bytes, 40 are
        // given out. The value is capped at what was decrypted, and a negative one counts as 0.
        // Text that isn't a number, or an empty part, reads as 0 and gives no data.
        const long n = strtol(p2.substr(0, 127).c_str(), nullptr, 10);
        const size_t len = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), plain.size());
        GiveOut(plain.data(), len, pszOut, plOutLen);
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    SM2_Logout();
    return rv;
}

// Recovers the SM4 key with the container's private key on the device, then decrypts part 3 in
// software. The key buffer is larger than a key, and keyLen goes in as its capacity and comes back
// as the size found; anything but 16 is refused.
int32_t CUSBKeyInterface::SM2_DecDataWithSM4(const char* pszEnvelope, int32_t lDataLen, unsigned char* pszOut,
                                             int32_t* plOutLen, const char*) {
    TLOG("SM2_DecDataWithSM4", "lDataLen = %d", lDataLen);
    std::string p1, p2, p3;
    int32_t rv = Unpack(pszEnvelope, lDataLen, p1, p2, p3);
    if (rv == 0 && pSKFApi == nullptr) rv = -1;
    if (rv == 0) rv = SM2_Login(0);
    BYTE sm4Key[64] = {};
    ULONG keyLen = sizeof sm4Key;
    if (rv == 0) {
        p1.resize(std::max<size_t>(p1.size(), kBlobArea), '\0');
        rv = pSKFApi->PrvKeyDecrypt(0x100, reinterpret_cast<ECCCIPHERBLOB*>(p1.data()), sm4Key, &keyLen);
    }
    if (rv == 0 && keyLen != 16) rv = -1;
    if (rv == 0) {
        sm4_context ctx{};
        SM4SetDecryptKey(&ctx, sm4Key);
        std::vector<BYTE> in(reinterpret_cast<const BYTE*>(p3.data()), reinterpret_cast<const BYTE*>(p3.data()) + p3.size());
        // Part 3 need not be whole blocks: the 148 bytes made from 20 bytes of data are filled up
        // to 160. In ECB each block stands alone, so the zero tail decrypts to meaningless bytes
        // without touching the data before it, and the 20 from part 2 cuts them off.
        in.resize((in.size() + 15) / 16 * 16, 0);
        // The input is rounded up by at most 15 bytes, so 17 spare bytes hold the whole output.
        std::vector<BYTE> plain(p3.size() + 17, 0);
        SM4CryptECB(&ctx, 0, static_cast<long>(in.size()), in.data(), plain.data());
        const long n = strtol(p2.substr(0, 9).c_str(), nullptr, 10);
        const size_t len = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), in.size());
        GiveOut(plain.data(), len, pszOut, plOutLen);
        OPENSSL_cleanse(plain.data(), plain.size());
        OPENSSL_cleanse(&ctx, sizeof ctx);
    }
    OPENSSL_cleanse(sm4Key, sizeof sm4Key);
    SM2_Logout();
    return rv;
}
