/*
 * Holds the name constraints value at two levels and converts both to and from DER. One class
 * models a single subtree: a base kept as ready DER, plus a minimum and an optional maximum. The
 * other keeps permitted and excluded lists whose entries are whole encoded subtrees, such as the
 * first class's Encode produces, and does not look inside them. Records and buffers are deep
 * copies owned by the object, and the getters hand out the object's own pointers.
 */
#include "sealcodec/C_QOR_NameConst.h"

#include "sealcodec/QOR_ExtUtil.h"
#include "sealcodec/QOR_Records.h"

#include <cstdlib>

using namespace qor::der;
using qor::Out;

namespace {

// The top two bits of a tag give its class, and 10 is context-specific: A1 & C0 = 80.
bool ContextSpecific(unsigned char tag) { return (tag & 0xC0) == 0x80; }
// Drops the class and constructed bits, so 81 and A1 both give 1.
int TagNumber(unsigned char tag) { return tag & 0x1F; }

generalsubtree_struct* GeneralSubtreeDup(const generalsubtree_struct* s)
{
    if (!s) return nullptr;
    generalsubtree_struct* t = GeneralSubtreeNew();
    if (!t) return nullptr;
    t->minimum = s->minimum;
    t->maximum = s->maximum;
    // If the base cannot be copied, the half-built record is released and null returned, so
    // callers get a full copy or nothing.
    if (s->base && !(t->base = BufferDup(s->base))) return GeneralSubtreeFree(t);
    return t;
}

// Reads the GeneralSubtrees inside a [0] or [1] element into a list; the count read, or < 0.
long ReadSubtrees(const Elem& list, buffer_struct** slots, int32_t* count)
{
    Reader r(list.content, list.contentLen);
    Elem e;
    int n = 0;
    long rc = QOR_OK;
    while (!r.atEnd()) {
        if (!r.next(e) || e.tag != kSequence) {
            rc = QOR_ERR_DER;
            break;
        }
        if (n >= QOR_NAMECONST_MAX) {
            rc = QOR_ERR_FULL;
            break;
        }
        // Stores the element with its own header, so AppendList can write the entry back byte for
        // byte.
        if (BufferSetBytes(&slots[n], e.start, e.total()) != QOR_OK) {
            rc = QOR_ERR_MEMORY;
            break;
        }
        ++n;
    }
    // Releases what a longer earlier list left behind, also after an error. With five old entries
    // and two read, slots 2 to 15 are emptied and the count becomes 2.
    for (int i = n; i < QOR_NAMECONST_MAX; ++i) slots[i] = BufferFree(slots[i]);
    *count = n;
    return rc;
}

long AddSubtree(buffer_struct* v, buffer_struct** slots, int32_t* count)
{
    if (!v) return QOR_ERR_PARAM;
    if (*count >= QOR_NAMECONST_MAX) return QOR_ERR_FULL;
    // The copy is made before the slot and the count change, so a failed allocation leaves the
    // list as it was.
    buffer_struct* copy = BufferDup(v);
    if (!copy) return QOR_ERR_MEMORY;
    BufferFree(slots[*count]);
    slots[(*count)++] = copy;
    return QOR_OK;
}

void AppendList(Out& out, unsigned char tag, buffer_struct* const* slots, int count)
{
    // An empty list writes no tag at all, since both lists are optional. Otherwise the context tag
    // stands in place of the SEQUENCE OF tag.
    if (count <= 0) return;
    Out items;
    for (int i = 0; i < count; ++i)
        if (slots[i] && slots[i]->data && slots[i]->len > 0) qor::AppendBytes(items, slots[i]->data, slots[i]->len);
    qor::AppendWrapped(out, tag, items);
}

}  // namespace

generalsubtree_struct* GeneralSubtreeNew()
{
    auto* s = static_cast<generalsubtree_struct*>(calloc(1, sizeof(generalsubtree_struct)));
    // The zero fill gives the default minimum and a null base; absence of a maximum needs its own
    // mark, because 0 is a possible value.
    if (s) s->maximum = -1;
    return s;
}

