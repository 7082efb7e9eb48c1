// Login and the certificate texts: the chosen certificates' records become the object's texts,
// its Base64 and PEM forms, and the identity numbers of the authority's private extensions.
#include "tokenapi/CUSBKeyInterface.h"

#include "tokenapi/CDlg_SelectCert.h"
#include "tokenapi/keyaccess/Base64.h"
#include "tokenapi/keyaccess/DebugLog.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// Turns the chosen certificates into the strings that the getters at the end hand out. Login picks
// the records through the dialog or a silent list load, copies their fields into m_SignCert and
// m_EncCert, encodes the signing certificate as Base64, and sends it through
// FormatConversionFunction and GetCertExternItem to fill m_csIdentity. SetMemberVariables fills
// part of the same members from a certificate file instead. The getters return pointers into these
// members, so a caller must copy a text before the next call that refills it.
#define TLOG(tag, ...) CKeyDebugLog::WriteLog1(tag, __LINE__, __VA_ARGS__)

namespace {

// The position in this table is the index into m_csIdentity, and the identity getters at the end
// of the file use fixed indexes. Reordering the entries would therefore make the getters return
// each other's numbers.
constexpr const char* kIdentityOids[6] = {"1.2.86.11.7.1",       "1.2.86.11.7.2", "1.2.156.10260.4.1.4",
                                          "1.2.156.10260.4.1.3", "1.2.86.11.7.5", "1.2.86.77.1"};
constexpr const char* kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr const char* kPemEnd = "-----END CERTIFICATE-----";

// One DER header at p (tag, length) within n bytes: its size and the content length, or false.
bool DerHeader(const BYTE* p, size_t n, size_t* headerLen, size_t* contentLen) {
    if (n < 2) return false;
    size_t len = p[1];
    size_t hl = 2;
    // A set high bit means the long form: the low seven bits count the length bytes that follow.
    // For 30 82 01 0A, k is 2, the length is 0x010A = 266 and the header takes 4 bytes.
    if (len & 0x80) {
        const size_t k = len & 0x7f;
        // A count of 0 is the indefinite form, which DER does not allow; more than 4 length bytes
        // is refused too. The check against n comes before the loop reads those bytes.
        if (k == 0 || k > 4 || n < 2 + k) return false;
        len = 0;
        for (size_t i = 0; i < k; ++i) len = (len << 8) | p[2 + i];
        hl = 2 + k;
    }
    // Written as a subtraction because n is at least hl here, so it cannot wrap, whereas adding a
    // huge len to hl could.
    if (len > n - hl) return false;
    *headerLen = hl;
    *contentLen = len;
    return true;
}

// The identity text of an extension value: the authority nests the text in elements whose first
// two headers have the same size; the element found after skipping the first header's size past
// the first header carries the text. Short or odd values give the empty text.
std::string IdentityText(const BYTE* v, size_t n) {
    // Example: 30 08 31 06 0C 04 "1234" gives h1 = 2, so the second header is read at offset 4 (0C
    // 04), h2 is 2, and the four bytes from offset 6 are the text "1234".
    size_t h1 = 0, c1 = 0, h2 = 0, c2 = 0;
    if (!DerHeader(v, n, &h1, &c1)) return "";
    if (2 * h1 > n || !DerHeader(v + 2 * h1, n - 2 * h1, &h2, &c2)) return "";
    // Going through c_str() ends the text at its first zero byte; the content is limited to 1023
    // bytes before that.
    return std::string(reinterpret_cast<const char*>(v + 2 * h1 + h2), std::min<size_t>(c2, 1023)).c_str();
}

// A DN part: the text after the first occurrence of the prefix up to the next ",".
std::string DnPart(const std::string& dn, const char* prefix) {
    // For "C=CN, OU=@123, O=Unit" the prefix "OU=" gives "@123", "OU=@" gives "123" and "O=" gives
    // "Unit", where the missing comma means the rest of the text. The result is cut at 255
    // characters.
    const size_t at = dn.find(prefix);
    if (at == std::string::npos) return "";
    const size_t from = at + strlen(prefix);
    const size_t comma = dn.find(',', from);
    return dn.substr(from, comma == std::string::npos ? std::string::npos : comma - from).substr(0, 255);
}

// DER bytes of a Base64 or PEM certificate text, sized from the text.
bool DecodeCert(const std::string& base64, std::vector<unsigned char>& der, int32_t* code) {
    // Base64 turns four characters into at most three bytes, so an area as long as the text is
    // enough. It is cut to the decoded length afterwards.
    der.assign(base64.size() + 4, 0);
    long len = 0;
    const int rv = Base64Decode(base64.c_str(), static_cast<long>(base64.size()), der.data(), &len);
    if (code) *code = rv;
    if (rv != 0) return false;
    der.resize(static_cast<size_t>(len));
    return true;
}

}  // namespace

