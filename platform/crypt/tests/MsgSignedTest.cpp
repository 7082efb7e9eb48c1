// PKCS#7 signed messages: what we build verifies with the openssl command, what OpenSSL builds
// opens and verifies with ours.
#include <windows.h>
#include <wincrypt.h>

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using vort::test::PkiEntity;
using vort::test::RunProgram;
using vort::test::TestPki;

namespace {

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
using Bytes = std::vector<uint8_t>;

// Takes the string by its length, so zero bytes already in a std::string are kept. A literal is
// converted to std::string first and would end at its first zero.
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One way of building a message together with what OpenSSL should see in it. A null innerOid
// leaves the inner content type at its default, plain data.
struct MsgCase {
    const char* name;
    const char* hashOid;
    bool includeCert;
    bool signingTime;
    bool detached;
    const char* innerOid;
    // Giving a signing time yields 3 attributes, because the content type and the message digest
    // must accompany it. Without attributes OpenSSL's count is -1 and not 0, since there is no
    // list at all.
    int wantAttrs;  // signed attributes that OpenSSL sees (-1: none)
};

class MsgSignedTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        // Installed as a signature key, the kind Sign needs; the context carries the link through
        // which Sign reaches the private key.
        signer_ = vort::test::InstallInMy(pki.sign, "msg-signer", AT_SIGNATURE);
        ASSERT_NE(nullptr, signer_) << std::hex << GetLastError();
        dir_ = root() / "files";
        pki.WriteFiles(dir_, pki.sign);
        pki.WriteFiles(dir_, pki.enc);
    }
    void TearDown() override { CertFreeCertificateContext(signer_); }

    // Signs data through the CryptMsg interface with the key linked to the certificate; with a
    // piece size, the data goes in by updates of that size.
    Bytes Sign(const Bytes& data, const MsgCase& c, DWORD* err = nullptr, size_t piece = 0) {
        HCRYPTPROV prov = 0;
        DWORD spec = 0;
        BOOL callerFree = FALSE;
        // Finds the key through the certificate's key link. callerFree says whether the handle has
        // to be released here or belongs to someone else, and it is honoured after the message is
        // closed, since signing uses the handle until then.
        EXPECT_TRUE(CryptAcquireCertificatePrivateKey(signer_, 0, nullptr, &prov, &spec, &callerFree));
        // Signing time 2024-05-06 07:08:09 UTC as a DER UTCTime.
        const char* utc = "240506070809Z";
        // Tag and length, then the 13 characters of the time (12 digits and the Z), 15 bytes in
        // all. ParametersOfAnEncodedMessage expects exactly this 15 when it reads the attribute
        // back.
        Bytes timeDer = {0x17, 13};
        timeDer.insert(timeDer.end(), utc, utc + 13);
        CRYPT_ATTR_BLOB timeBlob{static_cast<DWORD>(timeDer.size()), timeDer.data()};
        CRYPT_ATTRIBUTE timeAttr{const_cast<char*>(szOID_RSA_signingTime), 1, &timeBlob};
        CMSG_SIGNER_ENCODE_INFO si{};
        si.cbSize = sizeof si;
        si.pCertInfo = signer_->pCertInfo;
        si.hCryptProv = prov;
        si.dwKeySpec = spec;
        si.HashAlgorithm.pszObjId = const_cast<char*>(c.hashOid);
        // With an attribute present the signature covers the set of attributes, one of which holds
        // the content's digest. Without any, the signature is made over the content directly,
        // which changes the error that damaged content gives later.
        if (c.signingTime) {
            si.cAuthAttr = 1;
            si.rgAuthAttr = &timeAttr;
        }
        CERT_BLOB cert{signer_->cbCertEncoded, signer_->pbCertEncoded};
        CMSG_SIGNED_ENCODE_INFO info{};
        info.cbSize = sizeof info;
        info.cSigners = 1;
        info.rgSigners = &si;
        if (c.includeCert) {
            info.cCertEncoded = 1;
            info.rgCertEncoded = &cert;
        }
        DWORD flags = c.detached ? CMSG_DETACHED_FLAG : 0;
        LPSTR inner = const_cast<char*>(c.innerOid);
        // Asked before the message exists, so it is an upper bound that cannot know the exact
        // size. The finished message is checked against it below, because callers size their
        // buffers by this number.
        DWORD bound = CryptMsgCalculateEncodedLength(kEnc, flags, CMSG_SIGNED, &info, inner, static_cast<DWORD>(data.size()));
        EXPECT_NE(0u, bound);
        HCRYPTMSG msg = CryptMsgOpenToEncode(kEnc, flags, CMSG_SIGNED, &info, inner, nullptr);
        EXPECT_NE(nullptr, msg);
        Bytes out;
        size_t at = 0;
        bool fed = true;
        // Stops while something is still left, so that the last piece goes in with the final flag.
        // For 70000 bytes in pieces of 1000 it makes 69 updates and leaves 1000 bytes; in pieces
        // of 65536 it makes one and leaves 4464. A piece size of 0 skips the loop and sends
        // everything at once.
        for (; piece != 0 && data.size() - at > piece && fed; at += piece)
            fed = CryptMsgUpdate(msg, data.data() + at, static_cast<DWORD>(piece), FALSE) != FALSE;
        // The final update is where the signature is made, so provider errors appear here. If an
        // earlier piece failed, this call is skipped and the last error is still that piece's. The
        // returned message is then empty.
        if (!fed || !CryptMsgUpdate(msg, data.data() + at, static_cast<DWORD>(data.size() - at), TRUE)) {
            if (err != nullptr) *err = GetLastError();
        } else {
            DWORD n = 0;
            EXPECT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &n));
            EXPECT_LE(n, bound);
            out.resize(n);
            EXPECT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, out.data(), &n));
            out.resize(n);
        }
        CryptMsgClose(msg);
        if (callerFree) CryptReleaseContext(prov, 0);
        return out;
    }

    // Opens a message and verifies its signer against the given store (or the message's own
    // certificates); returns the last error (0 on success) and the content.
    DWORD Verify(const Bytes& msgBytes, HCERTSTORE store, Bytes* content = nullptr, const Bytes* detached = nullptr,
                 PCCERT_CONTEXT* signer = nullptr) {
        // Giving detached content selects the detached mode at opening, because the decoder must
        // know beforehand that a second run of updates will follow the signature part.
        HCRYPTMSG msg = CryptMsgOpenToDecode(kEnc, detached != nullptr ? CMSG_DETACHED_FLAG : 0, 0, 0, nullptr, nullptr);
        DWORD result = 0;
        if (!CryptMsgUpdate(msg, msgBytes.data(), static_cast<DWORD>(msgBytes.size()), TRUE)) {
            result = GetLastError();
        } else {
            // The order matters: the signature part is complete first, with its own final flag,
            // and then the content follows as a new run of updates with a final flag of its own.
            if (detached != nullptr) CryptMsgUpdate(msg, detached->data(), static_cast<DWORD>(detached->size()), TRUE);
            // With no store given, the certificates carried in the message are collected into a
            // store of their own, and the signer is looked up there. That store is closed below;
            // one handed in stays with the caller.
            HCERTSTORE own = store != nullptr ? nullptr
                                              : CryptGetMessageCertificates(kEnc, 0, 0, msgBytes.data(),
                                                                            static_cast<DWORD>(msgBytes.size()));
            HCERTSTORE st = store != nullptr ? store : own;
            // With the trusted-signer flag the signer must be found in the given store;
            // certificates inside the message do not count. The error is read at once, before
            // closing the store can replace it. A signer context returned here belongs to the
            // caller.
            if (!CryptMsgGetAndVerifySigner(msg, 1, &st, CMSG_TRUSTED_SIGNER_FLAG, signer, nullptr)) result = GetLastError();
            if (own != nullptr) CertCloseStore(own, 0);
            // The content is read after the signature has been verified, so on an error the
            // caller's buffer stays as it was.
            if (content != nullptr && result == 0) {
                DWORD n = 0;
                CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &n);
                content->resize(n);
                CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, content->data(), &n);
                content->resize(n);
            }
        }
        CryptMsgClose(msg);
        return result;
    }

    // The bare encoded certificate is enough, because verifying needs the public key and no key
    // link. The caller closes the store.
    HCERTSTORE StoreWith(const PkiEntity& e) {
        HCERTSTORE st = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        CertAddEncodedCertificateToStore(st, X509_ASN_ENCODING, e.der.data(), static_cast<DWORD>(e.der.size()),
                                         CERT_STORE_ADD_ALWAYS, nullptr);
        return st;
    }

    std::filesystem::path Write(const std::string& name, const Bytes& b) {
        std::filesystem::path p = dir_ / name;
        vort::test::WriteFileBytes(p, std::string(b.begin(), b.end()));
        return p;
    }

    const TestPki& pki = TestPki::Get();
    PCCERT_CONTEXT signer_ = nullptr;
    std::filesystem::path dir_;
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as
// MsgCase. Without it a failing case would be shown as a dump of its bytes.
void PrintTo(const MsgCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture with a parameter, so that SetUp and TearDown run around each case and plain
// TEST_F tests can still use MsgSignedTest alone.
class MsgSignedCaseTest : public MsgSignedTest, public ::testing::WithParamInterface<MsgCase> {};

// Other tests pick entries by position: 0 for an attached message with signed attributes, 2 for a
// detached one, 4 for one with its own inner type. New entries belong at the end.
const MsgCase kCases[] = {
    {"Sha1AttachedWithCertAndTime", "1.3.14.3.2.26", true, true, false, nullptr, 3},
    {"Md5AttachedWithCertNoTime", "1.2.840.113549.2.5", true, false, false, nullptr, -1},
    {"Sha256DetachedWithTime", "2.16.840.1.101.3.4.2.1", true, true, true, nullptr, 3},
    {"Sha1DetachedNoCertNoTime", "1.3.14.3.2.26", false, false, true, nullptr, -1},
    {"Sha1InnerTypeWithTime", "1.3.14.3.2.26", true, true, false, "1.2.840.113549.1.9.16.1.4", 3},
};

}  // namespace

