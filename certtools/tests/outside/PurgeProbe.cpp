// A program outside the suite: loads the library named by its first argument, calls
// SYSCSPUSE_DeleteAllVortCersExceptRootCert by name and prints "<result> <error>".
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    using Clean = int (*)(int*);
    auto clean = reinterpret_cast<Clean>(dlsym(lib, "SYSCSPUSE_DeleteAllVortCersExceptRootCert"));
    if (clean == nullptr) return 4;
    int error = 0;
    const int result = clean(&error);
    std::printf("%d %d\n", result, error);
    return 0;
}
