// PKCS#11 operations: the module listed in "P11_SKF.ini", a session on the manager's or the
// user's token, certificate and key objects, RSA signatures and the P11 envelope (an AES key made
// on the token, wrapped under the recipient's RSA key, the data under AES-ECB).
//
// The module is loaded by the first P11_Login and kept until Exit, which finalises it only when
// this object's C_Initialize was the one that set it up (another part of the process may share
// the module). Each data operation opens its own session and closes it again.
#include "tokenapi/CUSBKeyInterface.h"

#include "tokenapi/EnvelopeParts.h"
#include "tokenapi/P11Call.h"

#include "tokenapi/keyaccess/Base64.h"
#include "tokenapi/keyaccess/DebugLog.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"
#include "tokenapi/keyaccess/ProfileString.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

// Runs RSA and AES work on a token through the first listed module that loads. A data operation
// checks its input, calls P11_Login, finds or imports its key, does the work, destroys its
// temporary objects and calls P11_Logout. The helpers in between share m_pP11FunctionList and
// m_hP11Session, so they need that login first. Signing and decrypting use the PIN and find the
// private key through m_csCertSN, which Login sets; verifying and enveloping run without a PIN on
// a temporary public key. Results are 0, a PKCS#11 code or -1.
#define TLOG(tag, ...) CKeyDebugLog::WriteLog1(tag, __LINE__, __VA_ARGS__)

namespace {

// Stands for failures in which no module was asked. Cast to int32_t it becomes -1, the same value
// that the other methods return for such cases.
constexpr CK_RV kFailed = static_cast<CK_RV>(-1);
constexpr const char* kTempLabel = "public_label_temp";
constexpr int kMaxRsaBits = 2048;
constexpr size_t kMaxModulusBytes = 1024;
constexpr size_t kWrapArea = 512;
// This is the room announced to C_WrapKey, slightly under the real area. An RSA wrap is as long as
// the modulus, so a 2048-bit key needs 256 bytes of it.
constexpr CK_ULONG kWrapCapacity = 508;
constexpr size_t kAesKeyLen = 16;

// The RSA public key of a PEM certificate as big-endian modulus and exponent, at their real
// lengths; false for no certificate, a key that is not RSA or one over 2048 bits.
bool PemRsaKey(const char* pem, std::string& modulus, std::string& exponent) {
    if (pem == nullptr) return false;
    BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(strlen(pem)));
    if (bio == nullptr) return false;
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // This key is borrowed from the certificate: it is not freed by itself, and the certificate
    // has to live until both numbers have been read.
    EVP_PKEY* key = x != nullptr ? X509_get0_pubkey(x) : nullptr;
    // Both start as null because the cleanup below also runs when the key was rejected, and
    // BN_free accepts null.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    bool ok = key != nullptr && EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_get_bits(key) <= kMaxRsaBits &&
              EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
              EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    if (ok) {
        // BN_num_bytes counts without leading zeros, so the exponent 65537 becomes the three bytes
        // 01 00 01 and a 2048-bit modulus 256 bytes.
        modulus.assign(static_cast<size_t>(BN_num_bytes(n)), '\0');
        exponent.assign(static_cast<size_t>(BN_num_bytes(e)), '\0');
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(modulus.data()));
        BN_bn2bin(e, reinterpret_cast<unsigned char*>(exponent.data()));
    }
    BN_free(n);
    BN_free(e);
    X509_free(x);
    return ok;
}

// PKCS#11 takes its input through non-const pointers, hence the cast. The pointer is good only
// while the string lives unchanged, so it must not be kept beyond the call.
CK_BYTE_PTR Bytes(const std::string& s) { return reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(s.data())); }

}  // namespace

