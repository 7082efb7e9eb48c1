// The SKF handler over the software SKF token installed as a vendor driver in the system
// directory; OpenSSL checks the SM2 signatures (user ID "1234567812345678") and DES.
#include "enrolhost/skf/SKF_HandlerImp.h"

#include "enrolhost/CallTracer.h"
#include "enrolhost/skf/DesCipher.h"
#include "enrolhost/skf/SelectDeviceDlg.h"
#include "enrolhost/skf/Sm3Soft.h"
#include "SkfHandlerTestSupport.h"
#include "SkfTestKit.h"
#include "testsupport/MachineRoot.h"
#include "tokenapi/keyaccess/CInputPINDlg.h"
#include "vort/ui/UiService.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

using namespace skfsoft::testkit;
namespace stdfs = std::filesystem;

namespace {

using enrolhost::test::SystemDir;
// This is a bare file name, the form InitLib accepts. Tests that put a folder, a drive or dots in
// front of it expect a refusal.
constexpr const char* kDriver = enrolhost::test::kSkfDriver;
constexpr const char* kPin = enrolhost::test::kSkfPin;

// Reads two digits per byte, so "0123" gives {0x01, 0x23}. A last odd digit is dropped without
// notice, and a pair that does not start with a hex digit makes std::stoul throw.
std::vector<uint8_t> Hex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// An OpenSSL SM2 public key from x ‖ y.
PkeyPtr Sm2Public(const uint8_t* x, const uint8_t* y) {
    // The leading 0x04 marks an uncompressed point, so the buffer is 1 + 32 + 32 = 65 bytes, with
    // x at offset 1 and y at offset 33. Both inputs must hold 32 bytes.
    uint8_t point[65] = {0x04};
    memcpy(point + 1, x, 32);
    memcpy(point + 33, y, 32);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    // When the context or the import fails, for example because the point is not on the curve, key
    // stays null and the caller gets an empty PkeyPtr. That is why the signing test asserts the
    // result before using it.
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return PkeyPtr(key);
}

// A line of a device's device.conf.
std::string DeviceConf(const stdfs::path& tokens, const std::string& dev, const std::string& key) {
    // Returns what follows "key=" on the first line that starts with it, so "authleft=5" gives
    // "5". A missing file and a missing key both give an empty text, which then fails the
    // comparison with a number in the caller.
    std::ifstream in(tokens / dev / "device.conf");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

// The 49 entries that InitLib binds, in its order.
std::vector<const void*> Entries(const CSKF_HandlerImp& h) {
    // The order is fixed so that the "entry N" message of the load test points at one binding.
    // ChangePIN2 sits near the end although it holds the same address as ChangePIN.
    // m_pSKF_ExtVerifyWithKey is left out because it stays null after a successful load. A new
    // binding needs a line here and a new count in that test.
    return {
        (const void*)h.m_pSKF_EnumDev, (const void*)h.m_pSKF_ConnectDev, (const void*)h.m_pSKF_DisConnectDev, (const void*)h.m_pSKF_GetDevState,
        (const void*)h.m_pSKF_GetDevInfo, (const void*)h.m_pSKF_ClearSecureState, (const void*)h.m_pSKF_ChangePIN,
        (const void*)h.m_pSKF_GetPINInfo, (const void*)h.m_pSKF_VerifyPin, (const void*)h.m_pSKF_EnumApplication,
        (const void*)h.m_pSKF_OpenApplication, (const void*)h.m_pSKF_CloseApplication, (const void*)h.m_pSKF_CreateContainer,
        (const void*)h.m_pSKF_DeleteContainer, (const void*)h.m_pSKF_OpenContainer, (const void*)h.m_pSKF_CloseContainer,
        (const void*)h.m_pSKF_EnumContainer, (const void*)h.m_pSKF_GenRandom, (const void*)h.m_pSKF_GenRSAKeyPair,
        (const void*)h.m_pSKF_ImportRSAKeyPair, (const void*)h.m_pSKF_RSASignData, (const void*)h.m_pSKF_RSAVerify,
        (const void*)h.m_pSKF_GenECCKeyPair, (const void*)h.m_pSKF_ImprtECCKeyPair, (const void*)h.m_pSKF_ECCSignData,
        (const void*)h.m_pSKF_ECCVerify, (const void*)h.m_pSKF_ExtECCEncrypt, (const void*)h.m_pSKF_DigestInit, (const void*)h.m_pSKF_Digest,
        (const void*)h.m_pSKF_DigestUpdate, (const void*)h.m_pSKF_DigestFinal, (const void*)h.m_pSKF_ExportPublicKey,
        (const void*)h.m_pSKF_ImportSessionKey, (const void*)h.m_pSKF_ECCExportSessionKey, (const void*)h.m_pSKF_EncryptInit,
        (const void*)h.m_pSKF_Encrypt, (const void*)h.m_pSKF_ImportCertificate, (const void*)h.m_pSKF_ExportCertificate,
        (const void*)h.m_pSKF_DecryptInit, (const void*)h.m_pSKF_Decrypt, (const void*)h.m_pSKF_DecryptUpdate,
        (const void*)h.m_pSKF_DecryptFinal, (const void*)h.m_pSKF_SetSymmKey, (const void*)h.m_pSKF_CloseHandle, (const void*)h.m_pSKF_DevAuth,
        (const void*)h.m_pSKF_DeleteApplication, (const void*)h.m_pSKF_CreateApplication, (const void*)h.m_pSKF_ChangePIN2,
        (const void*)h.m_pSKF_GetContainerType};
}

// The helpers here reach the token without the handler under test, by the provisioning command or
// by a driver connection of their own. What they set or read therefore does not depend on the
// handler's own state.
class SkfHandlerTest : public enrolhost::test::SkfHandlerTestBase {
protected:
    // Puts the token directory and "device set" in front of the given options, so callers pass the
    // device name first and then its options. The result is that of the command, and 0 means the
    // setting was made.
    int DeviceSet(const std::vector<std::string>& args) {
        std::vector<std::string> a = {"--dir", tokens_.string(), "device", "set"};
        a.insert(a.end(), args.begin(), args.end());
        return Prov(a);
    }
    // Reads the tries left for the user PIN over a separate connection, while a handler may still
    // have the same key open. Asking costs no try: the login test reads 6, makes one wrong attempt
    // and then reads 5.
    uint32_t UserTriesLeft(const std::string& dev) {
        Driver d(DriverPath("skfsoft"));
        DEVHANDLE h = nullptr;
        HAPPLICATION a = nullptr;
        uint32_t max = 0, left = 0;
        int32_t def = 0;
        // The driver calls return 0 on success, so the chain stops at the first failure. 99 then
        // stands for "could not be read", a value that none of the expected counts (3, 5 and 6)
        // can be mistaken for.
        if (d.SKF_ConnectDev(dev.c_str(), &h) || d.SKF_OpenApplication(h, "APP", &a) ||
            d.SKF_GetPINInfo(a, USER_TYPE, &max, &left, &def))
            left = 99;
        // The application is closed before its device is disconnected, and each handle only if it
        // was obtained, because a failed connect leaves both null.
        if (a) d.SKF_CloseApplication(a);
        if (h) d.SKF_DisConnectDev(h);
        return left;
    }
    // A handler with the driver loaded and the key's application open.
    std::unique_ptr<CSKF_HandlerImp> Opened(const char* app = "APP") {
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns one. A failed opening is reported, but the handler still comes back. It is
        // not logged in yet, so callers run Login before work that needs the PIN.
        auto h = std::make_unique<CSKF_HandlerImp>();
        EXPECT_EQ(0u, h->InitLib(kDriver));
        EXPECT_EQ(0u, h->OpenKey(app));
        return h;
    }
};

// ---- Driver loading ---------------------------------------------------------------------------------

TEST_F(SkfHandlerTest, InitLibBindsTheTableAndRefusesIncompleteDriversAndPaths) {
    // The incomplete driver is placed in the system directory first, so that its later refusal
    // comes from the function it lacks and not from a file that is absent.
    ASSERT_EQ(0, Prov({"install", DriverPath("skfsoft_nocontype"), SystemDir(), "nocontype.dll"}));
    CSKF_HandlerImp h;
    ASSERT_EQ(0u, h.InitLib(kDriver));
    const std::vector<const void*> entries = Entries(h);
    ASSERT_EQ(49u, entries.size());
    for (size_t i = 0; i < 49; ++i) EXPECT_NE(nullptr, entries[i]) << "entry " << i + 1;
    EXPECT_EQ((void*)h.m_pSKF_ChangePIN, (void*)h.m_pSKF_ChangePIN2);
    // InitLib succeeded with this pointer null, so it is not one of the entries a driver must
    // have. Code that wants to call it has to test it first, which the ExtVerifyWithSignKey check
    // below exercises.
    EXPECT_EQ(nullptr, (void*)h.m_pSKF_ExtVerifyWithKey);

    // The same name again keeps the library and what is open on it.
    Key("key1", "C1");
    // A key is opened before the second InitLib so that there is something to lose: a reload would
    // change the module handle or reset m_KeyIsOpen.
    ASSERT_EQ(0u, h.OpenKey("APP"));
    HMODULE module = h.m_hSKFDll;
    EXPECT_EQ(0u, h.InitLib(kDriver));
    EXPECT_EQ(module, h.m_hSKFDll);
    EXPECT_EQ(1, h.m_KeyIsOpen);
    // ExtVerifyWithSignKey has no driver function to call: it reports failure, never calls null.
    ASSERT_EQ(0u, h.OpenContainer("C1", 0));
    EXPECT_EQ(SKFH_EXT_VERIFY_FAILED, h.ExtVerifyWithSignKey(1, 2, 3, 4));

    // A driver without SKF_GetContainerType: refused, nothing bound; asking again does not succeed.
    for (int round = 0; round < 2; ++round) {
        // The second round matters because a repeated name normally keeps the loaded library. If
        // the name or module of the failed attempt stayed behind, the retry could be taken for
        // that case and report success.
        EXPECT_EQ(SKFH_LOAD_FAILED, h.InitLib("nocontype.dll")) << round;
        EXPECT_EQ(nullptr, h.m_hSKFDll);
        for (const void* entry : Entries(h)) EXPECT_EQ(nullptr, entry);
        EXPECT_EQ("", h.m_strDllName);
    }
    // Only bare names of the system directory are loaded.
    const std::string real = DriverPath("skfsoft");
    // Several of these lead to a driver file that exists, so it is the form of the name that is
    // refused, not a missing file. Separators of both kinds, a drive prefix, leading dots and an
    // empty name are covered.
    for (const std::string& name : {SystemDir() + "/" + kDriver, real, std::string("../system32/") + kDriver,
                                    std::string("..") + kDriver, std::string("C:") + kDriver,
                                    std::string("sub\\") + kDriver, std::string("missing.dll"), std::string()}) {
        EXPECT_EQ(SKFH_LOAD_FAILED, h.InitLib(name.c_str())) << name;
        EXPECT_EQ(nullptr, h.m_hSKFDll) << name;
        EXPECT_EQ(nullptr, (void*)h.m_pSKF_ConnectDev) << name;
    }
    // Letter case of the file name does not matter, as on Windows.
    EXPECT_EQ(0u, h.InitLib("skf_app_vort.DLL"));
}

TEST_F(SkfHandlerTest, SetDevNameChoosesTheKind) {
    // One trailing space moves "华大国密Key 1.0" from kind 1 to kind 2, so that name has to match
    // whole, while 飞天 is also recognised in the middle of a name. Names that match nothing, the
    // empty one included, give kind 2.
    const std::map<std::string, int> cases = {
        {"USB飞天Key", 0}, {"华大国密Key 1.0", 1}, {"华大国密Key 1.0 ", 2}, {"华虹测试健康卡", 3}, {"", 2}, {"key", 2}};
    CSKF_HandlerImp h;
    for (const auto& [name, kind] : cases) {
        EXPECT_EQ(0u, h.SetDevName(name.c_str()));
        EXPECT_EQ(kind, h.m_DevKind) << name;
    }
}

// ---- Devices ---------------------------------------------------------------------------------------------

TEST_F(SkfHandlerTest, OpenDeviceChoosesWithoutDialogWhenItCanAndAsksOtherwise) {
    CSKF_HandlerImp h;
    ASSERT_EQ(0u, h.InitLib(kDriver));
    {
        // No answers are queued in this block. The check on Shown() at its end proves that none of
        // the openings asked the user.
        vort::ui::ScriptedUiScope ui;
        EXPECT_EQ(SKFH_NO_DEVICE, h.OpenDevice(""));  // no device present
        Key("key1", "C1", 1);
        EXPECT_EQ(0u, h.OpenDevice(""));
        EXPECT_EQ("key1", h.m_strDevName);
        EXPECT_NE(nullptr, h.m_HDevice);
        h.Close();
        Key("key2", "C1", 2);
        // With two keys present the handler has to choose. A current name that is among the
        // devices settles it, so "key2" opens without a question.
        h.m_strDevName = "key2";
        EXPECT_EQ(0u, h.OpenDevice(""));  // the current name is among them
        EXPECT_EQ("key2", h.m_strDevName);
        h.Close();
        EXPECT_TRUE(ui.Shown().empty());
    }
    {
        vort::ui::ScriptedUiScope ui;
        ui.Answer(vort::ui::DialogAnswer::Choice(-1));  // OK without a row: "请选择设备", asked again
        ui.Answer(vort::ui::DialogAnswer::Button(IDOK));
        // Choices count from 0 while the rows show numbers from 1, so Choice(1) is the row
        // "2\tkey2". The answers are used up in order: the dialog, the message about the missing
        // choice, then the dialog again, which makes the three entries checked below.
        ui.Answer(vort::ui::DialogAnswer::Choice(1));
        // This name matches neither device, which forces the dialog. Left at "key2", the opening
        // would succeed silently as in the block before.
        h.m_strDevName = "other";
        EXPECT_EQ(0u, h.OpenDevice(""));
        EXPECT_EQ("key2", h.m_strDevName);
        auto shown = ui.Shown();
        ASSERT_EQ(3u, shown.size());
        EXPECT_EQ(kSelectDevice, shown[0].kind);
        EXPECT_EQ("206", shown[0].Field("resource"));
        EXPECT_EQ(vort::ui::FromAnsi("USBKEY设备选择"), shown[0].caption);
        EXPECT_EQ((std::vector<std::string>{"1\tkey1", "2\tkey2"}), shown[0].items);
        EXPECT_EQ(vort::ui::FromAnsi("请选择设备"), shown[1].text);
        h.Close();
    }
    {
        // Cancelled: the previous name is tried; the driver refuses it.
        vort::ui::ScriptedUiScope ui;
        // With no answer queued the dialog counts as cancelled. The handler falls back on this
        // name, the connection fails, and the name is emptied so that a device that is not there
        // does not stay as the current one.
        h.m_strDevName = "gone";
        EXPECT_EQ(SKFH_NO_DEVICE, h.OpenDevice(""));
        EXPECT_EQ("", h.m_strDevName);
        EXPECT_EQ(1u, ui.Shown().size());
    }
}

// ---- Login ----------------------------------------------------------------------------------------------

TEST_F(SkfHandlerTest, LoginWithSetPinOrDialogAndCancel) {
    Key("key1", "C1");
    {
        auto h = Opened();
        // A new handler has neither driver nor device, so Login has to refuse before it calls
        // through a driver pointer that is still null.
        EXPECT_EQ(SKFH_NO_DEVICE, CSKF_HandlerImp().Login(kPin, 1));
        h->SetPin(kPin);
        vort::ui::ScriptedUiScope ui;
        // A null PIN means "use the one from SetPin". With a stored PIN that is right, no dialog
        // appears.
        EXPECT_EQ(0u, h->Login(nullptr, 1));
        EXPECT_TRUE(ui.Shown().empty());
    }
    {
        // A wrong given PIN opens the dialog once; the right PIN typed there logs in.
        auto h = Opened();
        vort::ui::ScriptedUiScope ui;
        // Login tries the given PIN first and turns to the dialog only after it fails. This answer
        // is therefore the second verification, and the PIN that worked replaces the stored one.
        ui.AnswerText(kPin);
        EXPECT_EQ(0u, h->Login("wrong-1", 1));
        ASSERT_EQ(1u, ui.Shown().size());
        EXPECT_EQ(kPinEntry, ui.Shown()[0].kind);
        EXPECT_EQ("204", ui.Shown()[0].Field("resource"));
        EXPECT_EQ(kPin, h->m_strPIN);
        EXPECT_EQ(6u, UserTriesLeft("key1"));  // a success gives the tries back
    }
    {
        // Cancel: no verification at all, the tries stay.
        auto h = Opened();
        vort::ui::ScriptedUiScope ui;
        // This handler has no stored PIN and gets none as an argument, so the dialog comes before
        // any verification. Cancelling there leaves the count at 6.
        ui.AnswerButton(IDCANCEL);
        EXPECT_EQ(SKFH_CANCELLED, h->Login(nullptr, 1));
        EXPECT_EQ(6u, UserTriesLeft("key1"));
        // Cancel after a wrong given PIN: that one try only.
        ui.AnswerButton(IDCANCEL);
        // The given PIN is verified before the dialog opens, so the count falls from 6 to 5
        // although the user cancels. The return code is still the one for cancelling, not the
        // driver's PIN error.
        EXPECT_EQ(SKFH_CANCELLED, h->Login("wrong-2", 1));
        EXPECT_EQ(5u, UserTriesLeft("key1"));
        EXPECT_EQ("", h->m_strPIN);
        // Wrong twice: two tries, the driver's code, and the failed PIN is not kept.
        ui.AnswerText("wrong-3");
        // Starting from 5, the given PIN and the typed one both fail, which leaves 3. The dialog
        // is offered once only, so one Login call costs at most two tries.
        EXPECT_EQ(SAR_PIN_INCORRECT, h->Login("wrong-4", 1));
        EXPECT_EQ(3u, UserTriesLeft("key1"));
        EXPECT_EQ("", h->m_strPIN);
        // Nothing left in the queue means that each scripted answer was asked for. A skipped
        // dialog would show up here.
        EXPECT_EQ(0u, ui.Pending());
    }
}

TEST_F(SkfHandlerTest, AlreadyLoggedInCountsAsSuccess) {
    Key("key1", "C1");
    // This setting makes the token answer a verification in a logged-in session with its "already
    // logged in" code instead of checking the PIN again.
    ASSERT_EQ(0, DeviceSet({"key1", "--reportlogin", "1"}));
    auto h = Opened();
    ASSERT_EQ(0u, h->Login(kPin, 1));
    vort::ui::ScriptedUiScope ui;
    // The PIN passed here is wrong, yet the result is 0 and no try is lost. A successful Login
    // therefore means that the session is logged in, not that this PIN was checked.
    EXPECT_EQ(0u, h->Login("whatever", 1));  // the driver answers 0x0A000028
    EXPECT_TRUE(ui.Shown().empty());
    EXPECT_EQ(6u, UserTriesLeft("key1"));
}

TEST_F(SkfHandlerTest, NoPinOrKeyTextInLogTraceOrDebugFile) {
    // The debug file starts empty, so what is read back at the end was written during this test.
    vort::test::WriteFileBytes(root() / "drive_d" / "enrolhost.log", "");
    Key("key1", "C1");
    auto h = Opened();
    {
        vort::ui::ScriptedUiScope ui;
        // Two answers are queued for two different dialogs: the first goes to the PIN dialog of
        // Login, the second to the device key dialog of AuthDevice further down.
        ui.AnswerText("Typed4711");
        ui.AnswerText("DevKey0000000042");
        EXPECT_EQ(SAR_PIN_INCORRECT, h->Login("Given0815", 1));
        EXPECT_EQ(0u, h->Login(kPin, 1));
        h->Close();
        // AuthDevice takes the stored PIN text as the device key when its argument is empty.
        // Without this line it would use the PIN of the login before and never ask for the typed
        // key.
        h->m_strPIN.clear();
        EXPECT_NE(0u, h->AuthDevice(""));  // the typed device key is wrong
        EXPECT_NE(0u, h->AuthDevice("Arg-Key-98765432"));
        // CreateUSBKEYApplication has no parameter for the device key, so the key has to be left
        // in the PIN text beforehand.
        h->SetPin("1234567812345678");  // the device key, set as the PIN text
        EXPECT_EQ(0u, h->CreateUSBKEYApplication(0, "APP2", "AdminPin77", 5, "UserPin77", 5));
    }
    const std::string log = h->m_strLog;
    const std::u16string trace16 = enrolhost::CCallTracer::Instance().GetText();
    // Each 16-bit character is cut to a char. The secrets and the function names searched for are
    // plain ASCII, so they come through unchanged.
    const std::string trace(trace16.begin(), trace16.end());
    const std::string file = vort::test::ReadFileBytes(root() / "drive_d" / "enrolhost.log");
    // These three finds come first on purpose. They prove that the calls which handled the secrets
    // were recorded, so the searches below do not succeed merely because the texts are empty.
    EXPECT_NE(std::string::npos, trace.find("m_pSKF_VerifyPin"));
    EXPECT_NE(std::string::npos, trace.find("m_pSKF_DevAuth"));
    EXPECT_NE(std::string::npos, file.find("CSKF_HandlerImp::Login"));
    for (const char* secret : {"Given0815", "Typed4711", kPin, "DevKey0000000042", "Arg-Key-98765432", "AdminPin77",
                               "UserPin77", "1234567812345678"}) {
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
        EXPECT_EQ(std::string::npos, trace.find(secret)) << secret;
        EXPECT_EQ(std::string::npos, file.find(secret)) << secret;
    }
}

// ---- Containers and signing --------------------------------------------------------------------------------

TEST_F(SkfHandlerTest, ContainersRsaRefusedCreateOpenAndAlreadyOpen) {
    Holder k = Key("key1", "C1");
    const std::string der = (root() / "c1.der").string();
    // The provisioning command takes a certificate by path, so the DER bytes of the existing key's
    // certificate are written out and reused for the RSA container.
    vort::test::WriteFileBytes(der, std::string(k.signDer.begin(), k.signDer.end()));
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "container", "add-rsa", "key1", "APP", "R1", "--cert", der},
                      {"SKFPROV_USER_PIN=" + std::string(kPin)}));
    auto h = Opened();
    EXPECT_EQ(SKFH_NO_DEVICE, CSKF_HandlerImp().CloseApplication());
    ASSERT_EQ(0u, h->Login(kPin, 1));
    EXPECT_EQ(SKFH_RSA_CONTAINER, h->OpenContainer("R1", 0));
    // The refused container must not stay open. A handle left here would make the next
    // OpenContainer keep it instead of creating "NEW".
    EXPECT_EQ(nullptr, h->m_hContainer);
    // A second argument of 1 creates the container when it does not exist. With 0 only an existing
    // one is opened.
    EXPECT_EQ(0u, h->OpenContainer("NEW", 1));
    HCONTAINER open = h->m_hContainer;
    EXPECT_NE(nullptr, open);
    // The result is 0 although "C1" was not opened: "NEW" is still the current container. To
    // switch containers a caller has to close first, for instance with CloseApplication, which
    // also clears the container handle and name.
    EXPECT_EQ(0u, h->OpenContainer("C1", 0));  // one is open: kept
    EXPECT_EQ(open, h->m_hContainer);
    EXPECT_EQ(0u, h->CloseApplication());
    EXPECT_EQ(nullptr, h->m_hContainer);
    EXPECT_EQ("", h->m_strCurrentContainerName);
    h->Close();
    EXPECT_EQ(SKFH_NO_APP_OPEN, h->OpenContainer("C1", 0));
}

