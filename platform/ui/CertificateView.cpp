// The certificate view's content, read from the certificate with OpenSSL: the general tab's
// facts, every field and extension in the order the certificate holds them (the values of the
// extensions OpenSSL knows as it prints them), the thumbprints and the chain with each
// element's status; its text form and the certificate choice's row.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "UiInternal.h"

namespace vort::ui {
namespace {

// With these deleters the OpenSSL objects are released on every return path, including the early
// ones.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Gives null for malformed or empty input; callers test for that before they use the certificate.
X509Ptr Parse(const std::vector<uint8_t>& der) {
    // A separate pointer, because d2i_X509 moves it past the bytes it has read; the check below
    // compares it with the end of the data.
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Trailing bytes make it something else than one certificate.
    if (x && p != der.data() + der.size()) x.reset();
    return x;
}

// The separator goes between bytes, not after the last: 0a and ff with " " give "0a ff", without a
// separator "0aff".
std::string Hex(const unsigned char* p, size_t n, const char* separator = "") {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += separator;
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The reverse of Hex without a separator. One character that is no hex digit makes the whole
// result empty, which Parse then turns down.
std::vector<uint8_t> FromHex(const std::string& text) {
    std::vector<uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Takes two digits per step; "0aff" gives 0a and ff. Written as i + 1 < size, the test also
    // holds for empty text, where size - 1 would wrap around.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Fixed width, so 0x20 becomes "00000020" and zero becomes "00000000", which is not empty;
// TakeCertificateFacts relies on that.
std::string Hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

// The memory BIO keeps its buffer and does not end it with a NUL, so the text is copied by length
// while the BIO is alive.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string Trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \r\n\t");
    // Text of blanks only has no first character; returning here keeps npos out of the arithmetic
    // below.
    if (first == std::string::npos) return std::string();
    const size_t last = s.find_last_not_of(" \r\n\t");
    return s.substr(first, last - first + 1);
}

// The lines of a value, each without its leading and trailing blanks, empty ones left out.
std::vector<std::string> LinesOf(const std::string& value) {
    std::vector<std::string> lines;
    std::istringstream in(value);
    std::string line;
    while (std::getline(in, line))
        if (!Trim(line).empty()) lines.push_back(Trim(line));
    return lines;
}

std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? separator : "") + parts[i];
    return out;
}

// Converts any ASN.1 string type OpenSSL can convert to UTF-8. The buffer is allocated by OpenSSL
// and must go back through OPENSSL_free once copied; a negative length means failure and gives an
// empty text.
std::string Utf8Of(const ASN1_STRING* s) {
    unsigned char* out = nullptr;
    const int n = ASN1_STRING_to_UTF8(&out, s);
    if (n < 0) return std::string();
    std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return text;
}

// "CN = 王五, O = ..., C = CN": the name's attributes, the last one first as Windows lists them.
std::string NameLine(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Starts from the one-line format but stops escaping bytes above 127, so Chinese names stay
    // readable as UTF-8. DN_REV reverses the order. The separator bits are cleared before one is
    // set, because they form a single value and not independent flags.
    const unsigned long flags = ((XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT | XN_FLAG_DN_REV) &
                                ~XN_FLAG_SEP_MASK;
    X509_NAME_print_ex(bio.get(), name, 0, flags | XN_FLAG_SEP_CPLUS_SPC);
    return BioText(bio.get());
}

std::string Attribute(const X509_NAME* name, int nid) {
    // Searching from -1 starts at the first entry, so the first attribute of this kind wins when a
    // name has several.
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return std::string();
    return Utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
}

// The name a user knows the holder by: its common name, else its organisation, else all of it.
std::string ShortName(const X509_NAME* name) {
    // The organisational unit is tried before the organisation: a name with OU = A, O = B and no
    // common name gives "A". An empty attribute is passed over like a missing one.
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
        const std::string text = Attribute(name, nid);
        if (!text.empty()) return text;
    }
    return NameLine(name);
}

// Certificate times are UTC, so the broken-down time is converted with timegm; mktime would take
// it for local time and shift it by the zone's offset.
bool TimeOf(const ASN1_TIME* t, time_t* out) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return false;
    *out = timegm(&tm);
    return true;
}

