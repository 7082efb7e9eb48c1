// The seal objects: CSeal as a holder, and CSealArray reading seals from the outside seal library
// stand-in, from seal files on the software SKF token and from a loopback seal server, handing
// them out into CSeal objects through IDispatch. Seal bytes and pictures are checked against the
// DER put on the key and OpenSSL's Base64; the decoded picture of a sample seal against the codec.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cjson/cJSON.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SealSources.h"
#include "SealTestUtil.h"
#include "Sm2TokenFixture.h"
#include "testsupport/TestPki.h"
#include "sealcodec/C_QOR_Seal.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace keyctl_test;
using Bytes = std::vector<uint8_t>;

// Results of a server read that failed: no reply text, and a reply that is not JSON. GetSealCount
// returns the same value afterwards, so a count may be one of these codes.
constexpr LONG kNoReply = 0x4000001a;
constexpr LONG kNotJson = 0x10000004;

Bytes FileBytes(const std::filesystem::path& p) {
    std::string s = vort::test::ReadFileBytes(p);
    return Bytes(s.begin(), s.end());
}

// The picture bytes the codec reads from a seal's DER.
Bytes CodecPicture(const Bytes& der) {
    C_QOR_Seal seal;
    seal.Ses_SetEncode(const_cast<uint8_t*>(der.data()), static_cast<long>(der.size()));
    // A failed decode gives an empty vector, which callers must rule out before comparing, or two
    // empty pictures would agree.
    if (seal.Ses_Decode() != 0) return {};
    const buffer_struct& b = seal.Ses_GetSealStruct()->sealInfo.picture.data;
    // The bytes are copied out because the buffer is reached through the codec object, which ends
    // with this function.
    return Bytes(b.data, b.data + b.len);
}

// The three texts read back from one CSeal. An empty text is how a missing picture, a missing
// entity or an unused index shows.
struct SealSeen {
    std::string name, picture, entity;
};

// Holds one COM reference and releases it at the end of the scope. The pointer is public so that a
// create function can fill it through its address. Do not copy a Ref: both copies would release
// the one reference.
template <class I>
struct Ref {
    I* p = nullptr;
    ~Ref() {
        if (p != nullptr) p->Release();
    }
    I* operator->() const { return p; }
};

// Wraps ICSealArray so that a test reads the out value directly while the HRESULT is checked
// inside. The two are separate: a read may give S_OK and still carry a failure code in its value.
class SealArray {
public:
    SealArray() {
        EXPECT_EQ(keyctl::CreateSealArray(nullptr, keyctl::IID_ICSealArray, reinterpret_cast<void**>(&a_.p)), S_OK);
    }
    LONG ReadSeal(const std::string& csp, const std::string& cert) {
        // A start value that no test expects, so a call that leaves the out value unwritten is
        // noticed.
        LONG v = -99;
        EXPECT_EQ(a_->ReadSeal(Arg(csp), Arg(cert), &v), S_OK);
        return v;
    }
    LONG ReadWebSeal(const std::string& csp, const std::string& cert, const std::string& url, HRESULT want = S_OK) {
        LONG v = -99;
        EXPECT_EQ(a_->ReadWebSeal(Arg(csp), Arg(cert), Arg(url), &v), want);
        return v;
    }
    // Text that does not parse is expected to give S_FALSE, so such callers pass it as want;
    // ignored members still give S_OK.
    LONG Options(const std::string& json, HRESULT want = S_OK) {
        LONG v = -99;
        EXPECT_EQ(a_->SetSealOptions(Arg(json), &v), want);
        return v;
    }
    LONG Count() {
        LONG v = -99;
        EXPECT_EQ(a_->GetSealCount(&v), S_OK);
        return v;
    }
    std::string Provider() {
        return TextOf([this](BSTR* b) { return a_->SealProvider(b); });
    }
    std::string UserName() {
        return TextOf([this](BSTR* b) { return a_->GetUserName(b); });
    }
    // GetSeal into a fresh CSeal, then its three texts read back.
    SealSeen Seal(LONG index) {
        // A new object for each index keeps texts of an earlier seal from showing through. An
        // index out of range is no error: GetSeal still gives S_OK and 0, and the three texts read
        // empty.
        Ref<keyctl::ICSeal> seal;
        EXPECT_EQ(keyctl::CreateSeal(nullptr, keyctl::IID_ICSeal, reinterpret_cast<void**>(&seal.p)), S_OK);
        LONG v = -99;
        EXPECT_EQ(a_->GetSeal(index, seal.p, &v), S_OK);
        EXPECT_EQ(v, 0);
        return {TextOf([&](BSTR* b) { return seal->GetName(b); }), TextOf([&](BSTR* b) { return seal->GetPic(b); }),
                TextOf([&](BSTR* b) { return seal->GetSealEntity(b); })};
    }
    // Call this only after a read that gave a real count; a failure code such as kNoReply is a
    // large positive number and would be taken as the loop's limit.
    std::vector<SealSeen> All() {
        std::vector<SealSeen> out;
        for (LONG i = 0; i < Count(); ++i) out.push_back(Seal(i));
        return out;
    }
    // Reaches the interface itself for calls the wrappers cannot express, such as a null argument.
    keyctl::ICSealArray* operator->() const { return a_.p; }

private:
    Ref<keyctl::ICSealArray> a_;
};

