/*
 * Loads a key driver at run time, binds its SKF functions by name and runs key operations through
 * those pointers. Init must succeed first; then a device handle, an application handle and a
 * container handle are obtained in that order, and the signing, digest and cipher calls return
 * GMKEY_NOT_OPEN when the handle they test is absent. In the GMKEY_LIBRARY_FORM build, GetUSBInfo
 * matches present devices against Driver.ini, picks a driver, loads it through Init and opens the
 * key through OpenKey. Login is the other way to open a key once a driver is bound. Results are 0
 * for success, else a driver code or one of this class's own.
 */
#include "tokenapi/keyaccess/GM_KeyApi.h"

#include "tokenapi/keyaccess/DebugLog.h"

#if GMKEY_LIBRARY_FORM
#include "vort/device/PresentDevices.h"
#endif

#include <openssl/crypto.h>

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The default SM2 user identity of GM/T 0009.
const char kDefaultUserId[] = "1234567812345678";
// The terminating zero of the string is not counted.
constexpr ULONG kDefaultUserIdLen = 16;

// Re-signing while r or s starts with a zero byte ends after this many signatures.
constexpr int kMaxSignTries = 32;

// The driver's result lines: on the standard output in the key library; the web control has no
// console and sends them to the debug output instead.
void DriverLine(const char* text) {
#if VORT_KEYACCESS_BUILD_KEYCTL
    OutputDebugStringA(text);
#else
    fputs(text, stdout);
#endif
}

void FailureLine(const char* name, unsigned code) {
    char text[256];
    snprintf(text, sizeof text, "%s failed, error code 0x%x...\n", name, code);
    DriverLine(text);
}

void ConsoleResult(const char* name, long code) {
    // A negative code is printed as its 32-bit pattern, so -1 appears as 0xffffffff.
    if (code != 0) {
        FailureLine(name, static_cast<unsigned>(code));
    } else {
        char text[256];
        snprintf(text, sizeof text, "%s success...\n", name);
        DriverLine(text);
    }
}

// The first name of a list of zero-terminated names.
void CopyText(char* out, size_t outSize, const char* text) {
    // The copy stops at the first zero, so "A\0B\0\0" yields "A". Longer names are cut to outSize
    // - 1 characters; outSize must be at least 1.
    size_t n = strnlen(text, outSize - 1);
    memcpy(out, text, n);
    out[n] = 0;
}

// Login is the only user and is compiled only in the library form, hence the attribute.
[[maybe_unused]] void FirstName(const char* list, char* out, size_t outSize) { CopyText(out, outSize, list); }

bool SameFileName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace

GM_KeyApi::GM_KeyApi() = default;

GM_KeyApi::~GM_KeyApi() {
#if VORT_KEYACCESS_BUILD_KEYCTL
    // Handles are closed from the innermost outwards, and the module is freed last because each
    // close call runs inside the driver.
    if (m_hContainer) GMKEY_SKF(SKF_CloseContainer, m_hContainer);
    m_hContainer = nullptr;
    if (m_hApp) GMKEY_SKF(SKF_CloseApplication, m_hApp);
    m_hApp = nullptr;
    if (m_hDev) GMKEY_SKF(SKF_DisConnectDev, m_hDev);
    m_hDev = nullptr;
    if (m_hModule) FreeLibrary(m_hModule);
    m_hModule = nullptr;
#else
    Unload();
#endif
    // The pointers lead into the module just released, so they are cleared with it.
    ClearEntryPoints();
    GMKeyWipe(m_csPin);
#if VORT_KEYACCESS_BUILD_KEYCTL
    GMKeyWipe(m_csVerifiedPin);
#endif
}

void GMKeyWipe(std::string& s) {
    // A plain memset before clear() could be optimised away; OPENSSL_cleanse is made not to be.
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// Both this and Init expand SKF_FUNCTION_LIST, so a function added to that list is cleared and
// bound without further edits. SKF_PrvKeyDecrypt is bound apart from the list and therefore
// cleared by hand.
void GM_KeyApi::ClearEntryPoints() {
#define GMKEY_CLEAR(name, args) m_p##name = nullptr;
    SKF_FUNCTION_LIST(GMKEY_CLEAR)
#undef GMKEY_CLEAR
    m_pSKF_PrvKeyDecrypt = nullptr;
}

// The comparison takes the bare file name, ignoring case. m_csLoaddllname must be set before Init,
// which asks this while binding; a name with a folder in front would not match.
bool GM_KeyApi::ExtensionDriver() const {
    return SameFileName(m_csLoaddllname.c_str(), "SKFAPI20069.dll") ||
           SameFileName(m_csLoaddllname.c_str(), "SKF_APP_VORT.dll");
}

// ---- Loading and binding ------------------------------------------------------------------------

long GM_KeyApi::Init(const char* pszDriverPath) {
#if GMKEY_LIBRARY_FORM
    CKeyDebugLog::WriteLog1("GM_KeyApi:: Init", __LINE__, "dllFile=%s", pszDriverPath ? pszDriverPath : "");
    const long notLoaded = GMKEY_DRIVER_NOT_LOADED_TOKENAPI;
#else
    const long notLoaded = GMKEY_DRIVER_NOT_LOADED_KEYCTL;
#endif
    char path[261] = {};
    if (pszDriverPath) snprintf(path, sizeof path, "%s", pszDriverPath);
    // An empty path counts as not loaded without calling LoadLibraryA. GetUSBInfo relies on this
    // when the driver file was not found and it passes an empty string.
    HMODULE h = path[0] ? LoadLibraryA(path) : nullptr;
    if (!h) {
#if GMKEY_LIBRARY_FORM
        CKeyDebugLog::WriteLog1("GM_KeyApi:: Init", __LINE__, "LoadLibrary %s dll 失败", path);
#endif
        FailureLine("LoadLibraryA", 0x10000001u);
        return notLoaded;
    }
#if GMKEY_LIBRARY_FORM
    CKeyDebugLog::WriteLog1("GM_KeyApi:: Init", __LINE__, "LoadLibrary %s dll 成功", path);
#endif
    // A failed load has already returned, so the previous driver and its entry points remain in
    // use until a new one is really there.
    if (m_hModule && m_hModule != h) FreeLibrary(m_hModule);
    m_hModule = h;
    ClearEntryPoints();

    // The binding order is fixed: the vendor extension sits between SKF_CreateApplication and
    // the file functions, and only the two drivers that carry it are asked for it.
    struct Entry {
        const char* name;
        void** slot;
    };
#define GMKEY_ENTRY(name, args) {#name, reinterpret_cast<void**>(&m_p##name)},
    // Each row pairs a function's exported name with the address of the member that receives it,
    // which lets one loop bind them all.
    const Entry entries[] = {SKF_FUNCTION_LIST(GMKEY_ENTRY)};
#undef GMKEY_ENTRY
    const size_t count = sizeof entries / sizeof entries[0];
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(entries[i].name, "SKF_CreateFile") == 0 && ExtensionDriver()) {
            FARPROC ext = GetProcAddress(m_hModule, "SKF_PrvKeyDecrypt");
            if (!ext) {
                FailureLine("load library func", 0x10000001u);
                return GMKEY_FUNCTION_MISSING;
            }
            m_pSKF_PrvKeyDecrypt = reinterpret_cast<PFN_SKF_PrvKeyDecrypt>(ext);
        }
        FARPROC p = GetProcAddress(m_hModule, entries[i].name);
        // The first missing function ends the binding: earlier slots are filled, later ones are
        // still null and the module stays loaded. After this result the object must not be used
        // for key operations.
        if (!p) {
            FailureLine("load library func", 0x10000001u);
            return GMKEY_FUNCTION_MISSING;
        }
        *entries[i].slot = reinterpret_cast<void*>(p);
    }
    return 0;
}

