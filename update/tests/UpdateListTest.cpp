/*
 * Checks the rules of the update lists: a server list is read into entries, the entries are
 * written as the copy list and read back, and from an entry come its temporary file name, its URL,
 * and the decisions whether it is refused, names the publisher certificate or needs its own
 * signature. Tests that touch files use the fixture, which makes a folder under the test root the
 * working folder, because the paths are relative.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "update/common/UpdateList.h"

namespace {

using vort::update::UpdateFileItem;
namespace fs = std::filesystem;

class UpdateListTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        fs::create_directories(root() / "inst");
        fs::current_path(root() / "inst");
    }
    void TearDown() override { fs::current_path(old_); }
    fs::path old_;
};

UpdateFileItem Item(std::string path, std::string name, std::string urlpath = "") {
    UpdateFileItem i;
    i.PATH = std::move(path);
    i.NAME = std::move(name);
    i.URLPATH = std::move(urlpath);
    return i;
}

// PATH is flattened into the file name: a separator inside it becomes an underscore and one
// underscore joins it to NAME, so 'a\b' and 'a.dll' give 'a_b_a.dll.tmp'. A closing separator adds
// no second underscore.
TEST(UpdateListNames, TemporaryFileNames) {
    struct {
        const char* path;
        const char* out;
        const char* why;
    } cases[] = {
        {"", "./Update/vort/a.dll.tmp", "empty PATH: no underscore"},
        {"Driver", "./Update/vort/Driver_a.dll.tmp", "no closing separator"},
        {"Driver/", "./Update/vort/Driver_a.dll.tmp", "slash"},
        {"Driver\\", "./Update/vort/Driver_a.dll.tmp", "backslash"},
        {"a\\b", "./Update/vort/a_b_a.dll.tmp", "nested"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vort::update::TemporaryFileName("./Update/vort", Item(c.path, "a.dll")), c.out) << c.why;
}

// Backslashes of PATH turn into slashes and exactly one slash stands before NAME. A URLPATH
// replaces PATH as a whole, so 'Driver' does not appear in the last URL.
TEST(UpdateListNames, FileUrls) {
    struct {
        const char* path;
        const char* urlpath;
        const char* out;
        const char* why;
    } cases[] = {
        {"Driver\\Sub", "", "http://h/k/Driver/Sub/a.dll", "derived from PATH"},
        {"Driver/", "", "http://h/k/Driver/a.dll", "closing slash kept once"},
        {"", "", "http://h/k/a.dll", "empty PATH"},
        {"Driver\\", "dl/", "http://h/k/dl/a.dll", "URLPATH wins"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vort::update::FileUrl("http://h/k/", Item(c.path, "a.dll", c.urlpath)), c.out) << c.why;
}

// An entry is refused when '..' is a whole component of PATH or NAME, wherever it stands and with
// either separator; dots within a longer name pass. Absolute paths, drive prefixes and an empty
// NAME are refused too.
TEST(UpdateListNames, RefusedPaths) {
    struct {
        const char* path;
        const char* name;
        bool ok;
        const char* why;
    } cases[] = {
        {"Driver\\", "a.dll", true, "ordinary"},
        {"", "a.dll", true, "working folder"},
        {"../", "x", false, "parent folder"},
        {"/etc/", "x", false, "absolute"},
        {"C:\\", "x", false, "drive prefix"},
        {"a/../../", "b", false, "climbs out in the middle"},
        {"", "..\\x", false, "NAME climbs out"},
        {"a/..", "x", false, "'..' as the last component of PATH"},
        {"a\\..", "x", false, "'..' last, backslash"},
        {"", "..", false, "NAME '..'"},
        {"a/", "..", false, "NAME '..' below a folder"},
        {"a..b/", "..x", true, "dots inside a name"},
        {"", "", false, "no NAME"},
    };
    for (const auto& c : cases) EXPECT_EQ(vort::update::IsAcceptableEntry(Item(c.path, c.name)), c.ok) << c.why;
    // With an empty PATH the length limit falls between 259 and 260 characters of NAME, in line
    // with MAX_PATH, which counts the closing null.
    UpdateFileItem longer = Item("", std::string(260, 'a'));
    EXPECT_FALSE(vort::update::IsAcceptableEntry(longer));
    longer.NAME.resize(259);
    EXPECT_TRUE(vort::update::IsAcceptableEntry(longer));
}

TEST_F(UpdateListTest, ReadsEntriesAndWritesTheCopyListByteExact) {
    vort::test::WriteFileBytes("list.xml",
                               "<?xml version=\"1.0\" encoding=\"GBK\"?>\n"
                               "<Files id=\"vort\" base=\"http://h/\" count=\"2\">"
                               "<File><NAME>a&amp;b&lt;c.dll</NAME><PATH>Driver\\</PATH><HASH>00ff</HASH>"
                               "<ACTION>3</ACTION><REG>1</REG><TYPE>2</TYPE></File>"
                               "<Other><NAME>\xd6\xd0.txt</NAME><PATH/></Other></Files>");
    auto list = vort::update::ReadServerList("LIST.xml");  // found without regard to case
    ASSERT_TRUE(list.ok);
    EXPECT_EQ(list.Attribute("id"), "vort");
    EXPECT_EQ(list.Attribute("base"), "http://h/");
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[0].NAME, "a&b<c.dll");
    EXPECT_EQ(list.entries[0].PATH, "Driver\\");
    EXPECT_EQ(list.entries[0].REG, "1");
    EXPECT_EQ(list.entries[0].TYPE, "2");
    EXPECT_EQ(list.entries[1].NAME, "\xd6\xd0.txt");  // GBK bytes unchanged
    EXPECT_EQ(list.entries[1].PATH, "");

    // The bytes are fixed, including the CR LF between fields. REG comes out empty although the
    // first entry was read with REG 1, and TYPE is not written; URLPATH, HASH and ACTION are
    // written even when empty.
    ASSERT_TRUE(vort::update::WriteCopyList("copy.xml", list.entries));
    EXPECT_EQ(vort::test::ReadFileBytes("copy.xml"),
              "<Files>\r\n"
              "<File><NAME>a&amp;b&lt;c.dll</NAME>\r\n<PATH>Driver\\</PATH>\r\n<URLPATH></URLPATH>\r\n"
              "<HASH>00ff</HASH>\r\n<ACTION>3</ACTION>\r\n<REG></REG></File>"
              "<File><NAME>\xd6\xd0.txt</NAME>\r\n<PATH></PATH>\r\n<URLPATH></URLPATH>\r\n"
              "<HASH></HASH>\r\n<ACTION></ACTION>\r\n<REG></REG></File>"
              "\r\n</Files>");
    // The copy list reads back to the same entries.
    auto again = vort::update::ReadServerList("copy.xml");
    ASSERT_TRUE(again.ok);
    ASSERT_EQ(again.entries.size(), 2u);
    EXPECT_EQ(again.entries[0].NAME, "a&b<c.dll");

    // An empty list still gives a file that reads back as ok, so "no entries" and "no readable
    // list" remain two different results.
    ASSERT_TRUE(vort::update::WriteCopyList("empty.xml", {}));
    EXPECT_EQ(vort::test::ReadFileBytes("empty.xml"), "<Files>\r\n\r\n</Files>");
    EXPECT_TRUE(vort::update::ReadServerList("empty.xml").ok);
}

// The copy list keeps every value exactly: what the downloader writes, the copier reads.
TEST_F(UpdateListTest, CopyListValuesReadBackByteForByte) {
    // XML readers normalise CR LF to LF and many trim blanks, so these values would show such a
    // change. Trimming the tab of the first case, for example, would leave a path ending in '..',
    // which is another value for IsAcceptableEntry.
    struct {
        std::string value;
        const char* why;
    } cases[] = {
        {"x/..\t", "a tab after '..'"},
        {"\ta", "leading tab"},
        {" a", "leading blank"},
        {"a ", "trailing blank"},
        {"a  b", "repeated blanks"},
        {"a b", "one blank inside"},
        {"a\r\nb", "CR LF inside"},
        {"a\nb\n", "LF inside and trailing"},
        {"\r", "CR alone"},
        {" ", "one blank alone"},
        {" \t\r\n ", "blanks of every kind alone"},
        {"&<>\"'", "markup characters"},
        {"\xd6\xd0 \xce\xc4", "GBK bytes with a blank"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        UpdateFileItem item;
        item.NAME = c.value;
        item.PATH = c.value;
        item.URLPATH = c.value;
        item.HASH = c.value;
        item.ACTION = c.value;
        // The plain second entry shows that the reader is still in step after the odd values
        // before it.
        ASSERT_TRUE(vort::update::WriteCopyList("copy.xml", {item, Item("p", "n")}));
        auto back = vort::update::ReadServerList("copy.xml");
        ASSERT_TRUE(back.ok);
        ASSERT_EQ(back.entries.size(), 2u);
        EXPECT_EQ(back.entries[0].NAME, c.value);
        EXPECT_EQ(back.entries[0].PATH, c.value);
        EXPECT_EQ(back.entries[0].URLPATH, c.value);
        EXPECT_EQ(back.entries[0].HASH, c.value);
        EXPECT_EQ(back.entries[0].ACTION, c.value);
        EXPECT_EQ(back.entries[1].NAME, "n");
    }
}

// An entry counts as the certificate when it would land on data/publisher.cer under the working
// folder, however it is spelled: case, separators, a '.' component, a trailing dot and blank
// (which Windows drops from file names) and a linked folder make no difference. The .p7s beside it
// and a file of the same name outside data/ do not count.
TEST_F(UpdateListTest, ThePublisherCertificateInAnySpelling) {
    vort::test::WriteFileBytes("data/publisher.cer", "cert");
    fs::create_directory_symlink(root() / "inst/data", root() / "inst/lnk");
    struct {
        const char* path;
        const char* name;
        bool publisher;
        const char* why;
    } cases[] = {
        {"data/", "publisher.cer", true, "as named"},
        {"data", "publisher.cer", true, "PATH without separator"},
        {"DATA\\", "Publisher.Cer", true, "case and backslash"},
        {"./data//", "publisher.cer", true, "'.' and doubled separator"},
        {"data/", "publisher.cer. ", true, "trailing dot and blank"},
        {"lnk/", "publisher.cer", true, "a link to the folder"},
        {"data/", "publisher.cer.p7s", false, "another file"},
        {"", "publisher.cer", false, "the installation folder's own"},
    };
    for (const auto& c : cases) EXPECT_EQ(vort::update::IsPublisherTarget(Item(c.path, c.name)), c.publisher) << c.why;
}

// 'KeyClient.EXE' matches despite its case, while 'bin/update.exe' does not, because it lies in a
// subfolder. Apart from the name, ACTION 3 or REG 2 is enough on its own.
TEST(UpdateListNames, EntriesThatNeedTheirOwnSignature) {
    struct {
        UpdateFileItem item;
        bool signedEntry;
        const char* why;
    } cases[] = {
        {Item("", "page.html"), false, "a plain file"},
        {Item("", "KeyClient.EXE"), true, "the client the launcher starts"},
        {Item("", "update.exe"), true, "the copier"},
        {Item("", "updfetch.exe"), true, "the downloader the launcher starts"},
        {Item("bin/", "update.exe"), false, "not the installation's copier"},
    };
    for (const auto& c : cases) EXPECT_EQ(vort::update::IsSignedEntry(c.item), c.signedEntry) << c.why;
    UpdateFileItem run = Item("", "a.exe");
    run.ACTION = "3";
    EXPECT_TRUE(vort::update::IsSignedEntry(run));
    UpdateFileItem ctl = Item("", "a.dll");
    ctl.REG = "2";
    EXPECT_TRUE(vort::update::IsSignedEntry(ctl));
}

TEST_F(UpdateListTest, MissingOrBrokenListsHaveNoEntries) {
    // The closing tag of Files is missing, so the whole list is refused although its one File
    // element is complete.
    vort::test::WriteFileBytes("broken.xml", "<Files><File><NAME>a</NAME></File>");
    EXPECT_FALSE(vort::update::ReadServerList("broken.xml").ok);
    EXPECT_FALSE(vort::update::ReadServerList("missing.xml").ok);
    EXPECT_TRUE(vort::update::ReadServerList("missing.xml").entries.empty());
}

TEST_F(UpdateListTest, Md5AgreesWithOpenSsl) {
    // The 100004 bytes end in the middle of a 64-byte MD5 block, so the handling of a partial last
    // block is tested as well.
    vort::test::WriteFileBytes("a.bin", std::string(100000, 'x') + "tail");
    vort::test::WriteFileBytes("empty.bin", "");
    std::string out;
    ASSERT_EQ(vort::test::RunProgram({"openssl", "md5", "-r", "a.bin"}, &out), 0);
    // With -r openssl prints the digest first, and an MD5 is 32 hex digits long.
    EXPECT_EQ(*vort::update::FileMd5("a.bin"), out.substr(0, 32));
    EXPECT_EQ(*vort::update::FileMd5("empty.bin"), "d41d8cd98f00b204e9800998ecf8427e");
    // A missing file and a folder give no value, unlike an empty file, which has a digest.
    EXPECT_FALSE(vort::update::FileMd5("nothing.bin"));
    EXPECT_FALSE(vort::update::FileMd5("."));
}

}  // namespace
