/*
 * Keeps a list of certificate contexts, fills it from DER bytes, other lists or system stores, and
 * filters lists by signature or validity time. The list owns one reference for each entry: adding
 * duplicates the context, and removing or clearing frees it, so callers keep their own references.
 * Methods that can fail reset m_nErrorCode, record a failure there through SetCode and return it.
 * Store searches run through AddFiltered and the name getters, while the verifying methods collect
 * their choice first and hand it to ReplaceWith. stdRootCertCollection uses these paths to load
 * root certificates, from the built-in data or the ROOT store.
 */
#include "cryptoClass/stdCertCollection.h"

#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/StringUtil.h"
#include "cryptoClass/stdCertCoding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Order and form of every name text here. The reverse flag turns the encoded order around, so a
// name encoded as C, O, CN reads "CN=Y, O=X, C=CN". Without quoting, special characters appear as
// they are. Subject searches compare against exactly this form.
constexpr DWORD kNameStr = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
constexpr long kParam = static_cast<std::int32_t>(QVERR_PARAM);

// Equality is decided by issuer and serial number, not by pointer, so two separately created
// contexts of one certificate count as the same.
bool Same(const CERT_CONTEXT* a, const CERT_CONTEXT* b) {
    return CertCompareCertificate(kEncoding, a->pCertInfo, b->pCertInfo) == TRUE;
}

}  // namespace

stdCertCollection::stdCertCollection() : m_pTemp(nullptr), m_dwTempLen(0), m_nErrorCode(0) {}

// Each entry gets its own reference, so that either collection can be cleared or destroyed first.
// The temporary text buffer is not taken over.
stdCertCollection::stdCertCollection(const stdCertCollection& other)
    : m_pTemp(nullptr), m_dwTempLen(0), m_nErrorCode(other.m_nErrorCode) {
    for (const CERT_CONTEXT* c : other.m_Certs) m_Certs.push_back(CertDuplicateCertificateContext(c));
}

stdCertCollection& stdCertCollection::operator=(const stdCertCollection& other) {
    if (this != &other) {
        // The new list is complete before the old one is cleared, so an exception while copying
        // leaves the present entries in place.
        std::vector<const CERT_CONTEXT*> copy;
        for (const CERT_CONTEXT* c : other.m_Certs) copy.push_back(CertDuplicateCertificateContext(c));
        Clear();
        m_Certs = std::move(copy);
        m_nErrorCode = other.m_nErrorCode;
    }
    return *this;
}

stdCertCollection::~stdCertCollection() {
    Clear();
    FreeTemp();
}

unsigned long stdCertCollection::GetErrorCode() { return m_nErrorCode; }

long stdCertCollection::SetCode(long code) {
    m_nErrorCode = static_cast<std::uint32_t>(code);
    return code;
}

long stdCertCollection::Count() { return static_cast<long>(m_Certs.size()); }

// The pointer is borrowed: no reference is added for the caller. Whoever needs the certificate
// after a RemoveAt or Clear must duplicate it first.
const CERT_CONTEXT* stdCertCollection::GetItem(long index) {
    m_nErrorCode = 0;
    if (index < 0 || index >= Count()) {
        SetCode(kParam);
        return nullptr;
    }
    return m_Certs[static_cast<size_t>(index)];
}

// Returns the position of the first equal certificate, or -1 if there is none. An empty collection
// gives the parameter code instead of -1, so callers should not test for -1 alone.
long stdCertCollection::Contains(const CERT_CONTEXT* cert) {
    m_nErrorCode = 0;
    if (cert == nullptr || m_Certs.empty()) return SetCode(kParam);
    for (size_t i = 0; i < m_Certs.size(); ++i)
        if (Same(m_Certs[i], cert)) return static_cast<long>(i);
    return -1;
}

// A skipped duplicate returns 0 just like an added certificate; only Count shows the difference.
long stdCertCollection::Add(const CERT_CONTEXT* cert, int skipDuplicates) {
    m_nErrorCode = 0;
    if (cert == nullptr) return SetCode(kParam);
    if (skipDuplicates)
        for (const CERT_CONTEXT* c : m_Certs)
            if (Same(c, cert)) return 0;
    m_Certs.push_back(CertDuplicateCertificateContext(cert));
    return 0;
}

