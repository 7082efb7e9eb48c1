/*
 * Turns a basicConstraints value, a CA flag with an optional path length, into a DER SEQUENCE and
 * back. Encode collects the elements in a body buffer and wraps them; Decode first resets both
 * fields and then fills in what the bytes hold. A path length of -1 stands for no constraint in
 * both directions.
 */
#include "sealcodec/C_QOR_BasicConst.h"

#include "sealcodec/QOR_Records.h"

using namespace qor::der;
using qor::Out;

C_QOR_BasicConst::C_QOR_BasicConst() : caFlag(0), pathLength(-1) {}
C_QOR_BasicConst::C_QOR_BasicConst(const C_QOR_BasicConst&) = default;
C_QOR_BasicConst& C_QOR_BasicConst::operator=(const C_QOR_BasicConst&) = default;
C_QOR_BasicConst::~C_QOR_BasicConst() = default;

void C_QOR_BasicConst::SetCAFlag(long flag) { caFlag = static_cast<int32_t>(flag); }
long C_QOR_BasicConst::GetCAFlag() { return caFlag; }

long C_QOR_BasicConst::SetPathLength(long n)
{
    // Checked as long before the cast, so a 64-bit value is refused instead of cut. As -1 is
    // refused too, this setter cannot remove a constraint again.
    if (n < 0 || n > 0x7FFFFFFFL) return QOR_ERR_PARAM;
    pathLength = static_cast<int32_t>(n);
    return QOR_OK;
}

long C_QOR_BasicConst::GetPathLength() { return pathLength; }

long C_QOR_BasicConst::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        Out body;
        // cA is always written, its content byte the low byte of the flag.
        if (Append(body, [&](unsigned char* p) { return EncodeBoolean(caFlag, p); }) < 0) return QOR_ERR_DER;
        // Only a flag of exactly 1 lets the path length out: flag 0 with length 3 writes just the
        // boolean.
        if (pathLength >= 0 && caFlag == 1 &&
            Append(body, [&](unsigned char* p) { return EncodeInteger(pathLength, p); }) < 0)
            return QOR_ERR_DER;
        return Emit(Wrap(kSequence, body), out);
    });
}

long C_QOR_BasicConst::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        if (!der || len <= 0) return QOR_ERR_PARAM;
        caFlag = 0;
        pathLength = -1;
        Elem whole, e;
        if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
        Reader r(whole.content, whole.contentLen);
        // An empty SEQUENCE is valid: not a CA, no constraint.
        if (r.atEnd()) return QOR_OK;
        // cA is DEFAULT FALSE: a path length may come first.
        if (r.peek(e) && e.tag == kBoolean) {
            r.next(e);
            long flag = 0;
            if (DecodeBoolean(e.start, e.total(), &flag) != QOR_OK) return QOR_ERR_DER;
            caFlag = static_cast<int32_t>(flag);
        }
        if (!r.atEnd()) {
            long n = 0;
            // At most four content bytes, so the value fits the int32_t field.
            if (!r.next(kInteger, e) || e.contentLen > 4 || DecodeInteger(e.start, e.total(), &n) != QOR_OK || n < 0)
                return QOR_ERR_DER;
            pathLength = static_cast<int32_t>(n);
        }
        return r.atEnd() ? QOR_OK : QOR_ERR_DER;
    });
}
