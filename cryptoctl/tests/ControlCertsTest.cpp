// The control's certificate methods: the slot readers, the set-up of the server's and third
// party's pairs and the recipients, the root list behind the access lock, the list texts, and
// the current CRL, called on the control built into this program. CRLs are made with OpenSSL's
// library by the authority's test root and its second root, and OpenSSL's view of each CRL and
// certificate is the check. Dialogs are answered and recorded by the UI service's script.
#include <QApplication>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "AccessCodeDlg.h"
#include "ControlTestUtil.h"
#include "CrlTestUtil.h"
#include "EngineTestUtil.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/VORT_Error.h"
#include "cryptoctlCtrl.h"
#include "testsupport/BridgeTestSupport.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestKmc.h"
#include "testsupport/TestPki.h"
#include "vort/ui/UiService.h"

namespace {

namespace fs = std::filesystem;
using vort::test::AuthorityCa;
using vort::test::CertSpec;
using vort::test::PkiEntity;
using vort::ui::ScriptedUiScope;
using Bytes = std::vector<uint8_t>;
using cryptoctl_test::MakeCrl;
using cryptoctl_test::X509Of;

// The shared helpers over bytes held as a vector.
std::string B64(const Bytes& bytes) { return cryptoctl::test::B64(std::string(bytes.begin(), bytes.end())); }
Bytes Unb64(const std::string& text) {
    const std::string bytes = cryptoctl::test::Unb64(text);
    return Bytes(bytes.begin(), bytes.end());
}
using cryptoctl::test::Text;

// Local time text "YYYY-MM-DD hh:mm:ss" of now plus the seconds.
std::string LocalText(long offset) {
    // The text carries no time zone. It is written in the process's local time, so negative
    // offsets give past moments: -3 * 86400 is the same clock time three days ago, barring a clock
    // change.
    const time_t t = time(nullptr) + offset;
    struct tm lt {};
    localtime_r(&t, &lt);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
    return buf;
}

// Fixture that gives each test a control of its own, a root store holding the authority's test
// root, and a folder that stands for drive C. Tests call the control directly through ctl_, reach
// the engine's slots through E(), or go through dispatch_ the way a page does.
class ControlCertsTest : public vort::comtest::ComTest {
protected:
    static void SetUpTestSuite() { vort::comtest::EnsureQApplication(); }
    void SetUp() override {
        ComTest::SetUp();
        // The root goes into the store before the control is created. Tests expect CRLs signed by
        // this root to verify although they never load it through the control themselves.
        ASSERT_TRUE(vort::test::AddToRootStore(Ca().root.der));
        ASSERT_EQ(CcryptoctlCtrl::Create(nullptr, IID_IDispatch, reinterpret_cast<void**>(&dispatch_)), S_OK);
        // dispatch_ holds the one reference that Create hands out. ctl_ is the same object seen as
        // its class and owns nothing, so it must not be used once dispatch_ is released.
        ctl_ = static_cast<CcryptoctlCtrl*>(dispatch_);
        // This folder is what the control sees as C:\, so a file written here can be named to the
        // control by a drive path and read back by the test directly.
        dir_ = root() / "drive_c";
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT in SetUp has failed, and then dispatch_ may still be
        // null. The release comes before the base class's clean-up, with pending Qt events handled
        // in between.
        if (dispatch_ != nullptr) dispatch_->Release();
        QApplication::processEvents();
        ComTest::TearDown();
    }

    static const AuthorityCa& Ca() { return AuthorityCa::Get(); }
    CVORT_CryptoCtrl& E() { return *ctl_->Engine(); }
    long Code() { return ctl_->GetErrorCode(); }
    // Gives an empty text when the record's type is "none", even if a message pointer is still
    // there. Otherwise the ANSI message is converted, so it can be compared with the literals in
    // this source.
    std::string Message() {
        const char* m = ctl_->ErrorRecord()->GetLastErrorMessage();
        return m != nullptr && ctl_->ErrorRecord()->GetLastErrorType() != VORT_ERROR_TYPE_NONE ? vort::ui::FromAnsi(m) : "";
    }
    // Fills a slot through the engine from the encoded bytes alone, so the certificate has no link
    // to a private key. The ASSERT leaves only this helper: on failure the calling test is marked
    // failed but runs on.
    void Put(const PkiEntity& e, int slot) {
        ASSERT_EQ(E().SetCert(e.der.data(), static_cast<std::uint32_t>(e.der.size()), slot), 0) << e.label;
    }
    // Writes the bytes under drive C and returns the path in the form the control takes. The same
    // name written twice refers to the same file.
    std::string File(const std::string& name, const std::string& bytes) {
        vort::test::WriteFileBytes(dir_ / name, bytes);
        return "C:\\" + name;
    }
    // Puts the certificate into "MY" with its key in a container of its own.
    static void Install(const PkiEntity& e, DWORD keySpec) {
        // The container name is built from the label, so certificates with different labels do not
        // share a key container. The returned context belongs to the caller and is freed here; the
        // store keeps its own entry.
        PCCERT_CONTEXT c = vort::test::InstallInMy(e, ("certs-" + e.label).c_str(), keySpec);
        ASSERT_NE(c, nullptr) << e.label;
        CertFreeCertificateContext(c);
    }
    static std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
    // Reads the current CRL back by exporting it. The export is itself a control method that can
    // set the error record, so tests check Message() or Code() of an earlier call before they call
    // this.
    Bytes Loaded() { return Unb64(Text(ctl_->ExportCRL())); }
    // A text property as a page reads it, in UTF-8.
    std::string PageText(const char16_t* property) {
        return vort::ui::FromAnsi(cryptoctl::test::PageCall(dispatch_, property, DISPATCH_PROPERTYGET, {}).c_str());
    }
    // Opens the access lock in advance, so that a test can call the locked root methods without
    // scripting an answer to the access code dialog.
    void Unlock() { ASSERT_EQ(ctl_->VerifyRunPD("HWDQ"), 0); }

