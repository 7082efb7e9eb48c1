// The older key and cipher classes (CQV_BaseKey, CQV_Key, CQV_SymKeyApp, CQV_Cipher) with the
// built-in provider and the vendor token: providers, containers and PINs, derived and random
// session keys and their blobs, digests, signatures, HMACs, RSA and session-key encryption.
// Outputs are checked with OpenSSL (the `openssl` command or the library).
#include "cryptoClass/QV_Cipher.h"
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/QV_SymKeyApp.h"

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "VendorTokenUtil.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using vort::test::RunProgram;
using vort::test::TestPki;

namespace {

using Bytes = std::vector<uint8_t>;
using tokentest::kVendor;
// The PIN ProvisionToken gives the vendor token. The refusal cases below pass "999999" and
// "111111", so a new value here has to differ from both.
const char kPin[] = "246810";
const char kSha1[] = "1.3.14.3.2.26";
const char k3Des[] = "1.2.840.113549.3.7";
// These three are the registered identifiers of SHA-1, 3DES in CBC mode and AES-128 in CBC mode.
// The mode matters because results are compared with `des-ede3-cbc` and `-aes-128-cbc` of OpenSSL.
const char kAes128[] = "2.16.840.1.101.3.4.1.2";

// The older classes return signed results while the QVERR constants are unsigned, so both sides of
// a comparison must have one signedness. Hr does the same for system codes whose top bit is set.
std::int32_t Code(std::uint32_t v) { return static_cast<std::int32_t>(v); }
std::int32_t Hr(HRESULT hr) { return static_cast<std::int32_t>(hr); }

// Writes the high nibble first: 0xAB gives b >> 4 = 10, "a", then b & 15 = 11, "b". The lower-case
// result is compared with a literal digest and also serves as the -K argument of `openssl enc`.
std::string Hex(const Bytes& v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s.push_back(d[b >> 4]);
        s.push_back(d[b & 15]);
    }
    return s;
}

// Byte i is (7i + 3) mod 256: 3, 10, 17 and so on, up to 255 at i = 36, then 6 at i = 37. As 7 is
// odd, the sequence repeats only after 256 bytes, so neighbouring cipher blocks differ and a
// swapped or lost block shows.
Bytes Pattern(size_t n) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// Gives the classes the mutable char pointer they take. It points into the vector, so it is valid
// only until the vector is resized or destroyed.
char* C(Bytes& v) { return reinterpret_cast<char*>(v.data()); }

// Key bytes of a session key through its PLAINTEXTKEYBLOB.
Bytes PlainKey(CQV_Key& k) {
    // A plain blob has an 8-byte header and a 4-byte key length before the key, hence the offset
    // of 12. The bytes are copied out and the pointer is not freed here. A failed or short export
    // gives an empty vector, so check the size where two results are compared.
    std::uint32_t n = 0;
    unsigned char* blob = k.ExportKeyData(k.m_hSessionKey, 0, PLAINTEXTKEYBLOB, &n);
    if (!blob || n < 12) return {};
    return Bytes(blob + 12, blob + n);
}

// The base class supplies root(), the directory in which the tests put their files. Certificates,
// containers and token state are set up by each test for itself.
class KeyCipherTest : public vort::test::MachineRootTest {
protected:
    // False means that the token provider is unavailable, and the callers then skip. Tests with a
    // software part run that part before asking.
    bool ProvisionToken() { return tokentest::ProvisionVendorToken(kPin); }

    // Encrypts through the command-line tool so that the reference shares no code with the
    // classes. The IV of 16 hex digits is 8 zero bytes, which fits a cipher with 8-byte blocks;
    // the AES comparison below passes 32 digits itself. Standard output is taken as raw
    // ciphertext, and a non-zero exit marks the test as failed but still returns what was read.
    Bytes OpenSslEnc(const std::string& cipher, const Bytes& key, const Bytes& plain) {
        auto in = root() / "plain.bin";
        vort::test::WriteFileBytes(in, std::string(plain.begin(), plain.end()));
        std::string out;
        EXPECT_EQ(0, RunProgram({"openssl", "enc", "-" + cipher, "-K", Hex(key), "-iv", "0000000000000000", "-in",
                                 in.string()},
                                &out));
        return Bytes(out.begin(), out.end());
    }

    const TestPki& pki = TestPki::Get();
};

// ---- providers, containers and PINs (CQV_BaseKey) ---------------------------------------------

