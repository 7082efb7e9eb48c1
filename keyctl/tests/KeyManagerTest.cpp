// The KeyManager object over "MY": which certificates it lists (the authority's issuer, a
// configured authority key identifier, not self-issued, at most 20), choosing one in the selection
// dialog, by index, by subject name and by serial number, and opening a KeyStore on the software
// SKF token with the chosen certificate.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <string>
#include <vector>

#include "AuthorityCerts.h"
#include "SelectDlg.h"
#include "FileLogger.h"
#include "LogSwitches.h"
#include "testsupport/MachineRoot.h"
#include "Sm2TokenFixture.h"
#include "vort/ui/UiService.h"

namespace {

using namespace keyctl_test;
using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;
using vort::ui::ScriptedUiScope;

// Fills "MY" with certificates of CAs made for each test and compares what a KeyManager reports
// about them. AddToMy and RemoveFromMy change the store, Count enumerates it again into the
// manager's table, and every choice is a position in that table. The chosen position stays in the
// manager between calls, and InitKeyStore or GetSelectedCert then works with it. Results come on
// two levels: S_FALSE marks a choice that could not be made, while a status other than 0 can also
// come with S_OK.
constexpr LONG kNothingSelected = 0x10000001;
// Comes back from the dialog call only; the selection made earlier is kept.
constexpr LONG kCancelled = 0x10000002;
constexpr LONG kOutOfRange = 0x10000003;

void RemoveFromMy(const std::vector<uint8_t>& der) {
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(my, nullptr);
    PCCERT_CONTEXT c = nullptr;
    // Each call frees the context passed in, so a loop that runs to its end has nothing left to
    // free.
    while ((c = CertEnumCertificatesInStore(my, c)) != nullptr) {
        if (std::vector<uint8_t>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) == der) {
            // CertDeleteCertificateFromStore frees the context it is given, even when it fails. It
            // gets a duplicate, so that c can be freed on its own.
            EXPECT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)));
            CertFreeCertificateContext(c);
            // Stops at the first match, so the enumeration never continues from an entry that was
            // just deleted.
            break;
        }
    }
    CertCloseStore(my, 0);
}

// A KeyManager of the objects library in the test program.
struct KeyManagerRef {
    // Holds the one reference that the destructor releases. It stays null if creation failed, and
    // the other methods don't check for that.
    keyctl::IKeyManager* p = nullptr;
    KeyManagerRef() {
        EXPECT_EQ(keyctl::CreateKeyManager(nullptr, keyctl::IID_IKeyManager, reinterpret_cast<void**>(&p)), S_OK);
    }
    ~KeyManagerRef() {
        if (p != nullptr) p->Release();
    }
    // A copy would release the same reference a second time.
    KeyManagerRef(const KeyManagerRef&) = delete;
    KeyManagerRef& operator=(const KeyManagerRef&) = delete;
    keyctl::IKeyManager* operator->() const { return p; }

    // Always enumerates before it counts, so calling it is also how a test refreshes the table.
    // EnumKeyStore answers S_FALSE here for an empty and a filled table alike.
    LONG Count() const {
        EXPECT_EQ(p->EnumKeyStore(), S_FALSE);
        LONG n = -1;
        EXPECT_EQ(p->GetCertCount(&n), S_OK);
        return n;
    }
    // The HRESULT is not checked, so an index out of range shows up only as empty text.
    std::string Cert(LONG i) const {
        BSTR b = nullptr;
        p->GetCert(i, &b);
        std::string s = Utf8(b);
        SysFreeString(b);
        return s;
    }
    LONG SelId() const {
        // -99 is no status or index the tests expect, so an output left unwritten can't pass for a
        // result.
        LONG v = -99;
        p->GetDlgSelId(&v);
        return v;
    }
    // The sigEnc filter is 1 for signing certificates, 2 for encryption certificates and 3 for
    // both. An answer must be queued in a ScriptedUiScope beforehand for each dialog shown.
    LONG Show(LONG alg, LONG sigEnc) const {
        LONG v = -99;
        p->ShowCertsDlg(alg, sigEnc, &v);
        return v;
    }
};

