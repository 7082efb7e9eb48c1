// SetupAPI's device-information names over the simulated device list.
#include <setupapi.h>

#include <gtest/gtest.h>

#include <string>

#include "testsupport/MachineRoot.h"
#include "vort/device/CdromInterfaces.h"
#include "vort/device/PresentDevices.h"

#include <vector>

// Checks the SetupAPI calls that list devices and CD-ROM interfaces, and the helper that builds
// CD-ROM interface paths, against devices described in a text file. Both fixture tests first write
// that list, then open a set with SetupDiGetClassDevsA, walk it by index until
// ERROR_NO_MORE_ITEMS, and destroy it. Variable-length data is read in two steps: a call without a
// buffer gives the size, a second one fetches the data. The path test works on plain strings and
// needs neither a list nor a set.
class SetupApi : public vort::test::MachineRootTest {};
class SetupApiCdrom : public vort::test::MachineRootTest {};

TEST_F(SetupApi, EnumeratesDevicesAndTheirHardwareIdsWithSizeQueries) {
    vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(),
                               "USB\\VID_5448&PID_0004&REV_0100 USB\\VID_5448&PID_0004\nPCI\\VEN_8086\n");
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "only all present devices are offered";
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);

    SP_DEVINFO_DATA d{};
    // d is zero-initialised, so cbSize is 0 here and the call has to refuse it; the same call must
    // pass once the size is filled in.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &d)) << "cbSize not set";
    d.cbSize = sizeof d;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
    DWORD need = 0, type = 0;
    // A null buffer of length 0 is the size query: the call fails, yet need receives the byte
    // count for the second call.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, &type, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    using namespace std::string_literals;
    // The s suffix keeps the embedded nulls: 30 characters and a null, 21 and a null, then the
    // null that closes the list, 54 bytes in all.
    const std::string multi = "USB\\VID_5448&PID_0004&REV_0100\0USB\\VID_5448&PID_0004\0\0"s;
    EXPECT_EQ(need, multi.size());
    std::string buffer(need, 'x');
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, &type,
                                                  reinterpret_cast<BYTE*>(buffer.data()), need, nullptr));
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_EQ(buffer, multi);
    // Only the property differs from the successful call above, so the buffer cannot be the cause
    // of this failure.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_DEVICEDESC, &type,
                                                   reinterpret_cast<BYTE*>(buffer.data()), need, nullptr));
    // Two lines in the list give indexes 0 and 1; index 2 is the first past the end.
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &d));
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 2, &d));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(), "!unavailable\n");
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT), INVALID_HANDLE_VALUE);
}

// CD-ROM interfaces: the simulated list's CDROM lines in order, with their paths; the
// present-device list does not show them.
TEST_F(SetupApiCdrom, InterfacesInOrderWithPaths) {
    const std::string a = "\\\\?\\scsi#cdrom&ven_prym&prod_cd-rom&rev_2.00#sr0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
    const std::string b = "\\\\?\\scsi#cdrom&ven_hl-dt-st&prod_dvdram&rev_1.00#sr1#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
    // One CDROM line ends in CR LF and the other in LF, so both endings have to be accepted.
    vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(),
                               "USB\\VID_1677&PID_0001\nCDROM " + a + " /dev/null\r\nCDROM " + b + " /dev/null\n");
    std::vector<vort::device::PresentDevice> present;
    ASSERT_TRUE(vort::device::EnumeratePresentDevices(present));
    EXPECT_EQ(1u, present.size());

    EXPECT_EQ(INVALID_HANDLE_VALUE, SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CDROM, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(INVALID_HANDLE_VALUE, set);
    std::vector<std::string> paths;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_CDROM, i, &data)) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
            break;
        }
        DWORD needed = 0;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        std::vector<char> block(needed);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block.data());
        // cbSize is the size of the fixed structure, not of the block; the block's real length is
        // passed separately as needed.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr));
        paths.emplace_back(detail->DevicePath);
    }
    EXPECT_EQ((std::vector<std::string>{a, b}), paths);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST(CdromInterfacePath, SysfsTextsTrimmedWithBlanksAsUnderscores) {
    EXPECT_EQ("\\\\?\\scsi#cdrom&ven_PRYM&prod_CD-ROM&rev_2.00#sr0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
              vort::device::CdromInterfacePath("PRYM    ", "CD-ROM          ", "2.00", "sr0"));
    // A leading blank is dropped like a trailing one, while the inner blanks of "DVD RAM GH24 "
    // become underscores; letter case stays as given.
    EXPECT_EQ("\\\\?\\scsi#cdrom&ven_HL-DT-ST&prod_DVD_RAM_GH24&rev_1.0#sr1#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
              vort::device::CdromInterfacePath(" HL-DT-ST", "DVD RAM GH24 ", "1.0", "sr1"));
}
