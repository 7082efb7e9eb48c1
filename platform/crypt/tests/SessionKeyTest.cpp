// Session keys, symmetric ciphers, HMAC, password-derived keys, RSA encryption, key blobs of
// session keys, the RSA_CSP_PUBLICKEYBLOB decoder and UUIDs. Every cipher text, MAC and derived
// key is checked against OpenSSL (the `openssl` command or the library), never against this layer.
#include "CryptTestUtil.h"

#include "testsupport/KeyDerivation.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

#include <rpc.h>

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>

using namespace crypttest;
using vort::test::RunProgram;

namespace {

// GetLastError returns an unsigned DWORD while the NTE_ and CRYPT_E_ codes are signed HRESULTs.
// The cast keeps the bits and gives EXPECT_EQ two operands of the same type.
DWORD Hr(HRESULT hr) { return static_cast<DWORD>(hr); }

// Writes two lower-case digits per byte, high nibble first, so 0x2b becomes "2b". The HMAC test
// relies on the lower case when it compares a MAC with the text printed by openssl.
std::string Hex(const Bytes& v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s.push_back(d[b >> 4]);
        s.push_back(d[b & 15]);
    }
    return s;
}

Bytes RandomBytes(size_t n) {
    Bytes v(n);
    RAND_bytes(v.data(), static_cast<int>(n));
    return v;
}

// The key bytes of a session key, read back through a PLAINTEXTKEYBLOB.
Bytes KeyBytes(HCRYPTKEY k) {
    // The first call asks for the size and the second fills the blob. The caller's key must have
    // been made with CRYPT_EXPORTABLE, otherwise both expectations fail.
    DWORD n = 0;
    EXPECT_TRUE(CryptExportKey(k, 0, PLAINTEXTKEYBLOB, 0, nullptr, &n)) << std::hex << GetLastError();
    Bytes blob(n);
    EXPECT_TRUE(CryptExportKey(k, 0, PLAINTEXTKEYBLOB, 0, blob.data(), &n));
    // The key bytes follow an 8-byte BLOBHEADER and a 4-byte length. After a failed export n can
    // still be 0, and without this check begin() + 12 would run past the end of the blob.
    if (n < 12) return {};
    return Bytes(blob.begin() + 12, blob.begin() + n);
}

// Builds the layout that KeyBytes skips over: type, version 2, two reserved bytes, the algorithm
// and the key length least significant byte first, then the key. A 24-byte key gives a 36-byte
// blob. The length is not checked against the algorithm, which lets the refusal tests build a 3DES
// blob of 23 bytes.
Bytes PlainBlob(ALG_ID alg, const Bytes& key) {
    Bytes b = {PLAINTEXTKEYBLOB, 2, 0, 0};
    PutLe32(b, alg);
    PutLe32(b, static_cast<uint32_t>(key.size()));
    b.insert(b.end(), key.begin(), key.end());
    return b;
}

// Encrypts in one final call; empty on failure.
Bytes Encrypt(HCRYPTKEY k, const Bytes& plain) {
    // The cipher text can be longer than the plain text, so the needed size is asked for first:
    // 1024 bytes under an 8-byte block cipher give 1032. The query overwrites n, which is why the
    // real call below starts from a new length.
    DWORD n = static_cast<DWORD>(plain.size());
    if (!CryptEncrypt(k, 0, TRUE, 0, nullptr, &n, 0)) return {};
    Bytes buf(n);
    std::copy(plain.begin(), plain.end(), buf.begin());
    // On input this is the number of plain bytes, on output the number of cipher bytes. Passing
    // the buffer size here would encrypt the zero fill behind the text as well.
    DWORD len = static_cast<DWORD>(plain.size());
    if (!CryptEncrypt(k, 0, TRUE, 0, buf.data(), &len, static_cast<DWORD>(buf.size()))) return {};
    buf.resize(len);
    return buf;
}

// `openssl enc` over the same key bytes with a zero IV.
Bytes OpenSslEnc(const std::string& cipher, const Bytes& key, size_t ivLen, const Bytes& plain, bool legacy,
                 const std::filesystem::path& dir) {
    // The input file has a fixed name and is overwritten by the next call with the same directory.
    // No -out is given, so the cipher text arrives through the captured output.
    auto in = dir / "plain.bin";
    vort::test::WriteFileBytes(in, std::string(plain.begin(), plain.end()));
    std::vector<std::string> argv = {"openssl", "enc", "-" + cipher, "-K", Hex(key), "-in", in.string()};
    // A length of 0 marks a stream cipher, for which no -iv is passed. Otherwise the IV is written
    // as two hex digits per byte, so 8 bytes become 16 zeros.
    if (ivLen) {
        argv.push_back("-iv");
        argv.push_back(std::string(ivLen * 2, '0'));
    }
    // Naming one provider on the command line stops OpenSSL from loading the default one by
    // itself, so both are listed.
    if (legacy) argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
    std::string out;
    EXPECT_EQ(0, RunProgram(argv, &out)) << cipher;
    return Bytes(out.begin(), out.end());
}

