/*
 * Converts a signature record to and from DER. The object holds two independent forms: the record
 * behind sealSign, which the setters fill, and the DER in encode with its Base64 text. Encode
 * builds the DER from the record, and Decode rebuilds the record from the DER. Neither form
 * follows the other by itself, so a setter called after Encode, or DER loaded without Decode,
 * leaves them different. The bytes to sign can be produced from either form.
 */
#include "sealcodec/C_QOR_SealSign.h"

#include "sealcodec/QOR_Der.h"
#include "sealcodec/QOR_Helpers.h"

#include <cstdlib>
#include <cstring>

using namespace qor::der;
using qor::AssignBytes;
using qor::AssignGivenBytes;
using qor::ReleaseBytes;

namespace {

// The one list of the record's owned buffers, shared by assignment and Exit. A new buffer_struct
// field must be added here, or it is neither copied nor released; k must lie in 0..kBufferCount -
// 1.
buffer_struct* Buffers(_tagDATA_SIGNATURE* s, int k)
{
    buffer_struct* all[] = {&s->signature, &s->toSign.dataHash, &s->toSign.propertyInfo,
                            &s->toSign.cert, &s->toSign.signatureAlgorithm, &s->toSign.eseal,
                            &s->toSign.timeStamp};
    return all[k];
}
// Must equal the number of entries in Buffers: a smaller value skips buffers, a larger one reads
// past the array.
constexpr int kBufferCount = 7;

}  // namespace

C_QOR_SealSign::C_QOR_SealSign() : encodeLen(0), encode(nullptr), base64Text(nullptr), sealSign(nullptr)
{
    Init();
}

C_QOR_SealSign::~C_QOR_SealSign()
{
    Exit();
    qor::ReleaseEncoding(encode, encodeLen, base64Text);
}

// Deep copy with no error result. If a buffer cannot be copied the whole record is dropped, so
// sealSign may be null afterwards and the setters then do nothing.
C_QOR_SealSign& C_QOR_SealSign::operator=(const C_QOR_SealSign& other)
try {
    // Without this check, Exit would free the very record that is about to be copied.
    if (this == &other) return *this;
    Exit();
    qor::ReleaseEncoding(encode, encodeLen, base64Text);
    if (other.sealSign) {
        sealSign = static_cast<_tagDATA_SIGNATURE*>(calloc(1, sizeof(_tagDATA_SIGNATURE)));
        if (sealSign) {
            sealSign->toSign.version = other.sealSign->toSign.version;
            sealSign->toSign.timeInfo = other.sealSign->toSign.timeInfo;
            bool ok = true;
            for (int k = 0; k < kBufferCount; ++k)
                ok = qor::CopyBytes(*Buffers(sealSign, k), *Buffers(other.sealSign, k)) && ok;
            if (!ok) Exit();
        }
    }
    // Runs whether or not a record was copied, since the encoding can exist without one.
    qor::CopyEncoding(encode, encodeLen, base64Text, other.encode, other.encodeLen, other.base64Text);
    return *this;
} catch (...) {
    return *this;
}

void C_QOR_SealSign::Init()
{
    Exit();
    sealSign = static_cast<_tagDATA_SIGNATURE*>(calloc(1, sizeof(_tagDATA_SIGNATURE)));
}

// Releases the buffers first, because their pointers live inside the record. The encoding is left
// alone on purpose: Decode calls Init, and so Exit, before it reads encode.
void C_QOR_SealSign::Exit()
{
    if (!sealSign) return;
    for (int k = 0; k < kBufferCount; ++k) ReleaseBytes(*Buffers(sealSign, k));
    free(sealSign);
    sealSign = nullptr;
}

void C_QOR_SealSign::CleanBuffer(buffer_struct* buffer)
{
    if (buffer) ReleaseBytes(*buffer);
}

// Forgets the storage without freeing it, so something else must own that memory.
void C_QOR_SealSign::CleanBufferEx(buffer_struct* buffer)
{
    if (buffer) *buffer = buffer_struct{0, nullptr};
}

void C_QOR_SealSign::SetSignData(unsigned char* d, long n) { if (sealSign) AssignGivenBytes(sealSign->signature, d, n); }
void C_QOR_SealSign::SetHash(unsigned char* d, long n) { if (sealSign) AssignGivenBytes(sealSign->toSign.dataHash, d, n); }
void C_QOR_SealSign::SetPropertyInfo(unsigned char* d, long n) { if (sealSign) AssignGivenBytes(sealSign->toSign.propertyInfo, d, n); }
void C_QOR_SealSign::SetSignCert(unsigned char* d, long n) { if (sealSign) AssignGivenBytes(sealSign->toSign.cert, d, n); }
void C_QOR_SealSign::SetSignAlgo(unsigned char* d, long n) { if (sealSign) AssignGivenBytes(sealSign->toSign.signatureAlgorithm, d, n); }
// Expects a complete DER element, tag and length included, because EncodeSignInfo inserts these
// bytes without wrapping them.
void C_QOR_SealSign::SetSealObject(unsigned char* d, long n) { if (sealSign) AssignGivenBytes(sealSign->toSign.eseal, d, n); }
void C_QOR_SealSign::SetTimeStamp(unsigned char* d, long n) { if (sealSign) AssignGivenBytes(sealSign->toSign.timeStamp, d, n); }

