// Disks and interfaces of a fake machine: the device files of "\\.\PhysicalDriveN" (IDENTIFY
// records, the storage descriptor) and the adapter list.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "iphlpapi.h"
#include "testsupport/MachineRoot.h"
#include "vort/device/MachineFacts.h"

namespace {

namespace fs = std::filesystem;

// Every test here sees the same fake machine of two real disks, a loop device, and three
// interfaces including loopback; the expected values below all come from what SetUp writes.
class MachineFactsTest : public vort::test::MachineRootTest {
protected:
    // Writes the fake machine's files below the test root, then points the MachineFactsRoot
    // registry value at them, then installs the device files so that CreateFileA answers the drive
    // names.
    void SetUp() override {
        const fs::path fake = root() / "fake";
        // Writes one disk in its two places. The device number links them: "8:16" in the disk's
        // dev file leads to the udev record "b8:16", which holds the serial and the model. The
        // blank in the model is written as the escape \x20, and the tests expect it decoded.
        auto disk = [&fake](const std::string& name, const std::string& dev, bool removable, const std::string& serial) {
            fs::create_directories(fake / "sys/block" / name);
            std::ofstream(fake / "sys/block" / name / "dev") << dev << "\n";
            std::ofstream(fake / "sys/block" / name / "removable") << (removable ? 1 : 0) << "\n";
            fs::create_directories(fake / "run/udev/data");
            std::ofstream(fake / "run/udev/data" / ("b" + dev))
                << "E:ID_SERIAL_SHORT=" << serial << "\nE:ID_MODEL_ENC=Fast\\x20Disk\n";
        };
        // sdb is created before sda so that the expected order has to come from sorting, and loop3
        // is there to be filtered out.
        disk("sdb", "8:16", false, "ZX12");
        disk("sda", "8:0", true, "STICK");
        disk("loop3", "7:3", false, "LOOP");
        fs::create_directories(fake / "proc/net");
        fs::create_directories(fake / "sys/devices/virtual/net/br0");
        // lo must be left out of the results. br0 counts as virtual through the folder created
        // just above, while eth0 has none there.
        std::ofstream(fake / "interfaces") << "lo 00:00:00:00:00:00 127.0.0.1 255.0.0.0\n"
                                              "br0 52:54:00:00:00:01 10.0.0.1 255.0.0.0\n"
                                              "eth0 1c:6f:65:12:ab:cd 192.168.1.6 255.255.255.0\n";
        // A destination of zero marks the default route. The kernel prints the gateway as a hex
        // number in host order, so 0101A8C0 on a little-endian machine is the bytes C0 A8 01 01,
        // that is 192.168.1.1.
        std::ofstream(fake / "proc/net/route") << "Iface\tDestination\tGateway\tFlags\n"
                                                  "eth0\t00000000\t0101A8C0\t0003\n";
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        const std::string text = fake.string();
        // The length of a REG_SZ value includes its terminating zero, hence the + 1.
        RegSetValueExA(key, "MachineFactsRoot", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
        RegCloseKey(key);
        vort::device::InstallDeviceFiles();
    }
};

TEST_F(MachineFactsTest, DisksAreSortedAndOnlyRealDisks) {
    const auto disks = vort::device::PhysicalDrives();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].name, "sda");
    EXPECT_TRUE(disks[0].removable);
    EXPECT_EQ(disks[1].serial, "ZX12");
    EXPECT_EQ(disks[1].model, "Fast Disk");
}