TEST_F(KeyCipherTest, ProvidersAreListedAndIndexesOutsideTheListGiveNothing) {
    CQV_BaseKey k;
    // The result is a count, so success has to be read from GetErrorCode. Valid indexes are then 0
    // to n - 1.
    std::int32_t n = k.EnumProviders();
    ASSERT_EQ(0, k.GetErrorCode());
    ASSERT_GE(n, 3);
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < n; ++i) names.push_back(k.GetProviderName(i));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), MS_ENHANCED_PROV));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), MS_STRONG_PROV));
    EXPECT_EQ(PROV_RSA_FULL, k.GetProviderType(0));
    // One below and one past the range both give an empty name, and the error code stays 0: a bad
    // index is not treated as an error.
    EXPECT_EQ("", k.GetProviderName(-1));
    EXPECT_EQ("", k.GetProviderName(n));
    EXPECT_EQ(0, k.GetErrorCode());
    EXPECT_GE(k.EnumProviderTypes(), 1);
    EXPECT_FALSE(k.GetDefaultProvider().empty());

    // Walking the algorithms: SHA-1 with its OID, then the end with a positive system code.
    HCRYPTPROV prov = 0;
    // CRYPT_VERIFYCONTEXT opens the provider without a named container, which is enough for
    // listing algorithms.
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    std::uint32_t alg = 0, bits = 0;
    std::string oid, name;
    bool sawSha1 = false;
    // The first call must pass CRYPT_FIRST and the later ones CRYPT_NEXT; the loop's step makes
    // that switch. Keeping CRYPT_FIRST would return the first algorithm again and never reach the
    // end. Any non-zero result stops the loop, so the checks after it confirm that the list really
    // ended.
    for (std::uint32_t flags = CRYPT_FIRST; k.EnumProviderAlg(prov, &alg, &oid, &name, &bits, flags) == 0; flags = CRYPT_NEXT)
        if (alg == CALG_SHA1) sawSha1 = oid == kSha1 && bits == 160;
    EXPECT_TRUE(sawSha1);
    EXPECT_EQ(static_cast<std::int32_t>(ERROR_NO_MORE_ITEMS), k.GetErrorCode());
    // Only the start of the message is compared, which leaves the text after it free to change.
    EXPECT_EQ(0, strncmp("获得提供者支持的算法长度错误", k.GetErrorMessage(), strlen("获得提供者支持的算法长度错误")));
    CryptReleaseContext(prov, 0);
}

TEST_F(KeyCipherTest, PinsGoToTheTokenAndAreSkippedForTheSoftwareProviders) {
    CQV_BaseKey k;
    // The software providers accept any non-empty PIN with result 0, because there is no token to
    // check it.
    for (const char* soft : {MS_ENHANCED_PROV, MS_DEF_PROV, MS_STRONG_PROV})
        EXPECT_EQ(0, k.SetProviderPin(soft, "anything", 2)) << soft;
    // The same provider that ignores "anything" still refuses an empty PIN, so the emptiness check
    // applies before the provider makes a difference.
    EXPECT_EQ(Code(QVERR_PARAM), k.SetProviderPin(MS_STRONG_PROV, "", 2));
    EXPECT_STREQ("输入用户PIN码为空", k.GetErrorMessage());
    if (!ProvisionToken()) GTEST_SKIP() << "vendor token provider not built";
    // The one PIN is accepted with 2 and with 1 as last argument, the values of AT_SIGNATURE and
    // AT_KEYEXCHANGE.
    EXPECT_EQ(0, k.SetProviderPin(kVendor, kPin, 2));
    EXPECT_EQ(0, k.SetProviderPin(kVendor, kPin, 1));
    // The token's own code comes back unchanged instead of being mapped to a QVERR value.
    EXPECT_EQ(Hr(SCARD_W_WRONG_CHV), k.SetProviderPin(kVendor, "999999", 2));
    EXPECT_EQ(0, strncmp("设置提供者用户口令失败", k.GetErrorMessage(), strlen("设置提供者用户口令失败")));
    // With the error holder set to null, the call that succeeded a few lines above gives -1. The
    // result therefore depends on having a holder, even when the PIN is right.
    C_VORT_Error* none = nullptr;
    k.SetErrorPtr(none);
    EXPECT_EQ(-1, k.SetProviderPin(kVendor, kPin, 2));
}

TEST_F(KeyCipherTest, ContainersAreCountedNamedAndDeleted) {
    CQV_BaseKey k;
    // The test starts with no containers. Index 0 asks for the whole list as text, so an empty
    // list still gives the heading, while indexes from 1 ask for a single name and give an empty
    // string past the end.
    EXPECT_EQ(0, k.GetContainerCount(std::string(MS_ENHANCED_PROV)));
    EXPECT_EQ("----- 枚举Ex提供者所有的容器名称 -----\r\n", k.GetContainerName(std::string(MS_ENHANCED_PROV), 0));
    EXPECT_EQ("", k.GetContainerName(std::string(MS_ENHANCED_PROV), 1));
    // The names have 1 and 28 characters. A name buffer sized for the first one would be too small
    // for the second, so the pair checks that the listing copes with growing names. Releasing the
    // context leaves the container in place.
    for (const char* c : {"a", "a-much-longer-container-name"}) {
        HCRYPTPROV p = 0;
        ASSERT_TRUE(CryptAcquireContextA(&p, c, MS_ENHANCED_PROV, PROV_RSA_FULL, CRYPT_NEWKEYSET));
        CryptReleaseContext(p, 0);
    }
    EXPECT_EQ(2, k.GetContainerCount(std::string(MS_ENHANCED_PROV)));
    EXPECT_EQ("----- 枚举Ex提供者所有的容器名称 -----\r\na\r\na-much-longer-container-name\r\n",
              k.GetContainerName(std::string(MS_ENHANCED_PROV), 0));
    // Single names count from 1: "a" is number 1 and the long name number 2.
    EXPECT_EQ("a-much-longer-container-name", k.GetContainerName(std::string(MS_ENHANCED_PROV), 2));
    EXPECT_EQ(0, k.DeleteKeyContainer(MS_ENHANCED_PROV, "a"));
    EXPECT_EQ(1, k.GetContainerCount(std::string(MS_ENHANCED_PROV)));
    // The second deletion has nothing to open, so it fails with NTE_BAD_KEYSET and the message
    // about getting the handle.
    EXPECT_EQ(Hr(NTE_BAD_KEYSET), k.DeleteKeyContainer(MS_ENHANCED_PROV, "a"));
    EXPECT_EQ(0, strncmp("获得提供者(容器)句柄失败", k.GetErrorMessage(), strlen("获得提供者(容器)句柄失败")));
    EXPECT_EQ(Code(QVERR_PARAM), k.DeleteKeyContainer(MS_ENHANCED_PROV, ""));
    EXPECT_STREQ("输入容器名为空", k.GetErrorMessage());

    std::string name;
    // The name has the usual UUID text form, 8-4-4-4-12 digits with four hyphens: 32 + 4 = 36
    // characters, the first hyphen at index 8.
    ASSERT_EQ(0, k.CreateContainerName(name));
    EXPECT_EQ(36u, name.size());
    EXPECT_EQ('-', name[8]);
    // The last argument selects the separator. With 0 the bytes run together; with 1 a space
    // follows each byte, the last one included. The digits are upper case, unlike those of Hex
    // above.
    EXPECT_EQ("0x010xAB", k.ChangeHex(reinterpret_cast<const unsigned char*>("\x01\xab"), 2, 0));
    EXPECT_EQ("0x01 0xAB ", k.ChangeHex(reinterpret_cast<const unsigned char*>("\x01\xab"), 2, 1));
}

