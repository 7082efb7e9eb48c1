// The vendor token provider reached through the provider table: PIN checks with retry counter
// and lock, signatures checked by OpenSSL, keys at rest encrypted and readable by the user alone.
#include <windows.h>
#include <wincrypt.h>

#include "VendorToken.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/Processes.h"
#include "testsupport/TestPki.h"
#include "vort/crypt/ProviderRegistry.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/objects.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// SetUp registers the plug-in under this name and derives the token's folder from it, while the
// tests open contexts with it. All three uses need the same string, or the provisioned token is
// not the one the calls reach.
constexpr const char* kVendor = "ZGHD Cryptographic Service Provider v1.0 For VORT";
// The at-rest scan in RightPinSignsAndOpenSslVerifies takes exactly six characters from here, so a
// PIN of another length needs that test changed too.
constexpr const char* kPin = "123456";

// Turns the HRESULT constants into the unsigned type of GetLastError, so that EXPECT_EQ compares
// equal types and the same 32 bits.
DWORD Hr(HRESULT hr) { return static_cast<DWORD>(hr); }

// Appends the low byte first: 65537 (0x00010001) becomes 01 00 01 00.
void PutLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads one RSA number from the key as exactly `width` bytes. The padding matters because a number
// such as the private exponent can be shorter than its field, and a blob reader finds the fields
// by fixed offsets, not by stored lengths.
Bytes Number(const EVP_PKEY* key, const char* name, size_t width, bool littleEndian) {
    // Must start as null: OpenSSL then allocates the BIGNUM, which is freed below.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes v(width);
    if (littleEndian) BN_bn2lebinpad(bn, v.data(), static_cast<int>(width));
    else BN_bn2binpad(bn, v.data(), static_cast<int>(width));
    BN_free(bn);
    return v;
}

