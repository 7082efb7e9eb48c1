// CryptoAPI of the platform layer: providers, keys, hashes, signatures, key blobs, Base64 and
// object coding; certificates, stores and messages in the last section.
// Values, structure layouts and byte orders are those of the documented Windows interface; blobs
// are packed little-endian and handles are pointer-sized.
#pragma once

#include <windows.h>

#include <cstdint>

#ifndef WINAPI
#define WINAPI
#endif

// ---------------------------------------------------------------------------------------------
// Providers, keys, hashes, signatures and key blobs
// ---------------------------------------------------------------------------------------------

typedef unsigned int ALG_ID;
// These four handle types are one and the same integer type to the compiler, so passing a hash
// handle where a key handle is expected compiles without a word, and functions cannot be
// overloaded on them.
typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef ULONG_PTR HCRYPTPROV_LEGACY;

// Algorithm classes, types and sub-ids; an ALG_ID is class | type | sub-id.
#define GET_ALG_CLASS(x) ((x) & (7 << 13))
// The mask is bits 9 to 12 (0x1E00). CALG_AES_128, 0x660e, splits into class 0x6000 (data
// encryption), type 0x0600 (block) and sub-id 14.
#define GET_ALG_TYPE(x) ((x) & (15 << 9))
#define GET_ALG_SID(x) ((x) & (511))

// The GET_ALG_* macros mask without shifting, so their results compare directly with these already
// shifted constants: GET_ALG_CLASS(CALG_SHA_256) is 0x8000, which is ALG_CLASS_HASH, not 4.
#define ALG_CLASS_ANY (0)
#define ALG_CLASS_SIGNATURE (1 << 13)
#define ALG_CLASS_MSG_ENCRYPT (2 << 13)
#define ALG_CLASS_DATA_ENCRYPT (3 << 13)
#define ALG_CLASS_HASH (4 << 13)
#define ALG_CLASS_KEY_EXCHANGE (5 << 13)
// Equal to the mask of GET_ALG_CLASS (0xE000), with the three class bits set.
#define ALG_CLASS_ALL (7 << 13)

// Zero, so it cannot be tested with a bitwise AND. The hash ids below carry this type: CALG_SHA1
// is ALG_CLASS_HASH plus sub-id 4 and nothing in between.
#define ALG_TYPE_ANY (0)
#define ALG_TYPE_DSS (1 << 9)
#define ALG_TYPE_RSA (2 << 9)
#define ALG_TYPE_BLOCK (3 << 9)
#define ALG_TYPE_STREAM (4 << 9)

#define CALG_MD2 0x00008001
#define CALG_MD4 0x00008002
#define CALG_MD5 0x00008003
#define CALG_SHA 0x00008004
// Same value as CALG_SHA, so a switch that has both as case labels does not compile.
#define CALG_SHA1 0x00008004
#define CALG_MAC 0x00008005
#define CALG_SSL3_SHAMD5 0x00008008
#define CALG_HMAC 0x00008009
#define CALG_SHA_256 0x0000800c
#define CALG_SHA_384 0x0000800d
#define CALG_SHA_512 0x0000800e
#define CALG_RSA_SIGN 0x00002400
// Differs from CALG_RSA_SIGN in the class bits alone (5 << 13 against 1 << 13). Both have type
// ALG_TYPE_RSA and sub-id 0, so GET_ALG_TYPE recognises an RSA key of either use.
#define CALG_RSA_KEYX 0x0000a400
#define CALG_DES 0x00006601
#define CALG_RC2 0x00006602
#define CALG_3DES 0x00006603
#define CALG_3DES_112 0x00006609
#define CALG_AES_128 0x0000660e
#define CALG_AES_192 0x0000660f
#define CALG_AES_256 0x00006610
// Sub-id 17, which names AES without a key size; the three ids before it each fix one. Code that
// derives a key length from the id has to treat this one separately.
#define CALG_AES 0x00006611
#define CALG_RC4 0x00006801

// Provider types and the platform's software provider names.
#define PROV_RSA_FULL 1
#define PROV_RSA_SIG 2
#define PROV_DSS 3
#define PROV_FORTEZZA 4
#define PROV_MS_EXCHANGE 5
#define PROV_SSL 6
#define PROV_RSA_SCHANNEL 12
#define PROV_DSS_DH 13
#define PROV_DH_SCHANNEL 18
#define PROV_RSA_AES 24

#define MS_DEF_PROV_A "Microsoft Base Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_STRONG_PROV_A "Microsoft Strong Cryptographic Provider"
// The names without a suffix are the narrow strings whatever the build's character set, so they
// suit CryptAcquireContextA; a call to CryptAcquireContextW needs a wide literal of its own.
#define MS_DEF_PROV MS_DEF_PROV_A
#define MS_ENHANCED_PROV MS_ENHANCED_PROV_A
#define MS_STRONG_PROV MS_STRONG_PROV_A

