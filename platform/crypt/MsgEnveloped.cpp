// Enveloped messages (CryptEncryptMessage / CryptDecryptMessage), written and read with the
// library's own DER code.
//
// EnvelopedData as CMS writes it for RSA key transport: version 0 when every recipient is named
// by issuer and serial number, 2 when recipients are named by subject key identifier; the
// content key is encrypted with PKCS #1 v1.5 (rsaEncryption with NULL parameters); the content
// is encrypted in CBC mode with PKCS #7 padding and an IV that travels as the algorithm's
// OCTET STRING parameter. OpenSSL's cms command reads and writes the same form.
#include "CertInternal.h"
#include "SessionKey.h"

#include "vort/crypt/DerPieces.h"
#include "vort/crypt/EnvelopePieces.h"
#include "vort/crypt/SoftCsp.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace certder = vort::crypt::certder;
using certder::Bytes;
using certder::Reader;
using certder::Tlv;
using certder::View;
using namespace vort::crypt::cert;
namespace soft = vort::crypt::soft;

namespace {

constexpr const char* kOidData = "1.2.840.113549.1.7.1";
constexpr const char* kOidEnvelopedData = "1.2.840.113549.1.7.3";
constexpr const char* kOidRsa = "1.2.840.113549.1.1.1";
constexpr const char* kOidSubjectKeyId = "2.5.29.14";

// Content ciphers: CBC with an IV as the OCTET STRING parameter, or the RC4 stream with an empty
// OCTET STRING written (any parameters read) and a key of any length the recipient's wrapped key has. RC4 and single DES come from
// the library context that holds OpenSSL's legacy algorithms.
struct ContentCipher {
    const char* oid;
    const char* name;  // OpenSSL cipher name
    bool stream;
};
constexpr ContentCipher kCiphers[] = {
    {"1.2.840.113549.3.4", "RC4", true},
    {"1.3.14.3.2.7", "DES-CBC", false},
    {"1.2.840.113549.3.7", "DES-EDE3-CBC", false},
    {"2.16.840.1.101.3.4.1.2", "AES-128-CBC", false},
    {"2.16.840.1.101.3.4.1.22", "AES-192-CBC", false},
    {"2.16.840.1.101.3.4.1.42", "AES-256-CBC", false},
};

const ContentCipher* CipherOf(const char* oid) {
    if (oid == nullptr) return nullptr;
    for (const ContentCipher& c : kCiphers)
        if (strcmp(c.oid, oid) == 0) return &c;
    return nullptr;
}

BOOL Fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}
BOOL Fail(HRESULT err) { return Fail(static_cast<DWORD>(err)); }

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// A context for the cipher with its key and IV; null on a bad key or IV.
std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> CipherContext(const ContentCipher& c, bool encrypt, const Bytes& key,
                                                            const Bytes& iv) {
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(vort::crypt::CipherLibrary(), c.name, nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) return nullptr;
    if ((!c.stream && key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get()))) || key.empty() ||
        iv.size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher.get())))
        return nullptr;
    if (EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        (c.stream && EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1) ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), -1) != 1)
        return nullptr;
    return ctx;
}

// CBC with PKCS #7 padding; false on a bad key, IV or padding.
bool RunCipher(const ContentCipher& c, bool encrypt, const Bytes& key, const Bytes& iv, const uint8_t* in, size_t n,
               Bytes& out) {
    auto ctx = CipherContext(c, encrypt, key, iv);
    if (!ctx) return false;
    out.assign(n + static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(ctx.get())), 0);
    int len1 = 0, len2 = 0;
    if (n > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &len1, in, static_cast<int>(n)) != 1) return false;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + len1, &len2) != 1) return false;
    out.resize(static_cast<size_t>(len1 + len2));
    return true;
}

// The bytes that feed hands through the cipher in parts of 256 KiB, each part's output handed to
// out as it is made; fed and made count the bytes in and out. False when feed or out gave false,
// or (failed set) when the cipher refused a part.
bool CipherPieces(EVP_CIPHER_CTX* ctx, const vort::crypt::EnvelopeFeed& feed, const vort::crypt::EnvelopeSink& out,
                  Bytes& piece, uint64_t& fed, uint64_t& made, bool& failed) {
    const size_t block = static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(ctx));
    return feed([&](const BYTE* p, size_t n) {
        for (size_t done = 0; done < n;) {
            const size_t part = std::min<size_t>(n - done, size_t{256} << 10);
            piece.resize(part + block);
            int k = 0;
            if (EVP_CipherUpdate(ctx, piece.data(), &k, p + done, static_cast<int>(part)) != 1) {
                failed = true;
                return false;
            }
            done += part;
            fed += part;
            made += static_cast<uint64_t>(k);
            if (k > 0 && !out(piece.data(), static_cast<size_t>(k))) return false;
        }
        return true;
    });
}

