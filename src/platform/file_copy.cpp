// File to file copies of both builds: the kernel's copy where it moves whole
// pages, else large reads and writes through the caller's buffer.
#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>

#include "platform/file.h"
#include "platform/file_faults.h"
#include "platform/win32.h"

namespace Platform {

namespace {

#ifndef _WIN32
constexpr uint64_t kPageSize = 4096;

// Tells apart a kernel that cannot copy between these files (fall back) from
// a failure of the copy itself.
bool KernelCannotCopy(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
           err == ETXTBSY || err == EPERM;
}
#endif

}  // namespace

DWORD File::CopyRangeFrom(File& source, uint64_t sourceOffset, uint64_t offset, uint64_t size, void* buffer,
                          size_t bufferSize) {
    if (!IsOpen() || !source.IsOpen()) {
        return ERROR_INVALID_HANDLE;
    }
#ifndef _WIN32
    // The kernel copies through a pipe of whole source pages. Where source and
    // target lie differently within a page, each round ends short of a page,
    // the target's page cache grows in small pieces and the copy of 1 GiB takes
    // about 1.5 times as long as a read and a write through the buffer; where
    // they agree it moves whole pages, as cp does.
    const bool pagesAgree = (sourceOffset - offset) % kPageSize == 0;
    // The kernel's copy writes the target: it fails as a write would.
    if (const DWORD fault = pagesAgree ? FileFaults::Check(FileFaults::Write) : ERROR_SUCCESS;
        fault != ERROR_SUCCESS) {
        return fault;
    }
    while (pagesAgree && size > 0) {
        auto from = static_cast<off_t>(sourceOffset);
        auto to = static_cast<off_t>(offset);
        const size_t step = static_cast<size_t>(std::min<uint64_t>(size, uint64_t{1} << 30));
        const ssize_t n = ::copy_file_range(static_cast<int>(source.handle_), &from,
                                            static_cast<int>(handle_), &to, step, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (KernelCannotCopy(errno)) {
                break;  // the rest goes through the buffer
            }
            return Win32ErrorFromErrno(errno);
        }
        if (n == 0) {
            return ERROR_READ_FAULT;
        }
        sourceOffset += static_cast<uint64_t>(n);
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
#endif
    if (size > 0 && (buffer == nullptr || bufferSize == 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(size, bufferSize));
        size_t got = 0;
        DWORD err = source.ReadAt(sourceOffset, bytes, step, &got);
        if (err != ERROR_SUCCESS) {
            return err;
        }
        if (got == 0) {
            return ERROR_READ_FAULT;
        }
        err = WriteAt(offset, bytes, got);
        if (err != ERROR_SUCCESS) {
            return err;
        }
        sourceOffset += got;
        offset += got;
        size -= got;
    }
    return ERROR_SUCCESS;
}

}  // namespace Platform
