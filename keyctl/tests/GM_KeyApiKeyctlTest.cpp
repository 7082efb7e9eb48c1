// The web control's build of the SKF driver wrapper over the software SKF token.
#include "tokenapi/keyaccess/GM_KeyApi.h"

#include "SkfTestKit.h"
#include "testsupport/MachineRoot.h"
#include "tokenapi/keyaccess/Base64.h"
#include "vort/ui/UiService.h"
#include "FileLogger.h"
#include "LogSwitches.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace skfsoft::testkit;

namespace {

std::string SystemDir() {
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, sizeof dir);
    return dir;
}

std::string B64(const std::vector<uint8_t>& der) {
    long n = 0;
    Base64Encode(der.data(), static_cast<long>(der.size()), nullptr, &n);
    std::string s(static_cast<size_t>(n), '\0');
    Base64Encode(der.data(), static_cast<long>(der.size()), s.data(), &n);
    return s;
}

class KeyctlSkfTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        tokens_ = root() / "skfsoft";
        ca_ = MakeCa(root() / "ca");
        ASSERT_FALSE(ca_.certPath.empty());
    }
    Holder Key(const std::string& dev, const std::string& serial, const std::string& cont, int order = 0) {
        return Provision(tokens_, ca_, dev, serial, "APP", cont, "12345678", order, 3);
    }
    // Loads a driver build installed under the given vendor file name, as the key store does.
    long Load(GM_KeyApi& api, const std::string& variant, const std::string& fileName) {
        EXPECT_EQ(0, Prov({"install", DriverPath(variant), SystemDir(), fileName}));
        api.m_csLoaddllname = fileName;
        return api.Init((SystemDir() + "\\" + fileName).c_str());
    }
    skfsoft::testkit::fs::path tokens_;
    TestCa ca_;
};

}  // namespace

TEST_F(KeyctlSkfTest, InitCodes) {
    GM_KeyApi missing;
    missing.m_csLoaddllname = "SKF_APP_VORT.dll";
    EXPECT_EQ(GMKEY_DRIVER_NOT_LOADED_KEYCTL, missing.Init((SystemDir() + "\\SKF_APP_VORT.dll").c_str()));
    GM_KeyApi noAuth;
    EXPECT_EQ(GMKEY_FUNCTION_MISSING, Load(noAuth, "skfsoft_nodevauth", "SKF_APP_VORT.dll"));
    GM_KeyApi noExt;
    EXPECT_EQ(GMKEY_FUNCTION_MISSING, Load(noExt, "skfsoft_noext", "SKFAPI20069.DLL"));
    GM_KeyApi good;
    EXPECT_EQ(0, Load(good, "skfsoft", "mtoken_gm3000.DLL"));
    EXPECT_EQ(nullptr, good.m_pSKF_PrvKeyDecrypt);
}

TEST_F(KeyctlSkfTest, LoginByCertAcrossDevicesAndContainers) {
    Holder a1 = Key("keyA", "SN-A", "C1", 1);
    Holder a2 = Key("keyA", "SN-A", "C2", 1);
    Holder b1 = Key("keyB", "SN-B", "C3", 2);
    ASSERT_FALSE(a1.signDer.empty() || a2.signDer.empty() || b1.signDer.empty());
    struct Case {
        std::string cert, dev, cont, serial;
    } cases[] = {
        {B64(a1.signDer), "keyA", "C1", "SN-A"},
        {B64(a2.encDer), "keyA", "C2", "SN-A"},  // the encryption certificate opens its container too
        {B64(b1.signDer), "keyB", "C3", "SN-B"},
        {B64(b1.encDer), "keyB", "C3", "SN-B"},
    };
    for (const Case& c : cases) {
        GM_KeyApi api;
        ASSERT_EQ(0, Load(api, "skfsoft", "SKF_APP_VORT.dll"));
        ASSERT_EQ(0, api.LoginByCert(c.cert.c_str())) << c.cont;
        EXPECT_STREQ(c.dev.c_str(), api.m_szDevName);
        EXPECT_STREQ(c.cont.c_str(), api.m_szContainerName);
        EXPECT_STREQ(c.serial.c_str(), api.GetDeviceSN());
        EXPECT_NE(nullptr, api.m_hContainer);
        EXPECT_EQ(B64(c.cont == "C1" ? a1.encDer : c.cont == "C2" ? a2.encDer : b1.encDer),
                  B64(std::vector<uint8_t>(api.m_EncCert, api.m_EncCert + api.m_lEncCertLen)));
    }
    GM_KeyApi api;
    ASSERT_EQ(0, Load(api, "skfsoft", "SKF_APP_VORT.dll"));
    EXPECT_NE(0, api.LoginByCert("MIIBnotacert"));
    EXPECT_EQ(nullptr, api.m_hDev);
    EXPECT_EQ(nullptr, api.m_hContainer);
    // With the keys pulled out nothing is found.
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "device", "set", "keyA", "--present", "0"}));
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "device", "set", "keyB", "--present", "0"}));
    EXPECT_NE(0, api.LoginByCert(B64(a1.signDer).c_str()));
}

