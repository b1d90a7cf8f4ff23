// A renderer filter for the base-class tests: one CRenderedInputPin "Input"
// that accepts MEDIATYPE_Stream and counts what reaches it.
#pragma once

#include <atomic>

#include "support/TestKit.h"

// The filter ends a test graph: its single input pin takes stream data and counts the samples and
// bytes that the base class lets through. The filter owns the pin as a member and shares one lock
// with it, so a pin pointer is valid only as long as the filter lives.
class SinkPin : public CRenderedInputPin {
public:
    SinkPin(CBaseFilter* filter, CCritSec* lock)
        : CRenderedInputPin(nullptr, filter, lock, nullptr, OLESTR("Input")) {}

    HRESULT CheckMediaType(const CMediaType* pmt) override {
        return IsEqualGUID(*pmt->Type(), MEDIATYPE_Stream) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    STDMETHODIMP Receive(IMediaSample* sample) override {
        HRESULT hr = CBaseInputPin::Receive(sample);
        // A sample the base class turns away, for example with S_FALSE during a flush, is not
        // counted.
        if (hr == S_OK) {
            received.fetch_add(1);
            bytes.fetch_add(sample->GetActualDataLength());
        }
        return hr;
    }

    // Atomic, because samples can arrive on a streaming thread while the test reads the counters.
    std::atomic<int> received{0};
    std::atomic<long> bytes{0};
};

class SinkFilter : public CBaseFilter {
public:
    // {0C1D3E55-8A6B-4F0E-A3C2-5B6D7E8F9A01}
    static constexpr CLSID kClassId = {
        0x0C1D3E55, 0x8A6B, 0x4F0E, {0xA3, 0xC2, 0x5B, 0x6D, 0x7E, 0x8F, 0x9A, 0x01}};

    // A new base-class object starts with a reference count of 0. The added reference belongs to
    // the caller, who must release it.
    static SinkFilter* Create() {
        auto* filter = new SinkFilter();
        filter->NonDelegatingAddRef();
        return filter;
    }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
    SinkPin* Pin() { return &pin_; }

private:
    SinkFilter() : CBaseFilter(nullptr, nullptr, &lock_, kClassId), pin_(this, &lock_) {}

    // Declared before pin_, so it is constructed first and destroyed last.
    CCritSec lock_;
    SinkPin pin_;
};
