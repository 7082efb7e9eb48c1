// stdCertBasic: single attributes of the subject and issuer names, items of DN texts, and the
// comparison of one certificate field with a text.
//
// Members that fill a caller's buffer have a form with the buffer's size as well; the forms
// without one keep their old signatures and pass no limit, so their callers must size the buffer
// for the text (a DN item's value is never longer than the DN text it comes from).
#include "cryptoClass/stdCertBasic.h"

#include "cryptoClass/CertExtensionText.h"
#include "cryptoClass/QV_DateTime.h"
#include "cryptoClass/QV_ErrorCode.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Both encoding types are passed to each CryptDecodeObject call of this file, so the size query
// and the decoding itself work on the same terms.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Size passed by the old signatures. As SIZE_MAX it sets no bound at all, so CopyCut and AppendCut
// cannot protect a buffer that is too short.
constexpr std::size_t kNoLimit = SIZE_MAX;
// Value buffer of the attribute getters.
constexpr std::size_t kValueBuffer = 2048;

// Changes the case of the ASCII letters only; the second byte of a GBK character (which may
// look like a letter) stays as it is.
std::string AsciiCase(std::string text, bool upper) {
    // Walks the text by characters, not bytes. With the bytes B0 61 41 and upper = false, B0 is a
    // lead byte, so 61 is skipped with it, and only the last byte changes, from "A" to "a". A lead
    // byte at the very end has no partner and falls through; it is not a letter, so it stays too.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x81 && b <= 0xFE && i + 1 < text.size()) {
            ++i;
            continue;
        }
        if (upper && b >= 'a' && b <= 'z') text[i] = static_cast<char>(b - 'a' + 'A');
        if (!upper && b >= 'A' && b <= 'Z') text[i] = static_cast<char>(b - 'A' + 'a');
    }
    return text;
}

// Appends a text to the one already in a buffer of size bytes, cut at size - 1.
void AppendCut(char* buffer, std::size_t size, const std::string& text) {
    // size must not be 0, since size - 1 would wrap around; GetDNBlankItemName refuses that size
    // beforehand. The buffer must already hold a terminated text. With size 10 and "OU" in the
    // buffer, used is 2 and CopyCut gets the remaining 8 bytes, terminator included.
    const std::size_t used = strnlen(buffer, size - 1);
    certtext::CopyCut(buffer + used, size - used, text.c_str());
}

}  // namespace

// Decodes the subject or issuer name in two CryptDecodeObject calls, the first for the size and
// the second for the structure, then converts one attribute to text. The result is 0 or an error
// code, cast through a signed 32-bit type so that a code with its high bit set comes out negative
// whatever the width of long. Both value and length may be null.
long stdCertBasic::ValueInName(const CERT_CONTEXT* cert, bool issuer, char* value, std::size_t valueSize,
                               unsigned long* length, const char* oid) {
    if (cert == nullptr || oid == nullptr) return static_cast<std::int32_t>(SetCode(QVERR_PARAM));
    SetCode(0);
    // Only a reference is taken, and CRYPT_DECODE_NOCOPY_FLAG lets the decoded structure point
    // into these encoded bytes. The certificate context must therefore stay alive until the text
    // has been converted.
    const CERT_NAME_BLOB& name = issuer ? cert->pCertInfo->Issuer : cert->pCertInfo->Subject;
    DWORD size = 0;
    if (!CryptDecodeObject(kEncoding, X509_NAME, name.pbData, name.cbData, CRYPT_DECODE_NOCOPY_FLAG, nullptr, &size))
        return static_cast<std::int32_t>(SetLastErrorCode());
    // Eight-byte units keep the decoded structure aligned.
    std::vector<std::uint64_t> decoded(size / 8 + 1, 0);
    if (!CryptDecodeObject(kEncoding, X509_NAME, name.pbData, name.cbData, CRYPT_DECODE_NOCOPY_FLAG, decoded.data(),
                           &size))
        return static_cast<std::int32_t>(SetLastErrorCode());
    // The search stops at the first attribute with this OID, so of several units in a name only
    // the first one found is returned.
    CERT_RDN_ATTR* attr = CertFindRDNAttr(oid, reinterpret_cast<CERT_NAME_INFO*>(decoded.data()));
    // A missing attribute is no error: the result is 0, and value and length are left as they
    // were. A caller can tell this case from a found value only if it cleared the buffer first, as
    // NameAttribute does.
    if (attr == nullptr) return 0;
    std::vector<char> text(static_cast<std::size_t>(attr->Value.cbData) + 1, 0);
    // A failed conversion only records the code. The copy and the length below still happen, and
    // the code is returned at the end.
    if (CertRDNValueToStrA(attr->dwValueType, &attr->Value, text.data(), attr->Value.cbData + 1) == 0)
        SetLastErrorCode();
    if (value != nullptr) certtext::CopyCut(value, valueSize, text.data());
    // Counts the bytes of the encoded value plus one, not the characters of the text. An
    // eight-letter name stored as a BMP string takes 16 bytes, so the length is 17 although the
    // text needs 9.
    if (length != nullptr) *length = attr->Value.cbData + 1;
    return static_cast<std::int32_t>(m_nErrorCode);
}

