/*
 * Converts between bytes and base64 text, swaps line breaks for '>' and back so that the text can
 * sit on one line, and loads a certificate or request from a file. B2D skips line breaks and '>',
 * so it takes either form of the text, and ReadCertificateFile uses it once it has judged the
 * content to be base64. Output buffers come without a size, so the caller must provide enough
 * room.
 */
#include "sealcodec/C_QOR_Base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct EncodeCtxDeleter {
    void operator()(EVP_ENCODE_CTX* c) const { EVP_ENCODE_CTX_free(c); }
};
using EncodeCtx = std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxDeleter>;

bool IsBase64Char(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The caller must have checked the character, since anything unknown comes out as 63. 'a' gives 26
// and '0' gives 52.
int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : 63;
}

constexpr const char* kBeginRequest = "-----BEGIN NEW CERTIFICATE REQUEST-----";
constexpr const char* kEndRequest = "-----END NEW CERTIFICATE REQUEST-----";
constexpr const char* kBeginCert = "-----BEGIN CERTIFICATE-----";
constexpr const char* kEndCert = "-----END CERTIFICATE-----";

}  // namespace

C_QOR_Base64::C_QOR_Base64() = default;
C_QOR_Base64::C_QOR_Base64(const C_QOR_Base64&) = default;
C_QOR_Base64& C_QOR_Base64::operator=(const C_QOR_Base64&) = default;
C_QOR_Base64::~C_QOR_Base64() = default;

// length and out are written after the whole text has been decoded, so bad input leaves both
// untouched. A null out gives the size alone.
long C_QOR_Base64::B2D(char* text, unsigned char* out, long* length)
try {
    if (!text || !*text) return QOR_ERR_PARAM;
    std::string clean;
    for (const char* p = text; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '\r' || c == '\n' || c == '>' || c == ' ' || c == '\t') continue;
        if (!IsBase64Char(c) && c != '=') return QOR_ERR_DER;
        clean.push_back(static_cast<char>(c));
    }
    std::vector<unsigned char> bytes;
    bytes.reserve(clean.size() / 4 * 3);
    // Runs of 64 characters, each decoded on its own: padding ends a run, and a last group of
    // fewer than four characters is left undecoded.
    for (size_t run = 0; run < clean.size(); run += 64) {
        size_t runEnd = std::min(run + 64, clean.size());
        bool padded = false;
        for (size_t q = run; q + 4 <= runEnd; q += 4) {
            if (padded) return QOR_ERR_DER;
            int v[4];
            int pad = 0;
            for (int k = 0; k < 4; ++k) {
                char c = clean[q + k];
                if (c == '=') {
                    if (k < 2) return QOR_ERR_DER;
                    v[k] = 0;
                    ++pad;
                } else {
                    if (pad) return QOR_ERR_DER;
                    v[k] = Base64Value(c);
                }
            }
            // Four 6-bit values make 24 bits, and each '=' drops one byte from the end: "TQ=="
            // gives 19 and 16, w is 4D0000 and the single byte 4D is stored.
            uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
            bytes.push_back(static_cast<unsigned char>(w >> 16));
            if (pad < 2) bytes.push_back(static_cast<unsigned char>(w >> 8));
            if (pad < 1) bytes.push_back(static_cast<unsigned char>(w));
            padded = pad > 0;
        }
    }
    if (length) *length = static_cast<long>(bytes.size());
    if (out && !bytes.empty()) memcpy(out, bytes.data(), bytes.size());
    return QOR_OK;
} catch (...) {
    return QOR_ERR_MEMORY;
}

