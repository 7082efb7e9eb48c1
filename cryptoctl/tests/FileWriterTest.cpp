// The engine's confirming writer and its Base64 file converters: the overwrite question and its
// answers (asked every time, once, or never), a write that fails half-way, the mode an existing
// file keeps, the question asked from a worker thread, and the converters' round trip and line
// form. The question is answered and recorded by the UI service's script.
#include "EngineTestUtil.h"

#include "CryptoCtrlErrors.h"
#include "stdMessageBox.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <thread>

namespace cryptoctl_test {
namespace {

namespace fs = std::filesystem;
using vort::ui::ScriptedUiScope;

// The script answers by button id, and the ids follow the order of the labels checked below: 覆写 is
// the first custom button and 不覆写 the second.
constexpr int kOverwrite = IDCUSTOM1;
constexpr int kKeep = IDCUSTOM2;

class FileWriterTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The engine is given paths such as C:\new.txt and the test reads them back through this
        // folder, so Write("C:\\new.txt") and Read("new.txt") meet in the same file.
        fs::create_directories(root() / "drive_c");
    }
    fs::path Host(const char* name) { return root() / "drive_c" / name; }
    std::string Read(const char* name) { return vort::test::ReadFileBytes(Host(name)); }
    // Hands back the engine's own code, 0 for success and a negative number for a refusal or
    // failure. The length is passed apart from the bytes, so data may hold zero bytes.
    std::int32_t Write(const char* path, const std::string& bytes) {
        return engine().WriteFileData(path, reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<std::uint32_t>(bytes.size()));
    }
};

TEST_F(FileWriterTest, AnExistingFileIsOverwrittenOnlyWhenTheUserSaysSo) {
    {
        // Each step has its own scope, so Shown() holds that step's questions alone and an answer
        // queued for one step cannot serve another.
        ScriptedUiScope ui;
        EXPECT_EQ(Write("C:\\new.txt", "first"), 0);
        EXPECT_TRUE(ui.Shown().empty()) << "a new file is written without a question";
    }
    EXPECT_EQ(Read("new.txt"), "first");
    {
        ScriptedUiScope ui;
        ui.AnswerButton(kKeep);
        EXPECT_EQ(Write("C:\\new.txt", "second"), -6005);
        EXPECT_EQ(ErrorText(), "不允许写文件操作");
        ASSERT_EQ(ui.Shown().size(), 1u);
        // The assertion above must come first: with no question recorded, index 0 would be out of
        // range.
        const vort::ui::DialogRequest q = ui.Shown()[0];
        EXPECT_EQ(q.caption, U8(u8"警告"));
        EXPECT_EQ(q.text, U8(u8"C:\\new.txt\n\n文件已经存在.\n替换现有的文件吗?\n"));
        EXPECT_EQ(q.Field("buttons"), U8(u8"覆写\n不覆写"));
        EXPECT_EQ(q.Field("timeout"), "") << "no countdown that would overwrite by itself";
    }
    EXPECT_EQ(Read("new.txt"), "first");
    {
        ScriptedUiScope ui;  // no answer: a question that cannot be answered refuses
        EXPECT_EQ(Write("C:\\new.txt", "third"), -6005);
    }
    EXPECT_EQ(Read("new.txt"), "first");
    {
        ScriptedUiScope ui;
        // One answer is queued for each write. With a single one, the second question would go
        // unanswered and its write would return -6005, as in the step before.
        ui.AnswerButton(kOverwrite);
        ui.AnswerButton(kOverwrite);
        EXPECT_EQ(Write("C:\\new.txt", "fourth"), 0);
        EXPECT_EQ(Write("C:\\new.txt", "fifth"), 0);
        EXPECT_EQ(ui.Shown().size(), 2u) << "asked at every overwrite by default";
    }
    EXPECT_EQ(Read("new.txt"), "fifth");
    // Zero turns the question off, so the existing file is replaced with nothing queued to answer.
    engine().ConfirmWriteFile = 0;
    {
        ScriptedUiScope ui;
        EXPECT_EQ(Write("C:\\new.txt", "silent"), 0);
        EXPECT_TRUE(ui.Shown().empty());
    }
    EXPECT_EQ(Read("new.txt"), "silent");
}

