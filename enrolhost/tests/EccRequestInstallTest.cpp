// The SM2 engine's requests and installations on the software SKF token: requests checked by
// `openssl req -verify` and read by OpenSSL, certificates issued to them by the kit's SM2 CA with
// OpenSSL, the test KMC's key pairs in each of their forms imported into the request's container,
// and OpenSSL's SM2 ciphertext to the encryption certificate opened on the key.
#include "enrolhost/QORECCEnroll.h"

#include "enrolhost/Certificate.h"
#include "enrolhost/skf/SKF_HandlerImp.h"
#include "SkfHandlerTestSupport.h"
#include "SkfTestKit.h"
#include "testsupport/TestKmc.h"
#include "testsupport/TestPki.h"
#include "vort/ui/UiService.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

using namespace skfsoft::testkit;
using QORIPC::CQORECCEnroll;
using vort::test::KmcSm2KeyPair;
using vort::test::TestKmc;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr const char* kPin = enrolhost::test::kSkfPin;
constexpr const char kDistId[] = "1234567812345678";
constexpr uint32_t kSm4Ecb = 0x401;

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }
std::string Utf8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;

std::string OidText(const ASN1_OBJECT* o) {
    char text[64] = {};
    OBJ_obj2txt(text, sizeof text, o, 1);
    return text;
}

class EccRequestInstall : public enrolhost::test::SkfHandlerTestBase {
protected:
    void SetUp() override {
        SkfHandlerTestBase::SetUp();
        if (HasFatalFailure()) return;
        existing_ = Key("key1", "C0");
        ASSERT_FALSE(existing_.signDer.empty());
        engine_ = std::make_unique<CQORECCEnroll>();
        engine_->ClearKeyType();
        engine_->AddUSBKeyType(u"SM2", u"USBKey", u"SKF_Handler.dll", u"SKF_APP_VORT.dll", u"MTIzNDU2NzgxMjM0NTY3OA==");
        ASSERT_EQ(0u, engine_->SetUSBKeyType(u"APP", u"SM2", u"USBKey", 0));
        ASSERT_EQ(0u, engine_->SetPin(u"Pw739512"));
    }
    void TearDown() override {
        if (engine_) engine_->ClearKeyType();
        engine_.reset();
        SkfHandlerTestBase::TearDown();
    }
    CSKF_HandlerImp& Handler() { return *dynamic_cast<CSKF_HandlerImp*>(engine_->m_QORUSBKEYHandler); }
    bool KeyClosed() { return !Handler().m_KeyIsOpen && !Handler().m_HDevice && !Handler().m_hContainer; }

