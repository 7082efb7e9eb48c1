// The README as a new user reads it: short, its lines and table cells within their limits, its
// links to pages that exist, and every command it names run as written (a script with --help,
// an installed program in its headless form) from an installation that `scripts/install
// --prefix` made of this build. Runs in the CTest entry docs.ReadmeCommands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "InstalledPrograms.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace installtest;
using vort::test::ReadFileBytes;
using vort::test::WriteFileBytes;

size_t Characters(const std::string& utf8) {
    size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The cells of a table row "| a | b |"; a `|` inside a code span or escaped as "\|" stays in its cell.
std::vector<std::string> Cells(const std::string& row) {
    std::vector<std::string> cells;
    std::string cell;
    bool code = false;
    for (size_t i = 1; i < row.size(); ++i) {
        const char c = row[i];
        if (c == '`') code = !code;
        if (c == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
            cell += "\\|";
            ++i;
        } else if (c == '|' && !code) {
            cells.push_back(cell);
            cell.clear();
        } else {
            cell += c;
        }
    }
    return cells;
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::vector<std::string> CodeSpans(const std::string& text) {
    std::vector<std::string> spans;
    static const std::regex span("`([^`]+)`");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), span); it != std::sregex_iterator(); ++it)
        spans.push_back((*it)[1]);
    return spans;
}

struct Readme {
    std::vector<std::string> lines;           // every line
    std::vector<std::string> blockCommands;   // the lines of the code blocks
    std::vector<std::vector<std::string>> programRows;  // the cells of the program table's rows
};

Readme ReadReadme(const std::string& text) {
    Readme r;
    r.lines = Lines(text);
    bool block = false, programs = false;
    for (const std::string& line : r.lines) {
        if (line.rfind("```", 0) == 0) {
            block = !block;
            continue;
        }
        if (block) {
            if (!Trim(line).empty()) r.blockCommands.push_back(Trim(line));
            continue;
        }
        if (line.rfind("| program or library |", 0) == 0) programs = true;
        else if (line.rfind("|", 0) != 0) programs = false;
        else if (programs && line.rfind("|---", 0) != 0) r.programRows.push_back(Cells(line));
    }
    return r;
}

// What breaks the README's limits: more than 150 lines, a line over 120 characters outside code
// blocks and tables, a table cell over 200 characters; one text per fault.
std::vector<std::string> LimitFaults(const std::string& text) {
    std::vector<std::string> faults;
    const std::vector<std::string> lines = Lines(text);
    if (lines.size() > 150) faults.push_back(std::to_string(lines.size()) + " lines");
    bool block = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind("```", 0) == 0) block = !block;
        if (block) continue;
        if (line.rfind("|", 0) == 0) {
            for (const std::string& cell : Cells(line))
                if (Characters(Trim(cell)) > 200) faults.push_back("line " + std::to_string(i + 1) + ": a cell of " +
                                                                   std::to_string(Characters(Trim(cell))) + " characters");
        } else if (Characters(line) > 120) {
            faults.push_back("line " + std::to_string(i + 1) + ": " + std::to_string(Characters(line)) + " characters");
        }
    }
    return faults;
}

TEST(ReadmeLimits, ShortLinesAndCellsWithinTheirLimitsAndPagesOfDocs) {
    const std::string text = ReadFileBytes(fs::path(VORT_SOURCE_DIR) / "README.md");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(LimitFaults(text), std::vector<std::string>{});
    const Readme readme = ReadReadme(text);
    EXPECT_GE(readme.programRows.size(), 19u) << "the table of programs and controls";
    for (const char* page : {"docs/programs.md", "docs/configuration.md", "docs/security.md", "docs/development.md"})
        EXPECT_NE(text.find(std::string("](") + page + ")"), std::string::npos) << page;
}

// Every relative link of the README and of the pages of docs/ names a file of the tree.
TEST(ReadmeLimits, RelativeLinksNameFilesOfTheTree) {
    const fs::path top(VORT_SOURCE_DIR);
    std::vector<fs::path> pages{top / "README.md"};
    for (const auto& entry : fs::directory_iterator(top / "docs"))
        if (entry.path().extension() == ".md") pages.push_back(entry.path());
    ASSERT_GE(pages.size(), 5u);
    const std::regex link(R"(\]\(([^)#\s]+)(#[^)]*)?\))");
    for (const fs::path& page : pages) {
        const std::string text = ReadFileBytes(page);
        for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
            const std::string target = (*it)[1].str();
            if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
            EXPECT_TRUE(fs::exists(page.parent_path() / target)) << page.filename() << " links " << target;
        }
    }
}

