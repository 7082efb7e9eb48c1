// CQV_BaseKey: provider, container and key-parameter toolbox of the older key classes.
#include "cryptoClass/QV_BaseKey.h"

#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/QV_KeyCommon.h"

#include <rpc.h>

#include <cstdlib>
#include <cstring>

namespace {

// The match is exact and case-sensitive, on three fixed names. SetProviderPin uses it to leave out
// the PIN call for these providers, so a name spelled any other way is handled as a provider that
// takes a PIN.
bool IsSoftwareProvider(const std::string& name) {
    return name == "Microsoft Enhanced Cryptographic Provider v1.0" ||
           name == "Microsoft Base Cryptographic Provider v1.0" || name == "Microsoft Strong Cryptographic Provider";
}

}  // namespace

// The null holder and the zero ownership flag must be in place before NewError runs, because it
// begins with FreeError, which reads both.
CQV_BaseKey::CQV_BaseKey()
    : m_pError(nullptr), m_pbTemp(nullptr), m_dwTempLen(0), m_pbExport(nullptr), m_dwExportLen(0), m_bOwnError(0) {
    NewError();
}

// Delegating to the default constructor gives the assignment valid members to release. The holder
// made there is deleted again when the assignment borrows the other object's holder.
CQV_BaseKey::CQV_BaseKey(const CQV_BaseKey& other) : CQV_BaseKey() { *this = other; }

// Copies the exported key and the three lists, but not the m_pbTemp buffer, which is just
// released. The error holder is shared afterwards, so errors recorded through either object appear
// in both, and the holder's owner must outlive this copy.
CQV_BaseKey& CQV_BaseKey::operator=(const CQV_BaseKey& other) {
    // Without this check a self-assignment would free the export buffer before copying from it.
    if (this == &other) return *this;
    FreeTemp();
    FreeExportKey();
    if (other.m_pbExport) {
        // One byte more than the length is allocated and zeroed, so the copy ends in a zero byte
        // just as the buffer of ExportKeyData does. If the allocation fails, the pointer stays
        // null and the length stays 0 from FreeExportKey.
        m_pbExport = static_cast<unsigned char*>(calloc(other.m_dwExportLen + 1, 1));
        if (m_pbExport) {
            memcpy(m_pbExport, other.m_pbExport, other.m_dwExportLen);
            m_dwExportLen = other.m_dwExportLen;
        }
    }
    m_Providers = other.m_Providers;
    m_ProviderTypes = other.m_ProviderTypes;
    m_Containers = other.m_Containers;
    // The own holder has to go before the pointer is overwritten, or it would leak. The flag is
    // then 0, so the destructor leaves the borrowed holder alone.
    FreeError();
    m_pError = other.m_pError;  // borrowed
    m_bOwnError = 0;
    return *this;
}

CQV_BaseKey::~CQV_BaseKey() {
    FreeTemp();
    FreeExportKey();
    FreeError();
}

// Releases an owned holder first, so a repeated call does not leak. The flag is raised only after
// the allocation has succeeded.
void CQV_BaseKey::NewError() {
    FreeError();
    m_pError = new C_VORT_Error();
    m_bOwnError = 1;
}

// Deletes the holder only if this object owns it. A borrowed pointer is neither deleted nor reset
// here, so callers that need another holder assign m_pError themselves. After the call the flag is
// 0 in both cases.
void CQV_BaseKey::FreeError() {
    if (m_bOwnError) delete m_pError;
    if (m_bOwnError) m_pError = nullptr;
    m_bOwnError = 0;
}

// The passed holder is borrowed: FreeError has set the ownership flag to 0, and nothing sets it
// again here. The caller must keep the holder alive as long as this object uses it. A null holder
// turns recording off, and UserError and SystemError then just return the code.
void CQV_BaseKey::SetErrorPtr(C_VORT_Error* holder) {
    FreeError();
    m_pError = holder;
}

void CQV_BaseKey::SetShowError(std::int32_t mode) {
    if (m_pError) m_pError->SetErrorReturnType(mode, nullptr);
}

