// Access tokens as the system asks them who the user is: the process's own token
// (OpenProcessToken of GetCurrentProcess) and its group list (GetTokenInformation of TokenGroups),
// with the SIDs the system compares against (AllocateAndInitializeSid, EqualSid, FreeSid).
//
// A token here lists Everyone (S-1-1-0), BUILTIN\Users (S-1-5-32-545) and, when IsUserAnAdmin
// says so (its seam included), BUILTIN\Administrators (S-1-5-32-544), each mandatory, enabled by
// default and enabled. Token handles are closed with CloseHandle.
#pragma once

#include "vort/win/Types.h"

#define TOKEN_QUERY 0x0008u

#define SE_GROUP_MANDATORY 0x00000001u
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002u
#define SE_GROUP_ENABLED 0x00000004u

#define SECURITY_WORLD_RID 0x00000000u
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020u
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220u
#define DOMAIN_ALIAS_RID_USERS 0x00000221u

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15

typedef struct _SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

#define SECURITY_WORLD_SID_AUTHORITY {{0, 0, 0, 0, 0, 1}}
#define SECURITY_NT_AUTHORITY {{0, 0, 0, 0, 0, 5}}

// The binary form of a SID: revision, count, authority, then the sub-authorities.
typedef struct _SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
} SID;
typedef void* PSID;

typedef struct _SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

typedef struct _TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
} TOKEN_GROUPS, *PTOKEN_GROUPS;

typedef enum _TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenGroups = 2,
} TOKEN_INFORMATION_CLASS;

// Only the calling process's own token can be opened: ProcessHandle must be GetCurrentProcess(),
// else FALSE with ERROR_INVALID_HANDLE; DesiredAccess must include TOKEN_QUERY, else
// ERROR_ACCESS_DENIED.
BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, HANDLE* TokenHandle);
// TokenGroups only (another class: ERROR_INVALID_PARAMETER). The groups are written as one block,
// the SID_AND_ATTRIBUTES array followed by the SIDs it points to; *ReturnLength is the block's
// size. A buffer that is too small: FALSE with ERROR_INSUFFICIENT_BUFFER and the size needed. Not
// a token handle: ERROR_INVALID_HANDLE.
BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, LPVOID TokenInformation,
                         DWORD TokenInformationLength, PDWORD ReturnLength);

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2, DWORD nSubAuthority3,
                              DWORD nSubAuthority4, DWORD nSubAuthority5, DWORD nSubAuthority6, DWORD nSubAuthority7,
                              PSID* pSid);
PVOID FreeSid(PSID pSid);
BOOL EqualSid(PSID pSid1, PSID pSid2);

namespace vort::detail {
// CloseHandle's part for token handles: true when the handle was one (and is now closed).
bool CloseTokenHandle(HANDLE h);
}  // namespace vort::detail
