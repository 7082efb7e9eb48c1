// The downloader's worker. Texts for the window are UTF-8 (it is a Qt program); the debugger
// output gets the system code page.
#include "update/updfetch/DownloadMgr.h"

#include <windows.h>

#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "update/common/FileLogger.h"
#include "update/common/SignedList.h"
#include "update/common/UpdateList.h"
#include "update/common/UpdaterVort.h"
#include "update/updfetch/HttpDownload.h"
#include "vort/MachineRoot.h"

#ifndef VORT_UPDFETCH_DEFAULT_SERVER
#define VORT_UPDFETCH_DEFAULT_SERVER "http://127.0.0.1/"
#endif

namespace vort::updfetch {
namespace {

using update::UpdateFileItem;

constexpr int kAttempts = 4;

void Debug(const std::string& utf8) {
    std::vector<WCHAR> wide(utf8.size() + 1);
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    std::vector<char> ansi(utf8.size() * 2 + 2);
    if (n > 0 && WideCharToMultiByte(CP_ACP, 0, wide.data(), -1, ansi.data(), static_cast<int>(ansi.size()), nullptr,
                                     nullptr) > 0)
        OutputDebugStringA(ansi.data());
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(vort::MapPath(path).c_str(), &st) == 0;
}

void MakeFolder(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(vort::MapPath(path), ec);
}

void Remove(const std::string& path) { std::remove(vort::MapPath(path).c_str()); }

std::string Limit(const char* v) {
    std::string s = v ? v : "";
    if (s.size() > update::kMaxItemText) s.resize(update::kMaxItemText);
    return s;
}

// Largest file downloaded when the list gives no SIZE: HKLM\SOFTWARE\Vort\Update
// "MaxDownloadBytes" (REG_DWORD), 512 MiB by default.
uint64_t MaxDownloadBytes() {
    DWORD value = 512u << 20, size = sizeof value, type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Update", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD v = 0;
        if (RegQueryValueExA(key, "MaxDownloadBytes", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof v)
            value = v;
        RegCloseKey(key);
    }
    return value;
}

// The signature's URL: ".p7s" after the path, before any query.
std::string SignatureUrl(const std::string& url) {
    size_t at = url.find_first_of("?#");
    return at == std::string::npos ? url + ".p7s" : url.substr(0, at) + ".p7s" + url.substr(at);
}

// A list copied whole (lists are bounded, so it is read at once); a link at the target is
// replaced, never written through.
bool CopyWhole(const std::string& from, const std::string& to) {
    std::ifstream in(vort::MapPath(from), std::ios::binary);
    if (!in) return false;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !in.bad() && update::WriteWholeFile(to, bytes);
}

struct Entry {
    UpdateFileItem item;
    int status = 0;  // 2 current, 3 needs download
    DownloadTask task;
};

}  // namespace

DownloadMgr& Settings() {
    static DownloadMgr s;
    return s;
}

bool IsUrl(const std::string& listSource) {
    std::string up = listSource;
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return up.find("HTTP:") != std::string::npos;
}

void ParseCommandLine(int argc, char** argv, DownloadMgr& s) {
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "n:w:b:t:f:s:")) != -1) {
        switch (c) {
        case 'n': s.tempFolder = "./Update/" + Limit(optarg); break;
        case 'w': s.listSource = Limit(optarg); break;
        case 'b': s.serverUrl = Limit(optarg); break;
        case 't': s.localListPath = Limit(optarg); break;
        case 'f': s.copyListPath = Limit(optarg); break;
        case 's': s.sValue = Limit(optarg); break;
        default: break;
        }
    }
}

