// Named shared-memory sections: opened by name in the caller's per-user, per-root namespace,
// mapped within their size only, refused when another user could have made or may change them.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testsupport/MachineRoot.h"

namespace {

// The other side of a section: the program that creates it (here the test).
class Section {
public:
    // Removes a leftover object of the same name first, because O_EXCL would otherwise fail. With
    // O_EXCL the object is certainly new, with this owner and mode.
    Section(const std::string& name, size_t size, mode_t mode = 0600)
        : object_(vort::SharedMemoryObjectName(name)) {
        shm_unlink(object_.c_str());
        fd_ = shm_open(object_.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        if (fd_ >= 0) {
            fchmod(fd_, mode);  // past the umask
            // A new object has length zero, so it needs its size before anyone can map it. On
            // failure fd_ goes back to -1 and ok() reports it.
            if (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
                close(fd_);
                fd_ = -1;
            }
        }
    }
    // Unlinking removes only the name; views already mapped stay valid until they are unmapped.
    ~Section() {
        if (fd_ >= 0) close(fd_);
        shm_unlink(object_.c_str());
    }
    bool ok() const { return fd_ >= 0; }
    // Reads through the creator's own descriptor, not through a view. A short read gives an empty
    // string, which then fails the comparison.
    std::string Read(size_t n) const {
        std::string out(n, '\0');
        return pread(fd_, out.data(), n, 0) == static_cast<ssize_t>(n) ? out : std::string();
    }

private:
    std::string object_;
    int fd_ = -1;
};

class FileMappingTest : public vort::test::MachineRootTest {};

TEST_F(FileMappingTest, MissingSectionIsFileNotFound) {
    SetLastError(0);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "NoSuchSection"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // An empty name is a bad argument, not a section that could not be found.
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ""), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(FileMappingTest, ViewWritesReachTheCreator) {
    Section section("Viewer", 4096);
    ASSERT_TRUE(section.ok());
    HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Viewer");
    ASSERT_NE(h, nullptr);
    // A size of 0 maps from the offset to the end of the section.
    void* view = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    memcpy(view, "hello", 6);
    EXPECT_TRUE(UnmapViewOfFile(view));
    // The first call ended the view, so the same address is no longer accepted.
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(section.Read(6), std::string("hello", 6));
}

TEST_F(FileMappingTest, ViewsStayWithinTheSection) {
    Section section("Small", 100);
    ASSERT_TRUE(section.ok());
    HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Small");
    ASSERT_NE(h, nullptr);
    // 1024 bytes lie within the section's first memory page, so mmap alone would allow them; the
    // section's real size of 100 has to be checked separately.
    EXPECT_EQ(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 1024), nullptr) << "past the end";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Offset 4096 breaks two rules: it is not a multiple of Windows' 64 KiB allocation
    // granularity, and it lies beyond the 100 bytes.
    EXPECT_EQ(MapViewOfFile(h, FILE_MAP_WRITE, 0, 4096, 0), nullptr) << "unaligned offset";
    void* view = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 100);
    EXPECT_NE(view, nullptr);
    if (view) UnmapViewOfFile(view);
    CloseHandle(h);
    // The access asked for at opening limits later views, so a read-only handle cannot give a
    // writable one.
    HANDLE ro = OpenFileMappingA(FILE_MAP_READ, FALSE, "Small");
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(MapViewOfFile(ro, FILE_MAP_WRITE, 0, 0, 0), nullptr) << "opened for reading only";
    CloseHandle(ro);
}

TEST_F(FileMappingTest, SectionOthersMayWriteIsRefused) {
    // The test's own user owns this object, yet it is refused: write permission for others is
    // enough.
    Section section("Shared", 4096, 0666);
    ASSERT_TRUE(section.ok());
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Shared"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(FileMappingTest, NamesArePerMachineRoot) {
    const std::string here = vort::SharedMemoryObjectName("HTMLManager");
    // POSIX shared-memory names have one leading slash and no other, so the search starts after
    // it.
    EXPECT_EQ(here.find('/', 1), std::string::npos);
    EXPECT_NE(here.find("HTMLManager"), std::string::npos);
    // "HTMLManager" has 11 letters, so the substring starts where the common prefix ends.
    // Backslash and slash both become underscores.
    EXPECT_EQ(vort::SharedMemoryObjectName("Local\\A/B").substr(here.size() - 11), "Local_A_B");
    // From here on the same section name must lead to a different object.
    vort::test::ScopedMachineRoot other;
    EXPECT_NE(vort::SharedMemoryObjectName("HTMLManager"), here);
}

}  // namespace
