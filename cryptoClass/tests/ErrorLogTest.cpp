// CQV_Error: error records with their location, report modes and the log file's exact bytes.
#include "cryptoClass/QV_Error.h"
#include "cryptoClass/QV_ErrorCode.h"

#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>
#include <vort/Clock.h>
#include <vort/ui/UiService.h>
#include <windows.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// The example entry, written out as GBK bytes so that the check does not depend on how this
// file is compiled: "Error -> 时间[2026-1-2 3:4:5], 文件[cryptoClass\QV_PrivateKey],
// 出错行[157]" CR LF "错误代码[-6002(0xffffe88eL)], 错误信息[输入参数为空!]" CR LF CR LF.
const char kExampleEntry[] =
    "Error -> \xca\xb1\xbc\xe4[2026-1-2 3:4:5], \xce\xc4\xbc\xfe[cryptoClass\\QV_PrivateKey], "
    "\xb3\xf6\xb4\xed\xd0\xd0[157]\r\n"
    "\xb4\xed\xce\xf3\xb4\xfa\xc2\xeb[-6002(0xffffe88eL)], "
    "\xb4\xed\xce\xf3\xd0\xc5\xcf\xa2[\xca\xe4\xc8\xeb\xb2\xce\xca\xfd\xce\xaa\xbf\xd5!]\r\n\r\n";

// Gives the tests a fixed time and a log folder, so whole log entries can be compared byte for
// byte. Paths on "c:" lead to the folder drive_c under the test's root.
class ErrorLog : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        // The simulated clock stands at a whole second, so the entries' time is known.
        SYSTEMTIME now = {};
        // The remaining fields stay zero from the initialiser, the milliseconds among them.
        now.wYear = 2026;
        now.wMonth = 1;
        now.wDay = 2;
        now.wHour = 3;
        now.wMinute = 4;
        now.wSecond = 5;
        ASSERT_TRUE(SetSystemTime(&now));
        // The log writer does not create folders: a missing one ends in QVERR_LOG_OPEN, as
        // LogWriterFailures checks.
        fs::create_directories(root() / "drive_c" / "logs");
    }

    // The host's path for the log file, which the tests give to the class as "c:/logs/qv.txt" or
    // with backslashes.
    fs::path LogFile() const { return root() / "drive_c" / "logs" / "qv.txt"; }
    std::string LogBytes() const { return vort::test::ReadFileBytes(LogFile()); }

    // A member, so it is in place before SetUp sets the time and lasts until the fixture is
    // destroyed.
    vort::ScopedSimulatedClock clock_;
};

}  // namespace

TEST_F(ErrorLog, NewObjectDefaultsAndModes) {
    CQV_Error err;
    EXPECT_EQ(err.GetErrorOutputFile(), "c:/QV_Crypto_ErrorLog.txt");
    EXPECT_EQ(err.GetErrorReturnType(), 0u);
    EXPECT_EQ(err.GetCanLogInfo(), 0);
    EXPECT_EQ(err.GetErrorType(), 0u);
    EXPECT_EQ(err.GetErrorCode(), 0u);
    EXPECT_EQ(err.GetErrorNumber(), 0u);
    EXPECT_EQ(err.GetErrorMsg(), "");

    err.SetErrorReturnType(3);
    EXPECT_EQ(err.GetErrorReturnType(), 3u);
    // The modes are 0 to 3. A larger value resets the mode to 0 and does not leave the earlier one
    // in force, hence the valid values set in between.
    err.SetErrorReturnType(4);
    EXPECT_EQ(err.GetErrorReturnType(), 0u);
    err.SetErrorReturnType(2);
    EXPECT_EQ(err.GetErrorReturnType(), 2u);
    err.SetErrorReturnType(0xFFFFFFFFu);
    EXPECT_EQ(err.GetErrorReturnType(), 0u);
    // The code is shown as eight upper-case digits: 4294967296 - 6002 = 4294961294 = 0xFFFFE88E.
    // Log entries write the same value in lower case with an L after it.
    EXPECT_EQ(err.ChangeHex(static_cast<std::uint32_t>(-6002)), "0xFFFFE88E");
}

