// C_VORT_Error: the error record, the report modes (silent, message box, log file) and the
// platform message texts; the inline error state helpers.
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/VORT_Error.h"

#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>
#include <vort/ui/UiService.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The platform's message for a code without its CR LF, read straight from the platform.
std::string PlatformMessage(DWORD code) {
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the platform allocate the text and store its address
    // through the LPSTR argument, so the address of this pointer is passed under a cast. The
    // memory comes from the local heap and has to go back through LocalFree once it is copied.
    char* buffer = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0,
                             reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    // No text for the code gives an empty string; tests that build on the text assert first that
    // it is not empty.
    if (n == 0) return std::string();
    std::string text(buffer, n);
    LocalFree(buffer);
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a string does not allow.
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    return text.substr(0, text.size() - 2);
}

// Fixture for one log file under two names: the holder is given kLogPath in Windows form, while
// the checks read the same file through LogFile() under drive_c of the machine root. Both have to
// change together.
class ErrorModel : public vort::test::MachineRootTest {
protected:
    // The log writer does not create folders, so the folder has to exist before a test expects a
    // log line.
    void SetUp() override { fs::create_directories(root() / "drive_c" / "logs"); }
    fs::path LogFile() const { return root() / "drive_c" / "logs" / "LogFile.txt"; }
    std::string LogBytes() const { return vort::test::ReadFileBytes(LogFile()); }
    static constexpr const char* kLogPath = "C:\\logs\\LogFile.txt";
};

}  // namespace

TEST_F(ErrorModel, NewHolderReadsAsSuccess) {
    C_VORT_Error err;
    EXPECT_EQ(err.GetLastErrorCode(), 0u);
    // A holder without a record gives a null message, whereas a record without text gives "". The
    // type then reads 0xFFFFFFFF, which neither recorder uses.
    EXPECT_EQ(err.GetLastErrorMessage(), nullptr);
    EXPECT_EQ(err.GetLastErrorType(), 0xFFFFFFFFu);
    EXPECT_EQ(err.GetErrorReturnType(), 0);
    // Upper-case digits without leading zeros, so 0 becomes "0x0" and not eight digits.
    EXPECT_EQ(err.ChangeHex(0xFFFFE88Eu), "0xFFFFE88E");
    EXPECT_EQ(err.ChangeHex(0), "0x0");
}

TEST_F(ErrorModel, RecordKeepsTextsShorterThan1024Bytes) {
    C_VORT_Error err;
    // 1023 characters and the closing zero fill 1024 bytes exactly. One character more is not cut
    // to fit: the text becomes empty, while code 12 and type 1 are still recorded.
    const std::string longest(1023, 'a'), tooLong(1024, 'b');
    EXPECT_EQ(err.SetError(11, longest.c_str(), 0), 11u);
    EXPECT_EQ(std::string(err.GetLastErrorMessage()), longest);
    EXPECT_EQ(err.SetError(12, tooLong.c_str(), 1), 12u);
    EXPECT_STREQ(err.GetLastErrorMessage(), "");
    EXPECT_EQ(err.GetLastErrorType(), 1u);
    EXPECT_EQ(err.SetError(13, nullptr, 0), 13u);
    EXPECT_STREQ(err.GetLastErrorMessage(), "");
    EXPECT_EQ(err.GetLastErrorCode(), 13u);

    // A record the caller allocated becomes the holder's.
    MY_ERROR* record = new MY_ERROR();
    record->type = 0;
    record->code = QVERR_MEMORY;
    std::strcpy(record->message, "分配内存失败");
    err.SetError(record);
    EXPECT_EQ(err.GetLastErrorCode(), QVERR_MEMORY);
    EXPECT_STREQ(err.GetLastErrorMessage(), "分配内存失败");

    // Copies own their own record.
    C_VORT_Error copy(err);
    err.FreeError();
    // The copy is read after the source has freed its record, so a shared pointer would show up
    // here.
    EXPECT_EQ(err.GetLastErrorMessage(), nullptr);
    EXPECT_EQ(copy.GetLastErrorCode(), QVERR_MEMORY);
    EXPECT_STREQ(copy.GetLastErrorMessage(), "分配内存失败");
    C_VORT_Error assigned;
    // Mode 2 is set first so that the assignment has something to overwrite: taking over the
    // emptied err brings back mode 0 and the type of a holder without a record.
    assigned.SetErrorReturnType(2, "c:/x.txt");
    assigned = err;
    EXPECT_EQ(assigned.GetLastErrorType(), 0xFFFFFFFFu);
    EXPECT_EQ(assigned.GetErrorReturnType(), 0);
    assigned = copy;
    EXPECT_STREQ(assigned.GetLastErrorMessage(), "分配内存失败");
    // This compares the two addresses, not the texts: equal text at different addresses means the
    // assignment made its own record.
    EXPECT_NE(assigned.GetLastErrorMessage(), copy.GetLastErrorMessage());
}