    // The request's DER after `openssl req -verify` accepted it with the default user ID.
    ReqPtr Verified(const std::u16string& base64) {
        const Bytes der = TestKmc::FromBase64(base64);
        const std::string path = (root() / "req.der").string();
        vort::test::WriteFileBytes(root() / "req.der", std::string(der.begin(), der.end()));
        std::string out;
        EXPECT_EQ(0, vort::test::RunProgram({"openssl", "req", "-inform", "DER", "-in", path, "-verify", "-vfyopt",
                                             std::string("distid:") + kDistId, "-noout"},
                                            &out))
            << "openssl req -verify refused the request";
        const unsigned char* p = der.data();
        ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
        EXPECT_TRUE(req && p == der.data() + der.size());
        return req;
    }
    static Bytes RequestPoint(X509_REQ* req) {
        uint8_t point[65];
        size_t n = 0;
        EVP_PKEY* k = X509_REQ_get0_pubkey(req);
        if (!k || EVP_PKEY_get_octet_string_param(k, "pub", point, sizeof point, &n) != 1) return {};
        return Bytes(point, point + n);
    }
    // The public point (04 | X | Y) of a container's signing or encryption key, read through a
    // handler of its own.
    Bytes ContainerPoint(const std::u16string& container, bool sign) {
        CSKF_HandlerImp h;
        Bytes point(65, 0x04);
        if (h.InitLib(enrolhost::test::kSkfDriver) || h.OpenKey("APP") || h.Login(kPin, 1) ||
            h.OpenContainer(Narrow(container).c_str(), 0) ||
            h.GetPublicKeyXY(point.data() + 1, 32, point.data() + 33, 32, sign ? 1 : 0))
            return {};
        return point;
    }
    // A certificate of a container's slot (kind 2 signing, 1 encryption), read the same way.
    Bytes ContainerCert(const std::u16string& container, uint16_t kind) {
        CSKF_HandlerImp h;
        Bytes der(8192);
        uint32_t n = static_cast<uint32_t>(der.size());
        if (h.InitLib(enrolhost::test::kSkfDriver) || h.OpenKey("APP") || h.Login(kPin, 1) ||
            h.OpenContainer(Narrow(container).c_str(), 0) || h.GetCert(kind, der.data(), &n))
            return {};
        der.resize(n);
        return der;
    }
    // A certificate for the key, issued by the kit's SM2 CA with SM3 and the default user ID.
    Bytes Issue(EVP_PKEY* key, const char* cn, long serial, bool sign) {
        X509Ptr ca = ReadPem(ca_.certPath);
        FILE* f = fopen(ca_.keyPath.c_str(), "rb");
        PkeyPtr caKey(f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr);
        if (f) fclose(f);
        X509Ptr x(X509_new());
        if (!ca || !caKey || !x) return {};
        X509_set_version(x.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
        X509_NAME* name = X509_get_subject_name(x.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        X509_set_issuer_name(x.get(), X509_get_subject_name(ca.get()));
        X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * 30);
        X509_set_pubkey(x.get(), key);
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, ca.get(), x.get(), nullptr, nullptr, 0);
        if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage,
                                                    sign ? "critical,digitalSignature,nonRepudiation"
                                                         : "critical,keyEncipherment,dataEncipherment,keyAgreement")) {
            X509_add_ext(x.get(), e, -1);
            X509_EXTENSION_free(e);
        }
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, caKey.get(), nullptr);
        bool ok = EVP_PKEY_CTX_set1_id(pctx, kDistId, 16) > 0;
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        ok = ok && EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, caKey.get()) == 1 && X509_sign_ctx(x.get(), md) > 0;
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pctx);
        if (!ok) return {};
        unsigned char* der = nullptr;
        const int n = i2d_X509(x.get(), &der);
        Bytes out(der, der + (n > 0 ? n : 0));
        OPENSSL_free(der);
        return out;
    }
    std::u16string P7B(const Bytes& cert) { return TestKmc::P7B({cert, PemToDer(ca_.certPath)}); }
    static std::u16string SerialText(const Bytes& der) {
        enrolhost::CCertificate c;
        c.LoadFromBlob(der.data(), static_cast<uint32_t>(der.size()), nullptr);
        return c.GetSerialNumberText(0);
    }
    // A new key pair in a new container and its signing certificate installed: the container.
    std::u16string Enrolled(Bytes& signCert) {
        std::u16string request;
        engine_->SetContainerName(u"");
        EXPECT_EQ(0u, engine_->CreatePKCS10(u"CN=alice,O=Vort,C=CN", 256, 2, 1, request));
        ReqPtr req = Verified(request);
        if (!req) return {};
        signCert = Issue(X509_REQ_get0_pubkey(req.get()), "alice", 7, true);
        EXPECT_EQ(0u, engine_->InstallSignCert(P7B(signCert), AT_SIGNATURE));
        return engine_->CurrentContainerName();
    }

    Holder existing_;
    std::unique_ptr<CQORECCEnroll> engine_;
};