size_t KeyLength(const ContentCipher& c) {
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(vort::crypt::CipherLibrary(), c.name, nullptr));
    return cipher ? static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get())) : 0;
}
size_t IvLength(const ContentCipher& c) {
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(vort::crypt::CipherLibrary(), c.name, nullptr));
    return cipher ? static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher.get())) : 0;
}

// The enciphered length of n bytes: a stream cipher keeps it, CBC pads to the next whole block
// (a full block of padding when n is a multiple of the block).
uint64_t EncipheredLength(const ContentCipher& c, uint64_t n) {
    if (c.stream) return n;
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(vort::crypt::CipherLibrary(), c.name, nullptr));
    const uint64_t block = cipher ? static_cast<uint64_t>(EVP_CIPHER_get_block_size(cipher.get())) : 0;
    return block == 0 ? 0 : (n / block + 1) * block;
}

std::function<void(unsigned char*, size_t, unsigned char*, size_t)>& KeySource() {
    static std::function<void(unsigned char*, size_t, unsigned char*, size_t)> source;
    return source;
}

// Tag and definite length of an element of n content bytes.
Bytes Header(uint8_t tag, size_t n) {
    Bytes h{tag};
    if (n < 0x80) {
        h.push_back(static_cast<uint8_t>(n));
        return h;
    }
    uint8_t digits[sizeof(size_t)];
    int k = 0;
    for (size_t v = n; v != 0; v >>= 8) digits[k++] = static_cast<uint8_t>(v & 0xFF);
    h.push_back(static_cast<uint8_t>(0x80 | k));
    while (k > 0) h.push_back(digits[--k]);
    return h;
}

// The recipient's identifier by subject key identifier: the extension's value, else (as the
// platform computes it) the SHA-1 of the public key bits.
Bytes KeyIdentifier(const CertElement* e) {
    const DecodedCert& d = e->dec;
    for (size_t i = 0; i < d.extOids.size(); ++i) {
        if (d.extOids[i] != kOidSubjectKeyId) continue;
        Tlv t;
        if (certder::ReadSingle(View{d.extValues[i].data(), d.extValues[i].size()}, t) &&
            t.tag == certder::kOctetString)
            return t.content.bytes();
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(d.publicKey.data(), d.publicKey.size(), md, &n, EVP_sha1(), nullptr);
    return Bytes(md, md + n);
}

// The certificate's RSA public key.
soft::PkeyPtr PublicKeyOf(const CertElement* e) {
    const unsigned char* p = e->der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(e->der.size()));
    if (x == nullptr) return nullptr;
    EVP_PKEY* k = X509_get_pubkey(x);
    X509_free(x);
    if (k && EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
        EVP_PKEY_free(k);
        k = nullptr;
    }
    return soft::PkeyPtr(k);
}

bool RsaEncrypt(EVP_PKEY* key, const Bytes& in, Bytes& out) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in.data(), in.size()) <= 0)
        return false;
    out.assign(len, 0);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()) <= 0) return false;
    out.resize(len);
    return true;
}

// Decrypts a transported key (most significant byte first, as the message carries it) with the
// key pair that the provider holds under keySpec. The private key never leaves the provider, so
// non-exportable keys and keys in tokens open envelopes as well.
DWORD ProviderDecrypt(HCRYPTPROV prov, DWORD keySpec, const Bytes& in, Bytes& out) {
    if (in.empty() || in.size() > 0xFFFF) return static_cast<DWORD>(NTE_BAD_DATA);
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(prov, keySpec, &key)) return GetLastError();
    Bytes buf(in.rbegin(), in.rend());  // CryptDecrypt takes it least significant byte first
    DWORD n = static_cast<DWORD>(buf.size());
    DWORD err = 0;
    if (CryptDecrypt(key, 0, TRUE, 0, buf.data(), &n))
        out.assign(buf.begin(), buf.begin() + n);
    else
        err = GetLastError();
    OPENSSL_cleanse(buf.data(), buf.size());
    CryptDestroyKey(key);
    return err;
}

