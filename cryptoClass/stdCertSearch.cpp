// stdCert: the certificate filter, the store searches and the selection dialog.
#include "cryptoClass/stdCert.h"

#include "cryptoClass/QV_DateTime.h"
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/StringUtil.h"

#include <cryptdlg.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr DWORD kEncoding = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;
constexpr long kParam = static_cast<std::int32_t>(QVERR_PARAM);
constexpr long kNotFound = static_cast<std::int32_t>(QVERR_CERT_NOT_FOUND);
// Size of the handle array in SelectCertFromStore. OpenStoreList refuses a longer list, which
// keeps its writes inside that array.
constexpr std::size_t kMaxStores = 10;

bool Accepts(const CERT_CONTEXT* cert, CertFilterData& data) { return CheckCertFilter(cert, &data, 0, 0) == 1; }

// Validity against the roots (signature, and time when asked); an empty list accepts.
bool ValidAgainstRoots(const CERT_CONTEXT* cert, stdCertCollection* roots, DWORD checks, bool trace,
                       stdCertBasic& reader) {
    if (roots->Count() == 0) return true;
    for (long i = 0; i < roots->Count(); ++i) {
        if (trace) printf("证书 [%ld]:  主题  =[%s]\n", i, reader.GetCertSubject(cert).c_str());
        // The API clears the bit of each check that passes and leaves the failed ones set. The
        // flags are therefore loaded afresh for each root, and success needs both a true result
        // and 0 left over.
        DWORD flags = checks;
        if (CertVerifySubjectCertificateContext(cert, roots->GetItem(i), &flags) && flags == 0) return true;
    }
    return false;
}

}  // namespace

// Returns 1 to accept and 0 to reject. The tests run in sequence and the first failure decides; a
// test whose flag bit is unset is skipped. Without filter data everything is accepted. The store
// searches reach it through Accepts, the selection dialog through its filter callback.
int CheckCertFilter(const CERT_CONTEXT* cert, CertFilterData* data, unsigned long, unsigned long) {
    if (data == nullptr) return 1;
    stdCert reader;
    const unsigned long flags = data->dwFlags;
    // The two low bits have the values of the CryptoAPI signature (1) and time validity (2) flags,
    // so 3 asks for both. Cases 3 and 1 work through the root list.
    switch (flags & 3) {
    case 3:
        if (data->pRootList && !ValidAgainstRoots(cert, data->pRootList, 3, false, reader)) return 0;
        break;
    case 1:
        if (data->pRootList && !ValidAgainstRoots(cert, data->pRootList, 1, true, reader)) return 0;
        break;
    case 2: {
        // Time validity alone needs no issuer, hence the null issuer here. As with the roots, a
        // bit still set after the call means that the check failed.
        DWORD f = CERT_STORE_TIME_VALIDITY_FLAG;
        if (!CertVerifySubjectCertificateContext(cert, nullptr, &f) || f != 0) return 0;
        break;
    }
    default: break;
    }
    if ((flags & 0x4) && !reader.IsHavePrivateKey(cert)) return 0;
    const unsigned long usage = reader.GetCertKeyUsageInt(cert);
    // In the key usage byte 0x80 is digital signature.
    if ((flags & 0x8) && !(usage & 0x80)) return 0;
    // 0x30 covers key encipherment (0x20) and data encipherment (0x10), and either one is enough.
    if ((flags & 0x10) && !(usage & 0x30)) return 0;
    if ((flags & 0x20) && !reader.IsHaveDoubleCert(cert, nullptr)) return 0;
    if (flags & 0x3C0) {
        unsigned long type = 0;
        // A certificate whose type cannot be read is treated as type 0, so it passes this step
        // just when 0x40 is set.
        if (!reader.GetCertType(cert, &type, 0, nullptr)) type = 0;
        // The bits add up to a set of admitted types. With 0xC0, types 0 and 1 pass and type 2 is
        // rejected; a type above 3 is rejected whatever the bits.
        const bool allowed = (type == 0 && (flags & 0x40)) || (type == 1 && (flags & 0x80)) ||
                             (type == 2 && (flags & 0x100)) || (type == 3 && (flags & 0x300));
        if (!allowed) return 0;
    }
    // A clear bit leaves the wanted text empty, and an empty wanted text switches its comparison
    // off. The comparisons are exact and case-sensitive.
    const std::string wantedCn = (flags & 0x400) ? data->szSubjectCN : "";
    const std::string wantedEmail = (flags & 0x800) ? data->szSubjectEmail : "";
    if (!wantedCn.empty() && !wantedEmail.empty()) {
        const std::string cn = reader.GetCertSubject_CN(cert);
        const std::string email = reader.GetCertSubject_E(cert);
        if (cn.empty() || email.empty()) return 0;
        return cn == wantedCn && email == wantedEmail ? 1 : 0;
    }
    if (!wantedCn.empty()) {
        const std::string cn = reader.GetCertSubject_CN(cert);
        if (cn.empty() || cn != wantedCn) return 0;
    }
    if (!wantedEmail.empty()) {
        const std::string email = reader.GetCertSubject_E(cert);
        if (email.empty() || email != wantedEmail) return 0;
    }
    if (flags & 0x1000) {
        // The literal may stand anywhere in the issuer CN but must match in case. A certificate
        // without an issuer CN fails.
        const std::string issuerCn = reader.GetCertIssuer_CN(cert);
        if (issuerCn.empty() || issuerCn.find("VORT") == std::string::npos) return 0;
    }
    return 1;
}

