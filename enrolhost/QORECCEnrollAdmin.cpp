// The SM2 engine's key administration (applications, formatting, checks, containers and
// certificates), decryption for a certificate's key, certificate export, the PKCS#11 key serial
// and the small queries and settings.
#include "enrolhost/QORECCEnroll.h"

#include "enrolhost/CspCall.h"
#include "enrolhost/DebugLog.h"
#include "enrolhost/EnrollUtil.h"
#include "enrolhost/UsbKeyAdmin.h"
#include "enrolhost/skf/SKF_HandlerImp.h"

#include <cstring>

namespace QORIPC {

namespace {

constexpr const char* kSource = "QORECCEnroll";
// Both the size of the buffer GetAppName hands to the handler and the upper limit on the length it
// accepts back.
constexpr uint32_t kAppNameRoom = 4096;
constexpr uint32_t kPkcs11Library = 1;

// A text for the handler in the system code page, or none when it is empty.
const char* OrNone(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

// ---- Key administration ----

uint32_t CQORECCEnroll::CreateUSBKEYApplication(uint16_t createFlag, const std::u16string& appName,
                                                const std::u16string& adminPin, uint32_t adminRetryCount,
                                                const std::u16string& userPin, uint32_t userRetryCount) {
    // The steps keep the order the administration calls share: clear the last error, make sure
    // there is a handler, name the device, then act. A failing step passes its code through Caught
    // and ends the call.
    constexpr const char* kFn = "QORIPC::CQORECCEnroll::CreateUSBKEYApplication";
    m_ulErrorCode = 0;
    // This has to come before the first use of m_QORUSBKEYHandler, because the lines after it
    // dereference the pointer without a test of their own.
    if (uint32_t rv = RequireHandler(kFn, __LINE__)) return Caught(rv, kFn, __LINE__);
    // The device name is handed over anew on each call because the engine's current key can change
    // in between; ExportCert, for one, replaces it with the key of the chosen certificate.
    m_QORUSBKEYHandler->SetDevName(enrolhost::AnsiText(CurrentKeyName()).c_str());
    if (uint32_t rv = m_QORUSBKEYHandler->CreateUSBKEYApplication(
            createFlag, enrolhost::AnsiText(appName).c_str(), enrolhost::AnsiText(adminPin).c_str(), adminRetryCount,
            enrolhost::AnsiText(userPin).c_str(), userRetryCount))
        return Caught(rv, kFn, __LINE__);
    return 0;
}

uint32_t CQORECCEnroll::FormatUSBKey() {
    constexpr const char* kFn = "QORIPC::CQORECCEnroll::FormatUSBKey";
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler(kFn, __LINE__)) return Caught(rv, kFn, __LINE__);
    m_QORUSBKEYHandler->SetDevName(enrolhost::AnsiText(CurrentKeyName()).c_str());
    if (uint32_t rv = m_QORUSBKEYHandler->FormatUSBKey()) return Caught(rv, kFn, __LINE__);
    return 0;
}

uint32_t CQORECCEnroll::FormatUSBKeyEx() {
    constexpr const char* kFn = "QORIPC::CQORECCEnroll::FormatUSBKeyEx";
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler(kFn, __LINE__)) return Caught(rv, kFn, __LINE__);
    m_QORUSBKEYHandler->SetDevName(enrolhost::AnsiText(CurrentKeyName()).c_str());
    if (uint32_t rv = m_QORUSBKEYHandler->FormatUSBKeyEx()) return Caught(rv, kFn, __LINE__);
    return 0;
}

// Unlike its neighbours, this stores the result straight into m_ulErrorCode instead of going
// through Caught, so the return value and the last error are the same number, also when the
// handler is missing.
uint32_t CQORECCEnroll::CheckKey(const std::u16string& soPin, const std::u16string& appName, uint32_t freeSize) {
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler("QORIPC::CQORECCEnroll::CheckKey", __LINE__)) return m_ulErrorCode = rv;
    m_QORUSBKEYHandler->SetDevName(enrolhost::AnsiText(CurrentKeyName()).c_str());
    m_ulErrorCode = m_QORUSBKEYHandler->CheckKey(enrolhost::AnsiText(soPin).c_str(),
                                                 enrolhost::AnsiText(appName).c_str(), freeSize);
    return m_ulErrorCode;
}

