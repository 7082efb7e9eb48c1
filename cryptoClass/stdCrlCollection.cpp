/*
 * Keeps an ordered vector of CRL contexts in which each entry is a counted reference taken with
 * CertDuplicateCRLContext and given back with CertFreeCRLContext. Adding, searching and removing
 * compare SHA-1 digests, while the screening calls turn a signature or time check into one keep
 * flag per CRL and hand the flags to Screen, which fills a caller's list or replaces the
 * collection's own. The methods share one error code, which most public calls reset on entry, and
 * one scratch buffer for digests and issuer names. A result therefore has to be read before the
 * next call, and one collection should not be used by two threads at once.
 */
#include "cryptoClass/stdCrlCollection.h"

#include "cryptoClass/CertTimeText.h"
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/StringUtil.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The flags fix the text that issuer filters are matched against: the name parts come out in the
// reverse of their encoded order and without quotes. Changing them changes which CRLs an issuer
// text finds.
constexpr DWORD kNameStr = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
constexpr long kParam = static_cast<std::int32_t>(QVERR_PARAM);

// The signed cast turns HRESULT-style codes negative, for example 0x80092004 into -2146885628,
// while small Win32 codes such as 5 stay positive.
long LastError() { return static_cast<std::int32_t>(GetLastError()); }

}  // namespace

stdCrlCollection::stdCrlCollection() : m_nErrorCode(0), m_pTemp(nullptr), m_dwTempLen(0) {}

// Each copied entry gets its own reference, so either collection can be cleared or destroyed
// first. The scratch buffer is not copied.
stdCrlCollection::stdCrlCollection(const stdCrlCollection& other)
    : m_nErrorCode(other.m_nErrorCode), m_pTemp(nullptr), m_dwTempLen(0) {
    for (const CRL_CONTEXT* c : other.m_Crls) m_Crls.push_back(CertDuplicateCRLContext(c));
}

stdCrlCollection& stdCrlCollection::operator=(const stdCrlCollection& other) {
    if (this != &other) {
        std::vector<const CRL_CONTEXT*> copy;
        // The new references are collected before Clear runs, so the present list stays whole if
        // growing the vector throws.
        for (const CRL_CONTEXT* c : other.m_Crls) copy.push_back(CertDuplicateCRLContext(c));
        Clear();
        m_Crls = std::move(copy);
        m_nErrorCode = other.m_nErrorCode;
    }
    return *this;
}

stdCrlCollection::~stdCrlCollection() {
    Clear();
    FreeTemp();
}

unsigned long stdCrlCollection::GetErrorCode() { return m_nErrorCode; }

// Returns the code it stores, so a failing method can record and return it in one statement.
long stdCrlCollection::SetCode(long code) {
    m_nErrorCode = static_cast<std::uint32_t>(code);
    return code;
}

long stdCrlCollection::Count() { return static_cast<long>(m_Crls.size()); }

// The pointer is borrowed: it stays the collection's reference, so the caller must not free it and
// should duplicate it to keep it past a removal or Clear.
const CRL_CONTEXT* stdCrlCollection::GetItem(long index) {
    m_nErrorCode = 0;
    if (index < 0 || index >= Count()) {
        SetCode(kParam);
        return nullptr;
    }
    return m_Crls[static_cast<size_t>(index)];
}

// Returns the SHA-1 digest of the CRL in the shared scratch buffer, which the next digest or
// issuer-name call frees. The first property call asks for the size, the second fills the buffer.
unsigned char* stdCrlCollection::CertGetCRLContextPropertyInfo(unsigned long* length, const CRL_CONTEXT* crl) {
    if (crl == nullptr) {
        SetCode(kParam);
        return nullptr;
    }
    FreeTemp();
    DWORD size = 0;
    if (!CertGetCRLContextProperty(crl, CERT_SHA1_HASH_PROP_ID, nullptr, &size)) {
        SetCode(LastError());
        return nullptr;
    }
    m_pTemp = static_cast<unsigned char*>(calloc(size + 1, 1));
    if (m_pTemp == nullptr) {
        SetCode(static_cast<std::int32_t>(QVERR_MEMORY));
        return nullptr;
    }
    if (!CertGetCRLContextProperty(crl, CERT_SHA1_HASH_PROP_ID, m_pTemp, &size)) {
        SetCode(LastError());
        FreeTemp();
        return nullptr;
    }
    m_dwTempLen = size;
    if (length != nullptr) *length = size;
    return m_pTemp;
}