// Builds the filter for the store searches. The roots are attached only when bit 1 is set, since
// the other modes do not read them. The list is borrowed, so it must outlive the search.
CertFilterData stdCert::Filter(unsigned long flags, stdCertCollection* roots) {
    CertFilterData data;
    // Zeroing leaves the CN and e-mail texts empty, so bits 0x400 and 0x800 have no effect in
    // searches that get their filter here.
    memset(&data, 0, sizeof data);
    data.dwFlags = flags;
    if ((flags & 1) && roots != nullptr) data.pRootList = roots;
    return data;
}

// Gives 2 for a pure encipherment key, 1 for a pure signature key, 0 for other usages and 255 when
// no usage can be read. The whole byte is compared: 0x80 gives 1, but 0xC0, signature plus
// non-repudiation, gives 0.
int stdCert::KeyClassOf(const CERT_CONTEXT* cert) {
    BYTE usage = 0;
    if (!CertGetIntendedKeyUsage(kEncoding, cert->pCertInfo, &usage, 1)) return 255;
    if (usage == 0x30) return 2;
    if (usage == 0x80) return 1;
    return 0;
}

const CERT_CONTEXT* stdCert::FindFirstCertInStore(void* store, unsigned long flags, stdCertCollection* roots) {
    Reset();
    if (store == nullptr) {
        Fail(kParam, "输入证书库为空!");
        return nullptr;
    }
    CertFilterData data = Filter(flags, roots);
    const CERT_CONTEXT* c = nullptr;
    // Passing c back in makes the API free it before it returns the next one, so a rejected
    // certificate needs no release here.
    while ((c = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_ANY, nullptr, c)) != nullptr) {
        if (Accepts(c, data)) {
            // Leaving the loop early means the API no longer frees c, so it is released by hand.
            // This relies on TakeCert having given m_pCertContext a reference of its own.
            TakeCert(c);
            CertFreeCertificateContext(c);
            return m_pCertContext;
        }
    }
    FailLast("查找证书失败!");
    return nullptr;
}

namespace {

bool IdentityMatches(stdCertBasic& reader, const CERT_CONTEXT* c, long kind, char* value) {
    // Without a kind or a value there is nothing to compare and the filter alone decides, so the
    // search returns the first certificate that passes it.
    if (kind <= 0 || value == nullptr || value[0] == '\0') return true;
    return reader.VerifyCertInfo(c, value, static_cast<unsigned long>(kind)) == 1;
}

}  // namespace

// The store belongs to the caller and is not closed here. The cheap way to narrow the search is
// the filter, which is tested before the identity comparison.
const CERT_CONTEXT* stdCert::FindCertByStoreHandle(void* store, long kind, char* value, long flags,
                                                   stdCertCollection* roots) {
    Reset();
    if (store == nullptr) {
        Fail(kParam, "输入证书存储器为空!");
        return nullptr;
    }
    CertFilterData data = Filter(static_cast<unsigned long>(flags), roots);
    const CERT_CONTEXT* c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        if (Accepts(c, data) && IdentityMatches(*this, c, kind, value)) {
            TakeCert(c);
            CertFreeCertificateContext(c);
            TakeStore(store);
            return m_pCertContext;
        }
    }
    Fail(kNotFound, "查找证书失败!");
    return nullptr;
}

