// stdProvider: providers, provider parameters, containers and PINs.
#include "cryptoClass/stdProvider.h"

#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/QV_KeyCommon.h"
#include "cryptoClass/StringUtil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {
// Two wordings for the same failed call: this one serves GetProviderHandleFromCert and
// GetProviderParamFromCert, the next one the algorithm and container queries that start from a
// certificate.
const char kCertAcquireFailed[] = "CryptAcquireCertificatePrivateKey() -> 获得证书提供者句柄失败!";
const char kCertAcquireError[] = "CryptAcquireCertificatePrivateKey() -> 获得证书提供者句柄错误!";
const char kNoHandle[] = "输入提供者句柄为空!";
const char kNoCert[] = "输入证书对象为空!";
}  // namespace

stdProvider::stdProvider() : m_hProv(0), m_bOwner(0), m_dwErrorCode(0), m_pResult(nullptr), m_dwResultLen(0) {}

// Delegates to the default constructor first, because the assignment releases what the object
// holds and therefore needs zeroed members to start from.
stdProvider::stdProvider(const stdProvider& other) : stdProvider() { *this = other; }

stdProvider& stdProvider::operator=(const stdProvider& other) {
    // Without this test a self-assignment would free m_pResult and then try to copy from it.
    if (this == &other) return *this;
    FreeInsideProvider();
    FreeTemp();
    // The copy can use this handle only as long as the original has not released it; m_bOwner at 0
    // keeps FreeInsideProvider from releasing it a second time.
    m_hProv = other.m_hProv;  // borrowed: released by the original only
    m_bOwner = 0;
    m_Providers = other.m_Providers;
    m_ProviderTypes = other.m_ProviderTypes;
    m_Containers = other.m_Containers;
    m_dwErrorCode = other.m_dwErrorCode;
    m_strErrorMsg = other.m_strErrorMsg;
    if (other.m_pResult) {
        // One zeroed byte more than the data keeps the copy terminated, as in KeepResult. If the
        // allocation fails, pointer and length stay at the null and 0 that FreeTemp set, so they
        // still agree.
        m_pResult = static_cast<char*>(calloc(other.m_dwResultLen + 1, 1));
        if (m_pResult) {
            memcpy(m_pResult, other.m_pResult, other.m_dwResultLen);
            m_dwResultLen = other.m_dwResultLen;
        }
    }
    return *this;
}

stdProvider::~stdProvider() {
    FreeInsideProvider();
    FreeTemp();
}

// Ends the life of the pointer last returned by GetProviderParam or GetProviderParamFromCert.
// Resetting pointer and length makes a repeated call harmless, since free accepts null.
void stdProvider::FreeTemp() {
    free(m_pResult);
    m_pResult = nullptr;
    m_dwResultLen = 0;
}

// Run at the start of the public operations, so that the error state describes the latest call.
// When one operation calls another, the inner one clears again, so an outer method must record its
// own failure after the inner call.
void stdProvider::Clear() {
    m_dwErrorCode = 0;
    m_strErrorMsg.clear();
}

// Returns the code as a signed number so that callers can record and return in one statement:
// 0x80090016 comes back as -2146893802, while GetErrorCode() still gives the unsigned form.
// Methods with another return type use the comma operator, as in `return Fail(...), nullptr`, to
// drop this value.
std::int32_t stdProvider::Fail(std::uint32_t code, const char* text) {
    m_dwErrorCode = code;
    m_strErrorMsg = text;
    return static_cast<std::int32_t>(code);
}

std::uint32_t stdProvider::GetErrorCode() { return m_dwErrorCode; }
std::string stdProvider::GetErrorMsg() { return m_strErrorMsg; }

// Returns 1 also when there is nothing to release, which includes a borrowed handle; that one
// stays in m_hProv. If the release fails, handle and ownership flag are kept and the result is 0.
int stdProvider::FreeInsideProvider() {
    if (!m_hProv || !m_bOwner) return 1;
    if (!CryptReleaseContext(m_hProv, 0)) return 0;
    m_hProv = 0;
    m_bOwner = 0;
    return 1;
}