TEST_P(MsgSignedCaseTest, VerifiesWithOpenSslCms) {
    const MsgCase& c = GetParam();
    Bytes data = ToBytes("signed content \xD6\xD0\xCE\xC4 with a zero inside");
    // The zero is appended because it would end the string literal, and a letter follows it so
    // that the zero lies inside the content. Code that treated the content as a C string would
    // lose both bytes.
    data.push_back(0);
    data.push_back('x');
    Bytes msg = Sign(data, c);
    ASSERT_FALSE(msg.empty());
    auto msgFile = Write("msg.der", msg);
    auto dataFile = Write("data.bin", data);
    auto outFile = dir_ / "out.bin";
    // The purpose "any" keeps openssl from also demanding that the certificate be fit for mail
    // signing; the chain is still checked against chain.pem.
    std::vector<std::string> args = {"openssl", "cms", "-verify", "-inform", "DER", "-in", msgFile.string(),
                                     "-CAfile", (dir_ / "chain.pem").string(),
                                     "-purpose", "any", "-out", outFile.string()};
    // The message names its signer by issuer and serial number, so when the certificate is not
    // inside, openssl has to be given it separately.
    if (!c.includeCert) {
        args.push_back("-certfile");
        args.push_back((dir_ / "sign.pem").string());
    }
    // A detached message holds the signature alone, so the content is supplied as a file; -binary
    // keeps openssl from converting its line ends before the digest.
    if (c.detached) {
        args.push_back("-content");
        args.push_back(dataFile.string());
        args.push_back("-binary");
    }
    ASSERT_EQ(0, RunProgram(args)) << c.name;
    EXPECT_EQ(std::string(data.begin(), data.end()), vort::test::ReadFileBytes(outFile));

    const unsigned char* p = msg.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
    ASSERT_NE(nullptr, cms);
    // The parser stops at the end of the outer structure, so this shows that no bytes follow it,
    // such as the unused part of a buffer sized too large.
    EXPECT_EQ(msg.data() + msg.size(), p);
    STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(cms);
    ASSERT_EQ(1, sk_CMS_SignerInfo_num(sis));
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(sis, 0);
    EXPECT_EQ(c.wantAttrs, CMS_signed_get_attr_count(si));
    EXPECT_EQ(-1, CMS_unsigned_get_attr_count(si));
    EXPECT_EQ(c.detached ? 1 : 0, CMS_is_detached(cms));
    char oid[64];
    // The last argument asks for the dotted number and not OpenSSL's short name, to match the form
    // of the identifiers in the case table.
    OBJ_obj2txt(oid, sizeof oid, CMS_get0_eContentType(cms), 1);
    EXPECT_STREQ(c.innerOid != nullptr ? c.innerOid : szOID_RSA_data, oid);
    // OpenSSL writes the same bytes again: the message is DER (SET OF sorted, minimal lengths).
    unsigned char* again = nullptr;
    int n = i2d_CMS_ContentInfo(cms, &again);
    EXPECT_EQ(msg, Bytes(again, again + n));
    OPENSSL_free(again);
    CMS_ContentInfo_free(cms);

    // And our own decoder verifies it against the signer's certificate.
    HCERTSTORE st = StoreWith(pki.sign);
    Bytes content;
    EXPECT_EQ(0u, Verify(msg, st, &content, c.detached ? &data : nullptr));
    // A detached message has no content of its own to compare. For it, success means that the
    // digest of the supplied data matched.
    if (!c.detached) EXPECT_EQ(data, content);
    CertCloseStore(st, 0);
}

// The case name becomes part of the test name, so it may hold letters and digits but no spaces or
// dashes, and it has to be unique in the table.
INSTANTIATE_TEST_SUITE_P(Variants, MsgSignedCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MsgCase>& i) { return std::string(i.param.name); });

