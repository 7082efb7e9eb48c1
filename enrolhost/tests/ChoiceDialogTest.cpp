// The choice dialogs through the scripted UI service: the sortable list, dialog 202 over the
// user's "MY" store (filters, validity texts, OK, the certificate view, PKCS#7 signing checked by
// openssl cms), dialog 205 over a handler's certificate list and dialog 206. Certificates are made
// with OpenSSL with the validity fields each case needs; the clock is pinned to
// 2026-06-15 12:00:00 in Asia/Shanghai (04:00:00 UTC).
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cryptuiapi.h>

#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CertTestSupport.h"
#include "enrolhost/CertValidity.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/EnrollUtil.h"
#include "enrolhost/SelecetSecurityCert.h"
#include "enrolhost/SortListCtrl.h"
#include "enrolhost/skf/SKF_HandlerImp.h"
#include "enrolhost/skf/SelectCertDlg.h"
#include "enrolhost/skf/SelectDeviceDlg.h"
#include "vort/Clock.h"
#include "vort/ui/UiService.h"

using namespace enrolhost;
using vort::test::PkiEntity;
using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;
using vort::ui::FromAnsi;

namespace {

// What a test certificate has; times are the certificate's own (UTC) fields.
struct CertSpec {
    // Tests fill this struct by position, as in {"v", serial, notBefore, notAfter}, so the order
    // of the fields is part of how it is used. An empty cn gives a certificate whose subject has
    // no entries at all.
    std::string cn;
    long serial;
    std::string notBefore = "20250101000000Z";
    std::string notAfter = "20280101000000Z";
    int keyUsage = KU_DIGITAL_SIGNATURE;  // -1: no key usage extension
    // Entries are encoded in this order, O before CN. The dialogs print a name the other way
    // round, so this default appears in the rows as "CN=Vort Test CA, O=Vort". An empty list
    // leaves the issuer name without entries.
    std::vector<std::pair<std::string, std::string>> issuer = {{"O", "Vort"}, {"CN", "Vort Test CA"}};
};

// Returns the DER bytes of a certificate signed with its own key, whatever issuer name the spec
// asks for. The issuer is therefore just text for lists and filters. No CA certificate stands
// behind it, so a chain check on such a certificate cannot succeed.
std::vector<BYTE> MakeCert(const CertSpec& s, EVP_PKEY* key) {
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    // The version field counts from zero, so 2 means X.509 v3, the version that may carry the key
    // usage extension added below.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), s.serial);
    X509_NAME* subject = X509_get_subject_name(x.get());
    if (!s.cn.empty())
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
    X509_NAME* issuer = X509_get_issuer_name(x.get());
    for (const auto& [field, value] : s.issuer)
        X509_NAME_add_entry_by_txt(issuer, field.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    // The string form is given with a four-digit year. OpenSSL stores it as UTCTime where the year
    // fits that type and as GeneralizedTime otherwise, so the 1899 case can be encoded too.
    ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), s.notBefore.c_str());
    ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), s.notAfter.c_str());
    X509_set_pubkey(x.get(), key);
    if (s.keyUsage >= 0) {
        ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
        // The KU_ masks place key usage bit 0 at 0x80, so bit i is tested with 0x80 >> i. For
        // KU_KEY_ENCIPHERMENT, 0x20, the match comes at i = 2 and bit 2 is set. The loop covers
        // the first eight usage bits; a mask above 0xFF would be dropped.
        for (int i = 0; i < 8; ++i)
            if (s.keyUsage & (0x80 >> i)) ASN1_BIT_STRING_set_bit(bits, i, 1);
        // The 1 marks the extension critical. The call encodes the bit string into the certificate
        // and takes no ownership, so bits still has to be freed here.
        X509_add1_ext_i2d(x.get(), NID_key_usage, bits, 1, X509V3_ADD_DEFAULT);
        ASN1_BIT_STRING_free(bits);
    }
    // Signing comes last because the signature covers the names, dates, key and extension set
    // above. A field changed after this line would make it invalid. X509_sign returns the
    // signature length, or 0 on failure.
    EXPECT_GT(X509_sign(x.get(), key, EVP_sha256()), 0);
    // With a null pointer, i2d_X509 allocates the buffer itself. The bytes are copied into the
    // vector and the buffer goes back through OPENSSL_free.
    unsigned char* der = nullptr;
    const int n = i2d_X509(x.get(), &der);
    std::vector<BYTE> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// The cells of a request's row.
std::vector<std::string> Cells(const std::string& row) {
    // A row with n tabs gives n + 1 cells, and empty cells are kept, so column numbers stay right
    // when a text is missing. The part after the last tab is added after the loop; an empty row
    // gives one empty cell.
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t tab; (tab = row.find('\t', start)) != std::string::npos; start = tab + 1) cells.push_back(row.substr(start, tab - start));
    cells.push_back(row.substr(start));
    return cells;
}

// Column col of every row, in the order shown.
std::vector<std::string> Column(const DialogRequest& r, size_t col) {
    std::vector<std::string> out;
    // at() throws when a row has too few cells, so a malformed row fails the test and does not
    // read past the end.
    for (const std::string& row : r.items) out.push_back(Cells(row).at(col));
    return out;
}

