// The inspection workflow of the script object against the loopback remote-operation server,
// with the recording stand-in as key and container control over the vendor token's CSP, and the
// real isoupdate control writing the simulated key's CD-ROM.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include <fstream>
#include <mutex>
#include <sstream>

#include "AnnualcheckTestUtil.h"
#include "RecCtl.h"
#include "SimulatedKeys.h"
#include "annualcheck/HomeObj.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/Processes.h"
#include "testsupport/RegistryOpens.h"
#include "testsupport/RemoteOpServer.h"
#include "testsupport/TestPki.h"
#include "vort/ui/UiService.h"

using namespace annualcheck_test;
using vort::test::RemoteOpServer;

namespace {

// Drives HomeObj through the key check, the yearly inspection, the making of new requests and the
// certificate download. Results are read on three sides: page codes and error signals collected in
// pages_ and errors_, requests logged by the loopback server, and control calls read from
// calls.log. A test scripts the server's replies first, then calls a method on Obj(), then
// compares. The steps build on each other, since the key check supplies the serial and dates that
// later steps send. DownloadTest runs the earlier steps in its SetUp and starts from there.
class WorkflowTest : public vort::comtest::ComTest {
protected:
    void SetUp() override {
        ComTest::SetUp();
        App();
        RegisterControl(false, VORT_ISOUPDATE);
        ASSERT_NO_FATAL_FAILURE(PrepareKeyMachine(root()));
        keys_.Set(root(), {keycdtest::kKeyPath});
        keys_.models()[0].words[6] = 0x800000;
        ASSERT_TRUE(server_.Start());
        // Comes after the server's start because the installation is given the server's address.
        ASSERT_NO_FATAL_FAILURE(install_.Enter(root(), server_.Base()));
    }
    void TearDown() override {
        // The object goes first, while the server and the COM test base are still up. Left to the
        // fixture's destructor it would outlive both.
        obj_.reset();
        server_.Stop();
        install_.Leave();
        ComTest::TearDown();
    }

    // Replaces the whole script, so a test that sets one result must repeat the other lines it
    // needs, such as Pin.
    void Script(const std::string& lines) {
        fs::create_directories(root() / "recctl");
        vort::test::WriteFileBytes(root() / "recctl" / "script.ini", lines);
    }
    // One line per control call, in the order made. A missing log gives an empty list, which is
    // why ClearCalls can simply remove the file.
    std::vector<std::string> Calls() const {
        std::vector<std::string> out;
        std::ifstream in(root() / "recctl" / "calls.log");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void ClearCalls() { fs::remove(root() / "recctl" / "calls.log"); }
    void InstallKeyCertificate() { ASSERT_NO_FATAL_FAILURE(annualcheck_test::InstallKeyCertificate(&keyCert_)); }

    // Built on first use, so a test can prepare the store, the registry and the replies
    // beforehand. After obj_.reset() the next call builds a new object and connects it to the same
    // pages_ and errors_.
    HomeObj& Obj() {
        if (!obj_) {
            obj_ = std::make_unique<HomeObj>();
            QObject::connect(obj_.get(), &HomeObj::TestSignal, [this](long code) { pages_.push_back(code); });
            QObject::connect(obj_.get(), &HomeObj::ErrorInfo, [this](QString, QString) { ++errors_; });
        }
        return *obj_;
    }

    // The first test reads these values back through the getters: certTheme as the certificate
    // info, the two dates joined by 至, and the numeric price as the text "100".
    static std::string ApplyReply() {
        return R"({"application":[{"name":"网上申报"}],"price":100,
            "certificate":{"certList":[{"effectiveDate":"2026-01-01 08:00:00","expiryDate":"2027-01-01 08:00:00","certTheme":"某公司"}]},
            "customer":{"agentName":"王五","corpName":"某公司&分公司","corpAddr":"某路1号"}})";
    }
    static constexpr char kCheckable[] = R"({"inspectSign":{"signId":"1","signMsg":"可年检"}})";
    // A key check that finds its serial asks apply and then queryStatus, so both replies are set
    // together; only the status varies between tests.
    void ScriptKeyCheck(const std::string& status = kCheckable) {
        server_.Script("apply", ApplyReply());
        server_.Script("queryStatus", status);
    }

    // Commands in order of arrival, so that a comparison also catches an extra or misplaced
    // request.
    std::vector<std::string> Commands() const {
        std::vector<std::string> out;
        for (const auto& l : server_.Requests()) out.push_back(l.command);
        return out;
    }

    RemoteOpServer server_;
    Installation install_;
    keycdtest::SimulatedKeys keys_;
    // Filled by InstallKeyCertificate; its serial is the 030201 that the requests are expected to
    // carry.
    vort::test::PkiEntity keyCert_;
    std::unique_ptr<HomeObj> obj_;
    // Codes in the order signalled. Tests that run several steps clear it in between, as they
    // compare the whole list.
    std::vector<long> pages_;
    int errors_ = 0;
};

