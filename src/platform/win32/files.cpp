// CopyFileA, DeleteFileA, MoveFileA and GetFileAttributesA with the last-error
// values of Windows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "platform/win32.h"
#include "platform/win32/internal.h"

namespace {

using Platform::Detail::Win32ErrorForPath;
using Platform::Detail::Win32ErrorFromErrno;

// Owns one descriptor and closes it at the end of its scope, so the early returns in CopyFileImpl
// need no close of their own. Copying is ruled out because two owners would close the same number
// twice, the second time perhaps hitting a file opened since.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes and reports the error close may still deliver (delayed write errors).
    int Close() {
        const int fd = fd_;
        // Cleared before the close, so the destructor or a second Close does nothing more; such a
        // second call returns 0.
        fd_ = -1;
        return (fd >= 0 && ::close(fd) != 0 && errno != EINTR) ? errno : 0;
    }

private:
    int fd_;
};

// mode matters only when flags contain O_CREAT; the source of a copy passes 0.
int OpenRetrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Copies from the current position of both descriptors up to the end of the source; emptying the
// target and cleaning up after an error are left to CopyFileImpl.
DWORD CopyContent(int from, int to) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Win32ErrorFromErrno(errno, ERROR_READ_FAULT);
        }
        if (n == 0) {
            return ERROR_SUCCESS;
        }
        const char* p = buffer.data();
        // write may take only a part: of 1000 bytes read with 600 taken, the next round sends the
        // last 400. Reading on before n is 0 would lose them.
        while (n > 0) {
            const ssize_t w = ::write(to, p, static_cast<size_t>(n));
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return Win32ErrorFromErrno(errno, ERROR_WRITE_FAULT);
            }
            // Without this a write that makes no progress would repeat forever.
            if (w == 0) {
                return ERROR_DISK_FULL;
            }
            p += w;
            n -= w;
        }
    }
}

DWORD CopyFileImpl(const std::string& from, const std::string& to, bool failIfExists) {
    Descriptor source(OpenRetrying(from.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (source.get() < 0) {
        return Win32ErrorForPath(errno, from, ERROR_READ_FAULT);
    }
    struct stat sourceStat {};
    if (::fstat(source.get(), &sourceStat) != 0) {
        return Win32ErrorFromErrno(errno, ERROR_READ_FAULT);
    }
    // A folder can be opened for reading, so it is refused here, before a target is created for
    // it.
    if (S_ISDIR(sourceStat.st_mode)) {
        return ERROR_ACCESS_DENIED;
    }
    // No O_TRUNC yet: the target may be the source itself under another name.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : 0);
    // The permission bits are masked to 0777, which drops set-user-ID and the like, and the umask
    // applies on top. They count only for a newly created target; an existing one keeps its own.
    Descriptor target(OpenRetrying(to.c_str(), flags, sourceStat.st_mode & 0777));
    if (target.get() < 0) {
        return Win32ErrorForPath(errno, to, ERROR_WRITE_FAULT);
    }
    struct stat targetStat {};
    if (::fstat(target.get(), &targetStat) != 0) {
        return Win32ErrorFromErrno(errno, ERROR_WRITE_FAULT);
    }
    // Equal device and inode numbers mean one file, reached by a hard or symbolic link or by the
    // same path. This must come before ftruncate, which would empty the source.
    if (targetStat.st_dev == sourceStat.st_dev && targetStat.st_ino == sourceStat.st_ino) {
        return ERROR_SHARING_VIOLATION;  // Windows refuses to copy a file onto itself
    }
    // Devices and pipes are written as they are; only a regular file is
    // emptied first and removed again when the copy fails.
    const bool regular = S_ISREG(targetStat.st_mode);
    // From here on errors are collected instead of returned, so that each of them passes the
    // cleanup at the end.
    DWORD err = ERROR_SUCCESS;
    if (regular && ::ftruncate(target.get(), 0) != 0) {
        err = Win32ErrorFromErrno(errno, ERROR_WRITE_FAULT);
    }
    if (err == ERROR_SUCCESS) {
        err = CopyContent(source.get(), target.get());
    }
    if (err == ERROR_SUCCESS) {
        // The target is closed before success is reported, because a delayed write error may show
        // up only now.
        const int closeErr = target.Close();
        if (closeErr != 0) {
            err = Win32ErrorFromErrno(closeErr, ERROR_WRITE_FAULT);
        }
    }
    // The self-copy return above does not come through here; otherwise this unlink would take away
    // a name of the source.
    if (err != ERROR_SUCCESS && regular) {
        // A failed copy leaves no partial target behind, as on Windows.
        target.Close();
        ::unlink(to.c_str());
    }
    return err;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

namespace Platform::Detail {

// Tries one way after another: renameat2, a hard link plus unlink, a plain rename, and a copy. It
// moves on only for errno values that mean the way is not available; err carries the last failure
// down to the mapping at the end.
DWORD RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return ERROR_SUCCESS;
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
        // The file system cannot rename without replacing: a hard link fails
        // on an existing target just the same.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return ERROR_SUCCESS;
        }
        err = errno;
        // Folders come this way too, since link refuses them with EPERM. An EEXIST from link is
        // not in this list and ends as ERROR_ALREADY_EXISTS below.
        if (err == EPERM || err == EOPNOTSUPP || err == EMLINK) {
            // No hard links either (FAT and the like): check, then rename.
            if (PathExists(to)) {
                return ERROR_ALREADY_EXISTS;
            }
            if (::rename(from.c_str(), to.c_str()) == 0) {
                return ERROR_SUCCESS;
            }
            err = errno;
        }
    }
    // May stem from any of the three calls above, since none of them crosses file systems.
    if (err == EXDEV) {
        struct stat st {};
        // CopyFileImpl copies a single file, so a folder is not moved to another file system.
        if (::stat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return ERROR_NOT_SAME_DEVICE;
        }
        // Another file system: copy, then remove the original.
        const DWORD copyErr = CopyFileImpl(from, to, true);
        if (copyErr != ERROR_SUCCESS) {
            // The copy reports a taken name as ERROR_FILE_EXISTS; it is translated so that a move
            // gives the same code whichever way it went.
            return copyErr == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : copyErr;
        }
        if (::unlink(from.c_str()) != 0) {
            // If the original cannot be removed, the copy is taken back so that the file does not
            // end up under both names. errno is saved first because that second unlink may change
            // it.
            const int unlinkErr = errno;
            ::unlink(to.c_str());
            return Win32ErrorFromErrno(unlinkErr, ERROR_ACCESS_DENIED);
        }
        return ERROR_SUCCESS;
    }
    if (err == EEXIST || err == ENOTEMPTY) {
        return ERROR_ALREADY_EXISTS;
    }
    if (err == ENOENT) {
        // ENOENT does not say which path is at fault. If the source is there, the folder of the
        // target must be missing, so the code is worked out from that path.
        return PathExists(from) ? Win32ErrorForPath(err, to, ERROR_ACCESS_DENIED)
                                : Win32ErrorForPath(err, from, ERROR_ACCESS_DENIED);
    }
    return Win32ErrorFromErrno(err, ERROR_ACCESS_DENIED);
}

}  // namespace Platform::Detail

