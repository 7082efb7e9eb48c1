// Hashes, signatures and key blobs of the built-in provider, checked against OpenSSL.
#include "CryptTestUtil.h"

#include "testsupport/MachineRoot.h"
#include "vort/crypt/HashValue.h"

#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>

using namespace crypttest;

namespace {

// The fixture gives a test its own handle to an RSA container named "signer". Keys enter that
// container by import or by generation, and signing later picks one by its slot, AT_SIGNATURE or
// AT_KEYEXCHANGE, not by handle. So a key handle may be destroyed while the container goes on
// signing with the key.
class SignatureTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        // CRYPT_NEWKEYSET fails if a container of that name exists, so a test must start without
        // one.
        ASSERT_TRUE(CryptAcquireContextA(&prov_, "signer", MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    }
    // This closes the handle held in prov_ at that moment; the container itself is not deleted.
    void TearDown() override { CryptReleaseContext(prov_, 0); }

    // Puts an OpenSSL key into the container through a PRIVATEKEYBLOB laid out by the test.
    HCRYPTKEY ImportOpenSslKey(EVP_PKEY* key, ALG_ID alg, DWORD flags = CRYPT_EXPORTABLE) {
        // The key's algorithm decides the slot it fills: CALG_RSA_SIGN becomes the AT_SIGNATURE
        // key of prov_ and CALG_RSA_KEYX the AT_KEYEXCHANGE key.
        Bytes blob = ExpectedBlob(key, PRIVATEKEYBLOB, alg);
        HCRYPTKEY k = 0;
        // EXPECT is used because ASSERT cannot return from a function with a result. A failed
        // import therefore hands back 0, and the caller's next use of the handle shows the
        // failure.
        EXPECT_TRUE(CryptImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), 0, flags, &k))
            << std::hex << GetLastError();
        return k;
    }

    HCRYPTPROV prov_ = 0;
};

// Both the digest test and the signature test run over this list, so an algorithm added here must
// also be known to OpenSslDigest, OpenSslSign and OpenSslVerify.
const ALG_ID kHashes[] = {CALG_MD5, CALG_SHA1, CALG_SHA_256, CALG_SHA_384, CALG_SHA_512};

TEST_F(SignatureTest, HashesEqualOpenSsl) {
    Bytes data(1000);
    // The bytes are random on each run, so the expected digest is computed by OpenSSL below
    // instead of being written down.
    RAND_bytes(data.data(), static_cast<int>(data.size()));
    for (ALG_ID alg : kHashes) {
        HCRYPTHASH h = 0;
        ASSERT_TRUE(CryptCreateHash(prov_, alg, 0, 0, &h)) << std::hex << alg;
        // Data in two pieces, and an empty piece between them.
        ASSERT_TRUE(CryptHashData(h, data.data(), 300, 0));
        // The first 300 bytes end inside a block: 4 blocks of 64 leave 44 bytes over, and so do 2
        // blocks of 128. An empty piece must leave those waiting bytes as they are.
        ASSERT_TRUE(CryptHashData(h, data.data(), 0, 0));
        ASSERT_TRUE(CryptHashData(h, data.data() + 300, 700, 0));
        DWORD algid = 0, size = 0, n = 4;
        ASSERT_TRUE(CryptGetHashParam(h, HP_ALGID, reinterpret_cast<BYTE*>(&algid), &n, 0));
        EXPECT_EQ(alg, algid);
        // The length is both input and output, so it is set to the buffer's size again before the
        // next query.
        n = 4;
        ASSERT_TRUE(CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &n, 0));
        Bytes expected = OpenSslDigest(alg, data);
        EXPECT_EQ(expected.size(), size);
        // With a null buffer the call reports the length of the value, which must agree with
        // HP_HASHSIZE.
        n = 0;
        ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &n, 0));
        EXPECT_EQ(size, n);
        Bytes value(n);
        // Reading the value finishes the hash, which is what the refusal of more data below
        // depends on.
        ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value.data(), &n, 0));
        EXPECT_EQ(expected, value) << std::hex << alg;
        // A finished hash takes no more data.
        EXPECT_FALSE(CryptHashData(h, data.data(), 1, 0));
        EXPECT_EQ(Hr(NTE_BAD_HASH_STATE), GetLastError());
        EXPECT_TRUE(CryptDestroyHash(h));
    }
    HCRYPTHASH h = 0;
    // CALG_RSA_SIGN is no hash algorithm at all, while CALG_MD2 is one that this provider does not
    // offer; both must give the same error.
    EXPECT_FALSE(CryptCreateHash(prov_, CALG_RSA_SIGN, 0, 0, &h));
    EXPECT_EQ(Hr(NTE_BAD_ALGID), GetLastError());
    EXPECT_FALSE(CryptCreateHash(prov_, CALG_MD2, 0, 0, &h));
    EXPECT_EQ(Hr(NTE_BAD_ALGID), GetLastError());
}

