#include "cryptoClass/StringUtil.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

std::string StrReplaceAll(std::string text, std::string search, std::string replacement)
{
    if (text.empty() || search.empty())
        return std::string();
    // A shorter replacement shrinks the text at every pass, so searching from the start again
    // ends, and runs that a replacement closes up are replaced too (two blanks to one collapses
    // any run). A replacement that is not shorter may make a new occurrence with its neighbours
    // at every pass and never end: then each occurrence of the original text is replaced once.
    if (replacement.size() < search.size()) {
        for (std::size_t pos; (pos = text.find(search)) != std::string::npos;)
            text.replace(pos, search.size(), replacement);
        return text;
    }
    std::string result;
    std::size_t from = 0;
    for (std::size_t pos; (pos = text.find(search, from)) != std::string::npos;) {
        result.append(text, from, pos - from).append(replacement);
        from = pos + search.size();
    }
    return result.append(text, from, std::string::npos);
}

std::string StrToUpper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

CStringUtil::CStringUtil() = default;
CStringUtil::CStringUtil(const CStringUtil&) {}
CStringUtil& CStringUtil::operator=(const CStringUtil&) { return *this; }
CStringUtil::~CStringUtil() = default;

int CStringUtil::Split(const char* text, char separator, char** pieces, int* count)
{
    if (text == nullptr || text[0] == '\0' || pieces == nullptr || count == nullptr)
        return -1;
    const int capacity = *count;
    int made = 0;
    std::size_t start = 0;
    const std::size_t length = std::strlen(text);
    // The terminating zero counts as a separator.
    for (std::size_t i = 0; i <= length && made < capacity; ++i) {
        if (i < length && text[i] != separator)
            continue;
        const std::size_t n = i - start;
        char* piece = static_cast<char*>(std::malloc(n + 1));
        if (piece == nullptr)
            break;  // the pieces made so far are the caller's
        std::memcpy(piece, text + start, n);
        piece[n] = '\0';
        pieces[made++] = piece;
        start = i + 1;
    }
    *count = made;
    return 0;
}

int CStringUtil::BeginWith(const char* text, const char* prefix)
{
    if (text == nullptr || text[0] == '\0' || prefix == nullptr || prefix[0] == '\0')
        return -1;
    for (std::size_t i = 0; text[i] != '\0' && prefix[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return 0;
    }
    return 1;
}

namespace {

void CopyCut(char* out, std::size_t size, const char* from, std::size_t n)
{
    if (n > size - 1)
        n = size - 1;
    std::memcpy(out, from, n);
    out[n] = '\0';
}

}  // namespace

int CStringUtil::ParseUrl(const char* url, char* host, char* path)
{
    if (url == nullptr || url[0] == '\0' || host == nullptr || path == nullptr)
        return -1;
    // Host and path are both pieces of the URL, so neither needs more than the URL's size.
    const std::size_t size = std::strlen(url) + 1;
    return ParseUrl(url, host, size, path, size);
}

int CStringUtil::ParseUrl(const char* url, char* host, std::size_t hostSize, char* path,
                          std::size_t pathSize)
{
    if (url == nullptr || url[0] == '\0' || host == nullptr || path == nullptr || hostSize == 0 ||
        pathSize == 0)
        return -1;
    const char* rest = url;
    if (std::strlen(url) >= 7 && BeginWith(url, "http://") == 1)
        rest += 7;
    const char* slash = std::strchr(rest, '/');
    if (slash == nullptr) {
        // No path: the whole rest is the host.
        CopyCut(host, hostSize, rest, std::strlen(rest));
        path[0] = '\0';
        return 0;
    }
    CopyCut(host, hostSize, rest, static_cast<std::size_t>(slash - rest));
    CopyCut(path, pathSize, slash + 1, std::strlen(slash + 1));
    return 0;
}

char* CStringUtil::GetFileName(char* path, char* name)
{
    return GetFileName(path, name, 65);
}

char* CStringUtil::GetFileName(const char* path, char* name, std::size_t nameSize)
{
    if (path == nullptr || path[0] == '\0' || name == nullptr || nameSize == 0)
        return nullptr;
    const char* slash = std::strrchr(path, '/');
    const char* start = slash ? slash + 1 : path;  // no "/": the whole text is the name
    std::size_t limit = nameSize - 1 < 64 ? nameSize - 1 : 64;
    std::size_t n = 0;
    while (n < limit && start[n] != '\0' && start[n] != '?')
        ++n;
    std::memcpy(name, start, n);
    name[n] = '\0';
    return name;
}