TEST_F(ErrorLog, UserErrorEntryIsByteExact) {
    CQV_Error err;
    err.SetErrorOutputFile("C:\\logs\\qv.txt");
    // Mode 2 writes the log file without a message box, which suits the byte comparisons in these
    // tests.
    err.SetErrorReturnType(2);
    // The null function name leaves its part out of the entry and is stored as an empty string.
    // The date string in the last argument does not appear in the entry.
    EXPECT_EQ(err.GetUserLastError("输入参数为空!", QVERR_PARAM, nullptr, 157,
                                   "cryptoClass\\QV_PrivateKey", "Jan  1 2026 00:00:00"),
              QVERR_PARAM);
    EXPECT_EQ(LogBytes(), kExampleEntry);
    EXPECT_EQ(err.GetOutputInfo(), kExampleEntry);
    EXPECT_EQ(err.GetErrorType(), QV_ERRTYPE_USER);
    EXPECT_EQ(err.GetErrorMsg(), "输入参数为空!");
    EXPECT_EQ(err.GetErrorFuncName(), "");
    EXPECT_EQ(err.GetErrorNumber(), 157u);
    EXPECT_EQ(err.GetErrorFile(), "cryptoClass\\QV_PrivateKey");

    // A second entry is appended as it is.
    err.GetUserLastError("x", 0, "Fn", 0, nullptr, nullptr);
    EXPECT_EQ(LogBytes(), std::string(kExampleEntry) +
                              "Error -> 时间[2026-1-2 3:4:5], 信息[Fn]\r\n, 错误信息[x]\r\n\r\n");
}

TEST_F(ErrorLog, EntryPartsByLocationLineCodeAndText) {
    struct Case {
        const char* function;
        const char* file;
        std::uint32_t line;
        std::uint32_t code;
        const char* text;
        const char* entry;
    };
    // In the third case the code is printed as a signed number: 0x80090016 is 2148073494, and
    // minus 4294967296 that gives -2146893802. Its empty text also drops the line breaks, so the
    // entry ends right after the code.
    const Case cases[] = {
        {"F", "P", 3, 5, "t",
         "Error -> 时间[2026-1-2 3:4:5], 信息[F], 文件[P], 出错行[3]\r\n错误代码[5(0x00000005L)], 错误信息[t]\r\n\r\n"},
        {"F", "", 0, 0, "t", "Error -> 时间[2026-1-2 3:4:5], 信息[F]\r\n, 错误信息[t]\r\n\r\n"},
        {nullptr, nullptr, 0, 0x80090016u, "",
         "Error -> 时间[2026-1-2 3:4:5], \r\n错误代码[-2146893802(0x80090016L)]"},
        {"", "P", 0, 0, "t", "Error -> 时间[2026-1-2 3:4:5], 文件[P]\r\n, 错误信息[t]\r\n\r\n"},
    };
    for (const Case& c : cases) {
        CQV_Error err;
        err.SetErrorReturnType(2);
        err.SetErrorOutputFile("c:/logs/qv.txt");
        // Entries are appended, so the file of the previous case has to go first. Removing a file
        // that does not exist is no error here.
        fs::remove(LogFile());
        EXPECT_EQ(err.GetUserLastError(c.text, c.code, c.function, c.line, c.file, nullptr), c.code);
        EXPECT_EQ(LogBytes(), c.entry);
    }
}

