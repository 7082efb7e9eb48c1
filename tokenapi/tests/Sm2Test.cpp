// SM2 login and operations on the software SKF token: certificates from the key, signatures that
// OpenSSL verifies, the four envelopes and their readers, PIN failures and the debug log.
#include "TokenApiTestUtil.h"

#include "tokenapi/CDlg_SelectCert.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"
#include "vort/ui/UiService.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace tokenapi_test;
using namespace skfsoft::testkit;
using vort::ui::DialogAnswer;

namespace {

// Before each test the token is provisioned with a manager key (SN-MGR, name CM) and a user key
// (SN-USR, name CU), both with the PIN 12345678. keys_ keeps the certificates that were put on
// them, so a test compares what the library returns with the known input.
class Sm2Test : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        // ReadLog looks for tokenapidebug.log in this directory, so it has to exist before the
        // first library call that may log.
        std::filesystem::create_directories(root() / "drive_d");
        keys_ = InstallSoftKeys(root());
        // A fatal failure in SetUp keeps the test body from running, so no test works with an
        // empty certificate.
        ASSERT_FALSE(keys_.manager.signDer.empty());
    }
    // Init with the PIN and Login without the dialog on the manager key.
    void Open(CUSBKeyInterface& k) {
        // The serial and the option are set first because Init and Login work from them. A failing
        // ASSERT leaves only this helper: the failure is recorded, but the calling test goes on.
        k.SetMNGKeySN("SN-MGR");
        k.SetLoginOption(false);
        ASSERT_EQ(0, k.Init("12345678", true));
        ASSERT_EQ(0, k.Login());
    }
    SoftKeys keys_;
};

}  // namespace

// SN-MGR is named as the manager key and Init gets false, so the login must settle on the other
// key, SN-USR. Both ways of choosing the certificate, silent and by dialog, have to end in the
// same state.
TEST_F(Sm2Test, LoginReadsBothCertificatesAndTheKeySerial) {
    for (bool dialog : {false, true}) {
        CUSBKeyInterface k;
        CUSBKeyInterfaceTestAccess a{k};
        k.SetMNGKeySN("SN-MGR");
        k.SetLoginOption(dialog);
        ASSERT_EQ(0, k.Init("12345678", false));
        vort::ui::ScriptedUiScope ui;
        // Queued before Login, which shows the dialog and needs the answer while it runs. In the
        // silent pass the answer stays unused, and the count of shown dialogs must be 0.
        ui.Answer(DialogAnswer::Button(IDOK));
        ASSERT_EQ(0, k.Login()) << dialog;
        EXPECT_EQ(Base64(keys_.user.signDer), k.GetSignCert());
        EXPECT_EQ(Base64(keys_.user.encDer), k.GetEncCert());
        EXPECT_STREQ("SN-USR", k.GetUSBKeySN());
        EXPECT_STREQ("CU", k.GetSignCertCN());
        EXPECT_STREQ("CU", k.GetEncCertCN());
        EXPECT_STREQ("1.2.156.10197.1.501", k.GetSignAlgo());
        EXPECT_EQ(1, a.KeyType());
        EXPECT_EQ(dialog ? 1u : 0u, ui.Shown().size());
        if (dialog) ASSERT_EQ(1u, ui.Shown()[0].items.size()) << "one row: the signing certificate";
        // Adds one table entry so that the checks after Exit have something that can survive: the
        // count must still be 1.
        k.AddUSBKeyType("T", "SKF_APP_VORT.dll", "Key");
        k.Exit();
        EXPECT_STREQ("", k.GetUSBKeySN());
        EXPECT_STREQ("", k.GetEncCert());
        EXPECT_STREQ("", k.GetSignAlgo());
        EXPECT_EQ(nullptr, a.Api());
        // The texts, the key-type table, the option, the family and the manager serial survive.
        EXPECT_STREQ("CU", k.GetEncCertCN());
        EXPECT_STREQ("CU", k.GetSignCertCN());
        EXPECT_EQ(1, a.KeyTypeCount());
        EXPECT_EQ(1, a.KeyType());
        EXPECT_EQ("SN-MGR", a.MngKeySN());
    }
}

