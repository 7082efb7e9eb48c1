// The control VuruR through the COM runtime: registration, safety options, the image rewrite on a
// simulated key, the key maker's CSP and device library, and the request and installation.
#include <dlfcn.h>
#include <objbase.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SimulatedKeys.h"
#include "keycd/isoupdate/VuruR.h"
#include "testsupport/ComTestSupport.h"
#include "vort/MachineRoot.h"
#include "vort/crypt/ProviderRegistry.h"

namespace fs = std::filesystem;
using vort::comtest::Bstr;

namespace {

std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string Utf8(BSTR b) {
    std::string out;
    if (b == nullptr) return out;
    for (const char16_t* p = b; *p; ++p) out.push_back(static_cast<char>(*p));  // ASCII texts only
    return out;
}

class VuruRTest : public vort::comtest::ComTest {
protected:
    void SetUp() override {
        ComTest::SetUp();
        RegisterControl(false, VORT_ISOUPDATE);
        ASSERT_EQ(S_OK, CoCreateInstance(isoupdate::CLSID_VuruR, nullptr, CLSCTX_INPROC_SERVER, isoupdate::IID_IVuruR,
                                         reinterpret_cast<void**>(&ctl_)));
    }
    void TearDown() override {
        if (ctl_ != nullptr) ctl_->Release();
        ComTest::TearDown();
    }

    std::string SystemDirectory() {
        char dir[MAX_PATH] = {};
        GetSystemDirectoryA(dir, sizeof dir);
        return vort::MapPath(dir);
    }
    // Puts a build of the device library into the system directory under its own name.
    void InstallDeviceLibrary(const char* build) {
        fs::create_directories(SystemDirectory());
        fs::copy_file(build, fs::path(SystemDirectory()) / "QJ_COS_VPN.dll", fs::copy_options::overwrite_existing);
    }
    bool DeviceLibraryLoaded() {
        void* h = dlopen((fs::path(SystemDirectory()) / "QJ_COS_VPN.dll").c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h != nullptr) dlclose(h);
        return h != nullptr;
    }

    std::vector<std::string> TempEntries() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root() / "temp", ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    IVuruR* ctl_ = nullptr;
    keycdtest::SimulatedKeys keys_;
};

TEST_F(VuruRTest, RegistrationWritesProgIdsClassAndTypeLibrary) {
    const std::string clsid = vort::comtest::GuidText(isoupdate::CLSID_VuruR);
    const std::set<std::string> keys = Dump(HKEY_CLASSES_ROOT, "PRYMVuruR.VuruR");
    EXPECT_TRUE(keys.count("PRYMVuruR.VuruR |  = VuruR Class")) << ::testing::PrintToString(keys);
    EXPECT_TRUE(keys.count("PRYMVuruR.VuruR\\CLSID |  = " + clsid));
    EXPECT_TRUE(keys.count("PRYMVuruR.VuruR\\CurVer |  = PRYMVuruR.VuruR.1"));
    const std::set<std::string> versioned = Dump(HKEY_CLASSES_ROOT, "PRYMVuruR.VuruR.1");
    EXPECT_TRUE(versioned.count("PRYMVuruR.VuruR.1 |  = VuruR Class"));
    EXPECT_TRUE(versioned.count("PRYMVuruR.VuruR.1\\CLSID |  = " + clsid));
    const std::string key = "CLSID\\" + clsid;
    const std::set<std::string> cls = Dump(HKEY_CLASSES_ROOT, key);
    EXPECT_TRUE(cls.count(key + " |  = VuruR Class")) << ::testing::PrintToString(cls);
    EXPECT_TRUE(cls.count(key + "\\ProgID |  = PRYMVuruR.VuruR.1"));
    EXPECT_TRUE(cls.count(key + "\\VersionIndependentProgID |  = PRYMVuruR.VuruR"));
    EXPECT_TRUE(cls.count(key + "\\Programmable"));
    EXPECT_TRUE(cls.count(key + "\\InprocServer32 | ThreadingModel = Apartment"));
    EXPECT_TRUE(cls.count(key + "\\TypeLib |  = " + vort::comtest::GuidText(isoupdate::LIBID_PRYMCERTXLib)));
    // The script by name resolves to the class.
    CLSID byName{};
    EXPECT_EQ(S_OK, CLSIDFromProgID(u"PRYMVuruR.VuruR", &byName));
    EXPECT_TRUE(IsEqualGUID(byName, isoupdate::CLSID_VuruR));
}

TEST_F(VuruRTest, SafetyOptionsAsDeclared) {
    IObjectSafety* safety = nullptr;
    ASSERT_EQ(S_OK, ctl_->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)));
    struct Case {
        const IID* iid;
        HRESULT get;
        DWORD enabled;
    } cases[] = {
        {&IID_IDispatch, S_OK, 1},           {&IID_IPersistPropertyBag, S_OK, 2}, {&IID_IPersistStreamInit, S_OK, 2},
        {&IID_IPersistStorage, S_OK, 2},     {&IID_IPersistMemory, S_OK, 2},      {&IID_IUnknown, E_NOINTERFACE, 0},
        {&isoupdate::IID_IVuruR, E_NOINTERFACE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vort::comtest::GuidText(*c.iid));
        DWORD supported = 0, enabled = 0;
        EXPECT_EQ(c.get, safety->GetInterfaceSafetyOptions(*c.iid, &supported, &enabled));
        if (c.get == S_OK) {
            EXPECT_EQ(3u, supported);
            EXPECT_EQ(c.enabled, enabled);
        }
        EXPECT_EQ(E_POINTER, safety->GetInterfaceSafetyOptions(*c.iid, nullptr, &enabled));
        EXPECT_EQ(E_POINTER, safety->GetInterfaceSafetyOptions(*c.iid, &supported, nullptr));
        EXPECT_EQ(S_OK, safety->SetInterfaceSafetyOptions(*c.iid, 0, 0));
        EXPECT_EQ(c.enabled == 1 ? S_OK : E_FAIL, safety->SetInterfaceSafetyOptions(*c.iid, 1, 1));
        EXPECT_EQ(c.enabled == 2 ? S_OK : E_FAIL, safety->SetInterfaceSafetyOptions(*c.iid, 2, 2));
        EXPECT_EQ(E_FAIL, safety->SetInterfaceSafetyOptions(*c.iid, 3, 3));
        EXPECT_EQ(E_FAIL, safety->SetInterfaceSafetyOptions(*c.iid, 1, 0));
    }
    safety->Release();
}