std::int32_t CQV_BaseKey::GetErrorCode() { return m_pError ? static_cast<std::int32_t>(m_pError->GetLastErrorCode()) : 0; }

// The const is cast off only to fit the return type; the text is the holder's and is not for the
// caller to change or free. Null is returned when there is no holder.
char* CQV_BaseKey::GetErrorMessage() {
    return m_pError ? const_cast<char*>(m_pError->GetLastErrorMessage()) : nullptr;
}

// Can be called repeatedly, since free accepts null and the members are reset.
void CQV_BaseKey::FreeTemp() {
    free(m_pbTemp);
    m_pbTemp = nullptr;
    m_dwTempLen = 0;
}

void CQV_BaseKey::FreeExportKey() {
    // The buffer can hold key material, so its recorded length is overwritten with zeros before
    // the memory goes back to the heap. The wipe depends on m_dwExportLen, so pointer and length
    // must be changed together.
    if (m_pbExport) memset(m_pbExport, 0, m_dwExportLen);
    free(m_pbExport);
    m_pbExport = nullptr;
    m_dwExportLen = 0;
}

// Takes the address of the handle so that it can be set to 0 after the release. A second call with
// the same variable then does nothing, and a null address is accepted.
void CQV_BaseKey::FreeProvider(HCRYPTPROV* provider) {
    if (provider && *provider) {
        CryptReleaseContext(*provider, 0);
        *provider = 0;
    }
}

// A key has to be destroyed before the provider it came from is released, so this call belongs
// before FreeProvider for the same pair.
void CQV_BaseKey::FreeKey(HCRYPTKEY* key) {
    if (key && *key) {
        CryptDestroyKey(*key);
        *key = 0;
    }
}

void CQV_BaseKey::ClearError() {
    if (m_pError) m_pError->FreeError();
}

// Without a holder the code itself is returned, so the caller still gets the reason. With one, the
// return value is whatever the holder gives back for the recorded error.
std::int32_t CQV_BaseKey::UserError(const char* text, std::uint32_t code) {
    if (!m_pError) return static_cast<std::int32_t>(code);
    return static_cast<std::int32_t>(m_pError->GetUserLastError(text, code));
}

std::int32_t CQV_BaseKey::SystemError(const char* text, std::uint32_t code) {
    // Code 0 means that the thread's last error is read now. It must therefore be called straight
    // after the failed platform call; where a handle is released in between, callers take the code
    // first and pass it in.
    if (code == 0) code = GetLastError();
    if (!m_pError) return static_cast<std::int32_t>(code);
    return static_cast<std::int32_t>(m_pError->GetSystemLastError(text, code));
}

// The outputs are set to empty values first, so that a failure leaves no stale handle behind. On
// success mustFree tells whether the caller has to release the provider; when it is FALSE the
// handle belongs to someone else and must not be released.
bool CQV_BaseKey::AcquireCertProvider(PCCERT_CONTEXT cert, HCRYPTPROV& prov, DWORD& keySpec, BOOL& mustFree) {
    prov = 0;
    keySpec = 0;
    mustFree = FALSE;
    return CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &keySpec, &mustFree) != FALSE;
}

// A null certificate, a failed acquisition and an acquisition without a handle are recorded.
bool CQV_BaseKey::OpenCertProvider(PCCERT_CONTEXT cert, HCRYPTPROV& prov, BOOL& mustFree, const char* failText) {
    // The key specification is needed for the call but is not passed on to the callers.
    DWORD spec;
    // The comma expression records the error and then yields false. Earlier errors are not cleared
    // here, so the public methods call ClearError before coming to this point.
    if (!cert) return UserError("输入证书对象为空", QVERR_PARAM), false;
    if (!AcquireCertProvider(cert, prov, spec, mustFree)) return SystemError(failText), false;
    if (!prov) return SystemError("获得证书提供者句柄为空"), false;
    return true;
}

// ---- providers ------------------------------------------------------------------------------

