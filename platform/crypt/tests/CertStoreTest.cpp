// Certificate contexts, stores, searches and properties, checked against OpenSSL's view of the
// same certificates.
#include <windows.h>
#include <wincrypt.h>

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "vort/crypt/RootStoreConsent.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using vort::test::PkiEntity;
using vort::test::TestPki;

namespace {

// Passed to the context, search and text calls below; the calls that add an encoded certificate
// pass X509_ASN_ENCODING alone.
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Lets unique_ptr release an X509 with X509_free, so a failed ASSERT that leaves a test early does
// not leak it.
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// d2i moves the pointer it is given, so it gets a local copy. The result is null when the encoding
// does not parse.
X509Ptr Parse(const PkiEntity& e) {
    const unsigned char* p = e.der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(e.der.size())));
}

// Gives the name as complete DER, header included, which is the form of the Issuer and Subject
// blobs. OpenSSL allocates the buffer, so it is copied and freed here.
std::vector<uint8_t> NameDer(const X509_NAME* n) {
    unsigned char* der = nullptr;
    int len = i2d_X509_NAME(n, &der);
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// Converts a certificate time to FILETIME units, 100 ns since 1601. 11644473600 is the number of
// seconds from 1601 to 1970, so Unix time 0 becomes 116444736000000000.
uint64_t FileTimeOf(const ASN1_TIME* t) {
    struct tm tmv {};
    ASN1_TIME_to_tm(t, &tmv);
    // timegm reads the fields as UTC. mktime would apply the local time zone and shift the result
    // on machines set to another one.
    int64_t unixSec = timegm(&tmv);
    return static_cast<uint64_t>(unixSec + 11644473600LL) * 10000000ULL;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t Ft(const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

// Wincrypt uses one structure under several blob names, so this also takes names, algorithm
// parameters and extension values. It copies, so the result outlives the context.
std::vector<uint8_t> Bytes(const CRYPT_INTEGER_BLOB& b) { return std::vector<uint8_t>(b.pbData, b.pbData + b.cbData); }

// GBK text of a UTF-8 literal, as the ANSI functions of the platform give it.
std::string Gbk(const char* utf8) {
    // Goes by way of UTF-16, with a size query before each conversion. Length -1 includes the
    // terminating zero in the counts: 张三 gives n = 3 and m = 5, and the last resize leaves the 4
    // bytes of text.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::u16string w(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w.data(), n);
    int m = WideCharToMultiByte(CP_ACP, 0, w.data(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(m), '\0');
    WideCharToMultiByte(CP_ACP, 0, w.data(), -1, s.data(), m, nullptr, nullptr);
    s.resize(static_cast<size_t>(m - 1));
    return s;
}

// Collects the encodings in store order. Each call releases the context passed in, so the loop
// frees nothing and has to copy the bytes before it goes on. The end, also of an empty store, must
// set CRYPT_E_NOT_FOUND, so a caller's last error is gone afterwards.
std::vector<std::vector<uint8_t>> EnumDer(HCERTSTORE st) {
    std::vector<std::vector<uint8_t>> out;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(st, c)) != nullptr)
        out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
    return out;
}

class CertStoreTest : public vort::test::MachineRootTest {
protected:
    // A reference to the certificates that TestPki::Get hands out. Tests put them into stores by
    // their encoding and leave the entries as they are.
    const TestPki& pki = TestPki::Get();
};

}  // namespace

// Compares the fields of a context with what OpenSSL reads from the same bytes, for several
// certificates in turn. ASSERT guards the places where later lines use a pointer or an index.
TEST_F(CertStoreTest, CreateContextDecodesTheFieldsAsOpenSslReadsThem) {
    for (const PkiEntity* e : {&pki.root, &pki.sign, &pki.enc, &pki.expired, &pki.noKeyUsage, &pki.bmpName}) {
        SCOPED_TRACE(e->label);
        X509Ptr x = Parse(*e);
        PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, e->der.data(), static_cast<DWORD>(e->der.size()));
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(e->der, std::vector<uint8_t>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));
        // A context made on its own, outside any opened store, still carries a store handle.
        EXPECT_NE(nullptr, c->hCertStore);
        const CERT_INFO* ci = c->pCertInfo;
        EXPECT_EQ(static_cast<DWORD>(CERT_V3), ci->dwVersion);
        // Serial: the INTEGER's bytes (with its leading zero) least significant first.
        const ASN1_INTEGER* sn = X509_get0_serialNumber(x.get());
        unsigned char* snDer = nullptr;
        int snLen = i2d_ASN1_INTEGER(sn, &snDer);
        // Skips the tag and one length byte, which is right as long as the serial number is
        // shorter than 128 bytes.
        std::vector<uint8_t> want(snDer + 2, snDer + snLen);
        OPENSSL_free(snDer);
        std::reverse(want.begin(), want.end());
        EXPECT_EQ(want, Bytes(ci->SerialNumber));
        // The zero that leads in DER comes last after the reversal: 00 9A 01 would be stored as 01
        // 9A 00. The certificates used here must therefore have a serial number with such a zero.
        EXPECT_EQ(0x00, ci->SerialNumber.pbData[ci->SerialNumber.cbData - 1]);
        EXPECT_EQ(NameDer(X509_get_issuer_name(x.get())), Bytes(ci->Issuer));
        EXPECT_EQ(NameDer(X509_get_subject_name(x.get())), Bytes(ci->Subject));
        EXPECT_EQ(FileTimeOf(X509_get0_notBefore(x.get())), Ft(ci->NotBefore));
        EXPECT_EQ(FileTimeOf(X509_get0_notAfter(x.get())), Ft(ci->NotAfter));
        EXPECT_STREQ("1.2.840.113549.1.1.11", ci->SignatureAlgorithm.pszObjId);
        EXPECT_STREQ("1.2.840.113549.1.1.1", ci->SubjectPublicKeyInfo.Algorithm.pszObjId);
        // 05 00 is the DER NULL that RSA keys carry as parameters. It is kept as encoded and not
        // dropped as empty.
        EXPECT_EQ((std::vector<uint8_t>{0x05, 0x00}), Bytes(ci->SubjectPublicKeyInfo.Algorithm.Parameters));
        const ASN1_BIT_STRING* pk = X509_get0_pubkey_bitstr(x.get());
        // The length covers the key bytes alone; the count of unused bits at the head of a BIT
        // STRING goes into its own field.
        EXPECT_EQ(static_cast<DWORD>(ASN1_STRING_length(pk)), ci->SubjectPublicKeyInfo.PublicKey.cbData);
        EXPECT_EQ(0u, ci->SubjectPublicKeyInfo.PublicKey.cUnusedBits);
        // Must hold before the loop, which uses this count to index both the context's array and
        // OpenSSL's.
        ASSERT_EQ(static_cast<DWORD>(X509_get_ext_count(x.get())), ci->cExtension);
        for (DWORD i = 0; i < ci->cExtension; ++i) {
            X509_EXTENSION* ext = X509_get_ext(x.get(), static_cast<int>(i));
            // The last argument 1 asks for the dotted number even where OpenSSL knows a name for
            // the OID, since pszObjId is a dotted number.
            char oid[64];
            OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
            EXPECT_STREQ(oid, ci->rgExtension[i].pszObjId);
            EXPECT_EQ(X509_EXTENSION_get_critical(ext) ? TRUE : FALSE, ci->rgExtension[i].fCritical);
            const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
            // Value is what the extension's OCTET STRING contains, without the header of that
            // string.
            EXPECT_EQ(std::vector<uint8_t>(ASN1_STRING_get0_data(v), ASN1_STRING_get0_data(v) + ASN1_STRING_length(v)),
                      Bytes(ci->rgExtension[i].Value));
        }
        // A duplicate is the same pointer with one more reference, so two releases are due.
        PCCERT_CONTEXT d = CertDuplicateCertificateContext(c);
        EXPECT_EQ(c, d);
        CertFreeCertificateContext(d);
        CertFreeCertificateContext(c);
    }
}

