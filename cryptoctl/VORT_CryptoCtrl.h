// CVORT_CryptoCtrl: the crypto engine behind the general crypto control. It holds eleven
// certificate slots, the trusted roots, the recipient list, the options behind the control's
// properties and one result buffer, and brings certificates into the slots (chosen by the user,
// found in "MY" by serial number or subject DN, set from DER bytes), reads them field by field
// and shows them.
//
// Every status member returns a signed 32-bit code (0 success, a negative library code or a
// positive system code) and leaves the same code and its text in the error record, which the
// control shares with the engine. Members that produce texts or bytes leave them in the result
// buffer (data, then one zero byte), which the next such member frees: callers copy it out first.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "cryptoClass/CryptMessage.h"
#include "cryptoClass/QV_CipherEngine.h"
#include "cryptoClass/VORT_Error.h"
#include "cryptoClass/stdCertCollection.h"
#include "cryptoClass/stdCertExt.h"
#include "vort/SpoolFile.h"
#include "vort/StateFile.h"

class stdCipher;

// The PIN a page hands in: kept in memory only, in one buffer that is wiped whenever the PIN is
// replaced and when its holder goes. Never logged, shown or put into an error text.
class PinText {
public:
    PinText() = default;
    ~PinText();
    PinText(const PinText&) = delete;
    PinText& operator=(const PinText&) = delete;

    // Replaces the PIN (null or "" empties it); the old bytes are zeroed first.
    void Assign(const char* pin);
    const char* c_str() const { return data_ != nullptr ? data_ : ""; }
    bool empty() const { return size_ == 0; }
    // For tests: the buffer itself and its size in bytes (null and 0 before the first PIN).
    const char* Buffer() const { return data_; }
    std::size_t Capacity() const { return capacity_; }

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

class CVORT_CryptoCtrl {
public:
    // Slots: 0/1 client signing/encryption, 2/3 server, 4/5 third party, 6 signer of the last
    // verified message, 7 recipient of the last opened envelope, 8 the root that vouched last,
    // 9 the time-stamp authority, 10 a temporary single certificate.
    static constexpr int kSlotCount = 11;

    CVORT_CryptoCtrl();
    virtual ~CVORT_CryptoCtrl();
    CVORT_CryptoCtrl(const CVORT_CryptoCtrl&) = delete;
    CVORT_CryptoCtrl& operator=(const CVORT_CryptoCtrl&) = delete;

    // ---- Error record and result buffer --------------------------------------------------------
    void NewError();
    void DeleteError();
    // Shares the control's record (an own record is deleted first; the shared one is not owned).
    void SetErrorRecord(C_VORT_Error* record);
    C_VORT_Error* GetErrorRecord() const { return m_pError; }
    void FreeTemp();
    const unsigned char* GetResult() const { return m_pResult; }
    std::uint32_t GetResultLength() const { return m_dwResultLen; }

    // ---- Slots and selection -------------------------------------------------------------------
    // 1 when the slot holds a certificate; 0 with -6002 (index outside 0..10) or -6038 (empty).
    int IsCertInit(int index);
    void FreeCertTable();
    // Base 0 (client, "MY" with a private key and a trusted root), 2 (server) or 4 (third party,
    // both from "AddressBook,CA"); kind shown 0 all, 1 signing only, other encryption only.
    std::int32_t InitCertFromStore(const char* title, int base, int kindShown);
    std::int32_t EnumClientCert(int kindShown);
    std::int32_t InitClientCertBySN(const char* serial);
    std::int32_t InitClientCertByDN(const char* subject);
    std::int32_t SetCert(const unsigned char* der, std::uint32_t length, int index);
    std::int32_t ViewCert(int index);
    CVORT_CryptoCtrl& SetRDNType(int type);
    // Subject DN of the certificate with this serial number (result buffer), its kind (1 signing,
    // 2 encryption, 255 no key usage); null when none or of another kind.
    char* GetSubjectBySN(const char* serial, int* kind, const char* storeName);
    // New contexts owned by the caller, or null.
    const CERT_CONTEXT* FindClientCertBySN(const char* serial, int* kind, const char* storeName);
    const CERT_CONTEXT* FindClientCertByDN(const char* subject, int kind, const char* storeName);
    // 0 when the certificate's private key can be acquired without any dialog.
    std::int32_t CheckCertPrivateKey(const CERT_CONTEXT* cert);

