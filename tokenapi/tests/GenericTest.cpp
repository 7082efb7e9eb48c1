// The generic members over real peers: the software SKF token for SM2 certificates, SoftHSM2
// loaded from "P11_SKF.ini" for the others, and the vendor token provider behind the authority's
// RSA certificate in "MY". Routing by the certificate whatever the key family, the side marker of
// EncDataForSW, PKCS#7 signatures that OpenSSL's cms command verifies, the signing certificate's
// dates on a simulated clock, hashes against OpenSSL, the user PIN on SoftHSM2, and input refused
// before any driver is reached.
#include "TokenApiTestUtil.h"

#include "cryptoClass/CryptMessage.h"
#include "testsupport/SoftHsm.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"
#include "vort/Clock.h"
#include "vort/ui/UiService.h"

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace tokenapi_test;
using vort::test::SoftHsmTokens;
using skfsoft::testkit::X509Ptr;

namespace {

constexpr const char* kPin = "12345678";      // the SKF keys and the SoftHSM2 tokens alike
constexpr const char* kCspPin = "135790";     // the vendor token
// SetUp installs the module under this name and writes the same name into the module list; the two
// have to agree for the module to be found.
constexpr const char* kModuleFile = "vortp11.dll";

// The pointer borrows the string's bytes, so the string must outlive the call that uses it. A
// temporary inside the same call expression is long-lived enough.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
int32_t N(const std::string& s) { return static_cast<int32_t>(s.size()); }

// Gives the modulus as unsigned big-endian bytes without a leading zero, then as Base64. For the
// 1024-bit token key that is 128 bytes. OpenSSL allocates the number because n starts as null, so
// it is freed here.
std::string ModulusBase64(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(key, "n", &n));
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, bytes.data());
    BN_free(n);
    return Base64(bytes);
}

// Output of a member that writes Base64 text: the text, or empty on failure.
using Writer = std::function<int32_t(char* out, int32_t* len)>;
// Runs the call with a zeroed buffer of 16384 bytes and passes its return code on. On failure the
// text becomes empty, so a test that reuses one string cannot mistake an earlier result for a new
// one.
int32_t Written(const Writer& w, std::string& text) {
    std::vector<char> buf(16384, 0);
    int32_t len = 0;
    const int32_t rv = w(buf.data(), &len);
    text.assign(buf.data(), rv == 0 ? static_cast<size_t>(len) : 0);
    return rv;
}
using Reader = std::function<int32_t(unsigned char* out, int32_t* len)>;
// The counterpart of Written for decrypted bytes. The text is built from the reported length, not
// from a terminator, so zero bytes in the plaintext survive.
int32_t Read(const Reader& r, std::string& plain) {
    std::vector<unsigned char> buf(16384, 0);
    int32_t len = 0;
    const int32_t rv = r(buf.data(), &len);
    plain.assign(reinterpret_cast<char*>(buf.data()), rv == 0 ? static_cast<size_t>(len) : 0);
    return rv;
}

// Process-wide message settings come back as they were.
struct SettingsGuard {
    // The copy is taken when the guard is constructed, so the guard has to stand before the first
    // change. Its destructor also runs when an ASSERT leaves the test early.
    CCryptMessageSettings saved = CryptMessageSettings();
    ~SettingsGuard() { CryptMessageSettings() = saved; }
};

class GenericTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root() / "drive_d");
        keys_ = InstallSoftKeys(root());
        ASSERT_FALSE(keys_.manager.signDer.empty());
        hsm_ = std::make_unique<SoftHsmTokens>(root());
        ASSERT_TRUE(hsm_->InitTokens({"manager", "user"}, kPin));
        // Key pair and certificate are both stored under id 0x01 on the "manager" token, which
        // ties them together. The pair has to come first, since the certificate below is made from
        // its public key.
        pair_ = hsm_->GenerateRsaKeyPair("manager", {0x01}, 1024, true);
        ASSERT_TRUE(pair_.key);
        CertSpec spec;
        spec.dn = {{"C", "CN"}, {"O", "Vort"}, {"CN", "token"}};
        spec.serial = {0x01, 0xA2};
        spec.publicKey = pair_.key;
        rsa_ = MakeCert(spec);
        ASSERT_TRUE(hsm_->AddCertificate("manager", {0x01}, rsa_.der));
        // The module must be installed and listed before a test first needs PKCS#11; the objects
        // under test read the list to find what to load.
        ASSERT_TRUE(vort::test::InstallP11Module(kModuleFile));
        vort::test::WriteP11SkfIni({kModuleFile});
    }

    // The manager's SKF key opened and logged in, then the given family, and the token's RSA
    // certificate as the one the PKCS#11 members look for.
    void Open(CUSBKeyInterface& k, int family) {
        // Serial number and login option are set before Init, and Init before Login.
        k.SetMNGKeySN("SN-MGR");
        k.SetLoginOption(false);
        ASSERT_EQ(0, k.Init(kPin, true));
        ASSERT_EQ(0, k.Login());
        // The switch comes after Login, so the SKF key is logged in under both families. That lets
        // a test use an SM2 certificate while the family is RSA.
        if (family == CERT_TYPE_RSA) k.SetUSBKeyRSAType();
        CUSBKeyInterfaceTestAccess{k}.CertSN() = SerialText({0x01, 0xA2});
    }

    // The authority's RSA signing certificate with its key on the vendor token, in "MY".
    vort::test::PkiEntity InstallVendorSigner() {
        EXPECT_TRUE(vort::test::ProvisionVendorToken(kCspPin)) << "vendor token provider not built";
        CertSpec spec;
        spec.dn = {{"C", "CN"}, {"O", "Vort"}, {"CN", "rsa signer"}};
        spec.serial = {0x33, 0x44};
        const Issued issued = MakeCert(spec);
        vort::test::PkiEntity e;
        e.label = "rsasigner";
        e.der = issued.der;
        e.key = issued.key;
        e.bits = EVP_PKEY_get_bits(issued.key.get());
        PCCERT_CONTEXT held = vort::test::InstallInMy(e, "tokenapi-generic", AT_SIGNATURE,
                                                      vort::test::kVendorTokenProvider, PROV_RSA_FULL, kCspPin);
        EXPECT_NE(nullptr, held) << std::hex << GetLastError();
        // Releases only this reference; the certificate stays in the store, where the object under
        // test finds it later.
        if (held != nullptr) CertFreeCertificateContext(held);
        return e;
    }

    // Unlike Open, this chooses the family before Init and hands over no PIN. The tests call
    // InstallVendorSigner first, so that the signing certificate is already in "MY" when the
    // object is initialised.
    void OpenRsa(CUSBKeyInterface& k) {
        k.SetUSBKeyRSAType();
        k.SetLoginOption(false);
        ASSERT_EQ(0, k.Init(true));
        ASSERT_EQ(0, k.Login());
    }

    // openssl cms -verify of a Base64 PKCS#7 with the signer's certificate as the one trusted
    // (the test authority is no CA by its extensions): the content it carries, or "(refused)".
    std::string CmsVerified(const std::string& base64, const std::vector<uint8_t>& signer) {
        const std::filesystem::path dir = root() / "cms";
        const std::vector<uint8_t> der = Unbase64(base64);
        vort::test::WriteFileBytes(dir / "m.der", std::string(der.begin(), der.end()));
        vort::test::WriteFileBytes(dir / "ca.pem", Pem(signer));
        // An output left by an earlier call must not pass for the content of this signature.
        std::filesystem::remove(dir / "out.bin");
        // "-partial_chain" accepts the signer's certificate as trust anchor although it is not a
        // self-signed root, and "-purpose any" drops the check of its intended use. What remains
        // under test is the signature, the digest and the embedded content.
        if (vort::test::RunProgram({"openssl", "cms", "-verify", "-inform", "DER", "-in", (dir / "m.der").string(),
                                    "-CAfile", (dir / "ca.pem").string(), "-partial_chain", "-purpose", "any", "-out",
                                    (dir / "out.bin").string()}) != 0)
            return "(refused)";
        return vort::test::ReadFileBytes(dir / "out.bin");
    }

    size_t LogSize() { return ReadLog(root()).size(); }
    // Returns what was logged after a mark taken with LogSize(), or an empty text if the log has
    // not grown. The mark has to be taken right before the call under test, or the set-up's own
    // logins would show.
    std::string LogSince(size_t at) {
        const std::string log = ReadLog(root());
        return at < log.size() ? log.substr(at) : "";
    }

    SoftKeys keys_;
    std::unique_ptr<SoftHsmTokens> hsm_;
    vort::test::P11KeyPair pair_;
    // Certificate over the public half of pair_, with serial 01 A2. Open hands that serial to the
    // object, so the PKCS#11 members find this certificate on the "manager" token.
    Issued rsa_;
};

}  // namespace