TEST_F(FileWriterTest, InAskOnceModeTheOneAnswerHoldsUntilTheModeIsSetAgain) {
    // The file does not exist yet, so this write raises no question and needs no script.
    ASSERT_EQ(Write("C:\\once.txt", "old"), 0);
    // The refusing round has to run first: it expects the file still to hold "old", which the
    // overwriting round replaces with "c".
    for (int answer : {kKeep, kOverwrite}) {
        // Setting the mode again drops the answer kept from the round before. Without that, the
        // second round would go on refusing and never show its question.
        engine().SetOnlyOneConfirmWriteFile(1);
        ScriptedUiScope ui;
        // One answer is queued for three writes, so a second question would show up both in the
        // count and, in the overwriting round, as a refused write.
        ui.AnswerButton(answer);
        const std::int32_t expected = answer == kOverwrite ? 0 : -6005;
        EXPECT_EQ(Write("C:\\once.txt", "a"), expected) << answer;
        EXPECT_EQ(Write("C:\\once.txt", "b"), expected) << "the answer holds " << answer;
        EXPECT_EQ(Write("C:\\once.txt", "c"), expected) << "the answer holds " << answer;
        EXPECT_EQ(ui.Shown().size(), 1u) << "asked once " << answer;
        EXPECT_EQ(Read("once.txt"), answer == kOverwrite ? "c" : "old") << answer;
    }
    engine().SetOnlyOneConfirmWriteFile(2);
    ScriptedUiScope ui;
    EXPECT_EQ(Write("C:\\once.txt", "never asked"), 0);
    EXPECT_TRUE(ui.Shown().empty()) << "another value never asks";
}