// Answers a list dialog with `button`, marking the first row whose every given cell matches.
DialogAnswer PickRow(const DialogRequest& r, const std::vector<std::pair<size_t, std::string>>& cells, int button = IDOK) {
    // The index handed back is the position in the rows as shown, after any sorting or filtering,
    // which is what a user's click would mean. Column numbers count from 0. A row too short for a
    // requested column counts as no match.
    for (size_t i = 0; i < r.items.size(); ++i) {
        const std::vector<std::string> row = Cells(r.items[i]);
        bool all = true;
        for (const auto& [col, text] : cells) all = all && col < row.size() && row[col] == text;
        if (all) return DialogAnswer::Choice(static_cast<int>(i), button);
    }
    // The failure is recorded, but the script still needs an answer; cancelling lets DoModal
    // return so that the test can end.
    ADD_FAILURE() << "no row with the cells asked for";
    return DialogAnswer::Cancelled();
}

// Ties together what the dialog tests share: a clock moved to a known moment, one key pair for the
// certificates made here, and helpers that fill the user's "MY" store and read back what a dialog
// listed. Tests rely on "MY" holding just what they added, since they compare whole lists.
class ChoiceDialogTest : public enrolhost::test::CertFixture {
protected:
    void SetUp() override {
        // 2026-06-15 04:00:00 UTC, noon in Shanghai.
        struct tm t = {};
        // struct tm counts years from 1900 and months from 0, so 126 and 5 mean June 2026. timegm
        // reads the fields as UTC, whatever the time zone of the machine.
        t.tm_year = 126;
        t.tm_mon = 5;
        t.tm_mday = 15;
        t.tm_hour = 4;
        const int64_t target = static_cast<int64_t>(timegm(&t));
        // The offset is the distance from the real time to the target, in units of 100 ns, hence
        // 10,000,000 for each second. It is computed anew for each test.
        vort::SetClockOffset((target - static_cast<int64_t>(time(nullptr))) * 10000000LL);
    }

    // The pointer is borrowed from the fixture's key material and must not be freed by the caller.
    EVP_PKEY* Key() const { return pki.noKeyUsage.key.get(); }

    // Adds a certificate to "MY" without a key; with provider, a key-provider property naming it.
    void AddToMy(const CertSpec& s, const char16_t* provider = nullptr) {
        // An ASSERT in this helper leaves only the helper, not the test that called it; the test
        // then goes on and fails on the missing row.
        const std::vector<BYTE> der = MakeCert(s, Key());
        HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                      CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
        ASSERT_NE(my, nullptr);
        // The context of the stored copy is asked for because the key-provider property must be
        // set on the certificate in the store, where the dialog will find it.
        PCCERT_CONTEXT added = nullptr;
        ASSERT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_ALWAYS, &added));
        if (provider) {
            // The property names a container that does not exist. That is enough for listing,
            // filtering by provider and reading the names back, none of which needs the key
            // itself.
            CRYPT_KEY_PROV_INFO info{};
            info.pwszContainerName = const_cast<LPWSTR>(u"no-such-container");
            info.pwszProvName = const_cast<LPWSTR>(provider);
            info.dwProvType = PROV_RSA_FULL;
            info.dwKeySpec = AT_SIGNATURE;
            EXPECT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        }
        CertFreeCertificateContext(added);
        CertCloseStore(my, 0);
    }

    // Runs dialog 202 set up by `setup` and cancelled at once; the subjects it listed (column 1).
    std::vector<std::string> Listed(const std::function<void(CSelecetSecurityCert&)>& setup) {
        // No answer is scripted, so the dialog's first request is answered as cancelled and
        // DoModal returns at once. The check for exactly one request also catches an unexpected
        // message box. The scope has to exist before DoModal runs.
        vort::ui::ScriptedUiScope ui;
        CSelecetSecurityCert dlg;
        setup(dlg);
        EXPECT_EQ(IDCANCEL, dlg.DoModal());
        const auto shown = ui.Shown();
        EXPECT_EQ(1u, shown.size());
        return shown.empty() ? std::vector<std::string>() : Column(shown[0], 1);
    }

    // As a member it is constructed before SetUp sets the offset and lives until the test object
    // is destroyed.
    vort::ScopedSimulatedClock clock_;
};

std::string Cn(const std::string& cn) { return "CN=" + cn; }

// ---- The sortable list ----------------------------------------------------------------------

TEST(SortListCtrlTest, HeaderClicksSortOrdinallyDescendingThenAscending) {
    // Column 0 holds each row's original number, so after a sort it tells which row went where.
    // The texts mix cases, a repeated "b" and a Chinese character to tell an ordinal comparison
    // from one that follows a language or ignores case.
    CSortListCtrl list;
    list.InsertColumn(0, u"n", 10);
    list.InsertColumn(1, u"text", 10);
    const std::u16string texts[] = {u"b", u"中", u"B", u"a", u"Z", u"b"};
    for (int i = 0; i < 6; ++i) {
        const int row = list.InsertItem(i, std::u16string(1, static_cast<char16_t>(u'0' + i)));
        list.SetItemData(row, static_cast<DWORD_PTR>(i));
        list.SetItemText(row, 1, texts[i]);
    }
    auto column = [&list](int col) {
        std::u16string all;
        for (int r = 0; r < list.GetItemCount(); ++r) all += list.GetItemText(r, col);
        return all;
    };
    list.SetSelectionMark(4);  // "Z"
    list.OnColumnClick(1);
    EXPECT_EQ(u"中bbaZB", column(1)) << "first click: descending by UTF-16 code units";
    EXPECT_EQ(u"Z", list.GetItemText(list.GetSelectionMark(), 1)) << "the mark follows its row";
    list.OnColumnClick(1);
    EXPECT_EQ(u"BZabb中", column(1)) << "second click on the same column: ascending";
    // "a" was inserted as row 3. In the ascending order B, Z, a, b, b, 中 it stands at index 2 and
    // has brought its number cell along: whole rows move, not single cells.
    EXPECT_EQ(u"3", list.GetItemText(2, 0));
    list.OnColumnClick(0);
    EXPECT_EQ(u"543210", column(0)) << "another column starts descending";

    // A new list behaves as if column 0 had already been sorted descending, so the first click on
    // it reverses to ascending. In the list above, column 0 was clicked after column 1 and
    // therefore began descending.
    CSortListCtrl fresh;
    fresh.InsertColumn(0, u"n", 10);
    for (const char16_t* t : {u"2", u"10", u"1"}) fresh.SetItemData(fresh.InsertItem(fresh.GetItemCount(), t), fresh.GetItemCount());
    fresh.OnColumnClick(0);
    EXPECT_EQ(u"1", fresh.GetItemText(0, 0)) << "column 0 counts as sorted descending at start";
    EXPECT_EQ(u"10", fresh.GetItemText(1, 0)) << "ordinal, not numeric";
    EXPECT_EQ(u"2", fresh.GetItemText(2, 0));
    // 99 and 98 belong to no row of this list. Both read as empty text, so they compare equal and
    // the result is 0.
    EXPECT_EQ(0, CSortListCtrl::CompareItems(99, 98, reinterpret_cast<LPARAM>(&fresh))) << "unknown rows read as empty";
}

