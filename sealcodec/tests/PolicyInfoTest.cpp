// Certificate policies: the PolicyInformation coder with CPS and user-notice qualifiers, the
// policy list, OpenSSL's reading of the result, and damaged input.
#include "X509Support.h"
#include "sealcodec/C_QOR_CertPolicy.h"

#include <openssl/x509v3.h>

using namespace x509test;
using sealtest::Cat;
using sealtest::Seq;
using sealtest::Tlv;

namespace {

// The arcs of 2.5.29.32.0. Only the first five count; the -1 entries are the filler GetPolicyOID
// hands back for unused places, so the array can be compared whole. In DER the first two arcs
// share one byte, 2 * 40 + 5 = 85 = 0x55, which gives the four content bytes of kAnyPolicyOid.
long kAnyPolicy[12] = {2, 5, 29, 32, 0, -1, -1, -1, -1, -1, -1, -1};
const Bytes kAnyPolicyOid = {0x06, 0x04, 0x55, 0x1D, 0x20, 0x00};

// Builds a reference from zeroed storage: copying one byte less than the field holds keeps the
// last byte NUL, and numberCount climbs from 0 as it indexes noticeNumbers. The number of entries
// is not checked, so callers must stay within the array.
noticeref_struct Ref(const char* org, std::initializer_list<int32_t> numbers)
{
    noticeref_struct r{};
    strncpy(r.organization, org, sizeof r.organization - 1);
    for (int32_t n : numbers) r.noticeNumbers[r.numberCount++] = n;
    return r;
}

}  // namespace

TEST(PolicyInfo, IdentifierArcs)
{
    C_QOR_PolicyInfo p;
    long arcs[12];
    // A value no call would produce, so an untouched count can be told from one written as 0. The
    // getter returns 0 in both situations, and the return code alone does not show whether an
    // identifier is set.
    long count = -7;
    EXPECT_EQ(p.GetPolicyOID(&arcs, &count), 0);
    EXPECT_EQ(count, -7) << "nothing written without a record";
    EXPECT_EQ(p.Encode(nullptr), 0);
    // A null array and the counts just outside 1 to 12 are argument errors, -5.
    EXPECT_EQ(p.SetPolicyOID(nullptr, 3), -5);
    EXPECT_EQ(p.SetPolicyOID(&kAnyPolicy, 0), -5);
    EXPECT_EQ(p.SetPolicyOID(&kAnyPolicy, 13), -5);
    ASSERT_EQ(p.SetPolicyOID(&kAnyPolicy, 5), 0);
    ASSERT_EQ(p.GetPolicyOID(&arcs, &count), 0);
    EXPECT_EQ(count, 5);
    // Compares all 12 entries, not just the five in use, so the -1 filler is part of what is
    // checked.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(arcs[i], kAnyPolicy[i]);
    EXPECT_EQ(Encoded(p), Seq({kAnyPolicyOid, Bytes{0x30, 0x00}})) << "the qualifier list is always written";
}

TEST(PolicyInfo, QualifierVectorsAndErrors)
{
    C_QOR_PolicyInfo p;
    p.SetPolicyOID(&kAnyPolicy, 5);
    // Qualifiers are numbered from 1. With none added yet, an unknown type gives -5 but a known
    // one gives -6, so the type is judged before the index.
    EXPECT_EQ(p.SetQaulType(1, 3), -5);
    EXPECT_EQ(p.SetQaulType(1, 1), -6) << "no qualifier yet";
    ASSERT_EQ(p.AddQaul(), 0);
    EXPECT_EQ(p.SetQaulType(2, 1), -6);
    ASSERT_EQ(p.SetQaulType(1, 1), 0);
    EXPECT_EQ(p.SetQaulCPSuri(1, nullptr), -5);
    ASSERT_EQ(p.SetQaulCPSuri(1, const_cast<char*>("abc")), 0);
    EXPECT_STREQ(p.GetQaulCPSuri(1), "abc");
    EXPECT_EQ(p.GetQaulCPSuri(2), nullptr);
    // One complete qualifier: 0x0F = 15 content bytes, made of the 10-byte identifier
    // 1.3.6.1.5.5.7.2.1 and the 5-byte IA5String "abc".
    Bytes cps = FromHex("300F06082B060105050702011603616263");
    EXPECT_EQ(Encoded(p), Seq({kAnyPolicyOid, Tlv(0x30, cps)}));

    // One qualifier exists already, so eleven more fill the twelve places and the next AddQaul
    // must fail with -6 without changing the count.
    for (int i = 1; i < 12; ++i) ASSERT_EQ(p.AddQaul(), 0);
    EXPECT_EQ(p.AddQaul(), -6);
    EXPECT_EQ(p.GetQaulCount(), 12);
    long type = 0;
    EXPECT_EQ(p.GetQaulType(12, &type), 0);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(p.GetQaulType(13, &type), -6);
    // Qualifiers of type 0 contribute nothing.
    EXPECT_EQ(Encoded(p), Seq({kAnyPolicyOid, Tlv(0x30, cps)}));
}

