// Comparing two device lists. The lists are short (the USB devices of one machine), so a
// device is matched by a linear search for an unused entry with the same identity.
#include "vort/device/DeviceWatcher.h"

namespace vort::device {
namespace {

const std::string& Identity(const PresentDevice& d) {
    static const std::string none;
    return d.hardwareIds.empty() ? none : d.hardwareIds.back();
}

}  // namespace

DeviceWatcher::DeviceWatcher() { EnumeratePresentDevices(last_); }

DeviceWatcher::DeviceWatcher(std::vector<PresentDevice> initial) : last_(std::move(initial)) {}

std::vector<DeviceEvent> DeviceWatcher::Update(const std::vector<PresentDevice>& now) {
    std::vector<bool> oldUsed(last_.size(), false), newUsed(now.size(), false);
    std::vector<DeviceEvent> changed;
    // Pass 1: the same device with the same IDs; pass 2: the same identity, other IDs.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t n = 0; n < now.size(); ++n) {
            if (newUsed[n]) continue;
            for (size_t o = 0; o < last_.size(); ++o) {
                if (oldUsed[o] || Identity(last_[o]) != Identity(now[n])) continue;
                if (pass == 0 && last_[o].hardwareIds != now[n].hardwareIds) continue;
                oldUsed[o] = newUsed[n] = true;
                if (pass == 1) changed.push_back({DeviceEventKind::Changed, now[n]});
                break;
            }
        }
    }
    std::vector<DeviceEvent> events;
    for (size_t o = 0; o < last_.size(); ++o)
        if (!oldUsed[o]) events.push_back({DeviceEventKind::Removed, last_[o]});
    for (size_t n = 0; n < now.size(); ++n)
        if (!newUsed[n]) events.push_back({DeviceEventKind::Added, now[n]});
    events.insert(events.end(), changed.begin(), changed.end());
    last_ = now;
    return events;
}

std::vector<DeviceEvent> DeviceWatcher::Poll() {
    std::vector<PresentDevice> now;
    if (!EnumeratePresentDevices(now)) return {};
    return Update(now);
}

}  // namespace vort::device