int stdProvider::SetProviderPtr(HCRYPTPROV provider) {
    Clear();
    // Checked before the current handle is released, so a null argument leaves the object with the
    // provider it had.
    if (!provider) return Fail(QVERR_PARAM, "输入提供者参数为空!"), 0;
    FreeInsideProvider();
    m_hProv = provider;
    // The caller stays responsible for releasing this handle; the object merely uses it.
    m_bOwner = 0;
    return 1;
}

// The previous provider is given up before the new one is requested, so after a failure the object
// holds none and `outProvider` is not written.
std::int32_t stdProvider::GetProviderHandle(HCRYPTPROV* outProvider, const char* container, const char* providerName,
                                            std::uint32_t flags, std::uint32_t providerType) {
    Clear();
    FreeInsideProvider();
    m_hProv = 0;
    if (!CryptAcquireContextA(&m_hProv, container, providerName, providerType, flags)) {
        m_hProv = 0;
        return Fail(GetLastError(), "CryptAcquireContext() -> 获得提供者句柄失败!");
    }
    m_bOwner = 1;
    // The caller gets the same handle, not a second reference. The object releases it at the next
    // acquisition or in its destructor, so the caller must not release it.
    if (outProvider) *outProvider = m_hProv;
    return 0;
}

std::int32_t stdProvider::GetProviderHandleFromCert(HCRYPTPROV* outProvider, std::uint32_t* outKeySpec,
                                                    PCCERT_CONTEXT cert) {
    Clear();
    if (!cert) return Fail(QVERR_PARAM, kNoCert);
    FreeInsideProvider();
    m_hProv = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &m_hProv, &spec, &mustFree)) {
        m_hProv = 0;
        return Fail(GetLastError(), kCertAcquireFailed);
    }
    // The system decides who releases the handle: with `mustFree` false it belongs to the
    // certificate context, and releasing it here would break other users of that context.
    m_bOwner = mustFree ? 1 : 0;
    if (outKeySpec) *outKeySpec = spec;
    if (outProvider) *outProvider = m_hProv;
    return 0;
}

// Copies the bytes into m_pResult, which the object owns. The caller must have run FreeTemp
// before, or the old buffer would leak. `length` is the figure reported to the user and is
// separate from bytes.size(), the number of bytes kept.
char* stdProvider::KeepResult(const std::vector<unsigned char>& bytes, std::uint32_t length, std::uint32_t* outLength) {
    m_pResult = static_cast<char*>(calloc(bytes.size() + 1, 1));
    if (!m_pResult) return Fail(QVERR_MEMORY, "内存不足"), nullptr;
    if (!bytes.empty()) memcpy(m_pResult, bytes.data(), bytes.size());
    m_dwResultLen = static_cast<std::uint32_t>(bytes.size());
    if (outLength) *outLength = length;
    return m_pResult;
}

// The returned pointer stays valid until the next call that runs FreeTemp, even if that call then
// fails. On failure the result is null and `outLength` is not written.
char* stdProvider::GetProviderParam(HCRYPTPROV provider, std::uint32_t* outLength, std::uint32_t param) {
    Clear();
    FreeTemp();
    if (!provider) return Fail(QVERR_PARAM, kNoHandle), nullptr;
    // The order matters: length and value messages for PP_VERSION come first, then the same pair
    // for the other parameters.
    static const qvkey::ProviderParamTexts texts = {
        "CryptGetProvParam(PP_VERSION) -> 获得提供者版本长度失败!", "CryptGetProvParam(PP_VERSION) -> 获得提供者版本失败!",
        "CryptGetProvParam() -> 获得提供者参数长度失败!", "CryptGetProvParam() -> 获得提供者参数失败!"};
    std::vector<unsigned char> out;
    std::uint32_t len = 0;
    const char* failText = nullptr;
    // A nonzero result is the error code itself, and `failText` then names the step that failed.
    if (std::uint32_t err = qvkey::ProviderParamReport(provider, param, texts, out, len, &failText))
        return Fail(err, failText), nullptr;
    return KeepResult(out, len, outLength);
}

std::string stdProvider::GetProviderParam2(HCRYPTPROV provider, std::uint32_t param) {
    Clear();
    if (!provider) return Fail(QVERR_PARAM, kNoHandle), std::string();
    char* r = GetProviderParam(provider, nullptr, param);
    // The string ends at the first zero byte, so this form suits text parameters: the bytes 'A',
    // 'B', 0, 'C' would give "AB". The full bytes remain in m_pResult.
    return r ? std::string(r) : std::string();
}

