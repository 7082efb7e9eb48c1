// Small text helpers of the crypto class library: replace-all and upper-casing for comparing
// distinguished names, and CStringUtil, static helpers for C strings (split, prefix test, URL parts).
// Texts are byte strings in the local ANSI code page; everything works byte by byte.
#pragma once

#include <cstddef>
#include <string>

// Copy of text with every occurrence of search replaced. An empty text or search text gives an
// empty string. Each pass searches from the start again, so occurrences formed by a replacement
// and its neighbours are replaced too (two blanks -> one blank collapses any run of blanks).
// When the replacement itself holds the search text, the search goes on behind the inserted text
// instead, so such a pair ends.
std::string StrReplaceAll(std::string text, std::string search, std::string replacement);

// Upper-case copy (C runtime upper-casing of the current locale); empty text gives empty.
std::string StrToUpper(std::string text);

class CStringUtil {
public:
    CStringUtil();
    CStringUtil(const CStringUtil& other);
    CStringUtil& operator=(const CStringUtil& other);
    virtual ~CStringUtil();

    // Splits text at separator into at most *count pieces (capacity on entry), each a malloc'd
    // zero-terminated copy that the caller frees; *count receives the number made. 0 or -1.
    static int Split(const char* text, char separator, char** pieces, int* count);

    // 1 when text begins with prefix, compared without regard to case over the length both
    // have; 0 on a difference; -1 for a null or empty argument.
    static int BeginWith(const char* text, const char* prefix);

    // Host and path of a URL ("http://" removed, then split at the first "/"). The buffers must
    // hold the texts: each can take as many bytes as the URL has. 0 or -1.
    static int ParseUrl(const char* url, char* host, char* path);
    // The same with the buffer sizes given; a text longer than size - 1 is cut there.
    static int ParseUrl(const char* url, char* host, std::size_t hostSize, char* path,
                        std::size_t pathSize);

    // File name at the end of a URL path (after the last "/", up to a "?", at most 64
    // characters) into name, which holds 65 bytes; returns name, or null.
    static char* GetFileName(char* path, char* name);
    // The same with the size of name given; the name is cut at size - 1 as well.
    static char* GetFileName(const char* path, char* name, std::size_t nameSize);
};
