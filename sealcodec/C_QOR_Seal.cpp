/*
 * Holds an electronic seal as a record and as DER, and converts between the two. Setters copy data
 * into the record, Ses_Encode builds the encoding from it, and Ses_Decode fills a fresh record
 * from the held encoding. Neither form follows the other by itself, so after a setter Ses_Encode
 * must run before Ses_GetEncode shows the change. The encoding is one SEQUENCE of the seal info
 * and the maker's signature info, each with an encoder that measures when given no output. The
 * signature is carried as bytes; it is neither made nor checked here.
 */
#include "sealcodec/C_QOR_Seal.h"

#include "sealcodec/QOR_Der.h"
#include "sealcodec/QOR_Helpers.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace qor::der;
using qor::AssignBytes;
using qor::AssignGivenBytes;
using qor::ReleaseBytes;

namespace {

// Releases the buffers but not the record itself, which Exit frees. A buffer field added to the
// record needs an entry here and in CopyRecord.
void ReleaseRecord(_tagSES_SEAL* s)
{
    _tagSES_SEALINFO& i = s->sealInfo;
    ReleaseBytes(i.esID);
    ReleaseBytes(i.header.ID);
    ReleaseBytes(i.header.Vid);
    ReleaseBytes(i.property.name);
    for (auto& c : i.property.certList) ReleaseBytes(c);
    ReleaseBytes(i.picture.type);
    ReleaseBytes(i.picture.data);
    for (auto& e : i.extDatas) {
        ReleaseBytes(e.extnID);
        ReleaseBytes(e.extnValue);
    }
    ReleaseBytes(s->signInfo.cert);
    ReleaseBytes(s->signInfo.signatureAlgorithm);
    ReleaseBytes(s->signInfo.signData);
}

// Deep copy of a record into a zero-filled one.
bool CopyRecord(_tagSES_SEAL* to, const _tagSES_SEAL* from)
{
    *to = *from;  // integers and dates; every buffer is replaced below
    _tagSES_SEALINFO& t = to->sealInfo;
    const _tagSES_SEALINFO& f = from->sealInfo;
    std::vector<std::pair<buffer_struct*, const buffer_struct*>> fields = {
        {&t.esID, &f.esID}, {&t.header.ID, &f.header.ID}, {&t.header.Vid, &f.header.Vid},
        {&t.property.name, &f.property.name}, {&t.picture.type, &f.picture.type},
        {&t.picture.data, &f.picture.data}, {&to->signInfo.cert, &from->signInfo.cert},
        {&to->signInfo.signatureAlgorithm, &from->signInfo.signatureAlgorithm},
        {&to->signInfo.signData, &from->signInfo.signData}};
    for (int k = 0; k < SES_MAX_CERTS; ++k) fields.push_back({&t.property.certList[k], &f.property.certList[k]});
    for (int k = 0; k < SES_MAX_EXTDATAS; ++k) {
        fields.push_back({&t.extDatas[k].extnID, &f.extDatas[k].extnID});
        fields.push_back({&t.extDatas[k].extnValue, &f.extDatas[k].extnValue});
    }
    // The struct assignment left both records pointing at the same bytes. All the pointers are
    // dropped before the first copy, since releasing the new record would otherwise free bytes of
    // the source.
    for (auto& [dst, src] : fields) *dst = buffer_struct{0, nullptr};
    bool ok = true;
    // The copy stands before ok in the expression, so the remaining fields are still copied after
    // one has failed.
    for (auto& [dst, src] : fields) ok = qor::CopyBytes(*dst, *src) && ok;
    return ok;
}

}  // namespace

C_QOR_Seal::C_QOR_Seal() : encodeLen(0), encode(nullptr), base64Text(nullptr), seal(nullptr)
{
    // Init starts with Exit, which tests the seal pointer, so the initializer list has to null it
    // first.
    Init();
}

C_QOR_Seal::~C_QOR_Seal()
{
    Exit();
    qor::ReleaseEncoding(encode, encodeLen, base64Text);
}

