// keyctl's log writer and its own Base64 helpers.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Base64Text.h"
#include "FileLogger.h"
#include "LogSwitches.h"
#include "testsupport/MachineRoot.h"
#include "vort/win/Registry.h"

namespace {

using keyctl::FileLogger;
using keyctl_test::SetLogFile;

class LoggerTest : public vort::test::MachineRootTest {
protected:
    // Lists the files below the test's root so that two moments can be compared. Files directly in
    // a folder named "registry" are left out, so that a change there does not count as a written
    // log.
    std::set<std::string> Files() const {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root()))
            if (e.is_regular_file() && e.path().parent_path().filename() != "registry") out.insert(e.path().string());
        return out;
    }
};

TEST_F(LoggerTest, WithoutTheSwitchNothingIsWritten) {
    const std::string empty;
    // A null pointer stands for no value and &empty for an empty one. The cast gives both list
    // elements the same type, without which the loop would not compile.
    for (const std::string* value : {static_cast<const std::string*>(nullptr), &empty}) {
        SetLogFile(value);
        // Taken after SetLogFile, so whatever setting the switch writes is already in the list and
        // only the logger can add to it.
        std::set<std::string> before = Files();
        FileLogger logger("TAG");
        EXPECT_FALSE(logger.Enabled());
        logger.Log("KeySore-SignData", 10, "src=%s", "abc");
        EXPECT_EQ(Files(), before) << (value == nullptr ? "no value" : "an empty value");
    }
}

// The log records the data being signed: the user alone may read it, whether the logger makes
// the file or finds it made by someone else with wider rights.
TEST_F(LoggerTest, TheLogFileIsReadableByTheUserAlone) {
    namespace fs = std::filesystem;
    // The test's C: drive lies under drive_c, so C:\logs\new.log in the switch is new.log in this
    // folder.
    const fs::path folder = root() / "drive_c" / "logs";
    fs::create_directories(folder);
    vort::test::WriteFileBytes(folder / "old.log", "earlier\n");
    // With 0644 group and others can read the file, a right that the logger has to take away.
    fs::permissions(folder / "old.log", fs::perms(0644));
    for (const char* name : {"new.log", "old.log"}) {
        const std::string path = std::string("C:\\logs\\") + name;
        SetLogFile(&path);
        FileLogger logger("TAG");
        ASSERT_TRUE(logger.Enabled()) << name;
        logger.Log("KeySore-SignData", 1, "src=%s", "abc");
        // Compares all nine permission bits with 0600, so rights left to others and rights missing
        // for the owner both fail.
        EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << name;
        EXPECT_NE(vort::test::ReadFileBytes(folder / name).find("src=abc"), std::string::npos) << name;
    }
    // rfind with position 0 tests the beginning only: the old line must still open the file after
    // the new one is added.
    EXPECT_EQ(vort::test::ReadFileBytes(folder / "old.log").rfind("earlier\n", 0), 0u) << "appended to";
}

