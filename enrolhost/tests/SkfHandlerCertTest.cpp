// The SKF handler's certificates on the key and its decryption under an SM2-encrypted session key,
// over the software SKF token installed as a vendor driver. OpenSSL makes the ciphertexts: the
// session key SM2-encrypted to the container's encryption certificate (DER SM2Cipher) and the data
// under it in SM4-ECB with PKCS#7 padding.
#include "enrolhost/skf/SKF_HandlerImp.h"

#include "enrolhost/CallTracer.h"
#include "enrolhost/EnrollUtil.h"
#include "enrolhost/skf/SKFEnvelopeDecoder.h"
#include "enrolhost/skf/SKF_HandlerInternal.h"
#include "enrolhost/skf/SelectCertDlg.h"
#include "SkfHandlerTestSupport.h"
#include "SkfTestKit.h"
#include "vort/ui/UiService.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace skfsoft::testkit;

namespace {

constexpr const char* kDriver = enrolhost::test::kSkfDriver;
constexpr const char* kPin = enrolhost::test::kSkfPin;

std::string Base64(const std::vector<uint8_t>& bytes) {
    enrolhost::CBase64Coder coder;
    const char16_t* text = coder.Encode(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return text ? std::string(text, text + std::char_traits<char16_t>::length(text)) : std::string();
}

// The certificate's serial number as OpenSSL writes it (upper-case hexadecimal).
std::string SerialHex(const std::vector<uint8_t>& der) {
    const uint8_t* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIGNUM* bn = x ? ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr) : nullptr;
    char* hex = bn ? BN_bn2hex(bn) : nullptr;
    std::string out = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    X509_free(x);
    return out;
}

// OpenSSL's SM2 encryption to a certificate's key: the DER SM2Cipher.
std::vector<uint8_t> Sm2EncryptTo(const std::string& certPem, const uint8_t* plain, size_t length) {
    X509Ptr cert = ReadPem(certPem);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, X509_get0_pubkey(cert.get()), nullptr);
    std::vector<uint8_t> out(256);
    size_t n = out.size();
    const bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, out.data(), &n, plain, length) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? n : 0);
    return out;
}

std::vector<uint8_t> Sm4EcbPkcs7(const uint8_t key[16], const std::string& plain) {
    std::vector<uint8_t> out(plain.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key, nullptr);
    EVP_EncryptUpdate(c, out.data(), &a, reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c, out.data() + a, &b);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(a + b));
    return out;
}

// GBK text and the UTF-16 it reads as, built unit by unit from "中文" (D6D0 CEC4) and ASCII.
struct GbkText {
    std::string gbk;
    std::u16string wide;
};
GbkText MakeGbk(size_t bytes) {
    static const struct {
        const char* gbk;
        char16_t wide;
    } units[] = {{"\xD6\xD0", u'中'}, {"\xCE\xC4", u'文'}, {"a", u'a'}, {"Z", u'Z'}, {"7", u'7'}};
    GbkText t;
    for (size_t i = 0; t.gbk.size() < bytes; ++i) {
        const auto& u = units[i % 5];
        if (t.gbk.size() + strlen(u.gbk) > bytes) {
            t.gbk += ' ';
            t.wide += u' ';
            continue;
        }
        t.gbk += u.gbk;
        t.wide += u.wide;
    }
    return t;
}

std::u16string BufferText(CSKF_HandlerImp& h) {
    const uint32_t n = h.m_Buffer.GetSize();
    if (n < 2) return u"<short>";
    const auto* p = reinterpret_cast<const char16_t*>(h.m_Buffer.GetData());
    if (p[n / 2 - 1] != 0) return u"<unterminated>";
    return std::u16string(p, n / 2 - 1);
}

std::string TraceText() {
    const std::u16string t = enrolhost::CCallTracer::Instance().GetText();
    return std::string(t.begin(), t.end());
}

