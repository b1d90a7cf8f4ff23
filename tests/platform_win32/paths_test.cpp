/*
 * Checks how paths are split into drive, folder, name and extension, how they are joined again,
 * and which names may stand for disk files. The first half covers _splitpath_s and _makepath_s
 * with their fixed buffers and error codes; SplitAll and Make wrap them so that cases read as
 * plain strings. The second half covers the Platform helpers, which have no such length limits.
 * The tests that touch the disk run in the scratch folder of TempFolderTest.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/win32.h"

namespace {

// Holds copies of the four parts, so they outlive the buffers in SplitAll.
struct Split {
    errno_t rc;
    std::string drive, dir, fname, ext;
};

Split SplitAll(const char* path) {
    // Each buffer starts as "#", so a part the call failed to write would not pass for an empty
    // one.
    char drive[_MAX_DRIVE] = "#", dir[_MAX_DIR] = "#", fname[_MAX_FNAME] = "#", ext[_MAX_EXT] = "#";
    const errno_t rc =
        _splitpath_s(path, drive, sizeof drive, dir, sizeof dir, fname, sizeof fname, ext, sizeof ext);
    return {rc, drive, dir, fname, ext};
}

// The extension starts at the last dot after the last separator: "out.test.avi" gives "out.test"
// and ".avi", while the dot in "dir.d/file" belongs to the folder. A leading dot counts too, so
// ".hidden" is all extension. Both slashes separate, and the folder keeps its last one.
TEST(SplitPath, Components) {
    struct Case {
        const char* path;
        const char *drive, *dir, *fname, *ext;
    } cases[] = {
        {"C:\\data\\rec\\out.avi", "C:", "\\data\\rec\\", "out", ".avi"},
        {"/tmp/rec/out.test.avi", "", "/tmp/rec/", "out.test", ".avi"},
        {"mixed\\a/b.x", "", "mixed\\a/", "b", ".x"},
        {"dir.d/file", "", "dir.d/", "file", ""},
        {"C:out.avi", "C:", "", "out", ".avi"},
        {"file", "", "", "file", ""},
        {".hidden", "", "", "", ".hidden"},
        {"name.", "", "", "name", "."},
        {"dir/", "", "dir/", "", ""},
        {"/", "", "/", "", ""},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases) {
        const Split s = SplitAll(c.path);
        EXPECT_EQ(s.rc, 0) << c.path;
        EXPECT_EQ(s.drive, c.drive) << c.path;
        EXPECT_EQ(s.dir, c.dir) << c.path;
        EXPECT_EQ(s.fname, c.fname) << c.path;
        EXPECT_EQ(s.ext, c.ext) << c.path;
    }
}

// A caller may leave out parts it does not need, but must then pass null and zero together.
TEST(SplitPath, NullBuffersWithSizeZeroAreSkipped) {
    char fname[_MAX_FNAME] = "#";
    EXPECT_EQ(_splitpath_s("/a/b/name.ext", nullptr, 0, nullptr, 0, fname, sizeof fname, nullptr, 0), 0);
    EXPECT_STREQ(fname, "name");
}

// One part that is too long empties the others as well, even those that would have fitted, so a
// caller cannot go on with half a path.
TEST(SplitPath, PartThatDoesNotFitEmptiesAllOutputs) {
    char drive[_MAX_DRIVE] = "#", dir[_MAX_DIR] = "#", fname[4] = "#", ext[_MAX_EXT] = "#";
    // "file" needs five bytes with its terminator.
    EXPECT_EQ(_splitpath_s("C:/d/file.avi", drive, sizeof drive, dir, sizeof dir, fname, sizeof fname, ext,
                           sizeof ext),
              ERANGE);
    EXPECT_STREQ(drive, "");
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(fname, "");
    EXPECT_STREQ(ext, "");

    // With its slash the folder part has _MAX_DIR + 1 characters, already too many before the
    // terminator is counted.
    std::string longDir(_MAX_DIR, 'd');
    longDir += "/x.y";
    EXPECT_EQ(SplitAll(longDir.c_str()).rc, ERANGE);
}

// The stand-in's answers; the Windows run time hands invalid arguments to its
// invalid-parameter handler instead.
#ifndef _WIN32
TEST(SplitPath, InvalidArguments) {
    char drive[_MAX_DRIVE] = "#", fname[_MAX_FNAME] = "#";
    // The buffers that were passed are emptied even though there is no path to split.
    EXPECT_EQ(_splitpath_s(nullptr, drive, sizeof drive, nullptr, 0, fname, sizeof fname, nullptr, 0),
              EINVAL);
    EXPECT_STREQ(drive, "");
    EXPECT_STREQ(fname, "");
    EXPECT_EQ(_splitpath_s("a/b", nullptr, 3, nullptr, 0, nullptr, 0, nullptr, 0),
              EINVAL);                                                                     // null with a size
    EXPECT_EQ(_splitpath_s("a/b", drive, 0, nullptr, 0, nullptr, 0, nullptr, 0), EINVAL);  // buffer, no size
}
#endif

// Checks the return code itself, so a case that expects success passes just the four parts. Any of
// them may be null.
std::string Make(const char* drive, const char* dir, const char* fname, const char* ext,
                 errno_t expected = 0) {
    char path[MAX_PATH] = "#";
    EXPECT_EQ(_makepath_s(path, sizeof path, drive, dir, fname, ext), expected);
    return path;
}

// The colon, separator and dot are added where they are missing and not doubled where they are
// present, so both of the first two calls give the same path.
TEST(MakePath, AddsSeparatorDotAndColon) {
    EXPECT_EQ(Make("C", "\\data\\rec", "out", "avi"), "C:\\data\\rec\\out.avi");
    EXPECT_EQ(Make("C:", "\\data\\rec\\", "out", ".avi"), "C:\\data\\rec\\out.avi");
#ifdef _WIN32
    EXPECT_EQ(Make("", "/tmp/rec", "out", ".avi"), "/tmp/rec\\out.avi");  // Windows adds its own separator
#else
    EXPECT_EQ(Make("", "/tmp/rec", "out", ".avi"), "/tmp/rec/out.avi");
#endif
    // A null part adds nothing, neither text nor punctuation.
    EXPECT_EQ(Make(nullptr, "/tmp/rec/", "out", nullptr), "/tmp/rec/out");
    EXPECT_EQ(Make(nullptr, nullptr, "MOVIEDEBUG", ".INI"), "MOVIEDEBUG.INI");
    EXPECT_EQ(Make(nullptr, nullptr, nullptr, nullptr), "");
}

TEST(MakePath, ResultThatDoesNotFitFails) {
    char path[8] = "#######";
    // "/a/name.ext" has 11 characters and the buffer 8 bytes; the path is emptied rather than cut
    // short.
    EXPECT_EQ(_makepath_s(path, sizeof path, nullptr, "/a/", "name", ".ext"), ERANGE);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(_makepath_s(path, sizeof path, nullptr, "/a/", "b", ".ex"), 0);  // seven characters fit
    EXPECT_STREQ(path, "/a/b.ex");
    EXPECT_EQ(_makepath_s(nullptr, 10, nullptr, nullptr, "a", nullptr), EINVAL);
    EXPECT_EQ(_makepath_s(path, 0, nullptr, nullptr, "a", nullptr), EINVAL);
}

// Keeping drive and folder while replacing name and extension yields a path in the same folder. It
// relies on the folder part keeping its last slash.
TEST(MakePath, SplitThenMakeGivesAFileBesideTheOriginal) {
    char drive[_MAX_DRIVE], dir[_MAX_DIR], fname[_MAX_FNAME], ext[_MAX_EXT], out[MAX_PATH];
    ASSERT_EQ(_splitpath_s("/opt/host/bin/host.exe", drive, sizeof drive, dir, sizeof dir, fname,
                           sizeof fname, ext, sizeof ext),
              0);
    ASSERT_EQ(_makepath_s(out, sizeof out, drive, dir, "MOVIEDEBUG", ".INI"), 0);
    EXPECT_STREQ(out, "/opt/host/bin/MOVIEDEBUG.INI");
}

}  // namespace

// ---- The rules of path names shared by both builds ----

#include "platform/paths.h"
#include "test_tmp.h"

namespace {

// The last path component decides, up to its first dot or colon, without trailing blanks and in
// any case: "com1 .avi" comes down to COM1. One digit may follow COM or LPT, so COM10 is an
// ordinary name, and the bytes C2 B9 are a superscript one in UTF-8, which counts as a digit. A
// device name as a folder or an extension does not matter.
TEST(PathNames, WindowsDeviceNamesInAnyFolderAndCase) {
    struct Case {
        const char* path;
        bool device;
    } cases[] = {
        {"NUL.avi", true},
        {"nul", true},
        {R"(D:\rec\AUX.avi)", true},
        {"D:/rec/COM1.avi", true},
        {"com1 .avi", true},
        {"C:con", true},
        {"LPT9.tar.gz", true},
        {"conin$", true},
        {"COM\xC2\xB9.avi", true},
        {"NUL:stream", true},
        {"nul.avi/take.avi", false},
        {"COM10.avi", false},
        {"NULL.avi", false},
        {"console.avi", false},
        {"a.nul", false},
        {"COM.avi", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Platform::IsReservedDeviceName(c.path), c.device) << c.path;
    }
}

TEST(PathNames, DeviceNamespaceIsNoDiskPath) {
    struct Case {
        const char* path;
        bool device;
    } cases[] = {
        {R"(\\.\COM1)", true},
        {R"(\\.\pipe\recorder)", true},
        {R"(\\?\GLOBALROOT\Device\Null)", true},
        {R"(\\.\PhysicalDrive0)", true},
        {R"(\\?\C:\rec\take.avi)", false},
        {R"(\\.\C:\rec\take.avi)", false},
        {R"(\\?\UNC\server\share\take.avi)", false},
        {R"(\\?\Volume{12345678-0000-0000-0000-000000000000}\take.avi)", false},
        {R"(\\server\share\take.avi)", false},
        {"/tmp/take.avi", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Platform::IsDeviceNamespacePath(c.path), c.device) << c.path;
    }
}

// A folder of over 400 bytes and a name of 302 come back whole, where the fixed buffers of
// _splitpath_s would give ERANGE. The UTF-8 bytes in the folder must pass through unchanged.
TEST(PathNames, SplitHasNoLengthLimit) {
    const std::string dir = "/" + std::string(400, 'd') + "/M\xC3\xBCller/";
    const Platform::PathPieces pieces =
        Platform::SplitPathPieces("C:" + dir + std::string(300, 'n') + ".a.avi");
    EXPECT_EQ(pieces.drive, "C:");
    EXPECT_EQ(pieces.dir, dir);
    EXPECT_EQ(pieces.name, std::string(300, 'n') + ".a");
    EXPECT_EQ(pieces.ext, ".avi");
}

using DiskFilePath = TempFolderTest;

// A name that does not exist yet is as good as an existing file. Path("") is the scratch folder
// itself and gives ERROR_DIRECTORY, a different code from that for an empty string.
TEST_F(DiskFilePath, OnlyFilesAndNewNamesAreDiskFiles) {
    WriteText("taken.avi", "x");
    EXPECT_EQ(Platform::CheckDiskFilePath(Path("new.avi")), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Platform::CheckDiskFilePath(Path("taken.avi")), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Platform::CheckDiskFilePath(Path("")), static_cast<DWORD>(ERROR_DIRECTORY));
#ifdef _WIN32
    EXPECT_EQ(Platform::CheckDiskFilePath(Path("NUL.avi")), static_cast<DWORD>(ERROR_INVALID_NAME));
#else
    EXPECT_EQ(Platform::CheckDiskFilePath("/dev/null"), static_cast<DWORD>(ERROR_INVALID_NAME));
#endif
    EXPECT_EQ(Platform::CheckDiskFilePath(""), static_cast<DWORD>(ERROR_BAD_PATHNAME));
}

TEST_F(DiskFilePath, RelativePathsAreMadeFullAgainstTheWorkingFolder) {
    const std::filesystem::path before = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is put back before any check runs.
    std::filesystem::current_path(Path(""));
    const std::string full = Platform::FullPath("rel.avi");
    std::filesystem::current_path(before);
    // Created after FullPath has run, which shows that the name need not exist to be made full;
    // the file is there for SameFile to compare.
    WriteText("rel.avi", "x");
    EXPECT_TRUE(std::filesystem::path(full).is_absolute()) << full;
    EXPECT_TRUE(Platform::SameFile(full, Path("rel.avi"))) << full;
#ifdef _WIN32
    const std::string absolute = "C:/abs/take.avi";
#else
    const std::string absolute = "/abs/take.avi";
#endif
    // An absolute path comes back as it was, forward slashes included.
    EXPECT_EQ(Platform::FullPath(absolute), absolute);
    WriteText("same.avi", "x");
    WriteText("other.avi", "x");
    // Path("") ends in a separator, so this is a second spelling of the same file. The next check
    // uses two files with equal content, which must still count as different.
    EXPECT_TRUE(Platform::SameFile(Path("same.avi"), Path("") + "./same.avi"));
    EXPECT_FALSE(Platform::SameFile(Path("same.avi"), Path("other.avi")));
}

}  // namespace
