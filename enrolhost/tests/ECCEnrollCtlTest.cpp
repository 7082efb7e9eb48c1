// MR_ECCEnroll at its boundary (required texts, results left as passed, codes in MRGetErrorCode,
// the fixed texts, the PIN prompt) and keyclient's SM2 log-on through the program host after a
// per-user install, with the signature texts keyclient uses; the signature is checked by OpenSSL.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/ComTestSupport.h"
#include "SkfHandlerTestSupport.h"
#include "SkfTestKit.h"
#include "enrolhost/ECCEnrollCtl.h"
#include "enrolhost/EnrollTypeLib.h"
#include "enrolhost/QORECCEnroll.h"
#include "vort/com/ControlHost.h"
#include "vort/ui/UiService.h"

namespace {

using vort::comtest::Bstr;
using vort::comtest::ComTest;

// The code these tests expect when no key type has been registered or chosen.
constexpr ULONG kNoHandler = 0x80002003;
constexpr const char* kEccClsid = "{44D73280-DA0F-4078-8F8B-B0D0C57A4A5B}";

// unique_ptr calls its deleter only for a non-null pointer, so Release needs no null check here.
struct Releaser {
    void operator()(IUnknown* p) const { p->Release(); }
};
using EccPtr = std::unique_ptr<IMR_ECCEnroll, Releaser>;

// Makes the object straight from the class's Create, with no registration or host. The reference
// that Create hands out passes to EccPtr, which releases it once.
EccPtr NewEcc() {
    IMR_ECCEnroll* p = nullptr;
    EXPECT_EQ(CQORECCEnrollCtl::Create(nullptr, IID_IMR_ECCEnroll, reinterpret_cast<void**>(&p)), S_OK);
    return EccPtr(p);
}

// The list of key types is shared by the whole process. Clearing it before and after each test
// keeps the expected "no handler" codes independent of which tests ran earlier.
class EccEnrollCtlTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override { QORIPC::USBKeyTypeList::Instance().Clear(); }
    void TearDown() override { QORIPC::USBKeyTypeList::Instance().Clear(); }
};

TEST_F(EccEnrollCtlTest, ANullRequiredTextGivesSFalseAndLeavesTheResultAsPassed) {
    EccPtr ecc = NewEcc();
    Bstr x(u"x");
    // The table's lambdas capture this raw pointer, which x still owns, so x must outlive the
    // calls.
    const BSTR b = x.get();
    using Call = std::function<HRESULT(IMR_ECCEnroll*, BSTR*, ULONG*)>;
    // Each row passes null for one required text and a real string for the other texts, so the
    // null argument is the only ground for S_FALSE. A row uses either the text result or the code
    // result and ignores the other.
    const std::vector<std::pair<const char*, Call>> calls = {
        {"MREnumUSBKeyName", [](auto* o, BSTR* t, ULONG*) { return o->MREnumUSBKeyName(nullptr, 0, t); }},
        {"MRSetUSBKeyType type", [b](auto* o, BSTR*, ULONG* c) { return o->MRSetUSBKeyType(b, nullptr, b, c); }},
        {"MRSetUSBKeyType key", [b](auto* o, BSTR*, ULONG* c) { return o->MRSetUSBKeyType(b, b, nullptr, c); }},
        {"MRCreatePKCS10", [](auto* o, BSTR* t, ULONG*) { return o->MRCreatePKCS10(nullptr, 0, 256, 1, t); }},
        {"MRInstallEncCert", [b](auto* o, BSTR*, ULONG* c) { return o->MRInstallEncCert(b, b, b, nullptr, 2, c); }},
        {"MRInstallSignCert", [](auto* o, BSTR*, ULONG* c) { return o->MRInstallSignCert(nullptr, 1, c); }},
        {"MRGetSignedData", [](auto* o, BSTR* t, ULONG*) { return o->MRGetSignedData(nullptr, t); }},
        {"MRCreateUSBKEYApplication",
         [b](auto* o, BSTR*, ULONG* c) { return o->MRCreateUSBKEYApplication(1, b, nullptr, 6, b, 6, c); }},
        {"MRInstallEncCertStand",
         [b](auto* o, BSTR*, ULONG* c) { return o->MRInstallEncCertStand(nullptr, b, b, b, 2, c); }},
        {"MRInstallEncCertStandEx", [b](auto* o, BSTR*, ULONG* c) { return o->MRInstallEncCertStandEx(b, nullptr, 2, c); }},
        {"MRSetPin", [](auto* o, BSTR*, ULONG* c) { return o->MRSetPin(nullptr, c); }},
        {"MRGetKeySN", [b](auto* o, BSTR* t, ULONG*) { return o->MRGetKeySN(b, nullptr, t); }},
        {"MRDelContainer", [](auto* o, BSTR*, ULONG* c) { return o->MRDelContainer(nullptr, c); }},
    };
    for (const auto& [name, call] : calls) {
        // Both results start with recognisable values: the pointer b and 0xDEADBEEF. A method that
        // cleared its result before checking the arguments would change one of them and fail the
        // checks below.
        BSTR text = b;
        ULONG code = 0xDEADBEEF;
        EXPECT_EQ(call(ecc.get(), &text, &code), S_FALSE) << name;
        EXPECT_EQ(text, b) << name;
        EXPECT_EQ(code, 0xDEADBEEFu) << name;
    }
    // Starting at 1 proves that the 0 is really written. The rejected calls above left no error
    // code behind.
    ULONG code = 1;
    EXPECT_EQ(ecc->MRGetErrorCode(&code), S_OK);
    EXPECT_EQ(code, 0u) << "nothing was called";
}