std::string CQV_BaseKey::GetDefaultProvider() {
    // The first call asks for the length only and the second fills the buffer. The name is that of
    // the machine's default provider of type PROV_RSA_FULL, not of the current user's default.
    ClearError();
    DWORD len = 0;
    if (!CryptGetDefaultProviderA(PROV_RSA_FULL, nullptr, CRYPT_MACHINE_DEFAULT, nullptr, &len)) {
        SystemError("获得缺省提供者名长度失败");
        return std::string();
    }
    std::vector<char> name(len + 1, 0);
    if (!CryptGetDefaultProviderA(PROV_RSA_FULL, nullptr, CRYPT_MACHINE_DEFAULT, name.data(), &len)) return std::string();
    return std::string(name.data());
}

std::string CQV_BaseKey::GetCertProviderName(PCCERT_CONTEXT cert) {
    ClearError();
    HCRYPTPROV prov;
    BOOL mustFree;
    if (!OpenCertProvider(cert, prov, mustFree, "获得证书提供者句柄失败")) return std::string();
    std::string result;
    DWORD len = 0;
    if (!CryptGetProvParam(prov, PP_NAME, nullptr, &len, 0)) {
        // The code of the failed query is taken before the provider is released, since the release
        // can change the thread's last error. SystemError then gets the code explicitly.
        qvkey::KeepLastError keep;
        if (mustFree) CryptReleaseContext(prov, 0);
        SystemError("获得证书提供者名称长度失败", keep.Code());
        return result;
    }
    std::vector<char> name(len + 1, 0);
    if (!CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name.data()), &len, 0)) {
        qvkey::KeepLastError keep;
        if (mustFree) CryptReleaseContext(prov, 0);
        SystemError("获得证书提供者名称失败", keep.Code());
        return result;
    }
    result = name.data();
    // The name has been copied into the string by now, so the provider can go. The release depends
    // on mustFree, as on the failure paths above.
    if (mustFree) CryptReleaseContext(prov, 0);
    return result;
}

// Fills the list that GetProviderName and GetProviderType read by index, so it has to run before
// them. The false argument asks for providers, while EnumProviderTypes passes true for provider
// types. The result is the number of entries, or the value returned for the recorded error.
std::int32_t CQV_BaseKey::EnumProviders() {
    ClearError();
    std::uint32_t err = qvkey::EnumProviderList(false, m_Providers);
    // A failed allocation is not a platform error, so it is recorded as an application error; the
    // remaining codes go to SystemError.
    if (err == QVERR_MEMORY) return UserError("分配内存失败", err);
    if (err) return SystemError("枚举提供者失败", err);
    return static_cast<std::int32_t>(m_Providers.size());
}

std::int32_t CQV_BaseKey::EnumProviderTypes() {
    ClearError();
    std::uint32_t err = qvkey::EnumProviderList(true, m_ProviderTypes);
    if (err == QVERR_MEMORY) return UserError("分配内存失败", err);
    if (err) return SystemError("枚举提供者类型失败", err);
    return static_cast<std::int32_t>(m_ProviderTypes.size());
}

// The index starts at 0: with three providers 0 to 2 are valid, while -1 and 3 give an empty
// string. Before EnumProviders has filled the list, no index is valid. No error is recorded for a
// bad index.
std::string CQV_BaseKey::GetProviderName(std::int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= m_Providers.size()) return std::string();
    return m_Providers[static_cast<size_t>(index)].first;
}

// Returns 0 for an index outside the list, and the value stored with the name at the same index
// otherwise.
std::int32_t CQV_BaseKey::GetProviderType(std::int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= m_Providers.size()) return 0;
    return static_cast<std::int32_t>(m_Providers[static_cast<size_t>(index)].second);
}

// Reads the list of EnumProviderTypes, which is separate from that of EnumProviders, so indexes of
// one do not fit the other.
std::string CQV_BaseKey::GetProviderTypeName(std::int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= m_ProviderTypes.size()) return std::string();
    return m_ProviderTypes[static_cast<size_t>(index)].first;
}

