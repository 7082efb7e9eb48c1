/*
 * Checks how FormatMessageA delivers system message texts: into a buffer it allocates, into a
 * buffer of the caller, and not at all when the code or the flags cannot be served. The expected
 * bytes in kCases serve both successful paths, and Allocated hides the allocate, copy and free
 * sequence behind a std::string. The last test leaves the call aside and walks the message table,
 * checking the rules that its entries must keep.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/base/MessageTable.h"

namespace {

// Expected texts as GBK bytes, written out independently of the table's source.
struct Case {
    DWORD code;
    const char* gbk;
};
// The caller-buffer test reads the second entry as kCases[1], so the order of the first two
// matters.
const Case kCases[] = {
    {ERROR_FILE_NOT_FOUND, "\xd5\xd2\xb2\xbb\xb5\xbd\xcb\xf9\xd6\xb8\xb6\xa8\xb5\xc4\xce\xc4\xbc\xfe\xa1\xa3\r\n"},
    {ERROR_INVALID_PARAMETER, "\xb2\xce\xca\xfd\xb4\xed\xce\xf3\xa1\xa3\r\n"},
    {0x80090016u /* keyset does not exist */, "\xc3\xdc\xd4\xbf\xbc\xaf\xb2\xbb\xb4\xe6\xd4\xda\xa1\xa3\r\n"},
    {0x80070005u /* access denied as an HRESULT */, "\xbe\xdc\xbe\xf8\xb7\xc3\xce\xca\xa1\xa3\r\n"},
};

// With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
// hence the cast of &p. The text must be copied before LocalFree releases it; after a failed call
// p is still null and the result is empty.
std::string Allocated(DWORD code, DWORD* length) {
    char* p = nullptr;
    *length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0x0400,
                             reinterpret_cast<LPSTR>(&p), 0, nullptr);
    std::string s = p != nullptr ? std::string(p) : std::string();
    LocalFree(p);
    return s;
}

}  // namespace

TEST(FormatMessage, AllocatedTextsAreGbkWithCrLf) {
    for (const Case& c : kCases) {
        DWORD length = 0;
        std::string text = Allocated(c.code, &length);
        EXPECT_EQ(text, c.gbk) << c.code;
        EXPECT_EQ(length, text.size()) << c.code;
    }
}

TEST(FormatMessage, CallerBufferAndIgnoreInserts) {
    char buffer[64];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             ERROR_INVALID_PARAMETER, 0, buffer, sizeof buffer, nullptr);
    // Five GBK characters of two bytes each plus CR LF make 12; the terminator is not counted, so
    // the call needs 13 bytes of room.
    EXPECT_EQ(n, 12u);
    EXPECT_STREQ(buffer, kCases[1].gbk);

    char small[12];  // one byte short of text and terminator
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INVALID_PARAMETER, 0, small, sizeof small,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(FormatMessage, UnknownCodeGivesZeroAndAnError) {
    char* p = reinterpret_cast<char*>(0x1);
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x20001234u, 0,
                             reinterpret_cast<LPSTR>(&p), 0, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    char buffer[64];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 99999, 0, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "x", 0, 0, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(FormatMessage, TableHasOneTextPerCodeWithoutLineEndsOrInserts) {
    std::set<uint32_t> seen;
    for (size_t i = 0; i < vort::messages::kTableSize; ++i) {
        const auto& e = vort::messages::kTable[i];
        // insert().second is false when the code is already in the set, which is how a duplicate
        // shows.
        EXPECT_TRUE(seen.insert(e.code).second) << "code twice: " << std::hex << e.code;
        std::string t = e.text;
        EXPECT_FALSE(t.empty());
        // A percent sign would start an insert sequence, and line ends are barred although the
        // texts expected from the call end in CR LF.
        EXPECT_EQ(t.find_first_of("\r\n%"), std::string::npos) << std::hex << e.code;
        // Every text is valid GBK: it converts to UTF-16 without a replacement.
        EXPECT_GT(MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, t.c_str(), -1, nullptr, 0), 0) << std::hex << e.code;
    }
}