    // ---- Field readers -------------------------------------------------------------------------
    std::int32_t GetSlotUsage(int index);
    std::string GetSlotUsageStr(int index);
    char* GetSlotSN(std::uint32_t* length, int index);
    char* GetSlotCN(std::uint32_t* length, int index);
    char* GetSlotDN(std::uint32_t* length, int index);
    char* GetSlotIssuer(std::uint32_t* length, int index);
    char* GetSlotBase64(std::uint32_t* length, int index);
    // The extension's content (its value without the DER header); null without such extension.
    unsigned char* GetSlotExtension(std::uint32_t* length, int index, const char* oid);
    std::int32_t GetSlotExtensionCount(int index);
    std::string GetSlotExtensionOID(int position);
    std::string GetSlotExtensionValue(const char* oid);
    void AddCompareCertExt(const char* oid);
    std::string GetSlotDN_OU(int index);
    std::string GetSlotDN_OUa(int index);
    std::string GetSlotDN_OUi(int index);
    std::string GetSlotDN_O(int index);
    std::string GetSlotDN_L(int index);
    std::string GetSlotDN_S(int index);
    std::string GetSlotDN_C(int index);
    std::string GetSlotDN_E(int index);
    // "%d-%02d-%02d %02d:%02d:%02d" in UTC as stored; endFlag 0 start, other end.
    char* GetSlotValidityTime(std::uint32_t* length, int index, int endFlag);
    std::int32_t GetSlotTimeCount(int index, int unit);
    std::int32_t GetSlotTimeDiffer(int index, int unit);
    // Two upper-case hex digits per byte and a zero; out holds 2 * count + 1 bytes.
    static void BytesToHex(std::uint32_t count, const unsigned char* bytes, char* out);

    // ---- Root and validity checks, the expiry reminder (VORT_CryptoCtrlChecks.cpp) --------------
    // 0 when a root of the list, tried in order, has signed the certificate (slot 8 then holds a
    // duplicate of it); -6002 without certificate or roots; -6046 naming the subject's CN when
    // none has, after a stop box when show is set. A failure leaves slot 8 as it was.
    std::int32_t VerifyCertRoot(const CERT_CONTEXT* cert, stdCertCollection* roots, int show);
    // 0 valid (a reminder may have been shown), 1 expired (-6042 recorded), -1 not yet valid
    // (nothing recorded), -6002 without certificate.
    std::int32_t CheckCertValidity(const CERT_CONTEXT* cert, int show);
    // A box with "确定", a countdown and, with a certificate, a button that shows it. An empty
    // caption becomes the control's; an empty label the certificate's usage word.
    void ShowCertMessage(const CERT_CONTEXT* cert, const char* text, const char* caption, const char* buttonLabel,
                         int countdownSeconds, UINT style);
    static std::int32_t ViewCertCallback(const CERT_CONTEXT* cert);

    // ---- PIN of the key's provider (VORT_CryptoCtrlPin.cpp) ---------------------------------------
    // Sets the PIN as the provider parameter (PP_SIGNATURE_PIN from every caller) on the provider
    // of the certificate's private key: 0 accepted; otherwise the refusal decoded by the vendor's
    // provider name into tries left, a locked PIN or -6007. *refused (when given) tells whether
    // the key refused the PIN itself (a wrong-PIN answer) rather than failing otherwise.
    std::int32_t VerifyCertPin(const CERT_CONTEXT* cert, const char* pin, DWORD param, bool* refused = nullptr);
    // The errors by which a key refuses a PIN: a wrong or blocked PIN of the smart-card answers
    // and the SKF interface's PIN errors. A removed key and every other failure are not.
    static bool IsWrongPinError(DWORD error);
    // Property UserPin: the page reads back what it set; the engine's copy is wiped on replacement,
    // and at once when the key refuses it.
    void SetUserPin(const char* pin) { m_UserPin.Assign(pin); }
    const char* GetUserPin() const { return m_UserPin.c_str(); }
    const PinText& UserPinStore() const { return m_UserPin; }
    // Sets a non-empty UserPin on the provider of the certificate's key (VerifyCertPin): 0 when
    // there is none or the key took it, else the check's code. A PIN the key refused is wiped, so
    // the next operation leaves the PIN to the provider's dialog or to the page's next PIN;
    // *refused (when given) tells that it was.
    std::int32_t SetUserPinOnKey(const CERT_CONTEXT* cert, bool* refused = nullptr);

    // ---- Recipients and certificate list texts (VORT_CryptoCtrlRecipients.cpp) --------------------
    // The recipient list's count after the addition, or the code.
    std::int32_t AddEncCert(const char* base64);
    // base64 0: the file holds DER; other: Base64 text, with or without the PEM lines.
    std::int32_t AddEncCertFromFile(const char* path, int base64);
    // "DN==..||SN==..||ISSUER==.." per usable certificate of the user's store, joined by "&&";
    // kind 1 signing only, 2 encryption only, other all.
    char* GetUserCertList(const char* storeName, int kind, std::uint32_t* length);
    std::int32_t CountListItems(const char* list, const char* delimiters);
    char* GetListItem(const char* list, const char* delimiters, int index, std::uint32_t* length);
    // Selector 1 SN, 2 ISSUER, any other DN; null (nothing recorded) when the item has no value.
    char* GetCertInfoField(const char* item, int selector, std::uint32_t* length);

