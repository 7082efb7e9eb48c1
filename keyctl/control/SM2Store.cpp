// The SM2 key store over the SKF driver wrapper. The file containers are BSON documents built and
// read with libbson; their binary values are subtype 0, and the signer entry is an array-typed
// element whose keys are letters ("k", "d", "f", "t"), which is why it is written with
// bson_append_array_begin rather than from a finished document.
//
// The file forms never hold a file whole: a container is written as the bytes of a document
// built with its data element empty, split where the data goes (the lengths set from the file's
// size), with the data streamed between; a container is read as that document with the data
// taken out (a "skeleton") and the data read in pieces from the file, twice where it is also
// written out: the second read must give the digest the first one verified.
#include "SM2Store.h"

#include <windows.h>

#include <bson/bson.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Base64Text.h"
#include "FileBytes.h"
#include "FileLogger.h"
#include "FilePieces.h"
#include "PathText.h"
#include "keyctl/SM4Cbc.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"
#include "tokenapi/keyaccess/SM4.h"

namespace keyctl {

namespace {

// The key selector of the container's encryption pair.
constexpr ULONG kEncryptionKey = 0x100;
// The coordinates take 64 bytes each and the hash 32, so CipherLen stands at byte 160, where
// DecryptBlob reads it, and C2 starts at 164.
constexpr size_t kBlobFixed = 164;  // X, Y, HASH and CipherLen of a cipher blob

// The header and the version are written without their terminating zero: the append functions pass
// the lengths 7 and 5 by hand, so a changed text needs its count changed there too.
const char kHeader[] = "ENCFILE";
const char kVersion[] = "10000";
const char kModifiedDate[] = "修改日期";  // 8 bytes in the system code page
// The parent of kReceiveFolder; it has to be created first, because CreateDirectory makes just the
// last level of a path.
const char kTopFolder[] = "C:\\县乡公文";
const char kReceiveFolder[] = "C:\\县乡公文\\接收文件";

// A document made with bson_new, destroyed with its holder.
class BsonPtr {
public:
    // Takes over the document: whoever made it must not destroy it as well.
    explicit BsonPtr(bson_t* b) : b_(b) {}
    ~BsonPtr() { bson_destroy(b_); }
    // Copying is ruled out because two holders would destroy the same document twice.
    BsonPtr(const BsonPtr&) = delete;
    BsonPtr& operator=(const BsonPtr&) = delete;
    bson_t* get() const { return b_; }
    bson_t* operator->() const { return b_; }

private:
    bson_t* b_;
};

std::string EncodeText(const unsigned char* data, size_t length) {
    std::string text;
    EncodeBase64Text(data, static_cast<long>(length), text);
    return text;
}

// Adds a binary element of subtype 0. The stream forms pass null with length 0 to get an empty
// value, and kNone then gives libbson a valid pointer. The length bound keeps the 32-bit cast
// exact and the value under BSON's signed 32-bit document length.
bool AppendBinary(bson_t* b, const char* key, const void* data, size_t length) {
    static const uint8_t kNone = 0;
    if (length > 0x7fff0000u) return false;
    const uint8_t* bytes = data != nullptr ? static_cast<const uint8_t*>(data) : &kNone;
    return bson_append_binary(b, key, -1, BSON_SUBTYPE_BINARY, bytes, static_cast<uint32_t>(length));
}

// "a": element "0" holding the signer entry {"k": r ‖ s, "d": signing certificate, "f": true, "t": 0}.
bool AppendSigner(bson_t* doc, const unsigned char rs[64], const unsigned char* cert, size_t certLength) {
    // Both are children written straight into the parent's buffer, so the inner one must be ended
    // before the outer one and nothing may be added to doc in between.
    bson_t list, entry;
    if (!bson_append_array_begin(doc, "a", -1, &list)) return false;
    bool ok = bson_append_array_begin(&list, "0", -1, &entry);
    if (ok) {
        ok = AppendBinary(&entry, "k", rs, 64) && AppendBinary(&entry, "d", cert, certLength) &&
             bson_append_bool(&entry, "f", -1, true) && bson_append_int32(&entry, "t", -1, 0);
        // The end call stands left of ok so that it runs even after a failed append; otherwise the
        // list would stay locked under an open child.
        ok = bson_append_array_end(&list, &entry) && ok;
    }
    return bson_append_array_end(doc, &list) && ok;
}

// Room for a container whose variable values take the given bytes: the document is made in one
// allocation instead of growing by doubling (a file of 50 MiB would otherwise pass through
// several copies on its way to 64 MiB).
size_t ContainerSize(size_t values) { return values < 0x7fff0000u - 8192 ? values + 8192 : 0; }

// The bytes belong to the document, so they are copied before its holder destroys it.
void CopyOut(const bson_t* doc, std::vector<unsigned char>& out) {
    const uint8_t* data = bson_get_data(doc);
    out.assign(data, data + doc->len);
}

// A binary element of an iterated document; false when the key is missing or not binary.
bool FindBinary(const bson_iter_t& from, const char* key, const uint8_t** data, uint32_t* length) {
    // bson_iter_find moves forward from where the iterator stands. Searching with a copy leaves
    // the caller's iterator at its place, so several keys can be looked up from it in whatever
    // order they were written.
    bson_iter_t it = from;
    if (!bson_iter_find(&it, key) || !BSON_ITER_HOLDS_BINARY(&it)) return false;
    bson_subtype_t subtype;
    bson_iter_binary(&it, &subtype, length, data);
    // A null pointer is accepted with length 0, so an empty value counts as found; that is what a
    // skeleton holds at its data element.
    return *data != nullptr || *length == 0;
}

// The signer entry's signature and certificate: "a" → "0" → "k" (64 bytes) and "d".
bool FindSigner(const bson_t* doc, const uint8_t** rs, const uint8_t** cert, uint32_t* certLength) {
    // Walks down to the first signer. The entry may be an array, as AppendSigner writes it, or a
    // plain document. The pointers returned lead into the document's own buffer, so that buffer
    // must outlive their use.
    bson_iter_t it, list, entry;
    if (!bson_iter_init(&it, doc) || !bson_iter_find(&it, "a") || !BSON_ITER_HOLDS_ARRAY(&it) ||
        !bson_iter_recurse(&it, &list) || !bson_iter_find(&list, "0") ||
        !(BSON_ITER_HOLDS_ARRAY(&list) || BSON_ITER_HOLDS_DOCUMENT(&list)) || !bson_iter_recurse(&list, &entry))
        return false;
    uint32_t rsLength = 0;
    return FindBinary(entry, "k", rs, &rsLength) && rsLength == 64 && FindBinary(entry, "d", cert, certLength);
}

// Checks the container's signature over data that the caller names, which is "b" for a signed file
// and "e" for an envelope. The binary values are turned into Base64 because VerifyWithCert takes
// texts; a container without a usable signer entry gives -1.
long VerifySigner(GM_KeyApi* api, const bson_t* doc, const uint8_t* data, size_t length) {
    const uint8_t *rs = nullptr, *cert = nullptr;
    uint32_t certLength = 0;
    if (!FindSigner(doc, &rs, &cert, &certLength)) return -1;
    return VerifyWithCert(api, data, length, EncodeText(rs, 64), EncodeText(cert, certLength));
}

void DebugLine(const char* text) { OutputDebugStringA(text); }

// BSON keeps its lengths least significant byte first, whatever the host: the bytes 2C 01 00 00
// give 300. PutLe32 is the reverse.
uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The signed container: "h", "v", "b" (the data), "l" (its length), "n", "m", "a" (the signer).
bool AppendSignedContainer(bson_t* doc, const unsigned char* data, size_t length, size_t lengthField,
                           const std::string& name, const unsigned char rs[64], const unsigned char* cert,
                           size_t certLength) {
    // The data length and lengthField are separate because the stream form appends an empty "b"
    // while "l" must still give the file's real size. The order of the elements matters too: "a"
    // comes after "b", so a signature made while the data is being written can still go into the
    // part that follows it.
    return AppendBinary(doc, "h", kHeader, 7) && AppendBinary(doc, "v", kVersion, 5) &&
           AppendBinary(doc, "b", data, length) &&
           bson_append_int32(doc, "l", -1, static_cast<int32_t>(lengthField)) &&
           AppendBinary(doc, "n", name.data(), name.size()) && AppendBinary(doc, "m", kModifiedDate, 8) &&
           AppendSigner(doc, rs, cert, certLength);
}

// The enveloped container: "h", "v", "j" (the recipients), "e" (the enciphered data), "l" (the
// plain length), "a" (the signer over "e").
bool AppendEnvelopeContainer(bson_t* doc, const bson_t* recipients, const unsigned char* encrypted, size_t length,
                             size_t lengthField, const unsigned char rs[64], const unsigned char* cert,
                             size_t certLength) {
    // The recipients document goes in as the bytes of a binary value, not as a nested document,
    // and EnvelopeKey opens those bytes again as a document of their own. "l" is the length before
    // padding: a 20-byte file has "l" 20 and an "e" of 32 bytes.
    return AppendBinary(doc, "h", kHeader, 7) && AppendBinary(doc, "v", kVersion, 5) &&
           AppendBinary(doc, "j", bson_get_data(recipients), recipients->len) &&
           AppendBinary(doc, "e", encrypted, length) &&
           bson_append_int32(doc, "l", -1, static_cast<int32_t>(lengthField)) &&
           AppendSigner(doc, rs, cert, certLength);
}

// A container built with an empty binary value at key, split where that value's bytes go when
// they are `length` bytes long: head carries the lengths of the whole document.
struct Frame {
    std::vector<unsigned char> head, tail;
};

// Finds the empty value in the built document, cuts the document right behind that value's subtype
// byte, and raises two lengths by what will be streamed in. Writing head, then exactly `length`
// bytes, then tail gives a well-formed document. False when the sum would pass BSON's signed
// 32-bit length or when the value at key is not empty.
bool FrameAround(const bson_t* doc, const char* key, uint64_t length, Frame& frame) {
    if (length > 0x7fff0000u || doc->len + length > 0x7fffffffu) return false;
    bson_iter_t it;
    if (!bson_iter_init(&it, doc) || !bson_iter_find(&it, key) || !BSON_ITER_HOLDS_BINARY(&it)) return false;
    const uint8_t* data = bson_get_data(doc);
    // type, key and its terminator, the value's length, the subtype
    const size_t at = bson_iter_offset(&it) + 1 + std::strlen(key) + 1 + 4 + 1;
    if (at > doc->len || Le32(data + at - 5) != 0) return false;
    // In a signed container "h" takes 15 bytes after the 4 length bytes and "v" takes 13, so "b"
    // begins at 32. Its type, key, terminator, length and subtype take 8 more, so head is 40 bytes
    // long and the value's length stands at 35.
    frame.head.assign(data, data + at);
    frame.tail.assign(data + at, data + doc->len);
    // For 1000 bytes of data, both the document's length at 0 and the value's length at `at - 5`
    // grow by 1000. If one were left as built, a reader would reject the document or lose its
    // place in it.
    PutLe32(frame.head.data(), static_cast<uint32_t>(doc->len + length));
    PutLe32(frame.head.data() + at - 5, static_cast<uint32_t>(length));
    return true;
}

// The container of a file with the bytes of its first element named key taken out: that
// element must be a binary value (of the file at *offset, *length bytes long). False when the
// file is no document the walk takes apart; the caller then reads it whole, as before.
bool Skeleton(PieceFile& in, const char* key, std::vector<unsigned char>& skeleton, uint64_t* offset,
              uint32_t* length) {
    // Walks the top-level elements through small reads, so the large value is stepped over and not
    // loaded. A failed read also ends in false, which sends the caller to the whole-file form.
    const uint64_t size = in.size();
    unsigned char b[5];
    // The smallest document is 5 bytes: its length and the closing zero. The stored length must
    // equal the file's size, so a truncated file or one with bytes appended is not taken apart
    // here.
    if (size < 5 || size > 0x7fffffffu || !in.ReadAt(0, b, 4) || Le32(b) != size) return false;
    const size_t keyLength = std::strlen(key);
    // The first element follows the 4 length bytes, and the last byte of the file is the
    // document's own terminator, which the walk must not take for an element.
    for (uint64_t pos = 4; pos + 1 < size;) {
        unsigned char type = 0;
        // A zero type byte ends a document; meeting it before the key was found means there is
        // nothing to take out.
        if (!in.ReadAt(pos, &type, 1) || type == 0) return false;
        // The element's key: the walk only needs to pass keys of a sensible length.
        char name[256];
        // The read stops before the document's last byte and at 256 bytes. A key with no
        // terminator inside that room makes the walk give up.
        const size_t room = static_cast<size_t>(std::min<uint64_t>(sizeof name, size - 1 - (pos + 1)));
        if (!in.ReadAt(pos + 1, name, room)) return false;
        const void* end = std::memchr(name, 0, room);
        if (end == nullptr) return false;
        const size_t nameLength = static_cast<size_t>(static_cast<const char*>(end) - name);
        const uint64_t value = pos + 1 + nameLength + 1;
        uint64_t valueSize = 0;
        // Each case yields how many bytes the value occupies after the key, length fields
        // included. The length of an embedded document or array already counts its own 4 bytes, so
        // nothing is added there, unlike binary and string values. Types without a case end the
        // walk.
        switch (type) {
            case 0x05:  // binary: length, subtype, bytes
                if (!in.ReadAt(value, b, 5)) return false;
                valueSize = 5 + static_cast<uint64_t>(Le32(b));
                break;
            case 0x02:  // string: length, bytes
                if (!in.ReadAt(value, b, 4)) return false;
                valueSize = 4 + static_cast<uint64_t>(Le32(b));
                break;
            case 0x03:
            case 0x04:  // document, array
                if (!in.ReadAt(value, b, 4)) return false;
                valueSize = Le32(b);
                break;
            case 0x10: valueSize = 4; break;
            case 0x08: valueSize = 1; break;
            case 0x01:
            case 0x09:
            case 0x11:
            case 0x12: valueSize = 8; break;
            case 0x0A: valueSize = 0; break;
            default: return false;
        }
        // The value has to end before the closing zero byte. The sum is made in 64 bits, so a huge
        // stored length cannot wrap round and pass.
        if (value + valueSize > size - 1) return false;
        if (nameLength == keyLength && std::memcmp(name, key, keyLength) == 0) {
            // Binary values of the deprecated subtype carry a second length inside their bytes, so
            // their data would not begin at value + 5. For type 0x05, b still holds the length and
            // subtype read in the switch above.
            if (type != 0x05 || b[4] == BSON_SUBTYPE_BINARY_DEPRECATED) return false;
            *offset = value + 5;
            *length = Le32(b);
            const uint64_t after = *offset + *length;
            // With 1000 data bytes at offset 40 in a file of 1100, the skeleton takes 100 bytes:
            // the 40 in front of the data and the 60 behind it.
            skeleton.assign(static_cast<size_t>(size - *length), 0);
            if (!in.ReadAt(0, skeleton.data(), static_cast<size_t>(*offset)) ||
                !in.ReadAt(after, skeleton.data() + *offset, static_cast<size_t>(size - after)))
                return false;
            // Both lengths are set to match the shortened bytes, here 100 and 0, so that libbson
            // accepts the skeleton and reports the element as an empty value. The signer and the
            // recipients can then be looked up as in a whole container.
            PutLe32(skeleton.data(), static_cast<uint32_t>(skeleton.size()));
            PutLe32(skeleton.data() + *offset - 5, 0);
            return true;
        }
        pos = value + valueSize;
    }
    return false;
}

// The key's SM3 with a signer's Z (the own signing key's when no point is given) over bytes fed
// in pieces; the handle is closed with the object.
class KeyDigest {
public:
    // A null point selects the key's own signing key, as signing needs; verification passes the x
    // ‖ y taken from the signer's certificate.
    KeyDigest(GM_KeyApi* api, const unsigned char* point) : api_(api) {
        if (point == nullptr) {
            status_ = api_->DigestInit(SGD_SM3, true, &hash_);
        } else {
            ECCPUBLICKEYBLOB pub{};
            // The blob has 64 bytes for a coordinate, and a 256-bit value sits right-aligned in
            // the last 32, with the zeros of pub{} in front. Writing it at the start would
            // describe a different point.
            pub.BitLen = 256;
            std::memcpy(pub.XCoordinate + 32, point, 32);
            std::memcpy(pub.YCoordinate + 32, point + 32, 32);
            status_ = api_->DigestInit(SGD_SM3, &pub, &hash_);
        }
    }
    ~KeyDigest() { api_->CloseHash(hash_); }
    KeyDigest(const KeyDigest&) = delete;
    KeyDigest& operator=(const KeyDigest&) = delete;
    long status() const { return status_; }
    bool Update(const unsigned char* data, size_t length) {
        // The first failure stays in status_ and later calls skip the key, so a caller may test
        // once at the end and still get the original status.
        if (status_ == 0) status_ = api_->DigestUpdate(hash_, const_cast<BYTE*>(data), static_cast<ULONG>(length));
        return status_ == 0;
    }
    long Final(BYTE* digest, ULONG* length) {
        if (status_ == 0) status_ = api_->DigestFinal(hash_, digest, length);
        return status_;
    }
    // The own key's signature r ‖ s over the finished digest (the PIN already checked).
    long Sign(BYTE rs[64]) {
        // Finishes the digest itself, so Final must not have been called before. The result is the
        // digest's status if that failed, else the signing's.
        BYTE value[1024] = {};
        ULONG length = sizeof value;
        if (Final(value, &length) != 0) return status_;
        return api_->SignDigest(value, length, rs);
    }

private:
    GM_KeyApi* api_;
    HANDLE hash_ = nullptr;
    long status_ = -1;
};

// The key's SM3 with the signer's Z (of the point x ‖ y) over bytes of a file read in pieces; each
// piece goes to also as well, when given. A read that fails (or also's false) gives
// kSm2FileNotOpened.
long DigestOfPieces(GM_KeyApi* api, PieceFile& in, uint64_t offset, uint64_t length, const unsigned char point[64],
                    std::vector<unsigned char>& value, const PieceSink& also = nullptr) {
    // Emptied first, so a failed call leaves no digest from an earlier one behind. Lengths beyond
    // 32 bits are refused with -1.
    value.clear();
    if (length > 0xffffffffu) return -1;
    KeyDigest digest(api, point);
    if (digest.status() != 0) return digest.status();
    // Pieces returns false both when the file cannot be read and when the callback stops it. This
    // flag keeps a failure of the key apart from a failure of the file, which is why it is tested
    // first afterwards.
    bool keyFailed = false;
    const bool read = in.Pieces(offset, length, [&](const unsigned char* p, size_t n) {
        keyFailed = !digest.Update(p, n);
        // The piece reaches `also` after the digest has taken it, so nothing is passed on once the
        // digest has failed.
        return !keyFailed && (!also || also(p, n));
    });
    if (keyFailed) return digest.status();
    if (!read) return kSm2FileNotOpened;
    BYTE bytes[1024] = {};
    ULONG n = sizeof bytes;
    if (digest.Final(bytes, &n) != 0) return digest.status();
    value.assign(bytes, bytes + n);
    return 0;
}

// VerifyWithCert over bytes of a file, digested in pieces; value receives the digest, which a
// second read of the bytes must give again.
long VerifyPiecesWithCert(GM_KeyApi* api, PieceFile& in, uint64_t offset, uint64_t length, const uint8_t* rs,
                          const uint8_t* cert, size_t certLength, std::vector<unsigned char>& value) {
    // rs must lead to 64 bytes, which FindSigner has checked. The digest is stored in value before
    // the signature is tested, so value means something to the caller only when the result is 0.
    unsigned char point[64];
    if (api == nullptr || !CertPublicPoint(cert, certLength, point)) return -1;
    const long rv = DigestOfPieces(api, in, offset, length, point, value);
    if (rv != 0) return rv;
    return api->VerifyDigest(const_cast<BYTE*>(rs), value.data(), static_cast<ULONG>(value.size()), point);
}

// SM4-CBC of the key-access library with key and IV (32 bytes) over OpenSSL's SM4: the same
// blocks, and its pad (each pad byte the pad length) on encryption when pad is set.
class Sm4Cbc {
public:
    // Bytes 0 to 15 of keyIv are the key and 16 to 31 the IV. Decrypting callers turn the pad off
    // and cut it themselves; with it on, OpenSSL holds back the last block until Final.
    Sm4Cbc(const unsigned char keyIv[32], bool encrypt, bool pad) : c_(EVP_CIPHER_CTX_new()) {
        ok_ = c_ != nullptr && EVP_CipherInit_ex(c_, EVP_sm4_cbc(), nullptr, keyIv, keyIv + 16, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(c_, pad ? 1 : 0) == 1;
    }
    ~Sm4Cbc() { EVP_CIPHER_CTX_free(c_); }
    Sm4Cbc(const Sm4Cbc&) = delete;
    Sm4Cbc& operator=(const Sm4Cbc&) = delete;
    // out takes length + 16 bytes.
    bool Update(const unsigned char* in, size_t length, unsigned char* out, size_t* outLength) {
        int n = 0;
        // ok_ also carries earlier failures, so after one of them the context is not used again.
        // The length test guards the cast to int, and zero bytes count as success with no output.
        ok_ = ok_ && length <= 0x7fffffffu &&
              (length == 0 || EVP_CipherUpdate(c_, out, &n, in, static_cast<int>(length)) == 1);
        *outLength = ok_ ? static_cast<size_t>(n) : 0;
        return ok_;
    }
    bool Final(unsigned char* out, size_t* outLength) {
        int n = 0;
        // With the pad on, this gives the last block even when the input was a multiple of 16: an
        // empty file still becomes 16 bytes.
        ok_ = ok_ && EVP_CipherFinal_ex(c_, out, &n) == 1;
        *outLength = ok_ ? static_cast<size_t>(n) : 0;
        return ok_;
    }

private:
    EVP_CIPHER_CTX* c_;
    bool ok_ = false;
};

// The last plain block of SM4-CBC data in a file, decrypted alone (its IV is the block before it,
// or the data's IV): SM4CBC_BAD_INPUT when the data is no padded cipher text, as the whole form
// finds it.
long LastPlainBlock(PieceFile& in, uint64_t offset, uint64_t length, const unsigned char keyIv[32],
                    unsigned char plain[16]) {
    // Padded cipher text has at least one block and is made of full blocks, because a full block
    // of pad is added to data that already ends on a boundary.
    if (length == 0 || length % 16 != 0) return SM4CBC_BAD_INPUT;
    unsigned char chained[32], blocks[32];
    // chained has the layout that Sm4Cbc takes: the same key, followed by the IV that belongs to
    // the last block.
    std::memcpy(chained, keyIv, 16);
    const unsigned char* last = blocks + 16;
    // A single block is chained to the data's own IV. Otherwise the last 32 bytes are read: for a
    // length of 48, block 2 becomes the IV and block 3 is decrypted. blocks + 16 holds the last
    // block in either case.
    if (length == 16) {
        std::memcpy(chained + 16, keyIv + 16, 16);
        if (!in.ReadAt(offset, blocks + 16, 16)) return kSm2FileNotOpened;
    } else {
        if (!in.ReadAt(offset + length - 32, blocks, 32)) return kSm2FileNotOpened;
        std::memcpy(chained + 16, blocks, 16);
    }
    // The pad is off so that Update returns the block at once.
    Sm4Cbc block(chained, false, false);
    OPENSSL_cleanse(chained, sizeof chained);
    size_t n = 0;
    if (!block.Update(last, 16, plain, &n) || n != 16) return SM4CBC_BAD_INPUT;
    // The last plain byte gives the pad length, from 1 to 16. OpenEnvelopeFile subtracts it from
    // the length, and the range together with the block test above keeps that difference from
    // going below zero.
    return plain[15] < 1 || plain[15] > 16 ? SM4CBC_BAD_INPUT : 0;
}

void EnsureReceivingFolders() {
    EnsureFolder(kTopFolder);
    EnsureFolder(kReceiveFolder);
}

}  // namespace

// The first table entry whose name occurs anywhere in cspName wins; the comparison is
// case-sensitive. The result is a string constant that needs no freeing, or null when no entry
// matches.
const char* Sm2DriverForCsp(const std::string& cspName) {
    static const char* const kDrivers[][2] = {
        {"ZGHD", "SKF_APP_VORT.dll"},
        {"HaiTai", "SKFAPI20069.DLL"},
        {"Longmai", "mtoken_gm3000.DLL"},
        {"EnterSafe", "ShuttleCsp11_3000GM.dll"},
    };
    for (const auto& d : kDrivers)
        if (cspName.find(d[0]) != std::string::npos) return d[1];
    return nullptr;
}

bool CertPublicPoint(const unsigned char* der, size_t length, unsigned char point[64]) {
    // A length outside 1 to kSm2CertMax is refused before parsing, which also keeps the cast to
    // long exact. When the function returns false, point is left as it was.
    if (der == nullptr || length == 0 || length > kSm2CertMax) return false;
    // d2i_X509 moves the pointer it is given, so it works on a copy.
    const unsigned char* p = der;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(length));
    if (x == nullptr) return false;
    const unsigned char* key = nullptr;
    int keyLength = 0;
    // key leads into the certificate object, hence the copy before X509_free. The accepted form is
    // 65 bytes, 0x04 followed by X and Y; an RSA key fails here because its encoding begins with
    // 0x30.
    bool ok = X509_PUBKEY_get0_param(nullptr, &key, &keyLength, nullptr, X509_get_X509_PUBKEY(x)) == 1 &&
              keyLength == 65 && key[0] == 0x04;
    if (ok) std::memcpy(point, key + 1, 64);
    X509_free(x);
    return ok;
}

long VerifyWithCert(GM_KeyApi* api, const unsigned char* data, size_t length, const std::string& signatureBase64,
                    const std::string& certBase64) {
    if (api == nullptr) return -1;
    std::vector<unsigned char> signature = DecodeBase64Bytes(signatureBase64);
    std::vector<unsigned char> cert = DecodeBase64Bytes(certBase64);
    unsigned char point[64];
    // These refusals give -1 without reaching the key; after them the result is whatever status
    // the wrapper's VerifySign returns.
    if (signature.size() != 64 || !CertPublicPoint(cert.data(), cert.size(), point)) return -1;
    if (length > 0xffffffffu) return -1;
    return api->VerifySign(signature.data(), 64, const_cast<unsigned char*>(data), static_cast<ULONG>(length), point,
                           64);
}

bool EnsureFolder(const std::string& ansiPath) {
    const std::string path = Utf8FromAnsi(ansiPath);
    DWORD attributes = GetFileAttributesA(path.c_str());
    // An existing folder is a success, while a file of that name gives false without a message.
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Makes the last level alone, so the parent folder must already exist.
    if (CreateDirectoryA(path.c_str(), nullptr)) return true;
    char text[1200];
    std::snprintf(text, sizeof text, "创建目录[%s]失败,请检查权限", ansiPath.c_str());
    MessageBoxA(nullptr, text, "创建目录失败", MB_OK);
    return false;
}

// OpenSSL returns 1 for success and other values for failure; on false the bytes must not be used
// as a key.
bool MakeRandomKey16(unsigned char out[16]) { return RAND_priv_bytes(out, 16) == 1; }

SM2Store::SM2Store() = default;

SM2Store::~SM2Store() { GMKeyWipe(pin_); }

// The steps depend on each other: the CSP's name gives the driver, the driver must be loaded
// before the login by certificate, and after the login the encryption certificate is taken from
// the wrapper.
long SM2Store::Init(const std::string& cspName, const std::string& certBase64) {
    api_ = std::make_unique<GM_KeyApi>();
    char systemDir[MAX_PATH] = {};
    GetSystemDirectoryA(systemDir, sizeof systemDir);
    const char* driver = Sm2DriverForCsp(cspName);
    if (driver == nullptr) return kSm2NoDriverForCsp;
    driverName_ = driver;
    api_->m_csLoaddllname = driverName_;
    char path[MAX_PATH * 2];
    // The wrapper's Init gets the full path in the system directory, while m_csLoaddllname keeps
    // the bare file name.
    std::snprintf(path, sizeof path, "%s\\%s", systemDir, driver);
    long rv = api_->Init(path);
    KEYCTL_LOG("SM2Store-Init-SKFInit", "Init cspname = %s dllname=%s return =%d", cspName.c_str(), driver,
               static_cast<int>(rv));
    if (rv != 0) return rv;
    rv = api_->LoginByCert(certBase64.c_str());
    KEYCTL_LOG("SM2Store-Init-SKFLogin", "return=%d", static_cast<int>(rv));
    if (rv != 0) return kSm2NotLoggedIn;
    // Set once the login has succeeded; SignData refuses to work before that.
    loggedIn_ = 1;
    encCert_ = EncodeText(api_->m_EncCert, static_cast<size_t>(api_->m_lEncCertLen));
    return 0;
}

void SM2Store::SetPin(const std::string& pin) {
    // The old PIN is wiped before the assignment, which could otherwise leave its bytes in a
    // released buffer or behind a shorter text.
    GMKeyWipe(pin_);
    pin_ = pin;
}

const std::string& SM2Store::WrapperPin() const {
    // Static because the function returns a reference, which must stay valid when there is no
    // wrapper.
    static const std::string kNone;
    return api_ ? api_->m_csPin : kNone;
}

// The working PIN becomes the one the key took last: after a refusal that is none, so the next
// operation asks in the dialog instead of spending another try on a PIN already refused.
long SM2Store::CheckPin() {
    if (!api_) return kSm2PinFailed;
    // The wrapper may take a PIN other than pin_, so the one it reports as verified replaces ours
    // below. Whatever status it gives, callers see just 0 or kSm2PinFailed.
    long rv = api_->VerifyPIN(pin_.c_str());
    GMKeyWipe(pin_);
    pin_ = api_->m_csVerifiedPin;
    return rv == 0 ? 0 : kSm2PinFailed;
}

// Every call checks the PIN first and returns that status unchanged. `failure` replaces the status
// of a failed signature; with 0, as SignData passes it, the wrapper's own status comes through.
long SM2Store::SignBytes(const unsigned char* data, size_t length, long failure) {
    long rv = CheckPin();
    if (rv != 0) return rv;
    BYTE rs[64] = {};
    ULONG rsLength = 0;
    rv = length > 0xffffffffu ? -1
                               : api_->Sign(const_cast<BYTE*>(data), static_cast<ULONG>(length), rs, &rsLength);
    if (rv != 0) {
        // After a failed signature the PIN is dropped, so the next operation starts without one.
        // signature_ keeps its former value, since it is replaced on success alone.
        GMKeyWipe(pin_);
        return failure != 0 ? failure : rv;
    }
    signature_ = EncodeText(rs, 64);
    return 0;
}

long SM2Store::SignData(const std::string& text) {
    if (!loggedIn_) return kSm2NotLoggedIn;
    // strlen ends the signed text at its first zero byte, even if the string is longer.
    long rv = SignBytes(reinterpret_cast<const unsigned char*>(text.c_str()), std::strlen(text.c_str()), 0);
    KEYCTL_LOG("SM2Store SignData", "src=%s  return=%d", text.c_str(), static_cast<int>(rv));
    if (rv == 0) KEYCTL_LOG("SM2Store SignData", "signdata=%s  return=%d", signature_.c_str(), static_cast<int>(rv));
    return rv;
}

long SM2Store::SignDecoded(const std::vector<unsigned char>& data) {
    return SignBytes(data.data(), data.size(), kSm2SignFailed);
}

// Gives x ‖ y of the signing key without the 32 zero bytes that stand in front of each coordinate
// in the blob. Needs an opened key but does not check the PIN.
bool SM2Store::SigningPoint(unsigned char point[64]) {
    ECCPUBLICKEYBLOB pub{};
    if (!api_ || api_->ExportPublicKey(&pub, true) != 0) return false;
    std::memcpy(point, pub.XCoordinate + 32, 32);
    std::memcpy(point + 32, pub.YCoordinate + 32, 32);
    return true;
}

long SM2Store::SignDigestOf(const unsigned char e[32], uint64_t length) {
    // As SignBytes: empty data is not signed (after the PIN check).
    std::vector<unsigned char> digest(e, e + 32);
    // length is that of the data behind the digest, not of e. An emptied digest is passed on, so
    // the PIN is still checked first, as it is for data signed directly.
    if (length == 0 || length > 0xffffffffu) digest.clear();
    return SignDigestBytes(digest);
}

long SM2Store::SignDataBase64(const std::string& base64) {
    long rv = SignDecoded(DecodeBase64Bytes(base64));
    KEYCTL_LOG("SM2Stor-SignDataBase64-pSKFApi->Sign", "srcbase64=%s  return=%d", base64.c_str(), static_cast<int>(rv));
    if (rv == 0)
        KEYCTL_LOG("SM2Store-SignDataBase64-Base64Encode", "signdata=%s  return=%d", signature_.c_str(),
                   static_cast<int>(rv));
    return rv;
}

long SM2Store::SignHashBase64(const std::string& base64) { return SignDigestBytes(DecodeBase64Bytes(base64)); }

// Signs a finished digest without hashing it again. The vector is taken by value because the
// wrapper wants a pointer it may write through.
long SM2Store::SignDigestBytes(std::vector<unsigned char> digest) {
    long rv = CheckPin();
    if (rv != 0) return rv;
    BYTE rs[64] = {};
    rv = api_->SignDigest(digest.data(), static_cast<ULONG>(digest.size()), rs);
    if (rv != 0) {
        GMKeyWipe(pin_);
        return kSm2SignFailed;
    }
    signature_ = EncodeText(rs, 64);
    return 0;
}

long SM2Store::ClearSignData() {
    signature_.clear();
    return 0;
}

bool SM2Store::KeyExist() {
    if (!api_) return false;
    // The random bytes are not used; that the key can produce them shows that it answers.
    BYTE random[10];
    return api_->GenRandom(random, sizeof random) == 0;
}

long SM2Store::DecryptBlob(const unsigned char* blob, size_t length) {
    if (!api_) return GMKEY_NOT_OPEN;
    // Tested first because the check of the cipher length subtracts kBlobFixed from length, which
    // would wrap for a shorter blob.
    if (blob == nullptr || length < kBlobFixed) return -1;
    // Copied byte by byte, since the blob may lie at an address not aligned for a 32-bit read.
    uint32_t cipherLength = 0;
    std::memcpy(&cipherLength, blob + 160, 4);
    // The plain data of SM2 is as long as C2; more than the result area takes is refused.
    if (cipherLength == 0 || cipherLength > kSm2PlainMax || cipherLength > length - kBlobFixed) return -1;
    // The blob moves into a buffer of its own with room for the whole structure. Bytes behind C2
    // are left out, such as the zero EncryptForCert appends: for a 32-byte value the blob has 197
    // bytes and 196 are copied.
    std::vector<unsigned char> cipher(sizeof(ECCCIPHERBLOB) + cipherLength, 0);
    std::memcpy(cipher.data(), blob, kBlobFixed + cipherLength);
    // The PIN is checked after the blob's shape, so a malformed blob neither opens the dialog nor
    // costs a try.
    long rv = CheckPin();
    if (rv != 0) return rv;
    BYTE plain[kSm2PlainMax] = {};
    ULONG plainLength = sizeof plain;
    rv = api_->PrvKeyDecrypt(kEncryptionKey, reinterpret_cast<ECCCIPHERBLOB*>(cipher.data()), plain, &plainLength);
    // The wrapper reports the length itself; one beyond the buffer must not reach EncodeText,
    // which would read past plain.
    if (rv == 0 && plainLength > sizeof plain) rv = -1;
    // The result is kept as Base64 in decrypted_, where EnvelopeKey picks it up. The buffer is
    // wiped on failure as well.
    if (rv == 0) decrypted_ = EncodeText(plain, plainLength);
    OPENSSL_cleanse(plain, sizeof plain);
    return rv;
}

long SM2Store::DecryptBase64(const std::string& base64) {
    std::vector<unsigned char> blob = DecodeBase64Bytes(base64);
    return DecryptBlob(blob.data(), blob.size());
}

long SM2Store::EncryptForCert(const unsigned char value[32], const std::string& certBase64,
                              std::vector<unsigned char>& blob) {
    std::vector<unsigned char> cert(kSm2CertMax);
    long certLength = static_cast<long>(cert.size());
    // certLength goes in as the room available and comes back as the decoded length.
    if (!DecodeBase64TableText(certBase64, cert.data(), &certLength) || certLength <= 0) return kSm2CertNotBase64;
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    unsigned char point[64];
    if (!api_ || !CertPublicPoint(cert.data(), static_cast<size_t>(certLength), point)) return kSm2EncryptFailed;
    std::memcpy(pub.XCoordinate + 32, point, 32);
    std::memcpy(pub.YCoordinate + 32, point + 32, 32);
    // The structure gets 64 extra bytes for C2, twice what a 32-byte value needs; a reported
    // length above that is refused before it is used for copying.
    std::vector<unsigned char> cipher(sizeof(ECCCIPHERBLOB) + 64, 0);
    auto* c = reinterpret_cast<ECCCIPHERBLOB*>(cipher.data());
    if (api_->ExtECCEncrypt(&pub, const_cast<BYTE*>(value), 32, c) != 0 || c->CipherLen > 64) return kSm2EncryptFailed;
    // Stores the fixed part and the real C2 bytes, not the whole buffer: 164 + 32 + 1 = 197 bytes
    // with the closing zero. DecryptBlob goes by CipherLen and so ignores that zero.
    blob.assign(cipher.begin(), cipher.begin() + static_cast<long>(kBlobFixed + c->CipherLen));
    blob.push_back(0);
    return 0;
}

long SM2Store::SignFile(const unsigned char* data, size_t length, const std::string& name,
                        std::vector<unsigned char>& out) {
    out.clear();
    // The container includes the signing certificate, so without one the method stops before
    // asking for the PIN.
    if (!api_ || api_->m_lSignCertLen <= 0) return kSm2NotLoggedIn;
    if (data == nullptr || length == 0) return kSm2InputEmpty;
    // A refused PIN and a failed signature both become kSm2SignFailed here.
    if (SignBytes(data, length, kSm2SignFailed) != 0) {
        DebugLine("xx_signa error:get sig_len error\n");
        return kSm2SignFailed;
    }
    // SignBytes leaves the signature as Base64 text, while the container stores its 64 raw bytes.
    std::vector<unsigned char> rs = DecodeBase64Bytes(signature_);
    BsonPtr doc(bson_sized_new(ContainerSize(length + name.size())));
    if (!AppendSignedContainer(doc.get(), data, length, length, name, rs.data(), api_->m_SignCert,
                               static_cast<size_t>(api_->m_lSignCertLen)))
        return kSm2SignFailed;
    CopyOut(doc.get(), out);
    return 0;
}

// Makes the container SignFile would make, in one pass over the input: head, then the data while
// it is being digested, then the tail, which can be built once the signature exists.
long SM2Store::SignFileStream(PieceFile& input, const std::string& outputPath) {
    if (!api_ || api_->m_lSignCertLen <= 0) return kSm2NotLoggedIn;
    const uint64_t length = input.size();
    if (length == 0) return kSm2InputEmpty;
    const unsigned char* cert = api_->m_SignCert;
    const size_t certLength = static_cast<size_t>(api_->m_lSignCertLen);
    // The head does not depend on the signature: it is framed with a placeholder.
    const unsigned char none[64] = {};
    // The placeholder has the 64 bytes of a real signature, so the total length written into the
    // head stays right when the second framing puts the true signature into the tail.
    Frame frame;
    BsonPtr framing(bson_new());
    const bool framed = AppendSignedContainer(framing.get(), nullptr, 0, length, outputPath, none, cert, certLength) &&
                        FrameAround(framing.get(), "b", length, frame);
    // The framing is tested before the PIN, so a file too large for a container fails without a
    // PIN being asked for, and the output is begun after both.
    if (!framed || CheckPin() != 0) {
        DebugLine("xx_signa error:get sig_len error\n");
        return kSm2SignFailed;
    }
    ReplacingFile out;
    if (!out.Begin(outputPath)) return kSm2FileNotOpened;
    KeyDigest digest(api_.get(), nullptr);
    bool keyFailed = digest.status() != 0;
    const bool passed = !keyFailed && out.Write(frame.head.data(), frame.head.size()) &&
                        input.Pieces(0, length, [&](const unsigned char* p, size_t n) {
                            // Each piece is digested before it is written, and keyFailed records
                            // which of the two stopped the pass.
                            keyFailed = !digest.Update(p, n);
                            return !keyFailed && out.Write(p, n);
                        });
    BYTE rs[64] = {};
    // The digest is signed just when all pieces went through. A failure of the key is reported
    // ahead of a failure of a file, since both leave `passed` false.
    if (keyFailed || (passed && digest.Sign(rs) != 0)) {
        GMKeyWipe(pin_);
        DebugLine("xx_signa error:get sig_len error\n");
        return kSm2SignFailed;
    }
    if (!passed) return kSm2FileNotOpened;
    signature_ = EncodeText(rs, 64);
    // Built again with the real signature; the head is already written, so just the new tail is
    // used.
    BsonPtr doc(bson_new());
    if (!AppendSignedContainer(doc.get(), nullptr, 0, length, outputPath, rs, cert, certLength) ||
        !FrameAround(doc.get(), "b", length, frame))
        return kSm2SignFailed;
    // Commit comes last: the returns before it leave the output uncommitted.
    if (!out.Write(frame.tail.data(), frame.tail.size()) || !out.Commit()) return kSm2FileNotOpened;
    return 0;
}

long SM2Store::VerifyFile(const unsigned char* data, size_t length, const std::string& outputPath) {
    bson_t doc;
    // bson_init_static copies nothing, so data must stay in place while body and the signer's
    // values are used.
    if (data == nullptr || !bson_init_static(&doc, data, length)) return kSm2NotBson;
    bson_iter_t it;
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    if (!bson_iter_init(&it, &doc) || !FindBinary(it, "b", &body, &bodyLength)) return -1;
    // The signature is checked before any folder or file is made. An empty outputPath means that
    // the container is verified and nothing is written.
    if (VerifySigner(api_.get(), &doc, body, bodyLength) != 0) return -1;
    EnsureReceivingFolders();
    if (!outputPath.empty()) WriteFileBytes(outputPath, body, bodyLength);
    DebugLine("信封成功\n");
    return 0;
}

long SM2Store::VerifyFileStream(PieceFile& container, const std::string& outputPath) {
    std::vector<unsigned char> skeleton;
    uint64_t offset = 0;
    uint32_t length = 0;
    // Containers the walk cannot take apart go to the whole form, which decides for itself whether
    // they are valid BSON.
    if (!Skeleton(container, "b", skeleton, &offset, &length)) {
        std::vector<unsigned char> whole;
        if (!container.ReadAll(whole)) return kSm2FileNotOpened;
        return VerifyFile(whole.data(), whole.size(), outputPath);
    }
    bson_t doc;
    // rs and cert lead into skeleton, so it must stay unchanged until the second read is done.
    if (!bson_init_static(&doc, skeleton.data(), skeleton.size())) return kSm2NotBson;
    const uint8_t *rs = nullptr, *cert = nullptr;
    uint32_t certLength = 0;
    std::vector<unsigned char> verified;
    if (!FindSigner(&doc, &rs, &cert, &certLength) ||
        VerifyPiecesWithCert(api_.get(), container, offset, length, rs, cert, certLength, verified) != 0)
        return -1;
    EnsureReceivingFolders();
    if (!outputPath.empty()) {
        // Written as the whole form writes it (a file that cannot be written is no failure), from a
        // second read that must give the digest verified.
        ReplacingFile out;
        // When the output cannot be begun, the second read still runs and must still match; just
        // the writing is left out.
        const bool begun = out.Begin(outputPath);
        unsigned char point[64];
        // The result needs no test, because VerifyPiecesWithCert has already taken the point from
        // this same certificate.
        CertPublicPoint(cert, certLength, point);
        std::vector<unsigned char> again;
        const long rv = DigestOfPieces(api_.get(), container, offset, length, point, again,
                                       [&](const unsigned char* p, size_t n) {
                                           if (begun) out.Write(p, n);
                                           return true;
                                       });
        // Compares the bytes just written with those verified. If the file changed between the
        // reads, the method returns before Commit.
        if (rv != 0 || again != verified) return -1;
        if (begun) out.Commit();
    }
    DebugLine("信封成功\n");
    return 0;
}

// Adds one entry per recipient under the keys "0", "1" and so on, which EnvelopeKey counts
// through: "c" is the certificate, "s" the key and IV encrypted for it. One recipient that cannot
// be served fails the whole envelope.
long SM2Store::AppendRecipients(const unsigned char keyIv[32], bson_t* recipients) {
    for (size_t i = 0; i < recipients_.size(); ++i) {
        std::vector<unsigned char> blob;
        if (EncryptForCert(keyIv, recipients_[i], blob) != 0) return kSm2RecipientFailed;
        std::vector<unsigned char> cert = DecodeBase64Bytes(recipients_[i]);
        char index[16];
        std::snprintf(index, sizeof index, "%d", static_cast<int>(i));
        bson_t entry;
        bool ok = bson_append_array_begin(recipients, index, -1, &entry);
        ok = ok && AppendBinary(&entry, "c", cert.data(), cert.size()) && AppendBinary(&entry, "s", blob.data(), blob.size());
        // The entry is ended before ok is looked at, so a failed append does not leave the child
        // open.
        if (!bson_append_array_end(recipients, &entry) || !ok) return kSm2RecipientFailed;
    }
    return 0;
}

long SM2Store::EnvelopeFile(const unsigned char* data, size_t length, std::vector<unsigned char>& out) {
    out.clear();
    // The container carries the signer's certificate: without one nothing is made.
    if (!api_ || api_->m_lSignCertLen <= 0) return kSm2NotLoggedIn;
    unsigned char keyIv[32];
    // Two draws: the first 16 bytes are the SM4 key, the rest the IV. Both are new for each
    // envelope.
    if (!MakeRandomKey16(keyIv) || !MakeRandomKey16(keyIv + 16)) return kSm2RecipientFailed;
    // Room for the padded length: 20 bytes need 32, 32 need 48, and an empty input needs 16.
    std::vector<unsigned char> encrypted(length / 16 * 16 + 16);
    long encryptedLength = static_cast<long>(encrypted.size());
    sm4_context sm4{};
    SM4SetEncryptKey(&sm4, keyIv);
    int st = SM4CbcPad(sm4.sk, 1, keyIv + 16, data, static_cast<long>(length), encrypted.data(), &encryptedLength);
    OPENSSL_cleanse(&sm4, sizeof sm4);
    if (st != SM4CBC_OK) {
        OPENSSL_cleanse(keyIv, sizeof keyIv);
        return st;
    }
    // The signature covers the enciphered bytes, so a receiver can check it before decrypting
    // anything.
    long rv = SignBytes(encrypted.data(), static_cast<size_t>(encryptedLength), kSm2SignFailed);
    if (rv != 0) {
        OPENSSL_cleanse(keyIv, sizeof keyIv);
        return rv;
    }
    BsonPtr recipients(bson_new());
    rv = AppendRecipients(keyIv, recipients.get());
    // From here the key exists just inside the recipients' blobs, so the local copy is wiped
    // before the status is looked at.
    OPENSSL_cleanse(keyIv, sizeof keyIv);
    if (rv != 0) return rv;
    std::vector<unsigned char> rs = DecodeBase64Bytes(signature_);
    BsonPtr doc(bson_sized_new(ContainerSize(recipients->len + static_cast<size_t>(encryptedLength))));
    bool ok = AppendEnvelopeContainer(doc.get(), recipients.get(), encrypted.data(), static_cast<size_t>(encryptedLength),
                                      length, rs.data(), api_->m_SignCert, static_cast<size_t>(api_->m_lSignCertLen));
    if (!ok) return kSm2SignFailed;
    CopyOut(doc.get(), out);
    return 0;
}

long SM2Store::EnvelopeFileStream(PieceFile& input, const std::string& outputPath) {
    if (!api_ || api_->m_lSignCertLen <= 0) return kSm2NotLoggedIn;
    const uint64_t length = input.size();
    // Known from the plain length alone, which lets the head with its final lengths be written
    // before anything is enciphered.
    const uint64_t encryptedLength = length / 16 * 16 + 16;
    const unsigned char* cert = api_->m_SignCert;
    const size_t certLength = static_cast<size_t>(api_->m_lSignCertLen);
    unsigned char keyIv[32];
    if (!MakeRandomKey16(keyIv) || !MakeRandomKey16(keyIv + 16)) return kSm2RecipientFailed;
    // Declared right after the key is made, so the key is wiped on each of the returns that
    // follow.
    struct Wipe {
        unsigned char* p;
        ~Wipe() { OPENSSL_cleanse(p, 32); }
    } wipe{keyIv};
    // The whole enciphered length must fit the key's 32-bit digest length; tested before the PIN
    // is asked for.
    if (encryptedLength > 0xffffffffu) return kSm2SignFailed;
    long rv = CheckPin();
    if (rv != 0) return rv;
    BsonPtr recipients(bson_new());
    // The recipients stand in front of the data in the container, so they must be complete before
    // the head can be written.
    rv = AppendRecipients(keyIv, recipients.get());
    if (rv != 0) return rv;
    const unsigned char none[64] = {};
    Frame frame;
    BsonPtr framing(bson_new());
    if (!AppendEnvelopeContainer(framing.get(), recipients.get(), nullptr, 0, length, none, cert, certLength) ||
        !FrameAround(framing.get(), "e", encryptedLength, frame))
        return kSm2SignFailed;
    ReplacingFile out;
    if (!out.Begin(outputPath)) return kSm2FileNotOpened;
    KeyDigest digest(api_.get(), nullptr);
    Sm4Cbc cipher(keyIv, true, true);
    // OpenSSL can return up to 15 bytes more than it was given, because it may still hold part of
    // a block from the piece before.
    std::vector<unsigned char> buffer(std::min<uint64_t>(length, FilePieceSize()) + 16);
    bool keyFailed = digest.status() != 0, cipherFailed = false;
    auto pass = [&](const unsigned char* p, size_t n) {
        // A short piece may complete no block, and then there is nothing to digest.
        if (n > 0) keyFailed = !digest.Update(p, n);
        return !keyFailed && out.Write(p, n);
    };
    size_t n = 0;
    bool passed = !keyFailed && out.Write(frame.head.data(), frame.head.size()) &&
                  input.Pieces(0, length, [&](const unsigned char* p, size_t m) {
                      cipherFailed = !cipher.Update(p, m, buffer.data(), &n);
                      return !cipherFailed && pass(buffer.data(), n);
                  });
    // The last block with the pad comes out here and must be digested and written like the others,
    // or the data would be shorter than the length in the head. A 20-byte file gives 16 bytes from
    // Update and 16 from Final.
    if (passed) {
        cipherFailed = !cipher.Final(buffer.data(), &n);
        passed = !cipherFailed && pass(buffer.data(), n);
    }
    if (cipherFailed) return SM4CBC_BAD_ARGUMENT;
    BYTE rs[64] = {};
    if (keyFailed || (passed && digest.Sign(rs) != 0)) {
        GMKeyWipe(pin_);
        return kSm2SignFailed;
    }
    if (!passed) return kSm2FileNotOpened;
    signature_ = EncodeText(rs, 64);
    // As in SignFileStream, the second framing serves for its tail with the real signature, at
    // unchanged lengths.
    BsonPtr doc(bson_new());
    if (!AppendEnvelopeContainer(doc.get(), recipients.get(), nullptr, 0, length, rs, cert, certLength) ||
        !FrameAround(doc.get(), "e", encryptedLength, frame))
        return kSm2SignFailed;
    if (!out.Write(frame.tail.data(), frame.tail.size()) || !out.Commit()) return kSm2FileNotOpened;
    return 0;
}

// Works in a fixed order: find our recipient entry, let `verify` check the signature, then decrypt
// the key. The check is a callable because the whole form has the enciphered bytes in memory,
// while the stream form has an empty "e" and digests the file instead.
template <typename Verify>
long SM2Store::EnvelopeKey(const bson_t* doc, const Verify& verify, std::vector<unsigned char>& keyIv) {
    keyIv.clear();
    if (!api_) return kSm2NoRecipientEntry;
    const std::string ours = EncodeText(api_->m_EncCert, static_cast<size_t>(api_->m_lEncCertLen));

    bson_iter_t top;
    const uint8_t* list = nullptr;
    uint32_t listLength = 0;
    bson_t recipients;
    // top stays at the start, since FindBinary searches with a copy, and is used again for "e"
    // further down.
    if (!bson_iter_init(&top, doc) || !FindBinary(top, "j", &list, &listLength) ||
        !bson_init_static(&recipients, list, listLength))
        return kSm2NoRecipientEntry;
    const uint8_t* wrapped = nullptr;
    uint32_t wrappedLength = 0;
    // The entries are numbered from 0 without gaps, so the first missing index ends the list with
    // no entry for this key.
    for (int i = 0;; ++i) {
        char index[16];
        std::snprintf(index, sizeof index, "%d", i);
        bson_iter_t it, entry;
        if (!bson_iter_init(&it, &recipients) || !bson_iter_find(&it, index)) return kSm2NoRecipientEntry;
        if (!(BSON_ITER_HOLDS_ARRAY(&it) || BSON_ITER_HOLDS_DOCUMENT(&it)) || !bson_iter_recurse(&it, &entry)) continue;
        const uint8_t* cert = nullptr;
        uint32_t certLength = 0;
        // Recipients are matched by the full certificate bytes. Without the test for an empty
        // `ours`, a key without an encryption certificate would match an entry whose "c" is empty.
        if (!ours.empty() && FindBinary(entry, "c", &cert, &certLength) && EncodeText(cert, certLength) == ours) {
            // A missing "s" is remembered as length 0 and reported after the signature check, so a
            // bad signature takes precedence.
            if (!FindBinary(entry, "s", &wrapped, &wrappedLength)) wrappedLength = 0;
            break;
        }
    }

    const uint8_t* encrypted = nullptr;
    uint32_t encryptedLength = 0;
    // Done before DecryptBlob, so a container whose signature fails never leads to a PIN check or
    // a private key operation.
    if (!FindBinary(top, "e", &encrypted, &encryptedLength) || verify(doc, encrypted, encryptedLength) != 0)
        return kSm2SignatureBad;
    if (wrappedLength == 0 || wrappedLength > kSm2RecipientBlobMax || DecryptBlob(wrapped, wrappedLength) != 0)
        return kSm2FileKeyNotDecrypted;
    keyIv = DecodeBase64Bytes(decrypted_);
    // Key and IV need 32 bytes; anything shorter is wiped and refused, so on success callers can
    // read keyIv + 16 without a test of their own.
    if (keyIv.size() < 32) {
        OPENSSL_cleanse(keyIv.data(), keyIv.size());
        keyIv.clear();
        return kSm2FileKeyNotDecrypted;
    }
    return 0;
}

long SM2Store::OpenEnvelope(const unsigned char* data, size_t length, std::vector<unsigned char>& plain) {
    plain.clear();
    if (data == nullptr || length == 0) return -1;
    bson_t doc;
    if (!bson_init_static(&doc, data, length)) return kSm2NotBson;
    std::vector<unsigned char> keyIv;
    long rv = EnvelopeKey(
        &doc,
        [this](const bson_t* d, const uint8_t* e, uint32_t n) { return VerifySigner(api_.get(), d, e, n); }, keyIv);
    if (rv != 0) return rv;
    const uint8_t* encrypted = nullptr;
    uint32_t encryptedLength = 0;
    bson_iter_t top;
    bson_iter_init(&top, &doc);
    // Not tested again: EnvelopeKey has succeeded on this document, and it requires "e" to be
    // binary.
    FindBinary(top, "e", &encrypted, &encryptedLength);
    sm4_context sm4{};
    SM4SetDecryptKey(&sm4, keyIv.data());
    // At least one byte, so that plain.data() is a real buffer even for an empty "e". The plain
    // text is never longer than the cipher text.
    plain.resize(encryptedLength > 0 ? encryptedLength : 1);
    long plainLength = static_cast<long>(plain.size());
    int st = SM4CbcPad(sm4.sk, 0, keyIv.data() + 16, encrypted, static_cast<long>(encryptedLength), plain.data(),
                       &plainLength);
    OPENSSL_cleanse(&sm4, sizeof sm4);
    OPENSSL_cleanse(keyIv.data(), keyIv.size());
    if (st != SM4CBC_OK) {
        plain.clear();
        return st;
    }
    // Cuts off the pad: 32 enciphered bytes of a 20-byte file leave 20.
    plain.resize(static_cast<size_t>(plainLength));
    return 0;
}

long SM2Store::OpenEnvelopeFile(const std::string& containerPath, const std::string& outputPath) {
    PieceFile container;
    if (container.Open(containerPath) != FileRead::Ok) {
        DebugLine("文件打开失败，请核对文件是否存在\n");
        return kSm2FileNotOpened;
    }
    if (container.size() == 0) return kSm2InputEmpty;
    std::vector<unsigned char> skeleton;
    uint64_t offset = 0;
    uint32_t length = 0;
    if (!Skeleton(container, "e", skeleton, &offset, &length)) {
        // Not a container the walk takes apart: read whole, as it always was.
        std::vector<unsigned char> whole, plain;
        if (!container.ReadAll(whole)) return kSm2FileNotOpened;
        long rv = OpenEnvelope(whole.data(), whole.size(), plain);
        // Releases the container's memory before the plain text is written.
        whole = std::vector<unsigned char>();
        if (rv != 0) {
            DebugLine("解信失败\n");
            return rv;
        }
        EnsureReceivingFolders();
        if (!WriteFileBytes(outputPath, plain.data(), plain.size())) return kSm2FileNotOpened;
        DebugLine("解信成功\n");
        return 0;
    }
    bson_t doc;
    if (!bson_init_static(&doc, skeleton.data(), skeleton.size())) return kSm2NotBson;
    std::vector<unsigned char> verified;
    unsigned char point[64] = {};
    std::vector<unsigned char> keyIv;
    long rv = EnvelopeKey(
        &doc,
        [&](const bson_t* d, const uint8_t*, uint32_t) -> long {
            const uint8_t *rs = nullptr, *cert = nullptr;
            uint32_t certLength = 0;
            if (!FindSigner(d, &rs, &cert, &certLength)) return -1;
            // The point is kept for the second read. An unusable certificate needs no test here,
            // because VerifyPiecesWithCert returns -1 for it.
            CertPublicPoint(cert, certLength, point);
            return VerifyPiecesWithCert(api_.get(), container, offset, length, rs, cert, certLength, verified);
        },
        keyIv);
    struct Wipe {
        std::vector<unsigned char>& v;
        ~Wipe() { OPENSSL_cleanse(v.data(), v.size()); }
    } wipe{keyIv};
    // The pad is read from the last block first, so that a bad one fails before anything is made.
    unsigned char plainLast[16] = {};
    // keyIv holds 32 bytes just when EnvelopeKey returned 0, so the block is read under that
    // condition alone.
    if (rv == 0) rv = LastPlainBlock(container, offset, length, keyIv.data(), plainLast);
    if (rv != 0) {
        DebugLine("解信失败\n");
        return rv;
    }
    EnsureReceivingFolders();
    ReplacingFile out;
    if (!out.Begin(outputPath)) return kSm2FileNotOpened;
    // With 32 enciphered bytes and a pad of 12 this is 20, the number of bytes to be written.
    const uint64_t plainLength = length - plainLast[15];
    // The pad is off, so blocks come out as soon as they are complete and the cut is made by
    // counting.
    Sm4Cbc cipher(keyIv.data(), false, false);
    std::vector<unsigned char> buffer(std::min<uint64_t>(length, FilePieceSize()) + 16);
    uint64_t written = 0;
    size_t n = 0;
    bool cipherFailed = false;
    std::vector<unsigned char> again;
    // The second read deciphers; its digest must be the one verified.
    const long read = DigestOfPieces(api_.get(), container, offset, length, point, again,
                                     [&](const unsigned char* p, size_t m) {
                                         // Deciphers the piece, then keeps no more than is still
                                         // missing from plainLength. For one piece of 32 bytes
                                         // with a pad of 12, n is 32 and keep is 20. If the pad
                                         // falls into a piece of its own, keep is 0 there.
                                         cipherFailed = !cipher.Update(p, m, buffer.data(), &n);
                                         const size_t keep =
                                             static_cast<size_t>(std::min<uint64_t>(n, plainLength - written));
                                         written += keep;
                                         return !cipherFailed && out.Write(buffer.data(), keep);
                                     });
    // A cipher failure also stops the read, so it is tested first; otherwise it would be reported
    // as a file that cannot be opened.
    if (cipherFailed) return SM4CBC_BAD_INPUT;
    if (read == kSm2FileNotOpened) return kSm2FileNotOpened;
    // The plain text is written before the second digest is known. Commit therefore waits for this
    // comparison, which shows that the deciphered bytes are the ones whose signature was verified.
    if (read != 0 || again != verified) return kSm2SignatureBad;
    if (!out.Commit()) return kSm2FileNotOpened;
    DebugLine("解信成功\n");
    return 0;
}

std::string SM2Store::GetKeySN() const { return api_ ? api_->GetDeviceSN() : std::string(); }

}  // namespace keyctl
