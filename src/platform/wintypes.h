// Basic Windows types, laid out as on 64-bit Windows (LLP64: LONG and ULONG
// are 32 bits). Everything else in the platform layer builds on these.
#pragma once

// The Windows build takes the system's declarations instead.
#ifdef _WIN32
#include "platform/windows/wintypes.h"
#else

#include <cstddef>
#include <cstdint>
#include <cstring>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using BOOL = int32_t;
using INT = int32_t;
using UINT = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORD_PTR = uintptr_t;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using HRESULT = int32_t;
using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using CHAR = char;
using LPSTR = char*;
using LPCSTR = const char*;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using FOURCC = DWORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef MAX_PATH
// The count includes the terminating null, so a path in such a buffer has at most 259 characters.
#define MAX_PATH 260
#endif

// Calling conventions are meaningless on x86-64 outside Windows; kept so that
// declarations read as their Windows counterparts.
#define WINAPI
#define STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT
// The argument list follows the macro: STDMETHOD(Foo)(int a) PURE; becomes virtual HRESULT Foo(int
// a) = 0;.
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0

// Only the sign decides: 1 (S_FALSE) still succeeds, while 0x80004005 fails because the cast makes
// it negative.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// The fields fill 4 + 2 + 2 + 8 = 16 bytes without padding, which the bytewise comparison in
// IsEqualGUID depends on.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using UUID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
// IID, CLSID and UUID are aliases of GUID, so this pair of operators serves them too.
inline bool operator==(REFGUID a, REFGUID b) {
    return IsEqualGUID(a, b);
}
inline bool operator!=(REFGUID a, REFGUID b) {
    return !IsEqualGUID(a, b);
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

// The first character lands in the lowest byte: 'R','I','F','F' gives 0x46464952, which a
// little-endian machine stores in reading order. The BYTE casts keep a negative char from
// sign-extending over the other bytes.
constexpr FOURCC mmioFOURCC(char a, char b, char c, char d) {
    return static_cast<DWORD>(static_cast<BYTE>(a)) | (static_cast<DWORD>(static_cast<BYTE>(b)) << 8) |
           (static_cast<DWORD>(static_cast<BYTE>(c)) << 16) |
           (static_cast<DWORD>(static_cast<BYTE>(d)) << 24);
}

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

#pragma pack(push, 2)
// The members add up to 18 bytes; without the 2-byte packing, the DWORDs' alignment would round
// the size up to 20.
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

// Needs no packing: the two WORDs share one 4-byte slot, so 12 + 4 + 24 = 40 bytes.
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    // Signed because a negative height marks a top-down image.
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

#define WAVE_FORMAT_PCM 1
#define BI_RGB 0
#define BI_RLE8 1
#define BI_RLE4 2
// Colour masks describe the pixel layout with this biCompression value.
#define BI_BITFIELDS 3

#endif  // _WIN32
