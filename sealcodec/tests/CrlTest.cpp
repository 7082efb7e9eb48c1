// CRL classes: a list with entries and extensions signed with OpenSSL and checked by the openssl
// program, lists made by OpenSSL read and written again, and the extension value coders.
#include "X509Support.h"
#include "sealcodec/C_QOR_AuthKeyID.h"
#include "sealcodec/C_QOR_CRL.h"
#include "sealcodec/C_QOR_DistPoint.h"
#include "testsupport/MachineRoot.h"

#include <openssl/bio.h>
#include <openssl/x509v3.h>

using namespace x509test;
using sealtest::Seq;
using sealtest::Str;
using sealtest::Tlv;

namespace {

// Checks the CRL classes against OpenSSL in both directions and then their value coders alone. A
// test fills a list, adds entries and extensions, encodes it, signs those bytes and wraps them in
// a CRL; decoding runs the same path backwards, from the outer CRL to its list bytes to a list
// object. Tests on this fixture call MakeCa first, because it supplies the key and issuer name
// they share. A list has to become version 2 before extensions are added, since a version 1 list
// accepts them with 0 and keeps none. Entries and extensions are indexed from 1.
class CrlTest : public vort::test::MachineRootTest {
protected:
    // A CA made by the openssl program: its key and the DER of its subject.
    void MakeCa()
    {
        auto key = root() / "ca.key";
        caPem = root() / "ca.pem";
        // The -nodes option leaves the key file unencrypted, so the PEM read below needs no
        // passphrase callback. A failed ASSERT in this helper returns from the helper only; the
        // calling test still runs on.
        ASSERT_EQ(OpenSsl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", key.string(), "-out",
                           caPem.string(), "-days", "30", "-subj", "/C=CN/O=Vort/CN=CRL Test CA"}),
                  0);
        BIO* b = BIO_new_file(key.string().c_str(), "r");
        caKey.reset(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
        BIO_free(b);
        ASSERT_TRUE(caKey);
        b = BIO_new_file(caPem.string().c_str(), "r");
        X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        ASSERT_NE(cert, nullptr);
        unsigned char* p = nullptr;
        // With a null p, i2d allocates the output itself, which is why p goes to OPENSSL_free once
        // its bytes are copied. Taking the name from the certificate makes the issuer of the lists
        // equal the CA's subject, by which openssl finds the signer.
        int n = i2d_X509_NAME(X509_get_subject_name(cert), &p);
        caName.assign(p, p + n);
        OPENSSL_free(p);
        X509_free(cert);
    }

    // Signs exactly the bytes that are then embedded, so the list is encoded once and not again
    // for the outer structure. The views t and s point into the local vectors, which live until
    // the final encoding is done.
    Bytes SignList(C_QOR_TBSCertList& list)
    {
        Bytes tbs = Encoded(list);
        Bytes sig = Sign(caKey.get(), tbs);
        C_QOR_CRL crl;
        buffer_struct t = View(tbs), s = View(sig);
        crl.SetCRLCertListInfo(&t);
        crl.SetSigned(&s);
        // X.509 wants the outer algorithm to equal the one inside the signed list, so this code
        // has to stay the same as the one FillList sets.
        crl.SetSignAlgo(6);
        return Encoded(crl);
    }

    std::filesystem::path caPem;
    Pkey caKey;
    Bytes caName;
};

// The type is 1 for every year, even those UTCTime cannot hold. The encoder picks the form from
// the year: 2060 set here with type 1 is read back with type 2.
datetime_struct Time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return datetime_struct{1, 0, year, month, day, hour, minute, second};
}

// The value is taken by value so that the view in b stays valid through the call. A result of 0
// does not prove that the extension was stored: an entry of a version 1 list also answers 0 and
// drops it.
void AddExt(C_QOR_REVOKEDCERT* entry, long code, Bytes value)
{
    buffer_struct b = View(value);
    certextension_struct e{static_cast<int32_t>(code), 0, &b};
    ASSERT_EQ(entry->AddExsion(&e), 0);
}

// The same for the list's own extensions, with a choice of the critical flag. The list must
// already be version 2, or the extension is dropped while the assertion still passes.
void AddExt(C_QOR_TBSCertList& list, long code, Bytes value, int critical = 0)
{
    buffer_struct b = View(value);
    certextension_struct e{static_cast<int32_t>(code), critical, &b};
    ASSERT_EQ(list.AddExsion(&e), 0);
}

// A new entry goes to the end and indexes start at 1, so the count after adding is the index of
// the new entry. The pointer comes from the list and is not freed here. EXPECT is used because
// ASSERT cannot stand in a function that returns a value.
C_QOR_REVOKEDCERT* AddEntry(C_QOR_TBSCertList& list, Bytes serial, datetime_struct date)
{
    EXPECT_EQ(list.AddRevokedCert(), 0);
    C_QOR_REVOKEDCERT* e = list.GetRevokedCert(list.GetRevokedCertCount());
    buffer_struct s = View(serial);
    e->SetSerialNumber(&s);
    e->SetRevokedTime(&date);
    return e;
}

// A basic list: issuer, times, version 2.
void FillList(C_QOR_TBSCertList& list, Bytes issuer)
{
    // This view and the two times below end with the function, while callers encode the list
    // later, so the setters have to take copies. No version is set here: the list encodes as
    // version 1 until GetExsCount or SetVersion(1) is called on it.
    buffer_struct b = View(issuer);
    list.SetIssuerName(&b);
    list.SetSignAlgo(6);
    // The two years exercise both time forms in one list: 2026 lies within 1950 to 2049 and
    // becomes UTCTime, 2060 lies beyond and becomes GeneralizedTime.
    datetime_struct t = Time(2026, 1, 1), n = Time(2060, 1, 1);
    list.SetThisUpTime(&t);
    list.SetNextUpTime(&n);
}