C_QOR_Seal& C_QOR_Seal::operator=(const C_QOR_Seal& other)
try {
    if (this == &other) return *this;
    Exit();
    qor::ReleaseEncoding(encode, encodeLen, base64Text);
    if (other.seal) {
        seal = static_cast<_tagSES_SEAL*>(calloc(1, sizeof(_tagSES_SEAL)));
        // A partly copied record is not kept: Exit releases it and leaves the object without a
        // record.
        if (seal && !CopyRecord(seal, other.seal)) Exit();
    }
    qor::CopyEncoding(encode, encodeLen, base64Text, other.encode, other.encodeLen, other.base64Text);
    return *this;
} catch (...) {
    return *this;
}

// Replaces the record with a zero-filled one whose header identifier is preset to ES. If the
// allocation fails the object has no record, which is why the setters test for one.
void C_QOR_Seal::Init()
{
    Exit();
    seal = static_cast<_tagSES_SEAL*>(calloc(1, sizeof(_tagSES_SEAL)));
    if (seal) AssignBytes(seal->sealInfo.header.ID, reinterpret_cast<const unsigned char*>("ES"), 2);
}

void C_QOR_Seal::Exit()
{
    if (!seal) return;
    ReleaseRecord(seal);
    free(seal);
    seal = nullptr;
}

void C_QOR_Seal::CleanBuffer(buffer_struct* buffer)
{
    if (buffer) ReleaseBytes(*buffer);
}

// Forgets the bytes without freeing them, unlike CleanBuffer. It suits a buffer whose bytes have
// another owner; otherwise the last pointer to them is lost.
void C_QOR_Seal::CleanBufferEx(buffer_struct* buffer)
{
    if (buffer) *buffer = buffer_struct{0, nullptr};
}

void C_QOR_Seal::WriteLog(const char*) {}

// ---- setters ----------------------------------------------------------------------------------

void C_QOR_Seal::Ses_SetESID(unsigned char* d, long n) { if (seal) AssignGivenBytes(seal->sealInfo.esID, d, n); }
// Without a record the call is dropped, and since nothing is returned the caller is not told. The
// same holds for the other setters.
void C_QOR_Seal::Ses_SetVID(unsigned char* d, long n) { if (seal) AssignGivenBytes(seal->sealInfo.header.Vid, d, n); }
// The name is expected in the system code page, because EncodeProperty converts it to UTF-8.
void C_QOR_Seal::Ses_SetSealName(unsigned char* d, long n) { if (seal) AssignGivenBytes(seal->sealInfo.property.name, d, n); }
void C_QOR_Seal::Ses_SetPictureType(unsigned char* d, long n) { if (seal) AssignGivenBytes(seal->sealInfo.picture.type, d, n); }
void C_QOR_Seal::Ses_SetPictureData(unsigned char* d, long n) { if (seal) AssignGivenBytes(seal->sealInfo.picture.data, d, n); }
void C_QOR_Seal::Ses_SetMakerCert(unsigned char* d, long n) { if (seal) AssignGivenBytes(seal->signInfo.cert, d, n); }
// Takes the algorithm as the text of an OID, not as DER; EncodeSignInfo does the conversion.
void C_QOR_Seal::Ses_SetMakerSignAlgo(unsigned char* d, long n) { if (seal) AssignGivenBytes(seal->signInfo.signatureAlgorithm, d, n); }
void C_QOR_Seal::Ses_SetMakerSignData(unsigned char* d, long n) { if (seal) AssignGivenBytes(seal->signInfo.signData, d, n); }

void C_QOR_Seal::Ses_SetVerison(int version)
{
    // A negative version is ignored and the earlier one stays.
    if (seal && version >= 0) seal->sealInfo.header.version = version;
}

void C_QOR_Seal::Ses_SetSealType(int type)
{
    if (seal && type >= 0) seal->sealInfo.property.type = type;
}

void C_QOR_Seal::Ses_SetPictureSize(int width, int height)
{
    // Both sides must be positive, or neither is stored, so width and height stay a pair.
    if (!seal || width <= 0 || height <= 0) return;
    seal->sealInfo.picture.width = width;
    seal->sealInfo.picture.height = height;
}

