// The seal server settings: server_config.ini through CSocketConfig and CIniFileConfig, and the
// dialog that shows and saves them.
#include "TokenApiTestUtil.h"

#include "tokenapi/CDlg_ServerConf.h"
#include "tokenapi/CIniFileConfig.h"
#include "vort/ui/UiService.h"

#include <gtest/gtest.h>

using vort::ui::DialogAnswer;

namespace {

// Each test gets its settings from one file, reached through File(), so cases that loop inside a
// test must overwrite or remove it before the next dialog is built.
class ServerConfigTest : public vort::test::MachineRootTest {
protected:
    // Asks for the system directory on each call and returns the path the dialog itself loads:
    // what a test writes here shows up in the dialog's fields.
    std::filesystem::path File() {
        char dir[MAX_PATH] = {};
        GetSystemDirectoryA(dir, sizeof dir);
        return std::filesystem::path(dir) / "server_config.ini";
    }
    // The texts are matched by position, so their order has to stay address, port, time-out.
    DialogAnswer Entered(const std::string& ip, const std::string& port, const std::string& timeout) {
        DialogAnswer a = DialogAnswer::Button(IDOK);
        a.texts = {ip, port, timeout};
        return a;
    }
};

}  // namespace

TEST_F(ServerConfigTest, MissingFileIsCreatedWithTheDefaults) {
    CUSBKeyInterface k;
    vort::ui::ScriptedUiScope ui;
    // Cancelling proves that the file comes from loading the settings, not from saving the dialog.
    ui.AnswerButton(IDCANCEL);
    k.ServerConfig();
    const auto shown = ui.Shown();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(kServerConf, shown[0].kind);
    EXPECT_EQ("验章服务器配置", shown[0].caption);
    EXPECT_EQ("127.0.0.1", shown[0].Field("ip"));
    EXPECT_EQ("3369", shown[0].Field("port"));
    EXPECT_EQ("30", shown[0].Field("timeout"));
    EXPECT_EQ("[SVR_CONFIG]\nSVR_IPADDR=127.0.0.1\nSVR_PORT=3369\nSVR_TIMEOUT=30\n", vort::test::ReadFileBytes(File()));
}

TEST_F(ServerConfigTest, FileValuesMissingKeysAndMalformedFiles) {
    struct Case {
        const char* why;
        std::string file;
        std::string ip, port, timeout;
    } cases[] = {
        {"all three", "[SVR_CONFIG]\nSVR_IPADDR=10.1.2.3\nSVR_PORT=4000\nSVR_TIMEOUT=60\n", "10.1.2.3", "4000", "60"},
        {"port missing: the rest keep their defaults", "[SVR_CONFIG]\nSVR_IPADDR=10.1.2.3\nSVR_TIMEOUT=60\n",
         "10.1.2.3", "3369", "30"},
        {"blanks around = make another key", "[SVR_CONFIG]\nSVR_IPADDR=10.1.2.3\nSVR_PORT = 4000\nSVR_TIMEOUT=60\n",
         "10.1.2.3", "3369", "30"},
        {"text after a section header: malformed, replaced by the defaults",
         "[SVR_CONFIG] x\nSVR_IPADDR=10.1.2.3\n", "127.0.0.1", "3369", "30"},
        {"blank lines and CR LF", "\r\n  [SVR_CONFIG]  \r\n\r\nSVR_IPADDR=10.9.8.7\r\nSVR_PORT=5000\r\nSVR_TIMEOUT=99",
         "10.9.8.7", "5000", "99"},
        {"an address part above 255 keeps its low 8 bits", "[SVR_CONFIG]\nSVR_IPADDR=10.1.2.300\n", "10.1.2.44",
         "3369", "30"},
    };
    for (const Case& c : cases) {
        vort::test::WriteFileBytes(File(), c.file);
        CDlg_ServerConf dlg;
        vort::ui::ScriptedUiScope ui;
        // No answer is scripted, and the dialog then ends as if cancelled.
        EXPECT_EQ(IDCANCEL, dlg.DoModal()) << c.why;
        const auto shown = ui.Shown();
        ASSERT_EQ(1u, shown.size()) << c.why;
        EXPECT_EQ(c.ip, shown[0].Field("ip")) << c.why;
        EXPECT_EQ(c.port, shown[0].Field("port")) << c.why;
        EXPECT_EQ(c.timeout, shown[0].Field("timeout")) << c.why;
    }
}

