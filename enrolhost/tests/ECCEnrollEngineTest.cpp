// The SM2 enrollment engine over the software SKF token installed as a vendor driver: key types,
// the log-on signature (checked by OpenSSL as SM2 with SM3 and the user ID 1234567812345678),
// decryption of data OpenSSL encrypted to a certificate, key administration, certificate export,
// the PKCS#11 key serial through the slot-renumbering module, and the small settings.
#include "enrolhost/QORECCEnroll.h"

#include "enrolhost/EnrollUtil.h"
#include "enrolhost/UsbKeyAdmin.h"
#include "enrolhost/skf/SKF_HandlerImp.h"
#include "SkfHandlerTestSupport.h"
#include "SkfTestKit.h"
#include "testsupport/SoftHsm.h"
#include "testsupport/TestPki.h"
#include "vort/ui/UiService.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

using namespace skfsoft::testkit;
using QORIPC::CQORECCEnroll;

namespace {

constexpr const char* kPin = enrolhost::test::kSkfPin;
constexpr const char16_t* kUserId = u"MTIzNDU2NzgxMjM0NTY3OA";
constexpr uint32_t kNoHandler = 0x80002003;
constexpr uint32_t kLoginFailed = 0x80002007;

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::vector<uint8_t> FromBase64(const std::u16string& text) {
    enrolhost::CBase64Coder coder;
    uint32_t n = 0;
    const uint8_t* p = coder.Decode(text.c_str(), &n);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

std::string ToBase64(const std::vector<uint8_t>& bytes) {
    enrolhost::CBase64Coder coder;
    const char16_t* t = coder.Encode(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return t ? std::string(t, t + std::char_traits<char16_t>::length(t)) : std::string();
}

// The certificate's serial number in upper-case hexadecimal as its DER integer holds it (a zero
// byte ahead of a top bit), by OpenSSL.
std::u16string CertSerial(const std::vector<uint8_t>& der) {
    const uint8_t* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    BIGNUM* bn = x ? ASN1_INTEGER_to_BN(X509_get_serialNumber(x.get()), nullptr) : nullptr;
    char* hex = bn ? BN_bn2hex(bn) : nullptr;
    std::string out = hex ? hex : "";
    OPENSSL_free(hex);
    if (out.size() % 2) out.insert(0, "0");
    if (!out.empty() && std::stoi(out.substr(0, 1), nullptr, 16) >= 8) out.insert(0, "00");
    BN_free(bn);
    return Wide(out);
}

// OpenSSL's verdict on a DER SM2 signature over msg: SM3 with the Z value of the user ID.
bool VerifySm2Der(const std::string& certPem, const std::string& msg, const std::vector<uint8_t>& der) {
    X509Ptr cert = ReadPem(certPem);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, X509_get0_pubkey(cert.get()), nullptr);
    bool ok = false;
    if (md && pctx && EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) == 1) {
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, X509_get0_pubkey(cert.get())) == 1 &&
             EVP_DigestVerify(md, der.data(), der.size(), reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) == 1;
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// OpenSSL SM2-encrypts a 16-byte key to the certificate and SM4-ECB (PKCS#7 padding) encrypts
// the text under it: the two Base64 texts DecryptData takes.
struct Ciphertext {
    std::u16string key, data;
};
Ciphertext EncryptFor(const std::string& certPem, const std::string& text) {
    uint8_t sessionKey[16];
    RAND_bytes(sessionKey, sizeof sessionKey);
    X509Ptr cert = ReadPem(certPem);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, X509_get0_pubkey(cert.get()), nullptr);
    std::vector<uint8_t> wrapped(256);
    size_t n = wrapped.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx) != 1 ||
        EVP_PKEY_encrypt(ctx, wrapped.data(), &n, sessionKey, sizeof sessionKey) != 1)
        n = 0;
    EVP_PKEY_CTX_free(ctx);
    wrapped.resize(n);
    std::vector<uint8_t> data(text.size() + 16);
    int a = 0, b = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, sessionKey, nullptr);
    EVP_EncryptUpdate(c, data.data(), &a, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
    EVP_EncryptFinal_ex(c, data.data() + a, &b);
    EVP_CIPHER_CTX_free(c);
    data.resize(static_cast<size_t>(a + b));
    return {Wide(ToBase64(wrapped)), Wide(ToBase64(data))};
}

