/*
 * Codes a single ASN.1 string of a chosen type, and a constructed element holding a fixed-capacity
 * list of items. The string class converts between GB2312 in memory and UTF-8 in DER for type 12
 * and passes the bytes of other types through as they are. The list class keeps two parallel
 * arrays, one of owned byte buffers and one of tag numbers, which are filled by Append alone and
 * emptied by Clear. Decoding into either object replaces what it held before, the list being
 * emptied even when the new input is refused.
 */
#include "sealcodec/C_QOR_ENC_String.h"

#include "sealcodec/QOR_Records.h"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace qor::der;
using qor::Out;

namespace {

constexpr long kUtf8 = 12;
// The low five bits of an identifier hold the tag number; the value 31 there announces a longer
// form, which is why 30 is the limit.
constexpr long kMaxLowTag = 30;  // single identifier octet

}  // namespace

// ---- C_QOR_ENC_String --------------------------------------------------------------------------

C_QOR_ENC_String::C_QOR_ENC_String() : str(nullptr), type(-1) {}
C_QOR_ENC_String::C_QOR_ENC_String(const C_QOR_ENC_String& other) : str(BufferDup(other.str)), type(other.type) {}

C_QOR_ENC_String& C_QOR_ENC_String::operator=(const C_QOR_ENC_String& other)
{
    if (this != &other) {
        BufferFree(str);
        str = BufferDup(other.str);
        type = other.type;
    }
    return *this;
}

C_QOR_ENC_String::~C_QOR_ENC_String() { BufferFree(str); }

long C_QOR_ENC_String::SetStr(unsigned char* data, long len, long t)
{
    if (!data || len <= 0 || t < 0) return QOR_ERR_PARAM;
    // The type changes only after the bytes are stored, so text and type stay a matching pair.
    if (BufferSetBytes(&str, data, len) != QOR_OK) return QOR_ERR_MEMORY;
    type = static_cast<int32_t>(t);
    return QOR_OK;
}

buffer_struct* C_QOR_ENC_String::GetStr() { return str; }
long C_QOR_ENC_String::GetType() { return type; }

long C_QOR_ENC_String::Encode(unsigned char* out)
try {
    // 0 stands for every failure here, including an object that never got a string (type -1) and a
    // type above 30, which SetStr accepts.
    if (!str || !str->data || str->len <= 0 || type < 0 || type > kMaxLowTag) return 0;
    Out content;
    if (type == kUtf8) {
        // GB2312 to UTF-8 takes at most three bytes for every two.
        long cap = str->len * 2 + 4;
        // cap goes in as the room available and comes back as the length written, so the buffer is
        // cut to it afterwards. For 100 input bytes the room is 204, while at most 150 are needed.
        content.resize(static_cast<size_t>(cap));
        if (Gb2312ToUtf8(str->data, str->len, content.data(), &cap) != QOR_OK) return 0;
        content.resize(static_cast<size_t>(cap));
    } else {
        content.assign(str->data, str->data + str->len);
    }
    return Emit(Wrap(static_cast<unsigned char>(type), content), out);
} catch (...) {
    return 0;
}

long C_QOR_ENC_String::Decode(long len, unsigned char* der)
try {
    if (!der || len <= 0) return QOR_ERR_PARAM;
    Elem e;
    if (!ReadHeader(der, len, e)) return QOR_ERR_DER;
    // Class and constructed bits are dropped, so only the tag number decides how the content is
    // treated. The bytes 13 03 41 42 43 store ABC as type 19 and return 5.
    long t = e.tag & 0x1F;
    buffer_struct* s = nullptr;
    if (t == kUtf8) {
        long cap = e.contentLen + 4;
        Out text(static_cast<size_t>(cap));
        if (e.contentLen > 0 && Utf8ToGb2312(e.content, e.contentLen, text.data(), &cap) != QOR_OK) return QOR_ERR_DER;
        if (e.contentLen == 0) cap = 0;
        // The text ends at the first NUL or at the converted length, whichever comes first. Empty
        // content skips the conversion and gives length 0.
        long n = static_cast<long>(strnlen(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(cap)));
        if (BufferSetBytes(&s, text.data(), n) != QOR_OK) return QOR_ERR_MEMORY;
    } else if (BufferSetBytes(&s, e.content, e.contentLen) != QOR_OK) {
        return QOR_ERR_MEMORY;
    }
    // The old string is released only once the new one is complete, so every error above leaves
    // the object as it was.
    BufferFree(str);
    str = s;
    type = static_cast<int32_t>(t);
    return e.total();
} catch (...) {
    return QOR_ERR_MEMORY;
}

// ---- C_QOR_Set ---------------------------------------------------------------------------------