// A version 2 list of OpenSSL's CRL object from the issuer's DER name, this update 2026-01-01.
X509_CRL* OpensslListHead(const Bytes& issuer)
{
    // The caller owns the returned list and frees it with X509_CRL_free. The name and time made
    // here are freed at once because the setters used store their own copies.
    X509_CRL* crl = X509_CRL_new();
    // The version field counts from zero, so 1 means version 2, which entry and list extensions
    // need.
    X509_CRL_set_version(crl, 1);
    // d2i moves the pointer it is given past the bytes it read, so it gets a separate variable.
    const unsigned char* p = issuer.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(issuer.size()));
    X509_CRL_set_issuer_name(crl, name);
    X509_NAME_free(name);
    ASN1_TIME* t = ASN1_TIME_set(nullptr, 1767225600);
    X509_CRL_set1_lastUpdate(crl, t);
    ASN1_TIME_free(t);
    return crl;
}

Bytes SimpleName()
{
    // The smallest useful Name, one common name "CA". From the inside out: 5 identifier bytes and
    // 13 02 43 41 make 9 bytes of content, the SET around that SEQUENCE holds 11, the outer
    // SEQUENCE 13, so the whole is 15 bytes.
    return Seq({Tlv(0x31, Seq({Bytes{0x06, 0x03, 0x55, 0x04, 0x03}, Tlv(0x13, Str("CA"))}))});
}

}  // namespace

