// CVORT_CryptoCtrl: the readers of a slot's certificate fields (serial number, names, key usage,
// extensions, DN components, validity times and durations) and the byte-to-hex converter.
//
// An extension's content is found by reading the DER header of its value (tag, then a short or
// long-form definite length) rather than by skipping two bytes, so long values and long-form
// lengths read whole, and a length that runs past the value is refused.
#include "VORT_CryptoCtrl.h"

#include "CryptoCtrlErrors.h"

#include "cryptoClass/StringUtil.h"
#include "cryptoClass/stdBase64MS.h"
#include "cryptoClass/stdCertBasic.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace cryptoctl;

namespace {

// Bytes in the buffer that Attribute and SpecialUnit each pass to the certificate reader for one
// DN value. Both fill it with zeros first and then take the text up to the first null byte.
constexpr std::size_t kDnValueSize = 4096;

// The content of one DER element that fills the whole of [data, data + size): false when the
// header is malformed, the length is indefinite or does not match the bytes.
bool DerContent(const unsigned char* data, std::size_t size, std::size_t* offset, std::size_t* length) {
    std::size_t pos = 0;
    if (size < 2) return false;
    // The low five bits all set mean that the tag number goes on in the following bytes, so the
    // length byte is not at index 1 and has to be searched for.
    if ((data[pos++] & 0x1F) == 0x1F) {  // high tag number: base-128 digits, the last below 0x80
        while (pos < size && (data[pos] & 0x80) != 0) ++pos;
        // The loop stops on the last tag digit. This steps over it and makes sure a length byte is
        // left for the read below.
        if (++pos >= size) return false;
    }
    // Below 0x80 this byte is the length itself. For 04 03 01 02 03, pos is 2 and n is 3, which
    // equals 5 - 2, so the content starts at offset 2.
    const unsigned char first = data[pos++];
    std::size_t n = first;
    if (first & 0x80) {
        const std::size_t digits = first & 0x7F;
        // Zero digits is the indefinite form. The limit of four keeps n within 32 bits, and the
        // comparison with the bytes left keeps the loop below inside the buffer.
        if (digits == 0 || digits > 4 || digits > size - pos) return false;
        n = 0;
        // The digits come most significant first: 82 01 00 gives n = (1 << 8) | 0 = 256.
        for (std::size_t i = 0; i < digits; ++i) n = (n << 8) | data[pos++];
    }
    // Bytes left over after the element are refused just as a length that runs past the end is.
    // pos never exceeds size here, so the subtraction cannot wrap.
    if (n != size - pos) return false;
    *offset = pos;
    *length = n;
    return true;
}

}  // namespace

// Writes two upper-case digits per byte and a terminating null, so out must hold 2 * count + 1
// characters. The byte 0x3A becomes "3A", and a count of 0 writes only the null.
void CVORT_CryptoCtrl::BytesToHex(std::uint32_t count, const unsigned char* bytes, char* out) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (std::uint32_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[2 * count] = '\0';
}

// Returns the first byte of the key usage bits, for example 0x80 | 0x40 = 192 for digital
// signature with non-repudiation. A certificate without the extension, a failed read and an empty
// first byte all give 255, while an unusable slot gives the recorded code instead.
std::int32_t CVORT_CryptoCtrl::GetSlotUsage(int index) {
    if (!IsCertInit(index)) return RecordedCode();
    BYTE usage = 0;
    if (!CertGetIntendedKeyUsage(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, UserCertSlots[index]->pCertInfo, &usage, 1) ||
        usage == 0)
        return 255;
    return usage;
}

std::string CVORT_CryptoCtrl::GetSlotUsageStr(int index) {
    if (!IsCertInit(index)) return std::string();
    stdCertBasic reader;
    const std::string text = reader.GetCertKeyUsageStr(UserCertSlots[index]);
    // An empty text alone is not a failure: the error is recorded only when the reader also has a
    // code, and the empty string is returned either way.
    if (text.empty() && reader.GetErrorCode() != 0)
        Fail(static_cast<std::int32_t>(reader.GetErrorCode()), kTxtKeyUsageFailed);
    return text;
}