// Three kinds of damage: shortened, changed and lengthened input. Shortened and lengthened input
// must be refused, while changed input may be accepted, provided that the result can be used.
TEST_F(CertStoreTest, DamagedEncodingsAreRefusedWithoutCrashing) {
    const std::vector<uint8_t>& good = pki.sign.der;
    EXPECT_EQ(nullptr, CertCreateCertificateContext(kEnc, nullptr, 0));
    // Every truncation.
    for (size_t n = 0; n < good.size(); n += (n < 64 ? 1 : 7)) {
        // Lengths below 64, where the outer headers lie, are tried one by one and longer ones in
        // steps of 7. The length 0 comes with a valid pointer here, unlike the null pointer above.
        PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, good.data(), static_cast<DWORD>(n));
        EXPECT_EQ(nullptr, c) << n;
        if (c == nullptr) {
            DWORD err = GetLastError();
            // Any code from 0x80093100 to 0x800931FF will do; which one depends on where the cut
            // falls.
            EXPECT_TRUE((err & 0xFFFFFF00u) == 0x80093100u) << std::hex << err;
        } else {
            CertFreeCertificateContext(c);
        }
    }
    // Single-byte mutations: refused or decoded, never a crash or an overread.
    for (size_t i = 0; i < good.size(); ++i) {
        for (uint8_t x : {0x01, 0x80, 0xFF}) {
            std::vector<uint8_t> bad = good;
            bad[i] ^= x;
            PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, bad.data(), static_cast<DWORD>(bad.size()));
            // A changed certificate that is still accepted is put to use: its hash is asked for
            // and its subject turned into text. The results are not compared; the point is that
            // these calls cope with the odd contents.
            if (c != nullptr) {
                DWORD n = 0;
                CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, nullptr, &n);
                char text[512];
                CertNameToStrA(kEnc, &c->pCertInfo->Subject, CERT_X500_NAME_STR, text, sizeof text);
                CertFreeCertificateContext(c);
            }
        }
    }
    // Trailing bytes after the certificate.
    std::vector<uint8_t> longer = good;
    // The encoding is complete before this byte, so the length passed in must match the
    // certificate exactly.
    longer.push_back(0);
    EXPECT_EQ(nullptr, CertCreateCertificateContext(kEnc, longer.data(), static_cast<DWORD>(longer.size())));
}

// Fills a store, links properties to its third certificate, closes it and checks after reopening
// that order, properties and file rights are as expected. The later part deletes that certificate
// and reopens once more.
TEST_F(CertStoreTest, SystemStoresKeepOrderAndPropertiesAcrossCloseAndReopen) {
    // An order that follows neither issuing nor time, so that a store which sorts its certificates
    // would be noticed.
    const std::vector<const PkiEntity*> certs = {&pki.enc, &pki.root, &pki.sign, &pki.intermediate};
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, my);
    EXPECT_TRUE(EnumDer(my).empty());
    for (const PkiEntity* e : certs)
        ASSERT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, e->der.data(),
                                                     static_cast<DWORD>(e->der.size()), CERT_STORE_ADD_NEW, nullptr));
    PCCERT_CONTEXT probe = CertCreateCertificateContext(kEnc, pki.sign.der.data(), static_cast<DWORD>(pki.sign.der.size()));
    // The search returns the store's own context for the probe's certificate. The properties below
    // have to be set on that one, as the probe is a separate context that is not in the store.
    PCCERT_CONTEXT sign = CertFindCertificateInStore(my, kEnc, 0, CERT_FIND_EXISTING, probe, nullptr);
    CertFreeCertificateContext(probe);
    ASSERT_NE(nullptr, sign);
    // A container name with characters outside ASCII shows that the UTF-16 text survives the way
    // into the file and back.
    std::u16string container = u"容器-1", prov = u"Microsoft Enhanced Cryptographic Provider v1.0";
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.data();
    info.pwszProvName = prov.data();
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ASSERT_TRUE(CertSetCertificateContextProperty(sign, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    std::string friendly = "friendly";
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(friendly.size()), reinterpret_cast<BYTE*>(friendly.data())};
    ASSERT_TRUE(CertSetCertificateContextProperty(sign, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    ASSERT_TRUE(CertSetCertificateContextProperty(sign, 0x9001, 0, &blob));
    CertFreeCertificateContext(sign);
    ASSERT_TRUE(CertCloseStore(my, 0));

    // Another name for the same store: system store names ignore case.
    my = CertOpenSystemStoreA(0, "my");
    ASSERT_NE(nullptr, my);
    std::vector<std::vector<uint8_t>> want;
    for (const PkiEntity* e : certs) want.push_back(e->der);
    // Read twice in a row: an enumeration started with null begins at the first certificate again
    // and leaves nothing behind from the last one.
    EXPECT_EQ(want, EnumDer(my));
    EXPECT_EQ(want, EnumDer(my));
    // Another store is another store.
    HCERTSTORE ca = CertOpenSystemStoreA(0, "CA");
    EXPECT_TRUE(EnumDer(ca).empty());
    CertCloseStore(ca, 0);

    // Three steps reach the third certificate, pki.sign. Each call releases the context it is
    // given, so c is the one reference to look after.
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(my, nullptr);
    c = CertEnumCertificatesInStore(my, c);
    c = CertEnumCertificatesInStore(my, c);
    ASSERT_EQ(pki.sign.der, std::vector<uint8_t>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));
    DWORD n = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n));
    std::vector<uint64_t> buf(n / 8 + 1);
    // One byte too few must fail, report the full size and leave n usable for the call that
    // follows.
    DWORD small = n - 1;
    EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &small));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(n, small);
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &n));
    // The structure and the strings it points to lie in buf, so the strings are compared while buf
    // is alive.
    auto* got = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
    EXPECT_EQ(container, std::u16string(got->pwszContainerName));
    EXPECT_EQ(prov, std::u16string(got->pwszProvName));
    EXPECT_EQ(static_cast<DWORD>(PROV_RSA_FULL), got->dwProvType);
    DWORD spec = 0;
    n = sizeof spec;
    // This property was never set by itself; its value follows from dwKeySpec of the key provider
    // information above.
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_SPEC_PROP_ID, &spec, &n));
    EXPECT_EQ(static_cast<DWORD>(AT_KEYEXCHANGE), spec);
    char text[32] = {0};
    n = sizeof text;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, text, &n));
    // The friendly name comes back as the bytes that were put in. No terminating zero is stored,
    // so the length has to come from n.
    EXPECT_EQ(friendly, std::string(text, n));
    n = sizeof text;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, 0x9001, text, &n));
    unsigned char sha[20];
    SHA1(pki.sign.der.data(), pki.sign.der.size(), sha);
    BYTE hash[20];
    n = sizeof hash;
    // The hash was not set either; the store computes it over the whole encoding, as SHA1 does
    // above.
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &n));
    EXPECT_EQ(0, std::memcmp(sha, hash, 20));
    n = 0;
    EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_DESCRIPTION_PROP_ID, nullptr, &n));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());

    // Deleting persists; the enumeration goes on with the next certificate.
    ASSERT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)));
    // c has just been deleted from the store, but the duplicate was what the delete call released,
    // so c is still a valid context and marks the place to go on from.
    c = CertEnumCertificatesInStore(my, c);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(pki.intermediate.der, std::vector<uint8_t>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));
    CertFreeCertificateContext(c);
    CertCloseStore(my, 0);
    my = CertOpenSystemStoreA(0, "MY");
    // The deleted certificate stays away after the reopening, and the other three keep their
    // order.
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{pki.enc.der, pki.root.der, pki.intermediate.der}), EnumDer(my));
    CertCloseStore(my, 0);
    // Store files are the user's alone.
    for (const auto& f : std::filesystem::recursive_directory_iterator(root())) {
        if (f.path().extension() == ".store") {
            // The mask keeps the nine permission bits, so the file must be exactly 0600: no rights
            // for group or others and no execute bit.
            EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                      f.status().permissions() & std::filesystem::perms::all);
        }
    }
}

