// MR_Enroll (CQOREnroll): a second scriptable interface to RSA enrollment through CSPs. It embeds
// one complete CQOREnrollNew (with its own facade and debug log), never handed out, and forwards
// each method to it, dropping the length and serial-number parameters, supplying the values that
// only MR_EnrollNew takes and narrowing 32-bit codes to its 16-bit results. Creatable alone or
// aggregated; safe for scripting with INTERFACESAFE_FOR_UNTRUSTED_CALLER only.
#pragma once

#include <memory>

#include "enrolhost/DebugLog.h"
#include "enrolhost/EnrollNewCtl.h"
#include "enrolhost/EnrollTypeLib.h"

class CQOREnroll : public vort::com::ScriptableObject<CQOREnroll, IMR_Enroll, IID_IMR_Enroll> {
public:
    // The embedded object, then the debug log.
    CQOREnroll();
    // The debug log, then the embedded object (its facade, then its log).
    ~CQOREnroll() override;

    VORT_COM_UNKNOWN

    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv) {
        return enrolhost::CreateObject<CQOREnroll>(outer, riid, ppv, vort::com::Aggregation::Allowed);
    }

    ENROLHOST_IMR_ENROLL(ENROLHOST_OVERRIDE)

private:
    CQOREnrollNew m_enrollNew;
    std::unique_ptr<QORIPC::CDebugLog> m_pLog;  // "enrolhost.log"
};