TEST_F(KeyctlSkfTest, VerifyPinTextsAndCodes) {
    Holder h = Key("key1", "SN1", "C1");
    ASSERT_FALSE(h.signDer.empty());
    GM_KeyApi api;
    ASSERT_EQ(0, Load(api, "skfsoft", "SKF_APP_VORT.dll"));
    ASSERT_EQ(0, api.LoginByCert(B64(h.signDer).c_str()));
    vort::ui::ScriptedUiScope ui;
    // A PIN given: the driver's code unchanged, and the tries left shown.
    EXPECT_EQ(static_cast<long>(SAR_PIN_INCORRECT), api.VerifyPIN("000000"));
    // No PIN: the dialog. Cancel gives 8208 and checks nothing.
    ui.Answer(vort::ui::DialogAnswer::Cancelled());
    EXPECT_EQ(GMKEY_PIN_CANCELLED, api.VerifyPIN(""));
    // A correct PIN typed in the dialog becomes the verified PIN.
    ui.AnswerText("12345678");
    EXPECT_EQ(0, api.VerifyPIN(""));
    EXPECT_EQ("12345678", api.m_csVerifiedPin);
    // Wrong in the dialog: 8198, the PIN forgotten and not kept as the verified one, so that the
    // owner, passing the verified PIN on, asks again instead of spending a try on it.
    auto triesLeft = [&api] {
        uint32_t max = 0, remain = 99;
        int32_t isDefault = 0;
        EXPECT_EQ(0u, api.m_pSKF_GetPINInfo(api.m_hApp, USER_TYPE, &max, &remain, &isDefault));
        return remain;
    };
    EXPECT_EQ(3u, triesLeft());
    ui.AnswerText("111");
    EXPECT_EQ(GMKEY_PIN_WRONG, api.VerifyPIN(""));
    EXPECT_EQ("", api.m_csPin);
    EXPECT_EQ("", api.m_csVerifiedPin);
    EXPECT_EQ(2u, triesLeft());
    ui.Answer(vort::ui::DialogAnswer::Cancelled());
    EXPECT_EQ(GMKEY_PIN_CANCELLED, api.VerifyPIN(api.m_csVerifiedPin.c_str()));
    EXPECT_EQ(2u, triesLeft()) << "the refused PIN was not tried again";
    // A verified PIN that the key no longer takes is dropped as well.
    api.m_csVerifiedPin = "12345678";
    EXPECT_EQ(0, api.VerifyPIN(api.m_csVerifiedPin.c_str()));
    EXPECT_EQ(3u, triesLeft());
    EXPECT_EQ(static_cast<long>(SAR_PIN_INCORRECT), api.VerifyPIN("7777"));
    EXPECT_EQ("", api.m_csVerifiedPin);
    EXPECT_EQ(2u, triesLeft());
    // The last try locks: 8199.
    ui.AnswerText("222");
    EXPECT_EQ(GMKEY_PIN_WRONG, api.VerifyPIN(""));
    ui.AnswerText("333");
    EXPECT_EQ(GMKEY_PIN_LOCKED, api.VerifyPIN(""));
    EXPECT_EQ(0u, triesLeft());
    std::vector<std::string> boxes;
    for (const auto& r : ui.Shown())
        if (r.kind == vort::ui::kMessageBox) boxes.push_back(r.text);
    EXPECT_EQ((std::vector<std::string>{"密码错误！仅剩余2次！", "密码错误！仅剩余2次！", "密码错误！仅剩余2次！",
                                        "密码错误！仅剩余1次！", "密码错误！仅剩余0次！"}),
              boxes);
    EXPECT_EQ("请输入PIN码", ui.Shown().at(1).caption) << "the web control's form of the PIN dialog";
    EXPECT_EQ("202", ui.Shown().at(1).Field("resource"));
    EXPECT_EQ("用户PIN码", ui.Shown().at(1).Field("label"));
    EXPECT_EQ("确定", ui.Shown().at(1).Field("ok"));
}

