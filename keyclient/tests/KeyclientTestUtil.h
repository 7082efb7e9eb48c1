// What the window tests share: the Qt application (offscreen unless a platform is given), a
// working folder with the client's pages and pictures, a simulated device list, and parts of
// the window that record what they were asked.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "keyclient/ClientParts.h"
#include "testsupport/MachineRoot.h"
#include "vort/device/PresentDevices.h"

namespace keyclient_test {

namespace fs = std::filesystem;

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "keyclient_tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs) QTest::qWait(20);
    return done();
}

// A gateway client that counts its log-outs.
struct StubTokenClient : keyclient::TokenClient {
    void Logout(const std::string&, const std::string& token) override { logouts.push_back(token); }
    std::vector<std::string> logouts;
};

inline void WriteDevices(const std::string& list) {
    vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(), list);
}

// The client's working folder "<root>/app" with its pages and pictures, entered for one test;
// the simulated device list with one key, and no log-on token.
class AppFolder {
public:
    void Enter(const fs::path& root) {
        App();
        char cwd[4096];
        oldCwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
        path_ = root / "app";
        fs::create_directories(path_);
        fs::copy(VORT_KEYCLIENT_RES, path_ / "Res", fs::copy_options::recursive);
        ASSERT_EQ(0, chdir(path_.c_str()));
        WriteDevices("USB\\VID_1677&PID_0001\n");
        keyclient::LogonTokenCopy().clear();
    }
    void Leave() { (void)chdir(oldCwd_.c_str()); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    std::string oldCwd_;
};

class WindowTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(folder_.Enter(root()));
        app_ = folder_.path();
    }
    void TearDown() override { folder_.Leave(); }

    void WriteDevices(const std::string& list) { keyclient_test::WriteDevices(list); }

    // Parts that record every call in calls_ and answer with the given values.
    keyclient::ClientParts RecordingParts(int startFiles = 0, int autoCheck = 1) {
        keyclient::ClientParts parts;
        parts.programFolder = app_.string();
        parts.tokenClient = token_;
        parts.environment.checkStartFiles = [this, startFiles] {
            calls_.push_back("checkStartFiles");
            return startFiles;
        };
        parts.environment.startFileUpdate = [this] { calls_.push_back("startFileUpdate"); };
        parts.environment.autoCheck = [this, autoCheck] {
            calls_.push_back("autoCheck");
            return autoCheckAnswer_ >= 0 ? autoCheckAnswer_ : autoCheck;
        };
        parts.environment.onUpdaterMsg = [this](WPARAM w, LPARAM l) {
            calls_.push_back("OnUpdaterMsg " + std::to_string(w) + " " + std::to_string(l));
        };
        parts.startUsageReport = [this](VORTPLF*) { calls_.push_back("usageReport"); };
        parts.showBalloon = [this](const QString& title, const QString& message) {
            calls_.push_back("balloon");
            balloons_.push_back({title.toStdString(), message.toStdString()});
        };
        return parts;
    }

    AppFolder folder_;
    fs::path app_;
    std::shared_ptr<StubTokenClient> token_ = std::make_shared<StubTokenClient>();
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, std::string>> balloons_;
    int autoCheckAnswer_ = -1;  // overrides the answer of autoCheck when not negative
};

}  // namespace keyclient_test