std::int32_t CQV_BaseKey::GetProviderTypeValue(std::int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= m_ProviderTypes.size()) return 0;
    return static_cast<std::int32_t>(m_ProviderTypes[static_cast<size_t>(index)].second);
}

// Reads one algorithm per call. The position is kept by the platform in the provider handle, so a
// caller walks the list by passing CRYPT_FIRST once and then continuing on the same handle. The
// end of the list shows up as a failed call and is recorded like other platform errors. Each
// output pointer may be null.
std::int32_t CQV_BaseKey::EnumProviderAlg(HCRYPTPROV provider, std::uint32_t* algId, std::string* oid,
                                          std::string* name, std::uint32_t* bits, std::uint32_t flags) {
    ClearError();
    if (!provider) return UserError("输入提供者句柄为空", QVERR_PARAM);
    DWORD len = 0;
    if (!CryptGetProvParam(provider, PP_ENUMALGS, nullptr, &len, flags))
        return SystemError("获得提供者支持的算法长度错误");
    // The buffer is never smaller than one PROV_ENUMALGS, so the fixed-size copy below stays
    // inside it even if the platform reports a shorter length. Bytes that are not filled in read
    // as zero.
    std::vector<BYTE> buf(std::max<DWORD>(len, sizeof(PROV_ENUMALGS)), 0);
    if (!CryptGetProvParam(provider, PP_ENUMALGS, buf.data(), &len, flags))
        return SystemError("获得提供者支持的算法错误");
    PROV_ENUMALGS rec;
    // Copying into a local record avoids reading the structure through a byte buffer's pointer.
    memcpy(&rec, buf.data(), sizeof rec);
    if (algId) *algId = rec.aiAlgid;
    if (bits) *bits = rec.dwBitLen;
    // The name is a fixed-size array, so strnlen bounds the search and a name without a terminator
    // cannot be read past its end.
    if (name) *name = std::string(rec.szName, strnlen(rec.szName, sizeof rec.szName));
    if (oid) {
        LPCSTR text = CertAlgIdToOID(rec.aiAlgid);
        // Not every algorithm has an object identifier. For one without, the caller's string is
        // left as it was, so it should be empty beforehand if the difference matters.
        if (text) *oid = text;
    }
    return 0;
}

std::int32_t CQV_BaseKey::EnumProviderAlgFromCert(PCCERT_CONTEXT cert, std::uint32_t* algId, std::string* oid,
                                                  std::string* name, std::uint32_t* bits, std::uint32_t flags) {
    ClearError();
    HCRYPTPROV prov;
    BOOL mustFree;
    if (!OpenCertProvider(cert, prov, mustFree, "获得证书私钥提供者失败")) return GetErrorCode();
    std::int32_t result = EnumProviderAlg(prov, algId, oid, name, bits, flags);
    if (mustFree) {
        // Made before the release so that the release does not disturb the last error left by the
        // enumeration.
        qvkey::KeepLastError keep;
        CryptReleaseContext(prov, 0);
    }
    return result;
}

