// The control's symmetric key, raw RSA, Base64, UUID, random, text-length and certificate-value
// methods, called on the control built into this program. OpenSSL is the check of every cipher
// text, MAC, derived key, digest and key identifier: its library for 3DES, HMAC and SHA-1, its
// `openssl pkeyutl` command for raw RSA; password-derived keys are checked against the platform's
// documented derivation (testsupport/KeyDerivation.h). Dialogs are answered and recorded by the
// UI service's script.
#include <QApplication>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ControlFixture.h"
#include "ControlTestUtil.h"
#include "PermissionTestUtil.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/VORT_Error.h"
#include "cryptoctlCtrl.h"
#include "testsupport/BridgeTestSupport.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/KeyDerivation.h"
#include "testsupport/TestPki.h"
#include "vort/ui/UiService.h"

namespace {

namespace fs = std::filesystem;
using namespace cryptoctl::test;
using vort::test::AuthorityCa;
using vort::test::PkiEntity;
using vort::ui::ScriptedUiScope;

// Handed to SymCipherInit as the algorithm; the tests pair it with EVP_aes_128_cbc and a 16-byte
// key.
constexpr char kAes128[] = "2.16.840.1.101.3.4.1.2";

// The cast is needed because a u8 literal has its own character type. The result holds system code
// page bytes, so lengths are counted in them: the two Chinese characters and one letter in the
// length test come to 2 + 2 + 1 = 5 bytes.
std::string Gbk(const char8_t* utf8) { return vort::ui::ToAnsi(reinterpret_cast<const char*>(utf8)); }

// CryptoAPI's session-key ciphers: CBC with a zero IV and PKCS#5 padding.
std::string Cbc(const EVP_CIPHER* cipher, const std::string& key, const std::string& data, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The IV is as long as the cipher asks for, so one helper serves both 3DES (8 bytes) and AES
    // (16 bytes).
    const std::string iv(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)), '\0');
    // Padding adds at most one block, and OpenSSL may hold back or release up to a block between
    // calls, so 32 spare bytes cover both ciphers used here.
    std::string out(data.size() + 32, '\0');
    int n = 0, m = 0;
    // The steps are chained so that a failed one stops the rest. The final step writes after the n
    // bytes already produced, and when deciphering it is also the one that checks the padding.
    const bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                      reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                     reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // Failure comes back as an empty string, the same as an empty plain text would, so callers
    // compare the result with a text that is not empty.
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return out;
}

// CryptoAPI writes RSA blocks least significant byte first and OpenSSL most significant first, so
// the same reversal serves in both directions.
std::string Reversed(std::string s) {
    std::reverse(s.begin(), s.end());
    return s;
}

X509* ToX509(const std::vector<uint8_t>& der) {
    // d2i_X509 moves the pointer it is given past what it read, so it gets a copy. The caller owns
    // the returned certificate and frees it with X509_free.
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

std::vector<uint8_t> ToDer(X509* x) {
    // Starting from null makes i2d_X509 allocate the buffer itself, which is why it goes back
    // through OPENSSL_free once the bytes are copied.
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    std::vector<uint8_t> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// The authority's encryption certificate made again with other key identifiers, signed by its
// root: skid empty drops the subject key identifier; akid not empty replaces the authority key
// identifier by one with that keyIdentifier and the issuer's name and serial number beside it.
std::vector<uint8_t> WithKeyIds(const std::vector<uint8_t>& skid, const std::vector<uint8_t>& akid) {
    const AuthorityCa& ca = AuthorityCa::Get();
    // A fresh decoding of the bytes, so the edits below never touch the authority's shared
    // certificate.
    X509* x = ToX509(ca.enc.der);
    // Both identifiers are removed first, whatever the arguments: an empty argument then means the
    // extension is absent, and X509V3_ADD_DEFAULT, which refuses an extension that is already
    // there, can add the new one.
    for (int nid : {NID_subject_key_identifier, NID_authority_key_identifier}) {
        const int at = X509_get_ext_by_NID(x, nid, -1);
        // X509_delete_ext only takes the extension out of the certificate and hands it to the
        // caller, who has to free it. A negative index means the certificate had none.
        if (at >= 0) X509_EXTENSION_free(X509_delete_ext(x, at));
    }
    if (!skid.empty()) {
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(id, skid.data(), static_cast<int>(skid.size()));
        // The call encodes the value into a new extension and keeps no hold on it, so id is still
        // ours to free.
        X509_add1_ext_i2d(x, NID_subject_key_identifier, id, 0, X509V3_ADD_DEFAULT);
        ASN1_OCTET_STRING_free(id);
    }
    if (!akid.empty()) {
        X509* root = ToX509(ca.root.der);
        AUTHORITY_KEYID* a = AUTHORITY_KEYID_new();
        a->keyid = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(a->keyid, akid.data(), static_cast<int>(akid.size()));
        // The issuer's name and the serial number are optional companions of the key identifier.
        // They are filled in so that a reader which returns more than the keyIdentifier field is
        // caught.
        a->issuer = GENERAL_NAMES_new();
        GENERAL_NAME* name = GENERAL_NAME_new();
        // The set0 form takes over the duplicated name, and the push below hands the general name
        // to the list, so one AUTHORITY_KEYID_free releases the whole tree.
        GENERAL_NAME_set0_value(name, GEN_DIRNAME, X509_NAME_dup(X509_get_subject_name(root)));
        sk_GENERAL_NAME_push(a->issuer, name);
        // A duplicate is needed because root owns its serial number and a will free the one it
        // holds; sharing it would free it twice.
        a->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(root));
        X509_add1_ext_i2d(x, NID_authority_key_identifier, a, 0, X509V3_ADD_DEFAULT);
        AUTHORITY_KEYID_free(a);
        X509_free(root);
    }
    // Signing has to follow the last change to the extensions, since the signature covers them. It
    // also makes the certificate's body be encoded afresh for ToDer.
    X509_sign(x, ca.root.key.get(), EVP_sha256());
    std::vector<uint8_t> der = ToDer(x);
    X509_free(x);
    return der;
}

// An absent identifier (null) becomes an empty string, which the key identifier test reads as "the
// control must report a failure".
std::string OctetHex(const ASN1_OCTET_STRING* s) {
    return s == nullptr ? std::string() : Hex(ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s)));
}

// Adds a second control to the fixture for tests in which a key or cipher text made by one control
// must work in another, and reads the control's current key back through its own export.
class ControlSymTest : public ControlFixture {
protected:
    void TearDown() override {
        // The extra control goes before the base class tears down its own state. The pointer is
        // still null in tests that made none.
        if (other_ != nullptr) other_->Release();
        ControlFixture::TearDown();
    }

