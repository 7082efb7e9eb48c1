/*
 * Serves a folder over loopback HTTP through one catch-all GET handler installed at construction.
 * A request is logged first, then takes the next status of its path's script, if one is left, and
 * is then answered with a signature made on the spot, an error page, the tail of a file or the
 * whole file. The log, the scripts and the signer are shared by the handler and the test's calls
 * under one mutex.
 */
#include "testsupport/UpdateServer.h"

#include "testsupport/CmsSign.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace vort::test {

// The name must be given in lower case, as the handler stores it; an absent header and an empty
// one both give an empty string.
std::string UpdateServer::Logged::Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

UpdateServer::UpdateServer(std::filesystem::path folder) : folder_(std::move(folder)) {
    http_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        Logged l;
        l.path = req.path;
        // Rebuilt from the parsed, already decoded parameters, so it can differ from the text on
        // the wire.
        for (const auto& [k, v] : req.params) l.query += (l.query.empty() ? "" : "&") + k + "=" + v;
        for (const auto& [k, v] : req.headers) {
            std::string lower = k;
            // tolower is undefined for negative values, which a plain char may hold; hence the
            // cast to unsigned char.
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            l.headers[lower] = v;
        }
        // Ranges are answered here (or ignored on purpose), never by the library itself.
        const_cast<httplib::Request&>(req).ranges.clear();
        int status = 200;
        {
            std::lock_guard<std::mutex> hold(lock_);
            log_.push_back(l);
            auto it = scripts_.find(req.path);
            // A script of {404, 404} gives two errors; once it is used up the status stays 200 and
            // the folder decides.
            if (it != scripts_.end() && !it->second.empty()) {
                status = it->second.front();
                it->second.erase(it->second.begin());
            }
        }
        // The leading slash has to go: appending an absolute path would replace the folder instead
        // of extending it.
        std::filesystem::path file = folder_ / req.path.substr(1);
        const std::string sigSuffix = ".xml.p7s";
        std::vector<uint8_t> signerCert;
        std::shared_ptr<EVP_PKEY> signerKey;
        {
            // The copied shared_ptr keeps the key alive while signing runs without the lock, even
            // if SignListsWith replaces it meanwhile.
            std::lock_guard<std::mutex> hold(lock_);
            signerCert = signerCert_;
            signerKey = signerKey_;
        }
        if (status == 200 && signerKey && !std::filesystem::is_regular_file(file) && req.path.size() > sigSuffix.size() &&
            req.path.compare(req.path.size() - sigSuffix.size(), sigSuffix.size(), sigSuffix) == 0) {
            std::filesystem::path list = file;
            // Drops the last extension alone: "list.xml.p7s" becomes "list.xml". Without that list
            // the request falls through to the 404 below.
            list.replace_extension();  // the list beside: made now over its bytes as they are
            if (std::filesystem::is_regular_file(list)) {
                std::ifstream in(list, std::ios::binary);
                std::stringstream ss;
                ss << in.rdbuf();
                res.status = 200;
                res.set_content(SignDetachedDer(ss.str(), signerCert, signerKey.get()), "application/pkcs7-signature");
                return;
            }
        }
        // A scripted error wins even when the file exists.
        if (status == 200 && !std::filesystem::is_regular_file(file)) status = 404;
        if (status != 200) {
            res.status = status;
            res.set_content("<html>error " + std::to_string(status) + "</html>", "text/html");
            return;
        }
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string body = ss.str();
        std::string range = l.Header("range");
        if (!ignoreRange_ && range.rfind("bytes=", 0) == 0) {
            // The number ends at the dash: "bytes=100-" on a 250-byte file gives 100 and the
            // answer "bytes 100-249/250".
            size_t from = std::stoull(range.substr(6));
            if (from >= body.size()) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
                return;
            }
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                                "/" + std::to_string(body.size()));
            res.set_content(body.substr(from), "application/octet-stream");
            return;
        }
        res.status = 200;
        res.set_content(body, "application/octet-stream");
    });
}

void UpdateServer::SignListsWith(std::vector<uint8_t> certDer, std::shared_ptr<EVP_PKEY> key) {
    std::lock_guard<std::mutex> hold(lock_);
    signerCert_ = std::move(certDer);
    signerKey_ = std::move(key);
}

void UpdateServer::Script(const std::string& path, std::vector<int> statuses) {
    std::lock_guard<std::mutex> hold(lock_);
    scripts_[path] = std::move(statuses);
}

std::vector<UpdateServer::Logged> UpdateServer::Requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return log_;
}

std::vector<UpdateServer::Logged> UpdateServer::RequestsFor(const std::string& path) const {
    std::vector<Logged> out;
    // Works on the copy that Requests returns; taking lock_ here as well would deadlock, since
    // Requests locks it itself.
    for (const Logged& l : Requests())
        if (l.path == path) out.push_back(l);
    return out;
}

}  // namespace vort::test
