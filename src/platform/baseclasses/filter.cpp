// CBaseFilter: the filter state machine, pins by position, graph membership.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/baseclasses.h"

namespace {

size_t WideLength(LPCWSTR text) {
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

// Stops at the first difference or at the end of a, then compares the characters reached. For "ab"
// and "abc" that is the terminator against c, so they differ. The comparison is exact, including
// case.
bool WideEqual(LPCWSTR a, LPCWSTR b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Copies at most capacity - 1 characters and terminates.
void CopyWideName(WCHAR* target, size_t capacity, LPCWSTR source) {
    // A null source gives an empty string. The capacity must be at least 1, as the subtraction
    // would wrap at 0. With a capacity of 128, a name of 200 characters is cut to 127.
    size_t length = source == nullptr ? 0 : std::min(WideLength(source), capacity - 1);
    if (length != 0) {
        std::memcpy(target, source, length * sizeof(WCHAR));
    }
    target[length] = 0;
}

}  // namespace

// The lock is borrowed from the caller and must outlive the filter; the destructor frees only the
// name.
CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk),
      m_State(State_Stopped),
      m_clsid(clsid),
      m_pLock(pLock),
      m_pName(nullptr),
      m_pGraph(nullptr),
      m_pSink(nullptr),
      m_PinVersion(1) {}

CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* /*phr*/)
    : CBaseFilter(pName, pUnk, pLock, clsid) {}

