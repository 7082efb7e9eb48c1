/*
 * Builds and reads the DER parts of an RFC 3161 time stamp. Reading goes through ReadTlv, which
 * bounds one element at a time by the bytes its parent has left, so nested structures are walked
 * by passing the content pointer and remaining length down. Writing assembles the parts in a
 * CQV_ASN1 buffer and copies the result into a buffer the object owns, except that UTCTime goes
 * through the Windows coder. CTSTInfo relies on CTSPGeneralTime for its time field. Results are
 * reported as 1 or 0, and an object's encoded bytes stay valid until its next Encode, Free or
 * destruction.
 */
#include "cryptoClass/TimeStamp.h"

#include "cryptoClass/CryptMessage.h"
#include "cryptoClass/QV_ASN1.h"
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/TimeStampCode.h"

#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// A writable array rather than a literal, because the policy field is a plain char*. Objects share
// this one static buffer, so it must not be deleted or modified through a record.
char kDefaultPolicy[] = "1.3.6.1.4.1.3029.54.11940.54";

// One element read within the bytes available at its start.
struct Tlv {
    unsigned char tag = 0;
    unsigned char* p = nullptr;        // the whole element
    // Points into the caller's buffer. With contentLen 0 it may point just past the available
    // bytes, so check the length before reading content[0].
    unsigned char* content = nullptr;
    std::uint32_t contentLen = 0;
    std::uint32_t total = 0;
};

// Trailing bytes after the element are accepted; callers that need an exact fit compare total with
// their length. The tag is reported, not judged. On failure t is left as it was.
bool ReadTlv(unsigned char* p, std::uint32_t avail, Tlv& t) {
    if (p == nullptr || avail < 2) return false;
    CQV_ASN1Decode d;
    std::uint32_t total = d.getLength(p, avail);
    std::uint32_t head = d.getHeadLength(p, avail);
    // These bounds keep the subtraction below from wrapping and the content inside avail. For 02
    // 01 05 with avail 3, total is 3 and head 2, giving one content byte; with avail 2 the element
    // is refused.
    if (total < 2 || total > avail || head < 2 || head > total) return false;
    t.tag = p[0];
    t.p = p;
    t.content = p + head;
    t.contentLen = total - head;
    t.total = total;
    return true;
}

// Adds a zero byte that n does not count, so a copied OID text can be used as a C string. The copy
// comes from new[] and must go back through delete[]. Null means the allocation failed.
unsigned char* CopyBytes(const unsigned char* p, std::uint32_t n) {
    auto* out = new (std::nothrow) unsigned char[n + 1];
    if (out == nullptr) return nullptr;
    if (n) memcpy(out, p, n);
    out[n] = 0;
    return out;
}

// Days in a month of the proleptic Gregorian calendar.
int DaysIn(int y, int m) {
    // m must already be 1 to 12, since it indexes the table. The century rule gives 28 days for
    // February 1900 and 29 for February 2000.
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return d[m - 1];
}

// The caller must ensure that n bytes are readable. On failure out may hold the digits read so
// far, so it counts only when the result is true.
bool Digits(const unsigned char* p, int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        out = out * 10 + (p[i] - '0');
    }
    return true;
}

}  // namespace

// ---- CMessageImprint --------------------------------------------------------------------------

CMessageImprint::CMessageImprint() : m_dwImprintLen(0), m_pbImprint(nullptr), m_dwErrorCode(0) {}

CMessageImprint::~CMessageImprint() { Free(); }

void CMessageImprint::Free() {
    std::free(m_pbImprint);
    m_pbImprint = nullptr;
    m_dwImprintLen = 0;
}

std::uint32_t CMessageImprint::getErrorCode() { return m_dwErrorCode; }

// Hashes first and replaces the stored imprint afterwards, so a failed hash leaves the previous
// imprint in place. The hash object's own error code is passed on through getErrorCode.
int CMessageImprint::setMessage(unsigned char* data, std::uint32_t length, char* hashOid) {
    m_dwErrorCode = 0;
    CCryptMessage msg;
    if (!msg.HashMessage(data, length, hashOid, 1)) {
        m_dwErrorCode = static_cast<std::uint32_t>(msg.getErrorCode());
        return 0;
    }
    if (msg.m_dwDataLen == 0 || msg.m_pbData == nullptr) {
        m_dwErrorCode = QVERR_PARAM;
        return 0;
    }
    Free();
    // Allocated with malloc because Free releases this buffer with std::free; the two must change
    // together.
    m_pbImprint = static_cast<unsigned char*>(std::malloc(msg.m_dwDataLen));
    if (m_pbImprint == nullptr) {
        m_dwErrorCode = QVERR_MEMORY;
        return 0;
    }
    memcpy(m_pbImprint, msg.m_pbData, msg.m_dwDataLen);
    m_dwImprintLen = msg.m_dwDataLen;
    return 1;
}

