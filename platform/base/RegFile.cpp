// Registration files: the reader turns a whole file into keys and values before any of it is
// applied, and names the first line it cannot take; the writer spells values as the system's
// registry editor does, so that its files and ours read the same either way.
#include "vort/RegFile.h"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace vort::regfile {

namespace {

// Parse wants this text letter for letter once the line is trimmed, and Format writes it first, so
// the two must keep sharing one constant.
constexpr const char* kHeader = "Windows Registry Editor Version 5.00";

// Either spelling is accepted on input; SplitKeyPath hands back the full one, so parsed paths have
// a single form.
struct RootName {
    const char16_t* full;
    const char16_t* brief;
    HKEY key;
};

const RootName kRoots[] = {
    {u"HKEY_LOCAL_MACHINE", u"HKLM", HKEY_LOCAL_MACHINE},
    {u"HKEY_CURRENT_USER", u"HKCU", HKEY_CURRENT_USER},
    {u"HKEY_CLASSES_ROOT", u"HKCR", HKEY_CLASSES_ROOT},
    {u"HKEY_USERS", u"HKU", HKEY_USERS},
    {u"HKEY_CURRENT_CONFIG", u"HKCC", HKEY_CURRENT_CONFIG},
};

// Folds ASCII letters and compares other units exactly; the check against 128 also keeps toupper
// within the range it is defined for. Both texts must end together, so "HKL" does not match
// "HKLM".
bool SameIgnoringCase(const std::u16string& a, const char16_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i) {
        char16_t x = a[i], y = b[i];
        if (x < 128) x = static_cast<char16_t>(std::toupper(x));
        if (y < 128) y = static_cast<char16_t>(std::toupper(y));
        if (x != y) return false;
    }
    return i == a.size() && b[i] == 0;
}

// Writes the low byte first whatever the host's byte order: u'A' becomes 41 00.
std::string Utf16LeBytes(const std::u16string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

// Inverse of Utf16LeBytes. An odd last byte is dropped; the unsigned casts keep bytes from 0x80 up
// from being sign-extended into the other half of the unit.
std::u16string FromUtf16LeBytes(const std::string& bytes) {
    std::u16string out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return out;
}

// The carriage return is taken off at the end only, which is how CRLF files pass after Parse has
// split them at '\n'.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// A quoted string at text[at] (the opening quote); at moves past the closing one.
bool ReadQuoted(const std::string& text, size_t& at, std::string& out, std::string& error) {
    out.clear();
    // The first increment steps over the opening quote, so at must point to it on entry.
    for (++at; at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') {
            // Leaving at behind the quote lets Parse look for "=" there and ParseData check for
            // leftover text.
            ++at;
            return true;
        }
        if (c == '\\') {
            // Two escapes exist, for the backslash and the quote; a pair such as \n is an error,
            // not a line break. QuotedName writes just these two.
            if (at + 1 < text.size() && (text[at + 1] == '\\' || text[at + 1] == '"')) {
                out += text[++at];
                continue;
            }
            error = "字符串中有无效的转义";
            return false;
        }
        out += c;
    }
    error = "字符串没有结束的引号";
    return false;
}

// Reads one or two digits per byte, with commas between and blanks allowed around them: "0a,1, ff"
// gives 0A 01 FF. Empty text succeeds with no bytes.
bool HexBytes(const std::string& text, std::string& out, std::string& error) {
    out.clear();
    std::string t = Trim(text);
    if (t.empty()) return true;
    size_t at = 0;
    while (true) {
        while (at < t.size() && (t[at] == ' ' || t[at] == '\t')) ++at;
        size_t start = at;
        while (at < t.size() && std::isxdigit(static_cast<unsigned char>(t[at]))) ++at;
        // A count of zero catches a trailing or doubled comma, since each comma must be followed
        // by another byte. The bound also keeps stoi from being given an empty string, on which it
        // throws, or a number larger than a byte.
        if (at - start < 1 || at - start > 2) {
            error = "十六进制数据无效";
            return false;
        }
        out += static_cast<char>(std::stoi(t.substr(start, at - start), nullptr, 16));
        while (at < t.size() && (t[at] == ' ' || t[at] == '\t')) ++at;
        if (at == t.size()) return true;
        if (t[at] != ',') {
            error = "十六进制数据无效";
            return false;
        }
        ++at;
    }
}

