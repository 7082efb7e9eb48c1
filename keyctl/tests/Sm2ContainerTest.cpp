// The signed and enveloped "10000" containers of the SM2 key store: their elements read back with
// libbson and their signatures checked with OpenSSL, the round trips through the KeyStore object
// with either recipient's key, the file statuses, the refusals of altered containers, and the
// receiving folders made under the machine root.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FilePieces.h"
#include "PagePathCases.h"
#include "SM2Store.h"
#include "Sm2TokenFixture.h"
#include "testsupport/MachineRoot.h"
#include "vort/MachineRoot.h"
#include "vort/ui/UiService.h"

namespace {

using namespace keyctl_test;
namespace fs = std::filesystem;

// Checks the store's signed and enveloped containers from outside. Elements takes a BSON document
// apart and is called again on the bytes of nested values, Replace builds altered copies, and
// ExpectSigner verifies the signer entry with OpenSSL. The fixture's wrappers run the KeyStore
// file methods on page paths, and SM2Store gives the same operations on whole containers in memory
// as a reference. The later tests set a small piece size, so that the file methods cross piece
// borders with little data. An Element left at its defaults, BSON_TYPE_EOD without bytes, stands
// for one that was not found.
struct Element {
    std::string key;
    bson_type_t type = BSON_TYPE_EOD;
    std::vector<uint8_t> bytes;  // binary value
    int32_t number = 0;
    bool flag = false;
};

// The elements of a document, binary values copied.
std::vector<Element> Elements(const uint8_t* data, size_t length) {
    std::vector<Element> out;
    bson_t doc;
    bson_iter_t it;
    // bson_init_static copies nothing, so data must stay alive through the loop. Bytes that are no
    // document give an empty list instead of a test failure, so callers check the keys or the size
    // before they index.
    if (!bson_init_static(&doc, data, length) || !bson_iter_init(&it, &doc)) return out;
    while (bson_iter_next(&it)) {
        Element e;
        e.key = bson_iter_key(&it);
        e.type = bson_iter_type(&it);
        // The value is read according to its type; a type not named here, such as an ObjectId,
        // leaves only its key and type in the Element.
        if (BSON_ITER_HOLDS_BINARY(&it)) {
            bson_subtype_t subtype;
            uint32_t n = 0;
            const uint8_t* p = nullptr;
            bson_iter_binary(&it, &subtype, &n, &p);
            EXPECT_EQ(subtype, BSON_SUBTYPE_BINARY) << e.key;
            e.bytes.assign(p, p + n);
        } else if (BSON_ITER_HOLDS_INT32(&it)) {
            e.number = bson_iter_int32(&it);
        } else if (BSON_ITER_HOLDS_BOOL(&it)) {
            e.flag = bson_iter_bool(&it);
        } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
            uint32_t n = 0;
            const uint8_t* p = nullptr;
            bson_iter_array(&it, &n, &p);
            // The raw bytes of a BSON array are a document of their own with the keys "0", "1" and
            // so on, so Elements can be called on them again.
            e.bytes.assign(p, p + n);
        }
        out.push_back(e);
    }
    return out;
}

// The order of the elements is kept, so a comparison of key lists checks the layout of a container
// as well as its content.
std::vector<std::string> Keys(const std::vector<Element>& elements) {
    std::vector<std::string> keys;
    for (const Element& e : elements) keys.push_back(e.key);
    return keys;
}

const Element& Find(const std::vector<Element>& elements, const std::string& key) {
    // The result refers into elements, or to this static when the key is absent. The vector must
    // therefore outlive the reference; a temporary vector allows its use only within the same
    // expression, as OutputsOfTheFileForms does.
    static const Element kNone;
    for (const Element& e : elements)
        if (e.key == key) return e;
    return kNone;
}

// A document with one top-level binary element replaced (or appended when absent).
std::vector<uint8_t> Replace(const std::vector<uint8_t>& container, const std::string& key, const std::vector<uint8_t>& value) {
    // The signature in "a" is copied as it stands, so a container with new data fails its check
    // until the caller puts a matching signature in. "l" keeps its old number too.
    bson_t doc;
    bson_iter_t it;
    EXPECT_TRUE(bson_init_static(&doc, container.data(), container.size()) && bson_iter_init(&it, &doc));
    bson_t* out = bson_new();
    bool replaced = false;
    while (bson_iter_next(&it)) {
        if (key == bson_iter_key(&it)) {
            // The new value goes in at the place of the old one, which keeps the order of the
            // elements; -1 lets libbson measure the key itself.
            bson_append_binary(out, key.c_str(), -1, BSON_SUBTYPE_BINARY, value.data(), static_cast<uint32_t>(value.size()));
            replaced = true;
        } else {
            bson_append_iter(out, bson_iter_key(&it), -1, &it);
        }
    }
    if (!replaced)
        bson_append_binary(out, key.c_str(), -1, BSON_SUBTYPE_BINARY, value.data(), static_cast<uint32_t>(value.size()));
    // bson_get_data points into out, so the bytes are copied before the document is destroyed.
    std::vector<uint8_t> bytes(bson_get_data(out), bson_get_data(out) + out->len);
    bson_destroy(out);
    return bytes;
}

// The signer entry "a" → "0": k, d, f, t.
void ExpectSigner(const std::vector<Element>& top, const std::vector<uint8_t>& signCert, const std::vector<uint8_t>& over) {
    // over is what the signer signed: the plain data of a signed container, but the ciphertext "e"
    // of an enveloped one. The assertions here return from this helper only, and the calling test
    // goes on.
    const Element& a = Find(top, "a");
    ASSERT_EQ(a.type, BSON_TYPE_ARRAY);
    std::vector<Element> list = Elements(a.bytes.data(), a.bytes.size());
    ASSERT_EQ(Keys(list), std::vector<std::string>{"0"});
    ASSERT_EQ(list[0].type, BSON_TYPE_ARRAY) << "the signer entry is array-typed";
    std::vector<Element> entry = Elements(list[0].bytes.data(), list[0].bytes.size());
    EXPECT_EQ(Keys(entry), (std::vector<std::string>{"k", "d", "f", "t"}));
    ASSERT_EQ(entry.size(), 4u);
    EXPECT_EQ(entry[0].type, BSON_TYPE_BINARY);
    // The signature is the raw pair r and s, 32 bytes each, without a DER wrapping.
    EXPECT_EQ(entry[0].bytes.size(), 64u);
    EXPECT_EQ(entry[1].bytes, signCert);
    EXPECT_EQ(entry[2].type, BSON_TYPE_BOOL);
    EXPECT_TRUE(entry[2].flag);
    EXPECT_EQ(entry[3].type, BSON_TYPE_INT32);
    EXPECT_EQ(entry[3].number, 0);
    // d2i_X509 moves the pointer it is given, so it gets a copy. The certificate used is the
    // expected one, which "d" has just been compared with.
    const unsigned char* p = signCert.data();
    sk::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(signCert.size())));
    ASSERT_TRUE(x);
    EXPECT_TRUE(sk::OpenSslVerify(X509_get0_pubkey(x.get()), over, entry[0].bytes)) << "OpenSSL verifies k";
}

