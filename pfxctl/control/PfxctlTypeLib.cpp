// The type library PfxctlLib 1.0: the dispatch interface _DPfxctl (a dispatch map: its members
// return their values), the event interface _DPfxctlEvents without events, and the coclass.
#include <olectl.h>

#include "PfxctlCtrl.h"

using namespace vort::com;

namespace pfxctl {

namespace {

// Describes the control's COM surface as data: one table row for each method a client can call by
// name, with its dispatch id, its named parameters and its result type. DispatchInterface builds
// the rows, and PfxctlTypeLib puts them in the library record beside an events interface that has
// no methods and a coclass that joins the two. Each row takes the address of a CPfxctlCtrl member
// as its template argument, so a row whose member is gone does not compile, while the name text
// beside it is a separate literal that has to be kept in step by hand.
InterfaceInfo DispatchInterface() {
    using C = CPfxctlCtrl;
    InterfaceInfo i{"_DPfxctl", DIID__DPfxctl, false, {}};
    auto& m = i.methods;
    m.push_back(DispFunc<&C::AboutBox>("AboutBox", DISPID_ABOUTBOX));
    m.push_back(DispFunc<&C::ImportPfx>("ImportPfx", kImportPfx, {{"sBase64", VT_BSTR}}, VT_I4));
    m.push_back(DispFunc<&C::GetHardSerial>("GetHardSerial", kGetHardSerial, {}, VT_BSTR));
    m.push_back(DispFunc<&C::GetMacAddr>("GetMacAddr", kGetMacAddr, {}, VT_BSTR));
    m.push_back(DispFunc<&C::GetExtention>("GetExtention", kGetExtention,
                                           {{"sBase64", VT_BSTR}, {"sExtentionID", VT_BSTR}}, VT_BSTR));
    m.push_back(DispFunc<&C::GetExtentionByID>("GetExtentionByID", kGetExtentionByID,
                                               {{"sPfxBase64", VT_BSTR}, {"sExtentionID", VT_BSTR}}, VT_BSTR));
    m.push_back(DispFunc<&C::ShowCertList>("ShowCertList", kShowCertList, {}, VT_I4));
    m.push_back(DispFunc<&C::GetSelectSN>("GetSelectSN", kGetSelectSN, {}, VT_BSTR));
    m.push_back(DispFunc<&C::CertpurgeBySN>("CertpurgeBySN", kCertpurgeBySN, {{"sCertSN", VT_BSTR}}, VT_I4));
    m.push_back(DispFunc<&C::GetSelectGSNum>("GetSelectGSNum", kGetSelectGSNum, {}, VT_BSTR));
    m.push_back(DispFunc<&C::GetSelectSubject>("GetSelectSubject", kGetSelectSubject, {}, VT_BSTR));
    m.push_back(DispFunc<&C::GetSelectExtenByID>("GetSelectExtenByID", kGetSelectExtenByID, {{"szOID", VT_BSTR}}, VT_BSTR));
    m.push_back(DispFunc<&C::GetSelectNotBefore>("GetSelectNotBefore", kGetSelectNotBefore, {}, VT_BSTR));
    m.push_back(DispFunc<&C::GetSelectNotAfter>("GetSelectNotAfter", kGetSelectNotAfter, {}, VT_BSTR));
    m.push_back(DispFunc<&C::DeleteVORTOutDateCert>("DeleteVORTOutDateCert", kDeleteVORTOutDateCert, {}, VT_I4));
    m.push_back(DispFunc<&C::CertpurgeByExtention>("CertpurgeByExtention", kCertpurgeByExtention,
                                                   {{"sExtentionID", VT_BSTR}, {"sExtention", VT_BSTR}}, VT_I4));
    m.push_back(DispFunc<&C::GetSelectCert>("GetSelectCert", kGetSelectCert, {}, VT_BSTR));
    m.push_back(DispFunc<&C::SignData>("SignData", kSignData, {{"sBase64", VT_BSTR}, {"sSrc", VT_BSTR}}, VT_I4));
    m.push_back(DispFunc<&C::GetSignData>("GetSignData", kGetSignData, {}, VT_BSTR));
    m.push_back(DispFunc<&C::DeleteProviders>("DeleteProviders", kDeleteProviders, {}, VT_I4));
    m.push_back(DispFunc<&C::GetVersion>("GetVersion", kGetVersion, {}, VT_BSTR));
    return i;
}

}  // namespace

// The record is built on the first call and kept in a function-local static. The language makes
// that initialization thread-safe, and later calls return a reference to the same object.
const TypeLibInfo& PfxctlTypeLib() {
    static const TypeLibInfo lib = [] {
        TypeLibInfo l;
        l.name = "PfxctlLib";
        l.libid = LIBID_PfxctlLib;
        l.major = 1;
        l.minor = 0;
        // 1033 is 0x0409, the Windows locale id of US English.
        l.lcid = 1033;
        l.interfaces = {DispatchInterface(), InterfaceInfo{"_DPfxctlEvents", DIID__DPfxctlEvents, false, {}}};
        // The coclass names the same two interface ids as the list above, dispatch first and
        // events second, so an interface replaced there must be replaced here as well.
        l.coclasses = {{"Pfxctl", CLSID_Pfxctl, DIID__DPfxctl, DIID__DPfxctlEvents}};
        return l;
    }();
    return lib;
}

}  // namespace pfxctl