void C_QOR_SealSign::SetVerison(int version)
{
    if (sealSign) sealSign->toSign.version = version;
}

void C_QOR_SealSign::SetCreateTime(_tagSES_DATETIME* t)
{
    if (sealSign && t) sealSign->toSign.timeInfo = *t;
}

// TBS_Sign: version, the seal's DER unchanged, signing time, hash, property, certificate and
// algorithm. The time stamp is not part of it (see Encode).
long C_QOR_SealSign::EncodeSignInfo(_tagDATA_SIGNINFO* info, unsigned char* out)
try {
    // The seal is mandatory: it is inserted raw, so an empty one would silently drop an element
    // and shift those after it.
    if (!info || !info->eseal.data || info->eseal.len <= 0) return QOR_ERR_DER;
    Out c;
    long rc;
    if (Append(c, [&](unsigned char* o) { return EncodeInteger(info->version, o); }) < 0) return QOR_ERR_DER;
    c.insert(c.end(), info->eseal.data, info->eseal.data + info->eseal.len);
    if ((rc = Append(c, [&](unsigned char* o) { return EncodeSesTime(&info->timeInfo, o); })) < 0) return rc;
    if (Append(c, [&](unsigned char* o) { return EncodeBitString(&info->dataHash, 0, o); }) < 0 ||
        Append(c, [&](unsigned char* o) { return EncodeIA5String(&info->propertyInfo, o); }) < 0 ||
        Append(c, [&](unsigned char* o) { return EncodeOctetString(&info->cert, o); }) < 0 ||
        Append(c, [&](unsigned char* o) { return EncodeOidText(&info->signatureAlgorithm, o); }) < 0)
        return QOR_ERR_DER;
    return Emit(Wrap(kSequence, c), out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

// Fills the record in element order and stops at the first failure, leaving the fields already
// read in place. Elements after the algorithm are not looked at.
long C_QOR_SealSign::DecodeSignInfo(_tagDATA_SIGNINFO* info, long len, unsigned char* der)
{
    if (!info || !der || len <= 0) return QOR_ERR_PARAM;
    Elem e, version, seal, time, hash, property, cert, alg;
    if (!ReadHeader(der, len, e) || e.tag != kSequence) return QOR_ERR_DER;
    Reader r(e.content, e.contentLen);
    long v = 0;
    if (!r.next(kInteger, version) || DecodeInteger(version.start, version.total(), &v) != QOR_OK)
        return QOR_ERR_DER;
    info->version = static_cast<int32_t>(v);
    if (!r.next(seal)) return QOR_ERR_DER;
    // Keeps the seal's tag and length, unlike the certificate below, whose header
    // EncodeOctetString adds again.
    if (!AssignBytes(info->eseal, seal.start, seal.total())) return QOR_ERR_MEMORY;
    // A signing time of another type is not taken; the hash step then meets it.
    if (r.next(kUtcTime, time) && DecodeSesTime(time.start, time.total(), &info->timeInfo) != QOR_OK)
        return QOR_ERR_DER;
    // The first content octet of a BIT STRING counts its unused bits and is skipped: a 32-byte
    // hash arrives with contentLen 33 and 32 bytes are stored. The check keeps the length from
    // going negative.
    if (!r.next(kBitString, hash) || hash.contentLen < 1) return QOR_ERR_DER;
    if (!AssignBytes(info->dataHash, hash.content + 1, hash.contentLen - 1)) return QOR_ERR_MEMORY;
    if (!r.next(kIa5String, property)) return QOR_ERR_DER;
    if (!AssignBytes(info->propertyInfo, property.content, property.contentLen)) return QOR_ERR_MEMORY;
    if (!r.next(kOctetString, cert)) return QOR_ERR_DER;
    if (!AssignBytes(info->cert, cert.content, cert.contentLen)) return QOR_ERR_MEMORY;
    if (!r.next(kOid, alg)) return QOR_ERR_DER;
    buffer_struct* text = nullptr;
    long rc = DecodeOidText(alg.start, alg.total(), &text);
    // A null text counts as a DER error even when the call reports success.
    if (rc != QOR_OK || !text) {
        BufferFree(text);
        return rc == QOR_ERR_MEMORY ? rc : QOR_ERR_DER;
    }
    // The record takes over text here, so it is not freed afterwards.
    qor::TakeBuffer(info->signatureAlgorithm, text);
    return QOR_OK;
}

// SES_Signature ::= SEQUENCE { TBS_Sign, signature BIT STRING, timeStamp [0] EXPLICIT BIT STRING
// OPTIONAL }. The time stamp trails the signature, so the bytes to sign are the same with or
// without it and a signature without one keeps its plain two-element form.
long C_QOR_SealSign::Encode()
try {
    if (!sealSign) return QOR_ERR_PARAM;
    // The old DER goes before the new one is built, so after a failed Encode GetEncode returns
    // null and length 0.
    free(encode);
    encode = nullptr;
    encodeLen = 0;
    Out c;
    long rc = Append(c, [&](unsigned char* o) { return EncodeSignInfo(&sealSign->toSign, o); });
    // Only a parameter error keeps its code; other negative results become QOR_ERR_DER.
    if (rc < 0) return rc == QOR_ERR_PARAM ? rc : QOR_ERR_DER;
    if (Append(c, [&](unsigned char* o) { return EncodeBitString(&sealSign->signature, 0, o); }) < 0)
        return QOR_ERR_DER;
    const buffer_struct& ts = sealSign->toSign.timeStamp;
    // An empty time stamp leaves out the whole [0] element. A 64-byte one gives a BIT STRING of 67
    // bytes (2 header, 1 unused-bits octet, 64 data) and 69 with the [0] header.
    if (ts.data && ts.len > 0) {
        Out stamp;
        if (Append(stamp, [&](unsigned char* o) { return EncodeBitString(&ts, 0, o); }) < 0) return QOR_ERR_DER;
        Out tagged = Wrap(kContext0, stamp);
        c.insert(c.end(), tagged.begin(), tagged.end());
    }
    Out whole = Wrap(kSequence, c);
    // The extra byte leaves a zero after the DER; encodeLen does not count it.
    auto* der = static_cast<unsigned char*>(calloc(whole.size() + 1, 1));
    if (!der) return QOR_ERR_MEMORY;
    memcpy(der, whole.data(), whole.size());
    encode = der;
    encodeLen = static_cast<int32_t>(whole.size());
    return QOR_OK;
} catch (...) {
    return QOR_ERR_MEMORY;
}

// Returns the object's own buffer, which the next Encode frees.
unsigned char* C_QOR_SealSign::GetEncode(long* len)
{
    if (len) *len = encode ? encodeLen : 0;
    return encode;
}

void C_QOR_SealSign::SetEncode(unsigned char* der, long len) { qor::SetEncoding(encode, encodeLen, der, len); }

void C_QOR_SealSign::SetEncodeBase64(unsigned char* text) { qor::SetEncodingBase64(encode, encodeLen, base64Text, text); }

unsigned char* C_QOR_SealSign::GetEncodeBase64() { return qor::GetEncodingBase64(encode, encodeLen, base64Text); }

// Replaces the record even when decoding then fails, so pointers from GetSealSignStruct do not
// survive this call. After an error the record may be partly filled.
long C_QOR_SealSign::Decode()
{
    Init();
    if (!sealSign) return QOR_ERR_MEMORY;
    if (!encode || encodeLen <= 0) return QOR_ERR_PARAM;
    Elem outer, tbs, sig, stamp;
    long avail = 0;
    if (!ReadOuterSequence(encode, encodeLen, outer, avail)) return QOR_ERR_DER;
    Reader r(outer.content, avail);
    if (!r.next(tbs)) return QOR_OK;  // empty: the fresh record
    long rc = DecodeSignInfo(&sealSign->toSign, tbs.total(), const_cast<unsigned char*>(tbs.start));
    if (rc != QOR_OK) return rc;
    // Once a TBS_Sign is present, the signature is required.
    if (!r.next(kBitString, sig) || sig.contentLen < 1) return QOR_ERR_DER;
    if (!AssignBytes(sealSign->signature, sig.content + 1, sig.contentLen - 1)) return QOR_ERR_MEMORY;
    // Optional, but when [0] is present it must hold a BIT STRING. The stamp is stored in toSign
    // although it lies outside the signed bytes.
    if (r.next(kContext0, stamp)) {
        Reader inner(stamp.content, stamp.contentLen);
        Elem bits;
        if (!inner.next(kBitString, bits) || bits.contentLen < 1) return QOR_ERR_DER;
        if (!AssignBytes(sealSign->toSign.timeStamp, bits.content + 1, bits.contentLen - 1))
            return QOR_ERR_MEMORY;
    }
    return QOR_OK;
}

_tagDATA_SIGNATURE* C_QOR_SealSign::GetSealSignStruct() { return sealSign; }

// Encodes the current record and needs no earlier Encode. After Decode this is a re-encoding, with
// the time rebuilt from timeInfo, not a copy of the held bytes.
long C_QOR_SealSign::GetSignDerFromStruct(unsigned char* out, long* len)
try {
    if (!sealSign || !len) return QOR_ERR_PARAM;
    return MeasureAndWrite([&](unsigned char* o) { return EncodeSignInfo(&sealSign->toSign, o); }, out, len);
} catch (...) {
    return QOR_ERR_MEMORY;
}

// TBS_Sign exactly as held, so a verifier gets the bytes that were signed.
long C_QOR_SealSign::GetSignDerFromAns1(unsigned char* out, long* len)
{
    return qor::GetFirstInnerElement(encode, encodeLen, out, len);
}
