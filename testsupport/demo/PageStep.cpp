// Step 7: the suite's main job as a user sees it. The page host vortpage opens a page of the
// authority (a loopback server of a listed origin), which reads the key's certificate through
// keyctl's KeyManager and Cert and signs a text through KeyStore, the PIN typed into the PIN dialog
// (answered here by the dialog script); the page posts what it made back to its server, and OpenSSL
// verifies the signature. The same page from an origin that is not listed cannot create the
// controls. Each window is saved as a PNG.
#include "Demo.h"
#include <wincrypt.h>

#include <httplib.h>

#include <QColor>
#include <QHash>
#include <QImage>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace demo {
namespace {

constexpr const char* kCsp = "ZGHD Cryptographic Service Provider v1.0 For VORT";
constexpr const char* kContainer = "C1";
constexpr const char* kPin = "12345678";
constexpr unsigned long kCannotCreate = 0x800A01ADul;
const std::string kText = "Vort 页面签名: the page signs this text";

// The authority's page: its script as an authority writes one, and its result posted back.
const std::string kPage = R"(<html><head><meta charset="utf-8"><title>Vort 证书签名</title></head>
<body style="font-family: sans-serif"><h2>证书签名 (certificate and signature)</h2><pre id="out"></pre><script>
function show(t) { document.getElementById('out').textContent += t + '\n'; }
function report(fields) {
  var x = new XMLHttpRequest();
  x.open('POST', '/result', false);
  x.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded');
  x.send(fields);
}
try {
  var km = new ActiveXObject('keyctl.KeyManager.1');
  km.EnumKeyStore();
  show('证书数 (certificates): ' + km.GetCertCount());
  var body = km.GetCert(0);
  var cert = new ActiveXObject('keyctl.Cert.1');
  cert.SetCert(body);
  show('证书 (certificate): ' + cert.CertCN + ', ' + cert.CertSN);
  var ks = new ActiveXObject('keyctl.KeyStore.1');
  var rv = km.InitKeyStoreByIndex(0, ks);
  if (rv == 0) rv = ks.SignData(')" + std::string("TEXT") + R"(');
  var sig = rv == 0 ? ks.GetSignData() : '';
  show('签名 (signature): ' + (rv == 0 ? sig : 'status ' + rv));
  report('status=' + rv + '&cert=' + encodeURIComponent(body) + '&sig=' + encodeURIComponent(sig));
} catch (e) {
  var code = '0x' + (e.number >>> 0).toString(16).toUpperCase();
  show('拒绝 (refused): ' + e.message + ' ' + code);
  report('status=' + code);
}
</script></body></html>)";

// A loopback server of the authority: the page, and what the page posts back.
class AuthorityServer {
public:
    AuthorityServer() {
        std::string page = kPage;
        page.replace(page.find("TEXT"), 4, kText);
        server_.Get("/sign.html", [page](const httplib::Request&, httplib::Response& res) {
            res.set_content(page, "text/html; charset=utf-8");
        });
        server_.Post("/result", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            result_ = {req.get_param_value("status"), req.get_param_value("cert"), req.get_param_value("sig")};
            res.set_content("ok", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~AuthorityServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sign.html"; }
    struct Result {
        std::string status, cert, sig;
    };
    Result Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        Result r = result_;
        result_ = {};
        return r;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    Result result_;
    int port_ = -1;
};

Bytes FromBase64(std::string text) {
    std::string clean;
    for (char c : text)
        if (c != '\r' && c != '\n' && c != ' ') clean += c;
    Bytes out(clean.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0 || clean.size() % 4 != 0) return {};
    size_t pad = clean.size() >= 2 ? (clean[clean.size() - 1] == '=') + (clean[clean.size() - 2] == '=') : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string ToBase64(const unsigned char* p, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n))));
    return out;
}