int RunWorker(DownloadMgr& s, const std::function<void(int, const std::string&)>& post) {
    // The reasons a run fails go to the daily log of the installation (the working folder).
    update::FileLogger log(update::FileLogger::Variant::Keyclient, "updfetch.exe", std::string(), ".");
    // Read once, before anything is fetched: nothing this run brings can change whom it trusts.
    const update::Publisher publisher;
    auto fail = [&](const char* text) {
        post(kInfoStatus, text);
        update::BroadcastUpdater(WM_UPDATER_VORT_FAIL);
        post(kInfoClose, "");
        return -1;
    };
    const char* const listError = "更新文件列表有错误 ，可能服务器繁忙，请几分钟之后再次运行进行尝试";
    MakeFolder(s.tempFolder);
    std::string listPath = s.listSource;
    update::SignedList signedList;
    if (IsUrl(s.listSource)) {
        post(kInfoStatus, "获取完整更新文件列表");
        // Without -t the list is kept in the temporary folder.
        std::string local = s.localListPath.empty() ? s.tempFolder + "/serverlist.xml" : s.localListPath;
        // Fetched beside its place with its signature, and put in place only once it verified:
        // a refused list never replaces the one the installation has.
        const std::string fresh = local + ".new";
        if (!FetchDocument(s.listSource, fresh, 5, 2000, update::kMaxListBytes)) {
            Remove(fresh);
            log.LogError("list %s: not fetched (no answer, an error, cut short or longer than %zu bytes)",
                         s.listSource.c_str(), update::kMaxListBytes);
            return fail(listError);
        }
        if (!FetchDocument(SignatureUrl(s.listSource), fresh + ".p7s", 1, 0, update::kMaxListBytes)) Remove(fresh + ".p7s");
        signedList = update::ReadSignedList(fresh, publisher);
        if (!signedList.ok()) {
            Remove(fresh);
            Remove(fresh + ".p7s");
            log.LogError("list %s refused: %s", s.listSource.c_str(), signedList.Reason().c_str());
            return fail(listError);
        }
        if (std::rename(vort::MapPath(fresh).c_str(), vort::MapPath(local).c_str()) != 0 ||
            std::rename(vort::MapPath(fresh + ".p7s").c_str(), vort::MapPath(local + ".p7s").c_str()) != 0) {
            log.LogError("list %s: not kept as %s", s.listSource.c_str(), local.c_str());
            return fail(listError);
        }
        listPath = local;
    }
    post(kInfoDrop, "获取完整更新文件列表 完成");
    if (listPath.empty()) return -2;
    if (!IsUrl(s.listSource)) {
        // A local list is taken in place, with its signature beside it.
        signedList = update::ReadSignedList(listPath, publisher);
        if (!signedList.ok()) {
            log.LogError("list %s refused: %s", listPath.c_str(), signedList.Reason().c_str());
            return fail(listError);
        }
    }
    update::BroadcastUpdater(WM_UPDATER_VORT_LIST_READY);

    const update::ServerList& list = signedList.list;
    std::string id = list.Attribute("id");
    // An id that would lead out of the Update folder is ignored.
    if (!id.empty() && update::IsContainedPath(id) && id.size() <= update::kMaxItemText) {
        s.tempFolder = "./Update/" + id;
        MakeFolder(s.tempFolder);
    }
    std::string server = list.Attribute("base");
    if (server.empty()) server = s.serverUrl;
    if (server.empty()) {
        char buf[260] = {0};
        GetPrivateProfileStringA("HTTPSDOWNLOAD", "SERVER", "", buf, sizeof buf, "./update.ini");
        server = buf;
    }
    if (server.empty()) server = VORT_UPDFETCH_DEFAULT_SERVER;

    const uint64_t defaultBound = MaxDownloadBytes();
    std::vector<std::unique_ptr<Entry>> entries;
    for (const UpdateFileItem& li : list.entries) {
        auto e = std::make_unique<Entry>();
        e->item = li;
        e->item.REG.clear();
        e->item.TYPE.clear();
        e->task.name = li.NAME;
        e->task.urlPath = update::UrlPathOf(li);
        e->task.tempFolder = s.tempFolder;
        e->task.path = li.PATH;
        e->task.serverUrl = server;
        entries.push_back(std::move(e));
    }

    // The temporary file is what the signed list names, and what the chain runs or registers
    // carries its own valid signature too.
    auto tempMatches = [&](const UpdateFileItem& item, const std::string& temp) {
        auto md5 = update::FileMd5(temp);
        return md5 && *md5 == item.HASH && (!update::IsSignedEntry(item) || publisher.Verify(temp) == 0);
    };
    auto attempt = [&](Entry& e, const UpdateFileItem& listed) {
        const std::string who = e.item.PATH + e.item.NAME;
        const std::string temp = update::TemporaryFileName(s.tempFolder, e.item);
        post(kInfoStatus, "正在下载 " + who + " ");
        Download(e.task);
        // The signature travels beside its file.
        FetchDocument(server + e.task.urlPath + e.item.NAME + ".p7s", temp + ".p7s", 1, 0, update::kMaxListBytes);
        post(kInfoDrop, "下载完毕 " + who + " ");
        if (tempMatches(listed, temp)) return true;
        log.LogError("%s: download not taken (%s)", who.c_str(),
                     !e.task.completed ? "incomplete or past its size bound" : "MD5 or signature does not verify");
        Remove(temp);
        Remove(temp + ".p7s");
        return false;
    };

    bool needed = false, failed = false;
    std::vector<UpdateFileItem> copyList;
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry& e = *entries[i];
        const UpdateFileItem& listed = list.entries[i];  // with REG, for the signature rule
        const std::string who = e.item.PATH + e.item.NAME;
        const std::optional<uint64_t> bound = update::SizeBound(e.item, defaultBound);
        if (!update::IsAcceptableEntry(e.item) || !bound) {
            // A path that leaves the installation, or a value too long or not a size: the entry fails.
            log.LogError("%s refused: leaves the installation folder or holds a value too long or not a size", who.c_str());
            post(kInfoDrop, "下载失败 " + who + " ，继续尝试更新");
            failed = true;
            continue;
        }
        if (update::IsPublisherTarget(e.item)) {
            // The trust root comes with the installation, never with an update.
            log.LogError("%s refused: an update never replaces the publisher certificate", who.c_str());
            post(kInfoDrop, "下载失败 " + who + " ，继续尝试更新");
            failed = true;
            continue;
        }
        e.task.maxBytes = *bound;
        const std::string temp = update::TemporaryFileName(s.tempFolder, e.item);
        bool stop = false;
        for (int failures = 0;;) {
            // The installed file where the copier puts it.
            const std::string installed = update::InstalledFileOf(e.item);
            const bool exists = Exists(installed);
            if (exists) {
                auto md5 = update::FileMd5(installed);
                if (e.item.HASH.empty() || (md5 && *md5 == e.item.HASH)) {
                    e.status = 2;
                    break;
                }
            }
            needed = true;
            e.status = 3;
            if ((Exists(temp) && tempMatches(listed, temp)) || attempt(e, listed)) {
                copyList.push_back(e.item);
                break;
            }
            if (++failures == kAttempts) {
                failed = true;
                if (exists) {
                    post(kInfoDrop, "下载失败 " + who + " ，请关闭后重新运行vort客户端以继续尝试更新");
                    stop = true;  // later entries are not looked at
                }
                break;
            }
            post(kInfoDrop, "下载失败 " + who + " ，继续尝试更新");
            if (!exists) Remove(temp);
        }
        if (stop) break;
    }

    int result = failed ? -1 : (needed ? 1 : 0);
    Debug("nStatusCode is: " + std::to_string(result));
    if (result == 1) {
        Debug("更新成功 GetCopyXml()");
        // The signed list goes beside the copy list first: the copier and the launcher check
        // every file against it.
        const std::string kept = update::SignedListOf(s.copyListPath);
        if (s.copyListPath.empty() || !CopyWhole(listPath, kept) || !CopyWhole(listPath + ".p7s", kept + ".p7s") ||
            !update::WriteCopyList(s.copyListPath, copyList)) {
            log.LogError("copy list %s or its signed list not written", s.copyListPath.c_str());
            fail("缓存更新文件有错误 ，可能服务器繁忙，请几分钟之后再次运行进行尝试");
            return -1;
        }
        post(kInfoStatus, "缓存更新文件成功 ，vort客户端需要关闭来更新文件");
        update::BroadcastUpdater(WM_UPDATER_VORT_PROMPT_OVERWRITE);
        post(kInfoClose, "");
    } else if (result == -1) {
        fail("缓存更新文件有错误 ，可能服务器繁忙，请几分钟之后再次运行进行尝试");
    } else {
        post(kInfoStatus, "已经是最新版本，不需要进行升级");
        update::BroadcastUpdater(WM_UPDATER_VORT_SUCCESS);
        post(kInfoClose, "");
    }
    return result;
}

}  // namespace vort::updfetch

extern "C" void DownloadMgr_SetSoftTempDownPath(const char* id) {
    if (id != nullptr && *id != 0) vort::updfetch::Settings().tempFolder = std::string("./Update/") + id;
}
