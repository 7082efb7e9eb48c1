// Certificate and root lists, the built-in certificates and the CRL list, over the test PKI, the
// built-in stand-ins and CRLs made by openssl ca; CRL contexts and signature checks of the platform.
#include "cryptoClass/stdCertCoding.h"
#include "cryptoClass/stdCertCollection.h"
#include "cryptoClass/stdCrlCollection.h"

#include "CertObjTestUtil.h"
#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>

#include <string>

using namespace certobj;
using certtest::Context;
using vort::test::TestPki;

namespace {

// Going through a 32-bit type keeps the code at 0xFFFFE88E even where unsigned long has 64 bits; a
// direct conversion would fill the upper half with ones and match no stored 32-bit code.
constexpr unsigned long kParamCode = static_cast<std::uint32_t>(-6002);

class CertCollectionTest : public vort::test::MachineRootTest {
protected:
    const TestPki& pki = TestPki::Get();
};

TEST_F(CertCollectionTest, ListOperations) {
    // The context again is built separately from the same bytes as a, so a list that recognises it
    // has matched the certificate and not the pointer.
    Context a(pki.sign.der), b(pki.enc.der), c(pki.root.der), again(pki.sign.der);
    stdCertCollection list;
    EXPECT_EQ(-6002, list.Contains(a.get()));  // empty list
    // With 1 as the second argument a certificate already listed is skipped. Add returns 0 whether
    // it stored or skipped, so Count is the way to tell the two apart.
    EXPECT_EQ(0, list.Add(a.get(), 1));
    EXPECT_EQ(0, list.Add(again.get(), 1));
    EXPECT_EQ(1, list.Count());
    // With 0 the duplicate is appended, which leaves the signing certificate at both index 0 and
    // index 1.
    EXPECT_EQ(0, list.Add(again.get(), 0));
    EXPECT_EQ(2, list.Count());
    // On a filled list an absent certificate gives -1, because 0 is a valid index; on an empty
    // list the answer was -6002. Callers must test for a negative result, not for zero.
    EXPECT_EQ(-1, list.Contains(b.get()));
    EXPECT_EQ(0, list.Contains(again.get()));
    EXPECT_EQ(nullptr, list.GetItem(-1));
    EXPECT_EQ(kParamCode, list.GetErrorCode());
    // Index 2 equals the count and is therefore one past the last entry, so it is refused like the
    // negative index.
    EXPECT_EQ(nullptr, list.GetItem(2));
    // Insert: at the front, past the end appends, an equal one listed gives its index.
    EXPECT_EQ(0, list.Insert(0, b.get(), 1));
    // After the insert at the front the list holds enc, sign, sign. Position 99 lies past the end,
    // so the root goes to index 3, and the return value is the index really used.
    EXPECT_EQ(3, list.Insert(99, c.get(), 1));
    // The first equal entry now sits at index 1, behind enc. That index is returned and nothing is
    // inserted, which is why the count stays at 4.
    EXPECT_EQ(1, list.Insert(0, a.get(), 1));
    EXPECT_EQ(4, list.Count());
    CertContextList out;
    // The second argument 4 equals the count and is refused before the output list is touched,
    // while 0 copies all four entries.
    EXPECT_EQ(-6002, list.CopyTo(&out, 4));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(4, list.CopyTo(&out, 0));
    EXPECT_EQ(4u, out.size());
    stdCertCollection other;
    // The range holds enc, sign, sign, root. Skipping duplicates drops the second sign, so three
    // entries arrive although the call returns 0.
    EXPECT_EQ(0, other.AddRange(&out, 1));
    EXPECT_EQ(3, other.Count());
    EXPECT_EQ(0, other.Clear(&out));
    EXPECT_TRUE(out.empty());
    // The suffix L picks the overload that takes an index; a plain 0 would also convert to a null
    // context pointer. The return value is the number of entries left.
    EXPECT_EQ(3, list.RemoveAt(0L));
    // The list is now sign, sign, root. Removal by context takes out one of the two equal entries,
    // so two remain and not one.
    EXPECT_EQ(2, list.RemoveAt(a.get()));
    EXPECT_EQ(-6002, list.RemoveAt(5L));
    EXPECT_EQ(0, list.Clear());
    EXPECT_EQ(0, list.Count());
    stdCertCollection single;
    single.Add(a.get(), 0);
    // Removing the last entry also returns 0, so 0 here means an empty list, and errors are
    // negative.
    EXPECT_EQ(0, single.RemoveAt(0L));
}

TEST_F(CertCollectionTest, TextGettersAgreeWithOpenSsl) {
    Spec s;
    s.subject = Dn("第二个");
    // The leading zero byte keeps the serial positive, since 0x9A has its top bit set. The text
    // must show that byte too, hence 009A3F and not 9A3F.
    s.serial = {0x00, 0x9A, 0x3F};
    Bytes der = Issue(s, Intermediate());
    Context first(pki.root.der), second(der);
    stdCertCollection list;
    list.Add(first.get(), 0);
    list.Add(second.get(), 0);
    EXPECT_EQ("009A3F", list.GetSN(1));
    EXPECT_EQ("第二个", list.GetCommonName(1));
    EXPECT_EQ("CN=第二个, O=Vort, S=Beijing, C=CN", list.GetSubject(1));
    EXPECT_EQ("CN=Vort Test Root CA, O=Vort Test, C=CN", list.GetCertIssuer(first.get()));
    // Two certificates are listed, so index 2 is out of range. The getters return a string and
    // can't report the failure in it; the error code has to be read separately.
    EXPECT_EQ("", list.GetSN(2));
    EXPECT_EQ(kParamCode, list.GetErrorCode());
    EXPECT_EQ("", list.GetCertSubject(nullptr));
}

TEST_F(CertCollectionTest, ScreensBySignatureAndTime) {
    Context sign(pki.sign.der), expired(pki.expired.der), later(pki.notYetValid.der), inter(pki.intermediate.der);
    // The list holds plain pointers borrowed from the Context objects above, which must outlive
    // each use of it.
    CertContextList in = {sign.get(), expired.get(), later.get()};
    stdCertCollection list;
    CertContextList out;
    // Mode 2 checks the validity period alone, so no issuer is needed. The last argument 1 keeps
    // those that pass, which is just the signing certificate.
    EXPECT_EQ(1, list.VerifyCertRoot(&out, &in, nullptr, 2, 1));
    EXPECT_EQ(sign.get()->cbCertEncoded, out.front()->cbCertEncoded);
    // The last argument 0 keeps those that fail: the expired one and the one not yet valid. The
    // output is replaced and not extended, since 1 + 2 would give 3 entries.
    EXPECT_EQ(2, list.VerifyCertRoot(&out, &in, nullptr, 2, 0));
    // Signature without an issuer: the platform's code, the output list as it was.
    EXPECT_EQ(static_cast<long>(E_INVALIDARG), list.VerifyCertRoot(&out, &in, nullptr, 1, 1));
    EXPECT_EQ(2u, out.size());
    // Without an output list the result goes into the collection itself. Mode 1 checks the
    // signature alone, so the expired and the future certificate count as well: all three were
    // issued by the intermediate.
    EXPECT_EQ(3, list.VerifyCertRoot(&in, inter.get(), 1, 1));
    EXPECT_EQ(3, list.Count());
    // A null time stands for the present. The three entries of the previous call are replaced by
    // the one certificate that is valid now.
    EXPECT_EQ(1, list.VerifyCertTime(&in, nullptr, 1));
    EXPECT_EQ(1, list.Count());
    // A zero FILETIME is 1 January 1601, before each of the three validity periods begins. All
    // three fail, and the last argument 0 in the next call asks for the failures.
    FILETIME past = {0, 0};
    EXPECT_EQ(3, list.VerifyCertTime(&out, &in, &past, 0));
    EXPECT_EQ(-6002, list.VerifyCertTime(nullptr, nullptr, 1));
    list.Clear(&out);
}

TEST_F(CertCollectionTest, StoreWalks) {
    Spec upper, longer;
    upper.subject = Dn("VORT");
    upper.basicConstraints = kCaTrue;
    upper.selfSigned = true;
    upper.serial = {0x11};
    longer.subject = Dn("VORT Second");
    longer.basicConstraints = kCaTrue;
    longer.selfSigned = true;
    longer.serial = {0x12};
    AddToStore("ROOT", Issue(upper, Intermediate()));
    AddToStore("ROOT", Issue(longer, Intermediate()));
    stdRootCertCollection exact, partial, all;
    std::string cn = "vort";
    // The flag 0 asks for the whole common name, without regard to case: vort finds VORT but not
    // VORT Second. With 1, part of the name is enough and both are found.
    EXPECT_EQ(0, exact.InitRootCertFromRootStore(cn.data(), 0));
    EXPECT_EQ(1, exact.Count());
    EXPECT_EQ(0, partial.InitRootCertFromRootStore(cn.data(), 1));
    EXPECT_EQ(2, partial.Count());
    // This form searches the text of the whole subject, so the attribute label is part of the
    // pattern. Again case is ignored, and only VORT Second contains it.
    std::string dn = "cn=vort second";
    EXPECT_EQ(0, all.InitRootCertFromRootStore2(dn.data(), 1));
    EXPECT_EQ(1, all.Count());
    stdCertCollection store;
    std::string name = "ROOT", empty;
    EXPECT_EQ(0, store.AddFromStoreFromDN(name.data(), empty.data(), 0));
    EXPECT_EQ(2, store.Count());
    // Loading a store doesn't skip certificates already listed: the two roots are added a second
    // time, giving 4.
    EXPECT_EQ(0, store.AddFromStore(name.data()));
    EXPECT_EQ(4, store.Count());
    // The cast fixes the argument type as char*, and a null store name is reported as a parameter
    // error.
    EXPECT_EQ(-6002, store.AddFromStore(static_cast<char*>(nullptr)));
}

TEST_F(CertCollectionTest, BuiltinRootFromCode) {
    const Bytes& der = BuiltinRoot().der;
    ASSERT_FALSE(der.empty());
    // The stand-in is a self-signed sha1WithRSA root of the authority, 2004 to 2029.
    const std::string text = certtest::OpenSslX509(root() / "b", der, {"-subject", "-dates", "-text"});
    EXPECT_NE(std::string::npos, text.find("CN = VORT"));
    EXPECT_NE(std::string::npos, text.find("notBefore=Jan  1 00:00:00 2004 GMT"));
    EXPECT_NE(std::string::npos, text.find("notAfter=Dec 31 23:59:59 2029 GMT"));
    EXPECT_NE(std::string::npos, text.find("sha1WithRSAEncryption"));
    EXPECT_NE(std::string::npos, text.find("(1024 bit)"));
    WriteBytes(root() / "b" / "root.der", der);
    std::string out;
    vort::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", (root() / "b" / "root.der").string(), "-out",
                            (root() / "b" / "root.pem").string()});
    // The same PEM file is both the CA file and the certificate to verify, so the chain consists
    // of the root alone. The program's output is kept to explain a failure.
    EXPECT_EQ(0, vort::test::RunProgram({"openssl", "verify", "-x509_strict", "-CAfile",
                                         (root() / "b" / "root.pem").string(), (root() / "b" / "root.pem").string()},
                                        &out))
        << out;
    stdRootCertCollection roots;
    EXPECT_EQ(0, roots.InitRootCertFromCode());
    // The repeated call must not list the root twice; the count of 1 below depends on that.
    EXPECT_EQ(0, roots.InitRootCertFromCode());
    EXPECT_EQ(1, roots.Count());
    EXPECT_EQ("", roots.GetErrorMsg());
    EXPECT_EQ(der, Bytes(roots.GetItem(0)->pbCertEncoded, roots.GetItem(0)->pbCertEncoded + roots.GetItem(0)->cbCertEncoded));
}

