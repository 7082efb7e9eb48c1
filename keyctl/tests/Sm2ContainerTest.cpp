// The signed and enveloped "10000" containers of the SM2 key store: their elements read back with
// libbson and their signatures checked with OpenSSL, the round trips through the KeyStore object
// with either recipient's key, the file statuses, the refusals of altered containers, and the
// receiving folders made under the machine root.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PagePathCases.h"
#include "SM2Store.h"
#include "Sm2TokenFixture.h"
#include "testsupport/MachineRoot.h"
#include "vort/MachineRoot.h"
#include "vort/ui/UiService.h"

namespace {

using namespace keyctl_test;
namespace fs = std::filesystem;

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
    if (!bson_init_static(&doc, data, length) || !bson_iter_init(&it, &doc)) return out;
    while (bson_iter_next(&it)) {
        Element e;
        e.key = bson_iter_key(&it);
        e.type = bson_iter_type(&it);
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
            e.bytes.assign(p, p + n);
        }
        out.push_back(e);
    }
    return out;
}

std::vector<std::string> Keys(const std::vector<Element>& elements) {
    std::vector<std::string> keys;
    for (const Element& e : elements) keys.push_back(e.key);
    return keys;
}

const Element& Find(const std::vector<Element>& elements, const std::string& key) {
    static const Element kNone;
    for (const Element& e : elements)
        if (e.key == key) return e;
    return kNone;
}

// A document with one top-level binary element replaced (or appended when absent).
std::vector<uint8_t> Replace(const std::vector<uint8_t>& container, const std::string& key, const std::vector<uint8_t>& value) {
    bson_t doc;
    bson_iter_t it;
    EXPECT_TRUE(bson_init_static(&doc, container.data(), container.size()) && bson_iter_init(&it, &doc));
    bson_t* out = bson_new();
    bool replaced = false;
    while (bson_iter_next(&it)) {
        if (key == bson_iter_key(&it)) {
            bson_append_binary(out, key.c_str(), -1, BSON_SUBTYPE_BINARY, value.data(), static_cast<uint32_t>(value.size()));
            replaced = true;
        } else {
            bson_append_iter(out, bson_iter_key(&it), -1, &it);
        }
    }
    if (!replaced)
        bson_append_binary(out, key.c_str(), -1, BSON_SUBTYPE_BINARY, value.data(), static_cast<uint32_t>(value.size()));
    std::vector<uint8_t> bytes(bson_get_data(out), bson_get_data(out) + out->len);
    bson_destroy(out);
    return bytes;
}

// The signer entry "a" → "0": k, d, f, t.
void ExpectSigner(const std::vector<Element>& top, const std::vector<uint8_t>& signCert, const std::vector<uint8_t>& over) {
    const Element& a = Find(top, "a");
    ASSERT_EQ(a.type, BSON_TYPE_ARRAY);
    std::vector<Element> list = Elements(a.bytes.data(), a.bytes.size());
    ASSERT_EQ(Keys(list), std::vector<std::string>{"0"});
    ASSERT_EQ(list[0].type, BSON_TYPE_ARRAY) << "the signer entry is array-typed";
    std::vector<Element> entry = Elements(list[0].bytes.data(), list[0].bytes.size());
    EXPECT_EQ(Keys(entry), (std::vector<std::string>{"k", "d", "f", "t"}));
    ASSERT_EQ(entry.size(), 4u);
    EXPECT_EQ(entry[0].type, BSON_TYPE_BINARY);
    EXPECT_EQ(entry[0].bytes.size(), 64u);
    EXPECT_EQ(entry[1].bytes, signCert);
    EXPECT_EQ(entry[2].type, BSON_TYPE_BOOL);
    EXPECT_TRUE(entry[2].flag);
    EXPECT_EQ(entry[3].type, BSON_TYPE_INT32);
    EXPECT_EQ(entry[3].number, 0);
    const unsigned char* p = signCert.data();
    sk::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(signCert.size())));
    ASSERT_TRUE(x);
    EXPECT_TRUE(sk::OpenSslVerify(X509_get0_pubkey(x.get()), over, entry[0].bytes)) << "OpenSSL verifies k";
}

class Sm2ContainerTest : public Sm2TokenTest {
protected:
    // A file as a page names it (a drive path), and where it lies in the machine root.
    static std::string Path(const std::string& name) { return "C:\\" + name; }
    fs::path Host(const std::string& name) const { return root() / "drive_c" / name; }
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
    EXPECT_EQ(Find(top, "m").bytes, Bytes(vort::ui::ToAnsi("修改日期")));
    ExpectSigner(top, a1_.signDer, Bytes(data));

    // Verified with another container's key store (the certificate comes with the container).
    KeyStoreRef other;
    Open(other, b2_);
    const std::string restored = Path("restored.bin");
    EXPECT_EQ(VerifyFile(other, out, restored), 0);
    EXPECT_EQ(Read(restored), Bytes(data));
    EXPECT_TRUE(fs::is_directory(root() / "drive_c" / "县乡公文" / "接收文件")) << "the receiving folder, UTF-8 names";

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
    EXPECT_EQ(other->SM2VfySignDataStr(Arg("bm90IGJzb24="), &v), S_OK);
    EXPECT_EQ(v, 0x20000008);
    EXPECT_EQ(ks->SM2SignDataStr(Arg(""), &v), S_OK);
    EXPECT_EQ(v, 0x20000006) << "empty data signs nothing";
}