class SkfHandlerCertTest : public enrolhost::test::SkfHandlerTestBase {
protected:
    // The driver loaded, the key's application open, the user logged in, the container open.
    void Open(CSKF_HandlerImp& h, const char* container, const char* app = "APP") {
        ASSERT_EQ(0u, h.InitLib(kDriver));
        ASSERT_EQ(0u, h.OpenKey(app));
        ASSERT_EQ(0u, h.Login(kPin, USER_TYPE));
        ASSERT_EQ(0u, h.OpenContainer(container, 0));
    }
};

// ---- Certificates in the container ------------------------------------------------------------------------

TEST_F(SkfHandlerCertTest, ImportCertFileWritesWhatGetCertReads) {
    Holder k = Key("key1", "C1"), other = Key("key1", "C2");
    CSKF_HandlerImp h;
    Open(h, "C1");
    // The other container's certificates replace C1's: signing, then encryption (kind 1 and 7
    // both mean the encryption certificate).
    ASSERT_EQ(0u, h.ImportCertFile(other.signDer.data(), static_cast<uint32_t>(other.signDer.size()), 1));
    ASSERT_EQ(0u, h.ImportCertFile(other.encDer.data(), static_cast<uint32_t>(other.encDer.size()), 0));
    const struct {
        uint16_t kind;
        const std::vector<uint8_t>& der;
    } reads[] = {{2, other.signDer}, {1, other.encDer}, {7, other.encDer}};
    for (const auto& r : reads) {
        uint32_t n = 0;
        ASSERT_EQ(0u, h.GetCert(r.kind, nullptr, &n)) << r.kind;  // a null buffer: the length only
        EXPECT_EQ(r.der.size(), n);
        std::vector<uint8_t> got(n);
        ASSERT_EQ(0u, h.GetCert(r.kind, got.data(), &n));
        EXPECT_EQ(r.der, got) << r.kind;
    }
    // The driver's own size rule for a buffer that is too small.
    uint32_t n = 10;
    uint8_t small[10];
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, h.GetCert(2, small, &n));
    EXPECT_EQ(other.signDer.size(), n);
    EXPECT_EQ(SKFH_BAD_SIZE, h.GetCert(2, small, nullptr));

    // The signing flag goes to the driver unchanged: a failed first call is made again under the
    // tracer, which shows it.
    ASSERT_EQ(0, Fault({"add", "SKF_ImportCertificate", "0x0A000001", "1"}));
    enrolhost::CCallTracer::Instance().Clear();
    ASSERT_EQ(0u, h.ImportCertFile(k.signDer.data(), static_cast<uint32_t>(k.signDer.size()), 2));
    EXPECT_NE(std::string::npos, TraceText().find("m_pSKF_ImportCertificate(hContainer")) << TraceText();
    EXPECT_NE(std::string::npos, TraceText().find("bSignFlag[ULONG]=2,")) << TraceText();
    EXPECT_NE(std::string::npos, TraceText().find("m_pSKF_ImportCertificate(retval[ULONG]=0)")) << TraceText();
    n = 0;
    ASSERT_EQ(0u, h.GetCert(2, nullptr, &n));
    EXPECT_EQ(k.signDer.size(), n);

    // Over 65535 bytes: refused before the driver sees it (a 16-bit length would cut it).
    std::vector<uint8_t> huge(65536, 0x30);
    enrolhost::CCallTracer::Instance().Clear();
    EXPECT_EQ(SKFH_BAD_SIZE, h.ImportCertFile(huge.data(), static_cast<uint32_t>(huge.size()), 1));
    EXPECT_EQ(std::string::npos, TraceText().find("ImportCertificate"));
    // The driver's refusal passes through: it was logged out.
    h.CloseApplication();
    ASSERT_EQ(0u, h.OpenContainer("C1", 0));
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN,
              h.ImportCertFile(k.encDer.data(), static_cast<uint32_t>(k.encDer.size()), 0));
}

