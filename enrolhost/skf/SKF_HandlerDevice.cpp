// The SKF handler's work at the level of devices and applications: connecting a device, device
// authentication, the certificate list over every key, application listing and key
// administration.
#include "enrolhost/skf/SKF_HandlerImp.h"

#include "enrolhost/skf/DesCipher.h"
#include "enrolhost/skf/SKF_HandlerInternal.h"
#include "enrolhost/skf/SelectDeviceDlg.h"
#include "tokenapi/keyaccess/CInputPINDlg.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

using namespace skfh;

namespace {

// For the log's 0x%X fields: on a 64-bit build the casts keep the low 32 bits of the pointer, so
// the result serves for reading a log and cannot be turned back into a handle.
unsigned Hex(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// The kind 3 device key of the deployment: 16 bytes from 32 hexadecimal digits, or false.
bool ReadDevAuthKey3(uint8_t key[16]) {
    HKEY hk = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, CSKF_HandlerImp::kSettingsKey, 0, KEY_READ, &hk) != ERROR_SUCCESS)
        return false;
    // The buffer is zeroed and the query is told one byte less than its size, so the text stays
    // terminated even when the registry value was stored without its null. A value longer than 79
    // bytes makes the query fail.
    char text[80] = {};
    DWORD type = 0, size = sizeof text - 1;
    LSTATUS st = RegQueryValueExA(hk, CSKF_HandlerImp::kDevAuthKey3Value, nullptr, &type,
                                  reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(hk);
    if (st != ERROR_SUCCESS || type != REG_SZ) return false;
    // Exactly 32 characters, two for each of the 16 key bytes. Past this point the loop can index
    // text[2 * i + 1] up to 31 without a further length check.
    if (strnlen(text, sizeof text) != 32) return false;
    for (int i = 0; i < 16; ++i) {
        unsigned v = 0;
        // The isxdigit tests are needed beside sscanf, because %2x also takes leading blanks or a
        // sign and would read "+7" as 7. With "3F" at text[2] and text[3], i is 1 and key[1]
        // becomes 0x3F. A bad digit ends the loop with key partly filled, so the caller must go by
        // the result and not by the bytes.
        if (sscanf(text + 2 * i, "%2x", &v) != 1 || !isxdigit(static_cast<unsigned char>(text[2 * i])) ||
            !isxdigit(static_cast<unsigned char>(text[2 * i + 1]))) {
            Wipe(text, sizeof text);
            return false;
        }
        key[i] = static_cast<uint8_t>(v);
    }
    Wipe(text, sizeof text);
    return true;
}

// A "%d:%d:%d" date at the given local time of day; false when the text does not read so.
bool DateAt(const std::string& text, int hour, int minute, int second, time_t& out) {
    int y = 0, m = 0, d = 0;
    // The order is year, month, day, and text after the third number is ignored. Ranges are not
    // tested: mktime carries an excess over, so "2024:2:31" becomes 2 March 2024.
    if (sscanf(text.c_str(), "%d:%d:%d", &y, &m, &d) != 3) return false;
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0: "2024:3:15" gives tm_year 124 and tm_mon
    // 2.
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applied on that date. A
    // fixed 0 would shift summer dates by an hour in zones that use it.
    t.tm_isdst = -1;
    out = mktime(&t);
    return out != static_cast<time_t>(-1);
}

}  // namespace

// ---- Device connection and authentication ------------------------------------------------------------

