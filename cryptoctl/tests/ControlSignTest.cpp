// The control's digest, MAC, raw-signature and signed-message methods, called on the control
// built into this program, with OpenSSL (its library and its `openssl` command) as the check of
// every digest, MAC and signature. The client signing certificate of the authority's test CA sits
// in slot 0 with its key in "MY"; the test root is in "ROOT" before the control is made, so the
// engine trusts it. Message boxes are answered and recorded by the UI service's script.
#include <QApplication>

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ControlFixture.h"
#include "ControlTestUtil.h"
#include "CryptoCtrlErrors.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/QV_SymKeyApp.h"
#include "cryptoClass/VORT_Error.h"
#include "cryptoctlCtrl.h"
#include "testsupport/BridgeTestSupport.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/TestPki.h"
#include "testsupport/TestTsa.h"
#include "vort/ui/UiService.h"

namespace {

namespace fs = std::filesystem;
using namespace cryptoctl::test;
using vort::test::AuthorityCa;
using vort::test::CertSpec;
using vort::test::PkiEntity;
using vort::ui::ScriptedUiScope;

// ---- OpenSSL as the check ---------------------------------------------------------------------------

// The signed attributes of the first signer of a DER CMS message, by short name.
std::vector<std::string> SignedAttributes(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    std::vector<std::string> names;
    // Returns a marker, so that a text that does not parse is not taken for a message without
    // signed attributes, which gives an empty list.
    if (cms == nullptr) return {"not a message"};
    // The signer belongs to the message and goes with it, so the names are copied out before the
    // message is freed.
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    // For a signer without signed attributes the count is -1, and the loop does not run.
    for (int i = 0; i < CMS_signed_get_attr_count(si); ++i) {
        char name[128];
        // The final 0 asks for the registered name, such as messageDigest; an object without one
        // would come out as dotted numbers.
        OBJ_obj2txt(name, sizeof name, X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(si, i)), 0);
        names.emplace_back(name);
    }
    CMS_ContentInfo_free(cms);
    return names;
}


// Each test starts with a fresh control whose slot 0 holds the signing certificate. Tests call the
// control through ctl_ as a page would, or the engine through E() where a form is not reachable
// from a page. They share the engine's state, so a test that changes OutputDataType or
// InputDataType sets it back before steps that rely on the default.
class ControlSignTest : public ControlFixture {
protected:
    void SetUp() override {
        // A fatal failure in the base SetUp returns only from that function; the macro makes this
        // one stop too, before it uses a control that was not made.
        ASSERT_NO_FATAL_FAILURE(ControlFixture::SetUp());
        Use(Ca().sign, 0, AT_SIGNATURE);
    }

    static const AuthorityCa& Ca() { return AuthorityCa::Get(); }

    // Writes the certificate under the name and its private key beside it with .key added, then
    // returns the certificate's host path. Callers give openssl that path and the path plus
    // ".key".
    std::string Pem(const PkiEntity& e, const std::string& name) {
        vort::test::WriteFileBytes(dir_ / name, e.Pem());
        vort::test::WriteFileBytes(dir_ / (name + ".key"), e.KeyPem());
        return (dir_ / name).string();
    }
};

// ---- Digests ----------------------------------------------------------------------------------------

TEST_F(ControlSignTest, DigestsAreOpenSslsInBase64WhateverTheOutputType) {
    EXPECT_EQ(Text(ctl_->HashData("abc", kSha1)), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    // SHA-1 gives 20 bytes, which take 28 Base64 characters with the padding.
    EXPECT_EQ(ctl_->ReadDataLength(), 28);
    const std::string md5 = B64(Digest(EVP_md5(), "abc"));
    ctl_->SetOutputDataType(1);
    EXPECT_EQ(Text(ctl_->HashData("abc", kMd5)), md5) << "OutputDataType is not consulted";
    // YWJj is the Base64 of abc, so the decoded input must give the same digest as the text did.
    ctl_->SetInputDataType(1);
    EXPECT_EQ(Text(ctl_->HashData("YWJj", kMd5)), md5) << "Base64 input";
    ctl_->SetInputDataType(0);
    // The four bytes are the GBK form of two Chinese characters. A digest of their UTF-8 form, six
    // bytes, would differ.
    const std::string chinese = B64(Digest(EVP_sha256(), "\xD6\xD0\xCE\xC4"));
    EXPECT_EQ(Text(ctl_->HashData(kChineseGbk, kSha256)), chinese) << "the text's bytes in the system code page";
    std::string hex;
    // Only the engine offers the other output forms. Its fourth argument picks them: 2 gives hex
    // text, and 0 further down the digest's raw bytes.
    ASSERT_EQ(E().HashData("abc", 3, &hex, 2, kSha256), 0);
    EXPECT_EQ(hex, Hex(Digest(EVP_sha256(), "abc"))) << "upper-case hex form";
    std::string raw;
    ASSERT_EQ(E().HashData("abc", 3, &raw, 0, kMd5), 0);
    EXPECT_EQ(raw, Digest(EVP_md5(), "abc"));

    EXPECT_EQ(Text(ctl_->HashData("abc", "1.2.3")), "");
    EXPECT_EQ(Code(), -6002);
    EXPECT_EQ(Message(), "输入摘要算法无效");
    // The length is still the 44 characters of the SHA-256 digest, the last one the control itself
    // returned; neither the engine's direct calls nor the failed one touched it.
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(chinese.size())) << "a failure leaves the length";

    const std::string sha1 = "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=";
    std::string lower = sha1;
    // The lowered text keeps the length of 28, so it gets past the length comparison and fails on
    // the content. The cast is needed because tolower is undefined for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const struct {
        std::string digest;
        long code;
        const char* text;
        const char* why;
    } cases[] = {
        {sha1, 0, "", "the same text"},
        {sha1.substr(0, sha1.size() - 1), -6063, "比较哈希文长度不一致", "without the padding"},
        {lower, -6063, "比较哈希文内容不一致", "case counts"},
    };
    // Both mismatches share the code -6063, and only the message tells a wrong length from wrong
    // content.
    for (const auto& c : cases) {
        EXPECT_EQ(ctl_->VerifyHashData("abc", c.digest.c_str(), kSha1), c.code) << c.why;
        EXPECT_EQ(Message(), c.text) << c.why;
    }
    EXPECT_EQ(ctl_->VerifyHashData("abc", sha1.c_str(), ""), -6002);
    EXPECT_EQ(Message(), "参数错误");
}