void C_QOR_Seal::Ses_SetSealCreateTime(_tagSES_DATETIME* t) { if (seal && t) seal->sealInfo.property.createDate = *t; }
void C_QOR_Seal::Ses_SetSealValidStartTime(_tagSES_DATETIME* t) { if (seal && t) seal->sealInfo.property.validStart = *t; }
void C_QOR_Seal::Ses_SetSealValidEndTime(_tagSES_DATETIME* t) { if (seal && t) seal->sealInfo.property.validEnd = *t; }

void C_QOR_Seal::Ses_SetSealCertList(buffer_struct* list, int count)
{
    if (!seal || !list || count < 1 || count > SES_MAX_CERTS) return;
    buffer_struct* certs = seal->sealInfo.property.certList;
    // All entries are released, not just the first count, so a shorter list does not keep the tail
    // of a longer one. This happens before the copying, so the list passed in must not be the
    // record's own array.
    for (int k = 0; k < SES_MAX_CERTS; ++k) ReleaseBytes(certs[k]);
    // Every given buffer occupies its entry, an empty one too (it encodes as an empty OCTET STRING).
    for (int k = 0; k < count; ++k)
        AssignBytes(certs[k], list[k].data, list[k].data && list[k].len > 0 ? list[k].len : 0);
}

void C_QOR_Seal::Ses_SetExtDatas(_tagSES_EXTDATA* list, int count)
{
    if (!seal || !list || count < 1 || count > SES_MAX_EXTDATAS) return;
    _tagSES_EXTDATA* ext = seal->sealInfo.extDatas;
    // Empties the whole array first, for the same reason as in Ses_SetSealCertList, and again the
    // list passed in must not be the record's own.
    for (int k = 0; k < SES_MAX_EXTDATAS; ++k) {
        ext[k].critical = 0;
        ReleaseBytes(ext[k].extnID);
        ReleaseBytes(ext[k].extnValue);
    }
    // A buffer without bytes is not copied: an entry whose identifier stays empty ends the list,
    // and an empty value goes out as an empty OCTET STRING.
    for (int k = 0; k < count; ++k) {
        ext[k].critical = list[k].critical;
        AssignGivenBytes(ext[k].extnID, list[k].extnID.data, list[k].extnID.len);
        AssignGivenBytes(ext[k].extnValue, list[k].extnValue.data, list[k].extnValue.len);
    }
}

// ---- record encoders --------------------------------------------------------------------------

long C_QOR_Seal::EncodeHeader(_tagSES_HEADER* h, unsigned char* out)
{
    if (!h) return QOR_ERR_DER;
    Out c;
    // The order of these calls is the order of the fields in the SEQUENCE, and DecodeHeader reads
    // them back in the same order.
    if (Append(c, [&](unsigned char* o) { return EncodeIA5String(&h->ID, o); }) < 0 ||
        Append(c, [&](unsigned char* o) { return EncodeInteger(h->version, o); }) < 0 ||
        Append(c, [&](unsigned char* o) { return EncodeIA5String(&h->Vid, o); }) < 0)
        return QOR_ERR_DER;
    return Emit(Wrap(kSequence, c), out);
}

long C_QOR_Seal::EncodeProperty(_tagSES_PROPERTY* p, unsigned char* out)
{
    // A seal without a name cannot be encoded, so Ses_Encode fails until Ses_SetSealName has been
    // given some bytes.
    if (!p || !p->name.data || p->name.len <= 0) return QOR_ERR_DER;
    Out c;
    if (Append(c, [&](unsigned char* o) { return EncodeInteger(p->type, o); }) < 0) return QOR_ERR_DER;

    // The name is kept in the system code page and written as UTF-8. One byte of the code page
    // can become three of UTF-8 (0x80 is the euro sign).
    long cap = static_cast<long>(p->name.len) * 3 + 4;
    std::vector<unsigned char> utf8(static_cast<size_t>(cap));
    // cap carries the room in and the length written out; the resize below relies on that. A name
    // of 4 bytes gets 16 bytes of room.
    if (Gb2312ToUtf8(p->name.data, p->name.len, utf8.data(), &cap) != QOR_OK) return QOR_ERR_DER;
    utf8.resize(static_cast<size_t>(cap));
    Out name(utf8.begin(), utf8.end());
    Out wrapped = Wrap(kUtf8String, name);
    c.insert(c.end(), wrapped.begin(), wrapped.end());

    Out certs;
    // The first entry without a data pointer ends the list, so entries have to be filled without
    // gaps.
    for (int k = 0; k < SES_MAX_CERTS && p->certList[k].data; ++k)
        if (Append(certs, [&](unsigned char* o) { return EncodeOctetString(&p->certList[k], o); }) < 0)
            return QOR_ERR_DER;
    // Written even when there are no certificates, because DecodeProperty requires this SEQUENCE
    // between the name and the dates.
    wrapped = Wrap(kSequence, certs);
    c.insert(c.end(), wrapped.begin(), wrapped.end());

    for (_tagSES_DATETIME* d : {&p->createDate, &p->validStart, &p->validEnd}) {
        long rc = Append(c, [&](unsigned char* o) { return EncodeSesTime(d, o); });
        if (rc < 0) return rc;  // -5: a date that UTCTime cannot carry
    }
    return Emit(Wrap(kSequence, c), out);
}

