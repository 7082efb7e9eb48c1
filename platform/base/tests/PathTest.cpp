/*
 * Checks how Windows-style paths become host paths below the machine root, and that the file
 * calls, run-time folder calls and directory queries agree with that mapping. MapPath is the
 * lenient route, matching existing names without case and keeping new ones as given, while
 * MapPageFilePath refuses whatever leaves the drive folders. The tests work on real folders, links
 * and modes on disk. Some also change VORT_ROOT or the current folder, which belong to the whole
 * process and are put back at the end of the test.
 */
#include <direct.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "vort/MachineRoot.h"
#include "vort/StateFile.h"

namespace {

class PathTest : public vort::test::MachineRootTest {
protected:
    // Gives the root as a string, so that expected paths can be joined with forward slashes.
    std::string R() const { return root().string(); }
};

TEST_F(PathTest, MachineRootFollowsTheEnvironment) {
    EXPECT_EQ(vort::MachineRoot(), R());
    EXPECT_EQ(vort::SystemDirectory(), R() + "/windows/system32");
    EXPECT_TRUE(std::filesystem::is_directory(R() + "/windows/system32"));
}

TEST_F(PathTest, MapsWindowsPathsIntoTheRoot) {
    // Only drive paths move below the root. In "C:\\..\\..\\etc\\.\\passwd" both ".." are dropped
    // at the top of the drive and "." disappears, which leaves drive_c/etc/passwd. Paths without a
    // drive letter just have their backslashes turned: rooted ones stay host paths, relative ones
    // stay relative and an empty one stays empty.
    struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"C:\\a\\b.txt", R() + "/drive_c/a/b.txt"},
        {"c:/QV_Crypto_ErrorLog.txt", R() + "/drive_c/QV_Crypto_ErrorLog.txt"},
        {"D:\\x\\\\y", R() + "/drive_d/x/y"},
        {"C:", R() + "/drive_c/"},
        {"C:\\dir\\", R() + "/drive_c/dir/"},
        {"C:\\..\\..\\etc\\.\\passwd", R() + "/drive_c/etc/passwd"},  // never above the drive
        {"\\tmp\\x", "/tmp/x"},
        {"/opt/vort/bin\\LogFile.txt", "/opt/vort/bin/LogFile.txt"},
        {"dir\\file.txt", "dir/file.txt"},
        {"file.txt", "file.txt"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(vort::MapPath(c.in), c.out) << c.in;
}

TEST_F(PathTest, ExistingComponentsMatchWithoutCase) {
    // Just these two levels exist, so they take their spelling from disk, while "New" and "f.ini"
    // keep the case given.
    std::filesystem::create_directories(R() + "/drive_c/Program Files/Vort");
    EXPECT_EQ(vort::MapPath("C:\\PROGRAM FILES\\vort\\New\\f.ini"), R() + "/drive_c/Program Files/Vort/New/f.ini");
}

// The Windows folder of drive C is the Windows directory of the platform, its system32 the
// system directory: both spellings name one file.
TEST_F(PathTest, WindowsFolderIsTheWindowsDirectory) {
    std::filesystem::create_directories(vort::WindowsDirectory() + "/SysWOW64");
    // The folder name must match as a whole component on drive C, so WindowsOld and D:\\Windows
    // are ordinary folders. In "C:\\Windows\\..\\..\\etc" the first ".." returns to the top of the
    // drive and the second has no effect, giving drive_c/etc.
    struct {
        const char* in;
        std::string out;
        const char* why;
    } cases[] = {
        {"C:\\Windows\\system32\\x", vort::SystemDirectory() + "/x", "the system directory"},
        {"c:/WINDOWS/System32/New/f.ini", vort::SystemDirectory() + "/New/f.ini", "in another case"},
        {"C:\\Windows\\SysWOW64\\GP_UNI_VORT.exe", vort::WindowsDirectory() + "/SysWOW64/GP_UNI_VORT.exe",
         "SysWOW64 beside system32"},
        {"C:\\windows\\syswow64\\a", vort::WindowsDirectory() + "/SysWOW64/a", "an existing folder in another case"},
        {"C:\\Windows\\win.ini", vort::WindowsDirectory() + "/win.ini", "the Windows directory"},
        {"C:\\Windows", vort::WindowsDirectory(), "the folder itself"},
        {"C:\\Windows\\..\\..\\etc", R() + "/drive_c/etc", ".. leaves it, never the drive"},
        {"C:\\WindowsOld\\x", R() + "/drive_c/WindowsOld/x", "another folder"},
        {"D:\\Windows\\x", R() + "/drive_d/Windows/x", "another drive"},
    };
    for (const auto& c : cases) EXPECT_EQ(vort::MapPath(c.in), c.out) << c.why;

    char sys[MAX_PATH];
    const UINT n = GetSystemDirectoryA(sys, sizeof sys);
    // With a length of 0 the paths built below would shrink to "/x" in the host's root, so the
    // test stops here.
    ASSERT_GT(n, 0u);
    // The file is written by its host path, then queried and deleted by its Windows path, which
    // proves that both reach the same file and not two copies.
    vort::test::WriteFileBytes(std::string(sys, n) + "/x", "one file");
    EXPECT_EQ(vort::MapPath("C:\\Windows\\system32\\x"), std::string(sys, n) + "/x");
    EXPECT_EQ(GetFileAttributesA("c:\\windows\\SYSTEM32\\X"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_TRUE(DeleteFileA("C:\\Windows\\system32\\x"));
    EXPECT_FALSE(std::filesystem::exists(std::string(sys, n) + "/x"));
}

TEST_F(PathTest, RunTimeFolderCallsMapPaths) {
    // _mkdir makes one level at a time, so the parent comes first. The repeated call fails because
    // the folder is already there.
    EXPECT_EQ(_mkdir("C:\\a"), 0);
    EXPECT_EQ(_mkdir("C:\\a\\b"), 0);
    EXPECT_EQ(_mkdir("C:\\a\\b"), -1);
    EXPECT_TRUE(std::filesystem::is_directory(R() + "/drive_c/a/b"));
    // Mode 0 asks only whether the path exists.
    EXPECT_EQ(_access("C:/a/b", 0), 0);
    EXPECT_EQ(_access("C:/a/missing", 0), -1);
    EXPECT_EQ(_rmdir("C:\\a\\b"), 0);
}

TEST_F(PathTest, FileAttributesAndFolders) {
    SetLastError(0);
    // The error tells which part is missing: the last component alone gives ERROR_FILE_NOT_FOUND,
    // a missing parent gives ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(GetFileAttributesA("C:\\nothing"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesA("C:\\nothing\\deeper"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // CreateDirectoryA does not make missing parents, so "C:\\p\\q" fails until "C:\\p" exists.
    EXPECT_FALSE(CreateDirectoryA("C:\\p\\q", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_TRUE(CreateDirectoryA("C:\\p", nullptr));
    EXPECT_FALSE(CreateDirectoryA("C:\\p", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The mask allows a folder to have further attributes, whereas the plain file below must
    // report the archive attribute and nothing else.
    EXPECT_EQ(GetFileAttributesA("c:\\P") & FILE_ATTRIBUTE_DIRECTORY, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    vort::test::WriteFileBytes(R() + "/drive_c/p/f.txt", "a\r\nb");
    EXPECT_EQ(GetFileAttributesA("C:\\p\\f.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_TRUE(DeleteFileA("C:\\p\\F.TXT"));
    EXPECT_FALSE(DeleteFileA("C:\\p\\f.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(PathTest, ModuleFileNameIsThePlainProgramPath) {
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    std::string path(buf, n);
    EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe").string());
    // An absolute host path must pass through the mapping unchanged, so that a program can feed
    // its own path back into the file calls.
    EXPECT_EQ(vort::MapPath(path), path);

    char small[5];
    SetLastError(0);
    // When the buffer is too short this call returns the buffer size, not the size needed: 5 here,
    // with four characters and a terminator stored.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 5u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(small), path.substr(0, 4));

    char sys[MAX_PATH];
    UINT len = GetSystemDirectoryA(sys, sizeof sys);
    EXPECT_EQ(std::string(sys, len), R() + "/windows/system32");
    // GetSystemDirectoryA differs from the call above: for a short buffer it returns the size
    // needed, terminator included, hence len + 1.
    EXPECT_EQ(GetSystemDirectoryA(sys, 3), len + 1);
}

}  // namespace

namespace {

// The machine root is the user's private folder: made 0700, and refused (by name) when others
// may write to it or it belongs to someone else. Nothing is then made anywhere.
TEST_F(PathTest, MachineRootMustBeTheUsersPrivateFolder) {
    // Two levels are missing here, so MachineRoot has to make the parent as well as the root. It
    // must also notice that the variable changed since earlier calls in the same process.
    const std::string fresh = R() + "/new/root";
    setenv("VORT_ROOT", fresh.c_str(), 1);
    EXPECT_EQ(fresh, vort::MachineRoot());
    // The mask drops the file type bits but keeps group and other permissions, so anything beyond
    // 0700 fails the comparison.
    EXPECT_EQ(std::filesystem::perms::owner_all, std::filesystem::status(fresh).permissions() & std::filesystem::perms::all);

    struct Case {
        const char* name;
        unsigned mode;
        bool otherOwner;
        const char* why;
    } cases[] = {
        {"open", 0777, false, "writable by group or others"},
        {"group", 0770, false, "writable by group or others"},
        {"foreign", 0700, true, "owned by another user"},
    };
    for (const Case& c : cases) {
        const std::string dir = R() + "/" + c.name;
        std::filesystem::create_directory(dir);
        // The mode is set after creation because the umask could strip the group and other write
        // bits that these cases depend on.
        ASSERT_EQ(0, chmod(dir.c_str(), c.mode));
        if (c.otherOwner && (geteuid() != 0 || chown(dir.c_str(), 65534, 65534) != 0)) continue;  // needs root
        setenv("VORT_ROOT", dir.c_str(), 1);
        testing::internal::CaptureStderr();
        // /dev/null is a device and not a folder, so nothing can be created below the returned
        // path. That is why the profile write that follows fails without any check of its own for
        // a refused root.
        EXPECT_EQ(std::string("/dev/null/vort-machine-root-refused"), vort::MachineRoot()) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ("vort: machine root \"" + dir + "\" refused: " + c.why + "\n", err) << c.name;
        EXPECT_FALSE(WritePrivateProfileStringA("a", "b", "c", "x.ini")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir + "/windows")) << c.name;
    }
    // The loop leaves the variable on a refused folder, so it is set back to the root of this
    // test.
    setenv("VORT_ROOT", R().c_str(), 1);
}

// Program-relative paths match existing components without regard to case; new ones keep
// the case given.
TEST_F(PathTest, RelativePathsMatchExistingNamesIgnoringCase) {
    // The current folder decides which existing names a relative path can match. It is shared by
    // the whole process, so it is saved here and restored after the loop, whose checks are EXPECT
    // and do not return early.
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::create_directories(root() / "inst/update/VORT");
    std::filesystem::current_path(root() / "inst");
    struct {
        const char* in;
        const char* out;
        const char* why;
    } cases[] = {
        {"Update\\vort\\a.tmp", "update/VORT/a.tmp", "both folders exist in another case"},
        {"Update/New/a.tmp", "update/New/a.tmp", "a new folder keeps its case"},
        {"./Update/vort/", "./update/VORT/", "dot and closing separator kept"},
        {"files\\x", "files/x", "nothing exists"},
    };
    for (const auto& c : cases) EXPECT_EQ(vort::MapPath(c.in), c.out) << c.why;
    std::filesystem::current_path(old);
}

}  // namespace


namespace {

// Paths that a page gives are confined to the drive folders: drive paths only, no "..", never the
// Windows folder, the system directory or the root's own state, whichever way a link points.
TEST_F(PathTest, PagePathsStayInsideTheDriveFolders) {
    namespace fs = std::filesystem;
    fs::create_directories(root() / "drive_c" / "Users" / "me");
    fs::create_directories(root() / "drive_d");
    fs::create_directories(root() / "registry");
    fs::create_directories(root() / "outside");
    // MapPath sends C:\\Windows elsewhere, but a real folder of that name is made in the drive
    // too, so the refusals below cannot be due to its absence.
    fs::create_directories(root() / "drive_c" / "Windows" / "System32");
    fs::create_directory_symlink(root() / "registry", root() / "drive_c" / "toRegistry");
    fs::create_directory_symlink(root() / "outside", root() / "drive_c" / "toOutside");
    fs::create_directory_symlink(root() / "windows" / "system32", root() / "drive_c" / "sys");
    fs::create_directory_symlink(root() / "drive_c" / "Users", root() / "drive_c" / "people");
    fs::create_symlink(root() / "registry" / "HKLM", root() / "drive_c" / "hive.txt");
    fs::create_symlink(root() / "nothing-here", root() / "drive_c" / "dangling");
    // Here the drive folder itself is the link, so checking only the components below the drive
    // would miss it.
    fs::create_directory_symlink(root() / "registry", root() / "drive_r");
    fs::create_directory_symlink("/etc", root() / "drive_c" / "toEtc");
    // Accepted paths come back with links resolved, so the expected ones start from the canonical
    // root, which can differ from root() if a link leads to it.
    const std::string real = fs::canonical(root()).string();
    const std::string registry = R() + "/registry/HKLM";
    std::string registryBackslashed = registry;
    for (char& c : registryBackslashed)
        if (c == '/') c = '\\';

    // In "C:\\people\\me\\f.enc" the link "people" leads to Users in the same drive, so the result
    // is drive_c/Users/me/f.enc and is accepted. "C:\\sys\\x.dll" passes the same way through a
    // link but ends in windows/system32, outside the drive, and is refused.
    struct Case {
        std::string in;
        std::string out;  // empty: refused
        const char* why;
    } cases[] = {
        {"C:\\Users\\me\\f.enc", real + "/drive_c/Users/me/f.enc", "a drive path"},
        {"c:/users/ME/new/f.enc", real + "/drive_c/Users/me/new/f.enc", "existing names matched, new ones kept"},
        {"C:\\.\\Users\\me\\f.enc", real + "/drive_c/Users/me/f.enc", "a dot component"},
        {"D:\\f.bin", real + "/drive_d/f.bin", "another drive that exists"},
        {"C:\\people\\me\\f.enc", real + "/drive_c/Users/me/f.enc", "a link that stays inside the drive"},
        {"/etc/x", "", "host-absolute"},
        {"\\x\\y", "", "rooted"},
        {"\\\\host\\s\\f", "", "UNC"},
        {"a\\..\\..\\b", "", "relative, with .."},
        {"f.enc", "", "relative"},
        {"C:f.enc", "", "drive-relative"},
        {"C:\\..\\..\\x", "", ".. at the top of the drive"},
        {"C:\\Users\\..\\x", "", ".. anywhere"},
        {"C:\\Windows\\system32\\x.dll", "", "the Windows folder"},
        {"c:/WINDOWS/x.ini", "", "the Windows folder in another case"},
        {"C:\\sys\\x.dll", "", "a link to the system directory"},
        {"C:\\toRegistry\\HKLM", "", "a link to the registry"},
        {"C:\\hive.txt", "", "a file link to the registry"},
        {"C:\\toOutside\\x", "", "a link out of the drive"},
        {"C:\\toEtc\\passwd", "", "a link from the drive to /etc, outside the root"},
        {"C:\\toEtc\\new.conf", "", "a new file below a link to /etc"},
        {"C:\\dangling", "", "a dangling link"},
        {"R:\\HKLM", "", "a drive folder that is a link to the registry"},
        {"Q:\\x", "", "a drive that does not exist"},
        {"C:\\", "", "the drive itself"},
        {"C:\\x:stream", "", "a colon in a component"},
        {registry, "", "the root's registry folder by its host path"},
        {registryBackslashed, "", "the registry folder written with backslashes"},
        {"", "", "empty"},
    };
    for (const Case& c : cases) {
        // The marker shows that a refusal empties the output instead of leaving the caller's old
        // value in it.
        std::string out = "unchanged";
        // Cleared on each round, so that ERROR_ACCESS_DENIED cannot be left over from the case
        // before.
        SetLastError(0);
        const bool mapped = vort::MapPageFilePath(c.in, out);
        EXPECT_EQ(mapped, !c.out.empty()) << c.why;
        EXPECT_EQ(out, c.out) << c.why;
        if (!mapped) EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.why;
    }
}

// A state file replaced whole onto a path that is a folder: the rename is refused, the call
// says so with errno, the folder keeps what it held and no temporary file is left beside it.
TEST_F(PathTest, AtomicWriteOntoAFolderFailsAndLeavesNoTemporaryFile) {
    const struct {
        const char* name;
        bool holdsAFile;
        const char* why;
    } cases[] = {
        {"full", true, "a folder holding a file"},
        {"empty", false, "an empty folder"},
    };
    for (const auto& c : cases) {
        // The target gets a parent folder of its own, so the listing at the end shows exactly what
        // the write left beside it.
        const std::filesystem::path parent = root() / "atomic" / c.name, target = parent / "state.ini";
        std::filesystem::create_directories(target);
        if (c.holdsAFile) vort::test::WriteFileBytes(target / "inside", "kept");
        errno = 0;
        EXPECT_FALSE(vort::WriteFileAtomic(target.string(), std::string("[a]\nb=c\n"), 0600)) << c.why;
        // A file cannot be renamed onto a folder, even an empty one, so both cases give EISDIR. It
        // must also survive the removal of the temporary file, which could overwrite errno.
        EXPECT_EQ(EISDIR, errno) << c.why;
        EXPECT_TRUE(std::filesystem::is_directory(target)) << c.why;
        if (c.holdsAFile) {
            EXPECT_TRUE(std::filesystem::is_regular_file(target / "inside")) << c.why;
        }
        // Directory order is unspecified, but with a single entry expected the list needs no
        // sorting.
        std::vector<std::string> beside;
        for (const auto& f : std::filesystem::directory_iterator(parent)) beside.push_back(f.path().filename());
        EXPECT_EQ(std::vector<std::string>{"state.ini"}, beside) << c.why;
    }
}

}  // namespace
