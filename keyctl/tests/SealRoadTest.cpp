// The road of a seal signature through the control's scriptable objects, walked as a page walks
// it: every object is made by class ID from the registered keyctl.dll and called by name through
// IDispatch, and the key manager hands the chosen certificate to the page's KeyStore and
// CSealArray objects. SM2 on the software SKF token with seal files and the loopback seal server;
// RSA on the vendor CSP with the outside seal library's seals or, for the authority's own CSP
// without them, the seal files of the same key. Certificates and seals are made here with OpenSSL
// and the codec; seals that arrive are compared with the DER put on the key.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "AuthorityCerts.h"
#include "SealSignCheck.h"
#include "SealTestUtil.h"
#include "Sm2TokenFixture.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "vort/ui/UiService.h"

namespace {

using namespace keyctl_test;
using vort::test::TestPki;
using vort::ui::DialogAnswer;
using vort::ui::ScriptedUiScope;

constexpr char16_t kCspWide[] = u"ZGHD Cryptographic Service Provider v1.0 For VORT";
constexpr char kRsaPin[] = "135790";

class PageObject;

// An argument as a page's script passes it: a text, a number or one of the control's objects.
struct In {
    VARIANT v;
    In(const std::string& text) {  // NOLINT: implicit, as in a script
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(U16(text).c_str());
    }
    In(const char* text) : In(std::string(text)) {}  // NOLINT
    In(LONG x) {                                      // NOLINT
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = x;
    }
    In(const PageObject& object);            // NOLINT
};

// One of the control's objects as a page holds it: made by class ID, its members called by name.
class PageObject {
public:
    explicit PageObject(REFCLSID clsid) {
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d_)),
                  S_OK);
    }
    ~PageObject() {
        if (d_ != nullptr) d_->Release();
    }
    PageObject(const PageObject&) = delete;
    PageObject& operator=(const PageObject&) = delete;
    IDispatch* get() const { return d_; }

    // The member's [out,retval] value as a number; the call itself must give `want`.
    LONG Long(const char16_t* name, std::initializer_list<In> args = {}, HRESULT want = S_OK) const {
        Var out;
        EXPECT_EQ(Invoke(name, DISPATCH_METHOD, args, &out), want) << Utf8(const_cast<BSTR>(name));
        EXPECT_EQ(out.vt, VT_I4) << Utf8(const_cast<BSTR>(name));
        return out.vt == VT_I4 ? out.lVal : -99;
    }
    // The member's text, read as a method or as a property.
    std::string Text(const char16_t* name, std::initializer_list<In> args = {}, WORD flags = DISPATCH_METHOD) const {
        Var out;
        EXPECT_EQ(Invoke(name, flags, args, &out), S_OK) << Utf8(const_cast<BSTR>(name));
        EXPECT_EQ(out.vt, VT_BSTR) << Utf8(const_cast<BSTR>(name));
        return out.vt == VT_BSTR ? Utf8(out.bstrVal) : std::string();
    }
    // A member without a result (EnumKeyStore); the call's HRESULT.
    HRESULT Run(const char16_t* name) const {
        Var out;
        return Invoke(name, DISPATCH_METHOD, {}, &out);
    }

private:
    HRESULT Invoke(const char16_t* name, WORD flags, std::initializer_list<In> args, VARIANT* out) const {
        std::vector<VARIANT> reversed;  // IDispatch takes the arguments last first
        for (const In& a : args) reversed.insert(reversed.begin(), a.v);
        HRESULT hr = E_POINTER;
        if (d_ != nullptr) {
            DISPID id = DISPID_UNKNOWN;
            LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
            hr = d_->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
            DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()),
                              0};
            if (SUCCEEDED(hr)) hr = d_->Invoke(id, IID_NULL, 0, flags, &params, out, nullptr, nullptr);
        }
        for (VARIANT& v : reversed) VariantClear(&v);
        return hr;
    }

    IDispatch* d_ = nullptr;
};

In::In(const PageObject& object) {
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = object.get();
    if (v.pdispVal != nullptr) v.pdispVal->AddRef();
}