TEST_F(EccEnrollCtlTest, FailuresAreSOkWithTheCodeInMRGetErrorCodeAndTheFixedTexts) {
    EccPtr ecc = NewEcc();
    Bstr random(u"abc"), pin(u"1234");
    Bstr keep(u"keep");
    // The result is compared as a pointer, so replacing the string by an equal copy would fail
    // too.
    BSTR text = keep.get();
    // No key type chosen: the signature fails, the result stays, the code is kept.
    EXPECT_EQ(ecc->MRGetSignedData(random.get(), &text), S_OK);
    EXPECT_EQ(text, keep.get());
    ULONG code = 0;
    EXPECT_EQ(ecc->MRGetErrorCode(&code), S_OK);
    EXPECT_EQ(code, kNoHandler);
    // This method hands its code back directly as a result as well, while the HRESULT stays S_OK.
    EXPECT_EQ(ecc->MRSetPin(pin.get(), &code), S_OK);
    EXPECT_EQ(code, kNoHandler);

    // Texts written whatever the code: never null.
    Bstr out;
    EXPECT_EQ(ecc->MRGetPin(out.out()), S_OK);
    ASSERT_NE(out.get(), nullptr);
    EXPECT_EQ(out.text(), u"");
    EXPECT_EQ(ecc->MRGetErrorMsg(out.out()), S_OK);
    ASSERT_NE(out.get(), nullptr);
    EXPECT_EQ(out.text(), u"");
    // The index does not matter for the outcome: zero, a larger one and a negative one each give
    // S_OK and an empty, non-null text.
    for (SHORT index : {0, 3, -1}) {
        EXPECT_EQ(ecc->MRGetKeyLen(index, out.out()), S_OK);
        ASSERT_NE(out.get(), nullptr);
        EXPECT_EQ(out.text(), u"");
    }
    EXPECT_EQ(ecc->MRGetVersion(out.out()), S_OK);
    EXPECT_EQ(out.text(), u"2.0.1.8");
}