TEST_F(SkfHandlerTest, GeneratedKeySignsWhatOpenSslVerifiesAndSoftwareDigestEqualsDevice) {
    Key("key1", "C1");
    auto h = Opened();
    ASSERT_EQ(0u, h->Login(kPin, 1));
    ASSERT_EQ(0u, h->OpenContainer("K2", 1));
    uint8_t x[32], y[32];
    // A size of 0 is refused before the public key is stored, so m_PubKeyX stays empty and cannot
    // be taken for the key of this container.
    EXPECT_EQ(SKFH_BAD_SIZE, h->GenerateSignECCKey(x, y, 0));
    EXPECT_EQ(0u, h->m_PubKeyX.GetSize());
    ASSERT_EQ(0u, h->GenerateSignECCKey(x, y, 32));
    // The coordinates that the device returned are loaded into OpenSSL, so the signature below is
    // checked by code that shares nothing with the driver.
    PkeyPtr pub = Sm2Public(x, y);
    ASSERT_TRUE(pub);

    const std::string text = "log-on challenge 20261218";
    const std::vector<uint8_t> data(text.begin(), text.end());
    uint32_t len = 0;
    // A null output buffer asks for the length only. A buffer that is too small, 31 bytes below,
    // is refused, and the needed 32 is written back to the length.
    ASSERT_EQ(0u, h->SCHHash(data.data(), static_cast<uint32_t>(data.size()), nullptr, &len));
    EXPECT_EQ(32u, len);
    uint8_t small[31];
    len = sizeof small;
    EXPECT_EQ(SKFH_BAD_SIZE, h->SCHHash(data.data(), static_cast<uint32_t>(data.size()), small, &len));
    EXPECT_EQ(32u, len);
    uint8_t device[32], soft[32];
    // The length is both input and output, so it is set to the size of the buffer again before
    // each real call.
    len = 32;
    ASSERT_EQ(0u, h->SCHHash(data.data(), static_cast<uint32_t>(data.size()), device, &len));
    // Changing the name to kind 3 switches SCHHash to the software digest while the device and its
    // key stay the same. Equal results mean that both ways feed the same bytes into SM3. The
    // handler keeps this kind for the rest of the test.
    h->SetDevName("华虹测试健康卡");
    len = 32;
    ASSERT_EQ(0u, h->SCHHash(data.data(), static_cast<uint32_t>(data.size()), soft, &len));
    EXPECT_EQ(0, memcmp(device, soft, 32));

    // Sign takes the finished digest and leaves its result in the handler's buffer. GetBuffer
    // first reports 64 bytes, 32 for r and 32 for s, and then copies them.
    ASSERT_EQ(0u, h->Sign(device, 32));
    uint32_t size = 0;
    ASSERT_EQ(0u, h->GetBuffer(nullptr, &size));
    ASSERT_EQ(64u, size);
    std::vector<uint8_t> rs(64);
    ASSERT_EQ(0u, h->GetBuffer(rs.data(), &size));
    // OpenSSL gets the text, not the digest, and builds the SM2 digest itself from the user ID,
    // the public key and the text. The check passes only if SCHHash covered the same ID and key,
    // so a plain SM3 of the text would fail.
    EXPECT_TRUE(OpenSslVerify(pub.get(), data, rs));
    // Offsets 0 and 32 are the top bytes of r and s. Sign does not return a signature in which
    // either is zero.
    EXPECT_NE(0, rs[0]);
    EXPECT_NE(0, rs[32]);
    // The device verifies it against the cached key, and refuses a changed digest.
    EXPECT_EQ(0u, h->VerifySign(rs.data(), 64, device, 32));
    // One flipped bit is enough to make the digest a different one. The array stays changed from
    // here on, which does not matter to the length check that follows.
    device[0] ^= 1;
    EXPECT_NE(0u, h->VerifySign(rs.data(), 64, device, 32));
    std::vector<uint8_t> longer(66, 1);
    EXPECT_EQ(SKFH_BAD_SIZE, h->VerifySign(longer.data(), 66, device, 32));
    // Coordinates of the container's key.
    uint8_t gx[32], gy[32];
    ASSERT_EQ(0u, h->GetPublicKeyXY(gx, 32, gy, 32, 1));
    EXPECT_EQ(0, memcmp(gx, x, 32));
    EXPECT_EQ(0, memcmp(gy, y, 32));
    // A null pointer with size 0 skips that coordinate, so a caller may ask for one of them or
    // just test that the key can be read.
    EXPECT_EQ(0u, h->GetPublicKeyXY(nullptr, 0, nullptr, 0, 1));
    // The array holds 32 bytes, so a size of 33 has to be refused before anything is copied.
    EXPECT_EQ(SKFH_BAD_SIZE, h->GetPublicKeyXY(gx, 33, nullptr, 0, 1));
    h->Close();
    EXPECT_EQ(SKFH_NO_DEVICE, h->SCHHash(data.data(), 1, nullptr, &len));
}

