// Dialog 206, the choice of a key (see the header).
#include "enrolhost/skf/SelectDeviceDlg.h"

#include <windows.h>

#include "enrolhost/CspCall.h"

CSelectDeviceDlg::CSelectDeviceDlg() : CListDialog(kSelectDevice, IDD) {}

BOOL CSelectDeviceDlg::OnInitDialog() {
    SetWindowText(u"USBKEY设备选择");
    SetLabel(u"USBKEY设备列表");
    AddButton(IDOK, u"确定");
    m_listCert.SetExtendedStyle(enrolhost::LVS_EX_FULLROWSELECT | enrolhost::LVS_EX_HEADERDRAGDROP);
    m_listCert.InsertColumn(0, u"ID", 30);
    m_listCert.InsertColumn(1, u"设备名称", 200);
    if (m_pDeviceNames) {
        int n = 1;
        for (const std::string& name : *m_pDeviceNames) {
            const int row = m_listCert.InsertItem(m_listCert.GetItemCount(), enrolhost::WideText(std::to_string(n)));
            m_listCert.SetItemData(row, static_cast<DWORD_PTR>(n));
            m_listCert.SetItemText(row, 1, enrolhost::WideText(name));
            ++n;
        }
    }
    return TRUE;
}

void CSelectDeviceDlg::OnOK() {
    const int row = m_listCert.GetSelectionMark();
    if (row < 0) {
        MessageBoxA(nullptr, "请选择设备", "错误", MB_OK | MB_ICONERROR);
        return;
    }
    // The row's name as the driver gave it (its bytes need not survive a round trip through wide text).
    const DWORD_PTR n = m_listCert.GetItemData(row);
    if (m_pDeviceNames && n >= 1 && n <= m_pDeviceNames->size())
        m_strDevice = (*m_pDeviceNames)[n - 1];
    else
        m_strDevice = enrolhost::AnsiText(m_listCert.GetItemText(row, 1));
    EndDialog(IDOK);
}
