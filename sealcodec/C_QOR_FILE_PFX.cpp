/*
 * Writes and reads a PKCS#12 file with one private key and one certificate, assembling the DER by
 * hand and taking the cryptography from OpenSSL. Encode encrypts the key and the certificate
 * separately under keys derived from the password, joins the two parts and puts a MAC over them.
 * Decode goes the other way and checks the MAC before it decrypts anything, so SetPassWord has to
 * come before either call. Elements found while reading are pointers into the file bytes or into a
 * decrypted buffer, which must outlive them. Password and key bytes pass through a buffer type
 * that wipes itself.
 */
#include "sealcodec/C_QOR_FILE_P7B.h"

#include "sealcodec/QOR_Records.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <mutex>

using namespace qor::der;
using qor::Out;

namespace {

// ---- identifiers (DER content) -----------------------------------------------------------------

#define PKCS_OID(...) Out{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, __VA_ARGS__}
// These hold only the content octets of each identifier, without the 06 tag and length: Oid adds
// them for writing, and Is compares against the content of an element that was read.
const Out kOidData = PKCS_OID(0x07, 0x01);
const Out kOidEncryptedData = PKCS_OID(0x07, 0x06);
const Out kOidPbe3Des = PKCS_OID(0x0C, 0x01, 0x03);
const Out kOidPbe2Des = PKCS_OID(0x0C, 0x01, 0x04);
const Out kOidPbeRc2_128 = PKCS_OID(0x0C, 0x01, 0x05);
const Out kOidPbeRc2_40 = PKCS_OID(0x0C, 0x01, 0x06);
const Out kOidKeyBag = PKCS_OID(0x0C, 0x0A, 0x01, 0x01);
const Out kOidShroudedKeyBag = PKCS_OID(0x0C, 0x0A, 0x01, 0x02);
const Out kOidCertBag = PKCS_OID(0x0C, 0x0A, 0x01, 0x03);
const Out kOidX509Certificate = PKCS_OID(0x09, 0x16, 0x01);
const Out kOidLocalKeyId = PKCS_OID(0x09, 0x15);
const Out kOidRsa = PKCS_OID(0x01, 0x01);
#undef PKCS_OID
const Out kOidDsa = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
const Out kOidSha1 = {0x2B, 0x0E, 0x03, 0x02, 0x1A};

constexpr long kIterations = 2000;
constexpr long kSaltLen = 8;
constexpr long kMaxIterations = 1000000;  // a count from a file beyond this is not worked through
// The PKCS#12 derivation mixes this number in, so one password and one salt still give different
// bytes for the cipher key, the IV and the MAC key.
constexpr int kKeyId = 1, kIvId = 2, kMacId = 3;
constexpr unsigned char kNullParams[] = {0x05, 0x00};

bool Is(const Elem& e, const Out& oid)
{
    // The lengths are compared first so that memcmp never reads past the shorter identifier.
    return e.tag == kOid && static_cast<size_t>(e.contentLen) == oid.size() &&
           memcmp(e.content, oid.data(), oid.size()) == 0;
}

// Bytes that may hold key material or the password: wiped before release.
struct Secret {
    Out v;
    Secret() = default;
    explicit Secret(size_t n) : v(n) {}
    // Copying is disabled so that key bytes are not duplicated by accident, for instance by
    // passing a Secret by value.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { Wipe(); }
    // Overwrites the bytes in use but keeps the size. OPENSSL_cleanse is used because a compiler
    // may drop an ordinary memset on memory that is about to be released.
    void Wipe()
    {
        if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    }
};

// ---- crypto of the library's own context (the legacy provider brings RC2) ----------------------

OSSL_LIB_CTX* CryptoContext()
{
    // The context is made once, even with several threads, and kept for the life of the process.
    // Loading the legacy provider here leaves OpenSSL's default context unaffected.
    static OSSL_LIB_CTX* ctx = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        // ctx is set only when both providers have loaded. Otherwise it stays null, there is no
        // second try, and every derivation or cipher call fails.
        if (c && OSSL_PROVIDER_load(c, "default") && OSSL_PROVIDER_load(c, "legacy")) ctx = c;
        else OSSL_LIB_CTX_free(c);
    });
    return ctx;
}

struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdFree {
    void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// The PKCS#12 password-based ciphers of the SHA-1 family.
const char* CipherName(const Elem& oid)
{
    if (Is(oid, kOidPbe3Des)) return "DES-EDE3-CBC";
    if (Is(oid, kOidPbe2Des)) return "DES-EDE-CBC";
    if (Is(oid, kOidPbeRc2_128)) return "RC2-CBC";
    if (Is(oid, kOidPbeRc2_40)) return "RC2-40-CBC";
    return nullptr;
}

// The password as BMPString: every byte b becomes 00 b, then 00 00; none for an empty password.
void BmpPassword(const char* password, Secret& bmp)
{
    size_t n = strnlen(password, QOR_PFX_PASSWORD_SIZE - 1);
    bmp.v.clear();
    if (n == 0) return;
    // Reserving the full size first keeps push_back from moving the password to a new block and
    // leaving the old one unwiped. For ab the result is 00 61 00 62 00 00, which is 2 * 2 + 2
    // bytes.
    bmp.v.reserve(2 * n + 2);
    for (size_t i = 0; i < n; ++i) {
        bmp.v.push_back(0);
        bmp.v.push_back(static_cast<unsigned char>(password[i]));
    }
    bmp.v.push_back(0);
    bmp.v.push_back(0);
}

bool DeriveKey(const Secret& bmp, const unsigned char* salt, long saltLen, int id, long iterations,
               unsigned char* out, int n)
{
    OSSL_LIB_CTX* ctx = CryptoContext();
    if (!ctx) return false;
    std::unique_ptr<EVP_MD, MdFree> sha1(EVP_MD_fetch(ctx, "SHA1", nullptr));
    if (!sha1) return false;
    // An empty password is passed on as a null pointer with length 0, not as the two zero bytes of
    // an empty terminated string. Encode and Decode both come through here, so they agree on this.
    auto* pass = bmp.v.empty() ? nullptr : const_cast<unsigned char*>(bmp.v.data());
    return PKCS12_key_gen_uni_ex(pass, static_cast<int>(bmp.v.size()), const_cast<unsigned char*>(salt),
                                 static_cast<int>(saltLen), id, static_cast<int>(iterations), n, out, sha1.get(),
                                 ctx, nullptr) == 1;
}

// Encrypts or decrypts with a PKCS#12 password-based cipher; -1 for any failure.
long PbeCrypt(const char* cipherName, const Secret& bmp, const unsigned char* salt, long saltLen,
              long iterations, const unsigned char* in, long inLen, bool encrypt, Secret& result)
{
    OSSL_LIB_CTX* ctx = CryptoContext();
    if (!ctx) return QOR_ERR_DER;
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(ctx, cipherName, nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
    if (!cipher || !c) return QOR_ERR_DER;
    // The cipher decides how much to derive: 24 key bytes for DES-EDE3-CBC and 5 for RC2-40-CBC,
    // each with an 8-byte IV.
    int keyLen = EVP_CIPHER_get_key_length(cipher.get()), ivLen = EVP_CIPHER_get_iv_length(cipher.get());
    Secret key(static_cast<size_t>(keyLen)), iv(static_cast<size_t>(ivLen));
    // Key and IV come from the same password, salt and count, and differ only through the id.
    if (!DeriveKey(bmp, salt, saltLen, kKeyId, iterations, key.v.data(), keyLen) ||
        !DeriveKey(bmp, salt, saltLen, kIvId, iterations, iv.v.data(), ivLen) ||
        !EVP_CipherInit_ex2(c.get(), cipher.get(), key.v.data(), iv.v.data(), encrypt ? 1 : 0, nullptr))
        return QOR_ERR_DER;
    // The old content is wiped before assign, which may release its block.
    result.Wipe();
    // Padding adds at most one block. With 8-byte blocks, 100 input bytes encrypt to 104 and the
    // buffer has 124.
    result.v.assign(static_cast<size_t>(inLen) + static_cast<size_t>(EVP_CIPHER_get_block_size(cipher.get())) + 16, 0);
    int n = 0, m = 0;
    // Update writes n bytes and Final adds the last block behind them. When decrypting, Final also
    // checks the padding and fails if it is malformed.
    if (!EVP_CipherUpdate(c.get(), result.v.data(), &n, in, static_cast<int>(inLen)) ||
        !EVP_CipherFinal_ex(c.get(), result.v.data() + n, &m))
        return QOR_ERR_DER;
    result.v.resize(static_cast<size_t>(n + m));
    return QOR_OK;
}

// Computes HMAC-SHA-1 under a derived key of 20 bytes, the size of a SHA-1 digest; digest must
// have room for 20 bytes.
bool Mac(const Secret& bmp, const unsigned char* salt, long saltLen, long iterations, const unsigned char* data,
         long len, unsigned char* digest)
{
    Secret key(20);
    if (!DeriveKey(bmp, salt, saltLen, kMacId, iterations, key.v.data(), 20)) return false;
    size_t outLen = 0;
    return EVP_Q_mac(CryptoContext(), "HMAC", nullptr, "SHA1", nullptr, key.v.data(), 20, data,
                     static_cast<size_t>(len), digest, 20, &outLen) != nullptr &&
           outLen == 20;
}

// ---- writing -----------------------------------------------------------------------------------

Out Oid(const Out& content) { return Wrap(kOid, content); }
Out Seq(const Out& content) { return Wrap(kSequence, content); }

// Joins encoded elements into one run of bytes. The list holds copies in ordinary vectors, so
// Encode does not put the plain key through it.
Out Cat(std::initializer_list<Out> parts)
{
    Out out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Gives the whole element with its header: Integer(3) is 02 01 03.
Out Integer(long v)
{
    Out out;
    Append(out, [&](unsigned char* p) { return EncodeInteger(v, p); });
    return out;
}

// Builds the structure ReadPbe takes apart. salt must point to kSaltLen bytes, and the encryption
// itself must use kIterations, since that is the count written here.
Out PbeAlgorithm(const Out& oid, const unsigned char* salt)
{
    return Seq(Cat({Oid(oid), Seq(Cat({Wrap(kOctetString, Out(salt, salt + kSaltLen)), Integer(kIterations)}))}));
}

// value has to be a complete encoded element, because it goes straight inside the explicit [0].
// With withId false the optional attribute SET is left out altogether.
Out SafeBag(const Out& bagId, const Out& value, const Out& localKeyId, bool withId)
{
    Out bag = Cat({Oid(bagId), Wrap(kContext0, value)});
    if (withId) {
        // An attribute is its identifier and a SET of values; the AppendWrapped call below adds
        // the outer SET that holds the attributes.
        Out attr = Seq(Cat({Oid(kOidLocalKeyId), Wrap(0x31, Wrap(kOctetString, localKeyId))}));
        qor::AppendWrapped(bag, 0x31, attr);
    }
    return Seq(bag);
}

// The content bytes of the certificate's serialNumber INTEGER; false when it is no certificate.
bool SerialOctets(const buffer_struct* cert, Out& id)
{
    const unsigned char* p = cert->data;
    X509* x = d2i_X509(nullptr, &p, cert->len);
    if (!x) return false;
    unsigned char* der = nullptr;
    // The serial is encoded as a full INTEGER and its header then skipped, so 02 02 01 F4 yields
    // 01 F4. It is borrowed from x, which is why x is freed only at the end.
    int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &der);
    Elem e;
    bool ok = n > 0 && ReadHeader(der, n, e);
    if (ok) id.assign(e.content, e.content + e.contentLen);
    OPENSSL_free(der);
    X509_free(x);
    return ok;
}

// ---- reading -----------------------------------------------------------------------------------

// AlgorithmIdentifier { pbe OID, SEQUENCE { salt OCTET STRING, iterations INTEGER } }
struct PbeParams {
    const char* cipher = nullptr;
    Elem salt;
    long iterations = 1;
};

// Accepts exactly an identifier known to CipherName and a SEQUENCE of salt and count, with nothing
// left over. The salt is not copied and points into the input.
bool ReadPbe(const Elem& alg, PbeParams& pbe)
{
    if (alg.tag != kSequence) return false;
    Reader r(alg.content, alg.contentLen);
    Elem oid, params;
    if (!r.next(kOid, oid) || !(pbe.cipher = CipherName(oid)) || !r.next(kSequence, params) || !r.atEnd())
        return false;
    Reader p(params.content, params.contentLen);
    Elem iter;
    if (!p.next(kOctetString, pbe.salt) || !p.next(kInteger, iter) || !p.atEnd()) return false;
    // The upper limit bounds the time a file can demand, because the derivation runs the full
    // count for the key and again for the IV.
    return DecodeInteger(iter.start, iter.total(), &pbe.iterations) == QOR_OK && pbe.iterations >= 1 &&
           pbe.iterations <= kMaxIterations;
}

// -2 for an encryption the class does not read (PBES2 with AES, as current OpenSSL writes by
// default), so that the caller can tell it from a wrong password (-1).
long Decrypt(const Elem& alg, const Elem& data, const Secret& bmp, Secret& plain)
{
    Elem oid;
    Reader a(alg.content, alg.contentLen);
    // Only a well-formed algorithm with an unlisted identifier gives -2. Anything malformed goes
    // on to ReadPbe and ends as -1.
    if (alg.tag == kSequence && a.next(kOid, oid) && !CipherName(oid)) return QOR_ERR_UNKNOWN;
    PbeParams pbe;
    if (!ReadPbe(alg, pbe)) return QOR_ERR_DER;
    return PbeCrypt(pbe.cipher, bmp, pbe.salt.content, pbe.salt.contentLen, pbe.iterations, data.content,
                    data.contentLen, false, plain);
}

// SafeContents holding exactly one SafeBag: its bagId and the element inside [0].
bool OneBag(const unsigned char* p, long n, Elem& bagId, Elem& value)
{
    // bagId and value end up pointing into p, so the caller's buffer must stay alive while they
    // are used.
    Elem contents, bag, wrapped;
    if (!ReadHeader(p, n, contents) || contents.tag != kSequence || contents.total() != n) return false;
    Reader r(contents.content, contents.contentLen);
    if (!r.next(kSequence, bag) || !r.atEnd()) return false;
    Reader b(bag.content, bag.contentLen);
    Elem attrs;
    if (!b.next(kOid, bagId) || !b.next(kContext0, wrapped)) return false;
    // The attribute SET may be missing. When present it must be the last element, and its content,
    // including any localKeyID, is not looked at.
    if (!b.atEnd() && (!b.next(0x31, attrs) || !b.atEnd())) return false;
    Reader w(wrapped.content, wrapped.contentLen);
    return w.next(value) && w.atEnd();
}

}  // namespace

// ---- C_QOR_FILE_PFX ----------------------------------------------------------------------------

C_QOR_FILE_PFX::C_QOR_FILE_PFX() : password{}, privateKey(nullptr), cert(nullptr) {}

C_QOR_FILE_PFX::C_QOR_FILE_PFX(const C_QOR_FILE_PFX& other)
    : password{}, privateKey(KeyDup(other.privateKey)), cert(BufferDup(other.cert))
{
    memcpy(password, other.password, sizeof password);
}

C_QOR_FILE_PFX& C_QOR_FILE_PFX::operator=(const C_QOR_FILE_PFX& other)
{
    if (this != &other) {
        KeyFree(privateKey);
        BufferFree(cert);
        memcpy(password, other.password, sizeof password);
        privateKey = KeyDup(other.privateKey);
        cert = BufferDup(other.cert);
    }
    return *this;
}

C_QOR_FILE_PFX::~C_QOR_FILE_PFX()
{
    OPENSSL_cleanse(password, sizeof password);
    // The key value is overwritten while its length is still at hand, then KeyFree releases the
    // record.
    if (privateKey && privateKey->keyValue && privateKey->keyValue->data)
        OPENSSL_cleanse(privateKey->keyValue->data, static_cast<size_t>(privateKey->keyValue->len));
    KeyFree(privateKey);
    BufferFree(cert);
}

void C_QOR_FILE_PFX::SetPassWord(char* text)
{
    // The whole array is zeroed first and strncpy writes at most 63 characters, so the last byte
    // stays 0 and nothing of a longer old password remains. A null text sets the empty password.
    OPENSSL_cleanse(password, sizeof password);
    if (text) strncpy(password, text, sizeof password - 1);
}

long C_QOR_FILE_PFX::SetPrivateKey(key_struct* key)
{
    if (!key) return QOR_ERR_PARAM;
    long code = key->keyType;
    // A key of another type is ignored: the call returns QOR_OK and the key held before stays.
    if (code != 2 && code != 8 && code != 2048 && code != 8192) return QOR_OK;
    key_struct* copy = KeyDup(key);
    if (!copy) return QOR_ERR_MEMORY;
    KeyFree(privateKey);
    privateKey = copy;
    return QOR_OK;
}

key_struct* C_QOR_FILE_PFX::GetPrivateKey() { return privateKey; }
long C_QOR_FILE_PFX::SetCertCode(buffer_struct* c) { return BufferSetField(&cert, c); }
buffer_struct* C_QOR_FILE_PFX::GetCertCode() { return cert; }

// Works from the inside out: key bag, certificate bag, the sequence of both, the MAC, then the
// outer PFX. New salts are drawn on each call, so two calls on the same object give different
// bytes.
long C_QOR_FILE_PFX::Encode(unsigned char* out)
try {
    if (!privateKey || !cert || !cert->data || cert->len <= 0) return QOR_ERR_PARAM;
    long code = privateKey->keyType;
    if (code != 2 && code != 8) return QOR_ERR_UNKNOWN;
    if (!privateKey->keyValue || !privateKey->keyValue->data || privateKey->keyValue->len <= 0) return QOR_ERR_PARAM;

    Out localKeyId;
    // If the certificate cannot be parsed, withId is false and both bags are written without a
    // localKeyID; it is not an error.
    bool withId = SerialOctets(cert, localKeyId);
    Secret bmp;
    BmpPassword(password, bmp);
    // The key part, the certificate part and the MAC each get a salt of their own, so their
    // derived values are unrelated although the password is shared.
    unsigned char keySalt[kSaltLen], certSalt[kSaltLen], macSalt[kSaltLen];
    if (!CryptoContext() || RAND_bytes_ex(CryptoContext(), keySalt, kSaltLen, 0) != 1 ||
        RAND_bytes_ex(CryptoContext(), certSalt, kSaltLen, 0) != 1 ||
        RAND_bytes_ex(CryptoContext(), macSalt, kSaltLen, 0) != 1)
        return QOR_ERR_DER;

    // Key part: PrivateKeyInfo, encrypted into a pkcs8ShroudedKeyBag.
    // Every copy of the key bytes lives in wiped storage.
    Secret keyInfo;
    {
        const buffer_struct* k = privateKey->keyValue;
        Out version = Integer(0);
        Out alg = Seq(Cat({Oid(code == 2 ? kOidRsa : kOidDsa), Out(kNullParams, kNullParams + 2)}));
        Secret keyBytes, octets, body;
        keyBytes.v.assign(k->data, k->data + k->len);
        octets.v = Wrap(kOctetString, keyBytes.v);
        // The key is joined into the wiped body by hand instead of through Cat and Seq, and the
        // reserve keeps the inserts from moving it to another block.
        body.v.reserve(version.size() + alg.size() + octets.v.size());
        body.v.insert(body.v.end(), version.begin(), version.end());
        body.v.insert(body.v.end(), alg.begin(), alg.end());
        body.v.insert(body.v.end(), octets.v.begin(), octets.v.end());
        keyInfo.v = Wrap(kSequence, body.v);
    }
    Secret encryptedKey;
    if (PbeCrypt("DES-EDE3-CBC", bmp, keySalt, kSaltLen, kIterations, keyInfo.v.data(),
                 static_cast<long>(keyInfo.v.size()), true, encryptedKey) != QOR_OK)
        return QOR_ERR_DER;
    Out shrouded = Seq(Cat({PbeAlgorithm(kOidPbe3Des, keySalt), Wrap(kOctetString, encryptedKey.v)}));
    // The outer Seq makes a SafeContents, a list that here has the one bag; OneBag expects the
    // same shape.
    Out keyContents = Seq(SafeBag(kOidShroudedKeyBag, shrouded, localKeyId, withId));
    Out keyPart = Seq(Cat({Oid(kOidData), Wrap(kContext0, Wrap(kOctetString, keyContents))}));

    // Certificate part: the certBag in a SafeContents encrypted with 40-bit RC2.
    Out certBag = Seq(Cat({Oid(kOidX509Certificate),
                           Wrap(kContext0, Wrap(kOctetString, Out(cert->data, cert->data + cert->len)))}));
    Out certContents = Seq(SafeBag(kOidCertBag, certBag, localKeyId, withId));
    Secret encryptedCerts;
    if (PbeCrypt("RC2-40-CBC", bmp, certSalt, kSaltLen, kIterations, certContents.data(),
                 static_cast<long>(certContents.size()), true, encryptedCerts) != QOR_OK)
        return QOR_ERR_DER;
    Out encryptedContentInfo =
        Seq(Cat({Oid(kOidData), PbeAlgorithm(kOidPbeRc2_40, certSalt), Wrap(0x80, encryptedCerts.v)}));
    // The encrypted bytes sit under a primitive [0], tag 0x80, because EncryptedContentInfo tags
    // its OCTET STRING IMPLICIT. The key part has no such layer: its bag is already encrypted
    // inside, so a plain data ContentInfo carries it.
    Out certPart = Seq(Cat({Oid(kOidEncryptedData), Wrap(kContext0, Seq(Cat({Integer(0), encryptedContentInfo})))}));

    // AuthenticatedSafe, key part first, under the MAC.
    Out authSafe = Seq(Cat({keyPart, certPart}));
    unsigned char digest[20];
    // The MAC covers the AuthenticatedSafe SEQUENCE itself, not the OCTET STRING header put around
    // it below. Decode matches this by hashing only the content of that OCTET STRING.
    if (!Mac(bmp, macSalt, kSaltLen, kIterations, authSafe.data(), static_cast<long>(authSafe.size()), digest))
        return QOR_ERR_DER;
    Out macData = Seq(Cat({Seq(Cat({Seq(Cat({Oid(kOidSha1), Out(kNullParams, kNullParams + 2)})), Wrap(kOctetString, Out(digest, digest + 20))})),
                           Wrap(kOctetString, Out(macSalt, macSalt + kSaltLen)), Integer(kIterations)}));
    Out pfx = Seq(Cat({Integer(3), Seq(Cat({Oid(kOidData), Wrap(kContext0, Wrap(kOctetString, authSafe))})), macData}));
    return Emit(pfx, out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

// Peels the layers in the reverse order of Encode: outer structure, MAC, then each ContentInfo in
// turn. An object that already has a key or certificate gets it replaced when the file supplies
// one.
long C_QOR_FILE_PFX::Decode(long len, unsigned char* der)
try {
    if (!der || len <= 0) return QOR_ERR_PARAM;
    Secret bmp;
    BmpPassword(password, bmp);

    // PFX { version, authSafe ContentInfo of type data, macData }
    Elem pfx, version, authInfo, macData, type, wrapped, authSafe;
    if (!ReadHeader(der, len, pfx) || pfx.tag != kSequence) return QOR_ERR_DER;
    Reader r(pfx.content, pfx.contentLen);
    if (!r.next(kInteger, version) || !r.next(kSequence, authInfo) || !r.next(kSequence, macData) || !r.atEnd())
        return QOR_ERR_DER;
    Reader ai(authInfo.content, authInfo.contentLen);
    if (!ai.next(kOid, type) || !Is(type, kOidData) || !ai.next(kContext0, wrapped) || !ai.atEnd())
        return QOR_ERR_DER;
    Reader aw(wrapped.content, wrapped.contentLen);
    if (!aw.next(kOctetString, authSafe) || !aw.atEnd()) return QOR_ERR_DER;

    // MacData { DigestInfo { sha1, digest }, macSalt, iterations DEFAULT 1 }
    Elem digestInfo, digestAlg, digest, macSalt, iter, algOid, params;
    Reader m(macData.content, macData.contentLen);
    if (!m.next(kSequence, digestInfo) || !m.next(kOctetString, macSalt)) return QOR_ERR_DER;
    // The count may be absent, in which case next fails and 1 stays in force. If some other
    // element is there instead, the atEnd test that follows rejects it.
    long iterations = 1;
    if (m.next(kInteger, iter) &&
        (DecodeInteger(iter.start, iter.total(), &iterations) != QOR_OK || iterations < 1 || iterations > kMaxIterations))
        return QOR_ERR_DER;
    if (!m.atEnd()) return QOR_ERR_DER;
    Reader di(digestInfo.content, digestInfo.contentLen);
    if (!di.next(kSequence, digestAlg) || !di.next(kOctetString, digest) || !di.atEnd()) return QOR_ERR_DER;
    Reader da(digestAlg.content, digestAlg.contentLen);
    if (!da.next(kOid, algOid)) return QOR_ERR_DER;
    // A MAC over another digest (HMAC-SHA-256 of current OpenSSL) is not read: -2, not the -1
    // of a wrong password.
    if (!Is(algOid, kOidSha1)) return QOR_ERR_UNKNOWN;
    // The comparison below reads 20 bytes from the file's digest, so a shorter one must be refused
    // before it.
    if (digest.contentLen != 20) return QOR_ERR_DER;
    // The algorithm parameters may be missing or a NULL, tag 0x05; both forms are accepted.
    if (!da.atEnd() && (!da.next(params) || params.tag != 0x05 || !da.atEnd())) return QOR_ERR_DER;
    unsigned char expected[20];
    // A wrong password shows up here as -1, before any decryption. CRYPTO_memcmp takes the same
    // time wherever the digests differ.
    if (!Mac(bmp, macSalt.content, macSalt.contentLen, iterations, authSafe.content, authSafe.contentLen, expected) ||
        CRYPTO_memcmp(expected, digest.content, 20) != 0)
        return QOR_ERR_DER;

    // AuthenticatedSafe: ContentInfos one after another.
    Elem safe;
    if (!ReadHeader(authSafe.content, authSafe.contentLen, safe) || safe.tag != kSequence ||
        safe.total() != authSafe.contentLen)
        return QOR_ERR_DER;
    Reader infos(safe.content, safe.contentLen);
    // The parts are told apart by content type and not by position, so either may come first.
    while (!infos.atEnd()) {
        Elem info, infoType, content;
        if (!infos.next(kSequence, info)) return QOR_ERR_DER;
        Reader ci(info.content, info.contentLen);
        if (!ci.next(kOid, infoType) || !ci.next(kContext0, content) || !ci.atEnd()) return QOR_ERR_DER;
        Reader inner(content.content, content.contentLen);
        if (Is(infoType, kOidData)) {
            // Key part: one pkcs8ShroudedKeyBag.
            Elem octets, bagId, epki, alg, encrypted;
            if (!inner.next(kOctetString, octets) || !inner.atEnd() ||
                !OneBag(octets.content, octets.contentLen, bagId, epki) || !Is(bagId, kOidShroudedKeyBag) ||
                epki.tag != kSequence)
                return QOR_ERR_DER;
            Reader e(epki.content, epki.contentLen);
            if (!e.next(kSequence, alg) || !e.next(kOctetString, encrypted) || !e.atEnd()) return QOR_ERR_DER;
            // key below points into this buffer, so its bytes have to be copied out before the
            // block ends and the buffer is wiped.
            Secret plain;
            // Only -2 is passed through, which lets the caller tell an unsupported cipher from
            // damaged data or a wrong password.
            if (long rc = Decrypt(alg, encrypted, bmp, plain); rc != QOR_OK)
                return rc == QOR_ERR_UNKNOWN ? rc : QOR_ERR_DER;
            // PrivateKeyInfo { version 0, algorithm, privateKey OCTET STRING, [0] attributes }
            Elem pki, ver, keyAlg, keyOid, key;
            if (!ReadHeader(plain.v.data(), static_cast<long>(plain.v.size()), pki) || pki.tag != kSequence)
                return QOR_ERR_DER;
            Reader k(pki.content, pki.contentLen);
            long v = -1;
            // The version must be 0. The reader need not be at its end after the key, since
            // optional attributes may follow there.
            if (!k.next(kInteger, ver) || DecodeInteger(ver.start, ver.total(), &v) != QOR_OK || v != 0 ||
                !k.next(kSequence, keyAlg) || !k.next(kOctetString, key))
                return QOR_ERR_DER;
            Reader ka(keyAlg.content, keyAlg.contentLen);
            if (!ka.next(kOid, keyOid)) return QOR_ERR_DER;
            // The identifier decides the key code, 2 for RSA and 8 for DSA; 0 marks any other
            // algorithm and is refused just below.
            int32_t code = Is(keyOid, kOidRsa) ? 2 : Is(keyOid, kOidDsa) ? 8 : 0;
            if (!code) return QOR_ERR_DER;
            buffer_struct* value = nullptr;
            // The new value is copied before the object is touched, so a failure here leaves the
            // key held before as it was.
            if (BufferSetBytes(&value, key.content, key.contentLen) != QOR_OK) return QOR_ERR_MEMORY;
            // An existing record is reused and only its type and value change, so a pointer
            // obtained from GetPrivateKey still refers to the current key.
            if (!privateKey && !(privateKey = KeyNew(code))) {
                // The copy is outside any Secret, so it is wiped by hand before it is released.
                OPENSSL_cleanse(value->data, static_cast<size_t>(value->len));
                BufferFree(value);
                return QOR_ERR_MEMORY;
            }
            if (KeyValueKind(privateKey->keyType) == 1 && privateKey->keyValue) {
                if (privateKey->keyValue->data)
                    OPENSSL_cleanse(privateKey->keyValue->data, static_cast<size_t>(privateKey->keyValue->len));
                BufferFree(privateKey->keyValue);
            }
            privateKey->keyType = code;
            privateKey->keyValue = value;
        } else if (Is(infoType, kOidEncryptedData)) {
            // Certificate part: EncryptedData { version 0, EncryptedContentInfo { data, alg, [0] } }
            Elem ed, ver, eci, contentType, alg, encrypted;
            if (!inner.next(kSequence, ed) || !inner.atEnd()) return QOR_ERR_DER;
            Reader e(ed.content, ed.contentLen);
            long v = -1;
            if (!e.next(kInteger, ver) || DecodeInteger(ver.start, ver.total(), &v) != QOR_OK || v != 0 ||
                !e.next(kSequence, eci) || !e.atEnd())
                return QOR_ERR_DER;
            Reader c(eci.content, eci.contentLen);
            // The encrypted content must be one primitive [0]; a constructed one, split into
            // pieces, has tag 0xA0 and is refused.
            if (!c.next(kOid, contentType) || !Is(contentType, kOidData) || !c.next(kSequence, alg) ||
                !c.next(0x80, encrypted) || !c.atEnd())
                return QOR_ERR_DER;
            Secret plain;
            Elem bagId, value;
            if (long rc = Decrypt(alg, encrypted, bmp, plain); rc != QOR_OK)
                return rc == QOR_ERR_UNKNOWN ? rc : QOR_ERR_DER;
            if (!OneBag(plain.v.data(), static_cast<long>(plain.v.size()), bagId, value)) return QOR_ERR_DER;
            // A key bag found in this part is passed over without being loaded, and a bag of any
            // other kind is an error.
            if (Is(bagId, kOidCertBag)) {
                Elem certId, certWrap, certValue;
                if (value.tag != kSequence) return QOR_ERR_DER;
                Reader cb(value.content, value.contentLen);
                if (!cb.next(kOid, certId) || !cb.next(kContext0, certWrap) || !cb.atEnd()) return QOR_ERR_DER;
                // A certificate that is not X.509 is skipped without an error, and cert keeps its
                // value.
                if (Is(certId, kOidX509Certificate)) {
                    Reader cw(certWrap.content, certWrap.contentLen);
                    if (!cw.next(kOctetString, certValue) || !cw.atEnd()) return QOR_ERR_DER;
                    if (BufferSetBytes(&cert, certValue.content, certValue.contentLen) != QOR_OK)
                        return QOR_ERR_MEMORY;
                }
            } else if (!Is(bagId, kOidKeyBag) && !Is(bagId, kOidShroudedKeyBag)) {
                return QOR_ERR_DER;
            }
        } else {
            // Only the data and encryptedData content types are read; another type fails the whole
            // call instead of being skipped.
            return QOR_ERR_DER;
        }
    }
    return QOR_OK;
} catch (...) {
    return QOR_ERR_MEMORY;
}
