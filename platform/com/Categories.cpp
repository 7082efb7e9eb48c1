// The standard component categories manager: ICatRegister over HKCR\Component Categories and
// each class's "Implemented Categories" and "Required Categories" keys. It is built into the
// runtime, as the system's own manager is, and needs no registration.
#include <cstdio>
#include <cstring>
#include <string>

#include "RuntimeInternal.h"

namespace {

using vort::comimpl::GuidText;

LSTATUS SetTextValue(HKEY root, const std::string& path, const char* name, const char* value) {
    return vort::comimpl::WriteText(root, path, name, value);
}

HRESULT FromStatus(LSTATUS st) { return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(st); }

// Each category becomes an empty subkey named by its GUID under the class's kind key. The first
// failure ends the loop, and categories written before it stay.
HRESULT WriteClassCategories(REFCLSID clsid, const char* kind, ULONG count, CATID* ids) {
    // A null list is accepted when the count is 0, and then nothing is written.
    if (count > 0 && ids == nullptr) return E_POINTER;
    for (ULONG i = 0; i < count; ++i) {
        std::string path = "CLSID\\" + GuidText(clsid) + "\\" + kind + "\\" + GuidText(ids[i]);
        // A null value makes WriteText create the key without setting anything in it; the key's
        // presence is the whole registration.
        if (LSTATUS st = SetTextValue(HKEY_CLASSES_ROOT, path, nullptr, nullptr); st != ERROR_SUCCESS) return FromStatus(st);
    }
    return S_OK;
}

// Removes the listed categories, and the kind's key when it is left empty.
HRESULT RemoveClassCategories(REFCLSID clsid, const char* kind, ULONG count, CATID* ids) {
    if (count > 0 && ids == nullptr) return E_POINTER;
    std::string base = "CLSID\\" + GuidText(clsid) + "\\" + kind;
    // The results are ignored, so removing a category that was not registered is no error.
    for (ULONG i = 0; i < count; ++i) RegDeleteTreeA(HKEY_CLASSES_ROOT, (base + "\\" + GuidText(ids[i])).c_str());
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, base.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
        // Values are counted besides subkeys, so a kind key that still holds data of its own
        // stays.
        DWORD subkeys = 0, values = 0;
        RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                         nullptr);
        RegCloseKey(k);
        if (subkeys == 0 && values == 0) RegDeleteKeyA(HKEY_CLASSES_ROOT, base.c_str());
    }
    return S_OK;
}

// The same object is both the class factory and the instance. Its two bases each bring an
// IUnknown, so QueryInterface must pick one; it hands out the ICatRegister side for IUnknown each
// time, which keeps the object's COM identity stable.
class CategoryManager final : public ICatRegister, public IClassFactory {
public:
    // One object for the process: it keeps no state.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ICatRegister)) {
            *ppv = static_cast<ICatRegister*>(this);
        } else if (IsEqualGUID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    // The counts are constants because the object is static and is not freed by Release. For the
    // same reason QueryInterface can skip AddRef.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        // No new object is made: the caller gets another interface of this one.
        return QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    HRESULT STDMETHODCALLTYPE RegisterCategories(ULONG count, CATEGORYINFO info[]) override {
        if (count > 0 && info == nullptr) return E_POINTER;
        for (ULONG i = 0; i < count; ++i) {
            char lcid[16];
            // The description is stored under a value named by the locale in hexadecimal, so 1033
            // gives "409". Eight digits and the zero fit the buffer.
            std::snprintf(lcid, sizeof lcid, "%x", info[i].lcid);
            // A length of -1 makes the count include the closing zero. If the conversion fails,
            // text is a single zero byte and an empty description is written.
            int n = WideCharToMultiByte(CP_ACP, 0, info[i].szDescription, -1, nullptr, 0, nullptr, nullptr);
            std::string text(n > 0 ? static_cast<size_t>(n) : 1, '\0');
            if (n > 0) WideCharToMultiByte(CP_ACP, 0, info[i].szDescription, -1, text.data(), n, nullptr, nullptr);
            LSTATUS st = SetTextValue(HKEY_CLASSES_ROOT, "Component Categories\\" + GuidText(info[i].catid), lcid,
                                      text.c_str());
            if (st != ERROR_SUCCESS) return FromStatus(st);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnRegisterCategories(ULONG count, CATID ids[]) override {
        if (count > 0 && ids == nullptr) return E_POINTER;
        // Only the category's own key goes. The classes that list it keep their entries, and a
        // missing key is no error.
        for (ULONG i = 0; i < count; ++i)
            RegDeleteTreeA(HKEY_CLASSES_ROOT, ("Component Categories\\" + GuidText(ids[i])).c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID ids[]) override {
        return WriteClassCategories(clsid, "Implemented Categories", count, ids);
    }
    HRESULT STDMETHODCALLTYPE UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID ids[]) override {
        return RemoveClassCategories(clsid, "Implemented Categories", count, ids);
    }
    HRESULT STDMETHODCALLTYPE RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID ids[]) override {
        return WriteClassCategories(clsid, "Required Categories", count, ids);
    }
    HRESULT STDMETHODCALLTYPE UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID ids[]) override {
        return RemoveClassCategories(clsid, "Required Categories", count, ids);
    }
};

CategoryManager g_manager;

}  // namespace

// Creates the key with its missing parents and stores value as REG_SZ; a null name means the key's
// default value. With a null value the key is only created, and a value already there is left
// alone.
LSTATUS vort::comimpl::WriteText(HKEY root, const std::string& path, const char* name, const char* value) {
    HKEY k = nullptr;
    LSTATUS st = RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (st != ERROR_SUCCESS) return st;
    if (value != nullptr)
        st = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                            static_cast<DWORD>(std::strlen(value) + 1));
    RegCloseKey(k);
    return st;
}

HRESULT vort::comimpl::CategoriesClassObject(REFIID riid, void** ppv) { return g_manager.QueryInterface(riid, ppv); }