TEST_F(KeyctlSkfTest, DigestSignDigestAndSign) {
    Holder h = Key("key1", "SN1", "C1");
    ASSERT_FALSE(h.signDer.empty());
    GM_KeyApi api;
    ASSERT_EQ(0, Load(api, "skfsoft", "SKF_APP_VORT.dll"));
    BYTE rs[64];
    EXPECT_EQ(GMKEY_NOT_OPEN, api.SignDigest(rs, 32, rs));
    ASSERT_EQ(0, api.LoginByCert(B64(h.signDer).c_str()));
    EXPECT_EQ(-1, api.SignDigest(nullptr, 32, rs));
    EXPECT_EQ(-1, api.SignDigest(rs, 0, rs));
    ASSERT_EQ(0, api.VerifyPIN("12345678"));
    X509Ptr cert = ReadPem(h.signPem);
    std::vector<uint8_t> msg{'d', 'a', 't', 'a'};
    BYTE e[32];
    ULONG elen = 0;
    ASSERT_EQ(0, api.Digest(msg.data(), 4, e, &elen));
    ASSERT_EQ(32u, elen);
    EXPECT_EQ(-1, api.Digest(nullptr, 4, e, &elen));
    // A signature of the digest verifies in OpenSSL as an SM2 signature of the data with the
    // default user ID: the digest is SM3(Z ‖ data).
    ASSERT_EQ(0, api.SignDigest(e, 32, rs));
    EXPECT_TRUE(OpenSslVerify(X509_get0_pubkey(cert.get()), msg, std::vector<uint8_t>(rs, rs + 64)));
    ULONG len = 0;
    ASSERT_EQ(0, api.Sign(msg.data(), 4, rs, &len));
    EXPECT_TRUE(OpenSslVerify(X509_get0_pubkey(cert.get()), msg, std::vector<uint8_t>(rs, rs + 64)));
}

// PrvKeyDecrypt opens OpenSSL's SM2 ciphertext through the extension where the driver carries
// it, through SKF_ExtECCDecrypt where it does not, and never through a missing entry point.
TEST_F(KeyctlSkfTest, PrvKeyDecryptWithAndWithoutTheExtension) {
    Holder h = Key("key1", "SN1", "C1");
    ASSERT_FALSE(h.encDer.empty());
    X509Ptr enc = ReadPem(h.encPem);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, X509_get0_pubkey(enc.get()), nullptr);
    const uint8_t key[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    uint8_t ct[256];
    size_t ctLen = sizeof ct;
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, ct, &ctLen, key, sizeof key));
    EVP_PKEY_CTX_free(ctx);
    // DER SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING cipher } -> blob.
    std::vector<uint8_t> blobBuf(sizeof(ECCCIPHERBLOB) + 64, 0);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(blobBuf.data());
    size_t pos = (ct[1] & 0x80) ? 2 + (ct[1] & 0x7F) : 2;  // SEQUENCE header
    auto take = [&](std::vector<uint8_t>& v) {
        size_t l = ct[pos + 1];
        v.assign(ct + pos + 2, ct + pos + 2 + l);
        pos += 2 + l;
    };
    std::vector<uint8_t> x, y, hash, c2;
    take(x);
    take(y);
    take(hash);
    take(c2);
    while (x.size() > 32) x.erase(x.begin());
    while (y.size() > 32) y.erase(y.begin());
    memcpy(blob->XCoordinate + 64 - x.size(), x.data(), x.size());
    memcpy(blob->YCoordinate + 64 - y.size(), y.data(), y.size());
    memcpy(blob->HASH, hash.data(), 32);
    blob->CipherLen = static_cast<ULONG>(c2.size());
    memcpy(blob->Cipher, c2.data(), c2.size());

    for (const char* name : {"SKF_APP_VORT.dll", "mtoken_gm3000.DLL"}) {
        GM_KeyApi api;
        ASSERT_EQ(0, Load(api, std::string(name) == "SKF_APP_VORT.dll" ? "skfsoft" : "skfsoft_noext", name));
        ASSERT_EQ(0, api.LoginByCert(B64(h.signDer).c_str()));
        ASSERT_EQ(0, api.VerifyPIN("12345678"));
        BYTE out[64] = {};
        ULONG outLen = sizeof out;
        ASSERT_EQ(0, api.PrvKeyDecrypt(0x100, blob, out, &outLen)) << name;
        ASSERT_EQ(32u, outLen);
        EXPECT_EQ(0, memcmp(out, key, 32)) << name;
        // With neither decryption entry point bound, the call is refused, not made.
        api.m_pSKF_PrvKeyDecrypt = nullptr;
        api.m_pSKF_ExtECCDecrypt = nullptr;
        outLen = sizeof out;
        EXPECT_EQ(GMKEY_FUNCTION_MISSING, api.PrvKeyDecrypt(0x100, blob, out, &outLen));
    }
}

