// Seals on keys: seal files on the software SKF token (written, listed, read, tested and deleted by
// exact name, pictures taken out of seals), the seal server's records on loopback, seals of RSA
// keys from the outside seal library for the vendor provider's certificate, and the seal object
// and manager record of a SoftHSM2 token, also with a module that fails in the middle of a search
// and with damaged objects. Seal bytes and pictures are checked against the DER made here and
// OpenSSL's Base64; what lands on the token is read from the token's own store.
#include "TokenApiTestUtil.h"

#include "testsupport/SealServer.h"
#include "testsupport/SoftHsm.h"
#include "testsupport/TestSeal.h"
#include "vort/ui/UiService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

using namespace tokenapi_test;
using skfsoft::testkit::Prov;
using vort::test::SealServer;
using vort::test::SealServerRecord;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kSkfPin = "12345678";
constexpr const char* kP11Pin = "123456";
// SKF error codes have the high digits 0x0A, while the seal methods return int32_t, hence the
// casts. The listing of the outside seal library is expected to give this same code for a short
// buffer.
constexpr int32_t kBufferTooSmall = static_cast<int32_t>(0x0A000020);
constexpr int32_t kFileExists = static_cast<int32_t>(0x0A00002F);
// The start of a PNG, not a complete picture. It contains zero bytes from index 8 on, so code that
// treats the picture as a C string would cut it there and the comparisons would show it.
const Bytes kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 1, 2, 3};

std::string SystemDir() {
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, sizeof dir);
    return dir;
}

void WriteUrlIni(const std::string& line) {
    // The second line is there to be ignored: the URL and the "|Internet" mark have to come from
    // the first line alone.
    vort::test::WriteFileBytes(fs::path(SystemDir()) / "Url.ini", line + "\r\nsecond line\r\n");
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A file of the manager key's application as the token keeps it: its bytes and its rights.
struct TokenFile {
    bool exists = false;
    std::string bytes, attrs;
};

// Works on software SKF keys kept as files below the root. AddFile and File reach the token's
// store without the class under test, so reading is tested on files it did not write, and writing
// is checked on the bytes that really landed there.
class SealKeyTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        fs::create_directories(root() / "drive_d");
        keys_ = InstallSoftKeys(root());
        ASSERT_FALSE(keys_.manager.signDer.empty());
        // The seal is built around the manager key's signing certificate, hence the check above
        // that there is one. Tests compare against these DER bytes or their Base64.
        sealDer_ = vort::test::MakeSealDer(keys_.manager.signDer, kPng, "\xB9\xAB\xD5\xC2");  // "公章" in GBK
        ASSERT_FALSE(sealDer_.empty());
    }
    void Open(CUSBKeyInterface& k) {
        // The serial of the manager key is set before Init, which then opens the key with the PIN
        // and the manager flag.
        k.SetMNGKeySN("SN-MGR");
        ASSERT_EQ(0, k.Init(kSkfPin, true));
    }
    void AddFile(const std::string& name, const std::string& bytes) {
        // The counter gives each call its own input file, so adding several files to the key does
        // not overwrite an earlier input.
        const fs::path in = root() / ("in-" + std::to_string(++files_));
        vort::test::WriteFileBytes(in, bytes);
        ASSERT_EQ(0, Prov({"--dir", (root() / "skfsoft").string(), "file", "add", "keyM", "APP", name, "--in",
                           in.string()}));
    }
    TokenFile File(const std::string& name) {
        TokenFile f;
        // Searches the whole store for the name directly inside a directory called "files", on a
        // path that contains "keyM", so a file of the same name on another key does not count.
        // Without a match, exists stays false and both strings stay empty.
        for (const auto& e : fs::recursive_directory_iterator(root() / "skfsoft")) {
            const fs::path& p = e.path();
            if (p.filename() != name || p.parent_path().filename() != "files") continue;
            if (p.string().find("keyM") == std::string::npos) continue;
            f.exists = true;
            f.bytes = vort::test::ReadFileBytes(p);
            // The rights lie beside the contents: from ".../files/B" two levels up, then
            // "fileattrs/B".
            f.attrs = vort::test::ReadFileBytes(p.parent_path().parent_path() / "fileattrs" / name);
        }
        return f;
    }
    // Whether the SKF driver was reached since the last look: every SKF member opens the key first.
    bool DriverReached() {
        // Looks at the part of the log written since the previous call and moves the mark to its
        // end. Each call therefore uses up what it saw, and a call whose result is dropped serves
        // to forget earlier traffic before a check.
        const std::string log = ReadLog(root());
        const size_t from = logSeen_;
        logSeen_ = log.size();
        return log.find("SM2_Login", from) != std::string::npos;
    }

    SoftKeys keys_;
    Bytes sealDer_;
    int files_ = 0;
    // Length of the log at the last DriverReached(), where the next look begins.
    size_t logSeen_ = 0;
};

}  // namespace