TEST_F(EccEnrollCtlTest, ThePinPromptGivesThePinOnOkAndAnEmptyTextWithSFalseOnCancel) {
    EccPtr ecc = NewEcc();
    Bstr title(u"Token PIN"), out;
    {
        vort::ui::ScriptedUiScope ui;
        // The space inside the answer checks that the typed PIN comes back unchanged.
        ui.AnswerText("84 21");
        EXPECT_EQ(ecc->MRShowPWDlg(title.get(), out.out()), S_OK);
        EXPECT_EQ(out.text(), u"84 21");
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].Field("resource"), "201");
        EXPECT_EQ(ui.Shown()[0].caption, "Token PIN");
    }
    {
        vort::ui::ScriptedUiScope ui;
        ui.AnswerButton(IDCANCEL);
        // The result still holds "84 21" from the first prompt, so the empty text shows that
        // cancelling overwrites it. This differs from a null required text, where S_FALSE leaves
        // the result as passed.
        EXPECT_EQ(ecc->MRShowPWDlg(nullptr, out.out()), S_FALSE);
        ASSERT_NE(out.get(), nullptr);
        EXPECT_EQ(out.text(), u"");
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].caption, "") << "a null title is an empty caption";
    }
}

TEST_F(EccEnrollCtlTest, FailedEncryptionCertificateInstallationsLogLengthsNeverKeys) {
    const std::filesystem::path log = root() / "drive_d" / "enrolhost.log";
    // The debug log writes only if its file already exists, so an empty one is created first.
    // Without it the searches for key text would succeed on nothing.
    vort::test::WriteFileBytes(log, "");
    EccPtr ecc = NewEcc();
    Bstr session(u"SESSIONKEY0123456789"), type(u"1"), key(u"PRIVATEKEYSECRET"), p7b(u"MIIBP7BTEXT");
    ULONG code = 0;
    // With no key type registered the installation fails, and the failure path is the one whose
    // log lines are examined.
    EXPECT_EQ(ecc->MRInstallEncCert(session.get(), type.get(), key.get(), p7b.get(), 2, &code), S_OK);
    EXPECT_EQ(code, kNoHandler);
    EXPECT_EQ(ecc->MRInstallEncCertStand(session.get(), type.get(), key.get(), p7b.get(), 2, &code), S_OK);
    EXPECT_EQ(ecc->MRInstallEncCertStandEx(key.get(), p7b.get(), 2, &code), S_OK);
    EXPECT_EQ(code, kNoHandler);
    const std::string text = vort::test::ReadFileBytes(log);
    EXPECT_EQ(text.find("SESSIONKEY"), std::string::npos);
    EXPECT_EQ(text.find("PRIVATEKEY"), std::string::npos);
    size_t p7bLines = 0, lengths = 0, codes = 0;
    // The search restarts one character after each hit, otherwise find would return the same
    // position forever.
    for (size_t at = 0; (at = text.find("MIIBP7BTEXT", at)) != std::string::npos; ++at) ++p7bLines;
    for (size_t at = 0; (at = text.find("16", at)) != std::string::npos; ++at) ++lengths;  // the private key's length
    for (size_t at = 0; (at = text.find(std::to_string(kNoHandler), at)) != std::string::npos; ++at) ++codes;
    // The PKCS#7 text must appear exactly once for each of the three calls. The two counts below
    // are lower bounds, because digits such as "16" can also occur in a time or a line number.
    EXPECT_EQ(p7bLines, 3u);
    EXPECT_GE(lengths, 3u);
    EXPECT_GE(codes, 3u);
    // Every entry point has to log under its own name, so a reader of the log can tell which of
    // the three calls failed.
    for (const char* function : {"CQORECCEnrollCtl::MRInstallEncCert", "CQORECCEnrollCtl::MRInstallEncCertStand",
                                 "CQORECCEnrollCtl::MRInstallEncCertStandEx"})
        EXPECT_NE(text.find(function), std::string::npos) << function;
}

