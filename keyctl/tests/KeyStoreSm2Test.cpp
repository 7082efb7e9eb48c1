// The KeyStore object with SM2 keys on the software SKF token: the driver chosen by the CSP name,
// the container found by either certificate, the PIN check with its dialog and message boxes,
// signatures checked with OpenSSL, verification in software, encryption for a certificate, and
// what reaches the log and the debug output.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "PinBlob.h"
#include "SM2Store.h"
#include "Sm2TokenFixture.h"
#include "testsupport/MachineRoot.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"
#include "vort/Clock.h"
#include "vort/ui/UiService.h"
#include "FileLogger.h"
#include "LogSwitches.h"

namespace {

using namespace keyctl_test;
using vort::ui::DialogAnswer;
using vort::ui::ScriptedUiScope;

// Keeps the texts of message boxes alone, in the order shown. Shown() also lists the PIN dialogs,
// so comparing the two tells an error box from a prompt.
std::vector<std::string> Boxes(const ScriptedUiScope& ui) {
    std::vector<std::string> out;
    for (const auto& r : ui.Shown())
        if (r.kind == vort::ui::kMessageBox) out.push_back(r.text);
    return out;
}

// Adds nothing to the base fixture; a class of its own gives these tests their suite name.
class KeyStoreSm2Test : public Sm2TokenTest {};

// The CSP name selects the driver file. A name without a known word fails with 0x20000001 before
// any library is loaded, while a known word whose file is absent fails with 0x20000002.
TEST_F(KeyStoreSm2Test, DriverChosenByTheCspNameWords) {
    MoreDrivers();
    struct Case {
        const char* csp;
        const char* driver;  // null: none of the four words
        const char* why;
    } cases[] = {
        {kCsp, "SKF_APP_VORT.dll", "the authority's own key"},
        {"HaiTai Cryptographic Service Provider", "SKFAPI20069.DLL", "HaiTai"},
        {"Longmai EnterSafe mToken CSP", "mtoken_gm3000.DLL", "Longmai comes before EnterSafe"},
        {"EnterSafe ePass3000GM CSP v1.0", "ShuttleCsp11_3000GM.dll", "EnterSafe alone"},
        {"Microsoft Enhanced Cryptographic Provider v1.0", nullptr, "no vendor word"},
        {"longmai", nullptr, "the words are matched as written"},
    };
    for (const Case& c : cases) {
        // A new store for each case, so that a module handle left by the previous case cannot pass
        // for this one's.
        keyctl::SM2Store store;
        LONG rv = store.Init(c.csp, B64(a1_.signDer));
        if (c.driver == nullptr) {
            EXPECT_EQ(rv, 0x20000001) << c.why;
            EXPECT_EQ(store.Wrapper()->m_hModule, nullptr) << "nothing loaded: " << c.why;
        } else {
            EXPECT_EQ(rv, 0) << c.why;
            EXPECT_EQ(store.DriverName(), c.driver) << c.why;
            EXPECT_NE(store.Wrapper()->m_hModule, nullptr) << c.why;
        }
    }
    // Takes the file away after the loop, because the Longmai case above needs it. The word is
    // still recognised, so the failure is now about loading and carries a different code.
    std::filesystem::remove(std::filesystem::path(SystemDir()) / "mtoken_gm3000.DLL");
    KeyStoreRef missing;
    EXPECT_EQ(missing.Init("Longmai", B64(a1_.signDer)), 0x20000002) << "the driver file is not there";
}

TEST_F(KeyStoreSm2Test, InitFindsTheContainerByEitherCertificate) {
    MoreKeys();
    struct Case {
        // Serves both as the argument of Init and as the expected GetCertBase64: the store hands
        // back the certificate it was opened with, even when that is the encryption one.
        std::string cert;
        // GetEncCert is expected to give the container's encryption certificate whichever of the
        // two certificates opened it.
        std::vector<uint8_t> enc;
        std::string sn;
        const char* why;
    } cases[] = {
        {B64(a1_.signDer), a1_.encDer, "SN-A", "signing certificate, first device"},
        {B64(a2_.encDer), a2_.encDer, "SN-A", "encryption certificate opens its container"},
        {B64(b2_.encDer), b2_.encDer, "SN-B", "second device, second container"},
    };
    for (const Case& c : cases) {
        KeyStoreRef ks;
        EXPECT_EQ(ks.Init(kCsp, c.cert), 0) << c.why;
        EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetEncCert(b); }), B64(c.enc)) << c.why;
        EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetKeySN(b); }), c.sn) << c.why;
        EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetCertBase64(b); }), c.cert) << c.why;
        // 7 is neither result, so a method that returned S_OK without writing would be noticed.
        // The value expected below is 1, not VARIANT_TRUE, which is -1.
        VARIANT_BOOL exists = 7;
        EXPECT_EQ(ks->KeyExist(&exists), S_OK);
        EXPECT_EQ(exists, 1) << c.why;
    }

    // Before Init: getters give nothing and KeyExist writes nothing.
    KeyStoreRef fresh;
    LONG valid = 7;
    EXPECT_EQ(fresh->IsValid(&valid), S_OK);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(fresh.GetSignData(), "");
    EXPECT_EQ(TextOf([&](BSTR* b) { return fresh->GetDecryptResult(b); }), "");
    EXPECT_EQ(TextOf([&](BSTR* b) { return fresh->GetKeySN(b); }), "");
    // Here the untouched 7 is the expected outcome: before Init the call succeeds but leaves the
    // caller's variable alone.
    VARIANT_BOOL untouched = 7;
    EXPECT_EQ(fresh->KeyExist(&untouched), S_OK);
    EXPECT_EQ(untouched, 7);
    // Failures of the object come back through the last argument while the HRESULT stays S_OK, so
    // both have to be checked.
    LONG v = -1;
    EXPECT_EQ(fresh->nativeSign(Arg("AAAA"), Arg("1.2.3"), &v), S_OK);
    EXPECT_EQ(v, 30001);
    // A null CSP name gets a code of its own, apart from the unknown-driver and
    // container-not-found codes.
    EXPECT_EQ(fresh->Init(nullptr, Arg("x"), &v), S_OK);
    EXPECT_EQ(v, 0x10000000);

    // With the keys pulled out: an open store's key is gone, and a new one finds nothing
    // (0x20000003) yet counts as initialised.
    KeyStoreRef open;
    // This store must be opened while the key is still present; removing the devices first would
    // test a failed Init instead.
    ASSERT_EQ(open.Init(kCsp, B64(a1_.signDer)), 0);
    SetPresent("keyA", false);
    SetPresent("keyB", false);
    VARIANT_BOOL gone = 7;
    // The same open store gives 0 once the device is absent, so KeyExist looks at the key again
    // and does not repeat what Init found.
    EXPECT_EQ(open->KeyExist(&gone), S_OK);
    EXPECT_EQ(gone, 0) << "the key no longer answers";
    KeyStoreRef none;
    EXPECT_EQ(none.Init(kCsp, B64(a1_.signDer)), 0x20000003);
    EXPECT_EQ(none->IsValid(&valid), S_OK);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(none.SignData("1"), 0x20000003) << "not logged in";
    // Contrast with the fresh object: the variable still holds 7 from there, and now 0 is written,
    // because the failed search left this store initialised.
    EXPECT_EQ(none->KeyExist(&untouched), S_OK);
    EXPECT_EQ(untouched, 0);
}

