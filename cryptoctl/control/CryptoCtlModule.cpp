// The control library cryptoctl.ocx: its object map (the control and its property page), the
// registrar scripts, the type library and version resources, and the exports. Registration runs
// with the system's thread locale.
#include <windows.h>

#include <string>

#include "cryptoctlCtrl.h"
#include "vort/com/Registrar.h"
#include "vort/com/Server.h"
#include "vort/win/Resource.h"

using namespace vort::com;

namespace cryptoctl {

namespace {

constexpr int kControlScript = 101;
constexpr int kPropPageScript = 102;

// The control: its ProgID, the class key with the type library 3.1, the control's marks, its
// miscellaneous status and its toolbox bitmap (bitmap resource 1).
const std::string& ControlScript() {
    static const std::string script = ClassRegistrarScript(
        {CLSID_cryptoctl, LIBID_CRYPTOCTLLib, "cryptoctl Control", kProgId, "", "", false, "3.1",
         ControlClassExtras(kMiscStatus)});
    return script;
}

// The property page: its class key under its name (string 2) and the library.
const char kPropPageScriptText[] = R"(HKCR
{
    NoRemove CLSID
    {
        ForceRemove {A0113CCB-9D67-4FE2-8576-F49217068A2E} = s 'cryptoctl Property Page'
        {
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
        }
    }
}
)";

// Product and file version 3.1.1.6.
const std::string& VersionResource() {
    static const WORD version[4] = {3, 1, 1, 6};
    static const std::string block =
        vort::VersionBlock(version, version, VFT_DLL, 0x0804, 0x04B0,
                           {{"ProductName", "cryptoctl ActiveX Control module"},
                            {"FileDescription", "cryptoctl ActiveX Control module v3.1"}});
    return block;
}

struct Startup {
    Startup() {
        Module::Instance().Init(
            {
                {CLSID_cryptoctl, &CcryptoctlCtrl::Create, kControlScript, {}},
                {CLSID_cryptoctlPropPage, &CcryptoctlPropPage::Create, kPropPageScript, {}},
            },
            &CryptoCtlTypeLib());
    }
} g_startup;

}  // namespace

}  // namespace cryptoctl

VORT_COM_SYSTEM_LOCALE_SERVER_EXPORTS

VORT_MODULE_RESOURCES {
    using namespace cryptoctl;
    static const VortResource table[] = {
        {"REGISTRY", MAKEINTRESOURCEA(kControlScript), ControlScript().data(), static_cast<DWORD>(ControlScript().size())},
        {"REGISTRY", MAKEINTRESOURCEA(kPropPageScript), kPropPageScriptText, sizeof kPropPageScriptText - 1},
        {"TYPELIB", MAKEINTRESOURCEA(1), &CryptoCtlTypeLib(), sizeof(vort::com::TypeLibInfo)},
        {RT_VERSION, MAKEINTRESOURCEA(1), VersionResource().data(), static_cast<DWORD>(VersionResource().size())},
    };
    *count = sizeof table / sizeof table[0];
    return table;
}
