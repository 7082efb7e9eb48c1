// The stamps of the registry's hive files, for a caller that keeps what it read from the registry
// between calls: while the stamps are as they were before the read, no hive was written since
// and what was read still stands (the rules of vort/FileStamp.h).
#pragma once

#include "vort/FileStamp.h"

#include <string>

namespace vort {

struct RegistryStamp {
    FileStamp machine, user;
    bool machineThere = false, userThere = false;
    bool operator==(const RegistryStamp& o) const {
        return machineThere == o.machineThere && userThere == o.userThere && (!machineThere || machine == o.machine) &&
               (!userThere || user == o.user);
    }
};

// The stamps of the current machine root's hives now; `settled` is false when a hive changed too
// recently for its stamp to be trusted (read it again next time).
RegistryStamp ReadRegistryStamp(bool& settled);
// The same for the machine root `root` that the caller has just had from MachineRoot().
RegistryStamp ReadRegistryStamp(const std::string& root, bool& settled);

}  // namespace vort
