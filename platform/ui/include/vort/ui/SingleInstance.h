// One running copy of a program per user and machine root: the first copy holds a lock file in
// the user's runtime folder (beside the broadcast sockets) and listens on a local socket there;
// a later copy finds the lock taken and asks the first, through that socket, to bring its
// window forward. The lock dies with its process, so a copy that was killed never blocks the
// next start. The name, not a window title, identifies the program.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vort::ui {

class SingleInstance {
public:
    // name: the program's name ("certbrowser"); letters, digits, '.', '-' and '_' are kept,
    // anything else (and a name past 32 bytes) is replaced by a hash of the whole name.
    explicit SingleInstance(const std::string& name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Whether this process is the first copy (it holds the lock). Also true when the runtime
    // folder cannot be had: then nothing keeps a second copy out.
    bool IsFirst() const;
    // For a later copy: asks the first to come forward and waits up to timeoutMs for its answer.
    bool ActivateFirst(int timeoutMs = 5000);
    // For the first copy: called on the Qt GUI thread whenever a later copy asks. Needs a
    // running Qt application.
    void OnActivate(std::function<void()> handler);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vort::ui