// AES-128-CBC with a zero IV by the OpenSSL library, with or without PKCS #5 padding; false when
// OpenSSL refuses (a bad pad on decryption).
bool OpenSslAes128Cbc(bool encrypt, bool padding, const Bytes& key, const Bytes& in, Bytes& out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const Bytes iv(16, 0);
    // Encryption can add up to one block of padding, so the buffer has 16 bytes more than the
    // input. It is cut to the real length at the end.
    out.assign(in.size() + 16, 0);
    int n1 = 0, n2 = 0;
    // The chain stops at the first step that fails. With padding on, a bad pad shows up in the
    // final step, after the update has already written plain text to out. With padding off, the
    // final step refuses input that is not whole blocks.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    // On failure the partly decrypted bytes are dropped, so the caller gets an empty result
    // together with false.
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// One row of the comparison with OpenSSL. The row's algorithm is used to generate a key, and the
// other fields say how to repeat the encryption and what sizes to expect.
struct CipherCase {
    ALG_ID alg;
    const char* opensslName;  // null: checked through the library (RC2 with its effective length)
    // Also serves as the expected growth of the cipher text: in CBC the IV is one block long, and
    // the test's whole-block input gains one block of padding. It is 0 for RC4, which adds
    // nothing.
    size_t ivLen;
    // In bytes, with the DES parity bits counted, so three-key 3DES has 24 bytes and not 21.
    size_t keyLen;
    // Read where the openssl command is used. The RC2 row goes through Rc2Cbc, which loads the
    // legacy provider itself.
    bool legacy;
    const char* why;
};

const CipherCase kCiphers[] = {
    {CALG_3DES, "des-ede3-cbc", 8, 24, false, "three-key 3DES"},
    {CALG_3DES_112, "des-ede-cbc", 8, 16, false, "two-key 3DES runs K1 K2 K1"},
    {CALG_DES, "des-cbc", 8, 8, true, "single DES through the legacy provider"},
    {CALG_AES_128, "aes-128-cbc", 16, 16, false, "AES-128"},
    {CALG_AES_192, "aes-192-cbc", 16, 24, false, "AES-192"},
    {CALG_AES_256, "aes-256-cbc", 16, 32, false, "AES-256"},
    {CALG_RC4, "rc4", 0, 16, true, "RC4 is a stream cipher: no IV, no padding"},
    {CALG_RC2, nullptr, 8, 16, true, "RC2 with the platform's effective key length of 40 bits"},
};

// RC2-CBC by the OpenSSL library with an effective key length.
Bytes Rc2Cbc(const Bytes& key, size_t effectiveBits, const Bytes& plain) {
    // A private library context keeps the legacy provider away from the default context that the
    // other OpenSSL calls in this process use.
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib, "legacy");
    OSSL_PROVIDER* def = OSSL_PROVIDER_load(lib, "default");
    EVP_CIPHER* c = EVP_CIPHER_fetch(lib, "RC2-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 16);
    Bytes iv(8, 0);
    size_t keyLen = key.size();
    // The array holds pointers to keyLen and effectiveBits, so both variables must live until the
    // parameters have been set.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keyLen),
                           OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &effectiveBits),
                           OSSL_PARAM_construct_end()};
    int n1 = 0, n2 = 0;
    // The order matters. The first init binds the cipher without a key, then the key length and
    // the effective bits are set, and the second init supplies the key and builds the schedule
    // from them. With the key given first, the schedule would be built with the default settings.
    // A failed fetch leaves c null and ends the chain at once.
    bool ok = c && EVP_EncryptInit_ex2(ctx, c, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_params(ctx, params) == 1 &&
              EVP_EncryptInit_ex2(ctx, nullptr, key.data(), iv.data(), nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    // The context and the cipher came from the private library context, so they are released
    // before the providers, and the library context goes last.
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(def);
    OSSL_LIB_CTX_free(lib);
    return out;
}

// Gives the tests a provider handle without a key container. Tests that need a stored RSA exchange
// key acquire a named container of their own and release it themselves. Temporary files for the
// openssl command go under root().
class SessionKeyTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        // CRYPT_VERIFYCONTEXT asks for a provider with no persistent keys, so the container name
        // is null and nothing has to be deleted in TearDown.
        ASSERT_TRUE(CryptAcquireContextA(&prov_, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    }
    void TearDown() override { CryptReleaseContext(prov_, 0); }

    // Wraps raw key bytes in a PLAINTEXTKEYBLOB and imports it. The caller owns the handle and
    // must destroy it. A failure is recorded with EXPECT, because ASSERT cannot be used in a
    // function that returns a value, and the caller then gets 0.
    HCRYPTKEY Import(ALG_ID alg, const Bytes& key, DWORD flags = CRYPT_EXPORTABLE) {
        Bytes blob = PlainBlob(alg, key);
        HCRYPTKEY k = 0;
        EXPECT_TRUE(CryptImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), 0, flags, &k))
            << std::hex << GetLastError();
        return k;
    }

    HCRYPTPROV prov_ = 0;
};

TEST_F(SessionKeyTest, CipherTextsEqualOpenSslOverTheSameKeyBytes) {
    // 1024 is a multiple of both block sizes, 8 and 16, so the block ciphers have to add a full
    // block of padding.
    Bytes plain = RandomBytes(1024);
    for (const CipherCase& c : kCiphers) {
        SCOPED_TRACE(c.why);
        HCRYPTKEY k = 0;
        ASSERT_TRUE(CryptGenKey(prov_, c.alg, CRYPT_EXPORTABLE, &k)) << std::hex << GetLastError();
        // The provider picks the key at random, so it is read back to let OpenSSL work on the same
        // bytes. This is why the key is generated as exportable.
        Bytes key = KeyBytes(k);
        ASSERT_EQ(c.keyLen, key.size());
        Bytes cipher = Encrypt(k, plain);
        // The literal 40 is the effective length the provider must apply to RC2 by default. The 16
        // key bytes are passed in full, and the effective length limits the key schedule.
        Bytes expected = c.opensslName ? OpenSslEnc(c.opensslName, key, c.ivLen, plain, c.legacy, root())
                                       : Rc2Cbc(key, 40, plain);
        EXPECT_EQ(expected, cipher);
        EXPECT_EQ(1024u + c.ivLen, cipher.size());  // a whole block of padding after whole blocks

        // Decrypting gives the plain text back.
        DWORD n = static_cast<DWORD>(cipher.size());
        // The same handle is used straight after encrypting. This works because the final call in
        // Encrypt put the key back to its starting state, for the RC4 key stream as well as for
        // the CBC chain.
        ASSERT_TRUE(CryptDecrypt(k, 0, TRUE, 0, cipher.data(), &n)) << std::hex << GetLastError();
        cipher.resize(n);
        EXPECT_EQ(plain, cipher);
        CryptDestroyKey(k);
    }
}