TEST(SkfHandlerSm3, SoftwareSm3MatchesTheStandardExamples) {
    enrolhost::CSm3Soft sm3;
    uint8_t d[32];
    // "abc".
    sm3.Update(reinterpret_cast<const uint8_t*>("abc"), 3);
    // Final also puts the object back to its starting state, because the next message is fed to
    // the same object without any other call.
    sm3.Final(d);
    EXPECT_EQ(Hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"), std::vector<uint8_t>(d, d + 32));
    // 64 bytes "abcd" × 16, fed in uneven pieces.
    std::string m;
    for (int i = 0; i < 16; ++i) m += "abcd";
    // 5 + 59 = 64 bytes fill exactly one SM3 block. The first piece has to wait in the object
    // until the second completes the block, and the padding then needs a block of its own.
    sm3.Update(reinterpret_cast<const uint8_t*>(m.data()), 5);
    sm3.Update(reinterpret_cast<const uint8_t*>(m.data()) + 5, 59);
    sm3.Final(d);
    EXPECT_EQ(Hex("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"), std::vector<uint8_t>(d, d + 32));
}

TEST_F(SkfHandlerTest, LeadingZeroSignaturesAreMadeAgainWithinALimit) {
    Holder k = Key("key1", "C1");
    X509Ptr cert = ReadPem(k.signPem);
    PkeyPtr pub(X509_get_pubkey(cert.get()));
    auto h = Opened();
    ASSERT_EQ(0u, h->Login(kPin, 1));
    ASSERT_EQ(0u, h->OpenContainer("C1", 0));
    const std::vector<uint8_t> data = {'s', 'e', 'a', 'l'};
    uint8_t e[32];
    uint32_t len = 32;
    ASSERT_EQ(0u, h->SCHHash(data.data(), 4, e, &len));
    // The fault makes the next three signatures start with a zero byte. Sign has to discard them
    // and ask again, so the fourth is the one returned.
    ASSERT_EQ(0, Fault({"add", "SKF_ECCSignData", "leadingzero", "3"}));
    ASSERT_EQ(0u, h->Sign(e, 32));
    // The signature is copied out now because the last check compares it with the buffer after a
    // failed Sign.
    std::vector<uint8_t> rs(h->m_Buffer.GetData(), h->m_Buffer.GetData() + 64);
    EXPECT_NE(0, rs[0]);
    EXPECT_NE(0, rs[32]);
    EXPECT_TRUE(OpenSslVerify(pub.get(), data, rs));
    ASSERT_EQ(0, Fault({"clear"}));
    // Without a count the fault applies to every call. Sign has to give up with a code of its own
    // instead of looping for ever, and it must not overwrite the buffer with a rejected signature.
    ASSERT_EQ(0, Fault({"add", "SKF_ECCSignData", "leadingzero"}));
    EXPECT_EQ(CSKF_HandlerImp::SKFH_SIGN_RETRIES, h->Sign(e, 32));
    EXPECT_EQ(0, memcmp(rs.data(), h->m_Buffer.GetData(), 64));  // the earlier signature stays
}

// ---- Device authentication and DES ----------------------------------------------------------------------------

TEST_F(SkfHandlerTest, AuthDeviceInTheThreeForms) {
    Key("key1", "C1");
    const std::string key = "Ab3Dk9Lm5Np7Qr2S";
    std::string keyHex;
    // The command takes the key as hex, so 16 characters become 32 digits. The loop variable is
    // unsigned because a negative char would print more than two digits, and three bytes hold two
    // digits and the end mark.
    for (unsigned char c : key) {
        char b[3];
        snprintf(b, sizeof b, "%02X", c);
        keyHex += b;
    }
    // Each row pairs the form the token expects with a name that makes the handler send that form:
    // kind 0 plain, kinds 1 and 2 SM4, kind 3 triple DES. A wrong pairing would fail even with the
    // right key.
    const struct {
        const char* form;
        const char* devName;
    } kinds[] = {{"plain", "飞天ePass"}, {"sm4", "华大国密Key 1.0"}, {"sm4", "OtherKey"}, {"3des", "华虹测试健康卡"}};
    for (const auto& k : kinds) {
        // Setting the tries to 5 in each round keeps the rounds apart, so the counts checked below
        // start from the same value for every kind.
        ASSERT_EQ(0, DeviceSet({"key1", "--authform", k.form, "--authkey", keyHex, "--authretries", "5"}));
        CSKF_HandlerImp h;
        ASSERT_EQ(0u, h.InitLib(kDriver));
        h.SetDevName(k.devName);
        if (h.m_DevKind == 3) {
            // For kind 3 the argument is not enough: the deployment's key has to be in the
            // registry. Without it the call stops before the device is asked, so no try is lost.
            EXPECT_EQ(static_cast<uint32_t>(NTE_NO_KEY), h.AuthDevice(key.c_str()));
            EXPECT_EQ("5", DeviceConf(tokens_, "key1", "authleft")) << "nothing was sent";
            HKEY hk = nullptr;
            ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, CSKF_HandlerImp::kSettingsKey, 0, nullptr, 0,
                                                     KEY_ALL_ACCESS, nullptr, &hk, nullptr));
            // The key is stored as hex text, and its length includes the end mark, as REG_SZ data
            // should. It stays there for the rest of the test, which affects no other row because
            // kind 3 is the last one.
            RegSetValueExA(hk, CSKF_HandlerImp::kDevAuthKey3Value, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(keyHex.c_str()), static_cast<DWORD>(keyHex.size() + 1));
            RegCloseKey(hk);
        }
        EXPECT_EQ(0u, h.AuthDevice(key.c_str())) << k.form << " " << h.m_DevKind;
        if (h.m_DevKind == 3) continue;  // kind 3 uses the deployment's key only
        // A wrong key costs one try, is not repeated and is not kept.
        EXPECT_EQ(SAR_FAIL, h.AuthDevice("WrongKey00000000")) << k.form;
        EXPECT_EQ("4", DeviceConf(tokens_, "key1", "authleft")) << k.form;
        // The key set as the PIN serves; a typed key is kept apart from the PIN.
        h.SetPin(key.c_str());
        // An empty argument makes the handler use the PIN text as the key. The success also gives
        // the lost try back, from 4 to 5.
        EXPECT_EQ(0u, h.AuthDevice(""));
        // With the PIN text emptied as well, AuthDevice has no key at hand and must ask. The typed
        // key goes to m_strDevKey, so a later Login cannot send it as a PIN.
        h.SetPin("");
        vort::ui::ScriptedUiScope ui;
        ui.AnswerText(key);
        EXPECT_EQ(0u, h.AuthDevice(""));
        EXPECT_EQ("", h.m_strPIN);
        EXPECT_EQ(key, h.m_strDevKey);
        // The remembered key is removed so that the next call has to ask again. Cancelling that
        // dialog sends nothing, and the tries stay at 5.
        h.m_strDevKey.clear();
        ui.AnswerButton(IDCANCEL);
        EXPECT_EQ(SKFH_CANCELLED, h.AuthDevice(""));
        EXPECT_EQ("5", DeviceConf(tokens_, "key1", "authleft"));
    }
}

