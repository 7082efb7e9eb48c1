// Call tracer, process log text and debug file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "enrolhost/CallTracer.h"
#include "enrolhost/DebugLog.h"
#include "testsupport/MachineRoot.h"

using namespace enrolhost;

namespace {

// Cuts each 16-bit unit to one char, so the result is exact only for ASCII text, which is what the
// compared strings hold.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// The tracer is one process-wide instance, so state left by one test would show up in the next.
// SetUp switches recording on with locations off and empties the logs; TearDown switches it off
// again and empties them once more.
class TracerTest : public ::testing::Test {
protected:
    void SetUp() override {
        CCallTracer& t = CCallTracer::Instance();
        t.m_Enabled = 1;
        t.m_ShowLocation = 0;
        ClearLogMessages();
    }
    void TearDown() override {
        CCallTracer::Instance().m_Enabled = 0;
        ClearLogMessages();
    }
};

TEST_F(TracerTest, OffRecordsNothing) {
    CCallTracer& t = CCallTracer::Instance();
    t.m_Enabled = 0;
    CallTraceArgList args;
    args.Add(u"1", CallTraceValue(CT_INT, uint64_t{5}));
    // With recording off the call returns 0 and keeps no line. When it is on, the return value is
    // the number of lines held, as the next test shows with 1 and then 2.
    EXPECT_EQ(t.TraceBefore(u"CertOpenStore", args, u"a.cpp", 1), 0u);
    EXPECT_EQ(t.GetText(), u"");
}

TEST_F(TracerTest, LineFormsWithAndWithoutLocation) {
    CCallTracer& t = CCallTracer::Instance();
    CallTraceArgList args;
    args.Add(u"1", CallTraceValue(CT_INT, uint64_t{65537}));
    args.Add(u"2", CallTraceValue(CT_VOID_PTR, nullptr));
    EXPECT_EQ(t.TraceBefore(u"CertGetPublicKeyLength", args, u"x\\y.cpp", 3), 1u);
    CallTraceArgList none;
    // The line number 9 and the null file leave no mark here, because m_ShowLocation is 0.
    EXPECT_EQ(t.TraceAfter(u"Nothing", none, nullptr, 9), 2u);
    EXPECT_EQ(t.GetText(),
              u"Call Before: CertGetPublicKeyLength(1[INT]=65537, 2[void*]=NULL);\r\nCall After: Nothing();\r\n");

    t.Clear();
    t.m_ShowLocation = 1;
    CallTraceArgList ret;
    ret.Add(u"retval", CallTraceValue(CT_INT, uint64_t{2048}));
    t.TraceAfter(u"CertGetPublicKeyLength", ret, u"C:\\src\\Certificate.cpp", 1041);
    t.TraceBefore(u"F", none, nullptr, 7);
    std::string text = Narrow(t.GetText());
    // [YYYY-MM-DD hh:mm:ss:mmm] is 25 characters.
    ASSERT_GT(text.size(), 40u);
    EXPECT_EQ(text.substr(0, 12), "Call After [");
    // "Call After " takes positions 0 to 10, so the 25-character stamp fills 11 to 35 and its
    // closing bracket sits at 35. The location and the call start at 36.
    EXPECT_EQ(text[35], ']');
    EXPECT_EQ(text.substr(36, text.find("\r\n") - 36), " [Certificate.cpp(1041)]: CertGetPublicKeyLength(retval[INT]=2048);");
    EXPECT_NE(text.find("] [(7)]: F();\r\n"), std::string::npos) << "a null file gives \"[(\"";
}

// Each row renders one value through CallTraceArgList. A null text marks a row whose result
// contains the address of a local variable; those two are compared after the loop, against text
// built at run time.
TEST_F(TracerTest, RenderingTable) {
    int32_t seven = 7;
    struct Case {
        CallTraceValue value;
        const char* type;
        const char* text;
        const char* why;
    } cases[] = {
        {CallTraceValue(25, &seven), "SHORT*", nullptr, "pointer then (%d) of the word"},
        {CallTraceValue(25, nullptr), "SHORT*", "NULL", "null pointer"},
        {CallTraceValue(CT_BOOL, uint64_t{0x100}), "bool", "False", "only the low byte counts"},
        {CallTraceValue(CT_BOOLEAN, uint64_t{2}), "boolean", "True", "any other low byte"},
        {CallTraceValue(CT_NOTHING, uint64_t{12}), "Nothing", "", "code 0 keeps its own (empty) text"},
        {CallTraceValue(51, uint64_t{12}), "N/A", "", "codes above 50"},
        {CallTraceValue(CT_INT, uint64_t{0xFFFFFFFF}), "INT", "-1", "%d of the low 32 bits"},
        {CallTraceValue(CT_ULONG, uint64_t{0xFFFFFFFF}), "ULONG", "4294967295", "%u"},
        {CallTraceValue(CT_CHAR, uint64_t{'A'}), "CHAR", "A", "a character"},
        {CallTraceValue(u"MY"), "WCHAR*", "MY", "wide text"},
        {CallTraceValue("ROOT"), "CHAR*", "ROOT", "narrow text"},
        {CallTraceValue(static_cast<const char*>(nullptr)), "CHAR*", "", "null text"},
        {CallTraceValue(36, &seven), "VARIANT_BOOL*", nullptr, "pointer without the word"},
        {CallTraceValue::Secret(CT_WSTR), "WCHAR*", "", "a password is never shown"},
    };
    for (const Case& c : cases) {
        CallTraceArgList l;
        l.Add(u"p", c.value);
        const CallTraceArg& a = l.Args().at(0);
        EXPECT_EQ(Narrow(a.type), c.type) << c.why;
        if (c.text) {
            EXPECT_EQ(Narrow(a.value), c.text) << c.why;
        }
    }
    char expected[32];
    CallTraceArgList l;
    l.Add(u"p", CallTraceValue(25, &seven));
    // The address is cut to its low 32 bits before printing, so on a 64-bit build only the last
    // eight hexadecimal digits are compared.
    std::snprintf(expected, sizeof expected, "0x%08X(7)", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&seven)));
    EXPECT_EQ(Narrow(l.Args()[0].value), expected);
    l.Clear();
    l.Add(u"p", CallTraceValue(36, &seven));
    // Type 36 prints the pointer alone, so the expected text is the first 10 characters: "0x" and
    // eight digits, without "(7)".
    EXPECT_EQ(Narrow(l.Args()[0].value), std::string(expected).substr(0, 10));
}

