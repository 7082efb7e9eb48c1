// The directory client CVORTLDAP and the control's directory methods against a real slapd that
// each test starts (testsupport's TestLdap) with the authority's test CA in it: user entries with
// their number lists and certificates, the CA entry with the root certificate and the CRL below
// it. slapd's own log is the check of what went over the wire (the bind's protocol version, the
// filters as the server read them); OpenSSL's view of the certificates and CRLs is the check of
// the values.
#include <QApplication>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <ldap.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ControlTestUtil.h"
#include "CrlTestUtil.h"
#include "EngineTestUtil.h"
#include "FloodLdapServer.h"
#include "VORTLDAP.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/VORT_Error.h"
#include "cryptoctlCtrl.h"
#include "testsupport/BridgeTestSupport.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/TestLdap.h"
#include "testsupport/TestPki.h"
#include "vort/ui/UiService.h"

namespace {

using cryptoctl_test::FloodLdapServer;
using cryptoctl_test::MakeCrl;
using cryptoctl_test::SerialText;
using vort::test::AuthorityCa;
using vort::test::PkiEntity;
using vort::test::TestLdap;
using Bytes = std::vector<uint8_t>;

// Keeps the length, so DER with zero bytes in it goes through whole into LDIF lines and
// comparisons.
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string Lower(std::string s) {
    // tolower is defined only for values of unsigned char and EOF; a negative char passed straight
    // in would be undefined.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const AuthorityCa& Ca() { return AuthorityCa::Get(); }

// A user entry "cn=<cn>,c=cn" with the given attribute lines.
std::string User(const std::string& cn, const std::string& lines) {
    // The blank line at the end closes the LDIF record, which is what lets entries be joined with
    // +. The lines handed in must therefore end with a line end of their own.
    return "dn: cn=" + cn + ",c=cn\nobjectClass: qorUser\ncn: " + cn + "\n" + lines + "\n";
}

// The value is DER, so it goes in as a binary line under the attribute's ";binary" option.
std::string Cert(const PkiEntity& e) { return TestLdap::BinaryLine("userCertificate;binary", Str(e.der)); }
// The uid is the certificate's serial in lower case, while the tests search with SerialText's own
// spelling.
std::string Uid(const PkiEntity& e) { return "uid: " + Lower(SerialText(e.der)) + "\n"; }

// Wang Wu's entry: his signing certificate first in the lists, its value second among the values.
std::string WangWu() {
    // The lists run in parallel: index i of uid, qorusertype, qoruserstatus and qorcertpos
    // describes one certificate, and qorcertpos says which userCertificate value it is. The
    // signing certificate has index 0: type 102, status 5, position 1, so the second value. The
    // encryption certificate has index 1: type 104, status 6, position 0. A mix-up of list index
    // and value position thus shows up as the wrong certificate.
    return User("wangwu", TestLdap::BinaryLine("qordn", "CN=王五,O=测试") + Uid(Ca().sign) + Uid(Ca().enc) +
                              "qorusertype: 102,104\nqoruserstatus: 5,6\nqorcertpos: 1,0\nmail: wang@example.cn\n" +
                              Cert(Ca().enc) + Cert(Ca().sign));
}

std::string CaEntry(const std::string& rootLine) {
    // A rootLine from BinaryLine leaves a blank line that closes the record. One without its own
    // line end, such as "description: no certificate", does not, so such an entry can only stand
    // last in the LDIF.
    return std::string("dn: ") + TestLdap::kCaBase + "\nobjectClass: applicationProcess\nobjectClass: pkiCA\ncn: VORT\n" +
           rootLine + "\n";
}

// The entry lies below the CA's entry, so CaEntry comes first in the LDIF. The attribute's name is
// a parameter so that a test can spell it in another case.
std::string CrlEntry(const Bytes& crl, const char* attribute = "certificateRevocationList;binary") {
    return std::string("dn: cn=crl,") + TestLdap::kCaBase + "\nobjectClass: applicationProcess\nobjectClass: pkiCA\ncn: crl\n" +
           TestLdap::BinaryLine(attribute, Str(crl)) + "\n";
}

std::string Directory() {
    // The CRL revokes the signing certificate only; RootAndCrlFromTheDirectory depends on
    // signAlone not being in it.
    return WangWu() + CaEntry(TestLdap::BinaryLine("cACertificate;binary", Str(Ca().root.der))) +
           CrlEntry(MakeCrl(Ca().root, {&Ca().sign}));
}

// A filter of exactly n characters that matches Wang Wu's entry.
std::string Padded(size_t n) {
    const std::string head = "(|(cn=wangwu)(cn=", tail = "))";
    // The head has 17 characters and the tail 2, so Padded(2000) puts 1981 times 'x' between them.
    // n must be at least 19, or the unsigned subtraction wraps round. The first branch of the "or"
    // does the matching, the padded one matches nobody.
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
    // The steady clock does not jump when the system time is set, so the time limits in the tests
    // hold.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Fixture with a fresh control and a server object for each test. The server does not run until
// the test calls Serve, so tests can look at the control or the client without one.
class LdapTest : public vort::comtest::ComTest {
protected:
    static void SetUpTestSuite() { vort::comtest::EnsureQApplication(); }
    void SetUp() override {
        ComTest::SetUp();
        // If this fails, the test body is skipped but TearDown still runs, which is why that
        // checks dispatch_ for null.
        ASSERT_EQ(CcryptoctlCtrl::Create(nullptr, IID_IDispatch, reinterpret_cast<void**>(&dispatch_)), S_OK);
        // ctl_ is a second view of the same object and holds no reference; the one reference is
        // dispatch_'s, released in TearDown.
        ctl_ = static_cast<CcryptoctlCtrl*>(dispatch_);
    }
    void TearDown() override {
        // The control goes first, while its server may still be up; then pending Qt events run,
        // before the base class takes its environment down.
        if (dispatch_ != nullptr) dispatch_->Release();
        ldap_.Stop();
        QApplication::processEvents();
        ComTest::TearDown();
    }

    // A failed ASSERT leaves only this helper, and the test body runs on. A test that has to stop
    // as well wraps the call in ASSERT_NO_FATAL_FAILURE, as the callers of Pause do.
    void Serve(const std::string& ldif) { ASSERT_TRUE(ldap_.Start(ldif)); }
    // A client bound to the test server.
    void Bind(CVORTLDAP& client) {
        ASSERT_EQ(client.Connect(ldap_.host().c_str(), static_cast<std::uint32_t>(ldap_.port())), 1)
            << client.getErrorCode() << "\n" << ldap_.Log();
    }
    // getErrorCode is unsigned; the cast back lets tests compare with codes such as -6001.
    std::int32_t Code(const CVORTLDAP& c) const { return static_cast<std::int32_t>(c.getErrorCode()); }
    // Stops the server and waits until it has stopped (the signal is sent before its threads stop,
    // and a thread still running meanwhile would answer).
    void Pause() {
        // A stopped process keeps its sockets, and the kernel still completes new TCP connections
        // for it. To a client this is a server that accepts and says nothing.
        ASSERT_EQ(kill(ldap_.pid(), SIGSTOP), 0);
        int status = 0;
        // WUNTRACED makes waitpid return for a stopped child too. It works because slapd is a
        // child of this process; had slapd exited instead, WIFSTOPPED would be false and the test
        // would fail here.
        ASSERT_EQ(waitpid(ldap_.pid(), &status, WUNTRACED), ldap_.pid());
        ASSERT_TRUE(WIFSTOPPED(status));
    }

    long Code() { return ctl_->GetErrorCode(); }
    std::string Message() {
        const char* m = ctl_->ErrorRecord()->GetLastErrorMessage();
        // The text counts only while the record holds an error; otherwise the result is "".
        // FromAnsi converts it, so tests can compare with the UTF-8 literals of this file.
        return m != nullptr && ctl_->ErrorRecord()->GetLastErrorType() != VORT_ERROR_TYPE_NONE ? vort::ui::FromAnsi(m) : "";
    }
    std::string ReadCert(const std::string& serial, long port = -1) {
        // A negative port stands for the running server's. Tests that stop the server pass the
        // port they noted before.
        return cryptoctl::test::Text(ctl_->ReadCertFromLdap(serial.c_str(), ldap_.host().c_str(), port < 0 ? ldap_.port() : port));
    }
    std::uint32_t Port() const { return static_cast<std::uint32_t>(ldap_.port()); }

    TestLdap ldap_;
    IDispatch* dispatch_ = nullptr;
    CcryptoctlCtrl* ctl_ = nullptr;
};

// ---- The client ---------------------------------------------------------------------------------------

TEST_F(LdapTest, CertificateBySerialWithTypeAndStatusOverAVersion3AnonymousBind) {
    Serve(Directory());
    CVORTLDAP client;
    Bind(client);
    struct Case {
        const PkiEntity* cert;
        std::int32_t type, status;
        const char* why;
    } cases[] = {
        {&Ca().sign, 102, 5, "first in the lists, second among the values"},
        {&Ca().enc, 104, 6, "second in the lists, first among the values"},
    };
    for (const Case& c : cases) {
        // Set anew in each round, so that values left by the first certificate cannot pass for the
        // second's.
        std::uint32_t n = 0;
        std::int32_t type = 0, status = 0;
        // The page's serial in upper case finds the uid kept in lower case.
        unsigned char* der = client.getCertificate(SerialText(c.cert->der).c_str(), &n, &type, &status, 10);
        ASSERT_NE(der, nullptr) << c.why << " " << Code(client);
        EXPECT_EQ(Bytes(der, der + n), c.cert->der) << c.why;
        EXPECT_EQ(type, c.type) << c.why;
        EXPECT_EQ(status, c.status) << c.why;
        EXPECT_EQ(Code(client), 0);
        CVORTLDAP::FreeMem(der);
    }
    // The log is read after the client has gone, when its whole conversation with the server is
    // over.
    client.DisConnect();
    const std::string log = ldap_.Log();
    EXPECT_NE(log.find("do_bind: v3 anonymous bind"), std::string::npos) << log;
    // Method 128 is LDAP_AUTH_SIMPLE (0x80); a simple bind with an empty DN is an anonymous one.
    EXPECT_NE(log.find("BIND dn=\"\" method=128"), std::string::npos);
    // slapd logs this text for a client that asks for protocol version 2.
    EXPECT_EQ(log.find("historical protocol version"), std::string::npos);
    EXPECT_NE(log.find("filter=\"(&(objectClass=qorUser)(uid=" + Lower(SerialText(Ca().sign.der)) + "))\""),
              std::string::npos)
        << log;
}

TEST_F(LdapTest, TheEntryRecordHoldsTheListsAndTheConvertedTexts) {
    Serve(WangWu() + User("other", "uid: 01\nqorusertype: 4\n"));
    CVORTLDAP client;
    Bind(client);
    // An empty filter finds all user entries below the base, here both.
    ASSERT_EQ(client.SearchCertificate("c=cn", "", 10), 1);
    EXPECT_EQ(client.getEntriesCount(), 2);
    CLdapCertEntry e;
    std::vector<std::string> cns;
    for (int r = client.getFirstEntry(&e); r == 1; r = client.getNextEntry(&e)) {
        cns.push_back(e.GetCN());
        // A server may return entries in any order, so the entry is picked by its CN; "other" is
        // only counted.
        if (e.GetCN() != "wangwu") continue;
        EXPECT_EQ(e.GetCount(), 2u);
        EXPECT_EQ(e.GetValueCount(), 2u);
        EXPECT_EQ(vort::ui::FromAnsi(e.GetDN()), "CN=王五,O=测试") << "UTF-8 in the directory, GBK in the record";
        EXPECT_EQ(e.GetMail(), "wang@example.cn");
        // The moves return the new index, or -1 when there is no such certificate; the getters
        // then read the lists at that index.
        EXPECT_EQ(e.MoveFirst(), 0);
        EXPECT_EQ(e.GetUserType(), 102);
        EXPECT_EQ(e.MoveNext(), 1);
        EXPECT_EQ(e.GetUserStatus(), 6);
        EXPECT_EQ(e.GetCertPos(), 0);
        EXPECT_EQ(e.MoveNext(), -1) << "past the last certificate";
        EXPECT_EQ(e.MoveTo(2), -1);
        std::uint32_t n = 0;
        // The two failed moves left the cursor at index 1. Its position is 0, so this is the first
        // value, the encryption certificate.
        const unsigned char* der = e.GetCertificate(&n);
        ASSERT_NE(der, nullptr);
        EXPECT_EQ(Bytes(der, der + n), Ca().enc.der);
        // FindUid returns the index in the uid list and does not mind the case of the letters: the
        // serial is given as SerialText writes it, the uid is kept in lower case.
        EXPECT_EQ(e.FindUid(SerialText(Ca().sign.der).c_str()), 0);
        EXPECT_EQ(e.FindUid("ff"), -1);
    }
    EXPECT_EQ(cns.size(), 2u);
    // getNextEntry returns 0 both at the end and on a failure; the code tells them apart, and 0
    // here means a complete walk.
    EXPECT_EQ(Code(client), 0) << "the walk ended with the search's own result";
    EXPECT_EQ(client.getNextEntry(&e), 0) << "again after the end, nothing released is touched";
    EXPECT_EQ(client.getFirstEntry(&e), 0);
}

TEST_F(LdapTest, FiltersAreWrappedAndBounded) {
    Serve(WangWu());
    CVORTLDAP client;
    // Searched before Bind on purpose: a client without a connection has to fail with a code of
    // its own.
    EXPECT_EQ(client.SearchCertificate("c=cn", "", 10), 0);
    EXPECT_EQ(Code(client), -6001) << "no connection";
    Bind(client);
    EXPECT_EQ(client.SearchCertificate("", "cn=wangwu", 10), 0);
    EXPECT_EQ(Code(client), -6002) << "no base";
    // The filter is joined to the object class with "&". A bare "cn=wangwu" gets parentheses,
    // "(cn=wangwu)" is not given a second pair, and an empty filter leaves the object class alone.
    // Where logged is null, only the result and the count are checked.
    struct Case {
        std::string filter;
        int result, entries;
        const char* logged;
    } cases[] = {
        {"cn=wangwu", 1, 1, "filter=\"(&(objectClass=qorUser)(cn=wangwu))\""},
        {"(cn=wangwu)", 1, 1, "filter=\"(&(objectClass=qorUser)(cn=wangwu))\""},
        {"", 1, 1, "filter=\"(objectClass=qorUser)\""},
        {"(|(cn=nobody)(mail=wang@example.cn))", 1, 1, "(mail=wang@example.cn)"},
        {Padded(2000), 1, 1, nullptr},
        {vort::ui::ToAnsi("qordn=CN=王五,O=测试"), 1, 1, nullptr},  // GBK from the page, UTF-8 to the server
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client.SearchCertificate("c=cn", c.filter.c_str(), 10), c.result) << c.filter;
        EXPECT_EQ(client.getEntriesCount(), c.entries) << c.filter;
        if (c.logged != nullptr) {
            EXPECT_NE(ldap_.Log().find(c.logged), std::string::npos) << c.logged;
        }
    }
    // The bound applies to the caller's text before it is wrapped: 2000 characters passed above,
    // one more is a parameter error, -6002.
    const std::string tooLong = Padded(2001);
    EXPECT_EQ(client.SearchCertificate("c=cn", tooLong.c_str(), 10), 0) << "2001 characters";
    EXPECT_EQ(Code(client), -6002);
    // 0xFF starts no GBK character, so the conversion to UTF-8 fails and the search with it.
    EXPECT_EQ(client.SearchCertificate("c=cn", "cn=\xFF\xFF", 10), 0) << "no GBK text";
    EXPECT_EQ(Code(client), -6001);
    // The text opens with a parenthesis that it does not close; the code is the LDAP library's own
    // filter error.
    EXPECT_EQ(client.SearchCertificate("c=cn", "(cn=wangwu", 10), 0) << "not a filter";
    EXPECT_EQ(Code(client), LDAP_FILTER_ERROR);
}

TEST_F(LdapTest, SerialNumbersAreEscapedValuesNeverFilters) {
    // An entry whose uid is literally "*" tells the two readings apart: as a value, "*" finds this
    // entry alone; as a wildcard it would match Wang Wu's too.
    Serve(WangWu() + User("star", "uid: *\nqorusertype: 4\nqorcertpos: 0\n" + Cert(Ca().signAlone)));
    CVORTLDAP client;
    Bind(client);
    // Put in unescaped, "*)(uid=*" would give "(uid=*)(uid=*)", a filter of other structure than a
    // single comparison. In "a\2a" the backslash itself is escaped to \5C, so the server does not
    // read \2a as an escaped asterisk.
    struct Case {
        const char* serial;
        const char* logged;
    } cases[] = {
        {"*)(uid=*", "(uid=\\2A\\29\\28uid=\\2A)"},
        {"*", "(uid=\\2A)"},
        {"x)(objectclass=*", "(uid=x\\29\\28objectclass=\\2A)"},
        {"a\\2a", "(uid=a\\5C2a)"},
    };
    for (const Case& c : cases) {
        std::uint32_t n = 0;
        std::int32_t type = 0;
        // The status pointer may be null, and an entry without qoruserstatus is still served.
        unsigned char* der = client.getCertificate(c.serial, &n, &type, nullptr, 10);
        if (std::string(c.serial) == "*") {
            // The entry whose uid really is "*" is the one found, and only it.
            ASSERT_NE(der, nullptr);
            EXPECT_EQ(Bytes(der, der + n), Ca().signAlone.der);
            EXPECT_EQ(type, 4);
        } else {
            EXPECT_EQ(der, nullptr) << c.serial;
            EXPECT_EQ(Code(client), CVORTLDAP::kQorError) << c.serial;
        }
        CVORTLDAP::FreeMem(der);
        const std::string log = ldap_.Log();
        // Both sides are put in lower case because the hex digits of an escape may be written
        // either way, \2A or \2a.
        EXPECT_NE(Lower(log).find(Lower(c.logged)), std::string::npos) << c.serial << "\n" << log;
    }
    // The length 11 is given because the text has a zero byte in it; built from the literal alone,
    // the string would end before "\0f".
    EXPECT_EQ(CVORTLDAP::EscapeFilterValue(std::string("a*b(c)d\\e\0f", 11)), "a\\2ab\\28c\\29d\\5ce\\00f");
}

TEST_F(LdapTest, NumberListsAcceptDigitsAndCommasOnly) {
    // Items are what stands between commas, and an empty one counts as 0: "1,,2" gives 1, 0, 2 and
    // "3," gives 3, 0. Only the wholly empty text has no items.
    struct Case {
        std::string text;
        bool ok;
        std::vector<std::int32_t> items;
        const char* why;
    } cases[] = {
        {"1,,2", true, {1, 0, 2}, "an empty item counts as 0"},
        {"7", true, {7}, "one number"},
        {"3,", true, {3, 0}, "an empty last item"},
        {"", true, {}, "no items"},
        {"1,a", false, {}, "a letter"},
        {"-1", false, {}, "a sign"},
        {"+1", false, {}, "a sign"},
        {"1, 2", false, {}, "a blank"},
        {"2147483647", true, {2147483647}, "the largest 32-bit number"},
        {"2147483648", false, {}, "beyond 32 bits"},
    };
    for (const Case& c : cases) {
        // The 99 is there to be removed: a refused text has to leave the list empty, not with old
        // or half-read items.
        std::vector<std::int32_t> out{99};
        EXPECT_EQ(CLdapCertEntry::ParseNumberList(c.text, out), c.ok) << c.why;
        EXPECT_EQ(out, c.items) << c.why;
    }
    std::string list = "1";
    // The loop adds 2047 items to the first one, which makes 2048, the most a list may have.
    for (int i = 1; i < 2048; ++i) list += ",1";
    std::vector<std::int32_t> out;
    EXPECT_TRUE(CLdapCertEntry::ParseNumberList(list, out));
    EXPECT_EQ(out.size(), 2048u);
    EXPECT_FALSE(CLdapCertEntry::ParseNumberList(list + ",1", out)) << "2049 items";
}

TEST_F(LdapTest, BadUserEntriesFailWithTheirCodes) {
    // 3000 items are above the 2048 that ParseNumberList takes.
    std::string bigList = "102";
    for (int i = 1; i < 3000; ++i) bigList += ",102";
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string megabyte(1 << 20, '\0');
    for (char& c : megabyte) c = static_cast<char>(rng());
    // 0x30 is the DER tag of a SEQUENCE, with which a certificate also begins; a look at the first
    // byte alone would not refuse this value.
    megabyte[0] = 0x30;
    // Two kinds of failure: 15000 where the lists or the values do not fit together, -6001 where
    // the lists lead to a value but that is no certificate.
    struct Case {
        std::string serial, lines;
        std::int32_t code;
        const char* why;
    } cases[] = {
        {"a1", "qoruserstatus: 5\nqorcertpos: 0\n" + Cert(Ca().sign), 15000, "no qorusertype"},
        {"a2", "qorusertype: 1,a\nqorcertpos: 0\n" + Cert(Ca().sign), 15000, "a letter in the types"},
        {"a3", "qorusertype: 102\nqorcertpos: -0\n" + Cert(Ca().sign), 15000, "a sign in the positions"},
        {"a4", "qorusertype: 102\nqoruserstatus: 5 \nqorcertpos: 0\n" + Cert(Ca().sign), 15000, "a blank in the statuses"},
        {"a5", "qorusertype: " + bigList + "\nqorcertpos: 0\n" + Cert(Ca().sign), 15000, "3000 types"},
        {"a6", "qorusertype: 102\nqorcertpos: 1\n" + Cert(Ca().sign), 15000, "a position beyond the values"},
        {"a7", "qorusertype: 102\nqorcertpos: 0\n", 15000, "no certificate values"},
        {"a8", "qorusertype: 102\n" + Cert(Ca().sign), 15000, "no positions"},
        {"a9", "qorusertype: 102\nqorcertpos: 0\n" + TestLdap::BinaryLine("userCertificate;binary", "not DER"), -6001,
         "a value that is no certificate"},
        {"aa", "qorusertype: 102\nqorcertpos: 0\n" + TestLdap::BinaryLine("userCertificate;binary", megabyte), -6001,
         "1 MiB that is no certificate"},
        {"ab", "qorusertype: 102\nqorcertpos: 0\n" + Cert(Ca().sign), 15000, "the serial is not the entry's uid"},
    };
    std::string ldif;
    int i = 0;
    for (const Case& c : cases) {
        // Entry "ab" has its serial as the second uid, index 1, while its type and position lists
        // have one item each. The search finds the entry, but there is no type or position for
        // that index.
        const std::string uid = c.serial == "ab" ? "uid: zz\nuid: ab\n" : "uid: " + c.serial + "\n";
        // The running number keeps the DNs apart; slapd takes no two entries with the same DN.
        ldif += User("bad" + std::to_string(i++), uid + c.lines);
    }
    Serve(ldif);
    CVORTLDAP client;
    Bind(client);
    for (const Case& c : cases) {
        // 77 stands for an old value: a failed fetch has to set the length to 0, not leave it.
        std::uint32_t n = 77;
        unsigned char* der = client.getCertificate(c.serial.c_str(), &n, nullptr, nullptr, 10);
        EXPECT_EQ(der, nullptr) << c.why;
        EXPECT_EQ(n, 0u) << c.why;
        EXPECT_EQ(Code(client), c.code) << c.why;
        CVORTLDAP::FreeMem(der);
    }
    std::uint32_t n = 0;
    EXPECT_EQ(client.getCertificate("", &n, nullptr, nullptr, 10), nullptr);
    EXPECT_EQ(Code(client), -6002) << "an empty serial";
    EXPECT_EQ(client.getCertificate("nobody", &n, nullptr, nullptr, 10), nullptr);
    EXPECT_EQ(Code(client), 15000) << "no entry: a failure with a code, never 0";
    EXPECT_STREQ(client.getErrorMsg(), "QOR System Error!");
}

TEST_F(LdapTest, TheAuthoritysRootAndCrl) {
    CVORTLDAP offline;
    std::uint32_t n = 0;
    // Without a connection the two fetches fail with different codes: -1 for the root, -392 for
    // the CRL.
    EXPECT_EQ(offline.getVortRootCert(&n, 10), nullptr);
    EXPECT_EQ(Code(offline), -1);
    EXPECT_EQ(offline.getVortCRL(&n, 10), nullptr);
    EXPECT_EQ(Code(offline), -392);
    // 4294967296 - 392 = 4294966904.
    EXPECT_EQ(offline.getErrorCode(), 4294966904u) << "-392 as an unsigned 32-bit value";

    // Made once and used both in the LDIF and in the comparison below, so the same bytes are on
    // both sides.
    const Bytes crl = MakeCrl(Ca().root, {&Ca().sign});
    // The fetch needs exactly one entry with CN=VORT, so the copy with a second cn makes it fail.
    // With an empty directory the base is missing and the server's own code comes through. In the
    // last case the root and the CRL are swapped, which shows that each value is parsed as its own
    // kind.
    struct Case {
        std::string ldif;
        bool root, crl;
        std::int32_t rootCode, crlCode;
        const char* why;
    } cases[] = {
        {CaEntry(TestLdap::BinaryLine("cACertificate;binary", Str(Ca().root.der))) + CrlEntry(crl), true, true, 0, 0,
         "both"},
        {CaEntry(TestLdap::BinaryLine("CACERTIFICATE;BINARY", Str(Ca().root.der))), true, false, 0, 15000,
         "the attribute's name in another case; no CRL entry"},
        {CaEntry(TestLdap::BinaryLine("cACertificate;binary", Str(Ca().root.der))) +
             CrlEntry(crl, "CERTIFICATEREVOCATIONLIST;BINARY"),
         true, true, 0, 0, "the CRL attribute's name in another case"},
        {CaEntry("description: no certificate"), false, false, 15000, 15000, "no root attribute"},
        {CaEntry(TestLdap::BinaryLine("cACertificate;binary", Str(Ca().root.der))) + std::string("dn: cn=copy,") +
             TestLdap::kCaBase + "\nobjectClass: applicationProcess\ncn: copy\ncn: VORT\n\n",
         false, false, 15000, 15000, "two entries match CN=VORT"},
        {"", false, false, LDAP_NO_SUCH_OBJECT, LDAP_NO_SUCH_OBJECT, "no CA entry at all"},
        {CaEntry(TestLdap::BinaryLine("cACertificate;binary", Str(crl))) + CrlEntry(Ca().root.der), false, false, -6001,
         -6001, "each value is the other kind"},
    };
    for (const Case& c : cases) {
        // Each case has its own directory, so the server is started afresh here and stopped at the
        // end of the round, with a new client in between.
        Serve(c.ldif);
        CVORTLDAP client;
        Bind(client);
        unsigned char* der = client.getVortRootCert(&n, 10);
        EXPECT_EQ(der != nullptr, c.root) << c.why;
        if (der != nullptr) {
            EXPECT_EQ(Bytes(der, der + n), Ca().root.der) << c.why;
        }
        // The client keeps the code of its latest call only, so it is read before getVortCRL
        // follows.
        EXPECT_EQ(Code(client), c.rootCode) << c.why;
        CVORTLDAP::FreeMem(der);
        der = client.getVortCRL(&n, 10);
        EXPECT_EQ(der != nullptr, c.crl) << c.why;
        if (der != nullptr) {
            EXPECT_EQ(Bytes(der, der + n), crl) << c.why;
        }
        EXPECT_EQ(Code(client), c.crlCode) << c.why;
        CVORTLDAP::FreeMem(der);
        ldap_.Stop();
    }
}

TEST_F(LdapTest, ConnectRefusesWhatIsNoServerAndReportsCodesUnsigned) {
    CVORTLDAP client;
    // These two are turned down before any code is set, so the client still reports 0.
    EXPECT_EQ(client.Connect("", 389), 0);
    EXPECT_EQ(client.Connect("127.0.0.1", 0), 0);
    EXPECT_EQ(client.getErrorCode(), 0u) << "empty host and port 0 keep the code";
    // Host texts that would mean more than one plain host name: a second URL after a blank, a
    // scheme of their own, the path and scope parts of a URL, and a byte outside ASCII. 4294967296
    // - 391 = 4294966905.
    for (const char* host : {"127.0.0.1 ldap://192.0.2.1", "ldaps://127.0.0.1", "127.0.0.1/??sub", "h\xE4st"}) {
        EXPECT_EQ(client.Connect(host, 389), 0) << host;
        EXPECT_EQ(client.getErrorCode(), 4294966905u) << host << ": -391 unsigned";
    }
    // A port has 16 bits, so 65535 is the largest.
    EXPECT_EQ(client.Connect("127.0.0.1", 70000), 0);
    EXPECT_EQ(static_cast<std::int32_t>(client.getErrorCode()), -391);
    int version = 0;
    // The options can be asked for although no connection was made.
    EXPECT_EQ(client.getProtocolVersion(&version), 1);
    EXPECT_EQ(client.getOption(0x7fff, &version), 0) << "an option the library does not know";
    EXPECT_NE(client.getErrorCode(), 0u);
}

TEST_F(LdapTest, AServerKilledOrStoppedInTheMiddleEndsTheCallWithinItsTimeOut) {
    Serve(Directory());
    {
        CVORTLDAP client;
        Bind(client);
        // Stopping slapd first makes sure that the search is still waiting when the kill comes; a
        // running server might have answered by then.
        ASSERT_NO_FATAL_FAILURE(Pause());
        // The pid is captured by value, so the thread does not touch the fixture. SIGKILL also
        // ends a stopped process.
        std::thread killer([pid = ldap_.pid()] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            kill(pid, SIGKILL);
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.SearchCertificate("c=cn", "", 30), 0);
        // Joined before the block ends: destroying a thread that can still be joined ends the
        // program.
        killer.join();
        // Far below the 30 seconds of the search, so what ended it was the broken connection and
        // not the time-out.
        EXPECT_LT(SecondsSince(start), 10.0);
        EXPECT_EQ(Code(client), LDAP_SERVER_DOWN);
    }
    // The first server is dead; Stop clears up after it before the next one starts.
    ldap_.Stop();
    Serve(Directory());
    CVORTLDAP client;
    Bind(client);
    ASSERT_NO_FATAL_FAILURE(Pause());
    const auto start = std::chrono::steady_clock::now();
    // Here nobody kills the server and the connection stays open, so only the time-out of 2
    // seconds can end the search. The limit of 6 seconds leaves room for a slow machine.
    EXPECT_EQ(client.SearchCertificate("c=cn", "", 2), 0) << "a server that never answers";
    EXPECT_LT(SecondsSince(start), 6.0);
    EXPECT_EQ(Code(client), LDAP_TIMEOUT);
}

TEST_F(LdapTest, TheFixtureNeverHangsATest) {
    TestLdap broken;
    const auto start = std::chrono::steady_clock::now();
    // The schema has no such object class, so slapadd refuses the entry. The result is kept
    // instead of asserted, since the failure is what is expected and its text is looked at.
    const ::testing::AssertionResult r = broken.Start("dn: cn=x,c=cn\nobjectClass: noSuchClass\ncn: x\n\n");
    EXPECT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("slapadd failed"), std::string::npos) << r.message();
    TestLdap stopped;
    ASSERT_TRUE(stopped.Start(""));
    // Folder and pid are noted now, because Stop sets the pid to -1.
    const std::string folder = stopped.folder();
    const pid_t pid = stopped.pid();
    ASSERT_GT(pid, 0);
    // A stopped process does not act on a polite request to end, so Stop has to cope with a server
    // that does not react.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    stopped.Stop();
    EXPECT_LT(SecondsSince(start), 20.0);
    EXPECT_EQ(stopped.pid(), -1);
    // Signal 0 only asks whether the process exists. A dead child that nobody waited for would
    // still be found, so -1 also shows that Stop has reaped it.
    EXPECT_EQ(kill(pid, 0), -1) << "no server left, and reaped";
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// ---- The control's methods --------------------------------------------------------------------------

TEST_F(LdapTest, ReadCertFromLdapGivesBase64LinesAndTheDirectoryValues) {
    Serve(Directory());
    const std::string text = ReadCert(SerialText(Ca().sign.der));
    ASSERT_FALSE(text.empty()) << Code() << " " << Message();
    EXPECT_EQ(Code(), 0);
    // The length is that of the Base64 text with its line ends, not that of the DER.
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(text.size()));
    EXPECT_EQ(cryptoctl::test::Unb64(text), Str(Ca().sign.der));
    // Lines of 64 characters separated by CR LF, none after the last.
    size_t at = 0, lines = 0;
    // Each round checks one full line and sets "at" behind its CR LF; after the loop "at" is the
    // start of the last line, which may be shorter.
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2, ++lines) EXPECT_EQ(end - at, 64u);
    EXPECT_GT(lines, 0u);
    EXPECT_LE(text.size() - at, 64u);
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(ctl_->ReturnCertType(), 102);
    EXPECT_EQ(ctl_->ReturnCertStatus(), 5);
    // The second fetch has to replace the type and status of the first.
    ASSERT_FALSE(ReadCert(SerialText(Ca().enc.der)).empty());
    EXPECT_EQ(ctl_->ReturnCertType(), 104);
    EXPECT_EQ(ctl_->ReturnCertStatus(), 6);
    EXPECT_NE(ldap_.Log().find("do_bind: v3 anonymous bind"), std::string::npos);
}

