// stdCert: the held certificate and its time checks, files, certificate types, the root list,
// checks of certificates and CRLs against roots, date texts; checked against OpenSSL.
#include "cryptoClass/stdCert.h"
#include "cryptoClass/stdCertCoding.h"

#include "CertObjTestUtil.h"
#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>

#include <string>

using namespace certobj;
using certtest::Context;
using vort::test::TestPki;

namespace {

// GetErrorCode is compared as an unsigned long, so the negative codes are first narrowed to 32
// bits: -6038 becomes 4294961258. Converting a long directly would give a different, larger number
// wherever long has 64 bits.
constexpr unsigned long U(long v) { return static_cast<std::uint32_t>(v); }

class CertObjectTest : public vort::test::MachineRootTest {
protected:
    const TestPki& pki = TestPki::Get();
    Bytes Cert(long long notBefore, long long notAfter, const Bytes& bc = {}) {
        Spec s;
        s.subject = Dn("时间");
        s.notBefore = notBefore;
        s.notAfter = notAfter;
        s.basicConstraints = bc;
        return Issue(s, Intermediate());
    }
};

// Pins the starting state the other tests build on. The error code starts at -6038 rather than 0,
// so 0 after a call means the call set it. User certificates are time-checked from the start (mode
// 1) and root certificates are not (mode 0).
TEST_F(CertObjectTest, NewObjectHoldsNothing) {
    stdCert c;
    EXPECT_EQ(nullptr, c.GetCertContext());
    EXPECT_EQ(U(-6038), c.GetErrorCode());
    EXPECT_EQ("证书对象未初始化!", c.GetErrorMsg());
    EXPECT_EQ(1u, c.GetValidUserCertTimeMode());
    EXPECT_EQ(0u, c.GetValidRootCertTimeMode());
    EXPECT_EQ(0, c.GetRootCertCount());
    EXPECT_GT(c.GetCertExtPtr()->GetCompareCertExtSize(), 0);
}

// No mode is set at first, so the default of 1 applies. Under it SetCert treats the two ends of
// the validity differently: past the end the certificate is refused, before the start it is taken
// with a warning code.
TEST_F(CertObjectTest, UserTimeModeGovernsSetCert) {
    Context current(pki.sign.der), expired(pki.expired.der), later(pki.notYetValid.der);
    stdCert c;
    ASSERT_EQ(0, c.SetCert(current));
    // Expired: refused with the check's code and the text of the refusal; the old one stays.
    EXPECT_EQ(-6042, c.SetCert(expired));
    EXPECT_EQ("无效的证书有效期!", c.GetErrorMsg());
    // CertCompareCertificate matches issuer and serial number instead of pointers, so this holds
    // whether SetCert keeps the given context or a duplicate of it.
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, c.GetCertContext()->pCertInfo, current.get()->pCertInfo));
    // Not yet valid: held, the code tells.
    EXPECT_EQ(0, c.SetCert(later));
    // SetCert has just returned 0, so a caller that must know about a certificate that is not yet
    // valid has to read GetErrorCode as well as the return value.
    EXPECT_EQ(U(-6041), c.GetErrorCode());
    EXPECT_EQ("证书还未生效!", c.GetErrorMsg());
    // Mode 0 turns the time check off. The certificate refused above is now taken, and the -6041
    // left by the previous call is cleared to 0.
    c.SetValidUserCertTimeMode(0);
    EXPECT_EQ(0, c.SetCert(expired));
    EXPECT_EQ(0u, c.GetErrorCode());
    // A null context is refused even with the time check off, and with the argument code -6002
    // instead of a time code.
    EXPECT_EQ(-6002, c.SetCert(nullptr));
    EXPECT_EQ("输入证书对象为空!", c.GetErrorMsg());
}