TEST(RowImageListTest, Bitmap203IsA16By16SixteenColourBitmap) {
    const std::vector<BYTE>& bmp = CRowImageList::Bitmap203();
    // The size follows from the BMP layout: 14 bytes of file header, 40 of info header and 16
    // palette entries of 4 bytes make 118. The pixels take 16 x 16 at half a byte each, 128 bytes.
    ASSERT_EQ(118u + 128u, bmp.size());
    EXPECT_EQ('B', bmp[0]);
    EXPECT_EQ('M', bmp[1]);
    // Width, height and bit depth are little-endian fields at offsets 18, 22 and 28. The values
    // are small, so looking at the low byte is enough.
    EXPECT_EQ(16, bmp[18]);  // width
    EXPECT_EQ(16, bmp[22]);  // height
    EXPECT_EQ(4, bmp[28]);   // bits per pixel

    // One dialog's end lets go of the process-wide list; a list that shows it keeps it.
    CSortListCtrl list;
    list.SetImageList(CRowImageList::Create());
    CRowImageList::Delete();
    EXPECT_EQ(nullptr, CRowImageList::Current());
    ASSERT_NE(nullptr, list.GetImageList());
    EXPECT_EQ(bmp, list.GetImageList()->GetBitmap(0));
}

// ---- Validity texts ------------------------------------------------------------------------------

TEST_F(ChoiceDialogTest, ValidityTexts) {
    // "Now" is noon on 2026-06-15 local time, and the certificate's UTC fields are compared as if
    // they were local. Whole years are counted: 400 days give 1, 800 give 2, and 364 give none, so
    // the plain date is shown. In the 1899 case the years run from 1970, 56 of them, while the
    // text still prints the real date.
    struct Case {
        const char* why;
        const char* notBefore;
        const char* notAfter;
        const char* text;  // GBK
    } cases[] = {
        {"valid from today's local date", "20260615010000Z", "20280101000000Z", "今天生效"},
        {"the UTC fields of yesterday, read as local date, are not today", "20260614200000Z", "20280101000000Z", "06/14/2026"},
        {"400 days ago", "20250511120000Z", "20280101000000Z", "1年前生效(05/11/2025)"},
        {"800 days ago", "20240406120000Z", "20280101000000Z", "2年前生效(04/06/2024)"},
        {"364 days ago", "20250616120000Z", "20280101000000Z", "06/16/2025"},
        {"NotAfter fields 30 minutes before now: not yet expired", "20250101000000Z", "20260615113000Z",
         "1年前生效(01/01/2025)"},
        {"NotAfter fields two hours before now", "20250101000000Z", "20260615100000Z", "证书已过期"},
        {"expired beats today", "20260615000000Z", "20260615010000Z", "证书已过期"},
        {"a year before 1900 counts as 1970", "18991231000000Z", "20280101000000Z", "56年前生效(12/31/1899)"},
    };
    long serial = 100;
    for (const Case& c : cases) {
        // The names in "why" are reported on failure; the certificate needs no store, since the
        // validity text is worked out from its context alone.
        CertSpec s{"v", ++serial, c.notBefore, c.notAfter};
        const std::vector<BYTE> der = MakeCert(s, Key());
        PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        ASSERT_NE(cert, nullptr) << c.why;
        EXPECT_EQ(FromAnsi(c.text), Utf8Text(CertValidityText(cert))) << c.why;
        CertFreeCertificateContext(cert);
    }
}

// ---- Dialog 202 ---------------------------------------------------------------------------------

