// Open files told by the system when they lose a name: the removal of a
// watched file reaches it as a flag, once; a moved file keeps its watch; a
// file nobody watches hears nothing; the watching thread comes and goes with
// the watches, so opens and closes from several threads meet it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/win32.h"
#include "test_tmp.h"

using Platform::File;

namespace {

class NameWatchTest : public TempFolderTest {};

TEST_F(NameWatchTest, ARemovedFileIsToldOnceAndAMovedOneKeepsItsWatch) {
#ifdef _WIN32
    GTEST_SKIP() << "a removed folder is found at the next checkpoint here";
#else
    File watched;
    ASSERT_EQ(watched.Open(Path("watched.bin"), File::Mode::CreateNew), ERROR_SUCCESS);
    watched.WatchName();
    File plain;
    ASSERT_EQ(plain.Open(Path("plain.bin"), File::Mode::CreateNew), ERROR_SUCCESS);
    Platform::Testing::SettleNameWatches();
    EXPECT_FALSE(watched.TakeNameChanged());

    File moved(std::move(watched));
    std::filesystem::remove_all(folder_);
    Platform::Testing::SettleNameWatches();
    EXPECT_TRUE(moved.TakeNameChanged());
    EXPECT_TRUE(moved.Unnamed());
    EXPECT_FALSE(moved.TakeNameChanged()) << "told once";
    EXPECT_FALSE(watched.TakeNameChanged());
    EXPECT_FALSE(plain.TakeNameChanged()) << "not watched";
    EXPECT_TRUE(plain.Unnamed());
#endif
}

TEST_F(NameWatchTest, WatchesOpenAndCloseFromSeveralThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int round = 0; round < 50; ++round) {
                const std::string path = Path("t" + std::to_string(t) + "_" + std::to_string(round));
                File f;
                ASSERT_EQ(f.Open(path, File::Mode::CreateNew), ERROR_SUCCESS);
                f.WatchName();
                ASSERT_TRUE(Platform::RemoveFile(path));
                Platform::Testing::SettleNameWatches();
#ifndef _WIN32
                EXPECT_TRUE(f.TakeNameChanged());
#endif
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace
