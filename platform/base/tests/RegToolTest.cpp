// The reg program run as a child over the test's machine root: values of every type through add,
// query, export and import; registration files from the system's registry editor's forms; and
// malformed files refused with their line named and nothing written.
#include <windows.h>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "vort/RegFile.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vort::regfile::Utf16;

// code stays -1 when the program could not be started or was ended by a signal, so it matches no
// exit code a test expects.
struct RegRun {
    int code = -1;
    std::string out;  // standard output and error together
};

// Runs the reg program with args, feeds it input and collects what it prints. The parent closes
// its copies of the child's pipe ends, then sends the input, reads the output to its end and waits
// last; this order keeps the two from blocking each other.
RegRun Reg(const std::vector<std::string>& args, const std::string& input = std::string()) {
    std::vector<std::string> all = {VORT_REG};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], in[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(in), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Errors share the pipe of standard output, so one read loop gets both in the order written.
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Without this the child would hold a write end of its own input and never see end of file
    // there.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    pid_t pid = -1;
    RegRun r;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The read loop below ends when no write end of out is left open, so the parent's copy has to
    // go first.
    close(out[1]);
    close(in[0]);
    if (rc != 0) {
        close(out[0]);
        close(in[1]);
        return r;
    }
    if (!input.empty()) {
        EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    // Ends the child's input, so a prompt with no answer left reads end of file instead of
    // waiting.
    close(in[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Waiting comes after the output is drained: a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A value as the W calls read it: type and bytes, or type 0xFFFF when missing.
std::pair<DWORD, std::string> Read(HKEY root, const char16_t* key, const char16_t* name) {
    HKEY k = nullptr;
    // A missing key and a missing value give the same result; KeyExists tells the two apart.
    if (RegOpenKeyExW(root, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return {0xFFFF, ""};
    DWORD type = 0, size = 0;
    std::string data;
    // The first call has no buffer and yields the size in bytes; the second fills the string,
    // which is then trimmed to the size reported. String types keep their terminating zeros, so
    // expected values are built with StringData and not from bare text.
    if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        data.resize(size);
        RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        data.resize(size);
    } else {
        type = 0xFFFF;
    }
    RegCloseKey(k);
    return {type, data};
}

bool KeyExists(HKEY root, const char16_t* key) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// The four bytes as they lie in memory, with the length given because zeros are part of the value:
// on a little-endian machine 1 becomes 01 00 00 00.
std::string Dword(DWORD d) { return std::string(reinterpret_cast<const char*>(&d), 4); }

void WriteFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string Utf16LeFile(const std::string& utf8) {
    // The mark FF FE comes first, then each UTF-16 unit with its low byte first: "A" becomes 41
    // 00.
    std::string out = "\xFF\xFE";
    for (char16_t c : Utf16(utf8)) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

class RegToolTest : public vort::test::MachineRootTest {};

// One row per type the suite's settings use, with the data as reg add takes it, as reg query
// shows it and as the registry holds it.
struct ValueCase {
    const char* name;
    const char* type;
    std::string given;
    std::string shown;
    DWORD regType;
    std::string bytes;
};

// The rows are checked three times: in the registry after add, in the output of query, and in the
// registry again after export, delete and import. Because of the delete, what is read at the end
// must have come from the exported file.
TEST_F(RegToolTest, EveryTypeRoundTripsThroughAddQueryExportAndImport) {
    // given and shown differ where reg changes the form: a DWORD goes in as decimal or 0x text and
    // comes out as lower-case hex (4294967295 as 0xffffffff), while binary comes out in upper case
    // (00ff10A0 as 00FF10A0). In a multi-string, a backslash and a 0 typed as two characters part
    // the items.
    const std::vector<ValueCase> cases = {
        {"SealServiceHost", "REG_SZ", "seal.ca.example.cn", "seal.ca.example.cn", REG_SZ,
         vort::regfile::StringData(u"seal.ca.example.cn")},
        {"Quoted \"name\" \\ here", "REG_SZ", "a \"quoted\" \\ back\\slash", "a \"quoted\" \\ back\\slash", REG_SZ,
         vort::regfile::StringData(u"a \"quoted\" \\ back\\slash")},  // escapes in names and data
        {"中文名", "REG_SZ", "证书服务", "证书服务", REG_SZ, vort::regfile::StringData(u"证书服务")},
        {"Empty", "REG_SZ", "", "", REG_SZ, vort::regfile::StringData(u"")},
        {"LogPath", "REG_EXPAND_SZ", "%TEMP%\\vort.log", "%TEMP%\\vort.log", REG_EXPAND_SZ,
         vort::regfile::StringData(u"%TEMP%\\vort.log")},
        {"DebugOutput", "REG_DWORD", "1", "0x1", REG_DWORD, Dword(1)},
        {"MaxDownloadBytes", "REG_DWORD", "0x20000000", "0x20000000", REG_DWORD, Dword(0x20000000)},
        {"Max", "REG_DWORD", "4294967295", "0xffffffff", REG_DWORD, Dword(0xFFFFFFFF)},
        {"AllowedOrigins", "REG_MULTI_SZ", "https://ca.example.cn\\0http://127.0.0.1:8080",
         "https://ca.example.cn\\0http://127.0.0.1:8080", REG_MULTI_SZ,
         vort::regfile::MultiStringData({u"https://ca.example.cn", u"http://127.0.0.1:8080"})},
        {"Blob", "REG_BINARY", "00ff10A0", "00FF10A0", REG_BINARY, std::string("\x00\xff\x10\xa0", 4)},
        // Long enough for the export's hex lines to continue with '\'.
        {"LongBlob", "REG_BINARY", std::string(128, 'a'), std::string(128, 'A'), REG_BINARY,
         std::string(64, '\xaa')},
    };
    const std::string key = "HKLM\\SOFTWARE\\Vort\\RegToolTest";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegRun add = Reg({"add", key, "/v", c.name, "/t", c.type, "/d", c.given, "/f"});
        EXPECT_EQ(add.code, 0) << add.out;
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vort\\RegToolTest", Utf16(c.name).c_str()),
                  std::make_pair(c.regType, c.bytes));
        RegRun query = Reg({"query", key, "/v", c.name});
        EXPECT_EQ(query.code, 0);
        // Four blanks stand before and between name, type and data; matching up to the newline
        // also catches extra text after the data.
        EXPECT_NE(query.out.find("    " + std::string(c.name) + "    " + c.type + "    " + c.shown + "\n"), std::string::npos)
            << query.out;
    }
    // A subkey with a default value makes the export go below the named key; it shows up there as
    // a section of its own with an @ line.
    ASSERT_EQ(Reg({"add", key + "\\Child", "/ve", "/d", "default", "/f"}).code, 0);

    const fs::path file = root() / "settings.reg";
    RegRun exported = Reg({"export", key, file.string()});
    ASSERT_EQ(exported.code, 0) << exported.out;
    ASSERT_EQ(Reg({"delete", key, "/f"}).code, 0);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vort\\RegToolTest"));

    RegRun imported = Reg({"import", file.string()});
    ASSERT_EQ(imported.code, 0) << imported.out;
    for (const auto& c : cases) {
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vort\\RegToolTest", Utf16(c.name).c_str()),
                  std::make_pair(c.regType, c.bytes))
            << c.name;
    }
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vort\\RegToolTest\\Child", u""),
              std::make_pair(static_cast<DWORD>(REG_SZ), vort::regfile::StringData(u"default")));

    // The export is the registry editor's form: UTF-16LE with its mark, the header, hex lines
    // continued with '\'.
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    vort::regfile::ParseResult again = vort::regfile::Parse(bytes);
    ASSERT_TRUE(again.ok) << again.line << " " << again.error;
    // Skips the two bytes of the mark and halves the rest, since each char16_t takes two; reading
    // them in place relies on a little-endian machine.
    const std::string text = vort::regfile::Utf8(std::u16string(reinterpret_cast<const char16_t*>(bytes.data() + 2),
                                                                (bytes.size() - 2) / 2));
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vort\\RegToolTest]\r\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("\"DebugOutput\"=dword:00000001\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"Quoted \\\"name\\\" \\\\ here\"=\"a \\\"quoted\\\" \\\\ back\\\\slash\"\r\n"), std::string::npos);
    // A comma, a backslash, a line break and two blanks inside a run of aa bytes: this can come
    // from LongBlob, whose 64 bytes are split over several lines.
    EXPECT_NE(text.find(",\\\r\n  aa,"), std::string::npos);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vort\\RegToolTest\\Child]\r\n@=\"default\"\r\n"), std::string::npos);
}

