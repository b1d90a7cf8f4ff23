// Positioned file I/O on POSIX descriptors, errors as Win32 codes.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <iterator>
#include <limits>
#include <vector>

#include "platform/file_faults.h"
#include "platform/win32.h"
#include "platform/win32/internal.h"

namespace Platform {
namespace {

// Offsets arrive as uint64_t, but the system calls take the signed off_t; a larger value would not
// survive the cast.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// Tests the end of the range without computing offset + size, which could wrap. The first test
// must come first: it keeps kMaxOffset - offset from going below zero. At offset kMaxOffset only a
// size of 0 fits.
bool RangeFits(uint64_t offset, size_t size) {
    return offset <= kMaxOffset && size <= kMaxOffset - offset;
}

// What ReadAt and WriteAt check before any I/O; an empty transfer needs no buffer.
DWORD CheckTransfer(intptr_t handle, uint64_t offset, const void* data, size_t size) {
    if (handle < 0) {
        return ERROR_INVALID_HANDLE;
    }
    // With size 0 neither the pointer nor the offset is looked at, so an empty transfer passes at
    // any offset.
    if (size != 0 && (data == nullptr || !RangeFits(offset, size))) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// Size and AllocatedSize: one fstat, *size 0 on every failure.
template <typename Measure>
DWORD MeasureOpenFile(intptr_t handle, uint64_t* size, Measure measure) {
    if (size) {
        *size = 0;
    }
    if (handle < 0) {
        return ERROR_INVALID_HANDLE;
    }
    // Tested after the handle, so a closed file reports ERROR_INVALID_HANDLE even when size is
    // null too.
    if (size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    struct stat st {};
    if (::fstat(static_cast<int>(handle), &st) != 0) {
        return Detail::Win32ErrorFromErrno(errno, ERROR_READ_FAULT);
    }
    *size = measure(st);
    return ERROR_SUCCESS;
}

}  // namespace

// For calls that change or close the file. The read and measuring paths call the Detail version
// themselves, with ERROR_READ_FAULT as the second argument.
DWORD Win32ErrorFromErrno(int err) {
    return Detail::Win32ErrorFromErrno(err, ERROR_WRITE_FAULT);
}

// The result of Close is dropped here; a caller that needs the error of the last close must call
// Close itself first.
File::~File() {
    Close();
}

// Both members are cleared in the source, so its destructor does not close the descriptor this
// object now owns.
File::File(File&& other) noexcept : handle_(other.handle_), watch_(other.watch_) {
    other.handle_ = -1;
    other.watch_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
    // Without this test a move onto itself would close the descriptor and end with handle_ at -1.
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        watch_ = other.watch_;
        other.handle_ = -1;
        other.watch_ = nullptr;
    }
    return *this;
}

// Closes whatever was open first, and sets handle_ only in the last step. After a failed Open the
// object is therefore closed, and the file it held before is not restored.
DWORD File::Open(const std::string& path, Mode mode) {
    Close();
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::CreateAlways:
            flags |= O_RDWR | O_CREAT;  // emptied once no reader holds it alone
            break;
        case Mode::OpenRead:
        case Mode::OpenReadAlone:
            flags |= O_RDONLY;
            break;
        case Mode::OpenReadWrite:
            flags |= O_RDWR;
            break;
        case Mode::CreateNew:
            // O_EXCL makes open fail when the name exists, even as a symbolic link, so success
            // means this call created the file.
            flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
            break;
    }
    if (path.empty()) {
        return ERROR_PATH_NOT_FOUND;
    }
    // A code other than ERROR_SUCCESS becomes the result before open is called, so nothing is
    // created. CreateAlways and CreateNew ask as Create, the other three modes as Open.
    const DWORD fault =
        FileFaults::Check(mode == Mode::OpenRead || mode == Mode::OpenReadWrite || mode == Mode::OpenReadAlone
                              ? FileFaults::Open
                              : FileFaults::Create);
    if (fault != ERROR_SUCCESS) {
        return fault;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return Detail::Win32ErrorForPath(errno, path, ERROR_READ_FAULT);
    }
    // A folder opens read-only on POSIX; Windows refuses it as a file.
    struct stat st {};
    // Only a read-only open gets this far with a folder; the writing modes already fail in open
    // itself.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    // Locks of the open file description, not of the process: they end with
    // its last descriptor, so with a killed writer too, and two opens in one
    // process keep apart. A writer never waits: one that opens while a
    // reader holds the file alone is refused, as Windows refuses it, before
    // anything of the file is changed.
    if (mode == Mode::OpenReadAlone) {
        // The exclusive lock conflicts with the shared one writers take and with another
        // OpenReadAlone. Plain OpenRead takes no lock, so it gets along with both.
        int held;
        do {
            held = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (held != 0 && errno == EINTR);
        // Only a conflicting lock refuses the open. After another failure, such as a file system
        // without locks, the file is opened without one.
        if (held != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            return ERROR_SHARING_VIOLATION;
        }
    } else if (mode != Mode::OpenRead) {
        // Writers share this lock, so several may have the file open at once; it conflicts only
        // with the exclusive lock of OpenReadAlone.
        int marked;
        do {
            marked = ::flock(fd, LOCK_SH | LOCK_NB);
        } while (marked != 0 && errno == EINTR);
        if (marked != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            return ERROR_SHARING_VIOLATION;
        }
        // This stands in for O_TRUNC, which would empty the file inside open, before the lock
        // could refuse the writer.
        if (mode == Mode::CreateAlways && ::ftruncate(fd, 0) != 0) {
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return Win32ErrorFromErrno(err);
        }
    }
    handle_ = fd;
    return ERROR_SUCCESS;
}

bool File::IsOpen() const {
    return handle_ >= 0;
}

DWORD File::Close() {
    StopWatchingName();
    if (handle_ < 0) {
        return ERROR_SUCCESS;
    }
    const int fd = static_cast<int>(handle_);
    // Cleared before the close, so the object counts as closed whatever close reports, and a
    // second Close returns ERROR_SUCCESS.
    handle_ = -1;
    // The descriptor is gone even when close reports an error; never retry it.
    if (::close(fd) != 0 && errno != EINTR) {
        return Win32ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

// Writes everything or returns an error. There is no count of what went out, and bytes written
// before an error stay in the file.
DWORD File::WriteAt(uint64_t offset, const void* data, size_t size) {
    DWORD check = CheckTransfer(handle_, offset, data, size);
    if (check == ERROR_SUCCESS) {
        check = FileFaults::Check(FileFaults::Write);
    }
    if (check != ERROR_SUCCESS) {
        return check;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    // pwrite may take less than asked. With 10 bytes for offset 100 and 4 taken, the next round
    // sends the remaining 6 to offset 104.
    while (size > 0) {
        const ssize_t n = ::pwrite(static_cast<int>(handle_), bytes, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Win32ErrorFromErrno(errno);
        }
        if (n == 0) {
            return ERROR_DISK_FULL;  // no progress: nothing more fits
        }
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return ERROR_SUCCESS;
}

// Writes the pieces one behind the other from offset on, as if they were one buffer. The loop
// trims its own iovec copies, so the caller's pieces stay unchanged.
DWORD File::WriteGatherAt(uint64_t offset, const Piece* pieces, size_t count) {
    if (handle_ < 0) {
        return ERROR_INVALID_HANDLE;
    }
    // Skip empty pieces; pwritev refuses none but there is nothing to send.
    // A few pieces (the writer's case, once per sample) need no allocation.
    iovec few[8];
    std::vector<iovec> many;
    iovec* vectors = few;
    if (count > std::size(few)) {
        many.resize(count);
        vectors = many.data();
    }
    size_t used = 0;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        if (pieces[i].size == 0) {
            continue;
        }
        // Pieces are checked while the list is built, so a null one is refused before anything is
        // written.
        if (pieces[i].data == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        // iovec has no const form; the cast is needed although pwritev only reads from the memory.
        vectors[used++] = {const_cast<void*>(pieces[i].data), pieces[i].size};
        total += pieces[i].size;
    }
    if (!RangeFits(offset, total)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (const DWORD fault = FileFaults::Check(FileFaults::Write); fault != ERROR_SUCCESS) {
        return fault;
    }
    size_t first = 0;
    while (first < used) {
        // pwritev accepts at most IOV_MAX vectors in one call; a longer list goes out in several
        // rounds.
        const int n = static_cast<int>(std::min<size_t>(used - first, IOV_MAX));
        const ssize_t written =
            ::pwritev(static_cast<int>(handle_), vectors + first, n, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Win32ErrorFromErrno(errno);
        }
        if (written == 0) {
            return ERROR_DISK_FULL;
        }
        offset += static_cast<uint64_t>(written);
        // Step past what went out, trimming a piece written in part.
        size_t left = static_cast<size_t>(written);
        // With pieces of 4, 6 and 5 bytes and 7 written, the first piece is passed and 3 bytes are
        // left over. The second then starts 3 bytes further on with 3 to go, and the next call
        // sends it together with the third.
        while (first < used && left >= vectors[first].iov_len) {
            left -= vectors[first].iov_len;
            ++first;
        }
        if (left > 0) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
    return ERROR_SUCCESS;
}

// Reads until size bytes are there or the file ends. A short read at the end is still
// ERROR_SUCCESS, so the caller must compare *read with size. After an I/O error *read tells how
// many bytes at the start of data were filled.
DWORD File::ReadAt(uint64_t offset, void* data, size_t size, size_t* read) {
    if (read) {
        *read = 0;
    }
    DWORD check = CheckTransfer(handle_, offset, data, size);
    if (check == ERROR_SUCCESS) {
        check = FileFaults::Check(FileFaults::Read);
    }
    if (check != ERROR_SUCCESS) {
        return check;
    }
    auto* bytes = static_cast<unsigned char*>(data);
    size_t total = 0;
    while (total < size) {
        const ssize_t n = ::pread(static_cast<int>(handle_), bytes + total, size - total,
                                  static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (read) {
                *read = total;
            }
            return Detail::Win32ErrorFromErrno(errno, ERROR_READ_FAULT);
        }
        if (n == 0) {
            break;  // end of file
        }
        total += static_cast<size_t>(n);
    }
    if (read) {
        *read = total;
    }
    return ERROR_SUCCESS;
}

DWORD File::Size(uint64_t* size) const {
    return MeasureOpenFile(handle_, size,
                           [](const struct stat& st) { return static_cast<uint64_t>(st.st_size); });
}

// Works in both directions: a size past the end extends the file with bytes that read as zero.
DWORD File::Truncate(uint64_t size) {
    if (handle_ < 0) {
        return ERROR_INVALID_HANDLE;
    }
    if (size > kMaxOffset) {
        return ERROR_INVALID_PARAMETER;
    }
    if (const DWORD fault = FileFaults::Check(FileFaults::Write); fault != ERROR_SUCCESS) {
        return fault;
    }
    int rc;
    do {
        rc = ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
}

DWORD File::Reserve(uint64_t offset, uint64_t size) {
    if (handle_ < 0) {
        return ERROR_INVALID_HANDLE;
    }
    if (!RangeFits(offset, static_cast<size_t>(std::min<uint64_t>(size, SIZE_MAX)))) {
        return ERROR_INVALID_PARAMETER;
    }
#ifdef FALLOC_FL_KEEP_SIZE
    int rc;
    do {
        // FALLOC_FL_KEEP_SIZE leaves the file's length alone: after a reservation past the end
        // AllocatedSize can grow while Size stays the same. fallocate refuses a size of 0, so
        // unlike an empty write an empty reservation is an error.
        rc = ::fallocate(static_cast<int>(handle_), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                         static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0
               ? ERROR_SUCCESS
               : (errno == EOPNOTSUPP ? static_cast<DWORD>(ERROR_NOT_SUPPORTED) : Win32ErrorFromErrno(errno));
#else
    return ERROR_NOT_SUPPORTED;
#endif
}

DWORD File::Flush() {
    // pwrite has already handed the data to the page cache; there is no user
    // space buffer to drain.
    return handle_ < 0 ? ERROR_INVALID_HANDLE : FileFaults::Check(FileFaults::Flush);
}

// st_blocks counts units of 512 bytes whatever the block size of the file system: 8 blocks are
// 4096 bytes. The result can be below Size for a file with holes and above it after Reserve.
DWORD File::AllocatedSize(uint64_t* size) const {
    return MeasureOpenFile(handle_, size,
                           [](const struct stat& st) { return static_cast<uint64_t>(st.st_blocks) * 512u; });
}

// A link count of 0 means the last name was removed while the descriptor keeps the data alive. A
// renamed file still has a name and gives false, as do a closed file and a failed fstat.
bool File::Unnamed() const {
    struct stat st {};
    return handle_ >= 0 && ::fstat(static_cast<int>(handle_), &st) == 0 && st.st_nlink == 0;
}

// Reports through the last error, which is set only on failure. A symbolic link is removed itself,
// not what it points to.
bool RemoveFile(const std::string& path) {
    if (const DWORD fault = FileFaults::Check(FileFaults::Delete); fault != ERROR_SUCCESS) {
        SetLastError(fault);
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        SetLastError(Detail::Win32ErrorForPath(errno, path, ERROR_ACCESS_DENIED));
        return false;
    }
    return true;
}

// Never replaces a file that renameat2 or link finds at the target, and falls back to copying
// between file systems. RenameOver replaces the target and does not copy.
bool RenameFile(const std::string& from, const std::string& to) {
    DWORD err = FileFaults::Check(FileFaults::Rename);
    if (err == ERROR_SUCCESS) {
        err = Detail::RenameNoReplace(from, to);
    }
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return false;
    }
    return true;
}

// lstat looks at the name itself, so a symbolic link counts even when it leads nowhere or to a
// folder. Any lstat error gives false.
bool FileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Unlike FileExists this counts folders too: it tells whether something already bears the name.
bool PathTaken(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool RenameOver(const std::string& from, const std::string& to) {
    if (const DWORD fault = FileFaults::Check(FileFaults::Rename); fault != ERROR_SUCCESS) {
        SetLastError(fault);
        return false;
    }
    // Only a file or a link gives way; a folder, a device or a pipe at the
    // name is not the recorder's to replace.
    struct stat st {};
    // When lstat fails, as it does for a free name, the rename goes ahead and reports its own
    // error.
    if (::lstat(to.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // rename swaps the name in one step, so readers of it find either the old file or the new one.
    // A link at the target is itself replaced; the file it points to stays.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        SetLastError(Detail::Win32ErrorForPath(errno, to, ERROR_ACCESS_DENIED));
        return false;
    }
    return true;
}

}  // namespace Platform