// Fills in everything but the value's name, which the caller sets. On failure v may be partly
// filled, and Parse discards it.
bool ParseData(const std::string& text, Value& v, std::string& error) {
    if (text == "-") {
        v.remove = true;
        return true;
    }
    if (!text.empty() && text[0] == '"') {
        size_t at = 0;
        std::string s;
        if (!ReadQuoted(text, at, s, error)) return false;
        // Only blanks may follow the closing quote, so a comment after a string on the same line
        // is refused.
        if (!Trim(text.substr(at)).empty()) {
            error = "字符串之后有多余的内容";
            return false;
        }
        v.type = REG_SZ;
        // The stored data includes the terminator: an empty string becomes two zero bytes, not
        // empty data.
        v.data = StringData(Utf16(s));
        return true;
    }
    size_t colon = text.find(':');
    // Without a colon the whole text is the kind, and the colon tests below then send even a bare
    // "dword" to the unknown-type error.
    std::string kind = colon == std::string::npos ? text : text.substr(0, colon);
    for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string rest = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    if (colon != std::string::npos && kind == "dword") {
        std::string t = Trim(rest);
        // Eight hex digits are the most that fit in 32 bits. The digit loop that follows is needed
        // as well, because stoul would accept a sign or a "0x" prefix and stop quietly at a bad
        // character.
        if (t.empty() || t.size() > 8) {
            error = "dword 数据无效";
            return false;
        }
        for (char c : t) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                error = "dword 数据无效";
                return false;
            }
        }
        DWORD d = static_cast<DWORD>(std::stoul(t, nullptr, 16));
        v.type = REG_DWORD;
        // The number is stored in the host's byte order, and Format copies it back the same way.
        v.data.assign(reinterpret_cast<const char*>(&d), 4);
        return true;
    }
    if (colon != std::string::npos && (kind == "hex" || kind == "hex(2)" || kind == "hex(7)")) {
        v.type = kind == "hex" ? REG_BINARY : kind == "hex(2)" ? REG_EXPAND_SZ : REG_MULTI_SZ;
        if (!HexBytes(rest, v.data, error)) return false;
        // These types hold two-byte units, and FromUtf16LeBytes would lose an odd last byte.
        // Whether a terminator is present is not checked.
        if (v.type != REG_BINARY && v.data.size() % 2 != 0) {
            error = "字符串数据的字节数不是偶数";
            return false;
        }
        return true;
    }
    error = "未知的数据类型";
    return false;
}

void Wrapped(std::string& out, const std::string& prefix, const std::string& data) {
    // regedit's layout: bytes "xx," until the line would pass 80 columns, then ",\" and two blanks.
    std::string line = prefix;
    for (size_t i = 0; i < data.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(data[i]));
        line += hex;
        // The last byte gets no comma, and a line is broken only after a comma, so no empty
        // continuation line is left at the end and HexBytes never meets a trailing comma.
        if (i + 1 < data.size()) {
            line += ',';
            // A byte adds three characters, so a line of up to 76 grows to at most 79, or 80 with
            // the backslash. With the 8-character prefix "A"=hex: the first line takes 23 bytes (8
            // + 69 = 77), and a full continuation line takes 25 (2 + 75 = 77).
            if (line.size() > 76) {
                out += line + "\\\r\n";
                line = "  ";
            }
        }
    }
    out += line + "\r\n";
}

