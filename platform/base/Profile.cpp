// INI profiles, read and written as the bytes of the file; lines that are not touched keep
// their bytes and their line ends.
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PathInternal.h"
#include "vort/MachineRoot.h"
#include "vort/StateFile.h"

namespace {

// One line of the file. Writing back uses raw alone; kind, name and value serve the lookups, so a
// changed or new line must have its raw set.
struct Line {
    std::string raw;  // with its line end
    // Other covers blank lines, comments and text without "=". They are carried along unchanged
    // and ignored by lookups.
    enum Kind { Other, Section, Entry } kind = Other;
    std::string name;   // section or key name, trimmed
    std::string value;  // entry value, trimmed
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Compares names without regard to ASCII case. The second byte of a GBK character can have the
// value of an ASCII letter, so folding it would make B0 41 and B0 61, two different characters,
// equal.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 0x81 && x <= 0xFE && i + 1 < a.size()) {  // a GBK character: both bytes as they are
            if (x != y || a[i + 1] != b[i + 1]) return false;
            ++i;
            continue;
        }
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Every byte of the text lands in the raw of exactly one line, so joining them gives the file back
// unchanged.
std::vector<Line> Parse(const std::string& text) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may lack a line end; it then runs to the end of the text.
        end = end == std::string::npos ? text.size() : end + 1;
        Line l;
        l.raw = text.substr(pos, end - pos);
        pos = end;
        std::string body = l.raw;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        std::string t = Trim(body);
        if (!t.empty() && t[0] == '[') {
            // Text after the bracket is ignored and a missing one is tolerated: "[ Main ] x" and
            // "[Main" both give Main.
            size_t close = t.find(']');
            l.kind = Line::Section;
            l.name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        } else if (!t.empty() && t[0] != ';') {
            // The first "=" divides the line, so "a = b=c" is the key a with the value b=c.
            size_t eq = t.find('=');
            if (eq != std::string::npos) {
                l.kind = Line::Entry;
                l.name = Trim(t.substr(0, eq));
                l.value = Trim(t.substr(eq + 1));
            }
        }
        lines.push_back(std::move(l));
    }
    return lines;
}

// The file a profile name stands for: a bare name lives in the Windows directory.
std::string ProfilePath(const char* fileName) {
    std::string name = fileName != nullptr ? fileName : "win.ini";
    // A name with a separator or a colon is a path and goes through MapPath.
    if (name.find_first_of("/\\:") == std::string::npos) {
        std::string dir = vort::WindowsDirectory();
        // An existing file is used in its own spelling, so that writing to "App.ini" changes an
        // "app.ini" already there instead of making a second file.
        std::string entry = vort::pathimpl::FindNoCase(dir, name);
        return dir + "/" + (entry.empty() ? name : entry);
    }
    return vort::MapPath(name);
}

// On failure lines is left alone and errno tells why; callers must read it before making another
// call.
bool Load(const std::string& path, std::vector<Line>& lines) {
    std::string text;
    if (!vort::pathimpl::ReadWholeFile(path, text)) return false;
    lines = Parse(text);
    return true;
}

// Index of the first section with the name, or -1.
long FindSection(const std::vector<Line>& lines, const std::string& name) {
    // When a section name occurs twice, only the first is searched or changed, though the list of
    // section names shows both.
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].kind == Line::Section && SameName(lines[i].name, name)) return static_cast<long>(i);
    return -1;
}

// One past the last line of the section that starts at index s.
size_t SectionEnd(const std::vector<Line>& lines, size_t s) {
    size_t i = s + 1;
    while (i < lines.size() && lines[i].kind != Line::Section) ++i;
    return i;
}