struct SealSeen {
    std::string name, picture, entity;
    bool operator==(const SealSeen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const SealSeen& s) {
    return os << "{" << s.name << ", " << s.picture.substr(0, 40) << ", " << s.entity.substr(0, 40) << "}";
}

// The seals of an array, each handed into a fresh CSeal object by GetSeal and read back from it.
std::vector<SealSeen> SealsOf(const PageObject& array) {
    std::vector<SealSeen> seals;
    const LONG count = array.Long(u"GetSealCount");
    for (LONG i = 0; i < count; ++i) {
        PageObject seal(keyctl::CLSID_CSeal);
        EXPECT_EQ(array.Long(u"GetSeal", {i, seal}), 0);
        seals.push_back({seal.Text(u"GetName"), seal.Text(u"GetPic"), seal.Text(u"GetSealEntity")});
        EXPECT_EQ(seal.Text(u"GetPicTest", {}, DISPATCH_PROPERTYGET), seals.back().picture);
    }
    return seals;
}

class SealRoadTest : public Sm2TokenTest {
protected:
    void SetUp() override {
        Sm2TokenTest::SetUp();
        if (HasFatalFailure()) return;
        vortKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        ASSERT_TRUE(vortKey_);
        vortCa_ = MakeCert({{"O", "Vort"}, {"CN", "VORT SM2 CA"}}, vortKey_.get(), nullptr, vortKey_.get(), 1,
                           "critical,keyCertSign,cRLSign", true);
        ASSERT_TRUE(vortCa_);
    }

    // A leaf of the authority's SM2 CA (or another CA) that no key holds.
    sk::X509Ptr Leaf(X509* ca, EVP_PKEY* caKey, const std::string& cn, long serial, const char* keyUsage) {
        return MakeCert({{"O", "Vort"}, {"CN", cn.c_str()}}, vortKey_.get(), ca, caKey, serial, keyUsage);
    }

    // Seal files on a key's application.
    void AddFile(const std::string& dev, const std::string& name, const std::string& bytes) {
        AddTokenFile(tokens_, root(), dev, "APP", name, bytes);
    }

    sk::PkeyPtr vortKey_;
    sk::X509Ptr vortCa_;
};

// "MY" holds the authority's certificates of two SM2 keys among others that are not listed; the
// page chooses K2's signing certificate in the dialog, opens its key, reads its seals, sets the
// PIN, signs with the seals, and reads seals by index and from the seal server.
TEST_F(SealRoadTest, Sm2KeyFromTheStoreToSealSignatures) {
    const sk::TestCa vortFiles = WriteCaFiles(vortCa_.get(), vortKey_.get(), root(), "vortca");
    const sk::Holder k1 = sk::Provision(tokens_, vortFiles, "keyV", "SN-V", "APP", "K1", kPin, 3, 3);
    const sk::Holder k2 = sk::Provision(tokens_, vortFiles, "keyW", "SN-W", "APP", "K2", kPin, 4, 3);
    ASSERT_FALSE(k1.signDer.empty() || k2.signDer.empty());
    sk::PkeyPtr retiredKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    sk::X509Ptr retiredCa = MakeCert({{"O", "Vort"}, {"CN", "VORT Retired CA"}}, retiredKey.get(), nullptr,
                                     retiredKey.get(), 2, "critical,keyCertSign,cRLSign", true);
    sk::X509Ptr retired = Leaf(retiredCa.get(), retiredKey.get(), "retired", 10, "critical,digitalSignature");
    ASSERT_TRUE(retiredCa && retired);
    // The token's own test CA is configured as well: its certificate is left out by its issuer alone.
    ConfigureKeyIds({KeyIdText(vortCa_.get()), KeyIdText(sk::ReadPem(ca_.certPath).get())});

    // K2's seals: a Base64 seal, a DER seal and a bare picture; K1 has one seal of its own.
    const std::vector<uint8_t> picture2 = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0};
    const std::vector<uint8_t> k2Seal = MakeSealDer(k2.signDer, kPng, "K2 seal");
    const std::vector<uint8_t> k2Der = MakeSealDer(k2.signDer, picture2, "K2 contract seal");
    const std::vector<uint8_t> k1Seal = MakeSealDer(k1.signDer, kPng, "K1 seal");
    ASSERT_FALSE(k2Seal.empty() || k2Der.empty() || k1Seal.empty());
    AddFile("keyW", "a-seal", SealBase64Text(k2Seal));
    AddFile("keyW", "b-der", std::string(k2Der.begin(), k2Der.end()));
    AddFile("keyW", "c-picture", "iVBORw0KGgoAAAANSUhEUg==");
    AddFile("keyV", "k1-seal", SealBase64Text(k1Seal));

