// KeyDetector over the simulated device list and the provider keys of the registry.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>
#include <string>

#include "KeyCtlTestSupport.h"
#include "LogSwitches.h"

namespace {

using keyctl_test::Bstr;
using keyctl_test::KeyCtlTest;
using keyctl_test::U16;
using namespace keyctl;

// Checks the detector as a registered COM object against inputs that each test writes itself: a
// text file of simulated devices under the test root, and provider keys in the registry. Enum
// reads the devices again and replaces the list that Drv then reads by position. The names, driver
// checks and driver versions go by key type instead and need no enumeration first. The last test
// repeats the calls through IDispatch, to tie names and DISPIDs together.
const char kHaiTai[] = "HaiTai Cryptographic Service Provider 20069";
const char kHuada[] = "ZGHD Cryptographic Service Provider v1.0 For VORT";

class KeyDetectorTest : public KeyCtlTest {
protected:
    // Registration has to precede Create. The assertion ends a test here if no detector came back,
    // so the test bodies use detector_ without checking it.
    void SetUp() override {
        KeyCtlTest::SetUp();
        RegisterKeyCtl();
        detector_ = Create<IKeyDetector>(CLSID_KeyDetector, IID_IKeyDetector);
        ASSERT_NE(detector_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when the pointer may still be null.
        if (detector_ != nullptr) detector_->Release();
        // The variable belongs to the whole process, so leaving it set would make later tests look
        // like WOW64 processes too. Clearing it here also covers a test that stopped halfway.
        unsetenv("VORT_TEST_WOW64_PROCESS");
        KeyCtlTest::TearDown();
    }
    // Each line is one device with its hardware IDs separated by spaces. A line starting with # is
    // skipped, and !unavailable stands for a list that can't be had.
    void Devices(const std::string& lines) {
        std::filesystem::create_directories(root() / "devices");
        vort::test::WriteFileBytes(root() / "devices" / "present.txt", lines);
    }
    // The branch must end in a backslash, since the rest of the path is appended directly. A null
    // version creates the key without a Version value, and a second call for the same key opens it
    // and overwrites the value.
    static void Provider(const std::string& branch, const char* csp, const char* version) {
        HKEY k = nullptr;
        std::string path = branch + "Microsoft\\Cryptography\\Defaults\\Provider\\" + csp;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        if (version != nullptr)
            RegSetValueExA(k, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                           static_cast<DWORD>(std::strlen(version) + 1));
        RegCloseKey(k);
    }
    LONG Enum() {
        // No test expects -1, so an output the detector left untouched shows up as a failure.
        LONG n = -1;
        EXPECT_EQ(detector_->EnumUKey(&n), S_OK);
        return n;
    }
    LONG Drv(LONG i) {
        LONG t = -1;
        EXPECT_EQ(detector_->GetDrvNum(i, &t), S_OK);
        return t;
    }
    LONG Check(LONG type) {
        LONG r = -1;
        EXPECT_EQ(detector_->CheckDriver(type, &r), S_OK);
        return r;
    }
    using TextOf = HRESULT (STDMETHODCALLTYPE IKeyDetector::*)(LONG, BSTR*);
    // Takes the getter as a member pointer, so the text members that go by key type share one
    // checked call. Each must return S_OK, even for a type it doesn't know.
    std::u16string Text(TextOf m, LONG type) {
        Bstr out;
        EXPECT_EQ((detector_->*m)(type, out.out()), S_OK);
        return out.text();
    }

    IKeyDetector* detector_ = nullptr;
};

TEST_F(KeyDetectorTest, FindsKeysByHardwareIdAndSendsEveryIdToTheDebugger) {
    ASSERT_NO_FATAL_FAILURE(keyctl_test::EnableDebugOutput());

    Devices("");
    EXPECT_EQ(Enum(), 0) << "no device";
    EXPECT_EQ(Drv(0), 0);

    // The prefix has 22 characters, so the ID is 3,022 long.
    const std::string longId = "USB\\VID_1677&PID_0001&" + std::string(3000, 'X');
    // Three of these five devices count: the two with VID_5448, which are type 2, and the long
    // one, which is type 1. VID_9999 is not known, and the VID_1677 behind it is only that
    // device's second ID.
    Devices("PCI\\VEN_8086&DEV_1234 PCI\\VEN_8086\n"
            "USB\\VID_5448&PID_0004&REV_0100 USB\\VID_5448&PID_0004\n"
            "# a comment\n"
            "USB\\VID_5448&PID_0004&REV_0200\n"
            "USB\\VID_9999&PID_0001 USB\\VID_1677\n" +
            longId + "\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Enum(), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing reaches standard output";
    EXPECT_EQ(Drv(0), 2);
    EXPECT_EQ(Drv(1), 2);
    EXPECT_EQ(Drv(2), 1) << "an ID longer than 2,048 bytes is matched whole";
    // Positions just outside the list, 3 and -1, give type 0 with S_OK rather than an error.
    EXPECT_EQ(Drv(3), 0);
    EXPECT_EQ(Drv(-1), 0);

    // IDs are logged in lower case, so the expected text is lowered too. The cast is needed
    // because tolower is undefined for negative char values.
    std::string lower = longId;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The log spans both enumerations so far, and the empty one added nothing. Devices that match
    // no key are logged as well.
    EXPECT_EQ(vort::test::ReadFileBytes(root() / "debug" / "OutputDebugString.log"),
              "pci\\ven_8086&dev_1234\nusb\\vid_5448&pid_0004&rev_0100\nusb\\vid_5448&pid_0004&rev_0200\n"
              "usb\\vid_9999&pid_0001\n" +
                  lower + "\n")
        << "only the first ID of a device is examined";

    Devices("!unavailable\n");
    EXPECT_EQ(Enum(), 0) << "no device list";
    EXPECT_EQ(Drv(0), 0) << "a second enumeration replaces the list";
}

TEST_F(KeyDetectorTest, TableAnswersForEveryTypeWhetherPresentOrNot) {
    // No device or provider key is set up here, so the answers can't depend on either. Types 9 and
    // 0 are unknown and give empty strings.
    struct Row {
        LONG type;
        const char* brand;
        const char* name;
        const char* csp;
    } rows[] = {
        {1, "华大", "HUADA", kHuada},
        {2, "海泰", "HAITAI", kHaiTai},
        {3, "龙脉", "LONGMAI", "Longmai mToken GM3000 CSP V1.1"},
        {4, "大明", "DAMING", "eSafe Cryptographic Service Provider v2.0"},
        {9, "", "", ""},
        {0, "", "", ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Text(&IKeyDetector::GetKeyBrandName, r.type), U16(r.brand)) << r.type;
        EXPECT_EQ(Text(&IKeyDetector::GetKeyName, r.type), U16(r.name)) << r.type;
        EXPECT_EQ(Text(&IKeyDetector::GetKeyCSPName, r.type), U16(r.csp)) << r.type;
    }
}

TEST_F(KeyDetectorTest, DriversFromTheProviderKeysOfTheProcessView) {
    // CheckDriver answers 0 for a registered driver and 1 for a missing one, the reverse of a
    // truth value.
    EXPECT_EQ(Check(1), 1);
    EXPECT_EQ(Text(&IKeyDetector::GetDriverVersion, 1), u"") << "missing";
    EXPECT_EQ(Text(&IKeyDetector::GetDriverVersion, 2), u"");

    Provider("SOFTWARE\\", kHuada, "2.1.0.7");
    Provider("SOFTWARE\\", kHaiTai, nullptr);
    EXPECT_EQ(Check(1), 0);
    EXPECT_EQ(Check(2), 0);
    EXPECT_EQ(Check(3), 1);
    EXPECT_EQ(Text(&IKeyDetector::GetDriverVersion, 1), u"2.1.0.7");
    EXPECT_EQ(Text(&IKeyDetector::GetDriverVersion, 2), u"0.0.0.0");
    EXPECT_EQ(Text(&IKeyDetector::GetDriverVersion, 3), u"");
    for (LONG unknown : {0, 5, -1}) {
        EXPECT_EQ(Check(unknown), 1) << "a type without a CSP is not registered";
        EXPECT_EQ(Text(&IKeyDetector::GetDriverVersion, unknown), u"") << unknown;
    }

    // A 32-bit process on 64-bit Windows looks under Wow6432Node. This registry has one view, in
    // which SOFTWARE\Wow6432Node\X names SOFTWARE\X, so that branch finds the same keys.
    using IsWow64ProcessFn = BOOL (*)(HANDLE, PBOOL);
    auto isWow64 = reinterpret_cast<IsWow64ProcessFn>(GetProcAddress(GetModuleHandleA("kernel32"), "IsWow64Process"));
    ASSERT_NE(isWow64, nullptr);
    BOOL wow64 = TRUE;
    ASSERT_TRUE(isWow64(GetCurrentProcess(), &wow64));
    EXPECT_FALSE(wow64) << "a native process";
    // From here the detector, which was created before the hook was set, has to find its keys
    // through the Wow6432Node branch.
    setenv("VORT_TEST_WOW64_PROCESS", "1", 1);
    ASSERT_TRUE(isWow64(GetCurrentProcess(), &wow64));
    EXPECT_TRUE(wow64) << "the test hook";
    Provider("SOFTWARE\\Wow6432Node\\", kHuada, "3.0.0.1");
    EXPECT_EQ(Check(1), 0);
    EXPECT_EQ(Text(&IKeyDetector::GetDriverVersion, 1), u"3.0.0.1");
    EXPECT_EQ(Text(&IKeyDetector::GetDriverVersion, 2), u"0.0.0.0");
    EXPECT_EQ(Check(4), 1);
}

TEST_F(KeyDetectorTest, KeyVersionIsTheLibrarysVersionResource) {
    Bstr version;
    ASSERT_EQ(detector_->GetKeyVersion(version.out()), S_OK);
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(KeyCtlPath().c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(KeyCtlPath().c_str(), handle, size, block.data()));
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The path "\\" selects the fixed version block. The pointer returned points into block, which
    // therefore has to stay alive and unchanged while info is used.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&info), &length));
    // Each DWORD packs two 16-bit parts, the higher first: 0x00010000 and 0x00000001 read as
    // 1.0.0.1.
    const std::string expected = std::to_string(info->dwProductVersionMS >> 16) + "." +
                                 std::to_string(info->dwProductVersionMS & 0xFFFF) + "." +
                                 std::to_string(info->dwProductVersionLS >> 16) + "." +
                                 std::to_string(info->dwProductVersionLS & 0xFFFF);
    // Widening character by character is enough, as the text holds only digits and dots.
    EXPECT_EQ(version.text(), std::u16string(expected.begin(), expected.end()));
    // The literal fixes the number itself, so raising the library's version means changing this
    // line as well.
    EXPECT_EQ(version.text(), u"1.0.0.1");
}

}  // namespace

namespace {

TEST_F(KeyDetectorTest, ByNameAndByDispidAlike) {
    Devices("USB\\VID_055C&PID_DB08\n");
    IDispatch* d = nullptr;
    ASSERT_EQ(detector_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
    // EnumUKey has to stay first, because GetDrvNum with index 0 reads the list it fills.
    struct Case {
        const char16_t* name;
        DISPID id;
        LONG arg;  // -100: no argument
    } cases[] = {{u"EnumUKey", 1, -100},       {u"GetDrvNum", 2, 0},  {u"CheckDriver", 3, 3},
                 {u"GetKeyBrandName", 4, 3},   {u"GetKeyName", 5, 3}, {u"GetKeyCSPName", 6, 3},
                 {u"GetKeyVersion", 7, -100},  {u"GetDriverVersion", 8, 3}};
    for (const Case& c : cases) {
        keyctl_test::Var byName, byId;
        std::vector<VARIANT> args;
        if (c.arg != -100) args.push_back(Long(c.arg));
        // The same args go into both calls although Call clears its copies. That works because
        // they hold only VT_I4 values, with nothing to free.
        ASSERT_EQ(Call(d, IdOf(d, c.name), DISPATCH_METHOD, args, &byName), S_OK);
        ASSERT_EQ(Call(d, c.id, DISPATCH_METHOD, args, &byId), S_OK);
        ASSERT_EQ(byName.vt, byId.vt) << c.id;
        // Strings are compared by length and content, since the two calls return separate BSTRs
        // whose pointers differ.
        if (byName.vt == VT_BSTR)
            EXPECT_EQ(std::u16string(byName.bstrVal, SysStringLen(byName.bstrVal)),
                      std::u16string(byId.bstrVal, SysStringLen(byId.bstrVal)))
                << c.id;
        else
            EXPECT_EQ(byName.lVal, byId.lVal) << c.id;
    }
    keyctl_test::Var type;
    ASSERT_EQ(Call(d, 2, DISPATCH_METHOD, {Long(0)}, &type), S_OK);
    EXPECT_EQ(type.lVal, 3) << "the Longmai key found by EnumUKey";
    d->Release();
}

}  // namespace
