// State kept in files that several processes change at once: one exclusive cross-process lock
// per state unit, and one way to replace a file whole.
//
// A change is load -> check/modify -> store under the unit's `StateLock`; the store goes through
// `WriteFileAtomic`, so readers that take no lock see the old file or the new one, never a part.
// Temporary files are made with mkstemp beside the target under a name that starts with a dot
// (".<name>.tmp-XXXXXX"), so two writers never share one and none can be mistaken for an object
// whose names never start with a dot. Lock files stay once made; removing them would let two
// processes hold "the" lock on two different inodes.
//
// Header-only: the device stand-ins and provider plug-ins use it without linking the platform.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace vort {

// An exclusive flock on a lock file, held from construction until destruction (or Release).
// Also excludes threads of one process: each holder opens the file itself.
class StateLock {
public:
    StateLock() = default;
    explicit StateLock(const std::string& lockPath) { Acquire(lockPath); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    StateLock(StateLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), error_(o.error_) {}
    StateLock& operator=(StateLock&& o) noexcept {
        if (this != &o) {
            Release();
            fd_ = std::exchange(o.fd_, -1);
            error_ = o.error_;
        }
        return *this;
    }
    ~StateLock() { Release(); }

    // Blocks until the lock is held; false with errno (and Error()) set when the lock file
    // cannot be opened or locked.
    bool Acquire(const std::string& lockPath) {
        Release();
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error_ = errno;
            return false;
        }
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            ::close(fd);
            errno = error_;
            return false;
        }
        fd_ = fd;
        error_ = 0;
        return true;
    }
    void Release() {
        if (fd_ >= 0) ::close(fd_);  // closing the only descriptor drops the flock
        fd_ = -1;
    }
    bool Held() const { return fd_ >= 0; }
    int Error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

namespace statefile {

inline std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

inline std::string NameOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline bool WriteAllFd(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Makes a rename in folder durable.
inline bool SyncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync a folder
    ::close(fd);
    return ok;
}

}  // namespace statefile

// The lock file of the state kept in path: ".<name>.lock" beside it.
inline std::string LockPathFor(const std::string& path) {
    return statefile::FolderOf(path) + "/." + statefile::NameOf(path) + ".lock";
}

enum class FileMode { KeepExisting, Force };

// Replaces path whole with bytes written in pieces: Open makes a new temporary file beside it,
// Write appends, Commit gives it its mode, syncs it, renames it over path and syncs the folder.
// With FileMode::KeepExisting a file that exists keeps its permissions and a new one gets mode;
// with FileMode::Force it gets mode. false with errno set on failure; path is then as it was, and
// a writer dropped before Commit removes its temporary file.
class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter() { Abandon(); }
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    bool Open(const std::string& path, unsigned mode, FileMode how = FileMode::KeepExisting) {
        Abandon();
        failed_ = 0;
        path_ = path;
        tmp_ = statefile::FolderOf(path) + "/." + statefile::NameOf(path) + ".tmp-XXXXXX";
        fd_ = ::mkostemp(tmp_.data(), O_CLOEXEC);
        if (fd_ < 0) {
            tmp_.clear();
            return false;
        }
        mode_ = mode;
        struct stat old;
        if (how == FileMode::KeepExisting && ::stat(path.c_str(), &old) == 0) mode_ = old.st_mode & 07777;
        return true;
    }
    bool Write(const void* data, size_t len) {
        if (fd_ < 0) {
            errno = EBADF;
            return false;
        }
        if (!statefile::WriteAllFd(fd_, data, len)) {
            Fail();
            return false;
        }
        return true;
    }
    bool Commit() {
        if (fd_ < 0) {
            errno = failed_ != 0 ? failed_ : EBADF;
            return false;
        }
        bool ok = ::fchmod(fd_, mode_) == 0 && ::fsync(fd_) == 0;
        int err = errno;
        if (::close(fd_) != 0 && ok) {
            ok = false;
            err = errno;
        }
        fd_ = -1;
        if (ok && ::rename(tmp_.c_str(), path_.c_str()) != 0) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            ::unlink(tmp_.c_str());
            tmp_.clear();
            errno = err;
            return false;
        }
        tmp_.clear();
        statefile::SyncFolder(statefile::FolderOf(path_));
        return true;
    }

