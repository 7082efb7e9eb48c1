// Access tokens of the calling process. A token is a snapshot of who the user is when it was
// opened: its groups are settled at OpenProcessToken, as Windows settles them at log-on.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

// Gives the calling process a minimal access token and the SID functions needed to examine it.
// OpenProcessToken records on the heap whether the user is an administrator, GetTokenInformation
// turns that one flag into a list of group SIDs, and CloseTokenHandle frees the record. A caller
// can build a SID with AllocateAndInitializeSid, compare it with the listed ones through EqualSid
// and release it with FreeSid. SIDs are kept in the Windows byte layout throughout, so they can be
// compared as raw bytes.
constexpr uint32_t kTokenMagic = 0x6B6F5454;  // "TToK"

struct TokenObject {
    // Must stay the first member, since AsToken reads it at the start of whatever object a handle
    // points to.
    uint32_t magic = kTokenMagic;
    bool admin = false;
};

TokenObject* AsToken(HANDLE h) {
    // These values are not addresses, so they must be refused before the magic is read through the
    // handle.
    if (h == nullptr || h == INVALID_HANDLE_VALUE || reinterpret_cast<intptr_t>(h) == -1) return nullptr;
    // Token handles are TokenObjects made here; other handles (processes, sections) carry their own
    // magic at the same place, which is never this one.
    auto* t = static_cast<TokenObject*>(h);
    return t->magic == kTokenMagic ? t : nullptr;
}

// Eight fixed bytes (revision, count, six of authority) and four for each sub-authority: 12 bytes
// for one, 16 for two.
DWORD SidLength(BYTE subAuthorities) { return 8 + 4u * subAuthorities; }

// Writes S-1-<authority>-<rids...> at out.
void PutSid(BYTE* out, BYTE authority, std::initializer_list<DWORD> rids) {
    out[0] = SID_REVISION;
    out[1] = static_cast<BYTE>(rids.size());
    // The authority is a six-byte big-endian number, so a value below 256 sits in the last byte,
    // out[7], and the others are zero.
    std::memset(out + 2, 0, 6);
    out[7] = authority;
    BYTE* p = out + 8;
    for (DWORD rid : rids) {
        std::memcpy(p, &rid, 4);  // little-endian, as Windows keeps them
        p += 4;
    }
}

}  // namespace

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, HANDLE* TokenHandle) {
    if (TokenHandle == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *TokenHandle = nullptr;
    // Only the handle that GetCurrentProcess returns is accepted; the token of another process
    // cannot be opened.
    if (ProcessHandle != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((DesiredAccess & TOKEN_QUERY) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    auto* t = new TokenObject;
    // Asked once and kept, so a later change of groups does not alter a token that is already
    // open.
    t->admin = IsUserAnAdmin() != FALSE;
    *TokenHandle = t;
    return TRUE;
}

BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, LPVOID TokenInformation,
                         DWORD TokenInformationLength, PDWORD ReturnLength) {
    TokenObject* t = AsToken(TokenHandle);
    if (t == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (TokenInformationClass != TokenGroups || ReturnLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct Group {
        BYTE authority;
        std::vector<DWORD> rids;
    };
    // The list holds S-1-1-0 (everyone) and S-1-5-32-545 (users), with S-1-5-32-544
    // (administrators) between them only for an administrator.
    std::vector<Group> groups = {{1, {SECURITY_WORLD_RID}}};
    if (t->admin) groups.push_back({5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}});
    groups.push_back({5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}});

    // The result is the group array followed by the packed SIDs. On a 64-bit build a plain user
    // needs 8 + 2 * 16 + 12 + 16 = 68 bytes. The size is reported before the buffer is checked, so
    // a first call with a null buffer learns how much to allocate.
    const DWORD head = static_cast<DWORD>(offsetof(TOKEN_GROUPS, Groups) + groups.size() * sizeof(SID_AND_ATTRIBUTES));
    DWORD need = head;
    for (const Group& g : groups) need += SidLength(static_cast<BYTE>(g.rids.size()));
    *ReturnLength = need;
    if (TokenInformation == nullptr || TokenInformationLength < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    BYTE* base = static_cast<BYTE*>(TokenInformation);
    std::memset(base, 0, need);
    auto* out = static_cast<TOKEN_GROUPS*>(TokenInformation);
    out->GroupCount = static_cast<DWORD>(groups.size());
    BYTE* sid = base + head;
    for (size_t i = 0; i < groups.size(); ++i) {
        const Group& g = groups[i];
        BYTE tmp[8 + 4 * SID_MAX_SUB_AUTHORITIES];
        // An initializer_list cannot be made from a vector, so each length has its own call; a
        // group with three rids would need another branch.
        if (g.rids.size() == 1)
            PutSid(tmp, g.authority, {g.rids[0]});
        else
            PutSid(tmp, g.authority, {g.rids[0], g.rids[1]});
        const DWORD len = SidLength(static_cast<BYTE>(g.rids.size()));
        std::memcpy(sid, tmp, len);
        // Points into the caller's own buffer: the SIDs live and die with it and must not be freed
        // one by one.
        out->Groups[i].Sid = sid;
        out->Groups[i].Attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
        sid += len;
    }
    return TRUE;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* pSid) {
    if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD rids[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    // Allocated with new[] because FreeSid releases it with delete[]. With a count of 2 it has 16
    // bytes, and s2 to s7 are ignored.
    BYTE* sid = new BYTE[SidLength(nSubAuthorityCount)];
    sid[0] = SID_REVISION;
    sid[1] = nSubAuthorityCount;
    std::memcpy(sid + 2, pIdentifierAuthority->Value, 6);
    std::memcpy(sid + 8, rids, 4u * nSubAuthorityCount);
    *pSid = sid;
    return TRUE;
}

PVOID FreeSid(PSID pSid) {
    delete[] static_cast<BYTE*>(pSid);
    return nullptr;
}

BOOL EqualSid(PSID pSid1, PSID pSid2) {
    if (pSid1 == nullptr || pSid2 == nullptr) return FALSE;
    const BYTE* a = static_cast<const BYTE*>(pSid1);
    const BYTE* b = static_cast<const BYTE*>(pSid2);
    if (a[0] != SID_REVISION || b[0] != SID_REVISION || a[1] > SID_MAX_SUB_AUTHORITIES) return FALSE;
    // The counts are compared first, so the length worked out from one SID holds for the other as
    // well.
    return a[1] == b[1] && std::memcmp(a, b, SidLength(a[1])) == 0 ? TRUE : FALSE;
}

namespace vort::detail {

// False means that the handle is not a token, and it is then left untouched.
bool CloseTokenHandle(HANDLE h) {
    TokenObject* t = AsToken(h);
    if (t == nullptr) return false;
    t->magic = 0;
    delete t;
    return true;
}

}  // namespace vort::detail