long C_QOR_Seal::EncodePicture(_tagSES_PICTURE* p, unsigned char* out)
{
    if (!p) return QOR_ERR_DER;
    Out c;
    if (Append(c, [&](unsigned char* o) { return EncodeIA5String(&p->type, o); }) < 0 ||
        Append(c, [&](unsigned char* o) { return EncodeOctetString(&p->data, o); }) < 0 ||
        Append(c, [&](unsigned char* o) { return EncodeInteger(p->width, o); }) < 0 ||
        Append(c, [&](unsigned char* o) { return EncodeInteger(p->height, o); }) < 0)
        return QOR_ERR_DER;
    return Emit(Wrap(kSequence, c), out);
}

// The list of entries in use; 0 when there is none (the element is then left out).
long C_QOR_Seal::EncodeExtData(_tagSES_EXTDATA* ext, unsigned char* out)
{
    if (!ext) return QOR_ERR_DER;
    Out list;
    // An identifier marks an entry as used; the first entry without one ends the list, whatever
    // follows it.
    for (int k = 0; k < SES_MAX_EXTDATAS && ext[k].extnID.data; ++k) {
        Out entry;
        if (Append(entry, [&](unsigned char* o) { return EncodeOidText(&ext[k].extnID, o); }) < 0 ||
            Append(entry, [&](unsigned char* o) { return EncodeBoolean(ext[k].critical, o); }) < 0 ||
            Append(entry, [&](unsigned char* o) { return EncodeOctetString(&ext[k].extnValue, o); }) < 0)
            return QOR_ERR_DER;
        Out wrapped = Wrap(kSequence, entry);
        list.insert(list.end(), wrapped.begin(), wrapped.end());
    }
    if (list.empty()) return 0;
    return Emit(Wrap(kSequence, list), out);
}

long C_QOR_Seal::EncodeSignInfo(_tagSES_SINGINFO* s, unsigned char* out)
{
    if (!s) return QOR_ERR_DER;
    Out c;
    // The certificate goes in as an OCTET STRING around its bytes, and the signature as a BIT
    // STRING with no unused bits, so it is a whole number of bytes.
    if (Append(c, [&](unsigned char* o) { return EncodeOctetString(&s->cert, o); }) < 0 ||
        Append(c, [&](unsigned char* o) { return EncodeOidText(&s->signatureAlgorithm, o); }) < 0 ||
        Append(c, [&](unsigned char* o) { return EncodeBitString(&s->signData, 0, o); }) < 0)
        return QOR_ERR_DER;
    return Emit(Wrap(kSequence, c), out);
}