TEST_F(ChoiceDialogTest, StoreDialogFilters) {
    // Each certificate exists to be kept or dropped by one particular filter, and its name says
    // which. Serials 1 and 15 have an empty subject or issuer and appear in none of the expected
    // lists. Serial 1 goes in first to show that skipping it does not end the listing.
    AddToMy({"", 1});  // an empty subject text: left out, the ones after it still listed
    AddToMy({"sign", 2});
    AddToMy({"enc", 3, "20250101000000Z", "20280101000000Z", KU_KEY_ENCIPHERMENT});
    AddToMy({"both", 4, "20250101000000Z", "20280101000000Z", KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
    AddToMy({"nousage", 5, "20250101000000Z", "20280101000000Z", -1});
    AddToMy({"data", 6, "20250101000000Z", "20280101000000Z", KU_DATA_ENCIPHERMENT});
    AddToMy({"nonrep", 7, "20250101000000Z", "20280101000000Z", KU_NON_REPUDIATION});
    // This issuer prints as "CN=a, O=b". Small letters are used so that the filter "CN=A,O=B" can
    // match only if case is ignored and the comma is widened to comma and blank.
    AddToMy({"issuerAB", 8, "20250101000000Z", "20280101000000Z", KU_DIGITAL_SIGNATURE, {{"O", "b"}, {"CN", "a"}}});
    AddToMy({"csp", 9}, u"Vort Test CSP");
    // Differs from the provider before it in case alone, so it must drop out when the CSP filter
    // compares exactly.
    AddToMy({"csp-case", 10}, u"vort test csp");
    // This pair stands on either side of the end date 2030:1:1. The last second of that day still
    // passes, while 01:00:00 on the next day is out.
    AddToMy({"ends-2030-01-01-235959", 11, "20250101000000Z", "20300101235959Z"});
    AddToMy({"ends-2030-01-02-010000", 12, "20250101000000Z", "20300102010000Z"});
    // This pair stands before the start date 2027:1:1. An end at 22:59:59 is one hour and one
    // second before midnight and is hidden; an end at 23:30:00 is half an hour before and still
    // passes.
    AddToMy({"ends-2026-12-31-225959", 13, "20250101000000Z", "20261231225959Z"});
    AddToMy({"ends-2026-12-31-233000", 14, "20250101000000Z", "20261231233000Z"});
    AddToMy({"", 15, "20250101000000Z", "20280101000000Z", KU_DIGITAL_SIGNATURE, {}});  // empty issuer text

    // What the default rule shows, in the order added. Missing are "enc" and "data", whose usages
    // allow encryption but no signature, and the two certificates with an empty name. "both" stays
    // because it may also sign.
    const std::vector<std::string> all = {"sign", "both", "nousage", "nonrep", "issuerAB", "csp", "csp-case",
                                          "ends-2030-01-01-235959", "ends-2030-01-02-010000",
                                          "ends-2026-12-31-225959", "ends-2026-12-31-233000"};
    // The lists below hold bare names, while the subject column shows "CN=" before them. The
    // argument is taken by value so that the tables stay unchanged.
    auto cns = [](std::vector<std::string> names) {
        for (std::string& n : names) n = Cn(n);
        return names;
    };
    // A certificate without key usage passes the default rule and kind 3, but neither kind 1 nor
    // kind 2, which ask for a usage that is present. Non-repudiation counts as signing and data
    // encipherment as encryption. The date cases keep the default key usage rule, so "enc" and
    // "data" are absent there as well.
    const struct {
        const char* why;
        std::function<void(CSelecetSecurityCert&)> setup;
        std::vector<std::string> listed;
    } cases[] = {
        {"default key-usage rule: encryption-only certificates hidden", [](CSelecetSecurityCert&) {}, all},
        {"signing certificates", [](CSelecetSecurityCert& d) { d.m_bFilterByCertType = true; d.m_nCertType = 1; },
         {"sign", "both", "nonrep", "issuerAB", "csp", "csp-case", "ends-2030-01-01-235959", "ends-2030-01-02-010000",
          "ends-2026-12-31-225959", "ends-2026-12-31-233000"}},
        {"encryption certificates", [](CSelecetSecurityCert& d) { d.m_bFilterByCertType = true; d.m_nCertType = 2; },
         {"enc", "both", "data"}},
        {"kind 3 lets every certificate through",
         [](CSelecetSecurityCert& d) { d.m_bFilterByCertType = true; d.m_nCertType = 3; },
         {"sign", "enc", "both", "nousage", "data", "nonrep", "issuerAB", "csp", "csp-case", "ends-2030-01-01-235959",
          "ends-2030-01-02-010000", "ends-2026-12-31-225959", "ends-2026-12-31-233000"}},
        {"issuer CN=A,O=B matches cn=a, o=b", [](CSelecetSecurityCert& d) { d.SetIssuerFilter(u"CN=A,O=B"); },
         {"issuerAB"}},
        {"issuer already written with \", \" gets two blanks and matches nothing",
         [](CSelecetSecurityCert& d) { d.SetIssuerFilter(u"CN=a, O=b"); }, {}},
        {"CSP name compared exactly", [](CSelecetSecurityCert& d) { d.m_strCSPName = u"Vort Test CSP"; }, {"csp"}},
        {"end date 2030:1:1", [](CSelecetSecurityCert& d) { d.m_strEndDate = u"2030:1:1"; },
         {"sign", "both", "nousage", "nonrep", "issuerAB", "csp", "csp-case", "ends-2030-01-01-235959",
          "ends-2026-12-31-225959", "ends-2026-12-31-233000"}},
        {"start date 2027:1:1 hides what expires an hour or more before",
         [](CSelecetSecurityCert& d) { d.m_strStartDate = u"2027:1:1"; },
         {"sign", "both", "nousage", "nonrep", "issuerAB", "csp", "csp-case", "ends-2030-01-01-235959",
          "ends-2030-01-02-010000", "ends-2026-12-31-233000"}},
        {"a date that is no day is no filter", [](CSelecetSecurityCert& d) { d.m_strEndDate = u"2030:13:1"; }, all},
    };
    // Vectors are compared, so the order of the rows counts as well as their number. Each case
    // runs a new dialog, so no filter carries over to the next.
    for (const auto& c : cases) EXPECT_EQ(cns(c.listed), Listed(c.setup)) << c.why;
}

TEST_F(ChoiceDialogTest, StoreDialogRowsAndState) {
    // 0x1A2B is printed as "1A2B" and 0x0C as "0C", two hex digits for each byte with the leading
    // zero kept. The start dates give one text with a count of years and one for today.
    AddToMy({"old", 0x1A2B, "20250511120000Z"});
    AddToMy({"today", 0x0C, "20260615010000Z"});
    vort::ui::ScriptedUiScope ui;
    {
        CSelecetSecurityCert dlg;
        EXPECT_EQ(IDCANCEL, dlg.DoModal());
        // Checked while the dialog object still exists: the image list outlives DoModal and is
        // released with the object at the end of this block.
        EXPECT_NE(nullptr, CRowImageList::Current());
    }
    EXPECT_EQ(nullptr, CRowImageList::Current()) << "the dialog's end frees the image list";
    const auto shown = ui.Shown();
    ASSERT_EQ(1u, shown.size());
    const DialogRequest& r = shown[0];
    EXPECT_EQ(kSelecetSecurityCert, r.kind);
    EXPECT_EQ(FromAnsi("请选择证书"), r.caption);
    EXPECT_EQ("202", r.Field("resource"));
    EXPECT_EQ("1", r.Field("topmost"));
    EXPECT_EQ(FromAnsi("1=确定\t2=取消\t203=查看证书"), r.Field("buttons"));
    EXPECT_EQ(FromAnsi("序号\t主题\t签发者\t生效日期\t序列号"), r.Field("columns"));
    // The first column has width 0. The row number travels in the request but takes no room on the
    // screen.
    EXPECT_EQ("0,183,135,135,50", r.Field("widths"));
    EXPECT_EQ("0x20", r.Field("exstyle"));
    // The bitmap has 118 + 128 = 246 bytes and the field uses two characters for each.
    EXPECT_EQ(246u * 2, r.Field("smallicon").size()) << "bitmap 203 is the rows' icon";
    ASSERT_EQ(2u, r.items.size());
    EXPECT_EQ(FromAnsi("0\tCN=old\tCN=Vort Test CA, O=Vort\t1年前生效(05/11/2025)\t1A2B"), r.items[0]);
    EXPECT_EQ(FromAnsi("1\tCN=today\tCN=Vort Test CA, O=Vort\t今天生效\t0C"), r.items[1]);
}

TEST_F(ChoiceDialogTest, StoreDialogOkNeedsARowAndTakesTheChosenCertificate) {
    AddToMy({"first", 1}, u"Vort Test CSP");
    AddToMy({"second", 2}, u"Vort Test CSP");
    // Answers are used up in the order scripted, one for each request. OK without a row brings up
    // the message box and then the list again; the column click also shows the list again. This
    // makes four requests: list, box, list, sorted list.
    vort::ui::ScriptedUiScope ui;
    ui.Answer(DialogAnswer::Choice(-1));  // OK with no row
    ui.AnswerButton(IDOK);                // the message box
    // With kListColumnClick the first argument is a column, not a row; column 1 is the subject. A
    // first click sorts descending, which puts "second" above "first".
    ui.Answer(DialogAnswer::Choice(1, kListColumnClick));  // sort by subject: second, first
    // "second" is now the top row although it was stored last. The subject check below therefore
    // fails if OK takes the certificate by its old position and not by the row shown.
    ui.Answer([](const DialogRequest& r) { return PickRow(r, {{1, "CN=second"}}); });
    CSelecetSecurityCert dlg;
    EXPECT_EQ(IDOK, dlg.DoModal());
    const auto shown = ui.Shown();
    ASSERT_EQ(4u, shown.size());
    EXPECT_EQ(vort::ui::kMessageBox, shown[1].kind);
    EXPECT_EQ(FromAnsi("请选择签名证书"), shown[1].text);
    EXPECT_EQ(FromAnsi("错误"), shown[1].caption);
    EXPECT_EQ(static_cast<uint32_t>(MB_OK | MB_ICONERROR), shown[1].flags);
    EXPECT_EQ((std::vector<std::string>{"CN=second", "CN=first"}), Column(shown[3], 1));
    // Provider and container come from the certificate's key-provider property. Choosing a
    // certificate does not require the container to exist.
    EXPECT_EQ(u"Vort Test CSP", dlg.GetCSPName());
    EXPECT_EQ(u"no-such-container", dlg.m_strContainerName);
    EXPECT_EQ(u"CN=second", std::u16string(dlg.m_pCertificate->GetSubjectDN(1)));
    EXPECT_EQ(std::u16string(dlg.m_pCertificate->GetBase64()), dlg.m_strCertBase64);

    // A certificate gone from the store between listing and OK.
    vort::ui::ScriptedUiScope gone;
    // The callback runs while the dialog waits for its answer, so the list has already been filled
    // when the store is emptied. The row picked then describes a certificate that can no longer be
    // found.
    gone.Answer([](const DialogRequest& r) {
        HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
        // Enumeration frees the context passed back to it, and deleting a certificate frees the
        // context given to it. Duplicates are therefore collected first and deleted after the
        // loop, so that the enumeration never continues from a deleted entry.
        std::vector<PCCERT_CONTEXT> all;
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(my, c)) != nullptr) all.push_back(CertDuplicateCertificateContext(c));
        for (PCCERT_CONTEXT one : all) CertDeleteCertificateFromStore(one);
        CertCloseStore(my, 0);
        return PickRow(r, {{1, "CN=first"}});
    });
    CSelecetSecurityCert again;
    // Two requests, the list and the error box: when the chosen certificate cannot be set, the
    // dialog closes as cancelled and does not show the list again as it does when no row is
    // marked.
    EXPECT_EQ(IDCANCEL, again.DoModal());
    ASSERT_EQ(2u, gone.Shown().size());
    EXPECT_EQ(FromAnsi("设置签名证书出错"), gone.Shown()[1].text);
    // The store is empty by now, so no description can match; 4 is the result for that.
    EXPECT_EQ(4u, again.FindSelectedCert(u"签发者:x 主题:y 序列号:z"));
}

