// Simulated key CD-ROMs for the tests: CD-ROM interface lines in the simulated device list, each
// with a node file whose SG_IO requests this program's ioctl (KeyDiskTest.cpp) hands to a model.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "KeyCdromModel.h"
#include "testsupport/MachineRoot.h"
#include "vort/device/PresentDevices.h"

namespace keycdtest {

inline constexpr char kKeyPath[] =
    "\\\\?\\scsi#cdrom&ven_prym&prod_cd-rom&rev_2.00#sr0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";

class SimulatedKeys {
public:
    ~SimulatedKeys() { Detach(); }

    // The CD-ROM interfaces in order, each with a model of its own (nodes under root).
    void Set(const std::filesystem::path& root, const std::vector<std::string>& paths) {
        Detach();
        models_ = std::vector<vort::devices::KeyCdromModel>(paths.size());
        std::string list = "USB\\VID_1677&PID_0001\n";
        for (size_t i = 0; i < paths.size(); ++i) {
            const std::string node = (root / ("sg-key" + std::to_string(i))).string();
            vort::test::WriteFileBytes(node, "");
            vort::devices::AttachKeyCdrom(node, &models_[i]);
            nodes_.push_back(node);
            list += "CDROM " + paths[i] + " " + node + "\n";
        }
        vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(), list);
    }

    std::vector<vort::devices::KeyCdromModel>& models() { return models_; }

private:
    void Detach() {
        for (const std::string& n : nodes_) vort::devices::DetachKeyCdrom(n);
        nodes_.clear();
    }
    std::vector<vort::devices::KeyCdromModel> models_;
    std::vector<std::string> nodes_;
};

}  // namespace keycdtest