char* CVORT_CryptoCtrl::GetSlotSN(std::uint32_t* length, int index) {
    FreeTemp();
    if (!IsCertInit(index)) return nullptr;
    const CRYPT_INTEGER_BLOB& sn = UserCertSlots[index]->pCertInfo->SerialNumber;
    // The context keeps the serial least significant byte first; the text is most significant first.
    std::vector<unsigned char> bigEndian(sn.pbData, sn.pbData + sn.cbData);
    // A serial number of 0x01A0 is held as A0 01. Reversing it gives 01 A0 and the text "01A0",
    // with the leading zero kept.
    std::reverse(bigEndian.begin(), bigEndian.end());
    std::vector<char> hex(2 * bigEndian.size() + 1);
    BytesToHex(static_cast<std::uint32_t>(bigEndian.size()), bigEndian.data(), hex.data());
    // The length passed on leaves out the terminating null for which the buffer has its extra
    // character.
    return SetResult(hex.data(), 2 * bigEndian.size(), length);
}

char* CVORT_CryptoCtrl::GetSlotCN(std::uint32_t* length, int index) {
    FreeTemp();
    if (!IsCertInit(index)) return nullptr;
    const CERT_CONTEXT* cert = UserCertSlots[index];
    // The simple display type looks for a common name first and falls back to other name
    // attributes, so the result need not be a CN. The first call only measures, and its count
    // includes the terminating null, which strnlen drops below.
    const DWORD n = CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (n == 0) return FailSystem(kTxtCnLengthFailed), nullptr;
    std::vector<char> name(n, '\0');
    if (CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), n) == 0)
        return FailSystem(kTxtCnFailed), nullptr;
    return SetResult(name.data(), strnlen(name.data(), n), length);
}

// Shared by GetSlotDN and GetSlotIssuer; only the blob and the failure texts differ. The name is
// converted in two calls, one to measure and one to fill, and both must use the same type flags or
// the measured size would not fit the text.
char* CVORT_CryptoCtrl::NameText(std::uint32_t* length, int index, bool issuer) {
    FreeTemp();
    if (!IsCertInit(index)) return nullptr;
    CERT_INFO* info = UserCertSlots[index]->pCertInfo;
    CERT_NAME_BLOB* blob = issuer ? &info->Issuer : &info->Subject;
    const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
    const DWORD n = CertNameToStrA(X509_ASN_ENCODING, blob, type, nullptr, 0);
    if (n == 0) return FailSystem(issuer ? kTxtIssuerLengthFailed : kTxtSubjectLengthFailed), nullptr;
    std::vector<char> text(n, '\0');
    if (CertNameToStrA(X509_ASN_ENCODING, blob, type, text.data(), n) == 0)
        return FailSystem(issuer ? kTxtIssuerFailed : kTxtSubjectFailed), nullptr;
    std::string name(text.data(), strnlen(text.data(), n));
    if (RDNType == 1) name = StrReplaceAll(StrReplaceAll(name, "S=", "ST="), ", ", ",");
    return SetResult(name.data(), name.size(), length);
}

char* CVORT_CryptoCtrl::GetSlotDN(std::uint32_t* length, int index) { return NameText(length, index, false); }

char* CVORT_CryptoCtrl::GetSlotIssuer(std::uint32_t* length, int index) { return NameText(length, index, true); }

char* CVORT_CryptoCtrl::GetSlotBase64(std::uint32_t* length, int index) {
    // Unlike the other readers, this one insists on a length pointer, and it checks that before
    // FreeTemp runs.
    if (length == nullptr) return Fail(kParam, kTxtParam), nullptr;
    FreeTemp();
    if (!IsCertInit(index)) return nullptr;
    const CERT_CONTEXT* cert = UserCertSlots[index];
    if (cert->pbCertEncoded == nullptr || cert->cbCertEncoded == 0) return Fail(kNotInitialized, kTxtCertNotInitialized), nullptr;
    stdBase64MS coder;
    std::uint32_t n = 0;
    const char* text = coder.EncodeCert(cert->pbCertEncoded, cert->cbCertEncoded, &n, 0, CRYPT_STRING_BASE64);
    if (text == nullptr || n == 0) return Fail(kBase64, kTxtBase64Failed), nullptr;
    return SetResult(text, n, length);
}