uint32_t CSKF_HandlerImp::OpenDevice(const char* pszDevName) {
    // A device counts as open when the handle and m_KeyIsOpen are both set, and OpenKey sets the
    // flag once an application has opened. In that state pszDevName is ignored, so a caller that
    // wants another device must close this one first.
    if (m_HDevice && m_KeyIsOpen) {
        SKFH_LOG("CSKF_HandlerImp::OpenDevice m_HDevice != NULL 并且 m_KeyIsOpen");
        return 0;
    }
    if (!m_pSKF_EnumDev || !m_pSKF_ConnectDev || !m_pSKF_DisConnectDev || !m_pSKF_GetDevState) {
        SKFH_LOG("CSKF_HandlerImp::OpenDevice m_pSKF_EnumDev == NULL || m_pSKF_ConnectDev == NULL || "
                 "m_pSKF_DisConnectDev == NULL || m_pSKF_GetDevState == NULL");
        return SKFH_NO_APPLICATION;
    }
    // The first call passes no buffer and asks for the size of the name list. SAR_BUFFER_TOO_SMALL
    // is accepted as well as 0, since it too can be the answer to a call without a buffer.
    uint32_t size = 0, rv = m_pSKF_EnumDev(1, nullptr, &size);
    SKFH_LOG("CSKF_HandlerImp::OpenDevice SKF_EnumDev ulNameLen : %lu", static_cast<unsigned long>(size));
    if (rv != 0 && rv != SAR_BUFFER_TOO_SMALL) {
        // Reset before the second try, so that a size left behind by the failed call is not taken
        // for a result.
        size = 0;
        rv = Repeat(u"m_pSKF_EnumDev", Args({{u"bPresent", Num(1)}, {u"szNameList", Ptr(nullptr)}, {u"pulSize", Num(0)}}),
                    __LINE__, [&] { return m_pSKF_EnumDev(1, nullptr, &size); });
        SKFH_LOG("CSKF_HandlerImp::OpenDevice SKF_EnumDev errorcode : %lu", static_cast<unsigned long>(rv));
        if (rv != 0) return Caught(rv, "CSKF_HandlerImp::OpenDevice");
    }
    // The list is a run of null-terminated names closed by an empty one, so a size of 0 or 1
    // leaves no room for a name.
    if (size <= 1) {
        SKFH_LOG("CSKF_HandlerImp::OpenDevice ulNameLen 小于等于 1");
        return Caught(SKFH_NO_DEVICE, "CSKF_HandlerImp::OpenDevice");
    }
    // Two zero bytes beyond the reported size keep the list terminated even if the driver fills
    // the buffer without its closing nulls.
    std::vector<char> list(size + 2, 0);
    uint32_t listSize = size;
    SKFH_CALL(rv, m_pSKF_EnumDev, Args({{u"bPresent", Num(1)}, {u"szNameList", Ptr(list.data())}, {u"pulSize", Num(size)}}),
              1, list.data(), &listSize);
    SKFH_LOG("CSKF_HandlerImp::OpenDevice SKF_EnumDev ulNameLen : %lu", static_cast<unsigned long>(listSize));
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::OpenDevice SKF_EnumDev errorcode : %lu", static_cast<unsigned long>(rv));
        return Caught(rv, "CSKF_HandlerImp::OpenDevice");
    }
    // The second call may report another length than the first. Taking the smaller of the two
    // keeps the split inside what was asked for.
    const std::vector<std::string> names = SplitNames(list.data(), std::min<uint32_t>(listSize, size));
    // The name is settled in this order: the caller's, the sole device present, the name
    // remembered from before if it is still listed, and last the dialog. With devices A and B
    // present, a remembered B is used without asking, while a remembered C brings up the dialog.
    // The caller's name is not looked up in the list, so a wrong one shows as a failed connect.
    if (pszDevName && *pszDevName) {
        m_strDevName = pszDevName;
    } else if (names.size() == 1) {
        m_strDevName = names[0];
    } else if (std::find(names.begin(), names.end(), m_strDevName) == names.end()) {
        CSelectDeviceDlg dlg;
        dlg.m_pDeviceNames = &names;
        if (dlg.DoModal() == IDOK) m_strDevName = dlg.m_strDevice;
    }
    SKFH_CALL(rv, m_pSKF_ConnectDev, Args({{u"szName", Text(m_strDevName.c_str())}, {u"phDev", Ptr(&m_HDevice)}}),
              m_strDevName.c_str(), &m_HDevice);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::OpenDevice SKF_ConnectDev errorcode : %lu;DeviceName = %s",
                 static_cast<unsigned long>(rv), m_strDevName.c_str());
        // Forgetting the name makes the next call choose afresh instead of trying the same device
        // again. The driver's own code goes to the log, while Caught is given SKFH_NO_DEVICE
        // whatever the cause was.
        m_strDevName.clear();
        return Caught(SKFH_NO_DEVICE, "CSKF_HandlerImp::OpenDevice");
    }
    return 0;
}