// A file is hashed in pieces as it is read (1,500 bytes here): the digest is the whole data's
// (HashData of its Base64) and OpenSSL's, for sizes around a piece.
TEST_F(ControlSignTest, FilesHashedInPiecesGiveTheWholeDatasDigest) {
    FilePieceScope pieces(1500);
    const char* const sha256 = "2.16.840.1.101.3.4.2.1";
    // These are a single short piece, one byte under a piece, exactly one, one byte over, and
    // three full pieces with 7 bytes left.
    for (std::size_t size : {std::size_t{1}, std::size_t{1499}, std::size_t{1500}, std::size_t{1501},
                             std::size_t{3 * 1500 + 7}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // The pattern makes pieces differ: 1,500 bytes further on, i * 7 has moved by 4 modulo 256
        // and i / 13 by 115 or 116. A piece read twice or out of order would therefore change the
        // digest.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 13);
        const std::string file = File("pieces.bin", bytes);
        const std::string digest = Text(ctl_->HashFile(file.c_str(), kSha1));
        EXPECT_EQ(digest, B64(Digest(EVP_sha1(), bytes)));
        EXPECT_EQ(Text(ctl_->HashFile(file.c_str(), sha256)), B64(Digest(EVP_sha256(), bytes)));
        // The bytes include zeros, which would end a plain text argument, so the whole form gets
        // them as Base64.
        ctl_->SetInputDataType(1);
        EXPECT_EQ(Text(ctl_->HashData(B64(bytes).c_str(), kSha1)), digest);
        ctl_->SetInputDataType(0);
    }
    // The file is readable here, so the failure below comes from the algorithm and not from the
    // path.
    const std::string file = File("pieces.bin", "abc");
    EXPECT_EQ(Text(ctl_->HashFile(file.c_str(), "1.2.3")), "");
    EXPECT_EQ(Code(), -6002);
    EXPECT_EQ(Message(), "输入摘要算法无效");
}

// The engine's Base64 text (lines of 64 characters) of bytes held whole.
std::string Base64Text(const std::string& bytes) {
    std::string text;
    CVORT_CryptoCtrl::Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), text);
    return text;
}

// The message's DER of SignMessage over the bytes held whole (the form the file methods used).
std::string WholeSignedMessage(CVORT_CryptoCtrl& engine, const std::string& bytes, const char* oid, int addCert) {
    std::uint32_t n = 0;
    const unsigned char* der = engine.SignMessage(&n, reinterpret_cast<const unsigned char*>(bytes.data()),
                                                  static_cast<std::uint32_t>(bytes.size()), 0, addCert, oid, nullptr,
                                                  0, 0, "");
    // The engine's buffer is copied at once and not freed here. On failure the text returned can
    // equal no message, so the comparison in the test fails instead of a null pointer being read.
    return der != nullptr ? std::string(reinterpret_cast<const char*>(der), n) : std::string("(failed)");
}

// SignFileEx reads the file in pieces (1,500 bytes here), walking it for the signature and again
// for the content: the message, its Base64 text and the DER or text file are byte for byte what
// the whole form gives for the same bytes, for sizes around a piece and one beyond the Base64
// text's blocks; OpenSSL verifies each message and gives back the file.
TEST_F(ControlSignTest, FilesSignedInPiecesAreTheWholeFormsMessages) {
    FilePieceScope pieces(1500);
    // No button answers are scripted in this test, so the confirmation before writing a file is
    // turned off.
    E().ConfirmWriteFile = 0;
    for (std::size_t size : kPieceTestSizes) {
        SCOPED_TRACE(size);
        const std::string bytes = PieceTestBytes(size);
        const std::string file = File("pieces.bin", bytes);
        // The order matters: the pass without the certificate comes last, and pieces.p7 is left
        // from that pass for the OpenSSL check after the loop.
        for (long addCert : {1L, 0L}) {
            SCOPED_TRACE(addCert);
            const std::string whole = WholeSignedMessage(E(), bytes, kSha256, static_cast<int>(addCert));
            // The page's string unit for unit: its length, no zero or stray unit after the text.
            const std::string text = ExactText(ctl_->SignFileEx(file.c_str(), "C:\\pieces.p7", kSha256, addCert, 0, ""));
            ASSERT_NE(text, "(null)") << Code() << " " << Message();
            EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(text.size()));
            EXPECT_EQ(Unb64(text), whole);
            EXPECT_EQ(text, Base64Text(whole)) << "the whole DER's Base64 text, line ends included";
            EXPECT_EQ(Read("pieces.p7"), whole);
        }
        std::string out;
        // The message left in pieces.p7 carries no certificate, so the signer's has to be supplied
        // from outside.
        EXPECT_EQ(CmsVerify({"-inform", "DER", "-in", (dir_ / "pieces.p7").string(), "-certfile",
                             Pem(Ca().sign, "sign.pem"), "-out", (dir_ / "back.bin").string()}),
                  0);
        EXPECT_EQ(Read("back.bin"), bytes);
        // With type 1 the file on disk holds the Base64 text instead of the DER.
        ctl_->SetOutputDataType(1);
        // This message carries a signing time, so it cannot be compared with a whole form signed
        // at another moment. OpenSSL's verdict, the content and the attribute names are checked
        // instead.
        const std::string text = ExactText(ctl_->SignFileEx(file.c_str(), "C:\\pieces.b64", kSha1, 1, 1, ""));
        ctl_->SetOutputDataType(0);
        EXPECT_EQ(Read("pieces.b64"), text) << "the text file";
        EXPECT_EQ(CmsVerify({"-inform", "DER", "-in", Host("timed.p7", Unb64(text)), "-out", (dir_ / "back.bin").string()}),
                  0);
        EXPECT_EQ(Read("back.bin"), bytes);
        std::vector<std::string> names = SignedAttributes(Unb64(text));
        // Sorted because the attributes are an ASN.1 set, whose encoded order is not the order of
        // their names.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"contentType", "messageDigest", "signingTime"}));
    }
}