TEST_F(ErrorModel, UserErrorNeedsAText) {
    C_VORT_Error err;
    // An earlier record is put in place so that a rejected call that wrote anything would be
    // noticed. QVERR_PARAM comes back as the result only, and code 7 stays readable.
    err.SetError(7, "earlier", 0);
    EXPECT_EQ(err.GetUserLastError(nullptr, 5), QVERR_PARAM);
    EXPECT_EQ(err.GetUserLastError("", 5), QVERR_PARAM);
    EXPECT_EQ(err.GetSystemLastError(nullptr, 5), QVERR_PARAM);
    EXPECT_EQ(err.GetSystemLastError("", 5), QVERR_PARAM);
    // Nothing was recorded.
    EXPECT_EQ(err.GetLastErrorCode(), 7u);
    EXPECT_STREQ(err.GetLastErrorMessage(), "earlier");
}

// Report modes 0 and 2 for both recorders: what is recorded and what reaches the log file.
TEST_F(ErrorModel, SilentAndLogFileModes) {
    const std::string accessDenied = PlatformMessage(ERROR_ACCESS_DENIED);
    ASSERT_FALSE(accessDenied.empty());
    // The full text is the caller's text, the code in decimal and in hex, then the platform's
    // message without its line end. The message is read at run time, so the test does not depend
    // on its wording.
    const std::string fullAccessDenied = "打开文件失败  , 错误代码: 5(0x5), 错误信息: " + accessDenied;

    // One call of either recorder and its expected traces. In mode 0 the system recorder keeps the
    // caller's text alone; in mode 2 it records the full text and logs the same text with CR LF.
    struct Case {
        int mode;
        bool system;
        const char* text;
        DWORD code;        // 0 for the system recorder: the thread's last error
        // Used when a system row has code 0. The row with code ERROR_ACCESS_DENIED and last error
        // 0 shows the other case: a code passed in is taken as it is.
        DWORD lastError;
        DWORD result;
        // 0 comes from the user recorder, 1 from the system recorder.
        DWORD type;
        std::string recorded;
        std::string logged;
    };
    const Case cases[] = {
        {0, false, "输入参数为空!", QVERR_PARAM, 0, QVERR_PARAM, 0, "输入参数为空!", ""},
        {0, false, "返回", 0, 0, 0, 0, "返回", ""},
        {2, false, "输入参数为空!", QVERR_PARAM, 0, QVERR_PARAM, 0, "输入参数为空!",
         "输入参数为空!\r\n"},
        {2, false, "程序抛出异常", QVERR_EXCEPTION, 0, QVERR_EXCEPTION, 0, "程序抛出异常",
         "程序抛出异常\r\n"},
        {0, true, "打开文件失败", 0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 1, "打开文件失败", ""},
        {2, true, "打开文件失败", 0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 1, fullAccessDenied,
         fullAccessDenied + "\r\n"},
        {2, true, "打开文件失败", ERROR_ACCESS_DENIED, 0, ERROR_ACCESS_DENIED, 1, fullAccessDenied,
         fullAccessDenied + "\r\n"},
        // No platform message: the caller's text alone, no report.
        {2, true, "打开文件失败", 0x7777, 0, 0x7777, 1, "打开文件失败", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " mode " + std::to_string(c.mode));
        // The recorders append, so a file left by the row before would add its lines to this one.
        // Removing a file that is not there is no error.
        fs::remove(LogFile());
        C_VORT_Error err;
        err.SetErrorReturnType(c.mode, kLogPath);
        // Set after the holder is prepared, directly before the call, so that nothing in between
        // can replace the thread's last error.
        SetLastError(c.lastError);
        DWORD result = c.system ? err.GetSystemLastError(c.text, c.code) : err.GetUserLastError(c.text, c.code);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(err.GetLastErrorCode(), c.result);
        EXPECT_EQ(err.GetLastErrorType(), c.type);
        EXPECT_EQ(std::string(err.GetLastErrorMessage()), c.recorded);
        // A missing file counts as empty, so rows that log nothing need no separate check.
        EXPECT_EQ(fs::exists(LogFile()) ? LogBytes() : std::string(), c.logged);
    }
}

