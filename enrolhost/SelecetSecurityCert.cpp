// Dialog 202, the choice of a store certificate and signing with it (see the header).
#include "enrolhost/SelecetSecurityCert.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <memory>
#include <new>

#include "enrolhost/CertValidity.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/EnrollUtil.h"

namespace {

// Fills a list with the store certificates that pass the filters, finds the chosen one again by
// its text, and signs with it. The rows hold only text, as OnInitDialog closes the store once
// Listed has judged each certificate. OnOK therefore rebuilds the row text and FindSelectedCert
// searches the store anew, leaving the match in m_pCertificate. SignData uses that member, so it
// needs a successful FindSelectedCert before it.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Comparison ignoring the case of the Latin letters, as the class library's text does.
bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    // Only A to Z are folded: "CN=Ab" equals "cn=aB", while accented or Greek capitals stay
    // different from their small forms. Folding keeps the length, so texts of unequal size can be
    // rejected first.
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Opens the store afresh for each use. The caller owns the handle and has to close it, and must
// cope with null.
HCERTSTORE OpenMyStore() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0,
                         CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY");
}

void ErrorBox(const char* text) { MessageBoxA(nullptr, text, "错误", MB_OK | MB_ICONERROR); }

// The chosen row and the store certificates are both put into words here, so that their texts can
// be compared as a whole. A change of labels or order then affects both sides alike.
std::u16string RowText(const std::u16string& issuer, const std::u16string& subject, const std::u16string& serial) {
    return u"签发者:" + issuer + u" 主题:" + subject + u" 序列号:" + serial;
}

}  // namespace

// The object owns m_pCertificate from here to the destructor, which is why the class cannot be
// copied.
CSelecetSecurityCert::CSelecetSecurityCert()
    : CListDialog(kSelecetSecurityCert, IDD), m_pCertificate(new enrolhost::CCertificate) {}

CSelecetSecurityCert::~CSelecetSecurityCert() {
    enrolhost::CRowImageList::Delete();
    delete m_pCertificate;
}

// "CN=A,O=B" becomes "CN=A, O=B", to be compared whole with the issuer text in Listed. The input
// should have no blank after its commas, since "CN=A, O=B" would get two.
void CSelecetSecurityCert::SetIssuerFilter(const std::u16string& dn) {
    m_strIssuerDN.clear();
    for (char16_t c : dn) {
        if (c == u',')
            m_strIssuerDN += u", ";
        else
            m_strIssuerDN += c;
    }
}

BOOL CSelecetSecurityCert::OnInitDialog() {
    InitCertChoice();
    m_listCert.SetExtendedStyle(enrolhost::LVS_EX_FULLROWSELECT);
    // The column numbers are a contract: OnOK reads 1, 2 and 4 and OnViewCert reads 4, so moving a
    // column means changing those methods too.
    m_listCert.InsertColumn(0, u"序号", 0);
    m_listCert.InsertColumn(1, u"主题", 183);
    m_listCert.InsertColumn(2, u"签发者", 135);
    m_listCert.InsertColumn(3, u"生效日期", 135);
    m_listCert.InsertColumn(4, u"序列号", 50);
    if (auto images = enrolhost::CRowImageList::Create()) m_listCert.SetImageList(std::move(images));

    HCERTSTORE store = OpenMyStore();
    // Without a store the dialog still opens, with an empty list.
    if (store == nullptr) return TRUE;
    PCCERT_CONTEXT context = nullptr;
    // Each call frees the context passed in, so skipping a certificate with continue leaks
    // nothing, and after the last one there is nothing left to free.
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        enrolhost::CCertificate cert(context);
        std::u16string texts[4];
        if (!Listed(cert, texts)) continue;
        // Numbers count the rows and not the certificates: if the second of three is filtered out,
        // the third gets number 1.
        const int n = m_listCert.GetItemCount();
        char number[16];
        std::snprintf(number, sizeof number, "%d", n);
        const int row = m_listCert.InsertItem(n, enrolhost::WideText(number));
        m_listCert.SetItemData(row, static_cast<DWORD_PTR>(n));
        // Column 0 holds the number, so texts[0], the subject, goes to column 1 and texts[3], the
        // serial number, to column 4.
        for (int c = 0; c < 4; ++c) m_listCert.SetItemText(row, c + 1, texts[c]);
    }
    CertCloseStore(store, 0);
    return TRUE;
}

