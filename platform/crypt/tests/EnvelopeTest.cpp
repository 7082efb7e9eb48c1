// Enveloped messages against OpenSSL (what we envelope opens with `openssl cms -decrypt`, what
// OpenSSL envelopes opens with ours), recipient lookup in stores, and chains from "ROOT"/"CA".
#include <windows.h>
#include <wincrypt.h>

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using vort::test::PkiEntity;
using vort::test::RunProgram;
using vort::test::TestPki;

namespace {

using Bytes = std::vector<uint8_t>;
// Joins both encoding types, 0x00001 | 0x10000 = 0x10001, so one constant serves the message
// calls, which look at the PKCS #7 half, and the certificate calls, which look at the X.509 half.
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Reads byte for byte in binary mode, since a text-mode read on Windows would change line ends
// inside DER. A file that cannot be opened gives an empty vector and no error, so the failure
// shows up later, in the caller's decrypt or compare.
Bytes ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}
// Replaces whatever the file held before. The stream is a temporary that is closed at the end of
// the statement, so the bytes are on disk before an openssl process is started to read them.
void WriteFile(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class EnvelopeTest : public vort::test::MachineRootTest {
protected:
    // Both certificates go in with AT_KEYEXCHANGE, because opening an envelope unwraps the content
    // key with a key-exchange key; this holds for the "sign" identity too, which serves here as a
    // second recipient. The contexts are owned by the fixture and given back in TearDown.
    void SetUp() override {
        a_ = vort::test::InstallInMy(pki.enc, "env-a", AT_KEYEXCHANGE);
        b_ = vort::test::InstallInMy(pki.sign, "env-b", AT_KEYEXCHANGE);
        ASSERT_NE(nullptr, a_) << std::hex << GetLastError();
        ASSERT_NE(nullptr, b_) << std::hex << GetLastError();
        dir_ = root() / "files";
        // The openssl command cannot reach the keys installed above, so the same identities are
        // also written as files. OpensslDecrypt and the encrypting tests find them by label, as
        // enc.pem, enc.key and sign.pem.
        pki.WriteFiles(dir_, pki.enc);
        pki.WriteFiles(dir_, pki.sign);
    }
    void TearDown() override {
        CertFreeCertificateContext(a_);
        CertFreeCertificateContext(b_);
    }

    // Uses the two-call idiom: the first call has no buffer and reports a size, the second fills
    // the buffer and sets n to the bytes written. The recipient list is taken by value because the
    // API wants a non-const array. Failures are recorded with EXPECT, since ASSERT cannot be used
    // in a function that returns a value, so a caller must still check what it gets.
    Bytes Encrypt(const Bytes& data, std::vector<PCCERT_CONTEXT> to, const char* oid, DWORD flags = 0,
                  HCRYPTPROV prov = 0) {
        CRYPT_ENCRYPT_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgEncodingType = kEnc;
        para.hCryptProv = prov;
        para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(oid);
        para.dwFlags = flags;
        DWORD n = 0;
        EXPECT_TRUE(CryptEncryptMessage(&para, static_cast<DWORD>(to.size()), to.data(), data.data(),
                                        static_cast<DWORD>(data.size()), nullptr, &n)) << std::hex << GetLastError();
        Bytes out(n);
        EXPECT_TRUE(CryptEncryptMessage(&para, static_cast<DWORD>(to.size()), to.data(), data.data(),
                                        static_cast<DWORD>(data.size()), out.data(), &n));
        // The size from the first call may be an upper bound; cutting to the second n keeps stray
        // zero bytes off the end of the message, where a strict decoder would stumble over them.
        out.resize(n);
        return out;
    }

    // Decrypts with the given store; returns false with the last error left.
    bool Decrypt(HCERTSTORE store, const Bytes& msg, Bytes& out, PCCERT_CONTEXT* who = nullptr) {
        // The fields are the structure size, the encoding, a count of one store, and the address
        // of that store handle. The address is that of the parameter, which lives until the
        // function returns, longer than both calls need it.
        CRYPT_DECRYPT_MESSAGE_PARA para{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), kEnc, 1, &store};
        DWORD n = 0;
        if (!CryptDecryptMessage(&para, msg.data(), static_cast<DWORD>(msg.size()), nullptr, &n, nullptr)) return false;
        out.assign(n, 0);
        // The recipient is asked for on this call and not on the sizing call, so one context at
        // most is handed out. The caller owns it and has to free it. Nothing runs between a
        // failing call and the return, which is what lets tests read GetLastError afterwards.
        if (!CryptDecryptMessage(&para, msg.data(), static_cast<DWORD>(msg.size()), out.data(), &n, who)) return false;
        out.resize(n);
        return true;
    }

    // A store holding just one certificate of "MY" (with its key link).
    HCERTSTORE StoreWith(PCCERT_CONTEXT c) {
        // The certificate is added as a context and not as encoded bytes, because its properties,
        // the key link among them, are copied with the context. NoUsableKeyGivesNoDecryptCert adds
        // the bare bytes to get the opposite. The caller closes the store.
        HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        EXPECT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_ALWAYS, nullptr));
        return s;
    }

    // Runs openssl as the recipient named by label and returns what it prints, which is the
    // decrypted content. A failed run returns a marker text instead, so a comparison with the
    // expected content fails visibly. Each call overwrites msg.der.
    std::string OpensslDecrypt(const Bytes& msg, const std::string& label) {
        WriteFile(dir_ / "msg.der", msg);
        std::string out;
        // Naming any provider stops OpenSSL from loading its default one by itself, so "default"
        // has to be listed next to "legacy"; without it the RSA and AES work would have no
        // implementation.
        int rc = RunProgram({"openssl", "cms", "-decrypt", "-provider", "legacy", "-provider", "default", "-inform",
                             "DER", "-in", (dir_ / "msg.der").string(), "-recip", (dir_ / (label + ".pem")).string(),
                             "-inkey", (dir_ / (label + ".key")).string()},
                            &out);
        return rc == 0 ? out : "<openssl failed>";
    }

    // The test identities come from one shared object and are only read here. The contexts below
    // belong to a single test.
    const TestPki& pki = TestPki::Get();
    PCCERT_CONTEXT a_ = nullptr, b_ = nullptr;
    std::filesystem::path dir_;
};

