// KeyDetector: which USB keys of the four supported types are present (their hardware IDs among
// the present devices), and whether their CSPs are installed.
#include <windows.h>
#include <setupapi.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KeyCtlTypeLib.h"

namespace keyctl {

namespace {

// Matches the hardware IDs of the present devices against a fixed table and looks up the table's
// CSP names in the registry. EnumUKey fills a result list that GetDrvNum then reads by position,
// so the enumeration has to come first. The type number it hands out is the key for the brand,
// name, CSP and driver queries, which work from the table alone and need no enumeration. Driver
// queries share one registry check, which also stores the version text of type 1 as a side effect.
struct KeyType {
    LONG type;
    const char* hardwareId;  // lower case
    const char* brand;
    const char* keyName;
    const char* cspName;
};

// The type numbers start at 1, so GetDrvNum can use 0 for "no such entry". Type 1 is matched by
// vendor alone, so any product ID of that vendor counts, while the others need vendor and product.
const KeyType kKeyTypes[] = {
    {1, "vid_1677", "华大", "HUADA", "ZGHD Cryptographic Service Provider v1.0 For VORT"},
    {2, "vid_5448&pid_0004", "海泰", "HAITAI", "HaiTai Cryptographic Service Provider 20069"},
    {3, "vid_055c&pid_db08", "龙脉", "LONGMAI", "Longmai mToken GM3000 CSP V1.1"},
    {4, "vid_8829&pid_0003", "大明", "DAMING", "eSafe Cryptographic Service Provider v2.0"},
};

// Returns a pointer into the static table, which stays valid for the life of the module, or null
// for an unknown type. Callers have to test for null before they read a field.
const KeyType* FindType(LONG type) {
    for (const KeyType& k : kKeyTypes)
        if (k.type == type) return &k;
    return nullptr;
}

// True for a 32-bit process on 64-bit Windows; a system without IsWow64Process is 32-bit.
bool RunningUnderWow64() {
    using IsWow64ProcessFn = BOOL (*)(HANDLE, PBOOL);
    // GetModuleHandleA adds no reference to the module, so there is nothing to free here.
    HMODULE kernel32 = GetModuleHandleA("kernel32");
    auto fn = kernel32 != nullptr ? reinterpret_cast<IsWow64ProcessFn>(GetProcAddress(kernel32, "IsWow64Process"))
                                  : nullptr;
    BOOL wow64 = FALSE;
    return fn != nullptr && fn(GetCurrentProcess(), &wow64) && wow64;
}

// The first hardware ID of a device, whole (its size asked first), in lower case; empty when it
// has none.
std::string FirstHardwareId(HDEVINFO set, SP_DEVINFO_DATA& device) {
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size);
    if (size == 0) return {};
    // The two extra zero bytes end the text even if the stored value lacks its terminator. The
    // property is a list of strings, and building a std::string from the buffer stops at the first
    // zero, which leaves just the first ID.
    std::vector<BYTE> buffer(size + 2, 0);
    if (!SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr, buffer.data(), size, nullptr))
        return {};
    std::string id(reinterpret_cast<const char*>(buffer.data()));
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char above 0x7F can be.
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

class CKeyDetector : public ScriptObject<CKeyDetector, IKeyDetector, IID_IKeyDetector> {
public:
    KEYCTL_OBJECT

    HRESULT STDMETHODCALLTYPE EnumUKey(LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        // The old result goes before anything can fail, so a failed enumeration leaves an empty
        // list and not the previous one.
        found_.clear();
        *pVal = 0;
        HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
        // A device list that can't be opened is reported as zero keys with S_OK, so a caller can't
        // tell it from a machine without keys.
        if (set == INVALID_HANDLE_VALUE) return S_OK;
        SP_DEVINFO_DATA device{};
        // SetupDiEnumDeviceInfo rejects a structure whose cbSize is not set.
        device.cbSize = sizeof device;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
            const std::string id = FirstHardwareId(set, device);
            OutputDebugStringA((id + "\n").c_str());
            // One entry is added per matching device, not per type. Two present devices with
            // "vid_055c&pid_db08" give a count of 2, and GetDrvNum(0) and GetDrvNum(1) both give
            // 3.
            for (const KeyType& k : kKeyTypes)
                if (id.find(k.hardwareId) != std::string::npos) found_.push_back(k);
        }
        SetupDiDestroyDeviceInfoList(set);
        *pVal = static_cast<LONG>(found_.size());
        return S_OK;
    }