// One file has two names in these tests: Path("o.evp") gives the drive path C:\o.evp for the
// methods, and Host("o.evp") gives root()/drive_c/o.evp for checks with std::filesystem. The
// method wrappers are static, so that a plain function pointer can name them in a table.
class Sm2ContainerTest : public Sm2TokenTest {
protected:
    // A file as a page names it (a drive path), and where it lies in the machine root.
    static std::string Path(const std::string& name) { return "C:\\" + name; }
    fs::path Host(const std::string& name) const { return root() / "drive_c" / name; }
    // Returns the page path, so that a call can write its input and name it in one expression.
    std::string Write(const std::string& name, const std::string& bytes) const {
        vort::test::WriteFileBytes(Host(name), bytes);
        return Path(name);
    }
    // A file named by its page path.
    static std::vector<uint8_t> Read(const std::string& path) {
        std::string s = vort::test::ReadFileBytes(vort::MapPath(path));
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    // A KeyStore opened on a container's signing certificate with the PIN proved.
    void Open(KeyStoreRef& ks, const sk::Holder& h) const {
        ASSERT_EQ(ks.Init(kCsp, B64(h.signDer)), 0);
        ASSERT_EQ(ks.SetWorkPin(kPin), 0);
    }
    static LONG SignFile(const KeyStoreRef& ks, const std::string& in, const std::string& out) {
        // The methods return S_OK even when the operation fails and report the status through the
        // last argument. No test expects -99, so a method that leaves the argument unwritten is
        // noticed.
        LONG v = -99;
        EXPECT_EQ(ks->SM2SignFileEx(Arg(in), Arg(out), &v), S_OK);
        return v;
    }
    static LONG EncSignFile(const KeyStoreRef& ks, const std::string& in, const std::string& out) {
        LONG v = -99;
        EXPECT_EQ(ks->SM2EncSignFileEx(Arg(in), Arg(out), Arg(""), &v), S_OK);
        return v;
    }
    static LONG VerifyFile(const KeyStoreRef& ks, const std::string& in, const std::string& out) {
        LONG v = -99;
        EXPECT_EQ(ks->SM2VerifySignFileEx(Arg(in), Arg(out), &v), S_OK);
        return v;
    }
    static LONG OpenFile(const KeyStoreRef& ks, const std::string& in, const std::string& out) {
        LONG v = -99;
        EXPECT_EQ(ks->SM2VfyDecFileEx(Arg(in), Arg(out), &v), S_OK);
        return v;
    }
};

TEST_F(Sm2ContainerTest, SignedContainerElementsAndRoundTrip) {
    MoreKeys();
    KeyStoreRef ks;
    Open(ks, a1_);
    // The length is given because the text has a zero byte inside: 7 bytes, the zero and 5 more
    // make 13. Built from the literal alone, the string would end at the zero.
    const std::string data("signed \0 data", 13);
    const std::string out = Path("signed.evp");
    ASSERT_EQ(SignFile(ks, Write("plain.bin", data), out), 0);
    std::vector<uint8_t> container = Read(out);
    std::vector<Element> top = Elements(container.data(), container.size());
    EXPECT_EQ(Keys(top), (std::vector<std::string>{"h", "v", "b", "l", "n", "m", "a"}));
    EXPECT_EQ(Find(top, "h").bytes, Bytes("ENCFILE"));
    EXPECT_EQ(Find(top, "v").bytes, Bytes("10000"));
    EXPECT_EQ(Find(top, "b").bytes, Bytes(data));
    EXPECT_EQ(Find(top, "l").type, BSON_TYPE_INT32);
    EXPECT_EQ(Find(top, "l").number, 13);
    EXPECT_EQ(Find(top, "n").bytes, Bytes(out)) << "the output name, no terminator";
    // The label is stored in the ANSI code page, not in UTF-8, so the expected text goes through
    // ToAnsi first. The same holds for the "b" of the text form below.
    EXPECT_EQ(Find(top, "m").bytes, Bytes(vort::ui::ToAnsi("修改日期")));
    ExpectSigner(top, a1_.signDer, Bytes(data));

    // Verified with another container's key store (the certificate comes with the container).
    KeyStoreRef other;
    Open(other, b2_);
    const std::string restored = Path("restored.bin");
    EXPECT_EQ(VerifyFile(other, out, restored), 0);
    EXPECT_EQ(Read(restored), Bytes(data));
    EXPECT_TRUE(fs::is_directory(root() / "drive_c" / "县乡公文" / "接收文件")) << "the receiving folder, UTF-8 names";

    // New data under the old signature: the check ends in -1, and the output must not exist
    // afterwards.
    std::vector<uint8_t> altered = Replace(container, "b", Bytes("signed \0 dat4"));
    EXPECT_EQ(VerifyFile(other, Write("altered.evp", std::string(altered.begin(), altered.end())), Path("x.bin")), -1);
    EXPECT_FALSE(fs::exists(Host("x.bin")));

    // The same container as text.
    LONG v = -1;
    EXPECT_EQ(ks->SM2SignDataStr(Arg("短文 text"), &v), S_OK);
    ASSERT_EQ(v, 0);
    const std::string text = ks.GetSignData();
    std::vector<uint8_t> doc = Unb64(text);
    std::vector<Element> textTop = Elements(doc.data(), doc.size());
    EXPECT_EQ(Find(textTop, "b").bytes, Bytes(vort::ui::ToAnsi("短文 text")));
    EXPECT_EQ(Find(textTop, "n").bytes, std::vector<uint8_t>()) << "no name";
    EXPECT_EQ(other->SM2VfySignDataStr(Arg(text), &v), S_OK);
    EXPECT_EQ(v, 0);
    // Text that holds no container gets 0x20000008, the status that OpenEnvelope gives for bytes
    // that are not BSON.
    EXPECT_EQ(other->SM2VfySignDataStr(Arg("bm90IGJzb24="), &v), S_OK);
    EXPECT_EQ(v, 0x20000008);
    EXPECT_EQ(ks->SM2SignDataStr(Arg(""), &v), S_OK);
    EXPECT_EQ(v, 0x20000006) << "empty data signs nothing";
}

TEST_F(Sm2ContainerTest, EnvelopeForTwoRecipientsOpensWithEitherKey) {
    MoreKeys();
    KeyStoreRef sender;
    Open(sender, a1_);
    // Recipients are added before the envelope is made, and each becomes an entry of "j" in this
    // order. The store keeps them for its later envelopes, as the tests with several sizes below
    // rely on.
    sender->AddEncCert(Arg(B64(a2_.encDer)));
    sender->AddEncCert(Arg(B64(b1_.encDer)));
    const std::string out = Path("env.evp");
    const std::string plain16 = "0123456789abcdef";
    ASSERT_EQ(EncSignFile(sender, Write("plain16.bin", plain16), out), 0);
    std::vector<uint8_t> container = Read(out);
    std::vector<Element> top = Elements(container.data(), container.size());
    EXPECT_EQ(Keys(top), (std::vector<std::string>{"h", "v", "j", "e", "l", "a"}));
    EXPECT_EQ(Find(top, "h").bytes, Bytes("ENCFILE"));
    EXPECT_EQ(Find(top, "v").bytes, Bytes("10000"));
    // The padding adds 1 to 16 bytes, so data that already fills a block grows by a whole one: 16
    // becomes 32, while "l" keeps the plain length of 16.
    EXPECT_EQ(Find(top, "e").bytes.size(), 32u) << "16 plain bytes and a block of padding";
    EXPECT_EQ(Find(top, "l").number, 16);
    // The signer signs the ciphertext, so the signature can be checked without any recipient's
    // key.
    ExpectSigner(top, a1_.signDer, Find(top, "e").bytes);
    const Element& j = Find(top, "j");
    ASSERT_EQ(j.type, BSON_TYPE_BINARY) << "the recipients are the bytes of a document";
    std::vector<Element> recipients = Elements(j.bytes.data(), j.bytes.size());
    ASSERT_EQ(Keys(recipients), (std::vector<std::string>{"0", "1"}));
    const std::vector<uint8_t>* certs[] = {&a2_.encDer, &b1_.encDer};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(recipients[i].type, BSON_TYPE_ARRAY);
        std::vector<Element> entry = Elements(recipients[i].bytes.data(), recipients[i].bytes.size());
        ASSERT_EQ(Keys(entry), (std::vector<std::string>{"c", "s"}));
        EXPECT_EQ(entry[0].bytes, *certs[i]) << "in the order added";
        // "s" carries 32 bytes, the SM4 key and the IV of 16 each, and is 165 bytes longer than
        // what it carries.
        EXPECT_EQ(entry[1].bytes.size(), 165u + 32u);
    }