// Walks through the sections Device_1, Device_2 and so on, and keeps the first module that
// delivers a function list. Returns 0 once a list is stored, whatever C_Initialize answers,
// because P11_Login checks that again. -1 means that no module could be used.
int32_t CUSBKeyInterface::P11_LoadFuncPtr() {
    TLOG("P11_LoadFuncPtr", "%s", "P11_LoadFuncPtr");
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, sizeof dir);
    char ini[MAX_PATH + 16];
    snprintf(ini, sizeof ini, "%s\\%s", dir, "P11_SKF.ini");
    char count[16] = {};
    if (ProfileGetString("DeviceCount", "DeviceCount", "", count, sizeof count, ini) <= 0) return -1;
    // Text that is no number counts as 0, so the loop does not run and the result is -1.
    const long devices = strtol(count, nullptr, 10);
    for (long i = 1; i <= devices; ++i) {
        char section[32];
        snprintf(section, sizeof section, "Device_%ld", i);
        char name[256] = {};
        // A section without a name ends the search, whereas a module that fails to load is merely
        // passed over and the next section is tried.
        if (ProfileGetString(section, "DLLName", "", name, sizeof name, ini) <= 0) break;
        char path[MAX_PATH + 256 + 2];
        snprintf(path, sizeof path, "%s\\%s", dir, name);
        HMODULE module = LoadLibraryA(path);
        TLOG("P11_LoadFuncPtr", "LoadLibrary %s = %s", name, module != nullptr ? "ok" : "failed");
        if (module == nullptr) continue;
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(GetProcAddress(module, "C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR list = nullptr;
        if (getList != nullptr && getList(&list) == CKR_OK && list != nullptr) {
            m_hP11Module = module;
            // The list must be stored before the next step, because the P11 macro calls through
            // this member.
            m_pP11FunctionList = list;
            // The flag is raised only when this call did the initialising. The answer "already
            // initialised" leaves it alone, which is how a module set up by another part of the
            // process is recognised.
            if (P11(C_Initialize, nullptr) == CKR_OK) m_bP11Initialized = true;
            return 0;
        }
        FreeLibrary(module);
    }
    return -1;
}

// Opens a session on the manager's or the user's token and, if bIsNeedPwd is nonzero, logs in with
// m_csPin. After success the caller must end with P11_Logout. Failures give -1 for a missing
// module or token, otherwise the PKCS#11 code.
int32_t CUSBKeyInterface::P11_Login(int bIsNeedPwd) {
    TLOG("P11_Login", "bIsNeedPwd = %d", bIsNeedPwd);
    if (m_pP11FunctionList == nullptr && P11_LoadFuncPtr() != 0) return -1;
    // Right after loading, the module normally answers that it is already initialised, which
    // counts as success. The flag is not cleared in that case, so the loader's own initialisation
    // stays recorded.
    CK_RV rv = P11(C_Initialize, nullptr);
    if (rv == CKR_OK) m_bP11Initialized = true;
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return static_cast<int32_t>(rv);

    CK_ULONG count = 0;
    // The first call asks for the number of slots with a token present, the second fetches their
    // identifiers into a list of that size.
    rv = P11(C_GetSlotList, CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) return static_cast<int32_t>(rv);
    std::vector<CK_SLOT_ID> all(count);
    // With no slot the second call is left out: an empty vector may give a null pointer, which
    // would only ask for the count again.
    if (count != 0) rv = P11(C_GetSlotList, CK_TRUE, all.data(), &count);
    if (rv != CKR_OK) return static_cast<int32_t>(rv);
    // A token may be pulled between the two calls, so the list is cut to the count of the second
    // one. It is not allowed to grow, which would add made-up identifiers of 0.
    all.resize(std::min<CK_ULONG>(count, all.size()));
    // A slot whose token was never initialised (a blank card, SoftHSM2's spare slot) holds no key.
    std::vector<CK_SLOT_ID> slots;
    for (CK_SLOT_ID s : all) {
        CK_TOKEN_INFO info{};
        if (P11(C_GetTokenInfo, s, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED)) slots.push_back(s);
    }
    // The role is decided by position among the initialised tokens. If the slots are 3 (blank), 5
    // and 7, the manager gets 5 and the user gets 7. A manager needs one such token, a user two.
    if (slots.empty() || (!m_bIsManager && slots.size() < 2)) return -1;
    const CK_SLOT_ID slot = m_bIsManager ? slots[0] : slots[1];

    // A session left open by an earlier failed login is closed first.
    if (m_hP11Session != 0) P11(C_CloseSession, m_hP11Session);
    // Cleared before the new session is opened, so that a failing C_OpenSession does not leave the
    // closed handle behind.
    m_hP11Session = 0;
    CK_SESSION_HANDLE session = 0;
    rv = P11(C_OpenSession, slot, static_cast<CK_FLAGS>(CKF_SERIAL_SESSION | CKF_RW_SESSION), nullptr, nullptr, &session);
    if (rv != CKR_OK) return static_cast<int32_t>(rv);
    m_hP11Session = session;
    // Without a login the session shows public objects only, which is enough for verifying and for
    // building an envelope.
    if (!bIsNeedPwd) return 0;

    CDebugLogSecret secret(m_csPin.c_str());
    // The manager logs in as CKU_USER too: m_bIsManager selects the token, not the PKCS#11 user
    // type.
    rv = P11(C_Login, m_hP11Session, static_cast<CK_USER_TYPE>(CKU_USER), Bytes(m_csPin),
             static_cast<CK_ULONG>(m_csPin.size()));
    if (rv == CKR_OK) return 0;
    // The session stays open until P11_Logout or Exit.
    if (rv == CKR_PIN_LOCKED) {
        MessageBoxA(nullptr, "设备锁死!", nullptr, MB_OK);
    } else {
        MessageBoxA(nullptr, "PIN码输入错误!", nullptr, MB_OK);
        GMKeyWipe(m_csPin);
    }
    return static_cast<int32_t>(rv);
}

// May be called after a failed login or twice, since a zero handle ends it at once. The logout has
// to come before the close, as it needs the open session. For a session opened without a PIN the
// module's refusal of C_Logout is ignored.
void CUSBKeyInterface::P11_Logout() {
    if (m_pP11FunctionList == nullptr || m_hP11Session == 0) return;
    P11(C_Logout, m_hP11Session);
    P11(C_CloseSession, m_hP11Session);
    m_hP11Session = 0;
}

namespace {

// The handle of the first object that matches the template, or 0.
CK_OBJECT_HANDLE FindFirst(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session, CK_ATTRIBUTE* t, CK_ULONG n) {
    // A session can run one search at a time. C_FindObjectsFinal below is therefore called even
    // when C_FindObjects fails; otherwise the next C_FindObjectsInit would be refused.
    if (P11_ON(list, C_FindObjectsInit, session, t, n) != CKR_OK) return 0;
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG found = 0;
    // Asks for a single handle, so further matches are not noticed. Finding none is no error for
    // the module, hence the separate test of found.
    if (P11_ON(list, C_FindObjects, session, &h, static_cast<CK_ULONG>(1), &found) != CKR_OK || found != 1) h = 0;
    P11_ON(list, C_FindObjectsFinal, session);
    return h;
}

// One attribute's value, or empty when the object has none.
std::vector<CK_BYTE> ReadAttribute(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                                   CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    // With a null pValue the module only reports the length. The second call then fills an area of
    // that size, and the result is cut to the length reported last.
    if (P11_ON(list, C_GetAttributeValue, session, object, &a, static_cast<CK_ULONG>(1)) != CKR_OK ||
        a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen == 0)
        return {};
    std::vector<CK_BYTE> v(a.ulValueLen);
    a.pValue = v.data();
    if (P11_ON(list, C_GetAttributeValue, session, object, &a, static_cast<CK_ULONG>(1)) != CKR_OK) return {};
    v.resize(std::min<CK_ULONG>(a.ulValueLen, v.size()));
    return v;
}

}  // namespace

// Finds a token key by class and, when pValue is given, by one more attribute such as CKA_ID or
// CKA_LABEL. Without pValue the fourth entry is left out and the first key of that class is
// returned. Private keys are visible only after a login with the PIN.
CK_OBJECT_HANDLE CUSBKeyInterface::P11_FindKey(int bIsPrivate, CK_ATTRIBUTE_TYPE ulType, CK_VOID_PTR pValue,
                                               CK_ULONG ulValueLen) {
    if (m_pP11FunctionList == nullptr) return 0;
    CK_OBJECT_CLASS cls = bIsPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL priv = bIsPrivate ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_PRIVATE, &priv, sizeof priv},
                        {ulType, pValue, ulValueLen}};
    return FindFirst(m_pP11FunctionList, m_hP11Session, t, pValue != nullptr ? 4 : 3);
}

