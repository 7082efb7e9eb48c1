// The CSP facade's administration: the list of installed CSPs of a type, PIN and slot work on
// PKCS#11 keys (SoftHSM2 behind the slot-renumbering module), and the process-wide log, which
// never shows a PIN.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "EnrollCtrlTestSupport.h"
#include "enrolhost/UsbKeyAdmin.h"
#include "testsupport/SoftHsm.h"

using namespace enrolhost;
using namespace enrolhost::test;

namespace {

// The process log, the trace and the debug file, for looking for texts that must not be there.
struct Diagnostics {
    // All three are narrow byte strings: log and trace are converted by AnsiText, file holds the
    // raw bytes, so one search text fits each of them.
    std::string log, trace, file;
};

class EnrollCtrlAdminTest : public EnrollCtrlTest {
protected:
    // The debug file exists, so the facade writes to it.
    void EnableDebugFile() { vort::test::WriteFileBytes(root() / "drive_d" / "enrolhost.log", ""); }
    // A snapshot taken at the moment of the call; whatever is logged later is not in it, so call
    // it after the last operation to be checked.
    Diagnostics Collect() {
        return {AnsiText(GetLogMessages()), AnsiText(CCallTracer::Instance().GetText()),
                vort::test::ReadFileBytes(root() / "drive_d" / "enrolhost.log")};
    }
    // Non-fatal checks, so one run reports each place that shows the text. Callers enable the
    // debug file before the work under test, or that part of the search would have nothing to look
    // at.
    void ExpectNowhere(const Diagnostics& d, const std::string& secret, const char* why) {
        EXPECT_EQ(d.log.find(secret), std::string::npos) << why << ": in the process log";
        EXPECT_EQ(d.trace.find(secret), std::string::npos) << why << ": in the trace";
        EXPECT_EQ(d.file.find(secret), std::string::npos) << why << ": in the debug file";
    }
};

// The installed providers of a type in the table's order, read with the narrow enumeration.
std::vector<std::u16string> ProvidersOfType(DWORD wanted) {
    std::vector<std::u16string> names;
    // The bound ends the loop even if the end-of-list error never comes.
    for (DWORD i = 0; i < 256; ++i) {
        DWORD type = 0, n = 0;
        // With no buffer the call gives only the type and the size needed. An entry that fails for
        // another reason than the end of the list is skipped, so one unreadable provider does not
        // cut off those behind it.
        if (!CryptEnumProvidersA(i, nullptr, 0, &type, nullptr, &n)) {
            if (GetLastError() == static_cast<DWORD>(ERROR_NO_MORE_ITEMS)) break;
            continue;
        }
        std::string name(n, '\0');
        if (!CryptEnumProvidersA(i, nullptr, 0, &type, name.data(), &n)) break;
        // The size counts the terminating null: "AES Key CSP" has 11 characters, n is 12, and the
        // string is cut back to 11.
        name.resize(n - 1);
        if (type == wanted) names.push_back(WideText(name));
    }
    return names;
}

TEST_F(EnrollCtrlAdminTest, CspListOfOneTypeInTableOrder) {
    ASSERT_EQ(0u, vort::crypt::RegisterProvider("Vendor Key CSP", PROV_RSA_FULL, "/nonexistent/vendor.dll"));
    ASSERT_EQ(0u, vort::crypt::RegisterProvider("AES Key CSP", PROV_RSA_AES, "/nonexistent/aes.dll"));
    // A provider key without any values. The counts and the order checked below must come out as
    // if it were not there.
    HKEY broken;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Damaged",
                                             0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &broken, nullptr));
    RegCloseKey(broken);
    EnableDebugFile();
    // Emptied here so that the log searches below see only what the facade writes from now on.
    ClearLogMessages();

    QORIPC::CQOREnrollCtrl f;
    std::u16string name = u"unchanged";
    EXPECT_EQ(f.GetCSPCount(), 0u) << "no type chosen yet";
    // A refused call returns 1, keeps 1 as the error code and leaves the caller's string
    // untouched.
    EXPECT_EQ(f.GetCSPNameex(0, name), 1u);
    EXPECT_EQ(f.GetErrorCode(), 1u);
    EXPECT_EQ(name, u"unchanged");

    ASSERT_EQ(f.SetCspType(PROV_RSA_FULL), 0u);
    const std::vector<std::u16string> full = ProvidersOfType(PROV_RSA_FULL);
    ASSERT_EQ(full.size(), 4u) << "the three software providers and the vendor's";
    // Fatal on purpose: the loop below uses the size of the reference list as the facade's index
    // range.
    ASSERT_EQ(f.m_nCSPCount, full.size());
    EXPECT_EQ(f.GetCSPCount(), full.size());
    EXPECT_EQ(f.GetErrorCode(), 0u);
    for (size_t i = 0; i < full.size(); ++i) {
        ASSERT_EQ(f.GetCSPNameex(static_cast<int16_t>(i), name), 0u) << i;
        EXPECT_EQ(name, full[i]) << i;
    }
    name = u"unchanged";
    // With four names the valid indexes are 0 to 3, so 4 is the first one past the end; the index
    // is signed, hence the check of -1 too.
    EXPECT_EQ(f.GetCSPNameex(static_cast<int16_t>(full.size()), name), 1u);
    EXPECT_EQ(f.GetCSPNameex(-1, name), 1u);
    EXPECT_EQ(name, u"unchanged");
    EXPECT_EQ(f.GetKeyLen(0, name), 0u);
    EXPECT_EQ(name, u"unchanged");

    // What went to the debug file only, and what also to the process log.
    const Diagnostics d = Collect();
    // The literal is split because a hex escape takes in all hex digits that follow: unsplit, the
    // c of "cspname" would join \xfa. The same goes for the 4 after \xbf below.
    EXPECT_NE(d.file.find("\xb1\xe9\xc0\xfa" "cspname:"), std::string::npos) << "遍历 in the file";
    EXPECT_EQ(d.log.find("\xb1\xe9\xc0\xfa" "cspname:"), std::string::npos);
    EXPECT_NE(d.file.find("CryptEnumProviders() \xca\xfd\xc1\xbf" "4"), std::string::npos) << "数量4 in the file";
    // 24 is the value of PROV_RSA_AES, logged although the chosen type was PROV_RSA_FULL.
    EXPECT_NE(d.log.find("csp type:24 cpsname:AES Key CSP"), std::string::npos) << "other types are logged too";

    // Another type; a first GetCSPNameex builds the list by itself.
    ASSERT_EQ(f.SetCspType(PROV_RSA_AES), 0u);
    // Choosing a type replaces the earlier list: the count goes from 4 to 1.
    EXPECT_EQ(f.m_nCSPCount, 1u);
    QORIPC::CQOREnrollCtrl g;
    // Setting the field directly bypasses SetCspType, so no list has been built when the name is
    // asked for.
    g.m_nCSPType = PROV_RSA_AES;
    ASSERT_EQ(g.GetCSPNameex(0, name), 0u);
    EXPECT_EQ(name, u"AES Key CSP");

    // The table holds 28 names; further providers of the type are passed over.
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(0u, vort::crypt::RegisterProvider("Many " + std::to_string(100 + i), PROV_RSA_AES, "/nonexistent/m.dll"));
    // Chosen again to rebuild the list: 1 earlier and 30 new providers make 31, of which indexes 0
    // to 27 are kept.
    ASSERT_EQ(f.SetCspType(PROV_RSA_AES), 0u);
    EXPECT_EQ(f.m_nCSPCount, 28u);
    ASSERT_EQ(f.GetCSPNameex(27, name), 0u);
    // The reference list has no limit of 28, so this shows that the names kept are the first ones
    // in table order.
    EXPECT_EQ(name, ProvidersOfType(PROV_RSA_AES)[27]);
    EXPECT_EQ(f.GetCSPNameex(28, name), 1u);
}

