/*
 * Answers GET requests for /tsa over loopback HTTP with a certificate, the current UTC time and a
 * time-stamp token, or with the misbehaviour the test has chosen. The handler, which runs on the
 * server's side, and the test's calls share the mode, the stop flag and the last query through one
 * mutex-guarded state; the request count and the delay are atomics. Start has to succeed before
 * Url is of use, because the port is known from then on. Stop wakes a delayed answer before it
 * shuts the server down.
 */
#include "testsupport/TimeStampService.h"

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "testsupport/LocalHttpServer.h"
#include "testsupport/TestTsa.h"

namespace vort::test {

namespace {

std::string Base64(const std::vector<uint8_t>& bytes) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 32 bytes need 45 here and leave 44 after the resize.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n > 0 ? n : 0));
    return out;
}

// The 32 bytes of a 44-character Base64 text; empty for anything else.
std::vector<uint8_t> Digest32(const std::string& text) {
    // 32 bytes are ten full groups and two bytes over, so their Base64 ends in exactly one "=";
    // two would mean 31 bytes.
    if (text.size() != 44 || text[43] != '=' || text[42] == '=') return {};
    std::vector<uint8_t> out(33);
    // EVP_DecodeBlock counts the padding as a zero byte and returns 33 for 44 characters, hence
    // the larger buffer and the cut to 32.
    if (EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) return {};
    out.resize(32);
    return out;
}

std::vector<uint8_t> Sm3(const std::string& data) {
    std::vector<uint8_t> md(32);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sm3(), nullptr) != 1 || n != 32) return {};
    return md;
}

// Nothing is escaped, so the value must hold no quote, backslash or control character; Base64 and
// the formatted time meet that.
std::string JsonText(const std::string& name, const std::string& value) { return "\"" + name + "\":\"" + value + "\""; }

}  // namespace

struct TimeStampService::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    Mode mode = Mode::Granted;
    std::string rawQuery, hash;
};

TimeStampService::TimeStampService() : server_(std::make_unique<LocalHttpServer>()), state_(std::make_shared<State>()) {
    server_->server().Get("/tsa", [this](const httplib::Request& req, httplib::Response& res) {
        // Counted before the parameters are checked, so a request answered with 400 counts too.
        ++requests_;
        const std::string hash = req.get_param_value("hash");
        const size_t mark = req.target.find('?');
        Mode mode;
        {
            // The mode is copied once, so a SetMode during the request cannot change its answer
            // halfway, and the lock is not held while the token is made.
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->rawQuery = mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
            state_->hash = hash;
            mode = state_->mode;
        }
        const std::vector<uint8_t> digest = Digest32(hash);
        if (req.get_param_value("alg") != "SM2" || req.get_param_value("opt") != "1" || digest.empty()) {
            res.status = 400;
            res.set_content("{\"error\":\"bad request\"}", "application/json");
            return;
        }
        if (mode == Mode::Slow) {
            std::unique_lock<std::mutex> lock(state_->mutex);
            // The wait gives up the mutex, so SetMode and Stop can get in. It yields true when
            // stopping was set, and false after the full delay, when the normal reply follows.
            if (state_->wake.wait_for(lock, std::chrono::milliseconds(slowMs_.load()), [this] { return state_->stopping; }))
                return;  // stopped while waiting: the client has long gone
        }
        std::string body = "{" + JsonText("cert", Base64(TsaCertificates::Get().tsa.der));
        std::time_t now = std::time(nullptr);
        char time[32] = {};
        std::tm utc{};
        gmtime_r(&now, &utc);
        std::strftime(time, sizeof time, "%Y-%m-%d %H:%M:%S", &utc);
        body += "," + JsonText("time", time);
        if (mode != Mode::NoTsr)
            body += "," + JsonText("tsr", Base64(TokenFor(mode == Mode::OtherHash ? Sm3("some other data") : digest)));
        body += "}";
        res.set_content(body, "application/json");
    });
}

TimeStampService::~TimeStampService() { Stop(); }

bool TimeStampService::Start() {
    {
        // With the flag left over from an earlier Stop, a slow request would end at once without
        // its reply.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = false;
    }
    if (!server_->Start()) return false;
    port_ = server_->port();
    return true;
}

void TimeStampService::Stop() {
    {
        // The flag changes under the mutex that the waiting handler uses, so the wake-up cannot
        // fall between its check and its sleep.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    server_->Stop();
}

std::string TimeStampService::Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tsa"; }

void TimeStampService::SetMode(Mode mode) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->mode = mode;
    }
    // Outside the block above, because Stop locks the same non-recursive mutex.
    if (mode == Mode::Down) Stop();
}

std::string TimeStampService::LastRawQuery() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->rawQuery;
}

std::string TimeStampService::LastHash() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->hash;
}

std::vector<uint8_t> TimeStampService::TokenFor(const std::vector<uint8_t>& sm3Digest) {
    return TestTsa::TokenOf(TestTsa::Respond(TestTsa::RequestForSm3(sm3Digest), TsaCertificates::Get().tsa));
}

}  // namespace vort::test
