// The four support functions the check and fix interface rests on: a file digest, a file test,
// a registry test and a TCP connection probe. Each returns 1 or 0 and writes at most one code
// (CheckCodes.h) through the pair `errorCode` / `statusCode`, clearing neither.
#pragma once

#include "keyclient/check/KeyClientCheckApi.h"

// One network service of "Data\NetWork.ini".
struct ServiceRecord {
    char NAME[256];
    char URL[256];   // dotted IPv4 address; no name is looked up
    int PORT;        // used as 16 bits
    int TIMEOUT;     // connect time-out in milliseconds
    int RETRYCOUNT;  // read, not used
};

// 1 with 130 and the MD5 in md5 (33 bytes); 0 with 125.
KEYCLIENTCHECK_API int fileMd5(const char* path, char* md5, int* errorCode, int* statusCode);
// 1 with 100 when the file or folder exists; 0 with 101.
KEYCLIENTCHECK_API int fileExists(const char* path, int* errorCode, int* statusCode);
// One non-blocking TCP connect to URL:PORT that waits at most TIMEOUT milliseconds; 1 when it
// completes, 0 otherwise (no code).
KEYCLIENTCHECK_API int probeService(const ServiceRecord* service);
// 1 with 113 when the default value of HKEY_CLASSES_ROOT\<registryPath> (at most 79 characters)
// equals expected byte for byte; 0 with 112 otherwise.
KEYCLIENTCHECK_API int checkClassRegistration(const char* registryPath, const char* expected, int* errorCode,
                                              int* statusCode);
