// The registry's W forms over the A forms: names and string data are converted between UTF-16
// and the system code page, in which the hives keep them.
#include <windows.h>

#include <cstring>
#include <string>

namespace {

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// UTF-16 text (null: none) to the code page; the flag tells a null pointer from an empty name.
struct Narrow {
    // Keeps null apart from an empty string, so get() can hand the A function the same distinction
    // the caller made.
    explicit Narrow(LPCWSTR w) : present(w != nullptr) {
        if (w != nullptr) text = Convert(w, -1);
    }
    // A negative count means null-terminated input: the API then counts and writes the terminator
    // too, and it is popped because std::string keeps its own. An explicit count converts exactly
    // that many units, so embedded and trailing nulls survive, as REG_MULTI_SZ data needs. A
    // failed conversion gives an empty string.
    static std::string Convert(LPCWSTR w, int count) {
        int n = WideCharToMultiByte(CP_ACP, 0, w, count, nullptr, 0, nullptr, nullptr);
        std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        if (n > 0) WideCharToMultiByte(CP_ACP, 0, w, count, out.data(), n, nullptr, nullptr);
        if (count < 0 && !out.empty()) out.pop_back();
        return out;
    }
    // The pointer belongs to this object, so callers hold the Narrow in a local until the A call
    // has returned.
    LPCSTR get() const { return present ? text.c_str() : nullptr; }
    bool present;
    std::string text;
};

std::u16string Widen(const char* s, int count) {
    // MultiByteToWideChar treats a zero count as an error, so empty input is answered here.
    if (count == 0) return std::u16string();
    int n = MultiByteToWideChar(CP_ACP, 0, s, count, nullptr, 0);
    std::u16string out(n > 0 ? static_cast<size_t>(n) : 0, u'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, s, count, out.data(), n);
    return out;
}

// Copies a converted name the way the enumerations do (count without the terminator).
LSTATUS CopyName(const std::string& narrow, LPWSTR out, LPDWORD cch) {
    std::u16string w = Widen(narrow.data(), static_cast<int>(narrow.size()));
    // On entry *cch is the capacity including the terminator, on success the length without it.
    // For "abc" a capacity of 3 fails, as 3 <= 3, while 4 succeeds and leaves 3. On failure
    // neither the buffer nor *cch is changed.
    if (*cch <= w.size()) return ERROR_MORE_DATA;
    std::memcpy(out, w.data(), w.size() * sizeof(char16_t));
    out[w.size()] = 0;
    *cch = static_cast<DWORD>(w.size());
    return ERROR_SUCCESS;
}

// Copies value data in its W form: text converted to UTF-16, other data as it is.
LSTATUS CopyData(DWORD type, const std::string& data, LPBYTE lpData, LPDWORD lpcbData) {
    std::string bytes = data;
    // Sizes from here on count UTF-16 bytes: in a single-byte code page, "abcd" stored with its
    // terminator is 5 bytes and becomes 10.
    if (IsText(type)) {
        std::u16string w = Widen(data.data(), static_cast<int>(data.size()));
        bytes.assign(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(char16_t));
    }
    DWORD size = static_cast<DWORD>(bytes.size());
    // No buffer makes this a size query, which succeeds even if the size pointer is null too.
    if (lpData == nullptr) {
        if (lpcbData != nullptr) *lpcbData = size;
        return ERROR_SUCCESS;
    }
    // lpcbData is dereferenced without a check here, so callers must first reject a buffer that
    // comes without a size. A short buffer is left untouched and the needed size is reported.
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (size > 0) std::memcpy(lpData, bytes.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

// Records a status decided in this layer as the thread's last error as well. Failures returned by
// the A calls are passed back without going through here.
LSTATUS Done(LSTATUS st) {
    SetLastError(static_cast<DWORD>(st));
    return st;
}

}  // namespace

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition) {
    Narrow sub(lpSubKey);
    // The caller's class string is dropped: the A call gets null in its place.
    return RegCreateKeyExA(hKey, sub.get(), Reserved, nullptr, dwOptions, samDesired, lpSecurityAttributes, phkResult,
                           lpdwDisposition);
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    Narrow sub(lpSubKey);
    return RegOpenKeyExA(hKey, sub.get(), ulOptions, samDesired, phkResult);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    Narrow name(lpValueName);
    // Binary data, and a null pointer of whatever type, go through with the byte count unchanged.
    if (!IsText(dwType) || lpData == nullptr) return RegSetValueExA(hKey, name.get(), Reserved, dwType, lpData, cbData);
    // cbData is in bytes but Convert counts UTF-16 units: 8 bytes holding "abc" and its terminator
    // give a count of 4. The terminator is stored only if the caller's count covered it.
    std::string data = Narrow::Convert(reinterpret_cast<LPCWSTR>(lpData), static_cast<int>(cbData / sizeof(char16_t)));
    return RegSetValueExA(hKey, name.get(), Reserved, dwType, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    if ((lpData != nullptr && lpcbData == nullptr) || lpReserved != nullptr) return Done(ERROR_INVALID_PARAMETER);
    Narrow name(lpValueName);
    DWORD type = 0, size = 0;
    // The first call gets only the size, the second the data. The whole value is read even for a
    // size query or a short buffer, since the W size is known only after conversion.
    if (LSTATUS st = RegQueryValueExA(hKey, name.get(), nullptr, &type, nullptr, &size); st != ERROR_SUCCESS) return st;
    std::string data(size, '\0');
    if (LSTATUS st = RegQueryValueExA(hKey, name.get(), nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
        st != ERROR_SUCCESS)
        return st;
    // The second call may report fewer bytes than the first, and leftover padding must not be
    // converted as text.
    data.resize(size);
    // The type is set before the copy, so the caller gets it even when the buffer proves too
    // small.
    if (lpType != nullptr) *lpType = type;
    return Done(CopyData(type, data, lpData, lpcbData));
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (lpName == nullptr || lpcchName == nullptr) return Done(ERROR_INVALID_PARAMETER);
    // 513 bytes hold 256 two-byte characters and a terminator. The name lands here first because
    // the caller's capacity counts UTF-16 units, not code page bytes.
    char name[256 * 2 + 1];
    DWORD n = sizeof name;
    if (LSTATUS st = RegEnumKeyExA(hKey, dwIndex, name, &n, nullptr, nullptr, nullptr, lpftLastWriteTime);
        st != ERROR_SUCCESS)
        return st;
    // The class is not requested from the A call and is reported as empty, matching
    // RegCreateKeyExW, which does not store one.
    if (lpcchClass != nullptr) {
        if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
        *lpcchClass = 0;
    }
    return Done(CopyName(std::string(name, n), lpName, lpcchName));
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr))
        return Done(ERROR_INVALID_PARAMETER);
    DWORD maxName = 0, maxData = 0;
    // The key's longest name and largest data size the buffers, so one enumeration call can fetch
    // both parts of the value.
    if (LSTATUS st = RegQueryInfoKeyA(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName,
                                      &maxData, nullptr, nullptr);
        st != ERROR_SUCCESS)
        return st;
    // The reported name length leaves out the terminator, hence the extra character.
    std::string name(maxName + 1, '\0'), data(maxData, '\0');
    DWORD n = maxName + 1, size = maxData, type = 0;
    if (LSTATUS st = RegEnumValueA(hKey, dwIndex, name.data(), &n, nullptr, &type,
                                   reinterpret_cast<LPBYTE>(data.data()), &size);
        st != ERROR_SUCCESS)
        return st;
    name.resize(n);
    data.resize(size);
    // The name is copied first; if it does not fit, the type and data outputs stay untouched.
    if (LSTATUS st = CopyName(name, lpValueName, lpcchValueName); st != ERROR_SUCCESS) return Done(st);
    if (lpType != nullptr) *lpType = type;
    return Done(CopyData(type, data, lpData, lpcbData));
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
    DWORD maxValue = 0;
    // The largest data size goes to a local because it must be scaled before the caller sees it;
    // the other outputs are filled directly.
    LSTATUS st = RegQueryInfoKeyA(hKey, nullptr, nullptr, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                                  lpcValues, lpcbMaxValueNameLen, &maxValue, lpcbSecurityDescriptor, lpftLastWriteTime);
    if (st != ERROR_SUCCESS) return st;
    if (lpcchClass != nullptr) {
        if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
        *lpcchClass = 0;
    }
    // Text data doubles at most when it becomes UTF-16.
    if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = maxValue * 2;
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    // A null name is refused here, whereas RegDeleteTreeW passes null on, since there it stands
    // for the contents of hKey itself.
    if (lpSubKey == nullptr) return Done(ERROR_INVALID_PARAMETER);
    Narrow sub(lpSubKey);
    return RegDeleteKeyA(hKey, sub.get());
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    Narrow sub(lpSubKey);
    return RegDeleteTreeA(hKey, sub.get());
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    Narrow name(lpValueName);
    // A null name reaches the A call as null, which addresses the key's default value.
    return RegDeleteValueA(hKey, name.get());
}