// The key-certificate dialog as the tests answer it: the entry of a key name and device, its
// signing (kind 0) or encryption (1) certificate; or cancel when no key name is set.
struct Choice {
    int calls = 0;
    uint16_t offered = 0;   // the kind the engine asked for
    size_t listed = 0;      // entries in the list
    std::string keyName, device, container;  // an empty container: the device's first
    int32_t certKind = 0;
};
Choice g_choice;

int ChooseScripted(const std::u16string&, uint16_t kind, std::vector<SKFCertEntry>& list, int32_t sel[3],
                   enrolhost::CCertificate& chosen) {
    ++g_choice.calls;
    g_choice.offered = kind;
    g_choice.listed = list.size();
    for (size_t i = 0; i < list.size() && !g_choice.keyName.empty(); ++i) {
        if (list[i].strKeyName != g_choice.keyName || list[i].strDeviceName != g_choice.device) continue;
        if (!g_choice.container.empty() && list[i].Containers.at(0).strContainerName != g_choice.container) continue;
        sel[0] = static_cast<int32_t>(i);
        sel[1] = 0;
        sel[2] = g_choice.certKind;
        SKFContainerCerts& certs = list[i].Containers.at(0);
        chosen.Attach((g_choice.certKind == 0 ? certs.SignCert : certs.EncCert).GetContext());
        return IDOK;
    }
    return IDCANCEL;
}

class EccEnrollEngineTest : public enrolhost::test::SkfHandlerTestBase {
protected:
    void SetUp() override {
        SkfHandlerTestBase::SetUp();
        QORIPC::USBKeyTypeList::Instance().Clear();
        QORIPC::CurrentKeyName().clear();
        g_choice = Choice{};
        dialog_ = CSKF_HandlerImp::s_pfnChooseCert;
        CSKF_HandlerImp::s_pfnChooseCert = ChooseScripted;
    }
    void TearDown() override {
        CSKF_HandlerImp::s_pfnChooseCert = dialog_;
        QORIPC::USBKeyTypeList::Instance().Clear();
        QORIPC::CurrentKeyName().clear();
        SkfHandlerTestBase::TearDown();
    }
    static void Register(CQORECCEnroll& e, const std::u16string& name, const std::u16string& driver = u"SKF_APP_VORT.dll") {
        e.AddUSBKeyType(u"SM2", name, u"SKF_Handler.dll", driver, kUserId);
    }
    // The engine on key name "KeyA" of the token driver with the user PIN kept.
    void Ready(CQORECCEnroll& e, const std::u16string& app = u"APP") {
        Register(e, u"KeyA");
        ASSERT_EQ(0u, e.SetUSBKeyType(app, u"SM2", u"KeyA", 1));
        ASSERT_EQ(0u, e.SetPin(Wide(kPin)));
    }
    CSKF_HandlerImp::CertChooser dialog_ = nullptr;
    std::filesystem::path Containers(const std::string& dev, const std::string& app = "APP") {
        return tokens_ / dev / "apps" / app / "containers";
    }
};

// ---- Log-on signature ---------------------------------------------------------------------------------

