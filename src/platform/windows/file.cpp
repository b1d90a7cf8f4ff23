// Positioned file I/O over Win32 file handles with 64-bit offsets.
#include "platform/file.h"

#include <cerrno>
#include <limits>
#include <new>

#include "platform/errno_map.h"
#include "platform/file_faults.h"
#include "platform/win32.h"
#include "platform/windows/wide_paths.h"

namespace Platform {
namespace {

constexpr intptr_t kClosed = -1;  // INVALID_HANDLE_VALUE
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<LONGLONG>::max());
// ReadFile and WriteFile move at most a DWORD per call; stay well below it.
constexpr size_t kMaxTransfer = size_t{1} << 30;

HANDLE ToHandle(intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

bool RangeFits(uint64_t offset, size_t size) {
    return offset <= kMaxOffset && size <= kMaxOffset - offset;
}

OVERLAPPED At(uint64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

// A full disk reports ERROR_DISK_FULL; keep the one code the filter tells apart.
DWORD WriteError(DWORD err) {
    return err == ERROR_HANDLE_DISK_FULL ? ERROR_DISK_FULL : err;
}

}  // namespace

DWORD Win32ErrorFromErrno(int err) {
    return Detail::Win32ErrorFromErrno(err, ERROR_WRITE_FAULT);
}

File::~File() {
    Close();
}

File::File(File&& other) noexcept : handle_(other.handle_), watch_(other.watch_) {
    other.handle_ = kClosed;
    other.watch_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        other.handle_ = kClosed;
    }
    return *this;
}

DWORD File::Open(const std::string& path, Mode mode) {
    Close();
    DWORD pathError = ERROR_SUCCESS;
    const std::wstring systemPath = Detail::SystemPath(path, &pathError);
    if (pathError != ERROR_SUCCESS) {
        return pathError;
    }
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
        case Mode::CreateAlways:
            access |= GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
            break;
        case Mode::OpenRead:
        case Mode::OpenReadAlone:
            break;
        case Mode::OpenReadWrite:
            access |= GENERIC_WRITE;
            break;
        case Mode::CreateNew:
            access |= GENERIC_WRITE;
            disposition = CREATE_NEW;
            break;
    }
    const DWORD fault =
        FileFaults::Check(mode == Mode::OpenRead || mode == Mode::OpenReadWrite || mode == Mode::OpenReadAlone
                              ? FileFaults::Open
                              : FileFaults::Create);
    if (fault != ERROR_SUCCESS) {
        return fault;
    }
    // Shared as POSIX descriptors are: a reader may open a file being written,
    // and a file may be renamed or removed while open.
    // Alone, it refuses to share writing: ERROR_SHARING_VIOLATION while any
    // handle writes it, and no handle may open it for writing meanwhile.
    const DWORD share = mode == Mode::OpenReadAlone ? FILE_SHARE_READ | FILE_SHARE_DELETE
                                                    : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle =
        CreateFileW(systemPath.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        return err == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : err;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);  // a pipe or a device under a name of its own
        return ERROR_INVALID_NAME;
    }
    handle_ = reinterpret_cast<intptr_t>(handle);
    return ERROR_SUCCESS;
}

bool File::IsOpen() const {
    return handle_ != kClosed;
}

DWORD File::Close() {
    if (handle_ == kClosed) {
        return ERROR_SUCCESS;
    }
    HANDLE handle = ToHandle(handle_);
    handle_ = kClosed;
    return CloseHandle(handle) ? ERROR_SUCCESS : GetLastError();
}