TEST_F(LoggerTest, LinesHaveFourTabSeparatedFieldsAndMessagesStayAsWritten) {
    const std::string path = "C:\\logs\\keyctl.log";
    std::filesystem::create_directories(root() / "drive_c" / "logs");
    SetLogFile(&path);
    FileLogger logger("TAG");
    ASSERT_TRUE(logger.Enabled());
    // The last argument contains percent signs of its own. They must reach the file unchanged,
    // which fails if the finished message is used as a format a second time.
    logger.Log("KeySore-SignData", 42, "KeyType=%d(1:RSA 2:SM2) src=%s", 2, "100%d %s %%");
    // There are no arguments, yet "%%" must still become "%": the text is treated as a format in
    // every case.
    logger.Log("KeyManager-EnumKeyStore-Start", 7, "rate 50%% done");
    // Far longer than a usual line, to show that a message is neither cut off nor split.
    const std::string big(150000, 'x');
    logger.Log("Big", 1, "%s", big.c_str());

    // Binary mode keeps the bytes as written, so a carriage return before the line feed would show
    // up in the comparison.
    std::ifstream in(root() / "drive_c" / "logs" / "keyctl.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::vector<std::string> lines;
    // Splits at line feeds and fails on a remainder without one, so the last line needs its line
    // feed too.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "every line ends with a line feed";
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 3u);
    // The fourth field is built from the arguments of Log: the operation, "line=" with the number,
    // then the formatted text.
    const std::vector<std::string> messages = {"KeySore-SignData line=42 KeyType=2(1:RSA 2:SM2) src=100%d %s %%",
                                               "KeyManager-EnumKeyStore-Start line=7 rate 50% done",
                                               "Big line=1 " + big};
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> fields;
        size_t start = 0;
        // Three tabs form one separator, so the search continues three characters further on. The
        // piece after the last separator is added below the loop.
        for (size_t sep; (sep = lines[i].find("\t\t\t", start)) != std::string::npos; start = sep + 3)
            fields.push_back(lines[i].substr(start, sep - start));
        fields.push_back(lines[i].substr(start));
        // Only the first 80 characters go into the failure text, since one line is over 150000
        // long.
        ASSERT_EQ(fields.size(), 4u) << lines[i].substr(0, 80);
        EXPECT_EQ(fields[0].size(), 19u) << "local time as %Y-%m-%d %H:%M:%S";
        EXPECT_EQ(fields[0][4], '-');
        EXPECT_EQ(fields[0][13], ':');
        EXPECT_EQ(fields[1], "TAG");
        EXPECT_EQ(fields[2], "WARN");
        EXPECT_EQ(fields[3], messages[i]);
    }
    // FormatLogLine receives a finished message and only joins the fields, so "%s" passes through
    // it untouched.
    EXPECT_EQ(keyctl::FormatLogLine("2026-01-02 03:04:05", "TAG", "WARN", "x%s"),
              "2026-01-02 03:04:05\t\t\tTAG\t\t\tWARN\t\t\tx%s\n");
}

TEST(Base64TextTest, DecodingChecksTheCapacityAndSkipsWhatIsNotBase64) {
    unsigned char out[8] = {};
    // The capacity goes in as the size of the buffer and comes back as the number of bytes
    // written. "QUJD" needs 3, so 2 is refused and exactly 3 is enough.
    long capacity = 2;
    EXPECT_FALSE(keyctl::DecodeBase64Table("QUJD", 4, out, &capacity));
    capacity = 3;
    ASSERT_TRUE(keyctl::DecodeBase64Table("QUJD", 4, out, &capacity));
    EXPECT_EQ(capacity, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "ABC");

    struct Case {
        std::string text;
        std::string bytes;
        const char* why;
    } cases[] = {
        {"QU JD\r\nQUI=", "ABCAB", "blanks and line breaks inside are skipped; one = gives two bytes"},
        {"QQ==", "A", "two = give one byte"},
        {"QU*J!D", "ABC", "other bytes outside the alphabet are skipped"},
        {"QUJDQQ", "ABC", "an unfinished last group gives nothing"},
        {"", "", "empty"},
    };
    // The capacity is set anew for each case because the call before replaced it with its result.
    for (const Case& c : cases) {
        unsigned char buf[16] = {};
        long cap = sizeof buf;
        ASSERT_TRUE(keyctl::DecodeBase64TableText(c.text, buf, &cap)) << c.why;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(cap)), c.bytes) << c.why;
    }
    // A second group that does not fit: the first stays written.
    unsigned char two[4] = {};
    // Room for 4 bytes where the two groups need 6: the first 3 are written before the second
    // group is refused, so a false result does not mean an untouched buffer.
    long cap = 4;
    EXPECT_FALSE(keyctl::DecodeBase64Table("QUJDQUJD", 8, two, &cap));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(two), 3), "ABC");
}

