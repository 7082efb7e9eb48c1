// Decoded names, attribute values, extensions, key usage and basic constraints of certificates.
//
// The decoders check the whole encoding before they write anything: a damaged value fails with a
// CRYPT_E_ASN1_* code and leaves the caller's buffer as it was. Their output is one flat block
// (the structure first, then the arrays and bytes it points to), each part aligned to 8 bytes, so
// that a caller can copy or free it as one buffer, as the platform hands it out.
#include "CertCoding.h"

#include "CertInternal.h"
#include "ProviderCore.h"

#include <cstring>
#include <vector>

namespace vort::crypt::cert {

namespace {

using certder::Bytes;
using certder::Reader;
using certder::Tlv;
using certder::View;

// Rounds a size up to the next multiple of 8: 13 becomes 16, 16 stays 16 and 0 stays 0, so an
// empty part takes no room in a flat block.
size_t Align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// Lays out a flat output block: counts the size when base is null, else hands out parts of it.
class Flat {
public:
    explicit Flat(BYTE* base) : base_(base) {}
    // Advances the position in both modes, so Size() after a counting pass is exactly what a
    // writing pass uses. When counting it returns null, so a caller may touch the result only
    // after checking Writing(). Offsets are multiples of 8 from the base; the parts are aligned in
    // memory only if the base itself is.
    BYTE* Take(size_t n) {
        size_t at = pos_;
        pos_ += Align8(n);
        return base_ != nullptr ? base_ + at : nullptr;
    }
    size_t Size() const { return pos_; }
    bool Writing() const { return base_ != nullptr; }

private:
    BYTE* base_;
    size_t pos_ = 0;
};

// Runs the layout once to count and, when the caller's buffer is large enough, once to write.
template <typename Emit>
BOOL FlatOut(Emit emit, void* info, DWORD* infoLen) {
    // The emit function must make the same Take calls with the same sizes in both passes. A part
    // requested only when writing would run past the size checked below, so Take belongs outside
    // the Writing() tests and the stores inside them.
    Flat count(nullptr);
    emit(count);
    const size_t size = count.Size();
    if (size > 0xFFFFFFFFu) return Fail(CRYPT_E_ASN1_LARGE);
    // A null buffer is a size query and succeeds. A buffer that is too small fails with
    // ERROR_MORE_DATA, but the needed size is still stored so the caller can retry. The incoming
    // *infoLen is read only when a buffer is given.
    if (info == nullptr) {
        *infoLen = static_cast<DWORD>(size);
        return TRUE;
    }
    if (*infoLen < size) {
        *infoLen = static_cast<DWORD>(size);
        return Fail(static_cast<DWORD>(ERROR_MORE_DATA));
    }
    // The emitters rely on this clearing: alignment gaps, the zero bytes behind attribute values
    // and structure members they do not set all get their zeros here.
    std::memset(info, 0, size);
    Flat out(static_cast<BYTE*>(info));
    emit(out);
    *infoLen = static_cast<DWORD>(size);
    return TRUE;
}

// A non-negative INTEGER that fits 32 bits.
bool ReadSmallUnsigned(View c, DWORD& v, DWORD* err) {
    // Rejects an empty INTEGER, a negative one (top bit set) and a padded one, since DER allows a
    // leading zero byte only when the next byte has its top bit set. So 00 80 is accepted as 128,
    // while 00 7F is corrupt.
    if (c.n == 0 || (c.p[0] & 0x80) || (c.n > 1 && c.p[0] == 0 && !(c.p[1] & 0x80))) {
        *err = static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
        return false;
    }
    // The sign byte does not count towards the four value bytes: 00 FF FF FF FF gives 0xFFFFFFFF.
    // For the single byte 00 nothing is left after it and v stays 0.
    size_t start = c.p[0] == 0 ? 1 : 0;
    if (c.n - start > 4) {
        *err = static_cast<DWORD>(CRYPT_E_ASN1_LARGE);
        return false;
    }
    v = 0;
    for (size_t i = start; i < c.n; ++i) v = (v << 8) | c.p[i];
    return true;
}

// Characters above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving D83D and
// DE00. Values beyond 0x10FFFF are not Unicode and become a question mark.
void AppendUtf16(std::u16string& w, uint32_t c) {
    if (c > 0xFFFF && c <= 0x10FFFF) {
        c -= 0x10000;
        w.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
        w.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    } else {
        w.push_back(c <= 0xFFFF ? static_cast<char16_t>(c) : u'?');
    }
}

// UTF-16 characters to the ANSI code page; the text ends at the first zero character.
std::string WideToAnsiN(const char16_t* w, size_t n) { return WideToAnsi(std::u16string(w, n).c_str()); }

// The value types of the universal string tags.
DWORD TypeOfTag(uint8_t tag) {
    switch (tag) {
    case 0x04: return CERT_RDN_OCTET_STRING;
    case 0x0C: return CERT_RDN_UTF8_STRING;
    case 0x12: return CERT_RDN_NUMERIC_STRING;
    case 0x13: return CERT_RDN_PRINTABLE_STRING;
    case 0x14: return CERT_RDN_TELETEX_STRING;
    case 0x15: return CERT_RDN_VIDEOTEX_STRING;
    case 0x16: return CERT_RDN_IA5_STRING;
    case 0x19: return CERT_RDN_GRAPHIC_STRING;
    case 0x1A: return CERT_RDN_VISIBLE_STRING;
    case 0x1B: return CERT_RDN_GENERAL_STRING;
    case 0x1C: return CERT_RDN_UNIVERSAL_STRING;
    case 0x1E: return CERT_RDN_BMP_STRING;
    // A tag without a string type of its own is not an error. DecodeRdnValue then keeps the whole
    // element, tag and length included, so the caller can still decode it.
    default: return CERT_RDN_ENCODED_BLOB;
    }
}

// Copies the units in the machine's own byte order, which is what callers expect of WCHARs and
// 32-bit characters in memory. The size test avoids a memcpy from the null data() an empty vector
// may have.
template <typename T>
void PutBytes(Bytes& out, const T* p, size_t n) {
    out.resize(n * sizeof(T));
    if (n != 0) std::memcpy(out.data(), p, n * sizeof(T));
}

}  // namespace

// The error tells an empty or cut input from a bad one.
bool ReadWhole(const BYTE* in, DWORD inLen, uint8_t tag, certder::Tlv& out, DWORD* err) {
    if (in == nullptr || inLen < 2) {
        *err = static_cast<DWORD>(CRYPT_E_ASN1_EOD);
        return false;
    }
    // The tag is compared before the length is parsed, so a value of another type reports
    // CRYPT_E_ASN1_BADTAG even if the rest of it is damaged too.
    if (in[0] != tag) {
        *err = static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
        return false;
    }
    if (!certder::ReadSingle(certder::View{in, inLen}, out)) {
        *err = static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
        return false;
    }
    return true;
}

// Turns one attribute value into the form callers see in memory. UTF-8 text comes out as UTF-16
// although its type still says UTF-8, and RdnValueToAnsi depends on that pairing. The other
// single-byte strings and octet strings keep their content bytes unchanged. *err is set only when
// the result is false.
bool DecodeRdnValue(const Tlv& v, DWORD& type, Bytes& out, DWORD* err) {
    type = TypeOfTag(v.tag);
    const uint8_t* p = v.content.p;
    const size_t n = v.content.n;
    switch (type) {
    case CERT_RDN_ENCODED_BLOB: out = v.whole.bytes(); return true;
    case CERT_RDN_UTF8_STRING: {
        std::u16string w;
        // MultiByteToWideChar treats a zero length as an error, so an empty string, which is valid
        // here, has to bypass it and yield an empty value.
        if (n != 0) {
            int need = MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(p), static_cast<int>(n), nullptr, 0);
            if (need <= 0) {
                *err = static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
                return false;
            }
            w.resize(static_cast<size_t>(need));
            MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(p), static_cast<int>(n), w.data(), need);
        }
        PutBytes(out, w.data(), w.size());
        return true;
    }
    case CERT_RDN_BMP_STRING: {  // big-endian UCS-2 on the wire, WCHARs in memory
        if (n % 2 != 0) {
            *err = static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
            return false;
        }
        std::u16string w;
        // The high byte comes first on the wire: 20 AC becomes the one character 0x20AC. Surrogate
        // halves pass through as they are, so pairs survive.
        for (size_t i = 0; i < n; i += 2) w.push_back(static_cast<char16_t>((p[i] << 8) | p[i + 1]));
        PutBytes(out, w.data(), w.size());
        return true;
    }
    case CERT_RDN_UNIVERSAL_STRING: {  // big-endian UCS-4 on the wire, 32-bit characters in memory
        if (n % 4 != 0) {
            *err = static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
            return false;
        }
        std::vector<uint32_t> c;
        for (size_t i = 0; i < n; i += 4)
            c.push_back((static_cast<uint32_t>(p[i]) << 24) | (p[i + 1] << 16) | (p[i + 2] << 8) | p[i + 3]);
        PutBytes(out, c.data(), c.size());
        return true;
    }
    default: out = v.content.bytes(); return true;
    }
}