    struct Row {
        std::vector<uint8_t> der;
        const char16_t* provider;
        bool listed;
        const char* why;
    } rows[] = {
        {Der(vortCa_.get()), nullptr, false, "self-issued, its own key identifier configured"},
        {k1.signDer, kCspWide, true, "K1's signing certificate"},
        {a1_.signDer, kCspWide, false, "issuer \"CN=Vort Test CA\": the marker is matched in upper case"},
        {Der(retired.get()), nullptr, false, "authority key identifier not configured"},
        {k1.encDer, kCspWide, true, "K1's encryption certificate"},
        {k2.signDer, kCspWide, true, "K2's signing certificate"},
        {k2.encDer, kCspWide, true, "K2's encryption certificate"},
    };
    std::vector<std::vector<uint8_t>> table;
    for (const Row& r : rows) {
        AddToMy(r.der, r.provider);
        if (r.listed) table.push_back(r.der);
    }
    // Encryption certificates of no key fill the table to 20; the 21st is left out.
    std::vector<uint8_t> beyond;
    for (long i = 0; table.size() < 20 || beyond.empty(); ++i) {
        sk::X509Ptr x = Leaf(vortCa_.get(), vortKey_.get(), "filler " + std::to_string(i), 100 + i,
                             "critical,keyEncipherment");
        ASSERT_TRUE(x);
        AddToMy(Der(x.get()));
        if (table.size() < 20)
            table.push_back(Der(x.get()));
        else
            beyond = Der(x.get());
    }

    PageObject km(keyctl::CLSID_KeyManager);
    EXPECT_EQ(km.Run(u"EnumKeyStore"), S_FALSE);
    ASSERT_EQ(km.Long(u"GetCertCount"), 20);
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(km.Text(u"GetCert", {static_cast<LONG>(i)}), B64(table[i])) << i;
    EXPECT_EQ(km.Long(u"GetDlgSelId", {}, S_FALSE), 0x10000001) << "nothing chosen yet";

    // The dialog lists the SM2 signing certificates; the user takes the second row.
    {
        ScriptedUiScope ui;
        ui.Answer(DialogAnswer::Choice(1, IDOK));
        EXPECT_EQ(km.Long(u"ShowCertsDlg", {2, 1}), 0);
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(Names(ui.Shown()[0]), (std::vector<std::string>{"K1", "K2"}));
    }
    EXPECT_EQ(km.Long(u"GetDlgSelId"), 2);

    PageObject ks(keyctl::CLSID_KeyStore);
    EXPECT_EQ(km.Long(u"InitKeyStore", {ks}), 0);
    EXPECT_EQ(ks.Text(u"GetCertBase64"), B64(k2.signDer));
    EXPECT_EQ(ks.Text(u"GetKeySN"), "SN-W") << "K2's key is open";

    // The seals of the chosen certificate's key, each name with its own picture and entity.
    const std::vector<SealSeen> k2Seals = {
        {"a-seal", OsslB64(kPng), OsslB64(k2Seal)},
        {"b-der", OsslB64(picture2), OsslB64(k2Der)},
        {"c-picture", "iVBORw0KGgoAAAANSUhEUg==", ""},
    };
    PageObject seals(keyctl::CLSID_CSealArray);
    EXPECT_EQ(km.Long(u"InitSealStore", {seals}), 3);
    const std::vector<SealSeen> arrived = SealsOf(seals);
    ASSERT_EQ(arrived, k2Seals);
    EXPECT_EQ(seals.Text(u"SealProvider"), "");

