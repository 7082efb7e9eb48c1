// Key lookup by serial, container names and hex dumps of the CSP enrollment classes.
#include "enrolhost/Tools.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <new>

#include "enrolhost/Certificate.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/DebugLog.h"
#include "enrolhost/SmartBuffer.h"
#include "vort/com/Com.h"

namespace QORIPC {

// Works in two stages that share the caller's parameters. The store search overwrites container,
// provider, key spec and key length once it has read the matching certificate's key property; the
// second stage opens whatever the parameters then hold, so without a match the caller's own values
// count. Failing to open the store ends the call, but a failure to read the property does not: its
// code stays in status unless a later failure replaces it.
uint32_t CTools::CryptFindKey(const std::u16string& serial, std::u16string& cspName, std::u16string& containerName,
                              uint16_t& keySpec, uint16_t& keyLength, HCRYPTPROV& hProv, HCRYPTKEY& hKey) {
    static const char* const kFunction = "QORIPC::CTools::CryptFindKey";
    auto log = std::make_unique<CDebugLog>("enrolhost.log");
    auto note = [&](const char* message, const std::string& data, int line) {
        log->Write(message, data.c_str(), __FILE__, kFunction, line);
    };
    auto code = [&](const char* message, uint32_t value, int line) {
        log->WriteNumber(message, value, __FILE__, kFunction, line);
    };
    uint32_t status = 0;
    std::u16string upper = serial;
    // toupper accepts just the values of an unsigned char, so folding is kept to ASCII: "0a1f"
    // becomes "0A1F" and other characters pass unchanged.
    for (char16_t& c : upper)
        if (c < 0x80) c = static_cast<char16_t>(std::toupper(static_cast<int>(c)));

    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    if (!store) {
        status = GetLastError();
        code("打开个人证书库失败", status, __LINE__);
        return status;
    }
    // Passing c back frees it and yields the next certificate. Leaving the loop early skips that,
    // which is why the match path frees c itself.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
        enrolhost::CCertificate cert(c);
        std::u16string text = cert.GetSerialNumberText(0);
        note("序列号", enrolhost::AnsiText(text), __LINE__);
        if (text != upper) continue;
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
            status = GetLastError();
            code("获得证书属性CERT_KEY_PROV_INFO_PROP_ID失败", status, __LINE__);
        } else if (HLOCAL block = LocalAlloc(LPTR, size); !block) {
            status = GetLastError();
            code("内存分配失败", status, __LINE__);
        } else {
            if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, block, &size)) {
                status = GetLastError();
                code("分配内存后，获得证书属性CERT_KEY_PROV_INFO_PROP_ID失败", status, __LINE__);
            } else {
                // The name pointers lead into block itself, so the texts are copied out before
                // LocalFree.
                const auto* info = static_cast<const CRYPT_KEY_PROV_INFO*>(block);
                containerName = info->pwszContainerName ? reinterpret_cast<const char16_t*>(info->pwszContainerName) : u"";
                cspName = info->pwszProvName ? reinterpret_cast<const char16_t*>(info->pwszProvName) : u"";
                keySpec = static_cast<uint16_t>(info->dwKeySpec);
                keyLength = static_cast<uint16_t>(cert.GetPublicKeyLength());
            }
            LocalFree(block);
        }
        CertFreeCertificateContext(c);
        break;
    }
    note("密钥容器名", enrolhost::AnsiText(containerName), __LINE__);

    auto acquire = [&]() -> bool {
        // Null selects the default container, or the default provider of this type.
        if (CryptAcquireContextW(&hProv, containerName.empty() ? nullptr : reinterpret_cast<LPCWSTR>(containerName.c_str()),
                                 cspName.empty() ? nullptr : reinterpret_cast<LPCWSTR>(cspName.c_str()), PROV_RSA_FULL, 0))
            return true;
        status = GetLastError();
        code("打开CSP失败", status, __LINE__);
        note("CSP", enrolhost::AnsiText(cspName), __LINE__);
        note("密钥容器", enrolhost::AnsiText(containerName), __LINE__);
        return false;
    };
    // Opened directly when the key spec is known or there is no container name to probe; a named
    // container with spec 0 goes to the probe below.
    if (containerName.empty() || keySpec != 0) {
        if (acquire() && !CryptGetUserKey(hProv, keySpec, &hKey)) {
            status = GetLastError();
            code("获得密钥失败", status, __LINE__);
        }
    } else if (acquire()) {
        // Tries the exchange key, then the signature key. If neither certificate has the serial,
        // hKey ends as 0 and no error is recorded here.
        for (DWORD spec : {DWORD{AT_KEYEXCHANGE}, DWORD{AT_SIGNATURE}}) {
            if (!CryptGetUserKey(hProv, spec, &hKey)) {
                status = GetLastError();
                code("获得密钥对失败", status, __LINE__);
                hKey = 0;
                break;
            }
            enrolhost::CSmartBuffer buffer;
            DWORD size = 0;
            // Asks for the size, allocates, then reads. Alloc returns null for size 0, so an empty
            // certificate counts as a failed read.
            bool read = CryptGetKeyParam(hKey, KP_CERTIFICATE, nullptr, &size, 0) && buffer.Alloc(size) &&
                        CryptGetKeyParam(hKey, KP_CERTIFICATE, buffer.GetData(), &size, 0);
            if (!read) {
                status = GetLastError();
                code("获得密钥证书信息失败", status, __LINE__);
                break;  // the key stays open for the caller, as everything opened before a failure
            }
            enrolhost::CCertificate cert(buffer.GetData(), size, nullptr);
            if (serial == cert.GetSerialNumberText(0)) {
                keySpec = static_cast<uint16_t>(spec);
                break;
            }
            // Closes the key that did not match; zeroing the handle keeps the caller from
            // releasing it a second time.
            CryptDestroyKey(hKey);
            hKey = 0;
        }
    }
    CertCloseStore(store, 0);
    return status;
}

void CreateContainerName(std::u16string& name) {
    GUID g;
    if (FAILED(CoCreateGuid(&g))) return;
    char text[37];
    // 8 + 4 + 4 + 4 + 12 digits and 4 hyphens make 36 characters, and the terminator fills the
    // last place of text. The first two bytes of Data4 form the fourth group.
    std::snprintf(text, sizeof text, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    name.assign(text, text + 36);
}

std::string HexDump(const uint8_t* data, uint32_t length) {
    if (!data || length == 0) return "NULL";
    std::string text;
    try {
        // Five characters for a byte, as in "0xAB ", reserved at once so that a shortage of memory
        // shows up here and the log gets a message in place of the dump. The length is widened to
        // size_t before it is multiplied.
        text.reserve(size_t{length} * 5 + 2);
    } catch (const std::bad_alloc&) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "记录二进制日志时，需要原buffer的5倍空间，目前不能分配这么大的内存：5倍(%lu),原大小(%lu)",
                      static_cast<unsigned long>(size_t{length} * 5 + 2), static_cast<unsigned long>(length));
        return message;
    }
    char item[8];
    for (uint32_t i = 0; i < length; ++i) {
        std::snprintf(item, sizeof item, "0x%.2X ", data[i]);
        text += item;
    }
    // Drops the space after the last item; the early return for length 0 guarantees that there is
    // one.
    text.pop_back();
    return text;
}

}  // namespace QORIPC