// Compares serial numbers as the text that GetCertSN writes, taken from the certificate itself, so
// pszSN must be in the same lower-case hex form, highest byte first. The attribute type is not
// used. Returns 0 when nothing matches.
CK_OBJECT_HANDLE CUSBKeyInterface::P11_FindCert(CK_ATTRIBUTE_TYPE, const char* pszSN, CK_ULONG ulSNLen) {
    if (m_pP11FunctionList == nullptr || pszSN == nullptr) return 0;
    const std::string wanted(pszSN, strnlen(pszSN, ulSNLen));
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, sizeof yes}};
    if (P11(C_FindObjectsInit, m_hP11Session, t, static_cast<CK_ULONG>(2)) != CKR_OK) return 0;
    // Only a certificate whose serial number text matches is the result: an object whose
    // attributes cannot be read or whose value is no certificate is passed over.
    CK_OBJECT_HANDLE result = 0;
    for (;;) {
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG found = 0;
        // The end of the list and a failing call both leave the loop, so the search is still
        // closed below.
        if (P11(C_FindObjects, m_hP11Session, &h, static_cast<CK_ULONG>(1), &found) != CKR_OK || found != 1) break;
        CK_ATTRIBUTE a[] = {{CKA_CLASS, nullptr, 0},   {CKA_CERTIFICATE_TYPE, nullptr, 0}, {CKA_LABEL, nullptr, 0},
                            {CKA_SUBJECT, nullptr, 0}, {CKA_ID, nullptr, 0},               {CKA_VALUE, nullptr, 0}};
        constexpr CK_ULONG kCount = sizeof a / sizeof a[0];
        // The first pass collects the lengths of the six attributes, the second their values. A
        // failure in either moves on to the next object.
        if (P11(C_GetAttributeValue, m_hP11Session, h, a, kCount) != CKR_OK) continue;
        std::vector<std::vector<CK_BYTE>> values(kCount);
        bool readable = true;
        for (CK_ULONG i = 0; i < kCount; ++i) {
            if (a[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) readable = false;
            if (!readable) break;
            // The extra byte gives even an empty attribute a real address; a null pValue would be
            // taken as another question for the length.
            values[i].assign(a[i].ulValueLen + 1, 0);
            a[i].pValue = values[i].data();
        }
        if (!readable || P11(C_GetAttributeValue, m_hP11Session, h, a, kCount) != CKR_OK) continue;
        // CKA_VALUE, the certificate's DER bytes, must stay the last entry of the template,
        // because it is fetched by the index kCount - 1.
        const std::vector<CK_BYTE>& der = values[kCount - 1];
        PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                          static_cast<DWORD>(std::min<CK_ULONG>(a[kCount - 1].ulValueLen,
                                                                                                der.size())));
        if (ctx == nullptr) continue;
        // Two digits for each byte and the terminator, the size that GetCertSN requires.
        std::vector<char> sn(2 * static_cast<size_t>(ctx->pCertInfo->SerialNumber.cbData) + 1, 0);
        GetCertSN(sn.data(), ctx);
        CertFreeCertificateContext(ctx);
        if (wanted == sn.data()) {
            result = h;
            break;
        }
    }
    // Closes the search after a match as well; left open, it would block the search for the
    // private key that follows.
    P11(C_FindObjectsFinal, m_hP11Session);
    TLOG("P11_FindCert", "hCert = %lu", static_cast<unsigned long>(result));
    return result;
}