TEST_F(SkfHandlerCertTest, ChosenCertificateKindThreeComparesTheCallersRoom) {
    Holder k = Key("key1", "C1");
    CSKF_HandlerImp h;
    uint32_t n = 0;
    EXPECT_EQ(SKFH_NOT_SUPPORTED, h.GetCert(3, nullptr, &n));  // nothing chosen, no driver needed
    ASSERT_EQ(0u, h.m_SelectedCert.LoadFromBlob(k.signDer.data(), static_cast<uint32_t>(k.signDer.size()), nullptr));
    const uint32_t size = static_cast<uint32_t>(k.signDer.size());
    const struct {
        bool buffer;
        uint32_t room;
        uint32_t code;
        const char* why;
    } cases[] = {{false, 0, 0, "null buffer: the length only"},
                 {true, size - 1, SKFH_BAD_SIZE, "one byte short: the size, nothing copied"},
                 {true, size, 0, "exact room"},
                 {true, size + 100, 0, "more room"}};
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(size + 100, 0xEE);
        n = c.room;
        EXPECT_EQ(c.code, h.GetCert(3, c.buffer ? buf.data() : nullptr, &n)) << c.why;
        EXPECT_EQ(size, n) << c.why;
        if (c.buffer && c.code == 0) {
            EXPECT_EQ(k.signDer, std::vector<uint8_t>(buf.begin(), buf.begin() + size)) << c.why;
        } else {
            EXPECT_EQ(0xEE, buf[0]) << c.why;
        }
    }
}

// ---- The choice among the keys' certificates -----------------------------------------------------------------

// What the handler handed the key-certificate dialog, and how it answers.
struct ChoiceScript {
    int calls = 0;
    std::u16string rootDN;
    uint16_t kind = 0;
    std::vector<SKFCertEntry>* list = nullptr;
    int answer = IDCANCEL;
    int32_t sel[3] = {0, 0, 0};
};
ChoiceScript g_choice;

int ScriptedChoice(const std::u16string& rootDN, uint16_t kind, std::vector<SKFCertEntry>& list, int32_t sel[3],
                   enrolhost::CCertificate& chosen) {
    ++g_choice.calls;
    g_choice.rootDN = rootDN;
    g_choice.kind = kind;
    g_choice.list = &list;
    if (g_choice.answer != IDOK) return g_choice.answer;
    memcpy(sel, g_choice.sel, sizeof g_choice.sel);
    SKFContainerCerts& certs = list.at(static_cast<size_t>(sel[0])).Containers.at(static_cast<size_t>(sel[1]));
    chosen.Attach((sel[2] == 0 ? certs.SignCert : certs.EncCert).GetContext());
    return IDOK;
}

// The second key's encryption certificate (entry 1, container "C1" of device "key2", key name
// "KEYB") is the handler's choice: named, given whole by GetCert(3), and its key, application and
// container open without names.
void ExpectSecondKeysEncryptionCertChosen(CSKF_HandlerImp& h, const std::vector<uint8_t>& encDer) {
    EXPECT_EQ(1, h.m_bCertSelected);
    EXPECT_EQ(1, h.m_nSelEntry);
    EXPECT_EQ(0, h.m_nSelContainer);
    EXPECT_EQ(1, h.m_nSelCert);
    ASSERT_NE(nullptr, h.GetCurrentCertName());
    EXPECT_STREQ("KEYB", h.GetCurrentCertName());
    uint32_t n = 0;
    ASSERT_EQ(0u, h.GetCert(3, nullptr, &n));
    std::vector<uint8_t> got(n);
    ASSERT_EQ(0u, h.GetCert(3, got.data(), &n));
    EXPECT_EQ(encDer, got);
    ASSERT_EQ(0u, h.OpenKey(nullptr));
    EXPECT_EQ("key2", h.m_strDevName);
    ASSERT_EQ(0u, h.Login(kPin, USER_TYPE));
    ASSERT_EQ(0u, h.OpenContainer(nullptr, 0));
    EXPECT_EQ("C1", h.m_strCurrentContainerName);
    h.Close();
}

