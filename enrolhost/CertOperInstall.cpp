// Certificates from the CA's message to where their keys live: the user's "MY" store with a
// key-provider property for a software CSP (a name that begins with "Microsoft", or none), the
// vendor's key through KP_CERTIFICATE otherwise; the issuers into "Root" and "CA"; renewal and
// removal by serial number.
#include <cstring>
#include <vector>

#include "enrolhost/CertOper.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/EnrollUtil.h"
#include "enrolhost/Tools.h"

namespace QORIPC {

using namespace enrolhost;

namespace {

// Reads the CA's answer, puts the certificate where its key lives, and later renews or removes it.
// GetCertFromP7B comes first: it fills m_CertObj, m_ChainCerts and m_strCertSN, from which
// InstallCert takes the end certificate and InstallRootCert the issuers. InstallCert and
// UpdateCert both finish in installCertToIE or installCertToUSBKEY, and the latter needs an open
// key in m_hCryptKey. DeleteUSBCert gathers the certificates of one vendor CSP and passes them one
// by one to DeleteCertificate and DeleteAcquireContext. Serial numbers are compared as text, in
// the form that Serial returns.
const char* const kSource = "CertOper";
const char16_t* const kFile = u"" __FILE__;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char16_t kEnhanced[] = u"Microsoft Enhanced Cryptographic Provider v1.0";

// Searching backwards from position 0 can only match at the start, so this is a prefix test. Case
// matters, and an empty name gives false.
bool BeginsWithMicrosoft(const std::u16string& s) { return s.rfind(u"Microsoft", 0) == 0; }

// Changes only ASCII letters, which is enough for hexadecimal serials: "0a1f" becomes "0A1F".
std::u16string Upper(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return s;
}

// A text logged as a whole line: its "%" printed as itself.
std::string Literal(const std::u16string& text) {
    std::string out;
    for (char c : AnsiText(text)) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// Opens a system store of the current user, not of the machine. The caller closes the handle, or
// reads GetLastError when it is null.
HCERTSTORE OpenUserStore(const char16_t* name) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
}

// Gives an empty string when the certificate yields no text. GetCertFromP7B takes its serial with
// the same argument 0, so the serial it stores can be compared with the results of this function.
std::u16string Serial(PCCERT_CONTEXT c) {
    CCertificate cert(c);
    const char16_t* text = cert.GetSerialNumberText(0);
    return text ? text : u"";
}

}  // namespace

// Accepts Base64 of either a PKCS #7 message with certificates or one bare certificate. In a
// message the certificates may come in any order, but together they must form a single line of
// issuers down to the end certificate.
uint32_t CCertOper::GetCertFromP7B(const std::u16string& text) {
    static const char* const kFn = "QORIPC::CCertOper::GetCertFromP7B";
    CBase64Coder coder;
    uint32_t n = 0;
    const uint8_t* bytes = coder.Decode(text.c_str(), &n);
    if (!bytes) n = 0;
    HCERTSTORE store = CryptGetMessageCertificates(kEncoding, 0, 0, bytes, n);
    if (!store) {
        const DWORD err = GetLastError();
        // A bare certificate is told by this error: inside its outer SEQUENCE comes another
        // SEQUENCE, where a message has an object identifier. Other errors mean that the data
        // cannot be used and are returned as they are.
        if (err != static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)) {
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "创建MessageStore失败 : %lu", static_cast<unsigned long>(err));
            return err;
        }
        // Not a message: one certificate on its own.
        uint32_t loaded = m_CertObj.LoadFromBlob(bytes, n, nullptr);
        // IsLoaded decides, not the returned code. If loading failed but the code is 0,
        // CERTOPER_E_NO_CERT is returned, so that the caller does not take the failure for
        // success.
        if (!m_CertObj.IsLoaded()) {
            TraceAgain(u"m_CertObj.CreateFromMemory", TraceArgs({TracePtr(bytes), TraceNum(n), TracePtr(nullptr)}), kFile,
                       __LINE__, [&] { return m_CertObj.LoadFromBlob(bytes, n, nullptr); });
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "从内存数据创建证书失败 : %lu",
                             static_cast<unsigned long>(loaded));
            return loaded ? loaded : CERTOPER_E_NO_CERT;
        }
    } else {
        struct Entry {
            CCertificate cert;
            std::u16string subject, issuer;
        };
        std::vector<Entry> all;
        // Each call frees the context passed to it, so the loop must not free c itself. The
        // entries are used after the store is closed and therefore cannot depend on c.
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
            Entry e{CCertificate(c), {}, {}};
            const char16_t* s = e.cert.GetSubjectDN(0);
            e.subject = s ? s : u"";
            const char16_t* i = e.cert.GetIssuerDN(0);
            e.issuer = i ? i : u"";
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "%s", Literal(e.subject).c_str());
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "%s", Literal(e.issuer).c_str());
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "%s", Literal(Serial(e.cert.GetContext())).c_str());
            all.push_back(std::move(e));
        }
        CertCloseStore(store, 0);
        // The chain from its top down: each start, then issued certificates one after another.
        std::vector<size_t> order;
        // Tries each certificate as the top until one leads to a line that takes in all of them.
        // For a store holding user, root and CA in that order, start 0 ends at once with one
        // entry, as nothing was issued by the user; start 1 gives root, CA, user, or indexes 1, 2,
        // 0, and the search stops.
        for (size_t start = 0; start < all.size() && order.size() != all.size(); ++start) {
            // Drops the incomplete line of the previous start.
            order.assign(1, start);
            std::vector<bool> used(all.size(), false);
            used[start] = true;
            for (bool grew = true; grew;) {
                grew = false;
                const Entry& last = all[order.back()];
                for (size_t i = 0; i < all.size(); ++i) {
                    // The next link is the first unused certificate whose issuer text equals the
                    // subject text of the last one. The subject test keeps out another certificate
                    // with the same name, such as a second self-signed root, and the used flags
                    // keep a circle of names from looping forever.
                    if (used[i] || all[i].issuer != last.subject || all[i].subject == last.subject) continue;
                    order.push_back(i);
                    used[i] = true;
                    grew = true;
                    break;
                }
            }
        }
        // Cleared before the check, so a message that is refused does not leave the issuers of an
        // earlier one behind.
        m_ChainCerts.clear();
        // The line must hold every certificate. Two user certificates from the same CA, or the
        // same certificate twice, cannot stand in one line, so such a message ends here with
        // CERTOPER_E_NO_CHAIN.
        if (all.empty() || order.size() != all.size()) {
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "解析P7B失败，没有获得证书 : %lu",
                             static_cast<unsigned long>(CERTOPER_E_NO_CHAIN));
            return CERTOPER_E_NO_CHAIN;
        }
        // Takes all but the last: for the order 1, 2, 0 the root and the CA go into the chain and
        // entry 0 becomes the certificate to install. A message with one certificate gives an
        // empty chain.
        for (size_t k = 0; k + 1 < order.size(); ++k) m_ChainCerts.push_back(all[order[k]].cert);
        CCertificate& endEntity = all[order.back()].cert;
        if (endEntity.GetContext())
            m_CertObj.Attach(endEntity.GetContext());
        else
            m_CertObj.Free();
    }
    const char16_t* serial = m_CertObj.GetSerialNumberText(0);
    m_strCertSN = serial ? serial : u"";
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "%s", Literal(m_strCertSN).c_str());
    return 0;
}

