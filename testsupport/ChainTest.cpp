/*
 * Prepares an installation folder per test, starts its programs as child processes and reads back
 * what they did from files and broadcasts. SetUp builds the folder, then the list server, then the
 * listener, so all three stand before a test starts a program. A test places its input with Put,
 * PutCopyList, PutTemporary and Answer, runs a program through StartInstalled, and then looks at
 * Installed, Shown, Heard, Lines or CopierLog. The folder inst_ and the dialog script script_ are
 * what the test and the child processes share. TearDown kills processes that still run from the
 * installation.
 */
#include "testsupport/ChainTest.h"

#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "testsupport/CmsSign.h"
#include "testsupport/Processes.h"
#include "update/common/UpdaterVort.h"
#include "vort/ui/UiService.h"

namespace fs = std::filesystem;

namespace vort::test {

std::string Md5Hex(const std::string& bytes) {
    unsigned char md[16];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Each byte gives two lower-case digits, high half first, so 0x0A becomes "0a" and the result
    // has 32 characters.
    for (unsigned char b : md) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string SignDetached(const std::string& bytes, const PkiEntity& who) {
    std::string sig = SignDetachedDer(bytes, who.der, who.key.get());
    // A failed signing marks the test as failed but does not stop it; the empty string still goes
    // back to the caller.
    EXPECT_FALSE(sig.empty());
    return sig;
}

std::string CopyEntry(const std::string& name, const std::string& path, const std::string& hash,
                      const std::string& action, const std::string& reg) {
    // The values go in unescaped, so a name or hash with & or < has to be escaped by the caller.
    // URLPATH stays empty in every entry.
    return "<File><NAME>" + name + "</NAME>\n<PATH>" + path + "</PATH>\n<URLPATH></URLPATH>\n<HASH>" + hash +
           "</HASH>\n<ACTION>" + action + "</ACTION>\n<REG>" + reg + "</REG></File>";
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    // Takes both LF and CRLF ends and keeps a last line that has none: "a\r\n\nb" gives "a" and
    // "b".
    while (from < text.size()) {
        size_t eol = text.find('\n', from);
        std::string line = text.substr(from, eol == std::string::npos ? std::string::npos : eol - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
        if (eol == std::string::npos) break;
        from = eol + 1;
    }
    return out;
}

int Count(const std::string& hay, const std::string& needle) {
    int n = 0;
    // The search resumes behind each match, so overlapping ones count once: "aaa" holds "aa" one
    // time. The needle must not be empty, because its length is the step.
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

std::string Gbk(const std::string& utf8) { return vort::ui::ToAnsi(utf8); }

void ChainTest::SetUp() {
    fs::current_path(root());  // the folder a test before may have left is gone
    inst_ = root() / "inst";
    site_ = root() / "site";
    fs::create_directories(site_ / "keyclient");
    const auto& pki = TestPki::Get();
    WriteFileBytes(root() / "publisher.cer", std::string(pki.sign.der.begin(), pki.sign.der.end()));
    // The installation as the chain runs in it: the copier copied (it keeps its daily log beside
    // itself), the downloader and the launcher linked in from this build (a program takes the
    // folder it was started from as its installation), the stub client copied as keyclient.exe
    // with the client's pages, the publisher as data/publisher.cer, regsvr32 in the machine
    // root's system directory.
    fs::create_directories(inst_ / "data");
    fs::create_directories(inst_ / "update");
    fs::copy_file(VORT_UPDCOPY, inst_ / "update.exe");
    fs::create_symlink(VORT_UPDFETCH, inst_ / "updfetch.exe");
    fs::create_symlink(VORT_STARTER, inst_ / "starter.exe");
    fs::copy_file(VORT_UPDSTUB, inst_ / "keyclient.exe");
    if (fs::exists(VORT_CLIENT_RES)) fs::copy(VORT_CLIENT_RES, inst_ / "Res", fs::copy_options::recursive);
    fs::copy_file(root() / "publisher.cer", inst_ / "data" / "publisher.cer");
    fs::create_directories(root() / "windows/system32");
    fs::create_symlink(VORT_REGSVR32, root() / "windows/system32/regsvr32.exe");
    // Creating a symbolic link does not check its target, while exists follows the link, so a
    // regsvr32 that was not built is caught here.
    ASSERT_TRUE(fs::exists(root() / "windows/system32/regsvr32.exe"));
    ASSERT_EQ(Get("data/publisher.cer"), std::string(pki.sign.der.begin(), pki.sign.der.end()));
    server_ = std::make_unique<UpdateServer>(site_);
    server_->SignListsWith(pki.sign.der, pki.sign.key);
    ASSERT_TRUE(server_->Start());
    ear_ = std::make_unique<vort::BroadcastListener>();
    ASSERT_TRUE(ear_->ok());
    script_ = (root() / "ui-script").string();
    // An empty script means no answers are prepared; Answer replaces its content.
    WriteFileBytes(script_, "");
    SetSettleMs(300);
}

void ChainTest::TearDown() { EndStubs(); }

const PkiEntity& ChainTest::Publisher() const { return TestPki::Get().sign; }

std::string ChainTest::Sign(const std::string& bytes, const PkiEntity& who) { return SignDetached(bytes, who); }

void ChainTest::PutCopyList(const std::string& entries, const std::optional<std::string>& signedEntries,
                            const PkiEntity* signer) {
    // The plain list has line breaks around the entries and the signed one has none, so the two
    // files differ in bytes even when their entries are the same. The signature covers exactly the
    // bytes of the signed list. Passing other signedEntries or another signer gives a test lists
    // that disagree or a signature that is not the publisher's.
    Put("update/vortmain.xml", "<Files>\r\n" + entries + "\r\n</Files>");
    const std::string list = "<Files>" + signedEntries.value_or(entries) + "</Files>";
    Put("update/vortmain.xml.signed", list);
    Put("update/vortmain.xml.signed.p7s", Sign(list, signer ? *signer : Publisher()));
}

std::map<std::string, std::string> ChainTest::Installed() const {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(inst_); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), inst_).string();
        // Compares the whole relative path, so just the top-level folders are skipped; a folder of
        // the same name deeper down is still listed.
        if (rel == "Log" || rel == "update" || rel == "Update") {
            it.disable_recursion_pending();
            continue;
        }
        // The link test comes first because is_regular_file follows links and would read the
        // linked program's bytes. Directories get no entry, so an empty folder does not show up in
        // a comparison of two results.
        if (it->is_symlink()) files[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) files[rel] = ReadFileBytes(it->path());
    }
    return files;
}

std::string ChainTest::StubBytes() const { return ReadFileBytes(VORT_UPDSTUB); }
std::string ChainTest::CtlBytes() const { return ReadFileBytes(VORT_UPDSTUBCTL); }

void ChainTest::Put(const std::string& relative, const std::string& bytes) {
    WriteFileBytes(inst_ / relative, bytes);
    // Adds the owner's execute right, without which a program put here could not be started, and
    // leaves the other rights as they are.
    fs::permissions(inst_ / relative, fs::perms::owner_all, fs::perm_options::add);
}

std::string ChainTest::Get(const std::string& relative) const { return ReadFileBytes(inst_ / relative); }
bool ChainTest::Has(const std::string& relative) const { return fs::exists(inst_ / relative); }

void ChainTest::PutTemporary(const std::string& path, const std::string& name, const std::string& bytes,
                             const std::string& sig) {
    update::UpdateFileItem item;
    item.PATH = path;
    item.NAME = name;
    // The name comes from the update code's own function, so the file lies where that code
    // computes it from the same PATH and NAME.
    std::string temp = update::TemporaryFileName("update/vort", item);
    Put(temp, bytes);
    if (!sig.empty()) Put(temp + ".p7s", sig);
}

pid_t ChainTest::StartInstalled(const std::string& program, const std::vector<std::string>& args,
                                std::map<std::string, std::string> env) {
    // emplace leaves an existing key alone, so a value the test passes in env wins over these
    // defaults.
    env.emplace("QT_QPA_PLATFORM", "offscreen");
    env.emplace("VORT_UI_SCRIPT", script_);
    env.emplace("VORT_TEST_UPDCOPY_DELAY_MS", "5");
    env.emplace("VORT_TEST_TASKKILL_SCOPE", inst_.string());  // never another test's client
    std::vector<std::string> argv = {(inst_ / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartProgram(argv, inst_.string(), env);
}

int ChainTest::RunInstalled(const std::string& program, const std::vector<std::string>& args,
                            std::map<std::string, std::string> env, int timeoutMs) {
    return WaitProgram(StartInstalled(program, args, std::move(env)), timeoutMs);
}

void ChainTest::Answer(const std::vector<int>& buttons) {
    // One id per line: {1, 2} becomes "1\n2\n". Answers left over from an earlier call are
    // overwritten; the .shown file is not touched.
    std::string text;
    for (int b : buttons) text += std::to_string(b) + "\n";
    WriteFileBytes(script_, text);
}

std::vector<std::string> ChainTest::Shown() const {
    if (!fs::exists(script_ + ".shown")) return {};
    return SplitLines(ReadFileBytes(script_ + ".shown"));
}

std::vector<WPARAM> ChainTest::Heard(int quietMs) {
    std::vector<WPARAM> codes;
    vort::BroadcastMessage m;
    // Collects codes in order of arrival until Receive reports nothing more within quietMs. Other
    // broadcasts are skipped, yet each one starts a new wait.
    while (ear_->Receive(m, quietMs)) {
        if (m.message != update::UpdaterMessage()) continue;
        EXPECT_EQ(m.lParam, 1);
        codes.push_back(m.wParam);
    }
    return codes;
}

std::vector<std::string> ChainTest::Lines(const std::string& rootFile) const {
    if (!fs::exists(root() / rootFile)) return {};
    return SplitLines(ReadFileBytes(root() / rootFile));
}

std::string DailyLog(const fs::path& folder) {
    time_t now = time(nullptr);
    // The file is named by the local date at the moment of the call, so a log written just before
    // midnight is not found just after it.
    tm local{};
    localtime_r(&now, &local);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d", &local);
    fs::path p = folder / "Log" / (std::string(date) + ".log");
    return fs::exists(p) ? ReadFileBytes(p) : std::string();
}

std::string ChainTest::CopierLog() const { return DailyLog(inst_); }

void ChainTest::SetSettleMs(DWORD ms) {
    HKEY key = nullptr;
    // A failed ASSERT leaves this function only; the calling test runs on with the failure
    // recorded.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Processes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "ReadySettleMilliseconds", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ms), sizeof ms),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The kernel reports a program's path with links resolved, hence the canonical prefix; its closing
// slash keeps a sibling such as "inst2" from matching "inst". Programs that SetUp linked in, such
// as updfetch.exe and starter.exe, resolve to the build's files and are therefore not killed here,
// whereas the copied update.exe and keyclient.exe are.
void ChainTest::EndStubs() {
    // Only processes whose program lies in this test's installation folder.
    const std::string prefix = fs::weakly_canonical(inst_).string() + "/";
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        // In /proc the purely numeric names are process ids; this also makes the later stoi valid.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end during the walk or deny access to its link; the error code turns that
        // into a skip instead of an exception.
        std::error_code ec;
        fs::path exe = fs::read_symlink(e.path() / "exe", ec);
        if (!ec && exe.string().rfind(prefix, 0) == 0) ::kill(std::stoi(name), SIGKILL);
    }
}

}  // namespace vort::test
