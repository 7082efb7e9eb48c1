// The newer provider, key and operation classes (stdProvider, stdKey, stdPublicKey, stdCipher,
// stdCryptoSpecial) and the key blob decoders (CQV_PrivateKey, CQV_PublicKey), with keys of the
// test PKI in the built-in provider and the vendor token; outputs checked with OpenSSL.
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/QV_PrivateKey.h"
#include "cryptoClass/QV_PublicKey.h"
#include "cryptoClass/stdCipher.h"
#include "cryptoClass/stdCryptoSpecial.h"
#include "cryptoClass/stdKey.h"
#include "cryptoClass/stdProvider.h"

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "VendorTokenUtil.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using vort::test::TestPki;

namespace {

using Bytes = std::vector<uint8_t>;
using tokentest::kVendor;
// The PIN for the token in this file. The wrong PIN tried below is "000000", so the two must stay
// different.
const char kPin[] = "802468";
// Not const, because the newer classes take OIDs as char pointers; OIDs written as literals below
// need a const_cast for the same reason.
char kSha1[] = "1.3.14.3.2.26";

// GetErrorCode returns an unsigned value in these classes, so system codes are converted to
// unsigned. Calls with a signed result are cast where they are compared.
std::uint32_t Hr(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

std::string Hex(const Bytes& v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s.push_back(d[b >> 4]);
        s.push_back(d[b & 15]);
    }
    return s;
}

// Passing a null pointer makes OpenSSL allocate the output, which is copied and then freed here. A
// negative result counts as length 0, so a failure gives an empty vector and not a bad range.
Bytes PrivateDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(key, &der);  // PKCS #1 RSAPrivateKey for an RSA key
    Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    return out;
}

// For an RSA key this is the bare PKCS #1 structure of modulus and exponent, without an algorithm
// identifier around it. Decode and ExportPublicKey are compared against this form.
Bytes PublicDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int n = i2d_PublicKey(key, &der);
    Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    return out;
}

// Makes a key with a chosen public exponent, which the shared PKI keys do not offer. The context
// keeps its own copy of the number, so bn can be freed here. If a step fails the result is null;
// otherwise the caller frees the key.
EVP_PKEY* RsaWithExponent(int bits, unsigned long long e) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM* bn = BN_new();
    BN_set_word(bn, e);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, bn) == 1)
        EVP_PKEY_keygen(ctx, &key);
    BN_free(bn);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// Each test starts from the machine state of the base class, and the key pairs come from the
