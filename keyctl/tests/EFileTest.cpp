// The EFile object with KeyStore objects on the software SKF token: files wrapped for recipients
// and signers and read again, the container read with libbson, signatures checked with OpenSSL
// over the bytes they cover, the content key opened on the key and the content decrypted with
// OpenSSL's SM4, signer time stamps from the loopback service, downloads from loopback servers and
// the folder browser answered by the UI script.
#include <gtest/gtest.h>

#include <shlobj.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <bson/bson.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "FileStream.h"
#include "KeyStoreHelpers.h"
#include "KeyStorePieces.h"
#include "ModuleSettings.h"
#include "PagePathCases.h"
#include "Sm2TokenFixture.h"
#include "TimeStampTestUtil.h"
#include "testsupport/LocalHttpServer.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TimeStampService.h"
#include "vort/com/TypeInfo.h"
#include "vort/win/Registry.h"
#include "vort/ui/UiService.h"

namespace {

using namespace keyctl_test;
using vort::test::TimeStampService;
using Bytes = std::vector<uint8_t>;

// Expected from Open for a missing file, a refused page path, a cancelled browser or a failed
// download, and from the two save methods when the target cannot be written. The value alone does
// not tell which of these happened.
constexpr LONG kFileNotOpened = 0x40000001;
// The answer of IsEFile both for a plain source file and after a container was refused.
constexpr LONG kNotBson = 0x40000002;
constexpr LONG kNoContainerToSave = 0x40000004;
constexpr LONG kEntryWithoutSignature = 0x40000007;
// Enc gives this once the content is fixed as plain: after Sign on an unencrypted source file, or
// on an opened container that holds "b".
constexpr LONG kHoldsPlainContent = 0x40000009;
// Dec gives this for a key that is no recipient, for a bad pad, for content that is all pad, and
// when no container is open.
constexpr LONG kNotDecrypted = 0x4000000a;
// Enc gives this on an opened encrypted container, even after Dec succeeded on it.
constexpr LONG kHoldsContainer = 0x4000000b;
// Shared by several methods: opening bytes that are no valid BSON, Verify and
// IsSourceFileEncrypted on a source file, and SaveSourceEFile when there is no plain content to
// write.
constexpr LONG kNotContainer = 0x4000000c;
// IsSourceFileEncrypted answers this for a container with an empty "j" or none at all, and also
// after a failed OpenStream; 0 means that there are recipients.
constexpr LONG kNoRecipients = 0x4000000d;
constexpr LONG kNoContainerToVerify = 0x40000010;
constexpr LONG kNoKeyStore = 0x40000011;

// A BSON element read back: binary bytes, an int32, a bool, or the entries of a list.
struct Element {
    // The default type marks an element that was not there: indexing a Document with an unknown
    // key inserts an Element with no bytes, so a missing field fails its comparison instead of
    // throwing.
    bson_type_t type = BSON_TYPE_EOD;
    // Holds the value of a binary element or, for a numbered list entry, the whole nested document
    // still in BSON form.
    Bytes bytes;
    int32_t number = 0;
    bool flag = false;
    std::vector<std::map<std::string, Element>> entries;  // "0", "1", ... of an array
};
using Document = std::map<std::string, Element>;

// Declared ahead because ReadElement and ReadDocument call each other. The default for order
// stands here only, since C++ does not allow it to be repeated at the definition.
Document ReadDocument(const uint8_t* data, size_t length, std::vector<std::string>* order = nullptr);

// Lists are read in two steps: ReadDocument first returns the numbered entries as raw bytes, and
// each of these is then parsed as a document of its own. An element of another type comes back
// with its type set and its value fields at their defaults.
Element ReadElement(const bson_iter_t* it) {
    Element e;
    e.type = bson_iter_type(it);
    if (BSON_ITER_HOLDS_BINARY(it)) {
        bson_subtype_t sub;
        uint32_t n = 0;
        const uint8_t* p = nullptr;
        bson_iter_binary(it, &sub, &n, &p);
        // The containers use the generic binary subtype throughout, so any other subtype is
        // reported even where a test does not look at the type.
        EXPECT_EQ(sub, BSON_SUBTYPE_BINARY);
        e.bytes.assign(p, p + n);
    } else if (BSON_ITER_HOLDS_INT32(it)) {
        e.number = bson_iter_int32(it);
    } else if (BSON_ITER_HOLDS_BOOL(it)) {
        e.flag = bson_iter_bool(it);
    } else if (BSON_ITER_HOLDS_ARRAY(it)) {
        uint32_t n = 0;
        const uint8_t* p = nullptr;
        bson_iter_array(it, &n, &p);
        std::vector<std::string> keys;
        // Passing &keys does more than collect the names: a non-null order is what makes
        // ReadDocument keep the entries "0", "1" and so on as raw bytes.
        Document list = ReadDocument(p, n, &keys);
        for (size_t i = 0; i < keys.size(); ++i) {
            // Keys are compared by position: the entry at i = 1 must be named "1". A gap, a
            // repeated number or a swapped pair shows here.
            EXPECT_EQ(keys[i], std::to_string(i)) << "list entries are numbered in order";
            EXPECT_EQ(list[keys[i]].type, BSON_TYPE_ARRAY) << "an entry is array-typed";
            std::vector<std::string> entryKeys;
            const Bytes& raw = list[keys[i]].bytes;
            // The fields of an entry have letter names such as "k" or "c", so this call reads them
            // as values although it passes an order as well.
            e.entries.push_back(ReadDocument(raw.data(), raw.size(), &entryKeys));
        }
    }
    return e;
}

// Bytes that libbson cannot start to read give an empty Document, so the caller's field checks are
// what report the failure. The map sorts by key; the order in the container is kept only in the
// vector.
Document ReadDocument(const uint8_t* data, size_t length, std::vector<std::string>* order) {
    Document doc;
    bson_t b;
    bson_iter_t it;
    if (!bson_init_static(&b, data, length) || !bson_iter_init(&it, &b)) return doc;
    while (bson_iter_next(&it)) {
        if (order != nullptr) order->push_back(bson_iter_key(&it));
        Element e;
        // The name tells a list entry from a field: "a" holds a letter and goes to ReadElement,
        // while "0" or "12" is digits alone and stays raw. Without an order the test is skipped
        // and ReadElement handles the array.
        if (BSON_ITER_HOLDS_ARRAY(&it) && order != nullptr && std::string(bson_iter_key(&it)).find_first_not_of("0123456789") == std::string::npos) {
            // An entry of a list: kept as its raw bytes for the caller to read.
            uint32_t n = 0;
            const uint8_t* p = nullptr;
            bson_iter_array(&it, &n, &p);
            e.type = BSON_TYPE_ARRAY;
            e.bytes.assign(p, p + n);
        } else {
            e = ReadElement(&it);
        }
        // The key is read from the iterator again, so this must come before the next
        // bson_iter_next. A repeated key overwrites the earlier element, while order lists both.
        doc[bson_iter_key(&it)] = std::move(e);
    }
    return doc;
}

Document ReadContainer(const std::string& base64, std::vector<std::string>* order = nullptr) {
    const Bytes raw = Unb64(base64);
    return ReadDocument(raw.data(), raw.size(), order);
}

// An EFile of the objects library in the test program, with its methods as plain calls.
struct EFileRef {
    // Owned: the reference that CreateEFile hands out is given back in the destructor, so the end
    // of a scope is also the end of the object.
    keyctl::IEFile* p = nullptr;
    EFileRef() { EXPECT_EQ(keyctl::CreateEFile(nullptr, keyctl::IID_IEFile, reinterpret_cast<void**>(&p)), S_OK); }
    ~EFileRef() {
        if (p != nullptr) p->Release();
    }
    // A copy would hold the same pointer without a reference of its own, and the second destructor
    // would release it once too often.
    EFileRef(const EFileRef&) = delete;
    EFileRef& operator=(const EFileRef&) = delete;
    keyctl::IEFile* operator->() const { return p; }

