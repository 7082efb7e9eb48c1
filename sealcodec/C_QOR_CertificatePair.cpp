/*
 * Holds certificates as DER blobs and packs them into a SEQUENCE or takes them out again, as a
 * forward and reverse pair or as a user certificate with its CA certificates. Each object owns its
 * buffers: copying an object duplicates them and the destructors free them, while the getters hand
 * out the held pointers themselves. Encode gathers the content first and wraps it last; Decode
 * walks the content of the outer SEQUENCE and succeeds only when nothing in it is left unread.
 */
#include "sealcodec/C_QOR_CertificatePair.h"

#include "sealcodec/QOR_Records.h"

#include <cstring>

using namespace qor::der;
using qor::Out;

namespace {

// A null buffer, one without data and one of length 0 or less all count as absent.
bool HasBytes(const buffer_struct* b) { return b && b->data && b->len > 0; }

}  // namespace

// ---- C_QOR_CertificatePair ---------------------------------------------------------------------

C_QOR_CertificatePair::C_QOR_CertificatePair() : forward(nullptr), reverse(nullptr) {}

C_QOR_CertificatePair& C_QOR_CertificatePair::operator=(const C_QOR_CertificatePair& other)
{
    // Without the self check the buffers would be freed and then read as the source of the copy.
    if (this != &other) {
        BufferFree(forward);
        BufferFree(reverse);
        forward = BufferDup(other.forward);
        reverse = BufferDup(other.reverse);
    }
    return *this;
}

C_QOR_CertificatePair::~C_QOR_CertificatePair()
{
    BufferFree(forward);
    BufferFree(reverse);
}

long C_QOR_CertificatePair::SetForward(buffer_struct* cert) { return BufferSetField(&forward, cert); }
long C_QOR_CertificatePair::SetReverse(buffer_struct* cert) { return BufferSetField(&reverse, cert); }
buffer_struct* C_QOR_CertificatePair::GetForward() { return forward; }
buffer_struct* C_QOR_CertificatePair::GetReverse() { return reverse; }

buffer_struct* C_QOR_CertificatePair::GetCert(buffer_struct* element)
{
    buffer_struct* content = nullptr;
    Elem e;
    // Strips one header and no more: an element A0 03 02 01 05 gives 02 01 05. The content is
    // copied before the element is released, and a failed copy gives null just as an unreadable
    // header does.
    if (element && element->data && ReadHeader(element->data, element->len, e) &&
        BufferSetBytes(&content, e.content, e.contentLen) != QOR_OK)
        content = nullptr;
    BufferFree(element);
    return content;
}