// The creating calls report failure with a null pointer, not with a code, so each failure is
// followed by a look at GetErrorCode or GetErrorMsg, and then at the held certificate, which must
// survive it.
TEST_F(CertObjectTest, CreateFromBytesAndFiles) {
    stdCert c;
    // The PKI object is const, so a local copy supplies the writable pointer that is passed on.
    // The file names below are held in std::string variables for the same reason.
    Bytes der = pki.sign.der;
    ASSERT_NE(nullptr, c.CreateCert(der.data(), static_cast<unsigned long>(der.size())));
    // An expired certificate leaves the held one.
    Bytes old = pki.expired.der;
    EXPECT_EQ(nullptr, c.CreateCert(old.data(), static_cast<unsigned long>(old.size())));
    EXPECT_EQ(U(-6042), c.GetErrorCode());
    // Compares the complete encoding, which proves that the signing certificate from the first
    // call is still held.
    EXPECT_EQ(pki.sign.der, Bytes(c.GetCertContext()->pbCertEncoded,
                                  c.GetCertContext()->pbCertEncoded + c.GetCertContext()->cbCertEncoded));
    // Not yet valid through CreateCert: the code goes back to 0.
    Bytes later = pki.notYetValid.der;
    EXPECT_NE(nullptr, c.CreateCert(later.data(), static_cast<unsigned long>(later.size())));
    // This differs from SetCert, which leaves -6041 for the same certificate. After CreateCert the
    // error code cannot tell that a certificate is not yet valid.
    EXPECT_EQ(0u, c.GetErrorCode());

    const auto dir = root() / "files";
    // WriteBytes creates the folder, which the PEM file written next also goes into.
    WriteBytes(dir / "enc.der", pki.enc.der);
    vort::test::WriteFileBytes(dir / "enc.pem", pki.enc.Pem());
    std::string path = (dir / "enc.der").string();
    ASSERT_NE(nullptr, c.CreateCertByFile(path.data()));
    EXPECT_EQ(pki.enc.der, Bytes(c.GetCertContext()->pbCertEncoded,
                                 c.GetCertContext()->pbCertEncoded + c.GetCertContext()->cbCertEncoded));
    // Only DER is read: a PEM file is no certificate; a missing file keeps the file code.
    std::string pem = (dir / "enc.pem").string();
    EXPECT_EQ(nullptr, c.CreateCertByFile(pem.data()));
    EXPECT_EQ("创建证书失败!", c.GetErrorMsg());
    // Only a non-zero code is required here; its exact value is left open, unlike the message.
    EXPECT_NE(0u, c.GetErrorCode());
    std::string missing = (dir / "none.der").string();
    EXPECT_EQ(nullptr, c.CreateCertByFile(missing.data()));
    EXPECT_EQ("读取证书文件数据失败", c.GetErrorMsg());
    EXPECT_NE(0u, c.GetErrorCode());
    // Both failed file calls, the unreadable format and the missing file, must leave the
    // encryption certificate in place.
    EXPECT_EQ(pki.enc.der, Bytes(c.GetCertContext()->pbCertEncoded,
                                 c.GetCertContext()->pbCertEncoded + c.GetCertContext()->cbCertEncoded));
    EXPECT_EQ(nullptr, c.CreateCertByFile(nullptr));
    EXPECT_EQ("输入证书文件名为空", c.GetErrorMsg());
    // The temporary certificate has no time check and leaves the held one.
    EXPECT_NE(nullptr, c.CreateTempCert(old.data(), static_cast<unsigned long>(old.size())));
    EXPECT_EQ(pki.enc.der.size(), c.GetCertContext()->cbCertEncoded);
}

// Covers the four type values: 3 for a root, 2 for a self-issued CA that fails the check against
// the given issuer, 1 for an intermediate CA and 0 for an end entity, with or without basic
// constraints.
TEST_F(CertObjectTest, CertificateTypes) {
    Context root(pki.root.der), inter(pki.intermediate.der), leaf(pki.noKeyUsage.der), sign(pki.sign.der);
    Spec selfIssued;
    selfIssued.subject = Dn("自签CA");
    selfIssued.basicConstraints = kCaTrue;
    selfIssued.selfSigned = true;
    // With selfSigned set, Issue takes the issuer name from the subject and signs with the subject
    // key, so the Intermediate argument has no effect on the result.
    Context own(Issue(selfIssued, Intermediate()));
    // The check field switches on the comparison with the issuer; rows with check 0 pass a null
    // issuer.
    struct Row {
        const char* why;
        PCCERT_CONTEXT cert;
        int check;
        PCCERT_CONTEXT issuer;
        unsigned long type;
    } rows[] = {
        {"root checked against itself", root, 1, root, 3},
        {"root without check", root, 0, nullptr, 3},
        {"self-issued CA checked against an unrelated issuer", own, 1, root, 2},
        {"intermediate CA", inter, 1, root, 1},
        {"no basic constraints", leaf, 0, nullptr, 0},
        {"end entity with basic constraints not CA", sign, 0, nullptr, 0},
    };
    stdCert c;
    for (const Row& r : rows) {
        // 99 is a type no row expects, so a call that returns 1 without writing the type fails the
        // comparison below.
        unsigned long type = 99;
        EXPECT_EQ(1, c.GetCertType(r.cert, &type, r.check, r.issuer)) << r.why;
        EXPECT_EQ(r.type, type) << r.why;
    }
    // The type pointer is optional: null is accepted and the call still succeeds.
    EXPECT_EQ(1, c.GetCertType(root, nullptr, 0, nullptr));
}