// Builds a store file with linked keys, then opens cut and altered forms of it. A damaged file may
// open or be refused; what opens must be readable to the end.
TEST_F(CertStoreTest, DamagedStoreFilesAreRefusedWithoutCrashing) {
    HCERTSTORE st = CertOpenSystemStoreA(0, "Fuzz");
    ASSERT_NE(nullptr, st);
    for (const PkiEntity* e : {&pki.root, &pki.sign}) {
        PCCERT_CONTEXT c = nullptr;
        ASSERT_TRUE(CertAddEncodedCertificateToStore(st, X509_ASN_ENCODING, e->der.data(),
                                                     static_cast<DWORD>(e->der.size()), CERT_STORE_ADD_NEW, &c));
        std::u16string container = u"c";
        // A parameter without data: the pointer is null and the length 0. It gives the file a
        // nested list with an entry whose contents are empty.
        CRYPT_KEY_PROV_PARAM param{PP_SIGNATURE_PIN, nullptr, 0, 0};
        // In order: container, no provider name, provider type, flags 0, one parameter and its
        // address, key spec.
        CRYPT_KEY_PROV_INFO info{container.data(), nullptr, PROV_RSA_FULL, 0, 1, &param, AT_SIGNATURE};
        ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        CertFreeCertificateContext(c);
    }
    CertCloseStore(st, 0);
    std::filesystem::path file;
    for (const auto& f : std::filesystem::recursive_directory_iterator(root()))
        if (f.path().filename() == "FUZZ.store") file = f.path();
    // The store opened as "Fuzz" is kept as FUZZ.store. Without this check the damaged bytes would
    // be written to an empty path and nothing would be tested.
    ASSERT_FALSE(file.empty());
    const std::string good = vort::test::ReadFileBytes(file);
    // Puts the bytes in place of the file and opens the store. A refusal must carry
    // CRYPT_E_FILE_ERROR; otherwise each certificate and its key link is read, as damage may show
    // first in the properties.
    auto tryOpen = [&](const std::string& bytes) {
        vort::test::WriteFileBytes(file, bytes);
        HCERTSTORE s = CertOpenSystemStoreA(0, "Fuzz");
        if (s == nullptr) {
            EXPECT_EQ(static_cast<DWORD>(CRYPT_E_FILE_ERROR), GetLastError());
            return;
        }
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) {
            DWORD n = 0;
            if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) {
                // Sized by the answer of the query, so a wrong length in the file also determines
                // how much is copied here.
                std::vector<uint64_t> buf(n / 8 + 1);
                CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &n);
            }
        }
        // Has to be closed each time. Opening a store that is still open returns the same handle,
        // and the next damaged file might not be read at all.
        CertCloseStore(s, 0);
    };
    // The first 40 lengths are tried one by one, where each byte of the file's beginning matters,
    // then every 13th to keep the number of openings down.
    for (size_t n = 0; n < good.size(); n += (n < 40 ? 1 : 13)) tryOpen(good.substr(0, n));
    for (size_t i = 0; i < good.size(); i += (i < 40 ? 1 : 3)) {
        std::string bad = good;
        // Inverts the eight bits of the byte. The operands are promoted to int, hence the cast
        // back.
        bad[i] = static_cast<char>(bad[i] ^ 0xFF);
        tryOpen(bad);
    }
    // With the original bytes back, both certificates must be there: the openings before have left
    // nothing that blocks or alters the store.
    tryOpen(good);
    st = CertOpenSystemStoreA(0, "Fuzz");
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{pki.root.der, pki.sign.der}), EnumDer(st));
    CertCloseStore(st, 0);
}

// An open system store is shared by name within a machine root. Another root in force gives
// another store of the same name, and the first is found again when that root is gone.
TEST_F(CertStoreTest, OpenStoresBelongToTheirMachineRoot) {
    HCERTSTORE outer = CertOpenSystemStoreA(0, "MY");
    ASSERT_TRUE(CertAddEncodedCertificateToStore(outer, X509_ASN_ENCODING, pki.root.der.data(),
                                                 static_cast<DWORD>(pki.root.der.size()), CERT_STORE_ADD_NEW, nullptr));
    {
        // While this object lives, stores are looked up below another root. outer stays open
        // meanwhile and must be neither returned nor shown.
        vort::test::ScopedMachineRoot other;
        std::u16string my = u"My";
        HCERTSTORE inner = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, my.data());
        ASSERT_NE(nullptr, inner);
        EXPECT_NE(outer, inner);
        EXPECT_TRUE(EnumDer(inner).empty());
        CertCloseStore(inner, 0);
    }
    HCERTSTORE again = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, 0, "my");
    // The same handle, not just the same contents, although the name is written in another case.
    // Two openings still need two closes.
    EXPECT_EQ(outer, again);
    EXPECT_EQ(1u, EnumDer(again).size());
    CertCloseStore(again, 0);
    CertCloseStore(outer, 0);
}