// Lends `op` a provider handle for the length of the call; `op` must not keep it. False means that
// `op` never ran. True says nothing about its success, so callers carry the outcome out through a
// captured variable. The object's own m_hProv is not touched.
template <typename Op>
bool stdProvider::WithCertProvider(PCCERT_CONTEXT cert, Op op) {
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &mustFree) || !prov) return false;
    op(prov);
    if (mustFree) {
        // Declared before the release and destroyed after it, because CryptReleaseContext can
        // itself change the thread's last error.
        qvkey::KeepLastError keep;
        CryptReleaseContext(prov, 0);
    }
    return true;
}

char* stdProvider::GetProviderParamFromCert(PCCERT_CONTEXT cert, std::uint32_t* outLength, std::uint32_t param) {
    Clear();
    FreeTemp();
    if (!cert) return Fail(QVERR_PARAM, kNoCert), nullptr;
    char* result = nullptr;
    // The result outlives the provider handle, since KeepResult has copied it into m_pResult. If
    // the inner call fails, its error code and text stay in place and null is returned.
    if (!WithCertProvider(cert, [&](HCRYPTPROV p) { result = GetProviderParam(p, outLength, param); }))
        return Fail(GetLastError(), kCertAcquireFailed), nullptr;
    return result;
}

std::string stdProvider::GetDefaultProvider() {
    Clear();
    FreeTemp();
    DWORD len = 0;
    // The first call passes no buffer and only asks for the size; the second fills a buffer of
    // that size. CRYPT_MACHINE_DEFAULT selects the computer's default rather than the current
    // user's.
    if (!CryptGetDefaultProviderA(PROV_RSA_FULL, nullptr, CRYPT_MACHINE_DEFAULT, nullptr, &len))
        return Fail(GetLastError(), "CryptGetDefaultProvider() -> 获得缺省提供者句柄失败!"), std::string();
    std::vector<char> name(len + 1, 0);
    if (!CryptGetDefaultProviderA(PROV_RSA_FULL, nullptr, CRYPT_MACHINE_DEFAULT, name.data(), &len)) return std::string();
    return std::string(name.data());
}

// Refreshes m_Providers and returns its size. As the return value carries either a count or an
// error code, GetErrorCode() tells them apart: it is 0 after success.
std::int32_t stdProvider::EnumProviders() {
    Clear();
    std::uint32_t err = qvkey::EnumProviderList(false, m_Providers);
    if (err == QVERR_MEMORY) return Fail(err, "内存不足");
    if (err) return Fail(err, "CryptEnumProviders() -> 枚举操作系统中的提供者名称失败!");
    return static_cast<std::int32_t>(m_Providers.size());
}

std::int32_t stdProvider::EnumProviderTypes() {
    Clear();
    std::uint32_t err = qvkey::EnumProviderList(true, m_ProviderTypes);
    if (err == QVERR_MEMORY) return Fail(err, "内存不足");
    if (err) return Fail(err, "CryptEnumProviderTypes() -> 枚举操作系统中的提供者类型名称失败!");
    return static_cast<std::int32_t>(m_ProviderTypes.size());
}

// Compares whole names without regard to case: "abc" matches "ABC" but not "ABCD". The list is
// read anew on each call, which also replaces m_Providers; an error from that enumeration stays
// recorded.
int stdProvider::CompareProviderName(const char* name) {
    Clear();
    if (!name || !*name) return Fail(QVERR_PARAM, "输入提供者名称为空!"), 0;
    std::string wanted = StrToUpper(name);
    EnumProviders();
    for (const auto& p : m_Providers)
        if (StrToUpper(p.first) == wanted) return 1;
    return 0;
}