TEST_F(CertObjectTest, RootList) {
    Context rootCert(pki.root.der), inter(pki.intermediate.der), leaf(pki.sign.der);
    stdCert c;
    // An end entity is refused with a code (the list stays empty).
    EXPECT_EQ(-6001, c.AddRootCert(leaf.get()));
    EXPECT_EQ("不是根证书对象!", c.GetErrorMsg());
    EXPECT_EQ(0, c.GetRootCertCount());
    EXPECT_EQ(0, c.AddRootCert(rootCert.get()));
    // Adding the same root twice is no error: the call returns 0 again, but the list still counts
    // one entry.
    EXPECT_EQ(0, c.AddRootCert(rootCert.get()));
    EXPECT_EQ(1, c.GetRootCertCount());
    EXPECT_EQ(0, c.AddRootCert(inter.get()));  // any CA
    EXPECT_EQ(2, c.GetRootCertCount());
    // The expired built-in root: added under root time mode 0, refused under 1.
    stdCertCoding coding;
    // Fills coding.m_CertData with the root's encoding, which both AddRootCert calls below read,
    // so it must run first.
    coding.VortPublicRootCert();
    stdCert strict;
    // The root time mode is separate from the user time mode and starts at 0, so a strict object
    // has to ask for the check.
    strict.SetValidRootCertTimeMode(1);
    EXPECT_EQ(-6042, strict.AddRootCert(coding.m_CertData.GetData(), coding.m_CertData.GetLength()));
    EXPECT_EQ("证书已经过期!", strict.GetErrorMsg());
    EXPECT_EQ(0, c.AddRootCert(coding.m_CertData.GetData(), coding.m_CertData.GetLength()));
    // The three entries are the test root, the intermediate CA and the built-in root.
    EXPECT_EQ(3, c.GetRootCertCount());
    // A collection: a refused item does not stop the next.
    stdCertCollection list;
    // The end entity goes in first, so the root after it is reached only if the loop carries on
    // past a refusal.
    list.Add(leaf.get(), 0);
    list.Add(rootCert.get(), 0);
    stdCert other;
    // The result is 0 although one of the two items was refused; only the count shows how many
    // were added.
    EXPECT_EQ(0, other.AddRootCert(&list));
    EXPECT_EQ(1, other.GetRootCertCount());
    // The cast picks the collection overload; a bare nullptr would fit more than one pointer
    // overload and not compile.
    EXPECT_EQ(-6002, other.AddRootCert(static_cast<stdCertCollection*>(nullptr)));
    const auto path = this->root() / "root.der";
    WriteBytes(path, pki.root.der);
    std::string p = path.string();
    stdCert byFile;
    EXPECT_EQ(0, byFile.AddRootCertByFile(p.data()));
    EXPECT_EQ(1, byFile.GetRootCertCount());
    ASSERT_NE(nullptr, byFile.GetRootCertContext(0));
    // Indexes start at 0, and one past the last entry gives null rather than an error.
    EXPECT_EQ(nullptr, byFile.GetRootCertContext(1));
    byFile.ClearRootCertList();
    EXPECT_EQ(0, byFile.GetRootCertCount());
}