namespace {
// A counter outside any class, as the consent hook is a plain function pointer and has no object
// to keep it in.
int g_consentAsked = 0;
// Agrees to each request and counts it, so the tests can tell a change that asked from one that
// did not.
bool CountingConsent(PCCERT_CONTEXT, bool) {
    ++g_consentAsked;
    return true;
}
}  // namespace

// The machine's "Root": kept in its own file, changed without consent, listed read-only through
// the user's "ROOT" after the user's own certificates.
TEST_F(CertStoreTest, MachineRootStoreShowsReadOnlyInTheUsersRoot) {
    // Set back at the start, so the counts do not depend on an earlier run of the test in the same
    // process.
    g_consentAsked = 0;
    vort::crypt::SetRootStoreConsent(&CountingConsent);
    HCERTSTORE machine = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
    ASSERT_NE(nullptr, machine);
    // Of the names tried for the machine, "Root" opens and "MY" is refused as an invalid argument
    // instead of being taken as the user's store.
    EXPECT_EQ(nullptr, CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "MY"));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());
    ASSERT_TRUE(CertAddEncodedCertificateToStore(machine, X509_ASN_ENCODING, pki.root.der.data(),
                                                 static_cast<DWORD>(pki.root.der.size()), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(0, g_consentAsked);
    // Checked while the store is still open: the file is written when the certificate is added,
    // not when the store is closed.
    EXPECT_TRUE(std::filesystem::exists(root() / "machine" / "stores" / "ROOT.store"));

    // The user's "ROOT" shows it from its opening on, then what is added to either store; opened
    // afresh, the user's own certificates come first.
    HCERTSTORE user = CertOpenSystemStoreA(0, "ROOT");
    ASSERT_NE(nullptr, user);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(user, X509_ASN_ENCODING, pki.intermediate.der.data(),
                                                 static_cast<DWORD>(pki.intermediate.der.size()), CERT_STORE_ADD_NEW,
                                                 nullptr));
    // The change to the user's store asked once. The one to the machine's store before it asked
    // nothing.
    EXPECT_EQ(1, g_consentAsked);
    EXPECT_EQ(EnumDer(user), (std::vector<std::vector<uint8_t>>{pki.root.der, pki.intermediate.der}));
    // The user's store is open during this change and must show the new certificate without being
    // reopened, behind what it already listed.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(machine, X509_ASN_ENCODING, pki.sign.der.data(),
                                                 static_cast<DWORD>(pki.sign.der.size()), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(EnumDer(user), (std::vector<std::vector<uint8_t>>{pki.root.der, pki.intermediate.der, pki.sign.der}));
    CertCloseStore(user, 0);
    CertCloseStore(machine, 0);
    std::u16string rootW = u"Root";
    machine = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, rootW.data());
    ASSERT_NE(nullptr, machine);
    // The certificate added through the user's store has not gone into the machine's store.
    EXPECT_EQ(EnumDer(machine), (std::vector<std::vector<uint8_t>>{pki.root.der, pki.sign.der}));
    user = CertOpenSystemStoreA(0, "root");
    EXPECT_EQ(EnumDer(user), (std::vector<std::vector<uint8_t>>{pki.intermediate.der, pki.root.der, pki.sign.der}));

    // A machine certificate is not deleted or changed through the user's view.
    CRYPT_HASH_BLOB hash{};
    std::vector<uint8_t> sha1(20);
    SHA1(pki.root.der.data(), pki.root.der.size(), sha1.data());
    hash.cbData = 20;
    hash.pbData = sha1.data();
    // The search in the user's store also finds the machine's certificates. The context it returns
    // is one that the calls below must refuse to change.
    PCCERT_CONTEXT shown = CertFindCertificateInStore(user, kEnc, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
    ASSERT_NE(nullptr, shown);
    // The literal's own terminating zero is counted, so the four bytes are x, 0, y, 0.
    CRYPT_DATA_BLOB name{4, reinterpret_cast<BYTE*>(const_cast<char*>("x\0y"))};
    EXPECT_FALSE(CertSetCertificateContextProperty(shown, CERT_FRIENDLY_NAME_PROP_ID, 0, &name));
    EXPECT_EQ(static_cast<DWORD>(E_ACCESSDENIED), GetLastError());
    // Remembered so that the refused deletion can be shown to ask nobody: the refusal comes before
    // the consent.
    const int asked = g_consentAsked;
    // The delete call releases the context even when it fails, so shown must not be freed or used
    // after this line.
    EXPECT_FALSE(CertDeleteCertificateFromStore(shown));
    EXPECT_EQ(static_cast<DWORD>(E_ACCESSDENIED), GetLastError());
    EXPECT_EQ(asked, g_consentAsked);
    EXPECT_EQ(3u, EnumDer(user).size());
    CertCloseStore(user, 0);
    user = CertOpenSystemStoreA(0, "ROOT");
    // The refused changes left no trace in the files either: a freshly opened view still has the
    // three certificates.
    EXPECT_EQ(3u, EnumDer(user).size());

    // Deleted from the machine's own store, it leaves the user's view; the user's file never held it.
    shown = CertFindCertificateInStore(machine, kEnc, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
    ASSERT_NE(nullptr, shown);
    EXPECT_TRUE(CertDeleteCertificateFromStore(shown));
    // The user's store was opened before the deletion and follows it at once, keeping the order of
    // what remains.
    EXPECT_EQ(EnumDer(user), (std::vector<std::vector<uint8_t>>{pki.intermediate.der, pki.sign.der}));
    CertCloseStore(user, 0);
    CertCloseStore(machine, 0);
    std::filesystem::remove(root() / "machine" / "stores" / "ROOT.store");
    // With the machine's file gone and both stores closed, the user's store is read from its own
    // file alone. Its single certificate shows that the machine's were listed but never copied
    // into it.
    user = CertOpenSystemStoreA(0, "ROOT");
    EXPECT_EQ(EnumDer(user), (std::vector<std::vector<uint8_t>>{pki.intermediate.der}));
    CertCloseStore(user, 0);
    // Takes the counting hook out again, so that later tests do not run with it.
    vort::crypt::SetRootStoreConsent(nullptr);
}

TEST_F(CertStoreTest, StoreNamesCannotLeaveTheStoresFolder) {
    // Steps to the parent folder, an absolute path, steps written with backslashes, and an
    // ordinary name for comparison.
    for (const char* name : {"../../escape", "/tmp/x", "a\\..\\b", "AddressBook"}) {
        HCERTSTORE st = CertOpenSystemStoreA(0, name);
        ASSERT_NE(nullptr, st) << name;
        // The same certificate goes into each store as new, which would fail if two of these names
        // led to one store that already holds it.
        ASSERT_TRUE(CertAddEncodedCertificateToStore(st, X509_ASN_ENCODING, pki.root.der.data(),
                                                     static_cast<DWORD>(pki.root.der.size()), CERT_STORE_ADD_NEW,
                                                     nullptr));
        CertCloseStore(st, 0);
        // Opened again by the same text, so the turning of a name into a file must give the same
        // file each time.
        st = CertOpenSystemStoreA(0, name);
        EXPECT_EQ(1u, EnumDer(st).size()) << name;
        CertCloseStore(st, 0);
    }
    for (const auto& f : std::filesystem::recursive_directory_iterator(root())) {
        if (f.is_regular_file()) {
            // Looks at the parent folder of each regular file below the root: a name that had made
            // subfolders or climbed out within the root would show here.
            EXPECT_EQ("SystemCertificates", f.path().parent_path().filename()) << f.path();
        }
    }
}

// A store file that cannot be written fails the change, which is then undone: the open store
// keeps showing what the file holds. A directory in place of the file stops the rename even for
// root.
TEST_F(CertStoreTest, FailedStoreWritesFailTheChangeAndUndoIt) {
    // Works with two stored certificates, the second with a friendly name, so that additions,
    // replacements, property changes and deletions all have something to lose when the write
    // fails.
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, my);
    auto add = [&](const PkiEntity& e, DWORD disp) {
        return CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, e.der.data(), static_cast<DWORD>(e.der.size()),
                                                disp, nullptr);
    };
    ASSERT_TRUE(add(pki.root, CERT_STORE_ADD_NEW));
    ASSERT_TRUE(add(pki.sign, CERT_STORE_ADD_NEW));
    std::string friendly = "friendly", other = "other";
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(friendly.size()), reinterpret_cast<BYTE*>(friendly.data())};
    CRYPT_DATA_BLOB otherBlob{static_cast<DWORD>(other.size()), reinterpret_cast<BYTE*>(other.data())};
    // The inner call returns the first certificate; the outer one releases it and returns the
    // second, pki.sign.
    PCCERT_CONTEXT sign = CertEnumCertificatesInStore(my, CertEnumCertificatesInStore(my, nullptr));
    ASSERT_NE(nullptr, sign);
    // Set while the file can still be written. This is the value that the failed changes below
    // must leave in place.
    ASSERT_TRUE(CertSetCertificateContextProperty(sign, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));

    std::filesystem::path file;
    for (const auto& f : std::filesystem::recursive_directory_iterator(root()))
        if (f.path().extension() == ".store") file = f.path();
    ASSERT_FALSE(file.empty());
    std::filesystem::remove(file);
    // The child keeps the directory from being empty, so a plain remove cannot clear the path for
    // the new file either.
    std::filesystem::create_directories(file / "blocker");

    const std::vector<std::vector<uint8_t>> kept = {pki.root.der, pki.sign.der};
    // The change is made while the argument is evaluated, so its error is still current in here.
    // The error must be read before EnumDer, which sets a last error of its own.
    auto expectDenied = [&](BOOL ok, const char* what) {
        EXPECT_FALSE(ok) << what;
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError()) << what;
        EXPECT_EQ(kept, EnumDer(my)) << what;
    };
    // Gives "-" when the property is missing, so a lost name differs from an empty one. sign is
    // captured by reference, and the lambda reads whichever context it holds at the time of the
    // call.
    auto friendlyName = [&]() {
        char text[32] = {0};
        DWORD n = sizeof text;
        if (!CertGetCertificateContextProperty(sign, CERT_FRIENDLY_NAME_PROP_ID, text, &n)) return std::string("-");
        return std::string(text, n);
    };

    expectDenied(add(pki.enc, CERT_STORE_ADD_NEW), "add");
    expectDenied(add(pki.sign, CERT_STORE_ADD_REPLACE_EXISTING), "replace");
    PCCERT_CONTEXT stored = CertEnumCertificatesInStore(my, CertEnumCertificatesInStore(my, nullptr));
    // The contents alone would not tell, as the replacement has the same encoding; the address
    // does.
    EXPECT_EQ(sign, stored);  // still the same certificate, not the replacement
    CertFreeCertificateContext(stored);
    // USE_EXISTING would copy the properties of the context added.
    PCCERT_CONTEXT loose = CertCreateCertificateContext(kEnc, pki.sign.der.data(), static_cast<DWORD>(pki.sign.der.size()));
    ASSERT_TRUE(CertSetCertificateContextProperty(loose, CERT_DESCRIPTION_PROP_ID, 0, &otherBlob));
    // Starts as a pointer that is not null, so the null found afterwards shows that the failed
    // call cleared the output. It is never followed.
    PCCERT_CONTEXT got = reinterpret_cast<PCCERT_CONTEXT>(1);
    expectDenied(CertAddCertificateContextToStore(my, loose, CERT_STORE_ADD_USE_EXISTING, &got), "use existing");
    EXPECT_EQ(nullptr, got);
    CertFreeCertificateContext(loose);
    DWORD n = 0;
    // The description from loose may have been copied for a moment; after the failed write the
    // stored certificate must be without it.
    EXPECT_FALSE(CertGetCertificateContextProperty(sign, CERT_DESCRIPTION_PROP_ID, nullptr, &n));

    expectDenied(CertSetCertificateContextProperty(sign, CERT_FRIENDLY_NAME_PROP_ID, 0, &otherBlob), "change");
    EXPECT_EQ(friendly, friendlyName());
    // A null value removes the property, so undoing means putting the old value back.
    expectDenied(CertSetCertificateContextProperty(sign, CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr), "remove");
    EXPECT_EQ(friendly, friendlyName());
    // Here undoing means the opposite: the certificate had no description before, so none may
    // remain.
    expectDenied(CertSetCertificateContextProperty(sign, CERT_DESCRIPTION_PROP_ID, 0, &otherBlob), "new property");
    EXPECT_FALSE(CertGetCertificateContextProperty(sign, CERT_DESCRIPTION_PROP_ID, nullptr, &n));
    // The delete call releases what it is given, also on failure. The duplicate takes that part,
    // as sign is still needed.
    expectDenied(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(sign)), "delete");

    // Once the file can be written again, the store is saved as it was kept.
    std::filesystem::remove_all(file);
    // One successful change writes the store as a whole, including the certificates and the
    // friendly name that were saved before the file was lost.
    ASSERT_TRUE(add(pki.enc, CERT_STORE_ADD_NEW));
    CertFreeCertificateContext(sign);
    ASSERT_TRUE(CertCloseStore(my, 0));
    my = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, my);
    // pki.enc appears once and at the end: the refused addition earlier has left no second entry.
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{pki.root.der, pki.sign.der, pki.enc.der}), EnumDer(my));
    // Assigned to the same variable on purpose, since friendlyName reads the context through it
    // and now looks at the reopened store.
    sign = CertEnumCertificatesInStore(my, CertEnumCertificatesInStore(my, nullptr));
    EXPECT_EQ(friendly, friendlyName());
    EXPECT_FALSE(CertGetCertificateContextProperty(sign, CERT_DESCRIPTION_PROP_ID, nullptr, &n));
    CertFreeCertificateContext(sign);
    CertCloseStore(my, 0);
}