// shared test PKI, so no test depends on containers made by another.
class StdKeyClassesTest : public vort::test::MachineRootTest {
protected:
    bool ProvisionToken() { return tokentest::ProvisionVendorToken(kPin); }
    // Opens the default provider without a named container. The caller releases the handle; on
    // failure the test is marked as failed and the handle is 0.
    HCRYPTPROV Verify() {
        HCRYPTPROV p = 0;
        EXPECT_TRUE(CryptAcquireContextA(&p, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
        return p;
    }
    const TestPki& pki = TestPki::Get();
};

// ---- stdProvider --------------------------------------------------------------------------------

TEST_F(StdKeyClassesTest, ProviderReportsAndContainers) {
    stdProvider p;
    // A zero handle gives null, with the reason in the error code and message, and the null length
    // pointer is accepted.
    EXPECT_EQ(nullptr, p.GetProviderParam(0, nullptr, PP_NAME));
    EXPECT_EQ(QVERR_PARAM, p.GetErrorCode());
    EXPECT_EQ("输入提供者句柄为空!", p.GetErrorMsg());
    HCRYPTPROV h = 0;
    ASSERT_EQ(0, p.GetProviderHandle(&h, nullptr, MS_ENHANCED_PROV, CRYPT_VERIFYCONTEXT, PROV_RSA_FULL));
    std::uint32_t n = 0;
    // The text and the number carry the same version: 0x0200 is 512.
    EXPECT_STREQ("0x0200", p.GetProviderParam(h, &n, PP_VERSION));
    EXPECT_EQ(512u, n);
    EXPECT_STREQ("PP_IMPTYPE = TRUE, cbName=2=CRYPT_IMPL_SOFTWARE", p.GetProviderParam(h, nullptr, PP_IMPTYPE));
    EXPECT_STREQ(MS_ENHANCED_PROV, p.GetProviderParam2(h, PP_NAME).c_str());
    // For a listing, the number returned is the length of the text, so it must equal the size of
    // the string built from the pointer.
    std::string ex = p.GetProviderParam(h, &n, PP_ENUMALGS_EX);
    EXPECT_EQ(ex.size(), n);
    EXPECT_NE(std::string::npos, ex.find("(Secure Hash Algorithm (SHA-1))"));
    EXPECT_NE(std::string::npos, ex.find("(Three Key Triple DES)"));
    std::string algs = p.GetProviderParam(h, nullptr, PP_ENUMALGS);
    EXPECT_EQ(0u, algs.find("\r\n----- 枚举提供者支持的算法 -----\r\n  Algid       Bits      Type    NameLength   AlgorithmName\r\n"));
    // Each algorithm takes one line with fixed columns. The name length of 6 for "SHA-1" counts
    // its five characters and the terminating zero.
    EXPECT_NE(std::string::npos, algs.find("  0x008004h    160     Hash          6         (SHA-1)\r\n"));
    EXPECT_STREQ("PP_USE_HARDWARE_RNG = FALSE", p.GetProviderParam(h, nullptr, PP_USE_HARDWARE_RNG));
    EXPECT_EQ(0u, p.GetErrorCode());

    // Containers: none, then two with names of different lengths.
    EXPECT_EQ(0, p.GetContainerCount(h));
    EXPECT_EQ(0u, p.GetErrorCode());
    // The names have 5 and 26 characters, and the provider still lists both in full. The long one
    // comes first although it was made second, so the order is not the order of creation.
    for (const char* c : {"short", "a-considerably-longer-name"}) {
        HCRYPTPROV x = 0;
        ASSERT_TRUE(CryptAcquireContextA(&x, c, MS_ENHANCED_PROV, PROV_RSA_FULL, CRYPT_NEWKEYSET));
        CryptReleaseContext(x, 0);
    }
    EXPECT_EQ(2, p.GetContainerCount(h));
    // Index 0 gives the whole list under a heading and indexes from 1 give one name. Index 3 is
    // past the two containers and gives an empty string without setting an error.
    EXPECT_EQ("----- 枚举Ex提供者所有的容器名称 -----\r\na-considerably-longer-name\r\nshort\r\n", p.GetContainerName(h, 0));
    EXPECT_EQ("a-considerably-longer-name", p.GetContainerName(h, 1));
    EXPECT_EQ("", p.GetContainerName(h, 3));
    EXPECT_EQ(0u, p.GetErrorCode());
    // The same list through the parameter call starts with an additional line break, so the two
    // texts are not interchangeable.
    EXPECT_EQ("\r\n----- 枚举Ex提供者所有的容器名称 -----\r\na-considerably-longer-name\r\nshort\r\n",
              std::string(p.GetProviderParam(h, nullptr, PP_ENUMCONTAINERS)));
    std::string name;
    ASSERT_EQ(0, p.EnumProviderContainerName(h, name, CRYPT_FIRST));
    EXPECT_EQ("a-considerably-longer-name", name);

    // The comparison ignores case and answers 1 for an installed provider and 0 otherwise. An
    // empty name also gives 0 but sets QVERR_PARAM, so the error code tells bad input from no
    // match.
    EXPECT_EQ(1, p.CompareProviderName("microsoft enhanced cryptographic provider v1.0"));
    EXPECT_EQ(0, p.CompareProviderName("No Such Provider"));
    EXPECT_EQ(0, p.CompareProviderName(""));
    EXPECT_EQ(QVERR_PARAM, p.GetErrorCode());
    EXPECT_EQ(0, p.SetProviderPtr(0));
    EXPECT_EQ("输入提供者参数为空!", p.GetErrorMsg());
    // 1 and 2 are the two key specifications; 3 is neither and is refused by the class with its
    // own message.
    EXPECT_EQ(QVERR_PARAM, static_cast<std::uint32_t>(p.SetProviderUserPin(h, 3, "1")));
    EXPECT_EQ("输入非法密钥用法!", p.GetErrorMsg());
    // Both the handle and the PIN are missing here, and the message names the handle, so the
    // handle is checked first.
    EXPECT_EQ(QVERR_PARAM, static_cast<std::uint32_t>(p.SetProviderUserPin(0, 2, nullptr)));
    EXPECT_EQ("输入提供者句柄为空!", p.GetErrorMsg());
    std::uint32_t alg = 0, bits = 0;
    std::string oid, algName;
    ASSERT_EQ(0, p.EnumProviderAlg(h, alg, oid, algName, bits, CRYPT_FIRST));
    EXPECT_FALSE(algName.empty());
}

TEST_F(StdKeyClassesTest, ProviderPinOnTheToken) {
    if (!ProvisionToken()) GTEST_SKIP() << "vendor token provider not built";
    stdProvider p;
    HCRYPTPROV h = 0;
    ASSERT_EQ(0, p.GetProviderHandle(&h, nullptr, kVendor, CRYPT_VERIFYCONTEXT, PROV_RSA_FULL)) << p.GetErrorMsg();
    // The PIN is set on an open handle, unlike in the older class, which takes a provider name.
    EXPECT_EQ(0, p.SetProviderUserPin(h, 2, kPin));
    // Specification 1 goes to the key exchange PIN, as the message shows. The token's code is
    // returned as it is, cast because the result is signed.
    EXPECT_EQ(Hr(SCARD_W_WRONG_CHV), static_cast<std::uint32_t>(p.SetProviderUserPin(h, 1, "000000")));
    EXPECT_EQ("CryptSetProvParam(PP_KEYEXCHANGE_PIN) -> 设置提供者用户口令失败!", p.GetErrorMsg());
    // The token reports 1, hardware, where the software provider above reports 2.
    EXPECT_STREQ("PP_IMPTYPE = TRUE, cbName=1=CRYPT_IMPL_HARDWARE", p.GetProviderParam(h, nullptr, PP_IMPTYPE));
}

// ---- stdKey and stdPublicKey --------------------------------------------------------------------

TEST_F(StdKeyClassesTest, DerPrivateKeyImportsWithItsOwnExponent) {
    // Exponent 3 differs from the usual 65537, so an import that assumed the usual value would
    // give a key whose signatures fail below.
    EVP_PKEY* e3 = RsaWithExponent(2048, 3);
    ASSERT_NE(nullptr, e3);
    HCRYPTPROV prov = 0;
    // The import needs a container to store the key in, so this handle is opened with
    // CRYPT_NEWKEYSET and not as a verify context.
    ASSERT_TRUE(CryptAcquireContextA(&prov, "der-import", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    stdKey k;
    Bytes der = PrivateDer(e3);
    HCRYPTKEY key = 0;
    ASSERT_EQ(0, k.ImportPrivateKey(prov, der.data(), static_cast<std::uint32_t>(der.size()), &key, CRYPT_EXPORTABLE,
                                    CALG_RSA_SIGN))
        << k.GetErrorMsg();
    // The container's signature key is the OpenSSL key, exponent 3 included.
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    const char msg[] = "signed with an imported key";
    // sizeof counts the terminating zero, so one is subtracted here and again for OpenSSL; both
    // sides must hash the same bytes.
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(msg), sizeof msg - 1, 0));
    DWORD n = 0;
    // The first call only asks for the length; the second signs into a buffer of that size.
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &n));
    Bytes sig(n);
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n));
    CryptDestroyHash(hash);
    // CryptoAPI returns the signature lowest byte first, so it is reversed before OpenSSL reads
    // it.
    std::reverse(sig.begin(), sig.end());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, e3));
    EXPECT_EQ(1, EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg), sizeof msg - 1));
    EVP_MD_CTX_free(ctx);

    // Export of the public key: the DER OpenSSL writes; an output that fits the key but not the
    // info structure is refused.
    std::uint32_t size = 0;
    // With a null output, `size` receives the space the call demands. That is more than the DER
    // itself, because the next call with exactly pub.size() bytes is refused.
    ASSERT_EQ(0, k.ExportPublicKey(prov, AT_SIGNATURE, nullptr, &size, nullptr));
    Bytes pub = PublicDer(e3);
    Bytes out(pub.size());
    std::uint32_t len = static_cast<std::uint32_t>(out.size());
    EXPECT_EQ(static_cast<std::int32_t>(QVERR_DATA_INVALID), k.ExportPublicKey(prov, AT_SIGNATURE, out.data(), &len, nullptr));
    EXPECT_EQ("输出数据空间不足!", k.GetErrorMsg());
    out.resize(size);
    len = size;
    std::uint32_t unused = 99;
    ASSERT_EQ(0, k.ExportPublicKey(prov, AT_SIGNATURE, out.data(), &len, &unused));
    // len now holds the true DER length, which may be below the size of the buffer, so only that
    // many bytes are compared.
    EXPECT_EQ(pub, Bytes(out.begin(), out.begin() + len));
    // The value went in as 99, so reading 0 proves that the call wrote it.
    EXPECT_EQ(0u, unused);
    EVP_PKEY_free(e3);

    // Refusals: another bit length, an exponent wider than 32 bits, data that is not DER.
    EVP_PKEY* wide = RsaWithExponent(2048, 0x100000001ULL);
    ASSERT_NE(nullptr, wide);
    // The wide exponent 0x100000001 is 2^32 + 1, just past what 32 bits can hold. The first two
    // rows parse and are refused for their contents; the third fails earlier and has a different
    // message.
    struct {
        Bytes der;
        const char* text;
        const char* why;
    } bad[] = {
        {PrivateDer(pki.enc.key.get()), "导入密钥数据无效!", "1024-bit key"},
        {PrivateDer(wide), "导入密钥数据无效!", "33-bit public exponent"},
        {Bytes{0x30, 0x05, 0x02, 0x01}, "检查密钥数据错误!", "not DER"},
    };
    for (auto& b : bad) {
        EXPECT_EQ(static_cast<std::int32_t>(QVERR_DATA_INVALID),
                  k.ImportPrivateKey(prov, b.der.data(), static_cast<std::uint32_t>(b.der.size()), &key, 0, CALG_RSA_SIGN))
            << b.why;
        EXPECT_EQ(b.text, k.GetErrorMsg()) << b.why;
    }
    EVP_PKEY_free(wide);
    CryptReleaseContext(prov, 0);
}

