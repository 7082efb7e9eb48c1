// The scan of "MY" for certadmin. The tax number is read with its DER string header, bounded by
// the extension's bytes: a length past its end gives no number.
#include "certtools/certadmin/CertScan.h"

#include <cstdio>
#include <cstring>

#include "ExpiredCerts.h"
#include "PfxImport.h"

namespace certadmin {

namespace {

// Turns certificates of the user's "MY" store into CertEntry records that own their texts and
// bytes. ScanStore walks the store, drops certificates by issuer and by kind, and has MakeEntry
// copy what is kept, so entries stay usable after the store is closed. DateChinese and FileNameOf
// are plain string helpers that work without the store.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr size_t kOwnerMax = 259;

std::string NameText(const CERT_NAME_BLOB& name, DWORD flags, size_t max) {
    return pfxcore::CertNameText(name, flags, max);
}

// Starts after the first "CN=" and gives an empty string when there is none. "CN=A\r\nO=B" gives
// "A" with toLineEnd; without it "CN=A, O=B" gives "A, O=B".
std::string AfterCommonName(const std::string& text, bool toLineEnd) {
    const size_t at = text.find("CN=");
    if (at == std::string::npos) return {};
    std::string value = text.substr(at + 3);
    if (toLineEnd) value = value.substr(0, value.find_first_of("\r\n"));
    return value;
}

}  // namespace

CertEntry MakeEntry(PCCERT_CONTEXT cert) {
    CertEntry e;
    const CERT_INFO* info = cert->pCertInfo;
    const std::string subject =
        NameText(info->Subject,
                 CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_CRLF_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG,
                 1023);
    e.owner = AfterCommonName(subject, true).substr(0, kOwnerMax);
    e.issuer = AfterCommonName(NameText(info->Issuer, CERT_X500_NAME_STR, 511), false);
    // Stays zero when the certificate states no key usage, which makes it a signing one below.
    BYTE usage[2] = {};
    CertGetIntendedKeyUsage(kEncoding, const_cast<CERT_INFO*>(info), usage, sizeof usage);
    // Either encipherment bit decides: 0x20 or 0xA0 is encryption, while 0xC0, signature bits
    // alone, is signing.
    e.kind = (usage[0] & (CERT_KEY_ENCIPHERMENT_KEY_USAGE | CERT_DATA_ENCIPHERMENT_KEY_USAGE)) != 0 ? kEncryption : kSigning;
    e.validFrom = pfxcore::LocalDateText(info->NotBefore);
    e.validTo = pfxcore::LocalDateText(info->NotAfter);
    // Room for two digits, the space and the terminator. Stored bytes 01 0A come out as "0A 01 ",
    // with a trailing space.
    char hex[4];
    for (DWORD i = info->SerialNumber.cbData; i > 0; --i) {  // kept least significant byte first
        std::snprintf(hex, sizeof hex, "%02X ", info->SerialNumber.pbData[i - 1]);
        e.serialText += hex;
    }
    e.der.assign(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
    e.taxNumber = pfxcore::ExtensionText(cert, kTaxNumberOid, true);
    return e;
}

std::vector<CertEntry> ScanStore(int kind) {
    std::vector<CertEntry> out;
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    if (my == nullptr) return out;
    PCCERT_CONTEXT c = nullptr;
    // Each call releases the context passed to it, so a continue needs no release of its own.
    while ((c = CertEnumCertificatesInStore(my, c)) != nullptr) {
        const std::string issuer = NameText(c->pCertInfo->Issuer, CERT_X500_NAME_STR, 511);
        if (issuer.find("CN=VORT") == std::string::npos) continue;
        // Equal issuer and subject texts mean a self-issued certificate, which is not listed.
        if (issuer == NameText(c->pCertInfo->Subject, CERT_X500_NAME_STR, 511)) continue;
        CertEntry e = MakeEntry(c);
        if (e.kind != kind) continue;
        out.push_back(std::move(e));
        if (out.size() >= kMaxPerKind) {
            // Leaving early skips the enumeration call that would have released this context.
            CertFreeCertificateContext(c);
            break;
        }
    }
    CertCloseStore(my, 0);
    return out;
}

std::string DateChinese(const std::string& ymd) {
    const size_t a = ymd.find('-');
    // For "2016-08-05" a is 4 and b is 7. A missing first dash is carried into b, so one test
    // covers both.
    const size_t b = a == std::string::npos ? a : ymd.find('-', a + 1);
    if (b == std::string::npos) return ymd;
    return ymd.substr(0, a) + "年" + ymd.substr(a + 1, b - a - 1) + "月" + ymd.substr(b + 1) + "日";
}

std::string FileNameOf(const std::string& owner) {
    std::string out;
    for (char ch : owner) {
        // As a signed char, a UTF-8 byte above 0x7F would be negative and dropped as a control
        // character.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || std::strchr("\\/:*?\"<>|", ch) != nullptr) continue;
        out += ch;
    }
    // Tested after the loop, because removing characters can itself produce one of these: "./."
    // becomes "..".
    if (out == "." || out == "..") out.clear();
    return out;
}

}  // namespace certadmin
