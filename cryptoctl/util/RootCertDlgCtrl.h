// CRootCertDlgCtrl: the root-certificate list dialog. Its upper list (control 212, CMenuListCtrl2)
// shows the engine's trusted roots or its eleven certificate slots, as the engine's CertListKind
// says (0 or 1); its lower list (control 213, CQV_MenuListCtrl) holds name and value rows. Its
// refresh command empties the lower list and refreshes the upper one; its view command opens the
// certificate view of the picked row. No method of the control opens it.
#pragma once

#include <QDialog>

#include "MenuListCtrl.h"

class CVORT_CryptoCtrl;
class QPushButton;

class CRootCertDlgCtrl : public QDialog {
public:
    static constexpr int IDD = 210;
    static constexpr int IDC_CERT_LIST = 212;
    static constexpr int IDC_DETAIL_LIST = 213;

    explicit CRootCertDlgCtrl(CVORT_CryptoCtrl* engine, QWidget* parent = nullptr);

    // Columns, styles and colours of both lists, then the first refresh.
    BOOL OnInitDialog();
    void OnRefresh();
    void OnViewCert();

    CMenuListCtrl2& CertList() { return *m_pCertList; }
    CQV_MenuListCtrl& DetailList() { return *m_pDetailList; }
    QPushButton* RefreshButton() const { return m_pRefresh; }
    QPushButton* ViewButton() const { return m_pView; }

private:
    void RefreshCertList();

    CVORT_CryptoCtrl* m_pEngine;
    CMenuListCtrl2* m_pCertList;
    CQV_MenuListCtrl* m_pDetailList;
    QPushButton* m_pRefresh;
    QPushButton* m_pView;
};