    // The PIN: a wrong one is refused with the tries left, the right one asks nothing more.
    {
        ScriptedUiScope ui;
        EXPECT_EQ(ks.Long(u"SetWorkPin", {"00000000"}), 0x20000004);
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].text, "密码错误！仅剩余2次！");
        EXPECT_EQ(ks.Long(u"SetWorkPin", {kPin}), 0);
        EXPECT_EQ(ui.Shown().size(), 1u);
    }

    // Each seal that arrived signs the page's data: the seal signature carries the seal's DER as
    // it is, the data hash SM3(Z ‖ data) of the text in the system code page, and an SM2 signature
    // over TBS_Sign that OpenSSL verifies with the default user ID.
    const std::string data = vort::ui::ToAnsi("合同 road data");
    for (const std::vector<uint8_t>* seal : {&k2Seal, &k2Der}) {
        const std::string& entity = arrived[seal == &k2Seal ? 0 : 1].entity;
        ScriptedUiScope ui;
        ASSERT_EQ(ks.Long(u"SealSign", {entity, "", "合同 road data", "road", 0}), 0);
        EXPECT_TRUE(ui.Shown().empty()) << "the PIN set by the page is used";
        const SealSignature s = ReadBack(ks.Text(u"GetSignData"));
        ASSERT_TRUE(s.decoded);
        EXPECT_EQ(s.seal, *seal) << "the seal's DER byte for byte";
        EXPECT_EQ(s.cert, k2.signDer);
        EXPECT_EQ(s.algorithm, kSm2Algorithm);
        EXPECT_EQ(s.property, "road");
        EXPECT_EQ(s.hash, Sm2E(k2.signDer, std::vector<uint8_t>(data.begin(), data.end())));
        EXPECT_TRUE(Verifies(k2.signDer, s.tbs, B64(s.signature)));
    }
    EXPECT_EQ(ks.Long(u"SealSign", {arrived[2].entity, "", "data", "road", 0}), 0x40000015) << "a bare picture";

    // By index: K1's seal for its signing certificate, without touching the selection.
    PageObject byIndex(keyctl::CLSID_CSealArray);
    EXPECT_EQ(km.Long(u"InitSealArrByIndex", {0, byIndex}), 1);
    EXPECT_EQ(SealsOf(byIndex), (std::vector<SealSeen>{{"k1-seal", OsslB64(kPng), OsslB64(k1Seal)}}));
    EXPECT_EQ(km.Long(u"InitSealArrByIndex", {3, byIndex}), 3) << "K2's encryption certificate opens the same key";
    EXPECT_EQ(SealsOf(byIndex), k2Seals);
    EXPECT_EQ(km.Long(u"InitSealArrByIndex", {20, byIndex}, S_FALSE), 0x10000003);
    EXPECT_EQ(km.Long(u"GetDlgSelId"), 2);

    // From the seal server, asked with the chosen certificate; the URL stays with the array, so
    // that its next read takes the server's seals and then the key's.
    SealServer server;
    server.Reply(ServerSeals(OsslB64(k2Seal)));
    PageObject web(keyctl::CLSID_CSealArray);
    EXPECT_EQ(km.Long(u"InitWebSealStore", {server.Url(), web}), 4);
    EXPECT_EQ(server.Request(),
              "{\"method\":\"eseal_getesealbycert\", \"params\":[{\"cert\":\"" + B64(k2.signDer) + "\"}], \"id\":0}");
    const std::vector<SealSeen> fromServer = {
        {"Seal One!", OsslB64(kPng), ""}, {"bad", "", ""}, {"pic", "iVBORpic", ""}, {"gif", "R0lGpic", ""}};
    EXPECT_EQ(SealsOf(web), fromServer);
    EXPECT_EQ(km.Long(u"InitSealStore", {web}), 7);
    std::vector<SealSeen> both = fromServer;
    both.insert(both.end(), k2Seals.begin(), k2Seals.end());
    EXPECT_EQ(SealsOf(web), both);
    EXPECT_EQ(server.Requests(), 2);
}

