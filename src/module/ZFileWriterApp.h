// ZFileWriterApp: the COM object the host creates and holds. It owns the
// one filter, lends it its lock, and hands out the filter's interfaces.
#pragma once

#include "platform/baseclasses.h"

class ZFileWriterFilter;

class ZFileWriterApp : public CUnknown {
public:
    ZFileWriterApp(LPUNKNOWN outer, HRESULT* result);
    ~ZFileWriterApp() override;

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, void** object) override;
    // A last Release inside a save's callback, on the thread that runs the
    // save, takes effect once the save loop has ended there.
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    ZFileWriterFilter* Filter() const { return filter_; }

private:
    ZFileWriterFilter* filter_ = nullptr;  // owned
    // graphLock: the DirectShow filter lock of the filter, also held by
    // this object's QueryInterface.
    CCritSec graphLock_;
};

// The factory template's create function.
CUnknown* WINAPI CreateFileWriterApp(LPUNKNOWN outer, HRESULT* result);
