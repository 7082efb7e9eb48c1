// The downloader's worker. Texts for the window are UTF-8 (it is a Qt program); the debugger
// output gets the system code page.
#include "update/updfetch/DownloadMgr.h"

#include <windows.h>
#include <wintrust.h>

#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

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
    auto fail = [&](const char* text) {
        post(kInfoStatus, text);
        update::BroadcastUpdater(WM_UPDATER_VORT_FAIL);
        post(kInfoClose, "");
        return -1;
    };
    MakeFolder(s.tempFolder);
    std::string listPath = s.listSource;
    if (IsUrl(s.listSource)) {
        post(kInfoStatus, "获取完整更新文件列表");
        // Without -t the list is kept in the temporary folder.
        std::string local = s.localListPath.empty() ? s.tempFolder + "/serverlist.xml" : s.localListPath;
        if (!FetchDocument(s.listSource, local))
            return fail("更新文件列表有错误 ，可能服务器繁忙，请几分钟之后再次运行进行尝试");
        listPath = local;
    }
    post(kInfoDrop, "获取完整更新文件列表 完成");
    if (listPath.empty()) return -2;
    update::BroadcastUpdater(WM_UPDATER_VORT_LIST_READY);

    update::ServerList list = update::ReadServerList(listPath);
    // A list that cannot be read is a failure, not "nothing to do".
    if (!list.ok) return fail("更新文件列表有错误 ，可能服务器繁忙，请几分钟之后再次运行进行尝试");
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

    std::vector<std::unique_ptr<Entry>> entries;
    for (const UpdateFileItem& li : list.entries) {
        auto e = std::make_unique<Entry>();
        e->item.NAME = li.NAME;
        e->item.URLPATH = li.URLPATH;
        e->item.ACTION = li.ACTION;
        e->item.PATH = li.PATH;
        e->item.HASH = li.HASH;
        e->task.name = li.NAME;
        e->task.urlPath = update::UrlPathOf(li);
        e->task.tempFolder = s.tempFolder;
        e->task.path = li.PATH;
        e->task.serverUrl = server;
        entries.push_back(std::move(e));
    }

    auto signatureOk = [](const std::string& temp) { return vort::VerifyFileSignature(vort::MapPath(temp).c_str()) == 0; };
    // The temporary file is what the list names (and, for a program to run, carries a valid signature).
    auto tempMatches = [&](const Entry& e, const std::string& temp) {
        auto md5 = update::FileMd5(temp);
        return md5 && *md5 == e.item.HASH && (e.item.ACTION != "3" || signatureOk(temp));
    };
    auto attempt = [&](Entry& e) {
        const std::string who = e.item.PATH + e.item.NAME;
        const std::string temp = update::TemporaryFileName(s.tempFolder, e.item);
        post(kInfoStatus, "正在下载 " + who + " ");
        Download(e.task);
        // The signature travels beside its file.
        FetchDocument(server + e.task.urlPath + e.item.NAME + ".p7s", temp + ".p7s", 1, 0);
        post(kInfoDrop, "下载完毕 " + who + " ");
        if (tempMatches(e, temp)) return true;
        Remove(temp);
        Remove(temp + ".p7s");
        return false;
    };

    bool needed = false, failed = false;
    std::vector<UpdateFileItem> copyList;
    for (auto& ep : entries) {
        Entry& e = *ep;
        const std::string who = e.item.PATH + e.item.NAME;
        if (!update::IsAcceptableEntry(e.item)) {
            // A path that leaves the installation, or a value too long: the entry fails.
            post(kInfoDrop, "下载失败 " + who + " ，继续尝试更新");
            failed = true;
            continue;
        }
        const std::string temp = update::TemporaryFileName(s.tempFolder, e.item);
        bool stop = false;
        for (int failures = 0;;) {
            const bool exists = Exists(update::LocalFileOf(e.item));
            if (exists) {
                auto md5 = update::FileMd5(update::LocalFileOf(e.item));
                if (e.item.HASH.empty() || (md5 && *md5 == e.item.HASH)) {
                    e.status = 2;
                    break;
                }
            }
            needed = true;
            e.status = 3;
            if ((Exists(temp) && tempMatches(e, temp)) || attempt(e)) {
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
        if (!update::WriteCopyList(s.copyListPath, copyList)) {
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