TEST_F(SealKeyTest, GuomiSealsAreWrittenAsDerAndOnlyWhenTheyDecode) {
    CUSBKeyInterface k;
    Open(k);
    const std::string plain = Base64(sealDer_);
    // The same DER in two spellings: unbroken Base64 above and the codec's form here. Both have to
    // decode to identical file contents below.
    const std::string codecText = vort::test::SealBase64Text(sealDer_);
    ASSERT_NE(std::string::npos, codecText.find('>')) << "the codec's own form breaks its lines with '>'";
    // Forgets whatever opening the key logged, so that the loop sees the traffic of the refused
    // calls alone.
    DriverReached();
    const std::string notASeal = Base64({0x30, 0x03, 0x02, 0x01, 0x05});
    // The rows hold bare pointers, so notASeal and plain must outlive the table. Each row spoils
    // one argument and keeps the other usable, so the refusal can be put down to the spoiled one.
    struct Refused {
        const char* name;
        const char* seal;
        const char* why;
    } refused[] = {
        {"s", notASeal.c_str(), "DER that is no seal"},
        {"s", "iVBORw0KGgoAAAANSUhEUg==", "a bare picture"},
        {"s", "%%%% not base64", "not Base64"},
        {"s", "", "an empty seal"},
        {"s", nullptr, "no seal"},
        {"", plain.c_str(), "an empty name"},
        {nullptr, plain.c_str(), "no name"},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(-1, k.WriteGuomiSESeal(r.name, r.seal)) << r.why;
        EXPECT_FALSE(DriverReached()) << r.why;
    }
    EXPECT_FALSE(File("s").exists);

    ASSERT_EQ(0, k.WriteGuomiSESeal("plain", plain.c_str()));
    ASSERT_EQ(0, k.WriteGuomiSESeal("codec", codecText.c_str()));
    for (const char* name : {"plain", "codec"}) {
        const TokenFile f = File(name);
        ASSERT_TRUE(f.exists) << name;
        // The Guomi write stores the decoded DER bytes and not the text it was given, so both
        // spellings give the same file.
        EXPECT_EQ(Str(sealDer_), f.bytes) << name;
        // Rights as the keys' seal files carry them: everyone reads and writes.
        EXPECT_NE(std::string::npos, f.attrs.find("read=255")) << f.attrs;
        EXPECT_NE(std::string::npos, f.attrs.find("write=255")) << f.attrs;
    }
    // Writing is no replacement here: an existing name is refused with the driver's own code. On a
    // SoftHSM2 token, by contrast, a second WriteSESeal replaces the seal object.
    EXPECT_EQ(kFileExists, k.WriteGuomiSESeal("plain", plain.c_str())) << "the driver's answer for an existing file";

    // A seal text under a label is written as the text.
    ASSERT_EQ(0, k.WriteSESeal("text", codecText.c_str()));
    // Unlike the Guomi write, WriteSESeal with a label decodes nothing: the file holds the text
    // itself, with its '>' characters.
    EXPECT_EQ(codecText, File("text").bytes);
    EXPECT_NE(std::string::npos, File("text").attrs.find("read=255"));
    DriverReached();
    EXPECT_EQ(-1, k.WriteSESeal("t2", ""));
    EXPECT_EQ(-1, k.WriteSESeal(nullptr, "x"));
    EXPECT_EQ(-1, k.WriteSESeal("", "x"));
    EXPECT_FALSE(DriverReached());
}

TEST_F(SealKeyTest, FilesAreListedReadTestedAndDeletedByExactName) {
    AddFile("A", "first text");
    AddFile("B", Base64(sealDer_));
    // "B" and "BB" share a beginning, so a search by prefix or substring would read or delete the
    // wrong file.
    AddFile("BB", "third");
    // A line without "|Internet" keeps the key's files as the seal source.
    WriteUrlIni("http://127.0.0.1:1/seal");
    CUSBKeyInterface k;
    Open(k);
    // Odd starting values show that the call sets both numbers itself. With a null buffer it
    // reports the size: "A|B|BB|" has 2 + 2 + 3 = 7 characters, with a "|" after each name and the
    // terminating zero not counted.
    int32_t len = -5, count = -5;
    ASSERT_EQ(0, k.GetSESCount(nullptr, &len, &count));
    EXPECT_EQ(7, len);
    EXPECT_EQ(3, count);
    std::vector<char> names(8, 'x');
    // len goes in as the buffer size and comes back as the text length, so a caller has to
    // allocate one more than was reported: 8 for 7 characters. With 7 the call fails and still
    // reports 7.
    len = 8;
    ASSERT_EQ(0, k.GetSESCount(names.data(), &len, &count));
    EXPECT_STREQ("A|B|BB|", names.data());
    len = 7;
    EXPECT_EQ(kBufferTooSmall, k.GetSESCount(names.data(), &len, &count)) << "no room for the terminating zero";
    EXPECT_EQ(7, len);

    ASSERT_EQ(0, k.ReadSESeal("B"));
    EXPECT_EQ(Base64(sealDer_), k.GetSESealReal());
    EXPECT_EQ(Base64(sealDer_), k.GetSESeal()) << "a key file's content stays as it is";
    // An unknown name is treated differently by each method. ReadSESeal returns 0 and keeps the
    // seal text read before, IsSESealExist says false, and DeleteSESeal returns -1. A caller
    // therefore cannot tell from ReadSESeal's result that the name was missing.
    for (const char* other : {"b", "B ", "C", "A|B"}) {
        EXPECT_EQ(0, k.ReadSESeal(other)) << other;
        EXPECT_EQ(Base64(sealDer_), k.GetSESealReal()) << other;
        EXPECT_EQ(Base64(sealDer_), k.GetSESeal()) << other;
        EXPECT_FALSE(k.IsSESealExist(other)) << other;
        EXPECT_EQ(-1, k.DeleteSESeal(other)) << other;
    }
    EXPECT_TRUE(k.IsSESealExist("B"));
    EXPECT_TRUE(k.IsSESealExist("BB"));

    ASSERT_EQ(0, k.DeleteSESeal("B"));
    EXPECT_FALSE(File("B").exists);
    EXPECT_FALSE(k.IsSESealExist("B"));
    EXPECT_TRUE(k.IsSESealExist("BB"));
    EXPECT_EQ(-1, k.DeleteSESeal("B")) << "gone";
    len = 8;
    ASSERT_EQ(0, k.GetSESCount(names.data(), &len, &count));
    EXPECT_STREQ("A|BB|", names.data());
    EXPECT_EQ(2, count);

    ASSERT_EQ(0, k.DeleteSESeal("A"));
    ASSERT_EQ(0, k.DeleteSESeal("BB"));
    len = 8;
    count = 9;
    // An empty list is a success: an empty string, length 0 and count 0, with the old values
    // overwritten.
    ASSERT_EQ(0, k.GetSESCount(names.data(), &len, &count));
    EXPECT_STREQ("", names.data());
    EXPECT_EQ(0, len);
    EXPECT_EQ(0, count);

    // Bad arguments reach no driver.
    DriverReached();
    EXPECT_EQ(-1, k.ReadSESeal(""));
    EXPECT_EQ(-1, k.ReadSESeal(nullptr));
    EXPECT_FALSE(k.IsSESealExist(""));
    EXPECT_FALSE(k.IsSESealExist(nullptr));
    EXPECT_EQ(-1, k.DeleteSESeal(nullptr));
    EXPECT_EQ(-1, k.DeleteSESeal(""));
    EXPECT_EQ(-1, k.GetSESCount(names.data(), nullptr, &count));
    EXPECT_EQ(-1, k.GetSESCount(names.data(), &len, nullptr));
    EXPECT_FALSE(DriverReached());
}

