// CCryptMessage::SignMessage, time-stamp form: signs data with a time-stamp token already obtained
// for the same data. The token's genTime becomes the signing time (the one authenticated
// attribute) and the token itself the one unauthenticated attribute.
#include "cryptoClass/CryptMessage.h"

#include "cryptoClass/QV_ASN1.h"
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/TimeStamp.h"
#include "cryptoClass/TimeStampCode.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kOidTimeStampToken[] = "1.2.840.113549.1.9.16.2.14";

// Closes what the operation opened, keeping the last error of the failure.
struct Opened {
    HCRYPTMSG msg = nullptr;
    HCRYPTPROV prov = 0;
    bool releaseProv = false;
    ~Opened() {
        DWORD err = GetLastError();
        if (msg != nullptr) CryptMsgClose(msg);
        if (prov != 0 && releaseProv) CryptReleaseContext(prov, 0);
        SetLastError(err);
    }
};

}  // namespace

int CCryptMessage::SignMessage(unsigned char* data, unsigned long length, unsigned char* token,
                               unsigned long tokenLength, const CERT_CONTEXT* signer, int includeCert, char* hashOid,
                               char* innerOid, int detached) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (data == nullptr || length == 0 || length > 0xFFFFFFFFul) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    if (token == nullptr || tokenLength == 0 || tokenLength > 0xFFFFFFFFul) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    if (hashOid == nullptr || *hashOid == 0) return Fail(QVERR_PARAM, QVTXT_ALG_PARAM_EMPTY);
    if (signer == nullptr) return Fail(QVERR_PARAM, QVTXT_CERT_PARAM_EMPTY);

    // The token's signed content.
    std::vector<BYTE> content;
    {
        Opened o;
        o.msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
        if (o.msg == nullptr || !CryptMsgUpdate(o.msg, token, static_cast<DWORD>(tokenLength), TRUE))
            return PlatformFailure();
        DWORD n = 0;
        if (!CryptMsgGetParam(o.msg, CMSG_CONTENT_PARAM, 0, nullptr, &n)) return PlatformFailure();
        content.resize(n + 1);
        if (!CryptMsgGetParam(o.msg, CMSG_CONTENT_PARAM, 0, content.data(), &n)) return PlatformFailure();
        content.resize(n);
    }
    unsigned char* tst = content.data();
    std::uint32_t tstLen = static_cast<std::uint32_t>(content.size());
    if (tstLen >= 2 && tst[0] == 0x04) {  // an OCTET STRING around the TSTInfo
        CQV_ASN1Decode d;
        std::uint32_t total = d.getLength(tst, tstLen), head = d.getHeadLength(tst, tstLen);
        if (total != tstLen || head >= total) return Fail(TSPERR_ENCODE, TSPTXT_TST_DECODE);
        tst += head;
        tstLen = total - head;
    }
    CTSTInfo info;
    if (!info.Decode(tst, tstLen)) return Fail(TSPERR_ENCODE, TSPTXT_TST_DECODE);
    FILETIME genTime = info.m_tst.genTime;

    CMessageImprint imprint;
    char* tokenHashOid = nullptr;
    if (!imprint.Decode(info.m_tst.messageImprint, info.m_tst.messageImprintLen, &tokenHashOid, nullptr, nullptr))
        return Fail(imprint.getErrorCode(), TSPTXT_IMPRINT_PARAM);
    std::unique_ptr<char[]> oidHolder(tokenHashOid);
    if (!imprint.setMessage(data, static_cast<std::uint32_t>(length), tokenHashOid))
        return Fail(imprint.getErrorCode(), TSPTXT_IMPRINT_HASH);
    // The library writes imprints without algorithm parameters: a token whose imprint carries
    // them does not match.
    if (imprint.m_dwImprintLen != info.m_tst.messageImprintLen)
        return Fail(TSPERR_IMPRINT_MISMATCH, TSPTXT_IMPRINT_LENGTH);
    if (memcmp(imprint.m_pbImprint, info.m_tst.messageImprint, imprint.m_dwImprintLen) != 0)
        return Fail(TSPERR_IMPRINT_MISMATCH, TSPTXT_IMPRINT_BYTES);

    Free();
    Opened o;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(signer, 0, nullptr, &o.prov, &keySpec, &callerFree)) return PlatformFailure();
    o.releaseProv = callerFree != FALSE;
    const CCryptMessageSettings& settings = CryptMessageSettings();
    if (settings.pinOverload == CCryptMessageSettings::PIN_TIME_STAMP && !settings.defaultSignaturePin.empty()) {
        if (!CryptSetProvParam(o.prov, PP_SIGNATURE_PIN,
                               reinterpret_cast<const BYTE*>(settings.defaultSignaturePin.c_str()), 0))
            return PlatformFailure();
    }

    DWORD n = 0;
    if (!CryptEncodeObject(kEncoding, PKCS_UTC_TIME, &genTime, nullptr, &n)) return PlatformFailure();
    std::vector<BYTE> timeDer(n);
    if (!CryptEncodeObject(kEncoding, PKCS_UTC_TIME, &genTime, timeDer.data(), &n)) return PlatformFailure();
    CRYPT_ATTR_BLOB timeBlob{n, timeDer.data()};
    CRYPT_ATTRIBUTE timeAttr{const_cast<char*>(szOID_RSA_signingTime), 1, &timeBlob};
    CRYPT_ATTR_BLOB tokenBlob{static_cast<DWORD>(tokenLength), token};
    CRYPT_ATTRIBUTE tokenAttr{const_cast<char*>(kOidTimeStampToken), 1, &tokenBlob};

    CMSG_SIGNER_ENCODE_INFO signerInfo{};
    signerInfo.cbSize = sizeof signerInfo;
    signerInfo.pCertInfo = signer->pCertInfo;
    signerInfo.hCryptProv = o.prov;
    signerInfo.dwKeySpec = keySpec;
    signerInfo.HashAlgorithm.pszObjId = hashOid;
    signerInfo.cAuthAttr = 1;
    signerInfo.rgAuthAttr = &timeAttr;
    signerInfo.cUnauthAttr = 1;
    signerInfo.rgUnauthAttr = &tokenAttr;
    CERT_BLOB certBlob{signer->cbCertEncoded, signer->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO msgInfo{};
    msgInfo.cbSize = sizeof msgInfo;
    msgInfo.cSigners = 1;
    msgInfo.rgSigners = &signerInfo;
    if (includeCert) {
        msgInfo.cCertEncoded = 1;
        msgInfo.rgCertEncoded = &certBlob;
    }
    const DWORD flags = detached ? CMSG_DETACHED_FLAG : 0;
    LPSTR inner = innerOid != nullptr && *innerOid != 0 ? innerOid : nullptr;
    DWORD size = CryptMsgCalculateEncodedLength(kEncoding, flags, CMSG_SIGNED, &msgInfo, inner, static_cast<DWORD>(length));
    if (size == 0) return PlatformFailure();
    m_pbData = static_cast<unsigned char*>(std::malloc(size + 1));
    if (m_pbData == nullptr) return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
    o.msg = CryptMsgOpenToEncode(kEncoding, flags, CMSG_SIGNED, &msgInfo, inner, nullptr);
    if (o.msg == nullptr || !CryptMsgUpdate(o.msg, data, static_cast<DWORD>(length), TRUE) ||
        !CryptMsgGetParam(o.msg, CMSG_CONTENT_PARAM, 0, m_pbData, &size)) {
        PlatformFailure();
        Free();
        return 0;
    }
    m_dwDataLen = size;
    return 1;
}
