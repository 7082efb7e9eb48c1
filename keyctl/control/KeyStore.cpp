// KeyStore: one certificate and its private key for a page. It holds an RSA key store (CSP and
// the user's "MY" store) or an SM2 key store (SKF driver), chosen by the certificate's type as the
// library's own Cert object reads it, and dispatches most methods on that type.
#include <windows.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Base64Text.h"
#include "FileBytes.h"
#include "FileLogger.h"
#include "KeyCtlTypeLib.h"
#include "KeyStoreHelpers.h"
#include "PinBlob.h"
#include "RSAKeyStore.h"
#include "SM2Store.h"
#include "keyctl/SM2Verify.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"

namespace keyctl {

namespace {

constexpr LONG kKeyRsa = 1;
constexpr LONG kKeySm2 = 2;
constexpr LONG kNoKeyType = 30001;
constexpr LONG kSm2DataNotVerified = 0x4000000e;
constexpr LONG kArgumentNotBase64 = 0x2000000e;

class CKeyStore : public ScriptObject<CKeyStore, IKeyStore, IID_IKeyStore> {
public:
    KEYCTL_OBJECT

    ~CKeyStore() override { GMKeyWipe(pin_); }

    HRESULT STDMETHODCALLTYPE Init(BSTR cspName, BSTR Cert, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (cspName == nullptr || Cert == nullptr) return PutLong(kMissingArgument, pVal);
        cspName_ = Ansi(cspName);
        const std::string cert = Ansi(Cert);
        CertFacts facts;
        ReadCertFacts(cert, facts);
        keyType_ = facts.type;
        certUsage_ = facts.usage;
        cert_ = cert;
        KEYCTL_LOG("KeySore-Init", "KeyType=%d(1:RSA 2:SM2) szCertBody=%s", static_cast<int>(keyType_), cert_.c_str());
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
            status = RSAKeyStore::SetWorkPin(cspName_, pin);
        } else if (sm2_) {
            // The PIN is proved at once by a signature of "1", which asks in the dialog when it is empty.
            GMKeyWipe(pin_);
            pin_ = pin;
            sm2_->SetPin(pin);
            status = sm2_->SignData("1");
        }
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

    HRESULT STDMETHODCALLTYPE SM2VerifySignFileEx(BSTR szEvpFile, BSTR szSrcFile, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (szEvpFile == nullptr || szSrcFile == nullptr) return PutLong(kMissingArgument, pVal);
        std::vector<unsigned char> container;
        LONG status = ReadInput(Ansi(szEvpFile), container);
        if (status == 0 && sm2_) status = sm2_->VerifyFile(container.data(), container.size(), Ansi(szSrcFile));
        return PutLong(status, pVal);
    }

