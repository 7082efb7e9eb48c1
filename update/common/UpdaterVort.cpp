/*
 * Gives the programs of the update chain one shared message number and posts status codes under
 * it.
 */
#include "update/common/UpdaterVort.h"

namespace vort::update {

UINT UpdaterMessage() {
    static const UINT msg = RegisterWindowMessageA("UPDATER_VORT");
    return msg;
}

void BroadcastUpdater(WPARAM code) { PostMessageA(HWND_BROADCAST, UpdaterMessage(), code, 1); }

}  // namespace vort::update