// Report mode 1 shows a message box: answered here by the scripted UI, which records it.
TEST_F(ErrorModel, MessageBoxMode) {
    const std::string accessDenied = PlatformMessage(ERROR_ACCESS_DENIED);
    // The user recorder adds the code as a signed number and in hex: 0xFFFFE88E read as a signed
    // 32-bit value is -6002. Code 0 is no error, so its box has another caption and the bare text.
    struct Case {
        bool system;
        const char* text;
        DWORD code;
        DWORD lastError;
        const char* caption;  // null: no box
        std::string shown;
    };
    const Case cases[] = {
        {false, "输入参数为空!", QVERR_PARAM, 0, "错误信息", "输入参数为空!  错误代码:-6002(0xFFFFE88E)"},
        {false, "程序抛出异常", QVERR_EXCEPTION, 0, "错误信息", "程序抛出异常  错误代码:-6013(0xFFFFE883)"},
        {false, "操作成功", 0, 0, "返回信息", "操作成功"},
        {true, "打开文件失败", 0, ERROR_ACCESS_DENIED, "系统错误信息",
         "打开文件失败  , 错误代码: 5(0x5), 错误信息: " + accessDenied},
        {true, "打开文件失败", 0x7777, 0, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new scope for each row, so Shown() holds this row's box alone. The answer is queued
        // before the call because the box is answered while the recorder runs.
        vort::ui::ScriptedUiScope ui;
        ui.AnswerButton(IDOK);
        C_VORT_Error err;
        err.SetErrorReturnType(1, kLogPath);
        SetLastError(c.lastError);
        DWORD result = c.system ? err.GetSystemLastError(c.text, c.code) : err.GetUserLastError(c.text, c.code);
        // Code 0 falls back to the last error. In the 操作成功 row both are 0, so the user recorder's
        // 0 is covered by the same rule.
        const DWORD expectedCode = c.code != 0 ? c.code : c.lastError;
        EXPECT_EQ(result, expectedCode);
        EXPECT_EQ(err.GetLastErrorCode(), expectedCode);
        // Code 0 with a text: the getters read 0 with that text.
        EXPECT_STRNE(err.GetLastErrorMessage(), "");
        const auto shown = ui.Shown();
        // 0x7777 has no platform message, so no box appears, though the code and the caller's text
        // are still recorded.
        if (c.caption == nullptr) {
            EXPECT_TRUE(shown.empty());
            continue;
        }
        // ASSERT, because the lines below read shown[0].
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].kind, vort::ui::kMessageBox);
        EXPECT_EQ(shown[0].caption, vort::ui::FromAnsi(c.caption));
        EXPECT_EQ(shown[0].text, vort::ui::FromAnsi(c.shown));
        EXPECT_EQ(shown[0].flags, static_cast<uint32_t>(MB_OK));
        // The holder was given a log path too, so this shows that mode 1 leaves the file alone.
        EXPECT_FALSE(fs::exists(LogFile()));
    }

    // The other modes show nothing.
    vort::ui::ScriptedUiScope ui;
    for (int mode : {0, 2}) {
        C_VORT_Error err;
        err.SetErrorReturnType(mode, kLogPath);
        err.GetUserLastError("t", 1);
        // Set again for the second recorder, which is called with code 0 and reads the last error.
        SetLastError(ERROR_ACCESS_DENIED);
        err.GetSystemLastError("t", 0);
    }
    EXPECT_TRUE(ui.Shown().empty());
}

