// The control's envelope and sign-and-envelope methods, called on the control built into this
// program, with OpenSSL as the check both ways: what the control envelopes opens with `openssl cms
// -decrypt` (and the signed content inside verifies with `openssl cms -verify`), and what `openssl
// cms -encrypt` and `-sign` make opens here. The authority's test CA gives the certificates: its
// client signing and encryption pair in slots 0 and 1, a server encryption certificate in slot 3
// and a third party's, whose subject key identifier is 32 bytes long, in slot 5, all with their
// keys in "MY"; the test root is in "ROOT" before the control is made, so the engine trusts it.
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ControlFixture.h"
#include "ControlTestUtil.h"
#include "stdMessageBox.h"
#include "testsupport/TestTsa.h"
#include "vort/crypt/EnvelopePieces.h"

namespace {

namespace fs = std::filesystem;
using namespace cryptoctl::test;
using vort::comtest::Bstr;
using vort::comtest::Var;
using vort::test::AuthorityCa;
using vort::test::CertSpec;
using vort::test::PkiEntity;
using vort::test::TestPki;
using vort::test::TestTsa;
using vort::ui::ScriptedUiScope;

constexpr char kAes256[] = "2.16.840.1.101.3.4.1.42";
constexpr char kPin[] = "123456";

// The third party's subject key identifier: 32 bytes, longer than the usual SHA-1.
std::vector<uint8_t> LongKeyId() {
    std::vector<uint8_t> id(32);
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
    return id;
}

// Encryption certificates of the authority's test CA, made once per process.
struct Parties {
    PkiEntity server;  // slot 3
    PkiEntity third;   // slot 5, 32-byte subject key identifier
    PkiEntity vendor;  // its key on the vendor token
    static const Parties& Get() {
        static const Parties p;
        return p;
    }

private:
    Parties() {
        const AuthorityCa& ca = AuthorityCa::Get();
        auto spec = [](const char* label, const char* cn) {
            CertSpec s;
            s.label = label;
            s.subject = {{"C", "CN", 19}, {"O", "Vort测试单位"}, {"CN", cn}};
            s.keyUsage = "critical,keyEncipherment,dataEncipherment";
            return s;
        };
        server = ca.Issue(spec("envserver", "服务器加密"), ca.root);
        CertSpec t = spec("envthird", "第三方加密");
        std::vector<uint8_t> ext = {0x04, 0x20};
        const std::vector<uint8_t> id = LongKeyId();
        ext.insert(ext.end(), id.begin(), id.end());
        t.rawExtensions = {{"2.5.29.14", ext}};
        third = ca.Issue(t, ca.root);
        vendor = ca.Issue(spec("envvendor", "令牌加密"), ca.root);
    }
};

// The recipients of a DER envelope as OpenSSL reads them: "SN:<hex>" or "KEYID:<hex>", in order.
std::vector<std::string> Recipients(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    if (cms == nullptr) return {"not a message"};
    std::vector<std::string> out;
    STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(cms);
    for (int i = 0; i < sk_CMS_RecipientInfo_num(infos); ++i) {
        ASN1_OCTET_STRING* keyId = nullptr;
        X509_NAME* issuer = nullptr;
        ASN1_INTEGER* serial = nullptr;
        if (CMS_RecipientInfo_ktri_get0_signer_id(sk_CMS_RecipientInfo_value(infos, i), &keyId, &issuer, &serial) != 1)
            out.emplace_back("?");
        else if (keyId != nullptr)
            out.push_back("KEYID:" + Hex(keyId->data, static_cast<size_t>(keyId->length)));
        else
            out.push_back("SN:" + Hex(serial->data, static_cast<size_t>(serial->length)));
    }
    CMS_ContentInfo_free(cms);
    return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The serial number's hex as OpenSSL keeps it (no leading zero byte).
std::string SerialOf(const PkiEntity& e) {
    const unsigned char* p = e.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(e.der.size()));
    const ASN1_INTEGER* s = X509_get0_serialNumber(x);
    std::string hex = Hex(s->data, static_cast<size_t>(s->length));
    X509_free(x);
    return hex;
}

// The signed attributes of the first signer of a DER SignedData, by dotted OID, and the signing
// time as "%Y-%m-%d %H:%M:%S" (UTC) when there is one.
struct SignerView {
    std::vector<std::string> signedAttributes;
    std::vector<std::string> unsignedAttributes;
    std::string signingTime;
};
SignerView ReadSigner(const std::string& der) {
    SignerView v;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    if (cms == nullptr) return v;
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    char name[128];
    for (int i = 0; si != nullptr && i < CMS_signed_get_attr_count(si); ++i) {
        OBJ_obj2txt(name, sizeof name, X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(si, i)), 1);
        v.signedAttributes.emplace_back(name);
    }
    for (int i = 0; si != nullptr && i < CMS_unsigned_get_attr_count(si); ++i) {
        OBJ_obj2txt(name, sizeof name, X509_ATTRIBUTE_get0_object(CMS_unsigned_get_attr(si, i)), 1);
        v.unsignedAttributes.emplace_back(name);
    }
    const int at = si != nullptr ? CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1) : -1;
    if (at >= 0) {
        ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, at), 0);
        struct tm tm {};
        if (t != nullptr && (t->type == V_ASN1_UTCTIME || t->type == V_ASN1_GENERALIZEDTIME) &&
            ASN1_TIME_to_tm(reinterpret_cast<ASN1_TIME*>(t->value.asn1_string), &tm) == 1) {
            char text[32];
            strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
            v.signingTime = text;
        }
    }
    CMS_ContentInfo_free(cms);
    return v;
}

class ControlEnvelopeTest : public ControlFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ControlFixture::SetUp());
        Use(Ca().sign, 0, AT_SIGNATURE);
        Use(Ca().enc, 1);
        Use(Parties::Get().server, 3);
        Use(Parties::Get().third, 5);
    }

    static const AuthorityCa& Ca() { return AuthorityCa::Get(); }
    static const Parties& P() { return Parties::Get(); }

    using ControlFixture::Put;
    // Puts a certificate without a key into the slot.
    void Put(int slot, const PkiEntity& e) {
        Put(slot, CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, e.der.data(),
                                               static_cast<DWORD>(e.der.size())));
    }
    std::string Slot(int index) {
        const CERT_CONTEXT* c = E().UserCertSlots[index];
        return c != nullptr ? std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded) : "";
    }
    static std::string Der(const PkiEntity& e) { return std::string(e.der.begin(), e.der.end()); }

    // What `openssl cms -decrypt` makes of a DER envelope with the party's key; "FAILED" when it
    // refuses.
    std::string OpensslDecrypt(const std::string& der, const PkiEntity& party) {
        const std::string in = Host("in.p7", der);
        const std::string cert = Host(party.label + ".pem", party.Pem());
        const std::string key = Host(party.label + ".key", party.KeyPem());
        std::string out;
        if (Openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", in, "-recip", cert, "-inkey", key}, &out) != 0)
            return "FAILED";
        return out;
    }
    // The content of a DER SignedData once `openssl cms -verify` has checked it against the test
    // root; "FAILED" when it refuses.
    std::string OpensslVerify(const std::string& der) {
        std::string out;
        if (CmsVerify({"-binary", "-inform", "DER", "-in", Host("signed.p7", der)}, &out) != 0) return "FAILED";
        return out;
    }
    // A DER message `openssl cms` makes from the bytes with the arguments (-encrypt or -sign ...).
    // Recipient certificates come last.
    std::string OpensslMake(const std::string& bytes, std::vector<std::string> args,
                            const std::vector<std::string>& recipients = {}) {
        const std::string in = Host("plain.bin", bytes);
        const std::string out = (dir_ / "made.p7").string();
        std::vector<std::string> all = {"cms"};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), {"-binary", "-outform", "DER", "-in", in, "-out", out});
        all.insert(all.end(), recipients.begin(), recipients.end());
        if (Openssl(all) != 0) return std::string();
        return vort::test::ReadFileBytes(out);
    }
    std::string PemFile(const PkiEntity& e) { return Host(e.label + ".pem", e.Pem()); }
    std::string KeyFile(const PkiEntity& e) { return Host(e.label + ".key", e.KeyPem()); }

};

// ---- Envelopes --------------------------------------------------------------------------------------