TEST_F(WorkflowTest, KeyCheckUpdatesTheImageFindsTheCertificateAndFollowsTheStatus) {
    ASSERT_NO_FATAL_FAILURE(InstallKeyCertificate());
    // What the server sees: whether the key's image area was already written when each request
    // arrived (the tool waits for the reply, so the area is not being written meanwhile).
    std::vector<std::string> imageWrittenAt;
    std::mutex seenLock;
    // command and body are captured by copy because the handlers run after this loop, when the
    // list they refer to is gone.
    for (const auto& [command, body] : {std::pair<std::string, std::string>{"apply", ApplyReply()}, {"queryStatus", kCheckable}})
        server_.Answer(command, [&, command, body](const RemoteOpServer::Logged&) {
            // Area 2 is empty before the check, so its being filled when a request arrives proves
            // that the update came earlier.
            const bool written = !keys_.models()[0].areas[2].empty();
            std::lock_guard<std::mutex> hold(seenLock);
            imageWrittenAt.push_back(command + (written ? ": written" : ": not yet"));
            return RemoteOpServer::Reply{body};
        });
    ASSERT_TRUE(keys_.models()[0].areas[2].empty()) << "nothing written before the check";
    vort::ui::ScriptedUiScope ui;
    Obj().CheckedCard();
    EXPECT_EQ((std::vector<long>{0, 1}), pages_) << "page 0 after the CSP check, then the server's code";
    EXPECT_FALSE(keys_.models()[0].areas[2].empty()) << "the image update runs first";
    {
        std::lock_guard<std::mutex> hold(seenLock);
        EXPECT_EQ((std::vector<std::string>{"apply: written", "queryStatus: written"}), imageWrittenAt)
            << "the image is written before the key is asked about";
    }
    EXPECT_EQ((std::vector<std::string>{"queryAnnualVersion", "apply", "queryStatus"}), Commands());
    EXPECT_EQ("certsn=030201", server_.RequestsFor("apply")[0].body);
    EXPECT_EQ("certsn=030201", server_.RequestsFor("queryStatus")[0].body);
    // The type and the provider are set before the trial signature is asked for. No further
    // control call belongs to a key check.
    EXPECT_EQ((std::vector<std::string>{"SetCspType(1)", "SetCSPInfo(1024, \"" + std::string(kCsp) + "\")",
                                        "GetSignedData(\"12345678\")"}),
              Calls());
    EXPECT_TRUE(ui.Shown().empty());
    EXPECT_EQ("某公司", Obj().GetCertInfo().toStdString());
    EXPECT_EQ("2026-01-01 08:00:00至2027-01-01 08:00:00", Obj().GetCerteffectiveDate().toStdString());
    EXPECT_EQ("网上申报", Obj().GetAppname().toStdString());
    EXPECT_EQ("100", Obj().GetPrice().toStdString());
    const std::string log = install_.Log();
    const size_t update = log.find(">>>>UpdateUSBKeyISO...\r\n"), serial = log.find(">>>>certsn = 030201\r\n");
    // Both positions must be real before they are compared: a serial that was not found would be
    // npos, the largest value, and the order check would pass by itself.
    EXPECT_NE(std::string::npos, update);
    EXPECT_NE(std::string::npos, serial);
    EXPECT_LT(update, serial) << "the log names the update before the serial it sends";
    EXPECT_NE(std::string::npos, log.find(">>>>ceshishis\r\n"));
}

TEST_F(WorkflowTest, KeyCheckCodesTakeTheirColumn) {
    ASSERT_NO_FATAL_FAILURE(InstallKeyCertificate());
    // Page 0 heads each list because the CSP check passes before the server's code is looked at.
    // Code 2 shows the difference from QueryStatus: here it gives page 7 and an error signal,
    // there it gives page 2.
    const struct {
        const char* why;
        std::string code;
        std::vector<long> pages;
        int errors;
        bool box;
    } cases[] = {
        {"2 is an error from the key check", "2", {0, 7}, 1, false},
        {"3 is shown", "3", {0, 3}, 0, false},
        {"21: the box, then 21 (no page)", "21", {0, 21}, 0, true},
        {"a code without digits reads as 0: error", "abc", {0, 7}, 1, false},
        {"above 21: error", "22", {0, 7}, 1, false},
    };
    for (const auto& c : cases) {
        // The same object serves all cases, so what the previous one recorded has to go.
        pages_.clear();
        errors_ = 0;
        ScriptKeyCheck(R"({"inspectSign":{"signId":")" + c.code + R"(","signMsg":"状态"}})");
        vort::ui::ScriptedUiScope ui;
        Obj().CheckedCard();
        EXPECT_EQ(c.pages, pages_) << c.why;
        EXPECT_EQ(c.errors, errors_) << c.why;
        EXPECT_EQ(c.box ? 1u : 0u, ui.Shown().size()) << c.why;
    }
}