CBaseFilter::~CBaseFilter() {
    delete[] m_pName;
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    // These interfaces form one inheritance chain, IPersist to IMediaFilter to IBaseFilter, so the
    // same pointer serves all three.
    if (IsEqualIID(riid, IID_IBaseFilter) || IsEqualIID(riid, IID_IMediaFilter) ||
        IsEqualIID(riid, IID_IPersist)) {
        return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID) {
    CheckPointer(pClsID, E_POINTER);
    *pClsID = m_clsid;
    return S_OK;
}

// Stops as far as possible: a failing pin doesn't keep the others from being deactivated, and the
// state becomes stopped in any case. Stopping a stopped filter doesn't touch the pins.
STDMETHODIMP CBaseFilter::Stop() {
    CAutoLock lock(m_pLock);
    HRESULT hr = S_OK;
    if (m_State != State_Stopped) {
        // Every connected pin is deactivated; the first failure is reported.
        const int count = GetPinCount();
        for (int i = 0; i < count; ++i) {
            CBasePin* pin = GetPin(i);
            if (pin != nullptr && pin->IsConnected()) {
                HRESULT pinResult = pin->Inactive();
                if (FAILED(pinResult) && SUCCEEDED(hr)) {
                    hr = pinResult;
                }
            }
        }
    }
    m_State = State_Stopped;
    return hr;
}

STDMETHODIMP CBaseFilter::Pause() {
    CAutoLock lock(m_pLock);
    // Pins are activated only on the way up from stopped. Coming back from running they are active
    // already, so only the state changes.
    if (m_State == State_Stopped) {
        const int count = GetPinCount();
        for (int i = 0; i < count; ++i) {
            CBasePin* pin = GetPin(i);
            if (pin != nullptr && pin->IsConnected()) {
                HRESULT hr = pin->Active();
                if (FAILED(hr)) {
                    return hr;
                }
            }
        }
    }
    m_State = State_Paused;
    return S_OK;
}

// Starts the filter at the given time, passing through Pause first if it is stopped. Pause takes
// m_pLock again on the same thread, so that lock must be re-entrant. On a filter already running,
// just the start time is replaced.
STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart) {
    CAutoLock lock(m_pLock);
    m_tStart = tStart;
    if (m_State == State_Stopped) {
        HRESULT hr = Pause();
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (m_State == State_Running) {
        return S_OK;
    }
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
        CBasePin* pin = GetPin(i);
        if (pin != nullptr && pin->IsConnected()) {
            HRESULT hr = pin->Run(tStart);
            if (FAILED(hr)) {
                return hr;
            }
        }
    }
    // The state changes between the two passes: Run is called on the pins while the filter is not
    // yet running, and Running only after all of them accepted and the filter reports the new
    // state.
    m_State = State_Running;
    for (int i = 0; i < count; ++i) {
        CBasePin* pin = GetPin(i);
        if (pin != nullptr && pin->IsConnected()) {
            pin->Running();
        }
    }
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetState(DWORD /*dwMSecs*/, FILTER_STATE* State) {
    CheckPointer(State, E_POINTER);
    *State = m_State;
    return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
    CAutoLock lock(m_pLock);
    m_pClock = Platform::ComPtr<IReferenceClock>::Share(pClock);
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
    CheckPointer(pClock, E_POINTER);
    CAutoLock lock(m_pLock);
    m_pClock.CopyTo(pClock);
    return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum) {
    CheckPointer(ppEnum, E_POINTER);
    // The enumerator starts with a count of zero, and the AddRef below gives the caller its one
    // reference.
    auto* enumerator = new (std::nothrow) CEnumPins(this, nullptr);
    *ppEnum = enumerator;
    if (enumerator == nullptr) {
        return E_OUTOFMEMORY;
    }
    enumerator->AddRef();
    return S_OK;
}

// Looks a pin up by its name and returns it with a reference for the caller. Unconnected pins are
// found too, and the first match in position order wins.
STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
    CheckPointer(ppPin, E_POINTER);
    *ppPin = nullptr;
    CheckPointer(Id, E_POINTER);
    CAutoLock lock(m_pLock);
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
        CBasePin* pin = GetPin(i);
        if (pin != nullptr && pin->Name() != nullptr && WideEqual(pin->Name(), Id)) {
            *ppPin = pin;
            pin->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
    CheckPointer(pInfo, E_POINTER);
    CAutoLock lock(m_pLock);
    // Names too long for the fixed field are cut, and a filter without a name yields an empty
    // string.
    CopyWideName(pInfo->achName, MAX_FILTER_NAME, m_pName);
    pInfo->pGraph = m_pGraph;
    if (m_pGraph != nullptr) {
        // The filter itself holds no reference on the graph, but the caller receives one with the
        // structure and has to release it.
        m_pGraph->AddRef();
    }
    return S_OK;
}

// Joins the graph, or leaves it when pGraph is null, which also drops the event sink. The name is
// copied, so the caller's string isn't needed afterwards.
STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
    CAutoLock lock(m_pLock);
    m_pGraph = pGraph;
    m_pSink = nullptr;
    if (pGraph != nullptr) {
        // Kept unreferenced like the graph itself, which outlives its membership.
        const auto graph = Platform::ComPtr<IFilterGraph>::Share(pGraph);
        m_pSink = graph.As<IMediaEventSink>(IID_IMediaEventSink).Get();
    }
    delete[] m_pName;
    m_pName = nullptr;
    if (pName != nullptr) {
        const size_t length = WideLength(pName);
        m_pName = new (std::nothrow) WCHAR[length + 1];
        if (m_pName == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(m_pName, pName, (length + 1) * sizeof(WCHAR));
    }
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR* /*pVendorInfo*/) {
    return E_NOTIMPL;
}

// Stream time is the clock's time less the start time given to Run. A clock at 50000000 and a
// start of 20000000 give 30000000, which is 3 seconds in units of 100 ns. Without a clock rtStream
// is left alone.
HRESULT CBaseFilter::StreamTime(CRefTime& rtStream) {
    CAutoLock lock(m_pLock);
    if (m_pClock == nullptr) {
        return VFW_E_NO_CLOCK;
    }
    REFERENCE_TIME now = 0;
    HRESULT hr = m_pClock->GetTime(&now);
    if (FAILED(hr)) {
        return hr;
    }
    rtStream = now - m_tStart.m_time;
    return S_OK;
}

LONG CBaseFilter::GetPinVersion() {
    return m_PinVersion;
}

void CBaseFilter::IncrementPinVersion() {
    // Interlocked because this method takes no lock of its own. Enumerators record the number when
    // they are created or reset.
    InterlockedIncrement(&m_PinVersion);
}

BOOL CBaseFilter::IsActive() {
    return m_State != State_Stopped ? TRUE : FALSE;
}

BOOL CBaseFilter::IsStopped() {
    return m_State == State_Stopped ? TRUE : FALSE;
}

HRESULT CBaseFilter::NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
    IMediaEventSink* sink = m_pSink;
    if (sink == nullptr) {
        return E_NOTIMPL;
    }
    // For a completion event the second parameter is replaced by this filter's own interface,
    // whatever the caller passed, so the graph can tell which filter has finished.
    if (EventCode == EC_COMPLETE) {
        EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
    }
    return sink->Notify(EventCode, EventParam1, EventParam2);
}