// Local times: "2026/1/5" and "2026年1月5日 8:00:00".
std::string ShortDate(const ASN1_TIME* t) {
    // The local zone can change the day: 2026-01-04 16:00 UTC reads 2026/1/5 at UTC+8. A time that
    // cannot be read gives an empty text.
    time_t when = 0;
    if (!TimeOf(t, &when)) return std::string();
    struct tm local {};
    localtime_r(&when, &local);
    char text[32];
    // tm counts years from 1900 and months from 0, so 126 and 0 become 2026 and 1.
    std::snprintf(text, sizeof text, "%d/%d/%d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

std::string LongDate(const ASN1_TIME* t) {
    time_t when = 0;
    if (!TimeOf(t, &when)) return std::string();
    struct tm local {};
    localtime_r(&when, &local);
    char text[64];
    // Hours are not padded, but minutes and seconds are. The three Chinese characters take three
    // bytes each in UTF-8, so the longest four-digit-year text needs 26 bytes and the NUL.
    std::snprintf(text, sizeof text, "%d年%d月%d日 %d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// The platform's clock (it honours a simulated offset).
time_t Now() {
    FILETIME f;
    GetSystemTimeAsFileTime(&f);
    // FILETIME counts steps of 100 ns from 1601. Taking off the distance to 1970 and dividing by
    // ten million gives Unix seconds; 25,000,000 steps past the epoch give 2. Earlier times give
    // 0, as the unsigned subtraction would wrap.
    const uint64_t ticks = (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    constexpr uint64_t kEpoch = 116444736000000000ull;
    return ticks <= kEpoch ? 0 : static_cast<time_t>((ticks - kEpoch) / 10000000ull);
}

// The identity extensions of the authority's table, and the names of the extensions that a
// user of the system knows.
struct ExtensionName {
    const char* oid;
    const char* name;
};
// Searched by the dotted text of the OID, so an entry must be written exactly as OidText prints
// it. An extension that is not listed appears under its number.
constexpr ExtensionName kExtensionNames[] = {
    {"2.5.29.15", "密钥用法"},
    {"2.5.29.37", "增强型密钥用法"},
    {"2.5.29.19", "基本约束"},
    {"2.5.29.14", "使用者密钥标识符"},
    {"2.5.29.35", "颁发机构密钥标识符"},
    {"2.5.29.31", "CRL 分发点"},
    {"1.3.6.1.5.5.7.1.1", "颁发机构信息访问"},
    {"2.5.29.32", "证书策略"},
    {"2.5.29.17", "使用者可选名称"},
    {"2.5.29.18", "颁发者可选名称"},
    {"2.5.29.30", "名称约束"},
    {"2.5.29.36", "策略约束"},
    {"2.5.29.33", "策略映射"},
    {"2.16.840.1.113730.1.1", "Netscape 证书类型"},
    {"1.2.86.11.7.1", "个人身份标识码"},
    {"1.2.86.11.7.2", "个人社会保险号"},
    {"1.2.86.11.7.3", "企业组织机构代码"},
    {"1.2.86.11.7.4", "企业工商注册号"},
    {"1.2.86.11.7.5", "企业(国税)号"},
    {"1.2.86.77.1", "企业(地税)号"},
};

std::string OidText(const ASN1_OBJECT* obj) {
    char text[128];
    // The last argument asks for the dotted number even where OpenSSL knows a name. The return
    // value is the full length needed, so a value of 128 or more means the text was cut and is not
    // used.
    const int n = OBJ_obj2txt(text, sizeof text, obj, 1);
    return n > 0 && static_cast<size_t>(n) < sizeof text ? std::string(text) : std::string();
}

std::string ExtensionNameOf(const ASN1_OBJECT* obj) {
    const std::string oid = OidText(obj);
    for (const ExtensionName& e : kExtensionNames)
        if (oid == e.oid) return e.name;
    return oid;
}

// An extension OpenSSL does not know: a string inside is shown as text, anything else as bytes.
std::string RawExtensionValue(const ASN1_OCTET_STRING* data) {
    // Tries three readings in turn: 0c 03 31 32 33 is a UTF8String and gives "123"; the bare bytes
    // 31 32 33 do not decode but are printable and also give "123"; 02 01 05 is an integer and
    // gives "02 01 05".
    const unsigned char* p = ASN1_STRING_get0_data(data);
    const long n = ASN1_STRING_length(data);
    const unsigned char* q = p;
    if (ASN1_TYPE* any = d2i_ASN1_TYPE(nullptr, &q, n); any != nullptr) {
        std::string text;
        // The string must fill the whole extension; with bytes left over, the data falls through
        // to the readings below.
        const bool whole = q == p + n;
        switch (any->type) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_BMPSTRING:
        case V_ASN1_T61STRING:
        case V_ASN1_VISIBLESTRING:
        case V_ASN1_UNIVERSALSTRING:
        case V_ASN1_NUMERICSTRING:
            if (whole) text = Utf8Of(any->value.asn1_string);
            break;
        default: break;
        }
        // `text` holds its own copy, so the decoded value can be freed before it is returned.
        ASN1_TYPE_free(any);
        if (!text.empty()) return text;
    }
    // Plain text as some authorities put it, without a string type around it.
    bool printable = n > 0;
    // Accepts space to "~" in ASCII. Empty data starts as not printable and ends as an empty hex
    // text.
    for (long i = 0; i < n && printable; ++i) printable = p[i] >= 0x20 && p[i] < 0x7f;
    if (printable) return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    return Hex(p, static_cast<size_t>(n), " ");
}

std::string ExtensionValue(X509_EXTENSION* ext) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With flags 0, OpenSSL prints nothing for an extension it does not know or cannot decode and
    // does not return 1, which leads to the raw value below. A print with only blank lines ends
    // there too.
    if (X509V3_EXT_print(bio.get(), ext, 0, 0) == 1) {
        std::string text = BioText(bio.get());
        // Line by line as printed, without the blank lines and trailing blanks.
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
            // Trim serves only to test for blank lines; the line itself keeps its indentation,
            // which shows the nesting of the printed value.
            if (!Trim(line).empty()) lines.push_back(line);
        }
        if (!lines.empty()) return Join(lines, "\n");
    }
    return RawExtensionValue(X509_EXTENSION_get_data(ext));
}

// The purposes of the certificate as its users read them.
struct PurposeName {
    // Has two meanings: a bit number of the key usage extension in kUsageNames, an OpenSSL NID in
    // kExtendedNames. The tables cannot stand in for each other.
    int nid;
    const char* name;
};
constexpr PurposeName kUsageNames[] = {
    {0, "数字签名"}, {1, "不可否认"}, {2, "密钥加密"}, {3, "数据加密"}, {4, "密钥协商"},
    {5, "证书签名"}, {6, "CRL 签名"}, {7, "仅加密"},   {8, "仅解密"},
};
constexpr PurposeName kExtendedNames[] = {
    {NID_server_auth, "保证远程计算机的身份"},
    {NID_client_auth, "向远程计算机证明您的身份"},
    {NID_code_sign, "确保软件来自软件发布者"},
    {NID_email_protect, "保护电子邮件消息"},
    {NID_time_stamp, "允许用当前时间签名数据"},
    {NID_OCSP_sign, "OCSP 签名"},
    {NID_anyExtendedKeyUsage, "所有应用程序策略"},
};

// Lists the extended purposes first and the key usage bits after them. When neither yields an
// entry, the single entry for all purposes is returned, so the result is never empty.
std::vector<std::string> Purposes(X509* x) {
    std::vector<std::string> out;
    int critical = 0;
    // Null when the extension is absent or cannot be decoded; it then adds nothing. A decoded
    // value belongs to the caller and is freed at the end of the block.
    if (auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, &critical, nullptr))) {
        for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
            const ASN1_OBJECT* obj = sk_ASN1_OBJECT_value(eku, i);
            std::string name;
            for (const PurposeName& p : kExtendedNames)
                if (OBJ_obj2nid(obj) == p.nid) name = p.name;
            // Purposes outside the table show OpenSSL's long name, and those OpenSSL does not know
            // show their dotted OID.
            if (name.empty()) name = OBJ_obj2nid(obj) != NID_undef ? OBJ_nid2ln(OBJ_obj2nid(obj)) : OidText(obj);
            out.push_back(name);
        }
        EXTENDED_KEY_USAGE_free(eku);
    }
    if (auto* usage = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, &critical, nullptr))) {
        // Bits are tested in table order: a certificate with bits 0 and 2 set adds "数字签名" and then
        // "密钥加密". Bits past the end of the string read as unset.
        for (const PurposeName& p : kUsageNames)
            if (ASN1_BIT_STRING_get_bit(usage, p.nid)) out.push_back(p.name);
        ASN1_BIT_STRING_free(usage);
    }
    if (out.empty()) out.push_back("所有应用程序策略");
    return out;
}

