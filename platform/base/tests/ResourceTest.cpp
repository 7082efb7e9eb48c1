// Resources of the program, version information read from a library file, and the debug sink.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "testsupport/MachineRoot.h"

namespace {

const char kScript[] = "HKCR { NoRemove CLSID }";
const unsigned char kBinary[] = {0, 1, 2, 0xFE};

// The block is built once, at the first call, and lives until the program ends. The resource table
// keeps a bare pointer into this string, so it must not be a temporary or be changed later.
const std::string& Version() {
    static const WORD file[4] = {2, 0, 1, 8};
    static const WORD product[4] = {0, 100, 0, 2};
    static const std::string block = vort::VersionBlock(file, product, VFT_APP, 0x0804, 0x04B0,
                                                        {{"ProductName", "Vort"}, {"FileDescription", "tests"}});
    return block;
}

}  // namespace

// Hands the lookups a static table and its entry count, as the pointer is used after the return.
// Sizes are stated per entry: the script leaves out its terminator, while "seven" counts it and
// has 6.
VORT_MODULE_RESOURCES {
    static const VortResource table[] = {
        {"REGISTRY", MAKEINTRESOURCEA(101), kScript, sizeof kScript - 1},
        {RT_RCDATA, "BLOB", kBinary, sizeof kBinary},
        {RT_STRING, MAKEINTRESOURCEA(7), "seven", 6},
        {RT_VERSION, MAKEINTRESOURCEA(1), Version().data(), static_cast<DWORD>(Version().size())},
    };
    *count = sizeof table / sizeof table[0];
    return table;
}

namespace {

class ResourceTest : public vort::test::MachineRootTest {};

TEST_F(ResourceTest, FindsTheProgramsOwnResourcesByNumberTypeNameAndHashForm) {
    HRSRC r = FindResourceA(nullptr, MAKEINTRESOURCEA(101), "registry");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(SizeofResource(nullptr, r), sizeof kScript - 1);
    // The script's recorded size has no terminator, so the text is cut by SizeofResource instead
    // of being read as a C string.
    EXPECT_EQ(std::string(static_cast<const char*>(LockResource(LoadResource(nullptr, r))), SizeofResource(nullptr, r)),
              kScript);
    // "#101" is the text form of the number 101 and must find the same entry. Without the "#", as
    // in the last row below, the text is an ordinary name.
    EXPECT_EQ(FindResourceA(nullptr, "#101", "REGISTRY"), r);
    HRSRC blob = FindResourceA(nullptr, "blob", RT_RCDATA);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(std::memcmp(LoadResource(nullptr, blob), kBinary, sizeof kBinary), 0);

    struct Miss {
        LPCSTR name;
        LPCSTR type;
        DWORD error;
        const char* why;
    } misses[] = {
        {MAKEINTRESOURCEA(102), "REGISTRY", ERROR_RESOURCE_NAME_NOT_FOUND, "type there, name not"},
        {MAKEINTRESOURCEA(1), "TYPELIB", ERROR_RESOURCE_TYPE_NOT_FOUND, "no such type"},
        {"101", "REGISTRY", ERROR_RESOURCE_NAME_NOT_FOUND, "a text is not a number"},
    };
    for (const Miss& m : misses) {
        // Cleared before each lookup, so that a code left by the row before cannot pass for this
        // one's.
        SetLastError(0);
        EXPECT_EQ(FindResourceA(nullptr, m.name, m.type), nullptr) << m.why;
        EXPECT_EQ(GetLastError(), m.error) << m.why;
    }
    char buf[4];
    // Four bytes hold three characters and the zero, so "seven" is cut to "sev", and the count
    // returned is that of the characters copied.
    EXPECT_EQ(LoadStringA(nullptr, 7, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "sev");
    EXPECT_EQ(LoadStringA(nullptr, 8, buf, sizeof buf), 0);
}

TEST_F(ResourceTest, VersionBlockAnswersTheFixedInformationTranslationAndTexts) {
    HRSRC r = FindResourceA(nullptr, MAKEINTRESOURCEA(1), RT_VERSION);
    ASSERT_NE(r, nullptr);
    const void* block = LockResource(LoadResource(nullptr, r));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(block, "\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    // Two 16-bit parts share a DWORD, the first in the high half. Product 0, 100, 0, 2 gives
    // 0x00000064 and 0x00000002; file 2, 0 gives 0x00020000.
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00000064u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000002u);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00020000u);
    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(block, "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len));
    EXPECT_EQ(translation[0], 0x0804);
    EXPECT_EQ(translation[1], 0x04B0);
    char* text = nullptr;
    // The middle of the path is the translation pair in hex, 0804 then 04b0. The block has texts
    // for that pair alone, so 040904b0 finds nothing even though the name exists.
    ASSERT_TRUE(VerQueryValueA(block, "\\StringFileInfo\\080404b0\\ProductName", reinterpret_cast<void**>(&text), &len));
    EXPECT_STREQ(text, "Vort");
    EXPECT_FALSE(VerQueryValueA(block, "\\StringFileInfo\\040904b0\\ProductName", reinterpret_cast<void**>(&text), &len));
    EXPECT_FALSE(VerQueryValueA(block, "\\StringFileInfo\\080404b0\\Missing", reinterpret_cast<void**>(&text), &len));
}

TEST_F(ResourceTest, FileWithoutVersionBlockHasNoVersionInformation) {
    // Starts at 1 so that the zero checked below shows the call wrote to it.
    DWORD handle = 1;
    EXPECT_EQ(GetFileVersionInfoSizeA(VORT_BASE_TESTLIB, &handle), 0u);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(GetFileVersionInfoSizeA((root() / "missing.dll").c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(ResourceTest, DebugSinkWritesOnlyWhenTheMachineSwitchesItOn) {
    std::filesystem::path file = root() / "debug" / vort::DebugSinkFileName();
    // Sent before the switch is set, this must leave no file. The later calls in the same process
    // do write, so the first answer may not be kept for good.
    OutputDebugStringA("dropped\n");
    EXPECT_FALSE(std::filesystem::exists(file));
    HKEY k = nullptr;
    DWORD on = 1;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Diagnostics", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "DebugOutput", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), 4), ERROR_SUCCESS);
    RegCloseKey(k);
    // Writing the sink involves calls that may set the last error, and a debug message must not
    // disturb the caller's. The odd value makes any change visible.
    SetLastError(1234);
    OutputDebugStringA("first\n");
    OutputDebugStringW(u"中文\n");
    EXPECT_EQ(GetLastError(), 1234u);
    // The wide text arrives in the ANSI code page, two bytes for each of its two characters, after
    // the narrow text.
    EXPECT_EQ(vort::test::ReadFileBytes(file), "first\n\xD6\xD0\xCE\xC4\n");
}

}  // namespace