// xvfb-run on the PATH, or empty.
std::string XvfbRun() {
    const char* path = std::getenv("PATH");
    std::string list = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string candidate = list.substr(start, end - start) + "/xvfb-run";
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// vortpage with its window saved; on Xvfb when there is no display and xvfb-run is present, else
// on the platform the environment names (the walk-through's default is offscreen).
int RunPage(const std::string& vortpage, const std::string& url, const std::string& png, std::string* how) {
    // In a sanitizer build the leak check stays off in the page host: QtWebKit and the display
    // libraries keep caches for the life of the process, which the check reports at exit.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string savedAsan = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (savedAsan.empty() ? std::string() : savedAsan + ":").append("detect_leaks=0").c_str(), 1);
    struct Restore {
        std::string value;
        bool had;
        ~Restore() { had ? setenv("ASAN_OPTIONS", value.c_str(), 1) : unsetenv("ASAN_OPTIONS"); }
    } restore{savedAsan, asan != nullptr};
    const std::string xvfb = std::getenv("DISPLAY") == nullptr ? XvfbRun() : std::string();
    if (!xvfb.empty()) {
        *how = "on Xvfb";
        return RunTool({xvfb, "-a", "env", "QT_QPA_PLATFORM=xcb", vortpage, "--screenshot", png, url});
    }
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    *how = std::string("on the ") + (platform != nullptr ? platform : "default") + " platform";
    return RunTool({vortpage, "--screenshot", png, url});
}

bool NotBlank(const std::string& png) {
    QImage image(QString::fromStdString(png));
    if (image.isNull()) return false;
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) ++counts[image.pixel(x, y)];
    return counts.size() >= 8;
}

// A REG_MULTI_SZ machine setting of one string, written with the installation's reg as a
// deployment writes it.
bool SetMultiSz(const std::string& reg, const char* keyPath, const char* name, const std::string& value) {
    return RunTool({reg, "add", std::string("HKLM\\") + keyPath, "/v", name, "/t", "REG_MULTI_SZ", "/d", value, "/f"}) == 0;
}

}  // namespace

