// The type library enrolhostLib 1.0 (the three dual interfaces with their DISPIDs and the three
// coclasses) and the boundary's text conversions.
#include "enrolhost/EnrollTypeLib.h"

#include "enrolhost/CspCall.h"

using namespace vort::com;

namespace enrolhost {

namespace {

// The member pointer comes from the alias I, so a function that expands a method list must first
// name the matching interface as I. CQOREnrollNew declares its overrides from the same list, which
// keeps class and table in step.
#define ENROLHOST_TABLE_ENTRY(id, name, params, ...) Func<&I::name>(#name, id, {__VA_ARGS__}),

InterfaceInfo ECCEnrollInterface() {
    using I = IMR_ECCEnroll;
    return {"IMR_ECCEnroll", IID_IMR_ECCEnroll, true, {ENROLHOST_IMR_ECCENROLL(ENROLHOST_TABLE_ENTRY)}};
}

InterfaceInfo EnrollNewInterface() {
    using I = IMR_EnrollNew;
    return {"IMR_EnrollNew", IID_IMR_EnrollNew, true, {ENROLHOST_IMR_ENROLLNEW(ENROLHOST_TABLE_ENTRY)}};
}

InterfaceInfo EnrollInterface() {
    using I = IMR_Enroll;
    return {"IMR_Enroll", IID_IMR_Enroll, true, {ENROLHOST_IMR_ENROLL(ENROLHOST_TABLE_ENTRY)}};
}

#undef ENROLHOST_TABLE_ENTRY

}  // namespace

const TypeLibInfo& EnrollTypeLib() {
    // Built on the first call and kept for later ones, so callers share one table by reference;
    // C++ runs this initializer once even when threads arrive together.
    static const TypeLibInfo lib = [] {
        TypeLibInfo l;
        l.name = "enrolhostLib";
        l.libid = LIBID_enrolhostLib;
        l.major = 1;
        l.minor = 0;
        l.lcid = 1033;
        l.interfaces = {EnrollInterface(), EnrollNewInterface(), ECCEnrollInterface()};
        l.coclasses = {
            {"MR_Enroll", CLSID_MR_Enroll, IID_IMR_Enroll, GUID_NULL},
            {"MR_EnrollNew", CLSID_MR_EnrollNew, IID_IMR_EnrollNew, GUID_NULL},
            {"MR_ECCEnroll", CLSID_MR_ECCEnroll, IID_IMR_ECCEnroll, GUID_NULL},
        };
        return l;
    }();
    return lib;
}

std::u16string ArgText(BSTR text) {
    if (text == nullptr) return {};
    // The length prefix of the BSTR is not used: the constructor stops at the first NUL, so "ab",
    // NUL, "c" gives "ab".
    return std::u16string(reinterpret_cast<const char16_t*>(text));
}

HRESULT PutResultText(const std::u16string& text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = BstrFromAnsi(AnsiText(text).c_str());
    // Only a null BSTR counts as a failure, so an empty text still gives S_OK.
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace enrolhost
