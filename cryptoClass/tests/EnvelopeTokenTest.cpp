// CCryptMessage opening envelopes whose recipient key lives on the vendor token and cannot be
// exported: envelopes made by `openssl cms -encrypt` and by the class itself, the token's PIN.
#include "cryptoClass/CryptMessage.h"

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "vort/crypt/ProviderRegistry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using vort::test::RunProgram;
using vort::test::TestPki;

namespace {

using Bytes = std::vector<uint8_t>;
// Registration, the token's user folder and every acquire call in this fixture use this one
// string. They have to agree, or the key would be looked for under another provider.
const char kVendor[] = "ZGHD Cryptographic Service Provider v1.0 For VORT";
const char kPin[] = "135790";

std::string Text(const CCryptMessage& m) { return std::string(reinterpret_cast<char*>(m.m_pbData), m.m_dwDataLen); }

// Sets up a token whose key exchange key cannot be exported. An envelope opens only if the class
// lets the provider do the key operation, since the key cannot be read out.
class EnvelopeToken : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        const std::string lib = std::string(VORT_BINARY_DIR) + "/lib/vendorcsp/VortTokenCsp.dll";
        // A skip in SetUp passes over the test body, but TearDown still runs, with cert_ still
        // null.
        if (!std::filesystem::exists(lib)) GTEST_SKIP() << "vendor token provider not built";
        ASSERT_EQ(0u, vort::crypt::RegisterProvider(kVendor, PROV_RSA_FULL, lib));
        // Loads the library directly to reach VortTokenInit, an export outside the CryptoAPI
        // calls. The token has to be initialised with its PIN before InstallInMy can put a key on
        // it.
        HMODULE h = LoadLibraryA(lib.c_str());
        ASSERT_NE(nullptr, h);
        using InitFn = DWORD (*)(const char*, const char*, DWORD);
        auto init = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetProcAddress(h, "VortTokenInit")));
        ASSERT_NE(nullptr, init);
        ASSERT_EQ(0u, init(vort::crypt::ProviderUserFolder(kVendor).c_str(), kPin, 5));
        cert_ = vort::test::InstallInMy(pki.enc, "cc-token-xchg", AT_KEYEXCHANGE, kVendor, PROV_RSA_FULL, kPin);
        ASSERT_NE(nullptr, cert_) << std::hex << GetLastError();
        // The same key again, not exportable: the token will not let it out.
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(CryptAcquireContextA(&prov, "cc-token-xchg", kVendor, PROV_RSA_FULL, 0));
        std::vector<uint8_t> blob = vort::test::PrivateKeyBlob(pki.enc.key.get(), CALG_RSA_KEYX);
        HCRYPTKEY k = 0;
        // Flags 0 leave out CRYPT_EXPORTABLE. The import goes to the same container and replaces
        // its key exchange key, so the certificate's link in "MY" still leads to the right key.
        ASSERT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k));
        DWORD n = 0;
        // Asking for the size alone is enough to provoke the refusal; no buffer is needed.
        EXPECT_FALSE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY_STATE), GetLastError());
        CryptDestroyKey(k);
        CryptReleaseContext(prov, 0);
        dir_ = root() / "files";
        pki.WriteFiles(dir_, pki.enc);
    }
    void TearDown() override {
        if (cert_ != nullptr) CertFreeCertificateContext(cert_);
    }

    // Hands a PIN to the token as the library's callers do; 0 or the token's code.
    DWORD PresentPin(const char* pin) {
        HCRYPTPROV h = 0;
        // Opens the provider without a key container. The handle is closed before the class runs,
        // so the effect of the PIN has to be kept by the token and not by this handle.
        if (!CryptAcquireContextA(&h, nullptr, kVendor, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return GetLastError();
        // The error is fetched before CryptReleaseContext, which could overwrite it.
        DWORD err = CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0) ? 0 : GetLastError();
        CryptReleaseContext(h, 0);
        return err;
    }

    Bytes OpensslEnvelope(const std::string& text) {
        vort::test::WriteFileBytes(dir_ / "plain.txt", text);
        // ASSERT macros cannot be used in a function that returns a value. A failed run is
        // recorded here, and the callers stop if the result is empty.
        EXPECT_EQ(0, RunProgram({"openssl", "cms", "-encrypt", "-binary", "-des3", "-outform", "DER", "-in",
                                 (dir_ / "plain.txt").string(), "-out", (dir_ / "env.der").string(),
                                 (dir_ / "enc.pem").string()}));
        std::ifstream f(dir_ / "env.der", std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(f)), {});
    }

    const TestPki& pki = TestPki::Get();
    PCCERT_CONTEXT cert_ = nullptr;
    std::filesystem::path dir_;
};

