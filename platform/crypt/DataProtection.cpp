// Per-user data protection: CryptProtectData / CryptUnprotectData (see wincrypt_dpapi.h).
//
// Blob layout (integers little-endian):
//   "VDPB" | version 1 (1 byte) | key identifier (16) | description length n (4) |
//   description (n bytes of UTF-16LE, no terminator) | nonce (12) | ciphertext | GCM tag (16)
// Everything before the ciphertext, then the entropy's length (4) and bytes, is the associated
// data, so neither the description nor the entropy can be changed without the tag failing. The
// key identifier (a hash of the key, not the key) tells a blob of another key from an altered one.
#include <windows.h>
#include <wincrypt.h>

#include "ProviderCore.h"

#include <vort/MachineRoot.h>
#include <vort/StateFile.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Encrypts data under a random key kept in a file for each user and packs the result into one
// self-describing blob, then reverses it. Both calls check their arguments alike, load the key
// through LoadKey and compute its identifier; only protecting may create the key. AssociatedData
// must rebuild the same bytes on both sides, or Gcm refuses the tag. Results leave through HandOut
// in LocalAlloc memory, while key and plaintext copies held here are wiped.
constexpr uint8_t kMagic[4] = {'V', 'D', 'P', 'B'};
constexpr uint8_t kVersion = 1;
constexpr size_t kKeyLen = 32, kKeyIdLen = 16, kNonceLen = 12, kTagLen = 16;
// 4 + 1 + 16 + 4 = 25 bytes, so the description length sits at offset 21 and the description
// starts at 25.
constexpr size_t kFixedHeader = sizeof kMagic + 1 + kKeyIdLen + 4;
// A description longer than this is refused (the blob's length field could hold more).
constexpr size_t kMaxDescription = 64 * 1024;

BOOL Fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}
DWORD Hr(HRESULT hr) { return static_cast<DWORD>(hr); }

// The 32 key bytes, wiped when dropped.
struct UserKey {
    uint8_t bytes[kKeyLen] = {};
    // OPENSSL_cleanse is used because a plain memset of memory about to die may be optimised away.
    ~UserKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

std::string KeyFolder() { return vort::MachineRoot() + "/users/" + vort::crypt::UserName() + "/Protect"; }

// Reads the key file: 1 read, 0 missing, -1 unreadable or not a key.
int ReadKey(const std::string& path, UserKey& key) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Missing and unreadable must stay apart: LoadKey makes a new key only for a missing file,
    // since replacing an existing one would leave its blobs impossible to open.
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    // The extra byte exposes a file that is too long: it gives got = 33, not 32. A read error ends
    // the loop too, and the length test then judges what arrived.
    uint8_t buf[kKeyLen + 1];
    size_t got = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got == sizeof buf) break;
    }
    ::close(fd);
    bool ok = got == kKeyLen;
    if (ok) memcpy(key.bytes, buf, kKeyLen);
    OPENSSL_cleanse(buf, sizeof buf);
    return ok ? 1 : -1;
}

// The user's key; made (random, 0600) under the folder's lock when `create` and it is missing.
DWORD LoadKey(bool create, UserKey& key) {
    const std::string folder = KeyFolder();
    const std::string path = folder + "/UserKey";
    int r = ReadKey(path, key);
    if (r == 1) return 0;
    // Unprotecting never creates a key, because a fresh one could not open an existing blob.
    if (r < 0 || !create) return Hr(NTE_BAD_KEY_STATE);
    std::string why;
    if (!vort::EnsurePrivateFolder(folder, &why)) return static_cast<DWORD>(ERROR_ACCESS_DENIED);
    vort::StateLock lock;
    if (!lock.Acquire(vort::LockPathFor(path))) return static_cast<DWORD>(ERROR_ACCESS_DENIED);
    r = ReadKey(path, key);  // another process may have made it meanwhile
    if (r == 1) return 0;
    if (r < 0) return Hr(NTE_BAD_KEY_STATE);
    if (RAND_bytes(key.bytes, kKeyLen) != 1) return Hr(NTE_FAIL);
    // The first read in this function takes no lock, so the file has to appear whole; a partly
    // written one would be too short and be reported as a bad key.
    if (!vort::WriteFileAtomic(path, key.bytes, kKeyLen, 0600, vort::FileMode::Force))
        return static_cast<DWORD>(ERROR_WRITE_FAULT);
    return 0;
}

