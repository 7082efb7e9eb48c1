// VuruR's enrolment on the key: a PKCS#10 request for a new signature key pair in the key's
// container, and the issued certificate stored with that key. Both go through CryptoAPI on the
// key maker's CSP and the container "USBKey-ContainerName".
#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VuruR.h"
#include "vort/com/TypeInfo.h"
#include "wincrypt.h"

using namespace vort::com;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The request in progress and the last result, module-wide: one request at a time per process.
std::u16string g_subject;
std::string g_result;

// The text in the system code page; false when a character has no counterpart there.
bool ToAnsi(const char16_t* text, size_t length, std::string& out) {
    out.clear();
    if (length == 0) return true;
    BOOL usedDefault = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0, nullptr, &usedDefault);
    if (n <= 0 || usedDefault) return false;
    out.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), out.data(), n, nullptr, &usedDefault);
    return !usedDefault;
}

class Container {
public:
    // Opens the key's container: machine key set first, then (when asked) a new one.
    bool Open(bool mayCreate) {
        if (CryptAcquireContextA(&prov_, isoupdate::kContainerName, isoupdate::kProviderName, PROV_RSA_FULL,
                                 CRYPT_MACHINE_KEYSET))
            return true;
        prov_ = 0;
        if (mayCreate &&
            CryptAcquireContextA(&prov_, isoupdate::kContainerName, isoupdate::kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET))
            return true;
        prov_ = 0;
        return false;
    }
    ~Container() {
        if (key_ != 0) CryptDestroyKey(key_);
        if (prov_ != 0) CryptReleaseContext(prov_, 0);
    }
    HCRYPTPROV prov_ = 0;
    HCRYPTKEY key_ = 0;
};

// The public-key information of the container's signature key.
bool SignaturePublicKey(HCRYPTPROV prov, std::vector<BYTE>& info) {
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(prov, AT_SIGNATURE, kEncoding, nullptr, &size) || size == 0) return false;
    info.resize(size);
    return CryptExportPublicKeyInfo(prov, AT_SIGNATURE, kEncoding, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data()), &size);
}

// Makes the request; its Base64 lines, or "111".
std::string MakeRequest(Container& c, const std::u16string& subject) {
    // The key pair cannot be exported: it stays on the key.
    if (!CryptGenKey(c.prov_, AT_SIGNATURE, 0, &c.key_)) return "111";
    CryptDestroyKey(c.key_);
    c.key_ = 0;
    if (!CryptGetUserKey(c.prov_, AT_SIGNATURE, &c.key_)) return "111";
    DWORD blobSize = 0;
    if (!CryptExportKey(c.key_, 0, PUBLICKEYBLOB, 0, nullptr, &blobSize) || blobSize == 0) return "111";
    std::vector<BYTE> blob(blobSize);
    if (!CryptExportKey(c.key_, 0, PUBLICKEYBLOB, 0, blob.data(), &blobSize)) return "111";

    DWORD nameSize = 0;
    const DWORD nameType = CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    const auto* x500 = reinterpret_cast<LPCWSTR>(subject.c_str());
    if (!CertStrToNameW(kEncoding, x500, nameType, nullptr, nullptr, &nameSize, nullptr) || nameSize == 0) return "111";
    std::vector<BYTE> name(nameSize);
    if (!CertStrToNameW(kEncoding, x500, nameType, nullptr, name.data(), &nameSize, nullptr)) return "111";

    std::vector<BYTE> info;
    if (!SignaturePublicKey(c.prov_, info)) return "111";

    CERT_REQUEST_INFO request{};
    request.dwVersion = CERT_REQUEST_V1;
    request.Subject.cbData = nameSize;
    request.Subject.pbData = name.data();
    request.SubjectPublicKeyInfo = *reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data());
    CRYPT_ALGORITHM_IDENTIFIER algorithm{};
    algorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_SHA1RSA);
    DWORD derSize = 0;
    if (!CryptSignAndEncodeCertificate(c.prov_, AT_SIGNATURE, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &request,
                                       &algorithm, nullptr, nullptr, &derSize) ||
        derSize == 0)
        return "111";
    std::vector<BYTE> der(derSize);
    if (!CryptSignAndEncodeCertificate(c.prov_, AT_SIGNATURE, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &request,
                                       &algorithm, nullptr, der.data(), &derSize))
        return "111";

    DWORD textSize = 0;
    if (!CryptBinaryToStringA(der.data(), derSize, CRYPT_STRING_BASE64REQUESTHEADER, nullptr, &textSize)) return "111";
    std::string text(textSize, '\0');
    if (!CryptBinaryToStringA(der.data(), derSize, CRYPT_STRING_BASE64REQUESTHEADER, text.data(), &textSize)) return "111";
    text.resize(std::strlen(text.c_str()));
    // The Base64 lines between the markers, each ended by CR LF.
    static const std::string begin = "-----BEGIN NEW CERTIFICATE REQUEST-----\r\n";
    static const std::string end = "-----END NEW CERTIFICATE REQUEST-----";
    const size_t b = text.find(begin);
    const size_t e = b == std::string::npos ? std::string::npos : text.find(end, b + begin.size());
    if (b != std::string::npos && e != std::string::npos) text = text.substr(b + begin.size(), e - b - begin.size());
    return text;
}

