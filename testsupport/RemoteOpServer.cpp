// The loopback remote-operation server.
#include "testsupport/RemoteOpServer.h"

#include <chrono>

namespace vort::test {

RemoteOpServer::RemoteOpServer() {
    // The handler takes lock_ twice and runs the responder in between without it, so a responder
    // may call Requests() or Script() on this server without deadlocking on the non-recursive
    // mutex.
    http_.server().Post(R"(/vort/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string command = req.matches[1];
        Reply reply;
        Responder responder;
        {
            std::lock_guard<std::mutex> g(lock_);
            log_.push_back({command, req.body});
            auto r = responders_.find(command);
            // Copied out of the map, so a later Answer() can replace the entry while this copy
            // runs.
            if (r != responders_.end()) responder = r->second;
        }
        if (responder) reply = responder(Logged{command, req.body});
        {
            std::unique_lock<std::mutex> g(lock_);
            auto it = scripts_.find(command);
            // A responder takes precedence over a script. With replies {A, B}, the first request
            // gets A and erases it; B is then the only one left and stays for later requests.
            if (!responder && it != scripts_.end() && !it->second.empty()) {
                reply = it->second.front();
                if (it->second.size() > 1) it->second.erase(it->second.begin());
            }
            // The wait releases lock_, so a slow reply does not hold up other commands.
            if (reply.delayMs > 0)
                stop_.wait_for(g, std::chrono::milliseconds(reply.delayMs), [this] { return stopping_; });
        }
        res.status = reply.status;
        res.set_content(reply.body, reply.contentType);
    });
}

RemoteOpServer::~RemoteOpServer() { Stop(); }

void RemoteOpServer::Stop() {
    {
        // The flag changes under lock_, so a delayed handler cannot miss it between testing the
        // predicate and going to sleep.
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    // Delayed replies are woken before the HTTP server is stopped, so they need not run out their
    // delay first.
    stop_.notify_all();
    http_.Stop();
}

std::string RemoteOpServer::Base() const {
    std::string url = http_.Url("/");
    if (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

void RemoteOpServer::Script(const std::string& command, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> g(lock_);
    scripts_[command] = std::move(replies);
}

void RemoteOpServer::Answer(const std::string& command, Responder responder) {
    std::lock_guard<std::mutex> g(lock_);
    responders_[command] = std::move(responder);
}

std::vector<RemoteOpServer::Logged> RemoteOpServer::Requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return log_;
}

std::vector<RemoteOpServer::Logged> RemoteOpServer::RequestsFor(const std::string& command) const {
    std::vector<Logged> out;
    // Requests() takes lock_ and returns a copy, so this method must not hold the lock itself.
    for (const Logged& l : Requests())
        if (l.command == command) out.push_back(l);
    return out;
}

std::vector<std::pair<std::string, std::string>> RemoteOpServer::Fields(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    auto decode = [](const std::string& s) {
        std::string d;
        for (size_t i = 0; i < s.size(); ++i) {
            // A "%" without two hex digits after it is kept as it stands: "%41" becomes "A", "%4"
            // stays "%4".
            if (s[i] == '+') d += ' ';
            else if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                     isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                d += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else d += s[i];
        }
        return d;
    };
    size_t start = 0;
    // An empty body gives no fields, but a trailing "&" gives a last pair of empty strings, since
    // start then equals the size.
    while (start <= body.size() && !body.empty()) {
        size_t amp = body.find('&', start);
        if (amp == std::string::npos) amp = body.size();
        const std::string pair = body.substr(start, amp - start);
        const size_t eq = pair.find('=');
        // Splitting comes before decoding, so "a=b%3Dc" gives "a" and "b=c".
        out.emplace_back(decode(pair.substr(0, eq)), eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
        start = amp + 1;
    }
    return out;
}

}  // namespace vort::test