TEST_F(SealKeyTest, PicturesComeOutOfSealsAndNotOutOfBarePictures) {
    AddFile("seal", vort::test::SealBase64Text(sealDer_));
    AddFile("png", "iVBORw0KGgoAAAANSUhEUg==");
    CUSBKeyInterface k;
    Open(k);
    std::vector<char> out(4096, 0);
    // The -1 values let the test see which outputs a call has written.
    int32_t picLen = -1;
    int width = -1, height = -1;
    ASSERT_EQ(0, k.GetPictureBase64("seal", out.data(), &picLen, &width, &height));
    const std::string want = std::string("\xB9\xAB\xD5\xC2") + "|" + Str(kPng);
    // The output is the seal's name, "|" and then the raw picture bytes, which are not Base64
    // despite the method's name. The picture contains zeros, so the comparison runs over a fixed
    // length: 4 + 1 + 20 = 25 bytes.
    EXPECT_EQ(want, std::string(out.data(), want.size()));
    // The length covers the picture alone, 20 bytes, not the 5 bytes of name and separator in
    // front of it.
    EXPECT_EQ(static_cast<int32_t>(kPng.size()), picLen);
    EXPECT_EQ(40, width);
    EXPECT_EQ(40, height);

    // The codec's answer for bytes that are no DER.
    picLen = -1;
    EXPECT_EQ(-1, k.GetPictureBase64("png", out.data(), &picLen, &width, &height));
    EXPECT_EQ(-1, picLen);
    // The two steps are separate: the read has already replaced the seal text when the decoding
    // fails, so the object now holds the text of "png" although the call returned -1.
    EXPECT_EQ("iVBORw0KGgoAAAANSUhEUg==", std::string(k.GetSESeal())) << "read, then refused by the codec";

    // Nothing read: an empty seal text on a fresh object.
    CUSBKeyInterface fresh;
    Open(fresh);
    // A fresh object is needed here. On k the failed read of "absent" would leave an older seal
    // text in place, and that text would be decoded instead.
    EXPECT_EQ(-1, fresh.GetPictureBase64("absent", out.data(), &picLen, &width, &height));
    EXPECT_EQ(-1, fresh.GetPictureBase64("seal", nullptr, &picLen, &width, &height));
    EXPECT_EQ(-1, fresh.GetPictureBase64("seal", out.data(), nullptr, &width, &height));
    EXPECT_EQ(-1, fresh.GetPictureBase64(nullptr, out.data(), &picLen, &width, &height));
}