DWORD File::WriteAt(uint64_t offset, const void* data, size_t size) {
    if (handle_ == kClosed) {
        return ERROR_INVALID_HANDLE;
    }
    if (size == 0) {
        return ERROR_SUCCESS;
    }
    if (data == nullptr || !RangeFits(offset, size)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (const DWORD fault = FileFaults::Check(FileFaults::Write); fault != ERROR_SUCCESS) {
        return fault;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
        OVERLAPPED position = At(offset);
        DWORD written = 0;
        if (!WriteFile(ToHandle(handle_), bytes, chunk, &written, &position)) {
            return WriteError(GetLastError());
        }
        if (written == 0) {
            return ERROR_DISK_FULL;  // no progress: nothing more fits
        }
        bytes += written;
        size -= written;
        offset += written;
    }
    return ERROR_SUCCESS;
}

DWORD File::WriteGatherAt(uint64_t offset, const Piece* pieces, size_t count) {
    // WriteFileGather needs unbuffered, page-sized pieces: write them in turn.
    for (size_t i = 0; i < count; ++i) {
        const DWORD err = WriteAt(offset, pieces[i].data, pieces[i].size);
        if (err != ERROR_SUCCESS) {
            return err;
        }
        offset += pieces[i].size;
    }
    return ERROR_SUCCESS;
}

DWORD File::ReadAt(uint64_t offset, void* data, size_t size, size_t* read) {
    if (read) {
        *read = 0;
    }
    if (handle_ == kClosed) {
        return ERROR_INVALID_HANDLE;
    }
    if (size == 0) {
        return ERROR_SUCCESS;
    }
    if (data == nullptr || !RangeFits(offset, size)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (const DWORD fault = FileFaults::Check(FileFaults::Read); fault != ERROR_SUCCESS) {
        return fault;
    }
    auto* bytes = static_cast<unsigned char*>(data);
    size_t total = 0;
    DWORD result = ERROR_SUCCESS;
    while (total < size) {
        const size_t remaining = size - total;
        const DWORD chunk = static_cast<DWORD>(remaining < kMaxTransfer ? remaining : kMaxTransfer);
        OVERLAPPED position = At(offset + total);
        DWORD got = 0;
        if (!ReadFile(ToHandle(handle_), bytes + total, chunk, &got, &position)) {
            const DWORD err = GetLastError();
            if (err != ERROR_HANDLE_EOF) {
                result = err;
            }
            break;
        }
        if (got == 0) {
            break;  // end of file
        }
        total += got;
    }
    if (read) {
        *read = total;
    }
    return result;
}

DWORD File::Size(uint64_t* size) const {
    if (size) {
        *size = 0;
    }
    if (handle_ == kClosed) {
        return ERROR_INVALID_HANDLE;
    }
    if (size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(ToHandle(handle_), &length)) {
        return GetLastError();
    }
    *size = static_cast<uint64_t>(length.QuadPart);
    return ERROR_SUCCESS;
}

DWORD File::Truncate(uint64_t size) {
    if (handle_ == kClosed) {
        return ERROR_INVALID_HANDLE;
    }
    if (size > kMaxOffset) {
        return ERROR_INVALID_PARAMETER;
    }
    if (const DWORD fault = FileFaults::Check(FileFaults::Write); fault != ERROR_SUCCESS) {
        return fault;
    }
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(ToHandle(handle_), FileEndOfFileInfo, &end, sizeof end)) {
        return WriteError(GetLastError());
    }
    return ERROR_SUCCESS;
}

DWORD File::Reserve(uint64_t, uint64_t) {
    // Left to the system here: NTFS finds room for clusters as it writes, and
    // no figure shows a reservation paying off there.
    return handle_ == kClosed ? ERROR_INVALID_HANDLE : static_cast<DWORD>(ERROR_NOT_SUPPORTED);
}

DWORD File::Flush() {
    // WriteFile has already handed the data to the system cache; forcing it
    // to the medium (FlushFileBuffers) is not what callers ask for.
    return handle_ == kClosed ? ERROR_INVALID_HANDLE : FileFaults::Check(FileFaults::Flush);
}

DWORD File::AllocatedSize(uint64_t* size) const {
    if (size) {
        *size = 0;
    }
    if (handle_ == kClosed) {
        return ERROR_INVALID_HANDLE;
    }
    if (size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    FILE_STANDARD_INFO info{};
    if (!GetFileInformationByHandleEx(ToHandle(handle_), FileStandardInfo, &info, sizeof info)) {
        return GetLastError();
    }
    *size = static_cast<uint64_t>(info.AllocationSize.QuadPart);
    return ERROR_SUCCESS;
}

// Not offered here: a removed folder is found by Unnamed at the next checkpoint.
void File::WatchName() {}

bool File::TakeNameChanged() {
    return false;
}

void File::StopWatchingName() {}

namespace Testing {
void SettleNameWatches() {}
}  // namespace Testing

bool File::Unnamed() const {
    FILE_STANDARD_INFO info{};
    return handle_ != kClosed &&
           GetFileInformationByHandleEx(ToHandle(handle_), FileStandardInfo, &info, sizeof info) &&
           (info.DeletePending || info.NumberOfLinks == 0);
}

bool RemoveFile(const std::string& path) {
    if (const DWORD fault = FileFaults::Check(FileFaults::Delete); fault != ERROR_SUCCESS) {
        SetLastError(fault);
        return false;
    }
    // Cleanup deletes from destructors: out of memory is a failure like another.
    try {
        DWORD error = ERROR_SUCCESS;
        const std::wstring wide = Detail::SystemPath(path, &error);
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return false;
        }
        return DeleteFileW(wide.c_str()) != FALSE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

namespace {

// MoveFileExW for two UTF-8 paths; false with GetLastError set.
bool Move(const std::string& from, const std::string& to, DWORD flags) {
    DWORD error = ERROR_SUCCESS;
    const std::wstring wideFrom = Detail::SystemPath(from, &error);
    if (error != ERROR_SUCCESS) {
        return false;
    }
    const std::wstring wideTo = Detail::SystemPath(to, &error);
    return error == ERROR_SUCCESS && MoveFileExW(wideFrom.c_str(), wideTo.c_str(), flags) != FALSE;
}

DWORD Attributes(const std::string& path) {
    DWORD error = ERROR_SUCCESS;
    const std::wstring wide = Detail::SystemPath(path, &error);
    return error == ERROR_SUCCESS ? GetFileAttributesW(wide.c_str()) : INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool RenameFile(const std::string& from, const std::string& to) {
    if (const DWORD fault = FileFaults::Check(FileFaults::Rename); fault != ERROR_SUCCESS) {
        SetLastError(fault);
        return false;
    }
    // No MOVEFILE_REPLACE_EXISTING: an existing target makes it fail.
    return Move(from, to, MOVEFILE_COPY_ALLOWED);
}

bool PathTaken(const std::string& path) {
    return Attributes(path) != INVALID_FILE_ATTRIBUTES;
}

bool RenameOver(const std::string& from, const std::string& to) {
    if (const DWORD fault = FileFaults::Check(FileFaults::Rename); fault != ERROR_SUCCESS) {
        SetLastError(fault);
        return false;
    }
    // Replaces the entry at to, a reparse point itself included.
    return Move(from, to, MOVEFILE_REPLACE_EXISTING);
}

bool FileExists(const std::string& path) {
    const DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace Platform
