// Device events on the GUI thread: writing the simulated device list injects an arrival, a
// removal or a change, handed on with the device-change codes of a window.
#include "vort/ui/DeviceNotifier.h"

#include <dbt.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "vort/device/PresentDevices.h"

namespace {

// The tests write a simulated device list, let a DeviceNotifier watch it, and compare the codes
// its callback collects in got_ with the expected ones. The list is written once before the
// notifier is made, so that later writes are judged against a known start. Events arrive through
// the event loop, so waiting is done with QTest::qWait, which keeps it running. App makes its
// QApplication on first use and keeps it for the rest of the process, with its arguments static
// for the same lifetime.
QApplication& App() {
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

class DeviceNotifierTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override { App(); }

    void WriteList(const std::string& text) {
        vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(), text);
    }

    // Waits until n events arrived (or 10 s passed).
    bool WaitFor(size_t n) {
        // n is the total held in got_, not the number of new events.
        QElapsedTimer clock;
        clock.start();
        while (got_.size() < n && clock.elapsed() < 10000) QTest::qWait(20);
        return got_.size() >= n;
    }

    std::vector<WPARAM> got_;
    bool onGuiThread_ = true;
};

TEST_F(DeviceNotifierTest, ListWritesBecomeArrivalRemovalAndChange) {
    WriteList("USB\\VID_1677&PID_0001\n");
    vort::ui::DeviceNotifier notifier([this](WPARAM w) {
        // The flag is and-ed, so a single call on another thread leaves it false to the end.
        onGuiThread_ = onGuiThread_ && QThread::currentThread() == App().thread();
        got_.push_back(w);
    });
    const struct {
        const char* why;
        const char* list;
        WPARAM event;
    } steps[] = {
        {"a key plugged in", "USB\\VID_1677&PID_0001\nUSB\\VID_5448&PID_0004&REV_0100 USB\\VID_5448&PID_0004\n",
         DBT_DEVICEARRIVAL},
        {"its revision changed", "USB\\VID_1677&PID_0001\nUSB\\VID_5448&PID_0004&REV_0200 USB\\VID_5448&PID_0004\n",
         DBT_DEVNODES_CHANGED},
        {"the key pulled out", "USB\\VID_1677&PID_0001\n", DBT_DEVICEREMOVECOMPLETE},
    };
    for (const auto& step : steps) {
        got_.clear();
        WriteList(step.list);
        ASSERT_TRUE(WaitFor(1)) << step.why;
        // Gives a surplus event time to show up: the revision change must arrive as one
        // DBT_DEVNODES_CHANGED, not as a removal and an arrival.
        QTest::qWait(100);
        EXPECT_EQ(std::vector<WPARAM>{step.event}, got_) << step.why;
    }
    EXPECT_TRUE(onGuiThread_);
    // The same list written again is no event.
    got_.clear();
    WriteList("USB\\VID_1677&PID_0001\n");
    // Absence cannot be waited for, so a fixed pause has to do.
    QTest::qWait(300);
    EXPECT_TRUE(got_.empty());
    EXPECT_EQ(0x8000u, static_cast<unsigned>(DBT_DEVICEARRIVAL));
    EXPECT_EQ(0x8004u, static_cast<unsigned>(DBT_DEVICEREMOVECOMPLETE));
    EXPECT_EQ(7u, static_cast<unsigned>(DBT_DEVNODES_CHANGED));
}

// A list replaced through a rename (as a state file is written) keeps being watched.
TEST_F(DeviceNotifierTest, AListReplacedByRenameIsStillWatched) {
    WriteList("");
    vort::ui::DeviceNotifier notifier([this](WPARAM w) { got_.push_back(w); });
    const std::string path = vort::device::SimulatedDeviceListPath();
    for (const char* list : {"USB\\VID_5448&PID_0004\n", ""}) {
        vort::test::WriteFileBytes(path + ".new", list);
        // The rename puts a different file under the same path, so a watch tied to the old file
        // alone would miss the second round.
        ASSERT_EQ(0, std::rename((path + ".new").c_str(), path.c_str()));
        // One more than the count so far, because got_ is not cleared between rounds.
        ASSERT_TRUE(WaitFor(got_.size() + 1)) << list;
    }
    EXPECT_EQ((std::vector<WPARAM>{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}), got_);
}

}  // namespace
