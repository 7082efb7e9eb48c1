// The simplified signed-message calls, built over the CryptMsg* signed-data code of MsgSigned.cpp.
#include <vector>

#include "windows.h"
#include "wincrypt.h"

namespace {

// Records the error code and gives back FALSE, so that a failing path can end in one return
// statement. An HRESULT such as E_INVALIDARG is stored with its bits unchanged.
BOOL Fail(HRESULT err) {
    SetLastError(static_cast<DWORD>(err));
    return FALSE;
}

// Closes the message handle when the scope ends, on every return path. A null handle is allowed,
// so the result of an open call can be stored before it is tested.
struct MsgCloser {
    HCRYPTMSG msg;
    ~MsgCloser() {
        if (msg) CryptMsgClose(msg);
    }
};

}  // namespace

BOOL WINAPI CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature, DWORD cToBeSigned,
                             const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[], BYTE* pbSignedBlob,
                             DWORD* pcbSignedBlob) {
    // The two arrays may be null only when cToBeSigned is 0. pbSignedBlob is not tested here
    // because it goes straight to CryptMsgGetParam, where null asks for the size alone.
    if (pSignPara == nullptr || pSignPara->cbSize < sizeof(CRYPT_SIGN_MESSAGE_PARA) || pcbSignedBlob == nullptr ||
        (cToBeSigned != 0 && (rgpbToBeSigned == nullptr || rgcbToBeSigned == nullptr)))
        return Fail(E_INVALIDARG);
    std::vector<CMSG_SIGNER_ENCODE_INFO> signers;
    HCRYPTPROV prov = 0;
    BOOL freeProv = FALSE;
    // Without a signing certificate the signer list stays empty and the message carries only the
    // certificates and CRLs.
    if (pSignPara->pSigningCert != nullptr) {
        DWORD keySpec = 0;
        // freeProv tells whether the handle in prov belongs to this call and has to be released at
        // the end.
        if (!CryptAcquireCertificatePrivateKey(pSignPara->pSigningCert, 0, nullptr, &prov, &keySpec, &freeProv))
            return FALSE;
        CMSG_SIGNER_ENCODE_INFO s{};
        s.cbSize = sizeof s;
        s.pCertInfo = pSignPara->pSigningCert->pCertInfo;
        s.hCryptProv = prov;
        s.dwKeySpec = keySpec;
        s.HashAlgorithm = pSignPara->HashAlgorithm;
        s.pvHashAuxInfo = pSignPara->pvHashAuxInfo;
        s.cAuthAttr = pSignPara->cAuthAttr;
        s.rgAuthAttr = pSignPara->rgAuthAttr;
        s.cUnauthAttr = pSignPara->cUnauthAttr;
        s.rgUnauthAttr = pSignPara->rgUnauthAttr;
        signers.push_back(s);
    }
    // These blobs point into the caller's certificate contexts, as the CRL blobs below do, and the
    // vectors must stay alive and unchanged while info refers to them.
    std::vector<CERT_BLOB> certs;
    for (DWORD i = 0; i < pSignPara->cMsgCert; ++i)
        certs.push_back({pSignPara->rgpMsgCert[i]->cbCertEncoded, pSignPara->rgpMsgCert[i]->pbCertEncoded});
    std::vector<CRL_BLOB> crls;
    for (DWORD i = 0; i < pSignPara->cMsgCrl; ++i)
        crls.push_back({pSignPara->rgpMsgCrl[i]->cbCrlEncoded, pSignPara->rgpMsgCrl[i]->pbCrlEncoded});
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = static_cast<DWORD>(signers.size());
    info.rgSigners = signers.empty() ? nullptr : signers.data();
    info.cCertEncoded = static_cast<DWORD>(certs.size());
    info.rgCertEncoded = certs.empty() ? nullptr : certs.data();
    info.cCrlEncoded = static_cast<DWORD>(crls.size());
    info.rgCrlEncoded = crls.empty() ? nullptr : crls.data();

    BOOL ok = FALSE;
    {
        // The inner scope closes the message before the provider handle that its signer uses is
        // released below.
        MsgCloser m{CryptMsgOpenToEncode(pSignPara->dwMsgEncodingType, fDetachedSignature ? CMSG_DETACHED_FLAG : 0,
                                         CMSG_SIGNED, &info, nullptr, nullptr)};
        ok = m.msg != nullptr;
        // Only the last piece is marked final: with three pieces, i = 2 gives i + 1 == 3. The
        // first failure stops the loop through ok.
        for (DWORD i = 0; ok && i < cToBeSigned; ++i)
            ok = CryptMsgUpdate(m.msg, rgpbToBeSigned[i], rgcbToBeSigned[i], i + 1 == cToBeSigned);
        // With no pieces the loop never runs, so an empty final update is needed to finish the
        // message.
        if (ok && cToBeSigned == 0) ok = CryptMsgUpdate(m.msg, nullptr, 0, TRUE);
        if (ok) ok = CryptMsgGetParam(m.msg, CMSG_CONTENT_PARAM, 0, pbSignedBlob, pcbSignedBlob);
    }
    // The release may change the last error, so the value the caller should see is saved around
    // it.
    if (freeProv) {
        DWORD err = GetLastError();
        CryptReleaseContext(prov, 0);
        SetLastError(err);
    }
    return ok;
}

