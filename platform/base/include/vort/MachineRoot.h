// The machine root: the one folder that holds the platform's state (registry hives, the system
// directory, per-user stores), and the mapping of Windows-style paths into it.
#pragma once

#include <cstdint>
#include <string>

namespace vort {

// VORT_ROOT, else $XDG_DATA_HOME/vort, else $HOME (or the user's home from the user database)
// /.local/share/vort. Read at every call, so a test that points VORT_ROOT elsewhere is honoured
// at once. Made 0700 when missing; a root that is not the user's own or that group or others
// may write to is refused with a message naming it, and a path below which nothing can be made
// comes back instead (vort::kRefusedMachineRoot, see vort/StateFile.h).
std::string MachineRoot();

// <root>/windows and <root>/windows/system32 as plain paths; made when missing.
std::string WindowsDirectory();
std::string SystemDirectory();

// Maps a path as Windows code writes it to a path for this system:
//   "C:\dir\file" or "c:/dir/file"  -> <root>/drive_c/dir/file (any drive letter, lower-cased);
//   "C:\Windows\x" -> WindowsDirectory()/x and "C:\Windows\system32\x" -> SystemDirectory()/x
//   (without regard to case; "SysWOW64" and the rest lie beside system32 in the Windows directory);
//   every "\" becomes "/", so "\dir\file" is the plain absolute path "/dir/file" and a plain
//   path ("/opt/x", "dir\file", "file") stays the path it names (relative stays relative);
//   runs of separators collapse to one. The components of a relative path ("files\x",
//   "Update/vort") that exist below the working folder are matched without regard to case;
//   the rest keep the case given.
// The folder of drive C is made when missing (drive C always exists); other drives exist when
// their folder does. Below a drive folder the existing components are matched without regard to case (Windows
// names are case-insensitive); components that do not exist yet keep the case given.
std::string MapPath(const std::string& windowsPath);

// Maps a path that outside input gave (a web page's argument), confined to the drive folders:
// only a drive path "X:\dir\file" (or "X:/dir/file") of a drive that exists is taken. Rooted
// ("\dir\f"), UNC ("\\host\share\f"), host-absolute ("/etc/x"), drive-relative ("C:f") and
// relative forms, any ".." component, a component holding ':', the drive itself and the Windows
// folder (C:\Windows) are refused; so is a path whose existing part, links followed, leaves the
// drive's folder or reaches the Windows folder, the system directory or the root's own state
// (registry, stores, containers, tokens). On success hostPath is the path to use: the existing
// part with its links resolved, then the components still to be made; false (hostPath empty,
// last error ERROR_ACCESS_DENIED) when refused.
bool MapPageFilePath(const std::string& pagePath, std::string& hostPath);

// Writes a file whole through a temporary file in its folder and a rename, so that readers never
// see half of it. An existing file keeps its permissions; a new one gets newFileMode. false with
// the last error set on failure (ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND, ERROR_DISK_FULL,
// ERROR_WRITE_FAULT...); the file is then as it was.
bool WriteFileWhole(const std::string& path, const std::string& bytes, unsigned newFileMode);

// The Win32 error for an errno of a file call on path (ENOENT is ERROR_PATH_NOT_FOUND when the
// folder is missing, else ERROR_FILE_NOT_FOUND; EACCES, EISDIR... ERROR_ACCESS_DENIED).
uint32_t ErrorFromErrno(int err, const std::string& path);

}  // namespace vort
