// Interface between the CryptoAPI layer and a cryptographic service provider: the built-in
// software providers implement it, and a provider plug-in library exports one factory function
// (`VortCspCreate`) that returns an implementation of it.
//
// The layer owns handles, hashes, blob layouts and byte orders; a provider owns its containers
// and the private halves of its key pairs. Session keys (DES, 3DES, RC2, RC4, AES) and HMAC run
// in the layer for every provider whose algorithm list names them (soft::SessionAlgorithms());
// a session key wrapped in a SIMPLEBLOB is unwrapped by the exchange key pair's DecryptPkcs1. Every operation answers a Windows error value
// (0 = success); the layer turns it into the thread's last error. A provider and everything it
// hands out live in one process, built with the same compiler as the layer.
#pragma once

#include <wincrypt.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vort::crypt {

using Bytes = std::vector<uint8_t>;

// One algorithm as PP_ENUMALGS / PP_ENUMALGS_EX report it.
struct CspAlgorithm {
    ALG_ID id = 0;
    DWORD defaultBits = 0;
    DWORD minBits = 0;
    DWORD maxBits = 0;
    DWORD protocols = 0;
    std::string name;      // at most 19 characters
    std::string longName;  // at most 39 characters
};

// An RSA public key: modulus most significant byte first, and the public exponent.
struct RsaPublicKey {
    Bytes modulus;
    DWORD exponent = 0;
};

// The private components of an RSA key, every number most significant byte first, for import
// and for PRIVATEKEYBLOB export.
struct RsaPrivateKey {
    RsaPublicKey pub;
    Bytes prime1, prime2, exponent1, exponent2, coefficient, privateExponent;
};

// A key pair that a container holds (or an ephemeral one in a verification context).
class CspKeyPair {
public:
    virtual ~CspKeyPair() = default;
    virtual DWORD KeySpec() const = 0;  // AT_KEYEXCHANGE or AT_SIGNATURE
    virtual ALG_ID AlgId() const = 0;   // CALG_RSA_KEYX or CALG_RSA_SIGN
    virtual DWORD Flags() const = 0;    // CRYPT_EXPORTABLE, ... as generated or imported
    virtual const RsaPublicKey& Public() const = 0;
    // PKCS#1 v1.5 signature over `digestInfo` (the DER DigestInfo, or the bare digest when the
    // caller asked for no OID); the result is most significant byte first, modulus-sized.
    virtual DWORD SignPkcs1(const Bytes& digestInfo, Bytes& signature) = 0;
    // PKCS#1 v1.5 decryption (block type 2) of `cipher`, most significant byte first and as long
    // as the modulus; NTE_BAD_DATA when it does not hold a valid block. The private key stays in
    // the provider whether it is exportable or not; a provider asks for what it asks for signing
    // (a PIN, for instance) and answers with the same codes.
    virtual DWORD DecryptPkcs1(const Bytes& cipher, Bytes& plain) = 0;
    // The private components, for an exportable key only (else NTE_BAD_KEY_STATE).
    virtual DWORD ExportPrivate(RsaPrivateKey& out) = 0;
    // The certificate kept with the key (KP_CERTIFICATE); empty when none.
    virtual DWORD GetCertificate(Bytes& der) = 0;
    virtual DWORD SetCertificate(const Bytes& der) = 0;
};

// One open key container (an acquired context). A verification context gets an ephemeral
// container that is never stored.
class CspContainer {
public:
    virtual ~CspContainer() = default;
    virtual std::string Name() const = 0;
    virtual bool Ephemeral() const = 0;
    virtual DWORD GetKeyPair(DWORD keySpec, std::shared_ptr<CspKeyPair>& out) = 0;
    // Generates (replacing) the key pair of a slot; `bits` 0 means the provider's default.
    virtual DWORD GenerateKeyPair(DWORD keySpec, DWORD bits, DWORD flags,
                                  std::shared_ptr<CspKeyPair>& out) = 0;
    virtual DWORD ImportKeyPair(DWORD keySpec, const RsaPrivateKey& key, DWORD flags,
                                std::shared_ptr<CspKeyPair>& out) = 0;
    // The last handle of the context was released. A provider that keeps parsed private keys
    // for speed drops them here; key handles that outlive the context must still work.
    virtual void Released() {}
};

// Where and how a provider runs, handed to it at creation.
struct CspEnvironment {
    std::string name;         // the provider name the table registers
    DWORD type = 0;           // the provider type
    std::string userFolder;   // per-user folder for containers (created by the provider)
    std::string machineFolder;  // folder for CRYPT_MACHINE_KEYSET containers
    // How many parsed private keys the process keeps after the last context on their container
    // is released (HKLM\SOFTWARE\Vort\Crypto "KeyCacheSize").
    size_t keyCacheSize = 16;
};

class CspProvider {
public:
    virtual ~CspProvider() = default;
    virtual DWORD ImplType() const = 0;  // CRYPT_IMPL_*
    virtual DWORD Version() const = 0;   // 0x0200 for version 2.0
    virtual std::vector<CspAlgorithm> Algorithms() const = 0;
    // Opens (or with CRYPT_NEWKEYSET creates) a container; CRYPT_MACHINE_KEYSET selects the
    // machine folder. A verification context asks for an ephemeral container (name empty).
    virtual DWORD OpenContainer(const std::string& name, DWORD flags,
                                std::unique_ptr<CspContainer>& out) = 0;
    virtual DWORD OpenEphemeral(std::unique_ptr<CspContainer>& out) = 0;
    virtual DWORD DeleteContainer(const std::string& name, DWORD flags) = 0;
    // Container names in a stable order.
    virtual DWORD EnumContainers(DWORD flags, std::vector<std::string>& names) = 0;
    // PP_KEYEXCHANGE_PIN / PP_SIGNATURE_PIN and any other settable parameter.
    virtual DWORD SetParam(DWORD param, const BYTE* data, DWORD flags) = 0;
    // What CryptSetProvParam returns. Some vendors' providers return a value of their own there
    // instead of TRUE or FALSE (a count of PIN tries, for instance); such a provider answers it
    // here, with the last error in *error. The default is TRUE, or FALSE with SetParam's error.
    virtual BOOL SetParamResult(DWORD param, const BYTE* data, DWORD flags, DWORD* error) {
        *error = SetParam(param, data, flags);
        return *error == 0 ? TRUE : FALSE;
    }
    // A parameter of the provider's own that the layer does not answer itself (a vendor's
    // number); CryptGetProvParam's rules for the data and its length.
    virtual DWORD GetParam(DWORD param, BYTE* data, DWORD* length, DWORD flags) {
        (void)param, (void)data, (void)length, (void)flags;
        return static_cast<DWORD>(NTE_BAD_TYPE);
    }
};

}  // namespace vort::crypt

// The one function a provider plug-in exports. Returns null and sets *error on failure.
extern "C" {
typedef vort::crypt::CspProvider* (*VortCspCreateFn)(const vort::crypt::CspEnvironment* env,
                                                     DWORD* error);
}
#define VORT_CSP_FACTORY_NAME "VortCspCreate"