TEST_F(EnvelopeTest, EachRecipientAndOpensslOpenWhatWeEnvelope) {
    // In UTF-8 this is 18 + 6 + 1 + 100 = 125 bytes. That is no multiple of 8 or 16, so the block
    // ciphers have to pad, in both cases with 3 bytes up to 128, and a padding mistake would
    // change the length that comes back.
    const std::string text = "enveloped content 信封 " + std::string(100, 'z');
    Bytes data(text.begin(), text.end());
    // Single DES and RC4 come from OpenSSL's legacy provider on both sides.
    for (const char* oid : {szOID_RSA_DES_EDE3_CBC, szOID_NIST_AES128_CBC, szOID_NIST_AES256_CBC, "1.3.14.3.2.7",
                            "1.2.840.113549.3.4"}) {
        // One message for two recipients: the content is encrypted once and its key is wrapped
        // separately for each of them. Every reader below holds one of the two private keys, so it
        // has to pick out its own entry.
        Bytes msg = Encrypt(data, {a_, b_}, oid);
        ASSERT_FALSE(msg.empty()) << oid;
        for (PCCERT_CONTEXT who : {a_, b_}) {
            HCERTSTORE s = StoreWith(who);
            Bytes out;
            PCCERT_CONTEXT recip = nullptr;
            ASSERT_TRUE(Decrypt(s, msg, out, &recip)) << oid << " " << std::hex << GetLastError();
            EXPECT_EQ(out, data);
            ASSERT_NE(recip, nullptr);
            // With a single certificate in the store, the reported recipient must be that
            // certificate. A decoder that named the first entry of the message instead would fail
            // for b_.
            EXPECT_TRUE(CertCompareCertificate(kEnc, recip->pCertInfo, who->pCertInfo));
            CertFreeCertificateContext(recip);
            CertCloseStore(s, 0);
        }
        EXPECT_EQ(OpensslDecrypt(msg, "enc"), text) << oid;
        EXPECT_EQ(OpensslDecrypt(msg, "sign"), text) << oid;
    }
}