// The RSA key of the authority's own CSP (the vendor CSP plug-in) in "MY"; the same key keeps an
// RSA container with seal files on its SKF side. The outside seal library's seals come first;
// without them the key's seal files are read, also behind the seal server's; a seal file's seal
// signs.
TEST_F(SealRoadTest, RsaKeyOfTheVendorCspToASealSignature) {
    const TestPki& pki = TestPki::Get();
    ASSERT_TRUE(vort::test::ProvisionVendorToken(kRsaPin));
    EVP_PKEY* caKey = pki.intermediate.key.get();
    sk::X509Ptr rsaCa = MakeCert({{"O", "Vort"}, {"CN", "VORT RSA CA"}}, caKey, nullptr, caKey, 1,
                                 "critical,keyCertSign,cRLSign", true);
    ASSERT_TRUE(rsaCa);
    auto entity = [&](const vort::test::PkiEntity& key, const char* cn, long serial, const char* usage) {
        vort::test::PkiEntity e;
        e.label = cn;
        e.key = key.key;
        e.bits = key.bits;
        sk::X509Ptr x = MakeCert({{"O", "Vort"}, {"CN", cn}}, key.key.get(), rsaCa.get(), caKey, serial, usage);
        if (x) e.der = Der(x.get());
        return e;
    };
    const vort::test::PkiEntity sign = entity(pki.sign, "RSA Signer", 2, "critical,digitalSignature,nonRepudiation");
    const vort::test::PkiEntity enc = entity(pki.enc, "RSA Signer", 3, "critical,keyEncipherment,dataEncipherment");
    ASSERT_FALSE(sign.der.empty() || enc.der.empty());
    AddToMy(pki.sign.der);  // the test PKI's own: issuer "CN=Vort Test Intermediate CA", not listed
    for (const vort::test::PkiEntity* e : {&sign, &enc}) {
        PCCERT_CONTEXT c = vort::test::InstallInMy(*e, e == &sign ? "road-sign" : "road-enc",
                                                   e == &sign ? AT_SIGNATURE : AT_KEYEXCHANGE,
                                                   vort::test::kVendorTokenProvider, PROV_RSA_FULL, kRsaPin);
        ASSERT_NE(c, nullptr);
        CertFreeCertificateContext(c);
    }
    ConfigureKeyIds({KeyIdText(rsaCa.get())});

    // The key's SKF side: an RSA container with the signing certificate, a seal and a picture.
    const std::string d = tokens_.string();
    ASSERT_EQ(0, sk::Prov({"--dir", d, "device", "add", "keyZ", "--serial", "SN-Z", "--order", "5"}));
    ASSERT_EQ(0, sk::Prov({"--dir", d, "app", "add", "keyZ", "APP"},
                          {"SKFPROV_ADMIN_PIN=88888888", std::string("SKFPROV_USER_PIN=") + kPin}));
    const auto certFile = root() / "rsa-sign.der";
    vort::test::WriteFileBytes(certFile, std::string(sign.der.begin(), sign.der.end()));
    ASSERT_EQ(0, sk::Prov({"--dir", d, "container", "add-rsa", "keyZ", "APP", "R1", "--cert", certFile.string()},
                          {std::string("SKFPROV_USER_PIN=") + kPin}));
    const std::vector<uint8_t> rsaSeal = MakeSealDer(sign.der, kPng, "RSA seal");
    ASSERT_FALSE(rsaSeal.empty());
    AddFile("keyZ", "a-seal", SealBase64Text(rsaSeal));
    AddFile("keyZ", "c-picture", "iVBORw0KGgoAAAANSUhEUg==");
    const std::vector<SealSeen> fileSeals = {
        {"a-seal", OsslB64(kPng), OsslB64(rsaSeal)},
        {"c-picture", "iVBORw0KGgoAAAANSUhEUg==", ""},
    };
    // The outside library's seals for the CSP: "公章" and "合同章" and the unit, in GBK.
    WriteLibrarySeals(vort::test::kVendorTokenProvider,
                      {{"\xB9\xAB\xD5\xC2", "SEALTEXT-1"}, {"\xBA\xCF\xCD\xAC\xD5\xC2", "SEALTEXT-2"}},
                      "VORT \xB5\xA5\xCE\xBB");

    PageObject km(keyctl::CLSID_KeyManager);
    EXPECT_EQ(km.Run(u"EnumKeyStore"), S_FALSE);
    ASSERT_EQ(km.Long(u"GetCertCount"), 2);
    EXPECT_EQ(km.Text(u"GetCert", {0}), B64(sign.der));
    EXPECT_EQ(km.Text(u"GetCert", {1}), B64(enc.der));
    {
        ScriptedUiScope ui;
        ui.Answer(DialogAnswer::Choice(0, IDOK));
        EXPECT_EQ(km.Long(u"ShowCertsDlg", {1, 1}), 0);
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(Names(ui.Shown()[0]), std::vector<std::string>{"RSA Signer"}) << "RSA signing certificates";
    }
    EXPECT_EQ(km.Long(u"GetDlgSelId"), 0);

    PageObject ks(keyctl::CLSID_KeyStore);
    EXPECT_EQ(km.Long(u"InitKeyStore", {ks}), 0);
    EXPECT_EQ(ks.Text(u"GetCertBase64"), B64(sign.der));
    EXPECT_EQ(ks.Long(u"SetWorkPin", {"000000"}), 0x40000017) << "refused by the CSP";
    EXPECT_EQ(ks.Long(u"SetWorkPin", {kRsaPin}), 0);

    // The library has seals for the CSP: they alone are read, twice with the same count.
    const std::vector<SealSeen> librarySeals = {{"公章", "SEALTEXT-1", ""}, {"合同章", "SEALTEXT-2", ""}};
    PageObject seals(keyctl::CLSID_CSealArray);
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(km.Long(u"InitSealStore", {seals}), 2) << "the key's seal files are not read";
        EXPECT_EQ(SealsOf(seals), librarySeals);
        EXPECT_EQ(seals.Text(u"SealProvider"), "XSMR");
        EXPECT_EQ(seals.Text(u"GetUserName"), "VORT 单位");
    }

    // Without library seals the authority's CSP falls back to the key's seal files.
    std::filesystem::remove_all(std::filesystem::path(SystemDir()) / "sealhelper1");
    EXPECT_EQ(km.Long(u"InitSealStore", {seals}), 2);
    const std::vector<SealSeen> arrived = SealsOf(seals);
    ASSERT_EQ(arrived, fileSeals);
    EXPECT_EQ(seals.Text(u"SealProvider"), "XSMR");
    EXPECT_EQ(seals.Text(u"GetUserName"), "") << "no unit comes from seal files";

    // The seal signs the page's data: SHA-256 of the data as its hash, and a PKCS#1 SHA-1 signature
    // over TBS_Sign that OpenSSL verifies under the algorithm the signature names.
    ASSERT_EQ(ks.Long(u"SealSign", {arrived[0].entity, "", "rsa road data", "rsa road", 0}), 0);
    const SealSignature s = ReadBack(ks.Text(u"GetSignData"));
    ASSERT_TRUE(s.decoded);
    EXPECT_EQ(s.seal, rsaSeal) << "the seal's DER byte for byte";
    EXPECT_EQ(s.cert, sign.der);
    EXPECT_EQ(s.algorithm, kSha1WithRsa);
    EXPECT_EQ(s.hash, Sha256("rsa road data"));
    EXPECT_TRUE(RsaVerifiesByOid(sign.der, s.algorithm, s.tbs, s.signature));
    EXPECT_EQ(km.Long(u"InitSealArrByIndex", {1, seals}), 0) << "no container holds the encryption certificate";

    // Behind the seal server's seals the fallback's files follow, with their entities.
    SealServer server;
    server.Reply(ServerSeals(OsslB64(rsaSeal)));
    EXPECT_EQ(seals.Long(u"SetSealOptions", {"{\"sealsvr\":\"" + server.Url() + "\"}"}), 0);
    EXPECT_EQ(km.Long(u"InitSealStore", {seals}), 6);
    const std::vector<SealSeen> all = SealsOf(seals);
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0], (SealSeen{"Seal One!", OsslB64(kPng), ""}));
    EXPECT_EQ(std::vector<SealSeen>(all.begin() + 4, all.end()), fileSeals);
    EXPECT_EQ(server.Request(),
              "{\"method\":\"eseal_getesealbycert\", \"params\":[{\"cert\":\"" + B64(sign.der) + "\"}], \"id\":0}");
}

}  // namespace
