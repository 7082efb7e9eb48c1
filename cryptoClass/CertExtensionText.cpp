/*
 * Takes certificate extensions apart for callers that pass plain buffers. ReadExtensionWithIndex
 * picks an extension, lets DerContent find where its content starts and how long it is, keeps that
 * content in the caller's scratch buffer and copies it out as text with CopyCut. HexText stands
 * apart and only formats bytes.
 */
#include "cryptoClass/CertExtensionText.h"

#include "cryptoClass/QV_ErrorCode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace certtext {

std::string HexText(const unsigned char* bytes, std::size_t length, bool reverse) {
    std::string text;
    if (bytes == nullptr) return text;
    text.reserve(length * 2);
    char buf[3];
    for (std::size_t i = 0; i < length; ++i) {
        // Reversed, the bytes 01 AB give "AB01": the order of bytes turns, not that of the digits.
        std::snprintf(buf, sizeof buf, "%02X", bytes[reverse ? length - 1 - i : i]);
        text += buf;
    }
    return text;
}

bool DerContent(const unsigned char* bytes, std::size_t length, std::size_t& offset, std::size_t& contentLength) {
    offset = contentLength = 0;
    if (bytes == nullptr || length < 2) return false;
    std::size_t len = bytes[1], header = 2;
    if (len & 0x80) {
        const std::size_t k = len & 0x7F;
        // Refuses the indefinite form (k is 0) and lengths over four bytes. 30 82 01 0A has k = 2,
        // so the length is 0x010A = 266 and the content starts at offset 4.
        if (k == 0 || k > 4 || length < 2 + k) return false;
        len = 0;
        for (std::size_t i = 0; i < k; ++i) len = (len << 8) | bytes[2 + i];
        header = 2 + k;
    }
    // The header is known to fit by now, so the subtraction cannot wrap.
    if (len > length - header) return false;
    offset = header;
    contentLength = len;
    return true;
}

void CopyCut(char* buffer, std::size_t size, const char* text) {
    if (buffer == nullptr || size == 0) return;
    const std::size_t n = text == nullptr ? 0 : strnlen(text, size - 1);
    if (n != 0) std::memcpy(buffer, text, n);
    buffer[n] = 0;
}

std::uint32_t ReadExtensionWithIndex(const CERT_CONTEXT* cert, unsigned long index, char* oid, std::size_t oidSize,
                                     int* oidLength, char* value, std::size_t valueSize, int* valueLength,
                                     unsigned char*& scratch, std::uint32_t& scratchLength) {
    if (cert == nullptr || cert->pCertInfo == nullptr || index >= cert->pCertInfo->cExtension) return QVERR_PARAM;
    std::free(scratch);
    scratch = nullptr;
    scratchLength = 0;
    const CERT_EXTENSION& ext = cert->pCertInfo->rgExtension[index];
    const char* oidText = ext.pszObjId != nullptr ? ext.pszObjId : "";
    CopyCut(oid, oidSize, oidText);
    // This is the full length, even when the copy above was cut.
    if (oidLength != nullptr) *oidLength = static_cast<int>(std::strlen(oidText));
    std::size_t offset = 0, length = 0;
    // The result can be ignored: on failure both numbers are 0 and the content is simply empty.
    certtext::DerContent(ext.Value.pbData, ext.Value.cbData, offset, length);
    scratch = static_cast<unsigned char*>(std::calloc(length + 1, 1));
    if (scratch == nullptr) return QVERR_MEMORY;
    if (length != 0) std::memcpy(scratch, ext.Value.pbData + offset, length);
    scratchLength = static_cast<std::uint32_t>(length);
    CopyCut(value, valueSize, reinterpret_cast<const char*>(scratch));
    if (valueLength != nullptr) *valueLength = static_cast<int>(length);
    return 0;
}

}  // namespace certtext
