// The classes whose methods are served by later parts of the control: each answers E_NOTIMPL
// for every method until it is built.
#include "KeyCtlTypeLib.h"

namespace keyctl {

namespace {

class CEFile : public ScriptObject<CEFile, IEFile, IID_IEFile> {
public:
    KEYCTL_OBJECT
    KEYCTL_IEFILE(KEYCTL_NOTIMPL)
};

}  // namespace

HRESULT CreateEFile(IUnknown* outer, REFIID riid, void** ppv) { return CEFile::Create(outer, riid, ppv); }

}  // namespace keyctl
