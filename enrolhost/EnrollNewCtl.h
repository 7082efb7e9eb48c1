// MR_EnrollNew (CQOREnrollNew): the scriptable face of RSA enrollment through CSPs over its own
// CSP enrollment facade. The class can only be created as part of an outer object (alone its
// class object gives E_FAIL) and is never marked safe for scripting: a query for IObjectSafety
// fails with E_NOINTERFACE. MR_Enroll embeds one by value and forwards to it.
#pragma once

#include <memory>
#include <string>

#include "enrolhost/DebugLog.h"
#include "enrolhost/EnrollTypeLib.h"
#include "enrolhost/QOREnrollCtrl.h"

class CQOREnrollNew
    : public vort::com::ScriptableObject<CQOREnrollNew, IMR_EnrollNew, IID_IMR_EnrollNew, false> {
public:
    // The debug log first, then the facade; a failure in either throws out of the constructor.
    CQOREnrollNew();
    // The facade, then the debug log.
    ~CQOREnrollNew() override;

    VORT_COM_UNKNOWN

    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv) {
        return enrolhost::CreateObject<CQOREnrollNew>(outer, riid, ppv, vort::com::Aggregation::Only);
    }

    ENROLHOST_IMR_ENROLLNEW(ENROLHOST_OVERRIDE)

    // Not in the type library, so scripts cannot call them on this object; MR_Enroll calls them
    // for its methods of the same names. 16-bit results; S_FALSE when the result is not 0.
    virtual HRESULT STDMETHODCALLTYPE MRDeleteContainerByCSP(BSTR cspname, SHORT* pVal);
    virtual HRESULT STDMETHODCALLTYPE MRSetPassWord(BSTR cspname, BSTR pin, SHORT* pVal);

    // Whether a certificate of the user's "MY" store refers to the container: its key-provider
    // name equals cspName and containerName occurs in its key-container name. Each certificate
    // looked at gets a line in the object's debug log.
    bool isHaveCert(const std::u16string& cspName, const std::u16string& containerName);

private:
    bool MayDelete(const std::u16string& cspName, const std::string& container, bool& refused);

    std::unique_ptr<QORIPC::CDebugLog> m_pLog;  // "enrolhost.log"
    std::unique_ptr<QORIPC::CQOREnrollCtrl> m_pEnrollCtrl;
};