    IDispatch* dispatch_ = nullptr;
    CcryptoctlCtrl* ctl_ = nullptr;
    fs::path dir_;
};

// ---- CRLs -------------------------------------------------------------------------------------------

TEST_F(ControlCertsTest, RevocationOfSlotsAgainstTheLoadedCrl) {
    // Three situations for one CRL: slot 0 will be listed, slot 2 has the same issuer but is not
    // listed, and slot 4 comes from another issuer. Slot 5 stays empty on purpose.
    Put(Ca().sign, 0);
    Put(Ca().signAlone, 2);
    Put(Ca().otherRoot, 4);
    // A missing CRL and an empty slot (slot 5 below) give the same code, -6038. Only the message
    // tells them apart, which is why both are checked.
    EXPECT_EQ(ctl_->CRLVerifyCert(0), -6038);
    EXPECT_EQ(Message(), "CRL对象未初始化");
    const Bytes crl = MakeCrl(Ca().root, {&Ca().sign});
    ASSERT_EQ(ctl_->InitCRL(B64(crl).c_str()), 0);
    EXPECT_EQ(Loaded(), crl);
    EXPECT_EQ(ctl_->CRLVerifyCert(0), 1) << "listed";
    EXPECT_EQ(ctl_->CRLVerifyCert(2), 0) << "not listed";
    // A certificate of another issuer must be an error and not 0, because 0 would read as "not
    // revoked" although this CRL says nothing about it.
    EXPECT_EQ(ctl_->CRLVerifyCert(4), -6002) << "another issuer's certificate";
    EXPECT_EQ(Message(), "CRL与证书颁发者不一致");
    EXPECT_EQ(ctl_->CRLVerifyCert(5), -6038);
    EXPECT_EQ(Message(), "证书未初始化");
    // Slot 11 is outside the index range and gives -6002, whereas slot 5 is a valid index with
    // nothing in it and gives -6038.
    EXPECT_EQ(ctl_->CRLVerifyCert(11), -6002);
}

// VerifyCRL takes a CRL text, checks it and makes it the current one only on success; VerifyCRL2
// checks the CRL that is already current. For the period both return 1 when it has passed and -1
// when it has not begun.
TEST_F(ControlCertsTest, VerifyCrlChecksPeriodAndSignatureAgainstTheRoots) {
    Unlock();
    // Only the second root has to be added here. The first one already counts as a root through
    // the store filled in SetUp.
    ASSERT_EQ(ctl_->InitRootCert(Ca().secondRoot.Pem().c_str()), 0);
    const Bytes current = MakeCrl(Ca().root, {&Ca().sign});
    const Bytes bySecond = MakeCrl(Ca().secondRoot, {&Ca().otherRoot});
    // The two numbers are the start and end of the CRL's period in seconds from now: this one ran
    // from seven days ago to one day ago, the next one runs from tomorrow to seven days ahead.
    const Bytes expired = MakeCrl(Ca().root, {}, -7 * 86400, -86400);
    const Bytes notYet = MakeCrl(Ca().root, {}, 86400, 7 * 86400);
    const std::string now = LocalText(0);

    ASSERT_EQ(ctl_->VerifyCRL(B64(current).c_str(), 1, now.c_str()), 0);
    EXPECT_EQ(Loaded(), current);
    EXPECT_EQ(ctl_->VerifyCRL(B64(bySecond).c_str(), 1, now.c_str()), 0) << "the list's second root verifies it";
    EXPECT_EQ(Loaded(), bySecond);
    ASSERT_EQ(ctl_->InitCRL(B64(current).c_str()), 0);

    // One call of VerifyCRL and its outcome. "loads" says whether the CRL under test must have
    // replaced the current one afterwards.
    struct Case {
        const char* why;
        Bytes crl;
        long isVerifyTime;
        std::string time;
        long code;
        const char* message;
        bool loads;
    } cases[] = {
        {"nextUpdate passed", expired, 1, now, 1, "验证CRL有效期失败!  CRL超期", false},
        {"not yet valid", notYet, 1, now, -1, "验证CRL有效期失败!  CRL未使用", false},
        {"an empty time: no period check", expired, 1, "", 0, "", true},
        {"IsVerifyTime 0: no period check", notYet, 0, now, 0, "", true},
        {"a time before the expiry", expired, 1, LocalText(-3 * 86400), 0, "", true},
    };
    for (const Case& c : cases) {
        // Each case starts again from the same valid CRL. Without this, a CRL loaded by the case
        // before would hide whether a refused one was wrongly taken over.
        ASSERT_EQ(ctl_->InitCRL(B64(current).c_str()), 0);
        EXPECT_EQ(ctl_->VerifyCRL(B64(c.crl).c_str(), c.isVerifyTime, c.time.c_str()), c.code) << c.why;
        EXPECT_EQ(Message(), c.message) << c.why;
        EXPECT_EQ(Loaded(), c.loads ? c.crl : current) << c.why;
    }

    // The loaded CRL checked again: the same period texts, nothing loaded.
    ASSERT_EQ(ctl_->InitCRL(B64(notYet).c_str()), 0);
    // VerifyCRL2 words the "not yet valid" case differently from VerifyCRL above, though the code
    // is -1 in both. The texts are compared exactly, so the two must not be merged into one.
    EXPECT_EQ(ctl_->VerifyCRL2(1, now.c_str()), -1);
    EXPECT_EQ(Message(), "验证CRL有效期失败!  CRL未开始使用");
    // The empty time switches the period check off, so the same CRL that has just failed now
    // passes on its signature alone.
    EXPECT_EQ(ctl_->VerifyCRL2(1, ""), 0);
    ASSERT_EQ(ctl_->InitCRL(B64(expired).c_str()), 0);
    EXPECT_EQ(ctl_->VerifyCRL2(1, now.c_str()), 1);
    EXPECT_EQ(Message(), "验证CRL有效期失败!  CRL超期");
    // Month 13 and hour 99 cannot be read as a time. The exact code is left open: it must be
    // non-zero and equal to the one the control reports afterwards.
    const long badTime = ctl_->VerifyCRL(B64(current).c_str(), 1, "2026-13-45 99:00:00");
    EXPECT_EQ(badTime, Code());
    EXPECT_NE(badTime, 0) << "a time text that does not read";
}

TEST_F(ControlCertsTest, CrlNoRootVerifiesFailsWithTheSignatureCode) {
    const Bytes current = MakeCrl(Ca().root, {});
    ASSERT_EQ(ctl_->InitCRL(B64(current).c_str()), 0);
    // The root's name, another key.
    const Bytes forged = MakeCrl(Ca().root, {&Ca().sign}, -3600, 86400, &Ca().sign);
    // The period check is off, so only the signature can fail. The CRL names the root as issuer
    // but was signed with another certificate's key, which shows that a matching issuer name is
    // not enough.
    const long code = ctl_->VerifyCRL(B64(forged).c_str(), 0, "");
    // The constant has its top bit set. Narrowing it to 32 bits first makes it negative, so that
    // it equals the returned code also where long has 64 bits.
    EXPECT_EQ(code, static_cast<long>(static_cast<std::int32_t>(NTE_BAD_SIGNATURE)));
    EXPECT_EQ(Code(), code);
    EXPECT_EQ(Loaded(), current) << "not loaded";
    ASSERT_EQ(ctl_->InitCRL(B64(forged).c_str()), 0) << "loading checks no signature";
    EXPECT_EQ(ctl_->VerifyCRL2(0, ""), code);
    // A null time must act like the empty one: no crash, no period check, and the same signature
    // code.
    EXPECT_EQ(ctl_->VerifyCRL2(0, nullptr), code);
}

TEST_F(ControlCertsTest, CrlExportAndReload) {
    // With no CRL loaded, the methods do not agree on the code: the two exports give -6002,
    // VerifyCRL2 gives -6001 with a text of its own, and CRLVerifyCert gives -6038 in the first
    // test. Callers may depend on each of these.
    EXPECT_EQ(Text(ctl_->ExportCRL()), "");
    EXPECT_EQ(Code(), -6002);
    EXPECT_EQ(Message(), "CRL对象未初始化");
    EXPECT_EQ(ctl_->ExportCRLFile("C:\\a.crl", 0), -6002);
    EXPECT_EQ(ctl_->VerifyCRL2(0, ""), -6001);
    EXPECT_EQ(Message(), "CRL还未初始化");
    const Bytes crl = MakeCrl(Ca().root, {&Ca().sign, &Ca().enc});
    ASSERT_EQ(ctl_->InitCRL(B64(crl).c_str()), 0);
    const std::string exported = Text(ctl_->ExportCRL());
    EXPECT_EQ(Unb64(exported), crl);
    // The Base64 text is broken after every 64 characters by a two-character line end. The first
    // break is at offset 64, the next at 64 + 66 = 130, then 196, hence the step of 66.
    for (size_t i = 64; i < exported.size(); i += 66) EXPECT_EQ(exported.substr(i, 2), "\r\n");
    EXPECT_EQ(ctl_->ExportCRLFile("", 0), -6002);
    EXPECT_EQ(Message(), "输入的CRL文件名为空");

    // Turns off the question before a file is written, as no dialog answers are scripted for the
    // next two exports. It is turned on again further down to test that question.
    ctl_->SetConfirmWriteFile(0);
    // The second argument picks the form: 0 writes the DER bytes, 1 writes the same Base64 text
    // that ExportCRL returns.
    ASSERT_EQ(ctl_->ExportCRLFile("C:\\der.crl", 0), 0);
    ASSERT_EQ(ctl_->ExportCRLFile("C:\\b64.crl", 1), 0);
    EXPECT_EQ(vort::test::ReadFileBytes(dir_ / "b64.crl"), exported);
    // OpenSSL reads the DER file.
    const std::string derText = vort::test::ReadFileBytes(dir_ / "der.crl");
    const Bytes der(derText.begin(), derText.end());
    // d2i_X509_CRL moves the pointer it is given, so it gets a copy and not the vector's own
    // pointer. The two revoked entries it must find are the two certificates passed to MakeCrl.
    const unsigned char* p = der.data();
    X509_CRL* parsed = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(sk_X509_REVOKED_num(X509_CRL_get_REVOKED(parsed)), 2);
    X509_CRL_free(parsed);

    // An empty CRL is loaded in between, so that reading back the first one proves that the file
    // was loaded and not that nothing had changed.
    ASSERT_EQ(ctl_->InitCRL(B64(MakeCrl(Ca().root, {})).c_str()), 0);
    ASSERT_EQ(ctl_->InitCRLFile("C:\\der.crl"), 0);
    EXPECT_EQ(Loaded(), crl);
    ASSERT_EQ(ctl_->InitCRL(B64(MakeCrl(Ca().root, {})).c_str()), 0);
    ASSERT_EQ(ctl_->InitCRL(exported.c_str()), 0) << "the Base64 export with its line ends";
    EXPECT_EQ(Loaded(), crl);

    // An existing target asks first; a refusal keeps the file.
    ctl_->SetConfirmWriteFile(1);
    {
        ScriptedUiScope ui;
        ui.AnswerButton(IDNO);
        // The refused export asks for the DER form over a file that holds Base64. Any write would
        // therefore change the content, which the comparison after this block would show.
        EXPECT_EQ(ctl_->ExportCRLFile("C:\\b64.crl", 0), -6005);
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_NE(ui.Shown()[0].text.find("b64.crl"), std::string::npos);
    }
    EXPECT_EQ(vort::test::ReadFileBytes(dir_ / "b64.crl"), exported);
    // Paths a page may not name; an empty name.
    EXPECT_NE(ctl_->InitCRLFile("C:\\..\\..\\etc\\passwd"), 0);
    // A refused path must leave the current CRL in place, just as damaged data does.
    EXPECT_EQ(Loaded(), crl);
    EXPECT_NE(ctl_->ExportCRLFile("C:\\Windows\\x.crl", 0), 0);
    EXPECT_EQ(ctl_->InitCRLFile(""), -6002);
    EXPECT_EQ(Message(), "输入的CRL文件参数为空!");
    EXPECT_EQ(ctl_->InitCRL(""), -6002);
    EXPECT_EQ(Message(), "参数错误");
}

// Sends each damaged input through all three ways in, namely text, file and VerifyCRL, and after
// each one checks that the CRL loaded at the start is still the current one.
TEST_F(ControlCertsTest, DamagedCrlsKeepTheLoadedOne) {
    const Bytes good = MakeCrl(Ca().root, {&Ca().sign});
    ASSERT_EQ(ctl_->InitCRL(B64(good).c_str()), 0);
    // The broken pieces are cut from a different CRL than the loaded one, so they cannot be
    // mistaken for it if one were taken over.
    const Bytes other = MakeCrl(Ca().secondRoot, {&Ca().otherRoot});
    std::vector<Bytes> bad = {Ca().sign.der, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}};
    // Adds beginnings of the CRL of growing length, never the whole. With 400 bytes the step is 40
    // and the lengths are 1, 41, 81 and so on up to 361. The lower limit of 1 keeps the step from
    // being 0, which would make the loop endless.
    for (size_t n = 1; n < other.size(); n += std::max<size_t>(1, other.size() / 10)) bad.emplace_back(other.begin(), other.begin() + n);
    for (size_t i = 0; i < bad.size(); ++i) {
        const long code = ctl_->InitCRL(B64(bad[i]).c_str());
        // Two refusals are accepted, since the inputs fail at different stages: the text is not
        // decoded (-6003), or it is decoded but no CRL object can be built, where the code may be
        // any non-zero value.
        EXPECT_TRUE(code == -6003 || (code != 0 && Message() == "不能建立CRL对象")) << i << " " << code << " " << Message();
        EXPECT_EQ(Loaded(), good) << i;
        const std::string path = File("bad" + std::to_string(i) + ".crl", Str(bad[i]));
        EXPECT_NE(ctl_->InitCRLFile(path.c_str()), 0) << i;
        EXPECT_EQ(Loaded(), good) << i;
        EXPECT_NE(ctl_->VerifyCRL(B64(bad[i]).c_str(), 0, ""), 0) << i;
        EXPECT_EQ(Loaded(), good) << i;
    }
    EXPECT_EQ(ctl_->InitCRL("@@@@"), -6003);
    EXPECT_EQ(Message(), "数据转码失败");
}