// Takes values in the form DecodeRdnValue produces, with n in bytes. The mask strips flag bits a
// caller may have combined with the type. UTF-8 and BMP values are both read as UTF-16 here, and a
// type that IsRdnTextType does not accept gives an empty string, not an error.
std::string RdnValueToAnsi(DWORD type, const BYTE* p, size_t n) {
    if (p == nullptr || n == 0) return {};
    switch (type & CERT_RDN_TYPE_MASK) {
    case CERT_RDN_UTF8_STRING:
    case CERT_RDN_BMP_STRING: {
        // The characters are copied out because p is a plain byte pointer and need not be aligned
        // for 16-bit reads. An odd last byte is dropped by the division.
        std::u16string w(n / 2, u'\0');
        std::memcpy(w.data(), p, w.size() * 2);
        return WideToAnsiN(w.data(), w.size());
    }
    case CERT_RDN_UNIVERSAL_STRING: {
        std::u16string w;
        for (size_t i = 0; i + 4 <= n; i += 4) {
            uint32_t c;
            std::memcpy(&c, p + i, 4);
            AppendUtf16(w, c);
        }
        return WideToAnsiN(w.data(), w.size());
    }
    default:
        if (!IsRdnTextType(type & CERT_RDN_TYPE_MASK)) return {};
        return std::string(reinterpret_cast<const char*>(p), n);
    }
}