TEST_F(ControlEnvelopeTest, EncryptDataExOpensWithOpenSslAndIsBase64WhateverTheOutputType) {
    const std::string text = std::string("envelope ") + kChineseGbk;
    const std::string b64 = Text(ctl_->EncryptDataEx(text.c_str(), 1, kDes3));
    ASSERT_FALSE(b64.empty()) << Message();
    EXPECT_EQ(Code(), 0);
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(b64.size()));
    EXPECT_EQ(b64.find("-----"), std::string::npos);
    const std::string der = Unb64(b64);
    EXPECT_EQ(OpensslDecrypt(der, Ca().enc), text) << "the text's bytes in the system code page";
    EXPECT_EQ(Recipients(der), std::vector<std::string>{"SN:" + SerialOf(Ca().enc)}) << "issuer and serial number";
    std::string printed;
    ASSERT_EQ(Openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", Host("p.p7", der)}, &printed), 0);
    EXPECT_NE(printed.find("des-ede3-cbc"), std::string::npos) << printed;
    EXPECT_NE(OpensslDecrypt(der, P().server), text) << "only the recipient opens it";

    ctl_->SetOutputDataType(1);
    const std::string aes = Text(ctl_->EncryptDataEx("abc", 3, kAes256));
    ASSERT_FALSE(aes.empty()) << Message();
    EXPECT_EQ(OpensslDecrypt(Unb64(aes), P().third), "abc") << "Base64 with OutputDataType 1 too";
    ctl_->SetInputDataType(1);
    EXPECT_EQ(OpensslDecrypt(Unb64(Text(ctl_->EncryptData(B64(std::string("\0\1\2", 3)).c_str(), 2))), P().server),
              std::string("\0\1\2", 3))
        << "InputDataType 1: the decoded bytes";

    // Through the dispatch interface: the page's text arrives as GBK and comes back from it.
    ctl_->SetInputDataType(0);
    ctl_->SetOutputDataType(0);
    Var out;
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[1].vt = VT_BSTR;
    args[1].bstrVal = SysAllocString(u"中文");
    args[0].vt = VT_I4;
    args[0].lVal = 2;
    DISPPARAMS params{args, nullptr, 2, 0};
    Bstr name(u"EncryptData");
    LPOLESTR names[] = {name.get()};
    DISPID id = 0;
    ASSERT_EQ(dispatch_->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    ASSERT_EQ(dispatch_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &out, nullptr, nullptr), S_OK);
    VariantClear(&args[1]);
    ASSERT_EQ(out.vt, VT_BSTR);
    const std::string viaDispatch = vort::com::AnsiFromBstr(out.bstrVal);
    EXPECT_EQ(OpensslDecrypt(Unb64(viaDispatch), P().server), kChineseGbk);
    EXPECT_EQ(Text(ctl_->DecryptData(viaDispatch.c_str())), kChineseGbk);
}

TEST_F(ControlEnvelopeTest, EncTypeFourNamesServerThenThirdAndEitherKeyOpensIt) {
    const std::string der = Unb64(Text(ctl_->EncryptDataEx("two recipients", 4, kDes3)));
    ASSERT_FALSE(der.empty()) << Message();
    // Both recipients; the message's SET OF lists them in the order of their encodings, as DER asks.
    EXPECT_EQ(Sorted(Recipients(der)),
              Sorted({"SN:" + SerialOf(P().server), "SN:" + SerialOf(P().third)}));
    EXPECT_EQ(OpensslDecrypt(der, P().server), "two recipients");
    EXPECT_EQ(OpensslDecrypt(der, P().third), "two recipients");

    // The recipient list, in its order.
    EXPECT_EQ(ctl_->AddEncCert(B64(Der(P().third)).c_str()), 1);
    EXPECT_EQ(ctl_->AddEncCert(B64(Der(Ca().enc)).c_str()), 2);
    const std::string listed = Unb64(Text(ctl_->EncryptDataEx("listed", 5, kDes3)));
    EXPECT_EQ(Sorted(Recipients(listed)), Sorted({"SN:" + SerialOf(P().third), "SN:" + SerialOf(Ca().enc)}));
    EXPECT_EQ(OpensslDecrypt(listed, Ca().enc), "listed");

    // The provider of the client encryption key makes the content key.
    ctl_->SetUseDefaultCSP(0);
    const std::string own = Unb64(Text(ctl_->EncryptDataEx("own provider", 2, kDes3)));
    ASSERT_FALSE(own.empty()) << Message();
    EXPECT_EQ(OpensslDecrypt(own, P().server), "own provider");
}

TEST_F(ControlEnvelopeTest, RefusedRecipientsAndArgumentsGiveNoEnvelope) {
    struct Case {
        std::function<void()> arrange;
        const char* src;
        long encType;
        long code;
        const char* text;
        const char* why;
    } cases[] = {
        {[this] { Put(5, nullptr); }, "x", 4, -6038, "证书未初始化", "4 without slot 5"},
        {[this] { Put(3, nullptr); }, "x", 2, -6038, "证书未初始化", "2 without slot 3"},
        {[this] { ctl_->FreeEncCertArray(); }, "x", 5, -6002, "还没有添加多人加密证书", "5 after FreeEncCertArray"},
        {[] {}, "x", 0, -6002, "参数错误", "type 0"},
        {[] {}, "x", 6, -6002, "参数错误", "type 6"},
        {[] {}, "", 1, -6002, "参数错误", "no data"},
        {[this] { ctl_->SetInputDataType(1); }, "!!!", 1, -6003, "Base64数据转码失败", "not Base64"},
        {[this] { Put(3, Ca().otherRoot); }, "x", 2, -6046,
         "当前用户证书 - [吴九], 验证证书根失败! 请确定用户操作系统根证书区已经安装VivevuVA公钥根证书 或者 是否为VivevuVA颁发。",
         "a recipient of a foreign root"},
        {[this] { Put(5, Ca().otherRoot); }, "x", 4, -6046, nullptr, "the second of two is checked as well"},
        {[this] { ctl_->SetUseDefaultCSP(0); Put(0, nullptr); Put(1, nullptr); }, "x", 2, -6002,
         "提供者证书为空，无法加密", "UseDefaultCSP 0 without slots 0 and 1"},
        {[this] { ctl_->SetUseDefaultCSP(0); Put(0, nullptr); }, "x", 2, -6002, "提供者证书为空，无法加密",
         "UseDefaultCSP 0 without slot 0"},
    };
    for (const Case& c : cases) {
        {
            ScriptedUiScope ui;  // the root check's box is shown and closed
            c.arrange();
            EXPECT_EQ(Text(ctl_->EncryptDataEx(c.src, c.encType, kDes3)), "") << c.why;
            EXPECT_EQ(Code(), c.code) << c.why;
            if (c.text != nullptr) EXPECT_EQ(Message(), c.text) << c.why;
            EXPECT_EQ(ui.Shown().size(), c.code == -6046 ? 1u : 0u) << c.why;
        }
        EXPECT_EQ(E().GetResultLength(), 0u) << c.why << ": nothing kept";
        EXPECT_EQ(ctl_->ReadDataLength(), 0) << c.why;
        // Back to the fixture's state.
        ctl_->SetInputDataType(0);
        ctl_->SetUseDefaultCSP(1);
        Use(Ca().sign, 0, AT_SIGNATURE);
        Use(Ca().enc, 1);
        Use(P().server, 3);
        Use(P().third, 5);
    }
}

TEST_F(ControlEnvelopeTest, SubjectKeyIdentifiersNameRecipientsInDataAndFileForms) {
    ctl_->SetSubjectIdentifierType(1);
    const std::string keyId = "KEYID:" + Hex(LongKeyId().data(), LongKeyId().size());
    const std::string der = Unb64(Text(ctl_->EncryptDataEx("by key id", 3, kAes256)));
    ASSERT_FALSE(der.empty()) << Message();
    EXPECT_EQ(Recipients(der), std::vector<std::string>{keyId}) << "the 32-byte identifier as it stands";
    EXPECT_EQ(OpensslDecrypt(der, P().third), "by key id");
    std::string printed;
    ASSERT_EQ(Openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", Host("k.p7", der)}, &printed), 0);
    EXPECT_NE(printed.find("subjectKeyIdentifier"), std::string::npos) << printed;

    const std::string src = File("src.txt", "file by key id");
    const std::string fileText = Text(ctl_->EncryptFileEx(src.c_str(), "C:\\src.p7", 4, kDes3));
    ASSERT_FALSE(fileText.empty()) << Message();
    const std::string fileDer = Read("src.p7");
    EXPECT_EQ(fileDer, Unb64(fileText));
    const std::vector<std::string> named = Recipients(fileDer);
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].substr(0, 6), "KEYID:") << "the direct file form honours the setting too";
    EXPECT_EQ(named[1].substr(0, 6), "KEYID:");
    EXPECT_TRUE(named[0] == keyId || named[1] == keyId);
    EXPECT_EQ(OpensslDecrypt(fileDer, P().server), "file by key id");
    EXPECT_EQ(OpensslDecrypt(fileDer, P().third), "file by key id");
    EXPECT_EQ(Text(ctl_->DecryptFile("C:\\src.p7", "")), "file by key id") << Message();

    // Any other value is issuer and serial number.
    ctl_->SetSubjectIdentifierType(7);
    EXPECT_EQ(ctl_->GetSubjectIdentifierType(), 0);
    EXPECT_EQ(Recipients(Unb64(Text(ctl_->EncryptFileEx(src.c_str(), "", 3, kDes3)))),
              std::vector<std::string>{"SN:" + SerialOf(P().third)});
}

// The DER with every recipient's encrypted key zeroed: PKCS #1 v1.5 pads the key at random, all
// else of an envelope follows from the content key and IV. "(bad)" when it is not laid out so.
std::string WithoutWrappedKeys(std::string der) {
    struct Tlv {
        std::size_t at = 0, content = 0, length = 0;
        std::size_t end() const { return content + length; }
    };
    const auto read = [&](std::size_t at, Tlv& t) {
        if (at + 2 > der.size()) return false;
        std::size_t p = at + 1, n = static_cast<unsigned char>(der[p++]);
        if (n & 0x80) {
            const std::size_t k = n & 0x7f;
            n = 0;
            for (std::size_t i = 0; i < k && p < der.size(); ++i) n = (n << 8) | static_cast<unsigned char>(der[p++]);
        }
        t = {at, p, n};
        return t.end() <= der.size();
    };
    Tlv ci, oid, wrap, env, version, set;
    if (!read(0, ci) || !read(ci.content, oid) || !read(oid.end(), wrap) || !read(wrap.content, env) ||
        !read(env.content, version) || !read(version.end(), set) || der[set.at] != 0x31)
        return "(bad)";
    for (std::size_t at = set.content; at < set.end();) {
        Tlv ri, part, last;
        if (!read(at, ri)) return "(bad)";
        for (std::size_t q = ri.content; q < ri.end(); q = part.end()) {
            if (!read(q, part)) return "(bad)";
            last = part;
        }
        if (der[last.at] != 0x04) return "(bad)";
        std::fill(der.begin() + static_cast<long>(last.content), der.begin() + static_cast<long>(last.end()), '\0');
        at = ri.end();
    }
    return der;
}

