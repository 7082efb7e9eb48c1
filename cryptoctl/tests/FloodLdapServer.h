// A directory server for the directory client's bounds: it answers any bind, then answers the
// first search with a given number of entries, each holding one value of a given size (as a
// server flooding its client would), and then ends the search. It counts the entries it got out
// before the client stopped reading and left. Loopback, a free port, one connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace cryptoctl_test {

class FloodLdapServer {
public:
    FloodLdapServer(int entries, std::size_t valueBytes);
    ~FloodLdapServer();
    FloodLdapServer(const FloodLdapServer&) = delete;
    FloodLdapServer& operator=(const FloodLdapServer&) = delete;

    // 0 when the server could not listen.
    int port() const { return port_; }
    // Entries sent whole so far.
    int sent() const { return sent_.load(); }
    // Whether a search came.
    bool searched() const { return searched_.load(); }

private:
    bool Read(int& id, unsigned char& op);
    bool Exactly(void* p, std::size_t n);
    bool Send(const std::string& bytes);
    void Serve();

    const int entries_;
    const std::string value_;
    int listen_ = -1, port_ = 0;
    std::atomic<int> conn_{-1};
    std::atomic<int> sent_{0};
    std::atomic<bool> searched_{false};
    std::thread thread_;
};

}  // namespace cryptoctl_test
