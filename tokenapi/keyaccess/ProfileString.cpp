/*
 * Looks up one key in an INI-style text file and copies its value, or the caller's default, into a
 * fixed buffer. Each call opens the file afresh and reads it once from the top: first to the
 * wanted section header, then through that section's lines until the key matches or another header
 * appears. The line helpers only move pointers within the current line, so a value is copied out
 * before the next read overwrites it.
 */
#include "tokenapi/keyaccess/ProfileString.h"

#include <vort/MachineRoot.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

namespace {

constexpr int kLineSize = 512;  // at most 511 characters per read

// Only the space character counts as a blank; tabs are ordinary characters.
const char* SkipBlanks(const char* p) {
    while (*p == ' ')
        ++p;
    return p;
}

// Text mode on the original system turned CR LF into LF; a profile written there keeps its CRs
// here, so a CR right before the line end belongs to the line end.
void CutLineEnd(char* line) {
    // The LF has to go first, since the CR is only looked for at the new end: "a=1\r\n" becomes
    // "a=1\r", then "a=1".
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r')
        line[--n] = '\0';
}

bool IsSectionLine(const char* line) { return *SkipBlanks(line) == '['; }

bool SectionMatches(const char* line, const char* section) {
    const char* open = SkipBlanks(line);
    if (*open != '[')
        return false;
    const char* close = std::strchr(open + 1, ']');
    if (close == nullptr)
        return false;
    // For "[Main]" this is 4; blanks inside the brackets count, text after "]" does not.
    size_t n = static_cast<size_t>(close - open - 1);
    return n == std::strlen(section) && strncasecmp(open + 1, section, n) == 0;
}

// On a match, the value's bounds are returned through begin and end.
bool KeyMatches(const char* line, const char* key, const char** begin, const char** end) {
    const char* start = SkipBlanks(line);
    if (*start == ';' || *start == '#')
        return false;
    // "=" wins even when a ":" stands before it: "a:b=c" has the key "a:b".
    const char* sep = std::strchr(start, '=');
    if (sep == nullptr)
        sep = std::strchr(start, ':');
    if (sep == nullptr)
        return false;
    const char* keyEnd = sep;
    while (keyEnd > start && keyEnd[-1] == ' ')
        --keyEnd;
    size_t n = static_cast<size_t>(keyEnd - start);
    if (n != std::strlen(key) || strncasecmp(start, key, n) != 0)
        return false;

    const char* vb = SkipBlanks(sep + 1);
    const char* ve = vb + std::strlen(vb);
    while (ve > vb && ve[-1] == ' ')
        --ve;
    // The length test keeps a lone quote from serving as both opening and closing one. Blanks
    // inside the quotes survive.
    if (ve - vb >= 2 && vb[0] == '"' && ve[-1] == '"') {
        ++vb;
        --ve;
    }
    *begin = vb;
    *end = ve;
    return true;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

bool FindValue(const char* section, const char* key, const char* path, std::string& value) {
    if (path == nullptr)
        return false;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(vort::MapPath(path).c_str(), "rt"));
    if (!file)
        return false;
    char line[kLineSize];
    // Without a section name, only the lines before the first header are searched.
    if (section != nullptr && *section != '\0') {
        bool found = false;
        while (std::fgets(line, sizeof line, file.get()) != nullptr) {
            CutLineEnd(line);
            if (SectionMatches(line, section)) {
                found = true;
                break;
            }
        }
        if (!found)
            return false;
    }
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        CutLineEnd(line);
        // A second section of the same name is therefore not reached.
        if (IsSectionLine(line))
            return false;
        const char* vb = nullptr;
        const char* ve = nullptr;
        if (KeyMatches(line, key, &vb, &ve)) {
            // An empty value still counts as found, so the default is not used.
            value.assign(vb, ve);
            return true;
        }
    }
    return false;
}

}  // namespace

int ProfileGetString(const char* section, const char* key, const char* defaultValue, char* buffer,
                     int size, const char* path) {
    if (buffer == nullptr || size <= 0 || key == nullptr)
        return 0;
    std::string value;
    if (!FindValue(section, key, path, value))
        value = defaultValue != nullptr ? defaultValue : "";
    // With size 4, "abcdef" is stored as "abc" and 3 is returned.
    size_t n = value.size();
    if (n > static_cast<size_t>(size - 1))
        n = static_cast<size_t>(size - 1);
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}
