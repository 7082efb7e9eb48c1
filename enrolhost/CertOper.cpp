// Key containers, the temporary key pair for the key management centre, and the state shared by
// the enrollment installers. The key-pair import is in CertOperKey.cpp, installation and removal
// in CertOperInstall.cpp.
#include "enrolhost/CertOper.h"

#include <cstring>

#include <openssl/crypto.h>

#include "enrolhost/CallTracer.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/EnrollUtil.h"
#include "enrolhost/Tools.h"

namespace QORIPC {

using namespace enrolhost;

namespace {

// Creates, opens and deletes CryptoAPI key containers, and makes the temporary RSA key pair whose
// public half is handed out as Base64. CreateAcquireContext and OpenAcquireContext put their
// context into m_hCryptProv after releasing the one held there, while DeleteAcquireContext and
// GetTempPublickey use handles of their own and leave that member alone. The error code to be
// returned is read before any tracing or logging, because those calls may change the thread's last
// error. KeepBlock and FreeBlock manage the heap buffers that the destructor wipes.
const char* const kSource = "CertOper";
// The empty u"" literal joins with __FILE__ at compile time and turns the whole path into UTF-16,
// the form the tracer takes.
const char16_t* const kFile = u"" __FILE__;

// The pointer belongs to the string, so it holds only while that string is alive and unchanged.
// The cast works because wchar_t has 16 bits on Windows.
LPCWSTR W(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }
// A null name makes CryptAcquireContextW choose the default provider or the default container,
// which an empty string does not promise.
LPCWSTR WOrNull(const std::u16string& s) { return s.empty() ? nullptr : W(s); }

// Makes CryptAcquireContextW once more under the tracer, releasing what a success would hold.
void TraceAcquire(const std::u16string& container, const std::u16string& csp, bool cspAsGiven, DWORD flags, int line) {
    HCRYPTPROV h = 0;
    LPCWSTR cspArg = cspAsGiven ? W(csp) : WOrNull(csp);
    TraceAgain(u"CryptAcquireContextW",
               TraceArgs({TracePtr(&h), CallTraceValue(container.c_str()), CallTraceValue(csp.c_str()),
                          TraceNum(PROV_RSA_FULL), TraceNum(flags)}),
               kFile, line, [&] { return CryptAcquireContextW(&h, W(container), cspArg, PROV_RSA_FULL, flags); });
    // After a successful CRYPT_DELETEKEYSET the handle is undefined and must not be released; with
    // other flags it is a live context.
    if (h && !(flags & CRYPT_DELETEKEYSET)) CryptReleaseContext(h, 0);
}

}  // namespace

// The object owns the log through a raw pointer, which is one reason why copying is deleted in the
// class.
CCertOper::CCertOper() : m_pLog(new CDebugLog("enrolhost.log")) { EnableCallTracing(); }

CCertOper::~CCertOper() {
    if (m_hCryptProv) CryptReleaseContext(m_hCryptProv, 0);
    if (m_hCryptKey) CryptDestroyKey(m_hCryptKey);
    if (m_hExchangeKey) CryptDestroyKey(m_hExchangeKey);
    // Key material is wiped before its blocks go back to the heap.
    FreeBlock(m_pbPrivateKey, m_dwPrivateKeyLen);
    FreeBlock(m_pbKeyBlob, m_dwKeyBlobLen);
    FreeBlock(m_pbSessionKey, m_dwSessionKeyLen);
    delete m_pLog;
    m_strCertSN.clear();
    m_ChainCerts.clear();
}

// Replaces block with a copy of data. The new block is allocated and filled before the old one is
// freed, so a failed allocation leaves block and blockLength as they were, and data may even point
// into the old block. A length of 0 still allocates one byte, so block is non-null on success
// while blockLength is 0.
bool CCertOper::KeepBlock(BYTE*& block, uint32_t& blockLength, const BYTE* data, uint32_t length) {
    BYTE* fresh = static_cast<BYTE*>(LocalAlloc(LPTR, length ? length : 1));
    if (!fresh) return false;
    if (length) std::memcpy(fresh, data, length);
    // The old block is wiped by its old length, so blockLength may be overwritten only after this
    // call.
    FreeBlock(block, blockLength);
    block = fresh;
    blockLength = length;
    return true;
}

// Only for blocks from LocalAlloc, with the length they were filled to. The pointer is set to
// null, which makes a second call harmless, but the caller's length variable keeps its value.
void CCertOper::FreeBlock(BYTE*& block, uint32_t length) {
    if (!block) return;
    // OPENSSL_cleanse is used because a plain memset just before the free could be optimised away.
    OPENSSL_cleanse(block, length);
    LocalFree(block);
    block = nullptr;
}

// Makes an empty container and keeps its context in m_hCryptProv. containerName goes in and out:
// with newName set, or when it comes in empty, the caller gets the generated name back and needs
// it to open the container later. An existing container of the same name is deleted together with
// its keys.
uint32_t CCertOper::CreateAcquireContext(const std::u16string& cspName, std::u16string& containerName, BOOL newName) {
    static const char* const kFn = "QORIPC::CCertOper::CreateAcquireContext";
    if (m_hCryptProv) {
        CryptReleaseContext(m_hCryptProv, 0);
        m_hCryptProv = 0;
    }
    // Attempts 0 to 20 give up to 21 tries. With newName each try draws another name; a name given
    // by the caller is tried again unchanged. NTE_EXISTS leaves the loop at once, since repeating
    // cannot help, and any other error is returned only at attempt 20.
    for (int attempt = 0; attempt <= 20; ++attempt) {
        if (newName || containerName.empty()) CreateContainerName(containerName);
        if (CryptAcquireContextW(&m_hCryptProv, W(containerName), WOrNull(cspName), PROV_RSA_FULL, CRYPT_NEWKEYSET))
            return 0;
        const DWORD err = GetLastError();
        m_hCryptProv = 0;
        if (err == static_cast<DWORD>(NTE_EXISTS)) break;
        if (attempt == 20) {
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "创建密钥容器失败 errorcode:%lu", static_cast<unsigned long>(err));
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "CSP: %s", AnsiText(cspName).c_str());
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "密钥容器: %s", AnsiText(containerName).c_str());
            return err;
        }
    }
    // The name is taken: that container is replaced by an empty one.
    HCRYPTPROV gone = 0;
    // The handle in gone is not released, because deleting a key set yields no usable context.
    if (!CryptAcquireContextW(&gone, W(containerName), W(cspName), PROV_RSA_FULL, CRYPT_DELETEKEYSET)) {
        const DWORD err = GetLastError();
        TraceAcquire(containerName, cspName, true, CRYPT_DELETEKEYSET, __LINE__);
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                         "删除密钥容器失败 CryptAcquireContext(m_hCryptProv,strKeyContainerName=%s,strCSPName=%s,PROV_RSA_FULL, "
                         "CRYPT_DELETEKEYSET) errorcode:%lu",
                         AnsiText(containerName).c_str(), AnsiText(cspName).c_str(), static_cast<unsigned long>(err));
        return err;
    }
    if (!CryptAcquireContextW(&m_hCryptProv, W(containerName), W(cspName), PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
        const DWORD err = GetLastError();
        m_hCryptProv = 0;
        TraceAcquire(containerName, cspName, true, CRYPT_NEWKEYSET, __LINE__);
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                         "创建密钥容器失败 CryptAcquireContext(m_hCryptProv,strKeyContainerName=%s,strCSPName=%s,PROV_RSA_FULL, "
                         "dwFlags=%lu) errorcode:%lu",
                         AnsiText(containerName).c_str(), AnsiText(cspName).c_str(), 8ul, static_cast<unsigned long>(err));
        return err;
    }
    return 0;
}