    // Makes another control (the tests keep it in other_, released at the end).
    static CcryptoctlCtrl* Make(IDispatch** dispatch) {
        // The one reference made here belongs to the caller's dispatch pointer. The typed pointer
        // returned below is the same object without a reference of its own, so it must not outlive
        // that one.
        EXPECT_EQ(CcryptoctlCtrl::Create(nullptr, IID_IDispatch, reinterpret_cast<void**>(dispatch)), S_OK);
        return static_cast<CcryptoctlCtrl*>(*dispatch);
    }
    static const AuthorityCa& Ca() { return AuthorityCa::Get(); }

    void Put(const std::vector<uint8_t>& der, int slot) {
        // Loads a certificate alone, with no private key set up for it. A failed ASSERT here
        // returns from this helper only; the test itself goes on with the failure recorded.
        ASSERT_EQ(E().SetCert(der.data(), static_cast<std::uint32_t>(der.size()), slot), 0);
    }
    // The exported PLAINTEXTKEYBLOB of the control's key, and the key's bytes from it.
    std::string Blob() { return Unb64(Text(ctl_->SymExportKey())); }
    // Skips the 12 bytes before the key: an 8-byte BLOB header and a 4-byte length. A 3DES blob of
    // 36 bytes gives 24. Each call exports again, so it shows the key held now, and a shorter or
    // failed export gives an empty string. It suits the plain form only; in a simple BLOB the
    // bytes after 12 are still wrapped.
    std::string KeyBytes() {
        const std::string blob = Blob();
        return blob.size() > 12 ? blob.substr(12) : std::string();
    }

    // Owns one reference. Make writes over it, so a test that makes a control twice must release
    // the first before the second call.
    IDispatch* other_ = nullptr;
};

// ---- Symmetric keys ---------------------------------------------------------------------------------

TEST_F(ControlSymTest, EveryKeyMethodRefusesBeforeAKeyAndChecksItsArguments) {
    // The input exists and has content, so the file rows are refused for the missing key and not
    // for a missing file.
    const std::string f = File("a.bin", "abc");
    struct Case {
        std::function<void()> call;
        long code;
        const char* text;
        const char* why;
    } cases[] = {
        {[&] { Text(ctl_->SymEncryptData("abc")); }, -6002, "还没有初始化对称密钥", "encrypt before any key"},
        {[&] { Text(ctl_->SymEncryptData("")); }, -6002, "参数错误", "empty text before the key is looked at"},
        {[&] { Text(ctl_->SymDecryptData("AAAA")); }, -6002, "还没有初始化对称密钥", "decrypt before any key"},
        {[&] { Text(ctl_->SymExportKey()); }, -6002, "还没有初始化对称密钥", "export before any key"},
        {[&] { ctl_->SymEncryptFile(f.c_str(), "C:\\b.bin"); }, -6002, "还没有初始化对称密钥", "file before any key"},
        {[&] { ctl_->SymDecryptFile(f.c_str(), "C:\\b.bin"); }, -6002, "还没有初始化对称密钥", "file before any key"},
        {[&] { ctl_->SymCipherInit("", "", -1); }, -6002, "输入加解密算法参数为空", "no algorithm"},
        {[&] { ctl_->SymCipherInit("1.2.3.4", "", -1); }, -6002, "输入加解密算法无效", "an OID of no algorithm"},
        {[&] { ctl_->SymCipherInit("1.2.840.113549.1.1.1", "", -1); }, -6002, "输入加解密算法无效",
         "RSA is no data cipher: no key pair is made in the default container"},
        {[&] { ctl_->SymCipherInit(kSha1, "", -1); }, -6002, "输入加解密算法无效", "a hash is no cipher"},
        {[&] { ctl_->SymCipherInit(kDes3, "", 11); }, -6002, "输入证书索引值不在有效范围内", "index above 10"},
        {[&] { ctl_->SymCipherInit(kDes3, "", -2); }, -6002, "输入证书索引值不在有效范围内", "index below -1"},
        {[&] { ctl_->SymImportKey("AAAA", 11); }, -6002, "输入证书索引值不在有效范围内", "import index above 10"},
        {[&] { ctl_->SymImportKey("", -1); }, -6002, "参数错误", "import of nothing"},
        {[&] { ctl_->SymImportKey("!!!!", -1); }, -6003, "数据转码失败", "import of a text that is not Base64"},
    };
    // Every row but the last expects -6002, so it is the message that shows which check refused
    // the call. The length must read 0 after each refusal.
    for (const Case& c : cases) {
        c.call();
        EXPECT_EQ(Code(), c.code) << c.why;
        EXPECT_EQ(Message(), c.text) << c.why;
        EXPECT_EQ(ctl_->ReadDataLength(), 0) << c.why;
    }
    // The C: drive of the control's paths is the test's directory, so an output made by a refused
    // file call would appear here.
    EXPECT_FALSE(fs::exists(dir_ / "b.bin"));
}

TEST_F(ControlSymTest, ARandomTripleDesKeyEnciphersAsOpenSslDoesAndExportsAsAPlainBlob) {
    // An empty password asks for a random key, and index -1 for one that is tied to no certificate
    // and so can be exported in plain form.
    ASSERT_EQ(ctl_->SymCipherInit(kDes3, "", -1), 0) << Message();
    const std::string blob = Blob();
    // The 12 leading bytes and the 24 of a three-part DES key. These 36 bytes become 48 Base64
    // characters, short of the 64 at which a line would break.
    ASSERT_EQ(blob.size(), 12u + 24u);
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(B64(blob).size()) + 0) << "the text's length, lines and all";
    // PLAINTEXTKEYBLOB, version 2, CALG_3DES, 24 key bytes.
    EXPECT_EQ(blob.substr(0, 12), std::string("\x08\x02\x00\x00\x03\x66\x00\x00\x18\x00\x00\x00", 12));
    const std::string key = blob.substr(12);

    // Text data is enciphered as its bytes in the system code page.
    const std::string plain = Gbk(u8"中文 text");
    const std::string cipher = Text(ctl_->SymEncryptData(plain.c_str()));
    ASSERT_FALSE(cipher.empty()) << Message();
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(cipher.size()));
    // Deciphering with the exported bytes shows at once that the export is the key in use and that
    // mode, IV and padding are the expected ones. A round trip through the control alone could not
    // show that.
    EXPECT_EQ(Cbc(EVP_des_ede3_cbc(), key, Unb64(cipher), false), plain);
    EXPECT_EQ(Text(ctl_->SymDecryptData(cipher.c_str())), plain);
    // The length counts bytes of the code page text, not characters: two Chinese characters and
    // five single-byte ones make 9.
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(plain.size()));
    // Base64 in (InputDataType 1) and out (OutputDataType 1).
    ctl_->SetOutputDataType(1);
    EXPECT_EQ(Unb64(Text(ctl_->SymDecryptData(cipher.c_str()))), plain);
    ctl_->SetInputDataType(1);
    // The length is given because the first byte is zero and would end a C string at once. For the
    // same reason such data can reach the control only as Base64.
    const std::string bytes("\x00\x01\xff\x80 binary", 10);
    const std::string fromBase64 = Text(ctl_->SymEncryptData(B64(bytes).c_str()));
    EXPECT_EQ(Cbc(EVP_des_ede3_cbc(), key, Unb64(fromBase64), false), bytes);
    EXPECT_EQ(Text(ctl_->SymEncryptData("!!!")), "");
    EXPECT_EQ(Code(), -6003);
    EXPECT_EQ(Message(), "数据转码失败");
    EXPECT_EQ(Text(ctl_->SymDecryptData("!!!!")), "");
    EXPECT_EQ(Code(), -6003);
    // Valid Base64, so it passes the decoding that stopped the two calls above, but its 5 bytes
    // are no multiple of the 8-byte block and the cipher itself must refuse them.
    EXPECT_EQ(Text(ctl_->SymDecryptData(B64("12345").c_str())), "") << "not a whole block";
    EXPECT_NE(Code(), 0);

    // The MAC methods use the same key: OpenSSL's HMAC over the exported key bytes.
    vort::comtest::Bstr sha1(u"1.3.14.3.2.26");
    // Back to plain text input, so that the MAC is taken over the three bytes "abc" that OpenSSL's
    // HMAC gets below.
    ctl_->SetInputDataType(0);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned macLen = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>("abc"), 3, mac,
         &macLen);
    EXPECT_EQ(Text(ctl_->MacData("abc", sha1.get())), B64(std::string(reinterpret_cast<char*>(mac), macLen)));

    // A new key replaces the old one.
    ASSERT_EQ(ctl_->SymCipherInit(kDes3, "", -1), 0);
    // Reads the key again through a new export; key still holds the bytes of the first one.
    EXPECT_NE(KeyBytes(), key);
}

