// Last error per thread, message texts of error numbers, and the local heap that FormatMessageA
// allocates from.
#pragma once

#include <cstdarg>

#include "vort/win/Types.h"

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

// Only FORMAT_MESSAGE_FROM_SYSTEM is offered: the text of dwMessageId from the system message
// table (Chinese, GBK, ending in CR LF). With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really a
// LPSTR* that receives a LocalAlloc'ed buffer (free it with LocalFree). Returns the number of
// characters stored without the terminating zero; 0 on failure with the last error set
// (ERROR_MR_MID_NOT_FOUND for a code without a text).
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                     DWORD nSize, va_list* Arguments);

#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)

// Blocks are always fixed; a NULL result sets ERROR_NOT_ENOUGH_MEMORY.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Returns NULL on success (also for NULL), as on Windows.
HLOCAL LocalFree(HLOCAL hMem);