// Returns 0, USBKEY_LOGIN_CANCELLED or the code of the step that failed. m_nKeyType is both input
// and output: it first selects which certificate list is loaded, and is then set again from the
// chosen certificate's algorithm. Texts copied before a failing step stay in the members.
int32_t CUSBKeyInterface::Login() {
    TLOG("Login", "%s", "Login");
    CDlg_SelectCert dlg(m_pSignCertContext, m_hP11Session, m_nSignCertCount, nullptr);
    // The serial number has to be in pSKFApi before the dialog receives that pointer and loads its
    // list.
    if (m_nKeyType == CERT_TYPE_SM2 && pSKFApi != nullptr) pSKFApi->m_csManagerKeySN = m_csMNGKeySN;
    dlg.SetSKFApi(pSKFApi);
    dlg.SetKeyType(m_nKeyType);
    int32_t rv = 0;
    if (m_bLoginOption) {
        const int r = dlg.DoModal();
        TLOG("Login", "DlgSelCert.DoModal() = %d", r);
        if (r == IDCANCEL) return USBKEY_LOGIN_CANCELLED;
    } else {
        TLOG("Login", "%s", "DlgSelCert.SM2_InitListData(false)");
        // Without the dialog the list is loaded directly, by key type, and a nonzero answer ends
        // the login before any certificate text is touched.
        rv = m_nKeyType == CERT_TYPE_SM2 ? static_cast<int32_t>(dlg.SM2_InitListData(false))
                                         : static_cast<int32_t>(dlg.RSA_InitListData(0));
        TLOG("Login", "DlgSelCert.SM2_InitListData(false) = %d", rv);
        if (rv != 0) return rv;
    }
    auto sign = std::make_unique<_tagCERT_OBJECT>();
    auto enc = std::make_unique<_tagCERT_OBJECT>();
    dlg.GetSignCertObject(sign.get());
    m_csCertCN = sign->szSubject;
    TLOG("Login", "m_csCertCN = %s", m_csCertCN.c_str());
    // The encryption certificate is requested by the signing certificate's common name, so the
    // signing record must be read first.
    dlg.GetEncCertObject(m_csCertCN.c_str(), enc.get());
    putCUSBKeyInterfaceMember(sign.get(), enc.get());

    // The serial number that the PKCS#11 members look for: the chosen signing certificate's.
    m_csCertSN = sign->szSN;

    // The record's length field is held between 0 and the size of its array, so a wrong value
    // cannot make the encoder read past pbDer.
    const int32_t signLen = std::max<int32_t>(0, std::min<int32_t>(sign->lDerLen, sizeof sign->pbDer));
    // Base64 needs four characters for every started group of three bytes. For 100 bytes that is
    // 136, and the area gets 133 + 8 = 141, which leaves room for a terminator.
    std::string base64(static_cast<size_t>(signLen) * 4 / 3 + 8, '\0');
    long outLen = 0;
    rv = Base64Encode(sign->pbDer, signLen, base64.data(), &outLen);
    TLOG("Login", "调用Base64Encode返回值 = %d", rv);
    if (rv != 0) return rv;
    base64.resize(static_cast<size_t>(outLen));
    // After Login this member holds bare Base64 without line breaks, despite its name; FormatCert
    // is what stores the PEM form in it. UnFormatCert accepts both.
    m_csSignCertPem = base64;
    std::string pem;
    FormatConversionFunction(m_csSignCertPem, pem);
    rv = GetCertExternItem(pem);
    TLOG("Login", "调用GetCertExternItem返回值 = %d", rv);
    if (rv != 0) return rv;
    m_csSignAlgo = sign->szSignAlgo;
    // This OID is the SM2 signature with SM3. Every other algorithm is treated as RSA from here
    // on.
    m_nKeyType = m_csSignAlgo == "1.2.156.10197.1.501" ? CERT_TYPE_SM2 : CERT_TYPE_RSA;
    // The encryption certificate's text and GetKeySN belong to the SM2 case; an RSA login leaves
    // m_csEncCertPem as it was. A failed encoding here becomes Login's result.
    if (m_nKeyType == CERT_TYPE_SM2) {
        const int32_t encLen = std::max<int32_t>(0, std::min<int32_t>(enc->lDerLen, sizeof enc->pbDer));
        std::string encText(static_cast<size_t>(encLen) * 4 / 3 + 8, '\0');
        rv = Base64Encode(enc->pbDer, encLen, encText.data(), &outLen);
        TLOG("Login", "调用Base64Encode返回值 = %d", rv);
        if (rv == 0) {
            encText.resize(static_cast<size_t>(outLen));
            m_csEncCertPem = encText;
            TLOG("Login", "m_csEncCertPem = %s", m_csEncCertPem.c_str());
            GetKeySN();
        }
    }
    return rv;
}