// ---- The root list ----------------------------------------------------------------------------------

TEST_F(ControlCertsTest, RootsFromTextEmptySlotsAndRecipients) {
    Unlock();
    const long before = ctl_->RootCertCount();
    const std::string pem = Ca().secondRoot.Pem();
    // The same root is given as PEM and then as bare Base64. The second round expects the same
    // count as the first, which proves that a root already in the list is not added twice.
    for (const std::string& text : {pem, B64(Ca().secondRoot.der)}) {
        // The slots and the recipient are filled again in each round, because the load in the
        // round before has emptied them. Slots 0 and 9 are the two ends of the cleared range, slot
        // 10 the first one beyond it.
        Put(Ca().sign, 0);
        Put(Ca().enc, 9);
        Put(Ca().both, 10);
        ASSERT_EQ(ctl_->AddEncCert(B64(Ca().enc.der).c_str()), 1);
        EXPECT_EQ(ctl_->InitRootCert(text.c_str()), 0);
        EXPECT_EQ(ctl_->RootCertCount(), before + 1) << "added once";
        for (int i = 0; i < 10; ++i) EXPECT_EQ(E().UserCertSlots[i], nullptr) << i;
        EXPECT_NE(E().UserCertSlots[10], nullptr) << "slot 10 kept";
        EXPECT_EQ(E().m_pEncCertArray->Count(), 0);
    }
    // Keeps the opening line and the data but cuts the closing line, so the text is neither
    // complete PEM nor plain Base64 and must fail in decoding.
    const std::string beginOnly = pem.substr(0, pem.find("-----END"));
    EXPECT_EQ(ctl_->InitRootCert(beginOnly.c_str()), -6003);
    EXPECT_EQ(Message(), "数据转码失败");
    EXPECT_EQ(ctl_->InitRootCert(""), -6002);
    EXPECT_EQ(Message(), "输入根证书编码为空!");
    // This text decodes well but holds no certificate, so it fails one step later than the cut PEM
    // and has a message of its own. Only the start of that message is compared.
    EXPECT_NE(ctl_->InitRootCert(B64({1, 2, 3, 4, 5, 6}).c_str()), 0) << "no certificate";
    EXPECT_EQ(Message().rfind("创建根证书失败", 0), 0u) << Message();
    // None of the refused inputs may have changed the list; the one root added by the loop is
    // still the only new one.
    EXPECT_EQ(ctl_->RootCertCount(), before + 1);
}