// Answers a challenge of the device: it connects, draws random bytes from the device, builds the
// reply that m_DevKind calls for and hands it to SKF_DevAuth. A null or empty pszKey means the key
// is looked up or asked for. The device stays connected afterwards, which CheckKey, the creation
// of applications and both format methods build on.
uint32_t CSKF_HandlerImp::AuthDevice(const char* pszKey) {
    if (uint32_t rv = OpenDevice(""); rv != 0) return rv;
    if (!m_pSKF_GenRandom || !m_pSKF_DevAuth || !m_pSKF_GetDevInfo || !m_pSKF_SetSymmKey || !m_pSKF_EncryptInit ||
        !m_pSKF_Encrypt || !m_pSKF_CloseHandle)
        return SKFH_NO_APPLICATION;
    // Kind 3 devices share one key, a setting of the deployment: without it nothing is sent.
    uint8_t key3[16] = {};
    if (m_DevKind == 3 && !ReadDevAuthKey3(key3)) {
        SKFH_LOG("CSKF_HandlerImp::AuthDevice %s\\%s 没有设置", kSettingsKey, kDevAuthKey3Value);
        return Caught(static_cast<uint32_t>(NTE_NO_KEY), "CSKF_HandlerImp::AuthDevice");
    }
    // This algorithm stands if the device information cannot be read. Otherwise the device names
    // the one it expects, and SKF_SetSymmKey gets that below.
    uint32_t alg = SGD_SSF33_ECB;
    DEVINFO info{};
    if (m_pSKF_GetDevInfo(m_HDevice, &info) == 0) alg = info.DevAuthAlgId;

    // Sixteen bytes although 8 are drawn: the zeroed second half pads the random number to the 16
    // bytes that each branch below takes as input.
    uint8_t challenge[16] = {};
    uint32_t rv;
    SKFH_CALL(rv, m_pSKF_GenRandom, Args({{u"hDev", Ptr(m_HDevice)}, {u"pbRandom", Ptr(challenge)}, {u"ulRandomLen", Num(8)}}),
              m_HDevice, challenge, 8);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::AuthDevice SKF_GenRandom ulRandomLen = %lu,errorcode : %lu", 8ul,
                 static_cast<unsigned long>(rv));
        Wipe(key3, sizeof key3);
        return Caught(rv, "CSKF_HandlerImp::AuthDevice");
    }

    // The key: the caller's, else one set as the PIN, else one typed before, else asked for.
    std::string key = pszKey ? pszKey : "";
    // The PIN goes before a key typed earlier, so m_strDevKey is used when no PIN is set. The
    // dialog appears when both are empty.
    if (key.empty()) key = !m_strPIN.empty() ? m_strPIN : m_strDevKey;
    bool typed = false;
    if (key.empty()) {
        CInputPINDlg dlg(nullptr);
        if (dlg.DoModal() != IDOK) {
            SKFH_LOG("CSKF_HandlerImp::AuthDevice Click the Cancel button");
            Wipe(key3, sizeof key3);
            return Caught(SKFH_CANCELLED, "CSKF_HandlerImp::AuthDevice");
        }
        key = dlg.m_csPIN;
        // The typed key is stored before it has been tried, which is why a failed authentication
        // below has to wipe it. Otherwise the next call would pick it up silently and spend
        // another try.
        Wipe(m_strDevKey);
        m_strDevKey = key;
        typed = true;
    }
    // The key is brought to 16 bytes: a shorter one is filled up with zeros, a longer one is cut.
    // "12345678" becomes its eight characters followed by eight zero bytes.
    uint8_t key16[16] = {};
    memcpy(key16, key.data(), std::min<size_t>(key.size(), 16));
    Wipe(key);

    uint8_t auth[256] = {};
    uint32_t authLen = 0;
    const char* how = "用密码加密随机数，认证随机数密文";
    void* hKey = nullptr;
    rv = 0;
    // For kind 3 the reply is computed here with the shared key from the registry. The key chosen
    // above plays no part in it, though it has been looked up or asked for all the same.
    if (m_DevKind == 3) {
        CDesCipher::Run(0, CDesCipher::kECB, challenge, auth, 16, key3, 16, nullptr);
        authLen = 16;
    } else if (m_DevKind == 0) {
        // Kind 0 gets the challenge in bytes 0 to 15 and the key itself in bytes 16 to 31,
        // unencrypted. The trace further down masks the data of this kind for that reason.
        memcpy(auth, challenge, 16);
        memcpy(auth + 16, key16, 16);
        authLen = 32;
        how = "用密码直接认证";
    } else {
        // The remaining kinds encrypt through the driver: the key is loaded as a session key, the
        // cipher is started, then the challenge is encrypted. A failure at one step skips those
        // after it and leaves its code in rv.
        SKFH_CALL(rv, m_pSKF_SetSymmKey,
                  Args({{u"hDev", Ptr(m_HDevice)}, {u"pbKey", Secret()}, {u"ulAlgID", Num(alg)}, {u"phKey", Ptr(&hKey)}}),
                  m_HDevice, key16, alg, &hKey);
        if (rv != 0) {
            SKFH_LOG("CSKF_HandlerImp::AuthDevice SKF_SetSymmKey errorcode : %lu;AlgID = %lu",
                     static_cast<unsigned long>(rv), static_cast<unsigned long>(alg));
        } else if ((rv = m_pSKF_EncryptInit(hKey, BLOCKCIPHERPARAM{})) != 0) {
            SKFH_LOG("CSKF_HandlerImp::AuthDevice SKF_EncryptInit EncryptParam={0} errorcode : %lu",
                     static_cast<unsigned long>(rv));
        } else {
            // Goes in as the room in auth and comes back as the length of the ciphertext, which is
            // then the length sent to the device.
            authLen = sizeof auth;
            SKFH_CALL(rv, m_pSKF_Encrypt,
                      Args({{u"hKey", Ptr(hKey)}, {u"pbData", Ptr(challenge)}, {u"ulDataLen", Num(16)},
                            {u"pbEncryptedData", Ptr(auth)}, {u"pulEncryptedLen", Num(sizeof auth)}}),
                      hKey, challenge, 16, auth, &authLen);
            if (rv != 0)
                SKFH_LOG("CSKF_HandlerImp::AuthDevice SKF_Encrypt errorcode : %lu", static_cast<unsigned long>(rv));
        }
    }
    // Both key copies are cleared before the device is asked, so the success and failure paths
    // after this point need not see to them.
    Wipe(key16, sizeof key16);
    Wipe(key3, sizeof key3);
    // Reached with an error when the encryption failed. The device is then not asked, and no try
    // is used up.
    if (rv == 0) {
        // A failed authentication is traced, never repeated: the device counts every try. A key
        // that failed is not kept for the next time.
        rv = m_pSKF_DevAuth(m_HDevice, auth, authLen);
        if (rv != 0) {
            TraceOnly(u"m_pSKF_DevAuth",
                      Args({{u"hDev", Ptr(m_HDevice)},
                            {u"pbAuthData", m_DevKind == 0 ? Secret() : Text(FormatBytesForLog(auth, authLen).c_str())},
                            {u"ulLen", Num(authLen)}}),
                      rv, __LINE__);
            SKFH_LOG("CSKF_HandlerImp::AuthDevice SKF_DevAuth %s errorcode : %lu", how, static_cast<unsigned long>(rv));
            // Applies when the key did not come from the caller. If the caller's own key failed,
            // m_strDevKey was not the one tried and stays for later use. m_strPIN is not touched
            // in either case.
            if (typed || (!pszKey || !*pszKey)) Wipe(m_strDevKey);
        }
    }
    Wipe(auth, sizeof auth);
    // The session key exists just for the kinds that encrypt through the driver. For kinds 0 and 3
    // the handle is still null.
    if (hKey) m_pSKF_CloseHandle(hKey);
    return rv ? Caught(rv, "CSKF_HandlerImp::AuthDevice") : 0;
}

// ---- Applications and the certificate list --------------------------------------------------------------

