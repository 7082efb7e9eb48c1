// The vendor token provider plug-in (see VendorToken.h).
#include "VendorToken.h"

#include "vort/crypt/SoftCsp.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>

namespace {

using namespace vort::crypt;
using vort::crypt::soft::PkeyPtr;

// Emulates a PIN-protected hardware token with files in the user's folder. VortTokenInit must
// first write token.dat, which holds a PBKDF2 verifier of the PIN and the try counter;
// VortCspCreate then makes a VendorProvider over that folder. A PIN arrives through SetParam or
// the prompt, passes CheckPin and lands in PinCache, from which PinKeyWrap takes it to encrypt and
// decrypt the private keys of the soft containers. Opening, deleting or listing containers needs a
// readable token.dat, but no PIN.
constexpr DWORD kIterations = 20000;
// Both lengths are part of the layout of token.dat: 11 + 16 + 32 = 59 bytes. Changing either makes
// ParseToken refuse the tokens already written.
constexpr size_t kSaltLen = 16, kVerifierLen = 32;
constexpr const char* kTokenFile = "token.dat";

DWORD Err(HRESULT hr) { return static_cast<DWORD>(hr); }

// The contents of token.dat. A valid state has limit from 1 to 15 and left no greater than limit;
// left at 0 means locked. The iteration count is stored with the token, so a new kIterations does
// not spoil the verifiers of existing ones.
struct TokenState {
    BYTE limit = 0, left = 0;
    DWORD iterations = kIterations;
    BYTE salt[kSaltLen] = {};
    BYTE verifier[kVerifierLen] = {};
};

// Derives kVerifierLen bytes from the PIN into out, which must have room for them. Creating a
// token and checking a PIN both go through here, so a change of digest or length would make every
// stored verifier fail.
bool Verifier(const std::string& pin, const BYTE* salt, DWORD iterations, BYTE* out) {
    return PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt, kSaltLen, static_cast<int>(iterations),
                             EVP_sha256(), kVerifierLen, out) == 1;
}

// Layout: a 5-byte tag with the version, limit, left, the iteration count from offset 7 with its
// low byte first (20000 is 20 4E 00 00), the salt from 11 and the verifier from 27. ParseToken
// reads the same offsets, so the two must change together.
Bytes SerializeToken(const TokenState& t) {
    Bytes out = {'V', 'T', 'O', 'K', 1, t.limit, t.left};
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(t.iterations >> (8 * i)));
    out.insert(out.end(), t.salt, t.salt + kSaltLen);
    out.insert(out.end(), t.verifier, t.verifier + kVerifierLen);
    return out;
}

bool ParseToken(const Bytes& in, TokenState& t) {
    // The exact size is tested first, so the fixed offsets below stay inside the data.
    if (in.size() != 11 + kSaltLen + kVerifierLen || memcmp(in.data(), "VTOK\x01", 5) != 0) return false;
    t.limit = in[5];
    t.left = in[6];
    t.iterations = in[7] | (in[8] << 8) | (in[9] << 16) | (static_cast<DWORD>(in[10]) << 24);
    memcpy(t.salt, in.data() + 11, kSaltLen);
    memcpy(t.verifier, in.data() + 11 + kSaltLen, kVerifierLen);
    // The ranges keep a damaged file from giving an impossible counter or an endless derivation.
    // By now t is already overwritten, so a caller must not use it after false.
    return t.limit >= 1 && t.limit <= 15 && t.left <= t.limit && t.iterations >= 1000 && t.iterations <= 1000000;
}

// The answers a test sets for the provider name the plug-in is registered under (see
// VendorToken.h), read afresh at every call. A line that does not hold a known name and a whole
// number is ignored.
struct VendorAnswers {
    // A separate flag, because 0 is itself a value the file may set.
    bool haveRefusal = false;
    DWORD refusal = 0;
    bool haveTries = false;
    DWORD tries = 0;
    std::string promptPin;  // the answer of the vendor's PIN dialog, empty: cancelled
};