TEST_F(EnvelopeToken, OpensslEnvelopeOpensWithTheTokenKey) {
    const std::string text = "给令牌持有人 for the token holder";
    Bytes env = OpensslEnvelope(text);
    ASSERT_FALSE(env.empty());

    CCryptMessage m;
    // Opens through a store handle first and by store name further down, so both entry points are
    // tried with the token's key.
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    const CERT_CONTEXT* recip = nullptr;
    ASSERT_EQ(1, m.DecryptMessageFromStore(env.data(), env.size(), &recip, my))
        << std::hex << m.getErrorCode() << " " << m.getErrorMsg();
    EXPECT_EQ(Text(m), text);
    EXPECT_EQ(0, m.m_pbData[m.m_dwDataLen]);
    ASSERT_NE(nullptr, recip);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, recip->pCertInfo, cert_->pCertInfo));
    CertFreeCertificateContext(recip);
    CertCloseStore(my, 0);

    char stores[] = " MY ";
    ASSERT_EQ(1, m.DecryptMessage(env.data(), env.size(), nullptr, stores)) << std::hex << m.getErrorCode();
    EXPECT_EQ(Text(m), text);

    // What the class envelopes to the certificate opens through the token too.
    const CERT_CONTEXT* to[] = {cert_};
    char aes[] = "2.16.840.1.101.3.4.1.2";
    // The cast is needed because text is const and the input parameter is not; text is compared
    // again afterwards. The identifier in aes is AES-128-CBC.
    ASSERT_EQ(1, m.EncryptMessage(reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), text.size(), to, 1,
                                  aes, 0, 1));
    Bytes ours(m.m_pbData, m.m_pbData + m.m_dwDataLen);
    CCryptMessage d;
    ASSERT_EQ(1, d.DecryptMessage(ours.data(), ours.size(), nullptr, stores)) << std::hex << d.getErrorCode();
    EXPECT_EQ(Text(d), text);
}

// Checks that the token's own error reaches the caller through both entry points, and that the
// failure is not lasting.
TEST_F(EnvelopeToken, WrongPinSurfacesTheTokenCode) {
    Bytes env = OpensslEnvelope("pin first");
    ASSERT_FALSE(env.empty());
    // Besides being refused, the wrong PIN ends the authenticated state left by SetUp, so the
    // decryptions below fail until the right PIN is presented.
    EXPECT_EQ(static_cast<DWORD>(SCARD_W_WRONG_CHV), PresentPin("000000"));
    CCryptMessage m;
    char stores[] = "MY";
    EXPECT_EQ(0, m.DecryptMessage(env.data(), env.size(), nullptr, stores));
    // This is not CRYPT_E_NO_DECRYPT_CERT: the certificate was found and the key operation failed.
    // The inner cast to DWORD prevents sign extension where unsigned long has 64 bits.
    EXPECT_EQ(static_cast<unsigned long>(static_cast<DWORD>(SCARD_W_CARD_NOT_AUTHENTICATED)), m.getErrorCode())
        << std::hex << m.getErrorCode();
    EXPECT_EQ("没有向智能卡提供 PIN。", m.getErrorMsg());
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    EXPECT_EQ(0, m.DecryptMessageFromStore(env.data(), env.size(), nullptr, my));
    EXPECT_EQ(static_cast<unsigned long>(static_cast<DWORD>(SCARD_W_CARD_NOT_AUTHENTICATED)), m.getErrorCode());

    // The right PIN: the same envelope opens.
    ASSERT_EQ(0u, PresentPin(kPin));
    ASSERT_EQ(1, m.DecryptMessageFromStore(env.data(), env.size(), nullptr, my)) << std::hex << m.getErrorCode();
    EXPECT_EQ(Text(m), "pin first");
    CertCloseStore(my, 0);
}

}  // namespace
