/*
 * Reads and writes ASN.1 DER by hand. A Reader takes elements off the front of a View, and since
 * each Tlv it yields points into the same bytes, nested structures are read by starting another
 * Reader on a content view; the caller's buffer must outlive them all. BerToDer copies input that
 * is already plain and otherwise rebuilds it recursively with ConvertBer. The writing half builds
 * elements from the inside out, because a header can be written only once the length of its
 * content is known.
 */
#include "CertDer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vort::crypt::certder {

bool Reader::Next(Tlv& out) {
    const uint8_t* p = rest_.p;
    size_t n = rest_.n;
    if (n < 2) return false;
    uint8_t tag = p[0];
    if ((tag & 0x1F) == 0x1F) return false;  // multi-byte tags are not used here
    size_t len = 0;
    size_t hdr = 2;
    uint8_t l0 = p[1];
    if (l0 < 0x80) {
        len = l0;
    } else {
        // The low seven bits say how many length bytes follow: 82 01 0A gives k = 2, len = 266 and
        // a header of 4 bytes.
        size_t k = l0 & 0x7F;
        if (k == 0 || k > 4) return false;  // indefinite or absurd lengths
        if (n < 2 + k) return false;
        if (p[2] == 0) return false;  // not minimal
        for (size_t i = 0; i < k; ++i) len = (len << 8) | p[2 + i];
        if (len < 0x80) return false;
        hdr = 2 + k;
    }
    // n is at least hdr here, so the subtraction cannot wrap, whereas hdr + len could overflow
    // where size_t has 32 bits. The reader moves only after this last check, so a failed call
    // leaves it where it was.
    if (len > n - hdr) return false;
    out.tag = tag;
    out.content = View{p + hdr, len};
    out.whole = View{p, hdr + len};
    rest_.p += hdr + len;
    rest_.n -= hdr + len;
    return true;
}

bool Reader::Expect(uint8_t tag, Tlv& out) {
    if (!Peek(tag)) return false;
    return Next(out);
}

bool Reader::Peek(uint8_t tag) const { return rest_.n > 0 && rest_.p[0] == tag; }

bool ReadSingle(View v, Tlv& out) {
    Reader r(v);
    return r.Next(out) && r.AtEnd();
}

namespace {

constexpr int kMaxBerDepth = 48;
constexpr uint8_t kConstructed = 0x20;
constexpr uint8_t kOctetStringPieces = kOctetString | kConstructed;

void PutHeader(Bytes& out, uint8_t tag, size_t n) {
    out.push_back(tag);
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
        return;
    }
    uint8_t tmp[sizeof(size_t)];
    int k = 0;
    for (size_t v = n; v != 0; v >>= 8) tmp[k++] = static_cast<uint8_t>(v & 0xFF);
    out.push_back(static_cast<uint8_t>(0x80 | k));
    while (k > 0) out.push_back(tmp[--k]);
}