TEST_F(ChoiceDialogTest, StoreDialogShowsTheCertificateView) {
    AddToMy({"viewed", 0x77});
    // Four answers serve five requests. The last list has none left and is cancelled, which is why
    // DoModal returns IDCANCEL.
    vort::ui::ScriptedUiScope ui;
    ui.Answer(DialogAnswer::Choice(-1, 203));  // no row
    ui.AnswerButton(IDOK);
    // Column 4 is the serial number, where 0x77 reads "77". Button 203 opens the view for the
    // marked row and, unlike OK, does not end the dialog.
    ui.Answer([](const DialogRequest& r) { return PickRow(r, {{4, "77"}}, 203); });
    ui.AnswerButton(IDOK);  // the view
    CSelecetSecurityCert dlg;
    EXPECT_EQ(IDCANCEL, dlg.DoModal());
    const auto shown = ui.Shown();
    ASSERT_EQ(5u, shown.size());
    EXPECT_EQ(FromAnsi("请选择签名证书"), shown[1].text);
    EXPECT_EQ(vort::ui::kViewCertificate, shown[3].kind);
    EXPECT_EQ(FromAnsi("查看证书"), shown[3].caption);
    EXPECT_EQ(static_cast<uint32_t>(CRYPTUI_DISABLE_EDITPROPERTIES | CRYPTUI_DISABLE_ADDTOSTORE), shown[3].flags);
    // Pins the number behind the two named flags, 0x4 and 0x10, so that a wrong constant in the
    // header cannot pass unnoticed.
    EXPECT_EQ(0x14u, shown[3].flags);
    EXPECT_EQ("77", shown[3].Field("serial"));
    EXPECT_EQ(kSelecetSecurityCert, shown[4].kind) << "the dialog goes on after the view";
}