namespace {

// Copies, deletes and renames stand for Win32 functions, which answer with
// codes and never throw: running out of memory for a path's copy is one more
// code, and the file stays. Cleanup calls them from destructors.
template <class Result, class Body>
Result Win32Call(Result failed, Body&& body) noexcept {
    // Only std::bad_alloc is turned into a code; because of noexcept any other exception ends the
    // program. The path strings are built inside body, so their allocation is covered.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return failed;
    }
}

}  // namespace

BOOL WINAPI CopyFileA(LPCSTR existingFileName, LPCSTR newFileName, BOOL failIfExists) {
    return Win32Call<BOOL>(FALSE, [&]() -> BOOL {
        // Must precede the calls below, since a std::string cannot be built from a null pointer.
        if (existingFileName == nullptr || newFileName == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        DWORD err = Platform::FileFaults::Check(Platform::FileFaults::Copy);
        if (err == ERROR_SUCCESS) {
            err = CopyFileImpl(existingFileName, newFileName, failIfExists != FALSE);
        }
        if (err != ERROR_SUCCESS) {
            SetLastError(err);
            return FALSE;
        }
        return TRUE;
    });
}

BOOL WINAPI DeleteFileA(LPCSTR fileName) {
    return Win32Call<BOOL>(FALSE, [&]() -> BOOL {
        if (fileName == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (const DWORD fault = Platform::FileFaults::Check(Platform::FileFaults::Delete);
            fault != ERROR_SUCCESS) {
            SetLastError(fault);
            return FALSE;
        }
        // Removes the name only: a File that still has it open keeps its data, and Unnamed then
        // reports true if this was the last link. A folder is refused.
        if (::unlink(fileName) != 0) {
            SetLastError(Win32ErrorForPath(errno, fileName, ERROR_ACCESS_DENIED));
            return FALSE;
        }
        return TRUE;
    });
}

BOOL WINAPI MoveFileA(LPCSTR existingFileName, LPCSTR newFileName) {
    return Win32Call<BOOL>(FALSE, [&]() -> BOOL {
        if (existingFileName == nullptr || newFileName == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        DWORD err = Platform::FileFaults::Check(Platform::FileFaults::Rename);
        if (err == ERROR_SUCCESS) {
            // Takes the same path as Platform::RenameFile, so a taken target name gives
            // ERROR_ALREADY_EXISTS here as well.
            err = Platform::Detail::RenameNoReplace(existingFileName, newFileName);
        }
        if (err != ERROR_SUCCESS) {
            SetLastError(err);
            return FALSE;
        }
        return TRUE;
    });
}

DWORD WINAPI GetFileAttributesA(LPCSTR fileName) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st {};
    // stat follows links, so the attributes are those of the target, and a link that leads nowhere
    // fails although PathExists counts it.
    if (::stat(fileName, &st) != 0) {
        SetLastError(Win32ErrorForPath(errno, fileName, ERROR_ACCESS_DENIED));
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = 0;
    if (S_ISDIR(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
    // Only the owner's write bit counts, not whether this process may write: mode 0444 is
    // read-only, 0644 is not.
    if ((st.st_mode & S_IWUSR) == 0) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    // FILE_ATTRIBUTE_NORMAL stands only alone: a writable file gets it, while a folder with mode
    // 0555 gets the directory and read-only bits together.
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}