TEST_F(CrlTest, SignedListVerifiesWithOpenssl)
{
    MakeCa();
    C_QOR_TBSCertList list;
    FillList(list, caName);
    // Asking for the count is what turns the list into version 2. It has to come before the first
    // AddEntry, because an entry added to a version 1 list takes no extensions.
    EXPECT_EQ(list.GetExsCount(), 0);  // version 2 from here on
    C_QOR_CRLEntry_ReasonCode reason;
    // Each of these small coders produces only the content of an extension value, for example
    // 0A0101 for reason 1. AddExt then stores it under the extension's code: 21 for the reason, 24
    // for the invalidity date, 23 for the hold instruction.
    reason.SetCRLEntryReason(1);
    C_QOR_CRLEntry_INVALIDDATE invalid;
    datetime_struct when = Time(2025, 12, 20, 8, 30, 0);
    invalid.SetCRLEntryInvalidDate(&when);
    C_QOR_CRLEntry_HoldCode hold;
    hold.SetCRLEntryHoldCode(2);
    C_QOR_REVOKEDCERT* e1 = AddEntry(list, {0x01, 0x23}, Time(2025, 12, 31, 23, 59, 59));
    AddExt(e1, 21, Encoded(reason));
    AddExt(e1, 24, Encoded(invalid));
    // A serial with its top bit set needs a 0x00 in front in DER (02 02 00 80) so as not to read
    // as negative. The text from openssl and the value read back below must both show plain 80.
    C_QOR_REVOKEDCERT* e2 = AddEntry(list, {0x80}, Time(2026, 1, 1));
    AddExt(e2, 23, Encoded(hold));
    AddEntry(list, {0x05}, Time(2025, 6, 1));

    C_QOR_CRLNumber number;
    number.SetCRLNumber(7);
    AddExt(list, 20, Encoded(number));
    C_QOR_CRLIssueDistPoint idp;
    idp.SetUserCertFlag(1);
    // The only critical extension here. It is added second, so the critical flag is checked on
    // extension 2 after reading back.
    AddExt(list, 28, Encoded(idp), 1);
    Bytes der = SignList(list);
    ASSERT_FALSE(der.empty());
    auto file = root() / "list.crl";
    WriteFile(file, der);
    std::string text;
    ASSERT_EQ(OpenSsl({"crl", "-inform", "DER", "-in", file.string(), "-CAfile", caPem.string(), "-noout", "-text"}, &text), 0)
        << text;
    // The program reports the signature check in its text and exits 0 either way.
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    // Each phrase ties one value set above to what openssl understood: reason 1 is Key Compromise,
    // hold code 2 is Call Issuer, and the 2060 date shows that the GeneralizedTime form was read
    // correctly.
    for (const char* want : {"X509v3 CRL Number", "Serial Number: 0123", "Serial Number: 80",
                             "Key Compromise", "Invalidity Date", "Hold Instruction Call Issuer",
                             "Only User Certificates", "Next Update: Jan  1 00:00:00 2060 GMT",
                             "Revocation Date: Dec 31 23:59:59 2025 GMT"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

    // A damaged signature fails the check.
    Bytes bad = der;
    // The signature is the last element of a CRL, so the fifth byte from the end lies inside it.
    // The structure still parses and only the signature check can fail.
    bad[bad.size() - 5] ^= 0x01;
    WriteFile(file, bad);
    OpenSsl({"crl", "-inform", "DER", "-in", file.string(), "-CAfile", caPem.string(), "-noout"}, &text);
    EXPECT_NE(text.find("verify failure"), std::string::npos) << text;
    EXPECT_EQ(text.find("verify OK"), std::string::npos) << text;

    // Read back: the parts, the entries in their order, and the same bytes.
    C_QOR_CRL crl;
    ASSERT_EQ(DecodeBytes(crl, der), 0);
    EXPECT_EQ(crl.GetSignAlgo(), 6);
    EXPECT_EQ(Encoded(crl), der);
    C_QOR_TBSCertList back;
    Bytes tbs = Of(crl.GetCRLCertListInfo());
    ASSERT_EQ(DecodeBytes(back, tbs), 0);
    // The getter gives the encoded version number, so 1 stands for version 2.
    EXPECT_EQ(back.GetVersion(), 1);
    ASSERT_EQ(back.GetRevokedCertCount(), 3);
    EXPECT_EQ(Of(back.GetRevokedCert(2)->GetSerialNumber()), Bytes{0x80});
    EXPECT_EQ(back.GetRevokedCert(1)->GetExsCount(), 2);
    EXPECT_EQ(back.GetRevokedCert(1)->GetExsion(2)->extnType, 24);
    EXPECT_EQ(back.GetNextUpTime()->year, 2060);
    // The list was filled with type 1; reading back reports the form that was actually written for
    // the year 2060.
    EXPECT_EQ(back.GetNextUpTime()->type, 2);
    EXPECT_EQ(back.GetExsCount(), 2);
    EXPECT_EQ(back.GetExsion(2)->critical, 1);
    EXPECT_EQ(Encoded(back), tbs);
    // Covers the copy constructor and then assignment from that copy; both have to carry the
    // entries and extensions for the bytes to match.
    C_QOR_TBSCertList copy(back), assigned;
    assigned = copy;
    EXPECT_EQ(Encoded(assigned), tbs);
}

// A list made with OpenSSL's CRL object is read and written back byte for byte.
TEST_F(CrlTest, OpensslListReencodes)
{
    MakeCa();
    X509_CRL* crl = OpensslListHead(caName);
    // This is 2026-02-01 00:00:00 UTC, 31 days after this update. The same time object serves as
    // next update and as both revocation dates, since each setter copies it.
    ASN1_TIME* t = ASN1_TIME_set(nullptr, 1769904000);
    X509_CRL_set1_nextUpdate(crl, t);
    // 0x1234 is written as it stands, while 0x99 needs the leading 0x00; both must survive
    // decoding and encoding unchanged.
    for (long serial : {0x1234L, 0x99L}) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* sn = ASN1_INTEGER_new();
        ASN1_INTEGER_set(sn, serial);
        X509_REVOKED_set_serialNumber(r, sn);
        ASN1_INTEGER_free(sn);
        X509_REVOKED_set_revocationDate(r, t);
        ASN1_ENUMERATED* code = ASN1_ENUMERATED_new();
        ASN1_ENUMERATED_set(code, 4);
        X509_REVOKED_add1_ext_i2d(r, NID_crl_reason, code, 0, 0);
        ASN1_ENUMERATED_free(code);
        // The add0 call hands r over to the list, so r is not freed here, unlike the integer, the
        // reason code and the time, which were copied.
        X509_CRL_add0_revoked(crl, r);
    }
    ASN1_INTEGER* num = ASN1_INTEGER_new();
    ASN1_INTEGER_set(num, 300);
    X509_CRL_add1_ext_i2d(crl, NID_crl_number, num, 0, 0);
    ASN1_INTEGER_free(num);
    ASN1_TIME_free(t);
    ASSERT_GT(X509_CRL_sign(crl, caKey.get(), EVP_sha1()), 0);
    unsigned char* out = nullptr;
    int n = i2d_X509_CRL(crl, &out);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    X509_CRL_free(crl);

    C_QOR_CRL c;
    ASSERT_EQ(DecodeBytes(c, der), 0);
    EXPECT_EQ(Encoded(c), der);
    C_QOR_TBSCertList list;
    Bytes tbs = Of(c.GetCRLCertListInfo());
    ASSERT_EQ(DecodeBytes(list, tbs), 0);
    // Comparing as hex makes a mismatch readable in the test output.
    EXPECT_EQ(Hex(Encoded(list)), Hex(tbs));
    ASSERT_EQ(list.GetRevokedCertCount(), 2);
    C_QOR_CRLEntry_ReasonCode reason;
    certextension_struct* e = list.GetRevokedCert(1)->GetExsion(1);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(reason.Decode(e->extnValue->len, e->extnValue->data), 0);
    EXPECT_EQ(reason.GetCRLEntryReason(), 4);
    C_QOR_CRLNumber number;
    // 300 takes two content bytes (01 2C), so this also covers a number longer than one byte.
    ASSERT_EQ(number.Decode(list.GetExsion(1)->extnValue->len, list.GetExsion(1)->extnValue->data), 0);
    EXPECT_EQ(number.GetCRLNumber(), 300);
}

TEST(CrlList, VersionOrderAndTimes)
{
    // Version 1: no version element, no extensions of the list or its entries.
    C_QOR_TBSCertList list;
    FillList(list, SimpleName());
    C_QOR_REVOKEDCERT* first = AddEntry(list, {0x09}, Time(2026, 1, 2));
    Bytes reason = FromHex("0A0101");
    buffer_struct rb = View(reason);
    certextension_struct ext{21, 0, &rb};
    EXPECT_EQ(first->AddExsion(&ext), 0);  // a version 1 entry takes none
    EXPECT_EQ(first->GetExsCount(), 0);
    // The list answers 0 as well although it keeps nothing. The next check uses GetExsion and not
    // GetExsCount, because the count would turn the list into version 2 and spoil the version 1
    // encoding below.
    EXPECT_EQ(list.AddExsion(&ext), 0);
    EXPECT_EQ(list.GetExsion(1), nullptr);
    AddEntry(list, {0x02}, Time(2026, 1, 3));
    AddEntry(list, {0x05}, Time(2026, 1, 4));
    Bytes v1 = Encoded(list);
    ASSERT_GT(v1.size(), 4u);
    // Length of the outer header. In the short form it is tag plus one length byte; otherwise the
    // low seven bits of that byte count the length bytes that follow. For 30 82 xx xx this gives 2
    // + 2 = 4.
    size_t h1 = (v1[1] & 0x80) ? 2 + (v1[1] & 0x7F) : 2;
    EXPECT_EQ(v1[h1], 0x30);  // the algorithm comes first: no version
    C_QOR_TBSCertList back;
    ASSERT_EQ(DecodeBytes(back, v1), 0);
    EXPECT_EQ(back.GetVersion(), 0);
    ASSERT_EQ(back.GetRevokedCertCount(), 3);
    // Entries in the order they were added.
    EXPECT_EQ(Of(back.GetRevokedCert(1)->GetSerialNumber()), Bytes{0x09});
    EXPECT_EQ(Of(back.GetRevokedCert(2)->GetSerialNumber()), Bytes{0x02});
    EXPECT_EQ(Of(back.GetRevokedCert(3)->GetSerialNumber()), Bytes{0x05});
    EXPECT_EQ(back.GetRevokedCert(4), nullptr);
    EXPECT_EQ(back.GetRevokedCert(0), nullptr);

    // Made version 2 later: the version 1 entry is written as version 2 without extensions.
    EXPECT_EQ(list.GetExsCount(), 0);
    EXPECT_EQ(list.GetVersion(), 1);
    Bytes v2 = Encoded(list);
    size_t h2 = (v2[1] & 0x80) ? 2 + (v2[1] & 0x7F) : 2;
    // The three bytes after the header are INTEGER 1, the version element that was absent from the
    // first encoding.
    EXPECT_EQ(Hex(Bytes(v2.begin() + static_cast<long>(h2), v2.begin() + static_cast<long>(h2) + 3)), "020101");
    // The object still holds the version 1 list from above, so this also shows that Decode
    // replaces earlier content.
    ASSERT_EQ(DecodeBytes(back, v2), 0);
    EXPECT_EQ(back.GetRevokedCert(1)->GetExsCount(), 0);
    EXPECT_EQ(back.GetExsion(7), nullptr);

    // No next update: none written, none read.
    C_QOR_TBSCertList noNext;
    Bytes name = SimpleName();
    buffer_struct nb = View(name);
    noNext.SetIssuerName(&nb);
    noNext.SetSignAlgo(5);
    // Just below the UTCTime range of 1950 to 2049, so the year has to be written with four digits
    // under tag 0x18, as the search below expects.
    datetime_struct t = Time(1949, 12, 31, 23, 0, 0);
    noNext.SetThisUpTime(&t);
    Bytes der = Encoded(noNext);
    EXPECT_NE(Hex(der).find(Hex(Tlv(0x18, Str("19491231230000Z")))), std::string::npos);
    C_QOR_TBSCertList fresh;
    ASSERT_EQ(DecodeBytes(fresh, der), 0);
    EXPECT_EQ(fresh.GetNextUpTime(), nullptr);
    EXPECT_EQ(fresh.GetThisUpTime()->year, 1949);
    EXPECT_EQ(fresh.GetSignAlgo(), 5);
    EXPECT_EQ(fresh.GetRevokedCertCount(), 0);

    list.SetVersion(5);  // ignored
    EXPECT_EQ(list.GetVersion(), 1);
}

TEST(CrlList, Failures)
{
    // One change to an otherwise encodable list, and the result Encode must then give.
    struct Case {
        const char* label;
        std::function<void(C_QOR_TBSCertList&)> change;
        long rc;
    };
    const Case cases[] = {
        {"no this update", [](C_QOR_TBSCertList& l) { l = C_QOR_TBSCertList(); Bytes n = SimpleName(); buffer_struct b = View(n); l.SetIssuerName(&b); l.SetSignAlgo(6); }, -5},
        {"unknown algorithm", [](C_QOR_TBSCertList& l) { l.SetSignAlgo(77); }, -2},
        {"issuer not a Name", [](C_QOR_TBSCertList& l) { Bytes n = FromHex("0400"); buffer_struct b = View(n); l.SetIssuerName(&b); }, -1},
        {"bad seconds", [](C_QOR_TBSCertList& l) { datetime_struct t = Time(2026, 1, 1, 0, 0, 61); l.SetNextUpTime(&t); }, -5},
        {"entry without serial", [](C_QOR_TBSCertList& l) { l.AddRevokedCert(); datetime_struct t = Time(2026, 1, 1); l.GetRevokedCert(1)->SetRevokedTime(&t); }, -5},
        {"entry without date", [](C_QOR_TBSCertList& l) { l.AddRevokedCert(); Bytes s{1}; buffer_struct b = View(s); l.GetRevokedCert(1)->SetSerialNumber(&b); }, -5},
        {"entry extension of no identifier", [](C_QOR_TBSCertList& l) {
             // Makes the list version 2 first; otherwise the entry would drop the extension and
             // Encode would succeed. Code 22 is accepted when added, and its missing identifier
             // shows only in encoding, as -2.
             l.GetExsCount();
             C_QOR_REVOKEDCERT* e = AddEntry(l, {1}, Time(2026, 1, 1));
             AddExt(e, 22, FromHex("0500"));
         }, -2},
        // A list extension whose identifier is not known cannot be written again, and says so.
        {"list extension of no identifier", [](C_QOR_TBSCertList& l) { l.GetExsCount(); AddExt(l, 255, FromHex("0500")); }, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case starts from a new filled list, so the result can come only from its own
        // change.
        C_QOR_TBSCertList list;
        FillList(list, SimpleName());
        c.change(list);
        // A null output asks for the size alone, and errors have to be reported already in that
        // pass.
        EXPECT_EQ(list.Encode(nullptr), c.rc);
    }
    C_QOR_TBSCertList list;
    FillList(list, SimpleName());
    list.GetExsCount();
    Bytes v = FromHex("020101");
    // Six extensions fill the list. Repeating the same code is allowed, so these duplicates are
    // enough to reach the limit.
    for (int i = 0; i < 6; ++i) AddExt(list, 20, v);
    buffer_struct vb = View(v);
    certextension_struct e{20, 0, &vb};
    EXPECT_EQ(list.AddExsion(&e), -6);
    certextension_struct noValue{20, 0, nullptr};
    // The list is already full here and the answer is still -5, so the argument is checked before
    // the room.
    EXPECT_EQ(list.AddExsion(&noValue), -5);
    EXPECT_EQ(list.AddExsion(nullptr), -5);
    Bytes six = Encoded(list);

    // Decoded lists: an unknown extension keeps its place as code 255; a seventh one is refused.
    C_QOR_TBSCertList back;
    EXPECT_EQ(back.Decode(0, six.data()), -5);
    EXPECT_EQ(DecodeBytes(back, FromHex("3000")), -1);
    Bytes unknownExt = Seq({Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}, sealtest::Octets(FromHex("0500"))});
    Bytes seven;
    {
        Bytes exts;
        for (int i = 0; i < 7; ++i) {
            Bytes one = i == 0 ? unknownExt : Seq({Bytes{0x06, 0x03, 0x55, 0x1D, 0x14}, sealtest::Octets(v)});
            exts.insert(exts.end(), one.begin(), one.end());
        }
        // The same list with seven extensions in place of its six.
        C_QOR_TBSCertList plain;
        FillList(plain, SimpleName());
        // Version 2 without extensions gives a body to which the extension element can simply be
        // appended, as it is the last part of the list.
        plain.SetVersion(1);
        Bytes body = Encoded(plain);
        // Dropping two bytes relies on a short form header, which holds while the content stays
        // below 128 bytes. A longer issuer or added entries would need the header length worked
        // out as in the other tests.
        Bytes content(body.begin() + 2, body.end());
        Bytes extElem = Tlv(0xA0, Tlv(0x30, exts));
        content.insert(content.end(), extElem.begin(), extElem.end());
        seven = Tlv(0x30, content);
    }
    EXPECT_EQ(DecodeBytes(back, seven), -6);
    // The refusal of the seventh extension leaves the first six in place. Encoding them then fails
    // with -2 because code 255 has no identifier to write.
    EXPECT_EQ(back.GetExsCount(), 6);
    EXPECT_EQ(back.GetExsion(1)->extnType, 255);
    EXPECT_EQ(back.Encode(nullptr), -2);
}

// A list of OpenSSL's making with n entries: serials 0x10000 + i, revoked on day i of 2026, every
// third without a reason (the entry extensions that the library writes again).
Bytes OpensslList(EVP_PKEY* key, const Bytes& issuer, int n)
{
    X509_CRL* crl = OpensslListHead(issuer);
    ASN1_TIME* t = ASN1_TIME_new();
    for (int i = 0; i < n; ++i) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* sn = ASN1_INTEGER_new();
        ASN1_INTEGER_set(sn, 0x10000 + i);
        X509_REVOKED_set_serialNumber(r, sn);
        ASN1_INTEGER_free(sn);
        // One time object is moved on by a day for each entry; the setter copies it, so earlier
        // entries keep their dates.
        ASN1_TIME_set(t, 1767225600 + 86400L * i);
        X509_REVOKED_set_revocationDate(r, t);
        // Entries 0, 3, 6 and so on get no extension. With n = 40 that leaves 14 entries without a
        // reason and 26 with one, so both shapes of entry are mixed.
        if (i % 3 != 0) {
            ASN1_ENUMERATED* code = ASN1_ENUMERATED_new();
            // The values run from 0 to 9 and include 7, which SetCRLEntryReason refuses. That does
            // no harm here: the list keeps extension values as bytes and does not interpret them.
            ASN1_ENUMERATED_set(code, i % 10);
            X509_REVOKED_add1_ext_i2d(r, NID_crl_reason, code, 0, 0);
            ASN1_ENUMERATED_free(code);
        }
        X509_CRL_add0_revoked(crl, r);
    }
    ASN1_TIME_free(t);
    // Serials were added in rising order, so sorting by serial keeps entry i at position i.
    X509_CRL_sort(crl);
    EXPECT_GT(X509_CRL_sign(crl, key, EVP_sha1()), 0);
    unsigned char* out = nullptr;
    int len = i2d_X509_CRL(crl, &out);
    Bytes der(out, out + len);
    OPENSSL_free(out);
    X509_CRL_free(crl);
    return der;
}

