// Buffers, single DER elements, identifiers, times and text conversions.
#include "sealcodec/QOR_Helpers.h"

#include "sealcodec/QOR_Der.h"

#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace qor::der;

// ---- buffers ----------------------------------------------------------------------------------

buffer_struct* BufferNew(long n)
{
    // The upper bound keeps n within the int32_t len field and leaves room for the extra byte
    // below.
    if (n < 0 || n >= 0x7FFFFFFFL) return nullptr;
    auto* b = static_cast<buffer_struct*>(calloc(1, sizeof(buffer_struct)));
    if (!b) return nullptr;
    // One byte more than len is allocated and zeroed, so even a length of 0 has valid storage.
    // BufferCopy relies on this spare byte for its terminator.
    b->data = static_cast<unsigned char*>(calloc(static_cast<size_t>(n) + 1, 1));
    if (!b->data) {
        free(b);
        return nullptr;
    }
    b->len = static_cast<int32_t>(n);
    return b;
}

buffer_struct* BufferFree(buffer_struct* buffer)
{
    if (buffer) {
        free(buffer->data);
        free(buffer);
    }
    // The null result lets a caller release and clear a pointer in one assignment.
    return nullptr;
}

// Replaces the storage; the old bytes are not carried over and the new ones are uninitialised, so
// the caller has to fill them. The buffer_struct itself stays at the same address.
buffer_struct* BufferResize(buffer_struct* buffer, long n)
{
    if (!buffer) return nullptr;
    unsigned char* fresh = (n >= 0 && n < 0x7FFFFFFFL)
                               ? static_cast<unsigned char*>(malloc(static_cast<size_t>(n) + 1))
                               : nullptr;
    // A bad length or a failed allocation releases the whole buffer, not only its data. After a
    // null result the caller's old pointer is dangling and must be dropped.
    if (!fresh) return BufferFree(buffer);
    free(buffer->data);
    buffer->data = fresh;
    buffer->len = static_cast<int32_t>(n);
    return buffer;
}

// Copies the source's bytes into the target, creating or enlarging it as needed. The caller must
// continue with the returned pointer: null means memory ran out and a target passed in has already
// been released.
buffer_struct* BufferCopy(buffer_struct* target, const buffer_struct* source)
{
    // An empty source is no error and clears nothing: the target comes back unchanged, null
    // included.
    if (!source || !source->data || source->len <= 0) return target;
    if (!target) {
        target = BufferNew(source->len);
        if (!target) return nullptr;
    } else if (target->len < source->len || !target->data) {
        target = BufferResize(target, source->len);
        if (!target) return nullptr;
    }
    memcpy(target->data, source->data, static_cast<size_t>(source->len));
    target->data[source->len] = 0;  // text values stay readable as C strings
    // There is no separate capacity field. After a shorter copy the smaller len counts as the
    // available room, so a later longer copy allocates again although the old block might have
    // been large enough.
    target->len = source->len;
    return target;
}

// ---- element helpers --------------------------------------------------------------------------

