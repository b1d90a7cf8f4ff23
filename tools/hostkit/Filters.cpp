// The filters around the recorder: the capture side, the multiplexer
// stand-in and the graph that orders their state changes.
#include <algorithm>
#include <cstring>
#include <string>

#include "HostKit.h"

namespace HostKit {

namespace {

// Gives "Output 1" or, with twoDigits, "Input 01"; from 10 on both forms agree. Widening character
// by character is enough because stem and digits are ASCII.
std::u16string PinName(const char* stem, int number, bool twoDigits) {
    std::string text = stem;
    if (twoDigits && number < 10) {
        text += '0';
    }
    text += std::to_string(number);
    return std::u16string(text.begin(), text.end());
}

// Null and empty text both give an empty string, which lets FindFilterByName compare unnamed
// filters like any others.
std::basic_string<WCHAR> WideOrEmpty(LPCWSTR text) {
    std::basic_string<WCHAR> out;
    for (; text != nullptr && *text != 0; ++text) {
        out.push_back(*text);
    }
    return out;
}

// For log lines only: each character outside ASCII becomes '?', so different names can give the
// same text.
std::string Narrow(const std::basic_string<WCHAR>& text) {
    std::string out;
    for (WCHAR c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// Pin names are copied by the base class; a local buffer in the platform's
// character type carries them there.
std::vector<WCHAR> NameBuffer(const std::u16string& name) {
    std::vector<WCHAR> buffer(name.begin(), name.end());
    buffer.push_back(0);
    return buffer;
}

// One output pin of the capture side, offering one media type.
class UpstreamPin final : public CBaseOutputPin {
public:
    UpstreamPin(CBaseFilter* filter, CCritSec* lock, const CMediaType& type, LPCWSTR name)
        : CBaseOutputPin(nullptr, filter, lock, nullptr, name), type_(type) {}

    // Compares the three type ids but not the format block, so a type with another picture size or
    // sample rate still passes.
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        return pmt->majortype == type_.majortype && pmt->subtype == type_.subtype &&
                       pmt->formattype == type_.formattype
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Position 0 is the single type on offer; ending the enumeration with VFW_S_NO_MORE_ITEMS, a
    // success code, tells the caller to stop without an error.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override {
        if (iPosition < 0) {
            return E_INVALIDARG;
        }
        if (iPosition > 0) {
            return VFW_S_NO_MORE_ITEMS;
        }
        return pMediaType->Set(type_);
    }
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override {
        // Nothing flows on these connections: the smallest pool will do.
        ALLOCATOR_PROPERTIES request = *pRequest;
        // Each value is only raised, never lowered, so a peer that asks for more keeps its
        // request.
        request.cBuffers = std::max<LONG>(request.cBuffers, 1);
        request.cbBuffer = std::max<LONG>(request.cbBuffer, 4096);
        request.cbAlign = std::max<LONG>(request.cbAlign, 1);
        ALLOCATOR_PROPERTIES actual{};
        return pAlloc->SetProperties(&request, &actual);
    }

private:
    CMediaType type_;
};

}  // namespace

// ---- UpstreamSource -----------------------------------------------------------------------------

UpstreamSource::UpstreamSource(const std::vector<CMediaType>& types)
    : CBaseFilter(nullptr, nullptr, &lock_, kClassId) {
    // Pins are named from 1 while GetPin and Output count from 0: Output(0) is the pin "Output 1".
    int number = 1;
    for (const CMediaType& type : types) {
        const std::vector<WCHAR> name = NameBuffer(PinName("Output ", number++, false));
        pins_.push_back(std::make_unique<UpstreamPin>(this, &lock_, type, name.data()));
    }
}

// Each Disconnect drops only its own end of a connection, so both pins are told. Otherwise the
// peer would keep pointing at a pin that is about to be destroyed.
UpstreamSource::~UpstreamSource() {
    for (auto& pin : pins_) {
        IPin* peer = pin->GetConnected();
        if (peer != nullptr) {
            peer->Disconnect();
            pin->Disconnect();
        }
    }
}

UpstreamSource* UpstreamSource::Create(const std::vector<CMediaType>& types) {
    auto* source = new UpstreamSource(types);
    // A new object starts with a count of zero. This takes the first reference for the caller, who
    // gives it back with Release.
    source->NonDelegatingAddRef();
    return source;
}

int UpstreamSource::GetPinCount() {
    return static_cast<int>(pins_.size());
}

CBasePin* UpstreamSource::GetPin(int n) {
    return n >= 0 && n < GetPinCount() ? pins_[static_cast<size_t>(n)].get() : nullptr;
}

// The same pins as GetPin, typed as outputs for ConnectUpstream; out of range gives null.
CBaseOutputPin* UpstreamSource::Output(int n) {
    return n >= 0 && n < GetPinCount() ? pins_[static_cast<size_t>(n)].get() : nullptr;
}

// ---- Multiplexer ------------------------------------------------------------------------------------

class Multiplexer::OutPin final : public CBaseOutputPin {
public:
    OutPin(Multiplexer* mux, CCritSec* lock)
        : CBaseOutputPin(nullptr, mux, lock, nullptr, OLESTR("AVI Out")), mux_(mux) {}