// The limits as the check counts them: characters (not bytes), code blocks and tables apart.
TEST(ReadmeLimits, TheCheckFindsEachFault) {
    const std::string line120(120, 'a'), cell200(200, 'b');
    std::string lines150;
    for (int i = 0; i < 150; ++i) lines150 += "x\n";
    const struct {
        std::string text;
        std::vector<std::string> faults;
    } cases[] = {
        {line120 + "\n| " + cell200 + " | c |\n```\n" + line120 + "b\n```\n" + lines150.substr(10), {}},
        {line120 + "b\n", {"line 1: 121 characters"}},
        {std::string(100, 'a') + "证书证书证书证书证书证书证书证书证书证书\n", {}},  // 120 characters in 160 bytes
        {"| a | " + cell200 + "b |\n", {"line 1: a cell of 201 characters"}},
        {"| `x|y` " + std::string(196, 'c') + " |\n", {"line 1: a cell of 202 characters"}},
        {lines150 + "x\n", {"151 lines"}},
    };
    for (const auto& c : cases) EXPECT_EQ(LimitFaults(c.text), c.faults) << c.text.substr(0, 60);
}

// The reader of the table and the code blocks.
TEST(ReadmeLimits, TheReaderFindsCellsAndCommands) {
    EXPECT_EQ(Cells("| `a|b` | c \\| d | e |"), (std::vector<std::string>{" `a|b` ", " c \\| d ", " e "}));
    const Readme r = ReadReadme("# t\n\n```sh\nscripts/run\n\nscripts/test\n```\n| program or library | x |\n|---|---|\n"
                                "| `p` | `./p` |\n\n| other | y |\n|---|---|\n| `q` | `./q` |\n");
    EXPECT_EQ(r.blockCommands, (std::vector<std::string>{"scripts/run", "scripts/test"}));
    ASSERT_EQ(r.programRows.size(), 1u);
    EXPECT_EQ(CodeSpans(r.programRows[0][1]), std::vector<std::string>{"./p"});
}

// How each installed program is started without a user: its arguments and environment, and
// whether it ends by itself (with status 0), stays up (ended after a few seconds) or is up once
// a line shows in its report file.
struct Headless {
    enum Kind { kEnds, kStaysUp, kReports, kUnknown } kind = kStaysUp;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string report;
};

class ReadmeCommands : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        if (std::getenv("VORT_TEST_DOCS") == nullptr) GTEST_SKIP() << "runs in the CTest entry docs.ReadmeCommands";
    }
    std::map<std::string, std::string> Env() const {
        std::map<std::string, std::string> env = ProgramEnv();
        env["VORT_ROOT"] = root().string();
        env["HOME"] = (root() / "home").string();
        env["XDG_DATA_HOME"] = (root() / "home/.local/share").string();
        return env;
    }
    Headless FormOf(const std::string& program) const {
        const std::string report = (root() / "report.txt").string(), shots = (root() / "shots").string();
        WriteFileBytes(root() / "page.html", "<html><head><title>t</title></head><body>page</body></html>");
        using H = Headless;
        const std::map<std::string, Headless> forms = {
            {"keyclient.exe", {H::kEnds, {}, {{"VORT_TEST_KEYCLIENT_GRAB", shots + "/client"}}}},
            {"starter.exe", {H::kEnds, {}, {{"VORT_TEST_KEYCLIENT_GRAB", shots + "/starter"}}}},
            {"updfetch.exe", {}},
            {"update.exe", {}},
            {"annualcheck.exe", {}},
            {"certadmin.exe", {}},
            {"certfetch.exe", {}},
            {"taxkeytool.exe", {}},
            {"certpurge.exe", {}},
            {"vortpage", {H::kEnds, {"--screenshot", shots + "/page.png", "file://" + (root() / "page.html").string()}}},
            {"cdimage/certbrowser.exe", {H::kReports, {}, {{"VORT_TEST_CERTBROWSER_REPORT", report}}, "shown\t"}},
            {"reg.exe", {H::kEnds, {"/?"}}},
            {"regsvr32.exe", {H::kEnds, {"/s", "keyctl.dll"}}},
            {"vortsetup", {H::kEnds, {"--help"}}},
        };
        const auto it = forms.find(program);
        if (it == forms.end()) return {Headless::kUnknown};
        return it->second;
    }
};