TEST_F(WorkflowTest, StatusQueryCodesTakeTheThirdColumn) {
    // Codes 1, 2, 4, 13, 20 and 21 come out as their own page; the other codes listed, with 0, -1
    // and an empty one among them, end on page 7. No page 0 comes first, since this query does not
    // run the CSP check.
    const struct {
        std::string code;
        std::vector<long> pages;
    } cases[] = {{"1", {1}},  {"2", {2}},  {"4", {4}},  {"5", {7}},   {"7", {7}},  {"8", {7}},   {"13", {13}},
                 {"14", {7}}, {"19", {7}}, {"20", {20}}, {"21", {21}}, {"0", {7}}, {"-1", {7}}, {"", {7}}};
    for (const auto& c : cases) {
        pages_.clear();
        server_.Script("queryStatus", R"({"inspectSign":{"signId":")" + c.code + R"(","signMsg":"s"}})");
        vort::ui::ScriptedUiScope ui;
        Obj().QueryStatus();
        EXPECT_EQ(c.pages, pages_) << "code " << c.code;
    }
    // An error reply: its message comes back through GetErrMsg.
    server_.Script("queryStatus", R"({"inspectSign":{"signId":"5"},"Msg":{"errorCode":"E5","errorMsg":"证书已冻结","certSn":"0A"}})");
    // The query needs no key check before it: none has run in this test, and no certificate was
    // installed.
    Obj().QueryStatus();
    EXPECT_EQ("证书已冻结", Obj().GetErrMsg().toStdString());
    EXPECT_EQ("E5", Obj().GetErrCode().toStdString());
    EXPECT_EQ("0A", Obj().GetErrCertSn().toStdString());
    const std::string log = install_.Log();
    EXPECT_NE(std::string::npos, log.find(">>>>query status;\r\n"));
}

TEST_F(WorkflowTest, StoreWithoutTheKeyCertificateAsksTheServerByContainer) {
    // Key pairs on the token without a certificate in "MY".
    // Two of them: "second-key" made first, "only-key" the first the token lists (its names come
    // sorted), so the name sent is the first listed, neither the one made first nor the last.
    for (const char* name : {"second-key", "only-key"}) {
        HCRYPTPROV p = 0;
        ASSERT_TRUE(CryptAcquireContextA(&p, name, kCsp, PROV_RSA_FULL, CRYPT_NEWKEYSET)) << name;
        CryptSetProvParam(p, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0);
        HCRYPTKEY k = 0;
        // The upper 16 bits of the flags hold the key length, so 1024 << 16 asks for a 1024-bit
        // pair.
        ASSERT_TRUE(CryptGenKey(p, AT_SIGNATURE, 1024 << 16, &k)) << name;
        // Only the handles are given back; the key pair stays in its container, where the search
        // below finds it.
        CryptDestroyKey(k);
        CryptReleaseContext(p, 0);
    }
    EXPECT_EQ("only-key", annualcheck::FirstContainerName(kCsp));
    // For this command the serial comes back in signMsg, and signId only has to be there. 0A0B is
    // then used as the serial for apply.
    server_.Script("queryCertSnByPkey", R"({"inspectSign":{"signId":"1","signMsg":"0A0B"}})");
    ScriptKeyCheck();
    vort::ui::ScriptedUiScope ui;
    Obj().CheckedCard();
    ASSERT_EQ(1u, server_.RequestsFor("queryCertSnByPkey").size());
    EXPECT_EQ("pkey=only-key", server_.RequestsFor("queryCertSnByPkey")[0].body);
    EXPECT_EQ("certsn=0A0B", server_.RequestsFor("apply")[0].body);

    // An empty answer: the box, and nothing more is sent.
    server_.Script("queryCertSnByPkey", R"({"inspectSign":{"signMsg":"0A0B"}})");
    const size_t before = server_.Requests().size();
    Obj().CheckedCard();
    ASSERT_EQ(1u, ui.Shown().size());
    EXPECT_EQ("没有可用于年检的KEY！", ui.Shown()[0].text);
    // The version question is not repeated when the same object checks again; otherwise the count
    // would rise by two.
    EXPECT_EQ(before + 1, server_.Requests().size()) << "only the serial question";
}

