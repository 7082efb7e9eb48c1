// The control library pfxctl.dll: its object map (the control and its property page), registrar
// scripts, type library and version resources, and the exports. Registration runs in the order
// the control's installers expect: type library, classes, then the two safety categories created
// and marked through the component-category manager; removal takes the marks off first.
#include <windows.h>

#include <olectl.h>

#include <string>

#include "PfxctlCtrl.h"
#include "vort/com/Registrar.h"
#include "vort/com/Server.h"
#include "vort/win/Resource.h"

using namespace vort::com;

namespace pfxctl {

namespace {

constexpr int kControlScript = 101;
constexpr int kPropPageScript = 102;
// OLEMISC_ACTIVATEWHENVISIBLE | SETCLIENTSITEFIRST | INSIDEOUT | CANTLINKINSIDE | RECOMPOSEONRESIZE
constexpr unsigned kMiscStatus = 0x20191;

const std::string& ControlScript() {
    static const std::string script = ClassRegistrarScript(
        {CLSID_Pfxctl, LIBID_PfxctlLib, "Pfxctl Control", kProgId, "", "", false, "1.0",
         ControlClassExtras(kMiscStatus)});
    return script;
}

const std::string& PropPageScript() {
    static const std::string script = ClassRegistrarScript(
        {CLSID_PfxctlPropPage, LIBID_PfxctlLib, "Pfxctl Property Page", "PFXCTL.PfxctlPropPage.1", "", "", false, "1.0", ""});
    return script;
}

const std::string& VersionResource() {
    static const WORD version[4] = {0, 100, 0, 1};
    static const std::string block = vort::VersionBlock(version, version, VFT_DLL, 0x0804, 0x04B0,
                                                        {{"ProductName", "Pfxctl ActiveX Control module"},
                                                         {"FileDescription", "文件证书控件"}});
    return block;
}

struct Startup {
    Startup() {
        Module::Instance().Init(
            {
                {CLSID_Pfxctl, &CPfxctlCtrl::Create, 0, {}},
                {CLSID_PfxctlPropPage, &CPfxctlPropPage::Create, 0, {}},
            },
            &PfxctlTypeLib());
    }
} g_startup;

HRESULT RunScript(const std::string& script, bool reg) {
    const std::string file = Module::Instance().FileName();
    const char* table[] = {"MODULE", file.c_str()};
    return VortRunRegistrarScript(script.c_str(), reg, FALSE, table, 1);
}

HRESULT TypeLibrary(bool reg) {
    if (!reg) return UnRegisterTypeLib(LIBID_PfxctlLib, 1, 0, 1033, SYS_WIN32);
    const std::string file = Module::Instance().FileName();
    std::u16string wide(file.begin(), file.end());
    int n = MultiByteToWideChar(CP_ACP, 0, file.c_str(), -1, nullptr, 0);
    wide.assign(n > 0 ? static_cast<size_t>(n) : 1, u'\0');
    MultiByteToWideChar(CP_ACP, 0, file.c_str(), -1, wide.data(), n);
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLib(wide.c_str(), &lib);
    if (FAILED(hr)) return hr;
    hr = RegisterTypeLib(lib, wide.c_str(), nullptr);
    lib->Release();
    return hr;
}

void Describe(CATEGORYINFO& info, REFGUID catid, const char16_t* text) {
    info.catid = catid;
    info.lcid = 1033;
    size_t i = 0;
    for (; text[i] != 0 && i < 127; ++i) info.szDescription[i] = text[i];
    info.szDescription[i] = 0;
}

// Creates both categories and marks the control (register), or takes the marks off (remove).
HRESULT Categories(bool reg) {
    CoInitialize(nullptr);
    ICatRegister* cats = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                                  reinterpret_cast<void**>(&cats));
    if (SUCCEEDED(hr)) {
        CATID scripting = CATID_SafeForScripting, initializing = CATID_SafeForInitializing;
        if (reg) {
            CATEGORYINFO info[2]{};
            Describe(info[0], CATID_SafeForScripting, u"Controls safely scriptable!");
            Describe(info[1], CATID_SafeForInitializing, u"Controls safely initializable from persistent data!");
            hr = cats->RegisterCategories(1, &info[0]);
            if (SUCCEEDED(hr)) hr = cats->RegisterCategories(1, &info[1]);
            if (SUCCEEDED(hr)) hr = cats->RegisterClassImplCategories(CLSID_Pfxctl, 1, &scripting);
            if (SUCCEEDED(hr)) hr = cats->RegisterClassImplCategories(CLSID_Pfxctl, 1, &initializing);
        } else {
            hr = cats->UnRegisterClassImplCategories(CLSID_Pfxctl, 1, &initializing);
            if (SUCCEEDED(hr)) hr = cats->UnRegisterClassImplCategories(CLSID_Pfxctl, 1, &scripting);
        }
        cats->Release();
    }
    CoUninitialize();
    return hr;
}

// The registration exports' bodies: the type library, the control's and the property page's
// scripts, and the two safety categories.
HRESULT RegisterServer() {
    if (FAILED(TypeLibrary(true))) return SELFREG_E_TYPELIB;
    if (FAILED(RunScript(ControlScript(), true)) || FAILED(RunScript(PropPageScript(), true))) return SELFREG_E_CLASS;
    const HRESULT hr = Categories(true);
    return FAILED(hr) ? hr : S_OK;
}
HRESULT UnregisterServer() {
    HRESULT hr = Categories(false);
    if (FAILED(hr)) return hr;
    if (FAILED(TypeLibrary(false))) return SELFREG_E_TYPELIB;
    if (FAILED(RunScript(ControlScript(), false)) || FAILED(RunScript(PropPageScript(), false))) return SELFREG_E_CLASS;
    return S_OK;
}

}  // namespace

}  // namespace pfxctl

// The control registers machine-wide only; the install entry accepts the call that regsvr32 /i
// makes before DllRegisterServer and adds nothing of its own.
VORT_COM_SYSTEM_LOCALE_SERVER_EXPORTS_WITH(pfxctl::RegisterServer(), pfxctl::UnregisterServer(), S_OK)

VORT_MODULE_RESOURCES {
    using namespace pfxctl;
    static const VortResource table[] = {
        {"TYPELIB", MAKEINTRESOURCEA(1), &PfxctlTypeLib(), sizeof(vort::com::TypeLibInfo)},
        {RT_VERSION, MAKEINTRESOURCEA(1), VersionResource().data(), static_cast<DWORD>(VersionResource().size())},
    };
    *count = sizeof table / sizeof table[0];
    return table;
}
