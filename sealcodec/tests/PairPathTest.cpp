// Certificate pairs and certification paths: layouts, partial decoding, capacity and damaged input.
#include "X509Support.h"
#include "sealcodec/C_QOR_CertificatePair.h"

using namespace x509test;
using sealtest::Cat;
using sealtest::Seq;
using sealtest::Tlv;

namespace {

// Stand-ins for certificate DER: the classes never look inside.
Bytes FakeCert(unsigned char mark) { return Seq({sealtest::Int(mark), sealtest::Octets(Bytes(3, mark))}); }

}  // namespace

TEST(PairCertificate, LayoutsAndPartialDecode)
{
    Bytes f = FakeCert(1), r = FakeCert(2);
    buffer_struct bf = View(f), br = View(r);

    C_QOR_CertificatePair none;
    // With neither side set, Encode reports -1, not an empty SEQUENCE.
    EXPECT_EQ(none.Encode(nullptr), -1);
    EXPECT_EQ(none.GetForward(), nullptr);

    C_QOR_CertificatePair reverseOnly;
    reverseOnly.SetReverse(&br);
    Bytes der = Encoded(reverseOnly);
    // The forward certificate has tag A0 and the reverse one A1, each wrapped around the
    // certificate's complete DER. An absent side is omitted with its tag, so the tag alone tells
    // the reader which side it has.
    EXPECT_EQ(der, Tlv(0x30, Tlv(0xA1, r)));

    C_QOR_CertificatePair both;
    both.SetForward(&bf);
    both.SetReverse(&br);
    EXPECT_EQ(Encoded(both), Tlv(0x30, Cat({Tlv(0xA0, f), Tlv(0xA1, r)})));

    // Decoding a reverse-only pair replaces the reverse certificate and keeps the forward one.
    C_QOR_CertificatePair target;
    Bytes other = FakeCert(9);
    buffer_struct bo = View(other);
    // A reader that cleared the object first would lose this certificate, so one with its own mark
    // is used to make the kept value recognisable.
    target.SetForward(&bo);
    ASSERT_EQ(DecodeBytes(target, der), 0);
    EXPECT_EQ(Of(target.GetForward()), other);
    EXPECT_EQ(Of(target.GetReverse()), r);

    // Primitive context tags are read the same way.
    ASSERT_EQ(DecodeBytes(target, Tlv(0x30, Cat({Tlv(0x80, f), Tlv(0x81, r)}))), 0);
    EXPECT_EQ(Of(target.GetForward()), f);

    C_QOR_CertificatePair assigned;
    // Going through assignment and then the copy constructor checks both, since a loss in either
    // would change the final encoding.
    assigned = both;
    C_QOR_CertificatePair copied(assigned);
    EXPECT_EQ(Encoded(copied), Encoded(both));
}

TEST(PairCertificate, MalformedInputGivesMinusFive)
{
    Bytes f = FakeCert(1), r = FakeCert(2);
    // Every structural error gives the same -5. In the fifth case the inner tag claims 16 bytes
    // where one follows; in the last, 82 announces two length bytes and only one is there.
    const Bytes cases[] = {
        Tlv(0x30, Tlv(0xA2, f)),                        // unknown tag
        Tlv(0x30, Cat({Tlv(0xA1, r), Tlv(0xA0, f)})),   // reverse before forward
        Tlv(0x31, Tlv(0xA0, f)),                        // not a SEQUENCE
        Tlv(0x30, Cat({Tlv(0xA0, f), Bytes{0x05, 0x00}})),
        Bytes{0x30, 0x05, 0xA0, 0x10, 0x01},            // inner length past the end
        Bytes{0x30, 0x82, 0x01},                        // header cut
    };
    for (const auto& c : cases) {
        C_QOR_CertificatePair p;
        EXPECT_EQ(DecodeBytes(p, c), -5) << Hex(c);
    }
    C_QOR_CertificatePair p;
    EXPECT_EQ(p.Decode(0, f.data()), -5);
    EXPECT_EQ(p.Decode(4, nullptr), -5);
}

