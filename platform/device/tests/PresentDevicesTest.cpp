/*
 * Checks how the simulated device list is parsed, how an empty list differs from an unobtainable
 * one, and what form the IDs take when they come from udev instead.
 */
#include "vort/device/PresentDevices.h"

#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>

using vort::device::EnumeratePresentDevices;
using vort::device::PresentDevice;

class PresentDevices : public vort::test::MachineRootTest {};

TEST_F(PresentDevices, SimulatedListInOrderWithAllIds) {
    // Mixes CRLF and LF line ends, a comment and an empty line. Three devices must remain, and the
    // exact comparison of the first one's IDs shows that no carriage return sticks to the last ID.
    vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(),
                               "# keys on the test machine\r\n"
                               "USB\\VID_5448&PID_0004&REV_0100 USB\\VID_5448&PID_0004\r\n"
                               "\n"
                               "USB\\VID_1677&PID_0001\n"
                               "PCI\\VEN_8086&DEV_1237\n");
    std::vector<PresentDevice> list;
    ASSERT_TRUE(EnumeratePresentDevices(list));
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ((std::vector<std::string>{"USB\\VID_5448&PID_0004&REV_0100", "USB\\VID_5448&PID_0004"}),
              list[0].hardwareIds);
    EXPECT_EQ("USB\\VID_1677&PID_0001", list[1].hardwareIds.at(0));
    EXPECT_EQ("PCI\\VEN_8086&DEV_1237", list[2].hardwareIds.at(0));
}

TEST_F(PresentDevices, EmptyAndUnavailableLists) {
    vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(), "");
    // Starts with one entry so that the test shows the old contents are dropped, even when the
    // file has no devices.
    std::vector<PresentDevice> list{PresentDevice{}};
    EXPECT_TRUE(EnumeratePresentDevices(list));
    EXPECT_TRUE(list.empty());
    // A valid device line before "!unavailable" does not rescue the list; the whole call fails.
    vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(), "USB\\VID_1677&PID_0001\n!unavailable\n");
    EXPECT_FALSE(EnumeratePresentDevices(list));
}

// Without a simulated list the machine's own devices come from udev; every ID is in Windows form.
TEST_F(PresentDevices, UdevGivesWindowsFormIds) {
    std::vector<PresentDevice> list;
    if (!EnumeratePresentDevices(list)) GTEST_SKIP() << "no udev device list on this machine";
    for (const auto& d : list) {
        ASSERT_FALSE(d.hardwareIds.empty());
        for (const auto& id : d.hardwareIds) {
            EXPECT_EQ(0u, id.rfind("USB\\VID_", 0)) << id;
            // "USB\VID_" is 8 characters and the vendor number 4 hex digits, so "&PID_" must start
            // at offset 12.
            EXPECT_EQ("&PID_", id.substr(12, 5)) << id;
        }
    }
}
