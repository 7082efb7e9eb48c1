// efilebench [MiB]: an EFile container of a file of the given size (50 MiB by default) on the
// software SKF token: wrapping (Open, Enc for one recipient, Sign, ComposeEFile, SaveAsEFile) and
// reading (OpenStream, Verify, Dec, GetSourceEFile). Each runs in a child process of its own,
// which prints its wall time, its rate and its peak resident size; the key stores are opened and
// the container's text is made before the clock starts. It runs in a throw-away machine root;
// build it without the sanitizers for the figures (scripts/bench --efile).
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
    bool ok = Measure(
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
            for (BSTR b : {in, cert, none, out, composed}) SysFreeString(b);
            return open == 0 && enc == 0 && sign == 0 && save == 0 && made ? 0 : 1;
        });
    ok = ok && Measure(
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
                       SysFreeString(source);
                       return open == 0 && verify == 0 && dec == 0 && whole ? 0 : 1;
                   });
    return ok ? 0 : 1;
}
