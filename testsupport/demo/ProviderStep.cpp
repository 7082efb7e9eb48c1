// Step 3: the CryptoAPI providers (the built-in RSA software provider and the vendor's RSA token
// provider plug-in), and a PKCS#7 signed message made by the crypto class library with a
// certificate in "MY" whose key is on the token.
#include "Demo.h"

#include <wincrypt.h>

#include "cryptoClass/CryptMessage.h"
#include "devices/vendorcsp/VendorToken.h"
#include "vort/crypt/ProviderRegistry.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <filesystem>

namespace demo {

namespace {

// Runs the same key generation and signature check on two CryptoAPI providers, the default
// software one and the vendor's plug-in, and uses OpenSSL as the independent judge of both. The
// vendor's library is first copied, registered, loaded and provisioned, and its container accepts
// the PIN before it signs. The signature key made during that check stays in the token container,
// where the message part fetches it again, has it certified and signs a PKCS#7 message through the
// store's link from certificate to container. Failures that leave nothing to build on return at
// once; the others clear good and let the step go on.
constexpr const char* kVendor = "ZGHD Cryptographic Service Provider v1.0 For VORT";
constexpr const char* kVendorFile = "VortTokenCsp.dll";
constexpr const char* kTokenPin = "123456";

// An OpenSSL key from a PUBLICKEYBLOB (BLOBHEADER, RSAPUBKEY, modulus least significant byte first).
Pkey KeyFromPublicBlob(const Bytes& blob) {
    // The fixed part is 20 bytes: 8 of BLOBHEADER, then magic, bit length and exponent with 4
    // each. The bit length therefore starts at offset 12 and the exponent at 16.
    if (blob.size() < 20) return nullptr;
    const uint32_t bits = blob[12] | (blob[13] << 8) | (blob[14] << 16) | (static_cast<uint32_t>(blob[15]) << 24);
    // Little-endian as well: the bytes 01 00 01 00 give 65537.
    const uint32_t exponent = blob[16] | (blob[17] << 8) | (blob[18] << 16) | (static_cast<uint32_t>(blob[19]) << 24);
    // The bit length comes from the blob, so it is checked against the real size before the
    // modulus is copied: 2048 bits need 20 + 256 = 276 bytes.
    if (bits == 0 || bits % 8 != 0 || blob.size() < 20 + bits / 8) return nullptr;
    Bytes modulus(blob.begin() + 20, blob.begin() + 20 + bits / 8);
    // BN_bin2bn reads the most significant byte first, the reverse of the blob's order.
    std::reverse(modulus.begin(), modulus.end());
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_fromdata builds its own key from params, so the parameters, the builder and both
    // numbers are freed below whether or not it succeeded. A failure ends as an empty Pkey, which
    // callers must test.
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return Pkey(key);
}

// Generates a signature key in the container, signs SHA-256 of data and checks the signature
// with OpenSSL against the exported public key. 0 or the failing call's error.
DWORD SignAndCheck(HCRYPTPROV prov, const Bytes& data, std::string& summary) {
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    Bytes pub, sig;
    DWORD err = 0, n = 0;
    // Names the call group under way; on failure it is handed back in summary, so the report can
    // say where the error arose.
    const char* step = "CryptGenKey";
    // The upper 16 bits of the flags hold the key length, so 2048u << 16 asks for a 2048-bit key.
    if (!CryptGenKey(prov, AT_SIGNATURE, 2048u << 16, &key)) err = GetLastError();
    if (!err) {
        step = "CryptExportKey";
        // Called with a null buffer first to learn the blob's size, then again for the bytes; n
        // carries the size between the two calls.
        if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &n)) err = GetLastError();
        pub.resize(n);
        if (!err && !CryptExportKey(key, 0, PUBLICKEYBLOB, 0, pub.data(), &n)) err = GetLastError();
    }
    if (!err) {
        step = "CryptSignHash";
        // The chain stops at the first failing call, so GetLastError belongs to that one. Its last
        // link only asks for the signature's length, and the hash object is then signed in the
        // call below.
        if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) ||
            !CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) ||
            !CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &n)) {
            err = GetLastError();
        } else {
            sig.resize(n);
            if (!CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n)) err = GetLastError();
        }
    }
    // Both handles are released on success and failure alike. The error was already saved in err,
    // so these calls cannot overwrite it. Destroying the key handle leaves the key pair in its
    // container.
    if (hash) CryptDestroyHash(hash);
    if (key) CryptDestroyKey(key);
    if (err) {
        summary = step;
        return err;
    }
    // CryptoAPI gives RSA signatures least significant byte first.
    std::reverse(sig.begin(), sig.end());
    Pkey openssl = KeyFromPublicBlob(pub);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // OpenSSL hashes data itself, so a match proves the provider's hash and its signature
    // together, using nothing but the exported public key.
    bool ok = openssl && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, openssl.get()) == 1 &&
              EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) {
        summary = "OpenSSL does not verify the signature";
        return static_cast<DWORD>(NTE_BAD_SIGNATURE);
    }
    summary = std::to_string(sig.size() * 8) + "-bit RSA key made in the container; SHA-256 signature verifies in OpenSSL";
    return 0;
}