    // Either recipient restores the data; a third key has no entry.
    for (const sk::Holder* h : {&a2_, &b1_}) {
        KeyStoreRef ks;
        Open(ks, *h);
        // The comparison gives "1" for a2_ and "0" for b1_, so the two rounds write different
        // files and neither can pass on the other's output.
        const std::string restored = Path("restored-" + std::to_string(h == &a2_));
        EXPECT_EQ(OpenFile(ks, out, restored), 0);
        EXPECT_EQ(Read(restored), Bytes(plain16));
    }
    KeyStoreRef third;
    Open(third, b2_);
    EXPECT_EQ(OpenFile(third, out, Path("third.bin")), 0x30000001);
    EXPECT_FALSE(fs::exists(Host("third.bin")));

    // Altered containers, opened on the store directly.
    keyctl::SM2Store store;
    // Opening in memory gives the status and the plain bytes without any files, so one store can
    // run through the whole table.
    ASSERT_EQ(store.Init(kCsp, B64(a2_.signDer)), 0);
    store.SetPin(kPin);
    std::vector<uint8_t> e = Find(top, "e").bytes;
    // One bit in the first cipher block is enough, as the signature covers all of "e".
    e[5] ^= 1;
    struct Case {
        std::vector<uint8_t> container;
        long expected;
        const char* why;
    } cases[] = {
        {Replace(container, "e", e), 0x20000009, "one flipped byte of e"},
        {Replace(container, "j", std::vector<uint8_t>(5, 0)), 0x30000001, "no recipient list"},
        {std::vector<uint8_t>{1, 2, 3, 4, 5, 6}, 0x20000008, "not BSON"},
        {std::vector<uint8_t>(), -1, "empty"},
        {container, 0, "as written"},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> plain;
        EXPECT_EQ(store.OpenEnvelope(c.container.data(), c.container.size(), plain), c.expected) << c.why;
        if (c.expected == 0) {
            EXPECT_EQ(plain, Bytes(plain16));
        }
    }
}