// Fills one set of texts, either m_SignCert or m_EncCert. kDN has to be stored before the parts,
// because dn refers to that very entry and the parts are cut from it.
void CUSBKeyInterface::FillCertTexts(std::string* t, const _tagCERT_OBJECT* r) {
    t[kCN] = r->szSubject;
    t[kDN] = r->szSubjectDN;
    const std::string& dn = t[kDN];
    t[kDN_C] = DnPart(dn, "C=");
    t[kDN_E] = DnPart(dn, "E=");
    t[kDN_L] = DnPart(dn, "L=");
    t[kDN_O] = DnPart(dn, "O=");
    t[kDN_OU] = DnPart(dn, "OU=");
    t[kDN_OUa] = DnPart(dn, "OU=@");
    t[kDN_OUi] = DnPart(dn, "OU=!");
    t[kDN_S] = DnPart(dn, "S=");
    t[kSN] = r->szSN;
    t[kIssuer] = r->szIssuer;
    t[kBegin] = r->szNotBefore;
    t[kEnd] = r->szNotAfter;
    t[kExtension].clear();
}

// A null record leaves its set of texts unchanged, so one certificate can be replaced without the
// other.
void CUSBKeyInterface::putCUSBKeyInterfaceMember(_tagCERT_OBJECT* pSignCert, _tagCERT_OBJECT* pEncCert) {
    TLOG("putCUSBKeyInterfaceMember", "%s", "putCUSBKeyInterfaceMember");
    if (pSignCert != nullptr) FillCertTexts(m_SignCert, pSignCert);
    if (pEncCert != nullptr) FillCertTexts(m_EncCert, pEncCert);
}

// Breaks the text into lines of 64: 100 characters become lines of 64 and 36, while 128 become
// exactly two. The body runs at least once, so an empty text gives one blank line between the
// markers. No line break follows the end marker.
void CUSBKeyInterface::FormatConversionFunction(std::string csCert, std::string& csPem) {
    TLOG("FormatConversionFunction", "csCert = %s", csCert.c_str());
    csPem.clear();
    csPem = std::string(kPemBegin) + "\r\n";
    size_t at = 0;
    do {
        csPem += csCert.substr(at, 64) + "\r\n";
        at += 64;
    } while (at < csCert.size());
    csPem += kPemEnd;
}