// Content given in pieces makes the same message as content given at once, and OpenSSL verifies
// it; the content parameter answers the two-call idiom, and the bare SignedData is the message's.
TEST_F(MsgSignedTest, ContentInPiecesMakesTheSameMessage) {
    Bytes data(70000);
    // i * 7 alone repeats every 256 bytes. The second term shifts the pattern by one every 251
    // bytes, so a piece that is lost, doubled or put in the wrong place is not hidden by the data
    // looking alike.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    for (const MsgCase& c : {kCases[0], kCases[2]}) {  // attached and detached, with attributes
        SCOPED_TRACE(c.name);
        Bytes whole = Sign(data, c);
        ASSERT_FALSE(whole.empty());
        // The messages can be compared byte for byte because the signing time is fixed and the RSA
        // signature used here has no random part. The two sizes give 70 small updates and then a
        // large one followed by a short one.
        EXPECT_EQ(whole, Sign(data, c, nullptr, 1000));
        EXPECT_EQ(whole, Sign(data, c, nullptr, 65536));
        const unsigned char* p = whole.data();
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(whole.size()));
        ASSERT_NE(nullptr, cms);
        // For the detached form OpenSSL reads the content from this buffer, which refers to data
        // without copying it; the attached form brings its content along, and null says so.
        BIO* content = c.detached ? BIO_new_mem_buf(data.data(), static_cast<int>(data.size())) : nullptr;
        BIO* out = BIO_new(BIO_s_mem());
        // No trust store is passed, so the check of the signer's chain is switched off; the digest
        // and the signature are still verified. The signer's certificate comes from the message,
        // which both chosen cases include.
        EXPECT_EQ(1, CMS_verify(cms, nullptr, nullptr, content, out, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY));
        char* got = nullptr;
        long n = BIO_get_mem_data(out, &got);
        // The bytes belong to the memory BIO, so they are copied and compared before it is freed.
        EXPECT_EQ(data, Bytes(got, got + n));
        BIO_free(out);
        BIO_free(content);
        CMS_ContentInfo_free(cms);
    }
    // The parameters of an encoding message.
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL callerFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(signer_, 0, nullptr, &prov, &spec, &callerFree));
    // Filled directly and not through Sign, which closes its message before returning, whereas the
    // queries below need the handle still open. No attributes and no certificates are given here.
    CMSG_SIGNER_ENCODE_INFO si{};
    si.cbSize = sizeof si;
    si.pCertInfo = signer_->pCertInfo;
    si.hCryptProv = prov;
    si.dwKeySpec = spec;
    si.HashAlgorithm.pszObjId = const_cast<char*>(szOID_NIST_sha256);
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &si;
    HCRYPTMSG msg = CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, nullptr);
    ASSERT_NE(nullptr, msg);
    ASSERT_TRUE(CryptMsgUpdate(msg, data.data(), 300, FALSE));
    ASSERT_TRUE(CryptMsgUpdate(msg, data.data() + 300, 700, TRUE));
    DWORD size = 0;
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size));
    Bytes full(size);
    // One byte too few must fail without a partial result, and the size variable must then hold
    // the full size, so a caller can enlarge the buffer and try again.
    DWORD small = size - 1;
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, full.data(), &small));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(size, small);
    // A buffer that is too large is accepted, and the variable comes back with the true size and
    // not the 10 bytes more that were offered.
    DWORD got = size + 10;
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, full.data(), &got));
    EXPECT_EQ(size, got);
    DWORD bareSize = 0;
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_BARE_CONTENT_PARAM, 0, nullptr, &bareSize));
    Bytes bare(bareSize);
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_BARE_CONTENT_PARAM, 0, bare.data(), &bareSize));
    // The bare form is the SignedData without the outer wrapper that names its type, so it must be
    // shorter. This is asserted first because the comparison below steps back from the end of full
    // by that length.
    ASSERT_LT(bare.size(), full.size());
    EXPECT_EQ(0x30, bare[0]);
    // The wrapper stands in front and adds nothing at the end, so the bare form has to be exactly
    // the tail of the full message.
    EXPECT_TRUE(std::equal(bare.begin(), bare.end(), full.end() - static_cast<long>(bare.size())));
    // The content inside is the thousand bytes given.
    EXPECT_NE(full.end(), std::search(full.begin(), full.end(), data.begin(), data.begin() + 1000));
    CryptMsgClose(msg);
    if (callerFree) CryptReleaseContext(prov, 0);
}

TEST_F(MsgSignedTest, ParametersOfAnEncodedMessage) {
    Bytes data = ToBytes("abc");
    Bytes msg = Sign(data, kCases[0]);
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
    DWORD type = 0, n = sizeof type;
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_TYPE_PARAM, 0, &type, &n));
    EXPECT_EQ(static_cast<DWORD>(CMSG_SIGNED), type);
    char inner[64];
    n = sizeof inner;
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_INNER_CONTENT_TYPE_PARAM, 0, inner, &n));
    EXPECT_STREQ(szOID_RSA_data, inner);
    n = 0;
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &n));
    // Eight-byte elements give the alignment that a structure with pointers needs, and n / 8 + 1
    // rounds the size up. The pointers inside the structure lead into this same buffer, so it has
    // to outlive si.
    std::vector<uint64_t> buf(n / 8 + 1);
    // Eight bytes are fewer than the structure itself takes, so this must be refused with the size
    // error.
    DWORD small = 8;
    EXPECT_FALSE(CryptMsgGetParam(h, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &small));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &n));
    auto* si = reinterpret_cast<CMSG_SIGNER_INFO*>(buf.data());
    // The signer is named by issuer and serial number, and both have to be those of the
    // certificate the message was signed with.
    EXPECT_TRUE(CertCompareCertificateName(kEnc, &si->Issuer, &signer_->pCertInfo->Issuer));
    EXPECT_TRUE(CertCompareIntegerBlob(&si->SerialNumber, &signer_->pCertInfo->SerialNumber));
    EXPECT_STREQ("1.3.14.3.2.26", si->HashAlgorithm.pszObjId);
    EXPECT_STREQ("1.2.840.113549.1.1.1", si->HashEncryptionAlgorithm.pszObjId);
    // The signature is as long as the RSA modulus: 256 bytes for a key of 2048 bits.
    EXPECT_EQ(256u, si->EncryptedHash.cbData);
    ASSERT_EQ(3u, si->AuthAttrs.cAttr);
    EXPECT_EQ(0u, si->UnauthAttrs.cAttr);
    n = 0;
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, nullptr, &n));
    std::vector<uint64_t> attrs(n / 8 + 1);
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, attrs.data(), &n));
    auto* a = reinterpret_cast<CRYPT_ATTRIBUTES*>(attrs.data());
    ASSERT_EQ(3u, a->cAttr);
    bool sawTime = false;
    for (DWORD i = 0; i < a->cAttr; ++i) {
        if (std::strcmp(a->rgAttr[i].pszObjId, szOID_RSA_signingTime) == 0) {
            sawTime = true;
            ASSERT_EQ(1u, a->rgAttr[i].cValue);
            // The tag, the length and 13 characters of time make 15: the value comes back as a
            // whole encoded element and not as bare text.
            EXPECT_EQ(15u, a->rgAttr[i].rgValue[0].cbData);
        }
    }
    EXPECT_TRUE(sawTime);
    n = 0;
    // The message has no unauthenticated attributes, and asking for them is answered with a
    // failure and not with an empty list.
    EXPECT_FALSE(CryptMsgGetParam(h, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &n));
    // Signers are counted from 0, so with one signer the index 1 is the first that is out of
    // range.
    EXPECT_FALSE(CryptMsgGetParam(h, CMSG_SIGNER_INFO_PARAM, 1, nullptr, &n));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_INVALID_INDEX), GetLastError());
    DWORD count = 0;
    n = sizeof count;
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_CERT_COUNT_PARAM, 0, &count, &n));
    EXPECT_EQ(1u, count);
    CryptMsgClose(h);
}

