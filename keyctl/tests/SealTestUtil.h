// What the seal tests share: seals made with the codec (a version 4 seal of the given certificate
// with a picture and a name, its maker signature a placeholder that nothing here checks), Base64
// by OpenSSL, seal files on the software SKF token, seals of the outside seal library stand-in, and
// the seal server on loopback with the scripted replies.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Sm2TokenFixture.h"
#include "sealcodec/C_QOR_Seal.h"
#include "testsupport/SealServer.h"
#include "testsupport/TestSeal.h"
#include "testsupport/MachineRoot.h"

namespace keyctl_test {

// Seals made with testsupport's seal maker, and its '>' Base64 text.
using vort::test::MakeSealDer;
using vort::test::SealBase64Text;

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

// The seal server on loopback (testsupport).
using vort::test::SealServer;

// Four seals in the server's reply and one element that is skipped.
inline std::string ServerSeals(const std::string& sealBase64) {
    return "{\"result\":[{\"eseal\":\"" + sealBase64 + "\",\"type\":\"Seal+One%21\",\"isexpire\":0},"
           "{\"eseal\":\"bm90IGEgc2VhbA==\",\"type\":\"bad\"},"
           "{\"eseal\":\"\",\"byteimgbuf\":\"iVBORpic\",\"type\":\"pic\"},"
           "{\"type\":\"nothing\"},"
           "{\"byteimgbuf\":\"R0lGpic\",\"type\":\"gif\"}],\"id\":0}";
}

}  // namespace keyctl_test