namespace {

// One attribute held between parsing and layout. It owns copies of its data, so both passes of
// FlatOut see the same sizes.
struct AttrModel {
    std::string oid;
    DWORD type = 0;
    Bytes value;
};

}  // namespace

// Parses the whole Name into models first and lays it out afterwards, so an error in the last
// attribute is found before the output is touched. An empty SEQUENCE is a valid name with no RDNs
// and gives a zero count and a null array.
BOOL DecodeNameInfo(const BYTE* in, DWORD inLen, DWORD, void* info, DWORD* infoLen) {
    DWORD err = 0;
    Tlv name;
    if (!ReadWhole(in, inLen, certder::kSequence, name, &err)) return Fail(err);
    std::vector<std::vector<AttrModel>> rdns;
    size_t attrCount = 0;
    Reader r(name.content);
    while (!r.AtEnd()) {
        Tlv rdn;
        if (!r.Expect(certder::kSet, rdn)) return Fail(CRYPT_E_ASN1_CORRUPT);
        std::vector<AttrModel> attrs;
        Reader ar(rdn.content);
        while (!ar.AtEnd()) {
            Tlv atv, oid, value;
            AttrModel a;
            if (!ar.Expect(certder::kSequence, atv)) return Fail(CRYPT_E_ASN1_CORRUPT);
            Reader vr(atv.content);
            // An attribute is exactly an OID and one value; the AtEnd test rejects anything behind
            // them. The value may have any tag, as DecodeRdnValue sorts out the type.
            if (!vr.Expect(certder::kOid, oid) || !certder::OidToText(oid.content, a.oid) || !vr.Next(value) ||
                !vr.AtEnd())
                return Fail(CRYPT_E_ASN1_CORRUPT);
            if (!DecodeRdnValue(value, a.type, a.value, &err)) return Fail(err);
            attrs.push_back(std::move(a));
        }
        // The total over all RDNs is needed before layout, because the attributes form one array
        // that is placed ahead of the OID texts and values.
        attrCount += attrs.size();
        rdns.push_back(std::move(attrs));
    }
    auto emit = [&](Flat& f) {
        auto* ni = reinterpret_cast<CERT_NAME_INFO*>(f.Take(sizeof(CERT_NAME_INFO)));
        auto* rdnArr = reinterpret_cast<CERT_RDN*>(f.Take(rdns.size() * sizeof(CERT_RDN)));
        auto* attrArr = reinterpret_cast<CERT_RDN_ATTR*>(f.Take(attrCount * sizeof(CERT_RDN_ATTR)));
        if (f.Writing()) {
            ni->cRDN = static_cast<DWORD>(rdns.size());
            ni->rgRDN = rdns.empty() ? nullptr : rdnArr;
        }
        // k runs across all RDNs while i restarts the attribute count for each. With RDNs of one
        // and two attributes, the first points at attrArr + 0 and the second at attrArr + 1. It
        // must advance in the counting pass too, so it sits outside the Writing() test.
        size_t k = 0;
        for (size_t i = 0; i < rdns.size(); ++i) {
            if (f.Writing()) {
                rdnArr[i].cRDNAttr = static_cast<DWORD>(rdns[i].size());
                rdnArr[i].rgRDNAttr = rdns[i].empty() ? nullptr : attrArr + k;
            }
            for (const AttrModel& a : rdns[i]) {
                // The OID text with its terminator; the value with four zero bytes behind it.
                BYTE* oid = f.Take(a.oid.size() + 1);
                BYTE* value = f.Take(a.value.size() + 4);
                if (f.Writing()) {
                    std::memcpy(oid, a.oid.c_str(), a.oid.size() + 1);
                    if (!a.value.empty()) std::memcpy(value, a.value.data(), a.value.size());
                    CERT_RDN_ATTR& out = attrArr[k];
                    out.pszObjId = reinterpret_cast<LPSTR>(oid);
                    out.dwValueType = a.type;
                    // The count leaves out the four zero bytes, which serve as a terminator for
                    // characters of up to 32 bits. An empty value therefore still has a non-null
                    // pbData that reads as an empty string.
                    out.Value.cbData = static_cast<DWORD>(a.value.size());
                    out.Value.pbData = value;
                }
                ++k;
            }
        }
    };
    return FlatOut(emit, info, infoLen);
}