BOOL WINAPI CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                        const BYTE* pbSignedBlob, DWORD cbSignedBlob, BYTE* pbDecoded,
                                        DWORD* pcbDecoded, PCCERT_CONTEXT* ppSignerCert) {
    // Cleared before any check, so that the caller finds null here after every failure.
    if (ppSignerCert != nullptr) *ppSignerCert = nullptr;
    // A caller's own certificate lookup callback is refused, since the signer is looked up below
    // without it.
    if (pVerifyPara == nullptr || pVerifyPara->cbSize < sizeof(CRYPT_VERIFY_MESSAGE_PARA) || pbSignedBlob == nullptr ||
        cbSignedBlob == 0 || pVerifyPara->pfnGetSignerCertificate != nullptr)
        return Fail(E_INVALIDARG);
    MsgCloser m{CryptMsgOpenToDecode(pVerifyPara->dwMsgAndCertEncodingType, 0, 0, pVerifyPara->hCryptProv, nullptr,
                                     nullptr)};
    if (m.msg == nullptr || !CryptMsgUpdate(m.msg, pbSignedBlob, cbSignedBlob, TRUE)) return FALSE;
    DWORD type = 0, size = sizeof type;
    if (!CryptMsgGetParam(m.msg, CMSG_TYPE_PARAM, 0, &type, &size)) return FALSE;
    // The message was opened with type 0, which leaves the type to be read from the blob, so it
    // has to be checked once the blob is decoded.
    if (type != CMSG_SIGNED) return Fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
    DWORD count = 0;
    size = sizeof count;
    if (!CryptMsgGetParam(m.msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size)) return FALSE;
    // Signer indexes start at 0: a message with two signers accepts 0 and 1.
    if (dwSignerIndex >= count) return Fail(CRYPT_E_NO_SIGNER);

    PCCERT_CONTEXT signer = nullptr;
    DWORD index = dwSignerIndex;
    // The flag makes index an input that selects the signer. No extra stores are given, so the
    // certificate has to come from the message itself. The signature is checked before any content
    // is handed out.
    if (!CryptMsgGetAndVerifySigner(m.msg, 0, nullptr, CMSG_USE_SIGNER_INDEX_FLAG, &signer, &index)) return FALSE;
    // A null pcbDecoded means that the caller wants only the check. If copying the content fails,
    // the error is saved before the certificate is freed, and *ppSignerCert stays null.
    if (pcbDecoded != nullptr && !CryptMsgGetParam(m.msg, CMSG_CONTENT_PARAM, 0, pbDecoded, pcbDecoded)) {
        DWORD err = GetLastError();
        CertFreeCertificateContext(signer);
        return Fail(static_cast<HRESULT>(err));
    }
    // The certificate reference passes to the caller, who must free it; without a place to put it,
    // it is freed here.
    if (ppSignerCert != nullptr)
        *ppSignerCert = signer;
    else
        CertFreeCertificateContext(signer);
    return TRUE;
}