namespace {

// Reads one algorithm record in two calls, size first and then data. `failedStep` becomes 1 or 2
// to tell the caller which call failed, and is not written on success.
template <typename Rec>
bool ReadAlgRecord(HCRYPTPROV provider, DWORD param, std::uint32_t flags, Rec& rec, int& failedStep) {
    DWORD len = 0;
    if (!CryptGetProvParam(provider, param, nullptr, &len, flags)) return failedStep = 1, false;
    // At least as large as the record, so the memcpy below stays inside the buffer even when the
    // provider reports a shorter length; the missing tail then reads as zeros.
    std::vector<BYTE> buf(std::max<DWORD>(len, sizeof(Rec)), 0);
    if (!CryptGetProvParam(provider, param, buf.data(), &len, flags)) return failedStep = 2, false;
    memcpy(&rec, buf.data(), sizeof rec);
    return true;
}

void OidOf(ALG_ID alg, std::string& oid) {
    // CertAlgIdToOID returns null for an algorithm without an OID; `oid` then keeps the text it
    // had on entry.
    if (LPCSTR text = CertAlgIdToOID(alg)) oid = text;
}

}  // namespace

// Delivers one algorithm per call. CRYPT_FIRST in `flags` starts the enumeration, and 0 on the
// same handle moves on. The end of the list arrives as a failure with ERROR_NO_MORE_ITEMS, which a
// loop should take as its normal exit.
std::int32_t stdProvider::EnumProviderAlg(HCRYPTPROV provider, std::uint32_t& algId, std::string& oid,
                                          std::string& name, std::uint32_t& bits, std::uint32_t flags) {
    Clear();
    if (!provider) return Fail(QVERR_PARAM, kNoHandle);
    PROV_ENUMALGS rec;
    int step = 0;
    if (!ReadAlgRecord(provider, PP_ENUMALGS, flags, rec, step))
        return Fail(GetLastError(), step == 1 ? "CryptGetProvParam(PP_ENUMALGS) -> 获得提供者支持算法长度错误!"
                                              : "CryptGetProvParam(PP_ENUMALGS) -> 获得提供者支持算法错误!");
    algId = rec.aiAlgid;
    bits = rec.dwBitLen;
    // The name sits in a fixed array; strnlen stops at the array's end if no zero byte comes
    // first.
    name.assign(rec.szName, strnlen(rec.szName, sizeof rec.szName));
    OidOf(rec.aiAlgid, oid);
    return 0;
}

std::int32_t stdProvider::EnumProviderAlg_EX(HCRYPTPROV provider, std::uint32_t& algId, std::string& oid,
                                             std::string& name, std::string& longName, std::uint32_t& defaultLength,
                                             std::uint32_t& minLength, std::uint32_t& maxLength,
                                             std::uint32_t& protocols, std::uint32_t flags) {
    Clear();
    if (!provider) return Fail(QVERR_PARAM, kNoHandle);
    PROV_ENUMALGS_EX rec;
    int step = 0;
    if (!ReadAlgRecord(provider, PP_ENUMALGS_EX, flags, rec, step))
        return Fail(GetLastError(), step == 1 ? "CryptGetProvParam(PP_ENUMALGS_EX) -> 获得提供者支持算法长度错误!"
                                              : "CryptGetProvParam(PP_ENUMALGS_EX) -> 获得提供者支持算法错误!");
    algId = rec.aiAlgid;
    defaultLength = rec.dwDefaultLen;
    minLength = rec.dwMinLen;
    maxLength = rec.dwMaxLen;
    protocols = rec.dwProtocols;
    name.assign(rec.szName, strnlen(rec.szName, sizeof rec.szName));
    longName.assign(rec.szLongName, strnlen(rec.szLongName, sizeof rec.szLongName));
    OidOf(rec.aiAlgid, oid);
    return 0;
}

std::int32_t stdProvider::EnumProviderAlgFromCert(PCCERT_CONTEXT cert, std::uint32_t& algId, std::string& oid,
                                                  std::string& name, std::uint32_t& bits, std::uint32_t flags) {
    Clear();
    FreeTemp();
    if (!cert) return Fail(QVERR_PARAM, kNoCert);
    std::int32_t result = 0;
    // The out parameters are captured by reference and filled by the inner call, whose return code
    // becomes the result here.
    if (!WithCertProvider(cert, [&](HCRYPTPROV p) { result = EnumProviderAlg(p, algId, oid, name, bits, flags); }))
        return Fail(GetLastError(), kCertAcquireError);
    return result;
}

