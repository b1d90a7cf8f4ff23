// CBasePin: connection, media types and pin information.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/baseclasses.h"

namespace {

// A failure that says only "no" becomes the connection's usual refusal.
HRESULT AsRefusal(HRESULT hr) {
    // CheckMediaType may refuse with S_FALSE, a success code; handed on unchanged it would look
    // like a finished connection. E_OUTOFMEMORY and other specific errors pass through.
    if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    return hr;
}

}  // namespace

// Until NewSegment is called, the segment runs from 0 to the largest 64-bit time at rate 1.0.
CBasePin::CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* /*phr*/,
                   LPCWSTR pName, PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr),
      m_pName(nullptr),
      m_dir(dir),
      m_pLock(pLock),
      m_bRunTimeError(false),
      m_bCanReconnectWhenActive(false),
      m_bTryMyTypesFirst(false),
      m_pFilter(pFilter),
      m_TypeVersion(1),
      m_tStart(),
      m_tStop(static_cast<REFERENCE_TIME>(0x7FFFFFFFFFFFFFFFLL)),
      m_dRate(1.0) {
    if (pName != nullptr) {
        size_t length = 0;
        while (pName[length] != 0) {
            ++length;
        }
        // The pin keeps its own copy with room for the terminator: a three-letter name takes four
        // WCHARs. If the allocation fails the name stays null, which QueryPinInfo and QueryId
        // allow for.
        m_pName = new (std::nothrow) WCHAR[length + 1];
        if (m_pName != nullptr) {
            std::memcpy(m_pName, pName, (length + 1) * sizeof(WCHAR));
        }
    }
}

CBasePin::~CBasePin() {
    delete[] m_pName;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (IsEqualIID(riid, IID_IPin)) {
        return GetInterface(static_cast<IPin*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// The pin has no lifetime of its own: references to it are counted on the filter, so holding a pin
// keeps its whole filter alive.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() {
    return m_pFilter->AddRef();
}

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() {
    return m_pFilter->Release();
}

// ---- Connection ---------------------------------------------------------------------------

STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    CheckPointer(pReceivePin, E_POINTER);
    CAutoLock lock(m_pLock);
    if (m_Connected != nullptr) {
        return VFW_E_ALREADY_CONNECTED;
    }
    // A running or paused filter accepts a connection only if the pin has declared that it can
    // reconnect while active.
    if (!IsStopped() && !m_bCanReconnectWhenActive) {
        return VFW_E_NOT_STOPPED;
    }
    // No type given means any type will do; AgreeMediaType then goes through what both pins offer.
    if (pmt == nullptr) {
        return AgreeMediaType(pReceivePin, nullptr);
    }
    HRESULT hr = S_OK;
    CMediaType type(*pmt, &hr);
    if (FAILED(hr)) {
        return hr;
    }
    return AgreeMediaType(pReceivePin, &type);
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
    // A complete type is tried as it stands.
    if (pmt != nullptr && !pmt->IsPartiallySpecified()) {
        return AttemptConnection(pReceivePin, pmt);
    }
    // Otherwise the types of both pins, the receiving pin's first unless
    // this pin prefers its own; a specific failure wins over a plain refusal.
    HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int pass = 0; pass < 2; ++pass) {
        // Picks whose list to use. With m_bTryMyTypesFirst false, pass 0 compares true with false
        // and takes the receiving pin's types, and pass 1 takes this pin's; with it true the order
        // is reversed.
        const bool mine = (pass == 0) == m_bTryMyTypesFirst;
        Platform::ComPtr<IEnumMediaTypes> types;
        HRESULT hr = mine ? EnumMediaTypes(types.Out()) : pReceivePin->EnumMediaTypes(types.Out());
        if (SUCCEEDED(hr) && types != nullptr) {
            hr = TryMediaTypes(pReceivePin, pmt, types.Get());
            types.Reset();
            if (SUCCEEDED(hr)) {
                return S_OK;
            }
            // These three codes are ordinary refusals and say nothing useful to the caller, so
            // they do not displace the stored result.
            if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED) {
                failure = hr;
            }
        }
    }
    return failure;
}