// VerifySignFileEx reads a message file in pieces (1,500 bytes here) and hashes the content as it
// passes: content, text, written file, ReadDataLength and failures are those of the whole form
// (VerifySignDataToFile over the same message), for contents around a piece, messages made here
// and by OpenSSL (DER, and BER of indefinite lengths, which the whole form reads).
TEST_F(ControlSignTest, MessageFilesVerifiedInPiecesGiveTheWholeFormsContent) {
    FilePieceScope pieces(1500);
    E().ConfirmWriteFile = 0;
    const std::string cert = Pem(Ca().sign, "sign.pem");
    for (std::size_t size : {std::size_t{1}, std::size_t{1499}, std::size_t{1500}, std::size_t{1501},
                             std::size_t{3 * 1500 + 7}, std::size_t{200000}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, 'x');
        // Letters only, because the content goes into SignDataEx as a zero-terminated text and
        // comes back as text when OutputDataType is 0.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
        const std::string source = Host("content.txt", bytes);
        const std::string made = Unb64(Text(ctl_->SignDataEx(bytes.c_str(), kSha256, 1, 1, "", 0, "")));
        std::string der, ber;
        ASSERT_EQ(Openssl({"cms", "-sign", "-binary", "-nodetach", "-md", "sha256", "-outform", "DER", "-in", source,
                           "-signer", cert, "-inkey", cert + ".key", "-out", (dir_ / "ossl.der").string()}),
                  0);
        // With -stream, OpenSSL does not know the content's size beforehand and writes indefinite
        // lengths, so the reader has to find the end markers itself.
        ASSERT_EQ(Openssl({"cms", "-sign", "-binary", "-nodetach", "-stream", "-md", "sha256", "-outform", "DER", "-in",
                           source, "-signer", cert, "-inkey", cert + ".key", "-out", (dir_ / "ossl.ber").string()}),
                  0);
        const struct {
            std::string message;
            const char* why;
        } messages[] = {{made, "made here"}, {Read("ossl.der"), "OpenSSL's DER"}, {Read("ossl.ber"), "OpenSSL's BER"}};
        for (const auto& m : messages) {
            SCOPED_TRACE(m.why);
            const std::string file = File("signed.p7", m.message);
            for (long outputType : {0L, 1L}) {
                ctl_->SetOutputDataType(outputType);
                // The whole form runs first and sets the expected values. Its length is saved
                // straight away, since the next call replaces what ReadDataLength reports.
                const std::string wholeText = Text(ctl_->VerifySignDataToFile(B64(m.message).c_str(), "C:\\whole.txt", -1));
                const long wholeLength = ctl_->ReadDataLength();
                const std::string text = Text(ctl_->VerifySignFileEx(file.c_str(), "C:\\back.txt", -1));
                EXPECT_EQ(text, outputType == 0 ? bytes : Base64Text(bytes)) << Code() << " " << Message();
                EXPECT_EQ(text, wholeText);
                EXPECT_EQ(ctl_->ReadDataLength(), wholeLength);
                EXPECT_EQ(Read("back.txt"), Read("whole.txt"));
            }
            // Back to plain text before the damage check and before the next message.
            ctl_->SetOutputDataType(0);
            // One content byte changed (found by the content's first 16 bytes): the whole form's
            // failure, code and text.
            if (size < 16) continue;
            std::string damaged = m.message;
            // Flipping the lowest bit turns the leading 'a' (0x61) into 0x60. No length in the
            // message changes, so it still parses and only the signature check can object.
            damaged[damaged.find(bytes.substr(0, 16))] ^= 1;
            const std::string damagedFile = File("damaged.p7", damaged);
            EXPECT_EQ(Text(ctl_->VerifySignDataToFile(B64(damaged).c_str(), "", -1)), "");
            // Code and message are saved before the second call overwrites them.
            const long wholeCode = Code();
            const std::string wholeMessage = Message();
            // Without this, two forms that both accepted the damaged message would count as
            // agreeing.
            EXPECT_NE(wholeCode, 0);
            EXPECT_EQ(Text(ctl_->VerifySignFileEx(damagedFile.c_str(), "", -1)), "");
            EXPECT_EQ(Code(), wholeCode);
            EXPECT_EQ(Message(), wholeMessage);
        }
    }
}

// A file that changes between the walk for the signature and the one for the content fails as an
// unreadable one, and leaves no message file; an empty or missing one fails as before.
TEST_F(ControlSignTest, AFileSignedInPiecesThatChangesOnTheWayIsNotSigned) {
    FilePieceScope pieces(1500);
    const std::string file = File("moving.bin", std::string(5000, 'a'));
    // The replacement is also 5,000 bytes long, 4,999 and one more, and differs only in its last
    // byte. A check of the file's size alone would therefore not notice the change.
    CVORT_CryptoCtrl::PieceWalks::SetWalkHook([&](int walk) {
        if (walk == 1) vort::test::WriteFileBytes(dir_ / "moving.bin", std::string(4999, 'a') + "b");
    });
    EXPECT_EQ(Text(ctl_->SignFileEx(file.c_str(), "C:\\moving.p7", kSha1, 1, 0, "")), "");
    // The hook is held outside the test and refers to this fixture, so it must be taken off before
    // the fixture goes away and before the later calls walk other files.
    CVORT_CryptoCtrl::PieceWalks::SetWalkHook(nullptr);
    EXPECT_EQ(Code(), -6001);
    EXPECT_EQ(Message(), "读取原文文件数据失败");
    EXPECT_FALSE(fs::exists(dir_ / "moving.p7"));
    const std::string empty = File("empty.bin", "");
    for (const std::string& name : {empty, std::string("C:\\missing.bin")}) {
        EXPECT_EQ(Text(ctl_->SignFileEx(name.c_str(), "C:\\moving.p7", kSha1, 1, 0, "")), "") << name;
        EXPECT_EQ(Code(), -6001) << name;
        EXPECT_EQ(Message(), "读取原文文件数据失败") << name;
    }
    EXPECT_FALSE(fs::exists(dir_ / "moving.p7"));
}