// Runs both certificates under both families, four combinations in all. The expected values depend
// on the certificate's side alone; the family appears only in the failure text, so a routing
// decision taken from the family would fail in two of the four.
TEST_F(GenericTest, TheCertificateChoosesTheSideWhateverTheFamily) {
    const std::string data = "routed data " + std::string(20, 'r');
    const std::string sm2Cert = Base64(keys_.manager.encDer);
    // The key text of the SM2 side is an uncompressed point: the byte 0x04 followed by the X and Y
    // coordinates.
    std::vector<uint8_t> point = {0x04};
    {
        X509Ptr enc = skfsoft::testkit::ReadPem(keys_.manager.encPem);
        const std::vector<uint8_t> xy = skfsoft::testkit::CertPublicPoint(enc.get());
        point.insert(point.end(), xy.begin(), xy.end());
    }
    // The six-argument EncData takes a different key text on each side: the Base64 of the public
    // point for SM2, the Base64 of the modulus for RSA.
    struct Side {
        bool sm2;
        std::string cert, key;  // the certificate as Base64; the key text of the six-argument forms
    } sides[] = {{true, sm2Cert, Base64(point)}, {false, Base64(rsa_.der), ModulusBase64(pair_.key.get())}};
    for (int family : {CERT_TYPE_SM2, CERT_TYPE_RSA}) {
        CUSBKeyInterface k;
        Open(k, family);
        CUSBKeyInterfaceTestAccess a{k};
        ASSERT_EQ(family, a.KeyType());
        for (const Side& s : sides) {
            const std::string why = std::string(s.sm2 ? "SM2" : "RSA") + " certificate, family " + std::to_string(family);
            const std::string pem = Pem(Unbase64(s.cert));
            const char* cert = s.cert.c_str();
            // The side shows in the envelope: "sign" as part 2 of the SM2 session envelope, the
            // length and a key wrapped under the 1024-bit RSA key on the PKCS#11 side.
            std::string env;
            ASSERT_EQ(0, Written([&](char* o, int32_t* n) { return k.EncData(U(data), N(data), o, n, cert); }, env))
                << why;
            std::vector<std::string> parts = Parts(env);
            ASSERT_EQ(3u, parts.size()) << why;
            // The data is 12 + 20 = 32 bytes long, so the second part reads "32" on the PKCS#11
            // side and "sign" on the SM2 side.
            EXPECT_EQ(s.sm2 ? "sign" : std::to_string(data.size()), parts[1]) << why;
            if (!s.sm2) {
                EXPECT_EQ(128u, parts[0].size()) << why;
            }
            std::string plain;
            EXPECT_EQ(0, Read([&](unsigned char* o, int32_t* n) { return k.DecData(env.c_str(), N(env), o, n, cert); },
                              plain))
                << why;
            EXPECT_EQ(data, plain) << why;
            EXPECT_EQ(-1, Read([&](unsigned char* o, int32_t* n) {
                          return k.DecData(env.c_str(), N(env), o, n, pem.c_str());
                      }, plain))
                << why << ": DecData takes bare Base64 only";
            // The refused call leaves env empty through Written, so the DecData further down can
            // only read what the six-argument form writes.
            EXPECT_EQ(-1, Written([&](char* o, int32_t* n) { return k.EncData(U(data), N(data), o, n, pem.c_str()); },
                                  env))
                << why << ": so does EncData with five arguments";

            // The six-argument form with the side's key text.
            ASSERT_EQ(0, Written([&](char* o, int32_t* n) {
                          return k.EncData(U(data), N(data), o, n, cert, s.key.c_str());
                      }, env))
                << why;
            parts = Parts(env);
            ASSERT_EQ(3u, parts.size()) << why;
            EXPECT_EQ(s.sm2 ? "sign" : std::to_string(data.size()), parts[1]) << why;
            EXPECT_EQ(0, Read([&](unsigned char* o, int32_t* n) { return k.DecData(env.c_str(), N(env), o, n, cert); },
                              plain))
                << why;
            EXPECT_EQ(data, plain) << why;

            // The members that take PEM as well choose the same side for both forms.
            for (const std::string& form : {s.cert, pem}) {
                const std::string how = why + (form == pem ? " as PEM" : " as Base64");
                ASSERT_EQ(0, Written([&](char* o, int32_t* n) {
                              return k.EncDataForSM4(U(data), N(data), o, n, form.c_str());
                          }, env))
                    << how;
                parts = Parts(env);
                ASSERT_EQ(3u, parts.size()) << how;
                EXPECT_EQ(std::to_string(data.size()), parts[1]) << how;
                // EncDataForSM4 writes the data length into the second part on both sides, so the
                // marker used above is absent here. The size of the first part shows the side
                // instead: 128 bytes is one block of the 1024-bit RSA key.
                EXPECT_EQ(s.sm2 ? 1024u : 128u, parts[0].size()) << how;
                EXPECT_EQ(0, Read([&](unsigned char* o, int32_t* n) {
                              return k.DecDataForSM4(env.c_str(), N(env), o, n, form.c_str());
                          }, plain))
                    << how;
                EXPECT_EQ(data, plain) << how;

                // The SW envelope ends with the side's marker after the text.
                std::vector<char> buf(16384, 'Z');
                int32_t len = 0;
                // EncDataForSW wants another key text than the six-argument EncData on the SM2
                // side: the certificate itself, not the bare point. On the RSA side it is the
                // modulus in both.
                const std::string key = s.sm2 ? sm2Cert : s.key;
                ASSERT_EQ(0, k.EncDataForSW(U(data), N(data), buf.data(), &len, form.c_str(), key.c_str())) << how;
                ASSERT_GT(len, 1) << how;
                EXPECT_EQ(s.sm2 ? 1 : 0, buf[static_cast<size_t>(len) - 1]) << how;
                // The buffer was filled with 'Z', so this shows that nothing is written behind the
                // marker, not even a terminator.
                EXPECT_EQ('Z', buf[static_cast<size_t>(len)]) << how;
                // The reported length includes the marker byte, which is no part of the Base64
                // text and has to be cut off before decryption.
                const std::string sw(buf.data(), static_cast<size_t>(len) - 1);
                EXPECT_EQ(0, Read([&](unsigned char* o, int32_t* n) {
                              return k.DecDataForSW(sw.c_str(), N(sw), o, n, form.c_str());
                          }, plain))
                    << how;
                EXPECT_EQ(data, plain) << how;
                int32_t counted = 0;
                // A null output asks only for the length, so a caller can allocate first and then
                // make the real call.
                ASSERT_EQ(0, k.EncDataForSW(U(data), N(data), nullptr, &counted, form.c_str(), key.c_str())) << how;
                EXPECT_EQ(len, counted) << how << ": the length asked for counts the marker";
            }
        }
    }
}

// Each case gets past the choice of side with a good certificate and fails on the key text. A
// failed call must leave both the buffer and the length alone, the marker included.
TEST_F(GenericTest, EncDataForSWMarksOnlyAnEnvelopeMade) {
    CUSBKeyInterface k;
    Open(k, CERT_TYPE_SM2);
    const std::string tooLong = Base64(std::vector<uint8_t>(1100, 0x5A));
    struct Case {
        std::string cert, key;
        const char* why;
    } cases[] = {
        {Base64(keys_.manager.encDer), "AAAA", "SM2 side: the key text is no certificate"},
        {Base64(rsa_.der), tooLong, "PKCS#11 side: a modulus over 1024 bytes"},
        {Base64(rsa_.der), "AAAA", "PKCS#11 side: a modulus of three zero bytes"},
    };
    for (const Case& c : cases) {
        std::vector<char> buf(64, 'Z');
        // The length starts at -7, a value no success could report, and the buffer at 'Z'; any
        // write by the failing call would therefore show.
        int32_t len = -7;
        // Asks for any non-zero code, since this test is about untouched output and not about
        // which error comes back.
        EXPECT_NE(0, k.EncDataForSW(U("data"), 4, buf.data(), &len, c.cert.c_str(), c.key.c_str())) << c.why;
        EXPECT_EQ(-7, len) << c.why;
        EXPECT_EQ(std::string(64, 'Z'), std::string(buf.begin(), buf.end())) << c.why;
    }
}

