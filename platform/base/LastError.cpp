// Last error per thread and the local heap.
#include <windows.h>

#include <cstdlib>

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    // Every block is zeroed: callers that forget LMEM_ZEROINIT still see no stale bytes.
    void* p = std::calloc(uBytes == 0 ? 1 : uBytes, 1);
    if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}