std::int32_t stdProvider::EnumProviderAlg_EXFromCert(PCCERT_CONTEXT cert, std::uint32_t& algId, std::string& oid,
                                                     std::string& name, std::string& longName,
                                                     std::uint32_t& defaultLength, std::uint32_t& minLength,
                                                     std::uint32_t& maxLength, std::uint32_t& protocols,
                                                     std::uint32_t flags) {
    Clear();
    FreeTemp();
    if (!cert) return Fail(QVERR_PARAM, kNoCert);
    std::int32_t result = 0;
    if (!WithCertProvider(cert, [&](HCRYPTPROV p) {
            result = EnumProviderAlg_EX(p, algId, oid, name, longName, defaultLength, minLength, maxLength, protocols,
                                        flags);
        }))
        return Fail(GetLastError(), kCertAcquireError);
    return result;
}

std::int32_t stdProvider::GetContainerCount(HCRYPTPROV provider) {
    Clear();
    if (!provider) return Fail(QVERR_PARAM, kNoHandle);
    // Replaces the stored list, so names from an earlier provider do not remain.
    m_Containers = qvkey::ListContainers(provider, 4096, 2048, 0);
    return static_cast<std::int32_t>(m_Containers.size());
}

std::int32_t stdProvider::GetContainerCountFromCert(PCCERT_CONTEXT cert) {
    Clear();
    if (!cert) return Fail(QVERR_PARAM, kNoCert);
    std::int32_t result = 0;
    if (!WithCertProvider(cert, [&](HCRYPTPROV p) { result = GetContainerCount(p); }))
        return Fail(GetLastError(), kCertAcquireError);
    return result;
}

// `index` refers to a listing taken during this call, not to m_Containers, so it can shift if
// containers are added or removed in between.
std::string stdProvider::GetContainerName(HCRYPTPROV provider, std::uint32_t index) {
    Clear();
    if (!provider) return Fail(QVERR_PARAM, kNoHandle), std::string();
    return qvkey::ContainerListing(qvkey::ListContainers(provider, 2048, 2048, 0), index);
}

std::string stdProvider::GetContainerNameFromCert(PCCERT_CONTEXT cert, std::uint32_t index) {
    Clear();
    if (!cert) return Fail(QVERR_PARAM, kNoCert), std::string();
    std::string result;
    if (!WithCertProvider(cert, [&](HCRYPTPROV p) { result = GetContainerName(p, index); }))
        return Fail(GetLastError(), kCertAcquireError), std::string();
    return result;
}

std::int32_t stdProvider::EnumProviderContainerName(HCRYPTPROV provider, std::string& name, std::uint32_t flags) {
    Clear();
    // Zeroed and one byte longer than the 2048 offered to the provider, so a terminator remains
    // even after a name of full length.
    char buf[2049] = {};
    DWORD len = 2048;
    if (!CryptGetProvParam(provider, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf), &len, flags))
        return Fail(GetLastError(), "CryptGetProvParam(PP_ENUMCONTAINERS) -> 获得提供者容器名称错误!");
    name.assign(buf, strnlen(buf, 2048));
    return 0;
}

std::int32_t stdProvider::SetProviderUserPin(HCRYPTPROV provider, std::uint32_t keyUsage, const char* pin) {
    Clear();
    if (!provider) return Fail(QVERR_PARAM, kNoHandle);
    if (!pin) return Fail(QVERR_PARAM, "输入用户Pin码为空!");
    DWORD param;
    const char* text;
    // The accepted values equal AT_KEYEXCHANGE (1) and AT_SIGNATURE (2); another value is refused
    // before the provider is called.
    if (keyUsage == 1) {
        param = PP_KEYEXCHANGE_PIN;
        text = "CryptSetProvParam(PP_KEYEXCHANGE_PIN) -> 设置提供者用户口令失败!";
    } else if (keyUsage == 2) {
        param = PP_SIGNATURE_PIN;
        text = "CryptSetProvParam(PP_SIGNATURE_PIN) -> 设置提供者用户口令失败!";
    } else {
        return Fail(QVERR_PARAM, "输入非法密钥用法!");
    }
    // The PIN is passed without a length, so it must be zero-terminated. It is set on the given
    // provider handle and not stored in this object.
    if (!CryptSetProvParam(provider, param, reinterpret_cast<const BYTE*>(pin), 0)) return Fail(GetLastError(), text);
    return 0;
}
