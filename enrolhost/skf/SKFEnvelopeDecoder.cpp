// The SM2 enveloped-key reader. The decoder parses its stored input from the start on every call
// and answers "more" (SKFENV_MORE_DATA inside, 0 with the bytes still wanted outside) until the
// header of the encrypted content is there; inside an element that is already complete, running
// out of bytes is a structure error, not a request for more.
#include "enrolhost/skf/SKFEnvelopeDecoder.h"

#include <algorithm>
#include <cstring>
#include <string>

using enrolhost::CSmartBuffer;
using enrolhost::IBuffer;

namespace {

// The tags ReadTLV accepts. Another tag is reported as bad input, whereas an accepted tag in the
// wrong place becomes a structure error in Cursor::Next.
bool Admitted(uint8_t tag) {
    switch (tag) {
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x12: case 0x13: case 0x17: case 0x1E:
    case 0x30: case 0x31: case 0x80: case 0xA0:
        return true;
    default:
        return false;
    }
}

// m_pText points here when no buffer could be had, so readers of a text find a terminated empty
// string instead of null.
const char16_t kEmpty[1] = {0};

// Folds ASCII letters only, which is enough for hexadecimal serials and dotted identifiers.
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// The shortest definite length.
void PutLength(std::vector<uint8_t>& out, uint32_t n) {
    // Below 128 the length is its own byte. Otherwise a count byte with the top bit set comes
    // before the length's bytes: 127 gives 7F, 128 gives 81 80, and 300 gives 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
        return;
    }
    uint8_t bytes[4];
    int count = 0;
    // The bytes are collected lowest first and written out in reverse, since DER wants the highest
    // first.
    for (uint32_t v = n; v; v >>= 8) bytes[count++] = static_cast<uint8_t>(v);
    out.push_back(static_cast<uint8_t>(0x80 | count));
    while (count) out.push_back(bytes[--count]);
}

// Elements inside [begin, end) of a buffer. Outer reads (complete) turn "more" into a structure
// error: the element that holds them is already whole.
struct Cursor {
    const uint8_t* data;
    // Offsets from data, not from the start of the element being read; nested cursors therefore
    // share the same data pointer or begin again at 0 with their own.
    uint32_t pos;
    uint32_t end;
    // Set when all bytes up to end are known to be present, so that running short is an error in
    // the input and not a reason to wait.
    bool complete;

    // The next element with the expected tag; strict: its content lies within end.
    uint32_t Next(uint8_t tag, bool strict, SKF_TLV& t) {
        // Keeps the unsigned difference below from wrapping to a huge count of available bytes.
        if (pos > end) return SKFENV_BAD_STRUCTURE;
        uint32_t rv = ReadTLV(data + pos, end - pos, nullptr, &t, strict);
        if (rv == SKFENV_MORE_DATA && complete) return SKFENV_BAD_STRUCTURE;
        if (rv != 0) return rv;
        // The position does not move here. The caller looks at the element first, then goes past
        // it with Skip or into it with Enter.
        return t.Tag == tag ? 0 : SKFENV_BAD_STRUCTURE;
    }
    // Computed from the current position, so it has to be taken before Skip or Enter moves past
    // the element's header.
    const uint8_t* Content(const SKF_TLV& t) const { return data + pos + t.HeaderLength; }
    // Fits an element read strictly, whose content is known to lie within end; one that may still
    // be arriving is entered instead.
    void Skip(const SKF_TLV& t) { pos += t.HeaderLength + t.Length; }
    void Enter(const SKF_TLV& t) { pos += t.HeaderLength; }
};

// Replaces the text with two digits per byte. Leading zero bytes stay: 00 A1 becomes "00A1".
void HexUpper(const uint8_t* p, uint32_t n, IQorStringT& out) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string text;
    text.reserve(static_cast<size_t>(n) * 2);
    for (uint32_t i = 0; i < n; ++i) {
        text += digits[p[i] >> 4];
        text += digits[p[i] & 0x0F];
    }
    out.Clear();
    out.Append(text.c_str());
}

// The last width bytes of a value, zero-filled in front when it is shorter.
bool TakeLast(uint8_t* field, uint32_t width, const uint8_t* value, uint32_t length) {
    // An INTEGER may carry a leading 00 or have lost its leading zeros. For a width of 32, a value
    // of 33 bytes loses its first byte and one of 31 gets a zero byte in front. An empty value is
    // refused and leaves the field untouched.
    if (length == 0) return false;
    memset(field, 0, width);
    const uint32_t n = std::min(length, width);
    memcpy(field + width - n, value + length - n, n);
    return true;
}

// Decides whether a recipient's key is taken as an SM2 ciphertext: Parse then strips its SEQUENCE
// header, and ToEccCipherBlob agrees to convert it. Both have to use the same test, or the
// converter would meet a header it does not expect.
bool IsSm2KeyEncryption(const CQorStringT& alg) {
    return alg == u"1.2.840.10045.2.1" || alg == u"1.2.156.10197.1.301.3";
}