Bytes Integer(uint8_t v) { return certder::Encode(certder::kInteger, &v, 1); }

Bytes AlgWithNull(const char* oid) {
    Bytes o = certder::EncodeOid(oid), n = {certder::kNull, 0};
    return certder::Encode(certder::kSequence, certder::Concat({&o, &n}));
}

// The ContentInfo up to the enciphered content, for a content of n bytes: the content key and
// IV are made, the key wrapped for every recipient, and the lengths around the content are
// those of n bytes enciphered. The key and IV are left for the content; false with the last
// error set (and the key wiped).
bool EnvelopeHead(const CRYPT_ENCRYPT_MESSAGE_PARA* para, DWORD count, PCCERT_CONTEXT* recipients, uint64_t n,
                  const ContentCipher*& cipherOut, Bytes& key, Bytes& iv, Bytes& head, uint64_t& enciphered) {
    const ContentCipher* cipher = CipherOf(para->ContentEncryptionAlgorithm.pszObjId);
    if (cipher == nullptr) return Fail(CRYPT_E_UNKNOWN_ALGO);
    cipherOut = cipher;
    key.assign(KeyLength(*cipher), 0);
    iv.assign(IvLength(*cipher), 0);
    enciphered = EncipheredLength(*cipher, n);
    if (key.empty() || (iv.empty() && !cipher->stream) || (enciphered == 0 && n != 0 && !cipher->stream))
        return Fail(CRYPT_E_UNKNOWN_ALGO);
    // The content key comes from the caller's provider when one is given.
    if (para->hCryptProv != 0) {
        if (!CryptGenRandom(para->hCryptProv, static_cast<DWORD>(key.size()), key.data()) ||
            (!iv.empty() && !CryptGenRandom(para->hCryptProv, static_cast<DWORD>(iv.size()), iv.data())))
            return false;
    } else if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 ||
               (!iv.empty() && RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)) {
        return Fail(NTE_FAIL);
    }
    if (KeySource()) KeySource()(key.data(), key.size(), iv.data(), iv.size());
    bool byKeyId = (para->dwFlags & CRYPT_MESSAGE_KEYID_RECIPIENT_FLAG) != 0;
    std::vector<Bytes> infos;
    for (DWORD i = 0; i < count; ++i) {
        CertElement* e = recipients[i] ? ElementOf(recipients[i]) : nullptr;
        if (e == nullptr) {
            OPENSSL_cleanse(key.data(), key.size());
            return Fail(static_cast<DWORD>(E_INVALIDARG));
        }
        soft::PkeyPtr pub = PublicKeyOf(e);
        Bytes wrapped;
        if (!pub || !RsaEncrypt(pub.get(), key, wrapped)) {
            OPENSSL_cleanse(key.data(), key.size());
            return Fail(pub ? NTE_BAD_KEY : CRYPT_E_UNKNOWN_ALGO);
        }
        Bytes version = Integer(byKeyId ? 2 : 0), rid;
        if (byKeyId) {
            rid = certder::Encode(0x80, KeyIdentifier(e));  // [0] IMPLICIT SubjectKeyIdentifier
        } else {
            Bytes issuer(e->der.begin() + static_cast<long>(e->dec.issuerOff),
                         e->der.begin() + static_cast<long>(e->dec.issuerOff + e->dec.issuerLen));
            Bytes serialBe(e->dec.serialLsb.rbegin(), e->dec.serialLsb.rend());
            Bytes serial = certder::Encode(certder::kInteger, serialBe);
            rid = certder::Encode(certder::kSequence, certder::Concat({&issuer, &serial}));
        }
        Bytes alg = AlgWithNull(kOidRsa);
        Bytes ek = certder::Encode(certder::kOctetString, wrapped);
        infos.push_back(certder::Encode(certder::kSequence, certder::Concat({&version, &rid, &alg, &ek})));
    }

    Bytes type = certder::EncodeOid(kOidData);
    Bytes cipherOid = certder::EncodeOid(cipher->oid);
    Bytes ivParam = certder::Encode(certder::kOctetString, iv);  // RC4: empty, as OpenSSL writes it
    Bytes calg = certder::Encode(certder::kSequence, certder::Concat({&cipherOid, &ivParam}));
    Bytes version = Integer(byKeyId ? 2 : 0);
    Bytes set = certder::EncodeSetOf(infos);
    Bytes envOid = certder::EncodeOid(kOidEnvelopedData);
    // The enciphered content ends the message: everything before it is sized from its length.
    const size_t encrypted = static_cast<size_t>(enciphered);
    const Bytes econtentHeader = Header(0x80, encrypted);  // [0] IMPLICIT OCTET STRING
    const size_t eciLen = type.size() + calg.size() + econtentHeader.size() + encrypted;
    const Bytes eciHeader = Header(certder::kSequence, eciLen);
    const size_t envLen = version.size() + set.size() + eciHeader.size() + eciLen;
    const Bytes envHeader = Header(certder::kSequence, envLen);
    const Bytes wrapHeader = Header(certder::kContext0, envHeader.size() + envLen);
    const size_t outLen = envOid.size() + wrapHeader.size() + envHeader.size() + envLen;
    const Bytes outHeader = Header(certder::kSequence, outLen);
    head.clear();
    const std::initializer_list<const Bytes*> parts = {&outHeader, &envOid, &wrapHeader, &envHeader, &version,
                                                       &set,       &eciHeader, &type,    &calg,      &econtentHeader};
    for (const Bytes* part : parts) certder::Append(head, *part);
    return true;
}

