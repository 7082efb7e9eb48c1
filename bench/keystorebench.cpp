// keystorebench [MiB]: SM2EncSignFileEx, SM2VfyDecFileEx, SM2SignFileEx and SM2VerifySignFileEx of a
// KeyStore object on the software
// SKF token, over a file of the given size (50 MiB by default). Each operation runs in a child
// process of its own, which prints its wall time, its rate and its peak resident size. It runs in
// a throw-away machine root; build it without the sanitizers for the figures.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "TokenBench.h"

using namespace tokenbench;

int main(int argc, char** argv) {
    Bench bench("keystorebench", argc > 1 ? std::atol(argv[1]) : 50);
    if (!bench.SetUp()) return 1;
    const std::string input = bench.Input(), container = bench.Path("input.evp"), output = bench.Path("output.bin");
    keyctl::IKeyStore* ks = nullptr;
    bool ok = Measure(
        "SM2EncSignFileEx", bench.mib(), [&]() -> LONG { return (ks = bench.Open(bench.sender.signDer)) ? 0 : 1; },
        [&]() -> LONG {
            BSTR cert = Text(B64(bench.recipient.encDer)), in = Text(input), out = Text(container), none = Text("");
            ks->AddEncCert(cert);
            LONG v = -1;
            ks->SM2EncSignFileEx(in, out, none, &v);
            for (BSTR b : {cert, in, out, none}) SysFreeString(b);
            return v;
        });
    ok = ok && Measure(
                   "SM2VfyDecFileEx", bench.mib(),
                   [&]() -> LONG { return (ks = bench.Open(bench.recipient.signDer)) ? 0 : 1; },
                   [&]() -> LONG {
                       BSTR in = Text(container), out = Text(output);
                       LONG v = -1;
                       ks->SM2VfyDecFileEx(in, out, &v);
                       SysFreeString(in);
                       SysFreeString(out);
                       return v;
                   });
    if (ok && std::filesystem::file_size(bench.HostPath("output.bin")) !=
                  std::filesystem::file_size(bench.HostPath("input.bin"))) {
        std::fprintf(stderr, "keystorebench: the restored file differs in size\n");
        ok = false;
    }
    const std::string signedFile = bench.Path("input.sig"), verified = bench.Path("verified.bin");
    ok = ok && Measure(
                   "SM2SignFileEx", bench.mib(), [&]() -> LONG { return (ks = bench.Open(bench.sender.signDer)) ? 0 : 1; },
                   [&]() -> LONG {
                       BSTR in = Text(input), out = Text(signedFile);
                       LONG v = -1;
                       ks->SM2SignFileEx(in, out, &v);
                       SysFreeString(in);
                       SysFreeString(out);
                       return v;
                   });
    ok = ok && Measure(
                   "SM2VerifySignFileEx", bench.mib(),
                   [&]() -> LONG { return (ks = bench.Open(bench.recipient.signDer)) ? 0 : 1; },
                   [&]() -> LONG {
                       BSTR in = Text(signedFile), out = Text(verified);
                       LONG v = -1;
                       ks->SM2VerifySignFileEx(in, out, &v);
                       SysFreeString(in);
                       SysFreeString(out);
                       return v;
                   });
    if (ok && std::filesystem::file_size(bench.HostPath("verified.bin")) !=
                  std::filesystem::file_size(bench.HostPath("input.bin"))) {
        std::fprintf(stderr, "keystorebench: the verified file differs in size\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