TEST_F(RegToolTest, ImportsBothEncodingsContinuationsAndDeletions) {
    // Old gets a subkey so that its removal has to take a tree; Keep gets one value the file
    // deletes and one it does not mention.
    ASSERT_EQ(Reg({"add", "HKCU\\Software\\Vort\\Old\\Deep", "/v", "x", "/d", "1", "/f"}).code, 0);
    ASSERT_EQ(Reg({"add", "HKCU\\Software\\Vort\\Keep", "/v", "gone", "/d", "1", "/f"}).code, 0);
    ASSERT_EQ(Reg({"add", "HKCU\\Software\\Vort\\Keep", "/v", "stays", "/d", "1", "/f"}).code, 0);
    const std::string body =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; a comment\r\n"
        "[-HKEY_CURRENT_USER\\Software\\Vort\\Old]\r\n"
        "\r\n"
        "[HKEY_CURRENT_USER\\Software\\Vort\\Keep]\r\n"
        "\"gone\"=-\r\n"
        "\"Origins\"=hex(7):68,00,74,00,74,00,70,00,73,00,3a,00,2f,00,2f,00,61,00,00,00,\\\r\n"
        "  62,00,00,00,00,00\r\n"
        "\"Path\"=hex(2):25,00,41,00,25,00,00,00\r\n"
        "@=\"默认\"\r\n"
        "\"Bin\"=hex:01,\\\n"
        "    02,03\r\n";
    // The same text as UTF-8 without a mark, as UTF-8 with one and as UTF-16LE; the outcome must
    // not depend on which it is.
    for (const std::string& bytes : {body, "\xEF\xBB\xBF" + body, Utf16LeFile(body)}) {
        const fs::path file = root() / "in.reg";
        WriteFile(file, bytes);
        RegRun r = Reg({"import", file.string()});
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Vort\\Old"));
        EXPECT_EQ(Read(HKEY_CURRENT_USER, u"Software\\Vort\\Keep", u"gone").first, 0xFFFFu);
        EXPECT_EQ(Read(HKEY_CURRENT_USER, u"Software\\Vort\\Keep", u"stays").first, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(Read(HKEY_CURRENT_USER, u"Software\\Vort\\Keep", u"Origins"),
                  std::make_pair(static_cast<DWORD>(REG_MULTI_SZ), vort::regfile::MultiStringData({u"https://a", u"b"})));
        EXPECT_EQ(Read(HKEY_CURRENT_USER, u"Software\\Vort\\Keep", u"Path"),
                  std::make_pair(static_cast<DWORD>(REG_EXPAND_SZ), vort::regfile::StringData(u"%A%")));
        EXPECT_EQ(Read(HKEY_CURRENT_USER, u"Software\\Vort\\Keep", u""),
                  std::make_pair(static_cast<DWORD>(REG_SZ), vort::regfile::StringData(u"默认")));
        EXPECT_EQ(Read(HKEY_CURRENT_USER, u"Software\\Vort\\Keep", u"Bin"),
                  std::make_pair(static_cast<DWORD>(REG_BINARY), std::string("\x01\x02\x03")));
        // Puts back what the import just removed, or the deletions in the next encoding would have
        // nothing to act on.
        ASSERT_EQ(Reg({"add", "HKCU\\Software\\Vort\\Old\\Deep", "/v", "x", "/d", "1", "/f"}).code, 0);
        ASSERT_EQ(Reg({"add", "HKCU\\Software\\Vort\\Keep", "/v", "gone", "/d", "1", "/f"}).code, 0);
    }
}

// A malformed file writes nothing, not even the keys before its bad line, and names that line.
struct BadFile {
    const char* why;
    std::string text;
    int line;
};

TEST_F(RegToolTest, MalformedFileWritesNothingAndNamesTheLine) {
    const std::string good = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vort\\Bad]\r\n\"first\"=\"written first\"\r\n";
    const std::vector<BadFile> cases = {
        {"bad header", "REGEDIT4\r\n\r\n" + good, 1},
        {"header after blank lines", "\r\n\r\nWindows Registry Editor Version 4.00\r\n" + good, 3},
        {"unterminated string", "Windows Registry Editor Version 5.00\r\n\r\n" + good + "\"x\"=\"open\r\n", 5},
        {"unterminated name", "Windows Registry Editor Version 5.00\r\n\r\n" + good + "\"x=\"y\"\r\n", 5},
        {"bad escape", "Windows Registry Editor Version 5.00\r\n\r\n" + good + "\"x\"=\"a\\n\"\r\n", 5},
        {"bad hex", "Windows Registry Editor Version 5.00\r\n\r\n" + good + "\"x\"=hex:01,zz\r\n", 5},
        {"hex byte too long", "Windows Registry Editor Version 5.00\r\n\r\n" + good + "\"x\"=hex:012\r\n", 5},
        {"odd UTF-16 bytes", "Windows Registry Editor Version 5.00\r\n\r\n" + good + "\"x\"=hex(7):61\r\n", 5},
        {"bad continuation", "Windows Registry Editor Version 5.00\r\n\r\n" + good + "\"x\"=hex:01,\\\r\n  q2\r\n", 5},
        {"unknown type", "Windows Registry Editor Version 5.00\r\n\r\n" + good + "\"x\"=qword:0000000000000001\r\n", 5},
        {"unknown hex type", "Windows Registry Editor Version 5.00\r\n\r\n" + good + "\"x\"=hex(b):01,00\r\n", 5},
        {"bad dword", "Windows Registry Editor Version 5.00\r\n\r\n" + good + "\"x\"=dword:123456789\r\n", 5},
        {"bad root", "Windows Registry Editor Version 5.00\r\n\r\n" + good + "[HKEY_NOWHERE\\x]\r\n", 5},
        {"unclosed key", "Windows Registry Editor Version 5.00\r\n\r\n" + good + "[HKEY_LOCAL_MACHINE\\x\r\n", 5},
        {"value before any key", "Windows Registry Editor Version 5.00\r\n\"x\"=\"y\"\r\n" + good, 2},
        {"stray text", "Windows Registry Editor Version 5.00\r\n\r\n" + good + "garbage\r\n", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path file = root() / "bad.reg";
        WriteFile(file, c.text);
        RegRun r = Reg({"import", file.string()});
        EXPECT_EQ(r.code, 1);
        // The message says "line N" in Chinese; the blanks around the number keep 5 from matching
        // 15.
        EXPECT_NE(r.out.find("第 " + std::to_string(c.line) + " 行"), std::string::npos) << r.out;
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vort\\Bad"));
        // The same text in UTF-16 fails on the same line.
        WriteFile(file, Utf16LeFile(c.text));
        RegRun wide = Reg({"import", file.string()});
        EXPECT_EQ(wide.code, 1);
        EXPECT_NE(wide.out.find("第 " + std::to_string(c.line) + " 行"), std::string::npos) << wide.out;
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vort\\Bad"));
    }
}

TEST_F(RegToolTest, ExitCodesAndPromptsFollowTheSystemTool) {
    // Rows run in order on one registry: the add with "/d x /f" creates the value n that a later
    // row deletes, so moving rows can change their results. Among the refused data are 4294967296,
    // one more than 32 bits hold; "abc", which has half a byte left over; and a multi-string with
    // an empty item in the middle, which would read as the end of the list.
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{}, 1},
        {{"frobnicate"}, 1},
        {{"query"}, 1},
        {{"query", "HKLM\\SOFTWARE\\Vort\\Missing"}, 1},
        {{"query", "HKXX\\SOFTWARE"}, 1},
        {{"add", "HKLM\\SOFTWARE\\Vort\\T", "/v", "n", "/t", "REG_QWORD", "/d", "1", "/f"}, 1},
        {{"add", "HKLM\\SOFTWARE\\Vort\\T", "/v", "n", "/t", "REG_DWORD", "/d", "12x", "/f"}, 1},
        {{"add", "HKLM\\SOFTWARE\\Vort\\T", "/v", "n", "/t", "REG_DWORD", "/d", "4294967296", "/f"}, 1},
        {{"add", "HKLM\\SOFTWARE\\Vort\\T", "/v", "n", "/t", "REG_BINARY", "/d", "abc", "/f"}, 1},
        {{"add", "HKLM\\SOFTWARE\\Vort\\T", "/v", "n", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b", "/f"}, 1},
        {{"add", "HKLM\\SOFTWARE\\Vort\\T", "/v", "n", "/d"}, 1},
        {{"add", "HKLM\\SOFTWARE\\Vort\\T", "/v", "n", "/d", "x", "/f"}, 0},
        {{"query", "HKLM\\SOFTWARE\\Vort\\T", "/v", "missing"}, 1},
        {{"delete", "HKLM\\SOFTWARE\\Vort\\T", "/v", "missing", "/f"}, 1},
        {{"delete", "HKLM\\SOFTWARE\\Vort\\T", "/v", "n", "/f"}, 0},
        {{"delete", "HKLM", "/f"}, 1},
        {{"import", (root() / "none.reg").string()}, 1},
        {{"export", "HKLM\\SOFTWARE\\Vort\\Missing", (root() / "x.reg").string()}, 1},
        {{"/?"}, 0},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        RegRun r = Reg(c.args);
        EXPECT_EQ(r.code, c.code) << shown << "\n" << r.out;
    }
    // A value replaced, or a key deleted, without /f is asked about; "No" keeps it.
    ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Vort\\T", "/v", "n", "/d", "old", "/f"}).code, 0);
    // The answer arrives on standard input. A refusal ends with code 1, the same as an error, so
    // the value is read back to show that it was kept.
    EXPECT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Vort\\T", "/v", "n", "/d", "new"}, "no\n").code, 1);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vort\\T", u"n").second, vort::regfile::StringData(u"old"));
    EXPECT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Vort\\T", "/v", "n", "/d", "new"}, "yes\n").code, 0);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vort\\T", u"n").second, vort::regfile::StringData(u"new"));
    // A single letter is accepted as well as the full word, here and for the y below.
    EXPECT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\Vort\\T"}, "n\n").code, 1);
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vort\\T"));
    RegRun all = Reg({"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vort"});
    EXPECT_EQ(all.code, 0);
    // The newlines on both sides make the subkey a line of its own, shown with the full root name
    // though it was added under HKLM.
    EXPECT_NE(all.out.find("\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Vort\\T\n"), std::string::npos) << all.out;
    EXPECT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\Vort\\T"}, "y\n").code, 0);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vort\\T"));
}

