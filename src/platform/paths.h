// Path names as the filter handles them: byte strings in UTF-8 of any
// length, split and compared as the platform's file system does. On Windows
// the conversion to the system's wide, long-path form happens only at the
// system call (platform/windows/).
#pragma once

#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace Platform {

// A path split as _splitpath_s does (both '\' and '/' separate folders, the
// drive is "X:" at the front, the extension starts at the name's last dot),
// without its length limits.
struct PathPieces {
    std::string drive;
    std::string dir;  // with its leading and trailing separators
    std::string name;
    std::string ext;  // with its dot
};
PathPieces SplitPathPieces(std::string_view path);

// A Windows device name as the last part of a path: CON, PRN, AUX, NUL,
// COM0 to COM9, LPT0 to LPT9 (also with a superscript 1, 2 or 3), CONIN$ and
// CONOUT$, in any case, with or without an extension or trailing blanks and
// dots ("nul", "NUL.avi", "com1 .avi"). Windows opens these as devices in
// any folder.
bool IsReservedDeviceName(std::string_view path);
// A path into the Windows device namespace (\\.\COM1, \\?\GLOBALROOT\...,
// \\.\pipe\x) rather than onto a drive or share; \\?\C:\..., \\.\C:\...,
// \\?\UNC\... and \\?\Volume{...}\... name disk files.
bool IsDeviceNamespacePath(std::string_view path);

// The full path: a relative or drive-relative path made absolute against
// the working directory of this moment, so that a later change of that
// directory does not move the file. Empty for an empty path; a path that
// cannot be resolved comes back as it is.
std::string FullPath(const std::string& path);

// ERROR_SUCCESS when path may name a disk file the filter writes: not a
// device name, not the device namespace, and not an existing entry that is
// something else (a folder, a device, a pipe); ERROR_INVALID_NAME for a
// device, ERROR_DIRECTORY for a folder, ERROR_BAD_PATHNAME for an empty path.
DWORD CheckDiskFilePath(const std::string& path);

// Two file names name the same entry as the file system compares names:
// regardless of case on Windows, byte for byte elsewhere.
bool SameFileName(std::string_view a, std::string_view b);

// Both paths lead to one existing file (the same names, or links, or
// another spelling of the same folder).
bool SameFile(const std::string& a, const std::string& b);

// The system's text for a Win32 error code, without the line end; "error N"
// when the system has none.
std::string SystemErrorText(DWORD code);

}  // namespace Platform