// The fixed areas of the store: a recipient's "s" up to 6,000 bytes, certificates up to 4,096.
TEST_F(Sm2ContainerTest, OversizedEntriesFailWithTheOperationsCode) {
    keyctl::SM2Store store;
    ASSERT_EQ(store.Init(kCsp, B64(a1_.signDer)), 0);
    store.SetPin(kPin);
    store.AddRecipient(B64(a1_.encDer));
    const std::vector<uint8_t> data = Bytes("area checks");
    std::vector<unsigned char> container;
    // A good container is made first, so that each altered copy differs from it only in its
    // recipient list.
    ASSERT_EQ(store.EnvelopeFile(data.data(), data.size(), container), 0);

    // A recipient list whose "s" is 6,001 bytes: the file key cannot be decrypted.
    auto withEntry = [&](const std::vector<uint8_t>& c, const std::vector<uint8_t>& s) {
        // Builds a list with one entry in the layout the two-recipient test reads back: a document
        // whose "0" is an array-typed entry with "c" and "s". The caller passes the store's own
        // certificate as "c", so the entry is found and the outcome rests on "s".
        bson_t* j = bson_new();
        bson_t entry;
        bson_append_array_begin(j, "0", -1, &entry);
        bson_append_binary(&entry, "c", -1, BSON_SUBTYPE_BINARY, c.data(), static_cast<uint32_t>(c.size()));
        bson_append_binary(&entry, "s", -1, BSON_SUBTYPE_BINARY, s.data(), static_cast<uint32_t>(s.size()));
        // The nested entry must be closed before j is read; until then the lengths in j are not
        // final.
        bson_append_array_end(j, &entry);
        std::vector<uint8_t> bytes(bson_get_data(j), bson_get_data(j) + j->len);
        bson_destroy(j);
        return Replace(container, "j", bytes);
    };
    std::vector<unsigned char> plain;
    std::vector<uint8_t> big = withEntry(a1_.encDer, std::vector<uint8_t>(6001, 1));
    EXPECT_EQ(store.OpenEnvelope(big.data(), big.size(), plain), 0x2000000a);
    // 6,000 bytes fit the area but are no real ciphertext, so the decryption itself fails. Both
    // sides of the limit end in the same status, which therefore does not tell them apart.
    std::vector<uint8_t> garbage = withEntry(a1_.encDer, std::vector<uint8_t>(6000, 1));
    EXPECT_EQ(store.OpenEnvelope(garbage.data(), garbage.size(), plain), 0x2000000a);

    // A signer certificate of 4,097 bytes never verifies.
    std::vector<uint8_t> padded = a1_.signDer;
    // One byte more than the area of 4,096 holds. The DER certificate at the front stays whole,
    // and only zeros follow it.
    padded.resize(4097, 0);
    // Here the signature is made up as well, so this call alone does not show which input was
    // refused; the two calls after SignDataBase64 separate them.
    EXPECT_NE(keyctl::VerifyWithCert(store.Wrapper(), data.data(), data.size(), B64(std::vector<uint8_t>(64, 1)),
                                     B64(padded)),
              0);
    ASSERT_EQ(store.SignDataBase64(B64(data)), 0);
    // The same signature with the unpadded certificate verifies, so the failure of the next call
    // can come only from the added bytes.
    EXPECT_EQ(keyctl::VerifyWithCert(store.Wrapper(), data.data(), data.size(), store.GetSignData(), B64(a1_.signDer)), 0);
    EXPECT_NE(keyctl::VerifyWithCert(store.Wrapper(), data.data(), data.size(), store.GetSignData(), B64(padded)), 0)
        << "the same certificate with trailing bytes beyond the area";

    // A recipient certificate longer than the area: 8194.
    const unsigned char key[32] = {1};
    std::vector<unsigned char> blob;
    // EncryptForCert reports the length with a code of its own, where the check of a signature
    // above is only required to be nonzero.
    EXPECT_EQ(store.EncryptForCert(key, B64(padded), blob), 8194);
}

TEST_F(Sm2ContainerTest, FileStatuses) {
    KeyStoreRef ks;
    Open(ks, a1_);
    const std::string missing = Path("missing.bin");
    const std::string empty = Write("empty.bin", "");
    const std::string good = Write("good.bin", "good");
    // The folders are not created, so the output has nowhere to go; the method must not make them
    // by itself.
    const std::string noFolder = Path("no\\such\\folder\\out.evp");
    fs::create_directories(Host("adir"));
    // The same condition can have a different status per method: a missing input is 0x20000006 for
    // sign, envelope and verify but 0x2000000b for open, while an empty file is 0x20000006 for all
    // four.
    struct Case {
        const char* method;
        std::string in, out;
        LONG expected;
        const char* why;
    } cases[] = {
        {"sign", missing, Path("o1"), 0x20000006, "missing input"},
        {"envelope", missing, Path("o2"), 0x20000006, "missing input"},
        {"verify", missing, Path("o3"), 0x20000006, "missing input"},
        {"sign", empty, Path("o4"), 0x20000006, "empty input"},
        {"envelope", empty, Path("o5"), 0x20000006, "empty input"},
        {"verify", empty, Path("o6"), 0x20000006, "empty input"},
        {"sign", Path("adir"), Path("o7"), 0x2000000b, "input is a folder"},
        {"verify", Path("adir"), Path("o8"), 0x2000000b, "input is a folder"},
        {"sign", good, noFolder, 0x2000000b, "output cannot be written"},
        {"envelope", good, noFolder, 0x2000000b, "output cannot be written"},
        {"open", missing, Path("o9"), 0x2000000b, "missing container"},
        {"open", empty, Path("o10"), 0x20000006, "empty container"},
    };
    for (const Case& c : cases) {
        const std::string m = c.method;
        LONG v = m == "sign" ? SignFile(ks, c.in, c.out)
                 : m == "envelope" ? EncSignFile(ks, c.in, c.out)
                 : m == "verify" ? VerifyFile(ks, c.in, c.out)
                                 : OpenFile(ks, c.in, c.out);
        EXPECT_EQ(v, c.expected) << m << ": " << c.why;
        // Outputs are looked up through MapPath because they are page paths, one of them inside
        // folders that do not exist. No failing method may leave a file behind.
        EXPECT_FALSE(fs::exists(vort::MapPath(c.out))) << m << ": " << c.why;
    }
    EXPECT_FALSE(fs::exists(Host("missing.bin"))) << "a missing input is never created";

    LONG v = -1;
    // A null input name is told apart from a file that cannot be read: the status is 0x10000000,
    // and the call itself still returns S_OK.
    EXPECT_EQ(ks->SM2SignFileEx(nullptr, Arg(good), &v), S_OK);
    EXPECT_EQ(v, 0x10000000);

    // No signing certificate (the key was not found): 0x20000003, nothing written.
    SetPresent("keyA", false);
    KeyStoreRef none;
    EXPECT_EQ(none.Init(kCsp, B64(a1_.signDer)), 0x20000003);
    // Init has failed, yet the object can be called; both signing methods then repeat the status
    // that Init gave.
    EXPECT_EQ(SignFile(none, good, Path("nocert.evp")), 0x20000003);
    EXPECT_EQ(EncSignFile(none, good, Path("nocert.evp")), 0x20000003);
    EXPECT_FALSE(fs::exists(Host("nocert.evp")));
}

