// The support functions. The probe speaks POSIX sockets directly; WSAStartup only stands where
// the socket layer is started.
#include "keyclient/check/SupportFunctions.h"

#include <windows.h>
#include <winsock2.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keyclient/check/CheckCodes.h"
#include "keyclient/check/HttpFunctions.h"

using namespace keyclient::check;

// Wraps single checks of files, registry and network into steps that return 1 or 0, so the check
// and fix operations can chain them. The file and registry steps write a success code to
// statusCode or a failure code to errorCode through Put, leaving the other as it was. The network
// probe reports by its result alone.
int fileMd5(const char* path, char* md5, int* errorCode, int* statusCode) {
    char digest[33] = {};
    if (GetFileMd5(path, digest) != 0) {
        Put(errorCode, kCannotDigest);
        return 0;
    }
    // Copied only after success, so a failed digest leaves the caller's buffer as it was; 33 bytes
    // include the closing zero.
    if (md5 != nullptr) std::memcpy(md5, digest, sizeof digest);
    Put(statusCode, kDigested);
    return 1;
}

int fileExists(const char* path, int* errorCode, int* statusCode) {
    if (path == nullptr || *path == 0 || GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
        Put(errorCode, kFileMissing);
        return 0;
    }
    Put(statusCode, kFileExists);
    return 1;
}

int probeService(const ServiceRecord* service) {
    if (service == nullptr) return 0;
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return 0;
    int ok = 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(service->PORT));
    // One byte longer than URL, so the copy ends in a zero even when the field is full.
    char host[sizeof service->URL + 1] = {};
    std::memcpy(host, service->URL, sizeof service->URL);
    const int fd = inet_pton(AF_INET, host, &addr.sin_addr) == 1 ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    if (fd >= 0) {
        const int flags = ::fcntl(fd, F_GETFL, 0);
        // Without O_NONBLOCK, connect would wait for the system's own limit and TIMEOUT would have
        // no effect.
        if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                ok = 1;
            } else if (errno == EINPROGRESS) {
                // TIMEOUT is milliseconds: it is waited as such (a value below 1000 still waits).
                pollfd p{fd, POLLOUT, 0};
                int rc;
                do rc = ::poll(&p, 1, service->TIMEOUT > 0 ? service->TIMEOUT : 0);
                while (rc < 0 && errno == EINTR);
                // POLLOUT also comes when the connect has failed, so SO_ERROR decides; -1 keeps
                // the result at failure if it cannot be read.
                int pending = -1;
                socklen_t len = sizeof pending;
                if (rc == 1 && (p.revents & POLLOUT) != 0 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending == 0)
                    ok = 1;
            }
        }
        ::close(fd);
    }
    WSACleanup();
    return ok;
}

int checkClassRegistration(const char* registryPath, const char* expected, int* errorCode, int* statusCode) {
    bool same = false;
    if (registryPath != nullptr && expected != nullptr) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, registryPath, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            char value[80] = {};
            // The last byte is kept out of the size, so a value stored without its closing zero
            // still ends in one for strcmp.
            DWORD type = 0, size = sizeof value - 1;
            if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
                (type == REG_SZ || type == REG_EXPAND_SZ))
                same = std::strcmp(value, expected) == 0;
            RegCloseKey(key);
        }
    }
    if (!same) {
        Put(errorCode, kNotRegistered);
        return 0;
    }
    Put(statusCode, kRegistered);
    return 1;
}