std::int32_t CQV_BaseKey::SetProviderPin(const std::string& providerName, const std::string& pin, std::uint32_t which) {
    if (!m_pError) return -1;
    ClearError();
    if (providerName.empty()) return UserError("输入提供者名为空", QVERR_PARAM);
    if (pin.empty()) return UserError("输入用户PIN码为空", QVERR_PARAM);
    HCRYPTPROV prov = 0;
    // CRYPT_VERIFYCONTEXT with no container name opens the provider without touching a stored key
    // container. The type is fixed, so a provider registered under another type fails here.
    if (!CryptAcquireContextA(&prov, nullptr, providerName.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return SystemError("获得提供者句柄失败");
    if (!IsSoftwareProvider(providerName)) {
        DWORD param = which == 1 ? PP_KEYEXCHANGE_PIN : PP_SIGNATURE_PIN;
        if (!CryptSetProvParam(prov, param, reinterpret_cast<const BYTE*>(pin.c_str()), 0)) {
            qvkey::KeepLastError keep;
            CryptReleaseContext(prov, 0);
            return SystemError("设置提供者用户口令失败", keep.Code());
        }
    }
    CryptReleaseContext(prov, 0);
    return GetErrorCode();
}

// Finds the length by making a throwaway key of the algorithm at the provider's default size and
// asking that key. The result is in bits, for example 128 for a 128-bit key. An identifier without
// an algorithm number is refused before any provider is opened.
std::int32_t CQV_BaseKey::GetKeyLength(const char* oid, const char* providerName, std::uint32_t providerType) {
    ClearError();
    ALG_ID alg = oid ? CertOIDToAlgId(oid) : 0;
    if (alg == 0) return UserError("输入算法参数无效", QVERR_PARAM);
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, providerName, providerType, CRYPT_VERIFYCONTEXT))
        return SystemError("获得提供者句柄失败");
    HCRYPTKEY key = 0;
    if (!CryptGenKey(prov, alg, 0, &key)) {
        qvkey::KeepLastError keep;
        CryptReleaseContext(prov, 0);
        return SystemError("产生相应算法密钥失败", keep.Code());
    }
    DWORD bits = 0, len = sizeof bits;
    BOOL ok = CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0);
    // The code is captured before the two releases below, and the error is reported only after
    // them. The key is destroyed first because it depends on the provider.
    qvkey::KeepLastError keep;
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    if (!ok) return SystemError("获得密钥长度失败", keep.Code());
    return static_cast<std::int32_t>(bits);
}

// ---- containers -----------------------------------------------------------------------------

std::int32_t CQV_BaseKey::GetContainerCount(HCRYPTPROV provider) {
    ClearError();
    if (!provider) return UserError("输入提供者句柄为空", QVERR_PARAM);
    // The names are kept in m_Containers, but the name lookups do not read them; ContainerNameAt
    // lists the containers again.
    m_Containers = qvkey::ListContainers(provider, 4096, 2048, 0);
    return static_cast<std::int32_t>(m_Containers.size());
}

std::int32_t CQV_BaseKey::GetContainerCount(const std::string& providerName) {
    ClearError();
    if (providerName.empty()) return UserError("输入提供者名称为空", QVERR_PARAM);
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, providerName.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return SystemError("获得提供者句柄失败");
    // The overload for a handle does the listing and clears the error once more, which is harmless
    // because nothing has been recorded since the start.
    std::int32_t n = GetContainerCount(prov);
    CryptReleaseContext(prov, 0);
    return n;
}

std::int32_t CQV_BaseKey::GetContainerCountFromCert(PCCERT_CONTEXT cert) {
    ClearError();
    HCRYPTPROV prov;
    BOOL mustFree;
    if (!OpenCertProvider(cert, prov, mustFree, "获得证书提供者句柄失败")) return GetErrorCode();
    std::int32_t n = GetContainerCount(prov);
    if (mustFree) CryptReleaseContext(prov, 0);
    return n;
}

// Lists the containers anew on each call, so an index fits the provider's state at that moment. If
// containers are added or removed between two calls, the same index can give another name.
std::string CQV_BaseKey::ContainerNameAt(HCRYPTPROV provider, std::uint32_t index) {
    return qvkey::ContainerListing(qvkey::ListContainers(provider, 2048, 2048, 0), index);
}

std::string CQV_BaseKey::GetContainerName(HCRYPTPROV provider, std::uint32_t index) {
    ClearError();
    if (!provider) {
        UserError("输入提供者句柄为空", QVERR_PARAM);
        return std::string();
    }
    return ContainerNameAt(provider, index);
}

std::string CQV_BaseKey::GetContainerName(const std::string& providerName, std::uint32_t index) {
    ClearError();
    if (providerName.empty()) {
        UserError("输入提供者名称为空", QVERR_PARAM);
        return std::string();
    }
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, providerName.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        SystemError("获得提供者句柄失败");
        return std::string();
    }
    std::string name = ContainerNameAt(prov, index);
    CryptReleaseContext(prov, 0);
    return name;
}