TEST_F(EccEnrollEngineTest, LogOnSignsOnTheChosenKeyWhatOpenSslVerifies) {
    Holder a = Key("key1", "C1", 1), b = Key("key2", "C1", 2);
    CQORECCEnroll e;
    Register(e, u"KeyA");
    Register(e, u"KeyB");
    g_choice.keyName = "KeyB";
    g_choice.device = "key2";

    // The random text goes to the key in GBK ("登录" is B5 C7 C2 BC), without a terminating zero.
    std::u16string signature = u"untouched";
    {
        vort::ui::ScriptedUiScope ui;
        ui.AnswerText(kPin);  // the PIN dialog of the log-in
        ASSERT_EQ(0u, e.GetSignedData(u"登录abc", signature));
        ASSERT_EQ(1u, ui.Shown().size());
        EXPECT_EQ("204", ui.Shown()[0].Field("resource"));
    }
    EXPECT_EQ(1, g_choice.calls);
    EXPECT_EQ(1, g_choice.offered) << "signing certificates only";
    EXPECT_EQ(4u, g_choice.listed) << "both devices under each of the two key names";
    const std::vector<uint8_t> der = FromBase64(signature);
    EXPECT_EQ(std::string::npos, std::string(signature.begin(), signature.end()).find_first_of("\r\n"));
    EXPECT_TRUE(VerifySm2Der(b.signPem, "\xB5\xC7\xC2\xBC" "abc", der));
    EXPECT_FALSE(VerifySm2Der(a.signPem, "\xB5\xC7\xC2\xBC" "abc", der));
    EXPECT_FALSE(VerifySm2Der(b.signPem, std::string("\xB5\xC7\xC2\xBC" "abc", 8), der));

    std::u16string name, cert;
    EXPECT_EQ(0u, e.GetUSBKeyName(name));
    EXPECT_EQ(u"KeyB", name);
    ASSERT_EQ(0u, e.GetSignedCert(cert));
    EXPECT_EQ(b.signDer, FromBase64(cert));
    EXPECT_EQ(0u, e.GetErrorCode());

    // Cancelling the choice: code 1, nothing signed, the text stays.
    g_choice.keyName.clear();
    signature = u"untouched";
    EXPECT_EQ(1u, e.GetSignedData(u"abc", signature));
    EXPECT_EQ(1u, e.GetErrorCode());
    EXPECT_EQ(u"untouched", signature);
}

TEST_F(EccEnrollEngineTest, WithoutAKeyTypeNothingIsAskedAndTheCodeIs80002003) {
    Key("key1", "C1");
    const std::filesystem::path debugFile = root() / "drive_d" / "enrolhost.log";
    vort::test::WriteFileBytes(debugFile, "");
    CQORECCEnroll e;
    vort::ui::ScriptedUiScope ui;
    std::u16string out = u"untouched";
    EXPECT_EQ(kNoHandler, e.GetSignedData(u"abc", out));
    EXPECT_EQ(kNoHandler, e.GetErrorCode());
    const std::string lines = vort::test::ReadFileBytes(debugFile);
    EXPECT_NE(std::string::npos, lines.find("QORIPC::CQORECCEnroll::GetSignedData")) << lines;
    EXPECT_NE(std::string::npos, lines.find("2147491843")) << lines;
    EXPECT_EQ(u"untouched", out);
    EXPECT_EQ(0, g_choice.calls);
    EXPECT_TRUE(ui.Shown().empty());

    // Every operation that needs the key answers the same way.
    const struct {
        const char* what;
        uint32_t code;
    } cases[] = {
        {"SetUSBKeyType of an unknown key", e.SetUSBKeyType(u"", u"SM2", u"Nobody", 1)},
        {"SetPin", e.SetPin(u"1234")},
        {"GetPin", e.GetPin(out)},
        {"GetSignedCert", e.GetSignedCert(out)},
        {"GetLogMsg", e.GetLogMsg(out)},
        {"OpenKey", e.OpenKey(u"C1", 0)},
        {"DecryptData", e.DecryptData(u"01", QORIPC::kSgdSm4Ecb, u"AA==", u"AA==", out)},
        {"ExportCert", e.ExportCert(1, out, 0)},
        {"FormatUSBKey", e.FormatUSBKey()},
        {"DelContainer", e.DelContainer(u"C1")},
    };
    for (const auto& c : cases) EXPECT_EQ(kNoHandler, c.code) << c.what;
    EXPECT_EQ(u"untouched", out);
    EXPECT_TRUE(ui.Shown().empty());

    // A key type cleared away resolves no more.
    Register(e, u"KeyA");
    ASSERT_EQ(0u, e.SetUSBKeyType(u"", u"SM2", u"KeyA", 1));
    e.ClearKeyType();
    EXPECT_EQ(kNoHandler, e.SetUSBKeyType(u"", u"SM2", u"KeyA", 1));
}