TEST_F(SkfHandlerCertTest, SelectCertHandsTheDialogTheListAndKeepsTheChoice) {
    Holder a = Key("key1", "C1", 1), b = Key("key2", "C1", 2);
    CSKF_HandlerImp h;
    ASSERT_EQ(0u, h.InitLib(kDriver));
    ASSERT_EQ(0u, h.GetCerts(nullptr, nullptr, 1, "KEYA", 0));
    ASSERT_EQ(2u, h.m_CertList.size());
    h.m_CertList[1].strKeyName = "KEYB";
    EXPECT_EQ(nullptr, h.GetCurrentCertName());
    // Without a dialog the choice ends as cancelled.
    CSKF_HandlerImp::s_pfnChooseCert = nullptr;
    EXPECT_EQ(SKFH_CHOICE_CANCELLED, h.SelectCert(0, 0, nullptr, 0));
    CSKF_HandlerImp::s_pfnChooseCert = ScriptedChoice;

    // The issuer filter reaches the dialog with ", " between its entries, with the kind and the list.
    g_choice = ChoiceScript{};
    g_choice.answer = IDOK;
    g_choice.sel[0] = 1;
    g_choice.sel[1] = 0;
    g_choice.sel[2] = 1;
    ASSERT_EQ(0u, h.SelectCert(0, 0, "CN=Second CA,OU=Keys, O=Vort", 2));
    EXPECT_EQ(u"CN=Second CA, OU=Keys, O=Vort", g_choice.rootDN);
    EXPECT_EQ(2, g_choice.kind);
    EXPECT_EQ(&h.m_CertList, g_choice.list);
    ExpectSecondKeysEncryptionCertChosen(h, b.encDer);

    // Cancelled: no choice, the earlier indexes stay; no filter reaches the dialog as empty.
    g_choice.answer = IDCANCEL;
    EXPECT_EQ(SKFH_CHOICE_CANCELLED, h.SelectCert(0, 0, nullptr, 1));
    EXPECT_EQ(u"", g_choice.rootDN);
    EXPECT_EQ(0, h.m_bCertSelected);
    EXPECT_EQ(1, h.m_nSelEntry);
    EXPECT_EQ(1, h.m_nSelCert);
    EXPECT_EQ(nullptr, h.GetCurrentCertName());
    // The first key's signing certificate; then a cleared list leaves nothing to name.
    g_choice.answer = IDOK;
    g_choice.sel[0] = g_choice.sel[1] = g_choice.sel[2] = 0;
    ASSERT_EQ(0u, h.SelectCert(0, 0, "", 1));
    EXPECT_STREQ("KEYA", h.GetCurrentCertName());
    uint32_t n = 0;
    ASSERT_EQ(0u, h.GetCert(3, nullptr, &n));
    EXPECT_EQ(a.signDer.size(), n);
    h.ClearCertList();
    EXPECT_EQ(nullptr, h.GetCurrentCertName());
    CSKF_HandlerImp::s_pfnChooseCert = skfh::RunSelectCertDialog;
}

// ---- The choice among the keys' certificates -----------------------------------------------------------------

// Answers dialog 205 with the row whose texts hold `text` (-1 when none does).
vort::ui::Responder PickRow(const std::string& text, int button = IDOK) {
    return [text, button](const vort::ui::DialogRequest& r) {
        int row = -1;
        for (size_t i = 0; i < r.items.size(); ++i)
            if (r.items[i].find(text) != std::string::npos) row = static_cast<int>(i);
        return vort::ui::DialogAnswer::Choice(row, button);
    };
}

