// The key of a certificate found by its serial: through "MY" and its key-provider property, and by
// probing a vendor token container's keys for the certificate kept with each (KP_CERTIFICATE).
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "CertTestSupport.h"
#include "VendorToken.h"
#include "enrolhost/Certificate.h"
#include "enrolhost/Tools.h"
#include "vort/crypt/ProviderRegistry.h"

using namespace enrolhost;
using enrolhost::test::Narrow;
using enrolhost::test::Wide;

namespace {

// Checks both ways CTools::CryptFindKey gets from a serial to a key handle. FindKeyTest installs a
// certificate in "MY" and expects the container, key spec and length to be filled in from it.
// VendorFindKeyTest sets up a token, stocks a container through PutKey and searches it by name
// through Find, so the outcome depends on which key pairs the container holds and on the order
// they are probed. Handles that come back belong to the caller.
constexpr const char* kVendor = "ZGHD Cryptographic Service Provider v1.0 For VORT";
constexpr const char* kPin = "123456";

class FindKeyTest : public enrolhost::test::CertFixture {};

std::u16string Serial(const vort::test::PkiEntity& e) {
    CCertificate c(e.der.data(), static_cast<uint32_t>(e.der.size()), nullptr);
    return c.GetSerialNumberText(0);
}

// Changes just the hex letters A to F, so 0A1F becomes 0a1f.
std::u16string Lower(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

TEST_F(FindKeyTest, LowerCaseSerialFindsStoreCertificateAndItsKey) {
    PCCERT_CONTEXT my = vort::test::InstallInMy(pki.enc, "find-enc", AT_KEYEXCHANGE);
    ASSERT_NE(my, nullptr);
    CertFreeCertificateContext(my);
    std::u16string serial = Lower(Serial(pki.enc));
    // A serial of digits alone would be the same in both cases, and the test would prove nothing
    // about letter case.
    ASSERT_NE(serial, Serial(pki.enc)) << "the serial has letters";
    std::u16string csp, container;
    uint16_t spec = 0, bits = 0;
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    EXPECT_EQ(QORIPC::CTools::CryptFindKey(serial, csp, container, spec, bits, prov, key), 0u);
    EXPECT_EQ(Narrow(container.c_str()), "find-enc");
    EXPECT_EQ(spec, AT_KEYEXCHANGE);
    EXPECT_EQ(bits, 1024);
    EXPECT_NE(prov, 0u);
    EXPECT_NE(key, 0u);
    // The key handle goes before the provider context it belongs to.
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);

    // An unknown serial without a container: the default container with key pair 0 (dwKeySpec) fails.
    std::u16string csp2, container2;
    uint16_t spec2 = 0, bits2 = 0;
    prov = 0;
    key = 0;
    EXPECT_NE(QORIPC::CTools::CryptFindKey(u"ABCDEF", csp2, container2, spec2, bits2, prov, key), 0u);
    EXPECT_EQ(key, 0u);
    // A failed search may still hand back an open provider context, so it is released whenever it
    // is set.
    if (prov) CryptReleaseContext(prov, 0);
}

class VendorFindKeyTest : public FindKeyTest {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, vort::crypt::RegisterProvider(kVendor, PROV_RSA_FULL, VORT_VENDORCSP_LIB));
        HMODULE lib = LoadLibraryA(VORT_VENDORCSP_LIB);
        ASSERT_NE(nullptr, lib);
        auto init = reinterpret_cast<VortTokenInitFn>(reinterpret_cast<void*>(GetProcAddress(lib, VORT_TOKEN_INIT_NAME)));
        ASSERT_NE(nullptr, init);
        ASSERT_EQ(0u, init(vort::crypt::ProviderUserFolder(kVendor).c_str(), kPin, 3));
        HCRYPTPROV h = 0;
        ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, kVendor, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
        // Only the signature PIN is presented here; PutKey then imports both kinds of key pair.
        ASSERT_TRUE(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
        CryptReleaseContext(h, 0);
    }
    // Puts e's key into the token container under spec, with e's certificate kept beside it.
    void PutKey(const char* container, DWORD spec, const vort::test::PkiEntity& e, bool create) {
        HCRYPTPROV h = 0;
        ASSERT_TRUE(CryptAcquireContextA(&h, container, kVendor, PROV_RSA_FULL, create ? CRYPT_NEWKEYSET : 0));
        std::vector<uint8_t> blob =
            vort::test::PrivateKeyBlob(e.key.get(), spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX);
        HCRYPTKEY k = 0;
        ASSERT_TRUE(CryptImportKey(h, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k)) << std::hex << GetLastError();
        // CryptSetKeyParam has no length argument, so the certificate's size has to come from its
        // own DER header.
        ASSERT_TRUE(CryptSetKeyParam(k, KP_CERTIFICATE, e.der.data(), 0)) << std::hex << GetLastError();
        CryptDestroyKey(k);
        CryptReleaseContext(h, 0);
    }
    // Clears spec and key first, so nothing from an earlier search remains, and releases the
    // provider whatever the status. The caller destroys key when it is not 0.
    uint32_t Find(const std::u16string& serial, const char* container, uint16_t& spec, HCRYPTKEY& key) {
        std::u16string csp = Wide(kVendor), name = Wide(container);
        uint16_t bits = 0;
        HCRYPTPROV prov = 0;
        spec = 0;
        key = 0;
        uint32_t status = QORIPC::CTools::CryptFindKey(serial, csp, name, spec, bits, prov, key);
        if (prov) CryptReleaseContext(prov, 0);
        return status;
    }
};

TEST_F(VendorFindKeyTest, ProbesExchangeThenSignatureKey) {
    PutKey("token-two", AT_KEYEXCHANGE, pki.enc, true);
    PutKey("token-two", AT_SIGNATURE, pki.sign, false);
    uint16_t spec = 0;
    HCRYPTKEY key = 0;
    // The exchange key is probed first and holds the other certificate, so the search has to move
    // on to the signature key.
    EXPECT_EQ(Find(Serial(pki.sign), "token-two", spec, key), 0u);
    EXPECT_EQ(spec, AT_SIGNATURE) << "the exchange key's certificate did not match";
    EXPECT_NE(key, 0u);
    if (key) CryptDestroyKey(key);
    EXPECT_EQ(Find(Serial(pki.enc), "token-two", spec, key), 0u);
    EXPECT_EQ(spec, AT_KEYEXCHANGE);
    if (key) CryptDestroyKey(key);
    // Neither certificate matches the lower-case text, yet the status is 0. A caller therefore has
    // to test key as well as the status to know whether something was found.
    EXPECT_EQ(Find(Lower(Serial(pki.sign)), "token-two", spec, key), 0u);
    EXPECT_EQ(spec, 0) << "the probe compares the serial as given";
    EXPECT_EQ(key, 0u);

    // Without an exchange key the probe stops at the first key pair (AT_KEYEXCHANGE).
    PutKey("token-sig", AT_SIGNATURE, pki.sign, true);
    // The wanted certificate is in this container, but the missing exchange pair ends the probe
    // with an error before the signature pair is tried.
    EXPECT_NE(Find(Serial(pki.sign), "token-sig", spec, key), 0u);
    EXPECT_EQ(spec, 0);
    EXPECT_EQ(key, 0u);
}

}  // namespace
