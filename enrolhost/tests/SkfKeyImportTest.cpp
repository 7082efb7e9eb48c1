// Import of the key management centre's SM2 encryption key pairs into a container of the software
// SKF token: every form of the test KMC, proved by OpenSSL (the exported public key is the
// centre's, and a session key OpenSSL encrypts to it opens on the key), the envelope the handler
// builds (caught at the bound import function, which refuses it), log lines that carry lengths of
// key material only, and the error paths.
#include "enrolhost/CallTracer.h"
#include "enrolhost/skf/SKF_HandlerImp.h"

#include "SkfHandlerTestSupport.h"
#include "SkfTestKit.h"
#include "testsupport/TestKmc.h"

#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

using namespace skfsoft::testkit;
using vort::test::KmcSm2KeyPair;
using vort::test::KmcSm2Options;
using vort::test::TestKmc;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr const char* kDriver = enrolhost::test::kSkfDriver;
constexpr const char* kPin = enrolhost::test::kSkfPin;

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// OpenSSL's DER SM2 ciphertext as an ECCCIPHERBLOB in a 181-byte area (read here, apart from the
// handler's reader).
Bytes BlobArea(const Bytes& der) {
    Bytes area(181, 0);
    size_t at = 2;
    const size_t offsets[] = {0, 64, 128, 164};
    for (int i = 0; i < 4; ++i) {
        const size_t n = der.at(at + 1);
        const uint8_t* v = der.data() + at + 2;
        if (i < 2) {
            const size_t take = n > 32 ? 32 : n;
            memcpy(area.data() + offsets[i] + 64 - take, v + n - take, take);
        } else {
            memcpy(area.data() + offsets[i], v, n);
            if (i == 3) area[160] = static_cast<uint8_t>(n);
        }
        at += 2 + n;
    }
    return area;
}

// The envelope the handler hands to SKF_ImportECCKeyPair, caught at the bound function (the log
// carries only its length): the 512 bytes of its area; the import is refused with 0x0A000011.
Bytes g_envelope;
uint32_t CatchEnvelope(HCONTAINER, ENVELOPEDKEYBLOB* blob) {
    const auto* p = reinterpret_cast<const uint8_t*>(blob);
    g_envelope.assign(p, p + 512);
    return 0x0A000011;
}

uint32_t Le32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

class SkfKeyImport : public enrolhost::test::SkfHandlerTestBase {
protected:
    void SetUp() override {
        SkfHandlerTestBase::SetUp();
        if (HasFatalFailure()) return;
        holder_ = Key("key1", "C1");
        ASSERT_FALSE(holder_.signDer.empty());
    }
    // Logged in, with C1 open unless told otherwise.
    std::unique_ptr<CSKF_HandlerImp> Opened(bool openContainer = true) {
        auto h = std::make_unique<CSKF_HandlerImp>();
        EXPECT_EQ(0u, h->InitLib(kDriver));
        EXPECT_EQ(0u, h->OpenKey("APP"));
        EXPECT_EQ(0u, h->Login(kPin, 1));
        if (openContainer) EXPECT_EQ(0u, h->OpenContainer("C1", 0));
        return h;
    }
    KmcSm2KeyPair Kmc(const KmcSm2Options& o = {}) { return TestKmc::Sm2EnvelopedKey(holder_.signDer, o); }
    Bytes EncPoint(CSKF_HandlerImp& h) {
        Bytes xy(64);
        EXPECT_EQ(0u, h.GetPublicKeyXY(xy.data(), 32, xy.data() + 32, 32, 0));
        return xy;
    }
    // The container's encryption key is the centre's: its public key, and its private key opens
    // an SM4 key that OpenSSL encrypted to it, under which OpenSSL encrypted a text.
    void ExpectCentreKey(CSKF_HandlerImp& h, const KmcSm2KeyPair& k) {
        EXPECT_EQ(Bytes(k.publicPoint.begin() + 1, k.publicPoint.end()), EncPoint(h));
        Bytes sm4(16);
        RAND_bytes(sm4.data(), 16);
        Bytes area = BlobArea(TestKmc::Sm2Encrypt(k.publicPoint, sm4));
        const std::string text = "thirty-two bytes under the key!!";
        const Bytes data = TestKmc::Sm4Ecb(sm4, Bytes(text.begin(), text.end()), true);
        void* key = nullptr;
        ASSERT_EQ(0u, h.m_pSKF_ImportSessionKey(h.m_hContainer, SGD_SM4_ECB, area.data(), 181, &key));
        BLOCKCIPHERPARAM p{};
        ASSERT_EQ(0u, h.m_pSKF_DecryptInit(key, p));
        uint8_t out[64];
        uint32_t n = sizeof out;
        ASSERT_EQ(0u, h.m_pSKF_Decrypt(key, const_cast<uint8_t*>(data.data()), 32, out, &n));
        EXPECT_EQ(text, std::string(reinterpret_cast<char*>(out), n));
        h.m_pSKF_CloseHandle(key);
    }
    Holder holder_;
};

