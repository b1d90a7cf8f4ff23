/*
 * Checks CopyFileA, MoveFileA, DeleteFileA and GetFileAttributesA by their effect on a scratch
 * folder and by the last-error code they leave. Each test starts with src.avi holding "source" and
 * dst.avi holding "old", so a later read shows whose content a name has. Refused copies and moves
 * must leave the existing files as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/win32.h"
#include "test_tmp.h"

namespace {

class FilesTest : public TempFolderTest {
protected:
    void SetUp() override {
        // The base part runs first; the two files are then made through its WriteText and Path.
        TempFolderTest::SetUp();
        WriteText("src.avi", "source");
        WriteText("dst.avi", "old");
        src_ = Path("src.avi");
        dst_ = Path("dst.avi");
    }
    // Kept as strings because the calls take char pointers, which must stay valid while they run.
    std::string src_, dst_;
};

TEST_F(FilesTest, CopyHonoursFailIfExists) {
    EXPECT_FALSE(CopyFileA(src_.c_str(), dst_.c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(ReadText("dst.avi"), "old");
    EXPECT_TRUE(CopyFileA(src_.c_str(), dst_.c_str(), FALSE));
    EXPECT_EQ(ReadText("dst.avi"), "source");
    EXPECT_TRUE(CopyFileA(src_.c_str(), Path("new.avi").c_str(), TRUE));
    EXPECT_EQ(ReadText("new.avi"), "source");
}

TEST_F(FilesTest, CopyOntoItselfKeepsTheFile) {
    EXPECT_FALSE(CopyFileA(src_.c_str(), src_.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Another spelling of the same file: comparing path strings would miss it, and opening the
    // target for writing would then empty the source.
    const std::string sameFile = folder_.string() + "/./src.avi";
    EXPECT_FALSE(CopyFileA(src_.c_str(), sameFile.c_str(), FALSE));
    EXPECT_EQ(ReadText("src.avi"), "source");
}

TEST_F(FilesTest, CopyErrors) {
    struct Case {
        std::string from, to;
        DWORD expected;
    } cases[] = {
        {Path("none.avi"), Path("x.avi"), ERROR_FILE_NOT_FOUND},
        {Path("no/none.avi"), Path("x.avi"), ERROR_PATH_NOT_FOUND},
        {src_, Path("no/x.avi"), ERROR_PATH_NOT_FOUND},
        {src_, Path("src.avi/x.avi"), ERROR_PATH_NOT_FOUND},
        {folder_.string(), Path("x.avi"), ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        // Cleared so that a code left by the case before cannot pass for this one's.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CopyFileA(c.from.c_str(), c.to.c_str(), FALSE)) << c.from << " -> " << c.to;
        EXPECT_EQ(GetLastError(), c.expected) << c.from << " -> " << c.to;
    }
    // No failure may leave a started target behind, the folder as source included.
    EXPECT_FALSE(std::filesystem::exists(Path("x.avi")));
}

TEST_F(FilesTest, CopyToAFullDeviceFailsAndLeavesTheDevice) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    // A failed copy may clean up a partial target, but the device was there before and must stay.
    EXPECT_FALSE(CopyFileA(src_.c_str(), "/dev/full", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

TEST_F(FilesTest, MoveNeverReplaces) {
    EXPECT_FALSE(MoveFileA(src_.c_str(), dst_.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(ReadText("src.avi"), "source");
    EXPECT_EQ(ReadText("dst.avi"), "old");

    EXPECT_TRUE(MoveFileA(src_.c_str(), Path("moved.avi").c_str()));
    EXPECT_EQ(ReadText("moved.avi"), "source");
    EXPECT_FALSE(std::filesystem::exists(src_));

    EXPECT_FALSE(MoveFileA(src_.c_str(), Path("again.avi").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The source exists, so the missing target folder is what gets reported.
    EXPECT_FALSE(MoveFileA(dst_.c_str(), Path("no/x.avi").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FilesTest, MoveToAnotherFileSystemCopiesAndRemoves) {
    // /dev/shm is usually a memory file system apart from the scratch folder.
    if (!std::filesystem::is_directory("/dev/shm")) {
        GTEST_SKIP() << "no /dev/shm";
    }
    const std::string away = "/dev/shm/zfw_platform_win32_move.avi";
    // A leftover of a broken-off run would make the first move fail, since moving does not
    // replace.
    std::filesystem::remove(away);
    // A rename cannot cross file systems, so the content has to be copied and the source removed
    // afterwards.
    ASSERT_TRUE(MoveFileA(src_.c_str(), away.c_str()));
    EXPECT_FALSE(std::filesystem::exists(src_));
    EXPECT_FALSE(MoveFileA(dst_.c_str(), away.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Moving back tests the other direction and leaves nothing in the shared folder.
    ASSERT_TRUE(MoveFileA(away.c_str(), src_.c_str()));
    EXPECT_FALSE(std::filesystem::exists(away));
    EXPECT_EQ(ReadText("src.avi"), "source");
}

TEST_F(FilesTest, DeleteAndAttributes) {
    // Tests the one bit, as a folder may carry further attributes.
    EXPECT_NE(GetFileAttributesA(folder_.string().c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
#ifdef _WIN32
    EXPECT_EQ(GetFileAttributesA(src_.c_str()), FILE_ATTRIBUTE_ARCHIVE);  // a new file awaits backup
#else
    EXPECT_EQ(GetFileAttributesA(src_.c_str()), FILE_ATTRIBUTE_NORMAL);
#endif

    EXPECT_TRUE(DeleteFileA(src_.c_str()));
    EXPECT_EQ(GetFileAttributesA(src_.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesA(Path("no/x.avi").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    EXPECT_FALSE(DeleteFileA(src_.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeleteFileA(Path("no/x.avi").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(DeleteFileA(folder_.string().c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(std::filesystem::is_directory(folder_));
}

}  // namespace