    // Checks the major type only, so any stream subtype is accepted from the peer.
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        return pmt->majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override {
        if (iPosition < 0) {
            return E_INVALIDARG;
        }
        if (iPosition > 0) {
            return VFW_S_NO_MORE_ITEMS;
        }
        return pMediaType->Set(AviStreamMediaType());
    }
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override {
        // Read once, so that the request and the check below use the same value even if
        // SetBufferSize runs in between.
        const LONG wanted = mux_->bufferSize_.load();
        ALLOCATOR_PROPERTIES request = *pRequest;
        // The larger of the peer's wish and the option wins: 3 asked and a bufferCount of 8 make
        // 8. A bufferCount of 0 still leads to one buffer.
        request.cBuffers = std::max<LONG>(request.cBuffers, std::max<LONG>(1, mux_->options_.bufferCount));
        request.cbBuffer = std::max<LONG>(request.cbBuffer, wanted);
        request.cbAlign = std::max<LONG>(request.cbAlign, 1);
        ALLOCATOR_PROPERTIES actual{};
        HRESULT hr = pAlloc->SetProperties(&request, &actual);
        if (FAILED(hr)) {
            return hr;
        }
        // An allocator may succeed and still grant less than asked. Refusing here makes the
        // connection fail, rather than GetBuffer later with an overflow.
        return actual.cbBuffer < wanted ? E_FAIL : S_OK;
    }
    // Borrowed pointer: the caller gets no reference of its own.
    IMemInputPin* Downstream() const { return m_pInputPin.Get(); }

private:
    Multiplexer* mux_;
};

// An input of the multiplexer: takes any type; nothing is delivered to it.
class Multiplexer::InPin final : public CBaseInputPin {
public:
    InPin(Multiplexer* mux, CCritSec* lock, LPCWSTR name)
        : CBaseInputPin(nullptr, mux, lock, nullptr, name) {}
    HRESULT CheckMediaType(const CMediaType* /*pmt*/) override { return S_OK; }
};

// The input types decide only how many inputs there are; the pins themselves take any type.
Multiplexer::Multiplexer(const std::vector<CMediaType>& inputTypes, const MuxOptions& options)
    : CBaseFilter(nullptr, nullptr, &lock_, kClassId), options_(options) {
    output_ = std::make_unique<OutPin>(this, &lock_);
    // Runs one past the last type, which leaves a spare input: two types give "Input 01" to "Input
    // 03".
    for (size_t i = 0; i <= inputTypes.size(); ++i) {
        const std::vector<WCHAR> name = NameBuffer(PinName("Input ", static_cast<int>(i) + 1, true));
        inputs_.push_back(std::make_unique<InPin>(this, &lock_, name.data()));
    }
}

// Connections are cut while the pins still exist, as the peers must not be left pointing at them.
Multiplexer::~Multiplexer() {
    DisconnectAll();
}

Multiplexer* Multiplexer::Create(const std::vector<CMediaType>& inputTypes, const MuxOptions& options) {
    auto* mux = new Multiplexer(inputTypes, options);
    mux->NonDelegatingAddRef();
    return mux;
}

// Adds the two interfaces a recorder can ask the multiplexer for; the rest is answered by the base
// filter.
STDMETHODIMP Multiplexer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IConfigAviMux) {
        return GetInterface(static_cast<IConfigAviMux*>(this), ppv);
    }
    if (riid == IID_IMediaSeeking) {
        return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    }
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int Multiplexer::GetPinCount() {
    return 1 + static_cast<int>(inputs_.size());
}

// Pin 0 is the output, so pin n is input n - 1. Input(n) counts the inputs alone, from 0.
CBasePin* Multiplexer::GetPin(int n) {
    if (n == 0) {
        return output_.get();
    }
    return n > 0 && n < GetPinCount() ? inputs_[static_cast<size_t>(n - 1)].get() : nullptr;
}

CBaseOutputPin* Multiplexer::Output() {
    return output_.get();
}

CBasePin* Multiplexer::Input(int n) {
    return n >= 0 && n < InputCount() ? inputs_[static_cast<size_t>(n)].get() : nullptr;
}

int Multiplexer::InputCount() const {
    return static_cast<int>(inputs_.size());
}

// Joins output i to input i with the first type the output offers. The bound keeps the last input
// free, and outputs beyond it stay unconnected. On failure the connections made so far remain;
// DisconnectAll removes them.
HRESULT Multiplexer::ConnectUpstream(UpstreamSource* upstream) {
    CheckPointer(upstream, E_POINTER);
    for (int i = 0; i < upstream->GetPinCount() && i + 1 < InputCount(); ++i) {
        CBaseOutputPin* pin = upstream->Output(i);
        AM_MEDIA_TYPE* type = nullptr;
        ComPtr<IEnumMediaTypes> types;
        HRESULT hr = pin->EnumMediaTypes(types.Out());
        if (FAILED(hr)) {
            return hr;
        }
        ULONG fetched = 0;
        hr = types->Next(1, &type, &fetched);
        types.Reset();
        // Next reports an empty enumeration with S_FALSE, which FAILED would let through, so
        // anything but S_OK counts.
        if (hr != S_OK || type == nullptr) {
            return VFW_E_NO_TYPES;
        }
        hr = pin->Connect(inputs_[static_cast<size_t>(i)].get(), type);
        // The type belongs to the caller of Next. Freeing it before the result is checked covers
        // both outcomes.
        DeleteMediaType(type);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

// Negotiates the pool in the output's DecideBufferSize, so SetBufferSize has to be called first
// for its value to count.
HRESULT Multiplexer::ConnectDownstream(IPin* recorderInput) {
    CheckPointer(recorderInput, E_POINTER);
    const CMediaType type = AviStreamMediaType();
    return output_->Connect(recorderInput, &type);
}

// Harmless on pins without a connection, so it may run more than once; the destructor calls it
// again. Results of the individual calls are ignored.
void Multiplexer::DisconnectAll() {
    auto cut = [](CBasePin* pin) {
        IPin* peer = pin->GetConnected();
        if (peer != nullptr) {
            peer->Disconnect();
            pin->Disconnect();
        }
    };
    if (output_) {
        cut(output_.get());
    }
    for (auto& input : inputs_) {
        cut(input.get());
    }
}

// Takes any index without a range check. Calls are recorded in order, so a test can see what the
// recorder asked for, not just the last value.
STDMETHODIMP Multiplexer::SetMasterStream(LONG iStream) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    calls_.masterStream.push_back(iStream);
    master_ = iStream;
    return S_OK;
}

STDMETHODIMP Multiplexer::GetMasterStream(LONG* pStream) {
    CheckPointer(pStream, E_POINTER);
    std::lock_guard<std::mutex> lock(stateMutex_);
    *pStream = master_;
    return S_OK;
}

STDMETHODIMP Multiplexer::SetOutputCompatibilityIndex(BOOL fOldIndex) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    oldIndex_ = fOldIndex;
    return S_OK;
}

STDMETHODIMP Multiplexer::GetOutputCompatibilityIndex(BOOL* pfOldIndex) {
    CheckPointer(pfOldIndex, E_POINTER);
    std::lock_guard<std::mutex> lock(stateMutex_);
    *pfOldIndex = oldIndex_;
    return S_OK;
}

namespace {
// Position, stop and duration can be read, but there is no seeking in any direction, in line with
// SetPositions.
constexpr DWORD kSeekingCapabilities =
    AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
}

STDMETHODIMP Multiplexer::GetCapabilities(DWORD* pCapabilities) {
    CheckPointer(pCapabilities, E_POINTER);
    *pCapabilities = kSeekingCapabilities;
    return S_OK;
}

// Reduces the caller's flags to those supported. All of them gives S_OK, some S_FALSE, none
// E_FAIL; asking for 0 matches trivially and gives S_OK.
STDMETHODIMP Multiplexer::CheckCapabilities(DWORD* pCapabilities) {
    CheckPointer(pCapabilities, E_POINTER);
    const DWORD asked = *pCapabilities;
    *pCapabilities &= kSeekingCapabilities;
    if (*pCapabilities == asked) {
        return S_OK;
    }
    return *pCapabilities == 0 ? E_FAIL : S_FALSE;
}

STDMETHODIMP Multiplexer::IsFormatSupported(const GUID* pFormat) {
    CheckPointer(pFormat, E_POINTER);
    return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

STDMETHODIMP Multiplexer::QueryPreferredFormat(GUID* pFormat) {
    CheckPointer(pFormat, E_POINTER);
    *pFormat = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
}

STDMETHODIMP Multiplexer::GetTimeFormat(GUID* pFormat) {
    CheckPointer(pFormat, E_POINTER);
    std::lock_guard<std::mutex> lock(stateMutex_);
    *pFormat = mediaTime_ ? TIME_FORMAT_MEDIA_TIME : TIME_FORMAT_NONE;
    return S_OK;
}

STDMETHODIMP Multiplexer::IsUsingTimeFormat(const GUID* pFormat) {
    CheckPointer(pFormat, E_POINTER);
    std::lock_guard<std::mutex> lock(stateMutex_);
    return *pFormat == (mediaTime_ ? TIME_FORMAT_MEDIA_TIME : TIME_FORMAT_NONE) ? S_OK : S_FALSE;
}

// Recorded before the check, so the log also holds refused formats. A refused format leaves the
// current one in place.
STDMETHODIMP Multiplexer::SetTimeFormat(const GUID* pFormat) {
    CheckPointer(pFormat, E_POINTER);
    std::lock_guard<std::mutex> lock(stateMutex_);
    calls_.timeFormats.push_back(*pFormat);
    if (*pFormat == TIME_FORMAT_MEDIA_TIME) {
        mediaTime_ = true;
        return S_OK;
    }
    if (*pFormat == TIME_FORMAT_NONE) {
        mediaTime_ = false;
        return S_OK;
    }
    return E_INVALIDARG;
}

// Times have a meaning only in media time; after a switch to TIME_FORMAT_NONE the position methods
// fail with E_UNEXPECTED.
STDMETHODIMP Multiplexer::GetDuration(LONGLONG* pDuration) {
    CheckPointer(pDuration, E_POINTER);
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!mediaTime_) {
        return E_UNEXPECTED;
    }
    *pDuration = duration_;
    return S_OK;
}

STDMETHODIMP Multiplexer::GetStopPosition(LONGLONG* pStop) {
    CheckPointer(pStop, E_POINTER);
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!mediaTime_) {
        return E_UNEXPECTED;
    }
    *pStop = stop_;
    return S_OK;
}

