// The certificate filter, the store searches, the selection, pairs and store edits of stdCert and
// stdCertPair, over the test PKI and certificates issued by the built-in root stand-in ("VORT").
// Store edits are checked after the stores have been closed and opened again.
#include "cryptoClass/stdCertPair.h"

#include "CertObjTestUtil.h"
#include "testsupport/MachineRoot.h"

#include "vort/ui/UiService.h"

#include <cryptuiapi.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <list>
#include <string>

using namespace certobj;
using certtest::Context;
using vort::test::TestPki;

namespace {

// Issues small certificates, puts them in system stores, runs a search, selection or edit, and
// compares the DER bytes of what comes back with those expected. The objects under test keep state
// between calls (the held certificate, and the code and text of the last error), so many checks
// depend on the call just before them and cannot be reordered. Tests that open a dialog queue its
// answer first and read what was shown afterwards. Negative error codes pass through U, because
// GetErrorCode reports them as 32-bit unsigned values: U(-6037) is 0xFFFFE86B, without sign
// extension where long has 64 bits.
constexpr unsigned long U(long v) { return static_cast<std::uint32_t>(v); }

// Gives the tests one way to make pair members that match each other and one way to recognise them
// again.
class CertSearchTest : public vort::test::MachineRootTest {
protected:
    const TestPki& pki = TestPki::Get();
    // Taken once when the fixture is built, so both halves of a pair start from one instant.
    // Reading the clock in each Member call could put them a second apart, and they would no
    // longer have equal validity.
    const time_t base = time(nullptr);