// The four forms of ImportEncryptKeyStand: S, K and Q of each.
struct Form {
    const char* name;
    const Bytes* (*session)(const KmcSm2KeyPair&);
    const Bytes& (*pair)(const KmcSm2KeyPair&);
};
const Form kForms[] = {
    {"ContentInfo", [](const KmcSm2KeyPair&) -> const Bytes* { return nullptr; },
     [](const KmcSm2KeyPair& k) -> const Bytes& { return k.contentInfo; }},
    {"BareBody", [](const KmcSm2KeyPair&) -> const Bytes* { return nullptr; },
     [](const KmcSm2KeyPair& k) -> const Bytes& { return k.envelopedData; }},
    {"FixedPositions", [](const KmcSm2KeyPair&) -> const Bytes* { return nullptr; },
     [](const KmcSm2KeyPair& k) -> const Bytes& { return k.fixed; }},
    {"SeparateSessionKey", [](const KmcSm2KeyPair& k) -> const Bytes* { return &k.sessionKeyCipher; },
     [](const KmcSm2KeyPair& k) -> const Bytes& { return k.keyPair; }},
};

uint32_t Stand(CSKF_HandlerImp& h, uint32_t alg, const Bytes* s, const Bytes& k, const Bytes* q) {
    return h.ImportEncryptKeyStand(alg, s ? s->data() : nullptr, s ? static_cast<uint32_t>(s->size()) : 0, k.data(),
                                   static_cast<uint32_t>(k.size()), q ? q->data() : nullptr,
                                   q ? static_cast<uint32_t>(q->size()) : 0);
}

TEST_F(SkfKeyImport, EveryFormImportsTheCentresKey) {
    auto h = Opened();
    const Bytes provisioned = EncPoint(*h);
    for (const Form& f : kForms) {
        KmcSm2KeyPair k = Kmc();
        ASSERT_NE(Bytes(k.publicPoint.begin() + 1, k.publicPoint.end()), provisioned);
        ASSERT_EQ(0u, Stand(*h, SGD_SM4_ECB, f.session(k), f.pair(k), &k.publicPoint)) << f.name;
        ExpectCentreKey(*h, k);
    }
}

