// cryptoctlbench [MiB]: the crypto control's HashFile over a file of the given size (50 MiB by
// default) in a drive folder of a throw-away machine root, as a page names it ("C:\input.bin"):
// the wall time, the rate and the process's peak resident size, beside OpenSSL's SHA-1 of the
// same bytes read whole. The control reads the file in pieces and hashes them as they come, so
// the peak stays below 64 MiB plus the file's size. Then SignFileEx signs the file (the authority
// test CA's signing certificate, its key in the software provider) into a DER file and
// VerifySignFileEx opens it again: both read and write in pieces, the Base64 text of the message
// (or the content) that goes to the page being the one whole copy, so each step's peak beyond the
// UTF-16 string the page receives stays below 64 MiB plus the file's size. Last, SymEncryptFile and SymDecryptFile under a random
// 3DES key (read, enciphered and written in pieces: 64 MiB plus the file's size, each step's peak
// measured on its own). EncryptFileEx and DecryptFile, then SignEncFileEx and VfyDecFileEx,
// do the same with an envelope for the client encryption certificate: each reads and writes in
// pieces (64 MiB plus the file's size beyond the page's string). Last, SignFileEx once more with
// AsyncOper set: the operation runs on the control's worker thread while this thread, the page's,
// keeps calling the ErrorCode property through the dispatch interface (a call that waits for no
// operation) and running its event loop; printed are the calls answered per second, the
// operation's time from the call to its end and its peak resident size (the direct form's bound
// beyond the string the worker keeps for the page). Build it without the sanitizers
// for the figures (scripts/bench --cryptoctl).
#include <QApplication>

#include <openssl/evp.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "Transact.h"
#include "VORT_CryptoCtrl.h"
#include "bench/BenchClock.h"
#include "cryptoctlCtrl.h"
#include "testsupport/TestPki.h"

namespace fs = std::filesystem;

namespace {

using vortbench::Now;
using vortbench::PeakMiB;

// Starts a new peak of the resident size (Linux: "5" to clear_refs) and reads it back, so that
// one operation's peak is not hidden by an earlier one's.
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A size line of /proc/self/status ("VmHWM:", "VmRSS:") in MiB.
double StatusMiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
    return PeakMiB();
}

// The peak resident size since the last ResetPeak (the kernel's high-water mark, VmHWM), so that
// each step is measured on its own.
double StepPeakMiB() { return StatusMiB("VmHWM:"); }

// SymEncryptFile then SymDecryptFile of the input under a random 3DES key: each reads, enciphers
// and writes the file in pieces, so its peak stays below 64 MiB plus the file's size. True when
// the deciphered file equals the input.
bool SymmetricFiles(CcryptoctlCtrl* control, const fs::path& input, long mib) {
    if (control->SymCipherInit("1.2.840.113549.3.7", "", -1) != 0) {
        std::printf("%-36s FAILED: SymCipherInit %ld\n", "SymEncryptFile", control->GetErrorCode());
        return false;
    }
    bool ok = true;
    const struct {
        const char* name;
        const char* from;
        const char* to;
        bool encrypt;
    } steps[] = {{"SymEncryptFile (3DES)", "C:\\input.bin", "C:\\input.enc", true},
                 {"SymDecryptFile (3DES)", "C:\\input.enc", "C:\\input.dec", false}};
    for (const auto& step : steps) {
        ResetPeak();
        const double resident = StatusMiB("VmRSS:");
        const double start = Now();
        const long code = step.encrypt ? control->SymEncryptFile(step.from, step.to) : control->SymDecryptFile(step.from, step.to);
        const double seconds = Now() - start;
        const double peak = StatusMiB("VmHWM:");
        ok = ok && code == 0;
        std::printf("%-36s %s  %.2f s  %.1f MiB/s  peak resident %.1f MiB (%.1f MiB before the call)\n", step.name,
                    code == 0 ? "ok" : "FAILED", seconds, static_cast<double>(mib) / seconds, peak, resident);
        std::printf("%-36s peak stays below 64 MiB + the file's %ld MiB: %s\n", "", mib,
                    peak < 64.0 + static_cast<double>(mib) ? "yes" : "NO");
    }
    const fs::path restored = input.parent_path() / "input.dec";
    ok = ok && fs::file_size(restored) == fs::file_size(input);
    if (ok) {
        std::ifstream a(input, std::ios::binary), b(restored, std::ios::binary);
        ok = std::equal(std::istreambuf_iterator<char>(a), std::istreambuf_iterator<char>(),
                        std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>());
    }
    std::printf("%-36s %s\n", "deciphered file equals the input", ok ? "yes" : "NO");
    fs::remove(input.parent_path() / "input.enc");
    fs::remove(restored);
    return ok;
}

