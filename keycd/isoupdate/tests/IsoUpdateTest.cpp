// The control VuruR through the COM runtime: registration, safety options, the image rewrite on a
// simulated key, the key maker's CSP and device library, and the request and installation.
#include <dlfcn.h>
#include <objbase.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "IsoUpdateTestSupport.h"
#include "SimulatedKeys.h"
#include "VendorToken.h"
#include "testsupport/TestPki.h"
#include "keycd/isoupdate/VuruR.h"
#include "testsupport/ComTestSupport.h"
#include "vort/MachineRoot.h"
#include "vort/com/PageCaller.h"
#include "vort/ui/UiService.h"
#include "vort/crypt/ProviderRegistry.h"

namespace fs = std::filesystem;
using vort::comtest::Bstr;

namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as the empty string.
std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Keeps the low byte of each UTF-16 unit and stops at the first null; a null BSTR and an empty one
// both give "".
std::string Utf8(BSTR b) {
    std::string out;
    if (b == nullptr) return out;
    for (const char16_t* p = b; *p; ++p) out.push_back(static_cast<char>(*p));  // ASCII texts only
    return out;
}

// Registers the control and creates it through the COM runtime, so that the tests call it as a
// client would. VuruREnrolTest builds on it for the methods that need the CSP.
class VuruRTest : public vort::comtest::ComTest {
protected:
    void SetUp() override {
        ComTest::SetUp();
        RegisterControl(false, VORT_ISOUPDATE);
        ASSERT_EQ(S_OK, CoCreateInstance(isoupdate::CLSID_VuruR, nullptr, CLSCTX_INPROC_SERVER, isoupdate::IID_IVuruR,
                                         reinterpret_cast<void**>(&ctl_)));
    }
    void TearDown() override {
        // Null when an assertion in SetUp stopped before the object was made. The object is
        // released before the base fixture is torn down.
        if (ctl_ != nullptr) ctl_->Release();
        ComTest::TearDown();
    }

    // MapPath turns the Windows path into one that the file system calls and dlopen accept.
    std::string SystemDirectory() {
        char dir[MAX_PATH] = {};
        GetSystemDirectoryA(dir, sizeof dir);
        return vort::MapPath(dir);
    }
    // Puts a build of the device library into the system directory under its own name.
    void InstallDeviceLibrary(const char* build) {
        fs::create_directories(SystemDirectory());
        // Overwriting lets one test swap one build of the library for another under the same name.
        fs::copy_file(build, fs::path(SystemDirectory()) / "QJ_COS_VPN.dll", fs::copy_options::overwrite_existing);
    }
    bool DeviceLibraryLoaded() {
        // With RTLD_NOLOAD dlopen loads nothing and succeeds only if the library is already
        // resident. That success adds a reference, which the dlclose gives back, so the check does
        // not change the state it reports.
        void* h = dlopen((fs::path(SystemDirectory()) / "QJ_COS_VPN.dll").c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h != nullptr) dlclose(h);
        return h != nullptr;
    }

    std::vector<std::string> TempEntries() {
        std::vector<std::string> names;
        std::error_code ec;
        // The error code overload turns a missing temp folder into an empty list, not an
        // exception.
        for (const auto& e : fs::directory_iterator(root() / "temp", ec)) names.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting lets two snapshots be compared directly.
        std::sort(names.begin(), names.end());
        return names;
    }

    // An owned reference, released in TearDown. A test that swaps in another object must release
    // the one it takes out.
    IVuruR* ctl_ = nullptr;
    keycdtest::SimulatedKeys keys_;
};

// The dumped entries read "key | name = value". A default value has an empty name, hence the two
// spaces before the equals sign.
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

