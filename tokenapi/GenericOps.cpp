// The generic members: signatures, verification, envelopes, hashes and the user PIN. A member
// given a certificate reads its signature algorithm and hands the work to the SM2 member (SKF
// driver) for SM2 certificates, and otherwise to the PKCS#11 member or, for signatures, to the
// RSA member of this file, which signs through CryptoAPI with the CSP of the authority's first
// signing certificate in "MY" (PKCS#7, MD5, data and certificate carried).
//
// Every argument is checked before any driver, module or provider is reached: a null or empty
// input, or a certificate, key or envelope text that is not Base64, gives -1 at once. Texts are
// decoded into areas sized from the text.
#include "tokenapi/CUSBKeyInterface.h"

#include "tokenapi/EnvelopeParts.h"
#include "tokenapi/P11Call.h"

#include "cryptoClass/CryptMessage.h"
#include "tokenapi/keyaccess/Base64.h"
#include "tokenapi/keyaccess/DebugLog.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define TLOG(tag, ...) CKeyDebugLog::WriteLog1(tag, __LINE__, __VA_ARGS__)

namespace {

constexpr const char* kSM2SignAlgo = "1.2.156.10197.1.501";
constexpr const char* kMd5Oid = "1.2.840.113549.2.5";

// A Base64 text as the library's encoder writes it, possibly broken into lines: only the
// alphabet, line ends and blanks, at most two "=" that close the last group, whole groups, at
// least one byte. The text ends at its length or at a zero byte. The decoder itself skips what
// is not in the alphabet, so a text of other characters would otherwise become other bytes.
bool IsBase64Text(const char* text, size_t length) {
    if (text == nullptr) return false;
    size_t symbols = 0, pads = 0;
    for (size_t i = 0; i < length && text[i] != 0; ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++pads;
            continue;
        }
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '/';
        if (!alphabet || pads != 0) return false;
        ++symbols;
    }
    return pads <= 2 && symbols >= 2 && (symbols + pads) % 4 == 0;
}

bool IsBase64Text(const char* text) { return text != nullptr && IsBase64Text(text, strlen(text)); }

// Bytes of a Base64 text in an area sized from the text; the decoder's code on failure.
int32_t DecodeText(const std::string& text, std::vector<unsigned char>& bytes) {
    bytes.assign(text.size() + 4, 0);
    long len = 0;
    const int32_t rv = Base64Decode(text.c_str(), static_cast<long>(text.size()), bytes.data(), &len);
    bytes.resize(rv == 0 ? static_cast<size_t>(len) : 0);
    return rv;
}

// A validity text "YYYY-MM-DD..." as the number YYYYMMDD; 0 for a text too short to hold a date.
long DateNumber(const std::string& text) {
    if (text.size() < 10) return 0;
    return atol(text.substr(0, 4).c_str()) * 10000 + atol(text.substr(5, 2).c_str()) * 100 +
           atol(text.substr(8, 2).c_str());
}

// Puts the default signature PIN setting where this library's signatures present it: the
// signing-time form of CCryptMessage::SignMessage. The PIN itself stays empty unless the program
// that loads the library sets it, and an empty PIN is never presented.
void UseLibraryMessageSettings() { CryptMessageSettings().pinOverload = CCryptMessageSettings::PIN_SIGNING_TIME; }

}  // namespace

// The side a certificate argument selects, and the certificate as PEM for the member of that
// side. With bWrapFirst the argument is taken as bare Base64 and wrapped into PEM before its
// header lines are removed again, so that PEM given to such a member is refused.
int32_t CUSBKeyInterface::CertSide(const char* pszTag, const char* pszCert, bool bWrapFirst, bool* pbSM2,
                                   std::string& csPem) {
    if (pszCert == nullptr || *pszCert == 0) return -1;
    std::string text = pszCert;
    if (bWrapFirst) FormatConversionFunction(pszCert, text);
    std::string base64;
    UnFormatCert(text, base64);
    if (!IsBase64Text(base64.c_str(), base64.size())) {
        TLOG(pszTag, "%s", "证书不是Base64编码");
        return -1;
    }
    std::vector<unsigned char> der;
    const int32_t rv = DecodeText(base64, der);
    if (rv != 0) return rv;
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (ctx == nullptr) return -1;
    const char* oid = ctx->pCertInfo->SignatureAlgorithm.pszObjId;
    *pbSM2 = oid != nullptr && strcmp(oid, kSM2SignAlgo) == 0;
    CertFreeCertificateContext(ctx);
    FormatConversionFunction(base64, csPem);
    return 0;
}

