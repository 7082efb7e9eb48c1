// Provider contexts: acquisition and release, provider parameters, random numbers.
#include "ProviderCore.h"

#include <openssl/rand.h>

#include <pwd.h>
#include <unistd.h>

#include <cstring>

using namespace vort::crypt;

namespace {

// Turns a request for a provider and container into a counted context handle, then answers
// parameter queries and random number requests made on it. Acquiring checks the flags, finds the
// provider and opens a named or an ephemeral container, which is stored in a ProvObject and
// registered under the handle. The other entry points look that object up before anything else.
// Enumeration positions and the reference count live in it and are changed under its mutex. The
// handle is removed once releases have used up the count.
constexpr DWORD kAcquireFlags =
    CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
constexpr size_t kMaxContainerName = 260;

// The default container of a user carries the user's name.
std::string DefaultContainerName() {
    // The name is copied into the returned string before buf, which holds the text, goes away. A
    // user with no password entry, or one whose entry does not fit into 1024 bytes, gets a name
    // built from the effective user id, such as "uid1000".
    struct passwd pw, *res = nullptr;
    char buf[1024];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name && *res->pw_name)
        return res->pw_name;
    return "uid" + std::to_string(geteuid());
}

BOOL CopyDword(DWORD v, BYTE* out, DWORD* outLen) { return CopyOut(&v, sizeof v, out, outLen); }

// The terminating zero is part of the data and of the reported length: "abc" counts as 4 bytes.
BOOL CopyString(const std::string& s, BYTE* out, DWORD* outLen) { return CopyOut(s.c_str(), s.size() + 1, out, outLen); }

void FillName(char* dst, size_t room, DWORD* len, const std::string& s) {
    // Cuts the text so that a zero always follows it, since the whole field is cleared first. With
    // room 20, a 25-character name keeps 19 characters and len becomes 20, the terminator
    // included.
    size_t n = std::min(s.size(), room - 1);
    memset(dst, 0, room);
    memcpy(dst, s.data(), n);
    *len = static_cast<DWORD>(n + 1);
}

