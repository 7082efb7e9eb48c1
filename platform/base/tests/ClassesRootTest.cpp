// The merged classes root, the 32-bit view's Wow6432Node and the W forms of the registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"

namespace {

// The helpers work on a key's default value, which is the one named by a null pointer. They take
// the root as a parameter so that a test can write through one view and read through another.
class ClassesRootTest : public vort::test::MachineRootTest {
protected:
    // Creates the key, with any missing parents, and sets its text. It returns void because the
    // ASSERT macros need that; a failed one ends this helper but not the calling test.
    static void SetText(HKEY root, const char* path, const char* value) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
        // The size includes the terminating zero, which Text relies on when it builds a string
        // from the buffer.
        ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), std::strlen(value) + 1),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    static std::string Text(HKEY root, const char* path) {
        HKEY k = nullptr;
        // The two marker texts keep a missing key apart from a key that exists without a readable
        // default value.
        if (RegOpenKeyExA(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<none>";
        char buf[256];
        DWORD size = sizeof buf;
        LSTATUS st = RegQueryValueExA(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(k);
        return st == ERROR_SUCCESS ? std::string(buf) : "<no value>";
    }
    static bool Exists(HKEY root, const char* path) {
        HKEY k = nullptr;
        if (RegOpenKeyExA(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
        RegCloseKey(k);
        return true;
    }
    // Returns the names in the order the registry enumerates them, which the tests compare too. A
    // null path lists the root itself, and a key that cannot be opened gives an empty list.
    static std::vector<std::string> SubKeys(HKEY root, const char* path) {
        HKEY k = nullptr;
        std::vector<std::string> names;
        if (RegOpenKeyExA(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return names;
        for (DWORD i = 0;; ++i) {
            char name[256];
            // RegEnumKeyExA takes the buffer's size here and returns the name's length without the
            // zero, so it has to be set again for each key.
            DWORD n = sizeof name;
            // Any error ends the loop; past the last key this is ERROR_NO_MORE_ITEMS.
            if (RegEnumKeyExA(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            names.emplace_back(name, n);
        }
        RegCloseKey(k);
        return names;
    }
};

TEST_F(ClassesRootTest, ReadsFindTheUsersClassesFirstAndEnumerationsMerge) {
    SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\Shared.Prog", "machine");
    SetText(HKEY_CURRENT_USER, "Software\\Classes\\Shared.Prog", "user");
    SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\Machine.Only", "m");
    SetText(HKEY_CURRENT_USER, "Software\\Classes\\a.User.Only", "u");
    // Shared.Prog is in both hives and the user's text wins. The lower-case path also checks that
    // lookups ignore case.
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, "shared.prog"), "user");
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, "Machine.Only"), "m");
    // Names from both hives come back as one list sorted without regard to case: by byte value "M"
    // would come before "a". Shared.Prog appears once.
    EXPECT_EQ(SubKeys(HKEY_CLASSES_ROOT, nullptr), (std::vector<std::string>{"a.User.Only", "Machine.Only", "Shared.Prog"}));
    HKEY k = nullptr;
    DWORD subkeys = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "", 0, KEY_READ, &k), ERROR_SUCCESS);
    ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // Four keys were written, but Shared.Prog counts once, so the merged root reports 3.
    EXPECT_EQ(subkeys, 3u);
}

TEST_F(ClassesRootTest, WritesGoToTheMachineUnlessTheKeyIsOnlyTheUsers) {
    SetText(HKEY_CURRENT_USER, "Software\\Classes\\User.Prog", "u");
    // User.Prog exists only in the user's hive, so a key created below it through the merged root
    // goes there too. New.Prog exists in neither hive and goes to the machine.
    SetText(HKEY_CLASSES_ROOT, "User.Prog\\CLSID", "below a user key");
    SetText(HKEY_CLASSES_ROOT, "New.Prog", "new");
    EXPECT_EQ(Text(HKEY_CURRENT_USER, "Software\\Classes\\User.Prog\\CLSID"), "below a user key");
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\User.Prog"));
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\New.Prog"), "new");
    EXPECT_FALSE(Exists(HKEY_CURRENT_USER, "Software\\Classes\\New.Prog"));
    // Deleting through the merged root must reach the user's hive, since that is where this tree
    // lives.
    EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "User.Prog"), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, "User.Prog"));
}