// Checks the flag from three sides: OpenSSL's parser shows how the recipient is named, our
// decryption has to find the certificate by that name, and the openssl command has to open the
// message too.
TEST_F(EnvelopeTest, KeyIdFlagNamesRecipientsBySubjectKeyIdentifier) {
    Bytes data = {'k', 'e', 'y', 'i', 'd'};
    Bytes msg = Encrypt(data, {a_}, szOID_NIST_AES256_CBC, CRYPT_MESSAGE_KEYID_RECIPIENT_FLAG);
    // d2i functions move the pointer they are given past what they read, so a copy is passed and
    // msg.data() itself stays untouched.
    const unsigned char* p = msg.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
    ASSERT_NE(cms, nullptr);
    STACK_OF(CMS_RecipientInfo)* ris = CMS_get0_RecipientInfos(cms);
    ASSERT_EQ(sk_CMS_RecipientInfo_num(ris), 1);
    ASN1_OCTET_STRING* keyid = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    // Despite its name this call returns how a key-transport recipient is identified. The pointers
    // belong to cms and must not be freed or used after CMS_ContentInfo_free.
    ASSERT_EQ(1, CMS_RecipientInfo_ktri_get0_signer_id(sk_CMS_RecipientInfo_value(ris, 0), &keyid, &issuer, &serial));
    ASSERT_NE(keyid, nullptr);
    // A recipient is named either by key identifier or by issuer and serial number, so a null
    // issuer shows that the second form was not written.
    EXPECT_EQ(issuer, nullptr);
    const unsigned char* cp = pki.enc.der.data();
    X509* x = d2i_X509(nullptr, &cp, static_cast<long>(pki.enc.der.size()));
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
    ASSERT_NE(ski, nullptr);
    // The identifier must equal the one in the certificate's own extension. The comparison comes
    // before X509_free because ski points into x.
    EXPECT_EQ(0, ASN1_OCTET_STRING_cmp(keyid, ski));
    X509_free(x);
    CMS_ContentInfo_free(cms);

    HCERTSTORE s = StoreWith(a_);
    Bytes out;
    ASSERT_TRUE(Decrypt(s, msg, out)) << std::hex << GetLastError();
    EXPECT_EQ(out, data);
    CertCloseStore(s, 0);
    EXPECT_EQ(OpensslDecrypt(msg, "enc"), "keyid");
}

TEST_F(EnvelopeTest, ContentKeyFromTheGivenProvider) {
    HCRYPTPROV prov = 0;
    // A verify context has no stored keys of its own, which is enough here: the provider is only
    // asked to make the content key, and the recipient's public key comes from the certificate.
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    Bytes data = {1, 2, 3};
    Bytes msg = Encrypt(data, {a_}, szOID_RSA_DES_EDE3_CBC, 0, prov);
    // The provider is released before the message is opened, so the decryption below cannot lean
    // on it; what it made must be complete inside the message.
    CryptReleaseContext(prov, 0);
    HCERTSTORE s = StoreWith(a_);
    Bytes out;
    ASSERT_TRUE(Decrypt(s, msg, out));
    EXPECT_EQ(out, data);
    CertCloseStore(s, 0);

    // Filled by hand and not through Encrypt, which records a test failure whenever the call does
    // not succeed. Both refusals below are expected already on the sizing call, with no output
    // buffer given.
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kEnc;
    para.hCryptProv = 0x7777;  // not a provider handle
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(szOID_RSA_DES_EDE3_CBC);
    DWORD n = 0;
    EXPECT_FALSE(CryptEncryptMessage(&para, 1, &a_, data.data(), 3, nullptr, &n));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
    // The handle goes back to 0 so that the algorithm is the one thing wrong in the second call;
    // otherwise the bad handle could be what is reported.
    para.hCryptProv = 0;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>("1.2.3.4");
    EXPECT_FALSE(CryptEncryptMessage(&para, 1, &a_, data.data(), 3, nullptr, &n));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO));
}