STDMETHODIMP Multiplexer::GetCurrentPosition(LONGLONG* pCurrent) {
    CheckPointer(pCurrent, E_POINTER);
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Counted ahead of the format check, so failed queries are in the number too.
    ++calls_.positionQueries;
    if (!mediaTime_) {
        return E_UNEXPECTED;
    }
    *pCurrent = current_;
    return S_OK;
}

// A null format stands for the current one. Media time is the only convertible format, so success
// is a plain copy; with TIME_FORMAT_NONE current, two null formats give E_INVALIDARG.
STDMETHODIMP Multiplexer::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                            const GUID* pSourceFormat) {
    CheckPointer(pTarget, E_POINTER);
    std::lock_guard<std::mutex> lock(stateMutex_);
    const GUID current = mediaTime_ ? TIME_FORMAT_MEDIA_TIME : TIME_FORMAT_NONE;
    const GUID target = pTargetFormat != nullptr ? *pTargetFormat : current;
    const GUID source = pSourceFormat != nullptr ? *pSourceFormat : current;
    if (target != TIME_FORMAT_MEDIA_TIME || source != TIME_FORMAT_MEDIA_TIME) {
        return E_INVALIDARG;
    }
    *pTarget = Source;
    return S_OK;
}

STDMETHODIMP Multiplexer::SetPositions(LONGLONG* /*pCurrent*/, DWORD /*dwCurrentFlags*/, LONGLONG* /*pStop*/,
                                       DWORD /*dwStopFlags*/) {
    // A multiplexer writes what arrives; it cannot be positioned.
    return E_NOTIMPL;
}