void* RequestWorker(void*) {
    Container c;
    if (!c.Open(true)) {
        g_result = "106";
    } else {
        g_result = MakeRequest(c, g_subject);
    }
    g_subject.clear();
    return nullptr;
}

int Sextet(char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

}  // namespace

bool isoupdate::DecodeBase64(const std::string& text, std::string& out) {
    out.clear();
    std::string chars;
    for (char ch : text)
        if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') chars.push_back(ch);
    if (chars.size() % 4 != 0) return false;
    for (size_t i = 0; i < chars.size(); i += 4) {
        const bool last = i + 4 == chars.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char ch = chars[i + k];
            if (ch == '=') {
                // Padding only at the end of the last group: "xx==" or "xxx=".
                if (!last || k < 2) return false;
                ++pad;
                v[k] = 0;
                continue;
            }
            if (pad != 0 || (v[k] = Sextet(ch)) < 0) return false;
        }
        const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>(bits >> 16));
        if (pad < 2) out.push_back(static_cast<char>(bits >> 8));
        if (pad < 1) out.push_back(static_cast<char>(bits));
    }
    return true;
}

// Whether the key's container exists and holds a signature key.
static bool HoldsSignatureKey() {
    Container c;
    return c.Open(false) && CryptGetUserKey(c.prov_, AT_SIGNATURE, &c.key_);
}

HRESULT CVuruR::CreatePKCS10X(BSTR szSN, BSTR* szPKCSData) {
    if (szPKCSData == nullptr) return E_POINTER;
    const size_t length = szSN != nullptr ? SysStringLen(szSN) : 0;
    std::string ansi;
    if (length == 0 || !ToAnsi(szSN, length, ansi)) {
        g_result = "116";
    } else if (!m_ownKey && HoldsSignatureKey() &&
               !m_consent.Allowed(isoupdate::kConsentObject,
                                  std::string("替换密钥容器“") + isoupdate::kContainerName + "”中已有的签名密钥")) {
        // The key the installed certificate belongs to stays; the refusal is the empty text (the
        // object keeps no error code).
        *szPKCSData = SysAllocString(u"");
        return *szPKCSData != nullptr ? S_OK : E_OUTOFMEMORY;
    } else {
        g_subject.assign(szSN, length);
        pthread_t worker;
        if (pthread_create(&worker, nullptr, &RequestWorker, nullptr) == 0)
            pthread_join(worker, nullptr);
        else
            g_result = "111";
        m_ownKey = g_result.size() > 3;  // a request, not one of the failure numbers
    }
    BSTR b = BstrFromAnsi(g_result.c_str());
    *szPKCSData = b != nullptr ? b : SysAllocString(u"");
    return S_OK;
}

HRESULT CVuruR::CreateVuruR(BSTR szCert, INT* nRet) {
    if (nRet == nullptr) return E_POINTER;
    const size_t length = szCert != nullptr ? SysStringLen(szCert) : 0;
    std::string ansi;
    if (!ToAnsi(szCert, length, ansi)) {
        *nRet = -3;
        return S_OK;
    }
    if (ansi.find_first_not_of(" \t\r\n") == std::string::npos) {
        *nRet = -4;
        return S_OK;
    }
    Container c;
    if (!c.Open(false)) {
        *nRet = -5;
        return S_OK;
    }
    *nRet = 0;
    std::string der;
    if (!isoupdate::DecodeBase64(ansi, der) || der.empty()) return S_OK;
    // Stored only when it certifies the container's own signature key.
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(kEncoding, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    if (cert == nullptr) return S_OK;
    std::vector<BYTE> info;
    bool same = false;
    if (SignaturePublicKey(c.prov_, info)) {
        const CERT_PUBLIC_KEY_INFO& mine = *reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data());
        const CERT_PUBLIC_KEY_INFO& theirs = cert->pCertInfo->SubjectPublicKeyInfo;
        same = mine.PublicKey.cbData == theirs.PublicKey.cbData &&
               std::memcmp(mine.PublicKey.pbData, theirs.PublicKey.pbData, mine.PublicKey.cbData) == 0;
    }
    CertFreeCertificateContext(cert);
    if (!same) return S_OK;
    if (!CryptGetUserKey(c.prov_, AT_SIGNATURE, &c.key_)) return S_OK;
    if (CryptSetKeyParam(c.key_, KP_CERTIFICATE, reinterpret_cast<const BYTE*>(der.data()), 0)) *nRet = 1;
    return S_OK;
}
