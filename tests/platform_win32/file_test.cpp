/*
 * Checks Platform::File and the path helpers around it, mostly against real files in a scratch
 * folder. File's calls return a Win32 code directly, while RenameFile, RenameOver and RemoveFile
 * return true or false. The tests cover large offsets, gathered writes, range copies, reserved
 * room, sharing between opens, moved ownership and error codes. The last part replaces an output
 * through a new file: CreateNewBeside opens one under a fresh name, the caller writes and closes
 * it, and RenameOver puts it in place. Checks on /dev/full run where it exists, and the
 * symbolic-link test is skipped on Windows.
 */
#include "platform/file.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "test_tmp.h"

using Platform::File;

namespace {

// Adds nothing to TempFolderTest, whose Path, WriteText, ReadText and folder_ the tests use; it
// gives the suite its name.
class FileTest : public TempFolderTest {};

TEST_F(FileTest, WritesAndReadsAtOffsetsBeyondFourGigabytes) {
    File f;
    ASSERT_EQ(f.Open(Path("big.bin"), File::Mode::CreateAlways), ERROR_SUCCESS);
    // 5368709127. Cut to 32 bits it would be 1073741831, so a lost upper half shows in the size.
    const uint64_t far = (5ull << 30) + 7;  // sparse: needs 64-bit offsets end to end
    ASSERT_EQ(f.WriteAt(far, "tail", 4), ERROR_SUCCESS);
    // Written second, so a write at the start must leave the far end in place.
    ASSERT_EQ(f.WriteAt(0, "head", 4), ERROR_SUCCESS);
    uint64_t size = 0;
    ASSERT_EQ(f.Size(&size), ERROR_SUCCESS);
    EXPECT_EQ(size, far + 4);

    char buffer[8] = {};
    size_t read = 0;
    ASSERT_EQ(f.ReadAt(far, buffer, sizeof buffer, &read), ERROR_SUCCESS);
    EXPECT_EQ(read, 4u);  // short at the end of the file
    EXPECT_EQ(std::string(buffer, read), "tail");
    ASSERT_EQ(f.ReadAt(0, buffer, 4, &read), ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer, read), "head");
    // Starting past the end is a success too, with a count of 0; callers must look at read, not
    // just at the code.
    ASSERT_EQ(f.ReadAt(far + 100, buffer, 4, &read), ERROR_SUCCESS);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(f.Close(), ERROR_SUCCESS);
    EXPECT_FALSE(f.IsOpen());
}

TEST_F(FileTest, GatheredWriteLandsPieceAfterPiece) {
    File f;
    ASSERT_EQ(f.Open(Path("gather.bin"), File::Mode::CreateAlways), ERROR_SUCCESS);
    const std::vector<char> big(3 << 20, 'b');  // large enough for partial writes to be possible
    // An empty piece may have a null pointer; bad below shows that null with a size of 3 is
    // refused.
    const File::Piece pieces[] = {{"head", 4}, {nullptr, 0}, {big.data(), big.size()}, {"!", 1}};
    ASSERT_EQ(f.WriteGatherAt(10, pieces, std::size(pieces)), ERROR_SUCCESS);
    uint64_t size = 0;
    ASSERT_EQ(f.Size(&size), ERROR_SUCCESS);
    // 10 + 4 + 3145728 + 1 = 3145743: the ten bytes before the first piece count too.
    EXPECT_EQ(size, 10 + 4 + big.size() + 1);
    std::vector<char> back(static_cast<size_t>(size));
    size_t read = 0;
    ASSERT_EQ(f.ReadAt(0, back.data(), back.size(), &read), ERROR_SUCCESS);
    ASSERT_EQ(read, back.size());
    EXPECT_EQ(std::string(back.data() + 10, 4), "head");
    // The seams: head takes 10 to 13, so 14 is the first 'b', and the last byte but one is the
    // final 'b'.
    EXPECT_EQ(back[14], 'b');
    EXPECT_EQ(back[back.size() - 2], 'b');
    EXPECT_EQ(back.back(), '!');

    const File::Piece bad[] = {{nullptr, 3}};
    EXPECT_EQ(f.WriteGatherAt(0, bad, 1), ERROR_INVALID_PARAMETER);
    if (std::filesystem::exists("/dev/full")) {
        File full;
        // Writes to this Linux device fail with no space left, so the error path runs without
        // filling a disk.
        ASSERT_EQ(full.Open("/dev/full", File::Mode::OpenReadWrite), ERROR_SUCCESS);
        EXPECT_EQ(full.WriteGatherAt(0, pieces, std::size(pieces)), ERROR_DISK_FULL);
    }
}