// Each 48 bytes become a line of 64 characters and a line feed, the rest a shorter line. For 50
// bytes, out needs 64 + 1 + 4 + 1 = 70 characters and the ending NUL. Empty input writes nothing,
// not even the NUL.
long C_QOR_Base64::D2B(unsigned char* data, long length, char* out)
{
    if (!data || !out || length <= 0) return QOR_OK;
    EncodeCtx ctx(EVP_ENCODE_CTX_new());
    if (!ctx) return QOR_ERR_MEMORY;
    EVP_EncodeInit(ctx.get());
    long written = 0;
    const long step = 48 * 1024;  // EVP_EncodeUpdate takes an int length
    for (long pos = 0; pos < length; pos += step) {
        int got = 0;
        int n = static_cast<int>(std::min(step, length - pos));
        if (!EVP_EncodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out) + written, &got,
                              data + pos, n))
            return QOR_ERR_MEMORY;
        written += got;
    }
    int got = 0;
    EVP_EncodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out) + written, &got);
    written += got;
    out[written] = 0;
    return QOR_OK;
}

// Both CR LF and a lone LF give one '>', while a lone CR is copied. The result is no longer than
// the input.
long C_QOR_Base64::MultiLine2SingleLine(char* text, char* out)
{
    if (!text || !*text || !out) return QOR_OK;
    char* o = out;
    for (const char* p = text; *p; ++p) {
        if (p[0] == '\r' && p[1] == '\n') {
            *o++ = '>';
            ++p;
        } else if (*p == '\n') {
            *o++ = '>';
        } else {
            *o++ = *p;
        }
    }
    *o = 0;
    return QOR_OK;
}

// The CR of a CR LF pair does not come back: "a\r\nb" went to "a>b" and returns as "a\nb".
long C_QOR_Base64::SingleLine2MultiLine(char* text, char* out)
{
    if (!text || !*text || !out) return QOR_OK;
    char* o = out;
    for (const char* p = text; *p; ++p) *o++ = (*p == '>') ? '\n' : *p;
    *o = 0;
    return QOR_OK;
}

long C_QOR_Base64::ReadCertificateFile(char* path, unsigned char* out, long* length)
try {
    if (!path || !*path || !length) return QOR_ERR_DER;
    FILE* f = fopen(path, "rb");
    if (!f) return QOR_ERR_DER;
    std::string content;
    bool ok = fseek(f, 0, SEEK_END) == 0;
    long size = ok ? ftell(f) : -1;
    // An empty file is treated like a failed read.
    if (size > 0 && fseek(f, 0, SEEK_SET) == 0) {
        content.resize(static_cast<size_t>(size));
        ok = fread(content.data(), 1, content.size(), f) == content.size();
    } else {
        ok = false;
    }
    fclose(f);
    if (!ok) return QOR_ERR_DER;

    // With neither begin marker present the whole content is kept. With a begin marker but no end
    // marker, everything up to the end of the file is taken.
    std::string taken = content;
    const char* begin = kBeginRequest;
    const char* end = kEndRequest;
    size_t at = content.find(begin);
    if (at == std::string::npos) {
        begin = kBeginCert;
        end = kEndCert;
        at = content.find(begin);
    }
    if (at != std::string::npos) {
        size_t from = at + strlen(begin);
        size_t to = content.find(end, from);
        taken = content.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }

    // Judges by the content: a character outside the alphabet, or a line longer than 76, marks it
    // as binary to be copied as it is. A space counts as outside too, although B2D would skip it.
    bool base64 = true;
    size_t line = 0;
    for (unsigned char c : taken) {
        if (c == '\r' || c == '\n') {
            line = 0;
            continue;
        }
        if (c != '=' && c != '\t' && !IsBase64Char(c)) {
            base64 = false;
            break;
        }
        if (++line > 76) {
            base64 = false;
            break;
        }
    }
    if (base64) {
        // The size reported is the number of characters, an upper bound for the decoded size:
        // "TQ==" reports 4 but decodes to 1 byte.
        if (!out) {
            *length = static_cast<long>(taken.size());
            return QOR_OK;
        }
        // Empty content between the markers makes B2D report QOR_ERR_PARAM, which the caller sees
        // as QOR_ERR_DER.
        long rc = B2D(taken.data(), out, length);
        return rc == QOR_ERR_MEMORY ? rc : (rc == QOR_OK ? QOR_OK : QOR_ERR_DER);
    }
    *length = static_cast<long>(taken.size());
    if (out) memcpy(out, taken.data(), taken.size());
    return QOR_OK;
} catch (...) {
    return QOR_ERR_MEMORY;
}