TEST_F(ReadmeCommands, EveryCommandRunsAsWrittenFromAnInstallation) {
    const Readme readme = ReadReadme(ReadFileBytes(fs::path(VORT_SOURCE_DIR) / "README.md"));

    // The scripts of the code blocks answer --help.
    size_t scripts = 0;
    for (const std::string& command : readme.blockCommands) {
        if (command.rfind("scripts/", 0) != 0) continue;
        ++scripts;
        const std::string script = command.substr(0, command.find(' '));
        Ran r = RunCaptured({(fs::path(VORT_SOURCE_DIR) / script).string(), "--help"}, VORT_SOURCE_DIR);
        EXPECT_EQ(r.code, 0) << command << "\n" << r.out;
        EXPECT_NE(r.out.find(script.substr(8)), std::string::npos) << command << ": its usage\n" << r.out;
    }
    EXPECT_GE(scripts, 4u);

    // The installation the README's install command makes.
    const fs::path inst = root() / "drive_c" / "Program Files" / "Vort";
    Ran installed = RunCaptured({(fs::path(VORT_SOURCE_DIR) / "scripts/install").string(), "--build", VORT_BINARY_DIR,
                                 "--prefix", inst.string()},
                                root(), Env(), 300000);
    ASSERT_EQ(installed.code, 0) << installed.out;
    const fs::path applications = root() / "home/.local/share/applications";

    // Every command of the program table, and of the code blocks that run in the installation.
    std::vector<std::string> commands;
    for (const auto& row : readme.programRows) {
        ASSERT_GE(row.size(), 4u);
        const std::vector<std::string> starts = CodeSpans(row[2]);
        EXPECT_FALSE(starts.empty()) << row[0] << ": no command starts it";
        for (const std::string& s : starts) commands.push_back(s);
    }
    for (const std::string& command : readme.blockCommands)
        if (command.rfind("./", 0) == 0) commands.push_back(command);
    EXPECT_GE(commands.size(), 25u);
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        if (command.size() > 8 && command.compare(command.size() - 8, 8, ".desktop") == 0) {
            const std::string entry = ReadFileBytes(applications / command);
            ASSERT_FALSE(entry.empty()) << "vortsetup wrote no " << command;
            const size_t exec = entry.find("\nExec=\"");
            ASSERT_NE(exec, std::string::npos) << entry;
            const size_t from = exec + 7, to = entry.find('"', from);
            EXPECT_TRUE(fs::exists(entry.substr(from, to - from))) << entry;
            continue;
        }
        ASSERT_EQ(command.rfind("./", 0), 0u) << "a command of the installation folder";
        std::istringstream words(command.substr(2));
        std::string program;
        words >> program;
        std::vector<std::string> written;
        for (std::string w; words >> w;) written.push_back(w);
        ASSERT_TRUE(fs::exists(inst / program)) << program << " is not installed";
        Headless form = FormOf(program);
        ASSERT_NE(form.kind, Headless::kUnknown) << program << " has no headless form in this test";
        std::map<std::string, std::string> env = form.env;
        for (const auto& [k, v] : Env()) env.emplace(k, v);
        // The registry tools run as written, through the shell, in the installation folder; a
        // placeholder stands for a control of the installation.
        if ((program == "regsvr32.exe" || program == "reg.exe") && !written.empty()) {
            const std::string shell = std::regex_replace(command, std::regex("<library>"), "keyctl.dll");
            Ran r = RunCaptured({"/bin/bash", "-c", shell}, inst, env);
            EXPECT_EQ(r.code, 0) << r.out;
            continue;
        }
        if (form.kind == Headless::kEnds) {
            std::vector<std::string> argv = {(inst / program).string()};
            argv.insert(argv.end(), form.args.begin(), form.args.end());
            Ran r = RunCaptured(argv, inst, env);
            EXPECT_EQ(r.code, 0) << r.out;
        } else if (form.kind == Headless::kReports) {
            const fs::path report = env.at("VORT_TEST_CERTBROWSER_REPORT");
            ExpectStarts(inst / program, form.args, env, 0,
                         [&] { return ReadFileBytes(report).find(form.report) != std::string::npos; });
            EXPECT_NE(ReadFileBytes(report).find(form.report), std::string::npos);
        } else {
            ExpectStarts(inst / program, form.args, env, 0);
        }
    }
    Ran origins = RunCaptured({(inst / "reg.exe").string(), "query", "HKLM\\SOFTWARE\\Vort\\WebControls", "/v", "AllowedOrigins"},
                              inst, Env());
    EXPECT_NE(origins.out.find("AllowedOrigins    REG_MULTI_SZ    "), std::string::npos) << origins.out;
    EXPECT_TRUE(fs::exists(root() / "shots/client/report.txt"));
    EXPECT_TRUE(fs::exists(root() / "shots/page.png"));
}

}  // namespace