std::string CQV_BaseKey::GetContainerNameFromCert(PCCERT_CONTEXT cert, std::uint32_t index) {
    ClearError();
    HCRYPTPROV prov;
    BOOL mustFree;
    if (!OpenCertProvider(cert, prov, mustFree, "获得证书提供者句柄失败")) return std::string();
    std::string name = ContainerNameAt(prov, index);
    if (mustFree) CryptReleaseContext(prov, 0);
    return name;
}

// Opens the container normally before deleting it, so a container that cannot be opened is
// reported with its own text and nothing is deleted. The deletion removes the stored key pairs
// with the container.
std::int32_t CQV_BaseKey::DeleteKeyContainer(const std::string& providerName, const std::string& container) {
    ClearError();
    if (providerName.empty()) return UserError("输入提供者名为空", QVERR_PARAM);
    if (container.empty()) return UserError("输入容器名为空", QVERR_PARAM);
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, container.c_str(), providerName.c_str(), PROV_RSA_FULL, 0))
        return SystemError("获得提供者(容器)句柄失败");
    // The handle of the trial opening is released before the same container is opened for
    // deletion.
    CryptReleaseContext(prov, 0);
    // With CRYPT_DELETEKEYSET the call deletes instead of opening, and the handle value is
    // undefined afterwards. It must not be used or released.
    if (!CryptAcquireContextA(&prov, container.c_str(), providerName.c_str(), PROV_RSA_FULL, CRYPT_DELETEKEYSET))
        return SystemError("删除提供者(容器)句柄失败");
    return 0;
}

// Only produces a name, a UUID in its 36-character text form; no container is made. The output
// string is changed on success only.
std::int32_t CQV_BaseKey::CreateContainerName(std::string& out) {
    ClearError();
    UUID uuid;
    RPC_STATUS st = UuidCreate(&uuid);
    // RPC_S_UUID_LOCAL_ONLY is accepted because such a UUID is still unique on this computer.
    if (st != RPC_S_OK && st != RPC_S_UUID_LOCAL_ONLY) return UserError("产生UUID失败", QVERR_PARAM);
    RPC_CSTR text = nullptr;
    if (UuidToStringA(&uuid, &text) != RPC_S_OK || !text) return UserError("获得UUID信息失败", QVERR_PARAM);
    out = reinterpret_cast<char*>(text);
    // The text was allocated by the RPC runtime and has to be freed by it, after the copy above.
    RpcStringFreeA(&text);
    return 0;
}

// ---- keys -----------------------------------------------------------------------------------

unsigned char* CQV_BaseKey::ExportKeyData(HCRYPTKEY key, HCRYPTKEY exchangeKey, std::uint32_t blobType,
                                          std::uint32_t* outLength) {
    if (!m_pError) return nullptr;
    ClearError();
    if (!key) {
        UserError("输入密钥句柄为空", QVERR_PARAM);
        return nullptr;
    }
    // The previous export is wiped and freed here, so a pointer returned by an earlier call is
    // invalid from now on, even if this export fails. The new buffer also stays with the object
    // and must not be freed by the caller.
    FreeExportKey();
    DWORD len = 0;
    if (!CryptExportKey(key, exchangeKey, blobType, 0, nullptr, &len)) {
        SystemError("获得导出密钥长度失败");
        return nullptr;
    }
    m_pbExport = static_cast<unsigned char*>(calloc(len + 1, 1));
    if (!m_pbExport) {
        UserError("分配内存失败", QVERR_MEMORY);
        return nullptr;
    }
    if (!CryptExportKey(key, exchangeKey, blobType, 0, m_pbExport, &len)) {
        qvkey::KeepLastError keep;
        FreeExportKey();
        SystemError("导出密钥失败", keep.Code());
        return nullptr;
    }
    // The length is taken from the second call, which reports the bytes really written, and the
    // caller's length is set only on success.
    m_dwExportLen = len;
    if (outLength) *outLength = len;
    return m_pbExport;
}

