// Code tables of extensions, signature and public-key algorithms and request attributes, and the
// extension entries built on OpenSSL's X.509 objects.
#include "sealcodec/QOR_Helpers.h"
#include "sealcodec/QOR_Records.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// One row ties a library code to its dotted identifier. Both directions search linearly and stop
// at the first match, so codes and identifiers must stay unique within a table.
struct CodeOid {
    long code;
    const char* oid;
};

constexpr CodeOid kExtensions[] = {
    {9, "2.5.29.9"},   {14, "2.5.29.14"}, {15, "2.5.29.15"}, {16, "2.5.29.16"},
    {17, "2.5.29.17"}, {18, "2.5.29.18"}, {19, "2.5.29.19"}, {20, "2.5.29.20"},
    {21, "2.5.29.21"}, {23, "2.5.29.23"}, {24, "2.5.29.24"}, {27, "2.5.29.27"},
    {28, "2.5.29.28"}, {29, "2.5.29.29"}, {30, "2.5.29.30"}, {31, "2.5.29.31"},
    {32, "2.5.29.32"}, {33, "2.5.29.33"}, {35, "2.5.29.35"}, {36, "2.5.29.36"},
    {37, "2.5.29.37"}, {48, "1.3.6.1.5.5.7.1.1"},
    {49, "1.3.6.1.4.1.311.20.2.2"},  // recognised when decoding only
    {50, "1.3.6.1.4.1.311.20.2"},
};
constexpr long kDecodeOnlyExtension = 49;

// Codes 118 to 120 are also the range PublicKeyAlgToX509 accepts for keys of code 4096, where it
// calculates with the numbers themselves. Renumbering them here means changing it there too.
constexpr CodeOid kSignAlgs[] = {
    {4, "1.2.840.113549.1.1.2"}, {5, "1.2.840.113549.1.1.4"}, {6, "1.2.840.113549.1.1.5"},
    {18, "1.2.840.10040.4.3"},   {33, "1.2.840.10045.4.1"},   {118, "1.2.86.81.5.40.1.1"},
    {119, "1.2.86.81.5.40.1.2"}, {120, "1.2.86.81.5.40.1.3"},
};

constexpr CodeOid kAttributes[] = {
    {1, "1.2.840.113549.1.9.7"},  {2, "1.2.840.113549.1.9.2"},  {3, "1.2.840.113549.1.9.8"},
    {4, "1.2.840.113549.1.9.63"}, {5, "1.2.840.113549.1.9.62"},
};

// The trailing dot belongs to the prefix: PublicKeyCodeFromText expects exactly one digit after
// it, and PublicKeyAlgToX509 appends that digit.
constexpr const char* kKeyFamily = "1.2.86.81.5.40.1.";  // members .1 to .6

