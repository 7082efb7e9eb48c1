// The key handles of one provider session: the user's signature and exchange keys, one session
// key and a temporary public key from a certificate; key pairs, session keys (random, from a
// password or a ready hash, SSF33), key blobs, DER private keys, key lengths and key parameters.
// Keeps the code and text of its last failure.
#pragma once

#include "cryptoClass/stdPublicKey.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>

// A password: only the first `length` bytes of the field count (at most 128).
struct pbe_params {
    // Need not end in a zero byte: a password may fill all 128 bytes, so go by `length` rather
    // than strlen. With `length` at 8, bytes 0 to 7 are the password and the rest is ignored.
    unsigned char password[128];
    std::uint32_t length;
};

class stdKey {
public:
    // Holds numbers and fixed arrays but no pointers, so plain assignment copies the whole record
    // and nothing in it has to be released. `ivLen` and `saltLen` describe arrays of 128 bytes, so
    // a larger value would reach past them.
    struct KeyParamRecord {
        std::uint32_t algId, blockLen, keyLen, padding, mode, modeBits;
        unsigned char iv[128];
        std::uint32_t ivLen;
        unsigned char salt[128];
        std::uint32_t saltLen;
    };

    stdKey();
    // A copy holds no handles of its own (the original keeps and destroys them); it takes the
    // record, the error state and a copy of the export buffer.
    stdKey(const stdKey& other);
    // Written by hand because a member-wise copy would leave two objects with the same handles and
    // the same export pointer, each about to release them. A new member that owns something needs
    // its own handling here.
    stdKey& operator=(const stdKey& other);
    // Virtual, so that deleting a derived object through a stdKey pointer also runs the derived
    // destructor.
    virtual ~stdKey();

    int FreeKey(HCRYPTKEY key);
    int FreeTempKey();
    int SetProviderPtr(HCRYPTPROV provider);
    // HCRYPTKEY and HCRYPTPROV are the same integer type underneath, so the compiler does not
    // report swapped out pointers: the key comes first, the provider second.
    std::int32_t CreatePublicKeyHandleFromCert(HCRYPTKEY* outKey, HCRYPTPROV* outProvider, PCCERT_CONTEXT cert);
    std::int32_t GetCertKey(PCCERT_CONTEXT cert, HCRYPTKEY* outKey);
    std::int32_t GetUserKey(HCRYPTPROV provider, std::uint32_t keySpec, HCRYPTKEY* outKey);
    // The type of the second argument picks the overload: an ALG_ID takes this one, a string the
    // next. A literal 0 converts equally well to both and does not compile, so cast it.
    std::int32_t CreateKey(HCRYPTPROV provider, ALG_ID algId, HCRYPTKEY* outKey, std::uint32_t flags);
    std::int32_t CreateKey(HCRYPTPROV provider, const char* oid, HCRYPTKEY* outKey, std::uint32_t flags);
    std::int32_t CreateSymKeyEx(HCRYPTKEY* outKey, ALG_ID algId, std::uint32_t flags, PCCERT_CONTEXT cert);
    std::int32_t CreateSymKeyEx(HCRYPTKEY* outKey, const char* oid, std::uint32_t flags, PCCERT_CONTEXT cert);
    // Both algorithms must be given in the same form: two numbers select this overload, two
    // strings the next one, and a number paired with a string matches neither.
    std::int32_t CreatePBEKey(pbe_params* params, int hashAlg, int cipherAlg, HCRYPTPROV provider);
    std::int32_t CreatePBEKey(pbe_params* params, const char* hashOid, const char* cipherOid, HCRYPTPROV provider);
    std::int32_t CreatePBEKeyEx(pbe_params* params, int hashAlg, int cipherAlg, PCCERT_CONTEXT cert);
    std::int32_t CreatePBEKeyEx(pbe_params* params, const char* hashOid, const char* cipherOid, PCCERT_CONTEXT cert);
    // A digest may contain zero bytes, so its size travels in `length`: 20 for SHA-1, 32 for
    // SHA-256.
    std::int32_t CreatePBEKey_Hash(unsigned char* hash, std::uint32_t length, int hashAlg, int cipherAlg,
                                   HCRYPTPROV provider);
    std::int32_t CreatePBEKey_Hash(unsigned char* hash, std::uint32_t length, const char* hashOid,
                                   const char* cipherOid, HCRYPTPROV provider);
    std::int32_t CreatePBEKeyEx_Hash(unsigned char* hash, std::uint32_t length, int hashAlg, int cipherAlg,
                                     PCCERT_CONTEXT cert);
    std::int32_t CreatePBEKeyEx_Hash(unsigned char* hash, std::uint32_t length, const char* hashOid,
                                     const char* cipherOid, PCCERT_CONTEXT cert);
    std::int32_t CreateSsf33Key(HCRYPTPROV provider, unsigned char* hash, std::uint32_t length, int hashAlg);
    std::int32_t CreateSsf33KeyDM(HCRYPTPROV provider, unsigned char* hash, std::uint32_t length, int hashAlg);
    // After a failure the out length receives the error code.
    char* ExportKey(HCRYPTKEY key, HCRYPTKEY exportKey, std::uint32_t blobType, std::uint32_t* outLength);
    // `outUnusedBits` stands apart from the byte length because an encoded public key is a bit
    // string: it counts the bits of the last byte that do not belong to the key, 0 when the key
    // fills whole bytes.
    std::int32_t ExportPublicKey(HCRYPTPROV provider, std::uint32_t keySpec, unsigned char* output,
                                 std::uint32_t* length, std::uint32_t* outUnusedBits);
    std::int32_t ImportSessionKey(HCRYPTPROV provider, HCRYPTKEY importKey, unsigned char* blob,
                                  std::uint32_t blobLength, HCRYPTKEY* outKey, std::uint32_t flags);
    std::int32_t ImportPrivateKey(HCRYPTPROV provider, _PrivateKeyBlobStruc& blob, HCRYPTKEY* outKey,
                                  std::uint32_t flags);
    // A DER RSAPrivateKey of 2048 bits with a public exponent of up to 32 bits.
    std::int32_t ImportPrivateKey(HCRYPTPROV provider, unsigned char* der, std::uint32_t length, HCRYPTKEY* outKey,
                                  std::uint32_t flags, ALG_ID keyAlg);
    std::int32_t ImportPublicKey(HCRYPTPROV provider, _PublicKeyBlobStruc& blob, HCRYPTKEY* outKey,
                                 std::uint32_t flags);
    // Takes a provider by name and type, so the caller needs no open handle to ask.
    std::int32_t GetKeyLength(const char* oid, const char* providerName, std::uint32_t providerType);