TEST_F(StdKeyClassesTest, KeyGettersExportsAndPasswords) {
    stdKey k;
    std::uint32_t n = 0;
    // On failure the length argument receives the error code, so n must not be read as a length
    // unless the pointer is non-null.
    EXPECT_EQ(nullptr, k.ExportKey(0, 0, PLAINTEXTKEYBLOB, &n));
    EXPECT_EQ(QVERR_PARAM, n);

    // A password longer than the field is refused; a borrowed provider stays open after a failure.
    HCRYPTPROV prov = Verify();
    pbe_params params = {};
    // Only the two letters are copied, without a terminator; params.length decides how much of the
    // field is the password.
    memcpy(params.password, "pw", 2);
    params.length = 129;
    EXPECT_EQ(static_cast<std::int32_t>(QVERR_PARAM), k.CreatePBEKey(&params, CALG_SHA1, CALG_3DES, prov));
    params.length = 2;
    // An unsupported hash gives the provider's NTE_BAD_ALGID and names the failing call. The older
    // class reports the end of its algorithm list in the same situation.
    EXPECT_EQ(static_cast<std::int32_t>(Hr(NTE_BAD_ALGID)), k.CreatePBEKey(&params, CALG_MD4, CALG_3DES, prov));
    EXPECT_EQ("CryptCreateHash() -> 创建摘要句柄失败!", k.GetErrorMsg());
    DWORD len = 0;
    // Asking for the name's length is a cheap probe: it would fail if the two refused calls had
    // released the caller's provider.
    EXPECT_TRUE(CryptGetProvParam(prov, PP_NAME, nullptr, &len, 0));
    // This form takes OIDs where the two refused calls took algorithm numbers.
    ASSERT_EQ(0, k.CreatePBEKey(&params, kSha1, const_cast<char*>("1.2.840.113549.3.7"), prov)) << k.GetErrorMsg();
    char* blob = k.ExportKey(k.m_hSessionKey, 0, PLAINTEXTKEYBLOB, &n);
    ASSERT_NE(nullptr, blob);
    // The first 12 bytes are header and key length; the rest is the key, copied before the next
    // export from k.
    Bytes fromPassword(blob + 12, blob + n);
    // The same key from the ready SHA-1 value; a value shorter than the hash is refused.
    unsigned char sha[20];
    unsigned int sn = 0;
    EVP_Digest("pw", 2, sha, &sn, EVP_sha1(), nullptr);
    // The password's SHA-1 value is used as it stands. Equal key bytes show that the class does
    // not hash it a second time.
    ASSERT_EQ(0, k.CreatePBEKey_Hash(sha, 20, CALG_SHA1, CALG_3DES, prov));
    blob = k.ExportKey(k.m_hSessionKey, 0, PLAINTEXTKEYBLOB, &n);
    EXPECT_EQ(fromPassword, Bytes(blob + 12, blob + n));
    EXPECT_EQ(static_cast<std::int32_t>(Hr(NTE_BAD_LEN)), k.CreatePBEKey_Hash(sha, 19, CALG_SHA1, CALG_3DES, prov));

    // SSF33 is a vendor algorithm: the software provider refuses it.
    HCRYPTKEY key = 0;
    EXPECT_EQ(static_cast<std::int32_t>(Hr(NTE_BAD_ALGID)), k.CreateKey(prov, ALG_ID(0x6651), &key, 0));
    // The failed call leaves the handle at 0, so it cannot be mistaken for a key.
    EXPECT_EQ(0u, key);
    EXPECT_EQ("CryptGenKey() -> 创建对称密钥句柄失败!", k.GetErrorMsg());
    ASSERT_EQ(0, k.CreateKey(prov, const_cast<char*>("2.16.840.1.101.3.4.1.42"), &key, 0));
    ASSERT_EQ(1, k.GetKeyParamInfo(key));
    EXPECT_EQ(static_cast<std::uint32_t>(CALG_AES_256), k.m_KeyParam.algId);
    EXPECT_EQ(256u, k.m_KeyParam.keyLen);
    // 8 is the provider's default feedback width for the key, a value in bits like the key length
    // above.
    EXPECT_EQ(8u, k.m_KeyParam.modeBits);
    EXPECT_EQ(256, k.GetKeyLength(const_cast<char*>("2.16.840.1.101.3.4.1.42"), nullptr, PROV_RSA_FULL));
    // 3DES counts its parity bits: 24 bytes give 192, not the 168 bits that take part in the
    // encryption.
    EXPECT_EQ(192, k.GetKeyLength(const_cast<char*>("1.2.840.113549.3.7"), nullptr, PROV_RSA_FULL));
    CryptReleaseContext(prov, 0);

    // An RSA key: parameters it has not stay 0, and the result is 1 all the same.
    PCCERT_CONTEXT cert = vort::test::InstallInMy(pki.sign, "std-sign");
    ASSERT_NE(nullptr, cert);
    HCRYPTKEY signKey = 0;
    ASSERT_EQ(0, k.GetCertKey(cert, &signKey)) << k.GetErrorMsg();
    ASSERT_EQ(1, k.GetKeyParamInfo(signKey));
    EXPECT_EQ(static_cast<std::uint32_t>(CALG_RSA_SIGN), k.m_KeyParam.algId);
    // An RSA key has no cipher mode, so this field is 0 although the same object held values of an
    // AES key just before; the fields are thus reset on each call.
    EXPECT_EQ(0u, k.m_KeyParam.modeBits);
    EXPECT_NE(0u, k.GetErrorCode());  // the last getter's failure
    // The key stays usable after the provider object of GetCertKey is gone.
    ASSERT_EQ(1, k.SetKP_CERTIFICATE(signKey, const_cast<unsigned char*>(pki.sign.der.data()),
                                     static_cast<std::uint32_t>(pki.sign.der.size())));
    std::uint32_t need = 0;
    ASSERT_EQ(1, k.GetKP_CERTIFICATE(signKey, nullptr, &need));
    // A null buffer returns the certificate's size, which is the length stored a moment ago.
    EXPECT_EQ(pki.sign.der.size(), need);
    // The buffer is 10 bytes short and filled with a known value. Comparing it with the copy shows
    // that a refused read leaves it untouched.
    Bytes small(need - 10, 0xcc);
    Bytes guard = small;
    std::uint32_t cap = static_cast<std::uint32_t>(small.size());
    EXPECT_EQ(0, k.GetKP_CERTIFICATE(signKey, small.data(), &cap));
    EXPECT_EQ(static_cast<std::uint32_t>(ERROR_MORE_DATA), k.GetErrorCode());
    EXPECT_EQ(guard, small);
    CertFreeCertificateContext(cert);
}

