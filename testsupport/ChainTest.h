// The fixture of the copier's and the launcher's tests: a fresh installation folder laid out as
// the installation is (the chain's programs of this build, the stub client as keyclient.exe, the
// test publisher as data/publisher.cer, regsvr32 in the machine root's system directory), a loopback update server
// that signs its lists as the publisher, a broadcast listener, signing with the test PKI (OpenSSL
// CMS), and the programs run as child processes with a limit, their dialogs answered from a
// script file.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "testsupport/UpdateServer.h"
#include "update/common/UpdateList.h"

namespace vort::test {

std::string Md5Hex(const std::string& bytes);

// A detached DER signature of bytes by a test PKI entity (OpenSSL CMS, binary).
std::string SignDetached(const std::string& bytes, const PkiEntity& who);

// One entry of a copy list.
std::string CopyEntry(const std::string& name, const std::string& path, const std::string& hash,
                      const std::string& action, const std::string& reg = "");

class ChainTest : public MachineRootTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A detached DER signature of bytes by a test PKI entity.
    std::string Sign(const std::string& bytes, const PkiEntity& who);
    const PkiEntity& Publisher() const;

    std::string StubBytes() const;  // the stub program
    std::string CtlBytes() const;   // the stub control library

    // The copy list update/vortmain.xml with these entries, and beside it the signed list the
    // downloader keeps (update/vortmain.xml.signed and its signature by signer, the publisher
    // unless given) with signedEntries (the same entries unless given).
    void PutCopyList(const std::string& entries, const std::optional<std::string>& signedEntries = std::nullopt,
                     const PkiEntity* signer = nullptr);
    // Every file of the installation (relative path -> bytes), logs and the update folder aside.
    std::map<std::string, std::string> Installed() const;

    // Writes <installation>/<relative>.
    void Put(const std::string& relative, const std::string& bytes);
    std::string Get(const std::string& relative) const;
    bool Has(const std::string& relative) const;
    // The temporary file of an entry in update/vort, with a signature beside it unless sig is empty.
    void PutTemporary(const std::string& path, const std::string& name, const std::string& bytes,
                      const std::string& sig = std::string());

    // Runs a program of the installation as a child in the installation folder; its exit code (-2:
    // still running after timeoutMs, then killed).
    int RunInstalled(const std::string& program, const std::vector<std::string>& args,
                     std::map<std::string, std::string> env = {}, int timeoutMs = 60000);
    pid_t StartInstalled(const std::string& program, const std::vector<std::string>& args,
                         std::map<std::string, std::string> env = {});

    // Dialog answers for the programs run next (button ids, in order) and what they showed.
    void Answer(const std::vector<int>& buttons);
    std::vector<std::string> Shown() const;  // "<kind>\t<caption>\t<text>" per dialog (UTF-8)

    std::vector<WPARAM> Heard(int quietMs = 300);
    std::vector<std::string> Lines(const std::string& rootFile) const;  // stub-runs.log, stubctl.log
    // The copier's daily log beside update.exe (GBK bytes), empty when there is none.
    std::string CopierLog() const;
    // Sets the readiness settle time of processes started by the programs.
    void SetSettleMs(DWORD ms);
    // Ends stub processes still running from this installation.
    void EndStubs();

    std::filesystem::path inst_, site_;
    std::unique_ptr<UpdateServer> server_;
    std::unique_ptr<vort::BroadcastListener> ear_;
    std::string script_;
};

// Today's daily log (Log/<yyyy-mm-dd>.log) of an installation folder, empty when there is none.
std::string DailyLog(const std::filesystem::path& folder);

// Lines of text (empty lines dropped).
std::vector<std::string> SplitLines(const std::string& text);
// Occurrences of needle in hay.
int Count(const std::string& hay, const std::string& needle);
// UTF-8 text in the system code page (GBK), as the copier logs it.
std::string Gbk(const std::string& utf8);

}  // namespace vort::test