int32_t CUSBKeyInterface::EncData(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen,
                                  const char* pszCertPem, const char* pszKeyPem) {
    TLOG("EncData", "lDataLen=%d,pszCertPem=%s", lDataLen, pszCertPem ? pszCertPem : "");
    if (pszData == nullptr || lDataLen <= 0 || plOutLen == nullptr || !IsBase64Text(pszKeyPem)) return -1;
    bool sm2 = false;
    std::string pem;
    int32_t rv = CertSide("EncData", pszCertPem, false, &sm2, pem);
    if (rv != 0) return rv;
    rv = sm2 ? SM2_EncDataByPubkey(pszData, lDataLen, pszOut, plOutLen, pszKeyPem)
             : P11_EncDataByPubkey(pszData, lDataLen, pszOut, plOutLen, pszKeyPem);
    TLOG("EncData", "EncData返回值=%d", rv);
    return rv;
}

int32_t CUSBKeyInterface::EncData(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen,
                                  const char* pszCertPem) {
    TLOG("EncData", "lDataLen=%d,pszCertPem=%s", lDataLen, pszCertPem ? pszCertPem : "");
    if (pszData == nullptr || lDataLen <= 0 || plOutLen == nullptr) return -1;
    bool sm2 = false;
    std::string pem;
    const int32_t rv = CertSide("EncData", pszCertPem, true, &sm2, pem);
    if (rv != 0) return rv;
    return sm2 ? SM2_EncData(pszData, lDataLen, pszOut, plOutLen, pem.c_str())
               : P11_EncData(pszData, lDataLen, pszOut, plOutLen, pem.c_str());
}

int32_t CUSBKeyInterface::EncDataForSW(const unsigned char* pszData, int32_t lDataLen, char* pszOut,
                                       int32_t* plOutLen, const char* pszCertPem, const char* pszKeyPem) {
    TLOG("EncDataForSW", "lDataLen=%d,pszCertPem=%s", lDataLen, pszCertPem ? pszCertPem : "");
    if (pszData == nullptr || lDataLen <= 0 || plOutLen == nullptr || !IsBase64Text(pszKeyPem)) return -1;
    bool sm2 = false;
    std::string pem;
    int32_t rv = CertSide("EncDataForSW", pszCertPem, false, &sm2, pem);
    if (rv != 0) return rv;
    rv = sm2 ? SM2_EncDataForSW(pszData, lDataLen, pszOut, plOutLen, pszKeyPem)
             : P11_EncDataByPubkey(pszData, lDataLen, pszOut, plOutLen, pszKeyPem);
    // The marker of the side that made the envelope follows the text, only when there is one.
    if (rv == 0) {
        if (pszOut != nullptr) pszOut[*plOutLen] = sm2 ? 1 : 0;
        *plOutLen += 1;
    }
    return rv;
}

int32_t CUSBKeyInterface::EncDataForSM4(const unsigned char* pszData, int32_t lDataLen, char* pszOut,
                                        int32_t* plOutLen, const char* pszCertPem) {
    TLOG("EncDataForSM4", "lDataLen=%d,pszCertPem=%s", lDataLen, pszCertPem ? pszCertPem : "");
    if (pszData == nullptr || lDataLen <= 0 || plOutLen == nullptr) return -1;
    bool sm2 = false;
    std::string pem;
    const int32_t rv = CertSide("EncDataForSM4", pszCertPem, false, &sm2, pem);
    if (rv != 0) return rv;
    // Both sides read the certificate as PEM, whichever of the two forms the caller gave.
    return sm2 ? SM2_EncDataWithSM4(pszData, lDataLen, pszOut, plOutLen, pem.c_str())
               : P11_EncData(pszData, lDataLen, pszOut, plOutLen, pem.c_str());
}

