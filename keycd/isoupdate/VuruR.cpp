// VuruR's device side: the CD-ROM image rewrite through keydisk, the key maker's CSP
// registration, its device library (loaded on first use, unloaded after every close), and the
// safety options the control declares.
#include "VuruR.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "keycd/keydisk/KeyDisk.h"
#include "vort/com/TypeInfo.h"
#include "vort/win/Resource.h"

using namespace vort::com;

namespace {

// The device library's calls, as the control relies on them.
using ListDevicesFn = int (*)(char* names, int* types);                    // 8 names of 32 bytes, 8 types
using OpenDeviceExFn = int (*)(const char* name, int type, void** handle);  // 0 on success
using GetSdsnFn = int (*)(void* handle, unsigned char* buffer, unsigned* size);
using CloseDeviceFn = void (*)(void* handle);

// The names buffer is 8 rows of 32 bytes, 256 in all, and the library gets only a char pointer
// with no length, so both sizes must match the layout it writes.
constexpr int kMaxDevices = 8;
constexpr int kNameSize = 32;
constexpr unsigned kSerialSize = 128;

// Module-wide, as the control is apartment-threaded.
HMODULE g_deviceLibrary = nullptr;

// Clearing the handle along with the unload makes the next OpenFirstKey load the library anew.
// Function pointers taken from Find are dead after this call.
void UnloadDeviceLibrary() {
    if (g_deviceLibrary != nullptr) FreeLibrary(g_deviceLibrary);
    g_deviceLibrary = nullptr;
}

// Looks in the library held at the moment, so a pointer is fetched anew at each use and not kept
// across CloseKey.
FARPROC Find(const char* name) { return GetProcAddress(g_deviceLibrary, name); }

// Opens the first key listed by the device library: its handle, or null.
void* OpenFirstKey() {
    // The load and the check of the exports run only while no library is held.
    if (g_deviceLibrary == nullptr) {
        g_deviceLibrary = LoadLibraryA(isoupdate::kDeviceLibrary);
        if (g_deviceLibrary == nullptr) return nullptr;
        // All six names must resolve, including those not called here, or the library is refused.
        // Later code relies on this and calls CSP_OpenDeviceEx and CSP_GetSDSN without a null
        // check; CSP_ListDevices is not in the list and is tested where it is used.
        for (const char* name : {"CSP_OpenDeviceEx", "CSP_Login", "CSP_Logout", "CSP_CloseDevice", "CSP_ChangePin", "CSP_GetSDSN"}) {
            if (Find(name) == nullptr) {
                UnloadDeviceLibrary();
                return nullptr;
            }
        }
    }
    auto list = reinterpret_cast<ListDevicesFn>(Find("CSP_ListDevices"));
    char names[kMaxDevices][kNameSize] = {};
    int types[kMaxDevices];
    // An entry the library leaves unfilled stays at -1 and is not an undefined number.
    for (int& t : types) t = -1;
    // A library without CSP_ListDevices is treated as one that lists no device.
    const int count = list != nullptr ? list(&names[0][0], types) : 0;
    if (count < 1) {
        UnloadDeviceLibrary();
        return nullptr;
    }
    // A name filling all 32 bytes would otherwise run on into the next row; at most 31 characters
    // reach the open call.
    names[0][kNameSize - 1] = '\0';
    void* handle = nullptr;
    auto open = reinterpret_cast<OpenDeviceExFn>(Find("CSP_OpenDeviceEx"));
    if (open(names[0], types[0], &handle) != 0) return nullptr;
    return handle;
}

// Pairs with a successful OpenFirstKey. The handle is closed before the unload because the closing
// function lives in the library itself.
void CloseKey(void* handle) {
    if (g_deviceLibrary != nullptr) {
        auto close = reinterpret_cast<CloseDeviceFn>(Find("CSP_CloseDevice"));
        if (close != nullptr) close(handle);
    }
    UnloadDeviceLibrary();
}

// Falls back to an empty BSTR when the conversion yields null.
BSTR Text(const std::string& ansi) {
    BSTR b = BstrFromAnsi(ansi.c_str());
    return b != nullptr ? b : SysAllocString(u"");
}

// The image the library carries, when it looks like an ISO 9660 image: whole 2048-byte sectors
// and the primary volume descriptor in sector 16.
bool CarriedImage(const unsigned char*& data, DWORD& size) {
    HMODULE self = Module::Instance().Handle();
    HRSRC res = FindResourceA(self, MAKEINTRESOURCEA(isoupdate::kImageResource), "ISO");
    if (res == nullptr) return false;
    size = SizeofResource(self, res);
    data = static_cast<const unsigned char*>(LockResource(LoadResource(self, res)));
    // The order of the tests matters: the size is known to be at least 17 * 2048 = 34816 bytes
    // before the descriptor at offset 32768 is read. Its first byte must be 1 and the next five
    // "CD001".
    return data != nullptr && size >= 17 * 2048 && size % 2048 == 0 && data[16 * 2048] == 1 &&
           std::memcmp(data + 16 * 2048 + 1, "CD001", 5) == 0;
}

// Loops because write may take fewer bytes than asked. A result of 0 or less ends it as a failure,
// with the part already written left in the file.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Catches everything so that no C++ exception crosses the COM boundary.
HRESULT CVuruR::Create(IUnknown* outer, REFIID riid, void** ppv) {
    try {
        return ObjectBase::Create<CVuruR>(outer, riid, ppv, Aggregation::Allowed);
    } catch (...) {
        if (ppv != nullptr) *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
}

HRESULT CVuruR::GetDevNum(BSTR*) { return S_OK; }

HRESULT CVuruR::HD_CheckCSP(INT* nRet) {
    if (nRet == nullptr) return E_POINTER;
    *nRet = 0;
    HKEY key = nullptr;
    const std::string path = std::string("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\") + isoupdate::kProviderName;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return S_OK;
    BYTE image[256] = {};
    DWORD size = sizeof image, type = 0;
    // Only the presence of the value counts; the path in it is neither examined nor loaded.
    if (RegQueryValueExA(key, "Image Path", nullptr, &type, image, &size) == ERROR_SUCCESS) *nRet = 1;
    RegCloseKey(key);
    return S_OK;
}

// A key counts as present only when it can be opened, not merely listed. It is closed at once,
// which also unloads the library.
HRESULT CVuruR::HD_CheckUSBKey(INT* nRet) {
    if (nRet == nullptr) return E_POINTER;
    void* handle = OpenFirstKey();
    *nRet = 0;
    if (handle != nullptr) {
        CloseKey(handle);
        *nRet = 1;
    }
    return S_OK;
}

// The device number is ignored: the serial is that of the first key listed, and the empty text
// when there is none.
HRESULT CVuruR::QJ_GetDevSN(INT, BSTR* szDevSN) {
    if (szDevSN == nullptr) return E_POINTER;
    std::string serial;
    if (void* handle = OpenFirstKey()) {
        unsigned char buffer[kSerialSize] = {};
        // Goes in as the buffer's capacity and comes back as the serial's length.
        unsigned size = kSerialSize;
        auto read = reinterpret_cast<GetSdsnFn>(Find("CSP_GetSDSN"));
        // The serial is exactly the bytes the library reports, never more than the buffer holds.
        if (read(handle, buffer, &size) == 0) serial.assign(reinterpret_cast<char*>(buffer), size < kSerialSize ? size : kSerialSize);
        CloseKey(handle);
    }
    *szDevSN = Text(serial);
    return S_OK;
}

HRESULT CVuruR::UpdateUSBKeyISO(INT* nRet) {
    if (nRet == nullptr) return E_POINTER;
    char temp[MAX_PATH + 1] = {};
    // GetTempPathA returns the needed length when the path does not fit, so a result above 256
    // means temp holds no usable path.
    const DWORD n = GetTempPathA(256, temp);
    if (n == 0 || n > 256) {
        *nRet = -1;
        return S_OK;
    }
    const unsigned char* image = nullptr;
    DWORD size = 0;
    if (!CarriedImage(image, size)) {
        *nRet = -2;
        return S_OK;
    }
    // A folder of this call's own (0700): no file or link planted in the shared temporary
    // folder can take the image's place.
    std::string folder = std::string(temp);
    if (folder.back() != '/' && folder.back() != '\\') folder += '/';
    // mkdtemp needs the six X at the end and replaces them in place, which is why it gets the
    // string's own writable buffer.
    folder += "vuruXXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        *nRet = -1;
        return S_OK;
    }
    // The CD area is the key's own: asked at every call, a refusal writes nothing.
    if (!m_consent.Allowed(isoupdate::kConsentObject, "改写USB Key的光盘分区", vort::ui::PageConsent::Remember::Never)) {
        ::rmdir(folder.c_str());
        *nRet = -2;
        return S_OK;
    }
    const std::string file = folder + "/1.1.0.0.dll";
    // O_EXCL makes the open fail if the name already exists.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0 && WriteAll(fd, image, size);
    // A write error may surface only at close, so its result counts too. The close stands first in
    // the expression so that it also runs after a failed write.
    if (fd >= 0) written = ::close(fd) == 0 && written;
    *nRet = written && UKeyWriteCD(file.c_str()) == 1 ? 0 : -2;
    ::unlink(file.c_str());
    ::rmdir(folder.c_str());
    return S_OK;
}

HRESULT CVuruR::GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions, DWORD* pdwEnabledOptions) {
    if (pdwSupportedOptions == nullptr || pdwEnabledOptions == nullptr) return E_POINTER;
    *pdwSupportedOptions = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
    if (IsEqualGUID(riid, IID_IDispatch)) {
        *pdwEnabledOptions = INTERFACESAFE_FOR_UNTRUSTED_CALLER;
        return S_OK;
    }
    if (IsEqualGUID(riid, IID_IPersistPropertyBag) || IsEqualGUID(riid, IID_IPersistStreamInit) ||
        IsEqualGUID(riid, IID_IPersistStorage) || IsEqualGUID(riid, IID_IPersistMemory)) {
        *pdwEnabledOptions = INTERFACESAFE_FOR_UNTRUSTED_DATA;
        return S_OK;
    }
    return E_NOINTERFACE;
}

// Stores nothing: it accepts only the one option that GetInterfaceSafetyOptions reports as enabled
// for the interface, or a zero mask with zero options on any interface. Clearing an option, as
// with mask 1 and value 0, fails.
HRESULT CVuruR::SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask, DWORD dwEnabledOptions) {
    if (dwOptionSetMask == 0 && dwEnabledOptions == 0) return S_OK;
    if (dwOptionSetMask == INTERFACESAFE_FOR_UNTRUSTED_CALLER && dwEnabledOptions == INTERFACESAFE_FOR_UNTRUSTED_CALLER &&
        IsEqualGUID(riid, IID_IDispatch))
        return S_OK;
    if (dwOptionSetMask == INTERFACESAFE_FOR_UNTRUSTED_DATA && dwEnabledOptions == INTERFACESAFE_FOR_UNTRUSTED_DATA &&
        (IsEqualGUID(riid, IID_IPersistPropertyBag) || IsEqualGUID(riid, IID_IPersistStreamInit) ||
         IsEqualGUID(riid, IID_IPersistStorage) || IsEqualGUID(riid, IID_IPersistMemory)))
        return S_OK;
    return E_FAIL;
}
