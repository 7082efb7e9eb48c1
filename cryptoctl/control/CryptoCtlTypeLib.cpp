// The type library CRYPTOCTLLib 3.1: the dispatch interface _Dcryptoctl (a dispatch map: its
// members return their values), the event interface _DcryptoctlEvents and the coclass. Every
// member of the list in CryptoCtlInterface.h is bound to the control's member of the same name with
// its dispatch id and types.
#include <olectl.h>

#include "cryptoctlCtrl.h"

using namespace vort::com;

namespace cryptoctl {

namespace {

InterfaceInfo DispatchInterface() {
    using C = CcryptoctlCtrl;
    InterfaceInfo i{"_Dcryptoctl", DIID__Dcryptoctl, false, {}};
    auto& m = i.methods;
    // Properties 1 to 12 are read-only: a write is refused with CTL_E_SETNOTSUPPORTED.
    auto readOnly = [&m](MethodInfo get) {
        m.push_back(get);
        m.push_back(SetNotSupported(get.name.c_str(), get.id, get.params.back().vt));
    };
    readOnly(DispGet<&C::GetErrorCode>("ErrorCode", kErrorCode, VT_I4));
    readOnly(DispGet<&C::GetErrorMessage>("ErrorMessage", kErrorMessage, VT_BSTR));
    readOnly(DispGet<&C::GetClientSignCertSN>("ClientSignCertSN", kClientSignCertSN, VT_BSTR));
    readOnly(DispGet<&C::GetClientSignCertCN>("ClientSignCertCN", kClientSignCertCN, VT_BSTR));
    readOnly(DispGet<&C::GetClientSignCertDN>("ClientSignCertDN", kClientSignCertDN, VT_BSTR));
    readOnly(DispGet<&C::GetClientSignCertIssuer>("ClientSignCertIssuer", kClientSignCertIssuer, VT_BSTR));
    readOnly(DispGet<&C::GetClientSignCert>("ClientSignCert", kClientSignCert, VT_BSTR));
    readOnly(DispGet<&C::GetClientEncCert>("ClientEncCert", kClientEncCert, VT_BSTR));
    readOnly(DispGet<&C::GetClientEncCertSN>("ClientEncCertSN", kClientEncCertSN, VT_BSTR));
    readOnly(DispGet<&C::GetClientEncCertCN>("ClientEncCertCN", kClientEncCertCN, VT_BSTR));
    readOnly(DispGet<&C::GetClientEncCertDN>("ClientEncCertDN", kClientEncCertDN, VT_BSTR));
    readOnly(DispGet<&C::GetClientEncCertIssuer>("ClientEncCertIssuer", kClientEncCertIssuer, VT_BSTR));
#define CRYPTOCTL_PROPERTY(name, type)                                  \
    m.push_back(DispGet<&C::Get##name>(#name, k##name, type)); \
    m.push_back(DispSet<&C::Set##name>(#name, k##name, type));
    CRYPTOCTL_PROPERTY(ConfirmWriteFile, VT_I4)
    CRYPTOCTL_PROPERTY(OnlyOneConfirmWriteFile, VT_I4)
    CRYPTOCTL_PROPERTY(DNHashType, VT_I4)
    CRYPTOCTL_PROPERTY(InputDataType, VT_I4)
    CRYPTOCTL_PROPERTY(OutputDataType, VT_I4)
    CRYPTOCTL_PROPERTY(FilterCertCN, VT_BSTR)
    CRYPTOCTL_PROPERTY(FilterCertEMail, VT_BSTR)
    CRYPTOCTL_PROPERTY(UseDefaultCSP, VT_I4)
    CRYPTOCTL_PROPERTY(AsyncOper, VT_BOOL)
    CRYPTOCTL_PROPERTY(SubjectIdentifierType, VT_I4)
    CRYPTOCTL_PROPERTY(UserPin, VT_BSTR)
#undef CRYPTOCTL_PROPERTY
    m.push_back(DispFunc<&C::AboutBox>("AboutBox", DISPID_ABOUTBOX));
    // Each entry is bound to the control's member of its name: an entry without one does not build.
#define CRYPTOCTL_MEMBER(id, name, result, ...) m.push_back(DispFunc<&C::name>(#name, id, {__VA_ARGS__}, result));
    CRYPTOCTL_METHODS(CRYPTOCTL_MEMBER)
#undef CRYPTOCTL_MEMBER
    return i;
}

InterfaceInfo EventInterface() {
    MethodInfo end;
    end.name = "AsyncThreadEnd";
    end.id = kAsyncThreadEnd;
    end.params = {{"nOperNumber", VT_I4}, {"nErrorCode", VT_I4}, {"sErrorMsg", VT_BSTR}};
    return InterfaceInfo{"_DcryptoctlEvents", DIID__DcryptoctlEvents, false, {end}};
}

}  // namespace

const TypeLibInfo& CryptoCtlTypeLib() {
    static const TypeLibInfo lib = [] {
        TypeLibInfo l;
        l.name = "CRYPTOCTLLib";
        l.libid = LIBID_CRYPTOCTLLib;
        l.major = kTypeLibMajor;
        l.minor = kTypeLibMinor;
        l.lcid = 1033;
        l.interfaces = {DispatchInterface(), EventInterface()};
        l.coclasses = {{"cryptoctl", CLSID_cryptoctl, DIID__Dcryptoctl, DIID__DcryptoctlEvents}};
        return l;
    }();
    return lib;
}

}  // namespace cryptoctl