// A stores folder that cannot be made (a file stands in its path) fails the first change.
TEST_F(CertStoreTest, StoresFolderThatCannotBeMadeFailsTheChange) {
    // A plain file takes the place where a folder is needed on the way to the user's stores.
    vort::test::WriteFileBytes(root() / "users", "not a folder");
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    // Opening succeeds although nothing can be stored: a store without a file is simply empty, and
    // the trouble shows with the first change.
    ASSERT_NE(nullptr, my);
    EXPECT_FALSE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, pki.root.der.data(),
                                                  static_cast<DWORD>(pki.root.der.size()), CERT_STORE_ADD_NEW, nullptr));
    // Another code than for a file that cannot be replaced, which gives ERROR_ACCESS_DENIED in the
    // test above.
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
    EXPECT_TRUE(EnumDer(my).empty());
    CertCloseStore(my, 0);
}

// Runs the ways of adding a certificate that is already present against a store in memory, so no
// file plays a part. The steps build on each other: each expects the entries and properties left
// by the one before.
TEST_F(CertStoreTest, AddDispositions) {
    HCERTSTORE st = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(nullptr, st);
    auto add = [&](const PkiEntity& e, DWORD disp, PCCERT_CONTEXT* out = nullptr) {
        return CertAddEncodedCertificateToStore(st, X509_ASN_ENCODING, e.der.data(), static_cast<DWORD>(e.der.size()),
                                                disp, out);
    };
    ASSERT_TRUE(add(pki.sign, CERT_STORE_ADD_NEW));
    ASSERT_TRUE(add(pki.enc, CERT_STORE_ADD_NEW));
    EXPECT_FALSE(add(pki.sign, CERT_STORE_ADD_NEW));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_EXISTS), GetLastError());
    // The same certificate is not newer than itself, so this fails just as CERT_STORE_ADD_NEW
    // does.
    EXPECT_FALSE(add(pki.sign, CERT_STORE_ADD_NEWER));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_EXISTS), GetLastError());
    // A value that is no known disposition is refused rather than treated as one of the others.
    EXPECT_FALSE(add(pki.sign, 99));

    // USE_EXISTING hands out the stored one, with its properties.
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(st, nullptr);
    std::string v = "x";
    CRYPT_DATA_BLOB blob{1, reinterpret_cast<BYTE*>(v.data())};
    // Marks the stored context. Whether this name is still there tells the following dispositions
    // apart.
    CertSetCertificateContextProperty(first, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob);
    PCCERT_CONTEXT got = nullptr;
    ASSERT_TRUE(add(pki.sign, CERT_STORE_ADD_USE_EXISTING, &got));
    // The same address: no second context was made, so the friendly name comes along by itself.
    EXPECT_EQ(first, got);
    CertFreeCertificateContext(got);
    // REPLACE_EXISTING keeps the place but not the properties; the inheriting form keeps them.
    ASSERT_TRUE(add(pki.sign, CERT_STORE_ADD_REPLACE_EXISTING, &got));
    DWORD n = 0;
    EXPECT_FALSE(CertGetCertificateContextProperty(got, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &n));
    // Set again on the replacement, which came without it; otherwise the next call would have
    // nothing to inherit.
    CertSetCertificateContextProperty(got, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob);
    CertFreeCertificateContext(got);
    ASSERT_TRUE(add(pki.sign, CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, &got));
    EXPECT_TRUE(CertGetCertificateContextProperty(got, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &n));
    CertFreeCertificateContext(got);
    // After two replacements pki.sign still stands before pki.enc: a replacement takes over the
    // place and does not move to the end.
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{pki.sign.der, pki.enc.der}), EnumDer(st));
    // The old context stays usable after it was replaced.
    EXPECT_EQ(pki.sign.der, std::vector<uint8_t>(first->pbCertEncoded, first->pbCertEncoded + first->cbCertEncoded));
    CertFreeCertificateContext(first);
    ASSERT_TRUE(add(pki.sign, CERT_STORE_ADD_ALWAYS));
    // CERT_STORE_ADD_ALWAYS does not look for an existing entry, so pki.sign is now in the store
    // twice.
    EXPECT_EQ(3u, EnumDer(st).size());
    // Contexts keep their store alive after the last handle is closed.
    PCCERT_CONTEXT keep = CertEnumCertificatesInStore(st, nullptr);
    // With the check flag, FALSE says that a context is still in use, here keep. The handle is
    // closed all the same, so st is not used after this line.
    EXPECT_FALSE(CertCloseStore(st, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(pki.sign.der, std::vector<uint8_t>(keep->pbCertEncoded, keep->pbCertEncoded + keep->cbCertEncoded));
    CertFreeCertificateContext(keep);
}

// Searches by hash go through the store's index; they keep the store order, see duplicates
// added with CERT_STORE_ADD_ALWAYS and follow deletions and replacements.
TEST_F(CertStoreTest, HashSearchesFollowTheStoreOrderThroughChanges) {
    // The store will hold sign, enc, sign, root. The equal certificates are kept apart, so a
    // search has to step over another one to reach the second.
    HCERTSTORE st = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    auto add = [&](const PkiEntity& e, DWORD disp) {
        return CertAddEncodedCertificateToStore(st, X509_ASN_ENCODING, e.der.data(), static_cast<DWORD>(e.der.size()),
                                                disp, nullptr);
    };
    ASSERT_TRUE(add(pki.sign, CERT_STORE_ADD_NEW));
    ASSERT_TRUE(add(pki.enc, CERT_STORE_ADD_NEW));
    ASSERT_TRUE(add(pki.sign, CERT_STORE_ADD_ALWAYS));
    ASSERT_TRUE(add(pki.root, CERT_STORE_ADD_NEW));
    BYTE sha[20];
    SHA1(pki.sign.der.data(), pki.sign.der.size(), sha);
    // The blob points at sha and does not copy it. Filling sha with another hash further down
    // changes what h searches for.
    CRYPT_HASH_BLOB h{20, sha};
    PCCERT_CONTEXT probe = CertCreateCertificateContext(kEnc, pki.sign.der.data(), static_cast<DWORD>(pki.sign.der.size()));
    // Counts the matches by handing each result to the next search, which continues behind it and
    // releases it. After the last match nothing is left to free.
    auto count = [&](DWORD type, const void* para) {
        int n = 0;
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertFindCertificateInStore(st, kEnc, 0, type, para, c)) != nullptr) ++n;
        return n;
    };
    EXPECT_EQ(2, count(CERT_FIND_SHA1_HASH, &h));
    EXPECT_EQ(2, count(CERT_FIND_EXISTING, probe));
    // The second of the two comes after the first, past the certificate between them.
    PCCERT_CONTEXT first = CertFindCertificateInStore(st, kEnc, 0, CERT_FIND_SHA1_HASH, &h, nullptr);
    // The search releases the context it continues from, so it is given a duplicate; first is used
    // again below.
    PCCERT_CONTEXT second = CertFindCertificateInStore(st, kEnc, 0, CERT_FIND_SHA1_HASH, &h,
                                                       CertDuplicateCertificateContext(first));
    ASSERT_NE(nullptr, second);
    // The hashes are equal, so the address is what shows that the second entry was found and not
    // the first once more.
    EXPECT_NE(first, second);
    PCCERT_CONTEXT after = CertEnumCertificatesInStore(st, CertDuplicateCertificateContext(second));
    ASSERT_NE(nullptr, after);
    // What follows the second pki.sign is pki.root, so the search had moved to the third place of
    // the store.
    EXPECT_EQ(pki.root.der, std::vector<uint8_t>(after->pbCertEncoded, after->pbCertEncoded + after->cbCertEncoded));
    CertFreeCertificateContext(after);
    CertFreeCertificateContext(second);
    // Deleting the first leaves one; an enumeration from the deleted one goes on with the next.
    ASSERT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(first)));
    EXPECT_EQ(1, count(CERT_FIND_SHA1_HASH, &h));
    // first has been deleted but still knows its place. This call takes over the last reference to
    // it, so it is not freed separately.
    PCCERT_CONTEXT next = CertEnumCertificatesInStore(st, first);
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(pki.enc.der, std::vector<uint8_t>(next->pbCertEncoded, next->pbCertEncoded + next->cbCertEncoded));
    CertFreeCertificateContext(next);
    // A replacement keeps its place and is found by its hash.
    ASSERT_TRUE(add(pki.enc, CERT_STORE_ADD_REPLACE_EXISTING));
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{pki.enc.der, pki.sign.der, pki.root.der}), EnumDer(st));
    SHA1(pki.enc.der.data(), pki.enc.der.size(), sha);
    // h now holds the hash of pki.enc, as sha was refilled. One match means the replaced entry is
    // no longer found beside the new one.
    EXPECT_EQ(1, count(CERT_FIND_SHA1_HASH, &h));
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_SHA1_HASH;
    id.HashId = h;
    EXPECT_EQ(1, count(CERT_FIND_CERT_ID, &id));
    // The first 19 bytes are right, but a hash of the wrong length matches nothing; it is not
    // taken as a prefix.
    CRYPT_HASH_BLOB shortHash{19, sha};
    EXPECT_EQ(0, count(CERT_FIND_SHA1_HASH, &shortHash));
    CertFreeCertificateContext(probe);
    CertCloseStore(st, 0);
}

