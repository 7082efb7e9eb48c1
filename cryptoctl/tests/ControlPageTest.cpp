// The control library as a COM server: registration with regsvr32 and its removal, unloading
// once the last object is gone, and pages of the suite's page bridge creating and scripting it.
#include <dlfcn.h>

#include <QApplication>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <ctime>

#include <string>
#include <utility>

#include "CryptoCtlInterface.h"
#include "EngineTestUtil.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/PageTestSupport.h"
#include "testsupport/TestPki.h"
#include "vort/com/ControlHost.h"

namespace {

// Exercises the control library from outside, the way a host process meets it: through its
// registry entries, its module exports and a page's script. The first fixture covers registration
// and unloading. The second adds a page whose object element names the control, and registers the
// control before each test. A page test first picks an origin with Load, then sends script through
// Eval. Script globals such as o outlive one Eval, so later steps act on the object an earlier
// step made. Numeric error codes reach script as signed 32-bit values, so expected codes are cast
// to int.
const std::string kClsid = "{23A3228C-2EFF-4B35-B978-D63809E1EA60}";

class ControlServerTest : public vort::comtest::ComTest {
protected:
    // Made once for the suite and not in SetUp, since Qt allows a single application object in a
    // process.
    static void SetUpTestSuite() { vort::comtest::EnsureQApplication(); }
};

TEST_F(ControlServerTest, RegistersAndUnregisters) {
    ASSERT_EQ(Regsvr32({"/s", VORT_CRYPTOCTL}), 0);
    // Each line is a whole entry, key, value name and data. A key's default value has an empty
    // name, hence the two spaces between the bar and the equals sign in the lines below.
    const auto keys = Dump(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes");
    const std::string c = "SOFTWARE\\Classes\\CLSID\\" + kClsid;
    // The path expected in the registry is the resolved, absolute one, so the build's path is made
    // canonical before it is compared as text.
    const std::string module = std::filesystem::canonical(VORT_CRYPTOCTL).string();
    for (const std::string& line : std::vector<std::string>{
             "SOFTWARE\\Classes\\CRYPTOCTL.cryptoctlCtrl.2 |  = cryptoctl Control",
             "SOFTWARE\\Classes\\CRYPTOCTL.cryptoctlCtrl.2\\CLSID |  = " + kClsid,
             c + " |  = cryptoctl Control",
             c + "\\ProgID |  = CRYPTOCTL.cryptoctlCtrl.2",
             c + "\\InprocServer32 |  = " + module,
             c + "\\InprocServer32 | ThreadingModel = Apartment",
             c + "\\TypeLib |  = {E4E3CB3A-3F5C-460D-A64C-8958F3476CDE}",
             c + "\\Version |  = 3.1",
             c + "\\Control",
             c + "\\MiscStatus\\1 |  = 131473",
             c + "\\ToolboxBitmap32 |  = " + module + ", 1",
             "SOFTWARE\\Classes\\CLSID\\{A0113CCB-9D67-4FE2-8576-F49217068A2E} |  = cryptoctl Property Page",
             "SOFTWARE\\Classes\\CLSID\\{A0113CCB-9D67-4FE2-8576-F49217068A2E}\\InprocServer32 |  = " + module,
             "SOFTWARE\\Classes\\TypeLib\\{E4E3CB3A-3F5C-460D-A64C-8958F3476CDE}\\3.1",
         })
        EXPECT_EQ(keys.count(line), 1u) << line;
    // What keyclient's control check reads: the ProgID's CLSID through HKCR, the file through HKLM.
    char text[200] = {};
    // One byte is held back because the registry call need not end the text with a zero; the last
    // byte of the zeroed buffer then does.
    DWORD size = sizeof text - 1;
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CRYPTOCTL.cryptoctlCtrl.2\\CLSID", 0, KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(std::string(text), kClsid);
    ITypeLib* lib = nullptr;
    // Version 3.1 has to agree with the TypeLib key checked above. The call hands out a reference,
    // which is released before the library is unregistered.
    ASSERT_EQ(LoadRegTypeLib(cryptoctl::LIBID_CRYPTOCTLLib, 3, 1, 1033, &lib), S_OK);
    lib->Release();

    ASSERT_EQ(Regsvr32({"/s", "/u", VORT_CRYPTOCTL}), 0);
    // Searching for fragments in all remaining lines also catches a key left behind empty, which a
    // check of the exact lines above would miss.
    for (const std::string& line : Dump(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes")) {
        EXPECT_EQ(line.find("CRYPTOCTL"), std::string::npos) << line;
        EXPECT_EQ(line.find(kClsid), std::string::npos) << line;
        EXPECT_EQ(line.find("{A0113CCB"), std::string::npos) << line;
        EXPECT_EQ(line.find("{E4E3CB3A"), std::string::npos) << line;
    }
}

TEST_F(ControlServerTest, UnloadsOnceTheLastObjectIsGone) {
    RegisterControl(false, VORT_CRYPTOCTL);
    {
        // The inner block ends the host's life before the events below are processed.
        vort::com::ControlHost host(QString::fromLatin1(cryptoctl::kProgId));
        ASSERT_FALSE(host.isNull());
        EXPECT_EQ(host.dynamicCall("GetVersion()").toString().toStdString(), "3.1.1.6");
        // RTLD_NOLOAD gives a handle only if the module is already mapped, so a non-null result
        // shows that creating the object loaded this very file. The handle also holds a reference,
        // which keeps canUnload callable after the object is gone.
        void* lib = dlopen(VORT_CRYPTOCTL, RTLD_LAZY | RTLD_NOLOAD);
        ASSERT_NE(lib, nullptr);
        auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllCanUnloadNow"));
        ASSERT_NE(canUnload, nullptr);
        EXPECT_EQ(canUnload(), S_FALSE) << "an object lives";
        // Releasing the only object must turn the answer from S_FALSE to S_OK. The block's own
        // handle still pins the module while that is asked.
        host.clear();
        EXPECT_EQ(canUnload(), S_OK);
        // From here on canUnload may point into an unmapped module and must not be called.
        dlclose(lib);
    }
    QApplication::processEvents();
}

class ControlPageTest : public vort::comtest::PageTest<ControlServerTest> {
protected:
    void SetUp() override {
        PageTest::SetUp();
        RegisterControl(false, VORT_CRYPTOCTL);
        // The clsid: form takes the GUID without braces, so kClsid cannot be pasted in as it is;
        // the two spellings have to be kept in step.
        ServePage("<html><body><object id=\"c\" classid=\"clsid:23A3228C-2EFF-4B35-B978-D63809E1EA60\">"
                  "</object><script>var scripted = true;</script></body></html>");
    }
};

TEST_F(ControlPageTest, AllowedPageCreatesTheControlAndReadsItsDefaults) {
    Load(listed_);
    // The list is the script's last expression, so its joined text is what Eval returns. The same
    // text is run against both ways of getting the object.
    const char* defaults =
        "[o.ErrorCode, o.ErrorMessage, o.GetVersion(), o.InputDataType, o.OutputDataType, o.DNHashType, "
        "o.UseDefaultCSP, o.ConfirmWriteFile, o.OnlyOneConfirmWriteFile, o.SubjectIdentifierType, o.AsyncOper, "
        "o.ReadDataLength()].join('|')";
    // In the order of the list: DNHashType, UseDefaultCSP and ConfirmWriteFile start at 1, the
    // other numbers at 0. AsyncOper prints as false because it arrives as a script boolean.
    const std::string expected = "0|成功|3.1.1.6|0|0|1|1|1|0|0|false|0";
    EXPECT_EQ(Eval((std::string("var o = new ActiveXObject('CRYPTOCTL.cryptoctlCtrl.2');") + defaults).c_str()).toStdString(),
              expected);
    // This rebinds o, so the checks below run on the object element's control and not on the one
    // made by ActiveXObject.
    EXPECT_EQ(Eval((std::string("var o = document.getElementById('c');") + defaults).c_str()).toStdString(), expected)
        << "through <object classid>";
    // A read-only property throws; a handler attaches to the declared event.
    EXPECT_EQ(Eval("var r; try { o.ErrorCode = 5; r = 'written'; } catch (e) { r = e.number; } String(r)").toStdString(),
              std::to_string(static_cast<int>(CTL_E_SETNOTSUPPORTED)));
    EXPECT_EQ(Eval("String(o.attachEvent('AsyncThreadEnd', function () {}))"), QStringLiteral("true"));
    // Bad input through the bridge.
    EXPECT_EQ(Eval("try { o.VerifyRunPD(); 'called' } catch (e) { String(e.number) }").toStdString(),
              std::to_string(static_cast<int>(DISP_E_BADPARAMCOUNT)));
    // DISP_E_TYPEMISMATCH is 0x80020005, which script sees as -2147352571. Text that is no number
    // is refused, while the '1' below is converted.
    EXPECT_EQ(Eval("try { o.CanShowStatus('yes'); 'called' } catch (e) { String(e.number) }").toStdString(),
              std::to_string(static_cast<int>(DISP_E_TYPEMISMATCH)));
    EXPECT_EQ(Eval("o.SubjectIdentifierType = '1'; String(o.SubjectIdentifierType)"), QStringLiteral("1"));
    EXPECT_EQ(Eval("o.FilterCertCN = '中文'; o.FilterCertCN"), QString::fromUtf8("中文"));
}

TEST_F(ControlPageTest, ValidityDateIsAScriptDateInLocalTime) {
    Load(listed_);
    const vort::test::PkiEntity& cert = vort::test::AuthorityCa::Get().sign;
    // toBase64 puts in no line breaks, so the text can stand inside a one-line script literal.
    const QString b64 = QByteArray(reinterpret_cast<const char*>(cert.der.data()), static_cast<int>(cert.der.size())).toBase64();
    // The hour term is local hour minus UTC hour, wrapped into 0 to 23: 20:00 UTC is 04:00 local,
    // and (4 - 20 + 24) % 24 is 8. Slot 6 is read last, so ErrorCode is that of the empty slot.
    const QString script = "var o = new ActiveXObject('CRYPTOCTL.cryptoctlCtrl.2'); var r = o.InitServerCert('" + b64 +
                           "', ''); var d = o.ReadCertBeginValidityTimeDate(2); var t = o.ReadCertBeginValidityTime(2);"
                           "[r, d instanceof Date, d.getTime() / 1000, (d.getHours() - parseInt(t.substr(11, 2), 10) + 24) % 24,"
                           " o.ReadCertBeginValidityTimeDate(6) instanceof Date ? o.ReadCertBeginValidityTimeDate(6).getTime() : 'x',"
                           " o.ErrorCode].join('|')";
    // d2i_X509 moves the pointer it is given, so it gets a copy.
    const unsigned char* p = cert.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.der.size()));
    ASSERT_NE(x, nullptr);
    struct tm notBefore {};
    ASN1_TIME_to_tm(X509_get0_notBefore(x), &notBefore);
    X509_free(x);
    // The fields are UTC. timegm reads them as such, where mktime would apply the local zone and
    // miss by its offset.
    const long long epoch = static_cast<long long>(timegm(&notBefore));
    // The empty slot's date 0 is 1899-12-30 00:00 local time, -2209190400 s at +08:00.
    EXPECT_EQ(frame_->evaluateJavaScript(script).toString().toStdString(),
              "1|true|" + std::to_string(epoch) + "|8|-2209190400000|-6038")
        << "the begin time's text (UTC) and its date (local) differ by the zone's offset";
}

// A page's wrong PIN on a key that counts its tries (the vendor token stand-in, five tries): the
// key refuses it once, the control wipes it (UserPin reads ""), and the page's later calls
// without a PIN present nothing, so exactly one try is spent; the page's next PIN is taken.
TEST_F(ControlPageTest, APagesWrongPinSpendsOneTryOfTheKey) {
    const vort::test::AuthorityCa& ca = vort::test::AuthorityCa::Get();
    ASSERT_TRUE(vort::test::AddToRootStore(ca.root.der));
    ASSERT_TRUE(vort::test::ProvisionVendorToken("123456", 5));
    for (const auto& [e, spec] : {std::pair{&ca.sign, AT_SIGNATURE}, std::pair{&ca.enc, AT_KEYEXCHANGE}}) {
        PCCERT_CONTEXT c = vort::test::InstallInMy(*e, ("page-" + e->label).c_str(), spec, vort::test::kVendorTokenProvider,
                                                   PROV_RSA_FULL, "123456");
        ASSERT_NE(c, nullptr) << e->label << " " << GetLastError();
        // Only this test's reference is dropped; the page finds the certificate in the store by
        // its serial number.
        CertFreeCertificateContext(c);
    }
    Load(listed_);
    const std::string serial = cryptoctl_test::SerialText(ca.sign.der);
    ASSERT_EQ(Eval(("var o = new ActiveXObject('CRYPTOCTL.cryptoctlCtrl.2'); o.InitClientCertByCertSN('" + serial +
                    "'); String(o.ErrorCode)")
                       .c_str()),
              QStringLiteral("0"));
    const char* sign = "var s = o.SignHash('abc', '1.3.14.3.2.26', pin); [s ? 'signed' : 'none', o.ErrorCode].join('|')";
    // Sets the script variable pin and then runs the shared signing text, so the same call is made
    // with each PIN.
    auto call = [&](const char* pin) {
        return Eval((std::string("var pin = '") + pin + "';" + sign).c_str()).toStdString();
    };
    EXPECT_EQ(call("123456"), "signed|0");
    EXPECT_EQ(Eval("o.UserPin"), QStringLiteral("123456"));
    EXPECT_EQ(vort::test::VendorTokenTriesLeft(), 5);

    EXPECT_EQ(call("000000"), "none|-6007");
    EXPECT_EQ(Eval("o.UserPin"), QString()) << "wiped at once";
    EXPECT_EQ(vort::test::VendorTokenTriesLeft(), 4);
    // rfind with position 0 tests only the start of the text: no signature may come back, while
    // the error code is left open.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(call("").rfind("none|", 0), 0u) << i;
    EXPECT_EQ(Eval("var d = o.SignDataEx('abc', '1.3.14.3.2.26', 1, 1, '', 0, ''); d ? 'signed' : 'none'"),
              QStringLiteral("none"));
    EXPECT_EQ(vort::test::VendorTokenTriesLeft(), 4) << "one try spent, whatever followed";

    // A correct PIN sets the count back from 4 to the full 5.
    EXPECT_EQ(call("123456"), "signed|0");
    EXPECT_EQ(vort::test::VendorTokenTriesLeft(), 5);
}

TEST_F(ControlPageTest, UnlistedOriginCannotCreateIt) {
    Load(unlisted_);
    EXPECT_EQ(Eval("try { new ActiveXObject('CRYPTOCTL.cryptoctlCtrl.2'); 'created' } catch (e) { String(e.number) }")
                  .toStdString(),
              std::to_string(static_cast<int>(0x800A01ADu)));
    // The element still stands in the page but exposes no GetVersion; typeof reports that without
    // throwing.
    EXPECT_EQ(Eval("typeof document.getElementById('c').GetVersion"), QStringLiteral("undefined"));
}

}  // namespace
