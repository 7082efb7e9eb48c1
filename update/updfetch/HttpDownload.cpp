// HTTP/1.0 GET requests over WinINet for the update list and the update files.
//
// Deliberate differences from a naive transfer: no credentials are sent to the server; a 200
// answer to a resumed request restarts the temporary file instead of appending the whole file
// after the partial data; only 200, 206 and 416 are accepted for a file; and a body that ends
// before its announced length fails the download (and a list fetch) instead of passing as whole.
#include "update/updfetch/HttpDownload.h"

#include <wininet.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "update/common/UpdateList.h"
#include "vort/MachineRoot.h"

namespace vort::updfetch {
namespace {

constexpr DWORD kTimeoutMs = 15000;
constexpr char kContentType[] = "Content-Type: application/x-www-form-urlencoded\r\n";

std::string LocalTimeText() {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

// One open request; every handle it opened is closed with it.
struct Request {
    HINTERNET session = nullptr, connection = nullptr, request = nullptr;
    int status = -1;
    std::optional<uint64_t> contentLength;
    ~Request() {
        if (request) InternetCloseHandle(request);
        if (connection) InternetCloseHandle(connection);
        if (session) InternetCloseHandle(session);
    }
};

// Sends GET for url with the extra headers; false when a handle cannot be opened or the request
// cannot be sent. The query part of the URL is not sent.
bool Send(const std::string& url, const std::string& extraHeaders, Request& r) {
    char host[1000] = {0}, path[1000] = {0}, extra[1000] = {0};
    URL_COMPONENTSA uc{};
    uc.dwStructSize = sizeof uc;
    uc.lpszHostName = host;
    uc.dwHostNameLength = sizeof host;
    uc.lpszUrlPath = path;
    uc.dwUrlPathLength = sizeof path;
    uc.lpszExtraInfo = extra;
    uc.dwExtraInfoLength = sizeof extra;
    if (!InternetCrackUrlA(url.c_str(), 0, 0, &uc)) return false;

    r.session = InternetOpenA("Mozilla/4.0", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (r.session == nullptr) return false;
    DWORD timeout = kTimeoutMs;
    InternetSetOptionA(r.session, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
    // No credentials: the update server asks for none, and none should travel in the clear.
    r.connection = InternetConnectA(r.session, host, uc.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (r.connection == nullptr) return false;
    InternetSetOptionA(r.connection, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    InternetSetOptionA(r.connection, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
    const DWORD flags =
        INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_COOKIES;
    r.request = HttpOpenRequestA(r.connection, "GET", path, "HTTP/1.0", "", nullptr, flags, 0);
    if (r.request == nullptr) return false;
    std::string headers = std::string(kContentType) + extraHeaders;
    if (!HttpSendRequestA(r.request, headers.c_str(), static_cast<DWORD>(headers.size()), nullptr, 0)) return false;
    char text[32] = {0};
    DWORD len = sizeof text;
    if (HttpQueryInfoA(r.request, HTTP_QUERY_STATUS_CODE, text, &len, nullptr)) r.status = atoi(text);
    DWORD value = 0;
    len = sizeof value;
    if (HttpQueryInfoA(r.request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &value, &len, nullptr))
        r.contentLength = value;
    return true;
}

}  // namespace

bool FetchDocument(const std::string& url, const std::string& localPath, int tries, int pauseMs, uint64_t maxBytes) {
    for (int t = 0; t < tries; ++t) {
        if (t > 0) usleep(static_cast<useconds_t>(pauseMs) * 1000);
        Request r;
        if (!Send(url, std::string(), r) || r.status != 200) continue;
        if (r.contentLength && *r.contentLength > maxBytes) continue;  // announced past the bound
        std::string body;
        char buf[4095];
        bool readOk = true;
        for (;;) {
            DWORD got = 0;
            if (!InternetReadFile(r.request, buf, sizeof buf, &got)) {
                readOk = false;
                break;
            }
            if (got == 0) break;
            if (body.size() + got > maxBytes) {
                readOk = false;  // past the bound: the rest is not read
                break;
            }
            body.append(buf, got);
        }
        if (!readOk || (r.contentLength && body.size() < *r.contentLength)) continue;  // cut short
        return update::WriteWholeFile(localPath, body);
    }
    return false;
}

// The temporary file, for appending (or, truncate, started again). A link of its name is removed
// and a file of its own made instead, so that a download never writes through a link.
FILE* OpenTemporary(const std::string& file, bool truncate) {
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    int fd = ::open(file.c_str(), flags, 0644);
    if (fd < 0 && errno == ELOOP && ::unlink(file.c_str()) == 0) fd = ::open(file.c_str(), flags, 0644);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, truncate ? "wb" : "ab");
    if (f == nullptr) ::close(fd);
    return f;
}

int Download(DownloadTask& task) {
    task.state = kTaskRunning;
    task.threadState = kThreadRunning;
    task.completed = false;
    int result = 0;
    update::UpdateFileItem item;
    item.NAME = task.name;
    item.PATH = task.path;
    const std::string url = task.serverUrl + task.urlPath + task.name;
    const std::string file = vort::MapPath(update::TemporaryFileName(task.tempFolder, item));
    FILE* f = OpenTemporary(file, false);
    if (f == nullptr) {
        task.endTime = LocalTimeText();
        task.state = kTaskFinished;
        task.threadState = kThreadEnded;
        return 0;
    }
    std::fseek(f, 0, SEEK_END);
    uint64_t offset = static_cast<uint64_t>(std::ftell(f));
    task.bytesPresent = task.totalSize = offset;
    char range[64];
    std::snprintf(range, sizeof range, "Range: bytes=%llu-\r\n", static_cast<unsigned long long>(offset));
    Request r;
    if (!Send(url, range, r)) {
        task.state = kTaskInterrupted;
    } else if (r.status == 416) {
        // The temporary file already holds the whole file.
        task.state = kTaskFinished;
        task.totalSize = task.bytesPresent;
        result = 1;
    } else if (r.status != 200 && r.status != 206) {
        task.state = kTaskRefused;
        task.totalSize = 0;
    } else if (r.contentLength && *r.contentLength + (r.status == 200 ? 0 : offset) > task.maxBytes) {
        task.state = kTaskInterrupted;  // announced past the bound: nothing is written
    } else {
        if (r.status == 200 && offset > 0) {
            // The server ignored the range and sends the whole file: start the file again.
            std::fclose(f);
            f = OpenTemporary(file, true);
            offset = 0;
            task.bytesPresent = 0;
        }
        task.totalSize = r.contentLength ? *r.contentLength + offset : offset;
        uint64_t received = 0;
        char buf[4096];
        while (f != nullptr) {
            DWORD got = 0;
            if (!InternetReadFile(r.request, buf, sizeof buf, &got)) {
                task.state = kTaskInterrupted;
                break;
            }
            if (got == 0) {
                if (r.contentLength && received < *r.contentLength) {
                    task.state = kTaskInterrupted;  // the connection closed early
                } else {
                    task.state = kTaskFinished;
                    result = 1;
                }
                break;
            }
            if (offset + received + got > task.maxBytes) {
                task.state = kTaskInterrupted;  // past the bound: nothing more is written
                break;
            }
            if (std::fwrite(buf, 1, got, f) != got || std::fflush(f) != 0) {
                task.state = kTaskInterrupted;
                break;
            }
            received += got;
            task.bytesPresent += got;
            if (task.state == kTaskInterrupted) break;  // stopped from outside
        }
        if (f == nullptr) task.state = kTaskInterrupted;
    }
    if (f != nullptr) std::fclose(f);
    task.endTime = LocalTimeText();
    task.threadState = kThreadEnded;
    task.completed = result == 1;
    return result;
}

}  // namespace vort::updfetch

extern "C" int HttpsDownloadTaskProc(vort::updfetch::DownloadTask* task) {
    if (task == nullptr) return 0;
    task->startTime = vort::updfetch::LocalTimeText();
    task->endTime.clear();
    task->threadState = vort::updfetch::kThreadStarted;
    task->state = vort::updfetch::kTaskRunning;
    // The thread is detached: the task outlives it and is watched through its fields.
    std::thread([task] { vort::updfetch::Download(*task); }).detach();
    task->thread = nullptr;
    return 1;
}