uint32_t CQORECCEnroll::DelContainer(const std::u16string& containerName) {
    if (uint32_t rv = RequireHandler("QORIPC::CQORECCEnroll::DelContainer", __LINE__)) return rv;
    // An empty argument means the engine's current container, as left by SetContainerName,
    // DeleteCertificate or a certificate request. The reference avoids a copy and stays valid,
    // since both strings outlive the call.
    const std::u16string& name = containerName.empty() ? m_strCurrentContainerName : containerName;
    // Consent is asked for the resolved name, not the raw argument, so a caller who passes an
    // empty text is still asked about the container that will really go.
    if (uint32_t rv = ConfirmContainer(name, enrolhost::CContainerConsent::Use::Delete, "QORIPC::CQORECCEnroll::DelContainer",
                                       __LINE__))
        return rv;
    return m_QORUSBKEYHandler->DeleteContainer(enrolhost::AnsiText(name).c_str());
}

// Finds the container by the certificate's serial number and makes it the engine's current one.
// Only flag 1 goes on to remove the certificate; with another value the call merely selects the
// container, and still returns 0.
uint32_t CQORECCEnroll::DeleteCertificate(const std::u16string& serial, uint16_t flag) {
    constexpr const char* kFn = "QORIPC::CQORECCEnroll::DeleteCertificate";
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler(kFn, __LINE__)) return Caught(rv, kFn, __LINE__);
    std::u16string container;
    if (uint32_t rv = GetContainerNameByCertSN(serial, container)) return Caught(rv, kFn, __LINE__);
    // Set before the flag is looked at, so the selection remains even if the user refuses or a
    // later step fails. Later calls that fall back on the current container, such as DelContainer
    // with an empty name, then act on this one.
    m_strCurrentContainerName = container;
    if (flag != 1) return 0;
    // A refusal is returned as it is, without Caught, and comes before OpenKey, so nothing has
    // been opened on the key by then.
    if (uint32_t rv = ConfirmContainer(m_strCurrentContainerName, enrolhost::CContainerConsent::Use::Delete, kFn, __LINE__))
        return rv;
    if (uint32_t rv = OpenKey(m_strCurrentContainerName, 0)) return Caught(rv, kFn, __LINE__);
    if (uint32_t rv = m_QORUSBKEYHandler->RemoveCertificate(enrolhost::AnsiText(m_strCurrentContainerName).c_str()))
        return Caught(rv, kFn, __LINE__);
    m_QORUSBKEYHandler->Close();
    return 0;
}

// ---- Decryption ----

uint32_t CQORECCEnroll::DecryptData(const std::u16string& serial, uint32_t algId, const std::u16string& encKey,
                                    const std::u16string& encData, std::u16string& plainText) {
    // With a serial number the container is looked up directly; without one the handler gathers
    // certificates, one is selected and its key opened. Both ways end with an open container for
    // the decryption. On success it stays open, which is why the installation and request code
    // closes the handler before opening its own container.
    constexpr const char* kFn = "QORIPC::CQORECCEnroll::DecryptData";
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler(kFn, __LINE__)) return Caught(rv, kFn, __LINE__);
    // A failing step names itself in the debug file, then goes the common way.
    auto fail = [&](const char* what, uint32_t code) {
        // __LINE__ here is the line inside the lambda, the same for each failure, so the text in
        // what is the only thing that tells the steps apart in the log.
        if (m_pLog) m_pLog->WriteNumber(what, code, kSource, kFn, __LINE__);
        return Caught(code, kFn, __LINE__);
    };
    IECCHanlder& key = *m_QORUSBKEYHandler;
    if (!serial.empty()) {
        // The certificate's container, and its application into m_strAppName.
        std::u16string container;
        if (uint32_t rv = GetContainerNameByCertSN(serial, container))
            return fail("DecryptData::GetContainerNameByCertSN error ", rv);
        if (uint32_t rv = OpenKey(container, 0)) return fail("DecryptData::OpenKey error ", rv);
    } else {
        // The period kept by SetCertTime must reach the handler before GetCerts runs.
        key.SetCertTime(enrolhost::AnsiText(m_strCertStartTime).c_str(), enrolhost::AnsiText(m_strCertEndTime).c_str());
        // The pointer from OrNone points into a temporary string that lives until this whole
        // expression ends, which covers the call. Moving it into a local variable first would
        // leave it dangling.
        if (uint32_t rv = key.GetCerts(OrNone(enrolhost::AnsiText(m_strAppName)), nullptr, 1,
                                       enrolhost::AnsiText(CurrentKeyName()).c_str(), 0))
            return fail("DecryptData::GetCerts error ", rv);
        if (uint32_t rv = key.SelectCert(0, 0, OrNone(enrolhost::AnsiText(m_strRootCertDN)), 2))
            return fail("DecryptData::SelectCert error ", rv);
        // Key, login and container are opened in this order and without names, so the calls rest
        // on the selection made just before.
        if (uint32_t rv = key.OpenKey(nullptr)) return fail("DecryptData::OpenKey error ", rv);
        if (uint32_t rv = key.Login(nullptr, USER_TYPE)) return fail("DecryptData::Login error ", rv);
        if (uint32_t rv = key.OpenContainer(nullptr, 0)) return fail("DecryptData::OpenContainer error ", rv);
    }
    if (uint32_t rv = key.DecryptData(enrolhost::AnsiText(encKey).c_str(), algId, enrolhost::AnsiText(encData).c_str()))
        return fail("DecryptData::DecryptData error ", rv);
    std::vector<BYTE> plain;
    if (uint32_t rv = ReadResponse(plain))
        return fail(rv == ECCENROLL_NO_MEMORY ? "DecryptData::pbRetData.get() == NULL" : "DecryptData::GetResponseData error ",
                    rv);
    // UTF-16 units up to the first zero or the end.
    std::u16string text;
    // Bytes are paired low byte first: 41 00 42 00 00 00 gives 0x0041 and 0x0042, then stops at
    // the zero, leaving "AB". The test on i + 1 drops an odd last byte: with 5 bytes, i takes 0
    // and 2 only. An empty answer gives an empty text.
    for (size_t i = 0; i + 1 < plain.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(plain[i] | (plain[i + 1] << 8));
        if (unit == 0) break;
        text += unit;
    }
    // Assigned only here, so a failed decryption leaves the caller's text as it was.
    plainText = text;
    return 0;
}