BOOL DecodeBasicConstraints2(const BYTE* in, DWORD inLen, DWORD, void* info, DWORD* infoLen) {
    DWORD err = 0;
    Tlv seq;
    if (!ReadWhole(in, inLen, certder::kSequence, seq, &err)) return Fail(err);
    CERT_BASIC_CONSTRAINTS2_INFO v{};
    Reader r(seq.content);
    Tlv t;
    // Both members are optional. Without the BOOLEAN fCA stays FALSE, and without the INTEGER
    // fPathLenConstraint stays FALSE, which tells "no limit" from a limit of 0.
    if (r.Peek(certder::kBoolean)) {
        if (!r.Next(t) || t.content.n != 1) return Fail(CRYPT_E_ASN1_CORRUPT);
        v.fCA = t.content.p[0] != 0;
    }
    if (r.Peek(certder::kInteger)) {
        // err is still 0 when Next itself failed, because only ReadSmallUnsigned sets it; the
        // fallback keeps Fail from reporting success as the error code.
        if (!r.Next(t) || !ReadSmallUnsigned(t.content, v.dwPathLenConstraint, &err)) return Fail(err ? err : static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT));
        v.fPathLenConstraint = TRUE;
    }
    if (!r.AtEnd()) return Fail(CRYPT_E_ASN1_CORRUPT);
    return FlatOut(
        [&](Flat& f) {
            BYTE* p = f.Take(sizeof v);
            if (f.Writing()) std::memcpy(p, &v, sizeof v);
        },
        info, infoLen);
}

