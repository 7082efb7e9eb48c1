// FloodLdapServer: see FloodLdapServer.h.
#include "FloodLdapServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cryptoctl_test {

namespace {

// BER of one element: tag, definite length (long form from 128 bytes on), content.
std::string Ber(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const std::size_t n = content.size();
    // Below 128 the length is a single byte. Above that 0x84 announces four length bytes, high
    // byte first: 300 becomes 84 00 00 01 2C. BER allows the leading zeros, so one long form
    // serves all larger sizes.
    if (n < 128) {
        out += static_cast<char>(n);
    } else {
        out += static_cast<char>(0x84);
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    }
    return out + content;
}

// The id is written as a one-byte INTEGER, which matches Read, where a single byte is taken from
// the request.
std::string LdapMessage(int id, const std::string& op) { return Ber(0x30, Ber(0x02, std::string(1, static_cast<char>(id))) + op); }

}  // namespace

FloodLdapServer::FloodLdapServer(int entries, std::size_t valueBytes) : entries_(entries), value_(valueBytes, '\x30') {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is zero, so bind picks a free one and getsockname reads it back. If
    // any step fails, port_ stays 0 and no thread starts.
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

FloodLdapServer::~FloodLdapServer() {
    // Shutting the sockets down wakes the thread in accept, recv or send.
    if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    // The descriptors are closed only after the join; closed earlier, their numbers could be
    // reused while the thread still called recv or send on them.
    if (conn_ >= 0) close(conn_);
    if (listen_ >= 0) close(listen_);
}

bool FloodLdapServer::Read(int& id, unsigned char& op) {
    unsigned char head[2];
    if (!Exactly(head, 2)) return false;
    std::size_t n = head[1];
    // With the high bit set, the low seven bits say how many length bytes follow; more than four
    // are refused.
    if (n & 0x80) {
        unsigned char b[4] = {};
        const size_t k = n & 0x7F;
        if (k > 4 || !Exactly(b, k)) return false;
        n = 0;
        for (size_t i = 0; i < k; ++i) n = (n << 8) | b[i];
    }
    std::string body(n, '\0');
    // Five bytes is the least a message can hold: three for a one-byte id and two for an
    // operation's tag and length.
    if (n < 5 || !Exactly(body.data(), n)) return false;
    // For a one-byte id this gives 2 + 1 = 3, the index of the operation's tag.
    const std::size_t at = 2 + static_cast<unsigned char>(body[1]);  // after the message id
    if (at >= n) return false;
    id = static_cast<unsigned char>(body[2]);
    op = static_cast<unsigned char>(body[at]);
    return true;
}

bool FloodLdapServer::Exactly(void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
        // A stream may deliver less than was asked for, so the loop goes on until n bytes are in.
        // End of stream and errors both give false.
        const ssize_t got = recv(conn_, b, n, 0);
        if (got <= 0) return false;
        b += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool FloodLdapServer::Send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL turns a client that has left into a failed send; without it SIGPIPE could
        // end the test process.
        const ssize_t put = send(conn_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (put <= 0) return false;
        at += static_cast<size_t>(put);
    }
    return true;
}

void FloodLdapServer::Serve() {
    conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return;
    // Result code 0 with an empty matched name and an empty message, used for both the bind answer
    // and the end of the search.
    const std::string done = Ber(0x0a, std::string(1, '\0')) + Ber(0x04, "") + Ber(0x04, "");
    int id = 0;
    unsigned char op = 0;
    if (!Read(id, op) || op != 0x60 || !Send(LdapMessage(id, Ber(0x61, done)))) return;
    if (!Read(id, op) || op != 0x63) return;
    searched_ = true;
    const std::string attribute = Ber(0x30, Ber(0x04, "userCertificate;binary") + Ber(0x31, Ber(0x04, value_)));
    for (int i = 0; i < entries_; ++i) {
        const std::string entry = Ber(0x64, Ber(0x04, "cn=flood" + std::to_string(i) + ",c=cn") + Ber(0x30, attribute));
        if (!Send(LdapMessage(id, entry))) return;
        // Counted once the socket has taken the whole entry, which may be before the client reads
        // it, so the count can run ahead of the client by what the buffers hold.
        ++sent_;
    }
    Send(LdapMessage(id, Ber(0x65, done)));
}

}  // namespace cryptoctl_test