TEST_F(ErrorLog, SilentModeWritesNothingAndFreeKeepsTheFile) {
    CQV_Error err;
    err.SetErrorOutputFile("c:/logs/qv.txt");
    // A new object is in mode 0. The error is still recorded and its code returned, but neither
    // the file nor the output text is produced.
    EXPECT_EQ(err.GetUserLastError("t", 7, "F", 9, "P", nullptr), 7u);
    EXPECT_FALSE(fs::exists(LogFile()));
    EXPECT_EQ(err.GetOutputInfo(), "");

    // Free clears the type, code, message, function name and line. The source file name "P" and
    // the log path stay, so the object can go on logging to the same file.
    err.Free();
    EXPECT_EQ(err.GetErrorType(), 0u);
    EXPECT_EQ(err.GetErrorCode(), 0u);
    EXPECT_EQ(err.GetErrorMsg(), "");
    EXPECT_EQ(err.GetErrorFuncName(), "");
    EXPECT_EQ(err.GetErrorNumber(), 0u);
    EXPECT_EQ(err.GetErrorFile(), "P");
    EXPECT_EQ(err.GetErrorOutputFile(), "c:/logs/qv.txt");

    // Copies carry every member.
    err.GetUserLastError("u", 8, "G", 10, "Q", nullptr);
    CQV_Error copy(err);
    EXPECT_EQ(copy.GetErrorCode(), 8u);
    EXPECT_EQ(copy.GetErrorFuncName(), "G");
    CQV_Error assigned;
    assigned = err;
    EXPECT_EQ(assigned.GetErrorOutputFile(), "c:/logs/qv.txt");
    EXPECT_EQ(assigned.GetErrorFile(), "Q");
}

TEST_F(ErrorLog, SystemErrorTakesTheLastErrorAndItsMessage) {
    char* buffer = nullptr;
    // Fetches the expected text from the system itself, so the test does not depend on the
    // language. With ALLOCATE_BUFFER the function stores a pointer in buffer, hence the cast;
    // LocalFree releases it.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                             ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    // The system text ends in CR LF, which the class strips. The check also keeps the unsigned n -
    // 2 from wrapping.
    ASSERT_GT(n, 2u);
    const std::string message(buffer, n - 2);
    LocalFree(buffer);

    CQV_Error err;
    err.SetErrorReturnType(2);
    err.SetErrorOutputFile("c:/logs/qv.txt");
    // Set directly before the call, because the calls above may change the last error. Code 0 in
    // the call tells the class to take it, and the message becomes the system's text while the
    // caller's text goes to the end of the entry.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(err.GetSystemLastError("打开文件", 0, "Open", 12, "f.cpp", nullptr),
              static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(err.GetErrorType(), QV_ERRTYPE_SYSTEM);
    EXPECT_EQ(err.GetErrorMsg(), message);
    EXPECT_EQ(LogBytes(), "Error -> 时间[2026-1-2 3:4:5], 信息[Open], 文件[f.cpp], 出错行[12]\r\n"
                          "错误代码[5(0x00000005L)] 系统错误信息[" + message +
                              "], 错误信息[打开文件]\r\n\r\n");

    // A given code keeps the caller's text; without a caller's text the text part is left out.
    fs::remove(LogFile());
    // With a code given, the system's text is not looked up. The caller's "t" fills both places in
    // the entry, and 0x57 is printed as 87.
    EXPECT_EQ(err.GetSystemLastError("t", 0x57, nullptr, 0, nullptr, nullptr), 0x57u);
    EXPECT_EQ(err.GetErrorMsg(), "t");
    EXPECT_EQ(LogBytes(), "Error -> 时间[2026-1-2 3:4:5], \r\n错误代码[87(0x00000057L)] 系统错误信息[t], 错误信息[t]\r\n\r\n");
    fs::remove(LogFile());
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(err.GetSystemLastError(nullptr, 0, nullptr, 0, nullptr, nullptr), 5u);
    // Without a caller's text the entry stops after the code, so the system text is missing from
    // it as well.
    EXPECT_EQ(LogBytes(), "Error -> 时间[2026-1-2 3:4:5], \r\n错误代码[5(0x00000005L)]");

    // A code without a system message leaves the text empty.
    SetLastError(0x7777);
    // The caller passed "t", but the message comes from the failed lookup and stays empty.
    EXPECT_EQ(err.GetSystemLastError("t", 0, nullptr, 0, nullptr, nullptr), 0x7777u);
    EXPECT_EQ(err.GetErrorMsg(), "");

    SetLastError(ERROR_ACCESS_DENIED);
    // For 88888888 the function uses the last error, set on the line above. Other values are
    // looked up directly, and one without a system text gives an empty string.
    EXPECT_EQ(err.GetSystemErrorMessage(88888888), message);
    EXPECT_EQ(err.GetSystemErrorMessage(ERROR_ACCESS_DENIED), message);
    EXPECT_EQ(err.GetSystemErrorMessage(0x7777), "");
}