TEST_F(EnvelopeTest, OpensOpensslEnvelopes) {
    const std::string text = "made by openssl";
    WriteFile(dir_ / "plain.txt", Bytes(text.begin(), text.end()));
    // Each entry is a cipher option of the openssl command and whether the recipient is named by
    // key identifier. The aes256 entry covers that form and the others use issuer and serial
    // number.
    struct Case {
        const char* cipher;
        bool keyid;
    } cases[] = {{"-des3", false}, {"-aes128", false}, {"-aes256", true}, {"-des", false}, {"-rc4", false}};
    for (const Case& c : cases) {
        // Without -binary the command would treat the input as text and convert its line ends, so
        // the content would no longer be certain to match byte for byte.
        std::vector<std::string> args = {"openssl", "cms", "-encrypt", "-provider", "legacy", "-provider", "default",
                                         "-binary", c.cipher, "-outform", "DER", "-in", (dir_ / "plain.txt").string(),
                                         "-out", (dir_ / "env.der").string()};
        // The recipient's certificate is a positional argument, so -keyid has to be added before
        // it.
        if (c.keyid) args.push_back("-keyid");
        args.push_back((dir_ / "enc.pem").string());
        ASSERT_EQ(0, RunProgram(args)) << c.cipher;
        // The system store holds both a_ and b_, each with a key. The envelope is made for the
        // "enc" identity alone, so the lookup must choose a_ by the name in the message and not
        // take the first certificate that has a key.
        HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
        Bytes out;
        PCCERT_CONTEXT who = nullptr;
        ASSERT_TRUE(Decrypt(my, ReadFile(dir_ / "env.der"), out, &who)) << c.cipher << std::hex << GetLastError();
        EXPECT_EQ(std::string(out.begin(), out.end()), text);
        ASSERT_NE(who, nullptr);
        EXPECT_TRUE(CertCompareCertificate(kEnc, who->pCertInfo, a_->pCertInfo));
        CertFreeCertificateContext(who);
        CertCloseStore(my, 0);
    }
}

// Two ways to lack a key end in the same error: the recipient is found but has no private key, or
// a private key is there but belongs to someone the message does not name.
TEST_F(EnvelopeTest, NoUsableKeyGivesNoDecryptCert) {
    Bytes data = {9, 9};
    Bytes msg = Encrypt(data, {a_}, szOID_NIST_AES128_CBC);
    // The recipient's certificate without a key link, and a store without the recipient.
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    // Encoded bytes carry no properties, so this copy of the recipient's certificate has no link
    // to its key, although the same certificate in "MY" does.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s, kEnc, pki.enc.der.data(), static_cast<DWORD>(pki.enc.der.size()),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
    Bytes out;
    EXPECT_FALSE(Decrypt(s, msg, out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NO_DECRYPT_CERT));
    CertCloseStore(s, 0);
    HCERTSTORE other = StoreWith(b_);
    EXPECT_FALSE(Decrypt(other, msg, out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NO_DECRYPT_CERT));
    CertCloseStore(other, 0);
}

TEST_F(EnvelopeTest, DamagedEnvelopesFailCleanly) {
    Bytes data(40, 'd');
    Bytes msg = Encrypt(data, {a_}, szOID_NIST_AES128_CBC);
    HCERTSTORE s = StoreWith(a_);
    Bytes out;
    // Tries each length up to 64 and then every seventh: 63, 64, 71, 78. The dense part covers the
    // outer headers, where one byte more or less changes what the parser is looking at.
    for (size_t n = 0; n < msg.size(); n += (n < 64 ? 1 : 7)) {
        Bytes cut(msg.begin(), msg.begin() + static_cast<long>(n));
        // For n = 0 a lone SEQUENCE tag is used, so the decoder gets a non-empty buffer that ends
        // before its length byte.
        if (cut.empty()) cut.push_back(0x30);
        EXPECT_FALSE(Decrypt(s, cut, out)) << n;
    }
    for (size_t i = 0; i < msg.size(); i += 3) {
        Bytes bad = msg;
        bad[i] ^= 0x5A;
        Decrypt(s, bad, out);  // must not crash; a flipped content byte may still decrypt
    }
    // A signed-data message is not an envelope.
    Bytes notEnv = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    EXPECT_FALSE(Decrypt(s, notEnv, out));
    CertCloseStore(s, 0);
}