// Decodes the older extension form: a BIT STRING with the subject type, then an optional path
// length and an optional list of subtrees. Unlike DecodeBasicConstraints2 the output holds
// pointers, so it needs a layout of several parts.
BOOL DecodeBasicConstraints(const BYTE* in, DWORD inLen, DWORD, void* info, DWORD* infoLen) {
    DWORD err = 0;
    Tlv seq, bits, t;
    if (!ReadWhole(in, inLen, certder::kSequence, seq, &err)) return Fail(err);
    Reader r(seq.content);
    // The first content byte of a BIT STRING counts the unused bits in its last byte, so it must
    // be 0 to 7, and 0 when no bytes follow. Content 07 80 gives one data byte, 80, with
    // cUnusedBits 7.
    if (!r.Expect(certder::kBitString, bits) || bits.content.n == 0 || bits.content.p[0] > 7 ||
        (bits.content.n == 1 && bits.content.p[0] != 0))
        return Fail(CRYPT_E_ASN1_CORRUPT);
    BOOL hasPathLen = FALSE;
    DWORD pathLen = 0;
    if (r.Peek(certder::kInteger)) {
        if (!r.Next(t) || !ReadSmallUnsigned(t.content, pathLen, &err)) return Fail(err ? err : static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT));
        hasPathLen = TRUE;
    }
    std::vector<View> subtrees;
    if (!r.AtEnd()) {
        Tlv list;
        if (!r.Expect(certder::kSequence, list) || !r.AtEnd()) return Fail(CRYPT_E_ASN1_CORRUPT);
        Reader sr(list.content);
        while (!sr.AtEnd()) {
            if (!sr.Next(t)) return Fail(CRYPT_E_ASN1_CORRUPT);
            // These are views into the caller's input, not copies; the input must stay unchanged
            // until FlatOut has copied them. Each subtree is kept as its whole encoding and is not
            // checked further.
            subtrees.push_back(t.whole);
        }
    }
    const View bitBytes{bits.content.p + 1, bits.content.n - 1};
    auto emit = [&](Flat& f) {
        auto* v = reinterpret_cast<CERT_BASIC_CONSTRAINTS_INFO*>(f.Take(sizeof(CERT_BASIC_CONSTRAINTS_INFO)));
        BYTE* b = f.Take(bitBytes.n);
        auto* blobs = reinterpret_cast<CERT_NAME_BLOB*>(f.Take(subtrees.size() * sizeof(CERT_NAME_BLOB)));
        if (f.Writing()) {
            if (bitBytes.n != 0) std::memcpy(b, bitBytes.p, bitBytes.n);
            v->SubjectType.cbData = static_cast<DWORD>(bitBytes.n);
            v->SubjectType.pbData = bitBytes.n != 0 ? b : nullptr;
            v->SubjectType.cUnusedBits = bits.content.p[0];
            v->fPathLenConstraint = hasPathLen;
            v->dwPathLenConstraint = pathLen;
            v->cSubtreesConstraint = static_cast<DWORD>(subtrees.size());
            v->rgSubtreesConstraint = subtrees.empty() ? nullptr : blobs;
        }
        for (size_t i = 0; i < subtrees.size(); ++i) {
            BYTE* d = f.Take(subtrees[i].n);
            if (f.Writing()) {
                std::memcpy(d, subtrees[i].p, subtrees[i].n);
                blobs[i].cbData = static_cast<DWORD>(subtrees[i].n);
                blobs[i].pbData = d;
            }
        }
    };
    return FlatOut(emit, info, infoLen);
}

}  // namespace vort::crypt::cert

using namespace vort::crypt;
using namespace vort::crypt::cert;