TEST_F(ControlSymTest, PasswordKeysFollowTheDocumentedSha1Derivation) {
    // Multi-byte characters are included on purpose: the same code page bytes go to the control
    // and to the reference, so a derivation over any other encoding would give a different key.
    const std::string password = Gbk(u8"口令 password 123");
    // SHA-1 yields 20 bytes, fewer than the 24 of 3DES but more than the 16 of AES-128, so the two
    // rows cover a digest that is too short and one that would have sufficed. Only the DES key has
    // its bytes adjusted for parity.
    struct {
        const char* oid;
        const EVP_CIPHER* cipher;
        size_t keyLen;
        bool parity;
        const char* why;
    } rows[] = {
        {kDes3, EVP_des_ede3_cbc(), 24, true, "SHA-1 has 20 bytes, 3DES needs 24: expanded, odd parity"},
        {kAes128, EVP_aes_128_cbc(), 16, false, "AES from SHA-1 is always expanded"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        ASSERT_EQ(ctl_->SymCipherInit(r.oid, password.c_str(), -1), 0) << Message();
        const std::vector<uint8_t> expected = vort::test::ReferenceDerive(EVP_sha1(), password, r.keyLen, true, r.parity);
        const std::string key = KeyBytes();
        // The key itself is compared before any cipher text, so a wrong derivation shows here and
        // a wrong cipher setting in the check after it.
        EXPECT_EQ(key, std::string(expected.begin(), expected.end()));
        const std::string cipher = Text(ctl_->SymEncryptData("derived"));
        EXPECT_EQ(Cbc(r.cipher, key, Unb64(cipher), false), "derived");
        // The same text derives the same key in another control.
        other_ == nullptr ? (void)0 : (void)other_->Release();
        // The control of the row before was released just above, because Make overwrites other_;
        // the last one is left to TearDown.
        CcryptoctlCtrl* second = Make(&other_);
        ASSERT_EQ(second->SymCipherInit(r.oid, password.c_str(), -1), 0);
        EXPECT_EQ(Text(second->SymDecryptData(cipher.c_str())), "derived");
    }
}

TEST_F(ControlSymTest, AnExportedKeyImportsElsewhereAndBadBlobsLeaveTheOldKey) {
    ASSERT_EQ(ctl_->SymCipherInit(kDes3, "", -1), 0);
    // Kept for both halves of the test: it is imported whole into the second control, then altered
    // to make the blobs that must be refused.
    const std::string blob = Blob();
    const std::string cipher = Text(ctl_->SymEncryptData("moved"));
    CcryptoctlCtrl* second = Make(&other_);
    ASSERT_EQ(second->SymImportKey(B64(blob).c_str(), -1), 0) << MessageOf(second);
    EXPECT_EQ(Text(second->SymDecryptData(cipher.c_str())), "moved");

    // Refused before the key object sees it: -6002, and the key held before still works.
    ASSERT_EQ(ctl_->SymCipherInit(kAes128, "", -1), 0);
    // The key held is now AES-128 while the bad blobs all come from a 3DES one, so a blob taken in
    // spite of its fault could not be mistaken for the old key.
    const std::string aesKey = KeyBytes();
    // Writes a 32-bit value least significant byte first, as the header stores it: 23 at offset 8
    // becomes 17 00 00 00 in hexadecimal. The algorithm is at offset 4. The blob is passed by
    // value, so the original stays whole for the next row.
    auto set32 = [](std::string b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
        return b;
    };
    // Each row breaks one thing in a blob that is otherwise good, so a refusal points to the check
    // for that thing. The AES-256 row, for example, keeps the true length of 24, which is wrong
    // for a 32-byte key.
    struct {
        std::string blob;
        const char* why;
    } bad[] = {
        {std::string(1, '\x07') + blob.substr(1), "a private key BLOB's type"},
        {std::string(1, '\x01') + blob.substr(1), "a simple BLOB without a certificate"},
        {blob.substr(0, 1) + '\x03' + blob.substr(2), "another version"},
        {blob.substr(0, 2) + '\x01' + blob.substr(3), "reserved bytes set"},
        {set32(blob, 4, CALG_SHA1), "a hash algorithm"},
        {set32(blob, 4, CALG_RSA_KEYX), "an RSA algorithm"},
        {set32(blob, 4, CALG_AES_256), "AES-256 with 24 bytes"},
        {set32(blob, 8, 23), "a length one short of the bytes"},
        {blob + "x", "a byte more than the length says"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(ctl_->SymImportKey(B64(b.blob).c_str(), -1), -6002) << b.why;
        EXPECT_EQ(Message(), "输入密钥数据无效") << b.why;
        // Checked after each import, so a blob that is reported as refused but has already
        // displaced the key is caught at its own row.
        EXPECT_EQ(KeyBytes(), aesKey) << b.why;
    }
    // Cut at every length, or with any header byte flipped: never imported.
    for (size_t n = 1; n < blob.size(); ++n)
        EXPECT_NE(ctl_->SymImportKey(B64(blob.substr(0, n)).c_str(), -1), 0) << "cut at " << n;
    // Flipping stops after the header: the plain form carries no check over the key bytes, so a
    // change there would simply be another key. XOR with 0xFF alters every bit, so no byte can
    // keep its value.
    for (size_t i = 0; i < 12; ++i) {
        std::string flipped = blob;
        flipped[i] = static_cast<char>(flipped[i] ^ 0xFF);
        EXPECT_NE(ctl_->SymImportKey(B64(flipped).c_str(), -1), 0) << "byte " << i;
    }
    EXPECT_EQ(KeyBytes(), aesKey);
    // The old key must still encipher, not just export, after all the refused imports.
    const std::string still = Text(ctl_->SymEncryptData("still"));
    EXPECT_EQ(Cbc(EVP_aes_128_cbc(), aesKey, Unb64(still), false), "still");
}

TEST_F(ControlSymTest, AKeyMadeInTheCertificatesProviderTravelsWrappedForItsExchangeKey) {
    Use(Ca().enc, 1, AT_KEYEXCHANGE);
    // Has to be set before the key is made: it sends SymCipherInit to the provider of the
    // certificate in slot 1 instead of the default one.
    ctl_->SetUseDefaultCSP(0);
    ASSERT_EQ(ctl_->SymCipherInit(kDes3, "", 1), 0) << Message();
    const std::string blob = Blob();
    // A simple BLOB has an 8-byte header, a 4-byte identifier of the wrapping algorithm and then
    // one RSA block as long as the modulus. A 2048-bit key would give 12 + 256 = 268 bytes.
    ASSERT_EQ(blob.size(), 12u + static_cast<size_t>(Ca().enc.bits / 8));
    EXPECT_EQ(static_cast<unsigned char>(blob[0]), SIMPLEBLOB);
    // The wrapped key opens with OpenSSL (least significant byte first, as CryptoAPI writes it).
    const fs::path keyFile = dir_ / "enc.key";
    vort::test::WriteFileBytes(keyFile, Ca().enc.KeyPem());
    // Only the RSA block is written, without the 12 bytes before it, since that is the whole input
    // pkeyutl expects.
    vort::test::WriteFileBytes(dir_ / "wrapped.bin", Reversed(blob.substr(12)));
    std::string key;
    ASSERT_EQ(Openssl({"pkeyutl", "-decrypt", "-inkey", keyFile.string(), "-in", (dir_ / "wrapped.bin").string()}, &key), 0);
    // Once OpenSSL has removed the RSA padding, exactly the 3DES key is left, with no header or
    // length around it.
    ASSERT_EQ(key.size(), 24u);
    const std::string cipher = Text(ctl_->SymEncryptData("wrapped"));
    EXPECT_EQ(Cbc(EVP_des_ede3_cbc(), key, Unb64(cipher), false), "wrapped");

    CcryptoctlCtrl* second = Make(&other_);
    // The duplicate gives the second engine a reference of its own to the same certificate and,
    // with it, the way to the private key. Sharing the bare pointer would leave two holders of one
    // reference.
    second->Engine()->UserCertSlots[1] = CertDuplicateCertificateContext(E().UserCertSlots[1]);
    EXPECT_EQ(second->SymImportKey(B64(blob).c_str(), -1), -6002) << "a simple BLOB needs the certificate";
    // The same blob that was refused a moment ago is accepted once the index names the certificate
    // whose key can unwrap it.
    ASSERT_EQ(second->SymImportKey(B64(blob).c_str(), 1), 0) << MessageOf(second);
    EXPECT_EQ(Text(second->SymDecryptData(cipher.c_str())), "wrapped");
    // Cut anywhere or with any byte flipped, it never imports.
    for (size_t n = 1; n < blob.size(); n += 7)
        EXPECT_EQ(second->SymImportKey(B64(blob.substr(0, n)).c_str(), 1), -6002) << "cut at " << n;
    // Unlike the plain form, the whole blob is flipped byte by byte, because a change anywhere in
    // the wrapped part spoils the RSA block. The exact code is left open, as the failure may come
    // from the header checks or from the unwrapping.
    for (size_t i = 0; i < blob.size(); ++i) {
        std::string flipped = blob;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
        EXPECT_NE(second->SymImportKey(B64(flipped).c_str(), 1), 0) << "byte " << i;
    }
}

TEST_F(ControlSymTest, FilesRoundTripExactlyAndAReadOnlyInputEnciphers) {
    ASSERT_EQ(ctl_->SymCipherInit(kDes3, "", -1), 0);
    const std::string key = KeyBytes();
    // More than 64 KiB, and a multiple of the 8-byte block (8,750 blocks), so the padding adds a
    // full block and the cipher file has 70,008 bytes.
    std::string data(70000, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));
    const std::string src = File("plain.bin", data);
    // Read-only, as a page's document often is: read, not opened for writing (on a thread that
    // cannot override the file's mode, so that it holds for the super-user too).
    ASSERT_EQ(::chmod((dir_ / "plain.bin").c_str(), 0444), 0);
    ctl_->SetOutputDataType(1);  // files are raw whatever the text forms say
    // Starts as a failure, so the check after the call cannot pass unless the call has run and set
    // it.
    long code = -1;
    WithoutPermissionOverride([&] {
        // Proves first that the file mode really binds on this thread. If the file could be opened
        // for writing here, success of the call below would say nothing about read-only inputs.
        std::fstream probe((dir_ / "plain.bin"), std::ios::in | std::ios::out | std::ios::binary);
        EXPECT_FALSE(probe.is_open()) << "the input cannot be opened for writing";
        code = ctl_->SymEncryptFile(src.c_str(), "C:\\cipher.bin");
    });
    ASSERT_EQ(code, 0) << Message();
    const std::string cipher = Read("cipher.bin");
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(cipher.size()));
    EXPECT_EQ(Cbc(EVP_des_ede3_cbc(), key, cipher, false), data);
    ASSERT_EQ(ctl_->SymDecryptFile("C:\\cipher.bin", "C:\\back.bin"), 0) << Message();
    EXPECT_EQ(Read("back.bin"), data);
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(data.size()));

    // An empty file can be opened, so its rows show that having no data is refused like a failed
    // read, with a message that differs for plain and cipher text.
    const std::string empty = File("empty.bin", "");
    struct {
        std::function<long()> call;
        long code;
        const char* text;
        const char* why;
    } cases[] = {
        {[&] { return ctl_->SymEncryptFile("", "C:\\x.bin"); }, -6002, "参数错误", "no input"},
        {[&] { return ctl_->SymEncryptFile(src.c_str(), ""); }, -6002, "参数错误", "no output"},
        {[&] { return ctl_->SymEncryptFile(empty.c_str(), "C:\\x.bin"); }, -6001, "读取原文文件数据失败", "empty input"},
        {[&] { return ctl_->SymDecryptFile(empty.c_str(), "C:\\x.bin"); }, -6001, "读取密文文件数据失败", "empty input"},
        {[&] { return ctl_->SymEncryptFile("C:\\..\\..\\etc\\passwd", "C:\\x.bin"); }, -6001, "读取原文文件数据失败",
         "a path out of the drive"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.code) << c.why;
        EXPECT_EQ(Message(), c.text) << c.why;
        EXPECT_EQ(ctl_->ReadDataLength(), 0) << c.why;
    }
    // Here the message is fixed and the code is merely not 0, while the rows above fix both.
    EXPECT_NE(ctl_->SymEncryptFile("C:\\missing.bin", "C:\\x.bin"), 0);
    EXPECT_EQ(Message(), "读取原文文件数据失败");
    EXPECT_NE(ctl_->SymDecryptFile(src.c_str(), "C:\\x.bin"), 0) << "not a ciphertext";
    // None of the failed calls, the refused arguments and the last decipherment alike, may leave
    // an output behind.
    EXPECT_FALSE(fs::exists(dir_ / "x.bin"));
}

