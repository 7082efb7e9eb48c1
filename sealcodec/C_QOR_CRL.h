// Certificate revocation lists field by field: the to-be-signed list with its revoked entries
// (C_QOR_TBSCertList, C_QOR_REVOKEDCERT), the signed list as three parts (C_QOR_CRL), and the
// values of the CRL and CRL entry extensions. The library neither signs nor verifies.
#pragma once

#include "sealcodec/C_QOR_GeneralName.h"
#include "sealcodec/QOR_CertTypes.h"

constexpr int QOR_CRL_MAX_EXTS = 6;

class SEALCODEC_API C_QOR_REVOKEDCERT {
public:
    // version 1 (CRL version 2) allows entry extensions.
    explicit C_QOR_REVOKEDCERT(long version);
    C_QOR_REVOKEDCERT(const C_QOR_REVOKEDCERT& other);
    C_QOR_REVOKEDCERT& operator=(const C_QOR_REVOKEDCERT& other);
    virtual ~C_QOR_REVOKEDCERT();

    long SetSerialNumber(buffer_struct* serial);
    buffer_struct* GetSerialNumber();
    long SetRevokedTime(datetime_struct* time);
    datetime_struct* GetRevokedTime();
    long GetExsCount();
    long AddExsion(certextension_struct* ext);
    certextension_struct* GetExsion(long index);

private:
    friend class C_QOR_TBSCertList;
    void Clear();
    void CopyFrom(const C_QOR_REVOKEDCERT& other);

    int32_t version;
    buffer_struct* serialNumber;
    bool serialAsRead = false;  // a negative serial held as read (EncodeSerial)
    datetime_struct* revocationDate;
    int32_t extCount;
    certextension_struct* exts[QOR_CRL_MAX_EXTS];
};

class SEALCODEC_API C_QOR_TBSCertList {
public:
    C_QOR_TBSCertList();
    C_QOR_TBSCertList(const C_QOR_TBSCertList& other);
    C_QOR_TBSCertList& operator=(const C_QOR_TBSCertList& other);
    virtual ~C_QOR_TBSCertList();

    long SetVersion(long version);  // 0 or 1; other values are ignored
    long GetVersion();
    long SetSignAlgo(long code);
    long GetSignAlgo();
    long SetIssuerName(buffer_struct* name);
    buffer_struct* GetIssuerName();
    long SetThisUpTime(datetime_struct* time);
    long SetNextUpTime(datetime_struct* time);
    datetime_struct* GetThisUpTime();
    datetime_struct* GetNextUpTime();
    // Appends an empty entry of the list's version; the caller fills it through GetRevokedCert.
    long AddRevokedCert();
    // Decoded entries are checked by Decode and made into objects when first asked for here.
    long GetRevokedCertCount();
    C_QOR_REVOKEDCERT* GetRevokedCert(long index);
    // Asking for the count makes the list version 2 (value 1), the one that has extensions.
    long GetExsCount();
    long AddExsion(certextension_struct* ext);
    certextension_struct* GetExsion(long index);

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    struct EntryViews;
    void ClearRevoked();
    void ClearExtensions();
    void CopyFrom(const C_QOR_TBSCertList& other);
    C_QOR_REVOKEDCERT* MakeEntry(int32_t index);
    bool MakeAllEntries();

    C_QOR_REVOKEDCERT** revoked;  // a null slot is a decoded entry not yet made (views)
    EntryViews* views;            // the decoded entries' bytes, or null
    int32_t revokedCount;
    datetime_struct* thisUpdate;
    datetime_struct* nextUpdate;
    int32_t version;
    int32_t signAlgo;
    buffer_struct* issuer;
    int32_t extCount;
    certextension_struct* exts[QOR_CRL_MAX_EXTS];
};

class SEALCODEC_API C_QOR_CRL {
public:
    C_QOR_CRL();
    C_QOR_CRL(const C_QOR_CRL& other);
    C_QOR_CRL& operator=(const C_QOR_CRL& other);
    virtual ~C_QOR_CRL();