TEST_F(ControlSignTest, FilesAreHashedWholeFromTheDrivePathsAPageMayName) {
    // The length is given because the literal contains zeros; without it the string would stop
    // after the first letter.
    const std::string bytes("a\0b\0\0c\xff", 7);
    const std::string file = File("zeros.bin", bytes);
    const std::string digest = Text(ctl_->HashFile(file.c_str(), kSha1));
    EXPECT_EQ(digest, B64(Digest(EVP_sha1(), bytes)));
    ctl_->SetInputDataType(1);
    EXPECT_EQ(Text(ctl_->HashData(B64(bytes).c_str(), kSha1)), digest) << "every byte, the zeros too";
    ctl_->SetInputDataType(0);
    EXPECT_EQ(ctl_->VerifyHashFile(file.c_str(), digest.c_str(), kSha1), 0);

    const std::string empty = File("empty.bin", "");
    // An empty file gives an empty result without an error, so a caller cannot go by ErrorCode
    // alone. VerifyHashFile does report it, with -6002.
    EXPECT_EQ(Text(ctl_->HashFile(empty.c_str(), kSha1)), "");
    EXPECT_EQ(Code(), 0) << "an empty file records nothing";
    EXPECT_EQ(ctl_->VerifyHashFile(empty.c_str(), digest.c_str(), kSha1), -6002);

    const std::string readOnly = File("ro.bin", bytes);
    // Write permission is taken away to show that hashing opens the file for reading only.
    fs::permissions(dir_ / "ro.bin", fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(Text(ctl_->HashFile(readOnly.c_str(), kSha1)), digest) << "a read-only file is read";

    // This file exists, so the host path below is refused for the kind of path it is and not
    // because nothing is there.
    vort::test::WriteFileBytes(root() / "outside.bin", bytes);
    const struct {
        std::string path;
        const char* why;
    } refused[] = {
        {"C:\\missing.bin", "no such file"},
        {(root() / "outside.bin").string(), "a host path"},
        {"C:\\..\\outside.bin", "climbing out"},
        {"\\\\host\\share\\x.bin", "UNC"},
        {"zeros.bin", "relative"},
    };
    // All five cases give the same code and text, so a page cannot tell a refused path from a
    // missing file.
    for (const auto& r : refused) {
        EXPECT_EQ(Text(ctl_->HashFile(r.path.c_str(), kSha1)), "") << r.why;
        EXPECT_EQ(Code(), -6001) << r.why;
        EXPECT_EQ(Message(), "Count_IN() -> 文件还没有打开 is_open()") << r.why;
        EXPECT_EQ(ctl_->VerifyHashFile(r.path.c_str(), digest.c_str(), kSha1), -6001) << r.why;
    }

    // Raw signatures over a file are those over its bytes.
    const std::string text = File("text.txt", "signed text");
    const std::string sig = Text(ctl_->SignHashFile(text.c_str(), kSha1, ""));
    ASSERT_FALSE(sig.empty()) << Message();
    EXPECT_EQ(sig, Text(ctl_->SignHash("signed text", kSha1, "")));
    EXPECT_EQ(ctl_->VerifySignHashFile(text.c_str(), sig.c_str(), kSha1, 0), 0);
    // The other file's bytes must not verify under this signature, which shows that the file's
    // content is really consulted.
    EXPECT_NE(ctl_->VerifySignHashFile(file.c_str(), sig.c_str(), kSha1, 0), 0);
}

// ---- MACs -------------------------------------------------------------------------------------------

TEST_F(ControlSignTest, MacsAreOpenSslsHmacUnderTheSymmetricKey) {
    // Leaves a length of 28 behind, so the 0 expected below proves that a failed MacData resets
    // it; a failed HashData keeps the old one.
    EXPECT_FALSE(Text(ctl_->HashData("abc", kSha1)).empty());
    vort::comtest::Bstr sha1(u"1.3.14.3.2.26");
    EXPECT_EQ(Text(ctl_->MacData("abc", sha1.get())), "");
    EXPECT_EQ(Code(), -6032);
    EXPECT_EQ(Message(), "密钥未初始化");
    EXPECT_EQ(ctl_->ReadDataLength(), 0);
    EXPECT_EQ(ctl_->VerifyMacData("abc", "AAAA", kSha1), -6032);

    // No key text is passed. The key that results is read back through the export below, so the
    // test does not need to know it beforehand.
    ASSERT_EQ(ctl_->SymKey()->SymCipherInit(nullptr, "1.2.840.113549.3.7", nullptr, 1, nullptr), 0);
    std::uint32_t n = 0;
    const char* blob = ctl_->SymKey()->SymExportKey(&n);
    ASSERT_NE(blob, nullptr);
    // Guards the subtraction below: with 12 bytes or fewer, n - 12 would leave no key or wrap
    // around. The 12 bytes are an 8-byte header and a 4-byte length, so a 24-byte key makes n 36.
    ASSERT_GT(n, 12u);
    // PLAINTEXTKEYBLOB: the blob header, the key's length, then its bytes.
    const std::string key(blob + 12, n - 12);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned macLen = 0;
    // OpenSSL computes the reference value from the exported key bytes, independently of the
    // control.
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>("abc"), 3, mac,
         &macLen);
    const std::string expected = B64(std::string(reinterpret_cast<char*>(mac), macLen));
    EXPECT_EQ(Text(ctl_->MacData("abc", sha1.get())), expected);
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(expected.size()));
    EXPECT_EQ(ctl_->VerifyMacData("abc", expected.c_str(), kSha1), 0);
    EXPECT_EQ(ctl_->VerifyMacData("abd", expected.c_str(), kSha1), -6067);
    // An empty algorithm fails before any comparison, with -6002 and not the mismatch code -6067.
    EXPECT_EQ(ctl_->VerifyMacData("abc", expected.c_str(), ""), -6002);
    EXPECT_EQ(Message(), "摘要算法为空");
    EXPECT_EQ(Text(ctl_->MacData("abc", nullptr)), "");
    EXPECT_EQ(Message(), "摘要算法为空!");
}

// ---- Raw signatures ---------------------------------------------------------------------------------