uint32_t CSKF_HandlerImp::OpenKey(const char* pszAppName) {
    SKFH_LOG("CSKF_HandlerImp::OpenKey(pszAppName=%s)", pszAppName ? pszAppName : "");
    // The range test matters besides the flag: ClearCertList sets m_nSelEntry to 0 and leaves
    // m_bCertSelected as it is, so after clearing, index 0 points into an empty list.
    const bool chosen =
        m_bCertSelected && m_nSelEntry >= 0 && static_cast<size_t>(m_nSelEntry) < m_CertList.size();
    // Without a selection the name is empty, which leaves the choice of device to OpenDevice.
    const std::string device = chosen ? m_CertList[static_cast<size_t>(m_nSelEntry)].strDeviceName : std::string();
    uint32_t rv = OpenDevice(device.c_str());
    if (rv == 0) {
        if (!m_pSKF_EnumApplication || !m_pSKF_OpenApplication) {
            rv = SKFH_NO_APPLICATION;
        } else {
            uint32_t size = 0;
            rv = m_pSKF_EnumApplication(m_HDevice, nullptr, &size);
            if (rv != 0 && rv != SAR_BUFFER_TOO_SMALL) {
                size = 0;
                rv = Repeat(u"m_pSKF_EnumApplication",
                            Args({{u"hDev", Ptr(m_HDevice)}, {u"szAppName", Ptr(nullptr)}, {u"pulSize", Num(0)}}),
                            __LINE__, [&] { return m_pSKF_EnumApplication(m_HDevice, nullptr, &size); });
                SKFH_LOG("CSKF_HandlerImp::OpenKey SKF_EnumApplication(m_HDevice=0x%X,NULL,ulAppNameLen=0) errorcode = %lu",
                         Hex(m_HDevice), static_cast<unsigned long>(rv));
                Close();
                return rv;
            }
            if (size == 0) {
                SKFH_LOG("CSKF_HandlerImp::OpenKey 没有找到应用");
                Close();
                return SKFH_NO_DEVICE;
            }
            // A null name falls back to the application of the selected certificate. An empty
            // string does not: it is passed to the driver as a name. With neither a name nor a
            // selection no application is opened, and control drops to the reset at the end.
            const char* app = pszAppName;
            if (!app && chosen) app = m_CertList[static_cast<size_t>(m_nSelEntry)].strApplicationName.c_str();
            if (app) {
                const std::string name = app;
                SKFH_CALL(rv, m_pSKF_OpenApplication,
                          Args({{u"hDev", Ptr(m_HDevice)}, {u"szAppName", Text(name.c_str())},
                                {u"phApplication", Ptr(&m_hApplication)}}),
                          m_HDevice, name.c_str(), &m_hApplication);
                // Success with a null handle is not accepted. m_KeyIsOpen is set here and nowhere
                // earlier, because OpenDevice and CheckKey read it as the sign that an application
                // is open too.
                if (rv == 0 && m_hApplication) {
                    m_strAppName = name;
                    m_KeyIsOpen = 1;
                    return 0;
                }
                SKFH_LOG("CSKF_HandlerImp::OpenKey SKF_OpenApplication(m_HDevice=0x%X,pszAppName=%s,m_hApplication=0x%X) "
                         "errorcode = %lu",
                         Hex(m_HDevice), name.c_str(), Hex(m_hApplication), static_cast<unsigned long>(rv));
                // Turns a reported success without a handle into an error, so the caller cannot
                // mistake it for an open key.
                if (rv == 0) rv = SKFH_NO_APPLICATION;
            }
        }
    }
    // Reached when no application was opened. Name and flag are reset together, while m_HDevice is
    // left as it stands, so the device may still be connected.
    m_strAppName.clear();
    m_KeyIsOpen = 0;
    return rv;
}

// A null argument leaves that date as it was, an empty string removes it. The text is stored
// unchecked in the year:month:day form that DateAt reads, and it takes effect at the next
// GetCerts.
uint32_t CSKF_HandlerImp::SetCertTime(const char* pszStartTime, const char* pszEndTime) {
    if (pszStartTime) m_strCertStartTime = pszStartTime;
    if (pszEndTime) m_strCertEndTime = pszEndTime;
    return 0;
}

// True means that GetCerts leaves the certificate out. A start date drops those that expire before
// it, an end date those that expire after it, and the end date is looked at when no start date is
// set. A certificate whose expiry cannot be read, or a date that does not parse, gives false, so
// the certificate is kept.
bool CSKF_HandlerImp::CertMatchesTimeFilter(enrolhost::CCertificate& cert) {
    SYSTEMTIME na{};
    if (!cert.GetNotAfter(&na)) return false;
    // NotAfter's calendar fields (UTC) are read as a local time.
    struct tm t = {};
    t.tm_year = na.wYear - 1900;
    t.tm_mon = na.wMonth - 1;
    t.tm_mday = na.wDay;
    t.tm_hour = na.wHour;
    t.tm_min = na.wMinute;
    t.tm_sec = na.wSecond;
    t.tm_isdst = -1;
    const time_t notAfter = mktime(&t);
    time_t at = 0;
    if (!m_strCertStartTime.empty()) {
        if (!DateAt(m_strCertStartTime, 0, 0, 0, at)) return false;
        // The division drops part hours, so a certificate must expire at least a full hour before
        // midnight of the start day to be left out. With a start of 2024:3:15, an expiry at 22:30
        // on the 14th gives 5400 / 3600 = 1 and is dropped, while 23:30 gives 1800 / 3600 = 0 and
        // is kept.
        return static_cast<int64_t>(difftime(at, notAfter)) / 3600 > 0;
    }
    if (!m_strCertEndTime.empty()) {
        if (!DateAt(m_strCertEndTime, 23, 59, 59, at)) return false;
        // The same rounding on the other side: the day's end is 23:59:59, so an expiry at 00:30:00
        // the next day gives -1801 / 3600 = 0 and is kept, and 01:30:00 gives -1 and is dropped.
        return static_cast<int64_t>(difftime(at, notAfter)) / 3600 < 0;
    }
    return false;
}

// The selection indexes go back to 0 along with the list, since they would otherwise point at
// entries that no longer exist.
uint32_t CSKF_HandlerImp::ClearCertList() {
    m_CertList.clear();
    m_nSelEntry = m_nSelContainer = m_nSelCert = 0;
    return 0;
}

