// Win32 services the filter uses, under their Windows names and signatures.
// Outside Windows they are implemented in platform/win32/; nothing outside
// src/platform/ calls the operating system directly.
#pragma once

// The Windows build takes the system's declarations instead.
#ifdef _WIN32
#include "platform/windows/win32.h"
#else

#include "platform/wintypes.h"

// ---- Errors -------------------------------------------------------------
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_DIRECTORY 267L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_FILE_CORRUPT 1392L

DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD code);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))
// Writes the system's message text for a Win32 error code (FROM_SYSTEM with
// IGNORE_INSERTS is all the filter uses). Returns the characters written, 0 on failure.
// The text ends in "\r\n"; HRESULT_FROM_WIN32 codes give the Win32 code's text.
// Unknown codes fail with ERROR_MR_MID_NOT_FOUND, a short buffer with
// ERROR_INSUFFICIENT_BUFFER; ALLOCATE_BUFFER and FROM_STRING are not offered.
DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                            DWORD size, void* arguments);

// ---- Critical sections (recursive) ---------------------------------------
struct CRITICAL_SECTION {
    void* impl;  // owned by the platform implementation
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);

// ---- Interlocked ----------------------------------------------------------
LONG WINAPI InterlockedIncrement(LONG volatile* value);
LONG WINAPI InterlockedDecrement(LONG volatile* value);
LONG WINAPI InterlockedExchange(LONG volatile* target, LONG value);
// Returns the value before the addition.
LONG WINAPI InterlockedExchangeAdd(LONG volatile* addend, LONG value);
// Returns the value before the comparison.
LONG WINAPI InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand);

// ---- Kernel objects: events and threads -----------------------------------
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID parameter);

// Unnamed events only (a name fails with ERROR_INVALID_PARAMETER).
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                           LPCSTR name);
BOOL WINAPI SetEvent(HANDLE event);
BOOL WINAPI ResetEvent(HANDLE event);
// The thread runs at once; CREATE_SUSPENDED is not offered. Closing the handle of
// a running thread lets it run on.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD creationFlags, DWORD* threadId);
// Events: signalled state. Threads: the thread has ended.
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL WINAPI GetExitCodeThread(HANDLE thread, DWORD* exitCode);
BOOL WINAPI CloseHandle(HANDLE handle);
void WINAPI Sleep(DWORD milliseconds);
DWORD WINAPI GetCurrentThreadId();

// ---- Time (through the replaceable clock of platform/clock.h) -------------
ULONGLONG WINAPI GetTickCount64();
DWORD WINAPI timeGetTime();

// ---- Modules ---------------------------------------------------------------
// A null module names the host executable. Full paths; a short buffer gets the
// truncated, terminated path, the return value size and ERROR_INSUFFICIENT_BUFFER.
DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
// A null name gives the host executable's handle; a name matches a loaded
// module's file name or full path.
HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName);
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u
// With FROM_ADDRESS, name is an address inside the module sought (a module
// finds its own file this way); UNCHANGED_REFCOUNT is implied, nothing is
// loaded or pinned. Without it, the name is looked up as by GetModuleHandleA.
// Failure: FALSE, *module null, ERROR_MOD_NOT_FOUND.
BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module);

// ---- Profile (INI) files ----------------------------------------------------
UINT WINAPI GetPrivateProfileIntA(LPCSTR appName, LPCSTR keyName, INT defaultValue, LPCSTR fileName);

// ---- Files ------------------------------------------------------------------
BOOL WINAPI CopyFileA(LPCSTR existingFileName, LPCSTR newFileName, BOOL failIfExists);
BOOL WINAPI DeleteFileA(LPCSTR fileName);
BOOL WINAPI MoveFileA(LPCSTR existingFileName, LPCSTR newFileName);
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
DWORD WINAPI GetFileAttributesA(LPCSTR fileName);

// ---- RPC UUIDs ----------------------------------------------------------------
using RPC_STATUS = LONG;
#define RPC_S_OK 0
#define RPC_S_OUT_OF_MEMORY 14
#define RPC_S_INVALID_ARG 87
#define RPC_S_UUID_NO_ADDRESS 1739
using RPC_CSTR = unsigned char*;
// Random version-4 UUIDs.
RPC_STATUS WINAPI UuidCreate(UUID* uuid);
// Lower-case "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; free with RpcStringFreeA.
RPC_STATUS WINAPI UuidToStringA(const UUID* uuid, RPC_CSTR* stringUuid);
RPC_STATUS WINAPI RpcStringFreeA(RPC_CSTR* string);

// ---- C run time path helpers (accept both '\' and '/') --------------------------
#define _MAX_DRIVE 3
#define _MAX_DIR 256
#define _MAX_FNAME 256
#define _MAX_EXT 256
using errno_t = int;
errno_t _splitpath_s(const char* path, char* drive, size_t driveSize, char* dir, size_t dirSize, char* fname,
                     size_t fnameSize, char* ext, size_t extSize);
errno_t _makepath_s(char* path, size_t size, const char* drive, const char* dir, const char* fname,
                    const char* ext);

// ---- Code pages ---------------------------------------------------------------
// The ANSI code page of this platform is UTF-8.
#define CP_ACP 0
#define CP_THREAD_ACP 3
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u
// Count -1: zero-terminated, the terminator included in the result. An output
// count of 0 asks for the size needed. Invalid input becomes U+FFFD unless the
// ..._ERR_INVALID_CHARS flag makes it fail with ERROR_NO_UNICODE_TRANSLATION.
int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount,
                               LPWSTR wideChar, int wideCharCount);
int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideChar, int wideCharCount,
                               LPSTR multiByte, int multiByteCount, LPCSTR defaultChar,
                               BOOL* usedDefaultChar);

#endif  // _WIN32