// The copy goes inside the kernel where source and target lie alike within a
// page and through the buffer where they do not; either way the bytes land
// where asked, also for ranges larger than the buffer.
TEST_F(FileTest, CopyRangeLandsWhereverTheOffsetsLie) {
    File source;
    ASSERT_EQ(source.Open(Path("from.bin"), File::Mode::CreateAlways), ERROR_SUCCESS);
    std::vector<char> bytes(1 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Spreads the values so that bytes a page apart differ; a plain counter repeats every 256
        // bytes and would hide a copy shifted by a page.
        bytes[i] = static_cast<char>(i * 2654435761u >> 24);
    }
    ASSERT_EQ(source.WriteAt(0, bytes.data(), bytes.size()), ERROR_SUCCESS);
    std::vector<char> buffer(64 << 10);
    // Offsets are alike when from and to leave the same remainder modulo 4096: 4101 and 12293 both
    // leave 5, while 1 and 196615 leave 1 and 7. The last case reads the source's final ten bytes
    // exactly.
    const struct {
        uint64_t from, to, size;
    } cases[] = {
        {0, 0, 300 << 10},                  // alike, page-aligned
        {4096 + 5, 3 * 4096 + 5, 200'001},  // alike within the page
        {8, 0, 300 << 10},                  // apart by 8 bytes, larger than the buffer
        {1, (64 << 10) * 3 + 7, 77'777},
        {(1 << 20) - 10, 5, 10},
    };
    for (const auto& c : cases) {
        File target;
        // Each round empties to.bin again, so bytes of an earlier case cannot pass for this one's.
        ASSERT_EQ(target.Open(Path("to.bin"), File::Mode::CreateAlways), ERROR_SUCCESS);
        ASSERT_EQ(target.CopyRangeFrom(source, c.from, c.to, c.size, buffer.data(), buffer.size()),
                  ERROR_SUCCESS)
            << c.from << " to " << c.to;
        std::vector<char> back(static_cast<size_t>(c.size));
        size_t read = 0;
        ASSERT_EQ(target.ReadAt(c.to, back.data(), back.size(), &read), ERROR_SUCCESS);
        ASSERT_EQ(read, back.size());
        EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin() + static_cast<ptrdiff_t>(c.from)))
            << c.from << " to " << c.to;
        // A source that ends before the range does is a read fault, on the
        // kernel's road (alike) and the buffer's (apart).
        for (const uint64_t from : {uint64_t{(1 << 20) - 4096}, uint64_t{(1 << 20) - 4095}}) {
            // Part of the range is missing: from 1044480 there are 4096 of the 8192 bytes, from
            // 1044481 there are 4095. The target offset 8192 is on a page boundary, so the first
            // start is alike and the second is apart.
            EXPECT_EQ(target.CopyRangeFrom(source, from, 8192, 8192, buffer.data(), buffer.size()),
                      ERROR_READ_FAULT)
                << from;
        }
    }
}

