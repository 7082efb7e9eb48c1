// Values of the CRL and CRL entry extensions.
#include "sealcodec/C_QOR_CRL.h"

#include "sealcodec/C_QOR_DistPoint.h"
#include "sealcodec/QOR_Records.h"

#include <cstdlib>
#include <cstring>

using namespace qor::der;
using qor::Out;

// ---- C_QOR_CRLNumber --------------------------------------------------------------------------

C_QOR_CRLNumber::C_QOR_CRLNumber() : number(-1) {}
C_QOR_CRLNumber::C_QOR_CRLNumber(const C_QOR_CRLNumber&) = default;
C_QOR_CRLNumber& C_QOR_CRLNumber::operator=(const C_QOR_CRLNumber&) = default;
C_QOR_CRLNumber::~C_QOR_CRLNumber() = default;

long C_QOR_CRLNumber::SetCRLNumber(long n)
{
    number = static_cast<int32_t>(n);
    return QOR_OK;
}

long C_QOR_CRLNumber::GetCRLNumber() { return number; }

long C_QOR_CRLNumber::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        // The constructor's -1 stands for "not set", and this test turns it away together with
        // negative numbers a caller stored, so 0 is the smallest number that gets written.
        if (number < 0) return QOR_ERR_PARAM;
        return EncodeInteger(number, out);
    });
}

long C_QOR_CRLNumber::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        // Resetting before the parse means a failed read leaves -1 behind, and a later Encode
        // refuses instead of writing the number of an earlier input.
        number = -1;
        long v = -1;
        long rc = DecodeInteger(der, len, &v);
        if (rc == QOR_OK) number = static_cast<int32_t>(v);
        return rc;
    });
}

// ---- C_QOR_CRLEntry_ReasonCode ----------------------------------------------------------------

namespace {

constexpr unsigned char kEnumerated = 0x0A;

// X.509 leaves reason 7 unassigned, hence the gap between 6 and 8. Values 9 and above are refused
// as well, as are negative ones, so a caller can't use the setter to put the record back to its
// unset state of -1.
bool ReasonAllowed(long r) { return (r >= 0 && r <= 6) || r == 8; }

}  // namespace

C_QOR_CRLEntry_ReasonCode::C_QOR_CRLEntry_ReasonCode() : reason(-1) {}
C_QOR_CRLEntry_ReasonCode::C_QOR_CRLEntry_ReasonCode(const C_QOR_CRLEntry_ReasonCode&) = default;
C_QOR_CRLEntry_ReasonCode& C_QOR_CRLEntry_ReasonCode::operator=(const C_QOR_CRLEntry_ReasonCode&) = default;
C_QOR_CRLEntry_ReasonCode::~C_QOR_CRLEntry_ReasonCode() = default;

long C_QOR_CRLEntry_ReasonCode::SetCRLEntryReason(long r)
{
    if (!ReasonAllowed(r)) return QOR_ERR_PARAM;
    reason = static_cast<int32_t>(r);
    return QOR_OK;
}

long C_QOR_CRLEntry_ReasonCode::GetCRLEntryReason() { return reason; }

// ENUMERATED and INTEGER differ in DER only by their tag byte, so the INTEGER encoder does the
// work and the tag is replaced afterwards. Reason 1 is first written as 02 01 01 and leaves as 0A
// 01 01. With a null out there is no byte to patch, and just the result of EncodeInteger is
// returned.
long C_QOR_CRLEntry_ReasonCode::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        if (reason < 0) return QOR_ERR_PARAM;
        long n = EncodeInteger(reason, out);
        if (n > 0 && out) out[0] = kEnumerated;  // an INTEGER encoding under the ENUMERATED tag
        return n;
    });
}

long C_QOR_CRLEntry_ReasonCode::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        // Empty input counts as success and leaves the stored reason as it was, so QOR_OK alone
        // does not prove that a reason was read.
        if (!der || len <= 0) return QOR_OK;
        Elem e;
        if (!ReadHeader(der, len, e) || e.tag != kEnumerated) return QOR_ERR_DER;
        // The reset comes after the header check: input with a wrong tag keeps the earlier reason,
        // while a bad value under the right tag leaves -1.
        reason = -1;
        // DecodeInteger is given an INTEGER tag, so the element is copied and the tag changed
        // there, which keeps the caller's buffer unmodified. 0A 01 04 becomes 02 01 04 in the copy
        // and yields reason 4.
        Out copy(e.start, e.start + e.total());
        copy[0] = kInteger;
        long v = -1;
        long rc = DecodeInteger(copy.data(), static_cast<long>(copy.size()), &v);
        if (rc == QOR_OK) reason = static_cast<int32_t>(v);
        return rc;
    });
}

