// KeyStore: one certificate and its private key for a page. It holds an RSA key store (CSP and
// the user's "MY" store) or an SM2 key store (SKF driver), chosen by the certificate's type as the
// library's own Cert object reads it, and dispatches most methods on that type. Seal signatures
// (GM/T 0031, through the seal codecs) are made here over either store's signing.
#include <windows.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Base64Text.h"
#include "FileBytes.h"
#include "FilePieces.h"
#include "FileLogger.h"
#include "KeyCtlTypeLib.h"
#include "KeyStoreHelpers.h"
#include "KeyStorePieces.h"
#include "PathText.h"
#include "PinBlob.h"
#include "RSAKeyStore.h"
#include "SM2Store.h"
#include "SealTimeStamp.h"
#include "keyctl/SM2Verify.h"
#include "sealcodec/C_QOR_Seal.h"
#include "sealcodec/C_QOR_SealSign.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"

namespace keyctl {

namespace {

// ReadCertFacts reports these two values as the certificate type, and the log lines print them as
// 1:RSA 2:SM2, so they cannot be renumbered here alone.
constexpr LONG kKeyRsa = 1;
constexpr LONG kKeySm2 = 2;
// Given by nativeSign alone, when no store is open. The other signing methods leave their status
// at 0 in that state.
constexpr LONG kNoKeyType = 30001;
constexpr LONG kSm2DataNotVerified = 0x4000000e;
// SM2VerifyDataB64 answers its null arguments with this code, where most methods here use
// kMissingArgument.
constexpr LONG kArgumentNotBase64 = 0x2000000e;
// Seal signatures.
constexpr LONG kSealOfOtherCert = 0x40000013;
// Covers both encodings of a seal signature: the part to be signed and the finished structure
// around the signature.
constexpr LONG kSealSignNotEncoded = 0x40000014;
constexpr LONG kSealNotDecodable = 0x40000015;
// One code for three failures: no store is open, the SM2 data hash could not be made, or the store
// refused to sign. The store's own status is not passed on.
constexpr LONG kSealKeyDidNotSign = 0x20000005;
// With every other opt value dataSrc is taken as the data itself and is hashed here.
constexpr LONG kSealOptHashGiven = 1;  // SealSign's opt: dataSrc is the data hash to store
// The signature algorithm an RSA seal signature names: the PKCS#1 SHA-1 signature it carries.
// (The certificate's own algorithm would send a verifier that follows the OID astray.)
constexpr char kSha1WithRsaOid[] = "1.2.840.113549.1.1.5";
constexpr char kSha1Oid[] = "1.3.14.3.2.26";
// The bits combine: lOpt 3 means szSrc is Base64 of a ready hash, and lOpt 0 means it is the plain
// text to sign.
constexpr LONG kSignOptBase64 = 1;  // SignWithOpt's lOpt bits
constexpr LONG kSignOptHash = 2;

// Init builds at most one of the two stores, and later methods choose their branch by testing rsa_
// and sm2_, not keyType_. Signing and decrypting calls return only a status; the result stays in
// the store until GetSignData, GetDecryptResult or GetDecB64 fetches it. Encryption results are
// held in this object for GetExtEncResult. The verify methods that are given a certificate work
// from that certificate and need no Init. IKeyStorePieces is a second interface for callers that
// hash large data themselves.
class CKeyStore : public ScriptObject<CKeyStore, IKeyStore, IID_IKeyStore>, public IKeyStorePieces {
public:
    KEYCTL_OBJECT

    void* FindInterface(REFIID riid) override {
        // The cast is needed because the object has two interface bases: IKeyStorePieces has its
        // own vtable pointer at another offset, so a plain this would hand the caller the wrong
        // vtable.
        if (IsEqualGUID(riid, IID_IKeyStorePieces)) return static_cast<IKeyStorePieces*>(this);
        return ScriptObject::FindInterface(riid);
    }

