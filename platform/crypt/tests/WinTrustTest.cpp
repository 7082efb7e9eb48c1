// Code signatures of downloaded files: detached signatures made by OpenSSL's CMS code, checked
// against a publisher certificate. A signer other than the publisher passes only when the
// publisher's own key signed it, it names code signing and it is no CA; the signer and the
// publisher must be within their validity, with the clock moved through the simulated clock.
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "testsupport/CmsSign.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "vort/Clock.h"

namespace {

namespace fs = std::filesystem;
using vort::test::CodeSignerSpec;
using vort::test::PkiEntity;
using vort::test::TestPki;

// The certificate encoding with the message encoding, as the certificate calls here expect them
// combined.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// 24 * 3600 seconds times 10,000,000 units per second.
constexpr int64_t kDay = 864000000000LL;  // in 100-ns units

// The publisher is the test PKI's signing certificate, used both as a direct signer and as the
// issuer of the signers below.
const PkiEntity& Publisher() { return TestPki::Get().sign; }

// The signers the publisher did or did not issue, made once.
struct Signers {
    // Validity is given in days around the moment of creation, so the signers fit the real date on
    // which the tests run.
    PkiEntity issued = vort::test::IssueCodeSigner(Publisher(), {"issued"});
    // The last value replaces the signing key: the issuer name is the publisher's, but the
    // signature comes from the key of bmpName. A check that compared names alone would accept it.
    PkiEntity lookalike = vort::test::IssueCodeSigner(
        Publisher(), {"lookalike", "codeSigning", false, -1, 365, TestPki::Get().bmpName.key.get()});
    // A null usage leaves the extension out altogether, which is a different case from naming a
    // wrong usage.
    PkiEntity noEku = vort::test::IssueCodeSigner(Publisher(), {"noeku", nullptr});
    PkiEntity clientAuth = vort::test::IssueCodeSigner(Publisher(), {"clientauth", "clientAuth"});
    PkiEntity ca = vort::test::IssueCodeSigner(Publisher(), {"ca", "codeSigning", true});
    PkiEntity expired = vort::test::IssueCodeSigner(Publisher(), {"expired", "codeSigning", false, -30, -1});
    PkiEntity shortLived = vort::test::IssueCodeSigner(Publisher(), {"shortlived", "codeSigning", false, -1, 1});
    // 1100 days outlast the publisher, which lets the clock test tell the end of the publisher's
    // validity from the end of the signer's.
    PkiEntity longLived = vort::test::IssueCodeSigner(Publisher(), {"longlived", "codeSigning", false, -1, 1100});

    // The static is built at the first call and then shared read-only by the tests, so the
    // certificates are issued once per process.
    static const Signers& Get() {
        static const Signers s;
        return s;
    }
};

class WinTrustTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        // File names in these tests are relative, and so is data/publisher.cer, so the working
        // folder has to be the test's own root.
        fs::current_path(root());
        // The context keeps its own copy of the encoded bytes and is owned by the fixture until
        // TearDown.
        publisher_ = CertCreateCertificateContext(kEnc, Publisher().der.data(), static_cast<DWORD>(Publisher().der.size()));
        ASSERT_NE(publisher_, nullptr);
    }
    void TearDown() override {
        CertFreeCertificateContext(publisher_);
        fs::current_path(old_);
    }
    // Writes file with the signature of `signedBytes` (its own bytes unless given) by who beside it.
    void SignedFile(const std::string& file, const std::string& bytes, const PkiEntity& who,
                    std::optional<std::string> signedBytes = std::nullopt) {
        vort::test::WriteFileBytes(file, bytes);
        // Signing bytes other than those written gives a valid signature that does not match the
        // file.
        std::string sig = vort::test::SignDetachedDer(signedBytes.value_or(bytes), who.der, who.key.get());
        // A failed ASSERT leaves only this helper, and the test goes on without a new signature
        // file.
        ASSERT_FALSE(sig.empty());
        vort::test::WriteFileBytes(file + ".p7s", sig);
    }

    fs::path old_;
    PCCERT_CONTEXT publisher_ = nullptr;
};