TEST_F(Sm2Test, SilentFillReturnsTheEncryptionExportStatus) {
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    k.SetMNGKeySN("SN-MGR");
    ASSERT_EQ(0, k.Init("12345678", true));
    CDlg_SelectCert dlg(nullptr, 0, 0);
    // The dialogs only borrow the wrapper that k holds. k is declared before them and so is
    // destroyed after them, which keeps the pointer valid for their whole life.
    dlg.SetSKFApi(a.Api());
    dlg.SetKeyType(1);
    EXPECT_EQ(0, dlg.SM2_InitListData(false));
    auto rec = std::make_unique<_tagCERT_OBJECT>();
    dlg.GetSignCertObject(rec.get());
    EXPECT_EQ(keys_.manager.signDer, std::vector<uint8_t>(rec->pbDer, rec->pbDer + rec->lDerLen));
    // The signing export fails (the driver's code, once): the silent fill closes the container,
    // goes on, and reports the encryption export's status, which then finds no container open.
    ASSERT_EQ(0, Prov({"--dir", (root() / "skfsoft").string(), "fault", "add", "SKF_ExportCertificate", "0x0A000005",
                       "1"}));
    // A new dialog is used because dlg already holds the certificate of the successful fill.
    CDlg_SelectCert failing(nullptr, 0, 0);
    failing.SetSKFApi(a.Api());
    failing.SetKeyType(1);
    // GMKEY_NOT_OPEN instead of the injected 0x0A000005 shows that the second export's status
    // replaces the first one's.
    EXPECT_EQ(GMKEY_NOT_OPEN, failing.SM2_InitListData(false));
    ASSERT_EQ(0, Prov({"--dir", (root() / "skfsoft").string(), "fault", "clear"}));
    // Without a wrapper nothing is open.
    CDlg_SelectCert none(nullptr, 0, 0);
    EXPECT_EQ(GMKEY_NOT_OPEN, none.SM2_InitListData(false));
}

TEST_F(Sm2Test, SignaturesVerifyInOpenSsl) {
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    Open(k);
    // 16 + 5000 = 5016 bytes, so the data doesn't fit in one 4,096-byte buffer.
    const std::string data = "message to sign " + std::string(5000, 'x');  // beyond 4 KB
    int32_t len = 0;
    ASSERT_EQ(0, a.SignData(data, nullptr, &len));
    // An SM2 signature is r and s of 32 bytes each. Its 64 bytes make 22 Base64 groups, the last
    // one padded: 22 * 4 = 88 characters.
    EXPECT_EQ(88, len) << "a null output gives only the length";
    // One more than the 88 characters and zero-filled, so the text is always terminated when it is
    // read as a C string below.
    std::vector<char> sig(89, 0);
    ASSERT_EQ(0, a.SignData(data, sig.data(), &len));
    ASSERT_EQ(88, len);
    X509Ptr cert = ReadPem(keys_.manager.signPem);
    // The key is borrowed from cert and must not be freed; it is valid as long as cert lives.
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    EXPECT_TRUE(OpenSslVerify(pub, std::vector<uint8_t>(data.begin(), data.end()), Unbase64(sig.data())));

    const std::string pem = Pem(keys_.manager.signDer);
    EXPECT_EQ(0, a.VerifySign(data, sig.data(), pem.c_str()));
    std::string altered = data;
    // Flips the lowest bit of one byte, turning the second 's' of "message" into 'r'. The length
    // stays the same, so only the digest can reveal the change.
    altered[3] ^= 1;
    EXPECT_NE(0, a.VerifySign(altered, sig.data(), pem.c_str()));
    // Text that can't be read as a certificate has its own code, -1, while the altered message
    // above is only required to give something other than 0.
    EXPECT_EQ(-1, a.VerifySign(data, sig.data(), "no certificate"));
    // A signature made by OpenSSL verifies too.
    CertSpec s;
    s.sm2 = true;
    s.dn = {{"CN", "other"}};
    // This key was never on the token, so the check can succeed only with the public key from the
    // certificate passed in.
    const Issued other = MakeCert(s);
    std::vector<uint8_t> rs;
    ASSERT_TRUE(OpenSslSign(other.key.get(), std::vector<uint8_t>(data.begin(), data.end()), rs));
    EXPECT_EQ(0, a.VerifySign(data, Base64(rs).c_str(), Pem(other.der).c_str()));
}

