// The utility classes. Compiled for the system code page: the error texts are GBK.
#include "keycd/certbrowser/Utility.h"

#include <cstring>
#include <string>

namespace certbrowser {

// Thin wrappers over the Windows calls for text conversion, INI files, the registry, file paths
// and the command line, keeping their results as CharBuffer texts. Calls that report an error code
// first clear their ErrorRecord, then check the arguments, and on failure fill the record and
// return its code, so the record describes the latest such call. An IniReader needs a successful
// Open before its reads find anything. CommandLine::Split converts the arguments through
// CharTransformCode into the list that Argument and IndexOf search.
void ErrorRecord::SetWindowsError(DWORD code) {
    code_ = static_cast<int>(code);
    systemMessage_.GetSystemErrorMessage(code);
    message_.assign(systemMessage_);
}
void ErrorRecord::SetError(int code, const char* text) {
    code_ = code;
    message_.SetBuffer(text);
    // Drops the system's text of an earlier Windows error, which would not belong to this code.
    systemMessage_.FreeBuffer();
}
void ErrorRecord::Clear() {
    code_ = 0;
    message_.FreeBuffer();
    systemMessage_.FreeBuffer();
}

void WCharBuffer::SetBuffer(const WCHAR* text, int len) {
    if (text == nullptr) {
        data_.clear();
        return;
    }
    // A negative len reads up to the terminating zero; otherwise exactly len units are taken, so
    // the caller must have that many.
    data_ = len < 0 ? std::u16string(text) : std::u16string(text, static_cast<size_t>(len));
}

int CharTransformCode::UnicodeToAnsi(const WCHAR* text, CharBuffer& out) {
    // Emptied before the checks, so a refused or failed conversion leaves no old text in out.
    out.FreeBuffer();
    error_.Clear();
    if (text == nullptr || *text == 0) {
        error_.SetError(ErrorRecord::kEmptyInput, "输入参数为空");
        return error_.Code();
    }
    try {
        // The length -1 makes the count include the terminator: for "ab" n is 3, which is the room
        // the second call needs. SetBuffer then measures up to the terminator and stores length 2.
        int n = ::WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
        if (n <= 0) {
            error_.SetWindowsError(::GetLastError());
            return error_.Code();
        }
        std::string narrow(static_cast<size_t>(n), '\0');
        if (::WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), n, nullptr, nullptr) <= 0) {
            error_.SetWindowsError(::GetLastError());
            return error_.Code();
        }
        out.SetBuffer(narrow.c_str());
        return 0;
    } catch (...) {
        out.FreeBuffer();
        error_.SetError(ErrorRecord::kException, "CharTransformCode::UnicodeToAnsi() -> 出现异常");
        return error_.Code();
    }
}

int IniReader::Open(const char* path) {
    // Forgetting the old path first means a failed Open leaves no file open, and later reads do
    // not fall back to the previous file.
    path_.FreeBuffer();
    error_.Clear();
    if (CharBuffer::GetCharLength(path) == 0 || !FileTool::Exists(path)) {
        error_.SetError(ErrorRecord::kEmptyInput, "输入文件参数为空");
        return error_.Code();
    }
    path_.SetBuffer(path);
    return 0;
}
const CharBuffer& IniReader::ReadString(const char* section, const char* key) {
    value_.FreeBuffer();
    if (path_.empty() || CharBuffer::GetCharLength(section) == 0 || CharBuffer::GetCharLength(key) == 0) return value_;
    char text[1024] = {};
    DWORD n = ::GetPrivateProfileStringA(section, key, "", text, sizeof text, path_.data());
    // n leaves out the terminator, and n = 0 leaves value_ empty. The caller gets a reference to
    // value_, which the next ReadString overwrites.
    value_.SetBuffer(text, static_cast<int>(n));
    return value_;
}
int IniReader::ReadInt(const char* section, const char* key, int defaultValue) {
    // This guard gives 0, not defaultValue; the default applies only once a file is open and both
    // names are given.
    if (path_.empty() || CharBuffer::GetCharLength(section) == 0 || CharBuffer::GetCharLength(key) == 0) return 0;
    return static_cast<int>(::GetPrivateProfileIntA(section, key, defaultValue, path_.data()));
}

namespace {
// The -6002 texts of the registry class, in the order the arguments are checked.
bool CheckArguments(ErrorRecord& error, const char* subkey, const char* name, const char* value, bool needValue) {
    if (CharBuffer::GetCharLength(subkey) == 0) {
        error.SetError(ErrorRecord::kEmptyInput, "输入子键为空");
        return false;
    }
    // The pointer value -1 marks a call without a value name. It must be tested before
    // GetCharLength, which would read from that address. A null name counts as empty and is
    // refused.
    if (name != reinterpret_cast<const char*>(-1) && CharBuffer::GetCharLength(name) == 0) {
        error.SetError(ErrorRecord::kEmptyInput, "输入键名为空");
        return false;
    }
    if (needValue && CharBuffer::GetCharLength(value) == 0) {
        error.SetError(ErrorRecord::kEmptyInput, "输入键值为空");
        return false;
    }
    return true;
}
const char* const kNoName = reinterpret_cast<const char*>(-1);
}  // namespace