    // EFile methods return S_OK even when the work fails and put the outcome in the LONG. This
    // checks the first and returns the second. The start value -99 is none of the expected
    // statuses, so a method that leaves its output unwritten cannot pass for success.
    template <class F>
    static LONG Status(F call) {
        LONG v = -99;
        EXPECT_EQ(call(&v), S_OK);
        return v;
    }
    // The tests pass mode 1 for a source file that is to be wrapped and mode 0 for a container
    // that is to be read. OpenStream takes the same two modes for Base64 text.
    LONG Open(const std::string& name, LONG mode) const { return Status([&](LONG* v) { return p->Open(Arg(name), mode, v); }); }
    LONG OpenStream(const std::string& b64, LONG mode) const {
        return Status([&](LONG* v) { return p->OpenStream(Arg(b64), mode, v); });
    }
    // An empty tsa asks for no time stamp. The key store may be null, which the status test uses
    // to get kNoKeyStore.
    LONG Sign(IDispatch* ks, const std::string& tsa = "") const {
        return Status([&](LONG* v) { return p->Sign(ks, Arg(tsa), v); });
    }
    // The recipient's certificate goes in as Base64; the second text is passed empty in every
    // call. The key store that does the key encryption is the one given to SetKeyStore before.
    LONG Enc(const std::string& cert) const { return Status([&](LONG* v) { return p->Enc(Arg(cert), Arg(""), v); }); }
    LONG Verify(IDispatch* ks, LONG index) const { return Status([&](LONG* v) { return p->Verify(ks, index, v); }); }
    LONG Dec(IDispatch* ks) const { return Status([&](LONG* v) { return p->Dec(ks, v); }); }
    // One wrapper for both lists: true counts the signers in "a", false the recipients in "j".
    LONG Count(bool signers) const {
        return Status([&](LONG* v) { return signers ? p->GetSignCertCount(v) : p->GetEncCertCount(v); });
    }
    LONG Encrypted() const { return Status([&](LONG* v) { return p->IsSourceFileEncrypted(v); }); }
    LONG IsEFile() const { return Status([&](LONG* v) { return p->IsEFile(v); }); }
    LONG SaveAs(const std::string& path) const { return Status([&](LONG* v) { return p->SaveAsEFile(Arg(path), v); }); }
    LONG SaveSource(const std::string& path) const {
        return Status([&](LONG* v) { return p->SaveSourceEFile(Arg(path), v); });
    }
    LONG Close() const { return Status([&](LONG* v) { return p->Close(v); }); }
    std::string Compose() const { return TextOf([&](BSTR* b) { return p->ComposeEFile(b); }); }
    std::string Source() const { return TextOf([&](BSTR* b) { return p->GetSourceEFile(b); }); }
    std::string Version() const { return TextOf([&](BSTR* b) { return p->Version(b); }); }
    std::string SourceName() const { return TextOf([&](BSTR* b) { return p->GetSourceFileName(b); }); }
};

// SM4-CBC with PKCS#7 padding by OpenSSL, either way.
Bytes OpenSslSm4(const Bytes& keyIv, const Bytes& input, bool encrypt) {
    // Padding adds 1 to 16 bytes, so one block of room is enough: 3000 bytes grow to 3008, and 16
    // bytes grow to 32.
    Bytes out(input.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The length check stands first so that a short key stops the chain before data() + 16 is
    // read. The 32 bytes are the key followed by the IV. When decrypting, the final call fails on
    // a bad pad.
    const bool ok = keyIv.size() == 32 &&
                    EVP_CipherInit_ex(ctx, EVP_sm4_cbc(), nullptr, keyIv.data(), keyIv.data() + 16, encrypt ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &n1, input.data(), static_cast<int>(input.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    // Freed before the result is looked at, so the failing path releases the context as well.
    EVP_CIPHER_CTX_free(ctx);
    // Failure gives an empty vector, the same as decrypting to no bytes. Callers compare with the
    // expected content, so for non-empty content the two cannot be confused.
    if (!ok) return {};
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}
Bytes OpenSslSm4Decrypt(const Bytes& keyIv, const Bytes& cipher) { return OpenSslSm4(keyIv, cipher, false); }
Bytes OpenSslSm4Encrypt(const Bytes& keyIv, const Bytes& plain) { return OpenSslSm4(keyIv, plain, true); }

// Gives each test a 3000-byte source file in the drive folder. The tests address it by its page
// name through the EFile and by its host path when they read or change it directly.
class EFileTest : public Sm2TokenTest {
protected:
    void SetUp() override {
        Sm2TokenTest::SetUp();
        MoreKeys();
        content_.resize(3000);
        // The values run with a period of 251 bytes (7, 138, 18, ...), which does not line up with
        // 16-byte blocks, so a moved or repeated block changes the content. 3000 is 187 blocks and
        // 8 bytes, so the last block needs real padding.
        for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 131 + 7) % 251);
        path_ = Page("report.bin");
        vort::test::WriteFileBytes(Host("report.bin"), content_);
    }
    // A file as a page names it ("C:/name": the source name is what follows the last '/'), and
    // where it lies in the machine root.
    static std::string Page(const std::string& name) { return "C:/" + name; }
    // Page("x.bin") and Host("x.bin") name the same file: "C:/x.bin" for the object, drive_c/x.bin
    // below the root for the test's own reads and writes.
    std::filesystem::path Host(const std::string& name) const { return root() / "drive_c" / name; }
    // A KeyStore opened with a certificate, its PIN set so that no dialog is shown.
    static void OpenStore(KeyStoreRef& ks, const Bytes& cert) {
        // ASSERT leaves only this helper when it fails, not the test that called it; the test goes
        // on with a store that is not open.
        ASSERT_EQ(ks.Init(kCsp, B64(cert)), 0);
        ASSERT_EQ(ks.SetWorkPin(kPin), 0);
    }
    Bytes ContentBytes() const { return Bytes(content_.begin(), content_.end()); }

    std::string content_;
    std::string path_;
};

// Walks the whole path once: wrap, take the container apart with libbson and OpenSSL, then read it
// with fresh EFile objects. Checking the layout without EFile first keeps a mistake shared by its
// writer and its reader from cancelling out.
TEST_F(EFileTest, WrapForTwoRecipientsAndOneSignerThenReadWithEitherKey) {
    KeyStoreRef signer, recipientA, recipientB, stranger;
    // The same holder has two certificates: the signing one serves for signatures and the
    // encryption one for opening the content key. A store is opened with one of them.
    OpenStore(signer, a1_.signDer);
    OpenStore(recipientA, a1_.encDer);
    OpenStore(recipientB, b1_.encDer);
    OpenStore(stranger, a2_.encDer);

    std::string composed;
    {
        // The object ends with this block, so the later readers have nothing but the composed text
        // to go by.
        EFileRef ef;
        ASSERT_EQ(ef.Open(path_, 1), 0);
        // Enc takes its key store from here and fails with kNoKeyStore without it, while Sign is
        // given its store as an argument.
        ef->SetKeyStore(signer.p);
        ASSERT_EQ(ef.Enc(B64(a1_.encDer)), 0);
        ASSERT_EQ(ef.Enc(B64(b1_.encDer)), 0);
        // Signing comes after both Enc calls so that the signature covers the ciphertext "e".
        // Signed first, the plain file could no longer be encrypted.
        ASSERT_EQ(ef.Sign(signer.p), 0);
        composed = ef.Compose();
    }
    std::vector<std::string> order;
    Document doc = ReadContainer(composed, &order);
    EXPECT_EQ(order, (std::vector<std::string>{"h", "v", "l", "n", "m", "e", "a", "j"}));
    EXPECT_EQ(doc["h"].bytes, Bytes({'E', 'N', 'C', 'F', 'I', 'L', 'E'}));
    EXPECT_EQ(doc["v"].bytes, Bytes({'2', '0', '0', '0', '0'}));
    EXPECT_EQ(doc["l"].type, BSON_TYPE_INT32);
    // "l" is the length of the plain file, not that of "e", which the padding brings to 3008.
    EXPECT_EQ(doc["l"].number, 3000);
    // For "C:/report.bin" the last '/' is at index 2, so the name starts at index 3 and "n" must
    // hold "report.bin" without drive or folder.
    EXPECT_EQ(doc["n"].bytes, Bytes(path_.begin() + static_cast<long>(path_.rfind('/') + 1), path_.end()));
    EXPECT_EQ(doc["m"].bytes, Bytes({'2', '0', '1', '7', '0', '7', '1', '0'}));
    ASSERT_EQ(doc["a"].entries.size(), 1u);
    ASSERT_EQ(doc["j"].entries.size(), 2u);

    // The signer: "k" is the key's SM2 signature over the ciphertext, as OpenSSL checks it.
    Document& entry = doc["a"].entries[0];
    EXPECT_EQ(entry["d"].bytes, a1_.signDer);
    EXPECT_EQ(entry["f"].type, BSON_TYPE_BOOL);
    EXPECT_TRUE(entry["f"].flag);
    EXPECT_EQ(entry["t"].type, BSON_TYPE_INT32);
    EXPECT_EQ(entry["t"].number, 0);
    EXPECT_EQ(entry.count("g"), 0u) << "no time stamp asked for";
    // Verifies takes the signature as Base64, so the raw bytes of "k" are encoded again for it.
    EXPECT_TRUE(Verifies(a1_.signDer, doc["e"].bytes, B64(entry["k"].bytes)));

    // Each recipient's "s" opens on its key to the same content key, under which OpenSSL's SM4
    // decrypts "e" to the file.
    const Bytes* keyIv = nullptr;
    // Both results are kept for the comparison below, and keyIv points into this array, so it has
    // to outlive the loop.
    Bytes keys[2];
    const KeyStoreRef* stores[] = {&recipientA, &recipientB};
    const Bytes* certs[] = {&a1_.encDer, &b1_.encDer};
    for (int i = 0; i < 2; ++i) {
        Document& r = doc["j"].entries[static_cast<size_t>(i)];
        EXPECT_EQ(r["c"].bytes, *certs[i]);
        LONG v = -1;
        // The call only reports a status; the decrypted bytes stay in the store until GetDecB64
        // fetches them.
        ASSERT_EQ((*stores[i])->SM2DecryptASym(Arg(B64(r["s"].bytes)), &v), S_OK);
        ASSERT_EQ(v, 0);
        keys[i] = Unb64(TextOf([&](BSTR* b) { return (*stores[i])->GetDecB64(b); }));
        keyIv = &keys[i];
    }
    // One content key serves all recipients: each "s" is the same 32 bytes, encrypted for another
    // certificate.
    EXPECT_EQ(keys[0], keys[1]);
    ASSERT_EQ(keyIv->size(), 32u);
    EXPECT_NE(Bytes(keyIv->begin(), keyIv->begin() + 16), Bytes(keyIv->begin() + 16, keyIv->end()))
        << "key and IV drawn apart";
    EXPECT_EQ(OpenSslSm4Decrypt(*keyIv, doc["e"].bytes), ContentBytes());

    // Reading: either recipient gets the file back, a third key does not.
    for (const KeyStoreRef* ks : stores) {
        EFileRef reader;
        ASSERT_EQ(reader.OpenStream(composed, 0), 0);
        EXPECT_EQ(reader.Count(true), 1);
        EXPECT_EQ(reader.Count(false), 2);
        EXPECT_EQ(reader.Encrypted(), 0);
        EXPECT_EQ(reader.IsEFile(), 0);
        // Checked before Dec on purpose: the signature covers the ciphertext, so no recipient key
        // is needed to verify it.
        EXPECT_EQ(reader.Verify(signer.p, 0), 0);
        EXPECT_EQ(TextOf([&](BSTR* b) { return reader->GetSignCert(0, b); }), B64(a1_.signDer));
        EXPECT_EQ(TextOf([&](BSTR* b) { return reader->GetEncCert(1, b); }), B64(b1_.encDer));
        EXPECT_EQ(TextOf([&](BSTR* b) { return reader->GetSign(0, b); }), B64(entry["k"].bytes));
        // An index past the last signer gives an empty text, with S_OK as the method's result.
        EXPECT_EQ(TextOf([&](BSTR* b) { return reader->GetSign(1, b); }), "") << "no such signer";
        EXPECT_EQ(reader.Source(), "") << "nothing before Dec";
        ASSERT_EQ(reader.Dec(ks->p), 0);
        EXPECT_EQ(reader.Source(), B64(content_));
        ASSERT_EQ(reader.SaveSource(Page("plain.out")), 0);
        EXPECT_EQ(vort::test::ReadFileBytes(Host("plain.out")), content_);
    }
    EFileRef reader;
    ASSERT_EQ(reader.OpenStream(composed, 0), 0);
    // The container itself opens for anyone; it is Dec that fails, since no entry of "j" was made
    // for this key. The object then still has no plain content, so Source is empty and SaveSource
    // has nothing to write.
    EXPECT_EQ(reader.Dec(stranger.p), kNotDecrypted);
    EXPECT_EQ(reader.Source(), "");
    EXPECT_EQ(reader.SaveSource(Page("none.out")), kNotContainer);
}

// Signs without encrypting, so the content travels as "b" and each signature covers the plain
// bytes. No SetKeyStore is needed, because Sign brings its own store.
TEST_F(EFileTest, SignersAreNumberedPerObjectAndKeptWhenAContainerIsSignedAgain) {
    KeyStoreRef first, second;
    OpenStore(first, a1_.signDer);
    OpenStore(second, b1_.signDer);

    std::string composed;
    {
        EFileRef ef;
        ASSERT_EQ(ef.Open(path_, 1), 0);
        ASSERT_EQ(ef.Sign(first.p), 0);
        ASSERT_EQ(ef.Sign(second.p), 0);
        // The two signatures already made cover the plain bytes and would not fit a ciphertext.
        // Compose afterwards shows that the refusal changed nothing.
        EXPECT_EQ(ef.Enc(B64(a1_.encDer)), kHoldsPlainContent) << "a signed plain file is not encrypted after";
        composed = ef.Compose();
    }
    std::vector<std::string> order;
    Document doc = ReadContainer(composed, &order);
    // "b" takes the place of "e", and "j" is written even though it is empty.
    EXPECT_EQ(order, (std::vector<std::string>{"h", "v", "l", "n", "m", "b", "a", "j"}));
    EXPECT_EQ(doc["b"].bytes, ContentBytes());
    ASSERT_EQ(doc["a"].entries.size(), 2u);
    EXPECT_EQ(doc["a"].entries[0]["d"].bytes, a1_.signDer);
    EXPECT_EQ(doc["a"].entries[1]["d"].bytes, b1_.signDer);
    EXPECT_TRUE(Verifies(a1_.signDer, ContentBytes(), B64(doc["a"].entries[0]["k"].bytes)));
    EXPECT_TRUE(Verifies(b1_.signDer, ContentBytes(), B64(doc["a"].entries[1]["k"].bytes)));
    EXPECT_TRUE(doc["j"].entries.empty());

    // A second object starts its signers at "0".
    {
        EFileRef other;
        ASSERT_EQ(other.Open(path_, 1), 0);
        ASSERT_EQ(other.Sign(second.p), 0);
        Document d = ReadContainer(other.Compose());
        // One entry, not three: the signers of the first object do not leak into another one.
        ASSERT_EQ(d["a"].entries.size(), 1u);
        EXPECT_EQ(d["a"].entries[0]["d"].bytes, b1_.signDer);
    }

    // An opened container signed again lists the old and the new signer once each; both verify.
    EFileRef again;
    ASSERT_EQ(again.OpenStream(composed, 0), 0);
    // Source works without Dec here, since the plain content lies in the container.
    EXPECT_EQ(again.Source(), B64(content_)) << "the plain content of \"b\"";
    EXPECT_EQ(again.Encrypted(), kNoRecipients);
    EXPECT_EQ(again.Enc(B64(a1_.encDer)), kHoldsPlainContent);
    ASSERT_EQ(again.Sign(first.p), 0);
    Document d = ReadContainer(again.Compose());
    // Two entries came with the container and one is added at index 2. The certificate of a1_ now
    // stands in entries 0 and 2: entries are not merged by certificate.
    ASSERT_EQ(d["a"].entries.size(), 3u);
    EXPECT_EQ(d["a"].entries[2]["d"].bytes, a1_.signDer);
    EXPECT_TRUE(Verifies(a1_.signDer, ContentBytes(), B64(d["a"].entries[2]["k"].bytes)));
    EFileRef reader;
    ASSERT_EQ(reader.OpenStream(again.Compose(), 0), 0);
    EXPECT_EQ(reader.Count(true), 3);
    // The store of a1_ also verifies entry 1, signed by b1_. The certificate is taken from the
    // entry, so the store that checks need not belong to the signer.
    for (LONG i = 0; i < 3; ++i) EXPECT_EQ(reader.Verify(first.p, i), 0) << i;
}

// A second Enc adds a recipient under the same content key and ciphertext; an opened container is
// not encrypted again.
TEST_F(EFileTest, LaterRecipientsShareTheContentKeyAndCiphertext) {
    KeyStoreRef store, recipientB;
    OpenStore(store, a1_.signDer);
    OpenStore(recipientB, b1_.encDer);
    EFileRef ef;
    ASSERT_EQ(ef.Open(path_, 1), 0);
    ef->SetKeyStore(store.p);
    ASSERT_EQ(ef.Enc(B64(a1_.encDer)), 0);
    // Composing between the two Enc calls leaves the object usable and keeps the first ciphertext
    // for comparison. A new key or IV on the second call would change "e" and make the first
    // recipient's "s" useless.
    const Bytes e1 = ReadContainer(ef.Compose())["e"].bytes;
    ASSERT_EQ(ef.Enc(B64(b1_.encDer)), 0);
    const std::string composed = ef.Compose();
    Document doc = ReadContainer(composed);
    EXPECT_EQ(doc["e"].bytes, e1);
    ASSERT_EQ(doc["j"].entries.size(), 2u);
    EXPECT_EQ(doc["j"].entries[1]["c"].bytes, b1_.encDer);
    EFileRef reader;
    ASSERT_EQ(reader.OpenStream(composed, 0), 0);
    // The second recipient decrypts what was encrypted before it was added, which shows that its
    // "s" holds the first content key.
    ASSERT_EQ(reader.Dec(recipientB.p), 0);
    EXPECT_EQ(reader.Source(), B64(content_));
    // Having decrypted the container does not turn the object back into a source file, so Enc is
    // still refused and the count stays at two.
    EXPECT_EQ(reader.Enc(B64(a2_.encDer)), kHoldsContainer);
    EXPECT_EQ(reader.Count(false), 2);
}

// A key store whose ExtEncDataByPubkey fails: its status comes back and no recipient is added.
TEST_F(EFileTest, AFailingKeyEncryptionAddsNoRecipient) {
    KeyStoreRef store;
    OpenStore(store, a1_.signDer);
    EFileRef ef;
    ASSERT_EQ(ef.Open(path_, 1), 0);
    ef->SetKeyStore(store.p);
    ASSERT_EQ(ef.Enc(B64(a1_.encDer)), 0);
    // The text is valid Base64 but what it decodes to is no certificate. The first Enc has already
    // made key and ciphertext, so only the key encryption for this recipient can fail.
    EXPECT_EQ(ef.Enc(B64(std::string("no cert"))), 8195) << "the key store's status";
    EXPECT_EQ(ef.Count(false), 1);
    Document doc = ReadContainer(ef.Compose());
    // The failed call leaves no half-made entry, and the first recipient is still listed.
    ASSERT_EQ(doc["j"].entries.size(), 1u);
    EXPECT_EQ(doc["j"].entries[0]["c"].bytes, a1_.encDer);
}

// A file larger than the pieces the content is decrypted in (and no multiple of a block or of a
// Base64 group) comes back whole, through the text and the file; a ciphertext whose pad is bad,
// or whose pad takes all of it, does not open and gives no content.
TEST_F(EFileTest, LargeContentsComeBackWholeAndBadPadsDoNotOpen) {
    KeyStoreRef signer, recipient;
    OpenStore(signer, a1_.signDer);
    OpenStore(recipient, a1_.encDer);
    // 2,097,157 bytes: 5 over a multiple of 16 and 1 over a multiple of 3, so both the last cipher
    // block and the last Base64 group are incomplete.
    std::string big((2u << 20) + 5, '\0');
    // The term i / 4093 shifts the pattern along the file. With i * 7919 alone the bytes would
    // repeat every 256, and pieces that were swapped or doubled could go unseen.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919 + i / 4093) % 256);
    const std::string path = Page("big.bin");
    vort::test::WriteFileBytes(Host("big.bin"), big);
    std::string composed;
    {
        EFileRef ef;
        ASSERT_EQ(ef.Open(path, 1), 0);
        ef->SetKeyStore(signer.p);
        ASSERT_EQ(ef.Enc(B64(a1_.encDer)), 0);
        ASSERT_EQ(ef.Sign(signer.p), 0);
        composed = ef.Compose();
    }
    Document doc = ReadContainer(composed);
    ASSERT_EQ(doc["j"].entries.size(), 1u);
    LONG v = -1;
    ASSERT_EQ(recipient->SM2DecryptASym(Arg(B64(doc["j"].entries[0]["s"].bytes)), &v), S_OK);
    ASSERT_EQ(v, 0);
    // Kept for the damaged containers below: their "s" is unchanged, so their ciphertext has to be
    // made under this same key and IV.
    const Bytes keyIv = Unb64(TextOf([&](BSTR* b) { return recipient->GetDecB64(b); }));
    EXPECT_EQ(OpenSslSm4Decrypt(keyIv, doc["e"].bytes), Bytes(big.begin(), big.end()));
    EXPECT_TRUE(Verifies(a1_.signDer, doc["e"].bytes, B64(doc["a"].entries[0]["k"].bytes)));
    {
        EFileRef reader;
        ASSERT_EQ(reader.OpenStream(composed, 0), 0);
        EXPECT_EQ(reader.Verify(signer.p, 0), 0);
        ASSERT_EQ(reader.Dec(recipient.p), 0);
        EXPECT_EQ(reader.Source(), B64(big));
        ASSERT_EQ(reader.SaveSource(Page("big.out")), 0);
        EXPECT_EQ(vort::test::ReadFileBytes(Host("big.out")), big);
    }

    // The same container with "e" replaced by blocks OpenSSL encrypted without padding.
    auto withCipher = [&](const Bytes& plain) {
        // With padding off the output is as long as the input, which therefore has to be whole
        // blocks; the last plain byte is then exactly what Dec takes for the pad length. The old
        // signature no longer fits, so the cases call Dec and not Verify.
        Bytes cipher(plain.size());
        int n = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EXPECT_TRUE(EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, keyIv.data(), keyIv.data() + 16) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1);
        EVP_CIPHER_CTX_free(ctx);
        const Bytes raw = Unb64(composed);
        bson_t original;
        EXPECT_TRUE(bson_init_static(&original, raw.data(), raw.size()));
        bson_t* changed = bson_new();
        // Copies all elements but "e", which is then appended last. The reader is expected to find
        // its fields by name, not by place.
        bson_copy_to_excluding_noinit(&original, changed, "e", nullptr);
        bson_append_binary(changed, "e", -1, BSON_SUBTYPE_BINARY, cipher.data(), static_cast<uint32_t>(cipher.size()));
        // The bytes belong to the bson_t and are copied out before it is destroyed.
        const Bytes out(bson_get_data(changed), bson_get_data(changed) + changed->len);
        bson_destroy(changed);
        return B64(out);
    };
    auto blocks = [](size_t count, uint8_t last) {
        Bytes b(16 * count, 0x41);
        b.back() = last;
        return b;
    };
    // How the good cases come out: 32 bytes ending in 0x10 lose 16 and leave 16, and 32 bytes
    // ending in 0x03 lose 3 and leave 29. In the last one the two bytes before the end are 0x41,
    // so Dec must not demand that all pad bytes are equal.
    struct Case {
        Bytes plain;
        LONG dec;
        std::string source;
        const char* why;
    } cases[] = {
        {blocks(2, 0x00), kNotDecrypted, "", "a pad of 0"},
        {blocks(2, 0x11), kNotDecrypted, "", "a pad of 17"},
        {Bytes(16, 0x10), kNotDecrypted, "", "one block that is all pad"},
        {blocks(2, 0x10), 0, B64(Bytes(16, 0x41)), "a whole block of pad after one of content"},
        {blocks(2, 0x03), 0, B64(Bytes(29, 0x41)), "the last byte alone is the pad's length"},
    };
    for (const Case& c : cases) {
        EFileRef reader;
        ASSERT_EQ(reader.OpenStream(withCipher(c.plain), 0), 0) << c.why;
        EXPECT_EQ(reader.Dec(recipient.p), c.dec) << c.why;
        // A refused pad must leave no content behind, not even the blocks that were decrypted
        // before the last one was reached.
        EXPECT_EQ(reader.Source(), c.source) << c.why;
    }
}

// Goes through the statuses in the order of an object's life: a source file, a closed object,
// broken containers, null or empty arguments, and a good container with a missing store or folder.
// Several steps depend on the state the step before has left.
TEST_F(EFileTest, StatusesOfBrokenInputsAndMissingObjects) {
    KeyStoreRef signer, recipient;
    OpenStore(signer, a1_.signDer);
    OpenStore(recipient, a1_.encDer);
    std::string encrypted;
    {
        EFileRef ef;
        ASSERT_EQ(ef.Open(path_, 1), 0);
        EXPECT_EQ(ef.Version(), B64(std::string("20000")));
        EXPECT_EQ(ef.SourceName(), "report.bin");
        // The mode given to Open does not decide this; the bytes of the file do.
        EXPECT_EQ(ef.IsEFile(), kNotBson) << "a plain file is no BSON document";
        EXPECT_EQ(ef.Verify(signer.p, 0), kNotContainer) << "a source file";
        EXPECT_EQ(ef.Encrypted(), kNotContainer);
        EXPECT_EQ(ef.Enc(B64(a1_.encDer)), kNoKeyStore) << "no key store set";
        ef->SetKeyStore(signer.p);
        // A null store takes back the one set on the line before, so the next Enc must fail as if
        // none had ever been set.
        ef->SetKeyStore(nullptr);
        EXPECT_EQ(ef.Enc(B64(a1_.encDer)), kNoKeyStore) << "none set leaves none";
        ef->SetKeyStore(signer.p);
        ASSERT_EQ(ef.Enc(B64(a1_.encDer)), 0);
        ASSERT_EQ(ef.Sign(signer.p), 0);
        encrypted = ef.Compose();
        // The failed save keeps the container, and the save to a valid path below still succeeds.
        EXPECT_EQ(ef.SaveAs(Page("no-such-folder/x.efl")), kFileNotOpened);
        const std::string saved = Page("x.efl");
        ASSERT_EQ(ef.SaveAs(saved), 0);
        EXPECT_EQ(B64(vort::test::ReadFileBytes(Host("x.efl"))), encrypted);
        LONG v = -1;
        EXPECT_EQ(ef->Close(&v), S_OK);
        EXPECT_EQ(v, 0);
        // After Close no container, text or name is left, so each getter gives an empty text and
        // SaveAs has nothing to write.
        EXPECT_EQ(ef.SaveAs(saved), kNoContainerToSave);
        EXPECT_EQ(ef.Compose(), "");
        EXPECT_EQ(ef.Version(), "");
    }

    // What each broken container gives, with the reason.
    const Bytes raw = Unb64(encrypted);
    Bytes flipped = raw;
    {
        // The last byte of "e" (just before "a").
        bson_t doc;
        bson_iter_t it;
        ASSERT_TRUE(bson_init_static(&doc, raw.data(), raw.size()));
        ASSERT_TRUE(bson_iter_init_find(&it, &doc, "a"));
        // The iterator stands on the type byte of "a", so the byte before it is the last one of
        // the preceding value, "e". A flipped bit there leaves all lengths right: the BSON still
        // opens and only the signature fails.
        flipped[bson_iter_offset(&it) - 1] ^= 0x01;
    }
    // Built by hand, because Compose gives no signer entry without its signature. The entry holds
    // "d" alone, beside a one-byte "b".
    bson_t* noK = bson_new();
    {
        bson_t entry = BSON_INITIALIZER, list = BSON_INITIALIZER;
        bson_append_binary(&entry, "d", -1, BSON_SUBTYPE_BINARY, a1_.signDer.data(), static_cast<uint32_t>(a1_.signDer.size()));
        bson_t child;
        bson_append_array_begin(&list, "0", -1, &child);
        // The fields are copied into an array child, so that entry "0" is array-typed like those
        // which Compose writes.
        bson_concat(&child, &entry);
        bson_append_array_end(&list, &child);
        bson_append_binary(noK, "b", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>("x"), 1);
        bson_append_array(noK, "a", -1, &list);
        bson_destroy(&entry);
        bson_destroy(&list);
    }
    const Bytes noKBytes(bson_get_data(noK), bson_get_data(noK) + noK->len);
    bson_destroy(noK);
    struct Case {
        // The three statuses are read in this order from one object. The flipped byte opens (0),
        // fails the signature (-1) and still counts as encrypted (0), while the text that is no
        // BSON leaves nothing to verify.
        std::string stream;
        LONG open, verify, encrypted;
        const char* why;
    } cases[] = {
        {B64(flipped), 0, -1, 0, "a flipped byte in \"e\""},
        {B64(noKBytes), 0, kEntryWithoutSignature, kNoRecipients, "a signer entry without \"k\""},
        {B64(std::string("not a BSON document")), kNotContainer, kNoContainerToVerify, kNoRecipients, "no BSON"},
    };
    for (const Case& c : cases) {
        EFileRef ef;
        EXPECT_EQ(ef.OpenStream(c.stream, 0), c.open) << c.why;
        EXPECT_EQ(ef.Verify(signer.p, 0), c.verify) << c.why;
        EXPECT_EQ(ef.Encrypted(), c.encrypted) << c.why;
    }

    EFileRef ef;
    // Empty and null are told apart: an empty text gives -1, a null one gives 0x10000000.
    EXPECT_EQ(ef.OpenStream("", 0), -1) << "an empty text";
    LONG v = -1;
    EXPECT_EQ(ef->OpenStream(nullptr, 0, &v), S_OK);
    EXPECT_EQ(v, 0x10000000);
    EXPECT_EQ(ef->Open(nullptr, 1, &v), S_OK);
    EXPECT_EQ(v, 0x10000000);
    // The statuses from here on come from an object whose opens have all failed, so Dec finds no
    // container.
    EXPECT_EQ(ef.Open(Page("missing.bin"), 1), kFileNotOpened);
    EXPECT_EQ(ef.Dec(recipient.p), kNotDecrypted) << "no container";
    ASSERT_EQ(ef.OpenStream(encrypted, 0), 0);
    EXPECT_EQ(ef.Sign(nullptr), kNoKeyStore);
    EXPECT_EQ(ef.Verify(nullptr, 0), kNoKeyStore);
    EXPECT_EQ(ef.Dec(nullptr), kNoKeyStore);
    // The null-store calls are refused before they touch the open container: no signer was added,
    // and Dec still works on it.
    EXPECT_EQ(ef.Count(true), 1) << "nothing changed";
    // Dec has to succeed first. Without plain content SaveSource would answer kNotContainer and
    // not get as far as the missing folder.
    ASSERT_EQ(ef.Dec(recipient.p), 0);
    EXPECT_EQ(ef.SaveSource(Page("no-such-folder/x.bin")), kFileNotOpened);
}

// Signs three times on one object: with a running service, with an address that is not asked, and
// with the service down. Each time the signature is kept; the time stamp is an extra whose lack
// does not fail Sign.
TEST_F(EFileTest, SignersAreTimeStampedOverTheirSignature) {
    KeyStoreRef signer;
    OpenStore(signer, a1_.signDer);
    TimeStampService service;
    ASSERT_TRUE(service.Start());
    EFileRef ef;
    ASSERT_EQ(ef.Open(path_, 1), 0);
    ASSERT_EQ(ef.Sign(signer.p, service.Url()), 0);
    // The prefix is what stops it: the count of 1 on the next line shows that the service saw the
    // first signature's request only.
    ASSERT_EQ(ef.Sign(signer.p, "https://127.0.0.1:1/tsa"), 0) << "no \"http://\": no request";
    EXPECT_EQ(service.requests(), 1);
    service.SetMode(TimeStampService::Mode::Down);
    ASSERT_EQ(ef.Sign(signer.p, service.Url()), 0) << "a service that is down keeps the signature";
    Document doc = ReadContainer(ef.Compose());
    ASSERT_EQ(doc["a"].entries.size(), 3u);

    Document& stamped = doc["a"].entries[0];
    // The hash is taken over the raw bytes of "k", not over their Base64 text. It appears in the
    // request and again inside the token.
    const Bytes digest = Sm3(stamped["k"].bytes);
    EXPECT_EQ(service.LastRawQuery(), "alg=SM2&opt=1&hash=" + PercentEncoded(B64(digest)));
    EXPECT_EQ(Sm3ImprintOf(stamped["g"].bytes), digest) << "the token stamps SM3 of the signature";
    // d2i_X509 moves the pointer it is given, so it gets a copy and not the vector's own start.
    const unsigned char* p = stamped["h"].bytes.data();
    X509* tsa = d2i_X509(nullptr, &p, static_cast<long>(stamped["h"].bytes.size()));
    EXPECT_NE(tsa, nullptr) << "the authority's certificate";
    X509_free(tsa);
    const std::string time(stamped["i"].bytes.begin(), stamped["i"].bytes.end());
    EXPECT_EQ(time.size(), 19u) << time;
    for (size_t i : {1u, 2u}) {
        EXPECT_TRUE(doc["a"].entries[i].count("k")) << i;
        // The three stamp fields stand or fall together: an entry without a stamp has none of "g",
        // "h" and "i", rather than empty ones.
        EXPECT_EQ(doc["a"].entries[i].count("g") + doc["a"].entries[i].count("h") + doc["a"].entries[i].count("i"), 0u)
            << i;
    }
}

TEST_F(EFileTest, OpenDownloadsHttpUrlsAndRefusesPagesErrorsAndUntrustedPeers) {
    KeyStoreRef signer;
    OpenStore(signer, a1_.signDer);
    vort::test::LocalHttpServer server;
    std::string agent;
    // The tag begins at byte 1500, so a check of only the first bytes of the body would take this
    // page for a file.
    const std::string page = std::string(1500, 'x') + "<html><body>log in</body></html>";
    server.server().Get("/files/report.bin", [&](const httplib::Request& req, httplib::Response& res) {
        agent = req.get_header_value("User-Agent");
        res.set_content(content_, "application/octet-stream");
    });
    server.server().Get("/page", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    server.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not found", "text/plain");
    });
    ASSERT_TRUE(server.Start());