TEST_F(SessionKeyTest, ChunkedEncryptionChainsAndEqualsOneCallOnAFreshKey) {
    // 2040 bytes are 255 blocks of 8, so padding brings the result to 2048. The text splits into a
    // piece of 1024 and a shorter one of 1016.
    Bytes key = RandomBytes(24), plain = RandomBytes(2040);
    // Two handles over the same bytes keep separate chaining states, so the pieces cannot be
    // influenced by the single call.
    HCRYPTKEY one = Import(CALG_3DES, key), chunked = Import(CALG_3DES, key);
    Bytes expected = Encrypt(one, plain);
    ASSERT_EQ(2048u, expected.size());
    Bytes got;
    for (size_t pos = 0; pos < plain.size(); pos += 1024) {
        size_t n = std::min<size_t>(1024, plain.size() - pos);
        // True for the last piece alone: at pos 1024, n is 1016 and the sum is 2040. The first
        // piece must come out as 1024 bytes without padding, the last as 1016 + 8.
        bool final = pos + n == plain.size();
        // The buffer has room for one more block than the largest piece, because encryption works
        // in place and a final piece can grow by up to 8 bytes.
        Bytes buf(1032);
        std::copy(plain.begin() + pos, plain.begin() + pos + n, buf.begin());
        DWORD len = static_cast<DWORD>(n);
        ASSERT_TRUE(CryptEncrypt(chunked, 0, final, 0, buf.data(), &len, 1032)) << std::hex << GetLastError();
        got.insert(got.end(), buf.begin(), buf.begin() + len);
    }
    EXPECT_EQ(expected, got);
    // The final call reset the chain: the key encrypts as a fresh one again.
    EXPECT_EQ(expected, Encrypt(chunked, plain));
    // A non-final piece must be whole blocks.
    Bytes odd(13);
    DWORD len = 13;
    EXPECT_FALSE(CryptEncrypt(chunked, 0, FALSE, 0, odd.data(), &len, 13));
    EXPECT_EQ(Hr(NTE_BAD_DATA), GetLastError());
    // Size query and a buffer that is too small.
    len = 1024;
    // The size query counts the padding that a final call adds, so 1024 becomes 1032.
    EXPECT_TRUE(CryptEncrypt(chunked, 0, TRUE, 0, nullptr, &len, 0));
    EXPECT_EQ(1032u, len);
    Bytes small(1024);
    // The query above replaced the length with the cipher size, so it is set back to the plain
    // size.
    len = 1024;
    EXPECT_FALSE(CryptEncrypt(chunked, 0, TRUE, 0, small.data(), &len, 1024));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    // Even when the call fails, the length comes back as the size needed, so a caller can allocate
    // and try again.
    EXPECT_EQ(1032u, len);
    CryptDestroyKey(one);
    CryptDestroyKey(chunked);
}

TEST_F(SessionKeyTest, BadPaddingOrWrongKeyLeavesTheBufferAndTheKeyUsable) {
    // Fixed keys and text, so that every case has one outcome; OpenSSL's padding check agrees first.
    Bytes key(16), wrongKey(16), plain(100);
    // With random keys, a wrong key would now and then give a last byte of 0x01, which is a valid
    // pad, about once in 256 runs. The formulas give distinct keys that stay the same from run to
    // run.
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(0x2b + 3 * i);
        wrongKey[i] = static_cast<uint8_t>(0x7e ^ (5 * i));
    }
    // The cast keeps the low byte, so the values wrap: i = 7 gives 264, stored as 8.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 37 + 5);
    HCRYPTKEY k = Import(CALG_AES_128, key);
    Bytes cipher = Encrypt(k, plain);
    // 100 bytes need 12 bytes of padding to reach 112, which is seven AES blocks.
    ASSERT_EQ(112u, cipher.size());
    Bytes flipped = cipher;
    // Changing one byte of the last cipher block garbles that whole block on decryption, and the
    // padding with it.
    flipped.back() ^= 0x5a;
    // Two blocks whose plain text ends in `tail`, encrypted by OpenSSL without padding.
    auto endingIn = [&](const Bytes& tail) {
        Bytes p(32, 0x61), out;
        std::copy(tail.begin(), tail.end(), p.end() - static_cast<long>(tail.size()));
        EXPECT_TRUE(OpenSslAes128Cbc(true, false, key, p, out));
        return out;
    };

    HCRYPTKEY other = Import(CALG_AES_128, wrongKey);
    // The handle and the key bytes of a row must belong together: the handle goes to the layer
    // under test and the bytes to OpenSSL.
    const struct {
        HCRYPTKEY key;
        const Bytes* keyBytes;
        Bytes cipher;
        bool opens;
        const char* why;
    } cases[] = {
        {k, &key, flipped, false, "last block mutated: the padding no longer checks"},
        {other, &wrongKey, cipher, false, "a different key of the same algorithm"},
        {k, &key, endingIn({0x05, 0x04, 0x04, 0x04}), false, "the count is 4 but one of the four pad bytes is not"},
        {k, &key, endingIn({0x02, 0x03, 0x02}), false, "the count is 2 but the byte before it is 3"},
        {k, &key, endingIn({0x61, 0x00}), false, "a count of zero"},
        {k, &key, endingIn({0x11}), false, "a count beyond the block"},
        {k, &key, endingIn({0x04, 0x04, 0x04, 0x04}), true, "four pad bytes of 4"},
        {k, &key, endingIn(Bytes(16, 0x10)), true, "a whole block of padding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Bytes expected;
        // The expected verdict is first confirmed by OpenSSL, so a wrong row stops the test here
        // and is not blamed on the layer. For the accepted rows this also yields the expected
        // text: 28 bytes with four pad bytes, 16 with a whole block of padding.
        ASSERT_EQ(c.opens, OpenSslAes128Cbc(false, true, *c.keyBytes, c.cipher, expected)) << "OpenSSL's verdict";
        Bytes buf = c.cipher;
        DWORD n = static_cast<DWORD>(buf.size());
        if (c.opens) {
            ASSERT_TRUE(CryptDecrypt(c.key, 0, TRUE, 0, buf.data(), &n)) << std::hex << GetLastError();
            EXPECT_EQ(expected, Bytes(buf.begin(), buf.begin() + n));
            continue;
        }
        EXPECT_FALSE(CryptDecrypt(c.key, 0, TRUE, 0, buf.data(), &n));
        EXPECT_EQ(Hr(NTE_BAD_DATA), GetLastError());
        // This requires the padding to be checked before anything is written back to the caller's
        // buffer. The length must stay unchanged too.
        EXPECT_EQ(c.cipher, buf) << "the buffer is left as it was";
        EXPECT_EQ(c.cipher.size(), n);
    }
    // The key still decrypts the good cipher text.
    Bytes buf = cipher;
    // Several decryptions with this handle have failed by now, so this also shows that a failure
    // leaves no chaining state behind in the key.
    DWORD n = static_cast<DWORD>(buf.size());
    ASSERT_TRUE(CryptDecrypt(k, 0, TRUE, 0, buf.data(), &n));
    EXPECT_EQ(plain, Bytes(buf.begin(), buf.begin() + n));
    // A cipher text that is not whole blocks.
    n = 15;
    EXPECT_FALSE(CryptDecrypt(k, 0, TRUE, 0, buf.data(), &n));
    EXPECT_EQ(Hr(NTE_BAD_DATA), GetLastError());
    CryptDestroyKey(k);
    CryptDestroyKey(other);
}

