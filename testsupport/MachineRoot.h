// A fresh machine root and a pinned time zone for every test that needs the platform's state.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vort::test {

// Makes an empty folder, points VORT_ROOT (and HOME, XDG_DATA_HOME) at it and pins
// TZ=Asia/Shanghai; the previous values come back and the folder is removed on destruction.
class ScopedMachineRoot {
public:
    ScopedMachineRoot();
    ~ScopedMachineRoot();
    ScopedMachineRoot(const ScopedMachineRoot&) = delete;
    ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

    const std::filesystem::path& path() const { return root_; }

private:
    std::filesystem::path root_;
    std::string oldRoot_, oldHome_, oldXdg_;
    bool hadRoot_ = false, hadHome_ = false, hadXdg_ = false;
};

// Test fixture: each test gets its own machine root.
class MachineRootTest : public ::testing::Test {
protected:
    const std::filesystem::path& root() const { return root_.path(); }

private:
    ScopedMachineRoot root_;
};

// Absolute path of an interoperability sample under the shared fixtures folder.
std::filesystem::path SharedFixture(const std::string& relative);

// Writes bytes to a file, making its folder.
void WriteFileBytes(const std::filesystem::path& p, const std::string& bytes);
std::string ReadFileBytes(const std::filesystem::path& p);

}  // namespace vort::test