// CryptAcquireContext flags.
#define CRYPT_VERIFYCONTEXT 0xF0000000
// From here to CRYPT_SILENT each flag is one bit and they combine by OR. CRYPT_VERIFYCONTEXT fills
// the top four bits instead, so test it as (flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT; a
// plain non-zero test would accept one stray high bit.
#define CRYPT_NEWKEYSET 0x00000008
#define CRYPT_DELETEKEYSET 0x00000010
#define CRYPT_MACHINE_KEYSET 0x00000020
#define CRYPT_SILENT 0x00000040

// CryptGetDefaultProvider flags.
#define CRYPT_MACHINE_DEFAULT 0x00000001
#define CRYPT_USER_DEFAULT 0x00000002
#define CRYPT_DELETE_DEFAULT 0x00000004

// CryptGenKey / CryptImportKey flags; a key length in bits may travel in the upper 16 bits.
#define CRYPT_EXPORTABLE 0x00000001
// Flag values are reused between functions: CRYPT_UPDATE_KEY here is 0x08 like CRYPT_NEWKEYSET,
// and CRYPT_PREGEN is 0x40 like CRYPT_SILENT. A flag has its meaning only together with the
// function that it is passed to.
#define CRYPT_USER_PROTECTED 0x00000002
#define CRYPT_CREATE_SALT 0x00000004
#define CRYPT_UPDATE_KEY 0x00000008
#define CRYPT_NO_SALT 0x00000010
#define CRYPT_PREGEN 0x00000040
#define CRYPT_ARCHIVABLE 0x00004000
// A length rather than a flag: 1024 << 16 is 0x04000000. In the same way an exportable 2048-bit
// key is (2048 << 16) | CRYPT_EXPORTABLE, 0x08000001. The flags above stay below bit 16, so the
// two halves do not collide.
#define RSA1024BIT_KEY 0x04000000

// Key pairs of a container (dwKeySpec).
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2

// Provider parameters.
#define PP_ENUMALGS 1
#define PP_ENUMCONTAINERS 2
#define PP_IMPTYPE 3
#define PP_NAME 4
#define PP_VERSION 5
#define PP_CONTAINER 6
#define PP_CHANGE_PASSWORD 7
#define PP_KEYSET_SEC_DESCR 8
#define PP_CERTCHAIN 9
#define PP_KEY_TYPE_SUBTYPE 10
#define PP_PROVTYPE 16
#define PP_KEYSTORAGE 17
#define PP_APPLI_CERT 18
#define PP_SYM_KEYSIZE 19
#define PP_SESSION_KEYSIZE 20
#define PP_UI_PROMPT 21
// Takes the larger PROV_ENUMALGS_EX record, while PP_ENUMALGS takes PROV_ENUMALGS. A buffer sized
// for the short record (32 bytes) cannot hold the long one (88 bytes).
#define PP_ENUMALGS_EX 22
#define PP_ENUMMANDROOTS 25
#define PP_ENUMELECTROOTS 26
#define PP_KEYSET_TYPE 27
// The three PIN parameters have the same numbers, 31 to 33, as KP_ADMIN_PIN, KP_KEYEXCHANGE_PIN
// and KP_SIGNATURE_PIN, so a PP_ value given to a key function by mistake still looks valid there.
#define PP_ADMIN_PIN 31
#define PP_KEYEXCHANGE_PIN 32
#define PP_SIGNATURE_PIN 33
#define PP_SIG_KEYSIZE_INC 34
#define PP_KEYX_KEYSIZE_INC 35
#define PP_UNIQUE_CONTAINER 36
#define PP_SGC_INFO 37
#define PP_USE_HARDWARE_RNG 38
#define PP_KEYSPEC 39
#define PP_ENUMEX_SIGNING_PROT 40

// Passed as dwFlags with the enumerating parameters. CryptGetProvParam has no index argument, so
// the position in the list is kept behind the provider handle, and two loops over one handle would
// disturb each other. CryptEnumProvidersA differs: there the caller holds the index.
#define CRYPT_FIRST 1
#define CRYPT_NEXT 2
#define CRYPT_SGC_ENUM 4

#define CRYPT_IMPL_HARDWARE 1
#define CRYPT_IMPL_SOFTWARE 2
// The sum of the hardware and software values. CRYPT_IMPL_REMOVABLE is a further bit on top, so a
// mixed implementation with a removable part reads as 3 | 8 = 11, and an equality test against
// CRYPT_IMPL_MIXED misses it.
#define CRYPT_IMPL_MIXED 3
#define CRYPT_IMPL_UNKNOWN 4
#define CRYPT_IMPL_REMOVABLE 8

#define CRYPT_SEC_DESCR 0x00000001
#define CRYPT_PSTORE 0x00000002
#define CRYPT_UI_PROMPT 0x00000004

// Bits of dwProtocols in PROV_ENUMALGS_EX, combined by OR: an algorithm offered for SSL3 and TLS1
// has 0x000C.
#define CRYPT_FLAG_PCT1 0x0001
#define CRYPT_FLAG_SSL2 0x0002
#define CRYPT_FLAG_SSL3 0x0004
#define CRYPT_FLAG_TLS1 0x0008
#define CRYPT_FLAG_IPSEC 0x0010
#define CRYPT_FLAG_SIGNING 0x0020