// PRIVATEKEYBLOB of an OpenSSL key, laid out here from the documented format.
Bytes PrivateBlob(const EVP_PKEY* key, ALG_ID alg) {
    // The result is a 20-byte header, two full-width numbers and five half-width ones: for 2048
    // bits, 20 + 2 * 256 + 5 * 128 = 1172 bytes.
    int bits = EVP_PKEY_get_bits(key);
    Bytes out = {PRIVATEKEYBLOB, 2, 0, 0};
    PutLe32(out, alg);
    out.insert(out.end(), {'R', 'S', 'A', '2'});
    PutLe32(out, static_cast<uint32_t>(bits));
    // The public exponent is written as a constant and not read from the key. It fits keys from
    // EVP_RSA_gen, which uses 65537; a key with another exponent would give a blob that
    // contradicts itself.
    PutLe32(out, 65537);
    // Primes, CRT exponents and coefficient take half the modulus width: 2048 bits give 256 and
    // 128 bytes. The bit length has to be a multiple of 16 for this to divide evenly.
    size_t full = static_cast<size_t>(bits) / 8, half = full / 2;
    // The array order is the field order of the blob, since the loop below appends the numbers one
    // after another without tags or lengths.
    struct {
        const char* name;
        size_t width;
    } parts[] = {{OSSL_PKEY_PARAM_RSA_N, full},         {OSSL_PKEY_PARAM_RSA_FACTOR1, half},
                 {OSSL_PKEY_PARAM_RSA_FACTOR2, half},   {OSSL_PKEY_PARAM_RSA_EXPONENT1, half},
                 {OSSL_PKEY_PARAM_RSA_EXPONENT2, half}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half},
                 {OSSL_PKEY_PARAM_RSA_D, full}};
    for (const auto& p : parts) {
        Bytes v = Number(key, p.name, p.width, true);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// Plain byte search. An empty needle counts as found in non-empty data, so callers pass real
// bytes.
bool Contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Fixture that reaches the token by two routes: the CryptoAPI calls, which go through the provider
// table, and the library's own provisioning export. The helpers return 0 or the error value, so a
// test can compare a refusal with its exact code.
class VendorCspTest : public vort::test::MachineRootTest {
protected:
    // Leaves the token unprovisioned on purpose: tests call Provision themselves, and
    // TokenWithoutProvisioningHasNoCard depends on finding no token.
    void SetUp() override {
        ASSERT_EQ(0u, vort::crypt::RegisterProvider(kVendor, PROV_RSA_FULL, VORT_VENDORCSP_LIB));
        // The library is also loaded directly because VortTokenInit is a plain export that no
        // CryptoAPI call reaches. The handle is not freed, which keeps init_ valid during the
        // test.
        HMODULE lib = LoadLibraryA(VORT_VENDORCSP_LIB);
        ASSERT_NE(nullptr, lib);
        init_ = reinterpret_cast<VortTokenInitFn>(reinterpret_cast<void*>(GetProcAddress(lib, VORT_TOKEN_INIT_NAME)));
        ASSERT_NE(nullptr, init_);
        folder_ = vort::crypt::ProviderUserFolder(kVendor);
    }

    // A failed ASSERT here leaves only this helper; the test goes on and then fails at its next
    // use of the token.
    void Provision(DWORD retries = 3) { ASSERT_EQ(0u, init_(folder_.c_str(), kPin, retries)); }

    // The library's way of handing a PIN over: a verification context, PP_SIGNATURE_PIN.
    DWORD PresentPin(const char* pin, DWORD param = PP_SIGNATURE_PIN) {
        // A verification context names no container, so a PIN can be presented before any
        // container exists.
        HCRYPTPROV h = 0;
        if (!CryptAcquireContextA(&h, nullptr, kVendor, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return GetLastError();
        // The error is fetched before the release, which could overwrite it. A nonzero return
        // counts as success here, so this helper fits only while no SignaturePinRefusal answer is
        // set; the answer file test calls CryptSetProvParam itself for that reason.
        DWORD err = CryptSetProvParam(h, param, reinterpret_cast<const BYTE*>(pin), 0) ? 0 : GetLastError();
        CryptReleaseContext(h, 0);
        return err;
    }

    // Signs with the container's signature key; 0 or the error.
    DWORD Sign(HCRYPTPROV h, const Bytes& data, Bytes& sig) {
        HCRYPTHASH hash = 0;
        // Before this succeeds there is nothing to free; afterwards both outcomes run through
        // CryptDestroyHash.
        if (!CryptCreateHash(h, CALG_SHA1, 0, 0, &hash)) return GetLastError();
        DWORD n = 0, err = 0;
        // The call with a null buffer asks for the signature's size. A missing PIN may be reported
        // here or by the second call, and both errors are passed on.
        if (!CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) ||
            !CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &n)) {
            err = GetLastError();
        } else {
            // `sig` is meaningful only when 0 is returned; a failure in the second call leaves it
            // resized without a signature.
            sig.resize(n);
            if (!CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n)) err = GetLastError();
        }
        CryptDestroyHash(hash);
        return err;
    }

    bool OpenSslVerify(EVP_PKEY* key, const Bytes& data, Bytes sig) {
        // CryptoAPI delivers the signature least significant byte first and OpenSSL expects the
        // opposite. `sig` is a copy, so the caller's bytes keep their order.
        std::reverse(sig.begin(), sig.end());
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // SHA-1 has to match the CALG_SHA1 hash in Sign; the padding is OpenSSL's default for RSA,
        // PKCS#1 v1.5.
        bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }

    // The library's VortTokenInit, looked up in SetUp.
    VortTokenInitFn init_ = nullptr;
    // The provider's user folder, where token.dat, the key files and the answer file live.
    std::string folder_;
};

TEST_F(VendorCspTest, IsAHardwareProviderInTheTable) {
    Provision();
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, kVendor, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        << std::hex << GetLastError();
    // `n` carries the buffer size in and the value's size out, so it is set again before the name
    // is read.
    DWORD v = 0, n = 4;
    ASSERT_TRUE(CryptGetProvParam(h, PP_IMPTYPE, reinterpret_cast<BYTE*>(&v), &n, 0));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_IMPL_HARDWARE), v);
    char name[128];
    n = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(h, PP_NAME, reinterpret_cast<BYTE*>(name), &n, 0));
    EXPECT_STREQ(kVendor, name);
    CryptReleaseContext(h, 0);

    bool listed = false;
    // The enumeration gives no count, so the loop runs until an index is refused.
    for (DWORD i = 0;; ++i) {
        char buf[256];
        DWORD type = 0, len = sizeof buf;
        if (!CryptEnumProvidersA(i, nullptr, 0, &type, buf, &len)) break;
        listed |= strcmp(buf, kVendor) == 0;
    }
    EXPECT_TRUE(listed);
}