// The input must be bare Base64, since markers already in it are not removed before the new ones
// are added.
void CUSBKeyInterface::FormatCert(bool bIsSign, std::string csCert) {
    TLOG("FormatCert", "bIsSign=%d,csCert=%s", bIsSign ? 1 : 0, csCert.c_str());
    std::string pem;
    FormatConversionFunction(csCert, pem);
    (bIsSign ? m_csSignCertPem : m_csEncCertPem) = pem;
}

// The input is taken by value, so clearing csBase64 first does no harm even when the caller passes
// the same string for both.
void CUSBKeyInterface::UnFormatCert(std::string csCert, std::string& csBase64) {
    TLOG("UnFormatCert", "csCert=%s", csCert.c_str());
    csBase64.clear();
    if (csCert.find(kPemBegin) != std::string::npos) {
        const size_t b = strlen(kPemBegin), e = strlen(kPemEnd);
        // The markers are cut by length, 27 characters in front and 25 at the back, so the text
        // has to start with the begin marker and stop right after the end marker, as
        // FormatConversionFunction builds it.
        csCert = csCert.size() > b + e ? csCert.substr(b, csCert.size() - b - e) : std::string();
    }
    for (char c : csCert)
        if (c != '\r' && c != '\n') csBase64 += c;
}

void CUSBKeyInterface::PermuteChar(char* a, char* b) {
    const char t = *a;
    *a = *b;
    *b = t;
}

// The caller provides 2 * cbData + 1 characters. Windows keeps the serial number with its lowest
// byte first, so the bytes 01 02 0A are written as "01020a" and turned into "0a0201". P11_FindCert
// compares against this lower-case form.
void CUSBKeyInterface::GetCertSN(char* pszSN, const CERT_CONTEXT* pContext) {
    const CRYPT_INTEGER_BLOB& sn = pContext->pCertInfo->SerialNumber;
    std::string text;
    for (DWORD i = 0; i < sn.cbData; ++i) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", sn.pbData[i]);
        text += hex;
    }
    // Reverse the two-digit groups: the most significant byte first.
    const size_t groups = text.size() / 2;
    // Both digits of a group move together, which keeps their order within the byte. With an odd
    // number of groups the middle one stays in place.
    for (size_t i = 0; i < groups / 2; ++i) {
        PermuteChar(&text[2 * i], &text[2 * (groups - 1 - i)]);
        PermuteChar(&text[2 * i + 1], &text[2 * (groups - 1 - i) + 1]);
    }
    memcpy(pszSN, text.c_str(), text.size() + 1);
}

// The extension found points into ctx, which the caller owns and frees after this returns. An
// extension that the certificate lacks leaves its m_csIdentity entry as it was.
void CUSBKeyInterface::ReadIdentityNumbers(PCCERT_CONTEXT ctx) {
    for (int i = 0; i < 6; ++i) {
        PCERT_EXTENSION ext =
            CertFindExtension(kIdentityOids[i], ctx->pCertInfo->cExtension, ctx->pCertInfo->rgExtension);
        if (ext == nullptr) continue;
        m_csIdentity[i] = IdentityText(ext->Value.pbData, ext->Value.cbData);
        TLOG("Login", "调用GetCertExternItem%d", i + 1);
    }
}

