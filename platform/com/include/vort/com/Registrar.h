// Registrar scripts, the text form in which a server states its registry keys (see
// Registrar.cpp for the grammar).
#pragma once

#include <string>

#include "vort/com/Com.h"

extern "C" {
// Runs a registrar script: register (true) or remove (false). HKCR means
// HKLM\SOFTWARE\Classes, or HKCU\Software\Classes when perUser; %NAME% is replaced from the
// table ("%%" is a percent sign). The whole script is read before any key is written: a damaged
// one fails with DISP_E_EXCEPTION and writes nothing; a failed registry call stops the run with
// HRESULT_FROM_WIN32 of its error.
HRESULT VortRunRegistrarScript(const char* script, BOOL reg, BOOL perUser, const char* const* replacements,
                               size_t replacementCount);
}

namespace vort::com {

// One creatable class as a server's registrar script states it.
struct ClassScriptInfo {
    CLSID clsid{};
    GUID libid{};                          // its type library, registered as version 1.0
    std::string description;               // "Cert Class": the default value of its keys
    std::string progId;                    // "keyctl.Cert.1"; empty: the class has no ProgID keys
    std::string versionIndependentKey;     // "keyctl.Cert", the key that holds CurVer
    std::string versionIndependentProgId;  // the CLSID key's VersionIndependentProgID
    bool versionIndependentClsid = true;   // the version-independent key names the CLSID too
    std::string version = "1.0";           // the class key's Version: that of its type library
    std::string extras;                    // further script lines inside the class key
};

// The script: under HKCR the ProgID key (with CLSID), the version-independent key (CurVer, and
// CLSID when asked) and, under NoRemove CLSID, the class key (ForceRemove) with ProgID,
// VersionIndependentProgID, ForceRemove Programmable, InprocServer32 = %MODULE% with
// ThreadingModel Apartment, TypeLib and Version (1.0 unless given), then the extras. Without a
// version-independent key only the ProgID key and, in the class key, ProgID (as a control
// registers). Without a ProgID only the class key, with InprocServer32, TypeLib, Version and the
// extras.
std::string ClassRegistrarScript(const ClassScriptInfo& c);

// The extras of an ActiveX control's class key: the Control mark (ForceRemove), MiscStatus with
// the given OLEMISC flags under aspect 1, and the toolbox bitmap (bitmap resource 1).
std::string ControlClassExtras(unsigned long miscStatus);

}  // namespace vort::com
