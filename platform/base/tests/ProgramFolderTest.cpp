// The program's folder as its working folder: the folder it was started from (links taken as
// installed files), and command-line paths kept as the caller meant them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testsupport/MachineRoot.h"
#include "vort/ProgramFolder.h"

namespace {

namespace fs = std::filesystem;

// The working folder belongs to the whole process, so the fixture saves it, moves each test into
// caller_ and puts it back in TearDown before the base class's own clean-up.
class ProgramFolderTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        vort::test::MachineRootTest::SetUp();
        before_ = fs::current_path();
        caller_ = root() / "caller";
        inst_ = root() / "inst";
        fs::create_directories(caller_);
        fs::create_directories(inst_);
        fs::current_path(caller_);
    }
    void TearDown() override {
        fs::current_path(before_);
        vort::test::MachineRootTest::TearDown();
    }
    fs::path before_, caller_, inst_;
};

TEST_F(ProgramFolderTest, StartedFolderIsTheFolderOfTheGivenPath) {
    struct {
        std::string path, folder, why;
    } cases[] = {
        {(inst_ / "keyclient.exe").string(), inst_.string(), "absolute path"},
        {"../inst/keyclient.exe", caller_.string() + "/../inst", "relative to the caller"},
        {"./keyclient.exe", caller_.string() + "/.", "in the caller's folder"},
        {"/keyclient.exe", "/", "in the root folder"},
    };
    // FolderOfFile joins a relative path to the working folder as text and does not fold ".." or
    // ".": from caller_, "../inst/keyclient.exe" gives caller_ + "/../inst".
    for (const auto& c : cases) EXPECT_EQ(vort::FolderOfFile(c.path), c.folder) << c.why;
    // This test program, started by its path: the folder of that path.
    char exe[4096] = {};
    // readlink adds no terminating zero; the cleared array and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_TRUE(fs::equivalent(vort::StartedFolder(), fs::path(exe).parent_path()));
}

TEST_F(ProgramFolderTest, RelativeCommandLinePathsBecomeTheCallersAndTheProgramFolderIsEntered) {
    struct {
        std::string given, expected, why;
    } cases[] = {
        {"list.xml", caller_.string() + "/list.xml", "bare file name"},
        {"update\\vortmain.xml", caller_.string() + "/update\\vortmain.xml", "Windows relative path"},
        {"/tmp/list.xml", "/tmp/list.xml", "absolute path"},
        {"C:\\Program Files\\Vort\\list.xml", "C:\\Program Files\\Vort\\list.xml", "drive path"},
        {"\\rooted\\list.xml", "\\rooted\\list.xml", "rooted Windows path"},
        {"http://127.0.0.1/files/list.xml", "http://127.0.0.1/files/list.xml", "address"},
        {"", "", "no path given"},
    };
    for (const auto& c : cases) {
        std::string path = c.given;
        const std::string other = "left alone";
        std::string alone = other;
        // EnterFolder rewrites the strings it gets pointers to. From caller_, "list.xml" becomes
        // caller_ + "/list.xml", since the bare name would mean a file in inst_ once that folder
        // is entered.
        ASSERT_TRUE(vort::EnterFolder(inst_.string(), {&path}));
        EXPECT_EQ(path, c.expected) << c.why;
        EXPECT_TRUE(fs::equivalent(fs::current_path(), inst_));
        // Started in its own folder, nothing is rewritten.
        std::string again = c.given;
        ASSERT_TRUE(vort::EnterFolder(inst_.string(), {&again, &alone}));
        EXPECT_EQ(again, c.given) << c.why;
        EXPECT_EQ(alone, other);
        // Back to the caller for the next row, or its first EnterFolder would start in inst_ and
        // rewrite nothing.
        fs::current_path(caller_);
    }
    std::string kept = "list.xml";
    // A folder that cannot be entered leaves both the working folder and the given paths as they
    // were, which rules out rewriting first and failing afterwards.
    EXPECT_FALSE(vort::EnterFolder((root() / "missing").string(), {&kept}));
    EXPECT_TRUE(fs::equivalent(fs::current_path(), caller_));
    EXPECT_EQ(kept, "list.xml");
}

}  // namespace