// Checks both directions of IObjectSafety for each interface: what is reported, and that only the
// reported option can be set.
TEST_F(VuruRTest, SafetyOptionsAsDeclared) {
    IObjectSafety* safety = nullptr;
    ASSERT_EQ(S_OK, ctl_->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)));
    struct Case {
        const IID* iid;
        HRESULT get;
        // Also decides what the set calls expect: 1 accepts only option 1, 2 accepts only option
        // 2, and 0 accepts neither.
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
            // Both options, 1 and 2, are reported as supported whichever one is enabled.
            EXPECT_EQ(3u, supported);
            EXPECT_EQ(c.enabled, enabled);
        }
        // The pointers are checked before the interface, so even the refused interfaces answer
        // E_POINTER here.
        EXPECT_EQ(E_POINTER, safety->GetInterfaceSafetyOptions(*c.iid, nullptr, &enabled));
        EXPECT_EQ(E_POINTER, safety->GetInterfaceSafetyOptions(*c.iid, &supported, nullptr));
        // Setting nothing succeeds on every interface, including those the get call refuses.
        EXPECT_EQ(S_OK, safety->SetInterfaceSafetyOptions(*c.iid, 0, 0));
        EXPECT_EQ(c.enabled == 1 ? S_OK : E_FAIL, safety->SetInterfaceSafetyOptions(*c.iid, 1, 1));
        EXPECT_EQ(c.enabled == 2 ? S_OK : E_FAIL, safety->SetInterfaceSafetyOptions(*c.iid, 2, 2));
        // Both options at once fail even where one of them would be accepted alone.
        EXPECT_EQ(E_FAIL, safety->SetInterfaceSafetyOptions(*c.iid, 3, 3));
        // Mask 1 with value 0 asks to switch the option off, which is refused as well.
        EXPECT_EQ(E_FAIL, safety->SetInterfaceSafetyOptions(*c.iid, 1, 0));
    }
    safety->Release();
}

// Runs the rewrite without a key, with one, and with a key that refuses a command, and compares
// the temp folder around each call.
TEST_F(VuruRTest, UpdateWritesTheCarriedImageToTheKeyAndLeavesNothing) {
    // 99 is not a result of the method, so a call that left it unwritten would show.
    INT r = 99;
    // Without a key the temporary image is still written first; it is the write to the key that
    // yields -2, so the empty temp folder also shows the clean-up after that failure.
    keys_.Set(root(), {});
    ASSERT_EQ(S_OK, ctl_->UpdateUSBKeyISO(&r));
    EXPECT_EQ(-2, r) << "no key";
    EXPECT_TRUE(TempEntries().empty());

    keys_.Set(root(), {keycdtest::kKeyPath});
    // Refers to the model inside keys_, so what the control writes through the simulated key can
    // be read here directly.
    vort::devices::KeyCdromModel& key = keys_.models()[0];
    key.words[6] = 0x800000;
    // A file and a link planted at the old fixed names are neither used nor touched.
    fs::create_directories(root() / "temp");
    // The control uses the same file name but in a new folder of its own, so this file must keep
    // its content.
    vort::test::WriteFileBytes(root() / "temp" / "1.1.0.0.dll", "planted");
    vort::test::WriteFileBytes(root() / "bait.iso", "bait");
    // A backslash is an ordinary character in a POSIX file name, so the link lies inside temp and
    // its name begins with one. Writing through it would change bait.iso.
    fs::create_symlink(root() / "bait.iso", root() / "temp" / "\\1.1.0.0.dll");
    // Taken after the planting, so equality later proves two things: the control's folder is gone
    // and the planted entries are still there.
    const std::vector<std::string> before = TempEntries();
    ASSERT_EQ(S_OK, ctl_->UpdateUSBKeyISO(&r));
    EXPECT_EQ(0, r);
    std::string image = ReadAll(VORT_KEYCD_IMAGE);
    // Rounds up to whole 512-byte blocks filled with zeros: 1000 bytes would become (1000 + 511) /
    // 512 = 2 blocks, 1024 bytes. A size that is already a multiple stays as it is.
    image.resize((image.size() + 511) / 512 * 512, '\0');
    EXPECT_EQ(image.size(), key.areas[2].size());
    // Compared inside EXPECT_TRUE so that a failure does not print the whole image.
    EXPECT_TRUE(std::string(key.areas[2].begin(), key.areas[2].end()) == image) << "area 2 holds the image";
    EXPECT_EQ(before, TempEntries());
    EXPECT_EQ("planted", ReadAll(root() / "temp" / "1.1.0.0.dll"));
    EXPECT_EQ("bait", ReadAll(root() / "bait.iso"));

    // A write refused part way: -2, and still nothing left behind.
    key.log.clear();
    // Emptied along with the log, so that what follows concerns the third call alone.
    key.areas[2].clear();
    // Commands are counted from 0: number 2 is the third, and the log of 3 entries below includes
    // the refused one.
    key.failAtCommand = 2;
    ASSERT_EQ(S_OK, ctl_->UpdateUSBKeyISO(&r));
    EXPECT_EQ(-2, r);
    EXPECT_EQ(3u, key.log.size()) << "no write after the refused one";
    EXPECT_EQ(before, TempEntries());
}

