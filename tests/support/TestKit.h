// Test kit for driving a filter's input pin: an upstream source filter with
// one output pin of a configurable media type, and a minimal graph that
// records the events its filters report.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/baseclasses.h"

namespace TestKit {

// Holds one reference to a COM object.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    // Takes over a reference the caller already holds.
    explicit ComPtr(T* object) : object_(object) {}
    ComPtr(const ComPtr& other) : object_(other.object_) {
        if (object_ != nullptr) {
            object_->AddRef();
        }
    }
    ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ComPtr() { Reset(); }

    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void Reset() {
        if (object_ != nullptr) {
            std::exchange(object_, nullptr)->Release();
        }
    }
    // For out parameters: releases what is held and hands out the slot.
    T** Out() {
        Reset();
        return &object_;
    }
    // Asks the held object for another interface.
    template <typename U>
    ComPtr<U> As(REFIID iid) const {
        void* other = nullptr;
        if (object_ == nullptr || FAILED(object_->QueryInterface(iid, &other))) {
            return ComPtr<U>();
        }
        return ComPtr<U>(static_cast<U*>(other));
    }

private:
    T* object_ = nullptr;
};

// MEDIATYPE_Stream / MEDIASUBTYPE_Avi / FORMAT_None: what an AVI multiplexer offers.
CMediaType StreamMediaType();
// MEDIATYPE_Video / RGB24 / FORMAT_VideoInfo with a VIDEOINFOHEADER block.
CMediaType VideoMediaType(LONG width = 320, LONG height = 240);
// MEDIATYPE_Audio / PCM / FORMAT_WaveFormatEx with an 18-byte WAVEFORMATEX.
CMediaType AudioMediaType(WORD channels = 2, DWORD samplesPerSecond = 48000, WORD bitsPerSample = 16);

// A sample outside any allocator, owning a copy of the bytes. Referenced once.
IMediaSample* CreateSample(const void* data, size_t size);

struct GraphEvent {
    LONG code;
    LONG_PTR param1;
    LONG_PTR param2;
};

// IFilterGraph and IMediaEventSink: keeps its filters referenced and records
// every event. Create() returns it referenced once.
class FakeGraph : public CUnknown, public IFilterGraph, public IMediaEventSink {
public:
    static FakeGraph* Create();

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IFilterGraph
    STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
    STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override;
    STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override;  // E_NOTIMPL
    STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
    STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Reconnect(IPin* ppin) override;  // E_NOTIMPL
    STDMETHODIMP Disconnect(IPin* ppin) override;
    STDMETHODIMP SetDefaultSyncSource() override;  // S_OK, no clock

    // IMediaEventSink
    STDMETHODIMP Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

    std::vector<GraphEvent> Events() const;
    int EventCount(LONG code) const;
    void ClearEvents();

private:
    FakeGraph();
    ~FakeGraph() override;

    mutable std::mutex mutex_;
    std::vector<std::pair<IBaseFilter*, std::basic_string<WCHAR>>> filters_;  // referenced
    std::vector<GraphEvent> events_;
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

    IMemAllocator* Allocator() const { return m_pAllocator; }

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