    EFileRef ef;
    // The source name comes from the last part of the URL, as it does for a path.
    ASSERT_EQ(ef.Open(server.Url("/files/report.bin"), 1), 0);
    EXPECT_EQ(agent, "WinInet");
    EXPECT_EQ(ef.SourceName(), "report.bin");
    ASSERT_EQ(ef.Sign(signer.p), 0);
    EXPECT_EQ(ReadContainer(ef.Compose())["b"].bytes, ContentBytes()) << "the download is the file";

    const auto dir = root() / "tls";
    std::filesystem::create_directories(dir);
    std::string cert, key;
    ASSERT_TRUE(vort::test::WriteSelfSignedTlsPem(dir, &cert, &key));
    vort::test::LocalHttpServer tls(cert, key);
    bool tlsServed = false;
    tls.server().Get("/files/report.bin", [&](const httplib::Request&, httplib::Response& res) {
        tlsServed = true;
        res.set_content(content_, "application/octet-stream");
    });
    ASSERT_TRUE(tls.Start());
    // Started only to be given a port of its own and then stopped, which leaves a well-formed URL
    // where a connection is refused.
    vort::test::LocalHttpServer dead;
    ASSERT_TRUE(dead.Start());
    const std::string deadUrl = dead.Url("/files/report.bin");
    dead.Stop();
    struct Case {
        std::string url;
        const char* why;
    } cases[] = {
        {server.Url("/page"), "a page containing <html>"},
        {server.Url("/gone"), "404 with a text body"},
        {deadUrl, "nothing listens"},
        {tls.Url("/files/report.bin"), "https with a certificate nobody trusts"},
    };
    // Each of the four fails with the status of a missing file, so a page cannot tell these cases
    // apart by the number.
    for (const Case& c : cases) {
        EFileRef other;
        EXPECT_EQ(other.Open(c.url, 1), kFileNotOpened) << c.why;
    }
    // The peer is refused during the handshake: no request reached the handler, so no path or
    // header was sent to it.
    EXPECT_FALSE(tlsServed);
    // Both servers stop while the strings and the flag that their handlers hold by reference are
    // still alive.
    tls.Stop();
    server.Stop();
}