TEST_F(LdapTest, ReadCertFromLdapFailures) {
    // This entry has one certificate value but gives position 3, so the search succeeds and the
    // reading of the entry fails.
    Serve(Directory() + User("faulty", "uid: f1\nqorusertype: 4\nqorcertpos: 3\n" + Cert(Ca().signAlone)));
    // Both -6002 cases differ in their message: the empty serial is a parameter error of the
    // control itself, while the serial of 2000 characters carries the message of a failed query.
    struct Case {
        std::string serial;
        long code;
        const char* message;
        const char* why;
    } cases[] = {
        {"", -6002, "参数错误", "an empty serial, before any connection"},
        {"*)(uid=*", 15000, "从LDAP服务器查询证书失败", "a filter for everything is only a value"},
        {"*", 15000, "从LDAP服务器查询证书失败", "a wildcard is only a value"},
        {"F1", 15000, "从LDAP服务器查询证书失败", "a position beyond the values"},
        {std::string(2000, 'A'), -6002, "从LDAP服务器查询证书失败", "a serial of 2000 characters"},
    };
    for (const Case& c : cases) {
        // A mark that no fetch here would set; still finding 11 afterwards shows that the failed
        // call left the type alone.
        ctl_->Engine()->CertType = 11;
        // The log grows over all cases, so its length is noted and only what is added later is
        // searched for a bind.
        const size_t accepted = ldap_.Log().size();
        EXPECT_EQ(ReadCert(c.serial), "") << c.why;
        // Code and message are read before ReturnCertType, because the number getters clear the
        // error record; TypeAndStatusTexts shows that.
        EXPECT_EQ(Code(), c.code) << c.why;
        EXPECT_EQ(Message(), c.message) << c.why;
        EXPECT_EQ(ctl_->ReturnCertType(), 11) << c.why << ": a failed fetch changes nothing";
        if (c.serial.empty()) {
            EXPECT_EQ(ldap_.Log().find("BIND", accepted), std::string::npos) << "no connection";
        }
    }
}