// Converts the element at the front of in (n bytes available); used receives its BER length.
// The pieces of a constructed OCTET STRING go to out as bare content when joining is set.
// changed is set when what went to out differs from the input's bytes.
bool ConvertBer(const uint8_t* in, size_t n, size_t& used, Bytes& out, int depth, bool joining, bool& changed) {
    if (depth > kMaxBerDepth || n < 2) return false;
    const uint8_t tag = in[0];
    if ((tag & 0x1F) == 0x1F) return false;
    if (joining && tag != kOctetString && tag != kOctetStringPieces) return false;
    size_t hdr = 2, len = 0;
    bool indefinite = false;
    const uint8_t l0 = in[1];
    if (l0 < 0x80) {
        len = l0;
    } else if (l0 == 0x80) {
        if (!(tag & kConstructed)) return false;  // only constructed elements may be indefinite
        indefinite = true;
    } else {
        const size_t k = l0 & 0x7F;
        // Leading zeros in the length are accepted here, unlike in Reader::Next; a primitive
        // element copied whole keeps them, and the DER reader then refuses it.
        if (k > 4 || n < 2 + k) return false;
        for (size_t i = 0; i < k; ++i) len = (len << 8) | in[2 + i];
        hdr = 2 + k;
    }
    if (!indefinite && len > n - hdr) return false;
    const uint8_t* content = in + hdr;
    const size_t avail = indefinite ? n - hdr : len;

    if (!(tag & kConstructed)) {
        used = hdr + len;
        if (joining) {
            changed = true;
            out.insert(out.end(), content, content + len);
        } else {
            out.insert(out.end(), in, in + used);
        }
        return true;
    }
    // Children, up to the end of a definite content or to the end-of-contents marker.
    Bytes inner;
    const bool join = joining || tag == kOctetStringPieces;
    size_t pos = 0;
    bool ended = false, innerChanged = false;
    while (pos < avail) {
        // The marker is looked for only where a child would start, so zero bytes inside a child's
        // content cannot end the element early.
        if (indefinite && avail - pos >= 2 && content[pos] == 0 && content[pos + 1] == 0) {
            pos += 2;
            ended = true;
            break;
        }
        size_t one = 0;
        // A child that succeeds uses at least its two header bytes, so the loop always advances,
        // and it is limited to what its parent has left.
        if (!ConvertBer(content + pos, avail - pos, one, inner, depth + 1, join, innerChanged)) return false;
        pos += one;
    }
    if (indefinite && !ended) return false;
    used = hdr + pos;
    if (joining) {
        changed = true;
        out.insert(out.end(), inner.begin(), inner.end());
    } else if (!indefinite && !join && !innerChanged) {
        out.insert(out.end(), in, in + used);
    } else {
        changed = true;
        // The header has to wait until the joined length is known: 24 80 04 02 41 42 04 01 43 00
        // 00 collects 41 42 43 in inner and comes out as 04 03 41 42 43.
        PutHeader(out, join ? kOctetString : tag, inner.size());
        out.insert(out.end(), inner.begin(), inner.end());
    }
    return true;
}

// Whether the element at the front of in is one that ConvertBer would give back unchanged (read
// by the same rules: definite lengths only, no constructed OCTET STRING anywhere), so that a
// message already in DER, the usual case, is copied once instead of rebuilt level by level.
bool PlainDer(const uint8_t* in, size_t n, size_t& used, int depth) {
    if (depth > kMaxBerDepth || n < 2) return false;
    const uint8_t tag = in[0];
    if ((tag & 0x1F) == 0x1F || tag == kOctetStringPieces) return false;
    size_t hdr = 2, len = 0;
    const uint8_t l0 = in[1];
    if (l0 < 0x80) {
        len = l0;
    } else if (l0 == 0x80) {
        return false;
    } else {
        const size_t k = l0 & 0x7F;
        if (k > 4 || n < 2 + k) return false;
        for (size_t i = 0; i < k; ++i) len = (len << 8) | in[2 + i];
        hdr = 2 + k;
    }
    if (len > n - hdr) return false;
    used = hdr + len;
    if (!(tag & kConstructed)) return true;
    for (size_t pos = 0; pos < len;) {
        size_t one = 0;
        if (!PlainDer(in + hdr + pos, len - pos, one, depth + 1)) return false;
        pos += one;
    }
    return true;
}

}  // namespace

bool BerToDer(View ber, Bytes& der) {
    der.clear();
    size_t used = 0;
    // A false result from PlainDer may mean either malformed input or BER that needs converting,
    // so it only sends the bytes on to ConvertBer, which decides. In both passes used must equal
    // the full size, which rejects trailing bytes.
    if (ber.p != nullptr && PlainDer(ber.p, ber.n, used, 0) && used == ber.n) {
        der.assign(ber.p, ber.p + ber.n);
        return true;
    }
    bool changed = false;
    if (ber.p == nullptr || !ConvertBer(ber.p, ber.n, used, der, 0, false, changed) || used != ber.n) {
        der.clear();
        return false;
    }
    return true;
}