// Adds two self-signed CAs to the token fixture. The first is configured as the authority and
// issues the containers K1 and K2, while the second is never configured, so its leaves have to be
// left out.
class KeyManagerTest : public Sm2TokenTest {
protected:
    void SetUp() override {
        Sm2TokenTest::SetUp();
        vortKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        otherKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        vortCa_ = MakeCert({{"O", "Vort"}, {"CN", "VORT SM2 CA"}}, vortKey_.get(), nullptr, vortKey_.get(), 1,
                           "critical,keyCertSign,cRLSign", true);
        otherCa_ = MakeCert({{"O", "Vort"}, {"CN", "VORT Retired CA"}}, otherKey_.get(), nullptr, otherKey_.get(), 2,
                            "critical,keyCertSign,cRLSign", true);
        ASSERT_TRUE(vortCa_ && otherCa_);
        // The VORT CA's files, so that the token's containers are issued by it.
        const sk::TestCa vortFiles = WriteCaFiles(vortCa_.get(), vortKey_.get(), root(), "vortca");
        ASSERT_FALSE(vortFiles.certPath.empty());
        // Each container gets a signing and an encryption certificate, and the tests add these to
        // "MY" one by one as they need them.
        k1_ = sk::Provision(tokens_, vortFiles, "keyV", "SN-V", "APP", "K1", kPin, 3, 3);
        k2_ = sk::Provision(tokens_, vortFiles, "keyV", "SN-V", "APP", "K2", kPin, 3, 3);
        // Fails if either signing certificate is missing, not only if both are.
        ASSERT_FALSE(k1_.signDer.empty() || k2_.signDer.empty());
        // The token's own CA counts as configured too: its certificates are left out by the issuer alone.
        ConfigureKeyIds({KeyIdText(vortCa_.get()), KeyIdText(sk::ReadPem(ca_.certPath).get())});
    }
    // A leaf of a CA under its key, for certificates that no token holds.
    sk::X509Ptr Leaf(X509* ca, EVP_PKEY* caKey, const char* cn, long serial, const char* keyUsage) {
        // Every leaf carries vortKey_ as its own key, so leaves differ by name, serial and issuer.
        // A null keyUsage gives a certificate without that extension.
        return MakeCert({{"O", "Vort"}, {"CN", cn}}, vortKey_.get(), ca, caKey, serial, keyUsage);
    }

    sk::PkeyPtr vortKey_, otherKey_;
    sk::X509Ptr vortCa_, otherCa_;
    sk::Holder k1_, k2_;
};