TEST_F(VuruRTest, UpdateWritesTheCarriedImageToTheKeyAndLeavesNothing) {
    INT r = 99;
    keys_.Set(root(), {});
    ASSERT_EQ(S_OK, ctl_->UpdateUSBKeyISO(&r));
    EXPECT_EQ(-2, r) << "no key";
    EXPECT_TRUE(TempEntries().empty());

    keys_.Set(root(), {keycdtest::kKeyPath});
    vort::devices::KeyCdromModel& key = keys_.models()[0];
    key.words[6] = 0x800000;
    // A file and a link planted at the old fixed names are neither used nor touched.
    fs::create_directories(root() / "temp");
    vort::test::WriteFileBytes(root() / "temp" / "1.1.0.0.dll", "planted");
    vort::test::WriteFileBytes(root() / "bait.iso", "bait");
    fs::create_symlink(root() / "bait.iso", root() / "temp" / "\\1.1.0.0.dll");
    const std::vector<std::string> before = TempEntries();
    ASSERT_EQ(S_OK, ctl_->UpdateUSBKeyISO(&r));
    EXPECT_EQ(0, r);
    std::string image = ReadAll(VORT_KEYCD_IMAGE);
    image.resize((image.size() + 511) / 512 * 512, '\0');
    EXPECT_EQ(image.size(), key.areas[2].size());
    EXPECT_TRUE(std::string(key.areas[2].begin(), key.areas[2].end()) == image) << "area 2 holds the image";
    EXPECT_EQ(before, TempEntries());
    EXPECT_EQ("planted", ReadAll(root() / "temp" / "1.1.0.0.dll"));
    EXPECT_EQ("bait", ReadAll(root() / "bait.iso"));

    // A write refused part way: -2, and still nothing left behind.
    key.log.clear();
    key.areas[2].clear();
    key.failAtCommand = 2;
    ASSERT_EQ(S_OK, ctl_->UpdateUSBKeyISO(&r));
    EXPECT_EQ(-2, r);
    EXPECT_EQ(3u, key.log.size()) << "no write after the refused one";
    EXPECT_EQ(before, TempEntries());
}

