// efilebench [MiB]: an EFile container of a file of the given size (50 MiB by default) on the
// software SKF token: wrapping (Open, Enc for one recipient, Sign, ComposeEFile, SaveAsEFile),
// reading the text (OpenStream, Verify, Dec, GetSourceEFile) and reading the file (Open, Verify,
// Dec, SaveSourceEFile). Each runs in a child process of its own, which prints its wall time, its
// rate, its peak resident size and that peak less the caller's own texts (the BSTRs it passes in
// or receives); the key stores are opened and the container's text is made before the clock
// starts. Then OpenSSL's SM4-CBC and SM3 run over the same bytes one after the other, and each
// step's rate is given as a ratio to theirs. It runs in a throw-away machine root; build it
// without the sanitizers for the figures (scripts/bench --efile).
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "KeyStoreHelpers.h"
#include "TokenBench.h"

using namespace tokenbench;
using keyctl::IEFile;
using keyctl::IKeyStore;

namespace {

IEFile* NewEFile() {
    IEFile* ef = nullptr;
    return keyctl::CreateEFile(nullptr, keyctl::IID_IEFile, reinterpret_cast<void**>(&ef)) == S_OK ? ef : nullptr;
}

// The caller's own texts of a step, in MiB: set by the step, read after it.
double callerText = 0;

double TextMiB(BSTR text) { return static_cast<double>(SysStringByteLen(text)) / (1 << 20); }

// Measure with the step's seconds sent back to the parent; negative on failure.
template <class Prepare, class Op>
double Timed(const char* name, double mib, Prepare prepare, Op op) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        CoInitialize(nullptr);
        if (prepare() != 0) _exit(1);
        const double start = Now();
        const LONG status = op();
        double seconds = Now() - start;
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        const double peak = static_cast<double>(ru.ru_maxrss) / 1024.0;
        std::printf("%-44s status %ld  %.2f s  %.1f MiB/s  peak resident %.1f MiB, %.1f MiB beyond the caller's "
                    "text (%.1f MiB)\n",
                    name, static_cast<long>(status), seconds, mib / seconds, peak, peak - callerText, callerText);
        std::fflush(stdout);
        if (status != 0) seconds = -1;
        (void)!write(fds[1], &seconds, sizeof seconds);
        _exit(status == 0 ? 0 : 1);
    }
    close(fds[1]);
    double seconds = -1;
    if (read(fds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? seconds : -1;
}

// OpenSSL's SM4-CBC encryption and SM3 digest over the file's bytes, one after the other, in
// pieces of 4 MiB; the seconds of the crypto alone, negative on failure.
double OpenSslSeconds(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return -1;
    std::vector<unsigned char> piece(4u << 20), out(piece.size() + 16);
    const unsigned char key[16] = {1, 2, 3}, iv[16] = {4, 5, 6};
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = EVP_EncryptInit_ex(c, EVP_sm4_cbc(), nullptr, key, iv) == 1 && EVP_DigestInit_ex(md, EVP_sm3(), nullptr) == 1;
    double seconds = 0;
    size_t n = 0;
    while (ok && (n = std::fread(piece.data(), 1, piece.size(), f)) > 0) {
        const double start = Now();
        int got = 0;
        ok = EVP_EncryptUpdate(c, out.data(), &got, piece.data(), static_cast<int>(n)) == 1 &&
             EVP_DigestUpdate(md, piece.data(), n) == 1;
        seconds += Now() - start;
    }
    unsigned char digest[32];
    unsigned int length = 0;
    int got = 0;
    const double start = Now();
    ok = ok && EVP_EncryptFinal_ex(c, out.data(), &got) == 1 && EVP_DigestFinal_ex(md, digest, &length) == 1;
    seconds += Now() - start;
    EVP_CIPHER_CTX_free(c);
    EVP_MD_CTX_free(md);
    std::fclose(f);
    return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
    Bench bench("efilebench", argc > 1 ? std::atol(argv[1]) : 50);
    if (!bench.SetUp()) return 1;
    const std::string input = bench.Input(), container = bench.Path("input.efl");
    const std::string containerFile = bench.HostPath("input.efl");
    IKeyStore* signer = nullptr;
    IKeyStore* opener = nullptr;
    IEFile* ef = nullptr;
    BSTR text = nullptr;
    const std::string plainFile = bench.HostPath("input.bin"), output = bench.Path("output.bin");
    const double wrap = Timed(
        "Open+Enc+Sign+ComposeEFile (+SaveAsEFile)", bench.mib(),
        [&]() -> LONG {
            signer = bench.Open(bench.sender.signDer);
            ef = NewEFile();
            return signer != nullptr && ef != nullptr ? 0 : 1;
        },
        [&]() -> LONG {
            BSTR in = Text(input), cert = Text(B64(bench.recipient.encDer)), none = Text(""), out = Text(container);
            LONG open = -1, enc = -1, sign = -1, save = -1;
            ef->Open(in, 1, &open);
            ef->SetKeyStore(signer);
            ef->Enc(cert, none, &enc);
            ef->Sign(signer, none, &sign);
            BSTR composed = nullptr;
            ef->ComposeEFile(&composed);
            ef->SaveAsEFile(out, &save);
            const bool made = composed != nullptr && SysStringLen(composed) > 0;
            callerText = TextMiB(composed);
            for (BSTR b : {in, cert, none, out, composed}) SysFreeString(b);
            return open == 0 && enc == 0 && sign == 0 && save == 0 && made ? 0 : 1;
        });
    const double readText = wrap < 0 ? -1 : Timed(
                   "OpenStream+Verify+Dec (+GetSourceEFile)", bench.mib(),
                   [&]() -> LONG {
                       opener = bench.Open(bench.recipient.encDer);
                       signer = bench.Open(bench.sender.signDer);
                       ef = NewEFile();
                       FILE* f = std::fopen(containerFile.c_str(), "rb");
                       if (f == nullptr || opener == nullptr || signer == nullptr || ef == nullptr) return 1;
                       std::vector<uint8_t> bytes(std::filesystem::file_size(containerFile));
                       const bool read = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
                       std::fclose(f);
                       // The page's text, as a script would hand it over: the BSTR alone.
                       text = keyctl::Base64Bstr(bytes.data(), bytes.size());
                       return read && text != nullptr ? 0 : 1;
                   },
                   [&]() -> LONG {
                       LONG open = -1, verify = -1, dec = -1;
                       ef->OpenStream(text, 0, &open);
                       ef->Verify(signer, 0, &verify);
                       ef->Dec(opener, &dec);
                       BSTR source = nullptr;
                       ef->GetSourceEFile(&source);
                       const size_t bytes = static_cast<size_t>(bench.mib()) << 20;
                       const bool whole = SysStringLen(source) == (bytes + 2) / 3 * 4;
                       callerText = TextMiB(text) + TextMiB(source);
                       SysFreeString(source);
                       return open == 0 && verify == 0 && dec == 0 && whole ? 0 : 1;
                   });
    const double readFile = readText < 0 ? -1 : Timed(
                   "Open+Verify+Dec+SaveSourceEFile (files)", bench.mib(),
                   [&]() -> LONG {
                       opener = bench.Open(bench.recipient.encDer);
                       signer = bench.Open(bench.sender.signDer);
                       ef = NewEFile();
                       return opener != nullptr && signer != nullptr && ef != nullptr ? 0 : 1;
                   },
                   [&]() -> LONG {
                       BSTR in = Text(container), out = Text(output);
                       LONG open = -1, verify = -1, dec = -1, save = -1;
                       ef->Open(in, 0, &open);
                       ef->Verify(signer, 0, &verify);
                       ef->Dec(opener, &dec);
                       ef->SaveSourceEFile(out, &save);
                       SysFreeString(in);
                       SysFreeString(out);
                       const bool whole = std::filesystem::file_size(bench.HostPath("output.bin")) ==
                                          static_cast<uintmax_t>(bench.mib()) << 20;
                       return open == 0 && verify == 0 && dec == 0 && save == 0 && whole ? 0 : 1;
                   });
    const double openssl = OpenSslSeconds(plainFile);
    if (wrap < 0 || readText < 0 || readFile < 0 || openssl <= 0) return 1;
    std::printf("%-44s %.2f s  %.1f MiB/s\n", "OpenSSL SM4-CBC then SM3, same bytes", openssl, bench.mib() / openssl);
    const struct {
        const char* name;
        double seconds;
    } steps[] = {{"wrap", wrap}, {"read (text)", readText}, {"read (files)", readFile}};
    for (const auto& step : steps)
        std::printf("ratio to OpenSSL: %-12s %.2f\n", step.name, openssl / step.seconds);
    return 0;
}
