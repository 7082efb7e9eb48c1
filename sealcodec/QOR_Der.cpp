/*
 * Parses and writes DER element headers and manages the byte strings and held encodings of the
 * seal records. ReadHeader does the length checking on which ReadOuterSequence and
 * GetFirstInnerElement build, while HeaderSize gives Wrap its allocation size and PutHeader its
 * count of length bytes, so the two always agree. The setters build a replacement before freeing
 * the old bytes, so a failed allocation keeps the earlier value. Base64 input is first stored as
 * text, then decoded and passed to SetEncoding.
 */
#include "sealcodec/QOR_Der.h"

#include "sealcodec/C_QOR_Base64.h"

#include <cstdlib>
#include <cstring>

namespace qor::der {

bool ReadHeader(const unsigned char* p, long avail, Elem& e, bool* fits)
{
    if (!p || avail < 2) return false;
    unsigned char tag = p[0];
    if ((tag & 0x1F) == 0x1F) return false;  // high tag numbers are not used by these structures
    long pos = 1;
    unsigned char first = p[pos++];
    long len = 0;
    if (first < 0x80) {
        len = first;
    } else {
        int n = first & 0x7F;
        if (n == 0 || n > 4) return false;  // indefinite length or a length beyond 32 bits
        if (avail - pos < n) return false;
        // Length bytes are big-endian: 82 01 2C gives 0x012C = 300 with a header of 4 bytes.
        // Longer forms than necessary are accepted, so headerLen records the bytes actually read
        // and can differ from HeaderSize.
        for (int i = 0; i < n; ++i) len = (len << 8) | p[pos++];
        if (len > 0x7FFFFFFFL) return false;
    }
    // Comparing with the remaining space, not adding to pos, avoids overflow for large lengths.
    // Without fits, content running past the end fails and e stays untouched.
    bool inside = len <= avail - pos;
    if (fits) *fits = inside;
    else if (!inside) return false;
    e.tag = tag;
    e.start = p;
    e.headerLen = pos;
    e.content = p + pos;
    e.contentLen = len;
    return true;
}

long HeaderSize(long contentLen)
{
    if (contentLen < 0x80) return 2;
    if (contentLen < 0x100) return 3;
    if (contentLen < 0x10000) return 4;
    if (contentLen < 0x1000000) return 5;
    return 6;
}

unsigned char* PutHeader(unsigned char* out, unsigned char tag, long contentLen)
{
    *out++ = tag;
    // The number of length bytes after the first one. For 300, HeaderSize gives 4, so n is 2 and
    // the output after the tag is 82 01 2C.
    long n = HeaderSize(contentLen) - 2;
    if (n == 0) {
        *out++ = static_cast<unsigned char>(contentLen);
        return out;
    }
    *out++ = static_cast<unsigned char>(0x80 | n);
    for (long i = n - 1; i >= 0; --i) *out++ = static_cast<unsigned char>(contentLen >> (8 * i));
    return out;
}

}  // namespace qor::der

namespace qor::der {

Out Wrap(unsigned char tag, const Out& content)
{
    long n = static_cast<long>(content.size());
    Out element(static_cast<size_t>(HeaderSize(n) + n));
    unsigned char* p = PutHeader(element.data(), tag, n);
    // An empty vector may have a null data pointer, which memcpy must not receive; the result is
    // then just the two header bytes.
    if (n) memcpy(p, content.data(), content.size());
    return element;
}

long Emit(const Out& element, unsigned char* out)
{
    if (out && !element.empty()) memcpy(out, element.data(), element.size());
    return static_cast<long>(element.size());
}

bool ReadOuterSequence(const unsigned char* der, long len, Elem& outer, long& avail)
{
    bool fits = false;
    if (!ReadHeader(der, len, outer, &fits) || outer.tag != kSequence) return false;
    // For a shortened encoding, outer.contentLen still holds the claimed length, so callers must
    // bound their reading by avail. With 104 bytes held, a 4-byte header and a claim of 500, avail
    // is 100.
    avail = fits ? outer.contentLen : len - outer.headerLen;
    return true;
}

}  // namespace qor::der

