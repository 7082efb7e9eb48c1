// Public keys decoded once: verifying many messages or lists of the same signer spends its time on
// the signature, not on decoding the signer's key again (OpenSSL's key decoders cost more than an
// RSA verification). A decoded key is only read afterwards, so threads share it.
#include "CertInternal.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <deque>
#include <mutex>

namespace vort::crypt::cert {
namespace {

constexpr size_t kKeptKeys = 16;

struct KeptKey {
    Bytes spki;
    EVP_PKEY* key = nullptr;
};

struct KeptKeys {
    std::mutex lock;
    std::deque<KeptKey> keys;  // the last one used first
};

// Never destroyed: a key freed after OpenSSL's own clean-up at exit would touch freed state.
KeptKeys& Kept() {
    static KeptKeys* const kept = new KeptKeys;
    return *kept;
}

}  // namespace

EVP_PKEY* KeptPublicKey(const unsigned char* spki, size_t len) {
    if (spki == nullptr || len == 0) return nullptr;
    KeptKeys& kept = Kept();
    {
        std::lock_guard<std::mutex> hold(kept.lock);
        for (auto it = kept.keys.begin(); it != kept.keys.end(); ++it) {
            if (it->spki.size() != len || std::memcmp(it->spki.data(), spki, len) != 0) continue;
            if (EVP_PKEY_up_ref(it->key) != 1) return nullptr;
            EVP_PKEY* key = it->key;
            if (it != kept.keys.begin()) {
                KeptKey moved = std::move(*it);
                kept.keys.erase(it);
                kept.keys.push_front(std::move(moved));
            }
            return key;
        }
    }
    const unsigned char* p = spki;
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(len));
    if (key == nullptr) return nullptr;
    if (p != spki + len) return key;  // bytes after the key: not kept under these bytes
    try {
        KeptKey k{Bytes(spki, spki + len), key};
        if (EVP_PKEY_up_ref(key) != 1) return key;
        try {
            std::lock_guard<std::mutex> hold(kept.lock);
            kept.keys.push_front(std::move(k));
            while (kept.keys.size() > kKeptKeys) {
                EVP_PKEY_free(kept.keys.back().key);
                kept.keys.pop_back();
            }
        } catch (const std::bad_alloc&) {
            EVP_PKEY_free(key);  // the reference the list would have held
        }
    } catch (const std::bad_alloc&) {
        // Not kept: the caller still has its key.
    }
    return key;
}

}  // namespace vort::crypt::cert