TEST_F(SkfHandlerTest, AuthDeviceUsesTheDevicesAlgorithm) {
    Key("key1", "C1");
    CSKF_HandlerImp h;
    ASSERT_EQ(0u, h.InitLib(kDriver));
    // SM1 numbers are served with SM4 by the token; SSF33 it does not offer.
    ASSERT_EQ(0, DeviceSet({"key1", "--devauthalg", "0x101"}));
    EXPECT_EQ(0u, h.AuthDevice("1234567812345678"));
    ASSERT_EQ(0, DeviceSet({"key1", "--devauthalg", "0x201"}));
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, h.AuthDevice("1234567812345678"));
    // Without the device information the handler assumes SSF33.
    ASSERT_EQ(0, DeviceSet({"key1", "--devauthalg", "0x401"}));
    ASSERT_EQ(0, Fault({"add", "SKF_GetDevInfo", "0x0A000001"}));
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, h.AuthDevice("1234567812345678"));
}

TEST(SkfHandlerDes, DesMatchesPublishedVectorsAndOpenSsl) {
    // FIPS 81: "Now is the time for all " under 0123456789abcdef.
    const auto key = Hex("0123456789abcdef");
    const std::string text = "Now is the time for all ";
    const auto plain = std::vector<uint8_t>(text.begin(), text.end());
    std::vector<uint8_t> out(24), back(24);
    // The first argument is 0 to encrypt and 1 to decrypt. The mode is kECB, or 1 for CBC, and the
    // result is 1 when the data was processed. ECB needs no IV, so null is accepted here.
    ASSERT_EQ(1, CDesCipher::Run(0, CDesCipher::kECB, plain.data(), out.data(), 24, key.data(), 8, nullptr));
    EXPECT_EQ(Hex("3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"), out);
    ASSERT_EQ(1, CDesCipher::Run(1, CDesCipher::kECB, out.data(), back.data(), 24, key.data(), 8, nullptr));
    EXPECT_EQ(plain, back);
    // The IV is not const because Run writes the last cipher block back into it, which lets a long
    // text be processed in several calls. It has to be set again before each separate message.
    auto iv = Hex("1234567890abcdef");
    ASSERT_EQ(1, CDesCipher::Run(0, 1, plain.data(), out.data(), 24, key.data(), 8, iv.data()));
    EXPECT_EQ(Hex("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"), out);
    EXPECT_EQ(Hex("683788499a7c05f6"), iv);  // the chain goes on from the last block
    iv = Hex("1234567890abcdef");
    // Input and output are the same buffer. In CBC decryption each cipher block is needed again
    // for the block after it, so Run has to save it before writing the plain text over it.
    ASSERT_EQ(1, CDesCipher::Run(1, 1, out.data(), out.data(), 24, key.data(), 8, iv.data()));  // in place
    EXPECT_EQ(plain, out);
    // The classic worked example.
    ASSERT_EQ(1, CDesCipher::Run(0, CDesCipher::kECB, Hex("0123456789abcdef").data(), out.data(), 8,
                                 Hex("133457799bbcdff1").data(), 8, nullptr));
    EXPECT_EQ(Hex("85e813540f0ab405"), std::vector<uint8_t>(out.begin(), out.begin() + 8));

    // Two and three keys against OpenSSL; equal halves are single DES.
    const auto k24 = Hex("0123456789abcdeffedcba987654321089abcdef01234567");
    const struct {
        const EVP_CIPHER* cipher;
        uint32_t keyLen;
        int mode;
    } cases[] = {{EVP_des_ede_ecb(), 16, CDesCipher::kECB}, {EVP_des_ede_cbc(), 16, 1},
                 {EVP_des_ede3_ecb(), 24, CDesCipher::kECB}, {EVP_des_ede3_cbc(), 24, 1}};
    std::vector<uint8_t> data(40);
    // The pattern fills five blocks with differing bytes. Values above 255 wrap: the last one is
    // 39 * 7 + 3 = 276, stored as 20.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    for (const auto& c : cases) {
        std::vector<uint8_t> ours(40), theirs(48);
        // Both sides get their own copy of the IV because Run changes the one it is given. The ECB
        // rows pass it as well, and it has no effect there.
        auto ivOurs = Hex("0011223344556677"), ivTheirs = ivOurs;
        ASSERT_EQ(1, CDesCipher::Run(0, c.mode, data.data(), ours.data(), 40, k24.data(), c.keyLen, ivOurs.data()));
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, c.cipher, nullptr, k24.data(), ivTheirs.data()));
        // Run works on whole blocks and adds no padding, so OpenSSL's padding is turned off. 40
        // bytes in then give 40 bytes out, and no final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(1, EVP_EncryptUpdate(ctx, theirs.data(), &n, data.data(), 40));
        EVP_CIPHER_CTX_free(ctx);
        theirs.resize(40);
        EXPECT_EQ(theirs, ours) << EVP_CIPHER_get0_name(c.cipher);
        std::vector<uint8_t> dec(40);
        // Decryption starts from the original IV. ivOurs has already moved on to the last cipher
        // block in the CBC rows.
        auto iv2 = Hex("0011223344556677");
        ASSERT_EQ(1, CDesCipher::Run(1, c.mode, ours.data(), dec.data(), 40, k24.data(), c.keyLen, iv2.data()));
        EXPECT_EQ(data, dec);
    }
    // With equal halves the encrypt, decrypt, encrypt sequence cancels its first two steps, so the
    // result must be that of the single key above.
    auto halves = Hex("133457799bbcdff1133457799bbcdff1");
    ASSERT_EQ(1, CDesCipher::Run(0, CDesCipher::kECB, Hex("0123456789abcdef").data(), out.data(), 8, halves.data(), 16,
                                 nullptr));
    EXPECT_EQ(Hex("85e813540f0ab405"), std::vector<uint8_t>(out.begin(), out.begin() + 8));
    // Refusals write nothing.
    std::vector<uint8_t> untouched(16, 0xEE);
    EXPECT_EQ(0, CDesCipher::Run(0, CDesCipher::kECB, data.data(), untouched.data(), 12, key.data(), 8, nullptr));
    EXPECT_EQ(0, CDesCipher::Run(0, 1, data.data(), untouched.data(), 8, key.data(), 8, nullptr));  // CBC, no IV
    EXPECT_EQ(0, CDesCipher::Run(0, CDesCipher::kECB, data.data(), untouched.data(), 8, key.data(), 7, nullptr));
    EXPECT_EQ(std::vector<uint8_t>(16, 0xEE), untouched);
}