// All files have the same extension, so the form has to be found from the content. The
// certificates differ from each other, because a repeated one would not raise the count.
TEST_F(ControlCertsTest, RootFilesInEveryForm) {
    Unlock();
    const long before = ctl_->RootCertCount();
    CertSpec spec;
    spec.label = "extra-root";
    spec.subject = {{"CN", "Extra Root"}};
    spec.keyUsage = "keyCertSign";
    spec.ca = true;
    // This certificate is issued by the second root and so is not self-signed. The list is still
    // expected to take it.
    const PkiEntity extra = Ca().Issue(spec, Ca().secondRoot);
    const struct {
        const char* why;
        std::string content;
        const PkiEntity* cert;
    } files[] = {
        {"DER", Str(Ca().secondRoot.der), &Ca().secondRoot},
        {"PEM", extra.Pem(), &extra},
        {"bare Base64", B64(Ca().otherRoot.der), &Ca().otherRoot},
    };
    long expected = before;
    for (const auto& f : files) {
        const std::string path = File(std::string(f.why) + ".cer", f.content);
        EXPECT_EQ(ctl_->InitRootCertFile(path.c_str()), 0) << f.why;
        EXPECT_EQ(ctl_->RootCertCount(), ++expected) << f.why;
        // A new root goes to the end of the list, so its index is the new count less one. Reading
        // it back shows that each form ends up as the same DER bytes.
        EXPECT_EQ(Unb64(Text(ctl_->RootCertData(expected - 1))), f.cert->der) << f.why;
    }
    const Bytes noise = {0x5a, 0x01, 0xff, 0x80, 0x33, 0x00, 0x12, 0x99};
    const long code = ctl_->InitRootCertFile(File("noise.cer", Str(noise)).c_str());
    // The code for noise depends on how far the reading gets, so a set of values is allowed: the
    // decoding error, a positive code, or one below -7000. Zero is not among them.
    EXPECT_TRUE(code == -6003 || code > 0 || code < -7000) << code;
    // The first character is byte 0x30, the one a DER certificate also begins with, so the content
    // looks like DER at first sight and has to be refused by the certificate parser.
    const long zero = ctl_->InitRootCertFile(File("zero.cer", "0\x01\x02").c_str());
    EXPECT_EQ(zero, Code());
    EXPECT_NE(zero, 0) << "DER that is no certificate";
    EXPECT_EQ(ctl_->RootCertCount(), expected) << "the list unchanged";
    EXPECT_EQ(ctl_->InitRootCertFile(""), -6002);
    EXPECT_EQ(Message(), "输入根证书文件为空!!");
    EXPECT_NE(ctl_->InitRootCertFile("C:\\..\\..\\x.cer"), 0) << "a path the page may not name";
}

// Copies roots from the user's store into the control's list by a search text and a search kind.
// Unlock() is not called and no dialog is scripted, so these calls have to work without the access
// code.
TEST_F(ControlCertsTest, RootsFromTheUsersRootStore) {
    ASSERT_TRUE(vort::test::AddToRootStore(Ca().secondRoot.der));
    const long before = ctl_->RootCertCount();
    EXPECT_EQ(ctl_->InitRootCertFromSystem("vort second ROOT", 2), 0) << "the common name in another case";
    EXPECT_EQ(ctl_->RootCertCount(), before + 1);
    // Finds the root that the call before has already added, so the call succeeds but the count
    // stays the same.
    EXPECT_EQ(ctl_->InitRootCertFromSystem("vort second root", 4), 0);
    EXPECT_EQ(ctl_->RootCertCount(), before + 1);

    ASSERT_TRUE(vort::test::AddToRootStore(Ca().otherRoot.der));
    std::string serial = cryptoctl_test::SerialText(Ca().otherRoot.der);
    // Turns the serial number's hex letters to lower case to show that the search ignores case.
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    for (char& c : serial) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(ctl_->InitRootCertFromSystem(serial.c_str(), 3), 0);
    EXPECT_EQ(ctl_->RootCertCount(), before + 2) << serial;
    // A search without a match returns 0 as well, so a caller who needs to know whether a root was
    // added has to compare the count before and after.
    EXPECT_EQ(ctl_->InitRootCertFromSystem("CN=nobody", 1), 0) << "nothing matched is no failure";
    EXPECT_EQ(ctl_->InitRootCertFromSystem("", 2), -6002);
    EXPECT_EQ(Message(), "输入要查找的证书信息为空!");
}

TEST_F(ControlCertsTest, RootListReadSelectParseAndShow) {
    const long count = ctl_->RootCertCount();
    ASSERT_GT(count, 0);
    // Valid indexes run from 0 to count - 1, so count itself is the first one refused. The lower
    // side is tested with -1 below.
    EXPECT_EQ(Text(ctl_->RootCertData(count)), "");
    EXPECT_EQ(Code(), -6002);
    EXPECT_EQ(Message(), "输入根证书索引号无效");
    EXPECT_EQ(ctl_->RootCertSelect(-1), -6002);
    const Bytes first = Unb64(Text(ctl_->RootCertData(0)));
    ASSERT_FALSE(first.empty());
    // Slot 8 is filled with another certificate first, so that finding the root there afterwards
    // proves that RootCertSelect replaces what the slot held.
    Put(Ca().sign, 8);
    ASSERT_EQ(ctl_->RootCertSelect(0), 0);
    ASSERT_NE(E().UserCertSlots[8], nullptr);
    EXPECT_EQ(Bytes(E().UserCertSlots[8]->pbCertEncoded, E().UserCertSlots[8]->pbCertEncoded + E().UserCertSlots[8]->cbCertEncoded), first);
    const std::string report = Text(ctl_->RootCertParse(0));
    EXPECT_NE(report.find("=["), std::string::npos) << report;
    EXPECT_NE(report.find("\r\n"), std::string::npos);
    {
        ScriptedUiScope ui;
        EXPECT_EQ(ctl_->RootCertWnd(0), 0);
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].kind, vort::ui::kViewCertificate);
    }
    EXPECT_EQ(ctl_->RootCertWnd(count), -6002);
}

