// Seal signatures and option signatures of the KeyStore object: SM2 on the software SKF token,
// RSA on the vendor token through its CSP, time stamps from the loopback time-stamp service. The
// result is read back with the seal-signature codec and split with OpenSSL's DER reader; the
// signatures, the data hashes (SM3 with Z, SHA-256) and the tokens' imprints are checked with
// OpenSSL.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cjson/cJSON.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "SealSignCheck.h"
#include "SealTestUtil.h"
#include "Sm2TokenFixture.h"
#include "TimeStampTestUtil.h"
#include "sealcodec/C_QOR_SealSign.h"
#include "testsupport/TestPki.h"
#include "testsupport/TimeStampService.h"
#include "vort/ui/UiService.h"

namespace {

using namespace keyctl_test;
using vort::test::TimeStampService;
using Bytes = std::vector<uint8_t>;

// Given to the vendor token when it is provisioned, to InstallInMy with the certificate, and to
// SetWorkPin, so the three have to agree.
constexpr char kRsaPin[] = "135790";
// SealSign's result when the store's certificate, in the form Init was given, does not match the
// one in the seal.
constexpr LONG kOtherCert = 0x40000013;
// SealSign's result for seal text that does not yield a seal: empty text, bad Base64, other bytes,
// or a wrong outer tag.
constexpr LONG kNotASeal = 0x40000015;
// SealSign's result when the key is gone, both with opt 0, where the data must first be hashed,
// and with opt 1, where it is not.
constexpr LONG kKeyDidNotSign = 0x20000005;
// The eight-byte PNG file signature with no image after it; the seals built here carry just these
// bytes as their picture.
const Bytes kPicture = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// OpenSSL's check of a raw signature made over a ready digest (no hashing on either side):
// SM2 r ‖ s, or RSA PKCS#1 with the digest's algorithm.
bool VerifiesDigest(const Bytes& certDer, const Bytes& digest, const Bytes& signature, const EVP_MD* rsaMd) {
    // A null rsaMd selects SM2, so an RSA caller has to pass the digest's algorithm.
    sk::X509Ptr cert = CertOf(certDer);
    if (!cert) return false;
    Bytes sig = signature;
    if (rsaMd == nullptr) {
        // The length check also guards the two fixed 32-byte reads below, and it turns away a
        // signature that is already in DER form.
        if (signature.size() != 64) return false;
        ECDSA_SIG* s = ECDSA_SIG_new();
        // set0 hands both numbers over to s, so ECDSA_SIG_free releases them and they must not be
        // freed separately.
        ECDSA_SIG_set0(s, BN_bin2bn(signature.data(), 32, nullptr), BN_bin2bn(signature.data() + 32, 32, nullptr));
        unsigned char* der = nullptr;
        int n = i2d_ECDSA_SIG(s, &der);
        // A failed encoding gives n <= 0, which leaves sig empty so that the verification below
        // fails.
        sig.assign(der, der + (n > 0 ? n : 0));
        OPENSSL_free(der);
        ECDSA_SIG_free(s);
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, X509_get0_pubkey(cert.get()), nullptr);
    // EVP_PKEY_verify takes the digest as it is, where EVP_DigestVerify would hash first. Setting
    // the RSA digest algorithm makes OpenSSL expect the PKCS#1 DigestInfo that names it, and a
    // digest of that algorithm's length: 20 bytes for SHA-1. For SM2 no user ID or Z comes in
    // here; the caller's digest must already include them if they matter.
    bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
              (rsaMd == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, rsaMd) == 1) &&
              EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The "szTSR" member of Util.ParseSignSeal's JSON for the seal signature.
std::string ShownStamp(const std::string& sealSignatureBase64) {
    keyctl::IUtil* util = nullptr;
    EXPECT_EQ(keyctl::CreateUtil(nullptr, keyctl::IID_IUtil, reinterpret_cast<void**>(&util)), S_OK);
    // EXPECT_EQ lets the function go on after a failure, so a null object has to be caught here
    // before it is used.
    if (util == nullptr) return {};
    const std::string json =
        TextOf([&](BSTR* b) { return util->ParseSignSeal(Arg(sealSignatureBase64), b); });
    util->Release();
    // Text that is not JSON gives a null root. cJSON's lookup, type test and delete all accept
    // null, so the result is then an empty string, the same as for a missing member.
    cJSON* root = cJSON_Parse(json.c_str());
    const cJSON* tsr = cJSON_GetObjectItemCaseSensitive(root, "szTSR");
    // The text is copied because valuestring belongs to the tree deleted on the next line.
    std::string out = cJSON_IsString(tsr) ? tsr->valuestring : "";
    cJSON_Delete(root);
    return out;
}

// Opens key stores on both kinds of token and holds the seals that match their certificates. The
// SM2 seal is there for each test, while the RSA seal and certificate exist only after OpenRsa.
// Tests sign through SealSign, read the result with ReadBack and pass it to ExpectSigned, then
// check the hash, property and stamp that vary from case to case.
class SealSignTest : public Sm2TokenTest {
protected:
    void SetUp() override {
        Sm2TokenTest::SetUp();
        // Built after the base set-up, since the seal embeds the signing certificate. A fatal
        // failure here keeps the test body from running, so tests may index sm2Seal_ without
        // checking it.
        sm2Seal_ = MakeSealDer(a1_.signDer, kPicture, "Vort seal");
        ASSERT_FALSE(sm2Seal_.empty());
    }
    void TearDown() override {
        // Null in tests that never call OpenRsa. This releases the context only; it does not take
        // the certificate out of the "MY" store.
        if (rsaCert_ != nullptr) CertFreeCertificateContext(rsaCert_);
        Sm2TokenTest::TearDown();
    }
    // The first container's signing certificate with its PIN proved.
    void OpenSm2(const KeyStoreRef& ks) {
        ASSERT_EQ(ks.Init(kCsp, B64(a1_.signDer)), 0);
        ASSERT_EQ(ks.SetWorkPin(kPin), 0);
    }
    // The test PKI's signing certificate in "MY" with its key on the vendor token, the PIN handed
    // to the CSP.
    void OpenRsa(const KeyStoreRef& ks) {
        // The token gets its PIN before the certificate is installed with a key there, and the
        // store is opened last, on the same provider and certificate.
        ASSERT_TRUE(vort::test::ProvisionVendorToken(kRsaPin));
        rsaCert_ = vort::test::InstallInMy(pki.sign, "seal-sign", AT_SIGNATURE, vort::test::kVendorTokenProvider,
                                           PROV_RSA_FULL, kRsaPin);
        ASSERT_NE(rsaCert_, nullptr);
        ASSERT_EQ(ks.Init(vort::test::kVendorTokenProvider, B64(pki.sign.der)), 0);
        ASSERT_EQ(ks.SetWorkPin(kRsaPin), 0);
        // rsaSeal_ stays empty until this point, so a test has to call OpenRsa before it reads the
        // seal.
        rsaSeal_ = MakeSealDer(pki.sign.der, kPicture, "RSA seal");
        ASSERT_FALSE(rsaSeal_.empty());
    }
    static LONG SealSign(const KeyStoreRef& ks, const std::string& seal, const std::string& url, const std::string& data,
                         const std::string& property, LONG opt) {
        // Refusals also come back as S_OK with the code in v. The start value -99 is none of the
        // expected codes, so a call that leaves v unwritten cannot pass for success.
        LONG v = -99;
        EXPECT_EQ(ks->SealSign(Arg(seal), Arg(url), Arg(data), Arg(property), opt, &v), S_OK);
        return v;
    }
    // Checks what every seal signature of these stores must hold.
    void ExpectSigned(const SealSignature& s, const Bytes& seal, bool rsa, const std::string& why) {
        // Without a decoded structure the fields hold their defaults, so the check stops here
        // instead of adding a failure for each one.
        ASSERT_TRUE(s.decoded) << why;
        EXPECT_EQ(s.version, 1) << why;
        EXPECT_EQ(s.seal, seal) << "the seal's DER byte for byte: " << why;
        if (rsa) {
            EXPECT_EQ(s.cert, pki.sign.der) << why;
            EXPECT_EQ(s.algorithm, kSha1WithRsa) << why;
            // The digest comes from the OID stored in the signature, so this shows that the named
            // algorithm and the one really used agree. The signed bytes are the TBS_Sign encoding
            // with its header.
            EXPECT_TRUE(RsaVerifiesByOid(pki.sign.der, s.algorithm, s.tbs, s.signature)) << why;
        } else {
            EXPECT_EQ(s.cert, a1_.signDer) << why;
            EXPECT_EQ(s.algorithm, kSm2Algorithm) << why;
            // Raw r ‖ s, 32 bytes each; a DER-encoded pair would have another length.
            EXPECT_EQ(s.signature.size(), 64u) << why;
            EXPECT_TRUE(Verifies(a1_.signDer, s.tbs, B64(s.signature))) << "SM2 with the default ID: " << why;
        }
    }

