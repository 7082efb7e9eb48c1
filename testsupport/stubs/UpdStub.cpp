// A stand-in program of the update chain's tests, installed under the names the chain starts
// (keyclient.exe, update.exe, programs that a copy list marks to run). Each run appends one line
// to <VORT_ROOT>/stub-runs.log: its arguments as given, joined by blanks. With VORT_STUB_STAY=1 it
// stays alive (up to 60 s, as a client showing its window would) until it is signalled; else it
// ends at once.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]);
    line += "\n";
    const char* root = std::getenv("VORT_ROOT");
    std::string file = std::string(root ? root : ".") + "/stub-runs.log";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, line.data(), line.size());
        (void)ignored;
        ::close(fd);
    }
    const char* stay = std::getenv("VORT_STUB_STAY");
    if (stay != nullptr && std::string(stay) == "1")
        for (int i = 0; i < 600; ++i) ::usleep(100000);
    return 0;
}