struct ObjDeleter {
    void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
using ObjPtr = std::unique_ptr<ASN1_OBJECT, ObjDeleter>;

// Dotted text of an identifier; false when it does not fit.
bool OidText(const ASN1_OBJECT* oid, char* text, int cap)
{
    if (!oid) return false;
    // The last argument asks for digits even when OpenSSL knows a name. The result is the length
    // the full text needs, so n >= cap reveals a truncated text, which must not be compared.
    int n = OBJ_obj2txt(text, cap, oid, 1);
    return n > 0 && n < cap;
}

template <size_t N>
long CodeFromText(const CodeOid (&table)[N], const char* text)
{
    for (const auto& e : table)
        if (strcmp(e.oid, text) == 0) return e.code;
    return QOR_CODE_UNKNOWN;
}

template <size_t N>
long CodeFromOid(const CodeOid (&table)[N], const ASN1_OBJECT* oid)
{
    char text[128];
    // An identifier too long for the buffer counts as unknown; no table entry comes near 127
    // characters, so no match is lost.
    if (!OidText(oid, text, sizeof text)) return QOR_CODE_UNKNOWN;
    return CodeFromText(table, text);
}

// The table's identifiers as DER contents, made once: lookups compare bytes.
template <size_t N>
long CodeFromDer(const CodeOid (&table)[N], const unsigned char* content, long len)
{
    struct Encoded {
        long code;
        unsigned char der[32];
        long len;
    };
    // This cache belongs to the template instantiation, which is chosen by N alone, not by the
    // table. It holds because the two tables passed in differ in length, 24 extensions and 8
    // signature algorithms; another table of either length would be answered from the wrong cache.
    static const std::vector<Encoded> encoded = [&table] {
        std::vector<Encoded> out;
        for (const auto& e : table) {
            long arcs[QOR_MAX_OID_ARCS];
            buffer_struct text{static_cast<int32_t>(strlen(e.oid)),
                               reinterpret_cast<unsigned char*>(const_cast<char*>(e.oid))};
            long count = DottedTextToArcs(&text, arcs);
            // The call with a null output only measures. An entry that cannot be converted gets -1
            // and, like one above 32 bytes, is left out of the cache, so it would never match.
            Encoded x{e.code, {}, count > 0 ? OidArcsToDer(arcs, nullptr) : -1};
            if (x.len > 0 && x.len <= static_cast<long>(sizeof x.der)) {
                OidArcsToDer(arcs, x.der);
                out.push_back(x);
            }
        }
        return out;
    }();
    // This also rejects null content and non-positive lengths, which must happen before memcmp
    // reads the bytes.
    if (!qor::ValidOidDer(content, len)) return QOR_CODE_UNKNOWN;
    for (const Encoded& e : encoded)
        if (e.len == len && memcmp(e.der, content, static_cast<size_t>(len)) == 0) return e.code;
    return QOR_CODE_UNKNOWN;
}

// Code and flag of a public-key algorithm identifier in dotted text.
long PublicKeyCodeFromText(const char* text, long* flag)
{
    // The flag is cleared first so that it is defined for every result. In the 4096 family,
    // members .1 to .3 give flag 0 and .4 to .6 give flag 1: a text ending in .5 yields 4096 with
    // flag 1. Which of the three it was is not kept, so encoding needs the signature code to find
    // it again. The check for the terminator after the digit refuses longer identifiers such as
    // .12 or .1.7.
    size_t fam = strlen(kKeyFamily);
    long code = QOR_CODE_UNKNOWN;
    *flag = 0;
    if (strcmp(text, "1.2.840.113549.1.1.1") == 0) code = 1;
    else if (strcmp(text, "1.2.840.10040.4.1") == 0) code = 4;
    else if (strcmp(text, "1.2.840.10045.2.1") == 0) code = 1024;
    else if (strncmp(text, kKeyFamily, fam) == 0 && text[fam] >= '1' && text[fam] <= '6' && text[fam + 1] == 0) {
        code = 4096;
        *flag = text[fam] >= '4' ? 1 : 0;
    }
    return code;
}

long KeyBytes(const unsigned char* bytes, int len, buffer_struct** key)
{
    // Missing key bytes are no error: *key stays as it is. Callers that only want the code can
    // therefore pass a null key.
    if (!key || !bytes || len <= 0) return QOR_OK;
    buffer_struct src{len, const_cast<unsigned char*>(bytes)};
    buffer_struct* t = BufferCopy(*key, &src);
    if (!t) {
        *key = nullptr;
        return QOR_ERR_MEMORY;
    }
    *key = t;
    return QOR_OK;
}

template <size_t N>
const char* OidFromCode(const CodeOid (&table)[N], long code)
{
    for (const auto& e : table)
        if (e.code == code) return e.oid;
    return nullptr;
}

long CopyAsn1String(const ASN1_STRING* s, buffer_struct** target)
{
    // An absent or empty string counts as success and leaves *target alone, so a reused record
    // still shows its earlier value.
    if (!s || ASN1_STRING_length(s) <= 0) return QOR_OK;
    buffer_struct src{ASN1_STRING_length(s), const_cast<unsigned char*>(ASN1_STRING_get0_data(s))};
    buffer_struct* t = BufferCopy(*target, &src);
    if (!t) {
        *target = nullptr;
        return QOR_ERR_MEMORY;
    }
    *target = t;
    return QOR_OK;
}

// Fills *ext (created when null) with the identifier, flag and value.
long FillExtension(ASN1_OBJECT* obj, long critical, const buffer_struct* value, X509_EXTENSION** ext)
{
    // The caller's extension is filled in place when there is one. Only an object created here is
    // freed on failure; the caller's own stays with the caller, possibly with its identifier and
    // flag already changed.
    X509_EXTENSION* e = *ext ? *ext : X509_EXTENSION_new();
    if (!e) return QOR_ERR_MEMORY;
    long rc = QOR_OK;
    // OpenSSL stores a duplicate of the identifier, so obj remains the caller's to free.
    if (!X509_EXTENSION_set_object(e, obj) || !X509_EXTENSION_set_critical(e, critical ? 1 : 0))
        rc = QOR_ERR_MEMORY;
    else
        rc = SetAsn1String(X509_EXTENSION_get_data(e), value);
    if (rc != QOR_OK && !*ext) X509_EXTENSION_free(e);
    else *ext = e;
    return rc;
}

}  // namespace