// Walks the present devices, their applications and their containers, and appends one entry to
// m_CertList for each container that yields a certificate. Empty or null names select everything
// at their level. A device, application or container that fails is passed over, so the result is
// the status of the last recorded step and does not tell whether something was found. The caller
// has to look at the list.
uint32_t CSKF_HandlerImp::GetCerts(const char* pszAppName, const char* pszContainerName, uint32_t isClear,
                                   const char* pszKeyName, uint32_t bListRSA) {
    SKFH_LOG("CSKF_HandlerImp::GetCerts(pszAppName=%s,pszContainerName=%s,isClear=%s,DevName=%s)",
             pszAppName ? pszAppName : "", pszContainerName ? pszContainerName : "", isClear ? "true" : "false",
             pszKeyName ? pszKeyName : "");
    // Done before the checks below, so with isClear set the old list is gone even when the call
    // then fails. Without it, new entries are added behind the old ones.
    if (isClear) ClearCertList();
    // The walk uses m_HDevice and m_hContainer as its own working handles, so an open key has to
    // be closed before they are overwritten.
    if (m_HDevice && m_KeyIsOpen) Close();
    if (!m_pSKF_EnumDev || !m_pSKF_ConnectDev || !m_pSKF_DisConnectDev || !m_pSKF_EnumApplication ||
        !m_pSKF_OpenApplication || !m_pSKF_CloseApplication || !m_pSKF_EnumContainer || !m_pSKF_OpenContainer ||
        !m_pSKF_CloseContainer || !m_pSKF_GetContainerType || !m_pSKF_ExportCertificate)
        return SKFH_NO_APPLICATION;

    uint32_t size = 0, rv = m_pSKF_EnumDev(1, nullptr, &size);
    SKFH_LOG("CSKF_HandlerImp::GetCerts SKF_EnumDev ulNameLen : %lu", static_cast<unsigned long>(size));
    if (rv != 0 && rv != SAR_BUFFER_TOO_SMALL) {
        size = 0;
        rv = Repeat(u"m_pSKF_EnumDev", Args({{u"bPresent", Num(1)}, {u"szNameList", Ptr(nullptr)}, {u"pulSize", Num(0)}}),
                    __LINE__, [&] { return m_pSKF_EnumDev(1, nullptr, &size); });
        SKFH_LOG("CSKF_HandlerImp::GetCerts SKF_EnumDev errorcode : %lu", static_cast<unsigned long>(rv));
        if (rv != 0) return rv;
    }
    if (size <= 1) {
        SKFH_LOG("CSKF_HandlerImp::GetCerts SKF_EnumDev have not Dev");
        return SKFH_NO_DEVICE;
    }
    std::vector<char> devList(size + 2, 0);
    uint32_t devSize = size;
    SKFH_CALL(rv, m_pSKF_EnumDev, Args({{u"bPresent", Num(1)}, {u"szNameList", Ptr(devList.data())}, {u"pulSize", Num(size)}}),
              1, devList.data(), &devSize);
    SKFH_LOG("CSKF_HandlerImp::GetCerts SKF_EnumDev ulNameLen : %lu", static_cast<unsigned long>(devSize));
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::GetCerts SKF_EnumDev errorcode : %lu; getnamelist error", static_cast<unsigned long>(rv));
        return rv;
    }
    const std::string wantApp = pszAppName ? pszAppName : "", wantCont = pszContainerName ? pszContainerName : "";

    // A name list of the driver into a buffer: the size, then the list.
    auto readList = [](auto enumerate, std::vector<std::string>& names) -> uint32_t {
        uint32_t n = 0;
        uint32_t r = enumerate(static_cast<char*>(nullptr), &n);
        if (r != 0) return r;
        if (n == 0) return SKFH_NO_DEVICE;
        std::vector<char> buf(n + 2, 0);
        uint32_t got = n;
        r = enumerate(buf.data(), &got);
        if (r != 0) return r;
        names = SplitNames(buf.data(), std::min(got, n));
        // A list that splits into no names is reported as an error, so a result of 0 from readList
        // means at least one name.
        return names.empty() ? SKFH_NO_DEVICE : 0;
    };
    // A certificate of the open container, or an empty object.
    auto readCert = [&](bool sign, enrolhost::CCertificate& cert) {
        uint32_t len = 0;
        if (m_pSKF_ExportCertificate(m_hContainer, sign ? 1 : 0, nullptr, &len) != 0 || len == 0) return false;
        std::vector<uint8_t> der(len, 0);
        // The second test guards the buffer: a driver that reports more bytes than it was given
        // room for would otherwise make LoadFromBlob read past the end of der.
        if (m_pSKF_ExportCertificate(m_hContainer, sign ? 1 : 0, der.data(), &len) != 0 || len > der.size()) return false;
        return cert.LoadFromBlob(der.data(), len, nullptr) == 0;
    };

    for (const std::string& dev : SplitNames(devList.data(), std::min(devSize, size))) {
        // From here m_HDevice is the device being walked. It is set back to null when the connect
        // fails, so that a stale handle is not carried into the next round.
        if (m_pSKF_ConnectDev(dev.c_str(), &m_HDevice) != 0 || !m_HDevice) {
            m_HDevice = nullptr;
            continue;
        }
        std::vector<std::string> apps;
        uint32_t r = readList([&](char* b, uint32_t* n) { return m_pSKF_EnumApplication(m_HDevice, b, n); }, apps);
        if (r != 0) {
            rv = r;
        } else {
            for (const std::string& app : apps) {
                if (!wantApp.empty() && app != wantApp) continue;
                HAPPLICATION hApp = nullptr;
                // The inner loops go on after an error, with rv keeping the code until a later
                // step replaces it.
                if ((rv = m_pSKF_OpenApplication(m_HDevice, app.c_str(), &hApp)) != 0 || !hApp) continue;
                std::vector<std::string> conts;
                rv = readList([&](char* b, uint32_t* n) { return m_pSKF_EnumContainer(hApp, b, n); }, conts);
                for (const std::string& cont : conts) {
                    if (!wantCont.empty() && cont != wantCont) continue;
                    if ((rv = m_pSKF_OpenContainer(hApp, cont.c_str(), &m_hContainer)) != 0) {
                        m_hContainer = nullptr;
                        continue;
                    }
                    uint32_t type = 0;
                    // Type 1 is an RSA container, passed over unless bListRSA is set. If the type
                    // cannot be read, the container is listed all the same. The skip has to close
                    // the container itself, as it bypasses the close at the end of the loop.
                    if (m_pSKF_GetContainerType(m_hContainer, &type) == 0 && !bListRSA && type == 1) {
                        m_pSKF_CloseContainer(m_hContainer);
                        m_hContainer = nullptr;
                        rv = 0;
                        continue;
                    }
                    enrolhost::CCertificate sign, enc;
                    const bool hasSign = readCert(true, sign), hasEnc = readCert(false, enc);
                    // Whether an entry is made depends on a certificate having been read, not on
                    // the time filter. If the filter drops both, the entry still appears with its
                    // names and two empty certificate objects.
                    if (hasSign || hasEnc) {
                        SKFContainerCerts certs;
                        certs.strContainerName = cont;
                        if (hasSign && !CertMatchesTimeFilter(sign)) certs.SignCert = sign;
                        if (hasEnc && !CertMatchesTimeFilter(enc)) certs.EncCert = enc;
                        SKFCertEntry entry;
                        entry.strKeyName = pszKeyName ? pszKeyName : "";
                        entry.strDeviceName = dev;
                        entry.strApplicationName = app;
                        entry.Containers.push_back(certs);
                        m_CertList.push_back(std::move(entry));
                    }
                    // Handles are given back from the inside out: the container here, then its
                    // application, then the device.
                    m_pSKF_CloseContainer(m_hContainer);
                    m_hContainer = nullptr;
                    rv = 0;
                }
                m_pSKF_CloseApplication(hApp);
            }
        }
        m_pSKF_DisConnectDev(m_HDevice);
        m_HDevice = nullptr;
    }
    if (m_HDevice) {
        m_pSKF_DisConnectDev(m_HDevice);
        m_HDevice = nullptr;
    }
    return rv;
}