long C_QOR_Seal::EncodeSealInfo(_tagSES_SEALINFO* i, unsigned char* out)
{
    if (!i) return QOR_ERR_DER;
    Out c;
    long rc;
    // Error codes of the parts are passed up unchanged, and the order of the parts is what
    // DecodeSealInfo expects.
    if ((rc = Append(c, [&](unsigned char* o) { return EncodeHeader(&i->header, o); })) < 0) return rc;
    if ((rc = Append(c, [&](unsigned char* o) { return EncodeIA5String(&i->esID, o); })) < 0) return rc;
    if ((rc = Append(c, [&](unsigned char* o) { return EncodeProperty(&i->property, o); })) < 0) return rc;
    if ((rc = Append(c, [&](unsigned char* o) { return EncodePicture(&i->picture, o); })) < 0) return rc;
    // Measured first to tell three cases apart: negative is an error, 0 means no extensions and no
    // element, and a positive length is then written.
    long ext = EncodeExtData(i->extDatas, nullptr);
    if (ext < 0) return ext;
    if (ext > 0 && (rc = Append(c, [&](unsigned char* o) { return EncodeExtData(i->extDatas, o); })) < 0)
        return rc;
    return Emit(Wrap(kSequence, c), out);
}

// ---- record decoders --------------------------------------------------------------------------

long C_QOR_Seal::DecodeHeader(_tagSES_HEADER* h, long len, unsigned char* der)
{
    if (!h || !der || len <= 0) return QOR_ERR_PARAM;
    Elem e, id, ver, vid;
    if (!ReadHeader(der, len, e) || e.tag != kSequence) return QOR_ERR_DER;
    Reader r(e.content, e.contentLen);
    // All three elements are found and the version is decoded before anything is stored, so a
    // malformed header leaves the record's header as it was.
    if (!r.next(kIa5String, id) || !r.next(kInteger, ver) || !r.next(kIa5String, vid)) return QOR_ERR_DER;
    long version = 0;
    if (DecodeInteger(ver.start, ver.total(), &version) != QOR_OK) return QOR_ERR_DER;
    if (!AssignBytes(h->ID, id.content, id.contentLen)) return QOR_ERR_MEMORY;
    h->version = static_cast<int32_t>(version);
    if (!AssignBytes(h->Vid, vid.content, vid.contentLen)) return QOR_ERR_MEMORY;
    return QOR_OK;
}

long C_QOR_Seal::DecodeProperty(_tagSES_PROPERTY* p, long len, unsigned char* der)
{
    if (!p || !der || len <= 0) return QOR_ERR_PARAM;
    Elem e, type, name, certs;
    if (!ReadHeader(der, len, e) || e.tag != kSequence) return QOR_ERR_DER;
    Reader r(e.content, e.contentLen);
    long value = 0;
    if (!r.next(kInteger, type) || DecodeInteger(type.start, type.total(), &value) != QOR_OK)
        return QOR_ERR_DER;
    p->type = static_cast<int32_t>(value);

    // The name's tag is not checked: UTF-8 text is brought into the system code page, anything
    // else is kept as it is.
    if (!r.next(name)) return QOR_ERR_DER;
    // Text in UTF-8 goes through the reverse of the conversion in EncodeProperty, so the record
    // holds a name in the same form a setter would give it.
    if (name.tag == kUtf8String) {
        long cap = name.contentLen + 1;
        std::vector<unsigned char> text(static_cast<size_t>(cap));
        if (Utf8ToGb2312(name.content, name.contentLen, text.data(), &cap) != QOR_OK) return QOR_ERR_DER;
        // After the conversion cap holds the length of the text, no longer the room.
        if (!AssignBytes(p->name, text.data(), cap)) return QOR_ERR_MEMORY;
    } else if (!AssignBytes(p->name, name.content, name.contentLen)) {
        return QOR_ERR_MEMORY;
    }

    if (!r.next(kSequence, certs)) return QOR_ERR_DER;
    Reader list(certs.content, certs.contentLen);
    int count = 0;
    Elem cert;
    while (!list.atEnd()) {
        if (!list.next(cert)) return QOR_ERR_DER;
        // A UTCTime inside the list ends it without an error. The dates themselves are read from
        // the outer reader, which already stands behind the list.
        if (cert.tag == kUtcTime) break;
        if (cert.tag != kOctetString) return QOR_ERR_DER;
        // Certificates beyond the tenth are checked but not kept.
        if (count < SES_MAX_CERTS && !AssignBytes(p->certList[count], cert.content, cert.contentLen))
            return QOR_ERR_MEMORY;
        ++count;
    }

    // A date that is not a UTCTime is not taken; it and the dates after it stay zero.
    for (_tagSES_DATETIME* d : {&p->createDate, &p->validStart, &p->validEnd}) {
        Elem t;
        // peek does not consume the element and fails at the end of the property, so a property
        // without dates is accepted.
        if (!r.peek(t) || t.tag != kUtcTime) break;
        r.next(t);
        if (DecodeSesTime(t.start, t.total(), d) != QOR_OK) return QOR_ERR_DER;
    }
    return QOR_OK;
}