int32_t CUSBKeyInterface::DecData(const char* pszData, int32_t lDataLen, unsigned char* pszOut, int32_t* plOutLen,
                                  const char* pszCertPem) {
    TLOG("DecData", "lDataLen=%d,pszCertPem=%s", lDataLen, pszCertPem ? pszCertPem : "");
    if (lDataLen <= 0 || plOutLen == nullptr || !IsBase64Text(pszData, static_cast<size_t>(lDataLen))) return -1;
    bool sm2 = false;
    std::string pem;
    int32_t rv = CertSide("DecData", pszCertPem, true, &sm2, pem);
    if (rv != 0) return rv;
    rv = sm2 ? SM2_DecData(pszData, lDataLen, pszOut, plOutLen, pem.c_str())
             : P11_DecData(pszData, lDataLen, pszOut, plOutLen, pem.c_str());
    TLOG("DecData", "DecData返回值=%d", rv);
    return rv;
}

int32_t CUSBKeyInterface::DecDataForSW(const char* pszData, int32_t lDataLen, unsigned char* pszOut,
                                       int32_t* plOutLen, const char* pszCertPem) {
    TLOG("DecDataForSW", "lDataLen=%d,pszCertPem=%s", lDataLen, pszCertPem ? pszCertPem : "");
    if (lDataLen <= 0 || plOutLen == nullptr || !IsBase64Text(pszData, static_cast<size_t>(lDataLen))) return -1;
    bool sm2 = false;
    std::string pem;
    const int32_t rv = CertSide("DecDataForSW", pszCertPem, false, &sm2, pem);
    if (rv != 0) return rv;
    return sm2 ? SM2_DecDataForSW(pszData, lDataLen, pszOut, plOutLen, pszCertPem)
               : P11_DecData(pszData, lDataLen, pszOut, plOutLen, pszCertPem);
}

int32_t CUSBKeyInterface::DecDataForSM4(const char* pszData, int32_t lDataLen, unsigned char* pszOut,
                                        int32_t* plOutLen, const char* pszCertPem) {
    TLOG("DecDataForSM4", "lDataLen=%d,pszCertPem=%s", lDataLen, pszCertPem ? pszCertPem : "");
    if (lDataLen <= 0 || plOutLen == nullptr || !IsBase64Text(pszData, static_cast<size_t>(lDataLen))) return -1;
    bool sm2 = false;
    std::string pem;
    int32_t rv = CertSide("DecDataForSM4", pszCertPem, false, &sm2, pem);
    if (rv != 0) return rv;
    rv = sm2 ? SM2_DecDataWithSM4(pszData, lDataLen, pszOut, plOutLen, pszCertPem)
             : P11_DecData(pszData, lDataLen, pszOut, plOutLen, pszCertPem);
    TLOG("DecDataForSM4", "DecDataForSM4返回值=%d", rv);
    return rv;
}

int32_t CUSBKeyInterface::SignData(const unsigned char* pszData, int32_t lDataLen, char* pszSign,
                                   int32_t* plSignLen, const char* pszCertPem) {
    TLOG("SignData", "lDataLen=%d,pszCertPem=%s", lDataLen, pszCertPem ? pszCertPem : "");
    // Only while the signing certificate held by the object is valid today (local date, bounds
    // included).
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const long today = now.wYear * 10000L + now.wMonth * 100L + now.wDay;
    if (today < DateNumber(m_SignCert[kBegin]) || today > DateNumber(m_SignCert[kEnd])) {
        TLOG("SignData", "today=%ld,begin=%s,end=%s", today, m_SignCert[kBegin].c_str(), m_SignCert[kEnd].c_str());
        return -1;
    }
    if (pszData == nullptr || lDataLen <= 0 || pszSign == nullptr || plSignLen == nullptr) return -1;
    bool sm2 = false;
    std::string pem;
    const int32_t rv = CertSide("SignData", pszCertPem, false, &sm2, pem);
    if (rv != 0) return rv;
    return sm2 ? SM2_SignData(pszData, lDataLen, pszSign, plSignLen) : RSA_SignData(pszData, lDataLen, pszSign, plSignLen);
}

