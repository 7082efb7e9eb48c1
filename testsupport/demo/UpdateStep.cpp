// Step 6: the update chain's copier, run as its own process in an installation laid out by
// scripts/install-layout: a downloaded file put in place, and an entry that would leave the
// installation refused, each run ending with its broadcast.
#include "Demo.h"

#include <openssl/evp.h>

#include <filesystem>

namespace demo {
namespace {

std::string Md5Hex(const std::string& bytes) {
    unsigned char md[16];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_md5(), nullptr);
    return Hex(md, n);
}

std::string Entry(const std::string& name, const std::string& path, const std::string& hash) {
    return "<File><NAME>" + name + "</NAME><PATH>" + path + "</PATH><URLPATH></URLPATH><HASH>" + hash +
           "</HASH><ACTION>1</ACTION><REG></REG></File>";
}

// Runs the copier in silent mode in the installation; the code it broadcast, or 0.
WPARAM RunCopier(const std::string& inst) {
    vort::BroadcastListener ear;
    char line[] = "update.exe -nvort -wupdate/vortmain.xml -ssilent";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, inst.c_str(), &si, &pi)) return 0;
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hProcess);
    const UINT message = RegisterWindowMessageA("UPDATER_VORT");
    vort::BroadcastMessage m;
    while (ear.Receive(m, 2000))
        if (m.message == message) return m.wParam;
    return 0;
}

}  // namespace

bool StepUpdateCopier(const std::string& layoutScript, const std::string& binFolder) {
    Section("6. Update copier");
    const std::string inst = DemoDir() + "/install";
    if (RunTool({layoutScript, binFolder, inst}) != 0) return Fail("scripts/install-layout " + inst, 0);
    Ok("installation laid out in " + inst + ": update.exe, updfetch.exe, starter.exe");

    const std::string text = "notes of version 2\n";
    std::filesystem::create_directories(inst + "/update/vort");
    WriteFileBytes(inst + "/update/vort/Driver_readme.txt.tmp", text);
    WriteFileBytes(inst + "/update/vortmain.xml", "<Files>\n" + Entry("readme.txt", "Driver", Md5Hex(text)) + "\n</Files>");
    bool good = true;
    WPARAM code = RunCopier(inst);
    std::string placed;
    if (FILE* f = std::fopen((inst + "/Driver/readme.txt").c_str(), "rb")) {
        char buf[256];
        placed.assign(buf, std::fread(buf, 1, sizeof buf, f));
        std::fclose(f);
    }
    if (code != 31031 || placed != text) good = Fail("copier run: broadcast " + std::to_string(code) + ", Driver/readme.txt", 0);
    else Ok("copy list replayed: Driver/readme.txt in place (MD5 checked first), 31031 broadcast");

    WriteFileBytes(inst + "/update/vort/.._escape.txt.tmp", text);
    WriteFileBytes(inst + "/update/vortmain.xml", "<Files>\n" + Entry("escape.txt", "../", Md5Hex(text)) + "\n</Files>");
    code = RunCopier(inst);
    if (code != 31026 || std::filesystem::exists(DemoDir() + "/escape.txt"))
        good = Fail("an entry leaving the installation: broadcast " + std::to_string(code), 0);
    else Ok("an entry with PATH \"../\" refused: nothing written outside the installation, 31026 broadcast");
    return good;
}

}  // namespace demo
