// SetupAPI's device-information names over the simulated device list.
#include <setupapi.h>

#include <gtest/gtest.h>

#include <string>

#include "testsupport/MachineRoot.h"
#include "vort/device/PresentDevices.h"

class SetupApi : public vort::test::MachineRootTest {};

TEST_F(SetupApi, EnumeratesDevicesAndTheirHardwareIdsWithSizeQueries) {
    vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(),
                               "USB\\VID_5448&PID_0004&REV_0100 USB\\VID_5448&PID_0004\nPCI\\VEN_8086\n");
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "only all present devices are offered";
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);

    SP_DEVINFO_DATA d{};
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &d)) << "cbSize not set";
    d.cbSize = sizeof d;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
    DWORD need = 0, type = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, &type, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    using namespace std::string_literals;
    const std::string multi = "USB\\VID_5448&PID_0004&REV_0100\0USB\\VID_5448&PID_0004\0\0"s;
    EXPECT_EQ(need, multi.size());
    std::string buffer(need, 'x');
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, &type,
                                                  reinterpret_cast<BYTE*>(buffer.data()), need, nullptr));
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_EQ(buffer, multi);
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_DEVICEDESC, &type,
                                                   reinterpret_cast<BYTE*>(buffer.data()), need, nullptr));
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &d));
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 2, &d));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(), "!unavailable\n");
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT), INVALID_HANDLE_VALUE);
}