TEST_F(FileWriterTest, AFailedWriteLeavesTheOldFileAndAFileKeepsItsMode) {
    // With the question off, a failure code below can come only from the write itself and not from
    // a refusal.
    engine().ConfirmWriteFile = 0;
    // The old content, 4096 bytes, fits under the 8192 byte limit set below, while the new
    // content, 65536 bytes, does not.
    const std::string old(4096, 'o');
    ASSERT_EQ(Write("C:\\keep.bin", old), 0);
    // Owner read and write only, which is narrower than what a new file usually gets, so a
    // replacement that did not carry the mode over would show.
    fs::permissions(Host("keep.bin"), fs::perms::owner_read | fs::perms::owner_write);
    // The process may write no file past 8 KiB: the write of 64 KiB stops half-way.
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process when a write passes the limit. When it is ignored, the
    // write call fails with an error that the engine can report.
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without privileges.
    small.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::int32_t code = Write("C:\\keep.bin", std::string(65536, 'n'));
    // The limit holds for the whole process, so it is lifted before the checks, whose own output
    // may go to a file.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(code, -6001);
    EXPECT_EQ(ErrorText(), "写入文件数据失败");
    EXPECT_EQ(Read("keep.bin"), old) << "the old file stays whole";
    for (const auto& entry : fs::directory_iterator(root() / "drive_c"))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "no temporary file is left";

    ASSERT_EQ(Write("C:\\keep.bin", "new"), 0);
    EXPECT_EQ(Read("keep.bin"), "new");
    // The mask leaves the nine read, write and execute bits, so special bits do not take part in
    // the comparison.
    EXPECT_EQ(fs::status(Host("keep.bin")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << "the file keeps its mode";
    // Empty data, an empty name and a folder as target share the code -6002; the error text tells
    // the empty name apart.
    EXPECT_EQ(Write("C:\\keep.bin", ""), -6002);
    EXPECT_EQ(Write("", "x"), -6002);
    EXPECT_EQ(ErrorText(), "输入文件名为空");
    fs::create_directories(Host("folder"));
    EXPECT_EQ(Write("C:\\folder", "x"), -6002) << "a folder is no file to replace";
    EXPECT_TRUE(fs::is_directory(Host("folder")));
}

TEST_F(FileWriterTest, TheQuestionFromAWorkerIsShownOnTheGuiThread) {
    ASSERT_EQ(Write("C:\\worker.txt", "old"), 0);
    ScriptedUiScope ui;
    ui.AnswerButton(kOverwrite);
    // Starts at a value other than 0, so a worker that never stored its result cannot pass for a
    // success.
    std::int32_t code = 1;
    std::thread::id asker;
    std::thread worker([&] {
        asker = std::this_thread::get_id();
        code = Write("C:\\worker.txt", "from a worker");
    });
    // The main thread waits here and handles no events, so the scripted answer must arrive without
    // its help or the test would hang. The join also makes code and asker readable without a lock.
    worker.join();
    EXPECT_EQ(code, 0);
    ASSERT_EQ(ui.Shown().size(), 1u);
    EXPECT_EQ(ui.Shown()[0].thread, asker) << "the record names the asking thread";
    EXPECT_EQ(Read("worker.txt"), "from a worker");
}

TEST_F(FileWriterTest, FilesTurnIntoBase64AndBack) {
    engine().ConfirmWriteFile = 0;
    // Every 3 bytes give 4 characters and a line holds 64. So 48 bytes give 64 characters, 49 give
    // 64 + 2 for CR LF + 4 = 70, and a single byte is padded to 4.
    const struct {
        std::size_t size;
        std::size_t textLength;
        bool lineEnd;
        const char* why;
    } cases[] = {
        {48, 64, false, "one full line, no line end after it"},
        {49, 70, true, "a second line after CR LF"},
        {1, 4, false, "one byte"},
    };
    for (const auto& c : cases) {
        std::string bytes;
        // The bytes run 0, 37, 74 and so on, wrapping at 256. The first is zero, so a converter
        // that treated the data as a C string would lose it.
        for (std::size_t i = 0; i < c.size; ++i) bytes += static_cast<char>(i * 37);
        vort::test::WriteFileBytes(Host("bin.dat"), bytes);
        ASSERT_EQ(engine().BinToBase64File("C:\\bin.dat", "C:\\b64.txt"), 0) << c.why;
        const std::string text = Read("b64.txt");
        EXPECT_EQ(text.size(), c.textLength) << c.why;
        EXPECT_EQ(text.find("\r\n") != std::string::npos, c.lineEnd) << c.why;
        EXPECT_NE(text.substr(text.size() - 2), "\r\n") << c.why;
        ASSERT_EQ(engine().Base64ToBinFile("C:\\b64.txt", "C:\\back.dat"), 0) << c.why;
        EXPECT_EQ(Read("back.dat"), bytes) << c.why;
    }
    // Without a target the source is rewritten.
    vort::test::WriteFileBytes(Host("self.dat"), "abc");
    // A null target and an empty one both mean the source itself; the two calls here cover one
    // form each.
    ASSERT_EQ(engine().BinToBase64File("C:\\self.dat", nullptr), 0);
    EXPECT_EQ(Read("self.dat"), "YWJj");
    ASSERT_EQ(engine().Base64ToBinFile("C:\\self.dat", ""), 0);
    EXPECT_EQ(Read("self.dat"), "abc");

    // The middle line is valid Base64 for "abc", but the dashes of the armour lines are outside
    // the alphabet, so the whole file is refused rather than the armour skipped.
    vort::test::WriteFileBytes(Host("pem.txt"), "-----BEGIN CERTIFICATE-----\r\nYWJj\r\n-----END CERTIFICATE-----\r\n");
    EXPECT_EQ(engine().Base64ToBinFile("C:\\pem.txt", "C:\\pem.bin"), -6003);
    EXPECT_EQ(ErrorText(), "BASE64编码转成二进制编码失败");
    EXPECT_FALSE(fs::exists(Host("pem.bin"))) << "nothing written";
    vort::test::WriteFileBytes(Host("empty.dat"), "");
    // An empty source already fails as a read error, before there is anything to convert, and no
    // target appears.
    EXPECT_NE(engine().BinToBase64File("C:\\empty.dat", "C:\\empty.txt"), 0);
    EXPECT_EQ(ErrorText(), "读取文件数据失败");
    EXPECT_FALSE(fs::exists(Host("empty.txt")));
}

}  // namespace
}  // namespace cryptoctl_test