// Returns the first match in encoding order, comparing the OID texts exactly. The result points
// into pName, so it is not freed separately and is valid only as long as that structure.
PCERT_RDN_ATTR WINAPI CertFindRDNAttr(LPCSTR pszObjId, PCERT_NAME_INFO pName) {
    if (pszObjId == nullptr || pName == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    for (DWORD i = 0; i < pName->cRDN; ++i) {
        const CERT_RDN& rdn = pName->rgRDN[i];
        for (DWORD j = 0; j < rdn.cRDNAttr; ++j)
            if (rdn.rgRDNAttr[j].pszObjId != nullptr && std::strcmp(rdn.rgRDNAttr[j].pszObjId, pszObjId) == 0)
                return &rdn.rgRDNAttr[j];
    }
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return nullptr;
}

DWORD WINAPI CertRDNValueToStrA(DWORD dwValueType, PCERT_RDN_VALUE_BLOB pValue, LPSTR psz, DWORD csz) {
    std::string text = pValue != nullptr ? RdnValueToAnsi(dwValueType, pValue->pbData, pValue->cbData) : std::string();
    // The C text ends at the first zero character of the value.
    text.resize(std::strlen(text.c_str()));
    // Every return value counts the terminator, so empty text needs 1. A short buffer is cut, not
    // refused: "ABCDEF" with csz 4 stores "ABC" and a zero and returns 4. To notice the cut, a
    // caller has to ask for the size first.
    const DWORD need = static_cast<DWORD>(text.size() + 1);
    if (psz == nullptr || csz == 0) return need;
    const DWORD n = std::min<DWORD>(csz - 1, static_cast<DWORD>(text.size()));
    std::memcpy(psz, text.data(), n);
    psz[n] = 0;
    return n + 1;
}

DWORD WINAPI CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void*, LPSTR pszNameString,
                                DWORD cchNameString) {
    std::string text;
    // Another name type, a missing context or a name that does not decode leaves the text empty;
    // the function then returns 1 and does not report a failure of its own.
    if (pCertContext != nullptr && pCertContext->pCertInfo != nullptr && dwType == CERT_NAME_SIMPLE_DISPLAY_TYPE) {
        const CERT_NAME_BLOB& name =
            (dwFlags & CERT_NAME_ISSUER_FLAG) ? pCertContext->pCertInfo->Issuer : pCertContext->pCertInfo->Subject;
        DWORD size = 0;
        if (CryptDecodeObject(X509_ASN_ENCODING, X509_NAME_STRUCT, name.pbData, name.cbData, 0, nullptr, &size)) {
            // Words of 64 bits give the buffer the 8-byte alignment that the structures inside it
            // need. A size of 21 rounds up to 3 words, or 24 bytes.
            std::vector<uint64_t> buf((size + 7) / 8);
            auto* info = reinterpret_cast<CERT_NAME_INFO*>(buf.data());
            if (CryptDecodeObject(X509_ASN_ENCODING, X509_NAME_STRUCT, name.pbData, name.cbData, 0, info, &size)) {
                PCERT_RDN_ATTR attr = nullptr;
                // The order of the OIDs is the order of preference: common name, organizational
                // unit, organization, e-mail. The null test keeps the first hit, as the loop does
                // not break. If none is present, the first attribute of the first RDN is used.
                for (const char* oid : {szOID_COMMON_NAME, szOID_ORGANIZATIONAL_UNIT_NAME, szOID_ORGANIZATION_NAME,
                                        szOID_RSA_emailAddr})
                    if (attr == nullptr) attr = CertFindRDNAttr(oid, info);
                if (attr == nullptr && info->cRDN != 0 && info->rgRDN[0].cRDNAttr != 0) attr = &info->rgRDN[0].rgRDNAttr[0];
                if (attr != nullptr) {
                    // The attribute points into buf, so it is converted before buf goes out of
                    // scope. The first call returns the size with the terminator, the second fills
                    // the text, and the last resize drops the terminator again.
                    text.resize(CertRDNValueToStrA(attr->dwValueType, &attr->Value, nullptr, 0));
                    CertRDNValueToStrA(attr->dwValueType, &attr->Value, text.data(), static_cast<DWORD>(text.size()));
                    text.resize(std::strlen(text.c_str()));
                }
            }
        }
    }
    const DWORD need = static_cast<DWORD>(text.size() + 1);
    if (pszNameString == nullptr || cchNameString == 0) return need;
    const DWORD n = std::min<DWORD>(cchNameString - 1, static_cast<DWORD>(text.size()));
    std::memcpy(pszNameString, text.data(), n);
    pszNameString[n] = 0;
    return n + 1;
}

// Null arguments end in CRYPT_E_NOT_FOUND like a failed search. A hit points into the caller's own
// array.
PCERT_EXTENSION WINAPI CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION rgExtensions[]) {
    if (pszObjId != nullptr && rgExtensions != nullptr)
        for (DWORD i = 0; i < cExtensions; ++i)
            if (rgExtensions[i].pszObjId != nullptr && std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0)
                return &rgExtensions[i];
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return nullptr;
}

BOOL WINAPI CertGetIntendedKeyUsage(DWORD, PCERT_INFO pCertInfo, BYTE* pbKeyUsage, DWORD cbKeyUsage) {
    if (pCertInfo == nullptr || (pbKeyUsage == nullptr && cbKeyUsage != 0)) return Fail(static_cast<DWORD>(E_INVALIDARG));
    const CERT_EXTENSION* ext = CertFindExtension(szOID_KEY_USAGE, pCertInfo->cExtension, pCertInfo->rgExtension);
    if (ext == nullptr) {
        // The result is FALSE both for a missing extension and for a damaged one; a last error of
        // 0 is what tells the caller that the certificate simply states no key usage.
        SetLastError(0);
        return FALSE;
    }
    DWORD err = 0;
    Tlv bits;
    if (!ReadWhole(ext->Value.pbData, ext->Value.cbData, certder::kBitString, bits, &err)) return Fail(err);
    if (bits.content.n == 0 || bits.content.p[0] > 7) return Fail(CRYPT_E_ASN1_CORRUPT);
    if (cbKeyUsage != 0) std::memset(pbKeyUsage, 0, cbKeyUsage);
    // The leading count of unused bits is not copied. Content 05 A0 into a two-byte buffer gives
    // A0 00; bytes that do not fit the buffer are left out without an error.
    const size_t n = std::min<size_t>(cbKeyUsage, bits.content.n - 1);
    if (n != 0) std::memcpy(pbKeyUsage, bits.content.p + 1, n);
    return TRUE;
}

