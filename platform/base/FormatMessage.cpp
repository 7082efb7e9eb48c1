// FormatMessageA over the system message table.
#include <windows.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "MessageTable.h"

namespace vort::messages {

// Turns system error codes into message text. FormatMessageA accepts only system-table requests,
// looks the code up through Find, adds the line end and hands the text over in the caller's buffer
// or in a block from LocalAlloc. Texts are copied as they stand, so Arguments is not used.
const char* Find(uint32_t code) {
    static const std::unordered_map<uint32_t, const char*> index = [] {
        std::unordered_map<uint32_t, const char*> m;
        // emplace keeps the first entry when a code occurs twice in the table.
        for (size_t i = 0; i < kTableSize; ++i) m.emplace(kTable[i].code, kTable[i].text);
        return m;
    }();
    auto it = index.find(code);
    if (it != index.end()) return it->second;
    // 0x80070005 without its own entry is looked up again as 5.
    if ((code & 0xFFFF0000u) == 0x80070000u) {
        it = index.find(code & 0xFFFFu);
        if (it != index.end()) return it->second;
    }
    return nullptr;
}

}  // namespace vort::messages

DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                     DWORD nSize, va_list* Arguments) {
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (dwFlags & FORMAT_MESSAGE_FROM_STRING) != 0 ||
        lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = vort::messages::Find(dwMessageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // There is one message language; every language id reads the same texts.
    std::string message = std::string(text) + "\r\n";
    const DWORD length = static_cast<DWORD>(message.size());
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // Here nSize is a minimum size, not a limit, and lpBuffer really points to the caller's
        // pointer. The caller releases the block with LocalFree.
        SIZE_T bytes = length + 1;
        if (bytes < nSize) bytes = nSize;
        auto* p = static_cast<char*>(LocalAlloc(LMEM_FIXED, bytes));
        if (p == nullptr) {
            *reinterpret_cast<LPSTR*>(lpBuffer) = nullptr;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(p, message.c_str(), length + 1);
        *reinterpret_cast<LPSTR*>(lpBuffer) = p;
        return length;
    }
    // The terminator needs room too: a 10-byte text makes length 12 and needs nSize 13.
    if (nSize < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, message.c_str(), length + 1);
    return length;
}