TEST_F(EFileTest, AnEmptyNameOpensTheFolderBrowser) {
    vort::ui::ScriptedUiScope ui;
    // The answers are queued and used up in order: the first Open gets the path, the second is
    // cancelled.
    ui.AnswerText(path_);
    ui.Answer(vort::ui::DialogAnswer::Cancelled());
    EFileRef ef;
    // An empty name is not an error in itself; it asks the user. Only a cancelled dialog turns it
    // into kFileNotOpened.
    ASSERT_EQ(ef.Open("", 1), 0);
    EXPECT_EQ(ef.Open("", 1), kFileNotOpened) << "cancelled";
    ASSERT_EQ(ui.Shown().size(), 2u);
    EXPECT_EQ(ui.Shown()[0].kind, vort::ui::kBrowseForFolder);
    EXPECT_EQ(ui.Shown()[0].caption, "从下面选择文件或文件夹:");
    EXPECT_EQ(ui.Shown()[0].flags, static_cast<uint32_t>(BIF_BROWSEINCLUDEFILES));
    // A chosen file with a Chinese name: its GBK path reaches the file system as UTF-8.
    KeyStoreRef signer;
    OpenStore(signer, a1_.signDer);
    // A full host path directly below the root, outside drive_c. Coming from the dialog it is
    // expected to open, while a page that names files outside the drive folders is refused.
    const std::string chinese = (root() / "县乡报告.bin").string();
    vort::test::WriteFileBytes(chinese, content_);
    EFileRef chosen;
    ui.AnswerText(chinese);
    ASSERT_EQ(chosen.Open("", 1), 0);
    ASSERT_EQ(chosen.Sign(signer.p), 0);
    EXPECT_EQ(ReadContainer(chosen.Compose())["b"].bytes, ContentBytes()) << "the chosen file was read";
}

