// Positioned file I/O with 64-bit offsets, reporting Win32 error codes.
// On Windows this wraps CreateFileW/ReadFile/WriteFile for UTF-8 paths of any
// length (the long-path form); elsewhere the
// operating system's descriptors. ClipStore does all its disk access here.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wintypes.h"

namespace Platform {

class File {
public:
    enum class Mode {
        CreateAlways,   // create or truncate, read and write
        OpenRead,       // existing file, read only
        OpenReadWrite,  // existing file, read and write
        CreateNew,      // a new file, read and write; ERROR_FILE_EXISTS when the
                        // name is taken by anything, a link included (never followed)
        OpenReadAlone   // existing file, read only, while no other open of it
                        // writes: ERROR_SHARING_VIOLATION while one does;
                        // while it is held, an open for writing gets
                        // ERROR_SHARING_VIOLATION and changes nothing
    };
    // Every open for writing marks the file as in use for as long as it stays
    // open; the operating system drops the mark when the process dies, so a
    // file of a killed writer opens alone again.

    File() = default;
    ~File();  // closes
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Returns ERROR_SUCCESS or the Win32 error code (ERROR_PATH_NOT_FOUND for a
    // missing folder, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...).
    DWORD Open(const std::string& path, Mode mode);
    bool IsOpen() const;
    // Closes; returns the first error of the final flush, if any.
    DWORD Close();

    // Write all of size bytes at offset; a short write is an error
    // (ERROR_DISK_FULL when the device is full).
    DWORD WriteAt(uint64_t offset, const void* data, size_t size);
    // One piece of a gathered write.
    struct Piece {
        const void* data;
        size_t size;
    };
    // Writes the pieces one after another from offset, in as few system calls
    // as the platform allows; errors as WriteAt.
    DWORD WriteGatherAt(uint64_t offset, const Piece* pieces, size_t count);
    // Read up to size bytes at offset; *read gets the count (short at the end).
    DWORD ReadAt(uint64_t offset, void* data, size_t size, size_t* read);
    // Copies size bytes of source from sourceOffset to offset of this file:
    // inside the kernel where the system can and both offsets lie alike within
    // a page (Linux: copy_file_range, the bytes never pass through user
    // memory), else in reads and writes of up to bufferSize bytes through the
    // caller's buffer. Errors as WriteAt;
    // ERROR_READ_FAULT when the source ends before size bytes.
    DWORD CopyRangeFrom(File& source, uint64_t sourceOffset, uint64_t offset, uint64_t size, void* buffer,
                        size_t bufferSize);
    DWORD Size(uint64_t* size) const;
    DWORD Truncate(uint64_t size);
    // Sets disk room aside for size bytes from offset without changing the
    // file's size, so that later writes there need no room found for them
    // block by block. A hint: ERROR_NOT_SUPPORTED where the system has no
    // such call; a truncation gives back what lies past the end.
    DWORD Reserve(uint64_t offset, uint64_t size);
    // Hands written data to the operating system's cache (no sync to media).
    DWORD Flush();
    // Bytes the file occupies on disk (allocated blocks), for disk-use figures.
    DWORD AllocatedSize(uint64_t* size) const;
    // The open file has lost its last name (it or its folder was removed):
    // what is written to it no longer reaches anything that can be found.
    bool Unnamed() const;
    // From now until it closes, the system tells the open file when its names
    // change (a file open for writing; nothing where the system cannot).
    void WatchName();
    // Whether the system told, since the last call, that the file's names or
    // attributes changed: the load of a flag a watching thread sets, cheap
    // enough for every sample. Unnamed then says whether the last name went.
    bool TakeNameChanged();

    struct NameWatch;

private:
    void StopWatchingName();

    intptr_t handle_ = -1;
    NameWatch* watch_ = nullptr;
};

namespace Testing {
// Returns once every name change the system reported before the call has
// reached the watched files.
void SettleNameWatches();
}  // namespace Testing

// Removes a file; false when it could not be removed (a missing file or a
// folder included), with the Win32 code in GetLastError.
bool RemoveFile(const std::string& path);
// Renames a file, replacing nothing: false when the target exists
// (GetLastError: ERROR_ALREADY_EXISTS) or the rename fails. Across file
// systems the file is copied and the original removed.
bool RenameFile(const std::string& from, const std::string& to);
// True for an existing entry that is not a folder; a link counts as itself
// and is not followed, so a dangling link exists too.
bool FileExists(const std::string& path);
// True when anything is at path: a file, a folder or a link, dangling or not.
bool PathTaken(const std::string& path);
// Renames from over to, replacing whatever entry is at to: a link is replaced
// itself, never its target. Same folder only; false with GetLastError set.
bool RenameOver(const std::string& from, const std::string& to);
// Creates a new file for a path that may be taken: at path itself when the
// name is free, else exclusively under a fresh name beside it (path + "." +
// random hex + ".new"), which *written receives; the caller renames it over
// path once the content is complete. Nothing existing is opened or followed.
DWORD CreateNewBeside(const std::string& path, File* file, std::string* written);
// A name beside path that nobody can predict (path + "." + random hex +
// ".new"), for a file written there and renamed to path once complete, so
// that path never holds it partly written.
std::string FreshNameBeside(const std::string& path);
// True when fileName (no folder) is a FreshNameBeside name of the file named ofName.
bool IsFreshNameBeside(const std::string& fileName, const std::string& ofName);
// Copies from to a new file that replaces to (written beside, renamed over).
DWORD CopyFileOver(const std::string& from, const std::string& to);
// Win32 error code for an errno value (ENOSPC -> ERROR_DISK_FULL, ENOENT ->
// ERROR_FILE_NOT_FOUND, ...); ERROR_WRITE_FAULT when nothing closer fits.
DWORD Win32ErrorFromErrno(int err);

}  // namespace Platform
