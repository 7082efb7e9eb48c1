// Issued certificates onto the key: the signing certificate alone, the encryption certificate
// after the key management centre's encrypted key pair, in the session-key form or as an SM2
// envelope that also needs the certificate's public key. Everything goes into the engine's
// current container. The texts that carry key material (the encrypted session key and key pair,
// or a clear key pair) are passed on and never logged; decoded copies are wiped.
#include "enrolhost/QORECCEnroll.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "enrolhost/CspCall.h"
#include "enrolhost/EnrollUtil.h"
#include "enrolhost/skf/SKF_HandlerImp.h"

namespace QORIPC {

using namespace enrolhost;

namespace {

// Bytes decoded from Base64, wiped when they go.
struct SecretBytes {
    std::vector<uint8_t> bytes;
    ~SecretBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    const uint8_t* data() const { return bytes.empty() ? nullptr : bytes.data(); }
    uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
};

void DecodeBase64(const std::u16string& text, SecretBytes& out) {
    CBase64Coder coder;
    uint32_t length = 0;
    const uint8_t* bytes = coder.Decode(text.c_str(), &length);
    if (bytes && length) out.bytes.assign(bytes, bytes + length);
    // The coder keeps its own copy until it goes.
    if (bytes && length) OPENSSL_cleanse(const_cast<uint8_t*>(bytes), length);
}

// The end-entity certificate of a message (or of a lone certificate) into m_CertObj. The object is
// emptied first: a text without a certificate must not leave the one read before in its place,
// to be written onto the key as if it had come now.
uint32_t ReadP7B(CCertOper& op, const std::u16string& text) {
    op.m_CertObj.Free();
    return op.GetCertFromP7B(text);
}

// The engine's current container, opened afresh: what an earlier operation left open (a decryption
// keeps its container open) is closed first, so that nothing is written into another container.
// The signing-certificate step of an encryption installation reopens the same container.
uint32_t OpenCurrentContainer(CQORECCEnroll& engine) {
    if (uint32_t rv = engine.ConfirmContainer(engine.CurrentContainerName(), enrolhost::CContainerConsent::Use::Install,
                                              "QORIPC::CQORECCEnroll::OpenCurrentContainer", __LINE__))
        return rv;
    engine.m_QORUSBKEYHandler->Close();
    return engine.OpenKey(engine.CurrentContainerName(), 0);
}

// What both encryption installations do around the key pair's import: the current container
// opened, the import, the certificate written with the key spec by InstallSignCert (which opens the
// container again), and the key closed on every path. 0 or the first failure's code.
template <class Import>
uint32_t InstallAroundImport(CQORECCEnroll& engine, const std::u16string& p7b, uint16_t keySpec, Import import) {
    uint32_t rv = OpenCurrentContainer(engine);
    if (rv == 0) rv = import();
    if (rv == 0) rv = engine.InstallSignCert(p7b, keySpec);
    engine.m_QORUSBKEYHandler->Close();
    return rv;
}

}  // namespace

uint32_t CQORECCEnroll::installCertToUSBKEY(uint16_t keySpec, const BYTE* der, uint32_t length) {
    static const char* const kFn = "QORIPC::CQORECCEnroll::installCertToUSBKEY";
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler(kFn, __LINE__); rv != 0) return Caught(rv, kFn, __LINE__);
    if (uint32_t rv = m_QORUSBKEYHandler->ImportCertFile(der, length, keySpec == AT_SIGNATURE); rv != 0)
        return Caught(rv, kFn, __LINE__);
    return 0;
}

uint32_t CQORECCEnroll::InstallSignCert(const std::u16string& p7b, uint16_t keySpec) {
    static const char* const kFn = "QORIPC::CQORECCEnroll::InstallSignCert";
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler(kFn, __LINE__); rv != 0) return Caught(rv, kFn, __LINE__);
    auto install = [&]() -> uint32_t {
        if (uint32_t rv = OpenCurrentContainer(*this); rv != 0) return Caught(rv, kFn, __LINE__);
        if (uint32_t rv = ReadP7B(*this, p7b); rv != 0) return Caught(rv, kFn, __LINE__);
        PCCERT_CONTEXT cert = m_CertObj.GetContext();
        if (!cert) return Caught(CERTOPER_E_NO_CERT, kFn, __LINE__);
        if (uint32_t rv = installCertToUSBKEY(keySpec, cert->pbCertEncoded, cert->cbCertEncoded); rv != 0)
            return Caught(rv, kFn, __LINE__);
        return 0;
    };
    const uint32_t rv = install();
    m_QORUSBKEYHandler->Close();
    return rv;
}