// Needs the certificate that GetCertFromP7B left in m_CertObj. The context is borrowed from that
// object and is not freed here. An empty CSP name counts as the software provider and goes the way
// of the user's store.
uint32_t CCertOper::InstallCert(const std::u16string& cspName, const std::u16string& containerName, uint16_t keySpec) {
    static const char* const kFn = "QORIPC::CCertOper::InstallCert";
    PCCERT_CONTEXT c = m_CertObj.GetContext();
    if (!c) {
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "无效证书 : %lu", static_cast<unsigned long>(CERTOPER_E_NO_CERT));
        return CERTOPER_E_NO_CERT;
    }
    if (!cspName.empty() && !BeginsWithMicrosoft(cspName)) {
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "开始在KEY中安装证书");
        return installCertToUSBKEY(keySpec, c->pbCertEncoded, c->cbCertEncoded);
    }
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "开始在IE中安装证书");
    return installCertToIE(cspName, containerName, keySpec, c->pbCertEncoded, c->cbCertEncoded);
}

// Builds a context of its own from the encoded bytes, so the key property is set on that one and
// not on the caller's certificate. The property records provider, container and key spec, by which
// Windows later finds the private key for the certificate.
uint32_t CCertOper::installCertToIE(const std::u16string& cspName, const std::u16string& containerName,
                                    uint16_t keySpec, const BYTE* der, uint32_t length) {
    static const char* const kFn = "QORIPC::CCertOper::installCertToIE";
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "创建证书结构体 容器名 : %s", AnsiText(containerName).c_str());
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEncoding, der, length);
    if (!c) {
        const DWORD err = GetLastError();
        TraceAgain(u"CertCreateCertificateContext", TraceArgs({TraceNum(kEncoding), TracePtr(der), TraceNum(length)}),
                   kFile, __LINE__, [&] {
                       PCCERT_CONTEXT again = CertCreateCertificateContext(kEncoding, der, length);
                       if (again) CertFreeCertificateContext(again);
                       return again != nullptr;
                   });
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "创建证书结构体失败 : %lu", static_cast<unsigned long>(err));
        return err;
    }
    uint32_t status = 0;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, m_hCryptProv, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    // CRYPT_KEY_PROV_INFO has non-const pointers, hence the local copies. They must live until the
    // property is set, which is also why they are declared outside the chain below.
    std::u16string container = containerName, provider = cspName;
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = reinterpret_cast<LPWSTR>(container.data());
    info.pwszProvName = reinterpret_cast<LPWSTR>(provider.data());
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = keySpec;
    if (!store) {
        status = GetLastError();
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "打开证书库失败 : %lu", static_cast<unsigned long>(status));
    } else if (!CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
        status = GetLastError();
        TraceAgain(u"CertSetCertificateContextProperty",
                   TraceArgs({TracePtr(c), TraceNum(CERT_KEY_PROV_INFO_PROP_ID), TraceNum(0), TracePtr(&info)}), kFile,
                   __LINE__, [&] { return CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info); });
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "设置证书属性失败 :%lu", static_cast<unsigned long>(status));
    } else if (!CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        status = GetLastError();
        // TraceOnly is given no call to repeat, so the store is not written a second time.
        TraceOnly(u"CertAddCertificateContextToStore",
                  TraceArgs({TracePtr(store), TracePtr(c), TraceNum(CERT_STORE_ADD_REPLACE_EXISTING), TracePtr(nullptr)}), 0,
                  kFile, __LINE__);
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "在证书库中添加证书失败 : %lu", static_cast<unsigned long>(status));
    }
    CertFreeCertificateContext(c);
    if (store) CertCloseStore(store, 0);
    return status;
}

