// The software token driven by several processes at once: PIN counters that hold, and files
// that are never seen short or lose a reported write.
#include "SkfTestKit.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/Processes.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>

using namespace skfsoft::testkit;

namespace {

Driver& Drv() {
    static Driver d(DriverPath());
    return d;
}

// Codes a child reports for the result of one call.
int CodeOf(uint32_t rv) {
    switch (rv) {
    case SAR_OK: return 0;
    case SAR_PIN_INCORRECT: return 1;
    case SAR_PIN_LOCKED: return 2;
    case SAR_WRITEFILEERR: return 3;
    default: return 9;
    }
}

class SkfSoftProcesses : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(Drv().lib) << DriverPath();
        tokens_ = root() / "skfsoft";
        ca_ = MakeCa(root() / "ca");
        ASSERT_FALSE(ca_.certPath.empty());
    }
    void MakeToken(int userRetries) {
        ASSERT_FALSE(Provision(tokens_, ca_, "key1", "SN1", "APP", "C1", "12345678", 0, userRetries).signDer.empty());
    }
    // In a child: connects and opens APP; null on failure.
    static HAPPLICATION OpenApp() {
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        if (Drv().SKF_ConnectDev("key1", &dev) != SAR_OK || Drv().SKF_OpenApplication(dev, "APP", &app) != SAR_OK)
            return nullptr;
        return app;
    }
    uint32_t Left() {
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        uint32_t max = 0, left = 99;
        int32_t def = 0;
        EXPECT_EQ(SAR_OK, Drv().SKF_ConnectDev("key1", &dev));
        EXPECT_EQ(SAR_OK, Drv().SKF_OpenApplication(dev, "APP", &app));
        EXPECT_EQ(SAR_OK, Drv().SKF_GetPINInfo(app, USER_TYPE, &max, &left, &def));
        Drv().SKF_CloseApplication(app);
        Drv().SKF_DisConnectDev(dev);
        return left;
    }
    fs::path AppDir() const { return tokens_ / "key1" / "apps" / "APP"; }

    fs::path tokens_;
    TestCa ca_;
};

TEST_F(SkfSoftProcesses, NineWrongPinsAtOnceUseExactlyThreeTries) {
    MakeToken(3);
    std::vector<int> codes = vort::test::RunInChildren(9, [](int) {
        HAPPLICATION app = OpenApp();
        uint32_t left = 0;
        return app ? CodeOf(Drv().SKF_VerifyPIN(app, USER_TYPE, "00000000", &left)) : 9;
    });
    // Two tries answer "incorrect", the third locks, the other six find the token locked.
    EXPECT_EQ(2, std::count(codes.begin(), codes.end(), 1));
    EXPECT_EQ(7, std::count(codes.begin(), codes.end(), 2));
    EXPECT_EQ(0u, Left());
}

TEST_F(SkfSoftProcesses, RightPinsRacingWrongOnesNeverUnlockTheToken) {
    // With one try, the first wrong PIN locks the token for good; a right PIN checked at the
    // same moment must not write back the counter it read before.
    MakeToken(1);
    std::vector<int> codes = vort::test::RunInChildren(8, [](int i) {
        HAPPLICATION app = OpenApp();
        if (!app) return 9;
        int worst = 0;
        for (int round = 0; round < 3; ++round) {
            uint32_t left = 0;
            uint32_t rv = Drv().SKF_VerifyPIN(app, USER_TYPE, i % 2 ? "00000000" : "12345678", &left);
            if (rv != SAR_OK && rv != SAR_PIN_LOCKED) return 9;
            if (i % 2 && rv != SAR_PIN_LOCKED) return 8;  // a wrong PIN with one try locks
            worst = std::max(worst, CodeOf(rv));
        }
        return worst;
    });
    for (int c : codes) EXPECT_TRUE(c == 0 || c == 2) << c;
    EXPECT_EQ(0u, Left());
    // Alternating right and wrong PINs against the locked token change nothing.
    codes = vort::test::RunInChildren(6, [](int i) {
        HAPPLICATION app = OpenApp();
        uint32_t left = 0;
        return app ? CodeOf(Drv().SKF_VerifyPIN(app, USER_TYPE, i % 2 ? "1" : "12345678", &left)) : 9;
    });
    EXPECT_EQ(std::vector<int>(6, 2), codes);
    EXPECT_EQ(0u, Left());
}

TEST_F(SkfSoftProcesses, ACounterThatCannotBeWrittenFailsTheCheck) {
    MakeToken(3);
    // A child whose files may not grow past a few bytes cannot write the counter.
    std::vector<int> codes = vort::test::RunInChildren(1, [](int) {
        HAPPLICATION app = OpenApp();
        if (!app) return 9;
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{16, 16};
        setrlimit(RLIMIT_FSIZE, &lim);
        uint32_t left = 0;
        return CodeOf(Drv().SKF_VerifyPIN(app, USER_TYPE, "00000000", &left));
    });
    EXPECT_EQ(std::vector<int>{3}, codes) << "a wrong PIN whose try cannot be counted is no answer";
    EXPECT_EQ(3u, Left());
    // One try used; a right PIN that cannot reset the counter is refused as well.
    HAPPLICATION app = OpenApp();
    ASSERT_NE(nullptr, app);
    uint32_t left = 0;
    ASSERT_EQ(SAR_PIN_INCORRECT, Drv().SKF_VerifyPIN(app, USER_TYPE, "00000000", &left));
    codes = vort::test::RunInChildren(1, [](int) {
        HAPPLICATION app = OpenApp();
        if (!app) return 9;
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{16, 16};
        setrlimit(RLIMIT_FSIZE, &lim);
        uint32_t left = 0;
        return CodeOf(Drv().SKF_VerifyPIN(app, USER_TYPE, "12345678", &left));
    });
    EXPECT_EQ(std::vector<int>{3}, codes);
    EXPECT_EQ(2u, Left());
    EXPECT_EQ(SAR_OK, Drv().SKF_ClearSecureState(app));
    for (const auto& e : fs::directory_iterator(AppDir()))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp")) << e.path();
}

