// BSTR: a 32-bit byte length, the UTF-16 units, a zero unit; the pointer points at the units.
// NULL reads as the empty text. The boundary's text conversions live here too.
#include "vort/com/TypeInfo.h"

#include <cstdlib>
#include <cstring>

namespace {

BSTR AllocBytes(const void* data, UINT bytes) {
    // Two zero bytes after the data keep a byte-length text terminated like any other. A text
    // made without data is zeros from calloc, which gets a large one as fresh pages that are
    // zeroed only when the caller first writes each of them.
    const size_t size = sizeof(uint32_t) + bytes + sizeof(OLECHAR) + 1;
    auto* block = static_cast<char*>(data != nullptr ? std::malloc(size) : std::calloc(1, size));
    if (block == nullptr) return nullptr;
    uint32_t len = bytes;
    std::memcpy(block, &len, sizeof len);
    char* text = block + sizeof len;
    if (data != nullptr) std::memcpy(text, data, bytes);
    std::memset(text + bytes, 0, sizeof(OLECHAR) + 1);
    return reinterpret_cast<BSTR>(text);
}

char* BlockOf(BSTR b) { return reinterpret_cast<char*>(b) - sizeof(uint32_t); }

UINT UnitCount(const OLECHAR* s) {
    UINT n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// Text of ASCII characters alone reads the same in the system code page (GBK) and in UTF-8 as in
// UTF-16, one unit per byte: such text (Base64, hexadecimal, most names) is copied straight,
// without the code-page tables and without a second copy of a long text.
template <class Unit>
bool IsAscii(const Unit* text, size_t len) {
    Unit any = 0;
    for (size_t i = 0; i < len; ++i) any |= text[i];
    return (static_cast<uint32_t>(any) & ~0x7Fu) == 0;
}

BSTR BstrFrom(UINT codePage, const char* text, size_t len) {
    if (len > 0x7FFFFFF0u / sizeof(OLECHAR)) return nullptr;
    if (IsAscii(reinterpret_cast<const unsigned char*>(text), len)) {
        BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(len));
        if (out != nullptr)
            for (size_t i = 0; i < len; ++i) out[i] = static_cast<OLECHAR>(static_cast<unsigned char>(text[i]));
        return out;
    }
    const int n = MultiByteToWideChar(codePage, 0, text, static_cast<int>(len), nullptr, 0);
    if (n <= 0) return SysAllocStringLen(nullptr, 0);
    BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(n));
    if (out != nullptr) MultiByteToWideChar(codePage, 0, text, static_cast<int>(len), out, n);
    return out;
}

std::string Convert(UINT codePage, BSTR text) {
    const size_t len = SysStringLen(text);
    if (len == 0) return std::string();
    if (IsAscii(text, len)) {
        std::string out(len, '\0');
        for (size_t i = 0; i < len; ++i) out[i] = static_cast<char>(text[i]);
        return out;
    }
    const int n = WideCharToMultiByte(codePage, 0, text, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(codePage, 0, text, static_cast<int>(len), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

extern "C" {

BSTR SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) return nullptr;
    return SysAllocStringLen(psz, UnitCount(psz));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    if (ui > 0x7FFFFFF0u / sizeof(OLECHAR)) return nullptr;
    return AllocBytes(strIn, ui * static_cast<UINT>(sizeof(OLECHAR)));
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) {
    if (len > 0x7FFFFFF0u) return nullptr;
    return AllocBytes(psz, len);
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (pbstr == nullptr) return FALSE;
    return SysReAllocStringLen(pbstr, psz, psz != nullptr ? UnitCount(psz) : 0);
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (pbstr == nullptr) return FALSE;
    BSTR fresh = SysAllocStringLen(psz, len);  // psz may point into the old text
    if (fresh == nullptr) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstrString) {
    if (bstrString != nullptr) std::free(BlockOf(bstrString));
}

UINT SysStringByteLen(BSTR bstr) {
    if (bstr == nullptr) return 0;
    uint32_t len = 0;
    std::memcpy(&len, BlockOf(bstr), sizeof len);
    return len;
}

UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

}  // extern "C"

std::string vort::com::AnsiFromBstr(BSTR text) { return Convert(CP_ACP, text); }
std::string vort::com::Utf8FromBstr(BSTR text) { return Convert(CP_UTF8, text); }

BSTR vort::com::BstrFromAnsi(const char* text) {
    if (text == nullptr) return SysAllocStringLen(nullptr, 0);
    return BstrFrom(CP_ACP, text, std::strlen(text));
}

BSTR vort::com::BstrFromUtf8(const std::string& text) { return BstrFrom(CP_UTF8, text.data(), text.size()); }