TEST_F(WorkflowTest, CertificateSearchPassesOverSm2AndSoftwareKeys) {
    auto& ca = vort::test::AuthorityCa::Get();
    // An SM2 certificate of the authority, linked to the token's container: passed over by its algorithm.
    vort::test::CertSpec sm2;
    // Everything but the algorithm is made to fit, so that the algorithm alone can be the reason
    // this certificate is passed over.
    sm2.label = "sm2";
    sm2.subject = {{"CN", "SM2"}};
    sm2.keyUsage = "critical,digitalSignature";
    sm2.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    PCCERT_CONTEXT s = vort::test::AddToMyWithoutKey(ca.Issue(sm2, ca.sm2Root));
    ASSERT_NE(nullptr, s);
    // CRYPT_KEY_PROV_INFO takes pointers to writable wide strings, hence these local copies, which
    // must live until the property is set. Widening the provider name character by character works
    // for ASCII only.
    std::u16string container = u"old-sign", provider(kCsp, kCsp + strlen(kCsp));
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = reinterpret_cast<LPWSTR>(container.data());
    info.pwszProvName = reinterpret_cast<LPWSTR>(provider.data());
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    // This property is what ties a certificate to a container. Without it the certificate could be
    // passed over merely for having no key.
    ASSERT_TRUE(CertSetCertificateContextProperty(s, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    // Releases this handle only; the certificate stays in the store for the search.
    CertFreeCertificateContext(s);
    // A software key of the default provider.
    PCCERT_CONTEXT soft = vort::test::InstallInMy(ca.signAlone, "soft", AT_SIGNATURE);
    ASSERT_NE(nullptr, soft);
    CertFreeCertificateContext(soft);

    annualcheck::ControlHosts hosts;
    // Set apart from the serial because an empty serial has two causes: nothing suitable in the
    // store, or a store that did not open. The key check asks the server by container only in the
    // first case.
    bool opened = false;
    EXPECT_EQ("", annualcheck::FindKeyCertSerial(hosts, &opened)) << "neither qualifies";
    EXPECT_TRUE(opened);
    // Both certificates are ruled out from the store's data, before a control is needed for a
    // trial signature.
    EXPECT_TRUE(Calls().empty()) << "no key control is asked";

    ASSERT_NO_FATAL_FAILURE(InstallKeyCertificate());
    // A marker value, so that the check below proves the search itself stored the provider's name.
    annualcheck::CurrentCspName() = "before";
    EXPECT_EQ("030201", annualcheck::FindKeyCertSerial(hosts, &opened));
    EXPECT_EQ(kCsp, annualcheck::CurrentCspName());
}

TEST_F(WorkflowTest, UnopenableStoreSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(InstallKeyCertificate());
    ScriptKeyCheck();
    // The user's "MY" becomes a folder: the store cannot be opened.
    bool replaced = false;
    // The store lies somewhere below the users folder, so it is searched for by name. The loop
    // ends right after the change, because the iterator must not go on through a tree altered
    // under it.
    for (const auto& e : fs::recursive_directory_iterator(root() / "users"))
        if (e.path().filename() == "MY.store" && e.is_regular_file()) {
            const fs::path p = e.path();
            fs::remove(p);
            // The inner folder keeps the replacement from being empty, so it cannot be removed or
            // replaced as an empty folder could.
            fs::create_directories(p / "x");
            replaced = true;
            break;
        }
    ASSERT_TRUE(replaced);
    vort::ui::ScriptedUiScope ui;
    Obj().CheckedCard();
    ASSERT_EQ(1u, ui.Shown().size());
    EXPECT_EQ("没有可用于年检的KEY！", ui.Shown()[0].text);
    // The version question goes out before the store is looked at. Unlike an opened store without
    // a fitting certificate, this one does not lead to the question by container.
    EXPECT_EQ((std::vector<std::string>{"queryAnnualVersion"}), Commands()) << "no serial is sent";
}

TEST_F(WorkflowTest, CspVersionComparesDottedNumbers) {
    const struct {
        const char* version;
        bool passes;
    } cases[] = {{"1.0.7.0", true}, {"2.0", true}, {"1.0.10.0", true}, {"1.0.6.9", false}, {nullptr, false /* no value */}};
    const std::string key = std::string("Microsoft\\Cryptography\\Defaults\\Provider\\") + annualcheck::kDefaultCsp;
    for (const auto& c : cases) {
        SetCspVersion(c.version);
        // Empties the record, so that the opens made by SetCspVersion are not counted as the
        // check's own.
        vort::test::TakeRegistryOpens();
        EXPECT_EQ(c.passes, annualcheck::CheckCspVersion()) << (c.version ? c.version : "missing value");
        // The provider's key is opened for reading only (under SOFTWARE, or Wow6432Node on 64 bits).
        const std::vector<vort::test::RegistryOpen> opens = vort::test::TakeRegistryOpens();
        std::vector<REGSAM> access;
        // The place depends on the word size, so both are gathered; exactly one open in total is
        // then required.
        for (const char* under : {"SOFTWARE\\", "SOFTWARE\\Wow6432Node\\"})
            for (REGSAM a : vort::test::AccessOf(opens, under + key)) access.push_back(a);
        ASSERT_EQ(access.size(), 1u);
        EXPECT_FALSE(vort::test::AsksToChange(access[0])) << "access " << std::hex << access[0];
    }
    // Too old: page 30 and the check ends.
    ASSERT_NO_FATAL_FAILURE(InstallKeyCertificate());
    ScriptKeyCheck();
    // The third part, 6, is below the 7 of the required 1.0.7.0. The check stops before page 0 and
    // before the apply request.
    SetCspVersion("1.0.6.9");
    Obj().CheckedCard();
    EXPECT_EQ((std::vector<long>{30}), pages_);
    EXPECT_TRUE(server_.RequestsFor("apply").empty());
}

TEST_F(WorkflowTest, NoKeyOfTheTableAsksForTheKey) {
    // A readable list whose device fits no record: the lookup succeeds with an empty entry, and
    // the user is asked for the key.
    vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(), "USB\\VID_0001&PID_0002\n");
    vort::ui::ScriptedUiScope ui;
    Obj().CheckedCard();
    ASSERT_EQ(1u, ui.Shown().size());
    EXPECT_EQ("请确认是否插入KEY?", ui.Shown()[0].text);
    EXPECT_EQ("提示", ui.Shown()[0].caption);
    EXPECT_NE(std::string::npos, install_.Log().find(">>>>no ukey or  no recognition\r\n"));
}

TEST_F(WorkflowTest, VersionRepliesAndTheUpgradePage) {
    // The border lies between 1000, which brings no page, and 1001, which brings page 13. A null
    // or empty reply is taken as no upgrade and not as an error.
    const struct {
        std::string reply;
        std::vector<long> pages;
    } cases[] = {{"null", {}}, {"", {}}, {R"({"clientver":"1000","url":"http://u/1"})", {}},
                 {R"({"clientver":"1001","url":"http://u/2"})", {13}}};
    for (const auto& c : cases) {
        pages_.clear();
        server_.Script("queryAnnualVersion", c.reply);
        Obj().CheckAnnualVersion();
        EXPECT_EQ(c.pages, pages_) << c.reply;
    }
    // The address is the one from the last reply, which opened the upgrade page.
    EXPECT_EQ("http://u/2", Obj().GetUrlAddr().toStdString());
}

TEST_F(WorkflowTest, YearlyInspectionPostsEncodedDatesOnYes) {
    ASSERT_NO_FATAL_FAILURE(InstallKeyCertificate());
    ScriptKeyCheck();
    // The key check has to come first: the serial and the two dates posted below come from it.
    Obj().CheckedCard();
    pages_.clear();
    {
        // Each question gets a scope of its own, so neither the prepared button nor the count of
        // boxes carries over to the next.
        vort::ui::ScriptedUiScope ui;
        ui.AnswerButton(IDNO);
        Obj().Yearlyinspection();
        // Answering No goes back to page 0 and sends nothing.
        EXPECT_EQ((std::vector<long>{0}), pages_);
        ASSERT_EQ(1u, ui.Shown().size());
        EXPECT_EQ("请确认是否对此KEY进行年检？", ui.Shown()[0].text);
        EXPECT_TRUE(server_.RequestsFor("applyCert").empty());
    }
    pages_.clear();
    server_.Script("applyCert", R"({"inspectSign":{"signId":"3","signMsg":"请缴费"}})");
    {
        vort::ui::ScriptedUiScope ui;
        ui.AnswerButton(IDYES);
        Obj().Yearlyinspection();
    }
    EXPECT_EQ((std::vector<long>{3}), pages_);
    ASSERT_EQ(1u, server_.RequestsFor("applyCert").size());
    const std::string body = server_.RequestsFor("applyCert")[0].body;
    // The dates are form-encoded: a space becomes + and a colon %3A, so 08:00:00 is sent as
    // 08%3A00%3A00. Decoding with Field gives the original text back.
    EXPECT_EQ("certsn=030201&endtime=2027-01-01+08%3A00%3A00&starttime=2026-01-01+08%3A00%3A00", body);
    EXPECT_EQ("2027-01-01 08:00:00", Field(body, "endtime"));
    // An empty reply: page 2.
    pages_.clear();
    server_.Script("applyCert", "");
    vort::ui::ScriptedUiScope ui;
    ui.AnswerButton(IDYES);
    Obj().Yearlyinspection();
    EXPECT_EQ((std::vector<long>{2}), pages_);
}

TEST_F(WorkflowTest, InspectionMakesNewRequestsInTheKnownOrder) {
    ASSERT_NO_FATAL_FAILURE(InstallKeyCertificate());
    ScriptKeyCheck();
    Obj().CheckedCard();
    // The key check has already logged its three self-test calls; without clearing them the count
    // below would be 11 and not 8.
    ClearCalls();
    pages_.clear();
    server_.Script("applyDownload", R"({"inspectSign":{"signId":"4"}})");
    Obj().Startannualinspection();
    EXPECT_EQ((std::vector<long>{4}), pages_);
    const std::vector<std::string> calls = Calls();
    // Three calls repeat the self-test, three choose the provider and empty its containers, and
    // two make the new requests. The old containers must go before the new pairs are made, or the
    // new ones would be deleted with them.
    ASSERT_EQ(8u, calls.size());
    const std::string csp = "\"" + std::string(kCsp) + "\"";
    EXPECT_EQ("SetCspType(1)", calls[0]);
    EXPECT_EQ("SetCSPInfo(1024, " + csp + ")", calls[1]);
    EXPECT_EQ("GetSignedData(\"12345678\")", calls[2]);
    EXPECT_EQ("SetCSPName(" + csp + ")", calls[3]);
    EXPECT_EQ("LoadAllContainer()", calls[4]);
    EXPECT_EQ("DeleteAllContainer()", calls[5]);
    // The time follows C=CN with no separator, so the pattern fixes all of the subject except the
    // digits of the date and time.
    const QRegularExpression first(
        "^CreatePKCS10\\(\"ZGHD Cryptographic Service Provider v1\\.0 For VORT\", \"CN=VORT,OU=vort,OU=@vort,OU=!ddd,"
        "O=Kestra disital Certificate Authority,L=Dornholt,ST=Kestra,C=CN\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\", 1024, 2\\)$");
    EXPECT_TRUE(first.match(QString::fromStdString(calls[6])).hasMatch()) << calls[6];
    EXPECT_EQ("CreateTempPKCS10()", calls[7]);

    ASSERT_EQ(1u, server_.RequestsFor("applyDownload").size());
    const std::string body = server_.RequestsFor("applyDownload")[0].body;
    const auto fields = RemoteOpServer::Fields(body);
    ASSERT_EQ(5u, fields.size());
    EXPECT_EQ("certsn", fields[0].first);
    EXPECT_EQ("030201", fields[0].second);
    EXPECT_EQ("p10Str", fields[1].first);
    EXPECT_EQ("doubleP10Str", fields[2].first);
    EXPECT_EQ(std::make_pair(std::string("cspName"), std::string(kCsp)), fields[3]);
    EXPECT_EQ("pkey", fields[4].first);
    EXPECT_EQ(std::string::npos, body.find('/')) << "Base64 is sent percent-encoded";
    // Both requests verify with OpenSSL under their own keys.
    for (int i : {1, 2}) {
        const std::vector<uint8_t> der = Unbase64(fields[static_cast<size_t>(i)].second);
        // d2i_X509_REQ moves the pointer it is given past the data it has read, so it gets a copy
        // and not the vector's own pointer.
        const unsigned char* p = der.data();
        X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, req) << fields[static_cast<size_t>(i)].first;
        // The key is borrowed from the request and must not be freed by itself; freeing req
        // releases it.
        EVP_PKEY* key = X509_REQ_get0_pubkey(req);
        // A request is signed with the private half of the key it contains, so this check fails if
        // a key and a signature were mixed up between the two requests.
        EXPECT_EQ(1, X509_REQ_verify(req, key)) << fields[static_cast<size_t>(i)].first;
        EXPECT_EQ(1024, EVP_PKEY_get_bits(key));
        X509_REQ_free(req);
    }
    // The old key's container is gone; the first container now is one of the new pairs.
    EXPECT_NE("old-sign", fields[4].second);
    // rfind with position 0 looks only at the start, so 0 means the name begins with RecCtl-.
    EXPECT_EQ(0u, fields[4].second.rfind("RecCtl-", 0)) << fields[4].second;
    const std::string log = install_.Log();
    EXPECT_NE(std::string::npos, log.find(">>>>applyDownload cmd:certsn=030201&p10Str="));
}

TEST_F(WorkflowTest, InspectionFailuresTakeTheErrorPage) {
    ASSERT_NO_FATAL_FAILURE(InstallKeyCertificate());
    ScriptKeyCheck();
    Obj().CheckedCard();
    // An error number and an empty signature both stop the self-test, but only the empty one shows
    // a box. The case without a first request leaves the self-test unscripted, so that it passes
    // and the failure comes one step later.
    const struct {
        const char* why;
        std::string script;
        std::string applyDownload;
        size_t boxes;
        bool requestsMade;
    } cases[] = {
        {"an empty reply to applyDownload: page 7, not 4", "", "", 0, true},
        {"an error number from the self-test", "GetSignedData=5\n", "{}", 0, false},
        {"no signature from the self-test", "GetSignedData=\n", "{}", 1, false},
        {"no first request", "CreatePKCS10=\n", "{}", 1, false},
    };
    for (const auto& c : cases) {
        pages_.clear();
        ClearCalls();
        // The PIN line is written again for each case because Script replaces the whole file.
        Script("Pin=" + std::string(kPin) + "\n" + c.script);
        server_.Script("applyDownload", c.applyDownload);
        vort::ui::ScriptedUiScope ui;
        Obj().Startannualinspection();
        // The last page decides; -1 stands for no page at all and keeps back() from being called
        // on an empty list.
        EXPECT_EQ(7, pages_.empty() ? -1 : pages_.back()) << c.why;
        EXPECT_EQ(c.boxes, ui.Shown().size()) << c.why;
        bool created = false;
        // CreateTempPKCS10 is the last control call of the step, so finding it means that the
        // first request was made too.
        for (const std::string& l : Calls()) created |= l.rfind("CreateTempPKCS10", 0) == 0;
        EXPECT_EQ(c.requestsMade, created) << c.why;
    }
}

// Brings the fixture to the point where both new requests have been sent and a certificate can be
// fetched. The old signing and encryption certificates are both in the store, so each test can
// tell whether they were kept or deleted.
class DownloadTest : public WorkflowTest {
protected:
    void SetUp() override {
        WorkflowTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(InstallKeyCertificate());
        // The old encryption certificate beside it.
        const auto& ca = vort::test::AuthorityCa::Get();
        PCCERT_CONTEXT enc = vort::test::AddToMyWithoutKey(ca.enc);
        ASSERT_NE(nullptr, enc);
        CertFreeCertificateContext(enc);
        oldEnc_ = SerialHex(ca.enc.der);
        ASSERT_TRUE(InMy(oldEnc_));
        ScriptKeyCheck();
        server_.Script("applyDownload", "{}");
        Obj().CheckedCard();
        // Relies on the serial from CheckedCard. It makes the key pairs on the token and posts the
        // request that is read back next.
        Obj().Startannualinspection();
        const std::string p10 = Field(server_.RequestsFor("applyDownload")[0].body, "p10Str");
        // Issued for the very request the tool sent, so the certificate fits a key pair that
        // really is on the token.
        newSign_ = vort::test::IssueForRequest(Unbase64(p10), "critical,digitalSignature", "renewed");
        // A ready certificate of the test authority, not one issued for doubleP10Str.
        newEnc_ = ca.both;
        // From here on pages_ and the call log hold only what the download does.
        pages_.clear();
        ClearCalls();
    }

    // Only the signing certificate's text varies; certSN stays that of newSign_ even when the text
    // is no certificate. certificateSN and doubleOldSN name the old pair that is to be deleted
    // after the installation.
    std::string Reply(const std::string& signCertificate) const {
        return R"({"inspectSign":{"signId":"10","signMsg":"证书已签发"},"downloadApply":{"keyLength":1024,"sessionKeyType":"SM4",
            "signCertificate":")" + signCertificate + R"(","certSN":")" + SerialHex(newSign_.der) +
               R"(","certificateSN":"030201","doubleOldSN":")" + oldEnc_ +
               R"(","doubleEncryptedSessionKey":"U0LIQ9qLPtzNFA==","doubleEncryptedPrivateKey":"UFJJVkFURUtFWQ==",
            "encryptCertificate":")" + Base64(newEnc_.der) + R"(","doubleSN":")" + SerialHex(newEnc_.der) + R"("}})";
    }

    // The rule behind the failure tests: the old pair may go only once the new one is installed,
    // or the user would be left without a usable certificate. The server must not be told of a
    // completed installation either. A call to InstallDoubleCertEx is allowed, since a refused one
    // has been made. pages_ must hold nothing but this download's page.
    void ExpectNothingInstalledOrDeleted(const char* why) {
        EXPECT_EQ((std::vector<long>{7}), pages_) << why;
        for (const std::string& l : Calls()) EXPECT_NE(0u, l.rfind("DeleteCertificate", 0)) << why << ": " << l;
        EXPECT_TRUE(InMy("030201")) << why;
        EXPECT_TRUE(InMy(oldEnc_)) << why;
        EXPECT_TRUE(server_.RequestsFor("completeInstall").empty()) << why;
    }

    std::string oldEnc_;
    vort::test::PkiEntity newSign_, newEnc_;
};