TEST_F(SealKeyTest, ServerRecordsServeKeysMarkedInternet) {
    SealServer server;
    const Bytes second = vort::test::MakeSealDer(keys_.manager.signDer, {'G', 'I', 'F', '8', '9', 'a', 0, 7}, "B seal");
    server.Reply("{\"result\":[" + SealServerRecord(Base64(sealDer_), "A", "0", "m1") + "," +
                 SealServerRecord(Base64(second), "B", "1", "m2") + "],\"id\":0}");
    WriteUrlIni(server.Url() + "|Internet");
    // The name exists on the key and on the server, so the later reads of "A" show which source
    // was used.
    AddFile("A", "a key file of the same name");
    CUSBKeyInterface k;
    Open(k);
    std::vector<char> names(64, 'x');
    int32_t len = 64, count = -1;
    // No records yet: the key's own files are not listed either.
    ASSERT_EQ(0, k.GetSESCount(names.data(), &len, &count));
    EXPECT_STREQ("", names.data());
    EXPECT_EQ(0, len);
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, server.Requests()) << "listing does not ask the server";

    const std::string cert = Base64(keys_.manager.signDer);
    // This call fetches the records and keeps them in the object; listing and reading then work
    // from that memory.
    ASSERT_EQ(0, k.Getesealbycert(cert.c_str()));
    EXPECT_EQ("{\"method\":\"eseal_getesealbycert\", \"params\":[{\"cert\":\"" + cert + "\"}], \"id\":0}",
              server.Request());
    // None of the characters JSON and Base64 would bring along appears in the raw body, so they
    // were all escaped. The text compared above is the request after decoding.
    EXPECT_EQ(std::string::npos, server.RawBody().find_first_of("{\"/= ")) << "the body is form-encoded";
    // The previous listing wrote 0 into len, so the buffer size has to be set again before each
    // call.
    len = 64;
    ASSERT_EQ(0, k.GetSESCount(names.data(), &len, &count));
    EXPECT_STREQ("A|B|", names.data());
    EXPECT_EQ(4, len);
    EXPECT_EQ(2, count);

    ASSERT_EQ(0, k.ReadSESeal("B"));
    // For a server seal the two getters differ: GetSESealReal gives the whole seal as Base64,
    // GetSESeal just the picture taken out of it. For a file on the key both give the file's
    // content.
    EXPECT_EQ(Base64(second), k.GetSESealReal());
    EXPECT_EQ(Base64({'G', 'I', 'F', '8', '9', 'a', 0, 7}), k.GetSESeal()) << "the picture of the seal";
    EXPECT_EQ(0, k.ReadSESeal("C"));
    EXPECT_EQ(Base64(second), k.GetSESealReal()) << "no record of that type";
    ASSERT_EQ(0, k.ReadSESeal("A"));
    EXPECT_EQ(Base64(sealDer_), k.GetSESealReal()) << "the server's seal, not the key's file";

    // The records grow with every call; the first record of a type wins.
    server.Reply("{\"result\":[" + SealServerRecord("bm90IGEgc2VhbA==", "A", "", "") +
                 ",{\"eseal\":5,\"type\":\"%E5%8D%B0+x\",\"isexpire\":0},7]}");
    ASSERT_EQ(0, k.Getesealbycert(cert.c_str()));
    len = 64;
    ASSERT_EQ(0, k.GetSESCount(names.data(), &len, &count));
    // The two earlier records come first, then the three new ones. "%E5%8D%B0+x" is decoded with
    // the plus sign as a blank, and the bare number 7 still takes a place with an empty type,
    // which leaves the double "|" at the end and makes the count 5.
    EXPECT_EQ("A|B|A|\xE5\x8D\xB0 x||", std::string(names.data())) << "types form-decoded; a non-object is empty";
    EXPECT_EQ(5, count);
    ASSERT_EQ(0, k.ReadSESeal("A"));
    // The new record "A" holds another text, but the search stops at the first "A", so adding
    // records does not change what an existing type delivers.
    EXPECT_EQ(Base64(sealDer_), k.GetSESealReal());
    // A record whose seal does not decode leaves the seal text as the record's text.
    ASSERT_EQ(0, k.ReadSESeal("\xE5\x8D\xB0 x"));
    EXPECT_EQ("", std::string(k.GetSESealReal()));

    // Failures add nothing.
    const int asked = server.Requests();
    // reachesServer separates a bad answer, which costs one request, from a bad certificate text,
    // which is refused before anything is sent. The last row carries a quotation mark that would
    // otherwise end the JSON string and add members to the request.
    struct Case {
        std::string reply;
        const char* cert;
        const char* why;
        bool reachesServer;
    } cases[] = {
        {"", cert.c_str(), "an empty reply", true},
        {"<html>busy</html>", cert.c_str(), "not JSON", true},
        {"{\"result\":{}}", cert.c_str(), "a result that is no array", true},
        {"{\"id\":0}", cert.c_str(), "no result", true},
        {"{\"result\":[]}", nullptr, "no certificate", false},
        {"{\"result\":[]}", "", "an empty certificate", false},
        {"{\"result\":[]}", "MIIB\"}],\"x\":{\"", "text that is no Base64", false},
    };
    // Counts up by one for each case that may reach the server, so one request too many or too few
    // shows in the case that caused it.
    int expected = asked;
    for (const Case& c : cases) {
        server.Reply(c.reply);
        EXPECT_EQ(-1, k.Getesealbycert(c.cert)) << c.why;
        if (c.reachesServer) ++expected;
        EXPECT_EQ(expected, server.Requests()) << c.why;
    }
    len = 64;
    ASSERT_EQ(0, k.GetSESCount(names.data(), &len, &count));
    EXPECT_EQ(5, count);

    // Without a server URL nothing is asked.
    for (const char* ini : {"", "|Internet"}) {
        WriteUrlIni(ini);
        EXPECT_EQ(-1, k.Getesealbycert(cert.c_str())) << ini;
    }
    fs::remove(fs::path(SystemDir()) / "Url.ini");
    EXPECT_EQ(-1, k.Getesealbycert(cert.c_str()));
    // Neither an empty first line, nor a line with the mark but no URL, nor a missing Url.ini led
    // to a request.
    EXPECT_EQ(expected, server.Requests());
}

