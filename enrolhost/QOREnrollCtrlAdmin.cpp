// The facade's administration: the list of installed CSPs of one type, key containers of a CSP
// (all of them, or those that no certificate refers to), a CSP's signature PIN, store look-ups by
// serial number, PIN and slot work on PKCS#11 keys through CUSBKeyAdmin, and the process log.
// PINs are handed on in the system code page and never written to a log or the trace.
#include "enrolhost/QOREnrollCtrl.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <vector>

#include "enrolhost/CallTracer.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/UsbKeyAdmin.h"

namespace QORIPC {

using namespace enrolhost;

namespace {

const char* const kSource = "QOREnrollCtrl";

// Wipes a PIN's narrow copy when it goes.
struct PinText {
    explicit PinText(const std::u16string& pin) : text(AnsiText(pin)) {}
    ~PinText() { OPENSSL_cleanse(text.data(), text.size()); }
    PinText(const PinText&) = delete;
    PinText& operator=(const PinText&) = delete;
    std::string text;
};

// Serial number texts compare without surrounding white space and letter case.
std::u16string SerialKey(const std::u16string& serial) {
    const char16_t* space = u" \t\r\n\v\f";
    const size_t first = serial.find_first_not_of(space);
    if (first == std::u16string::npos) return {};
    std::u16string key = serial.substr(first, serial.find_last_not_of(space) - first + 1);
    for (char16_t& c : key)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return key;
}

// The key-provider CSP (wantCsp) or container name of the first "MY" certificate with that serial.
bool FindMyCertBySN(const std::u16string& sn, bool wantCsp, std::u16string& name) {
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    if (!my) return false;
    const std::u16string wanted = SerialKey(sn);
    bool found = false;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(my, nullptr); c; c = CertEnumCertificatesInStore(my, c)) {
        CCertificate cert(c);
        const char16_t* serial = cert.GetSerialNumberText(0);
        if (!serial || SerialKey(serial) != wanted) continue;
        const char16_t* value = wantCsp ? cert.GetKeyProviderName() : cert.GetKeyContainerName();
        name = value ? value : u"";
        found = true;
        CertFreeCertificateContext(c);
        break;
    }
    CertCloseStore(my, 0);
    return found;
}

}  // namespace

// ---- CSP list ----

uint32_t CQOREnrollCtrl::GetCSPCount() {
    static const char* const kFn = "QORIPC::CQOREnrollCtrl::GetCSPCount";
    m_dwErrorCode = 0;
    m_nCSPCount = 0;
    for (std::u16string& name : m_CSPNames) name.clear();
    uint32_t count = 0;
    for (DWORD index = 0;; ++index) {
        DWORD type = 0, size = 0;
        if (!CryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &size)) {
            const DWORD err = GetLastError();
            if (err == static_cast<DWORD>(NTE_FAIL)) continue;  // a damaged entry of the table
            if (err != static_cast<DWORD>(ERROR_NO_MORE_ITEMS))
                AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "枚举csp CryptEnumProviders() 失败 : %lu",
                                 static_cast<unsigned long>(err));
            break;
        }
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
    if (m_nCSPCount == 0) GetCSPCount();
    m_dwErrorCode = 0;
    if (index < 0 || static_cast<uint32_t>(index) >= m_nCSPCount) return m_dwErrorCode = 1;
    name = m_CSPNames[index];
    return 0;
}

uint32_t CQOREnrollCtrl::GetKeyLen(int16_t, std::u16string&) { return m_dwErrorCode = 0; }

uint32_t CQOREnrollCtrl::SetCspType(int16_t type) {
    m_nCSPType = type;
    GetCSPCount();
    return m_dwErrorCode = 0;
}

// ---- key containers, the signature PIN and store look-ups ----

