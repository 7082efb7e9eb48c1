// Dialog 202: the choice of a certificate of the current user's "MY" store whose key lives in a
// CSP, filtered by issuer, CSP, key usage and expiry; OK takes the chosen certificate's CSP name,
// key container and Base64, and SignData then signs with it (PKCS#7 signed data, MD5, content
// included). "查看证书" shows the marked certificate in the system's certificate view. Shown
// through the UI service as the dialog kind kSelecetSecurityCert (ListDialog.h; scripted in
// tests), always on top.
//
// Use: construct, set the in members (or SetIssuerFilter), DoModal(); on IDOK read
// m_strCSPName, m_strContainerName and m_strCertBase64, and call SignData when needed.
#pragma once

#include <cstdint>
#include <string>

#include "enrolhost/Certificate.h"
#include "enrolhost/ListDialog.h"
#include "enrolhost/SortListCtrl.h"

// Dialog kind of the UI service: caption "请选择证书", fields "resource" = "202", the buttons
// "1=确定", "2=取消", "203=查看证书" and "topmost" = "1"; rows "序号" (hidden, 0 pixels, showing
// the row icon of bitmap 203: field "smallicon"), "主题", "签发者", "生效日期", "序列号".
inline constexpr const char* kSelecetSecurityCert = "SelecetSecurityCert";

class CSelecetSecurityCert : public enrolhost::CListDialog {
public:
    enum { IDD = 202 };
    CSelecetSecurityCert();
    ~CSelecetSecurityCert() override;
    CSelecetSecurityCert(const CSelecetSecurityCert&) = delete;
    CSelecetSecurityCert& operator=(const CSelecetSecurityCert&) = delete;

    // m_strIssuerDN := dn with every "," written ", ".
    void SetIssuerFilter(const std::u16string& dn);
    const std::u16string& GetCSPName() const { return m_strCSPName; }
    // Signs the text (in the system code page, no terminator) with the chosen certificate: 0 and
    // the Base64 of the PKCS#7 signed data; 1 the certificate has no usable key, 2 signing failed,
    // 3 out of memory, each with its error text.
    uint32_t SignData(const std::u16string& text, std::u16string& signature, std::u16string& error);

    // 0 when the row text ("签发者:<issuer> 主题:<subject> 序列号:<serial>") names a certificate of
    // "MY" (it is then in m_pCertificate, with its CSP, container and Base64 taken), 1 when the
    // store cannot be opened, 4 when none matches.
    uint32_t FindSelectedCert(const std::u16string& rowText);
    void OnViewCert();

    enrolhost::CCertificate* m_pCertificate;
    enrolhost::CSortListCtrl m_listCert;
    int m_nCertType = 0;                // 1 signing, 2 encryption (with m_bFilterByCertType)
    bool m_bFilterByCertType = false;   // else the default key-usage rule
    std::u16string m_strCSPName;        // in: CSP filter (empty = none); out: the chosen one's CSP
    std::u16string m_strContainerName;  // out
    std::u16string m_strStartDate;      // in: "year:month:day" (empty = none)
    std::u16string m_strEndDate;        // in: "year:month:day" (empty = none)
    std::u16string m_strCertBase64;     // out
    std::u16string m_strIssuerDN;       // in: issuer filter, compared ignoring case (empty = none)

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCommand(int id) override;
    enrolhost::CSortListCtrl& List() override { return m_listCert; }

private:
    // Whether the store certificate passes the filters; its row texts when it does.
    bool Listed(enrolhost::CCertificate& cert, std::u16string texts[4]);
};