    // nIdx is a zero-based position in the last EnumUKey result. A negative index or one past the
    // end gives 0 with S_OK.
    HRESULT STDMETHODCALLTYPE GetDrvNum(LONG nIdx, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        *pVal = nIdx >= 0 && static_cast<size_t>(nIdx) < found_.size() ? found_[static_cast<size_t>(nIdx)].type : 0;
        return S_OK;
    }

    // The value is 0 when the CSP is registered and 1 when it is not, so an unknown type also
    // gives 1.
    HRESULT STDMETHODCALLTYPE CheckDriver(LONG nDrv, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        *pVal = Registered(nDrv) ? 0 : 1;
        return S_OK;
    }

    // An unknown type gives an empty text and S_OK here and in the two getters below; a null pVal
    // is caught inside PutText.
    HRESULT STDMETHODCALLTYPE GetKeyBrandName(LONG nDrv, BSTR* pVal) override {
        const KeyType* k = FindType(nDrv);
        return PutText(k != nullptr ? k->brand : "", pVal);
    }
    HRESULT STDMETHODCALLTYPE GetKeyName(LONG nDrv, BSTR* pVal) override {
        const KeyType* k = FindType(nDrv);
        return PutText(k != nullptr ? k->keyName : "", pVal);
    }
    HRESULT STDMETHODCALLTYPE GetKeyCSPName(LONG nDrv, BSTR* pVal) override {
        const KeyType* k = FindType(nDrv);
        return PutText(k != nullptr ? k->cspName : "", pVal);
    }

    // The text is the product version from this module's own version resource, not something read
    // from a key. If a step of the lookup fails, the text stays empty and the call still goes
    // through PutText.
    HRESULT STDMETHODCALLTYPE GetKeyVersion(BSTR* pVal) override {
        char path[4096] = {};
        std::string text;
        if (GetModuleFileNameA(vort::com::Module::Instance().Handle(), path, sizeof path) > 0) {
            DWORD handle = 0;
            DWORD size = GetFileVersionInfoSizeA(path, &handle);
            std::vector<BYTE> block(size);
            VS_FIXEDFILEINFO* info = nullptr;
            UINT length = 0;
            // VerQueryValueA sets info to an address inside block, so block must outlive each use
            // of info. The size test comes first because a module without version data gives 0 and
            // an empty block.
            if (size > 0 && GetFileVersionInfoA(path, handle, size, block.data()) &&
                VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&info), &length) && info != nullptr &&
                length >= sizeof(VS_FIXEDFILEINFO)) {
                char version[64];
                std::snprintf(version, sizeof version, "%d.%d.%d.%d", static_cast<int>(info->dwProductVersionMS >> 16),
                              static_cast<int>(info->dwProductVersionMS & 0xFFFF),
                              static_cast<int>(info->dwProductVersionLS >> 16),
                              static_cast<int>(info->dwProductVersionLS & 0xFFFF));
                text = version;
            }
        }
        return PutText(text.c_str(), pVal);
    }

    HRESULT STDMETHODCALLTYPE GetDriverVersion(LONG nDro, BSTR* pVal) override {
        if (!Registered(nDro)) return PutText("", pVal);
        return PutText(nDro == 1 ? cspVersion_.c_str() : "0.0.0.0", pVal);
    }

private:
    // Whether the type's CSP is registered in the provider table of the process's registry view;
    // for type 1 its "Version" becomes the CSP version text. A type outside the table has no CSP.
    bool Registered(LONG type) {
        const KeyType* k = FindType(type);
        if (k == nullptr) return false;
        std::string path = RunningUnderWow64() ? "SOFTWARE\\Wow6432Node\\Microsoft\\Cryptography\\Defaults\\Provider\\"
                                               : "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";
        path += k->cspName;
        HKEY key = nullptr;
        // Any failure to open the key counts as not registered, including a refused access.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        if (type == 1) {
            char version[1025] = {};
            // One byte less than the buffer is offered, so the last byte stays zero. strnlen then
            // drops a terminator that the registry counted in size.
            DWORD size = 1024;
            DWORD valueType = 0;
            if (RegQueryValueExA(key, "Version", nullptr, &valueType, reinterpret_cast<BYTE*>(version), &size) ==
                    ERROR_SUCCESS &&
                valueType == REG_SZ)
                cspVersion_.assign(version, strnlen(version, size));
            else
                cspVersion_.clear();
        }
        RegCloseKey(key);
        return true;
    }

    // Copies of the table rows in the order the devices were enumerated, replaced by each EnumUKey
    // call with a valid pointer.
    std::vector<KeyType> found_;
    std::string cspVersion_;
};

}  // namespace

HRESULT CreateKeyDetector(IUnknown* outer, REFIID riid, void** ppv) { return CKeyDetector::Create(outer, riid, ppv); }

}  // namespace keyctl