TEST_F(StdKeyClassesTest, PublicKeyDecodersOfBothLayouts) {
    // The two sizes separate the decoders: stdPublicKey takes both, CQV_PublicKey only the
    // 1024-bit key.
    struct {
        const vort::test::PkiEntity* e;
        std::uint32_t bits;
    } rows[] = {{&pki.enc, 1024}, {&pki.sign, 2048}};
    for (const auto& r : rows) {
        Bytes der = PublicDer(r.e->key.get());
        BIGNUM* nbn = nullptr;
        EVP_PKEY_get_bn_param(r.e->key.get(), OSSL_PKEY_PARAM_RSA_N, &nbn);
        // The expected value is a 256-byte buffer of zeros with the modulus written lowest byte
        // first. For 1024 bits 128 bytes are filled and the rest stays zero, which is the layout
        // stdPublicKey returns.
        Bytes modulus(256, 0);
        BN_bn2lebinpad(nbn, modulus.data(), static_cast<int>(r.bits / 8));
        BN_free(nbn);

        stdPublicKey s;
        ASSERT_EQ(0, s.Decode(der.data(), static_cast<std::uint32_t>(der.size())));
        EXPECT_EQ(r.bits, s.GetPublicKeybitLen());
        EXPECT_EQ(65537u, s.GetPublicKeyExponent());
        // The algorithm is reported as key exchange for both rows, also for the key the PKI uses
        // for signing: the DER holds only modulus and exponent and cannot tell the use.
        EXPECT_EQ(static_cast<std::uint32_t>(CALG_RSA_KEYX), s.GetPublicKeyAlg());
        std::uint32_t n = 0;
        char* m = s.GetPublicKeyModulus(&n);
        EXPECT_EQ(256u, n);
        EXPECT_EQ(modulus, Bytes(m, m + 256));  // a 1024-bit key leaves the upper half zero

        CQV_PublicKey q;
        if (r.bits == 1024) {
            ASSERT_EQ(0u, q.Decode(der.data(), static_cast<std::uint32_t>(der.size())));
            EXPECT_EQ(1024u, q.GetPublicKeybitLen());
            EXPECT_EQ(65537u, q.GetPublicKeyExponent());
            // Here the length is the true 128 bytes, not a fixed 256, so n can bound the
            // comparison.
            m = q.GetPublicKeyModulus(&n);
            EXPECT_EQ(Bytes(modulus.begin(), modulus.begin() + 128), Bytes(m, m + n));
        } else {
            // 2048 bits are refused as invalid data, while the same DER was accepted by
            // stdPublicKey above.
            EXPECT_EQ(QVERR_DATA_INVALID, q.Decode(der.data(), static_cast<std::uint32_t>(der.size())));
            EXPECT_EQ("导入密钥数据无效!", q.GetErrorMessage());
        }
    }
    stdPublicKey s;
    EXPECT_EQ(static_cast<std::int32_t>(QVERR_PARAM), s.Decode(nullptr, 0));
    CQV_PublicKey q;
    EXPECT_EQ(QVERR_PARAM, q.Decode(nullptr, 0));
    EXPECT_EQ("输入的微软公钥数据为空!", q.GetErrorMessage());
}