std::string ProviderName(HCRYPTPROV prov) {
    char name[256] = {};
    // One byte less than the array, so the zero fill always leaves a terminator after the longest
    // name the call may write.
    DWORD n = sizeof name - 1;
    return CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), &n, 0) ? name : "?";
}

// Declared ahead because StepProviders calls it before its definition; both unnamed namespaces in
// a source file are the same one, so this is the same function.
bool TokenMessage(HCRYPTPROV token, const char* container, const Bytes& data);

}  // namespace

bool StepProviders(const Tools& tools) {
    Section("3. CryptoAPI providers: the built-in RSA software provider and the vendor's RSA token");
    const std::string text = "Vort walk-through: signed through CryptoAPI";
    const Bytes data(text.begin(), text.end());
    bool good = true;
    std::string summary;

    HCRYPTPROV soft = 0;
    // A null provider name selects the default provider of the PROV_RSA_FULL type, and
    // CRYPT_NEWKEYSET asks for a container that does not exist yet. A failure here does not stop
    // the vendor's part, which does not depend on it.
    if (!CryptAcquireContextA(&soft, "vortdemo-soft", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
        good = Fail("CryptAcquireContextA (default PROV_RSA_FULL provider)", GetLastError(), SystemText(GetLastError()));
    } else {
        DWORD err = SignAndCheck(soft, data, summary);
        if (err) good = Fail(ProviderName(soft) + ": " + summary, err, SystemText(err));
        else Ok(ProviderName(soft) + ": " + summary);
        CryptReleaseContext(soft, 0);
    }

    // The vendor's provider: its library in the system directory under the vendor's file name,
    // registered in the provider table, its token provisioned with a user PIN.
    char sys[MAX_PATH] = {};
    GetSystemDirectoryA(sys, sizeof sys);
    std::error_code ec;
    // Overwriting lets a repeated run replace the library left by an earlier one. The error_code
    // overload reports trouble through ec instead of throwing.
    std::filesystem::copy_file(tools.vendorcsp, std::string(sys) + "/" + kVendorFile,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Fail(std::string("copying the vendor provider to ") + sys, static_cast<unsigned long>(ec.value()), ec.message());
    DWORD err = vort::crypt::RegisterProvider(kVendor, PROV_RSA_FULL, kVendorFile);
    if (err) return Fail("RegisterProvider", err, SystemText(err));
    HMODULE lib = LoadLibraryA(kVendorFile);
    // GetProcAddress returns a generic function pointer, which goes through void* to reach the
    // type of the init function. A library that did not load and an entry point that is not found
    // both end as null and share one failure report.
    auto init = lib ? reinterpret_cast<VortTokenInitFn>(reinterpret_cast<void*>(GetProcAddress(lib, VORT_TOKEN_INIT_NAME)))
                    : nullptr;
    if (!init) return Fail(std::string("LoadLibraryA(") + kVendorFile + ")", GetLastError(), SystemText(GetLastError()));
    // Provisioning comes before the container is acquired, because the PIN set here is the one the
    // token is tested with further down.
    err = init(vort::crypt::ProviderUserFolder(kVendor).c_str(), kTokenPin, 5);
    if (err) return Fail("VortTokenInit", err, SystemText(err));
    Ok(std::string("vendor provider \"") + kVendor + "\" installed as " + sys + "/" + kVendorFile +
       ", token provisioned (user PIN, 5 tries)");

    HCRYPTPROV token = 0;
    if (!CryptAcquireContextA(&token, "vortdemo-token", kVendor, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        return Fail("CryptAcquireContextA on the token", GetLastError(), SystemText(GetLastError()));
    // Turns the BOOL result into an error code, 0 meaning accepted, so that a refused PIN can be
    // compared with the exact code expected.
    auto present = [token](const char* pin) {
        return CryptSetProvParam(token, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin), 0) ? 0u : GetLastError();
    };
    err = present("000000");
    // Being refused is not enough: another error, or acceptance with 0, counts as a failure too.
    // The step goes on either way, as the right PIN is presented next.
    if (err != static_cast<DWORD>(SCARD_W_WRONG_CHV)) good = Fail("a wrong PIN was not refused as SCARD_W_WRONG_CHV", err);
    else Ok("a wrong token PIN is refused: " + Code(err) + " " + SystemText(err));
    err = present(kTokenPin);
    if (err) {
        // This early return has to release the context itself, since no owner object does it.
        CryptReleaseContext(token, 0);
        return Fail("the right token PIN", err, SystemText(err));
    }
    err = SignAndCheck(token, data, summary);
    if (err) good = Fail(kVendor + std::string(": ") + summary, err, SystemText(err));
    else Ok("with the right PIN, on the token: " + summary);
    // TokenMessage stands left of && so that it runs even when good is already false. It needs the
    // signature key that SignAndCheck generated in this container, hence the test of err.
    if (!err) good = TokenMessage(token, "vortdemo-token", data) && good;
    CryptReleaseContext(token, 0);
    return good;
}

namespace {

// Issues a certificate for the token's key, puts it into "MY" linked to the token container,
// signs a PKCS#7 message with CCryptMessage and checks it with OpenSSL's CMS and with the
// class's own verification.
bool TokenMessage(HCRYPTPROV token, const char* container, const Bytes& data) {
    HCRYPTKEY key = 0;
    Bytes pub;
    DWORD n = 0;
    if (!CryptGetUserKey(token, AT_SIGNATURE, &key) || !CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &n))
        return Fail("public key of the token container", GetLastError(), SystemText(GetLastError()));
    pub.resize(n);
    BOOL exported = CryptExportKey(key, 0, PUBLICKEYBLOB, 0, pub.data(), &n);
    CryptDestroyKey(key);
    Pkey tokenPub = exported ? KeyFromPublicBlob(pub) : nullptr;
    Ca ca;
    // The CA is made with OpenSSL and signs a certificate over the token's public key; the private
    // key is not needed for that.
    if (!tokenPub || !MakeCa("RSA", "Vort Demo RSA CA", DemoDir(), ca)) return Fail("RSA CA made with OpenSSL", 0);
    Bytes der = IssueCert(ca, tokenPub.get(), "Vort Demo Token User", 2);
    if (der.empty()) return Fail("certificate for the token key issued with OpenSSL", 0);

    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    if (!my) return Fail("CertOpenSystemStoreA(\"MY\")", GetLastError(), SystemText(GetLastError()));
    PCCERT_CONTEXT cert = nullptr;
    // CERT_STORE_ADD_REPLACE_EXISTING lets the add succeed when the store already holds the
    // certificate. The context returned in cert is the stored one, so the property set on it below
    // belongs to the store's entry.
    if (!CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &cert)) {
        DWORD err = GetLastError();
        CertCloseStore(my, 0);
        return Fail("CertAddEncodedCertificateToStore", err, SystemText(err));
    }
    // LPWSTR text has 16-bit units here, so the names are widened into u16string one char at a
    // time, which is right for ASCII names only. Both strings must outlive the property call,
    // because info merely points into them.
    std::u16string wContainer(container, container + std::char_traits<char>::length(container));
    std::u16string wProvider(kVendor, kVendor + std::char_traits<char>::length(kVendor));
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = reinterpret_cast<LPWSTR>(wContainer.data());
    info.pwszProvName = reinterpret_cast<LPWSTR>(wProvider.data());
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    bool good = true;
    // This property is the link from certificate to private key: it names the provider, the
    // container and the key in it. Without it a signer given only the certificate could not find
    // the token's key, so signing is skipped when it fails.
    if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
        good = Fail("CertSetCertificateContextProperty(CERT_KEY_PROV_INFO_PROP_ID)", GetLastError(), SystemText(GetLastError()));
    } else {
        char subject[512] = {};
        CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, subject, sizeof subject);
        Ok("certificate \"" + Utf8FromAnsi(subject) + "\" issued by an OpenSSL CA for the token key, put into \"MY\" and linked to the token container");
    }

    if (good) {
        CCryptMessage signer;
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        // A writable array, because the OID is passed as a non-const char pointer.
        char sha256[] = szOID_NIST_sha256;
        // SignMessage reports success as 1, not 0, and leaves the message in the object's m_pbData
        // and m_dwDataLen.
        if (signer.SignMessage(const_cast<unsigned char*>(data.data()), data.size(), cert, 1, sha256, nullptr, &now, 0) != 1) {
            good = Fail("CCryptMessage::SignMessage", signer.getErrorCode(), Utf8FromAnsi(signer.getErrorMsg()));
        } else {
            Bytes msg(signer.m_pbData, signer.m_pbData + signer.m_dwDataLen);
            Ok("CCryptMessage::SignMessage made a PKCS#7 signed message (" + std::to_string(msg.size()) +
               " bytes, SHA-256, signing time, certificate included) with the token key");
            // d2i_CMS_ContentInfo moves the pointer it is given past the parsed bytes, so it gets
            // a copy and msg stays as it was.
            const unsigned char* p = msg.data();
            CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
            X509_STORE* trust = X509_STORE_new();
            // The demo CA is the only trusted root, so verification also proves that the
            // certificate in the message chains to it.
            X509_STORE_add_cert(trust, ca.cert.get());
            BIO* out = BIO_new(BIO_s_mem());
            // No signer certificates are passed in, so the one carried by the message has to
            // serve. CMS_BINARY keeps OpenSSL from translating line ends to MIME form.
            bool verified = cms != nullptr && CMS_verify(cms, nullptr, trust, nullptr, out, CMS_BINARY) == 1;
            char* content = nullptr;
            // content points into the BIO's own memory, so the comparison has to come before
            // BIO_free.
            long contentLen = BIO_get_mem_data(out, &content);
            verified = verified && Bytes(content, content + contentLen) == data;
            BIO_free(out);
            X509_STORE_free(trust);
            CMS_ContentInfo_free(cms);
            if (!verified) good = Fail("OpenSSL's CMS does not verify the message against the demo CA", 0);
            else Ok("OpenSSL's CMS verifies it against the demo CA and gives back the signed text");

            // A fresh object takes only the encoded message, so nothing kept in signer can help
            // the check.
            CCryptMessage verifier;
            if (verifier.VerifySignedMessage(msg.data(), msg.size(), nullptr, nullptr) != 1) {
                good = Fail("CCryptMessage::VerifySignedMessage", verifier.getErrorCode(), Utf8FromAnsi(verifier.getErrorMsg()));
            } else if (Bytes(verifier.m_pbData, verifier.m_pbData + verifier.m_dwDataLen) != data) {
                good = Fail("CCryptMessage::VerifySignedMessage gave back other content", 0);
            } else {
                Ok("CCryptMessage::VerifySignedMessage verifies it too: \"" +
                   std::string(reinterpret_cast<char*>(verifier.m_pbData), verifier.m_dwDataLen) + "\"");
            }
        }
    }
    CertFreeCertificateContext(cert);
    CertCloseStore(my, 0);
    return good;
}

}  // namespace

}  // namespace demo