// Decoding an envelope with CryptMsgOpenToDecode/CryptMsgUpdate: its type, version and inner
// content type; what only a signed message has is refused.
struct Decoded {
    // Stays false until type, version and inner type have all been read. The error field has a
    // meaning only while this is false.
    bool ok = false;
    DWORD error = 0, type = 0, version = 0;
    std::string inner;
};

// With expectedType 0 the type is taken from the message's own header; any other value demands
// that type, and a mismatch comes back in error. The handle is closed on every path, and the last
// error is saved before that, since closing could replace it.
Decoded DecodeMessage(const Bytes& msg, DWORD expectedType = 0) {
    Decoded d;
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, expectedType, 0, nullptr, nullptr);
    if (h == nullptr || !CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE)) {
        d.error = GetLastError();
        if (h != nullptr) CryptMsgClose(h);
        return d;
    }
    DWORD n = sizeof(DWORD);
    d.ok = CryptMsgGetParam(h, CMSG_TYPE_PARAM, 0, &d.type, &n);
    n = sizeof(DWORD);
    // Each query runs only if the one before it succeeded, so after a failure no further call
    // overwrites the last error that is picked up at the end.
    d.ok = d.ok && CryptMsgGetParam(h, CMSG_VERSION_PARAM, 0, &d.version, &n);
    n = 0;
    // The inner type is an object identifier in text form whose length varies, so it is sized
    // first. The reported size includes the ending zero, which is why the buffer can be assigned
    // as a C string.
    if (d.ok && CryptMsgGetParam(h, CMSG_INNER_CONTENT_TYPE_PARAM, 0, nullptr, &n)) {
        std::vector<char> oid(n);
        d.ok = CryptMsgGetParam(h, CMSG_INNER_CONTENT_TYPE_PARAM, 0, oid.data(), &n);
        d.inner = oid.data();
    } else {
        d.ok = false;
    }
    if (!d.ok) d.error = GetLastError();
    CryptMsgClose(h);
    return d;
}