long stdCertCollection::Add(unsigned char* der, unsigned long length, int skipDuplicates) {
    m_nErrorCode = 0;
    if (der == nullptr || length == 0) return SetCode(kParam);
    const CERT_CONTEXT* c = CertCreateCertificateContext(kEncoding, der, length);
    if (c == nullptr) return SetCode(static_cast<std::int32_t>(GetLastError()));
    long code = Add(c, skipDuplicates);
    // Add took a reference of its own, so the one from the creation is released here whether or
    // not the certificate was added.
    CertFreeCertificateContext(c);
    return code;
}

long stdCertCollection::AddRange(CertContextList* certs, int skipDuplicates) {
    m_nErrorCode = 0;
    if (certs == nullptr || certs->empty()) return SetCode(kParam);
    long code = 0;
    for (const CERT_CONTEXT* c : *certs) code = Add(c, skipDuplicates);
    return code;
}

long stdCertCollection::AddRange(const CERT_CONTEXT** certs, unsigned long count, int skipDuplicates) {
    m_nErrorCode = 0;
    if (certs == nullptr || count == 0) return SetCode(kParam);
    long code = 0;
    for (unsigned long i = 0; i < count; ++i) code = Add(certs[i], skipDuplicates);
    return code;
}

// An index past the end appends. The result comes from Contains, so it is the position of the
// first equal certificate: inserting B at 0 into A, B with skipDuplicates set changes nothing and
// returns 1, while inserting a new C at 9 returns 2.
long stdCertCollection::Insert(unsigned long index, const CERT_CONTEXT* cert, int skipDuplicates) {
    m_nErrorCode = 0;
    if (cert == nullptr) return SetCode(kParam);
    bool listed = false;
    if (skipDuplicates)
        for (const CERT_CONTEXT* c : m_Certs) listed = listed || Same(c, cert);
    if (!listed) {
        const CERT_CONTEXT* dup = CertDuplicateCertificateContext(cert);
        if (index >= m_Certs.size())
            m_Certs.push_back(dup);
        else
            m_Certs.insert(m_Certs.begin() + static_cast<long>(index), dup);
    }
    return Contains(cert);
}

long stdCertCollection::AddFromStore(void* store) {
    m_nErrorCode = 0;
    if (store == nullptr) return SetCode(kParam);
    // Each search call frees the context passed in as the previous one. Add must therefore hold
    // its own reference, and the loop may end only when the call returns null; leaving it earlier
    // would require freeing c.
    const CERT_CONTEXT* c = nullptr;
    while ((c = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_ANY, nullptr, c)) != nullptr) Add(c, 0);
    return static_cast<std::int32_t>(m_nErrorCode);
}

long stdCertCollection::AddFromStore(char* storeName) {
    m_nErrorCode = 0;
    if (storeName == nullptr || storeName[0] == '\0') return SetCode(kParam);
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    if (store == nullptr) return SetCode(static_cast<std::int32_t>(GetLastError()));
    // The handle is a void pointer, which selects the overload that walks an open store rather
    // than this one.
    long code = AddFromStore(store);
    // The added contexts are still in use at this point and stay valid after the store is closed.
    // With the check flag the call may report them as outstanding, and that result is ignored on
    // purpose of the references kept in the list.
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    return code;
}

