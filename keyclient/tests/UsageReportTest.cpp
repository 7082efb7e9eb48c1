// The usage report: the text with each machine fact through its seam, the operating-system table,
// and the report sent from its own thread to a counting server that records request lines, while
// the window goes on without waiting.
#include "keyclient/UsageReport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "keyclient/VORTPLF.h"
#include "keyclient/tests/EnvTestUtil.h"
#include "testsupport/LocalHttpServer.h"

namespace {

namespace fs = std::filesystem;

BOOL Yes() { return TRUE; }
BOOL No() { return FALSE; }

// SetUp writes a default processor, memory size and version into the registry, so a test rewrites
// just the value it is about: writing the same name again replaces the data.
class UsageReportTest : public keyclient_test::EnvTest {
protected:
    void SetUp() override {
        EnvTest::SetUp();
        Seam("ProcessorName", "Vort Test CPU @ 2.00GHz");
        // 8589934592 is 8 * 2^30, which the report shows as mem=8G.
        SeamNumber("PhysicalMemory", 8589934592ull);
        Seam("Version", "10.0.19045");
    }
    // Creates the key or opens the one already there. The caller owns the handle and must close
    // it, as both writers below do.
    static HKEY TestKey() {
        HKEY h = nullptr;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Test", 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
        return h;
    }
    static void Seam(const char* name, const std::string& v) {
        HKEY h = TestKey();
        // A REG_SZ value is stored with its terminating zero, hence size() + 1.
        RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), static_cast<DWORD>(v.size() + 1));
        RegCloseKey(h);
    }
    static void SeamNumber(const char* name, unsigned long long v) {
        HKEY h = TestKey();
        RegSetValueExA(h, name, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        RegCloseKey(h);
    }
    void Setting(const std::string& url) {
        vort::test::WriteFileBytes(app_ / "data/keyclient.ini", "[BAR]\r\nCOUTSERVER=" + url + "\r\n");
    }
};

TEST_F(UsageReportTest, TextFromTheMachineFacts) {
    // Without a setting the text starts directly at &cpu=. The comparison is byte for byte,
    // including the space after the os value and the spelling unkown.
    EXPECT_EQ("&cpu=Vort Test CPU @ 2.00GHz&mem=8G&os=unkown &Resolution=1024*768&user=Users&csp=unkown",
              keyclient::UsageReportText(1024, 768, nullptr))
        << "no setting, no key, the administrator query missing";
    Setting("http://127.0.0.1:1/count?lid=5");
    Key(true, true);
    // Less than one gigabyte whether that means 10^9 or 2^30 bytes, so the expected 0G shows that
    // the size is rounded down.
    SeamNumber("PhysicalMemory", 999999999ull);
    Seam("Version", "6.2.9200");
    EXPECT_EQ("http://127.0.0.1:1/count?lid=5&cpu=Vort Test CPU @ 2.00GHz&mem=0G&os=Windows 7 &Resolution=1920*1080"
              "&user=Administrators&csp=CSP A",
              keyclient::UsageReportText(1920, 1080, &Yes));
    EXPECT_NE(std::string::npos, keyclient::UsageReportText(1, 1, &No).find("&user=Users&"));
    // A processor name too long for its 100 bytes is not known.
    Seam("ProcessorName", std::string(60, 'p'));
    EXPECT_NE(std::string::npos, keyclient::UsageReportText(1, 1, &No).find("&cpu=unkown&"));
    EXPECT_NE(nullptr, keyclient::ShellAdminQuery()) << "the platform's shell offers the query";
}