TEST_F(VendorCspTest, RightPinSignsAndOpenSslVerifies) {
    Provision();
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, "token-key", kVendor, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EVP_PKEY* key = EVP_RSA_gen(2048);
    // CALG_RSA_SIGN makes this the container's signature key, the one that Sign asks for with
    // AT_SIGNATURE.
    Bytes blob = PrivateBlob(key, CALG_RSA_SIGN);
    HCRYPTKEY k = 0;
    // Without a PIN the token keeps its keys to itself.
    EXPECT_FALSE(CryptImportKey(h, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k));
    EXPECT_EQ(Hr(SCARD_W_CARD_NOT_AUTHENTICATED), GetLastError());

    // The PIN goes in through another context, yet `h`, opened before it, can import afterwards.
    ASSERT_EQ(0u, PresentPin(kPin));
    ASSERT_TRUE(CryptImportKey(h, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k)) << std::hex << GetLastError();
    // Destroying the handle leaves the key in the container; Sign uses it through `h` right after.
    CryptDestroyKey(k);
    Bytes data = {'s', 'e', 'a', 'l'}, sig;
    ASSERT_EQ(0u, Sign(h, data, sig));
    // A signature is as long as the modulus: 2048 / 8 = 256 bytes.
    ASSERT_EQ(256u, sig.size());
    EXPECT_TRUE(OpenSslVerify(key, data, sig));

    // A generated key too; its public blob is what OpenSSL checks against.
    HCRYPTPROV h2 = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h2, "made-on-token", kVendor, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    ASSERT_TRUE(CryptGenKey(h2, AT_SIGNATURE, 0, &k)) << std::hex << GetLastError();
    DWORD n = 0;
    ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, nullptr, &n));
    Bytes pub(n);
    ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, pub.data(), &n));
    // 8 bytes of blob header, 12 of RSA header and 256 of modulus make 276.
    ASSERT_EQ(276u, n);  // 2048 bits by default
    n = 0;
    // The key was generated without CRYPT_EXPORTABLE, so even the size query for its private blob
    // is refused although the PIN is in place.
    EXPECT_FALSE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
    EXPECT_EQ(Hr(NTE_BAD_KEY_STATE), GetLastError());
    CryptDestroyKey(k);
    Bytes modulus(pub.rbegin(), pub.rbegin() + 256);  // reversed back to most significant first
    BIGNUM* nbn = BN_bin2bn(modulus.data(), 256, nullptr);
    BIGNUM* ebn = BN_new();
    // The exponent starts at offset 16, after the 8-byte blob header, the magic and the bit
    // length. Three bytes suffice below 2^24: 65537 is stored as 01 00 01 and gives 1 + 0 + 65536.
    BN_set_word(ebn, pub[16] | (pub[17] << 8) | (pub[18] << 16));
    // The builder keeps references to the two BIGNUMs until OSSL_PARAM_BLD_to_param has run, so
    // they may not be freed before that.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, nbn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, ebn);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* made = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    ASSERT_EQ(1, EVP_PKEY_fromdata(ctx, &made, EVP_PKEY_PUBLIC_KEY, params));
    ASSERT_EQ(0u, Sign(h2, data, sig));
    EXPECT_TRUE(OpenSslVerify(made, data, sig));
    EVP_PKEY_free(made);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(nbn);
    BN_free(ebn);

    // The key files: the user's alone, and neither the private numbers nor the PIN in the clear.
    struct stat st;
    ASSERT_EQ(0, stat(folder_.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // Taken most significant byte first, as DER stores them; the reversed copies below are the
    // order of CryptoAPI blobs. Searching for both catches a key written in either format.
    Bytes d = Number(key, OSSL_PKEY_PARAM_RSA_D, 256, false);
    Bytes p = Number(key, OSSL_PKEY_PARAM_RSA_FACTOR1, 128, false);
    Bytes dLe(d.rbegin(), d.rend()), pLe(p.rbegin(), p.rend());
    int keyFiles = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) {
        ASSERT_EQ(0, stat(e.path().c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << e.path();
        std::ifstream in(e.path(), std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Sixteen bytes are enough: a chance match in encrypted data is practically impossible,
        // and a partly exposed number is found as well.
        EXPECT_FALSE(Contains(content, Bytes(d.begin(), d.begin() + 16))) << e.path();
        EXPECT_FALSE(Contains(content, Bytes(dLe.begin(), dLe.begin() + 16))) << e.path();
        EXPECT_FALSE(Contains(content, Bytes(p.begin(), p.begin() + 16))) << e.path();
        EXPECT_FALSE(Contains(content, Bytes(pLe.begin(), pLe.begin() + 16))) << e.path();
        EXPECT_FALSE(Contains(content, Bytes(kPin, kPin + 6))) << e.path();
        // Counting the key files keeps the checks above from passing on a folder without keys. The
        // two expected are those of "token-key" and "made-on-token".
        keyFiles += e.path().extension() == ".key";
    }
    EXPECT_EQ(2, keyFiles);
    EVP_PKEY_free(key);
    CryptReleaseContext(h, 0);
    CryptReleaseContext(h2, 0);
}

TEST_F(VendorCspTest, WrongPinThenLock) {
    Provision(3);
    ASSERT_EQ(0u, PresentPin(kPin));
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, "c", kVendor, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    HCRYPTKEY k = 0;
    // The upper 16 bits of the flags give the key size, here 1024 instead of the default.
    ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, (1024u << 16), &k));
    CryptDestroyKey(k);
    Bytes data = {1}, sig;

    // A wrong PIN is refused and the token forgets the PIN it had.
    EXPECT_EQ(Hr(SCARD_W_WRONG_CHV), PresentPin("654321"));
    EXPECT_EQ(Hr(SCARD_W_CARD_NOT_AUTHENTICATED), Sign(h, data, sig));
    // The right PIN resets the counter: two more wrong ones do not lock.
    ASSERT_EQ(0u, PresentPin(kPin, PP_KEYEXCHANGE_PIN));
    // `h` has stayed open since before the refusal, so a new PIN revives existing contexts without
    // reopening them.
    EXPECT_EQ(0u, Sign(h, data, sig));
    EXPECT_EQ(Hr(SCARD_W_WRONG_CHV), PresentPin("000000"));
    // An empty PIN gets the same refusal as a wrong one, not a parameter error.
    EXPECT_EQ(Hr(SCARD_W_WRONG_CHV), PresentPin(""));
    // Brings the counter back to three, so that the count below starts from a known value.
    ASSERT_EQ(0u, PresentPin(kPin));

    // Three wrong PINs in a row lock the token; then the right one is refused as well.
    EXPECT_EQ(Hr(SCARD_W_WRONG_CHV), PresentPin("1"));
    EXPECT_EQ(Hr(SCARD_W_WRONG_CHV), PresentPin("2"));
    // The try that uses up the counter already reports the lock: with a limit of three, two
    // answers say "wrong" and the third says "blocked".
    EXPECT_EQ(Hr(SCARD_W_CHV_BLOCKED), PresentPin("3"));
    EXPECT_EQ(Hr(SCARD_W_CHV_BLOCKED), PresentPin(kPin));
    EXPECT_EQ(Hr(SCARD_W_CARD_NOT_AUTHENTICATED), Sign(h, data, sig));
    CryptReleaseContext(h, 0);

    // Provisioning anew unlocks (and empties) the token.
    Provision(3);
    EXPECT_EQ(0u, PresentPin(kPin));
    // Opening without CRYPT_NEWKEYSET succeeds only for an existing container, so the refusal
    // shows that provisioning removed "c".
    EXPECT_FALSE(CryptAcquireContextA(&h, "c", kVendor, PROV_RSA_FULL, 0));
    EXPECT_EQ(Hr(NTE_BAD_KEYSET), GetLastError());
}

// The PIN handed over through a verification context, which is released at once, stays with the
// provider for the rest of the process: contexts opened later, on other containers, sign with it.
TEST_F(VendorCspTest, APinGivenThroughAVerificationContextHoldsForLaterContexts) {
    Provision(3);
    ASSERT_EQ(0u, PresentPin(kPin));
    EVP_PKEY* key = EVP_RSA_gen(1024);
    Bytes blob = PrivateBlob(key, CALG_RSA_SIGN);
    HCRYPTPROV h = 0;
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, "later", kVendor, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    ASSERT_TRUE(CryptImportKey(h, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k)) << std::hex << GetLastError();
    CryptDestroyKey(k);
    // From here no context is open, so the PIN has to outlive them in the provider itself.
    CryptReleaseContext(h, 0);

    // Other verification contexts come and go without taking the PIN away.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, kVendor, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
        CryptReleaseContext(h, 0);
    }
    Bytes data = {'p', 'i', 'n'}, sig;
    // Opens the existing container and signs without presenting the PIN again.
    ASSERT_TRUE(CryptAcquireContextA(&h, "later", kVendor, PROV_RSA_FULL, 0));
    ASSERT_EQ(0u, Sign(h, data, sig));
    EXPECT_TRUE(OpenSslVerify(key, data, sig));
    CryptReleaseContext(h, 0);

    // The default provider knows nothing of it: it keeps no PINs at all.
    HCRYPTPROV soft = 0;
    // A null provider name selects the default provider for the type.
    ASSERT_TRUE(CryptAcquireContextA(&soft, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_FALSE(CryptSetProvParam(soft, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
    CryptReleaseContext(soft, 0);

    // Until a PIN is refused: then the provider forgets it, for every context.
    EXPECT_EQ(Hr(SCARD_W_WRONG_CHV), PresentPin("999999"));
    // Opening the container still works without a PIN; it is the use of the private key that
    // fails.
    ASSERT_TRUE(CryptAcquireContextA(&h, "later", kVendor, PROV_RSA_FULL, 0));
    EXPECT_EQ(Hr(SCARD_W_CARD_NOT_AUTHENTICATED), Sign(h, data, sig));
    CryptReleaseContext(h, 0);
    EVP_PKEY_free(key);
}

TEST_F(VendorCspTest, CertificateIsStoredWithTheKey) {
    Provision();
    ASSERT_EQ(0u, PresentPin(kPin));
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, "with-cert", kVendor, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, (1024u << 16), &k));
    // The certificate is built on a separate OpenSSL key, not on the token's: this test is about
    // storing and returning bytes, not about a matching pair.
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 60);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free after the
    // copy.
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    Bytes certDer(der, der + len);
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(key);
    // The call has no length argument, so the provider must take the length from the DER header;
    // the buffer has to hold one complete certificate.
    ASSERT_TRUE(CryptSetKeyParam(k, KP_CERTIFICATE, certDer.data(), 0)) << std::hex << GetLastError();
    CryptDestroyKey(k);
    // Key and context are both closed before reading back, so the certificate must come from the
    // stored container and not from an open handle.
    CryptReleaseContext(h, 0);

    ASSERT_TRUE(CryptAcquireContextA(&h, "with-cert", kVendor, PROV_RSA_FULL, 0));
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &k));
    DWORD n = 0;
    // A null buffer asks for the length, and the second call fills the buffer of that size.
    ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, nullptr, &n, 0));
    Bytes back(n);
    ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, back.data(), &n, 0));
    EXPECT_EQ(certDer, back);
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
}

