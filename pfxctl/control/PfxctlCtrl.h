// CPfxctlCtrl: the file-certificate control as pages see it: one dispatch interface (_DPfxctl, the
// about box and 20 methods), no properties, no events. Every method runs on the page's thread and
// returns its result directly; text arguments arrive in the system code page (GBK). A page's
// deletion from "MY", removal of provider registrations and signature with a file certificate (a
// software key without a PIN) first ask the user (vort/ui/PageConsent.h).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "PfxctlIds.h"
#include "StoreCerts.h"
#include "vort/com/Server.h"
#include "vort/ui/PageConsent.h"

class CPfxctlCtrl : public vort::com::ObjectBase, public vort::com::DispatchImpl<CPfxctlCtrl, IDispatch, CPfxctlCtrl> {
public:
    VORT_COM_UNKNOWN

    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv);
    static const vort::com::InterfaceInfo& DispatchTable();
    void* FindInterface(REFIID riid) override;

    void AboutBox();
    long ImportPfx(LPCSTR sBase64);
    BSTR GetHardSerial();
    BSTR GetMacAddr();
    BSTR GetExtention(LPCSTR sBase64, LPCSTR sExtentionID);
    BSTR GetExtentionByID(LPCSTR sPfxBase64, LPCSTR sExtentionID);
    long ShowCertList();
    BSTR GetSelectSN();
    long CertpurgeBySN(LPCSTR sCertSN);
    BSTR GetSelectGSNum();
    BSTR GetSelectSubject();
    BSTR GetSelectExtenByID(LPCSTR szOID);
    BSTR GetSelectNotBefore();
    BSTR GetSelectNotAfter();
    long DeleteVORTOutDateCert();
    long CertpurgeByExtention(LPCSTR sExtentionID, LPCSTR sExtention);
    BSTR GetSelectCert();
    long SignData(LPCSTR sBase64, LPCSTR sSrc);
    BSTR GetSignData();
    long DeleteProviders();
    BSTR GetVersion();

    // The chosen record, null for none.
    const pfxctl::CertListRecord* Chosen() const;

private:
    long m_nSelected = -1;
    std::vector<pfxctl::CertListRecord> m_records;
    std::string m_strSignData;
    // The user's agreements to this object's deletions and signatures for a page.
    vort::ui::PageConsent m_consent;
};

// The property page: registered and creatable, it exchanges nothing.
class CPfxctlPropPage : public vort::com::ObjectBase, public IUnknown {
public:
    VORT_COM_UNKNOWN
    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv);
    void* FindInterface(REFIID riid) override;
};

namespace pfxctl {
// The type library PfxctlLib 1.0 (TYPELIB 1).
const vort::com::TypeLibInfo& PfxctlTypeLib();
// A BSTR of system-code-page text, never null.
BSTR Text(const std::string& ansi);
}  // namespace pfxctl
