// RFC 3161 time stamps over HTTP: CTSPRequest hashes data into a message imprint, encodes a
// TimeStampReq, posts it to a time-stamp authority and keeps the reply; CTSPResponse decodes a
// TimeStampResp, verifies the token's signature, its signer's validity and chain and its match
// with the request, and exposes the TSTInfo, the token and the authority's certificate. Both can
// also serve the authority's side (decode a request, sign a response).
#pragma once

#include "cryptoClass/TimeStamp.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <vector>

struct _TimeStampReq {
    std::uint32_t version;
    std::uint32_t messageImprintLen;
    unsigned char* messageImprint;  // whole DER MessageImprint
    char* policy;                   // never encoded
    std::uint32_t nonceLen;
    unsigned char* nonce;           // never encoded
    int certReq;
    std::uint32_t extensions[2];    // never used
};

struct _TimeStampStatusInfo {
    std::uint32_t status;
    char* freeText;
    std::uint32_t failureInfo;
};

struct _TSPResponse {
    _TimeStampStatusInfo statusInfo;
    _TSTInfo tstInfo;
};

class CTSPRequest {
public:
    CTSPRequest();
    explicit CTSPRequest(_TimeStampReq req);
    CTSPRequest(unsigned char* der, std::uint32_t length);
    CTSPRequest(const CTSPRequest& other);
    CTSPRequest& operator=(const CTSPRequest& other);
    virtual ~CTSPRequest();

    void Free();
    unsigned long getErrorCode() { return m_dwErrorCode; }
    int getDecodeFlag() { return m_nDecodeFlag; }

    void setVersion(std::uint32_t v) { m_req.version = v; }
    std::uint32_t getVersion() { return m_req.version; }
    void setMessageImprint(unsigned char* p, std::uint32_t n) {
        m_req.messageImprint = p;
        m_req.messageImprintLen = n;
    }
    unsigned char* getMessageImprint(std::uint32_t* n) {
        if (n) *n = m_req.messageImprintLen;
        return m_req.messageImprint;
    }
    void setPolicy(char* p) { m_req.policy = p; }
    char* getPolicy() { return m_req.policy; }
    void setNonce(unsigned char* p, std::uint32_t n) {
        m_req.nonce = p;
        m_req.nonceLen = n;
    }
    unsigned char* getNonce(std::uint32_t* n) {
        if (n) *n = m_req.nonceLen;
        return m_req.nonce;
    }
    void setCertReq(int v) { m_req.certReq = v; }
    int getCertReq() { return m_req.certReq; }
    int AddExtension() { return 1; }

    // Imprint := wrapped hash of the data, kept in the object's imprint buffer.
    int setMessage(unsigned char* data, std::uint32_t length, char* hashOid);
    // SEQUENCE { INTEGER version, MessageImprint, BOOLEAN certReq }.
    int Encode();
    // Reads a TimeStampReq (the authority's side).
    int Decode(unsigned char* der, std::uint32_t length);
    // Posts the encoded request to the URL (http or https) with the given verb and keeps the
    // reply in m_pbResponse / m_dwResponseLen.
    int SendRequest(char* url, char* verb);

    _TimeStampReq m_req;
    std::uint32_t m_dwEncodedLen;
    unsigned char* m_pbEncoded;
    unsigned char* m_pbResponse;
    std::uint32_t m_dwResponseLen;
    std::uint32_t m_dwErrorCode;
    char m_szContentType[256];
    unsigned char* m_pbUnusedCopy;
    unsigned char* m_pbNonceCopy;
    char* m_pszPolicyCopy;
    unsigned char* m_pbImprintCopy;
    unsigned char m_bImprint[128];
    int m_nDecodeFlag;

private:
    int CheckResponseConsistency();
    int VerifyResponseContentType();
    void FreeResponse();
    void CopyFrom(const CTSPRequest& other);
};

class CTSPResponse {
public:
    CTSPResponse();
    explicit CTSPResponse(_TSPResponse resp);
    // The arguments are not used: the object starts empty.
    CTSPResponse(unsigned char* der, std::uint32_t length, _TimeStampReq req, const CERT_CONTEXT* tsaCert);
    CTSPResponse(const CTSPResponse& other);
    CTSPResponse& operator=(const CTSPResponse& other);
    virtual ~CTSPResponse();

