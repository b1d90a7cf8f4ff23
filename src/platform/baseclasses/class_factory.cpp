// The class factory that the module's template table feeds.
#include <new>

#include "platform/baseclasses.h"

// Turns an entry of the module's template table into objects on request. CreateInstance runs the
// entry's creation function and then asks the new object for the wanted interface. Each factory
// has its own reference count, while this lock count is shared by all of them and is what IsLocked
// reports when the module is asked whether it can unload.
LONG CClassFactory::m_cLocked = 0;

CClassFactory::CClassFactory(const CFactoryTemplate* pTemplate)
    : CBaseObject(nullptr), m_pTemplate(pTemplate), m_cRef(0) {}

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) CClassFactory::Release() {
    LONG count = InterlockedDecrement(&m_cRef);
    if (count == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) {
    CheckPointer(pv, E_POINTER);
    *pv = nullptr;
    // An aggregated object hands its outer object only its own IUnknown.
    if (pUnkOuter != nullptr && !IsEqualIID(riid, IID_IUnknown)) {
        return E_NOINTERFACE;
    }
    HRESULT hr = S_OK;
    CUnknown* object = m_pTemplate->CreateInstance(pUnkOuter, &hr);
    if (object == nullptr) {
        return SUCCEEDED(hr) ? E_OUTOFMEMORY : hr;
    }
    // The creation function may return an object and still report failure through hr. Nobody holds
    // a reference yet, so it is deleted directly.
    if (FAILED(hr)) {
        delete object;
        return hr;
    }
    // The temporary reference keeps the object alive while the lookup runs;
    // a failed lookup lets the object go with it.
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, pv);
    object->NonDelegatingRelease();
    return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock) {
    if (fLock) {
        InterlockedIncrement(&m_cLocked);
        return S_OK;
    }
    LONG current = InterlockedExchangeAdd(&m_cLocked, 0);
    // Lowers the count only while it is positive. If two threads unlock at a count of 1, one swaps
    // it to 0; the other sees 0, leaves the loop and gets E_UNEXPECTED.
    while (current > 0) {
        LONG seen = InterlockedCompareExchange(&m_cLocked, current - 1, current);
        if (seen == current) {
            return S_OK;
        }
        current = seen;
    }
    return E_UNEXPECTED;
}

BOOL CClassFactory::IsLocked() {
    return InterlockedExchangeAdd(&m_cLocked, 0) > 0 ? TRUE : FALSE;
}
