// A loopback remote-operation server for the annual inspection tool's tests: it answers POSTs to
// "/vort/<command>" with scripted replies (JSON, empty, HTML, any status code, slow), replies for
// a command used in order with the last one kept, and logs every request's path and body.
// An unscripted command gets 200 with an empty body.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/LocalHttpServer.h"

namespace vort::test {

class RemoteOpServer {
public:
    struct Reply {
        std::string body;
        int status = 200;
        std::string contentType = "application/json";
        int delayMs = 0;  // the reply waits this long (or until the server stops)
    };
    struct Logged {
        std::string command;  // the path after "/vort/"
        std::string body;     // as received, still form-encoded
    };

    RemoteOpServer();
    ~RemoteOpServer();
    bool Start() { return http_.Start(); }
    void Stop();
    // "http://127.0.0.1:<port>": the value of "/LOGIN/VORT_REMOTEOP".
    std::string Base() const;

    // The replies of a command, used in order; the last one answers every later request.
    void Script(const std::string& command, std::vector<Reply> replies);
    void Script(const std::string& command, const std::string& jsonBody) { Script(command, {Reply{jsonBody}}); }

    // A command answered by a function of the request (run on the server's thread), as a server
    // that issues certificates for the requests it was sent.
    using Responder = std::function<Reply(const Logged& request)>;
    void Answer(const std::string& command, Responder responder);

    std::vector<Logged> Requests() const;
    std::vector<Logged> RequestsFor(const std::string& command) const;
    // The form fields of a body, decoded ("+" a blank, "%XX" that byte), in order.
    static std::vector<std::pair<std::string, std::string>> Fields(const std::string& body);

private:
    LocalHttpServer http_;
    mutable std::mutex lock_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::map<std::string, std::vector<Reply>> scripts_;
    std::map<std::string, Responder> responders_;
    std::vector<Logged> log_;
};

}  // namespace vort::test