TEST_F(KeyCipherTest, KeyCertificateIntoASmallBufferGivesMoreData) {
    PCCERT_CONTEXT cert = vort::test::InstallInMy(pki.sign, "kp-cert");
    ASSERT_NE(nullptr, cert);
    CQV_Key k;
    HCRYPTKEY key = 0;
    ASSERT_EQ(0, k.GetCertRsaKey(cert, &key)) << k.GetErrorMessage();
    Bytes der(pki.sign.der);
    // The certificate setter and getter return 1 for success and 0 for failure, the reverse of the
    // calls around them that return an error code.
    ASSERT_EQ(1, k.SetKP_CERTIFICATE(key, der.data(), static_cast<std::uint32_t>(der.size())));
    std::uint32_t n = 0;
    // A null buffer asks for the size alone. Later calls put the capacity into n first, because n
    // is both input and output.
    ASSERT_EQ(1, k.GetKP_CERTIFICATE(key, nullptr, &n));
    EXPECT_EQ(der.size(), n);
    // The buffer is one byte short and filled with 0xee. Finding that fill intact afterwards shows
    // that a refused read writes nothing, not even a truncated certificate.
    Bytes small(n - 1, 0xee);
    n = static_cast<std::uint32_t>(small.size());
    EXPECT_EQ(0, k.GetKP_CERTIFICATE(key, small.data(), &n));
    EXPECT_EQ(static_cast<std::int32_t>(ERROR_MORE_DATA), k.GetErrorCode());
    EXPECT_EQ(Bytes(der.size() - 1, 0xee), small);
    Bytes full(der.size());
    n = static_cast<std::uint32_t>(full.size());
    ASSERT_EQ(1, k.GetKP_CERTIFICATE(key, full.data(), &n));
    EXPECT_EQ(der, full);
    // A length of 0 is refused although the pointer is good, with QVERR_PARAM and not a system
    // code.
    EXPECT_EQ(0, k.SetKP_CERTIFICATE(key, der.data(), 0));
    EXPECT_EQ(Code(QVERR_PARAM), k.GetErrorCode());
    CertFreeCertificateContext(cert);
}

// ---- session keys (CQV_Key) ---------------------------------------------------------------

TEST_F(KeyCipherTest, PasswordKeysAgreeAcrossTheThreeFormsAndWithTheDerivation) {
    const std::string pw = "session password";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pw.data());
    // Three separate objects hold the keys, so that equal bytes come from the derivation and not
    // from a shared handle. The first call takes algorithm numbers, the second OIDs, the third a
    // finished SHA-1 value of the same password.
    CQV_Key temp, cert, hashed;
    ASSERT_EQ(0, temp.CreateTempPBESymKey(p, pw.size(), CALG_3DES, CALG_SHA1, CRYPT_EXPORTABLE, nullptr, nullptr))
        << temp.GetErrorMessage();
    ASSERT_EQ(0, cert.CreatePBESymKey(p, pw.size(), k3Des, kSha1, CRYPT_EXPORTABLE, nullptr, nullptr, nullptr, nullptr))
        << cert.GetErrorMessage();
    unsigned char sha[20];
    unsigned int n = 0;
    EVP_Digest(pw.data(), pw.size(), sha, &n, EVP_sha1(), nullptr);
    ASSERT_EQ(0, hashed.CreatePBESymKey_WithHash(sha, 20, CALG_3DES, CALG_SHA1, CRYPT_EXPORTABLE, nullptr, nullptr,
                                                 nullptr, nullptr));
    Bytes key = PlainKey(temp);
    // Checking for 24 bytes first matters because PlainKey returns an empty vector on failure, and
    // two empty vectors would compare equal.
    ASSERT_EQ(24u, key.size());
    EXPECT_EQ(key, PlainKey(cert));
    EXPECT_EQ(key, PlainKey(hashed));
    // The platform's documented derivation, computed with OpenSSL: SHA-1 has 20 bytes and 3DES
    // needs 24, so the hash is XORed into 64 bytes of 0x36 and of 0x5C and both are hashed again;
    // DES parity is then set on every byte.
    Bytes material;
    // The order of the fills is the order of the key material: 20 bytes from the 0x36 round, then
    // 20 from the 0x5C round. Of these 40 bytes 24 are kept, so the second round supplies just its
    // first four.
    for (uint8_t fill : {uint8_t(0x36), uint8_t(0x5c)}) {
        uint8_t buf[64];
        memset(buf, fill, 64);
        // Only the first 20 bytes differ from the fill, as SHA-1 has no more; bytes 20 to 63 stay
        // 0x36 or 0x5C.
        for (int i = 0; i < 20; ++i) buf[i] ^= sha[i];
        unsigned char v[20];
        EVP_Digest(buf, 64, v, &n, EVP_sha1(), nullptr);
        material.insert(material.end(), v, v + 20);
    }
    material.resize(24);
    // Bit 0 is the parity bit, so bits 1 to 7 are counted and bit 0 is set when that count is
    // even, making the total odd. For example 0x36 has four ones there and becomes 0x37, while
    // 0x11 has one and becomes 0x10.
    for (uint8_t& b : material) {
        int ones = 0;
        for (int i = 1; i < 8; ++i) ones += (b >> i) & 1;
        b = static_cast<uint8_t>((b & 0xfe) | (ones % 2 == 0));
    }
    EXPECT_EQ(material, key);
}