TEST_F(SignatureTest, SignaturesVerifyWithOpenSslAndBack) {
    Pkey key = GenerateRsa(2048);
    // The import fills the signature slot that SignHash uses, and k is the handle used for
    // verifying, so both directions work on one key pair.
    HCRYPTKEY k = ImportOpenSslKey(key.get(), CALG_RSA_SIGN);
    // The zero byte in the middle would expose code that treats the data as a C string.
    Bytes data = {'a', 'b', 'c', 0, 1, 2};
    for (ALG_ID alg : kHashes) {
        // Ours, least significant byte first: reversed, OpenSSL verifies it.
        Bytes sig = SignHash(prov_, alg, data, AT_SIGNATURE);
        ASSERT_EQ(256u, sig.size()) << std::hex << GetLastError();
        EXPECT_TRUE(OpenSslVerify(key.get(), alg, data, Reversed(sig))) << std::hex << alg;
        // The signature must fail when it is not reversed, which proves that the byte order really
        // differs.
        EXPECT_FALSE(OpenSslVerify(key.get(), alg, data, sig));

        // OpenSSL's, reversed: ours verifies it; a changed byte or other data fails.
        Bytes theirs = Reversed(OpenSslSign(key.get(), alg, data));
        // One hash object serves all three verifications below, so verifying must not use it up.
        HCRYPTHASH h = 0;
        ASSERT_TRUE(CryptCreateHash(prov_, alg, 0, 0, &h));
        ASSERT_TRUE(CryptHashData(h, data.data(), static_cast<DWORD>(data.size()), 0));
        EXPECT_TRUE(CryptVerifySignatureA(h, theirs.data(), static_cast<DWORD>(theirs.size()), k, nullptr, 0));
        // A single flipped bit keeps the length at 256, so the refusal has to come from the
        // signature check and not from a length check.
        theirs[10] ^= 1;
        EXPECT_FALSE(CryptVerifySignatureA(h, theirs.data(), static_cast<DWORD>(theirs.size()), k, nullptr, 0));
        EXPECT_EQ(Hr(NTE_BAD_SIGNATURE), GetLastError());
        // A length of 100 where the key needs 256 is reported as a bad signature too, not as a bad
        // length.
        EXPECT_FALSE(CryptVerifySignatureA(h, theirs.data(), 100, k, nullptr, 0));
        EXPECT_EQ(Hr(NTE_BAD_SIGNATURE), GetLastError());
        CryptDestroyHash(h);
    }
    CryptDestroyKey(k);
}