    // ---- Files (VORT_CryptoCtrlFiles.cpp) -------------------------------------------------------
    // Paths are texts of the system code page: Windows drive paths (mapped into the machine root)
    // or paths of this system. A path a page gives passes the confined page mapping before it
    // comes here.
    // UTF-8 of a path in the system code page ("" for null or a text that does not convert).
    static std::string PathToUtf8(const char* ansiPath);
    // The whole file in the result buffer (opened for reading only); null with the code recorded.
    unsigned char* ReadFileData(const char* path, std::uint32_t* length);
    // Writes the bytes as the whole file, after the overwrite question where the options ask for
    // one: 0, -6005 when the user refused, or the write's code. The file is replaced through a
    // temporary file beside it and a rename, so a failed write leaves it as it was; an existing
    // file keeps its permissions, and one that may not be written is refused.
    std::int32_t WriteFileData(const char* path, const unsigned char* data, std::uint32_t length);
    // WriteFileData for bytes that come in pieces: BeginFileWrite makes its checks and asks its
    // question (0 or the code), the pieces go to the writer, EndFileWrite refuses an empty file as
    // WriteFileData does and puts the file in place (0 or the code). A writer dropped before
    // EndFileWrite leaves the file as it was.
    std::int32_t BeginFileWrite(const char* path, vort::AtomicFileWriter& writer);
    // Bytes of one piece of a file read in pieces (4 MiB unless a test made it smaller).
    static std::size_t FilePieceSize();
    static void SetFilePieceSize(std::size_t bytes);
    // The first length bytes of the file at hostPath in pieces of FilePieceSize(), in order; false
    // when the file cannot be read that far or piece gave false.
    static bool ReadFilePieces(const std::string& hostPath, std::uint64_t length,
                               const std::function<bool(const unsigned char* data, std::uint32_t n)>& piece);
    std::int32_t EndFileWrite(vort::AtomicFileWriter& writer, std::uint64_t written);
    // A file read in pieces of FilePieceSize(), perhaps more than once: opened once and its size
    // taken then. Every walk after the first must hand the first one's bytes (their SHA-256 is
    // compared at its end), so a file changed between two walks fails instead of giving a
    // message whose content is not what was signed.
    class PieceWalks {
    public:
        PieceWalks() = default;
        ~PieceWalks();
        PieceWalks(const PieceWalks&) = delete;
        PieceWalks& operator=(const PieceWalks&) = delete;
        // False when hostPath is not a regular file that can be read.
        bool Open(const std::string& hostPath);
        std::uint64_t size() const { return size_; }
        // The whole file to the sink; false on a short read, a sink's false or other bytes than before.
        bool Walk(const CCryptMessage::PieceSink& sink);
        // length bytes from offset; the bytes [offset, offset + length) in pieces (not compared).
        bool ReadAt(std::uint64_t offset, void* out, std::size_t length);
        bool Range(std::uint64_t offset, std::uint64_t length, const CCryptMessage::PieceSink& sink);
        // Called before each walk with the number of walks made before (a test's seam: it
        // changes the file between two walks). Empty: none.
        static void SetWalkHook(std::function<void(int walk)> hook);

    private:
        int fd_ = -1;
        std::uint64_t size_ = 0;
        int walks_ = 0;
        unsigned char first_[32] = {};
        bool Pieces(std::uint64_t offset, std::uint64_t length, const CCryptMessage::PieceSink& sink, void* digest);
    };
    // Base64 text of bytes that come in pieces, character for character what Base64Encode gives
    // for them whole: the text grows in place (reserved for the length given first), or goes to
    // a sink a block of lines at a time.
    class Base64Pieces {
    public:
        // Takes the next characters of the text; false stops the encoding.
        using TextSink = std::function<bool(const char* text, std::size_t n)>;
        Base64Pieces(std::string& text, std::uint64_t length);
        Base64Pieces(TextSink sink, std::uint64_t length);
        bool Add(const unsigned char* data, std::size_t n);
        bool Finish();
        // The length of Base64Encode's text of n bytes (lines of 64 characters, CR LF between).
        static std::uint64_t TextLength(std::uint64_t n);