bool StepPage(const PagePrograms& programs, Token& token) {
    Section("7. An authority's page in the page host vortpage");
    if (token.signCert.empty()) return Fail("not run: it signs on the SKF token of step 2", 0);
    if (RunTool({programs.regsvr32, "/s", programs.keyctl}) != 0)
        return Fail("regsvr32 /s keyctl.dll", 0, "regsvr32's output is in " + TracePath());
    Ok("keyctl.dll registered with regsvr32");

    // What the key's middleware does when a key is plugged in: its certificate into "MY", linked to
    // the key's container by the CSP name.
    X509Ptr x = CertFromDer(token.signCert);
    const ASN1_OCTET_STRING* akid = nullptr;
    if (x) {
        AUTHORITY_KEYID* id = static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(x.get(), NID_authority_key_identifier, nullptr, nullptr));
        if (id != nullptr && id->keyid != nullptr) akid = ASN1_OCTET_STRING_dup(id->keyid);
        AUTHORITY_KEYID_free(id);
    }
    if (akid == nullptr) return Fail("the key's certificate names its issuer's key identifier", 0);
    const std::string keyId = ToBase64(ASN1_STRING_get0_data(akid), static_cast<size_t>(ASN1_STRING_length(akid)));
    ASN1_OCTET_STRING_free(const_cast<ASN1_OCTET_STRING*>(akid));
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    if (!my) return Fail("CertOpenSystemStoreA(\"MY\")", GetLastError(), SystemText(GetLastError()));
    PCCERT_CONTEXT cert = nullptr;
    bool good = CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, token.signCert.data(),
                                                 static_cast<DWORD>(token.signCert.size()), CERT_STORE_ADD_REPLACE_EXISTING, &cert);
    if (good) {
        std::u16string wContainer(kContainer, kContainer + std::char_traits<char>::length(kContainer));
        std::u16string wProvider(kCsp, kCsp + std::char_traits<char>::length(kCsp));
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = reinterpret_cast<LPWSTR>(wContainer.data());
        info.pwszProvName = reinterpret_cast<LPWSTR>(wProvider.data());
        info.dwProvType = 1;
        info.dwKeySpec = AT_SIGNATURE;
        good = CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
        CertFreeCertificateContext(cert);
    }
    DWORD err = GetLastError();
    CertCloseStore(my, 0);
    if (!good) return Fail("the key's certificate put into \"MY\"", err, SystemText(err));
    if (!SetMultiSz(programs.reg, "SOFTWARE\\Vort\\keyctl", "AuthorityKeyIds", keyId))
        return Fail("HKLM\\SOFTWARE\\Vort\\keyctl \"AuthorityKeyIds\" written", 0);
    Ok("the key's signing certificate put into \"MY\" for " + std::string(kCsp) + ", its CA key identifier " + keyId +
       " listed in HKLM\\SOFTWARE\\Vort\\keyctl \"AuthorityKeyIds\"");

    AuthorityServer listed, unlisted;
    if (listed.port() <= 0 || unlisted.port() <= 0) return Fail("loopback servers of the authority started", 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(listed.port());
    if (!SetMultiSz(programs.reg, "SOFTWARE\\Vort\\WebControls", "AllowedOrigins", origin))
        return Fail("HKLM\\SOFTWARE\\Vort\\WebControls \"AllowedOrigins\" written", 0);
    Ok("origin " + origin + " listed in HKLM\\SOFTWARE\\Vort\\WebControls \"AllowedOrigins\" with reg add; " +
       "the same page is also served from http://127.0.0.1:" + std::to_string(unlisted.port()) + ", not listed");

    // The PIN dialog of the key library, answered by the dialog script.
    const std::string script = DemoDir() + "/page-dialogs.txt";
    WriteFileBytes(script, std::string("1\t") + kPin + "\n");
    setenv("VORT_UI_SCRIPT", script.c_str(), 1);
    const std::string listedPng = DemoDir() + "/page-listed.png", unlistedPng = DemoDir() + "/page-unlisted.png";
    std::string how;
    int status = RunPage(programs.vortpage, listed.Url(), listedPng, &how);
    AuthorityServer::Result r = listed.Take();
    if (status != 0) good = Fail("vortpage " + listed.Url(), static_cast<unsigned long>(status), "its output is in " + TracePath());
    FILE* shown = std::fopen((script + ".shown").c_str(), "rb");
    std::string dialogs;
    if (shown != nullptr) {
        char buf[512];
        dialogs.assign(buf, std::fread(buf, 1, sizeof buf, shown));
        std::fclose(shown);
    }
    if (!dialogs.empty()) Ok("the page's signature asked for the PIN: " + dialogs.substr(0, dialogs.find('\n')) + " (answered by the script)");
    const Bytes rs = FromBase64(r.sig);
    const Bytes certDer = FromBase64(r.cert);
    const std::string signedBytes = AnsiFromUtf8(kText);  // the control signs the text in the system code page
    if (r.status != "0" || certDer != token.signCert || rs.size() != 64) {
        good = Fail("the listed page's result: status " + r.status + ", signature " + r.sig, 0);
    } else if (!Sm2Verify(X509_get0_pubkey(x.get()), Bytes(signedBytes.begin(), signedBytes.end()), Sm2RsToDer(rs))) {
        good = Fail("OpenSSL does not verify the page's signature", 0);
    } else {
        Ok("vortpage " + how + " opened " + listed.Url() + ": the page read the key's certificate (the same bytes as on the key) and " +
           "signed \"" + kText + "\"; OpenSSL verifies r || s = " + Hex(rs).substr(0, 16) + "... with the certificate's key");
    }
    if (!NotBlank(listedPng)) good = Fail("the listed page's picture " + listedPng + " is blank", 0);
    else Ok("the window is saved as " + listedPng);

    status = RunPage(programs.vortpage, unlisted.Url(), unlistedPng, &how);
    unsetenv("VORT_UI_SCRIPT");
    r = unlisted.Take();
    char expected[16];
    std::snprintf(expected, sizeof expected, "0x%08lX", kCannotCreate);
    if (status != 0)
        good = Fail("vortpage " + unlisted.Url(), static_cast<unsigned long>(status), "its output is in " + TracePath());
    else if (r.status != expected)
        good = Fail("the unlisted page was not refused as " + std::string(expected) + ": status " + r.status, 0);
    else
        Ok("the same page from http://127.0.0.1:" + std::to_string(unlisted.port()) + " cannot create the controls: " + r.status +
           " (\"Automation server can't create object\"), shown on vortpage's status line");
    if (!NotBlank(unlistedPng)) good = Fail("the unlisted page's picture " + unlistedPng + " is blank", 0);
    else Ok("the window is saved as " + unlistedPng);
    return good;
}

}  // namespace demo