bool CSelecetSecurityCert::Listed(enrolhost::CCertificate& cert, std::u16string texts[4]) {
    // A certificate whose name text comes out empty is left out; the ones after it still count.
    const std::u16string issuer = cert.GetIssuerDN(1);
    if (issuer.empty()) return false;
    if (!m_strIssuerDN.empty() && !EqualNoCase(issuer, m_strIssuerDN)) return false;

    // In the low byte 0x80 is digital signature, 0x40 non-repudiation, 0x20 key encipherment and
    // 0x10 data encipherment. A value of 0xF0 thus counts as both signing and encryption.
    const unsigned usage = cert.GetKeyUsage() & 0xFF;
    const bool signing = (usage & 0xC0) != 0, encryption = (usage & 0x30) != 0;
    if (m_bFilterByCertType) {
        if (m_nCertType == 1 && !signing) return false;
        // Without the type filter, the branch below drops only certificates meant purely for
        // encryption: 0x30 goes, while 0xF0 and 0, no usage given, stay.
        if (m_nCertType == 2 && !encryption) return false;
    } else if (encryption && !signing) {
        return false;
    }

    // Compared exactly, unlike the issuer. A certificate without a provider name passes only when
    // this filter is empty. FindSelectedCert overwrites the member with the chosen CSP, so it must
    // be set again before the dialog is reused.
    if (!m_strCSPName.empty()) {
        const char16_t* provider = cert.GetKeyProviderName();
        if (provider == nullptr || *provider == 0 || m_strCSPName != provider) return false;
    }

    const std::u16string subject = cert.GetSubjectDN(1);
    if (subject.empty()) return false;

    PCCERT_CONTEXT context = cert.GetContext();
    const CTime notAfter = enrolhost::CertFieldsAsLocalTime(context->pCertInfo->NotAfter);
    CTime at;
    // Both date filters look at the expiry and count whole hours. With a start of 1 May 00:00,
    // expiry on 30 April at 23:30 is 0 hours before and stays, while 22:30 is 1 hour before and is
    // left out. A date that FilterDateAt rejects filters nothing.
    if (!m_strStartDate.empty() && enrolhost::FilterDateAt(m_strStartDate, 0, 0, 0, at) &&
        (at - notAfter).GetTotalHours() > 0)
        return false;
    // The end day counts in full, up to 23:59:59. An expiry at 00:30 the next day is still within
    // the hour and stays; one at 01:30 is left out.
    if (!m_strEndDate.empty() && enrolhost::FilterDateAt(m_strEndDate, 23, 59, 59, at) &&
        (at - notAfter).GetTotalHours() < 0)
        return false;

    texts[0] = subject;
    texts[1] = issuer;
    texts[2] = enrolhost::CertValidityText(context);
    texts[3] = cert.GetSerialNumberText(0);
    return true;
}

void CSelecetSecurityCert::OnOK() {
    const int row = m_listCert.GetSelectionMark();
    // A negative mark means no row is chosen; the dialog stays open for another try.
    if (row < 0) {
        ErrorBox("请选择签名证书");
        return;
    }
    // RowText takes the issuer first, while the list shows the subject first, hence column 2
    // before column 1.
    const std::u16string text =
        RowText(m_listCert.GetItemText(row, 2), m_listCert.GetItemText(row, 1), m_listCert.GetItemText(row, 4));
    if (FindSelectedCert(text) != 0) {
        ErrorBox("设置签名证书出错");
        // A certificate that is no longer found closes the dialog as cancelled, so callers must
        // read the out members only after IDOK.
        EndDialog(IDCANCEL);
        return;
    }
    EndDialog(IDOK);
}