// Either pointer may be null when the caller wants one value. Both are read under one lock, so
// they come from the same SetPosition call, and count as one query.
STDMETHODIMP Multiplexer::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ++calls_.positionQueries;
    if (!mediaTime_) {
        return E_UNEXPECTED;
    }
    if (pCurrent != nullptr) {
        *pCurrent = current_;
    }
    if (pStop != nullptr) {
        *pStop = stop_;
    }
    return S_OK;
}

// The range runs from 0 to the current position, not to the stop or the duration.
STDMETHODIMP Multiplexer::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!mediaTime_) {
        return E_UNEXPECTED;
    }
    if (pEarliest != nullptr) {
        *pEarliest = 0;
    }
    if (pLatest != nullptr) {
        *pLatest = current_;
    }
    return S_OK;
}

// Normal speed is the only rate; anything else is refused and rate_ stays as it was.
STDMETHODIMP Multiplexer::SetRate(double dRate) {
    if (dRate != 1.0) {
        return E_NOTIMPL;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    rate_ = dRate;
    return S_OK;
}

STDMETHODIMP Multiplexer::GetRate(double* pdRate) {
    CheckPointer(pdRate, E_POINTER);
    std::lock_guard<std::mutex> lock(stateMutex_);
    *pdRate = rate_;
    return S_OK;
}

STDMETHODIMP Multiplexer::GetPreroll(LONGLONG* pllPreroll) {
    CheckPointer(pllPreroll, E_POINTER);
    *pllPreroll = 0;
    return S_OK;
}

// A copy made under the lock, so the caller can examine it while other threads keep calling.
MuxCalls Multiplexer::Calls() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return calls_;
}

