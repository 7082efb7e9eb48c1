/*
 * Holds three optional fields and converts them to and from a SEQUENCE whose members carry the
 * context tags 0, 1 and 2. The issuer and serial are written and read as ordinary SEQUENCE and
 * INTEGER elements, with just the tag byte swapped. serialAsRead belongs to authCertSN: Decode
 * fills it, Encode hands it to EncodeSerial, and copies carry it along.
 */
#include "sealcodec/C_QOR_AuthKeyID.h"

#include "sealcodec/QOR_Records.h"

using namespace qor::der;
using qor::Out;

C_QOR_AuthKeyID::C_QOR_AuthKeyID() : keyID(nullptr), certIssuer(nullptr), authCertSN(nullptr) {}

C_QOR_AuthKeyID::C_QOR_AuthKeyID(const C_QOR_AuthKeyID& o)
    : keyID(BufferDup(o.keyID)), certIssuer(BufferDup(o.certIssuer)), authCertSN(BufferDup(o.authCertSN)),
      serialAsRead(o.serialAsRead)
{
}

C_QOR_AuthKeyID& C_QOR_AuthKeyID::operator=(const C_QOR_AuthKeyID& o)
{
    // Without this test, self-assignment would free the buffers it is about to duplicate.
    if (this != &o) {
        BufferFree(keyID);
        BufferFree(certIssuer);
        BufferFree(authCertSN);
        keyID = BufferDup(o.keyID);
        certIssuer = BufferDup(o.certIssuer);
        authCertSN = BufferDup(o.authCertSN);
        serialAsRead = o.serialAsRead;
    }
    return *this;
}

C_QOR_AuthKeyID::~C_QOR_AuthKeyID()
{
    BufferFree(keyID);
    BufferFree(certIssuer);
    BufferFree(authCertSN);
}

long C_QOR_AuthKeyID::SetKeyID(buffer_struct* v) { return BufferSetField(&keyID, v); }
buffer_struct* C_QOR_AuthKeyID::GetKeyID() { return keyID; }
long C_QOR_AuthKeyID::SetCertIssuer(buffer_struct* v) { return BufferSetField(&certIssuer, v); }
buffer_struct* C_QOR_AuthKeyID::GetCertIssuer() { return certIssuer; }
long C_QOR_AuthKeyID::SetAuthCertSN(buffer_struct* v)
{
    // New bytes are a plain magnitude, so the mark of an earlier decoded serial must go before
    // EncodeSerial sees them. An empty v leaves the mark as it was.
    if (v && v->data && v->len > 0) serialAsRead = false;
    return BufferSetField(&authCertSN, v);
}
buffer_struct* C_QOR_AuthKeyID::GetAuthCertSN() { return authCertSN; }

long C_QOR_AuthKeyID::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        Out body;
        if (keyID && keyID->data && keyID->len > 0)
            qor::AppendWrapped(body, 0x80, Out(keyID->data, keyID->data + keyID->len));
        if (certIssuer && certIssuer->data && certIssuer->len > 0) {
            // The position is taken before appending, so that it names the element's tag byte: 30
            // becomes A1, with length and content kept.
            size_t at = body.size();
            qor::AppendBytes(body, certIssuer->data, certIssuer->len);
            body[at] = 0xA1;  // authorityCertIssuer [1] IMPLICIT GeneralNames
        }
        if (authCertSN && authCertSN->data && authCertSN->len > 0) {
            size_t at = body.size();
            if (Append(body, [&](unsigned char* p) { return EncodeSerial(authCertSN, serialAsRead, p); }) < 0)
                return QOR_ERR_DER;
            body[at] = 0x82;
        }
        return Emit(Wrap(kSequence, body), out);
    });
}

// A field that is missing from the input keeps the value it had, and empty input changes nothing.
long C_QOR_AuthKeyID::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        if (!der || len <= 0) return QOR_OK;
        Elem whole, e;
        if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
        // The tags are rewritten in place below, so this works on a copy and the caller's bytes
        // stay unchanged.
        Out copy(whole.content, whole.content + whole.contentLen);
        Reader r(copy.data(), static_cast<long>(copy.size()));
        while (!r.atEnd()) {
            // The top two bits are the tag class: A1 gives 80 and passes, 30 gives 00 and is
            // refused.
            if (!r.next(e) || (e.tag & 0xC0) != 0x80) return QOR_ERR_DER;
            auto* p = const_cast<unsigned char*>(e.start);
            long rc = QOR_OK;
            // The low five bits are the tag number, so 81 and A1 both reach case 1.
            switch (e.tag & 0x1F) {
            case 0:
                if (e.contentLen > 0) rc = BufferSetBytes(&keyID, e.content, e.contentLen);
                break;
            case 1:
                p[0] = kSequence;
                rc = BufferSetBytes(&certIssuer, p, e.total());
                break;
            case 2:
                p[0] = kInteger;
                rc = DecodeSerial(p, e.total(), &authCertSN, &serialAsRead);
                break;
            default:
                break;  // other context tags are passed over
            }
            if (rc != QOR_OK) return rc;
        }
        return QOR_OK;
    });
}
