// The downloader's settings (one set per process), its command line, and the worker that fetches
// the list, downloads what is missing or changed, writes the copy list and broadcasts the outcome.
#pragma once

#include <functional>
#include <string>

namespace vort::updfetch {

struct DownloadMgr {
    std::string tempFolder = "./Update/";
    std::string serverUrl;      // -b; empty: update.ini, then the built-in default
    std::string listSource;     // -w: a URL or a local file
    std::string localListPath;  // -t
    std::string copyListPath;   // -f
    std::string sValue;         // -s: stored, no effect
};

// The process's settings.
DownloadMgr& Settings();

// Parses "n:w:b:t:f:s:" into the settings; other option letters are skipped.
void ParseCommandLine(int argc, char** argv, DownloadMgr& settings);

// A -w value is a URL when its upper-case form contains "HTTP:".
bool IsUrl(const std::string& listSource);

// Private window message of the worker (WM_USER + 1000) and its wParam values.
constexpr unsigned kWmDownloadInfo = 2024;
enum : int { kInfoStatus = 1, kInfoDrop = 2, kInfoExit = 3, kInfoMessageBox = 4, kInfoClose = 5 };

// Runs the worker on the calling thread; post(wParam, text) hands a WM_DOWNLOAD_INFO to the
// window (texts are UTF-8). Returns the run result: 0, 1, -1, or -2 when the list path is empty
// (the window then stays open).
int RunWorker(DownloadMgr& settings, const std::function<void(int, const std::string&)>& post);

}  // namespace vort::updfetch

extern "C" void DownloadMgr_SetSoftTempDownPath(const char* id);
