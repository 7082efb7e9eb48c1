// EFile: wraps a file for signers and recipients into an "ENCFILE" BSON container of version
// "20000" and opens such containers again. Key operations are the page's KeyStore objects', called
// by name; this object does the container, the SM4-CBC content encryption, the signers' time
// stamps and the bookkeeping of both lists.
//
// Signer and recipient entries are BSON documents stored with the array type, under the keys
// "0", "1", ... of their list; the lists are kept here as the entries' bytes in order and written
// into the container by ComposeEFile.
//
// Files are large and travel as Base64 in BSTRs of 8/3 their size, so the object never holds a
// file whole. A file it opens is copied in pieces into a spool file of its own (later changes of
// the original are not seen); the ciphertext goes into another. The container is kept as its
// elements: the small ones in memory, a large binary value as a range of the bytes opened or of a
// spool. Encryption, decryption, Base64 and the container's bytes pass in pieces, the container's
// length computed from its elements first; a text the page receives or the key store is handed is
// written straight into its BSTR. A KeyStore of this library is handed no text: the data is hashed
// here in pieces and the store signs or checks the digest (KeyStorePieces.h); the ciphertext is
// hashed for the key store set beforehand while it is being enciphered.
#include <windows.h>
#include <shlobj.h>
#include <wininet.h>

#include <bson/bson.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Base64Text.h"
#include "FileBytes.h"
#include "FileStream.h"
#include "KeyCtlTypeLib.h"
#include "KeyStoreHelpers.h"
#include "KeyStorePieces.h"
#include "ModuleSettings.h"
#include "SealTimeStamp.h"

namespace keyctl {

namespace {

// Status values.
constexpr LONG kNotVerified = -1;
constexpr LONG kStreamEmpty = -1;
constexpr LONG kFileNotOpened = 0x40000001;
constexpr LONG kNotBson = 0x40000002;
constexpr LONG kNoSignature = 0x40000003;
constexpr LONG kNoContainerToSave = 0x40000004;
constexpr LONG kEntryWithoutSignature = 0x40000007;
constexpr LONG kHoldsPlainContent = 0x40000009;
constexpr LONG kNotDecrypted = 0x4000000a;
constexpr LONG kHoldsContainer = 0x4000000b;
constexpr LONG kNotContainer = 0x4000000c;
constexpr LONG kNoRecipients = 0x4000000d;
constexpr LONG kNoContainerToVerify = 0x40000010;
constexpr LONG kNoKeyStore = 0x40000011;
// A KeyStore method that could not be called at all.
constexpr LONG kCallFailed = -1;

constexpr LONG kModeSource = 1;
constexpr LONG kVerifyBase64Data = 2;  // VerifyData's opt: the data is given as Base64

constexpr char kHeader[] = "ENCFILE";
constexpr char kVersion[] = "20000";
constexpr char kMark[] = "20170710";
constexpr char kBrowseTitle[] = "从下面选择文件或文件夹:";
constexpr char kAgent[] = "WinInet";
constexpr DWORD kPiece = 1024;

constexpr uint8_t kTypeBinary = 0x05;
constexpr uint8_t kTypeDocument = 0x03;
constexpr uint8_t kTypeArray = 0x04;
constexpr uint8_t kTypeInt32 = 0x10;
constexpr uint8_t kTypeBool = 0x08;

using Bytes = std::vector<unsigned char>;

uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void PutLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A run of bytes in memory or in a spool file; it holds what it reads from, except a view of
// memory another object keeps.
class Content {
public:
    Content() = default;
    static Content Of(std::shared_ptr<const Bytes> bytes) {
        Content c;
        c.data_ = bytes->data();
        c.length_ = bytes->size();
        c.keep_ = std::move(bytes);
        return c;
    }
    static Content Of(std::shared_ptr<const SpoolFile> spool) {
        Content c;
        c.spool_ = spool.get();
        c.length_ = spool->Size();
        c.keep_ = std::move(spool);
        return c;
    }
    static Content View(const unsigned char* data, size_t length) {
        Content c;
        c.data_ = data;
        c.length_ = length;
        return c;
    }
    Content Slice(uint64_t offset, uint64_t length) const {
        Content c = *this;
        c.offset_ += offset;
        c.length_ = length;
        return c;
    }
    uint64_t size() const { return length_; }
    bool empty() const { return length_ == 0; }

    bool Read(uint64_t at, void* out, size_t n) const {
        if (at > length_ || n > length_ - at) return false;
        if (spool_ != nullptr) return spool_->ReadAt(offset_ + at, out, n);
        if (n > 0) std::memcpy(out, data_ + offset_ + at, n);
        return true;
    }
    // Hands the bytes to sink(data, n) in pieces; false when a read fails or sink gives false.
    template <class Sink>
    bool Feed(Sink sink) const {
        const size_t piece = FilePieceSize();
        if (spool_ == nullptr) {
            for (uint64_t at = 0; at < length_; at += piece)
                if (!sink(data_ + offset_ + at, static_cast<size_t>(std::min<uint64_t>(piece, length_ - at))))
                    return false;
            return true;
        }
        Bytes buffer(static_cast<size_t>(std::min<uint64_t>(piece, length_)));
        for (uint64_t at = 0; at < length_; at += piece) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, length_ - at));
            if (!spool_->ReadAt(offset_ + at, buffer.data(), n) || !sink(buffer.data(), n)) return false;
        }
        return true;
    }

private:
    std::shared_ptr<const void> keep_;
    const unsigned char* data_ = nullptr;
    const SpoolFile* spool_ = nullptr;
    uint64_t offset_ = 0;
    uint64_t length_ = 0;
};

// Runs work(begin, end) over the ranges of [0, total) that a few threads take side by side (one
// range is this thread's), each range's bounds a multiple of unit and no range shorter than a
// piece; true when every range's work was. A thread that cannot be started leaves its range to
// this one.
template <class Work>
bool SideBySide(uint64_t total, uint64_t unit, Work work) {
    constexpr unsigned kMostThreads = 4;
    const uint64_t least = std::max<uint64_t>(FilePieceSize(), unit);
    const unsigned cores = std::max(1u, std::min(kMostThreads, std::thread::hardware_concurrency()));
    const uint64_t ranges = std::max<uint64_t>(1, std::min<uint64_t>(cores, total / least));
    const uint64_t span = (total / ranges + unit - 1) / unit * unit;
    if (ranges == 1 || span == 0) return work(0, total);
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (uint64_t r = 1; r < ranges; ++r) {
        const uint64_t begin = std::min(total, span * r), end = r + 1 == ranges ? total : std::min(total, span * (r + 1));
        if (begin >= end) break;
        try {
            threads.emplace_back([&ok, &work, begin, end] {
                if (!work(begin, end)) ok = false;
            });
        } catch (const std::system_error&) {
            if (!work(begin, end)) ok = false;
        }
    }
    if (!work(0, std::min(total, span))) ok = false;
    for (std::thread& t : threads) t.join();
    return ok;
}

