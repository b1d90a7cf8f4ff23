/*
 * Checks module lookup by null handle, by address and by name, and the file name reported for a
 * handle. The tests cross-check the calls: an address inside the executable must lead to the same
 * handle and path as the null module. Failures are checked through the last error, and truncation
 * byte by byte in a buffer filled with '#'.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "buildhost/BuildHost.h"
#include "platform/win32.h"

namespace {

// Its address is what matters: it lies in the executable's own code, so a lookup by address must
// find the host module.
int FunctionInThisExecutable() {
    return 1;
}

// Returns an empty string on failure. The buffer holds four times MAX_PATH, to leave room for
// longer paths.
std::string FileName(HMODULE module) {
    char buffer[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(module, buffer, sizeof buffer);
    return n == 0 ? std::string() : std::string(buffer, n);
}

bool EndsWith(const std::string& s, const std::string& tail) {
    // The size test must come first, because the unsigned subtraction would wrap for a string
    // shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Modules, NullModuleIsTheHostExecutable) {
    const std::string exe = FileName(nullptr);
    ASSERT_FALSE(exe.empty());
#ifdef _WIN32
    EXPECT_EQ(exe[1], ':') << exe;
    EXPECT_TRUE(EndsWith(exe, "\\platform_win32_tests.exe")) << exe;
#else
    EXPECT_EQ(exe.front(), '/');
    EXPECT_TRUE(EndsWith(exe, "/platform_win32_tests")) << exe;
#endif

    HMODULE fromAddress = nullptr;
    // With FROM_ADDRESS the name parameter is read as an address, hence the cast.
    // UNCHANGED_REFCOUNT means the handle needs no FreeLibrary.
    ASSERT_TRUE(GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&FunctionInThisExecutable), &fromAddress));
    EXPECT_EQ(fromAddress, GetModuleHandleA(nullptr));
    EXPECT_EQ(FileName(fromAddress), exe);
}

// The Windows build links its C++ run time in: there is no such module there.
#ifndef _WIN32
TEST(Modules, SharedObjectFindsItsOwnFile) {
    // The name of int's type information is text of the C++ run time's shared object.
    HMODULE runtime = nullptr;
    ASSERT_TRUE(GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        typeid(int).name(), &runtime));
    ASSERT_NE(runtime, nullptr);
    // An address in a shared object must not be put down to the executable.
    EXPECT_NE(runtime, GetModuleHandleA(nullptr));
    const std::string path = FileName(runtime);
    EXPECT_EQ(path.front(), '/');
    EXPECT_NE(path.find("libstdc++"), std::string::npos) << path;
}
#endif

TEST(Modules, UnknownModulesFail) {
    // Starts as a non-null value, so the check below proves that the failed call cleared it.
    HMODULE module = reinterpret_cast<HMODULE>(1);
    int local = 0;
    SetLastError(ERROR_SUCCESS);
    // A local variable lives on the stack, which belongs to no module.
    EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&local),
                                    &module));
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GetModuleHandleA("no-such-module.ax"), nullptr);

    char buffer[16];
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&local), buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // Without a place to store the handle the call fails on its arguments, whatever the module.
    EXPECT_FALSE(GetModuleHandleExA(0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Modules, TruncatesLikeWindows) {
    const std::string exe = FileName(nullptr);
    ASSERT_GT(exe.size(), 8u);
    const DWORD exact = static_cast<DWORD>(exe.size() + 1);
    // The '#' fill and the four spare bytes make a write past the stated size visible.
    std::string buffer(exact + 4, '#');

    // Room for the path and its terminator: success, the length returned.
    SetLastError(ERROR_SUCCESS);
    // For a path of 30 characters, exact is 31 and the call returns 30.
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer.data(), exact), exe.size());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_STREQ(buffer.c_str(), exe.c_str());

    // One byte short: truncated, terminated, the size returned.
    if (BuildHost::UnderWine()) {
        GTEST_SKIP() << "Wine 8 truncates without the terminator, as Windows XP did";
    }
    // Filled again to wipe the full path left by the first call.
    buffer.assign(exact + 4, '#');
    // With the same 30 characters the size is now 30: 29 characters and the terminator are
    // written, and 30 is returned. A result equal to the size therefore means truncation.
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer.data(), exact - 1), exact - 1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(buffer.c_str()), exe.substr(0, exe.size() - 1));
    EXPECT_EQ(buffer[exact], '#');  // nothing written past the buffer

    buffer.assign(8, '#');
    // One byte holds just the terminator, yet the result is 1, the size. With size 0 nothing can
    // be written and the result is 0.
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer.data(), 1), 1u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer.data(), 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