int32_t CUSBKeyInterface::SignData(const unsigned char* pszData, int32_t lDataLen, char* pszSign,
                                   int32_t* plSignLen) {
    TLOG("SignData", "lDataLen=%d", lDataLen);
    if (pszData == nullptr || lDataLen <= 0 || plSignLen == nullptr) return -1;
    return m_nKeyType == CERT_TYPE_SM2 ? SM2_SignData(pszData, lDataLen, pszSign, plSignLen)
                                       : RSA_SignData(pszData, lDataLen, pszSign, plSignLen);
}

int32_t CUSBKeyInterface::VerifySign(const unsigned char* pszData, int32_t lDataLen, const char* pszSignPem,
                                     const char* pszCertPem) {
    TLOG("VerifySign", "lDataLen=%d,pszCertPem=%s", lDataLen, pszCertPem ? pszCertPem : "");
    if (pszData == nullptr || lDataLen <= 0 || !IsBase64Text(pszSignPem)) return -1;
    bool sm2 = false;
    std::string pem;
    int32_t rv = CertSide("VerifySign", pszCertPem, true, &sm2, pem);
    if (rv != 0) return rv;
    // An SM2 key is opened (without the PIN) once the arguments are known to be good.
    if (m_nKeyType == CERT_TYPE_SM2) {
        rv = SM2_Login(0);
        if (rv != 0) {
            SM2_Logout();
            return rv;
        }
    }
    if (sm2) {
        rv = SM2_VerifySign(pszData, lDataLen, pszSignPem, pem.c_str());
    } else {
        if (m_nKeyType == CERT_TYPE_SM2) SM2_Logout();
        rv = RSA_VerifySign(pszData, lDataLen, pszSignPem, pszCertPem);
    }
    TLOG("VerifySign", "VerifySign返回值=%d", rv);
    return rv;
}

int32_t CUSBKeyInterface::RSA_SignData(const unsigned char* pszData, int32_t lDataLen, char* pszSign,
                                       int32_t* plSignLen) {
    if (m_nSignCertCount == 0 || m_pSignCertContext[0] == nullptr) return USBKEY_NO_SIGN_CERT;
    UseLibraryMessageSettings();
    CCryptMessage message;
    if (message.SignMessage(const_cast<unsigned char*>(pszData), static_cast<unsigned long>(lDataLen),
                            m_pSignCertContext[0], 1, const_cast<char*>(kMd5Oid), nullptr, nullptr, 0) != 1) {
        TLOG("RSA_SignData", "SignMessage error=%lu,%s", message.getErrorCode(), message.getErrorMsg().c_str());
        return -1;
    }
    const std::vector<unsigned char> der(message.m_pbData, message.m_pbData + message.m_dwDataLen);
    const int32_t rv = EncodeOut(der.data(), der.size(), pszSign, plSignLen);
    if (rv == 0)
        TLOG("RSA_SignData", "signdata = %.*s len = %d", pszSign != nullptr ? static_cast<int>(*plSignLen) : 0,
             pszSign != nullptr ? pszSign : "", static_cast<int>(*plSignLen));
    return rv;
}

int32_t CUSBKeyInterface::RSA_VerifySign(const unsigned char* pszData, int32_t lDataLen, const char* pszSign,
                                         const char* pszCert) {
    if (m_nSignCertCount < 1) return USBKEY_NO_SIGN_CERT;
    if (pszData == nullptr || lDataLen <= 0 || pszSign == nullptr || pszCert == nullptr) return -1;
    std::string pem, base64;
    FormatConversionFunction(pszCert, pem);
    UnFormatCert(pem, base64);
    std::vector<unsigned char> der;
    int32_t rv = DecodeText(base64, der);
    if (rv != 0) return rv;
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (ctx == nullptr) return -1;
    std::vector<unsigned char> signature;
    rv = DecodeText(pszSign, signature);
    if (rv == 0) {
        CCryptMessage message;
        const bool verified =
            message.VerifySignedMessage(signature.data(), static_cast<unsigned long>(signature.size()), ctx, nullptr) == 1;
        // The signature must carry exactly the data given.
        rv = verified && message.m_dwDataLen == static_cast<uint32_t>(lDataLen) &&
                     memcmp(message.m_pbData, pszData, static_cast<size_t>(lDataLen)) == 0
                 ? 0
                 : -1;
        if (!verified) TLOG("RSA_VerifySign", "VerifySignedMessage error=%lu", message.getErrorCode());
    }
    CertFreeCertificateContext(ctx);
    return rv;
}