// Files are read, enciphered and written in pieces (1,500 bytes here: neither a multiple of the
// cipher's 1,024-byte chunks nor of its block): the cipher file is the whole form's (the data's
// SymEncryptData) byte for byte, OpenSSL opens it, and it deciphers back, for sizes around a piece.
TEST_F(ControlSymTest, FilesInPiecesAreTheWholeFormsBytes) {
    FilePieceScope pieces(1500);
    ASSERT_EQ(ctl_->SymCipherInit(kDes3, "", -1), 0);
    const std::string key = KeyBytes();
    // Every round writes the same cipher.bin and back.bin, so from the second round on the control
    // would otherwise ask before replacing them.
    ctl_->SetConfirmWriteFile(0);  // outputs are replaced without a question
    // With 1,500-byte pieces, 1499, 1500 and 1501 end just before, on and just after a piece,
    // though all three pad to 1,504 bytes. 4,507 is three pieces and 7 bytes; 3,072 is three
    // cipher chunks but two pieces and 72 bytes.
    for (std::size_t size : {std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{1499}, std::size_t{1500},
                             std::size_t{1501}, std::size_t{3 * 1500 + 7}, std::size_t{3 * 1024}}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));
        const std::string src = File("plain.bin", data);
        ASSERT_EQ(ctl_->SymEncryptFile(src.c_str(), "C:\\cipher.bin"), 0) << Message();
        const std::string cipher = Read("cipher.bin");
        EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(cipher.size()));
        // Random data may hold zero bytes, which text input would cut short, so the whole form
        // gets it as Base64. The setting goes back to 0 before the next step.
        ctl_->SetInputDataType(1);
        const std::string whole = Unb64(Text(ctl_->SymEncryptData(B64(data).c_str())));
        ctl_->SetInputDataType(0);
        // A fixed IV and one key make the cipher text depend on the data alone, so the two forms
        // can be compared byte for byte. A padding or IV restarted at a piece's edge would show
        // here.
        EXPECT_EQ(cipher, whole);
        EXPECT_EQ(Cbc(EVP_des_ede3_cbc(), key, cipher, false), data);
        ASSERT_EQ(ctl_->SymDecryptFile("C:\\cipher.bin", "C:\\back.bin"), 0) << Message();
        EXPECT_EQ(Read("back.bin"), data);
        EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(data.size()));
    }
    // A cipher file cut short of a block fails and leaves the older output as it was.
    const std::string cipher = Read("cipher.bin");
    File("cut.bin", cipher.substr(0, cipher.size() - 3));
    File("back.bin", "older");
    EXPECT_NE(ctl_->SymDecryptFile("C:\\cut.bin", "C:\\back.bin"), 0);
    // The pieces before the cut can be deciphered before the fault is found, so this holds only if
    // the output is replaced after the last piece has succeeded.
    EXPECT_EQ(Read("back.bin"), "older");
    ctl_->SetConfirmWriteFile(1);
    // Runs after the failed call as well as the good ones, so a working file that is removed on
    // success alone would be found.
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << "no temporary file left";
}