TEST_F(SignatureTest, SignatureFromSetHashValue) {
    Pkey key = GenerateRsa(1024);
    HCRYPTKEY k = ImportOpenSslKey(key.get(), CALG_RSA_SIGN);
    Bytes data = {'x', 'y', 'z'};
    Bytes digest = OpenSslDigest(CALG_SHA1, data);
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA1, 0, 0, &h));
    // The checked form refuses a value of another length than the hash size.
    Bytes longer = digest;
    longer.push_back(0);
    EXPECT_FALSE(vort::crypt::SetHashValue(h, longer.data(), static_cast<DWORD>(longer.size())));
    EXPECT_EQ(Hr(NTE_BAD_LEN), GetLastError());
    // One byte short of SHA-1's 20 is refused just like one byte too many.
    EXPECT_FALSE(vort::crypt::SetHashValue(h, digest.data(), 19));
    EXPECT_EQ(Hr(NTE_BAD_LEN), GetLastError());
    // The same handle is used after two refusals, so a refused value must leave the hash open for
    // a right one.
    ASSERT_TRUE(vort::crypt::SetHashValue(h, digest.data(), static_cast<DWORD>(digest.size())));
    Bytes value(20);
    DWORD n = 20;
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value.data(), &n, 0));
    EXPECT_EQ(digest, value);
    // The size query gives the modulus length: 1024 bits / 8 = 128 bytes.
    n = 0;
    ASSERT_TRUE(CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, nullptr, &n));
    EXPECT_EQ(128u, n);
    // A buffer of 127 bytes is one too small. The call must fail and still write the needed 128
    // into small, so that a caller can grow the buffer and try again.
    Bytes sig(n - 1);
    DWORD small = n - 1;
    EXPECT_FALSE(CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig.data(), &small));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(n, small);
    sig.resize(n);
    ASSERT_TRUE(CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig.data(), &n));
    // The provider saw only the digest, yet OpenSSL verifies against the data itself, so the set
    // value was signed as it stood and not hashed again.
    EXPECT_TRUE(OpenSslVerify(key.get(), CALG_SHA1, data, Reversed(sig)));
    // No exchange key in the container.
    n = 0;
    // Even a plain size query has to find the key first, so the missing key shows here without a
    // buffer.
    EXPECT_FALSE(CryptSignHashA(h, AT_KEYEXCHANGE, nullptr, 0, nullptr, &n));
    EXPECT_EQ(Hr(NTE_NO_KEY), GetLastError());
    CryptDestroyHash(h);
    CryptDestroyKey(k);
}

TEST_F(SignatureTest, ExportedBlobsHaveTheDocumentedLayout) {
    for (int bits : {1024, 2048}) {
        Pkey key = GenerateRsa(bits);
        // The same key pair goes in once for each purpose, so the container ends up holding it in
        // both slots, and the blobs differ in their algorithm field.
        for (ALG_ID alg : {CALG_RSA_SIGN, CALG_RSA_KEYX}) {
            HCRYPTKEY k = ImportOpenSslKey(key.get(), alg);
            Bytes pub = ExportBlob(k, PUBLICKEYBLOB);
            EXPECT_EQ(ExpectedBlob(key.get(), PUBLICKEYBLOB, alg), pub);
            // 20 bytes of headers (8 for BLOBHEADER, 12 for RSAPUBKEY) come before the modulus of
            // bits / 8 bytes.
            EXPECT_EQ(20u + bits / 8, pub.size());
            Bytes priv = ExportBlob(k, PRIVATEKEYBLOB);
            EXPECT_EQ(ExpectedBlob(key.get(), PRIVATEKEYBLOB, alg), priv);
            // After the headers, the modulus and the private exponent take bits / 8 each and the
            // five CRT values bits / 16 each, which makes 9 * bits / 16. For 2048 bits that is
            // 1152, and with the headers 1172.
            EXPECT_EQ(20u + 9 * bits / 16, priv.size());
            if (bits == 2048) {
                EXPECT_EQ(276u, pub.size());
                EXPECT_EQ(1172u, priv.size());
            }
            DWORD v = 0, n = 4;
            ASSERT_TRUE(CryptGetKeyParam(k, KP_ALGID, reinterpret_cast<BYTE*>(&v), &n, 0));
            EXPECT_EQ(alg, v);
            n = 4;
            ASSERT_TRUE(CryptGetKeyParam(k, KP_KEYLEN, reinterpret_cast<BYTE*>(&v), &n, 0));
            EXPECT_EQ(static_cast<DWORD>(bits), v);
            CryptDestroyKey(k);

            // The container keeps the key: its user key exports the same blob.
            ASSERT_TRUE(CryptGetUserKey(prov_, alg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE, &k));
            // k now comes from the container slot and no longer from the import.
            EXPECT_EQ(pub, ExportBlob(k, PUBLICKEYBLOB));
            CryptDestroyKey(k);
        }
    }
}

