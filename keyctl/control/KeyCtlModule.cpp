// keyctl's module: the object map, the registrar scripts (101 for the module, 106 to 114 for the
// classes), the type library and version resources, the exports, and what is read at load (the
// logger's switch and the authority key identifiers).
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "FileLogger.h"
#include "KeyCtlTypeLib.h"
#include "ModuleSettings.h"
#include "vort/win/Registry.h"
#include "vort/win/Resource.h"

using namespace vort::com;

namespace keyctl {

namespace {

// One row per creatable class, with what its registrar script needs. Position ties a script to its
// resource: row 0 (Cert) becomes Scripts()[1] and is served as 106, row 8 (EFile) becomes
// Scripts()[9] and is served as 114. A new row in the middle would shift the later scripts to the
// wrong numbers unless the resource table is changed too.
struct ClassScript {
    int resource;
    const CLSID* clsid;
    const char* className;              // "KeyStore" -> "KeyStore Class"
    const char* progId;                 // versioned
    const char* versionIndependentKey;  // the key that holds CurVer
    // This is not simply the key again. For Cert the key is keyctl.Cert but the value is Cert; for
    // the two seal classes both are the full name, such as keyctl.Seal.
    const char* versionIndependentValue;
};

// In the order of the object map.
const ClassScript kClasses[] = {
    {106, &CLSID_Cert, "Cert", "keyctl.Cert.1", "keyctl.Cert", "Cert"},
    {107, &CLSID_KeyManager, "KeyManager", "keyctl.KeyManager.1", "keyctl.KeyManager", "KeyManager"},
    {108, &CLSID_KeyStore, "KeyStore", "keyctl.KeyStore.1", "keyctl.KeyStore", "KeyStore"},
    {109, &CLSID_CSealArray, "CSealArray", "keyctl.SealArray.1", "keyctl.SealArray", "keyctl.SealArray"},
    {110, &CLSID_CSeal, "CSeal", "keyctl.Seal.1", "keyctl.Seal", "keyctl.Seal"},
    {111, &CLSID_Util, "Util", "keyctl.Util.1", "keyctl.Util", "Util"},
    {112, &CLSID_GateOper, "GateOper", "keyctl.GateOper.1", "keyctl.GateOper", "GateOper"},
    {113, &CLSID_KeyDetector, "KeyDetector", "keyctl.KeyDetector.1", "keyctl.KeyDetector", "KeyDetector"},
    {114, &CLSID_EFile, "EFile", "KEYCTL.EFile.1", "KEYCTL.EFile", "EFile"},
};

vort::com::ClassScriptInfo ScriptInfo(const ClassScript& c) {
    return {*c.clsid, LIBID_keyctlLib, std::string(c.className) + " Class", c.progId, c.versionIndependentKey,
            c.versionIndependentValue, true};
}

const std::vector<std::string>& Scripts() {
    // Built at the first call and not changed afterwards, because the resource table keeps data()
    // pointers into these strings. Index 0 is the CompReg script, served as the module's own
    // resource 101, and the nine class scripts follow, ten strings in all.
    static const std::vector<std::string> scripts = [] {
        std::vector<std::string> v;
        v.push_back(ClassRegistrarScript({CLSID_CompReg, LIBID_keyctlLib, "CompReg Class", "", "", "", true}));
        for (const ClassScript& c : kClasses) v.push_back(ClassRegistrarScript(ScriptInfo(c)));
        return v;
    }();
    return scripts;
}

const std::string& VersionResource() {
    static const WORD version[4] = {1, 0, 0, 1};
    static const std::string block = vort::VersionBlock(version, version, VFT_DLL, 0x0804, 0x04B0,
                                                        {{"ProductName", "keyctl"}, {"FileDescription", "keyctl Module"}});
    return block;
}

struct Startup {
    Startup() {
        // This runs while the DLL is being loaded, since g_startup is a global object, so the work
        // here must stay within what is allowed under the loader lock. The number beside each
        // creator must be that class's script in the resource table. CompReg has no row, as it has
        // no creator.
        Module::Instance().Init(
            {
                {CLSID_Cert, &CreateCert, 106, {}},
                {CLSID_KeyManager, &CreateKeyManager, 107, {}},
                {CLSID_KeyStore, &CreateKeyStore, 108, {}},
                {CLSID_CSealArray, &CreateSealArray, 109, {}},
                {CLSID_CSeal, &CreateSeal, 110, {}},
                {CLSID_Util, &CreateUtil, 111, {}},
                {CLSID_GateOper, &CreateGateOper, 112, {}},
                {CLSID_KeyDetector, &CreateKeyDetector, 113, {}},
                {CLSID_EFile, &CreateEFile, 114, {}},
            },
            &TypeLib(), 101, {{"APPID", kAppId}});
        ReadAuthorityKeyIds();
        ReadDownloadLimit();
        // The returned reference is dropped; the call is made so that the logger exists from load
        // on.
        FileLogger::Instance();
    }
} g_startup;

}  // namespace

}  // namespace keyctl

VORT_COM_SYSTEM_LOCALE_SERVER_EXPORTS

VORT_MODULE_RESOURCES {
    using keyctl::Scripts;
    static const VortResource table[] = {
        {"REGISTRY", MAKEINTRESOURCEA(101), Scripts()[0].data(), static_cast<DWORD>(Scripts()[0].size())},
        {"REGISTRY", MAKEINTRESOURCEA(106), Scripts()[1].data(), static_cast<DWORD>(Scripts()[1].size())},
        {"REGISTRY", MAKEINTRESOURCEA(107), Scripts()[2].data(), static_cast<DWORD>(Scripts()[2].size())},
        {"REGISTRY", MAKEINTRESOURCEA(108), Scripts()[3].data(), static_cast<DWORD>(Scripts()[3].size())},
        {"REGISTRY", MAKEINTRESOURCEA(109), Scripts()[4].data(), static_cast<DWORD>(Scripts()[4].size())},
        {"REGISTRY", MAKEINTRESOURCEA(110), Scripts()[5].data(), static_cast<DWORD>(Scripts()[5].size())},
        {"REGISTRY", MAKEINTRESOURCEA(111), Scripts()[6].data(), static_cast<DWORD>(Scripts()[6].size())},
        {"REGISTRY", MAKEINTRESOURCEA(112), Scripts()[7].data(), static_cast<DWORD>(Scripts()[7].size())},
        {"REGISTRY", MAKEINTRESOURCEA(113), Scripts()[8].data(), static_cast<DWORD>(Scripts()[8].size())},
        {"REGISTRY", MAKEINTRESOURCEA(114), Scripts()[9].data(), static_cast<DWORD>(Scripts()[9].size())},
        {"TYPELIB", MAKEINTRESOURCEA(1), &keyctl::TypeLib(), sizeof(vort::com::TypeLibInfo)},
        {RT_VERSION, MAKEINTRESOURCEA(1), keyctl::VersionResource().data(),
         static_cast<DWORD>(keyctl::VersionResource().size())},
    };
    *count = sizeof table / sizeof table[0];
    return table;
}