// ---- Operations on the open key ------------------------------------------------------------------

long GM_KeyApi::ExportPublicKey(ECCPUBLICKEYBLOB* pBlob, bool bSignKey) {
    if (!m_hContainer) return GMKEY_NOT_OPEN;
    if (!pBlob) return -1;
    ULONG len = 0;
    // The null buffer makes this a length query; the export itself follows with a fixed 1024-byte
    // buffer.
    long rv = GMKEY_SKF(SKF_ExportPublicKey, m_hContainer, bSignKey ? 1 : 0, nullptr, &len);
    if (rv == 0) {
        BYTE buf[1024] = {};
        len = sizeof buf;
        rv = GMKEY_SKF(SKF_ExportPublicKey, m_hContainer, bSignKey ? 1 : 0, buf, &len);
        if (rv == 0) {
            // A whole blob is copied whatever length came back. The buffer was zeroed, so a
            // shorter answer leaves zeros in the rest, and BitLen is set to 256 regardless of what
            // the driver wrote.
            memcpy(pBlob, buf, sizeof *pBlob);
            pBlob->BitLen = 256;
        }
    }
    ConsoleResult("SKF_ExportPublicKey", rv);
    return rv;
}

long GM_KeyApi::DigestInit(ULONG ulAlgId, bool bSign, HANDLE* phHash) {
    if (!m_hDev) return GMKEY_NOT_OPEN;
    if (ulAlgId != SGD_SM3) {
        // The typed null selects the overload that takes a key blob; algorithms other than SM3
        // need no public key.
        return DigestInit(ulAlgId, static_cast<ECCPUBLICKEYBLOB*>(nullptr), phHash);
    }
    ECCPUBLICKEYBLOB pub{};
    // An SM2 signature covers a hash of the signer's identity and public key ahead of the data, so
    // the key is fetched first. This makes SM3 need an open container, although only the device is
    // tested above.
    long rv = ExportPublicKey(&pub, bSign);
    if (rv != 0) return rv;
    pub.BitLen = 256;
    return DigestInit(ulAlgId, &pub, phHash);
}

long GM_KeyApi::DigestInit(ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, HANDLE* phHash) {
    if (!m_hDev) return GMKEY_NOT_OPEN;
    if (!phHash) return -1;
    *phHash = nullptr;
    long rv;
    if (ulAlgId == SGD_SM3) {
        // The driver gets a writable copy, so the constant itself is not handed over.
        BYTE id[kDefaultUserIdLen];
        memcpy(id, kDefaultUserId, kDefaultUserIdLen);
        rv = GMKEY_SKF(SKF_DigestInit, m_hDev, ulAlgId, pPubKey, id, kDefaultUserIdLen, phHash);
    } else {
        rv = GMKEY_SKF(SKF_DigestInit, m_hDev, ulAlgId, static_cast<ECCPUBLICKEYBLOB*>(nullptr),
                       static_cast<uint8_t*>(nullptr), 0u, phHash);
    }
    // Success without a handle is turned into an error here, since the update and final steps
    // would have nothing to work on.
    if (rv == 0 && !*phHash) {
        FailureLine("SKF_DigestInit: hHash==NULL", 0x10000003u);
        return GMKEY_NO_HASH_HANDLE;
    }
    ConsoleResult("SKF_DigestInit", rv);
    return rv;
}

// The hash handle still belongs to the caller afterwards, on failure too; it is released with
// CloseHash or SKF_CloseHandle.
long GM_KeyApi::DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulLen) {
    if (!m_hDev) return GMKEY_NOT_OPEN;
    long rv = GMKEY_SKF(SKF_DigestUpdate, hHash, pbData, ulLen);
    ConsoleResult("SKF_DigestUpdate", rv);
    return rv;
}

