// enrolhost's type table (TYPELIB 1) and what every scriptable method of the library shares at
// its boundary: text arguments, text results and the creation of objects for the class objects.
#pragma once

#include <new>
#include <string>

#include "enrolhost/EnrollInterfaces.h"
#include "vort/com/Server.h"
#include "vort/com/TypeInfo.h"

namespace enrolhost {

// enrolhostLib 1.0: the three dual interfaces and the three coclasses.
const vort::com::TypeLibInfo& EnrollTypeLib();

// A text argument: the UTF-16 text up to its first NUL, no code-page conversion; a null BSTR is
// an empty text.
std::u16string ArgText(BSTR text);

// A text result: the text goes through the system code page and back (a character the code page
// cannot hold becomes its default character) into a new BSTR that the caller owns; an empty text
// gives an empty, non-null BSTR. E_POINTER for a null out pointer, E_OUTOFMEMORY when no BSTR
// could be made (the result is then null).
HRESULT PutResultText(const std::u16string& text, BSTR* out);

// Builds an object of T for a class object. A failure while the object or anything it owns is
// built (an allocation that throws) gives E_OUTOFMEMORY, so no object exists half built; the
// aggregation rules are those of vort::com::ObjectBase::Create.
template <class T>
HRESULT CreateObject(IUnknown* outer, REFIID riid, void** ppv, vort::com::Aggregation rule) {
    try {
        return vort::com::ObjectBase::Create<T>(outer, riid, ppv, rule);
    } catch (...) {
        if (ppv != nullptr) *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
}

}  // namespace enrolhost
