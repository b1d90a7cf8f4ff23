/*
 * Translates C run-time errno values into Win32 error codes with a single switch, keeping no
 * state; the caller supplies the code for values that have no case.
 */
#include "platform/errno_map.h"

#include <cerrno>

#include "platform/win32.h"

namespace Platform::Detail {

DWORD Win32ErrorFromErrno(int err, DWORD fallback) {
    switch (err) {
        // Zero gives success whatever the fallback is, so a failed call that left errno at 0 would
        // be reported as success.
        case 0:
            return ERROR_SUCCESS;
        // A used-up quota counts as a full disk where EDQUOT is defined.
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return ERROR_DISK_FULL;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        default:
            return fallback;
    }
}

}  // namespace Platform::Detail
