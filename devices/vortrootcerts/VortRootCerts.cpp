// The outside root-certificate library as keyclient sees it: two functions without arguments that
// return 0 when the authority's roots are in place (check) or were put in place (fix). Their
// answers come from "<root>/devices/VORTRootCerts.txt", lines "check=<n>" and "fix=<n>" (0 when
// the file or the line is missing); every call is appended to "<root>/devices/VORTRootCerts.log".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "vort/MachineRoot.h"

namespace {

std::string Folder() { return vort::MachineRoot() + "/devices"; }

int Answer(const char* name) {
    std::ifstream in(Folder() + "/VORTRootCerts.txt");
    std::string line;
    const std::string prefix = std::string(name) + "=";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return std::atoi(line.c_str() + prefix.size());
    return 0;
}

void Record(const char* name) {
    std::ofstream(Folder() + "/VORTRootCerts.log", std::ios::app) << name << "\n";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int MR_CheckRootCerts() {
    Record("check");
    return Answer("check");
}

extern "C" __attribute__((visibility("default"))) int MR_FixRootCerts() {
    Record("fix");
    return Answer("fix");
}