TEST_F(ClassesRootTest, Wow6432NodeNamesTheSameMachineKeys) {
    // One key is written by its plain path and read through Wow6432Node; the next is written
    // through Wow6432Node and read by its plain path. Both directions must meet at the same key.
    SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}", "class");
    SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\Vort\\WebControls", "controls");
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\Wow6432Node\\CLSID\\{11111111-2222-3333-4444-555555555555}"),
              "class");
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, "Wow6432Node\\CLSID\\{11111111-2222-3333-4444-555555555555}"), "class");
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\WebControls"), "controls");
    // Wow6432Node is only another name for the same keys, so it must not show up as a subkey of
    // SOFTWARE.
    EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE, "SOFTWARE"), (std::vector<std::string>{"Classes", "Vort"}));
}

TEST_F(ClassesRootTest, WideFormsConvertNamesAndTexts) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vort\\中文", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    const char16_t text[] = u"证书";
    // Five UTF-16 units: a, zero, 乙, zero, and the literal's own zero, which ends the list. That
    // is 10 bytes.
    const char16_t multi[] = u"a\0乙\0";
    DWORD number = 7;
    ASSERT_EQ(RegSetValueExW(k, u"名称", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, u"List", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi),
              ERROR_SUCCESS);
    // A number is not text, so its four bytes must pass through the W form unconverted; the 7 is
    // read back below.
    ASSERT_EQ(RegSetValueExW(k, u"N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4), ERROR_SUCCESS);
    RegCloseKey(k);

    // The A form sees the code page's bytes.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\\xD6\xD0\xCE\xC4", 0, KEY_READ, &k), ERROR_SUCCESS);
    char narrow[16];
    DWORD size = sizeof narrow;
    ASSERT_EQ(RegQueryValueExA(k, "\xC3\xFB\xB3\xC6", nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), &size),
              ERROR_SUCCESS);
    // Two characters of two bytes each plus the zero make 5 bytes, where the W form stored 6.
    EXPECT_EQ(std::string(narrow, size), std::string("\xD6\xA4\xCA\xE9\0", 5));
    RegCloseKey(k);

    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vort\\中文", 0, KEY_READ, &k), ERROR_SUCCESS);
    char16_t wide[16];
    DWORD type = 0;
    // Two bytes are too few, so the call fails and reports the needed size in UTF-16 bytes: two
    // characters and the zero, 6 bytes.
    size = 2;
    EXPECT_EQ(RegQueryValueExW(k, u"名称", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof text);
    // The size is both input and output, so each query must first set it back to the full buffer.
    size = sizeof wide;
    ASSERT_EQ(RegQueryValueExW(k, u"名称", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(wide, size / 2), std::u16string(text, 3));
    size = sizeof wide;
    ASSERT_EQ(RegQueryValueExW(k, u"List", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(wide, size / 2), std::u16string(multi, 5));
    char16_t name[8];
    DWORD cch = 8, got = 0;
    size = sizeof got;
    // Index 2 is the third value in the order they were set, not in name order: sorted, N would
    // follow List at index 1. The returned cch leaves out the zero.
    ASSERT_EQ(RegEnumValueW(k, 2, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&got), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), u"N");
    EXPECT_EQ(got, 7u);
    DWORD values = 0, maxData = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, &maxData,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 3u);
    // In the code page's bytes the list takes only 6 bytes, so a maximum counted in that form
    // would be too small for a W caller's 10.
    EXPECT_GE(maxData, static_cast<DWORD>(sizeof multi)) << "room for the longest value in UTF-16";
    RegCloseKey(k);
    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vort", 0, KEY_READ, &parent), ERROR_SUCCESS);
    // The previous call left the length of "N" here; 中文 needs room for two units and the zero.
    cch = 8;
    ASSERT_EQ(RegEnumKeyExW(parent, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), u"中文");
    RegCloseKey(parent);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vort\\中文"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vort\\中文", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

}  // namespace