// Shared search of the two by-name methods. A null or empty text takes every certificate of the
// store, duplicates included; with a text, only matches are added and equal certificates are
// skipped.
long stdCertCollection::AddFiltered(char* storeName, char* text, int partial, bool commonName) {
    m_nErrorCode = 0;
    if (storeName == nullptr || storeName[0] == '\0') return SetCode(kParam);
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    if (store == nullptr) return SetCode(static_cast<std::int32_t>(GetLastError()));
    const bool all = text == nullptr || text[0] == '\0';
    const std::string wanted = all ? std::string() : StrToUpper(text);
    const CERT_CONTEXT* c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        // Reset for each certificate, so that the check after reading the name sees only this
        // certificate's outcome.
        m_nErrorCode = 0;
        if (all) {
            Add(c, 0);
            continue;
        }
        std::string own = StrToUpper(commonName ? GetCertSubject_CN(c) : GetCertSubject(c));
        // A certificate whose name cannot be read is passed over. Continuing is enough for its
        // context, since the next enumeration call frees it.
        if (m_nErrorCode != 0) continue;
        // Both sides have gone through StrToUpper. With the wanted text "ROOT", a partial search
        // accepts "TEST ROOT CA", while an exact one needs the whole name to be "ROOT". An empty
        // name cannot match, because wanted is not empty here.
        bool match = partial ? own.find(wanted) != std::string::npos : own == wanted;
        if (match) Add(c, 1);
    }
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    return static_cast<std::int32_t>(m_nErrorCode);
}

long stdCertCollection::AddFromStoreFromDN(char* storeName, char* subject, int partial) {
    return AddFiltered(storeName, subject, partial, false);
}

long stdCertCollection::AddFromStoreFromCN(char* storeName, char* commonName, int partial) {
    return AddFiltered(storeName, commonName, partial, true);
}

// Returns the number of entries left. Later entries move down by one, so a caller removing several
// by index should go from the end to the start.
long stdCertCollection::RemoveAt(long index) {
    m_nErrorCode = 0;
    if (index < 0 || index >= Count()) return SetCode(kParam);
    CertFreeCertificateContext(m_Certs[static_cast<size_t>(index)]);
    m_Certs.erase(m_Certs.begin() + index);
    return Count();
}

// Removes the first equal certificate only; without a match the count comes back unchanged. The
// argument may be a pointer borrowed from this list, as it is not read again after the entry has
// been freed.
long stdCertCollection::RemoveAt(const CERT_CONTEXT* cert) {
    m_nErrorCode = 0;
    if (cert == nullptr || m_Certs.empty()) return SetCode(kParam);
    for (size_t i = 0; i < m_Certs.size(); ++i) {
        if (Same(m_Certs[i], cert)) {
            CertFreeCertificateContext(m_Certs[i]);
            m_Certs.erase(m_Certs.begin() + static_cast<long>(i));
            break;
        }
    }
    return Count();
}

// Leaves m_nErrorCode alone, unlike the overload for a caller's list, so ReplaceWith and the
// assignment can call it without touching the recorded code.
long stdCertCollection::Clear() {
    for (const CERT_CONTEXT* c : m_Certs) CertFreeCertificateContext(c);
    m_Certs.clear();
    return 0;
}

// Releases lists filled by CopyTo or the verifying methods, whose entries each carry a reference
// owned by the caller. Null entries are skipped by FreeCert.
long stdCertCollection::Clear(CertContextList* certs) {
    m_nErrorCode = 0;
    if (certs == nullptr) return SetCode(kParam);
    for (const CERT_CONTEXT* c : *certs) FreeCert(c);
    certs->clear();
    return 0;
}

// Appends to the caller's list without clearing it and returns how many entries were added: start
// 1 in a collection of three adds two. The caller owns the new references.
long stdCertCollection::CopyTo(CertContextList* certs, unsigned long start) {
    m_nErrorCode = 0;
    if (certs == nullptr || m_Certs.empty() || start >= m_Certs.size()) return SetCode(kParam);
    for (size_t i = start; i < m_Certs.size(); ++i) certs->push_back(CertDuplicateCertificateContext(m_Certs[i]));
    return static_cast<long>(m_Certs.size() - start);
}