// SignFileEx on the worker thread while the page's thread keeps calling: calls answered per
// second, the operation's time and its peak. True when the signed file was written.
bool SignOnWorker(IDispatch* dispatch, CcryptoctlCtrl* control, long mib) {
    DISPID id = DISPID_UNKNOWN;
    OLECHAR name[] = u"ErrorCode";
    LPOLESTR names[] = {name};
    if (dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id) != S_OK) return false;
    control->SetAsyncOper(TRUE);
    ResetPeak();
    const double start = Now();
    SysFreeString(control->SignFileEx("C:\\input.bin", "C:\\async.p7", "2.16.840.1.101.3.4.2.1", 1, 0, ""));
    long calls = 0;
    const double callsStart = Now();
    while (!control->Worker()->Idle()) {
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        VARIANT out;
        VariantInit(&out);
        if (dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &out, nullptr, nullptr) == S_OK) ++calls;
        VariantClear(&out);
        QApplication::processEvents();
    }
    const double end = Now();
    const double peak = StepPeakMiB();
    // The page's string is the worker's result, kept for the page to collect.
    const double text = static_cast<double>(SysStringByteLen(control->Worker()->m_result)) / (1024.0 * 1024.0);
    control->SetAsyncOper(FALSE);
    const bool ok = control->GetErrorCode() == 0 && control->ReadDataLength() > mib * 1024 * 1024;
    std::printf("%-36s %s  %.2f s  %.1f MiB/s  peak resident %.1f MiB\n", "SignFileEx on the worker (AsyncOper)",
                ok ? "ok" : "FAILED", end - start, static_cast<double>(mib) / (end - start), peak);
    std::printf("%-36s %.0f page calls (ErrorCode) answered per second meanwhile (the start's own pause of 300 ms "
                "excluded)\n", "", static_cast<double>(calls) / (end - callsStart));
    std::printf("%-36s peak beyond the page's %.1f MiB string stays below 64 MiB + the file's %ld MiB: %s\n", "",
                text, mib, peak - text < 64.0 + static_cast<double>(mib) ? "yes" : "NO");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 50;
    if (mib <= 0) return 2;
    char pattern[] = "/tmp/cryptoctlbench-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return 1;
    const fs::path root = made;
    setenv("VORT_ROOT", made, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    fs::create_directories(root / "drive_c");
    const fs::path input = root / "drive_c" / "input.bin";
    {
        std::ofstream out(input, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        for (long i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    int qargc = 1;
    QApplication app(qargc, argv);
    CoInitialize(nullptr);
    // The engine takes its trusted roots when it is made: the test CA's root goes in first.
    const bool rootAdded = vort::test::AddToRootStore(vort::test::AuthorityCa::Get().root.der);
    IDispatch* dispatch = nullptr;
    if (CcryptoctlCtrl::Create(nullptr, IID_IDispatch, reinterpret_cast<void**>(&dispatch)) != S_OK) return 1;
    auto* control = static_cast<CcryptoctlCtrl*>(dispatch);
    const double before = PeakMiB();

    const double start = Now();
    BSTR digest = control->HashFile("C:\\input.bin", "1.3.14.3.2.26");
    const double seconds = Now() - start;
    const double peak = PeakMiB();
    const bool ok = digest != nullptr && control->GetErrorCode() == 0;
    std::printf("%-36s %s  %.2f s  %.1f MiB/s  peak resident %.1f MiB (%.1f MiB before the call)\n",
                "HashFile (SHA-1)", ok ? "ok" : "FAILED", seconds, static_cast<double>(mib) / seconds, peak, before);
    std::printf("%-36s peak stays below 64 MiB + the file's %ld MiB: %s\n", "", mib,
                peak < 64.0 + static_cast<double>(mib) ? "yes" : "NO");
    SysFreeString(digest);

    {
        // OpenSSL over the same bytes, read whole, for comparison (its copy is gone before the next step).
        const double readStart = Now();
        std::ifstream in(input, std::ios::binary);
        std::vector<char> bytes(static_cast<size_t>(fs::file_size(input)));
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
        const double opensslSeconds = Now() - readStart;
        std::printf("%-36s        %.2f s  %.1f MiB/s\n", "OpenSSL read + SHA-1", opensslSeconds,
                    static_cast<double>(mib) / opensslSeconds);
    }

    // Enciphering with a symmetric key before any step leaves a large result in the control.
    const bool symOk = SymmetricFiles(control, input, mib);

    // Signing and verifying the whole file.
    bool signedOk = false;
    const vort::test::PkiEntity& signer = vort::test::AuthorityCa::Get().sign;
    if (rootAdded) control->Engine()->UserCertSlots[0] = vort::test::InstallInMy(signer, "bench-sign", AT_SIGNATURE);
    if (control->Engine()->UserCertSlots[0] != nullptr) {
        ResetPeak();
        const double signStart = Now();
        BSTR message = control->SignFileEx("C:\\input.bin", "C:\\input.p7", "2.16.840.1.101.3.4.2.1", 1, 0, "");
        const double signSeconds = Now() - signStart;
        const double signPeak = StepPeakMiB();
        // The page's own string is not the method's memory.
        const double signText = static_cast<double>(SysStringByteLen(message)) / (1024.0 * 1024.0);
        signedOk = message != nullptr && control->GetErrorCode() == 0;
        if (!signedOk) std::printf("SignFileEx: %ld\n", control->GetErrorCode());
        SysFreeString(message);
        std::printf("%-36s %s  %.2f s  %.1f MiB/s  peak resident %.1f MiB\n", "SignFileEx (SHA-256, DER file)",
                    signedOk ? "ok" : "FAILED", signSeconds, static_cast<double>(mib) / signSeconds, signPeak);
        std::printf("%-36s peak beyond the page's %.1f MiB string stays below 64 MiB + the file's %ld MiB: %s\n", "",
                    signText, mib, signPeak - signText < 64.0 + static_cast<double>(mib) ? "yes" : "NO");
        ResetPeak();
        const double verifyStart = Now();
        BSTR content = control->VerifySignFileEx("C:\\input.p7", "", -1);
        const double verifySeconds = Now() - verifyStart;
        const double verifyPeak = StepPeakMiB();
        const double verifyText = static_cast<double>(SysStringByteLen(content)) / (1024.0 * 1024.0);
        const bool verified = content != nullptr && control->GetErrorCode() == 0 &&
                              static_cast<long>(control->ReadDataLength()) == mib * 1024 * 1024;
        signedOk = signedOk && verified;
        SysFreeString(content);
        std::printf("%-36s %s  %.2f s  %.1f MiB/s  peak resident %.1f MiB\n", "VerifySignFileEx (DER file)",
                    verified ? "ok" : "FAILED", verifySeconds, static_cast<double>(mib) / verifySeconds, verifyPeak);
        std::printf("%-36s peak beyond the page's %.1f MiB string stays below 64 MiB + the file's %ld MiB: %s\n", "",
                    verifyText, mib, verifyPeak - verifyText < 64.0 + static_cast<double>(mib) ? "yes" : "NO");
    } else {
        std::printf("%-36s FAILED: no signing certificate\n", "SignFileEx");
    }

    // Enveloping and opening the whole file, then signing and enveloping it: the client
    // encryption certificate (its key in the software provider) is the recipient.
    const vort::test::PkiEntity& recipient = vort::test::AuthorityCa::Get().enc;
    if (rootAdded) control->Engine()->UserCertSlots[1] = vort::test::InstallInMy(recipient, "bench-enc", AT_KEYEXCHANGE);
    bool envelopedOk = control->Engine()->UserCertSlots[0] != nullptr && control->Engine()->UserCertSlots[1] != nullptr;
    if (envelopedOk) {
        struct Step {
            const char* name;
            std::function<BSTR()> call;
            bool opens;
        };
        const Step steps[] = {
            {"EncryptFileEx (DES-EDE3, DER file)",
             [&] { return control->EncryptFileEx("C:\\input.bin", "C:\\input.p7e", 1, "1.2.840.113549.3.7"); },
             false},
            {"DecryptFile (DER file)", [&] { return control->DecryptFile("C:\\input.p7e", ""); }, true},
            {"SignEncFileEx (SHA-256, DES-EDE3)",
             [&] {
                 return control->SignEncFileEx("C:\\input.bin", "C:\\input.p7se", 1, "2.16.840.1.101.3.4.2.1",
                                               "1.2.840.113549.3.7", 1, 0, "");
             },
             false},
            {"VfyDecFileEx (DER file)", [&] { return control->VfyDecFileEx("C:\\input.p7se", "", -1); }, true},
        };
        for (const Step& step : steps) {
            ResetPeak();
            const double resident = StatusMiB("VmRSS:");
            const double stepStart = Now();
            BSTR result = step.call();
            const double stepSeconds = Now() - stepStart;
            const double stepPeak = StepPeakMiB();
            const double stepText = static_cast<double>(SysStringByteLen(result)) / (1024.0 * 1024.0);
            bool stepOk = result != nullptr && control->GetErrorCode() == 0;
            if (step.opens) stepOk = stepOk && static_cast<long>(control->ReadDataLength()) == mib * 1024 * 1024;
            if (!stepOk) std::printf("%s: %ld\n", step.name, control->GetErrorCode());
            SysFreeString(result);
            envelopedOk = envelopedOk && stepOk;
            std::printf("%-36s %s  %.2f s  %.1f MiB/s  peak resident %.1f MiB (%.1f MiB before the call)\n", step.name,
                        stepOk ? "ok" : "FAILED", stepSeconds, static_cast<double>(mib) / stepSeconds, stepPeak, resident);
            std::printf("%-36s peak beyond the page's %.1f MiB string stays below 64 MiB + the file's %ld MiB: %s\n",
                        "", stepText, mib, stepPeak - stepText < 64.0 + static_cast<double>(mib) ? "yes" : "NO");
        }
    } else {
        std::printf("%-36s FAILED: no certificates\n", "EncryptFileEx");
    }

    const bool asyncOk = control->Engine()->UserCertSlots[0] != nullptr && SignOnWorker(dispatch, control, mib);

    dispatch->Release();
    CoUninitialize();
    fs::remove_all(root);
    return ok && signedOk && symOk && envelopedOk && asyncOk ? 0 : 1;
}