namespace qor {

bool AssignBytes(buffer_struct& b, const unsigned char* data, long len)
{
    // The upper bound leaves room for the terminating byte and keeps len within int32_t.
    if (len < 0 || len >= 0x7FFFFFFFL) return false;
    auto* fresh = static_cast<unsigned char*>(calloc(static_cast<size_t>(len) + 1, 1));
    if (!fresh) return false;
    // Null data with a positive length yields that many zero bytes. Copying before the free below
    // also allows data to point into the old value.
    if (len > 0 && data) memcpy(fresh, data, static_cast<size_t>(len));
    free(b.data);
    b.data = fresh;
    b.len = static_cast<int32_t>(len);
    return true;
}

void ReleaseBytes(buffer_struct& b)
{
    free(b.data);
    b.data = nullptr;
    b.len = 0;
}

void TakeBuffer(buffer_struct& b, buffer_struct* from)
{
    if (!from) return;
    // Only the shell of from is freed at the end, because its bytes now belong to b; the caller
    // must not use from again.
    free(b.data);
    b.data = from->data;
    b.len = from->len;
    free(from);
}

void AssignGivenBytes(buffer_struct& b, const unsigned char* data, long len)
{
    if (!data || len <= 0) return;
    AssignBytes(b, data, len);
}

bool CopyBytes(buffer_struct& to, const buffer_struct& from)
{
    // Null data means no value and is kept distinct from an empty value, which has data of length
    // 0.
    if (!from.data) {
        ReleaseBytes(to);
        return true;
    }
    return AssignBytes(to, from.data, from.len);
}

void ReleaseEncoding(unsigned char*& encode, int32_t& encodeLen, char*& base64Text)
{
    free(encode);
    encode = nullptr;
    encodeLen = 0;
    free(base64Text);
    base64Text = nullptr;
}

void SetEncoding(unsigned char*& encode, int32_t& encodeLen, const unsigned char* der, long len)
{
    if (!der || len <= 0 || len >= 0x7FFFFFFFL) return;
    auto* copy = static_cast<unsigned char*>(malloc(static_cast<size_t>(len) + 1));
    if (!copy) return;
    memcpy(copy, der, static_cast<size_t>(len));
    copy[len] = 0;
    free(encode);
    encode = copy;
    encodeLen = static_cast<int32_t>(len);
}

void SetEncodingBase64(unsigned char*& encode, int32_t& encodeLen, char*& base64Text,
                       unsigned char* text)
try {
    if (!text) return;
    size_t n = strlen(reinterpret_cast<char*>(text));
    char* multi = static_cast<char*>(calloc(n + 1, 1));
    if (!multi) return;
    C_QOR_Base64 b64;
    b64.SingleLine2MultiLine(reinterpret_cast<char*>(text), multi);
    free(base64Text);
    base64Text = multi;
    long len = 0;
    // The first call only measures. The text has already been replaced here, so after a failed
    // decode base64Text and the encoding no longer correspond.
    if (b64.B2D(base64Text, nullptr, &len) != QOR_OK || len <= 0) return;
    std::vector<unsigned char> bytes(static_cast<size_t>(len) + 1);
    if (b64.B2D(base64Text, bytes.data(), &len) != QOR_OK) return;
    SetEncoding(encode, encodeLen, bytes.data(), len);
} catch (...) {
    // Allocation failures of the vector end here, so no exception reaches the caller.
    return;
}

unsigned char* GetEncodingBase64(unsigned char* encode, int32_t encodeLen, char*& base64Text)
try {
    if (!encode || encodeLen <= 0) return nullptr;
    // Four characters per three bytes, one break per 48 bytes, and 9 spare. For 100 bytes that is
    // 2 + 132 + 9 = 143, against 136 Base64 characters with padding.
    size_t cap = static_cast<size_t>(encodeLen / 48 + (encodeLen / 3) * 4 + 9);
    std::vector<char> multi(cap);
    C_QOR_Base64 b64;
    if (b64.D2B(encode, encodeLen, multi.data()) != QOR_OK) return nullptr;
    char* single = static_cast<char*>(calloc(cap, 1));
    if (!single) return nullptr;
    b64.MultiLine2SingleLine(multi.data(), single);
    free(base64Text);
    base64Text = single;
    // The result is the held text itself: the caller must not free it, and it is valid only until
    // the text is next replaced or released.
    return reinterpret_cast<unsigned char*>(base64Text);
} catch (...) {
    return nullptr;
}

void CopyEncoding(unsigned char*& encode, int32_t& encodeLen, char*& base64Text,
                  const unsigned char* fromEncode, int32_t fromLen, const char* fromText)
{
    if (fromEncode && fromLen > 0) {
        encode = static_cast<unsigned char*>(malloc(static_cast<size_t>(fromLen) + 1));
        if (encode) {
            // Copies the trailing zero too, so the source must have been stored with one, as
            // SetEncoding does.
            memcpy(encode, fromEncode, static_cast<size_t>(fromLen) + 1);
            encodeLen = fromLen;
        }
    }
    if (fromText) base64Text = strdup(fromText);
}

long GetFirstInnerElement(const unsigned char* encode, int32_t encodeLen, unsigned char* out, long* len)
{
    using namespace qor::der;
    if (!len || !encode || encodeLen <= 0) return QOR_ERR_PARAM;
    Elem outer, inner;
    long avail = 0;
    if (!ReadOuterSequence(encode, encodeLen, outer, avail)) return QOR_ERR_DER;
    if (!ReadHeader(outer.content, avail, inner)) return QOR_ERR_DER;  // also when it runs past the end
    // Header and content are copied together. The size of out is not checked, so it needs the room
    // reported by a first call with null out.
    if (out) memcpy(out, inner.start, static_cast<size_t>(inner.total()));
    *len = inner.total();
    return QOR_OK;
}

}  // namespace qor