TEST_F(TracerTest, LogMessageCarriesTraceAndHonoursBound) {
    CallTraceArgList none;
    CCallTracer::Instance().TraceBefore(u"F", none, nullptr, 1);
    AppendLogMessage(nullptr, "f.cpp", "G", 2, "msg %d", 5);
    // The message comes first, then the trace text with its own line end, then the line end of the
    // entry, which is why two line ends meet.
    EXPECT_EQ(g_LogMsg, "msg 5Call Before: F();\r\n\r\n");

    ClearLogMessages();
    EXPECT_EQ(GetLogMessages(), u"");
    EXPECT_EQ(CCallTracer::Instance().GetText(), u"");

    // One character below the bound of 0x400000. The size is tested before appending, so the entry
    // of 3 characters ("m" and the line end) may carry the log past the bound.
    g_LogMsg.assign(0x3FFFFF, 'x');
    AppendLogMessage(nullptr, "f.cpp", "G", 2, "m");
    EXPECT_EQ(g_LogMsg.size(), 0x3FFFFFu + 3) << "below the bound: appended";
    g_LogMsg.assign(0x400000, 'x');
    AppendLogMessage(nullptr, "f.cpp", "G", 2, "m");
    EXPECT_EQ(g_LogMsg, "m\r\n") << "at the bound: emptied first";

    std::string big(6000, 'y');
    g_LogMsg.clear();
    AppendLogMessage(nullptr, "f.cpp", "G", 2, "%s", big.c_str());
    // 5119 characters of the message survive, and the line end is added after the cut, giving
    // 5121.
    EXPECT_EQ(g_LogMsg.size(), 5119u + 2) << "a long message is cut to its buffer";
}

