// The built-in RSA software provider ("Microsoft Enhanced Cryptographic Provider v1.0" and the
// two other platform names): RSA key pairs of 384 to 16384 bits (1024 by default), MD5, SHA-1 and
// SHA-2; containers as files of the user (0600). It keeps no PINs: PP_SIGNATURE_PIN and
// PP_KEYEXCHANGE_PIN are refused with NTE_BAD_TYPE, as the platform's software providers do.
#include "ProviderCore.h"

#include "vort/crypt/SoftCsp.h"

namespace vort::crypt {

namespace {

class BuiltinRsaProvider : public CspProvider {
public:
    explicit BuiltinRsaProvider(const CspEnvironment& env)
        : folder_(env.userFolder, env.machineFolder, env.keyCacheSize), wrap_(std::make_shared<soft::PlainKeyWrap>()) {}

    DWORD ImplType() const override { return CRYPT_IMPL_SOFTWARE; }
    DWORD Version() const override { return 0x0200; }

    std::vector<CspAlgorithm> Algorithms() const override {
        const DWORD hashProt = 0;
        const DWORD rsaProt = CRYPT_FLAG_SIGNING | CRYPT_FLAG_IPSEC | CRYPT_FLAG_TLS1 | CRYPT_FLAG_SSL3 |
                              CRYPT_FLAG_SSL2 | CRYPT_FLAG_PCT1;
        std::vector<CspAlgorithm> algs = soft::SessionAlgorithms();
        algs.insert(algs.end(), {
            {CALG_SHA1, 160, 160, 160, CRYPT_FLAG_SIGNING, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
            {CALG_MD5, 128, 128, 128, CRYPT_FLAG_SIGNING, "MD5", "Message Digest 5 (MD5)"},
            {CALG_SHA_256, 256, 256, 256, hashProt, "SHA-256", "Secure Hash Algorithm (SHA-256)"},
            {CALG_SHA_384, 384, 384, 384, hashProt, "SHA-384", "Secure Hash Algorithm (SHA-384)"},
            {CALG_SHA_512, 512, 512, 512, hashProt, "SHA-512", "Secure Hash Algorithm (SHA-512)"},
            {CALG_RSA_SIGN, kDefaultBits, kMinBits, kMaxBits, rsaProt, "RSA_SIGN", "RSA Signature"},
            {CALG_RSA_KEYX, kDefaultBits, kMinBits, kMaxBits, rsaProt, "RSA_KEYX", "RSA Key Exchange"},
        });
        return algs;
    }

    DWORD OpenContainer(const std::string& name, DWORD flags, std::unique_ptr<CspContainer>& out) override {
        std::shared_ptr<soft::ContainerState> state;
        if (DWORD err = folder_.Open(name, flags, wrap_, state)) return err;
        out = std::make_unique<soft::SoftContainer>(state, kDefaultBits, kMinBits, kMaxBits);
        return 0;
    }

    DWORD OpenEphemeral(std::unique_ptr<CspContainer>& out) override {
        auto state = std::make_shared<soft::ContainerState>(std::string(), wrap_);
        out = std::make_unique<soft::SoftContainer>(state, kDefaultBits, kMinBits, kMaxBits);
        return 0;
    }

    DWORD DeleteContainer(const std::string& name, DWORD flags) override { return folder_.Delete(name, flags); }

    DWORD EnumContainers(DWORD flags, std::vector<std::string>& names) override {
        return folder_.Enumerate(flags, names);
    }

    DWORD SetParam(DWORD param, const BYTE* data, DWORD flags) override {
        // No PINs in a software provider.
        return static_cast<DWORD>(NTE_BAD_TYPE);
    }

private:
    static constexpr DWORD kDefaultBits = 1024;
    static constexpr DWORD kMinBits = 384;
    static constexpr DWORD kMaxBits = 16384;

    soft::ContainerFolder folder_;
    std::shared_ptr<soft::KeyWrap> wrap_;
};

}  // namespace

std::unique_ptr<CspProvider> CreateBuiltinRsaProvider(const CspEnvironment& env) {
    return std::make_unique<BuiltinRsaProvider>(env);
}

}  // namespace vort::crypt
