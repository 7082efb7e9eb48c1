// The watcher's comparison of an old and a new device list, and its poll of the simulated list.
#include "vort/device/DeviceWatcher.h"

#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

using vort::device::DeviceEvent;
using vort::device::DeviceEventKind;
using vort::device::DeviceWatcher;
using vort::device::PresentDevice;

namespace {

// A list from text: devices separated by ';', IDs by blanks (as in the simulated list).
std::vector<PresentDevice> List(const std::string& text) {
    std::vector<PresentDevice> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line, ';');) {
        std::istringstream ids(line);
        PresentDevice d;
        for (std::string id; ids >> id;) d.hardwareIds.push_back(id);
        if (!d.hardwareIds.empty()) out.push_back(d);
    }
    return out;
}

// Events as text: "+ID", "-ID", "~ID" with the device's first ID, joined by blanks.
std::string Text(const std::vector<DeviceEvent>& events) {
    std::string out;
    for (const DeviceEvent& e : events) {
        if (!out.empty()) out += ' ';
        out += e.kind == DeviceEventKind::Added ? '+' : e.kind == DeviceEventKind::Removed ? '-' : '~';
        out += e.device.hardwareIds.front();
    }
    return out;
}

struct WatchCase {
    const char* why;
    const char* before;
    const char* after;
    const char* events;
};

const WatchCase kCases[] = {
    {"nothing changed", "USB\\A1 USB\\A;USB\\B", "USB\\A1 USB\\A;USB\\B", ""},
    {"same devices in another order", "USB\\A;USB\\B", "USB\\B;USB\\A", ""},
    {"a key plugged in", "USB\\A", "USB\\A;USB\\K2 USB\\K", "+USB\\K2"},
    {"a key pulled out", "USB\\A;USB\\K2 USB\\K", "USB\\A", "-USB\\K2"},
    {"first device of an empty machine", "", "USB\\K", "+USB\\K"},
    {"last device gone", "USB\\K", "", "-USB\\K"},
    {"a second key of the same make", "USB\\K2 USB\\K", "USB\\K2 USB\\K;USB\\K2 USB\\K", "+USB\\K2"},
    {"one of two keys of the same make gone", "USB\\K2 USB\\K;USB\\K2 USB\\K", "USB\\K2 USB\\K", "-USB\\K2"},
    {"another revision of the same device", "USB\\K1 USB\\K", "USB\\K2 USB\\K", "~USB\\K2"},
    {"one key swapped for another", "USB\\K", "USB\\L", "-USB\\K +USB\\L"},
    {"removal, arrival and change at once", "USB\\A;USB\\K1 USB\\K", "USB\\K3 USB\\K;USB\\B",
     "-USB\\A +USB\\B ~USB\\K3"},
};

class DeviceWatcherCase : public ::testing::TestWithParam<WatchCase> {};

TEST_P(DeviceWatcherCase, GivesTheEvents) {
    const WatchCase& c = GetParam();
    DeviceWatcher w(List(c.before));
    EXPECT_EQ(c.events, Text(w.Update(List(c.after)))) << c.why;
    // The new list is kept: the same list again gives nothing.
    EXPECT_EQ("", Text(w.Update(List(c.after)))) << c.why;
}

// Test names from the reasons: "a key plugged in" -> "a_key_plugged_in".
std::string CaseName(const ::testing::TestParamInfo<WatchCase>& info) {
    std::string name;
    for (const char* p = info.param.why; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Lists, DeviceWatcherCase, ::testing::ValuesIn(kCases), CaseName);

class DeviceWatcherPoll : public vort::test::MachineRootTest {};

// The simulated list drives Poll; an unavailable list gives nothing and keeps the last one.
TEST_F(DeviceWatcherPoll, FollowsTheSimulatedList) {
    const std::string path = vort::device::SimulatedDeviceListPath();
    vort::test::WriteFileBytes(path, "USB\\VID_1677&PID_0001\n");
    DeviceWatcher w;
    ASSERT_EQ(1u, w.Last().size());
    vort::test::WriteFileBytes(path, "USB\\VID_1677&PID_0001\nUSB\\VID_5448&PID_0004&REV_0100 USB\\VID_5448&PID_0004\n");
    EXPECT_EQ("+USB\\VID_5448&PID_0004&REV_0100", Text(w.Poll()));
    vort::test::WriteFileBytes(path, "!unavailable\n");
    EXPECT_EQ("", Text(w.Poll()));
    EXPECT_EQ(2u, w.Last().size());
    vort::test::WriteFileBytes(path, "USB\\VID_5448&PID_0004&REV_0100 USB\\VID_5448&PID_0004\n");
    EXPECT_EQ("-USB\\VID_1677&PID_0001", Text(w.Poll()));
}

}  // namespace