TEST_F(LdapTest, TypeAndStatusTexts) {
    // Types and statuses are separate tables: 4 has a type text and no status text, 3 the other
    // way round. A number without a text gives "" and not an error.
    struct Case {
        long code;
        const char* type;
        const char* status;
    } cases[] = {
        {4, "基本CA单证书", ""},         {3, "", "新申请(证书未下载)"}, {5, "基本CA双证书", "证书使用中"},
        {6, "", "证书注销"},             {102, "个人身份证书", ""},     {105, "", ""},
        {110, "Kestra个人身份证书", ""}, {127, "国家根CA测试", ""},     {-1, "", ""},
    };
    // They leave the error record alone.
    EXPECT_EQ(ctl_->ReadCertFromLdap("", "", 0), nullptr);
    for (const Case& c : cases) {
        EXPECT_EQ(vort::ui::FromAnsi(cryptoctl::test::Text(ctl_->ReturnCertTypeStr(c.code))), c.type) << c.code;
        EXPECT_EQ(vort::ui::FromAnsi(cryptoctl::test::Text(ctl_->ReturnCertStatusStr(c.code))), c.status) << c.code;
    }
    EXPECT_EQ(Code(), -6002);
    EXPECT_EQ(ctl_->ReturnCertType(), 0) << "nothing fetched yet";
    EXPECT_EQ(ctl_->ReturnCertStatus(), 0);
    // Unlike the text lookups, ReturnCertType and ReturnCertStatus count as successful calls and
    // set the code back to 0.
    EXPECT_EQ(Code(), 0);
}

