// Opening the library's log files: the paths are Windows paths ("c:/...", "<folder>\LogFile.txt")
// and are placed by the platform's path mapping.
#pragma once

#include <cstdio>
#include <string>

// fopen of the mapped path with a C library mode; null when the file cannot be opened.
std::FILE* QV_OpenLogFile(const std::string& windowsPath, const char* mode);