TEST_F(KeyStoreSm2Test, SetWorkPinProvesThePinAndShowsTheTriesLeft) {
    KeyStoreRef ks;
    ASSERT_EQ(ks.Init(kCsp, B64(a1_.signDer)), 0);
    ScriptedUiScope ui;
    // A wrong PIN: 0x20000004 after the driver's count of tries left.
    EXPECT_EQ(ks.SetWorkPin("000000"), 0x20000004);
    // The box says that only two tries are left. The number comes from the key, so this expects a
    // full count before the wrong PIN above.
    EXPECT_EQ(Boxes(ui), std::vector<std::string>{"密码错误！仅剩余2次！"});
    // An empty PIN asks at once; Cancel fails the same way and spends no try.
    ui.Answer(DialogAnswer::Cancelled());
    EXPECT_EQ(ks.SetWorkPin(""), 0x20000004);
    // Two entries in total, the earlier error box and this dialog. A PIN tried after Cancel would
    // have added another error box.
    ASSERT_EQ(ui.Shown().size(), 2u);
    EXPECT_EQ(ui.Shown()[1].caption, "请输入PIN码");
    // The PIN typed in the dialog is the one used from then on.
    ui.AnswerText(kPin);
    EXPECT_EQ(ks.SetWorkPin(""), 0);
    // SetWorkPin proves a PIN by signing the text "1" with it, and that signature stays readable
    // through GetSignData until the next signing call replaces it.
    EXPECT_TRUE(Verifies(a1_.signDer, Bytes("1"), ks.GetSignData())) << "the proving signature is over \"1\"";
    ASSERT_EQ(ui.Shown().size(), 3u);
    // A right PIN given by the page: the next signatures ask nothing.
    EXPECT_EQ(ks.SetWorkPin(kPin), 0);
    // Text outside ASCII makes the encoding visible: signing its UTF-8 bytes would give a
    // signature that fails the check against the ToAnsi bytes below.
    EXPECT_EQ(ks.SignData("第二份"), 0);
    EXPECT_TRUE(Verifies(a1_.signDer, Bytes(vort::ui::ToAnsi("第二份")), ks.GetSignData()))
        << "the text is signed in the system code page";
    LONG v = -1;
    // Control characters show that the Base64 variant signs the decoded bytes as they are, with no
    // text conversion in between.
    const std::string data = "binary\x01\x02";
    EXPECT_EQ(ks->SignDataBase64(Arg(B64(data)), &v), S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(Verifies(a1_.signDer, Bytes(data), ks.GetSignData()));
    EXPECT_EQ(ks->SignDataEx(Arg(B64(std::string("ex"))), &v), S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(Verifies(a1_.signDer, Bytes("ex"), ks.GetSignData()));
    // The count has stood at 3 since the dialog was answered, which covers SetWorkPin with the
    // right PIN and the three signatures after it.
    EXPECT_EQ(ui.Shown().size(), 3u) << "nothing asked after the right PIN";
    EXPECT_EQ(ks->SignDataOpt(Arg("x"), 0, &v), S_OK);
    EXPECT_EQ(v, 0) << "no raw SHA-1 signature for SM2 keys";
    // The signature over "ex" is still held at this point, so the empty result below shows that it
    // was dropped and does not linger as if nativeSign had made it.
    EXPECT_EQ(ks->nativeSign(Arg("AAAA"), Arg("1.2"), &v), S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(ks.GetSignData(), "") << "nativeSign clears the SM2 signature";
}

// Nothing of the PIN reaches keyctl's log or the debug output, while both are on.
TEST_F(KeyStoreSm2Test, NoPinInTheLogOrTheDebugOutput) {
    const std::string log = (root() / "keyctl.log").string();
    ASSERT_NO_FATAL_FAILURE(SetLogFile(log));
    ASSERT_NO_FATAL_FAILURE(EnableDebugOutput());
    // The logger is one shared instance, so its switch is read again after the log file is set,
    // and once more after it is cleared; otherwise it would go on with the earlier setting.
    keyctl::FileLogger::Instance().ReadSwitch();

    {
        // The inner block ends the store's life before the files are read, so lines written while
        // it is being destroyed are searched too.
        KeyStoreRef ks;
        ScriptedUiScope ui;
        ASSERT_EQ(ks.Init(kCsp, B64(a1_.signDer)), 0);
        // A wrong PIN of eight characters, unlike the right one, goes through the refusal path;
        // its text is searched for later as well.
        EXPECT_EQ(ks.SetWorkPin("87654321"), 0x20000004);
        // No PIN is held after the refusal, so SignData asks and takes this answer. Together with
        // the SetWorkPin calls this covers PINs from the page and from the dialog.
        ui.AnswerText(kPin);
        EXPECT_EQ(ks.SignData("abc"), 0);
        EXPECT_EQ(ks.SetWorkPin(kPin), 0);
    }
    ClearLogFile();
    keyctl::FileLogger::Instance().ReadSwitch();

    const std::string logText = vort::test::ReadFileBytes(log);
    const std::string sink = vort::test::ReadFileBytes(root() / "debug" / "OutputDebugString.log");
    // These positive checks come first because the absence of a PIN proves something only if the
    // log and the debug output were really written.
    EXPECT_NE(logText.find("SM2Store SignData"), std::string::npos);
    // The spelling is that of the logged text; the search has to match it letter for letter.
    EXPECT_NE(logText.find("KeySore-Init"), std::string::npos);
    EXPECT_NE(sink.find("SKF_DigestFinal success...\n"), std::string::npos) << "the driver's lines go to the debug output";
    for (const char* pin : {kPin, "87654321"}) {
        EXPECT_EQ(logText.find(pin), std::string::npos) << pin;
        EXPECT_EQ(sink.find(pin), std::string::npos) << pin;
    }
}

TEST_F(KeyStoreSm2Test, VerifyDataInSoftwareWithTheGivenCertificate) {
    sk::PkeyPtr key = CaKey();
    ASSERT_TRUE(key);
    const std::string text = "报文 text";
    // VerifyData turns the text into the system code page before checking, so the reference
    // signature is made over the same bytes.
    const std::string ansi = vort::ui::ToAnsi(text);
    std::vector<uint8_t> rs;
    ASSERT_TRUE(sk::OpenSslSign(key.get(), Bytes(ansi), rs));
    const std::string sig = B64(rs);
    std::vector<uint8_t> otherRs;
    ASSERT_TRUE(sk::OpenSslSign(key.get(), Bytes("other"), otherRs));
    const std::string ca = CaCertB64();
    struct Case {
        std::string text, sig;
        // opt chooses how the text is read: 0 takes its characters, 2 decodes it as Base64. The
        // expected value is the code in the result argument; the HRESULT is S_OK in all five
        // cases.
        LONG opt, expected;
        const char* why;
    } cases[] = {
        {text, sig, 0, 0, "characters of the text"},
        {B64(ansi), sig, 2, 0, "opt 2: the text is Base64 of the data"},
        {text, B64(otherRs), 0, 0x4000000e, "a signature of other data"},
        {B64(ansi), sig, 0, 0x4000000e, "opt 0 does not decode"},
        {text, B64(std::vector<uint8_t>(rs.begin(), rs.begin() + 63)), 0, 0x4000000e, "63 bytes verify nothing"},
    };
    // Records the pauses asked for, so their length can be checked by sum without depending on
    // measured time.
    vort::ScopedShortSleep pauses;
    KeyStoreRef ks;  // verification needs no Init: it uses the certificate given
    for (const Case& c : cases) {
        LONG v = -1;
        EXPECT_EQ(ks->VerifyData(Arg(c.text), Arg(c.sig), Arg(ca), c.opt, &v), S_OK) << c.why;
        EXPECT_EQ(v, c.expected) << c.why;
    }
    // Five cases give 500 ms. This stands before the call with the bad certificate, so that call
    // cannot affect the sum.
    EXPECT_EQ(pauses.RequestedMs(), 100u * (sizeof cases / sizeof cases[0])) << "100 ms before each verification";
    LONG v = -5;
    // Unlike a signature that does not match, a certificate text that is refused shows in the
    // HRESULT, and the result argument keeps the caller's -5.
    EXPECT_EQ(ks->VerifyData(Arg(text), Arg(sig), Arg("bm90IGEgY2VydA=="), 0, &v), S_FALSE);
    EXPECT_EQ(v, -5) << "no result when the Cert object does not take the text";
}

// DER signature of OpenSSL whose r takes the given number of content bytes.
std::vector<uint8_t> DerSignatureWithRLength(EVP_PKEY* key, const std::vector<uint8_t>& msg, int rLength) {
    // Each signature uses a fresh random number, so repeating gives r of varying length. About
    // half have 32 content bytes and half 33, where the top bit is set and DER adds a zero. 31
    // bytes needs nine leading zero bits, about one in 512, or some 39 hits in 20000 tries.
    for (int i = 0; i < 20000; ++i) {
        EVP_MD_CTX* mctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        // The signer's ID is hashed into the SM2 digest, so the verifying side must use the same
        // one. It is set before DigestSignInit, which works with the attached key context.
        EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
        EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
        // Two INTEGERs of at most 33 bytes with their headers make 70 bytes, plus 2 for the
        // SEQUENCE header: 72 at most.
        uint8_t der[80];
        size_t n = sizeof der;
        bool ok = EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                  EVP_DigestSign(mctx, der, &n, msg.data(), msg.size()) == 1;
        EVP_MD_CTX_free(mctx);
        // A key context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's, so freeing the
        // digest context does not free it.
        EVP_PKEY_CTX_free(pctx);
        // The content is under 128 bytes, so the SEQUENCE length takes one byte: der[0] and der[1]
        // are its header, der[2] the INTEGER tag and der[3] the length of r.
        if (ok && der[3] == rLength) return std::vector<uint8_t>(der, der + n);
    }
    // Empty when no signature of that length turned up or signing failed; the caller must check
    // before indexing into it.
    return {};
}

TEST_F(KeyStoreSm2Test, SM2VerifyDataB64DecodesTheDerSignatureWithinBounds) {
    sk::PkeyPtr key = CaKey();
    ASSERT_TRUE(key);
    const std::string ca = CaCertB64();
    const std::vector<uint8_t> abc = Bytes("abc");
    std::vector<uint8_t> r32 = DerSignatureWithRLength(key.get(), abc, 32);
    std::vector<uint8_t> r33 = DerSignatureWithRLength(key.get(), abc, 33);
    std::vector<uint8_t> r31 = DerSignatureWithRLength(key.get(), abc, 31);
    // The altered copies below index into r32 and shorten it, so an empty vector has to stop the
    // test here.
    ASSERT_FALSE(r32.empty() || r33.empty() || r31.empty());
    std::vector<uint8_t> trailing = r32;
    trailing.push_back(0);
    // The SEQUENCE length still counts the byte removed here, so the header promises one byte more
    // than there is.
    std::vector<uint8_t> cut(r32.begin(), r32.end() - 1);
    std::vector<uint8_t> longLength = r32;
    // 0x60 is 96, while the whole SEQUENCE has at most 70 bytes of content. A decoder that trusted
    // this length would read past the buffer.
    longLength[3] = 0x60;  // r claims more than the SEQUENCE holds
    struct Case {
        std::string data;
        // A count of characters to take from the data, so 3 makes "abcdef" into "abc"; -1 means
        // instead that the whole text is Base64.
        LONG length;
        std::string sig, cert;
        // Two kinds of failure: 0x2000000e when an argument is not Base64 at all, 0x20000009 when
        // everything decodes but the signature or certificate is malformed or does not match.
        LONG expected;
        const char* why;
    } cases[] = {
        {"abcdef", 3, B64(r32), ca, 0, "r of 32 bytes over the first three characters"},
        {"abcdef", 3, B64(r33), ca, 0, "r of 33 bytes (leading zero)"},
        {"abcdef", 3, B64(r31), ca, 0, "r of 31 bytes, left-padded"},
        {B64(abc), -1, B64(r31), ca, 0, "-1: the data is Base64"},
        {"abc", 99, B64(r33), ca, 0, "a length beyond the text counts as the text"},
        {"abcdef", 6, B64(r32), ca, 0x20000009, "other data"},
        {"abc", 3, B64(trailing), ca, 0x20000009, "bytes after the SEQUENCE"},
        {"abc", 3, B64(cut), ca, 0x20000009, "cut short"},
        {"abc", 3, B64(longLength), ca, 0x20000009, "an INTEGER longer than its SEQUENCE"},
        {"abc", 3, B64(std::vector<uint8_t>(64, 1)), ca, 0x20000009, "raw r ‖ s is not DER"},
        {"abc", 3, B64(r32), B64(std::string("not a certificate")), 0x20000009, "not a certificate"},
        {"abc", 3, "%%%", ca, 0x2000000e, "signature not Base64"},
        {"abc", 3, B64(r32), "证书", 0x2000000e, "certificate not Base64"},
        {"*abc*", -1, B64(r32), ca, 0x2000000e, "data not Base64"},
    };
    KeyStoreRef ks;
    for (const Case& c : cases) {
        LONG v = -1;
        EXPECT_EQ(ks->SM2VerifyDataB64(Arg(c.data), c.length, Arg(c.sig), Arg(c.cert), &v), S_OK) << c.why;
        EXPECT_EQ(v, c.expected) << c.why;
    }
    LONG v = -1;
    // A null text is reported like one that cannot be decoded, even with a length that asks for
    // plain characters.
    EXPECT_EQ(ks->SM2VerifyDataB64(nullptr, 3, Arg(B64(r32)), Arg(ca), &v), S_OK);
    EXPECT_EQ(v, 0x2000000e) << "a missing text";
}

TEST_F(KeyStoreSm2Test, ExtEncDataByPubkeyEncryptsOnTheKeyForOpenSsl) {
    KeyStoreRef ks;
    ASSERT_EQ(ks.Init(kCsp, B64(a1_.signDer)), 0);
    sk::PkeyPtr key = CaKey();
    std::vector<uint8_t> value(40);
    // The factor 7 is odd, so the 40 values differ from each other even after wrapping at 256, and
    // a shifted or partly copied result would show.
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string input = B64(value);
    LONG v = -1;
    EXPECT_EQ(ks->ExtEncDataByPubkey(Arg(input), Arg(CaCertB64()), static_cast<LONG>(input.size()), &v), S_OK);
    ASSERT_EQ(v, 0);
    std::vector<uint8_t> blob = Unb64(TextOf([&](BSTR* b) { return ks->GetExtEncResult(b); }));
    // Guards the indexing below: the length field ends at byte 163 and at least the closing byte
    // must follow.
    ASSERT_GE(blob.size(), 165u);
    // CipherLen is little-endian after 64 bytes of x, 64 of y and 32 of hash. The cipher starts at
    // 164 and one zero byte closes the blob, so 32 bytes of cipher make 197 in all.
    uint32_t cipherLen = blob[160] | blob[161] << 8 | blob[162] << 16 | static_cast<uint32_t>(blob[163]) << 24;
    EXPECT_EQ(cipherLen, 32u);
    EXPECT_EQ(blob.size(), 165u + cipherLen);
    EXPECT_EQ(blob.back(), 0);
    std::vector<uint8_t> plain;
    // Decrypting with the private key that belongs to the certificate shows that the blob is real
    // SM2 output, not just rightly laid out.
    ASSERT_TRUE(sk::OpenSslDecrypt(key.get(), sk::BlobToOpenSslCipher(reinterpret_cast<const ECCCIPHERBLOB*>(blob.data())),
                                   plain));
    EXPECT_EQ(plain, std::vector<uint8_t>(value.begin(), value.begin() + 32)) << "exactly the first 32 bytes";

    // 31 bytes: refused without reading past them (the sanitizer watches the decoded buffer).
    const std::string short31 = B64(std::vector<uint8_t>(value.begin(), value.begin() + 31));
    EXPECT_EQ(ks->ExtEncDataByPubkey(Arg(short31), Arg(CaCertB64()), static_cast<LONG>(short31.size()), &v), S_OK);
    EXPECT_EQ(v, 0x2000000e);
    // inputLen counts characters: the first 44 of a longer text are the 32 bytes.
    EXPECT_EQ(ks->ExtEncDataByPubkey(Arg(input), Arg(CaCertB64()), 40, &v), S_OK);
    EXPECT_EQ(v, 0x2000000e) << "40 characters decode to 30 bytes";
    EXPECT_EQ(ks->ExtEncDataByPubkey(Arg(input), Arg("!!!"), static_cast<LONG>(input.size()), &v), S_OK);
    EXPECT_EQ(v, 8194) << "a certificate that decodes to nothing";
    EXPECT_EQ(ks->ExtEncDataByPubkey(Arg(input), Arg(B64(std::string("no cert"))), static_cast<LONG>(input.size()), &v),
              S_OK);
    EXPECT_EQ(v, 8195);
    // The first call stored a result, so an empty text here shows that a later failure clears it
    // and a page cannot take the old blob for a new one.
    EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetExtEncResult(b); }), "") << "nothing kept after a failure";
}

