// What a software container keeps between calls so that a signature does not read and parse the
// container file again: the file's stamp (vort/FileStamp.h) at the last read, and each slot's
// private key as parsed from the bytes it was read from. Header-only, like SoftCsp.h.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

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

// The private keys parsed last in this process, kept after the contexts on their containers
// are gone so that a caller that acquires a context for each signature does not parse (and set
// up the blinding of) the key every time. At most Capacity() keys, the least recently used going
// first. A key is found only for exactly the wrapped bytes and wrap generation it was parsed
// from, under the same wrap; a container that changed or went is therefore never served from
// here (its bytes are read from the file first).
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

    // A new reference to the key of (path, slot) when it was parsed from these bytes.
    EVP_PKEY* Find(const std::string& path, int slot, const void* wrap, const std::vector<uint8_t>& wrapped,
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

    void Keep(const std::string& path, int slot, const void* wrap, const std::vector<uint8_t>& wrapped,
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
