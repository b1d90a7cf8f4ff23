// Paths on Windows: the filter's UTF-8 paths become the system's wide,
// long-path form only at the system call, so a name in any script and of any
// length reaches the file system whole, whatever the host's ANSI code page.
#include <new>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/win32.h"
#include "platform/windows/wide_paths.h"

namespace Platform {
namespace Detail {

std::wstring Utf8ToWide(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (needed <= 0) {
        return {};
    }
    std::wstring wide(static_cast<size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), needed);
    return wide;
}

std::string WideToUtf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return {};
    }
    std::string utf8(static_cast<size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), needed, nullptr, nullptr);
    return utf8;
}

namespace {

bool StartsWith(std::wstring_view text, std::wstring_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// GetFullPathNameW resolves against the working directory (and a drive's own
// one for "D:rel"), turns '/' into '\' and folds "." and ".." away.
std::wstring FullWidePath(const std::wstring& wide) {
    if (StartsWith(wide, L"\\\\?\\")) {
        return wide;  // already the long form: taken as it stands
    }
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    for (int attempt = 0; size > 0 && attempt < 3; ++attempt) {
        std::wstring full(size, L'\0');
        const DWORD n = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
        if (n > 0 && n < size) {
            full.resize(n);
            return full;
        }
        size = n;
    }
    return wide;
}

}  // namespace

std::wstring SystemPath(const std::string& path, DWORD* error) {
    DWORD failure = ERROR_SUCCESS;
    std::wstring result;
    if (path.empty()) {
        failure = ERROR_PATH_NOT_FOUND;
    } else if (IsReservedDeviceName(path) || IsDeviceNamespacePath(path)) {
        failure = ERROR_INVALID_NAME;  // the filter opens disk files only
    } else {
        const std::wstring wide = Utf8ToWide(path);
        if (wide.empty()) {
            failure = ERROR_NO_UNICODE_TRANSLATION;
        } else {
            const std::wstring full = FullWidePath(wide);
            if (StartsWith(full, L"\\\\?\\") || StartsWith(full, L"\\\\.\\")) {
                result = full;
            } else if (StartsWith(full, L"\\\\")) {
                result = L"\\\\?\\UNC\\" + full.substr(2);
            } else if (full.size() >= 2 && full[1] == L':') {
                result = L"\\\\?\\" + full;
            } else {
                result = full;
            }
        }
    }
    if (error != nullptr) {
        *error = failure;
    }
    if (failure != ERROR_SUCCESS) {
        SetLastError(failure);
    }
    return result;
}

}  // namespace Detail

namespace {

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// "C:\..." and "\\server\...": full as the host wrote it. "\dir" (the
// current drive's root), "C:dir" and "dir" depend on the working directory.
bool IsFullPath(const std::string& path) {
    const bool drive = path.size() >= 3 && path[1] == ':' && IsSeparator(path[2]);
    return drive || (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]));
}

}  // namespace

std::string FullPath(const std::string& path) {
    if (path.empty() || IsFullPath(path)) {
        return path;  // the host's own spelling stays
    }
    const std::wstring wide = Detail::Utf8ToWide(path);
    if (wide.empty() || IsReservedDeviceName(path) || IsDeviceNamespacePath(path)) {
        return path;
    }
    const std::string full = Detail::WideToUtf8(Detail::FullWidePath(wide));
    return full.empty() ? path : full;
}

DWORD CheckDiskFilePath(const std::string& path) {
    if (path.empty()) {
        return ERROR_BAD_PATHNAME;
    }
    DWORD error = ERROR_SUCCESS;
    const std::wstring wide = Detail::SystemPath(path, &error);
    if (error != ERROR_SUCCESS) {
        return error == ERROR_INVALID_NAME ? ERROR_INVALID_NAME : ERROR_BAD_PATHNAME;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return ERROR_SUCCESS;  // a new file; its creation tells what is wrong
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return ERROR_DIRECTORY;
    }
    return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? ERROR_INVALID_NAME : ERROR_SUCCESS;
}