TEST_F(KeyManagerTest, ListsOnlyTheAuthoritysIssuedCertificates) {
    KeyManagerRef km;
    EXPECT_EQ(km.Count(), 0) << "an empty store";
    EXPECT_EQ(km.SelId(), kNothingSelected);

    sk::X509Ptr noUsage = Leaf(vortCa_.get(), vortKey_.get(), "no usage", 10, nullptr);
    sk::X509Ptr retired = Leaf(otherCa_.get(), otherKey_.get(), "retired", 11, "critical,digitalSignature");
    ASSERT_TRUE(noUsage && retired);
    // The rows are added to the store in this order, and the table must keep it. Kind 1 is signing
    // and kind 2 is encryption, so three of the six rows are listed.
    struct Row {
        std::vector<uint8_t> der;
        const char16_t* provider;
        LONG kind;  // 0: not listed
        const char* why;
    } rows[] = {
        {Der(vortCa_.get()), nullptr, 0, "self-issued, its own key identifier configured"},
        {k1_.signDer, u"ZGHD Cryptographic Service Provider v1.0 For VORT", 1, "signing certificate on the key"},
        {a1_.signDer, u"ZGHD Cryptographic Service Provider v1.0 For VORT", 0, "issuer \"CN=Vort Test CA\""},
        {Der(retired.get()), nullptr, 0, "authority key identifier not configured"},
        {k1_.encDer, u"ZGHD Cryptographic Service Provider v1.0 For VORT", 2, "encryption certificate of the same key"},
        {Der(noUsage.get()), nullptr, 2, "no key usage counts as encryption"},
    };
    // Points into rows, which outlives it, so that position i here is also position i in the
    // manager's table.
    std::vector<const Row*> listed;
    for (const Row& r : rows) {
        AddToMy(r.der, r.provider);
        if (r.kind != 0) listed.push_back(&r);
    }
    ASSERT_EQ(km.Count(), static_cast<LONG>(listed.size()));
    for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(km.Cert(static_cast<LONG>(i)), B64(listed[i]->der)) << listed[i]->why;
    EXPECT_EQ(km.Cert(static_cast<LONG>(listed.size())), "") << "the count as index";
    EXPECT_EQ(km.Cert(-1), "");

    // Kinds and CSP names reach the key store: both certificates of K1 open it with the vendor's
    // name; the certificate without a provider gives an empty CSP name, which KeyStore turns down.
    for (LONG i = 0; i < 3; ++i) {
        KeyStoreRef ks;
        LONG v = -99;
        EXPECT_EQ(km->InitKeyStoreByIndex(i, ks.p, &v), S_OK);
        // Index 2 is inside the table, so the call itself still returns S_OK. The refusal by
        // KeyStore is visible only in the status.
        EXPECT_EQ(v, i < 2 ? 0 : 0x20000001) << listed[static_cast<size_t>(i)]->why;
    }
    LONG v = -99;
    KeyStoreRef ks;
    // The nearest positions outside 0 to 2, one on each side.
    for (LONG bad : {-1, 3}) {
        EXPECT_EQ(km->InitKeyStoreByIndex(bad, ks.p, &v), S_FALSE);
        EXPECT_EQ(v, kOutOfRange) << bad;
        // Reset so that the second call has to write the status itself and can't pass on the first
        // one's value.
        v = -99;
        EXPECT_EQ(km->InitSealArrByIndex(bad, ks.p, &v), S_FALSE);
        EXPECT_EQ(v, kOutOfRange) << bad;
    }
    // Starts at 7 so that the expected 0 must have been written by IsValid.
    LONG valid = 7;
    EXPECT_EQ(ks->IsValid(&valid), S_OK);
    EXPECT_EQ(valid, 0) << "nothing was called with an index out of range";

    // Without configured identifiers nothing is the authority's.
    ConfigureKeyIds({});
    // The certificates are all still in "MY", so the 0 comes from the empty configuration alone.
    // It also shows that the identifiers are read again by an enumeration on an existing object.
    EXPECT_EQ(km.Count(), 0);
}

TEST_F(KeyManagerTest, KeepsTheFirstTwentyInStoreOrder) {
    std::vector<std::vector<uint8_t>> ders;
    // One more than the table holds, with serials 100 to 120, so that the last certificate has to
    // fall out.
    for (long i = 0; i < 21; ++i) {
        sk::X509Ptr x = Leaf(vortCa_.get(), vortKey_.get(), ("leaf " + std::to_string(i)).c_str(), 100 + i,
                             "critical,digitalSignature");
        ASSERT_TRUE(x);
        ders.push_back(Der(x.get()));
        AddToMy(ders.back());
    }
    KeyManagerRef km;
    ASSERT_EQ(km.Count(), 20);
    EXPECT_EQ(km.Cert(0), B64(ders[0]));
    EXPECT_EQ(km.Cert(19), B64(ders[19]));
    EXPECT_EQ(km.Cert(20), "") << "the 21st is left out";
}

