/*
 * Drives the ANSI registry calls against a registry kept as text files under the test's own root,
 * where HKEY_LOCAL_MACHINE lives in registry/HKLM.reg and HKEY_CURRENT_USER in registry/HKCU.reg.
 * Some tests stay with the calls and check statuses, sizes and order; others write a hive file by
 * hand and then read it through the same calls. The last two tests let child processes change a
 * hive while this process holds an open key and an earlier parsed copy. Those tests depend on
 * order: a pause and a read put the kept copy into a known state before the outside change is
 * made.
 */
#include <windows.h>
#include <winreg.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/Processes.h"

namespace {

class RegistryTest : public vort::test::MachineRootTest {
protected:
    // Asks for index 0, 1, 2 and so on until ERROR_NO_MORE_ITEMS, so the result keeps the
    // enumeration order and callers can check sorting as well as content. Another failure is
    // recorded and ends the loop too, since the loop has no bound of its own.
    static std::vector<std::string> SubKeys(HKEY k) {
        std::vector<std::string> names;
        for (DWORD i = 0;; ++i) {
            char name[256];
            // In and out: the room in the buffer with the terminator on entry, the length without
            // it on return. It must be set afresh for each index, or the previous name's length
            // would be taken as the room.
            DWORD n = sizeof name;
            LSTATUS st = RegEnumKeyExA(k, i, name, &n, nullptr, nullptr, nullptr, nullptr);
            if (st == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(st, ERROR_SUCCESS);
            if (st != ERROR_SUCCESS) break;
            names.emplace_back(name, n);
        }
        return names;
    }
    // A string value, or the status as text when it cannot be read.
    static std::string Text(HKEY k, const char* name) {
        // The buffer is zeroed and its last byte held back, so the text ends even if the stored
        // data has no terminator. Up to 62 characters and their zero fit; longer data comes back
        // as "status 234", which is ERROR_MORE_DATA.
        char buf[64] = {};
        DWORD n = sizeof buf - 1;
        LSTATUS st = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &n);
        return st == ERROR_SUCCESS ? std::string(buf) : "status " + std::to_string(st);
    }
    // The stored size counts the terminating zero, so "one" is written as 4 bytes.
    static LSTATUS SetText(HKEY k, const char* name, const std::string& text) {
        return RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>(text.size() + 1));
    }
    // Longer than the time a file must have been left alone before its parsed form is trusted.
    static void LetTheFileSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }
};