// Returns the first seal of that name, or null. The pointer goes into the caller's vector, so with
// a temporary it may only be compared with null.
const SealSeen* Named(const std::vector<SealSeen>& seals, const std::string& name) {
    for (const SealSeen& s : seals)
        if (s.name == name) return &s;
    return nullptr;
}

class SealArrayTest : public Sm2TokenTest {
protected:
    void SetUp() override {
        Sm2TokenTest::SetUp();
        // A fatal failure in the base SetUp returns from that function only; without this test the
        // seal would be built from a token that was not set up.
        if (HasFatalFailure()) return;
        sealDer_ = MakeSealDer(a1_.signDer, kPng, "Vort seal");
        ASSERT_FALSE(sealDer_.empty());
    }

    void AddFile(const std::string& name, const std::string& bytes) {
        AddTokenFile(tokens_, root(), "keyA", "APP", name, bytes);
    }
    // A Base64 seal, a DER seal (the sample when it is there), a bare PNG and a GIF, and junk.
    void SealFiles() {
        AddFile("b64seal", SealBase64Text(sealDer_));
        // Without the sample, the DER file carries the generated seal. Tests compare with
        // sampleDer_, so they hold in both cases.
        sampleDer_ = vort::test::MissingSample("seals/UserV1.esl") ? sealDer_ : FileBytes(vort::test::SharedFixture("seals/UserV1.esl"));
        AddFile("derseal", std::string(sampleDer_.begin(), sampleDer_.end()));
        AddFile("apng", "iVBORw0KGgoAAAANSUhEUg==");  // listed first: a picture ahead of the seals
        AddFile("gif", "R0lGODlhAQABAAAAACw=");
        // The length is explicit because the text contains a zero byte: 10 characters, the zero
        // and two more bytes make 13. Without it the string would end after "seal".
        AddFile("junk", std::string("not a seal\0\x30\x82", 13));
    }
    // Puts an RSA certificate in place of the first container's encryption certificate, so that
    // the key is found by it.
    std::string RsaCertOnTheKey() {
        const Bytes& rsa = vort::test::TestPki::Get().sign.der;
        // Certificate files share the name enc.cer across containers, so the contents decide which
        // one is replaced.
        for (const auto& e : std::filesystem::recursive_directory_iterator(tokens_))
            if (e.path().filename() == "enc.cer" && FileBytes(e.path()) == a1_.encDer)
                vort::test::WriteFileBytes(e.path(), std::string(rsa.begin(), rsa.end()));
        return B64(rsa);
    }

    Bytes sealDer_, sampleDer_;
};

