// Download rate and peak memory of the downloader's HTTP layer: a 200 MiB file from the loopback
// update server, once whole and once resumed from half. Each download runs in a child process so
// that its peak resident size is its own (the server holds the file in memory).
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/UpdateServer.h"
#include "update/updfetch/HttpDownload.h"

namespace fs = std::filesystem;

int main() {
    char tmpl[] = "/tmp/updfetchbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    fs::path root = tmpl;
    setenv("VORT_ROOT", (root / "machine").c_str(), 1);
    fs::create_directories(root / "site" / "keyclient");
    fs::create_directories(root / "inst" / "Update" / "vort");
    constexpr size_t kSize = 200u << 20;
    {
        std::ofstream out(root / "site" / "keyclient" / "big.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < kSize / block.size(); ++i) {
            for (size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    vort::test::UpdateServer server(root / "site");
    if (!server.Start()) return 1;
    fs::path tmp = root / "inst" / "Update" / "vort" / "big.bin.tmp";
    for (int pass = 0; pass < 2; ++pass) {
        fs::remove(tmp);
        if (pass == 1) fs::copy_file(root / "site" / "keyclient" / "big.bin", tmp), fs::resize_file(tmp, kSize / 2);
        auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir((root / "inst").c_str()) != 0) _exit(2);
            vort::updfetch::DownloadTask task;
            task.name = "big.bin";
            task.tempFolder = "./Update/vort";
            task.serverUrl = server.Url("/keyclient/");
            _exit(vort::updfetch::Download(task) == 1 ? 0 : 1);
        }
        int status = 0;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double mib = (pass == 0 ? kSize : kSize / 2) / 1048576.0;
        std::printf("%s: %s, %.0f MiB in %.2f s = %.1f MiB/s, peak resident %ld KiB, file %s\n",
                    pass == 0 ? "whole" : "resumed from half", WEXITSTATUS(status) == 0 ? "ok" : "FAILED", mib, secs,
                    mib / secs, ru.ru_maxrss, fs::file_size(tmp) == kSize ? "complete" : "WRONG SIZE");
    }
    fs::remove_all(root);
    return 0;
}
