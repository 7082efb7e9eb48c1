// stdCertExt: the identity-extension table and the extensions collected from a certificate.
#include "cryptoClass/stdCertExt.h"

#include "cryptoClass/CertExtensionText.h"
#include "cryptoClass/QV_ErrorCode.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct DefaultEntry {
    const char* name;
    const char* oid;
};

// The authority's identity numbers. The sixth OID is 1.2.86.77.1, as the certificates carry it.
const DefaultEntry kDefaults[] = {
    {"个人身份标识码", "1.2.86.11.7.1"},
    {"个人社会保险号", "1.2.86.11.7.2"},
    {"企业组织机构代码", "1.2.86.11.7.3"},
    {"企业工商注册号", "1.2.86.11.7.4"},
    {"企业(国税)号", "1.2.86.11.7.5"},
    {"企业(地税)号", "1.2.86.77.1"},
};

// OID and value buffers of the collecting call.
constexpr std::size_t kCollectBuffer = 1024;

}  // namespace

stdCertExt::stdCertExt() : m_nErrorCode(0), m_dwTempLen(0), m_pTemp(nullptr) {}

// The scratch buffer is not copied: the destructor frees m_pTemp, so a shared pointer would be
// freed twice. The copy starts with none and takes over the table, the collected extensions, the
// last text and the error code.
stdCertExt::stdCertExt(const stdCertExt& other)
    : m_nErrorCode(other.m_nErrorCode),
      m_dwTempLen(0),
      m_pTemp(nullptr),
      m_vecName(other.m_vecName),
      m_vecOid(other.m_vecOid),
      m_vecExtOid(other.m_vecExtOid),
      m_vecExtValue(other.m_vecExtValue),
      m_strResult(other.m_strResult) {}

stdCertExt& stdCertExt::operator=(const stdCertExt& other) {
    if (this != &other) {
        FreeTemp();
        m_nErrorCode = other.m_nErrorCode;
        m_vecName = other.m_vecName;
        m_vecOid = other.m_vecOid;
        m_vecExtOid = other.m_vecExtOid;
        m_vecExtValue = other.m_vecExtValue;
        m_strResult = other.m_strResult;
    }
    return *this;
}

stdCertExt::~stdCertExt() { FreeTemp(); }

unsigned long stdCertExt::GetErrorCode() { return m_nErrorCode; }

// Since std::free is used, whatever fills m_pTemp must allocate with the malloc family. Pointer
// and length are reset together, so a second call does no harm.
void stdCertExt::FreeTemp() {
    std::free(m_pTemp);
    m_pTemp = nullptr;
    m_dwTempLen = 0;
}

// Keeps the text in m_strResult as well as returning it. The getters clear m_strResult first, so
// it is empty after a failed lookup instead of holding the previous answer.
std::string stdCertExt::Result(std::string text) {
    m_strResult = std::move(text);
    return m_strResult;
}

void stdCertExt::InitDefaultCompareCertExt() {
    m_vecName.clear();
    m_vecOid.clear();
    // The collected extensions were matched against the old table, so they are dropped with it.
    ClearCertExt();
    for (const DefaultEntry& e : kDefaults) {
        m_vecName.emplace_back(e.name);
        m_vecOid.emplace_back(e.oid);
    }
}

void stdCertExt::SetCompareCertExt(char* name, char* oid) {
    m_vecName.clear();
    m_vecOid.clear();
    ClearCertExt();
    m_vecName.emplace_back(name != nullptr ? name : "");
    m_vecOid.emplace_back(oid != nullptr ? oid : "");
}

// An entry is known by its OID alone: adding a known OID under another name changes nothing, and
// the first name stays. Extensions already collected are kept, unlike in SetCompareCertExt.
void stdCertExt::AppendCompareCertExt(char* name, char* oid) {
    const std::string o = oid != nullptr ? oid : "";
    for (const std::string& known : m_vecOid)
        if (known == o) return;
    m_vecName.emplace_back(name != nullptr ? name : "");
    m_vecOid.push_back(o);
}

int stdCertExt::GetCompareCertExtSize() { return static_cast<int>(m_vecOid.size()); }

std::string stdCertExt::GetCompareCertExtName(long index) {
    m_strResult.clear();
    if (index < 0 || static_cast<std::size_t>(index) >= m_vecOid.size() ||
        static_cast<std::size_t>(index) >= m_vecName.size())
        return std::string();
    return Result(m_vecName[static_cast<std::size_t>(index)]);
}

std::string stdCertExt::GetCompareCertExtOid(long index) {
    m_strResult.clear();
    if (index < 0 || static_cast<std::size_t>(index) >= m_vecOid.size()) return std::string();
    return Result(m_vecOid[static_cast<std::size_t>(index)]);
}

