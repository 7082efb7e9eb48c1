// Records of the certificate, name, extension, CRL and request classes. Their field order is part
// of the exported interface: outside callers fill and read them in place.
#pragma once

#include "sealcodec/QOR_Types.h"

// A key as the certificate classes pass it. Codes 1, 2, 4, 8, 145, 1024, 2048, 4096 and 8192 hold
// their value as bytes (keyValue); 16, 32, 64, 128, 146, 256, 512, 16384 and 32768 as an integer
// (keyNumber), which shares the place of the pointer.
struct key_struct {
    int32_t keyType;
    union {
        buffer_struct* keyValue;
        int32_t keyNumber;
    };
    void* reserved;  // owned by the record, freed with it; the certificate classes leave it null
};

// Validity of a certificate, both times held by value.
struct validity_struct {
    datetime_struct notBefore;
    datetime_struct notAfter;
};

// One attribute value of the ten-slot name record. On input type 2 asks for an empty value;
// after decoding it is 1 for a slot that received text and 0 for one created empty.
constexpr int QOR_DN_VALUE_SIZE = 128;
struct nameofdn_struct {
    long type;
    char value[QOR_DN_VALUE_SIZE];  // NUL-terminated, system code page
};

// The ten-slot name record: C, ST, L, O, OU1 to OU4, CN, E; absent slots are null.
struct dnrecord_struct {
    nameofdn_struct* C;
    nameofdn_struct* ST;
    nameofdn_struct* L;
    nameofdn_struct* O;
    nameofdn_struct* OU1;
    nameofdn_struct* OU2;
    nameofdn_struct* OU3;
    nameofdn_struct* OU4;
    nameofdn_struct* CN;
    nameofdn_struct* E;
};

// A DistributionPointName: 1 = fullName (DER of a GeneralNames SEQUENCE), 2 = name relative to
// the CRL issuer (ten-slot record); 0 in a record decoded from another choice.
struct distpointname_struct {
    int32_t choice;
    buffer_struct* fullName;
    dnrecord_struct* relativeName;
};

// An otherName as the caller sees it: the type identifier as arcs and the value bytes.
struct otherName_st2 {
    long* arcs;
    long arcCount;
    unsigned char* value;
    long valueLen;
};

// One request attribute: code of the attribute table (255 unknown) and the value bytes.
struct attribute_struct {
    int32_t attrType;
    buffer_struct* attrValue;
};