TEST(UsageReportOs, NamesFromTheVersionTable) {
    // The version alone does not decide the name: 4.0 depends on the platform, and 5.2 is the x64
    // edition only for a workstation on AMD64. An unlisted 4.x (4.3) gives an empty name, while
    // 5.3, 6.3 and 10.0 give unkown.
    const struct {
        DWORD major, minor, platform;
        bool workstation;
        WORD arch;
        const char* name;
    } rows[] = {
        {4, 0, 2, true, 0, "Windows NT 4.0"},  {4, 0, 1, true, 0, "Windows 95"},
        {4, 10, 1, true, 0, "Windows 98"},     {4, 90, 1, true, 0, "Windows Me"},
        {4, 3, 2, true, 0, ""},                {5, 0, 2, true, 0, "Windows 2000"},
        {5, 1, 2, true, 0, "Windows XP"},      {5, 2, 2, true, PROCESSOR_ARCHITECTURE_AMD64, "Windows XP Professional x64 Edition"},
        {5, 2, 2, true, PROCESSOR_ARCHITECTURE_INTEL, "Windows Server 2003"},
        {5, 2, 2, false, PROCESSOR_ARCHITECTURE_AMD64, "Windows Server 2003"},
        {6, 0, 2, true, 9, "Windows Vista"},   {6, 0, 2, false, 9, "Windows Server 2008"},
        {6, 1, 2, true, 9, "Windows 7"},       {6, 1, 2, false, 9, "Windows Server 2008 R2"},
        {6, 2, 2, false, 9, "Windows 7"},      {6, 3, 2, true, 9, "unkown"},
        {10, 0, 2, true, 9, "unkown"},         {5, 3, 2, true, 9, "unkown"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.name, keyclient::OsName(r.major, r.minor, r.platform, r.workstation, r.arch)) << r.major << "." << r.minor;
}

// A counting server that records request lines and holds its answer until released.
struct CountingServer {
    vort::test::LocalHttpServer http;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    // Guarded by lock, like lines. Once set it stays set, so later requests are answered at once.
    bool released = false;

    CountingServer() {
        http.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock<std::mutex> hold(lock);
            // Recorded before the wait, so a test can see the request while its answer is still
            // held.
            lines.push_back(req.method + " " + req.target);
            changed.notify_all();
            // Waiting gives up the lock, which lets Lines() and Release() in. The 20 seconds bound
            // the wait if nobody releases.
            changed.wait_for(hold, std::chrono::seconds(20), [this] { return released; });
            res.set_content("ok", "text/plain");
        });
    }
    // A test that leaves early through a failed ASSERT still lets a held request go.
    ~CountingServer() { Release(); }
    void Release() {
        {
            // The flag changes under the lock; otherwise a handler between testing it and falling
            // asleep could miss the notification.
            std::lock_guard<std::mutex> hold(lock);
            released = true;
        }
        changed.notify_all();
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(lock);
        return lines;
    }
};

TEST_F(UsageReportTest, SentFromItsOwnThreadWhileTheWindowGoesOn) {
    CountingServer counter;
    ASSERT_TRUE(counter.http.Start());
    Setting(counter.http.Url("/count?lid=7"));
    keyclient::ClientParts parts = RecordingParts();
    // The real sender replaces the one in the recording parts.
    parts.startUsageReport = keyclient::StartUsageReport;
    {
        VORTPLF w(parts);  // the answer is held: a window that waited would not be here
        ASSERT_TRUE(keyclient_test::WaitUntil([&] { return !counter.Lines().empty(); }));
        EXPECT_FALSE(w.onlinePages());
    }
    // The window was already destroyed at the end of the block above, with the answer still held.
    counter.Release();
    const auto lines = counter.Lines();
    ASSERT_EQ(1u, lines.size());
    // rfind with position 0 matches only at the start of the line. The prefix stops at Resolution=
    // because the screen size varies by machine.
    EXPECT_EQ(0u, lines[0].rfind("GET /download?lid=7&cpu=Vort%20Test%20CPU%20%40%202.00GHz&mem=8G&os=unkown%20&Resolution=", 0))
        << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("&user=")) << lines[0];
    // "&csp=unkown" has 11 characters, so this requires it to end the line.
    EXPECT_EQ(lines[0].size() - 11, lines[0].rfind("&csp=unkown")) << lines[0];

    // The flag is cleared by the thread after the network check.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    counter.Release();
    // Runs on the test's own thread, so the flag and the second request can be checked right after
    // it returns.
    keyclient::RunUsageReport(flag, 800, 600);
    EXPECT_FALSE(*flag);
    EXPECT_EQ(2u, counter.Lines().size());
}

TEST_F(UsageReportTest, ALongSettingIsCutOrNotSent) {
    CountingServer counter;
    counter.Release();
    ASSERT_TRUE(counter.http.Start());
    Setting(counter.http.Url("/count?") + std::string(5000, 'x'));
    keyclient::RunUsageReport(nullptr, 800, 600);
    // No request at all passes too: the loop then has nothing to check.
    for (const std::string& line : counter.Lines()) {
        EXPECT_LT(std::count(line.begin(), line.end(), 'x'), 1024) << "cut within the setting's 1023 bytes";
    }
    const std::string text = keyclient::UsageReportText(1, 1, nullptr);
    // The setting fills positions 0 to 1022, so the first field starts at 1023.
    EXPECT_EQ(1023u, text.find("&cpu=")) << "the setting is cut at its buffer";
}

}  // namespace