// Builds the whole ContentInfo; false with the last error set.
bool BuildEnvelope(const CRYPT_ENCRYPT_MESSAGE_PARA* para, DWORD count, PCCERT_CONTEXT* recipients, const BYTE* data,
                   DWORD len, Bytes& out) {
    const ContentCipher* cipher = nullptr;
    Bytes key, iv;
    uint64_t enciphered = 0;
    if (!EnvelopeHead(para, count, recipients, len, cipher, key, iv, out, enciphered)) return false;
    Bytes encrypted;
    bool ok = RunCipher(*cipher, true, key, iv, data, len, encrypted) && encrypted.size() == enciphered;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) return Fail(NTE_FAIL);
    // The content is copied once, so a large content is held twice at most (enciphered and output).
    certder::Append(out, encrypted);
    return true;
}

struct Recipient {
    bool byKeyId = false;
    Bytes issuer, serialBe, keyId;
    Bytes encryptedKey;
};

struct Envelope {
    DWORD version = 0;
    std::vector<Recipient> recipients;
    std::string contentType;  // type of the encrypted content
    std::string cipherOid;
    Bytes cipherParams;       // the content cipher's parameters (whole element), empty when absent
    Bytes encrypted;
};

// Reads an EnvelopedData (the SEQUENCE inside its ContentInfo); false with the last error set.
// Only RSA key transport recipients are kept. The content cipher's parameters are checked when
// the content is decrypted, so that a message can be inspected even when it cannot be opened here.
bool ParseEnvelopedData(const Tlv& ed, Envelope& env) {
    const DWORD bad = static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
    if (ed.tag != certder::kSequence) return Fail(bad);
    Reader r(ed.content);
    Tlv version, infos, eci;
    if (!r.Expect(certder::kInteger, version) || version.content.n != 1 || version.content.p[0] > 0x7F)
        return Fail(bad);
    env.version = version.content.p[0];
    if (r.Peek(certder::kContext0)) {  // originatorInfo: certificates that a key transport does not need
        Tlv skip;
        r.Next(skip);
    }
    if (!r.Expect(certder::kSet, infos) || !r.Expect(certder::kSequence, eci)) return Fail(bad);
    Reader ir(infos.content);
    while (!ir.AtEnd()) {
        Tlv ri;
        if (!ir.Next(ri)) return Fail(bad);
        if (ri.tag != certder::kSequence) continue;  // other recipient kinds ([1] kari, [2] kekri...)
        Reader rr(ri.content);
        Tlv v, rid, alg, ek;
        if (!rr.Expect(certder::kInteger, v) || !rr.Next(rid) || !rr.Expect(certder::kSequence, alg) ||
            !rr.Expect(certder::kOctetString, ek))
            return Fail(bad);
        Recipient rec;
        std::string algOid;
        Reader ar(alg.content);
        Tlv ao;
        if (!ar.Expect(certder::kOid, ao) || !certder::OidToText(ao.content, algOid)) return Fail(bad);
        if (algOid != kOidRsa) continue;  // only RSA key transport is offered
        if (rid.tag == certder::kSequence) {
            Reader ids(rid.content);
            Tlv issuer, serial;
            if (!ids.Expect(certder::kSequence, issuer) || !ids.Expect(certder::kInteger, serial)) return Fail(bad);
            rec.issuer = issuer.whole.bytes();
            rec.serialBe = serial.content.bytes();
        } else if (rid.tag == 0x80) {
            rec.byKeyId = true;
            rec.keyId = rid.content.bytes();
        } else {
            return Fail(bad);
        }
        rec.encryptedKey = ek.content.bytes();
        env.recipients.push_back(std::move(rec));
    }
    Reader er(eci.content);
    Tlv ctype, calg, content;
    if (!er.Expect(certder::kOid, ctype) || !certder::OidToText(ctype.content, env.contentType) ||
        !er.Expect(certder::kSequence, calg) || !certder::ReadAlgorithm(calg.content, env.cipherOid, env.cipherParams))
        return Fail(bad);
    if (!er.AtEnd()) {
        if (!er.Next(content)) return Fail(bad);
        if (content.tag == 0x80) {
            env.encrypted = content.content.bytes();
        } else if (content.tag == 0xA0) {
            // Constructed form: a series of OCTET STRING pieces.
            Reader pr(content.content);
            while (!pr.AtEnd()) {
                Tlv piece;
                if (!pr.Expect(certder::kOctetString, piece)) return Fail(bad);
                certder::Append(env.encrypted, piece.content.bytes());
            }
        } else {
            return Fail(bad);
        }
    }
    return true;
}

