// regsvr32 and the server's registration: the keys written and removed, per-user and
// machine-wide registration, and the exit codes of failures.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "TestControlSupport.h"
#include "vort/com/Registrar.h"

namespace {

using ComTest = vort::comtest::TestControlTest;

// Checks what registering the test control leaves in the registry and how regsvr32 reports
// failure. Tests run it through the fixture, take a dump of a hive and compare lines; in a dump a
// key is its bare path and a value is the path, " | ", then name and data. The helpers below cut a
// dump down to one subtree or one level before comparing. Removal steps rely on the registration
// made earlier in the same test, and the script test calls the registrar directly instead of going
// through a library.
class RegistrationTest : public ComTest {
protected:
    // The lines of a dump below a prefix.
    static std::set<std::string> Below(const std::set<std::string>& dump, const std::string& prefix) {
        // The prefix is compared as plain text, with no separator after it. So
        // "SOFTWARE\\Classes\\VortTest.Widget" selects that key, its values and sub-keys, and also
        // the sibling "VortTest.Widget.1".
        std::set<std::string> out;
        for (const std::string& line : dump)
            if (line.compare(0, prefix.size(), prefix) == 0) out.insert(line);
        return out;
    }
    // The names of the direct sub-keys of a key in a dump.
    static std::set<std::string> Children(const std::set<std::string>& dump, const std::string& key) {
        std::set<std::string> out;
        // A line counts when it starts with the key and a backslash, has no further backslash and
        // is not a value line. For "SOFTWARE\\Classes", the line "SOFTWARE\\Classes\\CLSID" yields
        // "CLSID", while "SOFTWARE\\Classes\\VortTest.Widget |  = Widget Class" is dropped for its
        // " | ".
        for (const std::string& line : dump)
            if (line.compare(0, key.size() + 1, key + "\\") == 0 && line.find('\\', key.size() + 1) == std::string::npos &&
                line.find(" | ") == std::string::npos)
                out.insert(line.substr(key.size() + 1));
        return out;
    }
};

TEST_F(RegistrationTest, SilentRegistrationWritesExactlyTheScriptsKeysAndRemovalLeavesClsid) {
    ASSERT_EQ(Regsvr32({"/s", ControlPath()}), 0);
    // One dump serves all the machine-wide checks up to the removal, so they describe the same
    // state of the hive.
    std::set<std::string> dump = Dump(HKEY_LOCAL_MACHINE);
    const std::string widget = "SOFTWARE\\Classes\\CLSID\\{5A1C0101-7E57-4C71-9011-000000000001}";
    const std::string path = ControlPath();
    EXPECT_EQ(Below(dump, widget), (std::set<std::string>{
                                       widget,
                                       widget + " |  = Widget Class",
                                       widget + " | Flags = dword:16",
                                       widget + "\\InprocServer32",
                                       widget + "\\InprocServer32 |  = " + path,
                                       widget + "\\InprocServer32 | ThreadingModel = Apartment",
                                       widget + "\\ProgID",
                                       widget + "\\ProgID |  = VortTest.Widget.1",
                                       widget + "\\TypeLib",
                                       widget + "\\TypeLib |  = {5A1C0000-7E57-4C71-9011-000000000001}",
                                       widget + "\\VersionIndependentProgID",
                                       widget + "\\VersionIndependentProgID |  = VortTest.Widget",
                                   }));
    // One prefix covers both the version-independent name and "VortTest.Widget.1", so ten lines
    // are expected here: six for the first key and four for the second, which has no CurVer.
    EXPECT_EQ(Below(dump, "SOFTWARE\\Classes\\VortTest.Widget"),
              (std::set<std::string>{
                  "SOFTWARE\\Classes\\VortTest.Widget",
                  "SOFTWARE\\Classes\\VortTest.Widget |  = Widget Class",
                  "SOFTWARE\\Classes\\VortTest.Widget\\CLSID",
                  "SOFTWARE\\Classes\\VortTest.Widget\\CLSID |  = {5A1C0101-7E57-4C71-9011-000000000001}",
                  "SOFTWARE\\Classes\\VortTest.Widget\\CurVer",
                  "SOFTWARE\\Classes\\VortTest.Widget\\CurVer |  = VortTest.Widget.1",
                  "SOFTWARE\\Classes\\VortTest.Widget.1",
                  "SOFTWARE\\Classes\\VortTest.Widget.1 |  = Widget Class",
                  "SOFTWARE\\Classes\\VortTest.Widget.1\\CLSID",
                  "SOFTWARE\\Classes\\VortTest.Widget.1\\CLSID |  = {5A1C0101-7E57-4C71-9011-000000000001}",
              }));
    // Comparing the complete list of names means that a stray class or ProgID key fails the test,
    // not just a lost one.
    EXPECT_EQ(Children(dump, "SOFTWARE\\Classes"),
              (std::set<std::string>{"CLSID", "Interface", "TypeLib", "VortTest.Gadget", "VortTest.Gadget.1",
                                     "VortTest.Inner", "VortTest.Plain", "VortTest.Widget", "VortTest.Widget.1"}));
    EXPECT_EQ(Children(dump, "SOFTWARE\\Classes\\CLSID").size(), 5u);
    EXPECT_EQ(Children(dump, "SOFTWARE\\Classes\\Interface").size(), 5u);
    EXPECT_EQ(Children(dump, "SOFTWARE"), (std::set<std::string>{"Classes"}));
    EXPECT_TRUE(Dump(HKEY_CURRENT_USER).empty()) << "machine-wide registration leaves the user's classes alone";

    // Removal is checked against the whole hive, so a leftover anywhere shows up. The ProgID keys
    // disappear, but the shared containers CLSID, Interface and TypeLib stay even when nothing is
    // left in them.
    ASSERT_EQ(Regsvr32({"/s", "/u", ControlPath()}), 0);
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE),
              (std::set<std::string>{"SOFTWARE", "SOFTWARE\\Classes", "SOFTWARE\\Classes\\CLSID",
                                     "SOFTWARE\\Classes\\Interface", "SOFTWARE\\Classes\\TypeLib"}));
}