// ---- Certificate list and applications --------------------------------------------------------------------------

TEST_F(SkfHandlerTest, GetCertsWalksEveryKeyAndFilters) {
    Holder a1 = Key("key1", "C1", 1), a2 = Key("key1", "C2", 1), b1 = Key("key2", "C1", 2), b2 = Key("key2", "C2", 2);
    const std::string der = (root() / "c.der").string();
    vort::test::WriteFileBytes(der, std::string(a1.signDer.begin(), a1.signDer.end()));
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "container", "add-rsa", "key2", "APP", "R9", "--cert", der},
                      {"SKFPROV_USER_PIN=" + std::string(kPin)}));
    CSKF_HandlerImp h;
    ASSERT_EQ(0u, h.InitLib(kDriver));
    {
        vort::ui::ScriptedUiScope ui;
        ui.Answer(vort::ui::DialogAnswer::Choice(0));  // two keys: the user picks one
        // The call returns 0 although no application is open, only the device. A caller that
        // passes no name has to look at m_KeyIsOpen before going on.
        EXPECT_EQ(0u, h.OpenKey(nullptr));  // no name, nothing chosen: nothing opened
        EXPECT_EQ("key1", h.m_strDevName);
        EXPECT_EQ(0, h.m_KeyIsOpen);
        EXPECT_EQ(nullptr, h.m_hApplication);
        h.Close();
    }
    // Null for the application and the container sets no limit. The 1 empties the list first,
    // "SM2KEY" is copied into each entry as its label, and the last 0 leaves out RSA containers,
    // so R9 is missing and four entries remain.
    EXPECT_EQ(0u, h.GetCerts(nullptr, nullptr, 1, "SM2KEY", 0));
    ASSERT_EQ(4u, h.m_CertList.size());
    // The walk connects to each key in turn and must not leave the last one open behind the
    // caller's back.
    EXPECT_EQ(nullptr, h.m_HDevice);
    const std::vector<std::pair<std::string, std::string>> where = {
        {"key1", "C1"}, {"key1", "C2"}, {"key2", "C1"}, {"key2", "C2"}};
    const Holder* holders[] = {&a1, &a2, &b1, &b2};
    for (size_t i = 0; i < 4; ++i) {
        const SKFCertEntry& e = h.m_CertList[i];
        EXPECT_EQ("SM2KEY", e.strKeyName);
        EXPECT_EQ(where[i].first, e.strDeviceName);
        EXPECT_EQ("APP", e.strApplicationName);
        ASSERT_EQ(1u, e.Containers.size());
        EXPECT_EQ(where[i].second, e.Containers[0].strContainerName);
        enrolhost::CCertificate sign = e.Containers[0].SignCert, enc = e.Containers[0].EncCert;
        ASSERT_TRUE(sign.IsLoaded());
        ASSERT_TRUE(enc.IsLoaded());
        PCCERT_CONTEXT s = sign.GetContext();
        EXPECT_EQ(holders[i]->signDer, std::vector<uint8_t>(s->pbCertEncoded, s->pbCertEncoded + s->cbCertEncoded));
    }
    // Listing RSA containers too adds the RSA one; without clearing the list grows.
    EXPECT_EQ(0u, h.GetCerts(nullptr, "R9", 0, nullptr, 1));
    ASSERT_EQ(5u, h.m_CertList.size());
    EXPECT_EQ("R9", h.m_CertList[4].Containers[0].strContainerName);
    EXPECT_FALSE(h.m_CertList[4].Containers[0].EncCert.IsLoaded());
    // Date filters: a start after the end of validity, an end before it, leave the certificates out.
    const struct {
        // Dates are written year:month:day. A null or empty text sets no limit on that side.
        const char *start, *end;
        bool kept;
    } filters[] = {{"2000:1:1", nullptr, true}, {"2999:1:1", nullptr, false}, {"", "2000:1:1", false},
                   {"", "2999:12:31", true}};
    for (const auto& f : filters) {
        h.SetCertTime(f.start, f.end);
        EXPECT_EQ(0u, h.GetCerts("APP", "C1", 1, nullptr, 0));
        // A filtered certificate does not remove its container: both "C1" entries are listed
        // either way, and only the certificate inside is left unloaded. Users of the list have to
        // test IsLoaded before they take a context.
        ASSERT_EQ(2u, h.m_CertList.size());
        EXPECT_EQ(f.kept, h.m_CertList[0].Containers[0].SignCert.IsLoaded()) << (f.start ? f.start : "") << (f.end ? f.end : "");
        EXPECT_EQ(f.kept, h.m_CertList[1].Containers[0].EncCert.IsLoaded());
    }
    // An application that is on no key is not an error. The list is still emptied first, so
    // nothing of the earlier search remains.
    EXPECT_EQ(0u, h.GetCerts("NOAPP", nullptr, 1, nullptr, 0));
    EXPECT_TRUE(h.m_CertList.empty());
    // A chosen entry: OpenKey without a name opens its device and application.
    h.SetCertTime("", "");
    h.GetCerts(nullptr, nullptr, 1, nullptr, 0);
    h.m_bCertSelected = 1;
    // Entries count from 0 in the order checked above, so 3 is container "C2" on "key2". Each
    // entry holds one container, hence index 0 for it.
    h.m_nSelEntry = 3;
    h.m_nSelContainer = 0;
    EXPECT_EQ(0u, h.OpenKey(nullptr));
    EXPECT_EQ("key2", h.m_strDevName);
    EXPECT_EQ("APP", h.m_strAppName);
    EXPECT_EQ(1, h.m_KeyIsOpen);
    ASSERT_EQ(0u, h.Login(kPin, 1));
    // With a selected entry a null name means that entry's container, just as OpenKey took its
    // device and application.
    EXPECT_EQ(0u, h.OpenContainer(nullptr, 0));
    EXPECT_EQ("C2", h.m_strCurrentContainerName);
}

