// An outside caller of libkeyclientcheck.so. It works in its own folder (the installation folder
// it was copied into), loads the library by name and calls one function by name:
//   keyclientcheck_probe <function> <errorCode> <statusCode>
// and prints "<result> <errorCode> <statusCode>" (or "<result> <setup name>" for
// CheckKeyDriverEx, after the codes). The client's own operations (CheckRootCert,
// CheckKeyDriver, CheckKeyDriverEx) are called as keyclient calls them, linked.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keyclient/check/KeyClientCheck.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = 0;
    std::string folder(self);
    folder.resize(folder.find_last_of('/'));
    if (chdir(folder.c_str()) != 0) return 2;

    const std::string name = argv[1];
    int errorCode = argc > 2 ? std::atoi(argv[2]) : -1;
    int statusCode = argc > 3 ? std::atoi(argv[3]) : -1;
    int result = -1;
    char setup[64] = "unchanged";
    if (name == "CheckRootCert") {
        result = CheckRootCert(&errorCode, &statusCode);
    } else if (name == "CheckKeyDriver") {
        result = CheckKeyDriver(&errorCode, &statusCode);
    } else if (name == "CheckKeyDriverEx") {
        result = CheckKeyDriverEx(&errorCode, &statusCode, setup);
    } else {
        void* lib = dlopen("libkeyclientcheck.so", RTLD_NOW);
        if (lib == nullptr) {
            std::fprintf(stderr, "%s\n", dlerror());
            return 3;
        }
        if (name == "GetClientFileCount" || name == "GetClientFileList") {
            auto fn = reinterpret_cast<int (*)()>(dlsym(lib, name.c_str()));
            if (fn == nullptr) return 4;
            result = fn();
        } else {
            auto fn = reinterpret_cast<int (*)(int*, int*)>(dlsym(lib, name.c_str()));
            if (fn == nullptr) return 4;
            result = fn(&errorCode, &statusCode);
        }
    }
    std::printf("%d %d %d", result, errorCode, statusCode);
    if (name == "CheckKeyDriverEx") std::printf(" %s", setup);
    std::printf("\n");
    return 0;
}
