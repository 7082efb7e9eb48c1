// Offers functions of the module this code is built into (a program or a library) as exports of a
// platform module ("shell32", "CryptDlg", ...). The table of system modules may be shared by
// several modules (those that take the platform's calls from the COM runtime's copy), so a name
// that is offered already is left as it is: the first offer comes from the program, or from a
// library that it was linked with, which stay loaded. What this module offered it withdraws when
// it is unloaded, so that nobody calls into a library that is gone.
#pragma once

#include <windows.h>

#include <vector>

#include "vort/SystemModules.h"

namespace vort::ui::module {

class ModuleExports {
public:
    struct Export {
        const char* module;
        const char* name;
        FARPROC proc;
    };

    explicit ModuleExports(std::vector<Export> exports) {
        for (const Export& e : exports) {
            if (Offered(e) != nullptr) continue;
            vort::RegisterSystemExport(e.module, e.name, e.proc);
            mine_.push_back(e);
        }
    }
    ~ModuleExports() {
        for (const Export& e : mine_)
            if (Offered(e) == e.proc) vort::RegisterSystemExport(e.module, e.name, nullptr);
    }
    ModuleExports(const ModuleExports&) = delete;
    ModuleExports& operator=(const ModuleExports&) = delete;

private:
    static FARPROC Offered(const Export& e) {
        HMODULE h = GetModuleHandleA(e.module);
        return h != nullptr ? GetProcAddress(h, e.name) : nullptr;
    }

    std::vector<Export> mine_;
};

}  // namespace vort::ui::module