// Each case spoils an argument of a call and expects -1, an untouched length and no trace in
// either driver. The refusal therefore has to come from the argument checks, before any login or
// module loading.
TEST_F(GenericTest, RefusedInputReachesNoDriver) {
    const std::string data = "data";
    const std::string sm2Cert = Base64(keys_.manager.signDer);
    const std::string sm2Pem = Pem(keys_.manager.signDer);
    const std::string rsaCert = Base64(rsa_.der);
    std::string env;
    std::string sig;
    {
        // A real envelope and a real signature are made first, so that cases which spoil the
        // certificate or drop the length are not refused for a bad envelope or signature instead.
        // The object is gone before the cases run.
        CUSBKeyInterface k;
        Open(k, CERT_TYPE_SM2);
        ASSERT_EQ(0, Written([&](char* o, int32_t* n) { return k.EncData(U(data), N(data), o, n, sm2Cert.c_str()); },
                             env));
        ASSERT_EQ(0, Written([&](char* o, int32_t* n) { return k.SignData(U(data), N(data), o, n); }, sig));
    }
    char out[4096];
    unsigned char plain[4096];
    int32_t len = 0;
    const unsigned char* d = U(data);
    // The calls capture out, plain and len by reference, so the loop below can reset len before a
    // case and inspect it afterwards. They take the object as a parameter because each family uses
    // a new one.
    struct Case {
        std::function<int32_t(CUSBKeyInterface&)> call;
        const char* why;
    } cases[] = {
        {[&](auto& k) { return k.EncData(nullptr, 4, out, &len, sm2Cert.c_str(), sm2Cert.c_str()); }, "EncData: no data"},
        {[&](auto& k) { return k.EncData(d, 0, out, &len, sm2Cert.c_str(), sm2Cert.c_str()); }, "EncData: length 0"},
        {[&](auto& k) { return k.EncData(d, 4, out, nullptr, sm2Cert.c_str(), sm2Cert.c_str()); },
         "EncData: no length"},
        {[&](auto& k) { return k.EncData(d, 4, out, &len, nullptr, sm2Cert.c_str()); }, "EncData: no certificate"},
        {[&](auto& k) { return k.EncData(d, 4, out, &len, "", sm2Cert.c_str()); }, "EncData: empty certificate"},
        {[&](auto& k) { return k.EncData(d, 4, out, &len, "not base64!", sm2Cert.c_str()); },
         "EncData: certificate not Base64"},
        {[&](auto& k) { return k.EncData(d, 4, out, &len, "AAAA", sm2Cert.c_str()); },
         "EncData: Base64 that is no certificate"},
        {[&](auto& k) { return k.EncData(d, 4, out, &len, sm2Cert.c_str(), nullptr); }, "EncData: no key"},
        {[&](auto& k) { return k.EncData(d, 4, out, &len, sm2Cert.c_str(), ""); }, "EncData: empty key"},
        {[&](auto& k) { return k.EncData(d, 4, out, &len, rsaCert.c_str(), "%%%%"); }, "EncData: key not Base64"},
        {[&](auto& k) { return k.EncData(d, 4, out, &len, sm2Pem.c_str()); }, "EncData (five): PEM"},
        {[&](auto& k) { return k.EncData(d, 4, out, &len, "@@@@"); }, "EncData (five): not Base64"},
        {[&](auto& k) { return k.EncDataForSW(d, 4, out, &len, sm2Cert.c_str(), nullptr); }, "EncDataForSW: no key"},
        {[&](auto& k) { return k.EncDataForSW(d, 4, out, &len, rsaCert.c_str(), "A=AA"); },
         "EncDataForSW: key not Base64"},
        {[&](auto& k) { return k.EncDataForSW(nullptr, 4, out, &len, rsaCert.c_str(), "AAAA"); },
         "EncDataForSW: no data"},
        {[&](auto& k) { return k.EncDataForSM4(d, 4, out, &len, "-----BEGIN CERTIFICATE-----"); },
         "EncDataForSM4: a PEM header alone"},
        {[&](auto& k) { return k.EncDataForSM4(d, -1, out, &len, sm2Cert.c_str()); }, "EncDataForSM4: length -1"},
        {[&](auto& k) { return k.DecData(nullptr, 8, plain, &len, sm2Cert.c_str()); }, "DecData: no envelope"},
        {[&](auto& k) { return k.DecData("", 0, plain, &len, sm2Cert.c_str()); }, "DecData: empty envelope"},
        {[&](auto& k) { return k.DecData("!!!!", 4, plain, &len, sm2Cert.c_str()); }, "DecData: envelope not Base64"},
        {[&](auto& k) { return k.DecData("not an envelope!", 16, plain, &len, rsaCert.c_str()); },
         "DecData: text that is not Base64"},
        {[&](auto& k) { return k.DecData(env.c_str(), N(env), plain, &len, sm2Pem.c_str()); }, "DecData: PEM"},
        {[&](auto& k) { return k.DecData(env.c_str(), N(env), plain, nullptr, sm2Cert.c_str()); },
         "DecData: no length"},
        {[&](auto& k) { return k.DecDataForSW("@@", 2, plain, &len, sm2Cert.c_str()); },
         "DecDataForSW: envelope not Base64"},
        {[&](auto& k) { return k.DecDataForSM4(env.c_str(), N(env), plain, &len, nullptr); },
         "DecDataForSM4: no certificate"},
        {[&](auto& k) { return k.SignData(nullptr, 4, out, &len, sm2Cert.c_str()); }, "SignData: no data"},
        {[&](auto& k) { return k.SignData(d, 4, nullptr, &len, sm2Cert.c_str()); }, "SignData: no signature buffer"},
        {[&](auto& k) { return k.SignData(d, 4, out, &len, "%%%"); }, "SignData: certificate not Base64"},
        {[&](auto& k) { return k.SignData(d, 0, out, &len); }, "SignData (four): length 0"},
        {[&](auto& k) { return k.SignData(d, 4, out, nullptr); }, "SignData (four): no length"},
        {[&](auto& k) { return k.VerifySign(d, 4, nullptr, sm2Cert.c_str()); }, "VerifySign: no signature"},
        {[&](auto& k) { return k.VerifySign(d, 4, "", sm2Cert.c_str()); }, "VerifySign: empty signature"},
        {[&](auto& k) { return k.VerifySign(d, 4, "no signature", sm2Cert.c_str()); },
         "VerifySign: signature not Base64"},
        {[&](auto& k) { return k.VerifySign(d, 4, sig.c_str(), sm2Pem.c_str()); }, "VerifySign: PEM"},
        {[&](auto& k) { return k.VerifySign(nullptr, 4, sig.c_str(), sm2Cert.c_str()); }, "VerifySign: no data"},
        {[&](auto& k) { return k.GenHash(nullptr, 3, CALG_SHA1, out, &len); }, "GenHash: no source"},
        {[&](auto& k) { return k.GenHash("abc", 0, CALG_SHA1, out, &len); }, "GenHash: length 0"},
        {[&](auto& k) { return k.GenHash("abc", 3, CALG_SHA1, out, nullptr); }, "GenHash: no length"},
        {[&](auto& k) { return k.VerifyUserPin(nullptr); }, "VerifyUserPin: no PIN"},
        {[&](auto& k) { return k.LoginTest(""); }, "LoginTest: empty PIN"},
        {[&](auto& k) { return k.ModifyUserPin(nullptr, "24681357"); }, "ModifyUserPin: no old PIN"},
        {[&](auto& k) { return k.ModifyUserPin(kPin, ""); }, "ModifyUserPin: empty new PIN"},
    };
    for (int family : {CERT_TYPE_SM2, CERT_TYPE_RSA}) {
        CUSBKeyInterface k;
        Open(k, family);
        CUSBKeyInterfaceTestAccess a{k};
        for (const Case& c : cases) {
            const std::string why = std::string(c.why) + ", family " + std::to_string(family);
            // Taken after Open, which logs in to the SKF key itself. The later comparison is
            // between the two pointers, not their texts.
            const char* lastCall = a.Api()->LastDriverCall();
            const size_t logAt = LogSize();
            len = -7;
            EXPECT_EQ(-1, c.call(k)) << why;
            // Cases that pass no length pointer meet this trivially; in the others it shows that a
            // refused call does not even clear the length.
            EXPECT_EQ(-7, len) << why;
            EXPECT_EQ(lastCall, a.Api()->LastDriverCall()) << why << ": the SKF driver was called";
            // Holds under both families because Open does not load the PKCS#11 module either; it
            // loads on first need.
            EXPECT_FALSE(a.P11Loaded()) << why << ": the PKCS#11 module was loaded";
            const std::string log = LogSince(logAt);
            EXPECT_EQ(std::string::npos, log.find("SM2_Login")) << why << log;
            EXPECT_EQ(std::string::npos, log.find("P11_Login")) << why << log;
        }
    }
}