    // One member of a pair issued by the built-in root: same subject and validity, own serial.
    Bytes Member(const Bytes& usage, Bytes serial, const std::string& cn = "双证书") {
        Spec s;
        // The DN strings in the search tests spell out this e-mail address and the default common
        // name, so a change here must be made there too.
        s.subject = Dn(cn, "pair@vort.example");
        s.serial = std::move(serial);
        s.keyUsage = usage;
        s.base = base;
        return Issue(s, BuiltinRoot());
    }
    // Compares the whole encoding and not the subject, since both members of a pair carry the same
    // name. A null context gives false, so a search that finds nothing fails the check and does
    // not crash it.
    static bool Same(PCCERT_CONTEXT a, const Bytes& der) {
        return a != nullptr && Bytes(a->pbCertEncoded, a->pbCertEncoded + a->cbCertEncoded) == der;
    }
};

// Table test of CheckCertFilter, which returns 1 to accept and 0 to refuse. The flags are bits and
// add up: 3 asks for the signature test (1) and the time test (2), and 0x1C00 is 0x1000, 0x800 and
// 0x400 together.
TEST_F(CertSearchTest, FilterFlags) {
    Spec vs;
    vs.subject = Dn("王五", "wang@vort.example");
    vs.keyUsage = kSignUsage;
    Bytes vortDer = Issue(vs, BuiltinRoot());
    // Installed with a key so that flag 0x4 has something to find; the contexts made from bare DER
    // below have no link to a key.
    Context withKey(InstallWithKey(vortDer, "filter-key"));
    ASSERT_NE(nullptr, withKey.get());
    Context sign(pki.sign.der), enc(pki.enc.der), expired(pki.expired.der), none(pki.noKeyUsage.der),
        root(pki.root.der), inter(pki.intermediate.der);
    // A CA certificate that names itself as issuer. It separates flag 0x200, which accepts it,
    // from flag 0x80, which is shown with the intermediate.
    Spec selfIssued;
    selfIssued.subject = Dn("自签CA");
    selfIssued.basicConstraints = kCaTrue;
    selfIssued.selfSigned = true;
    Context own(Issue(selfIssued, Intermediate()));
    // The filter checks a signature against whatever certificates the list holds, so the
    // intermediate serves as the "root" of the sign certificate. The real root did not sign that
    // one directly and therefore counts as unrelated. An empty list behaves differently from a
    // null one: with flags 3 it lets the expired certificate through, while flag 2 with a null
    // list still refuses it.
    stdCertCollection issuers, unrelated, empty;
    issuers.Add(inter.get(), 0);
    unrelated.Add(root.get(), 0);
    // One call of the filter and its exact result. The empty defaults of cn and email let rows
    // without a name test leave them out.
    struct Row {
        const char* why;
        unsigned long flags;
        stdCertCollection* roots;
        PCCERT_CONTEXT cert;
        int accepted;
        const char* cn = "";
        const char* email = "";
    } rows[] = {
        {"no flags", 0, nullptr, expired, 1},
        {"signature by a listed root", 1, &issuers, sign, 1},
        {"signature by an unrelated root", 1, &unrelated, sign, 0},
        {"empty root list", 3, &empty, expired, 1},
        {"flag 1 without a root list tests nothing", 1, nullptr, expired, 1},
        {"signature and time, expired", 3, &issuers, expired, 0},
        {"signature and time, current", 3, &issuers, sign, 1},
        {"time without roots, expired", 2, nullptr, expired, 0},
        {"time without roots, current", 2, nullptr, enc, 1},
        {"private key present", 0x4, nullptr, withKey, 1},
        {"no private key", 0x4, nullptr, sign, 0},
        {"signature usage 0xC0", 0x8, nullptr, sign, 1},
        {"signature usage absent", 0x8, nullptr, none, 1},
        {"signature usage on an encryption certificate", 0x8, nullptr, enc, 0},
        {"encryption usage", 0x10, nullptr, enc, 1},
        {"encryption usage on a signature certificate", 0x10, nullptr, sign, 0},
        {"end entities only: end entity", 0x40, nullptr, sign, 1},
        {"end entities only: CA", 0x40, nullptr, inter, 0},
        {"self-issued CAs: root", 0x200, nullptr, root, 1},
        {"self-issued CAs: self-issued", 0x200, nullptr, own, 1},
        {"self-issued CAs: intermediate", 0x200, nullptr, inter, 0},
        {"intermediate CAs", 0x80, nullptr, inter, 1},
        {"issuer VORT", 0x1000, nullptr, withKey, 1},
        {"issuer without VORT (case counts)", 0x1000, nullptr, sign, 0},
        {"CN and e-mail match, issuer test skipped", 0x1C00, nullptr, withKey, 1, "王五", "wang@vort.example"},
        {"CN and e-mail, e-mail differs", 0xC00, nullptr, withKey, 0, "王五", "li@vort.example"},
        {"CN only, issuer test applies", 0x1400, nullptr, withKey, 1, "王五"},
        {"CN only, issuer without VORT", 0x1400, nullptr, sign, 0, "张三"},
        {"CN differs", 0x400, nullptr, sign, 0, "李四"},
        {"CN without the flag is not tested", 0, nullptr, sign, 1, "李四"},
    };
    for (const Row& r : rows) {
        // Zeroed for each row, so nothing from the row before and no unset field can influence the
        // result.
        CertFilterData data{};
        data.dwFlags = r.flags;
        data.pRootList = r.roots;
        // Bounded by the size of the field and always terminated; the "%s" keeps a name from being
        // read as a format.
        snprintf(data.szSubjectCN, sizeof data.szSubjectCN, "%s", r.cn);
        snprintf(data.szSubjectEmail, sizeof data.szSubjectEmail, "%s", r.email);
        // The row's text is printed on failure, because the line number is the same for all rows.
        EXPECT_EQ(r.accepted, CheckCertFilter(r.cert, &data, 0, 0)) << r.why;
    }
    // Without filter data there is nothing to test, and the certificate is accepted.
    EXPECT_EQ(1, CheckCertFilter(sign, nullptr, 0, 0));
}

// The two members share their subject, so searches by name must tell them apart by key usage, and
// searches by serial number by the last digit alone (0ABC and 0ABD).
TEST_F(CertSearchTest, SearchesByNameSerialAndIssuer) {
    const Bytes signDer = Member(kSignUsage, {0x0A, 0xBC});
    const Bytes encDer = Member(kEncUsage, {0x0A, 0xBD});
    Context s(InstallWithKey(signDer, "pair-sign")), e(InstallWithKey(encDer, "pair-enc", AT_KEYEXCHANGE));
    // Stops here if an installation failed, because the issuer and serial number are read through
    // s further down.
    ASSERT_TRUE(s.get() && e.get());
    std::string my = "MY";
    // The two strings differ in the key of the state, "s" or "ST". This one is also in lower case
    // with blanks after the commas, and still has to match the subject as issued.
    std::string platformForm = "e=pair@vort.example, cn=双证书, o=vort, s=beijing, c=cn";
    std::string stForm = "E=pair@vort.example,CN=双证书,O=Vort,ST=Beijing,C=CN";
    stdCert c;
    // The second argument picks the role: 1 returns the signature member, 2 the encryption member.
    ASSERT_TRUE(Same(c.FindCertByDN(platformForm.data(), 1, my.data(), 0, nullptr), signDer));
    EXPECT_TRUE(Same(c.FindCertByDN(platformForm.data(), 2, my.data(), 0, nullptr), encDer));
    // With RDN type 0 the "ST" spelling matches nothing, although the same certificate was found
    // under "s" two calls earlier.
    EXPECT_EQ(nullptr, c.FindCertByDN(stForm.data(), 1, my.data(), 0, nullptr));
    EXPECT_EQ(U(-6037), c.GetErrorCode());
    EXPECT_EQ("没有找到证书!", c.GetErrorMsg());
    // Type 1 makes the "ST" form match and keeps the other form working, as the next two searches
    // show.
    c.SetRDNType(1);
    EXPECT_TRUE(Same(c.FindCertByDN(stForm.data(), 1, my.data(), 0, nullptr), signDer));
    EXPECT_TRUE(Same(c.FindCertByDN(platformForm.data(), 1, my.data(), 0, nullptr), signDer));
    // Back to type 0 before the following searches, whose DN again uses "S".
    c.SetRDNType(0);
    // The first match whose key usage is neither pure signature nor pure encryption stops it.
    Spec both;
    both.subject = Dn("双用途");
    both.keyUsage = kBothUsage;
    // Placed in another store, so that the searches in "MY" keep exactly the two pair members.
    AddToStore("AddressBook", Issue(both, BuiltinRoot()));
    std::string book = "AddressBook", bothDn = "CN=双用途, O=Vort, S=Beijing, C=CN";
    EXPECT_EQ(nullptr, c.FindCertByDN(bothDn.data(), 1, book.data(), 0, nullptr));
    // The text differs from that of an empty search: a certificate with this name was found and
    // then turned down.
    EXPECT_EQ("选择证书失败!", c.GetErrorMsg());

    // Lower-case digits with the leading zero have to match the serial bytes 0A BD.
    std::string serial = "0abd";
    EXPECT_TRUE(Same(c.FindCertBySN(serial.data(), my.data(), 0, nullptr), encDer));
    std::string absent = "FFFF";
    EXPECT_EQ(nullptr, c.FindCertBySN(absent.data(), my.data(), 0, nullptr));
    EXPECT_EQ("没有找到证书!", c.GetErrorMsg());

    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    // Copies only the two blob headers; their data pointers still lead into the context held by s,
    // which must outlive id.
    CERT_ISSUER_SERIAL_NUMBER id{s.get()->pCertInfo->Issuer, s.get()->pCertInfo->SerialNumber};
    EXPECT_TRUE(Same(c.FindCertByIssuerSN(id, store, 0, nullptr), signDer));
    // Rejected by the filter: null, code 0, no store held.
    EXPECT_EQ(nullptr, c.FindCertByIssuerSN(id, store, 0x10, nullptr));
    // Tells a refusal by the filter from a search without a match, which sets a code: the null
    // result alone does not say which of the two happened.
    EXPECT_EQ(0u, c.GetErrorCode());
    // Identity kind 2 (CN) over an open store; nothing found keeps the held one.
    std::string cn = "双证书";
    // Both members have this common name; flag 0x10 leaves only the encryption one.
    EXPECT_TRUE(Same(c.FindCertByStoreHandle(store, 2, cn.data(), 0x10, nullptr), encDer));
    std::string other = "无此人";
    EXPECT_EQ(nullptr, c.FindCertByStoreHandle(store, 2, other.data(), 0, nullptr));
    EXPECT_EQ(U(-6037), c.GetErrorCode());
    // Still the certificate found two searches earlier.
    EXPECT_TRUE(Same(c.GetCertContext(), encDer));
    // Only one certificate in the store passes flag 0x8, so the result does not depend on the
    // order of enumeration.
    EXPECT_TRUE(Same(c.FindFirstCertInStore(store, 0x8, nullptr), signDer));
    // Closing with flags 0 leaves contexts taken from the store valid until they are freed, so the
    // one c holds survives this.
    CertCloseStore(store, 0);
    // FindCert that finds nothing leaves no certificate.
    EXPECT_EQ(nullptr, c.FindCert(my.data(), 2, other.data(), 0, nullptr));
    // The opposite of FindCertByStoreHandle above, which kept its certificate. The code differs
    // too, -6038 in place of -6037, so callers can tell the two apart.
    EXPECT_EQ(nullptr, c.GetCertContext());
    EXPECT_EQ(U(-6038), c.GetErrorCode());
    // Identity kind 1 is the serial number. The flags 0x1044 combine the issuer test (0x1000), end
    // entities only (0x40) and a private key present (0x4).
    EXPECT_TRUE(Same(c.FindCert(my.data(), 1, const_cast<char*>("0ABC"), 0x1044, nullptr), signDer));

    // The copy in "MY" of a certificate read from a file: the one with the key.
    Context fromFile(signDer);
    // Starts at 0, so the 1 checked below must have been written by the call.
    int keyClass = 0;
    PCCERT_CONTEXT mine = c.FindPrivateCertByPublicCert(fromFile, &keyClass);
    ASSERT_NE(nullptr, mine);
    EXPECT_EQ(1, keyClass);
    EXPECT_EQ(1, c.IsHavePrivateKey(mine));
    // The temporary context lives until the end of the whole statement, long enough for the call.
    // The root is not in "MY", and that is reported as null with code 0, not as an error.
    EXPECT_EQ(nullptr, c.FindPrivateCertByPublicCert(Context(pki.root.der), nullptr));
    EXPECT_EQ(0u, c.GetErrorCode());
}

// Runs the overloads that let the user choose. The certificates differ in common name and serial
// number, so the entries in the list can be told apart.
TEST_F(CertSearchTest, SelectionThroughTheDialog) {
    const Bytes inMy = Member(kSignUsage, {0x51}, "甲"), inCa = Member(kSignUsage, {0x52}, "乙");
    AddToStore("MY", inMy);
    AddToStore("MY", pki.enc.der);  // refused by the filter below
    AddToStore("CA", inCa);
    stdCert c;
    std::string empty;
    // An empty list of store names yields null with code 0, and no dialog answer is queued for it.
    EXPECT_EQ(nullptr, c.SelectCertFromStore(empty.data(), 0, nullptr, nullptr));
    EXPECT_EQ(0u, c.GetErrorCode());
    // Too many names, or an overlong one, are refused before any store is opened.
    std::string eleven = "MY,CA,ROOT,MY,CA,ROOT,MY,CA,ROOT,MY,CA";
    EXPECT_EQ(nullptr, c.SelectCertFromStore(eleven.data(), 0, nullptr, nullptr));
    EXPECT_EQ(U(-6002), c.GetErrorCode());
    std::string longName(1024, 'A');
    std::string cn = "x", mail = "y";
    EXPECT_EQ(nullptr, c.SelectCertFromStore(longName.data(), cn.data(), mail.data(), 0, nullptr, nullptr));
    EXPECT_EQ(U(-6002), c.GetErrorCode());
    {
        // Two stores, an empty item skipped; only accepted certificates are listed; the second is chosen.
        vort::ui::ScriptedUiScope ui;
        // Queued before the call, which would otherwise find no answer waiting. The index starts
        // at 0, so 1 is the second entry.
        ui.Answer(vort::ui::DialogAnswer::Choice(1));
        std::string names = "MY,, CA", title = "选择签名证书";
        // Flag 0x8 drops the encryption certificate from "MY", which leaves one entry from each
        // store in the order of the names. Index 1 is therefore the certificate from "CA".
        EXPECT_TRUE(Same(c.SelectCertFromStore(names.data(), 0x8, nullptr, title.data()), inCa));
        const std::vector<vort::ui::DialogRequest> all = ui.Shown();
        // An assertion, because the first element is read in the next line.
        ASSERT_EQ(1u, all.size());
        const vort::ui::DialogRequest& shown = all[0];
        EXPECT_EQ(vort::ui::kSelectCertificate, shown.kind);
        // The dialog layer holds UTF-8 while the literals here are in the system code page, so the
        // expected text is converted first.
        EXPECT_EQ(certtest::Utf8("选择签名证书"), shown.caption);
        ASSERT_EQ(2u, shown.items.size());
        // A position of 0 means that the entry begins with the subject; the serial number in
        // hexadecimal follows after a bar.
        EXPECT_EQ(0u, shown.items[0].find(certtest::Utf8("E=pair@vort.example, CN=甲")));
        EXPECT_NE(std::string::npos, shown.items[1].find("| 52"));
    }
    {
        vort::ui::ScriptedUiScope ui;
        ui.AnswerButton(IDCANCEL);
        std::string names = "MY";
        EXPECT_EQ(nullptr, c.SelectCertFromStore(names.data(), 0, nullptr, nullptr));
        // Cancelling gives code 1, and the certificate chosen in the block before stays held.
        EXPECT_EQ(1u, c.GetErrorCode());
        EXPECT_EQ("没有选择证书!", c.GetErrorMsg());
        EXPECT_TRUE(Same(c.GetCertContext(), inCa));
    }
    {
        // A common name of 512 characters is not copied: no name test.
        vort::ui::ScriptedUiScope ui;
        ui.Answer(vort::ui::DialogAnswer::Choice(0));
        std::string names = "MY", longCn(512, 'C');
        EXPECT_NE(nullptr, c.SelectCertFromStore(names.data(), longCn.data(), nullptr, 0x400, nullptr, nullptr));
        // Both certificates in "MY" are listed although neither has such a name, which proves that
        // flag 0x400 had nothing to compare with.
        EXPECT_EQ(2u, ui.Shown()[0].items.size());
        ui.Answer(vort::ui::DialogAnswer::Choice(0));
        std::string wanted = "乙";
        EXPECT_TRUE(Same(c.SelectCertFromStore(const_cast<char*>("MY,CA"), wanted.data(), nullptr, 0x400, nullptr,
                                               nullptr),
                         inCa));
        // The second dialog of this scope, since the requests accumulate. Of the three
        // certificates in the two stores only one has the wanted name.
        EXPECT_EQ(1u, ui.Shown()[1].items.size());
    }
    // The overload that takes an array of store names: a null array is refused even though the
    // count says 1.
    EXPECT_EQ(nullptr, c.SelectCertFromStore(nullptr, 1, 0, nullptr, nullptr));
    EXPECT_EQ("输入证书库数组为空!", c.GetErrorMsg());
}

// Covers the way of reaching system dialogs by module and export name at run time, without any of
// the certificate search classes.
TEST_F(CertSearchTest, PlatformModulesViewAndOpen) {
    HMODULE ui = LoadLibraryA("CRYPTUI");
    ASSERT_NE(nullptr, ui);
    // The module was loaded without an extension and in capitals, yet must be found under its full
    // lower-case name.
    EXPECT_EQ(ui, GetModuleHandleA("cryptui.dll"));
    EXPECT_NE(nullptr, GetModuleHandleA("Kernel32.DLL"));
    auto view = reinterpret_cast<PFNCRYPTUIDLGVIEWCERTIFICATEA>(GetProcAddress(ui, "CryptUIDlgViewCertificateA"));
    ASSERT_NE(nullptr, view);
    EXPECT_EQ(nullptr, GetProcAddress(ui, "NoSuchExport"));
    // Read directly after the failed lookup, before another call can replace the thread's last
    // error.
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    HMODULE shell = LoadLibraryA("shell32.dll");
    auto open = reinterpret_cast<PFNSHELLEXECUTEA>(GetProcAddress(shell, "ShellExecuteA"));
    auto openEx = reinterpret_cast<PFNSHELLEXECUTEEXA>(GetProcAddress(shell, "ShellExecuteExA"));
    ASSERT_TRUE(open && openEx);
    Context cert(pki.sign.der);
    vort::ui::ScriptedUiScope scope;
    // One answer for each dialog expected below: the certificate view, the document and the web
    // address. The refused "print" at the end needs none.
    scope.AnswerButton(IDOK);
    scope.AnswerButton(IDOK);
    scope.AnswerButton(IDOK);
    CRYPTUI_VIEWCERTIFICATE_STRUCTA info{};
    info.dwSize = sizeof info;
    info.szTitle = "证书";
    info.pCertContext = cert;
    // Starts as TRUE so that the FALSE checked afterwards must come from the call.
    BOOL changed = TRUE;
    EXPECT_TRUE(view(&info, &changed));
    EXPECT_FALSE(changed);
    // ShellExecuteA reports success as a value above 32 and errors as values up to 32, so the
    // result cannot be tested as a BOOL.
    EXPECT_GT(reinterpret_cast<uintptr_t>(open(nullptr, "open", "C:\\docs\\说明.pdf", nullptr, nullptr, 1)), 32u);
    SHELLEXECUTEINFOA ex{};
    ex.cbSize = sizeof ex;
    ex.lpVerb = "open";
    ex.lpFile = "http://www.vort.example/";
    EXPECT_TRUE(openEx(&ex));
    EXPECT_EQ(SE_ERR_NOASSOC, static_cast<int>(reinterpret_cast<uintptr_t>(open(nullptr, "print", "a.txt", nullptr, nullptr, 1))));
    const auto shown = scope.Shown();
    // Three and not four: the "print" request failed with SE_ERR_NOASSOC and showed nothing.
    ASSERT_EQ(3u, shown.size());
    EXPECT_EQ(vort::ui::kViewCertificate, shown[0].kind);
    EXPECT_EQ(certtest::Utf8("证书"), shown[0].caption);
    std::string serial;
    {
        stdCertBasic reader;
        // The expected text comes from stdCertBasic, so the dialog has to write the serial number
        // in the same form as that class.
        serial = reader.GetCertSN(cert.get());
    }
    EXPECT_EQ(serial, shown[0].Field("serial"));
    EXPECT_EQ(vort::ui::kOpenDocument, shown[1].kind);
    EXPECT_EQ(certtest::Utf8("C:\\docs\\说明.pdf"), shown[1].text);
    EXPECT_EQ("http://www.vort.example/", shown[2].text);
    // One release for each LoadLibraryA; the handles from GetModuleHandleA add no reference and
    // need none.
    EXPECT_TRUE(FreeLibrary(ui));
    EXPECT_TRUE(FreeLibrary(shell));
}

// Whichever member is handed in, the object ends up with the signature certificate as its own and
// the encryption certificate as the other one.
TEST_F(CertSearchTest, PairsFromEitherMember) {
    const Bytes signDer = Member(kSignUsage, {0x21});
    const Bytes encDer = Member(kEncUsage, {0x22});
    Context s(InstallWithKey(signDer, "p-sign"));
    AddToStore("MY", encDer);  // the encryption member without a key
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    // Fetches the store's copy of the certificate, looked up by a loose context made from the same
    // bytes.
    Context e(CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, Context(encDer).get(), nullptr));
    ASSERT_NE(nullptr, e.get());
    stdCertPair p;
    // Called with the encryption member itself, and still returns that one; the signature member
    // is what had to be searched for.
    EXPECT_TRUE(Same(p.FindOtherDoubleCert(e, nullptr, 0, nullptr), encDer));
    EXPECT_TRUE(Same(p.GetCertContext(), signDer));
    EXPECT_TRUE(Same(p.FindOtherDoubleCert(s, my, 0, nullptr), encDer));
    EXPECT_TRUE(Same(p.GetCertContext(), signDer));
    // The partner has no key: flag 0x4 rejects it.
    EXPECT_EQ(nullptr, p.FindOtherDoubleCert(s, nullptr, 0x4, nullptr));
    // The partner exists but was refused, which gives -6038. A certificate that belongs to no pair
    // gives -6001 below.
    EXPECT_EQ(U(-6038), p.GetErrorCode());
    Context lone(pki.root.der);
    EXPECT_EQ(nullptr, p.FindOtherDoubleCert(lone, my, 0, nullptr));
    EXPECT_EQ(U(-6001), p.GetErrorCode());
    EXPECT_EQ("不是一个双证书!", p.GetErrorMsg());
    std::string name = "MY";
    // The second argument names the role of the given certificate: 1 for signature, 2 for
    // encryption. With 255 it fills both roles, so no store name is needed.
    EXPECT_TRUE(Same(p.FindOtherCertByFirstCert(s, 1, name.data()), encDer));
    EXPECT_TRUE(Same(p.FindOtherCertByFirstCert(e, 2, name.data()), encDer));
    EXPECT_TRUE(Same(p.GetCertContext(), signDer));
    EXPECT_TRUE(Same(p.FindOtherCertByFirstCert(lone, 255, nullptr), pki.root.der));
    EXPECT_TRUE(Same(p.GetCertContext(), pki.root.der));
    std::string sn = "21";
    // The Init functions return 0 on success. The serial number is that of the signature member,
    // and the partner is looked up along with it.
    EXPECT_EQ(0, p.InitDoubleCertBySN(sn.data(), name.data(), 0, nullptr));
    EXPECT_TRUE(Same(p.GetOtherCertContext(), encDer));
    std::string dn = "E=pair@vort.example, CN=双证书, O=Vort, S=Beijing, C=CN";
    EXPECT_EQ(0, p.InitDoubleCertByDN(dn.data(), name.data(), 0, nullptr));
    EXPECT_TRUE(Same(p.GetCertContext(), signDer));
    // Counting.
    EXPECT_EQ(2, p.EnumCertCount(my, 0, nullptr, 0x1000, nullptr));
    EXPECT_EQ(1, p.EnumCertCount(name.data(), 0, nullptr, 0x1004, nullptr));
    EXPECT_EQ(1u, p.Count());
    EXPECT_EQ(0, p.EnumCertCount2(name.data(), 0, 0, nullptr, 0, nullptr));
    // The cast selects the overload for an open store. Its negative result shares the return value
    // with the count, so callers must test the sign before using it as a number.
    EXPECT_EQ(-6002, p.EnumCertCount(static_cast<void*>(nullptr), 0, nullptr, 0, nullptr));
    CertCloseStore(my, 0);
}

