// CryptoAPI steps of the cipher classes (see QV_CipherEngine.h).
#include "cryptoClass/QV_CipherEngine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string.h>

namespace qvcipher {

namespace {

// Must run straight after the failing call, since a later API call may replace the last error. In
// returns such as "h.hash = 0, Failed(...)" the comma runs the plain assignment first, which
// leaves that error alone.
Result Failed(int step) { return Result{step, static_cast<std::uint32_t>(GetLastError())}; }

// Releases what a step sequence opened, keeping the failed call's last error.
struct Handles {
    HCRYPTPROV prov = 0;
    // TRUE when this object must release prov. It stays FALSE for a provider the caller passed in,
    // so that one is left open.
    BOOL freeProv = FALSE;
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0;
    ~Handles() {
        DWORD keep = GetLastError();
        // Hash and key go before the context, because they belong to it. Zero handles are skipped,
        // so a sequence may stop at any step.
        if (hash) CryptDestroyHash(hash);
        if (key) CryptDestroyKey(key);
        if (prov && freeProv) CryptReleaseContext(prov, 0);
        SetLastError(keep);
    }
};

bool VerifyContext(Handles& h) {
    h.freeProv = TRUE;
    if (CryptAcquireContextA(&h.prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return true;
    h.prov = 0;
    return false;
}

}  // namespace

Result Digest(HCRYPTPROV prov, ALG_ID alg, const unsigned char* data, std::uint32_t length, Bytes& out) {
    // The whole input is one piece. The hash result is passed straight back, so a failure surfaces
    // as kDigestHash and not as kDigestFeed.
    return DigestPieces(prov, alg, [data, length](const DigestHash& hash) { return hash(data, length); }, out);
}

Result DigestPieces(HCRYPTPROV prov, ALG_ID alg, const DigestFeed& feed, Bytes& out) {
    Handles h;
    if (prov) h.prov = prov;
    else if (!VerifyContext(h)) return Failed(kDigestAcquire);
    if (!CryptCreateHash(h.prov, alg, 0, 0, &h.hash)) return h.hash = 0, Failed(kDigestCreate);
    Result hashed;
    // The error is stored inside the callback because feed may make other system calls before it
    // returns.
    const bool fed = feed([&](const unsigned char* data, std::uint32_t length) {
        if (CryptHashData(h.hash, data, length, 0)) return true;
        hashed = Failed(kDigestHash);
        return false;
    });
    // Tested before fed: a failed hash call normally makes feed return false too, and would
    // otherwise be reported as kDigestFeed without its code. It also catches a feed that ignores
    // the false and returns true.
    if (hashed) return hashed;
    if (!fed) return Result{kDigestFeed, 0};
    DWORD size = 0, n = sizeof size;
    if (!CryptGetHashParam(h.hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &n, 0)) return Failed(kDigestSize);
    n = 0;
    if (!CryptGetHashParam(h.hash, HP_HASHVAL, nullptr, &n, 0)) return Failed(kDigestLength);
    out.assign(n, 0);
    if (!CryptGetHashParam(h.hash, HP_HASHVAL, out.data(), &n, 0)) return Failed(kDigestValue);
    out.resize(n);
    return Result{};
}

Result Sign(PCCERT_CONTEXT cert, DWORD acquireFlags, ALG_ID alg, const unsigned char* data, std::uint32_t length,
            bool isHash, Bytes& out) {
    Handles h;
    DWORD spec = 0;
    // The call itself decides through freeProv whether the context has to be released, and spec
    // names the key pair that CryptSignHashA must use below.
    if (!CryptAcquireCertificatePrivateKey(cert, acquireFlags, nullptr, &h.prov, &spec, &h.freeProv) || !h.prov)
        return h.prov = 0, Failed(kSignAcquire);
    if (!CryptCreateHash(h.prov, alg, 0, 0, &h.hash)) return h.hash = 0, Failed(kSignCreate);
    // A ready hash is passed without its length: CryptoAPI reads as many bytes as alg produces, so
    // data must hold that many, for example 20 for CALG_SHA1.
    BOOL ok = isHash ? CryptSetHashParam(h.hash, HP_HASHVAL, data, 0) : CryptHashData(h.hash, data, length, 0);
    if (!ok) return Failed(kSignHash);
    DWORD n = 0;
    if (!CryptSignHashA(h.hash, spec, nullptr, 0, nullptr, &n)) return Failed(kSignLength);
    out.assign(n, 0);
    if (!CryptSignHashA(h.hash, spec, nullptr, 0, out.data(), &n)) return Failed(kSignValue);
    out.resize(n);
    return Result{};
}

Result Verify(PCCERT_CONTEXT cert, const char* oid, const unsigned char* data, std::uint32_t length, bool isHash,
              const unsigned char* signature, std::uint32_t signatureLength) {
    Handles h;
    if (!VerifyContext(h)) return Failed(kVerifyAcquire);
    if (!CryptImportPublicKeyInfo(h.prov, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                  &cert->pCertInfo->SubjectPublicKeyInfo, &h.key))
        return h.key = 0, Failed(kVerifyImport);
    ALG_ID alg = oid ? CertOIDToAlgId(oid) : 0;
    // A null OID and one CryptoAPI cannot map both end here. No system call is taken to have
    // failed, so the code is 0.
    if (alg == 0) return Result{kVerifyAlgorithm, 0};
    if (!CryptCreateHash(h.prov, alg, 0, 0, &h.hash)) return h.hash = 0, Failed(kVerifyCreate);
    Bytes copy(data, data + length);
    BOOL ok = isHash ? CryptSetHashParam(h.hash, HP_HASHVAL, copy.data(), 0) : CryptHashData(h.hash, data, length, 0);
    if (!ok) return Failed(kVerifyHash);
    // A signature that does not match and a call that could not run share this step; only the
    // system code tells them apart.
    if (!CryptVerifySignatureA(h.hash, signature, signatureLength, h.key, nullptr, 0)) return Failed(kVerifyCheck);
    return Result{};
}

Result Mac(HCRYPTPROV prov, HCRYPTKEY key, ALG_ID hashAlg, const unsigned char* data, std::uint32_t length, Bytes& out) {
    Handles h;
    // prov and key are borrowed and never stored in h, so only the hash is destroyed on return.
    if (!CryptCreateHash(prov, CALG_HMAC, key, 0, &h.hash)) return h.hash = 0, Failed(kMacCreate);
    HMAC_INFO info = {hashAlg, nullptr, 0, nullptr, 0};
    // The hash algorithm has to be set before any data goes in.
    if (!CryptSetHashParam(h.hash, HP_HMAC_INFO, reinterpret_cast<const BYTE*>(&info), 0)) return Failed(kMacInfo);
    if (!CryptHashData(h.hash, data, length, 0)) return Failed(kMacHash);
    DWORD n = 0;
    if (!CryptGetHashParam(h.hash, HP_HASHVAL, nullptr, &n, 0)) return Failed(kMacLength);
    out.assign(n, 0);
    if (!CryptGetHashParam(h.hash, HP_HASHVAL, out.data(), &n, 0)) return Failed(kMacValue);
    out.resize(n);
    return Result{};
}

namespace {

// One final call in place: a length query, then a work buffer of max(n, length) + 16 bytes.
Result EncryptInPlace(HCRYPTKEY key, const unsigned char* data, std::uint32_t length, Bytes& out, int lengthStep,
                      int runStep) {
    DWORD n = length;
    if (!CryptEncrypt(key, 0, TRUE, 0, nullptr, &n, 0)) return Failed(lengthStep);
    // The data is encrypted where it lies, so the buffer must hold the larger of input and result.
    // With a 2048-bit RSA key and 32 bytes of data, n is 256 and the buffer 272.
    Bytes buf(std::max<DWORD>(n, length) + 16, 0);
    memcpy(buf.data(), data, length);
    DWORD len = length;
    if (!CryptEncrypt(key, 0, TRUE, 0, buf.data(), &len, static_cast<DWORD>(buf.size()))) return Failed(runStep);
    buf.resize(len);
    // Reached only on success, so after a failure out still has its earlier contents.
    out.swap(buf);
    return Result{};
}

Result DecryptInPlace(HCRYPTKEY key, const unsigned char* data, std::uint32_t length, Bytes& out, int runStep) {
    Bytes buf(length + 16, 0);
    memcpy(buf.data(), data, length);
    DWORD len = length;
    // len goes in as the ciphertext length and comes back as the plaintext length, with padding
    // removed.
    if (!CryptDecrypt(key, 0, TRUE, 0, buf.data(), &len)) return Failed(runStep);
    buf.resize(len);
    out.swap(buf);
    return Result{};
}

}  // namespace

Result PublicEncrypt(HCRYPTKEY key, const unsigned char* data, std::uint32_t length, Bytes& out) {
    return EncryptInPlace(key, data, length, out, kEncryptLength, kEncryptRun);
}

Result PrivateDecrypt(PCCERT_CONTEXT cert, const unsigned char* data, std::uint32_t length, Bytes& out,
                      DWORD& keySpec) {
    Handles h;
    keySpec = 0;
    if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &h.prov, &keySpec, &h.freeProv) || !h.prov)
        return h.prov = 0, Failed(kDecryptAcquire);
    // keySpec is already set here, so the caller can read which key pair was chosen even when this
    // step or the decryption fails.
    if (!CryptGetUserKey(h.prov, keySpec, &h.key) || !h.key) return h.key = 0, Failed(kDecryptUserKey);
    return DecryptInPlace(h.key, data, length, out, kDecryptRun);
}

Result SymEncryptOne(HCRYPTKEY key, const unsigned char* data, std::uint32_t length, Bytes& out) {
    return EncryptInPlace(key, data, length, out, kSymLength, kSymRun);
}

Result SymDecryptOne(HCRYPTKEY key, const unsigned char* data, std::uint32_t length, Bytes& out) {
    return DecryptInPlace(key, data, length, out, kSymRun);
}

namespace {

// Chunks that are not final must be whole cipher blocks, and 1024 is a multiple of 8. The 8 spare
// bytes in chunk_ take the padding block: a full final chunk grows from 1024 to 1032.
constexpr std::uint32_t kChunk = 1024;

// Chunks of 1024 bytes in a 1032-byte buffer; the chunk is final when 1024 bytes or fewer remain.
Result Chunked(HCRYPTKEY key, const unsigned char* data, std::uint32_t length, Bytes& out, bool encrypt) {
    out.clear();
    if (encrypt) {
        DWORD n = length;
        // Only encryption asks for the length, so decryption never reports kSymLength.
        if (!CryptEncrypt(key, 0, TRUE, 0, nullptr, &n, 0)) return Failed(kSymLength);
        out.reserve(n + 8);
    }
    SymChunks chunks(key, encrypt, length);
    const SymChunks::Sink append = [&out](const unsigned char* p, std::uint32_t n) {
        out.insert(out.end(), p, p + n);
        return true;
    };
    Result r = chunks.Add(data, length, append);
    if (!r) r = chunks.Finish(append);
    // Chunks before the failing one were already appended; clearing keeps a partial result from
    // the caller.
    if (r) out.clear();
    return r;
}

}  // namespace

// Wipes key-processed data, possibly plaintext, with a call the optimiser may not drop as it could
// a plain memset.
SymChunks::~SymChunks() { explicit_bzero(chunk_, sizeof chunk_); }

Result SymChunks::Run(bool final, const Sink& sink) {
    DWORD len = used_;
    BOOL ok = encrypt_ ? CryptEncrypt(key_, 0, final, 0, chunk_, &len, sizeof chunk_)
                       : CryptDecrypt(key_, 0, final, 0, chunk_, &len);
    if (!ok) return Failed(kSymRun);
    // A final chunk can decrypt to nothing but padding, and then the sink is not called. After a
    // sink's false the cipher has already moved on, so the chunk cannot be run again.
    if (len > 0 && !sink(chunk_, static_cast<std::uint32_t>(len))) return Result{kSymSink, 0};
    memset(chunk_, 0, sizeof chunk_);
    used_ = 0;
    return Result{};
}

Result SymChunks::Add(const unsigned char* data, std::size_t length, const Sink& sink) {
    // Bytes beyond the declared total are ignored without an error.
    if (length > rest_) length = static_cast<std::size_t>(rest_);
    // For 2048 bytes, the first 1024 fill the chunk, the next pass runs it as not final and
    // refills it, and the loop ends with 1024 bytes waiting for Finish. A Result is true when it
    // holds a failure, hence the early return.
    while (length > 0) {
        // A full chunk waits for the next byte: without one it is the final chunk.
        if (used_ == kChunk)
            if (Result r = Run(FALSE, sink)) return r;
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(kChunk - used_, length));
        memcpy(chunk_ + used_, data, n);
        used_ += n;
        data += n;
        length -= n;
        rest_ -= n;
    }
    return Result{};
}

Result SymChunks::Finish(const Sink& sink) {
    // Missing bytes are reported as a failed run with a length error, before the cipher is called.
    // A declared length of 0 passes and runs an empty final chunk.
    if (rest_ != 0) return Result{kSymRun, static_cast<std::uint32_t>(NTE_BAD_LEN)};
    return Run(TRUE, sink);
}

Result SymEncryptChunked(HCRYPTKEY key, const unsigned char* data, std::uint32_t length, Bytes& out) {
    return Chunked(key, data, length, out, true);
}

Result SymDecryptChunked(HCRYPTKEY key, const unsigned char* data, std::uint32_t length, Bytes& out) {
    return Chunked(key, data, length, out, false);
}

unsigned char* NewResult(const Bytes& bytes) {
    // The memory comes from calloc, so its owner must release it with free. The extra zero byte
    // ends text results, empty input still gives a valid pointer, and null means allocation
    // failed.
    unsigned char* p = static_cast<unsigned char*>(calloc(bytes.size() + 1, 1));
    if (p && !bytes.empty()) memcpy(p, bytes.data(), bytes.size());
    return p;
}

}  // namespace qvcipher