// iv tells Parse whether the algorithm must be followed by an OCTET STRING; type is the number
// LookupSymmAlg hands to its caller.
struct SymmAlg {
    const char16_t* oid;
    bool iv;
    uint32_t type;
};

// A row's position is the index LookupSymmAlg returns, so inserting or moving rows changes what
// callers get. Row 0 is refused on a match, which leaves 1 to 22 as valid indexes.
const SymmAlg kSymmAlgs[23] = {
    {u"", false, 0},
    {u"1.2.840.113549.3.2", true, 28},
    {u"1.2.840.113549.3.4", false, 28},
    {u"1.2.840.113549.3.7", true, 28},
    {u"1.2.840.113549.3.9", true, 28},
    {u"1.2.156.10197.1.102", false, 43},
    {u"1.2.156.10197.1.102.1", true, 28},
    {u"1.2.156.10197.1.102.2", true, 29},
    {u"1.2.156.10197.1.102.3", true, 30},
    {u"1.2.156.10197.1.102.4", true, 31},
    {u"1.2.156.10197.1.102.5", true, 32},
    {u"1.2.156.10197.1.103", true, 28},
    {u"1.2.156.10197.1.103.1", true, 23},
    {u"1.2.156.10197.1.103.2", true, 24},
    {u"1.2.156.10197.1.103.3", true, 25},
    {u"1.2.156.10197.1.103.4", true, 26},
    {u"1.2.156.10197.1.103.5", true, 27},
    {u"1.2.156.10197.1.104", false, 44},
    {u"1.2.156.10197.1.104.1", false, 33},
    {u"1.2.156.10197.1.104.2", true, 34},
    {u"1.2.156.10197.1.104.3", true, 35},
    {u"1.2.156.10197.1.104.4", true, 36},
    {u"1.2.156.10197.1.104.5", true, 37},
};

}  // namespace

// ---- DER elements and object identifiers ---------------------------------------------------------

uint32_t ReadTLV(const uint8_t* input, uint32_t available, uint32_t* headerLength, SKF_TLV* tlv, bool strict) {
    // This check comes before the null check, so a null input with fewer than two bytes asks for
    // more instead of being bad input.
    if (available < 2) return SKFENV_MORE_DATA;
    if (!input) return SKFENV_BAD_INPUT;
    if (!Admitted(input[0])) return SKFENV_BAD_INPUT;
    SKF_TLV t;
    t.Tag = input[0];
    if (input[1] < 0x80) {
        t.Length = input[1];
        t.HeaderLength = 2;
    } else {
        const uint32_t n = input[1] & 0x7F;
        if (n == 0) return SKFENV_BAD_STRUCTURE;  // indefinite length: not DER
        if (n > 4 || available < n + 2) return SKFENV_MORE_DATA;
        uint32_t length = 0;
        // Highest byte first: 82 01 2C gives a length of 300 behind a header of four bytes.
        for (uint32_t i = 0; i < n; ++i) length = (length << 8) | input[2 + i];
        t.Length = length;
        t.HeaderLength = n + 2;
    }
    // A strict read wants the whole content present. Without strict the header is enough, which
    // lets Parse step into a container whose content is still arriving. The subtraction cannot
    // wrap, because the header bytes were checked above.
    if (strict && static_cast<uint64_t>(t.Length) > static_cast<uint64_t>(available) - t.HeaderLength)
        return SKFENV_MORE_DATA;
    // Both outputs are optional and are written only on success.
    if (headerLength) *headerLength = t.HeaderLength;
    if (tlv) *tlv = t;
    return 0;
}

// The first byte holds two components as 40 times the first plus the second; after it, each byte
// adds seven bits and a clear top bit ends a component. 2A 81 1C reads as 1.2.156: 42 is 40 + 2,
// and 1 * 128 + 28 is 156.
uint32_t OidBytesToText(const uint8_t* content, uint32_t length, IQorStringT& text) {
    if (!content || length == 0) return SKFENV_BAD_STRUCTURE;
    std::string out = std::to_string(content[0] / 40) + "." + std::to_string(content[0] % 40);
    uint64_t value = 0;
    int groups = 0;
    for (uint32_t i = 1; i < length; ++i) {
        if (++groups > 9) return SKFENV_BAD_STRUCTURE;  // beyond 63 bits
        value = (value << 7) | (content[i] & 0x7F);
        if (content[i] & 0x80) continue;
        out += "." + std::to_string(value);
        value = 0;
        groups = 0;
    }
    if (groups) return SKFENV_BAD_STRUCTURE;  // the last component is cut off
    // The caller's text is replaced only after the whole identifier has been decoded.
    text.Clear();
    text.Append(std::u16string(out.begin(), out.end()).c_str());
    return 0;
}