TEST_F(CertCollectionTest, BuiltinCertificatesAndArrayText) {
    stdCertCoding coding;
    struct Row {
        // A pointer to member lets one loop run the six loaders. Each name in the table is also
        // the base name of the DER file that the loader must reproduce.
        long (stdCertCoding::*method)();
        const char* file;
    } rows[] = {{&stdCertCoding::VortPublicRootCert, "VortPublicRootCert"},
                {&stdCertCoding::VortPublicRootCert_2004_2029, "VortPublicRootCert_2004_2029"},
                {&stdCertCoding::VortNorsignPublicRootCert, "VortNorsignPublicRootCert"},
                {&stdCertCoding::VortTestPublicRootCert, "VortTestPublicRootCert"},
                {&stdCertCoding::ChinaPublicCert, "ChinaPublicCert"},
                {&stdCertCoding::VortKMCPublicCert, "VortKMCPublicCert"}};
    for (const Row& r : rows) {
        // Each loader leaves its result in the shared m_CertData, so the bytes must be compared
        // before the next loader overwrites them.
        EXPECT_EQ(0, (coding.*r.method)()) << r.file;
        Bytes expected = ReadBytes(std::filesystem::path(VORT_BUILTIN_CERT_BUILD_DIR) / (std::string(r.file) + ".der"));
        EXPECT_EQ(expected, Bytes(coding.m_CertData.GetData(), coding.m_CertData.GetData() + coding.m_CertData.GetLength()))
            << r.file;
    }
    // The authority's certificate under the national root verifies with the national root's key.
    coding.ChinaPublicCert();
    // The bytes are copied into a context here because the next load replaces m_CertData, and both
    // certificates are needed together below.
    Context china(Bytes(coding.m_CertData.GetData(), coding.m_CertData.GetData() + coding.m_CertData.GetLength()));
    coding.VortNorsignPublicRootCert();
    Context norsign(Bytes(coding.m_CertData.GetData(), coding.m_CertData.GetData() + coding.m_CertData.GetLength()));
    // The flags go in as the checks wanted and come back as the checks that failed. The call can
    // return TRUE with a failed signature, so the flags have to be tested as well.
    DWORD flags = CERT_STORE_SIGNATURE_FLAG;
    ASSERT_TRUE(CertVerifySubjectCertificateContext(norsign, china, &flags));
    EXPECT_EQ(0u, flags);

    const auto dir = root() / "array";
    WriteBytes(dir / "three.bin", {0x30, 0x82, 0x01});
    // A line of the array text takes 26 bytes, so 27 is the smallest size that starts a second
    // one. The values run from 0x00 to 0x1A.
    Bytes b27(27);
    for (size_t i = 0; i < b27.size(); ++i) b27[i] = static_cast<uint8_t>(i);
    WriteBytes(dir / "b27.bin", b27);
    std::string in3 = (dir / "three.bin").string(), out3 = (dir / "three.txt").string();
    EXPECT_EQ(0, coding.ChangeCertCodeFormat(in3.data(), out3.data()));
    EXPECT_EQ("{0x30,0x82,0x01,}", vort::test::ReadFileBytes(out3));
    // Besides writing the text, the conversion leaves the input bytes in m_CertData.
    EXPECT_EQ(3u, coding.m_CertData.GetLength());
    std::string in27 = (dir / "b27.bin").string(), out27 = (dir / "b27.txt").string();
    EXPECT_EQ(0, coding.ChangeCertCodeFormat(in27.data(), out27.data()));
    // The first group holds 0x00 to 0x19, each followed by a comma, even the last one. Then come
    // the closing brace, a comma, a line break and a group with 0x1A alone.
    std::string expected = "{";
    for (int i = 0; i < 26; ++i) {
        char item[8];
        snprintf(item, sizeof item, "0x%02X,", i);
        expected += item;
    }
    expected += "},\r\n{0x1A,}";
    EXPECT_EQ(expected, vort::test::ReadFileBytes(out27));
    std::string missing = (dir / "none").string();
    EXPECT_NE(0, coding.PublicRootCert(missing.data()));
    // A failed read leaves the earlier 27 bytes in place, so a caller that ignores the return
    // value would go on with old data.
    EXPECT_EQ(27u, coding.m_CertData.GetLength());
}