TEST_F(EccEnrollEngineTest, TheKeyTypeFileDecidesWhenAHandlerIsReplaced) {
    // The kept PIN tells the handlers apart: a new handler keeps none.
    auto keptPin = [](CQORECCEnroll& e) { return static_cast<CSKF_HandlerImp*>(e.m_QORUSBKEYHandler)->m_strPIN; };
    CQORECCEnroll e;
    Register(e, u"KeyA");
    ASSERT_EQ(0u, e.SetUSBKeyType(u"APP", u"SM2", u"KeyA", 1));
    ASSERT_EQ(0u, e.SetPin(u"kept"));
    // Without the file the handler stays, forced or not.
    ASSERT_EQ(0u, e.SetUSBKeyType(u"APP", u"SM2", u"KeyA", 1));
    EXPECT_EQ("kept", keptPin(e));

    const std::filesystem::path file = std::filesystem::path(enrolhost::test::SystemDir()) / "QORKeyConfig.xml";
    vort::test::WriteFileBytes(file, "<c><SM2 lib=\"SKF_Handler.dll\"><name>KeyF</name><dll>SKF_APP_VORT.dll</dll></SM2></c>");
    ASSERT_EQ(0u, e.SetUSBKeyType(u"APP", u"SM2", u"KeyF", 0));
    EXPECT_EQ("kept", keptPin(e));
    // A key the file does not know: 0, the names and the handler as they were.
    ASSERT_EQ(0u, e.SetUSBKeyType(u"APP2", u"SM2", u"Nobody", 0));
    EXPECT_EQ(u"SKF_APP_VORT.dll", e.m_strKeyDllName);
    EXPECT_EQ("kept", keptPin(e));
    std::u16string name;
    e.GetUSBKeyName(name);
    EXPECT_EQ(u"Nobody", name);
    // Forced with the file: a new handler, bound to the driver.
    ASSERT_EQ(0u, e.SetUSBKeyType(u"APP", u"SM2", u"KeyF", 1));
    EXPECT_EQ("", keptPin(e));
    EXPECT_NE(nullptr, static_cast<CSKF_HandlerImp*>(e.m_QORUSBKEYHandler)->m_hSKFDll);
    // A file that does not load: its code, and the key name still taken.
    vort::test::WriteFileBytes(file, "<c><SM2");
    EXPECT_EQ(0x10000002u, e.SetUSBKeyType(u"APP", u"SM2", u"KeyG", 1));
    EXPECT_EQ(0x10000002u, e.GetErrorCode());
    e.GetUSBKeyName(name);
    EXPECT_EQ(u"KeyG", name);
    std::filesystem::remove(file);
}

TEST_F(EccEnrollEngineTest, TheChoiceListStartsAfreshAtTheFirstKeyThatReachesIt) {
    Holder a = Key("key1", "C1");
    CQORECCEnroll e;
    Register(e, u"KeyA");
    std::u16string out;
    EXPECT_EQ(1u, e.ExportCert(1, out, 0));
    EXPECT_EQ(1u, g_choice.listed);

    // Now the first key's driver cannot be loaded: the list must not keep the earlier entries.
    QORIPC::USBKeyTypeList::Instance().Clear();
    Register(e, u"Broken", u"no_such_driver.dll");
    Register(e, u"KeyA");
    g_choice.keyName = "KeyA";
    g_choice.device = "key1";
    std::u16string signature;
    vort::ui::ScriptedUiScope ui;
    ui.AnswerText(kPin);
    ASSERT_EQ(0u, e.GetSignedData(u"abc", signature));
    EXPECT_EQ(1u, g_choice.listed);
    EXPECT_TRUE(VerifySm2Der(a.signPem, "abc", FromBase64(signature)));
}

TEST_F(EccEnrollEngineTest, SignatureFormsLengthsAndTheWrongPin) {
    Holder a = Key("key1", "C1");
    CQORECCEnroll e;
    Ready(e);
    ASSERT_EQ(0u, e.OpenKey(u"C1", 0));
    const uint8_t abc[] = {'a', 'b', 'c'};

    // Raw r||s over the three bytes, as OpenSSL checks it.
    uint8_t raw[64] = {};
    uint32_t n = sizeof raw;
    ASSERT_EQ(0u, e.P1Sign(abc, 3, raw, &n, 0));
    ASSERT_EQ(64u, n);
    EXPECT_TRUE(OpenSslVerify(X509_get0_pubkey(ReadPem(a.signPem).get()), {'a', 'b', 'c'}, {raw, raw + 64}));
    // Too little room: nothing copied, the length needed reported; an unknown format gives nothing.
    uint8_t small[8];
    memset(small, 0xEE, sizeof small);
    n = sizeof small;
    ASSERT_EQ(0u, e.P1Sign(abc, 3, small, &n, 1));
    EXPECT_GE(n, 70u);
    EXPECT_EQ(0xEE, small[0]);
    n = sizeof raw;
    ASSERT_EQ(0u, e.P1Sign(abc, 3, raw, &n, 7));
    EXPECT_EQ(0u, n);
    e.m_QORUSBKEYHandler->Close();

    // A wrong kept PIN and a wrong typed one: the log-in code becomes 0x80002007.
    ASSERT_EQ(0u, e.SetPin(u"wrong-1"));
    vort::ui::ScriptedUiScope ui;
    ui.AnswerText("wrong-2");
    EXPECT_EQ(kLoginFailed, e.OpenKey(u"C1", 0));
    EXPECT_EQ(kLoginFailed, e.GetErrorCode());
}

