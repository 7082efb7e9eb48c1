// Buffer, DER element, code table and text helpers that every encoding class of the library is
// built on. Internal to the library: outside callers use the classes.
#pragma once

#include "sealcodec/QOR_Types.h"

#include <openssl/x509.h>

// ---- buffers ----------------------------------------------------------------------------------
SEALCODEC_API buffer_struct* BufferNew(long n);
SEALCODEC_API buffer_struct* BufferFree(buffer_struct* buffer);
SEALCODEC_API buffer_struct* BufferResize(buffer_struct* buffer, long n);
SEALCODEC_API buffer_struct* BufferCopy(buffer_struct* target, const buffer_struct* source);

// ---- single DER elements -----------------------------------------------------------------------
// Encoders: a null out only measures; the result is the length of the whole element, -1 when the
// value cannot be encoded, -3 when memory runs out (and -5 where a value is out of range).
// Decoders: read exactly one element from der (at most len bytes); 0, -1 for an unreadable
// header, a wrong tag or a length past len, -3; a null or empty input returns 0 unchanged.
SEALCODEC_API long EncodeInteger(long value, unsigned char* out);
SEALCODEC_API long DecodeInteger(const unsigned char* der, long len, long* value);
SEALCODEC_API long EncodeIntegerBytes(const buffer_struct* value, unsigned char* out);
SEALCODEC_API long DecodeIntegerBytes(const unsigned char* der, long len, buffer_struct** value);
SEALCODEC_API long EncodeBoolean(long value, unsigned char* out);
SEALCODEC_API long DecodeBoolean(const unsigned char* der, long len, long* value);
SEALCODEC_API long EncodeOctetString(const buffer_struct* value, unsigned char* out);
SEALCODEC_API long DecodeOctetString(const unsigned char* der, long len, buffer_struct** value);
SEALCODEC_API long EncodeIA5String(const buffer_struct* value, unsigned char* out);
SEALCODEC_API long DecodeIA5String(const unsigned char* der, long len, buffer_struct** value);
SEALCODEC_API long EncodeBitString(const buffer_struct* value, long unusedBits, unsigned char* out);
SEALCODEC_API long DecodeBitString(const unsigned char* der, long len, buffer_struct** value,
                                   long* unusedBits);
SEALCODEC_API long EncodeBitFlags(long flags, long bits, unsigned char* out);
SEALCODEC_API long DecodeBitFlags(const unsigned char* der, long len, long* flags, long* bits);
SEALCODEC_API long EncodeOidText(const buffer_struct* text, unsigned char* out);
SEALCODEC_API long DecodeOidText(const unsigned char* der, long len, buffer_struct** text);
SEALCODEC_API long EncodeSesTime(const _tagSES_DATETIME* time, unsigned char* out);
SEALCODEC_API long DecodeSesTime(const unsigned char* der, long len, _tagSES_DATETIME* time);
// form 2 writes GeneralizedTime, any other value UTCTime.
SEALCODEC_API long EncodeTime(const datetime_struct* time, long form, unsigned char* out);
SEALCODEC_API long DecodeTime(const unsigned char* der, long len, datetime_struct* time);

// ---- lower-level pieces -----------------------------------------------------------------------
constexpr int QOR_MAX_OID_ARCS = 12;
// arcs: 12 places, the unused ones -1. Writes the content bytes (out may be null to measure);
// returns the content length, -5 for no arcs, -1 for arcs that X.690 cannot express.
SEALCODEC_API long OidArcsToDer(const long* arcs, unsigned char* out);
// Content bytes to arcs (12 places, filled with -1 behind the last); the arc count, -5 for no
// input, -1 for a malformed content or more than 12 arcs.
SEALCODEC_API long DerToOidArcs(const unsigned char* content, long len, long* arcs);
// Dotted text of self-defined identifiers: digits build an arc, any other character starts the
// next one (an empty field is arc 0). Returns the arc count, -5 for no text, -1 for more than 12.
SEALCODEC_API long DottedTextToArcs(const buffer_struct* text, long* arcs);
// Arcs (count of them) to dotted text into *text; -1 for more than 12 arcs.
SEALCODEC_API long ArcsToDottedText(const long* arcs, long count, buffer_struct** text);
// Replaces the data of an OpenSSL string object (of whatever type it is) by a zero-terminated copy
// of the buffer; a null or empty buffer leaves it unchanged. 0, -3, -5.
SEALCODEC_API long SetAsn1String(ASN1_STRING* target, const buffer_struct* value);
SEALCODEC_API int TimeIsValid(const datetime_struct* time);

