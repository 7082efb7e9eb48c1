// What every certificate, CRL, request, name and extension class shares: copyable objects with a
// virtual destructor, empty or documented starting values, and list indexes from 1.
#include "X509Support.h"
#include "sealcodec/C_QOR_AuthInfoAccess.h"
#include "sealcodec/C_QOR_AuthKeyID.h"
#include "sealcodec/C_QOR_BasicConst.h"
#include "sealcodec/C_QOR_CRL.h"
#include "sealcodec/C_QOR_Cert.h"
#include "sealcodec/C_QOR_CertReq.h"
#include "sealcodec/C_QOR_DN.h"
#include "sealcodec/C_QOR_DistPoint.h"
#include "sealcodec/C_QOR_GeneralName.h"

#include <type_traits>

using namespace x509test;

namespace {

// Checks at compile time that the listed classes can be copied and destroyed through a base
// pointer, then at run time what new objects report and whether copies stand on their own.
// AllShaped folds the type traits into one constant for the static_assert after it. The copy test
// fills a revocation list and a name, copies them by constructor and by assignment, deletes the
// middle copy and compares the encodings of what is left with the source.
template <typename... T>
constexpr bool AllShaped()
{
    return ((std::has_virtual_destructor_v<T> && std::is_copy_constructible_v<T> && std::is_copy_assignable_v<T> &&
             std::is_polymorphic_v<T>) &&
            ...);
}

// One class that lacks a trait makes the fold false and stops the build.
static_assert(AllShaped<C_QOR_Cert, C_QOR_CertInfo, C_QOR_KEY, C_QOR_CRL, C_QOR_TBSCertList, C_QOR_REVOKEDCERT,
                        C_QOR_CRLNumber, C_QOR_CRLIssueDistPoint, C_QOR_CRLEntry_ReasonCode, C_QOR_CRLEntry_HoldCode,
                        C_QOR_CRLEntry_INVALIDDATE, C_QOR_CRLEntry_CERTISSUER, C_QOR_CertReq, C_QOR_CertReqInfo,
                        C_QOR_AuthKeyID, C_QOR_AltName, C_QOR_AuthInfoAccess, C_QOR_BasicConst, C_QOR_CRLDistPoints,
                        C_QOR_DistPoint, C_QOR_RDNSequence, C_QOR_DN_STRING, C_QOR_GeneralName,
                        C_QOR_GeneralName_s>());
// Assigning one kind of list to another through C_QOR_GeneralName_s, as the general name tests do,
// depends on these relations.
static_assert(std::is_base_of_v<C_QOR_GeneralName_s, C_QOR_AltName> &&
              std::is_base_of_v<C_QOR_GeneralName_s, C_QOR_CRLEntry_CERTISSUER>);
// The entry of a list is made with its version.
static_assert(!std::is_default_constructible_v<C_QOR_REVOKEDCERT>);

}  // namespace

TEST(X509Shape, StartingValues)
{
    C_QOR_CertInfo info;
    EXPECT_EQ(info.GetVersion(), 0);
    EXPECT_EQ(info.GetSignAlgo(), 0);
    EXPECT_EQ(info.GetIssuer(), nullptr);
    EXPECT_EQ(info.GetSubject(), nullptr);
    EXPECT_EQ(info.GetIssuerUID(), nullptr);
    // Index 1 is where the first item would be, so an empty list gives null even there.
    EXPECT_EQ(info.GetExsion(1), nullptr);
    EXPECT_EQ(info.GetSelfExt(1), nullptr);
    C_QOR_Cert cert;
    EXPECT_EQ(cert.GetCertInfo(), nullptr);
    EXPECT_EQ(cert.GetSigned(), nullptr);
    // An empty certificate encodes to 0 and not to a negative code, and the CRL and request below
    // do the same, so a caller has to tell 0 apart from a written length.
    EXPECT_EQ(cert.Encode(nullptr), 0);
    C_QOR_TBSCertList list;
    EXPECT_EQ(list.GetRevokedCertCount(), 0);
    EXPECT_EQ(list.GetThisUpTime(), nullptr);
    EXPECT_EQ(list.GetIssuerName(), nullptr);
    C_QOR_REVOKEDCERT entry(1);
    EXPECT_EQ(entry.GetSerialNumber(), nullptr);
    EXPECT_EQ(entry.GetRevokedTime(), nullptr);
    EXPECT_EQ(entry.GetExsion(1), nullptr);
    EXPECT_EQ(entry.GetExsion(7), nullptr);
    C_QOR_CRL crl;
    EXPECT_EQ(crl.Encode(nullptr), 0);
    // Here -1 stands for a value that is not set. Zero could not, since 0 is a legal CRL number
    // and reason code 0 means unspecified; the path length further down follows the same rule.
    EXPECT_EQ(C_QOR_CRLNumber().GetCRLNumber(), -1);
    EXPECT_EQ(C_QOR_CRLEntry_ReasonCode().GetCRLEntryReason(), -1);
    EXPECT_EQ(C_QOR_CRLEntry_HoldCode().GetCRLEntryHoldCode(), -1);
    EXPECT_EQ(C_QOR_CRLEntry_INVALIDDATE().GetCRLEntryInvalidDate(), nullptr);
    C_QOR_CRLIssueDistPoint idp;
    EXPECT_EQ(idp.GetDistPointName(), nullptr);
    EXPECT_EQ(idp.GetUserCertFlag() + idp.GetCACertFlag() + idp.GetIndirectCRLFlag(), 0);
    C_QOR_CertReqInfo req;
    EXPECT_EQ(req.GetName(), nullptr);
    EXPECT_EQ(req.GetPublicKey(), nullptr);
    EXPECT_EQ(req.GetAttrCount(), 0);
    C_QOR_CertReq signedReq;
    EXPECT_EQ(signedReq.Encode(nullptr), 0);
    C_QOR_BasicConst bc;
    EXPECT_EQ(bc.GetCAFlag(), 0);
    EXPECT_EQ(bc.GetPathLength(), -1);
    C_QOR_AuthKeyID aki;
    EXPECT_EQ(aki.GetKeyID(), nullptr);
    C_QOR_DistPoint dp;
    EXPECT_EQ(dp.GetDistPointName(), nullptr);
    EXPECT_EQ(dp.GetIssuer(), nullptr);
    EXPECT_EQ(C_QOR_CRLDistPoints().GetDistPointCount(), 0);
    EXPECT_EQ(C_QOR_AuthInfoAccess().GetAuthInfoCount(), 0);
    EXPECT_EQ(C_QOR_GeneralName().GetType(), -1);
    EXPECT_EQ(C_QOR_GeneralName().GetName(), nullptr);
    EXPECT_EQ(C_QOR_GeneralName_s().GetGeneralNameCount(), 0);
    EXPECT_EQ(C_QOR_RDNSequence().Get_E_Name(), nullptr);
    C_QOR_DN_STRING dn;
    EXPECT_EQ(dn.Get_DN_ItemCount(), 0);
    // EXPECT_STREQ tells an empty string from null, so an unset name still has to give a readable
    // string.
    EXPECT_STREQ(dn.Get_DN_String(), "");
}