// SHA-256 over the label and the key, cut to its first 16 bytes. A changed label or cut would make
// existing blobs look as if they belonged to another key.
void KeyId(const UserKey& key, uint8_t out[kKeyIdLen]) {
    static const char kLabel[] = "vort user key id";
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, kLabel, sizeof kLabel - 1) == 1 &&
              EVP_DigestUpdate(ctx, key.bytes, kKeyLen) == 1 && EVP_DigestFinal_ex(ctx, md, &n) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) memset(md, 0, sizeof md);
    memcpy(out, md, kKeyIdLen);
}

void PutLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t GetLe32(const uint8_t* p) {
    // The top byte is widened before its shift; as a promoted int, a value of 0x80 or more would
    // shift into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The header passed in ends with the nonce. Entropy that is null or empty counts as length 0, so a
// blob made with one opens with the other.
Bytes AssociatedData(const uint8_t* header, size_t headerLen, const DATA_BLOB* entropy) {
    Bytes aad(header, header + headerLen);
    uint32_t n = entropy && entropy->pbData ? entropy->cbData : 0;
    PutLe32(aad, n);
    if (n) aad.insert(aad.end(), entropy->pbData, entropy->pbData + n);
    return aad;
}

// AES-256-GCM in one go; false when the tag does not verify (decryption) or OpenSSL fails.
bool Gcm(bool encrypt, const UserKey& key, const uint8_t* nonce, const Bytes& aad, const uint8_t* in, size_t inLen,
         uint8_t* out, uint8_t* tag) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // OpenSSL takes these lengths as int, so larger ones are refused before the casts.
    if (!ctx || inLen > 0x7fffffff || aad.size() > 0x7fffffff) return false;
    int n = 0;
    // The cipher is chosen first without a key, because the nonce length has to be set before the
    // nonce itself is given.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce, encrypt ? 1 : 0) != 1)
        return false;
    // A null output pointer marks the input as associated data, which must go in before any of the
    // text.
    if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    if (inLen && EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(inLen)) != 1) return false;
    // The expected tag must be in place before the final call, which does the comparison. Until
    // that succeeds, the bytes in out are unverified.
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag) != 1)
        return false;
    if (EVP_CipherFinal_ex(ctx.get(), out + inLen, &n) != 1) return false;
    return !encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag) == 1;
}

// The caller owns the block and releases it with LocalFree. Empty data still gets a one-byte
// block, so success hands out a real pointer with a length of 0.
BOOL HandOut(const uint8_t* data, size_t n, DATA_BLOB* out) {
    if (n > 0xFFFFFFFFu) return Fail(Hr(NTE_FAIL));
    auto* p = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, n ? n : 1));
    if (!p) return Fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    if (n) memcpy(p, data, n);
    out->pbData = p;
    out->cbData = static_cast<DWORD>(n);
    return TRUE;
}

// A null blob passes, since entropy is optional; the input blob is tested for null separately.
bool BadBlob(const DATA_BLOB* b) { return b && b->cbData && !b->pbData; }

// What both calls refuse alike: missing blobs, flags and prompts that are not offered.
bool BadArguments(const DATA_BLOB* in, const DATA_BLOB* entropy, const void* reserved,
                  const CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, const DATA_BLOB* out) {
    if (!in || BadBlob(in) || BadBlob(entropy) || reserved || !out) return true;
    // Other flags are refused, not ignored: a request for machine-wide protection fails instead of
    // giving a blob tied to one user's key.
    if (flags & ~static_cast<DWORD>(CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_AUDIT)) return true;
    return prompt && (prompt->dwPromptFlags & (CRYPTPROTECT_PROMPT_ON_PROTECT | CRYPTPROTECT_PROMPT_ON_UNPROTECT));
}

}  // namespace

