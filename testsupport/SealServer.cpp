/*
 * Answers POSTs to "/seal" with whatever reply was last set and keeps the latest body in two
 * forms. The handler runs on the server's side while the test calls the accessors, so lock_ guards
 * the texts they share.
 */
#include "testsupport/SealServer.h"

#include <gtest/gtest.h>

namespace vort::test {

SealServer::SealServer() {
    server_.server().Post("/seal", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> hold(lock_);
        rawBody_ = req.body;
        request_ = httplib::detail::decode_url(req.body, true);
        ++requests_;
        res.set_content(reply_, "application/json");
    });
    // A failed start is recorded as a test failure, but the constructor still returns.
    EXPECT_TRUE(server_.Start());
}

void SealServer::Reply(const std::string& reply) {
    std::lock_guard<std::mutex> hold(lock_);
    reply_ = reply;
}

std::string SealServer::Request() {
    std::lock_guard<std::mutex> hold(lock_);
    return request_;
}

std::string SealServer::RawBody() {
    std::lock_guard<std::mutex> hold(lock_);
    return rawBody_;
}

// The texts go in without escaping, so they must already be valid inside JSON strings.
std::string SealServerRecord(const std::string& eseal, const std::string& type, const std::string& isexpire,
                             const std::string& md5Img) {
    return "{\"eseal\":\"" + eseal + "\",\"type\":\"" + type + "\",\"isexpire\":\"" + isexpire + "\",\"md5Img\":\"" +
           md5Img + "\"}";
}

}  // namespace vort::test