long stdCertBasic::GetValueInCertDN(const CERT_CONTEXT* cert, char* value, unsigned long* length, char* oid) {
    return ValueInName(cert, false, value, kNoLimit, length, oid);
}

long stdCertBasic::GetValueInCertIssuer(const CERT_CONTEXT* cert, char* value, unsigned long* length, char* oid) {
    return ValueInName(cert, true, value, kNoLimit, length, oid);
}

long stdCertBasic::GetValueInCertDN(const CERT_CONTEXT* cert, char* value, std::size_t valueSize,
                                    unsigned long* length, const char* oid) {
    return ValueInName(cert, false, value, valueSize, length, oid);
}

long stdCertBasic::GetValueInCertIssuer(const CERT_CONTEXT* cert, char* value, std::size_t valueSize,
                                        unsigned long* length, const char* oid) {
    return ValueInName(cert, true, value, valueSize, length, oid);
}

// Common path of the single-attribute getters. The zero-filled buffer turns a missing attribute
// into an empty text, and GetErrorCode-style checks have to tell it from a failure through the
// recorded code. Values longer than 2,047 bytes are cut to fit the buffer.
std::string stdCertBasic::NameAttribute(const CERT_CONTEXT* cert, bool issuer, const char* oid, bool unit) {
    // Cleared before the null check, so that a refused call does not leave the text of an earlier
    // one in the member.
    m_strResult.clear();
    if (cert == nullptr) return SetCode(QVERR_PARAM), std::string();
    std::vector<char> buffer(kValueBuffer, 0);
    unsigned long length = 0;
    std::string text;
    if (ValueInName(cert, issuer, buffer.data(), buffer.size(), &length, oid) == 0) text = buffer.data();
    // Units that begin with "@" or "!" carry special values, read by the OUa and OUi getters.
    if (unit && !text.empty() && (text[0] == '@' || text[0] == '!')) text.clear();
    return Result(std::move(text));
}

