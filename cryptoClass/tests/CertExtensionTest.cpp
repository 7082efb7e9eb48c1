// stdCertBasic extensions and context properties, and the identity-extension table stdCertExt:
// key identifiers against OpenSSL's, extension values of every length read within bounds, basic
// constraints, friendly names, key links and the parameters of the CSP that holds the key
// (software provider and vendor token provider).
#include "cryptoClass/stdCertBasic.h"
#include "cryptoClass/stdCertExt.h"

#include "CertTestUtil.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "vort/crypt/ProviderRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace certtest;
using vort::test::TestPki;

namespace {

// The two codes separate a bad argument or index, -6002, from an extension that the certificate
// doesn't carry, -6001.
constexpr std::uint32_t kParam = static_cast<std::uint32_t>(-6002);
constexpr std::uint32_t kAbsent = static_cast<std::uint32_t>(-6001);
// Declared as an array and not as a pointer, so that sizeof gives the length with terminator for
// the writable copy made further down.
const char kVendor[] = "ZGHD Cryptographic Service Provider v1.0 For VORT";

// Upper case and no separators, because the class returns its identifiers in that form and the
// tests compare the strings directly.
std::string Hex(const unsigned char* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

std::string DefaultProviderName() {
    HCRYPTPROV h = 0;
    // Null names with CRYPT_VERIFYCONTEXT open the default provider of this type without a key
    // container, so asking for its name creates no key set.
    EXPECT_TRUE(CryptAcquireContextA(&h, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    char name[256] = {0};
    DWORD n = sizeof name;
    CryptGetProvParam(h, PP_NAME, reinterpret_cast<BYTE*>(name), &n, 0);
    CryptReleaseContext(h, 0);
    return name;
}

class CertExtensionTest : public vort::test::MachineRootTest {
protected:
    const TestPki& pki = TestPki::Get();
};

TEST_F(CertExtensionTest, KeyIdentifiersEqualOpenSslAndStripUsesTheDerHeader) {
    stdCertBasic r;
    // The root is left out because it has no authority key identifier, which the loop requires; it
    // is tested on its own afterwards.
    for (const auto* e : {&pki.sign, &pki.enc, &pki.intermediate}) {
        Context c(e->der);
        // d2i_X509 moves the pointer it is given past the data it has read, so it gets a copy.
        const unsigned char* p = e->der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(e->der.size()));
        // Both identifiers belong to x and are not freed separately. X509_free must therefore come
        // after their last use, at the end of the loop body.
        const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
        const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x);
        ASSERT_NE(nullptr, ski);
        ASSERT_NE(nullptr, aki);
        EXPECT_EQ(Hex(ski->data, ski->length), r.GetCertSubjectUID(c)) << e->label;
        EXPECT_EQ(Hex(aki->data, aki->length), r.GetCertIssuerUID(c)) << e->label;
        // Two digits for each byte: 20 bytes of SHA-1 give 40 characters.
        EXPECT_EQ(40u, r.GetCertSubjectUID(c).size());
        unsigned long n = 0;
        // This form returns raw bytes, which may contain zeros, so the length n and not a
        // terminator marks the end.
        char* id = r.GetCertIssuerUID(c, &n);
        ASSERT_NE(nullptr, id);
        EXPECT_EQ(Hex(aki->data, aki->length), Hex(reinterpret_cast<unsigned char*>(id), n));
        // 04 14 and 20 bytes: strip 1 gives the 20 bytes, strip 0 all 22.
        char* raw = r.GetCertExtension(&n, c, szOID_SUBJECT_KEY_IDENTIFIER, 0);
        ASSERT_EQ(22u, n);
        EXPECT_EQ(0x04, static_cast<unsigned char>(raw[0]));
        raw = r.GetCertExtension(&n, c, szOID_SUBJECT_KEY_IDENTIFIER, 1);
        EXPECT_EQ(Hex(ski->data, ski->length), Hex(reinterpret_cast<unsigned char*>(raw), n));
        X509_free(x);
    }
    // The root has no authority key identifier.
    Context root(pki.root.der);
    // The 5 is a marker. A failed lookup must leave the length alone, so callers have to test the
    // pointer before they use it.
    unsigned long n = 5;
    EXPECT_EQ(nullptr, r.GetCertIssuerUID(root, &n));
    EXPECT_EQ(kAbsent, r.GetErrorCode());
    EXPECT_EQ("", r.GetCertIssuerUID(root));
    EXPECT_EQ(5u, n);
    // An authority key identifier with issuer and serial: only the key identifier; one without a
    // key identifier: none.
    Bytes keyId(20, 0xAB);
    const Bytes issuerAndSerial = {0xA1, 0x00, 0x82, 0x01, 0x07};  // [1] no names, [2] serial 7
    // The key identifier is the element with tag 0x80 and comes first, 22 bytes with its header. A
    // reader that took everything after the outer header would return 27 bytes and not the 20
    // wanted.
    Bytes aki = Der(0x30, [&] {
        Bytes v = Der(0x80, keyId);
        v.insert(v.end(), issuerAndSerial.begin(), issuerAndSerial.end());
        return v;
    }());
    CertSpec spec;
    // A content of 200 bytes no longer fits the one-byte length form, which ends at 127. Cutting a
    // fixed two bytes would leave C8 at the front of the identifier.
    spec.exts = {{"2.5.29.35", false, aki}, {"2.5.29.14", false, Der(0x04, Bytes(200, 0x11))}};
    Context c(MakeCert(spec));
    EXPECT_EQ(Hex(keyId.data(), keyId.size()), r.GetCertIssuerUID(c));
    EXPECT_EQ(std::string(400, '1'), r.GetCertSubjectUID(c));  // long-form length 81 C8
    spec.exts = {{"2.5.29.35", false, Der(0x30, issuerAndSerial)}};
    Context noKeyId(MakeCert(spec));
    EXPECT_EQ("", r.GetCertIssuerUID(noKeyId));
}

TEST_F(CertExtensionTest, ExtensionsByIndexReadWithinBounds) {
    // The text is what a reader of the C string sees, and length is what the call reports. They
    // are kept apart because the two differ for a value with zero bytes in it.
    struct Ext {
        const char* oid;
        Bytes value;
        std::string text;
        int length;
        const char* why;
    };
    const std::string digits = "110101199001011234";
    const std::string long200(200, 'L'), long300(300, 'M');
    // Only a header whose length fits the value counts. In the row 04 05 'a' 'b' the header
    // promises 5 bytes and 2 follow, so the result is empty. The last row holds 00 41 00 42:
    // length 4, but the text stops at once.
    const std::vector<Ext> exts = {
        {"1.2.86.11.7.1", Der(0x13, Text(digits)), digits, 18, "PrintableString of 18 digits"},
        {"1.2.3.1", {}, "", 0, "empty value"},
        {"1.2.3.2", {0x05}, "", 0, "one byte, too short for a header"},
        {"1.2.3.3", Der(0x16, Text(long200)), long200, 200, "long-form length 81 C8"},
        {"1.2.3.4", Der(0x0C, Text(long300)), long300, 300, "long-form length 82 01 2C"},
        {"1.2.3.5", {0x04, 0x05, 'a', 'b'}, "", 0, "length past the value"},
        {"1.2.3.6", Der(0x1E, {0x00, 'A', 0x00, 'B'}), "", 4, "BMPString: text ends at its first zero byte"},
    };
    CertSpec spec;
    // The extensions are added in table order, so the index of a row is also the index of its
    // extension in the certificate.
    for (const Ext& e : exts) spec.exts.push_back({e.oid, false, e.value});
    Context c(MakeCert(spec));
    ASSERT_EQ(exts.size(), c.get()->pCertInfo->cExtension);
    // The order is OpenSSL's.
    const std::string text = OpenSslX509(root(), MakeCert(spec), {"-text", "-certopt", "no_sigdump,no_pubkey"});
    size_t pos = 0;
    stdCertBasic r;
    for (size_t i = 0; i < exts.size(); ++i) {
        // Each search starts where the previous OID was found, so a match proves the order and not
        // just the presence.
        size_t at = text.find(exts[i].oid, pos);
        EXPECT_NE(std::string::npos, at) << exts[i].why;
        pos = at;
        char oid[64];
        // The buffer is filled with a non-zero byte, so the text can only end correctly if the
        // call writes the terminator. The size of 512 leaves room for the longest value, 300
        // bytes.
        std::vector<char> value(512, '\x7f');
        // The value length starts at -1 so that an expected 0 must have been written by the call.
        int oidLength = 0, valueLength = -1;
        ASSERT_EQ(0, r.GetCertExtensionInfoWithIndex(c, static_cast<unsigned long>(i), oid, &oidLength, value.data(),
                                                     &valueLength))
            << exts[i].why;
        EXPECT_STREQ(exts[i].oid, oid);
        EXPECT_EQ(static_cast<int>(std::strlen(exts[i].oid)), oidLength);
        EXPECT_EQ(exts[i].text, std::string(value.data())) << exts[i].why;
        EXPECT_EQ(exts[i].length, valueLength) << exts[i].why;
        // The copy form cuts the header the same way.
        unsigned long n = 99;
        // Even an extension with nothing usable in it gives a pointer and length 0. A null pointer
        // is kept for an extension that is absent.
        ASSERT_NE(nullptr, r.GetCertExtension(&n, c, exts[i].oid, 1));
        EXPECT_EQ(static_cast<unsigned long>(exts[i].length), n) << exts[i].why;
    }
    // Size-aware form: cut at size - 1.
    char oid[4], value[5];
    // Index 3 is the row with 200 letters L. Four bytes hold three characters of the OID and five
    // hold four of the value, each with its terminator. The length pointers may be null here.
    ASSERT_EQ(0, r.GetCertExtensionInfoWithIndex(c, 3, oid, sizeof oid, nullptr, value, sizeof value, nullptr));
    EXPECT_STREQ("1.2", oid);
    EXPECT_STREQ("LLLL", value);
    // An index at the extension count writes nothing.
    char untouched[8] = "keep", untouchedValue[8] = "keep";
    int l1 = 7, l2 = 7;
    // The certificate has seven extensions, so index 7 is the first invalid one. The buffers and
    // both lengths keep their markers.
    EXPECT_EQ(-6002, r.GetCertExtensionInfoWithIndex(c, static_cast<unsigned long>(exts.size()), untouched, &l1,
                                                     untouchedValue, &l2));
    EXPECT_STREQ("keep", untouched);
    EXPECT_STREQ("keep", untouchedValue);
    EXPECT_EQ(7, l1);
    EXPECT_EQ(7, l2);
    EXPECT_EQ(kParam, r.GetErrorCode());
    // The borrowed form: value, length and critical flag; an absent OID -6001.
    unsigned long n = 0;
    unsigned char* v = nullptr;
    int critical = 9;
    // This form leaves the header on: 3 bytes, 16 81 C8, plus 200 of content make 203. It returns
    // 1 for found and 0 for absent, not an error code.
    EXPECT_EQ(1, r.GetCertExtension(c, "1.2.3.3", &n, &v, &critical));
    EXPECT_EQ(203u, n);
    EXPECT_EQ(0, critical);
    EXPECT_EQ(0, r.GetCertExtension(c, "1.2.3.9", &n, &v, &critical));
    EXPECT_EQ(kAbsent, r.GetErrorCode());
    EXPECT_EQ(nullptr, r.GetCertExtension(&n, c, "1.2.3.9", 1));
}

TEST_F(CertExtensionTest, BasicConstraintsAndSubjectType) {
    stdCertBasic r;
    int ca = 9;
    Context root(pki.root.der);
    CERT_BASIC_CONSTRAINTS2_INFO* bc = r.GetCertBasicConstraints2(root);
    ASSERT_NE(nullptr, bc);
    EXPECT_TRUE(bc->fCA);
    EXPECT_FALSE(bc->fPathLenConstraint);
    EXPECT_EQ(1, r.GetSubjectType(root, &ca));
    EXPECT_EQ(1, ca);

    CertSpec spec;
    // The empty sequence leaves the CA flag at its default, false. In the older extension the bit
    // string has 6 unused bits, and its byte 0x40 is the end-entity flag that is checked below.
    spec.exts = {{"2.5.29.19", true, {0x30, 0x00}}, {"2.5.29.10", false, {0x30, 0x04, 0x03, 0x02, 0x06, 0x40}}};
    Context endEntity(MakeCert(spec));
    // The return value tells whether the type could be read, and the answer itself is in ca. An
    // end entity thus gives 1 with ca set to 0.
    EXPECT_EQ(1, r.GetSubjectType(endEntity, &ca));
    EXPECT_EQ(0, ca);
    CERT_BASIC_CONSTRAINTS_INFO* old = r.GetCertBasicConstraints(endEntity);
    ASSERT_NE(nullptr, old);
    ASSERT_EQ(1u, old->SubjectType.cbData);
    EXPECT_EQ(CERT_END_ENTITY_SUBJECT_FLAG, old->SubjectType.pbData[0]);
    EXPECT_FALSE(old->fPathLenConstraint);

    Context sign(pki.sign.der);
    ca = 9;
    // Without the extension the result is 0 and ca keeps its 9. A caller that looks only at ca
    // would read whatever was there before.
    EXPECT_EQ(0, r.GetSubjectType(sign, &ca));
    EXPECT_EQ(kAbsent, r.GetErrorCode());
    EXPECT_EQ(9, ca);

    // The sequence announces 3 bytes and only 2 follow, so the decoder must fail and not read on.
    spec.exts = {{"2.5.29.19", true, {0x30, 0x03, 0x01, 0x01}}};  // damaged: cut short
    Context damaged(MakeCert(spec));
    EXPECT_EQ(nullptr, r.GetCertBasicConstraints2(damaged));
    // The low byte names the exact decoding error, which is masked out; 0x800931 is the common
    // part of the platform's ASN.1 errors.
    EXPECT_EQ(0x80093100u, r.GetErrorCode() & 0xFFFFFF00u);
}

TEST_F(CertExtensionTest, FriendlyNameAndProperties) {
    stdCertBasic r;
    Context c(vort::test::AddToMyWithoutKey(pki.sign));
    ASSERT_NE(nullptr, c.get());
    EXPECT_EQ("", r.GetCertFriendName(c));
    char name[] = "张三的签名证书";
    EXPECT_EQ(0, r.SetCertFriendName(c, name));
    EXPECT_EQ("张三的签名证书", r.GetCertFriendName(c));
    // The stored form: UTF-16 without a terminator.
    unsigned long n = 0;
    unsigned char* stored = r.GetCertExtendProp(&n, c, CERT_FRIENDLY_NAME_PROP_ID);
    ASSERT_NE(nullptr, stored);
    // Seven characters of two bytes each give 14; a stored terminator would make it 16.
    EXPECT_EQ(14u, n);
    // The low byte comes first, so the bytes 20 5F combine to 0x5F20, the first character of the
    // name.
    EXPECT_EQ(0x5F20, stored[0] | stored[1] << 8);
    // A name stored by other software with its terminator reads the same.
    const char16_t other[] = u"李四";
    // sizeof counts the terminator too, so 6 bytes are stored for two characters, which is the
    // case the reader has to cope with.
    CRYPT_DATA_BLOB blob{sizeof other, reinterpret_cast<BYTE*>(const_cast<char16_t*>(other))};
    EXPECT_EQ(0, r.SetCertExtendProp(c, CERT_FRIENDLY_NAME_PROP_ID, &blob));
    EXPECT_EQ("李四", r.GetCertFriendName(c));
    char empty[] = "";
    // An empty name is refused as a parameter error and is not a way to delete the name.
    EXPECT_EQ(-6002, r.SetCertFriendName(c, empty));

    // Property as hexadecimal text: the SHA-1 hash equals OpenSSL's fingerprint.
    std::string fp = OpenSslX509(root(), pki.sign.der, {"-fingerprint", "-sha1"});
    // OpenSSL prints a label, an equals sign and pairs of digits with colons. Cutting after the
    // sign and removing the colons leaves the form GetCertProperty returns.
    fp = fp.substr(fp.find('=') + 1);
    fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());
    std::string text = "unchanged";
    EXPECT_EQ(1, r.GetCertProperty(c, text, CERT_SHA1_HASH_PROP_ID));
    EXPECT_EQ(fp, text);
    text = "unchanged";
    // A property that isn't set gives 0 and leaves the text as it was, and the error code is the
    // platform's own, not -6001.
    EXPECT_EQ(0, r.GetCertProperty(c, text, CERT_DESCRIPTION_PROP_ID));
    EXPECT_EQ("unchanged", text);
    EXPECT_EQ(static_cast<std::uint32_t>(CRYPT_E_NOT_FOUND), r.GetErrorCode());

    unsigned char bytes[] = {0x0A, 0xFF};
    EXPECT_EQ(0, r.BytesToCString(bytes, 2, 0, text));
    EXPECT_EQ("0AFF", text);
    // The third argument 1 reverses the order of the bytes but not of the digits inside a byte: 0A
    // FF becomes FF0A.
    EXPECT_EQ(0, r.BytesToCString(bytes, 2, 1, text));
    EXPECT_EQ("FF0A", text);
    EXPECT_EQ(-6002, r.BytesToCString(bytes, 0, 0, text));
}

TEST_F(CertExtensionTest, KeyProviderInformation) {
    stdCertBasic r;
    const std::string provider = DefaultProviderName();
    // The first string is the container name used for installing, the second the name expected
    // back. A brace is removed only when its partner is there too, so {half stays whole.
    struct Case {
        const char* container;
        const char* shown;
    } cases[] = {
        {"{1A2B-3C4D}", "1A2B-3C4D"},  // braces of a GUID name stripped together
        {"signer", "signer"},          // other names unchanged
        {"{half", "{half"},
    };
    for (const Case& k : cases) {
        Context c(vort::test::InstallInMy(pki.sign, k.container));
        ASSERT_NE(nullptr, c.get()) << std::hex << GetLastError();
        std::string prov, container;
        unsigned long spec = 0, type = 0;
        EXPECT_EQ(1, r.GetCertProviderProperty(c, prov, container, &spec, &type));
        EXPECT_EQ(provider, prov);
        EXPECT_EQ(k.shown, container);
        EXPECT_EQ(static_cast<unsigned long>(AT_SIGNATURE), spec);
        EXPECT_EQ(static_cast<unsigned long>(PROV_RSA_FULL), type);
        EXPECT_EQ(1, r.IsHavePrivateKey(c));
    }

    // Without a key link: nothing, key spec 0, the provider type left alone.
    Context bare(vort::test::AddToMyWithoutKey(pki.enc));
    // The outputs start with values that can't be mistaken for results, to show which of them a
    // failed call clears and which it leaves.
    std::string prov = "x", container = "y";
    unsigned long spec = 7, type = 42;
    EXPECT_EQ(0, r.GetCertProviderProperty(bare, prov, container, &spec, &type));
    EXPECT_EQ("", prov);
    EXPECT_EQ("", container);
    EXPECT_EQ(0u, spec);
    EXPECT_EQ(42u, type);
    EXPECT_EQ(0, r.IsHavePrivateKey(bare));
    EXPECT_EQ(static_cast<std::uint32_t>(CRYPT_E_NOT_FOUND), r.GetErrorCode());

    // Writing the link: only with a key spec and on a certificate that is not self-issued.
    char provName[256];
    std::strcpy(provName, provider.c_str());
    char chinese[] = "容器一";
    // A key spec of 0 writes nothing and still returns 0. Reading the property back is therefore
    // the only proof that a link was stored.
    EXPECT_EQ(0, r.SetCertProviderInfo(bare, provName, chinese, 0));
    EXPECT_EQ(0, r.GetCertProviderProperty(bare, prov, container, &spec, &type));
    EXPECT_EQ(0, r.SetCertProviderInfo(bare, provName, chinese, AT_KEYEXCHANGE));
    EXPECT_EQ(1, r.GetCertProviderProperty(bare, prov, container, &spec, &type));
    EXPECT_EQ("容器一", container);
    EXPECT_EQ(provider, prov);
    EXPECT_EQ(static_cast<unsigned long>(AT_KEYEXCHANGE), spec);
    EXPECT_EQ(1u, type);
    Context root(vort::test::AddToMyWithoutKey(pki.root));
    // The root is self-issued, so this too returns 0 without writing, and the next read finds no
    // link.
    EXPECT_EQ(0, r.SetCertProviderInfo(root, provName, chinese, AT_SIGNATURE));
    EXPECT_EQ(0, r.GetCertProviderProperty(root, prov, container, &spec, &type));
    std::string tooLong(300, 'n');
    // A container name of 300 characters is refused with -6002, as is a null provider name;
    // neither is shortened or replaced by a default.
    EXPECT_EQ(-6002, r.SetCertProviderInfo(bare, provName, tooLong.data(), AT_SIGNATURE));
    EXPECT_EQ(-6002, r.SetCertProviderInfo(bare, nullptr, chinese, AT_SIGNATURE));
}

TEST_F(CertExtensionTest, ProviderParametersThroughTheCertificatesKey) {
    stdCertBasic r;
    const std::string provider = DefaultProviderName();
    Context c(vort::test::InstallInMy(pki.sign, "param-signer"));
    ASSERT_NE(nullptr, c.get());
    unsigned long value = 77;
    // Numeric parameters come back through value and the returned pointer is null even on success.
    // Only the error code, 0 here, tells success from failure.
    EXPECT_EQ(nullptr, r.GetCertProviderParam(c, &value, PP_PROVTYPE));
    EXPECT_EQ(1u, value);
    EXPECT_EQ(0u, r.GetErrorCode());
    value = 77;
    EXPECT_EQ(nullptr, r.GetCertProviderParam(c, &value, PP_KEYSET_TYPE));
    EXPECT_EQ(0u, value);  // a user key set
    char* name = r.GetCertProviderParam(c, &value, PP_NAME);
    ASSERT_NE(nullptr, name);
    EXPECT_EQ(provider, name);
    // The length excludes the terminator, unlike the size that CryptGetProvParam itself reports
    // for a name.
    EXPECT_EQ(provider.size(), value);
    // The output pointer may be null when only the error code matters, as in a plain question
    // whether the provider supports the parameter.
    EXPECT_EQ(nullptr, r.GetCertProviderParam(c, nullptr, PP_IMPTYPE));
    EXPECT_EQ(0u, r.GetErrorCode());
    EXPECT_EQ(nullptr, r.GetCertProviderParam(c, nullptr, PP_USE_HARDWARE_RNG));
    EXPECT_EQ(static_cast<std::uint32_t>(NTE_BAD_TYPE), r.GetErrorCode());  // a software provider
    EXPECT_EQ(provider, r.GetCertProviderParam2(c, PP_NAME));
    std::string own = provider;
    // The comparison returns 0 for equal and -1 for different, so it must not be read as a truth
    // value.
    EXPECT_EQ(0, r.CompareCertProviderName(c, own.data()));
    char other[] = "Other Provider";
    EXPECT_EQ(-1, r.CompareCertProviderName(c, other));

    Context bare(vort::test::AddToMyWithoutKey(pki.enc));
    EXPECT_EQ(nullptr, r.GetCertProviderParam(bare, &value, PP_NAME));
    EXPECT_EQ(static_cast<std::uint32_t>(CRYPT_E_NO_KEY_PROPERTY), r.GetErrorCode());
    // Casting to a signed 32-bit type first gives -2146885621 for 0x8009200B. Without it a 64-bit
    // long would hold a positive number, and the comparison would fail.
    EXPECT_EQ(static_cast<long>(static_cast<std::int32_t>(CRYPT_E_NO_KEY_PROPERTY)),
              r.CompareCertProviderName(bare, other));
    EXPECT_EQ("", r.GetCertProviderParam2(bare, PP_NAME));
}

TEST_F(CertExtensionTest, ProviderParametersOfTheVendorToken) {
    const std::string lib = std::string(VORT_BINARY_DIR) + "/lib/vendorcsp/VortTokenCsp.dll";
    if (!std::filesystem::exists(lib)) GTEST_SKIP() << "vendor token provider not built";
    // The provider has to be registered under its name before InstallInMy can open it by that
    // name.
    ASSERT_EQ(0u, vort::crypt::RegisterProvider(kVendor, PROV_RSA_FULL, lib));
    HMODULE h = LoadLibraryA(lib.c_str());
    ASSERT_NE(nullptr, h);
    using InitFn = DWORD (*)(const char*, const char*, DWORD);
    // The detour through void* turns the generic function pointer into the real signature without
    // a compiler warning about incompatible function types.
    auto init = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetProcAddress(h, "VortTokenInit")));
    ASSERT_NE(nullptr, init);
    // The token must be set up before a key can be put on it. The string 246810 appears again in
    // InstallInMy, and the two have to stay the same.
    ASSERT_EQ(0u, init(vort::crypt::ProviderUserFolder(kVendor).c_str(), "246810", 5));
    Context c(vort::test::InstallInMy(pki.sign, "token-param", AT_SIGNATURE, kVendor, PROV_RSA_FULL, "246810"));
    ASSERT_NE(nullptr, c.get()) << std::hex << GetLastError();
    stdCertBasic r;
    EXPECT_EQ(kVendor, r.GetCertProviderParam2(c, PP_NAME));
    char vendor[sizeof kVendor];
    std::strcpy(vendor, kVendor);
    EXPECT_EQ(0, r.CompareCertProviderName(c, vendor));
    EXPECT_EQ(nullptr, r.GetCertProviderParam(c, nullptr, PP_USE_HARDWARE_RNG));
    EXPECT_EQ(0u, r.GetErrorCode());  // the token has a hardware generator
    unsigned long value = 77;
    EXPECT_EQ(nullptr, r.GetCertProviderParam(c, &value, PP_PROVTYPE));
    EXPECT_EQ(1u, value);
    std::string prov, container;
    // Null may be passed for the key spec and the provider type when only the two names are
    // wanted.
    EXPECT_EQ(1, r.GetCertProviderProperty(c, prov, container, nullptr, nullptr));
    EXPECT_EQ(kVendor, prov);
    EXPECT_EQ("token-param", container);
}