TEST_F(ControlSignTest, RawSignaturesVerifyWithOpenSslOnceReversed) {
    const std::string sig = Text(ctl_->SignHash("abc", kSha1, ""));
    ASSERT_FALSE(sig.empty()) << Message();
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(sig.size()));
    std::string raw = Unb64(sig);
    // CryptoAPI gives an RSA signature with its least significant byte first, while OpenSSL
    // expects the most significant first, so the bytes are turned round before the check.
    std::string reversed(raw.rbegin(), raw.rend());
    vort::test::WriteFileBytes(dir_ / "sig.bin", reversed);
    vort::test::WriteFileBytes(dir_ / "abc.txt", "abc");
    const std::string cert = Pem(Ca().sign, "sign.pem");
    std::string out;
    // With -rawin, openssl hashes the file itself, so the check does not depend on a digest made
    // by the control.
    EXPECT_EQ(Openssl({"pkeyutl", "-verify", "-certin", "-inkey", cert, "-rawin", "-digest", "sha1", "-in",
                       (dir_ / "abc.txt").string(), "-sigfile", (dir_ / "sig.bin").string()},
                      &out),
              0)
        << out;
    // A counter-check with the text standing in as the signature: it shows that the command does
    // fail on a wrong one, so the success above means something.
    EXPECT_NE(Openssl({"pkeyutl", "-verify", "-certin", "-inkey", cert, "-rawin", "-digest", "sha1", "-in",
                       (dir_ / "abc.txt").string(), "-sigfile", (dir_ / "abc.txt").string()}),
              0);

    // A digest the page computed signs to the same bytes (PKCS#1 v1.5 is deterministic).
    EXPECT_EQ(Text(ctl_->SignFromHash(B64(Digest(EVP_sha1(), "abc")).c_str(), kSha1, "")), sig);
    EXPECT_EQ(ctl_->VerifySignFromHash(B64(Digest(EVP_sha1(), "abc")).c_str(), sig.c_str(), kSha1, 0), 0);
    EXPECT_EQ(ctl_->VerifySignHash("abc", sig.c_str(), kSha1, 0), 0);
    EXPECT_NE(ctl_->VerifySignHash("abd", sig.c_str(), kSha1, 0), 0);

    // 12 and -1 lie outside the index range, while 2 is a valid slot that holds no certificate;
    // hence the two different codes.
    const struct {
        long index;
        long code;
        const char* text;
    } slotCases[] = {{12, -6002, "输入证书索引值不在有效范围内"}, {-1, -6002, "输入证书索引值不在有效范围内"},
                 {2, -6038, "证书未初始化"}};
    for (const auto& s : slotCases) {
        EXPECT_EQ(ctl_->VerifySignHash("abc", sig.c_str(), kSha1, s.index), s.code) << s.index;
        EXPECT_EQ(Message(), s.text) << s.index;
        EXPECT_EQ(ctl_->VerifySignFromHash(B64(Digest(EVP_sha1(), "abc")).c_str(), sig.c_str(), kSha1, s.index), s.code)
            << s.index;
    }
}

TEST_F(ControlSignTest, APinGivenOnceIsKeptAndAWrongOneGivesTheProvidersCode) {
    ASSERT_TRUE(vort::test::ProvisionVendorToken("123456"));
    // Puts a token-held key in slot 0 in place of the one from SetUp, because the PIN steps need a
    // provider that checks PINs.
    Use(Ca().signAlone, 0, AT_SIGNATURE, vort::test::kVendorTokenProvider, "123456");
    const std::string first = Text(ctl_->SignHash("abc", kSha1, "123456"));
    ASSERT_FALSE(first.empty()) << Code() << " " << Message();
    EXPECT_EQ(Text(ctl_->GetUserPin()), "123456") << "kept as the user PIN";
    // Equal signatures can be demanded because the same key and digest give the same bytes each
    // time.
    EXPECT_EQ(Text(ctl_->SignHash("abc", kSha1, "")), first) << "the kept PIN is used";
    EXPECT_EQ(Text(ctl_->SignHash("abc", kSha1, "000000")), "");
    EXPECT_EQ(Code(), -6007);
    // The text carries the code twice: -6007 as an unsigned 32-bit number is 0xFFFFE889.
    EXPECT_EQ(Message(), "验证PIN码失败!  错误代码=-6007(0xFFFFE889)");
    EXPECT_EQ(Text(ctl_->GetUserPin()), "") << "the key refused it, so it is wiped";
}

TEST_F(ControlSignTest, TheCertificateIsCheckedBeforeItsKeyIsUsed) {
    // Valid from 30 days ago until yesterday, so the certificate ran out without ever being
    // malformed.
    CertSpec expired;
    expired.label = "expired-signer";
    expired.subject = {{"CN", "过期"}};
    expired.keyUsage = "critical,digitalSignature";
    expired.notBeforeDays = -30;
    expired.notAfterDays = -1;
    // Copied from the expired one, so only the label and the dates differ: it becomes valid in 10
    // days and ends after 300.
    CertSpec early = expired;
    early.label = "early-signer";
    early.notBeforeDays = 10;
    early.notAfterDays = 300;
    const struct {
        PkiEntity cert;
        long code;
        size_t boxes;
        const char* why;
    } cases[] = {
        {Ca().otherRoot, -6046, 1, "a root the engine does not trust: a box, no signature"},
        {Ca().Issue(expired, Ca().root), -6042, 1, "expired: a box, no signature"},
        {Ca().Issue(early, Ca().root), 0, 0, "not yet valid: signs"},
    };
    for (const auto& c : cases) {
        Use(c.cert, 0, AT_SIGNATURE);
        // A new scope for each case, so that boxes recorded for an earlier certificate are not
        // counted again.
        ScriptedUiScope ui;
        ui.AnswerButton(23);  // the box's one button
        const std::string sig = Text(ctl_->SignHash("abc", kSha1, ""));
        EXPECT_EQ(Code(), c.code) << c.why;
        EXPECT_EQ(sig.empty(), c.code != 0) << c.why;
        // Counted before the SignData call below, which checks the certificate again and may put
        // up a box of its own.
        EXPECT_EQ(ui.Shown().size(), c.boxes) << c.why;
        EXPECT_EQ(Text(ctl_->SignData("abc")).empty(), c.code != 0) << c.why;
    }
}

// ---- Signed messages --------------------------------------------------------------------------------