bool SameFileName(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    const std::wstring wa = Detail::Utf8ToWide(a);
    const std::wstring wb = Detail::Utf8ToWide(b);
    if (wa.empty() || wb.empty()) {
        return false;
    }
    // Ordinal with the file system's upper-casing: what NTFS compares.
    return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

namespace {

// Volume and file index of an existing file; false when it cannot be opened.
bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
    DWORD error = ERROR_SUCCESS;
    const std::wstring wide = Detail::SystemPath(path, &error);
    if (error != ERROR_SUCCESS) {
        return false;
    }
    HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool ok = GetFileInformationByHandle(handle, info) != FALSE;
    CloseHandle(handle);
    return ok;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return FileIdentity(a, &first) && FileIdentity(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

std::string SystemErrorText(DWORD code) {
    wchar_t text[512] = {};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 512, nullptr);
    std::string result = Detail::WideToUtf8(std::wstring_view(text, n));
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ')) {
        result.pop_back();
    }
    return result.empty() ? "error " + std::to_string(code) : result;
}

// ---- The ANSI names the filter calls, for UTF-8 paths (platform/windows/win32.h) ----

// Deletes and renames stand for Win32 functions, which never throw: running
// out of memory for the wide path is one more failure (cleanup calls them
// from destructors, and a failure of either keeps the file).
BOOL WINAPI DeleteFileUtf8(LPCSTR fileName) {
    try {
        DWORD error = ERROR_SUCCESS;
        const std::wstring wide = Detail::SystemPath(fileName != nullptr ? fileName : "", &error);
        return error == ERROR_SUCCESS && DeleteFileW(wide.c_str());
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL WINAPI MoveFileUtf8(LPCSTR existingFileName, LPCSTR newFileName) {
    try {
        DWORD error = ERROR_SUCCESS;
        const std::wstring from =
            Detail::SystemPath(existingFileName != nullptr ? existingFileName : "", &error);
        if (error != ERROR_SUCCESS) {
            return FALSE;
        }
        const std::wstring to = Detail::SystemPath(newFileName != nullptr ? newFileName : "", &error);
        return error == ERROR_SUCCESS && MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

DWORD WINAPI GetFileAttributesUtf8(LPCSTR fileName) {
    DWORD error = ERROR_SUCCESS;
    const std::wstring wide = Detail::SystemPath(fileName != nullptr ? fileName : "", &error);
    return error == ERROR_SUCCESS ? GetFileAttributesW(wide.c_str()) : INVALID_FILE_ATTRIBUTES;
}

DWORD WINAPI GetModuleFileNameUtf8(HMODULE module, LPSTR fileName, DWORD size) {
    std::vector<wchar_t> wide(32768);
    const DWORD n = GetModuleFileNameW(module, wide.data(), static_cast<DWORD>(wide.size()));
    if (n == 0 || n >= wide.size()) {
        return 0;
    }
    const std::string utf8 = Detail::WideToUtf8(std::wstring_view(wide.data(), n));
    if (fileName == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (utf8.size() >= size) {
        utf8.copy(fileName, size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    utf8.copy(fileName, utf8.size());
    fileName[utf8.size()] = '\0';
    return static_cast<DWORD>(utf8.size());
}

UINT WINAPI GetPrivateProfileIntUtf8(LPCSTR appName, LPCSTR keyName, INT defaultValue, LPCSTR fileName) {
    const std::wstring app = Detail::Utf8ToWide(appName != nullptr ? appName : "");
    const std::wstring key = Detail::Utf8ToWide(keyName != nullptr ? keyName : "");
    const std::wstring file = Detail::Utf8ToWide(fileName != nullptr ? fileName : "");
    if (file.empty()) {
        return static_cast<UINT>(defaultValue);
    }
    return GetPrivateProfileIntW(app.c_str(), key.c_str(), defaultValue, file.c_str());
}

}  // namespace Platform
