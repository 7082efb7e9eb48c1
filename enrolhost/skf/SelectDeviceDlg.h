// Dialog 206: the keys an SKF driver reports, one row each (numbered 1..n, then the name); the
// user picks one and confirms. It has no Cancel button: Esc or the caption's close button cancel.
// Shown through the UI service as the dialog kind kSelectDevice (ListDialog.h; scripted in tests).
#pragma once

#include <string>
#include <vector>

#include "enrolhost/ListDialog.h"
#include "enrolhost/SortListCtrl.h"

// Dialog kind of the UI service: caption "USBKEY设备选择", label "USBKEY设备列表", fields
// "resource" = "206" and the button "1=确定"; rows "ID" and "设备名称".
inline constexpr const char* kSelectDevice = "SelectDevice";

class CSelectDeviceDlg : public enrolhost::CListDialog {
public:
    enum { IDD = 206 };
    CSelectDeviceDlg();
    // IDOK (1) with a row chosen, else cancelled (2). OK without a choice shows "请选择设备" and
    // keeps the dialog open.
    using CListDialog::DoModal;

    const std::vector<std::string>* m_pDeviceNames = nullptr;  // in: names in the code page
    enrolhost::CSortListCtrl m_listCert;
    std::string m_strDevice;                                   // out: the chosen name

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    enrolhost::CSortListCtrl& List() override { return m_listCert; }
};