// Files of this process may grow to `limit` bytes for the scope's duration; a write beyond it
// fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    // The old limit is saved first, and the signal is ignored before the limit drops, so no write
    // can raise it in between. Only the soft limit changes, which lets the destructor raise it
    // again without privileges.
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit r = old_;
        r.rlim_cur = limit;
        set_ = setrlimit(RLIMIT_FSIZE, &r) == 0;
    }
    // Undoes the steps in reverse: the limit is lifted while the signal is still ignored.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldHandler_);
    }
    // False when the limit could not be lowered; the test asserts it, since it would otherwise run
    // without the condition it is about.
    bool set() const { return set_; }

private:
    rlimit old_{};
    sighandler_t oldHandler_ = SIG_DFL;
    bool set_ = false;
};

// A temporary image cut short (the disk full) is never written onto the key.
TEST_F(VuruRTest, AnImageThatCannotBeWrittenWholeLeavesTheKeyUnwritten) {
    keys_.Set(root(), {keycdtest::kKeyPath});
    vort::devices::KeyCdromModel& key = keys_.models()[0];
    key.words[6] = 0x800000;
    fs::create_directories(root() / "temp");
    const uintmax_t size = fs::file_size(VORT_KEYCD_IMAGE);
    // Half of such an image is at least 32 KiB, so the limit set below falls well inside it.
    ASSERT_GT(size, 64u * 1024);
    INT r = 99;
    {
        // The limit covers the whole process, so the scope holds just the one call and ends before
        // the results are checked.
        FileSizeLimit limit(size / 2);
        ASSERT_TRUE(limit.set());
        // The write fails once the file reaches the limit, WriteAll returns false, and UKeyWriteCD
        // is then not called at all.
        ASSERT_EQ(S_OK, ctl_->UpdateUSBKeyISO(&r));
    }
    EXPECT_EQ(-2, r);
    EXPECT_TRUE(key.areas[2].empty()) << "nothing of the image on the key";
    // The log may hold other commands or be empty; only a command whose first byte is 0xFE would
    // mean that something was written.
    for (const auto& c : key.log) EXPECT_NE(0xFE, c.cdb[0]) << "no write command";
    EXPECT_TRUE(TempEntries().empty()) << "the cut temporary file is removed";

    // The same call without the limit writes the image.
    ASSERT_EQ(S_OK, ctl_->UpdateUSBKeyISO(&r));
    EXPECT_EQ(0, r);
    EXPECT_FALSE(key.areas[2].empty());
}

// Goes through three states: no registration, a complete one, and one whose key remains but has
// lost its Image Path value.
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
    // Only the value goes; the provider's key stays, so the 0 below comes from the query and not
    // from opening the key.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(k, "Image Path"));
    RegCloseKey(k);
    ASSERT_EQ(S_OK, ctl_->HD_CheckCSP(&r));
    EXPECT_EQ(0, r);
}

// Goes from no library to an incomplete one, a whole one without devices, and one with two keys.
// After each use of a library it must be unloaded again.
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
    // A key is listed at this point, so the 0 that follows is due to the missing export and not to
    // a missing device.
    InstallDeviceLibrary(VORT_QJCOS_NOCHANGEPIN);
    ASSERT_EQ(S_OK, ctl_->HD_CheckUSBKey(&r));
    EXPECT_EQ(0, r);
    EXPECT_FALSE(DeviceLibraryLoaded());

    // The whole library without a device.
    InstallDeviceLibrary(VORT_QJCOS);
    // The empty list makes OpenFirstKey take its branch for a count below 1, which unloads the
    // library itself because there is no handle for CloseKey.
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
    // The number is arbitrary: the control ignores it and reads the first key listed.
    ASSERT_EQ(S_OK, ctl_->QJ_GetDevSN(12345, serial.out()));
    // The letters A to T are 20 bytes of the 128-byte buffer; the length the library reports
    // decides where the serial ends.
    EXPECT_EQ("ABCDEFGHIJKLMNOPQRST", Utf8(serial.get()));
    EXPECT_FALSE(DeviceLibraryLoaded());
}