// ---- C_QOR_CRLEntry_HoldCode ------------------------------------------------------------------

namespace {

// 1.2.840.10040.2.1 to .3
const unsigned char kHoldPrefix[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x02};

}  // namespace

C_QOR_CRLEntry_HoldCode::C_QOR_CRLEntry_HoldCode() : holdCode(-1) {}
C_QOR_CRLEntry_HoldCode::C_QOR_CRLEntry_HoldCode(const C_QOR_CRLEntry_HoldCode&) = default;
C_QOR_CRLEntry_HoldCode& C_QOR_CRLEntry_HoldCode::operator=(const C_QOR_CRLEntry_HoldCode&) = default;
C_QOR_CRLEntry_HoldCode::~C_QOR_CRLEntry_HoldCode() = default;

// Any code is accepted here; the range 1 to 3 is enforced in Encode, so a bad code shows up as
// QOR_ERR_PARAM only when the extension is written.
long C_QOR_CRLEntry_HoldCode::SetCRLEntryHoldCode(long code)
{
    holdCode = static_cast<int32_t>(code);
    return QOR_OK;
}

long C_QOR_CRLEntry_HoldCode::GetCRLEntryHoldCode() { return holdCode; }

long C_QOR_CRLEntry_HoldCode::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        if (holdCode < 1 || holdCode > 3) return QOR_ERR_PARAM;
        // The code itself is the last arc of the identifier. Code 2 gives the content 2A 86 48 CE
        // 38 02 02, seven bytes under the OID tag. One byte is enough because the range check
        // above keeps the arc below 128.
        Out content(kHoldPrefix, kHoldPrefix + sizeof kHoldPrefix);
        content.push_back(static_cast<unsigned char>(holdCode));
        return Emit(Wrap(kOid, content), out);
    });
}

long C_QOR_CRLEntry_HoldCode::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        if (!der || len <= 0) return QOR_OK;
        Elem e;
        if (!ReadHeader(der, len, e) || e.tag != kOid) return QOR_ERR_DER;
        // An identifier outside the three known ones is not an error: the call returns QOR_OK with
        // holdCode at -1, and the caller has to look at the getter to tell the cases apart. Encode
        // refuses such a record, so an unknown identifier is not carried through.
        holdCode = -1;
        // The length test must come first. It demands exactly seven content bytes, which keeps
        // both memcmp and the read of the last byte inside the element.
        if (e.contentLen == static_cast<long>(sizeof kHoldPrefix) + 1 &&
            memcmp(e.content, kHoldPrefix, sizeof kHoldPrefix) == 0) {
            unsigned char last = e.content[sizeof kHoldPrefix];
            if (last >= 1 && last <= 3) holdCode = last;
        }
        return QOR_OK;
    });
}

// ---- C_QOR_CRLEntry_INVALIDDATE ---------------------------------------------------------------

C_QOR_CRLEntry_INVALIDDATE::C_QOR_CRLEntry_INVALIDDATE() : invalidDate(nullptr) {}

C_QOR_CRLEntry_INVALIDDATE::C_QOR_CRLEntry_INVALIDDATE(const C_QOR_CRLEntry_INVALIDDATE& o)
    : invalidDate(DateTimeDup(o.invalidDate))
{
}

C_QOR_CRLEntry_INVALIDDATE& C_QOR_CRLEntry_INVALIDDATE::operator=(const C_QOR_CRLEntry_INVALIDDATE& o)
{
    if (this != &o) {
        free(invalidDate);
        invalidDate = DateTimeDup(o.invalidDate);
    }
    return *this;
}

C_QOR_CRLEntry_INVALIDDATE::~C_QOR_CRLEntry_INVALIDDATE() { free(invalidDate); }

// A null date is ignored with QOR_OK and does not clear a stored one. The record is allocated on
// first use and overwritten in place afterwards, so a pointer handed out by the getter stays
// usable across later calls of this setter.
long C_QOR_CRLEntry_INVALIDDATE::SetCRLEntryInvalidDate(datetime_struct* date)
{
    if (!date) return QOR_OK;
    if (!invalidDate && !(invalidDate = static_cast<datetime_struct*>(calloc(1, sizeof(datetime_struct)))))
        return QOR_ERR_MEMORY;
    *invalidDate = *date;
    return QOR_OK;
}

