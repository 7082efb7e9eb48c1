// Code signatures of downloaded programs and controls: a detached PKCS#7 signature beside the
// file, verified with the platform's message functions against the installation's publisher.
// A signer other than the publisher itself must be signed by the publisher's key (a matching
// issuer name alone proves nothing) and be an end entity meant for code signing, as Authenticode
// asks of the certificates in a code-signing chain.
#include <wintrust.h>

#include <wincrypt.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vort/MachineRoot.h"

namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

bool ReadAll(const std::string& path, std::vector<BYTE>& out) {
    FILE* f = std::fopen(vort::MapPath(path).c_str(), "rb");
    if (f == nullptr) return false;
    out.clear();
    BYTE buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool SameCertificate(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::equal(a->pbCertEncoded, a->pbCertEncoded + a->cbCertEncoded, b->pbCertEncoded);
}

// An end entity (no CA by any sign OpenSSL knows) whose extended key usage names code signing.
bool IsCodeSigningLeaf(PCCERT_CONTEXT cert) {
    const unsigned char* p = cert->pbCertEncoded;
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded)),
                                                   X509_free);
    if (!x) return false;
    if (X509_check_ca(x.get()) != 0) return false;
    // Without the extension OpenSSL reports every usage; the extension itself is required.
    if ((X509_get_extension_flags(x.get()) & EXFLAG_XKUSAGE) == 0) return false;
    return (X509_get_extended_key_usage(x.get()) & XKU_CODE_SIGN) != 0;
}

LONG CheckSigner(PCCERT_CONTEXT signer, PCCERT_CONTEXT publisher) {
    if (publisher == nullptr) return CERT_E_UNTRUSTEDROOT;
    if (!SameCertificate(signer, publisher)) {
        if (!CertCompareCertificateName(kEnc, &signer->pCertInfo->Issuer, &publisher->pCertInfo->Subject))
            return CERT_E_UNTRUSTEDROOT;
        DWORD flags = CERT_STORE_SIGNATURE_FLAG;
        if (!CertVerifySubjectCertificateContext(signer, publisher, &flags) || flags != 0) return CERT_E_UNTRUSTEDROOT;
        if (!IsCodeSigningLeaf(signer)) return CERT_E_WRONG_USAGE;
    }
    if (CertVerifyTimeValidity(nullptr, signer->pCertInfo) != 0 ||
        CertVerifyTimeValidity(nullptr, publisher->pCertInfo) != 0)
        return CERT_E_EXPIRED;
    return 0;
}

}  // namespace

namespace vort {

PCCERT_CONTEXT ReadPublisherCertificate() {
    std::vector<BYTE> der;
    if (!ReadAll("data/publisher.cer", der) || der.empty()) return nullptr;
    return CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
}

LONG VerifyFileSignature(const char* path) {
    PCCERT_CONTEXT publisher = ReadPublisherCertificate();
    LONG result = VerifyFileSignature(path, publisher);
    if (publisher != nullptr) CertFreeCertificateContext(publisher);
    return result;
}

LONG VerifyFileSignature(const char* path, PCCERT_CONTEXT publisher) {
    if (path == nullptr || *path == 0) return TRUST_E_SUBJECT_NOT_TRUSTED;
    std::vector<BYTE> content, signature;
    if (!ReadAll(path, content)) return TRUST_E_SUBJECT_NOT_TRUSTED;
    if (!ReadAll(std::string(path) + ".p7s", signature) || signature.empty()) return TRUST_E_NOSIGNATURE;
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEnc, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    if (msg == nullptr) return TRUST_E_NOSIGNATURE;
    LONG result = TRUST_E_NOSIGNATURE;
    if (CryptMsgUpdate(msg, signature.data(), static_cast<DWORD>(signature.size()), TRUE) &&
        CryptMsgUpdate(msg, content.data(), static_cast<DWORD>(content.size()), TRUE)) {
        PCCERT_CONTEXT signer = nullptr;
        // The signer is looked up among the certificates the message carries.
        if (CryptMsgGetAndVerifySigner(msg, 0, nullptr, 0, &signer, nullptr) && signer != nullptr) {
            result = CheckSigner(signer, publisher);
            CertFreeCertificateContext(signer);
        } else {
            result = TRUST_E_BAD_DIGEST;
        }
    }
    CryptMsgClose(msg);
    return result;
}

}  // namespace vort

LONG WINAPI WinVerifyTrust(HWND, GUID* pgActionID, LPVOID pWVTData) {
    auto* data = static_cast<WINTRUST_DATA*>(pWVTData);
    if (pgActionID == nullptr || data == nullptr || data->dwUnionChoice != WTD_CHOICE_FILE || data->pFile == nullptr ||
        data->pFile->pcwszFilePath == nullptr)
        return TRUST_E_SUBJECT_NOT_TRUSTED;
    int n = WideCharToMultiByte(CP_ACP, 0, data->pFile->pcwszFilePath, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return TRUST_E_SUBJECT_NOT_TRUSTED;
    std::string path(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, data->pFile->pcwszFilePath, -1, path.data(), n, nullptr, nullptr);
    path.resize(static_cast<size_t>(n - 1));
    return vort::VerifyFileSignature(path.c_str());
}