// Encodes dotted decimal text as a complete OBJECT IDENTIFIER element. The sink is emptied first,
// so refused text leaves no earlier content behind.
bool OidTextToDer(const char16_t* text, IBuffer& sink) {
    sink.Free();
    if (!text) return false;
    std::vector<uint64_t> parts;
    uint64_t value = 0;
    bool digit = false;
    for (const char16_t* p = text;; ++p) {
        if (*p >= u'0' && *p <= u'9') {
            // Leaves room for the multiplication by ten and for any digit, so the value cannot
            // wrap.
            if (value > (UINT64_MAX - 9) / 10) return false;
            value = value * 10 + static_cast<uint64_t>(*p - u'0');
            digit = true;
        } else if (*p == u'.' || *p == 0) {
            // A dot or the end must follow a digit, which refuses empty text, "1..2" and a
            // trailing dot.
            if (!digit) return false;
            parts.push_back(value);
            value = 0;
            digit = false;
            if (*p == 0) break;
        } else {
            return false;
        }
    }
    // The first two components share one number, so the second must stay below 40 under 0 and 1 to
    // be told apart again. The last bound keeps 2 * 40 plus the second component from wrapping.
    if (parts.size() < 2 || parts[0] > 2 || (parts[0] < 2 && parts[1] >= 40) || parts[1] > UINT64_MAX - 80)
        return false;
    std::vector<uint8_t> content;
    // Splits a number into groups of seven bits, lowest first, then writes them in reverse with
    // the top bit set on all but the last: 156 becomes 81 1C. Ten groups hold any 64-bit value,
    // and the do loop gives zero its one byte.
    auto base128 = [&](uint64_t v) {
        uint8_t groups[10];
        int n = 0;
        do {
            groups[n++] = static_cast<uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v);
        while (n > 1) content.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
        content.push_back(groups[0]);
    };
    base128(parts[0] * 40 + parts[1]);
    for (size_t i = 2; i < parts.size(); ++i) base128(parts[i]);
    std::vector<uint8_t> der = {0x06};
    PutLength(der, static_cast<uint32_t>(content.size()));
    der.insert(der.end(), content.begin(), content.end());
    return sink.Append(der.data(), static_cast<uint32_t>(der.size())) != nullptr;
}

// Writes tag, shortest length and content into the sink. The sink is released before the content
// is read, so the content must not lie inside it. Null content is accepted only with length 0.
uint32_t WriteTLV(uint8_t tag, const uint8_t* content, uint32_t length, IBuffer& sink) {
    sink.Free();
    if (!content && length) return SKFENV_BAD_INPUT;
    std::vector<uint8_t> header = {tag};
    PutLength(header, length);
    // The sum of header and content has to fit the 32-bit size given to Alloc.
    if (length > UINT32_MAX - header.size()) return SKFENV_BAD_INPUT;
    if (!sink.Alloc(static_cast<uint32_t>(header.size()) + length)) return SKFENV_BAD_INPUT;
    memcpy(sink.GetData(), header.data(), header.size());
    if (length) memcpy(sink.GetData() + header.size(), content, length);
    return 0;
}

// Builds SEQUENCE { identifier, [0] { body } } from the inside out, since each length must be
// known before its header can be written. A body of 10 bytes gives 12 for the [0] element, 12 for
// the identifier and 26 in all. The body must not lie in out, which is released first.
uint32_t WrapContentInfo(const uint8_t* body, uint32_t length, CSmartBuffer& out) {
    out.Free();
    if (!body) return SKFENV_NO_BODY;
    CSmartBuffer explicit0, oid, inner;
    if (!OidTextToDer(u"1.2.156.10197.6.1.4.2.3", oid)) return SKFENV_BAD_STRUCTURE;
    if (uint32_t rv = WriteTLV(0xA0, body, length, explicit0); rv != 0) return rv;
    const uint32_t oidSize = oid.GetSize(), explicitSize = explicit0.GetSize();
    if (explicitSize > UINT32_MAX - oidSize) return SKFENV_BAD_INPUT;
    if (!inner.Alloc(oidSize + explicitSize)) return SKFENV_BAD_INPUT;
    memcpy(inner.GetData(), oid.GetData(), oidSize);
    memcpy(inner.GetData() + oidSize, explicit0.GetData(), explicitSize);
    return WriteTLV(0x30, inner.GetData(), inner.GetSize(), out);
}

// ---- Wide texts and recipients -------------------------------------------------------------------

CQorStringT::CQorStringT() : m_pText(kEmpty) { Clear(); }

CQorStringT::CQorStringT(const char16_t* text) : CQorStringT() { Append(text); }

// Copies the characters into a buffer of its own; the two texts share no storage.
CQorStringT::CQorStringT(const CQorStringT& other) : CQorStringT() { Append(other.GetString()); }

CQorStringT& CQorStringT::operator=(const CQorStringT& other) {
    if (this != &other) {
        const std::u16string copy = other.GetString();
        Clear();
        Append(copy.c_str());
    }
    return *this;
}

// Counts 16-bit units up to the terminator, not bytes.
uint32_t CQorStringT::GetLength() const {
    return static_cast<uint32_t>(std::char_traits<char16_t>::length(m_pText));
}