TEST_F(DownloadTest, InstallationPassesTheEighteenValuesThenDeletesTheOldPair) {
    const std::string sign = Base64(newSign_.der), enc = Base64(newEnc_.der);
    server_.Script("queryDownload", Reply(sign));
    Obj().DownLoadCert();
    EXPECT_EQ((std::vector<long>{12}), pages_);
    const std::vector<std::string> calls = Calls();
    ASSERT_EQ(3u, calls.size());
    std::ostringstream install;
    // The lengths are those of the Base64 text and not of the decoded certificate: both
    // 16-character key strings are passed with 16, and sign and enc with their own text sizes.
    install << "InstallDoubleCertEx(\"" << kCsp << "\", 1024, \"SM4\", \"0\", 0, \"0\", 0, \"" << sign << "\", " << sign.size()
            << ", \"" << SerialHex(newSign_.der) << "\", \"U0LIQ9qLPtzNFA==\", 16, \"UFJJVkFURUtFWQ==\", 16, \"" << enc
            << "\", " << enc.size() << ", \"" << SerialHex(newEnc_.der) << "\", 1)";
    EXPECT_EQ(install.str(), calls[0]);
    // Deletion follows the installation, the signing certificate first and then the encryption
    // one.
    EXPECT_EQ("DeleteCertificate(\"030201\", 1)", calls[1]);
    EXPECT_EQ("DeleteCertificate(\"" + oldEnc_ + "\", 1)", calls[2]);
    EXPECT_FALSE(InMy("030201"));
    EXPECT_FALSE(InMy(oldEnc_));
    EXPECT_TRUE(InMy(SerialHex(newSign_.der)));
    ASSERT_EQ(1u, server_.RequestsFor("completeInstall").size());
    // The completion is reported under the old serial, the one the server knows from the earlier
    // requests.
    EXPECT_EQ("certsn=030201", server_.RequestsFor("completeInstall")[0].body);
    const std::string log = install_.Log();
    // Searched without the closing ==, so the value would be found even if its padding had been
    // cut off or encoded.
    EXPECT_EQ(std::string::npos, log.find("U0VTU0lPTktFWQ")) << "the session key is not logged";
    EXPECT_EQ(std::string::npos, log.find("UFJJVkFURUtFWQ")) << "the private key is not logged";
    // The field itself stays in the log with its value masked, which shows that the reply was
    // logged at all.
    EXPECT_NE(std::string::npos, log.find(R"("doubleEncryptedPrivateKey":"***")"));
    EXPECT_NE(std::string::npos, log.find(R"("doubleEncryptedSessionKey":"***")"));
}

