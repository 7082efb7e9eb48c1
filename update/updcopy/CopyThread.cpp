// The copy thread. Compiled for the system code page: the texts of the log and the status line
// are GBK bytes, as the list's paths are.
//
// Every file is checked before it is put in place, registered or run, against the signed list the
// downloader kept beside the copy list (never against the copy list alone): the publisher is read
// once before anything is copied, the signed list must verify against it or nothing is done, and
// an entry is copied only when the signed list names its file with the same MD5 and the temporary
// file has that MD5. What the chain runs or registers needs its detached signature (.p7s, carried
// along with the file) too, before it is put in place and again before it is registered or run
// (or, when this run put it in place, unregistered). Whatever fails a check, leaves the
// installation folder, names the publisher certificate or cannot be copied makes the run end with
// WM_UPDATER_VORT_FAIL; the other entries are handled all the same.
#include "update/updcopy/CopyThread.h"

#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "update/common/Launch.h"
#include "update/common/SignedList.h"
#include "update/common/UpdateList.h"
#include "update/common/UpdaterVort.h"
#include "vort/MachineRoot.h"

namespace vort::updcopy {
namespace {

using update::UpdateFileItem;

std::string Limit(const char* v) {
    std::string s = v ? v : "";
    if (s.size() > update::kMaxItemText) s.resize(update::kMaxItemText);
    return s;
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Makes every folder of PATH in turn ("a/b/": first "a/", then "a/b/").
void MakeFolders(const std::string& path) {
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] == '/' || path[i] == '\\') CreateDirectoryA(path.substr(0, i + 1).c_str(), nullptr);
}

void MakeRunnable(const std::string& path) {
    const std::string file = vort::MapPath(path);
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) ::chmod(file.c_str(), st.st_mode | S_IXUSR);
}

std::string SystemText(DWORD error) {
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, error, MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED),
                             reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string s = n > 0 && text != nullptr ? std::string(text, n) : std::string();
    if (text != nullptr) LocalFree(text);
    return s;
}

// The entry that the program handing over has already put in place.
bool IsCopierEntry(const UpdateFileItem& e) { return e.PATH.empty() && strcasecmp(e.NAME.c_str(), "update.exe") == 0; }

enum class CopyResult { Copied, SourceMissing, GivenUp };

class Run {
public:
    Run(const CopyOptions& o, CopyShared& s, CopyWindow& w, update::FileLogger& l) : opt_(o), shared_(s), win_(w), log_(l) {}

    void Go();

private:
    CopyResult CopyEntry(const UpdateFileItem& e, const std::string& src, const std::string& dst);
    bool CheckBeforeUse(const UpdateFileItem& e, const char* what);

    const CopyOptions& opt_;
    CopyShared& shared_;
    CopyWindow& win_;
    update::FileLogger& log_;
    // Read when the run starts, before anything is copied.
    const update::Publisher publisher_;
    update::SignedList signed_;
    bool failed_ = false;
};

CopyResult Run::CopyEntry(const UpdateFileItem& e, const std::string& src, const std::string& dst) {
    const DWORD unit = DelayUnit();
    int inUse = 0, diskFull = 0, other = 0;
    while (!CopyFileA(src.c_str(), dst.c_str(), FALSE)) {
        DWORD err = GetLastError();
        log_.LogVerbose("while(!CopyFile(szSrc, szDst...  失败!");
        shared_.SetStatus(SystemText(err));
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
            log_.LogVerbose("nLasterr==ERROR_FILE_NOT_FOUND");
            return CopyResult::SourceMissing;
        }
        if (err == ERROR_SHARING_VIOLATION) {
            log_.LogVerbose("nLasterr==ERROR_SHARING_VIOLATION");
            if (++inUse <= kInUseRetries) {
                log_.LogVerbose("被占用, 稍后会再重试");
                shared_.SetStatus(e.PATH + e.NAME + " 被占用, 稍后会再重试");
            } else {
                const char* ask = "请关闭Mirelon客户端服务程序, 以便更新程序继续";
                log_.LogVerbose("%s", ask);
                shared_.SetStatus(ask);
                shared_.agreed = false;
                win_.Post(WM_UPDATER_ASK_KILL, 0);
                // A No closes the window, which ends the program.
                while (!shared_.agreed) Sleep(unit);
                inUse = 0;
            }
            Sleep(unit);
            continue;
        }
        // A full disk and any other error are tried again a bounded number of times, each
        // wait longer than the one before.
        int& tries = err == ERROR_DISK_FULL ? diskFull : other;
        if (err == ERROR_DISK_FULL) {
            log_.LogVerbose("nLasterr==ERROR_DISK_FULL 磁盘空间满了");
            win_.Post(WM_UPDATER_INFO, CMD_DISK_FULL);
            char cmd[32];
            std::snprintf(cmd, sizeof cmd, "cleanmgr.exe /d%c", 'C');
            log_.LogVerbose("%s: no disk clean-up program on this system, skipped", cmd);
        }
        if (++tries > kMaxCopyRetries) {
            log_.LogVerbose("copy of %s given up after %d retries (error %u)", dst.c_str(), kMaxCopyRetries,
                            static_cast<unsigned>(err));
            return CopyResult::GivenUp;
        }
        Sleep(unit * static_cast<DWORD>(tries));
    }
    return CopyResult::Copied;
}