TEST_F(KeyManagerTest, TheDialogChoosesHidesOnceAndOpensTheKeyStore) {
    // The table becomes K1 signing at 0, K1 encryption at 1 and K2 signing at 2, which the
    // positions below refer to.
    AddToMy(k1_.signDer, u"ZGHD Cryptographic Service Provider v1.0 For VORT");
    AddToMy(k1_.encDer, u"ZGHD Cryptographic Service Provider v1.0 For VORT");
    AddToMy(k2_.signDer, u"ZGHD Cryptographic Service Provider v1.0 For VORT");
    KeyManagerRef km;
    ASSERT_EQ(km.Count(), 3);
    KeyStoreRef ks;
    LONG v = -99;
    EXPECT_EQ(km->InitKeyStore(ks.p, &v), S_FALSE);
    EXPECT_EQ(v, kNothingSelected) << "before any choice";

    {
        // Hidden in this dialog only; the second row listed is K2's signing certificate (table 2).
        ASSERT_EQ(km->HideCertInDialog(Arg(B64(k1_.signDer))), S_OK);
        ScriptedUiScope ui;
        // Answers have to be queued before the dialog opens. The 0 is a row of the dialog, not a
        // position in the table.
        ui.Answer(DialogAnswer::Choice(0, IDOK));
        EXPECT_EQ(km.Show(3, 1), 0);
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(Names(ui.Shown()[0]), std::vector<std::string>{"K2"}) << "SigEnc 1 lists signing certificates";
        // The filter drops position 1 and the hiding drops position 0, so row 0 of the dialog must
        // be mapped back to position 2.
        EXPECT_EQ(km.SelId(), 2);
    }
    {
        // The next dialog lists all again; cancelling keeps the selection.
        ScriptedUiScope ui;
        ui.AnswerButton(IDCANCEL);
        EXPECT_EQ(km.Show(3, 3), kCancelled);
        // K1 appears twice, since sigEnc 3 lists both kinds and its signing certificate is no
        // longer hidden.
        EXPECT_EQ(Names(ui.Shown().at(0)), (std::vector<std::string>{"K1", "K1", "K2"}));
        EXPECT_EQ(km.SelId(), 2);
    }
    // Uses position 2 from the first dialog, which the cancelled one left alone.
    EXPECT_EQ(km->InitKeyStore(ks.p, &v), S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetCertBase64(b); }), B64(k2_.signDer));
    // This certificate has not been added to "MY" yet, so it can only have come from the container
    // on the token.
    EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetEncCert(b); }), B64(k2_.encDer)) << "K2's container is open";

    {
        // Refresh inside the dialog sees a certificate added meanwhile.
        ScriptedUiScope ui;
        // Runs while the first dialog is up: it changes the store and then presses Refresh. The
        // dialog is therefore shown a second time within the same Show call and takes the next
        // answer.
        ui.Answer([&](const DialogRequest&) {
            AddToMy(k2_.encDer, u"ZGHD Cryptographic Service Provider v1.0 For VORT");
            return DialogAnswer::Button(keyctl::kSelectDlgRefresh);
        });
        ui.Answer(DialogAnswer::Choice(1, IDOK));
        EXPECT_EQ(km.Show(3, 2), 0);
        ASSERT_EQ(ui.Shown().size(), 2u);
        EXPECT_EQ(Names(ui.Shown()[0]), std::vector<std::string>{"K1"});
        EXPECT_EQ(Names(ui.Shown()[1]), (std::vector<std::string>{"K1", "K2"}));
        // After the refresh the encryption certificates sit at 1 and 3, so row 1 of the dialog
        // means position 3.
        EXPECT_EQ(km.SelId(), 3);
    }

    // GetSelectedCert hands the chosen certificate to a Cert object.
    IDispatch* cert = nullptr;
    ASSERT_EQ(CoCreateInstance(keyctl::CLSID_Cert, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&cert)),
              S_OK);
    EXPECT_EQ(km->GetSelectedCert(cert, &v), S_OK);
    EXPECT_EQ(v, 0);
    VARIANT body;
    VariantInit(&body);
    ASSERT_EQ(Call(cert, IdOf(cert, u"Body"), DISPATCH_PROPERTYGET, {}, &body), S_OK);
    EXPECT_EQ(Utf8(body.bstrVal), B64(k2_.encDer));
    VariantClear(&body);
    cert->Release();
}

