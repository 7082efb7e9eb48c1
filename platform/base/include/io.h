// The C run time's file access test, with Windows-style paths mapped by vort::MapPath.
#pragma once

#ifndef F_OK
#define F_OK 0
#endif

// Mode 0 existence, 2 write, 4 read, 6 read and write. 0 when allowed, -1 with errno otherwise.
int _access(const char* path, int mode);