TEST_F(VuruRTest, CheckCspNeedsTheRegistrationWithItsImagePath) {
    INT r = 99;
    ASSERT_EQ(S_OK, ctl_->HD_CheckCSP(&r));
    EXPECT_EQ(0, r);
    ASSERT_EQ(0u, vort::crypt::RegisterProvider(isoupdate::kProviderName, PROV_RSA_FULL, VORT_VENDORCSP_LIB));
    ASSERT_EQ(S_OK, ctl_->HD_CheckCSP(&r));
    EXPECT_EQ(1, r);
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                                           "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\QJ Cryptographic "
                                           "Service Provider v1.0",
                                           0, KEY_SET_VALUE, &k));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(k, "Image Path"));
    RegCloseKey(k);
    ASSERT_EQ(S_OK, ctl_->HD_CheckCSP(&r));
    EXPECT_EQ(0, r);
}

TEST_F(VuruRTest, DeviceLibraryChecksAndSerial) {
    INT r = 99;
    Bstr sn;
    // No library.
    ASSERT_EQ(S_OK, ctl_->HD_CheckUSBKey(&r));
    EXPECT_EQ(0, r);
    ASSERT_EQ(S_OK, ctl_->QJ_GetDevSN(7, sn.out()));
    EXPECT_EQ("", Utf8(sn.get()));

    // A library without CSP_ChangePin is not used, and is unloaded again.
    vort::test::WriteFileBytes(root() / "devices" / "qjcos.txt", "key0 3 ABCDEFGHIJKLMNOPQRST\n");
    InstallDeviceLibrary(VORT_QJCOS_NOCHANGEPIN);
    ASSERT_EQ(S_OK, ctl_->HD_CheckUSBKey(&r));
    EXPECT_EQ(0, r);
    EXPECT_FALSE(DeviceLibraryLoaded());

    // The whole library without a device.
    InstallDeviceLibrary(VORT_QJCOS);
    vort::test::WriteFileBytes(root() / "devices" / "qjcos.txt", "");
    ASSERT_EQ(S_OK, ctl_->HD_CheckUSBKey(&r));
    EXPECT_EQ(0, r);
    Bstr none;
    ASSERT_EQ(S_OK, ctl_->QJ_GetDevSN(0, none.out()));
    EXPECT_EQ("", Utf8(none.get()));
    EXPECT_FALSE(DeviceLibraryLoaded());

    // Two keys: the first one's 20-byte serial, exactly (the library adds no terminator).
    vort::test::WriteFileBytes(root() / "devices" / "qjcos.txt", "key0 3 ABCDEFGHIJKLMNOPQRST\nkey1 3 SECOND\n");
    ASSERT_EQ(S_OK, ctl_->HD_CheckUSBKey(&r));
    EXPECT_EQ(1, r);
    EXPECT_FALSE(DeviceLibraryLoaded());
    Bstr serial;
    ASSERT_EQ(S_OK, ctl_->QJ_GetDevSN(12345, serial.out()));
    EXPECT_EQ("ABCDEFGHIJKLMNOPQRST", Utf8(serial.get()));
    EXPECT_FALSE(DeviceLibraryLoaded());
}

TEST_F(VuruRTest, GetDevNumLeavesItsResultAlone) {
    BSTR mine = SysAllocString(u"as set");
    BSTR r = mine;
    ASSERT_EQ(S_OK, ctl_->GetDevNum(&r));
    EXPECT_EQ(mine, r);
    SysFreeString(mine);
}

TEST_F(VuruRTest, MethodsByNameThroughIDispatch) {
    const char16_t* names[] = {u"CreatePKCS10X", u"CreateVuruR", u"GetDevNum", u"HD_CheckCSP",
                               u"HD_CheckUSBKey", u"QJ_GetDevSN", u"UpdateUSBKeyISO"};
    for (int i = 0; i < 7; ++i) {
        LPOLESTR name = const_cast<LPOLESTR>(names[i]);
        DISPID id = 0;
        ASSERT_EQ(S_OK, ctl_->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
        EXPECT_EQ(i + 1, id);
    }
    DISPPARAMS none{};
    vort::comtest::Var result;
    ASSERT_EQ(S_OK, ctl_->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr));
    EXPECT_EQ(0, result.lVal);
}

}  // namespace
