// The downloader's two HTTP operations over WinINet: fetching a small document whole (the server
// list) with retries, and downloading one file into its temporary file, continuing an
// interrupted download from the size the file already has.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vort::updfetch {

// Task states.
enum : int { kTaskPrepared = 1, kTaskRunning = 2, kTaskInterrupted = 3, kTaskFinished = 4, kTaskRefused = 5 };
// Thread states.
enum : int { kThreadStarted = 1, kThreadRunning = 2, kThreadEnded = 4 };

struct DownloadTask {
    std::string name;           // NAME of the entry
    std::string urlPath;        // URLPATH, or derived from PATH
    std::string tempFolder;     // the temporary folder at preparation time
    std::string path;           // PATH of the entry
    std::atomic<int> state{kTaskPrepared};
    uint64_t totalSize = 0;     // Content-Length + resume offset
    uint64_t bytesPresent = 0;  // size of the temporary file
    std::string serverUrl;
    void* thread = nullptr;     // only the export runs a task on a thread of its own
    std::string startTime, endTime;
    std::atomic<int> threadState{0};
    // Set when the last download ended with a complete, accepted body (the result of Download).
    bool completed = false;
    // Largest file accepted: a body that would make the temporary file longer fails the try,
    // and nothing past the bound is written.
    uint64_t maxBytes = UINT64_MAX;
};

// Fetches url into localPath (replacing it) with up to `tries` tries, `pauseMs` apart; true when
// a try answered 200 with the whole body of at most maxBytes (a longer body fails the try and
// nothing is written).
bool FetchDocument(const std::string& url, const std::string& localPath, int tries = 5, int pauseMs = 2000,
                   uint64_t maxBytes = 4u << 20);

// Downloads the task's file into its temporary file on the calling thread; 1 when the body was
// read to its end (or the server said the file is complete), 0 otherwise.
int Download(DownloadTask& task);

}  // namespace vort::updfetch

extern "C" {
// Runs Download on a thread of its own; returns 1 at once. The caller watches the task's fields.
int HttpsDownloadTaskProc(vort::updfetch::DownloadTask* task);
}
