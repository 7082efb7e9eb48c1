/*
 * Keeps up to 32 attributes in a fixed array, packed from slot 0, with count marking the first
 * free slot; every stored entry is a heap copy owned by the object. Encode writes one Attribute
 * with a single value per entry and picks the string type from the bytes of the text. Decode
 * flattens the other way: each value of a SET becomes its own entry with the same type, so
 * re-encoding a multi-valued Attribute yields several single-valued ones.
 */
#include "sealcodec/C_QOR_SubjectAttribute.h"

#include "sealcodec/QOR_ExtUtil.h"
#include "sealcodec/QOR_Records.h"

#include <cstdlib>
#include <cstring>

using namespace qor::der;
using qor::Out;

namespace {

constexpr unsigned char kPrintableString = 0x13, kBmpString = 0x1E, kSet = 0x31;

// Returns null so that callers can reset a slot, or leave a failed construction, in one statement.
attribOfsubject_struct* AttribFree(attribOfsubject_struct* a)
{
    if (a) {
        free(a->value);
        free(a);
    }
    return nullptr;
}

attribOfsubject_struct* AttribMake(const long* arcs, const unsigned char* text, size_t n)
{
    auto* a = static_cast<attribOfsubject_struct*>(calloc(1, sizeof(attribOfsubject_struct)));
    if (!a) return nullptr;
    // Copies the full array, so arcs must point to at least twelve longs, unused ones included.
    memcpy(a->type, arcs, sizeof a->type);
    if (!(a->value = qor::TextDup(text, n))) return AttribFree(a);
    return a;
}

// The text of one attribute value: a BMPString from UCS-2 to GBK, anything else as it is; cut at
// the bytes the record holds. False when the value cannot be read.
bool ValueText(const Elem& v, Out& text)
{
    if (v.tag == kBmpString) {
        if (v.contentLen & 1) return false;
        if (v.contentLen > 0) {
            long n = 0;
            // This call only measures; the buffer then gets one spare byte for the real
            // conversion, which is cut off again afterwards.
            if (Ucs2BeToGbk(v.content, v.contentLen, nullptr, &n) != QOR_OK || n < 0) return false;
            text.resize(static_cast<size_t>(n) + 1);
            if (Ucs2BeToGbk(v.content, v.contentLen, text.data(), &n) != QOR_OK) return false;
            text.resize(static_cast<size_t>(n));
        }
    } else {
        text.assign(v.content, v.content + v.contentLen);
    }
    // The limit applies after conversion and to both branches: a value of 600 bytes keeps its
    // first 511.
    if (text.size() > QOR_SUBJECTATTR_TEXT_MAX) text.resize(QOR_SUBJECTATTR_TEXT_MAX);
    return true;
}

}  // namespace

C_QOR_SubjectAttribute::C_QOR_SubjectAttribute() : count(0)
{
    // Clear frees every slot, used or not, so all of them must start as null.
    for (auto& a : attribs) a = nullptr;
}

// Delegating first makes all slots null before the assignment calls Clear on them.
C_QOR_SubjectAttribute::C_QOR_SubjectAttribute(const C_QOR_SubjectAttribute& other) : C_QOR_SubjectAttribute()
{
    *this = other;
}

C_QOR_SubjectAttribute& C_QOR_SubjectAttribute::operator=(const C_QOR_SubjectAttribute& other)
{
    if (this == &other) return *this;
    Clear();
    for (int i = 0; i < other.count; ++i) {
        const attribOfsubject_struct* s = other.attribs[i];
        // Skipped entries leave no gap, because count advances only for copies made; later entries
        // move down.
        if (!s || !s->value) continue;
        attribOfsubject_struct* a = AttribMake(s->type, reinterpret_cast<const unsigned char*>(s->value), strlen(s->value));
        if (a) attribs[count++] = a;
    }
    return *this;
}

C_QOR_SubjectAttribute::~C_QOR_SubjectAttribute() { Clear(); }

void C_QOR_SubjectAttribute::Clear()
{
    for (auto& a : attribs) a = AttribFree(a);
    count = 0;
}