TEST_F(DownloadTest, RefusedInstallationDeletesNothing) {
    server_.Script("queryDownload", Reply(Base64(newSign_.der)));
    // Result 3 counts as a refusal; the code goes to the log and the download ends on page 7.
    Script("Pin=" + std::string(kPin) + "\nInstallDoubleCertEx=3\n");
    Obj().DownLoadCert();
    ExpectNothingInstalledOrDeleted("result 3");
    EXPECT_NE(std::string::npos, install_.Log().find(">>>>install encert error code= 3\r\n"));
}

TEST_F(DownloadTest, UnregisteredKeyControlIsNoInstallation) {
    // DownLoadCert then runs on a newly built object, so a control that the old one might still
    // hold cannot serve in place of the unregistered one.
    obj_.reset();
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CURRENT_USER, (std::string("Software\\Classes\\CLSID\\") +
                                                                recctl::kKeyControlClsid).c_str()));
    server_.Script("queryDownload", Reply(Base64(newSign_.der)));
    Obj().DownLoadCert();
    ExpectNothingInstalledOrDeleted("no key control");
}

TEST_F(DownloadTest, CertificateThatIsNotBase64FailsInTheControl) {
    server_.Script("queryDownload", Reply("not*base64!"));
    Obj().DownLoadCert();
    ASSERT_FALSE(Calls().empty());
    // The text reaches the control unchanged with its length of 11 characters; it is the control's
    // refusal that ends the download.
    EXPECT_NE(std::string::npos, Calls()[0].find(", \"not*base64!\", 11, ")) << Calls()[0];
    ExpectNothingInstalledOrDeleted("not Base64");
}