// The counterpart of ReadQuoted: C:\a is written as "C:\\a".
std::string QuotedName(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// The platform's own UTF-8 conversions, which take a bad sequence or a lone surrogate as U+FFFD.
std::u16string Utf16(const std::string& utf8) {
    // The conversion call treats a length of zero as an error, so empty text is answered here.
    if (utf8.empty()) return {};
    // The first call measures and the second fills. With an explicit length no terminator is
    // counted or added, and embedded nulls are converted like other characters.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n > 0 ? n : 0), u'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), reinterpret_cast<LPWSTR>(out.data()), n);
    return out;
}

std::string Utf8(const std::u16string& utf16) {
    if (utf16.empty()) return {};
    const LPCWSTR wide = reinterpret_cast<LPCWSTR>(utf16.data());
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The explicit null becomes part of the data: "ab" gives 61 00 62 00 00 00.
std::string StringData(const std::u16string& text) { return Utf16LeBytes(text + u'\0'); }

// Each string gets its terminator and the list one more: {a, b} becomes a\0b\0\0, and an empty
// list a single null. An empty string among them would read back in Strings as the end of the
// list.
std::string MultiStringData(const std::vector<std::u16string>& strings) {
    std::u16string all;
    for (const auto& s : strings) all += s + u'\0';
    return Utf16LeBytes(all + u'\0');
}

std::vector<std::u16string> Strings(DWORD type, const std::string& data) {
    std::u16string text = FromUtf16LeBytes(data);
    std::vector<std::u16string> out;
    // Other types give exactly one string, cut at the first null, even for empty data; Format
    // relies on this when it takes element 0.
    if (type != REG_MULTI_SZ) {
        size_t nul = text.find(u'\0');
        out.push_back(nul == std::u16string::npos ? text : text.substr(0, nul));
        return out;
    }
    size_t from = 0;
    while (from < text.size()) {
        size_t nul = text.find(u'\0', from);
        std::u16string s = text.substr(from, nul == std::u16string::npos ? std::u16string::npos : nul - from);
        if (s.empty()) break;  // the list's closing terminator
        out.push_back(s);
        // An unterminated last string is still kept. Without this break npos + 1 would wrap to 0
        // and the loop would start over.
        if (nul == std::u16string::npos) break;
        from = nul + 1;
    }
    return out;
}

// Splits at the first backslash, so "hklm\Software\" gives HKEY_LOCAL_MACHINE and "Software". When
// the root is unknown the outputs are left untouched.
bool SplitKeyPath(const std::u16string& path, HKEY& root, std::u16string& fullRoot, std::u16string& subKey) {
    size_t slash = path.find(u'\\');
    std::u16string head = path.substr(0, slash);
    for (const RootName& r : kRoots) {
        if (SameIgnoringCase(head, r.full) || SameIgnoringCase(head, r.brief)) {
            root = r.key;
            fullRoot = r.full;
            subKey = slash == std::u16string::npos ? std::u16string() : path.substr(slash + 1);
            while (!subKey.empty() && subKey.back() == u'\\') subKey.pop_back();
            return true;
        }
    }
    return false;
}

ParseResult Parse(const std::string& fileBytes) {
    ParseResult r;
    std::string text;
    if (fileBytes.size() >= 2 && static_cast<unsigned char>(fileBytes[0]) == 0xFF &&
        static_cast<unsigned char>(fileBytes[1]) == 0xFE) {
        // The rest of the parser works on UTF-8 bytes, so UTF-16 input is converted once, here.
        // Text without a mark is taken as UTF-8 already.
        text = Utf8(FromUtf16LeBytes(fileBytes.substr(2)));
    } else if (fileBytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text = fileBytes.substr(3);
    } else {
        text = fileBytes;
    }
    std::vector<std::string> lines;
    // The test is <= so that an empty file, or the end of a text that closes with a newline, still
    // yields one empty line.
    for (size_t from = 0; from <= text.size();) {
        size_t eol = text.find('\n', from);
        lines.push_back(text.substr(from, eol == std::string::npos ? std::string::npos : eol - from));
        if (eol == std::string::npos) break;
        from = eol + 1;
    }
    auto fail = [&r](int line, const std::string& error) {
        r.ok = false;
        r.line = line;
        r.error = error;
        // Dropping the keys read so far means that a failed result never carries part of a file.
        r.keys.clear();
        return r;
    };
    bool headerSeen = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Taken before continuation lines advance i, so an error in joined data names the line
        // where the value starts.
        const int lineNo = static_cast<int>(i + 1);
        std::string line = Trim(lines[i]);
        if (!headerSeen) {
            // Blank lines may come before the header, but a comment may not.
            if (line.empty()) continue;
            if (line != kHeader) return fail(lineNo, "文件头不是 \"Windows Registry Editor Version 5.00\"");
            headerSeen = true;
            continue;
        }
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            // This also rejects a lone "[", so the line has at least two characters when size() -
            // 2 is taken below.
            if (line.back() != ']') return fail(lineNo, "注册表项缺少 \"]\"");
            Key k;
            std::string name = line.substr(1, line.size() - 2);
            if (!name.empty() && name[0] == '-') {
                k.remove = true;
                name = name.substr(1);
            }
            HKEY root = nullptr;
            std::u16string fullRoot, sub;
            k.path = Utf16(name);
            if (!SplitKeyPath(k.path, root, fullRoot, sub)) return fail(lineNo, "注册表项的根无效");
            // Rebuilt from the full root name and without trailing backslashes, whichever spelling
            // the file used.
            k.path = sub.empty() ? fullRoot : fullRoot + u"\\" + sub;
            r.keys.push_back(std::move(k));
            continue;
        }
        if (line[0] != '"' && line[0] != '@') return fail(lineNo, "无法识别的行");
        // A key marked for removal cannot take values, so a value below "[-...]" is an error just
        // like one before the first key.
        if (r.keys.empty() || r.keys.back().remove) return fail(lineNo, "值不在注册表项之下");
        Value v;
        size_t at = 0;
        if (line[0] == '@') {
            // The name stays empty, which stands for the key's default value; Format turns an
            // empty name back into "@".
            at = 1;
        } else {
            std::string name, error;
            if (!ReadQuoted(line, at, name, error)) return fail(lineNo, error);
            v.name = Utf16(name);
        }
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at >= line.size() || line[at] != '=') return fail(lineNo, "值名之后缺少 \"=\"");
        // Continuation lines: hex data that ends in '\' goes on in the next line.
        std::string data = Trim(line.substr(at + 1));
        // Quoted strings are never joined. "hex:01,\" followed by "  02" becomes "hex:01,02", and
        // advancing i keeps the outer loop from reading the consumed line again. A backslash on
        // the file's last line stays in place and makes the data invalid.
        while (!data.empty() && data[0] != '"' && data.back() == '\\' && i + 1 < lines.size()) {
            data.pop_back();
            data += Trim(lines[++i]);
        }
        std::string error;
        if (!ParseData(Trim(data), v, error)) return fail(lineNo, error);
        r.keys.back().values.push_back(std::move(v));
    }
    // Reached when the file is empty or holds only blank lines.
    if (!headerSeen) return fail(1, "文件头不是 \"Windows Registry Editor Version 5.00\"");
    r.ok = true;
    return r;
}