// Returns 1 for success and 0 for failure, unlike the methods above that return 0 for success.
// ReadKeyDword gives 0 when it worked and 1 when the length query failed, which selects between
// the two texts. Callers that pass twoStep as false give the same text twice.
int CQV_BaseKey::GetKeyDword(HCRYPTKEY key, DWORD param, bool twoStep, std::uint32_t* value, std::uint32_t* size,
                             const char* lengthText, const char* valueText) {
    ClearError();
    if (!key) return UserError("输入的密钥句柄无效", QVERR_PARAM), 0;
    int step = qvkey::ReadKeyDword(key, param, twoStep, value, size);
    if (step == 0) return 1;
    SystemError(step == 1 ? lengthText : valueText);
    return 0;
}

// On entry the size is the capacity of the buffer, on success it is the number of bytes of the
// parameter. A null buffer asks for the needed size. On failure the caller's size is left
// unchanged.
int CQV_BaseKey::GetKeyBytes(HCRYPTKEY key, DWORD param, unsigned char* bytes, std::uint32_t* size, const char* text) {
    ClearError();
    if (!key) return UserError("输入的密钥句柄无效", QVERR_PARAM), 0;
    if (!size) return UserError("输入的密钥句柄无效", QVERR_PARAM), 0;
    DWORD len = *size;
    if (!CryptGetKeyParam(key, param, bytes, &len, 0)) return SystemError(text), 0;
    *size = len;
    return 1;
}

int CQV_BaseKey::SetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags, const char* text) {
    ClearError();
    if (!key) return UserError("输入的密钥句柄无效", QVERR_PARAM), 0;
    if (!CryptSetKeyParam(key, param, data, flags)) return SystemError(text), 0;
    return 1;
}

int CQV_BaseKey::GetKP_ALGID(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size) {
    return GetKeyDword(key, KP_ALGID, true, value, size, "获得密钥KP_ALGID长度失败", "获得密钥KP_ALGID失败");
}
int CQV_BaseKey::GetKP_BLOCKLEN(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size) {
    return GetKeyDword(key, KP_BLOCKLEN, true, value, size, "获得密钥KP_BLOCKLEN参数长度错误", "获得密钥KP_BLOCKLEN参数错误");
}
int CQV_BaseKey::GetKP_KEYLEN(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size) {
    return GetKeyDword(key, KP_KEYLEN, true, value, size, "获得密钥KP_KEYLEN参数的长度错误", "获得密钥KP_KEYLEN参数错误");
}
int CQV_BaseKey::GetKP_PADDING(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size) {
    return GetKeyDword(key, KP_PADDING, false, value, size, "获得密钥KP_PADDING参数错误", "获得密钥KP_PADDING参数错误");
}
int CQV_BaseKey::GetKP_MODE(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size) {
    return GetKeyDword(key, KP_MODE, false, value, size, "获得密钥KP_MODE参数错误", "获得密钥KP_MODE参数错误");
}
int CQV_BaseKey::GetKP_MODE_BITS(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size) {
    return GetKeyDword(key, KP_MODE_BITS, false, value, size, "获得密钥KP_MODE_BITS参数错误", "获得密钥KP_MODE_BITS参数错误");
}
int CQV_BaseKey::GetKP_IV(HCRYPTKEY key, unsigned char* bytes, std::uint32_t* size) {
    return GetKeyBytes(key, KP_IV, bytes, size, "获得密钥KP_IV参数错误");
}
int CQV_BaseKey::GetKP_SALT(HCRYPTKEY key, unsigned char* bytes, std::uint32_t* size) {
    return GetKeyBytes(key, KP_SALT, bytes, size, "获得密钥KP_SALT参数错误");
}