std::string stdCertBasic::GetCertSubject_CN(const CERT_CONTEXT* c) { return NameAttribute(c, false, szOID_COMMON_NAME, false); }
std::string stdCertBasic::GetCertSubject_OU(const CERT_CONTEXT* c) {
    return NameAttribute(c, false, szOID_ORGANIZATIONAL_UNIT_NAME, true);
}
std::string stdCertBasic::GetCertSubject_O(const CERT_CONTEXT* c) {
    return NameAttribute(c, false, szOID_ORGANIZATION_NAME, false);
}
std::string stdCertBasic::GetCertSubject_L(const CERT_CONTEXT* c) { return NameAttribute(c, false, szOID_LOCALITY_NAME, false); }
std::string stdCertBasic::GetCertSubject_S(const CERT_CONTEXT* c) {
    return NameAttribute(c, false, szOID_STATE_OR_PROVINCE_NAME, false);
}
std::string stdCertBasic::GetCertSubject_C(const CERT_CONTEXT* c) { return NameAttribute(c, false, szOID_COUNTRY_NAME, false); }
std::string stdCertBasic::GetCertSubject_E(const CERT_CONTEXT* c) { return NameAttribute(c, false, szOID_RSA_emailAddr, false); }
std::string stdCertBasic::GetCertIssuer_CN(const CERT_CONTEXT* c) { return NameAttribute(c, true, szOID_COMMON_NAME, false); }
std::string stdCertBasic::GetCertIssuer_OU(const CERT_CONTEXT* c) {
    return NameAttribute(c, true, szOID_ORGANIZATIONAL_UNIT_NAME, true);
}
std::string stdCertBasic::GetCertIssuer_O(const CERT_CONTEXT* c) { return NameAttribute(c, true, szOID_ORGANIZATION_NAME, false); }
std::string stdCertBasic::GetCertIssuer_L(const CERT_CONTEXT* c) { return NameAttribute(c, true, szOID_LOCALITY_NAME, false); }
std::string stdCertBasic::GetCertIssuer_S(const CERT_CONTEXT* c) {
    return NameAttribute(c, true, szOID_STATE_OR_PROVINCE_NAME, false);
}
std::string stdCertBasic::GetCertIssuer_C(const CERT_CONTEXT* c) { return NameAttribute(c, true, szOID_COUNTRY_NAME, false); }
std::string stdCertBasic::GetCertIssuer_E(const CERT_CONTEXT* c) { return NameAttribute(c, true, szOID_RSA_emailAddr, false); }

// Reads a marked unit from the whole DN text instead of the decoded name. The marker is part of
// the item name, so GetDNValue strips it with the prefix: "OU=@123" searched with "OU=@" gives
// "123". An empty DN text is refused by GetDNValue with QVERR_PARAM, and the text then stays
// empty.
std::string stdCertBasic::SpecialUnit(const CERT_CONTEXT* cert, bool issuer, const char* itemName) {
    m_strResult.clear();
    if (cert == nullptr) return SetCode(QVERR_PARAM), std::string();
    const std::string dn = issuer ? GetCertIssuer(cert) : GetCertSubject(cert);
    std::vector<char> buffer(kValueBuffer, 0);
    std::string text;
    if (GetDNValue(dn.c_str(), itemName, buffer.data(), buffer.size()) == 0) text = buffer.data();
    return Result(std::move(text));
}

std::string stdCertBasic::GetCertSubject_OUa(const CERT_CONTEXT* c) { return SpecialUnit(c, false, "OU=@"); }
std::string stdCertBasic::GetCertSubject_OUi(const CERT_CONTEXT* c) { return SpecialUnit(c, false, "OU=!"); }
std::string stdCertBasic::GetCertIssuer_OUa(const CERT_CONTEXT* c) { return SpecialUnit(c, true, "OU=@"); }
std::string stdCertBasic::GetCertIssuer_OUi(const CERT_CONTEXT* c) { return SpecialUnit(c, true, "OU=!"); }

long stdCertBasic::GetDNValue(char* dnText, char* itemName, char* value) {
    return GetDNValue(dnText, itemName, value, kNoLimit);
}