// Gives the chosen certificates to out, or to this collection when out is null, and returns the
// new count, which may be 0. Earlier entries of the target are freed.
long stdCertCollection::ReplaceWith(CertContextList* out, const std::vector<const CERT_CONTEXT*>& chosen) {
    std::vector<const CERT_CONTEXT*> refs;
    // References are taken before anything is freed, because a chosen context may be held only by
    // the list that is about to be emptied, for instance when input and output are the same list.
    for (const CERT_CONTEXT* c : chosen) refs.push_back(CertDuplicateCertificateContext(c));
    if (out != nullptr) {
        for (const CERT_CONTEXT* c : *out) FreeCert(c);
        out->assign(refs.begin(), refs.end());
        return static_cast<long>(out->size());
    }
    Clear();
    m_Certs = std::move(refs);
    return Count();
}

long stdCertCollection::VerifyCertRoot(CertContextList* out, CertContextList* in, const CERT_CONTEXT* issuer,
                                       unsigned long checks, int keepPassed) {
    m_nErrorCode = 0;
    if (out == nullptr || in == nullptr || in->empty()) return SetCode(kParam);
    return VerifyCertRootInto(out, in, issuer, checks, keepPassed);
}

// This form has no output list; the selection replaces the contents of the collection itself.
long stdCertCollection::VerifyCertRoot(CertContextList* in, const CERT_CONTEXT* issuer, unsigned long checks,
                                       int keepPassed) {
    m_nErrorCode = 0;
    if (in == nullptr || in->empty()) return SetCode(kParam);
    return VerifyCertRootInto(nullptr, in, issuer, checks, keepPassed);
}

// Sorts the input by the outcome of the requested checks. Only signature and time checks are let
// through from checks, and the issuer is handed over just for the signature check. With neither
// bit set, every certificate counts as passed.
long stdCertCollection::VerifyCertRootInto(CertContextList* out, CertContextList* in, const CERT_CONTEXT* issuer,
                                           unsigned long checks, int keepPassed) {
    const DWORD mask = checks & (CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG);
    const CERT_CONTEXT* by = (mask & CERT_STORE_SIGNATURE_FLAG) ? issuer : nullptr;
    std::vector<const CERT_CONTEXT*> chosen;
    for (const CERT_CONTEXT* c : *in) {
        // The call overwrites its flags, so each certificate starts from a fresh copy of the mask.
        DWORD flags = mask;
        // Returning here comes before ReplaceWith, so a call that fails leaves the target list as
        // it was.
        if (!CertVerifySubjectCertificateContext(c, by, &flags)) return SetCode(static_cast<std::int32_t>(GetLastError()));
        // Bits of passed checks are cleared, and those left name the failed ones. A correctly
        // signed but expired certificate keeps the time bit, so it is chosen only when keepPassed
        // is 0.
        if ((flags == 0) == (keepPassed != 0)) chosen.push_back(c);
    }
    return ReplaceWith(out, chosen);
}

long stdCertCollection::VerifyCertTime(CertContextList* out, CertContextList* in, FILETIME* time, int keepValid) {
    m_nErrorCode = 0;
    if (out == nullptr || in == nullptr || in->empty()) return SetCode(kParam);
    return VerifyCertTimeInto(out, in, time, keepValid);
}

long stdCertCollection::VerifyCertTime(CertContextList* in, FILETIME* time, int keepValid) {
    m_nErrorCode = 0;
    if (in == nullptr || in->empty()) return SetCode(kParam);
    return VerifyCertTimeInto(nullptr, in, time, keepValid);
}

// CertVerifyTimeValidity gives 0 inside the validity period, -1 before it and 1 after it. With
// keepValid 0 the selection thus holds both expired and not yet valid certificates. A null time
// means the current system time.
long stdCertCollection::VerifyCertTimeInto(CertContextList* out, CertContextList* in, FILETIME* time,
                                           int keepValid) {
    std::vector<const CERT_CONTEXT*> chosen;
    for (const CERT_CONTEXT* c : *in)
        if ((CertVerifyTimeValidity(time, c->pCertInfo) == 0) == (keepValid != 0)) chosen.push_back(c);
    return ReplaceWith(out, chosen);
}