TEST_F(KeyCipherTest, CreationRefusesKeySpecificationsAndMissingAlgorithms) {
    CQV_Key k;
    const unsigned char pw[] = "x";
    // All the calls run while this array is initialised, in the order of the rows, on the one
    // object k. Each result is kept in its row, but the message is overwritten by the next call,
    // so only the last text can be checked afterwards. A row added at the end changes that text.
    struct {
        std::int32_t got;
        const char* text;
        const char* why;
    } rows[] = {
        {k.CreateTempSymKey(ALG_ID(AT_KEYEXCHANGE), 0, nullptr, nullptr), "输入算法无效", "key spec 1"},
        {k.CreateSymKey(ALG_ID(AT_SIGNATURE), 0, nullptr, nullptr, nullptr, nullptr), "输入算法无效", "key spec 2"},
        {k.CreateTempPBESymKey(pw, 1, ALG_ID(1), CALG_SHA1, 0, nullptr, nullptr), "输入加密算法无效", "cipher 1"},
        {k.CreateTempPBESymKey(pw, 1, CALG_3DES, ALG_ID(2), 0, nullptr, nullptr), "输入摘要算法无效", "hash 2"},
        {k.CreateTempPBESymKey(pw, 0, CALG_3DES, CALG_SHA1, 0, nullptr, nullptr), "输入口令数据为空", "no password"},
        {k.CreateTempPBESymKey(pw, 1, "9.9.9", kSha1, 0, nullptr, nullptr), "输入加密算法无效", "unknown OID"},
        {k.CreateTempSymKey("", 0, nullptr, nullptr), "输入算法参数为空", "empty OID"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(Code(QVERR_PARAM), r.got) << r.why;
    }
    // The last row's text is what the holder shows.
    EXPECT_STREQ("输入算法参数为空", k.GetErrorMessage());
    // A hash the provider does not list: the platform's end-of-enumeration code, not -6002.
    EXPECT_EQ(static_cast<std::int32_t>(ERROR_NO_MORE_ITEMS),
              k.CreateTempPBESymKey(pw, 1, CALG_3DES, CALG_MD4, 0, nullptr, nullptr));
    EXPECT_EQ(0, strncmp("提供者中不支持摘要算法", k.GetErrorMessage(), strlen("提供者中不支持摘要算法")));

    // A random key in the default container; its parameters.
    ASSERT_EQ(0, k.CreateTempSymKey(kAes128, 0, nullptr, nullptr));
    // Fills m_KeyParam from the handle and returns 1 on success. The block and key lengths are in
    // bits (128), but the IV length is in bytes (16).
    ASSERT_EQ(1, k.GetKeyParamInfo(k.m_hSessionKey));
    EXPECT_EQ(static_cast<std::uint32_t>(CALG_AES_128), k.m_KeyParam.algId);
    EXPECT_EQ(128u, k.m_KeyParam.blockLen);
    EXPECT_EQ(128u, k.m_KeyParam.keyLen);
    EXPECT_EQ(static_cast<std::uint32_t>(CRYPT_MODE_CBC), k.m_KeyParam.mode);
    EXPECT_EQ(16u, k.m_KeyParam.ivLen);
    EXPECT_EQ(0u, k.m_KeyParam.saltLen);
    std::uint32_t version = 0;
    // The version arrives in two forms: the text "0x0200" and the number 2 * 256 = 512. The
    // number's pointer may be null, as the next request shows.
    char* text = k.GetProviderParam(k.m_hProv, &version, PP_VERSION);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("0x0200", text);
    EXPECT_EQ(512u, version);
    EXPECT_STREQ("PP_USE_HARDWARE_RNG = FALSE", k.GetProviderParam(k.m_hProv, nullptr, PP_USE_HARDWARE_RNG));
    EXPECT_EQ(0, k.GetErrorCode());
    // A zero handle gives a null pointer and a message, so the text must be tested before it is
    // used as a string.
    EXPECT_EQ(nullptr, k.GetProviderParam(0, nullptr, PP_NAME));
    EXPECT_STREQ("提供者句柄为空", k.GetErrorMessage());
}

// ---- session key set-up, export and import (CQV_SymKeyApp) -----------------------------------

TEST_F(KeyCipherTest, SessionKeysExportAsPlainBlobsAndImportElsewhere) {
    CQV_SymKeyApp a;
    // Exporting before SymCipherInit or SymImportKey is refused, and the null length pointer does
    // no harm on this path.
    EXPECT_EQ(nullptr, a.SymExportKey(nullptr));
    EXPECT_EQ(Code(QVERR_PARAM), a.GetErrorCode());
    EXPECT_STREQ("还没有初始化对称密钥", a.GetErrorMessage());

    ASSERT_EQ(0, a.SymCipherInit("", k3Des, nullptr, 2, "")) << a.GetErrorMessage();
    std::uint32_t n = 0;
    char* blob = a.SymExportKey(&n);
    ASSERT_NE(nullptr, blob);
    // 12 bytes of header and length come before the 24 bytes of the 3DES key.
    ASSERT_EQ(12u + 24u, n);
    EXPECT_EQ(PLAINTEXTKEYBLOB, static_cast<uint8_t>(blob[0]));
    // The blob is copied so that b imports from memory the test owns, not from the buffer returned
    // by a.
    Bytes saved(blob, blob + n);

    CQV_SymKeyApp b;
    ASSERT_EQ(0, b.SymImportKey(reinterpret_cast<char*>(saved.data()), n, nullptr, ""));
    CQV_Cipher c;
    Bytes plain = Pattern(100);
    std::uint32_t len = 0;
    // Equal ciphertexts from a and b prove equal keys and equal starting IVs without looking at
    // the key. The first output is copied before the next call on c replaces it.
    char* out = c.SecretKeyEncryptDataOne(&len, C(plain), 100, &a);
    ASSERT_NE(nullptr, out);
    Bytes first(out, out + len);
    out = c.SecretKeyEncryptDataOne(&len, C(plain), 100, &b);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(first, Bytes(out, out + len));

    // The same key text derives the same key; an unknown OID and a bad blob leave the key in place.
    CQV_SymKeyApp d, e;
    // A non-empty first argument makes the key depend on the text alone, so two independent
    // objects agree. With an empty text, as for a, the key has to be passed on as a blob.
    ASSERT_EQ(0, d.SymCipherInit("key text", kAes128, nullptr, 1, ""));
    ASSERT_EQ(0, e.SymCipherInit("key text", kAes128, nullptr, 1, ""));
    EXPECT_EQ(PlainKey(d), PlainKey(e));
    Bytes key = PlainKey(d);
    // After this refusal SymExportKey gives null, yet the old session key handle is still there
    // and still encrypts, which the steps below confirm.
    EXPECT_EQ(Code(QVERR_PARAM), d.SymCipherInit("", "1.2.3.4.5", nullptr, 1, ""));
    EXPECT_STREQ("输入对称加密算法无效", d.GetErrorMessage());
    EXPECT_EQ(nullptr, d.SymExportKey(nullptr));
    // The array has 15 bytes, which after the usual 12 leaves 3 for the key, where AES-128 needs
    // 16. The import must fail without replacing the handle d already holds.
    Bytes junk = {PLAINTEXTKEYBLOB, 2, 0, 0, 0x0e, 0x66, 0, 0, 3, 0, 0, 0, 1, 2, 3};
    EXPECT_NE(0, d.SymImportKey(reinterpret_cast<char*>(junk.data()), static_cast<std::uint32_t>(junk.size()), nullptr, ""));
    ASSERT_NE(0u, d.m_hSessionKey);
    out = c.SecretKeyEncryptDataOne(&len, C(plain), 100, &d);
    ASSERT_NE(nullptr, out);
    // With the right IV length OpenSSL agrees byte for byte.
    auto in = root() / "p.bin";
    vort::test::WriteFileBytes(in, std::string(plain.begin(), plain.end()));
    std::string ref;
    ASSERT_EQ(0, RunProgram({"openssl", "enc", "-aes-128-cbc", "-K", Hex(key), "-iv", std::string(32, '0'), "-in",
                             in.string()},
                            &ref));
    // `key` was read from d before the two failures, so a match shows that neither of them changed
    // the key in use.
    EXPECT_EQ(Bytes(ref.begin(), ref.end()), Bytes(out, out + len));
}

TEST_F(KeyCipherTest, CertificateModeWrapsTheKeyForTheContainerKey) {
    PCCERT_CONTEXT cert = vort::test::InstallInMy(pki.enc, "sym-xchg", AT_KEYEXCHANGE);
    ASSERT_NE(nullptr, cert);
    CQV_SymKeyApp a;
    // With a certificate whose private key can be reached, the exported blob is wrapped for that
    // key, so it is a SIMPLEBLOB and not a plain one.
    ASSERT_EQ(0, a.SymCipherInit("", k3Des, cert, 2, "")) << a.GetErrorMessage();
    std::uint32_t n = 0;
    char* blob = a.SymExportKey(&n);
    ASSERT_NE(nullptr, blob) << a.GetErrorMessage();
    EXPECT_EQ(SIMPLEBLOB, static_cast<uint8_t>(blob[0]));
    EXPECT_EQ(12u + 128u, n);  // the encryption key has 1024 bits
    Bytes simple(blob, blob + n);

    CQV_SymKeyApp b;
    // Importing needs the same certificate, because the private key of its container has to unwrap
    // the session key.
    ASSERT_EQ(0, b.SymImportKey(reinterpret_cast<char*>(simple.data()), n, cert, "")) << b.GetErrorMessage();
    CQV_Cipher c;
    Bytes plain = Pattern(64);
    std::uint32_t len1 = 0, len2 = 0;
    Bytes x, y;
    char* out = c.SecretKeyEncryptDataOne(&len1, C(plain), 64, &a);
    ASSERT_NE(nullptr, out);
    // The first ciphertext is copied into x before c is used again, so that x and y are
    // independent values.
    x.assign(out, out + len1);
    out = c.SecretKeyEncryptDataOne(&len2, C(plain), 64, &b);
    ASSERT_NE(nullptr, out);
    y.assign(out, out + len2);
    EXPECT_EQ(x, y);

    // A certificate without a reachable private key falls back to the default provider.
    PCCERT_CONTEXT bare = vort::test::AddToMyWithoutKey(pki.noKeyUsage);
    CQV_SymKeyApp f;
    ASSERT_EQ(0, f.SymCipherInit("", k3Des, bare, 2, ""));
    blob = f.SymExportKey(&n);
    ASSERT_NE(nullptr, blob);
    // The blob type reveals the fallback: nothing was wrapped, although a certificate was passed.
    EXPECT_EQ(PLAINTEXTKEYBLOB, static_cast<uint8_t>(blob[0]));
    CertFreeCertificateContext(bare);
    CertFreeCertificateContext(cert);
}

TEST_F(KeyCipherTest, TokenCertificateKeyTakesThePinAndUnwrapsTheBlob) {
    if (!ProvisionToken()) GTEST_SKIP() << "vendor token provider not built";
    PCCERT_CONTEXT cert = vort::test::InstallInMy(pki.enc, "tok-xchg", AT_KEYEXCHANGE, kVendor, PROV_RSA_FULL, kPin);
    ASSERT_NE(nullptr, cert) << std::hex << GetLastError();
    CQV_SymKeyApp a;
    // The same wrapping as in the software test, with the container on the token. The PIN is the
    // last argument here and again for the import, since unwrapping uses the private key.
    ASSERT_EQ(0, a.SymCipherInit("口令", kAes128, cert, 2, kPin)) << a.GetErrorMessage();
    std::uint32_t n = 0;
    char* blob = a.SymExportKey(&n);
    ASSERT_NE(nullptr, blob) << a.GetErrorMessage();
    EXPECT_EQ(SIMPLEBLOB, static_cast<uint8_t>(blob[0]));
    Bytes simple(blob, blob + n);
    CQV_SymKeyApp b;
    ASSERT_EQ(0, b.SymImportKey(reinterpret_cast<char*>(simple.data()), n, cert, kPin)) << b.GetErrorMessage();
    CQV_Cipher c;
    // 33 bytes are not a multiple of the 16-byte AES block, so the last block is partly padding
    // and the output has 48 bytes.
    Bytes plain = Pattern(33);
    std::uint32_t len = 0;
    char* out = c.SecretKeyEncryptDataOne(&len, C(plain), 33, &a);
    ASSERT_NE(nullptr, out);
    Bytes x(out, out + len);
    out = c.SecretKeyEncryptDataOne(&len, C(plain), 33, &b);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(x, Bytes(out, out + len));
    // A wrong PIN: the token refuses to unwrap, with its code.
    CQV_SymKeyApp w;
    // The code differs from the one SetProviderPin gives for a wrong PIN: here the failure
    // reported is that the card is not authenticated, not that the PIN is wrong.
    EXPECT_EQ(Hr(SCARD_W_CARD_NOT_AUTHENTICATED),
              w.SymImportKey(reinterpret_cast<char*>(simple.data()), n, cert, "111111"));
    CertFreeCertificateContext(cert);
}

// ---- operations (CQV_Cipher) ------------------------------------------------------------------

TEST_F(KeyCipherTest, DigestOfAbcAndItsComparisons) {
    CQV_Cipher c;
    char abc[] = "abc";
    std::uint32_t n = 0;
    char* d = c.GenerateDigest(&n, abc, 3, kSha1, nullptr);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Hex(Bytes(d, d + n)));
    // The digest is copied because the calls that follow use the same object.
    Bytes digest(d, d + n);
    EXPECT_EQ(0, c.VerifyDigest(abc, 3, C(digest), 20, kSha1));
    // The length is compared first and has a message of its own, although the 19 bytes given are a
    // correct prefix.
    EXPECT_EQ(Code(QVERR_HASH_MISMATCH), c.VerifyDigest(abc, 3, C(digest), 19, kSha1));
    EXPECT_EQ("比较哈希文长度不一致!", c.GetErrorMessage());
    // Flipping one bit in the last byte makes sure that the comparison runs through all 20 bytes.
    digest[19] ^= 1;
    EXPECT_EQ(Code(QVERR_HASH_MISMATCH), c.VerifyDigest(abc, 3, C(digest), 20, kSha1));
    EXPECT_EQ("比较哈希文内容不一致!", c.GetErrorMessage());
    EXPECT_EQ(nullptr, c.GenerateDigest(&n, abc, 3, "1.2.3.4", nullptr));
    EXPECT_EQ(Code(QVERR_PARAM), c.GetErrorCode());
    EXPECT_EQ("输入算法无效!", c.GetErrorMessage());
}

