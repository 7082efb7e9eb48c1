// PKCS#11 token administration against SoftHSM2, reached through the module that numbers its
// slots 0..n-1 (installed in the system directory like a vendor's module) and directly, with the
// module's own 32-bit slot IDs on tokens made by softhsm2-util; token serials and PINs are checked
// through SoftHSM2 itself or through pkcs11-tool.
#include "enrolhost/UsbKeyAdmin.h"

#include "testsupport/MachineRoot.h"
#include "testsupport/SoftHsm.h"
#include "testsupport/TestPki.h"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr const char* kPin = "11223344";
constexpr const char16_t* kModule = u"vortp11.dll";

// The certificate's serial as uppercase hexadecimal of its DER integer's content, by OpenSSL.
std::string SerialHex(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) return {};
    unsigned char* enc = nullptr;
    int n = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &enc);
    X509_free(x);
    std::string hex;
    // Tag and a short length: the content follows.
    for (int i = 2; i < n; ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02X", enc[i]);
        hex += b;
    }
    OPENSSL_free(enc);
    return hex;
}

// The 16-byte serial field of the token with that label, read from SoftHSM2 directly.
std::string TokenSerial(const std::string& label) {
    void* lib = dlopen(vort::test::SoftHsmModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return {};
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR f = nullptr;
    std::string serial;
    if (get && get(&f) == CKR_OK && f->C_Initialize(nullptr) == CKR_OK) {
        CK_SLOT_ID slots[16];
        CK_ULONG n = 16;
        if (f->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK) {
            for (CK_ULONG i = 0; i < n; ++i) {
                CK_TOKEN_INFO t{};
                if (f->C_GetTokenInfo(slots[i], &t) != CKR_OK) continue;
                std::string l(reinterpret_cast<const char*>(t.label), 32);
                if (l.substr(0, l.find_last_not_of(' ') + 1) == label)
                    serial.assign(reinterpret_cast<const char*>(t.serialNumber), 16);
            }
        }
        f->C_Finalize(nullptr);
    }
    dlclose(lib);
    return serial;
}

class UsbKeyAdminTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        hsm_ = std::make_unique<vort::test::SoftHsmTokens>(root());
        // Token A holds no certificate; token B both of the test subject's.
        ASSERT_TRUE(hsm_->InitTokens({"tokA", "tokB"}, kPin));
        const auto& pki = vort::test::TestPki::Get();
        ASSERT_TRUE(hsm_->AddCertificate("tokB", {0x01}, pki.enc.der));
        ASSERT_TRUE(hsm_->AddCertificate("tokB", {0x02}, pki.sign.der));
        ASSERT_TRUE(vort::test::InstallP11Module("vortp11.dll", vort::test::P11DoublePath("p11_slotshim")));
    }
    std::unique_ptr<vort::test::SoftHsmTokens> hsm_;
};