// Returns a short description such as "RSA (2048 Bits)" and writes it to `whole` too, followed by
// the key's bytes on a second line. `parameters` is written only for EC and SM2 keys, so the
// caller passes it in empty.
std::string PublicKeyText(X509* x, std::string* whole, std::string* parameters) {
    // Borrowed from the certificate and not freed here. It is null when OpenSSL cannot decode the
    // key, which gives "未知 (0 Bits)".
    EVP_PKEY* key = X509_get0_pubkey(x);
    const int bits = key != nullptr ? EVP_PKEY_get_bits(key) : 0;
    std::string type = "未知";
    if (key != nullptr && EVP_PKEY_is_a(key, "RSA")) type = "RSA";
    if (key != nullptr && (EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "SM2"))) {
        // Zeroed, so that a failed query of the group leaves an empty name and BuildCertView adds
        // no parameter row.
        char curve[64] = {};
        size_t n = 0;
        EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &n);
        *parameters = curve;
        // A key held as plain EC on the curve named SM2 counts as SM2 as well; other curves are
        // called ECC.
        type = EVP_PKEY_is_a(key, "SM2") || std::strcmp(curve, "SM2") == 0 ? "SM2" : "ECC";
    }
    const std::string value = type + " (" + std::to_string(bits) + " Bits)";
    // Taken from the certificate rather than from the decoded key, so the bytes are shown even
    // when `key` is null.
    const ASN1_BIT_STRING* bitString = X509_get0_pubkey_bitstr(x);
    *whole = value;
    if (bitString != nullptr)
        *whole += "\n" + Hex(ASN1_STRING_get0_data(bitString), static_cast<size_t>(ASN1_STRING_length(bitString)), " ");
    return value;
}