TEST_F(EccRequestInstall, NewKeyRequestVerifiesAndLeavesItsGuidContainer) {
    ASSERT_TRUE(engine_->CurrentContainerName().empty());
    std::u16string request = u"untouched";
    ASSERT_EQ(0u, engine_->CreatePKCS10(u"CN=张三,O=测试单位,C=CN", 1024, 1, 1, request));
    EXPECT_EQ(0u, engine_->GetErrorCode());
    EXPECT_TRUE(KeyClosed());
    EXPECT_EQ(std::u16string::npos, request.find_first_of(u"\r\n"));

    // A container named by a new GUID text stays the engine's current container.
    const std::u16string container = engine_->CurrentContainerName();
    ASSERT_EQ(36u, container.size());
    for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(u'-', container[i]);

    ReqPtr req = Verified(request);
    ASSERT_TRUE(req);
    EXPECT_EQ(0, X509_REQ_get_version(req.get()));
    const Bytes point = RequestPoint(req.get());
    ASSERT_EQ(65u, point.size());
    EXPECT_EQ(0x04, point[0]);
    EXPECT_EQ(point, ContainerPoint(container, true));
    // id-ecPublicKey on the SM2 curve, SM2 with SM3 without parameters.
    X509_PUBKEY* spki = X509_REQ_get_X509_PUBKEY(req.get());
    ASN1_OBJECT* keyAlg = nullptr;
    X509_ALGOR* keyAlgor = nullptr;
    ASSERT_EQ(1, X509_PUBKEY_get0_param(&keyAlg, nullptr, nullptr, &keyAlgor, spki));
    EXPECT_EQ("1.2.840.10045.2.1", OidText(keyAlg));
    int paramType = 0;
    const void* param = nullptr;
    X509_ALGOR_get0(nullptr, &paramType, &param, keyAlgor);
    ASSERT_EQ(V_ASN1_OBJECT, paramType);
    EXPECT_EQ("1.2.156.10197.1.301", OidText(static_cast<const ASN1_OBJECT*>(param)));
    const X509_ALGOR* sigAlg = nullptr;
    X509_REQ_get0_signature(req.get(), nullptr, &sigAlg);
    const ASN1_OBJECT* sigOid = nullptr;
    X509_ALGOR_get0(&sigOid, &paramType, nullptr, sigAlg);
    EXPECT_EQ("1.2.156.10197.1.501", OidText(sigOid));
    EXPECT_EQ(V_ASN1_UNDEF, paramType);
    EXPECT_EQ(0, X509_REQ_get_attr_count(req.get()));
    // The names in reverse text order; Chinese values as UTF8String.
    const X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    ASSERT_EQ(3, X509_NAME_entry_count(subject));
    struct Entry {
        const char* oid;
        int type;
        std::string value;
    } expected[] = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "CN"},
                    {"2.5.4.10", V_ASN1_UTF8STRING, Utf8(u8"测试单位")},
                    {"2.5.4.3", V_ASN1_UTF8STRING, Utf8(u8"张三")}};
    for (int i = 0; i < 3; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
        EXPECT_EQ(expected[i].oid, OidText(X509_NAME_ENTRY_get_object(e)));
        EXPECT_EQ(expected[i].type, ASN1_STRING_type(v));
        EXPECT_EQ(expected[i].value, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                                 static_cast<size_t>(ASN1_STRING_length(v))));
    }

    // Again with a new key: the same container, made afresh with another key pair; without a new
    // key: a request for the key pair the container holds.
    std::u16string again;
    ASSERT_EQ(0u, engine_->CreatePKCS10(u"CN=张三,O=测试单位,C=CN", 256, 2, 1, again));
    EXPECT_EQ(container, engine_->CurrentContainerName());
    ReqPtr second = Verified(again);
    ASSERT_TRUE(second);
    const Bytes newPoint = RequestPoint(second.get());
    EXPECT_NE(point, newPoint);
    EXPECT_EQ(newPoint, ContainerPoint(container, true));
    std::u16string same;
    ASSERT_EQ(0u, engine_->CreatePKCS10(u"CN=x", 256, 2, 0, same));
    ReqPtr third = Verified(same);
    ASSERT_TRUE(third);
    EXPECT_EQ(newPoint, RequestPoint(third.get()));
    EXPECT_TRUE(KeyClosed());
}

