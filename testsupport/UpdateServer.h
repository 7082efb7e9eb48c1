// A loopback update server for the downloader's tests: serves the files of a folder under their
// URL paths, honours "Range: bytes=N-" (206, or 416 when N is the file's size or beyond) unless
// told to ignore it, answers scripted status sequences per path (for example 404 four times, then
// the file), signs its lists as a publisher does (a "<list>.xml.p7s" made on request over the
// list's bytes as they are then, unless the folder holds that signature file itself), and logs
// every request with its headers.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/LocalHttpServer.h"

namespace vort::test {

class UpdateServer {
public:
    struct Logged {
        std::string path;  // without the query
        std::string query;
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string Header(const std::string& lowerName) const;
    };

    explicit UpdateServer(std::filesystem::path folder);
    bool Start() { return http_.Start(); }
    std::string Url(const std::string& path = "/") const { return http_.Url(path); }

    // The next answers for a path: each status is used once, in order; a 200 serves the file.
    void Script(const std::string& path, std::vector<int> statuses);
    void IgnoreRange(bool ignore) { ignoreRange_ = ignore; }
    // The signer of the lists (".xml" files); a null key serves them unsigned.
    void SignListsWith(std::vector<uint8_t> certDer, std::shared_ptr<EVP_PKEY> key);

    std::vector<Logged> Requests() const;
    std::vector<Logged> RequestsFor(const std::string& path) const;

private:
    std::filesystem::path folder_;
    LocalHttpServer http_;
    mutable std::mutex lock_;
    std::map<std::string, std::vector<int>> scripts_;
    std::vector<Logged> log_;
    bool ignoreRange_ = false;
    std::vector<uint8_t> signerCert_;
    std::shared_ptr<EVP_PKEY> signerKey_;
};

}  // namespace vort::test