// Stores the certificate beside the key that m_hCryptKey stands for, so that handle must be open.
// The key spec is not needed because the handle already names one key.
uint32_t CCertOper::installCertToUSBKEY(uint16_t, const BYTE* der, uint32_t) {
    static const char* const kFn = "QORIPC::CCertOper::installCertToUSBKEY";
    // CryptSetKeyParam takes no length, so the provider has to read it from the DER header. A
    // certificate that begins 30 82 03 10 has 0x310 = 784 bytes of content after 4 header bytes,
    // 788 in all.
    if (CryptSetKeyParam(m_hCryptKey, KP_CERTIFICATE, der, 0)) return 0;
    const DWORD err = GetLastError();
    TraceAgain(u"CryptSetKeyParam", TraceArgs({TraceNum(m_hCryptKey), TraceNum(KP_CERTIFICATE), TracePtr(der), TraceNum(0)}),
               kFile, __LINE__, [&] { return CryptSetKeyParam(m_hCryptKey, KP_CERTIFICATE, der, 0); });
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "在KEY中设置证书失败 : %lu", static_cast<unsigned long>(err));
    return err;
}

// Goes through the issuers in m_ChainCerts, puts self-signed ones into "Root" and the others into
// "CA". A failure does not stop the loop: the remaining certificates are still tried, and the last
// error is returned. With an empty chain nothing is done and the result is 0.
uint32_t CCertOper::InstallRootCert(const std::u16string& cspName) {
    static const char* const kFn = "QORIPC::CCertOper::InstallRootCert";
    uint32_t status = 0;
    for (CCertificate& cert : m_ChainCerts) {
        PCCERT_CONTEXT source = cert.GetContext();
        if (!source) continue;
        const bool root = cert.IsSelfSigned();
        HCERTSTORE store = OpenUserStore(root ? u"Root" : u"CA");
        if (!store) {
            status = GetLastError();
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, root ? "打开根证书库失败 : %lu" : "打开中级根证书库失败 : %lu",
                             static_cast<unsigned long>(status));
            continue;
        }
        BYTE* copy = static_cast<BYTE*>(LocalAlloc(LPTR, source->cbCertEncoded));
        if (!copy) {
            status = GetLastError();
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "内存分配失败: %lu", static_cast<unsigned long>(status));
            CertCloseStore(store, 0);
            continue;
        }
        std::memcpy(copy, source->pbCertEncoded, source->cbCertEncoded);
        // The whole name must match here, not just its beginning. With any other provider the copy
        // is freed again and the stores stay as they are.
        if (cspName == kEnhanced) {
            PCCERT_CONTEXT c = CertCreateCertificateContext(kEncoding, copy, source->cbCertEncoded);
            std::u16string provider = cspName;
            CRYPT_KEY_PROV_INFO info{};
            info.pwszProvName = reinterpret_cast<LPWSTR>(provider.data());
            if (!c) {
                status = GetLastError();
                AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "创建证书结构体失败 : %lu", static_cast<unsigned long>(status));
            } else if (!CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
                status = GetLastError();
                AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "设置证书属性失败 : %lu", static_cast<unsigned long>(status));
            } else if (!CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_NEW, nullptr)) {
                const DWORD err = GetLastError();
                if (err != static_cast<DWORD>(CRYPT_E_EXISTS)) {
                    status = err;
                    TraceOnly(u"CertAddCertificateContextToStore",
                              TraceArgs({TracePtr(store), TracePtr(c), TraceNum(CERT_STORE_ADD_NEW), TracePtr(nullptr)}), 0,
                              kFile, __LINE__);
                    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "%s", "");
                }
            }
            if (c) CertFreeCertificateContext(c);
        }
        // The context made from copy holds its own duplicate of the bytes, so this block is
        // released on every path that allocated it.
        LocalFree(copy);
        CertCloseStore(store, 0);
    }
    return status;
}