TEST_F(CertExtensionTest, NullContextChangesNothing) {
    stdCertBasic r;
    unsigned long n = 5;
    std::string text = "keep", prov = "p", cont = "c";
    unsigned long spec = 3, type = 4;
    int ca = 6;
    char name[] = "n";
    EXPECT_EQ(nullptr, r.GetCertExtension(&n, nullptr, szOID_KEY_USAGE, 1));
    EXPECT_EQ(nullptr, r.GetCertSubjectUID(nullptr, &n));
    EXPECT_EQ(nullptr, r.GetCertBasicConstraints2(nullptr));
    EXPECT_EQ(0, r.GetSubjectType(nullptr, &ca));
    EXPECT_EQ(0, r.GetCertProperty(nullptr, text, CERT_SHA1_HASH_PROP_ID));
    EXPECT_EQ(nullptr, r.GetCertExtendProp(&n, nullptr, CERT_FRIENDLY_NAME_PROP_ID));
    EXPECT_EQ(-6002, r.SetCertFriendName(nullptr, name));
    EXPECT_EQ("", r.GetCertFriendName(nullptr));
    EXPECT_EQ(0, r.GetCertProviderProperty(nullptr, prov, cont, &spec, &type));
    EXPECT_EQ(nullptr, r.GetCertProviderParam(nullptr, &n, PP_NAME));
    EXPECT_EQ(-6002, r.CompareCertProviderName(nullptr, name));
    EXPECT_EQ(0, r.IsHavePrivateKey(nullptr));
    // The code is read once, after the last call, so it confirms the parameter error for
    // IsHavePrivateKey alone; the calls before it are judged by their results.
    EXPECT_EQ(kParam, r.GetErrorCode());
    // Four of the calls above were given n, and none of them may write to it without a context.
    EXPECT_EQ(5u, n);
    EXPECT_EQ("keep", text);
    EXPECT_EQ(6, ca);
    EXPECT_EQ(0u, spec);  // the key spec is set to 0, the provider type left alone
    EXPECT_EQ(4u, type);
}

