// CBaseInputPin and CRenderedInputPin: the receiving end of a stream.
#include <cstddef>
#include <cstring>

#include "platform/baseclasses.h"

// Receives media samples from an upstream pin, checks that the stream may run, and records each
// sample's properties for derived classes to use. The allocator arrives through GetAllocator or
// NotifyAllocator during connection and is decommitted when streaming stops or the connection
// breaks. Every sample passes CheckStreaming first, then has its properties gathered and any type
// change checked; a refused type sets a runtime error that blocks later samples until a flush ends
// or the pin goes inactive. The rendered variant adds end-of-stream tracking and reports
// completion once per run, whether the end arrives while paused or running.
CBaseInputPin::CBaseInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                             LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT),
      m_bReadOnly(FALSE),
      m_bFlushing(false),
      m_SampleProps() {}

CBaseInputPin::~CBaseInputPin() {
    // The last sample may have left behind a type copy that this pin owns, and no further Receive
    // will come to free it.
    ReleaseSampleType();
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (IsEqualIID(riid, IID_IMemInputPin)) {
        return GetInterface(static_cast<IMemInputPin*>(this), ppv);
    }
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
    CheckPointer(ppAllocator, E_POINTER);
    CAutoLock lock(m_pLock);
    // Created on first request and then kept, so later calls hand out the same allocator until
    // NotifyAllocator replaces it or BreakConnect drops it.
    if (m_pAllocator == nullptr) {
        HRESULT hr = CreateMemoryAllocator(m_pAllocator.Out());
        if (FAILED(hr)) {
            *ppAllocator = nullptr;
            return hr;
        }
    }
    m_pAllocator.CopyTo(ppAllocator);
    return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
    CheckPointer(pAllocator, E_POINTER);
    CAutoLock lock(m_pLock);
    // The upstream pin has the last word: this replaces any allocator made by GetAllocator, and it
    // is the one that Inactive and BreakConnect later decommit.
    m_pAllocator = Platform::ComPtr<IMemAllocator>::Share(pAllocator);
    m_bReadOnly = static_cast<BYTE>(bReadOnly ? TRUE : FALSE);
    return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* /*pProps*/) {
    return E_NOTIMPL;
}

// Tests run in a fixed order, so a stopped pin that is also flushing reports VFW_E_WRONG_STATE,
// not S_FALSE. Flushing gives S_FALSE, which is a success code: callers must compare with S_OK,
// since SUCCEEDED would let samples through during a flush.
HRESULT CBaseInputPin::CheckStreaming() {
    if (!IsConnected()) {
        return VFW_E_NOT_CONNECTED;
    }
    if (IsStopped()) {
        return VFW_E_WRONG_STATE;
    }
    if (m_bFlushing) {
        return S_FALSE;
    }
    if (m_bRunTimeError) {
        return VFW_E_RUNTIME_ERROR;
    }
    return S_OK;
}

// Frees the type only when the pin made the copy; a type obtained through IMediaSample2 belongs to
// the sample and is merely forgotten. The pointer is cleared in both cases so that no stale type
// outlives its sample.
void CBaseInputPin::ReleaseSampleType() {
    if (m_bOwnsSampleType) {
        DeleteMediaType(m_SampleProps.pMediaType);
        m_bOwnsSampleType = false;
    }
    m_SampleProps.pMediaType = nullptr;
}

STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample) {
    CheckPointer(pSample, E_POINTER);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) {
        return hr;
    }
    // This has to happen before m_SampleProps is refilled, because overwriting pMediaType would
    // lose the only pointer to an owned copy.
    ReleaseSampleType();

    const auto sample2 = Platform::ComPtr<IMediaSample>::Share(pSample).As<IMediaSample2>(IID_IMediaSample2);
    if (sample2 != nullptr) {
        // The type, if any, belongs to the sample, which the caller holds.
        hr = sample2->GetProperties(sizeof(m_SampleProps), reinterpret_cast<BYTE*>(&m_SampleProps));
        if (FAILED(hr)) {
            return hr;
        }
    } else {
        // Without IMediaSample2 the same structure is built by hand from the older per-property
        // calls, so code reading m_SampleProps need not know which kind of sample came.
        m_SampleProps.cbData = sizeof(m_SampleProps);
        m_SampleProps.dwTypeSpecificFlags = 0;
        m_SampleProps.dwStreamId = AM_STREAM_MEDIA;
        m_SampleProps.dwSampleFlags = 0;
        if (pSample->IsDiscontinuity() == S_OK) {
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
        }
        if (pSample->IsPreroll() == S_OK) {
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_PREROLL;
        }
        if (pSample->IsSyncPoint() == S_OK) {
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
        }
        if (SUCCEEDED(pSample->GetTime(&m_SampleProps.tStart, &m_SampleProps.tStop))) {
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
        }
        // This copy is the pin's: freed with the next sample or the pin.
        if (pSample->GetMediaType(&m_SampleProps.pMediaType) == S_OK) {
            m_bOwnsSampleType = m_SampleProps.pMediaType != nullptr;
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
        } else {
            m_SampleProps.pMediaType = nullptr;
        }
        // Cleared first because the result of GetPointer is not checked, and the previous sample's
        // buffer address must not remain here.
        m_SampleProps.pbBuffer = nullptr;
        pSample->GetPointer(&m_SampleProps.pbBuffer);
        m_SampleProps.lActual = pSample->GetActualDataLength();
        m_SampleProps.cbBuffer = pSample->GetSize();
    }

    if (!(m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED)) {
        return S_OK;
    }
    // The upstream pin should have asked QueryAccept first; a type refused
    // now (or a changed flag without a type) stops the stream.
    if (m_SampleProps.pMediaType != nullptr) {
        // The constructor writes hr only on failure, so this test relies on hr still holding a
        // success code from the steps above. The copy is just for the check and is freed at the
        // end of the block.
        CMediaType changed(*m_SampleProps.pMediaType, &hr);
        if (SUCCEEDED(hr) && CheckMediaType(&changed) == S_OK) {
            return S_OK;
        }
    }
    // Set before EndOfStream on purpose of order: CRenderedInputPin::EndOfStream calls
    // CheckStreaming, sees the error and returns early, so the abort is not accompanied by
    // EC_COMPLETE. Later samples are refused with VFW_E_RUNTIME_ERROR.
    m_bRunTimeError = true;
    EndOfStream();
    m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
    return VFW_E_INVALIDMEDIATYPE;
}

// Stops at the first sample that does not return S_OK and counts just those before it. With three
// samples where the second gives S_FALSE, the count is 1 and the result S_FALSE; with nSamples 0
// the result is S_OK and the count 0.
STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) {
    CheckPointer(pSamples, E_POINTER);
    CheckPointer(nSamplesProcessed, E_POINTER);
    HRESULT hr = S_OK;
    *nSamplesProcessed = 0;
    while (*nSamplesProcessed < nSamples) {
        hr = Receive(pSamples[*nSamplesProcessed]);
        if (hr != S_OK) {
            break;
        }
        ++*nSamplesProcessed;
    }
    return hr;
}

STDMETHODIMP CBaseInputPin::ReceiveCanBlock() {
    // A renderer's Receive may block; a pass-through blocks if any of its
    // outputs delivers to a pin whose Receive may.
    int outputs = 0;
    const int count = m_pFilter->GetPinCount();
    for (int i = 0; i < count; ++i) {
        CBasePin* pin = m_pFilter->GetPin(i);
        PIN_DIRECTION dir = PINDIR_INPUT;
        if (pin == nullptr || FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) {
            continue;
        }
        ++outputs;
        Platform::ComPtr<IPin> connected;
        if (pin->ConnectedTo(connected.Out()) != S_OK || connected == nullptr) {
            continue;
        }
        const auto input = connected.As<IMemInputPin>(IID_IMemInputPin);
        // Anything but a clear S_FALSE counts as possible blocking, including a peer without
        // IMemInputPin.
        if (input == nullptr || input->ReceiveCanBlock() != S_FALSE) {
            return S_OK;
        }
    }
    // No output pins means a renderer, hence S_OK. Outputs that are all unconnected or
    // non-blocking give S_FALSE.
    return outputs == 0 ? S_OK : S_FALSE;
}