TEST_F(UsbKeyAdminTest, OnlyABareNameOfTheSystemDirectoryIsLoaded) {
    // A copy of the module under a name of its own, so that its loading would show in the maps.
    const std::filesystem::path elsewhere = root() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::copy_file(vort::test::P11DoublePath("p11_slotshim"), elsewhere / "refusedp11.dll");
    ASSERT_TRUE(vort::test::InstallP11Module("nolist.dll", vort::test::P11DoublePath("p11_nofunctionlist")));
    struct Case {
        std::u16string name;
        uint32_t rv;
        const char* why;
    } cases[] = {
        {u"", ERROR_MOD_NOT_FOUND, "no name"},
        {u"missing.dll", ERROR_MOD_NOT_FOUND, "not in the system directory"},
        {u"..\\elsewhere\\refusedp11.dll", ERROR_MOD_NOT_FOUND, "a parent reference"},
        {u"elsewhere/refusedp11.dll", ERROR_MOD_NOT_FOUND, "a relative path"},
        {u"C:refusedp11.dll", ERROR_MOD_NOT_FOUND, "a drive"},
        {(elsewhere / "refusedp11.dll").u16string(), ERROR_MOD_NOT_FOUND,
         "an absolute path to a real module"},
        {u"nolist.dll", ERROR_PROC_NOT_FOUND, "no C_GetFunctionList"},
    };
    for (const Case& c : cases) {
        CUSBKeyAdmin admin;
        EXPECT_EQ(c.rv, admin.Load(c.name, 1)) << c.why;
        uint32_t count = 77;
        EXPECT_EQ(1u, admin.GetP11DevCount(count)) << c.why;
        EXPECT_EQ(77u, count) << c.why;
        std::string log, serial;
        EXPECT_EQ(1u, admin.FindCertBySN("01", log, serial)) << c.why;
        EXPECT_EQ("m_P11FunList == NULL", log) << c.why;
    }
    std::ifstream maps("/proc/self/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::string::npos, mapped.find("refusedp11")) << "a refused module was mapped";
    // The bare name, in any letter case, loads.
    CUSBKeyAdmin admin;
    EXPECT_EQ(0u, admin.Load(u"VORTP11.DLL", 1));
}

TEST_F(UsbKeyAdminTest, SlotsSerialsAndPins) {
    CUSBKeyAdmin admin;
    ASSERT_EQ(0u, admin.Load(kModule, 1));
    // Two tokens and SoftHSM2's spare slot (which holds an uninitialised token).
    uint32_t count = 0;
    EXPECT_EQ(0u, admin.GetP11DevCount(count));
    EXPECT_EQ(3u, count);
    std::string info = "old";
    EXPECT_EQ(0u, admin.GetDevInfo(info));
    EXPECT_EQ("3(0:1,1:1,2:1)", info);

    std::string serial = "x";
    EXPECT_EQ(0u, admin.GetTokenSerial(1, serial));
    const std::string tokB = TokenSerial("tokB");
    ASSERT_EQ(16u, tokB.size());
    EXPECT_EQ("x" + tokB, serial);
    serial.clear();
    EXPECT_EQ(CKR_SLOT_ID_INVALID, admin.GetTokenSerial(9, serial));
    EXPECT_EQ("", serial);

    // The user PIN: a wrong old PIN is the module's code; the right one changes it.
    EXPECT_EQ(CKR_PIN_INCORRECT, admin.SetPIN(1, "99999999", "55667788", 1));
    EXPECT_EQ(0u, admin.SetPIN(1, kPin, "55667788", 1));
    EXPECT_EQ(CKR_OK, hsm_->UserLogin("tokB", "55667788"));
    EXPECT_EQ(CKR_PIN_INCORRECT, hsm_->UserLogin("tokA", "55667788"));
    // Any other kind is the security officer: its PIN changes, then it unlocks the user PIN.
    EXPECT_EQ(0u, admin.SetPIN(0, vort::test::SoftHsmTokens::kSoPin, "so-12345", 0));
    EXPECT_EQ(CKR_PIN_INCORRECT, admin.UnlockPIN(0, vort::test::SoftHsmTokens::kSoPin, "unlocked1"));
    EXPECT_EQ(0u, admin.UnlockPIN(0, "so-12345", "unlocked1"));
    EXPECT_EQ(CKR_OK, hsm_->UserLogin("tokA", "unlocked1"));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, admin.SetPIN(7, kPin, "x", 1));
}

TEST_F(UsbKeyAdminTest, FindCertBySNGoesOnPastAKeyWithoutTheCertificate) {
    const auto& pki = vort::test::TestPki::Get();
    const std::string signSn = SerialHex(pki.sign.der);
    ASSERT_FALSE(signSn.empty());
    CUSBKeyAdmin admin;
    ASSERT_EQ(0u, admin.Load(kModule, 1));

    // Slot 0 holds no certificate, slot 1 two: the search goes on to the second.
    std::string log, keySn;
    EXPECT_EQ(0u, admin.FindCertBySN(signSn, log, keySn));
    EXPECT_EQ(TokenSerial("tokB"), keySn);
    EXPECT_EQ(16u, keySn.size());
    EXPECT_EQ(0u, log.find("找到 3 个key\n没有找到证书当前第1把key找到2个证书\n")) << log;
    EXPECT_NE(std::string::npos, log.find("查找证书sn：" + signSn + " 被找到 KeySN:" + keySn + " \n")) << log;

    // Not on any key: an empty key serial; every certificate seen is named. The result is that of
    // the last slot, here SoftHSM2's spare slot, whose uninitialised token opens no session.
    log = "old";
    keySn.clear();
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, admin.FindCertBySN("0102030405", log, keySn));
    EXPECT_EQ("", keySn);
    EXPECT_NE(std::string::npos, log.find("C_OpenSession(2) 失败 errcode=225")) << log;
    EXPECT_NE(std::string::npos, log.find("查找证书sn：0102030405 ， 当前key的证书SN:" + signSn + " \n")) << log;
    EXPECT_NE(std::string::npos, log.find("当前key的证书SN:" + SerialHex(pki.enc.der) + " \n")) << log;
    EXPECT_EQ(std::string::npos, log.find("被找到")) << log;
}

// ---- SoftHSM2 directly: slot IDs of 32 bits, tokens made by the standard tools ----

