// Creation, copying and release of the records that the certificate classes own, and the pieces
// of DER that several of those classes write and read. Internal to the library.
#pragma once

#include "sealcodec/QOR_CertTypes.h"
#include "sealcodec/QOR_Der.h"
#include "sealcodec/QOR_Helpers.h"

#include <new>

// ---- buffers held by the classes --------------------------------------------------------------
// A separate copy of a buffer (null for null; an empty buffer stays empty).
SEALCODEC_API buffer_struct* BufferDup(const buffer_struct* source);
// Byte setter of the classes: the bytes of v go into *field through BufferCopy; a null v or one
// without bytes leaves the field. 0, or -3 (the field is then empty).
SEALCODEC_API long BufferSetField(buffer_struct** field, const buffer_struct* v);
// Replaces *field by a fresh copy of n bytes (n may be 0); 0 or -3.
SEALCODEC_API long BufferSetBytes(buffer_struct** field, const unsigned char* data, long n);

// ---- serial numbers ---------------------------------------------------------------------------
// A serial number is held as its magnitude bytes (written with a 0x00 in front when the first
// byte is 0x80 or above). A negative INTEGER read from DER has no magnitude form: its content
// bytes are held as read, the holder keeps asRead set, and they are written back unchanged, so
// that the serial names the same certificate. Setting a serial clears asRead.
long EncodeSerial(const buffer_struct* value, bool asRead, unsigned char* out);
long DecodeSerial(const unsigned char* der, long len, buffer_struct** value, bool* asRead);

// ---- records ----------------------------------------------------------------------------------
SEALCODEC_API datetime_struct* DateTimeDup(const datetime_struct* source);
SEALCODEC_API validity_struct* ValidityDup(const validity_struct* source);
// Key records. A public key (bytes column) of the code with a copy of the value bytes.
SEALCODEC_API key_struct* KeyNew(long code);
SEALCODEC_API key_struct* KeyFree(key_struct* key);
// 1 when the code keeps its value as bytes, 2 as an integer, 0 when it is outside both columns.
SEALCODEC_API int KeyValueKind(long code);
// A copy of any key of a known code (bytes copied, integer taken over); null otherwise.
SEALCODEC_API key_struct* KeyDup(const key_struct* source);
// The public key's algorithm parameters as read from a certificate or request (the named curve
// of an EC key, the domain of a DSA key), kept in the record's reserved block so that encoding
// writes them again: the DER of the parameters element, or none when the element was absent.
// Without such a block the key is written with NULL parameters. false when memory runs out.
bool KeySetParams(key_struct* key, const unsigned char* der, long len, bool absent);
// Whether the record carries parameters read with it; *der and *len name them (len 0: absent).
bool KeyGetParams(const key_struct* key, const unsigned char** der, long* len);
SEALCODEC_API certextension_struct* CertExtensionDup(const certextension_struct* source);
SEALCODEC_API selfdefext_struct* SelfDefExtDup(const selfdefext_struct* source);
SEALCODEC_API dnrecord_struct* DnRecordNew();
SEALCODEC_API dnrecord_struct* DnRecordFree(dnrecord_struct* record);
SEALCODEC_API dnrecord_struct* DnRecordDup(const dnrecord_struct* source);
SEALCODEC_API distpointname_struct* DistPointNameNew();
SEALCODEC_API distpointname_struct* DistPointNameFree(distpointname_struct* name);
SEALCODEC_API distpointname_struct* DistPointNameDup(const distpointname_struct* source);
SEALCODEC_API attribute_struct* AttributeNew();
SEALCODEC_API attribute_struct* AttributeFree(attribute_struct* attr);

// ---- extension identifiers --------------------------------------------------------------------
// Identifier written for an extension code. Beside the table's encodable codes, code 49 is
// written with the identifier it was decoded from, so a decoded certificate keeps it.
SEALCODEC_API const char* ExtensionOidForWriting(long code);

namespace qor {

// Runs a member's body; running out of memory inside it gives the failure code instead of an
// exception crossing the library's interface.
template <typename F>
long NoThrow(F body, long failure = QOR_ERR_MEMORY)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return failure;
    }
}

using der::Elem;
using der::Out;