// Room set aside past the end leaves the size alone, and a truncation to the
// same size gives it back; a system without the call says so.
TEST_F(FileTest, ReserveKeepsTheSizeAndTruncateGivesTheRoomBack) {
    File f;
    ASSERT_EQ(f.Open(Path("r.bin"), File::Mode::CreateAlways), ERROR_SUCCESS);
    std::vector<char> data(10000, 'x');
    ASSERT_EQ(f.WriteAt(0, data.data(), data.size()), ERROR_SUCCESS);
    // Covers 8 MiB from the start, over the 10000 bytes already written and far past them; the
    // size must still read 10000.
    const DWORD reserved = f.Reserve(0, 8u << 20);
    ASSERT_TRUE(reserved == ERROR_SUCCESS || reserved == ERROR_NOT_SUPPORTED) << reserved;
    uint64_t size = 0;
    ASSERT_EQ(f.Size(&size), ERROR_SUCCESS);
    EXPECT_EQ(size, data.size());
    uint64_t allocated = 0;
    if (reserved == ERROR_SUCCESS) {
        ASSERT_EQ(f.AllocatedSize(&allocated), ERROR_SUCCESS);
        EXPECT_GE(allocated, 8u << 20);
    }
    // Runs whether or not room was reserved. The size stays 10000, yet the allocation has to be
    // below 1 MiB afterwards, so Truncate may not skip its work because the size is unchanged.
    ASSERT_EQ(f.Truncate(size), ERROR_SUCCESS);
    ASSERT_EQ(f.AllocatedSize(&allocated), ERROR_SUCCESS);
    EXPECT_LT(allocated, 1u << 20);
    // A File that was not opened reports the bad handle even where reserving is not supported.
    EXPECT_EQ(File().Reserve(0, 4096), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FileTest, TruncateAllocatedSizeAndReopen) {
    {
        File f;
        ASSERT_EQ(f.Open(Path("a.bin"), File::Mode::CreateAlways), ERROR_SUCCESS);
        std::vector<char> data(256 * 1024, 'x');
        ASSERT_EQ(f.WriteAt(0, data.data(), data.size()), ERROR_SUCCESS);
        // File systems may assign blocks only once data is written back, so the flush comes before
        // the allocated size is asked for.
        ASSERT_EQ(f.Flush(), ERROR_SUCCESS);
        uint64_t allocated = 0;
        ASSERT_EQ(f.AllocatedSize(&allocated), ERROR_SUCCESS);
        EXPECT_GT(allocated, 0u);
        ASSERT_EQ(f.Truncate(1000), ERROR_SUCCESS);
    }  // destructor closes
    File f;
    ASSERT_EQ(f.Open(Path("a.bin"), File::Mode::OpenRead), ERROR_SUCCESS);
    uint64_t size = 0;
    ASSERT_EQ(f.Size(&size), ERROR_SUCCESS);
    EXPECT_EQ(size, 1000u);
    // A read-only file refuses writes with an error, not a crash.
    EXPECT_NE(f.WriteAt(0, "y", 1), ERROR_SUCCESS);

    // CreateAlways empties an existing file.
    File g;
    // f still has the file open for reading, which does not stop a writer as an OpenReadAlone
    // would.
    ASSERT_EQ(g.Open(Path("a.bin"), File::Mode::CreateAlways), ERROR_SUCCESS);
    ASSERT_EQ(g.Size(&size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
}

// A file open for writing anywhere, this process included, is in use; readers
// neither mark it nor are kept out by one that holds it alone.
TEST_F(FileTest, AnOpenForWritingKeepsTheFileFromOpeningAlone) {
    for (const File::Mode writing :
         {File::Mode::CreateNew, File::Mode::CreateAlways, File::Mode::OpenReadWrite}) {
        SCOPED_TRACE(static_cast<int>(writing));
        const std::string path = Path("held.bin");
        std::filesystem::remove(path);
        // OpenReadWrite does not create a missing file, so this round needs one made first.
        if (writing == File::Mode::OpenReadWrite) {
            std::ofstream(path) << "x";
        }
        File writer;
        ASSERT_EQ(writer.Open(path, writing), ERROR_SUCCESS);
        File reader;
        ASSERT_EQ(reader.Open(path, File::Mode::OpenRead), ERROR_SUCCESS);
        File alone;
        EXPECT_EQ(alone.Open(path, File::Mode::OpenReadAlone), ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(alone.IsOpen());
        ASSERT_EQ(writer.Close(), ERROR_SUCCESS);
        // reader is still open here: the writer alone stood in the way, and plain readers do not.
        ASSERT_EQ(alone.Open(path, File::Mode::OpenReadAlone), ERROR_SUCCESS);
        File another;
        EXPECT_EQ(another.Open(path, File::Mode::OpenRead), ERROR_SUCCESS);
    }
}

// While a reader holds a file alone, an open for writing is refused and
// leaves the content as it was; once the reader lets go it succeeds.
TEST_F(FileTest, AFileHeldAloneRefusesWriters) {
    // CreateNew is not listed, since the file has to exist here and that mode would fail on the
    // name.
    for (const File::Mode writing : {File::Mode::CreateAlways, File::Mode::OpenReadWrite}) {
        SCOPED_TRACE(static_cast<int>(writing));
        const std::string path = Path("alone.bin");
        // Rewritten in each round, because the first one ends with CreateAlways emptying the file.
        WriteText("alone.bin", "kept");
        File alone;
        ASSERT_EQ(alone.Open(path, File::Mode::OpenReadAlone), ERROR_SUCCESS);
        File writer;
        EXPECT_EQ(writer.Open(path, writing), ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(writer.IsOpen());
        uint64_t size = 0;
        ASSERT_EQ(alone.Size(&size), ERROR_SUCCESS);
        // Still the 4 bytes of "kept": CreateAlways may empty the file only after it has gained
        // the right to write.
        EXPECT_EQ(size, 4u);
        File reader;
        EXPECT_EQ(reader.Open(path, File::Mode::OpenRead), ERROR_SUCCESS);
        ASSERT_EQ(alone.Close(), ERROR_SUCCESS);
        EXPECT_EQ(writer.Open(path, writing), ERROR_SUCCESS);
    }
}

// A missing folder on the way is ERROR_PATH_NOT_FOUND, a missing last name ERROR_FILE_NOT_FOUND.
// POSIX reports ENOENT for both and Win32ErrorFromErrno maps it to the second, so the errno value
// alone does not tell Open which one to return.
TEST_F(FileTest, OpenErrorsAreWin32Codes) {
    WriteText("plain.txt", "x");
    struct Case {
        std::string path;
        File::Mode mode;
        DWORD expected;
    } cases[] = {
        {Path("missing/out.avi"), File::Mode::CreateAlways, ERROR_PATH_NOT_FOUND},
        {Path("missing/out.avi"), File::Mode::OpenRead, ERROR_PATH_NOT_FOUND},
        {Path("missing.avi"), File::Mode::OpenRead, ERROR_FILE_NOT_FOUND},
        {Path("missing.avi"), File::Mode::OpenReadWrite, ERROR_FILE_NOT_FOUND},
        {Path("plain.txt/out.avi"), File::Mode::CreateAlways, ERROR_PATH_NOT_FOUND},  // a file, not a folder
        {folder_.string(), File::Mode::OpenRead, ERROR_ACCESS_DENIED},                // a folder, not a file
        {folder_.string(), File::Mode::CreateAlways, ERROR_ACCESS_DENIED},
        {"", File::Mode::OpenRead, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        File f;
        EXPECT_EQ(f.Open(c.path, c.mode), c.expected) << c.path;
        EXPECT_FALSE(f.IsOpen()) << c.path;
    }
}

TEST_F(FileTest, FullDeviceReportsDiskFull) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    File f;
    ASSERT_EQ(f.Open("/dev/full", File::Mode::OpenReadWrite), ERROR_SUCCESS);
    const char data[64] = {};
    // The write itself must report it, without waiting for Flush or Close.
    EXPECT_EQ(f.WriteAt(0, data, sizeof data), ERROR_DISK_FULL);
}

TEST_F(FileTest, ClosedOrMovedFromFileFailsCleanly) {
    File f;
    char buffer[4];
    // Starts at a value that a 4-byte read cannot give, so the check for 0 proves that a failed
    // read clears the count.
    size_t read = 99;
    uint64_t size = 99;
    EXPECT_EQ(f.WriteAt(0, "x", 1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(f.ReadAt(0, buffer, 4, &read), ERROR_INVALID_HANDLE);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(f.Size(&size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(f.Truncate(0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(f.Flush(), ERROR_INVALID_HANDLE);
    // Closing a File that is not open is a success, so Close can be repeated.
    EXPECT_EQ(f.Close(), ERROR_SUCCESS);

    ASSERT_EQ(f.Open(Path("m.bin"), File::Mode::CreateAlways), ERROR_SUCCESS);
    File g(std::move(f));
    EXPECT_FALSE(f.IsOpen());  // NOLINT(bugprone-use-after-move): moved-from state is defined
    EXPECT_TRUE(g.IsOpen());
    EXPECT_EQ(g.WriteAt(0, "ok", 2), ERROR_SUCCESS);
    File h;
    ASSERT_EQ(h.Open(Path("n.bin"), File::Mode::CreateAlways), ERROR_SUCCESS);
    h = std::move(g);  // closes n.bin, takes m.bin
    // Offset 2 follows the "ok" written through g, so "ok!" in m.bin shows that h took over the
    // same file.
    EXPECT_EQ(h.WriteAt(2, "!", 1), ERROR_SUCCESS);
    EXPECT_EQ(h.Close(), ERROR_SUCCESS);
    EXPECT_EQ(ReadText("m.bin"), "ok!");
}

TEST_F(FileTest, OffsetsBeyondTheFileRangeAreRejected) {
    File f;
    ASSERT_EQ(f.Open(Path("r.bin"), File::Mode::CreateAlways), ERROR_SUCCESS);
    char buffer[4];
    size_t read = 0;
    // UINT64_MAX - 1 plus 4 wraps round to 2, so a check on the sum alone would let this through;
    // the range has to be tested without overflow.
    EXPECT_EQ(f.WriteAt(UINT64_MAX - 1, "abcd", 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(f.ReadAt(UINT64_MAX - 1, buffer, 4, &read), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(f.Truncate(UINT64_MAX), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(f.WriteAt(0, nullptr, 4), ERROR_INVALID_PARAMETER);
}

TEST_F(FileTest, RemoveRenameAndExists) {
    WriteText("a.txt", "A");
    WriteText("b.txt", "B");
    EXPECT_TRUE(Platform::FileExists(Path("a.txt")));
    EXPECT_FALSE(Platform::FileExists(Path("none.txt")));
    EXPECT_FALSE(Platform::FileExists(folder_.string()));

    // Renaming never replaces an existing file.
    EXPECT_FALSE(Platform::RenameFile(Path("a.txt"), Path("b.txt")));
    // A taken target is ERROR_ALREADY_EXISTS here, whereas File::Open with CreateNew gives
    // ERROR_FILE_EXISTS.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(ReadText("a.txt"), "A");
    EXPECT_EQ(ReadText("b.txt"), "B");
    EXPECT_FALSE(Platform::RenameFile(Path("none.txt"), Path("c.txt")));
    EXPECT_FALSE(Platform::RenameFile(Path("a.txt"), Path("missing/c.txt")));
    EXPECT_TRUE(Platform::RenameFile(Path("a.txt"), Path("c.txt")));
    EXPECT_FALSE(Platform::FileExists(Path("a.txt")));
    EXPECT_EQ(ReadText("c.txt"), "A");

    EXPECT_TRUE(Platform::RemoveFile(Path("c.txt")));
    EXPECT_FALSE(Platform::RemoveFile(Path("c.txt")));
    EXPECT_FALSE(Platform::RemoveFile(folder_.string()));
    EXPECT_TRUE(std::filesystem::is_directory(folder_));
}

TEST(Win32ErrorFromErrno, MapsTheFailuresTheFilterReports) {
    // Several errno values share a code: EACCES, EPERM and EROFS all become ERROR_ACCESS_DENIED.
    // EIO counts as a write fault, while a range copy whose source ends early reports
    // ERROR_READ_FAULT.
    const std::pair<int, DWORD> cases[] = {
        {0, ERROR_SUCCESS},
        {ENOSPC, ERROR_DISK_FULL},
#ifdef EDQUOT  // no disk quotas in the Windows C run time
        {EDQUOT, ERROR_DISK_FULL},
#endif
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EROFS, ERROR_ACCESS_DENIED},
        {EEXIST, ERROR_FILE_EXISTS},
        {EIO, ERROR_WRITE_FAULT},
    };
    for (const auto& [err, expected] : cases) {
        EXPECT_EQ(Platform::Win32ErrorFromErrno(err), expected) << err;
    }
}

}  // namespace

namespace {

// Reads the whole file in binary, following a link to its target. A file that cannot be opened
// gives an empty string just like an empty one, so callers compare with text that is not empty.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every way of making a file meets a link, a dangling link, a file and a
// folder at its name: none is opened or followed, only a file or a link is
// replaced, and the target of a link never changes.
TEST_F(FileTest, NewFilesNeverGoThroughATakenName) {
#ifdef _WIN32
    GTEST_SKIP() << "needs symbolic links";
#endif
    namespace fs = std::filesystem;
    const std::string victim = Path("victim.txt");
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, Path("link"));
    // The target does not exist; a plain create through this link would make it, which the checks
    // on "nowhere" catch.
    fs::create_symlink(Path("nowhere"), Path("dangling"));
    std::ofstream(Path("taken")) << "old";
    fs::create_directories(Path("folder"));

    File f;
    EXPECT_EQ(f.Open(Path("link"), File::Mode::CreateNew), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(f.Open(Path("dangling"), File::Mode::CreateNew), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_FALSE(fs::exists(Path("nowhere")));
    // FileExists accepts the link itself although its target is missing; PathTaken counts folders
    // as well.
    EXPECT_TRUE(Platform::FileExists(Path("dangling")));
    EXPECT_TRUE(Platform::PathTaken(Path("folder")));
    EXPECT_FALSE(Platform::PathTaken(Path("free")));

    for (const char* name : {"link", "dangling", "taken"}) {
        std::string written;
        // Opens f under another name and returns that name in written. The content is complete and
        // closed before RenameOver gives it the wanted name.
        ASSERT_EQ(Platform::CreateNewBeside(Path(name), &f, &written), ERROR_SUCCESS) << name;
        EXPECT_NE(written, Path(name));
        EXPECT_EQ(f.WriteAt(0, "new", 3), ERROR_SUCCESS);
        EXPECT_EQ(f.Close(), ERROR_SUCCESS);
        EXPECT_TRUE(Platform::RenameOver(written, Path(name))) << name;
        // symlink_status does not follow links, so this sees whether the link itself is gone.
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(Path(name)))) << name;
        EXPECT_EQ(Slurp(Path(name)), "new") << name;
    }
    std::string written;
    // A new file can be made beside a folder's name; the refusal comes at RenameOver, which must
    // leave the folder.
    ASSERT_EQ(Platform::CreateNewBeside(Path("folder"), &f, &written), ERROR_SUCCESS);
    f.Close();
    EXPECT_FALSE(Platform::RenameOver(written, Path("folder"))) << "a folder never gives way";
    EXPECT_TRUE(fs::is_directory(Path("folder")));

    // taken holds "new" since the loop above, and copy is one more link to victim, so CopyFileOver
    // has to replace the link instead of writing through it.
    fs::create_symlink(victim, Path("copy"));
    EXPECT_EQ(Platform::CopyFileOver(Path("taken"), Path("copy")), ERROR_SUCCESS);
    EXPECT_EQ(Slurp(Path("copy")), "new");
    EXPECT_EQ(Slurp(victim), "precious");
    EXPECT_FALSE(fs::exists(Path("nowhere")));
}

// zfw recover removes what IsFreshNameBeside recognizes as a partial copy of
// an output it rebuilt: only a FreshNameBeside name of that very output.
TEST(FreshNames, OnlyAFreshNameOfTheOutputIsRecognized) {
    // The recognized form is the output name, a dot, 16 hexadecimal digits and ".new"; two calls
    // for one output must give different names.
    const std::string fresh = Platform::FreshNameBeside("take.avi");
    EXPECT_NE(fresh, Platform::FreshNameBeside("take.avi"));
    EXPECT_TRUE(Platform::IsFreshNameBeside(fresh, "take.avi"));
    // Each name breaks the form somewhere: no digits, a 'g' among them, 15 or 17 of them, text
    // after or instead of ".new", an extra first letter, an underscore for the dot, or another
    // output's name.
    for (const char* other :
         {"take.avi", "take.avi.new", "take.avi.0123456789abcdeg.new", "take.avi.0123456789abcde.new",
          "take.avi.0123456789abcdef0.new", "take.avi.0123456789abcdef.new.avi",
          "take.avi.0123456789abcdef.nex", "xtake.avi.0123456789abcdef.new", "take.avi_0123456789abcdef.new",
          "take.recovered.avi.0123456789abcdef.new"}) {
        EXPECT_FALSE(Platform::IsFreshNameBeside(other, "take.avi")) << other;
    }
    EXPECT_TRUE(Platform::IsFreshNameBeside("take.avi.0123456789ABCDEF.new", "take.avi"));
    // An empty output name matches nothing, even with a tail of the right form.
    EXPECT_FALSE(Platform::IsFreshNameBeside(".0123456789abcdef.new", ""));
}

}  // namespace
