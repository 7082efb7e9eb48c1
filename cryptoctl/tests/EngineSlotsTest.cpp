// The engine's state and how certificates come into its slots: a fresh engine, the trusted
// roots it starts with, the selection dialog (scripted), the pair enumeration, look-ups in "MY"
// by serial number and subject DN with the private-key rule, DER bytes, and destruction.
#include "EngineTestUtil.h"

#include "CryptoCtrlErrors.h"

#include <memory>

namespace cryptoctl_test {
namespace {

using vort::ui::ScriptedUiScope;

// Brings certificates to an engine's slots by dialog, enumeration, serial number, subject DN and
// raw DER, and checks the return value, the error record and the slots after the calls. Tests that
// need stored certificates put them in the system stores before the first engine() call, because
// that call constructs the engine; a scripted dialog scope, where one is used, is opened before
// the call that may ask. Slots run from 0 to 10, and a pair starts at its base number with the
// signing certificate first and the encryption one next. One engine serves a whole test, so slots,
// filters and flags set by one step carry over into the next.
TEST_F(EngineTest, FreshEngineHasEmptySlotsAndItsDefaults) {
    struct Case {
        int index;
        std::int32_t code;
        const char* text;
        const char* why;
    } cases[] = {
        {0, -6038, "证书未初始化", "first slot, empty"},
        {10, -6038, "证书未初始化", "last slot, empty"},
        {11, -6002, "输入证书索引值不在有效范围内", "one past the last slot"},
        {-1, -6002, "输入证书索引值不在有效范围内", "negative index"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine().IsCertInit(c.index), 0) << c.why;
        EXPECT_EQ(ErrorCode(), c.code) << c.why;
        EXPECT_EQ(ErrorText(), c.text) << c.why;
    }
    EXPECT_EQ(engine().Version, "3.1.1.6");
    EXPECT_EQ(engine().AccessCode, "HWDQ");
    EXPECT_EQ(engine().GetDNHashType(), 1);
    EXPECT_EQ(engine().UseDefaultCSP, 1);
    EXPECT_EQ(engine().ValidCertTimeMode, 2);
    EXPECT_EQ(engine().ReminderDays, 30);
    EXPECT_EQ(engine().ConfirmWriteFile, 1);
    EXPECT_EQ(engine().GetOnlyOneConfirmWriteFile(), 0);
    EXPECT_EQ(engine().m_bShowForListAdd, 0);
    EXPECT_EQ(engine().m_bShowForOperation, 1);
    EXPECT_EQ(engine().GetResult(), nullptr);
    ASSERT_NE(engine().m_pCertExt, nullptr);
    EXPECT_EQ(engine().m_pCertExt->GetCompareCertExtSize(), 6);
}

TEST_F(EngineTest, RootListIsTheBuiltInRootAndRootStoreCertificatesNamedVort) {
    // A "ROOT" certificate whose CN is "vort" in other letter case counts; one whose CN only
    // contains the word does not.
    vort::test::CertSpec lower;
    lower.label = "lower-vort";
    lower.subject = {{"CN", "vort"}};
    lower.ca = true;
    const PkiEntity lowerRoot = Ca().Issue(lower, Ca().root);
    ASSERT_TRUE(vort::test::AddToRootStore(lowerRoot.der));
    ASSERT_TRUE(vort::test::AddToRootStore(Ca().secondRoot.der));
    stdRootCertCollection* roots = engine().RootCertCollection;
    // Three are expected: the built-in root, the test root that SetUp put into the store, and
    // lowerRoot. secondRoot was added to the same store and must not make a fourth.
    ASSERT_EQ(roots->Count(), 3);
    std::vector<std::vector<uint8_t>> listed;
    for (long i = 0; i < roots->Count(); ++i) listed.push_back(DerOf(roots->GetItem(i)));
    // The whole DER is searched for rather than a position, since only the place of the built-in
    // root is fixed by this test.
    EXPECT_NE(std::find(listed.begin(), listed.end(), Ca().root.der), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), lowerRoot.der), listed.end());
    EXPECT_EQ(std::find(listed.begin(), listed.end(), Ca().secondRoot.der), listed.end());
    if (!Ca().builtinRoot.der.empty()) {
        EXPECT_EQ(listed[0], Ca().builtinRoot.der) << "the built-in root comes first";
    }
}