TEST_F(SkfHandlerCertTest, SelectCertOffersTheListAndKeepsTheChoice) {
    // The second key's certificates come from a CA with a DN of three entries.
    const TestCa second = MakeCa(root() / "ca2", {{"O", "Vort"}, {"OU", "Keys"}, {"CN", "Second CA"}});
    ASSERT_FALSE(second.certPath.empty());
    Holder a = Key("key1", "C1", 1), b = Provision(tokens_, second, "key2", "SN-key2", "APP", "C1", kPin, 2, 6);
    ASSERT_FALSE(b.encDer.empty());
    CSKF_HandlerImp h;
    ASSERT_EQ(0u, h.InitLib(kDriver));
    ASSERT_EQ(0u, h.GetCerts(nullptr, nullptr, 1, "KEYA", 0));
    ASSERT_EQ(2u, h.m_CertList.size());
    h.m_CertList[1].strKeyName = "KEYB";
    EXPECT_EQ(nullptr, h.GetCurrentCertName());
    const std::string bEnc = SerialHex(b.encDer), aSign = SerialHex(a.signDer);
    {
        // Encryption certificates only, of the issuer given with bare commas (the list writes ", ").
        vort::ui::ScriptedUiScope ui;
        ui.Answer(PickRow(bEnc));
        ASSERT_EQ(0u, h.SelectCert(0, 0, "CN=Second CA,OU=Keys,O=Vort", 2));
        const auto shown = ui.Shown();
        ASSERT_EQ(1u, shown.size());
        EXPECT_EQ(kSelectCert, shown[0].kind);
        EXPECT_EQ("205", shown[0].Field("resource"));
        ASSERT_EQ(1u, shown[0].items.size());
        EXPECT_NE(std::string::npos, shown[0].items[0].find(vort::ui::FromAnsi("加密证书"))) << shown[0].items[0];
        EXPECT_NE(std::string::npos, shown[0].items[0].find(bEnc)) << shown[0].items[0];
    }
    ExpectSecondKeysEncryptionCertChosen(h, b.encDer);

    {
        // Another issuer's DN leaves no rows; cancelling keeps the earlier indexes, no choice.
        vort::ui::ScriptedUiScope ui;
        EXPECT_EQ(SKFH_CHOICE_CANCELLED, h.SelectCert(0, 0, "CN=Other CA", 0));
        ASSERT_EQ(1u, ui.Shown().size());
        EXPECT_TRUE(ui.Shown()[0].items.empty());
    }
    EXPECT_EQ(0, h.m_bCertSelected);
    EXPECT_EQ(1, h.m_nSelEntry);
    EXPECT_EQ(1, h.m_nSelCert);
    EXPECT_EQ(nullptr, h.GetCurrentCertName());
    {
        // Signing certificates only, no filter: the first key's signing certificate.
        vort::ui::ScriptedUiScope ui;
        ui.Answer(PickRow(aSign));
        ASSERT_EQ(0u, h.SelectCert(0, 0, nullptr, 1));
        const auto shown = ui.Shown();
        ASSERT_EQ(2u, shown[0].items.size());
        for (const std::string& row : shown[0].items) EXPECT_NE(std::string::npos, row.find(vort::ui::FromAnsi("签名证书"))) << row;
    }
    EXPECT_STREQ("KEYA", h.GetCurrentCertName());
    EXPECT_EQ(0, h.m_nSelEntry);
    EXPECT_EQ(0, h.m_nSelCert);
    // A cleared list leaves nothing to name.
    h.ClearCertList();
    EXPECT_EQ(nullptr, h.GetCurrentCertName());
}

// ---- Lookup by serial number -------------------------------------------------------------------------------

TEST_F(SkfHandlerCertTest, ContainerBySerialIgnoresCaseNeedsTheWholeTextAndClosesTheDevice) {
    Key("key1", "C1", 1);
    Key("key2", "C1", 2, 6, "APP2");
    Holder wanted = Key("key2", "C2", 2, 6, "APP2");
    const std::string serial = SerialHex(wanted.encDer);
    ASSERT_EQ(std::string::npos, serial.find_first_of("abcdef"));
    ASSERT_NE(std::string::npos, serial.find_first_of("ABCDEF")) << serial;
    std::string lower = serial;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));

    CSKF_HandlerImp h;
    ASSERT_EQ(0u, h.InitLib(kDriver));
    ASSERT_EQ(0u, h.GetContainerNameByCertSN(lower.c_str()));
    const std::string found(reinterpret_cast<const char*>(h.m_Buffer.GetData()), h.m_Buffer.GetSize());
    EXPECT_EQ("C2|*|APP2", found);
    EXPECT_EQ("C2", h.m_strCurrentContainerName);
    EXPECT_EQ(nullptr, h.m_HDevice);
    EXPECT_EQ(3u, h.m_CertList.size());  // the whole list, rebuilt from every key

    const struct {
        std::string serial;
        const char* why;
    } misses[] = {{serial.substr(0, serial.size() - 1), "a prefix"},
                  {serial + "0", "one digit more"},
                  {"", "empty"}};
    for (const auto& m : misses) {
        h.m_Buffer.Assign("x", 1);
        EXPECT_EQ(SKFH_SERIAL_NOT_FOUND, h.GetContainerNameByCertSN(m.serial.c_str())) << m.why;
        EXPECT_EQ(nullptr, h.m_HDevice) << m.why;
        EXPECT_EQ(1u, h.m_Buffer.GetSize()) << m.why;
    }
}

