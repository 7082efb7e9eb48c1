// The root-certificate list dialog (see RootCertDlgCtrl.h).
#include "RootCertDlgCtrl.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "VORT_CryptoCtrl.h"
#include "vort/ui/UiService.h"

namespace {

// The list columns take text of the system code page while the literals here are UTF-8. Titles and
// buttons go to Qt directly and need no such step.
std::string Ansi(const char* utf8) { return vort::ui::ToAnsi(utf8); }

}  // namespace

// Builds the widgets as children of the dialog, which deletes them with itself. OnInitDialog comes
// last because it works on both lists and already fills the upper one.
CRootCertDlgCtrl::CRootCertDlgCtrl(CVORT_CryptoCtrl* engine, QWidget* parent)
    : QDialog(parent),
      m_pEngine(engine),
      m_pCertList(new CMenuListCtrl2(this)),
      m_pDetailList(new CQV_MenuListCtrl(this)),
      m_pRefresh(new QPushButton(QString::fromUtf8("刷新证书"), this)),
      m_pView(new QPushButton(QString::fromUtf8("查看证书"), this)) {
    setObjectName(QStringLiteral("CRootCertDlgCtrl"));
    setWindowTitle(QString::fromUtf8("证书列表"));
    // The control numbers serve as object names, \"212\" and \"213\", so the lists can be found by
    // them.
    m_pCertList->setObjectName(QString::number(IDC_CERT_LIST));
    m_pDetailList->setObjectName(QString::number(IDC_DETAIL_LIST));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_pRefresh);
    buttons->addWidget(m_pView);
    auto* close = new QPushButton(QString::fromUtf8("关闭"), this);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    // The factors 3 and 2 share the height between the lists, about three fifths to the upper one.
    layout->addWidget(m_pCertList, 3);
    layout->addWidget(m_pDetailList, 2);
    layout->addLayout(buttons);
    resize(900, 520);
    QObject::connect(m_pRefresh, &QPushButton::clicked, this, [this] { OnRefresh(); });
    QObject::connect(m_pView, &QPushButton::clicked, this, [this] { OnViewCert(); });
    QObject::connect(close, &QPushButton::clicked, this, &QDialog::reject);
    OnInitDialog();
}

// Columns go in before the refresh, since the rows fill them. Calling it a second time would
// insert the columns again.
BOOL CRootCertDlgCtrl::OnInitDialog() {
    static const struct {
        const char* title;
        int format;
        int width;
    } kCertColumns[] = {
        {"序号", LVCFMT_CENTER, 38},   {"证书分类", LVCFMT_LEFT, 110}, {"证书名称(CN)", LVCFMT_LEFT, 100},
        {"序列号(SN)", LVCFMT_LEFT, 210}, {"起始日期", LVCFMT_LEFT, 80},  {"终止日期", LVCFMT_LEFT, 80},
        {"密钥用法", LVCFMT_LEFT, 70},  {"主题(DN)", LVCFMT_LEFT, 140}, {"颁发者(Issuer)", LVCFMT_LEFT, 140},
    };
    int index = 0;
    for (const auto& c : kCertColumns) m_pCertList->InsertColumn(index++, Ansi(c.title), c.format, c.width);
    m_pDetailList->InsertColumn(0, Ansi("名称"), LVCFMT_CENTER, 130);
    m_pDetailList->InsertColumn(1, Ansi("内容"), LVCFMT_LEFT, 700);
    m_pCertList->SetExtendedStyle(0x810161);
    m_pDetailList->SetExtendedStyle(0x810171);
    m_pCertList->SetTextColor(0xA00000);
    m_pDetailList->SetTextColor(0x500000);
    m_pDetailList->EnableCellSelect(TRUE);
    m_pDetailList->SetCellReadOnly(TRUE);
    m_pDetailList->EnableRowTextColors(TRUE);
    m_pDetailList->EnableCustomBackground(TRUE);
    m_pDetailList->EnableAlternateRows(TRUE);
    // The list needs its engine before the first refresh, which takes the certificates from there.
    m_pCertList->SetOwner(m_pEngine);
    RefreshCertList();
    return TRUE;
}

// Without an engine, or with a CertListKind other than 0 and 1, the upper list stays as it is. The
// row count or error code of the refresh is not passed on.
void CRootCertDlgCtrl::RefreshCertList() {
    if (m_pEngine == nullptr) return;
    if (m_pEngine->CertListKind == 0) m_pCertList->RefreshCtrlRootCert();
    else if (m_pEngine->CertListKind == 1) m_pCertList->RefreshCtrlUserCert();
}

// The lower list is emptied even when there is no engine to refresh from.
void CRootCertDlgCtrl::OnRefresh() {
    m_pDetailList->DeleteAllItems();
    RefreshCertList();
}

// The list keeps track of the picked row itself, so the button passes none.
void CRootCertDlgCtrl::OnViewCert() { m_pCertList->OnOpenCertMenu(); }
