// The process heap: blocks that know their exact requested size (HeapSize), optionally zero-filled,
// growth included. One heap per process; other heap handles are not made.
#pragma once

#include "vort/win/Types.h"

#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010

HANDLE GetProcessHeap();
// NULL with ERROR_NOT_ENOUGH_MEMORY when the block cannot be had. A size of 0 gives a block of 0 bytes.
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
// Keeps the leading bytes; with HEAP_ZERO_MEMORY the growth reads as zero. NULL (the old block
// untouched) on failure; HEAP_REALLOC_IN_PLACE_ONLY fails unless the block can stay where it is.
LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
// The size last requested for the block; (SIZE_T)-1 for a null block or another heap.
SIZE_T HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem);
