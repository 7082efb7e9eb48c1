// A fresh machine root and a pinned time zone for every test that needs the platform's state.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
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

// The folder of interoperability samples made by other software: the one given to CMake with
// -DVORT_SHARED_FIXTURES=, else $VORT_SHARED_FIXTURES, else ../shared/fixtures beside the checkout.
std::filesystem::path SharedFixturesFolder();

// Absolute path of an interoperability sample under that folder.
std::filesystem::path SharedFixture(const std::string& relative);

// Why a sample cannot be read (the folder or the file is missing), or nothing when it is there.
std::optional<std::string> MissingSample(const std::string& relative);

// CI=true: a missing sample fails the test instead of skipping it, so the checks never go silent.
bool SamplesRequired();

// Writes bytes to a file, making its folder.
void WriteFileBytes(const std::filesystem::path& p, const std::string& bytes);
std::string ReadFileBytes(const std::filesystem::path& p);

}  // namespace vort::test

// Skips the running test when an interoperability sample is not there (fails it under CI=true).
#define VORT_REQUIRE_SAMPLE(relative)                                               \
    do {                                                                            \
        if (auto vort_missing_ = ::vort::test::MissingSample(relative)) {           \
            if (::vort::test::SamplesRequired()) FAIL() << *vort_missing_;          \
            GTEST_SKIP() << *vort_missing_;                                         \
        }                                                                           \
    } while (0)