// Lends the object's own record, or null when no date is set. The caller must not free it, and it
// dangles after a successful Decode, an assignment to this object or its destruction.
datetime_struct* C_QOR_CRLEntry_INVALIDDATE::GetCRLEntryInvalidDate() { return invalidDate; }

long C_QOR_CRLEntry_INVALIDDATE::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        if (!invalidDate || !TimeIsValid(invalidDate)) return QOR_ERR_PARAM;
        // The 2 is the time type that Decode demands along with the GeneralizedTime tag, so what
        // is written here can be read back.
        return EncodeTime(invalidDate, 2, out);
    });
}

long C_QOR_CRLEntry_INVALIDDATE::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        if (!der || len <= 0) return QOR_ERR_PARAM;
        Elem e;
        if (!ReadHeader(der, len, e) || e.tag != kGeneralizedTime) return QOR_ERR_DER;
        datetime_struct t{};
        if (DecodeTime(e.start, e.total(), &t) != QOR_OK || t.type != 2) return QOR_ERR_DER;
        // A GeneralizedTime carries at least the date and the hour.
        if (e.contentLen < 10) return QOR_ERR_DER;
        // The duplicate is made before the old record is freed, so running out of memory leaves
        // the earlier date in place.
        datetime_struct* copy = DateTimeDup(&t);
        if (!copy) return QOR_ERR_MEMORY;
        free(invalidDate);
        invalidDate = copy;
        return QOR_OK;
    });
}

// ---- C_QOR_CRLIssueDistPoint ------------------------------------------------------------------

C_QOR_CRLIssueDistPoint::C_QOR_CRLIssueDistPoint()
    : distPointName(nullptr), onlyUserCerts(0), onlyCACerts(0), reasons(0), highestReason(0), indirectCRL(0)
{
}

C_QOR_CRLIssueDistPoint::C_QOR_CRLIssueDistPoint(const C_QOR_CRLIssueDistPoint& o)
    : distPointName(DistPointNameDup(o.distPointName)), onlyUserCerts(o.onlyUserCerts),
      onlyCACerts(o.onlyCACerts), reasons(o.reasons), highestReason(o.highestReason), indirectCRL(o.indirectCRL)
{
}

C_QOR_CRLIssueDistPoint& C_QOR_CRLIssueDistPoint::operator=(const C_QOR_CRLIssueDistPoint& o)
{
    // Without this guard, assigning an object to itself would free the name and then duplicate the
    // freed memory.
    if (this != &o) {
        DistPointNameFree(distPointName);
        distPointName = DistPointNameDup(o.distPointName);
        onlyUserCerts = o.onlyUserCerts;
        onlyCACerts = o.onlyCACerts;
        reasons = o.reasons;
        highestReason = o.highestReason;
        indirectCRL = o.indirectCRL;
    }
    return *this;
}

C_QOR_CRLIssueDistPoint::~C_QOR_CRLIssueDistPoint() { DistPointNameFree(distPointName); }

// Stores a deep copy, so the caller keeps ownership of name. The copy is finished before the old
// name is freed, which keeps the object intact on failure and also allows passing the pointer that
// GetDistPointName returned.
long C_QOR_CRLIssueDistPoint::SetDistPointName(distpointname_struct* name)
{
    if (!name) return QOR_ERR_PARAM;
    distpointname_struct* copy = DistPointNameDup(name);
    if (!copy) return QOR_ERR_MEMORY;
    DistPointNameFree(distPointName);
    distPointName = copy;
    return QOR_OK;
}

distpointname_struct* C_QOR_CRLIssueDistPoint::GetDistPointName() { return distPointName; }

long C_QOR_CRLIssueDistPoint::SetUserCertFlag(long f)
{
    onlyUserCerts = static_cast<int32_t>(f);
    return QOR_OK;
}
long C_QOR_CRLIssueDistPoint::GetUserCertFlag() { return onlyUserCerts; }
long C_QOR_CRLIssueDistPoint::SetCACertFlag(long f)
{
    onlyCACerts = static_cast<int32_t>(f);
    return QOR_OK;
}
long C_QOR_CRLIssueDistPoint::GetCACertFlag() { return onlyCACerts; }
long C_QOR_CRLIssueDistPoint::SetIndirectCRLFlag(long f)
{
    indirectCRL = static_cast<int32_t>(f);
    return QOR_OK;
}
long C_QOR_CRLIssueDistPoint::GetIndirectCRLFlag() { return indirectCRL; }