TEST(EccEnrollDer, IntegersStayPositiveWithTheirThirtyTwoBytes) {
    const struct {
        uint8_t r0, s0;
        size_t rLen, sLen;
    } cases[] = {{0x80, 0x7F, 33, 32}, {0x7F, 0xFF, 32, 33}, {0x01, 0x01, 32, 32}, {0xFF, 0x80, 33, 33}};
    for (const auto& c : cases) {
        uint8_t rs[64];
        memset(rs, 0x5A, sizeof rs);
        rs[0] = c.r0;
        rs[32] = c.s0;
        std::vector<uint8_t> der;
        ASSERT_EQ(0u, CQORECCEnroll::BYTE2Der(rs, der));
        // OpenSSL reads back the same two numbers.
        const uint8_t* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, sig);
        EXPECT_EQ(der.data() + der.size(), p);
        uint8_t back[64];
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), back, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), back + 32, 32);
        ECDSA_SIG_free(sig);
        EXPECT_EQ(0, memcmp(rs, back, 64));
        EXPECT_EQ(c.rLen, der[3]);
        EXPECT_EQ(c.sLen, der[4 + c.rLen + 1]);
        EXPECT_EQ(2 + 2 + c.rLen + 2 + c.sLen, der.size());
    }
}

// ---- Decryption ---------------------------------------------------------------------------------------

TEST_F(EccEnrollEngineTest, DecryptsWhatOpenSslEncryptedToTheCertificate) {
    Key("key1", "C0");
    Holder k = Key("key1", "C1");
    CQORECCEnroll e;
    Ready(e, u"");
    const std::u16string serial = CertSerial(k.encDer);
    // The software token serves SM1's identifier with SM4.
    for (uint32_t alg : {QORIPC::kSgdSm4Ecb, QORIPC::kSgdSm1Ecb}) {
        const Ciphertext c = EncryptFor(k.encPem, "\xD6\xD0\xCE\xC4 secret");  // "中文 secret" in GBK
        std::u16string plain;
        ASSERT_EQ(0u, e.DecryptData(serial, alg, c.key, c.data, plain)) << alg;
        EXPECT_EQ(u"中文 secret", plain);
        EXPECT_EQ(u"APP", e.m_strAppName);
        e.m_QORUSBKEYHandler->Close();
    }
    // Without a serial the user chooses among encryption certificates only.
    g_choice.keyName = "KeyA";
    g_choice.device = "key1";
    g_choice.container = "C1";
    g_choice.certKind = 1;
    const Ciphertext c = EncryptFor(k.encPem, "by choice");
    std::u16string plain;
    ASSERT_EQ(0u, e.DecryptData(u"", QORIPC::kSgdSm4Ecb, c.key, c.data, plain));
    EXPECT_EQ(2, g_choice.offered);
    EXPECT_EQ(2u, g_choice.listed);
    EXPECT_EQ(u"by choice", plain);
    // An unknown serial fails with the handler's code and leaves the text.
    e.m_QORUSBKEYHandler->Close();
    plain = u"untouched";
    EXPECT_EQ(SKFH_SERIAL_NOT_FOUND, e.DecryptData(u"ABCDEF", QORIPC::kSgdSm4Ecb, c.key, c.data, plain));
    EXPECT_EQ(u"untouched", plain);
}

// ---- Administration -------------------------------------------------------------------------------------