// Returns 1 for equal digests and 0 both for different ones and for a failure; only the error code
// tells these apart. A success does not reset the code, so callers clear it beforehand.
int stdCrlCollection::CompairCRL(const CRL_CONTEXT* a, const CRL_CONTEXT* b) {
    if (a == nullptr || b == nullptr) {
        SetCode(kParam);
        return 0;
    }
    unsigned long lengthA = 0;
    unsigned char* digest = CertGetCRLContextPropertyInfo(&lengthA, a);
    if (digest == nullptr || lengthA == 0) {
        SetCode(LastError());
        return 0;
    }
    // The first digest must be copied, because reading the second one frees the buffer it lies in.
    std::vector<unsigned char> first(digest, digest + lengthA);
    unsigned long lengthB = 0;
    digest = CertGetCRLContextPropertyInfo(&lengthB, b);
    if (digest == nullptr || lengthB == 0) return 0;
    return lengthA == lengthB && memcmp(first.data(), digest, lengthA) == 0 ? 1 : 0;
}

// The result is an index, -1 or an error code, so test for a negative value. Not finding the CRL
// does not itself set the error code.
long stdCrlCollection::Contains(const CRL_CONTEXT* crl) {
    m_nErrorCode = 0;
    if (crl == nullptr || m_Crls.empty()) return SetCode(kParam);
    for (size_t i = 0; i < m_Crls.size(); ++i)
        if (CompairCRL(m_Crls[i], crl)) return static_cast<long>(i);
    return -1;
}

// Takes a reference of its own; the caller keeps and still has to release the one passed in. A
// skipped duplicate returns 0, just like a successful add. If a comparison fails, the CRL counts
// as different and is added, and the failure code is returned.
long stdCrlCollection::Add(const CRL_CONTEXT* crl, int skipDuplicates) {
    m_nErrorCode = 0;
    if (crl == nullptr) return SetCode(kParam);
    if (skipDuplicates)
        for (const CRL_CONTEXT* c : m_Crls)
            if (CompairCRL(c, crl)) return 0;
    m_Crls.push_back(CertDuplicateCRLContext(crl));
    return static_cast<std::int32_t>(m_nErrorCode);
}

long stdCrlCollection::AddRange(CrlContextList* crls, int skipDuplicates) {
    m_nErrorCode = 0;
    if (crls == nullptr || crls->empty()) return SetCode(kParam);
    long code = 0;
    // Each Add resets the error code, so the value returned describes the last element only.
    for (const CRL_CONTEXT* c : *crls) code = Add(c, skipDuplicates);
    return code;
}

long stdCrlCollection::AddRange(const CRL_CONTEXT** crls, unsigned long count, int skipDuplicates) {
    m_nErrorCode = 0;
    if (crls == nullptr || count == 0) return SetCode(kParam);
    long code = 0;
    for (unsigned long i = 0; i < count; ++i) code = Add(crls[i], skipDuplicates);
    return code;
}

// An index past the end appends: index 9 in a list of two puts the CRL at position 2. The return
// is the position of the first equal CRL, not always the place of insertion: inserting A at 1 into
// a list holding A, with skipDuplicates 0, returns 0.
long stdCrlCollection::Insert(unsigned long index, const CRL_CONTEXT* crl, int skipDuplicates) {
    m_nErrorCode = 0;
    if (crl == nullptr) return SetCode(kParam);
    bool listed = false;
    if (skipDuplicates)
        for (const CRL_CONTEXT* c : m_Crls) listed = listed || CompairCRL(c, crl);
    if (!listed) {
        const CRL_CONTEXT* dup = CertDuplicateCRLContext(crl);
        if (index >= m_Crls.size())
            m_Crls.push_back(dup);
        else
            m_Crls.insert(m_Crls.begin() + static_cast<long>(index), dup);
    }
    return Contains(crl);
}

