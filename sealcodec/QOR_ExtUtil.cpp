/*
 * Converts between arc arrays and OBJECT IDENTIFIER elements, reads and writes integers under a
 * replaced tag, and copies texts. Encoding an identifier measures first and then fills, so a
 * failure leaves the output untouched. The functions keep no shared state; arc arrays pass between
 * them with -1 in the unused places.
 */
#include "sealcodec/QOR_ExtUtil.h"

#include <cstdlib>
#include <cstring>

namespace qor {

long ArcCount(const long* arcs)
{
    long n = QOR_MAX_OID_ARCS;
    while (n > 0 && arcs[n - 1] == -1) --n;
    return n;
}

void ArcsClear(long* arcs)
{
    for (int i = 0; i < QOR_MAX_OID_ARCS; ++i) arcs[i] = -1;
}

long AppendOidArcs(const long* arcs, der::Out& out)
{
    if (!arcs || ArcCount(arcs) == 0) return QOR_ERR_PARAM;
    long n = OidArcsToDer(arcs, nullptr);
    if (n <= 0) return n < 0 ? n : QOR_ERR_DER;
    der::Out content(static_cast<size_t>(n));
    if (OidArcsToDer(arcs, content.data()) != n) return QOR_ERR_DER;
    der::Out element = der::Wrap(der::kOid, content);
    out.insert(out.end(), element.begin(), element.end());
    return QOR_OK;
}

long OidElemToArcs(const der::Elem& e, long* arcs)
{
    if (e.tag != der::kOid || e.contentLen <= 0) return QOR_ERR_DER;
    long tmp[QOR_MAX_OID_ARCS];
    long n = DerToOidArcs(e.content, e.contentLen, tmp);
    if (n <= 0) return QOR_ERR_DER;
    // Copying only now leaves the caller's array as it was when decoding fails.
    memcpy(arcs, tmp, sizeof tmp);
    return n;
}

bool OidIs(const der::Elem& e, const unsigned char* oid, size_t len)
{
    return e.tag == der::kOid && static_cast<size_t>(e.contentLen) == len &&
           memcmp(e.content, oid, len) == 0;
}

bool ContentToLong(const der::Elem& e, long* value)
{
    if (e.contentLen <= 0) return false;
    if (e.contentLen > 4) {
        *value = -1;
        return true;
    }
    long v = (e.content[0] & 0x80) ? -1 : 0;
    for (long i = 0; i < e.contentLen; ++i) v = (v << 8) | e.content[i];
    *value = static_cast<int32_t>(v);
    return true;
}

void AppendTaggedInteger(der::Out& out, unsigned char tag, long value)
{
    unsigned char buf[16];
    long n = EncodeInteger(value, buf);
    if (n < 3 || n > static_cast<long>(sizeof buf)) return;
    // The tag is one byte, so length and content stay valid: 5 is 02 01 05 and becomes 80 01 05
    // under tag 0x80.
    buf[0] = tag;
    out.insert(out.end(), buf, buf + n);
}

char* TextDup(const unsigned char* data, size_t n)
{
    // The extra zeroed byte ends the text, also when n is 0.
    auto* t = static_cast<char*>(calloc(n + 1, 1));
    if (t && n) memcpy(t, data, n);
    return t;
}

char* TextDup(const char* text) { return TextDup(reinterpret_cast<const unsigned char*>(text), strlen(text)); }

}  // namespace qor
