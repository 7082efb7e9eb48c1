// Dialog 205: the certificates the SKF handler found on the registered keys (its m_CertList), one
// row per present signing or encryption certificate of each container, with the kind, subject,
// issuer, validity, serial, application, container and key name; the user picks one (OK) or
// looks at it in the system's certificate view ("查看证书"). Shown through the UI service as the
// dialog kind kSelectCert (ListDialog.h; scripted in tests), always on top.
//
// Use: construct, set the in members, DoModal(); on IDOK read m_nSelIndex and m_Cert.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "enrolhost/Certificate.h"
#include "enrolhost/ListDialog.h"
#include "enrolhost/SortListCtrl.h"

struct SKFCertEntry;

// Dialog kind of the UI service: caption "请选择证书", fields "resource" = "205", the buttons
// "1=确定", "2=取消", "203=查看证书" and "topmost" = "1"; the hidden combo box's texts as the
// field "combo" (joined by '\t'). Rows: "序号", "证书类型", "主题", "签发者", "生效日期", "序列号",
// "应用名称", "容器名称", "Key类型". The hidden refresh button answers as 205.
inline constexpr const char* kSelectCert = "SelectCert";

class CSelectCertDlg : public enrolhost::CListDialog {
public:
    enum { IDD = 205 };
    CSelectCertDlg();

    enrolhost::CSortListCtrl m_listCert;
    // Chosen entry of m_pCertList, container, certificate kind (0 signing, 1 encryption).
    int32_t m_nSelIndex[3] = {0, 0, 0};
    std::u16string m_strRootDN;               // in: issuer DN the rows must have (empty = any)
    std::vector<std::string> m_KeyTypeNames;  // in: texts of the hidden combo box (code page)
    enrolhost::CCertificate m_Cert;           // out: the chosen certificate
    std::u16string m_strKeyType;              // text of the hidden combo box
    uint16_t m_nCertKind = 0;                 // in: 1 signing only, 2 encryption only, else both
    std::vector<SKFCertEntry>* m_pCertList = nullptr;  // in: the handler's m_CertList

    void FillCertList();
    // Takes the marked row's serial, application, container and key name and finds that
    // certificate in m_pCertList (the last match counts).
    void FindSelectedCert();
    void OnViewCert();
    void OnRefresh();

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCommand(int id) override;
    enrolhost::CSortListCtrl& List() override { return m_listCert; }
};
