// Last-error value, errno translation and the system message texts.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/win32.h"
#include "platform/win32/internal.h"

namespace {

// Keeps one last-error value per thread, finds message texts for error codes and picks the Win32
// code for a failed path operation. FormatMessageA looks its code up through FindMessage in two
// fixed tables and reports its own failures through the same last-error value, so a caller must
// keep the code it wants described. Win32ErrorForPath only returns its result; storing it with
// SetLastError is left to the caller.
thread_local DWORD t_lastError = ERROR_SUCCESS;

struct MessageText {
    DWORD code;
    // Without the line end, which FormatMessageA appends. The texts are string literals, so
    // FindMessage can return them with nothing to free.
    const char* text;
};

// English texts as the system's message table has them.
constexpr MessageText kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {1, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {259, "No more data is available."},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_FILE_CORRUPT, "The file or directory is corrupted and unreadable."},
};

// COM codes outside the Win32 facility that the filter reports.
constexpr MessageText kHresultMessages[] = {
    {0x80004001u, "Not implemented"},
    {0x80004002u, "No such interface supported"},
    {0x80004003u, "Invalid pointer"},
    {0x80004005u, "Unspecified error"},
};

const char* FindMessage(DWORD code) {
    // HRESULT_FROM_WIN32 codes carry the Win32 code in their low word.
    if ((code & 0xFFFF0000u) == 0x80070000u) {
        // 0x80070005 becomes 5 and finds "Access is denied."; 0x80004005 fails the test above and
        // keeps its full value for the second table.
        code &= 0xFFFFu;
    }
    for (const auto& m : kMessages) {
        if (m.code == code) {
            return m.text;
        }
    }
    for (const auto& m : kHresultMessages) {
        if (m.code == code) {
            return m.text;
        }
    }
    // FormatMessageA turns null into ERROR_MR_MID_NOT_FOUND.
    return nullptr;
}

}  // namespace

DWORD WINAPI GetLastError() {
    // Reading does not clear the value; it stays until the thread's next SetLastError.
    return t_lastError;
}

void WINAPI SetLastError(DWORD code) {
    t_lastError = code;
}

DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD /*languageId*/,
                            LPSTR buffer, DWORD size, void* /*arguments*/) {
    // Only system messages into a caller's buffer are offered; inserts stay as
    // they are (the one text with inserts is the "not found" message).
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = FindMessage(messageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const std::string message = std::string(text) + "\r\n";
    // The size must cover the terminator, though the returned count leaves it out: "Access is
    // denied." has 17 characters, so 20 bytes are needed and 19 is returned.
    if (buffer == nullptr || size < message.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, message.c_str(), message.size() + 1);
    return static_cast<DWORD>(message.size());
}

namespace Platform::Detail {

DWORD Win32ErrorForPath(int err, const std::string& path, DWORD fallback) {
    // ENOENT alone needs a closer look: POSIX uses it for a missing file and a missing folder
    // alike, where Win32 has two codes.
    if (err != ENOENT) {
        return Win32ErrorFromErrno(err, fallback);
    }
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ERROR_FILE_NOT_FOUND;  // the current folder exists
    }
    // For a file directly under the root the cut would leave an empty name, which stat rejects,
    // and the root would pass for missing. "/a/b.avi" checks "/a".
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat st {};
    // The folder is examined after the failure, so the answer describes it as it is now. Something
    // other than a folder at that name counts as a missing path.
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return ERROR_FILE_NOT_FOUND;
    }
    return ERROR_PATH_NOT_FOUND;
}

}  // namespace Platform::Detail
