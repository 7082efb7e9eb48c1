// Value types and result codes shared by every encoding class of the seal and certificate library.
#pragma once

#include <cstdint>

#define SEALCODEC_API __attribute__((visibility("default")))

// Result codes of every routine that returns a long status (DER producers return a length instead).
constexpr long QOR_OK = 0;
constexpr long QOR_ERR_DER = -1;        // malformed input, wrong element type, value not encodable
constexpr long QOR_ERR_UNKNOWN = -2;    // algorithm, key or extension code outside the tables
constexpr long QOR_ERR_MEMORY = -3;     // allocation failed
constexpr long QOR_ERR_PARAM = -5;      // missing argument or value outside its range
constexpr long QOR_ERR_FULL = -6;       // list full or index outside the list
constexpr long QOR_ERR_UNIQUEID = -8;   // unique identifier on a version 1 certificate

// The library's byte string. When the library creates one it allocates len + 1 zero bytes, so
// data[len] is 0 and text reads as a C string. Empty: len 0, data null.
struct buffer_struct {
    int32_t len;
    unsigned char* data;
};

// Date of seals and seal signatures; no time zone (written as UTCTime with "Z").
struct _tagSES_DATETIME {
    int32_t year;    // four digits
    int32_t month;   // 1..12
    int32_t day;     // 1..31
    int32_t hour;    // 0..23
    int32_t minute;
    int32_t second;
};

// Time of certificates, CRLs and CRL entries.
struct datetime_struct {
    int32_t type;    // 1 = UTCTime, 2 = GeneralizedTime
    int32_t zone;    // whole hours from UTC, negative west; 0 is written as "Z"
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
};

// One standard certificate extension: code of the extension table, flag, extnValue content.
struct certextension_struct {
    int32_t extnType;
    int32_t critical;
    buffer_struct* extnValue;
};

// One extension of any identifier, the identifier as dotted text.
struct selfdefext_struct {
    buffer_struct* extnID;
    int32_t critical;
    buffer_struct* extnValue;
};