// Private-key decryption on the token: the key never leaves it, and it answers only after the
// right PIN, as for signing. Cipher texts and envelopes are made by OpenSSL.
TEST_F(VendorCspTest, TokenKeyDecryptsEnvelopesAfterTheRightPin) {
    // Five tries leave ample room: the test uses up one and then resets the counter.
    Provision(5);
    const vort::test::TestPki& pki = vort::test::TestPki::Get();
    // The encryption certificate's key goes onto the token, not exportable, and "MY" links to it.
    PCCERT_CONTEXT cert = vort::test::InstallInMy(pki.enc, "token-xchg", AT_KEYEXCHANGE, kVendor, PROV_RSA_FULL, kPin);
    ASSERT_NE(nullptr, cert) << std::hex << GetLastError();
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, "token-xchg", kVendor, PROV_RSA_FULL, 0));
    Bytes blob = vort::test::PrivateKeyBlob(pki.enc.key.get(), CALG_RSA_KEYX);
    HCRYPTKEY k = 0;
    // Flags of 0 leave out CRYPT_EXPORTABLE, which is why the export below is refused. The handle
    // stays open to the end, so the PIN changes further down are tested on a key already in use.
    ASSERT_TRUE(CryptImportKey(h, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k));
    DWORD n = 0;
    EXPECT_FALSE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
    EXPECT_EQ(Hr(NTE_BAD_KEY_STATE), GetLastError());

    // CryptDecrypt on the exchange key: cipher text least significant byte first.
    Bytes plain = {'t', 'o', 'k', 'e', 'n', 0, 1};
    EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(pki.enc.key.get(), nullptr);
    size_t clen = 0;
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ectx));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_PKCS1_PADDING));
    // The first call reports the largest output size and the second encrypts, setting `clen` to
    // the length written.
    ASSERT_EQ(1, EVP_PKEY_encrypt(ectx, nullptr, &clen, plain.data(), plain.size()));
    Bytes cipher(clen);
    ASSERT_EQ(1, EVP_PKEY_encrypt(ectx, cipher.data(), &clen, plain.data(), plain.size()));
    EVP_PKEY_CTX_free(ectx);
    // Works on a fresh reversed copy each time, because CryptDecrypt overwrites its buffer and
    // `cipher` is needed again after the PIN changes. The plain text comes out in normal order,
    // and `len` shrinks from the modulus size to its 7 bytes.
    auto decrypt = [&](Bytes& out) -> DWORD {
        out.assign(cipher.rbegin(), cipher.rend());
        DWORD len = static_cast<DWORD>(out.size());
        if (!CryptDecrypt(k, 0, TRUE, 0, out.data(), &len)) return GetLastError();
        out.resize(len);
        return 0;
    };
    Bytes out;
    ASSERT_EQ(0u, decrypt(out));
    // The plain text contains a zero byte, so the match shows that the length comes from the call
    // and not from a terminator.
    EXPECT_EQ(plain, out);

    // An envelope made by openssl cms -encrypt opens through the token.
    std::filesystem::path dir = root() / "files";
    // Supplies enc.pem, the recipient certificate that the openssl command below encrypts to.
    pki.WriteFiles(dir, pki.enc);
    const std::string text = "for the token holder";
    vort::test::WriteFileBytes(dir / "plain.txt", text);
    ASSERT_EQ(0, vort::test::RunProgram({"openssl", "cms", "-encrypt", "-binary", "-aes128", "-outform", "DER", "-in",
                                         (dir / "plain.txt").string(), "-out", (dir / "env.der").string(),
                                         (dir / "enc.pem").string()}));
    std::ifstream f(dir / "env.der", std::ios::binary);
    Bytes env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    // One store is searched for a certificate that matches a recipient of the envelope. The
    // structure points at the local `my`, so the store must stay open while `open` is in use.
    CRYPT_DECRYPT_MESSAGE_PARA para{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 1, &my};
    // Asks for the size, then decrypts. The first answer may be larger than the content, so the
    // buffer is cut to the final length. `who` may be null; otherwise the caller owns the
    // certificate context it receives.
    auto open = [&](Bytes& content, PCCERT_CONTEXT* who) -> DWORD {
        DWORD len = 0;
        if (!CryptDecryptMessage(&para, env.data(), static_cast<DWORD>(env.size()), nullptr, &len, nullptr))
            return GetLastError();
        content.assign(len, 0);
        if (!CryptDecryptMessage(&para, env.data(), static_cast<DWORD>(env.size()), content.data(), &len, who))
            return GetLastError();
        content.resize(len);
        return 0;
    };
    Bytes content;
    PCCERT_CONTEXT who = nullptr;
    ASSERT_EQ(0u, open(content, &who)) << std::hex << GetLastError();
    EXPECT_EQ(text, std::string(content.begin(), content.end()));
    ASSERT_NE(nullptr, who);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, who->pCertInfo, cert->pCertInfo));
    CertFreeCertificateContext(who);

    // A wrong PIN: refused with its code, and the token then keeps its key to itself.
    EXPECT_EQ(Hr(SCARD_W_WRONG_CHV), PresentPin("999999", PP_KEYEXCHANGE_PIN));
    EXPECT_EQ(Hr(SCARD_W_CARD_NOT_AUTHENTICATED), decrypt(out));
    EXPECT_EQ(Hr(SCARD_W_CARD_NOT_AUTHENTICATED), open(content, nullptr));
    // The right PIN again opens it.
    ASSERT_EQ(0u, PresentPin(kPin, PP_KEYEXCHANGE_PIN));
    ASSERT_EQ(0u, open(content, nullptr));
    EXPECT_EQ(text, std::string(content.begin(), content.end()));
    ASSERT_EQ(0u, decrypt(out));
    EXPECT_EQ(plain, out);

    CertCloseStore(my, 0);
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
    CertFreeCertificateContext(cert);
}