// A receiving folder that cannot be made is reported in a message box; the data is still written.
TEST_F(Sm2ContainerTest, ReceivingFolderThatCannotBeMade) {
    KeyStoreRef ks;
    Open(ks, a1_);
    ASSERT_EQ(SignFile(ks, Write("in.bin", "data"), Path("c.evp")), 0);
    fs::create_directories(root() / "drive_c");
    // A file with the parent's name blocks both steps: the parent exists but is no folder, so the
    // folder below it cannot be made.
    vort::test::WriteFileBytes(root() / "drive_c" / "县乡公文", "a file where the folder should be");
    // The scope starts after the signing, so the one request it records belongs to the
    // verification.
    vort::ui::ScriptedUiScope ui;
    EXPECT_EQ(VerifyFile(ks, Path("c.evp"), Path("out.bin")), 0);
    EXPECT_EQ(Read(Path("out.bin")), Bytes("data"));
    ASSERT_EQ(ui.Shown().size(), 1u) << "the path that exists as a file is not reported";
    EXPECT_EQ(ui.Shown()[0].kind, vort::ui::kMessageBox);
    EXPECT_EQ(ui.Shown()[0].text, "创建目录[C:\\县乡公文\\接收文件]失败,请检查权限");
    EXPECT_EQ(ui.Shown()[0].caption, "创建目录失败");
}

// The four file methods take drive paths only, for their input and their output: a refused path
// gives 0x2000000b before anything is read, written or made (the receiving folders included).
TEST_F(Sm2ContainerTest, PagePathsAreConfinedToTheDriveFolders) {
    KeyStoreRef ks;
    Open(ks, a1_);
    ks->AddEncCert(Arg(B64(a1_.encDer)));
    const std::string good = Write("good.bin", "good");
    const std::string signedFile = Path("signed.evp"), envelope = Path("env.evp");
    ASSERT_EQ(SignFile(ks, good, signedFile), 0);
    ASSERT_EQ(EncSignFile(ks, good, envelope), 0);
    const fs::path receiving = root() / "drive_c" / "县乡公文";
    // Signing and enveloping do not make the receiving folders. If they appear in the loop below,
    // a verify or open call has gone past its path check.
    ASSERT_FALSE(fs::exists(receiving));

    struct Method {
        const char* name;
        LONG (*call)(const KeyStoreRef&, const std::string&, const std::string&);
        std::string input;  // a good input of the method
    } methods[] = {
        {"SM2SignFileEx", &SignFile, good},
        {"SM2EncSignFileEx", &EncSignFile, good},
        {"SM2VerifySignFileEx", &VerifyFile, signedFile},
        {"SM2VfyDecFileEx", &OpenFile, envelope},
    };
    for (const RefusedPagePath& c : RefusedPagePaths(root())) {
        const bool existed = fs::exists(c.unconfined);
        // rfind with position 0 asks whether the path starts with the test's root; only there is a
        // file planted, never elsewhere on the machine. With a readable file in place, a refusal
        // cannot be put down to a missing input.
        if (c.unconfined.string().rfind(root().string(), 0) == 0) vort::test::WriteFileBytes(c.unconfined, "good");
        // Taken after the planted file is written, so that the file is part of both lists and only
        // what the methods do can make them differ.
        const auto before = FilesBelow(root());
        for (const Method& m : methods) {
            // Each method gets the refused path once as input and once as output; the other path
            // is a good one, so the status can come only from the refused one.
            EXPECT_EQ(m.call(ks, c.page, Path("out.bin")), 0x2000000b) << m.name << " reading " << c.why;
            EXPECT_EQ(m.call(ks, m.input, c.page), 0x2000000b) << m.name << " writing " << c.why;
        }
        EXPECT_EQ(FilesBelow(root()), before) << c.why;
        EXPECT_FALSE(fs::exists(receiving)) << c.why;
        if (c.unconfined.string().rfind(root().string(), 0) == 0) fs::remove(c.unconfined);
        // Removing the planted file must bring back the state from before the round, so that one
        // case cannot influence the next.
        EXPECT_EQ(fs::exists(c.unconfined), existed) << c.why;
    }

    // The counterpart to the refusals: a drive path with folders below it is accepted for input
    // and output once the folders exist.
    fs::create_directories(root() / "drive_c" / "Users" / "me");
    ASSERT_EQ(EncSignFile(ks, good, "C:\\Users\\me\\f.enc"), 0);
    EXPECT_EQ(OpenFile(ks, "C:\\Users\\me\\f.enc", "C:\\Users\\me\\f.txt"), 0);
    EXPECT_EQ(vort::test::ReadFileBytes(root() / "drive_c" / "Users" / "me" / "f.txt"), "good");
}

// ---- The file forms, read and written in pieces ----------------------------------------------------

// Pieces of 1,000 bytes (not a multiple of the cipher's block) for the tests of one fixture.
class PieceSizeScope {
public:
    // The piece size is one setting for the whole process, so it is read before it is changed and
    // put back by the destructor, also when an assertion leaves the test early. Copies are deleted
    // because a second destructor would set the size again at another time.
    explicit PieceSizeScope(size_t bytes) : old_(keyctl::FilePieceSize()) { keyctl::SetFilePieceSize(bytes); }
    ~PieceSizeScope() { keyctl::SetFilePieceSize(old_); }
    PieceSizeScope(const PieceSizeScope&) = delete;
    PieceSizeScope& operator=(const PieceSizeScope&) = delete;

private:
    size_t old_;
};

// 1,000 is 62 blocks of 16 and 8 bytes more, so the first piece ends in the middle of a cipher
// block and the cipher has to carry the rest over.
constexpr size_t kPiece = 1000;
// Nothing, one byte, both sides of a piece border, the border itself, and 3,007 bytes: three full
// pieces and a short one of 7.
const size_t kSizes[] = {0, 1, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 7};

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // i * 131 alone repeats every 256 bytes; adding i / 7 shifts each repeat, so a piece written
    // twice or out of order changes the data and is seen in the comparison.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// A copy of b with the 64 bytes of a's signer signature put where b holds its own: containers
// that differ only in the signature's random bytes compare equal.
std::vector<uint8_t> WithSignatureOf(const std::vector<uint8_t>& a, std::vector<uint8_t> b,
                                     const std::vector<uint8_t>& aSignature, const std::vector<uint8_t>& bSignature) {
    // Gives the offset of a signature inside a container, or npos when it is not there.
    auto at = [](const std::vector<uint8_t>& doc, const std::vector<uint8_t>& rs) -> size_t {
        auto it = std::search(doc.begin(), doc.end(), rs.begin(), rs.end());
        return it == doc.end() ? std::string::npos : static_cast<size_t>(it - doc.begin());
    };
    const size_t pa = at(a, aSignature), pb = at(b, bSignature);
    EXPECT_EQ(pa, pb) << "the signature lies at the same place";
    // If the places differ, b goes back unchanged and the caller's comparison fails too. Otherwise
    // bytes of equal length are overwritten, so no length inside the container changes.
    if (pa == pb && pa != std::string::npos) std::copy(aSignature.begin(), aSignature.end(), b.begin() + pb);
    return b;
}