// The third argument is a bit mask: 1 checks the signature, 2 the validity, 3 both. The call
// returns 1 or 0, and on failure GetErrorCode tells which part failed: -1 signature, -2 validity,
// -3 both.
TEST_F(CertObjectTest, VerifyAgainstIssuerAgreesWithOpenSsl) {
    const auto dir = root() / "verify";
    pki.WriteFiles(dir, pki.sign);
    // OpenSSL accepts the signing certificate with its chain.
    std::string out;
    // Confirms the chain independently first; if OpenSSL rejected it, the results below would say
    // nothing about stdCert, so the test stops here.
    ASSERT_EQ(0, vort::test::RunProgram({"openssl", "verify", "-CAfile", (dir / "chain.pem").string(),
                                         (dir / "sign.pem").string()},
                                        &out));
    Context sign(pki.sign.der), inter(pki.intermediate.der), unrelated(pki.root.der), expired(pki.expired.der);
    stdCert c;
    EXPECT_EQ(1, c.RootCertVerifyCert(sign, inter, 3));
    EXPECT_EQ(0u, c.GetErrorCode());
    // The signing certificate was issued by the intermediate CA, so the root's key cannot verify
    // it. Its validity is fine, hence -1 and not -3.
    EXPECT_EQ(0, c.RootCertVerifyCert(sign, unrelated, 3));
    EXPECT_EQ(U(-1), c.GetErrorCode());
    EXPECT_EQ("验证证书签名失败!", c.GetErrorMsg());
    EXPECT_EQ(0, c.RootCertVerifyCert(expired, unrelated, 3));
    EXPECT_EQ(U(-3), c.GetErrorCode());
    EXPECT_EQ("验证证书签名和有效期失败!", c.GetErrorMsg());
    // The validity check needs no issuer, so null is allowed with mask 2.
    EXPECT_EQ(0, c.RootCertVerifyCert(expired, nullptr, 2));
    EXPECT_EQ(U(-2), c.GetErrorCode());
    EXPECT_EQ(1, c.RootCertVerifyCert(sign, nullptr, 2));
    // The signature check without an issuer: the platform refuses the call.
    EXPECT_EQ(0, c.RootCertVerifyCert(sign, nullptr, 1));
    EXPECT_EQ("验证证书有效性失败!", c.GetErrorMsg());
}

// A wrong or missing separator is reported against the field before it: "09:05" without seconds
// gives the minute message, and a "T" after the date gives the day message. The accepted row shows
// that outer blanks and one-digit fields are allowed.
TEST_F(CertObjectTest, DateTexts) {
    struct Row {
        const char* text;
        const char* message;  // empty: accepted
    } rows[] = {
        {" 2023-7-4 9:05:00 ", ""},
        {"23-07-04 09:05:00", "输入日期和时间中：年无效!"},
        {"2023-13-01 00:00:00", "输入日期和时间中：月份无效!"},
        {"2023-07-04T09:05:00", "输入日期和时间中：日错误!"},
        {"2023-07-04 24:00:00", "输入日期和时间中：小时无效!"},
        {"2023-07-04 09:05", "输入日期和时间中：分钟错误!"},
        {"2023-07-04 09:60:00", "输入日期和时间中：分钟无效!"},
        {"2023-07-04 09:05:60", "输入日期和时间中：秒钟错误!"},
        {"2023/07/04 09:05:00", "输入日期和时间中：年错误!"},
        // Days the calendar does not have are refused, not reported as a time.
        {"2023-02-29 00:00:00", "输入日期和时间中：日无效!"},
        {"2023-04-31 00:00:00", "输入日期和时间中：日无效!"},
    };
    stdCert c;
    for (const Row& r : rows) {
        // Marker values: a refused text must leave the caller's time untouched, which the low part
        // is checked for below.
        FILETIME ft = {0x1234, 0x5678};
        std::string text = r.text;
        long code = c.GetFileTime(text.data(), ft);
        if (r.message[0] == '\0') {
            EXPECT_EQ(0, code) << r.text;
            SYSTEMTIME st{};
            // FileTimeToSystemTime applies no time zone, so the fields must come back exactly as
            // written: " 2023-7-4 9:05:00 " gives hour 9.
            FileTimeToSystemTime(&ft, &st);
            EXPECT_EQ(2023, st.wYear);
            EXPECT_EQ(7, st.wMonth);
            EXPECT_EQ(4, st.wDay);
            EXPECT_EQ(9, st.wHour);
            EXPECT_EQ(5, st.wMinute);
            EXPECT_EQ(0, st.wSecond);
        } else {
            EXPECT_EQ(-6002, code) << r.text;
            EXPECT_EQ(r.message, c.GetErrorMsg()) << r.text;
            EXPECT_EQ(0x1234u, ft.dwLowDateTime) << r.text;
        }
    }
    FILETIME ft{};
    EXPECT_EQ(-6002, c.GetFileTime(nullptr, ft));
    EXPECT_EQ("输入时间字符串为空!", c.GetErrorMsg());
}