const CERT_CONTEXT* stdCert::FindCert(char* storeName, long kind, char* value, long flags,
                                      stdCertCollection* roots) {
    Reset();
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    if (store == nullptr) {
        FailLast("打开用户证书存储区失败!");
        return nullptr;
    }
    // The earlier certificate and store are dropped once the new store is open, so a failed open
    // leaves them in place.
    if (m_pCertContext) CertFreeCertificateContext(m_pCertContext);
    m_pCertContext = nullptr;
    ReleaseStore();
    const CERT_CONTEXT* found = FindCertByStoreHandle(store, kind, value, flags, roots);
    // This closes the handle opened above. CryptoAPI keeps a store's memory until the last context
    // taken from it is freed, so the certificate that was found stays usable.
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    if (found == nullptr) return nullptr;
    return GetCertContext();
}

// Several certificates may share one subject, such as a signature and an encipherment certificate
// of the same holder. keyClass, 1 or 2 as KeyClassOf numbers them, picks between them.
const CERT_CONTEXT* stdCert::FindCertByDN(char* subject, int keyClass, char* storeName, long flags,
                                          stdCertCollection* roots) {
    Reset();
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    if (store == nullptr) {
        FailLast("打开用户证书存储区失败!");
        return nullptr;
    }
    // Both sides go through the same normalising, so letter case does not matter. Upper case comes
    // first because the replaced patterns are in capitals. With RDN type 1, "cn=a, s=b" becomes
    // "CN=A,ST=B".
    auto normal = [this](std::string text) {
        text = StrToUpper(text);
        if (m_dwRDNType == 1) text = StrReplaceAll(StrReplaceAll(text, "S=", "ST="), ", ", ",");
        return text;
    };
    // A null subject becomes an empty text, which matches only a certificate whose subject text is
    // empty too.
    const std::string wanted = normal(subject ? subject : "");
    CertFilterData data = Filter(static_cast<unsigned long>(flags), roots);
    const CERT_CONTEXT* c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        if (!Accepts(c, data) || normal(GetCertSubject(c)) != wanted) continue;
        const int cls = KeyClassOf(c);
        // A matching subject with any other usage ends the search with an error instead of moving
        // on to the next certificate. The value 255, no readable usage, does not stop it.
        if (cls == 0) {
            CertFreeCertificateContext(c);
            CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
            Fail(kNotFound, "选择证书失败!");
            return nullptr;
        }
        if (cls == keyClass) {
            TakeCert(c);
            // The loop's reference is released before the store is closed, because the check flag
            // makes CertCloseStore report contexts that are still open.
            CertFreeCertificateContext(c);
            TakeStore(store);
            CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
            return m_pCertContext;
        }
    }
    // The loop ends when the enumeration returns null, and by then it has freed the last context.
    // Just the store is left to close.
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    Fail(kNotFound, "没有找到证书!");
    return nullptr;
}

const CERT_CONTEXT* stdCert::FindCertBySN(char* serial, char* storeName, unsigned long flags,
                                          stdCertCollection* roots) {
    Reset();
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    if (store == nullptr) {
        FailLast("打开用户证书存储区失败!");
        return nullptr;
    }
    // Both serials are raised to upper case, so "0a1b" finds "0A1B". Otherwise the text must be
    // written exactly as GetCertSN writes it, including any separators or leading zeros.
    const std::string wanted = StrToUpper(serial ? serial : "");
    CertFilterData data = Filter(flags, roots);
    const CERT_CONTEXT* c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        if (Accepts(c, data) && StrToUpper(GetCertSN(c)) == wanted) {
            TakeCert(c);
            CertFreeCertificateContext(c);
            TakeStore(store);
            CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
            return m_pCertContext;
        }
    }
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    Fail(kNotFound, "没有找到证书!");
    return nullptr;
}

const CERT_CONTEXT* stdCert::FindCertByIssuerSN(CERT_ISSUER_SERIAL_NUMBER issuerSerial, void* store, long flags,
                                                stdCertCollection* roots) {
    Reset();
    if (store == nullptr) {
        Fail(kParam, "证书库对象为空!");
        return nullptr;
    }
    // The id borrows the issuer and serial blobs from the argument, so the caller's memory must
    // stay valid during the lookup.
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    id.IssuerSerialNumber = issuerSerial;
    // Issuer and serial number together identify one certificate, so a single lookup replaces the
    // loop of the other searches and the filter is applied to that one result.
    const CERT_CONTEXT* c = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_CERT_ID, &id, nullptr);
    if (c == nullptr) {
        FailLast("没有找到证书!");
        return nullptr;
    }
    CertFilterData data = Filter(static_cast<unsigned long>(flags), roots);
    if (!Accepts(c, data)) {
        CertFreeCertificateContext(c);
        ReleaseStore();
        return nullptr;
    }
    TakeCert(c);
    CertFreeCertificateContext(c);
    TakeStore(store);
    return m_pCertContext;
}