TEST_F(EccEnrollEngineTest, AdministrationOfApplicationsContainersAndCertificates) {
    Holder c1 = Key("key1", "C1");
    Holder c2 = Key("key1", "C2");
    Holder c3 = Key("key1", "C3");
    CQORECCEnroll e;
    Ready(e);

    // The current container is the engine's own: another engine does not see it.
    CQORECCEnroll other;
    ASSERT_EQ(0u, other.SetContainerName(u"elsewhere"));
    ASSERT_EQ(0u, e.OpenKey(u"C1", 0));
    ASSERT_EQ(0u, e.SetContainerName(u"C2"));
    EXPECT_EQ(u"elsewhere", other.CurrentContainerName());
    // The engine did not make C2: deleting it asks the user, and a refusal keeps it.
    vort::ui::ScriptedUiScope ui;
    ui.AnswerButton(IDNO);
    EXPECT_EQ(static_cast<uint32_t>(ERROR_CANCELLED), e.DelContainer(u""));
    EXPECT_TRUE(std::filesystem::exists(Containers("key1") / "C2"));
    ui.AnswerButton(IDYES);
    EXPECT_EQ(0u, e.DelContainer(u""));
    EXPECT_FALSE(std::filesystem::exists(Containers("key1") / "C2"));
    EXPECT_TRUE(std::filesystem::exists(Containers("key1") / "C1"));
    e.m_QORUSBKEYHandler->Close();

    // Flag 0 only selects the certificate's container; flag 1 removes it.
    ASSERT_EQ(0u, e.DeleteCertificate(CertSerial(c3.signDer), 0));
    EXPECT_EQ(u"C3", e.CurrentContainerName());
    EXPECT_TRUE(std::filesystem::exists(Containers("key1") / "C3"));
    ui.AnswerButton(IDYES);
    ASSERT_EQ(0u, e.DeleteCertificate(CertSerial(c3.encDer), 1));
    EXPECT_EQ(3u, ui.Shown().size());
    EXPECT_FALSE(std::filesystem::exists(Containers("key1") / "C3"));
    EXPECT_EQ(SKFH_SERIAL_NOT_FOUND, e.DeleteCertificate(u"0BADC0DE", 1));
    EXPECT_EQ(SKFH_SERIAL_NOT_FOUND, e.GetErrorCode());

    // Export: the chosen certificate as Base64; the key that holds it becomes the current key.
    g_choice.keyName = "KeyA";
    g_choice.device = "key1";
    g_choice.certKind = 1;
    std::u16string cert;
    ASSERT_EQ(0u, e.ExportCert(2, cert, 0));
    EXPECT_EQ(2, g_choice.offered);
    EXPECT_EQ(c1.encDer, FromBase64(cert));
    ASSERT_EQ(0u, e.ExportCert(0, cert, 1));
    EXPECT_EQ(c1.encDer, FromBase64(cert));
    std::u16string name;
    e.GetUSBKeyName(name);
    EXPECT_EQ(u"KeyA", name);

    // Application and checks with the device key given as the PIN text; the codes are kept.
    ASSERT_EQ(0u, e.SetPin(u"1234567812345678"));
    EXPECT_EQ(0u, e.CreateUSBKEYApplication(0, u"APP2", u"Adm1pin", 5, u"Usr1pin", 5));
    EXPECT_TRUE(std::filesystem::exists(tokens_ / "key1" / "apps" / "APP2"));
    EXPECT_EQ(0x81000001u, e.CreateUSBKEYApplication(0, u"", u"Adm1pin", 5, u"Usr1pin", 5));
    EXPECT_EQ(0x81000001u, e.GetErrorCode());
    EXPECT_EQ(0u, e.CheckKey(u"1234567812345678", u"APP2", 0));
    EXPECT_EQ(2u, e.CheckKey(u"1234567812345678", u"NOAPP", 0));
    EXPECT_EQ(2u, e.GetErrorCode());
    std::u16string apps;
    ASSERT_EQ(0u, e.GetAppName(apps));
    EXPECT_EQ(std::u16string(u"APP\0APP2\0\0", 10), apps);
    EXPECT_EQ(0u, e.FormatUSBKeyEx());
    EXPECT_TRUE(std::filesystem::is_empty(Containers("key1")));
    EXPECT_EQ(0u, e.FormatUSBKey());
    EXPECT_FALSE(std::filesystem::exists(tokens_ / "key1" / "apps" / "APP"));
}

