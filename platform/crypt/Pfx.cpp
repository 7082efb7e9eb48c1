// PFX import over OpenSSL's PKCS#12 reader. The bags are decrypted in the library context that
// holds the legacy algorithms (RC2-40 and 3DES of `openssl pkcs12 -legacy`) beside the default ones
// (PBES2 with AES), so that the weak ciphers never enter the process-wide context. Keys leave
// OpenSSL as PRIVATEKEYBLOBs and are imported into the provider's containers like any other key.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SessionKey.h"
#include "WideUtf8.h"
#include "rpc.h"
#include "windows.h"
#include "wincrypt.h"

namespace {

using P12Ptr = std::unique_ptr<PKCS12, decltype(&PKCS12_free)>;

// Parses the blob as a single PKCS#12 structure. A null, empty or malformed blob gives a null
// pointer, which callers must test. No password is needed at this stage.
P12Ptr ReadPfx(const CRYPT_DATA_BLOB* pfx) {
    if (pfx == nullptr || pfx->pbData == nullptr || pfx->cbData == 0) return P12Ptr(nullptr, PKCS12_free);
    const unsigned char* p = pfx->pbData;
    // d2i_PKCS12 moves p past the bytes it used, which is what the next test compares with the end
    // of the blob.
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx->cbData));
    if (p12 && p != pfx->pbData + pfx->cbData) {  // trailing bytes: not one PFX
        PKCS12_free(p12);
        p12 = nullptr;
    }
    return P12Ptr(p12, PKCS12_free);
}


// The password that the MAC accepts: the text, or for a null or empty one either no password or
// the empty text. False when none does.
bool MacPassword(PKCS12* p12, LPCWSTR password, const char** pass, int* passLen, std::string& holder) {
    // Without a MAC there is nothing to test the text against, so a wrong password can show up
    // only later, when the bags are decrypted.
    if (!PKCS12_mac_present(p12)) {
        holder = WideToUtf8(password);
        *pass = holder.c_str();
        *passLen = static_cast<int>(holder.size());
        return true;
    }
    // The returned pointer refers to the text inside holder, so holder must stay alive and
    // unchanged for as long as pass is used.
    if (password != nullptr && *password != 0) {
        holder = WideToUtf8(password);
        *pass = holder.c_str();
        *passLen = static_cast<int>(holder.size());
        return PKCS12_verify_mac(p12, *pass, *passLen) == 1;
    }
    // PKCS#12 derives different keys from no password and from an empty one, which still
    // contributes its two-byte terminator. The form that the MAC accepts is returned, so that the
    // bags are decrypted with the same one.
    for (const char* candidate : {static_cast<const char*>(nullptr), ""}) {
        if (PKCS12_verify_mac(p12, candidate, 0) == 1) {
            *pass = candidate;
            *passLen = 0;
            return true;
        }
    }
    return false;
}

// Owns one reference to every certificate and key and drops them at the end, so it is passed by
// reference and not copied. keys and keyProviders run in parallel: entry i of one belongs to entry
// i of the other.
struct PfxContents {
    std::vector<X509*> certs;
    std::vector<EVP_PKEY*> keys;
    std::vector<std::string> keyProviders;  // per key: the provider the PFX names for it, or empty
    ~PfxContents() {
        for (X509* x : certs) X509_free(x);
        for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
    }
};

std::string ProviderAttribute(const PKCS12_SAFEBAG* bag);