uint32_t CSelecetSecurityCert::FindSelectedCert(const std::u16string& rowText) {
    HCERTSTORE store = OpenMyStore();
    if (store == nullptr) return 1;
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        // Attached before the comparison, so after a result of 4 the member no longer holds an
        // earlier choice.
        m_pCertificate->Attach(context);
        const std::u16string text = RowText(m_pCertificate->GetIssuerDN(1), m_pCertificate->GetSubjectDN(1),
                                            m_pCertificate->GetSerialNumberText(0));
        if (!EqualNoCase(text, rowText)) continue;
        DWORD property = 0;
        while ((property = CertEnumCertificateContextProperties(context, property)) != 0) {
            if (property != CERT_KEY_PROV_INFO_PROP_ID) continue;
            DWORD size = 0;
            // Asks for the size first, then fills a buffer of that size. The structure's name
            // pointers lead into the same buffer, so both names are copied into members before
            // info is released.
            if (!CertGetCertificateContextProperty(context, property, nullptr, &size) || size == 0) continue;
            std::unique_ptr<BYTE[]> info(new (std::nothrow) BYTE[size]);
            if (!info || !CertGetCertificateContextProperty(context, property, info.get(), &size)) continue;
            const auto* prov = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info.get());
            m_strCSPName = prov->pwszProvName ? prov->pwszProvName : u"";
            m_strContainerName = prov->pwszContainerName ? prov->pwszContainerName : u"";
            enrolhost::CBase64Coder coder;
            const char16_t* base64 = coder.Encode(context->pbCertEncoded, context->cbCertEncoded);
            m_strCertBase64 = base64 ? base64 : u"";
        }
        // Leaving in the middle of the enumeration means no further call will free this context,
        // so it is freed here, before its store is closed.
        CertFreeCertificateContext(context);
        CertCloseStore(store, 0);
        return 0;
    }
    CertCloseStore(store, 0);
    return 4;
}

void CSelecetSecurityCert::OnViewCert() {
    const int row = m_listCert.GetSelectionMark();
    if (row < 0) {
        ErrorBox("请选择签名证书");
        return;
    }
    const std::u16string serial = m_listCert.GetItemText(row, 4);
    HCERTSTORE store = OpenMyStore();
    if (store == nullptr) return;
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        enrolhost::CCertificate cert(context);
        // Leaving by break keeps context non-null, while running to the end leaves it null. The
        // test below tells a match from none by that alone.
        if (EqualNoCase(cert.GetSerialNumberText(0), serial)) break;
    }
    if (context != nullptr) {
        // The context is freed only after the view returns, as the loop no longer does it.
        ViewCertificate(context);
        CertFreeCertificateContext(context);
    } else {
        ErrorBox("没有匹配的证书");
    }
    CertCloseStore(store, 0);
}

void CSelecetSecurityCert::OnCommand(int id) {
    if (id == enrolhost::kCertViewButton) OnViewCert();
}

uint32_t CSelecetSecurityCert::SignData(const std::u16string& text, std::u16string& signature, std::u16string& error) {
    // Must live until the last signing call, because parts points into its buffer and does not
    // copy it.
    const std::string bytes = enrolhost::AnsiText(text);
    const BYTE* parts[1] = {reinterpret_cast<const BYTE*>(bytes.data())};
    DWORD sizes[1] = {static_cast<DWORD>(bytes.size())};
    PCCERT_CONTEXT signer = m_pCertificate->GetContext();
    // The braces set every field to zero, so the optional parts not named below, such as extra
    // attributes and CRLs, are absent.
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kEncoding;
    para.pSigningCert = signer;
    para.HashAlgorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_MD5);
    para.pvHashAuxInfo = nullptr;
    // Puts the signer's own certificate into the message, so a recipient can find it there.
    para.cMsgCert = 1;
    para.rgpMsgCert = &signer;
    para.dwFlags = 0;
    para.dwInnerContentType = 0;
    DWORD size = 0;
    // This call has no output buffer and only asks for the size. FALSE means the signature is not
    // detached, so the text travels inside the message.
    if (!CryptSignMessage(&para, FALSE, 1, parts, sizes, nullptr, &size)) {
        error = u"所选的签名证书不含合法的私钥";
        return 1;
    }
    std::unique_ptr<BYTE[]> blob(new (std::nothrow) BYTE[size]);
    if (!blob) {
        error = u"申请内存失败";
        return 3;
    }
    if (!CryptSignMessage(&para, FALSE, 1, parts, sizes, blob.get(), &size)) {
        char code[32];
        std::snprintf(code, sizeof code, "(%lu)", static_cast<unsigned long>(GetLastError()));
        error = u"签名操作(2)失败" + enrolhost::WideText(code);
        return 2;
    }
    enrolhost::CBase64Coder coder;
    // The size comes from the second call, which sets it to the bytes really written. The first
    // call's value may be larger, so the allocated length must not be encoded instead.
    const char16_t* base64 = coder.Encode(blob.get(), size);
    signature = base64 ? base64 : u"";
    return 0;
}
