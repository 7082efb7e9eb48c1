// File stream: whole and ranged reads through the stream and the C run time, writing and
// appending, sizes, directory paths, and the failures each of them reports.
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/stdFileStream.h"

#include "testsupport/MachineRoot.h"
#include "vort/ui/UiService.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Fixture with a file of 100 bytes that repeat the alphabet. Offset 10 is 'K', so a range that
// starts or ends a few bytes off gives a different string.
class FileStreamTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override
    {
        hundred_.resize(100);
        for (int i = 0; i < 100; ++i)
            hundred_[i] = static_cast<char>('A' + i % 26);
        vort::test::WriteFileBytes(root() / "hundred.bin", hundred_);
        path_ = (root() / "hundred.bin").string();
    }

    std::string hundred_;
    std::string path_;
};

// Access mode with which this process holds a file open, from /proc; -1 when not open.
int OpenAccessMode(const fs::path& file)
{
    // Each entry is a link to what the descriptor refers to, so it is compared with the canonical
    // path of the file. The file has to exist, or fs::canonical throws.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // With an error code, a link that cannot be read gives an empty path, which matches
        // nothing, instead of an exception.
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != fs::canonical(file))
            continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key;
        std::string value;
        // fdinfo holds pairs of key and value, and the flags are octal: 0100002 masked with
        // O_ACCMODE gives 2, which is O_RDWR. The first descriptor found for the file decides.
        while (info >> key >> value) {
            if (key == "flags:")
                return static_cast<int>(std::stoul(value, nullptr, 8) & O_ACCMODE);
        }
    }
    return -1;
}

TEST_F(FileStreamTest, ReadFileDataReadsWholeFilesAndRanges)
{
    stdFileStream s;
    unsigned n = 0;
    // Offset 0 and count 0 ask for the whole file; a count of 0 means up to the end. The test
    // never frees the result, which belongs to the stream object.
    const char* data = s.ReadFileData(&n, path_.c_str(), 0, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(std::string(data, n), hundred_);
    // A zero byte follows the data and is not counted in n.
    EXPECT_EQ(data[100], 0);
    EXPECT_EQ(s.GetErrorCode(), 0);

    data = s.ReadFileData(&n, path_.c_str(), 10, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, n), hundred_.substr(10));
    data = s.ReadFileData(&n, path_.c_str(), 10, 5);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, n), hundred_.substr(10, 5));
    // offset + count past the end (also where the sum wraps in 32 bits): to the end.
    data = s.ReadFileData(&n, path_.c_str(), 10, UINT_MAX);
    ASSERT_NE(data, nullptr);
    // In 32 bits 10 + 4294967295 wraps to 9, which a plain comparison with the size 100 would take
    // for a range inside the file.
    EXPECT_EQ(std::string(data, n), hundred_.substr(10));
    // An offset past the end reads from the start.
    data = s.ReadFileData(&n, path_.c_str(), 150, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, n), hundred_);

    vort::test::WriteFileBytes(root() / "empty.bin", "");
    // An empty file gives null with error code 0, so a caller needs GetErrorCode() to tell it from
    // a failed read.
    EXPECT_EQ(s.ReadFileData(&n, (root() / "empty.bin").c_str(), 0, 0), nullptr);
    EXPECT_EQ(s.GetErrorCode(), 0);
}

TEST_F(FileStreamTest, ReadFileDataOpensForReadingOnly)
{
    // Without write permission, an open that also asks for writing fails for an ordinary user.
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    stdFileStream s;
    unsigned n = 0;
    const char* data = s.ReadFileData(&n, path_.c_str(), 0, 0);
    ASSERT_NE(data, nullptr) << s.GetErrorMsg();
    EXPECT_EQ(std::string(data, n), hundred_);
    // The stream stays open after the read: it holds the file for reading alone (this shows
    // even where permissions do not bind, as for root).
    EXPECT_EQ(OpenAccessMode(path_), O_RDONLY);
    EXPECT_EQ(s.Close(), 0);
    // Close() has to give the descriptor back, not just reset the object.
    EXPECT_EQ(OpenAccessMode(path_), -1);
}