TEST_F(MsgSignedTest, OpensAndVerifiesOpenSslSmimeMessages) {
    Bytes data = ToBytes("OpenSSL made this\r\nline two");
    auto dataFile = Write("in.bin", data);
    auto attached = dir_ / "attached.der", detached = dir_ / "detached.der";
    const std::string signPem = (dir_ / "sign.pem").string(), signKey = (dir_ / "sign.key").string();
    // openssl leaves the content out by default, so -nodetach is what makes the first message
    // carry it; the second run makes the detached form from the same file and key.
    ASSERT_EQ(0, RunProgram({"openssl", "smime", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in",
                             dataFile.string(), "-signer", signPem, "-inkey", signKey, "-out", attached.string()}));
    ASSERT_EQ(0, RunProgram({"openssl", "smime", "-sign", "-binary", "-outform", "DER", "-in", dataFile.string(),
                             "-signer", signPem, "-inkey", signKey, "-out", detached.string()}));
    Bytes msg = ToBytes(vort::test::ReadFileBytes(attached));
    Bytes sig = ToBytes(vort::test::ReadFileBytes(detached));

    // Signer from the message's own certificates.
    Bytes content;
    PCCERT_CONTEXT who = nullptr;
    // No store is passed, so the signer's certificate has to come from the message, where openssl
    // puts it. The next checks compare it byte for byte with the one that signed.
    EXPECT_EQ(0u, Verify(msg, nullptr, &content, nullptr, &who));
    EXPECT_EQ(data, content);
    ASSERT_NE(nullptr, who);
    EXPECT_EQ(pki.sign.der, Bytes(who->pbCertEncoded, who->pbCertEncoded + who->cbCertEncoded));
    CertFreeCertificateContext(who);

    // Expected signer right and wrong (same subject, other serial and key).
    HCERTSTORE right = StoreWith(pki.sign), wrong = StoreWith(pki.enc);
    EXPECT_EQ(0u, Verify(msg, right));
    // No certificate in this store has the issuer and serial number the message names, so the
    // search fails before any signature is looked at. That is why the error differs from those for
    // damaged data.
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NO_TRUSTED_SIGNER), Verify(msg, wrong));
    EXPECT_EQ(0u, Verify(sig, right, nullptr, &data));
    Bytes other = data;
    other[0] ^= 1;
    // The signed attributes hold a digest of the content. Changed content no longer matches it,
    // although the signature over the attributes is still good, so the hash error is expected and
    // not the signature error.
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_HASH_VALUE), Verify(sig, right, nullptr, &other));

    // Tampering: the content (the digest attribute no longer matches) and the signature.
    Bytes tampered = msg;
    // The attached content is stored as one plain run of bytes, so it can be found by searching,
    // and its position need not be worked out from the headers.
    auto at = std::search(tampered.begin(), tampered.end(), data.begin(), data.end());
    ASSERT_NE(tampered.end(), at);
    *at ^= 0x20;
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_HASH_VALUE), Verify(tampered, right));
    tampered = msg;
    tampered[tampered.size() - 10] ^= 0x01;  // inside the signature value at the end
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_SIGNATURE), Verify(tampered, right));
    CertCloseStore(right, 0);
    CertCloseStore(wrong, 0);
}

// A large detached message from OpenSSL, its content fed in many small pieces after the signature
// part: the decoder verifies it from the digests taken as the pieces came (with signed attributes,
// and a signature over the content itself), again on the same handle, and refuses the content
// changed in its first, middle or last piece.
TEST_F(MsgSignedTest, DetachedContentInManyPiecesVerifiesAndTamperingIsFound) {
    // 3145735 bytes. In pieces of 4093 that makes 768 full ones and a last one of 2311, so the end
    // of the content does not fall on a piece boundary.
    Bytes data(3 * 1024 * 1024 + 7);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 4099);
    auto dataFile = Write("large.bin", data);
    const std::string signPem = (dir_ / "sign.pem").string(), signKey = (dir_ / "sign.key").string();
    struct Form {
        const char* name;
        std::vector<std::string> extra;
        // The error depends on what was signed. With attributes the stored digest is compared
        // first and gives the hash error; with -noattr the signature covers the content itself, so
        // the same damage shows as a bad signature.
        DWORD tamperedError;
    };
    const Form forms[] = {
        {"attributes", {"-md", "sha256"}, static_cast<DWORD>(CRYPT_E_HASH_VALUE)},
        {"noattr", {"-md", "sha1", "-noattr"}, static_cast<DWORD>(NTE_BAD_SIGNATURE)},
    };
    // An odd size that is no multiple of a digest's 64-byte block, so the pieces keep ending in
    // the middle of a block and the digest has to carry the rest over.
    constexpr size_t kPiece = 4093;
    HCERTSTORE right = StoreWith(pki.sign);
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        auto sigFile = dir_ / (std::string(f.name) + ".p7s");
        std::vector<std::string> args = {"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in",
                                         dataFile.string(), "-signer", signPem, "-inkey", signKey,
                                         "-out", sigFile.string()};
        args.insert(args.end(), f.extra.begin(), f.extra.end());
        ASSERT_EQ(0, RunProgram(args));
        const Bytes sig = ToBytes(vort::test::ReadFileBytes(sigFile));

        // Returns the error of verifying (0 when it verifies), twice on one handle.
        auto verifyPieces = [&](const Bytes& content) {
            HCRYPTMSG msg = CryptMsgOpenToDecode(kEnc, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
            EXPECT_NE(nullptr, msg);
            // The signature part is finished in one update. The content pieces that follow go in
            // without the final flag, and an empty update then marks their end.
            EXPECT_TRUE(CryptMsgUpdate(msg, sig.data(), static_cast<DWORD>(sig.size()), TRUE));
            for (size_t at = 0; at < content.size(); at += kPiece) {
                const size_t n = std::min(kPiece, content.size() - at);
                EXPECT_TRUE(CryptMsgUpdate(msg, content.data() + at, static_cast<DWORD>(n), FALSE));
            }
            EXPECT_TRUE(CryptMsgUpdate(msg, nullptr, 0, TRUE));
            HCERTSTORE st = right;
            DWORD first = 0, second = 0;
            // Asked twice because finishing a digest uses up its state: the second answer must
            // come from a kept result or a copy, and has to be the same as the first.
            if (!CryptMsgGetAndVerifySigner(msg, 1, &st, CMSG_TRUSTED_SIGNER_FLAG, nullptr, nullptr))
                first = GetLastError();
            if (!CryptMsgGetAndVerifySigner(msg, 1, &st, CMSG_TRUSTED_SIGNER_FLAG, nullptr, nullptr))
                second = GetLastError();
            EXPECT_EQ(first, second);
            CryptMsgClose(msg);
            return first;
        };
        EXPECT_EQ(0u, verifyPieces(data));
        // The positions are 0, 1572867 and 3145734: in the first piece, one in the middle and the
        // last. A digest that skipped any of them would still accept the content.
        for (size_t at : {size_t{0}, data.size() / 2, data.size() - 1}) {
            Bytes tampered = data;
            tampered[at] ^= 0x01;
            EXPECT_EQ(f.tamperedError, verifyPieces(tampered)) << at;
        }
        // Cutting the last byte leaves all the remaining ones right, so this catches a decoder
        // that ignores how much content there was.
        Bytes shorter(data.begin(), data.end() - 1);
        EXPECT_EQ(f.tamperedError, verifyPieces(shorter));
    }
    CertCloseStore(right, 0);
}