// One step of PP_ENUMALGS / PP_ENUMALGS_EX: a size query never moves the position; a read with
// CRYPT_FIRST starts again, any other read moves on.
BOOL EnumAlgs(ProvObject& p, bool ex, BYTE* out, DWORD* outLen, DWORD flags) {
    // The plain and the extended enumeration each keep their own position and started mark, so a
    // caller may interleave them.
    size_t& pos = ex ? p.algExPos : p.algPos;
    bool& started = ex ? p.algExStarted : p.algStarted;
    // The algorithm list is shared by both enumerations and is fetched again whenever either one
    // starts. CRYPT_FIRST sets the position to 0 on a size query too, so a query and a read that
    // both carry it refer to entry 0.
    if ((flags & CRYPT_FIRST) || !started) {
        p.algs = p.provider->impl->Algorithms();
        if (flags & CRYPT_FIRST) pos = 0;
        started = true;
    }
    if (pos >= p.algs.size()) return Fail(static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    const CspAlgorithm& a = p.algs[pos];
    BOOL ok;
    if (ex) {
        PROV_ENUMALGS_EX r{};
        r.aiAlgid = a.id;
        r.dwDefaultLen = a.defaultBits;
        r.dwMinLen = a.minBits;
        r.dwMaxLen = a.maxBits;
        r.dwProtocols = a.protocols;
        FillName(r.szName, sizeof r.szName, &r.dwNameLen, a.name);
        FillName(r.szLongName, sizeof r.szLongName, &r.dwLongNameLen, a.longName);
        ok = CopyOut(&r, sizeof r, out, outLen);
    } else {
        PROV_ENUMALGS r{};
        r.aiAlgid = a.id;
        r.dwBitLen = a.defaultBits;
        FillName(r.szName, sizeof r.szName, &r.dwNameLen, a.name);
        ok = CopyOut(&r, sizeof r, out, outLen);
    }
    // Moves on only when an entry was really delivered. After a size query or a failed copy the
    // next call offers the same entry again.
    if (ok && out) ++pos;
    return ok;
}

BOOL EnumContainers(ProvObject& p, BYTE* out, DWORD* outLen, DWORD flags) {
    // The names are fetched once, at the start, and later calls walk through that stored list. The
    // machine flag therefore matters only on a starting call, where it may come from this call or
    // from the acquire flags. If the provider fails, the position and the started mark stay as
    // they were.
    if ((flags & CRYPT_FIRST) || !p.enumStarted) {
        DWORD which = (flags | p.acquireFlags) & CRYPT_MACHINE_KEYSET;
        if (DWORD err = p.provider->impl->EnumContainers(which, p.enumNames)) return Fail(err);
        p.enumPos = 0;
        p.enumStarted = true;
    }
    if (p.enumPos >= p.enumNames.size()) return Fail(static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    BOOL ok = CopyString(p.enumNames[p.enumPos], out, outLen);
    if (ok && out) ++p.enumPos;
    return ok;
}

}  // namespace

BOOL WINAPI CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType,
                                 DWORD dwFlags) {
    if (!phProv) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    *phProv = 0;
    if (dwFlags & ~kAcquireFlags) return Fail(NTE_BAD_FLAGS);
    // CRYPT_VERIFYCONTEXT is several bits wide, so all of them must be set; a plain nonzero test
    // would also accept a part of them.
    bool verify = (dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
    bool hasContainer = szContainer && *szContainer;
    if (verify && (dwFlags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET))) return Fail(NTE_BAD_FLAGS);
    if ((dwFlags & CRYPT_NEWKEYSET) && (dwFlags & CRYPT_DELETEKEYSET)) return Fail(NTE_BAD_FLAGS);
    if (verify && hasContainer) return Fail(NTE_BAD_FLAGS);
    std::string container = hasContainer ? std::string(szContainer) : DefaultContainerName();
    // Checked after the default name is filled in, so the limit holds for both sources. A name of
    // exactly 260 bytes still passes.
    if (container.size() > kMaxContainerName) return Fail(NTE_BAD_KEYSET_PARAM);

    std::shared_ptr<LoadedProvider> provider;
    if (DWORD err = FindProvider(szProvider, dwProvType, provider)) return Fail(err);

    DWORD storeFlags = dwFlags & (CRYPT_MACHINE_KEYSET | CRYPT_SILENT | CRYPT_NEWKEYSET);
    // Deleting opens nothing and yields no handle: *phProv stays 0 although the call succeeds.
    if (dwFlags & CRYPT_DELETEKEYSET) {
        if (DWORD err = provider->impl->DeleteContainer(container, dwFlags & CRYPT_MACHINE_KEYSET)) return Fail(err);
        SetLastError(0);
        return TRUE;
    }

    auto obj = std::make_shared<ProvObject>();
    obj->provider = provider;
    obj->acquireFlags = dwFlags;
    obj->verifyContext = verify;
    std::unique_ptr<CspContainer> c;
    // An ephemeral container takes no name, so the one computed above goes unused for a verify
    // context.
    DWORD err = verify ? provider->impl->OpenEphemeral(c) : provider->impl->OpenContainer(container, storeFlags, c);
    if (err) return Fail(err);
    obj->container = std::move(c);
    *phProv = AddProv(std::move(obj));
    SetLastError(0);
    return TRUE;
}

BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    auto p = LookupProv(hProv);
    if (!p) return Fail(NTE_BAD_UID);
    if (dwFlags) return Fail(NTE_BAD_FLAGS);
    bool last;
    {
        // The count drops under the lock, but the container is told and the handle removed after
        // it is let go. The local shared pointer keeps the object alive meanwhile, and hashes or
        // keys made from the context hold it beyond that.
        std::lock_guard<std::mutex> lock(p->mutex);
        last = --p->refs <= 0;
    }
    if (last) {
        if (p->container) p->container->Released();
        RemoveProv(hProv);
    }
    return TRUE;
}

