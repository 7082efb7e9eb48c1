// cRLDistributionPoints: one DistributionPoint (C_QOR_DistPoint) and the list of them
// (C_QOR_CRLDistPoints). The classes code the extension value only.
#pragma once

#include "sealcodec/QOR_CertTypes.h"
#include "sealcodec/QOR_Der.h"

constexpr int QOR_DISTPOINTS_MAX = 16;

class SEALCODEC_API C_QOR_DistPoint {
public:
    C_QOR_DistPoint();
    C_QOR_DistPoint(const C_QOR_DistPoint& other);
    C_QOR_DistPoint& operator=(const C_QOR_DistPoint& other);
    virtual ~C_QOR_DistPoint();

    long SetDistPointName(distpointname_struct* name);
    distpointname_struct* GetDistPointName();
    // The cRLIssuer: the DER of a GeneralNames SEQUENCE.
    long SetIssuer(buffer_struct* issuer);
    buffer_struct* GetIssuer();
    // Reasons 1 to 7; reason r is named bit r - 1 of the ReasonFlags BIT STRING.
    long SetReason(long r);
    long GetReason(long r);

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    distpointname_struct* distPointName;
    int32_t reasons;
    int32_t highestReason;
    buffer_struct* crlIssuer;
};

class SEALCODEC_API C_QOR_CRLDistPoints {
public:
    C_QOR_CRLDistPoints();
    C_QOR_CRLDistPoints(const C_QOR_CRLDistPoints& other);
    C_QOR_CRLDistPoints& operator=(const C_QOR_CRLDistPoints& other);
    virtual ~C_QOR_CRLDistPoints();

    // The DER of one DistributionPoint, as C_QOR_DistPoint::Encode makes it.
    long AddDistPoint(buffer_struct* point);
    long GetDistPointCount();
    buffer_struct* GetDistPoint(long index);

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    void Clear();

    int32_t count;
    buffer_struct* points[QOR_DISTPOINTS_MAX];
};

// Shared with the issuing distribution point of CRLs.
namespace qor {
// The reason register: reason r is bit (highest - r) of the register.
void ReasonSet(int32_t& reg, int32_t& highest, long r);
long ReasonGet(int32_t reg, int32_t highest, long r);
// distributionPoint [0] of a DistributionPointName record, appended; nothing for a record
// without a usable name.
void AppendDistPointName(const distpointname_struct* name, der::Out& out);
// Reads the [0] element into a new record that replaces *name; -1, -3.
long DecodeDistPointName(const der::Elem& outer, distpointname_struct** name);
}  // namespace qor