TEST_F(SealKeyTest, ServerSourceStaysOnceListed) {
    SealServer server;
    server.Reply("{\"result\":[" + SealServerRecord(Base64(sealDer_), "A", "0", "m") + "]}");
    AddFile("A", "key file");
    WriteUrlIni(server.Url() + "|Internet");
    CUSBKeyInterface k;
    Open(k);
    ASSERT_EQ(0, k.Getesealbycert(Base64(keys_.manager.signDer).c_str()));
    // Before any listing the key's file is read.
    ASSERT_EQ(0, k.ReadSESeal("A"));
    // Fetching records does not switch the source by itself; the object still reads from the key.
    EXPECT_EQ("key file", std::string(k.GetSESealReal()));
    int32_t len = 0, count = 0;
    // The listing makes the switch, even when it merely asks for the size with a null buffer.
    ASSERT_EQ(0, k.GetSESCount(nullptr, &len, &count));
    EXPECT_EQ(1, count);
    // Listed once, the server's records are the source for the object's life.
    WriteUrlIni("http://127.0.0.1:1/");
    ASSERT_EQ(0, k.ReadSESeal("A"));
    // Url.ini no longer carries "|Internet", yet the seal comes from the server's records: the
    // choice is kept in the object and not read again for each call.
    EXPECT_EQ(Base64(sealDer_), k.GetSESealReal());
}

// Seals of RSA keys: the outside seal library, asked with the provider of the signing
// certificate's key (the vendor token provider).
class RsaSealTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        fs::create_directories(root() / "drive_d");
        // The vendor provider has to exist first, because the certificate below is tied to a key
        // in it.
        ASSERT_TRUE(vort::test::ProvisionVendorToken("1234")) << "vendor token provider not built";
        const vort::test::PkiEntity& e = vort::test::TestPki::Get().noKeyUsage;
        // Links the certificate in the "My" store to the vendor provider's signature key. From
        // that link the code under test learns which provider to ask the seal library about.
        PCCERT_CONTEXT held =
            vort::test::InstallInMy(e, "tokenapi-seal", AT_SIGNATURE, vort::test::kVendorTokenProvider, PROV_RSA_FULL,
                                    "1234");
        ASSERT_NE(nullptr, held) << std::hex << GetLastError();
        CertFreeCertificateContext(held);
        cert_ = Base64(e.der);
    }
    // Lays out the directory for one provider: each seal has an index, with its name in "0.name"
    // and its text in "0.seal". The index allows the same name twice, and a null text leaves out
    // the second file, giving a seal that is listed but cannot be exported.
    void LibrarySeals(const std::string& csp, const std::vector<std::pair<std::string, const char*>>& seals) {
        const fs::path dir = fs::path(SystemDir()) / "sealhelper1" / csp;
        for (size_t i = 0; i < seals.size(); ++i) {
            vort::test::WriteFileBytes(dir / (std::to_string(i) + ".name"), seals[i].first);
            if (seals[i].second != nullptr)
                vort::test::WriteFileBytes(dir / (std::to_string(i) + ".seal"), seals[i].second);
        }
    }
    std::string cert_;
};

TEST_F(RsaSealTest, TheLibraryListsAndExportsTheVendorKeysSeals) {
    LibrarySeals(vort::test::kVendorTokenProvider,
                 {{"first", "TEXT-1"}, {"second", "TEXT-2"}, {"first", "TEXT-3"}, {"broken", nullptr}});
    LibrarySeals("Another CSP", {{"other", "TEXT-X"}});
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    k.SetUSBKeyRSAType();
    a.SignCertMember() = cert_;
    // The provider name is derived from the certificate alone. If this fails, the listings below
    // would ask for the wrong directory.
    ASSERT_EQ(vort::test::kVendorTokenProvider, a.CspName());
    std::vector<char> names(64, 'x');
    int32_t len = 64, count = -1;
    ASSERT_EQ(0, k.GetSESCount(names.data(), &len, &count));
    EXPECT_STREQ("first|second|first|broken", names.data()) << "no \"|\" after the last name";
    // 5 + 6 + 5 + 6 letters and three separators make 25. A buffer of 25 is too small, since the
    // terminating zero needs a 26th byte.
    EXPECT_EQ(25, len);
    EXPECT_EQ(4, count);
    len = 25;
    EXPECT_EQ(kBufferTooSmall, k.GetSESCount(names.data(), &len, &count));
    EXPECT_EQ(25, len);

    ASSERT_EQ(0, k.ReadSESeal("first"));
    EXPECT_EQ("TEXT-3", std::string(k.GetSESeal())) << "every seal of the name is exported; the last stays";
    EXPECT_EQ("TEXT-3", std::string(k.GetSESealReal()));
    ASSERT_EQ(0, k.ReadSESeal("second"));
    EXPECT_EQ("TEXT-2", std::string(k.GetSESeal()));
    // Three ways to find nothing: a seal without a text, a seal of another provider, and a name in
    // different case. Each read returns 0 and leaves "TEXT-2", the last seal exported, in place.
    for (const char* name : {"broken", "other", "First"}) {
        ASSERT_EQ(0, k.ReadSESeal(name)) << name;
        EXPECT_EQ("TEXT-2", std::string(k.GetSESeal())) << name;
    }

    // Another certificate's provider has none of these seals.
    a.SignCertMember() = Base64(vort::test::TestPki::Get().bmpName.der);
    len = 64;
    // The vendor's names are still in the library's directory, but the listing follows the
    // certificate now set and comes back empty with success.
    ASSERT_EQ(0, k.GetSESCount(names.data(), &len, &count));
    EXPECT_EQ(0, count);
    EXPECT_STREQ("", names.data());
}