// Reads an EnvelopedData ContentInfo; false with the last error set.
bool ParseEnvelope(const BYTE* msg, DWORD len, Envelope& env) {
    const DWORD bad = static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
    Tlv ci, oid, wrap, ed;
    if (!certder::ReadSingle(View{msg, len}, ci) || ci.tag != certder::kSequence) return Fail(bad);
    Reader cr(ci.content);
    std::string type;
    if (!cr.Expect(certder::kOid, oid) || !certder::OidToText(oid.content, type)) return Fail(bad);
    if (type != kOidEnvelopedData) return Fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
    if (!cr.Expect(certder::kContext0, wrap) || !cr.AtEnd() || !certder::ReadSingle(wrap.content, ed)) return Fail(bad);
    return ParseEnvelopedData(ed, env);
}

bool SameSerial(const CertElement* e, const Bytes& serialBe) {
    // Compare as integers: leading zero bytes of either form do not count.
    Bytes a(e->dec.serialLsb.rbegin(), e->dec.serialLsb.rend());
    auto strip = [](const Bytes& v) {
        size_t i = 0;
        while (i + 1 < v.size() && v[i] == 0) ++i;
        return Bytes(v.begin() + static_cast<long>(i), v.end());
    };
    return strip(a) == strip(serialBe);
}

bool IsRecipient(const CertElement* e, const Recipient& r) {
    if (r.byKeyId) return KeyIdentifier(e) == r.keyId;
    Bytes issuer(e->der.begin() + static_cast<long>(e->dec.issuerOff),
                 e->der.begin() + static_cast<long>(e->dec.issuerOff + e->dec.issuerLen));
    return issuer == r.issuer && SameSerial(e, r.serialBe);
}

BOOL CopyOut(const Bytes& b, BYTE* out, DWORD* outLen) {
    if (out == nullptr) {
        *outLen = static_cast<DWORD>(b.size());
        return TRUE;
    }
    if (*outLen < b.size()) {
        *outLen = static_cast<DWORD>(b.size());
        return Fail(static_cast<DWORD>(ERROR_MORE_DATA));
    }
    if (!b.empty()) memcpy(out, b.data(), b.size());
    *outLen = static_cast<DWORD>(b.size());
    return TRUE;
}

bool DecryptParaValid(PCRYPT_DECRYPT_MESSAGE_PARA para) {
    return para != nullptr && para->cbSize >= sizeof(CRYPT_DECRYPT_MESSAGE_PARA) &&
           (para->cCertStore == 0 || para->rghCertStore != nullptr);
}

// The content key of an envelope opened, with the cipher, its IV and the recipient's certificate
// (a reference released with the object unless taken); the key is wiped with it.
struct ContentKey {
    const ContentCipher* cipher = nullptr;
    Bytes iv, key;
    PCCERT_CONTEXT cert = nullptr;
    ~ContentKey() {
        OPENSSL_cleanse(key.data(), key.size());
        if (cert != nullptr) CertFreeCertificateContext(cert);
    }
    PCCERT_CONTEXT Release() { return std::exchange(cert, nullptr); }
};