TEST_F(SessionKeyTest, KeyParametersReadAndSet) {
    // Both numbers are in bits, and the key lengths count the DES parity bits: 64 for DES, 128 for
    // two keys and 192 for three. A block length of 0 marks the stream cipher.
    struct {
        ALG_ID alg;
        DWORD block, keyLen;
    } rows[] = {{CALG_DES, 64, 64},         {CALG_3DES_112, 64, 128}, {CALG_3DES, 64, 192},
                {CALG_AES_128, 128, 128},  {CALG_AES_256, 128, 256}, {CALG_RC4, 0, 128},
                {CALG_RC2, 64, 128}};
    for (const auto& r : rows) {
        HCRYPTKEY k = 0;
        ASSERT_TRUE(CryptGenKey(prov_, r.alg, 0, &k));
        auto get = [&](DWORD param) {
            DWORD v = 0, n = 4;
            EXPECT_TRUE(CryptGetKeyParam(k, param, reinterpret_cast<BYTE*>(&v), &n, 0)) << param;
            return v;
        };
        EXPECT_EQ(r.alg, get(KP_ALGID));
        EXPECT_EQ(r.block, get(KP_BLOCKLEN));
        EXPECT_EQ(r.keyLen, get(KP_KEYLEN));
        // Padding, mode and mode bits are expected to have the same values in every row, RC4
        // included, although a stream cipher makes no use of them.
        EXPECT_EQ(static_cast<DWORD>(PKCS5_PADDING), get(KP_PADDING));
        EXPECT_EQ(static_cast<DWORD>(CRYPT_MODE_CBC), get(KP_MODE));
        EXPECT_EQ(8u, get(KP_MODE_BITS));
        DWORD n = 0;
        ASSERT_TRUE(CryptGetKeyParam(k, KP_IV, nullptr, &n, 0));
        // The IV is one block long, so a 64-bit block gives 8 bytes and RC4 gives an empty IV.
        EXPECT_EQ(r.block / 8, n);
        // Filled with 0xff so that the comparison with zeros proves that the call really wrote the
        // IV.
        Bytes iv(n, 0xff);
        ASSERT_TRUE(CryptGetKeyParam(k, KP_IV, iv.data(), &n, 0));
        EXPECT_EQ(Bytes(n, 0), iv);
        if (r.alg == CALG_RC2) EXPECT_EQ(40u, get(KP_EFFECTIVE_KEYLEN));
        // Not exportable without CRYPT_EXPORTABLE.
        EXPECT_FALSE(CryptExportKey(k, 0, PLAINTEXTKEYBLOB, 0, nullptr, &n));
        EXPECT_EQ(Hr(NTE_BAD_KEY_STATE), GetLastError());
        CryptDestroyKey(k);
    }

    // An IV, ECB mode and an RC2 effective length set on keys, each checked against OpenSSL.
    Bytes plain = RandomBytes(64), key = RandomBytes(16), iv = RandomBytes(16);
    HCRYPTKEY aes = Import(CALG_AES_128, key);
    // The call takes no length. The provider reads one block from the pointer, so the buffer must
    // hold 16 bytes for AES.
    ASSERT_TRUE(CryptSetKeyParam(aes, KP_IV, iv.data(), 0));
    auto in = root() / "p.bin";
    vort::test::WriteFileBytes(in, std::string(plain.begin(), plain.end()));
    std::string out;
    ASSERT_EQ(0, RunProgram({"openssl", "enc", "-aes-128-cbc", "-K", Hex(key), "-iv", Hex(iv), "-in", in.string()}, &out));
    EXPECT_EQ(Bytes(out.begin(), out.end()), Encrypt(aes, plain));
    DWORD ecb = CRYPT_MODE_ECB;
    // ECB does not use the IV that is still set on the key, which is why the openssl command below
    // is given none.
    ASSERT_TRUE(CryptSetKeyParam(aes, KP_MODE, reinterpret_cast<BYTE*>(&ecb), 0));
    ASSERT_EQ(0, RunProgram({"openssl", "enc", "-aes-128-ecb", "-K", Hex(key), "-in", in.string()}, &out));
    EXPECT_EQ(Bytes(out.begin(), out.end()), Encrypt(aes, plain));
    DWORD ofb = CRYPT_MODE_OFB, zero = ZERO_PADDING;
    // Modes and paddings that are not supported must be refused when they are set, not later when
    // data is encrypted.
    EXPECT_FALSE(CryptSetKeyParam(aes, KP_MODE, reinterpret_cast<BYTE*>(&ofb), 0));
    EXPECT_EQ(Hr(NTE_BAD_DATA), GetLastError());
    EXPECT_FALSE(CryptSetKeyParam(aes, KP_PADDING, reinterpret_cast<BYTE*>(&zero), 0));
    EXPECT_EQ(Hr(NTE_BAD_DATA), GetLastError());
    CryptDestroyKey(aes);

    HCRYPTKEY rc2 = Import(CALG_RC2, key);
    DWORD bits = 128;
    // The same 16 key bytes give a different cipher text at 128 effective bits than at the default
    // of 40, so a setting that was accepted but ignored would fail the comparison.
    ASSERT_TRUE(CryptSetKeyParam(rc2, KP_EFFECTIVE_KEYLEN, reinterpret_cast<BYTE*>(&bits), 0));
    EXPECT_EQ(Rc2Cbc(key, 128, plain), Encrypt(rc2, plain));
    CryptDestroyKey(rc2);
}

