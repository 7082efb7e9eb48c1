// The recipient list (Base64 texts and files in DER, PEM and bare Base64, each passing the root
// and validity checks), the user's certificate list text and its readers, and the engine's file
// reader (a read-only file, missing and empty files, an empty name).
#include "EngineTestUtil.h"

#include "CryptoCtrlErrors.h"
#include "PermissionTestUtil.h"

#include "cryptoClass/stdCertBasic.h"

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

namespace cryptoctl_test {
namespace {

namespace fs = std::filesystem;
using vort::test::CertSpec;
using vort::ui::ScriptedUiScope;

constexpr time_t kDay = 24 * 3600;

std::string Base64Of(const std::vector<uint8_t>& der) {
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // zero byte. For 5 bytes the buffer is 4 * 2 + 1 = 9 long; the call returns 8 and the resize
    // drops the zero.
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

class RecipientsTest : public EngineTest {
protected:
    // Writes the bytes under the test's own root and returns the full path, so that calls can
    // stand directly inside the case tables.
    std::string Write(const std::string& name, const std::string& bytes) {
        const fs::path p = root() / "files" / name;
        vort::test::WriteFileBytes(p, bytes);
        return p.string();
    }
    long Recipients() { return engine().m_pEncCertArray->Count(); }
};

TEST_F(RecipientsTest, AddEncCertCountsDistinctTrustedCertificates) {
    ScriptedUiScope ui;
    const struct {
        const PkiEntity* cert;
        std::int32_t result;
        const char* text;
        const char* why;
    } cases[] = {
        {&Ca().enc, 1, "", "the first"},
        {&Ca().signAlone, 2, "", "the second"},
        {&Ca().both, 3, "", "the third"},
        {&Ca().enc, 3, "", "a duplicate is kept once"},
        {&vort::test::TestPki::Get().enc, -6046,
         "当前用户证书 - [张三], 验证证书根失败! 请确定用户操作系统根证书区已经安装VivevuVA公钥根证书 或者 是否为VivevuVA颁发。",
         "a foreign root"},
    };
    // The cases build on each other: the list keeps growing, so their order matters. On success
    // AddEncCert returns the size of the list, which is why the duplicate gives 3 again.
    for (const auto& c : cases) {
        EXPECT_EQ(engine().AddEncCert(Base64Of(c.cert->der).c_str()), c.result) << c.why;
        EXPECT_EQ(ErrorText(), c.text) << c.why;
        // A negative result is a failure and must leave the three entries already there: -6046
        // expects 3, while a result of 2 expects 2.
        EXPECT_EQ(Recipients(), 3 < c.result || c.result < 0 ? 3 : c.result) << c.why;
    }
    EXPECT_TRUE(ui.Shown().empty()) << "additions to the list show no box";
    // The first certificate added is still at index 0, so adding it a second time did not move it.
    EXPECT_TRUE(SameCert(engine().m_pEncCertArray->GetItem(0), Ca().enc));

    const struct {
        const char* text;
        std::int32_t code;
        const char* message;
        const char* why;
    } bad[] = {
        {nullptr, -6002, "参数错误", "no text"},
        {"", -6002, "参数错误", "empty text"},
        {"!!!!", -6003, "数据转码失败", "not Base64"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(engine().AddEncCert(b.text), b.code) << b.why;
        EXPECT_EQ(ErrorText(), b.message) << b.why;
    }
    // These five bytes are well-formed DER, a sequence holding the integer 1. They pass the Base64
    // step and fail only when a certificate is built from them.
    const std::int32_t code = engine().AddEncCert(Base64Of({0x30, 0x03, 0x02, 0x01, 0x01}).c_str());
    EXPECT_EQ(code, static_cast<std::int32_t>(CRYPT_E_ASN1_BADTAG)) << "the system's code for bytes that are no certificate";
    // rfind with position 0 tests the start of the text alone, so whatever follows in the message
    // may vary.
    EXPECT_EQ(ErrorText().rfind("创建证书对象失败", 0), 0u) << ErrorText();
    EXPECT_EQ(Recipients(), 3);
}

TEST_F(RecipientsTest, AnExpiredCertificateIsRefusedOnlyWhileTheValidityCheckIsOn) {
    const time_t now = time(nullptr);
    CertSpec s;
    s.label = "expired-enc";
    s.subject = {{"CN", U8(u8"过期")}};
    s.keyUsage = "critical,keyEncipherment,dataEncipherment";
    // The validity runs from 30 days ago to one day ago, a full day away from now, so the clock
    // cannot tip the result during the test.
    s.notBeforeAt = now - 30 * kDay;
    s.notAfterAt = now - kDay;
    const PkiEntity expired = Ca().Issue(s, Ca().root);
    // The same spec is used again with a new label and new dates, so the two certificates differ
    // in little but their validity.
    s.label = "later-enc";
    s.notBeforeAt = now + kDay;
    s.notAfterAt = now + 30 * kDay;
    const PkiEntity later = Ca().Issue(s, Ca().root);
    ScriptedUiScope ui;
    // Modes 2 and 1 must both refuse the expired certificate and leave the list empty.
    for (std::int32_t mode : {2, 1}) {
        engine().ValidCertTimeMode = mode;
        EXPECT_EQ(engine().AddEncCert(Base64Of(expired.der).c_str()), -6042) << "mode " << mode;
        EXPECT_EQ(Recipients(), 0) << "mode " << mode;
    }
    // Mode 1 is still set from the loop, and a certificate that starts tomorrow is accepted: what
    // the check refuses is an end date that has passed.
    EXPECT_EQ(engine().AddEncCert(Base64Of(later.der).c_str()), 1) << "not yet valid is taken";
    engine().ValidCertTimeMode = 0;
    // The certificate refused twice above is now taken as the second entry, so the earlier
    // refusals came from the validity check and not from its root.
    EXPECT_EQ(engine().AddEncCert(Base64Of(expired.der).c_str()), 2) << "mode 0 checks no validity";
    EXPECT_TRUE(ui.Shown().empty());
}

TEST_F(RecipientsTest, AddEncCertFromFileReadsDerPemAndBase64) {
    const std::string pem = Ca().enc.Pem();
    const std::string base64 = Base64Of(Ca().signAlone.der);
    const std::string both = Ca().both.Pem();
    // The files are written while this table is built, so they exist before the loop starts. The
    // byte strings with a zero inside carry an explicit length, or they would end at that zero.
    // The garbage DER begins with a header announcing 0x7fff = 32767 bytes, while 7 follow.
    const struct {
        std::string file;
        int base64;
        std::int32_t result;  // 0: a failure whose text follows
        const char* text;
        const char* why;
    } cases[] = {
        {Write("enc.der", std::string(Ca().enc.der.begin(), Ca().enc.der.end())), 0, 1, "", "DER"},
        {Write("enc.pem", pem), 1, 1, "", "the same certificate as PEM: kept once"},
        {Write("sign.b64", base64), 1, 2, "", "bare Base64"},
        {Write("both.pem", both), 1, 3, "", "PEM"},
        {Write("both-as-der.pem", both), 0, 0, "建立RSA加密证书对象失败", "PEM read as DER"},
        {Write("cut.pem", pem.substr(0, pem.size() / 2)), 1, 0, "加密证书数据转码失败", "a truncated PEM"},
        {Write("garbage.bin", std::string("\x00\x01garbage\xff", 10)), 1, 0, "加密证书数据转码失败", "garbage as Base64"},
        {Write("garbage.der", std::string("\x30\x82\x7f\xffgarbage", 11)), 0, 0, "建立RSA加密证书对象失败", "garbage as DER"},
        {Write("empty.der", ""), 0, -6001, "读取文件数据失败", "an empty file"},
        {"", 0, -6002, "输入文件名为空", "no file name"},
    };
    // The results are cumulative, as each success adds to the same list: the PEM of the first
    // certificate still gives 1, the next new one gives 2.
    for (const auto& c : cases) {
        const std::int32_t r = engine().AddEncCertFromFile(c.file.c_str(), c.base64);
        if (c.result != 0) {
            EXPECT_EQ(r, c.result) << c.why;
        } else {
            // For these rows the exact code is left open; it must be non-zero and the same as the
            // one the engine keeps.
            EXPECT_NE(r, 0) << c.why;
            EXPECT_EQ(ErrorCode(), r) << c.why;
        }
        EXPECT_EQ(ErrorText(), c.text) << c.why;
    }
    EXPECT_EQ(Recipients(), 3) << "failures leave the list";
    // This case stands outside the table because its message has a variable ending, so just the
    // start can be compared.
    const fs::path missing = root() / "files" / "missing.pem";
    EXPECT_EQ(engine().AddEncCertFromFile(missing.string().c_str(), 1), -6013);
    EXPECT_EQ(ErrorText().rfind("打开文件失败 E_THROW_EXCEPT [", 0), 0u) << ErrorText();
    EXPECT_EQ(Recipients(), 3);
}

TEST_F(RecipientsTest, TheUserListNamesUsableCertificatesByKind) {
    Install(Ca().sign);
    // The encryption certificate gets a key exchange key, unlike the signing one, which uses the
    // default of Install.
    Install(Ca().enc, AT_KEYEXCHANGE);
    InstallWithoutKey(Ca().both);  // no key: never listed
    stdCertBasic basic;
    // Builds the text expected for one certificate, "DN==...||SN==...||ISSUER==...", from the
    // certificate itself, so that the list is compared whole.
    auto item = [&](const PkiEntity& e) {
        const CertPtr c = Context(e);
        return "DN==" + basic.GetCertSubject(c.get()) + "||SN==" + SerialText(e.der) + "||ISSUER==" + basic.GetCertIssuer(c.get());
    };
    std::uint32_t length = 0;
    // The second argument picks the kind: 1 lists signing certificates, 2 encryption certificates
    // and 0 both.
    const char* signOnly = engine().GetUserCertList("MY", 1, &length);
    ASSERT_NE(signOnly, nullptr);
    EXPECT_EQ(std::string(signOnly, length), item(Ca().sign));
    const char* encOnly = engine().GetUserCertList("MY", 2, &length);
    ASSERT_NE(encOnly, nullptr);
    EXPECT_EQ(std::string(encOnly, length), item(Ca().enc));
    const char* all = engine().GetUserCertList("MY", 0, &length);
    ASSERT_NE(all, nullptr);
    // Copied by length into a string of its own, so the checks below do not rest on the pointer
    // the engine returned.
    const std::string list(all, length);
    // The order in which the store yields its certificates is not fixed here, so both orders are
    // accepted.
    EXPECT_TRUE(list == item(Ca().sign) + "&&" + item(Ca().enc) || list == item(Ca().enc) + "&&" + item(Ca().sign)) << list;

    EXPECT_EQ(engine().CountListItems(list.c_str(), "&&"), 2);
    // The index counts from 0, so 1 asks for the second item.
    const char* second = engine().GetListItem(list.c_str(), "&&", 1, &length);
    ASSERT_NE(second, nullptr);
    const std::string secondItem(second, length);
    EXPECT_TRUE(secondItem == item(Ca().sign) || secondItem == item(Ca().enc));
    // With two items, 2 is the first index past the end and -1 lies before the start; both are
    // refused alike.
    for (int index : {2, -1}) {
        EXPECT_EQ(engine().GetListItem(list.c_str(), "&&", index, &length), nullptr) << index;
        EXPECT_EQ(ErrorCode(), -6002) << index;
        EXPECT_EQ(ErrorText(), "输入要返回的证书索引号无效") << index;
    }

    const std::string one = item(Ca().sign);
    const CertPtr c = Context(Ca().sign);
    // Selectors 0, 1 and 2 pick the subject, serial number and issuer; 7 stands for an unknown
    // selector, which falls back to the subject.
    const struct {
        int selector;
        std::string value;
        const char* why;
    } fields[] = {
        {0, basic.GetCertSubject(c.get()), "DN"},
        {1, SerialText(Ca().sign.der), "SN"},
        {2, basic.GetCertIssuer(c.get()), "ISSUER"},
        {7, basic.GetCertSubject(c.get()), "any other selector: DN"},
    };
    for (const auto& f : fields) {
        const char* v = engine().GetCertInfoField(one.c_str(), f.selector, &length);
        ASSERT_NE(v, nullptr) << f.why;
        EXPECT_EQ(std::string(v, length), f.value) << f.why;
    }
    // A null pointer alone does not mean failure: an empty value gives null as well, with the
    // error code at 0. A caller has to look at the code to tell them apart.
    EXPECT_EQ(engine().GetCertInfoField("SN==||ISSUER==", 1, &length), nullptr) << "an empty value";
    EXPECT_EQ(ErrorCode(), 0) << "is no error";

    EXPECT_EQ(engine().GetUserCertList("", 0, &length), nullptr);
    EXPECT_EQ(ErrorText(), "输入证书库名称为空");
    // A store without a match gives a valid pointer and length 0, while a bad argument such as the
    // empty store name above gives null.
    const char* none = engine().GetUserCertList("AddressBook", 0, &length);
    ASSERT_NE(none, nullptr) << "no qualifying certificate is an empty text";
    EXPECT_EQ(length, 0u);
}

TEST_F(RecipientsTest, ListReadersSplitAtSingleCharacters) {
    // The delimiter text is a set of single characters, not one separator: "&&" splits "a&b" in
    // two, and "&&a&&&&b&&" also counts 2 because empty pieces are dropped. Empty arguments give
    // an error code instead of a count of 0.
    const struct {
        const char* list;
        const char* delimiters;
        std::int32_t count;
        const char* why;
    } cases[] = {
        {"a&&b", "&&", 2, "two items"},
        {"&&a&&&&b&&", "&&", 2, "empty pieces are skipped"},
        {"a&b", "&&", 2, "a single & splits too"},
        {"a", "&&", 1, "one item"},
        {"", "&&", -6002, "an empty list"},
        {"a&&b", "", -6002, "no delimiters"},
    };
    for (const auto& c : cases) EXPECT_EQ(engine().CountListItems(c.list, c.delimiters), c.count) << c.why;
    std::uint32_t length = 0;
    EXPECT_EQ(engine().GetListItem("", "&&", 0, &length), nullptr);
    EXPECT_EQ(ErrorText(), "参数错误");
    EXPECT_EQ(engine().GetCertInfoField("", 0, &length), nullptr);
    EXPECT_EQ(ErrorText(), "参数错误");
}

using cryptoctl::test::WithoutPermissionOverride;

TEST_F(RecipientsTest, TheFileReaderReadsReadOnlyFilesAndReportsFailures) {
    // The length is given because the data starts with a zero byte: 3 bytes, 10 characters and a
    // final one make 14.
    const std::string bytes("\x00\x01\x02 read only\xff", 14);
    const std::string path = Write("readonly.bin", bytes);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    {
        std::fstream probe;
        // First proves that the read-only mode really holds on the helper's thread. Run as the
        // super-user, an ordinary open for writing would succeed and the test would show nothing.
        WithoutPermissionOverride([&] { probe.open(path, std::ios::in | std::ios::out | std::ios::binary); });
        ASSERT_FALSE(probe.is_open()) << "the file cannot be opened for writing";
    }
    std::uint32_t length = 0;
    const unsigned char* data = nullptr;
    // The read runs under the same limits, so its success shows that the reader does not ask for
    // write access. The result is checked after the helper has joined its thread.
    WithoutPermissionOverride([&] { data = engine().ReadFileData(path.c_str(), &length); });
    ASSERT_NE(data, nullptr) << ErrorText();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), bytes);
    // The byte after the data is zero and not counted in length, so the buffer can also be read as
    // a C string.
    EXPECT_EQ(data[length], 0) << "a zero byte follows";

    const struct {
        std::string path;
        std::int32_t code;
        const char* textStart;
        const char* why;
    } cases[] = {
        {(root() / "files" / "missing.bin").string(), -6013, "打开文件失败 E_THROW_EXCEPT [", "a missing file"},
        {Write("empty.bin", ""), -6001, "读取文件数据失败", "an empty file"},
        {"", -6002, "输入文件名为空", "no name"},
    };
    for (const auto& c : cases) {
        // A successful read before each failure fills the result, so the empty result checked
        // below must come from the failure clearing it.
        ASSERT_NE(engine().ReadFileData(path.c_str(), &length), nullptr);
        EXPECT_EQ(engine().ReadFileData(c.path.c_str(), &length), nullptr) << c.why;
        EXPECT_EQ(ErrorCode(), c.code) << c.why;
        EXPECT_EQ(ErrorText().rfind(c.textStart, 0), 0u) << ErrorText() << " " << c.why;
        EXPECT_EQ(engine().GetResult(), nullptr) << "a failure leaves the result empty: " << c.why;
        EXPECT_EQ(engine().GetResultLength(), 0u) << c.why;
    }
    // A null name is reported with the same text as an empty one.
    EXPECT_EQ(engine().ReadFileData(nullptr, &length), nullptr);
    EXPECT_EQ(ErrorText(), "输入文件名为空");
}

}  // namespace
}  // namespace cryptoctl_test