// Needs no stateMutex_, as bufferSize_ is atomic. A new value matters at the next
// DecideBufferSize; buffers already agreed on keep their size.
void Multiplexer::SetBufferSize(LONG bytes) {
    bufferSize_ = std::max<LONG>(1, bytes);
}

// Sets what the recorder will read from the position methods. Independent of the times stamped on
// samples, which Deliver gets as arguments.
void Multiplexer::SetPosition(REFERENCE_TIME start, REFERENCE_TIME stop) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    current_ = start;
    stop_ = stop;
}

void Multiplexer::SetDuration(REFERENCE_TIME duration) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    duration_ = duration;
}

// First half of a delivery: hands out an empty buffer to be filled in place and passed to Deliver.
// Sample is set only on success, and data is null when there is no connection or no fitting
// buffer.
HRESULT Multiplexer::GetBuffer(size_t size, ComPtr<IMediaSample>* sample, BYTE** data) {
    if (sample == nullptr || data == nullptr) {
        return E_POINTER;
    }
    *data = nullptr;
    if (!output_->IsConnected()) {
        return VFW_E_NOT_CONNECTED;
    }
    IMediaSample* buffer = nullptr;
    // With no flags given this can wait until the downstream side returns a buffer to the pool.
    HRESULT hr = output_->GetDeliveryBuffer(&buffer, nullptr, nullptr, 0);
    if (FAILED(hr)) {
        return hr;
    }
    // Owned from here, so that the early returns below give the buffer back to the pool.
    ComPtr<IMediaSample> held(buffer);
    if (size > static_cast<size_t>(buffer->GetSize())) {
        return VFW_E_BUFFER_OVERFLOW;
    }
    hr = buffer->GetPointer(data);
    if (FAILED(hr)) {
        return hr;
    }
    // Sets the used length, as the buffer is usually larger and may still carry the length of its
    // previous use.
    buffer->SetActualDataLength(static_cast<LONG>(size));
    *sample = std::move(held);
    return S_OK;
}