TEST_F(LdapTest, RootAndCrlFromTheDirectory) {
    Serve(Directory());
    const std::string root = cryptoctl::test::Text(ctl_->ReadRootCertFromLdap(ldap_.host().c_str(), ldap_.port()));
    EXPECT_EQ(cryptoctl::test::Unb64(root), Str(Ca().root.der));
    EXPECT_EQ(ctl_->RootCertCount(), ctl_->RootCertCount()) << "nothing is loaded";
    // Slot 0 gets the certificate that the directory's CRL revokes, slot 1 one that it does not
    // list.
    ASSERT_EQ(ctl_->Engine()->SetCert(Ca().sign.der.data(), static_cast<std::uint32_t>(Ca().sign.der.size()), 0), 0);
    ASSERT_EQ(ctl_->Engine()->SetCert(Ca().signAlone.der.data(), static_cast<std::uint32_t>(Ca().signAlone.der.size()), 1), 0);
    const std::string crl = cryptoctl::test::Text(ctl_->ReadCRLFromLdap(ldap_.host().c_str(), ldap_.port()));
    ASSERT_FALSE(crl.empty()) << Message();
    EXPECT_EQ(crl, cryptoctl::test::Text(ctl_->ExportCRL())) << "the CRL is the current one";
    // 1 means revoked, 0 not revoked; no CRL was loaded by hand, so the answer comes from the
    // fetched one.
    EXPECT_EQ(ctl_->CRLVerifyCert(0), 1) << "revoked by the directory's CRL";
    EXPECT_EQ(ctl_->CRLVerifyCert(1), 0);
}