// Signs in three ways with the vendor token's key and takes each result apart with OpenSSL, so
// that the format is fixed independently of VerifySign. The object's own verification is then
// tried with the right data, with altered data and with another certificate.
TEST_F(GenericTest, RsaSignaturesAreAttachedMd5Pkcs7ThatOpenSslVerifies) {
    const vort::test::PkiEntity signer = InstallVendorSigner();
    const std::string certText = Base64(signer.der);
    CUSBKeyInterface k;
    OpenRsa(k);
    CUSBKeyInterfaceTestAccess a{k};
    // The vendor certificate must have been picked up from "MY"; without one the RSA members
    // return USBKEY_NO_SIGN_CERT, as the end of this test shows.
    ASSERT_EQ(1, a.SignCertCount());
    const std::string data = "contract 2026-17 " + std::string(300, 'c');
    struct Case {
        Writer sign;
        const char* why;
    } cases[] = {
        {[&](char* o, int32_t* n) { return k.SignData(U(data), N(data), o, n); }, "four arguments: the RSA family"},
        {[&](char* o, int32_t* n) { return k.SignData(U(data), N(data), o, n, certText.c_str()); },
         "five arguments: the certificate as Base64"},
        {[&](char* o, int32_t* n) { return k.SignData(U(data), N(data), o, n, Pem(signer.der).c_str()); },
         "five arguments: the certificate as PEM"},
    };
    for (const Case& c : cases) {
        std::string sig;
        ASSERT_EQ(0, Written(c.sign, sig)) << c.why;
        // No content file is given to OpenSSL, so getting the data back proves that the signature
        // carries it.
        EXPECT_EQ(data, CmsVerified(sig, signer.der)) << c.why;
        const std::vector<uint8_t> der = Unbase64(sig);
        // d2i moves the pointer it is given, so it gets a copy and der keeps its own start.
        const unsigned char* p = der.data();
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, cms) << c.why;
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
        X509_ALGOR* digest = nullptr;
        CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, nullptr);
        EXPECT_EQ(NID_md5, OBJ_obj2nid(digest->algorithm)) << c.why;
        // A negative index means that the attribute was not found: the signature carries no
        // signing time.
        EXPECT_LT(CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1), 0) << c.why;
        // get1 returns a stack with its own references, so it is released separately from cms.
        // Signer info and digest above are borrowed and must not be used after cms is freed.
        STACK_OF(X509)* certs = CMS_get1_certs(cms);
        ASSERT_EQ(1, sk_X509_num(certs)) << c.why;
        unsigned char* certDer = nullptr;
        const int n = i2d_X509(sk_X509_value(certs, 0), &certDer);
        // Exactly one certificate is embedded, and byte for byte it is the signer's.
        EXPECT_EQ(signer.der, std::vector<uint8_t>(certDer, certDer + n)) << c.why;
        OPENSSL_free(certDer);
        sk_X509_pop_free(certs, X509_free);
        CMS_ContentInfo_free(cms);

        EXPECT_EQ(0, k.VerifySign(U(data), N(data), sig.c_str(), certText.c_str())) << c.why;
        // One extra byte is enough: the content inside the signature no longer equals the data
        // handed over.
        const std::string other = data + ".";
        EXPECT_EQ(-1, k.VerifySign(U(other), N(other), sig.c_str(), certText.c_str())) << c.why;
        EXPECT_EQ(-1, k.VerifySign(U(data), N(data), sig.c_str(), Base64(rsa_.der).c_str()))
            << c.why << ": another signer";
    }
    // A signature that OpenSSL made over other data does not verify either.
    {
        const std::filesystem::path dir = root() / "cms";
        vort::test::WriteFileBytes(dir / "signer.pem", Pem(signer.der));
        vort::test::WriteFileBytes(dir / "signer.key", signer.KeyPem());
        vort::test::WriteFileBytes(dir / "other.txt", "other data");
        // "-nodetach" embeds the content, "-binary" keeps its bytes unconverted and "-noattr"
        // leaves out signed attributes, which gives a signature of the kind the object accepts.
        ASSERT_EQ(0, vort::test::RunProgram({"openssl", "cms", "-sign", "-nodetach", "-binary", "-noattr", "-md",
                                             "md5", "-outform", "DER", "-signer", (dir / "signer.pem").string(),
                                             "-inkey", (dir / "signer.key").string(), "-in",
                                             (dir / "other.txt").string(), "-out", (dir / "o.der").string()}));
        const std::string der = vort::test::ReadFileBytes(dir / "o.der");
        const std::string sig = Base64(std::vector<uint8_t>(der.begin(), der.end()));
        // The same signature is accepted with its own data first. The refusal on the next line is
        // thus due to the content and not to the way OpenSSL wrote the message.
        EXPECT_EQ(0, k.VerifySign(U(std::string("other data")), 10, sig.c_str(), certText.c_str()));
        EXPECT_EQ(-1, k.VerifySign(U(data), N(data), sig.c_str(), certText.c_str()));
    }
    // Without a held signing certificate the RSA members answer 1.
    CUSBKeyInterface none;
    // Only the family is set. Init is not called, so the object holds no signing certificate.
    none.SetUSBKeyRSAType();
    char out[4096];
    int32_t len = 0;
    EXPECT_EQ(USBKEY_NO_SIGN_CERT, none.SignData(U(data), N(data), out, &len));
    EXPECT_EQ(USBKEY_NO_SIGN_CERT, none.VerifySign(U(data), N(data), "AAAA", certText.c_str()));
}