long GM_KeyApi::DigestFinal(HANDLE hHash, BYTE* pbDigest, ULONG* pulLen) {
    if (!m_hDev) return GMKEY_NOT_OPEN;
    long rv = GMKEY_SKF(SKF_DigestFinal, hHash, pbDigest, pulLen);
    ConsoleResult("SKF_DigestFinal", rv);
    return rv;
}

#if VORT_KEYACCESS_BUILD_KEYCTL
long GM_KeyApi::Digest(BYTE* pbData, ULONG ulLen, BYTE* pbDigest, ULONG* pulLen) {
    if (!m_hContainer) return GMKEY_NOT_OPEN;
    if (!pbData || ulLen == 0) return -1;
    HANDLE hash = nullptr;
    // True selects the signing key, so the result is the digest that Sign would sign for the same
    // data.
    long rv = DigestInit(SGD_SM3, true, &hash);
    if (rv != 0) return rv;
    BYTE digest[1024] = {};
    ULONG len = sizeof digest;
    rv = DigestUpdate(hash, pbData, ulLen);
    if (rv == 0) rv = DigestFinal(hash, digest, &len);
    // The handle is closed before the result is looked at, so a failed update or final does not
    // leak it.
    GMKEY_SKF(SKF_CloseHandle, hash);
    if (rv != 0) return rv;
    // The caller's buffer must hold the whole digest, 32 bytes for SM3. *pulLen is only written,
    // never read as a size.
    if (pbDigest) memcpy(pbDigest, digest, len);
    if (pulLen) *pulLen = len;
    return 0;
}
#endif

// Signs a finished digest until r and s both begin with a non-zero byte (at most
// kMaxSignTries signatures: a driver that keeps giving such values fails instead of hanging).
long GM_KeyApi::SignLoop(BYTE* pbDigest, ULONG ulLen, BYTE* pbRS) {
    ECCSIGNATUREBLOB sig{};
    long rv = SAR_FAIL;
    bool good = false;
    for (int i = 0; i < kMaxSignTries; ++i) {
        memset(&sig, 0, sizeof sig);
        rv = GMKEY_SKF(SKF_ECCSignData, m_hContainer, pbDigest, ulLen, &sig);
        // A driver error ends the loop at once; only a leading zero byte leads to another try.
        if (rv != 0) break;
        // The 32-byte values sit in the upper half of wider fields, so index 32 is their first
        // byte. With evenly spread values about 1 signature in 128 starts r or s with zero and is
        // made again.
        if (sig.r[32] != 0 && sig.s[32] != 0) {
            good = true;
            break;
        }
    }
    // All tries used up leaves rv at 0 with no usable signature, so it has to become a failure
    // here.
    if (rv == 0 && !good) rv = SAR_FAIL;
    if (rv != 0) FailureLine("SKF_ECCSignData", static_cast<unsigned>(rv));
    // The output is filled on failure as well, with whatever the last try left, so only the return
    // value tells whether it is a signature.
    if (pbRS) {
        memcpy(pbRS, sig.r + 32, 32);
        memcpy(pbRS + 32, sig.s + 32, 32);
    }
    return rv;
}

long GM_KeyApi::Sign(BYTE* pbData, ULONG ulLen, BYTE* pbSignature, ULONG* pulSigLen) {
    if (!m_hContainer) return GMKEY_NOT_OPEN;
    if (!pbData || ulLen == 0) return -1;
    HANDLE hash = nullptr;
    long rv = DigestInit(SGD_SM3, true, &hash);
    if (rv != 0) return rv;
    BYTE digest[1024] = {};
    ULONG digestLen = sizeof digest;
    rv = DigestUpdate(hash, pbData, ulLen);
    if (rv == 0) rv = DigestFinal(hash, digest, &digestLen);
    GMKEY_SKF(SKF_CloseHandle, hash);
    if (rv != 0) return rv;
    BYTE rs[64] = {};
    // rs is r followed by s, 32 bytes each, without any encoding around them.
    rv = SignLoop(digest, digestLen, rs);
    // Length and bytes are handed out even when signing failed; callers must test the result
    // first. A non-null pbSignature needs room for 64 bytes.
    if (pulSigLen) *pulSigLen = 64;
    if (pbSignature) memcpy(pbSignature, rs, 64);
    return rv;
}

// The two unnamed lengths are ignored: signature and public key must each be 64 bytes, r then s
// and X then Y, with no prefix byte. Null data is accepted when its length is 0.
long GM_KeyApi::VerifySign(BYTE* pbSignature, ULONG, BYTE* pbData, ULONG ulLen, BYTE* pbPubKey, ULONG) {
    if (!m_hDev) return GMKEY_NOT_OPEN;
    if (!pbSignature || !pbPubKey || (!pbData && ulLen)) return -1;
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    // The coordinates are right-aligned in their fields, so they go in at offset 32 and the lower
    // half stays zero.
    memcpy(pub.XCoordinate + 32, pbPubKey, 32);
    memcpy(pub.YCoordinate + 32, pbPubKey + 32, 32);
    HANDLE hash = nullptr;
    // The key comes from the caller rather than from the container, so an open device is enough to
    // verify.
    long rv = DigestInit(SGD_SM3, &pub, &hash);
    if (rv != 0) return rv;
    BYTE digest[1024] = {};
    ULONG digestLen = sizeof digest;
    rv = DigestUpdate(hash, pbData, ulLen);
    if (rv == 0) rv = DigestFinal(hash, digest, &digestLen);
    GMKEY_SKF(SKF_CloseHandle, hash);
    if (rv != 0) return rv;
    return VerifyDigest(pbSignature, digest, digestLen, pbPubKey);
}

