/*
 * Translates between certificate fields and a compact big-endian record, and joins or splits that
 * record and its signature. C_QOR_WTLSCertInfo turns its names, UTC dates and DER-coded RSA key
 * into a Record, which WriteRecord lays out as bytes; its Decode runs the same path backwards
 * through ReadRecord. C_QOR_WTLSCert holds the to-be-signed part as opaque bytes and uses
 * ReadRecord only to find where that part ends and the signature begins. To build a certificate,
 * encode the info, sign those bytes, hand both to C_QOR_WTLSCert and encode that.
 */
#include "sealcodec/C_QOR_WTLSCert.h"

#include "sealcodec/QOR_Records.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace qor::der;

namespace {

using Bytes = std::vector<unsigned char>;

// The one version written, and the only one ReadRecord accepts.
constexpr unsigned char kVersion = 1;
constexpr unsigned char kSignRsaSha1 = 2;
constexpr unsigned char kKeyRsa = 2;
constexpr int32_t kSignAlgoCode = 6;  // sha1RSA in the library's signature code table
constexpr long kMaxName = 255;        // one length byte
constexpr long kMaxIntWritten = 253;  // magnitude bytes of exponent and modulus when writing
constexpr long kMaxIntRead = 255;

// Working bytes that may hold key material: wiped before they are released.
struct Wiped {
    Bytes v;
    // Runs on early returns and on exceptions too, so no exit path needs its own wipe.
    ~Wiped() { Clean(v); }
    static void Clean(Bytes& b)
    {
        // OPENSSL_cleanse is used because a plain memset before release may be optimised away. The
        // vector keeps its size; only its contents are overwritten.
        if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    }
};

// ---- the record codec --------------------------------------------------------------------------

struct Identifier {
    unsigned char type = 1;
    unsigned charSet = 4;
    Bytes name;
};

// Halfway form between the class members and the bytes. Encode does not set version, signAlg or
// keyType, so the defaults here are what gets written.
struct Record {
    unsigned char version = kVersion;
    unsigned char signAlg = kSignRsaSha1;
    Identifier issuer, subject;
    uint32_t notBefore = 0, notAfter = 0;
    unsigned char keyType = kKeyRsa;
    Bytes exponent, modulus;  // as carried: unsigned big-endian, a 00 in front of a high bit
    long length = 0;          // bytes of the to-be-signed part read
};

// Layout is the type, a two-byte character set, then a length byte and the name: type 1, set 4 and
// name 41 42 give 01 00 04 02 41 42. On false, out may already hold part of the identifier and
// must be discarded.
bool WriteIdentifier(const Identifier& id, Bytes& out)
{
    out.push_back(id.type);
    out.push_back(static_cast<unsigned char>(id.charSet >> 8));
    out.push_back(static_cast<unsigned char>(id.charSet));
    switch (id.type) {
    case 0:
        return false;
    case 1: case 2: case 255: {
        // A longer name would not fit the single length byte, so it is refused instead of cut.
        if (static_cast<long>(id.name.size()) > kMaxName) return false;
        out.push_back(static_cast<unsigned char>(id.name.size()));
        out.insert(out.end(), id.name.begin(), id.name.end());
        return true;
    }
    case 254: {  // SHA-1 key hash: always 20 bytes, missing ones zero
        out.push_back(20);
        // Bytes beyond the twentieth are dropped, so the length byte of 20 is right for a name of
        // any size.
        for (size_t i = 0; i < 20; ++i) out.push_back(i < id.name.size() ? id.name[i] : 0);
        return true;
    }
    default:  // no name part for other types
        return true;
    }
}

void WriteU32(uint32_t v, Bytes& out)
{
    // Most significant byte first: 0x01020304 is written as 01 02 03 04.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
}

// Two length bytes come first, so 01 00 01 is written as 00 03 01 00 01. Carried keeps the size at
// 254 or less, well inside that length field.
void WriteInt(const Bytes& v, Bytes& out)
{
    out.push_back(static_cast<unsigned char>(v.size() >> 8));
    out.push_back(static_cast<unsigned char>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
}

// The field order must stay in step with ReadRecord, since the record has no tags by which a
// reader could recognise a field.
bool WriteRecord(const Record& r, Bytes& out)
{
    out.push_back(r.version);
    out.push_back(r.signAlg);
    if (!WriteIdentifier(r.issuer, out)) return false;
    WriteU32(r.notBefore, out);
    WriteU32(r.notAfter, out);
    if (!WriteIdentifier(r.subject, out)) return false;
    out.push_back(r.keyType);
    out.push_back(0);  // parameter specifier
    WriteInt(r.exponent, out);
    WriteInt(r.modulus, out);
    return true;
}

// Reads bounded fields from the input.
class Cursor {
public:
    // Borrows the input without copying it, so the bytes must outlive the cursor.
    Cursor(const unsigned char* p, long n) : p_(p), n_(n) {}
    bool Byte(unsigned& v) { return Take(1, v); }
    bool U16(unsigned& v) { return Take(2, v); }
    bool U32(uint32_t& v)
    {
        // Take fills an unsigned, so the value is read as two halves: 0x1234 and 0x5678 make
        // 0x12345678.
        unsigned hi = 0, lo = 0;
        if (!Take(2, hi) || !Take(2, lo)) return false;
        v = (static_cast<uint32_t>(hi) << 16) | lo;
        return true;
    }
    bool Span(long n, Bytes& v)
    {
        // Comparing with the bytes left avoids the sum at_ + n, which could overflow. A refused
        // read leaves the position as it was.
        if (n < 0 || n > n_ - at_) return false;
        v.assign(p_ + at_, p_ + at_ + n);
        at_ += n;
        return true;
    }
    long at() const { return at_; }

private:
    bool Take(int bytes, unsigned& v)
    {
        if (bytes > n_ - at_) return false;
        v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | p_[at_++];
        return true;
    }
    const unsigned char* p_;
    long n_;
    long at_ = 0;
};

bool ReadIdentifier(Cursor& c, Identifier& id)
{
    unsigned type = 0, charSet = 0, n = 0;
    Bytes name;
    if (!c.Byte(type) || !c.U16(charSet) || !c.Byte(n) || !c.Span(static_cast<long>(n), name)) return false;
    id.type = static_cast<unsigned char>(type);
    id.charSet = charSet;
    id.name.clear();
    if (type == 1 || type == 2 || type == 255) {
        id.name = std::move(name);
    } else if (type == 254) {
        // Keeps at most 20 bytes, the size WriteIdentifier uses for this type; a shorter hash
        // stays short here and is padded only when written.
        id.name.assign(name.begin(), name.begin() + static_cast<long>(name.size() < 20 ? name.size() : 20));
    }
    // Wipes the local copy where it was not moved into id.
    Wiped::Clean(name);
    return true;
}

// Parses the to-be-signed part at the start of the input and leaves its size in r.length. Bytes
// after it are not examined, which lets C_QOR_WTLSCert::Decode pass a whole certificate. The
// fields of r are meaningful only when the result is true, as they are filled while reading.
bool ReadRecord(const unsigned char* p, long n, Record& r)
{
    Cursor c(p, n);
    unsigned version = 0, signAlg = 0, keyType = 0, param = 0, len = 0;
    if (!c.Byte(version) || version != kVersion || !c.Byte(signAlg)) return false;
    if (!ReadIdentifier(c, r.issuer) || !c.U32(r.notBefore) || !c.U32(r.notAfter) ||
        !ReadIdentifier(c, r.subject))
        return false;
    // The parameter specifier has to be present, but its value is not used.
    if (!c.Byte(keyType) || keyType != kKeyRsa || !c.Byte(param)) return false;
    // Zero lengths are refused, so exponent and modulus have at least one byte when the key is
    // rebuilt.
    if (!c.U16(len) || len == 0 || len > kMaxIntRead || !c.Span(len, r.exponent)) return false;
    if (!c.U16(len) || len == 0 || len > kMaxIntRead || !c.Span(len, r.modulus)) return false;
    r.version = static_cast<unsigned char>(version);
    r.signAlg = static_cast<unsigned char>(signAlg);
    r.keyType = static_cast<unsigned char>(keyType);
    r.length = c.at();
    return true;
}

// ---- dates: seconds since 1970-01-01 00:00:00 UTC ----------------------------------------------

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Counts years from March, which puts the leap day last; January and February therefore belong
    // to the previous year.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted to land in the 400-year block
    // below them.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day within the March-based year. March becomes month 0, where adding -3 works through
    // unsigned wrap-around, and (153 * month + 2) / 5 gives the days before each month: 0, 31, 61,
    // 92 and so on.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year block has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
    // 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 -
    // 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool ToSeconds(const datetime_struct& t, uint32_t* out)
{
    // Second 60 is refused as well, so leap seconds cannot be expressed.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour < 0 || t.hour > 23 ||
        t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
        return false;
    // The day count is 64-bit, which keeps the product from overflowing before the range test.
    // 1970-01-02 00:00:01 gives 86400 + 1 = 86401.
    int64_t s = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * 86400 +
                t.hour * 3600 + t.minute * 60 + t.second;
    // The record has 32 unsigned bits for a date, which covers 1970-01-01 00:00:00 to 2106-02-07
    // 06:28:15.
    if (s < 0 || s > 0xFFFFFFFFLL) return false;
    *out = static_cast<uint32_t>(s);
    return true;
}

void FromSeconds(uint32_t secs, datetime_struct* t)
{
    // Moves the origin to 0000-03-01, the inverse of DaysFromCivil. An unsigned input keeps this
    // positive, so no branch for negative eras is needed.
    int64_t z = secs / 86400 + 719468;
    int64_t rem = secs % 86400;
    const int64_t era = z / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of doe so that dividing by 365 gives the year within the block. For
    // 86400 seconds, doe is 135081 and (135081 - 92 + 3 - 0) / 365 = 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Turns the day of the March-based year back into a month, 0 being March. Day 307 gives (1535
    // + 2) / 153 = 10, which is January, and the next line gives 307 - 306 + 1 = 2.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    *t = datetime_struct{};
    // January and February were counted with the previous year, so one is added back: 369 + 1600 +
    // 1 = 1970.
    t->year = static_cast<int32_t>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
    t->month = static_cast<int32_t>(m);
    t->day = static_cast<int32_t>(d);
    t->hour = static_cast<int32_t>(rem / 3600);
    t->minute = static_cast<int32_t>(rem / 60 % 60);
    t->second = static_cast<int32_t>(rem % 60);
}

// ---- the RSA public key ------------------------------------------------------------------------

bool Magnitude(const Elem& e, Bytes& out)
{
    // A set top bit means a negative INTEGER, which no RSA modulus or exponent can be.
    if (e.tag != kInteger || e.contentLen <= 0 || (e.content[0] & 0x80)) return false;
    const unsigned char* p = e.content;
    long n = e.contentLen;
    // Strips the sign byte and other leading zeros but leaves one byte, so zero becomes 00 and the
    // result is never empty. Carried depends on that when it reads the first byte.
    while (n > 1 && p[0] == 0) {
        ++p;
        --n;
    }
    out.assign(p, p + n);
    return true;
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
bool ParseRsaPublicKey(const buffer_struct* der, Bytes& modulus, Bytes& exponent)
{
    if (!der || !der->data || der->len <= 0) return false;
    Elem whole, n, e;
    if (!ReadHeader(der->data, der->len, whole) || whole.tag != kSequence) return false;
    Reader r(whole.content, whole.contentLen);
    // The order is fixed, modulus before exponent, and nothing may follow them inside the
    // SEQUENCE. The outputs are to be used only when this returns true.
    return r.next(n) && r.next(e) && r.atEnd() && Magnitude(n, modulus) && Magnitude(e, exponent);
}

// The carried form: magnitude with a 00 in front when its first byte has bit 7 set.
bool Carried(const Bytes& magnitude, Bytes& out)
{
    // Counted before a sign byte is added, so at most 254 bytes are carried. A 1024-bit modulus
    // starting with C3 grows from 128 to 129 bytes; a 2048-bit one has 256 and is refused.
    if (static_cast<long>(magnitude.size()) > kMaxIntWritten) return false;
    out.clear();
    if (magnitude[0] & 0x80) out.push_back(0);
    out.insert(out.end(), magnitude.begin(), magnitude.end());
    return true;
}

long AppendUnsigned(const Bytes& carried, Out& out)
{
    // Removes leading zeros but keeps the last byte, so a carried zero still has one digit.
    size_t i = 0;
    while (i + 1 < carried.size() && carried[i] == 0) ++i;
    Bytes mag(carried.begin() + static_cast<long>(i), carried.end());
    // Only borrows the storage of mag: it must not be freed through the buffer functions, and mag
    // must live until Append has returned.
    buffer_struct b{static_cast<int32_t>(mag.size()), mag.data()};
    long rc = Append(out, [&](unsigned char* p) { return EncodeIntegerBytes(&b, p); });
    Wiped::Clean(mag);
    return rc;
}

long BuildRsaPublicKey(const Bytes& modulus, const Bytes& exponent, buffer_struct** target)
{
    Out content;
    // Modulus first, the order ParseRsaPublicKey expects, although the record itself carries the
    // exponent first.
    if (AppendUnsigned(modulus, content) < 0 || AppendUnsigned(exponent, content) < 0) return QOR_ERR_DER;
    Out der = Wrap(kSequence, content);
    return BufferSetBytes(target, der.data(), static_cast<long>(der.size()));
}

Bytes NameBytes(const buffer_struct* b)
{
    // A missing name becomes an empty one, which types 1, 2 and 255 write as a zero length byte.
    return (b && b->data && b->len > 0) ? Bytes(b->data, b->data + b->len) : Bytes();
}

}  // namespace

// ---- C_QOR_WTLSCertInfo ------------------------------------------------------------------------

C_QOR_WTLSCertInfo::C_QOR_WTLSCertInfo()
    : version(kVersion), signAlgo(kSignAlgoCode), issuerType(1), issuerCharSet(4), issuer(nullptr),
      subjectType(1), subjectCharSet(4), subject(nullptr), validity(nullptr), publicKey(nullptr)
{
}

// Delegating sets the owned pointers to null, so they hold defined values before CopyFrom fills
// them.
C_QOR_WTLSCertInfo::C_QOR_WTLSCertInfo(const C_QOR_WTLSCertInfo& other) : C_QOR_WTLSCertInfo()
{
    CopyFrom(other);
}

C_QOR_WTLSCertInfo& C_QOR_WTLSCertInfo::operator=(const C_QOR_WTLSCertInfo& other)
{
    if (this != &other) {
        Clear();
        CopyFrom(other);
    }
    return *this;
}

C_QOR_WTLSCertInfo::~C_QOR_WTLSCertInfo() { Clear(); }

// Releases the owned records and resets their pointers, so a second call is harmless. The numeric
// fields keep their values.
void C_QOR_WTLSCertInfo::Clear()
{
    issuer = BufferFree(issuer);
    subject = BufferFree(subject);
    free(validity);
    validity = nullptr;
    publicKey = KeyFree(publicKey);
}

// Overwrites the owned pointers without freeing them; the caller must have cleared them first or
// the old records leak.
void C_QOR_WTLSCertInfo::CopyFrom(const C_QOR_WTLSCertInfo& o)
{
    version = o.version;
    signAlgo = o.signAlgo;
    issuerType = o.issuerType;
    issuerCharSet = o.issuerCharSet;
    subjectType = o.subjectType;
    subjectCharSet = o.subjectCharSet;
    issuer = BufferDup(o.issuer);
    subject = BufferDup(o.subject);
    validity = ValidityDup(o.validity);
    publicKey = KeyDup(o.publicKey);
}

long C_QOR_WTLSCertInfo::SetPublicKey(key_struct* key)
{
    if (!key) return QOR_ERR_PARAM;
    // Key type 1 is the only one this class handles, and Encode tests it again. The key bytes
    // themselves are not parsed until Encode.
    if (key->keyType != 1) return QOR_ERR_UNKNOWN;
    key_struct* copy = KeyDup(key);
    if (!copy) return QOR_ERR_MEMORY;
    KeyFree(publicKey);
    publicKey = copy;
    return QOR_OK;
}

long C_QOR_WTLSCertInfo::SetValidity(validity_struct* v)
{
    if (!v) return QOR_OK;
    // Copied before the old record is freed, so a failed allocation leaves the present validity in
    // place.
    validity_struct* copy = ValidityDup(v);
    if (!copy) return QOR_ERR_MEMORY;
    free(validity);
    validity = copy;
    return QOR_OK;
}

long C_QOR_WTLSCertInfo::SetIssuer(buffer_struct* name) { return BufferSetField(&issuer, name); }
long C_QOR_WTLSCertInfo::SetSubject(buffer_struct* name) { return BufferSetField(&subject, name); }

long C_QOR_WTLSCertInfo::SetIssuerCharSet(long charSet)
{
    // Other values are ignored while the call still returns QOR_OK, so read the value back to
    // learn whether it was taken. Decode stores the character set it finds without this
    // restriction.
    if (charSet == 4 || charSet == 99) issuerCharSet = static_cast<int32_t>(charSet);
    return QOR_OK;
}

long C_QOR_WTLSCertInfo::SetSubjectCharSet(long charSet)
{
    if (charSet == 4 || charSet == 99) subjectCharSet = static_cast<int32_t>(charSet);
    return QOR_OK;
}

// This and the next three setters accept any argument and change nothing. Version and signature
// algorithm keep their constructor values, while the two types change only through Decode or a
// copy.
long C_QOR_WTLSCertInfo::SetVersion(long) { return QOR_OK; }
long C_QOR_WTLSCertInfo::SetSignAlgo(long) { return QOR_OK; }
long C_QOR_WTLSCertInfo::SetIssuerType(long) { return QOR_OK; }
long C_QOR_WTLSCertInfo::SetSubjectType(long) { return QOR_OK; }

// The pointer getters expose the object's own records, which are freed by the matching setter, a
// successful Decode, assignment or destruction.
key_struct* C_QOR_WTLSCertInfo::GetPublicKey() { return publicKey; }
validity_struct* C_QOR_WTLSCertInfo::GetValidity() { return validity; }
buffer_struct* C_QOR_WTLSCertInfo::GetIssuer() { return issuer; }
buffer_struct* C_QOR_WTLSCertInfo::GetSubject() { return subject; }
long C_QOR_WTLSCertInfo::GetVersion() { return version; }
long C_QOR_WTLSCertInfo::GetSignAlgo() { return signAlgo; }
long C_QOR_WTLSCertInfo::GetIssuerType() { return issuerType; }
long C_QOR_WTLSCertInfo::GetSubjectType() { return subjectType; }
long C_QOR_WTLSCertInfo::GetIssuerCharSet() { return issuerCharSet; }
long C_QOR_WTLSCertInfo::GetSubjectCharSet() { return subjectCharSet; }

long C_QOR_WTLSCertInfo::Encode(unsigned char* out)
try {
    Record r;
    r.issuer.type = issuerType;
    r.issuer.charSet = static_cast<unsigned>(issuerCharSet);
    r.issuer.name = NameBytes(issuer);
    r.subject.type = subjectType;
    r.subject.charSet = static_cast<unsigned>(subjectCharSet);
    r.subject.name = NameBytes(subject);
    // The dates are UTC: the seconds carried count from 1970-01-01 00:00:00 UTC.
    if (!validity || !ToSeconds(validity->notBefore, &r.notBefore) ||
        !ToSeconds(validity->notAfter, &r.notAfter))
        return QOR_ERR_DER;
    // The key can also be missing here because a new object has none until SetPublicKey or Decode.
    if (!publicKey || publicKey->keyType != 1) return QOR_ERR_DER;
    Wiped modulus, exponent;
    if (!ParseRsaPublicKey(publicKey->keyValue, modulus.v, exponent.v) || !Carried(modulus.v, r.modulus) ||
        !Carried(exponent.v, r.exponent))
        return QOR_ERR_DER;
    Wiped bytes;
    bool ok = WriteRecord(r, bytes.v);
    // Wiped before ok is tested, so the names are cleared on the failure path as well.
    Wiped::Clean(r.issuer.name);
    Wiped::Clean(r.subject.name);
    if (!ok) return QOR_ERR_DER;
    return Emit(bytes.v, out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

// Builds every new record in locals and moves them into the object only at the end, so a failed
// call leaves the previous content intact.
long C_QOR_WTLSCertInfo::Decode(long len, unsigned char* data)
try {
    if (!data || len <= 0) return QOR_ERR_PARAM;
    Record r;
    if (!ReadRecord(data, len, r)) return QOR_ERR_DER;
    buffer_struct* key = nullptr;
    long rc = BuildRsaPublicKey(r.modulus, r.exponent, &key);
    if (rc != QOR_OK) return rc;
    key_struct* k = KeyNew(1);
    auto* v = static_cast<validity_struct*>(calloc(1, sizeof(validity_struct)));
    buffer_struct *iss = nullptr, *sub = nullptr;
    bool ok = k && v;
    // An empty name in the record leaves the pointer null, so GetIssuer returns null instead of an
    // empty buffer.
    if (ok && !r.issuer.name.empty()) ok = BufferSetBytes(&iss, r.issuer.name.data(), static_cast<long>(r.issuer.name.size())) == QOR_OK;
    if (ok && !r.subject.name.empty()) ok = BufferSetBytes(&sub, r.subject.name.data(), static_cast<long>(r.subject.name.size())) == QOR_OK;
    if (!ok) {
        // key is freed separately because k takes ownership of it only after this block.
        BufferFree(key);
        KeyFree(k);
        free(v);
        BufferFree(iss);
        BufferFree(sub);
        return QOR_ERR_MEMORY;
    }
    k->keyValue = key;
    FromSeconds(r.notBefore, &v->notBefore);
    FromSeconds(r.notAfter, &v->notAfter);
    // From here on nothing can fail. Clear must come before the assignments, which overwrite the
    // owned pointers.
    Clear();
    issuerType = r.issuer.type;
    issuerCharSet = static_cast<int32_t>(r.issuer.charSet);
    issuer = iss;
    subjectType = r.subject.type;
    subjectCharSet = static_cast<int32_t>(r.subject.charSet);
    subject = sub;
    validity = v;
    publicKey = k;
    return QOR_OK;
} catch (...) {
    return QOR_ERR_MEMORY;
}

// ---- C_QOR_WTLSCert ----------------------------------------------------------------------------

C_QOR_WTLSCert::C_QOR_WTLSCert() : signAlgo(kSignAlgoCode), certInfo(nullptr), signature(nullptr) {}

C_QOR_WTLSCert::C_QOR_WTLSCert(const C_QOR_WTLSCert& other)
    : signAlgo(other.signAlgo), certInfo(BufferDup(other.certInfo)), signature(BufferDup(other.signature))
{
}

C_QOR_WTLSCert& C_QOR_WTLSCert::operator=(const C_QOR_WTLSCert& other)
{
    // Guards against freeing the very buffers that are about to be duplicated.
    if (this != &other) {
        BufferFree(certInfo);
        BufferFree(signature);
        signAlgo = other.signAlgo;
        certInfo = BufferDup(other.certInfo);
        signature = BufferDup(other.signature);
    }
    return *this;
}

C_QOR_WTLSCert::~C_QOR_WTLSCert()
{
    BufferFree(certInfo);
    BufferFree(signature);
}

// The to-be-signed bytes are stored without being parsed; Encode later writes them as given.
long C_QOR_WTLSCert::SetWTLSCertInfo(buffer_struct* tbs) { return BufferSetField(&certInfo, tbs); }
long C_QOR_WTLSCert::SetWTLSSigned(buffer_struct* sig) { return BufferSetField(&signature, sig); }
long C_QOR_WTLSCert::SetSignAlgo(long) { return QOR_OK; }
buffer_struct* C_QOR_WTLSCert::GetWTLSCertInfo() { return certInfo; }
buffer_struct* C_QOR_WTLSCert::GetWTLSSigned() { return signature; }
long C_QOR_WTLSCert::GetSignAlgo() { return signAlgo; }

long C_QOR_WTLSCert::Encode(unsigned char* out)
{
    if (!certInfo || !certInfo->data || certInfo->len <= 0 || !signature || !signature->data ||
        signature->len <= 0)
        return QOR_ERR_PARAM;
    if (signature->len > 0xFFFF) return QOR_ERR_DER;  // two length bytes
    // The signature follows the to-be-signed bytes after a two-byte length: 200 bytes and a
    // 128-byte signature make 200 + 2 + 128 = 330, with 00 80 as the length. A null out returns
    // this size without writing.
    long total = static_cast<long>(certInfo->len) + 2 + signature->len;
    if (out) {
        memcpy(out, certInfo->data, static_cast<size_t>(certInfo->len));
        unsigned char* p = out + certInfo->len;
        *p++ = static_cast<unsigned char>(signature->len >> 8);
        *p++ = static_cast<unsigned char>(signature->len);
        memcpy(p, signature->data, static_cast<size_t>(signature->len));
    }
    return total;
}

long C_QOR_WTLSCert::Decode(long len, unsigned char* data)
try {
    if (!data || len <= 0) return QOR_ERR_PARAM;
    Record r;
    if (!ReadRecord(data, len, r)) return QOR_ERR_DER;
    // The to-be-signed part has no overall length field, so its fields must be parsed to learn
    // where the signature starts.
    long at = r.length;
    if (len - at < 2) return QOR_ERR_DER;
    long sigLen = (static_cast<long>(data[at]) << 8) | data[at + 1];
    at += 2;
    // Checked after stepping over the length bytes, so the comparison is with what is left for the
    // signature itself.
    if (sigLen == 0 || sigLen > len - at) return QOR_ERR_DER;
    // The signed bytes are kept exactly as received: the signature covers them, not a rewrite.
    buffer_struct *tbs = nullptr, *sig = nullptr;
    if (BufferSetBytes(&tbs, data, r.length) != QOR_OK || BufferSetBytes(&sig, data + at, sigLen) != QOR_OK) {
        BufferFree(tbs);
        return QOR_ERR_MEMORY;
    }
    // Both copies exist by now, so an earlier failure leaves the stored certificate unchanged.
    BufferFree(certInfo);
    BufferFree(signature);
    certInfo = tbs;
    signature = sig;
    return QOR_OK;
} catch (...) {
    return QOR_ERR_MEMORY;
}