long C_QOR_Seal::DecodePicture(_tagSES_PICTURE* p, long len, unsigned char* der)
{
    if (!p || !der || len <= 0) return QOR_ERR_PARAM;
    Elem e, type, data, width, height;
    if (!ReadHeader(der, len, e) || e.tag != kSequence) return QOR_ERR_DER;
    Reader r(e.content, e.contentLen);
    if (!r.next(kIa5String, type) || !r.next(kOctetString, data) || !r.next(kInteger, width) ||
        !r.next(kInteger, height))
        return QOR_ERR_DER;
    // Both sizes are decoded before the record is touched; a malformed number leaves the old
    // picture in place.
    long w = 0, h = 0;
    if (DecodeInteger(width.start, width.total(), &w) != QOR_OK ||
        DecodeInteger(height.start, height.total(), &h) != QOR_OK)
        return QOR_ERR_DER;
    if (!AssignBytes(p->type, type.content, type.contentLen) ||
        !AssignBytes(p->data, data.content, data.contentLen))
        return QOR_ERR_MEMORY;
    p->width = static_cast<int32_t>(w);
    p->height = static_cast<int32_t>(h);
    return QOR_OK;
}

// Reads entries until the first that cannot be read; what was read of that one stays.
long C_QOR_Seal::DecodeExtData(_tagSES_EXTDATA* ext, long len, unsigned char* der)
{
    if (!ext || !der || len <= 0) return QOR_ERR_PARAM;
    Elem e;
    if (!ReadHeader(der, len, e) || e.tag != kSequence) return QOR_ERR_DER;
    Reader r(e.content, e.contentLen);
    for (int k = 0; k < SES_MAX_EXTDATAS && !r.atEnd(); ++k) {  // entries beyond the tenth are ignored
        Elem entry, id, crit, value;
        // A damaged entry ends the loop but not the decoding: the method still reports success,
        // and a seal with unreadable extensions can be loaded.
        if (!r.next(kSequence, entry)) break;
        Reader f(entry.content, entry.contentLen);
        if (!f.next(kOid, id)) break;
        buffer_struct* text = nullptr;
        long rc = DecodeOidText(id.start, id.total(), &text);
        // Running out of memory is reported, unlike damaged data, because the entry itself may be
        // fine.
        if (rc == QOR_ERR_MEMORY) return rc;
        if (rc != QOR_OK || !text) {
            BufferFree(text);
            break;
        }
        // The entry takes over the decoded text here, so the later exits have nothing to free.
        qor::TakeBuffer(ext[k].extnID, text);
        long flag = 0;
        if (!f.next(kBoolean, crit) || DecodeBoolean(crit.start, crit.total(), &flag) != QOR_OK) break;
        ext[k].critical = static_cast<int32_t>(flag);
        if (!f.next(kOctetString, value)) break;
        if (!AssignBytes(ext[k].extnValue, value.content, value.contentLen)) return QOR_ERR_MEMORY;
    }
    return QOR_OK;
}

long C_QOR_Seal::DecodeSignInfo(_tagSES_SINGINFO* s, long len, unsigned char* der)
{
    if (!s || !der || len <= 0) return QOR_ERR_PARAM;
    Elem e, cert, alg, sig;
    if (!ReadHeader(der, len, e) || e.tag != kSequence) return QOR_ERR_DER;
    Reader r(e.content, e.contentLen);
    if (!r.next(kOctetString, cert)) return QOR_ERR_DER;
    // Stored before the algorithm is read, so an error further on leaves the certificate in the
    // record.
    if (!AssignBytes(s->cert, cert.content, cert.contentLen)) return QOR_ERR_MEMORY;
    if (!r.next(kOid, alg)) return QOR_ERR_DER;
    buffer_struct* text = nullptr;
    long rc = DecodeOidText(alg.start, alg.total(), &text);
    if (rc != QOR_OK || !text) {
        BufferFree(text);
        return rc == QOR_ERR_MEMORY ? rc : QOR_ERR_DER;
    }
    qor::TakeBuffer(s->signatureAlgorithm, text);
    // The first content byte of a BIT STRING gives the number of unused bits, so even an empty
    // signature needs one byte.
    if (!r.next(kBitString, sig) || sig.contentLen < 1) return QOR_ERR_DER;
    // Leaves out that count byte: content 00 AA BB is stored as AA BB, and EncodeSignInfo puts the
    // 00 back.
    if (!AssignBytes(s->signData, sig.content + 1, sig.contentLen - 1)) return QOR_ERR_MEMORY;
    return QOR_OK;
}