// A BSTR of the Base64 of total bytes, which read(at, out, n) gives in any ranges; encoded side
// by side, each range into its own place of the text (ranges start at multiples of 3 bytes). Null
// when the text cannot be made or a read fails.
template <class Read>
BSTR Base64SideBySide(uint64_t total, Read read) {
    const uint64_t units = Base64Encoder<OLECHAR>::Length(static_cast<size_t>(total));
    if (total > INT32_MAX || units > 0x3FFFFFF0u) return nullptr;
    BSTR text = SysAllocStringLen(nullptr, static_cast<UINT>(units));
    if (text == nullptr) return nullptr;
    const bool ok = SideBySide(total, 3, [&](uint64_t begin, uint64_t end) {
        Base64Encoder<OLECHAR> encoder(text + begin / 3 * 4);
        Bytes piece(static_cast<size_t>(std::min<uint64_t>(FilePieceSize(), end - begin)));
        for (uint64_t at = begin; at < end;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), end - at));
            if (!read(at, piece.data(), n)) return false;
            encoder.Add(piece.data(), n);
            at += n;
        }
        encoder.Finish();
        return true;
    });
    if (!ok) {
        SysFreeString(text);
        return nullptr;
    }
    return text;
}

// The bytes of a page's Base64 text, as DecodeBase64Bstr gives them. A text of the alphabet alone
// (but for its "=" padding at the end) is decoded side by side, each range of whole groups into
// its own place; any other text as DecodeBase64Bstr decodes it.
Bytes DecodeBase64SideBySide(BSTR text) {
    const size_t length = SysStringLen(text);
    size_t body = length;
    while (body > 0 && length - body < 2 && text[body - 1] == u'=') --body;
    const bool plain = SideBySide(body, 4, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            if (text[i] > 0x7F || Base64Value(static_cast<unsigned char>(text[i])) < 0) return false;
        return true;
    });
    if (!plain) return DecodeBase64Bstr(text);
    Bytes out(length / 4 * 3 + 3);
    std::atomic<uint64_t> size{0};
    SideBySide(length, 4, [&](uint64_t begin, uint64_t end) {
        Base64Decoder decoder;
        const size_t n = decoder.Add(text + begin, static_cast<size_t>(end - begin), out.data() + begin / 4 * 3);
        if (end == length) size = begin / 4 * 3 + n;
        return true;
    });
    out.resize(static_cast<size_t>(size));
    return out;
}

// A BSTR of the Base64 of a content, null when it cannot be made or read.
BSTR Base64OfContent(const Content& content) {
    return Base64SideBySide(content.size(),
                            [&](uint64_t at, unsigned char* out, size_t n) { return content.Read(at, out, n); });
}

std::string Base64Of(const uint8_t* data, size_t length) {
    std::string text;
    EncodeBase64Text(data, static_cast<long>(length), text);
    return text;
}

// One element of a container: its value as BSON encodes it, or, for a large binary value, its
// length and subtype followed by the data as a content.
struct Element {
    std::string key;
    uint8_t type = 0;
    Bytes value;
    bool outside = false;
    Content data;

    uint64_t Size() const { return 1 + key.size() + 1 + value.size() + (outside ? data.size() : 0); }
};

// A container document as its top-level elements, in order.
class Container {
public:
    const Element* Find(const char* key) const {
        for (const Element& e : elements_)
            if (e.key == key) return &e;
        return nullptr;
    }
    bool Has(const char* key) const { return Find(key) != nullptr; }

    // The data of the first element of that name when it is binary; empty otherwise. The
    // deprecated subtype 2 carries its length again before the data, as libbson reads it.
    Content Binary(const char* key) const {
        const Element* e = Find(key);
        if (e == nullptr || e->type != kTypeBinary) return {};
        const Content data = e->outside ? e->data : Content::View(e->value.data() + 5, e->value.size() - 5);
        return e->value[4] == BSON_SUBTYPE_BINARY_DEPRECATED ? data.Slice(4, data.size() - 4) : data;
    }
    std::string BinaryBase64(const char* key) const {
        const Content c = Binary(key);
        Bytes bytes(static_cast<size_t>(c.size()));
        return c.Read(0, bytes.data(), bytes.size()) ? Base64Of(bytes.data(), bytes.size()) : std::string();
    }
    // The document of an array or document element.
    bool Nested(const char* key, bson_t* doc) const {
        const Element* e = Find(key);
        if (e == nullptr || (e->type != kTypeArray && e->type != kTypeDocument)) return false;
        if (!bson_init_static(doc, e->value.data(), e->value.size())) bson_init(doc);
        return true;
    }

    void AddBinary(const char* key, const unsigned char* data, size_t length) {
        Element e = Start(key, kTypeBinary);
        e.value.resize(5 + length);
        PutLe32(e.value.data(), static_cast<uint32_t>(length));
        e.value[4] = BSON_SUBTYPE_BINARY;
        if (length > 0) std::memcpy(e.value.data() + 5, data, length);
        elements_.push_back(std::move(e));
    }
    void AddText(const char* key, const std::string& text) {
        AddBinary(key, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    // A binary value whose data stays where the content lies.
    void AddContent(const char* key, const Content& data) {
        Element e = Start(key, kTypeBinary);
        e.value.resize(5);
        PutLe32(e.value.data(), static_cast<uint32_t>(data.size()));
        e.value[4] = BSON_SUBTYPE_BINARY;
        e.outside = true;
        e.data = data;
        elements_.push_back(std::move(e));
    }
    void AddInt32(const char* key, int32_t value) {
        Element e = Start(key, kTypeInt32);
        e.value.resize(4);
        PutLe32(e.value.data(), static_cast<uint32_t>(value));
        elements_.push_back(std::move(e));
    }
    void AddArray(const char* key, const bson_t* doc) {
        Element e = Start(key, kTypeArray);
        const uint8_t* data = bson_get_data(doc);
        e.value.assign(data, data + doc->len);
        elements_.push_back(std::move(e));
    }
    void AddElement(Element e) { elements_.push_back(std::move(e)); }
    // The same container without the elements of those names.
    Container Without(const char* a, const char* b) const {
        Container c;
        for (const Element& e : elements_)
            if (e.key != a && e.key != b) c.elements_.push_back(e);
        return c;
    }

    uint64_t Size() const {
        uint64_t size = 5;
        for (const Element& e : elements_) size += e.Size();
        return size;
    }
    // n bytes of the document's encoding (its length first, then the elements and the end mark)
    // from at on; false past its end or when a content cannot be read.
    bool ReadAt(uint64_t at, unsigned char* out, size_t n) const {
        const uint64_t stop = at + n;
        uint64_t pos = 0;
        bool ok = true;
        // The part of [pos, pos + length) that the request covers, then on past it.
        const auto take = [&](uint64_t length, const auto& copy) {
            const uint64_t from = std::max(pos, at), to = std::min(pos + length, stop);
            if (from < to) ok = ok && copy(from - pos, out + (from - at), static_cast<size_t>(to - from));
            pos += length;
        };
        const auto bytes = [](const unsigned char* data) {
            return [data](uint64_t offset, unsigned char* to, size_t count) {
                std::memcpy(to, data + offset, count);
                return true;
            };
        };
        unsigned char head[4];
        PutLe32(head, static_cast<uint32_t>(Size()));
        take(4, bytes(head));
        for (const Element& e : elements_) {
            if (pos >= stop) break;
            take(1, bytes(&e.type));
            take(e.key.size() + 1, bytes(reinterpret_cast<const unsigned char*>(e.key.c_str())));
            take(e.value.size(), bytes(e.value.data()));
            if (e.outside)
                take(e.data.size(), [&](uint64_t offset, unsigned char* to, size_t count) {
                    return e.data.Read(offset, to, count);
                });
        }
        const unsigned char end = 0;
        take(1, bytes(&end));
        return ok && stop <= pos;
    }

private:
    static Element Start(const char* key, uint8_t type) {
        Element e;
        e.key = key;
        e.type = type;
        return e;
    }

    std::vector<Element> elements_;
};

// Reads a content byte by byte through a window, for walking a document's elements.
class Cursor {
public:
    explicit Cursor(const Content& content) : content_(content) {}
    // The byte at `at`; -1 past the end or on a read error.
    int At(uint64_t at) {
        if (at >= content_.size()) return -1;
        if (at < start_ || at >= start_ + window_.size()) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kWindow, content_.size() - at));
            window_.resize(n);
            if (!content_.Read(at, window_.data(), n)) {
                window_.clear();
                return -1;
            }
            start_ = at;
        }
        return window_[static_cast<size_t>(at - start_)];
    }
    bool Le32At(uint64_t at, uint32_t* value) {
        unsigned char b[4];
        for (int i = 0; i < 4; ++i) {
            const int c = At(at + static_cast<uint64_t>(i));
            if (c < 0) return false;
            b[i] = static_cast<unsigned char>(c);
        }
        *value = Le32(b);
        return true;
    }
    // The offset just past the NUL that ends the text at `at`, not beyond `end`; 0 when none.
    uint64_t PastText(uint64_t at, uint64_t end) {
        for (; at < end; ++at) {
            const int c = At(at);
            if (c < 0) return 0;
            if (c == 0) return at + 1;
        }
        return 0;
    }