// Covers the two helpers at the COM boundary: result texts pass through the system code page,
// which the test expects to be GBK, and argument texts end at the first NUL.
TEST(EnrollBoundaryTextTest, ResultTextsGoThroughTheSystemCodePage) {
    BSTR out = nullptr;
    ASSERT_EQ(enrolhost::PutResultText(u"a\u0E01\u4E2D", &out), S_OK);
    EXPECT_EQ(std::u16string(out, SysStringLen(out)), u"a?\u4E2D") << "Thai is not in GBK; Chinese survives";
    SysFreeString(out);
    // A null result pointer is reported as E_POINTER and not written through.
    EXPECT_EQ(enrolhost::PutResultText(u"x", nullptr), E_POINTER);
    Bstr withNul(u"ab");
    // A BSTR carries its own length, so it still counts two characters after this write. ArgText
    // nevertheless returns only "a".
    withNul.get()[1] = 0;
    EXPECT_EQ(enrolhost::ArgText(withNul.get()), u"a") << "up to the first NUL";
    EXPECT_EQ(enrolhost::ArgText(nullptr), u"");
}

// ---- keyclient's SM2 log-on through the program host ---------------------------------------------

std::vector<uint8_t> FromBase64(const std::string& text) {
    // Decoded data is never longer than its Base64 text, so this buffer is large enough; it is cut
    // to the true size below.
    std::vector<uint8_t> out(text.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts the padding as decoded zero bytes. For "TQ==" it returns 3, and the
    // two '=' signs bring the result down to 1 byte.
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// OpenSSL's verdict on a DER SEQUENCE { r, s } SM2 signature (SM3, default user ID) by the certificate's key.
bool VerifiedByOpenSsl(const std::string& certPem, const std::string& message, const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    // The decoder moves p past what it has read, so the second test rejects extra bytes after the
    // sequence. The free accepts null, which covers a failed decode.
    if (sig == nullptr || p != der.data() + der.size()) {
        ECDSA_SIG_free(sig);
        return false;
    }
    // OpenSslVerify takes r and s as two fixed 32-byte halves. BN_bn2binpad fills on the left, so
    // an r of 31 significant bytes gets one leading zero and s still starts at byte 32.
    std::vector<uint8_t> rs(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    // The numbers read above belong to sig, so it may be freed only after both have been copied
    // out.
    ECDSA_SIG_free(sig);
    skfsoft::testkit::X509Ptr cert = skfsoft::testkit::ReadPem(certPem);
    return skfsoft::testkit::OpenSslVerify(X509_get0_pubkey(cert.get()), std::vector<uint8_t>(message.begin(), message.end()),
                                           rs);
}

// The certificate's serial number in upper-case hexadecimal, by OpenSSL.
std::string SerialHex(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Each step yields null if the one before it failed, so a bad certificate ends in an empty
    // string. The free calls at the end all accept null, which lets one clean-up path serve every
    // case.
    BIGNUM* bn = x != nullptr ? ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr) : nullptr;
    char* hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
    std::string out = hex != nullptr ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    X509_free(x);
    return out;
}

// The row of dialog 205 that holds the text (the certificate's serial number).
vort::ui::DialogAnswer RowOf(const vort::ui::DialogRequest& r, const std::string& text) {
    // The first matching row is chosen, so the text has to be specific enough to occur in one row
    // only.
    for (size_t i = 0; i < r.items.size(); ++i)
        if (r.items[i].find(text) != std::string::npos) return vort::ui::DialogAnswer::Choice(static_cast<int>(i));
    std::string rows;
    for (const std::string& item : r.items) rows += "\n" + item;
    // ADD_FAILURE records the failure without leaving the function, so the dialog still gets an
    // answer. Cancelling ends it, and the rows in the message show what was offered.
    ADD_FAILURE() << "no row with " << text << " in " << r.kind << " " << r.Field("resource") << rows;
    return vort::ui::DialogAnswer::Cancelled();
}

// Gives each test an empty token folder, its own certificate authority, the soft SKF driver
// installed in the system folder and the control registered, so that calls travel the same way as
// from a page: by class ID, through ControlHost, with the method named in text.
class EccEnrollHostTest : public ComTest {
protected:
    void SetUp() override {
        // The base class goes first, because the lines below build on root(). TearDown runs the
        // other way round.
        ComTest::SetUp();
        tokens_ = root() / "skfsoft";
        ca_ = skfsoft::testkit::MakeCa(root() / "ca");
        ASSERT_FALSE(ca_.certPath.empty());
        ASSERT_EQ(0, skfsoft::testkit::Prov({"install", skfsoft::testkit::DriverPath("skfsoft"),
                                             enrolhost::test::SystemDir(), enrolhost::test::kSkfDriver}));
        // The type list and the current key name both live for the whole process and would
        // otherwise carry a choice over from an earlier test.
        QORIPC::USBKeyTypeList::Instance().Clear();
        QORIPC::CurrentKeyName().clear();
        RegisterControl(true, VORT_ENROLHOST);
    }
    void TearDown() override {
        QORIPC::USBKeyTypeList::Instance().Clear();
        ComTest::TearDown();
    }
    // Puts a certified key into application "APP" of the token named dev, with a serial number
    // derived from that name and the shared test PIN.
    skfsoft::testkit::Holder Key(const std::string& dev, const std::string& container) {
        return skfsoft::testkit::Provision(tokens_, ca_, dev, "SN-" + dev, "APP", container, enrolhost::test::kSkfPin, 0, 6);
    }
    // Selects the type "SM2" and the key name "USBKey". It succeeds only once the same pair has
    // been registered with MRAddUSBKeyType; before that it returns kNoHandler.
    static QVariant SetKeyType(vort::com::ControlHost& host, const char* app = "") {
        return host.dynamicCall("MRSetUSBKeyType(LPCTSTR bstrApplicationName, LPCTSTR bstrUSBKeyType, LPCTSTR bstrKeyName)",
                                QVariantList{QString::fromLatin1(app), QStringLiteral("SM2"), QStringLiteral("USBKey")});
    }
    std::filesystem::path tokens_;
    skfsoft::testkit::TestCa ca_;
};

TEST_F(EccEnrollHostTest, KeyclientsCallsSignTheRandomTextOnTheChosenKey) {
    // Both tokens use the same container name, so the container alone cannot tell them apart; the
    // user's choice of certificate has to.
    skfsoft::testkit::Holder other = Key("key1", "C1"), mine = Key("key2", "C1");
    vort::com::ControlHost host(QString::fromLatin1(kEccClsid));
    ASSERT_FALSE(host.isNull()) << std::hex << host.lastResult();

    // Nothing registered: the key type is unknown and the signature shows no dialog.
    EXPECT_EQ(SetKeyType(host).toUInt(), kNoHandler);
    {
        vort::ui::ScriptedUiScope ui;
        EXPECT_EQ(host.dynamicCall("MRGetSignedData(LPCTSTR bstrRadomData)", QStringLiteral("x")).toString(), QString());
        EXPECT_TRUE(ui.Shown().empty());
        EXPECT_EQ(host.dynamicCall("MRGetErrorCode()").toUInt(), kNoHandler);
    }

    QVariant added = host.dynamicCall(
        "MRAddUSBKeyType(LPCTSTR KeyType, LPCTSTR DevName, LPCTSTR SKFDllName, LPCTSTR KeyDllName, LPCTSTR UserID)",
        QVariantList{QStringLiteral("SM2"), QStringLiteral("USBKey"), QStringLiteral("SKF_Handler.dll"),
                     QString::fromLatin1(enrolhost::test::kSkfDriver), QStringLiteral("MTIzNDU2NzgxMjM0NTY3OA")});
    EXPECT_EQ(added.toInt(), 0);
    EXPECT_EQ(host.lastResult(), S_OK);
    EXPECT_EQ(SetKeyType(host).toInt(), 0);

    QString signature;
    {
        vort::ui::ScriptedUiScope ui;
        const std::string serial = SerialHex(mine.signDer);
        // The serial is searched with a tab on either side, so it must fill a whole column and
        // cannot match part of a longer number.
        ui.Answer([serial](const vort::ui::DialogRequest& r) { return RowOf(r, "\t" + serial + "\t"); });
        // Answers are used in the order they were queued: first the certificate list (205), then
        // the PIN prompt (204).
        ui.AnswerText(enrolhost::test::kSkfPin);
        signature = host.dynamicCall("MRGetSignedData(LPCTSTR bstrRadomData)", QString::fromUtf16(u"登录abc")).toString();
        const auto shown = ui.Shown();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].Field("resource"), "205");
        EXPECT_EQ(shown[1].Field("resource"), "204");
    }
    ASSERT_FALSE(signature.isEmpty()) << std::hex << host.dynamicCall("MRGetErrorCode()").toUInt();
    const std::vector<uint8_t> der = FromBase64(signature.toStdString());
    // The text is signed in the system code page: "登录" is B5 C7 C2 BC in GBK.
    EXPECT_TRUE(VerifiedByOpenSsl(mine.signPem, "\xB5\xC7\xC2\xBC" "abc", der));
    // The other token's certificate must fail, which proves that the chosen row decided the
    // signing key. The literal is split before "abc" because a, b and c are hexadecimal digits and
    // would be read as part of the \xBC escape.
    EXPECT_FALSE(VerifiedByOpenSsl(other.signPem, "\xB5\xC7\xC2\xBC" "abc", der));

    // After signing, the object gives back the certificate of the key that signed, byte for byte.
    const QString cert = host.dynamicCall("MRGetSignedCert()").toString();
    EXPECT_EQ(FromBase64(cert.toStdString()), mine.signDer);
    EXPECT_EQ(host.dynamicCall("MRGetUSBKeyName()").toString(), QStringLiteral("USBKey"));

    // The kept PIN is never handed to script.
    EXPECT_EQ(host.dynamicCall("MRSetPin(LPCTSTR bstrPin)", QString::fromLatin1(enrolhost::test::kSkfPin)).toInt(), 0);
    // The call above returned 0, so the PIN was accepted, and reading it back still gives an empty
    // text.
    EXPECT_EQ(host.dynamicCall("MRGetPin()").toString(), QString());
    EXPECT_EQ(host.dynamicCall("MRGetErrorCode()").toUInt(), 0u);
}