// Adds the certificates and keys of one bag list to out and calls itself for nested lists. Setting
// ok to false ends the loops at every level; what was gathered so far stays in out, which frees
// it.
void TakeBags(const STACK_OF(PKCS12_SAFEBAG)* bags, const char* pass, int passLen, PfxContents& out, bool& ok) {
    for (int i = 0; ok && i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_certBag:
            // The get1 call returns a reference of its own, so the certificate outlives the bag. A
            // bag that yields no X.509 certificate is skipped without failing the import.
            if (X509* x = PKCS12_SAFEBAG_get1_cert(bag)) out.certs.push_back(x);
            break;
        case NID_keyBag:
        case NID_pkcs8ShroudedKeyBag: {
            const bool plain = PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag;
            // A shrouded key is decrypted into a new structure that has to be freed, while a plain
            // one is only borrowed from the bag. Keeping them in two variables lets the free below
            // touch only the new one; for a plain key it gets null and does nothing.
            PKCS8_PRIV_KEY_INFO* decrypted =
                plain ? nullptr : PKCS12_decrypt_skey_ex(bag, pass, passLen, vort::crypt::CipherLibrary(), nullptr);
            const PKCS8_PRIV_KEY_INFO* p8 = plain ? PKCS12_SAFEBAG_get0_p8inf(bag) : decrypted;
            // A key that cannot be decrypted fails the whole read, unlike one that decrypts but
            // cannot be turned into an EVP_PKEY, which is left out. This break leaves the switch,
            // and ok then ends the loop.
            if (p8 == nullptr) {
                ok = false;
                break;
            }
            EVP_PKEY* key = EVP_PKCS82PKEY_ex(p8, vort::crypt::CipherLibrary(), nullptr);
            PKCS8_PRIV_KEY_INFO_free(decrypted);
            // Both vectors grow together, which keeps their indexes in step even when a key is
            // skipped.
            if (key) {
                out.keys.push_back(key);
                out.keyProviders.push_back(ProviderAttribute(bag));
            }
            break;
        }
        case NID_safeContentsBag:
            TakeBags(PKCS12_SAFEBAG_get0_safes(bag), pass, passLen, out, ok);
            break;
        default:
            break;
        }
    }
}

// The bag's Microsoft CSP name attribute (1.3.6.1.4.1.311.17.1, a BMPString) as system-code-page
// text; empty without one.
std::string ProviderAttribute(const PKCS12_SAFEBAG* bag) {
    // The attribute is borrowed from the bag and must not be freed.
    const ASN1_TYPE* a = PKCS12_SAFEBAG_get0_attr(bag, NID_ms_csp_name);
    if (a == nullptr || a->type != V_ASN1_BMPSTRING || a->value.bmpstring == nullptr) return {};
    const ASN1_STRING* s = a->value.bmpstring;
    std::u16string wide;
    // A BMPString holds 16-bit units with the high byte first: 00 4D becomes 0x004D, the letter M.
    // An odd byte at the end is ignored.
    for (int i = 0; i + 1 < ASN1_STRING_length(s); i += 2)
        wide.push_back(static_cast<char16_t>((ASN1_STRING_get0_data(s)[i] << 8) | ASN1_STRING_get0_data(s)[i + 1]));
    // The length -1 makes the count include the terminator, so 0 means failure and 1 an empty
    // name. The terminator is cut off again after the conversion.
    int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.c_str()), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.c_str()), -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// Walks the outer containers of the PFX, opens each and passes its bags to TakeBags. One that
// cannot be opened fails the read, though out may already hold items from earlier ones.
bool ReadContents(PKCS12* p12, const char* pass, int passLen, PfxContents& out) {
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (safes == nullptr) return false;
    bool ok = true;
    for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        int nid = OBJ_obj2nid(p7->type);
        // Only plain data and password-encrypted data are handled. For other types bags stays
        // null, which counts as a failure below.
        if (nid == NID_pkcs7_data) {
            bags = PKCS12_unpack_p7data(p7);
        } else if (nid == NID_pkcs7_encrypted && p7->d.encrypted && p7->d.encrypted->enc_data) {
            PKCS7_ENC_CONTENT* enc = p7->d.encrypted->enc_data;
            // The argument 1 asks OpenSSL to wipe the decrypted bytes once they are parsed. The
            // library context is passed explicitly so that the legacy ciphers can be found.
            bags = static_cast<STACK_OF(PKCS12_SAFEBAG)*>(
                PKCS12_item_decrypt_d2i_ex(enc->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass, passLen,
                                           enc->enc_data, 1, vort::crypt::CipherLibrary(), nullptr));
        }
        if (bags == nullptr) {
            ok = false;
            break;
        }
        TakeBags(bags, pass, passLen, out, ok);
        // The bags can go now, because out holds its own certificate references and converted
        // keys.
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return ok;
}