TEST_F(ErrorModel, LogLinesAreAppended) {
    C_VORT_Error err;
    err.SetErrorReturnType(2, kLogPath);
    err.GetUserLastError("第一", 1);
    err.GetUserLastError("second", 2);
    // The user recorder logs the text without its code, one line per call.
    EXPECT_EQ(LogBytes(), "第一\r\nsecond\r\n");

    // A log path in a folder that does not exist drops the report; the record stays.
    err.SetErrorReturnType(2, "C:\\missing\\LogFile.txt");
    EXPECT_EQ(err.GetUserLastError("third", 3), 3u);
    EXPECT_STREQ(err.GetLastErrorMessage(), "third");
    // An empty path writes nothing.
    err.SetErrorReturnType(2, "");
    EXPECT_EQ(err.GetUserLastError("fourth", 4), 4u);
    // Neither "third" nor "fourth" reached the earlier log, so a path that fails does not fall
    // back to the one before it.
    EXPECT_EQ(LogBytes(), "第一\r\nsecond\r\n");
}

TEST_F(ErrorModel, LogWriterModesAndResults) {
    C_VORT_Error err;
    EXPECT_EQ(err.WriteToLogFile("x", 1, 1), VORT_LOG_NOTHING_TO_WRITE);  // no path yet
    // Mode 0 silences the recorders, but a direct call of the writer still writes; it needs the
    // path alone.
    err.SetErrorReturnType(0, kLogPath);
    EXPECT_EQ(err.WriteToLogFile(nullptr, 1, 1), VORT_LOG_NOTHING_TO_WRITE);
    EXPECT_EQ(err.WriteToLogFile("", 1, 1), VORT_LOG_NOTHING_TO_WRITE);
    // The second argument has to be 0 (replace) or 1 (append).
    EXPECT_EQ(err.WriteToLogFile("x", 2, 1), VORT_LOG_BAD_APPEND);
    EXPECT_FALSE(fs::exists(LogFile()));

    // The results are compared as int because an unsigned value would pass >= 0 whatever it was.
    // The third argument adds CR LF: "one" gets it, "two" is appended without it, and "three"
    // replaces both.
    EXPECT_GE(static_cast<int>(err.WriteToLogFile("one", 0, 1)), 0);
    EXPECT_GE(static_cast<int>(err.WriteToLogFile("two", 1, 0)), 0);
    EXPECT_EQ(LogBytes(), "one\r\ntwo");
    EXPECT_GE(static_cast<int>(err.WriteToLogFile("three", 0, 0)), 0);
    EXPECT_EQ(LogBytes(), "three");

    err.SetErrorReturnType(0, "C:\\missing\\LogFile.txt");
    // Each pair of flags has its own failure code, so the result tells which of the four ways of
    // opening failed.
    EXPECT_EQ(err.WriteToLogFile("x", 0, 0), VORT_LOG_OPEN_WB_FAILED);
    EXPECT_EQ(err.WriteToLogFile("x", 0, 1), VORT_LOG_OPEN_W_FAILED);
    EXPECT_EQ(err.WriteToLogFile("x", 1, 0), VORT_LOG_OPEN_AB_FAILED);
    EXPECT_EQ(err.WriteToLogFile("x", 1, 1), VORT_LOG_OPEN_A_FAILED);
}