TEST_F(FileStreamTest, OpenFailuresAndCounts)
{
    stdFileStream s;
    unsigned n = 0;
    EXPECT_EQ(s.ReadFileData(&n, (root() / "missing.bin").c_str(), 0, 0), nullptr);
    EXPECT_EQ(s.GetErrorCode(), static_cast<int>(QVERR_EXCEPTION));
    // rfind with position 0 tests the beginning alone. What stands between the brackets is not
    // fixed here, just the closing bracket.
    EXPECT_EQ(s.GetErrorMsg().rfind("打开文件失败 E_THROW_EXCEPT [", 0), 0u) << s.GetErrorMsg();
    EXPECT_EQ(s.GetErrorMsg().back(), ']');

    EXPECT_EQ(s.Open("", std::ios::in), static_cast<int>(QVERR_PARAM));
    EXPECT_EQ(s.GetErrorMsg(), "输入文件名为空");

    // A separate object, because the message for a stream that is not open needs one that was
    // never opened. The count is 0 then, as it would be for an empty file, so the error code makes
    // the difference.
    stdFileStream fresh;
    EXPECT_EQ(fresh.Count_IN(), 0u);
    EXPECT_EQ(fresh.GetErrorCode(), static_cast<int>(QVERR_DATA_INVALID));
    EXPECT_EQ(fresh.GetErrorMsg(), "Count_IN() -> 文件还没有打开 is_open()");
    EXPECT_EQ(fresh.Count_OUT(), 0u);
    EXPECT_EQ(fresh.GetErrorMsg(), "Count_OUT() -> 文件还没有打开 is_open()");

    // The same object is used after two failed opens, which must not keep it from opening a good
    // file.
    ASSERT_EQ(s.Open(path_, std::ios::in | std::ios::out | std::ios::binary), 0);
    EXPECT_EQ(s.Count_IN(), 100u);
    EXPECT_EQ(s.Count_OUT(), 100u);
    // Both counts were taken just before; the read still has to start at the offset it is given,
    // wherever they left the stream.
    const char* data = s.Read(&n, 10, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, n), hundred_.substr(10));
    EXPECT_EQ(s.Close(), 0);
    // Closing a stream that is already closed counts as success.
    EXPECT_EQ(s.Close(), 0);
}

TEST_F(FileStreamTest, WriteFileDataReplacesOrAppends)
{
    stdFileStream s;
    const std::string target = (root() / "out.txt").string();
    // The last argument chooses between replacing (0) and appending (1). The length of 7 includes
    // CR LF, which has to reach the file unchanged.
    EXPECT_EQ(s.WriteFileData(target.c_str(), "first\r\n", 7, 0), 0);
    EXPECT_EQ(s.WriteFileData(target.c_str(), "second", 6, 1), 0);
    // The file is read back after Close() because written bytes may still be in the stream's
    // buffer before it.
    EXPECT_EQ(s.Close(), 0);
    EXPECT_EQ(vort::test::ReadFileBytes(target), "first\r\nsecond");
    EXPECT_EQ(s.WriteFileData(target.c_str(), "new", 3, 0), 0);
    EXPECT_EQ(s.Close(), 0);
    EXPECT_EQ(vort::test::ReadFileBytes(target), "new");

    EXPECT_EQ(s.WriteFileData(nullptr, "x", 1, 0), static_cast<int>(QVERR_PARAM));
    EXPECT_EQ(s.GetErrorMsg(), "输入文件名为空");
    // A length of 0 is refused even though the pointer is good. The refusal must come before the
    // file is opened for replacing: the writes at the end of this test still find "new" in it.
    EXPECT_EQ(s.WriteFileData(target.c_str(), "x", 0, 0), static_cast<int>(QVERR_PARAM));
    EXPECT_EQ(s.GetErrorMsg(), "输入数据为空");
    // Missing folders are not created by a write.
    EXPECT_EQ(s.WriteFileData((root() / "no/folder/x").c_str(), "x", 1, 0),
              static_cast<int>(QVERR_EXCEPTION));
    EXPECT_EQ(s.GetErrorMsg(), "打开文件数据失败 E_THROW_EXCEPT");

    // Write on the open stream, at a position.
    ASSERT_EQ(s.Open(target, std::ios::in | std::ios::out | std::ios::binary), 0);
    // This turns "new" into "New". The write of "!" below has no position and goes on behind the
    // N, which gives "N!w".
    EXPECT_EQ(s.Write("N", 1, 0), 0);
    EXPECT_EQ(s.GetErrorCode(), 0);
    // Empty input returns 0 just as a good write does; the message is what tells them apart. The
    // next good write sets the error code back to 0.
    EXPECT_EQ(s.Write(std::string()), 0);
    EXPECT_EQ(s.GetErrorMsg(), "输入数据为空");
    EXPECT_EQ(s.Write(std::string("!")), 0);
    EXPECT_EQ(s.GetErrorCode(), 0);
    EXPECT_EQ(s.Close(), 0);
    EXPECT_EQ(vort::test::ReadFileBytes(target), "N!w");
}