TEST_F(StdKeyClassesTest, PrivateKeyBlobDecoderRoundTripsAndRefusesBadInput) {
    Bytes blob = vort::test::PrivateKeyBlob(pki.enc.key.get(), CALG_RSA_KEYX);
    // The size for 1024 bits is 8 + 12 header bytes, the 128-byte modulus, five values of 64 bytes
    // and the 128-byte private exponent: 20 + 128 + 320 + 128 = 596.
    ASSERT_EQ(596u, blob.size());
    blob[2] = 0x55;  // reserved bytes are not read
    CQV_PrivateKey k;
    std::uint32_t n = 0;
    // A new object already answers, with zeros and the full lengths. The two calls supply the
    // start and the end of one range, so they must return the same address; the second also shows
    // that the length pointer may be null.
    EXPECT_EQ(Bytes(128, 0), Bytes(k.GetPublicKeyModulus(&n), k.GetPublicKeyModulus(nullptr) + 128));
    EXPECT_EQ(128u, n);
    k.GetPrivateKeyPrime1(&n);
    EXPECT_EQ(64u, n);
    ASSERT_EQ(0u, k.Decode(blob.data(), 596));
    // GetPrivateKeyStru returns the decoded key as one block laid out like the input, so it can be
    // compared byte for byte.
    Bytes back(reinterpret_cast<uint8_t*>(k.GetPrivateKeyStru()), reinterpret_cast<uint8_t*>(k.GetPrivateKeyStru()) + 596);
    Bytes expected = blob;
    // The 0x55 put into the reserved byte comes back as 0: the decoder rebuilds the header and
    // does not copy it.
    expected[2] = 0;
    EXPECT_EQ(expected, back);
    EXPECT_EQ(65537u, k.GetPublicKeyExponent());
    EXPECT_EQ(1024u, k.GetPublicKeybitLen());
    EXPECT_EQ(static_cast<std::uint32_t>(CALG_RSA_KEYX), k.GetPublicKeyAlg());

    // A length of 0 counts as missing input even with a good pointer, while 595, one byte short,
    // counts as invalid data.
    EXPECT_EQ(QVERR_PARAM, k.Decode(blob.data(), 0));
    EXPECT_EQ("输入的微软私钥数据为空!", k.GetErrorMessage());
    EXPECT_EQ(QVERR_DATA_INVALID, k.Decode(blob.data(), 595));
    EXPECT_EQ("导入密钥数据无效!", k.GetErrorMessage());
    // A 2048-bit blob is longer than the fixed layout of this class, so it must be refused and not
    // cut to fit.
    Bytes big = vort::test::PrivateKeyBlob(pki.sign.key.get(), CALG_RSA_SIGN);
    EXPECT_EQ(QVERR_DATA_INVALID, k.Decode(big.data(), static_cast<std::uint32_t>(big.size())));

    // Truncations and mutations never read outside the input.
    uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 500; ++i) {
        Bytes b = blob;
        // Lengths run from 0 to 699 and so fall on both sides of 596; beyond 596 the added bytes
        // are zero. Up to four bytes are then overwritten. The test for an empty vector keeps the
        // remainder from dividing by zero.
        b.resize(next() % 700);
        for (int m = 0; m < 4 && !b.empty(); ++m) b[next() % b.size()] = static_cast<uint8_t>(next());
        CQV_PrivateKey f;
        std::uint32_t code = f.Decode(b.data(), static_cast<std::uint32_t>(b.size()));
        // Some mutations still decode, so 0 is allowed. The two public key decoders only have to
        // return, and their results are not compared.
        EXPECT_TRUE(code == 0 || code == QVERR_DATA_INVALID || code == QVERR_PARAM);
        CQV_PublicKey g;
        g.Decode(b.data(), static_cast<std::uint32_t>(b.size()));
        stdPublicKey h;
        h.Decode(b.data(), static_cast<std::uint32_t>(b.size()));
    }
}