// Content keys and IVs of the envelopes made while it lives: key byte i is i * step + first, IV
// byte i is ivFirst + i.
class FixedEnvelopeKeys {
public:
    FixedEnvelopeKeys(unsigned step, unsigned first, unsigned ivFirst) {
        vort::crypt::SetEnvelopeKeySource([=](unsigned char* key, std::size_t keyLength, unsigned char* iv,
                                              std::size_t ivLength) {
            for (std::size_t i = 0; i < keyLength; ++i) key[i] = static_cast<unsigned char>(i * step + first);
            for (std::size_t i = 0; i < ivLength; ++i) iv[i] = static_cast<unsigned char>(ivFirst + i);
        });
    }
    ~FixedEnvelopeKeys() { vort::crypt::SetEnvelopeKeySource(nullptr); }
    FixedEnvelopeKeys(const FixedEnvelopeKeys&) = delete;
    FixedEnvelopeKeys& operator=(const FixedEnvelopeKeys&) = delete;
};

// EncryptFileEx enciphers the file in pieces (1,500 bytes here) as it reads it: with the content
// key and IV fixed, the envelope, its Base64 text and the DER or text file are byte for byte what
// the whole form gives for the same bytes (the randomly padded wrapped keys aside), for sizes
// around a piece, in the block ciphers and for recipients named either way; OpenSSL opens each
// and so does DecryptFile. An empty file fails as before.
TEST_F(ControlEnvelopeTest, FilesEncipheredInPiecesAreTheWholeFormsEnvelopes) {
    FilePieceScope pieces(1500);
    E().ConfirmWriteFile = 0;
    std::optional<FixedEnvelopeKeys> keys(std::in_place, 29, 3, 0xa0);
    const struct {
        const char* oid;
        long encType;
        long keyId;
        const PkiEntity* opener;
    } forms[] = {{kDes3, 1, 0, &Ca().enc}, {kAes256, 4, 1, &P().third}, {"2.16.840.1.101.3.4.1.2", 3, 0, &P().third}};
    for (std::size_t size : kPieceTestSizes) {
        SCOPED_TRACE(size);
        const std::string bytes = PieceTestBytes(size);
        const std::string file = File("pieces.bin", bytes);
        for (const auto& f : forms) {
            SCOPED_TRACE(f.oid);
            ctl_->SetSubjectIdentifierType(f.keyId);
            std::uint32_t n = 0;
            const unsigned char* made = E().EncryptMessage(&n, reinterpret_cast<const unsigned char*>(bytes.data()),
                                                           static_cast<std::uint32_t>(size), static_cast<int>(f.encType),
                                                           f.oid, static_cast<int>(f.keyId));
            ASSERT_NE(made, nullptr);
            const std::string whole(reinterpret_cast<const char*>(made), n);
            const std::string text = ExactText(ctl_->EncryptFileEx(file.c_str(), "C:\\pieces.p7", f.encType, f.oid));
            ASSERT_NE(text, "(null)") << Code() << " " << Message();
            EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(text.size()));
            const std::string der = Read("pieces.p7");
            EXPECT_EQ(Unb64(text), der);
            std::string derText;
            CVORT_CryptoCtrl::Base64Encode(reinterpret_cast<const unsigned char*>(der.data()), der.size(), derText);
            EXPECT_EQ(text, derText) << "the whole DER's Base64 text, line ends included";
            ASSERT_EQ(der.size(), whole.size());
            EXPECT_NE(WithoutWrappedKeys(der), "(bad)");
            EXPECT_EQ(WithoutWrappedKeys(der), WithoutWrappedKeys(whole));
            EXPECT_EQ(OpensslDecrypt(der, *f.opener), bytes);
            SysFreeString(ctl_->DecryptFile("C:\\pieces.p7", "C:\\back.bin"));
            EXPECT_EQ(Code(), 0) << Message();
            EXPECT_EQ(Read("back.bin"), bytes) << "DecryptFile's file";
        }
        ctl_->SetSubjectIdentifierType(0);
        ctl_->SetOutputDataType(1);
        const std::string text = ExactText(ctl_->EncryptFileEx(file.c_str(), "C:\\pieces.b64", 3, kDes3));
        ctl_->SetOutputDataType(0);
        EXPECT_EQ(Read("pieces.b64"), text) << "the text file";
        EXPECT_EQ(OpensslDecrypt(Unb64(text), P().third), bytes);
    }
    keys.reset();
    const std::string empty = File("empty.bin", "");
    EXPECT_EQ(Text(ctl_->EncryptFileEx(empty.c_str(), "C:\\empty.p7", 1, kDes3)), "");
    EXPECT_EQ(Code(), -6001);
    EXPECT_EQ(Message(), "读取原文文件数据失败");
    EXPECT_FALSE(fs::exists(dir_ / "empty.p7"));
}

// SignEncFileEx reads the file in pieces (1,500 bytes here), once for the signature and once into
// the signed message as it is enciphered: with the content key and IV fixed and no signing time,
// the envelope, its Base64 text (the page's string unit for unit) and the DER or text file are
// byte for byte what the whole form gives (the randomly padded wrapped keys aside), with and
// without the signer's certificate and for recipients named either way. OpenSSL opens each and
// verifies the signed message inside, which gives the file back, and so does VfyDecFileEx.
TEST_F(ControlEnvelopeTest, FilesSignedAndEncipheredInPiecesAreTheWholeFormsEnvelopes) {
    FilePieceScope pieces(1500);
    E().ConfirmWriteFile = 0;
    std::optional<FixedEnvelopeKeys> keys(std::in_place, 31, 5, 0x50);
    const struct {
        const char* hash;
        const char* cipher;
        long encType;
        long keyId;
        long addCert;
        const PkiEntity* opener;
    } forms[] = {{kSha1, kDes3, 1, 0, 1, &Ca().enc}, {kSha256, kAes256, 4, 1, 0, &P().third}};
    for (std::size_t size : kPieceTestSizes) {
        SCOPED_TRACE(size);
        const std::string bytes = PieceTestBytes(size);
        const std::string file = File("pieces.bin", bytes);
        for (const auto& f : forms) {
            SCOPED_TRACE(f.cipher);
            ctl_->SetSubjectIdentifierType(f.keyId);
            std::uint32_t n = 0;
            const unsigned char* made = E().SignEncryptMessage(
                &n, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(size), 0,
                static_cast<int>(f.encType), f.hash, static_cast<int>(f.addCert), 0, f.cipher, "",
                static_cast<int>(f.keyId));
            ASSERT_NE(made, nullptr) << Message();
            const std::string whole(reinterpret_cast<const char*>(made), n);
            const std::string text = ExactText(
                ctl_->SignEncFileEx(file.c_str(), "C:\\pieces.p7", f.encType, f.hash, f.cipher, f.addCert, 0, ""));
            ASSERT_NE(text, "(null)") << Code() << " " << Message();
            EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(text.size()));
            const std::string der = Read("pieces.p7");
            std::string derText;
            CVORT_CryptoCtrl::Base64Encode(reinterpret_cast<const unsigned char*>(der.data()), der.size(), derText);
            EXPECT_EQ(text, derText) << "the page's string: the whole DER's Base64 text, no more, no less";
            ASSERT_EQ(der.size(), whole.size());
            EXPECT_NE(WithoutWrappedKeys(der), "(bad)");
            EXPECT_EQ(WithoutWrappedKeys(der), WithoutWrappedKeys(whole));
            const std::string inner = OpensslDecrypt(der, *f.opener);
            EXPECT_EQ(inner, OpensslDecrypt(whole, *f.opener)) << "the same signed message";
            if (f.addCert != 0) {
                EXPECT_EQ(OpensslVerify(inner), bytes);
            }
            SysFreeString(ctl_->VfyDecFileEx("C:\\pieces.p7", "C:\\back.bin", f.addCert != 0 ? -1 : 0));
            EXPECT_EQ(Code(), 0) << Message();
            EXPECT_EQ(Read("back.bin"), bytes) << "VfyDecFileEx's file";
        }
        ctl_->SetSubjectIdentifierType(0);
        ctl_->SetOutputDataType(1);
        const std::string text = ExactText(ctl_->SignEncFileEx(file.c_str(), "C:\\pieces.b64", 3, kSha256, kDes3, 1, 1, ""));
        ctl_->SetOutputDataType(0);
        EXPECT_EQ(Read("pieces.b64"), text) << "the text file";
        const std::string inner = OpensslDecrypt(Unb64(text), P().third);
        EXPECT_EQ(OpensslVerify(inner), bytes);
        const SignerView view = ReadSigner(inner);
        EXPECT_NE(std::find(view.signedAttributes.begin(), view.signedAttributes.end(), "1.2.840.113549.1.9.5"),
                  view.signedAttributes.end())
            << "IsAddTime 1: the signing time";
    }
    keys.reset();

    // A file that changes between the walk for the signature and the one into the message is
    // refused as an unreadable one and leaves no file; an empty one fails as before.
    const std::string moving = File("moving.bin", std::string(5000, 'a'));
    CVORT_CryptoCtrl::PieceWalks::SetWalkHook([&](int walk) {
        if (walk == 1) vort::test::WriteFileBytes(dir_ / "moving.bin", std::string(4999, 'a') + "b");
    });
    EXPECT_EQ(Text(ctl_->SignEncFileEx(moving.c_str(), "C:\\moving.p7", 1, kSha1, kDes3, 1, 0, "")), "");
    CVORT_CryptoCtrl::PieceWalks::SetWalkHook(nullptr);
    EXPECT_EQ(Code(), -6001);
    EXPECT_EQ(Message(), "读取原文文件数据失败");
    EXPECT_FALSE(fs::exists(dir_ / "moving.p7"));
    const std::string empty = File("empty.bin", "");
    EXPECT_EQ(Text(ctl_->SignEncFileEx(empty.c_str(), "C:\\empty.p7", 1, kSha1, kDes3, 1, 0, "")), "");
    EXPECT_EQ(Code(), -6001);
    EXPECT_EQ(Message(), "读取原文文件数据失败");
    EXPECT_FALSE(fs::exists(dir_ / "empty.p7"));
}