#pragma pack(push, 1)
// One PP_ENUMALGS record (32 bytes).
typedef struct _PROV_ENUMALGS {
    ALG_ID aiAlgid;
    DWORD dwBitLen;
    DWORD dwNameLen;
    // A fixed field inside the record, not a pointer: 19 characters at most when a terminator is
    // to fit.
    CHAR szName[20];
} PROV_ENUMALGS;

// One PP_ENUMALGS_EX record (88 bytes).
typedef struct _PROV_ENUMALGS_EX {
    ALG_ID aiAlgid;
    DWORD dwDefaultLen;
    DWORD dwMinLen;
    DWORD dwMaxLen;
    DWORD dwProtocols;
    DWORD dwNameLen;
    CHAR szName[20];
    // At offset 44, after six 4-byte fields and the 20-byte name. The 40-byte long name follows at
    // 48 and ends the record at 88.
    DWORD dwLongNameLen;
    CHAR szLongName[40];
} PROV_ENUMALGS_EX;
#pragma pack(pop)
// These sizes hold only while DWORD is 4 bytes. With an 8-byte DWORD the first record would be 4 +
// 8 + 8 + 20 = 40 bytes, and the build stops here instead of callers reading fields at wrong
// offsets.
static_assert(sizeof(PROV_ENUMALGS) == 32, "PROV_ENUMALGS layout");
static_assert(sizeof(PROV_ENUMALGS_EX) == 88, "PROV_ENUMALGS_EX layout");

// Key parameters.
#define KP_IV 1
#define KP_SALT 2
#define KP_PADDING 3
#define KP_MODE 4
#define KP_MODE_BITS 5
#define KP_PERMISSIONS 6
#define KP_ALGID 7
#define KP_BLOCKLEN 8
#define KP_KEYLEN 9
#define KP_SALT_EX 10
#define KP_P 11
#define KP_G 12
#define KP_Q 13
#define KP_X 14
#define KP_Y 15
#define KP_EFFECTIVE_KEYLEN 19
#define KP_CERTIFICATE 26
#define KP_PUB_EX_LEN 28
#define KP_PUB_EX_VAL 29
#define KP_KEYVAL 30
#define KP_ADMIN_PIN 31
#define KP_KEYEXCHANGE_PIN 32
#define KP_SIGNATURE_PIN 33

// Values for KP_PADDING. Like the CRYPT_MODE_* values for KP_MODE below, they are plain numbers to
// compare for equality, not bits to combine.
#define PKCS5_PADDING 1
#define RANDOM_PADDING 2
#define ZERO_PADDING 3

#define CRYPT_MODE_CBC 1
#define CRYPT_MODE_ECB 2
#define CRYPT_MODE_OFB 3
#define CRYPT_MODE_CFB 4
#define CRYPT_MODE_CTS 5

#define CRYPT_ENCRYPT 0x0001
#define CRYPT_DECRYPT 0x0002
// A permission bit of a key, as used with KP_PERMISSIONS; not to be confused with CRYPT_EXPORTABLE
// (0x0001), which is a flag for creating or importing a key and has the value of CRYPT_ENCRYPT
// here.
#define CRYPT_EXPORT 0x0004
#define CRYPT_READ 0x0008
#define CRYPT_WRITE 0x0010
#define CRYPT_MAC 0x0020
#define CRYPT_EXPORT_KEY 0x0040
#define CRYPT_IMPORT_KEY 0x0080

// Hash parameters.
#define HP_ALGID 0x0001
#define HP_HASHVAL 0x0002
#define HP_HASHSIZE 0x0004
// The HP_ values look like bits but are plain numbers: 5 is also HP_ALGID | HP_HASHSIZE, so they
// must be compared for equality.
#define HP_HMAC_INFO 0x0005

// CryptSignHash / CryptVerifySignature flags.
#define CRYPT_NOHASHOID 0x00000001
// Leaves the hash algorithm's identifier out of the padded block that is signed, so a signature
// made with this flag verifies only when the verifier passes it too.
#define CRYPT_TYPE2_FORMAT 0x00000002
#define CRYPT_X931_FORMAT 0x00000004

// Key blobs.
#define SIMPLEBLOB 0x1
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define PLAINTEXTKEYBLOB 0x8
#define OPAQUEKEYBLOB 0x9
#define PUBLICKEYBLOBEX 0xA
#define CUR_BLOB_VERSION 2

