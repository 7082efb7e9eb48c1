// The repair and update task queue. Every step runs on the GUI thread; the tasks end through the
// status codes that the programs they start broadcast, so a task whose program cannot be started
// fails at once instead of waiting for a code that never comes.
#include "keyclient/RepairQueue.h"

#include <wincrypt.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "cryptoClass/BuiltinCerts.h"
#include "update/common/FileLogger.h"
#include "update/common/SignedList.h"
#include "update/common/UpdateList.h"
#include "update/common/UpdaterVort.h"
#include "vort/MachineRoot.h"
#include "vort/win/Process.h"

namespace keyclient {

namespace {

// True for a folder as well as a file; when the attributes cannot be read, the path counts as
// absent.
bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

// What the page shows for one task: the item it belongs to, and the icons and texts for running,
// success and failure.
struct TaskTexts {
    int item;
    const char* runIcon;
    const char* runText;
    const char* runLog;
    const char* goodIcon;
    const char* goodText;
    const char* badText;
};

// Also the test for a valid task number: null for anything outside 1 to 4. Task and item numbers
// differ, for example task 2 reads kTexts[1] and appears at item 5.
const TaskTexts* TextsOf(int task) {
    static const TaskTexts kTexts[4] = {
        {1, "images/EnvIns/fileRepairing.gif", "下载客户端程序中!", "TASK_UPDATE_KEYCLIENT  下载客户端程序中",
         "images/EnvIns/File-safe.png", "基本文件修复完毕!", "基本文件修复失败!"},
        {5, "images/EnvIns/rootCertRepairing.gif", "下载根证书中...", "TASK_UPDATE_ROOTCERT 下载根证书中...",
         "images/EnvIns/Cert-safe.png", "根证书修复完毕!", "根证书修复失败!"},
        {4, "images/EnvIns/ocxReqairing.gif", "下载控件中...", "TASK_UPDATE_ACTIVEX 下载控件中...",
         "images/EnvIns/ocx-safe.png", "控件修复完毕!", "控件修复失败!"},
        {3, "images/EnvIns/driverRepairing.gif", "下载ukey驱动中...", "TASK_UPDATE_UKEYDRIVER 下载ukey驱动中...",
         "images/EnvIns/Driver-safe.png", "驱动修复完毕!", "驱动修复失败!"},
    };
    return task >= 1 && task <= 4 ? &kTexts[task - 1] : nullptr;
}

// The built-in certificates of the authority, as contexts for the time of one check.
struct BuiltinSet {
    std::vector<PCCERT_CONTEXT> certs;
    // A certificate that does not decode is left out, so it can vouch for nothing; the others
    // still count.
    BuiltinSet() {
        for (const vort::builtin::BuiltinCert* b :
             {&vort::builtin::VortPublicRootCert, &vort::builtin::VortPublicRootCert_2004_2029,
              &vort::builtin::VortNorsignPublicRootCert, &vort::builtin::VortTestPublicRootCert,
              &vort::builtin::ChinaPublicCert, &vort::builtin::VortKMCPublicCert})
            if (PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, b->data, static_cast<DWORD>(b->length)))
                certs.push_back(c);
    }
    ~BuiltinSet() {
        for (PCCERT_CONTEXT c : certs) CertFreeCertificateContext(c);
    }
    // A copy would hold the same contexts and free them a second time.
    BuiltinSet(const BuiltinSet&) = delete;
    BuiltinSet& operator=(const BuiltinSet&) = delete;

    // Equal to one of them, or issued (named and signed) by one.
    bool Vouches(PCCERT_CONTEXT cert) const {
        for (PCCERT_CONTEXT b : certs) {
            // The lengths are compared first, so std::equal cannot read past the end of the
            // shorter certificate.
            if (b->cbCertEncoded == cert->cbCertEncoded &&
                std::equal(b->pbCertEncoded, b->pbCertEncoded + b->cbCertEncoded, cert->pbCertEncoded))
                return true;
            // The matching name only picks the candidate issuer; the signature check then proves
            // that the built-in certificate's key signed this one. Only direct issue counts: a
            // certificate below an intermediate one is refused unless that intermediate is itself
            // built in.
            if (CertCompareCertificateName(X509_ASN_ENCODING, &b->pCertInfo->Subject, &cert->pCertInfo->Issuer) &&
                CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, cert->pbCertEncoded, cert->cbCertEncoded,
                                                &b->pCertInfo->SubjectPublicKeyInfo))
                return true;
        }
        return false;
    }
};

}  // namespace

