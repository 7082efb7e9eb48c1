// The key-type registry: the process-wide list alone, and the list beside "QORKeyConfig.xml" in
// the system directory (UTF-8 and GBK files, elements at any depth, the last match winning).
#include "enrolhost/KeyTypeRegistry.h"

#include <windows.h>

#include "enrolhost/DebugLog.h"
#include "enrolhost/skf/SKF_HandlerImp.h"
#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace QORIPC;

namespace {

std::string Utf8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

class KeyTypeRegistryTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        USBKeyTypeList::Instance().Clear();
        char dir[MAX_PATH] = {};
        GetSystemDirectoryA(dir, sizeof dir);
        configFile_ = std::filesystem::path(dir) / "QORKeyConfig.xml";
        // The debug file is written only while it exists.
        logFile_ = root() / "drive_d" / "enrolhost.log";
        vort::test::WriteFileBytes(logFile_, "");
    }
    void TearDown() override { USBKeyTypeList::Instance().Clear(); }

    void WriteConfig(const std::string& xml) { vort::test::WriteFileBytes(configFile_, xml); }
    std::string Log() const { return vort::test::ReadFileBytes(logFile_); }

    struct Resolved {
        uint32_t rv;
        std::u16string skf, key, user;
    };
    Resolved Resolve(CKeyTypeRegistry& r, const std::u16string& type, const std::u16string& name,
                     const std::u16string& previous = u"") {
        Resolved out{0, previous, previous, previous};
        out.rv = r.FindUSBKeyType(type, name, out.skf, out.key, out.user);
        return out;
    }
    std::u16string Enum(CKeyTypeRegistry& r, uint16_t index, uint32_t* rv = nullptr) {
        std::u16string name = u"(unchanged)";
        uint32_t code = r.EnumUSBKeyName(u"SM2", index, name);
        if (rv) *rv = code;
        return name;
    }

    CDebugLog log_{"enrolhost.log"};
    std::filesystem::path configFile_, logFile_;
};

TEST_F(KeyTypeRegistryTest, WithoutTheFileTheListAnswersAndKnownNamesAreNotAddedAgain) {
    CKeyTypeRegistry r(&log_);
    EXPECT_FALSE(r.ConfigFileExists());
    ASSERT_FALSE(r.ConfigFileName().empty());

    // A first record of another type counts for "SM2" too: the enumeration ignores the type.
    r.AddUSBKeyType(u"RSA", u"Token1", u"skf_rsa.dll", u"rsa_drv.dll", u"");
    r.AddUSBKeyType(u"SM2", u"USBKey", u"SKF_Handler.dll", u"SKF_APP_VORT.dll", u"MTIzNDU2NzgxMjM0NTY3OA");
    // The same device name again, even with another type or other libraries: nothing added.
    r.AddUSBKeyType(u"SM2", u"Token1", u"other.dll", u"other.dll", u"");
    r.AddUSBKeyType(u"RSA", u"USBKey", u"other.dll", u"other.dll", u"");
    ASSERT_EQ(2u, USBKeyTypeList::Instance().GetCount());
    EXPECT_EQ(u"Token1", Enum(r, 0));
    EXPECT_EQ(u"USBKey", Enum(r, 1));
    uint32_t rv = 1;
    EXPECT_EQ(u"(unchanged)", Enum(r, 2, &rv));
    EXPECT_EQ(0u, rv);

    Resolved got = Resolve(r, u"SM2", u"USBKey");
    EXPECT_EQ(0u, got.rv);
    EXPECT_EQ(u"SKF_Handler.dll", got.skf);
    EXPECT_EQ(u"SKF_APP_VORT.dll", got.key);
    EXPECT_EQ(u"MTIzNDU2NzgxMjM0NTY3OA", got.user);
    // The type must match too; a miss is an error and leaves the outputs alone.
    got = Resolve(r, u"SM2", u"Token1", u"prev");
    EXPECT_EQ(KEYTYPE_NOT_FOUND, got.rv);
    EXPECT_EQ(u"prev", got.key);
    EXPECT_NE(std::string::npos, Log().find("没有找到对应的key dll"));

    // Clearing empties the list (without a handler it says so); resolution then fails.
    r.ClearKeyType(nullptr);
    EXPECT_EQ(0u, USBKeyTypeList::Instance().GetCount());
    EXPECT_EQ(KEYTYPE_NOT_FOUND, Resolve(r, u"SM2", u"USBKey").rv);
    const std::string log = Log();
    for (const char* line : {"ClearKeyType begin", "ClearKeyType 1", "m_QORUSBKEYHandler == NULL"})
        EXPECT_NE(std::string::npos, log.find(line)) << line;
    // The list is one per process: another engine's registry sees what this one adds.
    r.AddUSBKeyType(u"SM2", u"USBKey", u"a.dll", u"b.dll", u"");
    CKeyTypeRegistry other(&log_);
    EXPECT_EQ(0u, Resolve(other, u"SM2", u"USBKey").rv);
}

