// The system message table (texts in MessageTable.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vort::messages {

struct Entry {
    uint32_t code;
    const char* text;  // GBK, without the line end
};

extern const Entry kTable[];
extern const size_t kTableSize;

// The text of a code, or null. A Win32 error wrapped as an HRESULT (0x8007xxxx) without a text
// of its own reads as the Win32 error.
const char* Find(uint32_t code);

}  // namespace vort::messages