TEST_F(FileStreamTest, WriteDataToFileAndGetFileLength)
{
    stdFileStream s;
    // Windows-style paths are mapped under the machine root.
    fs::create_directories(root() / "drive_c" / "out");
    const char* target = "C:\\out\\data.bin";
    // Unlike WriteFileData, this needs no Close(): the bytes can be read from the file as soon as
    // the call returns.
    EXPECT_EQ(s.WriteDataToFile(target, "abc", 3, 0), 0);
    EXPECT_EQ(s.WriteDataToFile(target, "de", 2, 1), 0);
    EXPECT_EQ(vort::test::ReadFileBytes(root() / "drive_c" / "out" / "data.bin"), "abcde");
    EXPECT_EQ(s.GetFileLength(target), 5);

    EXPECT_EQ(s.WriteDataToFile(nullptr, "abc", 3, 0), static_cast<int>(QVERR_PARAM));
    EXPECT_EQ(s.GetErrorMsg(), "输入文件名为空");
    EXPECT_EQ(s.WriteDataToFile(target, nullptr, 3, 0), static_cast<int>(QVERR_PARAM));
    EXPECT_EQ(s.GetErrorMsg(), "输入数据为空");
    // A missing folder gives QVERR_PARAM here, where WriteFileData reports QVERR_EXCEPTION.
    EXPECT_EQ(s.WriteDataToFile("C:\\no\\such\\x", "abc", 3, 0), static_cast<int>(QVERR_PARAM));
    EXPECT_EQ(s.GetErrorMsg(), "创建方式打开文件失败");

    // A failed call returns length 0, so the error code has to be checked to tell it from an empty
    // file.
    EXPECT_EQ(s.GetFileLength((root() / "missing").string()), 0);
    EXPECT_EQ(s.GetErrorCode(), static_cast<int>(QVERR_DATA_INVALID));
    EXPECT_EQ(s.GetErrorMsg(), "fopen(rb) 打开文件失败");
    EXPECT_EQ(s.GetFileLength(""), 0);
    EXPECT_EQ(s.GetErrorMsg(), "输入文件名为空");
}

TEST_F(FileStreamTest, ReadDataFromFileRangesAndOffsetPastTheEnd)
{
    stdFileStream s;
    // offset and count are the arguments; start and length describe the part of hundred_ that has
    // to come back.
    struct Row {
        unsigned offset, count, start, length;
    };
    // {10, 200} would end at 210 and is cut to the 90 bytes left. {100, 0} starts exactly at the
    // end, which is allowed and gives a valid pointer with length 0.
    const Row rows[] = {{0, 0, 0, 100},  {10, 0, 10, 90}, {10, 200, 10, 90},
                        {10, 5, 10, 5},  {0, 7, 0, 7},    {100, 0, 100, 0},
                        {10, UINT_MAX, 10, 90}};
    for (const Row& r : rows) {
        // No read gives -5, so a count that was not written would be seen.
        int n = -5;
        const char* data = s.ReadDataFromFile(&n, path_.c_str(), r.offset, r.count);
        ASSERT_NE(data, nullptr) << r.offset << "/" << r.count;
        EXPECT_EQ(n, static_cast<int>(r.length));
        EXPECT_EQ(std::string(data, n), hundred_.substr(r.start, r.length));
        EXPECT_EQ(data[n], 0);
    }
    int n = -5;
    // 101 is the first offset past the end. It is refused here, while ReadFileData starts again
    // from the beginning, and n keeps its old value.
    EXPECT_EQ(s.ReadDataFromFile(&n, path_.c_str(), 101, 0), nullptr);
    EXPECT_EQ(s.GetErrorCode(), static_cast<int>(QVERR_PARAM));
    EXPECT_EQ(n, -5);
    EXPECT_EQ(s.ReadDataFromFile(&n, (root() / "missing").c_str(), 0, 0), nullptr);
    EXPECT_EQ(s.GetErrorCode(), static_cast<int>(QVERR_DATA_INVALID));
    EXPECT_EQ(s.GetErrorMsg(), "fopen(rb) 读数据打开文件失败");
    // A folder is no file to read.
    EXPECT_EQ(s.ReadDataFromFile(&n, root().c_str(), 0, 0), nullptr);
    // On Linux fopen can open a folder for reading and the read fails later, so a successful open
    // does not prove that there is a file to read.
    EXPECT_EQ(s.GetErrorCode(), static_cast<int>(QVERR_DATA_INVALID));
}