std::string stdCertCollection::GetSN(unsigned long index) {
    m_nErrorCode = 0;
    if (index >= m_Certs.size()) {
        SetCode(kParam);
        return std::string();
    }
    const CRYPT_INTEGER_BLOB& sn = m_Certs[index]->pCertInfo->SerialNumber;
    std::string text;
    // The serial number is stored with its lowest byte first, so it is read backwards: the bytes
    // 2A 01 give "012A". The counter runs from cbData down to 1 and indexes i - 1, because an
    // unsigned counter could never fall below 0 to end the loop.
    for (DWORD i = sn.cbData; i > 0; --i) {
        char hex[4];
        snprintf(hex, sizeof hex, "%02X", sn.pbData[i - 1]);
        text += hex;
    }
    return text;
}

std::string stdCertCollection::GetCommonName(unsigned long index) {
    m_nErrorCode = 0;
    if (index >= m_Certs.size()) {
        SetCode(kParam);
        return std::string();
    }
    return GetCertSubject_CN(m_Certs[index]);
}

std::string stdCertCollection::GetSubject(unsigned long index) {
    m_nErrorCode = 0;
    if (index >= m_Certs.size()) {
        SetCode(kParam);
        return std::string();
    }
    return GetCertSubject(m_Certs[index]);
}

// Asks for the needed size first, then converts into a zeroed temporary buffer and returns a copy.
// An empty string can mean a failure, so m_nErrorCode has to be checked, as AddFiltered does.
std::string stdCertCollection::NameText(const CERT_CONTEXT* cert, bool issuer) {
    m_nErrorCode = 0;
    if (cert == nullptr) {
        SetCode(kParam);
        return std::string();
    }
    CERT_NAME_BLOB* name = issuer ? &cert->pCertInfo->Issuer : &cert->pCertInfo->Subject;
    DWORD size = CertNameToStrA(kEncoding, name, kNameStr, nullptr, 0);
    if (size == 0) {
        SetCode(static_cast<std::int32_t>(GetLastError()));
        return std::string();
    }
    FreeTemp();
    // Kept in the member rather than a local pointer, so that if building the string throws, the
    // next FreeTemp or the destructor still releases the block.
    m_pTemp = static_cast<char*>(calloc(size + 1, 1));
    if (m_pTemp == nullptr) {
        SetCode(static_cast<std::int32_t>(QVERR_MEMORY));
        return std::string();
    }
    m_dwTempLen = size + 1;
    if (CertNameToStrA(kEncoding, name, kNameStr, m_pTemp, size) == 0) {
        SetCode(static_cast<std::int32_t>(GetLastError()));
        FreeTemp();
        return std::string();
    }
    std::string text(m_pTemp);
    FreeTemp();
    return text;
}

std::string stdCertCollection::GetCertSubject(const CERT_CONTEXT* cert) { return NameText(cert, false); }
std::string stdCertCollection::GetCertIssuer(const CERT_CONTEXT* cert) { return NameText(cert, true); }

std::string stdCertCollection::GetCertSubject_CN(const CERT_CONTEXT* cert) {
    // The size matches the cut at 2,047 characters in GetValueInCertDN. Zero-filling matters as
    // well: without a common name that method returns 0 and writes nothing, and the result must
    // then be empty.
    char value[2048] = {};
    unsigned long length = 0;
    if (GetValueInCertDN(cert, value, &length, const_cast<char*>(szOID_COMMON_NAME)) != 0) return std::string();
    return value;
}