TEST_F(EnrollCtrlAdminTest, LogIsProcessWide) {
    QORIPC::CQOREnrollCtrl a, b;
    std::u16string request;
    a.CreatePKCS10(u"No Such Provider", kSubject, 1024, AT_SIGNATURE, request, 0);
    const uint32_t failed = a.GetErrorCode();
    ASSERT_NE(failed, 0u);
    // Leaves a line with a recognisable name in the log through a; b must then read it too.
    a.SetCSPInfo(1024, u"Logged CSP");
    std::u16string fromA, fromB;
    ASSERT_EQ(a.GetLogMsg(fromA), 0u);
    ASSERT_EQ(b.GetLogMsg(fromB), 0u);
    EXPECT_EQ(fromA, fromB);
    EXPECT_NE(fromB.find(u"CSP : Logged CSP"), std::u16string::npos);
    EXPECT_EQ(a.GetErrorCode(), 0u);
    // The successful GetLogMsg has set the error code back to 0, so the failure is repeated to
    // give the clearing something to leave alone.
    a.CreatePKCS10(u"No Such Provider", kSubject, 1024, AT_SIGNATURE, request, 0);
    b.ClearLogMsg();
    EXPECT_EQ(a.GetErrorCode(), failed) << "clearing leaves the error code";
    ASSERT_EQ(a.GetLogMsg(fromA), 0u);
    EXPECT_EQ(fromA, u"");
    EXPECT_EQ(CCallTracer::Instance().GetText(), u"") << "the trace is cleared with it";
}

