// Per-user data protection (CryptProtectData / CryptUnprotectData). A blob is sealed with
// AES-256-GCM under the user's own 32-byte key, a random key kept in the 0600 file
// <root>/users/<user>/Protect/UserKey (folder 0700), made on first use. The description and the
// optional entropy are bound to the blob as associated data; the description travels in the
// blob, the entropy does not. The output's pbData is freed with LocalFree.
//
// Unprotecting fails with NTE_BAD_KEY_STATE for a blob sealed under another key (another user's,
// or a key made afresh since), and with ERROR_INVALID_DATA for a blob that was altered or
// truncated or whose entropy differs. Prompting is not offered: a prompt structure that asks for
// a prompt fails with ERROR_INVALID_PARAMETER, and so does CRYPTPROTECT_LOCAL_MACHINE.
#pragma once

#define CRYPTPROTECT_UI_FORBIDDEN 0x1
#define CRYPTPROTECT_LOCAL_MACHINE 0x4
#define CRYPTPROTECT_AUDIT 0x10

#define CRYPTPROTECT_PROMPT_ON_UNPROTECT 0x1
#define CRYPTPROTECT_PROMPT_ON_PROTECT 0x2

typedef struct _CRYPTPROTECT_PROMPTSTRUCT {
    DWORD cbSize;
    DWORD dwPromptFlags;
    HWND hwndApp;
    LPCWSTR szPrompt;
} CRYPTPROTECT_PROMPTSTRUCT, *PCRYPTPROTECT_PROMPTSTRUCT;

BOOL WINAPI CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                             CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);
// ppszDataDescr (may be null) receives the description in a LocalAlloc'ed text.
BOOL WINAPI CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                               PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                               DATA_BLOB* pDataOut);
