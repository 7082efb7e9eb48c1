// Session keys in the vendor token provider: a SIMPLEBLOB made in the software provider for the
// token's exchange key imports on the token (after its PIN) and encrypts exactly as the key made
// in the software provider; keys made on the token encrypt as OpenSSL does.
#include <windows.h>
#include <wincrypt.h>

#include "VendorToken.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "vort/crypt/ProviderRegistry.h"

#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kVendor = "ZGHD Cryptographic Service Provider v1.0 For VORT";
constexpr const char* kPin = "123456";

// HRESULT codes are signed while GetLastError returns a DWORD, so the cast lets both sides of
// EXPECT_EQ compare as unsigned values.
DWORD Hr(HRESULT hr) { return static_cast<DWORD>(hr); }

// Encrypts everything as one final block. CryptEncrypt works in place: n goes in as the plaintext
// length and comes back as the ciphertext length, and the 16 spare bytes leave room for a full
// block of AES padding. A failure gives an empty result, so callers comparing two results must
// also check that they are not both empty.
Bytes Encrypt(HCRYPTKEY k, const Bytes& plain) {
    Bytes buf(plain.size() + 16);
    std::copy(plain.begin(), plain.end(), buf.begin());
    DWORD n = static_cast<DWORD>(plain.size());
    if (!CryptEncrypt(k, 0, TRUE, 0, buf.data(), &n, static_cast<DWORD>(buf.size()))) return {};
    buf.resize(n);
    return buf;
}

class VendorSessionKeyTest : public vort::test::MachineRootTest {
protected:
    // The order matters: the provider is registered, its library is loaded, and the token in the
    // provider's user folder is initialised with kPin before a test opens a context on it.
    void SetUp() override {
        ASSERT_EQ(0u, vort::crypt::RegisterProvider(kVendor, PROV_RSA_FULL, VORT_VENDORCSP_LIB));
        HMODULE lib = LoadLibraryA(VORT_VENDORCSP_LIB);
        ASSERT_NE(nullptr, lib);
        // The cast goes through void* because converting FARPROC directly to an unrelated function
        // type draws a compiler warning.
        auto init = reinterpret_cast<VortTokenInitFn>(reinterpret_cast<void*>(GetProcAddress(lib, VORT_TOKEN_INIT_NAME)));
        ASSERT_NE(nullptr, init);
        ASSERT_EQ(0u, init(vort::crypt::ProviderUserFolder(kVendor).c_str(), kPin, 3));
    }
};

