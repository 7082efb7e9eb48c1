// Step 6: the update chain's copier, run as its own process in an installation of the chain made
// from the installed suite's programs (update.exe, updfetch.exe, starter.exe and the library they
// load) with a publisher certificate and the publisher's signed list (made here with the openssl
// command): a downloaded file that the signed list names put in place, and a copy
// list that the signed list does not bear out and an entry that would leave the installation
// refused, each run ending with its broadcast.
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

constexpr const char* kOpenssl = "/usr/bin/openssl";

std::string ReadAll(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// Writes the list at path and the publisher's detached signature beside it (path + ".p7s").
bool WriteSignedList(const std::string& path, const std::string& list, const std::string& key, const std::string& cert) {
    return WriteFileBytes(path, list) &&
           RunTool({kOpenssl, "cms", "-sign", "-binary", "-outform", "DER", "-in", path, "-signer", cert, "-inkey", key,
                    "-out", path + ".p7s"}) == 0;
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

bool StepUpdateCopier(const std::string& installed) {
    Section("6. Update copier");
    const std::string inst = DemoDir() + "/install", pub = DemoDir() + "/publisher";
    // The publisher: a key and a self-signed certificate; the installation trusts its DER form.
    if (RunTool({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pub + ".key", "-out", pub + ".pem",
                 "-subj", "/O=Vort Demo/CN=Vort demo publisher", "-days", "30"}) != 0 ||
        RunTool({kOpenssl, "x509", "-in", pub + ".pem", "-outform", "DER", "-out", pub + ".cer"}) != 0)
        return Fail("openssl: the demo publisher", 0);
    const std::string text = "notes of version 2\n";
    const std::string entries = Entry("readme.txt", "Driver", Md5Hex(text)) + Entry("escape.txt", "../", Md5Hex(text));
    const std::string list = DemoDir() + "/keyclientFileList.xml";
    if (!WriteSignedList(list, "<Files>" + entries + "</Files>", pub + ".key", pub + ".pem"))
        return Fail("openssl: the signed list", 0);
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(inst + "/data", ec);
    for (const char* f : {"update.exe", "updfetch.exe", "starter.exe", "libvort_ui.so"})
        if (!ec) fs::copy_file(installed + "/" + f, inst + "/" + f, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::copy_file(pub + ".cer", inst + "/data/publisher.cer", fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::copy_file(list, inst + "/data/keyclientFileList.xml", fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::copy_file(list + ".p7s", inst + "/data/keyclientFileList.xml.p7s", fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail("the chain's installation " + inst + ": " + ec.message(), 0);
    Ok("installation of the chain in " + inst + " from the installed suite: update.exe, updfetch.exe, starter.exe, "
       "data/publisher.cer and the signed data/keyclientFileList.xml");

    // What the downloader leaves: the temporary file, the copy list and the signed list beside it.
    std::filesystem::create_directories(inst + "/update/vort");
    WriteFileBytes(inst + "/update/vort/Driver_readme.txt.tmp", text);
    WriteFileBytes(inst + "/update/vortmain.xml.signed", ReadAll(list));
    WriteFileBytes(inst + "/update/vortmain.xml.signed.p7s", ReadAll(list + ".p7s"));
    WriteFileBytes(inst + "/update/vortmain.xml", "<Files>\n" + Entry("readme.txt", "Driver", Md5Hex(text)) + "\n</Files>");
    bool good = true;
    WPARAM code = RunCopier(inst);
    std::string placed;
    placed = ReadAll(inst + "/Driver/readme.txt");
    if (code != 31031 || placed != text) good = Fail("copier run: broadcast " + std::to_string(code) + ", Driver/readme.txt", 0);
    else Ok("copy list replayed: Driver/readme.txt in place (MD5 checked against the signed list first), 31031 broadcast");

    // A copy list that the signed list does not bear out (another MD5) changes nothing.
    const std::string other = "not what the publisher listed\n";
    WriteFileBytes(inst + "/update/vort/Driver_readme.txt.tmp", other);
    WriteFileBytes(inst + "/update/vortmain.xml", "<Files>\n" + Entry("readme.txt", "Driver", Md5Hex(other)) + "\n</Files>");
    code = RunCopier(inst);
    if (code != 31026 || ReadAll(inst + "/Driver/readme.txt") != text)
        good = Fail("a copy list the signed list does not name: broadcast " + std::to_string(code), 0);
    else Ok("a copy list naming another MD5 than the signed list refused: Driver/readme.txt unchanged, 31026 broadcast");

    WriteFileBytes(inst + "/update/vort/.._escape.txt.tmp", text);  // named by the signed list too
    WriteFileBytes(inst + "/update/vortmain.xml", "<Files>\n" + Entry("escape.txt", "../", Md5Hex(text)) + "\n</Files>");
    code = RunCopier(inst);
    if (code != 31026 || std::filesystem::exists(DemoDir() + "/escape.txt"))
        good = Fail("an entry leaving the installation: broadcast " + std::to_string(code), 0);
    else Ok("an entry with PATH \"../\" refused: nothing written outside the installation, 31026 broadcast");
    return good;
}

}  // namespace demo