    void Free();
    unsigned long getErrorCode() { return m_dwErrorCode; }

    void setStatusInfo(std::uint32_t status, char* freeText, std::uint32_t failureInfo) {
        m_status.status = status;
        m_status.freeText = freeText;
        m_status.failureInfo = failureInfo;
    }
    void setStatus(std::uint32_t v) { m_status.status = v; }
    std::uint32_t getStatus() { return m_status.status; }
    void setFreeText(char* v) { m_status.freeText = v; }
    char* getFreeText() { return m_status.freeText; }
    void setFailureInfo(std::uint32_t v) { m_status.failureInfo = v; }
    std::uint32_t getFailureInfo() { return m_status.failureInfo; }
    void setTSTInfo(_TSTInfo t) { m_tst = t; }
    _TSTInfo getTSTInfo() { return m_tst; }
    void setVersion(std::uint32_t v) { m_tst.version = v; }
    std::uint32_t getVersion() { return m_tst.version; }
    void setMessageImprint(unsigned char* p, std::uint32_t n) {
        m_tst.messageImprint = p;
        m_tst.messageImprintLen = n;
    }
    unsigned char* getMessageImprint(std::uint32_t* n) {
        if (n) *n = m_tst.messageImprintLen;
        return m_tst.messageImprint;
    }
    void setPolicy(char* p) { m_tst.policy = p; }
    char* getPolicy() { return m_tst.policy; }
    void setSerialNumber(unsigned char* p, std::uint32_t n) {
        m_tst.serialNumber = p;
        m_tst.serialNumberLen = n;
    }
    unsigned char* getSerialNumber(std::uint32_t* n) {
        if (n) *n = m_tst.serialNumberLen;
        return m_tst.serialNumber;
    }
    void setGenTime(FILETIME t) { m_tst.genTime = t; }
    FILETIME getGenTime() { return m_tst.genTime; }
    void setOrdering(unsigned char o) { m_tst.ordering = o; }
    unsigned char getOrdering() { return static_cast<unsigned char>(m_tst.ordering); }

    // Both read within the given length of the TimeStampResp.
    int GetResponseStatus(unsigned char* der, std::uint32_t length);
    unsigned char* GetResponseToken(unsigned char* der, std::uint32_t length, std::uint32_t* tokenLength);
    int DecodeAndVerify(unsigned char* der, std::uint32_t length, _TimeStampReq req, const CERT_CONTEXT* tsaCert);
    int getDecodeAndVerifyFlag() { return m_nDecodeAndVerifyFlag; }
    const CERT_CONTEXT* getTSACert() { return m_pTSACert; }
    unsigned char* getTimeStamp(std::uint32_t* length) {
        if (length) *length = m_dwTokenLen;
        return m_pbToken;
    }
    // The authority's side: SEQUENCE { PKIStatusInfo [, token signed with the TSA's key] }.
    int SignResponse(const CERT_CONTEXT* tsaCert, int includeCert, std::uint32_t ignored);

    const CERT_CONTEXT* m_pTSACert;
    _TimeStampStatusInfo m_status;
    _TSTInfo m_tst;
    std::uint32_t m_dwEncodedLen;
    unsigned char* m_pbEncoded;
    CTSPPKIStatusInfo* m_pStatusInfo;  // never created by the library
    CTSTInfo* m_pTSTInfo;              // made by DecodeAndVerify; m_tst points into it
    std::uint32_t m_dwTokenLen;
    unsigned char* m_pbToken;          // inside the bytes given to DecodeAndVerify
    int m_nDecodeAndVerifyFlag;
    std::uint32_t m_dwErrorCode;

private:
    void ReleaseObjects();

    // What a copy's record and token point to (empty in an object that was not copied).
    std::string m_ownPolicy;
    std::vector<unsigned char> m_ownImprint;
    std::vector<unsigned char> m_ownSerial;
    std::vector<unsigned char> m_ownToken;
};