long stdCrlCollection::AddFromStore(void* store) {
    m_nErrorCode = 0;
    if (store == nullptr) return SetCode(kParam);
    // CertFindCRLInStore frees the context passed as the previous one, so the loop needs no free
    // of its own, and a CRL survives the next step only through the reference Add takes. Leaving
    // the loop early would require freeing c.
    const CRL_CONTEXT* c = nullptr;
    while ((c = CertFindCRLInStore(store, kEncoding, 0, CRL_FIND_ANY, nullptr, c)) != nullptr) Add(c, 0);
    return static_cast<std::int32_t>(m_nErrorCode);
}

long stdCrlCollection::AddFromStore(char* storeName) { return AddFromStore(storeName, nullptr); }

long stdCrlCollection::AddFromStore(char* storeName, char* issuer) {
    m_nErrorCode = 0;
    if (storeName == nullptr || storeName[0] == '\0') return SetCode(kParam);
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    if (store == nullptr) return SetCode(LastError());
    // A null or empty issuer selects every CRL, and the issuer name is then not even read.
    const bool all = issuer == nullptr || issuer[0] == '\0';
    const std::string wanted = all ? std::string() : StrToUpper(issuer);
    const CRL_CONTEXT* c = nullptr;
    while ((c = CertFindCRLInStore(store, kEncoding, 0, CRL_FIND_ANY, nullptr, c)) != nullptr) {
        m_nErrorCode = 0;
        // Both texts go through StrToUpper and match as a substring. An issuer that cannot be read
        // gives an empty string, which never contains the wanted text, so that CRL is skipped.
        if (all || StrToUpper(GetCrlIssuerStr(c)).find(wanted) != std::string::npos) Add(c, 0);
    }
    // The CRLs just added still refer to the store, so with this flag the close reports pending
    // contexts; the result is ignored, and the store's memory lasts until the last of them is
    // freed.
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    return static_cast<std::int32_t>(m_nErrorCode);
}

long stdCrlCollection::RemoveAt(long index) {
    m_nErrorCode = 0;
    if (index < 0 || index >= Count()) return SetCode(kParam);
    // Erasing only drops the pointer, so the reference has to be released first.
    CertFreeCRLContext(m_Crls[static_cast<size_t>(index)]);
    m_Crls.erase(m_Crls.begin() + index);
    return Count();
}

// Removes the first equal CRL only and returns the remaining count, whether or not one was found.
// A null crl also returns the count, so check the error code.
long stdCrlCollection::RemoveAt(const CRL_CONTEXT* crl) {
    m_nErrorCode = 0;
    if (m_Crls.empty()) return SetCode(kParam);
    if (crl == nullptr) {
        SetCode(kParam);
        return Count();
    }
    for (size_t i = 0; i < m_Crls.size(); ++i) {
        if (CompairCRL(m_Crls[i], crl)) {
            CertFreeCRLContext(m_Crls[i]);
            m_Crls.erase(m_Crls.begin() + static_cast<long>(i));
            // Stopping here is required: crl may be the collection's own pointer from GetItem,
            // whose reference has just been released.
            break;
        }
    }
    return Count();
}

// Leaves the error code alone, unlike the overload that takes a list.
long stdCrlCollection::Clear() {
    for (const CRL_CONTEXT* c : m_Crls) CertFreeCRLContext(c);
    m_Crls.clear();
    return 0;
}

