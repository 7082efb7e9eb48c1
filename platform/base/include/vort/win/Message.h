// Registered window messages and their broadcast to every listening program.
//
// RegisterWindowMessageA gives every process the same number for a name (case is ignored, as
// on Windows). PostMessageA(HWND_BROADCAST, ...) hands (message, wParam, lParam) to every
// listener of the same machine root and user: each listener owns one Unix datagram socket in a
// per-user runtime folder keyed by the machine root, so programs of two roots never hear each
// other. Senders never block (a listener whose queue is full misses the message) and succeed with
// no listener; sockets whose owner is gone are removed by the next sender.
#pragma once

#include <cstdint>
#include <string>

#include "vort/win/Types.h"

#define HWND_BROADCAST (reinterpret_cast<HWND>(static_cast<intptr_t>(0xffff)))
#define WM_USER 0x0400

// A number from 0xC000 to 0xFFFF for the name; 0 with ERROR_INVALID_PARAMETER for an empty name.
UINT RegisterWindowMessageA(LPCSTR lpString);

// Only HWND_BROADCAST is a window here; any other handle fails with ERROR_INVALID_WINDOW_HANDLE.
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

namespace vort {

// One posted message as a listener receives it.
struct BroadcastMessage {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// A program's ear for broadcasts: opens its socket on construction and removes it on
// destruction. Messages arrive in the order each sender posted them. Qt programs watch fd()
// with a QSocketNotifier and call Receive(0) when it is readable; other callers wait in Receive.
class BroadcastListener {
public:
    BroadcastListener();
    ~BroadcastListener();
    BroadcastListener(const BroadcastListener&) = delete;
    BroadcastListener& operator=(const BroadcastListener&) = delete;

    // false when the socket could not be made (then nothing is received).
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Waits up to timeoutMs (0: do not wait, -1: forever) for the next message.
    bool Receive(BroadcastMessage& out, int timeoutMs);

private:
    int fd_ = -1;
    std::string path_;
};

// The folder that holds the listeners' sockets of the current machine root and user.
std::string BroadcastFolder();

}  // namespace vort