    private:
        bool Flush();
        TextSink sink_;
        std::size_t block_;
        std::vector<unsigned char> pending_;
        std::string encoded_;
        bool started_ = false;
    };
    // The source file as Base64 (lines of 64 characters and CR LF, none at the end) or a Base64
    // file as its bytes, written by WriteFileData to the target, or over the source when no
    // target is given.
    std::int32_t BinToBase64File(const char* source, const char* target);
    std::int32_t Base64ToBinFile(const char* source, const char* target);

    // ---- Hashes, raw signatures and signed messages (VORT_CryptoCtrlSign.cpp) --------------------
    // Data arguments are taken by InputDataType (0 the bytes, other Base64 text decoded first);
    // digests, signatures and OIDs are as the members say. Hash OIDs are dotted texts that
    // CertOIDToAlgId maps.
    // Base64 as the control speaks it: decoding allows line ends and no PEM lines, and fails on
    // an empty result; encoding writes lines of 64 characters separated by CR LF.
    static bool Base64Decode(const char* text, std::uint32_t length, std::vector<unsigned char>& out);
    static bool Base64Encode(const unsigned char* data, std::size_t length, std::string& out);
    // The digest of the data as raw bytes (form 0), Base64 (1) or upper-case hex (other).
    std::int32_t HashData(const char* data, std::uint32_t length, std::string* digest, int form, const char* oid);
    // HashData of raw data (InputDataType not read) of length bytes handed in pieces by feed; a
    // feed that could not have a piece fails with -6001.
    std::int32_t HashPieces(std::uint64_t length, const qvcipher::DigestFeed& feed, std::string* digest, int form,
                            const char* oid);
    // 0 when the digest text of the data equals expected exactly; -6063 when not.
    std::int32_t VerifyHashData(const char* data, std::uint32_t length, const char* expected,
                                std::uint32_t expectedLength, int form, const char* oid);
    // Base64 of the raw signature (CryptoAPI byte order) of the data, or of a Base64 digest, made
    // with the slot's private key after the slot, algorithm, root, validity and PIN checks.
    char* SignHash(const char* data, std::uint32_t length, std::uint32_t* outLength, int index, const char* oid,
                   const char* pin);
    char* SignFromHash(const char* base64Digest, std::uint32_t length, std::uint32_t* outLength, int index,
                       const char* oid, const char* pin);
    // 0 when the Base64 raw signature verifies with the slot's certificate.
    std::int32_t VerifySignHash(const char* data, std::uint32_t length, const char* base64Signature,
                                std::uint32_t signatureLength, int index, const char* oid);
    std::int32_t VerifySignFromHash(const char* base64Digest, std::uint32_t length, const char* base64Signature,
                                    std::uint32_t signatureLength, int index, const char* oid);
    // DER of a PKCS#7 SignedData over the data as given (no Base64 step): with the signing time
    // (UTC, now) when addTime is set, or in the time-stamp form with the token's genTime and the
    // token as unsigned attribute. innerOid null or empty: the data type.
    unsigned char* SignMessage(std::uint32_t* outLength, const unsigned char* data, std::uint32_t length, int index,
                               int addCert, const char* oid, const char* innerOid, int addTime, int detached,
                               const char* pin);
    unsigned char* SignMessage(std::uint32_t* outLength, const unsigned char* data, std::uint32_t length,
                               const unsigned char* token, std::uint32_t tokenLength, int index, int addCert,
                               const char* oid, const char* innerOid, int detached, const char* pin);
    // SignMessage (the signing-time form) over length bytes that feed hands in pieces, perhaps
    // twice (the signature, then the content an attached message carries): sized gets the
    // message's length, then out the DER in pieces. 0 or the code; when feed, sized or out gave
    // false the code is the one they recorded.
    std::int32_t SignMessagePieces(std::uint64_t length, const CCryptMessage::PieceFeed& feed,
                                   const std::function<bool(std::uint64_t)>& sized, const CCryptMessage::PieceSink& out,
                                   int index, int addCert, const char* oid, int addTime, int detached, const char* pin);
    // VerifySignedMessage of an attached message of size bytes read in pieces through read and
    // range: sized gets the content's length, content its pieces as they are hashed (the
    // engine's result holds nothing). 0, the code (the one read, range, sized or content
    // recorded when they gave false); whole tells that the message is not laid out to be read
    // so (0 then: the whole form reads it).
    std::int32_t VerifySignedMessagePieces(std::uint64_t size, const CCryptMessage::PieceRead& read,
                                           const CCryptMessage::PieceRange& range,
                                           const std::function<bool(std::uint64_t)>& sized,
                                           const CCryptMessage::PieceSink& content, int index, bool& whole);
    // The content of an attached message, or a copy of the given content of a detached one, once
    // the signature verifies with the slot's certificate (0..10) or the one the message carries
    // (-1, which then replaces slot 6).
    unsigned char* VerifySignedMessage(const unsigned char* message, std::uint32_t length, int index,
                                       std::uint32_t* outLength);
    unsigned char* VerifyDetachedSignedMessage(const unsigned char* message, std::uint32_t length,
                                               const unsigned char* content, std::uint32_t contentLength, int index,
                                               std::uint32_t* outLength);
    // Whether the certificate's key usage allows the purpose (0 signing: digitalSignature, 1
    // encryption: keyEncipherment or dataEncipherment), critical or not: 1 usable, 0 not; a
    // certificate without a key-usage extension is usable for both, another purpose for none.
    // Without a certificate: 0 with -6002.
    std::int32_t CheckCertKeyUsage(const CERT_CONTEXT* cert, int purpose);
    // The first signer's serial number, upper-case hex, of a Base64 message.
    char* ReturnSignerCertSN(std::uint32_t* outLength, const char* base64Message, std::uint32_t length);
    // The signing-time attribute (UTC) of a Base64 message.
    std::int32_t ReturnSigningTime(const char* base64Message, std::uint32_t length, FILETIME* time);