// Each entry of the list as OpenSSL reads it from the DER: serial bytes, day, extension count.
void ExpectEntriesAsOpenssl(C_QOR_TBSCertList& list, const Bytes& crlDer)
{
    const unsigned char* p = crlDer.data();
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(crlDer.size()));
    ASSERT_NE(crl, nullptr);
    // The stack and the entries taken from it belong to crl, so only crl is freed at the end.
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
    ASSERT_EQ(list.GetRevokedCertCount(), sk_X509_REVOKED_num(revoked));
    // Last to first: an entry is made wherever it stands.
    for (int i = sk_X509_REVOKED_num(revoked) - 1; i >= 0; --i) {
        SCOPED_TRACE(i);
        X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
        // OpenSSL counts from 0 and the library from 1, hence i + 1 here and k + 1 for the
        // extensions.
        C_QOR_REVOKEDCERT* e = list.GetRevokedCert(i + 1);
        ASSERT_NE(e, nullptr);
        const ASN1_INTEGER* sn = X509_REVOKED_get0_serialNumber(r);
        EXPECT_EQ(Hex(Of(e->GetSerialNumber())), Hex(Bytes(sn->data, sn->data + sn->length)));
        tm when{};
        ASSERT_EQ(ASN1_TIME_to_tm(X509_REVOKED_get0_revocationDate(r), &when), 1);
        ASSERT_NE(e->GetRevokedTime(), nullptr);
        // The tm structure counts years from 1900 and months from 0, while the library's record
        // holds the calendar values.
        EXPECT_EQ(e->GetRevokedTime()->year, when.tm_year + 1900);
        EXPECT_EQ(e->GetRevokedTime()->month, when.tm_mon + 1);
        EXPECT_EQ(e->GetRevokedTime()->day, when.tm_mday);
        EXPECT_EQ(e->GetExsCount(), X509_REVOKED_get_ext_count(r));
        for (int k = 0; k < X509_REVOKED_get_ext_count(r); ++k) {
            const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_REVOKED_get_ext(r, k));
            ASSERT_NE(e->GetExsion(k + 1), nullptr);
            EXPECT_EQ(Hex(Of(e->GetExsion(k + 1)->extnValue)), Hex(Bytes(v->data, v->data + v->length)));
        }
    }
    X509_CRL_free(crl);
}