// A page names files by drive paths only: every other form, "..", the Windows folder and the
// root's own state are refused with 0x40000001 before anything is read or written; a drive path
// is written under the drive's folder.
TEST_F(EFileTest, PagePathsAreConfinedToTheDriveFolders) {
    namespace fs = std::filesystem;
    KeyStoreRef signer;
    OpenStore(signer, a1_.signDer);
    EFileRef ef;
    ASSERT_EQ(ef.Open(path_, 1), 0);
    ASSERT_EQ(ef.Sign(signer.p), 0);
    const std::string composed = ef.Compose();
    EFileRef reader;
    ASSERT_EQ(reader.OpenStream(composed, 0), 0);

    for (const RefusedPagePath& c : RefusedPagePaths(root())) {
        // Some of these places may already hold a file, so the check is that nothing changed
        // rather than that nothing is there.
        const bool existed = fs::exists(c.unconfined);
        // The listing of the whole root also catches a write that landed somewhere other than at
        // the expected place.
        const auto before = FilesBelow(root());
        EXPECT_EQ(ef.SaveAs(c.page), kFileNotOpened) << c.why;
        EXPECT_EQ(reader.SaveSource(c.page), kFileNotOpened) << c.why;
        EXPECT_EQ(fs::exists(c.unconfined), existed) << c.why;
        EXPECT_EQ(FilesBelow(root()), before) << c.why;
        // Reading is refused as well: no existence oracle, no bytes of the file.
        if (c.unconfined.string().rfind(root().string(), 0) == 0) {
            // With a real file in place the refusal cannot come from the file being missing; it
            // has to come from the form of the path.
            vort::test::WriteFileBytes(c.unconfined, content_);
            EFileRef opener;
            EXPECT_EQ(opener.Open(c.page, 1), kFileNotOpened) << c.why;
            EXPECT_EQ(opener.Source(), "") << c.why;
            // Removed again so that the listing taken for the next path starts without it.
            fs::remove(c.unconfined);
        }
    }

    // The folders are made here because saving creates none: a missing folder gives
    // kFileNotOpened.
    fs::create_directories(root() / "drive_c" / "Users" / "me");
    ASSERT_EQ(ef.SaveAs("C:\\Users\\me\\f.enc"), 0);
    EXPECT_EQ(B64(vort::test::ReadFileBytes(root() / "drive_c" / "Users" / "me" / "f.enc")), composed);
    // "users/ME" must find the existing Users/me. A resolver that minded the case would miss the
    // folder and fail.
    ASSERT_EQ(reader.SaveSource("c:/users/ME/f.txt"), 0) << "names matched without regard to case";
    EXPECT_EQ(vort::test::ReadFileBytes(root() / "drive_c" / "Users" / "me" / "f.txt"), content_);
    EFileRef again;
    EXPECT_EQ(again.Open("C:\\Users\\me\\f.enc", 0), 0);
    EXPECT_EQ(again.Count(true), 1);
}

// A download stops at the machine setting "MaxDownloadBytes": a body longer than it is no file.
TEST_F(EFileTest, OpenReadsAUrlUpToTheDownloadBound) {
    // The body is the fixture's 3000 bytes, which the bounds in the cases are placed around.
    vort::test::LocalHttpServer server;
    server.server().Get("/files/report.bin", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(content_, "application/octet-stream");
    });
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(keyctl::DownloadLimit(), 256u * 1024 * 1024) << "the default";
    auto setBound = [](DWORD bytes) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\keyctl", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(k, "MaxDownloadBytes", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&bytes), sizeof bytes);
        RegCloseKey(k);
        // Writing the registry value has no effect by itself; the bound in use changes only when
        // it is read again.
        keyctl::ReadDownloadLimit();  // the module reads it at load
    };
    struct Case {
        // With a body of 3000 bytes a bound of 3000 opens and one of 2999 does not, so the bound
        // itself is still allowed.
        DWORD bound;
        LONG open;
        const char* why;
    } cases[] = {
        {3000, 0, "the body is as long as the bound"},
        {2999, kFileNotOpened, "one byte past the bound"},
        {1024, kFileNotOpened, "a bound of one piece"},
    };
    for (const Case& c : cases) {
        setBound(c.bound);
        EFileRef ef;
        EXPECT_EQ(ef.Open(server.Url("/files/report.bin"), 1), c.open) << c.why;
        // A refused download leaves no name behind, as if nothing had been opened.
        EXPECT_EQ(ef.SourceName(), c.open == 0 ? "report.bin" : "") << c.why;
    }
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\keyctl", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    // The bound belongs to the module and not to an object, so the value is deleted and read
    // again; otherwise the 1024 of the last case would hold for later tests in the same process.
    RegDeleteValueA(k, "MaxDownloadBytes");
    RegCloseKey(k);
    keyctl::ReadDownloadLimit();
    EXPECT_EQ(keyctl::DownloadLimit(), 256u * 1024 * 1024);
    server.Stop();
}

// The pieces in which files pass, made small for a test.
class SmallPieces {
public:
    // The old size is saved before the body sets the new one. The setting is shared by the whole
    // module, so it stays in force for all EFile objects until this one goes out of scope.
    explicit SmallPieces(size_t bytes) : saved_(keyctl::FilePieceSize()) { keyctl::SetFilePieceSize(bytes); }
    ~SmallPieces() { keyctl::SetFilePieceSize(saved_); }
    // A copy would put the old size back when it ended, while the first object still relied on the
    // small one.
    SmallPieces(const SmallPieces&) = delete;
    SmallPieces& operator=(const SmallPieces&) = delete;

private:
    size_t saved_;
};

// The bytes of a list element ("a", "j") of a container.
Bytes ListBytes(const Bytes& container, const char* key) {
    // The result is the list as a BSON document of its own. An empty list still takes 5 bytes, so
    // an empty vector can only mean that the list is missing or is no array.
    bson_t doc;
    bson_iter_t it;
    uint32_t n = 0;
    const uint8_t* p = nullptr;
    if (!bson_init_static(&doc, container.data(), container.size()) || !bson_iter_init_find(&it, &doc, key) ||
        !BSON_ITER_HOLDS_ARRAY(&it))
        return {};
    bson_iter_array(&it, &n, &p);
    return Bytes(p, p + n);
}