// Gives the driver's list of application names, one null-terminated name after another, not a
// single name. With a null pbName the needed size comes back in *pdNameLen; the caller then calls
// again with a buffer and its size in the same variable.
uint32_t CSKF_HandlerImp::GetAppName(char* pbName, uint32_t* pdNameLen) {
    if (!pdNameLen) return SKFH_BAD_SIZE;
    uint32_t rv = OpenDevice("");
    if (rv != 0) return Caught(rv, "CSKF_HandlerImp::GetAppName");
    if (!m_pSKF_EnumApplication) return SKFH_NO_APPLICATION;
    uint32_t size = 0;
    SKFH_CALL(rv, m_pSKF_EnumApplication, Args({{u"hDev", Ptr(m_HDevice)}, {u"szAppName", Ptr(nullptr)}, {u"pulSize", Num(0)}}),
              m_HDevice, nullptr, &size);
    if (rv == 0 && size == 0) {
        SKFH_LOG("CSKF_HandlerImp::GetAppName ulAppNameLen == 0");
        return SKFH_NO_APP_OPEN;
    }
    if (rv == 0 && !pbName) {
        SKFH_LOG("CSKF_HandlerImp::GetAppName NULL == pbName");
        *pdNameLen = size;
        return 0;
    }
    // *pdNameLen is not changed here. To learn the size needed, the caller has to ask with a null
    // pbName.
    if (rv == 0 && *pdNameLen < size) {
        SKFH_LOG("CSKF_HandlerImp::GetAppName *pdNameLen 小于 ulAppNameLen");
        return SKFH_BUFFER_SMALL;
    }
    if (rv == 0) {
        rv = m_pSKF_EnumApplication(m_HDevice, pbName, pdNameLen);
        // A success with length 0 counts as a failure too, since the size query has just promised
        // a list. The length is restored before the second try because the first has overwritten
        // it.
        if (rv != 0 || *pdNameLen == 0) {
            *pdNameLen = size;
            rv = Repeat(u"m_pSKF_EnumApplication",
                        Args({{u"hDev", Ptr(m_HDevice)}, {u"szAppName", Ptr(pbName)}, {u"pulSize", Num(size)}}), __LINE__,
                        [&] { return m_pSKF_EnumApplication(m_HDevice, pbName, pdNameLen); });
            if (rv == 0 && *pdNameLen == 0) rv = SKFH_NO_APP_OPEN;
        }
    }
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::GetAppName SKF_EnumApplication errorcode : %lu", static_cast<unsigned long>(rv));
        Caught(rv, "CSKF_HandlerImp::GetAppName");
    }
    // The device is released after success and failure alike. Clearing the handle makes later
    // calls connect again instead of using a closed one.
    m_pSKF_DisConnectDev(m_HDevice);
    m_HDevice = nullptr;
    return rv;
}

// ---- Key administration -------------------------------------------------------------------------------