TEST_F(ErrorModel, DefaultLogFileBesideTheProgram) {
    char folder[MAX_PATH] = {};
    C_VORT_Error err;
    EXPECT_EQ(err.GetRunPath(folder), 0);
    // The link names the running program, which gives the expected folder without asking the class
    // under test.
    const fs::path program = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(std::string(folder), program.parent_path().string());

    // Mode 5 becomes 0; a null path selects LogFile.txt beside the program.
    err.SetErrorReturnType(5, nullptr);
    EXPECT_EQ(err.GetErrorReturnType(), 0);
    // The process id keeps this line apart from those of other runs. The file is opened for
    // appending and may hold older text, so the marker is searched for instead of comparing the
    // whole file.
    const std::string marker = "default-path-" + std::to_string(getpid());
    EXPECT_GE(static_cast<int>(err.WriteToLogFile(marker.c_str(), 1, 1)), 0);
    const fs::path log = program.parent_path() / "LogFile.txt";
    const std::string bytes = vort::test::ReadFileBytes(log);
    EXPECT_NE(bytes.find(marker + "\r\n"), std::string::npos);
    fs::remove(log);
}

TEST_F(ErrorModel, SystemMessagesWithoutLineEnd) {
    C_VORT_Error err;
    const std::string expected = PlatformMessage(ERROR_FILE_NOT_FOUND);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(err.GetSystemErrorMessage(ERROR_FILE_NOT_FOUND), expected);
    SetLastError(ERROR_FILE_NOT_FOUND);
    // 88888888 is not looked up as a code: it selects the thread's last error, set on the line
    // before.
    EXPECT_EQ(err.GetSystemErrorMessage(88888888), expected);
    EXPECT_EQ(err.GetSystemErrorMessage(0x7777), "");
    // Set again because the lookups in between may have changed the last error.
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QV_GetSystemErrorMessage(QV_USE_LAST_ERROR), expected);
}

// No fixture is needed: the helpers work on a code and a string that the caller owns.
TEST(ErrorState, InlineHelpersRecordCodeAndText) {
    DWORD code = 0;
    std::string text;
    EXPECT_EQ(QV_SetError(code, text, QVERR_PARAM, QVTXT_PARAM_EMPTY), QVERR_PARAM);
    EXPECT_EQ(code, 0xFFFFE88Eu);
    // Written as bytes, two for each of the six characters and one for the mark, so the check does
    // not depend on how the compiler encodes literals.
    EXPECT_EQ(text, "\xca\xe4\xc8\xeb\xb2\xce\xca\xfd\xce\xaa\xbf\xd5!");  // 输入参数为空! in GBK
    QV_SetError(code, text, ERROR_FILE_NOT_FOUND, QV_GetSystemErrorMessage(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(text, PlatformMessage(ERROR_FILE_NOT_FOUND));
    // The cast passes a null const char*. It has to clear the text, or the message of the error
    // before would stay beside code 9.
    QV_SetError(code, text, 9, static_cast<const char*>(nullptr));
    EXPECT_EQ(text, "");
    SetLastError(ERROR_ACCESS_DENIED);
    // The code comes from the last error. Without a text the platform's message is stored; with
    // one, as below, that text replaces it.
    EXPECT_EQ(QV_SetPlatformError(code, text), 5u);
    EXPECT_EQ(text, PlatformMessage(ERROR_ACCESS_DENIED));
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(QV_SetPlatformError(code, text, QVTXT_OPEN_FILE_EXCEPTION), 5u);
    EXPECT_EQ(text, QVTXT_OPEN_FILE_EXCEPTION);
    QV_ClearError(code, text);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(text, "");
}
