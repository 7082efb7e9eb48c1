// The key interface object: construction, key family, key-type table, Init and Exit for both
// families, the authority's signing certificates of "MY", and the debug log.
#include "TokenApiTestUtil.h"

#include "tokenapi/keyaccess/GM_KeyApi.h"
#include "vort/ui/UiService.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tokenapi_test;

namespace {

// The fixture adds nothing to MachineRootTest. The tests take root() from it for the driver files
// and the log, and each builds its own CUSBKeyInterface with a CUSBKeyInterfaceTestAccess beside
// it, which reads, and for the PIN also writes, members the test checks behind the public calls.
class LifeCycleTest : public vort::test::MachineRootTest {};

}  // namespace

// SetUSBKeyType looks up the third text of a table row and, on a match, takes over that row's
// library name. It returns 1 for a match and 0 for none, while AddUSBKeyType returns 0 even for a
// row it drops, so only the count shows whether a row went in.
TEST_F(LifeCycleTest, FamilyAndKeyTypeTable) {
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    EXPECT_EQ(1, a.KeyType());
    EXPECT_EQ(0, k.SetUSBKeyRSAType());
    EXPECT_EQ(0, a.KeyType());
    EXPECT_EQ(0, k.SetUSBKeySM2Type());
    EXPECT_EQ(1, a.KeyType());

    EXPECT_EQ(0, k.AddUSBKeyType("T1", "a.dll", "KeyA"));
    EXPECT_EQ(0, k.AddUSBKeyType("T1", "a.dll", "KeyOther")) << "same type and library: dropped";
    EXPECT_EQ(1, a.KeyTypeCount());
    // The row is kept with its text shortened rather than refused: 60 characters go in and 47 come
    // back, in column 2 of row 1.
    const std::string longText(60, 'x');
    EXPECT_EQ(0, k.AddUSBKeyType("T2", "b.dll", longText.c_str()));
    EXPECT_EQ(std::string(47, 'x'), a.Table()[1][2]) << "texts are cut at 47 characters";
    // T1 and T2 are already there, so T3 to T10 fill the table to ten rows and T11 is the one too
    // many. The shared "c.dll" drops none of them, because a duplicate needs the same type as
    // well.
    for (int i = 3; i <= 11; ++i) {
        const std::string t = "T" + std::to_string(i);
        EXPECT_EQ(0, k.AddUSBKeyType(t.c_str(), "c.dll", ("Key" + std::to_string(i)).c_str()));
    }
    EXPECT_EQ(10, a.KeyTypeCount()) << "an eleventh row is ignored";
    // Looking up the ignored row's name proves it was not stored in place of another one; Key10
    // below is the last row that fits.
    EXPECT_EQ(0, k.SetUSBKeyType("Key11"));
    EXPECT_EQ(1, k.SetUSBKeyType("KeyA"));
    EXPECT_EQ("a.dll", a.SKFDllName());
    EXPECT_EQ(1, k.SetUSBKeyType("Key10"));
    EXPECT_EQ("c.dll", a.SKFDllName());
    EXPECT_EQ(0, k.SetUSBKeyType("keya")) << "names compare with case";
    EXPECT_EQ("c.dll", a.SKFDllName()) << "no match keeps the previous choice";
}

// The result and the family go together: 2 sets family 1 (SM2) and 1 sets family 0 (RSA), while
// USBKEY_NO_CERT leaves the family as it was.
TEST_F(LifeCycleTest, AutoUSBKeyTypeFromTheFirstAuthorityCertificate) {
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    // A new object starts in family 1, so the test switches to RSA first; otherwise the later
    // change to SM2 would not show.
    k.SetUSBKeyRSAType();
    EXPECT_EQ(USBKEY_NO_CERT, k.AutoUSBKeyType());
    EXPECT_EQ(0, a.KeyType()) << "family unchanged";

    // A certificate of another issuer does not count.
    vort::test::PkiEntity other = vort::test::TestPki::Get().sign;
    CertFreeCertificateContext(vort::test::AddToMyWithoutKey(other));
    EXPECT_EQ(USBKEY_NO_CERT, k.AutoUSBKeyType());

    CertSpec sm2;
    sm2.sm2 = true;
    sm2.dn = {{"CN", "sm2 user"}};
    CertFreeCertificateContext(AddToMy(MakeCert(sm2).der));
    EXPECT_EQ(2, k.AutoUSBKeyType());
    EXPECT_EQ(1, a.KeyType());

    // The RSA certificate after it changes nothing; alone in "MY" it gives 1.
    CertSpec rsa;
    rsa.dn = {{"CN", "rsa user"}};
    const Issued r = MakeCert(rsa);
    CertFreeCertificateContext(AddToMy(r.der));
    EXPECT_EQ(2, k.AutoUSBKeyType());
    // Deleting a certificate also frees its context, so that context cannot serve as the previous
    // one for the enumeration. The loop therefore starts from nullptr each time and takes whatever
    // is first until the store is empty.
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(my, nullptr)) != nullptr) CertDeleteCertificateFromStore(c);
    CertCloseStore(my, 0);
    CertFreeCertificateContext(AddToMy(r.der));
    EXPECT_EQ(1, k.AutoUSBKeyType());
    EXPECT_EQ(0, a.KeyType());
}