TEST_F(KeyTypeRegistryTest, TheFileDescribesKeysAtAnyDepthAndTheLastMatchWins) {
    WriteConfig(Utf8(u8R"(<?xml version="1.0" encoding="UTF-8"?>
<config>
  <SM2UserID>ZmlsZVVzZXJJRA==</SM2UserID>
  <keys>
    <SM2 lib="skf_first.dll"><name>KeyA</name><dll>drv_first.dll</dll></SM2>
    <group><SM2 other="skf_b.dll"><!-- b --><name>KeyB</name><file>drv_b.dll</file></SM2></group>
    <SM2 x="skf_last.dll" y="ignored"><info>v</info><name>KeyA</name><any>drv_last.dll</any></SM2>
    <SM2 lib="skf_noname.dll"><dll>drv_noname.dll</dll></SM2>
    <SM2><name>密钥丙</name></SM2>
  </keys>
</config>
)"));
    CKeyTypeRegistry r(&log_);
    ASSERT_TRUE(r.ConfigFileExists());

    Resolved got = Resolve(r, u"SM2", u"KeyA");
    EXPECT_EQ(0u, got.rv);
    EXPECT_EQ(u"skf_last.dll", got.skf);
    EXPECT_EQ(u"drv_last.dll", got.key);
    EXPECT_EQ(u"ZmlsZVVzZXJJRA==", got.user);
    got = Resolve(r, u"SM2", u"KeyB");
    EXPECT_EQ(u"skf_b.dll", got.skf);
    EXPECT_EQ(u"drv_b.dll", got.key);
    // A name child with nothing after it, and no attribute: those values stay as they were.
    got = Resolve(r, u"SM2", u"密钥丙", u"prev");
    EXPECT_EQ(0u, got.rv);
    EXPECT_EQ(u"prev", got.skf);
    EXPECT_EQ(u"prev", got.key);
    // No element for the key: not an error, the previous values (besides the file's user ID) stay.
    got = Resolve(r, u"SM2", u"Nobody", u"prev");
    EXPECT_EQ(0u, got.rv);
    EXPECT_EQ(u"prev", got.skf);
    EXPECT_EQ(u"prev", got.key);
    EXPECT_EQ(u"ZmlsZVVzZXJJRA==", got.user);

    // The enumeration: the file's elements first (one without a name child yields nothing),
    // then the list's records from index n on.
    EXPECT_EQ(u"KeyA", Enum(r, 0));
    EXPECT_EQ(u"KeyB", Enum(r, 1));
    EXPECT_EQ(u"KeyA", Enum(r, 2));
    EXPECT_EQ(u"(unchanged)", Enum(r, 3));
    EXPECT_EQ(u"密钥丙", Enum(r, 4));
    EXPECT_EQ(u"(unchanged)", Enum(r, 5));
    // A name the file knows is not added; a new one is, and answers before the file.
    r.AddUSBKeyType(u"SM2", u"KeyB", u"x.dll", u"x.dll", u"");
    EXPECT_EQ(0u, USBKeyTypeList::Instance().GetCount());
    r.AddUSBKeyType(u"SM2", u"USBKey", u"SKF_Handler.dll", u"list_drv.dll", u"bGlzdA==");
    r.AddUSBKeyType(u"SM2", u"KeyA2", u"s.dll", u"k.dll", u"");
    EXPECT_EQ(u"USBKey", Enum(r, 5));
    EXPECT_EQ(u"KeyA2", Enum(r, 6));
    got = Resolve(r, u"SM2", u"USBKey");
    EXPECT_EQ(u"list_drv.dll", got.key);
    EXPECT_EQ(u"bGlzdA==", got.user);

    // Removing the file switches back to the list alone at the next call.
    std::filesystem::remove(configFile_);
    EXPECT_EQ(u"USBKey", Enum(r, 0));
    EXPECT_EQ(KEYTYPE_NOT_FOUND, Resolve(r, u"SM2", u"KeyA").rv);
}

TEST_F(KeyTypeRegistryTest, AFileInTheSystemCodePageIsReadAsSuch) {
    // Written in GBK (this source is compiled to the system code page).
    WriteConfig("<?xml version=\"1.0\" encoding=\"GBK\"?>\n"
                "<r><SM2UserID>dWlk</SM2UserID><SM2 a=\"skf.dll\"><name>国密钥匙</name><d>国密驱动.dll</d></SM2></r>");
    CKeyTypeRegistry r(&log_);
    EXPECT_EQ(u"国密钥匙", Enum(r, 0));
    Resolved got = Resolve(r, u"SM2", u"国密钥匙");
    EXPECT_EQ(0u, got.rv);
    EXPECT_EQ(u"skf.dll", got.skf);
    EXPECT_EQ(u"国密驱动.dll", got.key);
    EXPECT_EQ(u"dWlk", got.user);
}

TEST_F(KeyTypeRegistryTest, AFileThatDoesNotLoadFailsEveryConsultation) {
    WriteConfig("<config><SM2 lib=\"a.dll\"><name>KeyA</name></config>");
    CKeyTypeRegistry r(&log_);
    r.AddUSBKeyType(u"SM2", u"KeyA", u"a.dll", u"b.dll", u"");
    uint32_t rv = 0;
    EXPECT_EQ(u"(unchanged)", Enum(r, 0, &rv));
    EXPECT_EQ(KEYCONFIG_LOAD_FAILED, rv);
    // The enumeration failed, so adding went ahead; the resolution reports the load failure.
    EXPECT_EQ(1u, USBKeyTypeList::Instance().GetCount());
    Resolved got = Resolve(r, u"SM2", u"KeyA", u"prev");
    EXPECT_EQ(KEYCONFIG_LOAD_FAILED, got.rv);
    EXPECT_EQ(u"prev", got.key);
    EXPECT_NE(std::string::npos, Log().find("keyConfigObj.LoadConfigFile errorcode: 268435458"));

    CKeyConfig config;
    EXPECT_EQ(KEYCONFIG_LOAD_FAILED, config.LoadConfigFile(u"C:\\nowhere\\QORKeyConfig.xml"));
}

TEST_F(KeyTypeRegistryTest, AKeyLibraryWithAPathIsResolvedButNeverLoaded) {
    // A page or file may name any text as the key library; the handler loads only bare names of
    // the system directory, so these reach no loader.
    WriteConfig("<r><SM2 a=\"SKF_Handler.dll\"><name>Evil</name><d>..\\..\\tmp\\evil.dll</d></SM2></r>");
    CKeyTypeRegistry r(&log_);
    Resolved got = Resolve(r, u"SM2", u"Evil");
    ASSERT_EQ(u"..\\..\\tmp\\evil.dll", got.key);
    CSKF_HandlerImp handler;
    EXPECT_EQ(SKFH_LOAD_FAILED, handler.InitLib("..\\..\\tmp\\evil.dll"));
    EXPECT_EQ(SKFH_LOAD_FAILED, handler.InitLib("/tmp/evil.dll"));
    // With a handler, clearing also empties its certificate list.
    r.ClearKeyType(&handler);
    EXPECT_NE(std::string::npos, Log().find("ClearKeyType end"));
}

}  // namespace