TEST_F(SkfHandlerTest, AdministrationChecksCreatesAndFormats) {
    Key("key1", "C1");
    ASSERT_EQ(0, DeviceSet({"key1", "--freespace", "4096"}));
    CSKF_HandlerImp h;
    ASSERT_EQ(0u, h.InitLib(kDriver));
    const char* good = "1234567812345678";
    // CheckKey stops at the first failed test: 1 for the device key, 2 for the application, 3 for
    // the free space, and 0 when all is well. The space has to be greater than the minimum, so
    // 4096 free bytes pass for 4095 and fail for 4096.
    const struct {
        const char* key;
        const char* app;
        uint32_t min;
        const char* devName;
        uint32_t expect;
        const char* why;
    } checks[] = {
        {good, "APP", 4095, "key", 0, "enough space"},
        {good, "APP", 4096, "key", 3, "free space equal to the minimum"},
        {"BadKey0000000000", "APP", 0, "key", 1, "device authentication fails"},
        {good, "NOAPP", 0, "key", 2, "application absent"},
        {"1234567812345678", "APP", 999999, "飞天Key", 0, "kind 0 skips the space test"},
    };
    for (const auto& c : checks) {
        // A 飞天 name makes the handler send the key in plain form. The token is switched to match,
        // or the row would end with 1 before it reached the space test it is about.
        if (strstr(c.devName, "飞天")) {
            ASSERT_EQ(0, DeviceSet({"key1", "--authform", "plain"}));
        }
        h.SetDevName(c.devName);
        EXPECT_EQ(c.expect, h.CheckKey(c.key, c.app, c.min)) << c.why;
    }
    // The form is set back because the name "key" chosen next is of kind 2, which sends the key
    // with SM4.
    ASSERT_EQ(0, DeviceSet({"key1", "--authform", "sm4"}));
    h.SetDevName("key");
    h.SetPin(good);  // the device key comes from the PIN text
    EXPECT_EQ(SKFH_NO_APP_NAME, h.CreateUSBKEYApplication(0, "", "Adm1", 5, "Usr1", 5));
    EXPECT_EQ(SKFH_NO_APP_NAME, h.CreateUSBKEYApplication(0, nullptr, "Adm1", 5, "Usr1", 5));
    EXPECT_EQ(0u, h.CreateUSBKEYApplication(0, "APP2", "Adm1pin", 5, "Usr1pin", 5));
    EXPECT_TRUE(stdfs::exists(tokens_ / "key1" / "apps" / "APP2" / "app.conf"));
    // Existing, replace 0: unchanged (its container stays); replace 1: made anew.
    EXPECT_EQ(0u, h.CreateUSBKEYApplication(0, "APP", "Adm2pin", 5, "Usr2pin", 5));
    EXPECT_TRUE(stdfs::exists(tokens_ / "key1" / "apps" / "APP" / "containers" / "C1"));
    EXPECT_EQ(0u, h.CreateUSBKEYApplication(1, "APP", "Adm2pin", 5, kPin, 5));
    EXPECT_FALSE(stdfs::exists(tokens_ / "key1" / "apps" / "APP" / "containers" / "C1"));
    EXPECT_EQ(nullptr, h.m_hApplication);

    // Names of the applications, with the size protocol.
    h.Close();
    uint32_t size = 0;
    // GetAppName connects to the device itself, so no opening comes before it. Each call here
    // starts from a closed handler.
    ASSERT_EQ(0u, h.GetAppName(nullptr, &size));
    // Each name ends with a zero byte and one more closes the list: 4 + 5 + 1 = 10.
    EXPECT_EQ(10u, size);  // "APP\0APP2\0\0"
    h.Close();
    // Four spare bytes behind the exact size show a write past the end. The call with 9 must leave
    // the whole buffer as it was, since a partial list would lack its closing zero.
    std::vector<char> names(size + 4, '#');
    uint32_t small = size - 1;
    EXPECT_EQ(SKFH_BUFFER_SMALL, h.GetAppName(names.data(), &small));
    EXPECT_EQ(std::string(size + 4, '#'), std::string(names.begin(), names.end()));
    h.Close();
    uint32_t exact = size;
    ASSERT_EQ(0u, h.GetAppName(names.data(), &exact));
    // The length 14 is given because the text has zero bytes inside. Without it the string would
    // end after "APP".
    EXPECT_EQ(std::string("APP\0APP2\0\0####", 14), std::string(names.begin(), names.end()));
    EXPECT_EQ(nullptr, h.m_HDevice);

    // Nothing is deleted while a key is open for use.
    Key("key1", "C3");
    ASSERT_EQ(0u, h.OpenKey("APP"));
    // Both calls return 0 while an application is open, although they delete nothing. The
    // container still being on disk is the real check, and a caller cannot tell the two outcomes
    // apart by the result.
    EXPECT_EQ(0u, h.FormatUSBKey());
    EXPECT_EQ(0u, h.FormatUSBKeyEx());
    EXPECT_TRUE(stdfs::exists(tokens_ / "key1" / "apps" / "APP" / "containers" / "C3"));
    h.Close();
    // FormatUSBKeyEx empties the application and keeps it, while FormatUSBKey removes the
    // applications themselves. The order matters, because after FormatUSBKey there would be
    // nothing left for the other to empty.
    EXPECT_EQ(0u, h.FormatUSBKeyEx());
    EXPECT_TRUE(stdfs::exists(tokens_ / "key1" / "apps" / "APP" / "app.conf"));
    EXPECT_TRUE(stdfs::is_empty(tokens_ / "key1" / "apps" / "APP" / "containers"));
    EXPECT_EQ(0u, h.FormatUSBKey());
    EXPECT_FALSE(stdfs::exists(tokens_ / "key1" / "apps" / "APP"));
    EXPECT_FALSE(stdfs::exists(tokens_ / "key1" / "apps" / "APP2"));
}