TEST_F(EngineTest, SelectionFillsTheSlotsByKeyUsage) {
    Install(Ca().sign);
    Install(Ca().enc, AT_KEYEXCHANGE);
    Install(Ca().signAlone);
    Install(Ca().both);
    struct Case {
        const PkiEntity* chosen;
        std::int32_t code;
        const char* text;
        const PkiEntity* slot0;
        const PkiEntity* slot1;
        const char* why;
    } cases[] = {
        {&Ca().both, 0, nullptr, &Ca().both, &Ca().both, "0xC0 serves both purposes"},
        {&Ca().sign, 0, nullptr, &Ca().sign, &Ca().enc, "signing certificate with its partner"},
        {&Ca().enc, 0, nullptr, &Ca().sign, &Ca().enc, "the encryption certificate chosen: signing one still first"},
        {&Ca().signAlone, -6037, "枚举第二个证书失败", nullptr, nullptr, "0x80 without a partner"},
    };
    for (const Case& c : cases) {
        // Slot 0 is filled before each case, so a null slot 0 after the failing case shows that
        // the call emptied it. Slot 1 needs no such step there: it still holds the encryption
        // certificate from the case before.
        engine().SetCert(Ca().both.der.data(), static_cast<std::uint32_t>(Ca().both.der.size()), 0);
        ScriptedUiScope ui;
        ui.Answer(ChooseSerial(SerialText(c.chosen->der)));
        EXPECT_EQ(engine().InitCertFromStore("请选择客户端证书", 0, 0), c.code) << c.why;
        // One dialog covers the whole pair; the partner is looked up without a second question.
        // The assertion stops the test here because the next lines read Shown()[0].
        ASSERT_EQ(ui.Shown().size(), 1u) << c.why;
        EXPECT_EQ(ui.Shown()[0].kind, vort::ui::kSelectCertificate);
        // The title is passed in the system code page and arrives at the dialog service as UTF-8,
        // so this also checks the conversion.
        EXPECT_EQ(ui.Shown()[0].caption, U8(u8"请选择客户端证书"));
        if (c.text != nullptr) {
            EXPECT_EQ(ErrorText(), c.text) << c.why;
            EXPECT_EQ(engine().UserCertSlots[0], nullptr) << c.why;
            EXPECT_EQ(engine().UserCertSlots[1], nullptr) << c.why;
        } else {
            EXPECT_TRUE(SameCert(engine().UserCertSlots[0], *c.slot0)) << c.why;
            EXPECT_TRUE(SameCert(engine().UserCertSlots[1], *c.slot1)) << c.why;
        }
    }
}

TEST_F(EngineTest, SelectionOffersOnlyWhatTheFlagsAllow) {
    Install(Ca().sign);
    Install(Ca().enc, AT_KEYEXCHANGE);
    Install(Ca().both);
    Install(Ca().otherRoot);           // its root is not in the list
    InstallWithoutKey(Ca().noKeyUsage);  // no private key
    const std::string sign = SerialText(Ca().sign.der), enc = SerialText(Ca().enc.der), both = SerialText(Ca().both.der);
    // Lists what the dialog would offer without choosing anything: no item ends in "none", so
    // ChooseSerial records the items and cancels, which gives the return value 1. That lets the
    // lambda be called again and again on the same engine with other flags or filters.
    auto offered = [&](int kindShown) {
        ScriptedUiScope ui;
        std::vector<std::string> listed;
        ui.Answer(ChooseSerial("none", &listed));
        EXPECT_EQ(engine().InitCertFromStore("t", 0, kindShown), 1);
        std::vector<std::string> serials;
        // The serial number is the last word of an item, so the text after the final space is
        // kept; an item reading "name 00A201" would give "00A201".
        for (const std::string& item : listed) serials.push_back(item.substr(item.rfind(' ') + 1));
        // Sorting both sides keeps the comparison free of the order in which the store lists its
        // certificates.
        std::sort(serials.begin(), serials.end());
        return serials;
    };
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // Five certificates are installed and three are offered: otherRoot drops out for its root and
    // noKeyUsage for its missing key.
    EXPECT_EQ(offered(0), sorted({sign, enc, both})) << "own key and a trusted root only";
    // The 0xC0 certificate counts as a signing one here and is absent from the encryption list
    // below, so kind 2 asks for more than a usage that includes signing.
    EXPECT_EQ(offered(1), sorted({sign, both})) << "signing usage";
    EXPECT_EQ(offered(2), sorted({enc})) << "encryption usage";
    // The filter belongs to the engine and holds for later selections until it is cleared, so the
    // order of these calls matters.
    engine().FilterCertCN = "孙七";
    EXPECT_EQ(offered(0), sorted({both})) << "CN equal to the filter";
    engine().FilterCertCN = "孙";
    EXPECT_EQ(offered(0), std::vector<std::string>()) << "a CN that only begins with the filter";
    engine().FilterCertCN.clear();
    EXPECT_EQ(offered(0).size(), 3u) << "the filter taken away";
}

