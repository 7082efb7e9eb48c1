// The registry class (text values under the current user, created, changed and read within a
// 250-byte buffer) and the trace channel into the "HTMLManager" section of an outside viewer.
#include <gtest/gtest.h>

#include <windows.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "MyRegister.h"
#include "TraceToHTMLManager.h"
#include "testsupport/MachineRoot.h"
#include "vort/Clock.h"

namespace {

constexpr const char* kKey = "Software\\VORTCryptoCtrl";

class RegisterTest : public vort::test::MachineRootTest {
protected:
    CMyRegister reg;
};

// The test needs a registry without the key at its start, because the first modify and the first
// query must both find nothing to open. The out text begins as "kept" so that a query which
// cleared it on failure would show.
TEST_F(RegisterTest, CreateMakesTheKeyModifyNeedsIt) {
    EXPECT_EQ(reg.ModifyKeyValue(HKEY_CURRENT_USER, kKey, "SignTime", "2024-01-01"), ERROR_FILE_NOT_FOUND);
    std::string out = "kept";
    EXPECT_EQ(reg.QueryKeyValue(HKEY_CURRENT_USER, kKey, "SignTime", &out), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(reg.CreateKeyValue(HKEY_CURRENT_USER, kKey, "SignTime", "2024-01-01"), 0);
    EXPECT_EQ(reg.QueryKeyValue(HKEY_CURRENT_USER, kKey, "SignTime", &out), 0);
    EXPECT_EQ(out, "2024-01-01");
    EXPECT_EQ(reg.ModifyKeyValue(HKEY_CURRENT_USER, kKey, "SignTime", "2025-02-02"), 0);
    EXPECT_EQ(reg.QueryKeyValue(HKEY_CURRENT_USER, kKey, "SignTime", &out), 0);
    EXPECT_EQ(out, "2025-02-02");
    // Stored as REG_SZ with the terminating zero.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // A null data pointer asks for the type and the byte count without copying the value.
    EXPECT_EQ(RegQueryValueExA(k, "SignTime", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // Ten characters of "2025-02-02" plus the terminating zero make 11 bytes.
    EXPECT_EQ(size, 11u);
    RegCloseKey(k);
}

TEST_F(RegisterTest, MissingValueLeavesTheOutText) {
    ASSERT_EQ(reg.CreateKeyValue(HKEY_CURRENT_USER, kKey, "CtrlVersion", "3.1.1.6"), 0);
    std::string out = "kept";
    // The key exists here, so the error comes from the missing value alone, unlike in the test
    // above, where the key itself was absent.
    EXPECT_EQ(reg.QueryKeyValue(HKEY_CURRENT_USER, kKey, "SignRefNumber", &out), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(reg.QueryKeyValue(HKEY_CURRENT_USER, kKey, "CtrlVersion", nullptr), 0) << "no out text wanted";
}

// Modify answers -1 although the key does not exist either, where a non-empty text would get
// ERROR_FILE_NOT_FOUND. The refusal of an empty text therefore takes precedence over the lookup of
// the key.
TEST_F(RegisterTest, EmptyTextIsRefusedAndNothingWritten) {
    EXPECT_EQ(reg.CreateKeyValue(HKEY_CURRENT_USER, kKey, "SignTime", ""), -1);
    std::string out = "kept";
    EXPECT_EQ(reg.QueryKeyValue(HKEY_CURRENT_USER, kKey, "SignTime", &out), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reg.ModifyKeyValue(HKEY_CURRENT_USER, kKey, "SignTime", ""), -1);
    EXPECT_EQ(CString_To_LPBYTE(""), nullptr);
}

TEST_F(RegisterTest, ValuesUpToTheBufferAreReadWithoutOverRead) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    const std::string full(250, 'A'), fits(249, 'B'), longer(251, 'C');
    // Written by other programs: exactly 250 bytes without a terminator, 249 with one, 251.
    RegSetValueExA(k, "Full", 0, REG_SZ, reinterpret_cast<const BYTE*>(full.data()), 250);
    // c_str() ends in a zero, so 250 bytes taken from a text of 249 characters include its
    // terminator.
    RegSetValueExA(k, "Fits", 0, REG_SZ, reinterpret_cast<const BYTE*>(fits.c_str()), 250);
    RegSetValueExA(k, "Longer", 0, REG_SZ, reinterpret_cast<const BYTE*>(longer.data()), 251);
    RegCloseKey(k);
    std::string out;
    EXPECT_EQ(reg.QueryKeyValue(HKEY_CURRENT_USER, kKey, "Full", &out), 0);
    // With no zero among the 250 bytes, the end of the text has to come from the byte count; a
    // search for a terminator would run past the buffer.
    EXPECT_EQ(out, full);
    EXPECT_EQ(reg.QueryKeyValue(HKEY_CURRENT_USER, kKey, "Fits", &out), 0);
    EXPECT_EQ(out, fits);
    out = "kept";
    // 251 bytes exceed the buffer by one, and the call reports that instead of handing over a
    // shortened text.
    EXPECT_EQ(reg.QueryKeyValue(HKEY_CURRENT_USER, kKey, "Longer", &out), ERROR_MORE_DATA);
    EXPECT_EQ(out, "kept");
}

// The viewer's side: the section it creates and reads.
class Viewer {
public:
    // Unlinks a section left under the name first, since O_EXCL makes shm_open fail on an existing
    // object. If a step fails, view_ stays null, which is why the tests that read the section
    // assert view() beforehand.
    explicit Viewer(size_t size) : name_(vort::SharedMemoryObjectName("HTMLManager")), size_(size) {
        shm_unlink(name_.c_str());
        fd_ = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd_ >= 0 && ftruncate(fd_, static_cast<off_t>(size)) == 0) {
            void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
            if (p != MAP_FAILED) {
                memset(p, 'z', size);  // so the terminator written is seen
                view_ = static_cast<char*>(p);
            }
        }
    }
    // Releases just what the constructor obtained. Unlinking the name keeps the section from being
    // found by later calls, which the test without a viewer depends on.
    ~Viewer() {
        if (view_) munmap(view_, size_);
        if (fd_ >= 0) close(fd_);
        shm_unlink(name_.c_str());
    }
    const char* view() const { return view_; }

private:
    std::string name_;
    size_t size_;
    int fd_ = -1;
    char* view_ = nullptr;
};

class TraceTest : public vort::test::MachineRootTest {};

TEST_F(TraceTest, TextLandsAtTheStartOfTheSection) {
    Viewer viewer(4096);
    ASSERT_NE(viewer.view(), nullptr);
    TraceToHTMLManager("%s loaded %d frames", "anim.gif", 12);
    EXPECT_STREQ(viewer.view(), "anim.gif loaded 12 frames");
    TraceToHTMLManager("stop");
    EXPECT_STREQ(viewer.view(), "stop") << "a later text replaces an earlier one";
    // Index 4 holds the zero of "stop", and index 5 still holds the g of "anim.gif" from the first
    // text.
    EXPECT_EQ(viewer.view()[5], 'g') << "only the text and its zero are written";
    // The format is not empty but its result is, so emptiness is judged after formatting.
    TraceToHTMLManager("%s", "");
    EXPECT_STREQ(viewer.view(), "stop") << "an empty text writes nothing";
}

TEST_F(TraceTest, LongTextIsCutAt1024BytesWithItsZero) {
    Viewer viewer(4096);
    ASSERT_NE(viewer.view(), nullptr);
    const std::string text(3000, 'q');
    TraceToHTMLManager("%s", text.c_str());
    EXPECT_EQ(std::string(viewer.view()), std::string(1023, 'q'));
    // Indexes 0 to 1022 hold the text and 1023 its zero, so 1024 is the first byte beyond the
    // limit.
    EXPECT_EQ(viewer.view()[1024], 'z');
}

TEST_F(TraceTest, SectionSmallerThanTheTextIsLeftAlone) {
    Viewer viewer(8);
    ASSERT_NE(viewer.view(), nullptr);
    // 30 characters and a zero need 31 bytes; the section has 8, and the text is dropped, not cut.
    // "short" needs 6 and fits.
    TraceToHTMLManager("%s", "a text longer than the section");
    // The length is passed explicitly because the section holds no zero at this point.
    EXPECT_EQ(std::string(viewer.view(), 8), std::string(8, 'z'));
    TraceToHTMLManager("short");
    EXPECT_STREQ(viewer.view(), "short");
}

TEST_F(TraceTest, WithoutViewerNothingHappensAndNothingWaits) {
    vort::ScopedShortSleep sleeps;
    TraceToHTMLManager("nobody listens %d", 1);
    EXPECT_EQ(sleeps.RequestedMs(), 0u);
    // Created after the first call, so that the two calls cover a missing section and a present
    // one.
    Viewer viewer(4096);
    TraceToHTMLManager("someone listens");
    EXPECT_EQ(sleeps.RequestedMs(), 0u) << "no pause after a write either";
}

}  // namespace