// ---- Container deletion ------------------------------------------------------------------------------------

TEST_F(SkfHandlerCertTest, DeleteAndRemoveTakeTheNamedContainer) {
    Key("key1", "C1");
    Key("key1", "C2");
    Key("key1", "C3");
    CSKF_HandlerImp h;
    ASSERT_EQ(0u, h.InitLib(kDriver));
    EXPECT_EQ(SKFH_NO_APP_OPEN, h.DeleteContainer("C2"));
    EXPECT_EQ(SKFH_NO_APP_OPEN, h.RemoveCertificate("C2"));
    Open(h, "C1");
    HCONTAINER open = h.m_hContainer;
    ASSERT_EQ(0u, h.DeleteContainer("C2"));
    ASSERT_EQ(0u, h.RemoveCertificate("C3"));
    EXPECT_EQ(open, h.m_hContainer);  // the open container is left as it is
    enrolhost::CCallTracer::Instance().Clear();
    EXPECT_EQ(SAR_FAIL, h.DeleteContainer("C3"));  // gone: the driver's code, traced once more
    EXPECT_NE(std::string::npos, TraceText().find("m_pSKF_DeleteContainer")) << TraceText();
    uint32_t n = 0;
    h.GetLogText(nullptr, &n);
    std::string log(n, '\0');
    h.GetLogText(log.data(), &n);
    EXPECT_NE(std::string::npos, log.find("SKF_DeleteContainer errorcode : 167772161;ContainerName = C3"));
    h.Close();
    ASSERT_EQ(0u, h.GetCerts(nullptr, nullptr, 1, nullptr, 0));
    ASSERT_EQ(1u, h.m_CertList.size());
    EXPECT_EQ("C1", h.m_CertList[0].Containers[0].strContainerName);
}

// ---- Decryption ----------------------------------------------------------------------------------------------