TEST_F(KeyManagerTest, ChoosesByNameAndUsageOrBySerialNumber) {
    // K2's encryption certificate goes in before its signing one. A search that took the first
    // entry named K2 and ignored the usage would give 2 instead of 3.
    for (const auto* der : {&k1_.signDer, &k1_.encDer, &k2_.encDer, &k2_.signDer})
        AddToMy(*der, u"ZGHD Cryptographic Service Provider v1.0 For VORT");
    KeyManagerRef km;
    ASSERT_EQ(km.Count(), 4);
    struct Case {
        const char* dn;
        LONG usage;
        LONG status;
        LONG selected;  // -1: unchanged
        const std::vector<uint8_t>* opened;
        const char* why;
    } cases[] = {
        {"CN=K2, O=Vort, C=CN", 1, 0, 3, &k2_.signDer, "signing: the fourth entry"},
        {"CN=K2, O=Vort, C=CN", 2, 0, 2, &k2_.encDer, "encryption: the third entry"},
        {"CN=K1, O=Vort, C=CN", 2, 0, 1, &k1_.encDer, "K1's encryption certificate"},
        {"CN=K3, O=Vort, C=CN", 1, 1, -1, nullptr, "no such subject"},
        {"cn=k1, o=vort, c=cn", 1, 1, -1, nullptr, "names compare exactly"},
        {"CN=K1, O=Vort, C=CN", 3, 1, -1, nullptr, "no usage 3"},
    };
    // Follows the selection from case to case, because a search without a match must leave the
    // earlier choice in place.
    LONG last = km.SelId();
    for (const Case& c : cases) {
        KeyStoreRef ks;
        LONG v = -99;
        // No match gives S_FALSE together with status 1.
        EXPECT_EQ(km->InitClientByDN(Arg(c.dn), Arg("ignored"), c.usage, ks.p, &v), c.status == 0 ? S_OK : S_FALSE)
            << c.why;
        EXPECT_EQ(v, c.status) << c.why;
        if (c.selected >= 0) last = c.selected;
        EXPECT_EQ(km.SelId(), last) << c.why;
        if (c.opened != nullptr) EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetCertBase64(b); }), B64(*c.opened)) << c.why;
    }

    // The serial number as Cert gives it: lower-case hexadecimal, compared exactly.
    sk::X509Ptr k2sign = sk::ReadPem(k2_.signPem);
    // ASN1_INTEGER_to_BN allocates a BIGNUM, and BN_bn2hex a string in upper case. Both belong to
    // the caller and are freed by different functions.
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(k2sign.get()), nullptr);
    char* upper = BN_bn2hex(bn);
    std::string sn(upper);
    OPENSSL_free(upper);
    BN_free(bn);
    for (char& ch : sn) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    KeyStoreRef ks;
    LONG v = -99;
    // Built from the same serial, so that case is the only difference between the refused and the
    // accepted call.
    std::string upperSn = sn;
    for (char& ch : upperSn) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(km->InitClientCertBySN(Arg(upperSn), Arg(""), ks.p, &v), S_FALSE);
    EXPECT_EQ(v, 1) << "upper case does not match";
    EXPECT_EQ(km->InitClientCertBySN(Arg(sn), Arg(""), ks.p, &v), S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(km.SelId(), 3);
    EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetCertBase64(b); }), B64(k2_.signDer));
    // A null name is reported through the status with S_OK, unlike a name that matches nothing.
    EXPECT_EQ(km->InitClientByDN(nullptr, Arg(""), 1, ks.p, &v), S_OK);
    EXPECT_EQ(v, 0x10000000) << "no name";
}

