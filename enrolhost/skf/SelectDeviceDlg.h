// Dialog 206: the keys an SKF driver reports, one row each (numbered 1..n, then the name); the
// user picks one and confirms. It has no Cancel button: Esc or the caption's close button cancel.
// Shown through the UI service as the dialog kind kSelectDevice (scripted in tests).
#pragma once

#include <string>
#include <vector>

// The request's items are the device names (UTF-8) in order, the fields "resource" = "206",
// "label" and "columns" ("ID|设备名称"), and "topmost" = "1"; the answer's index picks a row.
inline constexpr const char* kSelectDevice = "SelectDevice";

class CSelectDeviceDlg {
public:
    enum { IDD = 206 };
    // IDOK (1) with a row chosen, else cancelled (2). OK without a choice shows "请选择设备" and
    // keeps the dialog open.
    int DoModal();

    const std::vector<std::string>* m_pDeviceNames = nullptr;  // in: names in the code page
    std::string m_strDevice;                                   // out: the chosen name
};

// Registers the Qt widgets form of the dialog with the UI service (done by DoModal).
void RegisterSelectDeviceQtHandler();