// Returns the new length. Null or empty text changes nothing; if the buffer cannot grow, the text
// reads as empty and the result is 0.
uint32_t CQorStringT::Append(const char16_t* text) {
    const uint32_t have = GetLength();
    const uint32_t add = text ? static_cast<uint32_t>(std::char_traits<char16_t>::length(text)) : 0;
    if (add == 0) return have;
    // The size is in bytes, two per character, with room for the terminator. Realloc must keep the
    // old characters, because only the added ones are written below.
    if (!m_Buffer.Realloc((have + add + 1) * 2)) {
        m_pText = kEmpty;
        return 0;
    }
    char16_t* chars = reinterpret_cast<char16_t*>(m_Buffer.GetData());
    memcpy(chars + have, text, add * sizeof(char16_t));
    chars[have + add] = 0;
    m_pText = chars;
    return have + add;
}

// No terminator is written here, so the empty text depends on Alloc handing out zeroed bytes.
void CQorStringT::Clear() {
    m_pText = m_Buffer.Alloc(2) ? reinterpret_cast<const char16_t*>(m_Buffer.GetData()) : kEmpty;
}

bool CQorStringT::Equals(const IQorStringT& other, bool ignoreCase) const {
    const char16_t* a = m_pText;
    const char16_t* b = other.GetString();
    for (;; ++a, ++b) {
        // When one text is shorter, its terminator differs from the other's character and the walk
        // stops there, so neither text is read past its end.
        if ((ignoreCase ? Fold(*a) : *a) != (ignoreCase ? Fold(*b) : *b)) return false;
        if (*a == 0) return true;
    }
}

// Goes through a temporary text, so null compares like an empty text.
bool CQorStringT::operator==(const char16_t* text) const { return Equals(CQorStringT(text), false); }

tag_QOR_EVP_RECIPIENT_INFO::tag_QOR_EVP_RECIPIENT_INFO(const tag_QOR_EVP_RECIPIENT_INFO& other)
    : SerialNumber(other.SerialNumber), KeyEncAlg(other.KeyEncAlg) {
    // The cast is for reading only: the key bytes are copied and the other recipient stays as it
    // is.
    auto& key = const_cast<CSmartBuffer&>(other.EncryptedKey);
    EncryptedKey.Assign(key.GetData(), key.GetSize());
}

tag_QOR_EVP_RECIPIENT_INFO& tag_QOR_EVP_RECIPIENT_INFO::operator=(const tag_QOR_EVP_RECIPIENT_INFO& other) {
    if (this != &other) {
        SerialNumber = other.SerialNumber;
        KeyEncAlg = other.KeyEncAlg;
        auto& key = const_cast<CSmartBuffer&>(other.EncryptedKey);
        EncryptedKey.Assign(key.GetData(), key.GetSize());
    }
    return *this;
}

// Serial number and algorithm are compared without regard to case, the key byte for byte. The test
// for n keeps memcmp away from the pointers of empty buffers.
bool tag_QOR_EVP_RECIPIENT_INFO::Matches(const tag_QOR_EVP_RECIPIENT_INFO& other) const {
    auto& mine = const_cast<CSmartBuffer&>(EncryptedKey);
    auto& theirs = const_cast<CSmartBuffer&>(other.EncryptedKey);
    const uint32_t n = mine.GetSize();
    return SerialNumber.Equals(other.SerialNumber, true) && KeyEncAlg.Equals(other.KeyEncAlg, true) &&
           n == theirs.GetSize() && (n == 0 || memcmp(mine.GetData(), theirs.GetData(), n) == 0);
}

// ---- The enveloped-data decoder ----------------------------------------------------------------------

