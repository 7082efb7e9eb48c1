// WSAStartup and WSACleanup: the POSIX socket layer needs no start, so both succeed.
#include <winsock2.h>

#include <cstring>

int WSAStartup(WORD wVersionRequested, LPWSADATA data) {
    if (data != nullptr) {
        std::memset(data, 0, sizeof *data);
        WORD highest = MAKEWORD(2, 2);
        const bool above = (wVersionRequested & 0xFF) > 2 || ((wVersionRequested & 0xFF) == 2 && (wVersionRequested >> 8) > 2);
        data->wVersion = above ? highest : wVersionRequested;
        data->wHighVersion = highest;
        std::strcpy(data->szDescription, "WinSock 2.0");
        std::strcpy(data->szSystemStatus, "Running");
    }
    return 0;
}

int WSACleanup() { return 0; }