// Unlock() is left out here, so the locked methods ask for the access code themselves. A wrong
// answer gives -1 and a message; the right one lets the same call go through.
TEST_F(ControlCertsTest, LockedRootMethodsAskForTheAccessCode) {
    ScriptedUiScope ui;
    ui.AnswerText("WRONG", IDOK);
    EXPECT_EQ(ctl_->InitRootCert(Ca().secondRoot.Pem().c_str()), -1);
    EXPECT_EQ(Message(), "您暂时无法访问本功能!");
    // Only a minimum is demanded, as the number of dialogs after a wrong code is not fixed by this
    // test. The first one must be the access code dialog.
    ASSERT_GE(ui.Shown().size(), 1u);
    EXPECT_EQ(ui.Shown()[0].kind, std::string(kAccessCodeKind));
    const long before = ctl_->RootCertCount();
    ui.AnswerText("HWDQ", IDOK);
    EXPECT_EQ(ctl_->InitRootCertFile(File("r.cer", Ca().secondRoot.Pem()).c_str()), 0);
    EXPECT_EQ(ctl_->RootCertCount(), before + 1);
}

// ---- Certificate information ------------------------------------------------------------------------

TEST_F(ControlCertsTest, ReadersOfASlotAgreeWithOpenSsl) {
    Put(Ca().sign, 3);
    X509* x = X509Of(Ca().sign);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
    // BN_bn2hex allocates its text with OpenSSL's allocator, so it is copied into a string and
    // released with OPENSSL_free, not with free or delete.
    char* hex = BN_bn2hex(bn);
    std::string serial = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    X509_free(x);
    EXPECT_NE(Text(ctl_->ReadCertSN(3)).find(serial), std::string::npos) << serial;
    EXPECT_EQ(vort::ui::FromAnsi(Text(ctl_->ReadCertCN(3)).c_str()), cn);
    EXPECT_EQ(Unb64(Text(ctl_->ReadCert(3))), Ca().sign.der);
    // 0x80 is the digitalSignature bit in the first byte of the key usage extension, the only
    // usage expected for this certificate.
    EXPECT_EQ(ctl_->ReadCertUsage(3), 0x80);
    // Every text reader of the table: the engine's reader of the same slot, through the control.
    struct Reader {
        const char* name;
        std::function<BSTR(long)> call;
    };
// Pairs the method's name, used in failure messages, with a call of that method. To cover another
// reader that takes just a slot index, add one line to the table.
#define READER(name) {#name, [this](long i) { return ctl_->name(i); }}
    const Reader readers[] = {
        READER(ReadCertDN),
        READER(ReadCertIssuer),
        READER(ReadCertDN_OU),
        READER(ReadCertDN_OUa),
        READER(ReadCertDN_OUi),
        READER(ReadCertDN_O),
        READER(ReadCertDN_L),
        READER(ReadCertDN_S),
        READER(ReadCertDN_C),
        READER(ReadCertDN_E),
        READER(ReadCertUsageStr),
        READER(ReadCertBeginValidityTime),
        READER(ReadCertEndValidityTime),
        READER(ReadCertSubjectKeyID),
        READER(ReadCertIssuerKeyID),
    };
#undef READER
    // The order matters: the two failing calls come first, so the last check also proves that a
    // successful read sets the error code back to 0.
    for (const Reader& r : readers) {
        Text(r.call(11));
        EXPECT_EQ(Code(), -6002) << r.name;
        EXPECT_EQ(Message(), "输入证书索引值不在有效范围内") << r.name;
        EXPECT_EQ(Text(r.call(5)), "") << r.name;
        EXPECT_EQ(Code(), -6038) << r.name << " of an empty slot";
        Text(r.call(3));
        EXPECT_EQ(Code(), 0) << r.name;
    }
    EXPECT_EQ(vort::ui::FromAnsi(Text(ctl_->ReadCertDN(3)).c_str()).find("CN="), 0u);
    // Subject key identifier: OpenSSL's, upper-case hex.
    x = X509Of(Ca().sign);
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(x);
    std::string skidHex;
    // The loop does not run when the certificate has no key identifier, which leaves the expected
    // text empty. Each byte gives two hex digits, and b has room for those and the closing zero.
    for (int i = 0; skid != nullptr && i < ASN1_STRING_length(skid); ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02X", ASN1_STRING_get0_data(skid)[i]);
        skidHex += b;
    }
    X509_free(x);
    EXPECT_EQ(Text(ctl_->ReadCertSubjectKeyID(3)), skidHex);

    // An exception among the readers: for a bad index the count is 0 and the error code is 0 too,
    // and only the message tells that something was wrong.
    EXPECT_EQ(ctl_->ReadCertExtensionCount(11), 0);
    EXPECT_EQ(Code(), 0);
    EXPECT_EQ(Message(), "输入证书索引值不在有效范围内");
    EXPECT_EQ(Text(ctl_->ReadCertExtension("", 3)), "");
    EXPECT_EQ(Message(), "输入OID值为空");
    // Index 12 is out of range, yet this method reports it as an empty slot (-6038), not with the
    // -6002 that the text readers give.
    EXPECT_EQ(ctl_->CertInitStatus(12), -6038);
    EXPECT_EQ(Message(), "证书未初始化");
    EXPECT_EQ(ctl_->CertInitStatus(3), 0);
    EXPECT_EQ(ctl_->ReadCertTimeCount(5), -6038);
}

TEST_F(ControlCertsTest, ValidityInDaysAndAsDates) {
    CertSpec twoYears;
    twoYears.label = "two-years";
    twoYears.subject = {{"CN", "Two Years"}};
    twoYears.notBeforeDays = 0;
    twoYears.notAfterDays = 730;
    twoYears.keyUsage = "digitalSignature";
    Put(Ca().Issue(twoYears, Ca().root), 0);
    const long days = ctl_->ReadCertTimeCount(0);
    // Two years of 365 days are 730 days. One more is accepted, so the test does not depend on how
    // the ends of the period are counted.
    EXPECT_TRUE(days == 730 || days == 731) << days;
    CertSpec soon;
    soon.label = "soon";
    soon.subject = {{"CN", "Soon"}};
    soon.notBeforeAt = time(nullptr) - 86400;
    soon.notAfterAt = time(nullptr) + 36 * 3600;
    Put(Ca().Issue(soon, Ca().root), 1);
    // The certificate has 36 hours left, that is 1.5 days, and only the full day is counted.
    EXPECT_EQ(ctl_->ReadCertTimeDiffer(1), 1);
    // The begin time as UTC text and as a local date: 8 hours apart in Asia/Shanghai.
    const std::string text = Text(ctl_->ReadCertBeginValidityTime(1));
    struct tm t {};
    ASSERT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t), nullptr) << text;
    // The control's dates count days from 30 December 1899, and 25569 is the number of days from
    // there to 1 January 1970. timegm reads the text as UTC, so the difference checked next is the
    // zone alone: 8 / 24 of a day.
    const double utcDate = static_cast<double>(timegm(&t)) / 86400.0 + 25569.0;
    const double date = ctl_->ReadCertBeginValidityTimeDate(1);
    EXPECT_NEAR(date - utcDate, 8.0 / 24.0, 1e-6);
    // The period runs from 24 hours ago to 36 hours ahead: 60 hours, or 2.5 days. Both dates are
    // local, so the zone cancels out.
    EXPECT_NEAR(ctl_->ReadCertEndValidityTimeDate(1) - date, 2.5, 1e-6);
    // An empty slot gives the date 0.0, so the error code has to be read to tell it from a real
    // value.
    EXPECT_EQ(ctl_->ReadCertBeginValidityTimeDate(6), 0.0);
    EXPECT_EQ(Code(), -6038);
}