TEST_F(CrlTest, EntriesAreMadeWhenAskedFor)
{
    MakeCa();
    const Bytes der = OpensslList(caKey.get(), caName, 40);
    C_QOR_CRL crl;
    ASSERT_EQ(DecodeBytes(crl, der), 0);
    const Bytes tbs = Of(crl.GetCRLCertListInfo());

    // Written again before any entry is asked for: the same bytes; then every entry as OpenSSL reads it.
    {
        auto list = std::make_unique<C_QOR_TBSCertList>();
        ASSERT_EQ(DecodeBytes(*list, tbs), 0);
        // No entry has been asked for yet, so the encoding must work from what Decode kept,
        // without GetRevokedCert having been called.
        EXPECT_EQ(Hex(Encoded(*list)), Hex(tbs));
        ExpectEntriesAsOpenssl(*list, der);
    }
    // Copies made before and after some entries were asked for outlive the list and its input.
    {
        // A private copy of the bytes, so that it can be overwritten below without touching tbs,
        // which is still needed for comparison.
        Bytes input = tbs;
        auto list = std::make_unique<C_QOR_TBSCertList>();
        ASSERT_EQ(list->Decode(static_cast<long>(input.size()), input.data()), 0);
        // Copied before any entry was asked for; the assignment below copies a list in which
        // entries 7 and 40 were already requested. The two states must give equal results.
        C_QOR_TBSCertList untouched(*list);
        ASSERT_NE(list->GetRevokedCert(7), nullptr);
        ASSERT_NE(list->GetRevokedCert(40), nullptr);
        C_QOR_TBSCertList partly;
        partly = *list;
        // With the input zeroed and the source list destroyed, a copy that still pointed into
        // either would give wrong entries or bytes in the checks that follow.
        std::fill(input.begin(), input.end(), 0);
        list.reset();
        ExpectEntriesAsOpenssl(untouched, der);
        ExpectEntriesAsOpenssl(partly, der);
        // Encoded after every entry was requested by the comparison above, so asking for entries
        // must not alter the bytes written.
        EXPECT_EQ(Hex(Encoded(untouched)), Hex(tbs));
        EXPECT_EQ(Hex(Encoded(partly)), Hex(tbs));
    }
    // An entry added after decoding follows the decoded ones; OpenSSL reads all of them.
    {
        C_QOR_TBSCertList list;
        ASSERT_EQ(DecodeBytes(list, tbs), 0);
        // The decoded list is version 2 already, so the new entry takes an extension without a
        // prior call to GetExsCount.
        C_QOR_REVOKEDCERT* added = AddEntry(list, {0x7F, 0x01}, Time(2026, 6, 1));
        AddExt(added, 21, FromHex("0A0101"));
        ASSERT_EQ(list.GetRevokedCertCount(), 41);
        EXPECT_EQ(Of(list.GetRevokedCert(41)->GetSerialNumber()), (Bytes{0x7F, 0x01}));
        Bytes again = SignList(list);
        const unsigned char* p = again.data();
        X509_CRL* back = d2i_X509_CRL(nullptr, &p, static_cast<long>(again.size()));
        ASSERT_NE(back, nullptr);
        ASSERT_EQ(sk_X509_REVOKED_num(X509_CRL_get_REVOKED(back)), 41);
        X509_CRL_free(back);
        C_QOR_TBSCertList reread;
        // The CRL object still holds its original list bytes; the entry added above went into a
        // separate list object, so the count here is 40 again.
        ASSERT_EQ(DecodeBytes(reread, Of(crl.GetCRLCertListInfo())), 0);  // the same object decodes afresh
        EXPECT_EQ(reread.GetRevokedCertCount(), 40);
    }
}