// ---- Certificate export ----

uint32_t CQORECCEnroll::ExportCert(uint16_t kind, std::u16string& certificate, uint32_t all) {
    constexpr const char* kFn = "QORIPC::CQORECCEnroll::ExportCert";
    m_ulErrorCode = 0;
    GatherSm2Certificates(all);
    if (uint32_t rv = RequireHandler(kFn, __LINE__)) return Caught(rv, kFn, __LINE__);
    // The kind asked for by the caller goes in as the last argument, where DecryptData passes a
    // fixed 2. An empty root name is passed as null.
    if (uint32_t rv = m_QORUSBKEYHandler->SelectCert(0, 0, OrNone(enrolhost::AnsiText(m_strRootCertDN)), kind))
        return Caught(rv, kFn, __LINE__);
    // The chosen certificate, as the log-on signature's certificate is read.
    if (uint32_t rv = GetSignedCert(certificate)) return Caught(rv, kFn, __LINE__);
    const char* chosen = m_QORUSBKEYHandler->GetCurrentCertName();
    const std::u16string keyName = enrolhost::WideText(chosen ? chosen : "");
    // The key's type is set before the current key name is replaced, so a failure here keeps the
    // old name. The certificate has already been filled in by then, so callers must go by the
    // return code.
    if (uint32_t rv = SetUSBKeyType(u"", kSm2KeyType, keyName, 0)) return Caught(rv, kFn, __LINE__);
    CurrentKeyName() = keyName;
    return 0;
}

// ---- Key serial through PKCS#11 ----

uint32_t CQORECCEnroll::GetKeySN(const std::u16string& p11FileName, const std::u16string& serial,
                                 std::u16string& keySerial) {
    // Works through its own PKCS#11 object instead of the engine's handler, so it needs no
    // RequireHandler, and it leaves m_ulErrorCode alone.
    CUSBKeyAdmin admin;
    if (uint32_t rv = admin.Load(p11FileName, kPkcs11Library)) return rv;
    std::string log, found;
    const uint32_t rv = admin.FindCertBySN(enrolhost::AnsiText(serial), log, found);
    if (rv == 0) keySerial = enrolhost::WideText(found.c_str());
    // Written whether or not the certificate was found, since the search's own log matters most
    // after a failure. The serial is handed out only on success.
    if (m_pLog) m_pLog->Write(log.c_str(), nullptr, kSource, "QORIPC::CQORECCEnroll::GetKeySN", __LINE__);
    return rv;
}

// ---- Queries and settings ----

uint32_t CQORECCEnroll::GetAppName(std::u16string& appName) {
    constexpr const char* kFn = "QORIPC::CQORECCEnroll::GetAppName";
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler(kFn, __LINE__)) return Caught(rv, kFn, __LINE__);
    std::vector<char> name(kAppNameRoom, 0);
    // Goes in as the room available and comes back as the name's length.
    uint32_t length = kAppNameRoom;
    if (uint32_t rv = m_QORUSBKEYHandler->GetAppName(name.data(), &length)) return Caught(rv, kFn, __LINE__);
    // The reported length is capped at the buffer: if the handler reported 5000, only the 4096
    // bytes that exist would be read.
    appName = enrolhost::WideText(std::string(name.data(), std::min(length, kAppNameRoom)));
    return 0;
}