// The envelope as the handler hands it to the key, caught at the import function: version, the
// symmetric algorithm of each form, 256 bits, the encrypted private key, the centre's public key
// and the cipher blob of OpenSSL's ciphertext (all zero for a recipient of another algorithm).
TEST_F(SkfKeyImport, EnvelopeCarriesTheAlgorithmKeyAndCipherOfEachForm) {
    auto h = Opened();
    const auto bound = h->m_pSKF_ImprtECCKeyPair;
    h->m_pSKF_ImprtECCKeyPair = CatchEnvelope;
    KmcSm2Options sm1;
    sm1.contentAlgorithm = "1.2.156.10197.1.102.1";
    sm1.contentIv = Bytes(16, 0);
    KmcSm2Options ecdh;
    ecdh.keyEncryptionAlgorithm = "1.2.840.10045.2.1";
    KmcSm2Options fixedSm1;
    fixedSm1.fixedAlgorithm = "1.2.156.10197.1.102.1";
    struct Case {
        const char* why;
        KmcSm2Options options;
        int form;
        uint32_t callerAlg, envelopeAlg;
        bool cipherBlob;
    } cases[] = {
        {"SM4-ECB content gives SGD_SM4_ECB", {}, 0, SGD_SM1_ECB, SGD_SM4_ECB, true},
        {"a bare body, the same", {}, 1, SGD_SM1_ECB, SGD_SM4_ECB, true},
        {"SM1 content gives SGD_SM1_ECB", sm1, 0, SGD_SM4_ECB, SGD_SM1_ECB, true},
        {"an ECDH recipient leaves the cipher blob empty", ecdh, 0, SGD_SM4_ECB, SGD_SM4_ECB, false},
        {"the fixed form's identifier wins over the caller's", {}, 2, SGD_SM1_ECB, SGD_SM4_ECB, true},
        {"the fixed form with SM1", fixedSm1, 2, SGD_SM4_ECB, SGD_SM1_ECB, true},
        {"a separate session key keeps the caller's algorithm", {}, 3, SGD_SM1_ECB, SGD_SM1_ECB, true},
        {"a separate session key keeps the caller's algorithm (SM4)", {}, 3, SGD_SM4_ECB, SGD_SM4_ECB, true},
    };
    for (const Case& c : cases) {
        KmcSm2KeyPair k = Kmc(c.options);
        const Form& f = kForms[c.form];
        g_envelope.clear();
        EXPECT_EQ(0x0A000011u, Stand(*h, c.callerAlg, f.session(k), f.pair(k), &k.publicPoint)) << c.why;
        const Bytes e = g_envelope;
        ASSERT_EQ(512u, e.size()) << c.why;
        EXPECT_EQ(1u, Le32(e, 0)) << c.why;
        EXPECT_EQ(c.envelopeAlg, Le32(e, 4)) << c.why;
        EXPECT_EQ(256u, Le32(e, 8)) << c.why;
        EXPECT_EQ(k.encryptedPrivateKey, Bytes(e.begin() + 12, e.begin() + 76)) << c.why;
        EXPECT_EQ(256u, Le32(e, 76)) << c.why;
        EXPECT_EQ(Bytes(k.publicPoint.begin() + 1, k.publicPoint.begin() + 33), Bytes(e.begin() + 112, e.begin() + 144));
        EXPECT_EQ(Bytes(k.publicPoint.begin() + 33, k.publicPoint.end()), Bytes(e.begin() + 176, e.begin() + 208));
        const Bytes blob(e.begin() + 208, e.end());
        if (c.cipherBlob) {
            EXPECT_EQ(k.sessionKeyCipher, BlobToOpenSslCipher(reinterpret_cast<const ECCCIPHERBLOB*>(blob.data())))
                << c.why;
        } else {
            EXPECT_EQ(Bytes(blob.size(), 0), blob) << c.why;
        }
    }
    // The refusal's log line names the length, not the bytes.
    EXPECT_NE(std::string::npos, h->m_strLog.find("penvKey=******,envelope length=512) errorcode : 167772177"));
    // The token itself refuses an envelope without a cipher blob.
    h->m_pSKF_ImprtECCKeyPair = bound;
    KmcSm2KeyPair k = Kmc(ecdh);
    EXPECT_EQ(SAR_INVALIDPARAMERR, Stand(*h, SGD_SM4_ECB, nullptr, k.contentInfo, &k.publicPoint));
}