// Covers DllInstall with its two command lines: "user" must touch the user's hive alone, and
// "users" must reach the machine's.
TEST_F(RegistrationTest, InstallForTheUserWritesTheUsersClassesAndForUsersTheMachines) {
    ASSERT_EQ(Regsvr32({"/s", "/i:user", ControlPath()}), 0);
    std::set<std::string> user = Dump(HKEY_CURRENT_USER);
    // Dump lines are compared by exact text, including case: the user's hive is expected with
    // "Software" where the machine's has "SOFTWARE".
    EXPECT_EQ(user.count("Software\\Classes\\CLSID\\{5A1C0101-7E57-4C71-9011-000000000001}\\InprocServer32 |  = " +
                         ControlPath()),
              1u);
    // The path sits below the library's version 1.0, locale 0 and platform win32.
    EXPECT_EQ(user.count("Software\\Classes\\TypeLib\\{5A1C0000-7E57-4C71-9011-000000000001}\\1.0\\0\\win32 |  = " +
                         ControlPath()),
              1u);
    EXPECT_EQ(user.count("Software\\Classes\\VortTest.Widget\\CurVer |  = VortTest.Widget.1"), 1u);
    EXPECT_EQ(user.count("Software\\Classes\\CLSID\\{5A1C0102-7E57-4C71-9011-000000000001}\\Implemented "
                         "Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}"),
              1u)
        << "a per-user class keeps its categories with it";
    EXPECT_TRUE(Dump(HKEY_LOCAL_MACHINE).empty());

    // The removal repeats /i:user so that it works on the hive the installation wrote. As in the
    // machine-wide case, the containers remain.
    ASSERT_EQ(Regsvr32({"/s", "/u", "/i:user", ControlPath()}), 0);
    EXPECT_EQ(Dump(HKEY_CURRENT_USER),
              (std::set<std::string>{"Software", "Software\\Classes", "Software\\Classes\\CLSID",
                                     "Software\\Classes\\Interface", "Software\\Classes\\TypeLib"}));

    // /n leaves out DllRegisterServer, so the key looked for below has to come from DllInstall.
    // The machine's hive was found empty earlier in this test, so it is no remnant either.
    ASSERT_EQ(Regsvr32({"/s", "/n", "/i:users", ControlPath()}), 0);
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE)
                  .count("SOFTWARE\\Classes\\CLSID\\{5A1C0101-7E57-4C71-9011-000000000001}\\InprocServer32 |  = " +
                         ControlPath()),
              1u);
}

TEST_F(RegistrationTest, TheTypeLibraryFunctionsAreFoundByNameInTheAutomationLibrary) {
    HMODULE oleaut = LoadLibraryA("OLEAUT32.dll");
    ASSERT_NE(oleaut, nullptr);
    // Comparing addresses shows that a caller which looks the function up at run time reaches the
    // same implementation as one linked to it directly.
    EXPECT_EQ(GetProcAddress(oleaut, "RegisterTypeLibForUser"), reinterpret_cast<FARPROC>(&RegisterTypeLibForUser));
    EXPECT_EQ(GetProcAddress(oleaut, "UnRegisterTypeLibForUser"), reinterpret_cast<FARPROC>(&UnRegisterTypeLibForUser));
    EXPECT_EQ(GetProcAddress(oleaut, "RegisterTypeLib"), reinterpret_cast<FARPROC>(&RegisterTypeLib));
    EXPECT_EQ(GetProcAddress(oleaut, "NoSuchFunction"), nullptr);
    FreeLibrary(oleaut);
}

