// cryptbench: throughput of session-key ciphers and HMAC through the CryptoAPI calls, to set
// beside `openssl speed -evp <cipher>`. Encrypts (and hashes) 64 MiB in 1 MiB pieces, non-final
// pieces chained and the last one final, in a throw-away machine root.
//   cryptbench [MiB]
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Times each algorithm over the same amount of data and prints one line for it. The main function
// points VORT_ROOT at a temporary directory before it acquires the provider, then runs the ciphers
// and the HMAC in turn, stopping at the first failure. Each run generates its own key before the
// clock starts.
double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool Cipher(HCRYPTPROV prov, ALG_ID alg, const char* name, size_t mib) {
    HCRYPTKEY key = 0;
    if (!CryptGenKey(prov, alg, 0, &key)) return false;
    const size_t piece = 1 << 20;
    // A piece is a multiple of the cipher block, so final padding adds a whole block: 16 bytes for
    // AES, within the 32 spare.
    std::vector<BYTE> buf(piece + 32, 0x5a);
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < mib; ++i) {
        // CryptEncrypt overwrites n with the output length, so it is reset for each piece.
        DWORD n = static_cast<DWORD>(piece);
        if (!CryptEncrypt(key, 0, i + 1 == mib, 0, buf.data(), &n, static_cast<DWORD>(buf.size()))) return false;
    }
    double s = Seconds(start);
    // One MiB is 1.048576 MB: 64 MiB in 0.5 s prints 134.2 MB/s.
    printf("%-22s %8.1f MB/s  (%zu MiB in %.3f s)\n", name, mib * 1.048576 / s, mib, s);
    CryptDestroyKey(key);
    return true;
}

bool Hmac(HCRYPTPROV prov, size_t mib) {
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    if (!CryptGenKey(prov, CALG_RC2, 0, &key) || !CryptCreateHash(prov, CALG_HMAC, key, 0, &hash)) return false;
    // The HMAC's inner hash must be chosen before any data is hashed.
    HMAC_INFO info = {CALG_SHA1, nullptr, 0, nullptr, 0};
    if (!CryptSetHashParam(hash, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), 0)) return false;
    std::vector<BYTE> buf(1 << 20, 0x5a);
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < mib; ++i)
        if (!CryptHashData(hash, buf.data(), static_cast<DWORD>(buf.size()), 0)) return false;
    BYTE mac[20];
    DWORD n = sizeof mac;
    // Reading the value finishes the HMAC, so it belongs inside the timed span.
    if (!CryptGetHashParam(hash, HP_HASHVAL, mac, &n, 0)) return false;
    double s = Seconds(start);
    printf("%-22s %8.1f MB/s  (%zu MiB in %.3f s)\n", "HMAC-SHA1", mib * 1.048576 / s, mib, s);
    CryptDestroyHash(hash);
    CryptDestroyKey(key);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 64;
    if (mib == 0) mib = 64;
    // A throw-away machine root: the provider table is written there, nothing else is touched.
    std::string tmpl = (std::filesystem::temp_directory_path() / "cryptbench.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl then holds the real directory name.
    if (!mkdtemp(tmpl.data())) return 2;
    setenv("VORT_ROOT", tmpl.c_str(), 1);
    HCRYPTPROV prov = 0;
    bool ok = CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
              Cipher(prov, CALG_3DES, "3DES-CBC (des-ede3-cbc)", mib) &&
              Cipher(prov, CALG_AES_128, "AES-128-CBC", mib) && Cipher(prov, CALG_AES_256, "AES-256-CBC", mib) &&
              Hmac(prov, mib);
    // The error code is read before the cleanup calls below can replace it.
    if (!ok) fprintf(stderr, "cryptbench: failed with 0x%08x\n", static_cast<unsigned>(GetLastError()));
    if (prov) CryptReleaseContext(prov, 0);
    std::error_code ec;
    // With ec passed, a failed removal neither throws nor changes the exit code.
    std::filesystem::remove_all(tmpl, ec);
    return ok ? 0 : 1;
}
