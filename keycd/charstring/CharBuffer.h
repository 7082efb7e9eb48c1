// The byte-string class of certbrowser. Text is counted in bytes of the system code page (GBK);
// the data is an owned array of exactly length + 1 bytes that always ends in a zero byte, null
// when the buffer is empty, rebuilt on every change (no spare capacity). Every member is public
// and exported, so that other programs can link the class.
#pragma once

#include "vort/win/Types.h"

#define CHARBUFFER_API __attribute__((visibility("default")))

class CHARBUFFER_API CharBuffer {
public:
    char* m_pData;           // length + 1 bytes, or null
    int m_nLength;           // bytes before the terminator
    char m_szEnter[100];     // the line-end text, "\r\n"
    int m_nFormatLength;     // the scratch size of the formatting members, 4096

    // The error codes of the family.
    static constexpr int kEmptyInput = -6002;
    static constexpr int kException = -6013;
    // The code that stands for the calling thread's last error in GetSystemErrorMessage.
    static constexpr DWORD kLastError = 88888888;

    // n + 1 zero bytes (null for n <= 0); Release frees such an array and clears the pointer.
    static char* Create(int n);
    static void Release(char*& p);
    // The byte length of a text, 0 for null.
    static int GetCharLength(const char* text);

    CharBuffer();
    CharBuffer(const CharBuffer& other);
    CharBuffer(const char* text);
    CharBuffer(const char* text, int len);
    CharBuffer(const char* text, int start, int len);
    CharBuffer(int count, char c);
    CharBuffer(const CharBuffer& other, int start, int len);
    CharBuffer(const CharBuffer& first, const CharBuffer& second);
    virtual ~CharBuffer();

    // Storage: replace the content.
    char* SetBuffer(int count);  // that many zero bytes
    char* SetBuffer(const char* text);
    char* SetBuffer(const char* text, int len);
    char* SetBuffer(const char* text, int start, int len);
    char* SetBuffer(int count, char c);
    char* SetBuffer(char c);
    void FreeBuffer();
    void clear();
    char* reserve(int count);  // as SetBuffer(count): the text is dropped
    void Init();               // empty, line end and format length back to their defaults

    // Insertion at the front or at a position (clamped to the text).
    char* InsertBuffer(const char* text);
    char* InsertBuffer(int pos, const char* text);
    char* InsertBuffer(int pos, const char* text, int len);
    char* InsertBuffer(int pos, const char* text, int start, int len);
    char* InsertBuffer(int pos, const CharBuffer& other);
    char* InsertBuffer(int pos, int count, char c);
    CharBuffer& insert(const char* text);
    CharBuffer& insert(int pos, const char* text);
    CharBuffer& insert(int pos, const char* text, int len);
    CharBuffer& insert(int pos, const char* text, int start, int len);
    CharBuffer& insert(int pos, const CharBuffer& other);
    CharBuffer& insert(int pos, int count, char c);
    // text inserted in front of every occurrence of mark.
    CharBuffer& insertall(const char* mark, const char* text);

    // Appending.
    char* AppendBuffer(const char* text);
    char* AppendBuffer(const char* text, int len);
    char* AppendBuffer(const CharBuffer& other);
    char* AppendBuffer(char c);
    char* AppendBuffer(long number);
    CharBuffer& append(const char* text);
    CharBuffer& append(const char* text, int len);
    CharBuffer& append(const CharBuffer& other);
    CharBuffer& append(char c);
    CharBuffer& append(long number);
    CharBuffer& operator+=(const char* text);
    CharBuffer& operator+=(const CharBuffer& other);
    CharBuffer& operator+=(char c);
    CharBuffer& operator+=(long number);
    CharBuffer operator+(const char* text) const;
    CharBuffer operator+(const CharBuffer& other) const;
    CharBuffer operator+(char c) const;
    CharBuffer operator+(long number) const;

    // Assignment.
    CharBuffer& assign(const char* text);
    CharBuffer& assign(const CharBuffer& other);
    CharBuffer& assign(const CharBuffer& other, int start, int len);
    CharBuffer& assign(char c);
    CharBuffer& assign(int count, char c);
    CharBuffer& assign(long number);
    CharBuffer& operator=(const char* text);
    CharBuffer& operator=(const CharBuffer& other);
    CharBuffer& operator=(char c);
    CharBuffer& operator=(long number);