TEST_F(ServerConfigTest, RangesAreCheckedBeforeSaving) {
    struct Case {
        const char* why;
        std::string port, timeout;
        const char* message;  // empty: saved
    } cases[] = {
        {"port below 1024", "80", "30", "请输入一个介于 1024 和 65535 之间的整数。"},
        {"port above 65535", "65536", "30", "请输入一个介于 1024 和 65535 之间的整数。"},
        {"time-out below 20", "3369", "5", "请输入一个介于 20 和 600 之间的整数。"},
        {"not a number", "12ab", "30", "请输入一个整数。"},
        {"lowest port and highest time-out", "1024", "600", ""},
    };
    for (const Case& c : cases) {
        // With no file, loading writes the defaults again, so each case starts from the same known
        // content.
        std::filesystem::remove(File());
        CDlg_ServerConf dlg;
        vort::ui::ScriptedUiScope ui;
        // Answers are used up in order: the first goes to the dialog, the second to the message,
        // if one appears.
        ui.Answer(Entered("192.168.1.20", c.port, c.timeout));
        ui.AnswerButton(IDOK);  // the range message
        const int r = dlg.DoModal();
        const auto shown = ui.Shown();
        if (*c.message) {
            // The reopened dialog finds no answer left and ends with IDCANCEL; the three entries
            // are dialog, message, dialog.
            EXPECT_EQ(IDCANCEL, r) << c.why;
            ASSERT_EQ(3u, shown.size()) << c.why;
            EXPECT_EQ(c.message, shown[1].text) << c.why;
            EXPECT_EQ(kServerConf, shown[2].kind) << "the dialog stays open: " << c.why;
            EXPECT_EQ(c.port, shown[2].Field("port")) << c.why;
            EXPECT_EQ("[SVR_CONFIG]\nSVR_IPADDR=127.0.0.1\nSVR_PORT=3369\nSVR_TIMEOUT=30\n",
                      vort::test::ReadFileBytes(File()))
                << c.why;
        } else {
            EXPECT_EQ(IDOK, r) << c.why;
            EXPECT_EQ(1u, shown.size()) << c.why;
            // Port and time-out are fixed in this text, so a further accepted case with other
            // values needs its own expected content.
            EXPECT_EQ("[SVR_CONFIG]\nSVR_IPADDR=192.168.1.20\nSVR_PORT=1024\nSVR_TIMEOUT=600\n",
                      vort::test::ReadFileBytes(File()))
                << c.why;
        }
    }
}

TEST_F(ServerConfigTest, IniFileModel) {
    const std::string path = (root() / "t.ini").string();
    struct Case {
        const char* why;
        std::string text;
        // A case expecting 0 must define k=v in section A, because the loop looks that key up
        // after loading.
        int rv;
    } cases[] = {
        {"empty file", "", INI_ERR_FORMAT},
        {"text before the first section", "x\n[A]\n", INI_ERR_FORMAT},
        {"header cut by a line end", "[A\n]\n", INI_ERR_FORMAT},
        {"header cut by the end", "[A", INI_ERR_FORMAT},
        {"header followed by text", "[A] b\n", INI_ERR_FORMAT},
        {"header followed by blanks", "[A] \t\nk=v\n", 0},
        {"line without = ignored", "[A]\nnothing\nk=v", 0},
    };
    for (const Case& c : cases) {
        vort::test::WriteFileBytes(path, c.text);
        CIniFileConfig ini;
        EXPECT_EQ(c.rv, ini.Load(path.c_str())) << c.why;
        if (c.rv == 0) {
            EXPECT_EQ(0, ini.GetValue("A", "k")) << c.why;
            EXPECT_STREQ("v", ini.GetFoundValue()) << c.why;
        }
    }
    CIniFileConfig ini;
    EXPECT_EQ(INI_ERR_OPEN, ini.Load((root() / "missing.ini").c_str()));
    // Section A appears twice, with an empty B between, to show that the second part is merged
    // into the first.
    vort::test::WriteFileBytes(path, "[A]\nk=1\nk=2\n[B]\n[A]\nj= x \n");
    ASSERT_EQ(0, ini.Load(path.c_str()));
    // GetValue returns only a status; the text is fetched afterwards with GetFoundValue, so each
    // lookup must come directly before its check.
    EXPECT_EQ(0, ini.GetValue("A", "k"));
    EXPECT_STREQ("1", ini.GetFoundValue()) << "a repeated key keeps its first value";
    EXPECT_EQ(0, ini.GetValue("A", "j"));
    EXPECT_STREQ(" x ", ini.GetFoundValue()) << "values are not trimmed";
    // B exists but is empty, which gives a different error from the unknown section C.
    EXPECT_EQ(INI_ERR_NO_KEY, ini.GetValue("B", "k"));
    EXPECT_EQ(INI_ERR_NO_SECTION, ini.GetValue("C", "k"));
    // The refused additions must leave the model unchanged, which the saved text below confirms: k
    // is still 1 and there is no C.
    EXPECT_EQ(INI_ERR_SECTION_EXISTS, ini.AddSection("A"));
    EXPECT_EQ(INI_ERR_KEY_EXISTS, ini.AddKey("A", "k", "3"));
    EXPECT_EQ(INI_ERR_NO_SECTION, ini.AddKey("C", "k", "3"));
    ini.Save(path.c_str());
    // Sections keep the order of first appearance, so j moves ahead of [B], and k=2 is gone.
    EXPECT_EQ("[A]\nk=1\nj= x \n[B]\n\n", vort::test::ReadFileBytes(path));
    // Has to follow Save and the lookups above, since it discards the loaded sections.
    EXPECT_TRUE(ini.IsValidFile(path.c_str()));
    EXPECT_EQ(INI_ERR_NO_SECTION, ini.GetValue("A", "k")) << "IsValidFile empties the model";
    // Create does not make the missing parent directories.
    EXPECT_EQ(INI_ERR_CREATE, ini.Create((root() / "no" / "such" / "dir.ini").c_str()));
}