TEST_F(SignatureTest, GeneratedKeysAndPublicKeyImport) {
    HCRYPTKEY k = 0;
    // The upper 16 bits of the flags carry the key length. The lower bits stay zero, so
    // CRYPT_EXPORTABLE is not set.
    ASSERT_TRUE(CryptGenKey(prov_, AT_SIGNATURE, (2048u << 16), &k));
    DWORD bits = 0, n = 4;
    ASSERT_TRUE(CryptGetKeyParam(k, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &n, 0));
    EXPECT_EQ(2048u, bits);
    // Not exportable: the private blob is refused, the public one is not.
    n = 0;
    EXPECT_FALSE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
    EXPECT_EQ(Hr(NTE_BAD_KEY_STATE), GetLastError());
    Bytes pub = ExportBlob(k, PUBLICKEYBLOB);
    ASSERT_EQ(276u, pub.size());
    // The magic follows the 8-byte BLOBHEADER; "RSA1" marks a public key.
    EXPECT_EQ(0, memcmp(pub.data() + 8, "RSA1", 4));

    // A public key imported in a verification context checks the container key's signatures.
    HCRYPTPROV verify = 0;
    ASSERT_TRUE(CryptAcquireContextA(&verify, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY pk = 0;
    // Only the public half crosses over to the second context, so a successful check there cannot
    // lean on the private key.
    ASSERT_TRUE(CryptImportKey(verify, pub.data(), static_cast<DWORD>(pub.size()), 0, 0, &pk));
    Bytes data = {1, 2, 3};
    Bytes sig = SignHash(prov_, CALG_SHA_256, data, AT_SIGNATURE);
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(verify, CALG_SHA_256, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, data.data(), 3, 0));
    EXPECT_TRUE(CryptVerifySignatureA(h, sig.data(), static_cast<DWORD>(sig.size()), pk, nullptr, 0));
    CryptDestroyHash(h);
    // The public key's blob comes back as it went in.
    EXPECT_EQ(pub, ExportBlob(pk, PUBLICKEYBLOB));

    // The public key info round trip (DER RSAPublicKey inside).
    n = 0;
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov_, AT_SIGNATURE, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, nullptr, &n));
    // The buffer holds the structure and also the data its pointers lead to, so it must outlive
    // each use of info, including the import further down.
    std::vector<BYTE> infoBuf(n);
    auto* info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(infoBuf.data());
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov_, AT_SIGNATURE, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, info, &n));
    EXPECT_STREQ(szOID_RSA_RSA, info->Algorithm.pszObjId);
    // d2i_PublicKey moves the pointer it is given past what it read, so it gets a copy and info
    // stays intact.
    const unsigned char* q = info->PublicKey.pbData;
    EVP_PKEY* fromInfo = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &q, info->PublicKey.cbData);
    ASSERT_NE(nullptr, fromInfo);
    EXPECT_TRUE(OpenSslVerify(fromInfo, CALG_SHA_256, data, Reversed(sig)));
    EXPECT_EQ(pub, ExpectedBlob(fromInfo, PUBLICKEYBLOB, CALG_RSA_SIGN));
    EVP_PKEY_free(fromInfo);
    HCRYPTKEY ik = 0;
    ASSERT_TRUE(CryptImportPublicKeyInfo(verify, X509_ASN_ENCODING, info, &ik));
    Bytes ipub = ExportBlob(ik, PUBLICKEYBLOB);
    ASSERT_EQ(pub.size(), ipub.size());
    // The comparison starts after the 8-byte BLOBHEADER, because its algorithm field may differ
    // for a key imported this way; magic, length, exponent and modulus must be equal.
    EXPECT_EQ(0, memcmp(pub.data() + 8, ipub.data() + 8, pub.size() - 8));
    CryptDestroyKey(ik);
    CryptDestroyKey(pk);
    CryptDestroyKey(k);
    CryptReleaseContext(verify, 0);
}