TEST_F(RsaSealTest, ExportsAreReadNoFurtherThanTheirArea) {
    // 100 characters more than the 20480 expected back. The text is cut at that limit and the read
    // still reports success, so an overlong seal comes out shortened, not refused.
    const std::string big(20480 + 100, 'S');
    LibrarySeals(vort::test::kVendorTokenProvider, {{"big", big.c_str()}});
    CUSBKeyInterface k;
    k.SetUSBKeyRSAType();
    ASSERT_EQ(0, k.ReadSESeal("big"));
    EXPECT_EQ(std::string(20480, 'S'), std::string(k.GetSESeal()));
}

namespace {

// The seal object and the manager record of a SoftHSM2 token.
class P11SealTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        fs::create_directories(root() / "drive_d");
        hsm_ = std::make_unique<vort::test::SoftHsmTokens>(root());
        ASSERT_TRUE(hsm_->InitTokens({"manager", "user"}, kP11Pin));
        hsm_->GenerateRsaKeyPair("manager", {0x01}, 1024);
        ASSERT_TRUE(vort::test::InstallP11Module("vortp11.dll"));
        vort::test::WriteP11SkfIni({"vortp11.dll"});
    }
    void Prepare(CUSBKeyInterface& k) {
        CUSBKeyInterfaceTestAccess a{k};
        a.Pin() = kP11Pin;
        a.Manager() = true;
    }
    // Reads label and value of the data objects from the token's store, independent of the object
    // under test.
    std::vector<std::pair<std::string, std::string>> Data() { return hsm_->DataObjects("manager"); }
    // Destroys the one token data object of the label through the object's own session, beside
    // its code; false unless exactly that happened.
    static bool Destroy(CUSBKeyInterface& k, const char* label) {
        CUSBKeyInterfaceTestAccess a{k};
        if (a.P11Login(1) != 0) return false;
        // The search asks for class, token storage and label together, so session objects and
        // objects of another kind with that label do not match.
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_LABEL, const_cast<char*>(label), strlen(label)}};
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG n = 0;
        bool done = a.P11List()->C_FindObjectsInit(a.P11Session(), t, 3) == CKR_OK &&
                    a.P11List()->C_FindObjects(a.P11Session(), &h, 1, &n) == CKR_OK;
        // The search is closed whether or not it succeeded, and before the object is destroyed; a
        // session left with an active search could not start the next one.
        a.P11List()->C_FindObjectsFinal(a.P11Session());
        done = done && n == 1 && a.P11List()->C_DestroyObject(a.P11Session(), h) == CKR_OK;
        a.P11Logout();
        return done;
    }
    // The 176-character Base64 of a manager record, made with OpenSSL.
    static std::string Record(int32_t type, const std::string& name) {
        // The record has 132 bytes: 4 for the type, lowest byte first, and 128 for the name,
        // filled up with zeros. Type -2 becomes FE FF FF FF. Base64 turns 132 bytes into 132 / 3 *
        // 4 = 176 characters.
        Bytes r(132, 0);
        for (int i = 0; i < 4; ++i) r[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(type) >> (8 * i));
        std::copy(name.begin(), name.end(), r.begin() + 4);
        return Base64(r);
    }
    std::unique_ptr<vort::test::SoftHsmTokens> hsm_;
};

using DataList = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST_F(P11SealTest, SealObjectIsReplacedReadAndTested) {
    CUSBKeyInterface k;
    Prepare(k);
    EXPECT_FALSE(k.IsSESealExist());
    EXPECT_EQ(-1, k.ReadSESeal()) << "no seal object";
    EXPECT_STREQ("", k.GetSESeal()) << "nothing read";

    ASSERT_EQ(0, k.WriteSESeal("first seal text"));
    ASSERT_EQ(0, k.WriteSESeal("second"));
    // Two writes leave one object: the second replaces the first, so a search by the label cannot
    // find an outdated seal.
    EXPECT_EQ((DataList{{"LABEL_SESEAL_INFO", "second"}}), Data());
    EXPECT_TRUE(k.IsSESealExist());

    // A second object, so the text can come from the token alone and not from something k still
    // remembers.
    CUSBKeyInterface reader;
    Prepare(reader);
    ASSERT_EQ(0, reader.ReadSESeal());
    EXPECT_STREQ("second", reader.GetSESeal());
    // The user's token holds no seal.
    CUSBKeyInterface user;
    Prepare(user);
    CUSBKeyInterfaceTestAccess{user}.Manager() = false;
    EXPECT_FALSE(user.IsSESealExist());
    EXPECT_EQ(1, hsm_->CountObjects("manager", CKO_PRIVATE_KEY));
    EXPECT_EQ(1, hsm_->CountObjects("manager", CKO_PUBLIC_KEY));

    // A wrong PIN writes nothing.
    CUSBKeyInterface wrong;
    Prepare(wrong);
    CUSBKeyInterfaceTestAccess{wrong}.Pin() = "654321";
    vort::ui::ScriptedUiScope ui;
    // The login comes before the old seal is touched, so with a wrong PIN the token keeps
    // "second".
    EXPECT_EQ(static_cast<int32_t>(CKR_PIN_INCORRECT), wrong.WriteSESeal("third"));
    EXPECT_EQ((DataList{{"LABEL_SESEAL_INFO", "second"}}), Data());
}