TEST_F(EccRequestInstall, RequestFailuresLeaveTheTextAndCloseTheKey) {
    // No key type chosen: nothing is tried and the last error stays 0.
    CQORECCEnroll bare;
    std::u16string request = u"untouched";
    EXPECT_EQ(0x80002003u, bare.CreatePKCS10(u"CN=a", 256, 2, 1, request));
    EXPECT_EQ(0u, bare.GetErrorCode());
    EXPECT_EQ(0x80002003u, bare.FindPKCS10(u"CN=a", u"01", request));
    EXPECT_EQ(u"untouched", request);

    struct Case {
        const char* why;
        std::u16string subject;
        std::u16string container;
        uint32_t newKey;
        uint32_t code;
    } cases[] = {
        {"a subject the name coder refuses", u"CN=a,E=张@b.c", u"", 1, static_cast<uint32_t>(CRYPT_E_INVALID_IA5_STRING)},
        {"no container of that name for the old key", u"CN=a", u"NOPE", 0, SAR_FAIL},
    };
    for (const Case& c : cases) {
        engine_->SetContainerName(c.container);
        EXPECT_EQ(c.code, engine_->CreatePKCS10(c.subject, 256, 2, c.newKey, request)) << c.why;
        EXPECT_EQ(c.code, engine_->GetErrorCode()) << c.why;
        EXPECT_EQ(u"untouched", request) << c.why;
        EXPECT_TRUE(KeyClosed()) << c.why;
    }
    // A wrong PIN (and nobody to ask for another): the log-in's failure whatever the key said;
    // the container stays unmade.
    ASSERT_EQ(0u, engine_->SetPin(u"wrong-pin"));
    engine_->SetContainerName(u"FRESH");
    {
        vort::ui::ScriptedUiScope ui;
        EXPECT_EQ(0x80002007u, engine_->CreatePKCS10(u"CN=a", 256, 2, 1, request));
    }
    EXPECT_EQ(u"untouched", request);
    EXPECT_TRUE(ContainerPoint(u"FRESH", true).empty());
}

// A signature the key refuses with 0x1A000001: the container of a new key pair goes, a container
// with a certified key pair (a renewal) stays as it was.
TEST_F(EccRequestInstall, RefusedSignatureDeletesOnlyANewContainer) {
    ASSERT_EQ(0, Fault({"add", "SKF_ECCSignData", "0x1A000001"}));
    std::u16string request = u"untouched";
    engine_->SetContainerName(u"NEWONE");
    EXPECT_EQ(0x1A000001u, engine_->CreatePKCS10(u"CN=a", 256, 2, 1, request));
    EXPECT_TRUE(ContainerPoint(u"NEWONE", true).empty());
    EXPECT_EQ(0x1A000001u, engine_->FindPKCS10(u"CN=a", SerialText(existing_.signDer), request));
    EXPECT_EQ(existing_.signDer, ContainerCert(u"C0", 2));
    EXPECT_EQ(u"untouched", request);
    EXPECT_TRUE(KeyClosed());
}

TEST_F(EccRequestInstall, FindRequestUsesTheCertificatesContainer) {
    std::u16string request = u"untouched";
    EXPECT_EQ(SKFH_SERIAL_NOT_FOUND, engine_->FindPKCS10(u"CN=renew", u"00DEADBEEF", request));
    EXPECT_EQ(u"untouched", request);

    ASSERT_EQ(0u, engine_->FindPKCS10(u"CN=renew", SerialText(existing_.signDer), request));
    EXPECT_EQ(u"C0", engine_->CurrentContainerName());
    ReqPtr req = Verified(request);
    ASSERT_TRUE(req);
    X509Ptr cert = ReadPem(existing_.signPem);
    Bytes certPoint = CertPublicPoint(cert.get());
    certPoint.insert(certPoint.begin(), 0x04);
    EXPECT_EQ(certPoint, RequestPoint(req.get()));
    EXPECT_TRUE(KeyClosed());
}