namespace {

// Writes tag, length and content; a null out only measures.
long PutElement(unsigned char tag, const unsigned char* content, long len, unsigned char* out)
{
    // The total is worked out the same way with and without an output, so a caller can measure
    // with null, allocate, and call again. The encoders below pass their out through to get this
    // behaviour.
    long total = HeaderSize(len) + len;
    if (out) {
        unsigned char* p = PutHeader(out, tag, len);
        if (len > 0) memcpy(p, content, static_cast<size_t>(len));
    }
    return total;
}

// Reads one complete element of the given tag. 1 when read, 0 for no input, -1 otherwise.
int TakeElement(const unsigned char* der, long len, unsigned char tag, Elem& e)
{
    // Missing input is kept apart from bad input. The decoders hand this 0 straight back and leave
    // their output alone, so an absent field can be told from a malformed one.
    if (!der || len <= 0) return 0;
    if (!ReadHeader(der, len, e) || e.tag != tag) return -1;
    return 1;
}

// Replaces *target by a copy of the bytes with BufferCopy; a null target is created.
long CopyBytes(const unsigned char* data, long len, buffer_struct** target)
{
    // A temporary view on the caller's bytes, without ownership. The const_cast is harmless
    // because BufferCopy only reads its source.
    buffer_struct src{static_cast<int32_t>(len), const_cast<unsigned char*>(data)};
    if (len <= 0) return QOR_OK;
    buffer_struct* t = BufferCopy(*target, &src);
    if (!t) {
        *target = nullptr;
        // BufferCopy has already released the old buffer at this point, so the caller's pointer is
        // cleared above to prevent a second free.
        return QOR_ERR_MEMORY;
    }
    *target = t;
    return QOR_OK;
}

// Writes the shortest big-endian two's complement form and returns its length. The content array
// must have room for sizeof(long) bytes.
long MinimalInteger(long value, unsigned char* content)
{
    unsigned char bytes[sizeof(long)];
    for (size_t i = 0; i < sizeof(long); ++i)
        bytes[i] = static_cast<unsigned char>(static_cast<unsigned long>(value) >> (8 * (sizeof(long) - 1 - i)));
    size_t start = 0;
    // A leading byte goes only if the next one carries the same sign bit. So 127 becomes 7F, 128
    // keeps its zero as 00 80, and -128 shrinks to 80. The first condition keeps one byte, which
    // makes 0 come out as 00.
    while (start + 1 < sizeof(long) &&
           ((bytes[start] == 0x00 && !(bytes[start + 1] & 0x80)) ||
            (bytes[start] == 0xFF && (bytes[start + 1] & 0x80))))
        ++start;
    long n = static_cast<long>(sizeof(long) - start);
    memcpy(content, bytes + start, static_cast<size_t>(n));
    return n;
}

// Reads two ASCII digits as 0..99. The length is tested before any byte is touched, so callers may
// pass a remainder that is too short or negative; on failure v is not set.
bool TwoDigits(const unsigned char* p, long avail, int* v)
{
    if (avail < 2 || p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
    *v = (p[0] - '0') * 10 + (p[1] - '0');
    return true;
}

}  // namespace

long EncodeInteger(long value, unsigned char* out)
{
    unsigned char content[sizeof(long)];
    long n = MinimalInteger(value, content);
    return PutElement(kInteger, content, n, out);
}

// Reads an INTEGER into a signed value. With no input or a bad element, *value is left alone; a
// content of more than four bytes succeeds with -1, which cannot be told from a real -1.
long DecodeInteger(const unsigned char* der, long len, long* value)
{
    if (!value) return QOR_ERR_PARAM;
    Elem e;
    int r = TakeElement(der, len, kInteger, e);
    if (r <= 0) return r;
    if (e.contentLen == 0) return QOR_ERR_DER;
    if (e.contentLen > 4) {  // wider than the 32-bit fields it goes into
        *value = -1;
        return QOR_OK;
    }
    // Starting from all ones extends the sign of short contents: FF 7F goes from -1 over
    // 0xFFFFFFFF to 0xFFFFFF7F, which is -129. Shifting as unsigned avoids a left shift of a
    // negative number.
    int32_t v = (e.content[0] & 0x80) ? -1 : 0;
    for (long i = 0; i < e.contentLen; ++i)
        v = static_cast<int32_t>((static_cast<uint32_t>(v) << 8) | e.content[i]);
    *value = v;
    return QOR_OK;
}

// Encodes a big number held as unsigned big-endian bytes. Leading zeros already in the buffer are
// written as they are.
long EncodeIntegerBytes(const buffer_struct* value, unsigned char* out)
{
    if (!value || !value->data || value->len <= 0) return QOR_ERR_DER;
    // A set top bit would make the INTEGER negative, so a zero byte goes in front: the value 80 is
    // written as 02 02 00 80.
    long pad = (value->data[0] & 0x80) ? 1 : 0;
    long len = value->len + pad;
    long total = HeaderSize(len) + len;
    if (out) {
        unsigned char* p = PutHeader(out, kInteger, len);
        if (pad) *p++ = 0;
        memcpy(p, value->data, static_cast<size_t>(value->len));
    }
    return total;
}

long DecodeIntegerBytes(const unsigned char* der, long len, buffer_struct** value)
{
    if (!value) return QOR_ERR_PARAM;
    Elem e;
    int r = TakeElement(der, len, kInteger, e);
    if (r <= 0) return r;
    if (e.contentLen == 0) return QOR_ERR_DER;
    const unsigned char* p = e.content;
    long n = e.contentLen;
    // Takes off the sign byte that EncodeIntegerBytes adds, so 00 80 returns as 80. A zero before
    // a byte below 0x80 is kept, and so is the single 00 of the number zero.
    if (n > 1 && p[0] == 0 && (p[1] & 0x80)) {
        ++p;
        --n;
    }
    return CopyBytes(p, n, value);
}

long EncodeBoolean(long value, unsigned char* out)
{
    unsigned char b = static_cast<unsigned char>(value & 0xFF);
    return PutElement(kBoolean, &b, 1, out);
}

long DecodeBoolean(const unsigned char* der, long len, long* value)
{
    if (!value) return QOR_ERR_PARAM;
    Elem e;
    int r = TakeElement(der, len, kBoolean, e);
    if (r <= 0) return r;
    // A BOOLEAN has exactly one content byte; every nonzero value of it reads as 1.
    if (e.contentLen != 1) return QOR_ERR_DER;
    *value = e.content[0] ? 1 : 0;
    return QOR_OK;
}

namespace {

// OCTET STRING and IA5String: the buffer's bytes as the content (a missing or empty buffer gives
// an empty one), and back into a new buffer.
long PutBytesElement(unsigned char tag, const buffer_struct* value, unsigned char* out)
{
    // The three tests run in this order so that neither a null buffer nor null data is
    // dereferenced.
    bool empty = !value || !value->data || value->len <= 0;
    return PutElement(tag, empty ? nullptr : value->data, empty ? 0 : value->len, out);
}

long TakeBytesElement(const unsigned char* der, long len, unsigned char tag, buffer_struct** value)
{
    if (!value) return QOR_ERR_PARAM;
    Elem e;
    int r = TakeElement(der, len, tag, e);
    if (r <= 0) return r;
    // An element with empty content succeeds without touching *value, because CopyBytes returns
    // early for a length of 0.
    return CopyBytes(e.content, e.contentLen, value);
}

}  // namespace

long EncodeOctetString(const buffer_struct* value, unsigned char* out)
{
    return PutBytesElement(kOctetString, value, out);
}

long DecodeOctetString(const unsigned char* der, long len, buffer_struct** value)
{
    return TakeBytesElement(der, len, kOctetString, value);
}

long EncodeIA5String(const buffer_struct* value, unsigned char* out)
{
    return PutBytesElement(kIa5String, value, out);
}

long DecodeIA5String(const unsigned char* der, long len, buffer_struct** value)
{
    return TakeBytesElement(der, len, kIa5String, value);
}

// Writes the count of unused bits as the first content byte and the data after it. An empty value
// is allowed only with a count of 0, since it has no last byte in which bits could be unused.
long EncodeBitString(const buffer_struct* value, long unusedBits, unsigned char* out)
{
    bool empty = !value || !value->data || value->len <= 0;
    if (unusedBits < 0 || unusedBits > 7 || (empty && unusedBits != 0)) return QOR_ERR_DER;
    long n = empty ? 0 : value->len;
    long total = HeaderSize(n + 1) + n + 1;
    if (out) {
        unsigned char* p = PutHeader(out, kBitString, n + 1);
        *p++ = static_cast<unsigned char>(unusedBits);
        if (n > 0) {
            memcpy(p, value->data, static_cast<size_t>(n));
            // DER wants the unused low bits of the last byte to be zero. With 3 unused bits the
            // mask is F8. The change is made in the output, so the caller's buffer stays as it
            // was.
            p[n - 1] &= static_cast<unsigned char>(0xFF << unusedBits);
        }
    }
    return total;
}

long DecodeBitString(const unsigned char* der, long len, buffer_struct** value, long* unusedBits)
{
    if (!value) return QOR_ERR_PARAM;
    Elem e;
    int r = TakeElement(der, len, kBitString, e);
    if (r <= 0) return r;
    // The count byte must be present and within 0..7. It is split off here and not included in the
    // bytes handed to CopyBytes.
    if (e.contentLen < 1 || e.content[0] > 7) return QOR_ERR_DER;
    if (unusedBits) *unusedBits = e.content[0];
    return CopyBytes(e.content + 1, e.contentLen - 1, value);
}

// Writes a number as a named bit list of the given width, with its highest bit first. For flags 1
// and 9 bits the content is 07 00 80: two bytes, of which the last 7 bits are unused.
long EncodeBitFlags(long flags, long bits, unsigned char* out)
{
    if (flags <= 0) return 0;  // nothing to write; callers add the result to their length
    if (bits <= 0 || bits > 32) return QOR_ERR_DER;
    // Whole bytes for the named bits, so that the unused count stays within 0..7.
    long bytes = (bits + 7) / 8;
    long unused = bytes * 8 - bits;
    // Flags above the given width are cut off. The 64-bit type leaves room for the shift that
    // follows, which moves the value up against the left edge of its bytes.
    uint64_t v = static_cast<uint64_t>(flags) & ((bits == 32) ? 0xFFFFFFFFull : ((1ull << bits) - 1));
    v <<= unused;
    // One count byte plus at most four data bytes, as bits is no more than 32.
    unsigned char content[5];
    content[0] = static_cast<unsigned char>(unused);
    for (long i = 0; i < bytes; ++i) content[1 + i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
    return PutElement(kBitString, content, bytes + 1, out);
}

// The reverse of EncodeBitFlags: 07 00 80 is read as 0x0080, shifted right by 7 to give flags 1,
// and the width is 16 - 7 = 9 bits.
long DecodeBitFlags(const unsigned char* der, long len, long* flags, long* bits)
{
    if (!flags) return QOR_ERR_PARAM;
    Elem e;
    int r = TakeElement(der, len, kBitString, e);
    if (r <= 0) return r;
    // More than four data bytes are refused, which matches the 32-bit limit on the writing side.
    if (e.contentLen < 1 || e.content[0] > 7 || e.contentLen > 5) return QOR_ERR_DER;
    long bytes = e.contentLen - 1;
    long unused = e.content[0];
    if (bytes == 0 && unused != 0) return QOR_ERR_DER;
    uint64_t v = 0;
    for (long i = 0; i < bytes; ++i) v = (v << 8) | e.content[1 + i];
    *flags = static_cast<long>(v >> unused);
    if (bits) *bits = bytes * 8 - unused;
    return QOR_OK;
}

// ---- identifiers ------------------------------------------------------------------------------

long OidArcsToDer(const long* arcs, unsigned char* out)
{
    // Returns the content length without tag and header; a null out only measures. The arcs end at
    // the first negative place or at the end of the array, so unused places must hold a negative
    // number.
    if (!arcs || arcs[0] < 0) return QOR_ERR_PARAM;
    int count = 0;
    while (count < QOR_MAX_OID_ARCS && arcs[count] >= 0) ++count;
    // X.690: at least two arcs, the first 0..2, the second below 40 under 0 and 1.
    if (count < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return QOR_ERR_DER;
    // Leaves room for adding at most 80 (2 * 40) to the second arc without overflowing a 64-bit
    // long.
    if (arcs[1] > (0x7FFFFFFFFFFFFFFFL - 80) ) return QOR_ERR_DER;
    long total = 0;
    for (int i = 1; i < count; ++i) {
        // The first two arcs share one subidentifier, which is why the loop starts at 1. For
        // 1.2.840 they give 1 * 40 + 2 = 42, byte 2A.
        unsigned long v = (i == 1) ? static_cast<unsigned long>(arcs[0] * 40 + arcs[1])
                                   : static_cast<unsigned long>(arcs[i]);
        // Ten groups of 7 bits hold 70 bits, enough for a 64-bit value.
        unsigned char digits[10];
        int n = 0;
        do {
            digits[n++] = static_cast<unsigned char>(v & 0x7F);
            v >>= 7;
        } while (v);
        // The groups were collected lowest first and are written highest first, with the top bit
        // set on each but the last. 840 is 6 * 128 + 72 and becomes 86 48.
        for (int k = n - 1; k >= 0; --k) {
            if (out) out[total] = static_cast<unsigned char>(digits[k] | (k ? 0x80 : 0));
            ++total;
        }
    }
    return total;
}

// Splits identifier content into arcs and returns their count. The array is reset to -1 at the
// start and filled as parsing goes, so after a failure it may hold part of the identifier.
long DerToOidArcs(const unsigned char* content, long len, long* arcs)
{
    if (!content || len <= 0 || !arcs) return QOR_ERR_PARAM;
    for (int i = 0; i < QOR_MAX_OID_ARCS; ++i) arcs[i] = -1;
    int count = 0;
    long pos = 0;
    while (pos < len) {
        unsigned long v = 0;
        bool done = false;
        while (pos < len) {
            unsigned char b = content[pos++];
            // Tested before the shift, so that adding 7 more bits still fits a positive 64-bit
            // long.
            if (v > (0x7FFFFFFFFFFFFFFFUL >> 7)) return QOR_ERR_DER;
            v = (v << 7) | (b & 0x7F);
            if (!(b & 0x80)) {
                done = true;
                break;
            }
        }
        if (!done) return QOR_ERR_DER;  // the last subidentifier runs past the content
        if (count == 0) {
            if (count + 2 > QOR_MAX_OID_ARCS) return QOR_ERR_DER;
            // Undoes the 40 * first + second packing. 42 gives 1 and 2; 120 gives 2 and 40,
            // because under a first arc of 2 the second may exceed 39.
            long first = v < 40 ? 0 : (v < 80 ? 1 : 2);
            arcs[count++] = first;
            arcs[count++] = static_cast<long>(v) - first * 40;
        } else {
            if (count >= QOR_MAX_OID_ARCS) return QOR_ERR_DER;
            arcs[count++] = static_cast<long>(v);
        }
    }
    return count;
}

// Encodes dotted text such as 1.2.840 as a complete OBJECT IDENTIFIER element. The pieces are
// parsed into arcs and OidArcsToDer applies the rules for the first two.
long EncodeOidText(const buffer_struct* text, unsigned char* out)
{
    if (!text || !text->data || text->len <= 0 || text->len > 255) return QOR_ERR_DER;
    long arcs[QOR_MAX_OID_ARCS];
    for (long& a : arcs) a = -1;
    int count = 0;
    long pos = 0;
    while (pos < text->len) {
        if (text->data[pos] == '.') {  // empty pieces are skipped
            ++pos;
            continue;
        }
        long start = pos, v = 0;
        while (pos < text->len && text->data[pos] != '.') {
            unsigned char c = text->data[pos];
            // At most 18 digits per piece keep v below 10^18, so the multiplication cannot
            // overflow a 64-bit long.
            if (c < '0' || c > '9' || pos - start >= 18) return QOR_ERR_DER;
            v = v * 10 + (c - '0');
            ++pos;
        }
        if (count >= QOR_MAX_OID_ARCS) return QOR_ERR_DER;
        arcs[count++] = v;
    }
    if (count == 0) return QOR_ERR_DER;
    // The content has to be measured first because its length decides the size of the header in
    // front of it.
    long n = OidArcsToDer(arcs, nullptr);
    if (n <= 0) return QOR_ERR_DER;
    long total = HeaderSize(n) + n;
    if (out) OidArcsToDer(arcs, PutHeader(out, kOid, n));
    return total;
}

namespace {

// Joins the arcs with dots into a zero-terminated text and returns its length without the
// terminator.
long ArcsText(const long* arcs, long count, char* text, size_t cap)
{
    size_t used = 0;
    text[0] = 0;
    for (long i = 0; i < count; ++i) {
        int n = snprintf(text + used, cap - used, i ? ".%ld" : "%ld", arcs[i]);
        // snprintf returns the length it would have needed; a value that reaches the remaining
        // room means the text was cut, and that is an error instead of a shortened identifier.
        if (n < 0 || static_cast<size_t>(n) >= cap - used) return QOR_ERR_DER;
        used += static_cast<size_t>(n);
    }
    return static_cast<long>(used);
}

}  // namespace

long DecodeOidText(const unsigned char* der, long len, buffer_struct** text)
{
    if (!text) return QOR_ERR_PARAM;
    Elem e;
    int r = TakeElement(der, len, kOid, e);
    if (r <= 0) return r;
    long arcs[QOR_MAX_OID_ARCS];
    long count = DerToOidArcs(e.content, e.contentLen, arcs);
    if (count <= 0) return QOR_ERR_DER;
    char buf[16 * QOR_MAX_OID_ARCS + 16];
    long n = ArcsText(arcs, count, buf, sizeof buf);
    if (n < 0) return QOR_ERR_DER;
    return CopyBytes(reinterpret_cast<unsigned char*>(buf), n, text);
}

// Parses text into arcs without checking them as an identifier. Every byte that is not a digit
// ends an arc, and two such bytes in a row give an arc of 0, whereas EncodeOidText skips empty
// pieces.
long DottedTextToArcs(const buffer_struct* text, long* arcs)
{
    if (!text || !text->data || text->len <= 0 || !arcs) return QOR_ERR_PARAM;
    for (int i = 0; i < QOR_MAX_OID_ARCS; ++i) arcs[i] = -1;
    // Counts the arc being read, so it is one more than the separators seen. For 1.2.840 it ends
    // at 3.
    long count = 1;
    long v = 0;
    for (long i = 0; i < text->len; ++i) {
        unsigned char c = text->data[i];
        if (c >= '0' && c <= '9') {
            // Checked before the next digit is added, which keeps the multiplication far from
            // overflow; arcs slightly above 32 bits can still pass.
            if (v > 0x7FFFFFFFL) return QOR_ERR_DER;
            v = v * 10 + (c - '0');
        } else {
            if (count > QOR_MAX_OID_ARCS - 1) return QOR_ERR_DER;
            arcs[count - 1] = v;
            v = 0;
            ++count;
        }
    }
    // The last arc has no separator after it and is stored here.
    arcs[count - 1] = v;
    return count;
}

long ArcsToDottedText(const long* arcs, long count, buffer_struct** text)
{
    if (!arcs || !text || count <= 0) return QOR_ERR_PARAM;
    if (count > QOR_MAX_OID_ARCS) return QOR_ERR_DER;
    char buf[24 * QOR_MAX_OID_ARCS + 16];
    long n = ArcsText(arcs, count, buf, sizeof buf);
    if (n < 0) return QOR_ERR_DER;
    return CopyBytes(reinterpret_cast<unsigned char*>(buf), n, text);
}

// ---- times ------------------------------------------------------------------------------------

namespace {

bool InRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

}  // namespace

long EncodeSesTime(const _tagSES_DATETIME* t, unsigned char* out)
{
    if (!t) return QOR_ERR_PARAM;
    // UTCTime holds two year digits read back as 1950..2049; any other year would come back in
    // the wrong century, so it is refused. The all-zero date of a fresh record stays writable.
    bool unset = t->year == 0 && t->month == 0 && t->day == 0 && t->hour == 0 && t->minute == 0 &&
                 t->second == 0;
    if (!unset && !InRange(t->year, 1950, 2049)) return QOR_ERR_PARAM;
    // These limits keep each field at two digits, so the text has its fixed 13 characters. They
    // are no calendar check: a month of 0 or 99 passes.
    if (!InRange(t->month, 0, 99) || !InRange(t->day, 0, 99) || !InRange(t->hour, 0, 99) ||
        !InRange(t->minute, 0, 99) || !InRange(t->second, 0, 99))
        return QOR_ERR_PARAM;
    char text[32];
    int n = snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", t->year % 100, t->month,
                     t->day, t->hour, t->minute, t->second);
    return PutElement(kUtcTime, reinterpret_cast<unsigned char*>(text), n, out);
}

long DecodeSesTime(const unsigned char* der, long len, _tagSES_DATETIME* t)
{
    if (!t) return QOR_ERR_PARAM;
    Elem e;
    int r = TakeElement(der, len, kUtcTime, e);
    if (r <= 0) return r;
    const unsigned char* p = e.content;
    long left = e.contentLen;
    // Lists the fields in the order of their digits in the text, so one loop can fill them. The
    // year needs its century: 49 becomes 2049 and 50 becomes 1950.
    int32_t* fields[] = {&t->year, &t->month, &t->day, &t->hour, &t->minute, &t->second};
    for (int i = 0; i < 6; ++i) {
        int v;
        if (!TwoDigits(p, left, &v)) break;
        *fields[i] = (i == 0) ? (v < 50 ? 2000 + v : 1900 + v) : v;
        p += 2;
        left -= 2;
    }
    return QOR_OK;
}

// Writes GeneralizedTime for form 2 and UTCTime for any other form. The form comes from the
// argument; the type field of the record is not consulted.
long EncodeTime(const datetime_struct* t, long form, unsigned char* out)
{
    if (!t || !TimeIsValid(t)) return QOR_ERR_PARAM;
    if (!InRange(t->month, 0, 99) || !InRange(t->day, 0, 99) || !InRange(t->hour, 0, 99) ||
        !InRange(t->minute, 0, 99) || !InRange(t->zone, -99, 99))
        return QOR_ERR_PARAM;
    char text[40];
    int n;
    // The zone is a signed number of hours. The sign is printed separately, so the digits need the
    // absolute value.
    int zone = t->zone < 0 ? -t->zone : t->zone;
    if (form == 2) {
        if (!InRange(t->year, 0, 9999)) return QOR_ERR_PARAM;
        if (t->zone == 0)
            n = snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", t->year, t->month, t->day,
                         t->hour, t->minute, t->second);
        else
            n = snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%c%02d", t->year, t->month,
                         t->day, t->hour, t->minute, t->second, t->zone > 0 ? '+' : '-', zone);
        return PutElement(kGeneralizedTime, reinterpret_cast<unsigned char*>(text), n, out);
    }
    // UTCTime keeps two year digits, and its offset carries minutes: zone 8 is written as +0800
    // here but as +08 in the GeneralizedTime branch.
    if (t->year < 0) return QOR_ERR_PARAM;
    if (t->zone == 0)
        n = snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", t->year % 100, t->month, t->day,
                     t->hour, t->minute, t->second);
    else
        n = snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d%c%02d00", t->year % 100, t->month,
                     t->day, t->hour, t->minute, t->second, t->zone > 0 ? '+' : '-', zone);
    return PutElement(kUtcTime, reinterpret_cast<unsigned char*>(text), n, out);
}