uint32_t SKFEnvelopeDecoder::Feed(const uint8_t* data, uint32_t length, uint32_t* consumed, uint32_t* needed) {
    if (!consumed || !needed) return SKFENV_BAD_INPUT;
    // m_CallCount is also the state: 0 not started, 1 waiting for the first ten bytes, 2 or more
    // collecting the rest. The opening call must pass null data and merely learns that ten bytes
    // are wanted.
    if (m_CallCount == 0) {
        if (data) return SKFENV_BAD_INPUT;
        m_CallCount = 1;
        *consumed = 0;
        *needed = 10;
        return 0;
    }
    if (!data) return SKFENV_BAD_INPUT;
    if (m_CallCount == 1) {
        if (length != 10) {  // waits for the 10 bytes that tell the total length
            *consumed = 0;
            *needed = 10;
            return 0;
        }
        SKF_TLV t;
        // Ten bytes are enough for the longest accepted header, six bytes. The read is not strict
        // because the content is still to come.
        if (ReadTLV(data, 10, nullptr, &t, false) != 0 || t.Tag != 0x30) return SKFENV_BAD_STRUCTURE;
        // 30 82 01 2C announces 4 + 300 = 304 bytes in all, so 294 are asked for after the first
        // ten.
        m_TotalLength = static_cast<uint64_t>(t.HeaderLength) + t.Length;
        // The ten bytes already taken belong to the structure, and the upper bound lets later
        // positions fit in 32 bits.
        if (m_TotalLength < 10 || m_TotalLength > UINT32_MAX) return SKFENV_BAD_STRUCTURE;
        if (!m_Input.Assign(data, 10)) return SKFENV_BAD_INPUT;
        m_CallCount = 2;
        *consumed = 10;
        *needed = static_cast<uint32_t>(m_TotalLength - 10);
        return 0;
    }
    // Further calls change nothing once the header has been read; *consumed and *needed keep the
    // caller's values.
    if (m_bHeaderComplete) return 0;
    ++m_CallCount;
    const uint32_t stored = m_Input.GetSize();
    // Checked before appending, so a block that goes past the announced end leaves the stored
    // input as it was.
    if (static_cast<uint64_t>(stored) + length > m_TotalLength) return SKFENV_BAD_INPUT;
    if (length && !m_Input.Append(data, length)) return SKFENV_BAD_INPUT;

    uint32_t contentStart = 0;
    // The whole stored input is parsed again each time, so no half-read element has to be
    // remembered between calls. *consumed accordingly counts from the start of the input, not from
    // this block.
    const uint32_t rv = Parse(&contentStart);
    const uint32_t have = m_Input.GetSize();
    if (rv == SKFENV_MORE_DATA) {
        m_Pos = 0;
        const uint64_t rest = m_TotalLength - have;
        // The structure announces no more bytes than it needs: nothing left to ask for is a fault.
        if (rest == 0) return SKFENV_BAD_STRUCTURE;
        *consumed = have;
        *needed = static_cast<uint32_t>(std::min<uint64_t>(256, rest));
        return 0;
    }
    if (rv != 0) return rv;
    m_bHeaderComplete = 1;
    m_ContentStart = contentStart;
    *consumed = contentStart;
    // What is still wanted is the encrypted content not yet stored, at most 256 bytes at a time.
    // With the content starting at 300, 96 bytes long and 310 bytes stored, the end is 396 and 86
    // are needed.
    const uint64_t end = static_cast<uint64_t>(contentStart) + m_ContentLength;
    *needed = end > have ? static_cast<uint32_t>(std::min<uint64_t>(256, end - have)) : 0;
    return 0;
}