std::string Thumbprint(const std::vector<uint8_t>& der, const EVP_MD* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &n, md, nullptr) != 1) return std::string();
    return Hex(digest, n);
}

// The status text of a chain element (or of a whole chain): the gravest of its error bits.
std::string StatusText(uint32_t errors, X509* x, bool root) {
    // The first matching test wins, so their order is the order of gravity: an element both
    // expired and under an untrusted root reports only the time.
    if (errors & CERT_TRUST_IS_REVOKED) return "此证书已被颁发机构吊销。";
    if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "此证书的签名无效，它可能已被篡改或损坏。";
    // One bit covers both ends of the validity period, so the start date is compared with the
    // clock to tell them apart. Without a parsed certificate the text for an expired one is used.
    if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
        time_t from = 0;
        if (x != nullptr && TimeOf(X509_get0_notBefore(x), &from) && Now() < from) return "此证书尚未生效。";
        return "此证书已过期。";
    }
    if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT)
        return root ? "此 CA 根证书不受信任。要启用信任，请将该证书安装到受信任的根证书颁发机构存储。"
                    : "此证书链的根证书不受信任。";
    if (errors & CERT_TRUST_IS_PARTIAL_CHAIN) return "找不到此证书的颁发者，无法验证该证书。";
    if (errors & CERT_TRUST_IS_CYCLIC) return "此证书的证书链是循环的。";
    if (errors & (CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_INVALID_EXTENSION)) return "此证书含有无效的扩展。";
    if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "此证书不适用于所选用途。";
    // Unknown revocation status: nothing was asked of the revocation lists.
    if (errors & ~(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION)) return "无法验证此证书。";
    // This text also serves as a value: BuildCertView and PathTab compare with it to recognise a
    // faultless certificate, so it must be changed in all places at once.
    return "该证书没有问题。";
}

}  // namespace

