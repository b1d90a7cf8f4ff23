// _splitpath_s and _makepath_s with the C run time's rules; both '\' and '/'
// separate folders.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace {

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

void Clear(char* buffer, size_t size) {
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
}

bool BadPair(const char* buffer, size_t size) {
    return (buffer == nullptr) != (size == 0);
}

bool Fits(std::string_view part, const char* buffer, size_t size) {
    return buffer == nullptr || part.size() < size;
}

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
        clearAll();
        return EINVAL;
    }
    std::string_view rest(path);
    std::string_view drivePart;
    if (rest.size() >= 2 && rest[1] == ':') {
        drivePart = rest.substr(0, 2);
        rest.remove_prefix(2);
    }
    size_t nameStart = 0;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (IsSeparator(rest[i])) {
            nameStart = i + 1;
        }
    }
    const std::string_view dirPart = rest.substr(0, nameStart);
    const std::string_view name = rest.substr(nameStart);
    const size_t dot = name.rfind('.');
    const std::string_view fnamePart = dot == std::string_view::npos ? name : name.substr(0, dot);
    const std::string_view extPart = dot == std::string_view::npos ? std::string_view() : name.substr(dot);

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

errno_t _makepath_s(char* path, size_t size, const char* drive, const char* dir, const char* fname,
                    const char* ext) {
    if (path == nullptr || size == 0) {
        return EINVAL;
    }
    std::string result;
    if (drive != nullptr && drive[0] != '\0') {
        result += drive[0];
        result += ':';
    }
    if (dir != nullptr && dir[0] != '\0') {
        result += dir;
        if (!IsSeparator(result.back())) {
            // Follow the folder's own style; '/' is the native separator here.
            const std::string_view d(dir);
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
    if (result.size() >= size) {
        path[0] = '\0';
        return ERANGE;
    }
    std::memcpy(path, result.c_str(), result.size() + 1);
    return 0;
}