// ---- Raw RSA ----------------------------------------------------------------------------------------

TEST_F(ControlSymTest, RawRsaBlocksOpenWithOpenSslOnceReversed) {
    Use(Ca().enc, 1, AT_KEYEXCHANGE);
    const fs::path keyFile = dir_ / "enc.key", certFile = dir_ / "enc.pem";
    vort::test::WriteFileBytes(keyFile, Ca().enc.KeyPem());
    vort::test::WriteFileBytes(certFile, Ca().enc.Pem());
    const std::string secret = Gbk(u8"秘密 secret");
    // The control seals with the certificate's public key and OpenSSL opens with the private one;
    // further down the roles are exchanged. Each direction is thus checked against the other
    // implementation.
    const std::string sealed = Text(ctl_->RSAEncryptData(secret.c_str(), 1));
    ASSERT_FALSE(sealed.empty()) << Message();
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(sealed.size()));
    // Without the reversal pkeyutl would read the block as a different number and fail to open it.
    vort::test::WriteFileBytes(dir_ / "sealed.bin", Reversed(Unb64(sealed)));
    std::string opened;
    ASSERT_EQ(Openssl({"pkeyutl", "-decrypt", "-inkey", keyFile.string(), "-in", (dir_ / "sealed.bin").string()}, &opened), 0);
    EXPECT_EQ(opened, secret);

    vort::test::WriteFileBytes(dir_ / "plain.txt", secret);
    std::string byOpenSsl;
    // With -certin the public key is taken from the certificate file, so OpenSSL needs no private
    // key to seal.
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-certin", "-inkey", certFile.string(), "-in", (dir_ / "plain.txt").string()},
                      &byOpenSsl),
              0);
    const std::string reversed = B64(Reversed(byOpenSsl));
    EXPECT_EQ(Text(ctl_->RSADecryptData(reversed.c_str(), 1)), secret);
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(secret.size()));
    ctl_->SetOutputDataType(1);
    EXPECT_EQ(Unb64(Text(ctl_->RSADecryptData(reversed.c_str(), 1))), secret);

    // The two methods differ for index 11: encryption reports it like an empty slot, with -6038,
    // while decryption has a range error of its own, -6002.
    struct {
        std::function<void()> call;
        long code;
        const char* text;
        const char* why;
    } cases[] = {
        {[&] { Text(ctl_->RSAEncryptData("x", 11)); }, -6038, "证书未初始化", "encrypt: index above 10"},
        {[&] { Text(ctl_->RSAEncryptData("x", 5)); }, -6038, "证书未初始化", "encrypt: empty slot"},
        {[&] { Text(ctl_->RSAEncryptData("", 1)); }, -6002, "参数错误", "encrypt: nothing"},
        {[&] { Text(ctl_->RSADecryptData("AAAA", 11)); }, -6002, "输入证书索引值不在有效范围内", "decrypt: index above 10"},
        {[&] { Text(ctl_->RSADecryptData("AAAA", 5)); }, -6038, "证书未初始化", "decrypt: empty slot"},
        {[&] { Text(ctl_->RSADecryptData("", 1)); }, -6002, "参数错误", "decrypt: nothing"},
        {[&] { Text(ctl_->RSADecryptData("!!!!", 1)); }, -6003, "数据转码失败", "decrypt: not Base64"},
    };
    for (const auto& c : cases) {
        c.call();
        EXPECT_EQ(Code(), c.code) << c.why;
        EXPECT_EQ(Message(), c.text) << c.why;
        EXPECT_EQ(ctl_->ReadDataLength(), 0) << c.why;
    }
    // The block has exactly the key's length, so it cannot be turned away for its size; the
    // refusal must come from opening it.
    EXPECT_EQ(Text(ctl_->RSADecryptData(B64(std::string(Ca().enc.bits / 8, 'x')).c_str(), 1)), "") << "garbage block";
    EXPECT_NE(Code(), 0);
}

