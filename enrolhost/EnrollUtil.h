// Small text and byte helpers of the enrollment library: Base64 on wide text, the DN separator
// rewrite, byte-order reversal, DER header readers, and DN text to attribute-OID form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace enrolhost {

// Base64 with the standard alphabet on one line. Decoding skips every character outside the
// alphabet ("=", white space, a byte-order mark...) and turns a last group of n characters into
// floor(6n/8) bytes. Results live in the coder until its next call of the same kind.
class CBase64Coder {
public:
    // null for null or empty input (the text buffer is then left as it was).
    const char16_t* Encode(const uint8_t* bytes, uint32_t length);
    // text up to its terminator; null when text or outLength is null or text is empty.
    const uint8_t* Decode(const char16_t* text, uint32_t* outLength);
    // The same, reading at most maxChars characters (and never past a terminator).
    const uint8_t* Decode(const char16_t* text, size_t maxChars, uint32_t* outLength);

private:
    std::u16string m_text;
    std::vector<uint8_t> m_bytes;
};

// Every separator not followed by "'" or " " becomes replacement (callers pass "," and ", ").
void ReplaceSeparator(const std::u16string& separator, const std::u16string& replacement, std::u16string& text);

void ReverseBytes(uint8_t* buffer, uint32_t count);

// Reads one SEQUENCE or INTEGER of the derLength bytes at der and copies its content into out
// (outWidth bytes, right-aligned when shorter; a leading zero byte skipped when the content is one
// too long; outWidth 0: the whole content, the caller sized out). 0 on success, 1 on failure
// (out unchanged); consumed receives the bytes read.
int ReadDerContent(const uint8_t* der, size_t derLength, uint8_t* out, uint32_t outWidth, uint32_t* consumed);

// 1 when the total length the DER header at der announces differs from length, or when the header
// does not fit in length bytes; else 0.
int DerLengthMismatch(const uint8_t* der, uint32_t length);

// "CN=a,O=b" -> "2.5.4.3=a,2.5.4.10=b": short names to dotted identifiers, order kept.
void ParseDNToAttributes(const std::u16string& dn, std::u16string& result);

}  // namespace enrolhost
