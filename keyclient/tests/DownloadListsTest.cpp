// The key-driver and web-control list downloads against a loopback update server that signs its
// lists as the publisher: the setup program and the control package land under the chain's
// temporary names with their signatures, the single-entry copy lists read back, the codes the
// threads broadcast, the refusals of bad lists, entries and files, and the download test.
#include "keyclient/DownloadLists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "keyclient/tests/EnvTestUtil.h"
#include "update/common/UpdaterVort.h"

namespace {

namespace fs = std::filesystem;
using keyclient_test::ListEntry;
using keyclient_test::Md5Hex;

// The fixture starts with a key plugged in whose driver is not installed, and with lists whose
// base address is the server's /files/. An entry therefore maps to two places: PATH "Driver\" with
// NAME "vortsetup.exe" is fetched from /files/Driver/vortsetup.exe and stored as
// Update/vort/Driver_vortsetup.exe.tmp, the separator turned into an underscore.
class DownloadTest : public keyclient_test::EnvTest {
protected:
    void SetUp() override {
        // The base class goes first, since the key's record and the address below are built on its
        // installation and its server.
        EnvTest::SetUp();
        Key(true, false);
        base_ = server_->Url("/files/");
    }
    // A fresh flag for every call, so no download sees the state of the one before. For the driver
    // list the flag picks the success code: false gives WM_UPDATER_VORT_DRIVER_MISSING, true gives
    // WM_UPDATER_VORT_PROMPT_OVERWRITE.
    keyclient::DownloadContext Context(bool oldDriver = false) {
        return {std::make_shared<std::atomic<bool>>(oldDriver), app_.string()};
    }
    // Replaces the served list as a whole; an empty base stands for the server's own /files/.
    // Tests that need a foreign signature on the list must write it after this call, because it is
    // made over the bytes put here.
    void DriverList(const std::string& entries, const std::string& base = std::string()) {
        PutSite("Driver/keyclientDriver.xml", "<Files base=\"" + (base.empty() ? base_ : base) + "\">" + entries + "</Files>");
    }
    void ControlList(const std::string& entries) {
        PutSite("ActiveX/keyclientActiveX.xml", "<Files base=\"" + base_ + "\">" + entries + "</Files>");
    }
    // Every file of the installation outside "Update" (relative path -> size), logs aside.
    std::map<std::string, uintmax_t> OutsideUpdate() const {
        std::map<std::string, uintmax_t> out;
        for (const auto& e : fs::recursive_directory_iterator(app_)) {
            const std::string rel = fs::relative(e.path(), app_).string();
            // rfind with position 0 is a starts-with test: "Update/vort/x.tmp" is left out, while
            // "files/Update" would stay in the map.
            if (!e.is_regular_file() || rel.rfind("Update", 0) == 0 || rel.rfind("Log", 0) == 0) continue;
            out[rel] = e.file_size();
        }
        return out;
    }
    // The count runs over the whole test and is not reset between downloads, so callers either add
    // up (3, then 6) or subtract a count taken before.
    int Requests(const std::string& path) const { return static_cast<int>(server_->RequestsFor(path).size()); }