private:
    static constexpr size_t kWindow = 1 << 16;
    const Content& content_;
    Bytes window_;
    uint64_t start_ = 0;
};

// The length of a value of the type at `at` (before `end`); false for an unknown type or a length
// that does not fit.
bool ValueLength(Cursor& cursor, uint8_t type, uint64_t at, uint64_t end, uint64_t* length) {
    uint32_t n = 0;
    switch (type) {
    case 0x06: case 0x0A: case 0x7F: case 0xFF: *length = 0; break;
    case kTypeBool: *length = 1; break;
    case kTypeInt32: *length = 4; break;
    case 0x01: case 0x09: case 0x11: case 0x12: *length = 8; break;
    case 0x07: *length = 12; break;
    case 0x13: *length = 16; break;
    case 0x02: case 0x0D: case 0x0E:
        if (!cursor.Le32At(at, &n)) return false;
        *length = 4 + uint64_t{n};
        break;
    case 0x0C:
        if (!cursor.Le32At(at, &n)) return false;
        *length = 4 + uint64_t{n} + 12;
        break;
    case kTypeBinary:
        if (!cursor.Le32At(at, &n)) return false;
        *length = 5 + uint64_t{n};
        break;
    case kTypeDocument: case kTypeArray: case 0x0F:
        if (!cursor.Le32At(at, &n)) return false;
        *length = n;
        break;
    case 0x0B: {
        const uint64_t pattern = cursor.PastText(at, end);
        const uint64_t options = pattern == 0 ? 0 : cursor.PastText(pattern, end);
        if (options == 0) return false;
        *length = options - at;
        break;
    }
    default: return false;
    }
    return *length <= end - at;
}

// Reads a document from a content, as bson_new_from_data and bson_validate (no flags) accept it:
// the small elements are copied and checked by libbson in a document of their own, in which each
// large binary value (checked here: its length, and the inner length of subtype 2) stands as an
// empty one; its data stays a range of the content. False when the content is no document.
bool ReadContainer(const Content& raw, Container& out) {
    const uint64_t size = raw.size();
    if (size < 5 || size > INT32_MAX) return false;
    Cursor cursor(raw);
    uint32_t declared = 0;
    if (!cursor.Le32At(0, &declared) || declared != size || cursor.At(size - 1) != 0) return false;
    const uint64_t end = size - 1;
    const size_t large = std::max<size_t>(FilePieceSize(), 64);
    Container container;
    Bytes small(4, 0);
    for (uint64_t at = 4;;) {
        const int type = cursor.At(at);
        if (type < 0) return false;
        if (type == 0) {
            if (at != end) return false;
            break;
        }
        const uint64_t valueAt = cursor.PastText(at + 1, end);
        uint64_t length = 0;
        if (valueAt == 0 || !ValueLength(cursor, static_cast<uint8_t>(type), valueAt, end, &length)) return false;
        Element e;
        e.type = static_cast<uint8_t>(type);
        e.key.resize(static_cast<size_t>(valueAt - at - 2));
        if (!raw.Read(at + 1, e.key.data(), e.key.size())) return false;
        small.push_back(e.type);
        small.insert(small.end(), e.key.begin(), e.key.end());
        small.push_back(0);
        if (e.type == kTypeBinary && length - 5 >= large) {
            e.value.resize(5);
            if (!raw.Read(valueAt, e.value.data(), 5)) return false;
            if (e.value[4] == BSON_SUBTYPE_BINARY_DEPRECATED) {
                uint32_t inner = 0;
                if (length - 5 < 4 || !cursor.Le32At(valueAt + 5, &inner) || uint64_t{inner} + 4 != length - 5)
                    return false;
            }
            e.outside = true;
            e.data = raw.Slice(valueAt + 5, length - 5);
            const unsigned char empty[5] = {0, 0, 0, 0, BSON_SUBTYPE_BINARY};
            small.insert(small.end(), empty, empty + 5);
        } else {
            e.value.resize(static_cast<size_t>(length));
            if (!raw.Read(valueAt, e.value.data(), e.value.size())) return false;
            small.insert(small.end(), e.value.begin(), e.value.end());
        }
        container.AddElement(std::move(e));
        at = valueAt + length;
    }
    small.push_back(0);
    PutLe32(small.data(), static_cast<uint32_t>(small.size()));
    bson_t doc;
    size_t offset = 0;
    if (!bson_init_static(&doc, small.data(), small.size()) || !bson_validate(&doc, BSON_VALIDATE_NONE, &offset))
        return false;
    out = std::move(container);
    return true;
}

