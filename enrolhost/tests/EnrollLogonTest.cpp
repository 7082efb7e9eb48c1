// The main client's log-on with an RSA certificate, as it drives MR_Enroll: the control
// registered per user, created by CLSID in the program host and called by the client's signature texts, the
// vendor token provider's certificate chosen in dialog 202 by the scripted user, and the PKCS#7
// signature checked by `openssl cms -verify`.
//
// This source is compiled as UTF-8 (Qt's headers do not compile to GBK); it holds no Chinese text.
#include <gtest/gtest.h>

#include <QString>
#include <QVariant>

#include <string>
#include <vector>

#include "testsupport/ComTestSupport.h"
#include "EnrollTestSupport.h"
#include "enrolhost/EnrollInterfaces.h"
#include "vort/com/ControlHost.h"
#include "vort/ui/UiService.h"

using namespace enrolhost;
using namespace enrolhost::test;
using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;

namespace {

const char* const kEnrollClsid = "{5E82C3F3-8E20-467B-9374-119C25D9227F}";

std::vector<std::string> Cells(const std::string& row) {
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t tab; (tab = row.find('\t', start)) != std::string::npos; start = tab + 1)
        cells.push_back(row.substr(start, tab - start));
    cells.push_back(row.substr(start));
    return cells;
}

std::string Ascii(const std::u16string& s) { return std::string(s.begin(), s.end()); }

class EnrollLogonTest : public vort::comtest::ComTest {
protected:
    void SetUp() override {
        ComTest::SetUp();
        // The vendor token with its PIN presented, as the user's log-in to the key leaves it.
        ASSERT_TRUE(vort::test::ProvisionVendorToken(kVendorPin));
        for (DWORD pin : {DWORD{PP_SIGNATURE_PIN}, DWORD{PP_KEYEXCHANGE_PIN}}) {
            HCRYPTPROV h = 0;
            ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, kVendorA, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
            ASSERT_TRUE(CryptSetProvParam(h, pin, reinterpret_cast<const BYTE*>(kVendorPin), 0));
            CryptReleaseContext(h, 0);
        }
        RegisterControl(true, VORT_ENROLHOST);
    }
    std::string WriteFile(const std::string& name, const Bytes& bytes) {
        const std::filesystem::path path = Dir() / name;
        vort::test::WriteFileBytes(path, std::string(bytes.begin(), bytes.end()));
        return path.string();
    }
    std::filesystem::path Dir() {
        const std::filesystem::path d = root() / "work";
        std::filesystem::create_directories(d);
        return d;
    }
    const vort::test::TestPki& pki = vort::test::TestPki::Get();
};

TEST_F(EnrollLogonTest, RsaLogOnThroughTheProgramHost) {
    PCCERT_CONTEXT onKey = vort::test::InstallInMy(pki.sign, "logon-key", AT_SIGNATURE, kVendorA, PROV_RSA_FULL, kVendorPin);
    ASSERT_NE(nullptr, onKey);
    CertFreeCertificateContext(onKey);
    // A certificate of another provider, which the CSP filter leaves out.
    PCCERT_CONTEXT other = vort::test::InstallInMy(pki.noKeyUsage, "software-key", AT_SIGNATURE,
                                                   "Microsoft Enhanced Cryptographic Provider v1.0");
    ASSERT_NE(nullptr, other);
    CertFreeCertificateContext(other);
    const std::string serial = Ascii(SerialOf(pki.sign.der));

    vort::com::ControlHost host(QString::fromLatin1(kEnrollClsid));
    ASSERT_FALSE(host.isNull()) << std::hex << host.lastResult();

    EXPECT_EQ(0, host.dynamicCall("MRSetCspType(short uType)", 1).toInt());
    EXPECT_EQ(S_OK, host.lastResult());
    EXPECT_EQ(0, host.dynamicCall("MRSetCSPInfo(short keylength, LPCTSTR cspname)", 1024, QString::fromLatin1(kVendorA)).toInt());
    EXPECT_EQ(S_OK, host.lastResult());

    const std::string random = "0123456789abcdefRANDOM";
    std::vector<std::vector<std::string>> listed;
    vort::ui::ScriptedUiScope ui;
    ui.Answer([&](const DialogRequest& r) {
        int chosen = -1;
        for (size_t i = 0; i < r.items.size(); ++i) {
            const std::vector<std::string> cells = Cells(r.items[i]);
            listed.push_back(cells);
            if (cells.size() > 4 && cells[4] == serial) chosen = static_cast<int>(i);
        }
        return DialogAnswer::Choice(chosen, IDOK);
    });
    const QString signature =
        host.dynamicCall("MRGetSignedData(LPCTSTR bstrRadomData)", QString::fromLatin1(random.c_str())).toString();
    EXPECT_EQ(S_OK, host.lastResult());
    ASSERT_EQ(1u, ui.Shown().size());
    EXPECT_EQ("202", ui.Shown()[0].Field("resource"));
    ASSERT_EQ(1u, listed.size()) << "only the vendor provider's certificate is offered";
    EXPECT_EQ(serial, listed[0][4]);
    ASSERT_FALSE(signature.isEmpty());

    // PKCS#7 signed data over the random text with MD5, the content and the signer's certificate.
    const Bytes der = TestKmc::FromBase64(signature.toStdU16String());
    const std::string p7 = WriteFile("logon.p7", der);
    std::string content;
    // The signer's chain is checked against the test PKI's root.
    pki.WriteFiles(Dir(), pki.sign);
    const std::string chain = (Dir() / "chain.pem").string();
    ASSERT_EQ(0, vort::test::RunProgram({"openssl", "cms", "-verify", "-CAfile", chain, "-purpose", "any", "-inform", "DER",
                                         "-in", p7},
                                        &content));
    EXPECT_EQ(random, content);
    std::string signerFile = (Dir() / "signer.pem").string();
    ASSERT_EQ(0, vort::test::RunProgram({"openssl", "cms", "-verify", "-CAfile", chain, "-purpose", "any", "-inform", "DER", "-in", p7,
                                         "-signer", signerFile, "-out", "/dev/null"}));
    ASSERT_EQ(0, vort::test::RunProgram({"openssl", "x509", "-in", signerFile, "-outform", "DER", "-out",
                                         (Dir() / "signer.der").string()}));
    EXPECT_EQ(std::string(pki.sign.der.begin(), pki.sign.der.end()), vort::test::ReadFileBytes(Dir() / "signer.der"))
        << "the signer's certificate is the chosen one";
    std::string printed;
    ASSERT_EQ(0, vort::test::RunProgram({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", p7}, &printed));
    EXPECT_NE(std::string::npos, printed.find("algorithm: md5")) << printed;

    const QString cert = host.dynamicCall("MRGetSignedCert()").toString();
    EXPECT_EQ(S_OK, host.lastResult());
    EXPECT_EQ(TestKmc::Base64(pki.sign.der), cert.toStdU16String());

    // The user cancels: an empty text with S_OK, and the signed certificate stays.
    vort::ui::ScriptedUiScope cancel;
    cancel.Answer(DialogAnswer::Cancelled());
    const QVariant none = host.dynamicCall("MRGetSignedData(LPCTSTR bstrRadomData)", QString::fromLatin1("again"));
    EXPECT_EQ(S_OK, host.lastResult());
    EXPECT_EQ(QString(), none.toString());
    EXPECT_EQ(cert, host.dynamicCall("MRGetSignedCert()").toString());
}

}  // namespace