// An empty argument means the certificate in m_csSignCertPem. Returns the decoder's code for bad
// Base64, -1 when the bytes are no certificate, and 0 otherwise, even if none of the extensions is
// present.
int32_t CUSBKeyInterface::GetCertExternItem(std::string csCert) {
    std::string base64;
    UnFormatCert(csCert.empty() ? m_csSignCertPem : csCert, base64);
    std::vector<unsigned char> der;
    int32_t code = 0;
    if (!DecodeCert(base64, der, &code)) return code;
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                      static_cast<DWORD>(der.size()));
    if (ctx == nullptr) return -1;
    ReadIdentityNumbers(ctx);
    CertFreeCertificateContext(ctx);
    return 0;
}

int32_t CUSBKeyInterface::GetCertExternItemX(const char*) { return -1; }

// The result points to m_csExtensionByID and lasts until the next call. plStatus is written only
// on failure, with -1, so a caller must set it beforehand to tell an answer apart. A null or empty
// certificate means the stored signing certificate.
const char* CUSBKeyInterface::GetCertExtensionByID(const char* pszCert, const char* pszOID, int32_t* plStatus) {
    std::string base64;
    UnFormatCert(pszCert == nullptr || *pszCert == 0 ? m_csSignCertPem : pszCert, base64);
    std::vector<unsigned char> der;
    m_csExtensionByID.clear();
    bool found = false;
    if (DecodeCert(base64, der, nullptr)) {
        PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                          static_cast<DWORD>(der.size()));
        if (ctx != nullptr) {
            PCERT_EXTENSION ext = pszOID != nullptr ? CertFindExtension(pszOID, ctx->pCertInfo->cExtension,
                                                                        ctx->pCertInfo->rgExtension)
                                                    : nullptr;
            // Skips a two-byte header of tag and length: the value 0C 03 "abc" gives "abc". The
            // text is copied before the context that holds the extension is freed.
            if (ext != nullptr && ext->Value.cbData > 2) {
                m_csExtensionByID = std::string(reinterpret_cast<const char*>(ext->Value.pbData + 2),
                                                std::min<size_t>(ext->Value.cbData - 2, 1023))
                                        .c_str();
                TLOG("GetCertExtensionByID", "GetCertExtensionByID=%s", m_csExtensionByID.c_str());
                found = true;
            }
            CertFreeCertificateContext(ctx);
        }
    }
    if (!found && plStatus != nullptr) *plStatus = -1;
    return m_csExtensionByID.c_str();
}

// Replaces only the serial number, common name and subject of m_SignCert, plus the identity
// numbers; the other texts and m_csSignCertPem keep their values. A missing file, bad Base64 or an
// unreadable certificate ends it without a change and without a report.
void CUSBKeyInterface::SetMemberVariables(const char* pszPath) {
    TLOG("SetMemberVariables", "path=%s", pszPath ? pszPath : "");
    FILE* f = pszPath != nullptr ? fopen(pszPath, "rb") : nullptr;
    if (f == nullptr) return;
    std::string text(8096, '\0');
    // At most 8096 bytes are read, and the string is cut to what the file really gave.
    text.resize(fread(text.data(), 1, text.size(), f));
    fclose(f);
    std::string base64;
    UnFormatCert(text, base64);
    std::vector<unsigned char> der;
    if (!DecodeCert(base64, der, nullptr)) return;
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (ctx == nullptr) return;
    std::vector<char> sn(ctx->pCertInfo->SerialNumber.cbData * 2 + 1);
    GetCertSN(sn.data(), ctx);
    m_SignCert[kSN] = sn.data();
    char cn[512] = {};
    CertGetNameStringA(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, cn, sizeof cn);
    m_SignCert[kCN] = cn;
    // The first call, without a buffer, returns the needed size including the terminator; the
    // second fills it. Both must use the same format flags or the size would not fit. Assigning
    // through c_str() then drops the terminator.
    std::string dn(CertNameToStrA(X509_ASN_ENCODING, &ctx->pCertInfo->Subject, 0x12000003, nullptr, 0), '\0');
    CertNameToStrA(X509_ASN_ENCODING, &ctx->pCertInfo->Subject, 0x12000003, dn.data(), static_cast<DWORD>(dn.size()));
    m_SignCert[kDN] = dn.c_str();
    if (!m_SignCert[kDN].empty()) ReadIdentityNumbers(ctx);
    CertFreeCertificateContext(ctx);
}

