// RSA decryption by the provider that holds the key (CryptDecrypt): cipher texts made by OpenSSL,
// the platform's byte order, refusals, and envelopes opened with keys that cannot be exported.
#include "CryptTestUtil.h"

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

#include <openssl/rand.h>

#include <fstream>
#include <iterator>

using namespace crypttest;
using vort::test::RunProgram;
using vort::test::TestPki;

namespace {

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// PKCS#1 v1.5 encryption by OpenSSL; most significant byte first.
Bytes OpenSslEncrypt(EVP_PKEY* key, const Bytes& plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    Bytes out;
    if (EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()) == 1) {
        out.resize(len);
        if (EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size()) == 1) out.resize(len);
        else out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// Imports a key pair into a new container of the default provider, without CRYPT_EXPORTABLE.
HCRYPTKEY ImportPair(HCRYPTPROV& prov, const char* container, EVP_PKEY* key, ALG_ID alg, DWORD flags = 0) {
    if (!CryptAcquireContextA(&prov, container, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) return 0;
    Bytes blob = ExpectedBlob(key, PRIVATEKEYBLOB, alg);
    HCRYPTKEY k = 0;
    if (!CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, flags, &k)) return 0;
    return k;
}

// Decrypts a big-endian cipher text through the handle; false with the last error left.
bool Decrypt(HCRYPTKEY k, const Bytes& cipherBe, Bytes& plain, DWORD flags = 0, HCRYPTHASH hash = 0,
             BOOL final = TRUE) {
    plain = Reversed(cipherBe);
    DWORD n = static_cast<DWORD>(plain.size());
    if (!CryptDecrypt(k, hash, final, flags, plain.data(), &n)) return false;
    plain.resize(n);
    return true;
}

class DecryptTest : public vort::test::MachineRootTest {};

TEST_F(DecryptTest, NonExportableKeyDecryptsOpenSslCipherTexts) {
    for (int bits : {1024, 2048}) {
        Pkey key = GenerateRsa(bits);
        for (ALG_ID alg : {CALG_RSA_KEYX, CALG_RSA_SIGN}) {
            HCRYPTPROV prov = 0;
            std::string name = "dec-" + std::to_string(bits) + "-" + std::to_string(alg);
            HCRYPTKEY k = ImportPair(prov, name.c_str(), key.get(), alg);
            ASSERT_NE(0u, k) << std::hex << LastError();
            // The key cannot leave the provider, yet it decrypts.
            EXPECT_TRUE(ExportBlob(k, PRIVATEKEYBLOB).empty());
            EXPECT_EQ(Hr(NTE_BAD_KEY_STATE), LastError());
            const size_t maxPlain = static_cast<size_t>(bits) / 8 - 11;
            for (size_t len : {size_t{0}, size_t{1}, size_t{24}, maxPlain}) {
                Bytes plain(len);
                if (len) RAND_bytes(plain.data(), static_cast<int>(len));
                Bytes cipher = OpenSslEncrypt(key.get(), plain), back;
                ASSERT_EQ(cipher.size(), static_cast<size_t>(bits) / 8);
                ASSERT_TRUE(Decrypt(k, cipher, back)) << bits << " " << len << " " << std::hex << LastError();
                EXPECT_EQ(back, plain) << bits << " " << len;
            }
            CryptDestroyKey(k);
            // The same through the container's key handle of a later context.
            CryptReleaseContext(prov, 0);
            ASSERT_TRUE(CryptAcquireContextA(&prov, name.c_str(), nullptr, PROV_RSA_FULL, 0));
            ASSERT_TRUE(CryptGetUserKey(prov, alg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE, &k));
            Bytes plain = {'k', 'e', 'y'}, back;
            ASSERT_TRUE(Decrypt(k, OpenSslEncrypt(key.get(), plain), back)) << std::hex << LastError();
            EXPECT_EQ(back, plain);
            CryptDestroyKey(k);
            CryptReleaseContext(prov, 0);
        }
    }
}

TEST_F(DecryptTest, RefusesWhatItCannotDecrypt) {
    Pkey key = GenerateRsa(1024);
    HCRYPTPROV prov = 0;
    HCRYPTKEY k = ImportPair(prov, "dec-refuse", key.get(), CALG_RSA_KEYX, CRYPT_EXPORTABLE);
    ASSERT_NE(0u, k) << std::hex << LastError();
    Bytes plain = {1, 2, 3, 4}, back;
    Bytes cipher = OpenSslEncrypt(key.get(), plain);

    // A cipher text in the wrong byte order, or damaged, is not a PKCS#1 block.
    Bytes buf = cipher;
    DWORD n = static_cast<DWORD>(buf.size());
    EXPECT_FALSE(CryptDecrypt(k, 0, TRUE, 0, buf.data(), &n));
    EXPECT_EQ(Hr(NTE_BAD_DATA), LastError());
    Bytes damaged = cipher;
    damaged[5] ^= 0x40;
    EXPECT_FALSE(Decrypt(k, damaged, back));
    EXPECT_EQ(Hr(NTE_BAD_DATA), LastError());
    // Lengths other than the modulus size, shorter or longer.
    for (size_t len : {size_t{127}, size_t{129}, size_t{1}}) {
        Bytes b(std::max<size_t>(len, 128), 0x11);
        n = static_cast<DWORD>(len);
        EXPECT_FALSE(CryptDecrypt(k, 0, TRUE, 0, b.data(), &n)) << len;
        EXPECT_EQ(Hr(NTE_BAD_LEN), LastError()) << len;
    }
    // Unsupported forms: OAEP, a hash to feed, a block that is not the last.
    EXPECT_FALSE(Decrypt(k, cipher, back, 0x40 /* CRYPT_OAEP */));
    EXPECT_EQ(Hr(NTE_BAD_FLAGS), LastError());
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &h));
    EXPECT_FALSE(Decrypt(k, cipher, back, 0, h));
    EXPECT_EQ(Hr(NTE_BAD_HASH), LastError());
    CryptDestroyHash(h);
    EXPECT_FALSE(Decrypt(k, cipher, back, 0, 0, FALSE));
    EXPECT_EQ(Hr(NTE_BAD_DATA), LastError());
    EXPECT_FALSE(CryptDecrypt(k, 0, TRUE, 0, nullptr, &n));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), LastError());
    EXPECT_FALSE(CryptDecrypt(0x5151, 0, TRUE, 0, buf.data(), &n));
    EXPECT_EQ(Hr(NTE_BAD_KEY), LastError());

    // A public key alone cannot decrypt; nor can a key whose decrypt permission was taken away.
    Bytes pubBlob = ExpectedBlob(key.get(), PUBLICKEYBLOB, CALG_RSA_KEYX);
    HCRYPTKEY pub = 0;
    ASSERT_TRUE(CryptImportKey(prov, pubBlob.data(), static_cast<DWORD>(pubBlob.size()), 0, 0, &pub));
    EXPECT_FALSE(Decrypt(pub, cipher, back));
    EXPECT_EQ(Hr(NTE_BAD_KEY), LastError());
    CryptDestroyKey(pub);
    ASSERT_TRUE(Decrypt(k, cipher, back));
    DWORD perms = CRYPT_ENCRYPT | CRYPT_READ;
    ASSERT_TRUE(CryptSetKeyParam(k, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&perms), 0));
    EXPECT_FALSE(Decrypt(k, cipher, back));
    EXPECT_EQ(Hr(NTE_PERM), LastError());
    CryptDestroyKey(k);
    CryptReleaseContext(prov, 0);
}