TEST_F(SessionKeyTest, UnknownOrVendorAlgorithmsAndBadLengthsAreRefused) {
    HCRYPTKEY k = 0;
    EXPECT_FALSE(CryptGenKey(prov_, 0x6651, 0, &k));  // SSF33: no software provider has it
    EXPECT_EQ(Hr(NTE_BAD_ALGID), GetLastError());
    // The upper 16 bits of the flags carry the key length in bits. A length out of range is
    // therefore reported as bad flags.
    EXPECT_FALSE(CryptGenKey(prov_, CALG_RC4, 36u << 16, &k));  // below 40 bits
    EXPECT_EQ(Hr(NTE_BAD_FLAGS), GetLastError());
    // 56 bits give a key of 7 bytes. The low half of the flags still carries CRYPT_EXPORTABLE,
    // which KeyBytes needs.
    ASSERT_TRUE(CryptGenKey(prov_, CALG_RC4, (56u << 16) | CRYPT_EXPORTABLE, &k));
    EXPECT_EQ(7u, KeyBytes(k).size());
    CryptDestroyKey(k);
}

// The platform's documented derivation, computed with OpenSSL (testsupport/KeyDerivation.h).
using vort::test::ReferenceDerive;

TEST_F(SessionKeyTest, PasswordDerivedKeysFollowTheDocumentedDerivation) {
    // In these rows expand is true where the hash is shorter than the key, and for AES from SHA-1
    // even though 20 bytes would cover the 16 needed. Parity is true for the DES family, whose key
    // bytes carry parity bits.
    struct {
        ALG_ID hash, cipher;
        DWORD flags;
        size_t keyLen;
        bool expand, parity;
        const char* why;
    } rows[] = {
        {CALG_SHA1, CALG_3DES, 0, 24, true, true, "SHA-1 has 20 bytes, 3DES needs 24"},
        {CALG_SHA1, CALG_AES_128, 0, 16, true, false, "AES from a non-SHA-2 hash is always expanded"},
        {CALG_MD5, CALG_DES, 0, 8, false, true, "DES takes the first 8 hash bytes"},
        {CALG_SHA1, CALG_RC4, 0, 16, false, false, "RC4 takes the first 16 bytes"},
        {CALG_SHA1, CALG_RC2, 56u << 16, 7, false, false, "length in the upper 16 bits of the flags"},
        {CALG_SHA_256, CALG_AES_256, 0, 32, false, false, "SHA-256 gives AES-256 its 32 bytes"},
        {CALG_MD5, CALG_AES_256, 0, 32, true, false, "MD5 has 16 bytes, AES-256 needs 32"},
    };
    // The password goes in as raw bytes without a terminating null. The non-ASCII characters take
    // several bytes each, so size() is the byte count that both sides must hash.
    const std::string password = "口令 password 123";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        Bytes first;
        // The second round builds a new hash object from the same password, so equal keys show
        // that nothing random enters the derivation.
        for (int round = 0; round < 2; ++round) {
            HCRYPTHASH h = 0;
            ASSERT_TRUE(CryptCreateHash(prov_, r.hash, 0, 0, &h));
            ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(password.data()),
                                      static_cast<DWORD>(password.size()), 0));
            HCRYPTKEY k = 0;
            // The row's flags can hold a key length in the upper half: 56 << 16 gives the 7-byte
            // RC2 key. CRYPT_EXPORTABLE sits in the lower half and does not disturb it.
            ASSERT_TRUE(CryptDeriveKey(prov_, r.cipher, h, r.flags | CRYPT_EXPORTABLE, &k)) << std::hex << GetLastError();
            Bytes key = KeyBytes(k);
            EXPECT_EQ(ReferenceDerive(Md(r.hash), password, r.keyLen, r.expand, r.parity), key);
            if (round == 0) first = key;
            else EXPECT_EQ(first, key);  // deterministic
            CryptDestroyKey(k);
            CryptDestroyHash(h);
        }
    }
    // A hash value set directly derives the same key as hashing the password.
    unsigned char sha[20];
    unsigned int n = 0;
    EVP_Digest(password.data(), password.size(), sha, &n, EVP_sha1(), nullptr);
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA1, 0, 0, &h));
    // No length is passed. The provider takes it from the hash algorithm, so the buffer must hold
    // the full 20 bytes of a SHA-1 value.
    ASSERT_TRUE(CryptSetHashParam(h, HP_HASHVAL, sha, 0));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptDeriveKey(prov_, CALG_3DES, h, CRYPT_EXPORTABLE, &k));
    EXPECT_EQ(ReferenceDerive(EVP_sha1(), password, 24, true, true), KeyBytes(k));
    CryptDestroyKey(k);
    CryptDestroyHash(h);
}