TEST_F(ControlEnvelopeTest, DecryptDataOpensOpenSslEnvelopesForCertificatesInMy) {
    const std::string text = std::string("from openssl ") + kChineseGbk;
    const std::string des = OpensslMake(text, {"-encrypt", "-des3"}, {PemFile(Ca().enc)});
    ASSERT_FALSE(des.empty());
    ctl_->SetInputDataType(1);  // not read by DecryptData
    EXPECT_EQ(Text(ctl_->DecryptData(B64(des).c_str())), text) << Message();
    EXPECT_EQ(Code(), 0);
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(text.size()));
    EXPECT_EQ(Slot(7), Der(Ca().enc)) << "the recipient goes to slot 7";

    ctl_->SetOutputDataType(1);
    EXPECT_EQ(Text(ctl_->DecryptData(B64(des).c_str())), B64(text));
    EXPECT_EQ(Text(ctl_->DecryptDataEx(B64(des).c_str(), 0)), text) << "IsReturnBase64 decides, not OutputDataType";
    ctl_->SetOutputDataType(0);
    const std::string decoded = Text(ctl_->DecryptDataEx(B64(des).c_str(), 1));
    EXPECT_EQ(Unb64(decoded), text);
    EXPECT_NE(decoded.substr(decoded.size() - 2), "\r\n");

    // AES, a recipient by key identifier, two recipients of which only the second is in "MY".
    const std::string aes = OpensslMake("aes and key id", {"-encrypt", "-aes256", "-keyid"}, {PemFile(P().third)});
    EXPECT_EQ(Text(ctl_->DecryptData(B64(aes).c_str())), "aes and key id") << Message();
    EXPECT_EQ(Slot(7), Der(P().third));
    const std::string two = OpensslMake("second opens", {"-encrypt", "-des3"}, {PemFile(Ca().otherRoot), PemFile(P().server)});
    EXPECT_EQ(Text(ctl_->DecryptData(B64(two).c_str())), "second opens") << Message();
    EXPECT_EQ(Slot(7), Der(P().server));

    // No key for any recipient: the message class's failure, slot 7 kept.
    const std::string foreign = OpensslMake("nobody", {"-encrypt", "-des3"}, {PemFile(Ca().otherRoot)});
    EXPECT_EQ(Text(ctl_->DecryptData(B64(foreign).c_str())), "");
    EXPECT_NE(Code(), 0);
    EXPECT_NE(Message(), "");
    EXPECT_EQ(Slot(7), Der(P().server));

    // Without the client signing certificate nothing is opened, though the key is in "MY".
    Put(0, nullptr);
    EXPECT_EQ(Text(ctl_->DecryptData(B64(des).c_str())), "");
    EXPECT_EQ(Code(), -6038);
    EXPECT_EQ(Message(), "证书未初始化");
    EXPECT_EQ(Slot(7), Der(P().server));

    const struct {
        const char* enc;
        long code;
        const char* text;
    } refused[] = {{"", -6002, "参数错误"}, {"!!!", -6003, "Base64转码失败"}};
    for (const auto& r : refused) {
        EXPECT_EQ(Text(ctl_->DecryptData(r.enc)), "") << r.enc;
        EXPECT_EQ(Code(), r.code) << r.enc;
        EXPECT_EQ(Message(), r.text) << r.enc;
    }
}

TEST_F(ControlEnvelopeTest, AWrongPinOnTheVendorTokenOpensNothing) {
    ASSERT_TRUE(vort::test::ProvisionVendorToken(kPin));
    Use(P().vendor, 1, AT_KEYEXCHANGE, vort::test::kVendorTokenProvider, kPin);
    const std::string env = OpensslMake("token text", {"-encrypt", "-des3"}, {PemFile(P().server)});
    ASSERT_EQ(Text(ctl_->DecryptData(B64(env).c_str())), "token text") << Message();
    const std::string slot7 = Slot(7);
    ASSERT_EQ(slot7, Der(P().server));

    // A signed envelope to see slot 6 stay as well.
    const std::string signedEnv = Text(ctl_->SignEnvData("signed token text"));
    ASSERT_FALSE(signedEnv.empty()) << Message();
    ASSERT_EQ(Text(ctl_->VfyDecData(signedEnv.c_str())), "signed token text") << Message();
    const std::string slot6 = Slot(6);

    ctl_->SetUserPin("000000");
    EXPECT_EQ(Text(ctl_->DecryptData(B64(env).c_str())), "");
    EXPECT_EQ(Code(), -6007);
    EXPECT_EQ(Message(), "校验口令失败");
    EXPECT_EQ(Slot(7), slot7);
    EXPECT_EQ(Text(ctl_->GetUserPin()), "") << "the refused PIN is wiped";
    ctl_->SetUserPin("000000");
    EXPECT_EQ(Text(ctl_->VfyDecData(signedEnv.c_str())), "");
    EXPECT_EQ(Code(), -6007) << "the PIN check's own code and text";
    EXPECT_EQ(Message(), "验证PIN码失败!  错误代码=-6007(0xFFFFE889)");
    EXPECT_EQ(Slot(6), slot6);
    EXPECT_EQ(Slot(7), slot7);

    ctl_->SetUserPin(kPin);
    EXPECT_EQ(Text(ctl_->DecryptData(B64(env).c_str())), "token text") << Message();
    EXPECT_EQ(Text(ctl_->VfyDecData(signedEnv.c_str())), "signed token text") << Message();
}

// ---- Sign and envelope ------------------------------------------------------------------------------

TEST_F(ControlEnvelopeTest, SignEnvDataExThenVfyDecDataExGivesTheTextAndTheSigner) {
    const std::string text = std::string("signed and enveloped ") + kChineseGbk;
    ctl_->SetOutputDataType(1);
    const std::string b64 = Text(ctl_->SignEnvDataEx(text.c_str(), 2, kSha256, kDes3, 1, 1, ""));
    ASSERT_FALSE(b64.empty()) << Message();
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(b64.size()));
    const std::string der = Unb64(b64);
    EXPECT_EQ(Recipients(der), std::vector<std::string>{"SN:" + SerialOf(P().server)});
    // OpenSSL opens the envelope, then verifies the SignedData inside and gives the text.
    const std::string inner = OpensslDecrypt(der, P().server);
    ASSERT_NE(inner, "FAILED");
    EXPECT_EQ(OpensslVerify(inner), text);
    const SignerView view = ReadSigner(inner);
    EXPECT_NE(std::find(view.signedAttributes.begin(), view.signedAttributes.end(), "1.2.840.113549.1.9.5"),
              view.signedAttributes.end())
        << "IsAddTime 1: the signing time";

    ctl_->SetOutputDataType(0);
    EXPECT_EQ(Text(ctl_->VfyDecDataEx(b64.c_str(), -1)), text) << Message();
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(text.size()));
    EXPECT_EQ(Slot(6), Der(Ca().sign)) << "the signer";
    EXPECT_EQ(Slot(7), Der(P().server)) << "the recipient";
    EXPECT_EQ(Unb64(Text(ctl_->ReturnSignerCertData())), Der(Ca().sign));
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(text.size())) << "the getter leaves the length";
    ctl_->SetOutputDataType(1);
    EXPECT_EQ(Text(ctl_->VfyDecDataEx(b64.c_str(), 0)), B64(text)) << "slot 0 verifies as well";

    // Without the signer's certificate inside, a slot must verify; -1 finds none.
    ctl_->SetOutputDataType(0);
    const std::string bare = Text(ctl_->SignEnvDataEx("bare", 4, kSha1, kAes256, 0, 0, ""));
    ASSERT_FALSE(bare.empty()) << Message();
    EXPECT_TRUE(ReadSigner(OpensslDecrypt(Unb64(bare), P().third)).signingTime.empty()) << "IsAddTime 0: no time";
    EXPECT_EQ(Text(ctl_->VfyDecDataEx(bare.c_str(), 0)), "bare") << Message();
    EXPECT_EQ(Text(ctl_->VfyDecDataEx(bare.c_str(), -1)), "");
    EXPECT_NE(Code(), 0);

    // InputDataType 1 signs the decoded bytes; the short forms: type 2, MD5, DES-EDE3.
    ctl_->SetInputDataType(1);
    const std::string abc = Text(ctl_->SignEnvDataEx("YWJj", 2, kSha1, kDes3, 1, 7, ""));
    EXPECT_EQ(Text(ctl_->VfyDecData(abc.c_str())), "abc") << "input Base64 is not read by VfyDecData";
    const std::string shortForm = Unb64(Text(ctl_->SignEnvData("YWJj")));
    const std::string shortInner = OpensslDecrypt(shortForm, P().server);
    EXPECT_EQ(OpensslVerify(shortInner), "abc");
    std::string printed;
    ASSERT_EQ(Openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", Host("s.p7", shortInner)}, &printed), 0);
    EXPECT_NE(printed.find("md5"), std::string::npos) << printed;

    // A message whose signer is in no slot still verifies with the certificate it carries.
    Put(0, nullptr);
    EXPECT_EQ(Text(ctl_->VfyDecData(abc.c_str())), "abc") << Message();
    const struct {
        long index;
        const char* why;
    } badIndex[] = {{3 + 1, "slot 4 is empty"}, {11, "past the slots"}, {-2, "below -1"}};
    const std::string slot6 = Slot(6), slot7 = Slot(7);
    for (const auto& b : badIndex) {
        EXPECT_EQ(Text(ctl_->VfyDecDataEx(abc.c_str(), b.index)), "") << b.why;
        EXPECT_EQ(Code(), -6038) << b.why;
        EXPECT_EQ(Message(), "证书未初始化") << b.why;
        EXPECT_EQ(Slot(6), slot6) << b.why;
        EXPECT_EQ(Slot(7), slot7) << b.why;
    }
}