// Compares the pointer, not the text, to show that the method neither replaces nor frees what the
// caller passed.
TEST_F(VuruRTest, GetDevNumLeavesItsResultAlone) {
    BSTR mine = SysAllocString(u"as set");
    BSTR r = mine;
    ASSERT_EQ(S_OK, ctl_->GetDevNum(&r));
    EXPECT_EQ(mine, r);
    // Freed once, through the original pointer, as r still points to the same string.
    SysFreeString(mine);
}

TEST_F(VuruRTest, MethodsByNameThroughIDispatch) {
    const char16_t* names[] = {u"CreatePKCS10X", u"CreateVuruR", u"GetDevNum", u"HD_CheckCSP",
                               u"HD_CheckUSBKey", u"QJ_GetDevSN", u"UpdateUSBKeyISO"};
    // The names stand in dispatch id order, so index i must resolve to id i + 1.
    for (int i = 0; i < 7; ++i) {
        LPOLESTR name = const_cast<LPOLESTR>(names[i]);
        DISPID id = 0;
        ASSERT_EQ(S_OK, ctl_->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
        EXPECT_EQ(i + 1, id);
    }
    DISPPARAMS none{};
    vort::comtest::Var result;
    // Id 4 is HD_CheckCSP. It is called without arguments because its [out,retval] number comes
    // back as the result of Invoke, here 0 since this fixture registers no provider.
    ASSERT_EQ(S_OK, ctl_->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr));
    EXPECT_EQ(0, result.lVal);
}

}  // namespace

namespace {

// Given both to the CSP's setup and to the answers for its PIN dialog; the two must agree.
constexpr char kPin[] = "12345678";

// Puts back the markers that CreatePKCS10X strips. The text must end with a line break so that the
// end marker starts its own line. Returns null when parsing fails; otherwise the caller frees the
// request.
X509_REQ* ParseRequest(const std::string& base64Lines) {
    const std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\n" + base64Lines + "-----END CERTIFICATE REQUEST-----\n";
    // The BIO reads pem in place without copying, so the string must outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return req;
}

// Gives the text in one line, or broken into lines when asked, so that both forms can be passed to
// the installation.
std::string Base64(const std::vector<uint8_t>& der, bool lines) {
    BIO* b64 = BIO_new(BIO_f_base64());
    if (!lines) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* mem = BIO_new(BIO_s_mem());
    // Chains the encoder in front of the memory sink: DER written to b64 arrives in mem as text.
    BIO_push(b64, mem);
    BIO_write(b64, der.data(), static_cast<int>(der.size()));
    (void)BIO_flush(b64);
    char* p = nullptr;
    // The pointer refers to memory owned by the BIO, so the text is copied out before the chain is
    // freed.
    const long n = BIO_get_mem_data(mem, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free_all(b64);
    return s;
}

// Adds the key maker's CSP to the fixture and gives short calls for the two enrolment methods and
// for reading back what the container stores.
class VuruREnrolTest : public VuruRTest {
protected:
    void SetUp() override {
        VuruRTest::SetUp();
        // A fatal assertion in a helper ends only the helper; this wrapper also stops the set-up.
        ASSERT_NO_FATAL_FAILURE(isoupdatetest::UseKeyMakersCsp(kPin, false));
    }

    // Returns a request, a three-character failure number or the empty text of a refusal. Tests
    // tell a request by a length above 100.
    std::string Request(const char16_t* subject) {
        Bstr in(subject), out;
        EXPECT_EQ(S_OK, ctl_->CreatePKCS10X(in.get(), out.out()));
        return Utf8(out.get());
    }
    INT Install(const std::string& base64) {
        // Widens each char to one UTF-16 unit, which is right for the ASCII texts used here.
        std::u16string wide(base64.begin(), base64.end());
        Bstr in(wide.c_str());
        INT r = 99;
        EXPECT_EQ(S_OK, ctl_->CreateVuruR(in.get(), &r));
        return r;
    }
    // The certificate stored with the container's signature key, or empty.
    std::vector<uint8_t> StoredCertificate() {
        HCRYPTPROV prov = 0;
        std::vector<uint8_t> der;
        // Opens the container with the same names and flag as the control's first attempt, so it
        // looks at the same key store.
        if (!CryptAcquireContextA(&prov, isoupdate::kContainerName, isoupdate::kProviderName, PROV_RSA_FULL,
                                  CRYPT_MACHINE_KEYSET))
            return der;
        HCRYPTKEY key = 0;
        DWORD n = 0;
        // The first call only asks for the size; no certificate leaves the result empty.
        if (CryptGetUserKey(prov, AT_SIGNATURE, &key) && CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &n, 0) && n > 0) {
            der.resize(n);
            if (!CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &n, 0)) der.clear();
        }
        if (key != 0) CryptDestroyKey(key);
        CryptReleaseContext(prov, 0);
        return der;
    }
};

