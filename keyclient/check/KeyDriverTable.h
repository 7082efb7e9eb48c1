// The client's key-driver table ("Data\Driver.ini" of the working folder, read with the key
// library's reader) and the match of present USB devices against it.
#pragma once

#include "keyclient/check/KeyClientCheckApi.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"

// Clears the process-wide table and reads "Data\Driver.ini" into it; always 1.
KEYCLIENTCHECK_API int loadDriverTable();
// The record of the inserted key: for every present device in enumeration order, its first
// hardware ID (lower-cased) is searched for every record's PROPERTY, and each match replaces the
// result, so the last device (and within it the last record) wins. A record with an empty
// PROPERTY never matches. The table is loaded first when it holds no record. 0 with code 164 when
// the device list cannot be had (record empty); else 1, the record empty (ID 0) when no known
// key is present.
KEYCLIENTCHECK_API int findKeyDriver(KeyDriverEntry* record, int* code);
// Copies the record; 1 with `registered` 1 when HKLM
// "SOFTWARE\Microsoft\Cryptography\Defaults\Provider\<PROVIDER>" opens, else 0 with code 120.
KEYCLIENTCHECK_API int checkCspRegistered(const KeyDriverEntry* record, KeyDriverEntry* out, int* code);