TEST_F(KeyStoreSm2Test, DecryptOnTheKeyWithinTheResultArea) {
    KeyStoreRef ks;
    // Opened by the encryption certificate this time; its public key is also the one that the test
    // data is encrypted for.
    ASSERT_EQ(ks.Init(kCsp, B64(a1_.encDer)), 0);
    ASSERT_EQ(ks.SetWorkPin(kPin), 0);
    const unsigned char* p = a1_.encDer.data();
    sk::X509Ptr enc(d2i_X509(nullptr, &p, static_cast<long>(a1_.encDer.size())));
    // Encrypts with OpenSSL for the key's encryption certificate and rearranges the DER result
    // into the fixed layout the driver expects.
    auto blobFor = [&](const std::vector<uint8_t>& plain) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, X509_get0_pubkey(enc.get()), nullptr);
        // 200 bytes beyond the plain text leave room for the two coordinates, the hash and the DER
        // headers.
        std::vector<uint8_t> der(plain.size() + 200);
        size_t n = der.size();
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_encrypt(ctx, der.data(), &n, plain.data(), plain.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        der.resize(n);
        // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 } into the key's blob.
        const unsigned char* q = der.data();
        long len;
        int tag, cls;
        // Steps over the SEQUENCE header only, leaving q at the first INTEGER. In the loop the
        // bound is the rest of the buffer from q, and q then moves past each element's content.
        ASN1_get_object(&q, &len, &tag, &cls, static_cast<long>(der.size()));
        std::vector<std::vector<uint8_t>> parts;
        for (int i = 0; i < 4; ++i) {
            const unsigned char* start = q;
            ASN1_get_object(&q, &len, &tag, &cls, static_cast<long>(der.data() + der.size() - q));
            (void)start;
            parts.emplace_back(q, q + len);
            q += len;
        }
        // DER puts a zero before a coordinate whose top bit is set, making 33 bytes; dropping it
        // brings both back to 32 at most.
        for (int i = 0; i < 2; ++i)
            while (parts[static_cast<size_t>(i)].size() > 32) parts[static_cast<size_t>(i)].erase(parts[static_cast<size_t>(i)].begin());
        std::vector<uint8_t> blob(164 + parts[3].size() + 1, 0);
        // Coordinates are right-aligned in 64-byte fields: 32 bytes fill 32 to 63, and a shorter
        // one of 31 bytes starts at 33 with zeros before it.
        std::copy(parts[0].begin(), parts[0].end(), blob.begin() + 64 - static_cast<long>(parts[0].size()));
        std::copy(parts[1].begin(), parts[1].end(), blob.begin() + 128 - static_cast<long>(parts[1].size()));
        std::copy(parts[2].begin(), parts[2].end(), blob.begin() + 128);
        const uint32_t c = static_cast<uint32_t>(parts[3].size());
        // CipherLen in little-endian order at 160: a cipher of 32 bytes gives 20 00 00 00 in hex.
        for (int i = 0; i < 4; ++i) blob[static_cast<size_t>(160 + i)] = static_cast<uint8_t>(c >> (8 * i));
        std::copy(parts[3].begin(), parts[3].end(), blob.begin() + 164);
        return blob;
    };
    const std::vector<uint8_t> key32(32, 0x5a);
    LONG v = -1;
    EXPECT_EQ(ks->SM2DecryptASym(Arg(B64(blobFor(key32))), &v), S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetDecB64(b); }), B64(key32));
    // DecryptASym leaves its result for GetDecryptResult, whereas SM2DecryptASym above is read
    // through GetDecB64. 384 bytes is the largest plain text the area takes.
    EXPECT_EQ(ks->DecryptASym(Arg(B64(blobFor(std::vector<uint8_t>(384, 1)))), &v), S_OK);
    EXPECT_EQ(v, 0) << "384 bytes fill the area";
    EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetDecryptResult(b); }), B64(std::vector<uint8_t>(384, 1)));
    // One byte over the limit, with a different fill value, so that even a partial overwrite of
    // the earlier result would be seen.
    EXPECT_EQ(ks->DecryptASym(Arg(B64(blobFor(std::vector<uint8_t>(385, 2)))), &v), S_OK);
    EXPECT_EQ(v, -1) << "385 bytes do not fit";
    EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetDecryptResult(b); }), B64(std::vector<uint8_t>(384, 1)))
        << "the earlier result stays";
    std::vector<uint8_t> lying = blobFor(key32);
    // The true length is 32 and becomes 255, in a blob of 197 bytes. Such a length has to be
    // refused, not followed.
    lying[160] = 0xff;  // CipherLen beyond the blob
    EXPECT_EQ(ks->SM2DecryptASym(Arg(B64(lying)), &v), S_OK);
    EXPECT_EQ(v, -1);
}