VendorAnswers ReadAnswers(const std::string& folder) {
    VendorAnswers answers;
    Bytes data;
    if (!soft::ReadFileBytes(folder + "/" + VORT_TOKEN_ANSWERS_FILE, data)) return answers;
    std::istringstream lines(std::string(data.begin(), data.end()));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first '=' splits the line, so a PIN may contain others. A line with nothing after it
        // is skipped and does not reset an earlier answer; of repeated valid lines the last one
        // counts.
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq + 1 >= line.size()) continue;
        const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == VORT_TOKEN_ANSWER_PROMPT_PIN) {
            answers.promptPin = value;
            continue;
        }
        char* end = nullptr;
        // strtoull reports overflow through errno and does not clear it on success, so an old
        // value would reject a good number.
        errno = 0;
        const unsigned long long number = std::strtoull(value.c_str(), &end, 0);
        // Base 0 takes decimal, 0x hex and octal, so "0x10" is 16 and "010" is 8. The '-' needs
        // its own test because strtoull accepts a sign and wraps: "-18446744073709551615" would
        // pass as 1.
        if (errno != 0 || end == value.c_str() || *end != 0 || value[0] == '-' || number > 0xFFFFFFFFull) continue;
        if (name == VORT_TOKEN_ANSWER_REFUSAL) {
            answers.haveRefusal = true;
            answers.refusal = static_cast<DWORD>(number);
        } else if (name == VORT_TOKEN_ANSWER_TRIES) {
            answers.haveTries = true;
            answers.tries = static_cast<DWORD>(number);
        }
    }
    return answers;
}

// The PIN presented last and accepted, kept in memory for the life of the provider (the process)
// and wiped when it is replaced; with it the token's PBKDF2 iteration count, which also protects
// the keys at rest.
class PinCache {
public:
    ~PinCache() { Clear(); }
    void Set(const std::string& pin, DWORD iterations) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Compared before Wipe, which empties pin_ and clears have_. The sizes must match first,
        // since CRYPTO_memcmp reads the same length from both.
        bool same = have_ && pin.size() == pin_.size() && CRYPTO_memcmp(pin.data(), pin_.data(), pin.size()) == 0;
        Wipe();
        pin_ = pin;
        iterations_ = iterations;
        have_ = true;
        // Presenting the held PIN again keeps the generation, so keys already parsed stay usable.
        // After a Clear even the same PIN counts as new.
        if (!same) ++generation_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        Wipe();
        ++generation_;
    }
    // Changes when another PIN is accepted or the PIN is cleared: keys parsed before are dropped.
    uint64_t Generation() {
        std::lock_guard<std::mutex> lock(mutex_);
        return generation_;
    }
    // Copies the PIN out, so the caller has to wipe its copy. The PIN and its iteration count are
    // read under one lock and so belong together.
    bool Get(std::string& out, DWORD* iterations = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        out = pin_;
        if (iterations) *iterations = iterations_;
        return have_;
    }

private:
    // The caller holds mutex_, except that nothing else may be using the object. The bytes are
    // overwritten before clear, which by itself only sets the length.
    void Wipe() {
        if (!pin_.empty()) OPENSSL_cleanse(pin_.data(), pin_.size());
        pin_.clear();
        have_ = false;
    }
    std::mutex mutex_;
    std::string pin_;
    DWORD iterations_ = kIterations;
    bool have_ = false;
    uint64_t generation_ = 0;
};

// Private keys at rest: encrypted PKCS#8 under the user PIN. Without an accepted PIN the token
// does not let a private key out.
class PinKeyWrap : public soft::KeyWrap {
public:
    explicit PinKeyWrap(std::shared_ptr<PinCache> pins) : pins_(std::move(pins)) {}
    // The vendor's PIN dialog, shown when no PIN is held; true when it gave an accepted PIN.
    void SetPrompt(std::function<bool()> prompt) {
        std::lock_guard<std::mutex> lock(promptMutex_);
        prompt_ = std::move(prompt);
    }
    DWORD Wrap(EVP_PKEY* key, Bytes& out) override {
        std::string pin;
        DWORD iterations = kIterations;
        // Prompt runs only when no PIN is held. An accepted answer reaches the cache through
        // CheckPin, so the second Get fetches it from there.
        if (!pins_->Get(pin, &iterations) && !(Prompt() && pins_->Get(pin, &iterations))) {
            OPENSSL_cleanse(pin.data(), pin.size());
            return Err(SCARD_W_CARD_NOT_AUTHENTICATED);
        }
        out = soft::PrivateDer(key, &pin, static_cast<int>(iterations));
        OPENSSL_cleanse(pin.data(), pin.size());
        return out.empty() ? Err(NTE_FAIL) : 0;
    }
    DWORD Unwrap(const Bytes& in, PkeyPtr& out) override {
        std::string pin;
        if (!pins_->Get(pin) && !(Prompt() && pins_->Get(pin))) {
            OPENSSL_cleanse(pin.data(), pin.size());
            return Err(SCARD_W_CARD_NOT_AUTHENTICATED);
        }
        // Only the PIN is needed here, not the iteration count. A key that does not open under the
        // accepted PIN is reported as a bad key set, not as a wrong PIN.
        out = soft::ParsePrivateDer(in, &pin);
        OPENSSL_cleanse(pin.data(), pin.size());
        return out ? 0 : Err(NTE_BAD_KEYSET);
    }
    uint64_t Generation() const override { return pins_->Generation(); }

private:
    bool Prompt() {
        // The lock is held while the prompt runs, so SetPrompt waits for a running one to end. The
        // prompt itself must therefore not call SetPrompt or come back here, or it would block
        // itself.
        std::lock_guard<std::mutex> lock(promptMutex_);
        return prompt_ && prompt_();
    }
    std::shared_ptr<PinCache> pins_;
    std::mutex promptMutex_;
    std::function<bool()> prompt_;
};