// Returns the process handle, which the caller must close, or null when nothing was started; the
// reason is then in GetLastError.
HANDLE StartProgramWithArguments(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A command line that the program splits back into exactly these arguments: nothing inside
    // one of them (a blank, a quotation mark) can make another.
    std::string line = vort::JoinCommandLine(argv);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // argv[0] is passed as the program on its own, so Windows does not have to work out from the
    // command line where the program name ends.
    if (!CreateProcessA(argv[0].c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return nullptr;
    // The thread handle is not needed and would leak. If both fields held the same handle, closing
    // it would spoil the one returned.
    if (pi.hThread != nullptr && pi.hThread != pi.hProcess) CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Accepts a name with an optional port. "server-1:8080" splits into "server-1" and "8080" and
// passes; "server:" fails for its empty port and "server/x" for the slash. A second colon ends up
// in the port and fails as a non-digit.
bool RepairQueue::IsAcceptableHost(const std::string& host) {
    const size_t colon = host.find(':');
    const std::string name = host.substr(0, colon);
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '-') return false;
    if (colon == std::string::npos) return true;
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (unsigned char c : port)
        if (!std::isdigit(c)) return false;
    return true;
}

// The running task is the last element of taskQueue_, and new ones go just before it. With 1
// running, requests for 2 and then 3 give [2, 3, 1], so 3 runs next and 2 after it. A task that is
// already waiting or running is not added again.
void RepairQueue::request(int task) {
    if (TextsOf(task) == nullptr) return;
    if (std::find(taskQueue_.begin(), taskQueue_.end(), task) != taskQueue_.end()) return;
    if (taskQueue_.empty()) {
        taskQueue_.push_back(task);
        // Must come before taskRun: a task that cannot start fails inside that call, and
        // onTaskFailed enables the check again. Disabling it afterwards would leave it off with an
        // empty queue.
        host_.checkEnable(false);
        taskRun(task);
        return;
    }
    // After the running task, before the rest.
    taskQueue_.insert(taskQueue_.end() - 1, task);
}

void RepairQueue::requestAll(const std::vector<int>& tasks) {
    // Taken once before the loop. Asked again inside it, the first task added would look like a
    // running one, and the rest would be put in front of it.
    const bool idle = taskQueue_.empty();
    for (int task : tasks) {
        if (TextsOf(task) == nullptr || std::find(taskQueue_.begin(), taskQueue_.end(), task) != taskQueue_.end()) continue;
        if (idle)
            taskQueue_.push_back(task);
        else
            taskQueue_.insert(taskQueue_.end() - 1, task);
    }
    // Starts something only if the queue was idle and at least one task was accepted. {1, 2, 3}
    // gives the queue [1, 2, 3], so 3 runs first and 1 last.
    if (!idle || taskQueue_.empty()) return;
    host_.checkEnable(false);
    host_.log("点击按钮开始修复驱动!");
    taskRun(taskQueue_.back());
}

// True means only that the downloader has started; its result arrives later through onUpdaterMsg.
// On false the reason has been stored and the caller must end the task.
bool RepairQueue::runFetch(const char* listPath, const char* serverFolder, const char* savedList, const char* copyList) {
    // IsAcceptableHost would refuse these values too; testing them first gives the user the
    // message that no server is configured.
    if (updateHost_.empty() || updateHost_[0] == ':') {  // no server named (at most a port)
        failBecause("未配置升级服务器");
        return false;
    }
    if (!IsAcceptableHost(updateHost_)) {
        failBecause("升级服务器地址不可用: " + updateHost_);
        return false;
    }
    // One argument each: nothing of the host can reach the program as another option.
    if (host_.runCommandLine({"updfetch.exe", "-nvort", "-whttp://" + updateHost_ + listPath,
                            "-bhttp://" + updateHost_ + serverFolder, std::string("-t") + savedList,
                            std::string("-f") + copyList}))
        return true;
    failBecause("下载程序 updfetch.exe 无法启动");
    return false;
}

// Keeps the reason until onTaskFailed adds it to the text on the page, so it must be called before
// that.
void RepairQueue::failBecause(const std::string& utf8) {
    host_.log(utf8);
    failReason_ = utf8;
}

// task must be the last element of the queue, because the calls that end a task work on that
// element and not on this argument.
void RepairQueue::taskRun(int task) {
    const TaskTexts* t = TextsOf(task);
    if (t == nullptr) return;
    // A reason left from an earlier task would otherwise appear with this one's failure.
    failReason_.clear();
    host_.log("1步 TaskRun()函数 执行 下载程序   或   线程下载 ");
    // The list threads start before the page shows the task, the downloader after.
    if (task == TASK_UPDATE_UKEYDRIVER) host_.startDriverListThread();
    if (task == TASK_UPDATE_ACTIVEX) host_.startControlListThread();
    if (task == TASK_UPDATE_ROOTCERT) rootCopyPending_ = false;
    host_.showIcon(t->item, t->runIcon);
    host_.showText(t->item, t->runText);
    host_.log(std::string("TaskRun() :") + t->runLog);
    // Stays true for the driver and control tasks, whose list threads were started above and
    // report no start failure here.
    bool started = true;
    if (task == TASK_UPDATE_KEYCLIENT)
        started = runFetch("/keyclient/keyclientFileList.xml", "/keyclient/", "files/keyclientFileList.xml",
                           "update/vortmain.xml");
    if (task == TASK_UPDATE_ROOTCERT)
        started = runFetch("/Cert/keyclientCert.xml", "/cert/", "cert/cert.xml", "update/vortcert.xml");
    // onTaskFailed removes this task and calls taskRun for the next. The calls may nest, but each
    // removes one task, so they end with the queue.
    if (!started) onTaskFailed();
}

// Drives the queue by the broadcast codes. Codes that advance or end a task are ignored when none
// is running, since a broadcast can also arrive when this queue has started nothing.
void RepairQueue::onUpdaterMsg(WPARAM code) {
    switch (code) {
    case WM_UPDATER_VORT_PROMPT_OVERWRITE:
        if (!running()) return;
        host_.log("2步 OnUpdaterMsg():WM_UPDATER_VORT_PROMPT_OVERWRITE 下载完成,开始执行update拷贝动作");
        taskDown(runningTask());
        break;
    case WM_UPDATER_VORT_FAIL:
        if (running()) onTaskFailed();
        break;
    case WM_UPDATER_VORT_COPYOVER:
        if (!running()) return;
        host_.log("OnUpdaterMsg():WM_UPDATER_VORT_COPYOVER 此步修复完毕，执行修修复列表下一个任务!");
        // Root certificates need two stages: the end of the copying is not yet the end of the
        // task. For other tasks this code means success.
        if (runningTask() == TASK_UPDATE_ROOTCERT && rootCopyPending_) {
            // The copier has put the certificates in place: they are installed now, and the task
            // succeeds only when every one of them was added.
            rootCopyPending_ = false;
            endRootTask(installRootCertificates("update/vortcert.xml"));
            return;
        }
        onTaskSucceeded();
        break;
    case WM_UPDATER_VORT_SUCCESS:
        if (!running()) return;
        host_.showText(1, "目前已经是最新版本了!");
        host_.log("OnUpdaterMsg() WM_UPDATER_VORT_SUCCESS  目前已经是最新版本了!");
        // Even with nothing new to download, taskDown decides the outcome: the client task ends
        // well if there is no copy list, while the root task still installs the certificates
        // already present.
        taskDown(runningTask());
        break;
    case WM_UPDATER_VORT_RETRY:
        host_.showMessage("请稍后尝试更新或者修复");
        break;
    case WM_UPDATER_VORT_DRIVER_LIST:
        if (runningTask() == TASK_UPDATE_UKEYDRIVER) host_.startDriverListThread();
        break;
    case WM_UPDATER_VORT_DRIVER_MISSING:
        // With an older driver present the new one is not installed from here; taskDown has the
        // old one removed first.
        if (runningTask() != TASK_UPDATE_UKEYDRIVER || oldDriver) return;
        host_.inform("驱动问题", "驱动未安装，现在安装驱动程序!");
        if (!handOffToCopier("update/vortdriver.xml", false)) onTaskFailed();
        break;
    default:
        break;
    }
}

// The step after a download. Where it starts the copier or the removal of an old driver, the task
// stays in the queue until a later code ends it.
void RepairQueue::taskDown(int task) {
    switch (task) {
    case TASK_UPDATE_KEYCLIENT:
        // No copy list means there is nothing to replace, so the task counts as done without
        // asking the user to leave.
        if (!Exists("update/vortmain.xml")) {
            onTaskSucceeded();
            host_.showGood(1);
            return;
        }
        host_.log("2步 TaskDown():TASK_UPDATE_KEYCLIENT 下载完成,开始执行update拷贝动作");
        host_.showText(1, "文件下载完毕!");
        if (host_.askYesNo("是否退出本客户端完成系统更新")) {
            // The copier is started before the client quits, so if it cannot start, the client is
            // still there to show the failure.
            if (!handOffToCopier("update/vortmain.xml", true)) {
                onTaskFailed();
                endTaskQueue();
                return;
            }
            endTaskQueue();
            host_.quit();
            return;
        }
        host_.showText(1, "更新动作被用户终止!");
        // Refusing the update also drops the tasks still waiting, not just this one.
        endTaskQueue();
        return;
    case TASK_UPDATE_UKEYDRIVER:
        host_.log("2步 TaskDown():TASK_UPDATE_UKEYDRIVER 下载线程完成,不执行拷贝(下载程序会执行拷贝)，直接开始安装update/vortdriver.xml");
        host_.showText(3, "驱动下载完毕，开始安装！");
        if (oldDriver) {
            host_.log("有老驱动,卸载老驱动!");
            host_.removeOldDriver();
            return;
        }
        host_.log("机器上没有驱动无需卸载,直接安装驱动!");
        if (!handOffToCopier("update/vortdriver.xml", false)) onTaskFailed();
        return;
    case TASK_UPDATE_ACTIVEX:
        host_.log("2步 TaskDown():TASK_UPDATE_ACTIVEX 下载线程完成,不执行拷贝(下载程序会执行拷贝),直接开始安装update/vortactivex.xm，开始执行安装ocx大包动作");
        host_.showText(4, "开始安装ocx插件包...");
        if (!handOffToCopier("update/vortactivex.xml", false)) onTaskFailed();
        return;
    case TASK_UPDATE_ROOTCERT:
        host_.log("2步 TaskDown():TASK_UPDATE_ROOTCERT 下载完成,开始执行安装rootCert动作");
        host_.showText(5, "下载完成,开始安装根证书");
        // This is the server list that runFetch had saved. Without it neither way of installing
        // below has anything to go by.
        if (!Exists("cert/cert.xml")) {
            host_.showMessage("无法完成更新证书");
            onTaskFailed();
            return;
        }
        if (!Exists("update/vortcert.xml")) {
            // Nothing to copy (the downloader found the certificates current): those its signed
            // list names are installed as they lie, each only with the listed MD5.
            endRootTask(installCurrentRootCertificates("cert/cert.xml"));
            return;
        }
        DeleteFileA("Cert\\VortRoot.cer");
        host_.showText(5, "开始安装根证书...");
        if (!handOffToCopier("update/vortcert.xml", false)) {
            onTaskFailed();
            return;
        }
        // Set only once the copier has started; the next copy-over code is then taken as its end
        // and leads to the installation.
        rootCopyPending_ = true;
        return;
    default:
        return;
    }
}

// Shared ending for both ways of installing: straight from taskDown when nothing had to be copied,
// or from onUpdaterMsg after the copier.
void RepairQueue::endRootTask(bool installed) {
    if (!installed) {
        onTaskFailed();
        return;
    }
    host_.showText(5, "根证书安装完成");
    onTaskSucceeded();
}

void RepairQueue::onTaskSucceeded() {
    if (taskQueue_.empty()) return;
    const TaskTexts* t = TextsOf(taskQueue_.back());
    host_.showIcon(t->item, t->goodIcon);
    host_.showText(t->item, t->goodText);
    // Only the first success of the client task blanks the text of item 1; later ones keep the
    // normal success text.
    if (taskQueue_.back() == TASK_UPDATE_KEYCLIENT && firstFileSuccess) {
        firstFileSuccess = false;
        host_.showText(1, " ");
    }
    // Removed before the next task starts, because taskRun and the calls that end a task take the
    // last element as the running one.
    taskQueue_.pop_back();
    if (!taskQueue_.empty()) {
        taskRun(taskQueue_.back());
        return;
    }
    // Reached only when the last task in the queue succeeded. If the last one fails, onTaskFailed
    // enables the check without running it.
    host_.runFullCheck();
    host_.checkEnable(true);
}

// A failure ends only the running task; those waiting still run. An empty queue is ignored, so a
// late failure code does no harm.
void RepairQueue::onTaskFailed() {
    if (taskQueue_.empty()) return;
    const TaskTexts* t = TextsOf(taskQueue_.back());
    host_.showWarning(t->item);
    std::string text = t->badText;
    // The general text comes first and the stored reason follows after a blank. A failure reported
    // by another program's code has no stored reason and shows the general text alone.
    if (!failReason_.empty()) text += " " + failReason_;
    failReason_.clear();
    host_.showText(t->item, text);
    // Otherwise a copy-over code in a later root task could be taken for the end of the copying
    // that failed here.
    rootCopyPending_ = false;
    taskQueue_.pop_back();
    if (!taskQueue_.empty()) {
        taskRun(taskQueue_.back());
        return;
    }
    host_.checkEnable(true);
}

// Drops the running task and all waiting ones without a success or failure text and without a full
// check.
void RepairQueue::endTaskQueue() {
    taskQueue_.clear();
    rootCopyPending_ = false;
    host_.checkEnable(true);
}

// True says only that the copier was started; the end of its work comes as a code to onUpdaterMsg.
// active chooses between "-sactive", used for the client's own update, and "-ssilent".
bool RepairQueue::handOffToCopier(const std::string& copyList, bool active) {
    vort::update::FileLogger log(vort::update::FileLogger::Variant::Keyclient, "EnvIns");
    const std::string copier = vort::update::PlaceNewCopier(copyList, log);
    return host_.runCommandLine({copier, "-nvort", "-w" + copyList, active ? "-sactive" : "-ssilent"});
}

// Installs one DER certificate in the machine's Root store, and only if a built-in certificate
// vouches for it. True means that it is now in the store; a missing file, a failed decode or a
// refused store gives false.
bool RepairQueue::addRootCertificate(const std::string& path) {
    std::ifstream in(vort::MapPath(path), std::ios::binary);
    if (!in) return false;
    // At most 2048 bytes are read. A longer certificate is cut off, does not decode and is
    // therefore not installed.
    std::string der(2048, '\0');
    in.read(der.data(), static_cast<std::streamsize>(der.size()));
    der.resize(static_cast<size_t>(in.gcount()));
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                       static_cast<DWORD>(der.size()));
    if (cert == nullptr) {
        OutputDebugStringA(("root certificate does not decode: " + path).c_str());
        return false;
    }
    bool added = false;
    // Decided before the store is opened. The temporary set frees its contexts as soon as the
    // condition has been evaluated.
    if (!BuiltinSet().Vouches(cert)) {
        OutputDebugStringA(("root certificate not vouched for by a built-in one: " + path).c_str());
    } else if (HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root")) {
        // Replacing lets a repeated repair succeed when the certificate is already there. Writing
        // to the machine's store needs administrator rights; without them the result is false.
        added = CertAddCertificateContextToStore(root, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
        OutputDebugStringA(added ? "root certificate added" : "root certificate not added");
        CertCloseStore(root, 0);
    }
    // The store holds its own copy, so this context is released whether or not the certificate was
    // added.
    CertFreeCertificateContext(cert);
    return added;
}

namespace {

// Adds the certificate of every entry (PATH + NAME) that passes `take`; true when there was at
// least one entry and every one was added.
bool AddEntries(const std::vector<vort::update::UpdateFileItem>& entries,
                const std::function<bool(const vort::update::UpdateFileItem&, const std::string&)>& take) {
    // An empty list starts as false: a repair that installed nothing must not be reported as a
    // success.
    bool all = !entries.empty();
    for (const vort::update::UpdateFileItem& entry : entries) {
        const std::string file = vort::update::LocalFileOf(entry);
        // The order matters: addRootCertificate runs only after both other tests have passed. An
        // entry that fails spoils the overall result, but the remaining ones are still tried.
        if (!vort::update::IsAcceptableEntry(entry) || !take(entry, file) || !RepairQueue::addRootCertificate(file))
            all = false;
    }
    return all;
}

}  // namespace

// Used when nothing was copied. The MD5 values come from the list itself, so the list must pass
// its signature check before an entry is used.
bool RepairQueue::installCurrentRootCertificates(const std::string& serverList) {
    const vort::update::Publisher publisher;
    const vort::update::SignedList list = vort::update::ReadSignedList(serverList, publisher);
    if (!list.ok()) return false;
    return AddEntries(list.list.entries, [](const vort::update::UpdateFileItem& entry, const std::string& file) {
        const std::optional<std::string> md5 = vort::update::FileMd5(file);
        // A file that cannot be read yields no MD5 and is refused. The comparison is exact,
        // including the case of the letters.
        return md5 && *md5 == entry.HASH;
    });
}

// Used after the copier has finished. No MD5 is compared here; each certificate still has to pass
// the check against the built-in ones in addRootCertificate.
bool RepairQueue::installRootCertificates(const std::string& copyList) {
    const vort::update::ServerList list = vort::update::ReadServerList(copyList);
    if (!list.ok) return false;
    return AddEntries(list.entries, [](const vort::update::UpdateFileItem&, const std::string&) { return true; });
}

}  // namespace keyclient