int CMessageImprint::Decode(unsigned char* der, std::uint32_t length, char** hashOid, unsigned char** hash,
                            std::uint32_t* hashLength) {
    m_dwErrorCode = 0;
    if (der == nullptr || length == 0) {
        m_dwErrorCode = QVERR_PARAM;
        return 0;
    }
    Tlv whole;
    // The element must fill the given length exactly. Broken lengths or trailing bytes give
    // TSPERR_DER, while well-formed DER of the wrong shape gives QVERR_DATA_INVALID below.
    if (!ReadTlv(der, length, whole) || whole.total != length) {
        m_dwErrorCode = TSPERR_DER;
        return 0;
    }
    if (whole.tag != QV_ASN1_SEQUENCE) {
        m_dwErrorCode = QVERR_DATA_INVALID;
        return 0;
    }
    // SEQUENCE { AlgorithmIdentifier { OID [, parameters] }, OCTET STRING hash }
    Tlv alg, oid, digest;
    // The order matters: each read uses pointers set by the one before it. The digest is found by
    // stepping over alg.total, so algorithm parameters are skipped unread. With 33 content bytes
    // and an 11-byte AlgorithmIdentifier, the digest element starts at offset 11 and has 22 bytes
    // left: a 2-byte header and a 20-byte hash.
    if (!ReadTlv(whole.content, whole.contentLen, alg) || !ReadTlv(alg.content, alg.contentLen, oid) ||
        oid.tag != QV_ASN1_OID ||
        !ReadTlv(whole.content + alg.total, whole.contentLen - alg.total, digest) ||
        digest.tag != QV_ASN1_OCTETSTRING) {
        m_dwErrorCode = QVERR_DATA_INVALID;
        return 0;
    }
    CQV_ASN1Decode d;
    std::string text = d.ObjectID(oid.p, oid.total);
    if (text.empty()) {
        m_dwErrorCode = QVERR_DATA_INVALID;
        return 0;
    }
    // The text is allocated before hash and hashLength are written, so running out of memory
    // leaves those two untouched.
    if (hashOid != nullptr) {
        *hashOid = new (std::nothrow) char[text.size() + 1];
        if (*hashOid == nullptr) {
            m_dwErrorCode = QVERR_MEMORY;
            return 0;
        }
        memcpy(*hashOid, text.c_str(), text.size() + 1);
    }
    if (hash != nullptr) *hash = digest.content;
    if (hashLength != nullptr) *hashLength = digest.contentLen;
    return 1;
}

// ---- CTSPGeneralTime --------------------------------------------------------------------------

CTSPGeneralTime::CTSPGeneralTime() : m_dwEncodedLen(0), m_pbEncoded(nullptr) {}
CTSPGeneralTime::~CTSPGeneralTime() { Free(); }

void CTSPGeneralTime::Free() {
    delete[] m_pbEncoded;
    m_pbEncoded = nullptr;
    m_dwEncodedLen = 0;
}

int CTSPGeneralTime::Encode(FILETIME* time) {
    FILETIME ft;
    if (time != nullptr)
        ft = *time;
    else
        GetSystemTimeAsFileTime(&ft);
    // The old encoding goes before anything can fail, so a failed call leaves no earlier time
    // behind to be mistaken for the new one.
    Free();
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st)) return 0;
    char text[32];
    int n = snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02uZ", st.wYear, st.wMonth, st.wDay, st.wHour,
                     st.wMinute, st.wSecond);
    // Fourteen digits and the Z make 15 characters. A FILETIME can reach five-digit years, which
    // would print 16 and are refused here. Milliseconds are dropped.
    if (n != 15) return 0;
    CQV_ASN1 a;
    if (!a.Encode(0x18, reinterpret_cast<unsigned char*>(text), 15)) return 0;
    m_pbEncoded = CopyBytes(a.m_pbData, a.m_dwDataLen);
    if (m_pbEncoded == nullptr) return 0;
    m_dwEncodedLen = a.m_dwDataLen;
    return 1;
}

// GeneralizedTime in its DER form YYYYMMDDHHMMSS[.f...]Z; the year has four digits, so
// 2050 and later read as they are written.
int CTSPGeneralTime::Decode(unsigned char* der, std::uint32_t length, FILETIME* time) {
    Tlv t;
    // 15 is the shortest form, fourteen digits plus Z, so the fixed offsets below and c[14] are
    // all within the content.
    if (!ReadTlv(der, length, t) || t.contentLen < 15) return 0;
    const unsigned char* c = t.content;
    int y, mo, d, h, mi, s;
    if (!Digits(c, 4, y) || !Digits(c + 4, 2, mo) || !Digits(c + 6, 2, d) || !Digits(c + 8, 2, h) ||
        !Digits(c + 10, 2, mi) || !Digits(c + 12, 2, s))
        return 0;
    std::uint32_t pos = 14;
    int millis = 0;
    if (c[pos] == '.' || c[pos] == ',') {
        ++pos;
        int digits = 0;
        while (pos < t.contentLen && c[pos] >= '0' && c[pos] <= '9') {
            // Digits past the third are consumed but not used, so .1239 becomes 123 ms without
            // rounding. The loop after this one pads short fractions: .5 becomes 500.
            if (digits < 3) millis = millis * 10 + (c[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return 0;
        for (int k = digits; k < 3; ++k) millis *= 10;
    }
    // Z must be the last content byte, which excludes local times and offsets such as +0100. The
    // position is tested first, so c[pos] is not read when a fraction runs to the end.
    if (pos + 1 != t.contentLen || c[pos] != 'Z') return 0;
    // The month is checked before DaysIn uses it as an index. 1601 is the first year a FILETIME
    // can hold, and a leap second written as 60 is refused.
    if (y < 1601 || mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || s > 59) return 0;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(s);
    st.wMilliseconds = static_cast<WORD>(millis);
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft)) return 0;
    if (time != nullptr) *time = ft;
    return 1;
}

// ---- CUTCTime ---------------------------------------------------------------------------------

CUTCTime::CUTCTime() : m_dwEncodedLen(0), m_pbEncoded(nullptr) {}
CUTCTime::~CUTCTime() { Free(); }

void CUTCTime::Free() {
    delete[] m_pbEncoded;
    m_pbEncoded = nullptr;
    m_dwEncodedLen = 0;
}

int CUTCTime::Encode(FILETIME* time) {
    FILETIME ft;
    if (time != nullptr)
        ft = *time;
    else
        GetSystemTimeAsFileTime(&ft);
    Free();
    // The platform's coder is found by the certificate encoding type, so both types are given.
    DWORD n = 0;
    // The first call, without a buffer, only asks for the size; the second writes the bytes and
    // updates n to the length actually used.
    if (!CryptEncodeObject(kEncoding, PKCS_UTC_TIME, &ft, nullptr, &n) || n == 0) return 0;
    m_pbEncoded = new (std::nothrow) unsigned char[n];
    if (m_pbEncoded == nullptr) return 0;
    if (!CryptEncodeObject(kEncoding, PKCS_UTC_TIME, &ft, m_pbEncoded, &n)) {
        Free();
        return 0;
    }
    m_dwEncodedLen = n;
    return 1;
}

int CUTCTime::Decode(unsigned char* der, std::uint32_t length, FILETIME* time) {
    if (der == nullptr || length == 0 || time == nullptr) return 0;
    DWORD size = 0;
    // The size is asked for first and must equal a FILETIME, because the second call writes
    // straight into the caller's variable.
    if (!CryptDecodeObject(kEncoding, PKCS_UTC_TIME, der, length, CRYPT_DECODE_NOCOPY_FLAG, nullptr, &size) ||
        size != sizeof(FILETIME))
        return 0;
    return CryptDecodeObject(kEncoding, PKCS_UTC_TIME, der, length, CRYPT_DECODE_NOCOPY_FLAG, time, &size) ? 1 : 0;
}

// ---- CTSPPKIStatusInfo ------------------------------------------------------------------------

CTSPPKIStatusInfo::CTSPPKIStatusInfo()
    : m_dwStatus(0), m_pszFreeText(nullptr), m_dwFailureInfo(0), m_dwEncodedLen(0), m_pbEncoded(nullptr),
      m_pSpare(nullptr), m_nDecodeFlag(0) {}

CTSPPKIStatusInfo::CTSPPKIStatusInfo(std::uint32_t status, char* freeText, std::uint32_t failureInfo)
    : CTSPPKIStatusInfo() {
    m_dwStatus = status;
    m_pszFreeText = freeText;
    m_dwFailureInfo = failureInfo;
}

// A constructor cannot return the result, so callers must check getDecodeFlag before using the
// fields.
CTSPPKIStatusInfo::CTSPPKIStatusInfo(unsigned char* der, std::uint32_t length) : CTSPPKIStatusInfo() {
    Decode(der, length);
}

CTSPPKIStatusInfo::~CTSPPKIStatusInfo() { Free(); }

// Releases the buffers only: status, free text pointer and failure information survive, which lets
// Encode call this first and then write those fields.
void CTSPPKIStatusInfo::Free() {
    std::free(m_pbEncoded);
    m_pbEncoded = nullptr;
    m_dwEncodedLen = 0;
    std::free(m_pSpare);
    m_pSpare = nullptr;
}

int CTSPPKIStatusInfo::Encode() {
    Free();
    CQV_ASN1 a;
    if (!a.Version(m_dwStatus)) return 0;
    // Status 0 carries no failure information. For other statuses the low byte becomes the whole
    // content of the BIT STRING, so 0x104 is written as 0x04.
    if (m_dwStatus != 0) {
        unsigned char info = static_cast<unsigned char>(m_dwFailureInfo & 0xFF);
        if (!a.Append(QV_ASN1_BITSTRING, &info, 1)) return 0;
    }
    if (!a.Enclose(QV_ASN1_SEQUENCE)) return 0;
    m_pbEncoded = static_cast<unsigned char*>(std::malloc(a.m_dwDataLen));
    if (m_pbEncoded == nullptr) return 0;
    memcpy(m_pbEncoded, a.m_pbData, a.m_dwDataLen);
    m_dwEncodedLen = a.m_dwDataLen;
    return 1;
}

int CTSPPKIStatusInfo::Decode(unsigned char* der, std::uint32_t length) {
    Free();
    m_nDecodeFlag = 0;
    Tlv seq, status;
    if (!ReadTlv(der, length, seq) || seq.total != length || seq.tag != QV_ASN1_SEQUENCE) return 0;
    if (!ReadTlv(seq.content, seq.contentLen, status)) return 0;
    CQV_ASN1Decode d;
    std::uint32_t value = 0;
    if (!d.Version(status.p, status.total, &value)) return 0;
    // Stored before the rest is checked, so a decode that fails later still changes the status.
    // The return value and the decode flag tell whether the record is complete.
    m_dwStatus = value;
    m_dwFailureInfo = 0;
    // "Granted with modifications" (1) is no failure: it comes without failure information (0
    // then), with or without a statusString. Every other non-zero status must name its failure.
    std::uint32_t pos = status.total;
    Tlv next;
    if (value != 0 && !(value == 1 && pos == seq.contentLen)) {
        if (!ReadTlv(seq.content + pos, seq.contentLen - pos, next)) return 0;
        if (next.tag != QV_ASN1_BITSTRING) {  // a statusString comes first
            pos += next.total;
            if (value == 1 && pos == seq.contentLen) {
                m_nDecodeFlag = 1;
                return 1;
            }
            if (!ReadTlv(seq.content + pos, seq.contentLen - pos, next) || next.tag != QV_ASN1_BITSTRING) return 0;
        }
        if (next.contentLen <= 1) {
            // The narrow form this library writes: the one content byte is the failure
            // information's low byte (an empty one reads as 0).
            m_dwFailureInfo = next.contentLen == 1 ? next.content[0] : 0;
        } else {
            // The DER form of PKIFailureInfo that authorities write: a count of unused bits, then
            // the named bits, bit n (badAlg 0, badRequest 2, badDataFormat 5, ...) counted from
            // the top bit of the first byte; it is kept as the flag 1 << n.
            const unsigned unused = next.content[0];
            // A last byte can have at most 7 unused bits. For content 05 20 there are 8 - 5 = 3
            // named bits; 0x20 has bit 2 set counting from the top, so the flags become 1 << 2 =
            // 4. Bits from 32 on do not fit and are ignored.
            if (unused > 7) return 0;
            const std::uint32_t bits = (next.contentLen - 1) * 8 - unused;
            std::uint32_t flags = 0;
            for (std::uint32_t n = 0; n < bits && n < 32; ++n)
                if (next.content[1 + n / 8] & (0x80u >> (n % 8))) flags |= 1u << n;
            m_dwFailureInfo = flags;
        }
    }
    m_nDecodeFlag = 1;
    return 1;
}

// ---- CTSTInfo ---------------------------------------------------------------------------------

CTSTInfo::CTSTInfo()
    : m_tst{}, m_dwEncodedLen(0), m_pbEncoded(nullptr), m_pszPolicyCopy(nullptr), m_pbImprintCopy(nullptr),
      m_pbSerialCopy(nullptr), m_nDecodeFlag(0) {
    // The defaults do not suffice for Encode: an imprint and a serial number must still be set.
    // The time is that of construction, not of encoding.
    m_tst.version = 1;
    m_tst.policy = kDefaultPolicy;
    GetSystemTimeAsFileTime(&m_tst.genTime);
    m_tst.accuracySeconds = 1;
}

// Copies the pointers, not what they point to, so the caller's buffers must outlive their use
// here. The given fields replace all the defaults, including the policy.
CTSTInfo::CTSTInfo(const _TSTInfo& fields) : CTSTInfo() { m_tst = fields; }

CTSTInfo::CTSTInfo(unsigned char* der, std::uint32_t length) : CTSTInfo() { Decode(der, length); }

CTSTInfo::~CTSTInfo() { Free(); }

void CTSTInfo::Free() {
    // The record must not keep pointers into the copies released here.
    if (m_pszPolicyCopy != nullptr && m_tst.policy == m_pszPolicyCopy) m_tst.policy = nullptr;
    // Comparing with the owned copy leaves pointers installed by a setter alone; those buffers
    // belong to the caller and are neither cleared nor deleted.
    if (m_pbImprintCopy != nullptr && m_tst.messageImprint == m_pbImprintCopy) {
        m_tst.messageImprint = nullptr;
        m_tst.messageImprintLen = 0;
    }
    if (m_pbSerialCopy != nullptr && m_tst.serialNumber == m_pbSerialCopy) {
        m_tst.serialNumber = nullptr;
        m_tst.serialNumberLen = 0;
    }
    delete[] m_pbEncoded;
    m_pbEncoded = nullptr;
    m_dwEncodedLen = 0;
    delete[] m_pszPolicyCopy;
    delete[] m_pbImprintCopy;
    delete[] m_pbSerialCopy;
    m_pszPolicyCopy = nullptr;
    m_pbImprintCopy = nullptr;
    m_pbSerialCopy = nullptr;
}

int CTSTInfo::Encode() {
    if (m_tst.policy == nullptr || m_tst.messageImprint == nullptr || m_tst.messageImprintLen == 0 ||
        m_tst.serialNumber == nullptr || m_tst.serialNumberLen == 0)
        return 0;
    // Only the old encoding is released. Calling Free here would also delete the decoded policy,
    // imprint and serial number that m_tst may point to, just before they are written.
    delete[] m_pbEncoded;
    m_pbEncoded = nullptr;
    m_dwEncodedLen = 0;
    CQV_ASN1 a, oid;
    CTSPGeneralTime gen;
    unsigned char ordering = m_tst.ordering ? 0xFF : 0x00;
    // Tag 0 is used for parts that are already complete DER: the OID, the imprint and the time.
    // The serial number is bare INTEGER content and gets its tag here. The order is that of the
    // TSTInfo and must match the slots in Decode.
    if (!a.Version(m_tst.version) || !oid.ObjectID(m_tst.policy) || !a.Append(0, oid.m_pbData, oid.m_dwDataLen) ||
        !a.Append(0, m_tst.messageImprint, m_tst.messageImprintLen) ||
        !a.Append(QV_ASN1_INTEGER, m_tst.serialNumber, m_tst.serialNumberLen) || !gen.Encode(&m_tst.genTime) ||
        !a.Append(0, gen.m_pbEncoded, gen.m_dwEncodedLen) || !a.Append(0x01, &ordering, 1) ||
        !a.Enclose(QV_ASN1_SEQUENCE))
        return 0;
    m_pbEncoded = CopyBytes(a.m_pbData, a.m_dwDataLen);
    if (m_pbEncoded == nullptr) return 0;
    m_dwEncodedLen = a.m_dwDataLen;
    return 1;
}

int CTSTInfo::Decode(unsigned char* der, std::uint32_t length) {
    Free();
    m_nDecodeFlag = 0;
    Tlv seq;
    if (!ReadTlv(der, length, seq) || seq.total != length || seq.tag != QV_ASN1_SEQUENCE) return 0;
    // Slots in order: tag and whether it must be present. The ordering BOOLEAN is DEFAULT FALSE
    // and so absent from most TSTInfo a server writes.
    static const struct {
        unsigned char tag;
        bool required;
    } kSlots[] = {{0x02, true}, {0x06, true}, {0x30, true}, {0x02, true}, {0x18, true},
                  {0x30, false}, {0x01, false}, {0x02, false}, {0x04, false}, {0xA0, false}};
    const int kRequired = 5;
    // Works on a copy that reaches m_tst only at the end, so a failed decode does not leave a
    // half-read record. Accuracy and ordering are reset because values from an earlier decode
    // would otherwise show through when the elements are absent.
    _TSTInfo f = m_tst;
    f.accuracySeconds = 1;
    f.accuracyMillis = 0;
    f.accuracyMicros = 0;
    f.ordering = 0;
    std::uint32_t pos = 0;
    int slot = 0;
    CQV_ASN1Decode d;
    // Version, serial number and nonce are all INTEGERs, so position tells them apart. On a
    // mismatch with an optional slot only slot advances, and the same element is tried against the
    // next. A nonce right after genTime passes slots 5 and 6 and matches slot 7. Elements left
    // after the last slot are not read.
    while (slot < 10 && pos < seq.contentLen) {
        Tlv e;
        if (!ReadTlv(seq.content + pos, seq.contentLen - pos, e)) return 0;
        if (e.tag != kSlots[slot].tag) {
            if (kSlots[slot].required) return 0;
            ++slot;
            continue;
        }
        switch (slot) {
        case 0:
            // One content byte limits the version to a single octet; a longer INTEGER is refused
            // rather than cut.
            if (e.contentLen != 1) return 0;
            f.version = e.content[0];
            break;
        case 1: {
            std::string text = d.ObjectID(e.p, e.total);
            if (text.empty()) return 0;
            m_pszPolicyCopy = reinterpret_cast<char*>(CopyBytes(reinterpret_cast<const unsigned char*>(text.c_str()),
                                                                static_cast<std::uint32_t>(text.size())));
            if (m_pszPolicyCopy == nullptr) return 0;
            f.policy = m_pszPolicyCopy;
            break;
        }
        case 2:
            // The whole element is kept, header included, because Encode appends the imprint as
            // finished DER. The serial number below is kept without its header, since Encode adds
            // that tag again.
            m_pbImprintCopy = CopyBytes(e.p, e.total);
            if (m_pbImprintCopy == nullptr) return 0;
            f.messageImprint = m_pbImprintCopy;
            f.messageImprintLen = e.total;
            break;
        case 3:
            // A leading zero byte is preserved: content 00 9A stays two bytes, so encoding it
            // again yields the same positive INTEGER.
            m_pbSerialCopy = CopyBytes(e.content, e.contentLen);
            if (m_pbSerialCopy == nullptr) return 0;
            f.serialNumber = m_pbSerialCopy;
            f.serialNumberLen = e.contentLen;
            break;
        case 4: {
            CTSPGeneralTime t;
            if (!t.Decode(e.p, e.total, &f.genTime)) return 0;
            break;
        }
        case 6:
            if (e.contentLen != 1) return 0;
            f.ordering = e.content[0];
            break;
        default:  // accuracy, nonce and the rest are not read
            break;
        }
        pos += e.total;
        ++slot;
    }
    // A wrong tag in a required slot has already returned above, so this catches content that
    // simply stops early, such as one ending after the serial number with slot at 4.
    if (slot < kRequired) return 0;  // the content ended before genTime
    m_tst = f;
    m_nDecodeFlag = 1;
    return 1;
}