TEST_F(ControlEnvelopeTest, VfyDecDataExOpensWhatOpenSslSignsThenEnvelopes) {
    // `openssl cms -sign | openssl cms -encrypt`: an envelope whose content is the DER SignedData.
    const std::string text = std::string("made by OpenSSL ") + kChineseGbk;
    struct Case {
        const char* digest;
        const char* cipher;
        const PkiEntity* recipient;
        bool certificateInside;  // without it the signer is found in slot 0
    };
    const std::vector<Case> cases = {
        {"sha256", "-des3", &P().server, true},
        {"sha1", "-aes256", &P().third, true},
        {"sha256", "-aes128", &P().server, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.digest) + " " + c.cipher + " " + c.recipient->label);
        std::vector<std::string> sign = {"-sign", "-nodetach", "-md", c.digest, "-signer", PemFile(Ca().sign), "-inkey",
                                         KeyFile(Ca().sign)};
        if (!c.certificateInside) sign.push_back("-nocerts");
        const std::string signedData = OpensslMake(text, sign);
        ASSERT_FALSE(signedData.empty());
        const std::string envelope = OpensslMake(signedData, {"-encrypt", c.cipher}, {PemFile(*c.recipient)});
        ASSERT_FALSE(envelope.empty());
        const std::string b64 = B64(envelope);
        EXPECT_EQ(Text(ctl_->VfyDecDataEx(b64.c_str(), c.certificateInside ? -1 : 0)), text) << Message();
        EXPECT_EQ(Code(), 0) << Message();
        EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(text.size()));
        EXPECT_EQ(Slot(6), Der(Ca().sign)) << "the signer";
        EXPECT_EQ(Slot(7), Der(*c.recipient)) << "the recipient";
    }
}

TEST_F(ControlEnvelopeTest, SignEnvDataExRefusals) {
    struct Case {
        std::function<void()> arrange;
        const char* src;
        long encType;
        long addTime;
        long code;
        const char* text;
        const char* why;
    } cases[] = {
        {[this] { Put(0, nullptr); }, "x", 2, 0, -6038, "证书未初始化", "no signing certificate"},
        {[this] { ctl_->FreeEncCertArray(); }, "x", 5, 0, -6002, "还没有添加多人加密证书", "5 with an empty list"},
        {[] {}, "x", 0, 0, -6002, "参数错误", "type 0"},
        {[] {}, "x", 6, 0, -6002, "参数错误", "type 6"},
        {[] {}, "", 2, 0, -6002, "参数错误", "no data"},
        {[this] { ctl_->SetInputDataType(1); }, "!!!", 2, 0, -6003, "数据转码失败", "not Base64"},
        {[this] { Put(5, nullptr); }, "x", 4, 0, -6038, "证书未初始化", "4 without slot 5"},
        {[this] { ctl_->SetUseDefaultCSP(0); Put(1, nullptr); }, "x", 2, 0, -6002, "提供者证书为空，无法加密",
         "UseDefaultCSP 0 without the client encryption certificate"},
        {[] {}, "x", 2, 2, -6001, "没有设置时间戳服务器地址", "IsAddTime 2 without a time-stamp server"},
    };
    for (const Case& c : cases) {
        ScriptedUiScope ui;
        c.arrange();
        EXPECT_EQ(Text(ctl_->SignEnvDataEx(c.src, c.encType, kSha1, kDes3, 1, c.addTime, "")), "") << c.why;
        EXPECT_EQ(Code(), c.code) << c.why;
        EXPECT_EQ(Message(), c.text) << c.why;
        EXPECT_TRUE(ui.Shown().empty()) << c.why;
        // Back to the fixture's state.
        ctl_->SetInputDataType(0);
        ctl_->SetUseDefaultCSP(1);
        Use(Ca().sign, 0, AT_SIGNATURE);
        Use(Ca().enc, 1);
        Use(P().third, 5);
    }
    // With UseDefaultCSP 1 the missing client encryption certificate does not matter.
    Put(1, nullptr);
    EXPECT_FALSE(Text(ctl_->SignEnvData("x")).empty()) << Message();
    // A PIN passed once stays the user PIN, and the next call presents it (the software
    // provider refuses every PIN).
    EXPECT_EQ(Text(ctl_->SignEnvDataEx("x", 2, kSha1, kDes3, 1, 0, "99")), "");
    EXPECT_EQ(Code(), -6007);
    EXPECT_EQ(Text(ctl_->GetUserPin()), "99");
    EXPECT_EQ(Text(ctl_->SignEnvData("x")), "");
    EXPECT_EQ(Code(), -6007);
    ctl_->SetUserPin("");
    EXPECT_FALSE(Text(ctl_->SignEnvData("x")).empty()) << Message();
}

TEST_F(ControlEnvelopeTest, SignerAndSigningTimeOfAnOpenSslSignedMessage) {
    const std::string der = OpensslMake("signed by openssl", {"-sign", "-nodetach", "-md", "sha256", "-signer",
                                                              PemFile(Ca().sign), "-inkey", KeyFile(Ca().sign)});
    ASSERT_FALSE(der.empty());
    const std::string b64 = B64(der);
    // The INTEGER's content bytes, a leading zero kept.
    const std::string serial = SerialOf(Ca().sign);
    EXPECT_EQ(Text(ctl_->ReturnSignerCertSN(b64.c_str())), (serial[0] >= '8' ? "00" : "") + serial);
    const std::string expected = ReadSigner(der).signingTime;
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Text(ctl_->ReturnSigningTime(b64.c_str())), expected) << "UTC as stored, not local time";
    // A fresh control has no signer to give.
    IDispatch* fresh = nullptr;
    ASSERT_EQ(CcryptoctlCtrl::Create(nullptr, IID_IDispatch, reinterpret_cast<void**>(&fresh)), S_OK);
    auto* other = static_cast<CcryptoctlCtrl*>(fresh);
    EXPECT_EQ(Text(other->ReturnSignerCertData()), "");
    EXPECT_EQ(other->GetErrorCode(), -6038);
    fresh->Release();
}