// Makes CheckStreaming answer S_FALSE until EndFlush. Nothing is forwarded downstream here.
STDMETHODIMP CBaseInputPin::BeginFlush() {
    CAutoLock lock(m_pLock);
    m_bFlushing = true;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
    CAutoLock lock(m_pLock);
    m_bFlushing = false;
    // A flush also ends the refusal caused by a rejected type, so streaming can resume without a
    // stop.
    m_bRunTimeError = false;
    return S_OK;
}

HRESULT CBaseInputPin::BreakConnect() {
    if (m_pAllocator != nullptr) {
        // Decommit comes before the reference is dropped, while the pointer is still usable.
        m_pAllocator->Decommit();
        m_pAllocator.Reset();
    }
    return S_OK;
}

HRESULT CBaseInputPin::Inactive() {
    // Cleared ahead of the allocator test, so the error goes away even on a pin that has no
    // allocator.
    m_bRunTimeError = false;
    if (m_pAllocator == nullptr) {
        return VFW_E_NO_ALLOCATOR;
    }
    m_bFlushing = false;
    return m_pAllocator->Decommit();
}

// ---- CRenderedInputPin ------------------------------------------------------------------------

CRenderedInputPin::CRenderedInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                                     LPCWSTR pName)
    : CBaseInputPin(pObjectName, pFilter, pLock, phr, pName),
      m_bAtEndOfStream(false),
      m_bCompleteNotified(false) {}

// While paused, the end of stream is just remembered and Run reports it later; when running, it is
// reported at once. If CheckStreaming objects, nothing is recorded.
STDMETHODIMP CRenderedInputPin::EndOfStream() {
    HRESULT hr = CheckStreaming();
    if (hr == S_OK) {
        m_bAtEndOfStream = true;
        FILTER_STATE state = State_Stopped;
        if (SUCCEEDED(m_pFilter->GetState(0, &state)) && state == State_Running) {
            DoCompleteHandling();
        }
    }
    return hr;
}

// Data after a flush is a new stretch of stream, so both flags restart and a further end of stream
// can be reported again.
STDMETHODIMP CRenderedInputPin::EndFlush() {
    CAutoLock lock(m_pLock);
    m_bAtEndOfStream = false;
    m_bCompleteNotified = false;
    return CBaseInputPin::EndFlush();
}

HRESULT CRenderedInputPin::Active() {
    m_bAtEndOfStream = false;
    m_bCompleteNotified = false;
    return CBaseInputPin::Active();
}

HRESULT CRenderedInputPin::Run(REFERENCE_TIME /*tStart*/) {
    // Each Run may report completion anew: after pause and run at the end of the stream,
    // EC_COMPLETE is sent again without another EndOfStream call.
    m_bCompleteNotified = false;
    if (m_bAtEndOfStream) {
        DoCompleteHandling();
    }
    return S_OK;
}

// An end of stream that came while Run was under way may have seen the
// filter still paused, after this pin's Run had found no end of stream yet.
HRESULT CRenderedInputPin::Running() {
    if (m_bAtEndOfStream) {
        DoCompleteHandling();
    }
    return S_OK;
}

void CRenderedInputPin::DoCompleteHandling() {
    // The streaming thread and a state change may both get here: one report.
    if (!m_bCompleteNotified.exchange(true)) {
        // The exchange returned the old value, so just the caller that turned false into true
        // arrives here.
        m_pFilter->NotifyEvent(EC_COMPLETE, S_OK,
                               reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(m_pFilter)));
    }
}