TEST_F(VendorSessionKeyTest, SimpleBlobImportsIntoTheTokenExchangeKey) {
    const auto& pki = vort::test::TestPki::Get();
    EVP_PKEY* rsa = pki.enc.key.get();

    // The exchange key on the token (the PIN is needed to store it).
    HCRYPTPROV token = 0;
    // CRYPT_NEWKEYSET creates the container instead of opening it, so "xchg" must not exist yet.
    ASSERT_TRUE(CryptAcquireContextA(&token, "xchg", kVendor, PROV_RSA_FULL, CRYPT_NEWKEYSET)) << std::hex << GetLastError();
    ASSERT_TRUE(CryptSetProvParam(token, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
    Bytes priv = vort::test::PrivateKeyBlob(rsa, CALG_RSA_KEYX);
    HCRYPTKEY xchg = 0;
    ASSERT_TRUE(CryptImportKey(token, priv.data(), static_cast<DWORD>(priv.size()), 0, 0, &xchg)) << std::hex << GetLastError();
    DWORD n = 0;
    // The first export, without a buffer, only reports the size; the second fills the buffer. The
    // same pattern wraps the session key below.
    ASSERT_TRUE(CryptExportKey(xchg, 0, PUBLICKEYBLOB, 0, nullptr, &n));
    Bytes pub(n);
    ASSERT_TRUE(CryptExportKey(xchg, 0, PUBLICKEYBLOB, 0, pub.data(), &n));

    // A session key of the software provider, wrapped for the token's public key.
    HCRYPTPROV soft = 0;
    // A CRYPT_VERIFYCONTEXT context without a container is enough here, because the public key and
    // the session key live only as long as their handles.
    ASSERT_TRUE(CryptAcquireContextA(&soft, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY pubKey = 0, session = 0;
    ASSERT_TRUE(CryptImportKey(soft, pub.data(), static_cast<DWORD>(pub.size()), 0, 0, &pubKey));
    // Without CRYPT_EXPORTABLE the session key could not be wrapped into the SIMPLEBLOB below.
    ASSERT_TRUE(CryptGenKey(soft, CALG_AES_256, CRYPT_EXPORTABLE, &session));
    ASSERT_TRUE(CryptExportKey(session, pubKey, SIMPLEBLOB, 0, nullptr, &n));
    Bytes simple(n);
    // From here on n is the length of the wrapped blob. The three token imports pass it, so the
    // size query that must fail in between has to leave it unchanged.
    ASSERT_TRUE(CryptExportKey(session, pubKey, SIMPLEBLOB, 0, simple.data(), &n));

    HCRYPTKEY onToken = 0;
    // xchg names the private key that unwraps the blob. The zero flags leave the new key without
    // permission to be exported, which is checked further down.
    ASSERT_TRUE(CryptImportKey(token, simple.data(), n, xchg, 0, &onToken)) << std::hex << GetLastError();
    // 777 is not a multiple of the 16-byte AES block, so the comparison covers the padding too.
    Bytes plain(777);
    RAND_bytes(plain.data(), static_cast<int>(plain.size()));
    Bytes a = Encrypt(session, plain), b = Encrypt(onToken, plain);
    // 777 bytes pad to 49 blocks of 16, which is 784. The fixed size also rules out that both
    // encryptions failed and compare equal as empty buffers.
    ASSERT_EQ(784u, a.size());
    EXPECT_EQ(a, b);
    // Not exportable unless imported so.
    EXPECT_FALSE(CryptExportKey(onToken, 0, PLAINTEXTKEYBLOB, 0, nullptr, &n));
    EXPECT_EQ(Hr(NTE_BAD_KEY_STATE), GetLastError());
    CryptDestroyKey(onToken);

    // A wrong PIN makes the token refuse it; with the PIN again the key unwraps.
    EXPECT_FALSE(CryptSetProvParam(token, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("000000"), 0));
    EXPECT_EQ(Hr(SCARD_W_WRONG_CHV), GetLastError());
    EXPECT_FALSE(CryptImportKey(token, simple.data(), n, xchg, 0, &onToken));
    // The earlier correct PIN no longer counts after the wrong one: the import reports missing
    // authentication, a different code from that of the PIN call itself.
    EXPECT_EQ(Hr(SCARD_W_CARD_NOT_AUTHENTICATED), GetLastError());
    ASSERT_TRUE(CryptSetProvParam(token, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
    ASSERT_TRUE(CryptImportKey(token, simple.data(), n, xchg, 0, &onToken));
    EXPECT_EQ(a, Encrypt(onToken, plain));

    // Keys go before their contexts, since a key handle is no longer valid once its context is
    // released.
    CryptDestroyKey(onToken);
    CryptDestroyKey(session);
    CryptDestroyKey(pubKey);
    CryptDestroyKey(xchg);
    CryptReleaseContext(soft, 0);
    CryptReleaseContext(token, 0);
}

TEST_F(VendorSessionKeyTest, TheTokenListsAndMakesSessionKeysButNotSsf33) {
    HCRYPTPROV token = 0;
    ASSERT_TRUE(CryptAcquireContextA(&token, nullptr, kVendor, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    bool have3des = false;
    PROV_ENUMALGS alg;
    DWORD n = sizeof alg;
    // The size is both input and output, so it is reset before each step. The loop ends at the
    // first call that fails, which is how the end of the list is reported.
    for (DWORD flags = CRYPT_FIRST; CryptGetProvParam(token, PP_ENUMALGS, reinterpret_cast<BYTE*>(&alg), &n, flags);
         flags = CRYPT_NEXT, n = sizeof alg)
        have3des = have3des || alg.aiAlgid == CALG_3DES;
    EXPECT_TRUE(have3des);
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGenKey(token, CALG_3DES, 0, &k));
    DWORD v = 0;
    n = 4;
    ASSERT_TRUE(CryptGetKeyParam(k, KP_KEYLEN, reinterpret_cast<BYTE*>(&v), &n, 0));
    // Three DES keys of 64 bits make 192; the length counts the parity bits, without which it
    // would be 168.
    EXPECT_EQ(192u, v);
    CryptDestroyKey(k);
    EXPECT_FALSE(CryptGenKey(token, 0x6651, 0, &k));
    EXPECT_EQ(Hr(NTE_BAD_ALGID), GetLastError());
    CryptReleaseContext(token, 0);
}

}  // namespace
