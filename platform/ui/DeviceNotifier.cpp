// The udev monitor is read on the GUI thread: its socket is non-blocking, and every message
// waiting is taken before the list is compared once, so a burst of udev events (a key brings a
// hub, a storage function and a CD-ROM function) gives one comparison.
#include "vort/ui/DeviceNotifier.h"

#include <dbt.h>

#include <libudev.h>
#include <sys/stat.h>

#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QString>

#include <string>

#include "vort/MachineRoot.h"
#include "vort/device/DeviceWatcher.h"

namespace vort::ui {

struct DeviceNotifier::Impl {
    Handler handler;
    vort::device::DeviceWatcher watcher;
    udev* u = nullptr;
    udev_monitor* monitor = nullptr;
    std::unique_ptr<QSocketNotifier> socket;
    std::unique_ptr<QFileSystemWatcher> files;
    std::string listPath, listFolder;

    ~Impl() {
        socket.reset();
        if (monitor) udev_monitor_unref(monitor);
        if (u) udev_unref(u);
    }

    void StartMonitor() {
        u = udev_new();
        if (!u) return;
        monitor = udev_monitor_new_from_netlink(u, "udev");
        if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device") < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            if (monitor) udev_monitor_unref(monitor);
            monitor = nullptr;
            return;
        }
        socket = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(monitor), QSocketNotifier::Read);
    }

    // The list file is watched itself (writes in place) and through its folder (replaced or
    // made); a replaced file loses its watch, so it is added again after every change.
    void WatchList() {
        if (!files) return;
        if (!files->files().contains(QString::fromStdString(listPath))) {
            struct stat st{};
            if (stat(listPath.c_str(), &st) == 0) files->addPath(QString::fromStdString(listPath));
        }
    }

    void DrainMonitor() {
        if (!monitor) return;
        while (udev_device* d = udev_monitor_receive_device(monitor)) udev_device_unref(d);
    }
};

DeviceNotifier::DeviceNotifier(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->StartMonitor();
    if (impl_->socket)
        QObject::connect(impl_->socket.get(), &QSocketNotifier::activated, [this] {
            impl_->DrainMonitor();
            Check();
        });
    impl_->listPath = vort::device::SimulatedDeviceListPath();
    impl_->listFolder = impl_->listPath.substr(0, impl_->listPath.find_last_of('/'));
    // The folder is made so that a list written later is seen (MachineRoot makes the root).
    vort::MachineRoot();
    ::mkdir(impl_->listFolder.c_str(), 0700);
    impl_->files = std::make_unique<QFileSystemWatcher>();
    impl_->files->addPath(QString::fromStdString(impl_->listFolder));
    impl_->WatchList();
    QObject::connect(impl_->files.get(), &QFileSystemWatcher::directoryChanged, [this] { Check(); });
    QObject::connect(impl_->files.get(), &QFileSystemWatcher::fileChanged, [this] { Check(); });
}

DeviceNotifier::~DeviceNotifier() = default;

void DeviceNotifier::Check() {
    impl_->WatchList();
    for (const vort::device::DeviceEvent& e : impl_->watcher.Poll()) {
        const WPARAM code = e.kind == vort::device::DeviceEventKind::Added     ? DBT_DEVICEARRIVAL
                            : e.kind == vort::device::DeviceEventKind::Removed ? DBT_DEVICEREMOVECOMPLETE
                                                                               : DBT_DEVNODES_CHANGED;
        if (impl_->handler) impl_->handler(code);
    }
}

bool DeviceNotifier::monitoring() const { return impl_->monitor != nullptr; }

}  // namespace vort::ui
