// The question a page's use of a foreign key container puts to the user: the UI service's page
// consent, a Yes/No message box, No by default.
#include "enrolhost/ContainerConsent.h"

#include <cstdio>

#include "enrolhost/CspCall.h"

namespace enrolhost {

namespace {

// Decides whether a step on a key container may go on, looking in the sets made_ and agreed_
// before it puts a question to the user through page_.
const char kConsentObject[] = "证书申请控件";

const char* ActionText(CContainerConsent::Use use) {
    switch (use) {
        case CContainerConsent::Use::Export: return "导出私钥并删除该容器";
        case CContainerConsent::Use::Install: return "安装证书";
        case CContainerConsent::Use::Delete: return "删除或替换该容器";
    }
    // Reached only by a value outside the three enumerators; it keeps the result a valid string
    // for the %s below.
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
    char action[1200];
    std::snprintf(action, sizeof action, "对密钥容器“%s”（%s）%s（该容器不是本控件创建的）",
                  AnsiText(container).c_str(), AnsiText(provider).c_str(), ActionText(use));
    // The service is told not to remember the answer, since agreed_ does so here, keyed by
    // provider, container and use. Agreeing to Install therefore does not cover Delete.
    if (!page_.Allowed(kConsentObject, action, vort::ui::PageConsent::Remember::Never,
                       vort::ui::PageConsent::Outside::Asked))
        return false;
    // Only a yes is recorded, so after a refusal the same request asks again.
    Agree(provider, container, use);
    return true;
}

bool CContainerConsent::ForPage(const std::string& action) { return page_.Allowed(kConsentObject, action); }

}  // namespace enrolhost
