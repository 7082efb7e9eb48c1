// A time-stamp authority on the loopback address for tests: RFC 3161 replies made with OpenSSL's
// TS API and served over HTTP, and, on request, the faulty replies a client must survive (body
// framing, sizes, stalls, content types, rejections, tokens for other data or from a signer that
// is untrusted or expired). Its certificates are made with OpenSSL at first use; the TSA is
// issued by the test PKI's intermediate, so with the test root in "ROOT" and the intermediate in
// "CA" its tokens chain to a trusted root.
#pragma once

#include "testsupport/ScriptedHttpServer.h"
#include "testsupport/TestPki.h"

#include <atomic>
#include <mutex>
#include <cstdint>
#include <string>
#include <vector>

namespace vort::test {

struct TsaCertificates {
    PkiEntity tsa;            // valid, issued by TestPki's intermediate, timeStamping (critical)
    PkiEntity expiredTsa;     // as tsa, but its validity ended a month ago
    PkiEntity untrustedRoot;  // a self-signed CA that no store trusts
    PkiEntity untrustedTsa;   // valid time-stamping certificate issued by untrustedRoot
    PkiEntity noUsageTsa;     // as tsa, but without the timeStamping extended key usage
    static const TsaCertificates& Get();
};

class TestTsa {
public:
    enum class Mode {
        Granted,            // Content-Length framed granted reply
        Chunked,            // granted, Transfer-Encoding: chunked, no Content-Length
        NoContentLength,    // granted, body ended by closing the connection
        Oversized,          // announces 64 MiB, sends a little and closes
        OversizedChunked,   // chunked body that grows past 2 MiB
        ShortBody,          // announces more than it sends, then closes
        StallHeaders,       // reads the request and never answers
        StallBody,          // sends headers and half of the body, then stops sending
        Rejection,          // PKIStatus 2 with a one-byte failure information
        OtherData,          // granted token whose imprint is over other data
        UntrustedSigner,    // granted token signed by untrustedTsa
        ExpiredSigner,      // granted token signed by expiredTsa
        NoUsageSigner,      // granted token signed by noUsageTsa (re-signed with CMS)
        WrongContentType,   // "application/octet-stream"
        ContentTypeCase,    // " Application/TimeStamp-Reply " (accepted)
        ContentTypeParams,  // "application/timestamp-reply; charset=binary" (refused)
        NotDer,             // Content-Length framed garbage
        GrantedWithMods,    // a granted token for the request, with PKIStatus 1 (grantedWithMods)
    };

    TestTsa();
    ~TestTsa();
    bool Start();
    void Stop();
    std::string Url() const { return server_.Url("/tsa"); }
    int port() const { return server_.port(); }
    void SetMode(Mode m) { mode_ = m; }
    int requests() const { return server_.requests(); }
    // The last request body received.
    std::vector<uint8_t> LastRequest() const;

    // A TimeStampResp for a DER TimeStampReq, signed by `signer` (OpenSSL's TS responder);
    // empty on failure. With tsaName the TSTInfo carries the TSA name (and so, as OpenSSL writes
    // it, no ordering field).
    static std::vector<uint8_t> Respond(const std::vector<uint8_t>& request, const PkiEntity& signer,
                                        bool tsaName = true);
    // As Respond, but the token signed by a certificate that OpenSSL's responder does not take
    // (one without the timeStamping usage): the TSTInfo of a granted reply, signed with CMS.
    static std::vector<uint8_t> RespondAs(const std::vector<uint8_t>& request, const PkiEntity& signer);
    // A TimeStampReq (version 1, SHA-1 imprint without parameters, certReq) over data.
    static std::vector<uint8_t> RequestFor(const std::string& data);
    // A TimeStampReq (version 1, certReq) whose imprint is a ready SM3 digest (32 bytes).
    static std::vector<uint8_t> RequestForSm3(const std::vector<uint8_t>& digest);
    // The token (ContentInfo) inside a granted TimeStampResp; empty when there is none.
    static std::vector<uint8_t> TokenOf(const std::vector<uint8_t>& response);

private:
    void Handle(const ScriptedRequest& req, ScriptedHttpServer::Conn& conn);

    ScriptedHttpServer server_;
    std::atomic<Mode> mode_{Mode::Granted};
    mutable std::mutex mutex_;
    std::vector<uint8_t> last_;
};

}  // namespace vort::test