// ---- Base64, UUIDs, random values, lengths ----------------------------------------------------------

TEST_F(ControlSymTest, Base64OfTextsInLinesOf64AndTheCertificateWrapping) {
    // These sizes sit on either side of a line break: 48 bytes make exactly 64 characters and no
    // break, while 49 make 68 and so 64 + 2 + 4 = 70 with the break.
    const std::string b48(48, 'a'), b49(49, 'a');
    struct {
        std::string text;
        long length;
        long isCert;
        std::string expected;
        const char* why;
    } rows[] = {
        {"abc", 3, 0, "YWJj", "three bytes, four characters"},
        {"abc", 2, 0, "YWI=", "the length counts"},
        {"abc", 99, 0, "YWJj", "a length past the text counts as the text's"},
        {b48, 48, 0, B64(b48), "48 bytes: one line of 64"},
        {b49, 49, 0, B64(b49).substr(0, 64) + "\r\n" + B64(b49).substr(64), "49 bytes: two lines"},
        {"abc", 3, 1, "-----BEGIN CERTIFICATE-----\r\nYWJj\r\n-----END CERTIFICATE-----\r\n", "wrapped"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(Text(ctl_->BinToBase64(r.text.c_str(), r.length, r.isCert)), r.expected) << r.why;
        // The reported length includes line breaks, markers and the final break, not just the
        // Base64 characters.
        EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(r.expected.size())) << r.why;
        EXPECT_EQ(Code(), 0) << r.why;
    }
    // With 49 bytes the wrapped form has a break inside the Base64 as well as around the markers,
    // so decoding must cope with both.
    const std::string wrapped = Text(ctl_->BinToBase64(b49.c_str(), 49, 1));
    EXPECT_EQ(Text(ctl_->Base64ToBin(wrapped.c_str(), static_cast<long>(wrapped.size()), 1)), b49);
    EXPECT_EQ(ctl_->ReadDataLength(), 49);
    std::string lf = wrapped;
    lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
    EXPECT_EQ(Text(ctl_->Base64ToBin(lf.c_str(), static_cast<long>(lf.size()), 1)), b49) << "LF-only lines";
    EXPECT_EQ(Text(ctl_->Base64ToBin("YWJj", 4, 0)), "abc");
    EXPECT_EQ(Text(ctl_->Base64ToBin("YWJjZGVm", 4, 0)), "abc") << "the first EncodedLen characters";

    // The last argument has to match the text in both directions: markers are refused when it is
    // 0, and their absence is refused when it is 1.
    struct {
        std::function<void()> call;
        long code;
        const char* text;
        const char* why;
    } bad[] = {
        {[&] { Text(ctl_->Base64ToBin(wrapped.c_str(), static_cast<long>(wrapped.size()), 0)); }, -6003, "数据转码失败",
         "the markers are not Base64"},
        {[&] { Text(ctl_->Base64ToBin("YWJj", 4, 1)); }, -6003, "数据转码失败", "no markers"},
        {[&] { Text(ctl_->Base64ToBin("!!!!", 4, 0)); }, -6003, "数据转码失败", "not Base64"},
        {[&] { Text(ctl_->Base64ToBin("", 4, 0)); }, -6002, "参数错误", "nothing to decode"},
        {[&] { Text(ctl_->Base64ToBin("YWJj", 0, 0)); }, -6002, "参数错误", "a length of 0"},
        {[&] { Text(ctl_->BinToBase64("", 3, 0)); }, -6002, "参数错误", "nothing to encode"},
        {[&] { Text(ctl_->BinToBase64("abc", -1, 0)); }, -6002, "参数错误", "a negative length"},
    };
    for (const auto& b : bad) {
        b.call();
        EXPECT_EQ(Code(), b.code) << b.why;
        EXPECT_EQ(Message(), b.text) << b.why;
    }
}

TEST_F(ControlSymTest, Base64FilesNeedBothNamesAndRoundTrip) {
    // Random bytes include zeros and values above 127, which the text methods above could not
    // carry. 5,000 bytes make 6,668 characters, so the file has many lines.
    std::string data(5000, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));
    const std::string bin = File("data.bin", data);
    EXPECT_EQ(ctl_->BinToBase64File("", "C:\\t.txt"), -6002);
    EXPECT_EQ(Message(), "输入文件为空");
    EXPECT_EQ(ctl_->BinToBase64File(bin.c_str(), ""), -6002);
    EXPECT_EQ(Message(), "输出文件为空");
    EXPECT_EQ(ctl_->Base64ToBinFile("", "C:\\t.bin"), -6002);
    EXPECT_EQ(Message(), "输入文件为空");
    // The input does not exist yet, and still the empty output name is what gets reported: names
    // are checked before any file is opened.
    EXPECT_EQ(ctl_->Base64ToBinFile("C:\\t.txt", ""), -6002);
    EXPECT_EQ(Message(), "输出文件为空");
    ASSERT_EQ(ctl_->BinToBase64File(bin.c_str(), "C:\\t.txt"), 0) << Message();
    const std::string text = Read("t.txt");
    EXPECT_EQ(Unb64(text), data);
    EXPECT_EQ(text.substr(64, 2), "\r\n");
    ASSERT_EQ(ctl_->Base64ToBinFile("C:\\t.txt", "C:\\t.bin"), 0) << Message();
    EXPECT_EQ(Read("t.bin"), data);
}