private:
    // A failed write: the temporary file goes, keeping the write's errno.
    void Fail() {
        failed_ = errno;
        Abandon();
        errno = failed_;
    }
    void Abandon() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!tmp_.empty()) ::unlink(tmp_.c_str());
        tmp_.clear();
    }

    std::string path_, tmp_;
    int fd_ = -1;
    int failed_ = 0;  // errno of a failed write
    unsigned mode_ = 0;
};

// Replaces path whole, as AtomicFileWriter does, with len bytes of data.
inline bool WriteFileAtomic(const std::string& path, const void* data, size_t len, unsigned mode,
                            FileMode how = FileMode::KeepExisting) {
    AtomicFileWriter writer;
    return writer.Open(path, mode, how) && writer.Write(data, len) && writer.Commit();
}

inline bool WriteFileAtomic(const std::string& path, const std::string& bytes, unsigned mode,
                            FileMode how = FileMode::KeepExisting) {
    return WriteFileAtomic(path, bytes.data(), bytes.size(), mode, how);
}

// Makes folder and its missing parents with mode 0700 (mkdir's mode is only ever narrowed by the
// umask); folders already there are left as they are. false with errno set when one cannot be made.
inline bool MakePrivateFolders(const std::string& folder) {
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Makes folder (and its missing parents) with mode 0700 when it is missing, then checks that it
// is a folder of this user that neither group nor others may write to. false with the reason in
// *why when it is not.
inline bool EnsurePrivateFolder(const std::string& folder, std::string* why) {
    if (folder.empty() || folder[0] != '/') {
        *why = "not an absolute path";
        return false;
    }
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
        if (!MakePrivateFolders(folder)) {
            *why = std::string("cannot be made: ") + std::strerror(errno);
            return false;
        }
        if (::stat(folder.c_str(), &st) != 0) {
            *why = std::string("cannot be read: ") + std::strerror(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *why = "owned by another user";
        return false;
    }
    if (st.st_mode & 022) {
        *why = "writable by group or others";
        return false;
    }
    return true;
}

// Where state goes when the machine root is refused: below a device file, so that nothing can
// be made there, even by the superuser.
inline constexpr const char* kRefusedMachineRoot = "/dev/null/vort-machine-root-refused";

// The machine root: VORT_ROOT, else $XDG_DATA_HOME/vort, else <home>/.local/share/vort with the
// home from HOME or the user database; never a shared or working folder. Made 0700 when missing.
// A root that is not this user's private folder is refused: the standard error names it (once
// per root and reason) and kRefusedMachineRoot comes back instead.
inline std::string CheckedMachineRoot() {
    auto strip = [](std::string p) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        return p;
    };
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr ? std::string(v) : std::string();
    };
    std::string root = env("VORT_ROOT");
    if (!root.empty()) {
        root = strip(root);
    } else if (std::string xdg = env("XDG_DATA_HOME"); !xdg.empty()) {
        root = strip(xdg) + "/vort";
    } else {
        std::string home = env("HOME");
        if (home.empty()) {
            if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
        }
        if (!home.empty()) root = strip(home) + "/.local/share/vort";
    }
    std::string why;
    if (root.empty()) why = "no VORT_ROOT and no home folder";
    else if (EnsurePrivateFolder(root, &why)) return root;
    static std::mutex m;
    static std::set<std::string> told;
    {
        std::lock_guard<std::mutex> g(m);
        if (told.insert(root + "\n" + why).second)
            std::fprintf(stderr, "vort: machine root \"%s\" refused: %s\n", root.c_str(), why.c_str());
    }
    return kRefusedMachineRoot;
}

}  // namespace vort
