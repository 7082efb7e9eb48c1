// Helpers shared by the certificate classes: hexadecimal text, the content of a DER value found by
// its header, texts copied into caller buffers of a known size, and the reading of one extension
// by index that the field reader and the identity-extension table both offer.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace certtext {

// "%02X" per byte, no separators; reverse: from the last byte to the first.
std::string HexText(const unsigned char* bytes, std::size_t length, bool reverse);

// Offset and length of the content of the DER element at the start of the bytes (one-byte tag,
// short or long length). False when the bytes are too short for a header or its length.
bool DerContent(const unsigned char* bytes, std::size_t length, std::size_t& offset, std::size_t& contentLength);

// Copies a text with its terminator into a buffer of size bytes, cut at size - 1.
void CopyCut(char* buffer, std::size_t size, const char* text);

// The extension at an index: its OID text into the OID buffer, its value's content (the value
// without its DER header; empty when the value is too short for one) into the scratch buffer,
// which is replaced (malloc'd, zero byte behind), and that content as text, up to its first zero
// byte, into the value buffer. Lengths go where pointers are given: the OID's characters and the
// content's byte count. 0, or -6002 for a null context or an index past the extension count
// (nothing written), -6021 when the scratch buffer cannot be allocated.
std::uint32_t ReadExtensionWithIndex(const CERT_CONTEXT* cert, unsigned long index, char* oid, std::size_t oidSize,
                                     int* oidLength, char* value, std::size_t valueSize, int* valueLength,
                                     unsigned char*& scratch, std::uint32_t& scratchLength);

}  // namespace certtext