// Without a state file even a new container is refused. Provisioning also rejects both edges of
// its input: a retry limit of 0, which is below the range of 1 to 15, and an empty PIN.
TEST_F(VendorCspTest, TokenWithoutProvisioningHasNoCard) {
    HCRYPTPROV h = 0;
    EXPECT_FALSE(CryptAcquireContextA(&h, "x", kVendor, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(Hr(SCARD_E_NO_SMARTCARD), GetLastError());
    EXPECT_EQ(Hr(SCARD_E_NO_SMARTCARD), PresentPin(kPin));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), init_(folder_.c_str(), kPin, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), init_(folder_.c_str(), "", 3));
}

}  // namespace

namespace {

// The PBKDF2 iteration count of the encrypted PKCS#8 key in a container file's record `tag`,
// read with OpenSSL's own structures; -1 when there is none.
long KeyIterations(const Bytes& file, uint8_t tag) {
    // Skips the file's 5-byte header. Records follow, each a tag byte, a 4-byte little-endian
    // length and the data: a record at 5 with length 272 has its data at 10 to 281, and the next
    // tag is at 282.
    size_t pos = 5;
    // Fewer than 5 bytes left cannot hold a record header, so the search ends there with -1.
    while (pos + 5 <= file.size()) {
        uint8_t t = file[pos];
        // The top byte is widened before the shift; as an int, a value of 0x80 or more would run
        // into the sign bit.
        size_t n = file[pos + 1] | (file[pos + 2] << 8) | (file[pos + 3] << 16) | (size_t(file[pos + 4]) << 24);
        pos += 5;
        // Compared with what is left, not as pos + n, so a huge length cannot overflow. The loop
        // condition guarantees that `pos` is within the file.
        if (n > file.size() - pos) return -1;
        if (t == tag) {
            const unsigned char* p = file.data() + pos;
            // X509_SIG has the shape of an encrypted PKCS#8 key: an algorithm and an octet string.
            // The parser moves `p` forward, which is why it gets a pointer of its own.
            X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(n));
            if (!sig) return -1;
            const X509_ALGOR* alg = nullptr;
            // `alg` is borrowed from `sig` and is valid only until X509_SIG_free.
            X509_SIG_get0(sig, &alg, nullptr);
            long iter = -1;
            // The count sits two levels down: the PBES2 parameters name a key derivation function,
            // whose own parameters hold the iterations. If either level does not parse or the
            // function is not PBKDF2, `iter` stays -1.
            PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
            if (pbe2 && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2) {
                PBKDF2PARAM* kdf = static_cast<PBKDF2PARAM*>(
                    ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
                if (kdf) iter = ASN1_INTEGER_get(kdf->iter);
                PBKDF2PARAM_free(kdf);
            }
            PBE2PARAM_free(pbe2);
            X509_SIG_free(sig);
            // The first record with the tag decides; later ones are not looked at.
            return iter;
        }
        pos += n;
    }
    return -1;
}

}  // namespace