// Second half of a delivery. Pool buffers are reused, so time, sync point and discontinuity are
// set on each pass; without the null SetTime an untimed sample could carry an old time.
// stateMutex_ is not held, so the receiver may ask for the position from within this call.
HRESULT Multiplexer::Deliver(IMediaSample* sample, bool hasTime, REFERENCE_TIME start, REFERENCE_TIME stop,
                             bool syncPoint) {
    CheckPointer(sample, E_POINTER);
    if (hasTime) {
        sample->SetTime(&start, &stop);
    } else {
        sample->SetTime(nullptr, nullptr);
    }
    sample->SetSyncPoint(syncPoint ? TRUE : FALSE);
    sample->SetDiscontinuity(FALSE);
    return output_->Deliver(sample);
}

HRESULT Multiplexer::DeliverBuffer(const BYTE* data, size_t size, bool hasTime, REFERENCE_TIME start,
                                   REFERENCE_TIME stop, bool syncPoint) {
    ComPtr<IMediaSample> sample;
    BYTE* buffer = nullptr;
    const HRESULT hr = GetBuffer(size, &sample, &buffer);
    if (FAILED(hr)) {
        return hr;
    }
    // Lets an empty delivery pass a null data pointer, which memcpy must not be given.
    if (size != 0) {
        std::memcpy(buffer, data, size);
    }
    return Deliver(sample.Get(), hasTime, start, stop, syncPoint);
}

HRESULT Multiplexer::DeliverEndOfStream() {
    return output_->DeliverEndOfStream();
}

// ---- Graph ---------------------------------------------------------------------------------------

Graph::Graph() : CUnknown(nullptr, nullptr) {}

// Filters keep a pointer to their graph without counting it, so they have to leave before it goes
// away.
Graph::~Graph() {
    RemoveAll();
}

Graph* Graph::Create() {
    auto* graph = new Graph();
    graph->NonDelegatingAddRef();
    return graph;
}