// The content cipher and its IV, then the first recipient (in message order) for which a store
// holds a certificate with a usable key link: its key opens the content key. False with the last
// error set.
bool OpenContentKey(PCRYPT_DECRYPT_MESSAGE_PARA para, const Envelope& env, ContentKey& opened) {
    const ContentCipher* cipher = CipherOf(env.cipherOid.c_str());
    if (cipher == nullptr) return Fail(CRYPT_E_UNKNOWN_ALGO);
    Tlv ivParam;  // the IV, as the cipher's OCTET STRING parameter; a stream cipher has none
    if (!cipher->stream && (!certder::ReadSingle(View{env.cipherParams.data(), env.cipherParams.size()}, ivParam) ||
                            ivParam.tag != certder::kOctetString))
        return Fail(CRYPT_E_UNKNOWN_ALGO);
    opened.cipher = cipher;
    opened.iv = cipher->stream ? Bytes() : ivParam.content.bytes();

    DWORD lastErr = static_cast<DWORD>(CRYPT_E_NO_DECRYPT_CERT);
    Bytes& key = opened.key;
    PCCERT_CONTEXT found = nullptr;
    for (const Recipient& r : env.recipients) {
        for (DWORD s = 0; s < para->cCertStore && found == nullptr; ++s) {
            PCCERT_CONTEXT c = nullptr;
            while ((c = CertEnumCertificatesInStore(para->rghCertStore[s], c)) != nullptr) {
                bool match;
                {
                    std::lock_guard<std::recursive_mutex> lock(Lock());
                    CertElement* e = ElementOf(c);
                    match = e != nullptr && IsRecipient(e, r);
                }
                if (!match) continue;
                HCRYPTPROV prov = 0;
                DWORD keySpec = 0;
                BOOL mustFree = FALSE;
                if (!CryptAcquireCertificatePrivateKey(c, 0, nullptr, &prov, &keySpec, &mustFree)) continue;
                DWORD err = ProviderDecrypt(prov, keySpec, r.encryptedKey, key);
                if (mustFree) CryptReleaseContext(prov, 0);
                if (err == 0 && (cipher->stream ? key.empty() || key.size() > 256 : key.size() != KeyLength(*cipher))) {
                    OPENSSL_cleanse(key.data(), key.size());
                    err = static_cast<DWORD>(NTE_BAD_DATA);
                }
                if (err != 0) {
                    lastErr = err;
                    continue;
                }
                found = c;  // keeps the enumeration's reference
                break;
            }
        }
        if (found != nullptr) break;
    }
    if (found == nullptr) return Fail(lastErr);
    opened.cert = found;
    return true;
}

using vort::crypt::der::Element;
using vort::crypt::der::ElementAt;
using vort::crypt::der::HeaderLength;
using vort::crypt::der::PutHeader;

}  // namespace

bool vort::crypt::cert::ReadEnvelopedData(const certder::Tlv& envelopedData, DWORD& version, std::string& innerOid) {
    Envelope env;
    if (!ParseEnvelopedData(envelopedData, env)) return false;
    version = env.version;
    innerOid = env.contentType;
    return true;
}

BOOL WINAPI CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                                PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted, DWORD cbToBeEncrypted,
                                BYTE* pbEncryptedBlob, DWORD* pcbEncryptedBlob) {
    if (pEncryptPara == nullptr || pEncryptPara->cbSize < sizeof(CRYPT_ENCRYPT_MESSAGE_PARA) ||
        pcbEncryptedBlob == nullptr || (cRecipientCert != 0 && rgpRecipientCert == nullptr) ||
        (cbToBeEncrypted != 0 && pbToBeEncrypted == nullptr))
        return Fail(static_cast<DWORD>(E_INVALIDARG));
    if (pEncryptPara->dwInnerContentType != 0 && pEncryptPara->dwInnerContentType != CMSG_DATA)
        return Fail(CRYPT_E_INVALID_MSG_TYPE);
    Bytes out;
    {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        if (!BuildEnvelope(pEncryptPara, cRecipientCert, rgpRecipientCert, pbToBeEncrypted, cbToBeEncrypted, out))
            return FALSE;
    }
    return CopyOut(out, pbEncryptedBlob, pcbEncryptedBlob);
}