// Tries the enumerator's types one by one and returns at the first that connects. A partial pmt
// acts as a filter; types that do not match it are passed over without an attempt.
HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
    HRESULT hr = pEnum->Reset();
    if (FAILED(hr)) {
        return hr;
    }
    // S_OK here means that no specific failure has been seen. The first one found is kept and
    // returned if the list runs out.
    HRESULT failure = S_OK;
    for (;;) {
        AM_MEDIA_TYPE* candidate = nullptr;
        ULONG fetched = 0;
        hr = pEnum->Next(1, &candidate, &fetched);
        if (hr != S_OK || fetched != 1 || candidate == nullptr) {
            // Needed in case a type was handed over along with an unexpected result; null is
            // accepted.
            DeleteMediaType(candidate);
            return SUCCEEDED(failure) ? VFW_E_NO_ACCEPTABLE_TYPES : failure;
        }
        HRESULT copied = S_OK;
        // Working on a deep copy lets the enumerator's structure be freed right away, so the exits
        // below have nothing to clean up.
        CMediaType type(*candidate, &copied);
        DeleteMediaType(candidate);
        if (FAILED(copied)) {
            return copied;
        }
        if (pmt == nullptr || type.MatchesPartial(pmt)) {
            hr = AttemptConnection(pReceivePin, &type);
            if (SUCCEEDED(hr)) {
                return hr;
            }
            if (SUCCEEDED(failure) && hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED) {
                failure = hr;
            }
        }
    }
}

// Makes one attempt with one type, in a fixed order: check the peer, check the type, store both,
// let the peer accept, then complete this side. Any failure undoes what was done, so the next
// candidate starts from an unconnected pin.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
    HRESULT hr = CheckConnect(pReceivePin);
    if (FAILED(hr)) {
        // CheckConnect overrides may already have stored something, as CBaseOutputPin does with
        // the input pin, so cleanup is due even this early.
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(pmt);
    if (hr == S_OK) {
        // Set before the remaining steps so that SetMediaType, the peer's ReceiveConnection and
        // CompleteConnect run with the peer in place. Each failure from here falls through to the
        // reset below.
        m_Connected = Platform::ComPtr<IPin>::Share(pReceivePin);
        hr = SetMediaType(pmt);
        if (SUCCEEDED(hr)) {
            hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
            if (SUCCEEDED(hr)) {
                hr = CompleteConnect(pReceivePin);
                if (SUCCEEDED(hr)) {
                    return hr;
                }
                // The peer has accepted and regards itself as connected, so it must be released
                // too, or it would refuse the next attempt with VFW_E_ALREADY_CONNECTED.
                pReceivePin->Disconnect();
            }
        }
    } else {
        hr = AsRefusal(hr);
    }
    m_Connected.Reset();
    BreakConnect();
    return hr;
}

// The receiving half of AttemptConnection, called by the connecting pin. It repeats the checks
// from this side and does not call back to disconnect the peer on failure; the error returned
// makes the connector undo its own half.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
    CheckPointer(pConnector, E_POINTER);
    CheckPointer(pmt, E_POINTER);
    CAutoLock lock(m_pLock);
    if (m_Connected != nullptr) {
        return VFW_E_ALREADY_CONNECTED;
    }
    if (!IsStopped() && !m_bCanReconnectWhenActive) {
        return VFW_E_NOT_STOPPED;
    }
    HRESULT hr = CheckConnect(pConnector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    CMediaType type(*pmt, &hr);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(&type);
    // Anything but S_OK is a refusal, including S_FALSE, which AsRefusal turns into an error the
    // connector will recognise.
    if (hr != S_OK) {
        BreakConnect();
        return AsRefusal(hr);
    }
    m_Connected = Platform::ComPtr<IPin>::Share(pConnector);
    hr = SetMediaType(&type);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
        if (SUCCEEDED(hr)) {
            return S_OK;
        }
    }
    m_Connected.Reset();
    BreakConnect();
    return hr;
}

// Ends this side only; the other pin keeps its reference until it is disconnected as well.
STDMETHODIMP CBasePin::Disconnect() {
    CAutoLock lock(m_pLock);
    if (!IsStopped()) {
        return VFW_E_NOT_STOPPED;
    }
    return DisconnectInternal();
}