std::string Format(const std::vector<Key>& keys) {
    std::string out = std::string(kHeader) + "\r\n\r\n";
    for (const Key& k : keys) {
        out += "[" + std::string(k.remove ? "-" : "") + Utf8(k.path) + "]\r\n";
        for (const Value& v : k.values) {
            std::string name = v.name.empty() ? "@" : QuotedName(Utf8(v.name));
            // Tested before the type, since a removal is written without regard to type or data.
            if (v.remove) {
                out += name + "=-\r\n";
            } else if (v.type == REG_SZ) {
                // Text after the first null is not written.
                out += name + "=" + QuotedName(Utf8(Strings(REG_SZ, v.data)[0])) + "\r\n";
            } else if (v.type == REG_DWORD && v.data.size() == 4) {
                DWORD d = 0;
                // Copied rather than cast, because the string's buffer need not be aligned for a
                // DWORD.
                std::memcpy(&d, v.data.data(), 4);
                char buf[16];
                std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(d));
                out += name + "=" + buf + "\r\n";
            } else if (v.type == REG_BINARY) {
                Wrapped(out, name + "=hex:", v.data);
            } else {
                char kind[16];
                // Prints 2 for REG_EXPAND_SZ and 7 for REG_MULTI_SZ, the numbers ParseData looks
                // for. The longest result, with eight digits, is 15 characters plus the terminator
                // and just fills the buffer.
                std::snprintf(kind, sizeof kind, "=hex(%x):", static_cast<unsigned>(v.type));
                Wrapped(out, name + kind, v.data);
            }
        }
        out += "\r\n";
    }
    // The text is built as UTF-8 and converted in one go; the leading FF FE is the mark by which
    // Parse recognises UTF-16.
    return "\xFF\xFE" + Utf16LeBytes(Utf16(out));
}

}  // namespace vort::regfile