// Puts a new certificate on the key pair of an old one, which is found by the old serial. The new
// certificate is decoded first, so unusable input returns before the open handles are touched.
uint32_t CCertOper::UpdateCert(const std::u16string& cspName, const std::u16string& oldSerial,
                               const std::u16string& newCertificate, uint16_t keySpec, uint32_t overrideKeySpec) {
    static const char* const kFn = "QORIPC::CCertOper::UpdateCert";
    CBase64Coder coder;
    uint32_t n = 0;
    const uint8_t* bytes = coder.Decode(newCertificate.c_str(), &n);
    CCertificate fresh;
    // The comma expression loads the certificate and then lets IsLoaded decide. When decoding gave
    // null, the || stops before the load is tried.
    if (!bytes || (fresh.LoadFromBlob(bytes, n, nullptr), !fresh.IsLoaded())) {
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "无效证书 : %lu", static_cast<unsigned long>(CERTOPER_E_NO_CERT));
        return CERTOPER_E_NO_CERT;
    }
    std::u16string foundCsp, container;
    uint16_t foundSpec = 0, bits = 0;
    // The key handle goes before the context it belongs to. Both members are then set to 0, so
    // that if the search below fails the destructor does not release them a second time.
    if (m_hCryptKey) CryptDestroyKey(m_hCryptKey);
    if (m_hCryptProv) CryptReleaseContext(m_hCryptProv, 0);
    m_hCryptKey = 0;
    m_hCryptProv = 0;
    if (uint32_t status = CTools::CryptFindKey(oldSerial, foundCsp, container, foundSpec, bits, m_hCryptProv, m_hCryptKey)) {
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "通过序列号查找证书失败 : %lu", static_cast<unsigned long>(status));
        return status;
    }
    // Normally the key spec found with the old certificate is kept; the caller's value counts only
    // when overrideKeySpec is exactly 1.
    if (overrideKeySpec == 1) foundSpec = keySpec;
    PCCERT_CONTEXT c = fresh.GetContext();
    if (!BeginsWithMicrosoft(cspName)) {
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "更新KEY中的证书");
        return installCertToUSBKEY(foundSpec, c->pbCertEncoded, c->cbCertEncoded);
    }
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "更新IE中的证书");
    // The container is the one found through the old serial, so the new certificate is linked to
    // the existing key pair and no new container is made.
    return installCertToIE(cspName, container, foundSpec, c->pbCertEncoded, c->cbCertEncoded);
}

