// The process heap over malloc. Each block carries its requested size in a header in front of it,
// so HeapSize answers the exact size the caller asked for, as callers that keep no length rely on.
#include "vort/win/Heap.h"

#include <cstdlib>
#include <cstring>

#include "vort/win/Error.h"
#include "winerror.h"

namespace {

struct alignas(16) BlockHeader {
  SIZE_T size;
  SIZE_T magic;
};
constexpr SIZE_T kMagic = 0x56525448u;  // marks blocks of this heap
int g_processHeap;                     // its address is the heap handle

BlockHeader* HeaderOf(LPCVOID mem) {
  return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(mem)) - sizeof(BlockHeader));
}

bool IsOurHeap(HANDLE h) { return h == static_cast<HANDLE>(&g_processHeap); }

}  // namespace

HANDLE GetProcessHeap() { return &g_processHeap; }

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (!IsOurHeap(hHeap) || dwBytes > SIZE_T(-1) / 2) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* h = static_cast<BlockHeader*>((dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, sizeof(BlockHeader) + dwBytes)
                                                                   : std::malloc(sizeof(BlockHeader) + dwBytes));
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  h->size = dwBytes;
  h->magic = kMagic;
  return h + 1;
}

LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
  if (!IsOurHeap(hHeap) || !lpMem || HeaderOf(lpMem)->magic != kMagic || dwBytes > SIZE_T(-1) / 2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  BlockHeader* old = HeaderOf(lpMem);
  SIZE_T oldSize = old->size;
  if ((dwFlags & HEAP_REALLOC_IN_PLACE_ONLY) && dwBytes > oldSize) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* h = static_cast<BlockHeader*>(std::realloc(old, sizeof(BlockHeader) + dwBytes));
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  h->size = dwBytes;
  if ((dwFlags & HEAP_ZERO_MEMORY) && dwBytes > oldSize)
    std::memset(reinterpret_cast<char*>(h + 1) + oldSize, 0, dwBytes - oldSize);
  return h + 1;
}

BOOL HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
  if (!lpMem) return TRUE;
  if (!IsOurHeap(hHeap) || HeaderOf(lpMem)->magic != kMagic) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HeaderOf(lpMem)->magic = 0;
  std::free(HeaderOf(lpMem));
  return TRUE;
}

SIZE_T HeapSize(HANDLE hHeap, DWORD, LPCVOID lpMem) {
  if (!IsOurHeap(hHeap) || !lpMem || HeaderOf(lpMem)->magic != kMagic) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SIZE_T(-1);
  }
  return HeaderOf(lpMem)->size;
}