// ---- stdCipher ------------------------------------------------------------------------------------

TEST_F(StdKeyClassesTest, CipherDigestsMacsAndChunks) {
    stdCipher c;
    char abc[] = "abc";
    std::uint32_t n = 0;
    char* d = c.GenerateDigest(&n, abc, 3, kSha1, nullptr);
    ASSERT_NE(nullptr, d);
    Bytes digest(d, d + n);
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Hex(digest));
    EXPECT_EQ(0u, c.VerifyDigest(abc, 3, reinterpret_cast<char*>(digest.data()), 20, kSha1, nullptr));
    // The 19 bytes given are correct as far as they go; the length alone makes this a mismatch,
    // with its own message.
    EXPECT_EQ(QVERR_HASH_MISMATCH, c.VerifyDigest(abc, 3, reinterpret_cast<char*>(digest.data()), 19, kSha1, nullptr));
    EXPECT_EQ("比较哈希文长度不一致!", c.GetErrorMsg());
    EXPECT_EQ(nullptr, c.GenerateDigest(&n, abc, 3, const_cast<char*>("1.2.3"), nullptr));
    EXPECT_EQ("输入算法无效!", c.GetErrorMsg());

    HCRYPTPROV prov = Verify();
    HCRYPTKEY key = 0;
    // The key is made directly with CryptoAPI: these methods take a plain key handle, and the test
    // owns it and destroys it at the end.
    ASSERT_TRUE(CryptGenKey(prov, CALG_3DES, 0, &key));
    // Both sizes end at 1032 bytes: 1024 fills its blocks and gets 8 bytes of padding, 1025 gets
    // 7. Decrypting must bring back the two different lengths.
    for (std::uint32_t size : {1024u, 1025u}) {
        Bytes plain(size, 0x42);
        char* out = c.SecretKeyEncryptData(&n, reinterpret_cast<char*>(plain.data()), size, key);
        ASSERT_NE(nullptr, out) << c.GetErrorMsg();
        EXPECT_EQ(1032u, n);
        Bytes cipher(out, out + n);
        out = c.SecretKeyDecryptData(&n, reinterpret_cast<char*>(cipher.data()), 1032, key);
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(plain, Bytes(out, out + n));
    }
    Bytes data(77, 9);
    char* mac = c.GenerateMac(&n, reinterpret_cast<char*>(data.data()), 77, key, prov, kSha1);
    ASSERT_NE(nullptr, mac) << c.GetErrorMsg();
    Bytes m(mac, mac + n);
    // The key and its provider are passed together, and checking needs the same pair that made the
    // MAC.
    EXPECT_EQ(0u, c.VerifyMac(reinterpret_cast<char*>(data.data()), 77, reinterpret_cast<char*>(m.data()), 20, key, prov, kSha1));
    EXPECT_EQ(QVERR_MAC_MISMATCH,
              c.VerifyMac(reinterpret_cast<char*>(data.data()), 77, reinterpret_cast<char*>(m.data()), 19, key, prov, kSha1));
    EXPECT_EQ("比较Mac内容长度不一致!", c.GetErrorMsg());

    // Files: an empty source gives one block of padding; 2048 bytes come back.
    auto empty = root() / "empty.bin", enc = root() / "enc.bin", dec = root() / "dec.bin", two = root() / "two.bin";
    vort::test::WriteFileBytes(empty, "");
    ASSERT_EQ(0, c.SecretKeyEncryptFileStream(const_cast<char*>(empty.c_str()), const_cast<char*>(enc.c_str()), key));
    EXPECT_EQ(8u, vort::test::ReadFileBytes(enc).size());
    vort::test::WriteFileBytes(two, std::string(2048, 'z'));
    // The file case repeats the rule: 2048 is a multiple of 8, so one whole padding block follows
    // and the file has 2056 bytes.
    ASSERT_EQ(0, c.SecretKeyEncryptFileStream(const_cast<char*>(two.c_str()), const_cast<char*>(enc.c_str()), key));
    EXPECT_EQ(2056u, vort::test::ReadFileBytes(enc).size());
    ASSERT_EQ(0, c.SecretKeyDecryptFileStream(const_cast<char*>(enc.c_str()), const_cast<char*>(dec.c_str()), key));
    EXPECT_EQ(std::string(2048, 'z'), vort::test::ReadFileBytes(dec));
    // A source that cannot be opened gives QVERR_PARAM, and the message names the failing step.
    auto missing = root() / "missing.bin";
    EXPECT_EQ(static_cast<std::int32_t>(QVERR_PARAM),
              c.SecretKeyEncryptFileStream(const_cast<char*>(missing.c_str()), const_cast<char*>(enc.c_str()), key));
    EXPECT_EQ("fopen(rb) -> 打开原文文件错误!", c.GetErrorMsg());

    char text[] = "QUJD";
    // The last argument 1 asks for PEM text, and this text has no markers, so the conversion fails
    // with QVERR_BASE64.
    EXPECT_EQ(nullptr, c.CipherBase64ToBin(&n, text, 4, 1));
    EXPECT_EQ(QVERR_BASE64, c.GetErrorCode());
    // The key goes before the context it was made in, because releasing the provider first would
    // leave the handle invalid.
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
}