// Accepts 0 and answers 0, so callers can pass on the result of P11_FindCert and test both handles
// afterwards. The session must be logged in, or private keys stay hidden.
CK_OBJECT_HANDLE CUSBKeyInterface::P11_FindPrivByCert(CK_OBJECT_HANDLE hCert) {
    if (m_pP11FunctionList == nullptr || hCert == 0) return 0;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    std::vector<CK_BYTE> hash = ReadAttribute(m_pP11FunctionList, m_hP11Session, hCert, CKA_HASH_OF_SUBJECT_PUBLIC_KEY);
    // 20 bytes is the length of a SHA-1 hash. Any other length, including an absent attribute,
    // goes straight to the search by CKA_ID.
    if (hash.size() == 20) {
        CK_ATTRIBUTE t[] = {{CKA_HASH_OF_SUBJECT_PUBLIC_KEY, hash.data(), 20}, {CKA_CLASS, &cls, sizeof cls}};
        if (CK_OBJECT_HANDLE h = FindFirst(m_pP11FunctionList, m_hP11Session, t, 2)) return h;
    }
    // Modules that keep no such hash on private keys: the key of the certificate's CKA_ID.
    std::vector<CK_BYTE> id = ReadAttribute(m_pP11FunctionList, m_hP11Session, hCert, CKA_ID);
    if (id.empty()) return 0;
    CK_ATTRIBUTE t[] = {{CKA_ID, id.data(), id.size()}, {CKA_CLASS, &cls, sizeof cls}};
    return FindFirst(m_pP11FunctionList, m_hP11Session, t, 2);
}

// Maps a key type to its generation mechanism, and a nonzero nMode is added as an offset: AES
// starts at 0x1080, so mode 1 gives 0x1081, CKM_AES_ECB. The answer 0 for an unknown type is also
// the value of CKM_RSA_PKCS_KEY_PAIR_GEN, so it cannot serve as an error sign.
CK_MECHANISM_TYPE CUSBKeyInterface::P11_Ckk_Ckm(CK_KEY_TYPE keyType, int nMode) {
    CK_MECHANISM_TYPE m = 0;
    switch (keyType) {
    case CKK_RSA: m = CKM_RSA_PKCS_KEY_PAIR_GEN; break;
    case CKK_DSA: m = CKM_DSA_KEY_PAIR_GEN; break;
    case CKK_DH: m = CKM_DH_PKCS_KEY_PAIR_GEN; break;
    case CKK_EC: m = CKM_EC_KEY_PAIR_GEN; break;
    case CKK_RC2: m = CKM_RC2_KEY_GEN; break;
    case CKK_RC4: m = CKM_RC4_KEY_GEN; break;
    case CKK_DES: m = CKM_DES_KEY_GEN; break;
    // Two-key DES has only its own generation mechanism; its modes are those of triple DES. Mode 1
    // therefore counts from CKM_DES3_KEY_GEN, 0x131, and gives 0x132, CKM_DES3_ECB.
    case CKK_DES2: return nMode == 0 ? CKM_DES2_KEY_GEN : CKM_DES3_KEY_GEN + static_cast<CK_MECHANISM_TYPE>(nMode);
    case CKK_DES3: m = CKM_DES3_KEY_GEN; break;
    case CKK_AES: m = CKM_AES_KEY_GEN; break;
    default: m = 0; break;
    }
    return nMode != 0 ? m + static_cast<CK_MECHANISM_TYPE>(nMode) : m;
}