TEST_F(ControlEnvelopeTest, IsAddTimeTwoEmbedsTheLoopbackAuthoritysToken) {
    ASSERT_TRUE(vort::test::AddToRootStore(TestPki::Get().root.der));
    HCERTSTORE ca = CertOpenSystemStoreA(0, "CA");
    const auto& inter = TestPki::Get().intermediate.der;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(ca, X509_ASN_ENCODING, inter.data(), static_cast<DWORD>(inter.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(ca, 0);
    TestTsa tsa;
    ASSERT_TRUE(tsa.Start());
    ASSERT_EQ(ctl_->RequestTimeStamp(tsa.Url().c_str(), "set the server", kSha1), 0) << Message();
    const std::string data("stamped\0envelope", 16);
    ctl_->SetInputDataType(1);
    const std::string b64 = Text(ctl_->SignEnvDataEx(B64(data).c_str(), 1, kSha256, kDes3, 1, 2, ""));
    ASSERT_FALSE(b64.empty()) << Message();
    EXPECT_EQ(tsa.requests(), 2);
    EXPECT_EQ(Text(ctl_->GetTimeStampSrcHash()), Hex(Digest(EVP_sha256(), data))) << "over the data, with SignAlgo";
    const std::string inner = OpensslDecrypt(Unb64(b64), Ca().enc);
    EXPECT_EQ(OpensslVerify(inner), data);
    const SignerView view = ReadSigner(inner);
    EXPECT_EQ(view.unsignedAttributes, std::vector<std::string>{kTokenAttribute});
    EXPECT_FALSE(view.signingTime.empty()) << "the token's time as the signing time";
    ctl_->SetInputDataType(0);
    ctl_->SetOutputDataType(1);
    EXPECT_EQ(Text(ctl_->VfyDecData(b64.c_str())), B64(data)) << Message();

    // A refused token: its code, and no message.
    tsa.SetMode(TestTsa::Mode::Rejection);
    EXPECT_EQ(Text(ctl_->SignEnvDataEx("x", 1, kSha256, kDes3, 1, 2, "")), "");
    EXPECT_EQ(Message(), "时间戳解码状态错误");
    tsa.Stop();
}

// ---- Files ------------------------------------------------------------------------------------------

TEST_F(ControlEnvelopeTest, FileFormsRoundTripTheSameBytes) {
    const std::string bytes("zero\0bytes\0\0inside\xff", 19);
    const std::string src = File("src.bin", bytes);
    fs::permissions(dir_ / "src.bin", fs::perms::owner_read | fs::perms::group_read);
    const std::string text = Text(ctl_->EncryptFileEx(src.c_str(), "C:\\src.p7", 1, kDes3));
    ASSERT_FALSE(text.empty()) << Message() << " (a read-only input enciphers)";
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(text.size()));
    EXPECT_EQ(Read("src.p7"), Unb64(text)) << "OutputDataType 0: DER in the file, Base64 returned";
    EXPECT_EQ(OpensslDecrypt(Read("src.p7"), Ca().enc), bytes);

    // Opened into files: exactly the returned text, every byte.
    EXPECT_FALSE(Text(ctl_->DecryptFile("C:\\src.p7", "C:\\back1.bin")).empty()) << Message();
    EXPECT_EQ(Read("back1.bin"), bytes);
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(bytes.size()));
    EXPECT_FALSE(Text(ctl_->DecryptDataToFile(text.c_str(), "C:\\back2.bin")).empty()) << Message();
    EXPECT_EQ(Read("back2.bin"), bytes);
    ctl_->SetOutputDataType(1);
    EXPECT_EQ(Unb64(Text(ctl_->DecryptFile("C:\\src.p7", "C:\\back3.b64"))), bytes);
    EXPECT_EQ(Unb64(Read("back3.b64")), bytes);

    // Sign and envelope: the Base64 file with OutputDataType 1, read back with InputDataType 1.
    const std::string signed64 = Text(ctl_->SignEncFileEx(src.c_str(), "C:\\src.sp7", 4, kSha256, kAes256, 1, 0, ""));
    ASSERT_FALSE(signed64.empty()) << Message();
    EXPECT_EQ(Read("src.sp7"), signed64);
    EXPECT_EQ(OpensslVerify(OpensslDecrypt(Unb64(signed64), P().third)), bytes);
    ctl_->SetOutputDataType(0);
    EXPECT_EQ(Text(ctl_->VfyDecFileEx("C:\\src.sp7", "", -1)), "") << "Base64 read as DER";
    EXPECT_NE(Code(), 0);
    ctl_->SetInputDataType(1);
    EXPECT_FALSE(Text(ctl_->VfyDecFileEx("C:\\src.sp7", "C:\\back4.bin", -1)).empty()) << Message();
    EXPECT_EQ(Read("back4.bin"), bytes);
    EXPECT_EQ(Slot(6), Der(Ca().sign));
    EXPECT_FALSE(Text(ctl_->VfyDecDataToFileEx(signed64.c_str(), "C:\\back5.bin", 0)).empty()) << Message();
    EXPECT_EQ(Read("back5.bin"), bytes);
    ctl_->SetInputDataType(0);
    EXPECT_EQ(Text(ctl_->VfyDecFile("C:\\src.p7", "C:\\never.bin")), "") << "an envelope without a signature";
    EXPECT_NE(Code(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "never.bin"));

    // The short form: the DER file, opened by VfyDecFile.
    const std::string shortText = Text(ctl_->SignEncFile(src.c_str(), "C:\\short.p7"));
    ASSERT_FALSE(shortText.empty()) << Message();
    EXPECT_EQ(Read("short.p7"), Unb64(shortText));
    EXPECT_FALSE(Text(ctl_->VfyDecFile("C:\\short.p7", "C:\\back6.bin")).empty()) << Message();
    EXPECT_EQ(Read("back6.bin"), bytes);

    // DecryptDataToFile and VfyDecDataToFileEx take Base64 whatever InputDataType says.
    ctl_->SetInputDataType(1);
    EXPECT_FALSE(Text(ctl_->DecryptDataToFile(text.c_str(), "")).empty()) << Message();
    EXPECT_EQ(Text(ctl_->DecryptDataToFile("!!!", "C:\\never.bin")), "");
    EXPECT_EQ(Code(), -6003);
    EXPECT_EQ(Message(), "密文数据转码失败");
    EXPECT_EQ(Text(ctl_->VfyDecDataToFileEx("!!!", "C:\\never.bin", -1)), "");
    EXPECT_EQ(Message(), "密文数据转码失败");
    EXPECT_EQ(Text(ctl_->EncryptFileEx("C:\\src.p7", "", 1, kDes3)), "") << "DER read as Base64";
    EXPECT_EQ(Code(), -6003);
    EXPECT_EQ(Message(), "数据转码失败");
    EXPECT_FALSE(fs::exists(dir_ / "never.bin"));
}

TEST_F(ControlEnvelopeTest, UnreadableInputsDialogsAndRefusedOverwrites) {
    vort::test::WriteFileBytes(root() / "outside.bin", "outside");
    const struct {
        std::string path;
        const char* why;
    } unreadable[] = {
        {File("empty.bin", ""), "an empty file"},
        {"C:\\missing.bin", "no such file"},
        {(root() / "outside.bin").string(), "a host path"},
        {"C:\\..\\outside.bin", "climbing out"},
    };
    for (const auto& u : unreadable) {
        const char* p = u.path.c_str();
        EXPECT_EQ(Text(ctl_->EncryptFileEx(p, "C:\\never.p7", 1, kDes3)), "") << u.why;
        EXPECT_EQ(Code(), -6001) << u.why;
        EXPECT_EQ(Message(), "读取原文文件数据失败") << u.why;
        EXPECT_EQ(Text(ctl_->SignEncFileEx(p, "C:\\never.p7", 1, kSha1, kDes3, 1, 0, "")), "") << u.why;
        EXPECT_EQ(Code(), -6001) << u.why;
        EXPECT_EQ(Message(), "读取原文文件数据失败") << u.why;
        EXPECT_EQ(Text(ctl_->DecryptFile(p, "C:\\never.txt")), "") << u.why;
        EXPECT_EQ(Code(), -6001) << u.why;
        EXPECT_EQ(Message(), "读取加密文件数据失败") << u.why;
        EXPECT_EQ(Text(ctl_->VfyDecFileEx(p, "C:\\never.txt", -1)), "") << u.why;
        EXPECT_EQ(Code(), -6001) << u.why;
        EXPECT_EQ(Message(), "读取加密文件数据失败") << u.why;
    }
    EXPECT_FALSE(fs::exists(dir_ / "never.p7"));
    EXPECT_FALSE(fs::exists(dir_ / "never.txt"));

    // An empty source path opens the file dialog; cancelled, nothing is written.
    {
        ScriptedUiScope ui;  // nobody answers: each dialog ends cancelled
        EXPECT_EQ(Text(ctl_->EncryptFileEx("", "C:\\never.p7", 1, kDes3)), "");
        EXPECT_EQ(Code(), -6002);
        EXPECT_EQ(Message(), "参数错误");
        EXPECT_EQ(Text(ctl_->SignEncFile(nullptr, "")), "");
        EXPECT_EQ(Code(), -6002);
        EXPECT_EQ(Text(ctl_->DecryptFile("", "C:\\never.txt")), "");
        EXPECT_EQ(Code(), -6002);
        EXPECT_EQ(Text(ctl_->VfyDecFile("", "C:\\never.txt")), "");
        EXPECT_EQ(Code(), -6002);
        ASSERT_EQ(ui.Shown().size(), 4u);
        for (const auto& shown : ui.Shown()) {
            EXPECT_EQ(shown.kind, vort::ui::kOpenFile);
            EXPECT_EQ(shown.caption, "选择文件窗口");
            EXPECT_EQ(shown.items, (std::vector<std::string>{"All Files(*.*)", "*.*"}));
        }
    }
    EXPECT_FALSE(fs::exists(dir_ / "never.p7"));
    const std::string src = File("in.txt", "content");
    {
        ScriptedUiScope ui;
        ui.AnswerText("C:\\in.txt");
        EXPECT_FALSE(Text(ctl_->EncryptFileEx(nullptr, "C:\\chosen.p7", 1, kDes3)).empty()) << Message();
        ui.AnswerText("C:\\chosen.p7");
        EXPECT_EQ(Text(ctl_->DecryptFile("", "")), "content") << Message();
    }

    // A declined overwrite: the writer's code; the opening methods still return the content.
    File("out.p7", "old");
    File("back.txt", "old");
    const std::string env = Text(ctl_->EncryptFileEx(src.c_str(), "", 1, kDes3));
    const std::string signedEnv = Text(ctl_->SignEncFileEx(src.c_str(), "", 1, kSha1, kDes3, 1, 0, ""));
    File("env.p7", Unb64(env));
    File("senv.p7", Unb64(signedEnv));
    {
        ScriptedUiScope ui;
        for (int i = 0; i < 6; ++i) ui.AnswerButton(kKeep);
        EXPECT_EQ(Text(ctl_->EncryptFileEx(src.c_str(), "C:\\out.p7", 1, kDes3)), "");
        EXPECT_EQ(Code(), -6005);
        EXPECT_EQ(Message(), "不允许写文件操作");
        EXPECT_EQ(Text(ctl_->SignEncFileEx(src.c_str(), "C:\\out.p7", 1, kSha1, kDes3, 1, 0, "")), "");
        EXPECT_EQ(Code(), -6005);
        EXPECT_EQ(Text(ctl_->DecryptFile("C:\\env.p7", "C:\\back.txt")), "content");
        EXPECT_EQ(Code(), -6005);
        EXPECT_EQ(Text(ctl_->DecryptDataToFile(env.c_str(), "C:\\back.txt")), "content");
        EXPECT_EQ(Code(), -6005);
        EXPECT_EQ(Text(ctl_->VfyDecFileEx("C:\\senv.p7", "C:\\back.txt", -1)), "content");
        EXPECT_EQ(Code(), -6005);
        EXPECT_EQ(Text(ctl_->VfyDecDataToFileEx(signedEnv.c_str(), "C:\\back.txt", -1)), "content");
        EXPECT_EQ(Code(), -6005);
        EXPECT_EQ(ui.Shown().size(), 6u);
    }
    EXPECT_EQ(Read("out.p7"), "old");
    EXPECT_EQ(Read("back.txt"), "old");
    {
        ScriptedUiScope ui;
        ui.AnswerButton(kOverwrite);
        const std::string text = Text(ctl_->EncryptFileEx(src.c_str(), "C:\\out.p7", 1, kDes3));
        ASSERT_FALSE(text.empty()) << Message();
        EXPECT_EQ(Read("out.p7"), Unb64(text));
    }
}