    // The out pointers here are std::uint32_t*, while wincrypt's DWORD is unsigned long. Both have
    // 32 bits on Windows but are distinct types, so the address of a DWORD does not convert.
    int GetKP_ALGID(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size);
    int GetKP_BLOCKLEN(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size);
    int GetKP_KEYLEN(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size);
    int GetKP_PADDING(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size);
    int GetKP_MODE(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size);
    int GetKP_MODE_BITS(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size);
    int GetKP_IV(HCRYPTKEY key, unsigned char* buffer, std::uint32_t* length);
    int GetKP_SALT(HCRYPTKEY key, unsigned char* buffer, std::uint32_t* length);
    int GetKP_CERTIFICATE(HCRYPTKEY key, unsigned char* buffer, std::uint32_t* length);
    int SetKP_ALGID(HCRYPTKEY key, char* data, std::uint32_t flags);
    int SetKP_PADDING(HCRYPTKEY key, std::uint32_t value);
    int SetKP_MODE(HCRYPTKEY key, std::uint32_t value);
    int SetKP_MODE_BITS(HCRYPTKEY key, std::uint32_t value);
    // Unlike SetKP_SALT this takes no length, so the caller must supply a full initialisation
    // vector: one cipher block, 16 bytes for AES.
    int SetKP_IV(HCRYPTKEY key, unsigned char* iv);
    int SetKP_SALT(HCRYPTKEY key, unsigned char* data, std::uint32_t length);
    int SetKP_CERTIFICATE(HCRYPTKEY key, unsigned char* data, std::uint32_t length);
    int GetKeyParamInfo(HCRYPTKEY key);
    std::uint32_t GetErrorCode();
    // Returned by value, so a text the caller holds is not altered by a later failure.
    std::string GetErrorMsg();

    int m_bOwner;
    // A CryptoAPI key lives inside the provider context it was made in. Destroy the key handles
    // before releasing their provider.
    HCRYPTPROV m_hProv;
    HCRYPTKEY m_hSignKey;
    HCRYPTKEY m_hExchKey;
    HCRYPTKEY m_hSessionKey;
    KeyParamRecord m_KeyParam;
    // The temporary key is tied to this context rather than to m_hProv, so the two belong together
    // and the key must go first.
    HCRYPTPROV m_hTempProv;
    HCRYPTKEY m_hTempPubKey;
    std::string m_strTempContainer;

protected:
    void FreeTemp();
    void FreeKeyParam();
    int FreeInsideProvider();
    std::string ChangeHex(unsigned char* data, std::uint32_t length, int spaced);

private:
    void Clear();
    std::int32_t Fail(std::uint32_t code, const char* text);
    std::int32_t SystemFail(const char* text);
    bool UseCertProvider(PCCERT_CONTEXT cert);
    bool UseDefaultProvider(DWORD flags);
    void UseProvider(HCRYPTPROV provider);
    std::int32_t Derive(const unsigned char* bytes, std::uint32_t length, bool isHash, ALG_ID hashAlg,
                        ALG_ID cipherAlg, HCRYPTPROV provider, const char* dataText, bool setEcb);
    int KeyDword(HCRYPTKEY key, DWORD param, bool twoStep, std::uint32_t* value, std::uint32_t* size,
                 const char* lengthText, const char* valueText);
    int KeyBytes(HCRYPTKEY key, DWORD param, unsigned char* buffer, std::uint32_t* length, const char* readText,
                 const char* queryText);
    int SetParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags, const char* text);

    // Raw memory whose size is known only from m_dwExportLen; change both together.
    unsigned char* m_pbExport;
    std::uint32_t m_dwExportLen;
    std::uint32_t m_dwErrorCode;
    std::string m_strErrorMsg;
};