// Releases every reference in the caller's list, so the list must own them, as those filled by
// CopyTo or Screen do.
long stdCrlCollection::Clear(CrlContextList* crls) {
    m_nErrorCode = 0;
    if (crls == nullptr) return SetCode(kParam);
    for (const CRL_CONTEXT* c : *crls) FreeCrl(c);
    crls->clear();
    return 0;
}

// Appends without emptying the target, and the caller owns the new references. With five CRLs and
// start 2 it adds three and returns 3.
long stdCrlCollection::CopyTo(CrlContextList* crls, unsigned long start) {
    m_nErrorCode = 0;
    if (crls == nullptr || m_Crls.empty() || start >= m_Crls.size()) return SetCode(kParam);
    for (size_t i = start; i < m_Crls.size(); ++i) crls->push_back(CertDuplicateCRLContext(m_Crls[i]));
    return static_cast<long>(m_Crls.size() - start);
}

// Checks the signature against the issuer's public key only; it compares no names and no update
// times.
int stdCrlCollection::VerifyCrlSign(const CRL_CONTEXT* crl, const CERT_CONTEXT* issuer) {
    m_nErrorCode = 0;
    if (crl == nullptr || issuer == nullptr) {
        SetCode(kParam);
        return 0;
    }
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        SetCode(LastError());
        return 0;
    }
    BOOL ok = CryptVerifyCertificateSignature(prov, kEncoding, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                              &issuer->pCertInfo->SubjectPublicKeyInfo);
    // The error is read before the provider is released, because that call can overwrite it.
    long err = LastError();
    CryptReleaseContext(prov, 0);
    if (!ok) {
        SetCode(err);
        return 0;
    }
    return 1;
}

// keep needs one flag per element of in, in the same order. A null out means the survivors replace
// this collection's own list. The list in keeps its references.
long stdCrlCollection::Screen(CrlContextList* out, CrlContextList* in, const std::vector<bool>& keep) {
    std::vector<const CRL_CONTEXT*> refs;
    size_t i = 0;
    // References to the survivors are taken before anything is freed, so out may be the same list
    // as in.
    for (const CRL_CONTEXT* c : *in)
        if (keep[i++]) refs.push_back(CertDuplicateCRLContext(c));
    if (out != nullptr) {
        for (const CRL_CONTEXT* c : *out) FreeCrl(c);
        out->assign(refs.begin(), refs.end());
        return static_cast<long>(out->size());
    }
    Clear();
    m_Crls = std::move(refs);
    return Count();
}

long stdCrlCollection::VerifyCrlRoot(CrlContextList* out, CrlContextList* in, const CERT_CONTEXT* issuer,
                                     int keepFailed) {
    m_nErrorCode = 0;
    // Null is refused here because VerifyCrlRootInto reads a null out as an order to replace the
    // collection's own list.
    if (out == nullptr) return SetCode(kParam);
    return VerifyCrlRootInto(in, issuer, keepFailed, out);
}

long stdCrlCollection::VerifyCrlRoot(CrlContextList* in, const CERT_CONTEXT* issuer, int keepFailed) {
    return VerifyCrlRootInto(in, issuer, keepFailed, nullptr);
}

long stdCrlCollection::VerifyCrlRootInto(CrlContextList* in, const CERT_CONTEXT* issuer, int keepFailed,
                                         CrlContextList* out) {
    m_nErrorCode = 0;
    if (in == nullptr || in->empty() || issuer == nullptr) return SetCode(kParam);
    std::vector<bool> keep;
    long code = 0;
    for (const CRL_CONTEXT* c : *in) {
        const bool passed = VerifyCrlSign(c, issuer) == 1;
        code = static_cast<std::int32_t>(m_nErrorCode);
        // With keepFailed 0 the CRLs that pass are kept; with any other value those that fail are
        // kept.
        keep.push_back(passed != (keepFailed != 0));
    }
    long count = Screen(out, in, keep);
    // The code left behind is that of the last CRL checked, so it can be nonzero although the
    // count returned is valid.
    SetCode(code);
    return count;
}

