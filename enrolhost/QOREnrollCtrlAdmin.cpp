// The facade's administration: the list of installed CSPs of one type, PIN and slot work on
// PKCS#11 keys through CUSBKeyAdmin, and the process log. PINs are handed on in the system code
// page and never written to a log or the trace.
#include "enrolhost/QOREnrollCtrl.h"

#include <cstdio>

#include "enrolhost/CallTracer.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/UsbKeyAdmin.h"

namespace QORIPC {

using namespace enrolhost;

namespace {

// Keeps a cached table of CSP names and runs each token operation against a PKCS#11 library loaded
// for that one call. GetCSPCount rebuilds m_CSPNames and m_nCSPCount for the type in m_nCSPType;
// GetCSPNameex reads that cache, and SetCspType changes the type and rebuilds it. The USB key
// methods pass a lambda to WithUsbKeyAdmin, which loads the library named through SetP11FileName,
// so that name has to be set first. Failures are kept in m_dwErrorCode as well as returned.
const char* const kSource = "QOREnrollCtrl";

}  // namespace

// ---- CSP list ----

uint32_t CQOREnrollCtrl::GetCSPCount() {
    static const char* const kFn = "QORIPC::CQOREnrollCtrl::GetCSPCount";
    m_dwErrorCode = 0;
    // The cache is emptied before the enumeration, so a return halfway leaves a count of 0 and no
    // names of an earlier type.
    m_nCSPCount = 0;
    for (std::u16string& name : m_CSPNames) name.clear();
    uint32_t count = 0;
    for (DWORD index = 0;; ++index) {
        DWORD type = 0, size = 0;
        // With a null buffer the call only reports the size in bytes that the name at this index
        // needs; the second call below fetches the text.
        if (!CryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &size)) {
            const DWORD err = GetLastError();
            if (err == static_cast<DWORD>(NTE_FAIL)) continue;  // a damaged entry of the table
            // The normal end of the table is not logged. Another error is logged and ends the loop
            // too, but the names collected so far are kept and counted.
            if (err != static_cast<DWORD>(ERROR_NO_MORE_ITEMS))
                AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "枚举csp CryptEnumProviders() 失败 : %lu",
                                 static_cast<unsigned long>(err));
            break;
        }
        // The size is in bytes: 80 bytes give 40 characters, plus one. The extra zero guarantees
        // that the search for the terminator below finds one, since resize with npos would throw.
        std::u16string name(size / sizeof(char16_t) + 1, u'\0');
        if (!CryptEnumProvidersW(index, nullptr, 0, &type, reinterpret_cast<LPWSTR>(name.data()), &size)) {
            for (std::u16string& kept : m_CSPNames) kept.clear();
            return 0;
        }
        name.resize(name.find(u'\0'));
        const std::string ansi = AnsiText(name);
        char line[600];
        std::snprintf(line, sizeof line, "遍历cspname:%d:%s", static_cast<int>(index), ansi.c_str());
        m_pLog->Write(line, nullptr, kSource, kFn, __LINE__);
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "csp type:%lu cpsname:%s", static_cast<unsigned long>(type),
                         ansi.c_str());
        // Providers of other types are logged but not stored. Once kMaxCspNames names are held the
        // loop still runs on for the log, and the count stays within the array.
        if (type != static_cast<DWORD>(m_nCSPType) || count >= kMaxCspNames) continue;
        m_CSPNames[count++] = name;
    }
    char line[100];
    std::snprintf(line, sizeof line, "枚举csp CryptEnumProviders() 数量%d", static_cast<int>(count));
    m_pLog->Write(line, nullptr, kSource, kFn, __LINE__);
    m_nCSPCount = count;
    return count;
}

uint32_t CQOREnrollCtrl::GetCSPNameex(int16_t index, std::u16string& name) {
    // A count of 0 stands both for "not listed yet" and "none found", so in the second case each
    // call enumerates again.
    if (m_nCSPCount == 0) GetCSPCount();
    m_dwErrorCode = 0;
    // The sign is tested before the cast, which would turn -1 into a huge index. With 3 names, 0
    // to 2 are valid and 3 returns 1, leaving name untouched.
    if (index < 0 || static_cast<uint32_t>(index) >= m_nCSPCount) return m_dwErrorCode = 1;
    name = m_CSPNames[index];
    return 0;
}