TEST_F(ErrorLog, LogWriterFailures) {
    CQV_Error err;
    err.SetErrorReturnType(2);
    // A folder that does not exist: -6004 takes the place of the code; the rest stays.
    err.SetErrorOutputFile("c:/missing/qv.txt");
    // The writer's failure replaces both the returned and the stored code 5. A caller who needs
    // the first code cannot get it from the object afterwards.
    EXPECT_EQ(err.GetUserLastError("t", 5, "F", 1, "P", nullptr), QVERR_LOG_OPEN);
    EXPECT_EQ(err.GetErrorCode(), QVERR_LOG_OPEN);
    EXPECT_EQ(err.GetErrorMsg(), "t");
    EXPECT_EQ(err.GetErrorNumber(), 1u);

    // An empty path: nothing is written and the code stays.
    err.SetErrorOutputFile("");
    EXPECT_EQ(err.GetUserLastError("t", 5, "F", 1, "P", nullptr), 5u);
    // A null path is stored as an empty string, which means no log file.
    err.SetErrorOutputFile(nullptr);
    EXPECT_EQ(err.GetErrorOutputFile(), "");

    // An empty head: -6002 and the file untouched.
    err.SetErrorOutputFile("c:/logs/qv.txt");
    vort::test::WriteFileBytes(LogFile(), "keep");
    // Clears the code of the calls above, so the -6002 checked next must come from WriteLogHead.
    // The text "keep" would be gone if the file were opened for writing before the head is
    // checked.
    err.Free();
    err.WriteLogHead("");
    EXPECT_EQ(err.GetErrorCode(), QVERR_PARAM);
    EXPECT_EQ(LogBytes(), "keep");
}

TEST_F(ErrorLog, HeadTruncatesThenEntriesAppend) {
    CQV_Error err;
    err.SetErrorOutputFile("c:/logs/qv.txt");
    vort::test::WriteFileBytes(LogFile(), "old contents");
    // The object is still in mode 0: the head is written whatever the report mode, and it replaces
    // the old contents.
    err.WriteLogHead("QV log");
    EXPECT_EQ(err.GetErrorCode(), 0u);
    const std::string head = "QV log\r\n" + std::string(31, '=') + "\r\n\r\n";
    EXPECT_EQ(LogBytes(), head);

    // Informational entries only with the flag; the flag off leaves the error state alone.
    err.SetErrorReturnType(0);
    err.GetUserLastError("t", 5, nullptr, 0, nullptr, nullptr);
    // With the flag at 0 the call returns before it touches anything, so code 5 from the silent
    // error above is still there.
    err.WriteLogInfo("Fn", 0, "f.cpp", "stamp");
    EXPECT_EQ(LogBytes(), head);
    EXPECT_EQ(err.GetErrorCode(), 5u);

    // The flag alone decides about informational entries; the report mode is still 0 here.
    err.SetCanLogInfo(1);
    err.WriteLogInfo("Fn", 0, "f.cpp", "stamp");
    const std::string info1 = "Log -> 时间[2026-1-2 3:4:5], 信息[Fn], 调用文件[f.cpp]\r\n";
    EXPECT_EQ(LogBytes(), head + info1);
    EXPECT_EQ(err.GetErrorCode(), 0u);  // the entry starts with Free
    EXPECT_EQ(err.GetOutputInfo(), info1);
    // Empty names drop their parts but not the separator, which leaves ", , " before the line
    // number. The "stamp" argument does not appear in the entry.
    err.WriteLogInfo("", 42, "", "stamp");
    EXPECT_EQ(LogBytes(), head + info1 + "Log -> 时间[2026-1-2 3:4:5], , 行[42]\r\n");
}