generalsubtree_struct* GeneralSubtreeFree(generalsubtree_struct* s)
{
    if (s) {
        BufferFree(s->base);
        free(s);
    }
    return nullptr;
}

// ---- C_QOR_NameSubTree -------------------------------------------------------------------------

C_QOR_NameSubTree::C_QOR_NameSubTree() : subtree(nullptr) {}
C_QOR_NameSubTree::C_QOR_NameSubTree(const C_QOR_NameSubTree& other) : subtree(GeneralSubtreeDup(other.subtree)) {}

C_QOR_NameSubTree& C_QOR_NameSubTree::operator=(const C_QOR_NameSubTree& other)
{
    // Without this test, self-assignment would free the record it is about to copy.
    if (this != &other) {
        GeneralSubtreeFree(subtree);
        subtree = GeneralSubtreeDup(other.subtree);
    }
    return *this;
}

C_QOR_NameSubTree::~C_QOR_NameSubTree() { GeneralSubtreeFree(subtree); }

long C_QOR_NameSubTree::SetNameSubTreeInfo(generalsubtree_struct* info)
{
    if (!info) return QOR_ERR_PARAM;
    // Copying before releasing keeps the old record on failure, and lets a caller pass back the
    // pointer it got from GetNameSubTreeInfo.
    generalsubtree_struct* copy = GeneralSubtreeDup(info);
    if (!copy) return QOR_ERR_MEMORY;
    GeneralSubtreeFree(subtree);
    subtree = copy;
    return QOR_OK;
}

// The record still belongs to the object; the pointer ends with the next successful set, a decode,
// an assignment or destruction.
generalsubtree_struct* C_QOR_NameSubTree::GetNameSubTreeInfo() { return subtree; }