// In the RSA family Init loads signing certificates from "MY" and holds at most ten. The test goes
// from an empty store to three certificates that do not qualify, and then to more signers than
// fit.
TEST_F(LifeCycleTest, RsaInitHoldsTheAuthoritySigningCertificates) {
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    k.SetUSBKeyRSAType();
    EXPECT_EQ(0, k.Init(false));
    EXPECT_EQ(0, a.SignCertCount()) << "none held is no failure";
    EXPECT_FALSE(a.IsManager());

    struct Case {
        const char* why;
        int keyUsage;
        bool selfSigned;
        bool held;
    } cases[] = {
        {"self-signed with CN=VORT in its issuer", 0x80, true, false},
        {"no digital-signature bit", 0x20, false, false},
        {"no key usage extension", -1, false, false},
    };
    for (const Case& c : cases) {
        CertSpec s;
        // The CN starts with "VORT " so that the self-signed case, whose issuer equals its
        // subject, carries the authority's name in its issuer. A check of the issuer text alone
        // would let it in.
        s.dn = {{"O", "Vort"}, {"CN", "VORT " + std::string(c.why)}};
        s.keyUsage = c.keyUsage;
        s.selfSigned = c.selfSigned;
        CertFreeCertificateContext(AddToMy(MakeCert(s).der));
    }
    EXPECT_EQ(0, k.Init(true));
    EXPECT_EQ(0, a.SignCertCount());
    for (int i = 0; i < 11; ++i) {
        CertSpec s;
        s.dn = {{"CN", "signer " + std::to_string(i)}};
        // Issuer and serial number identify a certificate, so each signer gets its own serial,
        // from 10 00 to 10 0A, and the store holds eleven separate entries.
        s.serial = {0x10, static_cast<uint8_t>(i)};
        CertFreeCertificateContext(AddToMy(MakeCert(s).der));
    }
    EXPECT_EQ(0, k.Init(true));
    EXPECT_EQ(10, a.SignCertCount()) << "ten of eleven";
    EXPECT_TRUE(a.IsManager());
    EXPECT_FALSE(a.SysPath().empty());

    // The PIN overload returns right after the load: manager flag and system directory untouched.
    k.Exit();
    EXPECT_EQ(0, a.SignCertCount());
    // False is passed on purpose: the manager flag is still true from the earlier Init(true), so a
    // true flag afterwards shows that this overload did not write it. The empty system directory
    // likewise shows that Exit cleared it and this overload did not fill it again.
    EXPECT_EQ(0, k.Init("1234", false));
    EXPECT_EQ(10, a.SignCertCount());
    EXPECT_TRUE(a.IsManager());
    EXPECT_TRUE(a.SysPath().empty());
    k.Exit();
    // Exit must tolerate an object that is already closed.
    k.Exit();
}

TEST_F(LifeCycleTest, Sm2InitThroughDriverIniAndTheManagerSerial) {
    std::filesystem::create_directories(root() / "drive_d");
    InstallSoftKeys(root());
    // The serial given to SetMNGKeySN marks the manager's key. A manager gets the key with that
    // serial and a user gets the other one: with SN-MGR, true opens keyM and false opens keyU, and
    // with SN-USR, true opens keyU.
    struct Case {
        const char* why;
        bool manager;
        const char* mngSN;
        const char* device;
    } cases[] = {
        {"manager key by its serial", true, "SN-MGR", "keyM"},
        {"user key: the other one", false, "SN-MGR", "keyU"},
        {"serial of the second key, manager", true, "SN-USR", "keyU"},
    };
    for (const Case& c : cases) {
        CUSBKeyInterface k;
        CUSBKeyInterfaceTestAccess a{k};
        // The serial has to be set before Init, since Init chooses and opens the device. No family
        // is set here because a new object already starts in SM2.
        k.SetMNGKeySN(c.mngSN);
        ASSERT_EQ(0, k.Init("12345678", c.manager)) << c.why;
        ASSERT_NE(nullptr, a.Api());
        EXPECT_STREQ(c.device, a.Api()->m_szDevName) << c.why;
        EXPECT_EQ(c.manager, a.IsManager());
        EXPECT_FALSE(a.SysPath().empty());
        k.Exit();
        EXPECT_EQ(nullptr, a.Api());
        EXPECT_EQ("", a.Pin());
        k.Exit();
    }
    // The overload without a PIN opens the key with the PIN held; none held is a wrong PIN.
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    {
        vort::ui::ScriptedUiScope ui;
        EXPECT_EQ(static_cast<int32_t>(SAR_PIN_INCORRECT), k.Init(true));
        EXPECT_EQ(nullptr, a.Api());
    }
    // Pin() gives access to the member itself, so this assignment supplies the held PIN. The same
    // object can be used again because the failed Init left it closed.
    a.Pin() = "12345678";
    ASSERT_EQ(0, k.Init(true));
    EXPECT_NE(nullptr, a.Api());

    // No driver record matches: Init fails and leaves the object closed.
    vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(), "USB\\VID_9999&PID_0001\n");
    CUSBKeyInterface none;
    CUSBKeyInterfaceTestAccess na{none};
    // PIN and manager flag are the same as in a successful case, so the failure comes from the
    // device list alone. The PIN passed in must not stay behind in the object either.
    EXPECT_EQ(USBKEY_NO_CERT, none.Init("12345678", true));
    EXPECT_EQ(nullptr, na.Api());
    EXPECT_EQ("", na.Pin());

    // The log collects the lines of every object above, so each search proves only that a line was
    // written at least once. The PIN search covers both ways of supplying it, as an argument and
    // through the member.
    const std::string log = ReadLog(root());
    EXPECT_NE(std::string::npos, log.find(">>bIsManager=1"));
    EXPECT_NE(std::string::npos, log.find(">>CERT_TYPE_SM2"));
    EXPECT_NE(std::string::npos, log.find(">>SKFApi->Init_ex Return = 0"));
    EXPECT_NE(std::string::npos, log.find(">>SystemDirectory="));
    EXPECT_NE(std::string::npos, log.find(">>Exit"));
    EXPECT_EQ(std::string::npos, log.find("12345678")) << "the PIN never reaches the log";
}