TEST_F(LdapTest, AFailedRootFetchGivesNoTextAndItsCode) {
    struct Case {
        std::string ldif;
        long code;
        const char* why;
    } cases[] = {
        {CaEntry("description: no certificate"), 15000, "no root attribute"},
        {CaEntry(TestLdap::BinaryLine("cACertificate;binary", Str(MakeCrl(Ca().root, {})))), -6001, "a value that is no certificate"},
    };
    for (const Case& c : cases) {
        Serve(c.ldif);
        // The same control serves both cases, so the code and message have to be set anew by each
        // failure.
        EXPECT_EQ(ctl_->ReadRootCertFromLdap(ldap_.host().c_str(), ldap_.port()), nullptr) << c.why;
        EXPECT_EQ(Code(), c.code) << c.why;
        EXPECT_EQ(Message(), "从LDAP服务器查询证书失败") << c.why;
        EXPECT_EQ(ctl_->ReadDataLength(), 0) << c.why;
        ldap_.Stop();
    }
}

TEST_F(LdapTest, AFailedCrlFetchKeepsTheCurrentCrl) {
    const Bytes loaded = MakeCrl(Ca().root, {});
    // A CRL without entries is loaded first, so that there is a current one to lose.
    ASSERT_EQ(ctl_->InitCRL(cryptoctl::test::B64(Str(loaded)).c_str()), 0);
    // The CRL attribute holds the root certificate: the fetch gets a value, and only parsing it as
    // a CRL fails.
    Serve(CaEntry(TestLdap::BinaryLine("cACertificate;binary", Str(Ca().root.der))) + CrlEntry(Ca().root.der));
    EXPECT_EQ(ctl_->ReadCRLFromLdap(ldap_.host().c_str(), ldap_.port()), nullptr);
    EXPECT_EQ(Code(), -6001);
    EXPECT_EQ(Message(), "从LDAP服务器查询CRL失败");
    EXPECT_EQ(cryptoctl::test::Unb64(cryptoctl::test::Text(ctl_->ExportCRL())), Str(loaded));
}