TEST_F(WinTrustTest, SignerMustBeThePublisherOrACodeSignerItIssued) {
    const Signers& s = Signers::Get();
    // The expected codes also fix an order: a signer whose chain to the publisher does not hold is
    // untrusted, and the usage errors are for signers that the publisher's key really signed.
    struct {
        const PkiEntity* signer;
        LONG want;
        const char* why;
    } cases[] = {
        {&Publisher(), 0, "the publisher itself"},
        {&s.issued, 0, "issued and signed by the publisher, code signing, no CA"},
        {&s.lookalike, CERT_E_UNTRUSTEDROOT, "the publisher's name as issuer, signed by another key"},
        {&TestPki::Get().bmpName, CERT_E_UNTRUSTEDROOT, "issued by someone else"},
        {&TestPki::Get().intermediate, CERT_E_UNTRUSTEDROOT, "the publisher's own issuer"},
        {&s.noEku, CERT_E_WRONG_USAGE, "issued by the publisher without extended key usage"},
        {&s.clientAuth, CERT_E_WRONG_USAGE, "issued by the publisher for client authentication only"},
        {&s.ca, CERT_E_WRONG_USAGE, "issued by the publisher as a CA"},
        {&s.expired, CERT_E_EXPIRED, "issued by the publisher, validity over"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case overwrites both f.bin and f.bin.p7s, so no signature of the case before is
        // left over.
        SignedFile("f.bin", "file bytes", *c.signer);
        EXPECT_EQ(vort::VerifyFileSignature("f.bin", publisher_), c.want);
    }
}

TEST_F(WinTrustTest, ValidityFollowsTheSimulatedClock) {
    // The signers are fetched before the simulated clock starts, so their validity is counted from
    // the unmoved time.
    const Signers& s = Signers::Get();
    vort::ScopedSimulatedClock clock;
    // The short-lived signer is valid from day -1 to day 1: day 0 lies inside, day 2 after and day
    // -3 before. At day 400 the long-lived signer is itself still valid, so that refusal comes
    // from the publisher alone.
    struct {
        const PkiEntity* signer;
        int days;  // the clock moved by
        LONG want;
        const char* why;
    } cases[] = {
        {&s.shortLived, 0, 0, "issued signer within its validity"},
        {&s.shortLived, 2, CERT_E_EXPIRED, "issued signer expired"},
        {&s.shortLived, -3, CERT_E_EXPIRED, "issued signer not yet valid"},
        {&Publisher(), 364, 0, "the publisher on its last day"},
        {&Publisher(), 400, CERT_E_EXPIRED, "the publisher expired"},
        {&s.longLived, 400, CERT_E_EXPIRED, "a valid signer of an expired publisher"},
        {&s.longLived, 300, 0, "a long-lived signer while the publisher is valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The offset goes back to zero so that the signature is made at the present time and only
        // the check sees the moved clock.
        vort::SetClockOffset(0);
        SignedFile("f.bin", "file bytes", *c.signer);
        // kDay is 64 bits wide, so the product is too; 400 days are 345,600,000,000,000 units, far
        // beyond 32 bits.
        vort::SetClockOffset(c.days * kDay);
        EXPECT_EQ(vort::VerifyFileSignature("f.bin", publisher_), c.want);
    }
}

TEST_F(WinTrustTest, MissingOrWrongSignatures) {
    // The signature is sound but covers "other bytes", so the result names the digest and not the
    // signer.
    SignedFile("tampered.bin", "file bytes", Publisher(), std::string("other bytes"));
    EXPECT_EQ(vort::VerifyFileSignature("tampered.bin", publisher_), TRUST_E_BAD_DIGEST);
    vort::test::WriteFileBytes("nosig.bin", "file bytes");
    EXPECT_EQ(vort::VerifyFileSignature("nosig.bin", publisher_), TRUST_E_NOSIGNATURE);
    vort::test::WriteFileBytes("garbage.bin", "file bytes");
    vort::test::WriteFileBytes("garbage.bin.p7s", "\x30\x03\x02\x01\x01");
    // A signature file that cannot be parsed counts the same as having none.
    EXPECT_EQ(vort::VerifyFileSignature("garbage.bin", publisher_), TRUST_E_NOSIGNATURE);
    // A missing file has its own code, apart from a file that is present but unsigned.
    EXPECT_EQ(vort::VerifyFileSignature("missing.bin", publisher_), TRUST_E_SUBJECT_NOT_TRUSTED);
    SignedFile("good.bin", "file bytes", Publisher());
    // A good signature alone is not enough: with a null publisher there is nobody to trust.
    EXPECT_EQ(vort::VerifyFileSignature("good.bin", nullptr), CERT_E_UNTRUSTEDROOT);
}

// Without a publisher given, data/publisher.cer of the working folder is read at each check;
// WinVerifyTrust is the same check.
TEST_F(WinTrustTest, TheInstallationsPublisherFile) {
    SignedFile("good.bin", "file bytes", Signers::Get().issued);
    // There is no publisher file yet, so the check must refuse and not pass for want of something
    // to compare with.
    EXPECT_EQ(vort::VerifyFileSignature("good.bin"), CERT_E_UNTRUSTEDROOT);
    EXPECT_EQ(vort::ReadPublisherCertificate(), nullptr);
    // The string is built from iterators because DER may contain zero bytes, at which a C string
    // would end.
    vort::test::WriteFileBytes("data/publisher.cer", std::string(Publisher().der.begin(), Publisher().der.end()));
    EXPECT_EQ(vort::VerifyFileSignature("good.bin"), 0);
    // The caller owns the returned context and must free it.
    PCCERT_CONTEXT read = vort::ReadPublisherCertificate();
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(CertCompareCertificate(kEnc, read->pCertInfo, publisher_->pCertInfo));
    CertFreeCertificateContext(read);

    // The structure keeps only a pointer to this string, so it has to live until the last
    // WinVerifyTrust call.
    std::u16string wide = u"good.bin";
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = reinterpret_cast<LPCWSTR>(wide.c_str());
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    // dwUnionChoice tells which union member is read, so it and pFile must be set together.
    data.pFile = &file;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);
    // The same structures are passed again with only the publisher file changed. An unreadable
    // publisher gives the same refusal as a missing one, and the earlier success does not carry
    // over.
    vort::test::WriteFileBytes("data/publisher.cer", "not a certificate");
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), CERT_E_UNTRUSTEDROOT);
}

}  // namespace
