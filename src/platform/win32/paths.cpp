// _splitpath_s and _makepath_s with the C run time's rules; both '\' and '/'
// separate folders. The platform's path services for this file system.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/win32.h"

namespace {

// Splits and joins paths under the C run time's secure-function contract, and answers questions
// about files with POSIX calls. Splitting checks every buffer before it writes to one, so a caller
// gets all requested pieces or only cleared buffers. Joining builds the whole path in a string of
// its own and copies it out once it is known to fit. The functions in Platform keep no state;
// those that take a path work on it as text or ask stat about the file it leads to now.
bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

void Clear(char* buffer, size_t size) {
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
}

// A piece is declined with a null buffer and size 0. One without the other is an error.
bool BadPair(const char* buffer, size_t size) {
    return (buffer == nullptr) != (size == 0);
}

// Strictly less, to leave room for the terminator: "name" needs a size of 5. A declined piece fits
// at any length.
bool Fits(std::string_view part, const char* buffer, size_t size) {
    return buffer == nullptr || part.size() < size;
}

// Does no bounds check of its own; Fits must have passed for the same buffer.
void Put(std::string_view part, char* buffer) {
    if (buffer != nullptr) {
        part.copy(buffer, part.size());
        buffer[part.size()] = '\0';
    }
}

}  // namespace

errno_t _splitpath_s(const char* path, char* drive, size_t driveSize, char* dir, size_t dirSize, char* fname,
                     size_t fnameSize, char* ext, size_t extSize) {
    const auto clearAll = [&] {
        Clear(drive, driveSize);
        Clear(dir, dirSize);
        Clear(fname, fnameSize);
        Clear(ext, extSize);
    };
    if (path == nullptr || BadPair(drive, driveSize) || BadPair(dir, dirSize) || BadPair(fname, fnameSize) ||
        BadPair(ext, extSize)) {
        // Clear skips null buffers and zero sizes, so it can run on the very pairs that were just
        // rejected.
        clearAll();
        return EINVAL;
    }
    const Platform::PathPieces pieces = Platform::SplitPathPieces(path);
    const std::string_view drivePart = pieces.drive;
    const std::string_view dirPart = pieces.dir;
    const std::string_view fnamePart = pieces.name;
    const std::string_view extPart = pieces.ext;

    if (!Fits(drivePart, drive, driveSize) || !Fits(dirPart, dir, dirSize) ||
        !Fits(fnamePart, fname, fnameSize) || !Fits(extPart, ext, extSize)) {
        clearAll();
        return ERANGE;
    }
    Put(drivePart, drive);
    Put(dirPart, dir);
    Put(fnamePart, fname);
    Put(extPart, ext);
    return 0;
}

// Drive "c:", folder "a\b", name "f" and extension "txt" give "c:a\b\f.txt". Null or empty pieces
// add nothing, not even their separator or dot.
errno_t _makepath_s(char* path, size_t size, const char* drive, const char* dir, const char* fname,
                    const char* ext) {
    if (path == nullptr || size == 0) {
        return EINVAL;
    }
    std::string result;
    if (drive != nullptr && drive[0] != '\0') {
        // Only the first character counts, so "c" and "c:" give the same result.
        result += drive[0];
        result += ':';
    }
    if (dir != nullptr && dir[0] != '\0') {
        result += dir;
        if (!IsSeparator(result.back())) {
            // Follow the folder's own style; '/' is the native separator here.
            const std::string_view d(dir);
            // A backslash is added only if the folder has backslashes and no slash; a mixed
            // folder, or one with neither, gets '/'.
            result +=
                d.find('\\') != std::string_view::npos && d.find('/') == std::string_view::npos ? '\\' : '/';
        }
    }
    if (fname != nullptr) {
        result += fname;
    }
    if (ext != nullptr && ext[0] != '\0') {
        if (ext[0] != '.') {
            result += '.';
        }
        result += ext;
    }
    // The terminator needs a place too, so a result of exactly size characters is refused.
    if (result.size() >= size) {
        path[0] = '\0';
        return ERANGE;
    }
    std::memcpy(path, result.c_str(), result.size() + 1);
    return 0;
}

namespace Platform {

// Works on the text alone: "." and ".." stay, links are not followed and the file need not exist.
// In "/tmp", "a.ts" becomes "/tmp/a.ts".
std::string FullPath(const std::string& path) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    std::vector<char> folder(4096);
    while (::getcwd(folder.data(), folder.size()) == nullptr) {
        // ERANGE means the buffer was too small, and it is doubled. Any other error, such as a
        // removed current folder, leaves the path relative.
        if (errno != ERANGE) {
            return path;
        }
        folder.resize(folder.size() * 2);
    }
    std::string full(folder.data());
    if (full.empty() || full.back() != '/') {
        full += '/';
    }
    return full + path;
}

DWORD CheckDiskFilePath(const std::string& path) {
    if (path.empty()) {
        return ERROR_BAD_PATHNAME;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return ERROR_SUCCESS;  // a new file; its creation tells what is wrong
    }
    // stat follows symbolic links, so a link to a folder is refused like the folder itself.
    if (S_ISDIR(st.st_mode)) {
        return ERROR_DIRECTORY;
    }
    // Pipes, sockets and devices exist under a path but are not disk files.
    return S_ISREG(st.st_mode) ? ERROR_SUCCESS : ERROR_INVALID_NAME;
}

// Compares bytes, so case matters; unlike SameFile it does not look at the disk.
bool SameFileName(std::string_view a, std::string_view b) {
    return a == b;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    // Inode numbers are unique only within one device, so both are compared. Hard links and
    // symbolic links to one file count as the same; a path that stat cannot reach equals nothing,
    // itself included.
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string SystemErrorText(DWORD code) {
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    // A failed lookup returns length 0, which ends in the fallback: code 5 would read "error 5".
    std::string result(text, n);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) {
        result.pop_back();
    }
    return result.empty() ? "error " + std::to_string(code) : result;
}

}  // namespace Platform