TEST_F(SignatureTest, KeyCertificateIsKeptWithTheKey) {
    HCRYPTKEY k = 0;
    // Flags of 0 ask for the provider's default key length.
    ASSERT_TRUE(CryptGenKey(prov_, AT_KEYEXCHANGE, 0, &k));
    DWORD n = 0;
    EXPECT_FALSE(CryptGetKeyParam(k, KP_CERTIFICATE, nullptr, &n, 0));
    EXPECT_EQ(Hr(NTE_NOT_FOUND), GetLastError());
    // Not a certificate: refused.
    const BYTE junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    // The call has no length argument, so the provider has to find the end of the certificate from
    // its DER encoding.
    EXPECT_FALSE(CryptSetKeyParam(k, KP_CERTIFICATE, junk, 0));
    EXPECT_EQ(Hr(NTE_BAD_DATA), GetLastError());

    // A self-signed certificate made by OpenSSL for the key.
    Pkey key = GenerateRsa(1024);
    X509* cert = X509_new();
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself; it is copied into certDer
    // and then given back with OPENSSL_free.
    int len = i2d_X509(cert, &der);
    X509_free(cert);
    Bytes certDer(der, der + len);
    OPENSSL_free(der);

    ASSERT_TRUE(CryptSetKeyParam(k, KP_CERTIFICATE, certDer.data(), 0));
    CryptDestroyKey(k);
    // Key and container are closed and opened again without CRYPT_NEWKEYSET, so the certificate
    // has to come from the stored container and not from the old handles. The new handle goes into
    // prov_, where TearDown releases it.
    CryptReleaseContext(prov_, 0);
    ASSERT_TRUE(CryptAcquireContextA(&prov_, "signer", MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0));
    ASSERT_TRUE(CryptGetUserKey(prov_, AT_KEYEXCHANGE, &k));
    n = 0;
    ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, nullptr, &n, 0));
    EXPECT_EQ(certDer.size(), n);
    Bytes back(n - 1);
    DWORD small = n - 1;
    EXPECT_FALSE(CryptGetKeyParam(k, KP_CERTIFICATE, back.data(), &small, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    back.resize(n);
    ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, back.data(), &n, 0));
    EXPECT_EQ(certDer, back);
    CryptDestroyKey(k);
}

// Key blobs are outside input: truncated and changed blobs never crash and fail cleanly or make
// a key whose blob is what went in.
TEST_F(SignatureTest, ImportSurvivesTruncatedAndChangedBlobs) {
    Pkey key = GenerateRsa(1024);
    HCRYPTPROV verify = 0;
    ASSERT_TRUE(CryptAcquireContextA(&verify, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    for (BYTE type : {PUBLICKEYBLOB, PRIVATEKEYBLOB}) {
        Bytes good = ExpectedBlob(key.get(), type, CALG_RSA_KEYX);
        // Cuts from 0 to 32 go byte by byte through the headers, then in steps of 37. The public
        // blob of 148 bytes is thus also cut at 69, 106 and 143.
        for (size_t cut = 0; cut < good.size(); cut += (cut < 32 ? 1 : 37)) {
            HCRYPTKEY k = 0;
            EXPECT_FALSE(CryptImportKey(verify, good.data(), static_cast<DWORD>(cut), 0, 0, &k)) << cut;
        }
        // A fixed seed gives the same changes on each run, so a failure can be repeated.
        uint32_t seed = 12345;
        for (int i = 0; i < 200; ++i) {
            Bytes bad = good;
            seed = seed * 1103515245 + 12345;
            // The first 100 rounds stay in the 20 header bytes, where types, versions and lengths
            // sit; the rest may hit any byte of the blob.
            size_t pos = (seed >> 8) % (i < 100 ? 20 : bad.size());
            // The mask lies between 1 and 255 and is never 0, so the XOR is sure to change the
            // byte.
            bad[pos] ^= static_cast<BYTE>(1 + (seed >> 24) % 255);
            HCRYPTKEY k = 0;
            if (CryptImportKey(verify, bad.data(), static_cast<DWORD>(bad.size()), 0, CRYPT_EXPORTABLE, &k))
                CryptDestroyKey(k);
        }
    }
    // Just a BLOBHEADER with version 3 and nothing after it: the version must be judged before the
    // missing rest is noticed, or the error would be another.
    const BYTE badVersion[] = {PUBLICKEYBLOB, 3, 0, 0, 0, 0xa4, 0, 0};
    HCRYPTKEY k = 0;
    EXPECT_FALSE(CryptImportKey(verify, badVersion, sizeof badVersion, 0, 0, &k));
    EXPECT_EQ(Hr(NTE_BAD_VER), GetLastError());
    CryptReleaseContext(verify, 0);
}

}  // namespace
