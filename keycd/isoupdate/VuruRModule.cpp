// isoupdate.dll: the object map (VuruR), its registrar script (REGISTRY 102), the type library
// PRYMCERTXLib 1.0, the CD-ROM image (ISO 201), the string table and the version block.
#include <windows.h>

#include <string>

#include "VuruR.h"
#include "vort/com/Registrar.h"
#include "vort/com/Server.h"
#include "vort/win/Resource.h"

using namespace vort::com;

// The key's CD-ROM image, as the build made it.
extern "C" const unsigned char vort_isoupdate_image[];
// Marks the end only: the resource table takes the image's size as this address minus the start.
extern "C" const unsigned char vort_isoupdate_image_end[];
// The assembler copies the file named by the build macro into read-only data. The byte after the
// end label is not part of the image's size, and .previous returns to the section in use before,
// so that what follows is not placed in .rodata.
asm(".section .rodata\n"
    ".balign 16\n"
    ".hidden vort_isoupdate_image\n"
    ".hidden vort_isoupdate_image_end\n"
    "vort_isoupdate_image:\n"
    ".incbin \"" VORT_ISOUPDATE_IMAGE "\"\n"
    "vort_isoupdate_image_end:\n"
    ".byte 0\n"
    ".previous\n");

namespace isoupdate {

namespace {

// Each number is the dispatch id that scripts bind to, and it has to agree with the method order
// in IVuruR. Only the input parameters are named.
InterfaceInfo VuruRInterface() {
    using I = IVuruR;
    return {"IVuruR",
            IID_IVuruR,
            true,
            {
                Func<&I::CreatePKCS10X>("CreatePKCS10X", 1, {{"szSN"}}),
                Func<&I::CreateVuruR>("CreateVuruR", 2, {{"szCert"}}),
                Func<&I::GetDevNum>("GetDevNum", 3),
                Func<&I::HD_CheckCSP>("HD_CheckCSP", 4),
                Func<&I::HD_CheckUSBKey>("HD_CheckUSBKey", 5),
                Func<&I::QJ_GetDevSN>("QJ_GetDevSN", 6, {{"DeviceHandle"}}),
                Func<&I::UpdateUSBKeyISO>("UpdateUSBKeyISO", 7),
            }};
}

// Static because the resource table hands out a pointer into the string, which must stay valid
// after the call.
const std::string& Script() {
    static const std::string script = ClassRegistrarScript(
        {CLSID_VuruR, LIBID_PRYMCERTXLib, "VuruR Class", "PRYMVuruR.VuruR.1", "PRYMVuruR.VuruR", "PRYMVuruR.VuruR", true});
    return script;
}

// Kept static for the same reason as Script: the table points into the block.
const std::string& VersionResource() {
    static const WORD version[4] = {1, 0, 0, 8};
    static const std::string block = vort::VersionBlock(version, version, VFT_DLL, 0x0804, 0x04B0,
                                                        {{"ProductName", "PRYMVuruR"}, {"FileDescription", "PRYMVuruR Module"}});
    return block;
}

// The constructor of this global registers the class factory and type library while the module is
// being loaded, before a caller can reach an export.
struct Startup {
    Startup() { Module::Instance().Init({{CLSID_VuruR, &CVuruR::Create, kRegistryScript, {}}}, &VuruRTypeLib()); }
} g_startup;

}  // namespace

// Built once, on first use, which may be from Startup's constructor. Module::Init and the TYPELIB
// resource both keep to the address of this one object, so it must not be returned by value.
const TypeLibInfo& VuruRTypeLib() {
    static const TypeLibInfo lib = [] {
        TypeLibInfo l;
        l.name = "PRYMCERTXLib";
        l.libid = LIBID_PRYMCERTXLib;
        l.major = 1;
        l.minor = 0;
        l.lcid = 0;
        l.interfaces = {VuruRInterface()};
        l.coclasses = {{"VuruR", CLSID_VuruR, IID_IVuruR, GUID{}}};
        return l;
    }();
    return lib;
}

}  // namespace isoupdate

VORT_COM_SERVER_EXPORTS

VORT_MODULE_RESOURCES {
    using namespace isoupdate;
    static const char project[] = "QJ";
    static const VortResource table[] = {
        {"REGISTRY", MAKEINTRESOURCEA(kRegistryScript), Script().data(), static_cast<DWORD>(Script().size())},
        {"TYPELIB", MAKEINTRESOURCEA(1), &VuruRTypeLib(), sizeof(TypeLibInfo)},
        {"ISO", MAKEINTRESOURCEA(kImageResource), vort_isoupdate_image,
         static_cast<DWORD>(vort_isoupdate_image_end - vort_isoupdate_image)},
        {RT_VERSION, MAKEINTRESOURCEA(1), VersionResource().data(), static_cast<DWORD>(VersionResource().size())},
        {RT_STRING, MAKEINTRESOURCEA(100), project, sizeof project},
    };
    *count = sizeof table / sizeof table[0];
    return table;
}