// Returns 0 when found, -1 when no item matches, otherwise an error code. In the -1 case the value
// is untouched and the recorded code stays 0. The item name should include its "=": the match is
// by prefix, so "C" alone would also accept "CN=A" and give "N=A".
long stdCertBasic::GetDNValue(const char* dnText, const char* itemName, char* value, std::size_t valueSize) {
    if (dnText == nullptr || *dnText == 0 || itemName == nullptr || *itemName == 0)
        return static_cast<std::int32_t>(SetCode(QVERR_PARAM));
    SetCode(0);
    try {
        // The name is upper-cased on a copy; the DN text is compared as it stands.
        const std::string name = AsciiCase(itemName, true);
        // Items are separated by "," (", " in the system form) and the attributes of a multi-valued
        // RDN by " + "; an item matches when it begins with the name.
        std::string rest = dnText;
        // The outer loop takes one RDN per comma, the inner one its attributes. For "CN=A, OU=x +
        // OU=@7" and "OU=@", the first RDN fails, the second is split into "OU=x", which fails,
        // and "OU=@7", which gives "7". Trimming each item removes the blank that follows the
        // comma.
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string rdn = rest.substr(0, comma);
            std::size_t from = 0;
            while (true) {
                const std::size_t plus = rdn.find(" + ", from);
                const std::string item = CQV_DateTime::Trim(rdn.substr(from, plus == std::string::npos ? plus : plus - from));
                if (item.compare(0, name.size(), name) == 0) {
                    const std::string found = CQV_DateTime::Trim(item.substr(name.size()));
                    if (value != nullptr) certtext::CopyCut(value, valueSize, found.c_str());
                    return 0;
                }
                if (plus == std::string::npos) break;
                // Steps over the three characters of " + ".
                from = plus + 3;
            }
            if (comma == std::string::npos) break;
            rest = rest.substr(comma + 1);
        }
        return -1;
    } catch (...) {
        return static_cast<std::int32_t>(SetCode(QVERR_EXCEPTION));
    }
}

long stdCertBasic::GetDNBlankItemName(char* dnText, char* names) { return GetDNBlankItemName(dnText, names, kNoLimit); }

// Collects the names of items whose value is empty or only blanks. The list is appended to names,
// which is not cleared here, so the caller must pass a terminated string, empty for a new list.
// Items "OU=" and "O=" add "OU" first and then " | O".
long stdCertBasic::GetDNBlankItemName(const char* dnText, char* names, std::size_t namesSize) {
    if (dnText == nullptr || *dnText == 0 || names == nullptr || namesSize == 0)
        return static_cast<std::int32_t>(SetCode(QVERR_PARAM));
    SetCode(0);
    try {
        long status = 0;
        std::string current;
        auto examine = [&](const std::string& item) {
            std::string itemValue;
            const std::size_t eq = item.find('=');
            if (eq != std::string::npos) {
                current = item.substr(0, eq);
                itemValue = CQV_DateTime::Trim(item.substr(eq + 1));
            }
            if (itemValue.empty()) {
                // The separator is written only when the buffer already holds something, which
                // includes text the caller left in it.
                if (*names != 0) AppendCut(names, namesSize, " | ");
                AppendCut(names, namesSize, current);
                status = -1;
            } else {
                status = 0;
            }
        };
        std::string rest = dnText, left, right;
        while (CQV_DateTime::FindStr_Left_Right(rest, ",", left, right, 0) == 0) {
            examine(left);
            rest = right;
        }
        if (!left.empty()) examine(left);
        return status;
    } catch (...) {
        return static_cast<std::int32_t>(SetCode(QVERR_EXCEPTION));
    }
}

// Returns 1 on a match and 0 otherwise; 0 also covers refused arguments and an unknown kind. For
// bad arguments the recorded code is QVERR_PARAM, while an unknown kind leaves it at 0.
int stdCertBasic::VerifyCertInfo(const CERT_CONTEXT* cert, char* value, unsigned long kind) {
    if (cert == nullptr || value == nullptr || *value == 0) return SetCode(QVERR_PARAM), 0;
    SetCode(0);
    std::string field;
    switch (kind) {
    case 1: field = GetCertSN(cert); break;
    case 2: field = GetCertSubject_CN(cert); break;
    case 3: field = GetCertSubject(cert); break;
    case 4: {
        char sha1[] = szOID_OIWSEC_sha1;
        field = GetCertSubjectHash(cert, sha1, 0);
        break;
    }
    case 5: field = GetCertIssuer(cert); break;
    default: return 0;
    }
    // Both sides are lowered, so "0A1B" equals "0a1b"; only ASCII letters are affected. Because
    // value was checked to be non-empty, a field that came back empty cannot match.
    return StrToLower(field) == StrToLower(value) ? 1 : 0;
}

std::string stdCertBasic::StrToLower(std::string text) { return AsciiCase(std::move(text), false); }