// Takes off one matching pair of quotes. Trimming came earlier, so quotes preserve outer blanks:
// the value " a " in quotes keeps both. A lone quote character stays.
std::string Unquote(const std::string& v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// Copies a zero-separated list ending in one more zero, cut to the buffer as Windows does.
DWORD CopyList(const std::vector<std::string>& items, LPSTR buf, DWORD size) {
    // For ab and c the list is 5 characters, zeros included, and needs a buffer of 6; the result
    // is 5. A buffer of 5 gets the first 3 characters and two zeros, and the result is 3, the size
    // less two.
    std::string list;
    for (const std::string& s : items) {
        list += s;
        list += '\0';
    }
    if (list.size() + 1 <= size) {
        std::memcpy(buf, list.data(), list.size());
        buf[list.size()] = 0;
        if (list.empty() && size >= 2) buf[1] = 0;
        return static_cast<DWORD>(list.size());
    }
    if (size < 2) {
        buf[0] = 0;
        return 0;
    }
    std::memcpy(buf, list.data(), size - 2);
    buf[size - 2] = 0;
    buf[size - 1] = 0;
    return size - 2;
}

// Needs a size of at least 1, as size - 1 would wrap at 0; the caller refuses that. With a size of
// 4, "hello" becomes "hel" and the result is 3, the ending zero not counted.
DWORD CopyValue(const std::string& value, LPSTR buf, DWORD size) {
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(buf, value.data(), n);
    buf[n] = 0;
    return static_cast<DWORD>(n);
}

}  // namespace

// A null section name lists the sections, a null key lists the keys of the section, and otherwise
// the value is looked up. The first matching key wins.
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName) {
    if (lpReturnedString == nullptr || nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::vector<Line> lines;
    std::string path = ProfilePath(lpFileName);
    if (!Load(path, lines)) {
        // An unreadable file is not the end of the call: the error is recorded and the search goes
        // on over no lines, so the caller gets the default or an empty list.
        SetLastError(vort::pathimpl::ErrorFromErrno(errno, path));
        lines.clear();
    }

    if (lpAppName == nullptr) {
        std::vector<std::string> names;
        for (const Line& l : lines)
            if (l.kind == Line::Section) names.push_back(l.name);
        return CopyList(names, lpReturnedString, nSize);
    }
    long s = FindSection(lines, lpAppName);
    if (lpKeyName == nullptr) {
        std::vector<std::string> keys;
        if (s >= 0) {
            for (size_t i = s + 1, e = SectionEnd(lines, s); i < e; ++i)
                if (lines[i].kind == Line::Entry) keys.push_back(lines[i].name);
        }
        return CopyList(keys, lpReturnedString, nSize);
    }
    if (s >= 0) {
        for (size_t i = s + 1, e = SectionEnd(lines, s); i < e; ++i)
            if (lines[i].kind == Line::Entry && SameName(lines[i].name, lpKeyName))
                return CopyValue(Unquote(lines[i].value), lpReturnedString, nSize);
    }
    // The default loses its trailing blanks.
    std::string def = lpDefault != nullptr ? lpDefault : "";
    while (!def.empty() && def.back() == ' ') def.pop_back();
    return CopyValue(def, lpReturnedString, nSize);
}

UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName) {
    // A null name would make the string call return a list of names, which is no number.
    if (lpAppName == nullptr || lpKeyName == nullptr) return static_cast<UINT>(nDefault);
    char buf[1024];
    DWORD n = GetPrivateProfileStringA(lpAppName, lpKeyName, "", buf, sizeof buf, lpFileName);
    // A missing or empty value gives the default. Text that does not start with a number does not:
    // "abc" reads as 0, "12abc" as 12 and "0x1F" as 31.
    if (n == 0) return static_cast<UINT>(nDefault);
    const char* p = buf;
    while (IsBlank(*p)) ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    uint64_t value = 0;
    for (; *p != 0; ++p) {
        int d;
        if (*p >= '0' && *p <= '9') d = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
        else break;
        value = value * base + d;
        // Capping after each digit keeps the next multiplication within 64 bits, however many
        // digits follow.
        if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
    }
    // A negative value reads as zero.
    if (negative && value != 0) return 0;
    return static_cast<UINT>(value);
}

