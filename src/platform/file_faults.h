// Fault injection at the file layer, for tests: the Nth call of the chosen
// file operations fails with a chosen Win32 error, as a full disk, a vanished
// folder or a denied access would make it fail. Off by default; when off,
// each operation pays one relaxed atomic load.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win32.h"

namespace Platform::FileFaults {

enum Operation : unsigned {
    Create = 1u << 0,  // a file created or truncated
    Open = 1u << 1,    // an existing file opened
    Write = 1u << 2,   // a positioned or gathered write, a truncation
    Read = 1u << 3,
    Flush = 1u << 4,
    Rename = 1u << 5,
    Delete = 1u << 6,
    Copy = 1u << 7,
    All = 0xFFu,
};

// From now on counts the calls of the operations in `operations`; the call
// numbered `failAt` (from 1) fails with `error`, and, with `sticky`, every
// counted call after it too (a disk that stays full). failAt 0 only counts.
void Arm(uint64_t failAt, DWORD error, unsigned operations = All, bool sticky = false);
// Stops counting and failing.
void Disarm();
// Counted calls since Arm; the operation of the first failed one and those
// of all failed ones (0: none failed).
uint64_t Calls();
unsigned FailedOperation();
unsigned FailedOperations();

namespace Detail {
extern std::atomic<bool> g_armed;
DWORD CheckArmed(Operation operation);
}  // namespace Detail

// The file layer asks before each operation: ERROR_SUCCESS to go on, else the
// error to fail with (nothing is done then).
inline DWORD Check(Operation operation) {
    if (!Detail::g_armed.load(std::memory_order_relaxed)) {
        return ERROR_SUCCESS;
    }
    return Detail::CheckArmed(operation);
}

}  // namespace Platform::FileFaults