STDMETHODIMP Graph::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IFilterGraph) {
        return GetInterface(static_cast<IFilterGraph*>(this), ppv);
    }
    if (riid == IID_IMediaEventSink) {
        return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// The filter joins first, so one that refuses never enters the list. That call runs outside
// mutex_, as filter code may call back into the graph. List order is the order of all later state
// changes.
STDMETHODIMP Graph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName) {
    CheckPointer(pFilter, E_POINTER);
    HRESULT hr = pFilter->JoinFilterGraph(this, pName);
    if (FAILED(hr)) {
        return hr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    filters_.emplace_back(ComPtr<IBaseFilter>::Share(pFilter), WideOrEmpty(pName));
    return S_OK;
}

STDMETHODIMP Graph::RemoveFilter(IBaseFilter* pFilter) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto it = filters_.begin(); it != filters_.end(); ++it) {
        if (it->first.Get() == pFilter) {
            // Keeps the filter alive after its entry is erased, until it has been told to leave.
            // The lock is released before that call for the same reason as in AddFilter.
            const ComPtr<IBaseFilter> removed = std::move(it->first);
            filters_.erase(it);
            lock.unlock();
            removed->JoinFilterGraph(nullptr, nullptr);
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP Graph::EnumFilters(IEnumFilters** /*ppEnum*/) {
    return E_NOTIMPL;
}

// Returns the first match in the order of adding when names repeat. The caller receives its own
// reference; on failure the result is null.
STDMETHODIMP Graph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) {
    CheckPointer(ppFilter, E_POINTER);
    *ppFilter = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [filter, name] : filters_) {
        if (name == WideOrEmpty(pName)) {
            filter.CopyTo(ppFilter);
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP Graph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) {
    CheckPointer(ppinOut, E_POINTER);
    CheckPointer(ppinIn, E_POINTER);
    return ppinOut->Connect(ppinIn, pmt);
}

STDMETHODIMP Graph::Reconnect(IPin* /*ppin*/) {
    return E_NOTIMPL;
}

// Affects the given pin alone; the pin at the other end needs a call of its own.
STDMETHODIMP Graph::Disconnect(IPin* ppin) {
    CheckPointer(ppin, E_POINTER);
    return ppin->Disconnect();
}

// Reports success without choosing a clock, so filters in this graph get none from it.
STDMETHODIMP Graph::SetDefaultSyncSource() {
    return S_OK;
}

// Filters call this from their own threads, hence the lock. Events pile up in order until
// ClearEvents.
STDMETHODIMP Graph::Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({EventCode, EventParam1, EventParam2});
    return S_OK;
}

// Applies one state change to a snapshot of the filters, in the order they were added. The lock is
// not held meanwhile: a filter that sends an event would block on mutex_ in Notify. The log lines,
// such as "Pause Name", are written before the calls, so they show what was requested and not what
// succeeded.
HRESULT Graph::ForEach(const char* what, const std::function<HRESULT(IBaseFilter*)>& change) {
    std::vector<ComPtr<IBaseFilter>> filters;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : filters_) {
            filters.push_back(entry.first);
            stateLog_.push_back(std::string(what) + " " + Narrow(entry.second));
        }
    }
    HRESULT first = S_OK;
    for (const ComPtr<IBaseFilter>& filter : filters) {
        const HRESULT hr = change(filter.Get());
        // A failure does not stop the round; the remaining filters still get the change and the
        // first error is returned. Success codes such as S_FALSE are not passed on.
        if (FAILED(hr) && SUCCEEDED(first)) {
            first = hr;
        }
    }
    return first;
}

HRESULT Graph::Pause() {
    const HRESULT hr = ForEach("Pause", [](IBaseFilter* filter) { return filter->Pause(); });
    // Follows the request, whatever the filters answered; the result tells whether they agreed.
    state_ = State_Paused;
    return hr;
}

// A stopped graph is paused first, so the log shows a full round of "Pause" before the "Run"
// lines. If that round fails, no filter is run. Each filter gets the same start time, as stream
// times count from it.
HRESULT Graph::Run(REFERENCE_TIME start) {
    if (state_ == State_Stopped) {
        const HRESULT hr = Pause();
        if (FAILED(hr)) {
            return hr;
        }
    }
    const HRESULT hr = ForEach("Run", [start](IBaseFilter* filter) { return filter->Run(start); });
    state_ = State_Running;
    return hr;
}

HRESULT Graph::Stop() {
    const HRESULT hr = ForEach("Stop", [](IBaseFilter* filter) { return filter->Stop(); });
    state_ = State_Stopped;
    return hr;
}

std::vector<std::string> Graph::StateLog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stateLog_;
}

std::vector<Graph::Event> Graph::Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

int Graph::EventCount(LONG code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                          [code](const Event& event) { return event.code == code; }));
}

void Graph::ClearEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

// Empties the list under the lock and tells the filters outside it, as in RemoveFilter. The local
// references keep them alive during the calls and are dropped at the end. Pin connections are not
// cut here.
void Graph::RemoveAll() {
    std::vector<ComPtr<IBaseFilter>> filters;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : filters_) {
            filters.push_back(std::move(entry.first));
        }
        filters_.clear();
    }
    for (const ComPtr<IBaseFilter>& filter : filters) {
        filter->JoinFilterGraph(nullptr, nullptr);
    }
}

}  // namespace HostKit