// Looks in the current user's "MY" store for the certificate equal to the given one. keyClass may
// be null; it is written only on success and receives 1, 2 or 255 from KeyClassOf.
const CERT_CONTEXT* stdCert::FindPrivateCertByPublicCert(const CERT_CONTEXT* cert, int* keyClass) {
    Reset();
    if (cert == nullptr) {
        Fail(kParam, "证书库对象为空!");
        return nullptr;
    }
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    if (store == nullptr) {
        FailLast("打开用户证书存储区失败!");
        return nullptr;
    }
    if (m_pCertContext) CertFreeCertificateContext(m_pCertContext);
    m_pCertContext = nullptr;
    const CERT_INFO* want = cert->pCertInfo;
    const CERT_CONTEXT* c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        CERT_INFO* info = c->pCertInfo;
        // CertCompareCertificate goes by issuer and serial number. Subject and both validity dates
        // are compared as well, so a certificate that merely shares the serial identity is passed
        // over.
        if (!CertCompareCertificate(kEncoding, info, cert->pCertInfo) ||
            !CertCompareCertificateName(kEncoding, &info->Issuer, &cert->pCertInfo->Issuer) ||
            !CertCompareCertificateName(kEncoding, &info->Subject, &cert->pCertInfo->Subject) ||
            CompareFileTime(&info->NotBefore, &want->NotBefore) != 0 ||
            CompareFileTime(&info->NotAfter, &want->NotAfter) != 0)
            continue;
        const int cls = KeyClassOf(c);
        if (cls == 0) {
            CertFreeCertificateContext(c);
            CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
            Fail(kNotFound, "选择证书失败!");
            return nullptr;
        }
        if (keyClass) *keyClass = cls;
        TakeCert(c);
        CertFreeCertificateContext(c);
        CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
        return m_pCertContext;
    }
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    return nullptr;
}

// ---- Selection ------------------------------------------------------------------------------

const CERT_CONTEXT* stdCert::RunSelection(void** stores, unsigned long count, unsigned long flags,
                                          stdCertCollection* roots, const char* commonName, const char* email,
                                          char* title, unsigned long slots) {
    // The dialog library is loaded at run time, so a system without it gets an error here and the
    // rest of the class still works.
    HMODULE dll = LoadLibraryA("CryptDlg.dll");
    if (dll == nullptr) {
        FailLast("装入动态库 CryptDlg.dll失败!");
        return nullptr;
    }
    CertFilterData data;
    memset(&data, 0, sizeof data);
    data.dwFlags = flags;
    // The roots are attached whatever the flags, unlike in Filter. The outcome is the same,
    // because CheckCertFilter reads the list only when bit 1 is set.
    data.pRootList = roots;
    // The limit is 511 characters plus the terminating zero. The text counts only when flags has
    // 0x400, or 0x800 for the e-mail; a text that is not copied leaves the field empty and its
    // comparison off.
    if (commonName && strlen(commonName) <= 511) strcpy(data.szSubjectCN, commonName);
    if (email && strlen(email) <= 511) strcpy(data.szSubjectEmail, email);
    // The dialog writes its chosen contexts into these slots. Starting from null lets the code
    // below tell filled slots from unused ones.
    std::vector<PCCERT_CONTEXT> chosen(slots, nullptr);
    CERT_SELECT_STRUCT_A select{};
    select.dwSize = sizeof select;
    select.dwFlags = CSS_HIDE_PROPERTIES | CSS_ENABLEHOOK;
    select.szTitle = title;
    select.cCertStore = count;
    select.arrayCertStore = stores;
    select.cCertContext = slots;
    select.arrayCertContext = chosen.data();
    // The callback gets the address of a local variable, which is valid because the dialog call
    // returns before this function does.
    select.lCustData = reinterpret_cast<LPARAM>(&data);
    // A lambda without captures converts to the plain function pointer the structure needs, so the
    // filter data has to travel through the custom parameter.
    select.pfnFilter = [](PCCERT_CONTEXT c, LPARAM custom, DWORD f, DWORD d) -> BOOL {
        return CheckCertFilter(c, reinterpret_cast<CertFilterData*>(custom), f, d);
    };
    auto entry = reinterpret_cast<PFNCERTSELECTCERTIFICATEA>(GetProcAddress(dll, "CertSelectCertificateA"));
    if (entry == nullptr) {
        // A library without the entry point: nothing to call.
        FreeLibrary(dll);
        Fail(static_cast<std::int32_t>(ERROR_PROC_NOT_FOUND), "装入动态库 CryptDlg.dll失败!");
        return nullptr;
    }
    const BOOL result = entry(&select);
    FreeLibrary(dll);
    if (result == 1 && chosen[0] != nullptr) {
        if (m_pCertContext) CertFreeCertificateContext(m_pCertContext);
        // Ownership of the first context moves straight into the member without another reference,
        // so it must not be freed here. Contexts in further slots are released below.
        m_pCertContext = chosen[0];
        TakeStore(stores[0]);
        for (size_t i = 1; i < chosen.size(); ++i)
            if (chosen[i]) CertFreeCertificateContext(chosen[i]);
        return m_pCertContext;
    }
    // The dialog may have been cancelled or may have returned nothing; any context it did leave in
    // a slot is released before the error is set.
    for (PCCERT_CONTEXT c : chosen)
        if (c) CertFreeCertificateContext(c);
    Fail(1, "没有选择证书!");
    return nullptr;
}