long SetAsn1String(ASN1_STRING* target, const buffer_struct* value)
{
    if (!target) return QOR_ERR_PARAM;
    // An empty value is accepted without touching the target, which matters when an extension that
    // already has contents is filled again.
    if (!value || !value->data || value->len <= 0) return QOR_OK;
    return ASN1_STRING_set(target, value->data, value->len) ? QOR_OK : QOR_ERR_MEMORY;
}

const char* ExtensionOidFromCode(long code)
{
    // The table contains this code so that decoding can report it; refusing it here makes
    // EncodeExtensionEntry answer QOR_ERR_UNKNOWN.
    if (code == kDecodeOnlyExtension) return nullptr;
    return OidFromCode(kExtensions, code);
}

long ExtensionCodeFromOid(const ASN1_OBJECT* oid, buffer_struct** oidText)
{
    long code = CodeFromOid(kExtensions, oid);
    // The text is handed out only when no code was found, since a known code already identifies
    // the extension. Callers passing a null oidText just get the code.
    if (code == QOR_CODE_UNKNOWN && oidText) {
        char text[128];
        if (OidText(oid, text, sizeof text)) {
            buffer_struct src{static_cast<int32_t>(strlen(text)), reinterpret_cast<unsigned char*>(text)};
            buffer_struct* t = BufferCopy(*oidText, &src);
            if (t) *oidText = t;
        }
    }
    return code;
}

long EncodeExtensionEntry(const certextension_struct* rec, X509_EXTENSION** ext)
{
    if (!rec || !ext) return QOR_ERR_PARAM;
    const char* oid = ExtensionOidFromCode(rec->extnType);
    if (!oid) return QOR_ERR_UNKNOWN;
    ObjPtr obj(OBJ_txt2obj(oid, 1));
    if (!obj) return QOR_ERR_MEMORY;
    return FillExtension(obj.get(), rec->critical, rec->extnValue, ext);
}

long DecodeExtensionEntry(X509_EXTENSION* ext, certextension_struct* rec)
{
    if (!ext || !rec) return QOR_ERR_PARAM;
    // An identifier outside the table is not an error here: the type becomes QOR_CODE_UNKNOWN,
    // flag and value are still filled, and the identifier itself is not kept. Callers must look at
    // extnType, not only at the result.
    rec->extnType = static_cast<int32_t>(ExtensionCodeFromOid(X509_EXTENSION_get_object(ext), nullptr));
    rec->critical = X509_EXTENSION_get_critical(ext) ? 1 : 0;
    return CopyAsn1String(X509_EXTENSION_get_data(ext), &rec->extnValue);
}

long DecodeExtensionEntryEx(X509_EXTENSION* ext, certextension_struct* rec, selfdefext_struct* self)
{
    if (!ext || !rec) return QOR_ERR_PARAM;
    // Known extensions go to rec and others to self, so exactly one record receives the value. The
    // caller tells which by rec->extnType, which is set to QOR_CODE_UNKNOWN even when the call
    // then fails for lack of self.
    long code = ExtensionCodeFromOid(X509_EXTENSION_get_object(ext), nullptr);
    if (code != QOR_CODE_UNKNOWN) return DecodeExtensionEntry(ext, rec);
    rec->extnType = QOR_CODE_UNKNOWN;
    if (!self) return QOR_ERR_PARAM;
    return DecodeSelfDefExtEntry(ext, self);
}

long EncodeSelfDefExtEntry(const selfdefext_struct* rec, X509_EXTENSION** ext)
{
    if (!rec || !ext || !rec->extnID) return QOR_ERR_PARAM;
    long arcs[QOR_MAX_OID_ARCS];
    long count = DottedTextToArcs(rec->extnID, arcs);
    if (count < 0) return count;
    long n = OidArcsToDer(arcs, nullptr);
    if (n <= 0 || n > 200) return QOR_ERR_DER;
    unsigned char der[256];
    der[0] = 0x06;
    der[1] = static_cast<unsigned char>(n);
    OidArcsToDer(arcs, der + 2);
    const unsigned char* p = der;
    ObjPtr obj(d2i_ASN1_OBJECT(nullptr, &p, n + 2));
    if (!obj) return QOR_ERR_DER;
    return FillExtension(obj.get(), rec->critical, rec->extnValue, ext);
}

