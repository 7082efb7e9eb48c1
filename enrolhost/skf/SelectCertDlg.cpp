// Dialog 205, the choice of a certificate found on the keys (see the header).
#include "enrolhost/skf/SelectCertDlg.h"

#include <windows.h>
#include <wincrypt.h>

#include "enrolhost/CertValidity.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/skf/SKF_HandlerImp.h"

namespace {

constexpr int kRefreshButton = 205;

}  // namespace

CSelectCertDlg::CSelectCertDlg() : CListDialog(kSelectCert, IDD) {}

BOOL CSelectCertDlg::OnInitDialog() {
    InitCertChoice();
    FillCertList();
    std::string combo;
    // The tab goes in only once combo has text, so "A" and "B" give "A\tB" with none in front. The
    // names are in the code page and pass through wide text to become UTF-8.
    for (const std::string& name : m_KeyTypeNames) combo += (combo.empty() ? "" : "\t") + enrolhost::Utf8Text(enrolhost::WideText(name));
    SetField("combo", combo);
    return TRUE;
}

void CSelectCertDlg::FillCertList() {
    using enrolhost::WideText;
    m_listCert.SetExtendedStyle(enrolhost::LVS_EX_FULLROWSELECT | enrolhost::LVS_EX_HEADERDRAGDROP);
    const struct {
        const char16_t* title;
        int width;
    } columns[] = {{u"序号", 10},    {u"证书类型", 60}, {u"主题", 135},     {u"签发者", 135},  {u"生效日期", 50},
                   {u"序列号", 50},  {u"应用名称", 50}, {u"容器名称", 50}, {u"Key类型", 50}};
    // The order of the columns is a contract: FindSelectedCert reads serial, application,
    // container and key name back from columns 5 to 8. Moving a column means changing those
    // numbers as well.
    for (int c = 0; c < static_cast<int>(std::size(columns)); ++c) m_listCert.InsertColumn(c, columns[c].title, columns[c].width);
    // The columns are already there, so without a list the dialog shows an empty table.
    if (m_pCertList == nullptr) return;
    // Counts shown rows only. It is raised at the end of the loop body, after all the skips, so
    // the numbers run 1, 2, 3 without gaps.
    int n = 1;
    for (SKFCertEntry& entry : *m_pCertList) {
        for (SKFContainerCerts& container : entry.Containers) {
            for (int kind = 0; kind < 2; ++kind) {
                // Kind 0 is the signing and kind 1 the encryption certificate, while m_nCertKind
                // counts from 1. With m_nCertKind = 2 the signing pass is skipped, with 1 the
                // encryption pass, and with 0 both run.
                if ((kind == 0 && m_nCertKind == 2) || (kind == 1 && m_nCertKind == 1)) continue;
                enrolhost::CCertificate& cert = kind == 0 ? container.SignCert : container.EncCert;
                if (!cert.IsLoaded()) continue;
                const std::u16string subject = cert.GetSubjectDN(1);
                const std::u16string issuer = cert.GetIssuerDN(1);
                const std::u16string serial = cert.GetSerialNumberText(0);
                const std::u16string validity = enrolhost::CertValidityText(cert.GetContext());
                // An exact text comparison, so m_strRootDN must be written in the same form that
                // GetIssuerDN(1) gives.
                if (!m_strRootDN.empty() && issuer != m_strRootDN) continue;
                const std::u16string number = WideText(std::to_string(n));
                const int row = m_listCert.InsertItem(m_listCert.GetItemCount(), number);
                m_listCert.SetItemData(row, static_cast<DWORD_PTR>(n));
                const std::u16string texts[] = {kind == 0 ? u"签名证书" : u"加密证书",
                                                subject,
                                                issuer,
                                                validity,
                                                serial,
                                                WideText(entry.strApplicationName),
                                                WideText(container.strContainerName),
                                                WideText(entry.strKeyName)};
                // Column 0 already holds the number, so texts[c] goes to column c + 1; the serial,
                // texts[4], lands in column 5.
                for (int c = 0; c < 8; ++c) m_listCert.SetItemText(row, c + 1, texts[c]);
                ++n;
            }
        }
    }
}

// Works back from the texts of the marked row to the list entry, not from the row's position, and
// leaves the result in m_nSelIndex and m_Cert for OnOK and OnViewCert.
void CSelectCertDlg::FindSelectedCert() {
    const int row = m_listCert.GetSelectionMark();
    if (row < 0 || m_pCertList == nullptr) return;
    // The list keeps its names in the code page, so the wide cell texts are converted back before
    // they are compared.
    const std::string serial = enrolhost::AnsiText(m_listCert.GetItemText(row, 5));
    const std::string application = enrolhost::AnsiText(m_listCert.GetItemText(row, 6));
    const std::string container = enrolhost::AnsiText(m_listCert.GetItemText(row, 7));
    const std::string key = enrolhost::AnsiText(m_listCert.GetItemText(row, 8));
    for (size_t e = 0; e < m_pCertList->size(); ++e) {
        SKFCertEntry& entry = (*m_pCertList)[e];
        if (entry.strApplicationName != application || entry.strKeyName != key) continue;
        for (size_t c = 0; c < entry.Containers.size(); ++c) {
            SKFContainerCerts& certs = entry.Containers[c];
            if (certs.strContainerName != container) continue;
            for (int kind = 0; kind < 2; ++kind) {
                enrolhost::CCertificate& cert = kind == 0 ? certs.SignCert : certs.EncCert;
                if (!cert.IsLoaded() || enrolhost::AnsiText(cert.GetSerialNumberText(0)) != serial) continue;
                // The indexes count from 0 within m_pCertList: the encryption certificate of the
                // third container in the first entry gives {0, 2, 1}.
                m_nSelIndex[0] = static_cast<int32_t>(e);
                m_nSelIndex[1] = static_cast<int32_t>(c);
                m_nSelIndex[2] = kind;
                if (cert.GetContext() != nullptr)
                    m_Cert.Attach(cert.GetContext());
                else
                    m_Cert.Free();
            }
        }
    }
}

// Without a marked row the dialog stays open for another try. With one it closes in either case:
// IDOK if a certificate is loaded after the lookup, else IDCANCEL, on which RunSelectCertDialog
// hands nothing out.
void CSelectCertDlg::OnOK() {
    if (m_listCert.GetSelectionMark() < 0) {
        MessageBoxA(nullptr, "请选择签名证书", "错误", MB_OK | MB_ICONERROR);
        return;
    }
    FindSelectedCert();
    if (m_Cert.IsLoaded()) {
        EndDialog(IDOK);
        return;
    }
    MessageBoxA(nullptr, "设置签名证书出错", "错误", MB_OK | MB_ICONERROR);
    EndDialog(IDCANCEL);
}

// Uses the same lookup as OnOK and so sets the out members too, but never closes the dialog, not
// even when no certificate is found.
void CSelectCertDlg::OnViewCert() {
    if (m_listCert.GetSelectionMark() < 0) {
        MessageBoxA(nullptr, "请选择签名证书", "错误", MB_OK | MB_ICONERROR);
        return;
    }
    FindSelectedCert();
    if (!m_Cert.IsLoaded()) {
        MessageBoxA(nullptr, "没有匹配的证书", "错误", MB_OK | MB_ICONERROR);
        return;
    }
    ViewCertificate(m_Cert.GetContext());
}

void CSelectCertDlg::OnRefresh() {}

void CSelectCertDlg::OnCommand(int id) {
    if (id == enrolhost::kCertViewButton)
        OnViewCert();
    else if (id == kRefreshButton)
        OnRefresh();
}
