// CVORT_CryptoCtrl: the PIN set on the provider of a certificate's private key, and the refusals
// of the key vendors' providers decoded by provider name:
//   - eSafe returns a value of its own from the set-parameter call: 0xC0 | tries left, or 29
//     for a locked PIN;
//   - HengBao and Tendyron refuse with false and tell the tries left (0x4444: locked) in their
//     parameter 0x5001.
// A refusal never reads as success: no tries left and a vendor value of 0 or below are failures
// as well. The PIN itself goes to the provider only; no text made here holds it.
//
// A PIN the key refused is told apart from the other failures (a key that is gone, a provider
// that cannot be reached): only a refusal wipes the stored user PIN, so that no later operation
// sets it again and spends another of the key's tries, while a correct PIN outlives a removed key.
#include "VORT_CryptoCtrl.h"

#include "CryptoCtrlErrors.h"

#include "cryptoClass/stdCertBasic.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

using namespace cryptoctl;

namespace {

constexpr char kESafe[] = "eSafe Cryptographic Service Provider v2.0";
constexpr char kHengBao[] = "HengBao UranuSafe CSP V1.0";
constexpr char kTendyron[] = "Tendyron OnKey193 CSP VORT v1.0";

constexpr std::uint32_t kESafeWrongPin = 0xC0;  // high nibble; the low one counts the tries left
constexpr std::int32_t kESafeLocked = 29;
constexpr DWORD kTriesLeftParam = 0x5001;
constexpr DWORD kVendorLocked = 0x4444;

// The SKF interface's PIN answers, which providers over an SKF driver pass on as their error.
constexpr DWORD kSkfPinIncorrect = 0x0A000024;
constexpr DWORD kSkfPinLocked = 0x0A000025;
constexpr DWORD kSkfPinInvalid = 0x0A000026;
constexpr DWORD kSkfPinLengthRange = 0x0A000027;

// Smallest buffer of a PIN: replacing a PIN of usual length reuses and overwrites it.
constexpr std::size_t kMinPinBuffer = 64;

}  // namespace

PinText::~PinText() {
    if (data_ != nullptr) OPENSSL_cleanse(data_, capacity_);
    delete[] data_;
}

void PinText::Assign(const char* pin) {
    const std::size_t n = pin != nullptr ? strlen(pin) : 0;
    if (data_ != nullptr) OPENSSL_cleanse(data_, capacity_);
    size_ = 0;
    if (n + 1 > capacity_) {
        delete[] data_;
        data_ = nullptr;
        capacity_ = 0;
        if (n == 0) return;
        const std::size_t size = n + 1 > kMinPinBuffer ? n + 1 : kMinPinBuffer;
        data_ = new (std::nothrow) char[size]();
        if (data_ == nullptr) return;
        capacity_ = size;
    }
    if (n > 0) memcpy(data_, pin, n);
    size_ = n;
}

bool CVORT_CryptoCtrl::IsWrongPinError(DWORD error) {
    switch (error) {
        case static_cast<DWORD>(SCARD_W_WRONG_CHV):
        case static_cast<DWORD>(SCARD_W_CHV_BLOCKED):
        case kSkfPinIncorrect:
        case kSkfPinLocked:
        case kSkfPinInvalid:
        case kSkfPinLengthRange:
            return true;
        default:
            return false;
    }
}

