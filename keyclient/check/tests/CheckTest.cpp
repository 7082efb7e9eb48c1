// The key-driver table, the support functions, the XML helper and the system services in
// process; the check and fix interface from an outside program (the probe) run in a test
// installation folder, with the outside libraries' stand-ins installed there.
#include "keyclient/check/CXmlHelper.h"
#include "keyclient/check/CheckCodes.h"
#include "keyclient/check/KeyDriverTable.h"
#include "keyclient/check/SupportFunctions.h"
#include "keyclient/check/SystemServices.h"

#include <windows.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "update/common/UpdateList.h"
#include "vort/MachineRoot.h"
#include "vort/device/PresentDevices.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using vort::test::ReadFileBytes;
using vort::test::WriteFileBytes;

namespace {

// A test installation folder that is the working folder while the fixture lives.
class InstallationTest : public vort::test::MachineRootTest {
protected:
    // The order matters: "Data\Driver.ini" is looked up in the working folder, so the folder must
    // be entered before loadDriverTable. The table is process-wide and would otherwise keep the
    // records of an earlier test; loading from the fresh folder leaves it without any.
    void SetUp() override {
        old_ = fs::current_path();
        inst_ = root() / "inst";
        fs::create_directories(inst_);
        fs::current_path(inst_);
        loadDriverTable();
    }
    // The working folder belongs to the whole process, so it is handed back for the tests that
    // follow.
    void TearDown() override { fs::current_path(old_); }
    const fs::path& inst() const { return inst_; }

    // Sets the simulated devices: one line per device, its hardware IDs parted by blanks. The line
    // "!unavailable" makes the enumeration itself fail.
    void Devices(const std::string& lines) { WriteFileBytes(vort::device::SimulatedDeviceListPath(), lines); }

    // A null value name addresses the key's default value, which is what the registry checks read.
    // The size counts the closing zero. A failed ASSERT_EQ leaves this helper but not the calling
    // test.
    static void SetDefault(HKEY root, const std::string& key, const std::string& value) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), ERROR_SUCCESS);
        RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), static_cast<DWORD>(value.size() + 1));
        RegCloseKey(h);
    }

    // Runs the outside caller from the installation folder: "<result> <errorCode> <statusCode>".
    std::string Probe(const std::string& function, int errorCode = -1, int statusCode = -1) {
        const fs::path probe = inst_ / "keyclientcheck_probe";
        // The probe is copied on the first call and reused by later ones in the same test, so it
        // runs from inside the installation folder.
        if (!fs::exists(probe)) fs::copy_file(VORT_CHECK_PROBE, probe);
        std::string out;
        // The start values travel to the probe as arguments and come back as the function left
        // them. With the default -1, a -1 in the answer therefore means that this code was never
        // written: "1 -1 130" is result 1, no errorCode, statusCode 130.
        vort::test::RunProgram({probe.string(), function, std::to_string(errorCode), std::to_string(statusCode)}, &out);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // The library must lie in the folder under the name the client loads. copy_file throws when
    // the target exists, so a name can be installed once per test.
    void InstallStandIn(const char* built, const char* name) { fs::copy_file(built, inst_ / name); }

private:
    fs::path old_, inst_;
};

// --- key-driver table ---------------------------------------------------------------------------

const char kTwoKeys[] =
    "[DRIVERCOUNT]\r\nDRIVERCOUNT=3\r\n"
    "[DRIVER1]\r\nID=1\r\nNAME=KeyA\r\nPROVIDER=CSP A\r\nPROPERTY=vid_096e&pid_0702\r\nVERSION=1.2.3.4\r\nSETUPNAME=setupA.exe\r\nSM2=skfA.dll\r\n"
    "[DRIVER2]\r\nID=2\r\nNAME=KeyB\r\nPROVIDER=CSP B\r\nPROPERTY=vid_1ea8&pid_c001\r\nSETUPNAME=setupB.exe\r\n"
    "[DRIVER3]\r\nID=3\r\nNAME=Upper\r\nPROVIDER=CSP U\r\nPROPERTY=VID_5448\r\n";