// Parses the buffer as the DER of a Name and appends it as written again; -5 for no bytes, -1
// when it is not a Name, -3.
long AppendName(const buffer_struct* name, Out& out);
// The Name element (header included) read and written again into *target; -1, -3.
long NameToBuffer(const Elem& e, buffer_struct** target);
// AlgorithmIdentifier of a signature algorithm code with NULL parameters; -2, -3.
long AppendSignAlg(long code, Out& out);
long SignAlgFromElem(const Elem& e, long* code);
// SubjectPublicKeyInfo of a key record; -2 for a code outside 1, 4, 1024, 4096, -5, -3.
long AppendPublicKey(const key_struct* key, long flag, long signAlg, Out& out);
// The key of a SubjectPublicKeyInfo element into a new record (code, flag and value bytes).
long PublicKeyFromElem(const Elem& e, key_struct** key, long* flag);
// A certificate or CRL time: UTCTime for the years 1950 to 2049, GeneralizedTime for the others
// (two year digits cannot carry them); -5 for an invalid record.
long AppendCertTime(const datetime_struct* t, Out& out);
// One Extension from a record (identifier of ExtensionOidForWriting) or a self-defined record.
long AppendExtension(const certextension_struct* rec, Out& out);
long AppendSelfDefExtension(const selfdefext_struct* rec, Out& out);
// Parses one Extension element; the caller frees *ext.
long ExtensionFromElem(const Elem& e, X509_EXTENSION** ext);
// One Extension element of a known identifier straight into a record (code, flag, value), read
// with the library's own DER reader; *known is false for an identifier outside the table, whose
// record is then left for the caller to fill. -1 when the element is not an Extension.
long KnownExtensionFromElem(const Elem& e, certextension_struct* rec, bool* known);
// The parts of one Extension element as views: the table's code (QOR_CODE_UNKNOWN outside it),
// the critical flag and the OCTET STRING; -1 when the element is not an Extension.
long ExtensionPartsFromElem(const Elem& e, long* code, bool* critical, Elem* value);

// Identifiers read from their DER content (the bytes after tag and length).
bool ValidOidDer(const unsigned char* content, long len);
bool OidTextFromDer(const unsigned char* content, long len, char* text, int cap);
long ExtensionCodeFromDer(const unsigned char* oid, long len);
long SignAlgCodeFromDer(const unsigned char* oid, long len);
// As PublicKeyAlgFromX509, from the algorithm identifier and the key bits of the element.
long PublicKeyAlgFromDer(const unsigned char* oid, long oidLen, const unsigned char* bytes, int len, long* flag,
                         buffer_struct** key);
// Appends the output of a size-then-write encoder or of a class's Encode.
template <typename T>
long AppendEncoded(T& object, Out& out)
{
    return der::Append(out, [&](unsigned char* p) { return object.Encode(p); });
}
// Appends raw bytes.
inline void AppendBytes(Out& out, const unsigned char* p, long n)
{
    if (p && n > 0) out.insert(out.end(), p, p + n);
}
// The content of an element wrapped in a header of the tag, appended.
inline void AppendWrapped(Out& out, unsigned char tag, const Out& content)
{
    Out w = der::Wrap(tag, content);
    out.insert(out.end(), w.begin(), w.end());
}

// Attribute table of the ten-slot record (and of the DN text).
struct DnAttribute {
    const char* key;                  // written to text: "C", "S", ...
    const unsigned char* oid;         // DER content of the identifier
    int oidLen;
    int compareLen;                   // bytes compared when recognising (3, or 9 for E)
};
// Index 0..6 for C, ST, L, O, OU, CN, E; -1 for an identifier outside the table.
int DnAttributeIndex(const unsigned char* oid, long oidLen);
const DnAttribute& DnAttributeAt(int index);
// The slot pointer of a record for slot 0..9 (C, ST, L, O, OU1..OU4, CN, E).
nameofdn_struct** DnSlot(dnrecord_struct* record, int slot);
// The attribute index of slot 0..9.
int DnSlotAttribute(int slot);

// One AttributeTypeAndValue of a record slot, with the string type of the printable test (or
// 04 00 for a slot of type 2).
void AppendDnSlotAttribute(int slot, const nameofdn_struct* value, Out& out);
// Puts one AttributeTypeAndValue (SEQUENCE element) into its slot of the record: OU into the
// first free OU slot, others overwrite; a BMPString leaves a new slot empty. -1 for a malformed
// element, -3; identifiers outside the table are skipped.
long DnRecordTakeAttribute(dnrecord_struct* record, const Elem& atv);

}  // namespace qor