long C_QOR_NameSubTree::Encode(unsigned char* out)
try {
    if (!subtree || !subtree->base || !subtree->base->data || subtree->base->len <= 0) return QOR_ERR_PARAM;
    Out content(subtree->base->data, subtree->base->data + subtree->base->len);
    // DER leaves out a field that equals its default, so a minimum of 0 is not written. An absent
    // maximum, -1, fails the next test and is left out too.
    if (subtree->minimum > 0) qor::AppendTaggedInteger(content, 0x80, subtree->minimum);
    if (subtree->minimum >= 0 && subtree->maximum > subtree->minimum)
        qor::AppendTaggedInteger(content, 0x81, subtree->maximum);
    return Emit(Wrap(kSequence, content), out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

long C_QOR_NameSubTree::Decode(long len, unsigned char* der)
{
    if (!der || len <= 0) return QOR_ERR_PARAM;
    // Allocated before the old record goes, so running out of memory here changes nothing. Any
    // later error leaves the new record with its defaults and whatever was read.
    generalsubtree_struct* fresh = GeneralSubtreeNew();
    if (!fresh) return QOR_ERR_MEMORY;
    GeneralSubtreeFree(subtree);
    subtree = fresh;
    Elem whole, base, e;
    if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
    Reader r(whole.content, whole.contentLen);
    // Every GeneralName alternative carries a context-specific tag, so another class cannot be a
    // base.
    if (!r.next(base) || !ContextSpecific(base.tag)) return QOR_ERR_DER;
    if (BufferSetBytes(&subtree->base, base.start, base.total()) != QOR_OK) return QOR_ERR_MEMORY;
    // Peeking leaves the element in place when it is not [0], so a subtree without a minimum can
    // go straight on to the maximum.
    if (r.peek(e) && TagNumber(e.tag) == 0) {
        if (!ContextSpecific(e.tag) || !qor::ContentToLong(e, &subtree->minimum)) return QOR_ERR_DER;
        r.next(e);
    }
    if (r.peek(e) && TagNumber(e.tag) == 1 && ContextSpecific(e.tag)) {
        if (!qor::ContentToLong(e, &subtree->maximum)) return QOR_ERR_DER;
    }
    return QOR_OK;
}

// ---- C_QOR_NameConst ---------------------------------------------------------------------------

C_QOR_NameConst::C_QOR_NameConst() : permittedCount(0), excludedCount(0)
{
    for (int i = 0; i < QOR_NAMECONST_MAX; ++i) permitted[i] = excluded[i] = nullptr;
}

// The default constructor runs first to null all slots and counts, which CopyFrom builds on.
C_QOR_NameConst::C_QOR_NameConst(const C_QOR_NameConst& other) : C_QOR_NameConst() { CopyFrom(other); }

C_QOR_NameConst& C_QOR_NameConst::operator=(const C_QOR_NameConst& other)
{
    if (this != &other) {
        Clear();
        CopyFrom(other);
    }
    return *this;
}

C_QOR_NameConst::~C_QOR_NameConst() { Clear(); }

void C_QOR_NameConst::Clear()
{
    for (int i = 0; i < QOR_NAMECONST_MAX; ++i) {
        permitted[i] = BufferFree(permitted[i]);
        excluded[i] = BufferFree(excluded[i]);
    }
    permittedCount = excludedCount = 0;
}

void C_QOR_NameConst::CopyFrom(const C_QOR_NameConst& o)
{
    // The count rises only after a successful copy, so an entry that cannot be copied is dropped
    // without leaving a gap. The lists must be empty on entry.
    for (int i = 0; i < o.permittedCount; ++i)
        if ((permitted[permittedCount] = BufferDup(o.permitted[i]))) ++permittedCount;
    for (int i = 0; i < o.excludedCount; ++i)
        if ((excluded[excludedCount] = BufferDup(o.excluded[i]))) ++excludedCount;
}

long C_QOR_NameConst::AddPermitSubTree(buffer_struct* s) { return AddSubtree(s, permitted, &permittedCount); }
long C_QOR_NameConst::AddExcludSubTree(buffer_struct* s) { return AddSubtree(s, excluded, &excludedCount); }

buffer_struct* C_QOR_NameConst::GetPermitSubTree(long index)
{
    // Indexes start at 1; 0 or anything past the count gives null.
    return (index >= 1 && index <= permittedCount) ? permitted[index - 1] : nullptr;
}

buffer_struct* C_QOR_NameConst::GetExcludSubTree(long index)
{
    return (index >= 1 && index <= excludedCount) ? excluded[index - 1] : nullptr;
}

long C_QOR_NameConst::GetPermitSubTreeCount() { return permittedCount; }
long C_QOR_NameConst::GetExcludSubTreeCount() { return excludedCount; }

long C_QOR_NameConst::Encode(unsigned char* out)
try {
    // Length 0 tells the caller there is no value to write, instead of an empty SEQUENCE.
    if (permittedCount <= 0 && excludedCount <= 0) return 0;
    Out content;
    AppendList(content, 0xA0, permitted, permittedCount);
    AppendList(content, 0xA1, excluded, excludedCount);
    return Emit(Wrap(kSequence, content), out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

long C_QOR_NameConst::Decode(long len, unsigned char* der)
{
    if (!der || len <= 0) return QOR_ERR_PARAM;
    Elem whole, e;
    if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
    if (whole.contentLen == 0) return QOR_OK;  // nothing carried: the lists stay
    Reader r(whole.content, whole.contentLen);
    if (!r.next(e) || !ContextSpecific(e.tag)) return QOR_ERR_DER;
    // The permitted list may be missing, but when present it must come first; [1] before [0] fails
    // at the closing atEnd test.
    if (TagNumber(e.tag) == 0) {
        long rc = ReadSubtrees(e, permitted, &permittedCount);
        if (rc != QOR_OK) return rc;
        if (r.atEnd()) return QOR_OK;
        if (!r.next(e) || !ContextSpecific(e.tag)) return QOR_ERR_DER;
    }
    if (TagNumber(e.tag) != 1) return QOR_ERR_DER;
    long rc = ReadSubtrees(e, excluded, &excludedCount);
    if (rc != QOR_OK) return rc;
    return r.atEnd() ? QOR_OK : QOR_ERR_DER;
}