// All envelopes are addressed to the manager's encryption certificate, since that is the key Open
// logs in to and the readers decrypt with. The writers take the recipient in different forms: PEM,
// bare Base64 of the DER, or Base64 of the public point.
TEST_F(Sm2Test, EnvelopesRoundTrip) {
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    Open(k);
    const std::string encPem = Pem(keys_.manager.encDer);
    X509Ptr encCert = ReadPem(keys_.manager.encPem);
    const std::vector<uint8_t> point = CertPublicPoint(encCert.get());
    // 0x04 marks an uncompressed point; X and Y of 32 bytes each follow, 65 bytes in all.
    std::vector<uint8_t> uncompressed = {0x04};
    uncompressed.insert(uncompressed.end(), point.begin(), point.end());
    const std::string pubKey = Base64(uncompressed);
    const std::string bare = Base64(keys_.manager.encDer);
    // writer and reader are the numbers that Enc and Dec of the access struct take; writers 0 and
    // 1 share reader 0. The lengths lie on and next to the block limits, where padding mistakes
    // show.
    struct Case {
        const char* why;
        int writer, reader;
        size_t len;
        std::string key;
    } cases[] = {
        {"session envelope, 15 bytes", 0, 0, 15, encPem},
        {"session envelope, 16 bytes", 0, 0, 16, encPem},
        {"session envelope, 32 bytes", 0, 0, 32, encPem},
        {"by public key, 15 bytes", 1, 0, 15, pubKey},
        {"by public key, 16 bytes: padded as well", 1, 0, 16, pubKey},
        {"by public key, 32 bytes", 1, 0, 32, pubKey},
        {"by public key, 2000 bytes: beyond the old 1,024-byte capacity", 1, 0, 2000, pubKey},
        {"SW envelope, 33 bytes", 2, 2, 33, bare},
        {"SW envelope, 64 bytes", 2, 2, 64, bare},
        {"SM4 envelope, 1 byte", 3, 3, 1, encPem},
        {"SM4 envelope, 17 bytes", 3, 3, 17, encPem},
    };
    for (const Case& c : cases) {
        std::string data;
        // The letters repeat every 26 bytes, not every 16, so neighbouring cipher blocks differ
        // ('a', 'q', 'g' come first) and a swapped or repeated block would be noticed. There are
        // no zero bytes that could pass for padding.
        for (size_t i = 0; i < c.len; ++i) data += static_cast<char>('a' + i % 26);
        std::string env, plain;
        ASSERT_EQ(0, a.Enc(c.writer, data, env, c.key.c_str())) << c.why;
        const std::vector<std::string> parts = Parts(env);
        EXPECT_EQ(1024u, parts[0].size()) << c.why;
        if (c.writer <= 1) EXPECT_EQ("sign", parts[1]) << c.why;
        // These writers store the plaintext length in decimal, because part 3 is longer than the
        // data and its size alone doesn't give the length.
        if (c.writer >= 2) EXPECT_EQ(std::to_string(c.len), parts[1]) << c.why;
        // Rounds up to whole units of 32: 33 bytes give 64 / 32 = 2 units, or 64 bytes, and 64
        // bytes give 95 / 32 = 2 units as well, so an exact multiple gets no extra unit.
        if (c.writer == 2) EXPECT_EQ((c.len + 31) / 32 * 32, parts[2].size()) << c.why;
        // The part grows by a fixed 128 bytes whatever the block count: 1 byte gives 129 and 17
        // bytes give 145.
        if (c.writer == 3) EXPECT_EQ(c.len + 128, parts[2].size()) << c.why;
        ASSERT_EQ(0, a.Dec(c.reader, env, plain)) << c.why;
        EXPECT_EQ(data, plain) << c.why;
        ASSERT_EQ(0, a.Dec(c.reader, env, plain, false)) << c.why;
        EXPECT_EQ(std::to_string(c.len), plain) << "a null output gives only the length: " << c.why;
    }
    // An envelope whose container is cut fails before the key is opened.
    std::string plain;
    // Decodes to three characters, while the container starts with a 30-character header of three
    // lengths.
    EXPECT_EQ(-1, a.Dec(0, Base64({'0', '0', '0'}), plain));
    EXPECT_EQ(-1, a.Enc(0, "x", plain, "not a certificate"));
}

// The SM4 envelope for a certificate whose key OpenSSL holds: part 1 opens with OpenSSL SM2 and
// its key opens part 3 with OpenSSL SM4-ECB.
TEST_F(Sm2Test, Sm4EnvelopeOpensWithOpenSsl) {
    // The recipient's private key is in the test's hands and not on the token, so the envelope is
    // checked without the library's own reader.
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    Open(k);
    CertSpec s;
    s.sm2 = true;
    s.dn = {{"CN", "recipient"}};
    // Bits 2 and 3 of key usage, key and data encipherment, which mark an encryption certificate.
    s.keyUsage = 0x30;
    const Issued r = MakeCert(s);
    std::string env;
    ASSERT_EQ(0, a.Enc(3, "Z", env, Pem(r.der).c_str()));
    const std::vector<std::string> parts = Parts(env);
    // One byte of data plus 128. The first 16 are the cipher block and the remaining 113 must be
    // zero.
    ASSERT_EQ(129u, parts[2].size());
    EXPECT_EQ(std::string(113, '\0'), parts[2].substr(16)) << "one cipher block, then zero bytes";
    std::vector<uint8_t> key;
    const auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(parts[0].data());
    // SM2 encryption keeps the length of its input, so 16 here is the size of the wrapped SM4 key.
    ASSERT_EQ(16u, blob->CipherLen);
    ASSERT_TRUE(OpenSslDecrypt(r.key.get(), BlobToOpenSslCipher(blob), key));
    ASSERT_EQ(16u, key.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(1, EVP_DecryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr));
    // The block is filled up with zeros, not PKCS#7. With padding left on, EVP_DecryptUpdate would
    // hold back this last block and out would stay empty.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    unsigned char out[32] = {};
    int n = 0;
    ASSERT_EQ(1, EVP_DecryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(parts[2].data()), 16));
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ('Z', out[0]);
    EXPECT_EQ(std::string(15, '\0'), std::string(reinterpret_cast<char*>(out) + 1, 15));
}