TEST_F(ControlCertsTest, ViewerTitleAndRdnType) {
    // The viewer's title follows the certificate's key usage: one for signing, one for encryption,
    // and a neutral one for a certificate that does both.
    struct {
        const PkiEntity* cert;
        const char* title;
    } cases[] = {{&Ca().sign, "VivevuVA-签名证书"}, {&Ca().enc, "VivevuVA-加密证书"}, {&Ca().both, "VivevuVA-查看证书"}};
    for (const auto& c : cases) {
        Put(*c.cert, 2);
        ScriptedUiScope ui;
        EXPECT_EQ(ctl_->ViewCertWnd(2), 0);
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].caption, c.title);
    }
    EXPECT_EQ(ctl_->ViewCertWnd(7), -6038);
    Put(Ca().sign, 0);
    const std::string plain = Text(ctl_->ReadCertDN(0));
    ctl_->SetRDNType(1);
    EXPECT_EQ(E().RDNType, 1);
    const std::string rewritten = Text(ctl_->ReadCertDN(0));
    EXPECT_EQ(rewritten.find(", "), std::string::npos) << "RDNs joined by a comma alone";
    // The rewritten name can differ only if the plain one has a comma followed by a space. A name
    // with a single part would be the same in both forms.
    if (plain.find(", ") != std::string::npos) EXPECT_NE(rewritten, plain);
}

TEST_F(ControlCertsTest, SubjectNameHashAndKeyProvider) {
    // The digest of the subject name's DER, as OpenSSL encodes the name.
    X509* x = X509Of(Ca().sign);
    unsigned char* name = nullptr;
    // With a null pointer passed in, i2d_X509_NAME allocates the buffer itself, so it must be
    // released with OPENSSL_free after the digest is made.
    const int n = i2d_X509_NAME(X509_get_subject_name(x), &name);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdLen = 0;
    EVP_Digest(name, static_cast<size_t>(n), md, &mdLen, EVP_sha1(), nullptr);
    OPENSSL_free(name);
    X509_free(x);
    const Bytes digest(md, md + mdLen);
    std::string hex;
    for (unsigned char c : digest) {
        char b[3];
        snprintf(b, sizeof b, "%02X", c);
        hex += b;
    }
    const std::string cert = B64(Ca().sign.der);
    EXPECT_EQ(Unb64(Text(ctl_->ReadCertDNHash(cert.c_str(), "1.3.14.3.2.26"))), digest);
    // From here on the digest comes back as upper-case hex; before this call it came as Base64.
    ctl_->SetDNHashType(2);
    // Set to a value that the method must leave as it found it. The check after the call makes
    // sure that a page's own setting survives the hash.
    ctl_->SetInputDataType(1);
    EXPECT_EQ(Text(ctl_->ReadCertDNHash(cert.c_str(), "1.3.14.3.2.26")), hex);
    EXPECT_EQ(E().InputDataType, 1) << "restored";
    EXPECT_EQ(Text(ctl_->ReadCertDNHash(cert.c_str(), "1.2.3")), "");
    EXPECT_EQ(Message(), "输入摘要算法无效");
    EXPECT_EQ(Text(ctl_->ReadCertDNHash("", "1.3.14.3.2.26")), "");
    EXPECT_EQ(Message(), "输入证书编码为空!");
    EXPECT_EQ(Text(ctl_->ReadCertDNHash("!!!!", "1.3.14.3.2.26")), "");
    EXPECT_EQ(Code(), -6003);

    // The provider of the key linked in "MY".
    PCCERT_CONTEXT linked = vort::test::InstallInMy(Ca().sign, "certs-csp", AT_SIGNATURE);
    ASSERT_NE(linked, nullptr);
    // Put() would lose the link to the private key, so the context from the store goes into the
    // slot directly. The slot owns it from then on, and the test must not free it.
    E().UserCertSlots[0] = linked;
    const std::string provider = Text(ctl_->ReadCertProviderName(0));
    EXPECT_FALSE(provider.empty());
    EXPECT_EQ(ctl_->CompareCertProviderName(0, provider.c_str()), 0);
    std::string lower = provider;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The result is 0 for the same name and 1 for a different one, while a negative value means
    // the call itself failed. Callers should not treat every non-zero value as "different".
    EXPECT_EQ(ctl_->CompareCertProviderName(0, lower.c_str()), 1) << "case counts";
    EXPECT_EQ(ctl_->CompareCertProviderName(0, ""), -6002);
    EXPECT_EQ(Message(), "参数错误");
    Put(Ca().both, 1);
    EXPECT_EQ(Text(ctl_->ReadCertProviderName(1)), "") << "no key";
    EXPECT_NE(Code(), 0);
    EXPECT_EQ(Message().rfind("该证书不包含私钥", 0), 0u) << Message();
}

// ---- Set-up and lists -------------------------------------------------------------------------------

TEST_F(ControlCertsTest, ServerAndThirdPartyPairs) {
    const std::string sign = B64(Ca().sign.der), enc = B64(Ca().enc.der);
    // Slot 3 gets a certificate that none of the calls below is given, so any write to the slot
    // shows.
    Put(Ca().both, 3);
    // The result tells which half was set: 1 for the signing certificate alone (slot 2), 2 for the
    // encryption certificate alone (slot 3), 0 for both as in InitThirdCert below, and -1 when
    // both texts are empty.
    EXPECT_EQ(ctl_->InitServerCert(sign.c_str(), ""), 1);
    EXPECT_EQ(Unb64(Text(ctl_->ReadCert(2))), Ca().sign.der);
    EXPECT_EQ(Unb64(Text(ctl_->ReadCert(3))), Ca().both.der) << "slot 3 untouched";
    EXPECT_EQ(ctl_->InitServerCert("", enc.c_str()), 2);
    EXPECT_EQ(Unb64(Text(ctl_->ReadCert(3))), Ca().enc.der);
    EXPECT_EQ(ctl_->InitServerCert("", ""), -1);
    EXPECT_EQ(Message(), "签名证书数据为空，初始化失败");
    Put(Ca().both, 3);
    // The encryption certificate is good, but the signing text does not decode. Slot 3 must stay
    // as it was, so a failed call may not leave the second half of a pair behind.
    EXPECT_EQ(ctl_->InitServerCert("!!!!", enc.c_str()), -6003);
    EXPECT_EQ(Unb64(Text(ctl_->ReadCert(3))), Ca().both.der) << "slot 3 untouched";
    EXPECT_EQ(ctl_->InitThirdCert(sign.c_str(), enc.c_str()), 0);
    EXPECT_EQ(Unb64(Text(ctl_->ReadCert(4))), Ca().sign.der);
    EXPECT_EQ(Unb64(Text(ctl_->ReadCert(5))), Ca().enc.der);
    EXPECT_EQ(ctl_->InitClientCertByCertSN(""), -6002);
    EXPECT_EQ(Message(), "参数错误");
    // Emptying the recipient list first gives AddEncCert a known start, and the call must then
    // return 1.
    EXPECT_EQ(ctl_->FreeEncCertArray(), 0);
    EXPECT_EQ(ctl_->AddEncCert(enc.c_str()), 1);
}

