/*
 * Converts three small extension values between DER and a heap record that the object owns: an
 * octet string, a name held as two-byte units, and a whole extension with identifier, critical
 * flag and value. Setters and Decode replace the record, while getters hand out the inner pointer,
 * which is valid only until the next replacement, assignment or destruction. What a failed Decode
 * leaves behind differs: the key identifier is already dropped, the template name is kept, and the
 * extension is a fresh record filled as far as parsing got.
 */
#include "sealcodec/C_QOR_SubKeyID.h"

#include "sealcodec/QOR_ExtUtil.h"
#include "sealcodec/QOR_Records.h"

#include <openssl/asn1.h>

#include <cstdlib>
#include <cstring>

using namespace qor::der;
using qor::Out;

namespace {

constexpr unsigned char kBmpString = 0x1E;
// Bounds the identifier's content bytes, without tag and length, that C_QOR_SELFDEFEXT::Encode
// will write.
constexpr long kMaxExtnIdContent = 32;

bool HasBytes(const buffer_struct* b) { return b && b->data && b->len > 0; }

}  // namespace

// ---- C_QOR_SubKeyID ----------------------------------------------------------------------------

C_QOR_SubKeyID::C_QOR_SubKeyID() : keyID(nullptr) {}
C_QOR_SubKeyID::C_QOR_SubKeyID(const C_QOR_SubKeyID& other) : keyID(BufferDup(other.keyID)) {}

C_QOR_SubKeyID& C_QOR_SubKeyID::operator=(const C_QOR_SubKeyID& other)
{
    // Without this test a self-assignment would free the buffer and then duplicate the freed
    // memory.
    if (this != &other) {
        BufferFree(keyID);
        keyID = BufferDup(other.keyID);
    }
    return *this;
}

C_QOR_SubKeyID::~C_QOR_SubKeyID() { BufferFree(keyID); }

long C_QOR_SubKeyID::SetKeyID(buffer_struct* id) { return BufferSetField(&keyID, id); }
buffer_struct* C_QOR_SubKeyID::GetKeyID() { return keyID; }

long C_QOR_SubKeyID::Encode(unsigned char* out)
{
    // A missing identifier yields length 0 here, whereas C_QOR_TemplateName::Encode reports
    // QOR_ERR_DER when no name is set.
    if (!HasBytes(keyID)) return 0;
    return EncodeOctetString(keyID, out);
}

long C_QOR_SubKeyID::Decode(long len, unsigned char* der)
{
    // Dropped before the input is examined, so empty input means "no identifier" and returns
    // QOR_OK.
    keyID = BufferFree(keyID);
    if (!der || len <= 0) return QOR_OK;
    Elem e;
    if (!ReadHeader(der, len, e) || e.tag != kOctetString) return QOR_ERR_DER;
    return BufferSetBytes(&keyID, e.content, e.contentLen);
}

// ---- C_QOR_TemplateName ------------------------------------------------------------------------

C_QOR_TemplateName::C_QOR_TemplateName() : name(nullptr) {}
C_QOR_TemplateName::C_QOR_TemplateName(const C_QOR_TemplateName& other) : name(BufferDup(other.name)) {}

C_QOR_TemplateName& C_QOR_TemplateName::operator=(const C_QOR_TemplateName& other)
{
    if (this != &other) {
        BufferFree(name);
        name = BufferDup(other.name);
    }
    return *this;
}

C_QOR_TemplateName::~C_QOR_TemplateName() { BufferFree(name); }

long C_QOR_TemplateName::SetName(unsigned char* data, long len)
{
    if (!data || len <= 0) return QOR_ERR_PARAM;
    return BufferSetBytes(&name, data, len);
}

buffer_struct* C_QOR_TemplateName::GetName() { return name; }

