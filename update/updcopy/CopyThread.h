// The copier's work: its command line, the state its window and its copy thread share, and the
// copy thread that replays a copy list (files put in place or deleted, controls unregistered and
// registered, marked programs run) and broadcasts the end of the run.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "update/common/FileLogger.h"
#include "vort/Sync.h"

namespace vort::updcopy {

// Private window messages of the copier's window.
constexpr UINT WM_UPDATER_INFO = 1224;
constexpr UINT WM_UPDATER_ASK_KILL = 1324;
constexpr WPARAM CMD_CLOSE = 0;
constexpr WPARAM CMD_DISK_FULL = 1;
constexpr WPARAM CMD_FILE_IN_USE = 2;
constexpr WPARAM CMD_SUCCESS_PROMPT_QUIT = 3;

// Retries of a copy that fails for want of space or for any other reason than a missing source
// or a file in use; after them the entry is given up.
constexpr int kMaxCopyRetries = 10;
// Violations of a file in use answered by waiting; the next one asks to close the client.
constexpr int kInUseRetries = 20;

struct CopyOptions {
    bool enoughArguments = false;  // at least two
    std::string id;                // -n
    std::string listPath;          // -w
    std::string mode = "active";   // -s
};

// Parses "n:w:s:"; other option letters are skipped.
CopyOptions ParseCommandLine(int argc, char** argv);

// The unit of the copier's waits (1000 ms; test seam: VORT_TEST_UPDCOPY_DELAY_MS).
DWORD DelayUnit();

// What the window and the copy thread share.
class CopyShared {
public:
    // The status text, at most 259 bytes (a longer one is cut at a character boundary).
    void SetStatus(const std::string& ansi);
    std::string Status();

    // Set by the window when the user agreed to close the client; polled by the copy thread.
    std::atomic<bool> agreed{false};

    // Broadcasts the run's end code once; false when an end was sent already.
    bool SendEnd(WPARAM code);
    bool EndSent() const { return ended_.load(); }

private:
    vort::CriticalSection lock_;
    std::string status_;
    std::atomic<bool> ended_{false};
};

// The copy thread's ways to the window (posted, never waited for).
class CopyWindow {
public:
    virtual ~CopyWindow() = default;
    virtual void Post(UINT message, WPARAM wParam) = 0;
    virtual void SetProgressRange(int low, int high) = 0;
    virtual void SetProgressPos(int pos) = 0;
};

// The copy thread's body.
void CopyThread(const CopyOptions& options, CopyShared& shared, CopyWindow& window, update::FileLogger& log);

// Starts a command without waiting. "taskkill /F /im <name>" is done here by signalling the
// same user's processes of that name (see vort::TerminateProcessesByName).
void StartNoWait(const std::string& commandLine);

}  // namespace vort::updcopy