    std::string base_;
    const std::string setup_ = "the driver's setup program";
};

TEST_F(DownloadTest, DriverListDownloadsTheSetupProgramWithItsSignature) {
    PutSigned("files/Driver/vortsetup.exe", setup_);
    // The foreign entry stands first, so a search that simply took the first entry would fetch
    // other.exe and be caught by the request count below.
    DriverList(ListEntry("other.exe", "", Md5Hex("x"), "3") + ListEntry("vortsetup.exe", "Driver\\", Md5Hex(setup_), "3"));
    EXPECT_EQ(WM_UPDATER_VORT_DRIVER_MISSING, keyclient::driverListDownload(Context(false)));
    EXPECT_EQ(setup_, vort::test::ReadFileBytes(app_ / "Update/vort/Driver_vortsetup.exe.tmp")) << "the chain's temporary name";
    EXPECT_EQ(vort::test::ReadFileBytes(site_ / "files/Driver/vortsetup.exe.p7s"),
              vort::test::ReadFileBytes(app_ / "Update/vort/Driver_vortsetup.exe.tmp.p7s"));
    EXPECT_EQ(0, Requests("/files/other.exe")) << "only the key's entry";
    const auto copy = vort::update::ReadServerList("update/vortdriver.xml");
    ASSERT_TRUE(copy.ok);
    ASSERT_EQ(1u, copy.entries.size());
    EXPECT_EQ("vortsetup.exe", copy.entries[0].NAME);
    EXPECT_EQ("Driver\\", copy.entries[0].PATH);
    EXPECT_EQ(Md5Hex(setup_), copy.entries[0].HASH);
    EXPECT_EQ("3", copy.entries[0].ACTION);
    const std::string text = vort::test::ReadFileBytes(app_ / "Update/vortdriver.xml");
    EXPECT_EQ(0u, text.rfind("<Files><File><NAME>vortsetup.exe</NAME>\r\n", 0)) << "single-entry form in text mode";
    // The tail is 23 bytes long: 13 for "</REG></File>", 2 for the line end and 8 for "</Files>".
    // Nothing may follow the closing tag, not even a line end.
    EXPECT_EQ("</REG></File>\r\n</Files>", text.substr(text.size() - 23));
    // The copier checks the entry against the signed list kept beside the copy list.
    const vort::update::Publisher publisher;
    const auto kept = vort::update::ReadSignedList(vort::update::SignedListOf("update/vortdriver.xml"), publisher);
    ASSERT_TRUE(kept.ok()) << kept.Reason();
    // A list without the entry yields no hash; the empty text then makes the comparison fail
    // instead of reading an empty optional.
    EXPECT_EQ(Md5Hex(setup_), kept.HashOf(copy.entries[0]).value_or(""));
    EXPECT_EQ(WM_UPDATER_VORT_PROMPT_OVERWRITE, keyclient::driverListDownload(Context(true))) << "old-driver flag set";
}

TEST_F(DownloadTest, DriverListEntriesByName) {
    PutSigned("files/a/vortsetup.exe", "first");
    PutSigned("files/b/vortsetup.exe", "second");
    // Both entries carry the same NAME but differ in PATH and HASH, so the copy list shows which
    // of the two was taken.
    DriverList(ListEntry("vortsetup.exe", "a/", Md5Hex("first"), "3") + ListEntry("vortsetup.exe", "b/", Md5Hex("second"), "3"));
    EXPECT_EQ(WM_UPDATER_VORT_DRIVER_MISSING, keyclient::driverListDownload(Context()));
    const auto copy = vort::update::ReadServerList("update/vortdriver.xml");
    ASSERT_EQ(1u, copy.entries.size());
    EXPECT_EQ("b/", copy.entries[0].PATH) << "the later entry";
    EXPECT_EQ(Md5Hex("second"), copy.entries[0].HASH);

    // The first NAME differs from the key's setup name only in the case of two letters, and that
    // is already no match. The copy list of the download before still exists at this point, so the
    // failure also has to clear it away.
    DriverList(ListEntry("VortSetup.exe", "", Md5Hex(setup_), "3") + ListEntry("other.exe", "", Md5Hex(setup_), "3"));
    EXPECT_EQ(WM_UPDATER_VORT_FAIL, keyclient::driverListDownload(Context())) << "no NAME equal byte for byte";
    EXPECT_FALSE(fs::exists(app_ / "Update/vortdriver.xml")) << "no copy list is left";
    EXPECT_FALSE(fs::exists(app_ / "Update/vortdriver.xml.signed"));

    // From here on the served list no longer matters: without a key there is no setup name to look
    // for, and without a device list no key can be found.
    Key(false, false);
    EXPECT_EQ(WM_UPDATER_VORT_FAIL, keyclient::driverListDownload(Context())) << "no key";
    WriteDevices("!unavailable\n");
    EXPECT_EQ(WM_UPDATER_VORT_FAIL, keyclient::driverListDownload(Context())) << "no device list";
}

TEST_F(DownloadTest, AFileThatDiffersIsTriedThreeTimes) {
    PutSigned("files/vortsetup.exe", setup_);
    // The file's signature is good and only the list's HASH disagrees, so the refusal rests on the
    // hash comparison alone.
    DriverList(ListEntry("vortsetup.exe", "", Md5Hex("another program"), "3"));
    EXPECT_EQ(WM_UPDATER_VORT_FAIL, keyclient::driverListDownload(Context()));
    EXPECT_EQ(3, Requests("/files/vortsetup.exe"));
    EXPECT_FALSE(fs::exists(app_ / "Update/vort/vortsetup.exe.tmp")) << "a refused download is not kept";
    EXPECT_FALSE(fs::exists(app_ / "Update/vortdriver.xml"));
    // A file that fails twice and then comes is taken.
    DriverList(ListEntry("vortsetup.exe", "", Md5Hex(setup_), "3"));
    // One reply for each attempt: the first two fail and the third brings the file. With the three
    // requests from above the total becomes 6; a success on the second attempt would give 5, a
    // fourth attempt 7.
    server_->Script("/files/vortsetup.exe", {500, 404, 200});
    EXPECT_EQ(WM_UPDATER_VORT_DRIVER_MISSING, keyclient::driverListDownload(Context()));
    EXPECT_EQ(6, Requests("/files/vortsetup.exe"));
}

TEST_F(DownloadTest, BadInputEndsInFailureAndWritesNothingOutside) {
    PutSigned("files/vortsetup.exe", setup_);
    const std::string good = Md5Hex(setup_);
    struct Case {
        // Prepares the server for one case. The site is not reset in between, so what one case
        // leaves behind is still served to the next unless that one writes it again.
        std::function<void()> serve;
        const char* why;
    };
    // The HASH that is not hex keeps its 32 characters, as "NOT-HEX-" replaces exactly the first
    // 8, so its length cannot be the reason for the refusal. The three cases with signatures put a
    // good list up first, which leaves the signature as the sole difference.
    const std::vector<Case> cases = {
        {[&] { PutSite("Driver/keyclientDriver.xml", "this is not xml <"); }, "a list that is not XML"},
        {[&] { DriverList(""); }, "a list without entries"},
        {[&] { DriverList(ListEntry("vortsetup.exe", "../../outside/", good, "3")); }, "PATH leaves the folder"},
        {[&] { DriverList(ListEntry("vortsetup.exe", "", "NOT-HEX-" + good.substr(8), "3")); }, "HASH not hex"},
        {[&] { DriverList(ListEntry("vortsetup.exe", "", good, "3")); PutSite("files/vortsetup.exe.p7s", vort::test::ReadFileBytes(site_ / "files/vortsetup.exe.p7s").substr(0, 100)); },
         "a truncated signature"},
        {[&] {
             // The signature is well formed and covers the right bytes; only its signer is not the
             // publisher.
             DriverList(ListEntry("vortsetup.exe", "", good, "3"));
             PutSite("files/vortsetup.exe.p7s", keyclient_test::SignAs(setup_, vort::test::TestPki::Get().enc));
         },
         "a file signed by someone else"},
        {[&] {
             DriverList(ListEntry("vortsetup.exe", "", good, "3"));
             // The two cases before left a broken and a foreign signature beside the setup
             // program. Signing it again makes the list's signer the only thing wrong here.
             PutSigned("files/vortsetup.exe", setup_);
             PutSite("Driver/keyclientDriver.xml.p7s",
                     keyclient_test::SignAs(vort::test::ReadFileBytes(site_ / "Driver/keyclientDriver.xml"), vort::test::TestPki::Get().enc));
         },
         "a list signed by someone else"},
        {[&] { server_->Script("/Driver/keyclientDriver.xml", {404}); }, "no list"},
    };
    // Taken once before the first case, so a file that any case leaves outside "Update" also shows
    // up in the comparisons after it.
    const auto before = OutsideUpdate();
    for (const Case& c : cases) {
        c.serve();
        EXPECT_EQ(WM_UPDATER_VORT_FAIL, keyclient::driverListDownload(Context())) << c.why;
        EXPECT_FALSE(fs::exists(app_ / "Update/vortdriver.xml")) << c.why;
        EXPECT_FALSE(fs::exists(app_ / "Update/vortdriver.xml.signed")) << c.why;
        EXPECT_EQ(before, OutsideUpdate()) << c.why;
        // The map covers the installation folder only, so the folder named by the PATH with "../"
        // is looked for on its own.
        EXPECT_FALSE(fs::exists(root() / "outside")) << c.why;
    }
}

// The setup program may bring no more than its listed SIZE, or without one the client's setting
// (MaxDownloadBytes of [UPDATE] in data/keyclient.ini), which also bounds the signatures; a SIZE
// that is no number fetches nothing.
TEST_F(DownloadTest, TheSetupProgramIsBoundedByItsSizeOrTheSetting) {
    // Larger than the signatures, which the setting bounds too.
    const std::string setup(64 << 10, 's');
    PutSigned("files/vortsetup.exe", setup);
    // The file has 65536 bytes, so the two limits are "65536", which just admits it, and "65535",
    // which is one byte short.
    const std::string n = std::to_string(setup.size()), under = std::to_string(setup.size() - 1);
    auto sized = [&](const std::string& size) {
        std::string entry = ListEntry("vortsetup.exe", "", Md5Hex(setup), "3");
        // "</File>" has 7 characters, so the SIZE element lands directly before the closing tag.
        // This relies on ListEntry ending its text with exactly that tag.
        if (!size.empty()) entry.insert(entry.size() - 7, "<SIZE>" + size + "</SIZE>");
        return entry;
    };
    // The number of requests tells where a case ended: 1 means the first attempt was taken, 3 that
    // each attempt broke the limit, and 0 that the entry was refused before any request. The last
    // case has both limits and shows that a SIZE of 65536 wins over a setting of 65535.
    struct Case {
        std::string size, setting;
        WPARAM code;
        int requests;
        const char* why;
    } cases[] = {
        {n, "", WM_UPDATER_VORT_DRIVER_MISSING, 1, "SIZE of the file"},
        {under, "", WM_UPDATER_VORT_FAIL, 3, "SIZE one byte under the file"},
        {"1e3", "", WM_UPDATER_VORT_FAIL, 0, "SIZE that is no number"},
        {"", n, WM_UPDATER_VORT_DRIVER_MISSING, 1, "no SIZE, the setting at the file's length"},
        {"", under, WM_UPDATER_VORT_FAIL, 3, "no SIZE, the setting one byte under"},
        {n, under, WM_UPDATER_VORT_DRIVER_MISSING, 1, "SIZE before the setting"},
    };
    for (const Case& c : cases) {
        // Without the file the client falls back to its own limit, and the setting of the case
        // before cannot leak into this one.
        if (c.setting.empty()) {
            fs::remove(app_ / "data/keyclient.ini");
        } else {
            vort::test::WriteFileBytes(app_ / "data/keyclient.ini", "[UPDATE]\r\nMaxDownloadBytes=" + c.setting + "\r\n");
        }
        const int before = Requests("/files/vortsetup.exe");
        DriverList(sized(c.size));
        EXPECT_EQ(c.code, keyclient::driverListDownload(Context())) << c.why;
        EXPECT_EQ(c.requests, Requests("/files/vortsetup.exe") - before) << c.why;
        // Two of the failing cases follow a success that left its temporary file, so a failed
        // download must also remove the file of an earlier one.
        if (c.code == WM_UPDATER_VORT_FAIL) {
            EXPECT_FALSE(fs::exists(app_ / "Update/vort/vortsetup.exe.tmp")) << c.why;
        }
    }
    fs::remove(app_ / "data/keyclient.ini");
}

// An entry whose file is the publisher's certificate (here by a link in the installation) is not
// fetched at all: the certificate that checks every download is never replaced by one.
TEST_F(DownloadTest, AnEntryNamingThePublisherCertificateIsNotFetched) {
    PutSigned("files/Driver/vortsetup.exe", setup_);
    // Kept for a comparison byte by byte at the end, since a check for mere existence would miss a
    // certificate that was overwritten through the link.
    const std::string publisher = vort::test::ReadFileBytes(app_ / "data/publisher.cer");
    fs::create_directories(app_ / "Driver");
    // The entry's PATH and NAME look harmless by themselves; only when the link is followed does
    // the target turn out to be data/publisher.cer. A comparison of names alone would not notice
    // it.
    fs::create_symlink(app_ / "data/publisher.cer", app_ / "Driver/vortsetup.exe");
    DriverList(ListEntry("vortsetup.exe", "Driver\\", Md5Hex(setup_), "3"));
    EXPECT_EQ(WM_UPDATER_VORT_FAIL, keyclient::driverListDownload(Context()));
    EXPECT_EQ(0, Requests("/files/Driver/vortsetup.exe")) << "refused before any download";
    EXPECT_FALSE(fs::exists(app_ / "Update/vort/Driver_vortsetup.exe.tmp"));
    EXPECT_FALSE(fs::exists(app_ / "Update/vortdriver.xml"));
    EXPECT_EQ(publisher, vort::test::ReadFileBytes(app_ / "data/publisher.cer"));
    // The same entry without the link is fetched.
    fs::remove(app_ / "Driver/vortsetup.exe");
    // Removing the link leaves its target in place, so the certificate is there to check this
    // download. The single request proves that the link was the reason for the refusal before.
    EXPECT_EQ(WM_UPDATER_VORT_DRIVER_MISSING, keyclient::driverListDownload(Context()));
    EXPECT_EQ(1, Requests("/files/Driver/vortsetup.exe"));
}

TEST_F(DownloadTest, ControlListFindsTheSetupProgramByItsText) {
    const std::string package = "the web-control package";
    PutSigned("files/activex/setup.exe", package);
    ControlList(ListEntry("readme.txt", "", Md5Hex("r"), "1") + ListEntry("setup.exe", "activex/", Md5Hex(package), "3"));
    // The old-driver flag is false here and the code is still the prompt to overwrite, unlike the
    // driver list's answer for the same flag.
    EXPECT_EQ(WM_UPDATER_VORT_PROMPT_OVERWRITE, keyclient::controlListDownload(Context()));
    EXPECT_EQ(package, vort::test::ReadFileBytes(app_ / "Update/vort/activex_setup.exe.tmp"));
    EXPECT_TRUE(fs::exists(app_ / "Update/vort/activex_setup.exe.tmp.p7s"));
    const auto copy = vort::update::ReadServerList("update/vortactivex.xml");
    ASSERT_EQ(1u, copy.entries.size());
    EXPECT_EQ("setup.exe", copy.entries[0].NAME);
    EXPECT_EQ("activex/", copy.entries[0].PATH);
    EXPECT_EQ(0, Requests("/files/readme.txt"));

    ControlList(ListEntry("setup.msi", "", Md5Hex(package), "3"));
    EXPECT_EQ(WM_UPDATER_VORT_FAIL, keyclient::controlListDownload(Context())) << "no \"setup.exe\"";
    EXPECT_FALSE(fs::exists(app_ / "Update/vortactivex.xml"));
    // The words "setup.exe" are in the list, but directly under the root and not within an entry,
    // so there is neither a PATH nor a HASH to download by.
    PutSite("ActiveX/keyclientActiveX.xml", "<Files base=\"" + base_ + "\">setup.exe</Files>");
    EXPECT_EQ(WM_UPDATER_VORT_FAIL, keyclient::controlListDownload(Context())) << "the text is the root's own";
}

// The threads report only by the broadcast, and read the old-driver flag of the widget.
TEST_F(DownloadTest, ThreadsBroadcastTheirCodes) {
    PutSigned("files/vortsetup.exe", setup_);
    DriverList(ListEntry("vortsetup.exe", "", Md5Hex(setup_), "3"));
    // The listener has to exist before the thread functions run, or their broadcast would be gone
    // before anyone listens.
    vort::BroadcastListener ear;
    ASSERT_TRUE(ear.ok());
    const UINT message = vort::update::UpdaterMessage();
    // Passes over broadcasts with other message numbers. When nothing arrives in time it returns
    // the pair 0 and 0, which equals neither expected pair, so silence fails the test.
    auto heard = [&] {
        vort::BroadcastMessage m{};
        while (ear.Receive(m, 20000))
            if (m.message == message) return std::make_pair(m.wParam, m.lParam);
        return std::make_pair(WPARAM(0), LPARAM(0));
    };
    EnvIns env({}, nullptr, app_.string());
    // The thread functions are called directly on the test's own thread with the widget as their
    // argument, so each has finished its work when the broadcast is read.
    keyclient::driverListThread(&env);
    EXPECT_EQ(std::make_pair(WPARAM(WM_UPDATER_VORT_DRIVER_MISSING), LPARAM(1)), heard());
    keyclient::controlListThread(&env);
    EXPECT_EQ(std::make_pair(WPARAM(WM_UPDATER_VORT_FAIL), LPARAM(1)), heard()) << "no control list on the server";
}

TEST_F(DownloadTest, DownloadTestOfTheSetupProgram) {
    const std::string good = Md5Hex(setup_);
    struct Case {
        std::string entries;
        std::string temp;  // bytes of Update/vort/vortsetup.exe.tmp; empty: none
        // Has an effect only together with a temporary file: in the first case it is true, but
        // with no bytes to sign no signature is written.
        bool signature;
        bool current;
        const char* why;
    };
    // Entries of the same name are tried in turn until one HASH fits: with "old" first and the
    // right hash second the download counts as current, with "old" alone it does not.
    const std::vector<Case> cases = {
        {ListEntry("vortsetup.exe", "", good, "3"), "", true, false, "file missing"},
        {ListEntry("vortsetup.exe", "", good, "3"), setup_, true, true, "MD5 equal to HASH"},
        {ListEntry("vortsetup.exe", "", good, "3"), setup_, false, false, "without its signature the copier refuses it"},
        {ListEntry("vortsetup.exe", "", Md5Hex("old"), "3") + ListEntry("vortsetup.exe", "", good, "3"), setup_, true, true,
         "differing: the next entry decides"},
        {ListEntry("vortsetup.exe", "", Md5Hex("old"), "3"), setup_, true, false, "differing, no further entry"},
        {ListEntry("other.exe", "", good, "3"), setup_, true, false, "no entry"},
    };
    for (const Case& c : cases) {
        DriverList(c.entries);
        // Both files go before each case, because a signature left over from an earlier one would
        // turn the case without a signature into a success.
        fs::remove(app_ / "Update/vort/vortsetup.exe.tmp");
        fs::remove(app_ / "Update/vort/vortsetup.exe.tmp.p7s");
        if (!c.temp.empty()) {
            vort::test::WriteFileBytes(app_ / "Update/vort/vortsetup.exe.tmp", c.temp);
            if (c.signature)
                vort::test::WriteFileBytes(app_ / "Update/vort/vortsetup.exe.tmp.p7s",
                                           keyclient_test::SignAs(c.temp, keyclient_test::PublisherEntity()));
        }
        std::string name, setupName;
        EXPECT_EQ(c.current, keyclient::isDriverDownloadCurrent(name, setupName)) << c.why;
        // The key's name and its setup program are filled in whatever the answer is, so a caller
        // can use them after a false as well.
        EXPECT_EQ("KeyA", name) << c.why;
        EXPECT_EQ("vortsetup.exe", setupName) << c.why;
    }
    WriteDevices("!unavailable\n");
    std::string name, setupName;
    EXPECT_FALSE(keyclient::isDriverDownloadCurrent(name, setupName)) << "device list unreadable";
    EXPECT_TRUE(fs::exists(app_ / "Update/vort/vortsetup.exe.tmp")) << "the test changes nothing";
    // The widget keeps what it found.
    WriteDevices("USB\\VID_096E&PID_0702\n");
    // The widget's own method passes its members as the two outputs, and a later repair depends on
    // what they hold.
    EnvIns env({}, nullptr, app_.string());
    env.isDriverDownloadCurrent();
    EXPECT_EQ("KeyA", env.keyName());
    EXPECT_EQ("vortsetup.exe", env.keySetupName());
}

}  // namespace