#pragma pack(push, 1)
// Header of every key blob (8 bytes): blob type, version 2, reserved 0, key algorithm.
typedef struct _PUBLICKEYSTRUC {
    // For a CALG_RSA_SIGN public key the eight bytes are 06 02 00 00 00 24 00 00: type, version,
    // two reserved bytes, then 0x00002400 least significant byte first.
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

// RSA part of a key blob: "RSA1" (public) or "RSA2" (private), modulus bits, public exponent.
// The numbers that follow are least significant byte first.
typedef struct _RSAPUBKEY {
    // Directly after the BLOBHEADER, at offset 8 of the blob. It must agree with bType: RSA1 goes
    // with PUBLICKEYBLOB and RSA2 with PRIVATEKEYBLOB.
    DWORD magic;
    // Counts bits, while the modulus that follows takes bitlen / 8 bytes. A 2048-bit public key
    // blob is therefore 8 + 12 + 256 = 276 bytes long.
    DWORD bitlen;
    // Four bytes wide, so a larger public exponent has no representation in this blob. 65537 is
    // stored as 01 00 01 00.
    DWORD pubexp;
} RSAPUBKEY;
#pragma pack(pop)
static_assert(sizeof(BLOBHEADER) == 8, "BLOBHEADER layout");
static_assert(sizeof(RSAPUBKEY) == 12, "RSAPUBKEY layout");

// Stored least significant byte first, 0x31415352 becomes 52 53 41 31, which reads as the text in
// the blob. The private magic differs in the last stored byte alone.
#define RSA1_MAGIC 0x31415352u  // "RSA1"
#define RSA2_MAGIC 0x32415352u  // "RSA2"

// Data blobs shared by the whole interface.
typedef struct _CRYPTOAPI_BLOB {
    // One structure under many names: the compiler does not tell a CERT_NAME_BLOB from a
    // CRYPT_INTEGER_BLOB, so the name at the point of use is the sole hint at the content.
    DWORD cbData;
    // A bare pointer: copying the structure copies no bytes and nothing is released with it. The
    // packing has ended above, so with 8-byte pointers this field is at offset 8 and the structure
    // takes 16 bytes; it is an in-memory form, not one to write out.
    BYTE* pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_UINT_BLOB, *PCRYPT_UINT_BLOB, CRYPT_OBJID_BLOB,
    *PCRYPT_OBJID_BLOB, CERT_NAME_BLOB, *PCERT_NAME_BLOB, CERT_RDN_VALUE_BLOB, *PCERT_RDN_VALUE_BLOB,
    CERT_BLOB, *PCERT_BLOB, CRL_BLOB, *PCRL_BLOB, DATA_BLOB, *PDATA_BLOB, CRYPT_DATA_BLOB,
    *PCRYPT_DATA_BLOB, CRYPT_HASH_BLOB, *PCRYPT_HASH_BLOB, CRYPT_DIGEST_BLOB, *PCRYPT_DIGEST_BLOB,
    CRYPT_DER_BLOB, *PCRYPT_DER_BLOB, CRYPT_ATTR_BLOB, *PCRYPT_ATTR_BLOB;

typedef struct _CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    // The number of bits at the end of the last byte that do not count. A string of 9 bits has
    // cbData 2 and cUnusedBits 7; whole-byte content such as an RSA key has 0.
    DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    // Still encoded, in a form that depends on the algorithm. For RSA it is usually the DER null,
    // the two bytes 05 00.
    CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

// The value for HP_HMAC_INFO. A CALG_HMAC hash does not say which hash it is built on, so this has
// to be set after CryptCreateHash and before the first CryptHashData. Here the pointers come
// before their lengths, the reverse of the blob structures.
typedef struct _HMAC_INFO {
    ALG_ID HashAlgid;
    BYTE* pbInnerString;
    DWORD cbInnerString;
    BYTE* pbOuterString;
    DWORD cbOuterString;
} HMAC_INFO, *PHMAC_INFO;

// Encoding types.
#define CRYPT_ASN_ENCODING 0x00000001
#define X509_ASN_ENCODING 0x00000001
// Sits in the upper half so that both encodings travel in one DWORD: X509_ASN_ENCODING |
// PKCS_7_ASN_ENCODING is 0x00010001. The two macros below separate them again without shifting,
// giving 0x00000001 and 0x00010000.
#define PKCS_7_ASN_ENCODING 0x00010000
#define GET_CERT_ENCODING_TYPE(x) ((x) & 0x0000FFFF)
#define GET_CMSG_ENCODING_TYPE(x) ((x) & 0xFFFF0000)

// Structure types of CryptEncodeObject / CryptDecodeObject (small integers cast to LPCSTR, or
// dotted OID texts).
#define PKCS_UTC_TIME ((LPCSTR)17)
// These are integers dressed as pointers and must not be read as strings. Check for a small
// pointer value first, and call strcmp only on what remains.
#define RSA_CSP_PUBLICKEYBLOB ((LPCSTR)19)
#define X509_PUBLIC_KEY_INFO ((LPCSTR)8)
// Real text, unlike the ids above. Compare it by content: two equal literals may have different
// addresses.
#define szOID_RSA_signingTime "1.2.840.113549.1.9.5"
#define szOID_RSA_RSA "1.2.840.113549.1.1.1"

#define CRYPT_ENCODE_ALLOC_FLAG 0x8000
// Lets the decoded structure point into the encoded input instead of copying from it, so the input
// buffer has to outlive the structure.
#define CRYPT_DECODE_NOCOPY_FLAG 0x1
#define CRYPT_DECODE_ALLOC_FLAG 0x8000

// CryptBinaryToString / CryptStringToBinary formats.
#define CRYPT_STRING_BASE64HEADER 0x00000000
// Formats are consecutive numbers, not bits: 3 is a format of its own, not BASE64 with BINARY.
// Zero is a format as well, so passing no flags selects Base64 with header lines.
#define CRYPT_STRING_BASE64 0x00000001
#define CRYPT_STRING_BINARY 0x00000002
#define CRYPT_STRING_BASE64REQUESTHEADER 0x00000003
#define CRYPT_STRING_HEX 0x00000004
#define CRYPT_STRING_HEXASCII 0x00000005
#define CRYPT_STRING_BASE64_ANY 0x00000006
#define CRYPT_STRING_ANY 0x00000007
#define CRYPT_STRING_HEX_ANY 0x00000008
#define CRYPT_STRING_BASE64X509CRLHEADER 0x00000009
#define CRYPT_STRING_HEXADDR 0x0000000a
#define CRYPT_STRING_HEXASCIIADDR 0x0000000b
#define CRYPT_STRING_HEXRAW 0x0000000c
// This and CRYPT_STRING_NOCR are modifiers in the top bits, added to a format by OR: one-line
// Base64 is 0x40000001. They must be masked off before the format number is compared.
#define CRYPT_STRING_NOCRLF 0x40000000
#define CRYPT_STRING_NOCR 0x80000000

// Error values (HRESULTs with the top bit set; read as DWORD through GetLastError).
#define VORT_CRYPT_HR_(x) (static_cast<HRESULT>(x))
#ifndef NTE_BAD_UID
// The guard tests this one name for the whole group, so a header that defines it earlier has to
// supply the rest too. VORT_CRYPT_HR_ is expanded where a code is used and must stay defined after
// this header. The cast matters where long has 64 bits: without it the constant would be a
// positive long, unequal to a negative 32-bit HRESULT.
#define NTE_BAD_UID VORT_CRYPT_HR_(0x80090001L)
#define NTE_BAD_HASH VORT_CRYPT_HR_(0x80090002L)
#define NTE_BAD_KEY VORT_CRYPT_HR_(0x80090003L)
#define NTE_BAD_LEN VORT_CRYPT_HR_(0x80090004L)
#define NTE_BAD_DATA VORT_CRYPT_HR_(0x80090005L)
#define NTE_BAD_SIGNATURE VORT_CRYPT_HR_(0x80090006L)
#define NTE_BAD_VER VORT_CRYPT_HR_(0x80090007L)
#define NTE_BAD_ALGID VORT_CRYPT_HR_(0x80090008L)
#define NTE_BAD_FLAGS VORT_CRYPT_HR_(0x80090009L)
#define NTE_BAD_TYPE VORT_CRYPT_HR_(0x8009000AL)
#define NTE_BAD_KEY_STATE VORT_CRYPT_HR_(0x8009000BL)
#define NTE_BAD_HASH_STATE VORT_CRYPT_HR_(0x8009000CL)
#define NTE_NO_KEY VORT_CRYPT_HR_(0x8009000DL)
#define NTE_NO_MEMORY VORT_CRYPT_HR_(0x8009000EL)
#define NTE_EXISTS VORT_CRYPT_HR_(0x8009000FL)
#define NTE_PERM VORT_CRYPT_HR_(0x80090010L)
#define NTE_NOT_FOUND VORT_CRYPT_HR_(0x80090011L)
#define NTE_DOUBLE_ENCRYPT VORT_CRYPT_HR_(0x80090012L)
#define NTE_BAD_PROVIDER VORT_CRYPT_HR_(0x80090013L)
#define NTE_BAD_PROV_TYPE VORT_CRYPT_HR_(0x80090014L)
#define NTE_BAD_PUBLIC_KEY VORT_CRYPT_HR_(0x80090015L)
#define NTE_BAD_KEYSET VORT_CRYPT_HR_(0x80090016L)
#define NTE_PROV_TYPE_NOT_DEF VORT_CRYPT_HR_(0x80090017L)
#define NTE_PROV_TYPE_ENTRY_BAD VORT_CRYPT_HR_(0x80090018L)
#define NTE_KEYSET_NOT_DEF VORT_CRYPT_HR_(0x80090019L)
#define NTE_KEYSET_ENTRY_BAD VORT_CRYPT_HR_(0x8009001AL)
#define NTE_PROV_TYPE_NO_MATCH VORT_CRYPT_HR_(0x8009001BL)
#define NTE_SIGNATURE_FILE_BAD VORT_CRYPT_HR_(0x8009001CL)
#define NTE_PROVIDER_DLL_FAIL VORT_CRYPT_HR_(0x8009001DL)
#define NTE_PROV_DLL_NOT_FOUND VORT_CRYPT_HR_(0x8009001EL)
#define NTE_BAD_KEYSET_PARAM VORT_CRYPT_HR_(0x8009001FL)
#define NTE_FAIL VORT_CRYPT_HR_(0x80090020L)
#define NTE_SYS_ERR VORT_CRYPT_HR_(0x80090021L)
#define NTE_SILENT_CONTEXT VORT_CRYPT_HR_(0x80090022L)
#define NTE_TOKEN_KEYSET_STORAGE_FULL VORT_CRYPT_HR_(0x80090023L)
#define NTE_TEMPORARY_PROFILE VORT_CRYPT_HR_(0x80090024L)
#define NTE_FIXEDPARAMETER VORT_CRYPT_HR_(0x80090025L)
#endif

#ifndef CRYPT_E_MSG_ERROR
// The same facility as the NTE_ codes (0x8009), kept apart by the low half: NTE_ codes run from
// 0x0001, message errors from 0x1001, store and certificate errors from 0x2001, and ASN.1 errors
// from 0x3000.
#define CRYPT_E_MSG_ERROR VORT_CRYPT_HR_(0x80091001L)
#define CRYPT_E_UNKNOWN_ALGO VORT_CRYPT_HR_(0x80091002L)
#define CRYPT_E_OID_FORMAT VORT_CRYPT_HR_(0x80091003L)
#define CRYPT_E_INVALID_MSG_TYPE VORT_CRYPT_HR_(0x80091004L)
#define CRYPT_E_UNEXPECTED_ENCODING VORT_CRYPT_HR_(0x80091005L)
#define CRYPT_E_AUTH_ATTR_MISSING VORT_CRYPT_HR_(0x80091006L)
#define CRYPT_E_HASH_VALUE VORT_CRYPT_HR_(0x80091007L)
#define CRYPT_E_INVALID_INDEX VORT_CRYPT_HR_(0x80091008L)
#define CRYPT_E_ALREADY_DECRYPTED VORT_CRYPT_HR_(0x80091009L)
#define CRYPT_E_NOT_DECRYPTED VORT_CRYPT_HR_(0x8009100AL)
#define CRYPT_E_RECIPIENT_NOT_FOUND VORT_CRYPT_HR_(0x8009100BL)
#define CRYPT_E_CONTROL_TYPE VORT_CRYPT_HR_(0x8009100CL)
#define CRYPT_E_ISSUER_SERIALNUMBER VORT_CRYPT_HR_(0x8009100DL)
#define CRYPT_E_SIGNER_NOT_FOUND VORT_CRYPT_HR_(0x8009100EL)
#define CRYPT_E_ATTRIBUTES_MISSING VORT_CRYPT_HR_(0x8009100FL)
#define CRYPT_E_STREAM_MSG_NOT_READY VORT_CRYPT_HR_(0x80091010L)
#define CRYPT_E_STREAM_INSUFFICIENT_DATA VORT_CRYPT_HR_(0x80091011L)
#define CRYPT_E_BAD_LEN VORT_CRYPT_HR_(0x80092001L)
#define CRYPT_E_BAD_ENCODE VORT_CRYPT_HR_(0x80092002L)
#define CRYPT_E_FILE_ERROR VORT_CRYPT_HR_(0x80092003L)
#define CRYPT_E_NOT_FOUND VORT_CRYPT_HR_(0x80092004L)
#define CRYPT_E_EXISTS VORT_CRYPT_HR_(0x80092005L)
#define CRYPT_E_NO_PROVIDER VORT_CRYPT_HR_(0x80092006L)
#define CRYPT_E_SELF_SIGNED VORT_CRYPT_HR_(0x80092007L)
#define CRYPT_E_DELETED_PREV VORT_CRYPT_HR_(0x80092008L)
#define CRYPT_E_NO_MATCH VORT_CRYPT_HR_(0x80092009L)
#define CRYPT_E_UNEXPECTED_MSG_TYPE VORT_CRYPT_HR_(0x8009200AL)
#define CRYPT_E_NO_KEY_PROPERTY VORT_CRYPT_HR_(0x8009200BL)
#define CRYPT_E_NO_DECRYPT_CERT VORT_CRYPT_HR_(0x8009200CL)
#define CRYPT_E_BAD_MSG VORT_CRYPT_HR_(0x8009200DL)
#define CRYPT_E_NO_SIGNER VORT_CRYPT_HR_(0x8009200EL)
#define CRYPT_E_PENDING_CLOSE VORT_CRYPT_HR_(0x8009200FL)
#define CRYPT_E_REVOKED VORT_CRYPT_HR_(0x80092010L)
#define CRYPT_E_NO_REVOCATION_DLL VORT_CRYPT_HR_(0x80092011L)
#define CRYPT_E_NO_REVOCATION_CHECK VORT_CRYPT_HR_(0x80092012L)
#define CRYPT_E_REVOCATION_OFFLINE VORT_CRYPT_HR_(0x80092013L)
#define CRYPT_E_NOT_IN_REVOCATION_DATABASE VORT_CRYPT_HR_(0x80092014L)
#define CRYPT_E_INVALID_NUMERIC_STRING VORT_CRYPT_HR_(0x80092020L)
#define CRYPT_E_INVALID_PRINTABLE_STRING VORT_CRYPT_HR_(0x80092021L)
#define CRYPT_E_INVALID_IA5_STRING VORT_CRYPT_HR_(0x80092022L)
#define CRYPT_E_INVALID_X500_STRING VORT_CRYPT_HR_(0x80092023L)
#define CRYPT_E_NOT_CHAR_STRING VORT_CRYPT_HR_(0x80092024L)
#define CRYPT_E_FILERESIZED VORT_CRYPT_HR_(0x80092025L)
#define CRYPT_E_SECURITY_SETTINGS VORT_CRYPT_HR_(0x80092026L)
#define CRYPT_E_NO_TRUSTED_SIGNER VORT_CRYPT_HR_(0x8009202BL)
#define CRYPT_E_MISSING_PUBKEY_PARA VORT_CRYPT_HR_(0x8009202CL)
#define CRYPT_E_OSS_ERROR VORT_CRYPT_HR_(0x80093000L)
#define CRYPT_E_ASN1_ERROR VORT_CRYPT_HR_(0x80093100L)
#define CRYPT_E_ASN1_INTERNAL VORT_CRYPT_HR_(0x80093101L)
#define CRYPT_E_ASN1_EOD VORT_CRYPT_HR_(0x80093102L)
#define CRYPT_E_ASN1_CORRUPT VORT_CRYPT_HR_(0x80093103L)
#define CRYPT_E_ASN1_LARGE VORT_CRYPT_HR_(0x80093104L)
#define CRYPT_E_ASN1_CONSTRAINT VORT_CRYPT_HR_(0x80093105L)
#define CRYPT_E_ASN1_MEMORY VORT_CRYPT_HR_(0x80093106L)
#define CRYPT_E_ASN1_OVERFLOW VORT_CRYPT_HR_(0x80093107L)
#define CRYPT_E_ASN1_BADPDU VORT_CRYPT_HR_(0x80093108L)
#define CRYPT_E_ASN1_BADARGS VORT_CRYPT_HR_(0x80093109L)
#define CRYPT_E_ASN1_BADREAL VORT_CRYPT_HR_(0x8009310AL)
#define CRYPT_E_ASN1_BADTAG VORT_CRYPT_HR_(0x8009310BL)
#define CRYPT_E_ASN1_CHOICE VORT_CRYPT_HR_(0x8009310CL)
#define CRYPT_E_ASN1_RULE VORT_CRYPT_HR_(0x8009310DL)
#define CRYPT_E_ASN1_UTF8 VORT_CRYPT_HR_(0x8009310EL)
// The numbering jumps here from 0x310E to 0x3133, so the ASN.1 codes do not form an unbroken
// range.
#define CRYPT_E_ASN1_PDU_TYPE VORT_CRYPT_HR_(0x80093133L)
#define CRYPT_E_ASN1_NYI VORT_CRYPT_HR_(0x80093134L)
#endif

#ifndef CERT_E_WRONG_USAGE
// The guard looks at CERT_E_WRONG_USAGE, not at this name, so a header that brings that one has to
// bring this one as well. The SCARD_ group below is guarded by its second name in the same way.
#define CERT_E_CHAINING VORT_CRYPT_HR_(0x800B010AL)
#define CERT_E_WRONG_USAGE VORT_CRYPT_HR_(0x800B0110L)
#endif

#ifndef SCARD_W_WRONG_CHV
#define SCARD_E_NO_SMARTCARD VORT_CRYPT_HR_(0x8010000CL)
#define SCARD_W_WRONG_CHV VORT_CRYPT_HR_(0x8010006BL)
#define SCARD_W_CHV_BLOCKED VORT_CRYPT_HR_(0x8010006CL)
#define SCARD_W_CANCELLED_BY_USER VORT_CRYPT_HR_(0x8010006EL)
#define SCARD_W_CARD_NOT_AUTHENTICATED VORT_CRYPT_HR_(0x8010006FL)
#endif

// A context obtained here is given back with CryptReleaseContext, once more for each
// CryptContextAddRef. With CRYPT_DELETEKEYSET the call removes the container and leaves no usable
// handle to release.
BOOL WINAPI CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider,
                                 DWORD dwProvType, DWORD dwFlags);
// The names in the ANSI code page, then as CryptAcquireContextA; a null name stays null.
BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                 DWORD dwProvType, DWORD dwFlags);
BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL WINAPI CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags);
// *pdwDataLen is the buffer's size on entry and the data's size on return, and a null pbData asks
// for the size alone. The other calls with a buffer and a length pointer follow this pattern.
BOOL WINAPI CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                              DWORD dwFlags);
// Takes no length, so the size of pbData follows from dwParam; a PIN must therefore be
// null-terminated. CryptSetKeyParam and CryptSetHashParam work the same way.
BOOL WINAPI CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL WINAPI CryptEnumProvidersA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                                LPSTR szProvName, DWORD* pcbProvName);
// The same with the name as UTF-16 (*pcbProvName counts bytes, the terminator included). An
// entry of the table without a type fails with NTE_FAIL: the enumeration goes on with the next
// index, and ERROR_NO_MORE_ITEMS ends it.
BOOL WINAPI CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                                LPWSTR szProvName, DWORD* pcbProvName);
BOOL WINAPI CryptEnumProviderTypesA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags,
                                    DWORD* pdwProvType, LPSTR szTypeName, DWORD* pcbTypeName);