// ---- Identity-extension table ---------------------------------------------------------------

TEST_F(CertExtensionTest, TableUpkeep) {
    // A new object starts with an empty table. The defaults appear only after
    // InitDefaultCompareCertExt, so a lookup before that has nothing to match.
    stdCertExt t;
    EXPECT_EQ(0, t.GetCompareCertExtSize());
    t.InitDefaultCompareCertExt();
    // The names and OIDs are parallel lists, and the order matters because the getters address the
    // table by position.
    const char* names[] = {"个人身份标识码", "个人社会保险号", "企业组织机构代码", "企业工商注册号", "企业(国税)号", "企业(地税)号"};
    const char* oids[] = {"1.2.86.11.7.1", "1.2.86.11.7.2", "1.2.86.11.7.3", "1.2.86.11.7.4", "1.2.86.11.7.5", "1.2.86.77.1"};
    ASSERT_EQ(6, t.GetCompareCertExtSize());
    for (long i = 0; i < 6; ++i) {
        EXPECT_EQ(names[i], t.GetCompareCertExtName(i));
        EXPECT_EQ(oids[i], t.GetCompareCertExtOid(i));
    }
    EXPECT_EQ("", t.GetCompareCertExtOid(6));
    EXPECT_EQ("", t.GetCompareCertExtName(-1));
    char n1[] = "新名称", o1[] = "1.2.86.11.7.3", o2[] = "1.2.3.4";
    char v[] = "v";
    // The object keeps two things: the table of OIDs to look for and the lists of what was found.
    // This adds to the found lists and leaves the table at six.
    t.SetCertExtInfo(o2, v);
    t.AppendCompareCertExt(n1, o1);
    EXPECT_EQ(6, t.GetCompareCertExtSize());
    t.AppendCompareCertExt(n1, o2);
    EXPECT_EQ(7, t.GetCompareCertExtSize());
    EXPECT_EQ("v", t.GetCertExtValue(std::string("1.2.3.4")));  // the found lists stay
    // Only the found lists are emptied; the seven table entries stay.
    t.ClearCertExt();
    EXPECT_EQ("", t.GetCertExtValue(std::string("1.2.3.4")));
    EXPECT_EQ(7, t.GetCompareCertExtSize());
    t.SetCertExtInfo(o2, v);
    // Setting differs from appending: the whole table is replaced by this one entry, and the found
    // lists are emptied with it.
    t.SetCompareCertExt(n1, o2);
    EXPECT_EQ(1, t.GetCompareCertExtSize());
    EXPECT_EQ("", t.GetCertExtKey(0));
    // A null OID stores nothing, so the found lists are still empty.
    t.SetCertExtInfo(nullptr, v);
    EXPECT_EQ("", t.GetCertExtKey(0));
    stdCertExt copy(t);
    EXPECT_EQ("新名称", copy.GetCompareCertExtName(0));
}

