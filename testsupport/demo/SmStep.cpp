// Step 5: SM4 of the key-access library and SM3 on the key, against OpenSSL.
#include "Demo.h"

#include "tokenapi/keyaccess/SM4.h"

namespace demo {

// A mismatch in SM4 is remembered in good and does not stop the SM3 part, which needs the key
// opened in step 2. Fail yields false, so "&& good" makes the step's result false either way.
bool StepSm3Sm4(Token& token) {
    Section("5. SM3 and SM4 against OpenSSL");
    bool good = true;

    // SM4-ECB, two blocks: the standard's example block and one more.
    Bytes key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    Bytes plain = key;
    // The first block equals the key and the second is A0 to AF, 32 bytes in all.
    for (int i = 0; i < 16; ++i) plain.push_back(static_cast<uint8_t>(0xA0 + i));
    // OpenSSL may write up to one block more than its input, so theirs gets 16 spare bytes and is
    // cut to the real length later.
    Bytes ours(plain.size()), back(plain.size()), theirs(plain.size() + 16);
    sm4_context ctx{};
    SM4SetEncryptKey(&ctx, key.data());
    SM4CryptECB(&ctx, 1, static_cast<long>(plain.size()), plain.data(), ours.data());
    // Decryption uses the round keys in reverse order, so the context has to be set up again
    // before it is used with mode 0.
    SM4SetDecryptKey(&ctx, key.data());
    SM4CryptECB(&ctx, 0, static_cast<long>(ours.size()), ours.data(), back.data());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    // With padding off, whole blocks come out of the update call at once: 32 bytes in, 32 out, and
    // no final call is needed.
    bool ok = EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_EncryptUpdate(c, theirs.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1;
    EVP_CIPHER_CTX_free(c);
    // If OpenSSL failed, theirs becomes empty and cannot equal the 32 bytes of ours, so the
    // comparison fails too.
    theirs.resize(ok ? static_cast<size_t>(n) : 0);
    if (ours != theirs || back != plain) good = Fail("SM4-ECB of the key-access library differs from OpenSSL's", 0, Hex(ours));
    else Ok("SM4-ECB of the key-access library equals OpenSSL's on two blocks (" + Hex(ours).substr(0, 32) +
            " ...) and decrypts back");

    // SM3 computed by the key (the driver's digest through GM_KeyApi), no public key: plain SM3.
    if (!token.open) return Fail("SM3 on the key not run: the key of step 2 is not open", 0) && good;
    const std::string text = "abc";
    Bytes data(text.begin(), text.end()), digest(64), expected(32);
    ULONG len = static_cast<ULONG>(digest.size());
    HANDLE hash = nullptr;
    long rv;
    {
        TraceStdout quiet;
        rv = token.api.DigestInit(SGD_SM3, static_cast<ECCPUBLICKEYBLOB*>(nullptr), &hash);
        if (rv == 0) rv = token.api.DigestUpdate(hash, data.data(), static_cast<ULONG>(data.size()));
        if (rv == 0) rv = token.api.DigestFinal(hash, digest.data(), &len);
        // Closed before rv is examined, so a failed update or final call does not leave the handle
        // open.
        if (hash) token.api.CloseHandle(hash);
    }
    if (rv != 0) return Fail("SM3 on the key", static_cast<unsigned long>(rv), token.api.LastDriverCall()) && good;
    digest.resize(len);
    unsigned int m = 0;
    EVP_Digest(data.data(), data.size(), expected.data(), &m, EVP_sm3(), nullptr);
    if (digest != expected) return Fail("SM3 on the key differs from OpenSSL's", 0, Hex(digest)) && good;
    Ok("SM3(\"abc\") computed on the key through GM_KeyApi equals OpenSSL's: " + Hex(digest));
    return good;
}

}  // namespace demo