TEST_F(Sm2Test, WrongAndLockedPin) {
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    vort::ui::ScriptedUiScope ui;
    k.SetMNGKeySN("SN-MGR");
    EXPECT_EQ(static_cast<int32_t>(SAR_PIN_INCORRECT), k.Init("000000", true));
    EXPECT_EQ(nullptr, a.Api()) << "a failed Init leaves the object closed";
    EXPECT_EQ("", a.Pin());
    Open(k);
    // Pin() refers to the PIN the object keeps, so this replaces the good one after a successful
    // login. The following operations then fail on the stored value.
    a.Pin() = "000000";
    int32_t len = 0;
    EXPECT_EQ(static_cast<int32_t>(SAR_PIN_INCORRECT), a.SignData("x", nullptr, &len));
    EXPECT_EQ("", a.Pin()) << "a wrong PIN is forgotten";
    EXPECT_EQ(static_cast<int32_t>(SAR_PIN_INCORRECT), a.SignData("x", nullptr, &len));
    // The retry limit is 3 by default in InstallSoftKeys, so the number of attempts matters:
    // another wrong one after Open would bring SAR_PIN_LOCKED forward.
    a.Pin() = "111111";
    EXPECT_EQ(static_cast<int32_t>(SAR_PIN_LOCKED), a.SignData("x", nullptr, &len));
    const auto shown = ui.Shown();
    // Opening the key in Init reports a wrong PIN by its code only; the operations show the messages.
    ASSERT_EQ(3u, shown.size());
    EXPECT_EQ("PIN码输入错误!", shown[0].text);
    EXPECT_EQ("PIN码输入错误!", shown[1].text);
    EXPECT_EQ("设备锁死!", shown[2].text);
}

// The inner scope destroys the object before the log is read, so whatever it writes up to its end
// is in the file.
TEST_F(Sm2Test, DebugLogHoldsTheStepsAndNeverThePin) {
    {
        CUSBKeyInterface k;
        CUSBKeyInterfaceTestAccess a{k};
        Open(k);
        int32_t len = 0;
        ASSERT_EQ(0, a.SignData("data", nullptr, &len));
        std::string env, plain;
        ASSERT_EQ(0, a.Enc(0, "secret plain text", env, Pem(keys_.manager.encDer).c_str()));
        ASSERT_EQ(0, a.Dec(0, env, plain));
    }
    const std::string log = ReadLog(root());
    // Each text is searched for separately, so their order in the log isn't checked. The leading
    // ">>" ties a match to the start of a logged text.
    for (const char* line : {">>Login", ">>DlgSelCert.SM2_InitListData(false)", ">>DlgSelCert.SM2_InitListData(false) = 0",
                             ">>m_csCertCN = CM", ">>调用Base64Encode返回值 = 0", ">>调用GetCertExternItem返回值 = 0",
                             ">>GetKeySN", ">>m_csKeySN = SN-MGR", ">>bIsNeedPwd = 1", ">>SM2_Login返回值 = 0",
                             ">>调用pSKFApi->Sign返回值=0", ">>SM2_SignData返回值=0", ">>调用pSKFApi->GenExpSessKey返回值=0",
                             ">>调用EvpTools.Decode返回值=0", ">>调用pSKFApi->sysDecrypt返回值=0"})
        EXPECT_NE(std::string::npos, log.find(line)) << line;
    // A line: time, seven blanks, tag, " on line ", number, four tabs, ">>", text.
    EXPECT_NE(std::string::npos, log.find("       SM2_SignData on line ")) << log.substr(0, 300);
    EXPECT_NE(std::string::npos, log.find("\t\t\t\t>>SM2_SignData返回值=0"));
    // Open used this PIN, and the plaintext below went through both Enc and Dec, so a leak at any
    // of those steps would be found here.
    EXPECT_EQ(std::string::npos, log.find("12345678"));
    EXPECT_EQ(std::string::npos, log.find("secret plain text"));
}