// ---- certificate code tables ------------------------------------------------------------------
constexpr long QOR_CODE_UNKNOWN = 255;
// Dotted identifier of an extension code usable for encoding, or null.
SEALCODEC_API const char* ExtensionOidFromCode(long code);
// Code of an extension identifier (255 unknown); for an unknown one *oidText, when given, gets
// the identifier as dotted text.
SEALCODEC_API long ExtensionCodeFromOid(const ASN1_OBJECT* oid, buffer_struct** oidText);
// Fill *ext (created when null) from the record; 0, -2 unknown code, -3, -5.
SEALCODEC_API long EncodeExtensionEntry(const certextension_struct* rec, X509_EXTENSION** ext);
SEALCODEC_API long DecodeExtensionEntry(X509_EXTENSION* ext, certextension_struct* rec);
// As DecodeExtensionEntry for a known identifier; an unknown one sets code 255 in rec and fills
// self instead.
SEALCODEC_API long DecodeExtensionEntryEx(X509_EXTENSION* ext, certextension_struct* rec,
                                          selfdefext_struct* self);
SEALCODEC_API long EncodeSelfDefExtEntry(const selfdefext_struct* rec, X509_EXTENSION** ext);
SEALCODEC_API long DecodeSelfDefExtEntry(X509_EXTENSION* ext, selfdefext_struct* rec);
SEALCODEC_API long SignAlgCodeFromOid(const ASN1_OBJECT* oid);
// Sets the identifier of the code with NULL parameters; 0, -2, -3, -5.
SEALCODEC_API long SignAlgToX509(long code, X509_ALGOR* alg);
SEALCODEC_API long AttributeCodeFromOid(const ASN1_OBJECT* oid);
// Code of the key's algorithm (255 unknown); *flag and *key (the BIT STRING content) when given.
SEALCODEC_API long PublicKeyAlgFromX509(const X509_PUBKEY* pub, long* flag, buffer_struct** key);
// Builds *pub (replacing what it held) from the code, the flag and signature algorithm code (for
// the 4096 family) and the key bytes; 0, -2, -3, -5.
SEALCODEC_API long PublicKeyAlgToX509(long code, long flag, long signAlg, const buffer_struct* key,
                                      X509_PUBKEY** pub);
// Creation and release of the extension records (release accepts null and returns null).
SEALCODEC_API certextension_struct* CertExtensionNew();
SEALCODEC_API certextension_struct* CertExtensionFree(certextension_struct* rec);
SEALCODEC_API selfdefext_struct* SelfDefExtNew();
SEALCODEC_API selfdefext_struct* SelfDefExtFree(selfdefext_struct* rec);

// ---- text -------------------------------------------------------------------------------------
// GBK (code page 936) and big-endian UCS-2. *outLen receives the byte count; 0 or -5.
SEALCODEC_API long GbkToUcs2Be(const char* text, unsigned char* out, long* outLen);
SEALCODEC_API long Ucs2BeToGbk(const unsigned char* ucs2, long len, unsigned char* out,
                               long* outLen);
// *outLen comes in as the capacity of out and receives the bytes written; 0, -1, -5.
SEALCODEC_API long Gb2312ToUtf8(const unsigned char* in, long len, unsigned char* out, long* outLen);
SEALCODEC_API long Utf8ToGb2312(const unsigned char* in, long len, unsigned char* out, long* outLen);
