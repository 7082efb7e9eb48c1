// What the SM2 key store tests share: keyctl registered, the software SKF token with two devices of
// two containers each from an SM2 test CA, its driver installed under the four vendor file names,
// a KeyStore object made from the objects library linked into the test (so that its dialogs reach
// the test's UI script), and OpenSSL checks.
#pragma once

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <bson/bson.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Base64Text.h"
#include "KeyCtlTestSupport.h"
#include "KeyCtlTypeLib.h"
#include "SkfTestKit.h"

namespace keyctl_test {

namespace sk = skfsoft::testkit;

inline std::string B64(const std::vector<uint8_t>& bytes) {
    std::string text;
    keyctl::EncodeBase64Text(bytes.data(), static_cast<long>(bytes.size()), text);
    return text;
}
inline std::string B64(const std::string& bytes) { return B64(std::vector<uint8_t>(bytes.begin(), bytes.end())); }

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::vector<uint8_t> Unb64(const std::string& text) {
    std::vector<uint8_t> out(text.size() + 3);
    long n = static_cast<long>(out.size());
    if (!keyctl::DecodeBase64TableText(text, out.data(), &n)) n = 0;
    out.resize(static_cast<size_t>(n));
    return out;
}

inline std::string SystemDir() {
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, sizeof dir);
    return dir;
}

// A text argument for a script method, freed with the holder.
class Arg {
public:
    explicit Arg(const std::string& utf8) : b_(SysAllocString(U16(utf8).c_str())) {}
    ~Arg() { SysFreeString(b_); }
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    operator BSTR() const { return b_; }

private:
    BSTR b_;
};

inline std::string Utf8(BSTR b) {
    std::string out;
    for (const char16_t* p = b; p != nullptr && *p; ++p) {
        char32_t c = *p;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A text result.
template <class F>
std::string TextOf(F call) {
    BSTR b = nullptr;
    EXPECT_EQ(call(&b), S_OK);
    std::string s = Utf8(b);
    SysFreeString(b);
    return s;
}

// A KeyStore of the objects library in the test program.
struct KeyStoreRef {
    using IKeyStore = keyctl::IKeyStore;
    IKeyStore* p = nullptr;
    KeyStoreRef() { EXPECT_EQ(keyctl::CreateKeyStore(nullptr, keyctl::IID_IKeyStore, reinterpret_cast<void**>(&p)), S_OK); }
    ~KeyStoreRef() {
        if (p != nullptr) p->Release();
    }
    KeyStoreRef(const KeyStoreRef&) = delete;
    KeyStoreRef& operator=(const KeyStoreRef&) = delete;
    IKeyStore* operator->() const { return p; }

    LONG Init(const std::string& csp, const std::string& cert) const {
        LONG v = -99;
        EXPECT_EQ(p->Init(Arg(csp), Arg(cert), &v), S_OK);
        return v;
    }
    LONG SetWorkPin(const std::string& pin) const {
        LONG v = -99;
        EXPECT_EQ(p->SetWorkPin(Arg(pin), &v), S_OK);
        return v;
    }
    LONG SignData(const std::string& text) const {
        LONG v = -99;
        EXPECT_EQ(p->SignData(Arg(text), &v), S_OK);
        return v;
    }
    std::string GetSignData() const {
        return TextOf([this](BSTR* b) { return p->GetSignData(b); });
    }
};

inline constexpr const char* kCsp = "ZGHD Cryptographic Service Provider v1.0 For VORT";
inline constexpr const char* kPin = "12345678";

class Sm2TokenTest : public KeyCtlTest {
protected:
    void SetUp() override {
        KeyCtlTest::SetUp();
        RegisterKeyCtl();
        tokens_ = root() / "skfsoft";
        ca_ = sk::MakeCa(root() / "ca");
        ASSERT_FALSE(ca_.certPath.empty());
        a1_ = Key("keyA", "SN-A", "C1", 1);
        ASSERT_FALSE(a1_.signDer.empty());
        ASSERT_EQ(0, sk::Prov({"install", sk::DriverPath("skfsoft"), SystemDir(), "SKF_APP_VORT.dll"}));
    }
    // The other three containers: a second on the first device, two on a second device.
    void MoreKeys() {
        a2_ = Key("keyA", "SN-A", "C2", 1);
        b1_ = Key("keyB", "SN-B", "C3", 2);
        b2_ = Key("keyB", "SN-B", "C4", 2);
        ASSERT_FALSE(a2_.signDer.empty() || b1_.signDer.empty() || b2_.signDer.empty());
    }
    // The driver under the other three vendor names.
    void MoreDrivers() {
        for (const char* name : {"SKFAPI20069.DLL", "mtoken_gm3000.DLL", "ShuttleCsp11_3000GM.dll"})
            ASSERT_EQ(0, sk::Prov({"install", sk::DriverPath("skfsoft"), SystemDir(), name}));
    }
    sk::Holder Key(const std::string& dev, const std::string& serial, const std::string& cont, int order) {
        return sk::Provision(tokens_, ca_, dev, serial, "APP", cont, kPin, order, 3);
    }
    void SetPresent(const std::string& dev, bool present) {
        ASSERT_EQ(0, sk::Prov({"--dir", tokens_.string(), "device", "set", dev, "--present", present ? "1" : "0"}));
    }
    sk::PkeyPtr CaKey() const {
        FILE* f = std::fopen(ca_.keyPath.c_str(), "rb");
        EVP_PKEY* k = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
        if (f != nullptr) std::fclose(f);
        return sk::PkeyPtr(k);
    }
    std::string CaCertB64() const { return B64(sk::PemToDer(ca_.certPath)); }
    static bool Verifies(const std::vector<uint8_t>& certDer, const std::vector<uint8_t>& msg, const std::string& rsB64) {
        const unsigned char* p = certDer.data();
        sk::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
        return x && sk::OpenSslVerify(X509_get0_pubkey(x.get()), msg, Unb64(rsB64));
    }

    sk::fs::path tokens_;
    sk::TestCa ca_;
    sk::Holder a1_, a2_, b1_, b2_;
};

// The top-level keys of a BSON document in order.
inline std::vector<std::string> BsonKeys(const uint8_t* data, size_t length) {
    std::vector<std::string> keys;
    bson_t doc;
    bson_iter_t it;
    if (!bson_init_static(&doc, data, length) || !bson_iter_init(&it, &doc)) return keys;
    while (bson_iter_next(&it)) keys.push_back(bson_iter_key(&it));
    return keys;
}

}  // namespace keyctl_test