TEST_F(ChoiceDialogTest, SignDataIsPkcs7WithMd5AndContentThatOpensslVerifies) {
    // The certificate carries the fixture's public key, so the matching private key can be
    // installed with it under a named container. The signature made later can then be checked
    // against the certificate in the message.
    const std::vector<BYTE> der = MakeCert({"signer", 0x51}, Key());
    PkiEntity e{"signer", der, pki.noKeyUsage.key, 1024, "CN=signer"};
    PCCERT_CONTEXT my = vort::test::InstallInMy(e, "dlg202-signer");
    ASSERT_NE(my, nullptr);
    // The returned context is needed only to see that the installation worked; the certificate
    // itself stays in the store.
    CertFreeCertificateContext(my);
    AddToMy({"nokey", 0x52});

    vort::ui::ScriptedUiScope ui;
    ui.Answer([](const DialogRequest& r) { return PickRow(r, {{1, "CN=signer"}}); });
    CSelecetSecurityCert dlg;
    ASSERT_EQ(IDOK, dlg.DoModal());
    EXPECT_EQ(u"dlg202-signer", dlg.m_strContainerName);
    std::u16string signature, error;
    const std::u16string text = u"登录随机数 0123456789";
    ASSERT_EQ(0u, dlg.SignData(text, signature, error));
    EXPECT_TRUE(error.empty());
    // The Base64 text must be one line, without the breaks that encoders often insert.
    EXPECT_EQ(std::u16string::npos, signature.find_first_of(u"\r\n"));

    CBase64Coder coder;
    uint32_t n = 0;
    const uint8_t* bytes = coder.Decode(signature.c_str(), &n);
    ASSERT_NE(bytes, nullptr);
    const auto p7 = Dir() / "signed.der";
    // The length from Decode is passed on because DER may contain zero bytes, at which a plain C
    // string would end.
    vort::test::WriteFileBytes(p7, std::string(reinterpret_cast<const char*>(bytes), n));
    std::string out;
    // -noverify leaves out the chain check, which could not succeed as no CA certificate exists
    // for this issuer. The signature is still checked with the certificate inside the message, and
    // the signed content is written to the output.
    ASSERT_EQ(0, vort::test::RunProgram({"openssl", "cms", "-verify", "-noverify", "-inform", "DER", "-in", p7.string()}, &out));
    EXPECT_EQ(AnsiText(text), out) << "the content is the text in the code page, without a terminator";
    std::string printed;
    ASSERT_EQ(0, vort::test::RunProgram({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", p7.string()}, &printed));
    EXPECT_NE(std::string::npos, printed.find("algorithm: md5")) << printed;
    // Without signed attributes the signature covers the content directly. The search text follows
    // the layout of openssl's printout, including its line break and indentation.
    EXPECT_NE(std::string::npos, printed.find("signedAttrs:\n          <ABSENT>")) << "no authenticated attributes";
    EXPECT_NE(std::string::npos, printed.find("unsignedAttrs:\n          <ABSENT>")) << printed;

    // A certificate without a key: code 1.
    vort::ui::ScriptedUiScope ui2;
    ui2.Answer([](const DialogRequest& r) { return PickRow(r, {{1, "CN=nokey"}}); });
    CSelecetSecurityCert nokey;
    // OK accepts a certificate without a private key; the missing key is noticed only when
    // SignData is called.
    ASSERT_EQ(IDOK, nokey.DoModal());
    // A known value is put in first to show that a failed call leaves the signature argument alone
    // and fills in just the error text.
    signature = u"unchanged";
    EXPECT_EQ(1u, nokey.SignData(text, signature, error));
    EXPECT_EQ(u"所选的签名证书不含合法的私钥", error);
    EXPECT_EQ(u"unchanged", signature);
}

// ---- Dialog 205 ---------------------------------------------------------------------------------

class KeyCertDialogTest : public ChoiceDialogTest {
protected:
    CCertificate Cert(const CertSpec& s) {
        const std::vector<BYTE> der = MakeCert(s, Key());
        return CCertificate(der.data(), static_cast<uint32_t>(der.size()), nullptr);
    }
    // KeyA/APP1: C1 signing 0x11 and encryption 0x12, C2 signing 0x21 of another issuer;
    // KeyB/APP1: C1 the same signing certificate 0x11.
    std::vector<SKFCertEntry> List() {
        // Three containers give four rows, because C1 on KeyA has two certificates. An EncCert
        // that is not set, as in C2 and on KeyB, gives no row.
        std::vector<SKFCertEntry> list(2);
        list[0].strKeyName = "KeyA";
        list[0].strDeviceName = "dev-a";
        list[0].strApplicationName = "APP1";
        list[0].Containers.resize(2);
        list[0].Containers[0].strContainerName = "C1";
        list[0].Containers[0].SignCert = Cert({"user", 0x11, "20260615010000Z"});
        list[0].Containers[0].EncCert = Cert({"user", 0x12, "20250101000000Z", "20280101000000Z", KU_KEY_ENCIPHERMENT});
        list[0].Containers[1].strContainerName = "C2";
        // NotAfter reads 10:00 on the current day, two hours before the test's noon, so this row
        // shows the text for an expired certificate.
        list[0].Containers[1].SignCert = Cert({"other", 0x21, "20250101000000Z", "20260615100000Z", KU_DIGITAL_SIGNATURE, {{"CN", "Other CA"}}});
        list[1].strKeyName = "KeyB";
        list[1].strDeviceName = "dev-b";
        list[1].strApplicationName = "APP1";
        list[1].Containers.resize(1);
        list[1].Containers[0].strContainerName = "C1";
        // Application, container and serial are the same as for KeyA's signing certificate. The
        // key name is what tells the two rows apart, so picking the right one depends on it.
        list[1].Containers[0].SignCert = Cert({"user", 0x11, "20260615010000Z"});
        return list;
    }
    // The rows dialog 205 lists for a kind and root DN.
    std::vector<std::string> Rows(uint16_t kind, const std::u16string& root) {
        // The dialog is given a pointer to this list. Declared before the dialog, the list is
        // destroyed after it.
        std::vector<SKFCertEntry> list = List();
        vort::ui::ScriptedUiScope ui;
        CSelectCertDlg dlg;
        dlg.m_pCertList = &list;
        dlg.m_nCertKind = kind;
        dlg.m_strRootDN = root;
        EXPECT_EQ(IDCANCEL, dlg.DoModal());
        return ui.Shown().empty() ? std::vector<std::string>() : ui.Shown()[0].items;
    }
};

TEST_F(KeyCertDialogTest, ListsByKindAndRootDn) {
    // The texts leave out the leading number, since that depends on the filter. Numbers count the
    // rows listed, starting at 1: the certificate of "other" is row 3 with both kinds, row 2 with
    // signing only and row 1 under its own root DN.
    const std::string sign1 = FromAnsi("签名证书\tCN=user\tCN=Vort Test CA, O=Vort\t今天生效\t11\tAPP1\tC1\tKeyA");
    const std::string enc1 = FromAnsi("加密证书\tCN=user\tCN=Vort Test CA, O=Vort\t1年前生效(01/01/2025)\t12\tAPP1\tC1\tKeyA");
    const std::string sign2 = FromAnsi("签名证书\tCN=other\tCN=Other CA\t证书已过期\t21\tAPP1\tC2\tKeyA");
    const std::string sign3 = FromAnsi("签名证书\tCN=user\tCN=Vort Test CA, O=Vort\t今天生效\t11\tAPP1\tC1\tKeyB");
    const struct {
        const char* why;
        uint16_t kind;
        std::u16string root;
        std::vector<std::string> rows;
    } cases[] = {
        {"both kinds", 0, u"", {"1\t" + sign1, "2\t" + enc1, "3\t" + sign2, "4\t" + sign3}},
        {"signing only", 1, u"", {"1\t" + sign1, "2\t" + sign2, "3\t" + sign3}},
        {"encryption only", 2, u"", {"1\t" + enc1}},
        {"any other kind: both", 7, u"", {"1\t" + sign1, "2\t" + enc1, "3\t" + sign2, "4\t" + sign3}},
        {"root DN compared exactly", 0, u"CN=Other CA", {"1\t" + sign2}},
        {"root DN in another case matches nothing", 0, u"CN=other ca", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rows, Rows(c.kind, c.root)) << c.why;
}

TEST_F(KeyCertDialogTest, PicksByKeyNameTakesTheLastMatchAndShowsTheView) {
    std::vector<SKFCertEntry> list = List();
    {
        vort::ui::ScriptedUiScope ui;
        ui.Answer(DialogAnswer::Choice(-1));
        ui.AnswerButton(IDOK);
        // Serial 11 occurs on both keys, so column 8, the key name, is needed to mark the one on
        // KeyB. Button 203 opens the view and leaves the dialog running.
        ui.Answer([](const DialogRequest& r) { return PickRow(r, {{5, "11"}, {8, "KeyB"}}, 203); });
        ui.AnswerButton(IDOK);  // the view
        // Sorts by column 2, the subject. Descending puts the three "user" rows before "other",
        // and the next answer must find KeyB's row in the new order.
        ui.Answer(DialogAnswer::Choice(2, kListColumnClick));  // by subject, descending
        ui.Answer([](const DialogRequest& r) { return PickRow(r, {{5, "11"}, {8, "KeyB"}}); });
        CSelectCertDlg dlg;
        dlg.m_pCertList = &list;
        dlg.m_KeyTypeNames = {"SM2"};
        ASSERT_EQ(IDOK, dlg.DoModal());
        // The first index is the entry in the caller's list, 1 for KeyB, and not the row on the
        // screen. The third is 0 for this signing certificate and 1 for the encryption certificate
        // chosen in the next block.
        EXPECT_EQ(1, dlg.m_nSelIndex[0]);
        EXPECT_EQ(0, dlg.m_nSelIndex[1]);
        EXPECT_EQ(0, dlg.m_nSelIndex[2]);
        EXPECT_EQ(u"11", std::u16string(dlg.m_Cert.GetSerialNumberText(0)));
        const auto shown = ui.Shown();
        ASSERT_EQ(6u, shown.size());
        EXPECT_EQ(kSelectCert, shown[0].kind);
        EXPECT_EQ("205", shown[0].Field("resource"));
        EXPECT_EQ(FromAnsi("请选择证书"), shown[0].caption);
        EXPECT_EQ("1", shown[0].Field("topmost"));
        EXPECT_EQ("SM2", shown[0].Field("combo"));
        EXPECT_EQ("0x30", shown[0].Field("exstyle"));
        EXPECT_EQ("10,60,135,135,50,50,50,50,50", shown[0].Field("widths"));
        EXPECT_EQ(FromAnsi("序号\t证书类型\t主题\t签发者\t生效日期\t序列号\t应用名称\t容器名称\tKey类型"), shown[0].Field("columns"));
        EXPECT_EQ(FromAnsi("请选择签名证书"), shown[1].text);
        EXPECT_EQ(vort::ui::kViewCertificate, shown[3].kind);
        EXPECT_EQ(0x14u, shown[3].flags);
        EXPECT_EQ(FromAnsi("查看证书"), shown[3].caption);
        EXPECT_EQ("11", shown[3].Field("serial"));
        EXPECT_EQ((std::vector<std::string>{"CN=user", "CN=user", "CN=user", "CN=other"}), Column(shown[5], 2));
    }
    {
        // The same application, key, container and serial twice: the later entry counts.
        list.push_back(list[0]);
        vort::ui::ScriptedUiScope ui;
        // PickRow marks the first row with serial 12, which comes from entry 0. The result is
        // still entry 2, the copy appended above, because the search goes by the row's texts and
        // keeps the last match.
        ui.Answer([](const DialogRequest& r) { return PickRow(r, {{5, "12"}}); });
        CSelectCertDlg dlg;
        dlg.m_pCertList = &list;
        ASSERT_EQ(IDOK, dlg.DoModal());
        EXPECT_EQ(2, dlg.m_nSelIndex[0]);
        EXPECT_EQ(0, dlg.m_nSelIndex[1]);
        EXPECT_EQ(1, dlg.m_nSelIndex[2]);
    }
    {
        // The hidden refresh button does not refill the list; Esc cancels.
        vort::ui::ScriptedUiScope ui;
        ui.AnswerButton(205);
        ui.AnswerButton(IDCANCEL);
        CSelectCertDlg dlg;
        dlg.m_pCertList = &list;
        EXPECT_EQ(IDCANCEL, dlg.DoModal());
        ASSERT_EQ(2u, ui.Shown().size());
        EXPECT_EQ(ui.Shown()[0].items, ui.Shown()[1].items);
        // Neither the refresh button nor Esc may leave a certificate behind in the dialog.
        EXPECT_FALSE(dlg.m_Cert.IsLoaded());
    }
}

// ---- Dialog 206 ---------------------------------------------------------------------------------

TEST(DeviceDialogTest, NumbersRowsReturnsTheNameUnchangedAndEscCancels) {
    // Device names are raw bytes, and the last one is not valid GBK text. Converting it for
    // display and back could change it, so the dialog has to return the caller's own string.
    const std::vector<std::string> names = {"USB Key \xB9\xFA\xC3\xDC", "key2", "\xFF\xFE odd bytes"};
    {
        vort::ui::ScriptedUiScope ui;
        // Choice(2) marks the third row, counted from 0, although its first column shows "3".
        ui.Answer(DialogAnswer::Choice(2));
        CSelectDeviceDlg dlg;
        dlg.m_pDeviceNames = &names;
        ASSERT_EQ(IDOK, dlg.DoModal());
        EXPECT_EQ(names[2], dlg.m_strDevice);
        const DialogRequest r = ui.Shown().at(0);
        EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), Column(r, 0));
        EXPECT_EQ(FromAnsi(names[0]), Column(r, 1)[0]);
        EXPECT_EQ(FromAnsi("1=确定"), r.Field("buttons")) << "no Cancel button";
        EXPECT_EQ(FromAnsi("USBKEY设备列表"), r.Field("label"));
        EXPECT_EQ(FromAnsi("ID\t设备名称"), r.Field("columns"));
        EXPECT_EQ("30,200", r.Field("widths"));
    }
    {
        vort::ui::ScriptedUiScope ui;
        ui.AnswerButton(IDCANCEL);  // Esc
        CSelectDeviceDlg dlg;
        dlg.m_pDeviceNames = &names;
        // A value set beforehand shows that cancelling leaves m_strDevice as the caller had it.
        // Esc works although the dialog offers no Cancel button.
        dlg.m_strDevice = "before";
        EXPECT_EQ(IDCANCEL, dlg.DoModal());
        EXPECT_EQ("before", dlg.m_strDevice);
    }
}

}  // namespace