long C_QOR_CertificatePair::Encode(unsigned char* out)
try {
    if (!HasBytes(forward) && !HasBytes(reverse)) return QOR_ERR_DER;
    Out content;
    if (HasBytes(forward)) qor::AppendWrapped(content, 0xA0, Out(forward->data, forward->data + forward->len));
    if (HasBytes(reverse)) qor::AppendWrapped(content, 0xA1, Out(reverse->data, reverse->data + reverse->len));
    return Emit(Wrap(kSequence, content), out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

long C_QOR_CertificatePair::Decode(long len, unsigned char* der)
{
    if (!der || len <= 0) return QOR_ERR_PARAM;
    // Malformed input is reported as -5 by this class.
    Elem whole;
    if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_PARAM;
    Reader r(whole.content, whole.contentLen);
    Elem e;
    buffer_struct** targets[2] = {&forward, &reverse};
    // Both fields are optional but their order is fixed. With reverse alone, the first pass peeks
    // at tag A1 and leaves it for the second, which takes it. With A1 before A0, the A0 element is
    // still unread after the loop and the final atEnd test refuses the input.
    for (int which = 0; which < 2 && !r.atEnd(); ++which) {
        if (!r.peek(e)) return QOR_ERR_PARAM;
        unsigned char primitive = static_cast<unsigned char>(0x80 + which);
        unsigned char constructed = static_cast<unsigned char>(0xA0 + which);
        if (e.tag != primitive && e.tag != constructed) continue;
        r.next(e);
        // An empty element is consumed but does not clear the field, which keeps its earlier
        // certificate.
        if (e.contentLen == 0) continue;
        buffer_struct* element = nullptr;
        if (BufferSetBytes(&element, e.start, e.total()) != QOR_OK) return QOR_ERR_MEMORY;
        buffer_struct* cert = GetCert(element);
        if (!cert) return QOR_ERR_MEMORY;
        BufferFree(*targets[which]);
        *targets[which] = cert;
    }
    return r.atEnd() ? QOR_OK : QOR_ERR_PARAM;
}

// ---- C_QOR_CertificatePath ---------------------------------------------------------------------

C_QOR_CertificatePath::C_QOR_CertificatePath() : userCert(nullptr), caCount(0)
{
    for (auto& c : caCerts) c = nullptr;
}

C_QOR_CertificatePath& C_QOR_CertificatePath::operator=(const C_QOR_CertificatePath& other)
{
    if (this == &other) return *this;
    ClearCA();
    userCert = BufferFree(userCert);
    userCert = BufferDup(other.userCert);
    // The count goes up only for a copy that succeeded; the next copy then takes the same slot, so
    // no gap appears below caCount.
    for (int i = 0; i < other.caCount; ++i) {
        caCerts[caCount] = BufferDup(other.caCerts[i]);
        if (caCerts[caCount]) ++caCount;
    }
    return *this;
}

C_QOR_CertificatePath::~C_QOR_CertificatePath()
{
    ClearCA();
    BufferFree(userCert);
}

void C_QOR_CertificatePath::ClearCA()
{
    for (auto& c : caCerts) c = BufferFree(c);
    caCount = 0;
}

long C_QOR_CertificatePath::SetUserCert(buffer_struct* cert)
{
    if (!HasBytes(cert)) return QOR_ERR_PARAM;
    buffer_struct* copy = BufferDup(cert);
    if (!copy) return QOR_ERR_DER;
    BufferFree(userCert);
    userCert = copy;
    return QOR_OK;
}

buffer_struct* C_QOR_CertificatePath::GetUserCert() { return userCert; }

long C_QOR_CertificatePath::SetCACert(buffer_struct* cert)
{
    if (!HasBytes(cert)) return QOR_ERR_PARAM;
    if (caCount >= QOR_PATH_MAX_CA) return QOR_ERR_FULL;
    buffer_struct* copy = BufferDup(cert);
    if (!copy) return QOR_ERR_DER;
    caCerts[caCount++] = copy;
    return QOR_OK;
}

long C_QOR_CertificatePath::GetCACertCount() { return caCount; }

buffer_struct* C_QOR_CertificatePath::GetCACert(long index)
{
    return (index >= 1 && index <= caCount) ? caCerts[index - 1] : nullptr;
}

long C_QOR_CertificatePath::Encode(unsigned char* out)
try {
    // The user certificate is mandatory; without it the result is 0, not an error code.
    if (!HasBytes(userCert)) return 0;
    Out content(userCert->data, userCert->data + userCert->len);
    Out ca;
    for (int i = 0; i < caCount; ++i)
        if (HasBytes(caCerts[i])) qor::AppendBytes(ca, caCerts[i]->data, caCerts[i]->len);
    // With no CA certificates the inner SEQUENCE is left out altogether. Decode treats the two
    // cases differently: a missing list keeps the CA certificates held, an empty one clears them.
    if (!ca.empty()) qor::AppendWrapped(content, kSequence, ca);
    return Emit(Wrap(kSequence, content), out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

long C_QOR_CertificatePath::Decode(long len, unsigned char* der)
{
    if (!der || len <= 0) return QOR_ERR_PARAM;
    Elem whole, user, list, e;
    if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
    Reader r(whole.content, whole.contentLen);
    if (!r.next(user) || user.tag != kSequence) return QOR_ERR_PARAM;
    if (BufferSetBytes(&userCert, user.start, user.total()) != QOR_OK) return QOR_ERR_MEMORY;
    if (r.atEnd()) return QOR_OK;  // no CA list: the CA certificates held before stay
    if (!r.next(list) || list.tag != kSequence) return QOR_ERR_DER;
    // The old list goes only after the header of the new one has been read. An error further on
    // leaves the certificates read up to then, with caCount covering just those.
    ClearCA();
    Reader items(list.content, list.contentLen);
    while (!items.atEnd()) {
        if (!items.next(e)) return QOR_ERR_DER;
        if (e.tag != kSequence) return QOR_ERR_PARAM;
        if (caCount >= QOR_PATH_MAX_CA) return QOR_ERR_FULL;
        if (BufferSetBytes(&caCerts[caCount], e.start, e.total()) != QOR_OK) return QOR_ERR_MEMORY;
        ++caCount;
    }
    return r.atEnd() ? QOR_OK : QOR_ERR_DER;
}