TEST_F(EnvelopeTest, DecodesAsEnvelopedMessage) {
    Bytes data = {'t', 'y', 'p', 'e'};
    // Ours and OpenSSL's, recipients by issuer and serial number (version 0) or by key identifier (2).
    WriteFile(dir_ / "plain.txt", data);
    // Each message is paired with the version its decoding should report. The first entry, with
    // two recipients, is used again below for the refusals and the damage loops.
    std::vector<std::pair<Bytes, DWORD>> messages = {
        {Encrypt(data, {a_, b_}, szOID_NIST_AES128_CBC), 0},
        {Encrypt(data, {a_}, szOID_RSA_DES_EDE3_CBC, CRYPT_MESSAGE_KEYID_RECIPIENT_FLAG), 2}};
    for (bool keyid : {false, true}) {
        std::vector<std::string> args = {"openssl", "cms", "-encrypt", "-binary", "-aes256", "-outform", "DER",
                                         "-in", (dir_ / "plain.txt").string(), "-out", (dir_ / "env.der").string()};
        if (keyid) args.push_back("-keyid");
        args.push_back((dir_ / "enc.pem").string());
        ASSERT_EQ(0, RunProgram(args));
        messages.emplace_back(ReadFile(dir_ / "env.der"), keyid ? 2 : 0);
    }
    for (const auto& [msg, version] : messages) {
        Decoded d = DecodeMessage(msg);
        ASSERT_TRUE(d.ok) << std::hex << d.error;
        EXPECT_EQ(d.type, static_cast<DWORD>(CMSG_ENVELOPED));
        EXPECT_EQ(d.version, version);
        EXPECT_EQ(d.inner, szOID_RSA_data);
        // Asking for the right type must change nothing, while asking for a signed message must
        // fail with the type error and not with a parsing error.
        EXPECT_TRUE(DecodeMessage(msg, CMSG_ENVELOPED).ok);
        EXPECT_EQ(DecodeMessage(msg, CMSG_SIGNED).error, static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
    }

    // What belongs to signed messages, or needs the envelope opened, is refused.
    const Bytes& msg = messages[0].first;
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
    for (DWORD param : {CMSG_CONTENT_PARAM, CMSG_SIGNER_COUNT_PARAM, CMSG_SIGNER_INFO_PARAM, CMSG_SIGNER_AUTH_ATTR_PARAM,
                        CMSG_SIGNER_UNAUTH_ATTR_PARAM, CMSG_BARE_CONTENT_PARAM, CMSG_CERT_COUNT_PARAM}) {
        // The query is for the size alone, and even that is refused. CMSG_CONTENT_PARAM is on the
        // list because the content is still encrypted: this handle has been given no key to open
        // it with.
        DWORD n = 0;
        EXPECT_FALSE(CryptMsgGetParam(h, param, 0, nullptr, &n)) << param;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE)) << param;
    }
    HCERTSTORE s = StoreWith(a_);
    PCCERT_CONTEXT signer = nullptr;
    EXPECT_FALSE(CryptMsgGetAndVerifySigner(h, 1, &s, 0, &signer, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
    CertCloseStore(s, 0);
    CryptMsgClose(h);

    // Truncated and damaged envelopes: refused or read, never a crash.
    for (size_t n = 1; n < msg.size(); n += (n < 80 ? 1 : 11))
        EXPECT_FALSE(DecodeMessage(Bytes(msg.begin(), msg.begin() + static_cast<long>(n))).ok) << n;
    // Each byte is damaged in three ways: the lowest bit, which turns a tag or number into its
    // neighbour; the highest bit, which switches a length byte between its short and long form;
    // and all bits at once.
    for (size_t i = 0; i < msg.size(); ++i) {
        for (uint8_t mask : {0x01, 0x80, 0xFF}) {
            Bytes bad = msg;
            bad[i] ^= mask;
            Decoded d = DecodeMessage(bad);
            // Damage inside the content-type identifier can name another type. The enveloped type
            // ends in 3, and 3 ^ 0x01 = 2 is the signed type, so a reading that still succeeds may
            // report any of the three.
            if (d.ok) EXPECT_TRUE(d.type == CMSG_ENVELOPED || d.type == CMSG_SIGNED || d.type == CMSG_DATA);
        }
    }
}

class ChainTest : public vort::test::MachineRootTest {
protected:
    // Puts one certificate into a named system store, replacing an equal one so that adding it
    // twice does not fail. The ASSERT returns from this helper alone; the calling test goes on and
    // fails at its own checks.
    void Add(const char* store, const PkiEntity& e) {
        vort::test::RootStoreConsent yes(1);  // "ROOT" asks first
        HCERTSTORE s = CertOpenSystemStoreA(0, store);
        ASSERT_TRUE(CertAddEncodedCertificateToStore(s, kEnc, e.der.data(), static_cast<DWORD>(e.der.size()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        CertCloseStore(s, 0);
    }
    // Builds a chain with the default engine at the current time and returns the error bits of the
    // whole chain. If elements is given, it receives the length of the first simple chain, the
    // leaf included. Both values are copied out before the chain is freed.
    DWORD ChainErrors(const PkiEntity& e, DWORD* elements = nullptr) {
        PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, e.der.data(), static_cast<DWORD>(e.der.size()));
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        EXPECT_TRUE(CertGetCertificateChain(nullptr, c, nullptr, nullptr, &para, 0, nullptr, &chain));
        DWORD err = chain->TrustStatus.dwErrorStatus;
        if (elements) *elements = chain->rgpChain[0]->cElement;
        CertFreeCertificateChain(chain);
        CertFreeCertificateContext(c);
        return err;
    }
    const TestPki& pki = TestPki::Get();
};

TEST_F(ChainTest, ChainsToRootStoreThroughCaStore) {
    DWORD n = 0;
    // With neither issuer in a store the chain cannot be trusted, but it may be reported as
    // partial or as untrusted, so either bit is accepted.
    EXPECT_NE(0u, ChainErrors(pki.sign) & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT));
    Add("CA", pki.intermediate);
    // The intermediate is now found, giving leaf and intermediate, 2 elements, but nothing above
    // them. Adding the root then makes 3 elements and clears every error bit.
    EXPECT_EQ(static_cast<DWORD>(CERT_TRUST_IS_PARTIAL_CHAIN), ChainErrors(pki.sign, &n));
    EXPECT_EQ(n, 2u);
    Add("ROOT", pki.root);
    EXPECT_EQ(0u, ChainErrors(pki.sign, &n));
    EXPECT_EQ(n, 3u);
    // The comparison is exact: the expired certificate and the one not yet valid must show the
    // time error and nothing else, so their chains must otherwise build and verify up to the root.
    EXPECT_EQ(static_cast<DWORD>(CERT_TRUST_IS_NOT_TIME_VALID), ChainErrors(pki.expired));
    EXPECT_EQ(static_cast<DWORD>(CERT_TRUST_IS_NOT_TIME_VALID), ChainErrors(pki.notYetValid));
}

// SM2 certificates are signed over the signer's Z value with the standard's default user ID;
// their chains check out as RSA ones do, and a certificate whose signature bytes were changed
// does not.
TEST_F(ChainTest, Sm2ChainsVerifyWithTheDefaultUserId) {
    const auto& ca = vort::test::AuthorityCa::Get();
    vort::test::CertSpec s;
    s.label = "chain-sm2";
    s.subject = {{"CN", "SM2 chain"}};
    s.keyUsage = "critical,digitalSignature";
    s.key = std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    const PkiEntity leaf = ca.Issue(s, ca.sm2Root);
    Add("ROOT", ca.sm2Root);
    DWORD n = 0;
    EXPECT_EQ(0u, ChainErrors(leaf, &n));
    // The leaf is issued directly by the SM2 root, so the chain is those two certificates and no
    // "CA" store is needed.
    EXPECT_EQ(n, 2u);
    PkiEntity changed = leaf;
    // The signature is the last field of a certificate, so the fifth byte from the end lies inside
    // it. The signed part stays as it was and still parses, which leaves the signature check to
    // notice the change.
    changed.der[changed.der.size() - 5] ^= 0x01;  // inside the signature value
    // The result is masked, so other error bits may be set next to this one.
    EXPECT_EQ(static_cast<DWORD>(CERT_TRUST_IS_NOT_SIGNATURE_VALID), ChainErrors(changed) & CERT_TRUST_IS_NOT_SIGNATURE_VALID);
}

// A self-signed certificate made by OpenSSL with the given extended key usage ("" for none).
std::vector<uint8_t> SelfSignedWithUsage(const char* eku, const std::string& cn) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 77);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, name);
    // Valid from a minute ago until a day ahead, so a small clock difference between making and
    // checking does not turn into a time error.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    // An empty usage leaves the extension out altogether, which is a different case from an
    // extension that lists no matching usage.
    if (*eku) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, eku);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the name, dates, key and extension; a field
    // set after it would make the certificate fail its own check.
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    std::vector<uint8_t> out(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// CERT_CHAIN_PARA.RequestedUsage: every usage asked for (AND) or one of them (OR) must be allowed
// by the extended key usages along the chain; a certificate without them allows any.
TEST_F(ChainTest, RequestedUsageIsHonoured) {
    // Writable arrays and not string literals, because the usage list of the API is made of
    // non-const LPSTR.
    char ts[] = szOID_PKIX_KP_TIMESTAMP_SIGNING, server[] = "1.3.6.1.5.5.7.3.1";
    struct Case {
        const char* eku;
        DWORD type;
        std::vector<LPSTR> want;
        bool fits;
        const char* why;
    } cases[] = {
        {"critical,timeStamping", USAGE_MATCH_TYPE_AND, {ts}, true, "the usage asked for"},
        {"serverAuth", USAGE_MATCH_TYPE_AND, {ts}, false, "another usage only"},
        {"serverAuth", USAGE_MATCH_TYPE_OR, {ts, server}, true, "one of two asked for"},
        {"serverAuth", USAGE_MATCH_TYPE_AND, {ts, server}, false, "not both asked for"},
        {"serverAuth,timeStamping", USAGE_MATCH_TYPE_AND, {ts, server}, true, "both"},
        {"anyExtendedKeyUsage", USAGE_MATCH_TYPE_AND, {ts}, true, "any usage"},
        {"", USAGE_MATCH_TYPE_AND, {ts}, true, "no extension: any usage"},
        {"serverAuth", USAGE_MATCH_TYPE_AND, {}, true, "nothing asked for"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> der = SelfSignedWithUsage(c.eku, c.why);
        // The case's description becomes the common name. The serial number is 77 for all of them,
        // so the name is what keeps the certificates of different cases apart in "ROOT".
        PkiEntity e;
        e.der = der;
        Add("ROOT", e);
        PCCERT_CONTEXT ctx = CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
        std::vector<LPSTR> want = c.want;
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        para.RequestedUsage.dwType = c.type;
        para.RequestedUsage.Usage.cUsageIdentifier = static_cast<DWORD>(want.size());
        para.RequestedUsage.Usage.rgpszUsageIdentifier = want.data();
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        ASSERT_TRUE(CertGetCertificateChain(nullptr, ctx, nullptr, nullptr, &para, 0, nullptr, &chain)) << c.why;
        // Each certificate is its own trusted root and within its dates, so the usage is the one
        // thing left that can go wrong, and the status can be compared as a whole. For example
        // serverAuth against timestamping plus serverAuth fits with OR and fails with AND.
        EXPECT_EQ(c.fits ? 0u : static_cast<DWORD>(CERT_TRUST_IS_NOT_VALID_FOR_USAGE), chain->TrustStatus.dwErrorStatus)
            << c.why;
        CertFreeCertificateChain(chain);
        // A structure too short to hold the usage asks for none.
        para.cbSize = sizeof(DWORD);
        ASSERT_TRUE(CertGetCertificateChain(nullptr, ctx, nullptr, nullptr, &para, 0, nullptr, &chain)) << c.why;
        EXPECT_EQ(0u, chain->TrustStatus.dwErrorStatus) << c.why;
        CertFreeCertificateChain(chain);
        CertFreeCertificateContext(ctx);
    }
}

TEST_F(ChainTest, SubjectCertificateChecks) {
    PCCERT_CONTEXT ok = CertCreateCertificateContext(kEnc, pki.sign.der.data(), static_cast<DWORD>(pki.sign.der.size()));
    PCCERT_CONTEXT old = CertCreateCertificateContext(kEnc, pki.expired.der.data(), static_cast<DWORD>(pki.expired.der.size()));
    PCCERT_CONTEXT ca = CertCreateCertificateContext(kEnc, pki.intermediate.der.data(),
                                                     static_cast<DWORD>(pki.intermediate.der.size()));
    // The flags go both ways: on input they choose the checks, on output the bits still set are
    // the checks that failed. The function returns TRUE in either case, so the result has to be
    // read from f.
    DWORD f = CERT_STORE_TIME_VALIDITY_FLAG;
    ASSERT_TRUE(CertVerifySubjectCertificateContext(ok, nullptr, &f));
    EXPECT_EQ(f, 0u);
    f = CERT_STORE_TIME_VALIDITY_FLAG;
    ASSERT_TRUE(CertVerifySubjectCertificateContext(old, nullptr, &f));
    EXPECT_EQ(f, static_cast<DWORD>(CERT_STORE_TIME_VALIDITY_FLAG));
    f = CERT_STORE_SIGNATURE_FLAG;
    ASSERT_TRUE(CertVerifySubjectCertificateContext(ok, ca, &f));
    EXPECT_EQ(f, 0u);
    f = CERT_STORE_SIGNATURE_FLAG;
    // The roles are swapped on purpose: the intermediate was not issued by the signing
    // certificate, so the signature bit stays set.
    ASSERT_TRUE(CertVerifySubjectCertificateContext(ca, ok, &f));
    EXPECT_EQ(f, static_cast<DWORD>(CERT_STORE_SIGNATURE_FLAG));
    // The result is -1 before the validity period, 0 inside it and 1 after it; a null time means
    // now.
    EXPECT_EQ(1, CertVerifyTimeValidity(nullptr, old->pCertInfo));
    CertFreeCertificateContext(ok);
    CertFreeCertificateContext(old);
    CertFreeCertificateContext(ca);
}

}  // namespace