// The spool files this process holds open: the mode of each.
std::vector<mode_t> SpoolModes() {
    // Goes through the open descriptors rather than a folder, because a spool without a directory
    // entry can be seen only there.
    std::vector<mode_t> modes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        // A link that can no longer be read gives an empty path instead of throwing, and the name
        // test below then skips it.
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        // stat follows the /proc link to the open file itself, so it works although the file has
        // no name. The mask drops the file type and keeps the permission bits, to be compared with
        // 0600.
        struct stat st {};
        if (target.find("vortspool") != std::string::npos && ::stat(fd.path().c_str(), &st) == 0)
            modes.push_back(st.st_mode & 07777);
    }
    return modes;
}

// Every file method passes the file in pieces: at each size around the piece size the container
// is what libbson makes of the format's layout with OpenSSL's ciphertext, its signature verifies
// with OpenSSL, the file and the text hold the same bytes, and both open again to the content.
TEST_F(EFileTest, FilesPassInPiecesAndGiveTheFormatsBytesAtEverySizeAroundThePiece) {
    // 100 is 6 cipher blocks and 4 bytes, so a block is split over two pieces again and again.
    constexpr size_t kP = 100;  // no whole number of cipher blocks
    const SmallPieces small(kP);
    KeyStoreRef signer, recipient;
    OpenStore(signer, a1_.signDer);
    OpenStore(recipient, a1_.encDer);
    // The sizes are 0, 1, 99, 100, 101 and 307: empty, one short piece, one exact piece, one byte
    // into the second, and three pieces with a rest.
    for (const size_t size : {size_t{0}, size_t{1}, kP - 1, kP, kP + 1, 3 * kP + 7}) {
        Bytes content(size);
        // The size goes into the pattern, so a file left from the size before would not match.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>((i * 37 + size) % 256);
        vort::test::WriteFileBytes(Host("s.bin"), std::string(content.begin(), content.end()));
        for (const bool encrypted : {true, false}) {
            const std::string what = std::to_string(size) + (encrypted ? " bytes, encrypted" : " bytes, signed");
            std::string composed;
            {
                EFileRef ef;
                ASSERT_EQ(ef.Open(Page("s.bin"), 1), 0) << what;
                ef->SetKeyStore(signer.p);
                if (encrypted) { ASSERT_EQ(ef.Enc(B64(a1_.encDer)), 0) << what; }
                // Encrypted, the empty file becomes one block of padding, which can be signed.
                // Plain, there is nothing to sign, so this pair ends here without a container.
                if (size == 0 && !encrypted) {
                    // A failed signature costs the key store its PIN: a store of its own.
                    KeyStoreRef once;
                    OpenStore(once, a1_.signDer);
                    EXPECT_EQ(ef.Sign(once.p), 0x40000003) << "the key store signs no empty data";
                    continue;
                }
                ASSERT_EQ(ef.Sign(signer.p), 0) << what;
                composed = ef.Compose();
                ASSERT_EQ(ef.SaveAs(Page("s.efl")), 0) << what;
            }
            const Bytes raw = Unb64(composed);
            EXPECT_EQ(vort::test::ReadFileBytes(Host("s.efl")), std::string(raw.begin(), raw.end())) << what;

            // The layout built again by libbson around OpenSSL's ciphertext (or the file itself).
            Document doc = ReadContainer(composed);
            ASSERT_EQ(doc["a"].entries.size(), 1u) << what;
            // What the signature covers and what stands in the content field: the file itself, or
            // the ciphertext that replaces it below.
            Bytes covered = content;
            if (encrypted) {
                ASSERT_EQ(doc["j"].entries.size(), 1u) << what;
                LONG v = -1;
                ASSERT_EQ(recipient->SM2DecryptASym(Arg(B64(doc["j"].entries[0]["s"].bytes)), &v), S_OK);
                ASSERT_EQ(v, 0) << what;
                // With the key and IV opened from "s" the encryption has a single possible result,
                // so OpenSSL's ciphertext can be compared byte for byte.
                covered = OpenSslSm4Encrypt(Unb64(TextOf([&](BSTR* b) { return recipient->GetDecB64(b); })), content);
            }
            bson_t* expected = bson_new();
            bson_append_binary(expected, "h", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>("ENCFILE"), 7);
            bson_append_binary(expected, "v", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>("20000"), 5);
            bson_append_int32(expected, "l", -1, static_cast<int32_t>(size));
            bson_append_binary(expected, "n", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>("s.bin"), 5);
            bson_append_binary(expected, "m", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>("20170710"), 8);
            bson_append_binary(expected, encrypted ? "e" : "b", -1, BSON_SUBTYPE_BINARY, covered.data(),
                               static_cast<uint32_t>(covered.size()));
            // The lists are taken from the container itself, because an SM2 signature and an SM2
            // ciphertext come out different each time. Their content is checked by Verifies and by
            // the recipient's key instead.
            for (const char* list : {"a", "j"}) {
                const Bytes bytes = ListBytes(raw, list);
                bson_t l;
                // A view on bytes, not a copy, so the vector has to live until the list has been
                // appended.
                ASSERT_TRUE(bson_init_static(&l, bytes.data(), bytes.size())) << what;
                bson_append_array(expected, list, -1, &l);
            }
            EXPECT_EQ(raw, Bytes(bson_get_data(expected), bson_get_data(expected) + expected->len)) << what;
            bson_destroy(expected);
            EXPECT_TRUE(Verifies(a1_.signDer, covered, B64(doc["a"].entries[0]["k"].bytes))) << what;

            // Read again from the file and from the text.
            for (const bool fromFile : {true, false}) {
                const std::string how = what + (fromFile ? ", from the file" : ", from the text");
                EFileRef reader;
                // The same container by both ways in, with the same answers expected from each.
                ASSERT_EQ(fromFile ? reader.Open(Page("s.efl"), 0) : reader.OpenStream(composed, 0), 0) << how;
                EXPECT_EQ(reader.IsEFile(), 0) << how;
                EXPECT_EQ(reader.Verify(signer.p, 0), 0) << how;
                // An empty file was encrypted to one block that is all pad, and Dec refuses such a
                // block, so size 0 gives kNotDecrypted here.
                if (encrypted) { EXPECT_EQ(reader.Dec(recipient.p), size > 0 ? 0 : kNotDecrypted) << how; }
                EXPECT_EQ(reader.Source(), size > 0 ? B64(content) : "") << how;
                // Taken away first, so that the comparison below cannot be met by a file from the
                // pass before.
                std::filesystem::remove(Host("s.out"));
                EXPECT_EQ(reader.SaveSource(Page("s.out")), size > 0 ? 0 : kNotContainer) << how;
                if (size > 0) { EXPECT_EQ(vort::test::ReadFileBytes(Host("s.out")), std::string(content.begin(), content.end())) << how; }
                // After Verify, Dec and SaveSource the object still composes the text it was
                // opened from.
                EXPECT_EQ(reader.Compose(), composed) << how << ": composed again unchanged";
            }
        }
    }
}

// A file opened is read from the object's own copy: a 0600 spool that has no name, gone with
// Close; changing or deleting the original afterwards changes nothing.
TEST_F(EFileTest, AnOpenedFileIsReadFromAPrivateSpoolCopy) {
    const SmallPieces small(100);
    const std::filesystem::path spoolDir = root() / "spool";
    std::filesystem::create_directories(spoolDir);
    const char* before = std::getenv("TMPDIR");
    // Copied because setenv may overwrite or free what getenv points to. Afterwards the old
    // pointer is only compared with null.
    const std::string saved = before != nullptr ? before : "";
    setenv("TMPDIR", spoolDir.c_str(), 1);
    KeyStoreRef signer, recipient;
    OpenStore(signer, a1_.signDer);
    OpenStore(recipient, a1_.encDer);
    // Taken before the object exists, so that only its own spools are counted against this number.
    const std::vector<mode_t> others = SpoolModes();
    {
        EFileRef ef;
        ASSERT_EQ(ef.Open(path_, 1), 0);
        EXPECT_TRUE(std::filesystem::is_empty(spoolDir)) << "the spool has no name";
        const std::vector<mode_t> modes = SpoolModes();
        ASSERT_EQ(modes.size(), others.size() + 1);
        for (mode_t m : modes) EXPECT_EQ(m, 0600u);
        // Changed before Enc: if Enc read the original again, it would encrypt 500 'x' and the
        // final comparison with content_ would fail.
        vort::test::WriteFileBytes(Host("report.bin"), std::string(500, 'x'));
        ef->SetKeyStore(signer.p);
        ASSERT_EQ(ef.Enc(B64(a1_.encDer)), 0);
        // Deleted after Enc and before Sign, so signing, composing and saving must all do without
        // the original.
        std::filesystem::remove(Host("report.bin"));
        ASSERT_EQ(ef.Sign(signer.p), 0);
        ef.Compose();
        ASSERT_EQ(ef.SaveAs(Page("report.efl")), 0);
        EXPECT_EQ(ef.Close(), 0);
        EXPECT_EQ(SpoolModes().size(), others.size()) << "Close drops the spools";

        // A container opened from a file is read from its copy too.
        ASSERT_EQ(ef.Open(Page("report.efl"), 0), 0);
        std::filesystem::remove(Host("report.efl"));
        EXPECT_EQ(ef.Verify(signer.p, 0), 0);
        ASSERT_EQ(ef.Dec(recipient.p), 0);
        // The bytes from before the overwrite come back, through two spools: that of the source
        // file and that of the container.
        EXPECT_EQ(ef.Source(), B64(content_));
    }
    EXPECT_EQ(SpoolModes().size(), others.size()) << "the object's end drops the spools";
    EXPECT_TRUE(std::filesystem::is_empty(spoolDir));
    // TMPDIR belongs to the whole process; a variable that was not set before is removed again
    // rather than left empty.
    if (before != nullptr) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
}