uint32_t CQORECCEnroll::GetLogMsg(std::u16string& text) {
    constexpr const char* kFn = "QORIPC::CQORECCEnroll::GetLogMsg";
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler(kFn, __LINE__)) return Caught(rv, kFn, __LINE__);
    uint32_t size = 0;
    // The first call passes no buffer and only asks for the size; the second, below, fetches the
    // text.
    if (uint32_t rv = m_QORUSBKEYHandler->GetLogText(nullptr, &size)) return Caught(rv, kFn, __LINE__);
    std::vector<char> buffer;
    try {
        buffer.assign(size + 1, 0);
    } catch (const std::bad_alloc&) {
        if (m_pLog) m_pLog->WriteNumber("CQORECCEnroll::GetLogMsg new pbName", size, kSource, kFn, __LINE__);
        return Caught(ECCENROLL_NO_HANDLER, kFn, __LINE__);
    }
    if (uint32_t rv = m_QORUSBKEYHandler->GetLogText(buffer.data(), &size)) return Caught(rv, kFn, __LINE__);
    // The text ends at the first zero, and the search for it is bounded by the buffer's size, so
    // it cannot run past the end.
    text = enrolhost::WideText(std::string(buffer.data(), strnlen(buffer.data(), buffer.size())));
    return 0;
}

void CQORECCEnroll::ClearLogMsg() {
    // With no result to return, a missing handler simply means that nothing is cleared.
    if (RequireHandler("QORIPC::CQORECCEnroll::ClearLogMsg", __LINE__) == 0) m_QORUSBKEYHandler->ClearLog();
}

uint32_t CQORECCEnroll::GetUSBKeyName(std::u16string& keyName) {
    keyName = CurrentKeyName();
    return 0;
}

uint32_t CQORECCEnroll::SetRootCertDN(const std::u16string& dn) {
    // Only stored here. DecryptData without a serial number and ExportCert use it to select a
    // certificate.
    m_strRootCertDN = dn;
    return m_ulErrorCode = 0;
}

uint32_t CQORECCEnroll::SetCertTime(const std::u16string& startTime, const std::u16string& endTime) {
    // Neither text is checked or converted here; they reach the handler only when DecryptData runs
    // without a serial number.
    m_strCertStartTime = startTime;
    m_strCertEndTime = endTime;
    return m_ulErrorCode = 0;
}

uint32_t CQORECCEnroll::SetContainerName(const std::u16string& name) {
    m_strCurrentContainerName = name;
    return m_ulErrorCode = 0;
}

// Collects the installed providers of type m_usCSPType. The enumeration index counts all
// providers, while count covers the stored ones: with types 1, 24, 24 and m_usCSPType 24, the
// providers at 1 and 2 become names 0 and 1.
uint32_t CQORECCEnroll::GetCSPCount() {
    uint32_t count = 0;
    m_ulCSPCount = 0;
    // Names of an earlier enumeration do not outlive it.
    for (std::u16string& name : m_strCSPNames) name.clear();
    for (DWORD index = 0;; ++index) {
        DWORD type = 0, size = 0;
        // Asks only for the type and the name's size. The loop has no other end than this call
        // failing, which is how the end of the list shows.
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &size)) break;
        if (type != m_usCSPType) continue;
        std::vector<char> name(size + 1, 0);
        // Leaves m_ulCSPCount at 0, so the next GetCSPNameex enumerates again.
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, name.data(), &size)) return 0;
        // Matches beyond the array's room are neither stored nor counted, so the count never
        // exceeds kMaxEccCspNames.
        if (count < kMaxEccCspNames) m_strCSPNames[count++] = enrolhost::WideText(name.data());
    }
    m_ulCSPCount = count;
    return count;
}

uint32_t CQORECCEnroll::GetCSPNameex(uint16_t index, std::u16string& name) {
    // Enumerates on first use, so callers need not call GetCSPCount beforehand. If no provider
    // matches, the count stays 0 and each call enumerates again.
    if (m_ulCSPCount == 0) GetCSPCount();
    if (index > m_ulCSPCount || index >= kMaxEccCspNames) return m_ulErrorCode = 1;
    name = m_strCSPNames[index];
    return 0;
}

uint32_t CQORECCEnroll::SetCspType(uint16_t type) {
    m_usCSPType = type;
    // The stored names belong to the former type, so they are rebuilt at once. Finding none is not
    // an error here; the count tells.
    GetCSPCount();
    return 0;
}

uint32_t CQORECCEnroll::GetKeyLen(uint16_t, std::u16string&) { return m_ulErrorCode = 0; }

uint32_t CQORECCEnroll::GetErrorMsg(std::u16string& message) {
    // m_ulErrorCode is not reset here, so asking for the message does not lose the code of the
    // failure.
    message = m_strErrorMsg;
    return 0;
}

}  // namespace QORIPC