// Follows one key through the enrolment: request, parsing with OpenSSL, the failed export, the
// issued certificate's installation, and the texts that must not replace it.
TEST_F(VuruREnrolTest, RequestVerifiesWithOpensslAndTheKeyStaysOnTheKey) {
    // The user types the PIN into the key maker's own dialog when the key is made.
    vort::test::WriteFileBytes(fs::path(vort::crypt::ProviderUserFolder(isoupdate::kProviderName)) / "answers.ini",
                               std::string("PromptPin=") + kPin + "\n");
    const std::string text = Request(u"CN=a,O=b,C=CN");
    // A failure number has three characters and would stop here, printed by the message.
    ASSERT_GT(text.size(), 100u) << text;
    // Base64 lines of at most 64 characters, each ended by CR LF, no header.
    EXPECT_EQ(std::string::npos, text.find("-----"));
    EXPECT_EQ("\r\n", text.substr(text.size() - 2));
    // Each pass takes one line and moves 2 past its CR LF; a line without that ending fails the
    // assertion.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        ASSERT_NE(std::string::npos, end);
        EXPECT_LE(end - at, 64u);
        // A line that has another after it must be full; only the last may be shorter than 64.
        if (text.find("\r\n", end + 2) != std::string::npos) EXPECT_EQ(64u, end - at);
        at = end + 2;
    }
    X509_REQ* req = ParseRequest(text);
    ASSERT_NE(nullptr, req);
    // Returns a reference of its own, independent of the request. It later passes to spec.key,
    // which frees it.
    EVP_PKEY* pub = X509_REQ_get_pubkey(req);
    ASSERT_NE(nullptr, pub);
    // The request is signed with the private half of the key it carries, so its own public key
    // must verify it.
    EXPECT_EQ(1, X509_REQ_verify(req, pub));
    EXPECT_EQ(NID_sha1WithRSAEncryption, X509_REQ_get_signature_nid(req));
    // Version 1 is encoded as 0.
    EXPECT_EQ(0, X509_REQ_get_version(req));
    const X509_NAME* name = X509_REQ_get_subject_name(req);
    ASSERT_EQ(3, X509_NAME_entry_count(name));
    // The subject was given as CN, O, C. The control encodes it with the reverse flag, so the
    // country comes first.
    const int order[] = {NID_countryName, NID_organizationName, NID_commonName};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(order[i], OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, i)))) << i;

    // The key pair cannot be exported.
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, isoupdate::kContainerName, isoupdate::kProviderName, PROV_RSA_FULL,
                                     CRYPT_MACHINE_KEYSET));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    DWORD n = 0;
    // Asking for the size alone already fails, so no buffer is needed.
    EXPECT_FALSE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY_STATE), GetLastError());
    DWORD permissions = 0;
    n = sizeof permissions;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&permissions), &n, 0));
    EXPECT_EQ(0u, permissions & CRYPT_EXPORT) << "made without CRYPT_EXPORTABLE";
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);

    // The certificate issued for it is stored; one line or with line breaks alike.
    vort::test::CertSpec spec;
    spec.label = "vurur";
    spec.subject = {{"CN", "a"}};
    // Takes over the reference from X509_REQ_get_pubkey, so pub stays valid after the request is
    // freed and must not be freed by hand.
    spec.key = std::shared_ptr<EVP_PKEY>(pub, EVP_PKEY_free);
    const vort::test::PkiEntity issued = vort::test::AuthorityCa::Get().Issue(spec, vort::test::AuthorityCa::Get().root);
    X509_REQ_free(req);
    EXPECT_EQ(1, Install(Base64(issued.der, false)));
    EXPECT_EQ(issued.der, StoredCertificate());
    // The same certificate with line breaks, installed over the first: the decoder skips white
    // space.
    EXPECT_EQ(1, Install(Base64(issued.der, true)));

    // Another key's certificate (also one of the same length), text that is not Base64, or cut
    // short: 0, nothing stored.
    const std::vector<uint8_t> before = StoredCertificate();
    vort::test::CertSpec sameLength = spec;
    sameLength.label = "vurur-same-length";
    // With the same number of bits the length comparison in CreateVuruR should not tell the keys
    // apart, which leaves it to the comparison of the bytes.
    EVP_PKEY* other = EVP_RSA_gen(static_cast<unsigned>(EVP_PKEY_get_bits(pub)));
    ASSERT_NE(nullptr, other);
    sameLength.key = std::shared_ptr<EVP_PKEY>(other, EVP_PKEY_free);
    const vort::test::PkiEntity impostor = vort::test::AuthorityCa::Get().Issue(sameLength, vort::test::AuthorityCa::Get().root);
    struct Case {
        std::string text;
        const char* why;
    } cases[] = {
        {Base64(vort::test::AuthorityCa::Get().sign.der, false), "a certificate for another key"},
        {Base64(impostor.der, false), "a certificate for another key of the same length"},
        {"not*base64!", "not Base64"},
        {Base64(issued.der, false).substr(0, 200), "cut short"},
        {Base64(std::vector<uint8_t>(issued.der.begin(), issued.der.begin() + 300), false), "DER cut short"},
    };
    // The texts fail at different steps. "not*base64!" has 11 characters, not a multiple of 4. The
    // 200 characters are whole groups and decode to 150 bytes, so only the certificate parser can
    // refuse them.
    for (const Case& c : cases) {
        // 0 means the container was opened but nothing was stored, unlike the negative results for
        // blank text or a missing container.
        EXPECT_EQ(0, Install(c.text)) << c.why;
        EXPECT_EQ(before, StoredCertificate()) << c.why;
    }
    // Blank text is recognised before the container is opened.
    EXPECT_EQ(-4, Install(""));
    EXPECT_EQ(-4, Install(" \r\n"));
}