uint32_t CQOREnrollCtrl::DeleteContainers(const std::u16string& cspName, bool keepCertified, const char* what,
                                          const char* function, bool narrowCodes) {
    // The 16-bit result's code, as it is logged: its low 16 bits sign-extended.
    auto shown = [&](uint32_t code) {
        return static_cast<unsigned long>(narrowCodes ? static_cast<uint32_t>(static_cast<int16_t>(code & 0xFFFF)) : code);
    };
    const std::string csp = AnsiText(cspName);
    AppendLogMessage(m_pLog, kSource, function, __LINE__, "%s 供应商：%s", what, csp.c_str());
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, csp.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        const uint32_t err = GetLastError();
        AppendLogMessage(m_pLog, kSource, function, __LINE__, "%s CryptAcquireContext Error:%lu", what, shown(err));
        return err;
    }
    uint32_t result = 0;
    std::vector<std::string> names;
    DWORD longest = 0;
    if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST)) {
        // A CSP without containers has nothing to delete.
        if (GetLastError() != static_cast<DWORD>(ERROR_NO_MORE_ITEMS)) result = GetLastError();
    } else {
        // Every call is offered the whole buffer, which grows when a name does not fit, so that
        // a short name never cuts the enumeration short.
        std::vector<char> buffer(static_cast<size_t>(longest) + 1);
        for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
            DWORD length = static_cast<DWORD>(buffer.size());
            std::fill(buffer.begin(), buffer.end(), '\0');
            BOOL fetched = CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buffer.data()), &length, flags);
            if (!fetched && GetLastError() == static_cast<DWORD>(ERROR_MORE_DATA) && length >= buffer.size()) {
                buffer.assign(static_cast<size_t>(length) + 1, '\0');
                length = static_cast<DWORD>(buffer.size());
                fetched = CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buffer.data()), &length, flags);
            }
            if (!fetched) {
                // The end of the list; another failure is reported, and the names fetched before
                // it are still dealt with.
                const DWORD err = GetLastError();
                if (flags == CRYPT_FIRST || err != static_cast<DWORD>(ERROR_NO_MORE_ITEMS)) result = err;
                break;
            }
            const std::string name(buffer.data());
            if (keepCertified && IsHaveCert(cspName, WideText(name))) {
                AppendLogMessage(m_pLog, kSource, function, __LINE__, "%s 有证书 容器 %s", what, name.c_str());
                continue;
            }
            names.push_back(name);
        }
    }
    if (result)
        AppendLogMessage(m_pLog, kSource, function, __LINE__, "%s CryptGetProvParam Error:%lu", what, shown(result));
    for (const std::string& name : names) {
        HCRYPTPROV gone = 0;
        if (CryptAcquireContextA(&gone, name.c_str(), csp.c_str(), PROV_RSA_FULL, CRYPT_DELETEKEYSET)) {
            AppendLogMessage(m_pLog, kSource, function, __LINE__, "%s 删除容器 成功 :%s", what, name.c_str());
        } else {
            result = GetLastError();
            AppendLogMessage(m_pLog, kSource, function, __LINE__, "%s 删除容器 %s Error:%lu", what, name.c_str(),
                             shown(result));
        }
    }
    CryptReleaseContext(prov, 0);
    return result;
}

uint32_t CQOREnrollCtrl::DeleteContainerByCSP(const std::u16string& cspName) {
    return DeleteContainers(cspName, false, "删除密钥容器", "QORIPC::CQOREnrollCtrl::DeleteContainerByCSP", true);
}

uint32_t CQOREnrollCtrl::DelContainerNotHaveCert(const std::u16string& cspName) {
    return DeleteContainers(cspName, true, "删除没有证书的密钥容器", "QORIPC::CQOREnrollCtrl::DelContainerNotHaveCert",
                            false);
}

