// The shared parts of the tools' tests (see ToolTestSupport.h).
#include "ToolTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "testsupport/Processes.h"

// Qt's platform plug-ins, QtWebKit and fontconfig keep caches for the life of the process (the
// tests show windows and pages), which the leak checker reports at exit; they are theirs.
extern "C" const char* __lsan_default_suppressions() {
    // A "leak:" line hides a leak when its pattern matches any frame of the allocation's stack, so
    // memory of the tests' own that was allocated through one of these libraries is hidden too.
    return "leak:libqoffscreen.so\nleak:libqxcb.so\nleak:libQt5XcbQpa.so\nleak:libQt5Gui.so\nleak:libQt5Core.so\n"
           "leak:libQt5WebKit.so\nleak:libfontconfig.so\nleak:libQt5Widgets.so\nleak:libdbus-1.so\n";
}

namespace certtoolstest {

void ToolTest::TearDown() {
    // Stop erases from started_, so the loop walks a copy; iterating the member itself would leave
    // its iterators invalid.
    for (pid_t pid : std::vector<pid_t>(started_)) Stop(pid);
    // The children end before the base class's teardown, so none of them is still working in the
    // test's root while it runs.
    ComTest::TearDown();
}

void ToolTest::Script(const std::vector<std::string>& answers) {
    std::string text;
    for (const std::string& a : answers) text += a + "\n";
    vort::test::WriteFileBytes(UiScript(), text);
}

std::vector<std::string> ToolTest::Shown() const {
    std::vector<std::string> lines;
    const fs::path shown = UiScript().string() + ".shown";
    if (!fs::exists(shown)) return lines;
    std::istringstream in(vort::test::ReadFileBytes(shown));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

pid_t ToolTest::Start(const std::string& program, std::map<std::string, std::string> env) {
    // A child is given a script file in any case: without an earlier Script call an empty one is
    // written, which holds no answers.
    if (!fs::exists(UiScript())) Script({});
    // emplace keeps an entry that is already there, so a test can pass its own value for any of
    // these variables and it wins over the default.
    env.emplace("VORT_UI_SCRIPT", UiScript().string());
    env.emplace("VORT_TEST_CERTTOOLS_REPORT", Report().string());
    if (!std::getenv("VORT_TEST_XVFB")) env.emplace("QT_QPA_PLATFORM", "offscreen");
    const pid_t pid = vort::test::StartProgram({program}, root().string(), env);
    // Only a positive pid is kept, because TearDown sends a signal to each entry and kill takes
    // zero or a negative number as a whole group of processes.
    if (pid > 0) started_.push_back(pid);
    return pid;
}

int ToolTest::Run(const std::string& program, std::map<std::string, std::string> env, int timeoutMs) {
    const pid_t pid = Start(program, std::move(env));
    const int code = vort::test::WaitProgram(pid, timeoutMs);
    // Once waited for, the pid may be given to another process, so it must leave the list before
    // TearDown signals what is left there.
    std::erase(started_, pid);
    return code;
}

void ToolTest::Stop(pid_t pid) {
    kill(pid, SIGTERM);
    vort::test::WaitProgram(pid, 10000);
    std::erase(started_, pid);
}

std::vector<std::string> ToolTest::ReportLines() const {
    std::vector<std::string> lines;
    if (!fs::exists(Report())) return lines;
    const std::string text = vort::test::ReadFileBytes(Report());
    // A child may be in the middle of writing a line. "a\nb" is cut to "a\n"; with no line end at
    // all rfind gives npos, npos + 1 wraps to 0 and the text is empty.
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));  // whole lines only
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string ToolTest::WaitFor(const std::string& what, int timeoutMs) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The report is read at least once, even with a limit of 0, and from its start each time, so a
    // line written before the call is found as well.
    do {
        for (const std::string& line : ReportLines())
            if (line.rfind(what, 0) == 0) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return {};
}

void ToolTest::KeepScreenshot(const fs::path& png) {
    const char* keep = std::getenv("VORT_CERTTOOLS_SCREENSHOT_DIR");
    if (keep == nullptr || *keep == 0) return;
    // With an error code the copy does not throw: a failure is reported by the EXPECT below and
    // the test goes on.
    std::error_code ec;
    fs::copy_file(png, fs::path(keep) / png.filename(), fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << "copying " << png << " into " << keep << ": " << ec.message();
}

vort::test::PkiEntity MakeCert(const std::string& cn, time_t notBefore, time_t notAfter,
                               const vort::test::PkiEntity* issuer) {
    static EVP_PKEY* shared = EVP_RSA_gen(1024);  // one key for all: generation is slow under the sanitizers
    vort::test::PkiEntity e;
    e.label = cn;
    e.bits = 1024;
    X509* x = X509_new();
    // The field counts from zero, so 2 means version 3, the version that may carry extensions.
    X509_set_version(x, 2);
    // The serial number depends on the name and the end time, so a renewed certificate of the same
    // name normally gets another one. The mask keeps 31 bits, which makes it non-negative.
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::hash<std::string>{}(cn + std::to_string(notAfter)) & 0x7FFFFFFF));
    X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, &notBefore);
    X509_time_adj_ex(X509_getm_notAfter(x), 0, 0, &notAfter);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_pubkey(x, shared);
    EVP_PKEY* signer = shared;
    // Only the issuer's subject name is read from its DER. An issuer without a key of its own is
    // taken to use the shared one, as those made here do.
    if (issuer != nullptr) {
        const unsigned char* p = issuer->der.data();
        X509* ix = d2i_X509(nullptr, &p, static_cast<long>(issuer->der.size()));
        X509_set_issuer_name(x, X509_get_subject_name(ix));
        X509_free(ix);
        signer = issuer->key ? issuer->key.get() : shared;
    } else {
        // Only a self-signed certificate is marked as a CA; an issued one gets no extensions.
        X509_set_issuer_name(x, name);
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(x, bc, -1);
        X509_EXTENSION_free(bc);
    }
    X509_sign(x, signer, EVP_sha256());
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself. On failure n is not positive and
    // the entity's DER stays empty.
    const int n = i2d_X509(x, &der);
    e.der.assign(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(x);
    // Each entity's shared_ptr drops one reference when it goes, so one is added here; otherwise
    // the first entity destroyed would free the key that the later ones use.
    EVP_PKEY_up_ref(shared);
    e.key = std::shared_ptr<EVP_PKEY>(shared, EVP_PKEY_free);
    return e;
}