TEST_F(SessionKeyTest, HmacEqualsOpenSslHmacOverTheKeyBytes) {
    Bytes data = RandomBytes(300);
    HCRYPTKEY k = 0;
    // The key's own algorithm plays no part in the MAC. RC2 is just a way to get a session key
    // whose bytes can be exported and handed to OpenSSL.
    ASSERT_TRUE(CryptGenKey(prov_, CALG_RC2, CRYPT_EXPORTABLE, &k));
    Bytes key = KeyBytes(k);
    for (ALG_ID alg : {CALG_SHA1, CALG_MD5, CALG_SHA_256}) {
        HCRYPTHASH h = 0;
        ASSERT_TRUE(CryptCreateHash(prov_, CALG_HMAC, k, 0, &h)) << std::hex << GetLastError();
        // No data before the hash algorithm is chosen.
        EXPECT_FALSE(CryptHashData(h, data.data(), 1, 0));
        EXPECT_EQ(Hr(NTE_BAD_HASH_STATE), GetLastError());
        // Zeroing the structure leaves the inner and outer strings empty, which selects the
        // standard HMAC pads that OpenSSL uses as well.
        HMAC_INFO info = {};
        info.HashAlgid = alg;
        ASSERT_TRUE(CryptSetHashParam(h, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), 0));
        // The data goes in as 100 and 200 bytes, while the reference hashes the 300 bytes at once,
        // so the result must not depend on how the input is split.
        ASSERT_TRUE(CryptHashData(h, data.data(), 100, 0));
        ASSERT_TRUE(CryptHashData(h, data.data() + 100, 200, 0));
        DWORD n = 0;
        ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &n, 0));
        Bytes mac(n);
        ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, mac.data(), &n, 0));
        unsigned char ref[EVP_MAX_MD_SIZE];
        unsigned int refLen = 0;
        HMAC(Md(alg), key.data(), static_cast<int>(key.size()), data.data(), data.size(), ref, &refLen);
        EXPECT_EQ(Bytes(ref, ref + refLen), mac) << alg;
        CryptDestroyHash(h);
    }
    // The `openssl dgst -hmac` command agrees for SHA-1.
    auto in = root() / "d.bin";
    vort::test::WriteFileBytes(in, std::string(data.begin(), data.end()));
    std::string out;
    // The key is passed in hex because its random bytes may include nulls, which a command-line
    // argument cannot carry. With -r the digest is printed first on the line, so its 40 hex digits
    // can be cut from the front.
    ASSERT_EQ(0, RunProgram({"openssl", "dgst", "-sha1", "-mac", "HMAC", "-macopt", "hexkey:" + Hex(key), "-r",
                             in.string()},
                            &out));
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_HMAC, k, 0, &h));
    HMAC_INFO info = {CALG_SHA1, nullptr, 0, nullptr, 0};
    ASSERT_TRUE(CryptSetHashParam(h, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), 0));
    ASSERT_TRUE(CryptHashData(h, data.data(), static_cast<DWORD>(data.size()), 0));
    Bytes mac(20);
    DWORD n = 20;
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, mac.data(), &n, 0));
    EXPECT_EQ(Hex(mac), out.substr(0, 40));
    CryptDestroyHash(h);
    // An HMAC needs a session key.
    EXPECT_FALSE(CryptCreateHash(prov_, CALG_HMAC, 0, 0, &h));
    EXPECT_EQ(Hr(NTE_BAD_KEY), GetLastError());
    CryptDestroyKey(k);
}

TEST_F(SessionKeyTest, RsaEncryptionIsPkcs1LeastSignificantByteFirst) {
    // The key pair is made by OpenSSL and imported, so that both sides hold the private key and
    // can decrypt the same cipher text.
    Pkey pkey = GenerateRsa(1024);
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "rsaenc", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    Bytes blob = ExpectedBlob(pkey.get(), PRIVATEKEYBLOB, CALG_RSA_KEYX);
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k));
    Bytes plain = RandomBytes(117);  // k - 11: the longest that fits
    DWORD n = static_cast<DWORD>(plain.size());
    // The query turns the plain length of 117 into 128, the size of the 1024-bit modulus. RSA
    // output has that size however short the input is.
    ASSERT_TRUE(CryptEncrypt(k, 0, TRUE, 0, nullptr, &n, 0));
    ASSERT_EQ(128u, n);
    Bytes buf(128);
    std::copy(plain.begin(), plain.end(), buf.begin());
    // The query left the cipher size in n, so the plain length is set again. With 128 left in it,
    // the input would be too long for the key.
    n = static_cast<DWORD>(plain.size());
    ASSERT_TRUE(CryptEncrypt(k, 0, TRUE, 0, buf.data(), &n, 128)) << std::hex << GetLastError();
    ASSERT_EQ(128u, n);
    // A copy is kept because buf is decrypted in place further down.
    Bytes cipher = buf;

    // Reversed, `openssl pkeyutl` decrypts it.
    auto keyFile = root() / "k.pem", cipherFile = root() / "c.bin";
    BIO* bio = BIO_new_file(keyFile.c_str(), "w");
    // The key is written without a cipher or a password, so the command can read it without asking
    // for a passphrase.
    PEM_write_bio_PrivateKey(bio, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    // Freeing the BIO flushes and closes the file, which must happen before the openssl command
    // opens it.
    BIO_free(bio);
    // CryptoAPI stores RSA results least significant byte first, while OpenSSL expects the most
    // significant byte first.
    std::string reversed(cipher.rbegin(), cipher.rend()), out;
    vort::test::WriteFileBytes(cipherFile, reversed);
    ASSERT_EQ(0, RunProgram({"openssl", "pkeyutl", "-decrypt", "-inkey", keyFile.string(), "-in", cipherFile.string()},
                            &out));
    EXPECT_EQ(plain, Bytes(out.begin(), out.end()));

    // The private key decrypts it too.
    n = 128;
    ASSERT_TRUE(CryptDecrypt(k, 0, TRUE, 0, buf.data(), &n));
    EXPECT_EQ(plain, Bytes(buf.begin(), buf.begin() + n));

    // One byte more than k - 11, a too small buffer.
    n = 118;
    Bytes big(128);
    EXPECT_FALSE(CryptEncrypt(k, 0, TRUE, 0, big.data(), &n, 128));
    EXPECT_EQ(Hr(NTE_BAD_LEN), GetLastError());
    // Here the text fits, but the stated buffer length of 100 is below the 128 bytes of output.
    // The needed size is reported in n.
    n = 10;
    EXPECT_FALSE(CryptEncrypt(k, 0, TRUE, 0, big.data(), &n, 100));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(128u, n);
    CryptDestroyKey(k);
    CryptReleaseContext(prov, 0);
}

