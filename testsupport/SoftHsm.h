// SoftHSM2 as the PKCS#11 token of the tests. SoftHsmTokens writes a configuration whose token
// folder lies under the test's machine root and points SOFTHSM2_CONF at it; it initialises tokens
// in a chosen slot order and fills them (RSA key pairs, certificate objects with CKA_ID) through
// the PKCS#11 API of the module itself, no command tools. The code under test reaches the module
// as a file in the system directory named in "P11_SKF.ini" (InstallP11Module, WriteP11SkfIni).
//
// Each call loads the module, initialises it, does its work and finalises it again, so the code
// under test later finds the tokens as a fresh process would. A call made while the code under
// test holds the module initialised works inside that initialisation and leaves it alone.
#pragma once

#include <p11-kit/pkcs11.h>

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vort::test {

// The SoftHSM2 module of this machine.
std::string SoftHsmModulePath();

// A module of devices/p11doubles, by target name: "p11_pinlocked" (C_Login answers
// CKR_PIN_INCORRECT, then CKR_PIN_LOCKED), "p11_nofunctionlist" (no C_GetFunctionList),
// "p11_alreadyinit" (C_Initialize answers CKR_CRYPTOKI_ALREADY_INITIALIZED), "p11_findfails"
// (C_FindObjects answers CKR_DEVICE_ERROR), "p11_slotshim" (SoftHSM2 with its slots numbered
// 0..n-1, so that 16-bit slot numbers reach them), "p11_vendorcode" (C_Initialize answers
// CKR_VENDOR_DEFINED). Each forwards the rest to SoftHSM2.
std::string P11DoublePath(const std::string& name);

// Puts a module into the system directory under fileName (a link to modulePath).
bool InstallP11Module(const std::string& fileName, const std::string& modulePath = SoftHsmModulePath());

// Writes "P11_SKF.ini" in the system directory: "DeviceCount" and one "Device_<n>" section with
// "DLLName" per file name, in order.
void WriteP11SkfIni(const std::vector<std::string>& fileNames);

// A key pair made on a token: the CKA_ID of both halves and the key as OpenSSL sees it (the
// public key; the private key too when it was made exportable).
struct P11KeyPair {
    std::vector<uint8_t> id;
    std::shared_ptr<EVP_PKEY> key;
};

class SoftHsmTokens {
public:
    static constexpr const char* kSoPin = "87654321";

    explicit SoftHsmTokens(const std::filesystem::path& root);
    ~SoftHsmTokens();
    SoftHsmTokens(const SoftHsmTokens&) = delete;
    SoftHsmTokens& operator=(const SoftHsmTokens&) = delete;

    const std::filesystem::path& tokenFolder() const { return tokens_; }

    // Initialises one token per label, each with the user PIN; the token of labels[i] lies in
    // slot i of the list of initialised tokens (SoftHSM2 orders slots by token serial, so the
    // labels are given once the order is known). SoftHSM2's spare uninitialised slot comes last.
    bool InitTokens(const std::vector<std::string>& labels, const std::string& userPin);

    // An RSA key pair on the token (private key: sign, decrypt, unwrap; public key: verify,
    // encrypt, wrap; both token objects with the same CKA_ID and label). An exportable pair's
    // private key is not sensitive, so that OpenSSL can check what the token did with it.
    P11KeyPair GenerateRsaKeyPair(const std::string& token, const std::vector<uint8_t>& id, int bits,
                                  bool exportable = false, const std::string& label = "key");

    // A certificate object (CKC_X_509, token, public) with CKA_ID, CKA_LABEL, CKA_VALUE and, when
    // the bytes are a certificate, its subject, issuer and serial number.
    bool AddCertificate(const std::string& token, const std::vector<uint8_t>& id, const std::vector<uint8_t>& der,
                        const std::string& label = "cert");

    // A data object (CKO_DATA, token, the module's default privacy) with a label and a value.
    bool AddDataObject(const std::string& token, const std::string& label, const std::string& value);
    // The token's data objects as seen by the logged-in user: (label, value), sorted.
    std::vector<std::pair<std::string, std::string>> DataObjects(const std::string& token);

    // Number of token objects of a class on the token.
    int CountObjects(const std::string& token, CK_OBJECT_CLASS cls);

    // C_Login of the user with the PIN on the token (then logged out): the module's answer.
    CK_RV UserLogin(const std::string& token, const std::string& pin);

    // The user PIN the tokens were initialised with.
    const std::string& userPin() const { return userPin_; }

private:
    std::filesystem::path tokens_;
    std::string oldConf_;
    bool hadConf_ = false;
    std::string userPin_;
};

}  // namespace vort::test