BOOL vort::crypt::EncryptMessagePieces(PCRYPT_ENCRYPT_MESSAGE_PARA para, DWORD count, PCCERT_CONTEXT recipients[],
                                       uint64_t length, const EnvelopeFeed& feed,
                                       const std::function<bool(uint64_t)>& sized, const EnvelopeSink& out,
                                       bool* stopped) {
    if (stopped != nullptr) *stopped = false;
    if (para == nullptr || para->cbSize < sizeof(CRYPT_ENCRYPT_MESSAGE_PARA) || (count != 0 && recipients == nullptr) ||
        !feed || !sized || !out)
        return Fail(static_cast<DWORD>(E_INVALIDARG));
    if (para->dwInnerContentType != 0 && para->dwInnerContentType != CMSG_DATA) return Fail(CRYPT_E_INVALID_MSG_TYPE);
    const ContentCipher* cipher = nullptr;
    Bytes key, iv, head;
    uint64_t enciphered = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        if (!EnvelopeHead(para, count, recipients, length, cipher, key, iv, head, enciphered)) return FALSE;
    }
    auto ctx = CipherContext(*cipher, true, key, iv);
    OPENSSL_cleanse(key.data(), key.size());
    if (!ctx) return Fail(NTE_FAIL);
    const auto stop = [stopped] {
        if (stopped != nullptr) *stopped = true;
        return FALSE;
    };
    if (!sized(head.size() + enciphered) || !out(head.data(), head.size())) return stop();
    const size_t block = static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(ctx.get()));
    Bytes piece;
    uint64_t fed = 0, written = 0;
    bool failed = false;
    const bool walked = CipherPieces(ctx.get(), feed, out, piece, fed, written, failed);
    if (failed) return Fail(NTE_FAIL);
    if (!walked) return stop();
    if (fed != length) return Fail(static_cast<DWORD>(NTE_BAD_LEN));
    piece.resize(block + 1);
    int k = 0;
    if (EVP_CipherFinal_ex(ctx.get(), piece.data(), &k) != 1) return Fail(NTE_FAIL);
    written += static_cast<uint64_t>(k);
    if (written != enciphered) return Fail(NTE_FAIL);
    if (k > 0 && !out(piece.data(), static_cast<size_t>(k))) return stop();
    return TRUE;
}

void vort::crypt::SetEnvelopeKeySource(std::function<void(unsigned char*, size_t, unsigned char*, size_t)> source) {
    KeySource() = std::move(source);
}

