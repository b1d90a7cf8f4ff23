/*
 * Ties the lifetime of one filter to a COM object that can itself be aggregated. The factory calls
 * CreateFileWriterApp, whose constructor builds the filter on the same owner and lock. Interface
 * queries then go to the filter first and fall back to CUnknown, and the last release either
 * destroys both objects or leaves that to a running save loop.
 */
#include "module/ZFileWriterApp.h"

#include <algorithm>
#include <new>

#include "filter/ZFileWriterFilter.h"

ZFileWriterApp::ZFileWriterApp(LPUNKNOWN outer, HRESULT* result) : CUnknown(nullptr, outer) {
    filter_ =
        new (std::nothrow) ZFileWriterFilter(GetOwner(), &graphLock_, result, ZFileWriterFilter::kClassId);
    if (filter_ == nullptr && result != nullptr) {
        *result = E_OUTOFMEMORY;
    }
}

ZFileWriterApp::~ZFileWriterApp() {
    delete filter_;  // waits for a running save
    filter_ = nullptr;
}

STDMETHODIMP_(ULONG) ZFileWriterApp::NonDelegatingRelease() {
    const LONG count = InterlockedDecrement(&m_cRef);
    if (count != 0) {
        // A count below zero is reported as 1, so 0 is returned only on the final path.
        return static_cast<ULONG>(std::max<LONG>(count, 1));
    }
    // The filter keeps this reference until its loop ends and drops it then.
    InterlockedExchange(&m_cRef, 1);
    // With the count back at 1, a true result means the save loop now owns that reference, so
    // deleting here would destroy the filter under its own loop.
    if (filter_ != nullptr && filter_->HoldOwnerForSaveLoop(this)) {
        return 0;
    }
    delete this;
    return 0;
}

STDMETHODIMP ZFileWriterApp::NonDelegatingQueryInterface(REFIID iid, void** object) {
    return Platform::ComBoundary([&]() -> HRESULT {
        if (object == nullptr) {
            return E_POINTER;
        }
        CAutoLock lock(&graphLock_);
        if (filter_ != nullptr) {
            if (IsEqualIID(iid, IID_IZFileWriterFilter)) {
                return GetInterface(static_cast<IZFileWriterFilter*>(filter_), object);
            }
            if (IsEqualIID(iid, IID_IZFileWriterFilterTest)) {
                return GetInterface(static_cast<IZFileWriterFilterTest*>(filter_), object);
            }
            if (IsEqualIID(iid, IID_IZCutFileWriterFilter)) {
                return GetInterface(static_cast<IZCutFileWriterFilter*>(filter_), object);
            }
            // IID_IUnknown is absent here on purpose: it falls through to CUnknown, which answers
            // with this object's own identity.
            if (IsEqualIID(iid, IID_IBaseFilter) || IsEqualIID(iid, IID_IMediaFilter) ||
                IsEqualIID(iid, IID_IPersist) || IsEqualIID(iid, IID_IAMFilterMiscFlags)) {
                return filter_->NonDelegatingQueryInterface(iid, object);
            }
        }
        return CUnknown::NonDelegatingQueryInterface(iid, object);
    });
}

CUnknown* WINAPI CreateFileWriterApp(LPUNKNOWN outer, HRESULT* result) {
    ZFileWriterApp* app = new (std::nothrow) ZFileWriterApp(outer, result);
    // Covers only a failed allocation of the app; a constructor failure still returns the object,
    // with the code in result.
    if (app == nullptr && result != nullptr) {
        *result = E_OUTOFMEMORY;
    }
    return app;
}