void stdCertExt::ClearCertExt() {
    m_vecExtOid.clear();
    m_vecExtValue.clear();
}

// Stores the pair without consulting the table. Both vectors grow together, since entry i of one
// belongs to entry i of the other; a null argument therefore adds to neither.
void stdCertExt::SetCertExtInfo(char* oid, char* value) {
    if (oid == nullptr || value == nullptr) return;
    m_vecExtOid.emplace_back(oid);
    m_vecExtValue.emplace_back(value);
}

long stdCertExt::GetCertExtensionInfoWithIndex(const CERT_CONTEXT* cert, unsigned long index, char* oid,
                                               int* oidLength, char* value, int* valueLength) {
    return GetCertExtensionInfoWithIndex(cert, index, oid, SIZE_MAX, oidLength, value, SIZE_MAX, valueLength);
}

long stdCertExt::GetCertExtensionInfoWithIndex(const CERT_CONTEXT* cert, unsigned long index, char* oid,
                                               std::size_t oidSize, int* oidLength, char* value,
                                               std::size_t valueSize, int* valueLength) {
    m_nErrorCode = 0;
    try {
        m_nErrorCode = certtext::ReadExtensionWithIndex(cert, index, oid, oidSize, oidLength, value, valueSize,
                                                        valueLength, m_pTemp, m_dwTempLen);
    } catch (...) {
        // Whatever is thrown while reading ends here as an error code and does not reach the
        // caller.
        m_nErrorCode = QVERR_EXCEPTION;
    }
    return static_cast<std::int32_t>(m_nErrorCode);
}

// Collects afresh on each call with a certificate. A null context returns before the clearing, so
// an earlier collection survives it.
unsigned long stdCertExt::GetCertExtCount(const CERT_CONTEXT* cert) {
    m_nErrorCode = 0;
    if (cert == nullptr) return m_nErrorCode = QVERR_PARAM;
    ClearCertExt();
    unsigned long count = 0;
    char oid[kCollectBuffer], value[kCollectBuffer];
    for (DWORD i = 0; i < cert->pCertInfo->cExtension; ++i) {
        int oidLength = 0, valueLength = 0;
        // An extension that cannot be read is passed over, and the walk goes on with the next one.
        if (GetCertExtensionInfoWithIndex(cert, i, oid, sizeof oid, &oidLength, value, sizeof value, &valueLength) != 0)
            continue;
        for (const std::string& wanted : m_vecOid) {
            if (wanted == oid) {
                m_vecExtOid.emplace_back(oid);
                m_vecExtValue.emplace_back(value);
                ++count;
                // One extension is recorded once at most, even if its OID were in the table twice.
                // A certificate carrying the same OID in two extensions still gives two entries.
                break;
            }
        }
    }
    FreeTemp();
    return count;
}

// The index counts the collected extensions, not those of the certificate: if only its third and
// fifth extensions match, index 0 gives the third and index 1 the fifth. The signed cast turns the
// null-context result 4294961294 back into -6002, which the count test rejects.
std::string stdCertExt::GetCertExtKey(const CERT_CONTEXT* cert, int index) {
    m_strResult.clear();
    const auto count = static_cast<std::int32_t>(GetCertExtCount(cert));
    if (count <= 0 || index < 0 || index >= count) return std::string();
    return Result(m_vecExtOid[static_cast<std::size_t>(index)]);
}

std::string stdCertExt::GetCertExtKey(int index) {
    m_strResult.clear();
    if (index < 0 || static_cast<std::size_t>(index) >= m_vecExtValue.size() ||
        static_cast<std::size_t>(index) >= m_vecExtOid.size())
        return std::string();
    return Result(m_vecExtOid[static_cast<std::size_t>(index)]);
}

// The first entry with the OID wins. When none matches, m_strResult is left as the caller cleared
// it.
std::string stdCertExt::ValueOf(const std::string& oid) {
    for (std::size_t i = 0; i < m_vecExtOid.size() && i < m_vecExtValue.size(); ++i)
        if (m_vecExtOid[i] == oid) return Result(m_vecExtValue[i]);
    return std::string();
}

std::string stdCertExt::GetCertExtValue(const CERT_CONTEXT* cert, std::string oid) {
    m_strResult.clear();
    if (static_cast<std::int32_t>(GetCertExtCount(cert)) <= 0) return std::string();
    return ValueOf(oid);
}

// Searches what the last collection or SetCertExtInfo left behind, without reading a certificate.
std::string stdCertExt::GetCertExtValue(std::string oid) {
    m_strResult.clear();
    return ValueOf(oid);
}