TEST_F(VendorCspTest, KeysAtRestUseThePinCheckIterationCount) {
    Provision();
    ASSERT_EQ(0u, PresentPin(kPin));
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, "iter", kVendor, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, (1024u << 16), &k));
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
    Bytes token, container;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) {
        // Dot files are passed over. What is neither hidden nor token.dat is taken as the
        // container, which works because this test makes just one.
        if (e.path().filename().string()[0] == '.') continue;
        std::ifstream in(e.path(), std::ios::binary);
        Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        (e.path().filename() == "token.dat" ? token : container) = content;
    }
    // 4 + 1 + 1 + 1 + 4 + 16 + 32 = 59: magic, version, limit, tries left, iterations, salt and
    // verifier.
    ASSERT_EQ(59u, token.size());
    // The count follows the magic, version, limit and tries left, at offsets 7 to 10; 20000 is
    // 0x4E20, stored as 20 4E 00 00.
    const long pinIterations = token[7] | (token[8] << 8) | (token[9] << 16) | (long(token[10]) << 24);
    EXPECT_EQ(20000, pinIterations);
    // With equal counts, trying a PIN on an encrypted key takes as many rounds as trying it on the
    // verifier. A missing record gives -1 and fails here.
    EXPECT_EQ(pinIterations, KeyIterations(container, 0x24));
}