// Takes no lock and does not check for the stopped state, so both are up to the caller. Returns
// S_FALSE if there was no connection.
HRESULT CBasePin::DisconnectInternal() {
    if (m_Connected == nullptr) {
        return S_FALSE;
    }
    // Called while m_Connected is still set, so an override can reach the peer. If it fails, the
    // connection stays as it was.
    HRESULT hr = BreakConnect();
    if (FAILED(hr)) {
        return hr;
    }
    m_Connected.Reset();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin) {
    CheckPointer(pPin, E_POINTER);
    // No filter lock: callers ask while holding locks that rank below it.
    m_Connected.CopyTo(pPin);
    return *pPin == nullptr ? VFW_E_NOT_CONNECTED : S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    CheckPointer(pmt, E_POINTER);
    CAutoLock lock(m_pLock);
    if (m_Connected == nullptr) {
        // The caller's structure may be uninitialised: nothing in it is freed.
        *pmt = AM_MEDIA_TYPE{};
        // The same defaults that InitMediaType gives an empty type: fixed size samples of one
        // byte.
        pmt->lSampleSize = 1;
        pmt->bFixedSizeSamples = TRUE;
        return VFW_E_NOT_CONNECTED;
    }
    // The caller receives its own format block and reference, to be released with FreeMediaType.
    return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
    CheckPointer(pInfo, E_POINTER);
    pInfo->pFilter = m_pFilter;
    if (m_pFilter != nullptr) {
        // The reference goes to the caller, who must release pInfo->pFilter after use.
        m_pFilter->AddRef();
    }
    size_t length = 0;
    if (m_pName != nullptr) {
        // Longer names are cut to MAX_PIN_NAME - 1 characters, which leaves the last place for the
        // terminator. Without a name, length stays 0.
        while (m_pName[length] != 0 && length < MAX_PIN_NAME - 1) {
            ++length;
        }
        std::memcpy(pInfo->achName, m_pName, length * sizeof(WCHAR));
    }
    pInfo->achName[length] = 0;
    pInfo->dir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
    CheckPointer(pPinDir, E_POINTER);
    *pPinDir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* Id) {
    CheckPointer(Id, E_POINTER);
    static const WCHAR kEmpty[] = {0};
    // The name doubles as the identifier. The string is a new allocation that the caller frees
    // with CoTaskMemFree.
    return AMGetWideString(m_pName != nullptr ? m_pName : kEmpty, Id);
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    CheckPointer(pmt, E_POINTER);
    HRESULT hr = S_OK;
    CMediaType type(*pmt, &hr);
    if (FAILED(hr)) {
        return S_FALSE;
    }
    hr = CheckMediaType(&type);
    // A caller asking whether a type is acceptable gets S_FALSE for every failure, so only S_OK
    // means yes.
    return FAILED(hr) ? S_FALSE : hr;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    CheckPointer(ppEnum, E_POINTER);
    auto* enumerator = new (std::nothrow) CEnumMediaTypes(this, nullptr);
    *ppEnum = enumerator;
    if (enumerator == nullptr) {
        return E_OUTOFMEMORY;
    }
    // A new enumerator starts with a count of 0, so this gives the caller its one reference.
    // Without it the caller's Release would take the count to -1 and the object would never be
    // deleted.
    enumerator->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin** /*apPin*/, ULONG* /*nPin*/) {
    return E_NOTIMPL;
}

STDMETHODIMP CBasePin::EndOfStream() {
    return S_OK;
}

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    m_tStart = tStart;
    m_tStop = tStop;
    m_dRate = dRate;
    return S_OK;
}

LONG CBasePin::GetMediaTypeVersion() {
    return m_TypeVersion;
}

void CBasePin::IncrementTypeVersion() {
    // Enumerators note the version when created or reset, so raising it lets those already handed
    // out notice that their list is stale.
    InterlockedIncrement(&m_TypeVersion);
}

HRESULT CBasePin::Active() {
    return S_OK;
}

HRESULT CBasePin::Inactive() {
    m_bRunTimeError = false;
    return S_OK;
}

HRESULT CBasePin::Run(REFERENCE_TIME /*tStart*/) {
    return S_OK;
}

HRESULT CBasePin::Running() {
    return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) {
    // Stores a deep copy, so pmt need not outlive the call; if the copy fails, m_mt keeps its
    // earlier value.
    return m_mt.Set(*pmt);
}