uint32_t SKFEnvelopeDecoder::Parse(uint32_t* contentStart) {
    // Each run starts over, so recipients found by an earlier run would otherwise be listed twice.
    m_Recipients.RemoveAll();
    m_Pos = 0;
    const uint32_t size = m_Input.GetSize();
    if (size < 20) return SKFENV_MORE_DATA;
    // Not complete: at this level a missing byte means that the caller should supply more.
    Cursor c{m_Input.GetData(), 0, size, false};
    SKF_TLV t;
    uint32_t rv;
    // Called after each finished part to record how far the parse has come; Feed sets the position
    // back to 0 when more input is needed.
    auto sync = [&] { m_Pos = c.pos; };

    // ContentInfo { OBJECT IDENTIFIER, [0] { SEQUENCE { INTEGER version, ...
    if ((rv = c.Next(0x30, false, t)) != 0) return rv;
    // The outer containers span the rest of the input, so only their headers are required and
    // passed over. Waiting for their whole content would hold up the header until all encrypted
    // data had arrived.
    c.Enter(t);
    if ((rv = c.Next(0x06, true, t)) != 0) return rv;
    if ((rv = OidBytesToText(c.Content(t), t.Length, m_OuterContentType)) != 0) return rv;
    c.Skip(t);
    if ((rv = c.Next(0xA0, false, t)) != 0) return rv;
    c.Enter(t);
    if ((rv = c.Next(0x30, false, t)) != 0) return rv;
    c.Enter(t);
    if ((rv = c.Next(0x02, true, t)) != 0) return rv;
    c.Skip(t);
    sync();

    // The recipients: the whole SET before any of it is read.
    if ((rv = c.Next(0x31, true, t)) != 0) return rv;
    // The strict read proved the whole SET to be present, so from here inward a shortage is a
    // structure error. The inner cursor is made before Skip, because it is computed from the
    // position Skip changes; the nested cursors below follow the same order.
    Cursor set{c.data, c.pos + t.HeaderLength, c.pos + t.HeaderLength + t.Length, true};
    c.Skip(t);
    while (set.pos < set.end) {
        SKF_TLV e;
        if ((rv = set.Next(0x30, true, e)) != 0) return rv;
        Cursor r{set.data, set.pos + e.HeaderLength, set.pos + e.HeaderLength + e.Length, true};
        set.Skip(e);
        tag_QOR_EVP_RECIPIENT_INFO info;
        if ((rv = r.Next(0x02, true, e)) != 0) return rv;  // version
        r.Skip(e);
        if ((rv = r.Next(0x30, true, e)) != 0) return rv;  // issuer and serial number
        Cursor ias{r.data, r.pos + e.HeaderLength, r.pos + e.HeaderLength + e.Length, true};
        r.Skip(e);
        if ((rv = ias.Next(0x30, true, e)) != 0) return rv;
        // The issuer's name is stepped over; the recipient is identified by the serial number
        // alone.
        ias.Skip(e);
        if ((rv = ias.Next(0x02, true, e)) != 0) return rv;
        HexUpper(ias.Content(e), e.Length, info.SerialNumber);
        if ((rv = r.Next(0x30, true, e)) != 0) return rv;  // key-encryption algorithm
        Cursor alg{r.data, r.pos + e.HeaderLength, r.pos + e.HeaderLength + e.Length, true};
        r.Skip(e);
        if ((rv = alg.Next(0x06, true, e)) != 0) return rv;
        if ((rv = OidBytesToText(alg.Content(e), e.Length, info.KeyEncAlg)) != 0) return rv;
        if ((rv = r.Next(0x04, true, e)) != 0) return rv;  // encrypted key
        const uint8_t* key = r.Content(e);
        uint32_t keyLength = e.Length;
        if (IsSm2KeyEncryption(info.KeyEncAlg)) {
            // The SM2 ciphertext's SEQUENCE header is left out: the bytes start at its x.
            SKF_TLV s;
            // Stripping the header makes the stored key begin with the INTEGER x, where
            // ToEccCipherBlob starts reading. With the header 30 78, a content of 122 bytes is
            // stored as 120.
            Cursor inner{key, 0, keyLength, true};
            if ((rv = inner.Next(0x30, false, s)) != 0) return rv;
            key += s.HeaderLength;
            keyLength -= s.HeaderLength;
        }
        // An empty key is not passed to Assign, so it is not mistaken for a failed allocation.
        if (keyLength && !info.EncryptedKey.Assign(key, keyLength)) return SKFENV_BAD_INPUT;
        m_Recipients.Add(info);
    }
    sync();

    // A SET holding at least one SEQUENCE, skipped whole.
    if ((rv = c.Next(0x31, false, t)) != 0) return rv;
    // Computed in 64 bits, because this SET was read without strict and its announced length may
    // lie far beyond the stored bytes.
    const uint64_t setEnd = static_cast<uint64_t>(c.pos) + t.HeaderLength + t.Length;
    if (t.Length == 0) return SKFENV_BAD_STRUCTURE;
    {
        // The window ends at the SET's end or at the stored bytes, whichever comes first, and
        // counts as complete only when the SET is all there. A first SEQUENCE that is cut off
        // therefore asks for more while the SET is arriving and is an error afterwards.
        Cursor first{c.data, c.pos + t.HeaderLength, static_cast<uint32_t>(std::min<uint64_t>(setEnd, size)),
                     setEnd <= size};
        SKF_TLV s;
        if ((rv = first.Next(0x30, true, s)) != 0) return rv;
    }
    if (setEnd > size) return SKFENV_MORE_DATA;
    c.pos = static_cast<uint32_t>(setEnd);
    sync();

    // EncryptedContentInfo { OBJECT IDENTIFIER, AlgorithmIdentifier, [0] encrypted content }.
    if ((rv = c.Next(0x30, false, t)) != 0) return rv;
    c.Enter(t);
    if ((rv = c.Next(0x06, true, t)) != 0) return rv;
    if ((rv = OidBytesToText(c.Content(t), t.Length, m_EncryptedContent.ContentType)) != 0) return rv;
    c.Skip(t);
    if ((rv = c.Next(0x30, true, t)) != 0) return rv;
    {
        // The algorithm element was read strictly, so its identifier and parameter must fit inside
        // it.
        Cursor alg{c.data, c.pos + t.HeaderLength, c.pos + t.HeaderLength + t.Length, true};
        SKF_TLV a;
        if ((rv = alg.Next(0x06, true, a)) != 0) return rv;
        if ((rv = OidBytesToText(alg.Content(a), a.Length, m_EncryptedContent.ContentEncAlg)) != 0) return rv;
        alg.Skip(a);
        uint32_t index = 0, type = 0;
        bool iv = false;
        // An algorithm outside the table ends the parse here, since it would be unknown whether an
        // IV has to follow.
        if ((rv = LookupSymmAlg(m_EncryptedContent.ContentEncAlg.GetString(), &index, &type, &iv)) != 0) return rv;
        if (iv) {
            if ((rv = alg.Next(0x04, true, a)) != 0) return rv;
            // Assign giving nothing counts as a failure only if there were bytes to copy.
            if (!m_EncryptedContent.IV.Assign(alg.Content(a), a.Length) && a.Length) return SKFENV_BAD_INPUT;
        } else if (alg.pos < alg.end) {
            if ((rv = alg.Next(0x05, true, a)) != 0) return rv;
        }
    }
    c.Skip(t);
    sync();
    if (c.pos > size) return SKFENV_MORE_DATA;
    // Only the header of the encrypted content is needed. Its bytes may still be outstanding, and
    // Feed works out how many to ask for.
    rv = ReadTLV(c.data + c.pos, size - c.pos, nullptr, &t, false);
    if (rv != 0) return rv;
    if (t.Tag != 0x80 && t.Tag != 0xA0) return SKFENV_BAD_STRUCTURE;
    m_EncryptedContentLength = t.Length;
    m_ContentLength = t.Length;
    *contentStart = c.pos + t.HeaderLength;
    // The position now rests on the first byte of the encrypted content.
    m_Pos = *contentStart;
    return 0;
}

