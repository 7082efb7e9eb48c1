// certbrowser's small utility classes beside the string classes: the error record, a
// wide-character buffer with the wide-to-narrow converter, the INI reader, the registry class,
// the file functions and the command-line splitter. They are the program's own (not exported);
// each keeps its results in CharBuffer objects and its last error in an error record.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "keycd/charstring/CharString.h"

namespace certbrowser {

// The last error: a Windows code takes the system's text, a code of the program's own (-6002
// empty input, -6013 an exception) takes a given text.
class ErrorRecord {
public:
    static constexpr int kEmptyInput = CharBuffer::kEmptyInput;
    static constexpr int kException = CharBuffer::kException;

    void SetWindowsError(DWORD code);
    void SetError(int code, const char* text);
    void Clear();
    int Code() const { return code_; }
    const CharBuffer& Message() const { return message_; }
    const CharBuffer& SystemMessage() const { return systemMessage_; }

private:
    int code_ = 0;
    CharBuffer message_;
    CharBuffer systemMessage_;
};

// The wide twin of CharBuffer (UTF-16 units): data, length, line end, format length.
class WCharBuffer {
public:
    WCharBuffer() = default;
    explicit WCharBuffer(const WCHAR* text, int len = -1) { SetBuffer(text, len); }
    void SetBuffer(const WCHAR* text, int len = -1);
    const WCHAR* data() const { return data_.empty() ? nullptr : data_.c_str(); }
    int length() const { return static_cast<int>(data_.size()); }
    const WCHAR* GetCAddEnter() const { return u"\r\n"; }
    int GetFormatLength() const { return formatLength_; }

private:
    std::u16string data_;
    int formatLength_ = 4096;
};

// Wide text to the system code page.
class CharTransformCode {
public:
    // 0, -6002 ("输入参数为空") for an empty input, the Windows code of a failed conversion,
    // -6013 when an exception interrupts it.
    int UnicodeToAnsi(const WCHAR* text, CharBuffer& out);
    int UnicodeToAnsi(const WCharBuffer& text, CharBuffer& out) { return UnicodeToAnsi(text.data(), out); }
    const ErrorRecord& Error() const { return error_; }

private:
    ErrorRecord error_;
};

// INI file reader (texts in the system code page).
class IniReader {
public:
    // 0 when the file exists; -6002 for an empty path or a missing file.
    int Open(const char* path);
    // The value (room for 1024 bytes, no default); empty when no file is open or an argument is empty.
    const CharBuffer& ReadString(const char* section, const char* key);
    // The system's INI integer; 0 when an argument is empty or no file is open.
    int ReadInt(const char* section, const char* key, int defaultValue);
    const ErrorRecord& Error() const { return error_; }

private:
    CharBuffer path_;
    CharBuffer value_;
    ErrorRecord error_;
};

// Text values of the registry.
class RegistryTool {
public:
    int WriteString(HKEY hive, const char* subkey, const char* name, const char* value);
    // 0 with the value in out, -6002, or the Windows code of a missing key or value.
    int ReadString(HKEY hive, const char* subkey, const char* name, CharBuffer& out);
    int DeleteKey(HKEY hive, const char* subkey);
    const ErrorRecord& Error() const { return error_; }

private:
    ErrorRecord error_;
};

// Files and folders.
class FileTool {
public:
    // The program's folder, with its closing separator when withSeparator is set.
    CharBuffer ProgramFolder(bool withSeparator);
    // The folder part of a program path ("C:\app\x.exe" -> "C:\app\" or "C:\app").
    CharBuffer FolderOf(const char* programPath, bool withSeparator);
    // "C:" of "C:\x"; empty when there is none; -6002 ("输入文件参数为空") for an empty path.
    CharBuffer DriveOf(const char* path);
    // The program folder with its separator followed by text; empty for an empty text.
    CharBuffer InProgramFolder(const char* text);
    static bool Exists(const char* path);
    const ErrorRecord& Error() const { return error_; }

private:
    ErrorRecord error_;
};

// The command line: the arguments as the process got them, each in the system code page.
class CommandLine {
public:
    // Splits argv (UTF-8 as given to the process); gives the count, the program included.
    int Split(int argc, const char* const* argv);
    int Count() const { return static_cast<int>(args_.size()); }
    // The text at index, empty outside 1 .. count - 1.
    CharBuffer Argument(int index) const;
    // The first index whose argument equals text (as CharBuffer::compare), -1 when none.
    int IndexOf(const char* text, bool ignoreCase) const;

private:
    std::vector<CharBuffer> args_;
};

}  // namespace certbrowser