// Reads one attribute of the subject by its OID. value must not be null and must offer 2,048
// bytes, since no size is passed. A missing attribute returns 0 and leaves value and length
// untouched.
long stdCertCollection::GetValueInCertDN(const CERT_CONTEXT* cert, char* value, unsigned long* length, char* oid) {
    m_nErrorCode = 0;
    if (cert == nullptr) return SetCode(kParam);
    DWORD size = 0;
    if (!CryptDecodeObject(kEncoding, X509_NAME, cert->pCertInfo->Subject.pbData, cert->pCertInfo->Subject.cbData,
                           CRYPT_DECODE_NOCOPY_FLAG, nullptr, &size))
        return SetCode(static_cast<std::int32_t>(GetLastError()));
    std::vector<BYTE> buffer(size + 1, 0);
    if (!CryptDecodeObject(kEncoding, X509_NAME, cert->pCertInfo->Subject.pbData, cert->pCertInfo->Subject.cbData,
                           CRYPT_DECODE_NOCOPY_FLAG, buffer.data(), &size))
        return SetCode(static_cast<std::int32_t>(GetLastError()));
    CERT_RDN_ATTR* attr = CertFindRDNAttr(oid, reinterpret_cast<CERT_NAME_INFO*>(buffer.data()));
    if (attr == nullptr) return 0;
    std::vector<char> text(attr->Value.cbData + 1, 0);
    if (CertRDNValueToStrA(attr->dwValueType, &attr->Value, text.data(), static_cast<DWORD>(text.size())) == 0)
        return SetCode(static_cast<std::int32_t>(GetLastError()));
    // The callers' buffers hold 2,048 bytes; a longer value is cut there.
    const size_t n = std::min(strlen(text.data()), static_cast<size_t>(2047));
    // A value of 3,000 characters gives n = 2047, and the terminator then takes the last byte of
    // the buffer, at index 2047.
    memcpy(value, text.data(), n);
    value[n] = '\0';
    if (length != nullptr) *length = attr->Value.cbData + 1;
    return 0;
}

void stdCertCollection::FreeCert(const CERT_CONTEXT* cert) {
    if (cert != nullptr) CertFreeCertificateContext(cert);
}

void stdCertCollection::FreeTemp() {
    free(m_pTemp);
    m_pTemp = nullptr;
    m_dwTempLen = 0;
}

// ---- stdRootCertCollection ------------------------------------------------------------------

stdRootCertCollection::stdRootCertCollection() = default;
stdRootCertCollection::stdRootCertCollection(const stdRootCertCollection& other) = default;
stdRootCertCollection& stdRootCertCollection::operator=(const stdRootCertCollection& other) = default;
stdRootCertCollection::~stdRootCertCollection() = default;

std::string stdRootCertCollection::GetErrorMsg() { return m_strErrorMsg; }

// Adds the built-in root certificate. Failures leave both a code and a message for GetErrorMsg.
// Duplicates are skipped, so calling it again does not add a second entry.
long stdRootCertCollection::InitRootCertFromCode() {
    m_nErrorCode = 0;
    m_strErrorMsg.clear();
    stdCertCoding coding;
    long code = coding.VortPublicRootCert_2004_2029();
    if (code != 0) {
        m_strErrorMsg = "获得VORT公钥根证书编码失败!";
        return SetCode(code);
    }
    if (coding.m_CertData.GetData() != nullptr && coding.m_CertData.GetLength() > 0) {
        // The created context holds its own copy of the encoded bytes, so the entry remains valid
        // after the local coding object is destroyed.
        code = Add(coding.m_CertData.GetData(), coding.m_CertData.GetLength(), 1);
        if (code != 0) {
            m_strErrorMsg = "添加VORT公钥根证书失败!";
            return SetCode(code);
        }
        return 0;
    }
    m_strErrorMsg = "获得VORT公钥根证书编码失败!";
    return SetCode(static_cast<std::int32_t>(coding.GetErrorCode()));
}

// A null or empty common name loads the whole ROOT store. The message is only cleared here, so a
// failure shows in the returned code and not in GetErrorMsg. The store name is merely read, which
// allows the const_cast.
long stdRootCertCollection::InitRootCertFromRootStore(char* commonName, int partial) {
    m_nErrorCode = 0;
    m_strErrorMsg.clear();
    return AddFromStoreFromCN(const_cast<char*>("ROOT"), commonName, partial);
}

// Searches by the full subject instead. An exact search needs the text in the order that NameText
// produces, such as "CN=Y, O=X, C=CN"; a partial one can use any piece of it.
long stdRootCertCollection::InitRootCertFromRootStore2(char* subject, int partial) {
    m_nErrorCode = 0;
    m_strErrorMsg.clear();
    return AddFromStoreFromDN(const_cast<char*>("ROOT"), subject, partial);
}
