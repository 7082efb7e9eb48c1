// Values of the policy constraints (2.5.29.36) and policy mappings (2.5.29.33) extensions.
#pragma once

#include "sealcodec/QOR_Types.h"

// PolicyConstraints ::= SEQUENCE { requireExplicitPolicy [0] OPTIONAL, inhibitPolicyMapping [1]
// OPTIONAL }; -1 stands for absent. The maximum bounds what the setters accept and is not written.
class SEALCODEC_API C_QOR_PolicyConst {
public:
    C_QOR_PolicyConst();
    C_QOR_PolicyConst(const C_QOR_PolicyConst& other);
    C_QOR_PolicyConst& operator=(const C_QOR_PolicyConst& other);
    virtual ~C_QOR_PolicyConst();

    long SetMaxValue(long v);
    long SetPolicyMapping(long v);
    long SetReqPolicy(long v);
    long GetPolicyMapping();
    long GetReqPolicy();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    int32_t maximum;
    int32_t inhibitPolicyMapping;
    int32_t requireExplicitPolicy;
};

// One mapping: both identifiers as twelve arcs, -1 where there is no arc.
struct policymap_struct {
    long issuerDomainPolicy[12];
    long subjectDomainPolicy[12];
};

constexpr int QOR_POLICYMAPS_MAX = 12;

// PolicyMappings ::= SEQUENCE OF SEQUENCE { issuerDomainPolicy OID, subjectDomainPolicy OID }
class SEALCODEC_API C_QOR_PolicyMaps {
public:
    C_QOR_PolicyMaps();
    C_QOR_PolicyMaps(const C_QOR_PolicyMaps& other);
    C_QOR_PolicyMaps& operator=(const C_QOR_PolicyMaps& other);
    virtual ~C_QOR_PolicyMaps();

    long AddMapping();  // appends a mapping with both sides empty
    long GetMappingCount();
    long SetIssDomainID(long index, long (*arcs)[12], long n);
    long SetSubDomainID(long index, long (*arcs)[12], long n);
    long GetIssDomainID(long index, long (*arcs)[12], long* n);
    long GetSubDomainID(long index, long (*arcs)[12], long* n);

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    long EncMapping(long index, unsigned char* out);
    long DecMapping(policymap_struct* map, unsigned char* der, long len);
    void Clear();

    int32_t count;
    policymap_struct* mappings[QOR_POLICYMAPS_MAX];
};

// Creation (every arc -1) and release of a mapping record.
SEALCODEC_API policymap_struct* PolicyMapNew();
SEALCODEC_API policymap_struct* PolicyMapFree(policymap_struct* map);