// The digest must already include the identity and this same public key, as DigestInit arranges
// for SM3; hashing the data alone gives a value that does not verify.
long GM_KeyApi::VerifyDigest(BYTE* pbSignature, BYTE* pbDigest, ULONG ulDigestLen, BYTE* pbPubKey) {
    if (!m_hDev) return GMKEY_NOT_OPEN;
    if (!pbSignature || !pbPubKey || !pbDigest) return -1;
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    memcpy(pub.XCoordinate + 32, pbPubKey, 32);
    memcpy(pub.YCoordinate + 32, pbPubKey + 32, 32);
    ECCSIGNATUREBLOB sig{};
    memcpy(sig.r + 32, pbSignature, 32);
    memcpy(sig.s + 32, pbSignature + 32, 32);
    long rv = GMKEY_SKF(SKF_ECCVerify, m_hDev, &pub, pbDigest, ulDigestLen, &sig);
    ConsoleResult("SKF_ExtECCVerify", rv);
    return rv;
}

// Meant for callers that run DigestInit, DigestUpdate and DigestFinal themselves; a null handle is
// ignored.
void GM_KeyApi::CloseHash(HANDLE hHash) {
    if (hHash) GMKEY_SKF(SKF_CloseHandle, hHash);
}

long GM_KeyApi::ExtECCEncrypt(ECCPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG ulLen, ECCCIPHERBLOB* pCipher) {
    if (!m_hDev) return GMKEY_NOT_OPEN;
    long rv = GMKEY_SKF(SKF_ExtECCEncrypt, m_hDev, pPubKey, pbData, ulLen, pCipher);
    ConsoleResult("SKF_ExtECCEncrypt", rv);
    return rv;
}

long GM_KeyApi::PrvKeyDecrypt(ULONG ulKeySpec, ECCCIPHERBLOB* pCipher, BYTE* pbOut, ULONG* pulOutLen) {
    if (!m_hContainer) return GMKEY_NOT_OPEN;
    long rv;
#if VORT_KEYACCESS_BUILD_KEYCTL
    // The extension is bound only for the drivers that carry it; for the others the key's
    // decryption goes through SKF_ExtECCDecrypt, never through a null entry point.
    const bool useExtension = m_pSKF_PrvKeyDecrypt != nullptr;
#else
    // This build decides by driver name, which matches the binding in Init because both ask
    // ExtensionDriver.
    const bool useExtension = ExtensionDriver();
#endif
    if (useExtension) {
        rv = GMKEY_SKF(SKF_PrvKeyDecrypt, m_hContainer, ulKeySpec, pCipher, pbOut, pulOutLen);
    } else {
        // The first call is a trial without an output buffer, and its length is not used further.
        // The second call works with the caller's *pulOutLen, so that must be set on entry.
        ULONG need = 0;
        rv = GMKEY_SKF(SKF_ExtECCDecrypt, m_hDev, static_cast<ECCPRIVATEKEYBLOB*>(nullptr), pCipher,
                       static_cast<uint8_t*>(nullptr), &need);
        if (rv == 0) rv = GMKEY_SKF(SKF_ExtECCDecrypt, m_hDev, static_cast<ECCPRIVATEKEYBLOB*>(nullptr), pCipher,
                                    pbOut, pulOutLen);
    }
    ConsoleResult("SKF_PrvKeyDecrypt", rv);
    return rv;
}

long GM_KeyApi::GenRandom(BYTE* pbBuffer, ULONG ulLen) {
    if (!m_hDev) return GMKEY_NOT_OPEN;
    long rv = GMKEY_SKF(SKF_GenRandom, m_hDev, pbBuffer, ulLen);
    ConsoleResult("SKF_GenRandom", rv);
    return rv;
}

long GM_KeyApi::ExportCertificate(long lKind, BYTE* pbCert, ULONG* pulLen) {
    if (!m_hContainer) return GMKEY_NOT_OPEN;
    // Kind 1 is the signing certificate; any other value takes the encryption one.
    const bool sign = lKind == 1;
    long rv = GMKEY_SKF(SKF_ExportCertificate, m_hContainer, sign ? 1 : 0, pbCert, pulLen);
#if GMKEY_LIBRARY_FORM
    // Successful exports are kept as copies; a failed export reports the driver's failure.
    if (pbCert && rv == 0 && pulLen && *pulLen <= sizeof m_SignCert) {
        // The size test above uses m_SignCert for both kinds, so m_EncCert must not be the smaller
        // array. A length query with a null pbCert keeps no copy.
        memcpy(sign ? m_SignCert : m_EncCert, pbCert, *pulLen);
        (sign ? m_lSignCertLen : m_lEncCertLen) = static_cast<long>(*pulLen);
    }
#endif
    ConsoleResult("SKF_ExportCertificate", rv);
    return rv;
}

// ---- Files --------------------------------------------------------------------------------------

long GM_KeyApi::ListFiles(std::vector<char>& list) {
    ULONG size = 0;
    long rv = GMKEY_SKF(SKF_EnumFiles, m_hApp, static_cast<char*>(nullptr), &size);
    if (rv != 0) return rv;
    // The two spare zero bytes mean the list has at least two elements, so reading list[0] is
    // valid even when the driver reports size 0.
    list.assign(static_cast<size_t>(size) + 2, 0);
    rv = GMKEY_SKF(SKF_EnumFiles, m_hApp, list.data(), &size);
    if (rv != 0) return rv;
    // The size reported by the second call is limited to the room that was given, so a larger
    // figure cannot stretch the list.
    list.resize(std::min<size_t>(size, list.size() - 2) + 2, 0);  // two zeros end the list safely
    return 0;
}

