// What a software container keeps between calls so that a signature does not read and parse the
// container file again: the file's stamp (vort/FileStamp.h) at the last read, and each slot's
// private key as parsed from the bytes it was read from. Header-only, like SoftCsp.h.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "vort/FileStamp.h"

namespace vort::crypt::soft {

using vort::FileStamp;
using vort::ReadFileStamped;
using vort::StampSettled;

// A private key parsed from the wrapped bytes it came from, under the key wrap's generation
// (a provider whose wrap depends on a PIN drops its keys when the PIN is cleared or replaced).
class CachedPrivateKey {
public:
    ~CachedPrivateKey() { Clear(); }

    // The cached key (a new reference) when it was parsed from exactly these bytes.
    EVP_PKEY* Find(const std::vector<uint8_t>& wrapped, uint64_t generation) const {
        if (!key_ || generation != generation_ || wrapped != wrapped_) return nullptr;
        EVP_PKEY_up_ref(key_);
        return key_;
    }
    void Keep(const std::vector<uint8_t>& wrapped, uint64_t generation, EVP_PKEY* key) {
        Clear();
        if (!key || !EVP_PKEY_up_ref(key)) return;
        wrapped_ = wrapped;
        generation_ = generation;
        key_ = key;
    }
    void Clear() {
        EVP_PKEY_free(key_);
        key_ = nullptr;
        if (!wrapped_.empty()) OPENSSL_cleanse(wrapped_.data(), wrapped_.size());
        wrapped_.clear();
    }

private:
    std::vector<uint8_t> wrapped_;
    uint64_t generation_ = 0;
    EVP_PKEY* key_ = nullptr;
};

}  // namespace vort::crypt::soft