// Removes the certificate with this serial from the user's "MY" store and, when containerFlag is
// 1, also the container of a vendor CSP. The serial is brought to capitals, while the text from
// the store is compared as it stands.
uint32_t CCertOper::DeleteCertificate(const std::u16string& serial, uint16_t containerFlag) {
    static const char* const kFn = "QORIPC::CCertOper::DeleteCertificate";
    const std::u16string upper = Upper(serial);
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "删除证书序列号 %s,usdel = %d", AnsiText(upper).c_str(), containerFlag);
    uint32_t status = 0;
    // Looks up to five times, opening the store afresh in each round. A serial that never turns up
    // costs 5 waits of 800 ms, 4 seconds in all, and then gives 0, since not finding it sets no
    // error.
    for (int round = 0; round < 5; ++round) {
        HCERTSTORE store = OpenUserStore(u"MY");
        if (!store) {
            const DWORD err = GetLastError();
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                             "打开证书库失败 CertOpenStore(CERT_STORE_PROV_SYSTEM, MY_ENCODING_TYPE, 0, "
                             "CERT_SYSTEM_STORE_CURRENT_USER, MY) errorcode:%lu",
                             static_cast<unsigned long>(err));
            return err;
        }
        bool deleted = false;
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
            const std::u16string text = Serial(c);
            // Leaving the loop here means that c is still held. From this point it must be given
            // up exactly once, either by freeing it or by deleting it from the store.
            if (text == upper) break;
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "当前证书序列号与要找的证书序列号不匹配 : %s",
                             AnsiText(text).c_str());
        }
        if (c) {
            DWORD size = 0;
            std::vector<BYTE> block;
            bool keep = false;
            // The first call only asks for the size. A certificate without this property has no
            // recorded key, so the error is noted, the certificate stays, and the next round tries
            // again.
            if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
                status = GetLastError();
                AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                                 "获得证书属性CertGetCertificateContextProperty(pCert,CERT_KEY_PROV_INFO_PROP_ID,NULL,"
                                 "KeyProvinfoLen)失败 errorcode:%lu",
                                 static_cast<unsigned long>(status));
                keep = true;
            } else {
                block.resize(size);
                if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size)) {
                    status = GetLastError();
                    AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                                     "获得证书属性CertGetCertificateContextProperty CERT_KEY_PROV_INFO_PROP_ID失败 "
                                     "errorcode:%lu",
                                     static_cast<unsigned long>(status));
                    keep = true;
                }
            }
            // The container is removed before the certificate, because the certificate's property
            // is what names the container. If that fails, keep leaves the certificate in the
            // store, where the next round can find it and try once more.
            if (!keep && containerFlag == 1) {
                const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
                // The names are pointers into block, and either may be null; the strings copied
                // here are empty in that case.
                std::u16string provider = info->pwszProvName ? reinterpret_cast<const char16_t*>(info->pwszProvName) : u"";
                std::u16string container =
                    info->pwszContainerName ? reinterpret_cast<const char16_t*>(info->pwszContainerName) : u"";
                // Here "Microsoft" may stand anywhere in the name. For such a provider the
                // container is kept and only the certificate is deleted.
                if (provider.find(u"Microsoft") != std::u16string::npos) {
                    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "CSP: %s", AnsiText(provider).c_str());
                } else {
                    HCRYPTPROV gone = 0;
                    if (!CryptAcquireContextW(&gone, reinterpret_cast<LPCWSTR>(container.c_str()),
                                              reinterpret_cast<LPCWSTR>(provider.c_str()), PROV_RSA_FULL,
                                              CRYPT_DELETEKEYSET)) {
                        status = GetLastError();
                        AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                                         "删除密钥容器失败 CryptAcquireContext(hCryptProv, containerName=%s, cspName=%s, "
                                         "PROV_RSA_FULL, CRYPT_DELETEKEYSET) errorcode:%lu",
                                         AnsiText(container).c_str(), AnsiText(provider).c_str(),
                                         static_cast<unsigned long>(status));
                        keep = true;
                    } else {
                        // Already set before the certificate itself is deleted. With the container
                        // gone, another round could only fail on deleting it again, so the loop
                        // ends after this round even if the certificate cannot be removed; status
                        // then tells of that failure.
                        deleted = true;
                        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "删除容器和证书成功 当前第 %d 次找到的证书", round);
                    }
                }
            } else if (!keep) {
                AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "删除标记 : %lu", static_cast<unsigned long>(containerFlag));
            }
            if (keep) {
                // Only a kept certificate is freed here, since the delete call in the other branch
                // consumes the context.
                CertFreeCertificateContext(c);
            } else if (!CertDeleteCertificateFromStore(c)) {  // frees c whatever happens
                status = GetLastError();
                TraceOnly(u"CertDeleteCertificateFromStore", TraceArgs({TracePtr(c)}), 0, kFile, __LINE__);
                AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                                 "从证书库删除证书失败 CertDeleteCertificateFromStore(pCert) : %lu",
                                 static_cast<unsigned long>(status));
            } else {
                deleted = true;
                AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "删除证书成功 当前第 %d 次找到的证书", round);
            }
        }
        CertCloseStore(store, 0);
        if (deleted) {
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "删除证书成功 退出5次循环 当前第 %d 次找到的证书", round);
            break;
        }
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "删除证书  准备下一次查找证书 当前第 %d 次找到的证书", round);
        // Gives the store time to change before it is opened again.
        Sleep(800);
    }
    return status;
}