// PhysicalDrive1 is sdb, the second disk in sorted order, so the expected serial is "ZX12" and the
// drive is not removable.
TEST_F(MachineFactsTest, DriveAnswersIdentifyAndTheStorageDescriptor) {
    HANDLE h = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    GETVERSIONINPARAMS v{};
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, SMART_GET_VERSION, nullptr, 0, &v, sizeof v, &got, nullptr));
    EXPECT_EQ(got, sizeof v);
    EXPECT_NE(v.bIDEDeviceMap, 0);

    SENDCMDINPARAMS in{};
    in.irDriveRegs.bCommandReg = ID_CMD;
    // SENDCMDOUTPARAMS ends in a one-byte array where the data begins. Taking that byte off and
    // adding 512 gives the header plus one full IDENTIFY record, which is also why the copy below
    // starts at sizeof - 1.
    std::vector<BYTE> out(sizeof(SENDCMDOUTPARAMS) - 1 + 512);
    ASSERT_TRUE(DeviceIoControl(h, SMART_RCV_DRIVE_DATA, &in, sizeof in - 1, out.data(), static_cast<DWORD>(out.size()),
                                &got, nullptr));
    uint16_t words[256];
    std::memcpy(words, out.data() + sizeof(SENDCMDOUTPARAMS) - 1, 512);
    // Each word holds two characters with the first in the high byte: "ZX12" fills words 10 and
    // 11, and blanks pad the rest from word 12 on.
    EXPECT_EQ(words[10], ('Z' << 8) | 'X');
    EXPECT_EQ(words[11], ('1' << 8) | '2');
    EXPECT_EQ(words[12], (' ' << 8) | ' ');
    // Bit 7 of word 0 marks a removable drive; sdb was written with removable 0.
    EXPECT_EQ(words[0] & 0x80, 0);
    // Too small a buffer, a packet-device command, an unknown request.
    EXPECT_FALSE(DeviceIoControl(h, SMART_RCV_DRIVE_DATA, &in, sizeof in - 1, out.data(), 100, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    in.irDriveRegs.bCommandReg = ATAPI_ID_CMD;
    EXPECT_FALSE(DeviceIoControl(h, SMART_RCV_DRIVE_DATA, &in, sizeof in - 1, out.data(),
                                 static_cast<DWORD>(out.size()), &got, nullptr));
    EXPECT_FALSE(DeviceIoControl(h, 0x12345, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));

    // A zeroed query asks for the standard device descriptor, since both of its selectors have
    // that meaning at 0.
    STORAGE_PROPERTY_QUERY q{};
    std::vector<BYTE> d(1000);
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, d.data(), static_cast<DWORD>(d.size()),
                                &got, nullptr));
    STORAGE_DEVICE_DESCRIPTOR s{};
    std::memcpy(&s, d.data(), sizeof s);
    // Size covers the strings behind the fixed part as well, so it equals the bytes returned. The
    // string offsets count from the start of the block, which is why they are added to d.data()
    // and not to the copy in s.
    EXPECT_EQ(s.Size, got);
    EXPECT_STREQ(reinterpret_cast<const char*>(d.data() + s.ProductIdOffset), "Fast Disk");
    // The serial as hex of the bytes in memory order: "XZ21" and blanks.
    EXPECT_STREQ(reinterpret_cast<const char*>(d.data() + s.SerialNumberOffset), "585a3231202020202020202020202020"
                                                                                  "20202020");
    EXPECT_TRUE(CloseHandle(h));

    // Only drives 0 and 1 exist, so number 2 is the first one past the end; the other two are
    // device names that must be reported as not found too.
    for (const char* name : {"\\\\.\\PhysicalDrive2", "\\\\.\\Scsi0:", "\\\\.\\IDE21201.VXD"}) {
        EXPECT_EQ(CreateFileA(name, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
}

TEST_F(MachineFactsTest, AdapterListMarksVirtualOnesAndTheGateway) {
    ULONG size = 0;
    EXPECT_EQ(GetAdaptersInfo(nullptr, &size), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    // One structure per interface, without lo. The address and gateway entries lie inside the
    // structure, so they add nothing to the size.
    ASSERT_EQ(size, 2 * sizeof(IP_ADAPTER_INFO));
    std::vector<IP_ADAPTER_INFO> list(2);
    ASSERT_EQ(GetAdaptersInfo(list.data(), &size), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_STREQ(list[0].Description, "br0 (virtual)");
    // The routing table has no default route for br0, so its gateway stays 0.
    EXPECT_EQ(list[0].GatewayList.Context, 0u);
    // The links point into the caller's own buffer, so the list holds only while that buffer stays
    // where it is.
    EXPECT_EQ(list[0].Next, &list[1]);
    EXPECT_STREQ(list[1].AdapterName, "eth0");
    EXPECT_STREQ(list[1].GatewayList.IpAddress, "192.168.1.1");
    EXPECT_NE(list[1].GatewayList.Context, 0u);
    EXPECT_EQ(list[1].AddressLength, 6u);
    EXPECT_EQ(list[1].Address[0], 0x1c);
    EXPECT_STREQ(list[1].IpAddressList.IpAddress, "192.168.1.6");
    EXPECT_EQ(list[1].Next, nullptr);
}

}  // namespace
