// Processes and file copies. A program is started from its path with an argument vector, never
// through a shell: the command line is split once by the Windows rules and the program is looked
// up as CreateProcess looks it up. Process handles are waited for, asked for their exit code and
// closed as on Windows. INFINITE and Sleep are in vort/win/Time.h.
#pragma once

#include <string>
#include <vector>

#include "vort/win/Types.h"

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define STARTF_USESHOWWINDOW 0x00000001

typedef struct _STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Starts a program. The program is lpApplicationName, else the first argument of lpCommandLine.
// A name with a folder is taken relative to the new process's working folder (lpCurrentDirectory,
// else the caller's); a bare name is looked for in the caller's program folder, the working
// folder, the system directory, the Windows directory and PATH, each time as given and, without
// an extension, with ".exe". The child gets the split command line as its argv and the caller's
// environment (lpEnvironment must be NULL). Security attributes, inheritance, creation flags and
// the start-up information are accepted and have no effect. hThread is NULL; close hProcess with
// CloseHandle. Failure: FALSE with ERROR_FILE_NOT_FOUND (no such program), ERROR_ACCESS_DENIED,
// ERROR_BAD_EXE_FORMAT, ERROR_DIRECTORY (no such working folder) or ERROR_INVALID_PARAMETER.
BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation);

// Waits until the process has ended (WAIT_OBJECT_0) or dwMilliseconds have passed (WAIT_TIMEOUT);
// WAIT_FAILED with ERROR_INVALID_HANDLE for anything that is not a process handle.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// There is no message queue to become idle: the wait stands for readiness. It returns once the
// process has ended or has run for the settle time (the registry value
// HKLM\SOFTWARE\Vort\Processes "ReadySettleMilliseconds", default 1500), at most dwMilliseconds
// after the call; 0 then, WAIT_TIMEOUT when the limit came first. The caller tells a process that
// is ready from one that ended by its exit code (STILL_ACTIVE).
DWORD WaitForInputIdle(HANDLE hProcess, DWORD dwMilliseconds);

// STILL_ACTIVE while running; the exit status, or 128 + the signal number for a process that a
// signal ended.
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
DWORD GetProcessId(HANDLE Process);
// Closes a process handle (a process still running goes on running), a token handle of
// vort/win/Security.h or a section handle of
// vort/win/FileMapping.h (its views stay mapped until unmapped).
BOOL CloseHandle(HANDLE hObject);

// Copies a file whole: written to a temporary name in the target's folder and renamed over the
// target, so the target is either the old file or the new one. An existing target keeps its
// permissions (a program replaced by its new version stays runnable); a new one gets the source's.
// With bFailIfExists an existing target fails with ERROR_FILE_EXISTS. Errors: ERROR_FILE_NOT_FOUND
// or ERROR_PATH_NOT_FOUND (source or target folder missing), ERROR_ACCESS_DENIED, ERROR_DISK_FULL
// (no space left), ERROR_WRITE_FAULT. A file in use never fails here as on Windows; test seam:
// VORT_TEST_COPYFILE_FAULT="<error>:<count>[:<target file name>]" makes the next <count> copies
// (to that file name only, when given, compared without case) fail with <error> and copy nothing.
BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);

namespace vort {

// Splits a command line as Windows programs split theirs: blanks and tabs separate arguments,
// double quotation marks group (a quotation mark preceded by a backslash is a literal one, other
// backslashes stay as they are), "" inside a quoted part is a literal quotation mark.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The command line that SplitCommandLine splits back into exactly these arguments: each one in
// quotation marks, a quotation mark inside written as \", backslashes that end an argument put
// after its closing mark (where they cannot escape it).
std::string JoinCommandLine(const std::vector<std::string>& args);

// The file that CreateProcessA would start for a program name, with workingFolder (a Windows or
// plain path; empty: the caller's) as the new process's working folder; a plain path, empty when
// there is none.
std::string FindProgramFile(const std::string& program, const std::string& workingFolder);

// The counterpart of "taskkill /F /im <name>": sends TERM to every process of the calling user,
// other than the caller, whose executable file name equals exeName (case ignored), and KILL to
// those still running 3 seconds later. Other users' processes are never touched. Returns how many
// processes were signalled. Test seam: VORT_TEST_TASKKILL_SCOPE=<folder> leaves out every program
// that does not lie below that folder.
int TerminateProcessesByName(const std::string& exeName);

}  // namespace vort