// The public key of a Base64 PKCS#10 request equals the certificate's, by OpenSSL.
bool SameKey(const QString& requestBase64, const std::vector<uint8_t>& certDer) {
    const std::vector<uint8_t> req = FromBase64(requestBase64.toStdString());
    const unsigned char* p = req.data();
    X509_REQ* r = d2i_X509_REQ(nullptr, &p, static_cast<long>(req.size()));
    // The first decode moved p through the request, so it is set anew for the certificate.
    p = certDer.data();
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
    // EVP_PKEY_eq returns 1 for equal keys and can return negative values for keys it cannot
    // compare, hence the test against 1. A request that does not parse, such as an empty answer,
    // gives false.
    bool same = r != nullptr && c != nullptr && EVP_PKEY_eq(X509_REQ_get0_pubkey(r), X509_get0_pubkey(c)) == 1;
    X509_REQ_free(r);
    X509_free(c);
    return same;
}

// Uses two control objects in one process to separate what belongs to an object, the container
// name, from what is shared, the registered key types.
TEST_F(EccEnrollHostTest, RequestsUseTheirOwnObjectsContainerAndTheDoubleCertificateFlag) {
    skfsoft::testkit::Holder held = Key("key1", "C1");
    vort::com::ControlHost a(QString::fromLatin1(kEccClsid)), b(QString::fromLatin1(kEccClsid));
    ASSERT_FALSE(a.isNull());
    ASSERT_FALSE(b.isNull());
    // Only a registers the type, yet choosing it succeeds on b as well, because the list belongs
    // to the process.
    a.dynamicCall("MRAddUSBKeyType(LPCTSTR, LPCTSTR, LPCTSTR, LPCTSTR, LPCTSTR)",
                  QVariantList{QStringLiteral("SM2"), QStringLiteral("USBKey"), QStringLiteral("SKF_Handler.dll"),
                               QString::fromLatin1(enrolhost::test::kSkfDriver), QStringLiteral("MTIzNDU2NzgxMjM0NTY3OA")});
    for (vort::com::ControlHost* host : {&a, &b}) {
        ASSERT_EQ(SetKeyType(*host, "APP").toInt(), 0);
        // The PIN is set in advance because the scripted answers further down hold only button
        // presses; a PIN prompt would use one of them up.
        ASSERT_EQ(host->dynamicCall("MRSetPin(LPCTSTR)", QString::fromLatin1(enrolhost::test::kSkfPin)).toInt(), 0);
    }
    const char* create = "MRCreatePKCS10(LPCTSTR bstrCertSubject, ushort usIsDoubleCert, ushort usKeyLength, ushort usKeySpec)";
    // The soft token keeps its containers as entries on disk, so the test can look there for the
    // one that was made.
    const std::filesystem::path containers = tokens_ / "key1" / "apps" / "APP" / "containers";

    // a names CA, then b names CB: a's request still makes its key pair in CA.
    EXPECT_EQ(a.dynamicCall("MRSetContainerName(LPCTSTR bName)", QStringLiteral("CA")).toInt(), 0);
    // b sets its name last. If the name were shared by the process, the request of a would land in
    // CB.
    EXPECT_EQ(b.dynamicCall("MRSetContainerName(LPCTSTR bName)", QStringLiteral("CB")).toInt(), 0);
    EXPECT_FALSE(a.dynamicCall(create, QVariantList{QStringLiteral("CN=a"), 0, 256, 1}).toString().isEmpty())
        << std::hex << a.dynamicCall("MRGetErrorCode()").toUInt();
    EXPECT_TRUE(std::filesystem::exists(containers / "CA"));
    EXPECT_FALSE(std::filesystem::exists(containers / "CB"));

    // The signing request of a double certificate (1, key spec 1) keeps the container's key pair;
    // key spec 2 makes a new one.
    EXPECT_EQ(b.dynamicCall("MRSetContainerName(LPCTSTR bName)", QStringLiteral("C1")).toInt(), 0);
    // The certificate was issued for the key already in C1, so an equal public key shows that the
    // request was made without generating a new pair.
    EXPECT_TRUE(SameKey(b.dynamicCall(create, QVariantList{QStringLiteral("CN=b"), 1, 256, 1}).toString(), held.signDer));
    // C1 was not made by b: a new key pair replaces it only when the user agrees.
    vort::ui::ScriptedUiScope ui;
    // Two answers for two replacement attempts: the first is refused, the second allowed. The
    // request with key spec 1 between them must not ask, or it would take the IDYES.
    ui.AnswerButton(IDNO);
    ui.AnswerButton(IDYES);
    EXPECT_TRUE(b.dynamicCall(create, QVariantList{QStringLiteral("CN=b"), 1, 256, 2}).toString().isEmpty());
    // A refusal is reported as an empty request with the system's cancelled code, not as a handler
    // error.
    EXPECT_EQ(b.dynamicCall("MRGetErrorCode()").toUInt(), static_cast<uint32_t>(ERROR_CANCELLED));
    EXPECT_TRUE(SameKey(b.dynamicCall(create, QVariantList{QStringLiteral("CN=b"), 1, 256, 1}).toString(), held.signDer))
        << "refused: the key pair stays";
    // This time the answer is Yes, so C1 gets a new key pair and the request no longer matches the
    // old certificate.
    EXPECT_FALSE(SameKey(b.dynamicCall(create, QVariantList{QStringLiteral("CN=b"), 1, 256, 2}).toString(), held.signDer));
    // Exactly two prompts in all: one for each request with key spec 2, none for the request that
    // kept the key.
    ASSERT_EQ(ui.Shown().size(), 2u);
    // The prompt names the container and the key, so the user can see what would be replaced.
    EXPECT_EQ(ui.Shown()[1].text, "网页要求通过证书申请控件对密钥容器“C1”（USBKey）删除或替换该容器（该容器不是本控件创建的）。是否允许？");
}

}  // namespace