// The entries "0", "1", ... of a list element, as far as they follow each other.
bool ReadList(const Container* container, const char* key, std::vector<Bytes>& entries) {
    entries.clear();
    bson_t list;
    if (container == nullptr || !container->Nested(key, &list)) return false;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    for (size_t i = 0;; ++i) {
        bson_iter_t entry;
        const std::string name = std::to_string(i);
        if (!bson_iter_init(&entry, &list) || !bson_iter_find(&entry, name.c_str())) break;
        if (!BSON_ITER_HOLDS_ARRAY(&entry) && !BSON_ITER_HOLDS_DOCUMENT(&entry)) break;
        if (BSON_ITER_HOLDS_ARRAY(&entry)) bson_iter_array(&entry, &length, &data);
        else bson_iter_document(&entry, &length, &data);
        entries.emplace_back(data, data + length);
    }
    return true;
}

void AppendBinary(bson_t* doc, const char* key, const uint8_t* data, size_t length) {
    bson_append_binary(doc, key, -1, BSON_SUBTYPE_BINARY, data, static_cast<uint32_t>(length));
}
void AppendBinary(bson_t* doc, const char* key, const Bytes& bytes) { AppendBinary(doc, key, bytes.data(), bytes.size()); }
void AppendText(bson_t* doc, const char* key, const std::string& text) {
    AppendBinary(doc, key, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void AppendList(Container& container, const char* key, const std::vector<Bytes>& entries) {
    bson_t list = BSON_INITIALIZER;
    for (size_t i = 0; i < entries.size(); ++i) {
        bson_t entry;
        if (!bson_init_static(&entry, entries[i].data(), entries[i].size())) continue;
        // An entry's keys are letters: written as an array through a child, which is not
        // checked for numbered keys as bson_append_array checks its argument.
        bson_t child;
        bson_append_array_begin(&list, std::to_string(i).c_str(), -1, &child);
        bson_concat(&child, &entry);
        bson_append_array_end(&list, &child);
    }
    container.AddArray(key, &list);
    bson_destroy(&list);
}

Bytes DocumentBytes(const bson_t* doc) {
    const uint8_t* data = bson_get_data(doc);
    return Bytes(data, data + doc->len);
}

// The document of an entry kept in a list.
bool EntryOf(const std::vector<Bytes>& entries, LONG index, bson_t* entry) {
    if (index < 0 || static_cast<size_t>(index) >= entries.size()) return false;
    const Bytes& bytes = entries[static_cast<size_t>(index)];
    return bson_init_static(entry, bytes.data(), bytes.size());
}
bool EntryHas(const bson_t* doc, const char* key) {
    bson_iter_t it;
    return bson_iter_init(&it, doc) && bson_iter_find(&it, key);
}
std::string EntryBinaryBase64(const bson_t* doc, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init(&it, doc) || !bson_iter_find(&it, key) || !BSON_ITER_HOLDS_BINARY(&it)) return {};
    bson_subtype_t subtype;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(&it, &subtype, &length, &data);
    return Base64Of(data, length);
}

// e of a content for an SM2 point, hashed in pieces; false when a read fails.
bool DigestOf(const Content& data, const unsigned char point[64], unsigned char e[32]) {
    Sm2PieceDigest digest(point);
    if (!data.Feed([&](const unsigned char* p, size_t n) {
            digest.Update(p, n);
            return true;
        }))
        return false;
    digest.Finish(e);
    return true;
}

// SM4-CBC with PKCS#7 padding (each pad byte holds the pad length, a whole block when the input
// is a multiple of 16) under key ‖ IV, from a content into a spool, in pieces. Each piece of
// ciphertext is appended (and given to the digest, when there is one) by a second thread while
// the next piece is enciphered; the two are joined before it returns.
std::shared_ptr<SpoolFile> Sm4CbcEncrypt(const unsigned char keyIv[32], const Content& input,
                                         Sm2PieceDigest* digest = nullptr) {
    std::shared_ptr<SpoolFile> spool = SpoolFile::Create();
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (spool == nullptr || c == nullptr || EVP_EncryptInit_ex(c, EVP_sm4_cbc(), nullptr, keyIv, keyIv + 16) != 1) {
        EVP_CIPHER_CTX_free(c);
        return nullptr;
    }
    const auto pass = [&spool, digest](const unsigned char* data, size_t n) {
        if (digest != nullptr) digest->Update(data, n);
        return spool->Append(data, n);
    };
    // The ciphertext of a piece goes to out[turn]; the other buffer may still be passing.
    Bytes out[2];
    const size_t most = static_cast<size_t>(std::min<uint64_t>(FilePieceSize(), input.size()));
    for (Bytes& buffer : out) buffer.resize(most + 16);
    size_t turn = 0;
    std::future<bool> passing;
    const auto joined = [&passing] { return !passing.valid() || passing.get(); };
    bool ok = input.Feed([&](const unsigned char* data, size_t n) {
        unsigned char* buffer = out[turn].data();
        turn ^= 1;
        int got = 0;
        if (EVP_EncryptUpdate(c, buffer, &got, data, static_cast<int>(n)) != 1 || !joined()) return false;
        try {
            passing = std::async(std::launch::async, pass, buffer, static_cast<size_t>(got));
        } catch (const std::system_error&) {
            return pass(buffer, static_cast<size_t>(got));
        }
        return true;
    });
    ok = joined() && ok;
    int got = 0;
    ok = ok && EVP_EncryptFinal_ex(c, out[0].data(), &got) == 1 && pass(out[0].data(), static_cast<size_t>(got));
    EVP_CIPHER_CTX_free(c);
    return ok ? spool : nullptr;
}

// The KeyStorePieces interface of a key store that is this library's own; empty otherwise.
class StorePieces {
public:
    explicit StorePieces(IDispatch* store) {
        if (store != nullptr && FAILED(store->QueryInterface(IID_IKeyStorePieces, reinterpret_cast<void**>(&p_))))
            p_ = nullptr;
    }
    ~StorePieces() {
        if (p_ != nullptr) p_->Release();
    }
    StorePieces(const StorePieces&) = delete;
    StorePieces& operator=(const StorePieces&) = delete;
    explicit operator bool() const { return p_ != nullptr; }
    IKeyStorePieces* operator->() const { return p_; }

private:
    IKeyStorePieces* p_ = nullptr;
};

// SM4-CBC decryption of a ciphertext under key ‖ IV, in pieces. The pad is judged by the last
// byte alone, 1 to 16, as the content's encryption has always been opened.
class Sm4CbcReader {
public:
    Sm4CbcReader(const unsigned char keyIv[32], const Content& cipher) : keyIv_(keyIv), cipher_(cipher) {}

    // The plain length, from the last block alone; false when the ciphertext is empty, no whole
    // number of blocks, or its pad is bad.
    bool PlainLength(uint64_t* plain) const {
        const uint64_t length = cipher_.size();
        if (length == 0 || length % 16 != 0) return false;
        unsigned char tail[32];
        const unsigned char* chain = keyIv_ + 16;
        if (length > 16) {
            if (!cipher_.Read(length - 32, tail, 32)) return false;
            chain = tail;
        } else if (!cipher_.Read(0, tail + 16, 16)) {
            return false;
        }
        unsigned char last[16];
        EVP_CIPHER_CTX* c = Start(chain);
        int got = 0;
        const bool ok = c != nullptr && EVP_DecryptUpdate(c, last, &got, tail + 16, 16) == 1 && got == 16;
        EVP_CIPHER_CTX_free(c);
        const unsigned pad = last[15];
        OPENSSL_cleanse(last, sizeof last);
        if (!ok || pad < 1 || pad > 16) return false;
        *plain = length - pad;
        return true;
    }

    // The plain bytes of the ciphertext's bytes from begin to end (whole blocks), as far as they
    // lie before plain, to sink(data, n) in pieces; ranges of one ciphertext open side by side.
    template <class Sink>
    bool DecryptRange(uint64_t begin, uint64_t end, uint64_t plain, Sink sink) const {
        unsigned char iv[16];
        if (begin % 16 != 0 || (begin > 0 && !cipher_.Read(begin - 16, iv, 16))) return false;
        EVP_CIPHER_CTX* c = Start(begin == 0 ? keyIv_ + 16 : iv);
        if (c == nullptr) return false;
        const size_t most = static_cast<size_t>(std::min<uint64_t>(FilePieceSize(), end - begin));
        Bytes in(most), out(most + 16);
        bool opened = true;
        // at: the next ciphertext byte to read; done: the plain offset of the next byte out (a
        // piece of no whole number of blocks leaves its last bytes to the next).
        for (uint64_t at = begin, done = begin; opened && at < end && done < plain;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(most, end - at));
            int got = 0;
            opened = cipher_.Read(at, in.data(), n) &&
                     EVP_DecryptUpdate(c, out.data(), &got, in.data(), static_cast<int>(n)) == 1;
            const uint64_t give = std::min<uint64_t>(static_cast<uint64_t>(got), plain - done);
            opened = opened && (give == 0 || sink(out.data(), static_cast<size_t>(give)));
            at += n;
            done += static_cast<uint64_t>(got);
        }
        EVP_CIPHER_CTX_free(c);
        OPENSSL_cleanse(out.data(), out.size());
        return opened;
    }

private:
    EVP_CIPHER_CTX* Start(const unsigned char* iv) const {
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        if (c != nullptr && (EVP_DecryptInit_ex(c, EVP_sm4_cbc(), nullptr, keyIv_, iv) != 1 ||
                             EVP_CIPHER_CTX_set_padding(c, 0) != 1)) {
            EVP_CIPHER_CTX_free(c);
            return nullptr;
        }
        return c;
    }

    const unsigned char* keyIv_;
    const Content& cipher_;
};