TEST_F(KeyCipherTest, SignaturesVerifyHereAndWithOpenSsl) {
    PCCERT_CONTEXT cert = vort::test::InstallInMy(pki.sign, "cq-sign");
    ASSERT_NE(nullptr, cert);
    CQV_Cipher c;
    Bytes data = Pattern(500);
    std::uint32_t n = 0;
    char* s = c.GenerateSign(&n, C(data), 500, cert, kSha1);
    ASSERT_NE(nullptr, s) << c.GetErrorMessage();
    Bytes sig(s, s + n);
    // The signing key has 2048 bits, so a signature takes 256 bytes.
    ASSERT_EQ(256u, n);
    EXPECT_EQ(0, c.VerifySign(C(data), 500, C(sig), n, cert, kSha1)) << c.GetErrorMessage();
    // OpenSSL checks the reversed signature.
    Bytes be(sig.rbegin(), sig.rend());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, pki.sign.key.get()));
    EXPECT_EQ(1, EVP_DigestVerify(ctx, be.data(), be.size(), data.data(), data.size()));
    EVP_MD_CTX_free(ctx);
    // The same from a hash value.
    unsigned char sha[20];
    unsigned int hn = 0;
    EVP_Digest(data.data(), data.size(), sha, &hn, EVP_sha1(), nullptr);
    // The ready hash is not hashed again: it verifies against the signature made over the data.
    EXPECT_EQ(0, c.VerifySignFromHash(reinterpret_cast<char*>(sha), 20, C(sig), n, cert, kSha1));
    s = c.GenerateSignFromHash(&n, reinterpret_cast<char*>(sha), 20, cert, kSha1);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(sig, Bytes(s, s + n));  // PKCS #1 v1.5 is deterministic
    // One changed bit must lead to NTE_BAD_SIGNATURE. The signature stays altered for the next
    // call, where the unknown OID is reported as a parameter error instead.
    sig[0] ^= 1;
    EXPECT_EQ(Hr(NTE_BAD_SIGNATURE), c.VerifySign(C(data), 500, C(sig), n, cert, kSha1));
    EXPECT_EQ(0, c.GetErrorMessage().find("Signature not validated!"));
    EXPECT_EQ(Code(QVERR_PARAM), c.VerifySign(C(data), 500, C(sig), n, cert, "7.7.7"));
    EXPECT_EQ("输入签名算法无效!", c.GetErrorMessage());
    CertFreeCertificateContext(cert);
}