TEST_F(RegistrationTest, FailuresEndWithTheirExitCodes) {
    // The rows separate the codes: 1 for a wrong command line, 3 for a file that does not load and
    // 4 for a library without the requested entry point. The text in why is printed on a mismatch,
    // to tell which row failed.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* why;
    } cases[] = {
        {{"/s", (root() / "missing.dll").string()}, 3, "no such file"},
        {{"/s", VORT_COM_RUNTIME}, 4, "a library without DllRegisterServer"},
        {{"/s", "/i", VORT_COM_RUNTIME}, 4, "a library without DllInstall"},
        {{"/s", "/n", ControlPath()}, 1, "/n needs /i"},
        {{"/s"}, 1, "no file"},
        {{"/s", "/x", ControlPath()}, 1, "an unknown option"},
        {{(root() / "missing.dll").string()}, 3, "with a message box, which a headless run answers at once"},
    };
    for (const Case& c : cases) EXPECT_EQ(Regsvr32(c.args), c.code) << c.why;

    // A registry that cannot be written makes the entry fail.
    vort::test::WriteFileBytes(root() / "registry" / "HKLM.reg", "damaged");
    // The same command ends with 0 on a sound registry, so the library loads and its entry is
    // found; 5 therefore stands for the entry itself failing. This goes after the table because
    // the damaged hive file stays in place for the rest of the test.
    EXPECT_EQ(Regsvr32({"/s", ControlPath()}), 5);
}

TEST_F(RegistrationTest, DamagedScriptFailsWithTheRegistrarsCodeAndWritesNothing) {
    // Kept for the end of the test. The first damaged script is this one without its last brace,
    // so success here shows that the missing brace alone caused that failure.
    const char* ok = "HKCR { NoRemove CLSID { ForceRemove {5A1C0199-7E57-4C71-9011-000000000001} = s 'x' } }";
    const char* damaged[] = {
        "HKCR { NoRemove CLSID { ForceRemove {5A1C0199-7E57-4C71-9011-000000000001} = s 'x' }",  // unclosed
        "HKCR { Key = s 'unterminated }",
        "HKCR { Key = q 'x' }",                                       // no such type
        "HKCR { Key = d 12x }",                                       // not a number
        "HKXX { Key }",                                               // no such root
        "HKCR { Key = s '%UNKNOWN%' }",                               // no such replacement
        "HKCR { NoRemove CLSID { A } } HKCR { B = b 0 }",             // odd hex digits, after a good root
    };
    // An error must leave no partial result. The last script shows why: its first block is valid,
    // so a registrar that wrote while parsing would already have created CLSID\\A before meeting
    // the single hex digit.
    for (const char* script : damaged) {
        EXPECT_EQ(VortRunRegistrarScript(script, TRUE, FALSE, nullptr, 0), DISP_E_EXCEPTION) << script;
        EXPECT_TRUE(Dump(HKEY_LOCAL_MACHINE).empty()) << script;
    }
    // The replacements are name and value pairs, and the last argument counts pairs, not strings,
    // hence 1 for two entries. "%NAME% 100%%" becomes "value 100%": the name is replaced and the
    // doubled percent sign gives one.
    const char* table[] = {"NAME", "value"};
    ASSERT_EQ(VortRunRegistrarScript("HKLM { SOFTWARE { Vort { val T = s '%NAME% 100%%' } } }", TRUE, FALSE, table, 1),
              S_OK);
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE).count("SOFTWARE\\Vort | T = value 100%"), 1u);
    // Creates CLSID with a sub-key first, so that the Delete below has something to remove;
    // otherwise a count of 0 would prove nothing. It also shows that Delete takes a key that is
    // not empty.
    ASSERT_EQ(VortRunRegistrarScript(ok, TRUE, FALSE, nullptr, 0), S_OK);
    ASSERT_EQ(VortRunRegistrarScript("HKCR { Delete CLSID }", TRUE, FALSE, nullptr, 0), S_OK);
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE).count("SOFTWARE\\Classes\\CLSID"), 0u) << "Delete removes when registering";
}

}  // namespace