    // ---- The current CRL and the root list (VORT_CryptoCtrlCrl.cpp) -----------------------------
    // CRLs come as Base64 (line ends allowed, no PEM lines) or DER; a failed load keeps the old CRL.
    std::int32_t InitCRL(const char* base64, std::uint32_t length);
    std::int32_t InitCRLFile(const char* path);
    // The CRL's period at the UTC time (checked only when isVerifyTime is 1 and a time is given:
    // -1 not yet valid, 1 expired), then its signature by the first root that verifies it, which
    // loads it; no root verifies it: the code of the last signature check.
    std::int32_t VerifyCRL(const unsigned char* der, std::uint32_t length, int isVerifyTime, const FILETIME* time);
    std::int32_t VerifyCRL2(int isVerifyTime, const FILETIME* time);
    // 1 when the current CRL lists the slot's certificate, 0 when not; -6002 for a CRL of another
    // issuer; -6038 without CRL.
    std::int32_t CRLVerifyCert(int index);
    char* ExportCRL(std::uint32_t* length);
    std::int32_t ExportCRLFile(const char* path, int isBase64);
    // A root added (once) empties slots 0 to 9 and the recipient list, even for a duplicate.
    std::int32_t AddRootCert(const unsigned char* der, std::uint32_t length);
    std::int32_t InitRootCert(const char* text, std::uint32_t length);
    std::int32_t InitRootCertFile(const char* path);
    // kind 1 subject DN, 2 common name, 3 serial number (hex), compared without regard to case.
    std::int32_t InitRootCertFromSystem(const char* info, int kind);
    std::int32_t RootCertCount();
    char* RootCertData(int index, std::uint32_t* length);
    std::int32_t RootCertWnd(int index);
    std::int32_t RootCertSelect(int index);
    char* RootCertParse(int index, std::uint32_t* length);
    // ---- Directory fetches (VORT_CryptoCtrlLdap.cpp) ---------------------------------------------
    // Base64 (lines of 64 characters and CR LF) of what the authority's directory at host:port
    // holds, in the result buffer; null with the code recorded. Each fetch connects, searches
    // (at most kLdapSearchSeconds) and disconnects. The user certificate also sets CertType and
    // CertStatus; the CRL is returned only once it loads as the current CRL (InitCRL).
    static constexpr int kLdapSearchSeconds = 60;
    char* ReadCertFromLdap(const char* serial, const char* host, std::uint32_t port, std::uint32_t* length);
    char* ReadRootCertFromLdap(const char* host, std::uint32_t port, std::uint32_t* length);
    char* ReadCRLFromLdap(const char* host, std::uint32_t port, std::uint32_t* length);
    // ---- RFC 3161 time stamps (VORT_CryptoCtrlTsp.cpp) -------------------------------------------
    // The server list becomes the one URL given (none for null or ""): the list's new size.
    int SetTimeStampUrl(const char* url);
    // Asks the servers of the list, in order, for a time stamp over the data hashed with the OID,
    // and takes the first reply that verifies and is granted (status 0): 0, or the code. The
    // texts below and slot 9 are replaced together, and only by a request that succeeds.
    std::int32_t RequestTimeStamp(const unsigned char* data, std::uint32_t length, const char* hashOid);
    // Shows slot 9 (start page 0): 0 whatever the view gives; -6038 without a certificate there.
    std::int32_t ViewTimeStampCert();
    // DER of a PKCS#7 SignedData carrying a time-stamp token over the data, fetched from the
    // server list first (-6001 when the list is empty, the request's code when it fails).
    unsigned char* SignMessageStamped(std::uint32_t* outLength, const unsigned char* data, std::uint32_t length,
                                      int index, int addCert, const char* oid, const char* innerOid, int detached,
                                      const char* pin);
    // Positions in m_TimeStampTexts of the last time stamp's texts.
    enum TimeStampText {
        kTsVersion, kTsTime, kTsSerialNumber, kTsMessageImprint, kTsToken, kTsSrcHash, kTsSrcAlgo, kTsTextCount
    };
    const std::string& GetTimeStampText(TimeStampText which) const { return m_TimeStampTexts[which]; }

