// The cross-built runtime as the tests rely on it under Wine: the LLP64 data
// model, 2-byte wide characters, threads, and the file system reached through
// the Z: drive that the test environment's paths name.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <windows.h>

namespace {

TEST(WineRuntime, DataModelIsLlp64) {
    static_assert(sizeof(long) == 4);
    static_assert(sizeof(void*) == 8);
    static_assert(sizeof(wchar_t) == 2);
    static_assert(sizeof(LONG) == 4);
    EXPECT_EQ(sizeof(ULONGLONG), 8u);
}

// The programs' manifest makes UTF-8 the ANSI code page, as on Linux.
TEST(WineRuntime, AnsiCodePageIsUtf8) {
    EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
    wchar_t wide[4] = {};
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "\xC3\xBC", -1, wide, 4), 2);
    EXPECT_EQ(wide[0], L'\u00FC');
}

TEST(WineRuntime, StandardThreadsRun) {
    std::atomic<int> count{0};
    std::thread a([&] { count.fetch_add(1); });
    std::thread b([&] { count.fetch_add(1); });
    a.join();
    b.join();
    EXPECT_EQ(count.load(), 2);
}

TEST(WineRuntime, TestFolderIsWritable) {
    const char* tmp = std::getenv("ZFW_TEST_TMP");
    ASSERT_NE(tmp, nullptr);
    EXPECT_EQ(std::string(tmp).rfind("Z:", 0), 0u) << tmp;
    CreateDirectoryA(tmp, nullptr);
    const std::string path = std::string(tmp) + "/wine_runtime_test.txt";
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    CloseHandle(file);
    EXPECT_TRUE(DeleteFileA(path.c_str()));
}

}  // namespace