TEST(PathCertificate, LayoutsOrderAndKeptList)
{
    Bytes user = FakeCert(0x10);
    Bytes ca[3] = {FakeCert(0x21), FakeCert(0x22), FakeCert(0x23)};
    buffer_struct bu = View(user);

    C_QOR_CertificatePath path;
    // The missing user certificate is reported as 0, unlike the pair class, which gives -1 when it
    // has nothing to encode. Callers have to treat both as failure.
    EXPECT_EQ(path.Encode(nullptr), 0) << "no user certificate";
    EXPECT_EQ(path.SetUserCert(nullptr), -5);
    ASSERT_EQ(path.SetUserCert(&bu), 0);
    EXPECT_EQ(Encoded(path), Tlv(0x30, user)) << "no inner SEQUENCE without CA certificates";
    for (auto& c : ca) {
        buffer_struct b = View(c);
        // Despite its name, SetCACert appends: three calls leave three certificates, in call
        // order.
        ASSERT_EQ(path.SetCACert(&b), 0);
    }
    Bytes der = Encoded(path);
    EXPECT_EQ(der, Tlv(0x30, Cat({user, Tlv(0x30, Cat({ca[0], ca[1], ca[2]}))})));

    C_QOR_CertificatePath back;
    ASSERT_EQ(DecodeBytes(back, der), 0);
    EXPECT_EQ(Of(back.GetUserCert()), user);
    ASSERT_EQ(back.GetCACertCount(), 3);
    // Positions count from 1, so array index i is read as i + 1, and both 0 and 4 are out of range
    // for three certificates.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Of(back.GetCACert(i + 1)), ca[i]);
    EXPECT_EQ(back.GetCACert(0), nullptr);
    EXPECT_EQ(back.GetCACert(4), nullptr);

    // A path without a CA list keeps the CA certificates held before.
    Bytes newUser = FakeCert(0x11);
    // Decoding into a used object can thus combine a new user certificate with an old CA list. Use
    // a fresh object where that is not wanted.
    ASSERT_EQ(DecodeBytes(back, Tlv(0x30, newUser)), 0);
    EXPECT_EQ(Of(back.GetUserCert()), newUser);
    EXPECT_EQ(back.GetCACertCount(), 3);

    C_QOR_CertificatePath assigned;
    assigned = back;
    C_QOR_CertificatePath copied(assigned);
    EXPECT_EQ(copied.GetCACertCount(), 3);
    EXPECT_EQ(Of(copied.GetCACert(2)), ca[1]);
}

TEST(PathCertificate, CapacityAndMalformedInput)
{
    Bytes c = FakeCert(0x30);
    buffer_struct b = View(c);
    C_QOR_CertificatePath full;
    // The limit counts entries, so the same certificate can fill all 100 slots.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(full.SetCACert(&b), 0);
    EXPECT_EQ(full.SetCACert(&b), -6);
    EXPECT_EQ(full.GetCACertCount(), 100);

    Bytes many;
    for (int i = 0; i < 101; ++i) many = Cat({many, c});
    C_QOR_CertificatePath p;
    // Decoding is not all or nothing: the call fails with -6 on the 101st certificate, but the
    // first 100 remain in the object.
    EXPECT_EQ(DecodeBytes(p, Tlv(0x30, Cat({c, Tlv(0x30, many)}))), -6);
    EXPECT_EQ(p.GetCACertCount(), 100) << "never past the 100 slots";

    struct Case {
        Bytes der;
        long expected;
    };
    // The code depends on the level that is wrong. A bad outer element or CA list gives -1, while
    // a missing or wrong user certificate or list item gives -5. The last case declares 16 content
    // bytes and supplies two.
    const Case cases[] = {
        {Tlv(0x31, c), -1},                                      // not a SEQUENCE
        {Tlv(0x30, sealtest::Octets(c)), -5},                    // user certificate not a SEQUENCE
        {Tlv(0x30, Cat({c, sealtest::Octets(c)})), -1},          // CA list not a SEQUENCE
        {Tlv(0x30, Cat({c, Tlv(0x30, sealtest::Int(1))})), -5},  // CA item not a SEQUENCE
        {Tlv(0x30, Bytes{}), -5},
        {Bytes{0x30, 0x10, 0x30, 0x01}, -1},                     // bytes missing
    };
    for (const auto& k : cases) {
        C_QOR_CertificatePath q;
        EXPECT_EQ(DecodeBytes(q, k.der), k.expected) << Hex(k.der);
    }
}

TEST(PairPathDecoders, StayInsideDamagedInput)
{
    Bytes f = FakeCert(1), r = FakeCert(2);
    Fuzz(Tlv(0x30, Cat({Tlv(0xA0, f), Tlv(0xA1, r)})), [](const Bytes& b) {
        C_QOR_CertificatePair p;
        Bytes copy = b;
        // Encode gives -1 for a pair with neither side set, so the size is asked for first and the
        // full encoding runs only when it is positive.
        if (p.Decode(static_cast<long>(copy.size()), copy.empty() ? nullptr : copy.data()) == 0 && p.Encode(nullptr) > 0)
            Encoded(p);
    });
    Fuzz(Tlv(0x30, Cat({f, Tlv(0x30, Cat({r, f}))})), [](const Bytes& b) {
        C_QOR_CertificatePath p;
        Bytes copy = b;
        // Encoding an accepted path again reads the certificates it stored, so a wrong length kept
        // by the decoder would come to light here.
        if (p.Decode(static_cast<long>(copy.size()), copy.empty() ? nullptr : copy.data()) == 0) Encoded(p);
    });
}