class VendorProvider : public CspProvider {
public:
    explicit VendorProvider(const CspEnvironment& env)
        : folder_(env.userFolder), containers_(env.userFolder, env.machineFolder, env.keyCacheSize),
          pins_(std::make_shared<PinCache>()), wrap_(std::make_shared<PinKeyWrap>(pins_)) {
        wrap_->SetPrompt([this] { return PromptForPin(); });
    }
    // The prompt holds a bare pointer to this provider, while wrap_ is shared and may live on in
    // containers. Removing it, after any running prompt has ended, keeps a later Wrap or Unwrap
    // from calling into a destroyed provider.
    ~VendorProvider() override { wrap_->SetPrompt(nullptr); }

    // The vendor's PIN dialog, answered from the answer file.
    bool PromptForPin() {
        std::string pin = ReadAnswers(folder_).promptPin;
        // An empty or overlong answer is turned down before CheckPin and so costs no try; any
        // other wrong answer lowers the counter just as SetParam does.
        if (pin.empty() || pin.size() > 64) return false;
        const bool ok = CheckPin(pin) == 0;
        OPENSSL_cleanse(pin.data(), pin.size());
        return ok;
    }

    DWORD ImplType() const override { return CRYPT_IMPL_HARDWARE; }
    DWORD Version() const override { return 0x0200; }