// Returns the content of the first extension with this OID, without its DER header: the value 0C
// 03 41 42 43 gives the three bytes 41 42 43. Null has several meanings: a malformed value records
// kDataInvalid, whereas an OID that is not present records nothing here.
unsigned char* CVORT_CryptoCtrl::GetSlotExtension(std::uint32_t* length, int index, const char* oid) {
    FreeTemp();
    // Set before any early return, so a caller that gets null also sees a length of 0.
    if (length != nullptr) *length = 0;
    if (!IsCertInit(index)) return nullptr;
    const CERT_INFO* info = UserCertSlots[index]->pCertInfo;
    // A std::string must not be built from a null pointer or compared with one, hence the
    // substitute here and the pszObjId test in the loop.
    const std::string wanted = oid != nullptr ? oid : "";
    for (DWORD i = 0; i < info->cExtension; ++i) {
        const CERT_EXTENSION& ext = info->rgExtension[i];
        if (ext.pszObjId == nullptr || wanted != ext.pszObjId) continue;
        std::size_t offset = 0, n = 0;
        if (!DerContent(ext.Value.pbData, ext.Value.cbData, &offset, &n))
            return Fail(kDataInvalid, kTxtExtensionInvalid), nullptr;
        return reinterpret_cast<unsigned char*>(SetResult(ext.Value.pbData + offset, n, length));
    }
    return nullptr;
}

// Call this for the wanted slot before GetSlotExtensionOID or GetSlotExtensionValue. Those take no
// slot index and read the same m_pCertExt, which is cleared here and then given this slot's
// certificate.
std::int32_t CVORT_CryptoCtrl::GetSlotExtensionCount(int index) {
    if (!IsCertInit(index)) {
        if (m_pError != nullptr) m_pError->SetError(0, kTxtCertNotInitialized, VORT_ERROR_TYPE_USER);
        return 0;
    }
    // Reset ahead of the null check, so that a failure there does not leave the count of an
    // earlier certificate in the member.
    ExtensionCount = 0;
    if (m_pCertExt == nullptr) return Fail(kMemory, kTxtOutOfMemory), 0;
    m_pCertExt->ClearCertExt();
    ExtensionCount = static_cast<std::int32_t>(m_pCertExt->GetCertExtCount(UserCertSlots[index]));
    return ExtensionCount;
}

std::string CVORT_CryptoCtrl::GetSlotExtensionOID(int position) {
    return m_pCertExt != nullptr ? m_pCertExt->GetCertExtKey(position) : std::string();
}

std::string CVORT_CryptoCtrl::GetSlotExtensionValue(const char* oid) {
    return m_pCertExt != nullptr && oid != nullptr ? m_pCertExt->GetCertExtValue(std::string(oid)) : std::string();
}

// Registers an OID once: null, empty and already listed ones are ignored without an error. The
// entry's name is built from the current list size, so with two entries present the next is
// "define2".
void CVORT_CryptoCtrl::AddCompareCertExt(const char* oid) {
    if (oid == nullptr || oid[0] == '\0' || m_pCertExt == nullptr) return;
    const int size = m_pCertExt->GetCompareCertExtSize();
    for (int i = 0; i < size; ++i)
        if (m_pCertExt->GetCompareCertExtOid(i) == oid) return;
    char name[32];
    snprintf(name, sizeof name, "define%d", size);
    m_pCertExt->AppendCompareCertExt(name, const_cast<char*>(oid));
}

// Looks up one DN component by its OID and returns an empty string on failure, with the reader's
// code and failText recorded. With unit set, a value such as "@12" also comes back empty, but that
// records no error.
std::string CVORT_CryptoCtrl::Attribute(int index, const char* oid, const char* failText, bool unit) {
    if (!IsCertInit(index)) return std::string();
    // Whatever is thrown while reading is turned into a recorded kException and an empty string,
    // so it does not reach the caller.
    try {
        stdCertBasic reader;
        std::vector<char> value(kDnValueSize, '\0');
        unsigned long n = 0;
        const long code = reader.GetValueInCertDN(UserCertSlots[index], value.data(), value.size(), &n, oid);
        if (code != 0) return Fail(static_cast<std::int32_t>(code), failText), std::string();
        std::string text(value.data());
        // Units that begin with "@" or "!" carry numbers of their own (OUa, OUi), not a unit name.
        if (unit && !text.empty() && (text[0] == '@' || text[0] == '!')) return std::string();
        return text;
    } catch (...) {
        return Fail(kException, kTxtException), std::string();
    }
}