TEST_F(MsgSignedTest, DamagedMessagesAreRefusedWithoutCrashing) {
    Bytes msg = Sign(ToBytes("fuzz"), kCases[0]);
    HCERTSTORE st = StoreWith(pki.sign);
    // Every length below 80, where the outer headers lie, and every fifth from there on. The outer
    // length always promises more than is left, so each cut has to give the same decoding error.
    for (size_t n = 0; n < msg.size(); n += (n < 80 ? 1 : 5)) {
        Bytes cut(msg.begin(), msg.begin() + static_cast<long>(n));
        EXPECT_EQ(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG), Verify(cut.empty() ? Bytes{0x30} : cut, st)) << n;
    }
    for (size_t i = 0; i < msg.size(); ++i) {
        for (uint8_t x : {0x01, 0x80, 0x7F}) {
            Bytes bad = msg;
            bad[i] ^= x;
            // The results are not compared, since a flipped bit may fall where it does not matter
            // to the check, for instance in a certificate that is not used when a store is given.
            // What counts is that each call returns, with the given store and with the message's
            // own certificates.
            Verify(bad, st);
            Verify(bad, nullptr);
            HCERTSTORE certs = CryptGetMessageCertificates(kEnc, 0, 0, bad.data(), static_cast<DWORD>(bad.size()));
            if (certs != nullptr) CertCloseStore(certs, 0);
        }
    }
    CertCloseStore(st, 0);
}

TEST_F(MsgSignedTest, ProviderFailuresKeepTheirCode) {
    // A signer whose provider handle holds no signature key: the provider's code comes back.
    HCRYPTPROV prov = 0;
    // A verify context opens without a key container, so the handle is valid but has no signature
    // key behind it.
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    CMSG_SIGNER_ENCODE_INFO si{};
    si.cbSize = sizeof si;
    si.pCertInfo = signer_->pCertInfo;
    si.hCryptProv = prov;
    si.dwKeySpec = AT_SIGNATURE;
    si.HashAlgorithm.pszObjId = const_cast<char*>("1.3.14.3.2.26");
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &si;
    HCRYPTMSG msg = CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, nullptr);
    // Opening succeeds although the key is missing, because the key is first needed when the final
    // update signs. That is where the failure has to come out.
    ASSERT_NE(nullptr, msg);
    BYTE data[] = {1, 2, 3};
    EXPECT_FALSE(CryptMsgUpdate(msg, data, sizeof data, TRUE));
    DWORD err = GetLastError();
    // Either code says that the key is not there; which of the two comes back depends on the
    // provider.
    EXPECT_TRUE(err == static_cast<DWORD>(NTE_NO_KEY) || err == static_cast<DWORD>(NTE_BAD_KEYSET)) << std::hex << err;
    DWORD n = 0;
    // After a failed final update there is no finished message, so even its size is refused.
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &n));
    CryptMsgClose(msg);
    CryptReleaseContext(prov, 0);
    // Unknown hash OID and bad description.
    si.HashAlgorithm.pszObjId = const_cast<char*>("not an oid");
    // An unreadable hash identifier is refused when the message is opened, before any content has
    // been taken.
    EXPECT_EQ(nullptr, CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, nullptr));
    EXPECT_EQ(nullptr, CryptMsgOpenToEncode(kEnc, 0, CMSG_ENVELOPED, &info, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE), GetLastError());
}

namespace {

// The DER form of a message as OpenSSL writes it again (from BER: definite lengths, one string).
Bytes OpenSslDer(const Bytes& msg) {
    const unsigned char* p = msg.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
    // An empty result stands for a message OpenSSL cannot parse; the caller checks for it before
    // comparing.
    if (cms == nullptr) return {};
    unsigned char* der = nullptr;
    int n = i2d_CMS_ContentInfo(cms, &der);
    Bytes out = n > 0 ? Bytes(der, der + n) : Bytes();
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    return out;
}

// Returns 0xFFFFFFFF if the message cannot be decoded, which keeps that apart from a message that
// decodes and holds no certificates.
DWORD CertCount(const Bytes& msg) {
    HCERTSTORE certs = CryptGetMessageCertificates(kEnc, 0, 0, msg.data(), static_cast<DWORD>(msg.size()));
    if (certs == nullptr) return static_cast<DWORD>(-1);
    DWORD count = 0;
    // Each step frees the context of the step before, so a loop that runs to the end leaves
    // nothing to free. Leaving it early would leave one context open.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(certs, c)) != nullptr;) ++count;
    CertCloseStore(certs, 0);
    return count;
}

}  // namespace