// Request, signing certificate, then the centre's key pair with the encryption certificate in each
// form of delivery: both certificates in their slots, the centre's key as the container's
// encryption key, which opens data OpenSSL encrypted to the certificate.
TEST_F(EccRequestInstall, SigningThenEncryptionCertificateInEveryForm) {
    struct Form {
        const char* why;
        int method;  // 0 InstallEncCert, 1 InstallEncCertStand
        const Bytes* (*session)(const KmcSm2KeyPair&);
        const Bytes& (*pair)(const KmcSm2KeyPair&);
        std::u16string type;
    } forms[] = {
        {"session-key form: the clear layout, the key makes the session key", 0,
         [](const KmcSm2KeyPair&) -> const Bytes* { return nullptr; },
         [](const KmcSm2KeyPair& k) -> const Bytes& { return k.clearLayout; }, u"1025"},
        {"standard form, separate session key", 1,
         [](const KmcSm2KeyPair& k) -> const Bytes* { return &k.sessionKeyCipher; },
         [](const KmcSm2KeyPair& k) -> const Bytes& { return k.keyPair; }, u"1025"},
        {"standard form, content-info envelope as the Ex method sends it", 1,
         [](const KmcSm2KeyPair&) -> const Bytes* { return nullptr; },
         [](const KmcSm2KeyPair& k) -> const Bytes& { return k.contentInfo; }, u"0"},
        {"standard form, fixed positions, a type that is no number", 1,
         [](const KmcSm2KeyPair&) -> const Bytes* { return nullptr; },
         [](const KmcSm2KeyPair& k) -> const Bytes& { return k.fixed; }, u"abc"},
    };
    long serial = 100;
    std::u16string previous;
    Bytes previousPoint;
    for (const Form& f : forms) {
        SCOPED_TRACE(f.why);
        Bytes signCert;
        // The decryption before left its container open on the key: the new key pair still goes
        // into a container of its own.
        const std::u16string container = Enrolled(signCert);
        ASSERT_FALSE(container.empty());
        ASSERT_EQ(signCert, ContainerCert(container, 2));
        if (!previous.empty()) EXPECT_EQ(previousPoint, ContainerPoint(previous, true));
        previous = container;
        previousPoint = ContainerPoint(container, true);

        KmcSm2KeyPair k = TestKmc::Sm2EnvelopedKey(signCert);
        const Bytes encCert = Issue(k.key.get(), "alice", ++serial, false);
        const Bytes* session = f.session(k);
        const std::u16string e = session ? TestKmc::Base64(*session) : u"";
        const std::u16string p = TestKmc::Base64(f.pair(k));
        const uint32_t rv = f.method == 0 ? engine_->InstallEncCert(e, f.type, p, P7B(encCert), AT_KEYEXCHANGE)
                                          : engine_->InstallEncCertStand(e, f.type, p, P7B(encCert), AT_KEYEXCHANGE);
        ASSERT_EQ(0u, rv);
        EXPECT_TRUE(KeyClosed());
        EXPECT_EQ(signCert, ContainerCert(container, 2));
        EXPECT_EQ(encCert, ContainerCert(container, 1));
        EXPECT_EQ(k.publicPoint, ContainerPoint(container, false));

        // An SM4 key OpenSSL encrypted to the encryption certificate, and a text under it.
        Bytes sm4(16);
        RAND_bytes(sm4.data(), 16);
        const std::string text = "opened on the key with the centre's key pair";
        Bytes padded(text.begin(), text.end());
        padded.resize(padded.size() + 16 - padded.size() % 16, static_cast<uint8_t>(16 - text.size() % 16));
        const Bytes data = TestKmc::Sm4Ecb(sm4, padded, true);
        std::u16string plain;
        ASSERT_EQ(0u, engine_->DecryptData(SerialText(encCert), kSm4Ecb, TestKmc::Base64(TestKmc::Sm2Encrypt(k.publicPoint, sm4)),
                                           TestKmc::Base64(data), plain));
        EXPECT_EQ(text, Narrow(plain));
    }
}

TEST_F(EccRequestInstall, SigningCertificateGoesToTheSlotTheKeySpecNames) {
    Bytes signCert;
    const std::u16string container = Enrolled(signCert);
    ASSERT_FALSE(container.empty());
    EXPECT_TRUE(KeyClosed());
    // Key spec 1 writes the same certificate into the encryption slot; a single certificate that
    // is no PKCS#7 message is taken as it is.
    X509Ptr bob = ReadPem(existing_.signPem);
    ASSERT_TRUE(bob);
    const Bytes other = Issue(X509_get0_pubkey(bob.get()), "bob", 9, true);
    ASSERT_FALSE(other.empty());
    ASSERT_EQ(0u, engine_->InstallSignCert(TestKmc::Base64(other), AT_KEYEXCHANGE));
    EXPECT_EQ(signCert, ContainerCert(container, 2));
    EXPECT_EQ(other, ContainerCert(container, 1));

    // A P7B that is nothing: its code, the key closed.
    EXPECT_NE(0u, engine_->InstallSignCert(u"bm90aGluZw==", AT_SIGNATURE));
    EXPECT_TRUE(KeyClosed());
    EXPECT_EQ(signCert, ContainerCert(container, 2));
    CQORECCEnroll bare;
    EXPECT_EQ(0x80002003u, bare.InstallSignCert(TestKmc::Base64(other), AT_SIGNATURE));
    EXPECT_EQ(0x80002003u, bare.GetErrorCode());
}