TEST(PolicyInfo, UserNoticeTextsAndReference)
{
    C_QOR_PolicyInfo p;
    p.SetPolicyOID(&kAnyPolicy, 5);
    p.AddQaul();
    p.SetQaulType(1, 2);
    noticeref_struct ref = Ref("Org", {1, 300});
    ASSERT_EQ(p.SetQaulUserNotice(1, const_cast<char*>("a longer notice text"), &ref), 0);
    // A null reference means "leave it as it is": the text is replaced while "Org" and its numbers
    // from the call before survive, as the reads below confirm.
    ASSERT_EQ(p.SetQaulUserNotice(1, const_cast<char*>("short"), nullptr), 0);
    // With a null text pointer the call returns the buffer size needed, here 5 + 1 = 6; with a
    // buffer it copies and returns 0.
    EXPECT_EQ(p.GetQaulUserNotice(1, nullptr, nullptr), 6) << "room for the text and its terminator";
    char text[64];
    // Filled with non-zero bytes so that the string comparison passes only if the call writes the
    // terminator itself.
    memset(text, 'x', sizeof text);
    noticeref_struct got{};
    ASSERT_EQ(p.GetQaulUserNotice(1, text, &got), 0);
    EXPECT_STREQ(text, "short");
    EXPECT_STREQ(got.organization, "Org");
    EXPECT_EQ(got.numberCount, 2);
    EXPECT_EQ(got.noticeNumbers[1], 300);

    Bytes der = Encoded(p);
    // The expected notice is built by hand: reference first, then text. 300 is 0x012C and takes
    // two content bytes; the text is written as VisibleString, tag 0x1A.
    Bytes notice = Seq({Seq({sealtest::Ia5("Org"), Seq({sealtest::Int(1), Tlv(0x02, Bytes{0x01, 0x2C})})}),
                        Tlv(0x1A, sealtest::Str("short"))});
    Bytes unotice = Seq({Bytes{0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x02}, notice});
    EXPECT_EQ(der, Seq({kAnyPolicyOid, Seq({unotice})}));

    // OpenSSL reads the same policy, qualifier and notice.
    Bytes list = Seq({der});
    // d2i moves the pointer it is given past the data read, so it gets a separate one.
    const unsigned char* q = list.data();
    CERTIFICATEPOLICIES* pols = d2i_CERTIFICATEPOLICIES(nullptr, &q, static_cast<long>(list.size()));
    ASSERT_NE(pols, nullptr);
    // The stack accessors return borrowed pointers; pi, qi and what hangs from them are released
    // by the single CERTIFICATEPOLICIES_free.
    POLICYINFO* pi = sk_POLICYINFO_value(pols, 0);
    EXPECT_EQ(OBJ_obj2nid(pi->policyid), NID_any_policy);
    POLICYQUALINFO* qi = sk_POLICYQUALINFO_value(pi->qualifiers, 0);
    EXPECT_EQ(OBJ_obj2nid(qi->pqualid), NID_id_qt_unotice);
    EXPECT_EQ(ASN1_STRING_length(qi->d.usernotice->exptext), 5);
    EXPECT_EQ(ASN1_INTEGER_get(sk_ASN1_INTEGER_value(qi->d.usernotice->noticeref->noticenos, 1)), 300);
    CERTIFICATEPOLICIES_free(pols);

    C_QOR_PolicyInfo back;
    ASSERT_EQ(DecodeBytes(back, der), 0);
    EXPECT_EQ(Encoded(back), der);
    // Goes through the copy constructor and then assignment, so a field lost by either one changes
    // the final encoding.
    C_QOR_PolicyInfo copy(back), assigned;
    assigned = copy;
    EXPECT_EQ(Encoded(assigned), der);

    // A reference without numbers leaves the notice out: the qualifier is its identifier alone.
    noticeref_struct empty = Ref("Org", {});
    p.SetQaulUserNotice(1, nullptr, &empty);
    EXPECT_EQ(Encoded(p), Seq({kAnyPolicyOid, Seq({Seq({Bytes{0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x02}})})}));
}