TEST_F(SkfKeyImport, ClearLayoutTakesBytes7To38AsTheKeyAndNeverLogsThem) {
    vort::test::WriteFileBytes(root() / "drive_d" / "enrolhost.log", "");
    auto h = Opened(false);
    h->m_strCurrentContainerName = "C1";
    KmcSm2KeyPair k = Kmc();
    // The container is opened by the import.
    ASSERT_EQ(0u, h->ImportEncryptKey(SGD_SM4_ECB, nullptr, 0, k.clearLayout.data(),
                                      static_cast<uint32_t>(k.clearLayout.size())));
    EXPECT_NE(nullptr, h->m_hContainer);
    ExpectCentreKey(*h, k);

    // Only bytes 7..38, 42..73 and 74..105 are read, whatever the others hold.
    KmcSm2KeyPair k2 = Kmc();
    Bytes noisy = k2.clearLayout;
    for (size_t i : {0, 1, 6, 39, 40, 41}) noisy[i] ^= 0xA5;
    noisy.resize(300, 0xEE);
    ASSERT_EQ(0u, h->ImportEncryptKey(SGD_SM1_ECB, k.sessionKeyCipher.data(), 5, noisy.data(),
                                      static_cast<uint32_t>(noisy.size())));
    ExpectCentreKey(*h, k2);

    // Too short, too long, none: nothing is imported.
    Bytes big(CSKF_HandlerImp::kMaxKeyPairInput + 1, 0);
    memcpy(big.data(), k.clearLayout.data(), k.clearLayout.size());
    EXPECT_EQ(SKFH_BAD_SIZE, h->ImportEncryptKey(SGD_SM4_ECB, nullptr, 0, k.clearLayout.data(), 105));
    EXPECT_EQ(SKFH_BAD_SIZE, h->ImportEncryptKey(SGD_SM4_ECB, nullptr, 0, big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_EQ(SKFH_BAD_SIZE, h->ImportEncryptKey(SGD_SM4_ECB, nullptr, 0, nullptr, 106));
    // A failing encryption is traced and logged with the key masked.
    ASSERT_EQ(0, Fault({"add", "SKF_Encrypt", "0x0A000001", "2"}));
    EXPECT_EQ(0x0A000001u, h->ImportEncryptKey(SGD_SM4_ECB, nullptr, 0, k.clearLayout.data(),
                                               static_cast<uint32_t>(k.clearLayout.size())));
    ExpectCentreKey(*h, k2);

    const std::string log = h->m_strLog;
    const std::string trace = Narrow(enrolhost::CCallTracer::Instance().GetText());
    const std::string file = vort::test::ReadFileBytes(root() / "drive_d" / "enrolhost.log");
    EXPECT_NE(std::string::npos, trace.find("m_pSKF_Encrypt"));
    EXPECT_NE(std::string::npos, file.find("CSKF_HandlerImp::ImportEncryptKey"));
    for (const KmcSm2KeyPair* pair : {&k, &k2}) {
        const Bytes& d = pair->privateKey;
        char hex[65], HEX[65], spaced[8];
        std::string logged;
        for (size_t i = 0; i < 32; ++i) {
            snprintf(hex + 2 * i, 3, "%02x", d[i]);
            snprintf(HEX + 2 * i, 3, "%02X", d[i]);
            snprintf(spaced, sizeof spaced, "0x%02x ", d[i]);
            logged += spaced;
        }
        const std::string b64 = Narrow(TestKmc::Base64(d));
        const std::string b64Layout = Narrow(TestKmc::Base64(pair->clearLayout));
        // Eight bytes of the key in any rendering would already be too much.
        for (const std::string& secret : {std::string(hex, 16), std::string(HEX, 16), logged.substr(0, 40),
                                          b64.substr(0, 12), b64Layout.substr(8, 12),
                                          std::string(d.begin(), d.begin() + 8)}) {
            EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
            EXPECT_EQ(std::string::npos, trace.find(secret)) << secret;
            EXPECT_EQ(std::string::npos, file.find(secret)) << secret;
        }
    }
}

TEST_F(SkfKeyImport, SessionKeyAndEncryptionFailuresImportNothing) {
    auto h = Opened();
    KmcSm2KeyPair k = Kmc();
    const Bytes before = EncPoint(*h);
    auto clear = [&] {
        return h->ImportEncryptKey(SGD_SM4_ECB, nullptr, 0, k.clearLayout.data(),
                                   static_cast<uint32_t>(k.clearLayout.size()));
    };
    // The key refuses to make the session key, also when asked again: its code.
    ASSERT_EQ(0, Fault({"add", "SKF_ECCExportSessionKey", "0x0A000012", "2"}));
    EXPECT_EQ(0x0A000012u, clear());
    EXPECT_EQ(before, EncPoint(*h));
    EXPECT_NE(std::string::npos, h->m_strLog.find("SKF_ECCExportSessionKey(m_hContainer="));
    // The encryption cannot start: the driver's code, the session key released.
    ASSERT_EQ(0, Fault({"clear"}));
    ASSERT_EQ(0, Fault({"add", "SKF_EncryptInit", "0x0A000010"}));
    EXPECT_EQ(0x0A000010u, clear());
    EXPECT_EQ(before, EncPoint(*h));
    // A first refusal that the repeat gets past goes on to the import.
    ASSERT_EQ(0, Fault({"clear"}));
    ASSERT_EQ(0, Fault({"add", "SKF_ECCExportSessionKey", "0x0A000012", "1"}));
    EXPECT_EQ(0u, clear());
    ExpectCentreKey(*h, k);
}

TEST_F(SkfKeyImport, NonDerInputIsRefusedBeforeAnyDriverCall) {
    auto h = Opened();
    KmcSm2KeyPair k = Kmc();
    // Any driver call would fail and be traced.
    ASSERT_EQ(0, Fault({"add", "SKF_ExportPublicKey", "0x0A000001"}));
    ASSERT_EQ(0, Fault({"add", "SKF_ImportECCKeyPair", "0x0A000001"}));
    h->ClearLog();
    const Bytes octets = {0x04, 0x02, 0x01, 0x02};
    EXPECT_EQ(SKFH_NOT_SUPPORTED, Stand(*h, SGD_SM4_ECB, nullptr, octets, &k.publicPoint));
    EXPECT_EQ(SKFH_NOT_SUPPORTED, Stand(*h, SGD_SM4_ECB, nullptr, k.keyPair, &k.publicPoint));
    EXPECT_EQ(SKFH_NOT_SUPPORTED, Stand(*h, SGD_SM4_ECB, nullptr, Bytes(), &k.publicPoint));
    EXPECT_EQ(u"", enrolhost::CCallTracer::Instance().GetText());
}

TEST_F(SkfKeyImport, MalformedOrForeignEnvelopesImportNothing) {
    Holder other = Provision(tokens_, ca_, "key1", "SN-key1", "APP", "C2", kPin, 0, 6);
    ASSERT_FALSE(other.signDer.empty());
    KmcSm2KeyPair k = Kmc();
    KmcSm2Options unknownAlg;
    unknownAlg.contentAlgorithm = "1.2.156.10197.1.999";
    KmcSm2KeyPair unknown = Kmc(unknownAlg);
    KmcSm2Options tail;
    tail.contentTail = Bytes(16, 0x11);  // 80 bytes of encrypted content: more than the field
    KmcSm2KeyPair longKey = Kmc(tail);
    KmcSm2KeyPair foreign = TestKmc::Sm2EnvelopedKey(other.signDer);
    const Bytes shortPoint(k.publicPoint.begin(), k.publicPoint.end() - 1);
    const Bytes cut(k.contentInfo.begin(), k.contentInfo.end() - 1);
    const Bytes fixedCut(k.fixed.begin(), k.fixed.begin() + 150);
    const Bytes sessionCut(k.sessionKeyCipher.begin(), k.sessionKeyCipher.end() - 3);
    const Bytes pairShort(k.keyPair.begin(), k.keyPair.end() - 1);
    Bytes pairLong = k.keyPair;
    pairLong.resize(CSKF_HandlerImp::kMaxKeyPairInput + 1);
    struct Case {
        const char* why;
        const Bytes* s;
        const Bytes& k;
        const Bytes* q;
        uint32_t code;
    } cases[] = {
        {"a content-info one byte short", nullptr, cut, &k.publicPoint, SKFH_BAD_SIZE},
        {"an unknown content algorithm", nullptr, unknown.contentInfo, &unknown.publicPoint, SKFH_BAD_SIZE},
        {"an encrypted private key over 64 bytes", nullptr, longKey.contentInfo, &longKey.publicPoint, SKFH_BAD_SIZE},
        {"a public point of 64 bytes", nullptr, k.contentInfo, &shortPoint, SKFH_BAD_SIZE},
        {"the fixed form without a public key", nullptr, k.fixed, nullptr, SKFH_BAD_SIZE},
        {"the fixed form cut in its key", nullptr, fixedCut, &k.publicPoint, SKFH_BAD_SIZE},
        {"a session key cut short", &sessionCut, k.keyPair, &k.publicPoint, SKFH_BAD_SIZE},
        {"a key pair of 127 bytes", &k.sessionKeyCipher, pairShort, &k.publicPoint, SKFH_BAD_SIZE},
        {"a key pair over the limit", &k.sessionKeyCipher, pairLong, &k.publicPoint, SKFH_BAD_SIZE},
        {"a session key that is not DER", &k.keyPair, k.keyPair, &k.publicPoint, SKFH_BAD_SIZE},
        {"wrapped for another container's signing key", nullptr, foreign.contentInfo, &foreign.publicPoint,
         SAR_FAIL},
        {"no public key: the signing key's does not fit the private key", nullptr, k.contentInfo, nullptr,
         SAR_INDATAERR},
    };
    auto h = Opened();
    const Bytes before = EncPoint(*h);
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, Stand(*h, SGD_SM4_ECB, c.s, c.k, c.q)) << c.why;
        EXPECT_EQ(before, EncPoint(*h)) << c.why;
    }
    // Every truncation of the content-info and the fixed form is refused.
    for (const Bytes* form : {&k.contentInfo, &k.fixed}) {
        for (size_t n = 1; n < form->size(); n += 3) {
            const Bytes part(form->begin(), form->begin() + static_cast<long>(n));
            EXPECT_NE(0u, Stand(*h, SGD_SM4_ECB, nullptr, part, &k.publicPoint)) << n;
        }
    }
    EXPECT_EQ(before, EncPoint(*h));
}

}  // namespace
