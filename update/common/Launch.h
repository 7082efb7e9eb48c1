// Starting the update chain's programs.
#pragma once

#include <string>

namespace vort::update {

// Starts a command line in the working folder without waiting; false when the process could not
// be created.
bool StartCommand(const std::string& commandLine);

// Starts a command line and waits for its end; false when the process could not be created.
bool RunAndWait(const std::string& commandLine);

// Starts a program by its own path (no command line split on blanks) and waits for its end.
bool RunProgramAndWait(const std::string& path);

// The launch rule of the launcher: start, wait until the process is ready (a bounded wait, see
// WaitForInputIdle), and count the start when the process is still running then.
bool LaunchAndSettle(const std::string& commandLine);

}  // namespace vort::update