TEST_F(TracerTest, TraceStaysUnderItsCap) {
    CCallTracer& t = CCallTracer::Instance();
    CallTraceArgList args;
    args.Add(u"1", CallTraceValue(std::u16string(5000, u'a').c_str()));
    size_t held = 0;
    // 500 lines of over 5000 characters come to more than 5,000,000 bytes at two bytes a
    // character. Fewer than 500 held lines shows that the cap took effect.
    for (int i = 0; i < 500; ++i) held = t.TraceBefore(u"F", args, nullptr, i);
    EXPECT_LT(held, 500u);
    EXPECT_LE(t.GetText().size() * 2, CCallTracer::kMaxTraceBytes);
    EXPECT_NE(t.GetText().find(u"F(1[WCHAR*]="), std::u16string::npos);
}

class DebugLogTest : public vort::test::MachineRootTest {
protected:
    std::filesystem::path LogPath() { return root() / "drive_d" / "enrolhost.log"; }
};

// The log file's existence is the switch: writing creates neither the folder nor, once the folder
// is there, the file.
TEST_F(DebugLogTest, NothingWithoutTheFile) {
    QORIPC::CDebugLog log("enrolhost.log");
    log.Write("m", "d", "a.cpp", "F", 1);
    EXPECT_FALSE(std::filesystem::exists(root() / "drive_d"));
    std::filesystem::create_directories(root() / "drive_d");
    log.Write("m", "d", "a.cpp", "F", 1);
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

TEST_F(DebugLogTest, LinesWithLabels) {
    // An empty file at the path is enough to turn logging on.
    vort::test::WriteFileBytes(LogPath(), "");
    QORIPC::CDebugLog log("enrolhost.log");
    log.Write("DeleteUSBCert查找被删除证书完成", nullptr, "C:\\src\\CertOper.cpp", "QORIPC::CCertOper::DeleteUSBCert", 450);
    log.WriteNumber("n", -1, "/src/a.cpp", "F", 1);
    // Passed as a 64-bit number, the code prints as positive 2148073487, while the -1 above keeps
    // its sign.
    log.WriteNumber("n", int64_t{0x8009000F}, "plain.cpp", "F", 2);
    // The explicit length 3 carries the zero byte through. The path mixes both separators, and the
    // name starts after the last of either kind, giving z.cpp.
    log.WriteData("z", "a\0b", 3, "x/y\\z.cpp", "F", 3);
    std::string text = vort::test::ReadFileBytes(LogPath());

    std::vector<std::string> lines;
    for (size_t p = 0, q; (q = text.find("\r\n", p)) != std::string::npos; p = q + 2) lines.push_back(text.substr(p, q - p));
    ASSERT_EQ(lines.size(), 4u);
    // Adding two bytes of line end per line must give the whole file, so nothing may follow the
    // last line end.
    EXPECT_EQ(text.size(), [&] { size_t n = 0; for (auto& l : lines) n += l.size() + 2; return n; }());
    // 时间：Www Mmm dd hh:mm:ss yyyy 文件名：...
    EXPECT_EQ(lines[0].rfind("时间：", 0), 0u);
    EXPECT_NE(lines[0].find(" 文件名：CertOper.cpp 函数：QORIPC::CCertOper::DeleteUSBCert 行号：450--"
                            "DeleteUSBCert查找被删除证书完成 "),
              std::string::npos);
    // The second text was null here, yet the space that follows the first text is still written.
    EXPECT_EQ(lines[0].back(), ' ');
    EXPECT_NE(lines[1].find(" 文件名：a.cpp 函数：F 行号：1--n -1"), std::string::npos);
    EXPECT_NE(lines[2].find(" 文件名：plain.cpp 函数：F 行号：2--n 2148073487"), std::string::npos);
    // The length is given explicitly because a std::string built from the bare literal would stop
    // at the zero byte.
    EXPECT_NE(lines[3].find(std::string("文件名：z.cpp 函数：F 行号：3--z a\0b", sizeof("文件名：z.cpp 函数：F 行号：3--z a\0b") - 1)),
              std::string::npos);

    // The same log object has already written four lines, so this shows that the file is looked
    // for again at a later write and not only at the first.
    std::filesystem::remove(LogPath());
    log.Write("m", nullptr, "a", "F", 1);
    EXPECT_FALSE(std::filesystem::exists(LogPath())) << "deleting the file switches logging off";
}

}  // namespace