// Only OU passes true for unit; the other components may begin with "@" or "!" and are returned as
// they are.
std::string CVORT_CryptoCtrl::GetSlotDN_OU(int index) { return Attribute(index, "2.5.4.11", "在证书DN中查找OU失败", true); }
std::string CVORT_CryptoCtrl::GetSlotDN_O(int index) { return Attribute(index, "2.5.4.10", "在证书DN中查找O失败", false); }
std::string CVORT_CryptoCtrl::GetSlotDN_L(int index) { return Attribute(index, "2.5.4.7", "在证书DN中查找L失败", false); }
std::string CVORT_CryptoCtrl::GetSlotDN_S(int index) { return Attribute(index, "2.5.4.8", "在证书DN中查找S失败", false); }
std::string CVORT_CryptoCtrl::GetSlotDN_C(int index) { return Attribute(index, "2.5.4.6", "在证书DN中查找C失败", false); }
std::string CVORT_CryptoCtrl::GetSlotDN_E(int index) {
    return Attribute(index, "1.2.840.113549.1.9.1", "在证书DN中查找E失败", false);
}

// Searches the subject text from GetSlotDN rather than the encoded name, so it works on the form
// that RDNType selects. It also goes through FreeTemp and the shared result buffer, which
// Attribute does not do itself, so do not rely on an earlier char* result across this call.
std::string CVORT_CryptoCtrl::SpecialUnit(int index, const char* itemName) {
    if (!IsCertInit(index)) return std::string();
    try {
        const char* dn = GetSlotDN(nullptr, index);
        if (dn == nullptr) return std::string();
        const std::string text = dn;
        stdCertBasic reader;
        std::vector<char> value(kDnValueSize, '\0');
        // A nonzero code from the search gives an empty string and records nothing here, unlike a
        // failed lookup in Attribute.
        if (reader.GetDNValue(text.c_str(), itemName, value.data(), value.size()) != 0) return std::string();
        return std::string(value.data());
    } catch (...) {
        return Fail(kException, kTxtException), std::string();
    }
}

// These two pick out the units that GetSlotDN_OU leaves out, each by the mark that follows "OU=".
std::string CVORT_CryptoCtrl::GetSlotDN_OUa(int index) { return SpecialUnit(index, "OU=@"); }
std::string CVORT_CryptoCtrl::GetSlotDN_OUi(int index) { return SpecialUnit(index, "OU=!"); }

// An endFlag of 0 selects the start of the validity period and every other value its end.
char* CVORT_CryptoCtrl::GetSlotValidityTime(std::uint32_t* length, int index, int endFlag) {
    FreeTemp();
    if (!IsCertInit(index)) return nullptr;
    const CERT_INFO* info = UserCertSlots[index]->pCertInfo;
    SYSTEMTIME st{};
    // The time as the certificate stores it (UTC), not turned into local time.
    FileTimeToSystemTime(endFlag == 0 ? &info->NotBefore : &info->NotAfter, &st);
    // Each field is a 16-bit number of at most five digits, so six of them with five separators
    // and the null need at most 36 characters. The text is therefore not cut short, and n is its
    // true length.
    char text[64];
    const int n = snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
                           st.wMinute, st.wSecond);
    return SetResult(text, static_cast<std::size_t>(n), length);
}

// An unusable slot gives 0 with the message set under code 0, so the return value alone does not
// tell it from a duration of 0.
std::int32_t CVORT_CryptoCtrl::Duration(int index, int unit, bool fromNow) {
    FreeTemp();
    if (!IsCertInit(index)) {
        if (m_pError != nullptr) m_pError->SetError(0, kTxtCertNotInitialized, VORT_ERROR_TYPE_USER);
        return 0;
    }
    stdCertBasic reader;
    const unsigned long value = fromNow ? reader.GetCertTimeDiffer(UserCertSlots[index], unit)
                                        : reader.GetCertTimeCount(UserCertSlots[index], unit);
    // Keeps the low 32 bits and reads them as signed, whatever the width of unsigned long:
    // 4294967295 becomes -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

std::int32_t CVORT_CryptoCtrl::GetSlotTimeCount(int index, int unit) { return Duration(index, unit, false); }
std::int32_t CVORT_CryptoCtrl::GetSlotTimeDiffer(int index, int unit) { return Duration(index, unit, true); }
