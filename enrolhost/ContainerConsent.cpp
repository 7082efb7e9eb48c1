// The question a page's use of a foreign key container puts to the user: a Yes/No message box
// through the dialog service, No by default.
#include "enrolhost/ContainerConsent.h"

#include <windows.h>

#include <cstdio>

#include "enrolhost/CspCall.h"

namespace enrolhost {

namespace {

const char* ActionText(CContainerConsent::Use use) {
    switch (use) {
        case CContainerConsent::Use::Export: return "导出私钥并删除该容器";
        case CContainerConsent::Use::Install: return "安装证书";
        case CContainerConsent::Use::Delete: return "删除或替换该容器";
    }
    return "";
}

}  // namespace

void CContainerConsent::Made(const std::u16string& provider, const std::u16string& container) {
    made_.emplace(provider, container);
}

bool CContainerConsent::IsMade(const std::u16string& provider, const std::u16string& container) const {
    return made_.count({provider, container}) != 0;
}

void CContainerConsent::Agree(const std::u16string& provider, const std::u16string& container, Use use) {
    agreed_.emplace(provider, container, use);
}

bool CContainerConsent::Allowed(const std::u16string& provider, const std::u16string& container, Use use) {
    if (IsMade(provider, container) || Agreed(provider, container, use)) return true;
    char text[1200];
    std::snprintf(text, sizeof text, "网页要求对密钥容器“%s”（%s）%s。该容器不是本控件创建的，是否允许？",
                  AnsiText(container).c_str(), AnsiText(provider).c_str(), ActionText(use));
    if (MessageBoxA(nullptr, text, "密钥容器", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) return false;
    Agree(provider, container, use);
    return true;
}

}  // namespace enrolhost
