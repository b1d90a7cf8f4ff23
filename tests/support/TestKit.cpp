/*
 * Supplies the upstream half of a small DirectShow graph for tests: a source filter whose single
 * output pin offers one media type and pushes bytes given by the test into whatever input pin is
 * connected. The pin reads its type and buffer needs from the source, so these must be set before
 * connecting. A test then connects, pauses or runs both filters together, delivers samples from
 * its own thread, and stops. State changes reach the downstream filter before the source. Delivery
 * also works while stopped, because samples can be made outside the pool.
 */
#include "support/TestKit.h"

#include <algorithm>
#include <cstring>

namespace TestKit {

namespace {

// A sample that owns its bytes and deletes itself on the last Release.
class OwnedSample : public CMediaSample {
public:
    OwnedSample(const void* data, size_t size)
        : CMediaSample(nullptr, nullptr, nullptr),
          bytes_(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size) {
        // The base class is built before bytes_ exists, so the pointer can only be set here, once
        // the copy is in place.
        SetPointer(bytes_.data(), static_cast<LONG>(bytes_.size()));
    }

private:
    std::vector<BYTE> bytes_;
};

}  // namespace

CMediaType StreamMediaType() {
    return HostKit::AviStreamMediaType();
}

CMediaType VideoMediaType(LONG width, LONG height) {
    return HostKit::VideoMediaType(width, height, 24, BI_RGB, 400000);
}

CMediaType AudioMediaType(WORD channels, DWORD samplesPerSecond, WORD bitsPerSample) {
    return HostKit::PcmMediaType(channels, samplesPerSecond, bitsPerSample);
}

// The bytes are copied, so data may be freed on return. The caller owns the one reference added
// here.
IMediaSample* CreateSample(const void* data, size_t size) {
    auto* sample = new OwnedSample(data, size);
    sample->AddRef();
    return sample;
}

// ---- TestOutputPin ---------------------------------------------------------------------------

TestOutputPin::TestOutputPin(TestSource* source, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin(nullptr, source, lock, phr, OLESTR("Output")), source_(source) {}

// Only the major type is compared; a different subtype or format block still passes.
HRESULT TestOutputPin::CheckMediaType(const CMediaType* pmt) {
    return IsEqualGUID(*pmt->Type(), *source_->type_.Type()) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT TestOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (iPosition < 0) {
        return E_INVALIDARG;
    }
    if (iPosition > 0) {
        return VFW_S_NO_MORE_ITEMS;
    }
    return pMediaType->Set(source_->type_);
}

// Takes the larger of both sides' wishes: if downstream asks for 1 buffer of 100 bytes and the
// source needs 4 of 1000, the request becomes 4 of 1000.
HRESULT TestOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
    ALLOCATOR_PROPERTIES request = *pRequest;
    request.cBuffers = std::max(request.cBuffers, source_->bufferCount_);
    request.cbBuffer = std::max(request.cbBuffer, source_->bufferSize_);
    if (request.cbAlign <= 0) {
        request.cbAlign = 1;
    }
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(&request, &actual);
    if (FAILED(hr)) {
        return hr;
    }
    // An allocator may succeed yet grant less than requested, so the granted size is checked
    // against the source's own minimum. The granted count is not checked.
    return actual.cbBuffer < source_->bufferSize_ ? E_FAIL : S_OK;
}

// ---- TestSource -----------------------------------------------------------------------------------

TestSource::TestSource(const CMediaType& type, LONG bufferSize, LONG bufferCount)
    : CBaseFilter(nullptr, nullptr, &lock_, kClassId),
      output_(this, &lock_, nullptr),
      type_(type),
      bufferSize_(bufferSize),
      bufferCount_(bufferCount) {}

TestSource::~TestSource() {
    // A source going first leaves no dangling pointer in the downstream pin.
    IPin* downstream = output_.GetConnected();
    if (downstream != nullptr) {
        downstream->Disconnect();
    }
}

TestSource* TestSource::Create(const CMediaType& type, LONG bufferSize, LONG bufferCount) {
    auto* source = new TestSource(type, bufferSize, bufferCount);
    source->NonDelegatingAddRef();
    return source;
}

CBasePin* TestSource::GetPin(int n) {
    return n == 0 ? &output_ : nullptr;
}

// Affects later connections; a pin already connected keeps the type it agreed on.
void TestSource::SetMediaType(const CMediaType& type) {
    CAutoLock lock(&lock_);
    type_ = type;
}

HRESULT TestSource::ConnectTo(IPin* downstream) {
    CMediaType type;
    {
        // Copied under the lock so that a concurrent SetMediaType cannot alter the type while the
        // pins negotiate.
        CAutoLock lock(&lock_);
        type = type_;
    }
    return output_.Connect(downstream, &type);
}

HRESULT TestSource::DisconnectAll() {
    IPin* downstream = output_.GetConnected();
    if (downstream == nullptr) {
        return S_FALSE;
    }
    HRESULT hr = downstream->Disconnect();
    // If the downstream pin refuses, for example because its filter is not stopped, the output pin
    // stays connected too and both ends still agree.
    if (FAILED(hr)) {
        return hr;
    }
    return output_.Disconnect();
}

ComPtr<IBaseFilter> TestSource::Downstream() {
    IPin* downstream = output_.GetConnected();
    if (downstream == nullptr) {
        return ComPtr<IBaseFilter>();
    }
    PIN_INFO info{};
    if (FAILED(downstream->QueryPinInfo(&info))) {
        return ComPtr<IBaseFilter>();
    }
    // QueryPinInfo adds a reference to pFilter, which passes to the ComPtr; no Release is made
    // here.
    return ComPtr<IBaseFilter>(info.pFilter);
}

// The source is paused even if the downstream filter fails, and nothing is rolled back. A
// downstream failure wins over the source's result, but a downstream success code such as S_FALSE
// is dropped.
HRESULT TestSource::PauseGraph() {
    ComPtr<IBaseFilter> downstream = Downstream();
    HRESULT first = downstream ? downstream->Pause() : S_OK;
    HRESULT own = Pause();
    return FAILED(first) ? first : own;
}

HRESULT TestSource::RunGraph(REFERENCE_TIME start) {
    // From stopped, both filters are paused before either one runs; a failed pause ends the call
    // with neither told to run.
    if (m_State == State_Stopped) {
        HRESULT hr = PauseGraph();
        if (FAILED(hr)) {
            return hr;
        }
    }
    ComPtr<IBaseFilter> downstream = Downstream();
    HRESULT first = downstream ? downstream->Run(start) : S_OK;
    HRESULT own = Run(start);
    return FAILED(first) ? first : own;
}

HRESULT TestSource::StopGraph() {
    ComPtr<IBaseFilter> downstream = Downstream();
    HRESULT first = downstream ? downstream->Stop() : S_OK;
    HRESULT own = Stop();
    return FAILED(first) ? first : own;
}

HRESULT TestSource::Deliver(const void* data, size_t size, const SampleOptions& options) {
    if (!output_.IsConnected()) {
        return VFW_E_NOT_CONNECTED;
    }
    // A pooled buffer when there is one that fits; otherwise (stopped, or a
    // buffer larger than the pool's) a loose sample, so that the downstream
    // pin's own checks always answer.
    IMediaSample* pooled = nullptr;
    ComPtr<IMediaSample> sample;
    // AM_GBF_NOWAIT keeps the test's thread from blocking when downstream still holds every pooled
    // buffer; that case also falls through to a loose sample.
    if (SUCCEEDED(output_.GetDeliveryBuffer(&pooled, nullptr, nullptr, AM_GBF_NOWAIT)) && pooled != nullptr) {
        sample = ComPtr<IMediaSample>(pooled);
        // With 1000-byte buffers, a 1500-byte payload gives the pooled buffer back here and takes
        // the loose path below.
        if (size > static_cast<size_t>(sample->GetSize())) {
            sample.Reset();
        }
    }
    if (sample) {
        BYTE* buffer = nullptr;
        sample->GetPointer(&buffer);
        if (size != 0) {
            std::memcpy(buffer, data, size);
        }
        // The buffer may be larger than the payload, so the receiver needs the actual length to
        // know where the data ends.
        sample->SetActualDataLength(static_cast<LONG>(size));
    } else {
        sample = ComPtr<IMediaSample>(CreateSample(data, size));
    }
    if (options.hasTime) {
        REFERENCE_TIME start = options.start;
        REFERENCE_TIME stop = options.stop;
        sample->SetTime(&start, &stop);
    }
    // Both flags are written either way, so they follow the options and not the state the sample
    // came with.
    sample->SetSyncPoint(options.syncPoint ? TRUE : FALSE);
    sample->SetDiscontinuity(options.discontinuity ? TRUE : FALSE);
    if (options.mediaType != nullptr) {
        // The type travels with this sample, announcing a format change in mid-stream. If it
        // cannot be attached, nothing is delivered.
        HRESULT hr = sample->SetMediaType(const_cast<AM_MEDIA_TYPE*>(options.mediaType));
        if (FAILED(hr)) {
            return hr;
        }
    }
    return output_.Deliver(sample.Get());
}

// Sends the caller's sample as it is, with no copy and no change to its time or flags; the caller
// keeps its own reference.
HRESULT TestSource::DeliverSample(IMediaSample* sample) {
    return output_.Deliver(sample);
}

HRESULT TestSource::DeliverEndOfStream() {
    return output_.DeliverEndOfStream();
}

HRESULT TestSource::DeliverBeginFlush() {
    return output_.DeliverBeginFlush();
}

HRESULT TestSource::DeliverEndFlush() {
    return output_.DeliverEndFlush();
}

}  // namespace TestKit