// openssl cms -stream writes BER: indefinite lengths and the attached content in pieces. Such a
// message opens and verifies as its DER form does, and so do its truncations fail.
TEST_F(MsgSignedTest, StreamedBerMessagesOpenAsTheirDerForms) {
    // Long enough to have a body between headers and trailer, and i * 7 + 1 keeps neighbouring
    // bytes different, so a missing or repeated byte changes the digest.
    Bytes data(3000, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    auto dataFile = Write("in.bin", data);
    const std::string signPem = (dir_ / "sign.pem").string(), signKey = (dir_ / "sign.key").string();
    const std::string chain = (dir_ / "chain.pem").string();
    auto attachedFile = dir_ / "attached.ber", detachedFile = dir_ / "detached.ber";
    ASSERT_EQ(0, RunProgram({"openssl", "cms", "-sign", "-stream", "-nodetach", "-binary", "-outform", "DER", "-in",
                             dataFile.string(), "-signer", signPem, "-inkey", signKey, "-certfile", chain, "-out",
                             attachedFile.string()}));
    ASSERT_EQ(0, RunProgram({"openssl", "cms", "-sign", "-stream", "-binary", "-outform", "DER", "-in",
                             dataFile.string(), "-signer", signPem, "-inkey", signKey, "-certfile", chain, "-out",
                             detachedFile.string()}));
    const Bytes attached = ToBytes(vort::test::ReadFileBytes(attachedFile));
    const Bytes detached = ToBytes(vort::test::ReadFileBytes(detachedFile));
    // The second byte is the outer length, and 0x80 there means indefinite length. If openssl
    // wrote definite lengths, the rest of the test would pass without touching what it is meant
    // for.
    ASSERT_EQ(0x80, attached.at(1)) << "OpenSSL no longer streams BER";
    ASSERT_EQ(0x80, detached.at(1));
    const Bytes attachedDer = OpenSslDer(attached), detachedDer = OpenSslDer(detached);
    ASSERT_FALSE(attachedDer.empty());
    // Makes sure that the loops below really see two different encodings of the same message.
    ASSERT_NE(attached, attachedDer);

    HCERTSTORE right = StoreWith(pki.sign), wrong = StoreWith(pki.enc);
    for (const Bytes* msg : {&attached, &attachedDer}) {
        Bytes content;
        PCCERT_CONTEXT who = nullptr;
        EXPECT_EQ(0u, Verify(*msg, nullptr, &content, nullptr, &who));
        EXPECT_EQ(data, content);
        ASSERT_NE(nullptr, who);
        EXPECT_EQ(pki.sign.der, Bytes(who->pbCertEncoded, who->pbCertEncoded + who->cbCertEncoded));
        CertFreeCertificateContext(who);
        EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NO_TRUSTED_SIGNER), Verify(*msg, wrong));
        // Signer, intermediate and root, as the bundle of a .p7b.
        EXPECT_EQ(3u, CertCount(*msg));
    }
    for (const Bytes* msg : {&detached, &detachedDer}) {
        EXPECT_EQ(0u, Verify(*msg, right, nullptr, &data));
        Bytes other = data;
        // A byte in the middle of the separately supplied content is changed, while the message
        // stays as openssl wrote it.
        other[100] ^= 1;
        EXPECT_EQ(static_cast<DWORD>(CRYPT_E_HASH_VALUE), Verify(*msg, right, nullptr, &other));
        EXPECT_EQ(3u, CertCount(*msg));
    }
    // The content pieces are joined before the digest: a changed byte in the BER content fails.
    Bytes tampered = attached;
    // Searches for 30 bytes and not the whole content, because the streamed form may split the
    // content into pieces with headers between them, and a search for all 3000 bytes could then
    // find nothing.
    auto at = std::search(tampered.begin(), tampered.end(), data.begin() + 10, data.begin() + 40);
    ASSERT_NE(tampered.end(), at);
    *at ^= 0x01;
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_HASH_VALUE), Verify(tampered, right));
    // Every cut of the streamed forms fails cleanly with the decoder's code.
    for (const Bytes* msg : {&attached, &detached}) {
        // Steps by one over the first 64 bytes, by 97 in the body, and by one again once fewer
        // than 64 bytes are left, where the closing marks of the indefinite lengths stand.
        for (size_t n = 1; n < msg->size(); n += (n < 64 || msg->size() - n < 64 ? 1 : 97)) {
            Bytes cut(msg->begin(), msg->begin() + static_cast<long>(n));
            EXPECT_EQ(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG), Verify(cut, right)) << n;
            // The certificates may lie whole before the cut, yet they must not be handed out from
            // a message that is incomplete.
            EXPECT_EQ(static_cast<DWORD>(-1), CertCount(cut)) << n;
        }
    }
    CertCloseStore(right, 0);
    CertCloseStore(wrong, 0);
}

// The content-type attribute is signed; it must name the message's inner content type.
TEST_F(MsgSignedTest, ContentTypeAttributeMustMatchTheInnerType) {
    Bytes data = ToBytes("typed content");
    MsgCase c = kCases[4];  // inner type 1.2.840.113549.1.9.16.1.4, signed attributes
    Bytes msg = Sign(data, c);
    ASSERT_FALSE(msg.empty());
    HCERTSTORE st = StoreWith(pki.sign);
    // The untouched message has to verify first, so that the failure further down can be put down
    // to the one changed byte.
    ASSERT_EQ(0u, Verify(msg, st));
    // The first occurrence is the eContentType (the attribute comes later, inside the signer).
    const Bytes oid = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};
    auto at = std::search(msg.begin(), msg.end(), oid.begin(), oid.end());
    ASSERT_NE(msg.end(), at);
    // The type must occur a second time, in the signed attribute. If it did not, the change below
    // would not set two values against each other.
    ASSERT_NE(msg.end(), std::search(at + 1, msg.end(), oid.begin(), oid.end()));
    Bytes other = msg;
    // Only the last byte of the identifier changes, from 4 to 5, so all lengths stay right and the
    // message still parses. Content, digest and signed attributes are untouched as well, which
    // leaves the comparison of the two types as the one check that can fail.
    other[static_cast<size_t>(at - msg.begin()) + oid.size() - 1] = 0x05;
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_UNEXPECTED_MSG_TYPE), Verify(other, st));
    // OpenSSL reads the changed type as the eContentType (it does not compare the two itself).
    const unsigned char* p = other.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(other.size()));
    ASSERT_NE(nullptr, cms);
    char text[64];
    OBJ_obj2txt(text, sizeof text, CMS_get0_eContentType(cms), 1);
    EXPECT_STREQ("1.2.840.113549.1.9.16.1.5", text);
    CMS_ContentInfo_free(cms);
    CertCloseStore(st, 0);
}

// Two signers made by OpenSSL, one signature damaged: each verified by its own index.
TEST_F(MsgSignedTest, VerificationBySignerIndexUsesThatSigner) {
    pki.WriteFiles(dir_, pki.bmpName);
    Bytes data = ToBytes("two signers");
    auto dataFile = Write("two.bin", data);
    auto out = dir_ / "two.der";
    ASSERT_EQ(0, RunProgram({"openssl", "cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in",
                             dataFile.string(), "-signer", (dir_ / "sign.pem").string(), "-inkey",
                             (dir_ / "sign.key").string(), "-signer", (dir_ / "bmpname.pem").string(), "-inkey",
                             (dir_ / "bmpname.key").string(), "-out", out.string()}));
    Bytes msg = ToBytes(vort::test::ReadFileBytes(out));
    // Holds both signers' certificates, so a failure by index comes from the signature and not
    // from a certificate that was not found.
    HCERTSTORE st = StoreWith(pki.sign);
    CertAddEncodedCertificateToStore(st, X509_ASN_ENCODING, pki.bmpName.der.data(),
                                     static_cast<DWORD>(pki.bmpName.der.size()), CERT_STORE_ADD_ALWAYS, nullptr);

    // Damage the last byte of the second signer's signature (its encoding ends with it).
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
    DWORD n = 0;
    // Index 1 is the second signer. Its encoded bytes are returned as they stand in the message,
    // which is what makes the search below find them.
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_ENCODED_SIGNER, 1, nullptr, &n));
    Bytes second(n);
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_ENCODED_SIGNER, 1, second.data(), &n));
    CryptMsgClose(h);
    auto at = std::search(msg.begin(), msg.end(), second.begin(), second.end());
    ASSERT_NE(msg.end(), at);
    // The last byte of the signer's encoding is the last byte of its signature, as there are no
    // unsigned attributes after it. The first signer is left whole.
    msg[static_cast<size_t>(at - msg.begin()) + second.size() - 1] ^= 0x01;

    h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
    // The second flag turns index into an input: that signer is checked and no other is tried in
    // its place.
    const DWORD flags = CMSG_TRUSTED_SIGNER_FLAG | CMSG_USE_SIGNER_INDEX_FLAG;
    DWORD index = 0;
    PCCERT_CONTEXT who = nullptr;
    EXPECT_TRUE(CryptMsgGetAndVerifySigner(h, 1, &st, flags, &who, &index));
    EXPECT_EQ(0u, index);
    ASSERT_NE(nullptr, who);
    // The first signer is whichever certificate OpenSSL put first; it is not the damaged one.
    Bytes first(who->pbCertEncoded, who->pbCertEncoded + who->cbCertEncoded);
    EXPECT_TRUE(first == pki.sign.der || first == pki.bmpName.der);
    CertFreeCertificateContext(who);
    index = 1;
    EXPECT_FALSE(CryptMsgGetAndVerifySigner(h, 1, &st, flags, nullptr, &index));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_SIGNATURE), GetLastError());
    // Two signers have the indexes 0 and 1, so 2 is the first beyond the end and gives an index
    // error and not a signature error.
    index = 2;
    EXPECT_FALSE(CryptMsgGetAndVerifySigner(h, 1, &st, flags, nullptr, &index));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_INVALID_INDEX), GetLastError());
    // Without the index the first good signer is found.
    index = 7;
    // Without the index flag the value is output alone: the 7 is ignored and replaced by the
    // position of the signer that verified, here 0.
    EXPECT_TRUE(CryptMsgGetAndVerifySigner(h, 1, &st, CMSG_TRUSTED_SIGNER_FLAG, nullptr, &index));
    EXPECT_EQ(0u, index);
    CryptMsgClose(h);
    CertCloseStore(st, 0);
}