long GM_KeyApi::GetSESCount(char* pszNames, long* plLen, long* plCount) {
    std::vector<char> list;
    long rv = ListFiles(list);
    if (rv != 0) return rv;
    // With no files neither *plLen nor *plCount is written, so callers set both to 0 beforehand,
    // as SesNames does.
    if (list[0] == 0) return 0;
    std::string text;
    long count = 0;
    // Each step skips one name and its zero; the empty name ends the walk. "a.txt\0b.txt\0\0"
    // becomes "a.txt|b.txt|" with count 2 and length 12.
    for (const char* p = list.data(); *p; p += strlen(p) + 1) {
        text += p;
        text += '|';
        ++count;
    }
    if (pszNames) {
        // The names go only into the room the caller gave: a file made since the caller asked
        // for the length makes this call fail rather than write past the buffer.
        if (!plLen || *plLen < 0 || static_cast<size_t>(*plLen) < text.size() + 1) {
            // The reported length leaves out the terminator: for length 12 the caller must offer
            // 13.
            if (plLen) *plLen = static_cast<long>(text.size());
            return static_cast<long>(SAR_BUFFER_TOO_SMALL);
        }
        memcpy(pszNames, text.c_str(), text.size() + 1);
    }
    if (plLen) *plLen = static_cast<long>(text.size());
    if (plCount) *plCount = count;
    return 0;
}

namespace {
// The "|"-separated names of the application's files, asked for again while files are being
// made between the length and the list; false when they cannot be read.
bool SesNames(GM_KeyApi& api, std::vector<char>& text) {
    // Only SAR_BUFFER_TOO_SMALL leads to another round, since it means the list grew between the
    // two calls. Four rounds keep constant changes from holding the caller here.
    for (int attempt = 0; attempt < 4; ++attempt) {
        long len = 0, count = 0;
        // An application without files leaves len at 0 and so gives false, the same as a read
        // error.
        if (api.GetSESCount(nullptr, &len, &count) != 0 || len <= 0) return false;
        text.assign(static_cast<size_t>(len) + 1, 0);
        // On input the length is the full buffer size, terminator included.
        len = static_cast<long>(text.size());
        long rv = api.GetSESCount(text.data(), &len, &count);
        if (rv == 0) return true;
        if (rv != static_cast<long>(SAR_BUFFER_TOO_SMALL)) return false;
    }
    return false;
}

// Exact match of a name among the "|"-separated names.
bool ListHolds(const char* text, const char* name) {
    if (!text || !name || !*name) return false;
    const size_t n = strlen(name);
    for (const char* p = text; *p;) {
        const char* bar = strchr(p, '|');
        size_t len = bar ? static_cast<size_t>(bar - p) : strlen(p);
        // Lengths are compared first, so "b" does not match "b.txt". Case matters, and a name
        // holding a bar can never match.
        if (len == n && memcmp(p, name, n) == 0) return true;
        if (!bar) break;
        // The list ends with a bar, so after the last name p stands on the terminator and the loop
        // stops.
        p = bar + 1;
    }
    return false;
}
}  // namespace

#if GMKEY_LIBRARY_FORM
// Follows the 0-for-yes convention. -1 means absent, but also that the list could not be read.
long GM_KeyApi::FileExists(const char* pszName) {
    std::vector<char> text;
    if (!SesNames(*this, text)) return -1;
    return ListHolds(text.data(), pszName) ? 0 : -1;
}
#endif

long GM_KeyApi::GetSeal(const char* pszName) {
#if GMKEY_LIBRARY_FORM
    if (FileExists(pszName) != 0) return -1;
#else
    std::vector<char> names;
    if (!SesNames(*this, names) || !ListHolds(names.data(), pszName)) return -1;
#endif
    FILEATTRIBUTE attr{};
    long rv = GMKEY_SKF(SKF_GetFileInfo, m_hApp, pszName, &attr);
    if (rv != 0) return rv;
    // The extra zero byte ends the text for the string assignment below, even when the file fills
    // its whole size.
    std::vector<BYTE> buf(static_cast<size_t>(attr.FileSize) + 1, 0);
    ULONG got = attr.FileSize;  // in: room in the buffer (its last zero byte excluded); out: bytes read
    rv = GMKEY_SKF(SKF_ReadFile, m_hApp, pszName, 0u, attr.FileSize, buf.data(), &got);
    // The driver's count is limited to the file size, which keeps the later copy inside the
    // buffer.
    if (got > attr.FileSize) got = attr.FileSize;
    // The text ends at the first zero byte of the file. It is replaced even when the read failed,
    // so the return value decides whether it counts.
    m_csSealText.assign(reinterpret_cast<const char*>(buf.data()));
#if VORT_KEYACCESS_BUILD_KEYCTL
    // Unlike the text, this copy keeps zero bytes inside the data.
    m_SealData.assign(buf.begin(), buf.begin() + got);
    m_lSealDataLen = static_cast<long>(got);
#endif
    return rv;
}

#if GMKEY_LIBRARY_FORM
long GM_KeyApi::WriteFile(const char* pszName, const BYTE* pbData, ULONG ulLen) {
    // The file is created with exactly the length about to be written, and nothing is written if
    // creation fails.
    long rv = GMKEY_SKF(SKF_CreateFile, m_hApp, pszName, ulLen, 0xFFu, 0xFFu);
    if (rv != 0) return rv;
    return GMKEY_SKF(SKF_WriteFile, m_hApp, pszName, 0u, const_cast<BYTE*>(pbData), ulLen);
}

// The text is stored without its terminator; GetSeal supplies one when reading. A null text
// creates a file of length 0.
long GM_KeyApi::WriteFile(const char* pszName, const char* pszText) {
    return WriteFile(pszName, reinterpret_cast<const BYTE*>(pszText ? pszText : ""),
                     static_cast<ULONG>(pszText ? strlen(pszText) : 0));
}

long GM_KeyApi::DeleteFile(const char* pszName) {
    if (FileExists(pszName) != 0) return -1;
    return GMKEY_SKF(SKF_DeleteFile, m_hApp, pszName);
}

// ---- Key library: life cycle and key finding -----------------------------------------------------

