// Registration files in the "Windows Registry Editor Version 5.00" form, read and written for the
// `reg` program: keys in brackets ("[-key]" deletes one), values as "name"= or @= with quoted
// strings, dword:, hex: (binary), hex(2): (expandable) and hex(7): (multi-string, UTF-16LE
// bytes), "name"=- deletions, ';' comments and '\' continuation lines. A file is read whole
// before anything is written, so a malformed line costs nothing but its message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vort/win/Types.h"

namespace vort::regfile {

// One value line. data holds the bytes as RegSetValueExW takes them (strings in UTF-16LE with
// their terminators).
struct Value {
    std::u16string name;  // empty: the key's default value ("@")
    bool remove = false;  // "name"=-
    DWORD type = 0;
    std::string data;
};

// One bracketed key with the value lines under it; path is the full name with the root spelt
// out ("HKEY_LOCAL_MACHINE\SOFTWARE\Vort").
struct Key {
    std::u16string path;
    bool remove = false;  // [-key]
    std::vector<Value> values;
};

struct ParseResult {
    bool ok = false;
    int line = 0;       // the line at fault, counting from 1
    std::string error;  // what is wrong there (UTF-8)
    std::vector<Key> keys;
};

// Reads a whole file: UTF-16LE with its byte-order mark, or UTF-8 with or without one.
ParseResult Parse(const std::string& fileBytes);

// The file text of keys in the form the system's registry editor writes (UTF-16LE with its
// byte-order mark, CR LF line ends, hex data wrapped at 80 columns).
std::string Format(const std::vector<Key>& keys);

// A root key by its full or short name ("HKEY_LOCAL_MACHINE", "HKLM", any case) and the rest of
// the path after the first '\'; false for a name that is no root. fullRoot gets the full name.
bool SplitKeyPath(const std::u16string& path, HKEY& root, std::u16string& fullRoot, std::u16string& subKey);

// UTF-8 and UTF-16 of the same text (unpaired surrogates and bad bytes become U+FFFD).
std::u16string Utf16(const std::string& utf8);
std::string Utf8(const std::u16string& utf16);

// Data bytes of a string type from its text: REG_SZ and REG_EXPAND_SZ with one terminator,
// REG_MULTI_SZ with one per string and one more at the end.
std::string StringData(const std::u16string& text);
std::string MultiStringData(const std::vector<std::u16string>& strings);
// The strings of REG_SZ/REG_EXPAND_SZ (one) and REG_MULTI_SZ data, terminators dropped.
std::vector<std::u16string> Strings(DWORD type, const std::string& data);

}  // namespace vort::regfile