long DecodeSelfDefExtEntry(X509_EXTENSION* ext, selfdefext_struct* rec)
{
    if (!ext || !rec) return QOR_ERR_PARAM;
    const ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
    long arcs[QOR_MAX_OID_ARCS];
    // OpenSSL hands out the bare content bytes, without tag and length, which is the form
    // DerToOidArcs takes.
    long count = DerToOidArcs(OBJ_get0_data(obj), static_cast<long>(OBJ_length(obj)), arcs);
    if (count <= 0) return QOR_ERR_DER;
    // The identifier is stored before flag and value, so a failure in the last copy leaves a
    // partly filled record that the caller still has to free.
    long rc = ArcsToDottedText(arcs, count, &rec->extnID);
    if (rc != QOR_OK) return rc;
    rec->critical = X509_EXTENSION_get_critical(ext) ? 1 : 0;
    return CopyAsn1String(X509_EXTENSION_get_data(ext), &rec->extnValue);
}

long SignAlgCodeFromOid(const ASN1_OBJECT* oid) { return CodeFromOid(kSignAlgs, oid); }

long SignAlgToX509(long code, X509_ALGOR* alg)
{
    if (!alg) return QOR_ERR_PARAM;
    const char* oid = OidFromCode(kSignAlgs, code);
    if (!oid) return QOR_ERR_UNKNOWN;
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    if (!obj) return QOR_ERR_MEMORY;
    // On success the algorithm object takes over obj; it may be freed here only when the call
    // fails.
    if (!X509_ALGOR_set0(alg, obj, V_ASN1_NULL, nullptr)) {
        ASN1_OBJECT_free(obj);
        return QOR_ERR_MEMORY;
    }
    return QOR_OK;
}

long AttributeCodeFromOid(const ASN1_OBJECT* oid) { return CodeFromOid(kAttributes, oid); }

long PublicKeyAlgFromX509(const X509_PUBKEY* pub, long* flag, buffer_struct** key)
{
    if (!pub) return QOR_ERR_PARAM;
    ASN1_OBJECT* alg = nullptr;
    const unsigned char* bytes = nullptr;
    int len = 0;
    // The returned pointers lead into pub and are not owned here, so the key bytes are copied
    // before they reach the caller.
    if (!X509_PUBKEY_get0_param(&alg, &bytes, &len, nullptr, const_cast<X509_PUBKEY*>(pub)))
        return QOR_ERR_DER;
    char text[128];
    long code = QOR_CODE_UNKNOWN, f = 0;
    // An unrecognised algorithm still succeeds: the result is QOR_CODE_UNKNOWN, and the key bytes
    // are copied all the same. The return value carries either a code or an error.
    if (OidText(alg, text, sizeof text)) code = PublicKeyCodeFromText(text, &f);
    if (flag) *flag = f;
    if (KeyBytes(bytes, len, key) != QOR_OK) return QOR_ERR_MEMORY;
    return code;
}

