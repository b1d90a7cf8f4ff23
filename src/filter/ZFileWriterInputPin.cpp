/*
 * Accepts only stream-type connections and passes the samples the base class lets through to the
 * filter's HandleSample on the calling thread. Streaming calls run inside the filter's
 * AtComBoundary and then take receiveLock_, so samples and end of stream are handled one at a
 * time.
 */
#include "filter/ZFileWriterInputPin.h"

#include "filter/ZFileWriterFilter.h"

ZFileWriterInputPin::ZFileWriterInputPin(ZFileWriterFilter* filter, CCritSec* filterLock, HRESULT* result)
    : CRenderedInputPin(nullptr, filter, filterLock, result, OLESTR("Input")), filter_(filter) {}

ZFileWriterInputPin::~ZFileWriterInputPin() = default;

// A null type is refused like a wrong major type.
HRESULT ZFileWriterInputPin::CheckMediaType(const CMediaType* mediaType) {
    // Subtype, format type and format block are the multiplexer's business.
    if (mediaType != nullptr && IsEqualGUID(*mediaType->Type(), MEDIATYPE_Stream)) {
        return S_OK;
    }
    return VFW_E_TYPE_NOT_ACCEPTED;
}

STDMETHODIMP ZFileWriterInputPin::QueryInternalConnections(IPin** /*pins*/, ULONG* /*count*/) {
    return filter_->AtComBoundary([&]() -> HRESULT { return E_NOTIMPL; });
}

STDMETHODIMP ZFileWriterInputPin::EndOfStream() {
    return filter_->AtComBoundary([&]() -> HRESULT {
        // Waits for a Receive in progress, so completion is not signalled while its sample is
        // still being handled.
        CAutoLock lock(&receiveLock_);
        return CRenderedInputPin::EndOfStream();
    });
}

STDMETHODIMP ZFileWriterInputPin::Receive(IMediaSample* sample) {
    return filter_->AtComBoundary([&]() -> HRESULT {
        CAutoLock lock(&receiveLock_);
        HRESULT hr = CBaseInputPin::Receive(sample);
        // Success codes other than S_OK (flushing, for one) skip the sample path.
        if (hr == S_OK) {
            const auto held = Platform::ComPtr<IMediaSample>::Share(sample);
            filter_->HandleSample(held.Get());
        }
        // The deliverer gets the base class's result; HandleSample does not alter it.
        return hr;
    });
}

STDMETHODIMP ZFileWriterInputPin::ReceiveCanBlock() {
    // S_OK means Receive may block: it can wait for receiveLock_ and runs HandleSample before
    // returning.
    return filter_->AtComBoundary([&]() -> HRESULT { return S_OK; });
}