uint32_t CQOREnrollCtrl::GetKeyLen(int16_t, std::u16string&) { return m_dwErrorCode = 0; }

uint32_t CQOREnrollCtrl::SetCspType(int16_t type) {
    // The type must be stored before the rebuild, because GetCSPCount filters by it.
    m_nCSPType = type;
    GetCSPCount();
    return m_dwErrorCode = 0;
}

// ---- PKCS#11 keys ----

uint32_t CQOREnrollCtrl::SetP11FileName(const std::u16string& fileName) {
    m_dwErrorCode = 0;
    // The name is only stored. A wrong one shows up as a load error in the next USB key call.
    m_strP11FileName = fileName;
    return 0;
}

// Runs one piece of work on a freshly loaded library; its status becomes both the return value and
// m_dwErrorCode. If loading fails, the work is not run and the caller's outputs stay as they were.
// The lambdas may capture by reference because the work ends before this returns.
template <class Work>
uint32_t CQOREnrollCtrl::WithUsbKeyAdmin(Work work) {
    static const char* const kFn = "QORIPC::CQOREnrollCtrl::WithUsbKeyAdmin";
    m_dwErrorCode = 0;
    CUSBKeyAdmin admin;
    // Only a bare file name of a library in the system directory is loaded (126 otherwise).
    if (uint32_t status = admin.Load(m_strP11FileName, 1)) {
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "加载P11库失败 %s : %lu", AnsiText(m_strP11FileName).c_str(),
                         static_cast<unsigned long>(status));
        return m_dwErrorCode = status;
    }
    return m_dwErrorCode = work(admin);
}

uint32_t CQOREnrollCtrl::GetUSBKeyDevCount(uint32_t& count) {
    return WithUsbKeyAdmin([&](CUSBKeyAdmin& admin) { return admin.GetP11DevCount(count); });
}

uint32_t CQOREnrollCtrl::GetUSBKeyDevInfo(std::u16string& info) {
    return WithUsbKeyAdmin([&](CUSBKeyAdmin& admin) {
        std::string text;
        const uint32_t status = admin.GetDevInfo(text);
        // The caller's text is replaced only on success.
        if (!status) info = WideText(text);
        return status;
    });
}

uint32_t CQOREnrollCtrl::GetUSBKEYID(int16_t slotID, std::u16string& id) {
    return WithUsbKeyAdmin([&](CUSBKeyAdmin& admin) {
        std::string serial;
        // The slot number is passed as unsigned, so a negative slotID becomes a large one: -1
        // arrives as 65535.
        const uint32_t status = admin.GetTokenSerial(static_cast<uint16_t>(slotID), serial);
        if (!status) id = WideText(serial);
        return status;
    });
}

uint32_t CQOREnrollCtrl::UnLockUSBKey(int16_t slotID, const std::u16string& adminPIN, const std::u16string& newUserPIN) {
    return WithUsbKeyAdmin([&](CUSBKeyAdmin& admin) {
        // Both converted PINs live until the lambda ends, so they outlast the UnlockPIN call that
        // uses them.
        const PinText so(adminPIN), user(newUserPIN);
        return admin.UnlockPIN(static_cast<uint16_t>(slotID), so.text, user.text);
    });
}

uint32_t CQOREnrollCtrl::SetUSBKeyPIN(int16_t slotID, const std::u16string& oldPIN, const std::u16string& newPIN,
                                      int16_t isUserPIN) {
    return WithUsbKeyAdmin([&](CUSBKeyAdmin& admin) {
        const PinText before(oldPIN), after(newPIN);
        // Any non-zero flag, -1 included, selects the user PIN and is passed as 1.
        return admin.SetPIN(static_cast<uint16_t>(slotID), before.text, after.text, isUserPIN ? 1 : 0);
    });
}

// ---- the process log ----

uint32_t CQOREnrollCtrl::GetLogMsg(std::u16string& text) {
    m_dwErrorCode = 0;
    text = GetLogMessages();
    return 0;
}

// Leaves m_dwErrorCode alone, so the code of an earlier failure can still be read afterwards.
void CQOREnrollCtrl::ClearLogMsg() { ClearLogMessages(); }

}  // namespace QORIPC