// The second argument chooses the time check: 0 and 1 are used without a text, 2 takes the moment
// to check from the date text. The signature is checked in mode 0 too.
TEST_F(CertObjectTest, CrlAgainstRoot) {
    const Issuer rootCa = {pki.root.der, pki.root.key};
    Bytes crlDer = OpenSslCrl(root() / "ca", rootCa, {"0A1B"});
    // ReadBytes gives an empty result when the file cannot be opened, so an openssl run that
    // produced nothing is caught here.
    ASSERT_FALSE(crlDer.empty());
    PCCRL_CONTEXT crl = CertCreateCRLContext(X509_ASN_ENCODING, crlDer.data(), static_cast<DWORD>(crlDer.size()));
    ASSERT_NE(nullptr, crl);
    Bytes bareDer = CrlWithoutNextUpdate(rootCa);
    PCCRL_CONTEXT bare = CertCreateCRLContext(X509_ASN_ENCODING, bareDer.data(), static_cast<DWORD>(bareDer.size()));
    ASSERT_NE(nullptr, bare);
    Context issuer(pki.root.der), other(pki.intermediate.der);
    stdCert c;
    // The CRL starts now and runs 30 days, so 2010 lies before its thisUpdate and 2099 after its
    // nextUpdate.
    std::string past = "2010-01-05 08:30:00", future = "2099-01-01 00:00:00", empty;
    EXPECT_EQ(0, c.RootCertVerifyCRL(crl, 0, nullptr, issuer));
    EXPECT_EQ(0, c.RootCertVerifyCRL(crl, 1, nullptr, issuer));
    EXPECT_EQ(0, c.RootCertVerifyCRL(crl, 2, empty.data(), issuer));
    // A CRL uses the same codes as a certificate: -6041 before its start, -6042 after its end.
    EXPECT_EQ(-6041, c.RootCertVerifyCRL(crl, 2, past.data(), issuer));
    EXPECT_EQ("验证CRL有效期失败!  CRL未到使用期!", c.GetErrorMsg());
    EXPECT_EQ(-6042, c.RootCertVerifyCRL(crl, 2, future.data(), issuer));
    EXPECT_EQ("验证CRL有效期失败!  CRL超期!", c.GetErrorMsg());
    // Without nextUpdate a CRL stays current.
    EXPECT_EQ(0, c.RootCertVerifyCRL(bare, 2, future.data(), issuer));
    EXPECT_EQ(-6002, c.RootCertVerifyCRL(crl, 1, nullptr, nullptr));
    EXPECT_EQ("由于根证书为空，无法验证CRL签名!", c.GetErrorMsg());
    // The intermediate CA did not sign this CRL. The platform's own code is returned here, not one
    // of the -60xx codes.
    EXPECT_EQ(static_cast<long>(NTE_BAD_SIGNATURE), c.RootCertVerifyCRL(crl, 0, nullptr, other));
    EXPECT_EQ("根证书验证CRL签名失败!", c.GetErrorMsg());
    std::string bad = "2010-13-01 00:00:00";
    // A text that does not parse is refused with the same message GetFileTime gives, so it is not
    // mistaken for an expired CRL.
    EXPECT_EQ(-6002, c.RootCertVerifyCRL(crl, 2, bad.data(), issuer));
    EXPECT_EQ("输入日期和时间中：月份无效!", c.GetErrorMsg());
    EXPECT_EQ(-6002, c.RootCertVerifyCRL(nullptr, 0, nullptr, issuer));
    EXPECT_EQ("输入CRL对象为空!", c.GetErrorMsg());
    CertFreeCRLContext(crl);
    CertFreeCRLContext(bare);
}

TEST_F(CertObjectTest, CopiesHoldTheirOwnReferences) {
    Context sign(pki.sign.der), rootCert(pki.root.der);
    // Created on the heap so that it can be destroyed before the copies are read.
    auto* a = new stdCert();
    a->SetCert(sign);
    a->AddRootCert(rootCert.get());
    stdCert b(*a);
    stdCert d;
    // Assigned after its declaration, so the assignment operator runs; b above covers the copy
    // constructor.
    d = *a;
    delete a;
    // The source is gone by now. A copy that shared the context without its own reference would be
    // reading released memory here.
    ASSERT_NE(nullptr, b.GetCertContext());
    EXPECT_EQ(pki.sign.der.size(), b.GetCertContext()->cbCertEncoded);
    EXPECT_EQ(1, d.GetRootCertCount());
}

}  // namespace