bool CQOREnrollCtrl::IsHaveCert(const std::u16string& cspName, const std::u16string& containerName) {
    static const char* const kFn = "QORIPC::CQOREnrollCtrl::IsHaveCert";
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    if (!my) return false;
    const std::string asked = AnsiText(containerName);
    bool found = false;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(my, nullptr); c; c = CertEnumCertificatesInStore(my, c)) {
        CCertificate cert(c);
        const char16_t* provider = cert.GetKeyProviderName();
        const char16_t* container = cert.GetKeyContainerName();
        const std::u16string certProvider = provider ? provider : u"";
        const std::u16string certContainer = container ? container : u"";
        found = provider && container && certProvider == cspName && certContainer.find(containerName) != std::u16string::npos;
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "删除没有证书的密钥容器 有证书 %s 容器 %s,比较的容器名 %s %s",
                         AnsiText(certProvider).c_str(), AnsiText(certContainer).c_str(), asked.c_str(),
                         found ? "比较一致" : "比较不一致");
        if (found) {
            CertFreeCertificateContext(c);
            break;
        }
    }
    CertCloseStore(my, 0);
    return found;
}

uint32_t CQOREnrollCtrl::SetPassWord(const std::u16string& cspName, const std::u16string& pin) {
    static const char* const kFn = "QORIPC::CQOREnrollCtrl::SetPassWord";
    const PinText narrow(pin);
    const std::string csp = AnsiText(cspName);
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "设置密码 供应商：%s", csp.c_str());
    if (narrow.text.size() > kMaxSignaturePinBytes) {
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "设置密码 PIN长度超过%lu字节",
                         static_cast<unsigned long>(kMaxSignaturePinBytes));
        return ERROR_INVALID_PARAMETER;
    }
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, csp.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        const uint32_t err = GetLastError();
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "设置密码 CryptAcquireContext Error:%lu", static_cast<unsigned long>(err));
        return err;
    }
    uint32_t result = 0;
    if (CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(narrow.text.c_str()), 0)) {
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "设置密码成功 cpsname=%s", csp.c_str());
    } else {
        result = GetLastError();
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "设置密码 CryptSetProvParam Error:%lu", static_cast<unsigned long>(result));
    }
    CryptReleaseContext(prov, 0);
    return result;
}

bool CQOREnrollCtrl::GetCSPNameBySN(const std::u16string& sn, std::u16string& cspName) {
    return FindMyCertBySN(sn, true, cspName);
}

bool CQOREnrollCtrl::GetContainerNameBySN(const std::u16string& sn, std::u16string& containerName) {
    return FindMyCertBySN(sn, false, containerName);
}

// ---- PKCS#11 keys ----

uint32_t CQOREnrollCtrl::SetP11FileName(const std::u16string& fileName) {
    m_dwErrorCode = 0;
    m_strP11FileName = fileName;
    return 0;
}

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
        if (!status) info = WideText(text);
        return status;
    });
}

uint32_t CQOREnrollCtrl::GetUSBKEYID(int16_t slotID, std::u16string& id) {
    return WithUsbKeyAdmin([&](CUSBKeyAdmin& admin) {
        std::string serial;
        const uint32_t status = admin.GetTokenSerial(static_cast<uint16_t>(slotID), serial);
        if (!status) id = WideText(serial);
        return status;
    });
}

uint32_t CQOREnrollCtrl::UnLockUSBKey(int16_t slotID, const std::u16string& adminPIN, const std::u16string& newUserPIN) {
    return WithUsbKeyAdmin([&](CUSBKeyAdmin& admin) {
        const PinText so(adminPIN), user(newUserPIN);
        return admin.UnlockPIN(static_cast<uint16_t>(slotID), so.text, user.text);
    });
}

uint32_t CQOREnrollCtrl::SetUSBKeyPIN(int16_t slotID, const std::u16string& oldPIN, const std::u16string& newPIN,
                                      int16_t isUserPIN) {
    return WithUsbKeyAdmin([&](CUSBKeyAdmin& admin) {
        const PinText before(oldPIN), after(newPIN);
        return admin.SetPIN(static_cast<uint16_t>(slotID), before.text, after.text, isUserPIN ? 1 : 0);
    });
}

// ---- the process log ----

uint32_t CQOREnrollCtrl::GetLogMsg(std::u16string& text) {
    m_dwErrorCode = 0;
    text = GetLogMessages();
    return 0;
}

void CQOREnrollCtrl::ClearLogMsg() { ClearLogMessages(); }

}  // namespace QORIPC