    long SetSignAlgo(long code);
    long GetSignAlgo();
    long SetCRLCertListInfo(buffer_struct* tbs);
    buffer_struct* GetCRLCertListInfo();
    long SetSigned(buffer_struct* signature);
    buffer_struct* GetSigned();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    int32_t signAlgo;
    buffer_struct* certListInfo;
    buffer_struct* signature;
};

// cRLNumber (2.5.29.20).
class SEALCODEC_API C_QOR_CRLNumber {
public:
    C_QOR_CRLNumber();
    C_QOR_CRLNumber(const C_QOR_CRLNumber& other);
    C_QOR_CRLNumber& operator=(const C_QOR_CRLNumber& other);
    virtual ~C_QOR_CRLNumber();

    long SetCRLNumber(long number);
    long GetCRLNumber();  // -1: not set
    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    int32_t number;
};

// reasonCode (2.5.29.21): 0 to 6 and 8.
class SEALCODEC_API C_QOR_CRLEntry_ReasonCode {
public:
    C_QOR_CRLEntry_ReasonCode();
    C_QOR_CRLEntry_ReasonCode(const C_QOR_CRLEntry_ReasonCode& other);
    C_QOR_CRLEntry_ReasonCode& operator=(const C_QOR_CRLEntry_ReasonCode& other);
    virtual ~C_QOR_CRLEntry_ReasonCode();

    long SetCRLEntryReason(long reason);
    long GetCRLEntryReason();
    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    int32_t reason;
};

// holdInstructionCode (2.5.29.23): 1 none, 2 call issuer, 3 reject.
class SEALCODEC_API C_QOR_CRLEntry_HoldCode {
public:
    C_QOR_CRLEntry_HoldCode();
    C_QOR_CRLEntry_HoldCode(const C_QOR_CRLEntry_HoldCode& other);
    C_QOR_CRLEntry_HoldCode& operator=(const C_QOR_CRLEntry_HoldCode& other);
    virtual ~C_QOR_CRLEntry_HoldCode();

    long SetCRLEntryHoldCode(long code);
    long GetCRLEntryHoldCode();
    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    int32_t holdCode;
};

// invalidityDate (2.5.29.24), a GeneralizedTime.
class SEALCODEC_API C_QOR_CRLEntry_INVALIDDATE {
public:
    C_QOR_CRLEntry_INVALIDDATE();
    C_QOR_CRLEntry_INVALIDDATE(const C_QOR_CRLEntry_INVALIDDATE& other);
    C_QOR_CRLEntry_INVALIDDATE& operator=(const C_QOR_CRLEntry_INVALIDDATE& other);
    virtual ~C_QOR_CRLEntry_INVALIDDATE();

    long SetCRLEntryInvalidDate(datetime_struct* date);
    datetime_struct* GetCRLEntryInvalidDate();
    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    datetime_struct* invalidDate;
};

// issuingDistributionPoint (2.5.29.28).
class SEALCODEC_API C_QOR_CRLIssueDistPoint {
public:
    C_QOR_CRLIssueDistPoint();
    C_QOR_CRLIssueDistPoint(const C_QOR_CRLIssueDistPoint& other);
    C_QOR_CRLIssueDistPoint& operator=(const C_QOR_CRLIssueDistPoint& other);
    virtual ~C_QOR_CRLIssueDistPoint();

    long SetDistPointName(distpointname_struct* name);
    distpointname_struct* GetDistPointName();
    // Only the value 1 counts as set when encoding.
    long SetUserCertFlag(long flag);
    long GetUserCertFlag();
    long SetCACertFlag(long flag);
    long GetCACertFlag();
    long SetIndirectCRLFlag(long flag);
    long GetIndirectCRLFlag();
    // onlySomeReasons, reasons 1 to 7 as in C_QOR_DistPoint.
    long SetReason(long r);
    long GetReason(long r);

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    distpointname_struct* distPointName;
    int32_t onlyUserCerts;
    int32_t onlyCACerts;
    int32_t reasons;
    int32_t highestReason;
    int32_t indirectCRL;
};