// Clears a vendor CSP of old enrollments: every certificate in "MY" recorded under exactly this
// provider is considered, except the one whose serial is to be kept. Deletion starts only after
// the enumeration is finished, so the store does not change under the loop.
uint32_t CCertOper::DeleteUSBCert(const std::u16string& cspName, const std::u16string& serialToKeep) {
    static const char* const kFn = "QORIPC::CCertOper::DeleteUSBCert";
    const std::u16string upper = Upper(serialToKeep);
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "CSP : %s", AnsiText(cspName).c_str());
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "CertSN : %s", AnsiText(serialToKeep).c_str());
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "CertSN : %s", AnsiText(upper).c_str());
    HCERTSTORE store = OpenUserStore(u"MY");
    if (!store) {
        const DWORD err = GetLastError();
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                         "打开证书库失败 CertOpenStore(CERT_STORE_PROV_SYSTEM, MY_ENCODING_TYPE, NULL, "
                         "CERT_SYSTEM_STORE_CURRENT_USER, MY): %lu",
                         static_cast<unsigned long>(err));
        return err;
    }
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "DeleteUSBCert打开证书库成功");
    struct Record {
        std::u16string container, serial;
    };
    std::vector<Record> records;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
        CCertificate cert(c);
        const char16_t* p = cert.GetKeyProviderName();
        const std::u16string provider = p ? p : u"";
        // A provider with "Microsoft" in its name is passed over even if it equals cspName, so for
        // such a name no record is gathered, nothing is deleted and the result is 0.
        if (provider != cspName || provider.find(u"Microsoft") != std::u16string::npos) continue;
        const std::u16string serial = Serial(c);
        if (serial == upper) {
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "不删除的证书序列号 : %s", AnsiText(serial).c_str());
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "操作USBKEY的CSP : %s", AnsiText(provider).c_str());
            continue;
        }
        const char16_t* k = cert.GetKeyContainerName();
        const std::u16string container = k ? k : u"";
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "操作USBKEY的CSP : %s", AnsiText(provider).c_str());
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "删除的证书序列号 : %s", AnsiText(serial).c_str());
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "删除的证书容器名 : %s", AnsiText(container).c_str());
        // Each container is recorded once, with the serial of the first certificate found for it,
        // because deleting the same container a second time would fail.
        bool known = false;
        for (const Record& r : records) known = known || r.container == container;
        if (!known) records.push_back({container, serial});
    }
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "DeleteUSBCert查找被删除证书完成");
    // Every record is tried; a failure does not stop the others, and the last one is reported.
    uint32_t status = 0;
    for (const Record& r : records) {
        // Flag 0 makes DeleteCertificate leave the container alone, since the next line deletes
        // it. The container is tried even if the certificate could not be removed.
        if (uint32_t s = DeleteCertificate(r.serial, 0)) status = s;
        if (uint32_t s = DeleteAcquireContext(cspName, r.container)) status = s;
    }
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "DeleteUSBCert删除证书完成");
    CertCloseStore(store, 0);
    return status;
}

}  // namespace QORIPC