// timeKind 1 tests against the present moment, 2 against timeText or the present when that is
// empty, and other values return 1 without a test. A 0 with error code 0 means the moment lies
// outside the CRL's update period.
int stdCrlCollection::VerifyCrlTime(const CRL_CONTEXT* crl, long timeKind, char* timeText) {
    m_nErrorCode = 0;
    if (crl == nullptr) {
        SetCode(kParam);
        return 0;
    }
    FILETIME moment;
    if (timeKind == 1) {
        moment = certtime::Now();
    } else if (timeKind == 2) {
        if (timeText == nullptr || timeText[0] == '\0')
            moment = certtime::Now();
        else if (GetFileTime(timeText, moment) != 0)
            return 0;
    } else {
        return 1;
    }
    return CertVerifyCRLTimeValidity(&moment, crl->pCrlInfo) == 0 ? 1 : 0;
}

long stdCrlCollection::VerifyCrlTime(CrlContextList* out, CrlContextList* in, FILETIME* time, int keepCurrent) {
    m_nErrorCode = 0;
    if (out == nullptr) return SetCode(kParam);
    return VerifyCrlTimeInto(in, time, keepCurrent, out);
}

long stdCrlCollection::VerifyCrlTime(CrlContextList* in, FILETIME* time, int keepCurrent) {
    return VerifyCrlTimeInto(in, time, keepCurrent, nullptr);
}

long stdCrlCollection::VerifyCrlTimeInto(CrlContextList* in, FILETIME* time, int keepCurrent, CrlContextList* out) {
    m_nErrorCode = 0;
    if (in == nullptr || in->empty()) return SetCode(kParam);
    std::vector<bool> keep;
    // The flag has the opposite sense to keepFailed: nonzero keeps the CRLs valid at that time, 0
    // keeps those expired or not yet valid. A null time makes Windows use the current time.
    for (const CRL_CONTEXT* c : *in) keep.push_back((CertVerifyCRLTimeValidity(time, c->pCrlInfo) == 0) == (keepCurrent != 0));
    return Screen(out, in, keep);
}

std::string stdCrlCollection::GetCrlIssuerStr(const CRL_CONTEXT* crl) {
    m_nErrorCode = 0;
    if (crl == nullptr) {
        SetCode(kParam);
        return std::string();
    }
    CERT_NAME_BLOB* name = &crl->pCrlInfo->Issuer;
    DWORD size = CertNameToStrA(kEncoding, name, kNameStr, nullptr, 0);
    if (size == 0) {
        SetCode(LastError());
        return std::string();
    }
    // This shares the buffer with the digest code, so a digest pointer obtained earlier is dead
    // from here on.
    FreeTemp();
    m_pTemp = static_cast<unsigned char*>(calloc(size + 1, 1));
    if (m_pTemp == nullptr) {
        SetCode(static_cast<std::int32_t>(QVERR_MEMORY));
        return std::string();
    }
    m_dwTempLen = size + 1;
    if (CertNameToStrA(kEncoding, name, kNameStr, reinterpret_cast<char*>(m_pTemp), size) == 0) {
        SetCode(LastError());
        FreeTemp();
        return std::string();
    }
    // The text is copied into a string before the buffer that holds it is freed.
    std::string text(reinterpret_cast<char*>(m_pTemp));
    FreeTemp();
    return text;
}

long stdCrlCollection::GetFileTime(char* text, FILETIME& result) {
    m_nErrorCode = 0;
    if (text == nullptr || text[0] == '\0') return SetCode(kParam);
    return SetCode(certtime::ParseDateTime(text, result, nullptr));
}

void stdCrlCollection::FreeCrl(const CRL_CONTEXT* crl) {
    if (crl != nullptr) CertFreeCRLContext(crl);
}

// Resetting the pointer makes repeated calls harmless, including the one from the destructor.
void stdCrlCollection::FreeTemp() {
    free(m_pTemp);
    m_pTemp = nullptr;
    m_dwTempLen = 0;
}