// PKCS#11 keys: SoftHSM2's tokens reached through the module that numbers their slots 0..n-1,
// installed in the system directory under a bare name.
class EnrollCtrlUsbKeyTest : public EnrollCtrlAdminTest {
protected:
    void SetUp() override {
        hsm_ = std::make_unique<vort::test::SoftHsmTokens>(root());
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on both
        // tokens and the module.
        ASSERT_TRUE(hsm_->InitTokens({"tokA", "tokB"}, kUserPin));
        ASSERT_TRUE(vort::test::InstallP11Module("vortp11.dll", vort::test::P11DoublePath("p11_slotshim")));
    }
    static constexpr const char* kUserPin = "11223344";
    std::unique_ptr<vort::test::SoftHsmTokens> hsm_;
};

TEST_F(EnrollCtrlUsbKeyTest, SlotsSerialsPinsAndUnlock) {
    EnableDebugFile();
    QORIPC::CQOREnrollCtrl f;
    ASSERT_EQ(f.SetP11FileName(u"vortp11.dll"), 0u);
    uint32_t count = 0;
    ASSERT_EQ(f.GetUSBKeyDevCount(count), 0u);
    EXPECT_EQ(count, 3u) << "two tokens and SoftHSM2's spare slot";
    std::u16string info = u"unchanged";
    ASSERT_EQ(f.GetUSBKeyDevInfo(info), 0u);
    // The slot count, then in brackets one pair for each slot, led by its number counted from 0.
    EXPECT_EQ(info, u"3(0:1,1:1,2:1)");

    std::u16string id0, id1, none = u"unchanged";
    ASSERT_EQ(f.GetUSBKEYID(0, id0), 0u);
    ASSERT_EQ(f.GetUSBKEYID(1, id1), 0u);
    // A PKCS#11 token serial number is a field of 16 characters.
    EXPECT_EQ(id0.size(), 16u);
    EXPECT_EQ(id1.size(), 16u);
    EXPECT_NE(id0, id1);
    {
        // Reads the serial of slot 1 without the facade, to show that the ID is the token's serial
        // and belongs to the right slot.
        CUSBKeyAdmin admin;
        ASSERT_EQ(admin.Load(u"vortp11.dll", 1), 0u);
        std::string serial;
        ASSERT_EQ(admin.GetTokenSerial(1, serial), 0u);
        EXPECT_EQ(id1, WideText(serial));
    }
    // Only slots 0 to 2 exist. The module's code is returned and kept as the error code, and the
    // output stays as it was.
    EXPECT_EQ(f.GetUSBKEYID(9, none), static_cast<uint32_t>(CKR_SLOT_ID_INVALID));
    EXPECT_EQ(f.GetErrorCode(), static_cast<uint32_t>(CKR_SLOT_ID_INVALID));
    EXPECT_EQ(none, u"unchanged");

    // The user's PIN: a wrong old one is the module's code; the right one changes it.
    EXPECT_EQ(f.SetUSBKeyPIN(1, u"99999999", u"User#New55", 1), static_cast<uint32_t>(CKR_PIN_INCORRECT));
    // The last argument selects the PIN: 1 the user's, 0 the security officer's.
    ASSERT_EQ(f.SetUSBKeyPIN(1, Wide(kUserPin), u"User#New55", 1), 0u);
    // Checked by logging in to the token by label, which also shows that slot 1 is tokB.
    EXPECT_EQ(hsm_->UserLogin("tokB", "User#New55"), CKR_OK);
    // The security officer's PIN, then the unlock with it: the new user PIN logs in.
    ASSERT_EQ(f.SetUSBKeyPIN(0, Wide(vort::test::SoftHsmTokens::kSoPin), u"So#Pin7788", 0), 0u);
    // The old security officer's PIN must fail now, which proves that the change above took
    // effect.
    EXPECT_EQ(f.UnLockUSBKey(0, Wide(vort::test::SoftHsmTokens::kSoPin), u"Unlocked#1"),
              static_cast<uint32_t>(CKR_PIN_INCORRECT));
    ASSERT_EQ(f.UnLockUSBKey(0, u"So#Pin7788", u"Unlocked#1"), 0u);
    EXPECT_EQ(hsm_->UserLogin("tokA", "Unlocked#1"), CKR_OK);
    EXPECT_EQ(hsm_->UserLogin("tokA", kUserPin), CKR_PIN_INCORRECT);

    const Diagnostics d = Collect();
    // Every PIN used above is looked for, including the refused ones, since failing calls are
    // logged too and a mistyped PIN can be close to the real one.
    for (const char* pin : {kUserPin, "99999999", "User#New55", "So#Pin7788", "Unlocked#1", vort::test::SoftHsmTokens::kSoPin})
        ExpectNowhere(d, pin, pin);
}

