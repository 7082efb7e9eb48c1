// Step 8: the installed client as a user starts it: its desktop entry's command (Exec) started in
// the entry's folder (Path), with the software key of step 2 present; its screenshot hook saves
// the home page and the environment page after the check, and the results of the check's items
// are printed with the pictures.
#include "Demo.h"

#include <QImage>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <chrono>
#include <thread>

namespace demo {
namespace {

// A file that cannot be opened gives an empty string, which StepClient then reports as a missing
// entry or a missing picture line.
std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A value of a desktop entry's key, with the general escapes undone.
std::string EntryValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The key must open the line, so "Exec" does not match a "TryExec=" line; the first match
        // in the file wins.
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string v = line.substr(key.size() + 1), out;
        for (size_t i = 0; i < v.size(); ++i) {
            // An unlisted escape yields the character itself, so a doubled backslash becomes one;
            // a lone backslash at the very end is kept.
            if (v[i] == '\\' && i + 1 < v.size()) {
                char c = v[++i];
                out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
            } else {
                out += v[i];
            }
        }
        return out;
    }
    return std::string();
}

// The program of an Exec value: its first argument, quoted or not.
std::string ExecProgram(const std::string& exec) {
    std::string out;
    // Inside quotes a backslash makes the next character literal, so an escaped quote does not end
    // the program's name and spaces belong to it.
    if (!exec.empty() && exec[0] == '"') {
        for (size_t i = 1; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            out += exec[i];
        }
        return out;
    }
    // Without a space, find gives npos and substr returns the whole value.
    return exec.substr(0, exec.find(' '));
}

// Counts the distinct colours on a grid of every third pixel in both directions. A picture that
// cannot be loaded has no rows and gives 0; a blank one gives 1.
size_t Colours(const std::string& png) {
    QImage image(QString::fromStdString(png));
    std::set<QRgb> seen;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) seen.insert(image.pixel(x, y));
    return seen.size();
}

}  // namespace

// Checks that the desktop entry points at the installed program, runs it as a child with a time
// limit, then judges its report and pictures. A wrong entry or a client that does not finish ends
// the step early; later failures are collected so that the remaining results still get printed.
bool StepClient(const std::string& installed) {
    Section("8. The installed client keyclient");
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // An empty XDG_DATA_HOME counts as unset and falls back to .local/share under HOME.
    const std::string applications = (dataHome != nullptr && *dataHome != 0 ? std::string(dataHome)
                                                                            : std::string(home ? home : "") + "/.local/share") +
                                     "/applications";
    const std::string entryPath = applications + "/vort-keyclient.desktop";
    const std::string entry = ReadText(entryPath);
    const std::string program = ExecProgram(EntryValue(entry, "Exec")), folder = EntryValue(entry, "Path");
    if (program.empty() || folder.empty()) return Fail("no desktop entry " + entryPath, 0);
    if (program != installed + "/keyclient.exe") return Fail("the desktop entry starts " + program, 0);
    Ok("desktop entry " + entryPath + ": " + program + " in " + folder);

    const std::string shots = DemoDir() + "/keyclient";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // As a desktop starts the entry: in its Path, with the command of its Exec.
        ::setenv("VORT_TEST_KEYCLIENT_GRAB", shots.c_str(), 1);
        // Standard output and error both go to the trace file, so the client's console text stays
        // out of the walk-through's lines.
        const int trace = ::open(TracePath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (trace >= 0) {
            ::dup2(trace, 1);
            ::dup2(trace, 2);
        }
        // _exit leaves the stdio buffers inherited from the parent unflushed, so no text is
        // printed twice. Status 120 means the folder could not be entered, 121 that the program
        // could not be started.
        if (::chdir(folder.c_str()) != 0) ::_exit(120);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
    }
    if (pid < 0) return Fail("keyclient not started", 0);
    int status = 0;
    bool ended = false;
    // 180000 ms in steps of 200 ms are at most 900 polls; WNOHANG returns at once while the child
    // is still running.
    for (int waited = 0; waited < 180000 && !ended; waited += 200) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    // The second waitpid reaps the killed child, which would otherwise stay behind as a zombie.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return Fail("keyclient did not finish its pictures within 3 minutes", 0);
    }
    const std::string report = ReadText(shots + "/report.txt");
    bool good = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!good) Fail("keyclient ended with status " + std::to_string(status), 0);
    for (const char* page : {"home", "envins"}) {
        const std::string png = shots + "/" + page + ".png";
        const size_t colours = Colours(png);
        // Both proofs are needed: the client's own line that it grabbed the page, and at least 50
        // sampled colours, since a picture file may exist and still show an empty window.
        if (report.find(std::string("grabbed\t") + page + "\t1\n") == std::string::npos || colours < 50)
            good = Fail(std::string("the client's ") + page + " page: " + png + " (" + std::to_string(colours) + " colours)", 0);
        else
            Ok(std::string(page == std::string("home") ? "home page" : "environment page after its check") + ": " + png +
               " (" + std::to_string(colours) + " colours)");
    }
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("item\t", 0) != 0) continue;
        // The name starts at index 5, after "item" and its tab: in "item, tab, driver, tab, ok"
        // the second tab is at 11, so six characters are the name. These lines are printed but do
        // not change the step's result.
        const size_t tab = line.find('\t', 5);
        std::printf("    check item %s: %s\n", line.substr(5, tab - 5).c_str(), line.substr(tab + 1).c_str());
    }
    return good;
}

}  // namespace demo