BOOL WINAPI CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags) {
    if (pdwReserved || dwFlags) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    auto p = LookupProv(hProv);
    if (!p) return Fail(NTE_BAD_UID);
    std::lock_guard<std::mutex> lock(p->mutex);
    // Each added reference needs one more CryptReleaseContext before the handle is removed.
    ++p->refs;
    return TRUE;
}

BOOL WINAPI CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    auto p = LookupProv(hProv);
    if (!p) return Fail(NTE_BAD_UID);
    if (!pdwDataLen) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    std::lock_guard<std::mutex> lock(p->mutex);
    CspProvider& impl = *p->provider->impl;
    // Enumerations come first because they accept flags; every parameter after this switch
    // requires dwFlags to be 0.
    switch (dwParam) {
    case PP_ENUMALGS:
    case PP_ENUMALGS_EX:
        if (dwFlags & ~(CRYPT_FIRST | CRYPT_NEXT | CRYPT_SGC_ENUM)) return Fail(NTE_BAD_FLAGS);
        return EnumAlgs(*p, dwParam == PP_ENUMALGS_EX, pbData, pdwDataLen, dwFlags);
    case PP_ENUMCONTAINERS:
        if (dwFlags & ~(CRYPT_FIRST | CRYPT_NEXT | CRYPT_MACHINE_KEYSET)) return Fail(NTE_BAD_FLAGS);
        return EnumContainers(*p, pbData, pdwDataLen, dwFlags);
    default:
        break;
    }
    if (dwFlags) return Fail(NTE_BAD_FLAGS);
    switch (dwParam) {
    case PP_NAME: return CopyString(p->provider->name, pbData, pdwDataLen);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER: return CopyString(p->container->Name(), pbData, pdwDataLen);
    case PP_IMPTYPE: return CopyDword(impl.ImplType(), pbData, pdwDataLen);
    case PP_VERSION: return CopyDword(impl.Version(), pbData, pdwDataLen);
    case PP_PROVTYPE: return CopyDword(p->provider->type, pbData, pdwDataLen);
    case PP_KEYSET_TYPE: return CopyDword(p->acquireFlags & CRYPT_MACHINE_KEYSET, pbData, pdwDataLen);
    // Both key kinds are reported together: 1 | 2 gives 3.
    case PP_KEYSPEC: return CopyDword(AT_KEYEXCHANGE | AT_SIGNATURE, pbData, pdwDataLen);
    case PP_SIG_KEYSIZE_INC:
    case PP_KEYX_KEYSIZE_INC: return CopyDword(8, pbData, pdwDataLen);
    case PP_USE_HARDWARE_RNG:
        // Answers whether a hardware generator is there; no data.
        if ((impl.ImplType() & CRYPT_IMPL_HARDWARE) == 0) return Fail(NTE_BAD_TYPE);
        *pdwDataLen = 0;
        return TRUE;
    default:
        if (DWORD err = impl.GetParam(dwParam, pbData, pdwDataLen, dwFlags)) return Fail(err);
        return TRUE;
    }
}

BOOL WINAPI CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    auto p = LookupProv(hProv);
    if (!p) return Fail(NTE_BAD_UID);
    // PP_USE_HARDWARE_RNG is the one parameter that may come without data.
    if (!pbData && dwParam != PP_USE_HARDWARE_RNG) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    std::lock_guard<std::mutex> lock(p->mutex);
    DWORD err = 0;
    const BOOL result = p->provider->impl->SetParamResult(dwParam, pbData, dwFlags, &err);
    if (result == FALSE) return Fail(err);
    // A vendor's own value (not TRUE) comes back as the provider gave it, with its error.
    if (result != TRUE) SetLastError(err);
    return result;
}

BOOL WINAPI CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    // The handle is only checked for being valid; the bytes come from OpenSSL and not from the
    // provider. A zero length succeeds even with a null buffer.
    if (!LookupProv(hProv)) return Fail(NTE_BAD_UID);
    if (dwLen == 0) return TRUE;
    if (!pbBuffer) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (RAND_bytes(pbBuffer, static_cast<int>(std::min<DWORD>(dwLen, 0x7fffffff))) != 1) return Fail(NTE_FAIL);
    return TRUE;
}