namespace vort::crypt::cert {

namespace {

// One GeneralName between parsing and layout. The choice decides which member is filled; for the
// kinds that carry the choice only, both stay empty.
struct AltEntryModel {
    DWORD choice = 0;
    std::u16string text;  // e-mail, DNS name, URL
    Bytes blob;           // directory name (DER Name), IP address, registered identifier text
};

// One distribution point, with defaults that stand for absent optional parts. The reasons are the
// bit string's data bytes, with their unused-bit count kept apart.
struct DistPointModel {
    DWORD nameChoice = CRL_DIST_POINT_NO_NAME;
    std::vector<AltEntryModel> fullName;
    Bytes reasons;
    BYTE unusedBits = 0;
    std::vector<AltEntryModel> issuer;
};

// GeneralNames: the content of a SEQUENCE (or of an implicitly tagged one) of GeneralName.
bool ReadGeneralNames(certder::View content, std::vector<AltEntryModel>& out) {
    Reader r(content);
    while (!r.AtEnd()) {
        Tlv g;
        if (!r.Next(g)) return false;
        AltEntryModel e;
        // The platform's choice numbers are the context tag numbers plus one: 0x82 has tag number
        // 2 and gives 3, CERT_ALT_NAME_DNS_NAME; 0xA4 gives 5, CERT_ALT_NAME_DIRECTORY_NAME.
        // EmitAltNames switches on these numbers.
        e.choice = static_cast<DWORD>((g.tag & 0x1F) + 1);
        switch (g.tag) {
        case 0x81: case 0x82: case 0x86:  // rfc822Name, dNSName, URI: IA5String
            for (size_t i = 0; i < g.content.n; ++i) e.text += static_cast<char16_t>(g.content.p[i]);
            break;
        case 0xA4: {  // directoryName: an explicitly tagged Name
            Tlv name;
            if (!ReadSingle(g.content, name) || name.tag != certder::kSequence) return false;
            e.blob = name.whole.bytes();
            break;
        }
        case 0x87:  // iPAddress
            e.blob = g.content.bytes();
            break;
        case 0x88: {  // registeredID
            std::string oid;
            if (!certder::OidToText(g.content, oid)) return false;
            e.blob.assign(oid.begin(), oid.end());
            break;
        }
        case 0xA0: case 0xA3: case 0xA5:  // otherName, x400Address, ediPartyName: the choice only
            break;
        default:
            return false;
        }
        out.push_back(std::move(e));
    }
    return true;
}

// Places the entry array first and then the data of each entry in order. In the counting pass info
// is null, which is fine because it is used only under Writing().
void EmitAltNames(Flat& f, const std::vector<AltEntryModel>& entries, CERT_ALT_NAME_INFO* info) {
    auto* arr = reinterpret_cast<CERT_ALT_NAME_ENTRY*>(f.Take(entries.size() * sizeof(CERT_ALT_NAME_ENTRY)));
    if (f.Writing()) {
        info->cAltEntry = static_cast<DWORD>(entries.size());
        info->rgAltEntry = entries.empty() ? nullptr : arr;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const AltEntryModel& e = entries[i];
        CERT_ALT_NAME_ENTRY* out = f.Writing() ? &arr[i] : nullptr;
        if (out) {
            std::memset(out, 0, sizeof *out);
            out->dwAltNameChoice = e.choice;
        }
        switch (e.choice) {
        case CERT_ALT_NAME_RFC822_NAME: case CERT_ALT_NAME_DNS_NAME: case CERT_ALT_NAME_URL: {
            BYTE* text = f.Take((e.text.size() + 1) * sizeof(WCHAR));
            if (out) {
                std::memcpy(text, e.text.c_str(), (e.text.size() + 1) * sizeof(WCHAR));
                out->pwszURL = reinterpret_cast<LPWSTR>(text);  // the three share their place
            }
            break;
        }
        case CERT_ALT_NAME_DIRECTORY_NAME: case CERT_ALT_NAME_IP_ADDRESS: {
            BYTE* blob = f.Take(e.blob.size());
            if (out) {
                if (!e.blob.empty()) std::memcpy(blob, e.blob.data(), e.blob.size());
                // The directory name and the IP address are both blobs at the same place in the
                // union, so this one store serves either choice.
                out->DirectoryName.cbData = static_cast<DWORD>(e.blob.size());
                out->DirectoryName.pbData = e.blob.empty() ? nullptr : blob;
            }
            break;
        }
        case CERT_ALT_NAME_REGISTERED_ID: {
            BYTE* text = f.Take(e.blob.size() + 1);
            if (out) {
                std::memcpy(text, e.blob.data(), e.blob.size());
                text[e.blob.size()] = 0;
                out->pszRegisteredID = reinterpret_cast<LPSTR>(text);
            }
            break;
        }
        default:
            break;
        }
    }
}

}  // namespace

// Reads each point's three optional parts in their fixed order: name 0xA0, reasons 0x81, issuer
// 0xA2. A part out of order or repeated is left unread and caught by the AtEnd test at the end of
// the point.
BOOL DecodeCrlDistPoints(const BYTE* in, DWORD inLen, DWORD, void* info, DWORD* infoLen) {
    DWORD err = 0;
    Tlv seq;
    if (!ReadWhole(in, inLen, certder::kSequence, seq, &err)) return Fail(err);
    std::vector<DistPointModel> points;
    Reader r(seq.content);
    while (!r.AtEnd()) {
        Tlv point;
        if (!r.Expect(certder::kSequence, point)) return Fail(CRYPT_E_ASN1_CORRUPT);
        DistPointModel m;
        Reader pr(point.content);
        Tlv t;
        if (pr.Peek(0xA0)) {
            Tlv name;
            // The name is itself a choice, so its 0xA0 wrapper holds a second tagged element. An
            // inner 0xA0 is a list of full names; for an inner 0xA1, a name relative to the
            // issuer, just the choice is recorded.
            if (!pr.Next(t) || !ReadSingle(t.content, name)) return Fail(CRYPT_E_ASN1_CORRUPT);
            if (name.tag == 0xA0) {
                m.nameChoice = CRL_DIST_POINT_FULL_NAME;
                if (!ReadGeneralNames(name.content, m.fullName)) return Fail(CRYPT_E_ASN1_CORRUPT);
            } else if (name.tag == 0xA1) {
                m.nameChoice = CRL_DIST_POINT_ISSUER_RDN_NAME;
            } else {
                return Fail(CRYPT_E_ASN1_CORRUPT);
            }
        }
        if (pr.Peek(0x81)) {
            if (!pr.Next(t) || t.content.n == 0 || t.content.p[0] > 7) return Fail(CRYPT_E_ASN1_CORRUPT);
            m.unusedBits = t.content.p[0];
            m.reasons.assign(t.content.p + 1, t.content.p + t.content.n);
        }
        if (pr.Peek(0xA2)) {
            if (!pr.Next(t) || !ReadGeneralNames(t.content, m.issuer)) return Fail(CRYPT_E_ASN1_CORRUPT);
        }
        if (!pr.AtEnd()) return Fail(CRYPT_E_ASN1_CORRUPT);
        points.push_back(std::move(m));
    }
    auto emit = [&](Flat& f) {
        auto* head = reinterpret_cast<CRL_DIST_POINTS_INFO*>(f.Take(sizeof(CRL_DIST_POINTS_INFO)));
        auto* arr = reinterpret_cast<CRL_DIST_POINT*>(f.Take(points.size() * sizeof(CRL_DIST_POINT)));
        if (f.Writing()) {
            head->cDistPoint = static_cast<DWORD>(points.size());
            head->rgDistPoint = points.empty() ? nullptr : arr;
        }
        for (size_t i = 0; i < points.size(); ++i) {
            const DistPointModel& m = points[i];
            CRL_DIST_POINT* out = f.Writing() ? &arr[i] : nullptr;
            if (out) {
                std::memset(out, 0, sizeof *out);
                out->DistPointName.dwDistPointNameChoice = m.nameChoice;
            }
            // Called for every point, whatever its name choice, because an empty list takes no
            // space. The order of full names, reasons and issuer has to stay the same in both
            // passes.
            EmitAltNames(f, m.fullName, out ? &out->DistPointName.FullName : nullptr);
            BYTE* reasons = f.Take(m.reasons.size());
            if (out) {
                if (!m.reasons.empty()) std::memcpy(reasons, m.reasons.data(), m.reasons.size());
                out->ReasonFlags.cbData = static_cast<DWORD>(m.reasons.size());
                out->ReasonFlags.pbData = m.reasons.empty() ? nullptr : reasons;
                out->ReasonFlags.cUnusedBits = m.unusedBits;
            }
            EmitAltNames(f, m.issuer, out ? &out->CRLIssuer : nullptr);
        }
    };
    return FlatOut(emit, info, infoLen);
}

}  // namespace vort::crypt::cert
