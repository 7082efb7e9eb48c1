/*
 * Keeps a list of certificate locations, each the DER of one name, and converts it to and from a
 * SEQUENCE of access descriptions. The object owns its own copy of each buffer: copying duplicates
 * them, Clear frees them. AddAuthInfo stops at ten entries, while Decode fills up to sixteen
 * slots, so a decoded list can be longer than one built by hand.
 */
#include "sealcodec/C_QOR_AuthInfoAccess.h"

#include "sealcodec/QOR_Records.h"

#include <cstring>

using namespace qor::der;
using qor::Out;

namespace {

// id-ad-caIssuers, 1.3.6.1.5.5.7.48.2
const unsigned char kCaIssuers[] = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x02};

}  // namespace

C_QOR_AuthInfoAccess::C_QOR_AuthInfoAccess() : count(0), items{} {}

C_QOR_AuthInfoAccess::C_QOR_AuthInfoAccess(const C_QOR_AuthInfoAccess& o) : count(o.count), items{}
{
    for (int i = 0; i < QOR_AUTHINFO_SLOTS; ++i) items[i] = BufferDup(o.items[i]);
}

C_QOR_AuthInfoAccess& C_QOR_AuthInfoAccess::operator=(const C_QOR_AuthInfoAccess& o)
{
    if (this != &o) {
        Clear();
        for (int i = 0; i < QOR_AUTHINFO_SLOTS; ++i) items[i] = BufferDup(o.items[i]);
        count = o.count;
    }
    return *this;
}

C_QOR_AuthInfoAccess::~C_QOR_AuthInfoAccess() { Clear(); }

void C_QOR_AuthInfoAccess::Clear()
{
    for (auto& i : items) i = BufferFree(i);
    count = 0;
}

long C_QOR_AuthInfoAccess::AddAuthInfo(buffer_struct* location)
{
    if (!location || !location->data || location->len <= 0) return QOR_ERR_PARAM;
    if (count < 0 || count >= QOR_AUTHINFO_MAX) return QOR_ERR_FULL;
    buffer_struct* copy = BufferDup(location);
    if (!copy) return QOR_ERR_MEMORY;
    // A Decode that failed part-way can leave a buffer in a slot at or past count, so the slot is
    // freed before reuse. The copy is made first, so that running out of memory changes nothing.
    BufferFree(items[count]);
    items[count++] = copy;
    return QOR_OK;
}

long C_QOR_AuthInfoAccess::GetAuthInfoCount() { return count; }

// Counts from 1: index 1 gives items[0], and 0 or a number past count gives null. The object still
// owns the buffer.
buffer_struct* C_QOR_AuthInfoAccess::GetAuthInfo(long index)
{
    return (index >= 1 && index <= count && index <= QOR_AUTHINFO_SLOTS) ? items[index - 1] : nullptr;
}

long C_QOR_AuthInfoAccess::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        Out body;
        for (int i = 0; i < count && i < QOR_AUTHINFO_SLOTS; ++i) {
            if (!items[i]) continue;
            // A 20-byte location makes 10 + 20 = 30 bytes here, and 32 once the SEQUENCE header is
            // put in front.
            Out one(kCaIssuers, kCaIssuers + sizeof kCaIssuers);
            qor::AppendBytes(one, items[i]->data, items[i]->len);
            qor::AppendWrapped(body, kSequence, one);
        }
        return Emit(Wrap(kSequence, body), out);
    });
}

long C_QOR_AuthInfoAccess::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        if (!der || len <= 0) return QOR_OK;
        Elem whole, desc, method, location;
        if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
        Reader r(whole.content, whole.contentLen);
        int32_t n = 0;
        while (!r.atEnd()) {
            if (!r.next(kSequence, desc)) return QOR_ERR_DER;
            Reader d(desc.content, desc.contentLen);
            // total() covers tag and length too, so the whole 10-byte element is compared. Any
            // other access method fails the decode.
            if (!d.next(kOid, method) || method.total() != static_cast<long>(sizeof kCaIssuers) ||
                memcmp(method.start, kCaIssuers, sizeof kCaIssuers) != 0 || !d.next(location) || !d.atEnd())
                return QOR_ERR_DER;
            if (n >= QOR_AUTHINFO_SLOTS) {
                count = n;  // the slots are full: the first sixteen are kept
                return QOR_ERR_FULL;
            }
            long rc = BufferSetBytes(&items[n], location.start, location.total());
            if (rc != QOR_OK) return rc;
            ++n;
        }
        // Frees what a longer earlier list left behind.
        for (int i = n; i < QOR_AUTHINFO_SLOTS; ++i) items[i] = BufferFree(items[i]);
        count = n;
        return QOR_OK;
    });
}
