// What the seal tests share: seals made with the codec (a version 4 seal of the given certificate
// with a picture and a name, its maker signature a placeholder that nothing here checks), Base64
// by OpenSSL, seal files on the software SKF token, seals of the outside seal library stand-in, and
// the seal server on loopback with the scripted replies.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Sm2TokenFixture.h"
#include "sealcodec/C_QOR_Seal.h"
#include "testsupport/LocalHttpServer.h"
#include "testsupport/MachineRoot.h"
#include "tokenapi/keyaccess/HttpClient.h"

namespace keyctl_test {

// The seal's DER; empty when the codec does not encode it.
inline std::vector<uint8_t> MakeSealDer(const std::vector<uint8_t>& cert, const std::vector<uint8_t>& picture,
                                        const std::string& name) {
    auto u = [](const void* p) { return reinterpret_cast<unsigned char*>(const_cast<void*>(p)); };
    C_QOR_Seal seal;
    seal.Ses_SetVerison(4);
    seal.Ses_SetVID(u("VORT"), 4);
    seal.Ses_SetESID(u("VORT-ES-0001"), 12);
    seal.Ses_SetSealType(1);
    seal.Ses_SetSealName(u(name.data()), static_cast<long>(name.size()));
    buffer_struct certs[1] = {{static_cast<int32_t>(cert.size()), const_cast<uint8_t*>(cert.data())}};
    seal.Ses_SetSealCertList(certs, 1);
    _tagSES_DATETIME from{2024, 1, 1, 0, 0, 0}, to{2034, 1, 1, 0, 0, 0};
    seal.Ses_SetSealCreateTime(&from);
    seal.Ses_SetSealValidStartTime(&from);
    seal.Ses_SetSealValidEndTime(&to);
    seal.Ses_SetPictureType(u("PNG"), 3);
    seal.Ses_SetPictureData(u(picture.data()), static_cast<long>(picture.size()));
    seal.Ses_SetPictureSize(40, 40);
    seal.Ses_SetMakerCert(u(cert.data()), static_cast<long>(cert.size()));
    seal.Ses_SetMakerSignAlgo(u("1.2.156.10197.1.501"), 19);
    const std::vector<uint8_t> sig(70, 0x5A);
    seal.Ses_SetMakerSignData(u(sig.data()), static_cast<long>(sig.size()));
    if (seal.Ses_Encode() != 0) return {};
    long n = 0;
    unsigned char* der = seal.Ses_GetEncode(&n);
    return std::vector<uint8_t>(der, der + n);
}

inline std::string OsslB64(const std::vector<uint8_t>& b) {
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

inline std::vector<uint8_t> OsslUnb64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return {};
    std::vector<uint8_t> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    size_t pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : text.back() == '=' ? 1 : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// The seal's '>' Base64 text as the codec writes it.
inline std::string SealBase64Text(const std::vector<uint8_t>& der) {
    C_QOR_Seal seal;
    seal.Ses_SetEncode(const_cast<uint8_t*>(der.data()), static_cast<long>(der.size()));
    unsigned char* text = seal.Ses_GetEncodeBase64();
    return text != nullptr ? reinterpret_cast<char*>(text) : "";
}

// The first bytes of a PNG file: a seal's picture.
inline const std::vector<uint8_t> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0,   0,
                                          0,    13,  'I', 'H', 'D',  'R',  1,    2,    3};

// A file of an application on a token of the software SKF driver (written through scratch first).
inline void AddTokenFile(const std::filesystem::path& tokens, const std::filesystem::path& scratch,
                         const std::string& dev, const std::string& app, const std::string& name,
                         const std::string& bytes) {
    const auto in = scratch / ("file-" + dev + "-" + name);
    vort::test::WriteFileBytes(in, bytes);
    ASSERT_EQ(0, sk::Prov({"--dir", tokens.string(), "file", "add", dev, app, name, "--in", in.string()}));
}

// Seals of the outside library for a CSP: name and export per seal (an absent export fails).
inline void WriteLibrarySeals(const std::string& csp, const std::vector<std::pair<std::string, const char*>>& seals,
                              const std::string& unit) {
    const auto dir = std::filesystem::path(SystemDir()) / "sealhelper1" / csp;
    vort::test::WriteFileBytes(dir / "unit.txt", unit);
    for (size_t i = 0; i < seals.size(); ++i) {
        vort::test::WriteFileBytes(dir / (std::to_string(i) + ".name"), seals[i].first);
        if (seals[i].second != nullptr) vort::test::WriteFileBytes(dir / (std::to_string(i) + ".seal"), seals[i].second);
    }
}

// The seal server on loopback: it answers what the test sets and keeps the request it decoded.
class SealServer {
public:
    SealServer() {
        server_.server().Post("/seal", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> hold(lock_);
            rawBody_ = req.body;
            request_ = FormUrlDecode(req.body);
            ++requests_;
            res.set_content(reply_, "application/json");
        });
        EXPECT_TRUE(server_.Start());
    }
    std::string Url() const { return server_.Url("/seal"); }
    void Reply(const std::string& r) {
        std::lock_guard<std::mutex> hold(lock_);
        reply_ = r;
    }
    std::string Request() {
        std::lock_guard<std::mutex> hold(lock_);
        return request_;
    }
    std::string RawBody() {
        std::lock_guard<std::mutex> hold(lock_);
        return rawBody_;
    }
    int Requests() const { return requests_.load(); }

private:
    vort::test::LocalHttpServer server_;
    std::mutex lock_;
    std::string reply_, request_, rawBody_;
    std::atomic<int> requests_{0};
};

// Four seals in the server's reply and one element that is skipped.
inline std::string ServerSeals(const std::string& sealBase64) {
    return "{\"result\":[{\"eseal\":\"" + sealBase64 + "\",\"type\":\"Seal+One%21\",\"isexpire\":0},"
           "{\"eseal\":\"bm90IGEgc2VhbA==\",\"type\":\"bad\"},"
           "{\"eseal\":\"\",\"byteimgbuf\":\"iVBORpic\",\"type\":\"pic\"},"
           "{\"type\":\"nothing\"},"
           "{\"byteimgbuf\":\"R0lGpic\",\"type\":\"gif\"}],\"id\":0}";
}

}  // namespace keyctl_test