long DecodeTime(const unsigned char* der, long len, datetime_struct* t)
{
    if (!t) return QOR_ERR_PARAM;
    // Without input the record stays as it is, and this counts as success.
    if (!der || len <= 0) return QOR_OK;
    Elem e;
    if (!ReadHeader(der, len, e) || (e.tag != kUtcTime && e.tag != kGeneralizedTime))
        return QOR_ERR_DER;
    // The whole text is checked before any field is set: year, month, day, hour and minute, the
    // seconds (optional in UTCTime), a fraction (GeneralizedTime), then "Z" or an offset, and
    // nothing after it. Letters, a month 13 or a day 32 are not some other date.
    const unsigned char* p = e.content;
    long left = e.contentLen;
    // Parsing works on a copy that is assigned only at the end, so a failure leaves the caller's
    // record unchanged.
    datetime_struct r = *t;
    int v, lo;
    if (e.tag == kGeneralizedTime) {
        if (!TwoDigits(p, left, &v) || !TwoDigits(p + 2, left - 2, &lo)) return QOR_ERR_DER;
        r.type = 2;
        r.year = v * 100 + lo;
        p += 4;
        left -= 4;
    } else {
        if (!TwoDigits(p, left, &v)) return QOR_ERR_DER;
        r.type = 1;
        r.year = v < 50 ? 2000 + v : 1900 + v;
        p += 2;
        left -= 2;
    }
    int32_t* fields[] = {&r.month, &r.day, &r.hour, &r.minute, &r.second};
    for (int i = 0; i < 5; ++i) {
        if (!TwoDigits(p, left, &v)) {
            if (i < 4 || e.tag == kGeneralizedTime) return QOR_ERR_DER;
            r.second = 0;  // a UTCTime may end at the minute
            break;
        }
        *fields[i] = v;
        p += 2;
        left -= 2;
    }
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (r.month < 1 || r.month > 12) return QOR_ERR_DER;
    // Years divisible by 4 are leap years except full centuries not divisible by 400: 2000 is one,
    // 1900 is not.
    const bool leap = (r.year % 4 == 0 && r.year % 100 != 0) || r.year % 400 == 0;
    // The month must have been checked before this line, because it indexes kDays.
    if (r.day < 1 || r.day > kDays[r.month - 1] + (r.month == 2 && leap ? 1 : 0)) return QOR_ERR_DER;
    // TimeIsValid limits the seconds to 59, so a leap second written as 60 is refused. Negative
    // values cannot occur, since TwoDigits yields 0..99.
    if (r.hour > 23 || r.minute > 59 || !TimeIsValid(&r)) return QOR_ERR_DER;
    // The fraction is passed over and not stored, but at least one digit must follow the point or
    // comma.
    if (e.tag == kGeneralizedTime && left >= 2 && (p[0] == '.' || p[0] == ',')) {
        long digits = 0;
        for (++p, --left; left > 0 && p[0] >= '0' && p[0] <= '9'; ++p, --left) ++digits;
        if (digits == 0) return QOR_ERR_DER;
    }
    // The exact remainder is compared, so any trailing byte leads to an error. A text without a
    // zone is refused too.
    if (left == 1 && p[0] == 'Z') {
        r.zone = 0;
    } else if ((left == 5 || (left == 3 && e.tag == kGeneralizedTime)) && (p[0] == '+' || p[0] == '-') &&
               TwoDigits(p + 1, left - 1, &v) &&
               v <= 23 && (left == 3 || (TwoDigits(p + 3, left - 3, &lo) && lo <= 59))) {
        r.zone = p[0] == '+' ? v : -v;  // minutes of the offset are not kept
    } else {
        return QOR_ERR_DER;
    }
    *t = r;
    return QOR_OK;
}