TEST_F(ControlCertsTest, EnumClientCertChoosesEncryptionCertificates) {
    Install(Ca().sign, AT_SIGNATURE);
    Install(Ca().enc, AT_KEYEXCHANGE);
    std::vector<Bytes> pairs[2];
    std::vector<size_t> shown;
    // Runs the form without an argument and the form with kind 2 under equal conditions and
    // compares the resulting slots and the number of dialogs, without fixing that number.
    for (int round = 0; round < 2; ++round) {
        ScriptedUiScope ui;
        ui.Answer(vort::ui::DialogAnswer::Choice(0));
        EXPECT_EQ(round == 0 ? ctl_->EnumClientCert() : ctl_->EnumClientCertEx(2), 0) << Message();
        shown.push_back(ui.Shown().size());
        for (int i = 0; i < 2; ++i) {
            const CERT_CONTEXT* c = E().UserCertSlots[i];
            // The bytes are copied out here because FreeCertTable, at the end of the round,
            // releases the contexts. It also keeps the second round from passing on what the first
            // one left.
            pairs[round].push_back(c != nullptr ? Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) : Bytes());
        }
        E().FreeCertTable();
    }
    EXPECT_EQ(pairs[0], pairs[1]) << "the same pair as kind 2";
    EXPECT_EQ(pairs[0][1], Ca().enc.der);
    EXPECT_EQ(shown[0], shown[1]);
}

TEST_F(ControlCertsTest, CertificateListTexts) {
    Install(Ca().sign, AT_SIGNATURE);
    Install(Ca().signAlone, AT_SIGNATURE);
    const std::string list = Text(ctl_->GetUserCertList(1));
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(ctl_->CertListCount(list.c_str()), 2);
    const std::string item = Text(ctl_->CertListParse(list.c_str(), 1));
    EXPECT_EQ(item.rfind("DN==", 0), 0u) << item;
    // Field 0 is the name between "DN==" (4 characters) and the first "||". For "DN==CN=A||..."
    // the bar is at 8, so 8 - 4 = 4 characters are taken: "CN=A".
    EXPECT_EQ(Text(ctl_->CertInfoParse(item.c_str(), 0)), item.substr(4, item.find("||") - 4));
    const std::string sn = Text(ctl_->CertInfoParse(item.c_str(), 1));
    // Either certificate is accepted, as the order of the list is not part of what is tested.
    EXPECT_TRUE(sn == cryptoctl_test::SerialText(Ca().sign.der) || sn == cryptoctl_test::SerialText(Ca().signAlone.der)) << sn;
    EXPECT_EQ(Text(ctl_->CertListParse(list.c_str(), 2)), "");
    EXPECT_EQ(Code(), -6002);
    EXPECT_EQ(ctl_->CertListCount(""), -6002);
    EXPECT_EQ(Message(), "输入要查找的字符串为空");
    // A text without any separator counts as one item, so the count does not show that a text is a
    // real list. Asking that text for field 1 gives an empty result.
    EXPECT_EQ(ctl_->CertListCount("plain text"), 1);
    EXPECT_EQ(Text(ctl_->CertInfoParse("plain text", 1)), "");
}

// ---- Set-up and extensions as a page calls them (through the dispatch interface) -----------------

TEST_F(ControlCertsTest, ThePagesStoreSelectionsFillTheirSlotPairs) {
    Install(Ca().sign, AT_SIGNATURE);
    Install(Ca().enc, AT_KEYEXCHANGE);
    Install(Ca().both, AT_SIGNATURE);
    {
        vort::test::RootStoreConsent yes;
        HCERTSTORE book = CertOpenSystemStoreA(0, "AddressBook");
        ASSERT_NE(book, nullptr);
        // The certificates are added from their encoded bytes alone, so the entries in this store
        // carry no key link, unlike those that Install() puts into "MY".
        for (const PkiEntity* e : {&Ca().sign, &Ca().enc, &Ca().both})
            ASSERT_TRUE(CertAddEncodedCertificateToStore(book, X509_ASN_ENCODING, e->der.data(),
                                                         static_cast<DWORD>(e->der.size()),
                                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        CertCloseStore(book, 0);
    }
    using cryptoctl::test::ArgNum;
    using cryptoctl_test::SerialText;
    const std::string sign = SerialText(Ca().sign.der), enc = SerialText(Ca().enc.der), both = SerialText(Ca().both.der);
    // "base" is the first slot of the pair. After the user picks "chosen", slot base must hold
    // "first" and slot base + 1 "second".
    struct Case {
        const char16_t* method;
        long kind;  // < 0: the form without the argument (kind 2, encryption certificates)
        int base;
        const char* title;
        std::vector<std::string> offered;  // serial numbers, sorted
        const PkiEntity* chosen;
        const PkiEntity* first;
        const PkiEntity* second;
    };
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // The pair is completed from a single choice: picking the encryption certificate brings in its
    // signing partner and the other way round, while a certificate that does both fills both slots
    // itself.
    const std::vector<Case> cases = {
        {u"InitClientCert", -1, 0, "请选择客户端证书", {enc}, &Ca().enc, &Ca().sign, &Ca().enc},
        {u"InitClientCertEx", 1, 0, "请选择客户端证书", sorted({sign, both}), &Ca().sign, &Ca().sign, &Ca().enc},
        {u"InitClientCertEx", 0, 0, "请选择客户端证书", sorted({sign, enc, both}), &Ca().both, &Ca().both, &Ca().both},
        {u"InitServerCertFromStore", -1, 2, "请选择服务器公钥证书", {enc}, &Ca().enc, &Ca().sign, &Ca().enc},
        {u"InitServerCertFromStoreEx", 1, 2, "请选择服务器公钥证书", sorted({sign, both}), &Ca().both, &Ca().both,
         &Ca().both},
        {u"InitThirdCertFromStore", -1, 4, "请选择第三方公钥证书", {enc}, &Ca().enc, &Ca().sign, &Ca().enc},
        {u"InitThirdCertFromStoreEx", 1, 4, "请选择第三方公钥证书", sorted({sign, both}), &Ca().sign, &Ca().sign,
         &Ca().enc},
    };
    auto call = [&](const Case& c) {
        std::vector<VARIANT> args;
        if (c.kind >= 0) args.push_back(ArgNum(c.kind));
        return cryptoctl::test::PageCall(dispatch_, c.method, DISPATCH_METHOD, std::move(args));
    };
    for (const Case& c : cases) {
        const std::string method(c.method, c.method + std::char_traits<char16_t>::length(c.method));
        SCOPED_TRACE(method + " " + std::to_string(c.kind));
        // Clears the slots that the case before has filled, as the checks below expect empty slots
        // after a cancel and outside the chosen pair.
        E().FreeCertTable();
        {
            // This script has a block of its own, so the dialog counted further down is only the
            // one from the second call.
            ScriptedUiScope ui;
            ui.Answer(vort::ui::DialogAnswer::Cancelled());
            // A cancel gives 1 with a message and leaves the slot empty. It is neither success (0)
            // nor one of the negative error codes.
            EXPECT_EQ(call(c), "1") << "cancelled";
            EXPECT_EQ(PageText(u"ErrorMessage"), "没有选择证书");
            EXPECT_EQ(E().UserCertSlots[c.base], nullptr);
        }
        ScriptedUiScope ui;
        std::vector<std::string> listed;
        // ChooseSerial picks the entry by its serial number and copies the offered entries into
        // "listed", which therefore has to live until the call is done.
        ui.Answer(cryptoctl_test::ChooseSerial(SerialText(c.chosen->der), &listed));
        EXPECT_EQ(call(c), "0") << Message();
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].kind, vort::ui::kSelectCertificate);
        EXPECT_EQ(ui.Shown()[0].caption, c.title);
        std::vector<std::string> serials;
        // The serial number is the part after the last space of an offered entry. Both sides are
        // sorted before they are compared, so the order in the dialog does not matter.
        for (const std::string& item : listed) serials.push_back(item.substr(item.rfind(' ') + 1));
        EXPECT_EQ(sorted(serials), c.offered);
        EXPECT_TRUE(cryptoctl_test::SameCert(E().UserCertSlots[c.base], *c.first));
        EXPECT_TRUE(cryptoctl_test::SameCert(E().UserCertSlots[c.base + 1], *c.second));
        for (int other : {0, 2, 4})
            if (other != c.base) EXPECT_EQ(E().UserCertSlots[other], nullptr) << "slot " << other;
    }
}

