// What the benchmarks of keyctl's file containers share: a throw-away machine root with keyctl
// registered and the software SKF token holding two containers of one CA, an input file of a
// given size, KeyStore objects opened with their PIN proved, and one measurement per child
// process (wall time, rate and peak resident size).
#pragma once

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

namespace tokenbench {

namespace sk = skfsoft::testkit;
namespace fs = std::filesystem;

inline constexpr char kCsp[] = "ZGHD Cryptographic Service Provider v1.0 For VORT";
inline constexpr char kPin[] = "12345678";

inline BSTR Text(const std::string& ascii) {
    return SysAllocString(std::u16string(ascii.begin(), ascii.end()).c_str());
}

inline std::string B64(const std::vector<uint8_t>& der) {
    std::string text;
    keyctl::EncodeBase64Text(der.data(), static_cast<long>(der.size()), text);
    return text;
}

inline double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline int Run(const std::vector<std::string>& args) {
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
inline keyctl::IKeyStore* OpenStore(const std::vector<uint8_t>& certDer, const char* program) {
    keyctl::IKeyStore* ks = nullptr;
    if (keyctl::CreateKeyStore(nullptr, keyctl::IID_IKeyStore, reinterpret_cast<void**>(&ks)) != S_OK) return nullptr;
    BSTR csp = Text(kCsp), cert = Text(B64(certDer)), pin = Text(kPin);
    LONG a = -1, b = -1;
    ks->Init(csp, cert, &a);
    ks->SetWorkPin(pin, &b);
    SysFreeString(csp);
    SysFreeString(cert);
    SysFreeString(pin);
    if (a != 0 || b != 0) {
        std::fprintf(stderr, "%s: Init %ld, SetWorkPin %ld\n", program, static_cast<long>(a), static_cast<long>(b));
        ks->Release();
        return nullptr;
    }
    return ks;
}

// Runs one measurement in a child process: prepare() before the clock, op() timed; both give 0
// on success. True when both did.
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

// The machine root of one run, removed at the end: keyctl registered, two containers on one
// token ("C1" the sender, "C2" the recipient), and "input.bin" of the given size.
class Bench {
public:
    Bench(const char* program, long mib) : program_(program), mib_(mib) {
        char tmpl[] = "/tmp/tokenbench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        root_ = tmpl;
        setenv("VORT_ROOT", tmpl, 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    }
    ~Bench() {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    bool SetUp() {
        if (root_.empty()) return false;
        if (Run({VORT_REGSVR32, "/s", "/i:users", VORT_KEYCTL}) != 0) {
            std::fprintf(stderr, "%s: registration failed\n", program_);
            return false;
        }
        sk::TestCa ca = sk::MakeCa(root_ / "ca");
        sender = sk::Provision(root_ / "skfsoft", ca, "key1", "SN1", "APP", "C1", kPin, 1, 3);
        recipient = sk::Provision(root_ / "skfsoft", ca, "key1", "SN1", "APP", "C2", kPin, 1, 3);
        char systemDir[MAX_PATH] = {};
        GetSystemDirectoryA(systemDir, sizeof systemDir);
        if (sender.signDer.empty() || recipient.signDer.empty() ||
            sk::Prov({"install", sk::DriverPath("skfsoft"), systemDir, "SKF_APP_VORT.dll"}) != 0) {
            std::fprintf(stderr, "%s: token set-up failed\n", program_);
            return false;
        }
        // The input, written in pieces so that the parent stays small.
        fs::create_directories(root_ / "drive_c");
        FILE* f = std::fopen(HostPath("input.bin").c_str(), "wb");
        std::vector<unsigned char> piece(1 << 20);
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<unsigned char>(i * 31 + 7);
        for (long i = 0; f != nullptr && i < mib_; ++i) std::fwrite(piece.data(), 1, piece.size(), f);
        if (f != nullptr) std::fclose(f);
        std::printf("%s: %ld MiB on the software SKF token\n", program_, mib_);
        return f != nullptr;
    }

    // A file as a page names it (the controls take drive paths only), and where it lies.
    static std::string Path(const char* name) { return std::string("C:\\") + name; }
    std::string HostPath(const char* name) const { return (root_ / "drive_c" / name).string(); }
    static std::string Input() { return Path("input.bin"); }
    keyctl::IKeyStore* Open(const std::vector<uint8_t>& certDer) const { return OpenStore(certDer, program_); }
    double mib() const { return static_cast<double>(mib_); }

    sk::Holder sender, recipient;

private:
    const char* program_;
    long mib_;
    fs::path root_;
};

}  // namespace tokenbench