// With a key and a string it sets the entry, with a null string it removes the key, and with a
// null key it removes the section. The whole file is then stored anew from its lines.
BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName) {
    if (lpAppName == nullptr) {
        // All three NULL asks to flush a cache; there is none.
        if (lpKeyName != nullptr || lpString != nullptr) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = ProfilePath(lpFileName);
    // Load, change and store under the file's lock, so that programs writing other keys of the
    // same file at the same moment keep each other's changes.
    vort::StateLock lock;
    if (!lock.Acquire(vort::LockPathFor(path))) {
        SetLastError(vort::pathimpl::ErrorFromErrno(lock.Error(), path));
        return FALSE;
    }
    std::vector<Line> lines;
    if (!Load(path, lines)) {
        // Only a missing file may count as empty. Going on after another error would replace a
        // file that exists but could not be read with one holding just the new entry.
        if (errno != ENOENT) {
            SetLastError(vort::pathimpl::ErrorFromErrno(errno, path));
            return FALSE;
        }
        lines.clear();
    }
    const std::string eol = "\r\n";
    long s = FindSection(lines, lpAppName);
    bool changed = false;
    if (lpKeyName == nullptr) {
        if (s >= 0) {
            // The header goes together with everything up to the next section, comments and blank
            // lines included.
            lines.erase(lines.begin() + s, lines.begin() + static_cast<long>(SectionEnd(lines, s)));
            changed = true;
        }
    } else {
        long found = -1;
        size_t end = s >= 0 ? SectionEnd(lines, s) : 0;
        if (s >= 0) {
            for (size_t i = s + 1; i < end; ++i)
                if (lines[i].kind == Line::Entry && SameName(lines[i].name, lpKeyName)) {
                    found = static_cast<long>(i);
                    break;
                }
        }
        if (lpString == nullptr) {
            if (found >= 0) {
                lines.erase(lines.begin() + found);
                changed = true;
            }
        } else if (found >= 0) {
            Line& l = lines[found];
            // The line keeps the end it had, CR LF or a bare LF; a last line without one gets CR
            // LF.
            std::string ending = (l.raw.size() >= 2 && l.raw.compare(l.raw.size() - 2, 2, "\r\n") == 0) ? "\r\n"
                                 : (!l.raw.empty() && l.raw.back() == '\n') ? "\n" : eol;
            // The key keeps its spelling in the file, but blanks around "=" are dropped: "Name =
            // old" set to new becomes "Name=new".
            l.raw = l.name + "=" + lpString + ending;
            changed = true;
        } else {
            // A line that lacks its end gets one before anything follows it.
            if (!lines.empty() && (lines.back().raw.empty() || lines.back().raw.back() != '\n')) lines.back().raw += eol;
            Line entry;
            entry.kind = Line::Entry;
            entry.raw = std::string(lpKeyName) + "=" + lpString + eol;
            if (s < 0) {
                Line section;
                section.kind = Line::Section;
                section.raw = "[" + std::string(lpAppName) + "]" + eol;
                lines.push_back(section);
                lines.push_back(entry);
            } else {
                // After the section's last entry, before the blank lines that end it.
                size_t at = end;
                while (at > static_cast<size_t>(s) + 1 && lines[at - 1].kind == Line::Other &&
                       Trim(lines[at - 1].raw.substr(0, lines[at - 1].raw.find_first_of("\r\n"))).empty())
                    --at;
                if (at > 0 && (lines[at - 1].raw.empty() || lines[at - 1].raw.back() != '\n')) lines[at - 1].raw += eol;
                lines.insert(lines.begin() + static_cast<long>(at), entry);
            }
            changed = true;
        }
    }
    // Removing something that is not there succeeds without touching the file, or creating one.
    if (!changed) return TRUE;
    std::string text;
    for (const Line& l : lines) text += l.raw;
    if (!vort::pathimpl::WriteFileAtomically(path, text, 0600)) {  // a new file is the user's alone
        SetLastError(vort::pathimpl::ErrorFromErrno(errno, path));
        return FALSE;
    }
    return TRUE;
}