// The steps depend on each other, because the token remembers whether it has a valid PIN. The
// expected results are success, failure with a wrong setting, failure with an empty one and
// success with the right one; in another order the middle steps would prove nothing.
TEST_F(GenericTest, TheSignaturePinReachesTheCspOnlyWhenSet) {
    const vort::test::PkiEntity signer = InstallVendorSigner();
    // The default PIN is shared by the whole process, so a value left behind would reach the tests
    // that run later.
    SettingsGuard guard;
    CUSBKeyInterface k;
    OpenRsa(k);
    const std::string data = "pin";
    std::string sig;
    auto sign = [&] { return Written([&](char* o, int32_t* n) { return k.SignData(U(data), N(data), o, n); }, sig); };
    // The provisioning PIN is still accepted by the token: no PIN is needed, none is presented.
    ASSERT_EQ("", CryptMessageSettings().defaultSignaturePin);
    EXPECT_EQ(0, sign());
    // A wrong setting reaches the token, which refuses it and forgets the PIN it had.
    CryptMessageSettings().defaultSignaturePin = "000000";
    EXPECT_EQ(-1, sign());
    EXPECT_EQ("", sig);
    // With the setting empty again nothing is presented, and the token has no PIN.
    CryptMessageSettings().defaultSignaturePin.clear();
    // The setting is the same as in the first step, which succeeded; what changed is the token,
    // which lost its PIN through the wrong one.
    EXPECT_EQ(-1, sign()) << "no built-in PIN";
    CryptMessageSettings().defaultSignaturePin = kCspPin;
    EXPECT_EQ(0, sign());
    EXPECT_EQ(data, CmsVerified(sig, signer.der));
}