TEST_F(P11SealTest, ManagerRecordRoundTrips) {
    CUSBKeyInterface k;
    Prepare(k);
    EXPECT_FALSE(k.IsManagerInfoExit());
    // 127 characters is the longest name, as the 128-byte field still needs a terminating zero.
    // With 128 the write is refused further down.
    std::string longest(127, 'n');
    longest[0] = '\xD6';  // GBK bytes stay as they are
    longest[1] = '\xD0';
    struct Case {
        std::string name;
        int type;
    } cases[] = {{"admin", 1}, {longest, -2}, {"", 0}};
    for (const Case& c : cases) {
        ASSERT_EQ(0, k.WriteManagerInfo(const_cast<char*>(c.name.c_str()), c.type)) << c.name;
        EXPECT_EQ((DataList{{"LABEL_MANAGER_INFO", Record(c.type, c.name)}}), Data()) << c.name;
        EXPECT_EQ(176u, Data()[0].second.size());
        EXPECT_TRUE(k.IsManagerInfoExit());
        CUSBKeyInterface reader;
        Prepare(reader);
        // Filled with 'x' and 128 bytes long, so the terminating zero must come from the read; for
        // the empty name the first byte has to be overwritten.
        std::vector<char> name(128, 'x');
        int type = 99;
        ASSERT_EQ(0, reader.ReadManagerInfo(name.data(), &type)) << c.name;
        EXPECT_EQ(c.name, std::string(name.data())) << c.name;
        EXPECT_EQ(c.type, type) << c.name;
    }
    // A name that does not fit the record is refused and nothing is asked of the module.
    CUSBKeyInterface fresh;
    Prepare(fresh);
    std::string tooLong(128, 'n');
    EXPECT_EQ(-1, fresh.WriteManagerInfo(const_cast<char*>(tooLong.c_str()), 1));
    EXPECT_EQ(-1, fresh.WriteManagerInfo(nullptr, 1));
    int type = 0;
    EXPECT_EQ(-1, fresh.ReadManagerInfo(nullptr, &type));
    char name[128];
    EXPECT_EQ(-1, fresh.ReadManagerInfo(name, nullptr));
    EXPECT_EQ(-1, fresh.WriteSESeal(""));
    EXPECT_EQ(-1, fresh.WriteSESeal(nullptr));
    // All the calls above were turned down on their arguments alone, although PIN and token were
    // in order.
    EXPECT_FALSE(CUSBKeyInterfaceTestAccess{fresh}.P11Loaded());
    EXPECT_EQ(1u, Data().size());
}

TEST_F(P11SealTest, AbsentOrDamagedRecordsLeaveOutputsAndObjectsAlone) {
    ASSERT_TRUE(hsm_->AddDataObject("manager", "LABEL_SESEAL_INFO", "a seal"));
    CUSBKeyInterface k;
    Prepare(k);
    char name[128] = "untouched";
    int type = 42;
    EXPECT_EQ(-1, k.ReadManagerInfo(name, &type)) << "no record";
    // A missing record clears the outputs: all 128 bytes of the name and the type become zero. A
    // damaged record, in the cases below, leaves both as they were, so callers can rely on neither
    // without checking the result.
    EXPECT_EQ(std::string(128, '\0'), std::string(name, 128)) << "no record";
    EXPECT_EQ(0, type) << "no record";

    // Just 132 decoded bytes make a record, so 100 and 133 fail on either side. The last value is
    // one character longer than the 4096-byte area and brings the module's own code instead of -1.
    struct Case {
        std::string value;
        int32_t rv;
        const char* why;
    } cases[] = {
        {Base64(Bytes(100, 'a')), -1, "a record of 100 bytes"},
        {Base64(Bytes(133, 'a')), -1, "a record of 133 bytes"},
        {"", -1, "an empty value"},
        {std::string(4097, 'A'), static_cast<int32_t>(CKR_BUFFER_TOO_SMALL), "a value past the 4096-byte area"},
    };
    for (const Case& c : cases) {
        CUSBKeyInterface reader;
        Prepare(reader);
        CUSBKeyInterface writer;
        Prepare(writer);
        // Replace whatever record there is by the damaged one.
        ASSERT_EQ(0, writer.WriteManagerInfo(const_cast<char*>("x"), 1));
        DataList before = Data();
        for (auto& [label, value] : before)
            if (label == "LABEL_MANAGER_INFO") value = c.value;
        // The writer's record gives way to the damaged one, made beside the object's code.
        ASSERT_TRUE(Destroy(writer, "LABEL_MANAGER_INFO")) << c.why;
        ASSERT_TRUE(hsm_->AddDataObject("manager", "LABEL_MANAGER_INFO", c.value)) << c.why;
        // Pairs are ordered by label and then by value, so the expected list is sorted again after
        // the change to compare with the store.
        std::sort(before.begin(), before.end());
        ASSERT_EQ(before, Data()) << c.why;
        // The outputs are shared by all cases and have to be reset, or a value written in one case
        // would be blamed on the next.
        strcpy(name, "untouched");
        type = 42;
        EXPECT_EQ(c.rv, reader.ReadManagerInfo(name, &type)) << c.why;
        EXPECT_STREQ("untouched", name) << c.why;
        EXPECT_EQ(42, type) << c.why;
        // Reading repairs and deletes nothing: the damaged record and the seal beside it are still
        // on the token.
        EXPECT_EQ(before, Data()) << c.why;
    }

    // A seal object past the 40960-byte area is refused and the seal text kept.
    CUSBKeyInterface big;
    Prepare(big);
    // The text is one byte longer than the area used for reading. The write succeeds; the limit
    // shows when the seal is read back.
    ASSERT_EQ(0, big.WriteSESeal(std::string(40961, 'B').c_str()));
    CUSBKeyInterface reader;
    Prepare(reader);
    EXPECT_EQ(static_cast<int32_t>(CKR_BUFFER_TOO_SMALL), reader.ReadSESeal());
    EXPECT_STREQ("", reader.GetSESeal());
    EXPECT_EQ(1, hsm_->CountObjects("manager", CKO_PRIVATE_KEY));
}