    const vort::test::TestPki& pki = vort::test::TestPki::Get();
    Bytes sm2Seal_, rsaSeal_;
    PCCERT_CONTEXT rsaCert_ = nullptr;
};

// Each case signs with the same open store, so GetSignData has to give the newest result. The
// expected hash is built apart from the token by Sm2E.
TEST_F(SealSignTest, Sm2SignatureOverTheSignedStructureWithTheHashMadeOnTheKey) {
    KeyStoreRef ks;
    OpenSm2(ks);
    // The codec's own text form of the seal, '>' for each line end, is taken as well.
    C_QOR_Seal codec;
    // The seal is loaded as DER and written back as text by the codec, so the marked form stands
    // for the same bytes as sm2Seal_ and the signature must store that DER.
    codec.Ses_SetEncode(sm2Seal_.data(), static_cast<long>(sm2Seal_.size()));
    const std::string marked = reinterpret_cast<const char*>(codec.Ses_GetEncodeBase64());
    // Without a '>' in the text the last case would be plain Base64 again and prove nothing about
    // line marks.
    ASSERT_NE(marked.find('>'), std::string::npos);
    // The expected digest is over the converted characters. With a GBK code page the two Chinese
    // characters take 4 bytes and the whole text 9, where UTF-8 would take 6 and 11 and give
    // another hash.
    const std::string gbk = vort::ui::ToAnsi("合同 text");
    struct Case {
        std::string sealText, data, property;
        LONG opt;
        Bytes hash;  // the data hash the signature must store
        const char* why;
    } cases[] = {
        {B64(sm2Seal_), "合同 text", "property one", 0, Sm2E(a1_.signDer, Bytes(gbk.begin(), gbk.end())),
         "SM3 with Z of the data's characters in the system code page"},
        {B64(sm2Seal_), "", "", 0, Sm2E(a1_.signDer, {}), "no data: the digest of nothing"},
        {B64(sm2Seal_), "abc", "p", 1, Bytes{'a', 'b', 'c'}, "opt 1 stores the given hash text as it is"},
        {marked, "data", "p", 2, Sm2E(a1_.signDer, Bytes{'d', 'a', 't', 'a'}), "'>' seal text; opt 2 hashes"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SealSign(ks, c.sealText, "", c.data, c.property, c.opt), 0) << c.why;
        const SealSignature s = ReadBack(ks.GetSignData());
        ExpectSigned(s, sm2Seal_, false, c.why);
        EXPECT_EQ(s.hash, c.hash) << c.why;
        EXPECT_EQ(s.property, c.property) << c.why;
        EXPECT_TRUE(s.stamp.empty()) << "no service named: " << c.why;
    }
}

TEST_F(SealSignTest, RsaSignatureIsSha1WithRsaOverTheSignedStructure) {
    KeyStoreRef ks;
    OpenRsa(ks);
    // Data whose SHA-256 begins with a zero byte, which must stay in the 32-byte hash.
    std::string leadingZero;
    // About one digest in 256 starts with a zero byte, so a hit comes early; the bound merely
    // keeps the loop finite. The search stops at the first match.
    for (int i = 0; leadingZero.empty() && i < 100000; ++i)
        if (Sha256("data " + std::to_string(i))[0] == 0) leadingZero = "data " + std::to_string(i);
    ASSERT_FALSE(leadingZero.empty());
    struct Case {
        std::string data;
        LONG opt;
        Bytes hash;
        const char* why;
    } cases[] = {
        {"rsa data", 0, Sha256("rsa data"), "SHA-256 of the data"},
        {leadingZero, 0, Sha256(leadingZero), "SHA-256 beginning with a zero byte"},
        {"abc", 1, Bytes{'a', 'b', 'c'}, "opt 1 stores the given hash text"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SealSign(ks, B64(rsaSeal_), "", c.data, "rsa property", c.opt), 0) << c.why;
        // Comparing the whole vector catches a lost leading zero, which would leave 31 bytes in
        // place of 32.
        const SealSignature s = ReadBack(ks.GetSignData());
        ExpectSigned(s, rsaSeal_, true, c.why);
        EXPECT_EQ(s.hash, c.hash) << c.why;
        EXPECT_EQ(s.property, "rsa property") << c.why;
    }
}

// The imprint is SM3 of whatever the signature stores as its hash, without Z: 32 bytes under opt
// 0, or the ten characters of "given hash" under opt 1. The same digest is followed from the
// service's request to the token and on to the JSON that ParseSignSeal shows.
TEST_F(SealSignTest, TimeStampOverSm3OfTheStoredHash) {
    TimeStampService service;
    ASSERT_TRUE(service.Start());
    KeyStoreRef sm2, rsa;
    OpenSm2(sm2);
    OpenRsa(rsa);
    struct Case {
        const KeyStoreRef* ks;
        bool rsa;
        LONG opt;
        std::string data;
        const char* why;
    } cases[] = {
        {&sm2, false, 0, "stamped data", "SM2, hash made on the key"},
        {&sm2, false, 1, "given hash", "SM2, opt 1: the given hash"},
        {&rsa, true, 0, "stamped data", "RSA: SHA-256 of the data"},
        {&rsa, true, 1, "given hash", "RSA, opt 1"},
    };
    for (const Case& c : cases) {
        // The service counts over all the cases, so each one compares with the count just before
        // it; exactly one more request is expected.
        const int before = service.requests();
        ASSERT_EQ(SealSign(*c.ks, B64(c.rsa ? rsaSeal_ : sm2Seal_), service.Url(), c.data, "p", c.opt), 0) << c.why;
        const std::string text = c.ks->GetSignData();
        const SealSignature s = ReadBack(text);
        ExpectSigned(s, c.rsa ? rsaSeal_ : sm2Seal_, c.rsa, c.why);
        EXPECT_EQ(service.requests(), before + 1) << c.why;
        const Bytes digest = Sm3(s.hash);
        EXPECT_EQ(service.LastHash(), B64(digest)) << c.why;
        // Base64 of a 32-byte digest is 44 characters ending in '=', and it may hold '+' or '/',
        // so the hash must be percent-encoded to survive in a query.
        EXPECT_EQ(service.LastRawQuery(), "alg=SM2&opt=1&hash=" + PercentEncoded(B64(digest))) << c.why;
        ASSERT_FALSE(s.stamp.empty()) << c.why;
        EXPECT_EQ(Sm3ImprintOf(s.stamp), digest) << "the token stamps SM3 of the stored hash: " << c.why;
        EXPECT_EQ(ShownStamp(text), B64(s.stamp)) << c.why;
    }
    // This store has already made stamped signatures, so the empty stamp also shows that no
    // earlier token is carried over.
    const int before = service.requests();
    ASSERT_EQ(SealSign(sm2, B64(sm2Seal_), "", "data", "p", 0), 0);
    EXPECT_TRUE(ReadBack(sm2.GetSignData()).stamp.empty());
    EXPECT_EQ(service.requests(), before) << "no service named, no request";
}

// A time stamp that fails does not fail the signature: SealSign still returns 0, and the result is
// complete apart from the stamp.
TEST_F(SealSignTest, WithoutAGoodTokenTheSignatureHasNoStamp) {
    KeyStoreRef ks;
    OpenSm2(ks);
    struct Case {
        TimeStampService::Mode mode;
        const char* why;
    } cases[] = {
        {TimeStampService::Mode::NoTsr, "the reply has cert and time but no tsr"},
        {TimeStampService::Mode::OtherHash, "the token stamps other data"},
        {TimeStampService::Mode::Down, "nothing listens"},
        // The one wait of the suite: the client gives up after its 10-second time-out.
        {TimeStampService::Mode::Slow, "the reply comes after the time-out"},
    };
    for (const Case& c : cases) {
        // A new service for each case starts the request count at zero, which is why the check
        // below can use plain 0 and 1.
        TimeStampService service;
        ASSERT_TRUE(service.Start());
        service.SetMode(c.mode);
        ASSERT_EQ(SealSign(ks, B64(sm2Seal_), service.Url(), "data", "p", 0), 0) << c.why;
        const SealSignature s = ReadBack(ks.GetSignData());
        ExpectSigned(s, sm2Seal_, false, c.why);
        EXPECT_TRUE(s.stamp.empty()) << c.why;
        // In the modes other than Down the request did arrive, once and without a retry, so the
        // stamp was left out because of the reply.
        EXPECT_EQ(service.requests(), c.mode == TimeStampService::Mode::Down ? 0 : 1) << c.why;
    }
}

TEST_F(SealSignTest, SealsThatAreNotThisCertificatesAndKeysThatDoNotSign) {
    // A seal of another certificate is refused before any PIN is asked for.
    {
        // SetWorkPin is left out on purpose in this block: the PIN is still unproved, so an
        // attempt to use the key would have reason to ask for it.
        vort::ui::ScriptedUiScope ui;
        KeyStoreRef ks;
        ASSERT_EQ(ks.Init(kCsp, B64(a1_.signDer)), 0);
        const Bytes other = MakeSealDer(sk::PemToDer(ca_.certPath), kPicture, "CA seal");
        EXPECT_EQ(SealSign(ks, B64(other), "", "data", "p", 0), kOtherCert);
        EXPECT_TRUE(ui.Shown().empty()) << "no PIN dialog, no message";
        EXPECT_EQ(ks.GetSignData(), "");
    }
    // The store opened with the certificate as PEM or with line breaks never matches a seal.
    std::ifstream pemFile(a1_.signPem);
    std::stringstream pem;
    pem << pemFile.rdbuf();
    std::string wrapped = B64(a1_.signDer);
    // Each step is 64 characters plus the two just inserted: breaks go in at 64, then at 130,
    // which is 64 + 2 + 64.
    for (size_t at = 64; at < wrapped.size(); at += 66) wrapped.insert(at, "\r\n");
    for (const std::string& text : {pem.str(), wrapped}) {
        KeyStoreRef ks;
        // Init's own result is left unchecked; the point is that SealSign refuses, although the
        // seal does belong to this certificate.
        ks.Init(kCsp, text);
        EXPECT_EQ(SealSign(ks, B64(sm2Seal_), "", "data", "p", 0), kOtherCert) << text.substr(0, 30);
    }

    KeyStoreRef ks;
    OpenSm2(ks);
    Bytes asSet = sm2Seal_;
    // 0x31 is the DER tag of a SET, in place of 0x30 for a SEQUENCE. Length and contents stay the
    // same, so the outer tag alone has to cause the refusal.
    asSet[0] = 0x31;
    struct Case {
        std::string seal;
        const char* why;
    } notSeals[] = {
        {"", "no seal"},
        {"!!!!", "not Base64"},
        {B64(std::string("not a seal at all")), "Base64 of other bytes"},
        {B64(asSet), "the seal's elements in a SET"},
    };
    for (const Case& c : notSeals) EXPECT_EQ(SealSign(ks, c.seal, "", "data", "p", 0), kNotASeal) << c.why;

    // A key that has gone refuses, whether it is asked for the digest or for the signature.
    SetPresent("keyA", false);
    vort::ui::ScriptedUiScope ui;
    for (LONG opt : {0, 1}) EXPECT_EQ(SealSign(ks, B64(sm2Seal_), "", "data", "p", opt), kKeyDidNotSign) << opt;
}

// The rows show opt as two choices: 1 adds Base64 decoding of the source, and 2 takes the result
// as a ready digest instead of hashing it. Opt 3 does both, so Base64 of a digest is decoded and
// signed as it is.
TEST_F(SealSignTest, SignWithOptEveryRowVerifiesWithOpenSsl) {
    KeyStoreRef sm2, rsa;
    OpenSm2(sm2);
    OpenRsa(rsa);
    auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    const std::string sha1Digest = "0123456789abcdefghij";           // 20 characters taken as a SHA-1 hash
    const std::string sm2Digest = "0123456789abcdefghijklmnopqrstuv";  // 32 characters taken as e
    // The digest of "x" is signed under opt 3 and then verified against "x" itself, which fails if
    // the digest is hashed a second time.
    Bytes sha1OfX(SHA_DIGEST_LENGTH);
    SHA1(reinterpret_cast<const unsigned char*>("x"), 1, sha1OfX.data());
    // The case lambdas capture these and the digests above by reference, so they must outlive the
    // table.
    const Bytes rsaCert = pki.sign.der, sm2Cert = a1_.signDer;
    struct Case {
        bool rsa;
        LONG opt;
        std::string src;
        std::function<bool(const Bytes&)> verifies;
        const char* why;
    } cases[] = {
        {true, 0, "plain", [&](const Bytes& s) { return RsaVerifiesByOid(rsaCert, kSha1WithRsa, bytes("plain"), s); },
         "RSA: SHA-1 of the characters"},
        {true, 1, B64(std::string("decoded\x01")),
         [&](const Bytes& s) { return RsaVerifiesByOid(rsaCert, kSha1WithRsa, bytes("decoded\x01"), s); },
         "RSA: SHA-1 of the decoded bytes"},
        {true, 2, sha1Digest, [&](const Bytes& s) { return VerifiesDigest(rsaCert, bytes(sha1Digest), s, EVP_sha1()); },
         "RSA: the characters are the SHA-1 hash"},
        {true, 3, B64(sha1OfX), [&](const Bytes& s) { return RsaVerifiesByOid(rsaCert, kSha1WithRsa, bytes("x"), s); },
         "RSA: the decoded SHA-1 hash"},
        {false, 0, "plain", [&](const Bytes& s) { return Verifies(sm2Cert, bytes("plain"), B64(s)); },
         "SM2: SM3 with Z of the characters"},
        {false, 1, B64(std::string("decoded\x01")),
         [&](const Bytes& s) { return Verifies(sm2Cert, bytes("decoded\x01"), B64(s)); },
         "SM2: SM3 with Z of the decoded bytes"},
        {false, 2, sm2Digest, [&](const Bytes& s) { return VerifiesDigest(sm2Cert, bytes(sm2Digest), s, nullptr); },
         "SM2: the characters are the digest"},
        {false, 3, B64(Sm2E(sm2Cert, bytes("m"))), [&](const Bytes& s) { return Verifies(sm2Cert, bytes("m"), B64(s)); },
         "SM2: the decoded digest signed as it is, not hashed again"},
    };
    for (const Case& c : cases) {
        const KeyStoreRef& ks = c.rsa ? rsa : sm2;
        LONG v = -99;
        // The third argument holds arbitrary text, and the signatures have to verify regardless of
        // it.
        ASSERT_EQ(ks->SignWithOpt(Arg(c.src), c.opt, Arg("not read"), &v), S_OK) << c.why;
        ASSERT_EQ(v, 0) << c.why;
        EXPECT_TRUE(c.verifies(Unb64(ks.GetSignData()))) << c.why;
    }

    LONG v = -99;
    EXPECT_EQ(sm2->SignWithOpt(nullptr, 0, nullptr, &v), S_OK);
    EXPECT_EQ(v, 0x10000000) << "no source text";
    KeyStoreRef none;
    // v still holds 0x10000000 from the call before, so the 0 below was written by this call. A
    // result of 0 therefore does not by itself mean that a signature was made; GetSignData is
    // empty here.
    EXPECT_EQ(none->SignWithOpt(Arg("x"), 0, nullptr, &v), S_OK);
    EXPECT_EQ(v, 0) << "no key: nothing done";
    EXPECT_EQ(none.GetSignData(), "");
}

}  // namespace