// ---- Accessors, the trace and the log ------------------------------------------------------------------------

TEST_F(SkfHandlerTest, SizeProtocolsNeverOverrun) {
    // No driver is loaded: these accessors work on the handler's own members.
    CSKF_HandlerImp h;
    const uint8_t sig[5] = {1, 2, 3, 4, 5};
    h.m_Buffer.Assign(sig, 5);
    uint32_t size = 0;
    EXPECT_EQ(SKFH_BAD_SIZE, h.GetBuffer(nullptr, nullptr));
    EXPECT_EQ(0u, h.GetBuffer(nullptr, &size));
    EXPECT_EQ(5u, size);
    uint8_t out[8];
    memset(out, 0xEE, sizeof out);
    // One byte too few: the call is refused, the needed 5 is reported back and the buffer is
    // untouched. The next call can use that reported size as it is.
    size = 4;
    EXPECT_EQ(SKFH_BAD_SIZE, h.GetBuffer(out, &size));
    EXPECT_EQ(5u, size);
    EXPECT_EQ(0xEE, out[0]);
    ASSERT_EQ(0u, h.GetBuffer(out, &size));
    EXPECT_EQ(0, memcmp(out, sig, 5));
    EXPECT_EQ(0xEE, out[5]);

    // Text accessors: length + 2 is needed; length + 1 only reports it.
    h.SetPin("12345");
    h.m_strLog = "line";
    // Both accessors share one signature, so a pointer to member runs the same checks on each.
    for (auto get : {&CSKF_HandlerImp::GetPin, &CSKF_HandlerImp::GetLogText}) {
        const std::string text = get == &CSKF_HandlerImp::GetPin ? "12345" : "line";
        char buf[16];
        memset(buf, '#', sizeof buf);
        uint32_t n = static_cast<uint32_t>(text.size()) + 1;
        // For "12345" the size given is 6 and 7 is needed. The result is 0 all the same, so a
        // caller learns only from the changed size that nothing was copied. This differs from
        // GetBuffer, which returns an error.
        EXPECT_EQ(0u, (h.*get)(buf, &n));
        EXPECT_EQ(text.size() + 2, n);
        EXPECT_EQ('#', buf[0]);
        EXPECT_EQ(0u, (h.*get)(buf, &n));
        EXPECT_EQ(text, std::string(buf));
        // n is 7 for "12345", so the text and its ending may use bytes 0 to 6, and byte 7 must
        // keep its marker.
        EXPECT_EQ('#', buf[n]);
        EXPECT_EQ(SKFH_BAD_SIZE, (h.*get)(buf, nullptr));
    }
}