// A seal or record read once and deleted since is not handed out again: the readers fail with the
// code the seal files give for a name the key does not hold (-1), and clear what they give.
TEST_F(P11SealTest, DeletedObjectsAreNotReadAgain) {
    CUSBKeyInterface k;
    Prepare(k);
    ASSERT_EQ(0, k.WriteSESeal("the seal"));
    ASSERT_EQ(0, k.WriteManagerInfo(const_cast<char*>("admin"), 7));
    ASSERT_EQ(0, k.ReadSESeal());
    EXPECT_STREQ("the seal", k.GetSESeal());
    char name[128] = {};
    int type = 0;
    ASSERT_EQ(0, k.ReadManagerInfo(name, &type));
    EXPECT_STREQ("admin", name);
    EXPECT_EQ(7, type);

    // The deletion goes past the object's own methods, so k has no chance to forget what it read.
    // Both readers must notice on the token that the objects are gone.
    ASSERT_TRUE(Destroy(k, "LABEL_SESEAL_INFO"));
    ASSERT_TRUE(Destroy(k, "LABEL_MANAGER_INFO"));
    EXPECT_EQ((DataList{}), Data());
    EXPECT_EQ(-1, k.ReadSESeal());
    EXPECT_STREQ("", k.GetSESeal()) << "no stale seal";
    // name and type still hold "admin" and 7 from the successful read, so the zeros checked next
    // were written by this failing call.
    EXPECT_EQ(-1, k.ReadManagerInfo(name, &type));
    EXPECT_EQ(std::string(128, '\0'), std::string(name, 128));
    EXPECT_EQ(0, type);
}

TEST_F(P11SealTest, AModuleFailingInTheSearchChangesNothing) {
    {
        CUSBKeyInterface k;
        Prepare(k);
        ASSERT_EQ(0, k.WriteSESeal("kept seal"));
        ASSERT_EQ(0, k.WriteManagerInfo(const_cast<char*>("kept"), 3));
    }
    const DataList before = Data();
    ASSERT_EQ(2u, before.size());
    ASSERT_TRUE(vort::test::InstallP11Module("findfails.dll", vort::test::P11DoublePath("p11_findfails")));
    // From here on new objects load the failing module, while the seal and the record were written
    // through the real one.
    vort::test::WriteP11SkfIni({"findfails.dll"});
    CUSBKeyInterface k;
    Prepare(k);
    const auto deviceError = static_cast<int32_t>(CKR_DEVICE_ERROR);
    // A write has to find the old object before it can replace it. When that search fails, the
    // module's code is returned and nothing is created or deleted, so the token neither loses its
    // seal nor gets a second one.
    EXPECT_EQ(deviceError, k.WriteSESeal("new seal"));
    EXPECT_EQ(deviceError, k.WriteManagerInfo(const_cast<char*>("new"), 4));
    CUSBKeyInterface reader;
    Prepare(reader);
    EXPECT_EQ(deviceError, reader.ReadSESeal());
    EXPECT_STREQ("", reader.GetSESeal());
    char name[128] = "untouched";
    int type = 42;
    EXPECT_EQ(deviceError, reader.ReadManagerInfo(name, &type));
    // An error in the search is not the same as finding nothing: the outputs stay untouched here,
    // whereas a record that is really absent clears them.
    EXPECT_STREQ("untouched", name);
    EXPECT_EQ(42, type);
    // The two tests return a bool and cannot pass on the error, so false may also mean that the
    // search failed.
    EXPECT_FALSE(reader.IsSESealExist());
    EXPECT_FALSE(reader.IsManagerInfoExit());
    // Both objects let go of the failing module before the store is read and compared with its
    // state at the start.
    reader.Exit();
    k.Exit();
    EXPECT_EQ(before, Data());
    EXPECT_EQ(1, hsm_->CountObjects("manager", CKO_PRIVATE_KEY));
    EXPECT_EQ(1, hsm_->CountObjects("manager", CKO_PUBLIC_KEY));
}