TEST_F(FileStreamTest, CreateDirMakesEveryFolderOfThePath)
{
    stdFileStream s;
    const fs::path a = root() / "drive_c" / "a";
    fs::create_directories(root() / "drive_c");
    // Neither a nor b exists yet, so one call has to make both levels. Success is 1 and failure 0
    // here, unlike the methods that return 0 for success.
    EXPECT_EQ(s.CreateDir("C:/a/b"), 1);
    EXPECT_TRUE(fs::is_directory(a / "b"));

    // Backslashes and a trailing backslash give the same folders; what exists is left alone.
    vort::test::WriteFileBytes(a / "b" / "keep.txt", "kept");
    EXPECT_EQ(s.CreateDir("C:\\a\\b\\"), 1);
    EXPECT_EQ(vort::test::ReadFileBytes(a / "b" / "keep.txt"), "kept");
    // The drive letter works in either case, and the new folders go below the ones that already
    // exist.
    EXPECT_EQ(s.CreateDir("c:\\a\\b\\c\\d"), 1);
    EXPECT_TRUE(fs::is_directory(a / "b" / "c" / "d"));

    // Plain paths work too.
    const std::string plain = (root() / "x" / "y").string();
    EXPECT_EQ(s.CreateDir(plain), 1);
    EXPECT_TRUE(fs::is_directory(root() / "x" / "y"));

    // A file in the way: the path is not there afterwards.
    vort::test::WriteFileBytes(root() / "drive_c" / "file", "f");
    EXPECT_EQ(s.CreateDir("C:\\file\\sub"), 0);
    EXPECT_EQ(s.GetErrorCode(), static_cast<int>(QVERR_DATA_INVALID));
    // The message has to be there, but its wording is left open.
    EXPECT_FALSE(s.GetErrorMsg().empty());

    EXPECT_EQ(s.CreateDir(""), 0);
    EXPECT_EQ(s.GetErrorCode(), static_cast<int>(QVERR_PARAM));
    EXPECT_EQ(s.GetErrorMsg(), "输入参数为空");
}

TEST(FileStreamDialog, OpenAndSaveThroughTheDialogService)
{
    stdFileStream s;
    {
        vort::ui::ScriptedUiScope ui;
        // Answers are used in the order they are queued: the path goes to the open dialog, the
        // cancellation to the save dialog after it.
        ui.AnswerText("/chosen/cert.cer");
        ui.Answer(vort::ui::DialogAnswer::Cancelled());
        std::string path = "unchanged";
        // The explicit length keeps the zero bytes inside the filter, where a plain literal would
        // end after "Cert". The 12 bytes are 4 + 1 + 5 + 1 and the literal's own closing zero. The
        // second argument picks open (1) or save (0).
        EXPECT_EQ(s.ShowFileDialog(&path, 1, "C:\\certs", std::string("Cert\0*.cer\0", 12), "cert.cer", ""), 0);
        EXPECT_EQ(path, "/chosen/cert.cer");
        EXPECT_EQ(s.ShowFileDialog(&path, 0, "", "", "", ""), -1);
        // Cancelling returns -1 and leaves the caller's path as it was.
        EXPECT_EQ(path, "/chosen/cert.cer");

        const auto shown = ui.Shown();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].kind, vort::ui::kOpenFile);
        // The flags are compared as a whole, so a changed option in either dialog has to be
        // changed here as well.
        EXPECT_EQ(shown[0].flags, 0xA85D00u);
        EXPECT_EQ(shown[0].caption, "cert.cer");
        EXPECT_EQ(shown[0].text, "cert.cer");
        // The call names no default extension, yet "txt" is set.
        EXPECT_EQ(shown[0].Field("defExt"), "txt");
        // The filter arrives split at its zero bytes, without an empty item for the closing one.
        EXPECT_EQ(shown[0].items, (std::vector<std::string>{"Cert", "*.cer"}));
        EXPECT_EQ(shown[1].kind, vort::ui::kSaveFile);
        EXPECT_EQ(shown[1].flags, 0xA84502u);
    }
    // With nobody to answer, the dialog ends cancelled.
    std::string path;
    // The scripted scope ended with the block above. Cancelling is not an error: the result is -1,
    // but the error code stays 0.
    EXPECT_EQ(s.ShowFileDialog(&path, 1, "", "", "", ""), -1);
    EXPECT_EQ(s.GetErrorCode(), 0);
}

}  // namespace
