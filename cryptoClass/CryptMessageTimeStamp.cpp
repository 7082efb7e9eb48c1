// CCryptMessage::SignMessage, time-stamp form: signs data with a time-stamp token already obtained
// for the same data. The token's genTime becomes the signing time (the one authenticated
// attribute) and the token itself the one unauthenticated attribute.
#include "cryptoClass/CryptMessage.h"

#include "cryptoClass/QV_ASN1.h"
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/TimeStamp.h"
#include "cryptoClass/TimeStampCode.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kOidTimeStampToken[] = "1.2.840.113549.1.9.16.2.14";

// Closes the token's message, keeping the last error of the failure.
struct Opened {
    HCRYPTMSG msg = nullptr;
    ~Opened() {
        DWORD err = GetLastError();
        if (msg != nullptr) CryptMsgClose(msg);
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

    CRYPT_ATTR_BLOB tokenBlob{static_cast<DWORD>(tokenLength), token};
    CRYPT_ATTRIBUTE tokenAttr{const_cast<char*>(kOidTimeStampToken), 1, &tokenBlob};
    return EncodeSignedMessage(data, length, signer, includeCert, hashOid, innerOid, &genTime, &tokenAttr, 1, detached,
                               CCryptMessageSettings::PIN_TIME_STAMP);
}