TEST_F(StdKeyClassesTest, CipherRsaRoundTripsThroughTheToken) {
    if (!ProvisionToken()) GTEST_SKIP() << "vendor token provider not built";
    PCCERT_CONTEXT cert = vort::test::InstallInMy(pki.enc, "std-tok", AT_KEYEXCHANGE, kVendor, PROV_RSA_FULL, kPin);
    ASSERT_NE(nullptr, cert) << std::hex << GetLastError();
    stdCipher c;
    // 60 bytes fit into one RSA block: a 1024-bit key with PKCS #1 v1.5 padding takes up to 128 -
    // 11 = 117.
    Bytes plain(60, 0x61);
    std::uint32_t n = 0;
    char* out = c.PublicKeyEncryptData(&n, reinterpret_cast<char*>(plain.data()), 60, cert);
    ASSERT_NE(nullptr, out) << c.GetErrorMsg();
    Bytes cipher(out, out + n);
    // No PIN is passed to this call. kPin was given when the token was provisioned and when the
    // certificate was installed, and the certificate alone leads to the key.
    out = c.PrivateKeyDecryptData(&n, reinterpret_cast<char*>(cipher.data()), static_cast<std::uint32_t>(cipher.size()), cert);
    ASSERT_NE(nullptr, out) << std::hex << c.GetErrorCode() << " " << c.GetErrorMsg();
    EXPECT_EQ(plain, Bytes(out, out + n));
    CertFreeCertificateContext(cert);
}