C_QOR_Set::C_QOR_Set(long tag, long cap)
    : capacity(0), outerTag(static_cast<int32_t>(tag)), items(nullptr), itemTags(nullptr), lastError(0), count(0)
{
    if (cap <= 0) return;
    if (cap > 0x7FFFFFFFL) {
        lastError = QOR_ERR_MEMORY;
        return;
    }
    // A list that cannot be allocated holds nothing; the reason stays in the last error.
    items = static_cast<buffer_struct*>(calloc(static_cast<size_t>(cap), sizeof(buffer_struct)));
    itemTags = static_cast<long*>(malloc(static_cast<size_t>(cap) * sizeof(long)));
    if (!items || !itemTags) {
        free(items);
        free(itemTags);
        items = nullptr;
        itemTags = nullptr;
        lastError = QOR_ERR_MEMORY;
        return;
    }
    // -1 marks an item without a tag, since 0 is a real context tag.
    for (long i = 0; i < cap; ++i) itemTags[i] = -1;
    capacity = static_cast<int32_t>(cap);
}

C_QOR_Set::C_QOR_Set(const C_QOR_Set& other) : C_QOR_Set(other.outerTag, other.capacity)
{
    lastError = other.lastError;
    // Delegation has already allocated arrays of the same capacity. If a copy fails, the list ends
    // at that item and count covers only what was copied.
    for (int i = 0; i < other.count && i < capacity; ++i)
        if (Append(other.items[i].data, other.items[i].len, other.itemTags[i]) != QOR_OK) break;
}

C_QOR_Set::~C_QOR_Set()
{
    Clear();
    free(items);
    free(itemTags);
}

void C_QOR_Set::Clear()
{
    for (int i = 0; i < count; ++i) {
        free(items[i].data);
        items[i] = buffer_struct{0, nullptr};
        itemTags[i] = -1;
    }
    count = 0;
}

long C_QOR_Set::Append(const unsigned char* data, long len, long tag)
{
    if (count >= capacity) return QOR_ERR_FULL;
    if (len < 0 || len >= 0x7FFFFFFFL) return QOR_ERR_PARAM;
    // The extra zeroed byte follows the data without being counted in len, and makes even an empty
    // item a real allocation. The limit on len above keeps len + 1 within 32 bits.
    auto* copy = static_cast<unsigned char*>(calloc(static_cast<size_t>(len) + 1, 1));
    if (!copy) return QOR_ERR_MEMORY;
    if (len > 0) memcpy(copy, data, static_cast<size_t>(len));
    items[count] = buffer_struct{static_cast<int32_t>(len), copy};
    itemTags[count] = tag;
    ++count;
    return QOR_OK;
}

long C_QOR_Set::GetCount() { return count; }

buffer_struct* C_QOR_Set::GetItem(long index, long* tag)
{
    if (index < 1 || index > count) {
        lastError = QOR_ERR_PARAM;
        return nullptr;
    }
    if (tag) *tag = itemTags[index - 1];
    // Points into the list's own array; the item's data goes away with Clear, and so with the next
    // Decode.
    return &items[index - 1];
}

long C_QOR_Set::SetItem(buffer_struct* item, long tag)
{
    if (count >= capacity) return QOR_ERR_FULL;
    // Tags stop at 30 so that 0xA0 plus the tag stays a one-octet context tag, 0xBE at most.
    if (!item || (item->len > 0 && !item->data) || item->len < 0 || tag < -1 || tag > kMaxLowTag) return QOR_ERR_PARAM;
    return Append(item->data, item->len, tag);
}

long C_QOR_Set::Encode(unsigned char* out)
try {
    if (outerTag < 0 || outerTag > kMaxLowTag) return QOR_ERR_DER;
    Out content;
    for (int i = 0; i < count; ++i) {
        Out bytes(items[i].data, items[i].data + items[i].len);
        if (itemTags[i] < 0) qor::AppendBytes(content, bytes.data(), static_cast<long>(bytes.size()));
        else qor::AppendWrapped(content, static_cast<unsigned char>(0xA0 + itemTags[i]), bytes);
    }
    // 0x20 is the constructed bit: 16 becomes 0x30 and 17 becomes 0x31. Items go out in the order
    // they were added.
    return Emit(Wrap(static_cast<unsigned char>(0x20 | outerTag), content), out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

long C_QOR_Set::Decode(long len, unsigned char* der)
{
    Clear();
    if (!der || len <= 0) return QOR_ERR_PARAM;
    Elem whole, e;
    if (!ReadHeader(der, len, whole)) return QOR_ERR_DER;  // the outer tag is not compared
    Reader r(whole.content, whole.contentLen);
    while (!r.atEnd()) {
        if (!r.next(e)) return QOR_ERR_DER;
        // A context tag is peeled off and remembered, anything else is kept whole with its header.
        // From 30 08 02 01 07 A1 03 02 01 05 come the items 02 01 07 with tag -1 and 02 01 05 with
        // tag 1, which Encode turns back into the same bytes.
        long rc = (e.tag & 0xC0) == 0x80 ? Append(e.content, e.contentLen, e.tag & 0x1F)
                                         : Append(e.start, e.total(), -1);
        // Running out of memory leaves an empty list, whereas a full list or malformed input keeps
        // the items read so far.
        if (rc == QOR_ERR_MEMORY) Clear();
        if (rc != QOR_OK) return rc;
    }
    return QOR_OK;
}