TEST_F(SkfSoftProcesses, ConcurrentFileWritesAreNeverShortAndNeverLost) {
    MakeToken(3);
    constexpr int kWriters = 6, kRounds = 100, kSlot = 8;
    const std::string zeros(kWriters * kSlot, '.');
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "file", "add", "key1", "APP", "shared", "--text", zeros}));
    // "X.tmp" is a name like any other: writing "X" leaves it alone.
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "file", "add", "key1", "APP", "shared.tmp", "--text", "keep"}));
    const fs::path data = AppDir() / "files" / "shared";

    // Writer i puts its round number into its own slot; one more child polls the file.
    std::vector<int> codes = vort::test::RunInChildren(kWriters + 1, [&](int i) {
        if (i == kWriters) {
            for (int n = 0; n < 2000; ++n) {
                std::ifstream f(data, std::ios::binary);
                std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
                if (s.size() != zeros.size()) return 7;
                if (std::ifstream(AppDir() / "app.conf").peek() == EOF) return 6;
            }
            return 0;
        }
        HAPPLICATION app = OpenApp();
        if (!app) return 9;
        for (int round = 1; round <= kRounds; ++round) {
            char slot[32] = {};  // the first kSlot bytes are written
            snprintf(slot, sizeof slot, "%d:%03d", i, round);
            if (Drv().SKF_WriteFile(app, "shared", static_cast<uint32_t>(i * kSlot), (uint8_t*)slot, kSlot) != SAR_OK)
                return 3;
        }
        return 0;
    });
    EXPECT_EQ(std::vector<int>(kWriters + 1, 0), codes);
    std::ifstream f(data, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(zeros.size(), s.size());
    for (int i = 0; i < kWriters; ++i) {
        char expect[32] = {};
        snprintf(expect, sizeof expect, "%d:%03d", i, kRounds);
        EXPECT_EQ(std::string(expect, kSlot), s.substr(i * kSlot, kSlot)) << "writer " << i;
    }
    HAPPLICATION app = OpenApp();
    ASSERT_NE(nullptr, app);
    uint8_t buf[8] = {};
    uint32_t n = sizeof buf;
    ASSERT_EQ(SAR_OK, Drv().SKF_ReadFile(app, "shared.tmp", 0, 4, buf, &n));
    EXPECT_EQ("keep", std::string(reinterpret_cast<char*>(buf), n));
    char list[64];
    n = sizeof list;
    ASSERT_EQ(SAR_OK, Drv().SKF_EnumFiles(app, list, &n));
    EXPECT_EQ(std::string("shared\0shared.tmp\0\0", 19), std::string(list, n));
    for (const auto& e : fs::directory_iterator(AppDir() / "files"))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp-")) << e.path();
    // The PIN-wrapped master key is still there.
    uint32_t left = 0;
    EXPECT_EQ(SAR_OK, Drv().SKF_VerifyPIN(app, USER_TYPE, "12345678", &left));
    Drv().SKF_ClearSecureState(app);
}

// The provisioning tool takes PINs from standard input or its environment, never from its
// arguments, which every user of the machine can read.
TEST_F(SkfSoftProcesses, ProvisioningTakesPinsFromStdinOrTheEnvironment) {
    MakeToken(3);
    const std::string d = tokens_.string();
    EXPECT_EQ(1, Prov({"--dir", d, "app", "add", "key1", "APP2", "--admin-pin", "11111111", "--user-pin", "22222222"}));
    EXPECT_EQ(1, Prov({"--dir", d, "app", "add", "key1", "APP2"})) << "no PINs at all";
    const std::string pins = "admin=11111111\nuser=22222222\n";
    ASSERT_EQ(0, skfsoft::testkit::Run({ProvPath(), "--dir", d, "--pins-stdin", "app", "add", "key1", "APP3"}, {}, &pins));
    ASSERT_EQ(0, Prov({"--dir", d, "app", "add", "key1", "APP4"},
                      {"SKFPROV_ADMIN_PIN=33333333", "SKFPROV_USER_PIN=44444444"}));
    struct {
        const char* app;
        const char* user;
    } made[] = {{"APP3", "22222222"}, {"APP4", "44444444"}};
    for (const auto& m : made) {
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        uint32_t left = 0;
        ASSERT_EQ(SAR_OK, Drv().SKF_ConnectDev("key1", &dev));
        ASSERT_EQ(SAR_OK, Drv().SKF_OpenApplication(dev, m.app, &app)) << m.app;
        EXPECT_EQ(SAR_OK, Drv().SKF_VerifyPIN(app, USER_TYPE, m.user, &left)) << m.app;
        Drv().SKF_ClearSecureState(app);
        Drv().SKF_CloseApplication(app);
        Drv().SKF_DisConnectDev(dev);
    }
}

}  // namespace