// Moves the clock to both edges of the certificate's validity and one day beyond each. The begin
// and end dates themselves count as valid. The check has to precede the work, since a refused call
// may leave neither output nor a login or signing entry in the log.
TEST_F(GenericTest, FiveArgumentSignDataOnlyWithinTheSigningCertificateDates) {
    const vort::test::PkiEntity signer = InstallVendorSigner();
    struct Family {
        bool sm2;
        const char* why;
    } families[] = {{true, "SM2 key"}, {false, "RSA key"}};
    for (const Family& f : families) {
        CUSBKeyInterface k;
        CUSBKeyInterfaceTestAccess a{k};
        if (f.sm2)
            Open(k, CERT_TYPE_SM2);
        else
            OpenRsa(k);
        const std::string cert = f.sm2 ? Base64(keys_.manager.signDer) : Base64(signer.der);
        // Reads year, month and day from fixed places, characters 0 to 3, 5 to 6 and 8 to 9, so
        // "2030-01-31" gives 2030, 1 and 31. Noon keeps the time away from midnight, where a small
        // offset would change the day.
        auto dateOf = [](const std::string& text) {
            SYSTEMTIME t{};
            t.wYear = static_cast<WORD>(std::stoi(text.substr(0, 4)));
            t.wMonth = static_cast<WORD>(std::stoi(text.substr(5, 2)));
            t.wDay = static_cast<WORD>(std::stoi(text.substr(8, 2)));
            t.wHour = 12;
            return t;
        };
        const SYSTEMTIME begin = dateOf(k.GetSignCertBeginValidityTime());
        const SYSTEMTIME end = dateOf(k.GetSignCertEndValidityTime());
        // Moves a date by whole days through FILETIME, which counts units of 100 nanoseconds:
        // 86400 seconds times 10,000,000 is 864000000000 for a day. This carries over month ends
        // and leap years. For -1 the unsigned addition wraps round and so subtracts one day.
        auto shifted = [](SYSTEMTIME t, int days) {
            FILETIME ft{};
            SystemTimeToFileTime(&t, &ft);
            uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
            v += static_cast<int64_t>(days) * 864000000000LL;
            ft.dwLowDateTime = static_cast<DWORD>(v);
            ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
            FileTimeToSystemTime(&ft, &t);
            return t;
        };
        struct Day {
            SYSTEMTIME at;
            int32_t rv;
            const char* why;
        } days[] = {
            {shifted(begin, -1), -1, "the day before the begin date"},
            {begin, 0, "the begin date itself"},
            {end, 0, "the end date itself"},
            {shifted(end, 1), -1, "the day after the end date"},
        };
        const std::string data = "dated";
        for (const Day& d : days) {
            const std::string why = std::string(f.why) + ": " + d.why;
            // Declared before SetLocalTime, so that the new time applies to the simulated clock.
            // It lives for one round of the loop. The object was opened before it, so the login is
            // not subject to the shifted date.
            vort::ScopedSimulatedClock clock;
            ASSERT_TRUE(SetLocalTime(&d.at)) << why;
            // The RSA run does not open the SKF key, so there is no driver call to compare.
            const char* lastCall = f.sm2 ? a.Api()->LastDriverCall() : nullptr;
            const size_t logAt = LogSize();
            std::vector<char> buf(8192, 'Z');
            int32_t len = -7;
            EXPECT_EQ(d.rv, k.SignData(U(data), N(data), buf.data(), &len, cert.c_str())) << why;
            if (d.rv != 0) {
                EXPECT_EQ(-7, len) << why;
                EXPECT_EQ('Z', buf[0]) << why;
                if (f.sm2) {
                    EXPECT_EQ(lastCall, a.Api()->LastDriverCall()) << why;
                }
                const std::string log = LogSince(logAt);
                EXPECT_EQ(std::string::npos, log.find("SM2_Login")) << why << log;
                EXPECT_EQ(std::string::npos, log.find("SignMessage")) << why << log;
                EXPECT_EQ(std::string::npos, log.find("signdata")) << why << log;
                // A refused day leaves no signature to verify.
                continue;
            }
            const std::string sig(buf.data(), static_cast<size_t>(len));
            // The two sides produce different formats: a plain SM2 signature checked with the
            // certificate's public key, and a PKCS#7 message for RSA that also returns its
            // content.
            if (f.sm2) {
                X509Ptr x = skfsoft::testkit::ReadPem(keys_.manager.signPem);
                EXPECT_TRUE(skfsoft::testkit::OpenSslVerify(X509_get0_pubkey(x.get()),
                                                            std::vector<uint8_t>(data.begin(), data.end()),
                                                            Unbase64(sig)))
                    << why;
            } else {
                EXPECT_EQ(data, CmsVerified(sig, signer.der)) << why;
            }
        }
    }
}