std::vector<uint8_t> SignerSignature(const std::vector<uint8_t>& container) {
    std::vector<Element> top = Elements(container.data(), container.size());
    // Walks from "a" to the first signer entry and takes its first element, which is "k" in the
    // order that ExpectSigner checks. A container that cannot be taken apart gives an empty result
    // instead of an index out of range.
    const Element& a = Find(top, "a");
    std::vector<Element> list = Elements(a.bytes.data(), a.bytes.size());
    if (list.empty()) return {};
    std::vector<Element> entry = Elements(list[0].bytes.data(), list[0].bytes.size());
    return entry.empty() ? std::vector<uint8_t>() : entry[0].bytes;
}

// The "s" of the first recipient entry of an enveloped container's elements.
std::vector<uint8_t> FirstEntryBlob(const std::vector<Element>& top) {
    const std::vector<uint8_t>& j = Find(top, "j").bytes;
    std::vector<Element> list = Elements(j.data(), j.size());
    if (list.empty()) return {};
    std::vector<Element> entry = Elements(list[0].bytes.data(), list[0].bytes.size());
    // "s" follows "c" in an entry, so it is the second element; an entry of another size gives an
    // empty result.
    return entry.size() == 2 ? entry[1].bytes : std::vector<uint8_t>();
}

// OpenSSL's SM4-CBC with its standard padding.
std::vector<uint8_t> OpenSslSm4(bool encrypt, const std::vector<unsigned char>& keyIv, const std::vector<uint8_t>& in) {
    // Encryption can add up to one block of padding, so the buffer is larger than the input; it is
    // cut to the real length at the end.
    std::vector<uint8_t> out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // keyIv needs 32 bytes, the key first and the IV from byte 16. The steps stop at the first
    // failure, and the context is freed in either case.
    const bool ok = EVP_CipherInit_ex(c, EVP_sm4_cbc(), nullptr, keyIv.data(), keyIv.data() + 16, encrypt ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(c, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(c);
    EXPECT_TRUE(ok);
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return out;
}

// The signed container written in pieces is the whole form's, byte for byte but the signature's
// random bytes; OpenSSL verifies it, and both forms of the check restore the data.
TEST_F(Sm2ContainerTest, SignedFilesInPiecesAreTheWholeFormsContainer) {
    PieceSizeScope pieces(kPiece);
    MoreKeys();
    KeyStoreRef ks, other;
    Open(ks, a1_);
    Open(other, b2_);
    // The reference store uses the same signing certificate as ks, so the two containers can
    // differ only in the random part of the signature.
    keyctl::SM2Store whole;
    ASSERT_EQ(whole.Init(kCsp, B64(a1_.signDer)), 0);
    whole.SetPin(kPin);
    for (size_t size : kSizes) {
        SCOPED_TRACE(size);
        const std::string data = Pattern(size), in = Write("in.bin", data), out = Path("out.evp");
        // An output of the round before must not be taken for this one's.
        fs::remove(Host("out.evp"));
        if (size == 0) {
            EXPECT_EQ(SignFile(ks, in, out), 0x20000006);
            EXPECT_FALSE(fs::exists(Host("out.evp")));
            continue;
        }
        ASSERT_EQ(SignFile(ks, in, out), 0);
        const std::vector<uint8_t> streamed = Read(out);
        std::vector<unsigned char> reference;
        // The output path is passed along because it is stored in "n"; with another name the two
        // containers would not match.
        ASSERT_EQ(whole.SignFile(reinterpret_cast<const unsigned char*>(data.data()), size, out, reference), 0);
        ASSERT_EQ(streamed.size(), reference.size());
        EXPECT_TRUE(streamed == WithSignatureOf(streamed, reference, SignerSignature(streamed), SignerSignature(reference)));
        std::vector<Element> top = Elements(streamed.data(), streamed.size());
        EXPECT_EQ(Keys(top), (std::vector<std::string>{"h", "v", "b", "l", "n", "m", "a"}));
        ExpectSigner(top, a1_.signDer, Bytes(data));
        EXPECT_EQ(Unb64(ks.GetSignData()), SignerSignature(streamed)) << "the signature text is the container's";

        fs::remove(Host("restored.bin"));
        EXPECT_EQ(VerifyFile(other, out, Path("restored.bin")), 0);
        EXPECT_EQ(Read(Path("restored.bin")), Bytes(data));
        const std::string wholeFile = Write("whole.evp", std::string(reference.begin(), reference.end()));
        // The other direction: a container built whole in memory is read back in pieces from a
        // file.
        EXPECT_EQ(VerifyFile(other, wholeFile, Path("restored2.bin")), 0);
        EXPECT_EQ(Read(Path("restored2.bin")), Bytes(data));
        EXPECT_EQ(VerifyFile(other, out, ""), 0) << "no output: only verified";
    }
}

// The enveloped container written in pieces: the whole form's layout, "e" is OpenSSL's SM4-CBC of
// the data under the key and IV the recipient's entry holds, OpenSSL verifies the signer over "e",
// and either form opens the other's container.
TEST_F(Sm2ContainerTest, EnvelopedFilesInPiecesAreTheWholeFormsContainer) {
    PieceSizeScope pieces(kPiece);
    MoreKeys();
    KeyStoreRef sender, recipient;
    Open(sender, a1_);
    sender->AddEncCert(Arg(B64(b1_.encDer)));
    Open(recipient, b1_);
    keyctl::SM2Store whole, opener;
    ASSERT_EQ(whole.Init(kCsp, B64(a1_.signDer)), 0);
    whole.SetPin(kPin);
    // The reference gets the same recipient as the sender, so both "j" lists have one entry with
    // the same certificate.
    whole.AddRecipient(B64(b1_.encDer));
    ASSERT_EQ(opener.Init(kCsp, B64(b1_.signDer)), 0);
    opener.SetPin(kPin);
    for (size_t size : kSizes) {
        SCOPED_TRACE(size);
        const std::string data = Pattern(size), in = Write("in.bin", data), out = Path("env.evp");
        if (size == 0) {
            EXPECT_EQ(EncSignFile(sender, in, out), 0x20000006);
            EXPECT_FALSE(fs::exists(Host("env.evp")));
            continue;
        }
        ASSERT_EQ(EncSignFile(sender, in, out), 0);
        const std::vector<uint8_t> streamed = Read(out);
        std::vector<unsigned char> reference;
        ASSERT_EQ(whole.EnvelopeFile(reinterpret_cast<const unsigned char*>(data.data()), size, reference), 0);
        std::vector<Element> top = Elements(streamed.data(), streamed.size());
        std::vector<Element> ref = Elements(reference.data(), reference.size());
        ASSERT_EQ(Keys(top), (std::vector<std::string>{"h", "v", "j", "e", "l", "a"}));
        ASSERT_EQ(Keys(top), Keys(ref));
        ASSERT_EQ(streamed.size(), reference.size());
        // SM2 encryption and signing both use fresh random numbers, so two envelopes of the same
        // data are not equal byte for byte. Types and lengths are compared here, and the content
        // is checked below.
        for (size_t i = 0; i < top.size(); ++i) {
            EXPECT_EQ(top[i].type, ref[i].type) << top[i].key;
            EXPECT_EQ(top[i].bytes.size(), ref[i].bytes.size()) << top[i].key;
        }
        EXPECT_EQ(Find(top, "l").number, static_cast<int32_t>(size));
        const std::vector<uint8_t>& e = Find(top, "e").bytes;
        ExpectSigner(top, a1_.signDer, e);

        // The file key from the recipient's entry; OpenSSL opens "e" with it and makes it again.
        const std::vector<uint8_t> blob = FirstEntryBlob(top);
        // "s" is decrypted with the key of b1_, and the result is fetched as Base64 text: 16 bytes
        // of key followed by 16 of IV.
        ASSERT_EQ(opener.DecryptBlob(blob.data(), blob.size()), 0);
        const std::vector<unsigned char> keyIv = Unb64(opener.GetDecryptResult());
        ASSERT_EQ(keyIv.size(), 32u);
        EXPECT_EQ(OpenSslSm4(false, keyIv, e), Bytes(data));
        // CBC under a fixed key and IV has one result, so encrypting again must give "e" exactly,
        // padding included: 1,000 bytes give 1,008 and 3,007 give 3,008.
        EXPECT_EQ(OpenSslSm4(true, keyIv, Bytes(data)), e);

        std::vector<unsigned char> plain;
        EXPECT_EQ(opener.OpenEnvelope(streamed.data(), streamed.size(), plain), 0) << "the whole form opens it";
        EXPECT_EQ(plain, Bytes(data));
        fs::remove(Host("opened.bin"));
        EXPECT_EQ(OpenFile(recipient, out, Path("opened.bin")), 0);
        EXPECT_EQ(Read(Path("opened.bin")), Bytes(data));
        const std::string wholeFile = Write("whole.evp", std::string(reference.begin(), reference.end()));
        EXPECT_EQ(OpenFile(recipient, wholeFile, Path("opened2.bin")), 0);
        EXPECT_EQ(Read(Path("opened2.bin")), Bytes(data));
    }
}

// Containers read in pieces fail as the whole form fails them, and write nothing: data altered
// after signing, a bad pad under a good signature, and a container the walk does not take apart
// (read whole then).
TEST_F(Sm2ContainerTest, ContainersReadInPiecesFailAsTheWholeForm) {
    PieceSizeScope pieces(kPiece);
    KeyStoreRef ks;
    Open(ks, a1_);
    ks->AddEncCert(Arg(B64(a1_.encDer)));
    const std::string data = Pattern(3 * kPiece + 7);
    const std::string in = Write("in.bin", data);
    ASSERT_EQ(SignFile(ks, in, Path("s.evp")), 0);
    ASSERT_EQ(EncSignFile(ks, in, Path("e.evp")), 0);
    const std::vector<uint8_t> signedBytes = Read(Path("s.evp")), envelope = Read(Path("e.evp"));

    std::vector<uint8_t> body = Bytes(data);
    // Byte 2,003 lies in the third piece, so the change is met only after two good pieces have
    // been read.
    body[2 * kPiece + 3] ^= 0x40;
    const std::string alteredSigned = Write("as.evp", [&] {
        std::vector<uint8_t> v = Replace(signedBytes, "b", body);
        return std::string(v.begin(), v.end());
    }());
    EXPECT_EQ(VerifyFile(ks, alteredSigned, Path("x1.bin")), -1);
    EXPECT_FALSE(fs::exists(Host("x1.bin")));

    std::vector<Element> top = Elements(envelope.data(), envelope.size());
    std::vector<uint8_t> e = Find(top, "e").bytes;
    // The same kind of change in the ciphertext, past its first 1,000 bytes. Replace keeps the old
    // signature, and the envelope reports its own status for that, not the -1 of a signed
    // container.
    e[kPiece + 1] ^= 1;
    std::vector<uint8_t> v = Replace(envelope, "e", e);
    EXPECT_EQ(OpenFile(ks, Write("ae.evp", std::string(v.begin(), v.end())), Path("x2.bin")), 0x20000009);
    EXPECT_FALSE(fs::exists(Host("x2.bin")));

    // A last block whose pad byte is 0, signed as it stands: the store fails it with the cipher's
    // code before the receiving folders are made.
    keyctl::SM2Store store;
    ASSERT_EQ(store.Init(kCsp, B64(a1_.signDer)), 0);
    store.SetPin(kPin);
    const std::vector<uint8_t> blob = FirstEntryBlob(top);
    ASSERT_EQ(store.DecryptBlob(blob.data(), blob.size()), 0);
    const std::vector<unsigned char> keyIv = Unb64(store.GetDecryptResult());
    std::vector<uint8_t> padded = Bytes(data.substr(0, 3 * kPiece));
    // 3,000 bytes leave 8 over the last full block, so 8 zeros fill it and 16 more make a block of
    // zeros: 3,024 in all. A valid pad byte is 1 to 16, so the final 0 cannot be one.
    padded.resize(padded.size() + (16 - padded.size() % 16) % 16 + 16, 0);
    std::vector<uint8_t> noPad = OpenSslSm4(true, keyIv, padded);
    noPad.resize(padded.size());  // OpenSSL's own pad block dropped: the last plain byte is 0
    // SignDecoded takes raw bytes, so noPad is signed as it is. With a good signature over the new
    // "e", the failure has to come from the padding.
    ASSERT_EQ(store.SignDecoded(noPad), 0);
    std::vector<uint8_t> badPad = Replace(envelope, "e", noPad);
    {
        // The signer's signature over the new "e".
        std::vector<uint8_t> rs = Unb64(store.GetSignData());
        const std::vector<uint8_t> old = SignerSignature(envelope);
        // The old signature is found by its bytes and overwritten in place; both are 64 bytes
        // long, so the lengths in the container still hold.
        auto it = std::search(badPad.begin(), badPad.end(), old.begin(), old.end());
        ASSERT_NE(it, badPad.end());
        std::copy(rs.begin(), rs.end(), it);
    }
    std::vector<unsigned char> plain;
    EXPECT_EQ(store.OpenEnvelope(badPad.data(), badPad.size(), plain), 3) << "the whole form";
    EXPECT_EQ(OpenFile(ks, Write("bp.evp", std::string(badPad.begin(), badPad.end())), Path("x3.bin")), 3);
    EXPECT_FALSE(fs::exists(Host("x3.bin")));
    // This has to stand before the successful verification below, which makes the receiving
    // folders.
    EXPECT_FALSE(fs::exists(root() / "drive_c" / "县乡公文")) << "nothing made for a container that fails";

    // An element the walk does not read (an ObjectId) before the data: the container is read whole.
    auto withOid = [](const std::vector<uint8_t>& c) {
        bson_t doc;
        bson_iter_t it;
        EXPECT_TRUE(bson_init_static(&doc, c.data(), c.size()) && bson_iter_init(&it, &doc));
        bson_t* out = bson_new();
        bson_oid_t oid;
        bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
        bson_append_oid(out, "o", -1, &oid);
        while (bson_iter_next(&it)) bson_append_iter(out, bson_iter_key(&it), -1, &it);
        std::string bytes(reinterpret_cast<const char*>(bson_get_data(out)), out->len);
        bson_destroy(out);
        return bytes;
    };
    EXPECT_EQ(VerifyFile(ks, Write("o1.evp", withOid(signedBytes)), Path("r1.bin")), 0);
    EXPECT_EQ(Read(Path("r1.bin")), Bytes(data));
    EXPECT_EQ(OpenFile(ks, Write("o2.evp", withOid(envelope)), Path("r2.bin")), 0);
    EXPECT_EQ(Read(Path("r2.bin")), Bytes(data));
    // Lengths that do not hold: the whole form's statuses.
    std::string cut(signedBytes.begin(), signedBytes.end() - 1);
    EXPECT_EQ(VerifyFile(ks, Write("cut.evp", cut), Path("r3.bin")), 0x20000008);
    std::string cutEnvelope(envelope.begin(), envelope.end() - 1);
    EXPECT_EQ(OpenFile(ks, Write("cut2.evp", cutEnvelope), Path("r4.bin")), 0x20000008);
}

// A container that changes between the read that verifies it and the read that writes its data
// out fails as an altered container fails, and writes nothing.
TEST_F(Sm2ContainerTest, AContainerChangedBetweenItsReadsWritesNothing) {
    PieceSizeScope pieces(kPiece);
    KeyStoreRef ks;
    Open(ks, a1_);
    ks->AddEncCert(Arg(B64(a1_.encDer)));
    const std::string in = Write("in.bin", Pattern(3 * kPiece + 7));
    ASSERT_EQ(SignFile(ks, in, Path("s.evp")), 0);
    ASSERT_EQ(EncSignFile(ks, in, Path("e.evp")), 0);
    // The hook refers to locals of this test, so it is taken out when the scope ends, also after
    // an assertion that returns early.
    struct HookScope {
        ~HookScope() { keyctl::SetPiecesHook(nullptr); }
    } unhook;
    fs::path changing;
    size_t at = 0;
    // The function acts on the call with 1 and lets the others pass; a second flip of the same bit
    // would bring the old byte back.
    keyctl::SetPiecesHook([&](int walk) {
        if (walk != 1) return;
        std::string bytes = vort::test::ReadFileBytes(changing);
        bytes[at] ^= 0x01;
        // "r+b" writes into the existing file without emptying or replacing it, so a reader that
        // already has it open meets the changed byte.
        std::FILE* f = std::fopen(changing.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    });
    // A byte in the middle of the data ("b" and "e" start within the first 200 bytes).
    changing = Host("s.evp");
    // In the signed container the data starts at byte 40: 4 for the length, 15 for "h", 13 for "v"
    // and 8 in front of the bytes of "b". Offset 1,200 is therefore data byte 1,160, in the second
    // piece.
    at = 200 + kPiece;
    EXPECT_EQ(VerifyFile(ks, Path("s.evp"), Path("x1.bin")), -1);
    EXPECT_FALSE(fs::exists(Host("x1.bin")));
    changing = Host("e.evp");
    EXPECT_EQ(OpenFile(ks, Path("e.evp"), Path("x2.bin")), 0x20000009);
    EXPECT_FALSE(fs::exists(Host("x2.bin")));
    keyctl::SetPiecesHook(nullptr);
    EXPECT_EQ(VerifyFile(ks, Path("s.evp"), Path("x1.bin")), -1) << "the change stays: now the signature fails";
}

// The output of a file form is refused where a direct write is refused (a folder), and replaces an
// older, longer file whole.
TEST_F(Sm2ContainerTest, OutputsOfTheFileForms) {
    KeyStoreRef ks;
    Open(ks, a1_);
    ks->AddEncCert(Arg(B64(a1_.encDer)));
    const std::string in = Write("in.bin", "data");
    fs::create_directories(Host("folder.evp"));
    EXPECT_EQ(SignFile(ks, in, Path("folder.evp")), 0x2000000b);
    EXPECT_EQ(EncSignFile(ks, in, Path("folder.evp")), 0x2000000b);
    // The folder must survive the refusal, and stay empty: nothing was written into it on the way.
    EXPECT_TRUE(fs::is_directory(Host("folder.evp")));
    EXPECT_TRUE(fs::is_empty(Host("folder.evp")));
    // The old file is far longer than the new container. Writing over its start alone would leave
    // the rest behind, the size would stay at 100,000, and Elements would no longer accept the
    // bytes.
    const std::string older = Write("older.evp", std::string(100000, 'x'));
    ASSERT_EQ(SignFile(ks, in, older), 0);
    const std::vector<uint8_t> container = Read(older);
    EXPECT_EQ(Find(Elements(container.data(), container.size()), "b").bytes, Bytes("data"));
    EXPECT_LT(container.size(), 100000u);
    // A leftover would be recognised by a name that goes on after ".evp."; the whole drive folder
    // is searched, so the refused outputs above are covered as well.
    for (const auto& entry : fs::directory_iterator(root() / "drive_c"))
        EXPECT_EQ(entry.path().filename().string().find(".evp."), std::string::npos) << "no temporary file left";
}

}  // namespace