// The session key's DER as DecryptData reads it, hand-made: x and y of 31, 32 and 33 bytes
// (leading zero) read the same; inputs that are not the SEQUENCE of four values are refused.
TEST(SkfHandlerSessionKeyDer, CoordinatesAlignAndMalformedInputIsRefused) {
    uint8_t x[32], y[32], hash[32], cipher[16];
    for (int i = 0; i < 32; ++i) {
        x[i] = static_cast<uint8_t>(0x80 + i);
        y[i] = static_cast<uint8_t>(i);  // leading zero byte: 31 bytes as a DER INTEGER
        hash[i] = static_cast<uint8_t>(0xA0 + i);
    }
    for (int i = 0; i < 16; ++i) cipher[i] = static_cast<uint8_t>(0xC0 + i);
    auto element = [](uint8_t tag, const uint8_t* p, size_t n) {
        std::vector<uint8_t> e = {tag, static_cast<uint8_t>(n)};
        e.insert(e.end(), p, p + n);
        return e;
    };
    auto make = [&](const std::vector<uint8_t>& ex, const std::vector<uint8_t>& ey, size_t cipherLen = 16) {
        std::vector<uint8_t> body = ex;
        body.insert(body.end(), ey.begin(), ey.end());
        std::vector<uint8_t> h = element(0x04, hash, 32), c = element(0x04, cipher, cipherLen);
        body.insert(body.end(), h.begin(), h.end());
        body.insert(body.end(), c.begin(), c.end());
        std::vector<uint8_t> der = {0x30, static_cast<uint8_t>(body.size())};
        der.insert(der.end(), body.begin(), body.end());
        return der;
    };
    auto read = [](const std::vector<uint8_t>& der, uint8_t out[kSm2CipherBytes]) {
        return ReadSm2CipherDer(der.data(), static_cast<uint32_t>(der.size()), out) == 0;
    };
    std::vector<uint8_t> x33 = {0x02, 33, 0x00};
    x33.insert(x33.end(), x, x + 32);
    const std::vector<uint8_t> x32 = element(0x02, x, 32), y31 = element(0x02, y + 1, 31), y32 = element(0x02, y, 32);
    uint8_t expect[kSm2CipherBytes];
    memcpy(expect, x, 32);
    memcpy(expect + 32, y, 32);
    memcpy(expect + 64, hash, 32);
    memcpy(expect + 96, cipher, 16);
    for (const auto& der : {make(x33, y31), make(x32, y32), make(x33, y32)}) {
        uint8_t out[kSm2CipherBytes] = {};
        ASSERT_TRUE(read(der, out));
        EXPECT_EQ(0, memcmp(expect, out, sizeof out));
    }
    const std::vector<uint8_t> good = make(x33, y31);
    std::vector<uint8_t> wrongTag = good;
    wrongTag[2] = 0x04;
    const struct {
        std::vector<uint8_t> der;
        const char* why;
    } bad[] = {{{}, "empty"},
               {wrongTag, "x not an INTEGER"},
               {make({0x02, 0}, y31), "empty x"},
               {make(x33, y31, 15), "a cipher too short for the session key"}};
    for (const auto& b : bad) {
        uint8_t out[kSm2CipherBytes];
        EXPECT_FALSE(read(b.der, out)) << b.why;
    }
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(read(std::vector<uint8_t>(good.begin(), good.begin() + n), expect)) << "cut to " << n;
}

TEST_F(SkfHandlerCertTest, DecryptDataOpensOpenSslsSessionKeyAndData) {
    Holder k = Key("key1", "C1");
    CSKF_HandlerImp h;
    Open(h, "C1");
    uint8_t key[16];
    ASSERT_EQ(1, RAND_bytes(key, sizeof key));
    // Ciphertexts of the session key until both forms of x have come: 32 bytes and 33 (top bit
    // set, leading zero).
    std::vector<uint8_t> wrapped[2];
    for (int tries = 0; tries < 64 && (wrapped[0].empty() || wrapped[1].empty()); ++tries) {
        std::vector<uint8_t> der = Sm2EncryptTo(k.encPem, key, sizeof key);
        ASSERT_GT(der.size(), 4u);
        if (der[3] == 32) wrapped[0] = der;
        if (der[3] == 33) wrapped[1] = der;
    }
    ASSERT_FALSE(wrapped[0].empty());
    ASSERT_FALSE(wrapped[1].empty());

    const struct {
        size_t bytes;
        const char* why;
    } texts[] = {{5, "short"},
                 {1008, "1024 bytes of ciphertext: one call"},
                 {1024, "1040 bytes: a 1024-byte step, a 16-byte step and the final call"},
                 {1025, "1040 bytes as well"},
                 {3000, "three steps and a rest"}};
    for (const auto& t : texts) {
        const GbkText text = MakeGbk(t.bytes);
        const std::string data = Base64(Sm4EcbPkcs7(key, text.gbk));
        for (const auto& w : wrapped) {
            h.m_Buffer.Free();
            ASSERT_EQ(0u, h.DecryptData(Base64(w).c_str(), SGD_SM4_ECB, data.c_str())) << t.why;
            EXPECT_EQ(text.wide, BufferText(h)) << t.why;
        }
    }
    // The text ends at its first zero byte (it is taken as text of the code page).
    const std::string withZero = std::string("\xD6\xD0\xCE\xC4", 4) + '\0' + "tail";
    ASSERT_EQ(0u, h.DecryptData(Base64(wrapped[0]).c_str(), SGD_SM1_ECB,
                                Base64(Sm4EcbPkcs7(key, withZero)).c_str()));
    EXPECT_EQ(u"中文", BufferText(h));
}

