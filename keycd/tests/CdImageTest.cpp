// The key's CD-ROM image as the build makes it: labels, files (certbrowser with the libraries it
// loads, finding them on the disc), texts in the system code page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/Processes.h"

namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A tool's standard output.
std::string Tool(const std::vector<std::string>& argv) {
    const fs::path out = fs::temp_directory_path() / ("cdimage-tool-" + std::to_string(getpid()));
    std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$VORT_TOOL_OUT\""};
    shell.insert(shell.end(), argv.begin(), argv.end());
    vort::test::WaitProgram(vort::test::StartProgram(shell, fs::temp_directory_path().string(), {{"VORT_TOOL_OUT", out.string()}}),
                            60000);
    std::string text = Read(out);
    fs::remove(out);
    return text;
}

// The GNU build ID of an ELF file, as readelf names it.
std::string BuildId(const fs::path& elf) {
    const std::string notes = Tool({"readelf", "-n", elf.string()});
    const size_t at = notes.find("Build ID: ");
    return at == std::string::npos ? std::string() : notes.substr(at + 10, notes.find('\n', at) - at - 10);
}

class CdImage : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        image_ = Read(VORT_KEYCD_IMAGE);
        ASSERT_GT(image_.size(), 17u * 2048);
        out_ = root() / "extracted";
        const pid_t pid = vort::test::StartProgram(
            {"/usr/bin/xorriso", "-no_rc", "-report_about", "SORRY", "-osirrox", "on", "-indev", VORT_KEYCD_IMAGE,
             "-extract", "/", out_.string()},
            root().string());
        ASSERT_EQ(0, vort::test::WaitProgram(pid, 60000));
    }
    std::string image_;
    fs::path out_;
};

TEST_F(CdImage, LabelsAreVortToolsInBothTrees) {
    ASSERT_EQ(0, image_.size() % 2048);
    // Primary volume descriptor (sector 16), then the Joliet one (type 2, UCS-2 big-endian).
    EXPECT_EQ(std::string("\x01" "CD001", 6), image_.substr(16 * 2048, 6));
    EXPECT_EQ("VORT TOOLS" + std::string(22, ' '), image_.substr(16 * 2048 + 40, 32));
    EXPECT_EQ(std::string("\x02" "CD001", 6), image_.substr(17 * 2048, 6));
    const std::string joliet = image_.substr(17 * 2048 + 40, 20);
    EXPECT_EQ(std::string("\0V\0O\0R\0T\0 \0T\0o\0o\0l\0s", 20), joliet);
}

TEST_F(CdImage, HoldsAutorunCertbrowserSettingsAndHelpPage) {
    EXPECT_EQ("[AutoRun]\r\nOPEN=certbrowser.exe -checkReg\r\n", Read(out_ / "autorun.inf"));
    // The build's certbrowser, without its debugging sections and finding its libraries beside
    // itself on the disc: the same program (build ID), runpath "$ORIGIN", the libraries there.
    EXPECT_NE(BuildId(VORT_CERTBROWSER), "");
    EXPECT_EQ(BuildId(VORT_CERTBROWSER), BuildId(out_ / "certbrowser.exe"));
    for (const char* elf : {"certbrowser.exe", "libvort_ui.so", "libvort_charstring.so"}) {
        const std::string dynamic = Tool({"readelf", "-d", (out_ / elf).string()});
        EXPECT_NE(std::string::npos, dynamic.find("(NEEDED)")) << elf;
        EXPECT_EQ(std::string::npos, dynamic.find(VORT_BINARY_DIR)) << elf << dynamic;
        const size_t runpath = dynamic.find("(RUNPATH)");
        if (runpath != std::string::npos)
            EXPECT_EQ(dynamic.find("[$ORIGIN]", runpath), dynamic.find('[', runpath)) << elf << dynamic;
    }
    EXPECT_NE(std::string::npos, Tool({"readelf", "-d", (out_ / "certbrowser.exe").string()}).find("[$ORIGIN]"));
    // GBK: "浏览器" is E4 AF C0 C0 C6 F7.
    EXPECT_EQ("[VortWebConfig]\r\nAppName=VivevuVA-\xE4\xAF\xC0\xC0\xC6\xF7\r\nAppVersion=1.0.0.0\r\nWndWidth=830\r\n"
              "WndHeight=635\r\n\r\nVortWebPage=" VORT_AUTHORITY_WEB "/ukey-help.html\r\n",
              Read(out_ / "certbrowser.ini"));
    const std::string help = Read(out_ / u8"使用帮助.html");
    EXPECT_NE(std::string::npos, help.find("<meta charset=\"utf-8\">"));
    EXPECT_NE(std::string::npos, help.find("this.src='images/erweima1.jpg'"));
    for (const char* pic : {"images/erweima1.jpg", "images/top_bg2.jpg"}) {
        const std::string jpg = Read(out_ / pic);
        ASSERT_GT(jpg.size(), 4u) << pic;
        EXPECT_EQ("\xFF\xD8\xFF", jpg.substr(0, 3)) << pic;
    }
}

}  // namespace