// Writes the facts as text fields that TakeCertificateFacts reads back. The prefix keeps several
// certificates apart in one request, as with "cert0.der" and "cert1.der".
void PutCertificateFacts(DialogRequest& request, const CertificateFacts& facts, const std::string& prefix) {
    request.fields[prefix + "der"] = Hex(facts.der.data(), facts.der.size());
    request.fields[prefix + "key"] = facts.hasKey ? "1" : "0";
    // Leaving out chainStatus is what tells the reader that no chain was built; a chain without
    // errors still writes "00000000".
    if (!facts.chainBuilt) return;
    request.fields[prefix + "chainStatus"] = Hex32(facts.chainStatus);
    // One line per element: eight hex digits of status, a tab, the certificate in hex. Hex holds
    // neither tabs nor line breaks, so the separators cannot be mistaken.
    std::string chain;
    for (const CertificatePathElement& e : facts.path)
        chain += Hex32(e.errorStatus) + "\t" + Hex(e.der.data(), e.der.size()) + "\n";
    request.fields[prefix + "chain"] = chain;
}

CertificateFacts TakeCertificateFacts(const DialogRequest& request, const std::string& prefix) {
    CertificateFacts facts;
    facts.der = FromHex(request.Field(prefix + "der"));
    facts.hasKey = request.Field(prefix + "key") == "1";
    const std::string status = request.Field(prefix + "chainStatus");
    // Tests for empty text, not for zero, as "00000000" is the status of a chain without errors.
    if (status.empty()) return facts;
    facts.chainBuilt = true;
    facts.chainStatus = static_cast<uint32_t>(std::strtoul(status.c_str(), nullptr, 16));
    std::istringstream in(request.Field(prefix + "chain"));
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        CertificatePathElement e;
        e.errorStatus = static_cast<uint32_t>(std::strtoul(line.substr(0, tab).c_str(), nullptr, 16));
        // Hex that cannot be read leaves `der` empty but keeps the element, so the path keeps its
        // length; BuildCertView names such an element "?".
        e.der = FromHex(line.substr(tab + 1));
        facts.path.push_back(std::move(e));
    }
    return facts;
}

namespace detail {

// Gathers everything the dialogs and the text form show. `valid` is set only after the certificate
// has parsed, and callers check it before they use the rest.
CertView BuildCertView(const CertificateFacts& facts) {
    CertView view;
    X509Ptr x = Parse(facts.der);
    if (!x) return view;
    view.valid = true;
    // Both names point into the certificate and may be used only while `x` lives.
    const X509_NAME* subject = X509_get_subject_name(x.get());
    const X509_NAME* issuer = X509_get_issuer_name(x.get());
    view.issuedTo = ShortName(subject);
    view.issuedBy = ShortName(issuer);
    view.validFrom = ShortDate(X509_get0_notBefore(x.get()));
    view.validTo = ShortDate(X509_get0_notAfter(x.get()));
    view.purposes = Purposes(x.get());
    view.hasKey = facts.hasKey;

    // `whole` keeps the line breaks for the pane and the text form; the table gets its lines
    // joined, so "a\n  b" becomes "a, b". The lines are taken before `whole` is moved away.
    auto row = [&view](std::string name, std::string whole) {
        std::vector<std::string> lines = LinesOf(whole);
        view.details.push_back({std::move(name), Join(lines, ", "), std::move(whole)});
    };
    // The certificate stores the version counted from zero: 2 means V3.
    row("版本", "V" + std::to_string(X509_get_version(x.get()) + 1));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
    row("序列号", Hex(ASN1_STRING_get0_data(serial), static_cast<size_t>(ASN1_STRING_length(serial)), " "));
    const int signature = X509_get_signature_nid(x.get());
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, x.get());
    const ASN1_OBJECT* signatureOid = nullptr;
    if (algorithm != nullptr) X509_ALGOR_get0(&signatureOid, nullptr, nullptr, algorithm);
    // An algorithm OpenSSL has no number for is shown by its dotted OID.
    row("签名算法", signature != NID_undef ? OBJ_nid2ln(signature) : OidText(signatureOid));
    row("颁发者", NameLine(issuer));
    row("有效期从", LongDate(X509_get0_notBefore(x.get())));
    row("到", LongDate(X509_get0_notAfter(x.get())));
    row("使用者", NameLine(subject));
    std::string keyWhole, keyParameters;
    PublicKeyText(x.get(), &keyWhole, &keyParameters);
    // Does not go through `row`, which would join the key's bytes into the table cell. front() is
    // there in each case, because PublicKeyText starts `whole` with the type and size.
    view.details.push_back({"公钥", LinesOf(keyWhole).front(), keyWhole});
    if (!keyParameters.empty()) row("公钥参数", keyParameters);
    for (int i = 0; i < X509_get_ext_count(x.get()); ++i) {
        X509_EXTENSION* ext = X509_get_ext(x.get(), i);
        row(ExtensionNameOf(X509_EXTENSION_get_object(ext)), ExtensionValue(ext));
    }
    // Both digests run over the bytes as received, signature included, and not over a new
    // encoding.
    row("SHA1 指纹", Thumbprint(facts.der, EVP_sha1()));
    row("SHA256 指纹", Thumbprint(facts.der, EVP_sha256()));