    // IKeyStorePieces: SignDataEx and VerifyData (opt 2) over data hashed by the caller.
    HRESULT STDMETHODCALLTYPE SigningPoint(unsigned char point[64]) override {
        if (point == nullptr) return E_POINTER;
        // The SM2 branch of SignDataEx that decodes the page's text without logging it.
        if (rsa_ || !sm2_ || FileLogger::Instance().Enabled()) return S_FALSE;
        // S_FALSE passes the SUCCEEDED macro, so a caller must compare with S_OK, as SignDigestOf
        // does.
        return sm2_->SigningPoint(point) ? S_OK : S_FALSE;
    }
    // Second half of a two-step signature. The caller takes the point from SigningPoint, hashes
    // the data with it, and brings back both the digest and that point. An SM2 digest includes the
    // signer's public key, so one made with another point would give a signature that does not
    // verify.
    HRESULT STDMETHODCALLTYPE SignDigestOf(const unsigned char point[64], const unsigned char e[32], uint64_t length,
                                           LONG* pVal) override {
        if (point == nullptr || e == nullptr || pVal == nullptr) return E_POINTER;
        unsigned char own[64];
        // The point is asked for again because Init may have changed the store, or logging may
        // have been switched on, since the caller's first step. S_OK here also proves that sm2_ is
        // set, which the next line relies on.
        if (SigningPoint(own) != S_OK || std::memcmp(own, point, sizeof own) != 0) return E_INVALIDARG;
        return PutLong(sm2_->SignDigestOf(e, length), pVal);
    }
    // The point comes from the certificate passed in, not from the open store. S_FALSE means the
    // certificate is unreadable or not SM2, so no digest can be prepared for VerifyDigestOf with
    // it.
    HRESULT STDMETHODCALLTYPE VerifyingPoint(const std::string& certBase64, unsigned char point[64]) override {
        if (point == nullptr) return E_POINTER;
        CertFacts facts;
        if (!ReadCertFacts(certBase64, facts) || facts.type != kKeySm2) return S_FALSE;
        return PublicPointOf(certBase64, point) ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE VerifyDigestOf(const unsigned char point[64], const unsigned char e[32],
                                             const std::string& signatureBase64, const std::string& certBase64,
                                             LONG* pVal) override {
        if (point == nullptr || e == nullptr || pVal == nullptr) return E_POINTER;
        unsigned char own[64];
        // The point is derived from the certificate once more and must equal the one the digest
        // was made with. Otherwise a digest prepared for one certificate could be checked under
        // the name of another.
        if (!PublicPointOf(certBase64, own) || std::memcmp(own, point, sizeof own) != 0) return E_INVALIDARG;
        PauseBeforeVerify();
        return PutLong(VerifySm2Digest(point, e, signatureBase64) ? 0 : kSm2DataNotVerified, pVal);
    }

    // Opens the store for one certificate and may be called again to change it. The certificate's
    // type decides which store is built. cspName goes straight to the SM2 store, while for RSA it
    // is only kept for SetWorkPin.
    HRESULT STDMETHODCALLTYPE Init(BSTR cspName, BSTR Cert, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (cspName == nullptr || Cert == nullptr) return PutLong(kMissingArgument, pVal);
        cspName_ = Ansi(cspName);
        const std::string cert = Ansi(Cert);
        CertFacts facts;
        ReadCertFacts(cert, facts);
        keyType_ = facts.type;
        certUsage_ = facts.usage;
        // Kept exactly as the page gave it. MakeSealSignature compares it character by character
        // with unbroken Base64, so a certificate passed with line breaks matches no seal.
        cert_ = cert;
        KEYCTL_LOG("KeySore-Init", "KeyType=%d(1:RSA 2:SM2) szCertBody=%s", static_cast<int>(keyType_), cert_.c_str());
        // Both stores go before a new one is made. Most methods test rsa_ first, so an RSA store
        // left over from an earlier Init would take the calls meant for a new SM2 store.
        sm2_.reset();
        rsa_.reset();
        LONG status = 0;
        if (keyType_ == kKeyRsa) {
            rsa_ = std::make_unique<RSAKeyStore>();
            status = rsa_->Init(cert_);
        } else if (keyType_ == kKeySm2) {
            sm2_ = std::make_unique<SM2Store>();
            status = sm2_->Init(cspName_, cert_);
        }
        // Set whatever the status is: IsValid tells that Init has run to its end, and the status
        // returned by Init tells whether the store opened.
        initialised_ = 1;
        return PutLong(status, pVal);
    }

    HRESULT STDMETHODCALLTYPE SignData(BSTR bfSrc, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (bfSrc == nullptr) return PutLong(kMissingArgument, pVal);
        const std::string text = Ansi(bfSrc);
        KEYCTL_LOG("KeySore-SignData", "KeyType=%d(1:RSA 2:SM2) src=%s", static_cast<int>(keyType_), text.c_str());
        LONG status = 0;
        if (rsa_) status = rsa_->SignData(text);
        else if (sm2_) status = sm2_->SignData(text);
        return PutLong(status, pVal);
    }

    // Fetches whatever the store last put in its signature text. Besides plain signatures, that is
    // the container from SM2SignDataStr and the seal signature from SealSign, since both replace
    // the text through SetSignData.
    HRESULT STDMETHODCALLTYPE GetSignData(BSTR* pVal) override {
        std::string text;
        if (rsa_) text = rsa_->GetSignData();
        else if (sm2_) text = sm2_->GetSignData();
        signCopy_ = text;
        KEYCTL_LOG("KeySore-GetSignData", "KeyType=%d(1:RSA 2:SM2) signdata=%s", static_cast<int>(keyType_),
                   text.c_str());
        return PutText(text, pVal);
    }

    HRESULT STDMETHODCALLTYPE GetCertBase64(BSTR* pVal) override { return PutText(cert_, pVal); }
    HRESULT STDMETHODCALLTYPE IsValid(LONG* pVal) override { return PutLong(initialised_, pVal); }

    HRESULT STDMETHODCALLTYPE SetWorkPin(BSTR sPin, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (sPin == nullptr) return PutLong(kMissingArgument, pVal);
        std::string pin = Ansi(sPin);
        LONG status = 0;
        if (rsa_) {
            // A static call: the PIN is set by CSP name, using the name kept by Init, and not on
            // the open store object.
            status = RSAKeyStore::SetWorkPin(cspName_, pin);
        } else if (sm2_) {
            // The PIN is proved at once by a signature of "1", which asks in the dialog when it is
            // empty; the store keeps it only when the key took it.
            sm2_->SetPin(pin);
            status = sm2_->SignData("1");
        }
        // Wipes this method's own copy on both branches, before the status is returned. The page's
        // BSTR is not touched.
        GMKeyWipe(pin);
        return PutLong(status, pVal);
    }

    HRESULT STDMETHODCALLTYPE SignDataBase64(BSTR bfBase64, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (bfBase64 == nullptr) return PutLong(kMissingArgument, pVal);
        const std::string text = Ansi(bfBase64);
        KEYCTL_LOG("KeySore-SignDataBase64", "KeyType=%d(1:RSA 2:SM2) src=%s", static_cast<int>(keyType_),
                   text.c_str());
        LONG status = 0;
        if (rsa_) status = rsa_->SignDataBase64(text);
        else if (sm2_) status = sm2_->SignDataBase64(text);
        return PutLong(status, pVal);
    }

    // The first path is the signed container to read. The second, despite its name, is the output
    // and may be empty. Paths are checked before the input is opened, so a refused name opens no
    // file.
    HRESULT STDMETHODCALLTYPE SM2VerifySignFileEx(BSTR szEvpFile, BSTR szSrcFile, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (szEvpFile == nullptr || szSrcFile == nullptr) return PutLong(kMissingArgument, pVal);
        const std::string input = Ansi(szEvpFile), output = Ansi(szSrcFile);
        // No output named: the container is only verified.
        if (!PagePathsAllowed({input}) || (!output.empty() && !PagePathsAllowed({output})))
            return PutLong(kSm2FileNotOpened, pVal);
        PieceFile container;
        LONG status = OpenInput(input, container);
        if (status == 0 && sm2_) status = sm2_->VerifyFileStream(container, output);
        return PutLong(status, pVal);
    }

    // szEvpFile is the envelope to open and szSrcFile the output. Unlike SM2VerifySignFileEx, the
    // output path is checked even when empty, and the store is given the input's path instead of
    // an opened file.
    HRESULT STDMETHODCALLTYPE SM2VfyDecFileEx(BSTR szEvpFile, BSTR szSrcFile, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (szEvpFile == nullptr || szSrcFile == nullptr) return PutLong(kMissingArgument, pVal);
        const std::string input = Ansi(szEvpFile), output = Ansi(szSrcFile);
        if (!PagePathsAllowed({input, output})) return PutLong(kSm2FileNotOpened, pVal);
        return PutLong(sm2_ ? sm2_->OpenEnvelopeFile(input, output) : 0, pVal);
    }

    // Declared by the interface and never given a body: no result is set.
    HRESULT STDMETHODCALLTYPE SM2SignEncData(BSTR, BSTR, BSTR*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SM2VfyDecData(BSTR, BSTR*) override { return S_OK; }

    HRESULT STDMETHODCALLTYPE SM2SignFileEx(BSTR inputFile, BSTR outputFile, LONG* pVal) override {
        return WriteContainer(inputFile, outputFile, false, pVal);
    }

    // The recipients are those added with AddEncCert; encCert is not read.
    HRESULT STDMETHODCALLTYPE SM2EncSignFileEx(BSTR inputFile, BSTR outputFile, BSTR, LONG* pVal) override {
        return WriteContainer(inputFile, outputFile, true, pVal);
    }

    // Wraps the text in a signed container in memory, with no files involved, and leaves it as
    // Base64 for GetSignData. SM2VfySignDataStr takes that same text back.
    HRESULT STDMETHODCALLTYPE SM2SignDataStr(BSTR inputStr, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (inputStr == nullptr) return PutLong(kMissingArgument, pVal);
        if (!sm2_) return PutLong(0, pVal);
        const std::string text = Ansi(inputStr);
        std::vector<unsigned char> container;
        // The length stops at the first zero byte, so a string holding ab, a zero and c is signed
        // as the 2 bytes ab.
        LONG status = sm2_->SignFile(reinterpret_cast<const unsigned char*>(text.c_str()), std::strlen(text.c_str()),
                                     std::string(), container);
        if (status == 0) {
            std::string base64;
            EncodeBase64Text(container.data(), static_cast<long>(container.size()), base64);
            sm2_->SetSignData(std::move(base64));
        }
        return PutLong(status, pVal);
    }

    HRESULT STDMETHODCALLTYPE SM2VfySignDataStr(BSTR inputStr, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (inputStr == nullptr) return PutLong(kMissingArgument, pVal);
        if (!sm2_) return PutLong(0, pVal);
        std::vector<unsigned char> container = DecodeBase64Bytes(Ansi(inputStr));
        return PutLong(sm2_->VerifyFile(container.data(), container.size(), std::string()), pVal);
    }

    // For RSA, szBase64 is a ready hash and szAlgID names its algorithm; SignWithOpt calls the
    // same SignHash with the SHA-1 OID. An SM2 store makes no signature here and only runs
    // ClearSignData.
    HRESULT STDMETHODCALLTYPE nativeSign(BSTR szBase64, BSTR szAlgID, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (szBase64 == nullptr || szAlgID == nullptr) return PutLong(kMissingArgument, pVal);
        LONG status = kNoKeyType;
        if (rsa_) status = rsa_->SignHash(Ansi(szBase64), Ansi(szAlgID));
        else if (sm2_) status = sm2_->ClearSignData();
        return PutLong(status, pVal);
    }

    HRESULT STDMETHODCALLTYPE KeyExist(VARIANT_BOOL* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        // Written as 1 or 0, not VARIANT_TRUE: pages compare with 1.
        if (rsa_) *pVal = rsa_->KeyExist() ? 1 : 0;
        else if (sm2_) *pVal = sm2_->KeyExist() ? 1 : 0;
        return S_OK;
    }

    // Signs with an RSA store only, passing the bytes with their length. The option argument is
    // not read.
    HRESULT STDMETHODCALLTYPE SignDataOpt(BSTR input, LONG, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (input == nullptr) return PutLong(kMissingArgument, pVal);
        const std::string text = Ansi(input);
        KEYCTL_LOG("KeySore-SignData", "KeyType=%d(1:RSA 2:SM2) src=%s", static_cast<int>(keyType_), text.c_str());
        LONG status = 0;
        if (rsa_)
            status = rsa_->SignDataOpt(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        return PutLong(status, pVal);
    }

    HRESULT STDMETHODCALLTYPE DecryptASym(BSTR szSrcBase64, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (szSrcBase64 == nullptr) return PutLong(kMissingArgument, pVal);
        const std::string text = Ansi(szSrcBase64);
        KEYCTL_LOG("KeySore-SignData", "KeyType=%d(1:RSA 2:SM2) src=%s", static_cast<int>(keyType_), text.c_str());
        LONG status = 0;
        // The usage Init read from the certificate goes along, since the RSA store decrypts
        // according to it. SM2DecryptASym calls the RSA store without a usage.
        if (rsa_) status = rsa_->DecryptForUsage(static_cast<int>(certUsage_), text);
        else if (sm2_) status = sm2_->DecryptBase64(text);
        return PutLong(status, pVal);
    }

    HRESULT STDMETHODCALLTYPE GetDecryptResult(BSTR* pVal) override { return PutText(DecryptResult(), pVal); }

    // Uses nothing from the open store: data, signature and certificate all come from the
    // arguments, so it works before Init.
    HRESULT STDMETHODCALLTYPE SM2VerifyDataB64(BSTR szSrcDataB64, LONG srcDataLen, BSTR szSignData, BSTR szCertPem,
                                               LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (szSrcDataB64 == nullptr || szSignData == nullptr || szCertPem == nullptr)
            return PutLong(kArgumentNotBase64, pVal);
        return PutLong(VerifySm2DataB64(Ansi(szSrcDataB64), srcDataLen, Ansi(szSignData), Ansi(szCertPem)), pVal);
    }

    // Recipients live in the SM2 store, and Init replaces that store, so they must be added after
    // Init and before SM2EncSignFileEx. The call returns S_OK even when there is no SM2 store to
    // take the certificate.
    HRESULT STDMETHODCALLTYPE AddEncCert(BSTR Cert) override {
        if (Cert != nullptr && sm2_) sm2_->AddRecipient(Ansi(Cert));
        return S_OK;
    }

    // The PIN leaves the object only sealed for the current user with its issue time; the blob
    // is never logged.
    HRESULT STDMETHODCALLTYPE GetPasswordEncode(BSTR* pVal) override {
        std::string blob;
        if (sm2_ && !sm2_->WrapperPin().empty()) blob = SealPinBlob(sm2_->WrapperPin());
        return PutText(blob, pVal);
    }

    // Puts back a PIN that GetPasswordEncode sealed. A blob that does not open leaves the store's
    // PIN as it was, and the page is not told, since S_OK is returned either way. The key is not
    // tried here, unlike in SetWorkPin.
    HRESULT STDMETHODCALLTYPE SetPasswordEncode(BSTR str) override {
        if (str == nullptr || !sm2_) return S_OK;
        std::string pin;
        if (OpenPinBlob(Ansi(str), pin)) sm2_->SetPin(pin);
        GMKeyWipe(pin);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetKeySN(BSTR* pVal) override { return PutText(sm2_ ? sm2_->GetKeySN() : "", pVal); }

    // The branch follows the type of the certificate passed in, not the open store, so an object
    // opened for an RSA certificate can check SM2 signatures and the reverse.
    HRESULT STDMETHODCALLTYPE VerifyData(BSTR text, BSTR sigdata, BSTR certBase64, LONG opt, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (text == nullptr || sigdata == nullptr || certBase64 == nullptr) return PutLong(kMissingArgument, pVal);
        PauseBeforeVerify();
        const std::string cert = Ansi(certBase64);
        CertFacts facts;
        if (!ReadCertFacts(cert, facts)) return S_FALSE;
        if (facts.type == kKeyRsa) {
            *pVal = VerifyRsaSignature(Ansi(text), Ansi(sigdata), cert, opt);
        } else if (facts.type == kKeySm2) {
            *pVal = VerifySm2Data(text, Ansi(sigdata), cert, opt) ? 0 : kSm2DataNotVerified;
        }
        return S_OK;
    }

    // Needs no store and no separate certificate: the signed message is the only input to the RSA
    // check.
    HRESULT STDMETHODCALLTYPE VerifyDataMessage(BSTR sigmessageb64, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (sigmessageb64 == nullptr) return PutLong(kMissingArgument, pVal);
        PauseBeforeVerify();
        return PutLong(RSAKeyStore::VerifyMessage(Ansi(sigmessageb64)), pVal);
    }

    // The input is Base64 of the data. The shortcut for SM2 uses the same conditions as
    // SigningPoint, because a caller that hashes in pieces replaces exactly this route; change the
    // two together.
    HRESULT STDMETHODCALLTYPE SignDataEx(BSTR input, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (input == nullptr) return PutLong(kMissingArgument, pVal);
        // A file's Base64 is decoded straight from the page's text unless the log wants the text.
        if (!rsa_ && sm2_ && !FileLogger::Instance().Enabled())
            return PutLong(sm2_->SignDecoded(DecodeBase64Bstr(input)), pVal);
        const std::string text = Ansi(input);
        KEYCTL_LOG("KeySore-SignData", "KeyType=%d(1:RSA 2:SM2) src=%s", static_cast<int>(keyType_), text.c_str());
        LONG status = 0;
        if (rsa_) status = rsa_->SignDataEx(text);
        else if (sm2_) status = sm2_->SignDataBase64(text);
        return PutLong(status, pVal);
    }

    HRESULT STDMETHODCALLTYPE VerifyDataEx(BSTR, BSTR, BSTR, LONG, LONG*) override { return S_OK; }

    // Encrypts for the holder of another certificate, and the result waits in encResult_ for
    // GetExtEncResult. The RSA store takes the text as it came, while the SM2 branch decodes it
    // here first.
    HRESULT STDMETHODCALLTYPE ExtEncDataByPubkey(BSTR input, BSTR Cert, LONG inputLen, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (input == nullptr) return PutLong(kMissingArgument, pVal);
        const std::string text = Ansi(input);
        const std::string cert = Ansi(Cert);
        LONG status = 0;
        if (rsa_) {
            status = rsa_->ExtEncDataByPubkey(text, inputLen, cert);
            encResult_ = rsa_->GetEncryptResult();
        } else if (sm2_) {
            // Exactly the first 32 bytes of the decoded value; a shorter value is refused.
            std::vector<unsigned char> value;
            // EncryptForCert is given only a pointer, no length, so the decoding step must have
            // refused short values before it is called.
            status = DecodeExtEncValue(text, inputLen, value);
            if (status == 0) {
                std::vector<unsigned char> blob;
                status = sm2_->EncryptForCert(value.data(), cert, blob);
                // Cleared before the status is tested, so a failed encryption leaves an empty
                // result and not the blob of an earlier call.
                encResult_.clear();
                if (status == 0) EncodeBase64Text(blob.data(), static_cast<long>(blob.size()), encResult_);
                // The value may be a key, so it is wiped whether or not the encryption worked.
                // OPENSSL_cleanse is used because a compiler may drop a memset on memory about to
                // be freed.
                OPENSSL_cleanse(value.data(), value.size());
            }
        }
        return PutLong(status, pVal);
    }

    HRESULT STDMETHODCALLTYPE GetExtEncResult(BSTR* pVal) override { return PutText(encResult_, pVal); }

    HRESULT STDMETHODCALLTYPE SM2DecryptASym(BSTR input, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (input == nullptr) return PutLong(kMissingArgument, pVal);
        const std::string text = Ansi(input);
        LONG status = 0;
        if (rsa_) {
            status = rsa_->DecryptASym(text);
        } else if (sm2_) {
            std::vector<unsigned char> blob(kSm2CertMax);
            // In: the room in the buffer; out: the number of bytes decoded. Text that does not
            // decode sets it to 0, and DecryptBlob is still called, so its status is what the page
            // gets.
            long length = static_cast<long>(blob.size());
            if (!DecodeBase64TableText(text, blob.data(), &length)) length = 0;
            status = sm2_->DecryptBlob(blob.data(), static_cast<size_t>(length));
        }
        return PutLong(status, pVal);
    }

    // Reads the same text as GetDecryptResult, so either getter serves after DecryptASym or
    // SM2DecryptASym.
    HRESULT STDMETHODCALLTYPE GetDecB64(BSTR* pVal) override { return PutText(DecryptResult(), pVal); }
    HRESULT STDMETHODCALLTYPE GetEncCert(BSTR* pVal) override { return PutText(sm2_ ? sm2_->GetEncCert() : "", pVal); }

    // A GM/T 0031 seal signature of the data with one of this certificate's seals, optionally time
    // stamped; GetSignData gives it as Base64 of its DER.
    HRESULT STDMETHODCALLTYPE SealSign(BSTR eseal, BSTR timeOrtsaurl, BSTR dataSrc, BSTR userstr, LONG opt,
                                       LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        const LONG status = MakeSealSignature(Ansi(eseal), Ansi(timeOrtsaurl), Ansi(dataSrc), Ansi(userstr), opt);
        // Only the key type, the option and the status are logged; the seal and the data are left
        // out, unlike the source text in SignData.
        KEYCTL_LOG("KeySore-SealSign", "KeyType=%d(1:RSA 2:SM2) opt=%d  return=%d", static_cast<int>(keyType_),
                   static_cast<int>(opt), static_cast<int>(status));
        return PutLong(status, pVal);
    }

    // lOpt bit 0: szSrc is Base64 of the data; bit 1: the data is a ready hash (SHA-1 for RSA, the
    // SM2 digest signed as it is). szOpt is not read.
    HRESULT STDMETHODCALLTYPE SignWithOpt(BSTR szSrc, LONG lOpt, BSTR, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (szSrc == nullptr) return PutLong(kMissingArgument, pVal);
        const std::string src = Ansi(szSrc);
        const bool base64 = (lOpt & kSignOptBase64) != 0;
        const bool hash = (lOpt & kSignOptHash) != 0;
        // Both stores take a ready hash as Base64. With lOpt 3 the text already is that and is
        // used unchanged; with lOpt 2 it is encoded below. Without the hash bit this string is not
        // used.
        std::string hashBase64 = src;
        if (hash && !base64)
            EncodeBase64Text(reinterpret_cast<const unsigned char*>(src.data()), static_cast<long>(src.size()),
                             hashBase64);
        LONG status = 0;
        if (rsa_) {
            if (hash) {
                status = rsa_->SignHash(hashBase64, kSha1Oid);
            } else if (base64) {
                // The RSA store's SignDataOpt takes raw bytes, so the Base64 is undone here; the
                // SM2 store's SignDataBase64 takes the text itself.
                const std::vector<unsigned char> data = DecodeBase64Bytes(src);
                status = rsa_->SignDataOpt(data.data(), data.size());
            } else {
                status = rsa_->SignDataOpt(reinterpret_cast<const unsigned char*>(src.data()), src.size());
            }
        } else if (sm2_) {
            if (hash) status = sm2_->SignHashBase64(hashBase64);
            else if (base64) status = sm2_->SignDataBase64(src);
            else status = sm2_->SignData(src);
        }
        return PutLong(status, pVal);
    }

private:
    // Checks that the seal belongs to this certificate, fills the structure, has the store sign
    // its encoded form, then puts the signature in and encodes the whole. The seal text is taken
    // by value because the codec wants a writable pointer.
    LONG MakeSealSignature(std::string sealText, const std::string& url, const std::string& data,
                           const std::string& property, LONG opt) {
        // The seal must be one of this certificate's: its first certificate, as Base64 without
        // line breaks, is the text the store was opened with. No PIN is asked before this.
        C_QOR_Seal seal;
        if (!sealText.empty()) seal.Ses_SetEncodeBase64(reinterpret_cast<unsigned char*>(sealText.data()));
        if (seal.Ses_Decode() != 0) return kSealNotDecodable;
        // Refers to memory held by seal, and its bytes are used again for SetSignCert, so seal
        // must outlive that use.
        const buffer_struct& signer = seal.Ses_GetSealStruct()->sealInfo.property.certList[0];
        std::string signerBase64;
        if (signer.data != nullptr && signer.len > 0) EncodeBase64Text(signer.data, signer.len, signerBase64);
        // The test for empty matters: a seal without a certificate would otherwise equal the empty
        // cert_ of a store that was never opened.
        if (signerBase64.empty() || signerBase64 != cert_) return kSealOfOtherCert;
        if (!rsa_ && !sm2_) return kSealKeyDidNotSign;

        C_QOR_SealSign sign;
        SYSTEMTIME now;
        GetLocalTime(&now);
        // Local time, not UTC, to the second; the milliseconds are dropped.
        _tagSES_DATETIME created{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
        sign.SetCreateTime(&created);

        std::vector<unsigned char> hash;
        if (opt == kSealOptHashGiven) {
            hash.assign(data.begin(), data.end());
        } else if (sm2_) {
            hash.resize(32);
            if (!Sm2DataHash(data, hash.data())) return kSealKeyDidNotSign;
        } else {
            // This SHA-256 is the data hash stored inside the structure. It is separate from the
            // SHA-1 of the RSA signature, which is made later over the encoded structure that
            // holds it.
            hash.resize(SHA256_DIGEST_LENGTH);
            SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hash.data());
        }
        sign.SetHash(hash.data(), static_cast<long>(hash.size()));

        CertFacts facts;
        ReadCertFacts(cert_, facts);
        // For SM2 the certificate's own algorithm is named, while RSA uses the fixed OID explained
        // at its constant.
        std::string algorithm = rsa_ ? std::string(kSha1WithRsaOid) : facts.algorithm;
        sign.SetSignAlgo(reinterpret_cast<unsigned char*>(algorithm.data()), static_cast<long>(algorithm.size()));
        // The certificate's DER is the seal's first certificate, which equals the store's text.
        sign.SetSignCert(signer.data, signer.len);
        sign.SetVerison(1);
        long sealLength = 0;
        unsigned char* sealDer = seal.Ses_GetEncode(&sealLength);
        sign.SetSealObject(sealDer, sealLength);
        std::string propertyText = property;
        sign.SetPropertyInfo(reinterpret_cast<unsigned char*>(propertyText.data()),
                             static_cast<long>(propertyText.size()));

        // The stamp covers SM3 of the data hash as stored, whichever way it was made; a service
        // that gives none leaves the signature without one.
        if (!url.empty()) {
            const std::string tsr = RequestSealTimeStamp(hash.data(), hash.size(), url);
            std::vector<unsigned char> token = DecodeBase64Bytes(tsr);
            if (!token.empty()) sign.SetTimeStamp(token.data(), static_cast<long>(token.size()));
        }

        long tbsLength = 0;
        // Called twice: with a null buffer to learn the size, then to fill it. Every field set
        // above must be in place by now, because these bytes are what gets signed and a later
        // change would not match the signature.
        if (sign.GetSignDerFromStruct(nullptr, &tbsLength) != 0 || tbsLength <= 0) return kSealSignNotEncoded;
        std::vector<unsigned char> tbs(static_cast<size_t>(tbsLength));
        if (sign.GetSignDerFromStruct(tbs.data(), &tbsLength) != 0) return kSealSignNotEncoded;
        std::string tbsBase64;
        EncodeBase64Text(tbs.data(), tbsLength, tbsBase64);

        // Both calls take Base64, hence the encoding just above. They are the same store methods
        // that SignDataEx uses when it works from text.
        const long signStatus = sm2_ ? sm2_->SignDataBase64(tbsBase64) : rsa_->SignDataEx(tbsBase64);
        if (signStatus != 0) return kSealKeyDidNotSign;
        // The store keeps its signature as Base64 text, while the structure takes the raw bytes.
        std::vector<unsigned char> signature = DecodeBase64Bytes(sm2_ ? sm2_->GetSignData() : rsa_->GetSignData());
        sign.SetSignData(signature.data(), static_cast<long>(signature.size()));
        if (sign.Encode() != 0) return kSealSignNotEncoded;
        long length = 0;
        const unsigned char* der = sign.GetEncode(&length);
        std::string result;
        EncodeBase64Text(der, length, result);
        // Replaces the bare signature the store has just made with the complete seal signature, so
        // that GetSignData returns the latter.
        if (sm2_) sm2_->SetSignData(std::move(result));
        else rsa_->SetSignData(std::move(result));
        return 0;
    }

    // SM3 of the data with the signer's public key and the default user ID, on the key; the
    // driver takes no empty input, so the digest of nothing is made here from the certificate.
    bool Sm2DataHash(const std::string& data, unsigned char digest[32]) {
        if (data.empty()) {
            const std::vector<unsigned char> der = DecodeBase64Bytes(cert_);
            unsigned char point[64];
            if (!CertPublicPoint(der.data(), der.size(), point)) return false;
            sm3_context ctx;
            // An SM2 digest starts with a hash over the user ID and the public key, so even empty
            // data needs the certificate's point and is not simply SM3 of nothing.
            SM2HashStart(kSM2DefaultUserId, sizeof kSM2DefaultUserId, point, &ctx);
            SM2HashFinish(&ctx, digest);
            return true;
        }
        // The driver's length is a 32-bit ULONG; a larger size would be cut by the cast below, and
        // only part of the data would be hashed.
        if (sm2_->Wrapper() == nullptr || data.size() > 0xffffffffu) return false;
        std::vector<BYTE> bytes(data.begin(), data.end());
        BYTE out[1024] = {};  // the wrapper copies what the driver gives
        ULONG outLength = 0;
        // An SM3 digest is 32 bytes, and the caller's buffer holds just that, so any other length
        // is refused before the copy.
        if (sm2_->Wrapper()->Digest(bytes.data(), static_cast<ULONG>(bytes.size()), out, &outLength) != 0 ||
            outLength != 32)
            return false;
        std::memcpy(digest, out, 32);
        return true;
    }

    // Shared by GetDecryptResult and GetDecB64. With no store open it gives an empty string.
    std::string DecryptResult() const {
        if (rsa_) return rsa_->GetDecryptResult();
        if (sm2_) return sm2_->GetDecryptResult();
        return {};
    }

    // A page names files by drive paths only (see vort::MapPageFilePath); a refused path leaves
    // everything untouched, the receiving folders included.
    static bool PagePathsAllowed(std::initializer_list<std::string> paths) {
        // Filled by PageFilePath but not used afterwards: only the verdict counts here, and
        // callers go on with the page's own path. One refused path refuses the whole list.
        std::string host;
        for (const std::string& path : paths)
            if (!PageFilePath(path, host)) return false;
        return true;
    }

    // The input file, opened for reading only (a missing file stays missing); it is read in pieces.
    static LONG OpenInput(const std::string& path, PieceFile& file) {
        // A missing file and an empty one give the same code, kSm2InputEmpty; one that is refused
        // or cannot be opened gives kSm2FileNotOpened.
        switch (file.Open(path)) {
            case FileRead::Missing: return kSm2InputEmpty;
            case FileRead::NotOpened:
            case FileRead::Refused: return kSm2FileNotOpened;
            case FileRead::Ok: break;
        }
        return file.size() == 0 ? kSm2InputEmpty : 0;
    }

    // Shared body of SM2SignFileEx and SM2EncSignFileEx; envelope chooses between signing alone
    // and the enveloped form. Both paths are checked before the input is opened, and an input
    // error is reported even when no SM2 store is open.
    HRESULT WriteContainer(BSTR inputFile, BSTR outputFile, bool envelope, LONG* pVal) {
        if (pVal == nullptr) return E_POINTER;
        if (inputFile == nullptr || outputFile == nullptr) return PutLong(kMissingArgument, pVal);
        const std::string output = Ansi(outputFile), inputPath = Ansi(inputFile);
        if (!PagePathsAllowed({inputPath, output})) return PutLong(kSm2FileNotOpened, pVal);
        PieceFile input;
        LONG status = OpenInput(inputPath, input);
        if (status != 0 || !sm2_) return PutLong(status, pVal);
        status = envelope ? sm2_->EnvelopeFileStream(input, output) : sm2_->SignFileStream(input, output);
        // Goes to an attached debugger only. A file that could not be opened is left out, and the
        // page learns of either failure from the status.
        if (status != 0 && status != kSm2FileNotOpened) OutputDebugStringA("verify error\n");
        return PutLong(status, pVal);
    }

    // After Init this is read only for log lines; the branches follow the two store pointers.
    LONG keyType_ = 0;
    LONG certUsage_ = 0;
    std::string signCopy_;
    std::string cert_;
    LONG initialised_ = 0;
    std::string reserved_;
    std::string encResult_;
    // Kept because the RSA SetWorkPin needs the name after Init; the RSA store itself is opened
    // without it.
    std::string cspName_;
    // At most one of these two is set after Init. Each owns its store, so a new Init or the end of
    // this object releases it together with the results it holds.
    std::unique_ptr<SM2Store> sm2_;
    std::unique_ptr<RSAKeyStore> rsa_;
};

}  // namespace

// The class sits in an unnamed namespace, so other source files can reach it only through this
// function and its interfaces.
HRESULT CreateKeyStore(IUnknown* outer, REFIID riid, void** ppv) { return CKeyStore::Create(outer, riid, ppv); }

}  // namespace keyctl