// The mask and highestReason belong together: ReasonSet updates both, and Encode passes both to
// the bit string encoder. Code that changes reasons directly has to keep the other in step.
long C_QOR_CRLIssueDistPoint::SetReason(long r)
{
    qor::ReasonSet(reasons, highestReason, r);
    return QOR_OK;
}

long C_QOR_CRLIssueDistPoint::GetReason(long r) { return qor::ReasonGet(reasons, highestReason, r); }

// Fields go out in ascending tag order, 0 to 4, because Decode rejects any other order. Each flag
// and the reason mask are encoded with their universal tag first, and then that one byte is
// replaced by the context tag.
long C_QOR_CRLIssueDistPoint::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        Out body;
        qor::AppendDistPointName(distPointName, body);
        auto flag = [&](int32_t value, unsigned char tag) {
            // Only the exact value 1 is written. The flags default to FALSE, and DER leaves
            // defaults out, so 0 adds nothing to the body; neither does a value such as 2.
            if (value != 1) return;
            // The position is kept as an index because appending can move the buffer, which would
            // invalidate a pointer taken here.
            size_t at = body.size();
            Append(body, [&](unsigned char* p) { return EncodeBoolean(value, p); });
            body[at] = tag;
        };
        flag(onlyUserCerts, 0x81);
        flag(onlyCACerts, 0x82);
        if (reasons != 0) {
            size_t at = body.size();
            if (Append(body, [&](unsigned char* p) { return EncodeBitFlags(static_cast<uint32_t>(reasons), highestReason, p); }) < 0)
                return QOR_ERR_DER;
            body[at] = 0x83;
        }
        flag(indirectCRL, 0x84);
        return Emit(Wrap(kSequence, body), out);
    });
}

long C_QOR_CRLIssueDistPoint::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        if (!der || len <= 0) return QOR_ERR_PARAM;
        Elem whole, e;
        if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
        // The flags and reasons return to their defaults before parsing, since a field left out of
        // the input stands for its default and must not keep an older value.
        onlyUserCerts = onlyCACerts = reasons = highestReason = indirectCRL = 0;
        // Tags are rewritten on a private copy; the caller's bytes stay as they are.
        Out copy(whole.content, whole.content + whole.contentLen);
        Reader r(copy.data(), static_cast<long>(copy.size()));
        int last = -1;
        while (!r.atEnd()) {
            // The mask looks at the class bits alone, so primitive 0x80 and constructed 0xA0 both
            // pass as context tags and both give number 0 below.
            if (!r.next(e) || (e.tag & 0xC0) != 0x80) return QOR_ERR_DER;
            int number = e.tag & 0x1F;
            // Numbers must rise strictly, which rejects duplicates as well as disorder: 1, 2, 4
            // passes, while 2, 1 stops at the second element. The limit of 4 also keeps the index
            // into flags within its five slots.
            if (number <= last || number > 4) return QOR_ERR_DER;
            last = number;
            // Casting const away is allowed because e.start points into copy, which is a local,
            // writable buffer.
            auto* p = const_cast<unsigned char*>(e.start);
            long rc = QOR_OK, v = 0;
            switch (number) {
            case 0:
                rc = qor::DecodeDistPointName(e, &distPointName);
                break;
            case 3: {
                p[0] = kBitString;
                long bits = 0;
                rc = DecodeBitFlags(p, e.total(), &v, &bits);
                if (rc == QOR_OK) {
                    reasons = static_cast<int32_t>(v);
                    highestReason = static_cast<int32_t>(bits);
                }
                break;
            }
            default:
                p[0] = kBoolean;
                rc = DecodeBoolean(p, e.total(), &v);
                if (rc == QOR_OK) {
                    // The table is indexed by tag number. Slots 0 and 3 are null since those
                    // numbers have their own cases above and never get here.
                    int32_t* flags[] = {nullptr, &onlyUserCerts, &onlyCACerts, nullptr, &indirectCRL};
                    *flags[number] = static_cast<int32_t>(v);
                }
                break;
            }
            if (rc != QOR_OK) return rc;
        }
        return QOR_OK;
    });
}