TEST_F(DownloadTest, BadRepliesTakeTheErrorPath) {
    // Short limits keep the slow case quick, as its reply is held back for longer than they allow.
    Obj().http().SetTimeout(2, 2);
    const std::string full = Reply(Base64(newSign_.der));
    // The replies fail in different ways: cut off halfway, valid JSON of the wrong shape, 20u <<
    // 20 = 20971520 characters, too late, and an HTTP error with a page as its body.
    const struct {
        const char* why;
        RemoteOpServer::Reply reply;
    } cases[] = {
        {"truncated JSON", {full.substr(0, full.size() / 2)}},
        {"JSON of the wrong types", {R"({"downloadApply":[1,2,3]})"}},
        {"20 MB long", {std::string(20u << 20, 'x')}},
        {"slower than the time-out", {full, 200, "application/json", 4000}},
        {"an HTML error page", {"<html>502</html>", 502, "text/html"}},
    };
    for (const auto& c : cases) {
        pages_.clear();
        ClearCalls();
        server_.Script("queryDownload", {c.reply});
        Obj().DownLoadCert();
        // Unlike a certificate that is not Base64, these replies are turned down before any
        // control is called.
        EXPECT_TRUE(Calls().empty()) << c.why;
        ExpectNothingInstalledOrDeleted(c.why);
    }
}

TEST_F(WorkflowTest, ExitEndsThisToolOnly) {
    // Another program of the same name, started by the test.
    const fs::path other = root() / "other";
    fs::create_directories(other);
    // The link gives the second process the same file name under another path, so ending programs
    // by name would hit it too.
    fs::create_symlink(VORT_ANNUALCHECK, other / "annualcheck");
    const pid_t pid = vort::test::StartProgram({(other / "annualcheck").string()}, other.string(), {{"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_GT(pid, 0);
    QEventLoop loop;
    bool ended = false;
    // Run from inside the loop, because a request to quit made before exec() starts would be lost.
    QTimer::singleShot(0, [&] { Obj().Exit(); });
    // A limit for the case that Exit does not end the loop. It leaves with 1, so a result of 0
    // below can only come from another exit.
    QTimer::singleShot(10000, &loop, [&] { loop.exit(1); });
    ended = loop.exec() == 0;
    EXPECT_TRUE(ended) << "the event loop ends";
    // Leaves time for a wrongly sent end to take effect on the other program before it is looked
    // at.
    QTest::qWait(500);
    EXPECT_EQ(-2, vort::test::WaitProgram(pid, 1000)) << "the other program still runs (ended by the limit)";
}

}  // namespace