// PRIVATEKEYBLOB of an RSA key; empty for other keys.
std::vector<BYTE> RsaPrivateKeyBlob(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return {};
    // The numbers stand in the order of the blob: modulus, two primes, two exponents, coefficient
    // and private exponent. widths must keep the same order.
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,
                           OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                           OSSL_PKEY_PARAM_RSA_D};
    const DWORD bits = static_cast<DWORD>(EVP_PKEY_get_bits(key));
    // For 2048 bits, full is 256 and half is 2063 / 16 = 128, so the blob takes 20 + 2 * 256 + 5 *
    // 128 = 1172 bytes.
    const int full = static_cast<int>(bits / 8), half = static_cast<int>((bits + 15) / 16);
    const int widths[] = {full, half, half, half, half, half, full};
    BIGNUM* e = nullptr;
    if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e)) return {};
    DWORD exponent = static_cast<DWORD>(BN_get_word(e));
    BN_free(e);
    // Twenty bytes are the 8-byte BLOBHEADER and the 12 bytes of magic, bit length and public
    // exponent.
    std::vector<BYTE> blob(20);
    BLOBHEADER header{PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_KEYX};
    std::memcpy(blob.data(), &header, 8);
    const DWORD rsa[3] = {RSA2_MAGIC, bits, exponent};
    std::memcpy(blob.data() + 8, rsa, 12);
    for (int i = 0; i < 7; ++i) {
        BIGNUM* bn = nullptr;
        if (!EVP_PKEY_get_bn_param(key, names[i], &bn)) {
            // By now the blob may hold private numbers, so it is wiped before it is dropped.
            OPENSSL_cleanse(blob.data(), blob.size());
            return {};
        }
        size_t at = blob.size();
        blob.resize(at + static_cast<size_t>(widths[i]));
        // Writes the number with its low byte first and pads it with zeros to the full width. A
        // number too large for its field returns -1, and the whole blob is then given up.
        int n = BN_bn2lebinpad(bn, blob.data() + at, widths[i]);
        BN_clear_free(bn);
        if (n != widths[i]) {
            OPENSSL_cleanse(blob.data(), blob.size());
            return {};
        }
    }
    return blob;
}

// Imports key into a new container of the provider the PFX names for it when that one is
// registered, else of the default provider; its key-provider information on success. A
// container whose import fails is deleted again.
bool ImportKey(EVP_PKEY* key, const std::string& named, DWORD flags, std::string& container, std::string& provider) {
    // The blob is built first, so a key that is not RSA fails before any container is created.
    std::vector<BYTE> blob = RsaPrivateKeyBlob(key);
    if (blob.empty()) return false;
    // A new UUID in braces gives each import its own container name, since CRYPT_NEWKEYSET fails
    // on a name that exists.
    UUID id;
    RPC_CSTR text = nullptr;
    if (UuidCreate(&id) != RPC_S_OK || UuidToStringA(&id, &text) != RPC_S_OK) return false;
    container = "{" + std::string(reinterpret_cast<char*>(text)) + "}";
    RpcStringFreeA(&text);
    HCRYPTPROV prov = 0;
    // A null provider name selects the default provider of the type.
    const char* chosen = named.empty() ? nullptr : named.c_str();
    bool ok = CryptAcquireContextA(&prov, container.c_str(), chosen, PROV_RSA_FULL, CRYPT_NEWKEYSET) != FALSE;
    // Only the error for an unregistered provider leads to a second try; other failures stand.
    // chosen is cleared as well, so that a later deletion addresses the provider where the
    // container was made.
    if (!ok && chosen != nullptr && GetLastError() == static_cast<DWORD>(NTE_KEYSET_NOT_DEF)) {
        chosen = nullptr;
        ok = CryptAcquireContextA(&prov, container.c_str(), nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET) != FALSE;
    }
    HCRYPTKEY k = 0;
    // CRYPT_EXPORTABLE is the only import flag passed on; without it the key cannot be exported
    // from the container later.
    if (ok) ok = CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0,
                                (flags & CRYPT_EXPORTABLE) ? CRYPT_EXPORTABLE : 0, &k) != FALSE;
    OPENSSL_cleanse(blob.data(), blob.size());
    // Reached with a handle only when the container was created and the import failed. The handle
    // is released before the container is deleted by name; the deleting call returns no usable
    // handle, so gone is not released.
    if (!ok && prov != 0) {
        CryptReleaseContext(prov, 0);
        prov = 0;
        HCRYPTPROV gone = 0;
        CryptAcquireContextA(&gone, container.c_str(), chosen, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    }
    if (k) CryptDestroyKey(k);
    // Asks the provider for its own name, because after a fallback it differs from the one in the
    // PFX. If the query fails, provider stays as the caller passed it.
    if (ok) {
        char name[256] = {};
        DWORD n = sizeof name;
        if (CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), &n, 0)) provider = name;
    }
    // This closes only the handle; the container and its key remain for later use by name.
    if (prov) CryptReleaseContext(prov, 0);
    return ok;
}