// len: the bytes from der to the end of the encoding. A seal that ends early (after the header,
// esID, property or picture) decodes up to there; what is missing keeps its fresh value.
long C_QOR_Seal::DecodeSealInfo(_tagSES_SEALINFO* i, long len, unsigned char* der)
{
    if (!i || !der || len <= 0) return QOR_ERR_PARAM;
    Elem e;
    bool fits = false;
    if (!ReadHeader(der, len, e, &fits) || e.tag != kSequence) return QOR_ERR_DER;
    // When the declared length runs past the input, reading is limited to the bytes present. A
    // header 30 81 C8 declares 200 bytes; with len 103, the reader gets 103 - 3 = 100.
    Reader r(e.content, fits ? e.contentLen : len - e.headerLen);

    Elem h;
    if (!r.next(kSequence, h)) return QOR_ERR_DER;
    long rc = DecodeHeader(&i->header, h.total(), const_cast<unsigned char*>(h.start));
    if (rc != QOR_OK) return rc;

    Elem next;
    if (!r.peek(next)) return QOR_OK;
    // Running out of elements is accepted, but an element of the wrong type in this place is an
    // error.
    if (next.tag != kIa5String) return QOR_ERR_DER;
    r.next(next);
    if (!AssignBytes(i->esID, next.content, next.contentLen)) return QOR_ERR_MEMORY;

    if (!r.peek(next)) return QOR_OK;
    if (next.tag != kSequence) return QOR_ERR_DER;
    r.next(next);
    if ((rc = DecodeProperty(&i->property, next.total(), const_cast<unsigned char*>(next.start))) != QOR_OK)
        return rc;

    if (!r.peek(next)) return QOR_OK;
    if (next.tag != kSequence) return QOR_ERR_DER;
    r.next(next);
    if ((rc = DecodePicture(&i->picture, next.total(), const_cast<unsigned char*>(next.start))) != QOR_OK)
        return rc;

    // The extensions are optional: a different element after the picture is not read and does not
    // fail the decoding.
    if (r.peek(next) && next.tag == kSequence)
        return DecodeExtData(i->extDatas, next.total(), const_cast<unsigned char*>(next.start));
    return QOR_OK;
}

// ---- encoding and decoding --------------------------------------------------------------------

long C_QOR_Seal::Ses_Encode()
try {
    if (!seal) return QOR_ERR_PARAM;
    // The old encoding goes before the work starts, so after a failure Ses_GetEncode returns null
    // and not bytes that no longer match the record.
    free(encode);
    encode = nullptr;
    encodeLen = 0;
    // Both parts are measured before anything is written, because the outer header comes first and
    // states their joint length. Parts of 300 and 100 bytes need the header 30 82 01 90, in total
    // 4 + 400 = 404 bytes.
    long signLen = EncodeSignInfo(&seal->signInfo, nullptr);
    if (signLen <= 0) return QOR_ERR_DER;
    long infoLen = EncodeSealInfo(&seal->sealInfo, nullptr);
    // QOR_ERR_PARAM is passed on; other failures are folded into QOR_ERR_DER.
    if (infoLen <= 0) return infoLen == QOR_ERR_PARAM ? QOR_ERR_PARAM : QOR_ERR_DER;
    long content = infoLen + signLen;
    long total = HeaderSize(content) + content;
    // One zero byte is allocated beyond the encoding and is not counted in encodeLen.
    auto* der = static_cast<unsigned char*>(calloc(static_cast<size_t>(total) + 1, 1));
    if (!der) return QOR_ERR_MEMORY;
    unsigned char* p = PutHeader(der, kSequence, content);
    // The buffer was sized from the first pass, so each part must come out at its measured length;
    // otherwise the result is thrown away.
    if (EncodeSealInfo(&seal->sealInfo, p) != infoLen || EncodeSignInfo(&seal->signInfo, p + infoLen) != signLen) {
        free(der);
        return QOR_ERR_DER;
    }
    encode = der;
    encodeLen = static_cast<int32_t>(total);
    return QOR_OK;
} catch (...) {
    return QOR_ERR_MEMORY;
}