TEST(Base64TextTest, EncodingPadsTheLastGroup) {
    // Starts with other content to show that the encoder replaces the text and does not append to
    // it.
    std::string text = "old content";
    keyctl::EncodeBase64Text(reinterpret_cast<const unsigned char*>("A"), 1, text);
    EXPECT_EQ(text, "QQ==");
    keyctl::EncodeBase64Text(reinterpret_cast<const unsigned char*>("AB"), 2, text);
    EXPECT_EQ(text, "QUI=");
    keyctl::EncodeBase64Text(reinterpret_cast<const unsigned char*>("ABC"), 3, text);
    EXPECT_EQ(text, "QUJD");
    // With a length of 0 a null pointer is accepted, and the text of the previous call is cleared.
    keyctl::EncodeBase64Text(nullptr, 0, text);
    EXPECT_EQ(text, "");
}

// In pieces, of characters of either width, the decoder gives what the whole text gives, and the
// encoder in pieces what EncodeBase64Text gives; a character beyond ASCII is noticed.
TEST(Base64TextTest, PiecesGiveWhatTheWholeGives) {
    std::string bytes(1000, '\0');
    // 37 is odd, so the values run through all 256 bytes before they repeat. 1000 bytes leave one
    // over after 333 groups, so the text ends in "==".
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 11);
    std::string text;
    keyctl::EncodeBase64Text(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size()), text);
    // The line break at 100 falls between two groups of four, while the blank and star at 107 fall
    // inside one.
    const std::string messy = text.substr(0, 100) + "\r\n" + text.substr(100, 7) + " *" + text.substr(107);
    struct Case {
        std::string text;
        size_t piece;
        const char* why;
    } cases[] = {
        {text, 1, "one character at a time"},
        {text, 7, "pieces that split groups"},
        {messy, 5, "line breaks and other bytes between pieces"},
        {text.substr(0, text.size() - 2) + "==", 64, "padding at the end"},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> whole = keyctl::DecodeBase64Bytes(c.text);
        // The whole is decoded from 8-bit characters and the pieces from 16-bit ones, so one
        // comparison covers both widths.
        std::u16string wide(c.text.begin(), c.text.end());
        std::vector<unsigned char> out(c.text.size() + 3);
        keyctl::Base64Decoder decoder;
        size_t n = 0;
        // Add returns the bytes written by that call, and n moves the output on by as much. A
        // group split between two pieces must be carried inside the decoder.
        for (size_t at = 0; at < wide.size(); at += c.piece)
            n += decoder.Add(wide.data() + at, std::min(c.piece, wide.size() - at), out.data() + n);
        out.resize(n);
        EXPECT_EQ(out, whole) << c.why;
        // Line breaks, blanks and stars are skipped but still ASCII, so they must not clear the
        // flag.
        EXPECT_TRUE(decoder.Ascii()) << c.why;
    }
    keyctl::Base64Decoder wide;
    unsigned char sink[8];
    // The third group character is followed by U+4E2D, whose low byte is 2D. The character must be
    // skipped as a whole, after which "D" completes "QUJD" and gives 3 bytes.
    const char16_t chinese[] = u"QUJ\u4E2DD";
    EXPECT_EQ(wide.Add(chinese, 5, sink), 3u) << "a character above 0xFF is outside the alphabet";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sink), 3), "ABC");
    EXPECT_FALSE(wide.Ascii());

    for (size_t piece : {1u, 2u, 5u, 999u}) {
        // Length must be exact, padding included: for 1000 bytes it is 1336. The encoder writes
        // straight into this string, so its storage must not move until Finish.
        std::u16string encoded(keyctl::Base64Encoder<char16_t>::Length(bytes.size()), u'\0');
        keyctl::Base64Encoder<char16_t> encoder(encoded.data());
        for (size_t at = 0; at < bytes.size(); at += piece)
            encoder.Add(reinterpret_cast<const unsigned char*>(bytes.data()) + at, std::min(piece, bytes.size() - at));
        // Finish writes the padded last group for the one byte left over and returns the end of
        // the output, which has to meet the end of the string.
        EXPECT_EQ(encoder.Finish(), encoded.data() + encoded.size()) << piece;
        EXPECT_EQ(encoded, std::u16string(text.begin(), text.end())) << piece;
    }
}

}  // namespace
