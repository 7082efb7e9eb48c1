// The registered window message "UPDATER_VORT" over which every program of the update chain
// reports its outcome, and its status codes (wParam; lParam is always 1).
#pragma once

#include <windows.h>

#define WM_UPDATER_VORT_SUCCESS 31025
#define WM_UPDATER_VORT_FAIL 31026
#define WM_UPDATER_VORT_PROMPT_OVERWRITE 31027
#define WM_UPDATER_VORT_RETRY 31029
#define WM_UPDATER_VORT_LIST_READY 31030
#define WM_UPDATER_VORT_COPYOVER 31031
#define WM_UPDATER_VORT_DRIVER_LIST 31032
#define WM_UPDATER_VORT_DRIVER_MISSING 31033

namespace vort::update {

// The number of "UPDATER_VORT", registered on first use and kept.
UINT UpdaterMessage();

// Posts the code to all top-level windows without waiting.
void BroadcastUpdater(WPARAM code);

}  // namespace vort::update