// Walks through zero, one, two and more than two matching certificates in one store, adding them
// step by step. Each stage needs the certificates of the stages before it.
TEST_F(CertSearchTest, EnumDoubleCertByCount) {
    stdCertPair p;
    std::string my = "MY";
    EXPECT_EQ(-6001, p.EnumDoubleCert(my.data(), 0, nullptr, 0, nullptr));
    EXPECT_EQ("指定证书库中没有证书!", p.GetErrorMsg());
    // A store that cannot be opened is reported as such, not taken as a count.
    std::string noName;
    EXPECT_EQ(static_cast<long>(E_INVALIDARG), p.EnumDoubleCert(noName.data(), 0, nullptr, 0, nullptr));
    EXPECT_EQ("打开用户证书存储区失败!", p.GetErrorMsg());
    const Bytes signDer = Member(kSignUsage, {0x31});
    Context s(InstallWithKey(signDer, "e-sign"));
    // One: it fills both roles, without a dialog.
    EXPECT_EQ(0, p.EnumDoubleCert(my.data(), 0, nullptr, 0, nullptr));
    EXPECT_TRUE(Same(p.GetCertContext(), signDer));
    EXPECT_TRUE(Same(p.GetOtherCertContext(), signDer));
    const Bytes encDer = Member(kEncUsage, {0x32});
    Context e(InstallWithKey(encDer, "e-enc", AT_KEYEXCHANGE));
    // Two: the signature member and its partner.
    EXPECT_EQ(0, p.EnumDoubleCert(my.data(), 0, nullptr, 0, nullptr));
    EXPECT_TRUE(Same(p.GetCertContext(), signDer));
    EXPECT_TRUE(Same(p.GetOtherCertContext(), encDer));
    // More than two: only now the user is asked.
    Context third(InstallWithKey(Member(kSignUsage, {0x33}, "第三"), "e-third"));
    vort::ui::ScriptedUiScope ui;
    ui.AnswerButton(IDCANCEL);
    // Cancelling returns 1, distinct from 0 for success and from the negative error codes.
    EXPECT_EQ(1, p.EnumDoubleCert(my.data(), 0, nullptr, 0, nullptr));
    EXPECT_EQ("没有选择证书!", p.GetErrorMsg());
    ASSERT_EQ(1u, ui.Shown().size());
    EXPECT_EQ(certtest::Utf8("选择双证书"), ui.Shown()[0].caption);
    // An identity value narrows the count back to one.
    std::string third3 = "第三";
    // Kind 2 compares the common name. Three certificates are in the store, but one matches, so
    // the path for a single certificate is taken again.
    EXPECT_EQ(0, p.EnumDoubleCert(my.data(), 2, third3.data(), 0, nullptr));
    EXPECT_EQ(p.GetCertContext()->cbCertEncoded, p.GetOtherCertContext()->cbCertEncoded);
    // Still the one dialog from before, so this call did not ask.
    EXPECT_EQ(1u, ui.Shown().size());
}

