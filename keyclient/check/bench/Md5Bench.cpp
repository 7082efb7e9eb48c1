// GetFileMd5 of a large file, to set beside md5sum on the same file:
//   md5bench [MiB] [file]   (1024 MiB in a temporary file by default)
// Prints the digest, the time, the rate and the process's peak resident size.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keyclient/check/HttpFunctions.h"

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    std::string path = argc > 2 ? argv[2] : std::string();
    const bool made = path.empty();
    if (made) {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp != nullptr ? tmp : "/tmp") + "/md5bench-" + std::to_string(getpid()) + ".bin";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return 1;
        std::vector<unsigned char> block(1 << 20);
        unsigned x = 12345;
        for (long i = 0; i < mib; ++i) {
            for (auto& b : block) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
            if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) return 1;
        }
        std::fclose(f);
        std::printf("file: %s (%ld MiB)\n", path.c_str(), mib);
    }
    char md5[33] = {};
    const auto start = std::chrono::steady_clock::now();
    const int rc = GetFileMd5(path.c_str(), md5);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double size = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("GetFileMd5: %s (code %d)\n", md5, rc);
    std::printf("time %.3f s, rate %.1f MiB/s, peak resident %.1f MiB\n", seconds, size / seconds, ru.ru_maxrss / 1024.0);
    if (made) std::remove(path.c_str());
    return rc == 0 ? 0 : 1;
}