TEST_F(EccEnrollEngineTest, PinStaysWithTheKeyAndTheLogTextIsTheHandlers) {
    Key("key1", "C1");
    CQORECCEnroll e;
    Ready(e);
    std::u16string pin = u"untouched";
    EXPECT_EQ(0u, e.GetPin(pin));
    EXPECT_EQ(u"", pin);
    std::u16string log;
    ASSERT_EQ(0u, e.OpenKey(u"C1", 0));
    ASSERT_EQ(0u, e.GetLogMsg(log));
    EXPECT_NE(std::u16string::npos, log.find(u"CSKF_HandlerImp"));
    EXPECT_EQ(std::u16string::npos, log.find(Wide(kPin)));
    e.ClearLogMsg();
    ASSERT_EQ(0u, e.GetLogMsg(log));
    EXPECT_EQ(u"", log);
}

// ---- Settings -------------------------------------------------------------------------------------------

TEST(EccEnrollSettings, CspTableErrorTextsAndKeyLength) {
    CQORECCEnroll e;
    std::u16string text = u"untouched";
    EXPECT_EQ(0u, e.GetKeyLen(3, text));
    EXPECT_EQ(u"untouched", text);
    EXPECT_EQ(0u, e.GetErrorMsg(text));
    EXPECT_EQ(u"", text);
    EXPECT_EQ(0u, e.GetCSPCount()) << "no provider has type 0";

    // The type-1 providers as the system lists them.
    std::vector<std::u16string> expected;
    for (DWORD i = 0;; ++i) {
        DWORD type = 0, size = 0;
        if (!CryptEnumProvidersA(i, nullptr, 0, &type, nullptr, &size)) break;
        std::string name(size, '\0');
        ASSERT_TRUE(CryptEnumProvidersA(i, nullptr, 0, &type, name.data(), &size));
        if (type == 1) expected.push_back(Wide(name.c_str()));
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(0u, e.SetCspType(1));
    const uint32_t count = e.m_ulCSPCount;
    ASSERT_EQ(expected.size(), count);
    for (uint16_t i = 0; i < count; ++i) {
        ASSERT_EQ(0u, e.GetCSPNameex(i, text));
        EXPECT_EQ(expected[i], text);
    }
    EXPECT_EQ(0u, e.GetCSPNameex(static_cast<uint16_t>(count), text));
    EXPECT_EQ(u"", text);
    EXPECT_EQ(1u, e.GetCSPNameex(static_cast<uint16_t>(count + 1), text));
    EXPECT_EQ(1u, e.GetErrorCode());
}

// ---- Key serial through PKCS#11 -------------------------------------------------------------------------

class EccEnrollKeySnTest : public vort::test::MachineRootTest {};

TEST_F(EccEnrollKeySnTest, TheTokenHoldingTheCertificateGivesItsSerial) {
    vort::test::SoftHsmTokens hsm(root());
    ASSERT_TRUE(hsm.InitTokens({"tokA", "tokB"}, "11223344"));
    const auto& pki = vort::test::TestPki::Get();
    ASSERT_TRUE(hsm.AddCertificate("tokB", {0x02}, pki.sign.der));
    ASSERT_TRUE(vort::test::InstallP11Module("vortp11.dll", vort::test::P11DoublePath("p11_slotshim")));
    std::string expected;
    {
        CUSBKeyAdmin admin;
        ASSERT_EQ(0u, admin.Load(u"vortp11.dll", 1));
        ASSERT_EQ(0u, admin.GetTokenSerial(1, expected));
    }
    ASSERT_EQ(16u, expected.size());

    CQORECCEnroll e;
    std::u16string serial;
    EXPECT_EQ(0u, e.GetKeySN(u"vortp11.dll", CertSerial(pki.sign.der), serial));
    EXPECT_EQ(Wide(expected), serial) << "token A, without it, comes first";
    // Not found: the code of the last slot (SoftHSM2's spare one, without a token) and the serial
    // left as it was; a name with a path loads nothing.
    serial = u"untouched";
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, e.GetKeySN(u"vortp11.dll", u"0BADC0DE", serial));
    EXPECT_EQ(u"untouched", serial);
    EXPECT_EQ(126u, e.GetKeySN(u"C:\\Windows\\System32\\vortp11.dll", CertSerial(pki.sign.der), serial));
    EXPECT_EQ(u"untouched", serial);
    EXPECT_EQ(0u, e.GetErrorCode());
}

}  // namespace