TEST_F(VuruREnrolTest, NoContainerAndBadSubjects) {
    // An empty subject is refused before the container is touched, which the next line relies on:
    // there must be no container yet.
    EXPECT_EQ("116", Request(u""));
    EXPECT_EQ(-5, Install(Base64(vort::test::AuthorityCa::Get().sign.der, false))) << "no container yet";
    ASSERT_EQ(0u, vort::crypt::UnregisterProvider(isoupdate::kProviderName));
    // Without the provider neither opening nor creating the container can succeed, and the worker
    // reports "106".
    EXPECT_EQ("106", Request(u"CN=a,O=b,C=CN"));
    // Well-formed Base64 that is never decoded, because opening the container fails first.
    EXPECT_EQ(-5, Install("AAAA"));
}

// A request on a container that already holds a signature key (the installed certificate's)
// replaces it for a web page only after a Yes; the first request, which makes the key, and a
// further request of the object that made it are not asked, nor is the suite's own page. The
// calling page is given as the page bridge records it: through the bridge itself, LeakSanitizer's
// scan of the threads at exit fails under load once QtWebKit's threads and this provider's key
// generation share a process (it reads the main thread's dynamic TLS as garbage).
TEST_F(VuruREnrolTest, ReplacingTheContainersKeyAsksAWebPageFirst) {
    vort::test::WriteFileBytes(fs::path(vort::crypt::ProviderUserFolder(isoupdate::kProviderName)) / "answers.ini",
                               std::string("PromptPin=") + kPin + "\n");
    // Reads the public key's bytes as the mark of which key the container holds; empty when there
    // is no container or key.
    auto signatureKey = [] {
        std::vector<uint8_t> out;
        HCRYPTPROV prov = 0;
        if (!CryptAcquireContextA(&prov, isoupdate::kContainerName, isoupdate::kProviderName, PROV_RSA_FULL,
                                  CRYPT_MACHINE_KEYSET))
            return out;
        DWORD n = 0;
        if (CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING, nullptr, &n) && n > 0) {
            // Words of 8 bytes give the buffer the alignment the structure needs. The size is
            // rounded up: 300 bytes take 307 / 8 = 38 words, or 304 bytes.
            std::vector<uint64_t> buf((n + 7) / 8);
            auto* info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buf.data());
            if (CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING, info, &n))
                out.assign(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData);
        }
        CryptReleaseContext(prov, 0);
        return out;
    };
    // The first member becomes suitePage, which decides below whether a question is expected.
    const vort::com::PageCaller web{false, "https://ca.example"}, suite{true, "file:///opt/vort/pages/index.html"};
    {
        // Stands for a call from this page while the scope lasts; the inner scope records the
        // questions shown.
        vort::com::PageCallScope calling(web);
        vort::ui::ScriptedUiScope ui;
        EXPECT_GT(Request(u"CN=a,O=b,C=CN").size(), 100u) << "no key yet";
        // The first request set m_ownKey on this object, so the second skips both the look into
        // the container and the question.
        EXPECT_GT(Request(u"CN=a,O=b,C=CN").size(), 100u) << "the object's own key";
        EXPECT_TRUE(ui.Shown().empty());
    }
    struct Case {
        const vort::com::PageCaller* caller;
        // 0 scripts no answer at all, which for the web page has to count as a refusal.
        int answer;
        bool replaced;
        const char* why;
    } cases[] = {
        {&web, IDNO, false, "a web page, No"},
        {&web, 0, false, "a web page, no answer"},
        {&web, IDYES, true, "a web page, Yes"},
        {&suite, 0, true, "the suite's own page"},
    };
    // The container carries over from row to row: the key that the Yes row makes is the one the
    // suite's page then replaces.
    for (const Case& c : cases) {
        IVuruR* other = nullptr;
        ASSERT_EQ(S_OK, CoCreateInstance(isoupdate::CLSID_VuruR, nullptr, CLSCTX_INPROC_SERVER, isoupdate::IID_IVuruR,
                                         reinterpret_cast<void**>(&other)));
        // Request works on ctl_, so the new object takes its place. The former one, now in other,
        // is released at the end of the row, and TearDown releases the last.
        std::swap(other, ctl_);  // a new object, which did not make the key
        const std::vector<uint8_t> before = signatureKey();
        // Two empty results would compare equal and make an unchanged key look proven.
        ASSERT_FALSE(before.empty());
        // Both scopes belong to the loop body, so each row starts with its own caller and an empty
        // list of questions.
        vort::com::PageCallScope calling(*c.caller);
        vort::ui::ScriptedUiScope ui;
        if (c.answer != 0) ui.AnswerButton(c.answer);
        const std::string text = Request(u"CN=a,O=b,C=CN");
        EXPECT_EQ(text.size() > 100, c.replaced) << c.why;
        if (!c.replaced) EXPECT_EQ(text, "") << c.why << ": the refusal is the empty text";
        // Reads the container itself, so the outcome does not rest on the returned text alone.
        EXPECT_EQ(signatureKey() != before, c.replaced) << c.why << ": the container's key read back";
        const std::vector<vort::ui::DialogRequest> shown = ui.Shown();
        // The web page is asked exactly once whatever the answer. Being fatal, the check also
        // guards the access to the first entry below.
        ASSERT_EQ(shown.size(), c.caller->suitePage ? 0u : 1u) << c.why;
        if (!shown.empty()) {
            EXPECT_EQ(shown[0].Field("origin"), "https://ca.example");
            // The question has to name the container whose key would be replaced.
            EXPECT_NE(shown[0].text.find("USBKey-ContainerName"), std::string::npos) << shown[0].text;
        }
        other->Release();
    }
}

}  // namespace