long C_QOR_SubjectAttribute::AddAttrib(attribOfsubject_struct* attrib)
{
    if (!attrib) return QOR_OK;
    // Tested before the missing text, so a full list returns QOR_ERR_FULL even for an attribute
    // without text.
    if (count >= QOR_SUBJECTATTR_MAX) return QOR_ERR_FULL;
    if (!attrib->value) return QOR_OK;  // not counted: the next call takes the slot
    attribOfsubject_struct* a =
        AttribMake(attrib->type, reinterpret_cast<const unsigned char*>(attrib->value), strlen(attrib->value));
    if (!a) return QOR_ERR_MEMORY;
    AttribFree(attribs[count]);
    attribs[count++] = a;
    return QOR_OK;
}

attribOfsubject_struct* C_QOR_SubjectAttribute::GetAttrib(long index)
{
    // Indexes start at 1: index 1 is slot 0 and index count is the last entry. The entry stays
    // owned by this object.
    return (index >= 1 && index <= count) ? attribs[index - 1] : nullptr;
}

long C_QOR_SubjectAttribute::GetAttribCount() { return count; }

long C_QOR_SubjectAttribute::Encode(unsigned char* out)
try {
    Out content;
    for (int i = 0; i < count; ++i) {
        const attribOfsubject_struct* a = attribs[i];
        // An entry without a usable type is left out, so fewer Attributes than count may be
        // written.
        if (!a || qor::ArcCount(a->type) == 0 || a->type[0] < 0) continue;
        Out attribute;
        long rc = qor::AppendOidArcs(a->type, attribute);
        if (rc != QOR_OK) return rc;
        const char* text = a->value ? a->value : "";
        // One byte of 0x80 or more makes the whole text a BMPString; pure ASCII stays one byte per
        // character as PrintableString.
        bool wide = false;
        for (const char* p = text; *p; ++p)
            if (static_cast<unsigned char>(*p) >= 0x80) wide = true;
        Out value;
        if (wide) {
            long n = 0;
            if (GbkToUcs2Be(text, nullptr, &n) != QOR_OK || n < 0) return QOR_ERR_DER;
            Out units(static_cast<size_t>(n) + 2);
            if (GbkToUcs2Be(text, units.data(), &n) != QOR_OK) return QOR_ERR_DER;
            units.resize(static_cast<size_t>(n));
            value = Wrap(kBmpString, units);
        } else {
            value = Wrap(kPrintableString, Out(text, text + strlen(text)));
        }
        qor::AppendWrapped(attribute, kSet, value);
        qor::AppendWrapped(content, kSequence, attribute);
    }
    return Emit(Wrap(kSequence, content), out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

long C_QOR_SubjectAttribute::Decode(long len, unsigned char* der)
try {
    // Empty input succeeds and keeps the present list, as does a bad outer header with its error;
    // Clear runs only after the outer SEQUENCE is accepted.
    if (!der || len <= 0) return QOR_OK;
    Elem whole, attribute;
    if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
    Clear();
    Reader r(whole.content, whole.contentLen);
    while (!r.atEnd()) {
        if (!r.next(attribute)) return QOR_ERR_DER;
        // An Attribute that cannot be read ends the list; what was read stays.
        if (attribute.tag != kSequence) return QOR_OK;
        Reader a(attribute.content, attribute.contentLen);
        Elem oid, values, v;
        long arcs[QOR_MAX_OID_ARCS];
        if (!a.next(kOid, oid) || qor::OidElemToArcs(oid, arcs) < 0 || !a.next(values)) return QOR_OK;
        // A value that is not wrapped in a SET is read from its own header, so the loop below sees
        // it as a single value.
        Reader each(values.tag == kSet ? values.content : values.start,
                    values.tag == kSet ? values.contentLen : values.total());
        while (!each.atEnd()) {
            Out text;
            if (!each.next(v) || !ValueText(v, text)) return QOR_OK;
            // The 32 entries already read stay in the list when this error is returned.
            if (count >= QOR_SUBJECTATTR_MAX) return QOR_ERR_FULL;
            attribOfsubject_struct* made = AttribMake(arcs, text.data(), text.size());
            if (!made) return QOR_ERR_MEMORY;
            attribs[count++] = made;
        }
    }
    return QOR_OK;
} catch (...) {
    return QOR_ERR_MEMORY;
}
