// efilebench [MiB]: an EFile container of a file of the given size (50 MiB by default) on the
// software SKF token: wrapping (Open, Enc for one recipient, Sign, ComposeEFile) and reading
// (OpenStream, Verify, Dec). Each runs in a child process of its own, which prints its wall time,
// its rate and its peak resident size; the key stores are opened before the clock starts. It runs
// in a throw-away machine root; build it without the sanitizers for the figures (scripts/bench
// --efile).
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "Base64Text.h"
#include "KeyCtlTypeLib.h"
#include "SkfTestKit.h"

extern char** environ;

namespace {

namespace sk = skfsoft::testkit;
namespace fs = std::filesystem;
using keyctl::IEFile;
using keyctl::IKeyStore;

const char kCsp[] = "ZGHD Cryptographic Service Provider v1.0 For VORT";
const char kPin[] = "12345678";

BSTR Text(const std::string& ascii) { return SysAllocString(std::u16string(ascii.begin(), ascii.end()).c_str()); }

std::string B64(const std::vector<uint8_t>& der) {
    std::string text;
    keyctl::EncodeBase64Text(der.data(), static_cast<long>(der.size()), text);
    return text;
}

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A KeyStore on a certificate with the PIN proved; null on failure.
IKeyStore* OpenStore(const std::vector<uint8_t>& certDer) {
    IKeyStore* ks = nullptr;
    if (keyctl::CreateKeyStore(nullptr, keyctl::IID_IKeyStore, reinterpret_cast<void**>(&ks)) != S_OK) return nullptr;
    BSTR csp = Text(kCsp), cert = Text(B64(certDer)), pin = Text(kPin);
    LONG a = -1, b = -1;
    ks->Init(csp, cert, &a);
    ks->SetWorkPin(pin, &b);
    SysFreeString(csp);
    SysFreeString(cert);
    SysFreeString(pin);
    if (a != 0 || b != 0) {
        std::fprintf(stderr, "efilebench: Init %ld, SetWorkPin %ld\n", static_cast<long>(a), static_cast<long>(b));
        ks->Release();
        return nullptr;
    }
    return ks;
}

// Runs one measurement in a child process: prepare() before the clock, op() timed; both give 0 on
// success.
template <class Prepare, class Op>
bool Measure(const char* name, double mib, Prepare prepare, Op op) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        CoInitialize(nullptr);
        if (prepare() != 0) _exit(1);
        const double start = Now();
        const LONG status = op();
        const double seconds = Now() - start;
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::printf("%-44s status %ld  %.2f s  %.1f MiB/s  peak resident %.1f MiB\n", name, static_cast<long>(status),
                    seconds, mib / seconds, static_cast<double>(ru.ru_maxrss) / 1024.0);
        std::fflush(stdout);
        _exit(status == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 50;
    char tmpl[] = "/tmp/efilebench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 2;
    const fs::path root = tmpl;
    setenv("VORT_ROOT", tmpl, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    int rc = 1;
    do {
        if (Run({VORT_REGSVR32, "/s", "/i:users", VORT_KEYCTL}) != 0) {
            std::fprintf(stderr, "efilebench: registration failed\n");
            break;
        }
        sk::TestCa ca = sk::MakeCa(root / "ca");
        sk::Holder sender = sk::Provision(root / "skfsoft", ca, "key1", "SN1", "APP", "C1", kPin, 1, 3);
        sk::Holder recipient = sk::Provision(root / "skfsoft", ca, "key1", "SN1", "APP", "C2", kPin, 1, 3);
        char systemDir[MAX_PATH] = {};
        GetSystemDirectoryA(systemDir, sizeof systemDir);
        if (sender.signDer.empty() || recipient.encDer.empty() ||
            sk::Prov({"install", sk::DriverPath("skfsoft"), systemDir, "SKF_APP_VORT.dll"}) != 0) {
            std::fprintf(stderr, "efilebench: token set-up failed\n");
            break;
        }
        // The input, written in pieces so that the parent stays small.
        const std::string input = (root / "input.bin").string();
        {
            FILE* f = std::fopen(input.c_str(), "wb");
            std::vector<unsigned char> piece(1 << 20);
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<unsigned char>(i * 31 + 7);
            for (long i = 0; f != nullptr && i < mib; ++i) std::fwrite(piece.data(), 1, piece.size(), f);
            if (f != nullptr) std::fclose(f);
        }
        const std::string container = (root / "input.efl").string();
        std::printf("efilebench: %ld MiB on the software SKF token\n", mib);

        IKeyStore* signer = nullptr;
        IKeyStore* opener = nullptr;
        IEFile* ef = nullptr;
        BSTR text = nullptr;
        bool ok = Measure(
            "Open+Enc+Sign+ComposeEFile (+SaveAsEFile)", static_cast<double>(mib),
            [&]() -> LONG {
                signer = OpenStore(sender.signDer);
                return signer != nullptr &&
                               keyctl::CreateEFile(nullptr, keyctl::IID_IEFile, reinterpret_cast<void**>(&ef)) == S_OK
                           ? 0
                           : 1;
            },
            [&]() -> LONG {
                BSTR in = Text(input), cert = Text(B64(recipient.encDer)), none = Text(""), out = Text(container);
                LONG open = -1, enc = -1, sign = -1, save = -1;
                ef->Open(in, 1, &open);
                ef->SetKeyStore(signer);
                ef->Enc(cert, none, &enc);
                ef->Sign(signer, none, &sign);
                BSTR composed = nullptr;
                ef->ComposeEFile(&composed);
                ef->SaveAsEFile(out, &save);
                const bool made = composed != nullptr && SysStringLen(composed) > 0;
                for (BSTR b : {in, cert, none, out, composed}) SysFreeString(b);
                return open == 0 && enc == 0 && sign == 0 && save == 0 && made ? 0 : 1;
            });
        ok = ok && Measure(
                       "OpenStream+Verify+Dec (+GetSourceEFile)", static_cast<double>(mib),
                       [&]() -> LONG {
                           opener = OpenStore(recipient.encDer);
                           signer = OpenStore(sender.signDer);
                           FILE* f = std::fopen(container.c_str(), "rb");
                           if (f == nullptr || opener == nullptr || signer == nullptr) return 1;
                           std::vector<uint8_t> bytes(fs::file_size(container));
                           const bool read = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
                           std::fclose(f);
                           text = Text(B64(bytes));
                           return read && keyctl::CreateEFile(nullptr, keyctl::IID_IEFile,
                                                              reinterpret_cast<void**>(&ef)) == S_OK
                                      ? 0
                                      : 1;
                       },
                       [&]() -> LONG {
                           LONG open = -1, verify = -1, dec = -1;
                           ef->OpenStream(text, 0, &open);
                           ef->Verify(signer, 0, &verify);
                           ef->Dec(opener, &dec);
                           BSTR source = nullptr;
                           ef->GetSourceEFile(&source);
                           const size_t expected = (static_cast<size_t>(mib) << 20) / 3 * 4 + ((mib << 20) % 3 ? 4 : 0);
                           const bool whole = SysStringLen(source) == expected;
                           SysFreeString(source);
                           return open == 0 && verify == 0 && dec == 0 && whole ? 0 : 1;
                       });
        rc = ok ? 0 : 1;
    } while (false);
    std::error_code ec;
    fs::remove_all(root, ec);
    return rc;
}