BOOL WINAPI CryptGetDefaultProviderA(DWORD dwProvType, DWORD* pdwReserved, DWORD dwFlags,
                                     LPSTR pszProvName, DWORD* pcbProvName);

// Algid also takes AT_KEYEXCHANGE or AT_SIGNATURE to create a pair of the container. These values,
// 1 and 2, cannot be mistaken for an algorithm, since the lowest CALG_ value above is 0x2400.
BOOL WINAPI CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL WINAPI CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
// Ends the handle; a key pair stored in a container stays there. Handles from CryptGetUserKey and
// CryptImportKey need this call too.
BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey);
BOOL WINAPI CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                             DWORD dwFlags);
BOOL WINAPI CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL WINAPI CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                           BYTE* pbData, DWORD* pdwDataLen);
// hPubKey is the key that the blob was encrypted under, despite its name, and is 0 for a public
// key blob, which is not encrypted.
BOOL WINAPI CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                           DWORD dwFlags, HCRYPTKEY* phKey);
BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                     PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey);
// The structure points to the OID text, the parameters and the key bits, so the size needed goes
// through *pcbInfo; sizeof(CERT_PUBLIC_KEY_INFO) does not cover that data.
BOOL WINAPI CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                     PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo);
// RSA key pairs only, PKCS#1 v1.5: the cipher text (as long as the modulus, least significant
// byte first) is replaced by the plain text and *pdwDataLen by its length.
BOOL WINAPI CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                         DWORD* pdwDataLen);