TEST_F(KeyctlSkfTest, GetSealKeepsTextAndBytes) {
    Holder h = Key("key1", "SN1", "C1");
    ASSERT_FALSE(h.signDer.empty());
    const std::string bin = std::string("ab\0cd", 5);
    vort::test::WriteFileBytes(root() / "seal.bin", bin);
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "file", "add", "key1", "APP", "seal1", "--in",
                       (root() / "seal.bin").string()}));
    GM_KeyApi api;
    ASSERT_EQ(0, Load(api, "skfsoft", "SKF_APP_VORT.dll"));
    ASSERT_EQ(0, api.LoginByCert(B64(h.signDer).c_str()));
    char names[32] = {};
    long len = sizeof names, count = 0;
    ASSERT_EQ(0, api.GetSESCount(names, &len, &count));
    EXPECT_STREQ("seal1|", names);
    ASSERT_EQ(0, api.GetSeal("seal1"));
    EXPECT_EQ("ab", api.m_csSealText);
    EXPECT_EQ(5, api.m_lSealDataLen);
    EXPECT_EQ(bin, std::string(api.m_SealData.begin(), api.m_SealData.end()));
    EXPECT_EQ(-1, api.GetSeal("seal"));
}

// With the user's "logfile" set, the login's lines go to keyctl's log in its format; no PIN.
TEST_F(KeyctlSkfTest, LoginByCertWritesTheLogWithoutThePin) {
    Holder h = Key("key1", "SN1", "C1");
    ASSERT_FALSE(h.signDer.empty());
    const std::string path = (root() / "keyctl.log").string();
    ASSERT_NO_FATAL_FAILURE(keyctl_test::SetLogFile(path));
    keyctl::FileLogger::Instance().ReadSwitch();  // the module reads it at load

    GM_KeyApi api;
    ASSERT_EQ(0, Load(api, "skfsoft", "SKF_APP_VORT.dll"));
    ASSERT_EQ(0, api.LoginByCert(B64(h.signDer).c_str()));
    EXPECT_EQ(0, api.VerifyPIN("12345678"));
    keyctl::FileLogger::Instance().ReadSwitch();

    const std::string log = vort::test::ReadFileBytes(path);
    std::vector<std::string> texts;
    for (size_t start = 0; start < log.size();) {
        size_t end = log.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string line = log.substr(start, end - start);
        start = end + 1;
        size_t tagAt = line.find("\t\t\tTAG\t\t\tWARN\t\t\t");
        ASSERT_EQ(tagAt, 19u) << line;
        texts.push_back(line.substr(tagAt + 16));
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[0].rfind("Login line=", 0) == 0 && texts[0].ends_with(" SKF_GetDevInfo start ")) << texts[0];
    EXPECT_TRUE(texts[1].rfind("Login line=", 0) == 0 && texts[1].ends_with(" Login return =0")) << texts[1];
    EXPECT_EQ(log.find("12345678"), std::string::npos) << "no PIN in the log";
}