TEST_F(GenericTest, GenHashGivesOpenSslsDigestInBase64) {
    // textLen states the Base64 length by hand, four characters for every three digest bytes
    // begun: 20 bytes give 28, 16 give 24 and 32 give 44. The binary source is built with an
    // explicit size of 3, because its first byte is zero and would otherwise end it.
    struct Case {
        std::string src;
        ALG_ID alg;
        const EVP_MD* md;
        size_t textLen;
        const char* why;
    } cases[] = {
        {"abc", CALG_SHA1, EVP_sha1(), 28, "SHA-1 of abc"},
        {"abc", CALG_MD5, EVP_md5(), 24, "MD5"},
        {std::string(100000, 'q'), CALG_SHA1, EVP_sha1(), 28, "a long source"},
        {std::string("\0\x01\xff", 3), CALG_SHA_256, EVP_sha256(), 44, "binary bytes, SHA-256"},
    };
    // Neither Init nor Login is called: hashing needs no key.
    CUSBKeyInterface k;
    for (const Case& c : cases) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLen = 0;
        ASSERT_EQ(1, EVP_Digest(c.src.data(), c.src.size(), md, &mdLen, c.md, nullptr));
        const std::string expected = Base64(std::vector<uint8_t>(md, md + mdLen));
        // Checks the table against OpenSSL first, so that an error in an expected length is not
        // blamed on GenHash.
        ASSERT_EQ(c.textLen, expected.size()) << c.why;
        std::vector<char> out(128, 0);
        int32_t len = 0;
        EXPECT_EQ(0, k.GenHash(c.src.data(), N(c.src), static_cast<int32_t>(c.alg), out.data(), &len)) << c.why;
        EXPECT_EQ(static_cast<int32_t>(c.textLen), len) << c.why;
        // A negative length would become a huge size_t; max turns it into an empty text and an
        // ordinary test failure.
        EXPECT_EQ(expected, std::string(out.data(), static_cast<size_t>(std::max(len, 0)))) << c.why;
        int32_t counted = 0;
        EXPECT_EQ(0, k.GenHash(c.src.data(), N(c.src), static_cast<int32_t>(c.alg), nullptr, &counted)) << c.why;
        EXPECT_EQ(len, counted) << c.why << ": a null output gives the length";
    }
    // An algorithm the provider does not hash with: the platform's code.
    int32_t len = -7;
    char out[64];
    // The provider's own code comes back here, unlike the plain -1 for refused arguments, and the
    // length stays as it was.
    EXPECT_EQ(static_cast<int32_t>(NTE_BAD_ALGID), k.GenHash("abc", 3, 0x1234, out, &len));
    EXPECT_EQ(-7, len);
}

// Each step starts from the PIN that the previous one left on the token and in the object, so the
// order matters. The token is also asked directly through hsm_, which shows that a change took
// place there and not just in the object's memory.
TEST_F(GenericTest, UserPinIsVerifiedAndChangedOnTheToken) {
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    // The PIN is planted without Init or Login, so that the test can see whether a call replaces
    // it.
    a.Pin() = kPin;
    vort::ui::ScriptedUiScope ui;
    // A wrong text fails with the token's answer and leaves the PIN held.
    EXPECT_EQ(static_cast<int32_t>(CKR_PIN_INCORRECT), k.VerifyUserPin("000000"));
    EXPECT_EQ(kPin, a.Pin());
    EXPECT_EQ(static_cast<int32_t>(CKR_PIN_INCORRECT), k.LoginTest("111111"));
    EXPECT_EQ(kPin, a.Pin());
    // The two failed attempts so far have produced two message boxes; the second one belongs to
    // LoginTest.
    ASSERT_EQ(2u, ui.Shown().size());
    EXPECT_EQ("PIN码输入错误!", ui.Shown()[1].text);
    // The right text succeeds, and replaces a PIN held that was wrong.
    EXPECT_EQ(0, k.VerifyUserPin(kPin));
    // Plants a wrong PIN, so that finding kPin afterwards can only be the work of LoginTest.
    a.Pin() = "99999999";
    EXPECT_EQ(0, k.LoginTest(kPin));
    EXPECT_EQ(kPin, a.Pin());
    EXPECT_EQ(0u, a.P11Session()) << "logged out again";

    // The new PIN logs in on the token, the old one no longer; the object holds the new one.
    EXPECT_EQ(0, k.ModifyUserPin(kPin, "24681357"));
    EXPECT_EQ(CKR_OK, hsm_->UserLogin("manager", "24681357"));
    // Testing the old PIN as well rules out that the token accepts both.
    EXPECT_EQ(CKR_PIN_INCORRECT, hsm_->UserLogin("manager", kPin));
    EXPECT_EQ(CKR_PIN_INCORRECT, hsm_->UserLogin("user", "24681357")) << "only the manager's token";
    EXPECT_EQ("24681357", a.Pin());
    EXPECT_EQ(0, k.VerifyUserPin("24681357"));
    // A wrong old PIN: the token's answer, and its PIN stays.
    EXPECT_EQ(static_cast<int32_t>(CKR_PIN_INCORRECT), k.ModifyUserPin("00000000", "13572468"));
    // The new PIN from the refused change, "13572468", has not been set; the one from the earlier
    // change still works.
    EXPECT_EQ(CKR_OK, hsm_->UserLogin("manager", "24681357"));
    const std::string log = ReadLog(root());
    // The PINs cover a successful login, a successful change and a refused change; none may appear
    // in the log, whatever the outcome.
    for (const char* secret : {kPin, "24681357", "13572468"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;

    // Without a module to load the PKCS#11 login's failure comes back.
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, sizeof dir);
    // Takes away the module list. A new object is needed afterwards, because k has already loaded
    // its module and would not need the list again.
    std::filesystem::remove(std::filesystem::path(dir) / "P11_SKF.ini");
    CUSBKeyInterface bare;
    // The PIN is the token's original one, but no token is reached: the result is -1 and not a
    // PKCS#11 code such as CKR_PIN_INCORRECT.
    EXPECT_EQ(-1, bare.VerifyUserPin(kPin));
}