// ---- stdCryptoSpecial ---------------------------------------------------------------------------

TEST_F(StdKeyClassesTest, UuidsRandomFormsAndDigits) {
    stdCryptoSpecial s;
    std::uint32_t n = 0;
    // Form 0 has 32 digits and four hyphens, 36 characters; form 1 leaves the hyphens out and has
    // 32. Each result is copied into a string before the next call.
    std::string dashed = s.GenUUID(&n, 0);
    EXPECT_EQ(36u, n);
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ('-', dashed[i]);
    std::string compact = s.GenUUID(&n, 1);
    EXPECT_EQ(32u, n);
    EXPECT_EQ(std::string::npos, compact.find_first_not_of("0123456789abcdef"));

    // Base64 turns each started group of three bytes into four characters: 49 bytes make 17 groups
    // and 68 characters. Hex doubles the count and the raw form keeps it.
    struct {
        std::uint32_t count, form, length;
        const char* why;
    } rows[] = {{3, 0, 4, "3 bytes: 4 Base64 characters"},
                {48, 0, 64, "48 bytes: one full line"},
                {49, 0, 68, "49 bytes: 68 characters on one line"},
                {16, 1, 32, "hex"},
                {16, 2, 16, "raw"}};
    for (const auto& r : rows) {
        char* out = s.CryptoGenRandom(&n, r.count, r.form);
        ASSERT_NE(nullptr, out) << r.why;
        EXPECT_EQ(r.length, n) << r.why;
        // The string is built with the explicit length, since raw random bytes may contain a zero
        // that would end it early.
        std::string text(out, n);
        if (r.form == 0) EXPECT_EQ(std::string::npos, text.find_first_of("\r\n")) << r.why;
        // The hex digits are upper case here, while GenUUID writes them in lower case.
        if (r.form == 1) EXPECT_EQ(std::string::npos, text.find_first_not_of("0123456789ABCDEF")) << r.why;
    }
    EXPECT_EQ(nullptr, s.CryptoGenRandom(&n, 0, 0));
    EXPECT_EQ(QVERR_PARAM, s.GetErrorCode());

    // count is input and output: the number of digits wanted, then the number written.
    std::uint32_t count = 10;
    std::string digits = s.GenRandom(&count);
    EXPECT_EQ(10u, count);
    EXPECT_EQ(10u, digits.size());
    EXPECT_EQ(std::string::npos, digits.find_first_not_of("0123456789"));
    count = 0;
    // Asking for no digits gives an empty string, not null, whereas CryptoGenRandom refuses a
    // count of 0.
    EXPECT_STREQ("", s.GenRandom(&count));
    EXPECT_EQ(0u, count);
    // Two draws of 40 digits differ (the generator is not reseeded with the time).
    count = 40;
    // Each draw is copied into a string of its own, so a and b stay separate even if both calls
    // return the same buffer.
    std::string a = s.GenRandom(&count);
    std::string b = s.GenRandom(&count);
    EXPECT_NE(a, b);

    std::string text;
    unsigned char bytes[] = {0x01, 0xab};
    // The third argument selects the byte order: with 1 the last byte comes first, "AB01", with 0
    // the order is kept. Whole bytes change places, not single digits. The second call replaces
    // the old text and does not append to it.
    EXPECT_EQ(0, s.BytesToCString(bytes, 2, 1, text));
    EXPECT_EQ("AB01", text);
    EXPECT_EQ(0, s.BytesToCString(bytes, 2, 0, text));
    EXPECT_EQ("01AB", text);
}

}  // namespace