TEST_F(ErrorLog, DefaultPathLiesOnDriveC) {
    // Also removes the logs folder made in SetUp. No path is set below, so the entry has to reach
    // the default file in a folder that is made anew.
    fs::remove_all(root() / "drive_c");  // drive C exists on every machine: the platform makes it
    CQV_Error err;
    err.SetErrorReturnType(2);
    EXPECT_EQ(err.GetUserLastError("t", 1, nullptr, 0, nullptr, nullptr), 1u);
    EXPECT_EQ(vort::test::ReadFileBytes(root() / "drive_c" / "QV_Crypto_ErrorLog.txt"),
              "Error -> 时间[2026-1-2 3:4:5], \r\n错误代码[1(0x00000001L)], 错误信息[t]\r\n\r\n");
}

// Modes 1 and 3 show message boxes, answered here by the scripted UI.
TEST_F(ErrorLog, MessageBoxModes) {
    using vort::ui::FromAnsi;
    const std::string entry = "Error -> 时间[2026-1-2 3:4:5], 信息[F]\r\n错误代码[5(0x00000005L)], 错误信息[t]\r\n\r\n";
    // One call in mode 1 or 3 and what it must show. A code other than 0 shows the whole entry as
    // an error; code 0 shows the bare text as a return message.
    struct Case {
        std::uint32_t mode;
        const char* text;
        std::uint32_t code;
        const char* caption;  // null: no box
        std::string shown;
        bool logged;
    };
    // The two rows with empty text and code 0 differ by mode: mode 1 shows no box, while mode 3
    // shows an empty one and still writes the log.
    const Case cases[] = {
        {1, "t", 5, "错误信息", entry, false},
        {1, "t", 0, "返回信息", "t", false},
        {1, "", 0, nullptr, "", false},
        {3, "t", 5, "错误信息", entry, true},
        {3, "", 0, "返回信息", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.text + " " + std::to_string(c.code));
        fs::remove(LogFile());
        // A new scope for each case, so Shown() holds the boxes of this call alone.
        vort::ui::ScriptedUiScope ui;
        CQV_Error err;
        err.SetErrorOutputFile("c:/logs/qv.txt");
        err.SetErrorReturnType(c.mode);
        EXPECT_EQ(err.GetUserLastError(c.text, c.code, "F", 0, nullptr, nullptr), c.code);
        const auto shown = ui.Shown();
        if (c.caption == nullptr) {
            EXPECT_TRUE(shown.empty());
        } else {
            // Stops here if the count is wrong, since shown[0] is read next.
            ASSERT_EQ(shown.size(), 1u);
            // The box texts are kept in another string form than the narrow literals, so the
            // expected values are converted first.
            EXPECT_EQ(shown[0].caption, FromAnsi(c.caption));
            EXPECT_EQ(shown[0].text, FromAnsi(c.shown));
            EXPECT_EQ(shown[0].flags, static_cast<uint32_t>(MB_OK));
        }
        EXPECT_EQ(fs::exists(LogFile()), c.logged);
    }

    // Mode 3 with a log file that cannot be opened: -6004, and the box is still shown.
    {
        vort::ui::ScriptedUiScope ui;
        CQV_Error err;
        err.SetErrorOutputFile("c:/missing/qv.txt");
        err.SetErrorReturnType(3);
        EXPECT_EQ(err.GetUserLastError("t", 5, "F", 0, nullptr, nullptr), QVERR_LOG_OPEN);
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].text, FromAnsi(entry));
    }

    // System errors: the entry captioned "系统错误信息", in modes 1 and 3.
    for (std::uint32_t mode : {1u, 3u}) {
        fs::remove(LogFile());
        vort::ui::ScriptedUiScope ui;
        CQV_Error err;
        err.SetErrorOutputFile("c:/logs/qv.txt");
        err.SetErrorReturnType(mode);
        EXPECT_EQ(err.GetSystemLastError("t", 0x57, nullptr, 0, nullptr, nullptr), 0x57u);
        const std::string systemEntry =
            "Error -> 时间[2026-1-2 3:4:5], \r\n错误代码[87(0x00000057L)] 系统错误信息[t], 错误信息[t]\r\n\r\n";
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].caption, FromAnsi("系统错误信息"));
        EXPECT_EQ(ui.Shown()[0].text, FromAnsi(systemEntry));
        EXPECT_EQ(fs::exists(LogFile()), mode == 3);
    }
}
