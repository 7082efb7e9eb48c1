#include "enrolhost/skf/SelectDeviceDlg.h"

#include <windows.h>

#include "vort/ui/UiService.h"

#include <mutex>

int CSelectDeviceDlg::DoModal() {
    static std::once_flag registered;
    std::call_once(registered, RegisterSelectDeviceQtHandler);
    vort::ui::DialogRequest request;
    request.kind = kSelectDevice;
    request.caption = vort::ui::FromAnsi("USBKEY设备选择");
    request.text = vort::ui::FromAnsi("USBKEY设备列表");
    request.fields["resource"] = std::to_string(static_cast<int>(IDD));
    request.fields["label"] = request.text;
    request.fields["columns"] = vort::ui::FromAnsi("ID|设备名称");
    request.fields["topmost"] = "1";
    if (m_pDeviceNames)
        for (const std::string& name : *m_pDeviceNames) request.items.push_back(vort::ui::FromAnsi(name));
    for (;;) {
        vort::ui::DialogAnswer answer = vort::ui::UiService::Instance().Show(request);
        if (answer.button != IDOK) return IDCANCEL;
        if (answer.index >= 0 && static_cast<size_t>(answer.index) < request.items.size()) {
            m_strDevice = (*m_pDeviceNames)[static_cast<size_t>(answer.index)];
            return IDOK;
        }
        MessageBoxA(nullptr, "请选择设备", "错误", MB_OK | MB_ICONERROR);
    }
}
