// Object counting and the delegating IUnknown.
#include <algorithm>
#include <cstring>

#include "platform/baseclasses.h"

// Keeps one count of live objects for the whole program and gives each object two ways to be
// reached as IUnknown. The NonDelegating methods work on the object's own count, and m_Inner
// forwards to them. m_pUnk is the outer object when one was given, otherwise m_Inner. A new object
// has count 0, so its creator must take a reference first.
LONG CBaseObject::m_cObjects = 0;

CBaseObject::CBaseObject(LPCTSTR /*pName*/) {
    InterlockedIncrement(&m_cObjects);
}

CBaseObject::~CBaseObject() {
    InterlockedDecrement(&m_cObjects);
}

LONG CBaseObject::ObjectsActive() {
    // Adding 0 changes nothing but returns the current value atomically.
    return InterlockedExchangeAdd(&m_cObjects, 0);
}

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk)
    : CBaseObject(pName), m_cRef(0), m_Inner(this), m_pUnk(pUnk != nullptr ? pUnk : &m_Inner) {}

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* /*phr*/) : CUnknown(pName, pUnk) {}

CUnknown::~CUnknown() = default;

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (IsEqualIID(riid, IID_IUnknown)) {
        return GetInterface(GetNonDelegatingUnknown(), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() {
    LONG count = InterlockedIncrement(&m_cRef);
    // The reported count is clamped, so a caller sees at least 1 even if the stored value is
    // lower.
    return static_cast<ULONG>(std::max<LONG>(count, 1));
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
    LONG count = InterlockedDecrement(&m_cRef);
    if (count == 0) {
        // A reference taken and dropped again during destruction must not
        // delete the object a second time.
        InterlockedExchange(&m_cRef, 1);
        // With the count at 1, an AddRef and Release pair inside a destructor goes 1, 2, 1 and
        // does not come back here.
        delete this;
        return 0;
    }
    return static_cast<ULONG>(std::max<LONG>(count, 1));
}

STDMETHODIMP CUnknown::InnerUnknown::QueryInterface(REFIID riid, void** ppv) {
    return m_pObject->NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) CUnknown::InnerUnknown::AddRef() {
    return m_pObject->NonDelegatingAddRef();
}

STDMETHODIMP_(ULONG) CUnknown::InnerUnknown::Release() {
    return m_pObject->NonDelegatingRelease();
}

// Takes the reference on behalf of the caller; pUnk is dereferenced and must not be null.
STDAPI GetInterface(LPUNKNOWN pUnk, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    *ppv = pUnk;
    pUnk->AddRef();
    return S_OK;
}

STDAPI AMGetWideString(LPCWSTR pszString, LPWSTR* ppszReturn) {
    CheckPointer(ppszReturn, E_POINTER);
    CheckPointer(pszString, E_POINTER);
    size_t length = 0;
    while (pszString[length] != 0) {
        ++length;
    }
    // The terminator is counted and copied too: "ab" needs (2 + 1) * 2 = 6 bytes.
    const size_t bytes = (length + 1) * sizeof(WCHAR);
    *ppszReturn = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*ppszReturn == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(*ppszReturn, pszString, bytes);
    return S_OK;
}