TEST_F(CertExtensionTest, CollectsTableExtensionsInCertificateOrder) {
    const std::string digits = "110101199001011234";
    const std::string big(1500, 'B');
    CertSpec spec;
    // The order differs from the table's, one OID occurs twice and two are not in the table.
    // Collecting must follow the certificate, keep both duplicates and skip the other two, which
    // leaves four.
    spec.exts = {
        {"1.2.86.11.7.3", false, Der(0x13, Text("ORG-1"))},
        {"1.2.86.11.7.1", false, Der(0x13, Text(digits))},
        {"2.5.29.15", true, {0x03, 0x02, 0x07, 0x80}},
        {"1.2.86.11.7.3", false, Der(0x13, Text("ORG-2"))},
        {"1.2.86.77.1", false, Der(0x0C, Text(big))},
        {"1.2.86.11.7.9", false, Der(0x13, Text("not in the table"))},
    };
    Context c(MakeCert(spec));
    stdCertExt t;
    t.InitDefaultCompareCertExt();
    EXPECT_EQ(4u, t.GetCertExtCount(c));
    EXPECT_EQ("1.2.86.11.7.3", t.GetCertExtKey(0));
    // Passing the context collects again, and the new result replaces the old one. If it were
    // appended, index 4 below would not be empty.
    EXPECT_EQ("1.2.86.11.7.1", t.GetCertExtKey(c, 1));
    EXPECT_EQ("1.2.86.11.7.3", t.GetCertExtKey(2));
    EXPECT_EQ("1.2.86.77.1", t.GetCertExtKey(3));
    EXPECT_EQ("", t.GetCertExtKey(4));
    EXPECT_EQ(digits, t.GetCertExtValue(c, "1.2.86.11.7.1"));
    EXPECT_EQ("ORG-1", t.GetCertExtValue("1.2.86.11.7.3"));  // the first of two
    EXPECT_EQ(std::string(1023, 'B'), t.GetCertExtValue("1.2.86.77.1"));  // cut to the 1,024-byte buffer
    EXPECT_EQ("", t.GetCertExtValue("1.2.86.11.7.9"));

    // None of the table's OIDs: nothing collected; a null context: -6002.
    Context sign(pki.sign.der);
    // Collecting from a certificate without matches also clears what the previous certificate left
    // behind.
    EXPECT_EQ(0u, t.GetCertExtCount(sign));
    EXPECT_EQ("", t.GetCertExtKey(sign, 0));
    EXPECT_EQ("", t.GetCertExtValue(sign, "1.2.86.11.7.1"));
    // The count is unsigned, so the error arrives as 4294961294. A caller must compare it with the
    // code before using it as a loop limit.
    EXPECT_EQ(kParam, t.GetCertExtCount(nullptr));
    EXPECT_EQ(kParam, t.GetErrorCode());
    EXPECT_EQ("", t.GetCertExtKey(nullptr, 0));
}

}  // namespace