    // ---- Certificate values, UUIDs and random values (VORT_CryptoCtrlUtil.cpp) -------------------
    // The provider name of the slot's private key, opened silently (no PIN or key dialog).
    char* ReadCertProviderName(int index, std::uint32_t* length);
    // 0 when that name equals the text byte for byte, 1 when not, or the code.
    std::int32_t CompareCertProviderName(int index, const char* text);
    // The digest of the certificate's encoded subject name: Base64 when DNHashType is 1, else
    // upper-case hex. The certificate is DER (X.509 or PKCS#7 encodings).
    char* ReadCertDNHash(const unsigned char* der, std::uint32_t length, const char* oid, std::uint32_t* outLength);
    // The keyIdentifier of the authority key identifier, the subject key identifier: upper-case
    // hex, "" with the code recorded (-6001 without the extension). The result buffer is kept.
    std::string ReadCertIssuerKeyID(int index);
    std::string ReadCertSubjectKeyID(int index);
    // form 0: 36 characters with dashes, other: 32 hex digits, lower case.
    char* GenUUID(int form, std::uint32_t* length);
    // *length random bytes (0 or less, or more than kMaxRandomLength: -6002): form 0 one line of
    // Base64, 1 upper-case hex, other the bytes; *length becomes the result's length.
    static constexpr std::int32_t kMaxRandomLength = 65536;
    char* CryptGenRandom(std::int32_t* length, int form);
    // ---- Digital envelopes (VORT_CryptoCtrlEnvelope.cpp) ------------------------------------------
    // Recipients by encType: 1 slot 1, 2 slot 3, 3 slot 5, 4 slots 3 then 5, 5 the recipient list
    // in its order; each must have been issued by a root of the list. keyIdForm 0 names them by
    // issuer and serial number, other by subject key identifier. UseDefaultCSP 1 lets the platform
    // choose the provider of the content key; any other value takes the provider of slot 1's key,
    // which needs slots 0 and 1. Results are DER in the result buffer; null with the code recorded.
    unsigned char* EncryptMessage(std::uint32_t* outLength, const unsigned char* data, std::uint32_t length,
                                  int encType, const char* cipherOid, int keyIdForm);
    // EncryptMessage over length bytes that feed hands once: sized gets the message's length, then
    // out the DER in pieces. 0 or the code; when feed, sized or out gave false the code is the one
    // they recorded.
    std::int32_t EncryptMessagePieces(std::uint64_t length, const CCryptMessage::PieceFeed& feed,
                                      const std::function<bool(std::uint64_t)>& sized,
                                      const CCryptMessage::PieceSink& out, int encType, const char* cipherOid,
                                      int keyIdForm);
    // Opens an envelope with the key of a recipient certificate found in the named stores (slot 0
    // must be set; a stored PIN goes to slot 1's provider first); the recipient replaces slot 7.
    unsigned char* DecryptMessage(const unsigned char* der, std::uint32_t length, std::uint32_t* outLength,
                                  const char* storeNames);
    // DecryptMessage of an envelope that vort::crypt::EnvelopeContentPlace split (message is it
    // without its enciphered content, which feed hands): out gets the content in pieces, which is
    // the content only once this returns 0. 0 or the code (when feed or out gave false, the one
    // they recorded); the recipient replaces slot 7 on success.
    std::int32_t DecryptMessagePieces(const std::vector<unsigned char>& message, std::uint64_t contentLength,
                                      const CCryptMessage::PieceFeed& feed, const CCryptMessage::PieceSink& out,
                                      const char* storeNames);
    // An attached SignedData by the slot's certificate (with the signing time, UTC now, when
    // addTime is set), enveloped for the recipients.
    unsigned char* SignEncryptMessage(std::uint32_t* outLength, const unsigned char* data, std::uint32_t length,
                                      int index, int encType, const char* hashOid, int addCert, int addTime,
                                      const char* cipherOid, const char* pin, int keyIdForm);
    // The same with a time-stamp token (DER) over the data: its genTime is the signing time and
    // it travels as an unsigned attribute.
    unsigned char* SignEncryptMessage(std::uint32_t* outLength, const unsigned char* data, std::uint32_t length,
                                      const unsigned char* token, std::uint32_t tokenLength, int index, int encType,
                                      const char* hashOid, int addCert, const char* cipherOid, const char* pin,
                                      int keyIdForm);
    // The first form over length bytes that feed hands (read twice: for the signature, then into
    // the signed message as it is enveloped): sized gets the envelope's length, then out the DER
    // in pieces, byte for byte what the first form gives for the same signature, content key and
    // IV. 0 or the code; when feed, sized or out gave false the code is the one they recorded.
    std::int32_t SignEncryptMessagePieces(std::uint64_t length, const CCryptMessage::PieceFeed& feed,
                                          const std::function<bool(std::uint64_t)>& sized,
                                          const CCryptMessage::PieceSink& out, int index, int encType,
                                          const char* hashOid, int addCert, int addTime, const char* cipherOid,
                                          const char* pin, int keyIdForm);
    // Opens a signed envelope and verifies the inner signature with the slot's certificate (0..10)
    // or the one the message carries (-1, which then replaces slot 6); the recipient replaces
    // slot 7. Slots 6 and 7 change only on success.
    unsigned char* DecryptVerifyMessage(const unsigned char* der, std::uint32_t length, int index,
                                        std::uint32_t* outLength, const char* storeNames);
    // DecryptVerifyMessage of an envelope split as for DecryptMessagePieces: the signed message
    // is deciphered into the spool (empty, the caller's), then verified from there as
    // VerifySignedMessagePieces does (read whole when it is not laid out for that): sized gets the
    // content's length and content the content in pieces as it is hashed. 0 or the code (when
    // feed, sized or content gave false, the one they recorded); slots 6 and 7 as there.
    std::int32_t DecryptVerifyMessagePieces(const std::vector<unsigned char>& message, std::uint64_t contentLength,
                                            const CCryptMessage::PieceFeed& feed, vort::SpoolFile& spool,
                                            const std::function<bool(std::uint64_t)>& sized,
                                            const CCryptMessage::PieceSink& content, int index,
                                            const char* storeNames);