// ---- Envelope files opened in pieces ------------------------------------------------------------

// What a file method gave: its text, code, message, ReadDataLength, output file (or that there is
// none) and slots 6 and 7.
struct FileAnswer {
    std::string text;
    long code = 0;
    std::string message;
    long length = 0;
    std::string file;
    std::string slot6, slot7;
};

class EnvelopeFilePiecesTest : public ControlEnvelopeTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ControlEnvelopeTest::SetUp());
        E().ConfirmWriteFile = 0;
    }
    // The method over the message as a DER file read in pieces, and its whole form: the same
    // message as a Base64 file read with InputDataType 1, which the streamed path leaves to the
    // form that reads the file whole. Each output file starts as "old".
    std::pair<FileAnswer, FileAnswer> Both(const std::string& der,
                                           const std::function<BSTR(const char* in, const char* out)>& method) {
        FileAnswer streamed, whole;
        const auto run = [&](FileAnswer& a, const std::string& in, const char* outName, long inputType) {
            vort::test::WriteFileBytes(dir_ / outName, "old");
            ctl_->SetInputDataType(inputType);
            a.text = Text(method(in.c_str(), ("C:\\" + std::string(outName)).c_str()));
            a.code = Code();
            a.message = Message();
            a.length = ctl_->ReadDataLength();
            a.file = Read(outName);
            a.slot6 = Slot(6);
            a.slot7 = Slot(7);
            ctl_->SetInputDataType(0);
        };
        // Slots that a failure must leave as they were.
        Put(6, P().vendor);
        Put(7, P().vendor);
        run(whole, File("whole.b64", B64(der)), "whole.out", 1);
        Put(6, P().vendor);
        Put(7, P().vendor);
        const std::size_t descriptors = OpenDescriptors();
        run(streamed, File("env.p7", der), "streamed.out", 0);
        EXPECT_EQ(OpenDescriptors(), descriptors) << "the file read and any spool are closed";
        return {streamed, whole};
    }
    // The streamed answer is the whole form's, byte for byte; ReadDataLength of a failure or of an
    // empty content is the length of the file read (the DER file here).
    void ExpectSame(const std::string& der, const std::pair<FileAnswer, FileAnswer>& answers) {
        const auto& [streamed, whole] = answers;
        EXPECT_EQ(streamed.code, whole.code);
        EXPECT_EQ(streamed.message, whole.message);
        EXPECT_EQ(streamed.text, whole.text);
        EXPECT_EQ(streamed.file, whole.file);
        const bool opened = whole.code == 0 && whole.file != "old";
        EXPECT_EQ(streamed.length, opened ? whole.length : static_cast<long>(der.size()));
        EXPECT_EQ(streamed.slot6, whole.slot6);
        EXPECT_EQ(streamed.slot7, whole.slot7);
        if (whole.code != 0) {
            EXPECT_EQ(streamed.file, "old") << "a failure leaves the old output";
        }
    }
    std::size_t OpenDescriptors() {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
        return n;
    }
    BSTR Decrypt(const char* in, const char* out) { return ctl_->DecryptFile(in, out); }
};

// Sizes around the piece, an empty content (OpenSSL envelopes one) and a large one.
std::vector<std::size_t> OpenedSizes() {
    std::vector<std::size_t> sizes = {0};
    sizes.insert(sizes.end(), std::begin(kPieceTestSizes), std::end(kPieceTestSizes));
    return sizes;
}

// DecryptFile reads the envelope's head, opens the content key as the whole form does and
// deciphers the content in pieces (1,500 bytes here): for envelopes made here and by `openssl cms
// -encrypt` (3DES, AES-128 and AES-256, recipients by issuer and serial or by key identifier,
// and OpenSSL's streamed BER, which the whole form takes), the text, the file and ReadDataLength
// are the whole form's in both output types, the file holds the bytes enveloped, and no
// descriptor is left open.
TEST_F(EnvelopeFilePiecesTest, DecryptFileInPiecesGivesTheWholeFormsAnswer) {
    FilePieceScope pieces(1500);
    for (std::size_t size : OpenedSizes()) {
        SCOPED_TRACE(size);
        const std::string bytes = PieceTestBytes(size);
        std::vector<std::pair<std::string, std::string>> envelopes;
        const struct {
            const char* oid;
            int encType;
            int keyId;
        } ours[] = {{kDes3, 1, 0}, {kAes256, 4, 1}, {"2.16.840.1.101.3.4.1.2", 3, 0}};
        for (const auto& f : ours) {
            if (size == 0) break;
            std::uint32_t n = 0;
            const unsigned char* made = E().EncryptMessage(&n, reinterpret_cast<const unsigned char*>(bytes.data()),
                                                           static_cast<std::uint32_t>(size), f.encType, f.oid, f.keyId);
            ASSERT_NE(made, nullptr);
            envelopes.emplace_back(std::string("ours ") + f.oid, std::string(reinterpret_cast<const char*>(made), n));
        }
        envelopes.emplace_back("openssl des3", OpensslMake(bytes, {"-encrypt", "-des3"}, {PemFile(Ca().enc)}));
        envelopes.emplace_back("openssl aes128 keyid", OpensslMake(bytes, {"-encrypt", "-aes128", "-keyid"}, {PemFile(P().server)}));
        envelopes.emplace_back("openssl aes256", OpensslMake(bytes, {"-encrypt", "-aes256"}, {PemFile(P().third)}));
        envelopes.emplace_back("openssl streamed", OpensslMake(bytes, {"-encrypt", "-des3", "-stream"}, {PemFile(Ca().enc)}));
        for (const auto& [name, der] : envelopes) {
            SCOPED_TRACE(name);
            ASSERT_FALSE(der.empty());
            // The DER envelopes are read in pieces; OpenSSL's BER is left to the whole form.
            std::vector<unsigned char> head;
            std::uint64_t contentAt = 0, contentLength = 0;
            const auto* p = reinterpret_cast<const unsigned char*>(der.data());
            const bool placed = vort::crypt::EnvelopeContentPlace(p, der.size(), der.size(), head, contentAt, contentLength);
            EXPECT_EQ(placed, name != "openssl streamed");
            if (placed) {
                EXPECT_EQ(contentAt + contentLength, der.size());
                const std::size_t block = name.find("des3") != std::string::npos || name.find(kDes3) != std::string::npos ? 8 : 16;
                EXPECT_EQ(contentLength, (size / block + 1) * block);
                EXPECT_LT(head.size(), contentAt) << "the message without its content";
                // Only the first bytes at hand: everything before the content is enough.
                std::vector<unsigned char> again;
                EXPECT_TRUE(vort::crypt::EnvelopeContentPlace(p, static_cast<std::size_t>(contentAt), der.size(), again,
                                                              contentAt, contentLength));
                EXPECT_EQ(again, head);
                EXPECT_FALSE(vort::crypt::EnvelopeContentPlace(p, static_cast<std::size_t>(contentAt) - 1, der.size(),
                                                               again, contentAt, contentLength));
            }
            for (long outputType : {0L, 1L}) {
                SCOPED_TRACE(outputType);
                ctl_->SetOutputDataType(outputType);
                const auto answers = Both(der, [this](const char* in, const char* out) { return Decrypt(in, out); });
                ExpectSame(der, answers);
                const FileAnswer& streamed = answers.first;
                if (size == 0 || name == "openssl streamed") continue;
                EXPECT_EQ(streamed.code, 0) << streamed.message;
                EXPECT_EQ(outputType == 0 ? streamed.file : Unb64(streamed.file), bytes);
                if (outputType != 0) {
                    EXPECT_EQ(streamed.text, streamed.file);
                }
                EXPECT_EQ(streamed.length, static_cast<long>(streamed.file.size()));
            }
            ctl_->SetOutputDataType(0);
        }
    }
}