TEST_F(KeyManagerTest, AShorterTableDropsAStaleSelection) {
    for (const auto* der : {&k1_.signDer, &k1_.encDer, &k2_.signDer})
        AddToMy(*der, u"ZGHD Cryptographic Service Provider v1.0 For VORT");
    KeyManagerRef km;
    ASSERT_EQ(km.Count(), 3);
    KeyStoreRef ks;
    LONG v = -99;
    // Usage 2 picks K1's encryption certificate at position 1, between the two entries that are
    // removed later.
    ASSERT_EQ(km->InitClientByDN(Arg("CN=K1, O=Vort, C=CN"), Arg(""), 2, ks.p, &v), S_OK);
    ASSERT_EQ(km.SelId(), 1);
    EXPECT_EQ(km.Count(), 3);
    EXPECT_EQ(km.SelId(), 1) << "a new enumeration keeps the selection";

    // The last entry goes, so positions 0 and 1 stay as they were.
    RemoveFromMy(k2_.signDer);
    EXPECT_EQ(km.Count(), 2);
    EXPECT_EQ(km.SelId(), 1) << "still inside the table";
    RemoveFromMy(k1_.signDer);
    EXPECT_EQ(km.Count(), 1);
    // K1's encryption certificate is still listed, now at 0. The selection is a position and does
    // not follow a certificate, so position 1 with a count of 1 is dropped.
    EXPECT_EQ(km.SelId(), kNothingSelected) << "the selected entry is beyond the new count";
    EXPECT_EQ(km->InitKeyStore(ks.p, &v), S_FALSE);
    EXPECT_EQ(v, kNothingSelected);
    EXPECT_EQ(km->InitSealStore(ks.p, &v), S_FALSE);
    EXPECT_EQ(v, kNothingSelected);
    // Nothing is selected here either, so getting the argument status instead of kNothingSelected
    // shows which check runs first.
    EXPECT_EQ(km->InitWebSealStore(nullptr, ks.p, &v), S_OK);
    EXPECT_EQ(v, 0x10000000) << "the URL is checked first";
    EXPECT_EQ(km->InitWebSealStore(Arg("http://127.0.0.1/"), ks.p, &v), S_FALSE);
    EXPECT_EQ(v, kNothingSelected);
}

// With the user's "logfile" set: the enumeration's start and one line per entry with its CSP
// name, the dialog's start, count and outcome.
TEST_F(KeyManagerTest, WritesItsLogLines) {
    const std::string log = (root() / "keyctl.log").string();
    ASSERT_NO_FATAL_FAILURE(SetLogFile(log));
    // The logger is shared by the process and picks up the setting when ReadSwitch is called, so
    // it has to be told after each change.
    keyctl::FileLogger::Instance().ReadSwitch();
    AddToMy(k1_.signDer, u"ZGHD Cryptographic Service Provider v1.0 For VORT");
    // Added without a provider, which is why the second entry's log line ends in an empty CSP
    // name.
    AddToMy(k1_.encDer);
    {
        KeyManagerRef km;
        ASSERT_EQ(km.Count(), 2);
        ScriptedUiScope ui;
        // Answers are used in the order queued: the cancel goes to the first Show and the choice
        // to the second.
        ui.AnswerButton(IDCANCEL);
        ui.Answer(DialogAnswer::Choice(0, IDOK));
        EXPECT_EQ(km.Show(2, 3), kCancelled);
        EXPECT_EQ(km.Show(2, 2), 0);
    }
    ClearLogFile();
    // Without this second read, later tests in the same process would go on logging to this test's
    // file.
    keyctl::FileLogger::Instance().ReadSwitch();

    const std::string text = vort::test::ReadFileBytes(log);
    std::vector<std::string> lines;  // the caller's part of each line: tag, line number, message
    // Takes only lines closed by a newline; a last piece without one is ignored.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        std::string caller = line.substr(line.rfind("\t\t\t") + 3);
        // Cuts the number out, so the test doesn't depend on where the logging calls stand in
        // their source. For example "T line=42 msg" becomes "T|msg", and an empty message leaves
        // "T|".
        lines.push_back(caller.substr(0, caller.find(" line=")) + "|" + caller.substr(caller.find(' ', caller.find(" line=") + 1) + 1));
    }
    const std::vector<std::string> expected = {
        "KeyManager-EnumKeyStore-Start|",
        "KeyManager-EnumKeyStore-SignCert|cspName = ZGHD Cryptographic Service Provider v1.0 For VORT",
        "KeyManager-EnumKeyStore-EncCert|cspName = ",
        "KeyManager-ShowCertsDlg-Start|alg=2 sigenc =3",
        "KeyManager-ShowCertsDlg-m_nCertArrayCount|m_nCertArrayCount=2 ",
    };
    // Has to stop the test here, because the next line takes five elements from lines.
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), expected);
    // The log is written in the ANSI code page, so the expected text is converted before the
    // search.
    EXPECT_NE(text.find(vort::ui::ToAnsi("证书不存在\t用户点击取消按键") + "\n"), std::string::npos);
    EXPECT_EQ(lines.back(), "KeyManager-ShowCertsDlg-Start|selected = 1") << "the second dialog lists K1's encryption certificate";
}

}  // namespace