// The table is not loaded explicitly here: SetUp left it without records, so the first
// findKeyDriver reads the file just written, and the later cases use the records it kept.
TEST_F(InstallationTest, KeyMatchFollowsTheTable) {
    WriteFileBytes(inst() / "Data/Driver.ini", kTwoKeys);
    struct Case {
        std::string devices;
        long id;
        const char* why;
    };
    // A line break parts devices, a blank parts the IDs of one device. In the third case the first
    // device yields record 1 and the second replaces it with record 2. In the fifth the known key
    // is just the second ID of a single device, so the result stays empty.
    const std::vector<Case> cases = {
        {"USB\\VID_096E&PID_0702&REV_0100 USB\\VID_096E&PID_0702\n", 1, "upper-case ID, lower-case PROPERTY"},
        {"USB\\VID_5448&PID_0004&REV_0100\n", 0, "an upper-case PROPERTY never matches"},
        {"USB\\VID_096E&PID_0702\nUSB\\VID_1EA8&PID_C001\n", 2, "the last device wins"},
        {"USB\\VID_1EA8&PID_C001\nUSB\\VID_096E&PID_0702\n", 1, "the last device wins, other order"},
        {"HID\\VID_046D&PID_C077 USB\\VID_096E&PID_0702\n", 0, "only the first hardware ID is searched"},
        {"", 0, "no device"},
    };
    for (const Case& c : cases) {
        Devices(c.devices);
        KeyDriverEntry e{};
        // -1 must survive in every case: finding no known key is a success with ID 0, not an error
        // with a code.
        int code = -1;
        EXPECT_EQ(findKeyDriver(&e, &code), 1) << c.why;
        EXPECT_EQ(e.lID, c.id) << c.why;
        EXPECT_EQ(code, -1) << c.why;
    }
    Devices("USB\\VID_096E&PID_0702\n");
    KeyDriverEntry e{};
    int code = 0;
    findKeyDriver(&e, &code);
    EXPECT_STREQ(e.version, "1.2.3.4");
    EXPECT_STREQ(e.szSetupName, "setupA.exe");
    EXPECT_STREQ(e.sm2, "skfA.dll");
    Devices("USB\\VID_1EA8&PID_C001\n");
    findKeyDriver(&e, &code);
    EXPECT_STREQ(e.version, "0.0.0.0") << "a record without VERSION";

    Devices("!unavailable\n");
    // A stale ID that must be gone afterwards, which shows that the record is emptied even when
    // the call fails.
    e.lID = 99;
    code = 0;
    EXPECT_EQ(findKeyDriver(&e, &code), 0);
    EXPECT_EQ(code, 164);
    EXPECT_EQ(e.lID, 0);
}

TEST_F(InstallationTest, TableEdgesAndBadLines) {
    struct Case {
        std::string ini;
        std::string device;
        long id;
        const char* why;
    };
    // Record i gets PROPERTY "vid_00" followed by 10 + i, so record 16 has vid_0026 and record 17
    // has vid_0027. The two cases below use these to look at both sides of the table's limit.
    std::string seventeen = "[DRIVERCOUNT]\r\nDRIVERCOUNT=17\r\n";
    for (int i = 1; i <= 17; ++i)
        seventeen += "[DRIVER" + std::to_string(i) + "]\r\nID=" + std::to_string(i) + "\r\nPROPERTY=vid_00" +
                     std::to_string(10 + i) + "\r\n";
    const std::vector<Case> cases = {
        {"[DRIVERCOUNT]\r\nDRIVERCOUNT=0\r\n[DRIVER1]\r\nID=1\r\nPROPERTY=vid_096e\r\n", "USB\\VID_096E&PID_0702", 0,
         "DRIVERCOUNT 0: no record"},
        {"[DRIVERCOUNT]\r\nDRIVERCOUNT=1\r\n[DRIVER1]\r\nID=1\r\nNAME=Empty\r\nPROPERTY=\r\n", "HID\\VID_046D&PID_C077", 0,
         "an empty PROPERTY matches no device"},
        {seventeen, "USB\\VID_0026&PID_0001", 16, "the 16th record is read"},
        {seventeen, "USB\\VID_0027&PID_0001", 0, "a 17th record is ignored"},
        {"[DRIVERCOUNT]\r\nDRIVERCOUNT=1\r\ngarbage line\r\n[DRIVER1]\r\nno equals here\r\nID=4\r\nPROPERTY=vid_096e\r\n=\r\n",
         "USB\\VID_096E", 4, "lines without \"=\" are skipped"},
        {"", "USB\\VID_096E", 0, "an empty file"},
    };
    for (const Case& c : cases) {
        WriteFileBytes(inst() / "Data/Driver.ini", c.ini);
        // Needed in every case: findKeyDriver loads only while the table is empty, so it would
        // otherwise go on matching the records of the case before.
        loadDriverTable();
        Devices(c.device + "\n");
        KeyDriverEntry e{};
        int code = 0;
        EXPECT_EQ(findKeyDriver(&e, &code), 1) << c.why;
        EXPECT_EQ(e.lID, c.id) << c.why;
    }
    // Values past their widths are cut at width - 1.
    WriteFileBytes(inst() / "Data/Driver.ini", "[DRIVERCOUNT]\r\nDRIVERCOUNT=1\r\n[DRIVER1]\r\nID=5\r\nNAME=" +
                                                   std::string(600, 'n') + "\r\nPROPERTY=vid_096e\r\nVERSION=" +
                                                   std::string(100, '9') + "\r\nSETUPNAME=" + std::string(80, 's') + "\r\n");
    loadDriverTable();
    Devices("USB\\VID_096E\n");
    KeyDriverEntry e{};
    int code = 0;
    findKeyDriver(&e, &code);
    // The fields are 32, 32 and 64 bytes wide, so 600, 100 and 80 characters are cut to 31, 31 and
    // 63, leaving room for the closing zero.
    EXPECT_EQ(std::string(e.name), std::string(31, 'n'));
    EXPECT_EQ(std::string(e.version), std::string(31, '9'));
    EXPECT_EQ(std::string(e.szSetupName), std::string(63, 's'));
}