// A changed byte in the enciphered content, in the last block's padding or at the end, a file cut
// anywhere or one byte longer: DecryptFile answers as the whole form does, and a failure leaves
// the old output.
TEST_F(EnvelopeFilePiecesTest, ChangedOrCutEnvelopeFilesAnswerAsTheWholeForm) {
    FilePieceScope pieces(1500);
    const std::string bytes = PieceTestBytes(3 * 1500 + 7);
    std::uint32_t n = 0;
    const unsigned char* made =
        E().EncryptMessage(&n, reinterpret_cast<const unsigned char*>(bytes.data()), 3 * 1500 + 7, 1, kDes3, 0);
    ASSERT_NE(made, nullptr);
    const std::vector<std::pair<std::string, std::size_t>> envelopes = {
        {std::string(reinterpret_cast<const char*>(made), n), 8},
        {OpensslMake(bytes, {"-encrypt", "-aes256"}, {PemFile(P().third)}), 16}};
    for (const auto& [der, block] : envelopes) {
        SCOPED_TRACE(block);
        ASSERT_FALSE(der.empty());
        const auto flipped = [&, d = der](std::size_t at, char mask) {
            std::string c = d;
            c[at] = static_cast<char>(c[at] ^ mask);
            return c;
        };
        const struct {
            std::string der;
            const char* why;
            bool fails;
        } rows[] = {
            {flipped(der.size() / 2, 0x10), "a byte in the middle", false},
            {flipped(der.size() - block - 1, 0x01), "the padding's last byte", true},
            {flipped(der.size() - 1, static_cast<char>(0x80)), "the last byte", false},
            {der.substr(0, der.size() - 1), "cut by a byte", true},
            {der.substr(0, der.size() - block), "cut by a block", true},
            {der.substr(0, der.size() / 2), "cut in half", true},
            {der.substr(0, 40), "cut in the recipient infos", true},
            {der + "x", "a byte more", true},
        };
        for (const auto& r : rows) {
            SCOPED_TRACE(r.why);
            const auto answers = Both(r.der, [this](const char* in, const char* out) { return Decrypt(in, out); });
            ExpectSame(r.der, answers);
            if (r.fails) {
                EXPECT_NE(answers.first.code, 0);
                EXPECT_EQ(answers.first.file, "old");
            }
        }
    }
}

// VfyDecFileEx deciphers into a private spool and verifies the signed message from there in
// pieces: for SignEncFileEx's messages and OpenSSL's sign-then-envelope ones (with and without
// the signer's certificate, and signed in streamed BER, which is verified whole from the spool),
// the text, the file, ReadDataLength and slots 6 and 7 are the whole form's; a damaged content
// fails as there and writes nothing.
TEST_F(EnvelopeFilePiecesTest, VfyDecFileExInPiecesGivesTheWholeFormsAnswer) {
    FilePieceScope pieces(1500);
    for (std::size_t size : OpenedSizes()) {
        SCOPED_TRACE(size);
        const std::string bytes = PieceTestBytes(size);
        struct Signed {
            std::string name, der;
            long index;
        };
        std::vector<Signed> messages;
        const std::string src = File("src.bin", bytes);
        if (size != 0) {
            ASSERT_FALSE(Text(ctl_->SignEncFileEx(src.c_str(), "C:\\ours.sp7", 1, kSha256, kDes3, 1, 1, "")).empty())
                << Message();
            messages.push_back({"ours", Read("ours.sp7"), -1});
            ctl_->SetSubjectIdentifierType(1);
            ASSERT_FALSE(Text(ctl_->SignEncFileEx(src.c_str(), "C:\\ours.sp7", 4, kSha1, kAes256, 0, 0, "")).empty())
                << Message();
            ctl_->SetSubjectIdentifierType(0);
            messages.push_back({"ours by key id, no certificate", Read("ours.sp7"), 0});
        }
        const std::vector<std::string> signer = {"-signer", PemFile(Ca().sign), "-inkey", KeyFile(Ca().sign)};
        const auto sign = [&](std::vector<std::string> args) {
            args.insert(args.end(), signer.begin(), signer.end());
            return OpensslMake(bytes, args);
        };
        messages.push_back({"openssl", OpensslMake(sign({"-sign", "-nodetach", "-md", "sha256"}), {"-encrypt", "-aes128"},
                                                   {PemFile(P().server)}),
                            -1});
        messages.push_back({"openssl no certificate",
                            OpensslMake(sign({"-sign", "-nodetach", "-md", "sha1", "-nocerts"}), {"-encrypt", "-des3"},
                                        {PemFile(Ca().enc)}),
                            0});
        messages.push_back({"openssl streamed signature",
                            OpensslMake(sign({"-sign", "-nodetach", "-md", "sha256", "-stream"}),
                                        {"-encrypt", "-aes256", "-keyid"}, {PemFile(P().third)}),
                            -1});
        for (const Signed& m : messages) {
            SCOPED_TRACE(m.name);
            ASSERT_FALSE(m.der.empty());
            for (long outputType : {0L, 1L}) {
                SCOPED_TRACE(outputType);
                ctl_->SetOutputDataType(outputType);
                const auto method = [this, &m](const char* in, const char* out) { return ctl_->VfyDecFileEx(in, out, m.index); };
                const auto answers = Both(m.der, method);
                ExpectSame(m.der, answers);
                const FileAnswer& streamed = answers.first;
                if (size == 0) {
                    EXPECT_EQ(streamed.text, "") << "an empty content gives no text";
                    continue;
                }
                EXPECT_EQ(streamed.code, 0) << streamed.message;
                EXPECT_EQ(outputType == 0 ? streamed.file : Unb64(streamed.file), bytes);
                if (m.index < 0) {
                    EXPECT_EQ(streamed.slot6, Der(Ca().sign)) << "the signer the message carries";
                }
                if (outputType == 0 || size < 100000) continue;
                // A changed byte inside the signed content: the signature fails, nothing is written.
                std::string damaged = m.der;
                damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x04);
                const auto refused = Both(damaged, method);
                ExpectSame(damaged, refused);
                EXPECT_NE(refused.first.code, 0);
                EXPECT_EQ(refused.first.file, "old");
            }
            ctl_->SetOutputDataType(0);
        }
    }
}

// ---- Damaged input ----------------------------------------------------------------------------------

TEST_F(ControlEnvelopeTest, DamagedEnvelopesNeverOpenNorWrite) {
    const std::string plain = "a text to be enveloped, long enough for a few cipher blocks";
    const std::string env = Unb64(Text(ctl_->EncryptDataEx(plain.c_str(), 1, kDes3)));
    const std::string senv = Unb64(Text(ctl_->SignEnvDataEx(plain.c_str(), 1, kSha1, kDes3, 1, 1, "")));
    ASSERT_FALSE(env.empty());
    ASSERT_FALSE(senv.empty());
    // Slots 6 and 7 hold something a failure must leave in place.
    ASSERT_EQ(Text(ctl_->VfyDecData(B64(senv).c_str())), plain) << Message();
    Put(6, P().vendor);
    Put(7, P().server);
    const std::string slot6 = Slot(6), slot7 = Slot(7);

    // Cut rows and text that is no Base64 never open. A flipped byte either makes the message
    // fail or, where it lands in what neither the envelope nor the signature protects (version
    // numbers, the key transport's parameters, the inner content type, the carried certificate
    // outside its key), opens it to its own content, never to other bytes. Flips in the enciphered
    // content of an envelope without a signature are left out: the format has no check of them.
    struct Row {
        std::string text;  // the Base64 argument
        bool flipped;
        bool signedOnly;   // for the verifying method only
        bool base64;
        std::string why;
    };
    std::vector<Row> rows;
    for (const auto& [der, name] : {std::pair{env, "envelope"}, std::pair{senv, "signed envelope"}}) {
        const bool isSigned = der == senv;
        for (size_t n = 1; n < der.size(); ++n)
            rows.push_back({B64(der.substr(0, n)), false, false, true, std::string(name) + " cut at " + std::to_string(n)});
        // DES-EDE3 blocks of 8 bytes with PKCS #7 padding, after the IV's OCTET STRING and the
        // content's header at the end of the message.
        const size_t tail = (plain.size() / 8 + 1) * 8 + 2 + 8;
        for (size_t i = 0; i < der.size(); ++i) {
            if (!isSigned && i + tail >= der.size()) continue;
            std::string flipped = der;
            flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
            // Opened without the check of its signature, a signed envelope gives the SignedData:
            // the envelope rows show what that opening does with damage.
            rows.push_back({B64(flipped), true, isSigned, true,
                            std::string(name) + " flipped at " + std::to_string(i)});
        }
    }
    rows.push_back({"!!!", false, false, false, "not Base64"});
    rows.push_back({B64(env).insert(40, "*"), false, false, false, "a stray character"});
    rows.push_back({B64("garbage that is no message"), false, false, true, "garbage"});
    rows.push_back({B64(std::string(64, '\0')), false, false, true, "zeros"});

    size_t refused = 0, opened = 0;
    auto check = [&](const Row& r, const std::string& result, const char* method) {
        const std::string why = r.why + " (" + method + ")";
        if (!result.empty() && r.flipped) {
            EXPECT_EQ(result, plain) << why << ": opened, then only to its own content";
            EXPECT_EQ(Read("never.bin"), plain) << why;
            fs::remove(dir_ / "never.bin");
            Put(6, P().vendor);
            Put(7, P().server);
            ++opened;
            return;
        }
        ++refused;
        EXPECT_EQ(result, "") << why;
        const long code = Code();
        EXPECT_NE(code, 0) << why;
        EXPECT_NE(Message(), "") << why;
        if (r.base64) EXPECT_NE(code, -6003) << why << ": the message class's code";
        else EXPECT_EQ(code, -6003) << why;
        EXPECT_FALSE(fs::exists(dir_ / "never.bin")) << why;
        EXPECT_EQ(Slot(6), slot6) << why;
        EXPECT_EQ(Slot(7), slot7) << why;
    };
    for (const Row& r : rows) {
        check(r, Text(ctl_->VfyDecDataToFileEx(r.text.c_str(), "C:\\never.bin", -1)), "VfyDecDataToFileEx");
        if (!r.signedOnly) check(r, Text(ctl_->DecryptDataToFile(r.text.c_str(), "C:\\never.bin")), "DecryptDataToFile");
        if (HasFailure()) break;
    }
    EXPECT_GT(refused, 4 * opened) << "most damaged messages are refused outright";
}

}  // namespace