TEST_F(Sm2ContainerTest, EnvelopeForTwoRecipientsOpensWithEitherKey) {
    MoreKeys();
    KeyStoreRef sender;
    Open(sender, a1_);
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
    EXPECT_EQ(Find(top, "e").bytes.size(), 32u) << "16 plain bytes and a block of padding";
    EXPECT_EQ(Find(top, "l").number, 16);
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
        EXPECT_EQ(entry[1].bytes.size(), 165u + 32u);
    }

    // Either recipient restores the data; a third key has no entry.
    for (const sk::Holder* h : {&a2_, &b1_}) {
        KeyStoreRef ks;
        Open(ks, *h);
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
    ASSERT_EQ(store.Init(kCsp, B64(a2_.signDer)), 0);
    store.SetPin(kPin);
    std::vector<uint8_t> e = Find(top, "e").bytes;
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
    ASSERT_EQ(store.EnvelopeFile(data.data(), data.size(), container), 0);

    // A recipient list whose "s" is 6,001 bytes: the file key cannot be decrypted.
    auto withEntry = [&](const std::vector<uint8_t>& c, const std::vector<uint8_t>& s) {
        bson_t* j = bson_new();
        bson_t entry;
        bson_append_array_begin(j, "0", -1, &entry);
        bson_append_binary(&entry, "c", -1, BSON_SUBTYPE_BINARY, c.data(), static_cast<uint32_t>(c.size()));
        bson_append_binary(&entry, "s", -1, BSON_SUBTYPE_BINARY, s.data(), static_cast<uint32_t>(s.size()));
        bson_append_array_end(j, &entry);
        std::vector<uint8_t> bytes(bson_get_data(j), bson_get_data(j) + j->len);
        bson_destroy(j);
        return Replace(container, "j", bytes);
    };
    std::vector<unsigned char> plain;
    std::vector<uint8_t> big = withEntry(a1_.encDer, std::vector<uint8_t>(6001, 1));
    EXPECT_EQ(store.OpenEnvelope(big.data(), big.size(), plain), 0x2000000a);
    std::vector<uint8_t> garbage = withEntry(a1_.encDer, std::vector<uint8_t>(6000, 1));
    EXPECT_EQ(store.OpenEnvelope(garbage.data(), garbage.size(), plain), 0x2000000a);

    // A signer certificate of 4,097 bytes never verifies.
    std::vector<uint8_t> padded = a1_.signDer;
    padded.resize(4097, 0);
    EXPECT_NE(keyctl::VerifyWithCert(store.Wrapper(), data.data(), data.size(), B64(std::vector<uint8_t>(64, 1)),
                                     B64(padded)),
              0);
    ASSERT_EQ(store.SignDataBase64(B64(data)), 0);
    EXPECT_EQ(keyctl::VerifyWithCert(store.Wrapper(), data.data(), data.size(), store.GetSignData(), B64(a1_.signDer)), 0);
    EXPECT_NE(keyctl::VerifyWithCert(store.Wrapper(), data.data(), data.size(), store.GetSignData(), B64(padded)), 0)
        << "the same certificate with trailing bytes beyond the area";

    // A recipient certificate longer than the area: 8194.
    const unsigned char key[32] = {1};
    std::vector<unsigned char> blob;
    EXPECT_EQ(store.EncryptForCert(key, B64(padded), blob), 8194);
}

TEST_F(Sm2ContainerTest, FileStatuses) {
    KeyStoreRef ks;
    Open(ks, a1_);
    const std::string missing = Path("missing.bin");
    const std::string empty = Write("empty.bin", "");
    const std::string good = Write("good.bin", "good");
    const std::string noFolder = Path("no\\such\\folder\\out.evp");
    fs::create_directories(Host("adir"));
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
        EXPECT_FALSE(fs::exists(vort::MapPath(c.out))) << m << ": " << c.why;
    }
    EXPECT_FALSE(fs::exists(Host("missing.bin"))) << "a missing input is never created";

    LONG v = -1;
    EXPECT_EQ(ks->SM2SignFileEx(nullptr, Arg(good), &v), S_OK);
    EXPECT_EQ(v, 0x10000000);

    // No signing certificate (the key was not found): 0x20000003, nothing written.
    SetPresent("keyA", false);
    KeyStoreRef none;
    EXPECT_EQ(none.Init(kCsp, B64(a1_.signDer)), 0x20000003);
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
    vort::test::WriteFileBytes(root() / "drive_c" / "县乡公文", "a file where the folder should be");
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
        if (c.unconfined.string().rfind(root().string(), 0) == 0) vort::test::WriteFileBytes(c.unconfined, "good");
        const auto before = FilesBelow(root());
        for (const Method& m : methods) {
            EXPECT_EQ(m.call(ks, c.page, Path("out.bin")), 0x2000000b) << m.name << " reading " << c.why;
            EXPECT_EQ(m.call(ks, m.input, c.page), 0x2000000b) << m.name << " writing " << c.why;
        }
        EXPECT_EQ(FilesBelow(root()), before) << c.why;
        EXPECT_FALSE(fs::exists(receiving)) << c.why;
        if (c.unconfined.string().rfind(root().string(), 0) == 0) fs::remove(c.unconfined);
        EXPECT_EQ(fs::exists(c.unconfined), existed) << c.why;
    }

    fs::create_directories(root() / "drive_c" / "Users" / "me");
    ASSERT_EQ(EncSignFile(ks, good, "C:\\Users\\me\\f.enc"), 0);
    EXPECT_EQ(OpenFile(ks, "C:\\Users\\me\\f.enc", "C:\\Users\\me\\f.txt"), 0);
    EXPECT_EQ(vort::test::ReadFileBytes(root() / "drive_c" / "Users" / "me" / "f.txt"), "good");
}

}  // namespace
