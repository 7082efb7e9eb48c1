// A provider plug-in standing for the damaged registration of another vendor's CSP: a new
// container takes a key in, but opening any container afterwards answers NTE_BAD_PROV_TYPE.
// Nothing is kept: containers live as long as the context that made them.
#include <vort/crypt/CspPlugin.h>

using namespace vort::crypt;

namespace {

// Models a key pair, a container and a provider that work only while a container is being created.
// The provider opens a container solely for CRYPT_NEWKEYSET, the container gets its pair solely
// from ImportKeyPair, and the pair then reports its public half while refusing to sign, decrypt or
// export. The imported key can be fetched again through the same container object, but no later
// open reaches it.
class Pair : public CspKeyPair {
public:
    Pair(DWORD spec, const RsaPublicKey& pub) : spec_(spec), pub_(pub) {}
    DWORD KeySpec() const override { return spec_; }
    ALG_ID AlgId() const override { return spec_ == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX; }
    DWORD Flags() const override { return 0; }
    const RsaPublicKey& Public() const override { return pub_; }
    DWORD SignPkcs1(const Bytes&, Bytes&) override { return static_cast<DWORD>(NTE_BAD_PROV_TYPE); }
    DWORD DecryptPkcs1(const Bytes&, Bytes&) override { return static_cast<DWORD>(NTE_BAD_PROV_TYPE); }
    DWORD ExportPrivate(RsaPrivateKey&) override { return static_cast<DWORD>(NTE_BAD_KEY_STATE); }
    // Success with an empty buffer, whatever SetCertificate was given before, since that call
    // accepts its input and drops it.
    DWORD GetCertificate(Bytes& der) override {
        der.clear();
        return 0;
    }
    DWORD SetCertificate(const Bytes&) override { return 0; }

private:
    DWORD spec_;
    RsaPublicKey pub_;
};

class Container : public CspContainer {
public:
    explicit Container(std::string name) : name_(std::move(name)) {}
    std::string Name() const override { return name_; }
    bool Ephemeral() const override { return false; }
    DWORD GetKeyPair(DWORD spec, std::shared_ptr<CspKeyPair>& out) override {
        // The null test comes first because a container starts without a pair. A pair imported as
        // AT_KEYEXCHANGE is not found under AT_SIGNATURE.
        if (!pair_ || pair_->KeySpec() != spec) return static_cast<DWORD>(NTE_NO_KEY);
        out = pair_;
        return 0;
    }
    DWORD GenerateKeyPair(DWORD, DWORD, DWORD, std::shared_ptr<CspKeyPair>&) override {
        return static_cast<DWORD>(NTE_BAD_PROV_TYPE);
    }
    DWORD ImportKeyPair(DWORD spec, const RsaPrivateKey& key, DWORD, std::shared_ptr<CspKeyPair>& out) override {
        // Only the public half of the key is kept. A second import replaces the first even if its
        // spec differs, while shared ownership keeps a pair already handed out alive.
        pair_ = std::make_shared<Pair>(spec, key.pub);
        out = pair_;
        return 0;
    }

private:
    std::string name_;
    std::shared_ptr<Pair> pair_;
};

class Provider : public CspProvider {
public:
    DWORD ImplType() const override { return CRYPT_IMPL_SOFTWARE; }
    DWORD Version() const override { return 0x0200; }
    std::vector<CspAlgorithm> Algorithms() const override { return {}; }
    DWORD OpenContainer(const std::string& name, DWORD flags, std::unique_ptr<CspContainer>& out) override {
        // Names are not looked up, so the flag alone decides and the same name can be created
        // twice.
        if (!(flags & CRYPT_NEWKEYSET)) return static_cast<DWORD>(NTE_BAD_PROV_TYPE);
        out = std::make_unique<Container>(name);
        return 0;
    }
    DWORD OpenEphemeral(std::unique_ptr<CspContainer>&) override { return static_cast<DWORD>(NTE_BAD_PROV_TYPE); }
    DWORD DeleteContainer(const std::string&, DWORD) override { return 0; }
    DWORD EnumContainers(DWORD, std::vector<std::string>& names) override {
        names.clear();
        return 0;
    }
    DWORD SetParam(DWORD, const BYTE*, DWORD) override { return static_cast<DWORD>(NTE_BAD_TYPE); }
};

}  // namespace

// C linkage and default visibility keep the symbol unmangled and exported, so it can be looked up
// by name.
extern "C" __attribute__((visibility("default"))) CspProvider* VortCspCreate(const CspEnvironment*, DWORD* error) {
    *error = 0;
    return new Provider;
}