// Opens a container that must already exist; flags of 0 never create one. The former context is
// released before the attempt, so after a failure m_hCryptProv is 0 and not the old handle.
uint32_t CCertOper::OpenAcquireContext(const std::u16string& cspName, const std::u16string& containerName) {
    static const char* const kFn = "QORIPC::CCertOper::OpenAcquireContext";
    if (m_hCryptProv) {
        CryptReleaseContext(m_hCryptProv, 0);
        m_hCryptProv = 0;
    }
    if (CryptAcquireContextW(&m_hCryptProv, WOrNull(containerName), WOrNull(cspName), PROV_RSA_FULL, 0)) return 0;
    const DWORD err = GetLastError();
    m_hCryptProv = 0;
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "打开CSP失败 : %lu", static_cast<unsigned long>(err));
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "CSP : %s", AnsiText(cspName).c_str());
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "密钥容器 : %s", AnsiText(containerName).c_str());
    return err;
}

// Deletes the container with every key in it. A context held in m_hCryptProv is not closed or
// changed here.
uint32_t CCertOper::DeleteAcquireContext(const std::u16string& cspName, const std::u16string& containerName) {
    static const char* const kFn = "QORIPC::CCertOper::DeleteAcquireContext";
    HCRYPTPROV h = 0;
    if (CryptAcquireContextW(&h, W(containerName), W(cspName), PROV_RSA_FULL, CRYPT_DELETEKEYSET)) return 0;
    const DWORD err = GetLastError();
    TraceAcquire(containerName, cspName, true, CRYPT_DELETEKEYSET, __LINE__);
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                     "删除密钥容器失败 CryptAcquireContext(m_hCryptProv,strKeyContainerName=%s,strCSPName=%s,PROV_RSA_FULL, "
                     "CRYPT_DELETEKEYSET) errorcode:%lu",
                     AnsiText(containerName).c_str(), AnsiText(cspName).c_str(), static_cast<unsigned long>(err));
    return err;
}