// Works on "CA" with two certificates from the built-in root and one from the test PKI, so a
// removal by issuer must leave exactly one.
TEST_F(CertSearchTest, StoreEditsSurviveReopening) {
    const Bytes a = Member(kSignUsage, {0x41}), b = Member(kEncUsage, {0x42});
    AddToStore("CA", a);
    AddToStore("CA", b);
    AddToStore("CA", pki.root.der);
    stdCertPair p;
    std::string ca = "CA", empty;
    std::list<std::string> removed;
    // An empty issuer would match every certificate: refused, the store as it was.
    EXPECT_EQ(-6002, p.ReMoveCert(removed, ca.data(), empty.data()));
    EXPECT_EQ(-6002, p.ReMoveCert(removed, ca.data(), nullptr));
    EXPECT_EQ(3, StoreCount("CA"));
    std::string issuer = "CN=VORT";
    // Removes nothing, which leaves both matching certificates for the next call to count.
    EXPECT_EQ(0, p.ReMoveCert_EndTime(removed, ca.data(), issuer.data()));
    EXPECT_EQ(2, p.ReMoveCert(removed, ca.data(), issuer.data()));
    // Three strings for each of the two removed certificates, the serial number first. The refused
    // calls and the one that removed nothing added none.
    ASSERT_EQ(6u, removed.size());
    EXPECT_EQ("41", removed.front());
    EXPECT_EQ(1, StoreCount("CA"));
    // Add, then delete by serial number in lower case.
    Context c(a);
    EXPECT_EQ(0, p.AddCertToSystemStore(c, ca.data(), CERT_STORE_ADD_NEW));
    // CERT_STORE_ADD_NEW refuses a certificate that is already there, and the platform's code is
    // passed on as the result.
    EXPECT_EQ(static_cast<long>(CRYPT_E_EXISTS), p.AddCertToSystemStore(c, ca.data(), CERT_STORE_ADD_NEW));
    EXPECT_EQ(2, StoreCount("CA"));
    std::string sn = "41";
    EXPECT_EQ(1, p.ReMoveCert(sn.data(), ca.data()));
    EXPECT_EQ(1, StoreCount("CA"));
    HCERTSTORE store = CertOpenSystemStoreA(0, "CA");
    PCCERT_CONTEXT last = CertEnumCertificatesInStore(store, nullptr);
    // A context taken from a store knows that store, so this overload needs no name.
    EXPECT_EQ(1, p.ReMoveCert(last));
    // Closed before counting, so that the count reflects the stored state and not this handle's
    // view.
    CertCloseStore(store, 0);
    EXPECT_EQ(0, StoreCount("CA"));
    EXPECT_EQ(-6002, p.AddCertToSystemStore(nullptr, ca.data(), CERT_STORE_ADD_NEW));
}

}  // namespace