TEST_F(EnrollCtrlUsbKeyTest, OnlyABareModuleNameOfTheSystemDirectoryIsLoaded) {
    const std::filesystem::path elsewhere = root() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // A copy of the module that loads under its installed name in SetUp, so a refusal here comes
    // from the name or place and not from the file.
    std::filesystem::copy_file(vort::test::P11DoublePath("p11_slotshim"), elsewhere / "pagesp11.dll");
    QORIPC::CQOREnrollCtrl f;
    // In turn: an absolute path, a path that climbs out of the directory, a bare name not
    // installed in the system directory, and no name.
    for (const std::u16string& name : {(elsewhere / "pagesp11.dll").u16string(), std::u16string(u"..\\elsewhere\\pagesp11.dll"),
                                       std::u16string(u"pagesp11.dll"), std::u16string(u"")}) {
        // Setting the name succeeds whatever it is; the refusal comes from the calls that need the
        // module.
        ASSERT_EQ(f.SetP11FileName(name), 0u);
        uint32_t count = 77;
        EXPECT_EQ(f.GetUSBKeyDevCount(count), static_cast<uint32_t>(ERROR_MOD_NOT_FOUND));
        EXPECT_EQ(count, 77u);
        std::u16string info = u"unchanged";
        EXPECT_EQ(f.GetUSBKeyDevInfo(info), static_cast<uint32_t>(ERROR_MOD_NOT_FOUND));
        EXPECT_EQ(info, u"unchanged");
        // The security officer's PIN is the right one, so only the refused module stands between
        // this call and a changed user PIN.
        EXPECT_EQ(f.UnLockUSBKey(0, Wide(vort::test::SoftHsmTokens::kSoPin), u"x"), static_cast<uint32_t>(ERROR_MOD_NOT_FOUND));
    }
    // Lists the files mapped into this process, so a module that was loaded and kept shows up even
    // if the calls reported an error.
    std::ifstream maps("/proc/self/maps");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mapped.find("pagesp11"), std::string::npos) << "a refused module was mapped";
    // Had an unlock gone through, tokA's user PIN would now be "x" and this login would fail.
    EXPECT_EQ(hsm_->UserLogin("tokA", kUserPin), CKR_OK) << "nothing was unlocked";
}

}  // namespace
