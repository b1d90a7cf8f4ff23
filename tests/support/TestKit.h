// Test kit for driving a filter's input pin: an upstream source filter with
// one output pin of a configurable media type, and the host kit's graph,
// which records the events its filters report.
#pragma once

#include <cstddef>

#include "HostKit.h"
#include "platform/baseclasses.h"

namespace TestKit {

// The host kit's pieces under the names this kit's users know.
using HostKit::ComPtr;
// IFilterGraph and IMediaEventSink: keeps its filters referenced and records
// every event. Create() returns it referenced once.
using FakeGraph = HostKit::Graph;
using GraphEvent = HostKit::Graph::Event;

// MEDIATYPE_Stream / MEDIASUBTYPE_Avi / FORMAT_None: what an AVI multiplexer offers.
CMediaType StreamMediaType();
// MEDIATYPE_Video / RGB24 / FORMAT_VideoInfo with a VIDEOINFOHEADER block.
CMediaType VideoMediaType(LONG width = 320, LONG height = 240);
// MEDIATYPE_Audio / PCM / FORMAT_WaveFormatEx with an 18-byte WAVEFORMATEX.
CMediaType AudioMediaType(WORD channels = 2, DWORD samplesPerSecond = 48000, WORD bitsPerSample = 16);

// A sample outside any allocator, owning a copy of the bytes. Referenced once.
IMediaSample* CreateSample(const void* data, size_t size);

// Forwards every IMediaSample method to an inner sample it does not own;
// tests derive from it to change one behaviour (a missing interface, an
// AddRef that is held).
class ForwardingSample : public IMediaSample {
public:
    explicit ForwardingSample(IMediaSample* inner) : inner_(inner) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return inner_->QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return inner_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return inner_->Release(); }
    STDMETHODIMP GetPointer(BYTE** p) override { return inner_->GetPointer(p); }
    STDMETHODIMP_(LONG) GetSize() override { return inner_->GetSize(); }
    STDMETHODIMP GetTime(REFERENCE_TIME* a, REFERENCE_TIME* b) override { return inner_->GetTime(a, b); }
    STDMETHODIMP SetTime(REFERENCE_TIME* a, REFERENCE_TIME* b) override { return inner_->SetTime(a, b); }
    STDMETHODIMP IsSyncPoint() override { return inner_->IsSyncPoint(); }
    STDMETHODIMP SetSyncPoint(BOOL v) override { return inner_->SetSyncPoint(v); }
    STDMETHODIMP IsPreroll() override { return inner_->IsPreroll(); }
    STDMETHODIMP SetPreroll(BOOL v) override { return inner_->SetPreroll(v); }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return inner_->GetActualDataLength(); }
    STDMETHODIMP SetActualDataLength(LONG v) override { return inner_->SetActualDataLength(v); }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** t) override { return inner_->GetMediaType(t); }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* t) override { return inner_->SetMediaType(t); }
    STDMETHODIMP IsDiscontinuity() override { return inner_->IsDiscontinuity(); }
    STDMETHODIMP SetDiscontinuity(BOOL v) override { return inner_->SetDiscontinuity(v); }
    STDMETHODIMP GetMediaTime(LONGLONG* a, LONGLONG* b) override { return inner_->GetMediaTime(a, b); }
    STDMETHODIMP SetMediaTime(LONGLONG* a, LONGLONG* b) override { return inner_->SetMediaTime(a, b); }

protected:
    IMediaSample* inner_;
};

struct SampleOptions {
    bool hasTime = false;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    bool syncPoint = true;
    bool discontinuity = false;
    const AM_MEDIA_TYPE* mediaType = nullptr;  // set as a type change on the sample
};

class TestSource;

class TestOutputPin : public CBaseOutputPin {
public:
    TestOutputPin(TestSource* source, CCritSec* lock, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

    IMemAllocator* Allocator() const { return m_pAllocator.Get(); }

private:
    TestSource* source_;
};

// The upstream: one output pin "Output" offering one media type. Create()
// returns it referenced once. Delivery runs on the caller's thread.
class TestSource : public CBaseFilter {
    friend class TestOutputPin;

public:
    // {6B1C4A9E-2F57-4E1B-9B0D-7D2E5A41C3F0}
    static constexpr CLSID kClassId = {
        0x6B1C4A9E, 0x2F57, 0x4E1B, {0x9B, 0x0D, 0x7D, 0x2E, 0x5A, 0x41, 0xC3, 0xF0}};

    static TestSource* Create(const CMediaType& type = StreamMediaType(), LONG bufferSize = 1 << 20,
                              LONG bufferCount = 2);

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    TestOutputPin* Output() { return &output_; }
    // The type offered; change it only while disconnected.
    void SetMediaType(const CMediaType& type);

    // Connects the output pin to a downstream input pin with the configured
    // type: the downstream pin's refusal is returned as it is.
    HRESULT ConnectTo(IPin* downstream);
    // Breaks both ends of the connection (while stopped).
    HRESULT DisconnectAll();
    // The downstream filter, referenced, or null.
    ComPtr<IBaseFilter> Downstream();

    // State changes of both filters, the downstream one first as a graph
    // manager orders them; RunGraph from stopped pauses first. The first
    // failure is returned, the downstream filter's if both fail.
    HRESULT PauseGraph();
    HRESULT RunGraph(REFERENCE_TIME start = 0);
    HRESULT StopGraph();

    // One buffer as one sample through the downstream IMemInputPin::Receive,
    // in any state: its HRESULT, or VFW_E_NOT_CONNECTED. The sample comes from
    // the negotiated allocator while it is committed and has a free buffer
    // large enough, else it is a loose sample of its own.
    HRESULT Deliver(const void* data, size_t size, const SampleOptions& options = {});
    // A caller's own sample, passed to Receive unchanged.
    HRESULT DeliverSample(IMediaSample* sample);
    HRESULT DeliverEndOfStream();
    HRESULT DeliverBeginFlush();
    HRESULT DeliverEndFlush();

private:
    TestSource(const CMediaType& type, LONG bufferSize, LONG bufferCount);
    ~TestSource() override;

    CCritSec lock_;
    TestOutputPin output_;
    CMediaType type_;
    LONG bufferSize_;
    LONG bufferCount_;
};

}  // namespace TestKit