// Looks at the seconds only; the other fields are checked by the callers. Null counts as invalid.
int TimeIsValid(const datetime_struct* t) { return t && t->second >= 0 && t->second <= 59; }

// ---- text -------------------------------------------------------------------------------------

namespace {

// The system code page: code page 936 (GBK), of which GB2312 is a part.
constexpr const char* kCodePage = "CP936";

// Converts one run with a fresh descriptor; false on any conversion error.
bool Convert(const char* to, const char* from, const unsigned char* in, size_t inLen,
             unsigned char* out, size_t cap, size_t* written)
{
    // A new descriptor starts in the initial shift state, so nothing carries over from an earlier
    // conversion.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char* ip = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
    char* op = reinterpret_cast<char*>(out);
    size_t il = inLen, ol = cap;
    // iconv moves the pointers and lowers the counts it is given, hence the local copies. Success
    // needs all input consumed; an output that is too small also ends in failure.
    bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0;
    iconv_close(cd);
    *written = cap - ol;
    return ok;
}

// On entry *outLen is the room in out, on success the number of bytes written. After a failed
// conversion it keeps the old value, while out may hold a partial result.
long ConvertWhole(const char* to, const char* from, const unsigned char* in, long len,
                  unsigned char* out, long* outLen)
{
    if (!in || len < 0 || !out || !outLen || *outLen < 0) return QOR_ERR_PARAM;
    // Clearing all the room leaves the result zero-terminated if it is shorter than the room. A
    // result that fills it exactly has no terminator.
    memset(out, 0, static_cast<size_t>(*outLen));
    size_t written = 0;
    if (!Convert(to, from, in, static_cast<size_t>(len), out, static_cast<size_t>(*outLen), &written))
        return QOR_ERR_DER;
    *outLen = static_cast<long>(written);
    return QOR_OK;
}

}  // namespace