namespace {

// A self-signed P-256 certificate of the given serial and common name over key.
Bytes SelfSigned(EVP_PKEY* key, long serial, const char* cn) {
    // No extensions are added, so the version is left at its default. The key stays with the
    // caller, since the certificate takes its own reference to the public part. A failed encoding
    // gives an empty result.
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

// An attached message of OpenSSL's making, with or without signed attributes.
Bytes CmsSigned(const Bytes& certDer, EVP_PKEY* key, const Bytes& data, bool attrs) {
    const unsigned char* p = certDer.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
    BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    // Without attributes the signature is made over the content itself, with them over the
    // attribute set, so the two forms take different paths through the verifier. The signer's
    // certificate is put into the message in both forms.
    CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, CMS_BINARY | (attrs ? 0 : CMS_NOATTR));
    unsigned char* der = nullptr;
    // If signing failed there is nothing to encode; n stays 0 and the caller receives an empty
    // message, which it checks for.
    int n = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    X509_free(cert);
    return out;
}

// The message's signer verified against the one certificate given (true) or the message's own.
bool VerifiesWith(const Bytes& msg, const Bytes* certDer) {
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    bool ok = h != nullptr && CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE);
    HCERTSTORE st = nullptr;
    if (ok && certDer != nullptr) {
        st = CertOpenStore(CERT_STORE_PROV_MEMORY, kEnc, 0, 0, nullptr);
        ok = CertAddEncodedCertificateToStore(st, X509_ASN_ENCODING, certDer->data(),
                                              static_cast<DWORD>(certDer->size()), CERT_STORE_ADD_ALWAYS, nullptr);
    }
    // With a certificate given, the signer must come from that store alone. Without one, no store
    // and no flag are passed and the certificates in the message are searched.
    ok = ok && CryptMsgGetAndVerifySigner(h, st ? 1 : 0, st ? &st : nullptr, st ? CMSG_TRUSTED_SIGNER_FLAG : 0,
                                          nullptr, nullptr);
    // Closing the store and the message could change the last error, so it is saved and set again;
    // the caller reads it to tell a bad signature from other failures.
    const DWORD err = GetLastError();
    if (st) CertCloseStore(st, 0);
    if (h) CryptMsgClose(h);
    SetLastError(err);
    return ok;
}

}  // namespace

// Signers' keys are decoded once and kept: each message is still checked with the key of the
// certificate it names, more signers than the process keeps keys of, in turn and again.
TEST_F(MsgSignedTest, EachSignerIsCheckedWithItsOwnKey) {
    struct Signer {
        // The deleter is a plain function pointer without a usable default, so it is named here;
        // that lets the vector below create its elements empty and fill them later.
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
        Bytes cert, withAttrs, bare;
    };
    const Bytes data = ToBytes("kept keys");
    std::vector<Signer> signers(20);
    for (size_t i = 0; i < signers.size(); ++i) {
        Signer& s = signers[i];
        s.key.reset(EVP_EC_gen("P-256"));
        ASSERT_TRUE(s.key);
        // The serial numbers run from 100 to 119 under one and the same name, so the serial number
        // is all that tells these signers apart by issuer and serial.
        s.cert = SelfSigned(s.key.get(), 100 + static_cast<long>(i), "Kept Key Signer");
        s.withAttrs = CmsSigned(s.cert, s.key.get(), data, true);
        s.bare = CmsSigned(s.cert, s.key.get(), data, false);
        ASSERT_FALSE(s.withAttrs.empty());
        ASSERT_FALSE(s.bare.empty());
    }
    // The first round meets each key for the first time. The second goes through the same order
    // again, when some keys may still be kept and others have made room, and the answers must not
    // differ.
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < signers.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "round " << round << " signer " << i);
            EXPECT_TRUE(VerifiesWith(signers[i].withAttrs, nullptr));
            EXPECT_TRUE(VerifiesWith(signers[i].bare, &signers[i].cert));
        }
    }

    // Two certificates of one issuer and serial over different keys: a message signed with the
    // second key verifies against the second certificate only, though both keys are kept.
    Signer other;
    other.key.reset(EVP_EC_gen("P-256"));
    ASSERT_TRUE(other.key);
    // Serial number 100 and the same name make this certificate look like that of signers[0] to a
    // lookup by issuer and serial, while its key is another one.
    other.cert = SelfSigned(other.key.get(), 100, "Kept Key Signer");
    const Bytes forged = CmsSigned(other.cert, other.key.get(), data, true);
    const Bytes forgedBare = CmsSigned(other.cert, other.key.get(), data, false);
    EXPECT_TRUE(VerifiesWith(signers[0].withAttrs, &signers[0].cert));
    EXPECT_TRUE(VerifiesWith(forged, &other.cert));
    // The lookup finds signers[0]'s certificate, since issuer and serial match, so the failure
    // must be that of the signature. If keys were kept by issuer and serial alone, the key used
    // one line before would be taken and the check would wrongly pass.
    EXPECT_FALSE(VerifiesWith(forged, &signers[0].cert));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_SIGNATURE), GetLastError());
    EXPECT_FALSE(VerifiesWith(forgedBare, &signers[0].cert));
    EXPECT_TRUE(VerifiesWith(forgedBare, &other.cert));
}

