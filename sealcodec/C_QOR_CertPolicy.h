// The value of the certificatePolicies extension (2.5.29.32): one PolicyInformation with its
// qualifiers (C_QOR_PolicyInfo) and the SEQUENCE OF PolicyInformation from ready DER items
// (C_QOR_CertPolicy).
#pragma once

#include "sealcodec/QOR_Types.h"

constexpr int QOR_POLICY_MAX_QUALIFIERS = 12;
constexpr int QOR_NOTICE_MAX_NUMBERS = 16;
constexpr int QOR_NOTICE_ORG_SIZE = 200;

// NoticeReference ::= SEQUENCE { organization DisplayText, noticeNumbers SEQUENCE OF INTEGER }
struct noticeref_struct {
    char organization[QOR_NOTICE_ORG_SIZE];  // zero-terminated, at most 199 bytes
    int32_t numberCount;                     // 0 to 16
    int32_t noticeNumbers[QOR_NOTICE_MAX_NUMBERS];
};

// UserNotice: optional reference and optional explicit text (bytes as carried, zero-terminated;
// the length keeps two-byte texts whole).
struct usernotice_struct {
    noticeref_struct* noticeRef;
    char* explicitText;
    int32_t explicitTextLen;
};

// One PolicyQualifierInfo: 0 = not set, 1 = CPS pointer, 2 = user notice.
struct policyqualifier_struct {
    int32_t type;
    char* cpsUri;
    usernotice_struct* userNotice;
};

// PolicyInformation: identifier arcs (-1 where there is no arc) and the qualifiers.
struct policyinfo_struct {
    int32_t policyArcs[12];
    int32_t qualifierCount;
    policyqualifier_struct* qualifiers[QOR_POLICY_MAX_QUALIFIERS];
};

class SEALCODEC_API C_QOR_PolicyInfo {
public:
    C_QOR_PolicyInfo();
    C_QOR_PolicyInfo(const C_QOR_PolicyInfo& other);
    C_QOR_PolicyInfo& operator=(const C_QOR_PolicyInfo& other);
    virtual ~C_QOR_PolicyInfo();

    long SetPolicyOID(long (*arcs)[12], long count);
    long GetPolicyOID(long (*arcs)[12], long* count);
    long GetQaulCount();
    long AddQaul();
    long SetQaulType(long index, long type);  // 1 = CPS pointer, 2 = user notice
    long GetQaulType(long index, long* type);
    long SetQaulCPSuri(long index, char* uri);
    char* GetQaulCPSuri(long index);
    long SetQaulUserNotice(long index, char* text, noticeref_struct* ref);
    // Copies the explicit text and the reference. With a null text buffer nothing is copied there
    // and the result is the room the text needs (its bytes and the terminator).
    long GetQaulUserNotice(long index, char* text, noticeref_struct* ref);

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    policyqualifier_struct* Qualifier(long index);
    long EnsureRecord();

    policyinfo_struct* info;
};

constexpr int QOR_CERTPOLICY_SLOTS = 12;
constexpr int QOR_CERTPOLICY_MAX_ADD = 10;

class SEALCODEC_API C_QOR_CertPolicy {
public:
    C_QOR_CertPolicy();
    C_QOR_CertPolicy(const C_QOR_CertPolicy& other);
    C_QOR_CertPolicy& operator=(const C_QOR_CertPolicy& other);
    virtual ~C_QOR_CertPolicy();

    long AddPolicy(buffer_struct* policy);  // the DER of one PolicyInformation; at most 10
    long GetPolicyCount();
    buffer_struct* GetPolicy(long index);

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    void Clear();

    int32_t count;
    buffer_struct* policies[QOR_CERTPOLICY_SLOTS];
};