    // ---- Options with side effects -------------------------------------------------------------
    // Both setters clear the asked-once flag of the overwrite question, so it is asked again.
    void SetDNHashType(std::int32_t value);
    std::int32_t GetDNHashType() const { return m_nDNHashType; }
    void SetOnlyOneConfirmWriteFile(std::int32_t value);
    std::int32_t GetOnlyOneConfirmWriteFile() const { return m_nOnlyOneConfirmWriteFile; }
    bool IsWriteConfirmed() const { return m_bWriteConfirmed; }
    void SetWriteConfirmed(bool value) { m_bWriteConfirmed = value; }

    // ---- State that the control and the other members read and set -----------------------------
    std::string m_strWork;
    std::list<std::string> m_TimeStampServers;
    std::string m_TimeStampTexts[8];
    std::int32_t InputDataType = 0;
    std::int32_t OutputDataType = 0;
    std::int32_t RDNType = 0;
    std::int32_t UseDefaultCSP = 1;
    std::int32_t ReminderDays = 30;
    // 0 no validity check, 1 without message boxes, 2 with message boxes.
    std::int32_t ValidCertTimeMode = 2;
    std::int32_t ConfirmWriteFile = 1;
    std::int32_t SubjectIdentifierType = 0;
    std::string FilterCertCN;
    std::string FilterCertEMail;
    std::int32_t CertType = 0;
    std::int32_t CertStatus = 0;
    std::string Version = "3.1.1.6";
    std::string AccessCode = "HWDQ";
    bool AccessGranted = false;
    std::int32_t ExtensionCount = 0;
    stdCertExt* m_pCertExt = nullptr;
    const CRL_CONTEXT* m_pCRL = nullptr;
    const CERT_CONTEXT* UserCertSlots[kSlotCount] = {};
    stdCertCollection* m_pEncCertArray = nullptr;
    stdRootCertCollection* RootCertCollection = nullptr;
    // What the root-certificate list dialog shows: 0 the root list, 1 the eleven slots.
    std::int32_t CertListKind = 0;
    // Message boxes of the root and validity checks: never for recipient-list additions, always
    // for the operations.
    const std::int32_t m_bShowForListAdd = 0;
    const std::int32_t m_bShowForOperation = 1;
    // The authority's web address at the end of the expiry reminder's text.
    std::string ReminderWebAddress = "https://www.vort.example/";

protected:
    // Records an application error (reported by the record's mode) and returns the code.
    std::int32_t Fail(std::int32_t code, const char* text);
    // Records the calling thread's last system error after the text.
    std::int32_t FailSystem(const char* text);
    void ClearError();
    // The code now in the error record (0 when it is empty).
    std::int32_t RecordedCode() const;
    // Replaces slot index by a duplicate of cert (null empties it).
    void PutSlot(int index, const CERT_CONTEXT* cert);
    // Copies the bytes into a new result buffer; null with -6021 when memory fails.
    char* SetResult(const void* data, std::size_t length, std::uint32_t* outLength);
    // Subject or issuer DN text, in the RDN type's form, into the result buffer.
    char* NameText(std::uint32_t* length, int index, bool issuer);
    std::string Attribute(int index, const char* oid, const char* failText, bool unit);
    std::string SpecialUnit(int index, const char* itemName);
    std::int32_t Duration(int index, int unit, bool fromNow);
    // Adds a certificate (the caller's reference, released here) to the recipient list once it
    // passed the checks: the list's count, or the checks' code.
    std::int32_t AddRecipient(const CERT_CONTEXT* cert);
    // Takes a found certificate into a slot when its private key is usable; the code otherwise.
    std::int32_t TakeWithKey(const CERT_CONTEXT* found, int first, int second);
    // The checks before a private-key operation: the slot, the hash OID (when signAlgo is set),
    // the root, the validity (only an expired certificate stops) and the PIN. 0 or the code.
    std::int32_t CheckBeforeSigning(int index, const char* oid, bool checkAlgo, const char* pin);
    std::int32_t LoadCRL(const unsigned char* der, std::uint32_t length, const char* failText);
    std::int32_t CheckCRL(const CRL_CONTEXT* crl, int isVerifyTime, const FILETIME* time, const char* notYetText,
                          bool load);
    void ResetForNewRoots();
    char* FetchFromLdap(int what, const char* serial, const char* host, std::uint32_t port, std::uint32_t* length);
    // The root at the position, after the list checks; null with the code recorded.
    const CERT_CONTEXT* RootAt(int index);
    // The key identifier's text, issuer or subject; "" with the code recorded.
    std::string KeyIdentifierText(int index, bool issuer);
    // The recipients of encType, each past the root check (borrowed contexts): 0 or the code.
    std::int32_t EnvelopeRecipients(int encType, std::vector<const CERT_CONTEXT*>& recipients);
    // With UseDefaultCSP other than 1: slots 0 and 1 set, and the provider of slot 1's private
    // key acquired (*callerFrees: release it after use). With 1: no provider. 0 or the code.
    std::int32_t EnvelopeProvider(HCRYPTPROV* prov, BOOL* callerFrees);
    // Both forms of SignEncryptMessage: with a token (then no signing time is taken) or without.
    unsigned char* SignEncrypt(std::uint32_t* outLength, const unsigned char* data, std::uint32_t length,
                               const unsigned char* token, std::uint32_t tokenLength, int index, int encType,
                               const char* hashOid, int addCert, bool addTime, const char* cipherOid, const char* pin,
                               int keyIdForm);
    // What signing and enveloping does before the message is made (the signer's slot, root and
    // validity, the recipients, the signing time when asked, the PIN, the provider), then make
    // with them. 0 or the code.
    using SignEncryptStep = std::function<std::int32_t(const CERT_CONTEXT* signer,
                                                       std::vector<const CERT_CONTEXT*>& recipients, FILETIME* now,
                                                       unsigned long prov)>;
    std::int32_t SignEncryptWith(int index, int encType, bool addTime, const char* pin, const SignEncryptStep& make);
    // The writer's overwrite question about an existing file: true when the write may go on.
    bool ConfirmOverwrite(const char* path);
    // The digest's value in the form HashData gives it (0 raw, 1 Base64, other hex); 0 or the code.
    std::int32_t DigestText(stdCipher& cipher, const char* value, std::uint32_t n, std::string* digest, int form);
    // The checks and the question before a file is written: 0 with the mapped path, or the code.
    std::int32_t CheckFileWrite(const char* path, std::string& host);

    C_VORT_Error* m_pError = nullptr;
    bool m_bOwnError = false;
    unsigned char* m_pResult = nullptr;
    std::uint32_t m_dwResultLen = 0;
    std::int32_t m_nDNHashType = 1;
    std::int32_t m_nOnlyOneConfirmWriteFile = 0;
    bool m_bWriteConfirmed = false;
    // The answer of the asked-once question, which holds until the mode is set again.
    bool m_bOverwriteAllowed = false;
    PinText m_UserPin;
};

namespace cryptoctl {

// The file of a streamed file method (the control's): a page's path must stay inside the drive
// folders; an empty file or one past 4 GiB is left to the whole-file form, which answers it with
// its own codes.
bool OpenFilePieces(const std::string& path, bool pageGiven, CVORT_CryptoCtrl::PieceWalks& file);

}  // namespace cryptoctl
