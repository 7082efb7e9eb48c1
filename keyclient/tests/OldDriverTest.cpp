// Finding the older key driver's uninstaller from the uninstall records and the registry, and
// telling when its removal is over.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "keyclient/OldDriver.h"
#include "testsupport/MachineRoot.h"
#include "vort/MachineRoot.h"
#include "vort/win/Registry.h"

namespace fs = std::filesystem;

namespace {

// Builds uninstall records in memory, sets up matching files and registry keys, and checks what
// the finder makes of them. A successful search yields an argv to start and a waitPath, which is
// then passed to the removal check. That path names either the uninstaller file or a registry key,
// and removal counts as over once the named thing no longer exists. An empty argv means that no
// uninstaller was chosen. The last test covers reading such records from an XML list.
class OldDriverTest : public vort::test::MachineRootTest {};

// The zeroed struct and the size minus one keep each field terminated; longer text is cut.
UninstallEntry Record(const char* name, const char* provider, const char* display) {
    UninstallEntry e{};
    std::strncpy(e.Name, name, sizeof e.Name - 1);
    std::strncpy(e.ProviderPath, provider, sizeof e.ProviderPath - 1);
    std::strncpy(e.DisplayName, display, sizeof e.DisplayName - 1);
    return e;
}

// The provider is appended directly to the bitness-dependent prefix, so it becomes the subkey's
// name. A failed ASSERT_EQ leaves only this helper, and the calling test goes on.
void WriteUninstallKey(int osBits, const char* provider, const char* display, const char* command) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, (keyclient::UninstallKeyOf(osBits) + provider).c_str(), 0,
                                             nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    // The REG_SZ size counts the terminating null, hence the + 1.
    RegSetValueExA(key, "DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(display), std::strlen(display) + 1);
    RegSetValueExA(key, "UninstallString", 0, REG_SZ, reinterpret_cast<const BYTE*>(command), std::strlen(command) + 1);
    RegCloseKey(key);
}

TEST_F(OldDriverTest, SingleRecordRunsTheVendorsUninstallerFromTheSystemFolder) {
    const std::vector<UninstallEntry> records{Record("\xbb\xaa\xb4\xf3USBKey", "", "")};
    keyclient::OldDriverRemoval r = keyclient::FindOldDriverUninstaller(records, 64);
    // The same program appears twice: first as the path under the mapped Windows folder, then in
    // its Windows spelling.
    EXPECT_EQ(r.argv, (std::vector<std::string>{vort::WindowsDirectory() + "/SysWOW64/GP_UNI_VORT.exe",
                                                "C:\\Windows\\SysWOW64\\GP_UNI_VORT.exe"}));
    const fs::path stub = vort::WindowsDirectory() + "/SysWOW64/GP_UNI_VORT.exe";
    vort::test::WriteFileBytes(stub, "stub");
    EXPECT_FALSE(keyclient::IsOldDriverRemoved(r.waitPath));
    fs::remove(stub);
    EXPECT_TRUE(keyclient::IsOldDriverRemoved(r.waitPath)) << "the file gone";
    // With 32 bits the uninstaller is expected in the system directory instead of SysWOW64, and
    // waitPath has to follow it there.
    r = keyclient::FindOldDriverUninstaller(records, 32);
    EXPECT_EQ(r.argv.at(0), vort::SystemDirectory() + "/GP_UNI_VORT.exe");
    vort::test::WriteFileBytes(vort::SystemDirectory() + "/GP_UNI_VORT.exe", "stub");
    EXPECT_FALSE(keyclient::IsOldDriverRemoved(r.waitPath));
    fs::remove(vort::SystemDirectory() + "/GP_UNI_VORT.exe");
    EXPECT_TRUE(keyclient::IsOldDriverRemoved(r.waitPath));
}

TEST_F(OldDriverTest, RegistryRecordsStartTheirUninstallStringWithItsArguments) {
    WriteUninstallKey(64, "{OTHER}", "Other driver", "C:\\x\\other.exe");
    WriteUninstallKey(64, "{KEY}", "Key driver 2.1", "\"C:\\Program Files\\Key\\uninst.exe\" /S /mode=full");
    // The first record has no registry key and the second one's key holds "Other driver", so the
    // search must pass over both and settle on the third.
    const std::vector<UninstallEntry> records{Record("Key", "{MISSING}", "Key driver 2.1"),
                                              Record("Key", "{OTHER}", "Key driver 2.1"),
                                              Record("Key", "{KEY}", "Key driver 2.1")};
    keyclient::OldDriverRemoval r = keyclient::FindOldDriverUninstaller(records, 64);
    // The quotes keep the path with its space in one piece and are dropped; the rest splits into
    // /S and /mode=full.
    EXPECT_EQ(r.argv, (std::vector<std::string>{vort::MapPath("C:\\Program Files\\Key\\uninst.exe"), "/S", "/mode=full"}));
    EXPECT_EQ(r.waitPath, "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{KEY}");
    EXPECT_FALSE(keyclient::IsOldDriverRemoved(r.waitPath));
    EXPECT_FALSE(keyclient::isRegistryKeyGone(r.waitPath));
    // waitPath carries no hive name, so it can be used directly as a subkey of HKEY_LOCAL_MACHINE.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, r.waitPath.c_str()));
    EXPECT_TRUE(keyclient::IsOldDriverRemoved(r.waitPath));
    EXPECT_TRUE(keyclient::isRegistryKeyGone(r.waitPath));

    // In the last row, the record that sufficed alone in the previous test is refused once a
    // second one stands beside it.
    struct {
        std::vector<UninstallEntry> records;
        int bits;
        const char* why;
    } none[] = {
        {{}, 64, "no record"},
        {{Record("Key", "{OTHER}", "Key driver 2.1")}, 64, "a DisplayName that differs"},
        {{Record("Key", "{KEY}", "Key driver 2.1")}, 32, "the key of the other view"},
        {{Record("\xbb\xaa\xb4\xf3USBKey", "", ""), Record("Key", "", "")}, 64, "two records, one named as the vendor's"},
    };
    for (const auto& c : none) EXPECT_TRUE(keyclient::FindOldDriverUninstaller(c.records, c.bits).argv.empty()) << c.why;
}

TEST_F(OldDriverTest, UninstallListOfTheKeyOnly) {
    const fs::path list = root() / "UninstallDrivers.xml";
    vort::test::WriteFileBytes(list, "<Drivers><Key><Name>Key</Name><ProviderPath>{KEY}</ProviderPath>"
                                     "<DisplayName>Key driver</DisplayName></Key><Other><Name>o</Name></Other></Drivers>");
    EXPECT_EQ(keyclient::ReadUninstallRecords(list.string(), "Key").size(), 1u);
    EXPECT_TRUE(keyclient::ReadUninstallRecords(list.string(), "Missing").empty());
    EXPECT_TRUE(keyclient::ReadUninstallRecords((root() / "none.xml").string(), "Key").empty());
    // The padding brings the file to 9,046 bytes, and the list comes back empty although its XML
    // is well formed.
    vort::test::WriteFileBytes(list, "<Drivers>" + std::string(9000, ' ') + "<Key><Name>Key</Name></Key></Drivers>");
    EXPECT_TRUE(keyclient::ReadUninstallRecords(list.string(), "Key").empty()) << "9,000 bytes";
    vort::test::WriteFileBytes(list, "not xml <Key>");
    EXPECT_TRUE(keyclient::ReadUninstallRecords(list.string(), "Key").empty());
}

}  // namespace