// The whole body of an http or https URL, fetched from the server, in pieces of 1,024 bytes. A
// reply other than 200 gives nothing, and so does a body in which a piece holds "<html>" (an
// error or log-in page in place of the file) or one longer than the download bound (the page
// chose the URL: reading stops at the bound).
Bytes Download(const std::string& url) {
    const size_t limit = DownloadLimit();
    Bytes body;
    HINTERNET session = InternetOpenA(kAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (session == nullptr) return body;
    HINTERNET file = InternetOpenUrlA(session, url.c_str(), nullptr, 0, INTERNET_FLAG_RELOAD, 0);
    DWORD status = 0, size = sizeof status;
    if (file != nullptr &&
        HttpQueryInfoA(file, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr) &&
        status == 200) {
        char piece[kPiece];
        DWORD got = 0;
        while (InternetReadFile(file, piece, kPiece, &got) && got > 0) {
            if (std::string(piece, got).find("<html>") != std::string::npos) {
                body.clear();
                break;
            }
            if (got > limit - body.size()) {
                body.clear();
                break;
            }
            body.insert(body.end(), piece, piece + got);
        }
    }
    InternetCloseHandle(session);
    return body;
}

// The path the user chooses in the shell's folder browser (files included); empty on Cancel.
std::string BrowseForFile() {
    HMODULE shell32 = LoadLibraryA("shell32.dll");
    if (shell32 == nullptr) return {};
    auto browse = reinterpret_cast<PFNSHBROWSEFORFOLDERA>(GetProcAddress(shell32, "SHBrowseForFolderA"));
    auto pathOf = reinterpret_cast<PFNSHGETPATHFROMIDLISTA>(GetProcAddress(shell32, "SHGetPathFromIDListA"));
    if (browse == nullptr || pathOf == nullptr) return {};
    char name[MAX_PATH] = {};
    BROWSEINFOA info{};
    info.pszDisplayName = name;
    info.lpszTitle = kBrowseTitle;
    info.ulFlags = BIF_BROWSEINCLUDEFILES;
    PIDLIST_ABSOLUTE chosen = browse(&info);
    if (chosen == nullptr) return {};
    char path[MAX_PATH] = {};
    const BOOL ok = pathOf(chosen, path);
    CoTaskMemFree(chosen);
    return ok ? std::string(path) : std::string();
}


class CEFile : public ScriptObject<CEFile, IEFile, IID_IEFile> {
public:
    KEYCTL_OBJECT

    ~CEFile() override { ReleaseKeyStore(); }

    HRESULT STDMETHODCALLTYPE OpenStream(BSTR szFileB64, LONG bEfl, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (szFileB64 == nullptr) return PutLong(kMissingArgument, pVal);
        mode_ = bEfl;
        if (SysStringLen(szFileB64) == 0) return PutLong(kStreamEmpty, pVal);
        // Other bytes start from nothing (see Open); a stream leaves the source name as it was.
        const std::string name = sourceName_;
        Reset();
        sourceName_ = name;
        mode_ = bEfl;
        // A source file signs the page's text as it was given (see Sign); a container's text is
        // read straight from the BSTR.
        if (mode_ == kModeSource) {
            sourceText_ = Ansi(szFileB64);
            raw_ = Content::Of(std::make_shared<const Bytes>(DecodeBase64Bytes(sourceText_)));
        } else {
            raw_ = Content::Of(std::make_shared<const Bytes>(DecodeBase64SideBySide(szFileB64)));
        }
        return PutLong(BuildState(), pVal);
    }

    HRESULT STDMETHODCALLTYPE Open(BSTR szFileName, LONG bEfl, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (szFileName == nullptr) return PutLong(kMissingArgument, pVal);
        mode_ = bEfl;
        const std::string name = Ansi(szFileName);
        Content raw;
        if (name.find("http://") != std::string::npos || name.find("https://") != std::string::npos) {
            Bytes bytes = Download(name);
            if (bytes.empty()) return PutLong(kFileNotOpened, pVal);
            raw = Content::Of(std::make_shared<const Bytes>(std::move(bytes)));
        } else {
            // A page's path is confined to the drive folders; a file the user chose is read as
            // chosen. The object reads its own copy from now on.
            const std::string path = name.empty() ? BrowseForFile() : name;
            const PathFrom from = name.empty() ? PathFrom::User : PathFrom::Page;
            std::shared_ptr<SpoolFile> spool = path.empty() ? nullptr : SpoolFile::Create();
            if (spool == nullptr || CopyFileToSpool(path, from, *spool) != FileRead::Ok)
                return PutLong(kFileNotOpened, pVal);
            raw = Content::Of(std::shared_ptr<const SpoolFile>(std::move(spool)));
        }
        // Another file starts from nothing: no content key, lists or contents of the last one.
        Reset();
        mode_ = bEfl;
        raw_ = std::move(raw);
        if (mode_ == kModeSource) {
            const size_t slash = name.rfind('/');
            sourceName_ = slash == std::string::npos ? name : name.substr(slash + 1);
        }
        return PutLong(BuildState(), pVal);
    }

    HRESULT STDMETHODCALLTYPE SaveAsEFile(BSTR szFileName, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (!container_) return PutLong(kNoContainerToSave, pVal);
        // Ranges of the document written side by side, each at its place.
        const Container& doc = *container_;
        const uint64_t size = doc.Size();
        FileWriter file;
        bool written = size <= INT32_MAX && file.Open(Ansi(szFileName)) &&
                       SideBySide(size, 1, [&](uint64_t begin, uint64_t end) {
                           Bytes piece(static_cast<size_t>(std::min<uint64_t>(FilePieceSize(), end - begin)));
                           for (uint64_t at = begin; at < end;) {
                               const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), end - at));
                               if (!doc.ReadAt(at, piece.data(), n) || !file.WriteAt(at, piece.data(), n)) return false;
                               at += n;
                           }
                           return true;
                       });
        written = file.Close() && written;
        return PutLong(written ? 0 : kFileNotOpened, pVal);
    }

    HRESULT STDMETHODCALLTYPE ComposeEFile(BSTR* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (!container_) return PutText("", pVal);
        auto doc = std::make_unique<Container>(container_->Without("a", "j"));
        AppendList(*doc, "a", signers_);
        AppendList(*doc, "j", recipients_);
        container_ = std::move(doc);
        const uint64_t size = container_->Size();
        if (size > INT32_MAX) return PutText("", pVal);
        const Container& composed = *container_;
        *pVal = Base64SideBySide(size, [&](uint64_t at, unsigned char* out, size_t n) { return composed.ReadAt(at, out, n); });
        return *pVal != nullptr ? S_OK : PutText("", pVal);
    }

    HRESULT STDMETHODCALLTYPE GetSourceEFile(BSTR* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        const Content cipher = Cipher();
        if (cipher.size() > 0) {
            uint64_t plain = 0;
            if (openedKey_.empty()) return PutText("", pVal);
            const Sm4CbcReader reader(openedKey_.data(), cipher);
            if (!reader.PlainLength(&plain)) return PutText("", pVal);
            // Ranges of whole blocks and whole Base64 groups open side by side, each into its place.
            const uint64_t units = Base64Encoder<OLECHAR>::Length(static_cast<size_t>(plain));
            if (units > 0x3FFFFFF0u) return PutText("", pVal);
            *pVal = SysAllocStringLen(nullptr, static_cast<UINT>(units));
            if (*pVal == nullptr) return E_OUTOFMEMORY;
            const bool opened = SideBySide(cipher.size(), 48, [&](uint64_t begin, uint64_t end) {
                Base64Encoder<OLECHAR> encoder(*pVal + begin / 3 * 4);
                const bool read = reader.DecryptRange(begin, end, plain, [&](const unsigned char* data, size_t n) {
                    encoder.Add(data, n);
                    return true;
                });
                encoder.Finish();
                return read;
            });
            if (!opened) {
                SysFreeString(*pVal);
                return PutText("", pVal);
            }
        } else {
            *pVal = Base64OfContent(PlainContent());
        }
        return *pVal != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT STDMETHODCALLTYPE SaveSourceEFile(BSTR szFileName, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        // The same choice as GetSourceEFile; nothing to save leaves the file alone.
        const Content cipher = Cipher();
        const Content plain = PlainContent();
        uint64_t length = 0;
        if (cipher.size() > 0) {
            if (openedKey_.empty() || !Sm4CbcReader(openedKey_.data(), cipher).PlainLength(&length))
                return PutLong(kNotContainer, pVal);
        } else {
            length = plain.size();
        }
        if (length == 0) return PutLong(kNotContainer, pVal);
        FileWriter file;
        if (!file.Open(Ansi(szFileName))) return PutLong(kFileNotOpened, pVal);
        bool read = false;
        if (cipher.size() > 0) {
            // Ranges of whole blocks open side by side, each written at its place.
            const Sm4CbcReader reader(openedKey_.data(), cipher);
            read = SideBySide(cipher.size(), 16, [&](uint64_t begin, uint64_t end) {
                uint64_t at = begin;
                return reader.DecryptRange(begin, end, length, [&](const unsigned char* data, size_t n) {
                    const bool written = file.WriteAt(at, data, n);
                    at += n;
                    return written;
                });
            });
        } else {
            read = plain.Feed([&](const unsigned char* data, size_t n) { return file.Write(data, n); });
        }
        const bool written = file.Close();
        if (!read && written) return PutLong(kNotContainer, pVal);
        return PutLong(written ? 0 : kFileNotOpened, pVal);
    }

    HRESULT STDMETHODCALLTYPE IsSourceFileEncrypted(LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (mode_ != 0) return PutLong(kNotContainer, pVal);
        return PutLong(recipients_.empty() ? kNoRecipients : 0, pVal);
    }

    HRESULT STDMETHODCALLTYPE GetSignCertCount(LONG* pVal) override {
        return PutLong(static_cast<LONG>(signers_.size()), pVal);
    }
    HRESULT STDMETHODCALLTYPE GetSignCert(LONG index, BSTR* pVal) override {
        return PutText(EntryValue(signers_, index, "d"), pVal);
    }
    HRESULT STDMETHODCALLTYPE GetEncCertCount(LONG* pVal) override {
        return PutLong(static_cast<LONG>(recipients_.size()), pVal);
    }
    HRESULT STDMETHODCALLTYPE GetEncCert(LONG index, BSTR* pVal) override {
        return PutText(EntryValue(recipients_, index, "c"), pVal);
    }
    // Declared and never given a body.
    HRESULT STDMETHODCALLTYPE GetTSSign(LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetTSTime(LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetFileSize(LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetSign(LONG index, BSTR* pVal) override {
        return PutText(EntryValue(signers_, index, "k"), pVal);
    }

    HRESULT STDMETHODCALLTYPE Close(LONG* pVal) override {
        Reset();
        ReleaseKeyStore();
        return PutLong(0, pVal);
    }

    HRESULT STDMETHODCALLTYPE Sign(IDispatch* KeyStore, BSTR szTsaUrl, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        tsaUrl_ = Ansi(szTsaUrl);
        if (KeyStore == nullptr) return PutLong(kNoKeyStore, pVal);
        // A source file signs its own bytes until it is encrypted; a container (or an encrypted
        // file) signs what it carries: the ciphertext, or else its plain content.
        const Content cipher = Cipher();
        const bool source = mode_ == kModeSource && cipher.size() == 0;
        const Content data = source              ? raw_
                             : cipher.size() > 0 ? cipher
                             : container_        ? container_->Binary("b")
                                                 : Content();
        LONG status = kCallFailed;
        if (!SignPieces(KeyStore, data, cipher.size() > 0, &status)) {
            // The page's own text of a streamed source file is what it signs.
            BSTR text = source && !sourceText_.empty() ? vort::com::BstrFromAnsi(sourceText_.c_str())
                                                       : Base64OfContent(data);
            status = CallStatus(KeyStore, u"SignDataEx", {BstrVariant(text)});
        }
        std::string signature;
        if (status == 0) signature = CallText(KeyStore, u"GetSignData");
        if (signature.empty()) return PutLong(kNoSignature, pVal);

        if (source) {
            if (!container_) CreateContainer();
            if (!container_->Has("b")) {
                // The container's plain content is the bytes opened, where they lie.
                container_->AddContent("b", raw_);
                plainFlag_ = true;
            }
        }
        const Bytes k = DecodeBase64Bytes(signature);
        const Bytes d = DecodeBase64Bytes(CallText(KeyStore, u"GetCertBase64"));
        bson_t entry = BSON_INITIALIZER;
        AppendBinary(&entry, "k", k);
        AppendBinary(&entry, "d", d);
        bson_append_bool(&entry, "f", -1, true);
        bson_append_int32(&entry, "t", -1, 0);
        TimeStampReply stamp;
        if (tsaUrl_.find("http://") != std::string::npos &&
            RequestTimeStampReply(k.data(), k.size(), tsaUrl_, stamp)) {
            AppendBinary(&entry, "g", DecodeBase64Bytes(stamp.tsr));
            AppendBinary(&entry, "h", DecodeBase64Bytes(stamp.cert));
            AppendText(&entry, "i", stamp.time);
        }
        signers_.push_back(DocumentBytes(&entry));
        bson_destroy(&entry);
        return PutLong(0, pVal);
    }

    HRESULT STDMETHODCALLTYPE Enc(BSTR szEncCert, BSTR, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (plainFlag_ && Cipher().size() == 0) return PutLong(kHoldsPlainContent, pVal);
        if (mode_ != kModeSource) return PutLong(kHoldsContainer, pVal);
        if (contentKey_.empty() && !EncryptContent()) return PutLong(kCallFailed, pVal);
        if (keyStore_ == nullptr) return PutLong(kNoKeyStore, pVal);
        const std::string cert = Ansi(szEncCert);
        const LONG status = CallStatus(keyStore_, u"ExtEncDataByPubkey",
                                       {TextVariant(contentKey_), TextVariant(cert), LongVariant(contentKey_.size())});
        // A recipient whose key the store did not encrypt could never open the file.
        if (status != 0) return PutLong(status, pVal);
        const Bytes s = DecodeBase64Bytes(CallText(keyStore_, u"GetExtEncResult"));
        bson_t entry = BSON_INITIALIZER;
        AppendBinary(&entry, "c", DecodeBase64Bytes(cert));
        AppendBinary(&entry, "s", s);
        recipients_.push_back(DocumentBytes(&entry));
        bson_destroy(&entry);
        return PutLong(0, pVal);
    }

    HRESULT STDMETHODCALLTYPE Verify(IDispatch* ketstore, LONG index, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (ketstore == nullptr) return PutLong(kNoKeyStore, pVal);
        if (mode_ != 0) return PutLong(kNotContainer, pVal);
        if (!container_) return PutLong(kNoContainerToVerify, pVal);
        std::vector<Bytes> signers;
        ReadList(container_.get(), "a", signers);
        bson_t entry;
        if (!EntryOf(signers, index, &entry) || !EntryHas(&entry, "k")) return PutLong(kEntryWithoutSignature, pVal);
        const Content data = container_->Binary(container_->Has("b") ? "b" : "e");
        // The signer is checked against the certificate its entry carries.
        const std::string signature = EntryBinaryBase64(&entry, "k"), cert = EntryBinaryBase64(&entry, "d");
        LONG status = kCallFailed;
        if (!VerifyPieces(ketstore, data, signature, cert, &status))
            status = CallStatus(ketstore, u"VerifyData",
                                {BstrVariant(Base64OfContent(data)), TextVariant(signature), TextVariant(cert),
                                 LongVariant(kVerifyBase64Data)});
        return PutLong(status == 0 ? 0 : kNotVerified, pVal);
    }

    HRESULT STDMETHODCALLTYPE Dec(IDispatch* KeyStore, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (KeyStore == nullptr) return PutLong(kNoKeyStore, pVal);
        if (!container_) return PutLong(kNotDecrypted, pVal);
        std::vector<Bytes> list;
        if (ReadList(container_.get(), "a", list)) signers_ = std::move(list);
        if (ReadList(container_.get(), "j", list)) recipients_ = std::move(list);
        const std::string encCert = CallText(KeyStore, u"GetEncCert");
        for (size_t i = 0; i < recipients_.size(); ++i) {
            bson_t entry;
            if (!EntryOf(recipients_, static_cast<LONG>(i), &entry)) continue;
            if (EntryBinaryBase64(&entry, "c") != encCert) continue;
            if (CallStatus(KeyStore, u"SM2DecryptASym", {TextVariant(EntryBinaryBase64(&entry, "s"))}) != 0) continue;
            std::string keyText = CallText(KeyStore, u"GetDecB64");
            Bytes keyIv = DecodeBase64Bytes(keyText);
            OPENSSL_cleanse(keyText.data(), keyText.size());
            // The key opens the content when the pad checks and some content is left; the content
            // itself is decrypted when it is asked for.
            const Content cipher = Cipher();
            uint64_t plain = 0;
            const bool opened =
                keyIv.size() >= 32 && Sm4CbcReader(keyIv.data(), cipher).PlainLength(&plain) && plain > 0;
            if (opened) {
                OPENSSL_cleanse(openedKey_.data(), openedKey_.size());
                openedKey_.assign(keyIv.begin(), keyIv.begin() + 32);
            }
            OPENSSL_cleanse(keyIv.data(), keyIv.size());
            if (opened) return PutLong(0, pVal);
        }
        return PutLong(kNotDecrypted, pVal);
    }

    HRESULT STDMETHODCALLTYPE IsEFile(LONG* pVal) override {
        Container parsed;
        return PutLong(rawIsBson_ || ReadContainer(raw_, parsed) ? 0 : kNotBson, pVal);
    }

    HRESULT STDMETHODCALLTYPE SetKeyStore(IDispatch* ketstore) override {
        if (ketstore != nullptr) ketstore->AddRef();
        ReleaseKeyStore();
        keyStore_ = ketstore;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Version(BSTR* pVal) override {
        return PutText(container_ ? container_->BinaryBase64("v") : std::string(), pVal);
    }
    HRESULT STDMETHODCALLTYPE GetSourceFileName(BSTR* pVal) override { return PutText(sourceName_, pVal); }
    HRESULT STDMETHODCALLTYPE SetTsacallUrl(BSTR input) override {
        tsaUrl_ = Ansi(input);
        return S_OK;
    }

private:
    static VARIANT LongVariant(size_t value) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = static_cast<LONG>(value);
        return v;
    }

    // SignDataEx of the data through a key store of this library, hashed here (the ciphertext's
    // digest made while it was enciphered, when it was made for this signer); false when the store
    // must be called by name.
    bool SignPieces(IDispatch* store, const Content& data, bool isCipher, LONG* status) {
        const StorePieces pieces(store);
        unsigned char point[64], e[32];
        if (!pieces || data.size() > INT32_MAX || pieces->SigningPoint(point) != S_OK) return false;
        if (isCipher && cipherDigested_ && std::memcmp(point, cipherPoint_, sizeof point) == 0)
            std::memcpy(e, cipherDigest_, sizeof e);
        else if (!DigestOf(data, point, e))
            return false;
        if (FAILED(pieces->SignDigestOf(point, e, data.size(), status))) *status = kCallFailed;
        return true;
    }
    // VerifyData (opt 2) of the data through a key store of this library, hashed here; false
    // when the store must be called by name.
    static bool VerifyPieces(IDispatch* store, const Content& data, const std::string& signature,
                             const std::string& cert, LONG* status) {
        const StorePieces pieces(store);
        unsigned char point[64], e[32];
        if (!pieces || data.size() > INT32_MAX || pieces->VerifyingPoint(cert, point) != S_OK) return false;
        if (!DigestOf(data, point, e)) return false;
        if (FAILED(pieces->VerifyDigestOf(point, e, signature, cert, status))) *status = kCallFailed;
        return true;
    }

    // A status method of the key store; kCallFailed when it cannot be called.
    static LONG CallStatus(IDispatch* store, const char16_t* name, std::vector<VARIANT> args) {
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = CallByName(store, name, DISPATCH_METHOD, std::move(args), &result);
        LONG status = kCallFailed;
        if (SUCCEEDED(hr) && result.vt == VT_I4) status = result.lVal;
        VariantClear(&result);
        return status;
    }
    static std::string CallText(IDispatch* store, const char16_t* name) {
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = CallByName(store, name, DISPATCH_METHOD, {}, &result);
        std::string text;
        if (SUCCEEDED(hr) && result.vt == VT_BSTR) text = Ansi(result.bstrVal);
        VariantClear(&result);
        return text;
    }

    void ReleaseKeyStore() {
        if (keyStore_ != nullptr) keyStore_->Release();
        keyStore_ = nullptr;
    }

    // Drops the container, the lists, the bytes opened (and the spool files with them), the
    // contents, the keys and the texts; the key store and the time-stamp URL stay.
    void Reset() {
        container_.reset();
        signers_.clear();
        recipients_.clear();
        raw_ = Content();
        rawIsBson_ = false;
        for (std::string* text : {&sourceText_, &sourceName_}) *text = std::string();
        OPENSSL_cleanse(contentKey_.data(), contentKey_.size());
        contentKey_.clear();
        OPENSSL_cleanse(openedKey_.data(), openedKey_.size());
        openedKey_.clear();
        cipherDigested_ = false;
        plainFlag_ = false;
        mode_ = 0;
    }

    void CreateContainer() {
        container_ = std::make_unique<Container>();
        container_->AddText("h", kHeader);
        container_->AddText("v", kVersion);
        container_->AddInt32("l", static_cast<int32_t>(raw_.size()));
        container_->AddText("n", sourceName_);
        container_->AddText("m", kMark);
    }

    LONG BuildState() {
        if (mode_ == kModeSource) {
            CreateContainer();
            return 0;
        }
        rawIsBson_ = false;
        auto doc = std::make_unique<Container>();
        if (!ReadContainer(raw_, *doc)) {
            container_.reset();
            return kNotContainer;
        }
        container_ = std::move(doc);
        rawIsBson_ = true;
        plainFlag_ = plainFlag_ || container_->Has("b");
        ReadList(container_.get(), "a", signers_);
        ReadList(container_.get(), "j", recipients_);
        return 0;
    }

    // A fresh SM4 key and IV (drawn apart), the raw bytes encrypted under them, and "e".
    bool EncryptContent() {
        unsigned char keyIv[32];
        if (RAND_bytes(keyIv, 16) != 1 || RAND_bytes(keyIv + 16, 16) != 1) return false;
        // The key store set now usually signs next: its digest of the ciphertext is made as the
        // ciphertext is, and kept for its point.
        const StorePieces pieces(keyStore_);
        unsigned char point[64];
        std::unique_ptr<Sm2PieceDigest> digest;
        if (pieces && pieces->SigningPoint(point) == S_OK) digest = std::make_unique<Sm2PieceDigest>(point);
        std::shared_ptr<SpoolFile> cipher = Sm4CbcEncrypt(keyIv, raw_, digest.get());
        if (cipher != nullptr && digest) {
            std::memcpy(cipherPoint_, point, sizeof point);
            digest->Finish(cipherDigest_);
            cipherDigested_ = true;
        }
        if (cipher != nullptr) {
            contentKey_ = Base64Of(keyIv, sizeof keyIv);
            if (!container_) CreateContainer();
            container_->AddContent("e", Content::Of(std::shared_ptr<const SpoolFile>(std::move(cipher))));
        }
        OPENSSL_cleanse(keyIv, sizeof keyIv);
        return !contentKey_.empty();
    }

    // The ciphertext the container carries ("e"); empty when there is none.
    Content Cipher() const { return container_ ? container_->Binary("e") : Content(); }
    // The plain content an opened container carries ("b"); a source file's own is not content.
    Content PlainContent() const {
        return mode_ == kModeSource || !container_ ? Content() : container_->Binary("b");
    }

    static std::string EntryValue(const std::vector<Bytes>& entries, LONG index, const char* key) {
        bson_t entry;
        return EntryOf(entries, index, &entry) ? EntryBinaryBase64(&entry, key) : std::string();
    }

    // The page's Base64 text of a source file opened from a stream; empty otherwise.
    std::string sourceText_;
    LONG mode_ = 0;
    // The bytes opened: a downloaded or streamed file in memory, a local file as a spool copy.
    Content raw_;
    bool rawIsBson_ = false;
    std::unique_ptr<Container> container_;
    std::vector<Bytes> signers_;
    std::vector<Bytes> recipients_;
    bool plainFlag_ = false;
    std::string contentKey_;
    // Key ‖ IV of the content once Dec opened it.
    Bytes openedKey_;
    // e of the ciphertext made by EncryptContent, for the signing point it was made for.
    bool cipherDigested_ = false;
    unsigned char cipherPoint_[64] = {};
    unsigned char cipherDigest_[32] = {};
    std::string sourceName_;
    std::string tsaUrl_;
    IDispatch* keyStore_ = nullptr;
};

}  // namespace

HRESULT CreateEFile(IUnknown* outer, REFIID riid, void** ppv) { return CEFile::Create(outer, riid, ppv); }

}  // namespace keyctl