TEST(PolicyInfo, DecodingReadsWhatOthersWrite)
{
    Bytes bmp = {0x00, 0x48, 0x00, 0x00, 0x4E, 0x2D};  // H, NUL, a CJK unit: kept as they are
    Bytes unoticeOid = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x02};
    Bytes der = Seq({kAnyPolicyOid,
                     Seq({Seq({unoticeOid, Seq({Tlv(0x1E, bmp)})}),
                          Seq({Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}, sealtest::Int(1)}),  // another qualifier
                          Seq({unoticeOid, Seq({Seq({Tlv(0x0C, sealtest::Str("UTF8 Org")), Seq({sealtest::Int(7)})})})}),
                          Seq({unoticeOid, Seq({})})})});
    C_QOR_PolicyInfo p;
    ASSERT_EQ(DecodeBytes(p, der), 0);
    ASSERT_EQ(p.GetQaulCount(), 4);
    long type = -1;
    p.GetQaulType(2, &type);
    EXPECT_EQ(type, 0);
    p.GetQaulType(1, &type);
    EXPECT_EQ(type, 2);
    // Six raw bytes plus one terminator. The text starts with a zero byte, so its length must come
    // from this result and not from strlen; the bytes are compared by range below.
    ASSERT_EQ(p.GetQaulUserNotice(1, nullptr, nullptr), 7);
    char text[16];
    ASSERT_EQ(p.GetQaulUserNotice(1, text, nullptr), 0);
    EXPECT_EQ(Bytes(text, text + 6), bmp);
    noticeref_struct ref{};
    ASSERT_EQ(p.GetQaulUserNotice(3, text, &ref), 0);
    EXPECT_STREQ(ref.organization, "UTF8 Org");
    EXPECT_EQ(ref.numberCount, 1);
    EXPECT_EQ(ref.noticeNumbers[0], 7);
    EXPECT_STREQ(text, "");

    // Malformed structure is expected to give -1, while well-formed input with too many entries
    // gives -6.
    struct Case {
        const char* what;
        Bytes der;
        long expected;
    };
    Bytes seventeen;
    for (int i = 0; i < 17; ++i) seventeen = Cat({seventeen, sealtest::Int(1)});
    Bytes thirteen;
    // A short CPS qualifier. Its first two bytes are the SEQUENCE header, so the range from 2 to
    // 12 in the table cuts out just the 10-byte identifier, to be paired with a value of the wrong
    // type.
    Bytes cps = Seq({Bytes{0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x01}, sealtest::Ia5("u")});
    for (int i = 0; i < 13; ++i) thirteen = Cat({thirteen, cps});
    const Case cases[] = {
        {"no qualifier list", Seq({kAnyPolicyOid}), -1},
        {"no identifier", Seq({Seq({})}), -1},
        {"CPS not IA5String", Seq({kAnyPolicyOid, Seq({Seq({Bytes(cps.begin() + 2, cps.begin() + 12), sealtest::Octets({1})})})}), -1},
        {"text not last", Seq({kAnyPolicyOid, Seq({Seq({unoticeOid, Seq({Tlv(0x1A, {0x41}), Tlv(0x1A, {0x42})})})})}), -1},
        {"reference without numbers", Seq({kAnyPolicyOid, Seq({Seq({unoticeOid, Seq({Seq({sealtest::Ia5("O")})})})})}), -1},
        {"seventeen numbers", Seq({kAnyPolicyOid, Seq({Seq({unoticeOid, Seq({Seq({sealtest::Ia5("O"), Seq({seventeen})})})})})}), -6},
        {"thirteen qualifiers", Seq({kAnyPolicyOid, Seq({thirteen})}), -6},
    };
    for (const auto& c : cases) {
        C_QOR_PolicyInfo q;
        EXPECT_EQ(DecodeBytes(q, c.der), c.expected) << c.what;
        // Even after a failed decode the count must stay within the twelve places, since callers
        // may loop up to it.
        EXPECT_LE(q.GetQaulCount(), 12);
    }
    C_QOR_PolicyInfo q;
    EXPECT_EQ(q.Decode(0, der.data()), -5);
    // An organization longer than the record keeps its first 199 bytes.
    std::string longOrg(300, 'o');
    // Unlike too many numbers, an organization that is too long is no error: decoding returns 0
    // and the name is cut.
    Bytes withLongOrg = Seq({kAnyPolicyOid, Seq({Seq({unoticeOid, Seq({Seq({sealtest::Ia5(longOrg), Seq({sealtest::Int(1)})})})})})});
    ASSERT_EQ(DecodeBytes(q, withLongOrg), 0);
    q.GetQaulUserNotice(1, text, &ref);
    EXPECT_EQ(strlen(ref.organization), 199u);
}