TEST_F(EngineTest, SelectionCancelledOrRefused) {
    Install(Ca().both);
    {
        ScriptedUiScope ui;
        // Cancelling is reported as the positive code 1, apart from the negative codes used for
        // errors, and it is also written to the error record.
        ui.Answer(vort::ui::DialogAnswer::Cancelled());
        EXPECT_EQ(engine().InitCertFromStore("t", 0, 0), 1);
        EXPECT_EQ(ErrorCode(), 1);
        EXPECT_EQ(ErrorText(), "没有选择证书");
    }
    for (int base : {1, 3, 5, 6, -2}) {
        // A new scope in each pass makes Shown() cover that base alone. No answer is scripted,
        // because the base must be refused before the user is asked.
        ScriptedUiScope ui;
        EXPECT_EQ(engine().InitCertFromStore("t", base, 0), -6002) << base;
        EXPECT_EQ(ErrorText(), "参数错误");
        EXPECT_TRUE(ui.Shown().empty()) << "no dialog for base " << base;
    }
}

TEST_F(EngineTest, ServerSelectionReadsOtherPeoplesStores) {
    vort::test::RootStoreConsent yes;
    HCERTSTORE book = CertOpenSystemStoreA(0, "AddressBook");
    ASSERT_NE(book, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(book, X509_ASN_ENCODING, Ca().otherRoot.der.data(),
                                                 static_cast<DWORD>(Ca().otherRoot.der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    // The store is closed before the selection, which has to find the certificate by opening the
    // store itself.
    CertCloseStore(book, 0);
    ScriptedUiScope ui;
    // This certificate is left out of the client selection with base 0 because its root is not in
    // the list. With base 2 it is offered and accepted, although this test installs no private key
    // for it.
    ui.Answer(ChooseSerial(SerialText(Ca().otherRoot.der)));
    EXPECT_EQ(engine().InitCertFromStore("请选择服务器公钥证书", 2, 0), 0) << ErrorText();
    EXPECT_TRUE(SameCert(engine().UserCertSlots[2], Ca().otherRoot));
    // A single certificate fills both places of the server pair, 2 and 3, while the client pair is
    // left alone.
    EXPECT_TRUE(SameCert(engine().UserCertSlots[3], Ca().otherRoot));
    EXPECT_EQ(engine().UserCertSlots[0], nullptr);
}

TEST_F(EngineTest, EnumerationTakesTheOnlyPairWithoutAsking) {
    Install(Ca().sign);
    Install(Ca().enc, AT_KEYEXCHANGE);
    // The scope has no answer prepared; it is there so that an unexpected dialog would show up in
    // Shown().
    ScriptedUiScope ui;
    EXPECT_EQ(engine().EnumClientCert(0), 0) << ErrorText();
    EXPECT_TRUE(ui.Shown().empty());
    EXPECT_TRUE(SameCert(engine().UserCertSlots[0], Ca().sign));
    EXPECT_TRUE(SameCert(engine().UserCertSlots[1], Ca().enc));
}

TEST_F(EngineTest, EnumerationOfAnEmptyStoreFails) {
    // Nothing was installed, and each test starts on a fresh machine root, so "MY" is empty here.
    EXPECT_EQ(engine().EnumClientCert(0), -6001);
    EXPECT_EQ(ErrorText(), "指定证书库中没有证书!");
}

TEST_F(EngineTest, BySerialNumberFillsThePairAndHonoursThePrivateKeyRule) {
    Install(Ca().sign);
    Install(Ca().enc, AT_KEYEXCHANGE);
    Install(Ca().both);
    InstallWithoutKey(Ca().noKeyUsage);
    // The search names the encryption certificate, yet it lands in slot 1 and its signing partner
    // in slot 0: the places follow key usage, not which of the two was asked for.
    EXPECT_EQ(engine().InitClientCertBySN(SerialText(Ca().enc.der).c_str()), 0) << ErrorText();
    EXPECT_TRUE(SameCert(engine().UserCertSlots[1], Ca().enc));
    EXPECT_TRUE(SameCert(engine().UserCertSlots[0], Ca().sign));

    struct Case {
        std::string serial;
        std::int32_t code;
        const char* text;
        const char* why;
    } cases[] = {
        {SerialText(Ca().both.der), -1, "没有找到指定证书DN", "0xC0 is neither signing nor encryption"},
        {"0102030405", -1, "没有找到指定证书DN", "no such serial number"},
        {SerialText(Ca().noKeyUsage.der), -6037, "提示:所选证书不含私钥, 证书无效", "no private key"},
    };
    // The successful look-up above left both slots filled, so the null checks in the first pass
    // prove that a failed look-up clears the old pair.
    for (const Case& c : cases) {
        EXPECT_EQ(engine().InitClientCertBySN(c.serial.c_str()), c.code) << c.why;
        EXPECT_EQ(ErrorText(), c.text) << c.why;
        EXPECT_EQ(engine().UserCertSlots[0], nullptr) << c.why;
        EXPECT_EQ(engine().UserCertSlots[1], nullptr) << c.why;
    }
}

TEST_F(EngineTest, BySerialNumberWithoutThePartner) {
    Install(Ca().signAlone);
    // Here a missing partner gives -2 and keeps the certificate that was found. The selection
    // dialog handles the same certificate differently: it returns -6037 and leaves both slots
    // empty.
    EXPECT_EQ(engine().InitClientCertBySN(SerialText(Ca().signAlone.der).c_str()), -2);
    EXPECT_EQ(ErrorText(), "没有找到有密钥用法的加密证书");
    EXPECT_TRUE(SameCert(engine().UserCertSlots[0], Ca().signAlone)) << "the first one stays";
    EXPECT_EQ(engine().UserCertSlots[1], nullptr);
}

TEST_F(EngineTest, BySubjectDn) {
    Install(Ca().sign);
    Install(Ca().enc, AT_KEYEXCHANGE);
    std::uint32_t n = 0;
    // Slot 10 is only a place to read the DN from. Taking the text from the engine itself gives it
    // the spelling and order the engine uses, and the slots checked below stay untouched.
    ASSERT_EQ(engine().SetCert(Ca().sign.der.data(), static_cast<std::uint32_t>(Ca().sign.der.size()), 10), 0);
    const std::string dn = engine().GetSlotDN(&n, 10);
    EXPECT_EQ(engine().InitClientCertByDN(dn.c_str()), 0) << ErrorText();
    EXPECT_TRUE(SameCert(engine().UserCertSlots[0], Ca().sign));
    EXPECT_TRUE(SameCert(engine().UserCertSlots[1], Ca().enc));
    // An unknown DN gives -6037, whereas an unknown serial number gives -1, so callers cannot test
    // both look-ups for one code.
    EXPECT_EQ(engine().InitClientCertByDN("CN=nobody"), -6037);
    EXPECT_EQ(ErrorText(), "没有找到想要的证书");
}

TEST_F(EngineTest, SetCertTakesDerBytesIntoAnySlot) {
    const auto& der = Ca().both.der;
    ASSERT_EQ(engine().SetCert(der.data(), static_cast<std::uint32_t>(der.size()), 9), 0);
    EXPECT_TRUE(SameCert(engine().UserCertSlots[9], Ca().both));
    EXPECT_EQ(engine().IsCertInit(9), 1);

    // Three kinds of bad input: complete DER that is no certificate, the first half of a real one,
    // and a real one with its length byte altered.
    std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
    std::vector<uint8_t> truncated(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
    std::vector<uint8_t> flipped = der;
    flipped[1] ^= 0x7F;  // the outer length no longer fits
    for (const auto& bad : {garbage, truncated, flipped}) {
        // The system's code for DER that is no certificate (a CRYPT_E_ASN1_* value).
        const std::int32_t code = engine().SetCert(bad.data(), static_cast<std::uint32_t>(bad.size()), 9);
        // The mask drops the low byte, so any code from 0x80093100 to 0x800931FF passes; which one
        // comes depends on how the decoder fails.
        EXPECT_EQ(static_cast<std::uint32_t>(code) & 0xFFFFFF00u, 0x80093100u) << code;
        EXPECT_EQ(ErrorCode(), code);
        // Only the beginning of the message is compared, which leaves room for further text after
        // it.
        EXPECT_EQ(ErrorText().rfind("创建证书上下文失败", 0), 0u) << ErrorText();
        EXPECT_TRUE(SameCert(engine().UserCertSlots[9], Ca().both)) << "the slot stays as it was";
    }
    // The arguments are spoilt one at a time: no bytes, a length of zero, then a slot number one
    // too high. The last has its own message though the code is the same.
    EXPECT_EQ(engine().SetCert(nullptr, 10, 2), -6002);
    EXPECT_EQ(ErrorText(), "参数错误");
    EXPECT_EQ(engine().SetCert(der.data(), 0, 2), -6002);
    EXPECT_EQ(engine().SetCert(der.data(), static_cast<std::uint32_t>(der.size()), 11), -6002);
    EXPECT_EQ(ErrorText(), "输入证书索引值不在有效范围内");
}

TEST_F(EngineTest, PrivateKeyCheck) {
    // The context is needed for the check itself, so the test calls InstallInMy directly and frees
    // the result, where Install would free it at once.
    PCCERT_CONTEXT withKey = vort::test::InstallInMy(Ca().both, "ctl-key");
    ASSERT_NE(withKey, nullptr);
    EXPECT_EQ(engine().CheckCertPrivateKey(withKey), 0);
    CertFreeCertificateContext(withKey);
    PCCERT_CONTEXT without = vort::test::AddToMyWithoutKey(Ca().noKeyUsage);
    EXPECT_NE(engine().CheckCertPrivateKey(without), 0);
    EXPECT_EQ(ErrorText().rfind("该证书不包含私钥", 0), 0u);
    CertFreeCertificateContext(without);
    EXPECT_EQ(engine().CheckCertPrivateKey(nullptr), -6002);
}

TEST_F(EngineTest, SharedErrorRecordOutlivesTheEngine) {
    // Declared outside the block so that it is still alive when the engine is destroyed; the
    // engine is only given its address.
    C_VORT_Error shared;
    {
        CVORT_CryptoCtrl e;
        e.SetErrorRecord(&shared);
        for (int i = 0; i < CVORT_CryptoCtrl::kSlotCount; ++i)
            e.SetCert(Ca().sign.der.data(), static_cast<std::uint32_t>(Ca().sign.der.size()), i);
        std::uint32_t n = 0;
        e.GetSlotSN(&n, 0);
        // Slot 12 is out of range, so this last call leaves -6002 in the record, the value read
        // after the engine is gone.
        e.IsCertInit(12);
    }
    // The engine released its slots, lists and result (the sanitizer build checks) and left the
    // shared record alone.
    EXPECT_EQ(static_cast<std::int32_t>(shared.GetLastErrorCode()), -6002);
}

TEST_F(EngineTest, OverwriteQuestionIsAskedAgainAfterEitherSetter) {
    engine().SetWriteConfirmed(true);
    engine().SetDNHashType(2);
    EXPECT_FALSE(engine().IsWriteConfirmed());
    EXPECT_EQ(engine().GetDNHashType(), 2);
    // The flag must be set again, or the second check would pass merely because SetDNHashType had
    // already cleared it.
    engine().SetWriteConfirmed(true);
    engine().SetOnlyOneConfirmWriteFile(1);
    EXPECT_FALSE(engine().IsWriteConfirmed());
    // SetRDNType returns the engine itself, so calls can be chained.
    EXPECT_EQ(&engine().SetRDNType(1), &engine());
    EXPECT_EQ(engine().RDNType, 1);
}

}  // namespace
}  // namespace cryptoctl_test