TEST_F(CertCollectionTest, CrlContextsAndSignatures) {
    const Issuer rootCa = {pki.root.der, pki.root.key};
    Bytes der = OpenSslCrl(root() / "ca", rootCa, {"0A1B", "00FF01"});
    ASSERT_FALSE(der.empty());
    PCCRL_CONTEXT crl = CertCreateCRLContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(nullptr, crl);
    ASSERT_EQ(2u, crl->pCrlInfo->cCRLEntry);
    // Serial numbers least significant byte first, as the platform keeps them.
    EXPECT_EQ(0x1B, crl->pCrlInfo->rgCRLEntry[0].SerialNumber.pbData[0]);
    Context issuer(pki.root.der), other(pki.intermediate.der);
    EXPECT_TRUE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                                &issuer.get()->pCertInfo->SubjectPublicKeyInfo));
    // A CRL that OpenSSL signed with another key is refused.
    EXPECT_FALSE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                                 &other.get()->pCertInfo->SubjectPublicKeyInfo));
    // The last error must be read before another platform call can replace it.
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_SIGNATURE), GetLastError());
    // A certificate encoding is checked the same way.
    Context sign(pki.sign.der);
    // The key that was wrong for the CRL is the right one here, because the intermediate issued
    // the signing certificate.
    EXPECT_TRUE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, sign.get()->pbCertEncoded,
                                                sign.get()->cbCertEncoded,
                                                &other.get()->pCertInfo->SubjectPublicKeyInfo));
    BYTE sha1[20];
    // The size is passed in as the room available and comes back as the number of bytes written,
    // which then bounds the loop below.
    DWORD n = sizeof sha1;
    ASSERT_TRUE(CertGetCRLContextProperty(crl, CERT_SHA1_HASH_PROP_ID, sha1, &n));
    std::string out;
    vort::test::RunProgram({"openssl", "crl", "-in", (root() / "ca" / "crl.pem").string(), "-noout", "-fingerprint",
                            "-sha1"},
                           &out);
    char hex[4];
    std::string mine;
    for (DWORD i = 0; i < n; ++i) {
        // Only the first byte goes without a colon, so 0A 1B becomes 0A:1B, the form in which
        // openssl prints a fingerprint. The longest item is three characters, which fills hex
        // together with its terminator.
        snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", sha1[i]);
        mine += hex;
    }
    EXPECT_NE(std::string::npos, out.find(mine)) << out;
    CertFreeCRLContext(crl);
}