TEST_F(ControlSymTest, UuidsRandomValuesAndTextLengths) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        const std::string dashed = Text(ctl_->GenUUID(0));
        ASSERT_EQ(dashed.size(), 36u);
        EXPECT_EQ(ctl_->ReadDataLength(), 36);
        for (size_t p = 0; p < dashed.size(); ++p) {
            // Groups of 8, 4, 4, 4 and 12 digits put the dashes at these four places: 32 digits
            // and 4 dashes make the 36 characters.
            const bool dash = p == 8 || p == 13 || p == 18 || p == 23;
            EXPECT_EQ(dashed[p] == '-', dash) << dashed;
            if (!dash) {
                EXPECT_NE(std::string("0123456789abcdef").find(dashed[p]), std::string::npos) << dashed;
            }
        }
        const std::string compact = Text(ctl_->GenUUID(1));
        ASSERT_EQ(compact.size(), 32u);
        EXPECT_EQ(ctl_->ReadDataLength(), 32);
        EXPECT_EQ(compact.find_first_not_of("0123456789abcdef"), std::string::npos) << compact;
        EXPECT_EQ(Text(ctl_->GenUUID(7)).size(), 32u) << "any other form: no dashes";
        seen.insert(dashed);
        seen.insert(compact);
    }
    // Four rounds put in one dashed and one compact value each. The two forms can never be equal,
    // so this proves that values differ within each form.
    EXPECT_EQ(seen.size(), 8u) << "every UUID is new";

    const std::string random = Text(ctl_->CryptGenRandom(16));
    // 16 bytes take six groups of four characters, 24 in all. In the same way 100 bytes take 34
    // groups, 136 characters, which is past the 64 at which BinToBase64 breaks its lines.
    ASSERT_EQ(random.size(), 24u);
    EXPECT_EQ(random.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(Unb64(random).size(), 16u);
    EXPECT_EQ(ctl_->ReadDataLength(), 24);
    EXPECT_NE(Text(ctl_->CryptGenRandom(16)), random);
    EXPECT_EQ(Text(ctl_->CryptGenRandom(100)).size(), 136u) << "one line however long";
    // The bound: 64 KiB is given, one byte more is the parameter error, however much is asked.
    const std::string most = Text(ctl_->CryptGenRandom(65536));
    // 65,536 bytes need 21,846 groups of three, the last one padded, and so 87,384 characters with
    // no line breaks.
    EXPECT_EQ(most.size(), 87384u) << Code() << " " << Message();
    EXPECT_EQ(Unb64(most).size(), 65536u);
    EXPECT_EQ(ctl_->ReadDataLength(), 87384);
    EXPECT_EQ(Code(), 0);
    // Zero, a negative number, one past the bound and two far larger sizes, up to the greatest
    // 32-bit signed value, must all be refused in the same way.
    for (long n : {0L, -5L, 65537L, 64L << 20, 0x7FFFFFFFL}) {
        EXPECT_EQ(Text(ctl_->CryptGenRandom(n)), "") << n;
        EXPECT_EQ(Code(), -6002) << n << ": a refused call never reads as success";
        EXPECT_EQ(Message(), "参数错误") << n;
    }
    // The argument goes both ways: it carries the wanted length in and the given length out, and a
    // refusal sets it to 0. That is why it is assigned again before the second call.
    std::int32_t n = CVORT_CryptoCtrl::kMaxRandomLength + 1;
    EXPECT_EQ(E().CryptGenRandom(&n, 2), nullptr) << "the engine's own bound, in every form";
    EXPECT_EQ(n, 0);
    n = CVORT_CryptoCtrl::kMaxRandomLength;
    ASSERT_NE(E().CryptGenRandom(&n, 2), nullptr);
    EXPECT_EQ(n, 65536);

    const std::string chinese = Gbk(u8"中文a");
    ASSERT_EQ(ctl_->SymCipherInit("", "", -1), -6002);  // an error the lengths leave standing
    // Two bytes for each Chinese character and one for the letter give 5; the Unicode length of
    // the same text is 3.
    EXPECT_EQ(ctl_->StringToByteLength(chinese.c_str()), 5);
    EXPECT_EQ(ctl_->StringToUnicodeLength(chinese.c_str()), 3);
    EXPECT_EQ(Message(), "输入加解密算法参数为空") << "a success leaves the error state alone";
    // These methods return the error code in place of a length, so a caller has to treat a
    // negative result as a failure.
    EXPECT_EQ(ctl_->StringToByteLength(""), -6002);
    EXPECT_EQ(ctl_->StringToUnicodeLength(""), -6002);
    EXPECT_EQ(Message(), "参数错误");
}

// ---- Certificate values -----------------------------------------------------------------------------

TEST_F(ControlSymTest, SubjectNameDigestIsSha1OfTheEncodedSubject) {
    X509* x = ToX509(Ca().enc.der);
    unsigned char* name = nullptr;
    // The expected digest is taken over the subject's DER encoding, as OpenSSL writes it into a
    // buffer it allocates, and not over a printed form of the name.
    const int n = i2d_X509_NAME(X509_get_subject_name(x), &name);
    const std::string digest = Digest(EVP_sha1(), std::string(reinterpret_cast<char*>(name), static_cast<size_t>(n)));
    OPENSSL_free(name);
    X509_free(x);
    const std::string cert = B64(std::string(Ca().enc.der.begin(), Ca().enc.der.end()));
    const std::string base64 = Text(ctl_->ReadCertDNHash(cert.c_str(), kSha1));
    // The 20 bytes of SHA-1 as Base64. From the next setting on, the method answers in
    // hexadecimal, so the later comparisons use Hex.
    EXPECT_EQ(base64.size(), 28u);
    EXPECT_EQ(Unb64(base64), digest);
    ctl_->SetDNHashType(2);
    EXPECT_EQ(Text(ctl_->ReadCertDNHash(cert.c_str(), kSha1)), Hex(digest));
    // A name with zero bytes in it (a BMPString of Latin letters) is digested whole.
    vort::test::CertSpec zeros;
    zeros.label = "zero-bytes";
    // 30 is the ASN.1 tag number of BMPString, which stores two bytes for each character: "AB"
    // becomes 00 41 00 42.
    zeros.subject = {{"CN", "AB", 30}, {"O", "Org", 30}};
    const PkiEntity withZeros = Ca().Issue(zeros, Ca().root);
    X509* z = ToX509(withZeros.der);
    unsigned char* zname = nullptr;
    const int zn = i2d_X509_NAME(X509_get_subject_name(z), &zname);
    const std::string zeroName(reinterpret_cast<char*>(zname), static_cast<size_t>(zn));
    OPENSSL_free(zname);
    X509_free(z);
    // Guards the test's own data: if the issued name had no zero byte, the comparison below would
    // prove nothing about digesting past one.
    ASSERT_NE(zeroName.find('\0'), std::string::npos);
    EXPECT_EQ(Text(ctl_->ReadCertDNHash(B64(std::string(withZeros.der.begin(), withZeros.der.end())).c_str(), kSha1)),
              Hex(Digest(EVP_sha1(), zeroName)));
    EXPECT_EQ(ctl_->GetInputDataType(), 0);
    // The certificate argument is Base64 by itself, whatever this setting says. The setting must
    // have no effect on the digest and must still be 1 after the call.
    ctl_->SetInputDataType(1);
    EXPECT_EQ(Text(ctl_->ReadCertDNHash(cert.c_str(), kSha1)), Hex(digest)) << "the certificate is never Base64 twice";
    EXPECT_EQ(ctl_->GetInputDataType(), 1) << "restored";
    EXPECT_EQ(Text(ctl_->ReadCertDNHash(cert.c_str(), "1.2.3")), "");
    EXPECT_EQ(Message(), "输入摘要算法无效");
    EXPECT_EQ(Text(ctl_->ReadCertDNHash("", kSha1)), "");
    EXPECT_EQ(Code(), -6002);
    EXPECT_EQ(Message(), "输入证书编码为空!");
    EXPECT_EQ(Text(ctl_->ReadCertDNHash(cert.c_str(), "")), "");
    EXPECT_EQ(Message(), "输入哈希算法为空!");
    // Bytes that are no certificate, and a certificate cut at every length: the system's code
    // after the text, and no digest.
    EXPECT_EQ(Text(ctl_->ReadCertDNHash(B64("not a certificate").c_str(), kSha1)), "");
    EXPECT_NE(Code(), 0);
    // Looks for the text at position 0 only, because the system's code that follows it may vary.
    EXPECT_EQ(Message().rfind("创建证书上下文失败", 0), 0u) << Message();
    const std::string der(Ca().enc.der.begin(), Ca().enc.der.end());
    // Starts at 1 because an empty certificate has its own message, checked above. The step of 13
    // samples cuts along the whole length without trying each one.
    for (size_t cut = 1; cut < der.size(); cut += 13) {
        EXPECT_EQ(Text(ctl_->ReadCertDNHash(B64(der.substr(0, cut)).c_str(), kSha1)), "") << cut;
        EXPECT_NE(Code(), 0) << cut;
    }
}