// Converts system-code-page text to UTF-16. As in ProviderAttribute, the count includes the
// terminator, which is dropped at the end; a failed conversion gives an empty string.
std::u16string Wide(const std::string& ansi) {
    std::u16string w;
    int n = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, nullptr, 0);
    if (n > 0) {
        w.resize(static_cast<size_t>(n));
        MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, reinterpret_cast<LPWSTR>(w.data()), n);
        w.resize(static_cast<size_t>(n - 1));
    }
    return w;
}

}  // namespace

// Tells only whether the blob parses as one PFX; neither the MAC nor the contents are checked.
BOOL WINAPI PFXIsPFXBlob(CRYPT_DATA_BLOB* pPFX) { return ReadPfx(pPFX) ? TRUE : FALSE; }

BOOL WINAPI PFXVerifyPassword(CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD) {
    P12Ptr p12 = ReadPfx(pPFX);
    if (!p12) return FALSE;
    const char* pass = nullptr;
    int passLen = 0;
    std::string holder;
    return MacPassword(p12.get(), szPassword, &pass, &passLen, holder) ? TRUE : FALSE;
}

// Builds a memory store with the certificates of the PFX and imports the key that matches each
// one. The caller owns the store and must close it. Trouble with a single certificate or key does
// not fail the call, so a store can come back with fewer entries or without key links.
HCERTSTORE WINAPI PFXImportCertStore(CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD dwFlags) {
    P12Ptr p12 = ReadPfx(pPFX);
    if (!p12) {
        SetLastError(static_cast<DWORD>(CRYPT_E_BAD_ENCODE));
        return nullptr;
    }
    const char* pass = nullptr;
    int passLen = 0;
    std::string holder;
    PfxContents contents;
    // MacPassword has to run first, because it sets the pass and passLen that ReadContents
    // decrypts with.
    if (!MacPassword(p12.get(), szPassword, &pass, &passLen, holder) ||
        !ReadContents(p12.get(), pass, passLen, contents)) {
        OPENSSL_cleanse(holder.data(), holder.size());
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PASSWORD));
        return nullptr;
    }
    // The password text is wiped as soon as the bags are read. pass may point into holder, so it
    // must not be used after this.
    OPENSSL_cleanse(holder.data(), holder.size());
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) return nullptr;
    for (X509* x : contents.certs) {
        unsigned char* der = nullptr;
        int n = i2d_X509(x, &der);
        // Stays null if encoding or adding fails, and the certificate is then skipped.
        PCCERT_CONTEXT added = nullptr;
        if (n > 0)
            CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, static_cast<DWORD>(n),
                                             CERT_STORE_ADD_REPLACE_EXISTING, &added);
        OPENSSL_free(der);
        if (added == nullptr) continue;
        // Links certificate and key by comparing public keys. The search runs per certificate, so
        // two certificates with the same key each get a container of their own, and a key that
        // matches no certificate is not imported.
        for (size_t i = 0; i < contents.keys.size(); ++i) {
            EVP_PKEY* key = contents.keys[i];
            if (EVP_PKEY_eq(X509_get0_pubkey(x), key) != 1) continue;
            std::string container, provider;
            if (ImportKey(key, contents.keyProviders[i], dwFlags, container, provider)) {
                // info points into these two strings, so they must live until the property has
                // been set.
                std::u16string wc = Wide(container), wp = Wide(provider);
                CRYPT_KEY_PROV_INFO info{};
                info.pwszContainerName = reinterpret_cast<LPWSTR>(wc.data());
                // With no known name the provider is left null, which stands for the default
                // provider of the type.
                info.pwszProvName = wp.empty() ? nullptr : reinterpret_cast<LPWSTR>(wp.data());
                info.dwProvType = PROV_RSA_FULL;
                // Has to agree with the CALG_RSA_KEYX that RsaPrivateKeyBlob puts in the header,
                // as that decides which key slot of the container is filled.
                info.dwKeySpec = AT_KEYEXCHANGE;
                CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
            }
            // The first matching key ends the search even if its import failed; the certificate
            // then stays in the store without key information.
            break;
        }
        // Gives back only the reference obtained from the add call; the store keeps the
        // certificate.
        CertFreeCertificateContext(added);
    }
    return store;
}