BOOL WINAPI CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                             CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut) {
    if (BadArguments(pDataIn, pOptionalEntropy, pvReserved, pPromptStruct, dwFlags, pDataOut))
        return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    pDataOut->pbData = nullptr;
    pDataOut->cbData = 0;
    size_t units = 0;
    if (szDataDescr)
        while (szDataDescr[units] && units <= kMaxDescription / 2) ++units;
    if (units * 2 > kMaxDescription) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    UserKey key;
    if (DWORD err = LoadKey(true, key)) return Fail(err);

    Bytes blob(kMagic, kMagic + sizeof kMagic);
    blob.push_back(kVersion);
    uint8_t id[kKeyIdLen];
    KeyId(key, id);
    blob.insert(blob.end(), id, id + kKeyIdLen);
    PutLe32(blob, static_cast<uint32_t>(units * 2));
    for (size_t i = 0; i < units; ++i) {
        blob.push_back(static_cast<uint8_t>(szDataDescr[i]));
        blob.push_back(static_cast<uint8_t>(szDataDescr[i] >> 8));
    }
    // GCM breaks down if a nonce repeats under one key, and the user's key is reused, so each blob
    // draws a new one.
    uint8_t nonce[kNonceLen];
    if (RAND_bytes(nonce, kNonceLen) != 1) return Fail(Hr(NTE_FAIL));
    blob.insert(blob.end(), nonce, nonce + kNonceLen);
    const size_t headerLen = blob.size();
    const Bytes aad = AssociatedData(blob.data(), headerLen, pOptionalEntropy);
    const size_t n = pDataIn->cbData;
    // Ciphertext and tag are written in place: 10 bytes without a description give 37 + 10 + 16 =
    // 63. The associated data is its own copy, so it survives the vector moving.
    blob.resize(headerLen + n + kTagLen);
    if (!Gcm(true, key, nonce, aad, pDataIn->pbData, n, blob.data() + headerLen, blob.data() + headerLen + n))
        return Fail(Hr(NTE_FAIL));
    return HandOut(blob.data(), blob.size(), pDataOut);
}

BOOL WINAPI CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                               PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                               DATA_BLOB* pDataOut) {
    if (ppszDataDescr) *ppszDataDescr = nullptr;
    if (BadArguments(pDataIn, pOptionalEntropy, pvReserved, pPromptStruct, dwFlags, pDataOut))
        return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    pDataOut->pbData = nullptr;
    pDataOut->cbData = 0;

    const uint8_t* b = pDataIn->pbData;
    const size_t len = pDataIn->cbData;
    // The shortest blob is 25 + 12 + 16 = 53 bytes. This test comes first so that the magic, the
    // version and the fixed fields are read within bounds.
    if (len < kFixedHeader + kNonceLen + kTagLen || memcmp(b, kMagic, sizeof kMagic) != 0 || b[4] != kVersion)
        return Fail(static_cast<DWORD>(ERROR_INVALID_DATA));
    const size_t descLen = GetLe32(b + kFixedHeader - 4);
    // The subtraction cannot wrap after the length check above, and comparing this way avoids
    // adding an untested length. An odd length cannot be UTF-16.
    if (descLen % 2 || descLen > len - kFixedHeader - kNonceLen - kTagLen)
        return Fail(static_cast<DWORD>(ERROR_INVALID_DATA));
    const size_t headerLen = kFixedHeader + descLen + kNonceLen;
    const size_t n = len - headerLen - kTagLen;

    UserKey key;
    if (DWORD err = LoadKey(false, key)) return Fail(err);
    uint8_t id[kKeyIdLen];
    KeyId(key, id);
    // Checked before decrypting, so another key's blob gives NTE_BAD_KEY_STATE and a failed tag
    // gives ERROR_INVALID_DATA.
    if (CRYPTO_memcmp(id, b + sizeof kMagic + 1, kKeyIdLen) != 0) return Fail(Hr(NTE_BAD_KEY_STATE));

    const Bytes aad = AssociatedData(b, headerLen, pOptionalEntropy);
    // The extra room keeps the buffer non-empty even when the plaintext is.
    Bytes plain(n + 16);
    uint8_t tag[kTagLen];
    memcpy(tag, b + headerLen + n, kTagLen);
    // The nonce is the last 12 bytes of the header.
    bool ok = Gcm(false, key, b + headerLen - kNonceLen, aad, b + headerLen, n, plain.data(), tag);
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return Fail(static_cast<DWORD>(ERROR_INVALID_DATA));
    }
    BOOL handed = HandOut(plain.data(), n, pDataOut);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!handed) return FALSE;
    if (ppszDataDescr) {
        // The description is handed out only after the tag has vouched for it, in a block of its
        // own that the caller frees.
        auto* text = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, descLen + sizeof(WCHAR)));
        if (!text) {
            // The caller gets both results or neither, so the plaintext already handed out is
            // wiped and taken back.
            OPENSSL_cleanse(pDataOut->pbData, pDataOut->cbData);
            LocalFree(pDataOut->pbData);
            pDataOut->pbData = nullptr;
            pDataOut->cbData = 0;
            return Fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        }
        const uint8_t* d = b + kFixedHeader;
        for (size_t i = 0; i < descLen / 2; ++i) text[i] = static_cast<WCHAR>(d[2 * i] | (d[2 * i + 1] << 8));
        text[descLen / 2] = 0;
        *ppszDataDescr = text;
    }
    SetLastError(0);
    return TRUE;
}