TEST_F(KeyCipherTest, HmacEqualsOpenSslOverThePlainKeyBytes) {
    CQV_SymKeyApp key;
    ASSERT_EQ(0, key.SymCipherInit("", "1.2.840.113549.3.2", nullptr, 1, ""));  // RC2
    Bytes raw = PlainKey(key);
    // The exported RC2 key has 16 bytes, and this number is passed to OpenSSL as the HMAC key
    // length.
    ASSERT_EQ(16u, raw.size());
    CQV_Cipher c;
    Bytes data = Pattern(300);
    std::uint32_t n = 0;
    char* mac = c.GenerateMac(&n, C(data), 300, &key, kSha1);
    ASSERT_NE(nullptr, mac) << c.GetErrorMessage();
    unsigned char ref[20];
    unsigned int rn = 0;
    // Keying HMAC with the exported bytes shows that GenerateMac uses the session key's plain
    // value as the HMAC key, so another implementation with the same key can check the result.
    HMAC(EVP_sha1(), raw.data(), 16, data.data(), data.size(), ref, &rn);
    Bytes got(mac, mac + n);
    EXPECT_EQ(Bytes(ref, ref + rn), got);
    EXPECT_EQ(0, c.VerifyMac(C(data), 300, C(got), n, &key, kSha1));
    got[19] ^= 1;
    EXPECT_EQ(Code(QVERR_MAC_MISMATCH), c.VerifyMac(C(data), 300, C(got), n, &key, kSha1));
    EXPECT_EQ("比较Mac内容不一致!", c.GetErrorMessage());
    // The last byte is still altered, and the message is now about the length: a MAC of 19 bytes
    // is refused for its size before its content counts.
    EXPECT_EQ(Code(QVERR_MAC_MISMATCH), c.VerifyMac(C(data), 300, C(got), n - 1, &key, kSha1));
    EXPECT_EQ("比较Mac内容长度不一致!", c.GetErrorMessage());
    // This key object was never given a session key, so GenerateMac returns null with a message.
    CQV_Key empty;
    EXPECT_EQ(nullptr, c.GenerateMac(&n, C(data), 300, &empty, kSha1));
    EXPECT_EQ("对称密钥为空!", c.GetErrorMessage());
}

