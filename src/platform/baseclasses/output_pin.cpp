// CBaseOutputPin: allocator negotiation and delivery downstream.
#include "platform/baseclasses.h"

// Connects to an input pin downstream, settles on a shared allocator, and passes samples and
// stream events on. CheckConnect obtains the peer's IMemInputPin, which CompleteConnect then needs
// for the allocator negotiation, so the two must run in that order. Active commits the allocator
// before buffers are requested, and Inactive decommits it. Samples travel through m_pInputPin,
// while end of stream, flushes and new segments go through m_Connected.
CBaseOutputPin::CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                               LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT) {}

CBaseOutputPin::~CBaseOutputPin() {
    // The derived part is already destroyed at this point, so an override of BreakConnect cannot
    // run; the qualified name makes that plain.
    CBaseOutputPin::BreakConnect();
}

HRESULT CBaseOutputPin::CompleteConnect(IPin* /*pReceivePin*/) {
    return DecideAllocator(m_pInputPin.Get(), m_pAllocator.Out());
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr)) {
        return hr;
    }
    void* input = nullptr;
    hr = pPin->QueryInterface(IID_IMemInputPin, &input);
    if (FAILED(hr) || input == nullptr) {
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    // Stored before the media type is agreed. If a later step fails, the connection code calls
    // BreakConnect, which drops it again.
    m_pInputPin = Platform::ComPtr<IMemInputPin>(static_cast<IMemInputPin*>(input));
    return S_OK;
}

// Also called after a failed attempt, when there may be an input pin but no allocator yet, or
// neither.
HRESULT CBaseOutputPin::BreakConnect() {
    if (m_pAllocator != nullptr) {
        m_pAllocator->Decommit();
        m_pAllocator.Reset();
    }
    m_pInputPin.Reset();
    return S_OK;
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
    CheckPointer(pPin, E_POINTER);
    CheckPointer(ppAlloc, E_POINTER);
    *ppAlloc = nullptr;
    ALLOCATOR_PROPERTIES request{};
    // The result is ignored because the call is optional: CBaseInputPin returns E_NOTIMPL and
    // writes nothing. The request then stays all zero, apart from the alignment, which is raised
    // to 1.
    pPin->GetAllocatorRequirements(&request);
    if (request.cbAlign == 0) {
        request.cbAlign = 1;
    }
    // The input pin's own allocator first, then one of ours.
    Platform::ComPtr<IMemAllocator> allocator;
    HRESULT hr = pPin->GetAllocator(allocator.Out());
    if (SUCCEEDED(hr) && allocator != nullptr) {
        hr = DecideBufferSize(allocator.Get(), &request);
        if (SUCCEEDED(hr)) {
            // The peer is told even though the allocator is its own, since NotifyAllocator is what
            // confirms the choice. FALSE says the samples are not read-only.
            hr = pPin->NotifyAllocator(allocator.Get(), FALSE);
            if (SUCCEEDED(hr)) {
                *ppAlloc = allocator.Detach();
                return S_OK;
            }
        }
    }
    // Reached when the peer offered no allocator, or the buffer size or the notification failed
    // for it. The first error is overwritten, so the caller sees the outcome of this second
    // attempt.
    hr = InitAllocator(allocator.Out());
    if (SUCCEEDED(hr) && allocator != nullptr) {
        hr = DecideBufferSize(allocator.Get(), &request);
        if (SUCCEEDED(hr)) {
            hr = pPin->NotifyAllocator(allocator.Get(), FALSE);
            if (SUCCEEDED(hr)) {
                *ppAlloc = allocator.Detach();
                return S_OK;
            }
        }
    }
    return hr;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) {
    return CreateMemoryAllocator(ppAlloc);
}

// Needs a committed allocator: before Active or after Inactive, GetBuffer fails. It may also wait
// for a free buffer, depending on dwFlags.
HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags) {
    if (m_pAllocator == nullptr) {
        return E_NOINTERFACE;
    }
    return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

// Runs the peer's Receive on the calling thread. S_FALSE from it, as during a flush, is a success
// code that still means the sample was not taken.
HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
    if (m_pInputPin == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
    if (m_Connected == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
    if (m_Connected == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
    if (m_Connected == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    if (m_Connected == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    return m_Connected->NewSegment(tStart, tStop, dRate);
}

HRESULT CBaseOutputPin::Active() {
    if (m_pAllocator == nullptr) {
        return VFW_E_NO_ALLOCATOR;
    }
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
    m_bRunTimeError = false;
    if (m_pAllocator == nullptr) {
        return VFW_E_NO_ALLOCATOR;
    }
    // Besides refusing new requests, Decommit wakes a streaming thread waiting in GetBuffer, which
    // could otherwise hold up the stop.
    return m_pAllocator->Decommit();
}

// Stream events flow from output to input, so an output pin is not a valid receiver for this call
// or the two flush calls below.
STDMETHODIMP CBaseOutputPin::EndOfStream() {
    return E_UNEXPECTED;
}

STDMETHODIMP CBaseOutputPin::BeginFlush() {
    return E_UNEXPECTED;
}

STDMETHODIMP CBaseOutputPin::EndFlush() {
    return E_UNEXPECTED;
}