// Creates the container, generates a key pair in it and returns the public key as text. The
// context is local and released at the end, but the key pair stays in the named container, where a
// later open finds it. On failure publicKey is left as the caller passed it.
uint32_t CCertOper::GetTempPublickey(const std::u16string& cspName, const std::u16string& containerName,
                                     uint16_t keySpec, std::u16string& publicKey) {
    static const char* const kFn = "QORIPC::CCertOper::GetTempPublickey";
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, W(containerName), W(cspName), PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
        DWORD err = GetLastError();
        prov = 0;
        if (err != static_cast<DWORD>(NTE_EXISTS)) {
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "创建密钥容器失败 : %lu", static_cast<unsigned long>(err));
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "创建密钥容器失败dwFlags : %lu", 8ul);
            return err;
        }
        // The container of an earlier enrollment goes with its key pair.
        HCRYPTPROV gone = 0;
        // The result is not checked: if the container is still there, the create that follows
        // fails and its error is reported.
        CryptAcquireContextW(&gone, W(containerName), W(cspName), PROV_RSA_FULL, CRYPT_DELETEKEYSET);
        if (!CryptAcquireContextW(&prov, W(containerName), W(cspName), PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
            err = GetLastError();
            prov = 0;
            TraceAcquire(containerName, cspName, true, CRYPT_NEWKEYSET, __LINE__);
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                             "创建密钥容器失败 CryptAcquireContext(m_hCryptProv,strKeyContainerName=%s,strCSPName=%s,"
                             "PROV_RSA_FULL, dwFlags=%lu) errorcode:%lu",
                             AnsiText(containerName).c_str(), AnsiText(cspName).c_str(), 8ul,
                             static_cast<unsigned long>(err));
            return err;
        }
    }
    uint32_t status = 0;
    HCRYPTKEY key = 0;
    BYTE* block = nullptr;
    DWORD size = 0;
    // CryptGenKey reads the key length from the upper 16 bits of the flags: 0x04000000 >> 16 is
    // 0x0400, which is 1024.
    const DWORD flags = CRYPT_EXPORTABLE | 0x04000000;  // always 1024 bits, whatever the CSP
    // The steps form one else-if chain, so the first failure skips the rest and every path reaches
    // the shared cleanup below. The first export call passes null to learn the size, the second
    // fills the block.
    if (!CryptGenKey(prov, keySpec, flags, &key)) {
        status = GetLastError();
        key = 0;
        TraceAgain(u"CryptGenKey", TraceArgs({TraceNum(prov), TraceNum(keySpec), TraceNum(flags), TracePtr(&key)}), kFile,
                   __LINE__, [&] {
                       HCRYPTKEY k = 0;
                       BOOL r = CryptGenKey(prov, keySpec, flags, &k);
                       if (k) CryptDestroyKey(k);
                       return r;
                   });
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                         "生成密钥失败 CryptGenKey(hCryptProv, %d, CRYPT_EXPORTABLE | 0x04000000, hKey): %lu", keySpec,
                         static_cast<unsigned long>(status));
    } else if (!CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, nullptr, &size)) {
        status = GetLastError();
        // 0x10001 is the encoding argument as a number: X509_ASN_ENCODING (0x1) with
        // PKCS_7_ASN_ENCODING (0x10000).
        TraceAgain(u"CryptExportPublicKeyInfo", TraceArgs({TraceNum(prov), TraceNum(keySpec), TraceNum(0x10001)}), kFile,
                   __LINE__, [&] {
                       DWORD n = 0;
                       return CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, nullptr, &n);
                   });
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "公钥导出失败 CryptExportPublicKeyInfo (%d,MY_ENCODING_TYPE): %lu",
                         keySpec, static_cast<unsigned long>(status));
    } else if (!(block = static_cast<BYTE*>(LocalAlloc(LPTR, size)))) {
        status = GetLastError();
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "内存分配失败: %lu", static_cast<unsigned long>(status));
    } else if (!CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                         reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(block), &size)) {
        status = GetLastError();
        TraceAgain(u"CryptExportPublicKeyInfo", TraceArgs({TraceNum(prov), TraceNum(keySpec), TraceNum(0x10001)}), kFile,
                   __LINE__, [&] {
                       DWORD n = size;
                       return CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                       reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(block), &n);
                   });
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "公钥信息导出失败 CryptExportPublicKeyInfo(%d,MY_ENCODING_TYPE):%lu",
                         keySpec, static_cast<unsigned long>(status));
    } else {
        // The structure's pointers lead into the same block, so it must not be freed before the
        // encoding is done. Only the key's bit string is encoded, without the algorithm identifier
        // that surrounds it in a full SubjectPublicKeyInfo.
        const auto* info = reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(block);
        CBase64Coder coder;
        const char16_t* text = coder.Encode(info->PublicKey.pbData, info->PublicKey.cbData);
        publicKey = text ? text : u"";
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "%s", AnsiText(publicKey).c_str());
    }
    if (key) CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    if (block) LocalFree(block);
    return status;
}

// Gives the issuers in the order GetCertFromP7B found them, from the top down and without the end
// certificate. What the caller had in chain is replaced.
uint32_t CCertOper::GetChainCerts(std::vector<CCertificate>& chain) {
    chain = m_ChainCerts;
    return 0;
}

// The serial is set when GetCertFromP7B reads the certificate, so it is available before the
// installation has been done.
uint32_t CCertOper::GetInstalledCertSN(std::u16string& serial) {
    serial = m_strCertSN;
    return 0;
}

}  // namespace QORIPC