// Open again without Close starts from nothing: the next Enc draws a new key and encrypts the
// new file, and no signer or recipient of the last file is carried over.
TEST_F(EFileTest, OpenAgainWithoutCloseStartsFromAnEmptyState) {
    KeyStoreRef signer, recipient;
    OpenStore(signer, a1_.signDer);
    OpenStore(recipient, a1_.encDer);
    const std::string second = "the second file, shorter";
    vort::test::WriteFileBytes(Host("second.bin"), second);
    EFileRef ef;
    ASSERT_EQ(ef.Open(path_, 1), 0);
    ef->SetKeyStore(signer.p);
    ASSERT_EQ(ef.Enc(B64(a1_.encDer)), 0);
    ASSERT_EQ(ef.Sign(signer.p), 0);
    // The object holds a ciphertext, a recipient and a signer at this point, and there is no Close
    // in between.
    ASSERT_EQ(ef.Open(Page("second.bin"), 1), 0);
    EXPECT_EQ(ef.Count(true), 0);
    EXPECT_EQ(ef.Count(false), 0);
    EXPECT_EQ(ef.SourceName(), "second.bin");
    // The one thing that outlives Open is the key store: this Enc works without another
    // SetKeyStore.
    ASSERT_EQ(ef.Enc(B64(a1_.encDer)), 0) << "the key store stays set";
    Document doc = ReadContainer(ef.Compose());
    EXPECT_EQ(doc["l"].number, static_cast<int32_t>(second.size()));
    EXPECT_EQ(doc["a"].entries.size(), 0u);
    ASSERT_EQ(doc["j"].entries.size(), 1u);
    LONG v = -1;
    ASSERT_EQ(recipient->SM2DecryptASym(Arg(B64(doc["j"].entries[0]["s"].bytes)), &v), S_OK);
    ASSERT_EQ(v, 0);
    // The new "s" and the new "e" must belong together. A ciphertext or key kept from the first
    // file would not decrypt to the second one's text.
    EXPECT_EQ(OpenSslSm4Decrypt(Unb64(TextOf([&](BSTR* b) { return recipient->GetDecB64(b); })), doc["e"].bytes),
              Bytes(second.begin(), second.end()));

    // A container opened after a source file keeps none of its state either.
    ASSERT_EQ(ef.Open(path_, 1), 0);
    ASSERT_EQ(ef.Enc(B64(a1_.encDer)), 0);
    // Mode 1 takes the decoded text as source content, so the recipient added just before must be
    // gone.
    ASSERT_EQ(ef.OpenStream(B64(std::string(content_)), 1), 0);
    EXPECT_EQ(ef.Count(false), 0);
}

// A container read in pieces is accepted exactly when libbson accepts the whole document, also
// where the check falls to the large binary value kept outside.
TEST_F(EFileTest, ContainersReadInPiecesAreAcceptedExactlyAsLibbsonAcceptsThem) {
    constexpr size_t kP = 64;
    const SmallPieces small(kP);
    // type, key, value: one element.
    auto element = [](uint8_t type, const std::string& key, const Bytes& value) {
        // The BSON form of an element: the type byte, the name with a closing zero, then the
        // value. Nothing is checked here, so the cases can build elements that are wrong.
        Bytes e{type};
        e.insert(e.end(), key.begin(), key.end());
        e.push_back(0);
        e.insert(e.end(), value.begin(), value.end());
        return e;
    };
    // Lowest byte first, as BSON stores its numbers: 300 becomes 2C 01 00 00.
    auto le32 = [](uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
    auto binary = [&](uint32_t declared, uint8_t subtype, const Bytes& data) {
        // The length is given apart from the data, so a case can declare more bytes than follow.
        Bytes v = le32(declared);
        v.push_back(subtype);
        v.insert(v.end(), data.begin(), data.end());
        return v;
    };
    auto document = [&](const std::vector<Bytes>& elements, int lengthSlip = 0, bool end = true) {
        // Four bytes are held free for the length, which is known only at the end. The length
        // counts itself and the end mark; lengthSlip then makes it wrong by that many bytes.
        Bytes d(4, 0);
        for (const Bytes& e : elements) d.insert(d.end(), e.begin(), e.end());
        if (end) d.push_back(0);
        const Bytes n = le32(static_cast<uint32_t>(static_cast<int>(d.size()) + lengthSlip));
        std::copy(n.begin(), n.end(), d.begin());
        return d;
    };
    // 192 bytes, three pieces long, so the value cannot pass within a single one.
    const Bytes big(3 * kP, 0x5A);
    // Subtype 2 repeats the length inside the value: 192 in four bytes and then the data, 196 in
    // all, which is what the outer length has to say.
    Bytes inner = le32(static_cast<uint32_t>(big.size()));
    inner.insert(inner.end(), big.begin(), big.end());
    Bytes innerWrong = inner;
    innerWrong[0] ^= 1;
    const Bytes head = element(0x05, "h", binary(7, 0, Bytes{'E', 'N', 'C', 'F', 'I', 'L', 'E'}));
    const Bytes e = element(0x05, "e", binary(static_cast<uint32_t>(big.size()), 0, big));
    struct Case {
        // No case says whether it is valid; libbson decides that below. "A value past the end"
        // declares 201 bytes where 192 and the end mark follow, and "no end of the document"
        // declares the length that would be right if the last byte were there.
        Bytes doc;
        const char* why;
    } cases[] = {
        {document({head, e}), "a large binary value"},
        {document({head, element(0x05, "e", binary(uint32_t(inner.size()), 2, inner))}), "subtype 2, its inner length right"},
        {document({head, element(0x05, "e", binary(uint32_t(innerWrong.size()), 2, innerWrong))}), "subtype 2, its inner length wrong"},
        {document({head, element(0x05, "e", binary(uint32_t(big.size() + 9), 0, big))}), "a value past the end"},
        {document({head, e}, 1), "a declared length one too long"},
        {document({head, e}, -1), "a declared length one too short"},
        {document({head, e}, 1, false), "no end of the document"},
        {document({head, element(0x02, "s", le32(0)), e}), "a string of length 0 beside the large value"},
        {document({head, element(0x02, "s", Bytes{2, 0, 0, 0, 'x', 'y'}), e}), "a string without its NUL"},
        {document({head, element(0x20, "u", Bytes{1, 2, 3}), e}), "an unknown type"},
        {document({head, Bytes{0}, e}), "the end mark before the last element"},
        {document({e, element(0x03, "d", document({element(0x10, "i", le32(7))})), element(0x0B, "r", Bytes{'a', 0, 'i', 0})}),
         "a document and a regular expression after the large value"},
        {document({e, element(0x03, "d", document({element(0x10, "i", le32(7))}, 2))}), "a nested document too long"},
    };
    for (const Case& c : cases) {
        // Gives null when the declared length does not match the buffer or the last byte is not
        // zero. The validation that follows checks the elements, so a document counts as accepted
        // only if both agree.
        bson_t* parsed = bson_new_from_data(c.doc.data(), c.doc.size());
        size_t offset = 0;
        const bool accepted = parsed != nullptr && bson_validate(parsed, BSON_VALIDATE_NONE, &offset);
        if (parsed != nullptr) bson_destroy(parsed);
        vort::test::WriteFileBytes(Host("case.efl"), std::string(c.doc.begin(), c.doc.end()));
        EFileRef fromText, fromFile;
        EXPECT_EQ(fromText.OpenStream(B64(c.doc), 0), accepted ? 0 : kNotContainer) << c.why;
        EXPECT_EQ(fromFile.Open(Page("case.efl"), 0), accepted ? 0 : kNotContainer) << c.why;
        EXPECT_EQ(fromFile.IsEFile(), accepted ? 0 : kNotBson) << c.why;
        // The 16 bytes are two empty lists of 8: a type byte, a one-letter name with its zero, and
        // an empty document of 5. The other elements must come back without a change in length.
        if (accepted) { EXPECT_EQ(Unb64(fromFile.Compose()).size(), c.doc.size() + 16) << c.why << ": empty \"a\" and \"j\" added"; }
    }
}

// The page's text of a container is decoded in ranges side by side where it is the alphabet alone,
// and otherwise as every other text: the bytes opened are always DecodeBase64Bstr's.
TEST_F(EFileTest, AContainersTextOpensToTheBytesTheWholeTextDecodesTo) {
    const SmallPieces small(100);
    KeyStoreRef signer;
    OpenStore(signer, a1_.signDer);
    std::string composed;
    {
        EFileRef ef;
        ASSERT_EQ(ef.Open(path_, 1), 0);
        ef->SetKeyStore(signer.p);
        ASSERT_EQ(ef.Enc(B64(a1_.encDer)), 0);
        composed = ef.Compose();
    }
    // Makes sure that the positions 200 and 300 changed below lie inside the text and that it
    // spans several pieces of 100.
    ASSERT_GT(composed.size(), 400u);
    std::string lines;
    // The last line is shorter, as substr stops at the end of the text, and it gets its line break
    // too.
    for (size_t i = 0; i < composed.size(); i += 76) lines += composed.substr(i, 76) + "\r\n";
    std::string inner = composed;
    inner[200] = '=';
    std::string wide = composed;
    // Two bytes of UTF-8 that become a single character in the BSTR, so everything behind it moves
    // by one character.
    wide.insert(300, "\xC3\xA9");
    struct Case {
        std::string text;
        const char* why;
    } cases[] = {
        {composed, "the alphabet alone"},
        {lines, "lines of 76"},
        {inner, "\"=\" inside"},
        {wide, "a character outside ASCII"},
        {composed.substr(0, composed.size() - 1), "one character short"},
        {composed + "A", "one character more"},
        {composed + "===", "more padding"},
    };
    for (const Case& c : cases) {
        BSTR text = vort::com::BstrFromUtf8(c.text.c_str());
        // What the whole text decodes to is the measure, and libbson then says whether those bytes
        // are a container. No case has to state whether its text is good.
        const std::vector<unsigned char> whole = keyctl::DecodeBase64Bstr(text);
        bson_t* parsed = bson_new_from_data(whole.data(), whole.size());
        size_t offset = 0;
        const bool accepted = parsed != nullptr && bson_validate(parsed, BSON_VALIDATE_NONE, &offset);
        if (parsed != nullptr) bson_destroy(parsed);
        EFileRef reader;
        LONG v = -99;
        // Called directly, so that the object gets the very BSTR that was decoded above.
        EXPECT_EQ(reader->OpenStream(text, 0, &v), S_OK);
        SysFreeString(text);
        EXPECT_EQ(v, accepted ? 0 : kNotContainer) << c.why;
        if (accepted) { EXPECT_EQ(reader.Compose(), B64(Bytes(whole.begin(), whole.end()))) << c.why; }
    }
}

// A key store seen through IDispatch alone that calls the KeyStore behind it by name and records
// each member called with its text arguments. Given `own`, it also answers the library's piece
// interface with the store's, as the store itself does.
class RecordingStore : public IDispatch {
public:
    struct Call {
        // Empty if Invoke was called with an id that had not been looked up through this object.
        std::string name;
        std::vector<std::string> texts;
        std::vector<LONG> numbers;
    };
    // The store behind is held without a reference, so it has to outlive the recorder.
    RecordingStore(IDispatch* inner, bool own) : inner_(inner), own_(own) {}
    RecordingStore(const RecordingStore&) = delete;
    RecordingStore& operator=(const RecordingStore&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch)) {
            *ppv = static_cast<IDispatch*>(this);
            return S_OK;
        }
        // Hands out the inner store's own interface, so calls through it go past the recorder.
        // This is why an empty list of calls shows that the work was done in pieces.
        if (own_ && IsEqualGUID(riid, keyctl::IID_IKeyStorePieces)) return inner_->QueryInterface(riid, ppv);
        return E_NOINTERFACE;
    }
    // Fixed counts: the recorder lives on the test's stack and must not delete itself when an
    // EFile releases it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { return inner_->GetTypeInfoCount(n); }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT i, LCID lcid, ITypeInfo** info) override {
        return inner_->GetTypeInfo(i, lcid, info);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
        const HRESULT hr = inner_->GetIDsOfNames(riid, names, count, lcid, ids);
        // Invoke is given only a number, so the name is noted when it is looked up. Only the first
        // name matters; any others would be argument names.
        if (SUCCEEDED(hr) && count > 0) names_[ids[0]] = Utf8(names[0]);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* excep, UINT* arg) override {
        Call call{names_[id], {}, {}};
        // Automation passes arguments last first, so the loop runs from the end to record them in
        // call order: with three arguments it visits 2, 1, 0. A null params counts as no
        // arguments.
        for (UINT i = params != nullptr ? params->cArgs : 0; i-- > 0;) {
            const VARIANT& v = params->rgvarg[i];
            // Texts and numbers go into separate lists, and arguments of any other type are left
            // out.
            if (v.vt == VT_BSTR) call.texts.push_back(Utf8(v.bstrVal));
            if (v.vt == VT_I4) call.numbers.push_back(v.lVal);
        }
        // Recorded before the call is passed on, so a call that fails is listed as well.
        calls.push_back(std::move(call));
        return inner_->Invoke(id, riid, lcid, flags, params, result, excep, arg);
    }

    // The calls of a member by that name.
    std::vector<Call> Of(const std::string& name) const {
        std::vector<Call> found;
        for (const Call& c : calls)
            if (c.name == name) found.push_back(c);
        return found;
    }

    std::vector<Call> calls;