// The key is written through one handle, closed, and read through a second one opened in other
// letter case, so both storage and name matching are covered.
TEST_F(RegistryTest, ValuesPersistAcrossCloseAndReopen) {
    HKEY k = nullptr;
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Providers\\Soft CSP", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    const char image[] = "C:\\Windows\\System32\\soft.dll";
    DWORD type = 1;
    const BYTE bin[] = {0, 1, 2, 0xFF};
    // The written-out zero and the literal's own one make the double zero that ends a
    // REG_MULTI_SZ: 4 bytes for "one", 4 for "two" and 1 more, 9 in all.
    const char multi[] = "one\0two\0";
    ASSERT_EQ(RegSetValueExA(k, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(image), sizeof image), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "Signature", 0, REG_BINARY, bin, sizeof bin), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "List", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi), ERROR_SUCCESS);
    // A null name means the key's default value. It is read back below with "" and is listed under
    // an empty name. The 8 bytes are seven letters and the zero.
    ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("default"), 8), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(k), ERROR_SUCCESS);

    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\VORT\\providers\\soft csp", 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD t = 0, size = 0;
    // With no data buffer the call succeeds and gives just the type and the size, here 29 bytes
    // with the terminator.
    ASSERT_EQ(RegQueryValueExA(k, "image path", nullptr, &t, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(t, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, sizeof image);
    char small[4];
    DWORD smallSize = sizeof small;
    // A short buffer is refused, but the size still comes back: 4 goes in, 29 comes out, and a
    // caller can retry with that.
    EXPECT_EQ(RegQueryValueExA(k, "Image Path", nullptr, &t, reinterpret_cast<BYTE*>(small), &smallSize), ERROR_MORE_DATA);
    EXPECT_EQ(smallSize, sizeof image);
    char buf[64];
    // The last call left the needed or returned size here, so the room has to be stated again
    // before each read.
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(k, "Image Path", nullptr, &t, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    EXPECT_STREQ(buf, image);
    DWORD got = 0;
    size = 4;
    ASSERT_EQ(RegQueryValueExA(k, "Type", nullptr, &t, reinterpret_cast<BYTE*>(&got), &size), ERROR_SUCCESS);
    EXPECT_EQ(t, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(got, 1u);
    BYTE b[8];
    size = sizeof b;
    ASSERT_EQ(RegQueryValueExA(k, "Signature", nullptr, &t, b, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(b, bin, 4), 0);
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(k, "List", nullptr, &t, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    EXPECT_EQ(t, static_cast<DWORD>(REG_MULTI_SZ));
    // Both sides are built with explicit lengths, because a plain C string comparison would stop
    // at the zero after "one".
    EXPECT_EQ(std::string(buf, size), std::string(multi, sizeof multi));
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(k, "", nullptr, &t, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    EXPECT_STREQ(buf, "default");
    EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, &t, nullptr, &size), ERROR_FILE_NOT_FOUND);

    // Values enumerate in the order they were made.
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[64];
        DWORD n = sizeof name;
        DWORD cb = 0;
        LSTATUS st = RegEnumValueA(k, i, name, &n, nullptr, &t, nullptr, &cb);
        if (st != ERROR_SUCCESS) {
            EXPECT_EQ(st, ERROR_NO_MORE_ITEMS);
            break;
        }
        names.emplace_back(name, n);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Image Path", "Type", "Signature", "List", ""}));
    char tiny[3];
    // The name "Image Path" needs 11 bytes with its terminator, so 3 are too few even though no
    // data was asked for.
    DWORD tn = sizeof tiny;
    EXPECT_EQ(RegEnumValueA(k, 0, tiny, &tn, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(root() / "registry" / "HKLM.reg"));
}

TEST_F(RegistryTest, KeysAreCaseInsensitiveCasePreservingAndSorted) {
    HKEY parent, k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Test", 0, nullptr, 0, 0, nullptr, &parent, nullptr),
              ERROR_SUCCESS);
    // The names are made out of order, and the last consists of bytes above 0x7F. A plain byte
    // order would put "Beta" and "Zeta" before "alpha"; the expected order ignores case and puts
    // the high bytes last.
    for (const char* name : {"Zeta", "alpha", "Beta", "\xd6\xd0\xce\xc4"}) {
        ASSERT_EQ(RegCreateKeyExA(parent, name, 0, nullptr, 0, 0, nullptr, &k, nullptr), ERROR_SUCCESS);
        RegCloseKey(k);
    }
    DWORD disp = 0;
    // Creating under another case opens the existing key and does not rename it: the list below
    // still says "Zeta" and has four entries.
    ASSERT_EQ(RegCreateKeyExA(parent, "ZETA", 0, nullptr, 0, 0, nullptr, &k, &disp), ERROR_SUCCESS);
    EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(k);
    EXPECT_EQ(SubKeys(parent), (std::vector<std::string>{"alpha", "Beta", "Zeta", "\xd6\xd0\xce\xc4"}));

    char name[6];
    DWORD n = 5;  // "alpha" and its terminator need 6
    EXPECT_EQ(RegEnumKeyExA(parent, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // Six bytes go in as room, and 5 comes back as the length of "alpha" without its terminator.
    n = 6;
    EXPECT_EQ(RegEnumKeyExA(parent, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(n, 5u);
    DWORD subKeys = 0, maxLen = 0;
    EXPECT_EQ(RegQueryInfoKeyA(parent, nullptr, nullptr, nullptr, &subKeys, &maxLen, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 4u);
    // The longest name is "alpha" with 5 characters. The terminator is not counted, so a caller
    // sizing a buffer from this must add one.
    EXPECT_EQ(maxLen, 5u);
    RegCloseKey(parent);
}

// Here sub stays open on A\B while that key is deleted through k, to show what a handle to a
// deleted key answers.
TEST_F(RegistryTest, DeletingKeysAndValues) {
    HKEY k, sub;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\A\\B", 0, nullptr, 0, 0, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del", 0, 0, &k), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(k, "A"), ERROR_ACCESS_DENIED);  // it has a sub-key
    // Only B goes, found by a path in other letter case. A is then without sub-keys, which is why
    // deleting it succeeds further down.
    EXPECT_EQ(RegDeleteKeyA(k, "a\\b"), ERROR_SUCCESS);
    DWORD one = 1;
    // The open handle does not bring the key back: writing through it gives ERROR_KEY_DELETED, and
    // the handle itself still has to be closed.
    EXPECT_EQ(RegSetValueExA(sub, "x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_KEY_DELETED);
    RegCloseKey(sub);
    EXPECT_EQ(RegDeleteKeyA(k, "A"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(k, "A"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(k, "A", 0, 0, &sub), ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(k, "V"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(k, "v"), ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(RegCreateKeyExA(k, "T\\U\\W", 0, nullptr, 0, 0, nullptr, &sub, nullptr), ERROR_SUCCESS);
    RegCloseKey(sub);
    // Takes T with U and W below it in one call, where RegDeleteKeyA refuses a key that has
    // sub-keys.
    EXPECT_EQ(RegDeleteTreeA(k, "T"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(k, "T", 0, 0, &sub), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
}

// Writes through one root and looks the key up through the other, in other letter case, so both
// names must lead to the same stored key.
TEST_F(RegistryTest, ClassesRootIsTheMachinesClassesKey) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Vort.Control\\CLSID", 0, nullptr, 0, 0, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Classes\\vort.control\\clsid", 0, 0, &k), ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST_F(RegistryTest, BadArgumentsAndHandles) {
    HKEY k;
    int local = 0;
    // The address of a local is non-null but was never given out as a key, so the calls must tell
    // a foreign pointer from a real handle.
    EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(&local), "x", 0, 0, &k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(&local)), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Nothing\\Here", 0, 0, &k), ERROR_FILE_NOT_FOUND);
    // The registry calls return their status, and a failed open is expected to leave the same code
    // in GetLastError.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "\\Lead", 0, nullptr, 0, 0, nullptr, &k, nullptr), ERROR_BAD_PATHNAME);
    // One key name may have 255 characters, so 256 is the first length refused.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, std::string(256, 'a').c_str(), 0, nullptr, 0, 0, nullptr, &k, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "x", 0, nullptr, 0, 0, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
}

// The short form opens what is there, makes what is missing (with the keys above it) and gives a
// handle that reads and writes.
TEST_F(RegistryTest, CreateKeyShortFormOpensOrCreatesWithFullAccess) {
    HKEY made = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Short\\Form", &made), ERROR_SUCCESS);
    EXPECT_EQ(SetText(made, "v", "one"), ERROR_SUCCESS) << "written through the created key";
    EXPECT_EQ(Text(made, "v"), "one") << "and read through it";
    RegCloseKey(made);

    HKEY again = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "software\\SHORT\\form", &again), ERROR_SUCCESS);
    EXPECT_EQ(Text(again, "v"), "one") << "an existing key is opened, not made anew";
    EXPECT_EQ(SetText(again, "v", "two"), ERROR_SUCCESS);
    HKEY self = nullptr;
    // Both null and "" name the key itself. Reading "two", which was written through the other
    // handle, shows that no child was made. Each handle obtained this way is closed on its own.
    ASSERT_EQ(RegCreateKeyA(again, nullptr, &self), ERROR_SUCCESS);
    EXPECT_EQ(Text(self, "v"), "two") << "no sub-key: the key itself";
    RegCloseKey(self);
    ASSERT_EQ(RegCreateKeyA(again, "", &self), ERROR_SUCCESS);
    EXPECT_EQ(Text(self, "v"), "two");
    RegCloseKey(self);
    RegCloseKey(again);

    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Short", 0, KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(k), (std::vector<std::string>{"Form"})) << "the name keeps the case it was made with";
    RegCloseKey(k);

    int local = 0;
    // These refusals carry the same codes that the long form and RegOpenKeyExA give in
    // BadArgumentsAndHandles.
    EXPECT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "x", nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyA(reinterpret_cast<HKEY>(&local), "x", &k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "\\Lead", &k), ERROR_BAD_PATHNAME);
}

TEST_F(RegistryTest, DamagedHiveFileIsReportedNotTrusted) {
    // After the header, a K line names a key, and a V line gives a value's name, type number and
    // data in hex. Here "n" has type 4, a REG_DWORD, and the bytes 01 00 00 00, which are 1 in
    // little-endian order.
    const std::string good = "VORTREG 1\nK \"\" 0\nK \"A\" 0\nV \"n\" 4 01000000\n";
    // The faults include a wrong header, seven hex digits where each byte takes two, an unknown
    // record letter, a type that is no number and a quote left open.
    const std::string damaged[] = {"garbage\n", "VORTREG 1\nV \"n\" 4 0100000\n", "VORTREG 1\nK \"A%4\" 0\n",
                                   "VORTREG 1\nX\n", "VORTREG 1\nV \"n\" x 00\n", "VORTREG 1\nK \"%\n"};
    vort::test::WriteFileBytes(root() / "registry" / "HKCU.reg", good);
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "a", 0, 0, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    for (const std::string& bad : damaged) {
        vort::test::WriteFileBytes(root() / "registry" / "HKCU.reg", bad);
        // The status must be ERROR_REGISTRY_CORRUPT and not ERROR_FILE_NOT_FOUND, or a damaged
        // hive would look like one that merely lacks the key.
        EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "a", 0, 0, &k), ERROR_REGISTRY_CORRUPT) << bad;
    }
    // Every truncation of a good file either reads or is refused; none crashes.
    for (size_t n = 0; n < good.size(); ++n) {
        vort::test::WriteFileBytes(root() / "registry" / "HKCU.reg", good.substr(0, n));
        // The status is not asserted, as a cut can fall at a line end or in the middle of a
        // record, and n = 0 leaves an empty file. The handle is closed only on success, since
        // otherwise k holds nothing newly opened.
        LSTATUS st = RegOpenKeyExA(HKEY_CURRENT_USER, "a", 0, 0, &k);
        if (st == ERROR_SUCCESS) RegCloseKey(k);
    }
}

// The process keeps each hive it parsed; whatever another program changes is still seen at the
// very next read, whether the process's copy was trusted (file left alone long enough) or not.
TEST_F(RegistryTest, ChangesByAnotherProgramAreSeenAtTheNextRead) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Shared", 0, nullptr, 0, 0, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(SetText(k, "Mode", "first"), ERROR_SUCCESS);
    LetTheFileSettle();
    EXPECT_EQ(Text(k, "Mode"), "first");
    EXPECT_EQ(Text(k, "Mode"), "first");  // from the kept copy

    // A child's inChild returns 0 when its registry call worked, and that code is checked before
    // the parent reads. A failed change is thus not taken for an unseen one.
    struct Change {
        const char* what;
        std::function<int()> inChild;
        const char* expected;
    };
    // The rows run in order and build on each other: the value must exist to be deleted, and the
    // key goes last because k is useless afterwards. "first" and "other" have equal length, so the
    // size cannot give the change away. Status 2 is ERROR_FILE_NOT_FOUND and 1018 is
    // ERROR_KEY_DELETED.
    const Change changes[] = {
        {"a value set (same size)", [&] { return SetText(k, "Mode", "other") == ERROR_SUCCESS ? 0 : 1; }, "other"},
        {"a value set", [&] { return SetText(k, "Mode", "last one") == ERROR_SUCCESS ? 0 : 1; }, "last one"},
        {"the value deleted", [&] { return RegDeleteValueA(k, "Mode") == ERROR_SUCCESS ? 0 : 1; }, "status 2"},
        {"the key deleted",
         [&] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Shared") == ERROR_SUCCESS ? 0 : 1; },
         "status 1018"},
    };
    for (const Change& c : changes) {
        LetTheFileSettle();
        Text(k, "Mode");  // the kept copy is now trusted
        ASSERT_EQ(vort::test::RunInChildren(1, [&](int) { return c.inChild(); }), std::vector<int>{0}) << c.what;
        EXPECT_EQ(Text(k, "Mode"), c.expected) << c.what;
    }
    RegCloseKey(k);

    // A file rewritten in place right after it was read, at the same size and within one tick of
    // the file clock, has the stamp it had: it must be read again all the same.
    const std::filesystem::path hive = root() / "registry" / "HKCU.reg";
    // The two texts differ only in hex digits, "AA" against "BB" with a zero byte, so their size
    // is the same. There is no pause here on purpose, as it would give the files different stamps.
    // Twenty rounds make it likelier that some pair of writes falls within one tick.
    for (int round = 0; round < 20; ++round) {
        const std::string a = "VORTREG 1\nK \"\" 0\nK \"A\" 0\nV \"n\" 1 414100\n";
        const std::string b = "VORTREG 1\nK \"\" 0\nK \"A\" 0\nV \"n\" 1 424200\n";
        vort::test::WriteFileBytes(hive, a);
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, 0, &k), ERROR_SUCCESS);
        EXPECT_EQ(Text(k, "n"), "AA");
        vort::test::WriteFileBytes(hive, b);
        // The key was opened before the file was replaced, so the old handle must answer from the
        // new contents.
        EXPECT_EQ(Text(k, "n"), "BB") << "round " << round;
        RegCloseKey(k);
    }
}

// Two programs writing one hive at the same moment keep each other's values, and this process,
// which kept the hive from before, sees both.
TEST_F(RegistryTest, WritesOfTwoProgramsAtOnceAreBothSeen) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Race", 0, nullptr, 0, 0, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    for (int round = 0; round < 10; ++round) {
        const std::string value = "round " + std::to_string(round);
        // Even rounds wait until the kept copy can be trusted, odd rounds do not, so both ways of
        // noticing the children's writes are run.
        if (round % 2 == 0) LetTheFileSettle();
        // This loads the hive before the children write. In round 0 the value does not exist yet;
        // in round 3 it must read "round 2".
        EXPECT_EQ(Text(k, "P0"), round == 0 ? "status 2" : "round " + std::to_string(round - 1));
        // Each child sets its own value in the same hive. If one saved a hive it had read before
        // the other's write, the other value would fall back to the last round's text. The text
        // changes every round, so such a loss shows below.
        std::vector<int> codes = vort::test::RunInChildren(2, [&](int i) {
            return SetText(k, i == 0 ? "P0" : "P1", value) == ERROR_SUCCESS ? 0 : 1;
        });
        ASSERT_EQ(codes, std::vector<int>(2, 0));
        EXPECT_EQ(Text(k, "P0"), value);
        EXPECT_EQ(Text(k, "P1"), value);
    }
    RegCloseKey(k);
}

}  // namespace