long Gb2312ToUtf8(const unsigned char* in, long len, unsigned char* out, long* outLen)
{
    return ConvertWhole("UTF-8", kCodePage, in, len, out, outLen);
}

long Utf8ToGb2312(const unsigned char* in, long len, unsigned char* out, long* outLen)
{
    return ConvertWhole(kCodePage, "UTF-8", in, len, out, outLen);
}

// Converts zero-terminated text to two bytes per character. *outLen is output only, not a
// capacity: call with a null out to learn the size, then again with enough memory. The letter A
// becomes 00 41, and the GBK code D6 D0 becomes 4E 2D.
long GbkToUcs2Be(const char* text, unsigned char* out, long* outLen)
{
    if (!outLen) return QOR_ERR_PARAM;
    *outLen = 0;
    if (!text || !*text) return QOR_OK;
    iconv_t cd = iconv_open("UTF-16BE", kCodePage);
    if (cd == reinterpret_cast<iconv_t>(-1)) return QOR_ERR_DER;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    long n = 0;
    while (*p) {
        if (*p < 0x80) {
            if (out) {
                out[n] = 0;
                out[n + 1] = *p;
            }
            n += 2;
            ++p;
            continue;
        }
        if (!p[1]) break;  // a lead byte that ends the text is dropped
        // One double-byte code; only a code that maps to a single UCS-2 unit is kept.
        unsigned char code[2] = {p[0], p[1]}, unit[8];
        char* ip = reinterpret_cast<char*>(code);
        char* op = reinterpret_cast<char*>(unit);
        size_t il = 2, ol = sizeof unit;
        // Resets the shared descriptor, so a code that failed before cannot affect this one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        // Exactly two bytes outside D8..DF mean one unit that is not a surrogate. Other codes are
        // left out of the result, yet their two input bytes are still stepped over.
        if (r != static_cast<size_t>(-1) && il == 0 && sizeof unit - ol == 2 &&
            (unit[0] < 0xD8 || unit[0] > 0xDF)) {
            if (out) {
                out[n] = unit[0];
                out[n + 1] = unit[1];
            }
            n += 2;
        }
        p += 2;
    }
    iconv_close(cd);
    *outLen = n;
    return QOR_OK;
}