bool Run::CheckBeforeUse(const UpdateFileItem& e, const char* what) {
    const std::string file = e.PATH + e.NAME;
    auto hash = signed_.HashOf(e);
    if (hash && update::IsVerifiedFile(file, *hash, publisher_)) return true;
    log_.LogVerbose("%s %s: MD5 or signature does not verify, not %s", what, file.c_str(), what);
    failed_ = true;
    return false;
}

void Run::Go() {
    log_.LogVerbose("_copyThread begin");
    std::vector<UpdateFileItem> entries;
    if (!opt_.enoughArguments) {
        win_.Post(WM_UPDATER_INFO, CMD_CLOSE);
    } else {
        entries = update::ReadServerList(opt_.listPath).entries;
    }
    if (!entries.empty()) {
        signed_ = update::ReadSignedList(update::SignedListOf(opt_.listPath), publisher_);
        if (!signed_.ok()) {
            // Without the signed list nothing can be checked: nothing is done.
            log_.LogVerbose("signed list %s refused: %s; nothing is copied, deleted, registered or run",
                            update::SignedListOf(opt_.listPath).c_str(), signed_.Reason().c_str());
            failed_ = true;
            entries.clear();
        }
    }
    for (UpdateFileItem& e : entries) e.PATH = update::FolderOf(e);
    win_.SetProgressRange(0, static_cast<int>(entries.size()) + 1);
    win_.SetProgressPos(1);

    const std::string tempFolder = "./update/" + opt_.id;
    std::vector<const UpdateFileItem*> unregister, registerList, programs;
    std::vector<bool> copied(entries.size(), false);
    int pos = 2;
    for (size_t i = 0; i < entries.size(); ++i) {
        const UpdateFileItem& e = entries[i];
        log_.LogVerbose("for lst %d", static_cast<int>(i + 1));
        if (!update::IsAcceptableEntry(e)) {
            // An absolute path, a drive or ".." would leave the installation folder.
            log_.LogVerbose("refused: %s%s leaves the installation folder", e.PATH.c_str(), e.NAME.c_str());
            failed_ = true;
            win_.SetProgressPos(pos++);
            continue;
        }
        if (update::IsPublisherTarget(e)) {
            log_.LogVerbose("refused: %s%s is the publisher certificate, which an update never replaces", e.PATH.c_str(),
                            e.NAME.c_str());
            failed_ = true;
            win_.SetProgressPos(pos++);
            continue;
        }
        if (e.ACTION == "1" || e.ACTION == "3") {
            log_.LogVerbose("拷贝到目标目录的操作");
            const std::string src = update::TemporaryFileName(tempFolder, e), dst = e.PATH + e.NAME;
            log_.LogVerbose("szSrc==%s", src.c_str());
            log_.LogVerbose("szDst=%s", dst.c_str());
            auto md5 = update::FileMd5(src);
            auto listed = signed_.HashOf(e);
            if (!listed || *listed != e.HASH) {
                log_.LogVerbose("%s: not named by the signed list with this MD5, not copied", dst.c_str());
                failed_ = true;
            } else if (md5 && *md5 != e.HASH) {
                log_.LogVerbose("%s: MD5 differs from the list, not copied", src.c_str());
                failed_ = true;
            } else if (md5 && update::IsSignedEntry(e) && publisher_.Verify(src) != 0) {
                log_.LogVerbose("%s: signature does not verify, not copied", src.c_str());
                failed_ = true;
            } else {
                MakeFolders(e.PATH);
                CopyResult r = CopyEntry(e, src, dst);
                if (r == CopyResult::Copied) {
                    copied[i] = true;
                    // A program to run must be runnable here, whatever mode its download got.
                    if (e.ACTION == "3") MakeRunnable(dst);
                    // The signature travels with its file.
                    if (Exists(src + ".p7s") && !CopyFileA((src + ".p7s").c_str(), (dst + ".p7s").c_str(), FALSE)) {
                        log_.LogVerbose("%s.p7s not copied (error %u)", dst.c_str(), static_cast<unsigned>(GetLastError()));
                        failed_ = true;
                    }
                } else if (r == CopyResult::GivenUp) {
                    failed_ = true;
                } else if (!IsCopierEntry(e)) {
                    // Nothing to copy is fine only when the installed file is already the listed one.
                    auto installed = update::FileMd5(dst);
                    if (!installed || *installed != e.HASH) failed_ = true;
                }
            }
            if (e.ACTION == "3") {
                log_.LogVerbose("CString(it->m_action) == \"3\"");
                programs.push_back(&e);
            }
        } else if (e.ACTION == "2") {
            log_.LogVerbose("删除文件操作");
            DeleteFileA((e.PATH + e.NAME).c_str());
        }
        if (e.REG == "1") {
            log_.LogVerbose("注册控件");
            registerList.push_back(&e);
        } else if (e.REG == "2") {
            log_.LogVerbose("反注册控件");
            unregister.push_back(&e);
        }
        win_.SetProgressPos(pos++);
    }

    for (const UpdateFileItem* e : unregister) {
        // Unregistering loads the library too: one this run has just put in place is checked
        // like one to register; the installation's own files are not.
        if (copied[static_cast<size_t>(e - entries.data())] && !CheckBeforeUse(*e, "unregistered")) continue;
        log_.LogVerbose("先反注册控件");
        // By its path in the working folder: a bare name would be looked up elsewhere.
        update::RunAndWait("regsvr32 /s /u \"./" + e->PATH + e->NAME + "\"");
    }
    for (const UpdateFileItem* e : registerList) {
        if (!CheckBeforeUse(*e, "registered")) continue;
        log_.LogVerbose("再注册控件");
        update::RunAndWait("regsvr32 /s \"./" + e->PATH + e->NAME + "\"");
    }
    for (const UpdateFileItem* e : programs) {
        if (!CheckBeforeUse(*e, "run")) continue;
        // Started by its own path in the working folder, never looked up elsewhere.
        update::RunProgramAndWait("./" + e->PATH + e->NAME);
    }
    if (opt_.mode == "active") {
        log_.LogVerbose("主动模式完成之后会删除");
        DeleteFileA(opt_.listPath.c_str());
        DeleteFileA(update::SignedListOf(opt_.listPath).c_str());
        DeleteFileA((update::SignedListOf(opt_.listPath) + ".p7s").c_str());
    }
    shared_.SendEnd(failed_ ? WM_UPDATER_VORT_FAIL : WM_UPDATER_VORT_COPYOVER);
    log_.LogVerbose("PostMessage(HWND_BROADCAST, uVORT_RECV_MSG, WM_UPDATER_VORT_COPYOVER, TRUE);");
    win_.Post(WM_UPDATER_INFO, CMD_SUCCESS_PROMPT_QUIT);
    log_.LogVerbose("PostMessage(pThis->m_hWnd, WM_UPDATER_INFO, CMD_SUCCESS_PROMPT_QUIT, 0)");
    log_.LogVerbose("_copyThread return");
}

}  // namespace