// A bad entry is found by Decode, not when it is asked for: the answer names it, the entries up to
// it are there (the bad one with the fields before its fault), none after it.
TEST(CrlList, BadEntryAnsweredByDecode)
{
    // Builds one entry: the serial is given as INTEGER content, the date and the extensions as
    // complete elements. Empty exts leaves the optional element out altogether.
    auto entry = [](Bytes serial, Bytes date, Bytes exts) {
        Bytes content = Tlv(0x02, serial);
        content.insert(content.end(), date.begin(), date.end());
        if (!exts.empty()) content.insert(content.end(), exts.begin(), exts.end());
        return Tlv(0x30, content);
    };
    const Bytes goodDate = Tlv(0x17, Str("260101000000Z"));
    const Bytes reason = Seq({Bytes{0x06, 0x03, 0x55, 0x1D, 0x15}, sealtest::Octets(FromHex("0A0101"))});
    Bytes seven;
    for (int i = 0; i < 7; ++i) seven.insert(seven.end(), reason.begin(), reason.end());
    struct Case {
        const char* label;
        Bytes bad;
        long rc;
        long exts;  // of the bad entry as made
    };
    // Each bad entry breaks a different field: a serial without content, month 13, one extension
    // more than the six allowed, and a SEQUENCE holding a NULL where an identifier belongs. The
    // count of kept extensions shows how far the reading got.
    const Case cases[] = {
        {"empty serial", entry({}, goodDate, {}), -1, 0},
        {"invalid date", entry({0x05}, Tlv(0x17, Str("261301000000Z")), {}), -1, 0},
        {"seven extensions", entry({0x05}, goodDate, Tlv(0x30, seven)), -6, 6},
        {"extension that is no Extension", entry({0x05}, goodDate, Tlv(0x30, Tlv(0x30, Tlv(0x05, {})))), -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        C_QOR_TBSCertList plain;
        FillList(plain, SimpleName());
        // The entries carry extensions, which need version 2.
        plain.SetVersion(1);
        Bytes body = Encoded(plain);
        size_t h = (body[1] & 0x80) ? 2 + (body[1] & 0x7F) : 2;
        Bytes content(body.begin() + static_cast<long>(h), body.end());
        // The bad entry stands between two good ones, so the test can tell entries kept before the
        // fault from those dropped after it.
        Bytes list = entry({0x01}, goodDate, Tlv(0x30, reason));
        list.insert(list.end(), c.bad.begin(), c.bad.end());
        Bytes last = entry({0x03}, goodDate, {});
        list.insert(list.end(), last.begin(), last.end());
        Bytes listElem = Tlv(0x30, list);
        // With no entries and no list extensions in the plain list, its end is where the entry
        // list belongs, right after the next update.
        content.insert(content.end(), listElem.begin(), listElem.end());
        C_QOR_TBSCertList back;
        EXPECT_EQ(DecodeBytes(back, Tlv(0x30, content)), c.rc);
        // The bad entry counts, the good one behind it does not: the count is 2 of the 3 entries
        // written.
        ASSERT_EQ(back.GetRevokedCertCount(), 2);
        ASSERT_NE(back.GetRevokedCert(1), nullptr);
        EXPECT_EQ(Of(back.GetRevokedCert(1)->GetSerialNumber()), Bytes{0x01});
        EXPECT_EQ(back.GetRevokedCert(1)->GetExsCount(), 1);
        ASSERT_NE(back.GetRevokedCert(2), nullptr);
        EXPECT_EQ(back.GetRevokedCert(2)->GetExsCount(), c.exts);
        EXPECT_EQ(back.GetRevokedCert(3), nullptr);
    }
}

TEST(CrlValues, BytesBothWays)
{
    C_QOR_CRLEntry_ReasonCode reason;
    EXPECT_EQ(reason.GetCRLEntryReason(), -1);
    EXPECT_EQ(reason.Encode(nullptr), -5);
    // The setter refuses these, yet Decode below accepts 9; the range is checked on setting only.
    for (long r : {7L, 9L, 10L, -1L}) EXPECT_EQ(reason.SetCRLEntryReason(r), -5) << r;
    EXPECT_EQ(reason.SetCRLEntryReason(1), 0);
    EXPECT_EQ(Hex(Encoded(reason)), "0A0101");
    reason.SetCRLEntryReason(8);
    EXPECT_EQ(Hex(Encoded(reason)), "0A0108");
    Bytes in = FromHex("0A0109");
    Bytes before = in;
    ASSERT_EQ(reason.Decode(static_cast<long>(in.size()), in.data()), 0);
    EXPECT_EQ(in, before);  // the tag is changed on a copy only
    EXPECT_EQ(reason.GetCRLEntryReason(), 9);  // decoded values are taken as they are
    // An INTEGER tag in place of ENUMERATED is refused, and the value decoded before stays in
    // place.
    EXPECT_EQ(DecodeBytes(reason, FromHex("020101")), -1);
    EXPECT_EQ(reason.GetCRLEntryReason(), 9);
    // No input counts as success for this class, whereas the invalidity date and the issuing
    // distribution point answer -5 to the same call.
    EXPECT_EQ(reason.Decode(0, nullptr), 0);

    C_QOR_CRLEntry_HoldCode hold;
    EXPECT_EQ(hold.Encode(nullptr), -5);
    hold.SetCRLEntryHoldCode(2);
    // The identifier 1.2.840.10040.2.2, whose last arc is the hold code itself.
    EXPECT_EQ(Hex(Encoded(hold)), "06072A8648CE380202");
    C_QOR_CRLEntry_HoldCode back;
    ASSERT_EQ(DecodeBytes(back, FromHex("06072A8648CE380202")), 0);
    EXPECT_EQ(back.GetCRLEntryHoldCode(), 2);
    // A well formed identifier outside the known hold codes decodes with 0 but leaves the code at
    // -1, so callers have to look at the value and not only at the result.
    ASSERT_EQ(DecodeBytes(back, FromHex("06072A8648CE380204")), 0);
    EXPECT_EQ(back.GetCRLEntryHoldCode(), -1);
    EXPECT_EQ(DecodeBytes(back, FromHex("0400")), -1);
    hold.SetCRLEntryHoldCode(4);
    // Code 4 does not leave the earlier 2 in force: encoding fails instead of writing the old
    // value.
    EXPECT_EQ(hold.Encode(nullptr), -5);

    C_QOR_CRLEntry_INVALIDDATE date;
    EXPECT_EQ(date.Encode(nullptr), -5);
    datetime_struct t{1, 0, 2016, 6, 15, 10, 20, 30};
    date.SetCRLEntryInvalidDate(&t);
    // Written as GeneralizedTime although the record says type 1 and the year 2016 would fit
    // UTCTime. In keeping with this, a UTCTime is refused on reading below.
    EXPECT_EQ(Hex(Encoded(date)), Hex(Tlv(0x18, Str("20160615102030Z"))));
    C_QOR_CRLEntry_INVALIDDATE dback;
    ASSERT_EQ(DecodeBytes(dback, Tlv(0x18, Str("20160615102030Z"))), 0);
    EXPECT_EQ(dback.GetCRLEntryInvalidDate()->year, 2016);
    EXPECT_EQ(dback.GetCRLEntryInvalidDate()->second, 30);
    EXPECT_EQ(DecodeBytes(dback, Tlv(0x17, Str("160615102030Z"))), -1);
    EXPECT_EQ(DecodeBytes(dback, Tlv(0x18, Str("2016"))), -1);
    EXPECT_EQ(DecodeBytes(dback, Tlv(0x18, Str("20160615102099Z"))), -1);
    EXPECT_EQ(dback.Decode(0, nullptr), -5);

    C_QOR_CRLNumber number;
    EXPECT_EQ(number.Encode(nullptr), -5);
    number.SetCRLNumber(300);
    EXPECT_EQ(Hex(Encoded(number)), "0202012C");
    ASSERT_EQ(DecodeBytes(number, FromHex("020107")), 0);
    EXPECT_EQ(number.GetCRLNumber(), 7);
    // Unlike the reason code, a failed decode here clears the number: the 7 read before is gone
    // and the getter gives -1.
    EXPECT_EQ(DecodeBytes(number, FromHex("0A0107")), -1);
    EXPECT_EQ(number.GetCRLNumber(), -1);
}

TEST(CrlValues, IssuingDistributionPoint)
{
    C_QOR_CRLIssueDistPoint idp;
    EXPECT_EQ(Hex(Encoded(idp)), "3000");
    idp.SetIndirectCRLFlag(1);
    EXPECT_EQ(Hex(Encoded(idp)), "3003840101");
    idp.SetIndirectCRLFlag(2);  // only 1 counts
    EXPECT_EQ(Hex(Encoded(idp)), "3000");
    idp.SetReason(2);
    idp.SetReason(3);
    // SetReason adds to the set. Reason n is bit n - 1 counted from the top, so 2 gives 0x40 and 3
    // gives 0x20, together 0x60. Three bits are used, hence 05 for the unused ones.
    EXPECT_EQ(Hex(Encoded(idp)), "300483020560");
    EXPECT_EQ(idp.SetDistPointName(nullptr), -5);

    Bytes names = FromHex("300A8608");
    Bytes uri = Str("http://x");
    names.insert(names.end(), uri.begin(), uri.end());
    buffer_struct nb = View(names);
    distpointname_struct dpn{1, &nb, nullptr};
    C_QOR_CRLIssueDistPoint all;
    all.SetDistPointName(&dpn);
    all.SetUserCertFlag(1);
    all.SetCACertFlag(1);
    all.SetReason(2);
    all.SetIndirectCRLFlag(1);
    Bytes der = Encoded(all);
    ISSUING_DIST_POINT* o = nullptr;
    {
        const unsigned char* p = der.data();
        o = d2i_ISSUING_DIST_POINT(nullptr, &p, static_cast<long>(der.size()));
    }
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->onlyuser);
    EXPECT_TRUE(o->onlyCA);
    EXPECT_TRUE(o->indirectCRL);
    // SetReason(2) must appear to OpenSSL as bit 1.
    EXPECT_TRUE(ASN1_BIT_STRING_get_bit(o->onlysomereasons, 1));
    EXPECT_EQ(o->distpoint->type, 0);
    ISSUING_DIST_POINT_free(o);

    Bytes original = der;
    C_QOR_CRLIssueDistPoint back;
    // A value set beforehand, to show that Decode overwrites it and does not merge with it.
    back.SetUserCertFlag(5);
    ASSERT_EQ(back.Decode(static_cast<long>(der.size()), der.data()), 0);
    EXPECT_EQ(der, original);
    EXPECT_EQ(back.GetUserCertFlag(), 1);
    EXPECT_EQ(back.GetCACertFlag(), 1);
    EXPECT_EQ(back.GetIndirectCRLFlag(), 1);
    EXPECT_EQ(back.GetReason(2), 1);
    EXPECT_EQ(Of(back.GetDistPointName()->fullName), names);
    EXPECT_EQ(Encoded(back), der);
    C_QOR_CRLIssueDistPoint copy(back), assigned;
    assigned = copy;
    EXPECT_EQ(Encoded(assigned), der);

    struct Bad {
        std::string hex;
        long rc;
    };
    // The refused inputs are, in order: a SET as outer tag, element 4 before element 1, an unknown
    // tag 5, a tag that is not context specific, a flag of two bytes, and the same flag twice. The
    // empty sequence and a flag written out as false are accepted.
    const Bad bad[] = {{"3000", 0},           {"3103840101", -1},   {"3006840101810101", -1},
                       {"3003850101", -1},    {"3003040101", -1},   {"30048402FFFF", -1},
                       {"3006810100810100", -1}, {"30038101" "00", 0}};
    for (const Bad& c : bad) {
        C_QOR_CRLIssueDistPoint d;
        EXPECT_EQ(DecodeBytes(d, FromHex(c.hex)), c.rc) << c.hex;
    }
    EXPECT_EQ(back.Decode(0, nullptr), -5);
}

