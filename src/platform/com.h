// COM as the filter and its host use it: IUnknown, IClassFactory, HRESULT
// codes, BSTR strings and task memory. Interfaces declare the Windows method
// set in the Windows order with no virtual destructor, so that a caller going
// through vtable slots sees the layout a Windows client expects.
#pragma once

// The Windows build takes the system's declarations instead.
#ifdef _WIN32
#include "platform/windows/com.h"
#else

#include <optional>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

// ---- HRESULT ---------------------------------------------------------------
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define FACILITY_NULL 0
#define FACILITY_RPC 1
#define FACILITY_DISPATCH 2
#define FACILITY_STORAGE 3
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
#define FACILITY_WINDOWS 8
#define MAKE_HRESULT(sev, fac, code)                                                         \
    static_cast<HRESULT>((static_cast<ULONG>(sev) << 31) | (static_cast<ULONG>(fac) << 16) | \
                         static_cast<ULONG>(code))
#define HRESULT_CODE(hr) (static_cast<ULONG>(hr) & 0xFFFFu)
#define HRESULT_FACILITY(hr) ((static_cast<ULONG>(hr) >> 16) & 0x1FFFu)
#define HRESULT_SEVERITY(hr) ((static_cast<ULONG>(hr) >> 31) & 0x1u)

// Win32 error codes 1 to 0xFFFF become failures of the Win32 facility; 0 and
// values that already are HRESULTs pass unchanged.
constexpr HRESULT HRESULT_FROM_WIN32(ULONG code) {
    return static_cast<HRESULT>(code) <= 0
               ? static_cast<HRESULT>(code)
               : static_cast<HRESULT>((code & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

#define S_OK static_cast<HRESULT>(0x00000000L)
#define S_FALSE static_cast<HRESULT>(0x00000001L)
#define NOERROR S_OK
#define E_NOTIMPL static_cast<HRESULT>(0x80004001L)
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002L)
#define E_POINTER static_cast<HRESULT>(0x80004003L)
#define E_ABORT static_cast<HRESULT>(0x80004004L)
#define E_FAIL static_cast<HRESULT>(0x80004005L)
#define E_UNEXPECTED static_cast<HRESULT>(0x8000FFFFL)
#define E_ACCESSDENIED static_cast<HRESULT>(0x80070005L)
#define E_HANDLE static_cast<HRESULT>(0x80070006L)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000EL)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057L)
#define CLASS_E_NOAGGREGATION static_cast<HRESULT>(0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE static_cast<HRESULT>(0x80040111L)
#define REGDB_E_CLASSNOTREG static_cast<HRESULT>(0x80040154L)
#define CO_E_NOTINITIALIZED static_cast<HRESULT>(0x800401F0L)

// ---- GUID constants ---------------------------------------------------------
// One definition across the program: an inline constexpr variable has a
// single address, so &IID_x compares equal in every translation unit.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL
// {00000000-0000-0000-C000-000000000046}
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
// {00000001-0000-0000-C000-000000000046}
DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// ---- Interfaces ----------------------------------------------------------------
struct IUnknown {
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;  // 0
    STDMETHOD_(ULONG, AddRef)() PURE;                               // 1
    STDMETHOD_(ULONG, Release)() PURE;                              // 2
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : public IUnknown {
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) PURE;  // 3
    STDMETHOD(LockServer)(BOOL fLock) PURE;                                              // 4
};
using LPCLASSFACTORY = IClassFactory*;

// ---- Strings --------------------------------------------------------------------
using OLECHAR = WCHAR;  // 16-bit, UTF-16
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
#define OLESTR(str) u##str
// A BSTR points at its first character; the 4 bytes before it hold the byte
// length (without the terminator), and a zero character follows the text.
using BSTR = OLECHAR*;

// Null text allocates the given length uninitialised (terminated). Null on
// allocation failure or a length whose byte count does not fit 32 bits.
BSTR WINAPI SysAllocString(const OLECHAR* text);
BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length);
// A byte-counted string; an odd length leaves half a character.
BSTR WINAPI SysAllocStringByteLen(LPCSTR bytes, UINT length);
void WINAPI SysFreeString(BSTR text);
// 0 for a null BSTR.
UINT WINAPI SysStringLen(BSTR text);
UINT WINAPI SysStringByteLen(BSTR text);

// ---- Task memory ------------------------------------------------------------------
LPVOID WINAPI CoTaskMemAlloc(SIZE_T size);
LPVOID WINAPI CoTaskMemRealloc(LPVOID block, SIZE_T size);
void WINAPI CoTaskMemFree(LPVOID block);

// ---- GUID text ----------------------------------------------------------------------
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex. Returns the
// characters written including the terminator, 0 if the buffer is too small (39).
int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR text, int maxChars);
// Parses the braced form; CO_E_CLASSSTRING for malformed text.
#define CO_E_CLASSSTRING static_cast<HRESULT>(0x800401F3L)
HRESULT WINAPI CLSIDFromString(LPCOLESTR text, CLSID* clsid);
HRESULT WINAPI IIDFromString(LPCOLESTR text, IID* iid);

namespace Platform {
// The braced upper-case form, for tests, tools and messages.
std::string GuidToString(REFGUID guid);
// Accepts the braced or the bare form, either case; nothing for anything else.
std::optional<GUID> GuidFromString(std::string_view text);
}  // namespace Platform

#endif  // _WIN32