TEST_F(SkfHandlerTest, FailedCallsAreTracedOnceAndTheLogIsCapped) {
    Key("key1", "C1", 0, 6);
    auto h = Opened();
    ASSERT_EQ(0u, h->Login(kPin, 1));
    // The log and the trace are emptied after the login, so the count below covers only the
    // failing OpenContainer.
    h->ClearLog();
    // The first opening fails, its traced repeat succeeds.
    ASSERT_EQ(0, Fault({"add", "SKF_OpenContainer", "0x0A000005", "1"}));
    // When the call fails the handler makes it once more with tracing on. The fault lasts for one
    // call, so the repeat works and its result is the one returned.
    EXPECT_EQ(0u, h->OpenContainer("C1", 0));
    std::u16string t = enrolhost::CCallTracer::Instance().GetText();
    std::string trace(t.begin(), t.end());
    size_t first = trace.find("m_pSKF_OpenContainer(");
    ASSERT_NE(std::string::npos, first);
    EXPECT_NE(std::string::npos, trace.find("szContainerName"));
    EXPECT_NE(std::string::npos, trace.find("C1"));
    EXPECT_NE(std::string::npos, trace.find("retval"));
    size_t count = 0;
    // Stepping one character past each match keeps the search moving. One match means that the
    // failing call was not traced a second time.
    for (size_t at = 0; (at = trace.find("Call Before", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(1u, count);
    // A failing verification is traced but made once only: one try gone.
    h->Close();
    ASSERT_EQ(0u, h->OpenKey("APP"));
    vort::ui::ScriptedUiScope ui;
    ui.AnswerButton(IDCANCEL);
    EXPECT_EQ(SKFH_CANCELLED, h->Login("wrong", 1));
    // Repeating a failed verification as other calls are repeated would cost two tries, 6 to 4,
    // and bring the PIN closer to being locked. VerifyPin is therefore traced around its single
    // call.
    EXPECT_EQ(5u, UserTriesLeft("key1"));
    t = enrolhost::CCallTracer::Instance().GetText();
    trace.assign(t.begin(), t.end());
    EXPECT_NE(std::string::npos, trace.find("m_pSKF_VerifyPin("));

    // ClearLog empties both; the log text starts again once it has grown past 0x3FFFFF.
    EXPECT_EQ(0u, h->ClearLog());
    EXPECT_EQ(u"", enrolhost::CCallTracer::Instance().GetText());
    EXPECT_EQ("", h->m_strLog);
    // One character above the limit is the smallest length that starts the log again.
    h->m_strLog.assign(CSKF_HandlerImp::kMaxLogText + 1, 'x');
    h->SetDevName("k");
    h->OpenKey("APP");
    // Position 0 proves that the old text was dropped before the new line was added. The result of
    // OpenKey is of no interest here, as it is called for its log entry.
    EXPECT_EQ(0u, h->m_strLog.find("CSKF_HandlerImp::OpenKey"));
    // Exactly at the limit the text is kept and the line is added behind it. The length is tested
    // before the line is added, so the log may exceed the limit by one entry.
    h->m_strLog.assign(CSKF_HandlerImp::kMaxLogText, 'x');
    h->WriteLog(__FILE__, "test", __LINE__, "%s", "one line");
    EXPECT_GT(h->m_strLog.size(), CSKF_HandlerImp::kMaxLogText);
}

}  // namespace
