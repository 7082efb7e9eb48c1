// The C run time's folder calls, with Windows-style paths mapped by vort::MapPath.
#pragma once

// Makes one folder. 0 on success, -1 with errno (EEXIST, ENOENT) otherwise.
int _mkdir(const char* path);
int _rmdir(const char* path);