private:
    IDispatch* inner_;
    bool own_;
    std::map<DISPID, std::string> names_;
};

// A signed-only container of the format around data, with one signer entry (signature k by the
// certificate d).
std::string SignedContainer(const Bytes& data, const Bytes& k, const Bytes& d) {
    // Puts a container together without EFile, so that data, signature and certificate can be
    // combined even when they do not belong together. There is no "j", since nothing is encrypted.
    const auto binary = [](bson_t* doc, const char* key, const Bytes& bytes) {
        bson_append_binary(doc, key, -1, BSON_SUBTYPE_BINARY, bytes.data(), static_cast<uint32_t>(bytes.size()));
    };
    bson_t* doc = bson_new();
    binary(doc, "h", Bytes({'E', 'N', 'C', 'F', 'I', 'L', 'E'}));
    binary(doc, "v", Bytes({'2', '0', '0', '0', '0'}));
    bson_append_int32(doc, "l", -1, static_cast<int32_t>(data.size()));
    binary(doc, "n", Bytes({'s', '.', 'b', 'i', 'n'}));
    binary(doc, "m", Bytes({'2', '0', '1', '7', '0', '7', '1', '0'}));
    binary(doc, "b", data);
    bson_t list, entry;
    bson_append_array_begin(doc, "a", -1, &list);
    // Here the entry is document-typed, while Compose writes array-typed ones; the good case below
    // expects Verify to read it all the same.
    bson_append_document_begin(&list, "0", -1, &entry);
    binary(&entry, "k", k);
    binary(&entry, "d", d);
    bson_append_bool(&entry, "f", -1, true);
    bson_append_int32(&entry, "t", -1, 0);
    // The children are closed from the inside out, because libbson writes the length of each one
    // at its end, and the parent cannot be used until then.
    bson_append_document_end(&list, &entry);
    bson_append_array_end(doc, &list);
    const std::string text = B64(Bytes(bson_get_data(doc), bson_get_data(doc) + doc->len));
    bson_destroy(doc);
    return text;
}

// A KeyStore of this library is handed no Base64 text: the data is hashed in pieces and the store
// signs or checks the digest, with the answers the text would give. Any other key store is still
// called by name with the text.
TEST_F(EFileTest, ALibraryKeyStoreSignsAndVerifiesInPiecesWhatTheTextWouldGive) {
    // Each case runs twice, with a recorder that offers the piece interface and with one that does
    // not. Both wrap the same key store, so any difference in the answers comes from the way
    // taken.
    constexpr size_t kP = 100;
    const SmallPieces small(kP);
    KeyStoreRef signer, other, recipient;
    OpenStore(signer, a1_.signDer);
    OpenStore(other, b1_.signDer);
    OpenStore(recipient, a1_.encDer);
    Bytes content(3 * kP + 7);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>((i * 29 + 3) % 256);
    vort::test::WriteFileBytes(Host("s.bin"), std::string(content.begin(), content.end()));

    // Signing: signed-only, encrypted with the signer's store set (its digest made while the
    // ciphertext is), and encrypted with another store set.
    struct SignCase {
        // SM2 hashes the signer's public key ahead of the data, so a digest made for one signer
        // does not serve another. With the store of b1_ set during Enc, the signature must still
        // verify under the certificate of a1_.
        const char* what;
        bool encrypted;
        IDispatch* setStore;
    } signCases[] = {{"signed", false, signer.p}, {"encrypted, the signer's store set", true, signer.p},
                     {"encrypted, another store set", true, other.p}};
    for (const SignCase& c : signCases) {
        for (const bool own : {true, false}) {
            const std::string what = std::string(c.what) + (own ? ", this library's store" : ", a foreign store");
            RecordingStore store(signer.p, own);
            EFileRef ef;
            ASSERT_EQ(ef.Open(Page("s.bin"), 1), 0) << what;
            ef->SetKeyStore(c.setStore);
            if (c.encrypted) { ASSERT_EQ(ef.Enc(B64(a1_.encDer)), 0) << what; }
            ASSERT_EQ(ef.Sign(&store), 0) << what;
            Document doc = ReadContainer(ef.Compose());
            // The bytes that the signature covers are read from the container itself, so the check
            // holds for both kinds of content.
            const Bytes covered = c.encrypted ? doc["e"].bytes : doc["b"].bytes;
            ASSERT_EQ(doc["a"].entries.size(), 1u) << what;
            EXPECT_TRUE(Verifies(a1_.signDer, covered, B64(doc["a"].entries[0]["k"].bytes))) << what;
            EXPECT_EQ(doc["a"].entries[0]["d"].bytes, a1_.signDer) << what;
            const auto signs = store.Of("SignDataEx");
            if (own) {
                EXPECT_TRUE(signs.empty()) << what << ": no text handed over";
            } else {
                ASSERT_EQ(signs.size(), 1u) << what;
                ASSERT_EQ(signs[0].texts.size(), 1u) << what;
                EXPECT_EQ(signs[0].texts[0], B64(covered)) << what;
            }
            // Even with the piece interface the finished signature and the certificate are fetched
            // by name, once each. Only the data itself stays out of the named calls.
            EXPECT_EQ(store.Of("GetSignData").size(), 1u) << what;
            EXPECT_EQ(store.Of("GetCertBase64").size(), 1u) << what;
        }
    }
    {
        // A source file given as text is signed as the page gave it.
        const std::string text = B64(content) + "\r\n";
        RecordingStore foreign(signer.p, false);
        EFileRef ef;
        ASSERT_EQ(ef.OpenStream(text, 1), 0);
        ASSERT_EQ(ef.Sign(&foreign), 0);
        ASSERT_EQ(foreign.Of("SignDataEx").size(), 1u);
        // The text must arrive with its line break, not decoded and encoded again. The signature
        // still verifies over the decoded content.
        EXPECT_EQ(foreign.Of("SignDataEx")[0].texts, std::vector<std::string>{text});
        RecordingStore own(signer.p, true);
        // Signs the same open object a second time, so the container ends up with one entry from
        // each way.
        ASSERT_EQ(ef.Sign(&own), 0);
        EXPECT_TRUE(own.Of("SignDataEx").empty());
        Document doc = ReadContainer(ef.Compose());
        ASSERT_EQ(doc["a"].entries.size(), 2u);
        for (size_t i = 0; i < 2; ++i)
            EXPECT_TRUE(Verifies(a1_.signDer, content, B64(doc["a"].entries[i]["k"].bytes))) << "signer " << i;
    }

    // Verifying: both ways give the same answer for each container.
    LONG v = -1;
    // Makes one good signature directly on the key store, without EFile. The cases below damage
    // one part of it at a time.
    ASSERT_EQ(signer->SignDataBase64(Arg(B64(content)), &v), S_OK);
    ASSERT_EQ(v, 0);
    const Bytes k = Unb64(TextOf([&](BSTR* b) { return signer->GetSignData(b); }));
    ASSERT_TRUE(Verifies(a1_.signDer, content, B64(k)));
    Bytes changedData = content, changedSignature = k;
    // Byte 205 lies in the third piece of 100, so a check that hashed only the first piece would
    // miss the change.
    changedData[2 * kP + 5] ^= 0x01;
    changedSignature[40] ^= 0x80;
    const struct {
        const char* what;
        Bytes data, k, d;
        LONG want;
    } verifyCases[] = {
        {"good", content, k, a1_.signDer, 0},
        {"a data byte changed", changedData, k, a1_.signDer, -1},
        {"another signer's certificate", content, k, b1_.signDer, -1},
        {"a signature byte changed", content, changedSignature, a1_.signDer, -1},
    };
    for (const auto& c : verifyCases) {
        const std::string container = SignedContainer(c.data, c.k, c.d);
        for (const bool own : {true, false}) {
            const std::string what = std::string(c.what) + (own ? ", this library's store" : ", a foreign store");
            // The store behind belongs to the recipient and not to a signer, so the answer has to
            // rest on the certificate in the entry.
            RecordingStore store(recipient.p, own);
            EFileRef reader;
            ASSERT_EQ(reader.OpenStream(container, 0), 0) << what;
            EXPECT_EQ(reader.Verify(&store, 0), c.want) << what;
            const auto verifies = store.Of("VerifyData");
            if (own) {
                // Empty altogether: unlike signing, verifying leaves no result to fetch by name.
                EXPECT_TRUE(store.calls.empty()) << what << ": nothing called by name";
            } else {
                ASSERT_EQ(verifies.size(), 1u) << what;
                // A foreign store gets data, signature and certificate in this order, each as
                // Base64. A changed value has to reach it unaltered, since it is the store that
                // judges it.
                EXPECT_EQ(verifies[0].texts, (std::vector<std::string>{B64(c.data), B64(c.k), B64(c.d)})) << what;
                EXPECT_EQ(verifies[0].numbers, std::vector<LONG>{2}) << what;
            }
        }
    }
}

}  // namespace
