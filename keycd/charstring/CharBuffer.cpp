// CharBuffer: every change builds a new array of exactly the new length + 1 zero bytes, copies
// the kept and the new bytes into it and frees the old one, so a source that points into the
// object itself stays valid while it is copied.
#include "keycd/charstring/CharBuffer.h"

#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// A byte string that owns its array and keeps its length beside it, with overloads for setting,
// inserting, cutting, replacing, comparing and searching. Most changes work out the pieces of the
// new text and hand them to Build, which joins up to three of them and swaps the array; case
// changes and revert work in place. An empty text is a null m_pData with m_nLength 0, so methods
// test the length before touching the bytes, and callers must expect null from the methods that
// return the data. A result that is too long, or that finds no memory, also leaves the object
// empty.
int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The bytes [start, start + len) of a text of textLen bytes, cut to what is there.
void Slice(int textLen, int& start, int& len) {
    // A start outside the text moves to the nearest end, and a negative len means "to the end".
    // With textLen 5, start 3 and len 9, len becomes 2. Comparing len with textLen - start avoids
    // the overflow that start + len could have.
    start = Clamp(start, 0, textLen);
    if (len < 0 || len > textLen - start) len = textLen - start;
}

int CompareBytes(const char* a, const char* b, bool ignoreCase) {
    // Both functions stop at the first zero byte, so bytes behind an embedded zero do not count.
    return ignoreCase ? strcasecmp(a, b) : std::strcmp(a, b);
}

}  // namespace

char* CharBuffer::Create(int n) {
    if (n <= 0) return nullptr;
    // The trailing () zeroes the array, and the extra byte is the terminator, so callers copy only
    // the text. nothrow turns a lack of memory into null, which Build and SetBuffer check.
    return new (std::nothrow) char[static_cast<size_t>(n) + 1]();
}

void CharBuffer::Release(char*& p) {
    delete[] p;
    // The caller's pointer is cleared through the reference, so releasing it again does nothing.
    p = nullptr;
}