// ---- CEnumPins ------------------------------------------------------------------------

CEnumPins::CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins)
    : m_Position(0),
      m_PinCount(0),
      m_pFilter(Platform::ComPtr<CBaseFilter>::Share(pFilter)),
      m_Version(0),
      m_cRef(0) {
    // A new enumerator records the filter's present version and pin count. A clone copies both
    // from its source, along with the position, instead of asking the filter again.
    if (pEnumPins == nullptr) {
        m_Version = m_pFilter->GetPinVersion();
        m_PinCount = m_pFilter->GetPinCount();
    } else {
        m_Position = pEnumPins->m_Position;
        m_PinCount = pEnumPins->m_PinCount;
        m_Version = pEnumPins->m_Version;
    }
}

CEnumPins::~CEnumPins() = default;

STDMETHODIMP CEnumPins::QueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (IsEqualIID(riid, IID_IEnumPins) || IsEqualIID(riid, IID_IUnknown)) {
        return GetInterface(static_cast<IEnumPins*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumPins::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) CEnumPins::Release() {
    LONG count = InterlockedDecrement(&m_cRef);
    if (count == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
    CheckPointer(ppPins, E_POINTER);
    if (pcFetched != nullptr) {
        *pcFetched = 0;
    } else if (cPins > 1) {
        // With room for a single pin the return code alone tells whether it was fetched. For more,
        // the caller needs the count.
        return E_INVALIDARG;
    }
    if (AreWeOutOfSync()) {
        return VFW_E_ENUM_OUT_OF_SYNC;
    }
    ULONG fetched = 0;
    while (fetched < cPins && m_Position < m_PinCount) {
        // The position moves on even when the pin turns out to be null, and that ends the batch
        // early. With 3 pins and the position at 2, a request for 2 returns one pin and S_FALSE.
        CBasePin* pin = m_pFilter->GetPin(m_Position++);
        if (pin == nullptr) {
            break;
        }
        pin->AddRef();
        ppPins[fetched++] = pin;
    }
    if (pcFetched != nullptr) {
        *pcFetched = fetched;
    }
    return fetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins) {
    if (AreWeOutOfSync()) {
        return VFW_E_ENUM_OUT_OF_SYNC;
    }
    const ULONG left = static_cast<ULONG>(m_PinCount - m_Position);
    // Skipping exactly to the end succeeds. Going further returns S_FALSE and leaves the position
    // where it was: at position 1 of 3, skipping 2 works and skipping 3 does not.
    if (cPins > left) {
        return S_FALSE;
    }
    m_Position += static_cast<int>(cPins);
    return S_OK;
}

// Takes a fresh version and pin count, so an enumerator that has gone out of sync becomes usable
// again from the first pin.
STDMETHODIMP CEnumPins::Reset() {
    m_Version = m_pFilter->GetPinVersion();
    m_PinCount = m_pFilter->GetPinCount();
    m_Position = 0;
    return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum) {
    CheckPointer(ppEnum, E_POINTER);
    if (AreWeOutOfSync()) {
        *ppEnum = nullptr;
        return VFW_E_ENUM_OUT_OF_SYNC;
    }
    auto* copy = new (std::nothrow) CEnumPins(m_pFilter.Get(), this);
    *ppEnum = copy;
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    copy->AddRef();
    return S_OK;
}