TEST_F(VendorCspTest, NineProcessesWithWrongPinsUseExactlyThreeTries) {
    Provision(3);
    std::vector<int> codes = vort::test::RunInChildren(9, [this](int) {
        DWORD err = PresentPin("999999");
        // Squeezes the result into a small exit code: 1 for wrong, 2 for locked, 9 for anything
        // unexpected.
        return err == Hr(SCARD_W_WRONG_CHV) ? 1 : err == Hr(SCARD_W_CHV_BLOCKED) ? 2 : 9;
    });
    // Two processes see "wrong"; the third wrong try and the six after it see "blocked", which
    // makes seven. A counter read and written without a lock between processes would let more than
    // two see "wrong".
    EXPECT_EQ(2, std::count(codes.begin(), codes.end(), 1));
    EXPECT_EQ(7, std::count(codes.begin(), codes.end(), 2));
    // The parent made none of these tries, so it learns of the lock from the state on disk.
    EXPECT_EQ(Hr(SCARD_W_CHV_BLOCKED), PresentPin(kPin));

    // With one try, right PINs racing wrong ones never bring a locked token back.
    Provision(1);
    // Children with an odd index present the wrong PIN. The danger is a right PIN that writes its
    // reset after another process has locked the token. With a single try a wrong PIN locks at
    // once, so "wrong" is not a valid answer here and gives 9.
    codes = vort::test::RunInChildren(8, [this](int i) {
        for (int round = 0; round < 3; ++round) {
            DWORD err = PresentPin(i % 2 ? "999999" : kPin);
            if (err != 0 && err != Hr(SCARD_W_CHV_BLOCKED)) return 9;
        }
        return 0;
    });
    EXPECT_EQ(std::vector<int>(8, 0), codes);
    EXPECT_EQ(Hr(SCARD_W_CHV_BLOCKED), PresentPin(kPin));
}