bool OidToText(View c, std::string& out) {
    out.clear();
    if (c.n == 0 || c.n > 128) return false;
    uint64_t v = 0;
    bool first = true;
    size_t digits = 0;
    for (size_t i = 0; i < c.n; ++i) {
        if (digits == 0 && c.p[i] == 0x80) return false;  // not minimal
        if (++digits > 9) return false;                   // arcs above 2^63 are not used
        // Each byte adds seven bits, and a clear top bit ends the arc: 86 48 gives 6 * 128 + 72 =
        // 840. Nine bytes make 63 bits, so v cannot overflow.
        v = (v << 7) | (c.p[i] & 0x7F);
        if (c.p[i] & 0x80) {
            if (i + 1 == c.n) return false;
            continue;
        }
        char buf[48];
        if (first) {
            // The first number packs two arcs as 40 * a + b. b stays below 40 under 0 and 1, so 42
            // reads as 1.2, and everything from 80 up belongs to 2: 85 reads as 2.5.
            unsigned a = v < 40 ? 0 : (v < 80 ? 1 : 2);
            std::snprintf(buf, sizeof buf, "%u.%llu", a, static_cast<unsigned long long>(v - 40ull * a));
            first = false;
        } else {
            std::snprintf(buf, sizeof buf, ".%llu", static_cast<unsigned long long>(v));
        }
        out += buf;
        v = 0;
        digits = 0;
    }
    return true;
}

bool OidFromText(const char* text, Bytes& out) {
    out.clear();
    if (text == nullptr || *text == 0) return false;
    std::vector<uint64_t> arcs;
    const char* s = text;
    while (true) {
        // A digit must start every arc, which rejects 1..2 and a trailing dot.
        if (*s < '0' || *s > '9') return false;
        if (*s == '0' && s[1] >= '0' && s[1] <= '9') return false;
        uint64_t v = 0;
        int digits = 0;
        while (*s >= '0' && *s <= '9') {
            // Eighteen digits stay below 2^60, so v cannot overflow and the arc fits the nine
            // bytes that OidToText accepts.
            if (++digits > 18) return false;
            v = v * 10 + static_cast<uint64_t>(*s - '0');
            ++s;
        }
        arcs.push_back(v);
        if (*s == 0) break;
        if (*s != '.') return false;
        ++s;
    }
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return false;
    auto put = [&out](uint64_t v) {
        uint8_t tmp[10];
        int k = 0;
        do {
            tmp[k++] = static_cast<uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (k > 0) {
            --k;
            out.push_back(static_cast<uint8_t>(tmp[k] | (k > 0 ? 0x80 : 0)));
        }
    };
    put(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
    return true;
}

Bytes Encode(uint8_t tag, const uint8_t* content, size_t n) {
    Bytes out;
    out.reserve(n + 6);
    out.push_back(tag);
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        uint8_t tmp[4];
        int k = 0;
        for (size_t v = n; v != 0; v >>= 8) tmp[k++] = static_cast<uint8_t>(v & 0xFF);
        out.push_back(static_cast<uint8_t>(0x80 | k));
        while (k > 0) out.push_back(tmp[--k]);
    }
    if (n != 0) out.insert(out.end(), content, content + n);
    return out;
}

Bytes Concat(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* b : parts) out.insert(out.end(), b->begin(), b->end());
    return out;
}

void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

Bytes EncodeSetOf(std::vector<Bytes> elements, uint8_t tag) {
    // DER orders the elements of a SET OF as octet strings, the shorter one padded with zeros.
    std::sort(elements.begin(), elements.end(), [](const Bytes& a, const Bytes& b) {
        size_t n = std::max(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            uint8_t x = i < a.size() ? a[i] : 0;
            uint8_t y = i < b.size() ? b[i] : 0;
            if (x != y) return x < y;
        }
        return false;
    });
    Bytes content;
    for (const Bytes& e : elements) Append(content, e);
    return Encode(tag, content);
}

Bytes EncodeOid(const char* text) {
    Bytes c;
    if (!OidFromText(text, c)) return {};
    return Encode(kOid, c);
}

bool ReadAlgorithm(View content, std::string& oid, Bytes& params) {
    Reader r(content);
    Tlv o;
    if (!r.Expect(kOid, o) || !OidToText(o.content, oid)) return false;
    // Empty params mean the field was absent; an explicit NULL is kept as its two bytes 05 00, so
    // the two cases stay distinct.
    params.clear();
    if (!r.AtEnd()) {
        Tlv p;
        if (!r.Next(p) || !r.AtEnd()) return false;
        params = p.whole.bytes();
    }
    return true;
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years start in March here, as month 0, which puts the leap day at the end: January and
    // February count as months 10 and 11 of the year before. For 1970-01-01, y becomes 1969, era
    // 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace vort::crypt::certder
