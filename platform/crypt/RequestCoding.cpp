// Certificate requests: name strings to DER names (CertStrToNameW), the encoders of the request
// structures, and signing a to-be-signed structure with a container's key
// (CryptSignAndEncodeCertificate). CryptoAPI hands numbers and signatures least significant byte
// first; DER wants them the other way round, so both are reversed here.
#include "RequestCoding.h"

#include "CertDer.h"
#include "ProviderCore.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace vort::crypt;
namespace certder = vort::crypt::certder;
using certder::Bytes;

namespace {

// Passes an encoding to CopyOut with the caller's buffer and length pointer, so the functions
// below that hand DER to a caller end in the same way.
BOOL Out(const Bytes& der, BYTE* out, DWORD* outLen) { return CopyOut(der.data(), der.size(), out, outLen); }

// A zero count and a null pointer both give an empty array, so callers test empty() and need not
// look at the blob's fields.
Bytes Raw(const CRYPT_DER_BLOB& b) { return b.cbData && b.pbData ? Bytes(b.pbData, b.pbData + b.cbData) : Bytes(); }

// AlgorithmIdentifier with its parameters as given (none when empty).
bool EncodeAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& alg, Bytes& out) {
    if (!alg.pszObjId) return false;
    Bytes oid = certder::EncodeOid(alg.pszObjId);
    // A real OID encoding has at least a tag and a length, so an empty result can only mean that
    // the text was not accepted.
    if (oid.empty()) return false;
    // The parameters get no tag here, so the caller must supply complete DER, for example 05 00
    // for NULL.
    Bytes params = Raw(alg.Parameters);
    out = certder::Encode(certder::kSequence, certder::Concat({&oid, &params}));
    return true;
}

// The first content byte of a BIT STRING counts the unused bits of the last byte. The byte A0 with
// 5 unused bits becomes 03 02 05 A0, and an empty blob with none becomes 03 01 00.
Bytes EncodeBitString(const CRYPT_BIT_BLOB& bits) {
    Bytes content{static_cast<uint8_t>(bits.cUnusedBits & 7)};
    if (bits.cbData && bits.pbData) content.insert(content.end(), bits.pbData, bits.pbData + bits.cbData);
    return certder::Encode(certder::kBitString, content);
}

// Walks from the top byte down and drops leading zeros: 300 gives 02 02 01 2C.
Bytes EncodeSmallInteger(DWORD v) {
    Bytes content;
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint8_t b = static_cast<uint8_t>(v >> shift);
        // The test shift > 0 keeps the lowest byte even when it is zero. The value 0 so becomes 02
        // 01 00, and content[0] below always exists.
        if (content.empty() && b == 0 && shift > 0) continue;
        content.push_back(b);
    }
    // DER integers are signed, so a set top bit would read as negative. 128 is therefore written
    // as 00 80.
    if (content[0] & 0x80) content.insert(content.begin(), 0);
    return certder::Encode(certder::kInteger, content);
}