uint32_t CQORECCEnroll::importPrivateKeyToUSBKEY(const std::u16string& encSessionKey,
                                                 const std::u16string& sessionKeyType,
                                                 const std::u16string& encKeyPair, uint16_t, uint8_t standard,
                                                 const BYTE* publicKey, uint32_t publicKeyLength) {
    static const char* const kFn = "QORIPC::CQORECCEnroll::importPrivateKeyToUSBKEY";
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler(kFn, __LINE__); rv != 0) return Caught(rv, kFn, __LINE__);
    // A decimal text read as atol reads it: leading digits, 0 when there are none.
    const uint32_t algorithm = static_cast<uint32_t>(std::atol(AnsiText(sessionKeyType).c_str()));
    SecretBytes sessionKey, keyPair;
    if (!encSessionKey.empty()) DecodeBase64(encSessionKey, sessionKey);
    DecodeBase64(encKeyPair, keyPair);
    if (keyPair.bytes.empty()) {
        if (m_pLog) m_pLog->Write("smartEncryptPrivateKey.GetSize() == 0", nullptr, "QORECCEnroll", kFn, __LINE__);
        return Caught(ECCENROLL_EMPTY_KEY_PAIR, kFn, __LINE__);
    }
    m_QORUSBKEYHandler->SetDevName(AnsiText(CurrentKeyName()).c_str());
    // The key spec plays no part: the handler imports the pair as the container's encryption pair.
    const uint32_t rv =
        standard ? m_QORUSBKEYHandler->ImportEncryptKeyStand(algorithm, sessionKey.data(), sessionKey.size(),
                                                             keyPair.data(), keyPair.size(), publicKey, publicKeyLength)
                 : m_QORUSBKEYHandler->ImportEncryptKey(algorithm, sessionKey.data(), sessionKey.size(), keyPair.data(),
                                                        keyPair.size());
    if (rv != 0) return Caught(rv, kFn, __LINE__);
    return 0;
}

uint32_t CQORECCEnroll::InstallEncCert(const std::u16string& encSessionKey, const std::u16string& sessionKeyType,
                                       const std::u16string& encKeyPair, const std::u16string& p7b, uint16_t keySpec) {
    static const char* const kFn = "QORIPC::CQORECCEnroll::InstallEncCert";
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler(kFn, __LINE__); rv != 0) return Caught(rv, kFn, __LINE__);
    const uint32_t rv = InstallAroundImport(*this, p7b, keySpec, [&] {
        return importPrivateKeyToUSBKEY(encSessionKey, sessionKeyType, encKeyPair, keySpec, 0, nullptr, 0);
    });
    return rv != 0 ? Caught(rv, kFn, __LINE__) : 0;
}

uint32_t CQORECCEnroll::InstallEncCertStand(const std::u16string& encSessionKey, const std::u16string& sessionKeyType,
                                            const std::u16string& encKeyPair, const std::u16string& p7b,
                                            uint16_t keySpec) {
    static const char* const kFn = "QORIPC::CQORECCEnroll::InstallEncCertStand";
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler(kFn, __LINE__); rv != 0) return Caught(rv, kFn, __LINE__);
    const uint32_t rv = InstallAroundImport(*this, p7b, keySpec, [&]() -> uint32_t {
        // The envelope needs the certificate's public key: the content of its BIT STRING, 04 | X | Y.
        if (uint32_t read = ReadP7B(*this, p7b); read != 0) return read;
        const uint32_t length = m_CertObj.GetPublicKey(nullptr, 0);
        std::vector<BYTE> publicKey;
        try {
            publicKey.assign(length, 0);
        } catch (const std::bad_alloc&) {
            return ECCENROLL_NO_MEMORY;
        }
        if (length == 0 || m_CertObj.GetPublicKey(publicKey.data(), length) == 0) return ECCENROLL_NO_PUBLIC_KEY;
        return importPrivateKeyToUSBKEY(encSessionKey, sessionKeyType, encKeyPair, keySpec, 1, publicKey.data(),
                                        length);
    });
    return rv != 0 ? Caught(rv, kFn, __LINE__) : 0;
}

}  // namespace QORIPC
