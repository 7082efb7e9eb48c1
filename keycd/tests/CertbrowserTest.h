// certbrowser run as a child process from a folder of its own under the test's machine root,
// with its settings file and help page beside it; what it shows comes back through its report
// hook (one line per event, see BrowserDialog::TestHooks).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"

namespace keycdtest {

// A value of HKLM\SOFTWARE\VortUsbKeyDrvWnd: "<no key>" without the key, "<none>" without the value.
std::string RegValue(const char* name);

struct Shown {
    std::string title, size, requested, address;
    bool checked = false;
};

class CertbrowserTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Installs certbrowser and help.html; the settings file only when ini is not empty.
    void Install(const std::string& ini);
    pid_t Start(const std::vector<std::string>& args, std::map<std::string, std::string> env = {});
    int Run(const std::vector<std::string>& args);  // waits for the end (30 s at most)
    // Waits until the report has a line starting with what; empty after the limit.
    std::string WaitFor(const std::string& what, int timeoutMs = 30000) const;
    Shown WaitShown(int timeoutMs = 30000) const;
    std::vector<std::string> ReportLines() const;
    void Stop(pid_t pid);  // ends a window left open

    std::filesystem::path app_;
    std::string report_;
    std::vector<pid_t> started_;
};

}  // namespace keycdtest