    // Without a chain nothing can be said about trust: the path is the certificate alone, and its
    // status also becomes the warning.
    if (!facts.chainBuilt || facts.path.empty()) {
        view.status = "无法验证此证书。";
        view.path.push_back({view.issuedTo, view.status});
    } else {
        // The facts hold the viewed certificate first and the top of the chain last; the view
        // wants the reverse. With three elements the indexes run 2, 1, 0, and counting `i` down to
        // 1 keeps the unsigned value from wrapping.
        for (size_t i = facts.path.size(); i > 0; --i) {
            const CertificatePathElement& e = facts.path[i - 1];
            X509Ptr element = Parse(e.der);
            // Only the last element held can be the root, and only if its subject and issuer names
            // are equal; the top of an incomplete chain does not pass.
            const bool root = i == facts.path.size() && element &&
                              X509_NAME_cmp(X509_get_subject_name(element.get()), X509_get_issuer_name(element.get())) == 0;
            view.path.push_back({element ? ShortName(X509_get_subject_name(element.get())) : std::string("?"),
                                 StatusText(e.errorStatus, element.get(), root)});
        }
        // A self-issued certificate alone in its path is its own root, so an untrusted root is
        // then worded as being about this certificate and not about its chain.
        const bool selfSigned = X509_NAME_cmp(subject, issuer) == 0 && facts.path.size() == 1;
        // Joins the errors of the chain as a whole with those of the viewed certificate, and
        // StatusText picks the gravest of both.
        view.status = StatusText(facts.chainStatus | facts.path.front().errorStatus, x.get(), selfSigned);
    }
    if (view.status != "该证书没有问题。") view.warning = view.status;
    return view;
}

}  // namespace detail

// Writes the same CertView as the dialog's tabs, in three sections. A certificate that does not
// parse gives an empty text.
std::string CertificateViewText(const CertificateFacts& facts) {
    const detail::CertView view = detail::BuildCertView(facts);
    if (!view.valid) return std::string();
    std::string text = "[常规]\n";
    text += "颁发给: " + view.issuedTo + "\n";
    text += "颁发者: " + view.issuedBy + "\n";
    text += "有效期从 " + view.validFrom + " 到 " + view.validTo + "\n";
    for (const std::string& p : view.purposes) text += "目的: " + p + "\n";
    if (view.hasKey) text += "您有一个与该证书对应的私钥\n";
    if (!view.warning.empty()) text += view.warning + "\n";
    text += "[详细信息]\n";
    for (const detail::CertViewRow& r : view.details) {
        // The first line follows the name after a space and further lines are indented by four. An
        // empty value leaves just the name and its colon.
        std::istringstream in(r.whole);
        std::string line;
        bool first = true;
        text += r.name + ":";
        while (std::getline(in, line)) {
            text += first ? " " + line : "\n    " + line;
            first = false;
        }
        text += "\n";
    }
    text += "[证书路径]\n";
    // Two more blanks per level show the nesting: the third element starts after four.
    for (size_t i = 0; i < view.path.size(); ++i)
        text += std::string(2 * i, ' ') + view.path[i].name + " (" + view.path[i].status + ")\n";
    text += "证书状态: " + view.status + "\n";
    return text;
}

std::string CertificateChoiceRow(const CertificateFacts& facts) {
    const detail::CertView view = detail::BuildCertView(facts);
    // Three tabs make four blank cells. The text is not empty, so ShowCertificateChoice does not
    // fall back to the item's own text.
    if (!view.valid) return "\t\t\t";
    return view.issuedTo + "\t" + view.issuedBy + "\t" + view.validTo + "\t" + Join(view.purposes, ", ");
}

// The order and number of these titles must match the cells of CertificateChoiceRow, since both
// are split at the tabs and matched by position.
std::string CertificateChoiceColumns() { return "颁发给\t颁发者\t截止日期\t用途"; }

}  // namespace vort::ui