int RegistryTool::WriteString(HKEY hive, const char* subkey, const char* name, const char* value) {
    error_.Clear();
    if (!CheckArguments(error_, subkey, name, value, true)) return error_.Code();
    HKEY key = nullptr;
    // Opens the key, or creates it when it is missing, so a first write needs no preparation.
    LSTATUS st = ::RegCreateKeyExA(hive, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
    if (st == ERROR_SUCCESS) {
        // The size of a REG_SZ value includes its terminator: "1" is written as 2 bytes.
        st = ::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                              static_cast<DWORD>(std::strlen(value) + 1));
        ::RegCloseKey(key);
    }
    if (st != ERROR_SUCCESS) error_.SetWindowsError(static_cast<DWORD>(st));
    return static_cast<int>(st);
}
int RegistryTool::ReadString(HKEY hive, const char* subkey, const char* name, CharBuffer& out) {
    out.FreeBuffer();
    error_.Clear();
    if (!CheckArguments(error_, subkey, name, nullptr, false)) return error_.Code();
    HKEY key = nullptr;
    LSTATUS st = ::RegOpenKeyExA(hive, subkey, 0, KEY_READ, &key);
    if (st == ERROR_SUCCESS) {
        DWORD type = 0, size = 0;
        // The first query asks only for the size in bytes. A value of size 0 skips the second
        // query and returns success with out empty.
        st = ::RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
        if (st == ERROR_SUCCESS && size > 0) {
            // std::string keeps a zero after its size bytes, so c_str() below ends even when the
            // stored value has no terminator of its own.
            std::string bytes(size, '\0');
            st = ::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
            if (st == ERROR_SUCCESS) out.SetBuffer(bytes.c_str());  // up to its terminator
        }
        ::RegCloseKey(key);
    }
    if (st != ERROR_SUCCESS) error_.SetWindowsError(static_cast<DWORD>(st));
    return static_cast<int>(st);
}
int RegistryTool::DeleteKey(HKEY hive, const char* subkey) {
    error_.Clear();
    if (!CheckArguments(error_, subkey, kNoName, nullptr, false)) return error_.Code();
    // The key is named with its closing backslash; the registry deletes the key itself.
    std::string name(subkey);
    while (!name.empty() && name.back() == '\\') name.pop_back();
    LSTATUS st = ::RegDeleteKeyA(hive, name.c_str());
    if (st != ERROR_SUCCESS) error_.SetWindowsError(static_cast<DWORD>(st));
    return static_cast<int>(st);
}

CharBuffer FileTool::FolderOf(const char* programPath, bool withSeparator) {
    CharBuffer path(programPath);
    // The later of the two separators wins. In "C:\app\x.exe" cut is 6: 7 bytes give "C:\app\", 6
    // give "C:\app". With no separator both searches give -1 and the result is empty.
    int cut = std::max(path.rfind('\\'), path.rfind('/'));
    if (cut < 0) return CharBuffer();
    return CharBuffer(path, 0, withSeparator ? cut + 1 : cut);
}
CharBuffer FileTool::ProgramFolder(bool withSeparator) {
    error_.Clear();
    char path[4096] = {};
    DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof path);
    // A count that fills the whole buffer means the path was cut short, so it is treated as a
    // failure too.
    if (n == 0 || n >= sizeof path) {
        DWORD code = ::GetLastError();
        error_.SetWindowsError(code);
        error_.SetError(static_cast<int>(code), "获得程序运行目录失败");
        return CharBuffer();
    }
    return FolderOf(path, withSeparator);
}
CharBuffer FileTool::DriveOf(const char* path) {
    error_.Clear();
    if (CharBuffer::GetCharLength(path) == 0) {
        error_.SetError(ErrorRecord::kEmptyInput, "输入文件参数为空");
        return CharBuffer();
    }
    unsigned char c = static_cast<unsigned char>(path[0]);
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // path[1] may be read because the path is not empty. A path without a drive gives an empty
    // result with code 0, unlike an empty path, which sets an error.
    return (letter && path[1] == ':') ? CharBuffer(path, 2) : CharBuffer();
}
CharBuffer FileTool::InProgramFolder(const char* text) {
    if (CharBuffer::GetCharLength(text) == 0) return CharBuffer();
    CharBuffer folder = ProgramFolder(true);
    // Without the folder, text alone would be a relative path, so the failure is passed on as an
    // empty result; its code is in error_.
    if (folder.empty()) return CharBuffer();
    folder.append(text);
    return folder;
}
bool FileTool::Exists(const char* path) {
    // Attributes exist for folders as well as files, so a folder also counts as existing.
    return CharBuffer::GetCharLength(path) > 0 && ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

int CommandLine::Split(int argc, const char* const* argv) {
    args_.clear();
    CharTransformCode convert;
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        // UTF-8 as the process got it -> UTF-16 -> the system code page.
        int n = ::MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, nullptr, 0);
        // n includes the terminator. A failed conversion leaves one zero unit, which becomes an
        // empty argument; it is still added, so positions stay those of argv.
        std::u16string wide(n > 0 ? static_cast<size_t>(n) : 1, u'\0');
        if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, wide.data(), n);
        CharBuffer narrow;
        convert.UnicodeToAnsi(wide.c_str(), narrow);
        args_.push_back(narrow);
    }
    return Count();
}
CharBuffer CommandLine::Argument(int index) const {
    // Index 0 is the program itself and is answered like an index out of range.
    if (index < 1 || index >= Count()) return CharBuffer();
    return args_[static_cast<size_t>(index)];
}
int CommandLine::IndexOf(const char* text, bool ignoreCase) const {
    // The search includes the program at index 0. compare gives -1 when either side is empty, so
    // an empty text is not found.
    for (int i = 0; i < Count(); ++i)
        if (args_[static_cast<size_t>(i)].compare(text, ignoreCase) == 0) return i;
    return -1;
}

}  // namespace certbrowser