TEST(PolicyList, ItemsCapacityAndDecode)
{
    C_QOR_PolicyInfo info;
    info.SetPolicyOID(&kAnyPolicy, 5);
    Bytes one = Encoded(info);
    buffer_struct b = View(one);
    C_QOR_CertPolicy list;
    EXPECT_EQ(Encoded(list), (Bytes{0x30, 0x00}));
    EXPECT_EQ(list.AddPolicy(nullptr), -5);
    // Identical items are all kept. Adding stops at ten, whereas decoding below takes up to
    // twelve, so the two limits must not be treated as one.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(list.AddPolicy(&b), 0);
    EXPECT_EQ(list.AddPolicy(&b), -6);
    EXPECT_EQ(list.GetPolicyCount(), 10);
    Bytes der = Encoded(list);
    const unsigned char* q = der.data();
    CERTIFICATEPOLICIES* pols = d2i_CERTIFICATEPOLICIES(nullptr, &q, static_cast<long>(der.size()));
    ASSERT_NE(pols, nullptr);
    EXPECT_EQ(sk_POLICYINFO_num(pols), 10);
    CERTIFICATEPOLICIES_free(pols);

    C_QOR_CertPolicy back;
    ASSERT_EQ(DecodeBytes(back, der), 0);
    EXPECT_EQ(back.GetPolicyCount(), 10);
    // Indexes start at 1, so 10 is the last item and 11 gives null.
    EXPECT_EQ(Of(back.GetPolicy(10)), one);
    EXPECT_EQ(back.GetPolicy(11), nullptr);
    // Decoding an empty list into an object holding ten items leaves none: old items are replaced,
    // not appended to.
    ASSERT_EQ(DecodeBytes(back, Bytes{0x30, 0x00}), 0);
    EXPECT_EQ(back.GetPolicyCount(), 0);
    Bytes thirteen;
    for (int i = 0; i < 13; ++i) thirteen = Cat({thirteen, one});
    EXPECT_EQ(DecodeBytes(back, Tlv(0x30, thirteen)), -6);
    // The thirteenth item causes the -6, but the twelve read before it remain in the object.
    EXPECT_EQ(back.GetPolicyCount(), 12);
    EXPECT_EQ(DecodeBytes(back, Seq({sealtest::Int(1)})), -1);
    EXPECT_EQ(back.Decode(0, der.data()), -5);
}

TEST(PolicyDecoders, StayInsideDamagedInput)
{
    // The sample carries both a CPS and a notice qualifier with text and numbers, so damage can
    // land in the parsing of either kind.
    C_QOR_PolicyInfo p;
    p.SetPolicyOID(&kAnyPolicy, 5);
    p.AddQaul();
    p.SetQaulType(1, 1);
    p.SetQaulCPSuri(1, const_cast<char*>("http://cps.example/"));
    p.AddQaul();
    p.SetQaulType(2, 2);
    noticeref_struct ref = Ref("Org", {1, 2, 3});
    p.SetQaulUserNotice(2, const_cast<char*>("notice"), &ref);
    Bytes der = Encoded(p);
    Fuzz(der, [](const Bytes& b) {
        C_QOR_PolicyInfo q;
        // A vector of exactly the input's size, so a read past the end leaves the allocation,
        // where a memory checker can notice it.
        Bytes copy = b;
        if (q.Decode(static_cast<long>(copy.size()), copy.empty() ? nullptr : copy.data()) == 0) Encoded(q);
        // Runs whether or not decoding succeeded, so qualifiers left by a failed decode are read
        // too. The buffer has exactly the size the first call reports, which puts any longer write
        // outside it.
        for (long i = 1; i <= q.GetQaulCount(); ++i) {
            long n = q.GetQaulUserNotice(i, nullptr, nullptr);
            if (n > 0) {
                std::vector<char> text(static_cast<size_t>(n));
                noticeref_struct r{};
                q.GetQaulUserNotice(i, text.data(), &r);
            }
        }
    });
    // Two policies in the list make the decoder step from one item to the next, so a damaged
    // length in the first also shifts where the second is looked for.
    Fuzz(Seq({der, der}), [](const Bytes& b) {
        C_QOR_CertPolicy q;
        Bytes copy = b;
        if (q.Decode(static_cast<long>(copy.size()), copy.empty() ? nullptr : copy.data()) == 0) Encoded(q);
    });
}