// Looks for an exact match in the table. Outputs may be null and stay untouched on refusal.
// "1.2.156.10197.1.104.2" gives index 19, type 34 and an expected IV.
uint32_t SKFEnvelopeDecoder::LookupSymmAlg(const char16_t* algorithm, uint32_t* index, uint32_t* typeValue,
                                           bool* ivExpected) {
    const CQorStringT text(algorithm);
    for (uint32_t i = 0; i < sizeof kSymmAlgs / sizeof kSymmAlgs[0]; ++i) {
        if (!(text == kSymmAlgs[i].oid)) continue;
        if (i == 0) return SKFENV_BAD_STRUCTURE;
        if (index) *index = i;
        if (typeValue) *typeValue = kSymmAlgs[i].type;
        if (ivExpected) *ivExpected = kSymmAlgs[i].iv;
        return 0;
    }
    return SKFENV_BAD_STRUCTURE;
}

// The same lookup for the algorithm that the last parse stored.
uint32_t SKFEnvelopeDecoder::LookupSymmAlg(uint32_t* index, uint32_t* typeValue) const {
    return LookupSymmAlg(m_EncryptedContent.ContentEncAlg.GetString(), index, typeValue, nullptr);
}

uint32_t SKFEnvelopeDecoder::ToEccCipherBlob(const tag_QOR_EVP_RECIPIENT_INFO& recipient, IBuffer& out) {
    // A recipient with another key algorithm is passed over: the result is 0 and out is not
    // changed, so success alone does not mean that a blob was written.
    if (!IsSm2KeyEncryption(recipient.KeyEncAlg)) return 0;
    auto& key = const_cast<CSmartBuffer&>(recipient.EncryptedKey);
    // X (64) | Y (64) | HASH (32) | CipherLen (4, little-endian) | Cipher (16)
    uint8_t blob[180] = {};
    // Starts directly at x, because Parse has removed the SEQUENCE header in front of it.
    Cursor c{key.GetData(), 0, key.GetSize(), false};
    SKF_TLV t;
    uint32_t rv;
    // The coordinates are numbers and are aligned to the right of their field; hash and cipher are
    // byte strings and start at the left.
    const struct {
        uint8_t tag;
        uint32_t offset, room;
        bool right;
    } fields[] = {{0x02, 0, 64, true}, {0x02, 64, 64, true}, {0x04, 128, 32, false}, {0x04, 164, 16, false}};
    for (const auto& f : fields) {
        if ((rv = c.Next(f.tag, true, t)) != 0) return rv;
        if (t.Length > f.room) return SKFENV_BAD_STRUCTURE;
        // A 32-byte x fills bytes 32 to 63 of its field. One of 33 bytes starts at 31, where its
        // leading 00 merges with the zero filling.
        memcpy(blob + f.offset + (f.right ? f.room - t.Length : 0), c.Content(t), t.Length);
        // Offset 164 marks the cipher, whose real length goes in front of it: 16 is stored as 10
        // 00 00 00.
        if (f.offset == 164) {
            const uint32_t n = t.Length;
            blob[160] = static_cast<uint8_t>(n);
            blob[161] = static_cast<uint8_t>(n >> 8);
            blob[162] = static_cast<uint8_t>(n >> 16);
            blob[163] = static_cast<uint8_t>(n >> 24);
        }
        c.Skip(t);
    }
    // All four elements have to use up the key exactly; bytes left over are refused.
    if (c.pos != c.end) return SKFENV_BAD_STRUCTURE;
    return out.Append(blob, sizeof blob) ? 0 : SKFENV_BAD_INPUT;
}

// ---- The fixed forms -----------------------------------------------------------------------------

uint32_t ReadSm2CipherDer(const uint8_t* der, uint32_t length, uint8_t out[kSm2CipherBytes]) {
    if (!der || !out) return SKFENV_BAD_INPUT;
    SKF_TLV t;
    // A cut-off outer element is reported as needing more data. Inside it the cursor is complete,
    // so the same shortage becomes a structure error.
    uint32_t rv = ReadTLV(der, length, nullptr, &t, true);
    if (rv != 0) return rv;
    if (t.Tag != 0x30) return SKFENV_BAD_STRUCTURE;
    Cursor c{der, t.HeaderLength, t.HeaderLength + t.Length, true};
    // Collected locally, so out is written only when all four fields were good.
    uint8_t value[kSm2CipherBytes];
    const struct {
        uint8_t tag;
        uint32_t offset, width;
    } fields[] = {{0x02, 0, 32}, {0x02, 32, 32}, {0x04, 64, 32}, {0x04, 96, 16}};
    for (const auto& f : fields) {
        if ((rv = c.Next(f.tag, true, t)) != 0) return rv;
        // The cipher is the wrapped key itself: shorter than 16 bytes it cannot be one.
        if ((f.width == 16 && t.Length < 16) || !TakeLast(value + f.offset, f.width, c.Content(t), t.Length))
            return SKFENV_BAD_STRUCTURE;
        c.Skip(t);
    }
    memcpy(out, value, sizeof value);
    return 0;
}

