// keystorebench [MiB]: SM2EncSignFileEx and SM2VfyDecFileEx of a KeyStore object on the software
// SKF token, over a file of the given size (50 MiB by default). Each operation runs in a child
// process of its own, which prints its wall time, its rate and its peak resident size. It runs in
// a throw-away machine root; build it without the sanitizers for the figures.
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A KeyStore on the container's signing certificate with the PIN proved; null on failure.
IKeyStore* OpenStore(const sk::Holder& h) {
    IKeyStore* ks = nullptr;
    if (keyctl::CreateKeyStore(nullptr, keyctl::IID_IKeyStore, reinterpret_cast<void**>(&ks)) != S_OK) return nullptr;
    BSTR csp = Text(kCsp), cert = Text(B64(h.signDer)), pin = Text(kPin);
    LONG a = -1, b = -1;
    ks->Init(csp, cert, &a);
    ks->SetWorkPin(pin, &b);
    SysFreeString(csp);
    SysFreeString(cert);
    SysFreeString(pin);
    if (a != 0 || b != 0) {
        std::fprintf(stderr, "keystorebench: Init %ld, SetWorkPin %ld\n", static_cast<long>(a), static_cast<long>(b));
        ks->Release();
        return nullptr;
    }
    return ks;
}

// Runs one operation in a child process and prints its figures: the store is opened (Init and
// SetWorkPin) before the clock starts.
template <class Open, class Op>
bool Measure(const char* name, double mib, Open open, Op op) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        CoInitialize(nullptr);
        IKeyStore* ks = open();
        if (ks == nullptr) _exit(1);
        double start = Now();
        LONG status = op(ks);
        double seconds = Now() - start;
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::printf("%-18s status %ld  %.2f s  %.1f MiB/s  peak resident %.1f MiB\n", name, static_cast<long>(status),
                    seconds, mib / seconds, static_cast<double>(ru.ru_maxrss) / 1024.0);
        std::fflush(stdout);
        ks->Release();
        _exit(status == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 50;
    char tmpl[] = "/tmp/keystorebench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 2;
    const fs::path root = tmpl;
    setenv("VORT_ROOT", tmpl, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    int rc = 1;
    do {
        if (Run({VORT_REGSVR32, "/s", "/i:users", VORT_KEYCTL}) != 0) {
            std::fprintf(stderr, "keystorebench: registration failed\n");
            break;
        }
        sk::TestCa ca = sk::MakeCa(root / "ca");
        sk::Holder sender = sk::Provision(root / "skfsoft", ca, "key1", "SN1", "APP", "C1", kPin, 1, 3);
        sk::Holder recipient = sk::Provision(root / "skfsoft", ca, "key1", "SN1", "APP", "C2", kPin, 1, 3);
        char systemDir[MAX_PATH] = {};
        GetSystemDirectoryA(systemDir, sizeof systemDir);
        if (sender.signDer.empty() || recipient.signDer.empty() ||
            sk::Prov({"install", sk::DriverPath("skfsoft"), systemDir, "SKF_APP_VORT.dll"}) != 0) {
            std::fprintf(stderr, "keystorebench: token set-up failed\n");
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
        const std::string container = (root / "input.evp").string(), output = (root / "output.bin").string();
        std::printf("keystorebench: %ld MiB on the software SKF token\n", mib);
        bool ok = Measure(
            "SM2EncSignFileEx", static_cast<double>(mib), [&] { return OpenStore(sender); },
            [&](IKeyStore* ks) -> LONG {
                BSTR cert = Text(B64(recipient.encDer)), in = Text(input), out = Text(container), none = Text("");
                ks->AddEncCert(cert);
                LONG v = -1;
                ks->SM2EncSignFileEx(in, out, none, &v);
                for (BSTR b : {cert, in, out, none}) SysFreeString(b);
                return v;
            });
        ok = ok && Measure(
                       "SM2VfyDecFileEx", static_cast<double>(mib), [&] { return OpenStore(recipient); },
                       [&](IKeyStore* ks) -> LONG {
                           BSTR in = Text(container), out = Text(output);
                           LONG v = -1;
                           ks->SM2VfyDecFileEx(in, out, &v);
                           SysFreeString(in);
                           SysFreeString(out);
                           return v;
                       });
        if (ok && fs::file_size(output) != fs::file_size(input)) {
            std::fprintf(stderr, "keystorebench: the restored file differs in size\n");
            ok = false;
        }
        rc = ok ? 0 : 1;
    } while (false);
    std::error_code ec;
    fs::remove_all(root, ec);
    return rc;
}