// A text value of an RDN or a name value in the given string type; false when its characters do
// not fit the type.
bool EncodeTextValue(DWORD type, const std::u16string& text, Bytes& out, DWORD* err) {
    // Leaves the bare characters in `out`, and the case that called it wraps them in its tag. On a
    // refused character `out` stays as it was and *err holds the given code. The sets passed in
    // lie below 0x80, so the cast to one byte loses nothing.
    auto ascii = [&](auto allowed, DWORD failure) -> bool {
        Bytes content;
        for (char16_t c : text) {
            if (!allowed(c)) {
                *err = failure;
                return false;
            }
            content.push_back(static_cast<uint8_t>(c));
        }
        out = content;
        return true;
    };
    // The set has no '@', '&', '*' or '_', so a name value with one of these makes CertStrToNameW
    // choose another string type.
    auto printable = [](char16_t c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::u16string_view(u" '()+,-./:=?").find(c) != std::u16string_view::npos;
    };
    Bytes content;
    uint8_t tag;
    switch (type) {
    case CERT_RDN_PRINTABLE_STRING:
        if (!ascii(printable, static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING))) return false;
        out = certder::Encode(0x13, out);
        return true;
    case CERT_RDN_NUMERIC_STRING:
        if (!ascii([](char16_t c) { return (c >= '0' && c <= '9') || c == ' '; },
                   static_cast<DWORD>(CRYPT_E_INVALID_NUMERIC_STRING)))
            return false;
        out = certder::Encode(0x12, out);
        return true;
    case CERT_RDN_IA5_STRING:
    case CERT_RDN_VISIBLE_STRING:
        if (!ascii([](char16_t c) { return c < 0x80; }, static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING))) return false;
        out = certder::Encode(type == CERT_RDN_IA5_STRING ? 0x16 : 0x1A, out);
        return true;
    case CERT_RDN_BMP_STRING:
        // Each UTF-16 unit goes out high byte first, so U+00E9 becomes 00 E9. A surrogate pair is
        // written as its two units.
        for (char16_t c : text) {
            content.push_back(static_cast<uint8_t>(c >> 8));
            content.push_back(static_cast<uint8_t>(c));
        }
        tag = 0x1E;
        break;
    case CERT_RDN_UTF8_STRING: {
        std::string utf8;
        // The first call has no buffer and only measures. The length is passed explicitly, so no
        // terminator is counted, and an empty text skips the second call and gives a string of
        // length zero.
        int n = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(text.data()), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
        utf8.resize(static_cast<size_t>(std::max(n, 0)));
        if (n > 0)
            WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(text.data()), static_cast<int>(text.size()),
                                utf8.data(), n, nullptr, nullptr);
        content.assign(utf8.begin(), utf8.end());
        tag = 0x0C;
        break;
    }
    // Other types leave here, so `tag` is set on each path that reaches the encoding after the
    // switch.
    default:
        *err = static_cast<DWORD>(CRYPT_E_NOT_CHAR_STRING);
        return false;
    }
    out = certder::Encode(tag, content);
    return true;
}

// ---- Name strings ---------------------------------------------------------------------------

struct X500Key {
    const char16_t* name;
    const char* oid;
};
// Names must be in upper case, because KeyToOid compares them with an upper-cased key. Two names
// may share an OID, as S and ST do.
const X500Key kX500Keys[] = {
    {u"CN", "2.5.4.3"},       {u"SN", "2.5.4.4"},        {u"SERIALNUMBER", "2.5.4.5"}, {u"C", "2.5.4.6"},
    {u"L", "2.5.4.7"},        {u"S", "2.5.4.8"},         {u"ST", "2.5.4.8"},           {u"STREET", "2.5.4.9"},
    {u"O", "2.5.4.10"},       {u"OU", "2.5.4.11"},       {u"T", "2.5.4.12"},           {u"TITLE", "2.5.4.12"},
    {u"G", "2.5.4.42"},       {u"GIVENNAME", "2.5.4.42"}, {u"I", "2.5.4.43"},          {u"INITIALS", "2.5.4.43"},
    {u"E", "1.2.840.113549.1.9.1"}, {u"EMAIL", "1.2.840.113549.1.9.1"}, {u"DC", "0.9.2342.19200300.100.1.25"},
    {u"UID", "0.9.2342.19200300.100.1.1"},
};

// The e-mail and domain component attributes. CertStrToNameW writes them as IA5String without
// trying PrintableString, which could not hold an '@'.
bool IsIa5Oid(const std::string& oid) {
    return oid == "1.2.840.113549.1.9.1" || oid == "0.9.2342.19200300.100.1.25";
}

