// What the tools' tests share: the programs run as child processes in the test's machine root,
// offscreen (through xcb under the Xvfb entry), their dialogs answered from VORT_UI_SCRIPT and
// what they showed read back from its ".shown" file; their test hooks' report; self-signed and
// issued certificates with chosen validity made with OpenSSL; and the user's stores.
#pragma once

#include <sys/types.h>

#include <windows.h>
#include <wincrypt.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testsupport/ComTestSupport.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

namespace certtoolstest {

namespace fs = std::filesystem;

// An apartment per test too (certfetch's page bridge needs one), with the control registration
// of the COM tests.
class ToolTest : public vort::comtest::ComTest {
protected:
    void TearDown() override;

    // Answers for the child's dialogs, one line each ("<button>" or "<button>\t<text>").
    void Script(const std::vector<std::string>& answers);
    // The dialogs the children showed: "<kind>\t<caption>\t<text>" (UTF-8, line ends as "\n").
    std::vector<std::string> Shown() const;
    pid_t Start(const std::string& program, std::map<std::string, std::string> env = {});
    int Run(const std::string& program, std::map<std::string, std::string> env = {}, int timeoutMs = 60000);
    void Stop(pid_t pid);
    std::vector<std::string> ReportLines() const;
    // The first report line starting with `what`, waiting up to the limit; empty when none came.
    std::string WaitFor(const std::string& what, int timeoutMs = 30000) const;
    // A screenshot test's picture, copied into $VORT_CERTTOOLS_SCREENSHOT_DIR when that is set.
    static void KeepScreenshot(const fs::path& png);

    fs::path Report() const { return root() / "report.txt"; }
    fs::path UiScript() const { return root() / "ui-script.txt"; }

    std::vector<pid_t> started_;
};

// A certificate made with OpenSSL: CN `cn`, signed by issuer (null: self-signed, a CA), valid
// from notBefore to notAfter (UTC seconds).
vort::test::PkiEntity MakeCert(const std::string& cn, time_t notBefore, time_t notAfter,
                               const vort::test::PkiEntity* issuer = nullptr);

// The common names of a user's system store ("MY", "ROOT") or, with machine, of the machine's "Root".
std::vector<std::string> StoreNames(const char* store, bool machine = false);
// Puts a folder where a store's file lives ("MY", "ROOT"; with machine, the machine's "Root"), so
// that the store can no longer be opened.
void BreakStore(const fs::path& root, const char* name, bool machine = false);
// The texts of the modal dialog that the next event loop turn finds open (its title, then its
// labels), which is then closed; for About boxes opened with exec().
std::vector<std::string>* CloseNextModal();

// Adds a certificate to a user store without asking (the "ROOT" question answered with Yes).
void AddToStore(const char* store, const std::vector<uint8_t>& der);

}  // namespace certtoolstest