// An envelope made by OpenSSL opens with a recipient key that the provider will not export.
TEST_F(DecryptTest, EnvelopeOpensWithNonExportableKey) {
    const TestPki& pki = TestPki::Get();
    PCCERT_CONTEXT cert = vort::test::InstallInMy(pki.enc, "dec-env", AT_KEYEXCHANGE);
    ASSERT_NE(nullptr, cert) << std::hex << LastError();
    // The key link's container gets the same key again, this time not exportable.
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "dec-env", nullptr, PROV_RSA_FULL, 0));
    Bytes blob = vort::test::PrivateKeyBlob(pki.enc.key.get(), CALG_RSA_KEYX);
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k));
    EXPECT_TRUE(ExportBlob(k, PRIVATEKEYBLOB).empty());
    EXPECT_EQ(Hr(NTE_BAD_KEY_STATE), LastError());
    CryptDestroyKey(k);
    CryptReleaseContext(prov, 0);

    std::filesystem::path dir = root() / "files";
    pki.WriteFiles(dir, pki.enc);
    const std::string text = "opened without exporting the key";
    vort::test::WriteFileBytes(dir / "plain.txt", text);
    for (const char* cipher : {"-des3", "-aes256"}) {
        ASSERT_EQ(0, RunProgram({"openssl", "cms", "-encrypt", "-binary", cipher, "-outform", "DER", "-in",
                                 (dir / "plain.txt").string(), "-out", (dir / "env.der").string(),
                                 (dir / "enc.pem").string()}));
        std::ifstream f(dir / "env.der", std::ios::binary);
        Bytes env((std::istreambuf_iterator<char>(f)), {});
        HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
        CRYPT_DECRYPT_MESSAGE_PARA para{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), kEnc, 1, &my};
        DWORD n = 0;
        ASSERT_TRUE(CryptDecryptMessage(&para, env.data(), static_cast<DWORD>(env.size()), nullptr, &n, nullptr))
            << cipher << " " << std::hex << LastError();
        Bytes out(n);
        PCCERT_CONTEXT who = nullptr;
        ASSERT_TRUE(CryptDecryptMessage(&para, env.data(), static_cast<DWORD>(env.size()), out.data(), &n, &who));
        out.resize(n);
        EXPECT_EQ(std::string(out.begin(), out.end()), text);
        ASSERT_NE(nullptr, who);
        EXPECT_TRUE(CertCompareCertificate(kEnc, who->pCertInfo, cert->pCertInfo));
        CertFreeCertificateContext(who);
        CertCloseStore(my, 0);
    }
    CertFreeCertificateContext(cert);
}

}  // namespace
