// The facade's life, its simple settings and read-outs, the requests and the certificate
// installations. The KMC key pairs, PFX export, decryption, the CSP list, container, PKCS#11 and
// log operations are in QOREnrollCtrlKeys.cpp and QOREnrollCtrlAdmin.cpp.
#include "enrolhost/QOREnrollCtrl.h"

#include "enrolhost/CallTracer.h"
#include "enrolhost/CertInstallers.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/PKCS10.h"
#include "enrolhost/Tools.h"

namespace QORIPC {

using namespace enrolhost;

std::u16string& CurrentCSPName() {
    static std::u16string name;
    return name;
}

std::u16string& CurrentSignedCert() {
    static std::u16string cert;
    return cert;
}

CQOREnrollCtrl::CQOREnrollCtrl() : m_pLog(new CDebugLog("enrolhost.log")) { EnableCallTracing(); }

CQOREnrollCtrl::~CQOREnrollCtrl() {
    delete m_pLog;
    m_pLog = nullptr;
}

uint32_t CQOREnrollCtrl::GetContainerName(std::u16string& name) {
    m_dwErrorCode = 0;
    name = m_strContainerName;
    return m_dwErrorCode = 0;
}

uint32_t CQOREnrollCtrl::GetCSPName(std::u16string& name) {
    m_dwErrorCode = 0;
    name = CurrentCSPName();
    return m_dwErrorCode = 0;
}

uint32_t CQOREnrollCtrl::GetErrorCode() const { return m_dwErrorCode; }

uint32_t CQOREnrollCtrl::GetVersion(std::u16string& version) {
    m_dwErrorCode = 0;
    version = kEnrollCtrlVersion;
    return m_dwErrorCode = 0;
}

uint32_t CQOREnrollCtrl::SetRootCertDN(const std::u16string& dn) {
    m_dwErrorCode = 0;
    m_strRootCertDN = dn;
    return m_dwErrorCode = 0;
}

uint32_t CQOREnrollCtrl::SetContainerName(const std::u16string& name) {
    m_dwErrorCode = 0;
    if (name.empty())
        m_strCurrentContainerName.clear();
    else
        m_strCurrentContainerName = name;
    return m_dwErrorCode = 0;
}

}  // namespace QORIPC