// One slot as pkcs11-tool lists it: its position, the module's ID, the token's label and serial.
struct ListedSlot {
    uint16_t position = 0;
    unsigned long id = 0;
    std::string label;
    std::string serial;
};

class UsbKeyAdminSoftHsmTest : public vort::test::MachineRootTest {
protected:
    static constexpr const char* kSoPin = "87654321";

    void SetUp() override {
        // Only the configuration comes from the fixture; the tokens are made by softhsm2-util.
        hsm_ = std::make_unique<vort::test::SoftHsmTokens>(root());
        for (const char* label : {"tokA", "tokB"})
            ASSERT_EQ(0, vort::test::RunProgram({"softhsm2-util", "--init-token", "--free", "--label", label, "--pin",
                                                 kPin, "--so-pin", kSoPin}))
                << label;
        ASSERT_TRUE(vort::test::InstallP11Module("softhsm2.dll"));
        slots_ = List();
        ASSERT_EQ(3u, slots_.size()) << "two tokens and SoftHSM2's spare slot";
        ASSERT_TRUE(Find("tokA") && Find("tokB"));
    }

    // pkcs11-tool's slot list: "Slot <position> (0x<id>): ...", then the token's lines.
    static std::vector<ListedSlot> List() {
        std::string out;
        if (vort::test::RunProgram({"pkcs11-tool", "--module", vort::test::SoftHsmModulePath(), "-L"}, &out) != 0)
            return {};
        std::vector<ListedSlot> slots;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            unsigned position = 0;
            unsigned long id = 0;
            if (std::sscanf(line.c_str(), "Slot %u (0x%lx)", &position, &id) == 2) {
                slots.push_back({static_cast<uint16_t>(position), id, "", ""});
                continue;
            }
            const size_t colon = line.find(": ");
            if (slots.empty() || colon == std::string::npos) continue;
            std::string key = line.substr(0, colon);
            key.erase(key.find_last_not_of(' ') + 1);
            key.erase(0, key.find_first_not_of(' '));
            if (key == "token label") slots.back().label = line.substr(colon + 2);
            if (key == "serial num") slots.back().serial = line.substr(colon + 2);
        }
        return slots;
    }
    const ListedSlot* Find(const std::string& label) const {
        for (const ListedSlot& s : slots_)
            if (s.label == label) return &s;
        return nullptr;
    }

    // pkcs11-tool's log-in to the token of the label, as user or security officer: its exit code.
    static int ToolLogin(const std::string& label, const std::string& pin, bool so = false) {
        std::vector<std::string> argv = {"pkcs11-tool", "--module", vort::test::SoftHsmModulePath(), "--token-label",
                                         label, "--login"};
        // The security officer logs in on a read-write session only.
        if (so) argv.insert(argv.end(), {"--session-rw", "--login-type", "so", "--so-pin", pin});
        else argv.insert(argv.end(), {"--pin", pin});
        argv.push_back("--list-objects");
        return vort::test::RunProgram(argv);
    }

    std::unique_ptr<vort::test::SoftHsmTokens> hsm_;
    std::vector<ListedSlot> slots_;
};

TEST_F(UsbKeyAdminSoftHsmTest, SlotsAreAddressedByTheirPositionInTheList) {
    const ListedSlot& a = *Find("tokA");
    const ListedSlot& b = *Find("tokB");
    EXPECT_GT(b.id, 0xFFFFu) << "the module's own IDs do not fit 16 bits";
    CUSBKeyAdmin admin;
    ASSERT_EQ(0u, admin.Load(u"softhsm2.dll", 1));
    uint32_t count = 0;
    EXPECT_EQ(0u, admin.GetP11DevCount(count));
    EXPECT_EQ(3u, count);
    std::string info;
    EXPECT_EQ(0u, admin.GetDevInfo(info));
    EXPECT_EQ("3(0:1,1:1,2:1)", info) << "positions, not the module's IDs";

    for (const ListedSlot* s : {&a, &b}) {
        std::string serial = "x";
        EXPECT_EQ(0u, admin.GetTokenSerial(s->position, serial)) << s->label;
        ASSERT_EQ(17u, serial.size()) << s->label;
        EXPECT_EQ("x" + s->serial, serial.substr(0, 1 + s->serial.size())) << s->label;
        EXPECT_EQ(std::string(16 - s->serial.size(), ' '), serial.substr(1 + s->serial.size())) << s->label;
    }

    // The user's PIN of tokB by its position: pkcs11-tool logs in with the new one only.
    EXPECT_EQ(CKR_PIN_INCORRECT, admin.SetPIN(b.position, "99999999", "55667788", 1));
    EXPECT_EQ(0u, admin.SetPIN(b.position, kPin, "55667788", 1));
    EXPECT_EQ(0, ToolLogin("tokB", "55667788"));
    EXPECT_NE(0, ToolLogin("tokB", kPin));
    EXPECT_EQ(0, ToolLogin("tokA", kPin)) << "the other token is untouched";

    // tokA's security officer PIN, then the unlock of its user PIN with the new one.
    EXPECT_EQ(0u, admin.SetPIN(a.position, kSoPin, "so-12345", 0));
    EXPECT_EQ(0, ToolLogin("tokA", "so-12345", true));
    EXPECT_EQ(CKR_PIN_INCORRECT, admin.UnlockPIN(a.position, kSoPin, "unlocked1"));
    EXPECT_EQ(0u, admin.UnlockPIN(a.position, "so-12345", "unlocked1"));
    EXPECT_EQ(0, ToolLogin("tokA", "unlocked1"));
    EXPECT_NE(0, ToolLogin("tokA", kPin));
    EXPECT_EQ(0, ToolLogin("tokB", "55667788"));
}

