// The authority's time-stamp service on the loopback address, as the web control's seal
// signatures and files call it: GET "<url>?alg=SM2&opt=1&hash=<Base64 of an SM3 digest>" answered
// with the JSON object {"cert", "time", "tsr"}, where "tsr" is Base64 of an RFC 3161 token made by
// TestTsa whose message imprint is that digest (algorithm SM3). The test chooses how it behaves:
// a slow answer (after more than the client's time-out), a reply without "tsr", a token for
// another digest, or no service at all. The header keeps cpp-httplib out of the test program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vort::test {

class LocalHttpServer;

class TimeStampService {
public:
    enum class Mode {
        Granted,    // {"cert", "time", "tsr"} with a token for the asked digest
        Slow,       // the granted reply, sent only after SetSlowDelay (12 s unless set)
        NoTsr,      // {"cert", "time"} alone
        OtherHash,  // a granted token whose imprint is the SM3 digest of other data
        Down,       // nothing listens at the URL any more
    };

    TimeStampService();
    ~TimeStampService();
    TimeStampService(const TimeStampService&) = delete;
    TimeStampService& operator=(const TimeStampService&) = delete;

    // Listens on 127.0.0.1 at a free port; false when it cannot.
    bool Start();
    void Stop();
    // "http://127.0.0.1:<port>/tsa"; it stays the same after the service went down.
    std::string Url() const;
    // Down stops the server at once; the other modes apply to the next request.
    void SetMode(Mode mode);
    void SetSlowDelay(int milliseconds) { slowMs_ = milliseconds; }

    // Requests that reached the handler.
    int requests() const { return requests_.load(); }
    // The last request's query as it came over the wire (still percent-encoded), and its
    // "hash" parameter as decoded by the server.
    std::string LastRawQuery() const;
    std::string LastHash() const;

    // The token (DER ContentInfo) that the granted mode sends for a 32-byte SM3 digest.
    static std::vector<uint8_t> TokenFor(const std::vector<uint8_t>& sm3Digest);

private:
    struct State;
    std::unique_ptr<LocalHttpServer> server_;
    std::shared_ptr<State> state_;
    std::atomic<int> requests_{0};
    std::atomic<int> slowMs_{12000};
    int port_ = -1;
};

}  // namespace vort::test