int CharBuffer::GetCharLength(const char* text) {
    if (text == nullptr) return 0;
    size_t n = std::strlen(text);
    // Lengths are int throughout the class; a longer text is reported as INT_MAX, which Build then
    // refuses.
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

char* CharBuffer::Build(const char* a, int alen, const char* b, int blen, const char* c, int clen) {
    // A null piece counts as length 0, whatever length came with it, so callers can pass the data
    // of an empty object directly.
    if (a == nullptr) alen = 0;
    if (b == nullptr) blen = 0;
    if (c == nullptr) clen = 0;
    // Summed in long long, because three int lengths can exceed int.
    long long total = static_cast<long long>(alen) + blen + clen;
    // A total of 0 is the normal way to an empty object, for instance after erasing the whole
    // text. A total of INT_MAX or more also empties it, so a failed append or insert loses the old
    // text as well.
    if (total <= 0 || total >= INT_MAX) {
        FreeBuffer();
        return nullptr;
    }
    char* fresh = Create(static_cast<int>(total));
    if (fresh == nullptr) {
        FreeBuffer();
        return nullptr;
    }
    if (alen > 0) std::memcpy(fresh, a, alen);
    if (blen > 0) std::memcpy(fresh + alen, b, blen);
    if (clen > 0) std::memcpy(fresh + alen + blen, c, clen);
    // The old array is released only after the three copies, since a, b or c may point into it.
    Release(m_pData);
    m_pData = fresh;
    m_nLength = static_cast<int>(total);
    return m_pData;
}

// m_pData must be null before Init runs, because Init calls FreeBuffer, which deletes whatever the
// pointer holds. The other constructors delegate here for that reason.
CharBuffer::CharBuffer() : m_pData(nullptr), m_nLength(0), m_szEnter{}, m_nFormatLength(4096) { Init(); }
CharBuffer::CharBuffer(const CharBuffer& other) : CharBuffer() {
    Build(other.m_pData, other.m_nLength, nullptr, 0);
    // Copy construction takes over the line end and the format length; assign and operator= copy
    // the bytes only and leave the target's own settings.
    std::memcpy(m_szEnter, other.m_szEnter, sizeof m_szEnter);
    m_nFormatLength = other.m_nFormatLength;
}
CharBuffer::CharBuffer(const char* text) : CharBuffer() { SetBuffer(text); }
CharBuffer::CharBuffer(const char* text, int len) : CharBuffer() { SetBuffer(text, len); }
CharBuffer::CharBuffer(const char* text, int start, int len) : CharBuffer() { SetBuffer(text, start, len); }
CharBuffer::CharBuffer(int count, char c) : CharBuffer() { SetBuffer(count, c); }
CharBuffer::CharBuffer(const CharBuffer& other, int start, int len) : CharBuffer() {
    SetBuffer(other.m_pData, start, len);
}
// Joins the two texts; the line end and format length are the defaults, not those of first or
// second.
CharBuffer::CharBuffer(const CharBuffer& first, const CharBuffer& second) : CharBuffer() {
    Build(first.m_pData, first.m_nLength, second.m_pData, second.m_nLength);
}
CharBuffer::~CharBuffer() { FreeBuffer(); }

char* CharBuffer::SetBuffer(int count) {
    FreeBuffer();
    if (count <= 0) return nullptr;
    m_pData = Create(count);
    // The length is count at once, although the bytes are still zero: the caller is expected to
    // fill the array through the returned pointer.
    if (m_pData != nullptr) m_nLength = count;
    return m_pData;
}
char* CharBuffer::SetBuffer(const char* text) { return Build(text, GetCharLength(text), nullptr, 0); }
char* CharBuffer::SetBuffer(const char* text, int len) {
    // Here a negative len empties the object, unlike the overload with a start, where it means the
    // rest of the text.
    if (text == nullptr || len <= 0) return Build(nullptr, 0, nullptr, 0);
    // A text given with its length is taken as bytes; embedded zeros are kept.
    return Build(text, len, nullptr, 0);
}
char* CharBuffer::SetBuffer(const char* text, int start, int len) {
    // The text is measured up to its zero byte and the range cut to that, so start and len may lie
    // outside it. For "abcdef", start 4 and len 10 give "ef".
    int n = GetCharLength(text);
    Slice(n, start, len);
    return Build(text == nullptr ? nullptr : text + start, len, nullptr, 0);
}
char* CharBuffer::SetBuffer(int count, char c) {
    if (SetBuffer(count) != nullptr) std::memset(m_pData, c, count);
    return m_pData;
}
char* CharBuffer::SetBuffer(char c) { return SetBuffer(1, c); }
void CharBuffer::FreeBuffer() {
    Release(m_pData);
    m_nLength = 0;
}
void CharBuffer::clear() { FreeBuffer(); }
// Unlike std::string's reserve, this drops the present text and leaves count zero bytes as the new
// content.
char* CharBuffer::reserve(int count) { return SetBuffer(count); }
void CharBuffer::Init() {
    FreeBuffer();
    std::memset(m_szEnter, 0, sizeof m_szEnter);
    std::memcpy(m_szEnter, "\r\n", 2);
    m_nFormatLength = 4096;
}
void CharBuffer::SetCAddEnter(const char* text) {
    std::memset(m_szEnter, 0, sizeof m_szEnter);
    // Copying one byte less than the array onto zeroed memory keeps the terminator, however long
    // text is. Null leaves an empty line end.
    if (text != nullptr) std::strncpy(m_szEnter, text, sizeof m_szEnter - 1);
}

// --- insertion ---
char* CharBuffer::InsertBuffer(const char* text) { return InsertBuffer(0, text); }
char* CharBuffer::InsertBuffer(int pos, const char* text) { return InsertBuffer(pos, text, GetCharLength(text)); }
char* CharBuffer::InsertBuffer(int pos, const char* text, int len) {
    // Nothing to insert leaves the text as it is, whereas SetBuffer with the same arguments would
    // empty it.
    if (text == nullptr || len <= 0) return m_pData;
    // A position outside the text inserts at the nearer end. For "abcd", pos 2 and "XY", the
    // pieces are "ab", "XY" and "cd", giving "abXYcd".
    pos = Clamp(pos, 0, m_nLength);
    std::string tail(m_pData == nullptr ? "" : m_pData + pos, m_nLength - pos);
    return Build(m_pData, pos, text, len, tail.data(), static_cast<int>(tail.size()));
}
char* CharBuffer::InsertBuffer(int pos, const char* text, int start, int len) {
    Slice(GetCharLength(text), start, len);
    return text == nullptr ? m_pData : InsertBuffer(pos, text + start, len);
}
char* CharBuffer::InsertBuffer(int pos, const CharBuffer& other) {
    // The copy takes the full stored length, embedded zeros included, and lets an object be
    // inserted into itself.
    std::string copy(other.m_pData == nullptr ? "" : other.m_pData, other.m_nLength);
    return InsertBuffer(pos, copy.data(), static_cast<int>(copy.size()));
}
char* CharBuffer::InsertBuffer(int pos, int count, char c) {
    if (count <= 0) return m_pData;
    std::string run(static_cast<size_t>(count), c);
    return InsertBuffer(pos, run.data(), count);
}
CharBuffer& CharBuffer::insert(const char* text) { InsertBuffer(text); return *this; }
CharBuffer& CharBuffer::insert(int pos, const char* text) { InsertBuffer(pos, text); return *this; }
CharBuffer& CharBuffer::insert(int pos, const char* text, int len) { InsertBuffer(pos, text, len); return *this; }
CharBuffer& CharBuffer::insert(int pos, const char* text, int start, int len) {
    InsertBuffer(pos, text, start, len);
    return *this;
}
CharBuffer& CharBuffer::insert(int pos, const CharBuffer& other) { InsertBuffer(pos, other); return *this; }
CharBuffer& CharBuffer::insert(int pos, int count, char c) { InsertBuffer(pos, count, c); return *this; }
CharBuffer& CharBuffer::insertall(const char* mark, const char* text) {
    int mlen = GetCharLength(mark), tlen = GetCharLength(text);
    if (mlen == 0 || tlen == 0 || m_nLength == 0) return *this;
    std::string out;
    for (int i = 0; i < m_nLength;) {
        // Text goes in before each mark: "a,b" with mark "," and text ";" becomes "a;,b". The scan
        // reads the old text and steps over the whole mark, so inserted text is not searched and
        // overlapping marks count once.
        if (i + mlen <= m_nLength && std::memcmp(m_pData + i, mark, mlen) == 0) {
            out.append(text, tlen).append(mark, mlen);
            i += mlen;
        } else {
            out.push_back(m_pData[i++]);
        }
    }
    Build(out.data(), static_cast<int>(out.size()), nullptr, 0);
    return *this;
}

// --- appending ---
char* CharBuffer::AppendBuffer(const char* text) { return AppendBuffer(text, GetCharLength(text)); }
char* CharBuffer::AppendBuffer(const char* text, int len) {
    // A null or empty text changes nothing, so a chain of appends can go on past a missing piece.
    if (text == nullptr || len <= 0) return m_pData;
    return Build(m_pData, m_nLength, text, len);
}
char* CharBuffer::AppendBuffer(const CharBuffer& other) { return AppendBuffer(other.m_pData, other.m_nLength); }
char* CharBuffer::AppendBuffer(char c) { return AppendBuffer(&c, 1); }
// The temporary string lives until the end of the full expression, long enough for Build to copy
// its digits.
char* CharBuffer::AppendBuffer(long number) { return AppendBuffer(std::to_string(number).c_str()); }
CharBuffer& CharBuffer::append(const char* text) { AppendBuffer(text); return *this; }
CharBuffer& CharBuffer::append(const char* text, int len) { AppendBuffer(text, len); return *this; }
CharBuffer& CharBuffer::append(const CharBuffer& other) { AppendBuffer(other); return *this; }
CharBuffer& CharBuffer::append(char c) { AppendBuffer(c); return *this; }
CharBuffer& CharBuffer::append(long number) { AppendBuffer(number); return *this; }
CharBuffer& CharBuffer::operator+=(const char* text) { return append(text); }
CharBuffer& CharBuffer::operator+=(const CharBuffer& other) { return append(other); }
CharBuffer& CharBuffer::operator+=(char c) { return append(c); }
CharBuffer& CharBuffer::operator+=(long number) { return append(number); }
// The result starts as a copy of the left side, so it also has that side's line end and format
// length.
CharBuffer CharBuffer::operator+(const char* text) const { CharBuffer r(*this); r += text; return r; }
CharBuffer CharBuffer::operator+(const CharBuffer& other) const { CharBuffer r(*this); r += other; return r; }
CharBuffer CharBuffer::operator+(char c) const { CharBuffer r(*this); r += c; return r; }
CharBuffer CharBuffer::operator+(long number) const { CharBuffer r(*this); r += number; return r; }

// --- assignment ---
CharBuffer& CharBuffer::assign(const char* text) { SetBuffer(text); return *this; }
CharBuffer& CharBuffer::assign(const CharBuffer& other) {
    if (&other != this) Build(other.m_pData, other.m_nLength, nullptr, 0);
    return *this;
}
CharBuffer& CharBuffer::assign(const CharBuffer& other, int start, int len) {
    // The range is cut against the stored length of other, not up to its first zero byte.
    Slice(other.m_nLength, start, len);
    std::string part(other.m_pData == nullptr ? "" : other.m_pData + start, len);
    Build(part.data(), len, nullptr, 0);
    return *this;
}
CharBuffer& CharBuffer::assign(char c) { SetBuffer(c); return *this; }
CharBuffer& CharBuffer::assign(int count, char c) { SetBuffer(count, c); return *this; }
CharBuffer& CharBuffer::assign(long number) { SetBuffer(std::to_string(number).c_str()); return *this; }
CharBuffer& CharBuffer::operator=(const char* text) { return assign(text); }
CharBuffer& CharBuffer::operator=(const CharBuffer& other) { return assign(other); }
CharBuffer& CharBuffer::operator=(char c) { return assign(c); }
CharBuffer& CharBuffer::operator=(long number) { return assign(number); }

// Outside the text the answer is 0, so a caller can't tell that from a zero byte inside it.
char CharBuffer::at(int pos) const { return (pos < 0 || pos >= m_nLength) ? 0 : m_pData[pos]; }

// --- cutting ---
CharBuffer& CharBuffer::erase(int start, int count) {
    // Arguments out of range leave the text alone; a negative count does not mean "to the end"
    // here.
    if (m_nLength == 0 || start < 0 || start >= m_nLength || count <= 0) return *this;
    if (count > m_nLength - start) count = m_nLength - start;
    // For "abcdef", start 1 and count 2, the tail is "def" and the kept front "a", giving "adef".
    std::string tail(m_pData + start + count, m_nLength - start - count);
    Build(m_pData, start, tail.data(), static_cast<int>(tail.size()));
    return *this;
}
char* CharBuffer::substr(int pos) { return substr(pos, -1); }
char* CharBuffer::substr(int pos, int len) {
    // This shortens the object itself rather than returning a new one, and a position outside the
    // text empties it. From "abcdef", pos 2 and len 3 leave "cde".
    if (pos < 0 || pos >= m_nLength) {
        FreeBuffer();
        return nullptr;
    }
    Slice(m_nLength, pos, len);
    std::string part(m_pData + pos, len);
    return Build(part.data(), len, nullptr, 0);
}
char* CharBuffer::substr(const char* from, const char* to) {
    int a = find(from);
    if (a < 0) return nullptr;
    // Moves past the first mark, so that to is searched only behind it. In "[42]" with "[" and
    // "]", a becomes 1 and b is 3, leaving "42". A missing mark returns null with the text
    // unchanged; marks with nothing between them also return null, but empty the object.
    a += GetCharLength(from);
    int b = find(to, a);
    if (b < 0) return nullptr;
    substr(a, b - a);
    return m_pData;
}
char* CharBuffer::substr(int pos, int len, CharBuffer& into) const {
    if (pos < 0 || pos >= m_nLength) {
        into.FreeBuffer();
        return nullptr;
    }
    Slice(m_nLength, pos, len);
    // Leaves this object unchanged and writes to into, which was emptied above if pos lay outside
    // the text.
    return into.SetBuffer(m_pData + pos, len);
}
// A negative len is turned into 0, which empties the text; passed on as it is, substr would take
// it as "to the end".
char* CharBuffer::left(int len) { return substr(0, len < 0 ? 0 : len); }
char* CharBuffer::right(int len) {
    if (len <= 0) {
        FreeBuffer();
        return nullptr;
    }
    // For "abcdef" and len 2 the start is 4, leaving "ef"; a len beyond the text keeps all of it.
    return substr(len >= m_nLength ? 0 : m_nLength - len, len);
}
char* CharBuffer::mid(int pos, int len) { return substr(pos, len); }

// --- replacing ---
CharBuffer& CharBuffer::replace(int pos, int len, const char* text) {
    // A position equal to the length is allowed and appends. One beyond it changes nothing.
    if (pos < 0 || pos > m_nLength) return *this;
    Slice(m_nLength, pos, len);
    std::string tail(m_pData == nullptr ? "" : m_pData + pos + len, m_nLength - pos - len);
    std::string with(text == nullptr ? "" : text);
    // For "abcdef", pos 1, len 2 and "XYZ", the pieces are "a", "XYZ" and "def". A null text
    // removes the range, and a negative len replaces everything from pos on.
    Build(m_pData, pos, with.data(), static_cast<int>(with.size()), tail.data(), static_cast<int>(tail.size()));
    return *this;
}
CharBuffer& CharBuffer::replace(int pos, int len, const CharBuffer& other) {
    std::string copy(other.m_pData == nullptr ? "" : other.m_pData, other.m_nLength);
    return replace(pos, len, copy.c_str());
}
// With two texts, replace changes all occurrences; replacefirst is the one that stops after the
// first.
CharBuffer& CharBuffer::replace(const char* oldText, const char* newText) { return replaceall(oldText, newText); }
CharBuffer& CharBuffer::replacefirst(const char* oldText, const char* newText) {
    int at = find(oldText);
    if (at >= 0) replace(at, GetCharLength(oldText), newText);
    return *this;
}
CharBuffer& CharBuffer::replaceall(const char* oldText, const char* newText) {
    int olen = GetCharLength(oldText), nlen = GetCharLength(newText);
    if (olen == 0 || m_nLength == 0) return *this;
    std::string out;
    bool changed = false;
    for (int i = 0; i < m_nLength;) {
        if (i + olen <= m_nLength && std::memcmp(m_pData + i, oldText, olen) == 0) {
            // The new text goes to out and is not searched again, so replacing "a" by "aa" in
            // "aaa" ends with six letters instead of running on. A null newText deletes the old
            // text.
            out.append(newText == nullptr ? "" : newText, nlen);
            i += olen;
            changed = true;
        } else {
            out.push_back(m_pData[i++]);
        }
    }
    // Without a match the array is kept, so pointers to the data stay valid.
    if (changed) Build(out.data(), static_cast<int>(out.size()), nullptr, 0);
    return *this;
}

// --- case and order ---
char CharBuffer::toupper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char CharBuffer::tolower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// ASCII letters only: the trailing byte of a GBK character may fall in the letter range and
// must not change.
static char* CaseText(char* text, bool upper) {
    if (text == nullptr) return nullptr;
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p != 0; ++p) {
        // The test of p[1] stops a lead byte at the very end from skipping the terminator and
        // running out of the array.
        if (*p >= 0x81 && p[1] != 0) {
            ++p;  // a double-byte character
            continue;
        }
        *p = static_cast<unsigned char>(upper ? CharBuffer::toupper(static_cast<char>(*p))
                                              : CharBuffer::tolower(static_cast<char>(*p)));
    }
    return text;
}
char* CharBuffer::toupper(char* text) { return CaseText(text, true); }
char* CharBuffer::tolower(char* text) { return CaseText(text, false); }
CharBuffer& CharBuffer::toupper() { CaseText(m_pData, true); return *this; }
CharBuffer& CharBuffer::tolower() { CaseText(m_pData, false); return *this; }
CharBuffer& CharBuffer::revert() {
    // For an empty text j starts at -1, so the null array is not touched.
    for (int i = 0, j = m_nLength - 1; i < j; ++i, --j) std::swap(m_pData[i], m_pData[j]);
    return *this;
}

