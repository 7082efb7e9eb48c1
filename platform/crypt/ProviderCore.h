// Inside of the provider half of the CryptoAPI layer: the provider table, loaded providers and
// the objects behind provider, key and hash handles.
#pragma once

#include <wincrypt.h>

#include "vort/crypt/CspPlugin.h"

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vort::crypt {

// Registry key of the provider table (one sub-key per provider: "Image Path", "Type").
inline constexpr const char* kProviderKey = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
inline constexpr const char* kProviderTypesKey = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types";
// "Image Path" of the providers built into this layer.
inline constexpr const char* kBuiltinImage = "vortrsa.dll";

// A provider in use. Loaded once per process and kept: a PIN handed to a token provider stays
// with it, as it does with a provider library on Windows.
struct LoadedProvider {
    std::string name;
    DWORD type = 0;
    std::unique_ptr<CspProvider> impl;
    HMODULE library = nullptr;  // null for a built-in provider

    // Whether the provider's algorithm list names alg. The list a provider gives does not change
    // while it is loaded: it is asked once.
    bool Offers(ALG_ID alg) {
        std::call_once(listed_, [this] {
            for (const CspAlgorithm& a : impl->Algorithms()) ids_.push_back(a.id);
        });
        for (ALG_ID id : ids_)
            if (id == alg) return true;
        return false;
    }

private:
    std::once_flag listed_;
    std::vector<ALG_ID> ids_;
};

// Finds (loading on first use) a provider by name, or the default of a type when the name is
// empty or null. Sets no last error; returns the Windows error value.
DWORD FindProvider(const char* name, DWORD type, std::shared_ptr<LoadedProvider>& out);

// Writes the built-in providers and the defaults into the provider table when it has none yet.
void EnsureProviderTable();

// The user's name as the per-user folders under the machine root spell it.
std::string UserName();

// Folders for a provider's containers.
std::string UserContainerFolder(const std::string& sub);
std::string MachineContainerFolder(const std::string& sub);

// The built-in RSA software provider (one implementation under the three platform names).
std::unique_ptr<CspProvider> CreateBuiltinRsaProvider(const CspEnvironment& env);

struct ProvObject {
    std::shared_ptr<LoadedProvider> provider;
    std::shared_ptr<CspContainer> container;  // ephemeral for a verification context
    DWORD acquireFlags = 0;
    bool verifyContext = false;
    int refs = 1;  // CryptContextAddRef
    std::mutex mutex;
    std::vector<std::string> enumNames;  // PP_ENUMCONTAINERS state
    size_t enumPos = 0;
    bool enumStarted = false;
    std::vector<CspAlgorithm> algs;  // PP_ENUMALGS / PP_ENUMALGS_EX state
    size_t algPos = 0, algExPos = 0;
    bool algStarted = false, algExStarted = false;
};

struct SessionKey;

struct KeyObject {
    std::shared_ptr<ProvObject> prov;     // keeps the provider and its container alive
    std::shared_ptr<CspKeyPair> pair;     // a container's key pair, or null
    std::shared_ptr<SessionKey> session;  // a symmetric key (then pair is null and pub empty)
    RsaPublicKey pub;                     // the public half of an RSA key
    ALG_ID alg = 0;
    DWORD permissions = 0;
    std::mutex mutex;
};

struct HashObject {
    std::shared_ptr<ProvObject> prov;
    ALG_ID alg = 0;
    const EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    Bytes value;         // set when the hash is finished (read or set)
    bool finished = false;
    // CALG_HMAC: the key's bytes until HP_HMAC_INFO picks the hash; then the outer pad.
    bool hmac = false;
    Bytes hmacKey, hmacOuter;
    std::mutex mutex;
    ~HashObject() {
        EVP_MD_CTX_free(ctx);
        OPENSSL_cleanse(hmacKey.data(), hmacKey.size());
        OPENSSL_cleanse(hmacOuter.data(), hmacOuter.size());
    }
};

// Handle tables: handles are small increasing numbers, never reused within a process.
std::shared_ptr<ProvObject> LookupProv(HCRYPTPROV h);
std::shared_ptr<KeyObject> LookupKey(HCRYPTKEY h);
std::shared_ptr<HashObject> LookupHash(HCRYPTHASH h);
HCRYPTPROV AddProv(std::shared_ptr<ProvObject> p);
HCRYPTKEY AddKey(std::shared_ptr<KeyObject> k);
HCRYPTHASH AddHash(std::shared_ptr<HashObject> h);
bool RemoveProv(HCRYPTPROV h);
bool RemoveKey(HCRYPTKEY h);
bool RemoveHash(HCRYPTHASH h);

// The digest of an ALG_ID (null for one this layer does not hash) and its DigestInfo prefix.
const EVP_MD* DigestOf(ALG_ID alg);
Bytes DigestInfoPrefix(ALG_ID alg);

// Failure with a Windows error value: sets the last error, returns FALSE.
inline BOOL Fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}
inline BOOL Fail(HRESULT err) { return Fail(static_cast<DWORD>(err)); }

// The two-call idiom: null buffer gives the size; a small buffer gives ERROR_MORE_DATA and the
// size; otherwise the bytes are copied.
BOOL CopyOut(const void* data, size_t n, BYTE* out, DWORD* outLen);

}  // namespace vort::crypt