std::int32_t CVORT_CryptoCtrl::VerifyCertPin(const CERT_CONTEXT* cert, const char* pin, DWORD param, bool* refused) {
    if (refused != nullptr) *refused = false;
    ClearError();
    FreeTemp();
    if (cert == nullptr) return Fail(kParam, kTxtCertObjectEmpty);
    if (pin == nullptr || pin[0] == 0) return Fail(kParam, kTxtPinEmpty);
    stdCertBasic basic;
    std::string provider, container;
    unsigned long keySpec = 0, providerType = 0;
    if (!basic.GetCertProviderProperty(cert, provider, container, &keySpec, &providerType)) {
        // A certificate without the property leaves the library no code of its own.
        const std::int32_t code = static_cast<std::int32_t>(basic.GetErrorCode());
        return Fail(code != 0 ? code : kNotInitialized, kTxtProviderPropertyFailed);
    }
    HCRYPTPROV prov = 0;
    DWORD acquiredSpec = 0;
    BOOL callerFrees = FALSE;
    if (!CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &prov, &acquiredSpec, &callerFrees))
        return FailSystem(kTxtNoPrivateKeyMaybe);

    const BOOL answer = CryptSetProvParam(prov, param, reinterpret_cast<const BYTE*>(pin), 0);
    const DWORD error = answer != TRUE ? GetLastError() : 0;
    bool wrongPin = IsWrongPinError(error);
    std::int32_t code = 0;
    if (answer != TRUE) {
        if (provider == kESafe) {
            const std::uint32_t r = static_cast<std::uint32_t>(answer);
            const std::int32_t tries = static_cast<std::int32_t>(r & 0x0F);
            wrongPin = wrongPin || (r & 0xF0) == kESafeWrongPin || static_cast<std::int32_t>(r) == kESafeLocked;
            if ((r & 0xF0) == kESafeWrongPin && tries > 0) {
                code = Fail(tries, Format(kFmtPinTriesLeft, tries).c_str());
            } else if ((r & 0xF0) == kESafeWrongPin || static_cast<std::int32_t>(r) == kESafeLocked) {
                // No tries left is a locked PIN, not an accepted one.
                code = Fail(kESafeLocked, Format(kFmtPinLocked, kESafeLocked, static_cast<unsigned>(kESafeLocked)).c_str());
            } else {
                code = r != 0 ? static_cast<std::int32_t>(r) : kPinRefused;
                code = Fail(code, Format(kFmtPinFailed, code, static_cast<unsigned>(code)).c_str());
            }
        } else if (provider == kHengBao || provider == kTendyron) {
            DWORD left = 0, size = sizeof left;
            if (!CryptGetProvParam(prov, kTriesLeftParam, reinterpret_cast<BYTE*>(&left), &size, 0) || size != sizeof left) {
                code = Fail(kPinRefused, Format(kFmtPinParamUnknown, kPinRefused, static_cast<unsigned>(kPinRefused)).c_str());
            } else if (left == kVendorLocked) {
                wrongPin = true;
                code = static_cast<std::int32_t>(left);
                code = Fail(code, Format(kFmtPinLocked, code, static_cast<unsigned>(code)).c_str());
            } else if (static_cast<std::int32_t>(left) > 0) {
                wrongPin = true;
                code = static_cast<std::int32_t>(left);
                code = Fail(code, Format(kFmtPinTriesLeft, code).c_str());
            } else {
                // No count of tries: a refusal all the same.
                code = Fail(kPinRefused, Format(kFmtPinFailed, kPinRefused, static_cast<unsigned>(kPinRefused)).c_str());
            }
        } else {
            code = Fail(kPinRefused, Format(kFmtPinFailed, kPinRefused, static_cast<unsigned>(kPinRefused)).c_str());
        }
    }
    if (callerFrees) CryptReleaseContext(prov, 0);
    if (refused != nullptr) *refused = code != 0 && wrongPin;
    return code;
}

std::int32_t CVORT_CryptoCtrl::SetUserPinOnKey(const CERT_CONTEXT* cert, bool* refused) {
    if (refused != nullptr) *refused = false;
    if (m_UserPin.empty()) return 0;
    bool wrongPin = false;
    const std::int32_t code = VerifyCertPin(cert, m_UserPin.c_str(), PP_SIGNATURE_PIN, &wrongPin);
    if (wrongPin) m_UserPin.Assign(nullptr);
    if (refused != nullptr) *refused = wrongPin;
    return code;
}