HRESULT CBasePin::CheckConnect(IPin* pPin) {
    PIN_DIRECTION other = PINDIR_INPUT;
    HRESULT hr = pPin->QueryDirection(&other);
    if (FAILED(hr)) {
        return hr;
    }
    // Two inputs or two outputs cannot be joined.
    return other == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

// Overrides must cope with a half-made connection, because this also runs after a failed
// CheckConnect or a refused type, and may run more than once.
HRESULT CBasePin::BreakConnect() {
    return S_OK;
}

HRESULT CBasePin::CompleteConnect(IPin* /*pReceivePin*/) {
    return S_OK;
}

HRESULT CBasePin::GetMediaType(int /*iPosition*/, CMediaType* /*pMediaType*/) {
    // Enumeration treats any result but S_OK as the end of the list, so a pin that does not
    // override this offers no types of its own.
    return E_UNEXPECTED;
}

// ---- CEnumMediaTypes ------------------------------------------------------------------------

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes)
    : m_Position(0), m_pPin(Platform::ComPtr<CBasePin>::Share(pPin)), m_Version(0), m_cRef(0) {
    // A fresh enumerator starts at the first type with the pin's current version; a clone carries
    // on from its source's position and version.
    if (pEnumMediaTypes == nullptr) {
        m_Version = m_pPin->GetMediaTypeVersion();
    } else {
        m_Position = pEnumMediaTypes->m_Position;
        m_Version = pEnumMediaTypes->m_Version;
    }
}

CEnumMediaTypes::~CEnumMediaTypes() = default;

STDMETHODIMP CEnumMediaTypes::QueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (IsEqualIID(riid, IID_IEnumMediaTypes) || IsEqualIID(riid, IID_IUnknown)) {
        return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::Release() {
    LONG count = InterlockedDecrement(&m_cRef);
    if (count == 0) {
        // No member may be touched after this, which is why the count is kept in a local variable.
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

// Returns S_OK only for a full batch. On a pin with three types, asking for two gives 2 and S_OK,
// and asking for two again gives 1 and S_FALSE. The caller frees each structure with
// DeleteMediaType.
STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) {
    CheckPointer(ppMediaTypes, E_POINTER);
    if (pcFetched != nullptr) {
        *pcFetched = 0;
    } else if (cMediaTypes > 1) {
        // Without pcFetched the caller could not tell how many types a short batch holds, so it
        // may be null only for requests of at most one.
        return E_INVALIDARG;
    }
    if (AreWeOutOfSync()) {
        return VFW_E_ENUM_OUT_OF_SYNC;
    }
    ULONG fetched = 0;
    while (fetched < cMediaTypes) {
        CMediaType type;
        if (m_pPin->GetMediaType(m_Position, &type) != S_OK) {
            break;
        }
        AM_MEDIA_TYPE* copy = CreateMediaType(&type);
        if (copy == nullptr) {
            break;
        }
        // Advanced once the copy exists, so a type whose copy failed is offered again on the next
        // call.
        ++m_Position;
        ppMediaTypes[fetched++] = copy;
    }
    if (pcFetched != nullptr) {
        *pcFetched = fetched;
    }
    return fetched == cMediaTypes ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG cMediaTypes) {
    if (AreWeOutOfSync()) {
        return VFW_E_ENUM_OUT_OF_SYNC;
    }
    for (ULONG i = 0; i < cMediaTypes; ++i) {
        CMediaType type;
        if (m_pPin->GetMediaType(m_Position, &type) != S_OK) {
            // The position stays just past the last type: skipping five of three leaves it at 3.
            return S_FALSE;
        }
        ++m_Position;
    }
    return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset() {
    m_Position = 0;
    // Taking the pin's current version is what brings an out-of-sync enumerator back into use.
    m_Version = m_pPin->GetMediaTypeVersion();
    return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) {
    CheckPointer(ppEnum, E_POINTER);
    if (AreWeOutOfSync()) {
        *ppEnum = nullptr;
        return VFW_E_ENUM_OUT_OF_SYNC;
    }
    auto* copy = new (std::nothrow) CEnumMediaTypes(m_pPin.Get(), this);
    *ppEnum = copy;
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    // As in EnumMediaTypes, the count starts at 0 and this reference is the caller's.
    copy->AddRef();
    return S_OK;
}