// The replayable PIN blob: opened by a new object on the same key it spares the dialog; altered,
// sealed under another key, dated ahead or expired it is refused and the PIN stays as it was.
TEST_F(KeyStoreSm2Test, PasswordEncodeRestoresThePinOnlyFromAFreshUnalteredBlob) {
    // Starts before the blob is sealed, so that its issue time and the offsets set later belong to
    // the same clock.
    vort::ScopedSimulatedClock clock;
    std::string blob;
    {
        // This store is gone before the blob is used, so a PIN found later can have come only from
        // the blob.
        KeyStoreRef ks;
        ASSERT_EQ(ks.Init(kCsp, B64(a1_.signDer)), 0);
        EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetPasswordEncode(b); }), "") << "no PIN held yet";
        ASSERT_EQ(ks.SetWorkPin(kPin), 0);
        blob = TextOf([&](BSTR* b) { return ks->GetPasswordEncode(b); });
    }
    ASSERT_FALSE(blob.empty());
    const std::vector<uint8_t> raw = Unb64(blob);
    EXPECT_EQ(std::search(raw.begin(), raw.end(), kPin, kPin + 8), raw.end()) << "no plain PIN in the blob";

    auto Asked = [](LONG rv, size_t dialogs) { return std::make_pair(rv, dialogs); };
    // Tells whether a blob was accepted: (0, 0) means the signature was made without asking,
    // (0x20000004, 1) that no PIN was restored and the dialog ended as cancelled.
    auto asksAfter = [&](const std::string& given) {
        KeyStoreRef ks;
        EXPECT_EQ(ks.Init(kCsp, B64(a1_.signDer)), 0);
        ks->SetPasswordEncode(Arg(given));
        ScriptedUiScope ui;  // nothing answered: a dialog ends as cancelled
        LONG rv = ks.SignData("x");
        return std::make_pair(rv, ui.Shown().size());
    };
    EXPECT_EQ(asksAfter(blob), Asked(0, 0)) << "the PIN came back";

    std::vector<uint8_t> altered = raw;
    // One flipped bit in the middle is enough, as CryptProtectData protects the integrity of its
    // output as well as hiding it.
    altered[altered.size() / 2] ^= 1;
    EXPECT_EQ(asksAfter(B64(altered)), Asked(0x20000004, 1)) << "altered";
    EXPECT_EQ(asksAfter("not a blob"), Asked(0x20000004, 1)) << "not Base64 of a blob";

    // Protected by this user in the same layout (issue time, then the PIN) but for another purpose:
    // only the blob's description sets it apart, and the control's own description is what opens.
    auto protectedFor = [](const char16_t* description) {
        FILETIME ft{};
        GetSystemTimeAsFileTime(&ft);
        const uint64_t now = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        std::vector<BYTE> plain;
        // The time goes in as eight little-endian bytes, in FILETIME units of 100 ns, directly
        // followed by the eight characters of the PIN.
        for (int i = 0; i < 8; ++i) plain.push_back(static_cast<BYTE>(now >> (8 * i)));
        plain.insert(plain.end(), kPin, kPin + 8);
        DATA_BLOB in{static_cast<DWORD>(plain.size()), plain.data()}, out{};
        EXPECT_TRUE(CryptProtectData(&in, description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
        std::string text = B64(std::vector<uint8_t>(out.pbData, out.pbData + out.cbData));
        // The output buffer was allocated by CryptProtectData and has to be freed with LocalFree,
        // after its bytes have been copied into the text.
        LocalFree(out.pbData);
        return text;
    };
    const struct {
        const char16_t* description;
        std::pair<LONG, size_t> asked;
        const char* why;
    } purposes[] = {
        {u"keyctl PIN", Asked(0, 0), "the control's own purpose"},
        {u"keyctl PIN (old)", Asked(0x20000004, 1), "another description"},
        {u"", Asked(0x20000004, 1), "an empty description"},
        {nullptr, Asked(0x20000004, 1), "no description"},
    };
    // The first row is the control for the others: it proves that the layout built here is
    // accepted, so the refusals come from the description alone.
    for (const auto& p : purposes) EXPECT_EQ(asksAfter(protectedFor(p.description)), p.asked) << p.why;

    // Older than the lifetime (8 hours by default, here set to one hour), or dated ahead.
    const int64_t hour = 36000000000LL;
    // An hour is 3600 s of 10,000,000 ticks. The offset is eight hours and 600 s, ten minutes past
    // the default lifetime.
    vort::SetClockOffset(8 * hour + 600 * 10000000LL);
    EXPECT_EQ(asksAfter(blob), Asked(0x20000004, 1)) << "expired";
    vort::SetClockOffset(7 * hour);
    EXPECT_EQ(asksAfter(blob), Asked(0, 0)) << "within the default lifetime";
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Vort\\keyctl", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    // In seconds, so one hour. The clock still stands seven hours on and the same blob was
    // accepted a moment ago: the setting counts when a blob is opened, not when it is sealed.
    DWORD lifetime = 3600;
    RegSetValueExA(k, "PinBlobLifetime", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&lifetime), sizeof lifetime);
    RegCloseKey(k);
    EXPECT_EQ(asksAfter(blob), Asked(0x20000004, 1)) << "older than the setting";
    // One hour back puts the issue time in the future. Age alone would not refuse it, so this
    // needs a check of its own.
    vort::SetClockOffset(-hour);
    EXPECT_EQ(asksAfter(blob), Asked(0x20000004, 1)) << "dated in the future";
    // Back to the present, where the blob is fresh even under the one-hour setting; the next
    // refusal can then be due only to the missing key.
    vort::SetClockOffset(0);

    // Sealed under another user's key.
    std::filesystem::path key;
    for (const auto& f : std::filesystem::recursive_directory_iterator(root()))
        if (f.path().filename() == "UserKey") key = f.path();
    ASSERT_FALSE(key.empty());
    // Moved away last among the blob checks, since the earlier ones need this key to open what was
    // sealed with it.
    std::filesystem::rename(key, key.string() + ".aside");
    EXPECT_EQ(asksAfter(blob), Asked(0x20000004, 1)) << "another user's key";

    // A refused blob leaves the PIN that was set.
    KeyStoreRef ks;
    ASSERT_EQ(ks.Init(kCsp, B64(a1_.signDer)), 0);
    ASSERT_EQ(ks.SetWorkPin(kPin), 0);
    // The refused blob arrives after a proven PIN. The signature below, made without a dialog,
    // shows that the PIN was neither cleared nor replaced.
    ks->SetPasswordEncode(Arg(B64(altered)));
    ScriptedUiScope ui;
    EXPECT_EQ(ks.SignData("y"), 0);
    EXPECT_EQ(ui.Shown().size(), 0u);
}