std::vector<std::string> StoreNames(const char* store, bool machine) {
    std::vector<std::string> out;
    HCERTSTORE s = machine ? CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, store)
                           : CertOpenSystemStoreA(0, store);
    // A store that does not open gives the same empty list as a store without certificates.
    if (s == nullptr) return out;
    PCCERT_CONTEXT c = nullptr;
    // The enumeration frees the context passed in, so running it to the end leaves nothing to
    // free; leaving the loop early would need a CertFreeCertificateContext.
    while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) {
        char name[256] = {};
        CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
        out.push_back(name);
    }
    CertCloseStore(s, 0);
    return out;
}

void BreakStore(const fs::path& root, const char* name, bool machine) {
    const fs::path folder = machine ? root / "machine" / "stores"
                                    : root / "users" / getpwuid(geteuid())->pw_name / "SystemCertificates";
    const fs::path file = folder / (std::string(name) + ".store");
    // The file has to go first, since a directory cannot be created under a name that a file
    // holds.
    fs::remove(file);
    fs::create_directories(file);
}

std::vector<std::string>* CloseNextModal() {
    // The list lives on the heap because the timer fills it after this function has returned. The
    // caller owns it and may delete it only once the timer has fired.
    auto* texts = new std::vector<std::string>;
    // Call this before exec(): the timer then fires inside the dialog's own event loop, while
    // exec() is still blocking the test.
    QTimer::singleShot(0, [texts] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        texts->push_back(dialog->windowTitle().toStdString());
        for (QLabel* label : dialog->findChildren<QLabel*>()) texts->push_back(label->text().toStdString());
        dialog->reject();
    });
    return texts;
}

void AddToStore(const char* store, const std::vector<uint8_t>& der) {
    if (std::string(store) == "ROOT") {
        ASSERT_TRUE(vort::test::AddToRootStore(der));
        return;
    }
    HCERTSTORE s = CertOpenSystemStoreA(0, store);
    // A failed ASSERT leaves only this function, so a test that must not go on has to check
    // HasFatalFailure itself.
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(s, 0);
}

}  // namespace certtoolstest