const CERT_CONTEXT* stdCert::SelectCertFromStore(void** stores, unsigned long count, long flags,
                                                 stdCertCollection* roots, char* title) {
    Reset();
    if (stores == nullptr || count == 0) {
        Fail(kParam, "输入证书库数组为空!");
        return nullptr;
    }
    return RunSelection(stores, count, static_cast<unsigned long>(flags), roots, nullptr, nullptr, title, 1);
}

// Splits the comma-separated names and opens one system store for each. "MY, ROOT,,CA" opens
// three. Returns 0 or an error code; on success the caller must close the *count handles. names
// must not be null.
long stdCert::OpenStoreList(char* names, std::size_t maxName, HCERTSTORE* stores, unsigned long* count) {
    *count = 0;
    std::vector<std::string> list;
    std::string rest = CQV_DateTime::Trim(names);
    while (!rest.empty()) {
        std::string item;
        const size_t comma = rest.find(',');
        item = CQV_DateTime::Trim(rest.substr(0, comma));
        // Without a comma the remainder becomes empty, which ends the loop after the last name.
        rest = comma == std::string::npos ? std::string() : CQV_DateTime::Trim(rest.substr(comma + 1));
        if (item.empty()) continue;  // two commas in a row
        // The names are checked before the first store is opened, so a refused list leaves no
        // handle behind. An eleventh name is refused as well.
        if (item.size() >= maxName || list.size() == kMaxStores) return Fail(kParam, "输入证书库名称无效!");
        list.push_back(item);
    }
    for (const std::string& name : list) {
        HCERTSTORE s = CertOpenSystemStoreA(0, name.c_str());
        if (s == nullptr) {
            // The error is recorded before the clean-up, since closing the stores already opened
            // could change the system's last error.
            long code = FailLast("打开用户证书存储区失败!");
            for (unsigned long i = 0; i < *count; ++i) CertCloseStore(stores[i], 0);
            *count = 0;
            return code;
        }
        stores[(*count)++] = s;
    }
    return 0;
}

const CERT_CONTEXT* stdCert::SelectCertFromStore(char* storeNames, unsigned long flags, stdCertCollection* roots,
                                                 char* title) {
    return SelectCertFromStore(storeNames, nullptr, nullptr, flags, roots, title);
}

const CERT_CONTEXT* stdCert::SelectCertFromStore(char* storeNames, char* commonName, char* email,
                                                 unsigned long flags, stdCertCollection* roots, char* title) {
    Reset();
    if (storeNames == nullptr || storeNames[0] == '\0') return nullptr;
    // Giving a common name or an e-mail selects the smaller name limit: names must then stay below
    // 1024 characters, otherwise below 8192.
    const bool thirdForm = commonName != nullptr || email != nullptr;
    HCERTSTORE stores[kMaxStores] = {};
    unsigned long count = 0;
    if (OpenStoreList(storeNames, thirdForm ? 1024 : 8192, stores, &count) != 0) return nullptr;
    // A list of nothing but commas or blanks opens no store and is no error for OpenStoreList, so
    // the dialog is not shown.
    if (count == 0) return nullptr;
    const CERT_CONTEXT* chosen = RunSelection(stores, count, flags, roots, commonName, email, title, 1);
    // The stores were opened for this call and are closed whether or not a choice was made. The
    // chosen context keeps the memory it needs.
    for (unsigned long i = 0; i < count; ++i) CertCloseStore(stores[i], 0);
    return chosen;
}
