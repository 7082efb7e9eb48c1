// MR_ECCEnroll (CQORECCEnrollCtl): the scriptable face of SM2 enrollment over SKF USB keys. Each
// method is a thin shell around one operation of its own SM2 engine; the key session lives in the
// engine. Creatable alone or aggregated; safe for scripting with INTERFACESAFE_FOR_UNTRUSTED_CALLER
// only.
#pragma once

#include <cstdint>
#include <memory>

#include "enrolhost/DebugLog.h"
#include "enrolhost/EnrollTypeLib.h"

namespace QORIPC {
class CQORECCEnroll;
}

class CQORECCEnrollCtl
    : public vort::com::ScriptableObject<CQORECCEnrollCtl, IMR_ECCEnroll, IID_IMR_ECCEnroll> {
public:
    // The debug log, then the engine.
    CQORECCEnrollCtl();
    // The engine, then the debug log.
    ~CQORECCEnrollCtl() override;

    VORT_COM_UNKNOWN

    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv) {
        return enrolhost::CreateObject<CQORECCEnrollCtl>(outer, riid, ppv, vort::com::Aggregation::Allowed);
    }

    ENROLHOST_IMR_ECCENROLL(ENROLHOST_OVERRIDE)

private:
    void LogEncCertFailure(const char* function, BSTR sessionKey, BSTR privateKey, BSTR p7b, uint32_t code);

    std::unique_ptr<QORIPC::CDebugLog> m_pLog;  // "enrolhost.log"
    std::unique_ptr<QORIPC::CQORECCEnroll> m_pEngine;
};
