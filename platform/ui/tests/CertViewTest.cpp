// The certificate view and the certificate choice: what the platform's exports put into their
// requests (the text form checked against OpenSSL's own printout), their Qt forms on the
// off-screen platform and, in the CTest entry under xvfb-run, screenshots of every tab; Qt's own
// texts in Chinese and the file dialog's filters.
#include <windows.h>
#include <cryptdlg.h>
#include <cryptuiapi.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ui/UiInternal.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "vort/ui/CertificateView.h"
#include "vort/ui/UiService.h"

using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;
using vort::ui::ScriptedUiScope;

namespace {

namespace fs = std::filesystem;

// The value of an extension as OpenSSL's configuration writes it (extnValue's content).
std::vector<uint8_t> ExtensionDer(int nid, const char* value) {
    // The context has no configuration database and no issuer or subject certificate, so this
    // serves only values that stand on their own, such as key purposes, URIs or CA:FALSE.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    // A leading "critical," in the value sets a flag on the extension object and is not part of
    // the returned bytes: "critical,CA:FALSE" and "CA:FALSE" give the same content.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return {};
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    // The data pointer belongs to ext, so the bytes are copied before ext is freed.
    std::vector<uint8_t> out(ASN1_STRING_get0_data(data), ASN1_STRING_get0_data(data) + ASN1_STRING_length(data));
    X509_EXTENSION_free(ext);
    return out;
}

// certificatePolicies with one policy identifier.
std::vector<uint8_t> PoliciesDer(const char* oid) {
    CERTIFICATEPOLICIES* policies = sk_POLICYINFO_new_null();
    POLICYINFO* info = POLICYINFO_new();
    // POLICYINFO_new already fills policyid with an object, which has to be released before the
    // pointer is replaced. The 1 passed to OBJ_txt2obj accepts dotted numbers only, not names.
    ASN1_OBJECT_free(info->policyid);
    info->policyid = OBJ_txt2obj(oid, 1);
    // The stack owns info from here on; CERTIFICATEPOLICIES_free below releases both.
    sk_POLICYINFO_push(policies, info);
    unsigned char* der = nullptr;
    // With der null, i2d allocates the buffer itself, so it is released with OPENSSL_free. A
    // negative result stands for failure and yields an empty vector.
    const int n = i2d_CERTIFICATEPOLICIES(policies, &der);
    std::vector<uint8_t> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    CERTIFICATEPOLICIES_free(policies);
    return out;
}

// Writes tag, length and text. The single length byte is the short DER form, which holds for at
// most 127 bytes of UTF-8. The 18-digit identity number below gives a length byte of 0x12 and 20
// bytes in all.
std::vector<uint8_t> Utf8StringDer(const std::string& text) {
    std::vector<uint8_t> out = {0x0C, static_cast<uint8_t>(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The four certificates of the view's tests.
enum class Kind { Sm2SignWithKey, RsaEncryption, Expired, NoRoot };
// The name goes into the certificate's label, the failure traces and the screenshot file names, so
// two kinds must not share one.
const char* NameOf(Kind k) {
    switch (k) {
    case Kind::Sm2SignWithKey: return "sm2sign";
    case Kind::RsaEncryption: return "rsaenc";
    case Kind::Expired: return "expired";
    case Kind::NoRoot: return "noroot";
    }
    return "?";
}
constexpr Kind kAll[] = {Kind::Sm2SignWithKey, Kind::RsaEncryption, Kind::Expired, Kind::NoRoot};

// Issues a new certificate of the given kind. The kinds differ in key, usage, validity and issuer,
// and the tests below tie their expected texts to exactly these values, so a change here has to be
// matched there.
vort::test::PkiEntity Make(Kind kind) {
    const auto& ca = vort::test::AuthorityCa::Get();
    vort::test::CertSpec s;
    s.label = std::string("view-") + NameOf(kind);
    // The order here is C, O, CN; the view prints the subject the other way round, as "CN=王五,
    // O=Vort测试单位, C=CN".
    s.subject = {{"C", "CN", V_ASN1_PRINTABLESTRING}, {"O", "Vort测试单位"}, {"CN", "王五"}};
    switch (kind) {
    case Kind::Sm2SignWithKey:
        s.key = std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
        s.keyUsage = "critical,digitalSignature,nonRepudiation";
        s.extKeyUsage = "clientAuth,emailProtection";
        // Pairs of a dotted identifier and the DER content of the extension. The two under 1.2.86
        // have no OpenSSL name, so their rows are checked against the literal numbers and not
        // against OpenSSL's printout.
        s.rawExtensions = {
            {"2.5.29.19", ExtensionDer(NID_basic_constraints, "critical,CA:FALSE")},
            {"2.5.29.31", ExtensionDer(NID_crl_distribution_points, "URI:http://crl.example.cn/vort.crl")},
            {"1.3.6.1.5.5.7.1.1",
             ExtensionDer(NID_info_access, "OCSP;URI:http://ocsp.example.cn,caIssuers;URI:http://ca.example.cn/vort.cer")},
            {"2.5.29.32", PoliciesDer("1.2.156.112562.2.1.1.1")},
            {"2.5.29.17", ExtensionDer(NID_subject_alt_name, "email:wangwu@example.cn,DNS:www.example.cn")},
            {"1.2.86.11.7.1", Utf8StringDer("110101199001011234")},
            {"1.2.86.77.1", Utf8StringDer("91110000600037341L")},
        };
        return ca.Issue(s, ca.sm2Root);
    case Kind::RsaEncryption:
        s.key = std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free);
        s.keyUsage = "critical,keyEncipherment,dataEncipherment";
        s.rawExtensions = {{"2.5.29.19", ExtensionDer(NID_basic_constraints, "CA:FALSE")}};
        return ca.Issue(s, ca.root);
    case Kind::Expired:
        s.keyUsage = "critical,digitalSignature";
        // A validity of 365 days that ended 35 days ago, so the certificate is expired whatever
        // the day of the test run.
        s.notBeforeDays = -400;
        s.notAfterDays = -35;
        return ca.Issue(s, ca.root);
    case Kind::NoRoot:
        s.keyUsage = "critical,digitalSignature";
        return ca.Issue(s, ca.secondRoot);  // that root is in no store
    }
    return {};
}

class CertView : public vort::test::MachineRootTest {
protected:
    // Puts two of the three roots used here into the root store. secondRoot is left out on purpose
    // of the NoRoot case: adding it would let that certificate's chain build.
    void SetUp() override {
        const auto& ca = vort::test::AuthorityCa::Get();
        ASSERT_TRUE(vort::test::AddToRootStore(ca.root.der));
        ASSERT_TRUE(vort::test::AddToRootStore(ca.sm2Root.der));
    }

    // The certificate in "MY"; the SM2 one linked to a key container.
    PCCERT_CONTEXT Install(const vort::test::PkiEntity& e, Kind kind) {
        PCCERT_CONTEXT c = vort::test::AddToMyWithoutKey(e);
        if (c != nullptr && kind == Kind::Sm2SignWithKey) {
            CRYPT_KEY_PROV_INFO info{};
            // The property structure holds bare pointers to these UTF-16 strings, so both must
            // stay alive until CertSetCertificateContextProperty has returned. No other kind gets
            // this property, and no other is expected to show the private-key line.
            std::u16string container = u"view-sm2", provider = u"Vort SM2 Provider";
            info.pwszContainerName = reinterpret_cast<LPWSTR>(container.data());
            info.pwszProvName = reinterpret_cast<LPWSTR>(provider.data());
            info.dwKeySpec = AT_SIGNATURE;
            EXPECT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        }
        return c;
    }

    // The request CryptUIDlgViewCertificateA shows for the certificate, answered by `answer`.
    static DialogRequest Viewed(PCCERT_CONTEXT c, std::function<void(ScriptedUiScope&)> answer = {}) {
        // The export is looked up by module and name, as a program loading cryptui.dll would do
        // it, so the registration of the export is tested along with the function.
        auto view = reinterpret_cast<PFNCRYPTUIDLGVIEWCERTIFICATEA>(
            GetProcAddress(LoadLibraryA("cryptui.dll"), "CryptUIDlgViewCertificateA"));
        EXPECT_NE(view, nullptr);
        ScriptedUiScope ui;
        // Answers must be scripted before the call, since the view asks for one while it runs.
        // Without a script the scope's own default applies.
        if (answer) answer(ui);
        CRYPTUI_VIEWCERTIFICATE_STRUCTA info{};
        info.dwSize = sizeof info;
        info.szTitle = "\xd6\xa4\xca\xe9";  // "证书" in the ANSI code page
        info.pCertContext = c;
        // Starts as TRUE so that the check below proves the export wrote FALSE and did not merely
        // leave the variable alone.
        BOOL changed = TRUE;
        EXPECT_TRUE(view != nullptr && view(&info, &changed));
        EXPECT_FALSE(changed);
        const auto shown = ui.Shown();
        EXPECT_EQ(shown.size(), 1u);
        // An empty request stands in when nothing was shown, so the caller's comparisons fail in
        // the ordinary way and no missing element is read.
        return shown.empty() ? DialogRequest() : shown[0];
    }
};

// OpenSSL's printout of the certificate's extensions: the value lines under each heading, each
// without its indentation, by heading ("X509v3 Key Usage").
std::map<std::string, std::string> OpensslExtensions(const std::vector<uint8_t>& der, const fs::path& folder) {
    const fs::path file = folder / "cert.der";
    vort::test::WriteFileBytes(file, std::string(der.begin(), der.end()));
    std::string out;
    EXPECT_EQ(vort::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", file.string(), "-noout", "-text"}, &out), 0);
    std::map<std::string, std::string> values;
    std::istringstream in(out);
    std::string line, heading;
    bool inside = false;
    // Reads the printout by indentation: 8 spaces for the section, 12 for a heading, more for its
    // values. "X509v3 Key Usage: critical" at 12 becomes the key "X509v3 Key Usage", and the
    // deeper "Digital Signature, Non Repudiation" becomes its value.
    while (std::getline(in, line)) {
        const size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) continue;
        if (line.find("X509v3 extensions:") != std::string::npos) {
            inside = true;
            // The section line itself is indented by 8, so it must be skipped before the test
            // below, which would take it for the end of the section.
            continue;
        }
        if (!inside) continue;
        if (indent <= 8) break;  // the signature after the extensions
        std::string text = line.substr(indent);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        if (indent == 12) {
            heading = text.substr(0, text.find(':'));
            // Creates the entry even if no value line follows, so a heading that is present can be
            // told from one that is absent.
            values[heading];
        } else if (!heading.empty()) {
            values[heading] += (values[heading].empty() ? "" : "\n") + text;
        }
    }
    return values;
}

// The text form's value of a row of 详细信息, continuation lines without their indentation.
std::string TextValue(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string line, value;
    bool details = false, found = false;
    // A row begins with its name and ": " at the start of a line and goes on through lines
    // indented by at least four spaces. The first line after it without that indentation ends the
    // value.
    while (std::getline(in, line)) {
        // Rows count only between this heading and the next line that starts with a bracket, so a
        // like-named line in another section is not picked up.
        if (line == "[详细信息]") details = true;
        else if (!line.empty() && line[0] == '[') details = false;
        if (!details) continue;
        if (found && line.rfind("    ", 0) == 0) {
            value += "\n" + line.substr(line.find_first_not_of(' '));
        } else if (found) {
            break;
        } else if (line.rfind(name + ": ", 0) == 0) {
            value = line.substr(name.size() + 2);
            found = true;
        }
    }
    // A missing row returns a text that names it, so a failed comparison says which row was not
    // there; an empty value stays an empty string.
    return found ? value : "(no row " + name + ")";
}

// Strips the spaces around each line and drops blank lines, so "  a \n\n b" becomes "a\nb".
// OpensslExtensions trims its side in the same way, which leaves indentation out of the
// comparison.
std::string Trimmed(const std::string& multi) {
    std::istringstream in(multi);
    std::string line, out;
    while (std::getline(in, line)) {
        const size_t a = line.find_first_not_of(' ');
        if (a == std::string::npos) continue;
        out += (out.empty() ? "" : "\n") + line.substr(a, line.find_last_not_of(' ') - a + 1);
    }
    return out;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// For each kind the text is checked in three ways: every extension of the certificate has a row in
// order, the rows OpenSSL can also print carry its values, and the lines special to the kind are
// there.
TEST_F(CertView, TextFormListsEveryExtensionWithOpensslsValues) {
    struct {
        const char* name;       // the row of 详细信息
        const char* heading;    // OpenSSL's heading
    } const compared[] = {
        {"密钥用法", "X509v3 Key Usage"},
        {"增强型密钥用法", "X509v3 Extended Key Usage"},
        {"基本约束", "X509v3 Basic Constraints"},
        {"使用者密钥标识符", "X509v3 Subject Key Identifier"},
        {"颁发机构密钥标识符", "X509v3 Authority Key Identifier"},
        {"CRL 分发点", "X509v3 CRL Distribution Points"},
        {"颁发机构信息访问", "Authority Information Access"},
        {"使用者可选名称", "X509v3 Subject Alternative Name"},
    };
    // Maps identifiers to row names. An extension not listed here is expected under its dotted
    // identifier, so an extension newly named by the view needs an entry too.
    const std::map<std::string, std::string> kNames = {
        {"2.5.29.15", "密钥用法"},          {"2.5.29.37", "增强型密钥用法"},     {"2.5.29.19", "基本约束"},
        {"2.5.29.14", "使用者密钥标识符"},  {"2.5.29.35", "颁发机构密钥标识符"}, {"2.5.29.31", "CRL 分发点"},
        {"1.3.6.1.5.5.7.1.1", "颁发机构信息访问"}, {"2.5.29.32", "证书策略"},   {"2.5.29.17", "使用者可选名称"},
        {"1.2.86.11.7.1", "个人身份标识码"}, {"1.2.86.77.1", "企业(地税)号"},
    };
    for (Kind kind : kAll) {
        const vort::test::PkiEntity e = Make(kind);
        PCCERT_CONTEXT c = Install(e, kind);
        ASSERT_NE(c, nullptr);
        const DialogRequest r = Viewed(c);
        CertFreeCertificateContext(c);
        SCOPED_TRACE(NameOf(kind));
        EXPECT_EQ(r.kind, vort::ui::kViewCertificate);
        EXPECT_EQ(r.caption, "证书");
        EXPECT_EQ(r.Field("subject"), "CN=王五, O=Vort测试单位, C=CN") << "the fields callers read stay";
        const std::string& text = r.text;

        // Every extension, in the certificate's order, each once.
        const unsigned char* p = e.der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(e.der.size()));
        ASSERT_NE(x, nullptr);
        const std::map<std::string, std::string> openssl = OpensslExtensions(e.der, root());
        // Starting at the section heading keeps equal names in earlier sections from being
        // matched.
        size_t at = text.find("[详细信息]");
        for (int i = 0; i < X509_get_ext_count(x); ++i) {
            const ASN1_OBJECT* obj = X509_EXTENSION_get_object(X509_get_ext(x, i));
            char oid[80];
            // The last argument asks for the dotted number even where OpenSSL knows a name,
            // because kNames is keyed by numbers.
            OBJ_obj2txt(oid, sizeof oid, obj, 1);
            const auto known = kNames.find(oid);
            const std::string name = known != kNames.end() ? known->second : std::string(oid);
            const size_t found = text.find("\n" + name + ": ", at);
            EXPECT_NE(found, std::string::npos) << "extension " << oid << " (" << name << ") in order:\n" << text;
            // The next search starts after this row, which is what enforces the order. After a
            // miss the position stays put, so one missing row does not make the following ones
            // fail as well.
            if (found != std::string::npos) at = found + 1;
        }
        X509_free(x);
        for (const auto& c2 : compared) {
            auto it = openssl.find(c2.heading);
            if (it == openssl.end()) {
                // The comparison works both ways: where OpenSSL prints no such extension, the view
                // must not have a row for it either.
                EXPECT_FALSE(Contains(text, std::string("\n") + c2.name + ": ")) << c2.name;
                continue;
            }
            EXPECT_EQ(Trimmed(TextValue(text, c2.name)), it->second) << c2.name << "\n" << text;
        }
        EXPECT_TRUE(Contains(text, "\nSHA1 指纹: ")) << text;
        EXPECT_TRUE(Contains(text, "\nSHA256 指纹: ")) << text;
        EXPECT_EQ(TextValue(text, "版本"), "V3");
        EXPECT_EQ(TextValue(text, "使用者"), "CN = 王五, O = Vort测试单位, C = CN");
        EXPECT_TRUE(Contains(text, "[常规]\n颁发给: 王五\n")) << text;
        // Compares two booleans, so the line must be present for the SM2 certificate and absent
        // for the three others.
        EXPECT_EQ(Contains(text, "您有一个与该证书对应的私钥"), kind == Kind::Sm2SignWithKey) << text;

        switch (kind) {
        case Kind::Sm2SignWithKey:
            // rfind with position 0 can match only at the start, so this tests for a prefix: the
            // first line names the key, and the key's own value, different in each run, follows.
            EXPECT_EQ(TextValue(text, "公钥").rfind("SM2 (256 Bits)\n", 0), 0u);
            EXPECT_EQ(TextValue(text, "签名算法"), "SM2-with-SM3");
            EXPECT_EQ(TextValue(text, "个人身份标识码"), "110101199001011234");
            EXPECT_EQ(TextValue(text, "企业(地税)号"), "91110000600037341L");
            EXPECT_TRUE(Contains(TextValue(text, "证书策略"), "1.2.156.112562.2.1.1.1")) << text;
            EXPECT_TRUE(Contains(text, "颁发者: VORT\n")) << text;
            // The purposes from the extended key usage come first and those from the key usage
            // after them, each in the order given in Make.
            EXPECT_TRUE(Contains(text, "目的: 向远程计算机证明您的身份\n目的: 保护电子邮件消息\n目的: 数字签名\n目的: 不可否认\n"))
                << text;
            // The path runs from the root down, each level indented by two more spaces and
            // followed by its own status; the status of the certificate itself closes the section.
            EXPECT_TRUE(Contains(text, "[证书路径]\nVORT (该证书没有问题。)\n  王五 (该证书没有问题。)\n证书状态: 该证书没有问题。\n"))
                << text;
            break;
        case Kind::RsaEncryption:
            EXPECT_EQ(TextValue(text, "公钥").rfind("RSA (2048 Bits)\n", 0), 0u);
            EXPECT_EQ(TextValue(text, "签名算法"), "sha256WithRSAEncryption");
            EXPECT_TRUE(Contains(text, "目的: 密钥加密\n目的: 数据加密\n")) << text;
            EXPECT_TRUE(Contains(text, "证书状态: 该证书没有问题。\n")) << text;
            break;
        case Kind::Expired:
            // The section heading right after the warning pins it as the last line of the general
            // section; the same words under the certificate path are checked separately.
            EXPECT_TRUE(Contains(text, "您有") == false && Contains(text, "\n此证书已过期。\n[详细信息]")) << text;
            EXPECT_TRUE(Contains(text, "证书状态: 此证书已过期。\n")) << text;
            break;
        case Kind::NoRoot:
            EXPECT_TRUE(Contains(text, "\n找不到此证书的颁发者，无法验证该证书。\n[详细信息]")) << text;
            // No issuer is found, so the path has one line, the certificate itself, without
            // indentation.
            EXPECT_TRUE(Contains(text, "[证书路径]\n王五 (找不到此证书的颁发者，无法验证该证书。)\n")) << text;
            break;
        }
    }
}

// A self-signed root that is not trusted, and one not yet valid: the warnings say which.
TEST_F(CertView, WarningsOfAnUntrustedRootAndANotYetValidCertificate) {
    const auto& ca = vort::test::AuthorityCa::Get();
    // The facts are filled in by hand, so the text is tested without building a chain: the status
    // given here, not the state of any store, decides the warning.
    vort::ui::CertificateFacts root;
    root.der = ca.secondRoot.der;
    root.chainBuilt = true;
    root.chainStatus = CERT_TRUST_IS_UNTRUSTED_ROOT;
    root.path = {{ca.secondRoot.der, CERT_TRUST_IS_UNTRUSTED_ROOT}};
    EXPECT_TRUE(Contains(vort::ui::CertificateViewText(root),
                         "证书状态: 此 CA 根证书不受信任。要启用信任，请将该证书安装到受信任的根证书颁发机构存储。"))
        << vort::ui::CertificateViewText(root);

    vort::test::CertSpec s;
    s.label = "view-later";
    s.subject = {{"CN", "以后"}};
    // Valid from day 10 to day 40 after today. The issuing root is in the store, so the start date
    // is what the warning is about.
    s.notBeforeDays = 10;
    s.notAfterDays = 40;
    const vort::test::PkiEntity later = ca.Issue(s, ca.root);
    PCCERT_CONTEXT c = vort::test::AddToMyWithoutKey(later);
    const DialogRequest r = Viewed(c);
    CertFreeCertificateContext(c);
    EXPECT_TRUE(Contains(r.text, "\n此证书尚未生效。\n[详细信息]")) << r.text;

    // Not a certificate: no text, and the fields round-trip as they are.
    vort::ui::CertificateFacts junk;
    junk.der = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(vort::ui::CertificateViewText(junk), "");
    DialogRequest carried;
    // Put and Take must be given the same prefix, because it is part of the names of the fields.
    // The chain flag, the status and the path must survive the trip along with the certificate.
    vort::ui::PutCertificateFacts(carried, root, "cert3.");
    const vort::ui::CertificateFacts back = vort::ui::TakeCertificateFacts(carried, "cert3.");
    EXPECT_EQ(back.der, root.der);
    EXPECT_TRUE(back.chainBuilt);
    EXPECT_EQ(back.chainStatus, root.chainStatus);
    ASSERT_EQ(back.path.size(), 1u);
    EXPECT_EQ(back.path[0].errorStatus, static_cast<uint32_t>(CERT_TRUST_IS_UNTRUSTED_ROOT));
}

// The Qt forms run on the application of the test; off-screen unless the CTest entry under
// xvfb-run gives the xcb platform.
class CertViewQt : public CertView {
protected:
    void SetUp() override {
        CertView::SetUp();
        // Both variables are needed: the first says that the run is meant for X, the second that a
        // display exists. With either missing the test falls back to the off-screen platform.
        xvfb_ = std::getenv("VORT_TEST_XVFB") != nullptr && std::getenv("DISPLAY") != nullptr;
        if (xvfb_) {
            // Under xvfb the platform is overwritten whatever it was, while the off-screen default
            // gives way to a value already set. Either way it must be set before QApplication is
            // constructed, which reads it.
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            setenv("QT_XCB_GL_INTEGRATION", "none", 1);
        } else if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

    // A dialog's window carries its request kind as object name, so the kind constants serve as
    // search keys here.
    static QWidget* TopLevel(const char* name) {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == name && w->isVisible()) return w;
        return nullptr;
    }

    // A picture of the widget (as the screen shows it under X), written as PNG, that is not blank.
    void ExpectPicture(QWidget* w, const std::string& name) {
        const fs::path png = root() / (name + ".png");
        // The checks run on the file read back from disk and not on the image in memory, so a PNG
        // that was written badly fails as well.
        QImage image = w->grab().toImage();
        ASSERT_TRUE(image.save(QString::fromStdString(png.string())));
        QImage read(QString::fromStdString(png.string()));
        ASSERT_FALSE(read.isNull());
        EXPECT_GT(read.width(), 300);
        std::set<QRgb> colours;
        // Samples every second pixel in both directions. Text, borders and buttons bring many
        // shades, while a window that was never painted has very few, hence the demand for more
        // than 8 colours.
        for (int y = 0; y < read.height(); y += 2)
            for (int x = 0; x < read.width(); x += 2) colours.insert(read.pixel(x, y));
        EXPECT_GT(colours.size(), 8u) << name << ": the picture is blank";
        // Copies the picture out of the test's root for someone to look at. The folder named by
        // the variable must exist already, and a picture of the same name is replaced.
        if (const char* keep = std::getenv("VORT_UI_SCREENSHOT_DIR"))
            fs::copy_file(png, fs::path(keep) / png.filename(), fs::copy_options::overwrite_existing);
    }

    bool xvfb_ = false;
    // These outlive app_, which is declared after them and so destroyed first; QApplication goes
    // on using both.
    int argc_ = 1;
    char name_[9] = "ui_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

TEST_F(CertViewQt, ThreeTabsOfEachCertificateAreDrawn) {
    for (Kind kind : kAll) {
        SCOPED_TRACE(NameOf(kind));
        PCCERT_CONTEXT c = Install(Make(kind), kind);
        ASSERT_NE(c, nullptr);
        QStringList tabs, purposes;
        QString status, keyValue, lastRow;
        bool keyLine = false;
        // Queued before Viewed, which returns only when the view is closed, so everything inside
        // runs while the window is open. Results are copied into the locals above, because the
        // widgets cannot be relied on afterwards.
        QTimer::singleShot(0, [&] {
            QWidget* w = TopLevel(vort::ui::kViewCertificate);
            ASSERT_NE(w, nullptr) << "the view is not shown";
            auto* tabWidget = w->findChild<QTabWidget*>();
            ASSERT_NE(tabWidget, nullptr);
            for (int i = 0; i < tabWidget->count(); ++i) {
                tabs << tabWidget->tabText(i);
                tabWidget->setCurrentIndex(i);
                // Lets the newly chosen tab lay itself out and paint before the picture is taken.
                QApplication::processEvents();
                ExpectPicture(w, std::string(NameOf(kind)) + "-tab" + std::to_string(i) + (xvfb_ ? "-xvfb" : ""));
            }
            for (QLabel* l : tabWidget->widget(0)->findChildren<QLabel*>()) {
                // The prefix is four spaces, the bullet and one space, six UTF-16 units in all, so
                // mid(6) leaves the bare purpose.
                if (l->text().startsWith(QString::fromUtf8("    • "))) purposes << l->text().mid(6);
                if (l->text() == QString::fromUtf8("您有一个与该证书对应的私钥")) keyLine = true;
            }
            // Choosing a row of 详细信息 shows its whole value; the path shows the certificate's status.
            auto* details = w->findChild<QTableWidget*>("details");
            for (int r = 0; r < details->rowCount(); ++r)
                if (details->item(r, 0)->text() == QString::fromUtf8("公钥")) details->selectRow(r);
            keyValue = w->findChild<QPlainTextEdit*>("value")->toPlainText();
            lastRow = details->item(details->rowCount() - 1, 0)->text();
            status = w->findChild<QPlainTextEdit*>("status")->toPlainText();
            // Pressing OK ends the view; without it Viewed would not return.
            for (QPushButton* b : w->findChildren<QPushButton*>())
                if (b->text() == QString::fromUtf8("确定")) b->click();
        });
        Viewed(c, [](ScriptedUiScope& ui) { ui.AnswerWithQt(); });
        CertFreeCertificateContext(c);
        EXPECT_EQ(tabs.join(',').toStdString(), "常规,详细信息,证书路径");
        EXPECT_FALSE(purposes.isEmpty());
        EXPECT_EQ(keyLine, kind == Kind::Sm2SignWithKey);
        EXPECT_TRUE(keyValue.startsWith(kind == Kind::Sm2SignWithKey ? "SM2 (256 Bits)\n" : "RSA (")) << keyValue.toStdString();
        // The first line, such as "SM2 (256 Bits)", has far fewer than 100 characters, so the
        // length shows that the key itself follows.
        EXPECT_GT(keyValue.size(), 100) << "the whole key";
        EXPECT_EQ(lastRow.toStdString(), "SHA256 指纹");
        const char* expected = kind == Kind::Expired  ? "此证书已过期。"
                               : kind == Kind::NoRoot ? "找不到此证书的颁发者，无法验证该证书。"
                                                      : "该证书没有问题。";
        EXPECT_EQ(status.toStdString(), expected);
    }
}

// The choice: one row per certificate in columns, OK only with a row chosen, "查看证书" showing
// the view of the chosen row through the service.
TEST_F(CertViewQt, ChoiceListsColumnsAndViewsTheChosenRow) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    // The store receives the RSA certificate first and the expired one second. The test counts on
    // the same order in the list: row 0 is RSA, row 1 is expired.
    const vort::test::PkiEntity rsa = Make(Kind::RsaEncryption), expired = Make(Kind::Expired);
    for (const auto* e : {&rsa, &expired})
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, e->der.data(), static_cast<DWORD>(e->der.size()),
                                                     CERT_STORE_ADD_ALWAYS, nullptr));
    auto select = reinterpret_cast<BOOL(WINAPI*)(PCERT_SELECT_STRUCT_A)>(
        GetProcAddress(LoadLibraryA("CryptDlg.dll"), "CertSelectCertificateA"));
    ASSERT_NE(select, nullptr);
    QStringList headers, firstRow;
    bool okAtFirst = true, okWithRow = false;
    std::string picture;
    QTimer::singleShot(0, [&] {
        QWidget* w = TopLevel(vort::ui::kSelectCertificate);
        ASSERT_NE(w, nullptr) << "the choice is not shown";
        auto* list = w->findChild<QTableWidget*>();
        for (int c = 0; c < list->columnCount(); ++c) headers << list->horizontalHeaderItem(c)->text();
        for (int c = 0; c < list->columnCount(); ++c) firstRow << list->item(0, c)->text();
        std::map<QString, QPushButton*> buttons;
        for (QPushButton* b : w->findChildren<QPushButton*>()) buttons[b->text()] = b;
        okAtFirst = buttons[QString::fromUtf8("确定")]->isEnabled();
        // OK is read before and after this line, so the two flags show that the selection is what
        // enables it. Row 1 stays chosen for the view and for the final OK.
        list->selectRow(1);
        okWithRow = buttons[QString::fromUtf8("确定")]->isEnabled();
        ExpectPicture(w, xvfb_ ? "choice-xvfb" : "choice");
        // This click opens the view through the service while the choice is still open. The
        // scripted IDOK answers it at once, so the next line can press OK in the choice.
        buttons[QString::fromUtf8("查看证书")]->click();
        buttons[QString::fromUtf8("确定")]->click();
    });
    PCCERT_CONTEXT chosen = nullptr;
    CERT_SELECT_STRUCT_A info{};
    info.dwSize = sizeof info;
    info.szTitle = "\xd1\xa1\xd4\xf1\xd6\xa4\xca\xe9";  // "选择证书" in the ANSI code page
    info.cCertStore = 1;
    info.arrayCertStore = &store;
    // One slot for the result: on success chosen holds a context that the test has to free.
    info.cCertContext = 1;
    info.arrayCertContext = &chosen;
    ScriptedUiScope ui;
    // The answers are used in the order of the dialogs: the choice is shown with Qt, and the view
    // opened from it gets the plain IDOK.
    ui.AnswerWithQt();
    ui.AnswerButton(IDOK);  // the view
    EXPECT_TRUE(select(&info));
    const auto shown = ui.Shown();
    // Two requests, the choice and then the view. Opening the view must go through the service, or
    // it would not be recorded here.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].kind, vort::ui::kViewCertificate);
    EXPECT_TRUE(Contains(shown[1].text, "证书状态: 此证书已过期。")) << "the view of the chosen row:\n" << shown[1].text;
    EXPECT_EQ(headers.join('|').toStdString(), "颁发给|颁发者|截止日期|用途");
    EXPECT_EQ(firstRow.value(0).toStdString(), "王五");
    EXPECT_EQ(firstRow.value(1).toStdString(), "VORT");
    EXPECT_EQ(firstRow.value(3).toStdString(), "密钥加密, 数据加密");
    EXPECT_FALSE(okAtFirst) << "OK with no row chosen";
    EXPECT_TRUE(okWithRow);
    ASSERT_NE(chosen, nullptr);
    // Comparing the encoded bytes proves that row 1 was returned: both certificates have the same
    // subject, so the name would not tell them apart.
    EXPECT_EQ(std::vector<uint8_t>(chosen->pbCertEncoded, chosen->pbCertEncoded + chosen->cbCertEncoded), expired.der);
    CertFreeCertificateContext(chosen);
    CertCloseStore(store, 0);
}

// Qt's standard buttons read in Chinese whatever the locale, and the file dialog shows the
// system's filter pairs as Qt filters, a description that carries its patterns as it stands.
TEST_F(CertViewQt, QtTextsInChineseAndFileFiltersOnce) {
    std::map<int, std::string> texts;
    const std::pair<uint32_t, std::vector<int>> boxes[] = {{MB_OKCANCEL, {QMessageBox::Ok, QMessageBox::Cancel}},
                                                           {MB_YESNO, {QMessageBox::Yes, QMessageBox::No}}};
    for (const auto& [flags, buttons] : boxes) {
        // A structured binding cannot be captured by reference in C++17, so buttons is copied into
        // the lambda under its own name.
        QTimer::singleShot(0, [&, buttons = buttons] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            for (int b : buttons) {
                QString text = box->button(static_cast<QMessageBox::StandardButton>(b))->text();
                // Takes out the keyboard mnemonic in either form: "确定(&O)" becomes "确定", and a
                // bare "&" before a letter is dropped.
                texts[b] = text.remove(QRegularExpression("\\(&.\\)|&")).toStdString();
            }
            ExpectPicture(box, std::string(xvfb_ ? "box-xvfb-" : "box-") + std::to_string(flags));
            // Presses the last button of the list, Cancel or No, which closes the box and lets
            // RunQt return.
            box->button(static_cast<QMessageBox::StandardButton>(buttons.back()))->click();
        });
        DialogRequest r;
        r.kind = vort::ui::kMessageBox;
        r.caption = "提示";
        r.text = "是否继续导入证书？这一段文字足够长，窗口也就足够宽。";
        r.flags = flags | MB_ICONQUESTION;
        vort::ui::detail::RunQt(vort::ui::detail::ShowMessageBox, r);
    }
    EXPECT_EQ(texts[QMessageBox::Ok], "确定");
    EXPECT_EQ(texts[QMessageBox::Cancel], "取消");
    EXPECT_EQ(texts[QMessageBox::Yes], "是");
    EXPECT_EQ(texts[QMessageBox::No], "否");

