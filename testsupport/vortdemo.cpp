// A short walk-through of what the suite does, on a software key in a throw-away machine root,
// with the suite installed there (scripts/run installs it with scripts/install first).
//
//   vortdemo --installed <folder>              runs in $VORT_ROOT, which must hold nothing but that
//                                              installation and what its step made (the
//                                              walk-through provisions keys afresh; scripts/run
//                                              makes such a root)
//   vortdemo --installed <folder> --temp-root  runs in a fresh temporary folder, removed
//                                              afterwards when all went well
//
// Every check prints one line; a failed one prints FAILED with its code and the exit status is 1.
#include "demo/Demo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    bool tempRoot = false;
    std::string installed;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--temp-root") == 0) {
            tempRoot = true;
        } else if (std::strcmp(argv[i], "--installed") == 0 && i + 1 < argc) {
            installed = argv[++i];
        } else {
            installed.clear();
            break;
        }
    }
    if (installed.empty()) {
        std::fprintf(stderr, "usage: vortdemo --installed <installation folder> [--temp-root]\n");
        return 2;
    }
    const char* env = std::getenv("VORT_ROOT");
    std::string root;
    if (tempRoot || env == nullptr || env[0] == 0) {
        std::error_code ec;
        std::string pattern = (fs::temp_directory_path(ec) / "vortdemo-XXXXXX").string();
        if (ec || mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "vortdemo: cannot make a temporary machine root\n");
            return 2;
        }
        root = pattern;
        setenv("VORT_ROOT", root.c_str(), 1);
        tempRoot = true;
    } else {
        root = env;
        std::error_code ec;
        // scripts/run hands over a fresh root holding nothing but the installation it made.
        fs::create_directories(root, ec);
    }

    std::printf("Vort client suite walk-through\nmachine root: %s\ninstallation: %s\n", root.c_str(), installed.c_str());
    const demo::Tools tools{VORTDEMO_SKFPROV, VORTDEMO_SKFSOFT, VORTDEMO_VENDORCSP};
    demo::Token token;
    demo::StepPlatform();
    const bool haveToken = demo::StepSkfToken(tools, token);
    demo::StepProviders(tools);
    if (haveToken) {
        demo::StepSeal(token);
    } else {
        demo::Section("4. Electronic seal and seal signature");
        demo::Fail("not run: it signs on the SKF token of step 2", 0);
    }
    demo::StepSm3Sm4(token);
    token.api.Logout();
    demo::StepUpdateCopier(installed);
    demo::StepPage({installed + "/vortpage", installed + "/regsvr32.exe", installed + "/reg.exe", installed + "/keyctl.dll"}, token);
    demo::StepClient(installed);

    const int failures = demo::Failures();
    std::printf("\n%d checks passed, %d failed\n", demo::Passes(), failures);
    if (failures == 0 && tempRoot) {
        std::error_code ec;
        fs::remove_all(root, ec);
    } else {
        std::printf("%s %s (console trace of the wrapper and tools: %s)\n",
                    failures != 0 ? "the machine root is kept for a look:" : "what the walk-through made is in",
                    root.c_str(), demo::TracePath().c_str());
    }
    return failures == 0 ? 0 : 1;
}