TEST_F(SealArrayTest, SealObjectHoldsWhatItIsGiven) {
    Ref<keyctl::ICSeal> seal;
    ASSERT_EQ(keyctl::CreateSeal(nullptr, keyctl::IID_ICSeal, reinterpret_cast<void**>(&seal.p)), S_OK);
    // Starts at a value other than 0, so that the 0 expected below must have been written by the
    // call.
    LONG v = -1;
    EXPECT_EQ(seal->setPic(Arg("pic"), &v), S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(seal->setName(Arg("名称"), &v), S_OK);
    EXPECT_EQ(seal->setSealEntity(Arg("entity"), &v), S_OK);
    // A missing text is reported and keeps the old value.
    EXPECT_EQ(seal->setPic(nullptr, &v), S_OK);
    // The call itself succeeds; the missing argument is reported only through the out value.
    EXPECT_EQ(v, keyctl::kMissingArgument);
    EXPECT_EQ(seal->setName(nullptr, &v), S_OK);
    EXPECT_EQ(v, keyctl::kMissingArgument);
    EXPECT_EQ(seal->setSealEntity(nullptr, &v), S_OK);
    EXPECT_EQ(v, keyctl::kMissingArgument);
    EXPECT_EQ("pic", TextOf([&](BSTR* b) { return seal->GetPic(b); }));
    // The property and the GetPic method must read the same stored picture.
    EXPECT_EQ("pic", TextOf([&](BSTR* b) { return seal->get_GetPicTest(b); }));
    EXPECT_EQ("名称", TextOf([&](BSTR* b) { return seal->GetName(b); }));
    EXPECT_EQ("entity", TextOf([&](BSTR* b) { return seal->GetSealEntity(b); }));
}

TEST_F(SealArrayTest, SealFilesOfAnSm2KeyDecodeAndStayAligned) {
    SealFiles();
    SealArray array;
    const std::string cert = B64(a1_.signDer);
    // Five files are counted although only four give a seal, so the count is an upper limit for
    // the filled indexes, not the number of usable seals.
    ASSERT_EQ(5, array.ReadSeal(kCsp, cert)) << "every listed file counts";
    EXPECT_EQ("", array.Provider());
    EXPECT_EQ("", array.UserName());
    const std::vector<SealSeen> seals = array.All();
    ASSERT_EQ(5u, seals.size());
    // The files are listed by name; the junk is skipped, so the last index is empty.
    const char* order[] = {"apng", "b64seal", "derseal", "gif", ""};
    // Names, pictures and entities are kept by index. Skipping the junk must close the gap in all
    // of them alike, or a name would come with another seal's picture.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(order[i], seals[i].name) << i;

    const SealSeen* b64 = Named(seals, "b64seal");
    ASSERT_NE(nullptr, b64);
    EXPECT_EQ(sealDer_, OsslUnb64(b64->entity)) << "the entity is the seal's DER";
    EXPECT_EQ(OsslB64(kPng), b64->picture);

    const SealSeen* der = Named(seals, "derseal");
    ASSERT_NE(nullptr, der);
    EXPECT_EQ(sampleDer_, OsslUnb64(der->entity)) << "raw DER on the key is handed out as Base64";
    // The sample's picture is not known in advance, so the codec's own reading of the same DER is
    // the expected value.
    const Bytes samplePicture = CodecPicture(sampleDer_);
    ASSERT_FALSE(samplePicture.empty());
    EXPECT_EQ(OsslB64(samplePicture), der->picture);

    const SealSeen* png = Named(seals, "apng");
    ASSERT_NE(nullptr, png);
    EXPECT_EQ("iVBORw0KGgoAAAANSUhEUg==", png->picture);
    EXPECT_EQ("", png->entity) << "a bare picture has no entity";
    const SealSeen* gif = Named(seals, "gif");
    ASSERT_NE(nullptr, gif);
    EXPECT_EQ("R0lGODlhAQABAAAAACw=", gif->picture);
    EXPECT_EQ("", gif->entity);

    // A second read gives the same seals.
    EXPECT_EQ(5, array.ReadSeal(kCsp, cert));
    // The second read must replace the first one's seals; adding to them would give 10 instead of
    // 5.
    const std::vector<SealSeen> again = array.All();
    ASSERT_EQ(seals.size(), again.size());
    for (size_t i = 0; i < seals.size(); ++i) {
        EXPECT_EQ(seals[i].name, again[i].name);
        EXPECT_EQ(seals[i].entity, again[i].entity);
    }
    // Indexes on either side of the range give empty texts; Seal also checks that the call still
    // reports success.
    EXPECT_EQ("", array.Seal(-1).name);
    EXPECT_EQ("", array.Seal(99).picture);
}

TEST_F(SealArrayTest, SealFilesNeedAKnownVendorAndTheCertificatesKey) {
    SealFiles();
    // Installs the drivers that the other vendors' CSP names lead to, so that a count of 0 is not
    // just a missing driver.
    MoreDrivers();
    struct Case {
        const char* csp;
        bool ownCert;
        LONG count;
        const char* why;
    } cases[] = {
        {"HaiTai Cryptographic Service Provider", true, 5, "HaiTai's driver"},
        {"EnterSafe ePass3000GM CSP v1.0", true, 0, "EnterSafe keys keep no seal files"},
        {kCsp, false, 0, "no container holds the certificate"},
    };
    for (const Case& c : cases) {
        SealArray array;
        // The second certificate is the CA's, which no container on the key holds, so the vendor
        // is known but the key is not found.
        const std::string cert = c.ownCert ? B64(a1_.signDer) : CaCertB64();
        EXPECT_EQ(c.count, array.ReadSeal(c.csp, cert)) << c.why;
        EXPECT_EQ(c.count, array.Count()) << c.why;
    }
}

TEST_F(SealArrayTest, OutsideLibraryGivesNamesExportsAndUnit) {
    const std::string rsa = B64(vort::test::TestPki::Get().sign.der);
    const std::string csp = "Vendor RSA CSP v1.0";
    // Ten characters longer than the export buffer, so the text read back shows where reading
    // stops.
    const std::string big(keyctl::kSealExportBuffer + 10, 'A');
    // "公章" and the unit in the system code page (GBK).
    WriteLibrarySeals(csp, {{"\xB9\xAB\xD5\xC2", "SEALTEXT-1"}, {"failing", nullptr}, {"big", big.c_str()}},
                 "VORT \xB5\xA5\xCE\xBB");
    SealArray array;
    // The seal whose export fails is counted too; it keeps its name and index and has an empty
    // picture.
    ASSERT_EQ(3, array.ReadSeal(csp, rsa));
    EXPECT_EQ("XSMR", array.Provider());
    EXPECT_EQ("VORT 单位", array.UserName());
    const std::vector<SealSeen> seals = array.All();
    ASSERT_EQ(3u, seals.size());
    EXPECT_EQ("公章", seals[0].name);
    // The library's export text is handed out as the picture unchanged, and there is no entity for
    // such seals.
    EXPECT_EQ("SEALTEXT-1", seals[0].picture);
    EXPECT_EQ("", seals[0].entity);
    EXPECT_EQ("failing", seals[1].name);
    EXPECT_EQ("", seals[1].picture) << "a failed export keeps the lists aligned";
    EXPECT_EQ("big", seals[2].name);
    EXPECT_EQ(std::string(keyctl::kSealExportBuffer, 'A'), seals[2].picture) << "read no further than the buffer";

    // The library's CSP without seals: no seal files are read for another CSP name.
    EXPECT_EQ(0, array.ReadSeal("Another CSP", rsa));
    // The earlier read's unit must be cleared by a read that finds nothing.
    EXPECT_EQ("", array.UserName());
}

TEST_F(SealArrayTest, OwnCspWithoutLibrarySealsFallsBackToSealFiles) {
    SealFiles();
    // This has to run before the reads: the key is looked up by its certificate, and only the
    // replaced one is RSA.
    const std::string rsa = RsaCertOnTheKey();
    struct Case {
        std::string csp;
        LONG count;
        const char* why;
    } cases[] = {
        {kCsp, 5, "the authority's CSP keeps seal files"},
        {std::string(kCsp) + " ", 0, "the CSP name is compared whole"},
        {"ZGHD Cryptographic Service Provider", 0, "a ZGHD name that is not the authority's CSP"},
    };
    for (const Case& c : cases) {
        SealArray array;
        EXPECT_EQ(c.count, array.ReadSeal(c.csp, rsa)) << c.why;
        // The provider text is expected even where the count is 0, so it does not tell whether any
        // seals were found.
        EXPECT_EQ("XSMR", array.Provider()) << c.why;
        if (c.count == 0) continue;
        const std::vector<SealSeen> seals = array.All();
        const SealSeen* b64 = Named(seals, "b64seal");
        ASSERT_NE(nullptr, b64) << c.why;
        EXPECT_EQ(sealDer_, OsslUnb64(b64->entity)) << c.why;
        EXPECT_EQ("", array.UserName()) << "no unit comes from seal files";
    }
}

TEST_F(SealArrayTest, SealServerRepliesAndTheRequestItGets) {
    SealServer server;
    const std::string cert = B64(a1_.signDer);
    server.Reply(ServerSeals(OsslB64(sealDer_)));
    SealArray array;
    ASSERT_EQ(4, array.ReadWebSeal(kCsp, cert, server.Url()));
    // The request is compared as exact text, including the spaces after the commas, so building it
    // with a JSON printer that spaces differently would fail here.
    EXPECT_EQ("{\"method\":\"eseal_getesealbycert\", \"params\":[{\"cert\":\"" + cert + "\"}], \"id\":0}",
              server.Request());
    // In a form-encoded body the brace is written as %7B, so a bare one would mean the JSON was
    // sent as it is.
    EXPECT_EQ(std::string::npos, server.RawBody().find('{')) << "the body is form-encoded";
    const std::vector<SealSeen> seals = array.All();
    ASSERT_EQ(4u, seals.size());
    const std::pair<const char*, std::string> want[] = {
        {"Seal One!", OsslB64(kPng)},  // picture of the decoded seal, name form-decoded
        {"bad", ""},                   // a seal that does not decode keeps its place with no picture
        {"pic", "iVBORpic"},           // empty "eseal": the image buffer
        {"gif", "R0lGpic"},            // no "eseal" (the element with neither is skipped)
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(want[i].first, seals[i].name) << i;
        EXPECT_EQ(want[i].second, seals[i].picture) << i;
        // Seals from the server have no entity, not even the first, whose DER was decoded for its
        // picture.
        EXPECT_EQ("", seals[i].entity) << i;
    }

    struct Case {
        std::string reply;
        LONG result;
        const char* why;
    } cases[] = {
        {"", kNoReply, "empty reply"},
        {"<html>busy</html>", kNotJson, "not JSON"},
        {"{\"id\":0}", 0, "no result"},
        {"{\"result\":[{\"type\":\"x\"}]}", 0, "only elements without a seal or picture"},
    };
    for (const Case& c : cases) {
        server.Reply(c.reply);
        // The same array is used throughout, so a failed or empty read must also replace the four
        // seals and the result of the read before it.
        EXPECT_EQ(c.result, array.ReadWebSeal(kCsp, cert, server.Url())) << c.why;
        EXPECT_EQ(c.result, array.Count()) << c.why;
    }
    // A server that is not there.
    EXPECT_EQ(kNoReply, array.ReadWebSeal(kCsp, cert, "http://127.0.0.1:1/seal"));
}

TEST_F(SealArrayTest, ReadModesWebLocalAndBoth) {
    SealFiles();
    SealServer server;
    server.Reply(ServerSeals(OsslB64(sealDer_)));
    const std::string cert = B64(a1_.signDer);
    const std::string url = server.Url();

    SealArray web;
    EXPECT_EQ(0, web.Options("{\"SealSvr\":\"" + url + "\",\"ReadSealMode\":\"Web\"}")) << "sealsvr in any case";
    // Web mode takes the server's four seals alone; index 4, where a seal from the key would
    // follow, is empty.
    EXPECT_EQ(4, web.ReadSeal(kCsp, cert));
    EXPECT_EQ("Seal One!", web.Seal(0).name);
    EXPECT_EQ("", web.Seal(4).name);

    SealArray local;
    EXPECT_EQ(0, local.Options("{\"sealsvr\":\"" + url + "\",\"ReadSealMode\":\"Local\"}"));
    // The Web read above has already reached this server, so the count is compared with its
    // present value and not with zero.
    const int before = server.Requests();
    EXPECT_EQ(5, local.ReadSeal(kCsp, cert));
    EXPECT_EQ(before, server.Requests()) << "Local does not ask the server";

    SealArray both;
    EXPECT_EQ(0, both.Options("{\"sealsvr\":\"" + url + "\",\"ReadSealMode\":\"local\"}")) << "modes are case-sensitive";
    // An unknown mode is treated like none: both sources are read, 4 from the server plus 5 files
    // from the key.
    EXPECT_EQ(9, both.ReadSeal(kCsp, cert));
    EXPECT_EQ(9, both.ReadSeal(kCsp, cert)) << "the same count twice";
    const std::vector<SealSeen> seals = both.All();
    ASSERT_EQ(9u, seals.size());
    EXPECT_EQ("Seal One!", seals[0].name) << "the server's seals come first";
    // The server's seals take indexes 0 to 3, so its last one stands here and the key's files
    // start at 4.
    EXPECT_EQ("gif", seals[3].name);
    const SealSeen* b64 = Named(seals, "b64seal");
    ASSERT_NE(nullptr, b64);
    EXPECT_EQ(sealDer_, OsslUnb64(b64->entity)) << "the key's seals keep their entity";

    // A failing server counts as no seals ahead of the key's.
    server.Reply("");
    // Here the server's failure code must not reach the result or be added to it; the five files
    // alone are counted.
    EXPECT_EQ(5, both.ReadSeal(kCsp, cert));
    EXPECT_NE(nullptr, Named(both.All(), "b64seal"));
    // In the Web mode its failure is the result.
    EXPECT_EQ(kNoReply, web.ReadSeal(kCsp, cert));
    EXPECT_EQ(kNoReply, web.Count());
}

TEST_F(SealArrayTest, OptionsAndTheServerUrl) {
    SealFiles();
    SealServer server;
    server.Reply(ServerSeals(OsslB64(sealDer_)));
    const std::string cert = B64(a1_.signDer);
    SealArray array;
    EXPECT_EQ(0, array.Options("{\"sealsvr\":\"" + server.Url() + "\",\"ReadSealMode\":\"Web\"}"));
    // Text that is not JSON changes nothing.
    EXPECT_EQ(1, array.Options("{\"sealsvr\":\"http://127.0.0.1:1/\",\"ReadSealMode\":\"Local\"", S_FALSE));
    // Four seals prove that neither member of the broken text was taken: Local mode would give 5,
    // and the other URL would give no reply.
    EXPECT_EQ(4, array.ReadSeal(kCsp, cert));
    // Members of another type and missing members leave the options as they are.
    EXPECT_EQ(0, array.Options("{\"sealsvr\":5,\"ReadSealMode\":null}"));
    EXPECT_EQ(4, array.ReadSeal(kCsp, cert));

    // ReadWebSeal with an empty URL reads nothing and removes the server for later reads.
    LONG v = -99;
    EXPECT_EQ(array->ReadWebSeal(Arg(kCsp), Arg(cert), Arg(""), &v), S_FALSE);
    // The mode is still Web, yet with no server left the key's five files are read.
    EXPECT_EQ(5, array.ReadSeal(kCsp, cert)) << "only the key's files";
    EXPECT_EQ(array->ReadSeal(nullptr, Arg(cert), &v), S_OK);
    EXPECT_EQ(keyctl::kMissingArgument, v);
    // A null URL is a missing argument with S_OK, unlike the empty one above, which gives S_FALSE
    // and clears the server.
    EXPECT_EQ(array->ReadWebSeal(Arg(kCsp), Arg(cert), nullptr, &v), S_OK);
    EXPECT_EQ(keyctl::kMissingArgument, v);
}

TEST_F(SealArrayTest, RegisteredObjectsByNameFromAScript) {
    SealFiles();
    // Both objects are made from their class IDs and used through IDispatch alone, so this also
    // covers registration, member names and the passing of variants.
    IDispatch* array = Create<IDispatch>(keyctl::CLSID_CSealArray, IID_IDispatch);
    IDispatch* seal = Create<IDispatch>(keyctl::CLSID_CSeal, IID_IDispatch);
    ASSERT_TRUE(array != nullptr && seal != nullptr);
    const std::u16string cert = U16(B64(a1_.signDer)), csp = U16(kCsp);
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(Call(array, IdOf(array, u"ReadSeal"), DISPATCH_METHOD, {Text(csp.c_str()), Text(cert.c_str())}, &out), S_OK);
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(out.lVal, 5);
    VARIANT sealArg;
    VariantInit(&sealArg);
    sealArg.vt = VT_DISPATCH;
    sealArg.pdispVal = seal;
    // The variant holds a reference of its own, given up when it is cleared; the one in seal is
    // released at the end of the test.
    seal->AddRef();
    // Index 1 is b64seal, since the files are listed by name and apng comes first.
    ASSERT_EQ(Call(array, IdOf(array, u"GetSeal"), DISPATCH_METHOD, {Long(1), sealArg}, &out), S_OK);
    VariantClear(&out);
    // Name, picture and entity of the same seal.
    ASSERT_EQ(Call(seal, IdOf(seal, u"GetName"), DISPATCH_METHOD, {}, &out), S_OK);
    EXPECT_EQ("b64seal", Utf8(out.bstrVal));
    // The text has been converted by now, and the BSTR must be freed before out receives the next
    // result.
    VariantClear(&out);
    ASSERT_EQ(Call(seal, IdOf(seal, u"GetPicTest"), DISPATCH_PROPERTYGET, {}, &out), S_OK);
    EXPECT_EQ(OsslB64(kPng), Utf8(out.bstrVal));
    VariantClear(&out);
    ASSERT_EQ(Call(seal, IdOf(seal, u"GetSealEntity"), DISPATCH_METHOD, {}, &out), S_OK);
    EXPECT_EQ(sealDer_, OsslUnb64(Utf8(out.bstrVal)));
    VariantClear(&out);
    seal->Release();
    array->Release();
}

TEST_F(SealArrayTest, BothSourcesWithTheOutsideLibraryAsTheLocalOne) {
    SealServer server;
    server.Reply(ServerSeals(OsslB64(sealDer_)));
    const std::string rsa = B64(vort::test::TestPki::Get().sign.der);
    const std::string csp = "Vendor RSA CSP v1.0";
    WriteLibrarySeals(csp, {{"first", "TEXT-1"}, {"second", "TEXT-2"}}, "unit");
    SealArray array;
    // No ReadSealMode is set, so both sources are read: four seals from the server and two from
    // the library make 6.
    EXPECT_EQ(0, array.Options("{\"sealsvr\":\"" + server.Url() + "\"}"));
    ASSERT_EQ(6, array.ReadSeal(csp, rsa));
    EXPECT_EQ("XSMR", array.Provider());
    // The library is given a unit above, so the empty text comes from mixing the sources and not
    // from missing data.
    EXPECT_EQ("", array.UserName()) << "the unit is given only when the library alone was read";
    const std::vector<SealSeen> seals = array.All();
    ASSERT_EQ(6u, seals.size());
    EXPECT_EQ("gif", seals[3].name);
    // Library seals keep their own order behind the server's, and their pictures must move along
    // with the names to indexes 4 and 5.
    EXPECT_EQ("first", seals[4].name) << "after the server's seals come the library's";
    EXPECT_EQ("TEXT-1", seals[4].picture);
    EXPECT_EQ("second", seals[5].name);
    EXPECT_EQ("TEXT-2", seals[5].picture);
}

}  // namespace