// Truncations and single-byte changes of a valid file: the reader either takes the result or
// names a line within the file, and never reads past it (the sanitizers watch).
TEST(RegFileTest, MutationsAreTakenOrRefusedWithALine) {
    const std::string valid =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vort\\x]\r\n"
        "\"a\"=\"b\\\\c\"\r\n\"d\"=dword:0000000a\r\n\"e\"=hex(7):61,00,00,00,\\\r\n  00,00\r\n@=hex:01\r\n";
    // The text has eight lines, two of them taken by the continued hex value; 9 allows for the
    // empty rest after the last line break.
    const int lines = 9;
    // Runs from the empty text up to and including the whole one. A cut text may still be valid,
    // so the line is checked just for refusals.
    for (size_t cut = 0; cut <= valid.size(); ++cut) {
        auto r = vort::regfile::Parse(valid.substr(0, cut));
        if (!r.ok) EXPECT_TRUE(r.line >= 1 && r.line <= lines) << cut;
    }
    for (size_t at = 0; at < valid.size(); ++at) {
        // Characters with a meaning in the format, plus a zero byte and z, which is no hex digit.
        // A '\n' put over another character can split a line in two, hence lines + 1 below.
        for (char c : {'\0', '"', '\\', '[', ']', '=', ',', 'z', '\n'}) {
            std::string m = valid;
            m[at] = c;
            auto r = vort::regfile::Parse(m);
            if (!r.ok) EXPECT_TRUE(r.line >= 1 && r.line <= lines + 1) << at;
        }
    }
}

}  // namespace