TEST_F(KeyCipherTest, TripleDesInChunksEqualsOneCallAndOpenSsl) {
    CQV_SymKeyApp one;
    ASSERT_EQ(0, one.SymCipherInit("", k3Des, nullptr, 1, ""));
    std::uint32_t n = 0;
    char* blob = one.SymExportKey(&n);
    Bytes saved(blob, blob + n);
    CQV_SymKeyApp chunked;
    // The chunked calls get a key object of their own, imported from the blob, so the two ways of
    // encrypting share no cipher state.
    ASSERT_EQ(0, chunked.SymImportKey(reinterpret_cast<char*>(saved.data()), n, nullptr, ""));
    Bytes key(saved.begin() + 12, saved.end());

    CQV_Cipher c;
    // Padding adds 1 to 8 bytes: 1024 and 1025 both grow to 1032, and 2040 grows to exactly 2048.
    // The sizes thus cover a full extra block, a single byte past 1024 and an output that ends on
    // a multiple of 1024.
    for (size_t size : {size_t(1024), size_t(1025), size_t(2040)}) {
        Bytes plain = Pattern(size);
        std::uint32_t len = 0;
        char* out = c.SecretKeyEncryptDataOne(&len, C(plain), static_cast<std::uint32_t>(size), &one);
        ASSERT_NE(nullptr, out);
        Bytes whole(out, out + len);
        EXPECT_EQ((size / 8 + 1) * 8, whole.size());
        out = c.SecretKeyEncryptData(&len, C(plain), static_cast<std::uint32_t>(size), &chunked);
        ASSERT_NE(nullptr, out) << c.GetErrorMessage();
        EXPECT_EQ(whole, Bytes(out, out + len)) << size;
        // The same key objects serve all three sizes, so agreement with OpenSSL's zero IV also
        // shows that each call starts a new CBC chain. A final call left out would carry the chain
        // into the next size.
        EXPECT_EQ(OpenSslEnc("des-ede3-cbc", key, plain), whole) << size;
        out = c.SecretKeyDecryptData(&len, C(whole), static_cast<std::uint32_t>(whole.size()), &chunked);
        ASSERT_NE(nullptr, out) << c.GetErrorMessage();
        EXPECT_EQ(plain, Bytes(out, out + len));
    }
    // Wrong padding: the platform's code, and the key still decrypts good data afterwards.
    Bytes plain = Pattern(40);
    std::uint32_t len = 0;
    char* out = c.SecretKeyEncryptDataOne(&len, C(plain), 40, &one);
    Bytes cipher(out, out + len), bad = cipher;
    // 40 bytes are a multiple of 8, so the sixth block is nothing but padding. Changing the last
    // ciphertext byte garbles that block when it is decrypted.
    bad.back() ^= 0x33;
    EXPECT_EQ(nullptr, c.SecretKeyDecryptDataOne(&len, C(bad), static_cast<std::uint32_t>(bad.size()), &one));
    EXPECT_EQ(Hr(NTE_BAD_DATA), c.GetErrorCode());
    // The failed call must not leave half-finished state in the key, or this decryption of good
    // data would start in the wrong place.
    out = c.SecretKeyDecryptDataOne(&len, C(cipher), static_cast<std::uint32_t>(cipher.size()), &one);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(plain, Bytes(out, out + len));
}