    QStringList filters, combo;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        filters = dialog->nameFilters();
        // nameFilters gives what was set on the dialog, the combo box what the user sees.
        // "fileTypeCombo" is the object name Qt gives that box in its own file dialog, so the
        // lookup finds nothing in a native one.
        for (QComboBox* c : dialog->findChildren<QComboBox*>())
            if (c->objectName() == "fileTypeCombo")
                for (int i = 0; i < c->count(); ++i) combo << c->itemText(i);
        ExpectPicture(dialog, xvfb_ ? "open-pfx-xvfb" : "open-pfx");
        // Closes the dialog without a choice, so ShowFileDialog returns.
        dialog->reject();
    });
    DialogRequest open;
    open.kind = vort::ui::kOpenFile;
    open.caption = "Open pdf";
    open.items = {"PFX File(*.pfx)", "*.pfx;"};  // taxkeytool's pair
    vort::ui::detail::ShowFileDialog(open, true);
    EXPECT_EQ(filters.join('|').toStdString(), "PFX File(*.pfx)");
    EXPECT_EQ(combo.join('|').toStdString(), "PFX File(*.pfx)");

    // Items come in pairs of description and patterns. A description that already contains the
    // full pattern list is kept as it is; otherwise the patterns are appended in parentheses, with
    // spaces for semicolons and no trailing one. "Certificates (*.cer)" names only one of its two
    // patterns, so it gets the full list added. Two pairs give two filters.
    const struct {
        std::vector<std::string> items;
        const char* expected;
    } cases[] = {
        {{"Text files", "*.txt;*.log;"}, "Text files (*.txt *.log)"},
        {{"PFX File(*.pfx)", "*.pfx;"}, "PFX File(*.pfx)"},
        {{"证书文件 (*.cer;*.crt)", "*.cer;*.crt"}, "证书文件 (*.cer;*.crt)"},
        {{"Certificates (*.cer)", "*.cer;*.crt"}, "Certificates (*.cer) (*.cer *.crt)"},
        {{"All", "*.*", "PFX", "*.pfx"}, "All (*.*)|PFX (*.pfx)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vort::ui::detail::NameFilters(c.items).join('|').toStdString(), c.expected) << c.expected;
}

}  // namespace