namespace qor {

bool ValidOidDer(const unsigned char* content, long len)
{
    // Minimal encodings only, as OpenSSL's reader asks: no subidentifier starts with 0x80.
    if (!content || len <= 0 || content[len - 1] & 0x80) return false;
    // Counting starts at 1 because the first subidentifier packs two arcs. Each byte without the
    // high bit ends one: 55 1D 0E has three such bytes, giving four arcs, 2.5.29.14.
    long arcs = 1;
    for (long i = 0; i < len; ++i) {
        if (content[i] == 0x80 && (i == 0 || !(content[i - 1] & 0x80))) return false;
        if (!(content[i] & 0x80)) ++arcs;
    }
    // The limit is what lets callers decode into a fixed array of QOR_MAX_OID_ARCS.
    return arcs <= QOR_MAX_OID_ARCS;
}

bool OidTextFromDer(const unsigned char* content, long len, char* text, int cap)
{
    // Must precede DerToOidArcs, since it bounds the number of arcs by the size of the array
    // below.
    if (!ValidOidDer(content, len)) return false;
    long arcs[QOR_MAX_OID_ARCS];
    long count = DerToOidArcs(content, len, arcs);
    if (count <= 0) return false;
    int used = 0;
    for (long i = 0; i < count; ++i) {
        int n = snprintf(text + used, static_cast<size_t>(cap - used), i ? ".%ld" : "%ld", arcs[i]);
        // snprintf reports the length it needed, so reaching the remaining space means truncation.
        // The text is then incomplete and must not be used.
        if (n < 0 || n >= cap - used) return false;
        used += n;
    }
    return true;
}

long ExtensionCodeFromDer(const unsigned char* oid, long len) { return CodeFromDer(kExtensions, oid, len); }
long SignAlgCodeFromDer(const unsigned char* oid, long len) { return CodeFromDer(kSignAlgs, oid, len); }

long PublicKeyAlgFromDer(const unsigned char* oid, long oidLen, const unsigned char* bytes, int len, long* flag,
                         buffer_struct** key)
{
    char text[128];
    long code = QOR_CODE_UNKNOWN, f = 0;
    // Uses the same classification as PublicKeyAlgFromX509, so codes and flags mean the same on
    // both routes; an invalid identifier simply stays unknown.
    if (OidTextFromDer(oid, oidLen, text, sizeof text)) code = PublicKeyCodeFromText(text, &f);
    if (flag) *flag = f;
    if (KeyBytes(bytes, len, key) != QOR_OK) return QOR_ERR_MEMORY;
    return code;
}

}  // namespace qor

long PublicKeyAlgToX509(long code, long flag, long signAlg, const buffer_struct* key, X509_PUBKEY** pub)
{
    if (!pub) return QOR_ERR_PARAM;
    char oid[64];
    switch (code) {
    case 1: strcpy(oid, "1.2.840.113549.1.1.1"); break;
    case 4: strcpy(oid, "1.2.840.10040.4.1"); break;
    case 1024: strcpy(oid, "1.2.840.10045.2.1"); break;
    case 4096:
        // Only code 4096 looks at signAlg, which selects the family member. With signAlg 119 the
        // digit is 119 - 117 = 2, or 5 when flag is set; the range check keeps it within 1 to 6.
        if (signAlg < 118 || signAlg > 120) return QOR_ERR_UNKNOWN;
        snprintf(oid, sizeof oid, "%s%ld", kKeyFamily, signAlg - 117 + (flag ? 3 : 0));
        break;
    default: return QOR_ERR_UNKNOWN;
    }
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    if (!obj) return QOR_ERR_MEMORY;
    X509_PUBKEY* p = *pub ? *pub : X509_PUBKEY_new();
    unsigned char* bytes = nullptr;
    int len = 0;
    if (key && key->data && key->len > 0) {
        // The key object will own these bytes and release them with OpenSSL's allocator, so they
        // must come from it and not from malloc.
        bytes = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(key->len)));
        if (bytes) {
            memcpy(bytes, key->data, static_cast<size_t>(key->len));
            len = key->len;
        }
    }
    // A null or empty key is allowed and passes null bytes, while a positive length without bytes
    // fails. Ownership of obj and bytes moves only on success, so this branch frees both, and p
    // only if it was created here.
    if (!p || (key && key->len > 0 && !bytes) ||
        !X509_PUBKEY_set0_param(p, obj, V_ASN1_NULL, nullptr, bytes, len)) {
        ASN1_OBJECT_free(obj);
        OPENSSL_free(bytes);
        if (p && !*pub) X509_PUBKEY_free(p);
        return QOR_ERR_MEMORY;
    }
    *pub = p;
    return QOR_OK;
}

certextension_struct* CertExtensionNew()
{
    // Zeroed memory gives null members, so a fresh record can be decoded into or freed straight
    // away.
    return static_cast<certextension_struct*>(calloc(1, sizeof(certextension_struct)));
}

// The value is released before the record that points to it. The null result lets a caller clear
// its own pointer in the same statement.
certextension_struct* CertExtensionFree(certextension_struct* rec)
{
    if (rec) {
        BufferFree(rec->extnValue);
        free(rec);
    }
    return nullptr;
}

selfdefext_struct* SelfDefExtNew()
{
    return static_cast<selfdefext_struct*>(calloc(1, sizeof(selfdefext_struct)));
}

selfdefext_struct* SelfDefExtFree(selfdefext_struct* rec)
{
    if (rec) {
        BufferFree(rec->extnID);
        BufferFree(rec->extnValue);
        free(rec);
    }
    return nullptr;
}