TEST_F(KeyCipherTest, PublicKeyEncryptionOpensWithThePrivateKeyAndOpenSsl) {
    PCCERT_CONTEXT cert = vort::test::InstallInMy(pki.enc, "cq-xchg", AT_KEYEXCHANGE);
    ASSERT_NE(nullptr, cert);
    CQV_Cipher c;
    Bytes plain = Pattern(50);
    std::uint32_t n = 0;
    char* out = c.PublicKeyEncryptData(&n, C(plain), 50, cert);
    ASSERT_NE(nullptr, out) << c.GetErrorMessage();
    // The ciphertext is as long as the modulus, 1024 / 8 = 128 bytes, whatever the length of the
    // plaintext.
    ASSERT_EQ(128u, n);
    Bytes cipher(out, out + n);
    out = c.PrivateKeyDecryptData(&n, C(cipher), 128, cert);
    ASSERT_NE(nullptr, out) << c.GetErrorMessage();
    EXPECT_EQ(plain, Bytes(out, out + n));
    // As with signatures, CryptoAPI gives the RSA result lowest byte first, so it is reversed for
    // OpenSSL.
    Bytes be(cipher.rbegin(), cipher.rend());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pki.enc.key.get(), nullptr);
    Bytes dec(128);
    // dn goes in as the capacity and comes out as the plaintext length, so dec is cut to it before
    // the comparison.
    size_t dn = dec.size();
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING));
    ASSERT_EQ(1, EVP_PKEY_decrypt(ctx, dec.data(), &dn, be.data(), be.size()));
    EVP_PKEY_CTX_free(ctx);
    dec.resize(dn);
    EXPECT_EQ(plain, dec);
    // Longer than k - 11.
    Bytes big = Pattern(118);
    // PKCS #1 v1.5 needs at least 11 bytes of the block: 128 - 11 = 117, so 118 is the smallest
    // length that is refused.
    EXPECT_EQ(nullptr, c.PublicKeyEncryptData(&n, C(big), 118, cert));
    EXPECT_EQ(Hr(NTE_BAD_LEN), c.GetErrorCode());
    CertFreeCertificateContext(cert);
}

TEST_F(KeyCipherTest, Base64AndTheSharedHolder) {
    CQV_Cipher c;
    Bytes data = Pattern(10);
    std::uint32_t n = 0;
    char* text = c.CipherBinToBase64(&n, C(data), 10, 0);
    ASSERT_NE(nullptr, text);
    // The text is copied with its reported length before c is used again for the way back.
    std::string b64(text, n);
    char* bytes = c.CipherBase64ToBin(&n, b64.data(), static_cast<std::uint32_t>(b64.size()), 0);
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ(data, Bytes(bytes, bytes + n));
    // PEM expected, no markers: the conversion failure has a code of its own.
    EXPECT_EQ(nullptr, c.CipherBase64ToBin(&n, b64.data(), static_cast<std::uint32_t>(b64.size()), 1));
    EXPECT_EQ(Code(QVERR_BASE64), c.GetErrorCode());
    EXPECT_EQ("数据转码失败!", c.GetErrorMessage());

    // The holder is declared outside the block so that it outlives d. The code and message are
    // read after d is gone, which shows that they live in the holder and that d does not clear or
    // delete it.
    C_VORT_Error shared;
    {
        CQV_Cipher d;
        d.SetErrorPtr(&shared);
        EXPECT_EQ(nullptr, d.SecretKeyEncryptData(&n, C(data), 10, nullptr));
    }
    EXPECT_EQ(QVERR_PARAM, shared.GetLastErrorCode());
    EXPECT_STREQ("对称密钥为空!", shared.GetLastErrorMessage());
}

}  // namespace
