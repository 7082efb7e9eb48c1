// Shared inside the runtime: GUID texts, registry helpers and the built-in category manager.
#pragma once

#include <string>

#include "vort/com/Com.h"

namespace vort::comimpl {

// "{XXXXXXXX-...}" in upper case.
std::string GuidText(REFGUID g);
bool GuidFromText(const std::string& text, GUID* out);
// A REG_SZ (or REG_EXPAND_SZ) value of a key; false when the key or value is missing.
bool ReadText(HKEY root, const std::string& path, const char* value, std::string* out);
// Creates a key with its parents and sets its default text (skipped when value is null).
LSTATUS WriteText(HKEY root, const std::string& path, const char* name, const char* value);
// The class object of the standard component categories manager (ICatRegister).
HRESULT CategoriesClassObject(REFIID riid, void** ppv);

}  // namespace vort::comimpl