// The bytes remain the object's own, and the next Ses_Encode frees them, so a caller that needs
// them longer has to copy them.
unsigned char* C_QOR_Seal::Ses_GetEncode(long* len)
{
    if (len) *len = encode ? encodeLen : 0;
    return encode;
}

// Stores the bytes without parsing them; the record changes when Ses_Decode is called.
void C_QOR_Seal::Ses_SetEncode(unsigned char* der, long len) { qor::SetEncoding(encode, encodeLen, der, len); }

void C_QOR_Seal::Ses_SetEncodeBase64(unsigned char* text) { qor::SetEncodingBase64(encode, encodeLen, base64Text, text); }

unsigned char* C_QOR_Seal::Ses_GetEncodeBase64() { return qor::GetEncodingBase64(encode, encodeLen, base64Text); }

long C_QOR_Seal::Ses_Decode()
try {
    // The record is replaced before the encoding is even looked at, so values from setters are
    // lost whatever the outcome, and pointers from an earlier Ses_GetSealStruct are no longer
    // valid.
    Init();
    if (!seal) return QOR_ERR_MEMORY;
    if (!encode || encodeLen <= 0) return QOR_ERR_PARAM;

    Elem outer, info;
    bool infoFits = false;
    long avail = 0;
    if (!ReadOuterSequence(encode, encodeLen, outer, avail)) return QOR_ERR_DER;
    // The seal info header is read here as well as in DecodeSealInfo, because its total length
    // shows where the signature info begins.
    if (!ReadHeader(outer.content, avail, info, &infoFits)) return QOR_ERR_DER;

    long rc = DecodeSealInfo(&seal->sealInfo, avail, const_cast<unsigned char*>(outer.content));
    if (rc != QOR_OK) return rc;

    // No maker signature when the encoding ends with the seal info.
    Elem sign;
    // If the seal info claims more bytes than there are, its end lies outside the input, so
    // infoFits is tested before the offset is used. With 400 bytes available and a seal info of
    // 300, the signature info has the last 100.
    if (!infoFits || !ReadHeader(outer.content + info.total(), avail - info.total(), sign)) return QOR_OK;
    return DecodeSignInfo(&seal->signInfo, sign.total(), const_cast<unsigned char*>(sign.start));
} catch (...) {
    return QOR_ERR_MEMORY;
}

// Returns the live record, still owned by the object: changes made through it appear in the next
// Ses_Encode. Null when there is no record.
_tagSES_SEAL* C_QOR_Seal::Ses_GetSealStruct() { return seal; }

// Encodes the seal info anew from the record, so after a decode the bytes can differ from those
// received, for instance when certificates beyond the tenth were not kept.
// Ses_GetSealInfoDerFromAns1 gives the received bytes.
long C_QOR_Seal::Ses_GetSealInfoDerFromStruct(unsigned char* out, long* len)
try {
    if (!seal || !len) return QOR_ERR_PARAM;
    return MeasureAndWrite([&](unsigned char* o) { return EncodeSealInfo(&seal->sealInfo, o); }, out, len);
} catch (...) {
    return QOR_ERR_MEMORY;
}

// The seal info element exactly as held, so the bytes are those the maker signed.
long C_QOR_Seal::Ses_GetSealInfoDerFromAns1(unsigned char* out, long* len)
{
    // Reads the held encoding and not the record, so setters called since then have no effect on
    // the result.
    return qor::GetFirstInnerElement(encode, encodeLen, out, len);
}