    std::vector<CspAlgorithm> Algorithms() const override {
        std::vector<CspAlgorithm> algs = soft::SessionAlgorithms();
        algs.insert(algs.end(), {
            {CALG_SHA1, 160, 160, 160, CRYPT_FLAG_SIGNING, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
            {CALG_MD5, 128, 128, 128, CRYPT_FLAG_SIGNING, "MD5", "Message Digest 5 (MD5)"},
            {CALG_SHA_256, 256, 256, 256, 0, "SHA-256", "Secure Hash Algorithm (SHA-256)"},
            {CALG_RSA_SIGN, kDefaultBits, kMinBits, kMaxBits, CRYPT_FLAG_SIGNING, "RSA_SIGN", "RSA Signature"},
            {CALG_RSA_KEYX, kDefaultBits, kMinBits, kMaxBits, 0, "RSA_KEYX", "RSA Key Exchange"},
        });
        return algs;
    }

    DWORD OpenContainer(const std::string& name, DWORD flags, std::unique_ptr<CspContainer>& out) override {
        TokenState t;
        // A missing or malformed token.dat ends the call with SCARD_E_NO_SMARTCARD before any
        // container is touched; DeleteContainer and EnumContainers start the same way.
        if (DWORD err = LoadToken(t)) return err;
        // The token has no machine key sets.
        std::shared_ptr<soft::ContainerState> state;
        if (DWORD err = containers_.Open(name, flags & ~static_cast<DWORD>(CRYPT_MACHINE_KEYSET), wrap_, state))
            return err;
        out = std::make_unique<soft::SoftContainer>(state, kDefaultBits, kMinBits, kMaxBits);
        return 0;
    }

    // A container without a name, made without looking at token.dat. Its keys still go through
    // wrap_, so wrapping one needs an accepted PIN.
    DWORD OpenEphemeral(std::unique_ptr<CspContainer>& out) override {
        auto state = std::make_shared<soft::ContainerState>(std::string(), wrap_);
        out = std::make_unique<soft::SoftContainer>(state, kDefaultBits, kMinBits, kMaxBits);
        return 0;
    }

    DWORD DeleteContainer(const std::string& name, DWORD flags) override {
        TokenState t;
        if (DWORD err = LoadToken(t)) return err;
        // The caller's flags are replaced by 0, so a request for the machine key set acts on the
        // user's containers, as in OpenContainer.
        return containers_.Delete(name, 0);
    }

    DWORD EnumContainers(DWORD flags, std::vector<std::string>& names) override {
        TokenState t;
        if (DWORD err = LoadToken(t)) return err;
        return containers_.Enumerate(0, names);
    }

    DWORD SetParam(DWORD param, const BYTE* data, DWORD flags) override {
        if (param != PP_SIGNATURE_PIN && param != PP_KEYEXCHANGE_PIN) return Err(NTE_BAD_TYPE);
        if (flags) return Err(NTE_BAD_FLAGS);
        // The PIN is a zero-terminated text; a token PIN is at most 64 characters.
        size_t n = strnlen(reinterpret_cast<const char*>(data), 65);
        if (n == 0 || n > 64) return Err(SCARD_W_WRONG_CHV);
        std::string pin(reinterpret_cast<const char*>(data), n);
        DWORD err = CheckPin(pin);
        OPENSSL_cleanse(pin.data(), pin.size());
        return err;
    }

    // A refused signature PIN returns the answer file's refusal value, when it names one.
    BOOL SetParamResult(DWORD param, const BYTE* data, DWORD flags, DWORD* error) override {
        *error = SetParam(param, data, flags);
        if (*error == 0) return TRUE;
        const VendorAnswers answers = ReadAnswers(folder_);
        // With a refusal value of 5 the call returns 5 although the PIN was refused, so *error is
        // what tells success from failure.
        if (param == PP_SIGNATURE_PIN && answers.haveRefusal) return static_cast<BOOL>(answers.refusal);
        return FALSE;
    }

    // The vendor parameter of the tries left, as the answer file sets it; unknown without.
    DWORD GetParam(DWORD param, BYTE* data, DWORD* length, DWORD flags) override {
        if (param != VORT_TOKEN_TRIES_PARAM || flags != 0) return Err(NTE_BAD_TYPE);
        const VendorAnswers answers = ReadAnswers(folder_);
        if (!answers.haveTries) return Err(NTE_BAD_TYPE);
        const DWORD needed = sizeof(DWORD);
        // The usual size query: null data gets the needed length of 4, and a short buffer gets
        // ERROR_MORE_DATA with that length. Otherwise the number is written low byte first, 3 as
        // 03 00 00 00.
        if (data == nullptr) {
            *length = needed;
            return 0;
        }
        if (*length < needed) {
            *length = needed;
            return ERROR_MORE_DATA;
        }
        for (DWORD i = 0; i < needed; ++i) data[i] = static_cast<BYTE>(answers.tries >> (8 * i));
        *length = needed;
        return 0;
    }

private:
    static constexpr DWORD kDefaultBits = 2048;
    static constexpr DWORD kMinBits = 1024;
    static constexpr DWORD kMaxBits = 4096;

    std::string TokenPath() const { return folder_ + "/" + kTokenFile; }

    DWORD LoadToken(TokenState& t) const {
        Bytes data;
        if (!soft::ReadFileBytes(TokenPath(), data) || !ParseToken(data, t)) return Err(SCARD_E_NO_SMARTCARD);
        return 0;
    }

    // The whole check (read the counter, refuse when locked, check the PIN, write the new
    // counter) runs under the token's lock, so that programs guessing at once use one try each
    // and a right PIN never writes back a counter that another program has lowered meanwhile.
    // A counter that cannot be written fails the check.
    DWORD CheckPin(const std::string& pin) {
        // The mutex keeps out other threads of this provider and the file lock other programs.
        // Both are held until return, across the reading and the writing of the counter.
        std::lock_guard<std::mutex> lock(tokenMutex_);
        vort::StateLock fileLock;
        if (!fileLock.Acquire(vort::LockPathFor(TokenPath()))) return Err(SCARD_E_NO_SMARTCARD);
        TokenState t;
        if (DWORD err = LoadToken(t)) return err;
        // A locked token refuses even the right PIN, without deriving anything, and drops the PIN
        // held from before.
        if (t.left == 0) {
            pins_->Clear();
            return Err(SCARD_W_CHV_BLOCKED);
        }
        BYTE v[kVerifierLen];
        // A failed derivation says nothing about the PIN, so it costs no try and leaves the held
        // PIN in place.
        if (!Verifier(pin, t.salt, t.iterations, v)) return Err(NTE_FAIL);
        bool good = CRYPTO_memcmp(v, t.verifier, kVerifierLen) == 0;
        OPENSSL_cleanse(v, sizeof v);
        if (good) {
            // The file is written only when earlier wrong tries have lowered the counter. The PIN
            // enters the cache after that write, so a failed write leaves no accepted PIN behind.
            if (t.left != t.limit) {
                t.left = t.limit;
                if (!soft::WritePrivateFile(TokenPath(), SerializeToken(t))) {
                    pins_->Clear();
                    return Err(NTE_FAIL);
                }
            }
            pins_->Set(pin, t.iterations);
            return 0;
        }
        // A wrong PIN also ends the acceptance of an earlier one, and does so before the write, so
        // it holds even if the write fails. With a limit of 3 the wrong tries leave 2, 1 and 0,
        // and the third already returns SCARD_W_CHV_BLOCKED.
        pins_->Clear();
        --t.left;
        if (!soft::WritePrivateFile(TokenPath(), SerializeToken(t))) return Err(NTE_FAIL);
        return t.left == 0 ? Err(SCARD_W_CHV_BLOCKED) : Err(SCARD_W_WRONG_CHV);
    }

    std::string folder_;
    soft::ContainerFolder containers_;
    // Members are initialised in the order declared here, and wrap_ is built from pins_, so pins_
    // has to stay before it.
    std::shared_ptr<PinCache> pins_;
    std::shared_ptr<PinKeyWrap> wrap_;
    std::mutex tokenMutex_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) vort::crypt::CspProvider* VortCspCreate(
    const vort::crypt::CspEnvironment* env, DWORD* error) {
    // Only the folder name is checked: a provider is created without a token too, and its
    // container calls then fail. The caller owns the returned object, and *error is written only
    // on failure.
    if (!env || env->userFolder.empty()) {
        if (error) *error = static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL);
        return nullptr;
    }
    return new VendorProvider(*env);
}