TEST_F(CertCollectionTest, CrlList) {
    const Issuer rootCa = {pki.root.der, pki.root.key};
    const Issuer interCa = Intermediate();
    // The first two CRLs share an issuer and differ in the revoked serial; the third comes from
    // the intermediate and revokes nothing. Each is made in a folder of its own.
    Bytes d1 = OpenSslCrl(root() / "a", rootCa, {"01"});
    Bytes d2 = OpenSslCrl(root() / "b", rootCa, {"02"});
    Bytes d3 = OpenSslCrl(root() / "c", interCa, {});
    auto make = [](const Bytes& d) {
        return CertCreateCRLContext(X509_ASN_ENCODING, d.data(), static_cast<DWORD>(d.size()));
    };
    PCCRL_CONTEXT a = make(d1), b = make(d2), c = make(d3), aAgain = make(d1);
    ASSERT_TRUE(a && b && c && aAgain);
    stdCrlCollection list;
    EXPECT_EQ(-6002, list.Contains(a));
    EXPECT_EQ(0, list.Add(a, 1));
    EXPECT_EQ(0, list.Add(aAgain, 1));
    EXPECT_EQ(1, list.Count());
    EXPECT_EQ(0, list.Add(b, 1));  // same issuer, another CRL
    EXPECT_EQ(2, list.Count());
    EXPECT_EQ(-1, list.Contains(c));  // absent: not 0, which is an index
    EXPECT_EQ(0, list.Contains(aAgain));
    // Position 5 lies past the two entries, so the CRL is appended, and the index it received, 2,
    // is returned.
    EXPECT_EQ(2, list.Insert(5, c, 1));
    Context rootCert(pki.root.der);
    CrlContextList in = {a, b, c}, out;
    // The flag works the other way round from the certificate list, where 1 keeps those that pass.
    // Here a and b verify under the root and c, from the intermediate, is what 1 leaves.
    EXPECT_EQ(1, list.VerifyCrlRoot(&out, &in, rootCert.get(), 1));  // keep the failed ones
    EXPECT_EQ(d3.size(), out.front()->cbCrlEncoded);
    EXPECT_EQ(2, list.VerifyCrlRoot(&out, &in, rootCert.get(), 0));
    EXPECT_EQ(1, list.VerifyCrlSign(a, rootCert.get()));
    EXPECT_EQ(0, list.VerifyCrlSign(c, rootCert.get()));
    EXPECT_EQ(1, list.VerifyCrlTime(a, 0, nullptr));
    std::string empty, bad = "2010-13-01 00:00:00", future = "2099-01-01 00:00:00";
    EXPECT_EQ(1, list.VerifyCrlTime(a, 2, empty.data()));
    // Month 13 can't be converted. The result 0 is the same as for a CRL outside its period, so
    // only the error code tells bad text from an honest no.
    EXPECT_EQ(0, list.VerifyCrlTime(a, 2, bad.data()));
    EXPECT_EQ(kParamCode, list.GetErrorCode());
    EXPECT_EQ(0, list.VerifyCrlTime(a, 2, future.data()));
    FILETIME later{};
    std::string text = "  2099-01-05 08:30:00 ";
    EXPECT_EQ(0, list.GetFileTime(text.data(), later));
    // None of the CRLs is still valid in 2099. In the time check 1 keeps the valid ones, unlike in
    // VerifyCrlRoot, as the 3 from the next call shows.
    EXPECT_EQ(0, list.VerifyCrlTime(&out, &in, &later, 1));
    EXPECT_EQ(3, list.VerifyCrlTime(&in, nullptr, 1));
    EXPECT_EQ(3, list.Count());
    EXPECT_EQ("CN=Vort Test Root CA, O=Vort Test, C=CN", list.GetCrlIssuerStr(a));
    // CRLs in a store: found, and by issuer text.
    HCERTSTORE store = CertOpenSystemStoreA(0, "CA");
    ASSERT_TRUE(CertAddCRLContextToStore(store, a, CERT_STORE_ADD_NEW, nullptr));
    // The second context has the same encoding, so CERT_STORE_ADD_NEW refuses it and the store
    // ends up with two CRLs, a and c.
    EXPECT_FALSE(CertAddCRLContextToStore(store, aAgain, CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_EXISTS), GetLastError());
    ASSERT_TRUE(CertAddCRLContextToStore(store, c, CERT_STORE_ADD_NEW, nullptr));
    stdCrlCollection fromStore;
    std::string name = "CA", issuer = "intermediate";
    // The issuer text is matched as a part of the name and without regard to case, which selects
    // only the CRL of the intermediate.
    EXPECT_EQ(0, fromStore.AddFromStore(name.data(), issuer.data()));
    EXPECT_EQ(1, fromStore.Count());
    // The form that takes a store handle adds both CRLs without looking for duplicates: one
    // already listed plus two gives three.
    EXPECT_EQ(0, fromStore.AddFromStore(store));
    EXPECT_EQ(3, fromStore.Count());
    CertCloseStore(store, 0);
    list.Clear(&out);
    // Each context made by the lambda is freed once here. The list in only borrowed three of them
    // and must not be used afterwards.
    for (PCCRL_CONTEXT x : {a, b, c, aAgain}) CertFreeCRLContext(x);
}

}  // namespace