CopyOptions ParseCommandLine(int argc, char** argv) {
    CopyOptions o;
    o.enoughArguments = argc >= 2;
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "n:w:s:")) != -1) {
        switch (c) {
        case 'n': o.id = Limit(optarg); break;
        case 'w': o.listPath = Limit(optarg); break;
        case 's': o.mode = Limit(optarg); break;
        default: break;
        }
    }
    return o;
}

DWORD DelayUnit() {
    const char* v = std::getenv("VORT_TEST_UPDCOPY_DELAY_MS");
    if (v != nullptr && *v != 0) return static_cast<DWORD>(std::strtoul(v, nullptr, 10));
    return 1000;
}

void CopyShared::SetStatus(const std::string& ansi) {
    // At most 259 bytes, never half of a double-byte character.
    size_t n = 0;
    while (n < ansi.size()) {
        size_t step = static_cast<unsigned char>(ansi[n]) >= 0x81 && n + 1 < ansi.size() ? 2 : 1;
        if (n + step > update::kMaxItemText) break;
        n += step;
    }
    std::lock_guard<vort::CriticalSection> hold(lock_);
    status_ = ansi.substr(0, n);
}

std::string CopyShared::Status() {
    std::lock_guard<vort::CriticalSection> hold(lock_);
    return status_;
}

bool CopyShared::SendEnd(WPARAM code) {
    if (ended_.exchange(true)) return false;
    update::BroadcastUpdater(code);
    return true;
}

void CopyThread(const CopyOptions& options, CopyShared& shared, CopyWindow& window, update::FileLogger& log) {
    Run(options, shared, window, log).Go();
}

void StartNoWait(const std::string& commandLine) {
    std::vector<std::string> args = vort::SplitCommandLine(commandLine);
    if (!args.empty() && (strcasecmp(args[0].c_str(), "taskkill") == 0 || strcasecmp(args[0].c_str(), "taskkill.exe") == 0)) {
        std::string name;
        for (size_t i = 1; i + 1 < args.size(); ++i)
            if (strcasecmp(args[i].c_str(), "/im") == 0) name = args[i + 1];
        if (!name.empty()) vort::Thread::RunDetached([name] { vort::TerminateProcessesByName(name); });
        return;
    }
    update::StartCommand(commandLine);
}

}  // namespace vort::updcopy
