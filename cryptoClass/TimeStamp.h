// DER pieces of an RFC 3161 time stamp: the message imprint, GeneralizedTime and UTCTime, the
// PKIStatusInfo of a response and the TSTInfo that an authority signs. Written with CQV_ASN1 and
// read within the bounds of the caller's bytes. Internal to the library.
//
// The forms are the narrow ones the system writes and expects: imprints without algorithm
// parameters, a failure information of one byte, a TSTInfo without accuracy, nonce or TSA name.
// The readers also take the standard forms that other authorities write.
#pragma once

#include <windows.h>

#include <cstdint>

// The TSTInfo fields (also the second half of a CTSPResponse).
struct _TSTInfo {
    std::uint32_t version;
    std::uint32_t messageImprintLen;
    unsigned char* messageImprint;  // the whole DER MessageImprint
    char* policy;                   // dotted OID text
    std::uint32_t serialNumberLen;
    unsigned char* serialNumber;    // INTEGER content, most significant byte first
    FILETIME genTime;               // UTC
    std::uint32_t accuracySeconds;
    std::uint32_t accuracyMillis;
    std::uint32_t accuracyMicros;
    std::uint32_t ordering;         // one byte used
    std::uint32_t nonceLen;         // the three pairs below are never filled or coded
    unsigned char* nonce;
    std::uint32_t tsaLen;
    unsigned char* tsa;
    std::uint32_t extensionsLen;
    unsigned char* extensions;
};

class CMessageImprint {
public:
    CMessageImprint();
    virtual ~CMessageImprint();
    void Free();
    std::uint32_t getErrorCode();
    // Imprint := wrapped hash of the data (SEQUENCE { SEQUENCE { OID }, OCTET STRING }).
    int setMessage(unsigned char* data, std::uint32_t length, char* hashOid);
    // Reads a DER MessageImprint: the hash OID as text in a new array the caller deletes, a
    // pointer to the hash inside the given bytes, and its length. Each out-parameter may be null.
    int Decode(unsigned char* der, std::uint32_t length, char** hashOid, unsigned char** hash,
               std::uint32_t* hashLength);

    std::uint32_t m_dwImprintLen;
    unsigned char* m_pbImprint;
    std::uint32_t m_dwErrorCode;

private:
    CMessageImprint(const CMessageImprint&) = delete;
    CMessageImprint& operator=(const CMessageImprint&) = delete;
};

class CTSPGeneralTime {
public:
    CTSPGeneralTime();
    virtual ~CTSPGeneralTime();
    void Free();
    // DER GeneralizedTime YYYYMMDDHHMMSSZ of the time (null: now).
    int Encode(FILETIME* time);
    // Reads a GeneralizedTime (four-digit year; a fraction of a second is kept to the
    // millisecond) of at most length bytes.
    int Decode(unsigned char* der, std::uint32_t length, FILETIME* time);

    std::uint32_t m_dwEncodedLen;
    unsigned char* m_pbEncoded;

private:
    CTSPGeneralTime(const CTSPGeneralTime&) = delete;
    CTSPGeneralTime& operator=(const CTSPGeneralTime&) = delete;
};

class CUTCTime {
public:
    CUTCTime();
    virtual ~CUTCTime();
    void Free();
    int Encode(FILETIME* time);
    int Decode(unsigned char* der, std::uint32_t length, FILETIME* time);

    std::uint32_t m_dwEncodedLen;
    unsigned char* m_pbEncoded;

private:
    CUTCTime(const CUTCTime&) = delete;
    CUTCTime& operator=(const CUTCTime&) = delete;
};

class CTSPPKIStatusInfo {
public:
    CTSPPKIStatusInfo();
    CTSPPKIStatusInfo(std::uint32_t status, char* freeText, std::uint32_t failureInfo);
    CTSPPKIStatusInfo(unsigned char* der, std::uint32_t length);
    virtual ~CTSPPKIStatusInfo();
    void Free();

    void setStatus(std::uint32_t v) { m_dwStatus = v; }
    std::uint32_t getStatus() { return m_dwStatus; }
    void setFreeText(char* v) { m_pszFreeText = v; }
    char* getFreeText() { return m_pszFreeText; }
    void setFailureInfo(std::uint32_t v) { m_dwFailureInfo = v; }
    std::uint32_t getFailureInfo() { return m_dwFailureInfo; }
    int getDecodeFlag() { return m_nDecodeFlag; }

    // SEQUENCE { INTEGER status [, BIT STRING of the failure information's low byte] }.
    int Encode();
    // Reads the narrow form above, and the DER PKIFailureInfo of other authorities (a count of
    // unused bits and the named bits), whose bit n becomes the failure information 1 << n.
    int Decode(unsigned char* der, std::uint32_t length);

    std::uint32_t m_dwStatus;
    char* m_pszFreeText;  // borrowed; never coded
    std::uint32_t m_dwFailureInfo;
    std::uint32_t m_dwEncodedLen;
    unsigned char* m_pbEncoded;
    void* m_pSpare;  // never set by the library
    int m_nDecodeFlag;

private:
    CTSPPKIStatusInfo(const CTSPPKIStatusInfo&) = delete;
    CTSPPKIStatusInfo& operator=(const CTSPPKIStatusInfo&) = delete;
};

class CTSTInfo {
public:
    CTSTInfo();
    explicit CTSTInfo(const _TSTInfo& fields);
    CTSTInfo(unsigned char* der, std::uint32_t length);
    virtual ~CTSTInfo();
    void Free();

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
    int getDecodeFlag() { return m_nDecodeFlag; }

    // SEQUENCE { version, policy, imprint, serialNumber, genTime, ordering BOOLEAN }.
    int Encode();
    // Accepts a standard TSTInfo: accuracy, ordering, nonce, TSA name and extensions may be
    // present or absent; the accuracy read back is always 1 s.
    int Decode(unsigned char* der, std::uint32_t length);

    _TSTInfo m_tst;  // the fields; its pointers are borrowed, or refer to the decoded copies below
    std::uint32_t m_dwEncodedLen;
    unsigned char* m_pbEncoded;
    char* m_pszPolicyCopy;
    unsigned char* m_pbImprintCopy;
    unsigned char* m_pbSerialCopy;
    int m_nDecodeFlag;

private:
    CTSTInfo(const CTSTInfo&) = delete;
    CTSTInfo& operator=(const CTSTInfo&) = delete;
};