// A size query first; then a read with the caller's length as capacity, so that a small buffer
// fails with the platform's more-data error rather than being overrun.
int CQV_BaseKey::GetKP_CERTIFICATE(HCRYPTKEY key, unsigned char* bytes, std::uint32_t* size) {
    ClearError();
    if (!key || !size) return UserError("输入的密钥句柄无效", QVERR_PARAM), 0;
    // The capacity is saved because the caller's size is about to be replaced by the needed
    // length. With a 500-byte buffer and a 900-byte certificate, size becomes 900, the read is
    // tried with 500 and fails, and the caller is left with 0 as the result and 900 as the size to
    // allocate.
    DWORD capacity = *size, len = 0;
    if (!CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0))
        return SystemError("读取 KP_CERTIFICATE 证书数据长度失败"), 0;
    *size = len;
    // A null buffer is a pure size query and counts as success.
    if (!bytes) return 1;
    len = capacity;
    if (!CryptGetKeyParam(key, KP_CERTIFICATE, bytes, &len, 0)) {
        *size = len;
        return SystemError("读取 KP_CERTIFICATE 证书数据失败"), 0;
    }
    *size = len;
    return 1;
}

int CQV_BaseKey::SetKP_ALGID(HCRYPTKEY key, char* data, std::uint32_t flags) {
    return SetKeyParam(key, KP_ALGID, reinterpret_cast<const BYTE*>(data), flags, "设置密钥KP_ALGID失败");
}
int CQV_BaseKey::SetKP_PADDING(HCRYPTKEY key, std::uint32_t value) {
    // The platform wants the address of a DWORD, so the value is put into a local that lives
    // through the call. The mode and mode-bits setters work the same way.
    DWORD v = value;
    return SetKeyParam(key, KP_PADDING, reinterpret_cast<const BYTE*>(&v), 0, "设置密钥KP_PADDING失败");
}
int CQV_BaseKey::SetKP_MODE(HCRYPTKEY key, std::uint32_t value) {
    DWORD v = value;
    return SetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&v), 0, "设置密钥KP_MODE失败");
}
int CQV_BaseKey::SetKP_MODE_BITS(HCRYPTKEY key, std::uint32_t value) {
    DWORD v = value;
    return SetKeyParam(key, KP_MODE_BITS, reinterpret_cast<const BYTE*>(&v), 0, "设置密钥KP_MODE_BITS失败");
}
// No length is passed: the platform reads as many bytes as the key's block length, for example 8
// for DES or 16 for AES. The caller's buffer must hold at least that many.
int CQV_BaseKey::SetKP_IV(HCRYPTKEY key, unsigned char* bytes) {
    return SetKeyParam(key, KP_IV, bytes, 0, "设置密钥KP_IV失败");
}
int CQV_BaseKey::SetKP_SALT(HCRYPTKEY key, unsigned char* bytes, std::uint32_t size) {
    // KP_SALT_EX takes a structure with the length and the pointer, so the salt's size reaches the
    // platform, which a plain byte pointer could not convey.
    CRYPT_DATA_BLOB blob = {size, bytes};
    return SetKeyParam(key, KP_SALT_EX, reinterpret_cast<const BYTE*>(&blob), 0, "设置密钥KP_SALT_EX失败");
}

// The platform call carries no length; the byte count travels in the flags word, where the
// platform layer takes it as the extent of the caller's buffer.
int CQV_BaseKey::SetKP_CERTIFICATE(HCRYPTKEY key, unsigned char* bytes, std::uint32_t size) {
    ClearError();
    if (!key) return UserError("输入的密钥句柄无效", QVERR_PARAM), 0;
    if (!bytes || size == 0) return UserError("输入证书数据为空", QVERR_PARAM), 0;
    return SetKeyParam(key, KP_CERTIFICATE, bytes, size, "写入 KP_CERTIFICATE 证书数据失败");
}

std::string CQV_BaseKey::ChangeHex(const unsigned char* bytes, std::uint32_t length, int spaced) {
    return qvkey::ChangeHex(bytes, length, spaced);
}

std::string CQV_BaseKey::GetSystemErrorMessage(std::uint32_t code) {
    // A separate holder looks up the text, so the error recorded in m_pError is not replaced by
    // the lookup.
    C_VORT_Error reader;
    std::string text = reader.GetSystemErrorMessage(code);
    // Longer texts are cut: one of 3000 bytes comes back with 2048.
    if (text.size() > 2048) text.resize(2048);
    return text;
}