TEST_F(ControlSymTest, KeyIdentifiersAreTheOnesOpenSslReads) {
    // Random identifiers cannot match the hash of the key, so a method that computes an identifier
    // instead of reading the extension would fail on these rows.
    std::vector<uint8_t> id32(32), id20(20);
    RAND_bytes(id32.data(), 32);
    RAND_bytes(id20.data(), 20);
    struct {
        std::vector<uint8_t> der;
        const char* why;
    } rows[] = {
        {Ca().enc.der, "20-byte identifiers from the key's hash"},
        {WithKeyIds(id32, id32), "32-byte identifiers, the issuer's name and serial beside the key identifier"},
        {WithKeyIds(id20, {}), "no authority key identifier"},
        {WithKeyIds({}, id20), "no subject key identifier"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        // Each row goes into the same slot, so a value remembered from the certificate before
        // would show up as a mismatch.
        Put(r.der, 3);
        X509* x = ToX509(r.der);
        const std::string skid = OctetHex(X509_get0_subject_key_id(x));
        // This reads the keyIdentifier field alone, so in the row that also has the issuer's name
        // and serial number the control must return just the 32 bytes. Both pointers belong to x
        // and are turned into text before it is freed.
        const std::string akid = OctetHex(X509_get0_authority_key_id(x));
        X509_free(x);
        EXPECT_EQ(Text(ctl_->ReadCertSubjectKeyID(3)), skid);
        // A missing extension is an error for the caller, not an empty success: empty text comes
        // with -6001 and a message naming the identifier.
        EXPECT_EQ(Code(), skid.empty() ? -6001 : 0);
        if (skid.empty()) {
            EXPECT_EQ(Message(), "获得证书使用者密钥标识符失败");
        }
        EXPECT_EQ(Text(ctl_->ReadCertIssuerKeyID(3)), akid);
        EXPECT_EQ(Code(), akid.empty() ? -6001 : 0);
        if (akid.empty()) {
            EXPECT_EQ(Message(), "获得证书颁发机构密钥标识符失败");
        }
    }
    // Slot 5 is in range but empty, which gives -6038; index 11 is out of range, which gives
    // -6002.
    EXPECT_EQ(Text(ctl_->ReadCertSubjectKeyID(5)), "");
    EXPECT_EQ(Code(), -6038);
    EXPECT_EQ(Text(ctl_->ReadCertIssuerKeyID(11)), "");
    EXPECT_EQ(Code(), -6002);
}

TEST_F(ControlSymTest, TheProviderNameIsReadWithoutAnyDialog) {
    constexpr char kPin[] = "246810";
    ASSERT_TRUE(vort::test::ProvisionVendorToken(kPin));
    // Slot 0 has its key in the vendor token and slot 1 in another provider, so the two names can
    // be told apart below.
    Use(Ca().sign, 0, AT_SIGNATURE, vort::test::kVendorTokenProvider, kPin);
    Use(Ca().enc, 1, AT_KEYEXCHANGE);
    // The vendor token's key needs its PIN; the name is read silently all the same.
    ScriptedUiScope ui;
    EXPECT_EQ(Text(ctl_->ReadCertProviderName(0)), vort::test::kVendorTokenProvider);
    // The comparison answers 0 for the same name, 1 for a different one and a negative code for a
    // bad argument, so a caller must not read every nonzero result as "different".
    EXPECT_EQ(ctl_->CompareCertProviderName(0, vort::test::kVendorTokenProvider), 0);
    std::string upper = vort::test::kVendorTokenProvider;
    // The inner cast matters because toupper is undefined for a negative char value.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ctl_->CompareCertProviderName(0, upper.c_str()), 1) << "letter case counts";
    EXPECT_EQ(ctl_->CompareCertProviderName(0, ""), -6002);
    EXPECT_EQ(Message(), "参数错误");
    EXPECT_TRUE(ui.Shown().empty());
    const std::string software = Text(ctl_->ReadCertProviderName(1));
    EXPECT_FALSE(software.empty());
    EXPECT_NE(software, vort::test::kVendorTokenProvider);
    // Sets the certificate without any key, unlike the two slots filled through Use.
    Put(Ca().both.der, 2);
    EXPECT_EQ(Text(ctl_->ReadCertProviderName(2)), "") << "no key";
    EXPECT_NE(Code(), 0);
    EXPECT_EQ(Message().rfind("该证书不包含私钥", 0), 0u) << Message();
    // When the name cannot be read, the comparison returns the code of that failure and not the 1
    // that means a different name.
    EXPECT_EQ(ctl_->CompareCertProviderName(2, "x"), Code());
    EXPECT_EQ(ctl_->CompareCertProviderName(11, "x"), -6002);
    EXPECT_EQ(Message(), "输入证书索引值不在有效范围内");
}

}  // namespace
