/*
 * Gives a test its own machine root through environment variables, and finds, reads and writes the
 * files tests work with. ScopedMachineRoot saves the old variables before it changes them and puts
 * them back when it is destroyed, so the setting is process-wide while the object lives. The
 * sample functions all start from SharedFixturesFolder(), and MissingSample() returns its reason
 * as text for the caller to report.
 */
#include "testsupport/MachineRoot.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vort::test {
namespace {

// Keeps unset apart from empty: had is false only when the variable does not exist, so Restore()
// can remove it again.
void Remember(const char* name, std::string& value, bool& had) {
    const char* v = std::getenv(name);
    had = v != nullptr;
    if (had) value = v;
}

void Restore(const char* name, const std::string& value, bool had) {
    if (had)
        setenv(name, value.c_str(), 1);
    else
        unsetenv(name);
}

}  // namespace

ScopedMachineRoot::ScopedMachineRoot() {
    Remember("VORT_ROOT", oldRoot_, hadRoot_);
    Remember("HOME", oldHome_, hadHome_);
    Remember("XDG_DATA_HOME", oldXdg_, hadXdg_);
    std::string tmpl = (std::filesystem::temp_directory_path() / "vort-root-XXXXXX").string();
    // mkdtemp replaces the X characters in tmpl itself. On failure root_ stays empty and the
    // environment unchanged, which the destructor relies on to skip the removal.
    if (mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a machine root under " << tmpl;
        return;
    }
    root_ = tmpl;
    setenv("VORT_ROOT", root_.c_str(), 1);
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library take up the new TZ at once.
    tzset();
}

ScopedMachineRoot::~ScopedMachineRoot() {
    if (!root_.empty()) {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    Restore("VORT_ROOT", oldRoot_, hadRoot_);
    Restore("HOME", oldHome_, hadHome_);
    Restore("XDG_DATA_HOME", oldXdg_, hadXdg_);
}

std::filesystem::path SharedFixturesFolder() {
#ifdef VORT_SHARED_FIXTURES
    return VORT_SHARED_FIXTURES;
#else
    // An empty variable counts as unset and falls through to the default.
    if (const char* dir = std::getenv("VORT_SHARED_FIXTURES"); dir != nullptr && *dir != '\0') return dir;
    return VORT_SHARED_FIXTURES_DEFAULT;
#endif
}

std::filesystem::path SharedFixture(const std::string& relative) { return SharedFixturesFolder() / relative; }

std::optional<std::string> MissingSample(const std::string& relative) {
    std::error_code ec;
    const std::filesystem::path folder = SharedFixturesFolder();
    // With an error_code, a folder that cannot be examined counts as missing instead of throwing.
    if (!std::filesystem::is_directory(folder, ec))
        return "the interoperability samples folder is missing: " + folder.string() +
               " (set VORT_SHARED_FIXTURES or -DVORT_SHARED_FIXTURES= to where the samples are)";
    if (!std::filesystem::is_regular_file(folder / relative, ec))
        return "sample " + relative + " is not in " + folder.string();
    return std::nullopt;
}

bool SamplesRequired() {
    const char* ci = std::getenv("CI");
    // Exactly "true" counts; "1" or "TRUE" does not.
    return ci != nullptr && std::string(ci) == "true";
}

void WriteFileBytes(const std::filesystem::path& p, const std::string& bytes) {
    // A bare name such as "a.txt" has no parent, so no folder is made for it.
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadFileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vort::test
