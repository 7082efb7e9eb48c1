// The installation folder as a program's working folder. On the system's home platform a
// program's shortcut starts it in its installation folder ("Start in"), and the programs read and
// write their files relative to the working folder; started from a shell elsewhere, a program
// takes its own folder as working folder first, so that nothing lands in the caller's folder.
#pragma once

#include <initializer_list>
#include <string>

namespace vort {

// The folder of the file this process was started from: the path that the program's start
// named (a symbolic link there counts as the installed file, as a shortcut names it), else the
// folder of the running file.
std::string StartedFolder();

// The folder part of a started file's path, made absolute against the current folder.
std::string FolderOfFile(const std::string& path);

// A path of the command line as the caller meant it: a relative path (no drive letter, not
// rooted, in either slash form, no URL) becomes a path below the current working folder; others
// stay as they are.
std::string CallerPath(const std::string& path);

// Makes folder the working folder. When the caller's folder is another one, the relative paths
// among callerPaths are first turned into paths of the caller's folder (CallerPath), so that they
// name what the caller meant. true when folder is the working folder now; false with the last
// error set when it cannot be entered (nothing is changed then).
bool EnterFolder(const std::string& folder, std::initializer_list<std::string*> callerPaths = {});

// EnterFolder(StartedFolder()): what a program that keeps its files in its working folder does
// first.
inline bool EnterProgramFolder(std::initializer_list<std::string*> callerPaths = {}) {
    return EnterFolder(StartedFolder(), callerPaths);
}

}  // namespace vort