// Reads an enveloped key by position: a fixed offset for the algorithm, then a chain of one-byte
// lengths, with the tag bytes between them stepped over. The results are gathered in local
// buffers, and the outputs are written only when everything has been found.
uint32_t ParseEnvelopedKeyFixed(const uint8_t* input, uint32_t inputLength, uint8_t cipher[kSm2CipherBytes],
                                uint32_t* cipherLength, uint8_t keyPair[kFixedKeyPairBytes], uint32_t* keyPairLength,
                                uint32_t* algorithm) {
    if (!input || !cipher || !cipherLength || !keyPair || !keyPairLength || !algorithm) return SKFENV_BAD_INPUT;
    // Makes the algorithm bytes up to offset 14 and the first length byte at offset 20 readable.
    if (inputLength < 21) return SKFENV_MORE_DATA;
    static const uint8_t kPrefix[6] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01};
    // Stays in force when the prefix does not match or another byte follows it; 0x68 behind the
    // prefix selects 0x401 and 0x67 selects 0x201.
    uint32_t alg = 0x101;
    if (memcmp(input + 8, kPrefix, sizeof kPrefix) == 0) {
        if (input[14] == 0x68) alg = 0x401;
        else if (input[14] == 0x67) alg = 0x201;
    }

    // x, y, hash and cipher, each a one-byte length (at lengthAt) followed by its content; the
    // next length byte follows the next tag byte.
    uint8_t c[kSm2CipherBytes];
    uint32_t lengthAt = 20;
    const struct {
        uint32_t offset, width;
    } fields[] = {{0, 32}, {32, 32}, {64, 32}, {96, 16}};
    for (const auto& f : fields) {
        if (lengthAt >= inputLength) return SKFENV_MORE_DATA;
        const uint32_t n = input[lengthAt];
        // Only one-byte lengths can be followed here; a longer form would shift every later
        // position.
        if (n >= 0x80) return SKFENV_BAD_STRUCTURE;
        if (lengthAt + 1 + n > inputLength) return SKFENV_MORE_DATA;
        if ((f.width == 16 && n < 16) || !TakeLast(c + f.offset, f.width, input + lengthAt + 1, n))
            return SKFENV_BAD_STRUCTURE;
        // Passes the length byte, the content and the next tag. A 32-byte x with its length at 20
        // ends at 52, the next tag is at 53 and the next length at 54.
        lengthAt += 1 + n + 1;
    }

    // The public key: 00 04 X Y behind a length of 0x42, else X four and Y 37 bytes after it.
    uint8_t pair[kFixedKeyPairBytes];
    if (lengthAt >= inputLength) return SKFENV_MORE_DATA;
    uint32_t n = input[lengthAt];
    if (n >= 0x80) return SKFENV_BAD_STRUCTURE;
    if (n == 0x42) {
        if (lengthAt + 3 + 64 > inputLength) return SKFENV_MORE_DATA;
        memcpy(pair, input + lengthAt + 3, 64);
    } else {
        // Y begins 37 bytes after the length byte and is 32 long, so its last byte is at 37 + 31 =
        // 68; a shorter element could not contain it.
        if (n < 68) return SKFENV_BAD_STRUCTURE;
        if (lengthAt + 37 + 32 > inputLength) return SKFENV_MORE_DATA;
        memcpy(pair, input + lengthAt + 4, 32);
        memcpy(pair + 32, input + lengthAt + 37, 32);
    }
    lengthAt += 1 + n + 1;

    // The encrypted private key: 64 bytes behind a length of 0x40, else behind the unused-bits byte.
    if (lengthAt >= inputLength) return SKFENV_MORE_DATA;
    n = input[lengthAt];
    // A length of 0x40 means the 64 key bytes follow at once. Otherwise one byte comes before
    // them, so the length must be at least 65.
    const uint32_t from = n == 0x40 ? lengthAt + 1 : lengthAt + 2;
    if (n != 0x40 && (n < 65 || n >= 0x80)) return SKFENV_BAD_STRUCTURE;
    if (from + 64 > inputLength) return SKFENV_MORE_DATA;
    // The private key goes behind X and Y, which fill the first 64 bytes of the pair.
    memcpy(pair + 64, input + from, 64);

    // Past this point nothing can fail, so the caller gets all outputs together or none.
    memcpy(cipher, c, sizeof c);
    *cipherLength = kSm2CipherBytes;
    memcpy(keyPair, pair, sizeof pair);
    *keyPairLength = kFixedKeyPairBytes;
    *algorithm = alg;
    return 0;
}