// Asks one store of five certificates by each kind of key. The expected lists are in the order in
// which the certificates were added, so they check the order of the matches too.
TEST_F(CertStoreTest, Searches) {
    HCERTSTORE st = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (const PkiEntity* e : {&pki.root, &pki.intermediate, &pki.sign, &pki.enc, &pki.bmpName})
        CertAddEncodedCertificateToStore(st, X509_ASN_ENCODING, e->der.data(), static_cast<DWORD>(e->der.size()),
                                         CERT_STORE_ADD_NEW, nullptr);
    // A context outside the store, used as a source of search keys. Its certificate is in the
    // store as well, so a match is made by contents and not by address.
    PCCERT_CONTEXT enc = CertCreateCertificateContext(kEnc, pki.enc.der.data(), static_cast<DWORD>(pki.enc.der.size()));
    auto der = [](PCCERT_CONTEXT c) {
        return c == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    };
    // Runs a search to its end. It leaves the last error of the final call, which found nothing
    // more, and one check below relies on that.
    auto findAll = [&](DWORD type, const void* para) {
        std::vector<std::vector<uint8_t>> out;
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertFindCertificateInStore(st, kEnc, 0, type, para, c)) != nullptr) out.push_back(der(c));
        return out;
    };
    using List = std::vector<std::vector<uint8_t>>;
    EXPECT_EQ(5u, findAll(CERT_FIND_ANY, nullptr).size());

    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    // The blobs are borrowed from enc, so enc must not be freed before the last search that uses
    // them.
    id.IssuerSerialNumber.Issuer = enc->pCertInfo->Issuer;
    id.IssuerSerialNumber.SerialNumber = enc->pCertInfo->SerialNumber;
    EXPECT_EQ(List{pki.enc.der}, findAll(CERT_FIND_CERT_ID, &id));
    // The serial without its sign byte is the same number.
    CRYPT_INTEGER_BLOB shorter = enc->pCertInfo->SerialNumber;
    // The bytes are stored least significant first, so leaving out the last one drops the zero
    // that marks the number as positive.
    shorter.cbData -= 1;
    id.IssuerSerialNumber.SerialNumber = shorter;
    EXPECT_EQ(List{pki.enc.der}, findAll(CERT_FIND_CERT_ID, &id));
    // The right serial number with the wrong issuer finds nothing: both parts have to match.
    id.IssuerSerialNumber.Issuer = enc->pCertInfo->Subject;
    EXPECT_EQ(List{}, findAll(CERT_FIND_CERT_ID, &id));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());

    BYTE sha[20];
    SHA1(pki.enc.der.data(), pki.enc.der.size(), sha);
    CRYPT_HASH_BLOB h{20, sha};
    EXPECT_EQ(List{pki.enc.der}, findAll(CERT_FIND_SHA1_HASH, &h));
    id.dwIdChoice = CERT_ID_SHA1_HASH;
    id.HashId = h;
    EXPECT_EQ(List{pki.enc.der}, findAll(CERT_FIND_CERT_ID, &id));
    EXPECT_EQ(List{pki.enc.der}, findAll(CERT_FIND_EXISTING, enc));
    EXPECT_EQ(List{pki.enc.der}, findAll(CERT_FIND_SUBJECT_CERT, enc->pCertInfo));
    // Searches upwards: the result is the certificate that issued enc, not one that enc has
    // issued.
    EXPECT_EQ(List{pki.intermediate.der}, findAll(CERT_FIND_ISSUER_OF, enc));
    // Both certificates have the same subject, so the name alone does not pick one of them; the
    // search by public key below does.
    EXPECT_EQ((List{pki.sign.der, pki.enc.der}), findAll(CERT_FIND_SUBJECT_NAME, &enc->pCertInfo->Subject));
    EXPECT_EQ((List{pki.sign.der, pki.enc.der, pki.bmpName.der}), findAll(CERT_FIND_ISSUER_NAME, &enc->pCertInfo->Issuer));
    // The A form takes its text in the ANSI code page, so the UTF-8 literal has to go through Gbk
    // first.
    EXPECT_EQ((List{pki.sign.der, pki.enc.der}), findAll(CERT_FIND_SUBJECT_STR_A, Gbk("张三").c_str()));
    EXPECT_EQ(List{pki.bmpName.der}, findAll(CERT_FIND_SUBJECT_STR_A, Gbk("李四").c_str()));
    // Matches on text in the issuer name, without regard to case. The root names itself as issuer,
    // so it is found along with the intermediate.
    EXPECT_EQ((List{pki.root.der, pki.intermediate.der}), findAll(CERT_FIND_ISSUER_STR_A, "vort test root"));
    EXPECT_EQ(List{pki.enc.der}, findAll(CERT_FIND_PUBLIC_KEY, &enc->pCertInfo->SubjectPublicKeyInfo));
    EXPECT_EQ(nullptr, CertFindCertificateInStore(st, kEnc, 0, 0x7777, nullptr, nullptr));
    // An unknown kind of search is an invalid argument, which a caller can tell from
    // CRYPT_E_NOT_FOUND for a search without a match.
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());

    char text[256];
    DWORD n = CertNameToStrA(kEnc, &enc->pCertInfo->Subject, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, text,
                             sizeof text);
    EXPECT_EQ(Gbk("CN=张三, O=Vort测试单位, C=CN"), std::string(text));
    // The result counts the bytes of the text, two for each Chinese character here, and the
    // terminating zero.
    EXPECT_EQ(std::strlen(text) + 1, n);
    PCCERT_CONTEXT bmp = CertCreateCertificateContext(kEnc, pki.bmpName.der.data(), static_cast<DWORD>(pki.bmpName.der.size()));
    CertNameToStrA(kEnc, &bmp->pCertInfo->Subject, CERT_X500_NAME_STR, text, sizeof text);
    // Without the reverse flag the text keeps the order of the encoding, which starts with the
    // country.
    EXPECT_EQ(Gbk("C=CN, O=Vort测试单位, CN=李四"), std::string(text));
    CertNameToStrA(kEnc, &bmp->pCertInfo->Subject, CERT_SIMPLE_NAME_STR, text, sizeof text);
    // The simple form gives the values alone, without their keys, in the same order.
    EXPECT_EQ(Gbk("CN, Vort测试单位, 李四"), std::string(text));
    CertFreeCertificateContext(bmp);
    EXPECT_TRUE(CertCompareCertificate(kEnc, enc->pCertInfo, enc->pCertInfo));
    CertFreeCertificateContext(enc);
    CertCloseStore(st, 0);
}