TEST_F(ControlCertsTest, APageFindsItsPairBySubjectName) {
    using cryptoctl::test::ArgStr;
    Install(Ca().sign, AT_SIGNATURE);
    Install(Ca().enc, AT_KEYEXCHANGE);
    // Slot 10 serves only to get the subject name in exactly the form the control writes. The
    // table is then cleared, so slots 0 and 1 can be filled only by the search that follows.
    Put(Ca().sign, 10);
    const std::string dn = Text(ctl_->ReadCertDN(10));
    ASSERT_FALSE(dn.empty());
    E().FreeCertTable();
    auto byDn = [&](const std::string& text) {
        return cryptoctl::test::PageCall(dispatch_, u"InitClientCertByCertDN", DISPATCH_METHOD, {ArgStr(text.c_str())});
    };
    EXPECT_EQ(byDn(dn), "0") << Message();
    EXPECT_TRUE(cryptoctl_test::SameCert(E().UserCertSlots[0], Ca().sign));
    // The name search also fills the second slot with the encryption partner, although only the
    // signing certificate's name was read.
    EXPECT_TRUE(cryptoctl_test::SameCert(E().UserCertSlots[1], Ca().enc));
    struct Case {
        std::string dn;
        const char* code;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{"CN=nobody", "-6037", "没有找到想要的证书"}, {"", "-6002", "参数错误"}}) {
        SCOPED_TRACE(c.dn);
        EXPECT_EQ(byDn(c.dn), c.code);
        // The code is checked both as the method's result and as the property, because a page can
        // read either one.
        EXPECT_EQ(cryptoctl::test::PageCall(dispatch_, u"ErrorCode", DISPATCH_PROPERTYGET, {}), c.code);
        EXPECT_EQ(PageText(u"ErrorMessage"), c.text);
    }
}

// The extension readers see only OIDs held in the control's table. The certificate carries three
// extra extensions: one the table knows from the start, one added during the test, and one never
// added.
TEST_F(ControlCertsTest, APageAddsAnExtensionToTheTableAndReadsItsOidAndValue) {
    using cryptoctl::test::ArgNum;
    using cryptoctl::test::ArgStr;
    // Wraps the text as a DER UTF8String (tag 0x0C). The readers must return the text alone,
    // without tag and length.
    auto utf8 = [](const std::string& text) {
        return vort::test::TestKmc::Der(0x0C, std::vector<uint8_t>(text.begin(), text.end()));
    };
    CertSpec spec;
    spec.label = "extensions";
    spec.subject = {{"C", "CN", 19}, {"O", "Org"}, {"CN", "Zhou Ba"}};
    spec.keyUsage = "critical,digitalSignature";
    spec.rawExtensions = {{"1.2.86.11.7.1", utf8("110101199001011234")}, {"1.2.3.4.5.8", utf8("eight")},
                          {"1.2.3.4.5.9", utf8("not listed")}};
    const PkiEntity e = Ca().Issue(spec, Ca().root);
    Put(e, 0);
    auto page = [&](const char16_t* name, std::vector<VARIANT> args) {
        return cryptoctl::test::PageCall(dispatch_, name, DISPATCH_METHOD, std::move(args));
    };
    EXPECT_EQ(page(u"ReadCertExtensionCount", {ArgNum(0)}), "1") << "the table's own entry only";
    EXPECT_EQ(page(u"ReadCertExtensionValue", {ArgStr("1.2.3.4.5.8")}), "") << "not in the table yet";
    EXPECT_EQ(page(u"AppendCompareExtendOid", {ArgStr("1.2.3.4.5.8")}), "");
    EXPECT_EQ(page(u"AppendCompareExtendOid", {ArgStr("1.2.3.4.5.8")}), "") << "a second time: listed once";
    // An empty OID is ignored without a visible result. The count of 2 that follows proves that
    // neither this call nor the repeated one added an entry.
    EXPECT_EQ(page(u"AppendCompareExtendOid", {ArgStr("")}), "");
    EXPECT_EQ(page(u"ReadCertExtensionCount", {ArgNum(0)}), "2");
    // The index counts the table's entries found in the certificate, from 0 and in table order.
    // Index 2 equals the count and gives an empty text.
    EXPECT_EQ(page(u"ReadCertExtensionOID", {ArgNum(0)}), "1.2.86.11.7.1");
    EXPECT_EQ(page(u"ReadCertExtensionOID", {ArgNum(1)}), "1.2.3.4.5.8");
    EXPECT_EQ(page(u"ReadCertExtensionOID", {ArgNum(2)}), "");
    EXPECT_EQ(page(u"ReadCertExtensionValue", {ArgStr("1.2.3.4.5.8")}), "eight");
    EXPECT_EQ(page(u"ReadCertExtensionValue", {ArgStr("1.2.86.11.7.1")}), "110101199001011234");
    EXPECT_EQ(page(u"ReadCertExtensionValue", {ArgStr("1.2.3.4.5.9")}), "") << "read only through the table";
    EXPECT_EQ(page(u"ReadCertExtensionValue", {ArgStr("")}), "");
    // A lookup for an empty OID returns the same empty text as one that finds nothing, so the code
    // and the message are needed to recognise it.
    EXPECT_EQ(cryptoctl::test::PageCall(dispatch_, u"ErrorCode", DISPATCH_PROPERTYGET, {}), "-6002");
    EXPECT_EQ(Message(), "输入OID值为空");
}

}  // namespace