// The search's log names the slots by their positions, as GetDevInfo does, and never by the
// module's 32-bit IDs.
TEST_F(UsbKeyAdminSoftHsmTest, FindCertBySNLogsSlotPositions) {
    const auto& pki = vort::test::TestPki::Get();
    const ListedSlot& b = *Find("tokB");
    ASSERT_GT(b.id, 0xFFFFu);
    const std::filesystem::path der = root() / "sign.der";
    vort::test::WriteFileBytes(der, std::string(pki.sign.der.begin(), pki.sign.der.end()));
    ASSERT_EQ(0, vort::test::RunProgram({"pkcs11-tool", "--module", vort::test::SoftHsmModulePath(), "--token-label",
                                         "tokB", "--login", "--pin", kPin, "--write-object", der.string(), "--type",
                                         "cert", "--id", "01"}));
    CUSBKeyAdmin admin;
    ASSERT_EQ(0u, admin.Load(u"softhsm2.dll", 1));
    std::string log, keySn;
    EXPECT_EQ(0u, admin.FindCertBySN(SerialHex(pki.sign.der), log, keySn));
    EXPECT_EQ(b.serial, keySn.substr(0, b.serial.size()));
    EXPECT_NE(std::string::npos, log.find("当前第" + std::to_string(b.position) + "把key找到1个证书\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("第" + std::to_string(b.id) + "把")) << log;

    // Not found: every slot is visited, SoftHSM2's spare one (last) fails to open by its position.
    log.clear();
    keySn.clear();
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, admin.FindCertBySN("0102030405", log, keySn));
    const ListedSlot& spare = slots_.back();
    EXPECT_NE(std::string::npos, log.find("C_OpenSession(" + std::to_string(spare.position) + ") 失败")) << log;
    for (const ListedSlot& s : slots_)
        if (s.id != s.position)
            EXPECT_EQ(std::string::npos, log.find("C_OpenSession(" + std::to_string(s.id) + ")")) << s.id << " " << log;
}

TEST_F(UsbKeyAdminSoftHsmTest, APositionPastTheListChangesNothing) {
    CUSBKeyAdmin admin;
    ASSERT_EQ(0u, admin.Load(u"softhsm2.dll", 1));
    struct Case {
        uint16_t position;
        const char* why;
    } cases[] = {
        {3, "just past the three slots"},
        {0xFFFF, "the largest position"},
        {static_cast<uint16_t>(Find("tokB")->id), "the low half of a module ID"},
    };
    for (const Case& c : cases) {
        if (c.position < slots_.size()) continue;
        std::string serial = "kept";
        EXPECT_EQ(CKR_SLOT_ID_INVALID, admin.GetTokenSerial(c.position, serial)) << c.why;
        EXPECT_EQ("kept", serial) << c.why;
        EXPECT_EQ(CKR_SLOT_ID_INVALID, admin.SetPIN(c.position, kPin, "55667788", 1)) << c.why;
        EXPECT_EQ(CKR_SLOT_ID_INVALID, admin.SetPIN(c.position, kSoPin, "so-12345", 0)) << c.why;
        EXPECT_EQ(CKR_SLOT_ID_INVALID, admin.UnlockPIN(c.position, kSoPin, "unlocked1")) << c.why;
    }
    for (const char* label : {"tokA", "tokB"}) {
        EXPECT_EQ(0, ToolLogin(label, kPin)) << label;
        EXPECT_EQ(0, ToolLogin(label, kSoPin, true)) << label;
    }
}

}  // namespace
