// The client as its desktop entry starts it, and as a shell elsewhere does: a child process of an
// installation folder (the program linked in beside its pages), its screenshot hook saving the
// home page and the environment page after the check; started from another folder it works in
// its own and writes nothing where it was started.
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <set>
#include <string>

#include "testsupport/MachineRoot.h"
#include "testsupport/Processes.h"

namespace {

namespace fs = std::filesystem;

class KeyclientProgramTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        inst_ = root() / "drive_c" / "Program Files" / "Vort";
        fs::create_directories(inst_);
        fs::copy(VORT_KEYCLIENT_RES, inst_ / "Res", fs::copy_options::recursive);
        fs::create_symlink(VORT_KEYCLIENT, inst_ / "keyclient.exe");
        shots_ = root() / "shots";
    }
    // Runs the installed client in folder until its hook has saved both pictures.
    int Run(const fs::path& folder) {
        const pid_t pid = vort::test::StartProgram({(inst_ / "keyclient.exe").string()}, folder.string(),
                                                   {{"QT_QPA_PLATFORM", "offscreen"}, {"VORT_TEST_KEYCLIENT_GRAB", shots_.string()}});
        return vort::test::WaitProgram(pid, 120000);
    }
    std::string Report() const {
        return fs::exists(shots_ / "report.txt") ? vort::test::ReadFileBytes(shots_ / "report.txt") : std::string();
    }
    static size_t Colours(const fs::path& png) {
        const QImage image(QString::fromStdString(png.string()));
        std::set<QRgb> seen;
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); x += 3) seen.insert(image.pixel(x, y));
        return seen.size();
    }
    fs::path inst_, shots_;
};

TEST_F(KeyclientProgramTest, StartedElsewhereShowsItsPagesAndWritesNothingThere) {
    const fs::path caller = root() / "caller";
    fs::create_directories(caller);
    ASSERT_EQ(Run(caller), 0);
    const std::string report = Report();
    EXPECT_NE(report.find("grabbed\thome\t1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("grabbed\tenvins\t1\n"), std::string::npos) << report;
    // The environment page was found and its check ran: item 1 no longer waits for it.
    EXPECT_NE(report.find("item\t1\t"), std::string::npos) << report;
    EXPECT_EQ(report.find("item\t1\t尚未检测"), std::string::npos) << report;
    EXPECT_EQ(report.find("item\t1\t\n"), std::string::npos) << report;
    // Pages, not an error page: the home page's picture has the window's many colours.
    EXPECT_GT(Colours(shots_ / "home.png"), 50u);
    EXPECT_GT(Colours(shots_ / "envins.png"), 50u);
    EXPECT_TRUE(fs::is_empty(caller)) << "nothing is written in the caller's folder";
    // What the client keeps in its working folder went into the installation.
    EXPECT_TRUE(fs::exists(inst_ / "Update") || fs::exists(inst_ / "update"));
}

}  // namespace