TEST(CertOidTest, OidsAndAlgorithmIds) {
    // The OID of a signature algorithm, 1.2.840.113549.1.1.5, gives its hash CALG_SHA1, the same
    // as the OID of the hash itself. An unknown OID gives 0.
    struct Case {
        const char* oid;
        ALG_ID alg;
    } cases[] = {{"1.2.840.113549.2.5", CALG_MD5},       {"1.3.14.3.2.26", CALG_SHA1},
                 {"2.16.840.1.101.3.4.2.1", CALG_SHA_256}, {"1.2.840.113549.1.1.5", CALG_SHA1},
                 {"1.2.840.113549.1.1.1", CALG_RSA_KEYX},  {"1.2.840.113549.3.7", CALG_3DES},
                 {"1.2.3.4", 0},                           {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(c.alg, CertOIDToAlgId(c.oid)) << c.oid;
    EXPECT_EQ(0u, CertOIDToAlgId(nullptr));
    EXPECT_STREQ("1.3.14.3.2.26", CertAlgIdToOID(CALG_SHA1));
    EXPECT_STREQ("1.2.840.113549.2.5", CertAlgIdToOID(CALG_MD5));
    // RSA has one OID for signing and key exchange. Going back from it gives CALG_RSA_KEYX, as in
    // the table above, so the two functions are not inverses here.
    EXPECT_STREQ("1.2.840.113549.1.1.1", CertAlgIdToOID(CALG_RSA_SIGN));
    EXPECT_EQ(nullptr, CertAlgIdToOID(0x1234));
}

// Follows the link from a certificate to its key container in four states: no link, a good link, a
// cached handle, and a link to a container that does not exist.
TEST_F(CertStoreTest, PrivateKeyOfACertificate) {
    PCCERT_CONTEXT bare = vort::test::AddToMyWithoutKey(pki.enc);
    ASSERT_NE(nullptr, bare);
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL callerFree = TRUE;
    // Without a key provider property there is no container to open, which has its own code,
    // different from that of a container that is missing.
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(bare, 0, nullptr, &prov, &spec, &callerFree));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY), GetLastError());
    CertFreeCertificateContext(bare);

    PCCERT_CONTEXT c = vort::test::InstallInMy(pki.sign, "cert-key-test", AT_SIGNATURE);
    ASSERT_NE(nullptr, c) << std::hex << GetLastError();
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &prov, &spec, &callerFree));
    EXPECT_EQ(static_cast<DWORD>(AT_SIGNATURE), spec);
    // TRUE hands the provider to the caller, hence the release below.
    EXPECT_TRUE(callerFree);
    char name[64];
    DWORD n = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &n, 0));
    EXPECT_STREQ("cert-key-test", name);
    CryptReleaseContext(prov, 0);

    HCRYPTPROV cached = 0, again = 0;
    // The cache flag leaves the handle with the certificate. callerFree is FALSE then, and the
    // test must not release cached.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &cached, &spec, &callerFree));
    EXPECT_FALSE(callerFree);
    // No flag is given this time, but the handle cached by the call before is returned, again
    // without passing ownership.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &again, &spec, &callerFree));
    EXPECT_EQ(cached, again);
    EXPECT_FALSE(callerFree);
    CertFreeCertificateContext(c);

    // A link to a container that does not exist fails with the provider's code.
    PCCERT_CONTEXT other = vort::test::AddToMyWithoutKey(pki.noKeyUsage);
    std::u16string container = u"no-such-container";
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.data();
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    // Setting the link succeeds although the container does not exist; that comes out when the key
    // is acquired.
    ASSERT_TRUE(CertSetCertificateContextProperty(other, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(other, 0, nullptr, &prov, &spec, &callerFree));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), GetLastError());
    CertFreeCertificateContext(other);
}