extern "C" __attribute__((visibility("default"))) DWORD VortTokenInit(const char* folder, const char* pin,
                                                                      DWORD retries) {
    // The same limits as in ParseToken and SetParam, so that the token made here can be loaded and
    // its PIN presented.
    if (!folder || !*folder || !pin || !*pin || strlen(pin) > 64 || retries < 1 || retries > 15)
        return ERROR_INVALID_PARAMETER;
    std::string dir(folder);
    if (!soft::MakePrivateFolder(dir)) return ERROR_ACCESS_DENIED;
    vort::StateLock lock;
    // The path must be put together as in TokenPath, so that this lock excludes a CheckPin running
    // on the same token.
    if (!lock.Acquire(vort::LockPathFor(dir + "/" + kTokenFile))) return ERROR_ACCESS_DENIED;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // Key files of an earlier token are encrypted under its PIN and do not belong to the
            // new one. The length test also keeps size() - 4 from wrapping on short names such as
            // ".".
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".key") == 0) unlink((dir + "/" + n).c_str());
        }
        closedir(d);
    }
    TokenState t;
    t.limit = t.left = static_cast<BYTE>(retries);
    std::string pinText(pin);
    // The salt must be drawn before the verifier is derived from it, and && skips the derivation
    // when no random bytes were had. The PIN copy is wiped before the result is looked at, so a
    // failure wipes it too.
    bool made = RAND_bytes(t.salt, kSaltLen) == 1 && Verifier(pinText, t.salt, t.iterations, t.verifier);
    OPENSSL_cleanse(pinText.data(), pinText.size());
    if (!made) return static_cast<DWORD>(NTE_FAIL);
    if (!soft::WritePrivateFile(dir + "/" + kTokenFile, SerializeToken(t))) return ERROR_WRITE_FAULT;
    return 0;
}