// An encoded message answers for its signer as the same message decoded does, whether its
// SignerInfo is read back when the message is made or when a parameter asks for it: a value of
// an attribute that is two elements reads back as two, one that is no element fails the update.
TEST_F(MsgSignedTest, AnEncodedMessageAnswersForItsSignerAsItsDecodedForm) {
    struct Case {
        const char* name;
        // The raw bytes of a single attribute value, passed on as given. Nothing in the structure
        // says how many elements they hold, which is what the table varies.
        Bytes unauthValue;  // empty: no unauthenticated attribute
        DWORD updateError;  // 0: the message is made
        DWORD unauthValues;
    } cases[] = {
        {"signing time only", {}, 0, 0},
        {"one NULL", {0x05, 0x00}, 0, 1},
        {"two NULLs in one value", {0x05, 0x00, 0x05, 0x00}, 0, 2},
        {"a cut element", {0x05}, static_cast<DWORD>(CRYPT_E_ASN1_BADTAG), 0},
    };
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL callerFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(signer_, 0, nullptr, &prov, &spec, &callerFree));
    HCERTSTORE st = StoreWith(pki.sign);
    const Bytes data = ToBytes("read back");
    // Sizes and fetches one parameter. Failure of either call gives an empty result, so the tests
    // below check for emptiness where a value has to be there.
    auto param = [](HCRYPTMSG h, DWORD type) {
        DWORD n = 0;
        if (!CryptMsgGetParam(h, type, 0, nullptr, &n)) return Bytes();
        Bytes b(n);
        if (!CryptMsgGetParam(h, type, 0, b.data(), &n)) return Bytes();
        b.resize(n);
        return b;
    };
    // Returns 0xffffffff on failure, a number no real count reaches here, so a refused query
    // cannot pass for a count of 0.
    auto count = [](HCRYPTMSG h, DWORD type) {
        DWORD v = 0, n = sizeof v;
        return CryptMsgGetParam(h, type, 0, &v, &n) ? v : 0xffffffffu;
    };
    auto values = [&](HCRYPTMSG h) {
        // Used to learn the size and whether there are such attributes at all. The bytes are not
        // reused: the structure holds pointers into the buffer it was written to, and that buffer
        // has no promised alignment, so it is fetched again into an aligned one.
        Bytes b = param(h, CMSG_SIGNER_UNAUTH_ATTR_PARAM);
        if (b.empty()) return 0u;
        std::vector<uint64_t> aligned(b.size() / 8 + 1);
        DWORD n = static_cast<DWORD>(aligned.size() * 8);
        if (!CryptMsgGetParam(h, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, aligned.data(), &n)) return 0u;
        auto* a = reinterpret_cast<CRYPT_ATTRIBUTES*>(aligned.data());
        // Anything other than exactly one attribute also counts as 0, so the numbers in the table
        // speak of the values of that single attribute.
        return a->cAttr == 1 ? static_cast<unsigned>(a->rgAttr[0].cValue) : 0u;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* utc = "240506070809Z";
        Bytes timeDer = {0x17, 13};
        timeDer.insert(timeDer.end(), utc, utc + 13);
        CRYPT_ATTR_BLOB timeBlob{static_cast<DWORD>(timeDer.size()), timeDer.data()};
        CRYPT_ATTRIBUTE timeAttr{const_cast<char*>(szOID_RSA_signingTime), 1, &timeBlob};
        // A copy is needed because the blob wants a non-const pointer and the table entry is
        // const.
        Bytes value = c.unauthValue;
        CRYPT_ATTR_BLOB valueBlob{static_cast<DWORD>(value.size()), value.data()};
        CRYPT_ATTRIBUTE unauth{const_cast<char*>("1.2.3.4"), 1, &valueBlob};
        CMSG_SIGNER_ENCODE_INFO si{};
        si.cbSize = sizeof si;
        si.pCertInfo = signer_->pCertInfo;
        si.hCryptProv = prov;
        si.dwKeySpec = spec;
        si.HashAlgorithm.pszObjId = const_cast<char*>(szOID_NIST_sha256);
        si.cAuthAttr = 1;
        si.rgAuthAttr = &timeAttr;
        // For an empty value the attribute is left out completely; an attribute with an empty
        // value would be another case.
        if (!value.empty()) {
            si.cUnauthAttr = 1;
            si.rgUnauthAttr = &unauth;
        }
        CMSG_SIGNED_ENCODE_INFO info{};
        info.cbSize = sizeof info;
        info.cSigners = 1;
        info.rgSigners = &si;
        HCRYPTMSG enc = CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, nullptr);
        ASSERT_NE(nullptr, enc);
        // The final update signs and finishes the message. The lone 0x05 is a tag without its
        // length, so reading the signer back has to fail at this point, and the handle is closed
        // before the next case.
        const bool made = CryptMsgUpdate(enc, data.data(), static_cast<DWORD>(data.size()), TRUE) != FALSE;
        if (c.updateError != 0) {
            EXPECT_FALSE(made);
            EXPECT_EQ(c.updateError, GetLastError());
            CryptMsgClose(enc);
            continue;
        }
        ASSERT_TRUE(made) << std::hex << GetLastError();
        // The content first, as most callers ask, then the signer.
        const Bytes msg = param(enc, CMSG_CONTENT_PARAM);
        ASSERT_FALSE(msg.empty());
        HCRYPTMSG dec = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
        ASSERT_TRUE(CryptMsgUpdate(dec, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
        EXPECT_EQ(1u, count(enc, CMSG_SIGNER_COUNT_PARAM));
        EXPECT_EQ(count(dec, CMSG_SIGNER_COUNT_PARAM), count(enc, CMSG_SIGNER_COUNT_PARAM));
        const Bytes encoded = param(enc, CMSG_ENCODED_SIGNER);
        EXPECT_FALSE(encoded.empty());
        // The decoded handle has seen nothing but the finished bytes, so equal encodings show that
        // the encoding handle describes the message it produced and not the input it was given.
        EXPECT_EQ(param(dec, CMSG_ENCODED_SIGNER), encoded);
        // Just the sizes are compared: the structure contains pointers into its own buffer, and
        // these differ between two copies of the same contents.
        EXPECT_EQ(param(dec, CMSG_SIGNER_INFO_PARAM).size(), param(enc, CMSG_SIGNER_INFO_PARAM).size());
        // The value 05 00 05 00 went in as one and must come back as 2, because a reader of the
        // set sees two complete elements there.
        EXPECT_EQ(c.unauthValues, values(enc));
        EXPECT_EQ(values(dec), values(enc));
        PCCERT_CONTEXT who = nullptr;
        // Verifies on the encoding handle itself, without decoding the message first; the signer's
        // certificate comes from the store, as none was put into the message.
        EXPECT_TRUE(CryptMsgGetAndVerifySigner(enc, 1, &st, CMSG_TRUSTED_SIGNER_FLAG, &who, nullptr))
            << std::hex << GetLastError();
        if (who != nullptr) CertFreeCertificateContext(who);
        CryptMsgClose(dec);
        CryptMsgClose(enc);
    }
    CertCloseStore(st, 0);
    // The provider handle is shared by all cases, so it is released after the last message has
    // been closed.
    if (callerFree) CryptReleaseContext(prov, 0);
}