// hKey is for keyed hashes such as CALG_HMAC and is 0 for plain ones.
BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                            HCRYPTHASH* phHash);
BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL WINAPI CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                              DWORD dwFlags);
// With HP_HASHVAL a digest computed elsewhere can be set and then signed. As no length is passed,
// pbData must have the full size of the hash, 32 bytes for CALG_SHA_256.
BOOL WINAPI CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash);
// There is no key argument: the private key is the dwKeySpec pair of the context in which hHash
// was created. The signature comes out least significant byte first, so it must be reversed for
// libraries such as OpenSSL that expect the opposite order.
BOOL WINAPI CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags,
                           BYTE* pbSignature, DWORD* pdwSigLen);
// Takes a public key handle instead of a key spec, so an imported key is enough and no container
// is needed.
BOOL WINAPI CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                  HCRYPTKEY hPubKey, LPCSTR szDescription, DWORD dwFlags);
BOOL WINAPI CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);

BOOL WINAPI CryptBinaryToStringA(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, LPSTR pszString,
                                 DWORD* pcchString);
// A cchString of 0 means that the text is null-terminated. *pdwFlags reports the format found,
// which matters with the CRYPT_STRING_*ANY formats, where the caller does not know it beforehand.
BOOL WINAPI CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary,
                                 DWORD* pcbBinary, DWORD* pdwSkip, DWORD* pdwFlags);
