// A stand-in control library for the copier's tests: its registration entries do nothing but
// append "register <file name>" or "unregister <file name>" to <VORT_ROOT>/stubctl.log, so a test
// reads in which order regsvr32 was run on which files.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

int32_t Record(const char* what) {
    Dl_info info{};
    std::string name = "?";
    if (dladdr(reinterpret_cast<void*>(&Record), &info) != 0 && info.dli_fname != nullptr) {
        name = info.dli_fname;
        name = name.substr(name.find_last_of('/') + 1);
    }
    std::string line = std::string(what) + " " + name + "\n";
    const char* root = std::getenv("VORT_ROOT");
    std::string file = std::string(root ? root : ".") + "/stubctl.log";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, line.data(), line.size());
        (void)ignored;
        ::close(fd);
    }
    return 0;  // S_OK
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer() { return Record("register"); }
extern "C" __attribute__((visibility("default"))) int32_t DllUnregisterServer() { return Record("unregister"); }
