// enrolhost's module: the object map of the three scriptable classes, the registrar scripts (101
// for the module, 106 to 108 for the classes), the type library and version resources, and the
// exports. Registration runs with the system's thread locale; "user" given to DllInstall sends
// every key, and the type library, to the current user's classes for the rest of the process.
#include <windows.h>

#include <string>
#include <vector>

#include "enrolhost/ECCEnrollCtl.h"
#include "enrolhost/EnrollCtl.h"
#include "enrolhost/EnrollNewCtl.h"
#include "enrolhost/EnrollTypeLib.h"
#include "vort/com/Registrar.h"
#include "vort/com/Server.h"
#include "vort/win/Resource.h"

using namespace vort::com;

namespace enrolhost {

namespace {

struct ClassScript {
    int resource;
    const CLSID* clsid;
    const char* name;  // "MR_Enroll": "MR_Enroll Class", "enrolhost.MR_Enroll", "enrolhost.MR_Enroll.1"
};

// In the order of the object map.
const ClassScript kClasses[] = {
    {106, &CLSID_MR_Enroll, "MR_Enroll"},
    {107, &CLSID_MR_EnrollNew, "MR_EnrollNew"},
    {108, &CLSID_MR_ECCEnroll, "MR_ECCEnroll"},
};

// The module's script (an empty HKCR block), then the classes' scripts in map order.
const std::vector<std::string>& Scripts() {
    static const std::vector<std::string> scripts = [] {
        std::vector<std::string> v{"HKCR\n{\n}\n"};
        for (const ClassScript& c : kClasses) {
            const std::string progId = std::string("enrolhost.") + c.name;
            v.push_back(ClassRegistrarScript(
                {*c.clsid, LIBID_enrolhostLib, std::string(c.name) + " Class", progId + ".1", progId, progId, false}));
        }
        return v;
    }();
    return scripts;
}

// Product and file version 0.100.0.2.
const std::string& VersionResource() {
    static const WORD version[4] = {0, 100, 0, 2};
    static const std::string block =
        vort::VersionBlock(version, version, VFT_DLL, 0x0804, 0x04B0,
                           {{"ProductName", "enrolhost"}, {"FileDescription", "enrolhost Module"}});
    return block;
}

struct Startup {
    Startup() {
        Module::Instance().Init(
            {
                {CLSID_MR_Enroll, &CQOREnroll::Create, 106, {}},
                {CLSID_MR_EnrollNew, &CQOREnrollNew::Create, 107, {}},
                {CLSID_MR_ECCEnroll, &CQORECCEnrollCtl::Create, 108, {}},
            },
            &EnrollTypeLib(), 101, {{"APPID", kEnrolhostAppId}});
    }
} g_startup;

}  // namespace

}  // namespace enrolhost

VORT_COM_SYSTEM_LOCALE_SERVER_EXPORTS

VORT_MODULE_RESOURCES {
    using enrolhost::Scripts;
    static const VortResource table[] = {
        {"REGISTRY", MAKEINTRESOURCEA(101), Scripts()[0].data(), static_cast<DWORD>(Scripts()[0].size())},
        {"REGISTRY", MAKEINTRESOURCEA(106), Scripts()[1].data(), static_cast<DWORD>(Scripts()[1].size())},
        {"REGISTRY", MAKEINTRESOURCEA(107), Scripts()[2].data(), static_cast<DWORD>(Scripts()[2].size())},
        {"REGISTRY", MAKEINTRESOURCEA(108), Scripts()[3].data(), static_cast<DWORD>(Scripts()[3].size())},
        {"TYPELIB", MAKEINTRESOURCEA(1), &enrolhost::EnrollTypeLib(), sizeof(vort::com::TypeLibInfo)},
        {RT_VERSION, MAKEINTRESOURCEA(1), enrolhost::VersionResource().data(),
         static_cast<DWORD>(enrolhost::VersionResource().size())},
    };
    *count = sizeof table / sizeof table[0];
    return table;
}
