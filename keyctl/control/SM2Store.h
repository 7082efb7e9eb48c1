// The SM2 key store of a KeyStore object: the vendor's SKF driver chosen by the CSP name, the
// container of the inserted key that holds the page's certificate, the PIN check, signatures,
// decryption, encryption for a recipient, and the signed and enveloped file containers (BSON
// documents headed "ENCFILE", version "10000").
//
// Signatures in those containers are checked against the certificate the container carries;
// whether that certificate is one the user trusts is the caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class GM_KeyApi;
struct _bson_t;

namespace keyctl {

class PieceFile;

// Statuses of the SM2 store.
inline constexpr long kSm2NoDriverForCsp = 0x20000001;
inline constexpr long kSm2NotLoggedIn = 0x20000003;
inline constexpr long kSm2PinFailed = 0x20000004;
inline constexpr long kSm2SignFailed = 0x20000005;
inline constexpr long kSm2InputEmpty = 0x20000006;
inline constexpr long kSm2RecipientFailed = 0x20000007;
inline constexpr long kSm2NotBson = 0x20000008;
inline constexpr long kSm2SignatureBad = 0x20000009;
inline constexpr long kSm2FileKeyNotDecrypted = 0x2000000a;
inline constexpr long kSm2FileNotOpened = 0x2000000b;
inline constexpr long kSm2NoRecipientEntry = 0x30000001;
inline constexpr long kSm2CertNotBase64 = 8194;
inline constexpr long kSm2EncryptFailed = 8195;

// Sizes of the areas the store works in; longer input fails with the operation's status.
inline constexpr size_t kSm2CertMax = 4096;        // a certificate's DER
inline constexpr size_t kSm2RecipientBlobMax = 6000;  // a recipient entry's decoded "s"
inline constexpr size_t kSm2PlainMax = 384;        // plain data of a private-key decryption

// The SKF driver's file name for a CSP name (the first of the four vendor words it holds), or
// null when it holds none.
const char* Sm2DriverForCsp(const std::string& cspName);

class SM2Store {
public:
    SM2Store();
    ~SM2Store();
    SM2Store(const SM2Store&) = delete;
    SM2Store& operator=(const SM2Store&) = delete;

    long Init(const std::string& cspName, const std::string& certBase64);
    void SetPin(const std::string& pin);
    long SignData(const std::string& text);
    long SignDataBase64(const std::string& base64);
    // SignDataBase64 of the bytes a Base64 text gave (nothing logged).
    long SignDecoded(const std::vector<unsigned char>& data);
    long SignHashBase64(const std::string& base64);
    // The point (x ‖ y) of the key SignDecoded signs with; false when it cannot be read.
    bool SigningPoint(unsigned char point[64]);
    // SignDecoded of data of that length whose e (SM3 with the signing key's Z) is given: the
    // same PIN check, statuses and signature text.
    long SignDigestOf(const unsigned char e[32], uint64_t length);
    const std::string& GetSignData() const { return signature_; }
    // A signed container's Base64 in place of the signature text (KeyStore.SM2SignDataStr).
    void SetSignData(std::string text) { signature_ = std::move(text); }
    long ClearSignData();
    bool KeyExist();
    long DecryptBlob(const unsigned char* blob, size_t length);
    long DecryptBase64(const std::string& base64);
    const std::string& GetDecryptResult() const { return decrypted_; }
    // The 32 bytes encrypted on the key to the recipient certificate's SM2 public key; the
    // cipher blob X(64) Y(64) HASH(32) CipherLen(4, little-endian) C2 and one zero byte.
    long EncryptForCert(const unsigned char value[32], const std::string& certBase64, std::vector<unsigned char>& blob);
    long SignFile(const unsigned char* data, size_t length, const std::string& name, std::vector<unsigned char>& out);
    // outputPath is a path in the system code page; empty writes nothing.
    long VerifyFile(const unsigned char* data, size_t length, const std::string& outputPath);
    long EnvelopeFile(const unsigned char* data, size_t length, std::vector<unsigned char>& out);
    long OpenEnvelope(const unsigned char* data, size_t length, std::vector<unsigned char>& plain);
    long OpenEnvelopeFile(const std::string& containerPath, const std::string& outputPath);
    // The file forms of SignFile (named by the output path), EnvelopeFile and VerifyFile: the
    // input is read and the output written in pieces, with the statuses of the whole forms and
    // the bytes they would write. Output paths are page paths in the system code page.
    long SignFileStream(PieceFile& input, const std::string& outputPath);
    long EnvelopeFileStream(PieceFile& input, const std::string& outputPath);
    long VerifyFileStream(PieceFile& container, const std::string& outputPath);
    const std::string& GetEncCert() const { return encCert_; }
    std::string GetKeySN() const;
    void AddRecipient(const std::string& certBase64) { recipients_.push_back(certBase64); }

    // The PIN the wrapper tried last (never logged, never shown).
    const std::string& WrapperPin() const;
    GM_KeyApi* Wrapper() { return api_.get(); }
    const std::string& DriverName() const { return driverName_; }

private:
    long CheckPin();
    // SM2 signature of the bytes on the key after the PIN check, r ‖ s into the signature text.
    long SignBytes(const unsigned char* data, size_t length, long failure);
    // The signature of a finished digest on the key after the PIN check; an empty one fails.
    long SignDigestBytes(std::vector<unsigned char> digest);
    // The recipient list of an envelope: for each added certificate, the certificate and the
    // 32 bytes of key and IV encrypted to it.
    long AppendRecipients(const unsigned char keyIv[32], _bson_t* recipients);
    // The key and IV of an enveloped container (whole, or with "e" taken out): our recipient
    // entry, then verify(doc) on the signature over "e", then the entry decrypted on the key.
    template <typename Verify>
    long EnvelopeKey(const _bson_t* doc, const Verify& verify, std::vector<unsigned char>& keyIv);

    std::vector<std::string> recipients_;
    std::string signature_;
    std::unique_ptr<GM_KeyApi> api_;
    std::string encCert_;
    std::string decrypted_;
    std::string driverName_;
    std::string pin_;
    int loggedIn_ = 0;
};

// 0 when the key verifies the 64-byte signature (Base64) over the data with the public key of the
// certificate (Base64 of its DER); otherwise non-zero.
long VerifyWithCert(GM_KeyApi* api, const unsigned char* data, size_t length, const std::string& signatureBase64,
                    const std::string& certBase64);
// True when the folder (a path in the system code page) exists or was made; a folder that cannot
// be made is reported in a message box. A path that exists and is not a folder gives false at once.
bool EnsureFolder(const std::string& ansiPath);
// 16 bytes from the cryptographic random source; false when it failed.
bool MakeRandomKey16(unsigned char out[16]);
// The 64-byte SM2 public point (x ‖ y) of a certificate; false when it is not a certificate with
// an uncompressed 256-bit point.
bool CertPublicPoint(const unsigned char* der, size_t length, unsigned char point[64]);

}  // namespace keyctl
