#include "KeyCtlTypeLib.h"

namespace keyctl {
namespace {
class CKeyDetector : public ScriptObject<CKeyDetector, IKeyDetector, IID_IKeyDetector> {
public:
    KEYCTL_OBJECT
    KEYCTL_IKEYDETECTOR(KEYCTL_NOTIMPL)
};
}  // namespace
HRESULT CreateKeyDetector(IUnknown* outer, REFIID riid, void** ppv) { return CKeyDetector::Create(outer, riid, ppv); }
}  // namespace keyctl
