// The time-stamp library: parseTimeStamp reads an RFC 3161 time-stamp token (or a granted reply
// that carries one) and keeps its fields for the calling thread; getTimeStampData hands out one
// field at a time as zero-terminated text.
#pragma once

#if defined(__GNUC__)
#define TSI_API __attribute__((visibility("default")))
#else
#define TSI_API
#endif

// Results of parseTimeStamp and getTimeStampData.
#define TSI_OK 0
#define TSI_ERR_PARAM 1        // no bytes, no buffer or no name
#define TSI_ERR_FORMAT 2       // neither a token nor a time-stamp reply in DER
#define TSI_ERR_NO_TOKEN 3     // a reply that carries no token (not granted)
#define TSI_ERR_TSTINFO 4      // a signed message whose content is not a TSTInfo
#define TSI_ERR_NOT_PARSED 5   // getTimeStampData before a token was parsed on this thread
#define TSI_ERR_NAME 6         // a field name other than "cert", "hash", "time", "serial"

#ifdef __cplusplus
extern "C" {
#endif

// 0 when the token (DER ContentInfo) or the reply (DER TimeStampResp) was read; the bytes must
// hold exactly one of them. A failed call forgets the fields of an earlier one.
TSI_API int parseTimeStamp(const unsigned char* data, int length);

// The field by name, cut to bufferSize - 1 characters and zero-terminated:
//   "cert"   Base64 of the DER of the certificate that signed the token ("" when it is not carried)
//   "hash"   Base64 of the hashed message of the message imprint
//   "time"   genTime as the text of its GeneralizedTime, e.g. "20261218031500Z"
//   "serial" the serial number in lower-case hex
TSI_API int getTimeStampData(char* buffer, int bufferSize, const char* name);

#ifdef __cplusplus
}
#endif