TEST_F(SkfHandlerCertTest, DecryptDataFailuresEndCleanly) {
    Holder k = Key("key1", "C1");
    CSKF_HandlerImp h;
    Open(h, "C1");
    uint8_t key[16];
    ASSERT_EQ(1, RAND_bytes(key, sizeof key));
    const std::vector<uint8_t> wrapped = Sm2EncryptTo(k.encPem, key, sizeof key);
    const std::string wrapped64 = Base64(wrapped);
    const std::string one = Base64(Sm4EcbPkcs7(key, std::string(1008, 'a')));   // 1024 bytes: one call
    const std::string steps = Base64(Sm4EcbPkcs7(key, std::string(1024, 'a')));  // 1040 bytes: steps
    std::vector<uint8_t> odd = Sm4EcbPkcs7(key, std::string(1024, 'a'));
    odd.resize(1025);

    // Session-key texts that do not read as the SM2 ciphertext: refused before the driver.
    std::vector<uint8_t> cut(wrapped.begin(), wrapped.end() - 1), toSign = Sm2EncryptTo(k.signPem, key, 16);
    const struct {
        std::string encKey;
        const char* why;
    } unreadable[] = {{"", "empty"}, {"!!!!", "no Base64"}, {Base64(cut), "one byte short"},
                      {Base64({0x30, 0x03, 0x02, 0x01, 0x01}), "x alone"}};
    for (const auto& u : unreadable) {
        enrolhost::CCallTracer::Instance().Clear();
        EXPECT_EQ(SKFH_BAD_SIZE, h.DecryptData(u.encKey.c_str(), SGD_SM4_ECB, one.c_str())) << u.why;
        EXPECT_EQ(std::string::npos, TraceText().find("m_pSKF_")) << u.why;
    }
    // Failures of the driver pass through; which call fails tells the path taken.
    const struct {
        std::string data;
        const char* fault;  // fails every time: the call and its traced repeat
        uint32_t code;
        const char* why;
    } failures[] = {
        {one, "SKF_Decrypt", SAR_INDATALENERR, "one call for 1024 bytes"},
        {one, "SKF_DecryptUpdate", 0, "no steps for 1024 bytes"},
        {steps, "SKF_DecryptUpdate", SAR_INDATALENERR, "steps for 1040 bytes"},
        {steps, "SKF_DecryptFinal", SAR_INDATALENERR, "the final call for 1040 bytes"},
        {steps, "SKF_Decrypt", 0, "no single call for 1040 bytes"},
        // The final call fails on the partial block and ends the operation: its traced repeat
        // finds none, and that code is the result.
        {Base64(odd), nullptr, SAR_NOTINITIALIZEERR, "a 1-byte rest leaves a partial block"},
        {"", nullptr, SKFH_BAD_DECRYPT_PARAMS, "no data"},
        {steps, "SKF_ImportSessionKey", SAR_INDATALENERR, "the session key refused"},
    };
    for (const auto& f : failures) {
        ASSERT_EQ(0, Fault({"clear"}));
        if (f.fault) {
            ASSERT_EQ(0, Fault({"add", f.fault, "0x0A000010"}));
        }
        h.m_Buffer.Assign("keep", 4);
        EXPECT_EQ(f.code, h.DecryptData(wrapped64.c_str(), SGD_SM4_ECB, f.data.c_str())) << f.why;
        if (f.code) {
            EXPECT_EQ(4u, h.m_Buffer.GetSize()) << f.why;
        }
    }
    ASSERT_EQ(0, Fault({"clear"}));
    // A session key encrypted to the signing key does not open with the encryption key.
    EXPECT_NE(0u, h.DecryptData(Base64(toSign).c_str(), SGD_SM4_ECB, one.c_str()));
}

}  // namespace