// Draws the key bytes from the token's random generator and stores them with C_CreateObject, not
// with C_GenerateKey. The key type affects the log line only. On success the caller owns the
// handle and destroys it.
CK_RV CUSBKeyInterface::P11_GenerateKey(CK_KEY_TYPE keyType, int, CK_OBJECT_HANDLE_PTR phKey) {
    if (m_pP11FunctionList == nullptr || phKey == nullptr) return kFailed;
    // The mechanism only names the kind of key; the key itself is always 16 random bytes of AES.
    TLOG("P11_GenerateKey", "mechanism = 0x%lx", static_cast<unsigned long>(P11_Ckk_Ckm(keyType, 0)));
    CK_BYTE value[kAesKeyLen] = {};
    CK_RV rv = P11(C_GenerateRandom, m_hP11Session, value, static_cast<CK_ULONG>(sizeof value));
    if (rv != CKR_OK) return rv;
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    // The object is no token object, so it disappears with the session at the latest. It has to be
    // extractable, since C_WrapKey refuses other keys.
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // Not a private object: the envelope's session is not logged in, and modules that make secret
    // keys private by default refuse to create one without a login.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},      {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &no, sizeof no},         {CKA_PRIVATE, &no, sizeof no},
                        {CKA_ENCRYPT, &yes, sizeof yes},     {CKA_DECRYPT, &yes, sizeof yes},
                        {CKA_EXTRACTABLE, &yes, sizeof yes}, {CKA_VALUE, value, sizeof value}};
    rv = P11(C_CreateObject, m_hP11Session, t, static_cast<CK_ULONG>(sizeof t / sizeof t[0]), phKey);
    // Clears the local copy of the key whether or not the object was created. Unlike a plain
    // memset, this call is not optimised away.
    OPENSSL_cleanse(value, sizeof value);
    return rv;
}

// Encrypts in one step. The mechanism carries no parameter, which suits ECB but not a mode that
// needs an initial vector. pulOutLen holds the room in pOut on entry and the length written on
// return.
CK_RV CUSBKeyInterface::P11_Encrypt(CK_OBJECT_HANDLE hKey, CK_MECHANISM_TYPE mechanism, CK_BYTE_PTR pIn,
                                    CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) {
    if (m_pP11FunctionList == nullptr) return kFailed;
    CK_MECHANISM mech{mechanism, nullptr, 0};
    CK_RV rv = P11(C_EncryptInit, m_hP11Session, &mech, hKey);
    return rv == CKR_OK ? P11(C_Encrypt, m_hP11Session, pIn, ulInLen, pOut, pulOutLen) : rv;
}

// Mirrors P11_Encrypt, with the same double use of pulOutLen. No padding is removed for ECB, so
// the caller has to cut the result itself.
CK_RV CUSBKeyInterface::P11_Decrypt(CK_OBJECT_HANDLE hKey, CK_MECHANISM_TYPE mechanism, CK_BYTE_PTR pIn,
                                    CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) {
    if (m_pP11FunctionList == nullptr) return kFailed;
    CK_MECHANISM mech{mechanism, nullptr, 0};
    CK_RV rv = P11(C_DecryptInit, m_hP11Session, &mech, hKey);
    return rv == CKR_OK ? P11(C_Decrypt, m_hP11Session, pIn, ulInLen, pOut, pulOutLen) : rv;
}

// Undoes the C_WrapKey step of P11_Envelope and needs a logged-in session for the private key. The
// template names no key length, so it follows from the unwrapped bytes: 16 for envelopes made
// here.
CK_RV CUSBKeyInterface::P11_UnwrapKey(CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrapped, CK_ULONG ulWrappedLen,
                                      CK_OBJECT_HANDLE_PTR phKey) {
    if (m_pP11FunctionList == nullptr) return kFailed;
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    // The unwrapped key is a session object too; P11_DecData destroys it after use.
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},  {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &no, sizeof no},     {CKA_ENCRYPT, &yes, sizeof yes},
                        {CKA_DECRYPT, &yes, sizeof yes}, {CKA_EXTRACTABLE, &yes, sizeof yes}};
    return P11(C_UnwrapKey, m_hP11Session, &mech, hUnwrappingKey, pWrapped, ulWrappedLen, t,
               static_cast<CK_ULONG>(sizeof t / sizeof t[0]), phKey);
}