    // Access.
    char* data() const { return m_pData; }
    char* GetBuffer() const { return m_pData; }
    int length() const { return m_nLength; }
    int GetBufferLength() const { return m_nLength; }
    char at(int pos) const;  // 0 outside the text
    char operator[](int pos) const { return at(pos); }
    bool empty() const { return m_nLength <= 0; }
    const char* GetCAddEnter() const { return m_szEnter; }
    void SetCAddEnter(const char* text);
    void SetFormatLength(int n) { m_nFormatLength = n > 0 ? n : 4096; }
    int GetFormatLength() const { return m_nFormatLength; }

    // Cutting.
    CharBuffer& erase(int start, int count);
    char* substr(int pos);
    char* substr(int pos, int len);
    char* substr(const char* from, const char* to);  // the part between the first from and the next to
    char* substr(int pos, int len, CharBuffer& into) const;
    char* left(int len);
    char* right(int len);
    char* mid(int pos, int len);

    // Replacing.
    CharBuffer& replace(int pos, int len, const char* text);
    CharBuffer& replace(int pos, int len, const CharBuffer& other);
    CharBuffer& replace(const char* oldText, const char* newText);  // every occurrence
    CharBuffer& replacefirst(const char* oldText, const char* newText);
    CharBuffer& replaceall(const char* oldText, const char* newText);

    // Case and order.
    static char toupper(char c);
    static char tolower(char c);
    static char* toupper(char* text);  // in place; null stays null
    static char* tolower(char* text);
    CharBuffer& toupper();
    CharBuffer& tolower();
    CharBuffer& revert();

    // Trimming (spaces, or the given byte).
    CharBuffer& trimleft(char c = ' ');
    CharBuffer& trimright(char c = ' ');
    CharBuffer& trim(char c = ' ');

    // Comparing: a strcmp result, -1 when either side is empty.
    int compare(const char* text, bool ignoreCase = false) const;
    int compare(const CharBuffer& other, bool ignoreCase = false) const;
    int compare(int pos, int len, const char* text, bool ignoreCase = false) const;
    bool operator==(const char* text) const { return compare(text) == 0; }
    bool operator==(const CharBuffer& other) const { return compare(other) == 0; }
    bool operator!=(const char* text) const { return compare(text) != 0; }
    bool operator!=(const CharBuffer& other) const { return compare(other) != 0; }
    // Upper-cased, split at ".", at most four parts compared as texts.
    static int compareVersion(const char* a, const char* b);

    // Searching: a position or -1.
    int find(const char* text, int from = 0, bool ignoreCase = false) const;
    int find(char c, int from = 0, bool ignoreCase = false) const;
    int rfind(const char* text, int from = -1, bool ignoreCase = false) const;
    int rfind(char c, int from = -1, bool ignoreCase = false) const;
    // The part left (or right) of the first (last = 0) or last (last = 1) occurrence of mark:
    // the findStr members give it in out, the findstr members keep it in the object. Null and
    // an unchanged object when mark is not there.
    char* findStr_left(const char* mark, int last, CharBuffer& out) const;
    char* findStr_right(const char* mark, int last, CharBuffer& out) const;
    char* findstr_left(const char* mark, int last = 0);
    char* findstr_right(const char* mark, int last = 0);
    // Both parts; false when mark is not there.
    bool findstr_left_right(const char* mark, int last, CharBuffer& leftPart, CharBuffer& rightPart) const;

    // Digits: every byte a decimal digit; a decimal number with an optional sign and point.
    bool IsDigit() const;
    bool IsNumeric() const;

    // Diagnostics.
    char* GetSystemErrorMessage(DWORD code);
    void OutputDebugStringA(const char* text) const;
    void OutputDebugStringA(const char* title, const char* text) const;
    void OutputDebugStringA(const CharBuffer& text) const;
    void OutputDebugStringA(const char* title, const CharBuffer& text) const;

protected:
    // Replaces the content with the bytes of a and b; the one place every change goes through.
    char* Build(const char* a, int alen, const char* b, int blen, const char* c = nullptr, int clen = 0);
};