    HRESULT STDMETHODCALLTYPE SM2VfyDecFileEx(BSTR szEvpFile, BSTR szSrcFile, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (szEvpFile == nullptr || szSrcFile == nullptr) return PutLong(kMissingArgument, pVal);
        return PutLong(sm2_ ? sm2_->OpenEnvelopeFile(Ansi(szEvpFile), Ansi(szSrcFile)) : 0, pVal);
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

    HRESULT STDMETHODCALLTYPE SM2SignDataStr(BSTR inputStr, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (inputStr == nullptr) return PutLong(kMissingArgument, pVal);
        if (!sm2_) return PutLong(0, pVal);
        const std::string text = Ansi(inputStr);
        std::vector<unsigned char> container;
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
        if (rsa_) status = rsa_->DecryptForUsage(static_cast<int>(certUsage_), text);
        else if (sm2_) status = sm2_->DecryptBase64(text);
        return PutLong(status, pVal);
    }

    HRESULT STDMETHODCALLTYPE GetDecryptResult(BSTR* pVal) override { return PutText(DecryptResult(), pVal); }

    HRESULT STDMETHODCALLTYPE SM2VerifyDataB64(BSTR szSrcDataB64, LONG srcDataLen, BSTR szSignData, BSTR szCertPem,
                                               LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (szSrcDataB64 == nullptr || szSignData == nullptr || szCertPem == nullptr)
            return PutLong(kArgumentNotBase64, pVal);
        return PutLong(VerifySm2DataB64(Ansi(szSrcDataB64), srcDataLen, Ansi(szSignData), Ansi(szCertPem)), pVal);
    }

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

    HRESULT STDMETHODCALLTYPE SetPasswordEncode(BSTR str) override {
        if (str == nullptr || !sm2_) return S_OK;
        std::string pin;
        if (OpenPinBlob(Ansi(str), pin)) {
            GMKeyWipe(pin_);
            pin_ = pin;
            sm2_->SetPin(pin);
        }
        GMKeyWipe(pin);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetKeySN(BSTR* pVal) override { return PutText(sm2_ ? sm2_->GetKeySN() : "", pVal); }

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
            *pVal = VerifySm2Data(Ansi(text), Ansi(sigdata), cert, opt) ? 0 : kSm2DataNotVerified;
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE VerifyDataMessage(BSTR sigmessageb64, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (sigmessageb64 == nullptr) return PutLong(kMissingArgument, pVal);
        PauseBeforeVerify();
        return PutLong(RSAKeyStore::VerifyMessage(Ansi(sigmessageb64)), pVal);
    }

    HRESULT STDMETHODCALLTYPE SignDataEx(BSTR input, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (input == nullptr) return PutLong(kMissingArgument, pVal);
        const std::string text = Ansi(input);
        KEYCTL_LOG("KeySore-SignData", "KeyType=%d(1:RSA 2:SM2) src=%s", static_cast<int>(keyType_), text.c_str());
        LONG status = 0;
        if (rsa_) status = rsa_->SignDataEx(text);
        else if (sm2_) status = sm2_->SignDataBase64(text);
        return PutLong(status, pVal);
    }

    HRESULT STDMETHODCALLTYPE VerifyDataEx(BSTR, BSTR, BSTR, LONG, LONG*) override { return S_OK; }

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
            status = DecodeExtEncValue(text, inputLen, value);
            if (status == 0) {
                std::vector<unsigned char> blob;
                status = sm2_->EncryptForCert(value.data(), cert, blob);
                encResult_.clear();
                if (status == 0) EncodeBase64Text(blob.data(), static_cast<long>(blob.size()), encResult_);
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
            long length = static_cast<long>(blob.size());
            if (!DecodeBase64TableText(text, blob.data(), &length)) length = 0;
            status = sm2_->DecryptBlob(blob.data(), static_cast<size_t>(length));
        }
        return PutLong(status, pVal);
    }

    HRESULT STDMETHODCALLTYPE GetDecB64(BSTR* pVal) override { return PutText(DecryptResult(), pVal); }
    HRESULT STDMETHODCALLTYPE GetEncCert(BSTR* pVal) override { return PutText(sm2_ ? sm2_->GetEncCert() : "", pVal); }

    // Seal signing is served by a later part of the control.
    HRESULT STDMETHODCALLTYPE SealSign(BSTR, BSTR, BSTR, BSTR, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SignWithOpt(BSTR, LONG, BSTR, LONG*) override { return E_NOTIMPL; }

private:
    std::string DecryptResult() const {
        if (rsa_) return rsa_->GetDecryptResult();
        if (sm2_) return sm2_->GetDecryptResult();
        return {};
    }

    // The whole input file, opened for reading only: a missing file stays missing.
    static LONG ReadInput(const std::string& path, std::vector<unsigned char>& bytes) {
        switch (ReadFileBytes(path, bytes)) {
            case FileRead::Missing: return kSm2InputEmpty;
            case FileRead::NotOpened: return kSm2FileNotOpened;
            case FileRead::Ok: break;
        }
        return bytes.empty() ? kSm2InputEmpty : 0;
    }

    HRESULT WriteContainer(BSTR inputFile, BSTR outputFile, bool envelope, LONG* pVal) {
        if (pVal == nullptr) return E_POINTER;
        if (inputFile == nullptr || outputFile == nullptr) return PutLong(kMissingArgument, pVal);
        const std::string output = Ansi(outputFile);
        std::vector<unsigned char> input;
        LONG status = ReadInput(Ansi(inputFile), input);
        if (status != 0 || !sm2_) return PutLong(status, pVal);
        std::vector<unsigned char> container;
        status = envelope ? sm2_->EnvelopeFile(input.data(), input.size(), container)
                          : sm2_->SignFile(input.data(), input.size(), output, container);
        input = std::vector<unsigned char>();
        if (status != 0) {
            OutputDebugStringA("verify error\n");
            return PutLong(status, pVal);
        }
        if (!WriteFileBytes(output, container.data(), container.size())) status = kSm2FileNotOpened;
        return PutLong(status, pVal);
    }

    LONG keyType_ = 0;
    LONG certUsage_ = 0;
    std::string signCopy_;
    std::string cert_;
    LONG initialised_ = 0;
    std::string reserved_;
    std::string pin_;
    std::string encResult_;
    std::string cspName_;
    std::unique_ptr<SM2Store> sm2_;
    std::unique_ptr<RSAKeyStore> rsa_;
};

}  // namespace

HRESULT CreateKeyStore(IUnknown* outer, REFIID riid, void** ppv) { return CKeyStore::Create(outer, riid, ppv); }

}  // namespace keyctl