// Creates an RSA public key object from big-endian numbers and returns its handle, or 0 on
// failure. bToken decides whether it outlasts the session, bUsage whether it may wrap and encrypt;
// verifying is allowed in both cases. Being no private object, it needs no login.
CK_OBJECT_HANDLE CUSBKeyInterface::P11_ImportPublicKey(const char* pszLabel, CK_KEY_TYPE keyType,
                                                       CK_ATTRIBUTE_TYPE ulValueType, CK_BYTE_PTR pValue,
                                                       CK_ULONG ulValueLen, CK_BYTE_PTR pExponent,
                                                       CK_ULONG ulExponentLen, int bToken, int bUsage) {
    TLOG("P11_ImportPublicKey", "%s", "P11_ImportPublicKey");
    if (m_pP11FunctionList == nullptr || pszLabel == nullptr) return 0;
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BBOOL token = bToken ? CK_TRUE : CK_FALSE;
    CK_BBOOL usage = bUsage ? CK_TRUE : CK_FALSE;
    // Public key objects carry no CKA_DECRYPT or CKA_EXTRACTABLE in the standard, and modules
    // refuse the object when they are given; the public exponent is required.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &keyType, sizeof keyType},
                        {CKA_TOKEN, &token, sizeof token},
                        {CKA_PRIVATE, &no, sizeof no},
                        {CKA_VERIFY, &yes, sizeof yes},
                        {CKA_WRAP, &usage, sizeof usage},
                        {CKA_ENCRYPT, &usage, sizeof usage},
                        {CKA_LABEL, const_cast<char*>(pszLabel), strlen(pszLabel)},
                        {ulValueType, pValue, ulValueLen},
                        {CKA_PUBLIC_EXPONENT, pExponent, ulExponentLen}};
    CK_OBJECT_HANDLE h = 0;
    if (P11(C_CreateObject, m_hP11Session, t, static_cast<CK_ULONG>(sizeof t / sizeof t[0]), &h) != CKR_OK) return 0;
    return h;
}

// Signs the bytes as they are: CKM_RSA_PKCS adds padding but no hash, so the input can be at most
// 11 bytes shorter than the modulus, 245 bytes for a 2048-bit key. Callers with longer data must
// pass a digest.
int32_t CUSBKeyInterface::P11_SignData(const unsigned char* pszData, int32_t lDataLen, char* pszOut,
                                       int32_t* plOutLen) {
    TLOG("P11_SignData", "lDataLen = %d", lDataLen);
    if (pszData == nullptr || lDataLen <= 0) return -1;
    int32_t rv = P11_Login(1);
    TLOG("P11_SignData", "调用P11_Login返回值=%d", rv);
    if (rv != 0) return rv;
    // Depends on an earlier Login having set m_csCertSN. The certificate leads to its private key,
    // and if either is missing the session is closed and -1 returned.
    const CK_OBJECT_HANDLE cert = P11_FindCert(0, m_csCertSN.c_str(), static_cast<CK_ULONG>(m_csCertSN.size()));
    const CK_OBJECT_HANDLE key = P11_FindPrivByCert(cert);
    if (cert == 0 || key == 0) {
        P11_Logout();
        return -1;
    }
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    auto* data = const_cast<CK_BYTE_PTR>(pszData);
    CK_RV ck = P11(C_SignInit, m_hP11Session, &mech, key);
    CK_ULONG sigLen = 0;
    // Asking for the length with a null output does not end the signing operation, so the second
    // C_Sign can use the same C_SignInit.
    if (ck == CKR_OK) ck = P11(C_Sign, m_hP11Session, data, static_cast<CK_ULONG>(lDataLen), nullptr, &sigLen);
    std::vector<CK_BYTE> sig;
    if (ck == CKR_OK) {
        sig.assign(sigLen + 1, 0);
        ck = P11(C_Sign, m_hP11Session, data, static_cast<CK_ULONG>(lDataLen), sig.data(), &sigLen);
    }
    rv = static_cast<int32_t>(ck);
    // Only a finished signature is encoded, and its code replaces rv; the logout below runs in
    // both cases.
    if (rv == 0) rv = EncodeOut(sig.data(), sigLen, pszOut, plOutLen);
    P11_Logout();
    TLOG("P11_SignData", "P11_SignData返回值=%d", rv);
    return rv;
}