TEST_F(LdapTest, NoServerOrPortTakesTheAuthoritysDirectory) {
    Serve(Directory());
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\cryptoctl", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    const std::string host = ldap_.host();
    // The size of a REG_SZ value includes the terminating zero, hence the + 1.
    ASSERT_EQ(RegSetValueExA(k, "LdapServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(host.c_str()),
                             static_cast<DWORD>(host.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(cryptoctl::LdapServerSetting(), host);
    // Checked before LdapPort is written below, so this is the default without a setting.
    EXPECT_EQ(cryptoctl::LdapDefaultPort(), 391u) << "the directory's port";
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The test server's port is not the default, so it has to be set for the control to find the
    // server. The port lives under another key than the server's name.
    const DWORD port = Port();
    ASSERT_EQ(RegSetValueExA(k, "LdapPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port), ERROR_SUCCESS);
    RegCloseKey(k);
    const std::string serial = SerialText(Ca().sign.der);
    // A missing server or a port of 0 or less replaces both by the settings, not just the missing
    // one: with "" and port 1 the 1 is ignored too, and with a port of 0 the named server is not
    // asked. The certificate can only come from the test server, so getting it proves which one
    // was used.
    struct Case {
        const char* server;
        long port;
        const char* why;
    } cases[] = {
        {"", 0, "neither"}, {"", 1, "no server"}, {"192.0.2.1", 0, "port 0"}, {"192.0.2.1", -5, "a negative port"},
    };
    for (const Case& c : cases) {
        const std::string text = cryptoctl::test::Text(ctl_->ReadCertFromLdap(serial.c_str(), c.server, c.port));
        EXPECT_EQ(cryptoctl::test::Unb64(text), Str(Ca().sign.der)) << c.why << " " << Message();
    }
    EXPECT_FALSE(cryptoctl::test::Text(ctl_->ReadRootCertFromLdap("", 0)).empty());
    // A null server counts as an empty one.
    EXPECT_FALSE(cryptoctl::test::Text(ctl_->ReadCRLFromLdap(nullptr, 0)).empty());
}

TEST_F(LdapTest, ADeadOrSilentServerFailsTheConnectionInTime) {
    Serve(Directory());
    // Noted now, since the second half needs the port after the server has been stopped.
    const long port = ldap_.port();
    ASSERT_NO_FATAL_FAILURE(Pause());
    auto start = std::chrono::steady_clock::now();
    // The kernel accepts the connection for the stopped slapd, but the bind gets no answer, so the
    // attempt ends by its time-out.
    EXPECT_EQ(ReadCert(SerialText(Ca().sign.der), port), "");
    EXPECT_LT(SecondsSince(start), 15.0) << "a server that accepts and never answers";
    EXPECT_EQ(Code(), LDAP_TIMEOUT);
    EXPECT_EQ(Message(), "连接LDAP服务器失败");
    ldap_.Stop();
    start = std::chrono::steady_clock::now();
    // Now the port is closed and the connection is refused, which gives another code but the same
    // message.
    EXPECT_EQ(ReadCert(SerialText(Ca().sign.der), port), "");
    EXPECT_LT(SecondsSince(start), 15.0) << "nothing listens";
    EXPECT_EQ(Code(), LDAP_SERVER_DOWN);
    EXPECT_EQ(Message(), "连接LDAP服务器失败");
    CVORTLDAP client;
    EXPECT_EQ(client.Connect("127.0.0.1", static_cast<std::uint32_t>(port)), 0);
    EXPECT_EQ(client.getErrorCode(), static_cast<std::uint32_t>(LDAP_SERVER_DOWN));
}


// ---- Reply bounds -------------------------------------------------------------------------------------

void SetBound(const char* name, DWORD bytes) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\cryptoctl", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&bytes), sizeof bytes), ERROR_SUCCESS);
    RegCloseKey(k);
}

// A value above the value bound, or values above the reply bound in all, fail the fetch with
// LDAP_SIZELIMIT_EXCEEDED at once; values at the bounds are taken. Both bounds come from the
// machine's settings, read when the client connects.
TEST_F(LdapTest, AValueOrAReplyOverItsBoundIsRefused) {
    Serve(Directory());
    // The bounds are set around this certificate's size, so that one byte decides.
    const auto n = static_cast<DWORD>(Ca().sign.der.size());
    // In the third case the value alone is too large; in the fourth each value is within the
    // default value bound and only the sum of the entry's values is too much.
    struct Case {
        DWORD value, reply;
        bool taken;
        const char* why;
    } cases[] = {
        {0, 0, true, "the defaults"},
        {n, 0, true, "the certificate at the value bound"},
        {n - 1, 0, false, "the certificate one byte above the value bound"},
        {0, n - 1, false, "the entry's values above the reply bound"},
        {0, 4 * n, true, "the entry's values within the reply bound"},
    };
    for (const Case& c : cases) {
        SetBound("LdapMaxValueBytes", c.value);
        SetBound("LdapMaxReplyBytes", c.reply);
        EXPECT_EQ(CVORTLDAP::MaxValueBytesSetting(), c.value != 0 ? c.value : CVORTLDAP::kDefaultMaxValueBytes) << c.why;
        EXPECT_EQ(CVORTLDAP::MaxReplyBytesSetting(), c.reply != 0 ? c.reply : CVORTLDAP::kDefaultMaxReplyBytes) << c.why;
        CVORTLDAP client;
        // A new client in each round, connected after the settings are written, since a connected
        // client keeps the bounds it has read.
        Bind(client);
        std::uint32_t length = 0;
        const auto start = std::chrono::steady_clock::now();
        unsigned char* der = client.getCertificate(SerialText(Ca().sign.der).c_str(), &length, nullptr, nullptr, 30);
        // Less than the 30 seconds of the call, so a refusal is not a time-out in disguise.
        EXPECT_LT(SecondsSince(start), 10.0) << c.why;
        EXPECT_EQ(der != nullptr, c.taken) << c.why;
        EXPECT_EQ(Code(client), c.taken ? 0 : LDAP_SIZELIMIT_EXCEEDED) << c.why;
        EXPECT_EQ(length, c.taken ? n : 0u) << c.why;
        CVORTLDAP::FreeMem(der);
        // The CA's entries go through the same bounds.
        der = client.getVortRootCert(&length, 30);
        const size_t root = Ca().root.der.size();
        // The root has a size of its own, so its result is worked out from the bounds instead of
        // taken from the case: it comes through where each bound is either 0 or at least the
        // root's size.
        EXPECT_EQ(der != nullptr, (c.value == 0 || c.value >= root) && (c.reply == 0 || c.reply >= root)) << c.why;
        CVORTLDAP::FreeMem(der);
    }
    // The reply bound is still 4 * n from the last case, so only the value bound can refuse the
    // fetch through the control.
    SetBound("LdapMaxValueBytes", n - 1);
    EXPECT_EQ(ReadCert(SerialText(Ca().sign.der)), "");
    EXPECT_EQ(Code(), LDAP_SIZELIMIT_EXCEEDED);
    EXPECT_EQ(Message(), "从LDAP服务器查询证书失败");
}

// A single message of the server larger than the reply bound is not taken in: the connection
// fails before it is held, whatever the value bound says.
TEST_F(LdapTest, AMessageLargerThanTheReplyBoundIsNotRead) {
    // 8 MiB for a value but 64 KiB for the reply: the one entry of 1 MiB passes the first and
    // breaks the second.
    SetBound("LdapMaxValueBytes", 8u << 20);
    SetBound("LdapMaxReplyBytes", 64u << 10);
    FloodLdapServer server(1, 1u << 20);
    CVORTLDAP client;
    ASSERT_EQ(client.Connect("127.0.0.1", static_cast<std::uint32_t>(server.port())), 1) << client.getErrorCode();
    EXPECT_EQ(client.SearchCertificate("c=cn", "", 30), 0);
    EXPECT_TRUE(server.searched());
    EXPECT_NE(Code(client), LDAP_SUCCESS);
    // That code is the client's own, set after counting values it has read. A different one shows
    // that the message was stopped before that.
    EXPECT_NE(Code(client), LDAP_SIZELIMIT_EXCEEDED) << "the message was read and counted";
    // Nothing of the refused reply is kept as a result.
    EXPECT_EQ(client.getEntriesCount(), 0);
}

// A page pointing ReadCertFromLdap at a server that floods 512 entries of 1 MiB: the search is
// abandoned once the reply passes the default bound (64 MiB), long before its time-out, and the
// client stops reading: the server gets well under the 512 entries out.
TEST_F(LdapTest, AFloodOfEntriesIsAbandonedAtTheReplyBound) {
    // 512 MiB in all, eight times the default bound.
    FloodLdapServer server(512, 1u << 20);
    ASSERT_GT(server.port(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadCert("ab", server.port()), "");
    EXPECT_LT(SecondsSince(start), 30.0);
    EXPECT_EQ(Code(), LDAP_SIZELIMIT_EXCEEDED);
    EXPECT_EQ(Message(), "从LDAP服务器查询证书失败");
    EXPECT_TRUE(server.searched());
    // About 64 entries of 1 MiB reach the bound; the rest up to 128 allows for data already under
    // way in buffers when the client stops reading.
    EXPECT_LT(server.sent(), 128) << "the whole reply was read";

    // Entries within the byte bound but more than the size limit.
    FloodLdapServer many(CVORTLDAP::kMaxEntries + 5, 16);
    CVORTLDAP client;
    ASSERT_EQ(client.Connect("127.0.0.1", static_cast<std::uint32_t>(many.port())), 1);
    EXPECT_EQ(client.SearchCertificate("c=cn", "", 30), 0);
    EXPECT_EQ(Code(client), LDAP_SIZELIMIT_EXCEEDED);
    int limit = 0;
    EXPECT_EQ(client.getSizeLimit(&limit), 1);
    EXPECT_EQ(limit, CVORTLDAP::kMaxEntries) << "the size limit the server is asked for";
}

TEST_F(LdapTest, TheControlLibraryExportsTheDirectoryClient) {
    // RTLD_NOW resolves the library's symbols while loading, so a missing one fails here with
    // dlerror's text. RTLD_LOCAL keeps its symbols out of the lookup for other libraries.
    void* lib = dlopen(VORT_CRYPTOCTL, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // The names are mangled after the Itanium C++ ABI and include const and the parameter types,
    // so a changed signature fails here as well as a missing export. The return type is not part
    // of them.
    EXPECT_NE(dlsym(lib, "_ZNK9CVORTLDAP12getErrorCodeEv"), nullptr) << "CVORTLDAP::getErrorCode";
    EXPECT_NE(dlsym(lib, "_ZN9CVORTLDAP14getCertificateEPKcPjPiS3_i"), nullptr) << "CVORTLDAP::getCertificate";
    dlclose(lib);
}

}  // namespace