// A try that cannot be counted is no answer: with the counter unwritable the check fails and
// the token keeps its tries.
TEST_F(VendorCspTest, ACounterThatCannotBeWrittenFailsTheCheck) {
    Provision(3);
    // Runs in a child because the lowered file size limit stays with the process, and the parent
    // still has to write the counter afterwards.
    std::vector<int> codes = vort::test::RunInChildren(1, [this](int) {
        // Going over the limit raises SIGXFSZ, which would end the process; ignored, the write
        // fails with an error that the token can report.
        signal(SIGXFSZ, SIG_IGN);
        // Eight bytes are less than the 59 of token.dat, so the state cannot be written out in
        // full.
        rlimit lim{8, 8};
        setrlimit(RLIMIT_FSIZE, &lim);
        return PresentPin("999999") == Hr(NTE_FAIL) ? 0 : 1;
    });
    EXPECT_EQ(std::vector<int>{0}, codes);
    // Two "wrong" answers before the lock show that all three tries are left and that the failed
    // write did not damage the state.
    EXPECT_EQ(Hr(SCARD_W_WRONG_CHV), PresentPin("1"));
    EXPECT_EQ(Hr(SCARD_W_WRONG_CHV), PresentPin("2"));
    EXPECT_EQ(Hr(SCARD_W_CHV_BLOCKED), PresentPin("3"));
}


namespace {

// Registered under a vendor's name, the answer file in that name's folder sets what a refused
// signature PIN returns and the value of the vendor parameter 0x5001.
TEST_F(VendorCspTest, TheAnswerFileSetsTheVendorsRefusalAndTriesLeft) {
    // Each case makes one wrong try and then a right one, which resets the counter, so the token
    // stays clear of its lock.
    Provision(5);
    HCRYPTPROV h = 0;
    // One context serves all the cases while the file changes under it, so the answers cannot be
    // fixed at the time of opening.
    ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, kVendor, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    // Hands back the raw return value, which PresentPin would reduce to success or failure.
    auto set = [&](const char* pin) { return CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin), 0); };
    auto tries = [&](DWORD* value) {
        DWORD size = sizeof *value;
        return CryptGetProvParam(h, VORT_TOKEN_TRIES_PARAM, reinterpret_cast<BYTE*>(value), &size, 0) && size == 4;
    };
    DWORD value = 0;
    const struct {
        const char* answers;  // null: no file
        // The exact return value of the refused call. 0xC3 is nonzero, so code that merely tests
        // for truth would take this refusal for success.
        BOOL refused;
        // Whether parameter 0x5001 is known at all; if not, the read must fail with NTE_BAD_TYPE.
        bool readable;
        // The expected value, compared only when `readable` is true.
        DWORD tries;
        const char* why;
    } cases[] = {
        {nullptr, FALSE, false, 0, "no answer file: the plain provider"},
        {"SignaturePinRefusal=0xC3\nParam0x5001=0x4444\n", 0xC3, true, 0x4444, "both answers"},
        {"Param0x5001=7\r\n", FALSE, true, 7, "CR LF lines; no refusal value"},
        {"SignaturePinRefusal=junk\nParam0x5001=-1\nOther=3\n", FALSE, false, 0, "garbage lines are ignored"},
    };
    for (const auto& c : cases) {
        const std::string file = folder_ + "/" + VORT_TOKEN_ANSWERS_FILE;
        // Clears the previous case's file, so a null entry really runs without one; a file that is
        // already absent is no error.
        std::filesystem::remove(file);
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the next call reads it.
        if (c.answers != nullptr) std::ofstream(file, std::ios::binary) << c.answers;
        EXPECT_EQ(set("000000"), c.refused) << c.why;
        // Has to follow the refused call directly, before another call can change the last error.
        // The code stays SCARD_W_WRONG_CHV whatever value the refusal returned.
        EXPECT_EQ(GetLastError(), Hr(SCARD_W_WRONG_CHV)) << "the token's own error: " << c.why;
        EXPECT_EQ(set(kPin), TRUE) << "the right PIN is accepted: " << c.why;
        EXPECT_EQ(tries(&value), c.readable) << c.why;
        if (c.readable) EXPECT_EQ(value, c.tries) << c.why;
        else EXPECT_EQ(GetLastError(), Hr(NTE_BAD_TYPE)) << c.why;
    }
    CryptReleaseContext(h, 0);
}

}  // namespace