// Returns 0 when the signature fits and otherwise the module's code, for example
// CKR_SIGNATURE_INVALID, or -1. pszData must be exactly what P11_SignData received, since no hash
// is computed here either.
int32_t CUSBKeyInterface::P11_VerifySign(const unsigned char* pszData, int32_t lDataLen, const char* pszSign,
                                         const char* pszCertPem) {
    TLOG("P11_VerifySign", "lDataLen = %d", lDataLen);
    std::string modulus, exponent;
    if (pszData == nullptr || lDataLen <= 0 || pszSign == nullptr || !PemRsaKey(pszCertPem, modulus, exponent))
        return -1;
    // The signature area is sized from the text.
    std::vector<CK_BYTE> sig(strlen(pszSign) + 4, 0);
    long sigLen = 0;
    // Decoded before the login, so a malformed signature text returns without opening a session.
    int32_t rv = Base64Decode(pszSign, static_cast<long>(strlen(pszSign)), sig.data(), &sigLen);
    if (rv != 0) return rv;
    rv = P11_Login(0);
    TLOG("P11_VerifySign", "调用P11_Login返回值=%d", rv);
    if (rv == 0) {
        const CK_OBJECT_HANDLE key =
            P11_ImportPublicKey(kTempLabel, CKK_RSA, CKA_MODULUS, Bytes(modulus), modulus.size(), Bytes(exponent),
                                exponent.size(), 0, 1);
        // Stays the result if the key import fails, so that case cannot be mistaken for a valid
        // signature.
        CK_RV ck = kFailed;
        if (key != 0) {
            CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
            ck = P11(C_VerifyInit, m_hP11Session, &mech, key);
            if (ck == CKR_OK)
                ck = P11(C_Verify, m_hP11Session, const_cast<CK_BYTE_PTR>(pszData), static_cast<CK_ULONG>(lDataLen),
                         sig.data(), static_cast<CK_ULONG>(sigLen));
            // The temporary key is removed whatever the check answered, and before P11_Logout,
            // because destroying it needs the session.
            P11(C_DestroyObject, m_hP11Session, key);
        }
        rv = static_cast<int32_t>(ck);
    }
    P11_Logout();
    TLOG("P11_VerifySign", "P11_VerifySign返回值=%d", rv);
    return rv;
}

// Takes the recipient's key from the certificate and leaves the rest to P11_Envelope. A
// certificate without an RSA key of at most 2048 bits gives -1 before the token is touched.
int32_t CUSBKeyInterface::P11_EncData(const unsigned char* pszData, int32_t lDataLen, char* pszOut,
                                      int32_t* plOutLen, const char* pszCertPem) {
    TLOG("P11_EncData", "lDataLen = %d", lDataLen);
    if (pszData == nullptr || lDataLen <= 0 || plOutLen == nullptr || pszCertPem == nullptr) return -1;
    std::string modulus, exponent;
    if (!PemRsaKey(pszCertPem, modulus, exponent)) return -1;
    return P11_Envelope(pszData, lDataLen, pszOut, plOutLen, modulus, exponent, "P11_EncData");
}

// Does the same as P11_EncData for a recipient known only by the Base64 of the big-endian modulus.
int32_t CUSBKeyInterface::P11_EncDataByPubkey(const unsigned char* pszData, int32_t lDataLen, char* pszOut,
                                              int32_t* plOutLen, const char* pszModulus) {
    TLOG("P11_EncDataByPubkey", "lDataLen = %d", lDataLen);
    if (pszData == nullptr || lDataLen <= 0 || plOutLen == nullptr || pszModulus == nullptr) return -1;
    std::vector<CK_BYTE> area(strlen(pszModulus) + 4, 0);
    long len = 0;
    const int32_t rv = Base64Decode(pszModulus, static_cast<long>(strlen(pszModulus)), area.data(), &len);
    if (rv != 0) return rv;
    // Rejects an empty modulus and one above 1024 bytes, which is 8192 bits.
    if (len <= 0 || static_cast<size_t>(len) > kMaxModulusBytes) return -1;
    // A bare modulus carries no exponent: the one that RSA keys on tokens are made with (F4).
    const std::string modulus(reinterpret_cast<const char*>(area.data()), static_cast<size_t>(len));
    // The explicit length 3 is needed: the exponent 65537 has a zero byte in the middle, where a
    // plain C string would end.
    return P11_Envelope(pszData, lDataLen, pszOut, plOutLen, modulus, std::string("\x01\x00\x01", 3),
                        "P11_EncDataByPubkey");
}