TEST(CrlFuzz, DecodersStayInsideTheirInput)
{
    C_QOR_TBSCertList list;
    FillList(list, SimpleName());
    list.GetExsCount();
    C_QOR_REVOKEDCERT* e = AddEntry(list, {0x01, 0x23}, Time(2025, 12, 31));
    AddExt(e, 21, FromHex("0A0101"));
    AddEntry(list, {0x80}, Time(2026, 1, 1));
    AddExt(list, 20, FromHex("020107"));
    Bytes tbs = Encoded(list);
    // Decoding does not check the signature, so filler bytes are enough for a well formed CRL.
    Bytes sig(64, 0x11);
    C_QOR_CRL crl;
    buffer_struct t = View(tbs), s = View(sig);
    crl.SetCRLCertListInfo(&t);
    crl.SetSigned(&s);
    crl.SetSignAlgo(6);
    Bytes der = Encoded(crl);
    Fuzz(der, [](const Bytes& b) {
        Bytes in = b;
        C_QOR_CRL c;
        c.Decode(static_cast<long>(in.size()), in.data());
    });
    Fuzz(tbs, [](const Bytes& b) {
        Bytes in = b;
        C_QOR_TBSCertList l;
        long rc = l.Decode(static_cast<long>(in.size()), in.data());
        // Entries are requested even when Decode failed, since a failed list still offers the
        // entries up to the fault. Encoding is tried only after a full success.
        for (long i = 1; i <= l.GetRevokedCertCount(); ++i) l.GetRevokedCert(i);  // made after any answer
        if (rc == 0) l.Encode(nullptr);
    });
    C_QOR_CRLIssueDistPoint idp;
    Bytes names = FromHex("30058603782F79");
    buffer_struct nb = View(names);
    distpointname_struct dpn{1, &nb, nullptr};
    idp.SetDistPointName(&dpn);
    idp.SetUserCertFlag(1);
    idp.SetReason(4);
    idp.SetIndirectCRLFlag(1);
    // Each valid value is the starting point for all five decoders, so every decoder also meets
    // input meant for another one.
    for (const Bytes& valid : {Encoded(idp), FromHex("0A0101"), FromHex("06072A8648CE380202"),
                               Tlv(0x18, Str("20160615102030Z")), FromHex("0202012C")})
        Fuzz(valid, [](const Bytes& b) {
            Bytes in = b;
            long n = static_cast<long>(in.size());
            C_QOR_CRLIssueDistPoint a;
            if (a.Decode(n, in.data()) == 0) a.Encode(nullptr);
            C_QOR_CRLEntry_ReasonCode r;
            r.Decode(n, in.data());
            C_QOR_CRLEntry_HoldCode h;
            h.Decode(n, in.data());
            C_QOR_CRLEntry_INVALIDDATE d;
            if (d.Decode(n, in.data()) == 0) d.Encode(nullptr);
            C_QOR_CRLNumber c;
            c.Decode(n, in.data());
        }, 200);
}