// --- trimming ---
CharBuffer& CharBuffer::trimleft(char c) {
    int i = 0;
    while (i < m_nLength && m_pData[i] == c) ++i;
    // The run is counted first and erased in one go, which rebuilds the array once instead of once
    // per byte.
    if (i > 0) erase(0, i);
    return *this;
}
CharBuffer& CharBuffer::trimright(char c) {
    int n = m_nLength;
    while (n > 0 && m_pData[n - 1] == c) --n;
    if (n < m_nLength) erase(n, m_nLength - n);
    return *this;
}
CharBuffer& CharBuffer::trim(char c) { return trimleft(c).trimright(c); }

// --- comparing ---
int CharBuffer::compare(const char* text, bool ignoreCase) const {
    // Two empty texts also give -1, so 0 means equal and not empty, and -1 need not mean
    // "smaller".
    if (m_nLength == 0 || GetCharLength(text) == 0) return -1;
    return CompareBytes(m_pData, text, ignoreCase);
}
int CharBuffer::compare(const CharBuffer& other, bool ignoreCase) const { return compare(other.m_pData, ignoreCase); }
int CharBuffer::compare(int pos, int len, const char* text, bool ignoreCase) const {
    if (m_nLength == 0 || GetCharLength(text) == 0 || pos < 0 || pos >= m_nLength) return -1;
    // Only the slice is cut; text is compared whole. For "abcdef", pos 2 and len 2 match "cd" but
    // not "cde".
    Slice(m_nLength, pos, len);
    std::string part(m_pData + pos, len);
    return CompareBytes(part.c_str(), text, ignoreCase);
}
int CharBuffer::compareVersion(const char* a, const char* b) {
    if (GetCharLength(a) == 0 || GetCharLength(b) == 0) return -1;
    auto parts = [](const char* text) {
        std::string up(text);
        toupper(up.data());
        std::vector<std::string> out;
        size_t start = 0;
        // At most four parts are taken: "1.2.3.4.5" gives 1, 2, 3 and 4, and the rest is ignored.
        while (out.size() < 4) {
            size_t dot = up.find('.', start);
            out.push_back(up.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        return out;
    };
    std::vector<std::string> pa = parts(a), pb = parts(b);
    for (size_t i = 0; i < 4; ++i) {
        // Missing parts count as empty, which sorts before any text, so "1.2" is smaller than
        // "1.2.0".
        std::string x = i < pa.size() ? pa[i] : std::string(), y = i < pb.size() ? pb[i] : std::string();
        int r = std::strcmp(x.c_str(), y.c_str());
        if (r != 0) return r < 0 ? -1 : 1;
        if (i >= pa.size() && i >= pb.size()) break;
    }
    return 0;
}

// --- searching ---
int CharBuffer::find(const char* text, int from, bool ignoreCase) const {
    int n = GetCharLength(text);
    // An empty search text is not found anywhere, and a negative start fails instead of being
    // moved to 0.
    if (n == 0 || m_nLength == 0 || from < 0) return -1;
    for (int i = from; i + n <= m_nLength; ++i)
        if ((ignoreCase ? strncasecmp(m_pData + i, text, n) : std::memcmp(m_pData + i, text, n)) == 0) return i;
    return -1;
}
int CharBuffer::find(char c, int from, bool ignoreCase) const {
    // A zero character makes an empty search text, so it is not found.
    char s[2] = {c, 0};
    return find(s, from, ignoreCase);
}
int CharBuffer::rfind(const char* text, int from, bool ignoreCase) const {
    int n = GetCharLength(text);
    if (n == 0 || m_nLength < n) return -1;
    // from is the highest position tried; a negative or too large one becomes the last place where
    // text still fits. In "abcabc", "abc" is found at 3 from -1, and at 0 from 2.
    int start = (from < 0 || from > m_nLength - n) ? m_nLength - n : from;
    for (int i = start; i >= 0; --i)
        if ((ignoreCase ? strncasecmp(m_pData + i, text, n) : std::memcmp(m_pData + i, text, n)) == 0) return i;
    return -1;
}
int CharBuffer::rfind(char c, int from, bool ignoreCase) const {
    char s[2] = {c, 0};
    return rfind(s, from, ignoreCase);
}
bool CharBuffer::findstr_left_right(const char* mark, int last, CharBuffer& leftPart, CharBuffer& rightPart) const {
    // Only the value 1 picks the last mark. "a=b=c" splits at "=" into "a=b" and "c" with 1,
    // otherwise into "a" and "b=c"; the mark itself is in neither part.
    int at = last == 1 ? rfind(mark) : find(mark);
    if (at < 0) return false;
    int after = at + GetCharLength(mark);
    // leftPart must not be this object: writing it replaces m_pData and the length, from which the
    // right part is cut next. Without a mark neither part is changed.
    leftPart.SetBuffer(m_pData, at);
    rightPart.SetBuffer(m_pData + after, m_nLength - after);
    return true;
}
char* CharBuffer::findStr_left(const char* mark, int last, CharBuffer& out) const {
    CharBuffer other;
    // Null means no mark, but also a mark at the very start, because an empty left part has no
    // data.
    return findstr_left_right(mark, last, out, other) ? out.m_pData : nullptr;
}
char* CharBuffer::findStr_right(const char* mark, int last, CharBuffer& out) const {
    CharBuffer other;
    return findstr_left_right(mark, last, other, out) ? out.m_pData : nullptr;
}
char* CharBuffer::findstr_left(const char* mark, int last) {
    // Both parts go to temporaries, so the text is replaced only after the split is complete and
    // stays unchanged when the mark is missing.
    CharBuffer l, r;
    if (!findstr_left_right(mark, last, l, r)) return nullptr;
    assign(l);
    return m_pData;
}
char* CharBuffer::findstr_right(const char* mark, int last) {
    CharBuffer l, r;
    if (!findstr_left_right(mark, last, l, r)) return nullptr;
    assign(r);
    return m_pData;
}

// --- digits ---
bool CharBuffer::IsDigit() const {
    // An empty text holds no digits and is refused; a sign is refused too, unlike in IsNumeric.
    if (m_nLength == 0) return false;
    for (int i = 0; i < m_nLength; ++i)
        if (m_pData[i] < '0' || m_pData[i] > '9') return false;
    return true;
}
bool CharBuffer::IsNumeric() const {
    if (m_nLength == 0) return false;
    int i = (m_pData[0] == '-' || m_pData[0] == '+') ? 1 : 0;
    bool digit = false, point = false;
    for (; i < m_nLength; ++i) {
        char c = m_pData[i];
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // At least one digit is required: "-.5" and "5." pass, while "-", "." and "1.2.3" do not.
    return digit;
}

// --- diagnostics ---
char* CharBuffer::GetSystemErrorMessage(DWORD code) {
    // Read before any other system call, which could change the last error.
    if (code == kLastError) code = ::GetLastError();
    char* text = nullptr;
    // The system allocates the text and stores its address in text, hence the cast of a pointer to
    // the pointer. IGNORE_INSERTS is needed because no arguments are given for placeholders in the
    // message.
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (n == 0 || text == nullptr) {
        FreeBuffer();
        return nullptr;
    }
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) --n;
    // Copies the text without its line end, and must come before LocalFree releases the system's
    // buffer.
    SetBuffer(text, static_cast<int>(n));
    ::LocalFree(text);
    return m_pData;
}
void CharBuffer::OutputDebugStringA(const char* text) const {
    // The leading :: picks the system function; without it the method would call itself.
    if (text != nullptr) ::OutputDebugStringA(text);
}
void CharBuffer::OutputDebugStringA(const char* title, const char* text) const {
    // Title and text are joined first so that they go out in a single call; a null one counts as
    // empty.
    std::string line = std::string(title == nullptr ? "" : title) + (text == nullptr ? "" : text);
    ::OutputDebugStringA(line.c_str());
}
// An empty object has null data, which the overload for plain text passes over in silence.
void CharBuffer::OutputDebugStringA(const CharBuffer& text) const { OutputDebugStringA(text.m_pData); }
void CharBuffer::OutputDebugStringA(const char* title, const CharBuffer& text) const {
    OutputDebugStringA(title, text.m_pData);
}