// Builds the envelope from three parts: the wrapped AES key, the plain length as decimal text, and
// the ciphertext. P11_DecData reads them in the same order, so a change here must be made there as
// well.
int32_t CUSBKeyInterface::P11_Envelope(const unsigned char* pszData, int32_t lDataLen, char* pszOut,
                                       int32_t* plOutLen, const std::string& modulus, const std::string& exponent,
                                       const char* pszTag) {
    // Always 1 to 16 characters "0" of padding, 16 when the length is a multiple of 16 already.
    const size_t pad = 16 - static_cast<size_t>(lDataLen) % 16;
    const size_t paddedLen = static_cast<size_t>(lDataLen) + pad;
    std::vector<CK_BYTE> padded(paddedLen + 1, 0);
    memcpy(padded.data(), pszData, static_cast<size_t>(lDataLen));
    memset(padded.data() + lDataLen, '0', pad);
    char lenText[32];
    // The real length has to travel along, because padding made of "0" characters cannot be told
    // apart from data that ends in "0".
    snprintf(lenText, sizeof lenText, "%ld", static_cast<long>(lDataLen));

    int32_t rv = P11_Login(0);
    TLOG(pszTag, "调用P11_Login返回值=%d", rv);
    CK_OBJECT_HANDLE pub = 0, aes = 0;
    std::vector<CK_BYTE> wrapped(kWrapArea, 0), cipher(paddedLen + 128, 0);
    // Both lengths state the available room on entry and are replaced by the module with the
    // lengths written.
    CK_ULONG wrappedLen = kWrapCapacity, cipherLen = static_cast<CK_ULONG>(cipher.size());
    // From here each step runs only while rv is 0, without an early return, so the cleanup at the
    // end is reached after any failure.
    if (rv == 0) {
        pub = P11_ImportPublicKey(kTempLabel, CKK_RSA, CKA_MODULUS, Bytes(modulus), modulus.size(), Bytes(exponent),
                                  exponent.size(), 0, 1);
        if (pub == 0) rv = -1;
    }
    if (rv == 0) rv = static_cast<int32_t>(P11_GenerateKey(CKK_AES, 0, &aes));
    if (rv == 0) {
        CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
        // Wrapping happens inside the token under the temporary public key, which is why that key
        // was imported with its usage switched on.
        rv = static_cast<int32_t>(P11(C_WrapKey, m_hP11Session, &mech, pub, aes, wrapped.data(), &wrappedLen));
    }
    if (rv == 0)
        rv = static_cast<int32_t>(P11_Encrypt(aes, CKM_AES_ECB, padded.data(), static_cast<CK_ULONG>(paddedLen),
                                              cipher.data(), &cipherLen));
    TLOG(pszTag, "调用P11_Encrypt返回值=%d", rv);
    std::vector<BYTE> packed;
    if (rv == 0)
        rv = Pack(wrapped.data(), wrappedLen, reinterpret_cast<const BYTE*>(lenText), strlen(lenText), cipher.data(),
                  cipherLen, packed);
    if (rv == 0) rv = EncodeOut(packed.data(), packed.size(), pszOut, plOutLen);
    OPENSSL_cleanse(padded.data(), padded.size());
    // A nonzero handle means that the login succeeded, so the session is still open here. Both
    // objects go before P11_Logout closes it and clears the handle.
    if (aes != 0) P11(C_DestroyObject, m_hP11Session, aes);
    if (pub != 0) P11(C_DestroyObject, m_hP11Session, pub);
    P11_Logout();
    TLOG(pszTag, "返回值=%d", rv);
    return rv;
}

// Opens an envelope made by P11_Envelope with the private key of the logged-in certificate. The
// last argument is not used. The envelope is taken apart before the login, so a malformed one
// returns without asking for the token.
int32_t CUSBKeyInterface::P11_DecData(const char* pszEnvelope, int32_t lDataLen, unsigned char* pszOut,
                                      int32_t* plOutLen, const char*) {
    TLOG("P11_DecData", "lDataLen = %d", lDataLen);
    std::string sysKey, param, encData;
    int32_t rv = Unpack(pszEnvelope, lDataLen, sysKey, param, encData);
    if (rv != 0) return rv;
    rv = P11_Login(1);
    TLOG("P11_DecData", "调用P11_Login返回值=%d", rv);
    if (rv != 0) return rv;
    const CK_OBJECT_HANDLE cert = P11_FindCert(0, m_csCertSN.c_str(), static_cast<CK_ULONG>(m_csCertSN.size()));
    const CK_OBJECT_HANDLE key = P11_FindPrivByCert(cert);
    if (cert == 0 || key == 0) {
        P11_Logout();
        return -1;
    }
    CK_OBJECT_HANDLE aes = 0;
    rv = static_cast<int32_t>(P11_UnwrapKey(key, Bytes(sysKey), static_cast<CK_ULONG>(sysKey.size()), &aes));
    TLOG("P11_DecData", "调用P11_UnwrapKey返回值=%d", rv);
    // AES-ECB gives back as many bytes as it was fed, so the size of the ciphertext is enough; the
    // rest is spare room.
    std::vector<CK_BYTE> plain(encData.size() + 128, 0);
    CK_ULONG plainLen = static_cast<CK_ULONG>(plain.size());
    if (rv == 0)
        rv = static_cast<int32_t>(P11_Decrypt(aes, CKM_AES_ECB, Bytes(encData), static_cast<CK_ULONG>(encData.size()),
                                              plain.data(), &plainLen));
    TLOG("P11_DecData", "调用P11_Decrypt返回值=%d", rv);
    if (rv == 0) {
        // The length of part 2, at most what was decrypted: the "0" padding is dropped.
        const long n = strtol(param.substr(0, 127).c_str(), nullptr, 10);
        // With 32 bytes decrypted, the text "20" gives 20 bytes and "99" is held to 32. A negative
        // number gives 0, and so does text that is no number.
        const size_t len = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), plainLen);
        GiveOut(plain.data(), len, pszOut, plOutLen);
    }
    // The whole area is cleared, not just the part handed out, and also after a failed decryption.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (aes != 0) P11(C_DestroyObject, m_hP11Session, aes);
    P11_Logout();
    return rv;
}