int32_t CUSBKeyInterface::GenHash(const char* pszSrc, int32_t lSrcLen, int32_t nAlgo, char* pszOut,
                                  int32_t* plOutLen) {
    TLOG("GenHash", "pszSrc=%.*s,lSrcLen=%d,nAlgo=%d", pszSrc != nullptr && lSrcLen > 0 ? static_cast<int>(lSrcLen) : 0,
         pszSrc != nullptr ? pszSrc : "", lSrcLen, nAlgo);
    if (pszSrc == nullptr || lSrcLen < 1 || plOutLen == nullptr) return -1;
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    int32_t rv = 0;
    std::vector<BYTE> value;
    DWORD size = 0, sizeLen = sizeof size;
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
        !CryptCreateHash(prov, static_cast<ALG_ID>(nAlgo), 0, 0, &hash) ||
        !CryptHashData(hash, reinterpret_cast<const BYTE*>(pszSrc), static_cast<DWORD>(lSrcLen), 0) ||
        !CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &sizeLen, 0)) {
        rv = static_cast<int32_t>(GetLastError());
    } else {
        value.assign(size, 0);
        if (!CryptGetHashParam(hash, HP_HASHVAL, value.data(), &size, 0)) rv = static_cast<int32_t>(GetLastError());
    }
    if (rv == 0) {
        long n = 0;
        rv = Base64Encode(value.data(), static_cast<long>(size), pszOut, &n);
        if (rv == 0) *plOutLen = static_cast<int32_t>(n);
    }
    if (hash != 0) CryptDestroyHash(hash);
    if (prov != 0) CryptReleaseContext(prov, 0);
    return rv;
}

// The text given is tried on the token; it becomes the object's PIN only when the token takes it,
// and a refused text leaves the PIN held before in place.
int32_t CUSBKeyInterface::VerifyUserPin(const char* pszPin) {
    TLOG("VerifyUserPin", "%s", "VerifyUserPin");
    if (pszPin == nullptr || *pszPin == 0) return -1;
    CDebugLogSecret given(pszPin);
    std::string held = m_csPin;
    CDebugLogSecret kept(held.c_str());
    m_csPin = pszPin;
    const int32_t rv = P11_Login(1);
    TLOG("VerifyUserPin", "P11_Login返回值=%d", rv);
    P11_Logout();
    if (rv != 0) {
        GMKeyWipe(m_csPin);
        m_csPin = held;
    }
    GMKeyWipe(held);
    return rv;
}

int32_t CUSBKeyInterface::ModifyUserPin(const char* pszOldPin, const char* pszNewPin) {
    TLOG("ModifyUserPin", "%s", "ModifyUserPin");
    if (pszOldPin == nullptr || *pszOldPin == 0 || pszNewPin == nullptr || *pszNewPin == 0) return -1;
    CDebugLogSecret oldPin(pszOldPin), newPin(pszNewPin);
    int32_t rv = P11_Login(1);
    TLOG("ModifyUserPin", "P11_Login返回值=%d", rv);
    if (rv != 0) {
        P11_Logout();
        return rv;
    }
    const CK_RV ck = P11(C_SetPIN, m_hP11Session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pszOldPin)),
                         static_cast<CK_ULONG>(strlen(pszOldPin)),
                         reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pszNewPin)),
                         static_cast<CK_ULONG>(strlen(pszNewPin)));
    P11_Logout();
    // The token now answers to the new PIN only: the object's PIN follows it.
    if (ck == CKR_OK) {
        GMKeyWipe(m_csPin);
        m_csPin = pszNewPin;
    }
    rv = static_cast<int32_t>(ck);
    TLOG("ModifyUserPin", "C_SetPIN返回值=%d", rv);
    return rv;
}

int32_t CUSBKeyInterface::LoginTest(const char* pszPin) { return VerifyUserPin(pszPin); }

int32_t CUSBKeyInterface::ValidityTime(const char*) { return 0; }

int32_t CUSBKeyInterface::VerifyRemote(const char*, int32_t) { return 0; }
