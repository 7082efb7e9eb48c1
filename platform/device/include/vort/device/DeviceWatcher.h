// Device arrival and removal: keeps the last list of present devices and tells, for a new list,
// which devices came, went or changed. A device is known by its least specific hardware ID
// (the last one, "USB\VID_xxxx&PID_xxxx"); devices with the same one are counted, so a second key
// of the same make is an arrival of its own. A device whose ID is still there but whose list of
// IDs differs (another revision) has changed.
#pragma once

#include "vort/device/PresentDevices.h"

#include <string>
#include <vector>

namespace vort::device {

enum class DeviceEventKind { Added, Removed, Changed };

struct DeviceEvent {
    DeviceEventKind kind;
    PresentDevice device;  // the new entry, or the old one for a removal
};

class DeviceWatcher {
public:
    // Starts from the devices present now (none when no list can be had).
    DeviceWatcher();
    // Starts from the given list.
    explicit DeviceWatcher(std::vector<PresentDevice> initial);

    // Compares the list with the last one and keeps it: removals first, then arrivals, then
    // changes, each in list order.
    std::vector<DeviceEvent> Update(const std::vector<PresentDevice>& now);

    // Enumerates the present devices and updates; no events (and the last list kept) when no
    // list can be had.
    std::vector<DeviceEvent> Poll();

    const std::vector<PresentDevice>& Last() const { return last_; }

private:
    std::vector<PresentDevice> last_;
};

}  // namespace vort::device