TEST_F(InstallationTest, CspRegistrationOpensTheProviderKey) {
    KeyDriverEntry in{};
    in.lID = 1;
    std::snprintf(in.provider, sizeof in.provider, "%s", "CSP A");
    KeyDriverEntry out{};
    // A value that is neither 0 nor 1, so the check below proves that the failing call writes the
    // field too.
    out.registered = 7;
    int code = 0;
    EXPECT_EQ(checkCspRegistered(&in, &out, &code), 0);
    EXPECT_EQ(code, 120);
    EXPECT_EQ(out.registered, 0);
    EXPECT_STREQ(out.provider, "CSP A");
    // An empty default value is enough, as the check opens the key and reads nothing from it.
    SetDefault(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\CSP A", "");
    code = 0;
    EXPECT_EQ(checkCspRegistered(&in, &out, &code), 1);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.registered, 1);
}

// --- support functions --------------------------------------------------------------------------

int Listener(int backlog, int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    // The address was bound with port 0, so the system picked a free port; getsockname brings it
    // back for the caller, who also has to close the socket.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Fills the fields that probeService reads; the rest stay zero.
ServiceRecord Service(const char* url, int port, int timeout) {
    ServiceRecord s{};
    std::snprintf(s.URL, sizeof s.URL, "%s", url);
    s.PORT = port;
    s.TIMEOUT = timeout;
    return s;
}

TEST(ProbeService, ConnectsOnlyToAListeningIpv4Address) {
    int port = 0;
    // Nothing here calls accept: the system completes the connection from the backlog, and that is
    // all the probe needs.
    int fd = Listener(8, &port);
    ServiceRecord open = Service("127.0.0.1", port, 500);
    EXPECT_EQ(probeService(&open), 1);
    // Same open port as before, so the host text alone can make this fail.
    ServiceRecord name = Service("localhost", port, 500);
    EXPECT_EQ(probeService(&name), 0) << "no name is looked up";
    ::close(fd);
    // The port was open a moment ago and is now closed, so the connect is refused instead of
    // running into the time-out.
    ServiceRecord closed = Service("127.0.0.1", port, 500);
    EXPECT_EQ(probeService(&closed), 0);
    EXPECT_EQ(probeService(nullptr), 0);
}

// A listener whose accept queue is full leaves the next connect in progress: the probe waits
// TIMEOUT milliseconds (not whole seconds) and fails.
TEST(ProbeService, WaitsTimeoutMillisecondsForAConnectHeldInProgress) {
    int port = 0;
    // A backlog of 0 leaves next to no room in the accept queue, so the three connects below fill
    // it and the probe's own connect stays unanswered.
    int fd = Listener(0, &port);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because a filler that finds the queue full would otherwise hang the test
        // itself.
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    ::usleep(100000);
    // Both values lie below one second, so a wait cut to whole seconds would be 0 and miss the
    // lower bounds of 450 and 949 ms. The upper bounds, 2000 and 2499 ms, leave room for a slow
    // machine.
    for (int timeout : {500, 999}) {
        ServiceRecord held = Service("127.0.0.1", port, timeout);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(probeService(&held), 0);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(ms, timeout - 50) << "TIMEOUT " << timeout;
        EXPECT_LT(ms, timeout + 1500) << "TIMEOUT " << timeout;
    }
    // The fillers stay open until both measurements are done, since they keep the queue full.
    for (int c : fillers) ::close(c);
    ::close(fd);
}

TEST_F(InstallationTest, SupportStepsWriteOneCodeEach) {
    // Both codes are set back to -1 before each step, so the one that must not be written can be
    // told from the one that was.
    int e = -1, s = -1;
    EXPECT_EQ(fileExists("nothing.here", &e, &s), 0);
    EXPECT_EQ(e, 101);
    EXPECT_EQ(s, -1);
    WriteFileBytes(inst() / "here.txt", "abc");
    e = s = -1;
    EXPECT_EQ(fileExists("here.txt", &e, &s), 1);
    EXPECT_EQ(s, 100);
    EXPECT_EQ(e, -1);
    char md5[33] = {};
    e = s = -1;
    EXPECT_EQ(fileMd5("here.txt", md5, &e, &s), 1);
    EXPECT_EQ(s, 130);
    // The well-known MD5 test value for the text "abc".
    EXPECT_STREQ(md5, "900150983cd24fb0d6963f7d28e17f72");
    e = s = -1;
    EXPECT_EQ(fileMd5("nothing.here", md5, &e, &s), 0);
    EXPECT_EQ(e, 125);

    SetDefault(HKEY_CLASSES_ROOT, "X.Y\\CLSID", "{ABC}");
    struct Reg {
        const char* path;
        const char* expected;
        int result;
        const char* why;
    };
    // The registered text is compared byte for byte, so a CLSID in lower case fails. Null
    // arguments must end in the ordinary failure with its code, not in a crash.
    for (const Reg& r : {Reg{"X.Y\\CLSID", "{ABC}", 1, "equal"}, Reg{"X.Y\\CLSID", "{abc}", 0, "differs in case"},
                         Reg{"X.Z\\CLSID", "{ABC}", 0, "missing key"}, Reg{nullptr, "{ABC}", 0, "no path"},
                         Reg{"X.Y\\CLSID", nullptr, 0, "no expected text"}}) {
        e = s = -1;
        EXPECT_EQ(checkClassRegistration(r.path, r.expected, &e, &s), r.result) << r.why;
        // A success is looked up in statusCode and a failure in errorCode: 113 or 112.
        EXPECT_EQ(r.result ? s : e, r.result ? 113 : 112) << r.why;
    }
}

// --- XML helper and system services -------------------------------------------------------------

TEST(CXmlHelperTest, SearchesInDocumentOrder) {
    CXmlHelper xml;
    xml.Clear();
    // The closing tag lacks its ">", yet ParseText returns true and m_bLoaded is set. Whether the
    // text was well-formed shows in m_pRoot alone, and a search from that null root finds nothing.
    EXPECT_TRUE(xml.ParseText("<a><b>x</b>x</a", TIXML_ENCODING_LEGACY));
    EXPECT_TRUE(xml.m_bLoaded);
    EXPECT_EQ(xml.m_pRoot, nullptr) << "malformed: no root";
    TiXmlElement* e = nullptr;
    EXPECT_FALSE(xml.FindElement(xml.m_pRoot, "a", e));

    xml.ParseText("<r><a><b>x</b>x</a><File id='1'><CLSID>c1</CLSID></File><g><File id='2'/></g><File id='3'/></r>",
                  TIXML_ENCODING_LEGACY);
    ASSERT_NE(xml.m_pRoot, nullptr);
    EXPECT_TRUE(xml.FindElement(xml.m_pRoot, "r", e));
    EXPECT_EQ(e, xml.m_pRoot) << "the start itself is tested first";
    TiXmlNode* text = nullptr;
    ASSERT_TRUE(xml.FindText(xml.m_pRoot, "x", text));
    // Both a and b hold the text "x", and a comes first in the document. The hit is still b,
    // because the search takes an element's text just when it is the first child.
    EXPECT_STREQ(text->Parent()->Value(), "b") << "a's own text is not compared: a has a child element";
    std::vector<TiXmlElement*> files;
    // The list starts with one element on purpose: the three File elements are appended behind it,
    // giving four, with the IDs 1, 2 and 3 at the indexes 1 to 3. The nested File keeps its place
    // in document order.
    files.push_back(xml.m_pRoot);
    EXPECT_TRUE(xml.FindElements(xml.m_pRoot, "File", files));
    ASSERT_EQ(files.size(), 4u) << "what the list held stays";
    EXPECT_STREQ(files[1]->Attribute("id"), "1");
    EXPECT_STREQ(files[2]->Attribute("id"), "2");
    EXPECT_STREQ(files[3]->Attribute("id"), "3");
    // Nothing is found here, yet the result is true because of the earlier contents. A caller that
    // wants to know whether something was found must pass an empty list.
    EXPECT_TRUE(xml.FindElements(xml.m_pRoot, "Nothing", files)) << "true while the list is not empty";
    std::vector<TiXmlNode*> texts;
    EXPECT_TRUE(xml.FindTexts(xml.m_pRoot, "c1", texts));
    EXPECT_EQ(texts.size(), 1u);
    xml.Release();
}

TEST(SystemServicesTest, UninstallListAndBits) {
    const char* list =
        "<Drivers><KeyA><Name>A1</Name><ProviderPath>{P1}</ProviderPath><DisplayName>Key A</DisplayName>"
        "<UninstallString>C:\\a\\uninst.exe</UninstallString></KeyA><KeyB><Name>B</Name></KeyB>"
        "<KeyA><Name>A2</Name></KeyA></Drivers>";
    struct Case {
        const char* text;
        const char* driver;
        std::vector<std::string> names;
        const char* why;
    };
    const std::vector<Case> cases = {
        {list, "KeyA", {"A1", "A2"}, "two children of the tag, in order"},
        {list, "KeyB", {"B"}, "the second tag"},
        {list, "keya", {}, "tags compare with case"},
        {"not xml", "KeyA", {}, "no root"},
        {"<Drivers/>", "KeyA", {}, "no child"},
    };
    for (const Case& c : cases) {
        // A new list for each case, as ParseUninstallList appends and never clears.
        std::vector<UninstallEntry> out;
        ParseUninstallList(c.text, c.driver, out);
        std::vector<std::string> names;
        for (const auto& e : out) names.push_back(e.Name);
        EXPECT_EQ(names, c.names) << c.why;
    }
    std::vector<UninstallEntry> out;
    ParseUninstallList(list, "KeyA", out);
    // An ASSERT, because the lines below index the list and must not run when it is shorter.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_STREQ(out[0].UninstallString, "C:\\a\\uninst.exe");
    EXPECT_STREQ(out[1].DisplayName, "") << "a child without DisplayName";
    std::string longName = "<D><K><Name>" + std::string(300, 'x') + "</Name></K></D>";
    out.clear();
    ParseUninstallList(longName.c_str(), "K", out);
    ASSERT_EQ(out.size(), 1u);
    // Name holds 128 bytes, so 300 characters are cut to 127 and the closing zero.
    EXPECT_EQ(std::string(out[0].Name), std::string(127, 'x'));
#if defined(__x86_64__)
    // Built for x86-64 alone, where the native architecture is known to be 64-bit.
    EXPECT_EQ(GetOsBits(), 64);
#endif
}

// --- the interface from outside -----------------------------------------------------------------

std::string Md5Of(const std::string& data) {
    // The process ID in the name keeps test programs that run at the same time from overwriting
    // each other's file.
    const fs::path p = fs::temp_directory_path() / ("kc-md5-" + std::to_string(getpid()));
    WriteFileBytes(p, data);
    auto md5 = vort::update::FileMd5(p.string());
    fs::remove(p);
    // A failed digest gives the empty text, which CheckFile never accepts as a match, so the test
    // would fail visibly.
    return md5.value_or("");
}

std::string Entry(const std::string& name, const std::string& path, const std::string& hash) {
    // The values go into the XML as they are, so special characters must arrive escaped, as in
    // "b&amp;c.dll". URLPATH, ACTION and TYPE are fixed, and the repair list test expects them
    // back unchanged.
    return "<File><NAME>" + name + "</NAME><PATH>" + path + "</PATH><HASH>" + hash +
           "</HASH><URLPATH>keyclient/</URLPATH><REG></REG><ACTION>1</ACTION><TYPE>1</TYPE></File>";
}

TEST_F(InstallationTest, CheckFileFromOutside) {
    WriteFileBytes(inst() / "a.dll", "aaa");
    WriteFileBytes(inst() / "Driver/d.dll", "ddd");
    struct Case {
        std::string list;
        std::string out;
        const char* why;
    };
    const std::string a = Entry("a.dll", "", Md5Of("aaa")), d = Entry("d.dll", "Driver", Md5Of("ddd"));
    // Each expected text is "result errorCode statusCode". With count 0 no entry is handled, so
    // the 100 left in statusCode comes from finding the list itself. With two good entries the
    // last step is a digest, hence 130. A missing file sets 101 in both codes, whereas a wrong MD5
    // leaves errorCode at -1, as the file was there and could be digested.
    const std::vector<Case> cases = {
        {"<Files count=\"0\">" + a + "</Files>", "1 -1 100", "count 0"},
        {"<Files count=\"2\">" + a + d + "</Files>", "1 -1 130", "PATH Driver found at Driver/d.dll"},
        {"<Files id=\"2\" count=\"0\">" + a + Entry("x.dll", "", Md5Of("x")) + "</Files>", "0 101 101",
         "the count is the first attribute (2)"},
        {"<Files count=\"1\">" + a + Entry("x.dll", "", Md5Of("x")) + "</Files>", "1 -1 130", "only count entries"},
        {"<Files count=\"5\">" + a + "</Files>", "1 -1 130", "fewer entries than the count"},
        {"<Files count=\"1\">" + Entry("missing.dll", "", Md5Of("m")) + "</Files>", "0 101 101", "missing file"},
        {"<Files count=\"1\">" + Entry("a.dll", "", Md5Of("other")) + "</Files>", "0 -1 101", "MD5 differs"},
        {"<Files count=\"1\">" + Entry("a.dll", "", "") + "</Files>", "0 -1 101", "empty HASH never matches"},
        {"<Files count=\"1\">" + Entry("passwd", "../../../../etc/", Md5Of("x")) + "</Files>", "0 101 101",
         "a PATH leaving the folder"},
        {"<Files count=\"1\">" + Entry(std::string(128, 'n'), "", Md5Of("x")) + "</Files>", "0 101 101",
         "NAME past its width"},
        {"this is not xml <", "0 -1 163", "not XML counts as missing"},
    };
    for (const Case& c : cases) {
        WriteFileBytes(inst() / "Files/keyclientFileList.xml", c.list);
        EXPECT_EQ(Probe("CheckFile"), c.out) << c.why;
    }
    // Unlike the malformed list above, a list that is absent also sets errorCode: 101 with 163,
    // against -1 with 163.
    fs::remove(inst() / "Files/keyclientFileList.xml");
    EXPECT_EQ(Probe("CheckFile"), "0 101 163") << "no list";
    EXPECT_FALSE(fs::exists(inst() / "Update")) << "a check writes nothing";
}

TEST_F(InstallationTest, FixFileWritesTheRepairListTheCopierReads) {
    WriteFileBytes(inst() / "a.dll", "aaa");
    WriteFileBytes(inst() / "Driver/d.dll", "changed");
    // Five entries with different fates: a.dll is intact, d.dll has other contents, gone.dll and
    // b&c.dll do not exist, and passwd has a PATH that leaves the folder. Three of them are to be
    // repaired; the intact one and the one outside the folder must not be listed.
    const std::string list = "<Files count=\"5\">" + Entry("a.dll", "", Md5Of("aaa")) +
                             Entry("d.dll", "Driver", Md5Of("ddd")) + Entry("gone.dll", "sub\\", Md5Of("g")) +
                             Entry("passwd", "../../", Md5Of("p")) + Entry("b&amp;c.dll", "", Md5Of("b")) + "</Files>";
    WriteFileBytes(inst() / "Files/keyclientFileList.xml", list);
    // 160 says that a repair list was written; the 125 beside it stays from an entry whose file
    // could not be digested.
    EXPECT_EQ(Probe("FixFile"), "1 125 160");
    auto written = vort::update::ReadServerList("Update/FVeri_UpdateFileList.xml");
    ASSERT_TRUE(written.ok);
    EXPECT_EQ(written.Attribute("count"), "3");
    ASSERT_EQ(written.entries.size(), 3u);
    EXPECT_EQ(written.entries[0].NAME, "d.dll");
    EXPECT_EQ(written.entries[0].PATH, "Driver/") << "PATH gets its closing \"/\"";
    EXPECT_EQ(written.entries[0].HASH, Md5Of("ddd"));
    EXPECT_EQ(written.entries[0].URLPATH, "keyclient/");
    EXPECT_EQ(written.entries[0].ACTION, "1");
    EXPECT_EQ(written.entries[0].TYPE, "1");
    EXPECT_EQ(written.entries[1].PATH, "sub\\") << "a PATH with its separator stays";
    EXPECT_EQ(written.entries[2].NAME, "b&c.dll") << "values read back byte for byte";
    // The list is of use only if the reading side accepts each entry, so they are put through the
    // update's own acceptance test.
    for (const auto& e : written.entries) EXPECT_TRUE(vort::update::IsAcceptableEntry(e)) << e.NAME;
    // rfind with position 0 tests the beginning of the text alone, so an XML declaration in front
    // would fail here.
    EXPECT_EQ(ReadFileBytes(inst() / "Update/FVeri_UpdateFileList.xml").rfind("<Files count=\"3\">", 0), 0u)
        << "no declaration";

    WriteFileBytes(inst() / "Files/keyclientFileList.xml", "<Files count=\"1\">" + Entry("a.dll", "", Md5Of("aaa")) + "</Files>");
    // The result is 0 although nothing went wrong: FixFile returns 1 when it has written a list,
    // and 162 marks the intact installation.
    EXPECT_EQ(Probe("FixFile", -1, -1), "0 -1 162") << "nothing to repair";
    WriteFileBytes(inst() / "Files/keyclientFileList.xml", "<<<");
    EXPECT_EQ(Probe("FixFile"), "0 -1 163");
    // A repair list that cannot be saved: 0, statusCode as it was.
    WriteFileBytes(inst() / "Files/keyclientFileList.xml", list);
    // The folder from the first FixFile must go before a plain file can take its name; that file
    // then keeps the new folder from being made.
    fs::remove_all(inst() / "Update");
    WriteFileBytes(inst() / "Update", "a file where the folder should be");
    // The 7 does not survive, since digesting the files that exist wrote 130 before saving was
    // tried. What counts is that 160 is absent.
    EXPECT_EQ(Probe("FixFile", -1, 7), "0 125 130") << "the steps' codes, not 160";
}

TEST_F(InstallationTest, NetworkChecksFromOutside) {
    // The 5 comes back untouched: CheckNetWork writes no code on success, and with no service to
    // try it succeeds.
    EXPECT_EQ(Probe("CheckNetWork", -1, 5), "1 -1 5") << "without SERVICECOUNT";
    int port = 0;
    int fd = Listener(8, &port);
    WriteFileBytes(inst() / "Data/NetWork.ini", "[NETWORK]\r\nSERVICECOUNT=1\r\n[SERVICE1]\r\nNAME=gw\r\nURL=127.0.0.1\r\nPORT=" +
                                                     std::to_string(port) + "\r\nTIMEOUT=500\r\n");
    EXPECT_EQ(Probe("CheckNetWork", -1, 5), "1 -1 5");
    // FixNetWork returns 0 whether or not the network answers, so its callers have to read
    // statusCode: 162 here, 161 once the listener is closed.
    EXPECT_EQ(Probe("FixNetWork"), "0 -1 162");
    ::close(fd);
    // The configuration still names the port, but nobody listens there any more.
    EXPECT_EQ(Probe("CheckNetWork"), "0 -1 106");
    EXPECT_EQ(Probe("FixNetWork"), "0 -1 161");
    EXPECT_FALSE(fs::exists(inst() / "Update"));
}

TEST_F(InstallationTest, ControlChecksFromOutside) {
    EXPECT_EQ(Probe("CheckOcx"), "0 112 112") << "MR_Enroll unregistered: MR_ECCEnroll not looked at";
    SetDefault(HKEY_CLASSES_ROOT, "enrolhost.MR_Enroll.1\\CLSID", "{5E82C3F3-8E20-467B-9374-119C25D9227F}");
    // Same answer as before although the first control is now registered, so the second one is
    // required as well.
    EXPECT_EQ(Probe("CheckOcx"), "0 112 112");
    SetDefault(HKEY_CLASSES_ROOT, "enrolhost.MR_ECCEnroll.1\\CLSID", "{44D73280-DA0F-4078-8F8B-B0D0C57A4A5B}");
    EXPECT_EQ(Probe("CheckOcx"), "1 -1 113");

    // Two of the three controls that FixOcx looks for are registered, so the list must hold
    // exactly the third.
    SetDefault(HKEY_CLASSES_ROOT, "CRYPTOCTL.cryptoctlCtrl.2\\CLSID", "{23A3228C-2EFF-4B35-B978-D63809E1EA60}");
    SetDefault(HKEY_CLASSES_ROOT, "XSWordSignature.SealAx\\CLSID", "{534FF6CE-4BEA-4B5A-95B9-E4A91C0887A1}");
    EXPECT_EQ(Probe("FixOcx"), "1 112 160") << "only the Excel control missing";
    auto written = vort::update::ReadServerList("Update/OVeri_UpdateFileList.xml");
    ASSERT_TRUE(written.ok);
    EXPECT_EQ(written.Attribute("count"), "1");
    ASSERT_EQ(written.entries.size(), 1u);
    const auto& e = written.entries[0];
    EXPECT_EQ(e.NAME, "XSExcelSignature.ocx");
    // No closing separator here, unlike the "Driver/" that FixFile writes; a reader of both lists
    // has to cope with either form.
    EXPECT_EQ(e.PATH, "Driver");
    // Controls are listed without a digest or a URL path, and REG is "1".
    EXPECT_EQ(e.HASH, "");
    EXPECT_EQ(e.URLPATH, "");
    EXPECT_EQ(e.REG, "1");
    EXPECT_EQ(e.ACTION, "1");
    EXPECT_EQ(e.TYPE, "4");
    SetDefault(HKEY_CLASSES_ROOT, "XSExcelSignature.Seal\\CLSID", "{B873B01A-3D6A-4976-89AD-4EFDDBA351F4}");
    EXPECT_EQ(Probe("FixOcx"), "0 -1 162");
    // Both calls return 1 and leave the codes alone; no count or list comes back through them.
    EXPECT_EQ(Probe("GetClientFileCount"), "1 -1 -1");
    EXPECT_EQ(Probe("GetClientFileList"), "1 -1 -1");
}

TEST_F(InstallationTest, ControlLibrariesAreLoadedOnlyWithTheirDigest) {
    // Start values other than -1 show that the codes are left alone when there is no
    // configuration.
    EXPECT_EQ(Probe("CheckOcxFromXml", 3, 4), "1 3 4") << "no configuration: 1 and no code";
    const std::string clsid = "{11111111-2222-3333-4444-555555555555}";
    WriteFileBytes(inst() / "keyclientActiveConfig.xml",
                   "<Config><File><NAME>MarkerCtl.dll</NAME><CLSID>" + clsid + "</CLSID><MD5>" + Md5Of("other") +
                       "</MD5></File></Config>");
    SetDefault(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\" + clsid + "\\InprocServer32", "");
    // The key exists but names no library, so the check fails before any step writes a code.
    EXPECT_EQ(Probe("CheckOcxFromXml"), "0 -1 -1") << "an empty InprocServer32";
    // The marker library leaves this file when it is loaded. The loading happens in the probe's
    // process, so a file is how the test learns of it.
    const fs::path marker = fs::path(vort::MachineRoot()) / "marker-loaded";
    const fs::path lib = inst() / "Driver/MarkerCtl.dll";
    fs::create_directories(lib.parent_path());
    fs::copy_file(VORT_CHECK_MARKER, lib);
    // The first key still has its empty value, so the library can be found just through the
    // Wow6432Node branch.
    SetDefault(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\Classes\\CLSID\\" + clsid + "\\InprocServer32", lib.string());
    // 130 shows that the library was found and digested. The missing marker then proves that the
    // comparison stopped the load.
    EXPECT_EQ(Probe("CheckOcxFromXml"), "0 -1 130") << "the MD5 differs";
    EXPECT_FALSE(fs::exists(marker)) << "a library whose digest differs is never loaded";
    // The library is unchanged; the configuration now carries its real digest. NAME is left out as
    // well, and the check still passes, so it does not depend on that element.
    WriteFileBytes(inst() / "keyclientActiveConfig.xml",
                   "<Config><File><CLSID>" + clsid + "</CLSID><MD5>" + *vort::update::FileMd5(lib.string()) +
                       "</MD5></File></Config>");
    EXPECT_EQ(Probe("CheckOcxFromXml"), "1 -1 130");
    EXPECT_TRUE(fs::exists(marker)) << "a matching library is loaded";
}

TEST_F(InstallationTest, OutsideLibrariesDecideRootsAndDrivers) {
    EXPECT_EQ(Probe("CheckRootCert"), "0 -1 -1") << "VORTRootCerts.dll missing";
    InstallStandIn(VORT_ROOTCERTS_STANDIN, "VORTRootCerts.dll");
    EXPECT_EQ(Probe("CheckRootCert"), "1 -1 -1") << "MR_CheckRootCerts returns 0";
    WriteFileBytes(root() / "devices/VORTRootCerts.txt", "check=3\n");
    EXPECT_EQ(Probe("CheckRootCert"), "0 -1 -1");

    Devices("USB\\VID_1EA8&PID_C001\n");
    // A known key is plugged in, but without "Data/Driver.ini" there is no record to match it, so
    // it counts as unknown.
    EXPECT_EQ(Probe("CheckKeyDriver"), "0 -1 165") << "no driver table";
    WriteFileBytes(inst() / "Data/Driver.ini", kTwoKeys);
    // The table is in place by now, so 164 can come from the device list alone.
    Devices("!unavailable\n");
    EXPECT_EQ(Probe("CheckKeyDriver"), "0 -1 164");
    Devices("USB\\VID_096E&PID_0702\n");
    // The 120 arrives in statusCode, while errorCode stays at -1.
    EXPECT_EQ(Probe("CheckKeyDriver"), "0 -1 120") << "CSP not registered";
    // The setup name comes back even though the check fails, so the caller knows which installer
    // belongs to the key.
    EXPECT_EQ(Probe("CheckKeyDriverEx"), "0 -1 120 setupA.exe");
    SetDefault(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\CSP A", "");
    EXPECT_EQ(Probe("CheckKeyDriver"), "1 -1 -1") << "CSP present, no GetDriver.dll";
    // From here on the registered CSP is no longer enough: once the library can be loaded,
    // CheckKeyDriver also needs its version answer.
    InstallStandIn(VORT_GETDRIVER_STANDIN, "GetDriver.dll");
    EXPECT_EQ(Probe("CheckKeyDriver"), "0 -1 120") << "GetDriver.dll knows no version";
    WriteFileBytes(root() / "devices/GetDriver.txt", "CSP A=1.2.3.3\n");
    EXPECT_EQ(Probe("CheckKeyDriver"), "0 -1 120") << "version mismatch";
    WriteFileBytes(root() / "devices/GetDriver.txt", "CSP A=1.2.3.4\n");
    EXPECT_EQ(Probe("CheckKeyDriver"), "1 -1 -1");
    EXPECT_EQ(Probe("CheckKeyDriverEx"), "1 -1 -1 setupA.exe");
    // The version still matches and just the CSP goes away, which sets the two functions apart:
    // CheckKeyDriver needs both, CheckKeyDriverEx goes by the version. A caller of the latter must
    // therefore trust the result and not the 120 in statusCode.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\CSP A");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\CSP A");
    EXPECT_EQ(Probe("CheckKeyDriver"), "0 -1 120");
    EXPECT_EQ(Probe("CheckKeyDriverEx"), "1 -1 120 setupA.exe") << "the version alone decides; 120 of the CSP test stays";
}

}  // namespace
