// Text and byte helpers. The DER readers check every length against the bytes given, so a cut or
// lying header is refused instead of read past.
#include "enrolhost/EnrollUtil.h"

#include <cctype>
#include <cstring>
#include <utility>

#include "tokenapi/keyaccess/Base64.h"

namespace enrolhost {

namespace {

// Gives the 6-bit value of a character, for example 27 for "b", or -1 outside the alphabet, which
// Decode takes as "skip this one".
int Base64Value(char16_t c) {
    if (c >= u'A' && c <= u'Z') return c - u'A';
    if (c >= u'a' && c <= u'z') return c - u'a' + 26;
    if (c >= u'0' && c <= u'9') return c - u'0' + 52;
    if (c == u'+') return 62;
    if (c == u'/') return 63;
    return -1;
}

}  // namespace

const char16_t* CBase64Coder::Encode(const uint8_t* bytes, uint32_t length) {
    if (!bytes || length == 0) return nullptr;
    long n = 0;
    // The first call has no buffer and only asks for the size; the second fills the buffer, and n
    // then tells how many characters to widen into m_text.
    if (Base64Encode(bytes, static_cast<long>(length), nullptr, &n) != 0) return nullptr;
    std::string narrow(static_cast<size_t>(n), '\0');
    Base64Encode(bytes, static_cast<long>(length), narrow.data(), &n);
    m_text.assign(narrow.begin(), narrow.begin() + n);
    return m_text.c_str();
}

const uint8_t* CBase64Coder::Decode(const char16_t* text, uint32_t* outLength) {
    // The largest size_t as the limit leaves the terminator as the only end of the text.
    return Decode(text, static_cast<size_t>(-1), outLength);
}

const uint8_t* CBase64Coder::Decode(const char16_t* text, size_t maxChars, uint32_t* outLength) {
    if (!text || !outLength) return nullptr;
    size_t count = 0;
    while (count < maxChars && text[count]) ++count;
    if (count == 0) return nullptr;
    // One byte per character is more than enough, as four characters yield three bytes, so the
    // writes below need no bounds check.
    m_bytes.assign(count, 0);

    size_t produced = 0;
    uint32_t bits = 0;
    int have = 0;
    for (size_t i = 0; i < count; ++i) {
        int v = Base64Value(text[i]);
        // A skipped character leaves bits and have alone, so a line break inside a group of four
        // does no harm.
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        if (++have == 4) {
            m_bytes[produced++] = static_cast<uint8_t>(bits >> 16);
            m_bytes[produced++] = static_cast<uint8_t>(bits >> 8);
            m_bytes[produced++] = static_cast<uint8_t>(bits);
            bits = 0;
            have = 0;
        }
    }
    // A last group of n characters: the top floor(6n/8) bytes of its bits.
    if (have == 3) {
        // Three characters hold 18 bits, of which the low 2 are padding: "TWE=" gives 19, 22, 4
        // and so the bytes 0x4D 0x61.
        m_bytes[produced++] = static_cast<uint8_t>(bits >> 10);
        m_bytes[produced++] = static_cast<uint8_t>(bits >> 2);
    } else if (have == 2) {
        // Two characters hold 12 bits, the low 4 being padding: "TQ==" gives the byte 0x4D. A
        // single left-over character has only 6 bits and yields nothing.
        m_bytes[produced++] = static_cast<uint8_t>(bits >> 4);
    }
    *outLength = static_cast<uint32_t>(produced);
    // Text without any alphabet character still returns a non-null pointer, with a length of 0, so
    // callers must look at the length too.
    return m_bytes.data();
}

void ReplaceSeparator(const std::u16string& separator, const std::u16string& replacement, std::u16string& text) {
    if (separator.empty()) return;
    size_t p = text.find(separator);
    while (p != std::u16string::npos) {
        size_t after = p + separator.size();
        // A separator already followed by a space stays, so "a,b, c" becomes "a, b, c" and not "a,
        // b,  c".
        bool keep = after < text.size() && (text[after] == u'\'' || text[after] == u' ');
        if (!keep) text.replace(p, separator.size(), replacement);
        // The search goes on behind the replacement; as ", " itself contains ",", starting at p
        // again could find the same comma.
        p = text.find(separator, p + replacement.size());
    }
}

void ReverseBytes(uint8_t* buffer, uint32_t count) {
    if (!buffer) return;
    // Swaps from both ends towards the middle; with an odd count the middle byte stays where it
    // is.
    for (uint32_t i = 0; i < count / 2; ++i) std::swap(buffer[i], buffer[count - 1 - i]);
}

int ReadDerContent(const uint8_t* der, size_t derLength, uint8_t* out, uint32_t outWidth, uint32_t* consumed) {
    if (!der || !out || !consumed || derLength < 2) return 1;
    // Only the tags SEQUENCE (0x30) and INTEGER (0x02) are accepted.
    if (der[0] != 0x30 && der[0] != 0x02) return 1;
    size_t header;
    size_t length;
    if (der[1] <= 0x7F) {
        header = 2;
        length = der[1];
    } else if (der[1] == 0x81) {
        if (derLength < 3) return 1;
        header = 3;
        length = der[2];
    } else if (der[1] == 0x82) {
        if (derLength < 4) return 1;
        header = 4;
        length = (size_t{der[2]} << 8) | der[3];
    } else {
        return 1;
    }
    // The checks above make sure that header is at most derLength, so this subtraction cannot wrap
    // around.
    if (length > derLength - header) return 1;
    const uint8_t* content = der + header;
    size_t used = header;
    // DER puts a zero byte before a positive INTEGER whose top bit is set, so a 32-byte number may
    // arrive as 33 bytes. One such byte is dropped, and counting it in used keeps consumed at the
    // full element size, here 2 + 33 = 35.
    if (outWidth != 0 && length > outWidth && length > 0 && content[0] == 0) {
        ++content;
        --length;
        ++used;
    }
    if (outWidth == 0 || length == outWidth) {
        std::memcpy(out, content, length);
    } else if (length < outWidth) {
        // Only the last length bytes of out are written; the bytes before them keep what the
        // caller put there.
        std::memcpy(out + (outWidth - length), content, length);
    } else {
        return 1;
    }
    *consumed = static_cast<uint32_t>(used + length);
    return 0;
}

int DerLengthMismatch(const uint8_t* der, uint32_t length) {
    if (!der || length < 2) return 1;
    size_t total;
    if (der[1] <= 0x7F) {
        total = size_t{der[1]} + 2;
    } else if (der[1] == 0x81) {
        if (length < 3) return 1;
        // The total is content plus header: 30 81 80 announces 128 + 3 = 131 bytes.
        total = size_t{der[2]} + 3;
    } else {
        if (length < 4) return 1;
        total = ((size_t{der[2]} << 8) | der[3]) + 4;
    }
    return total != length ? 1 : 0;
}

void ParseDNToAttributes(const std::u16string& dn, std::u16string& result) {
    static const std::pair<const char16_t*, const char16_t*> kNames[] = {
        {u"C", u"2.5.4.6"},   {u"O", u"2.5.4.10"}, {u"OU", u"2.5.4.11"},
        {u"T", u"2.5.4.12"},  {u"CN", u"2.5.4.3"}, {u"SN", u"2.5.4.4"},
        {u"L", u"2.5.4.7"},   {u"ST", u"2.5.4.8"}, {u"E", u"1.2.840.113549.1.9.1"},
        {u"DC", u"0.9.2342.19200300.100.1.25"},     {u"UID", u"0.9.2342.19200300.100.1.1"},
    };
    result = dn;
    // Brings every item break to the form ", " that the loop cuts at. A comma before an apostrophe
    // is not rewritten and so stays inside its value.
    ReplaceSeparator(u",", u", ", result);
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    while (!result.empty()) {
        size_t cut = result.find(u", ");
        std::u16string item = result.substr(0, cut);
        bool more = cut != std::u16string::npos;
        // Removes the item and its two-character separator; the last item empties result, which
        // ends the loop.
        result.erase(0, more ? cut + 2 : std::u16string::npos);
        size_t eq = item.find(u'=');
        // An item without "=" is dropped from the result.
        if (eq == std::u16string::npos) continue;
        std::u16string key = item.substr(0, eq);
        // The cut is at the first "=", so further ones remain part of the value.
        std::u16string value = item.substr(eq + 1);
        // The comma removed with the separator goes back onto the value, so the final join needs
        // no separator: "CN=a,O=b" is held as "a," and "b".
        if (more) value += u",";
        for (char16_t& c : key)
            if (c < 0x80) c = static_cast<char16_t>(std::toupper(static_cast<int>(c)));
        // Keys were upper-cased, so "cn" matches too; a key not in the table, such as a dotted
        // identifier, passes through as it is.
        for (const auto& [name, oid] : kNames)
            if (key == name) {
                key = oid;
                break;
            }
        pairs.emplace_back(std::move(key), std::move(value));
    }
    result.clear();
    for (const auto& [oid, value] : pairs) result += oid + u"=" + value;
}

}  // namespace enrolhost