TEST_F(SessionKeyTest, SimpleBlobWrapsWithTheExchangeKeyAndImportsBack) {
    Pkey pkey = GenerateRsa(1024);
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "wrap", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    Bytes priv = ExpectedBlob(pkey.get(), PRIVATEKEYBLOB, CALG_RSA_KEYX);
    HCRYPTKEY xchg = 0;
    ASSERT_TRUE(CryptImportKey(prov, priv.data(), static_cast<DWORD>(priv.size()), 0, 0, &xchg));
    Bytes pub = ExpectedBlob(pkey.get(), PUBLICKEYBLOB, CALG_RSA_KEYX);
    HCRYPTKEY pubKey = 0;
    // The fixture's provider gets the public half alone. It can wrap the session key, while
    // unwrapping needs the private key in the named container.
    ASSERT_TRUE(CryptImportKey(prov_, pub.data(), static_cast<DWORD>(pub.size()), 0, 0, &pubKey));

    HCRYPTKEY session = 0;
    ASSERT_TRUE(CryptGenKey(prov_, CALG_3DES, CRYPT_EXPORTABLE, &session));
    Bytes key = KeyBytes(session);
    DWORD n = 0;
    ASSERT_TRUE(CryptExportKey(session, pubKey, SIMPLEBLOB, 0, nullptr, &n)) << std::hex << GetLastError();
    Bytes simple(n);
    ASSERT_TRUE(CryptExportKey(session, pubKey, SIMPLEBLOB, 0, simple.data(), &n));
    // The 12 bytes are an 8-byte BLOBHEADER and the 4-byte identifier of the exchange algorithm.
    // The other 128 are the session key encrypted under the 1024-bit RSA key.
    ASSERT_EQ(12u + 128u, n);
    // Bytes 4 to 7 name the session key's algorithm, CALG_3DES, and bytes 8 to 11 the exchange
    // algorithm, CALG_RSA_KEYX, both least significant byte first.
    Bytes header = {SIMPLEBLOB, 2, 0, 0, 0x03, 0x66, 0, 0, 0x00, 0xa4, 0, 0};
    EXPECT_EQ(header, Bytes(simple.begin(), simple.begin() + 12));

    // OpenSSL unwraps the reversed key bytes with the private key.
    Bytes wrapped(simple.rbegin(), simple.rbegin() + 128);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
    // On input this is the room in the buffer, on output the length of the unwrapped key. The
    // resize below depends on the updated value.
    size_t outLen = 128;
    Bytes unwrapped(128);
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING));
    ASSERT_EQ(1, EVP_PKEY_decrypt(ctx, unwrapped.data(), &outLen, wrapped.data(), wrapped.size()));
    EVP_PKEY_CTX_free(ctx);
    unwrapped.resize(outLen);
    EXPECT_EQ(key, unwrapped);

    // Imported with the exchange key, it is the same key.
    HCRYPTKEY back = 0;
    // The import runs in the provider that owns the exchange key. CRYPT_EXPORTABLE is passed again
    // because KeyBytes has to read the imported key back.
    ASSERT_TRUE(CryptImportKey(prov, simple.data(), n, xchg, CRYPT_EXPORTABLE, &back)) << std::hex << GetLastError();
    EXPECT_EQ(key, KeyBytes(back));

    // Refusals: a truncated blob, a wrong exchange algorithm, a plain blob with an exchange key,
    // a SIMPLEBLOB without one, and a mutated wrapped key.
    struct {
        Bytes blob;
        HCRYPTKEY wrap;
        DWORD err;
        const char* why;
    } bad[] = {
        {Bytes(simple.begin(), simple.end() - 1), xchg, Hr(NTE_BAD_DATA), "truncated"},
        {[&] { Bytes b = simple; b[9] = 0x24; return b; }(), xchg, Hr(NTE_BAD_ALGID), "signature algorithm"},
        {PlainBlob(CALG_3DES, key), xchg, Hr(NTE_BAD_KEY), "plain blob with an exchange key"},
        {simple, 0, Hr(NTE_BAD_KEY), "SIMPLEBLOB without an exchange key"},
        {[&] { Bytes b = simple; b[20] ^= 1; return b; }(), xchg, Hr(NTE_BAD_DATA), "wrapped key mutated"},
        {PlainBlob(CALG_3DES, Bytes(23, 1)), 0, Hr(NTE_BAD_DATA), "3DES key of 23 bytes"},
        {PlainBlob(0x6651, Bytes(16, 1)), 0, Hr(NTE_BAD_ALGID), "SSF33"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.why);
        HCRYPTKEY k = 0;
        // A key handle belongs to the provider it was created in, so rows with an exchange key
        // must use the container's provider. The others run in the fixture's.
        HCRYPTPROV where = b.wrap ? prov : prov_;
        EXPECT_FALSE(CryptImportKey(where, b.blob.data(), static_cast<DWORD>(b.blob.size()), b.wrap, 0, &k));
        EXPECT_EQ(b.err, GetLastError());
    }
    CryptDestroyKey(back);
    CryptDestroyKey(session);
    CryptDestroyKey(pubKey);
    CryptDestroyKey(xchg);
    CryptReleaseContext(prov, 0);
}