TEST_F(ControlSignTest, SignedMessagesPassOpenSslsCmsVerify) {
    const std::string cert = Pem(Ca().sign, "sign.pem");
    // SignData takes no options. The checks below pin its defaults: content and certificate
    // inside, an MD5 digest and no signed attributes.
    const std::string attached = Text(ctl_->SignData("abc"));
    ASSERT_FALSE(attached.empty()) << Message();
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(attached.size()));
    EXPECT_NE(attached.find("\r\n"), std::string::npos) << "Base64 in lines of 64 characters";
    vort::test::WriteFileBytes(dir_ / "attached.p7", Unb64(attached));
    std::string out;
    ASSERT_EQ(CmsVerify({"-inform", "DER", "-in", (dir_ / "attached.p7").string()}, &out),
              0);
    EXPECT_EQ(out, "abc");
    EXPECT_TRUE(SignedAttributes(Unb64(attached)).empty()) << "no signed attributes";
    ASSERT_EQ(Openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", (dir_ / "attached.p7").string()}, &out), 0);
    EXPECT_NE(out.find("algorithm: md5"), std::string::npos) << out;
    EXPECT_NE(out.find("certificates:"), std::string::npos) << "the signer certificate inside";

    // Both 1 and 7 add the signing time. The value 2 is not among them, since it selects the
    // time-stamp server, as a later test shows.
    for (long addTime : {1L, 7L}) {
        const std::string timed = Text(ctl_->SignDataEx("abc", kSha256, 1, 1, "", addTime, ""));
        std::vector<std::string> names = SignedAttributes(Unb64(timed));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"contentType", "messageDigest", "signingTime"})) << addTime;
    }

    // The third argument leaves out the certificate and the fourth the content, so openssl must be
    // given both from outside.
    const std::string detached = Text(ctl_->SignDataEx("abc", kSha1, 0, 0, "", 0, ""));
    vort::test::WriteFileBytes(dir_ / "detached.p7", Unb64(detached));
    vort::test::WriteFileBytes(dir_ / "abc.txt", "abc");
    EXPECT_EQ(CmsVerify({"-inform", "DER", "-in", (dir_ / "detached.p7").string(), "-content",
                       (dir_ / "abc.txt").string(), "-certfile", cert, "-out", "/dev/null"}),
              0);

    const struct {
        const std::string* message;
        const char* source;
        long code;
        const char* why;
    } verify[] = {
        {&attached, "abc", 0, "attached, same source"},
        {&attached, "abd", -6001, "attached, another source"},
        {&attached, "", 0, "attached, no source"},
        {&detached, "abc", -1, "detached without the signer certificate"},
    };
    // The message checked after the loop is that of the last row, so the detached case has to stay
    // at the end of the table.
    for (const auto& v : verify) EXPECT_EQ(ctl_->VerifySign(v.source, v.message->c_str()), v.code) << v.why;
    EXPECT_EQ(Message(), "没有受信任的签名者。") << "-1 leaves the engine's record";

    const std::string detachedWithCert = Text(ctl_->SignDataEx("abc", kSha1, 1, 0, "", 0, ""));
    EXPECT_EQ(ctl_->VerifySign("abc", detachedWithCert.c_str()), 0);
    // With the content detached, a wrong source breaks the signature itself and gives -1. An
    // attached message verifies first and then fails the comparison, with -6001.
    EXPECT_EQ(ctl_->VerifySign("xyz", detachedWithCert.c_str()), -1);

    // The signer's slot 6: filled by index -1, left by a slot index.
    CertFreeCertificateContext(E().UserCertSlots[6]);
    // Cleared after the free so that no stale pointer stays in the slot, and so that a non-null
    // value later proves that a call filled it.
    E().UserCertSlots[6] = nullptr;
    EXPECT_EQ(Text(ctl_->VerifySignEx("", attached.c_str(), 0)), "abc");
    EXPECT_EQ(E().UserCertSlots[6], nullptr);
    // For a detached message the text returned is the source that was passed in.
    EXPECT_EQ(Text(ctl_->VerifySignEx("abc", detachedWithCert.c_str(), -1)), "abc");
    ASSERT_NE(E().UserCertSlots[6], nullptr);
    // Compared byte for byte: the slot must hold the signer's whole certificate, not just one with
    // the same name.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(E().UserCertSlots[6]->pbCertEncoded),
                          E().UserCertSlots[6]->cbCertEncoded),
              std::string(Ca().sign.der.begin(), Ca().sign.der.end()));
    ctl_->SetOutputDataType(1);
    EXPECT_EQ(Text(ctl_->VerifySignEx("", attached.c_str(), -1)), "YWJj");
    ctl_->SetOutputDataType(0);
    // None of these indexes names a usable certificate. Unlike VerifySignHash, which answers -6002
    // for an index out of range, this method gives -6038 for all three.
    for (long index : {11L, -2L, 3L}) {
        EXPECT_EQ(Text(ctl_->VerifySignEx("abc", attached.c_str(), index)), "") << index;
        EXPECT_EQ(Code(), -6038) << index;
        EXPECT_EQ(Message(), "证书未初始化") << index;
    }
    EXPECT_EQ(Text(ctl_->VerifySignEx("abd", attached.c_str(), -1)), "");
    EXPECT_EQ(Message(), "返回数据与原文数据不一致");
    EXPECT_EQ(ctl_->VerifySign("abd", attached.c_str()), -6001);
    EXPECT_EQ(Message(), "返回数据与原文数据不一致!");
}