uint32_t CSKF_HandlerImp::ListApplications(std::vector<std::string>& names) {
    // Works on the device already connected in m_HDevice, so callers run AuthDevice first. A
    // device without applications gives 0 and an empty list, which is why CheckKey tests for both.
    names.clear();
    if (!m_pSKF_EnumApplication) return SKFH_NO_APPLICATION;
    uint32_t size = 0, rv;
    SKFH_CALL(rv, m_pSKF_EnumApplication,
              Args({{u"hDev", Ptr(m_HDevice)}, {u"szAppName", Ptr(nullptr)}, {u"pulSize", Num(0)}}), m_HDevice, nullptr,
              &size);
    if (rv != 0 || size == 0) return rv;
    std::vector<char> buf(size + 2, 0);
    uint32_t got = size;
    SKFH_CALL(rv, m_pSKF_EnumApplication,
              Args({{u"hDev", Ptr(m_HDevice)}, {u"szAppName", Ptr(buf.data())}, {u"pulSize", Num(size)}}), m_HDevice,
              buf.data(), &got);
    if (rv != 0) return rv;
    names = SplitNames(buf.data(), std::min(got, size));
    return 0;
}

// The result is a step number and not a driver code: 0 for a usable key, 1 when authentication
// failed, 2 when the application is absent or the list could not be read, 3 when free space is too
// small or unknown. The driver's codes are found in the log.
uint32_t CSKF_HandlerImp::CheckKey(const char* pszKey, const char* pszAppName, uint32_t minFreeSpace) {
    // Without this, OpenDevice would return at once for an open key, and the check would run on
    // the old connection instead of a fresh one.
    if (m_HDevice && m_KeyIsOpen) {
        Close();
        m_HDevice = nullptr;
        m_KeyIsOpen = 0;
    }
    if (AuthDevice(pszKey) != 0) return 1;
    std::vector<std::string> apps;
    uint32_t rv = ListApplications(apps);
    if (rv != 0 || apps.empty()) {
        SKFH_LOG("CSKF_HandlerImp::CheckKey SKF_EnumApplication errorcode : %lu", static_cast<unsigned long>(rv));
        return 2;
    }
    // A null name is searched for as an empty string, so it ends in result 2 unless the device
    // lists such a name.
    const std::string want = pszAppName ? pszAppName : "";
    if (std::find(apps.begin(), apps.end(), want) == apps.end()) {
        SKFH_LOG("CSKF_HandlerImp::CheckKey not find appname : %s", want.c_str());
        return 2;
    }
    // Kind 0 devices pass without the space test, so minFreeSpace has no effect on them.
    if (m_DevKind == 0) return 0;
    DEVINFO info{};
    SKFH_CALL(rv, m_pSKF_GetDevInfo, Args({{u"hDev", Ptr(m_HDevice)}, {u"pDevInfo", Ptr(&info)}}), m_HDevice, &info);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::CheckKey SKF_GetDevInfo errorcode: %lu", static_cast<unsigned long>(rv));
        return 3;
    }
    // The free space must be greater than the minimum: with minFreeSpace 1024, a device with 1024
    // free gives 3 and one with 1025 passes.
    if (info.FreeSpace <= minFreeSpace) {
        SKFH_LOG("CSKF_HandlerImp::CheckKey Not enough free space: %lu", static_cast<unsigned long>(info.FreeSpace));
        return 3;
    }
    return 0;
}

// Creates an application after authenticating the device. If the name exists and bReplace is 0,
// nothing is changed, the PINs and retry counts given are not applied, and the result is still 0.
// With bReplace set, the old application is deleted first, along with what it holds.
uint32_t CSKF_HandlerImp::CreateUSBKEYApplication(uint16_t bReplace, const char* pszApplicationName,
                                                  const char* pszAdminPin, uint32_t adminPinRetryCount,
                                                  const char* pszUserPin, uint32_t userPinRetryCount) {
    if (!pszApplicationName || !*pszApplicationName) {
        SKFH_LOG("CSKF_HandlerImp::CreateUSBKEYApplication pszApplicationName == NULL || "
                 "strlen(pszApplicationName) == 0");
        return Caught(SKFH_NO_APP_NAME, "CSKF_HandlerImp::CreateUSBKEYApplication");
    }
    uint32_t rv = AuthDevice("");
    if (rv != 0) return rv;
    if (!m_pSKF_OpenApplication || !m_pSKF_DeleteApplication || !m_pSKF_CreateApplication || !m_pSKF_CloseApplication)
        return SKFH_NO_APPLICATION;
    const char* name = pszApplicationName;
    HAPPLICATION hApp = nullptr;
    bool create = true;
    rv = m_pSKF_OpenApplication(m_HDevice, name, &hApp);
    if (rv == 0) {
        create = false;
        if (bReplace) {
            // The application is closed before it is deleted, so that no handle to it is left
            // open.
            m_pSKF_CloseApplication(hApp);
            hApp = nullptr;
            SKFH_CALL(rv, m_pSKF_DeleteApplication, Args({{u"hDev", Ptr(m_HDevice)}, {u"szAppName", Text(name)}}),
                      m_HDevice, name);
            // create stays false when the deletion fails, so the old application is left in place
            // and the caller gets the deletion's code.
            if (rv != 0) {
                SKFH_LOG("CSKF_HandlerImp::CreateUSBKEYApplication SKF_DeleteApplication errorcode : %lu;appname = %s",
                         static_cast<unsigned long>(rv), name);
            } else {
                create = true;
            }
        }
    } else {
        // A failed open is taken to mean that the application does not exist, whatever the code
        // was. create is still true, so the creation below runs and its result replaces this one.
        rv = Repeat(u"m_pSKF_OpenApplication",
                    Args({{u"hDev", Ptr(m_HDevice)}, {u"szAppName", Text(name)}, {u"phApplication", Ptr(&hApp)}}),
                    __LINE__, [&] { return m_pSKF_OpenApplication(m_HDevice, name, &hApp); });
        SKFH_LOG("CSKF_HandlerImp::CreateUSBKEYApplication m_pSKF_OpenApplication(m_HDevice=0x%X, "
                 "(LPSTR)pszApplicationName=%s, hApplication) errorcode:%lu",
                 Hex(m_HDevice), name, static_cast<unsigned long>(rv));
        if (hApp) m_pSKF_CloseApplication(hApp);
        hApp = nullptr;
    }
    if (create) {
        // A null PIN is passed on as an empty string, and it is left to the driver whether to
        // accept it. In the trace both PINs are masked.
        const char* admin = pszAdminPin ? pszAdminPin : "";
        const char* user = pszUserPin ? pszUserPin : "";
        SKFH_CALL(rv, m_pSKF_CreateApplication,
                  Args({{u"hDev", Ptr(m_HDevice)}, {u"szAppName", Text(name)}, {u"szAdminPin", Secret()},
                        {u"dwAdminPinRetryCount", Num(adminPinRetryCount)}, {u"szUserPin", Secret()},
                        {u"dwUserPinRetryCount", Num(userPinRetryCount)}, {u"dwCreateFileRights", Num(SECURE_USER_ACCOUNT)},
                        {u"phApplication", Ptr(&hApp)}}),
                  m_HDevice, name, admin, adminPinRetryCount, user, userPinRetryCount, SECURE_USER_ACCOUNT, &hApp);
        if (rv != 0) {
            SKFH_LOG("CSKF_HandlerImp::CreateUSBKEYApplication SKF_CreateApplication(m_HDevice=0x%X, "
                     "pszApplicationName=%s, dwAdminPinRetryCount=%lu, dwUserPinRetryCount=%lu, "
                     "dwCreateFileRights=0x%X) errorcode : %lu",
                     Hex(m_HDevice), name, static_cast<unsigned long>(adminPinRetryCount),
                     static_cast<unsigned long>(userPinRetryCount), SECURE_USER_ACCOUNT, static_cast<unsigned long>(rv));
            hApp = nullptr;
        }
    }
    // Closes the new application as well as an existing one that was left alone. The caller gets
    // no handle and has to go through OpenKey to work with it.
    if (hApp) m_pSKF_CloseApplication(hApp);
    return rv;
}