long Ucs2BeToGbk(const unsigned char* ucs2, long len, unsigned char* out, long* outLen)
{
    // An odd length would leave half a unit at the end and make the loop read one byte past the
    // input.
    if (!ucs2 || len <= 0 || (len & 1) || !outLen) return QOR_ERR_PARAM;
    iconv_t cd = iconv_open(kCodePage, "UTF-16BE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return QOR_ERR_DER;
    long n = 0;
    for (long i = 0; i < len; i += 2) {
        // A unit with a zero high byte gives its low byte as a single output byte without using
        // iconv, so 00 41 becomes 41.
        if (ucs2[i] == 0) {
            if (out) out[n] = ucs2[i + 1];
            ++n;
            continue;
        }
        unsigned char unit[2] = {ucs2[i], ucs2[i + 1]}, code[8];
        char* ip = reinterpret_cast<char*>(unit);
        char* op = reinterpret_cast<char*>(code);
        size_t il = 2, ol = sizeof code;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        // Only units that map to a double-byte code are kept; the others vanish from the text
        // without an error. The count grows even when out is null, so the measuring call returns
        // the same length as the writing one.
        if (r != static_cast<size_t>(-1) && il == 0 && sizeof code - ol == 2) {
            if (out) {
                out[n] = code[0];
                out[n + 1] = code[1];
            }
            n += 2;
        }
    }
    iconv_close(cd);
    *outLen = n;
    return QOR_OK;
}
