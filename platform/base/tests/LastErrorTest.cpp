/*
 * Pins three Windows conventions: the last error belongs to one thread, error constants and
 * HRESULTs have their Windows values, and local heap blocks come zeroed and are freed to null. The
 * tests share no state.
 */
#include <windows.h>
#include <ATLComTime.h>
#include <atltime.h>
#include <direct.h>
#include <io.h>

#include <gtest/gtest.h>

#include <thread>

TEST(LastError, IsKeptPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at a value that neither thread sets, so ERROR_SUCCESS can only come from the new
    // thread's own read.
    DWORD seenByOther = 12345;
    std::thread other([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_FILE_NOT_FOUND);
    });
    // Joining first makes seenByOther readable without a race and ensures that the other thread's
    // SetLastError has already happened.
    other.join();
    EXPECT_EQ(seenByOther, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(LastError, WindowsNumbers) {
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, 2);
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, 3);
    EXPECT_EQ(ERROR_ACCESS_DENIED, 5);
    EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, 8);
    EXPECT_EQ(ERROR_FILE_EXISTS, 80);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, 87);
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, 122);
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, 126);
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, 127);
    EXPECT_EQ(ERROR_ALREADY_EXISTS, 183);
    EXPECT_EQ(ERROR_MORE_DATA, 234);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, 259);
    EXPECT_EQ(ERROR_PRIVILEGE_NOT_HELD, 1314);
    // HRESULT is signed and failures are negative, so the casts allow comparison with unsigned
    // literals; error 5 becomes 0x80070000 | 5.
    EXPECT_EQ(static_cast<uint32_t>(E_INVALIDARG), 0x80070057u);
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), 0x80070005u);
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(LocalHeap, AllocatesZeroedAndFreesToNull) {
    auto* p = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, 16));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0);
    EXPECT_EQ(LocalFree(p), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}