#include "wincrypt_keys.h"

// lpszStructType alone determines what pvStructInfo points to. As that is a void pointer, a
// mismatch between the two is not caught by the compiler.
BOOL WINAPI CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                              BYTE* pbEncoded, DWORD* pcbEncoded);
BOOL WINAPI CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                              DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo);

// Unconditional macros: the plain names mean the narrow functions whatever the character set, and
// wide callers must write the W form. Being macros, they also rename members or functions of the
// same name in code that includes this header.
#define CryptAcquireContext CryptAcquireContextA
#define CryptEnumProviders CryptEnumProvidersA
#define CryptEnumProviderTypes CryptEnumProviderTypesA
#define CryptGetDefaultProvider CryptGetDefaultProviderA
#define CryptSignHash CryptSignHashA
#define CryptVerifySignature CryptVerifySignatureA
#define CryptBinaryToString CryptBinaryToStringA
#define CryptStringToBinary CryptStringToBinaryA

// ---------------------------------------------------------------------------------------------
// Certificates, stores and messages
// ---------------------------------------------------------------------------------------------
#if __has_include("wincrypt_cert.h")
#include "wincrypt_cert.h"
#endif

// ---------------------------------------------------------------------------------------------
// Enveloped messages, chains and time validity
// ---------------------------------------------------------------------------------------------
#if __has_include("wincrypt_cert.h")
#include "wincrypt_envelope.h"
#endif

// ---------------------------------------------------------------------------------------------
// Per-user data protection
// ---------------------------------------------------------------------------------------------
#include "wincrypt_dpapi.h"

// ---------------------------------------------------------------------------------------------
// Name strings, request coding, signing and PFX export
// ---------------------------------------------------------------------------------------------
#if __has_include("wincrypt_cert.h")
#include "wincrypt_request.h"
#endif