// A PIN the key refused is never kept: neither the working PIN nor the sealed copy a page can take
// away holds it, whether the page typed it, the dialog gave it or a restored blob brought it; the
// next operation asks in the dialog instead of spending another try on it.
TEST_F(KeyStoreSm2Test, ARefusedPinIsNeitherKeptNorSealed) {
    constexpr const char* kWrong = "000000";
    struct Case {
        const char* why;
        // A plain function pointer, which the lambdas convert to because they capture nothing;
        // kWrong is constexpr, so they can use it all the same.
        LONG (*refuse)(KeyStoreRef& ks, ScriptedUiScope& ui);
    } cases[] = {
        {"typed by the page", [](KeyStoreRef& ks, ScriptedUiScope&) { return ks.SetWorkPin(kWrong); }},
        {"typed in the dialog",
         [](KeyStoreRef& ks, ScriptedUiScope& ui) {
             // The answer must be queued before the empty PIN opens the dialog, or the dialog
             // would end as cancelled and no PIN would reach the key.
             ui.AnswerText(kWrong);
             return ks.SetWorkPin("");
         }},
        {"restored from a blob",
         [](KeyStoreRef& ks, ScriptedUiScope&) {
             // Properly sealed, so the blob itself is accepted and the PIN is refused by the key.
             // That happens at the signature, the first time the restored PIN is used.
             ks->SetPasswordEncode(Arg(keyctl::SealPinBlob(kWrong)));
             return ks.SignData("x");
         }},
    };
    for (const Case& c : cases) {
        KeyStoreRef ks;
        ASSERT_EQ(ks.Init(kCsp, B64(a1_.signDer)), 0) << c.why;
        ScriptedUiScope ui;
        // A right PIN held first, so that the key's count of tries starts full.
        ASSERT_EQ(ks.SetWorkPin(kPin), 0) << c.why;
        // A sealed copy exists before the refusal, so the empty one afterwards shows that the
        // refusal removed it.
        ASSERT_FALSE(TextOf([&](BSTR* b) { return ks->GetPasswordEncode(b); }).empty()) << c.why;

        EXPECT_EQ(c.refuse(ks, ui), 0x20000004) << c.why;
        // Exactly one box with two tries left: each of the three ways costs a single try, with no
        // silent repeat.
        EXPECT_EQ(Boxes(ui), std::vector<std::string>{"密码错误！仅剩余2次！"}) << c.why;
        EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetPasswordEncode(b); }), "") << c.why << ": no blob of the wrong PIN";

        // The count so far depends on the case, as the dialog way has shown a dialog besides the
        // box, so the next check is relative to it.
        const size_t shown = ui.Shown().size();
        EXPECT_EQ(ks.SignData("y"), 0x20000004) << c.why << ": the dialog, unanswered, is cancelled";
        ASSERT_EQ(ui.Shown().size(), shown + 1) << c.why;
        EXPECT_EQ(ui.Shown().back().caption, "请输入PIN码") << c.why;
        // Still the one box from the refusal: had the wrong PIN been kept and tried again, a
        // second would have appeared.
        EXPECT_EQ(Boxes(ui).size(), 1u) << c.why << ": no try spent";
    }
}

}  // namespace