// GetSignCert and GetEncCert return whichever form is stored: bare Base64 after Login, PEM after
// FormatCert.
#define TEXT_GETTER(name, expr) \
    const char* CUSBKeyInterface::name() { return (expr).c_str(); }
TEXT_GETTER(GetSignAlgo, m_csSignAlgo)
TEXT_GETTER(GetSignCert, m_csSignCertPem)
TEXT_GETTER(GetEncCert, m_csEncCertPem)
TEXT_GETTER(GetCertCN, m_csCertCN)
TEXT_GETTER(GetCertSN, m_csCertSN)
TEXT_GETTER(GetSignCertCN, m_SignCert[kCN])
TEXT_GETTER(GetSignCertDN, m_SignCert[kDN])
TEXT_GETTER(GetSignCertDN_C, m_SignCert[kDN_C])
TEXT_GETTER(GetSignCertDN_E, m_SignCert[kDN_E])
TEXT_GETTER(GetSignCertDN_L, m_SignCert[kDN_L])
TEXT_GETTER(GetSignCertDN_O, m_SignCert[kDN_O])
TEXT_GETTER(GetSignCertDN_OU, m_SignCert[kDN_OU])
TEXT_GETTER(GetSignCertDN_OUa, m_SignCert[kDN_OUa])
TEXT_GETTER(GetSignCertDN_OUi, m_SignCert[kDN_OUi])
TEXT_GETTER(GetSignCertDN_S, m_SignCert[kDN_S])
TEXT_GETTER(GetSignCertSN, m_SignCert[kSN])
TEXT_GETTER(GetSignCertIssuer, m_SignCert[kIssuer])
TEXT_GETTER(GetSignCertBeginValidityTime, m_SignCert[kBegin])
TEXT_GETTER(GetSignCertEndValidityTime, m_SignCert[kEnd])
TEXT_GETTER(GetSignCertExtension, m_SignCert[kExtension])
TEXT_GETTER(GetEncCertCN, m_EncCert[kCN])
TEXT_GETTER(GetEncCertDN, m_EncCert[kDN])
TEXT_GETTER(GetEncCertDN_C, m_EncCert[kDN_C])
TEXT_GETTER(GetEncCertDN_E, m_EncCert[kDN_E])
TEXT_GETTER(GetEncCertDN_L, m_EncCert[kDN_L])
TEXT_GETTER(GetEncCertDN_O, m_EncCert[kDN_O])
TEXT_GETTER(GetEncCertDN_OU, m_EncCert[kDN_OU])
TEXT_GETTER(GetEncCertDN_OUa, m_EncCert[kDN_OUa])
TEXT_GETTER(GetEncCertDN_OUi, m_EncCert[kDN_OUi])
TEXT_GETTER(GetEncCertDN_S, m_EncCert[kDN_S])
TEXT_GETTER(GetEncCertSN, m_EncCert[kSN])
TEXT_GETTER(GetEncCertIssuer, m_EncCert[kIssuer])
TEXT_GETTER(GetEncCertBeginValidityTime, m_EncCert[kBegin])
TEXT_GETTER(GetEncCertEndValidityTime, m_EncCert[kEnd])
TEXT_GETTER(GetEncCertExtension, m_EncCert[kExtension])
TEXT_GETTER(GetSFZNum, m_csIdentity[0])
TEXT_GETTER(GetSHBXNum, m_csIdentity[1])
TEXT_GETTER(GetZZJGNum, m_csIdentity[2])
TEXT_GETTER(GetGSZCNum, m_csIdentity[3])
TEXT_GETTER(GetGSNum, m_csIdentity[4])
TEXT_GETTER(GetDSNum, m_csIdentity[5])
