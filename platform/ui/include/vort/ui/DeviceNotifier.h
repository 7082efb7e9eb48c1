// Device arrival and removal delivered on the Qt GUI thread as a window's device-change message
// would carry them: DBT_DEVICEARRIVAL (0x8000) for a device that came, DBT_DEVICEREMOVECOMPLETE
// (0x8004) for one that went and DBT_DEVNODES_CHANGED (7) for other changes (see dbt.h).
//
// It watches a libudev monitor of USB devices with a QSocketNotifier, and the folder of the
// simulated device list under the machine root (vort::device::SimulatedDeviceListPath()), so a
// test injects events by writing that list. On either, the present devices are compared with
// the last list (vort::device::DeviceWatcher) and every difference is handed to the handler.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

namespace vort::ui {

class DeviceNotifier {
public:
    using Handler = std::function<void(WPARAM event)>;

    // Needs a running Qt application; starts from the devices present now.
    explicit DeviceNotifier(Handler handler);
    ~DeviceNotifier();
    DeviceNotifier(const DeviceNotifier&) = delete;
    DeviceNotifier& operator=(const DeviceNotifier&) = delete;

    // Compares the present devices with the last list now and hands on what changed.
    void Check();

    // Whether the udev monitor runs (not in every container); the simulated list is watched always.
    bool monitoring() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vort::ui