long C_QOR_TemplateName::Encode(unsigned char* out)
try {
    if (!name) return QOR_ERR_DER;
    // Each byte is widened to one UCS-2 unit as it is, without code-page conversion.
    Out units;
    // The result is twice as long as the name: 41 42 becomes 00 41 00 42.
    units.reserve(static_cast<size_t>(name->len) * 2);
    for (long i = 0; i < name->len; ++i) {
        units.push_back(0);
        units.push_back(name->data[i]);
    }
    return Emit(Wrap(kBmpString, units), out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

long C_QOR_TemplateName::Decode(unsigned char* der, long len)
{
    if (!der || len <= 0) return QOR_ERR_PARAM;
    Elem e;
    // An odd content length cannot be a row of two-byte units.
    if (!ReadHeader(der, len, e) || e.tag != kBmpString || (e.contentLen & 1)) return QOR_ERR_DER;
    buffer_struct* n = BufferNew(e.contentLen / 2);
    if (!n) return QOR_ERR_MEMORY;
    // Takes the byte at each odd offset, undoing Encode's widening: 00 41 00 42 gives 41 42.
    for (long i = 0; i < e.contentLen / 2; ++i) n->data[i] = e.content[2 * i + 1];
    BufferFree(name);
    name = n;
    return QOR_OK;
}

// ---- C_QOR_SELFDEFEXT --------------------------------------------------------------------------

C_QOR_SELFDEFEXT::C_QOR_SELFDEFEXT() : ext(nullptr) {}
C_QOR_SELFDEFEXT::C_QOR_SELFDEFEXT(const C_QOR_SELFDEFEXT& other) : ext(SelfDefExtDup(other.ext)) {}

C_QOR_SELFDEFEXT& C_QOR_SELFDEFEXT::operator=(const C_QOR_SELFDEFEXT& other)
{
    if (this != &other) {
        SelfDefExtFree(ext);
        ext = SelfDefExtDup(other.ext);
    }
    return *this;
}

C_QOR_SELFDEFEXT::~C_QOR_SELFDEFEXT() { SelfDefExtFree(ext); }

long C_QOR_SELFDEFEXT::SetExt(selfdefext_struct* v)
{
    if (!v || !HasBytes(v->extnID) || !HasBytes(v->extnValue)) return QOR_ERR_PARAM;
    // The copy is made before the old record goes, so a failed allocation keeps the previous
    // extension.
    selfdefext_struct* copy = SelfDefExtDup(v);
    if (!copy) return QOR_ERR_MEMORY;
    SelfDefExtFree(ext);
    ext = copy;
    return QOR_OK;
}

selfdefext_struct* C_QOR_SELFDEFEXT::GetExt() { return ext; }

long C_QOR_SELFDEFEXT::Encode(unsigned char* out)
try {
    if (!ext) return 0;
    long arcs[QOR_MAX_OID_ARCS];
    if (DottedTextToArcs(ext->extnID, arcs) <= 0) return QOR_ERR_MEMORY;
    // The call with a null buffer only measures; the second call writes and must report the same
    // length.
    long n = OidArcsToDer(arcs, nullptr);
    if (n <= 0 || n > kMaxExtnIdContent) return QOR_ERR_MEMORY;
    Out oid(static_cast<size_t>(n));
    if (OidArcsToDer(arcs, oid.data()) != n) return QOR_ERR_MEMORY;
    Out content = Wrap(kOid, oid);
    // DER leaves out a BOOLEAN equal to its default FALSE and writes TRUE as FF, so a nonzero flag
    // of another value is normalised.
    if (ext->critical) qor::AppendWrapped(content, kBoolean, Out{0xFF});
    Out value;
    // With no value bytes the mandatory OCTET STRING is still written, as 04 00.
    if (HasBytes(ext->extnValue)) value.assign(ext->extnValue->data, ext->extnValue->data + ext->extnValue->len);
    qor::AppendWrapped(content, kOctetString, value);
    return Emit(Wrap(kSequence, content), out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

long C_QOR_SELFDEFEXT::Decode(long len, unsigned char* der)
{
    SelfDefExtFree(ext);
    ext = SelfDefExtNew();
    if (!ext) return QOR_ERR_DER;
    if (!der || len <= 0) return QOR_ERR_PARAM;
    Elem whole, id, critical, value;
    if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
    Reader r(whole.content, whole.contentLen);
    if (!r.next(kOid, id) || id.contentLen <= 0) return QOR_ERR_DER;
    // The flag is optional. This relies on a tag mismatch leaving the reader in place, so that the
    // OCTET STRING is then read from the same position.
    bool hasCritical = r.next(kBoolean, critical);
    if ((hasCritical && critical.contentLen != 1) || !r.next(kOctetString, value) || !r.atEnd()) return QOR_ERR_DER;
    // d2i_ASN1_OBJECT wants the complete element including its header, and it advances the pointer
    // it is given, hence the local copy.
    const unsigned char* p = id.start;
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, id.total());
    if (!obj) return QOR_ERR_DER;
    buffer_struct* text = nullptr;
    long code = ExtensionCodeFromOid(obj, &text);
    ASN1_OBJECT_free(obj);
    // The identifier is kept as text only when it is none of the library's extension codes.
    if (code == QOR_CODE_UNKNOWN) {
        if (!text) return QOR_ERR_MEMORY;
        ext->extnID = text;
    } else {
        BufferFree(text);
    }
    // The length check above guarantees one content byte here; an absent BOOLEAN means FALSE.
    ext->critical = hasCritical ? critical.content[0] : 0;
    return BufferSetBytes(&ext->extnValue, value.content, value.contentLen);
}