BOOL WINAPI CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE* pbEncryptedBlob,
                                DWORD cbEncryptedBlob, BYTE* pbDecrypted, DWORD* pcbDecrypted,
                                PCCERT_CONTEXT* ppXchgCert) {
    if (ppXchgCert != nullptr) *ppXchgCert = nullptr;
    if (!DecryptParaValid(pDecryptPara) || pbEncryptedBlob == nullptr || cbEncryptedBlob == 0)
        return Fail(static_cast<DWORD>(E_INVALIDARG));
    Envelope env;
    if (!ParseEnvelope(pbEncryptedBlob, cbEncryptedBlob, env)) return FALSE;
    ContentKey opened;
    if (!OpenContentKey(pDecryptPara, env, opened)) return FALSE;

    Bytes plain;
    bool ok = RunCipher(*opened.cipher, false, opened.key, opened.iv, env.encrypted.data(), env.encrypted.size(), plain);
    if (!ok) return Fail(NTE_BAD_DATA);
    if (pcbDecrypted != nullptr) {
        if (!CopyOut(plain, pbDecrypted, pcbDecrypted)) {
            DWORD err = GetLastError();
            OPENSSL_cleanse(plain.data(), plain.size());
            return Fail(err);
        }
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    if (ppXchgCert != nullptr) *ppXchgCert = opened.Release();
    return TRUE;
}

bool vort::crypt::EnvelopeContentPlace(const unsigned char* head, std::size_t avail, std::uint64_t size,
                                       std::vector<unsigned char>& message, std::uint64_t& contentAt,
                                       std::uint64_t& contentLength) {
    Element ci, type, wrap, ed, version, originator, infos, eci, ctype, calg, content;
    if (!ElementAt(head, avail, size, 0, ci) || ci.tag != certder::kSequence || ci.end() != size ||
        !ElementAt(head, avail, ci.end(), ci.content, type) || type.tag != certder::kOid || type.end() > avail ||
        !ElementAt(head, avail, ci.end(), type.end(), wrap) || wrap.tag != certder::kContext0 || wrap.end() != ci.end() ||
        !ElementAt(head, avail, wrap.end(), wrap.content, ed) || ed.tag != certder::kSequence || ed.end() != wrap.end() ||
        !ElementAt(head, avail, ed.end(), ed.content, version) || version.tag != certder::kInteger)
        return false;
    std::uint64_t at = version.end();
    if (ElementAt(head, avail, ed.end(), at, originator) && originator.tag == certder::kContext0) at = originator.end();
    if (!ElementAt(head, avail, ed.end(), at, infos) || infos.tag != certder::kSet ||
        !ElementAt(head, avail, ed.end(), infos.end(), eci) || eci.tag != certder::kSequence ||
        !ElementAt(head, avail, eci.end(), eci.content, ctype) || ctype.tag != certder::kOid ||
        !ElementAt(head, avail, eci.end(), ctype.end(), calg) || calg.tag != certder::kSequence ||
        !ElementAt(head, avail, eci.end(), calg.end(), content) || content.tag != 0x80 || content.end() != eci.end() ||
        content.length == 0 || content.content > avail)
        return false;
    // Everything the decoder reads lies before the content: the message rebuilt without it (and
    // without what follows the EncryptedContentInfo, which the decoder does not read) is decoded
    // as the whole message would be, the content then comes in pieces.
    const std::uint64_t eciLength = content.at - eci.content;
    const std::uint64_t edLength = eci.at - ed.content + HeaderLength(eciLength) + eciLength;
    const std::uint64_t wrapLength = HeaderLength(edLength) + edLength;
    const std::uint64_t ciLength = type.end() - type.at + HeaderLength(wrapLength) + wrapLength;
    message.clear();
    PutHeader(message, certder::kSequence, ciLength);
    message.insert(message.end(), head + type.at, head + type.end());
    PutHeader(message, certder::kContext0, wrapLength);
    PutHeader(message, certder::kSequence, edLength);
    message.insert(message.end(), head + ed.content, head + eci.at);
    PutHeader(message, certder::kSequence, eciLength);
    message.insert(message.end(), head + eci.content, head + content.at);
    contentAt = content.content;
    contentLength = content.length;
    return true;
}

BOOL vort::crypt::DecryptMessagePieces(PCRYPT_DECRYPT_MESSAGE_PARA para, const unsigned char* message,
                                       std::size_t messageLength, std::uint64_t contentLength, const EnvelopeFeed& feed,
                                       const EnvelopeSink& out, PCCERT_CONTEXT* xchg, bool* stopped) {
    if (stopped != nullptr) *stopped = false;
    if (xchg != nullptr) *xchg = nullptr;
    if (!DecryptParaValid(para) || message == nullptr || messageLength == 0 || !feed || !out)
        return Fail(static_cast<DWORD>(E_INVALIDARG));
    Envelope env;
    if (!ParseEnvelope(message, static_cast<DWORD>(messageLength), env)) return FALSE;
    ContentKey opened;
    if (!OpenContentKey(para, env, opened)) return FALSE;
    auto ctx = CipherContext(*opened.cipher, false, opened.key, opened.iv);
    OPENSSL_cleanse(opened.key.data(), opened.key.size());
    if (!ctx) return Fail(NTE_BAD_DATA);
    const auto stop = [stopped] {
        if (stopped != nullptr) *stopped = true;
        return FALSE;
    };
    // CBC keeps the last block back until the end, so what goes out before the padding is checked
    // is never the padding; the caller keeps it until this returns TRUE.
    const size_t block = static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(ctx.get()));
    Bytes piece;
    uint64_t fed = 0, made = 0;
    bool failed = false;
    const bool walked = CipherPieces(ctx.get(), feed, out, piece, fed, made, failed);
    const auto wipe = [&] { OPENSSL_cleanse(piece.data(), piece.size()); };
    if (failed) return wipe(), Fail(NTE_BAD_DATA);
    if (!walked) return wipe(), stop();
    if (fed != contentLength) return wipe(), Fail(static_cast<DWORD>(NTE_BAD_LEN));
    piece.resize(block + 1);
    int k = 0;
    if (EVP_CipherFinal_ex(ctx.get(), piece.data(), &k) != 1) return wipe(), Fail(NTE_BAD_DATA);
    if (k > 0 && !out(piece.data(), static_cast<size_t>(k))) return wipe(), stop();
    wipe();
    if (xchg != nullptr) *xchg = opened.Release();
    return TRUE;
}