namespace {
struct DriverTable {
    long count = 0;
    KeyDriverEntry records[kMaxKeyDrivers] = {};
};
DriverTable& Table() {
    // One table serves all GM_KeyApi objects in the process, so Driver.ini is not read again for
    // each object.
    static DriverTable t;
    return t;
}

std::string SystemDirectory() {
    char dir[MAX_PATH] = {};
    UINT n = GetSystemDirectoryA(dir, sizeof dir);
    // 0 is a failure and a value of at least the buffer size means the path did not fit; both give
    // an empty string.
    if (n == 0 || n >= sizeof dir) return std::string();
    return dir;
}

// A driver named by configuration: a bare file name, found in the system directory with its
// case ignored. Names that hold a folder are refused (empty result).
std::string DriverInSystemDirectory(const std::string& dir, const char* name) {
    if (!name || !*name || strchr(name, '/') || strchr(name, '\\') || strcmp(name, ".") == 0 ||
        strcmp(name, "..") == 0)
        return std::string();
    DIR* d = opendir(dir.c_str());
    if (!d) return std::string();
    std::string found;
    while (dirent* e = readdir(d)) {
        // The result carries the spelling found on disk, so a configured "driver.DLL" can lead to
        // "Driver.dll" where file names are case-sensitive.
        if (strcasecmp(e->d_name, name) == 0) {
            found = dir + "/" + e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}
}  // namespace

// The flag steers three choices: the driver in GetUSBInfo and the device in OpenKey and Login. It
// has to be set before those run.
void GM_KeyApi::SetManager(bool bManager) { m_bManager = bManager; }

void GM_KeyApi::SetPin(const char* pszPin) {
    // The old PIN is wiped first, because assigning a longer one could move the string to new
    // storage and leave the old bytes in freed memory.
    GMKeyWipe(m_csPin);
    m_csPin = pszPin ? pszPin : "";
}

// Both arguments are ignored. The whole search and opening runs, and the matched entry and extra
// code are dropped, leaving only the result.
long GM_KeyApi::Init_ex(void*, void*) {
    KeyDriverEntry entry{};
    long code = 0;
    return GetUSBInfo(&entry, nullptr, &code);
}

long GM_KeyApi::LoadDriverInfo() {
    CKeyDebugLog::WriteLog1("GM_KeyApi:: LoadDriverInfo", __LINE__, "%s", "加载Driver.ini配置文件");
    DriverTable& t = Table();
    char ini[MAX_PATH + 16];
    snprintf(ini, sizeof ini, "%s\\%s", SystemDirectory().c_str(), "Driver.ini");
    t.count = ReadKeyDriverTable(ini, t.records);
    // Returns 1 even when no driver was read; the count in the table tells the difference.
    return 1;
}

long GM_KeyApi::GetUSBInfo(KeyDriverEntry* pEntry, void*, long* plCode) {
    const std::string sysDir = SystemDirectory();
    CKeyDebugLog::WriteLog1("GM_KeyApi::GetUSBInfo", __LINE__, "%s", "");
    CKeyDebugLog::WriteLog1("GM_KeyApi::GetUSBInfo", __LINE__, "SystemDirectory=%s", sysDir.c_str());
    CKeyDebugLog::WriteLog1("GM_KeyApi::GetUSBInfo", __LINE__, "%s", "调用SetupDiGetClassDevs");
    std::vector<vort::device::PresentDevice> devices;
    if (!vort::device::EnumeratePresentDevices(devices)) {
        CKeyDebugLog::WriteLog1("GM_KeyApi::GetUSBInfo", __LINE__, "%s",
                                "调用SetupDiGetClassDevs，返回无效设备信息，函数返回");
        if (plCode) *plCode = 164;
        // Without a device list no driver is loaded: report that no key was found.
        return GMKEY_NO_DEVICE_MATCH;
    }
    // Names from an earlier search are dropped, so only devices present now can decide the driver.
    m_nDriverNames = 0;
    for (const auto& dev : devices) {
        if (dev.hardwareIds.empty()) continue;
        char id[2048];
        snprintf(id, sizeof id, "%s", dev.hardwareIds[0].c_str());
        // The ID is lower-cased but PROPERTY is not, so Driver.ini must hold it in lower case:
        // "vid_1234" is found in "USB\VID_1234&PID_5678", "VID_1234" is not.
        for (char* p = id; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        // An empty table is read on demand, and read again for the next device while it stays
        // empty.
        if (Table().count == 0) LoadDriverInfo();
        for (long r = 0; r < Table().count; ++r) {
            const KeyDriverEntry& rec = Table().records[r];
            // An empty PROPERTY is found in every ID: a mouse would count as a key.
            if (rec.property[0] == 0 || !strstr(id, rec.property)) continue;
            // The loop does not stop at a match, so with several matches the caller receives the
            // last record, while the driver is chosen from the first two names collected.
            if (pEntry) *pEntry = rec;
            if (m_nDriverNames < 10) {
                snprintf(m_szDriverNames[m_nDriverNames], sizeof m_szDriverNames[0], "%s", rec.sm2);
                ++m_nDriverNames;
            }
            CKeyDebugLog::WriteLog1("GM_KeyApi::GetUSBInfo", __LINE__,
                                    "找到Usbinfo,usbinfo.name=%s,usbinfo.provider=%s,usbinfo.szSetupName=%s", rec.name,
                                    rec.provider, rec.szSetupName);
        }
    }
    if (m_nDriverNames == 0) return GMKEY_NO_DEVICE_MATCH;
    // With names A and B a manager gets A and anyone else B; with a single name both get that one.
    const char* choice = (!m_bManager && m_nDriverNames > 1) ? m_szDriverNames[1] : m_szDriverNames[0];
    // This has to precede Init, which uses the name to decide whether the vendor extension is
    // bound.
    m_csLoaddllname = choice;
    CKeyDebugLog::WriteLog1("GM_KeyApi::GetUSBInfo", __LINE__, "m_csLoaddllname=%s", m_csLoaddllname.c_str());
    const std::string path = DriverInSystemDirectory(sysDir, choice);
    long rv = Init(path.c_str());
    if (rv != 0) return rv;
    return OpenKey();
}

long GM_KeyApi::OpenKey() {
    const clock_t start = clock();
    ULONG size = 0;
    long rv = GMKEY_SKF(SKF_EnumDev, 1, static_cast<char*>(nullptr), &size);
    if (rv != 0) return rv;
    char list[1026] = {};
    // Two bytes of the zeroed buffer are held back from the driver, so the list ends in zeros and
    // the second name is at worst an empty string.
    size = 1024;
    rv = GMKEY_SKF(SKF_EnumDev, 1, list, &size);
    if (rv != 0) return rv;
    const char* first = list;
    const char* second = list + strlen(list) + 1;
    const char* chosen = first;
    if (!m_csManagerKeySN.empty()) {
        DEVHANDLE probe = nullptr;
        rv = GMKEY_SKF(SKF_ConnectDev, first, &probe);
        if (rv != 0) return rv;
        DEVINFO info{};
        // If the information cannot be read, info stays zeroed, the serial is empty and counts as
        // different, because m_csManagerKeySN is not empty here.
        GMKEY_SKF(SKF_GetDevInfo, probe, &info);
        GMKEY_SKF(SKF_DisConnectDev, probe);
        // The serial may fill its field with no terminator, so the copy has one byte more.
        char serial[sizeof info.SerialNumber + 1] = {};
        memcpy(serial, info.SerialNumber, sizeof info.SerialNumber);
        const bool equal = m_csManagerKeySN == serial;
        // A manager gets the device whose serial matches, others get the other one. If the first
        // device matches, a manager takes the first and a user the second; if it does not match,
        // the choices swap.
        chosen = (equal == m_bManager) ? first : second;
    }
    CopyText(m_szDevName, sizeof m_szDevName, chosen);
    rv = GMKEY_SKF(SKF_ConnectDev, m_szDevName, &m_hDev);
    if (rv != 0) return rv;
    // A name left from an earlier opening is used again without asking the device. The enumeration
    // writes a list into the member, and used as a string it is its first name.
    if (m_szAppName[0] == 0) {
        size = 0;
        rv = GMKEY_SKF(SKF_EnumApplication, m_hDev, static_cast<char*>(nullptr), &size);
        if (rv != 0) return rv;
        size = sizeof m_szAppName - 2;
        rv = GMKEY_SKF(SKF_EnumApplication, m_hDev, m_szAppName, &size);
        if (rv != 0) return rv;
    }
    if (!m_hApp) {
        rv = GMKEY_SKF(SKF_OpenApplication, m_hDev, m_szAppName, &m_hApp);
        if (rv != 0) return rv;
        ULONG retry = 0;
        rv = GMKEY_SKF(SKF_VerifyPIN, m_hApp, static_cast<ULONG>(USER_TYPE), m_csPin.c_str(), &retry);
        if (rv != 0) {
            // A refused PIN is of no further use: it does not stay in memory.
            GMKeyWipe(m_csPin);
            return rv;
        }
    }
    if (!m_hContainer) {
        size = sizeof m_szContainerName - 2;
        rv = GMKEY_SKF(SKF_EnumContainer, m_hApp, m_szContainerName, &size);
        if (rv != 0) return rv;
        rv = GMKEY_SKF(SKF_OpenContainer, m_hApp, m_szContainerName, &m_hContainer);
        if (rv != 0) return rv;
    }
    // The figure is processor time in clock() ticks, not seconds.
    printf("%f\n", static_cast<double>(clock() - start));
    return 0;
}

// Opens device, application and container in turn. An early return leaves the handles gained so
// far in the members, where Logout can release them. pszPinMarker is only tested for null; the PIN
// itself comes from SetPin.
long GM_KeyApi::Login(const char* pszPinMarker, long lPinType) {
    char list[1026] = {};
    ULONG size = 1024;
    long rv = GMKEY_SKF(SKF_EnumDev, 1, list, &size);
    // An empty list still has its closing zero, so a size of 1 also means that no key is present.
    if (rv != 0 || size <= 1) return GMKEY_NO_KEY_LISTED;
    const char* second = list + strlen(list) + 1;
    // The second device is taken for a non-manager only if there is one; otherwise the first
    // serves both.
    const char* name = (!m_bManager && *second) ? second : list;
    CopyText(m_szDevName, sizeof m_szDevName, name);
    rv = GMKEY_SKF(SKF_ConnectDev, m_szDevName, &m_hDev);
    if (rv != 0) return rv;
    m_bConnected = true;
    char apps[1026] = {};
    size = 1024;
    rv = GMKEY_SKF(SKF_EnumApplication, m_hDev, apps, &size);
    if (rv != 0) return rv;
    FirstName(apps, m_szAppName, sizeof m_szAppName);
    rv = GMKEY_SKF(SKF_OpenApplication, m_hDev, m_szAppName, &m_hApp);
    if (rv != 0) return rv;
    ULONG retry = 0;
    if (pszPinMarker) {
        rv = GMKEY_SKF(SKF_VerifyPIN, m_hApp, static_cast<ULONG>(lPinType), m_csPin.c_str(), &retry);
        if (rv == static_cast<long>(SAR_PIN_LOCKED)) {
            MessageBoxA(nullptr, "设备锁死!", nullptr, MB_OK);
            return rv;
        }
        if (rv != 0) {
            MessageBoxA(nullptr, "PIN码输入错误!", nullptr, MB_OK);
            // After a refused PIN the caller must call SetPin again before another attempt.
            GMKeyWipe(m_csPin);
            return rv;
        }
    }
    // Stays 0 when no marker was given and no PIN was checked.
    m_lPinRetry = static_cast<long>(retry);
    char conts[1026] = {};
    size = 1024;
    rv = GMKEY_SKF(SKF_EnumContainer, m_hApp, conts, &size);
    if (rv != 0) return rv;
    FirstName(conts, m_szContainerName, sizeof m_szContainerName);
    return GMKEY_SKF(SKF_OpenContainer, m_hApp, m_szContainerName, &m_hContainer);
}

// Closes container, application and device in that order, since each was opened through the next.
// The driver stays loaded, so Login can follow without another Init.
long GM_KeyApi::Logout() {
    CloseContainer();
    if (m_hApp) GMKEY_SKF(SKF_CloseApplication, m_hApp);
    m_hApp = nullptr;
    DisconnectDevice();
    return 0;
}

long GM_KeyApi::CloseContainer() {
    if (m_hContainer) GMKEY_SKF(SKF_CloseContainer, m_hContainer);
    // Clearing the handle makes a repeated call do nothing and lets OpenKey open a container
    // again.
    m_hContainer = nullptr;
    return 0;
}

long GM_KeyApi::DisconnectDevice() {
    if (m_hDev) GMKEY_SKF(SKF_DisConnectDev, m_hDev);
    m_hDev = nullptr;
    m_bConnected = false;
    return 0;
}

void GM_KeyApi::Unload() {
    // The device goes before the module, because disconnecting runs the driver's own code.
    DisconnectDevice();
    if (m_hModule) FreeLibrary(m_hModule);
    m_hModule = nullptr;
}

// The pointer refers to m_csKeySerial, so it holds only until the next call or the end of the
// object. A failed query gives an empty string, not null.
const char* GM_KeyApi::GetKeySerial() {
    DEVINFO info{};
    if (GMKEY_SKF(SKF_GetDevInfo, m_hDev, &info) != 0) {
        m_csKeySerial.clear();
    } else {
        char serial[sizeof info.SerialNumber + 1] = {};
        memcpy(serial, info.SerialNumber, sizeof info.SerialNumber);
        m_csKeySerial = serial;
    }
    return m_csKeySerial.c_str();
}

// ---- Key library: session keys and symmetric ciphers --------------------------------------------

long GM_KeyApi::GenExpSessKey(ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pCipher, HANDLE* phKey) {
    if (!m_hContainer) return GMKEY_NOT_OPEN;
    // The session key leaves the device only wrapped for pPubKey, in pCipher; *phKey receives the
    // handle for the cipher calls, to be released with CloseHandle.
    return GMKEY_SKF(SKF_ECCExportSessionKey, m_hContainer, ulAlgId, pPubKey, pCipher, phKey);
}

long GM_KeyApi::ImportSessionKey(ULONG ulAlgId, BYTE* pbKey, ULONG ulLen, BOOL bWrapped, HANDLE* phKey) {
    long rv;
    if (bWrapped) {
        if (!m_hContainer) return GMKEY_NOT_OPEN;
        // The driver is told 16 more than ulLen, so callers leave those bytes out of their figure:
        // 180 is passed on as 196.
        rv = GMKEY_SKF(SKF_ImportSessionKey, m_hContainer, ulAlgId, pbKey, ulLen + 16, phKey);
        ConsoleResult("SKF_ImportSessionKey", rv);
    } else {
        if (!m_hDev) return GMKEY_NOT_OPEN;
        // A plain key needs only the device. ulLen is not passed on, so pbKey must hold a full key
        // for the chosen algorithm.
        rv = GMKEY_SKF(SKF_SetSymmKey, m_hDev, pbKey, ulAlgId, phKey);
        ConsoleResult("SKF_SetSymmKey", rv);
    }
    return rv;
}

// Must run on a key handle before sysEncrypt, as it sets the cipher parameters for that key.
long GM_KeyApi::sysEncInit(HANDLE hKey, BLOCKCIPHERPARAM param) {
    if (!m_hContainer) return GMKEY_NOT_OPEN;
    long rv = GMKEY_SKF(SKF_EncryptInit, hKey, param);
    ConsoleResult("SKF_EncryptInit", rv);
    return rv;
}

long GM_KeyApi::sysEncrypt(HANDLE hKey, BYTE* pbData, ULONG ulLen, BYTE* pbOut, ULONG* pulOutLen) {
    if (!m_hDev) return GMKEY_NOT_OPEN;
    long rv = GMKEY_SKF(SKF_Encrypt, hKey, pbData, ulLen, pbOut, pulOutLen);
    ConsoleResult("SKF_Encrypt", rv);
    return rv;
}

// The counterpart for sysDecrypt; setting up encryption on the handle does not prepare it for
// decryption.
long GM_KeyApi::sysDecInit(HANDLE hKey, BLOCKCIPHERPARAM param) {
    if (!m_hContainer) return GMKEY_NOT_OPEN;
    long rv = GMKEY_SKF(SKF_DecryptInit, hKey, param);
    ConsoleResult("SKF_DecryptInit", rv);
    return rv;
}

long GM_KeyApi::sysDecrypt(HANDLE hKey, BYTE* pbData, ULONG ulLen, BYTE* pbOut, ULONG* pulOutLen) {
    if (!m_hContainer) return GMKEY_NOT_OPEN;
    long rv = GMKEY_SKF(SKF_Decrypt, hKey, pbData, ulLen, pbOut, pulOutLen);
    ConsoleResult("SKF_Decrypt", rv);
    return rv;
}

// Within the class this name hides the platform's own CloseHandle. Unlike CloseHash it passes the
// handle on without a null test.
long GM_KeyApi::CloseHandle(HANDLE hHandle) { return GMKEY_SKF(SKF_CloseHandle, hHandle); }
#endif  // GMKEY_LIBRARY_FORM