TEST_F(ControlSignTest, MessagesOpenSslMadeOpenHereWithTheirSignerAndTime) {
    const std::string cert = Pem(Ca().both, "both.pem");
    vort::test::WriteFileBytes(dir_ / "gbk.txt", std::string("GBK ") + kChineseGbk);
    ASSERT_EQ(Openssl({"cms", "-sign", "-nodetach", "-binary", "-md", "sha256", "-signer", cert, "-inkey", cert + ".key",
                       "-in", (dir_ / "gbk.txt").string(), "-outform", "DER", "-out", (dir_ / "m.p7").string()}),
              0);
    const std::string message = B64(vort::test::ReadFileBytes(dir_ / "m.p7"));
    EXPECT_EQ(Text(ctl_->VerifySignEx("", message.c_str(), -1)), std::string("GBK ") + kChineseGbk);
    EXPECT_EQ(Text(ctl_->ReturnSignerCertSN(message.c_str())), [] {
        // The INTEGER's content bytes (a leading zero kept), as OpenSSL encodes them.
        const unsigned char* p = Ca().both.der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(Ca().both.der.size()));
        // Starting from null makes i2d_ASN1_INTEGER allocate the buffer, which OPENSSL_free has to
        // release.
        unsigned char* enc = nullptr;
        const int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &enc);
        // Skips the tag byte and the length byte. One length byte is enough for content under 128
        // bytes, which a serial number stays well below.
        const std::string text = Hex(std::string(reinterpret_cast<char*>(enc) + 2, static_cast<size_t>(n - 2)));
        OPENSSL_free(enc);
        X509_free(x);
        return text;
    }()) << "upper-case hex, most significant byte first";

    // A signing time of 01:02:03 UTC (09:02:03 here) comes back as UTC.
    BIO* in = BIO_new_mem_buf("abc", 3);
    const unsigned char* p = Ca().both.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(Ca().both.der.size()));
    // CMS_PARTIAL keeps the message open, so that the signer and its time can be added before
    // CMS_final hashes the content and signs.
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, in, CMS_PARTIAL | CMS_BINARY);
    CMS_SignerInfo* si = CMS_add1_signer(cms, x, Ca().both.key.get(), EVP_sha256(), CMS_NOSMIMECAP);
    ASN1_TIME* t = ASN1_UTCTIME_new();
    ASN1_UTCTIME_set_string(t, "250304010203Z");
    // The time has to be in place before CMS_final, since OpenSSL puts in the current time when a
    // signer with attributes has none. The attribute takes a copy, so t is freed separately.
    CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, V_ASN1_UTCTIME, t, -1);
    ASSERT_EQ(CMS_final(cms, in, nullptr, CMS_BINARY), 1);
    unsigned char* der = nullptr;
    const int n = i2d_CMS_ContentInfo(cms, &der);
    const std::string timed = B64(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
    ASN1_UTCTIME_free(t);
    CMS_ContentInfo_free(cms);
    X509_free(x);
    BIO_free(in);
    // The text is not shifted to local time, which would read 09:02:03.
    EXPECT_EQ(Text(ctl_->ReturnSigningTime(timed.c_str())), "2025-03-04 01:02:03");

    // With -noattr the signer has no signed attributes and thus no signing time to return; the
    // result is empty and an error is recorded.
    ASSERT_EQ(Openssl({"cms", "-sign", "-nodetach", "-noattr", "-binary", "-signer", cert, "-inkey", cert + ".key", "-in",
                       (dir_ / "gbk.txt").string(), "-outform", "DER", "-out", (dir_ / "plain.p7").string()}),
              0);
    const std::string plain = B64(vort::test::ReadFileBytes(dir_ / "plain.p7"));
    EXPECT_EQ(Text(ctl_->ReturnSigningTime(plain.c_str())), "");
    EXPECT_NE(Code(), 0);
    EXPECT_EQ(Message(), "获得签名数据的签名时间失败");
}

TEST_F(ControlSignTest, TheTimeStampFormEmbedsATokenOverTheData) {
    using vort::test::TestTsa;
    // The token is made locally for the same three bytes that are signed below, because
    // SignMessage refuses one whose digest covers other data.
    const std::vector<uint8_t> token =
        TestTsa::TokenOf(TestTsa::Respond(TestTsa::RequestFor("abc"), vort::test::TsaCertificates::Get().tsa));
    ASSERT_FALSE(token.empty());
    std::uint32_t n = 0;
    // This form takes the finished token as bytes, so no time-stamp server is needed.
    const unsigned char* der = E().SignMessage(&n, reinterpret_cast<const unsigned char*>("abc"), 3, token.data(),
                                               static_cast<std::uint32_t>(token.size()), 0, 1, kSha1, nullptr, 0, "");
    ASSERT_NE(der, nullptr) << Message();
    const std::string message(reinterpret_cast<const char*>(der), n);
    vort::test::WriteFileBytes(dir_ / "ts.p7", message);
    ASSERT_EQ(CmsVerify({"-inform", "DER", "-in", (dir_ / "ts.p7").string(), "-out",
                       "/dev/null"}),
              0);
    // The token stands as the unsigned attribute, byte for byte.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(message.data());
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size()));
    ASSERT_NE(cms, nullptr);
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    // The 1 accepts only dotted numbers, so the lookup does not depend on OpenSSL's table of
    // names.
    ASN1_OBJECT* oid = OBJ_txt2obj("1.2.840.113549.1.9.16.2.14", 1);
    const int at = CMS_unsigned_get_attr_by_OBJ(si, oid, -1);
    ASSERT_GE(at, 0);
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, at), 0);
    // The token is itself a SEQUENCE, and the attribute keeps it in encoded form, which makes the
    // comparison byte for byte possible.
    ASSERT_EQ(value->type, V_ASN1_SEQUENCE);
    EXPECT_EQ(std::vector<uint8_t>(value->value.sequence->data, value->value.sequence->data + value->value.sequence->length),
              token);
    ASN1_OBJECT_free(oid);
    // Freed only after the comparison, since the signer and the attribute value point into the
    // message.
    CMS_ContentInfo_free(cms);
    // The signing time is the token's genTime.
    const unsigned char* tp = token.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &tp, static_cast<long>(token.size()));
    // The time information is decoded into an object of its own, which needs its own free beside
    // that of the PKCS7.
    TS_TST_INFO* info = PKCS7_to_TS_TST_INFO(p7);
    struct tm gen {};
    ASN1_TIME_to_tm(TS_TST_INFO_get_time(info), &gen);
    char expected[32];
    strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &gen);
    TS_TST_INFO_free(info);
    PKCS7_free(p7);
    EXPECT_EQ(Text(ctl_->ReturnSigningTime(B64(message).c_str())), expected);

    // A well-formed token over abd: it parses like the good one and differs in the data it vouches
    // for.
    const std::vector<uint8_t> other =
        TestTsa::TokenOf(TestTsa::Respond(TestTsa::RequestFor("abd"), vort::test::TsaCertificates::Get().tsa));
    EXPECT_EQ(E().SignMessage(&n, reinterpret_cast<const unsigned char*>("abc"), 3, other.data(),
                              static_cast<std::uint32_t>(other.size()), 0, 1, kSha1, nullptr, 0, ""),
              nullptr);
    EXPECT_NE(Code(), 0) << "a token over other data is refused";

    // Through the page: no time-stamp server, nothing signed and no PIN set.
    EXPECT_EQ(Text(ctl_->SignDataEx("abc", kSha1, 1, 1, "", 2, "654321")), "");
    EXPECT_EQ(Code(), -6001);
    EXPECT_EQ(Message(), "没有设置时间戳服务器地址");
    // The call failed on the missing server address before the PIN step, so the PIN 654321 was not
    // kept.
    EXPECT_EQ(Text(ctl_->GetUserPin()), "");
}

// ---- Bad input --------------------------------------------------------------------------------------