// Objects copied in every way and destroyed in any order free each buffer once (the sanitizers
// watch), and the copies encode alike.
TEST(X509Shape, CopiesOfFilledObjects)
{
    C_QOR_TBSCertList list;
    // A Name with the single attribute CN=CA. The lengths nest: 09 = 5 + 4 for the attribute, 0B =
    // 2 + 9 for the set, 0D = 2 + 11 for the sequence.
    Bytes name = FromHex("300D310B300906035504030C024341");
    buffer_struct nb = View(name);
    list.SetIssuerName(&nb);
    list.SetSignAlgo(6);
    datetime_struct t{1, 0, 2026, 1, 1, 0, 0, 0};
    list.SetThisUpTime(&t);
    list.GetExsCount();
    // Adds a blank entry, which is then filled in place through GetRevokedCert(1).
    list.AddRevokedCert();
    Bytes serial{7};
    buffer_struct sb = View(serial);
    list.GetRevokedCert(1)->SetSerialNumber(&sb);
    list.GetRevokedCert(1)->SetRevokedTime(&t);
    // ENUMERATED 1, key compromise, as the value of extension 21, the reason code.
    Bytes reason = FromHex("0A0101");
    buffer_struct rb = View(reason);
    certextension_struct e{21, 0, &rb};
    list.GetRevokedCert(1)->AddExsion(&e);
    Bytes der = Encoded(list);
    // The middle copy lives on the heap so that it can be deleted before assigned is encoded. A
    // buffer shared by the two would then be read after it was freed.
    auto* heap = new C_QOR_TBSCertList(list);
    C_QOR_TBSCertList assigned;
    assigned = *heap;
    delete heap;
    EXPECT_EQ(Encoded(assigned), der);
    // An entry copied out of its list has to bring its serial number and extension along.
    C_QOR_REVOKEDCERT entry(*assigned.GetRevokedCert(1));
    EXPECT_EQ(Of(entry.GetSerialNumber()), serial);
    EXPECT_EQ(entry.GetExsCount(), 1);

    C_QOR_DN_STRING dn;
    dn.Set_DN_String(const_cast<char*>("C=CN,CN=x"));
    dn.Set_BaseDN(const_cast<char*>("O=Base"));
    // The order CN,C turns C=CN,CN=x into CN=x,C=CN, and the base DN follows at the end, which
    // gives CN=x,C=CN,O=Base.
    dn.Set_DN_Order(1, const_cast<char*>("CN,C"));
    // Called before the copy is made, so the source has already produced its string when it is
    // copied.
    dn.Get_DN_String();
    auto* copy = new C_QOR_DN_STRING(dn);
    C_QOR_DN_STRING other;
    other = *copy;
    delete copy;
    EXPECT_STREQ(other.Get_DN_String(), "CN=x,C=CN,O=Base");
    // The source is encoded after its copy was deleted, so damage done to it by that deletion
    // would show here.
    EXPECT_EQ(Encoded(other), Encoded(dn));
}