// Deletes the applications of the device one after another, and their containers go with them.
// While a key is open it does nothing and still returns 0, so the key has to be closed first for
// the deletion to take place.
uint32_t CSKF_HandlerImp::FormatUSBKey() {
    if (m_HDevice && m_KeyIsOpen) {
        SKFH_LOG("CSKF_HandlerImp::FormatUSBKey m_HDevice != NULL 并且 m_KeyIsOpen");
        return 0;
    }
    uint32_t rv = AuthDevice("");
    if (rv != 0) return rv;
    if (!m_pSKF_DeleteApplication) return SKFH_NO_APPLICATION;
    std::vector<std::string> apps;
    if ((rv = ListApplications(apps)) != 0) {
        SKFH_LOG("CSKF_HandlerImp::FormatUSBKey SKF_EnumApplication errorcode : %lu", static_cast<unsigned long>(rv));
        return rv;
    }
    // A failed deletion does not stop the loop, and rv holds the code of the last one. A failure
    // further up the list is therefore not seen in the result.
    for (const std::string& app : apps) rv = m_pSKF_DeleteApplication(m_HDevice, app.c_str());
    return rv;
}

// Empties the applications instead of removing them: their containers are deleted, while the
// applications themselves stay. As in FormatUSBKey, an open key means a return of 0 with nothing
// done.
uint32_t CSKF_HandlerImp::FormatUSBKeyEx() {
    if (m_HDevice && m_KeyIsOpen) {
        SKFH_LOG("CSKF_HandlerImp::FormatUSBKey m_HDevice != NULL 并且 m_KeyIsOpen");
        return 0;
    }
    uint32_t rv = AuthDevice("");
    if (rv != 0) return rv;
    if (!m_pSKF_OpenApplication || !m_pSKF_EnumContainer || !m_pSKF_DeleteContainer || !m_pSKF_CloseApplication)
        return SKFH_NO_APPLICATION;
    std::vector<std::string> apps;
    if ((rv = ListApplications(apps)) != 0) {
        SKFH_LOG("CSKF_HandlerImp::FormatUSBKeyEx SKF_EnumApplication errorcode : %lu", static_cast<unsigned long>(rv));
        return rv;
    }
    for (const std::string& app : apps) {
        HAPPLICATION hApp = nullptr;
        // An application that cannot be opened is passed over without a change to rv, so its
        // containers remain and the result does not show it.
        if (m_pSKF_OpenApplication(m_HDevice, app.c_str(), &hApp) != 0 || !hApp) continue;
        uint32_t size = 0;
        rv = m_pSKF_EnumContainer(hApp, nullptr, &size);
        std::vector<char> buf(size + 2, 0);
        uint32_t got = size;
        if (rv == 0 && size) rv = m_pSKF_EnumContainer(hApp, buf.data(), &got);
        // Unlike a failed open, a failed container list ends the whole run. Applications handled
        // before this one have already been emptied, and the open handle is closed before leaving.
        if (rv != 0) {
            SKFH_LOG("CSKF_HandlerImp::FormatUSBKeyEx SKF_EnumContainer errorcode : %lu", static_cast<unsigned long>(rv));
            m_pSKF_CloseApplication(hApp);
            return rv;
        }
        // An application without containers is left as it is. For the others the loop carries on
        // after a failed deletion, and the last code is the one kept.
        if (size)
            for (const std::string& cont : SplitNames(buf.data(), std::min(got, size)))
                rv = m_pSKF_DeleteContainer(hApp, cont.c_str());
        m_pSKF_CloseApplication(hApp);
    }
    return rv;
}
