// What a software container keeps between calls so that a signature does not read and parse the
// container file again: the file's stamp (vort/FileStamp.h) at the last read, and each slot's
// private key as parsed from the bytes it was read from (matched on their digest). Header-only, like SoftCsp.h.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vort/FileStamp.h"

namespace vort::crypt::soft {

using vort::FileStamp;
using vort::ReadFileStamped;
using vort::StampSettled;

// The SHA-256 of a slot's wrapped bytes: what a kept key is matched on, so that no copy of the
// bytes themselves is kept beside the key.
using WrappedDigest = std::array<uint8_t, 32>;

// All zero when it could not be had: such a digest matches nothing.
inline WrappedDigest DigestOfWrapped(const std::vector<uint8_t>& wrapped) {
    WrappedDigest d{};
    unsigned int n = 0;
    if (EVP_Digest(wrapped.data(), wrapped.size(), d.data(), &n, EVP_sha256(), nullptr) != 1 || n != d.size())
        d.fill(0);
    return d;
}

inline bool IsDigest(const WrappedDigest& d) {
    for (uint8_t b : d)
        if (b != 0) return true;
    return false;
}

// A private key parsed from the wrapped bytes of the given digest, under the key wrap's
// generation (a provider whose wrap depends on a PIN drops its keys when the PIN is cleared or
// replaced).
class CachedPrivateKey {
public:
    ~CachedPrivateKey() { Clear(); }

    // The cached key (a new reference) when it was parsed from bytes of exactly this digest.
    EVP_PKEY* Find(const WrappedDigest& wrapped, uint64_t generation) const {
        if (!key_ || generation != generation_ || !IsDigest(wrapped) || wrapped != wrapped_) return nullptr;
        EVP_PKEY_up_ref(key_);
        return key_;
    }
    void Keep(const WrappedDigest& wrapped, uint64_t generation, EVP_PKEY* key) {
        Clear();
        if (!key || !IsDigest(wrapped) || !EVP_PKEY_up_ref(key)) return;
        wrapped_ = wrapped;
        generation_ = generation;
        key_ = key;
    }
    void Clear() {
        EVP_PKEY_free(key_);
        key_ = nullptr;
        wrapped_.fill(0);
    }

private:
    WrappedDigest wrapped_{};
    uint64_t generation_ = 0;
    EVP_PKEY* key_ = nullptr;
};

// The private keys parsed last in this process, kept after the contexts on their containers
// are gone so that a caller that acquires a context for each signature does not parse (and set
// up the blinding of) the key every time. At most Capacity() keys, the least recently used going
// first. A key is found only for exactly the wrapped bytes (by their digest) and wrap generation
// it was parsed from, under the same wrap; a container that changed or went is therefore never
// served from here (its file's stamp is checked, and its bytes read when it changed, first).
class RecentKeys {
public:
    static constexpr size_t kDefaultCapacity = 16;

    // One per process (per provider library, for a plug-in built with hidden symbols).
    static RecentKeys& Instance() {
        static RecentKeys keys;
        return keys;
    }

    void SetCapacity(size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        capacity_ = n;
        Trim();
    }
    size_t Capacity() {
        std::lock_guard<std::mutex> lock(mutex_);
        return capacity_;
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

    // A new reference to the key of (path, slot) when it was parsed from bytes of this digest.
    EVP_PKEY* Find(const std::string& path, int slot, const void* wrap, const WrappedDigest& wrapped,
                   uint64_t generation) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->path != path || it->slot != slot || it->wrap != wrap) continue;
            EVP_PKEY* key = it->key->Find(wrapped, generation);
            if (key) entries_.splice(entries_.begin(), entries_, it);  // most recently used first
            return key;
        }
        return nullptr;
    }

    void Keep(const std::string& path, int slot, const void* wrap, const WrappedDigest& wrapped,
              uint64_t generation, EVP_PKEY* key) {
        std::lock_guard<std::mutex> lock(mutex_);
        Drop([&](const Entry& e) { return e.path == path && e.slot == slot; });
        if (capacity_ == 0) return;
        Entry e{path, slot, wrap, std::make_unique<CachedPrivateKey>()};
        e.key->Keep(wrapped, generation, key);
        entries_.push_front(std::move(e));
        Trim();
    }

    // The keys of a container that was deleted.
    void Forget(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        Drop([&](const Entry& e) { return e.path == path; });
    }

private:
    struct Entry {
        std::string path;
        int slot;
        const void* wrap;
        std::unique_ptr<CachedPrivateKey> key;
    };
    template <class Pred>
    void Drop(Pred pred) {
        for (auto it = entries_.begin(); it != entries_.end();) it = pred(*it) ? entries_.erase(it) : std::next(it);
    }
    void Trim() {
        while (entries_.size() > capacity_) entries_.pop_back();
    }

    std::mutex mutex_;
    std::list<Entry> entries_;
    size_t capacity_ = kDefaultCapacity;
};

}  // namespace vort::crypt::soft