TEST_F(ControlSignTest, DamagedSignaturesAndMessagesNeverVerify) {
    const std::string raw = Text(ctl_->SignHash("abc", kSha1, ""));
    const std::string message = Text(ctl_->SignData("abc"));
    ASSERT_FALSE(raw.empty());
    ASSERT_FALSE(message.empty());
    const std::string digest = B64(Digest(EVP_sha1(), "abc"));
    // Every damaged form: cut at every length, not Base64, PEM lines, a flipped byte. A flip
    // inside a part that nothing signs (the carried certificate's own signature, say) may leave
    // a message that still verifies; everything else must fail.
    struct Damaged {
        std::string text;
        std::string why;
        // Tells whether this damage must be rejected, or may hit a part the signature does not
        // cover.
        bool mustFail;
    };
    auto damaged = [](const std::string& b64) {
        std::vector<Damaged> out;
        const std::string der = Unb64(b64);
        // Cuts at each length from 1 to 41, then in a DER of over 200 bytes at 48, 55 and so on,
        // which covers the outer headers closely without thousands of calls. The full length is
        // not reached, so each entry really is cut.
        for (size_t n = 1; n < der.size(); n += (der.size() > 200 && n > 40 ? 7 : 1))
            out.push_back({B64(der.substr(0, n)), "cut at " + std::to_string(n), true});
        // The step spreads at most 24 flips over the message: for 256 bytes it is 256 / 24 + 1 =
        // 11, giving positions 0, 11 and on to 253.
        for (size_t i = 0; i < der.size(); i += der.size() / 24 + 1) {
            std::string flipped = der;
            flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
            out.push_back({B64(flipped), "byte " + std::to_string(i) + " flipped", false});
        }
        for (size_t back = 1; back <= 8; ++back) {  // the signature value ends the message
            std::string flipped = der;
            flipped[der.size() - back] = static_cast<char>(flipped[der.size() - back] ^ 0x01);
            out.push_back({B64(flipped), "signature byte -" + std::to_string(back) + " flipped", true});
        }
        out.push_back({"!!not base64!!", "not Base64", true});
        // The Base64 inside the PEM lines is intact, so this shows that the armour itself is not
        // accepted.
        out.push_back({"-----BEGIN PKCS7-----\r\n" + b64 + "\r\n-----END PKCS7-----", "PEM lines", true});
        return out;
    };
    for (const Damaged& d : damaged(raw)) {
        const long a = ctl_->VerifySignHash("abc", d.text.c_str(), kSha1, 0);
        // The flag mustFail is not consulted here: a raw signature has no unsigned part, so any
        // change has to break it.
        EXPECT_NE(a, 0) << "raw " << d.why;
        // The value returned and the recorded ErrorCode must agree. This is read before the next
        // call, which records its own.
        EXPECT_EQ(Code(), a) << "raw " << d.why;
        EXPECT_NE(ctl_->VerifySignFromHash(digest.c_str(), d.text.c_str(), kSha1, 0), 0) << "raw " << d.why;
    }
    int failed = 0;
    for (const Damaged& d : damaged(message)) {
        const long v = ctl_->VerifySign("abc", d.text.c_str());
        if (d.mustFail) EXPECT_NE(v, 0) << "message " << d.why;
        // Emptied for each message, so a certificate found afterwards is the one this message put
        // there and not an earlier one's.
        CertFreeCertificateContext(E().UserCertSlots[6]);
        E().UserCertSlots[6] = nullptr;
        const std::string content = Text(ctl_->VerifySignEx("", d.text.c_str(), -1));
        if (v == 0) {
            // What still verifies is the signed text under the signer's own key.
            EXPECT_EQ(content, "abc") << "message " << d.why;
            ASSERT_NE(E().UserCertSlots[6], nullptr) << d.why;
            // The key is compared and not the whole certificate, because the flipped byte may lie
            // in the certificate the message carries.
            const CERT_PUBLIC_KEY_INFO& k = E().UserCertSlots[6]->pCertInfo->SubjectPublicKeyInfo;
            const std::string key(reinterpret_cast<const char*>(k.PublicKey.pbData), k.PublicKey.cbData);
            const std::string der(Ca().sign.der.begin(), Ca().sign.der.end());
            EXPECT_NE(der.find(key), std::string::npos) << "the signer's key " << d.why;
        } else {
            ++failed;
            EXPECT_EQ(content, "") << "message " << d.why;
        }
        // The serial number may or may not be readable, so the result is dropped; the call only
        // has to get through damaged input.
        Text(ctl_->ReturnSignerCertSN(d.text.c_str()));
        Text(ctl_->ReturnSigningTime(d.text.c_str()));
        // This holds for messages that still verify as well, since SignData puts in no signing
        // time.
        EXPECT_NE(Code(), 0) << "no signing time in a damaged message " << d.why;
    }
    // Shows that the rejecting branch was really taken and the loop did not pass on accepted
    // messages alone.
    EXPECT_GT(failed, 0);
    // Text that cannot be decoded gives a null string, checked here without Text so that null is
    // told from empty.
    EXPECT_EQ(ctl_->VerifySignEx("abc", "@@@", -1), nullptr);
    EXPECT_EQ(Code(), -6003);
    EXPECT_EQ(Message(), "数据转码失败");

    // An unknown hash algorithm stops before the key: the PIN step is never reached.
    for (int i = 0; i < 3; ++i) {
        // The three signing methods are given a PIN with the bad algorithm. The PIN must not show
        // up in UserPin afterwards, as it would once the key had accepted it.
        BSTR out = i == 0   ? ctl_->SignHash("abc", "1.2.3", "111111")
                   : i == 1 ? ctl_->SignFromHash(digest.c_str(), "1.2.3", "111111")
                            : ctl_->SignDataEx("abc", "1.2.3", 1, 1, "", 0, "111111");
        EXPECT_EQ(Text(out), "") << i;
        EXPECT_EQ(Code(), -6002) << i;
        EXPECT_EQ(Message(), "输入签名算法无效") << i;
        EXPECT_EQ(Text(ctl_->GetUserPin()), "") << i;
    }
    // An empty algorithm has a message of its own, different from the one for an unknown
    // algorithm.
    EXPECT_EQ(Text(ctl_->SignDataEx("abc", "", 1, 1, "", 0, "")), "");
    EXPECT_EQ(Message(), "输入算法参数为空!");
}

}  // namespace