TEST_F(SessionKeyTest, MutatedAndTruncatedBlobsNeverCrash) {
    Bytes key = RandomBytes(16);
    Bytes blob = PlainBlob(CALG_AES_128, key);
    // A fixed seed makes the sequence the same in each run, so a failure can be repeated. The
    // unsigned arithmetic wraps modulo 2^32 by definition.
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 2000; ++i) {
        Bytes b = blob;
        // The blob has 28 bytes, so the new size ranges from 0 to 35. This covers truncated
        // headers and keys as well as trailing zero bytes.
        b.resize(next() % (blob.size() + 8));
        // The check for an empty blob also prevents a modulo by zero.
        for (int m = 0; m < 3 && !b.empty(); ++m) b[next() % b.size()] = static_cast<uint8_t>(next());
        HCRYPTKEY k = 0;
        // Either outcome is accepted, since some changes leave a valid key. A success must release
        // the handle, and a failure must set an error code.
        if (CryptImportKey(prov_, b.data(), static_cast<DWORD>(b.size()), 0, 0, &k)) CryptDestroyKey(k);
        else EXPECT_NE(0u, GetLastError());
    }
}

TEST_F(SessionKeyTest, RsaCspPublicKeyBlobDecodesTheDerKey) {
    Pkey pkey = GenerateRsa(1024);
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer, which is copied and then freed
    // with OPENSSL_free. For an RSA key this is the bare PKCS #1 structure of modulus and
    // exponent, without an algorithm identifier around it.
    int derLen = i2d_PublicKey(pkey.get(), &der);
    ASSERT_GT(derLen, 0);
    Bytes in(der, der + derLen);
    OPENSSL_free(der);
    Bytes expected = ExpectedBlob(pkey.get(), PUBLICKEYBLOB, CALG_RSA_KEYX);
    const DWORD enc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

    DWORD n = 0;
    ASSERT_TRUE(CryptDecodeObjectEx(enc, RSA_CSP_PUBLICKEYBLOB, in.data(), static_cast<DWORD>(in.size()),
                                    CRYPT_DECODE_NOCOPY_FLAG, nullptr, nullptr, &n));
    ASSERT_EQ(expected.size(), n);
    Bytes out(n);
    ASSERT_TRUE(CryptDecodeObjectEx(enc, RSA_CSP_PUBLICKEYBLOB, in.data(), static_cast<DWORD>(in.size()),
                                    CRYPT_DECODE_NOCOPY_FLAG, nullptr, out.data(), &n));
    EXPECT_EQ(expected, out);
    BYTE* alloc = nullptr;
    // With the allocation flag the output argument is the address of a pointer. The decoder
    // allocates the result, and the caller must release it with LocalFree.
    ASSERT_TRUE(CryptDecodeObjectEx(enc, RSA_CSP_PUBLICKEYBLOB, in.data(), static_cast<DWORD>(in.size()),
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &alloc, &n));
    EXPECT_EQ(expected, Bytes(alloc, alloc + n));
    LocalFree(alloc);
    // The blob imports as the key.
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptImportKey(prov_, out.data(), n, 0, 0, &k));
    CryptDestroyKey(k);

    n = 0;
    // Without its last byte the input is shorter than the length its outer DER header announces.
    // An empty input is told apart from this by a different error code.
    EXPECT_FALSE(CryptDecodeObjectEx(enc, RSA_CSP_PUBLICKEYBLOB, in.data(), static_cast<DWORD>(in.size() - 1), 0,
                                     nullptr, nullptr, &n));
    EXPECT_EQ(Hr(CRYPT_E_ASN1_BADTAG), GetLastError());
    EXPECT_FALSE(CryptDecodeObjectEx(enc, RSA_CSP_PUBLICKEYBLOB, in.data(), 0, 0, nullptr, nullptr, &n));
    EXPECT_EQ(Hr(CRYPT_E_ASN1_EOD), GetLastError());
}

TEST(UuidTest, NewUuidsAreVersionFourInTheDashedLowerCaseForm) {
    UUID a, b;
    ASSERT_EQ(RPC_S_OK, UuidCreate(&a));
    ASSERT_EQ(RPC_S_OK, UuidCreate(&b));
    EXPECT_NE(0, memcmp(&a, &b, sizeof a));
    RPC_CSTR text = nullptr;
    ASSERT_EQ(RPC_S_OK, UuidToStringA(&a, &text));
    std::string s(reinterpret_cast<char*>(text));
    // 32 hex digits and four dashes, in groups of 8, 4, 4, 4 and 12. This puts the dashes at
    // positions 8, 13, 18 and 23.
    ASSERT_EQ(36u, s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ('-', s[i]);
        else EXPECT_TRUE(isxdigit(static_cast<unsigned char>(s[i])) && !isupper(static_cast<unsigned char>(s[i]))) << s;
    }
    // Position 14 is the first digit of the third group, where a UUID carries its version.
    EXPECT_EQ('4', s[14]);
    char fields[40];
    // Data1 is an integer, so the text must show its value with the most significant digit first
    // and leading zeros kept, not its bytes in memory order.
    snprintf(fields, sizeof fields, "%08x", static_cast<unsigned>(a.Data1));
    EXPECT_EQ(std::string(fields), s.substr(0, 8));
    ASSERT_EQ(RPC_S_OK, RpcStringFreeA(&text));
    // Freeing also clears the caller's pointer, which is why its address is passed.
    EXPECT_EQ(nullptr, text);
}

}  // namespace