// An empty key pair stops before the handler with the key closed again; a refused import leaves
// only lengths and codes behind: no rendering of the encrypted key pair or the session key in the
// debug file, the handler's log or the trace.
TEST_F(EccRequestInstall, FailedImportsKeepKeyMaterialOutOfTheLogs) {
    vort::test::WriteFileBytes(root() / "drive_d" / "enrolhost.log", "");
    Bytes signCert;
    const std::u16string container = Enrolled(signCert);
    ASSERT_FALSE(container.empty());
    KmcSm2KeyPair k = TestKmc::Sm2EnvelopedKey(signCert);
    const Bytes encCert = Issue(k.key.get(), "alice", 31, false);
    const Bytes before = ContainerPoint(container, false);

    for (int method : {0, 1}) {
        const uint32_t rv = method == 0
                                ? engine_->InstallEncCert(u"c2Vzc2lvbg==", u"1025", u"", P7B(encCert), AT_KEYEXCHANGE)
                                : engine_->InstallEncCertStand(u"", u"0", u"=\r\n", P7B(encCert), AT_KEYEXCHANGE);
        EXPECT_EQ(0x10000006u, rv) << method;
        EXPECT_EQ(0x10000006u, engine_->GetErrorCode()) << method;
        EXPECT_TRUE(KeyClosed()) << method;
        EXPECT_TRUE(ContainerCert(container, 1).empty()) << method;
    }
    const std::string file = vort::test::ReadFileBytes(root() / "drive_d" / "enrolhost.log");
    EXPECT_NE(std::string::npos, file.find("smartEncryptPrivateKey.GetSize() == 0"));

    ASSERT_EQ(0, Fault({"add", "SKF_ImportECCKeyPair", "0x0A000011"}));
    enrolhost::CCallTracer::Instance().m_Enabled = 1;
    const std::u16string e = TestKmc::Base64(k.sessionKeyCipher), p = TestKmc::Base64(k.keyPair);
    EXPECT_EQ(0x0A000011u, engine_->InstallEncCertStand(e, u"1025", p, P7B(encCert), AT_KEYEXCHANGE));
    EXPECT_EQ(0x0A000011u, engine_->InstallEncCert(u"", u"1025", TestKmc::Base64(k.clearLayout), P7B(encCert),
                                                  AT_KEYEXCHANGE));
    EXPECT_EQ(0x0A000011u, engine_->InstallEncCertStand(u"", u"0", TestKmc::Base64(k.contentInfo), P7B(encCert),
                                                       AT_KEYEXCHANGE));
    EXPECT_TRUE(KeyClosed());
    EXPECT_EQ(before, ContainerPoint(container, false));

    std::u16string handlerLog;
    ASSERT_EQ(0u, engine_->GetLogMsg(handlerLog));
    const std::string log = Narrow(handlerLog);
    const std::string trace = Narrow(enrolhost::CCallTracer::Instance().GetText());
    const std::string debug = vort::test::ReadFileBytes(root() / "drive_d" / "enrolhost.log");
    EXPECT_NE(std::string::npos, log.find("envelope length=512"));
    EXPECT_NE(std::string::npos, debug.find("167772177"));
    auto hex = [](const Bytes& b, size_t from, const char* format) {
        std::string out;
        char one[8];
        for (size_t i = from; i < from + 8 && i < b.size(); ++i) {
            snprintf(one, sizeof one, format, b[i]);
            out += one;
        }
        return out;
    };
    for (const Bytes* secret : {&k.sessionKeyCipher, &k.encryptedPrivateKey, &k.privateKey}) {
        const std::string b64 = Narrow(TestKmc::Base64(*secret));
        for (const std::string& s : {hex(*secret, 8, "0x%02x "), hex(*secret, 8, "%02X"), hex(*secret, 8, "%02x"),
                                     b64.substr(4, 12)}) {
            EXPECT_EQ(std::string::npos, log.find(s)) << s;
            EXPECT_EQ(std::string::npos, trace.find(s)) << s;
            EXPECT_EQ(std::string::npos, debug.find(s)) << s;
        }
    }
    for (const std::u16string* text : {&e, &p}) {
        const std::string s = Narrow(text->substr(4, 16));
        EXPECT_EQ(std::string::npos, log.find(s)) << s;
        EXPECT_EQ(std::string::npos, debug.find(s)) << s;
    }
}

}  // namespace