// Changes ASCII letters alone, so the result does not depend on the locale.
std::u16string Upper(std::u16string s) {
    for (char16_t& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char16_t>(c - 'a' + 'A');
    return s;
}

bool IsSpace(char16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A string of nothing but white space makes both indexes meet and gives an empty string.
std::u16string Trim(const std::u16string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsSpace(s[b])) ++b;
    while (e > b && IsSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool KeyToOid(std::u16string key, std::string& oid) {
    key = Trim(key);
    std::u16string upper = Upper(key);
    // Both copies lose the prefix, to keep them in step: the table search uses one and the number
    // check the other.
    if (upper.rfind(u"OID.", 0) == 0) key = key.substr(4), upper = upper.substr(4);
    for (const X500Key& k : kX500Keys)
        if (upper == k.name) {
            oid = k.oid;
            return true;
        }
    if (key.empty() || !(key[0] >= '0' && key[0] <= '9')) return false;
    oid.clear();
    for (char16_t c : key) {
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
        oid += static_cast<char>(c);
    }
    Bytes content;
    // Digits and dots alone do not make a valid OID, so OidFromText has the last word. Its encoded
    // bytes are dropped, as the caller encodes the text again.
    return certder::OidFromText(oid.c_str(), content);
}

}  // namespace

BOOL WINAPI CertStrToNameW(DWORD dwCertEncodingType, LPCWSTR pszX500, DWORD dwStrType, void*, BYTE* pbEncoded,
                           DWORD* pcbEncoded, LPCWSTR* ppszError) {
    // Cleared before any check, so that the caller finds null unless a position in the string is
    // reported.
    if (ppszError) *ppszError = nullptr;
    if (!pcbEncoded || !pszX500) return Fail(static_cast<DWORD>(E_INVALIDARG));
    if (GET_CERT_ENCODING_TYPE(dwCertEncodingType) != X509_ASN_ENCODING) return Fail(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    const char16_t* text = reinterpret_cast<const char16_t*>(pszX500);
    // Only the chosen characters split the string. With the semicolon flag alone, "CN=a,b;O=c"
    // gives CN the value "a,b"; with no flag, both comma and semicolon split.
    std::u16string separators;
    if (dwStrType & CERT_NAME_STR_COMMA_FLAG) separators += u',';
    if (dwStrType & CERT_NAME_STR_SEMICOLON_FLAG) separators += u';';
    if (dwStrType & CERT_NAME_STR_CRLF_FLAG) separators += u"\r\n";
    if (separators.empty()) separators = u",;";
    const bool plus = !(dwStrType & CERT_NAME_STR_NO_PLUS_FLAG);
    const bool quoting = !(dwStrType & CERT_NAME_STR_NO_QUOTING_FLAG);

    // One inner list for each RDN, holding its encoded attributes. The last list is the open one:
    // '+' leaves it open and a separator starts the next. "CN=a+OU=b,O=c" puts CN and OU into one
    // RDN and O into another.
    std::vector<std::vector<Bytes>> rdns(1);
    size_t pos = 0;
    const size_t len = std::char_traits<char16_t>::length(text);
    auto fail = [&](size_t at) {
        // The position is held to the string's length, so the pointer reaches the terminator at
        // most.
        if (ppszError) *ppszError = reinterpret_cast<LPCWSTR>(text + std::min(at, len));
        return Fail(CRYPT_E_INVALID_X500_STRING);
    };
    while (pos < len) {
        while (pos < len && IsSpace(text[pos])) ++pos;
        if (pos == len) break;
        const size_t itemStart = pos;
        // The search for '=' also stops at a separator. "CN,O=x" therefore fails at "CN" and is
        // not read with the key "CN,O".
        size_t eq = pos;
        while (eq < len && text[eq] != '=' && separators.find(text[eq]) == std::u16string::npos) ++eq;
        if (eq == len || text[eq] != '=') return fail(itemStart);
        std::string oid;
        if (!KeyToOid(std::u16string(text + pos, eq - pos), oid)) return fail(itemStart);
        // After the '=' only blanks are skipped, not CR or LF, because a line break may be the
        // separator that ends an empty value.
        pos = eq + 1;
        while (pos < len && text[pos] == ' ') ++pos;
        std::u16string value;
        if (quoting && pos < len && text[pos] == '"') {
            ++pos;
            for (;;) {
                // The string ended before the closing quote; the error points to the start of the
                // item, not to the end.
                if (pos == len) return fail(itemStart);
                if (text[pos] == '"') {
                    // A doubled quote stands for one quote inside the value, so "a""b" in quotes
                    // is read as a"b.
                    if (pos + 1 < len && text[pos + 1] == '"') {
                        value += u'"';
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    break;
                }
                value += text[pos++];
            }
            while (pos < len && IsSpace(text[pos])) ++pos;
        } else {
            // An unquoted value runs to a separator or, where allowed, a '+'. Other characters,
            // '=' and later quotes among them, belong to it, and white space at its ends is cut.
            while (pos < len && separators.find(text[pos]) == std::u16string::npos && !(plus && text[pos] == '+'))
                value += text[pos++];
            value = Trim(value);
        }
        DWORD type;
        if (IsIa5Oid(oid)) {
            type = CERT_RDN_IA5_STRING;
        } else {
            // PrintableString is tried first by encoding into a buffer that is thrown away. "A&B"
            // fails on the '&' and becomes a BMPString, 00 41 00 26 00 42, or a UTF8String when
            // the flag allows it.
            Bytes probe;
            DWORD ignored;
            type = EncodeTextValue(CERT_RDN_PRINTABLE_STRING, value, probe, &ignored) ? CERT_RDN_PRINTABLE_STRING
                   : (dwStrType & CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG)                ? CERT_RDN_UTF8_STRING
                                                                                      : CERT_RDN_BMP_STRING;
        }
        Bytes encodedValue;
        DWORD err = 0;
        // This can fail only for an IA5String value with a character outside ASCII:
        // PrintableString has passed the probe, and the two Unicode types take any text.
        if (!EncodeTextValue(type, value, encodedValue, &err)) {
            if (ppszError) *ppszError = reinterpret_cast<LPCWSTR>(text + itemStart);
            return Fail(err);
        }
        Bytes oidDer = certder::EncodeOid(oid.c_str());
        rdns.back().push_back(certder::Encode(certder::kSequence, certder::Concat({&oidDer, &encodedValue})));
        if (pos < len) {
            if (plus && text[pos] == '+') {
                ++pos;
                continue;
            }
            // Reached when something else follows a closing quote, as in CN="a"b, where the error
            // points to the b. An unquoted value ends at a separator, a '+' or the end of the
            // string.
            if (separators.find(text[pos]) == std::u16string::npos) return fail(pos);
            ++pos;
        }
        rdns.emplace_back();
    }
    // The loop opens a new RDN after each finished one, so an empty list is normally left at the
    // end. It must not become an empty SET. An empty input string leaves no RDN and gives the
    // empty name 30 00.
    if (rdns.back().empty()) rdns.pop_back();
    // Turns round the order of the RDNs only; attributes joined by '+' stay together.
    if (dwStrType & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
    Bytes content;
    for (auto& attrs : rdns) certder::Append(content, certder::EncodeSetOf(attrs));
    return Out(certder::Encode(certder::kSequence, content), pbEncoded, pcbEncoded);
}

namespace vort::crypt::req {

// The subject must already be an encoded name, such as CertStrToNameW produces. PKCS#10 fixes the
// order of the parts: version, subject, public key, attributes.
BOOL EncodeRequestToBeSigned(const void* info, BYTE* out, DWORD* outLen) {
    const auto* r = static_cast<const CERT_REQUEST_INFO*>(info);
    Bytes version = EncodeSmallInteger(r->dwVersion);
    Bytes subject = Raw(r->Subject);
    // An empty blob is refused, while an empty name passes, since that is the two bytes 30 00.
    if (subject.empty()) return Fail(static_cast<DWORD>(E_INVALIDARG));
    Bytes alg;
    if (!EncodeAlgorithm(r->SubjectPublicKeyInfo.Algorithm, alg)) return Fail(CRYPT_E_OID_FORMAT);
    Bytes key = EncodeBitString(r->SubjectPublicKeyInfo.PublicKey);
    Bytes spki = certder::Encode(certder::kSequence, certder::Concat({&alg, &key}));
    std::vector<Bytes> attributes;
    for (DWORD i = 0; i < r->cAttribute; ++i) {
        const CRYPT_ATTRIBUTE& a = r->rgAttribute[i];
        Bytes oid = a.pszObjId ? certder::EncodeOid(a.pszObjId) : Bytes();
        if (oid.empty()) return Fail(CRYPT_E_OID_FORMAT);
        std::vector<Bytes> values;
        // Attribute values are taken as finished DER; only the SET around them and the attribute's
        // SEQUENCE are added here.
        for (DWORD v = 0; v < a.cValue; ++v) values.push_back(Raw(a.rgValue[v]));
        Bytes set = certder::EncodeSetOf(values);
        attributes.push_back(certder::Encode(certder::kSequence, certder::Concat({&oid, &set})));
    }
    // The attributes are [0] IMPLICIT SET OF, present also when empty as PKCS#10 asks.
    Bytes attrs = certder::EncodeSetOf(std::move(attributes), certder::kContext0);
    return Out(certder::Encode(certder::kSequence, certder::Concat({&version, &subject, &spki, &attrs})), out, outLen);
}

BOOL EncodeExtensions(const void* info, BYTE* out, DWORD* outLen) {
    const auto* e = static_cast<const CERT_EXTENSIONS*>(info);
    Bytes content;
    for (DWORD i = 0; i < e->cExtension; ++i) {
        const CERT_EXTENSION& x = e->rgExtension[i];
        Bytes oid = x.pszObjId ? certder::EncodeOid(x.pszObjId) : Bytes();
        if (oid.empty()) return Fail(CRYPT_E_OID_FORMAT);
        // DER leaves out a field that equals its default, and the default of critical is FALSE, so
        // the BOOLEAN appears only when set.
        Bytes critical = x.fCritical ? Bytes{certder::kBoolean, 1, 0xFF} : Bytes();
        Bytes value = certder::Encode(certder::kOctetString, Raw(x.Value));
        certder::Append(content, certder::Encode(certder::kSequence, certder::Concat({&oid, &critical, &value})));
    }
    return Out(certder::Encode(certder::kSequence, content), out, outLen);
}

BOOL EncodeUnicodeNameValue(const void* info, BYTE* out, DWORD* outLen) {
    const auto* v = static_cast<const CERT_NAME_VALUE*>(info);
    const auto* chars = reinterpret_cast<const char16_t*>(v->Value.pbData);
    std::u16string text;
    // cbData counts bytes, hence the division by two. A count of zero means that the text runs to
    // its null character, and a null pointer gives an empty text.
    if (chars) text = v->Value.cbData ? std::u16string(chars, v->Value.cbData / 2) : std::u16string(chars);
    Bytes der;
    DWORD err = 0;
    if (!EncodeTextValue(v->dwValueType, text, der, &err)) return Fail(err);
    return Out(der, out, outLen);
}

BOOL EncodeBits(const void* info, BYTE* out, DWORD* outLen) {
    const auto* b = static_cast<const CRYPT_BIT_BLOB*>(info);
    // A last byte can have at most 7 unused bits, and with no bytes there is nothing for unused
    // bits to belong to.
    if (b->cUnusedBits > 7 || (b->cbData == 0 && b->cUnusedBits)) return Fail(CRYPT_E_BAD_ENCODE);
    return Out(EncodeBitString(*b), out, outLen);
}

// The blob is a two's-complement number, least significant byte first; DER keeps the fewest
// bytes that keep its sign.
BOOL EncodeMultiByteInteger(const void* info, BYTE* out, DWORD* outLen) {
    const auto* b = static_cast<const CRYPT_INTEGER_BLOB*>(info);
    Bytes content(b->pbData, b->pbData + b->cbData);
    std::reverse(content.begin(), content.end());
    // An INTEGER needs at least one content byte, so an empty blob is encoded as 0.
    if (content.empty()) content.push_back(0);
    size_t skip = 0;
    // A leading 00 or FF goes only if the next byte has the same sign. The blob 80 00 00 is
    // reversed to 00 00 80 and loses one zero; the second stays, or 128 would turn negative.
    while (skip + 1 < content.size() &&
           ((content[skip] == 0 && !(content[skip + 1] & 0x80)) || (content[skip] == 0xFF && (content[skip + 1] & 0x80))))
        ++skip;
    content.erase(content.begin(), content.begin() + static_cast<long>(skip));
    return Out(certder::Encode(certder::kInteger, content), out, outLen);
}

// The values are copied as they are. A value may hold several encoded elements one after the
// other (callers build a request's outer SEQUENCE from the concatenated parts as one value), but
// each must be complete.
BOOL EncodeSequenceOfAny(const void* info, BYTE* out, DWORD* outLen) {
    const auto* s = static_cast<const CRYPT_SEQUENCE_OF_ANY*>(info);
    Bytes content;
    for (DWORD i = 0; i < s->cValue; ++i) {
        Bytes v = Raw(s->rgValue[i]);
        // The reader only checks that the value splits into whole elements; the bytes appended
        // below are the original ones.
        certder::Reader elements(v.data(), v.size());
        certder::Tlv t;
        // An empty value holds no element and is refused, since the loop below would let it
        // through.
        if (elements.AtEnd()) return Fail(CRYPT_E_ASN1_CORRUPT);
        while (!elements.AtEnd())
            if (!elements.Next(t)) return Fail(CRYPT_E_ASN1_CORRUPT);
        certder::Append(content, v);
    }
    return Out(certder::Encode(certder::kSequence, content), out, outLen);
}

}  // namespace vort::crypt::req

BOOL WINAPI CryptSignAndEncodeCertificate(HCRYPTPROV hProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                          LPCSTR lpszStructType, const void* pvStructInfo,
                                          PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm, const void*, BYTE* pbEncoded,
                                          DWORD* pcbEncoded) {
    if (!pcbEncoded || !pvStructInfo || !pSignatureAlgorithm || !pSignatureAlgorithm->pszObjId)
        return Fail(static_cast<DWORD>(E_INVALIDARG));
    const std::string oid = pSignatureAlgorithm->pszObjId;
    ALG_ID hashAlg;
    // The OID only picks the hash. The key comes from the container through dwKeySpec, and the OID
    // itself is written into the result as given.
    if (oid == szOID_RSA_SHA1RSA || oid == szOID_OIWSEC_sha1) {
        hashAlg = CALG_SHA1;
    } else if (oid == szOID_RSA_MD5RSA) {
        hashAlg = CALG_MD5;
    } else if (oid == szOID_RSA_SHA256RSA) {
        hashAlg = CALG_SHA_256;
    } else {
        return Fail(NTE_BAD_ALGID);
    }
    DWORD n = 0;
    if (!CryptEncodeObject(dwCertEncodingType, lpszStructType, pvStructInfo, nullptr, &n)) return FALSE;
    Bytes tbs(n);
    if (!CryptEncodeObject(dwCertEncodingType, lpszStructType, pvStructInfo, tbs.data(), &n)) return FALSE;
    // The second call may report fewer bytes than the first, and the hash must cover exactly the
    // bytes that are sent.
    tbs.resize(n);
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(hProv, hashAlg, 0, 0, &hash)) return FALSE;
    Bytes sig;
    DWORD sigLen = 0;
    // The first CryptSignHashA call has no buffer and asks for the signature's length; it runs
    // only if hashing succeeded.
    bool ok = CryptHashData(hash, tbs.data(), static_cast<DWORD>(tbs.size()), 0) &&
              CryptSignHashA(hash, dwKeySpec, nullptr, 0, nullptr, &sigLen);
    if (ok) {
        sig.resize(sigLen);
        ok = CryptSignHashA(hash, dwKeySpec, nullptr, 0, sig.data(), &sigLen);
    }
    // Taken before CryptDestroyHash, which may change the last error.
    DWORD err = ok ? 0 : GetLastError();
    CryptDestroyHash(hash);
    if (!ok) return Fail(err);
    // The cut to the real length must come before the reversal, or spare bytes at the end would
    // move to the front.
    sig.resize(sigLen);
    std::reverse(sig.begin(), sig.end());
    // A copy, so that filling in the parameters does not change the caller's structure.
    CRYPT_ALGORITHM_IDENTIFIER alg = *pSignatureAlgorithm;
    static BYTE kNull[] = {0x05, 0x00};
    if (alg.Parameters.cbData == 0) alg.Parameters = {sizeof kNull, kNull};  // RSA algorithms carry NULL
    Bytes algDer;
    if (!EncodeAlgorithm(alg, algDer)) return Fail(CRYPT_E_OID_FORMAT);
    CRYPT_BIT_BLOB bits{static_cast<DWORD>(sig.size()), sig.data(), 0};
    Bytes sigDer = EncodeBitString(bits);
    // The signed bytes go in unchanged, so the signature matches what is sent. pbEncoded is looked
    // at only here, so a call that asks for the size also makes a signature.
    return Out(certder::Encode(certder::kSequence, certder::Concat({&tbs, &algDer, &sigDer})), pbEncoded, pcbEncoded);
}
