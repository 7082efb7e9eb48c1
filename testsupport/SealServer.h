// The seal server on loopback: answers the JSON call "eseal_getesealbycert" (a form-encoded POST
// to "/seal") with the reply the test sets, and keeps the last request, raw and decoded.
#pragma once

#include "testsupport/LocalHttpServer.h"

#include <atomic>
#include <mutex>
#include <string>

namespace vort::test {

class SealServer {
public:
    SealServer();
    std::string Url() const { return server_.Url("/seal"); }
    void Reply(const std::string& reply);
    // The last request's body form-decoded ("+" a blank, "%XX" its byte), and as it came.
    std::string Request();
    std::string RawBody();
    int Requests() const { return requests_.load(); }

private:
    LocalHttpServer server_;
    std::mutex lock_;
    std::string reply_, request_, rawBody_;
    std::atomic<int> requests_{0};
};

// One element of a reply's "result" array with the four texts a seal carries.
std::string SealServerRecord(const std::string& eseal, const std::string& type, const std::string& isexpire,
                             const std::string& md5Img);

}  // namespace vort::test
