// The DirectShow base classes under their Windows names: object counting,
// delegating IUnknown, the class factory and its template table, locks,
// media types, the filter and pin bases, and the memory allocator. Virtual
// methods keep the Windows names and order, so a filter written against the
// Windows base classes compiles here unchanged.
#pragma once

#include <atomic>
#include <condition_variable>
#include <span>

#include "platform/com.h"
#include "platform/com_ptr.h"
#include "platform/dshow.h"
#include "platform/thread_annotations.h"
#include "platform/win32.h"

// The system headers of a Windows build declare these themselves.
#ifndef _WIN32
using LPBYTE = BYTE*;
using TCHAR = char;
using LPTSTR = TCHAR*;
using LPCTSTR = const TCHAR*;
#define CALLBACK
#endif
#ifndef NAME
#define NAME(text) static_cast<LPCTSTR>(nullptr)
#endif

#define CheckPointer(p, ret) \
    do {                     \
        if ((p) == nullptr)  \
            return (ret);    \
    } while (0)

// ---- Locks -----------------------------------------------------------------------
// A recursive critical section.
class CAPABILITY("critical section") CCritSec {
public:
    CCritSec() { InitializeCriticalSection(&m_CritSec); }
    ~CCritSec() { DeleteCriticalSection(&m_CritSec); }
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;
    void Lock() ACQUIRE() { EnterCriticalSection(&m_CritSec); }
    void Unlock() RELEASE() { LeaveCriticalSection(&m_CritSec); }

private:
    CRITICAL_SECTION m_CritSec;
};

// Holds a CCritSec for the guard's scope.
class SCOPED_CAPABILITY CAutoLock {
public:
    explicit CAutoLock(CCritSec* plock) ACQUIRE(plock) : m_pLock(plock) { m_pLock->Lock(); }
    ~CAutoLock() RELEASE() { m_pLock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

protected:
    CCritSec* m_pLock;
};

// A condition variable's lock made of a CCritSec that its caller holds once:
// the wait lets go of it and takes it again before it returns, so to the
// analysis the lock stays held throughout.
class CCritSecRelock {
public:
    explicit CCritSecRelock(CCritSec* held) REQUIRES(held) : m_pLock(held) {}
    void lock() NO_THREAD_SAFETY_ANALYSIS { m_pLock->Lock(); }
    void unlock() NO_THREAD_SAFETY_ANALYSIS { m_pLock->Unlock(); }

private:
    CCritSec* m_pLock;
};

// ---- Objects and IUnknown ------------------------------------------------------------
// Counts the module's live objects, for DllCanUnloadNow.
class CBaseObject {
public:
    explicit CBaseObject(LPCTSTR pName);
    ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
    static LONG ObjectsActive();

private:
    static LONG m_cObjects;
};

struct INonDelegatingUnknown {
    STDMETHOD(NonDelegatingQueryInterface)(REFIID, LPVOID*) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;
};
using PNDUNKNOWN = INonDelegatingUnknown*;

// An object's own (non-delegating) IUnknown and its owner: the outer object
// when aggregated, else the object itself. Starts with no reference: the
// creator adds the first. Deletes itself when the count returns to zero.
class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    CUnknown(LPCTSTR pName, LPUNKNOWN pUnk);
    CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    virtual ~CUnknown();

    // The IUnknown through which this object's interfaces count and look up.
    LPUNKNOWN GetOwner() const { return m_pUnk; }

    // Answers IUnknown with the object's non-delegating IUnknown.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

protected:
    // The non-delegating IUnknown as a real IUnknown, handed to an outer
    // object or returned for IID_IUnknown.
    LPUNKNOWN GetNonDelegatingUnknown() { return &m_Inner; }

    volatile LONG m_cRef;

private:
    // Forwards IUnknown's three methods to the non-delegating ones.
    class InnerUnknown : public IUnknown {
    public:
        explicit InnerUnknown(CUnknown* object) : m_pObject(object) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;

    private:
        CUnknown* m_pObject;
    };

    InnerUnknown m_Inner;
    const LPUNKNOWN m_pUnk;
};

// Stores the interface and adds a reference to it.
STDAPI GetInterface(LPUNKNOWN pUnk, void** ppv);

// The delegating IUnknown of a class derived from CUnknown.
// The SDK's shape: a class that is an interface overrides IUnknown's methods
// with these, a plain CUnknown only adds them, so they cannot say override;
// clang's warning about the missing override is left out for them alone.
#if defined(__clang__)
#define ZFW_IUNKNOWN_BEGIN \
    _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Winconsistent-missing-override\"")
#define ZFW_IUNKNOWN_END _Pragma("clang diagnostic pop")
#else
#define ZFW_IUNKNOWN_BEGIN
#define ZFW_IUNKNOWN_END
#endif
#define DECLARE_IUNKNOWN                                   \
    ZFW_IUNKNOWN_BEGIN                                     \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) { \
        return GetOwner()->QueryInterface(riid, ppv);      \
    }                                                      \
    STDMETHODIMP_(ULONG) AddRef() {                        \
        return GetOwner()->AddRef();                       \
    }                                                      \
    STDMETHODIMP_(ULONG) Release() {                       \
        return GetOwner()->Release();                      \
    }                                                      \
    ZFW_IUNKNOWN_END

// ---- Class factory ---------------------------------------------------------------------
struct AMOVIESETUP_MEDIATYPE {
    const CLSID* clsMajorType;
    const CLSID* clsMinorType;
};
struct AMOVIESETUP_PIN {
    LPWSTR strName;
    BOOL bRendered;
    BOOL bOutput;
    BOOL bZero;
    BOOL bMany;
    const CLSID* clsConnectsToFilter;
    const WCHAR* strConnectsToPin;
    UINT nMediaTypes;
    const AMOVIESETUP_MEDIATYPE* lpMediaType;
};
struct AMOVIESETUP_FILTER {
    const CLSID* clsID;
    const WCHAR* strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN* lpPin;
};
using LPAMOVIESETUP_FILTER = AMOVIESETUP_FILTER*;

using LPFNNewCOMObject = CUnknown*(CALLBACK*)(LPUNKNOWN pUnkOuter, HRESULT* phr);
using LPFNInitRoutine = void(CALLBACK*)(BOOL bLoading, const CLSID* rclsid);

// One creatable class of the module.
class CFactoryTemplate {
public:
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

    BOOL IsClassID(REFCLSID rclsid) const { return IsEqualCLSID(*m_ClsID, rclsid) ? TRUE : FALSE; }
    CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const {
        CheckPointer(phr, nullptr);
        return m_lpfnNew(pUnk, phr);
    }
};

class CClassFactory final : public IClassFactory, public CBaseObject {
public:
    explicit CClassFactory(const CFactoryTemplate* pTemplate);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // An object whose construction left a failure code in the HRESULT is
    // deleted and that code returned. Aggregation needs IID_IUnknown.
    STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) override;
    // Counts server locks; an unlock without a lock is refused (E_UNEXPECTED)
    // rather than hiding a later lock.
    STDMETHODIMP LockServer(BOOL fLock) override;

    static BOOL IsLocked();

private:
    const CFactoryTemplate* const m_pTemplate;
    volatile LONG m_cRef;
    static LONG m_cLocked;
};

// What the module's DllGetClassObject and DllCanUnloadNow return. The module
// hands in its own template table: the base classes know no module.
HRESULT DllEntryGetClassObject(std::span<const CFactoryTemplate> templates, REFCLSID rClsID, REFIID riid,
                               void** pv);
HRESULT DllEntryCanUnloadNow();

// ---- Media types ------------------------------------------------------------------------
// Frees the format block and the interface reference of a media type, not the
// structure itself.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees a CoTaskMemAlloc'd media type with its format block.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt);
// A CoTaskMemAlloc'd deep copy; null when out of memory or for a malformed source.
AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc);
// Deep copy into an uninitialised target. E_OUTOFMEMORY, or E_INVALIDARG for a
// format length without a format block, leaves the target without a format.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);

// AM_MEDIA_TYPE that owns its format block and copies it with itself.
class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();
    explicit CMediaType(const GUID* majortype);
    CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr = nullptr);
    CMediaType(const CMediaType& rt, HRESULT* phr = nullptr);
    ~CMediaType();

    CMediaType& operator=(const CMediaType& rt);
    CMediaType& operator=(const AM_MEDIA_TYPE& rt);
    bool operator==(const CMediaType& rt) const;
    bool operator!=(const CMediaType& rt) const { return !(*this == rt); }

    HRESULT Set(const CMediaType& rt);
    HRESULT Set(const AM_MEDIA_TYPE& rt);
    BOOL IsValid() const;

    const GUID* Type() const { return &majortype; }
    void SetType(const GUID* ptype) { majortype = *ptype; }
    const GUID* Subtype() const { return &subtype; }
    void SetSubtype(const GUID* ptype) { subtype = *ptype; }
    BOOL IsFixedSize() const { return bFixedSizeSamples; }
    BOOL IsTemporalCompressed() const { return bTemporalCompression; }
    ULONG GetSampleSize() const;
    void SetSampleSize(ULONG sz);
    void SetVariableSize();
    void SetTemporalCompression(BOOL bCompressed);

    const GUID* FormatType() const { return &formattype; }
    void SetFormatType(const GUID* pformattype) { formattype = *pformattype; }
    BYTE* Format() const { return pbFormat; }
    ULONG FormatLength() const { return cbFormat; }
    // Replaces the format block with a copy of the given bytes.
    BOOL SetFormat(BYTE* pFormat, ULONG length);
    void ResetFormatBuffer();
    BYTE* AllocFormatBuffer(ULONG length);
    BYTE* ReallocFormatBuffer(ULONG length);

    void InitMediaType();
    // GUID_NULL fields of the partial type match anything.
    BOOL MatchesPartial(const CMediaType* ppartial) const;
    BOOL IsPartiallySpecified() const;
};

// ---- Time ------------------------------------------------------------------------------------
// A REFERENCE_TIME (100 ns units) with millisecond conversions.
class CRefTime {
public:
    REFERENCE_TIME m_time = 0;

    CRefTime() = default;
    CRefTime(LONG msecs) : m_time(static_cast<REFERENCE_TIME>(msecs) * 10000) {}
    CRefTime(REFERENCE_TIME rt) : m_time(rt) {}
    operator REFERENCE_TIME() const { return m_time; }
    CRefTime& operator=(const REFERENCE_TIME& rt) {
        m_time = rt;
        return *this;
    }
    CRefTime& operator+=(const CRefTime& rt) {
        m_time += rt.m_time;
        return *this;
    }
    CRefTime& operator-=(const CRefTime& rt) {
        m_time -= rt.m_time;
        return *this;
    }
    LONG Millisecs() const { return static_cast<LONG>(m_time / 10000); }
    LONGLONG GetUnits() const { return m_time; }
};

// ---- Filter and pins -----------------------------------------------------------------------------
class CBasePin;
class CEnumPins;
class CEnumMediaTypes;

class CBaseFilter : public CUnknown, public IBaseFilter {
    friend class CBasePin;

public:
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid);
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN

    // IBaseFilter, IMediaFilter and IPersist, all on the IBaseFilter part.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist
    STDMETHODIMP GetClassID(CLSID* pClsID) override;
    // IMediaFilter. Pause from Stopped activates the connected pins, Stop
    // deactivates them, Run passes the start time to them (pausing first
    // when stopped).
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;
    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    // The graph is not referenced: it owns the filter. Its IMediaEventSink
    // receives NotifyEvent.
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

    // The stream time: the clock's time less the start time.
    virtual HRESULT StreamTime(CRefTime& rtStream);
    // Changes whenever the set of pins changes; enumerators compare it.
    virtual LONG GetPinVersion();
    void IncrementPinVersion();
    virtual int GetPinCount() PURE;
    // Not referenced: the filter owns its pins.
    virtual CBasePin* GetPin(int n) PURE;
    virtual LPAMOVIESETUP_FILTER GetSetupData() { return nullptr; }

    BOOL IsActive();
    BOOL IsStopped();
    IFilterGraph* GetFilterGraph() { return m_pGraph; }
    // To the graph's IMediaEventSink; EC_COMPLETE carries this filter as its
    // second parameter. E_NOTIMPL outside a graph.
    HRESULT NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);

protected:
    // Written under the filter lock; read also by the streaming thread.
    std::atomic<FILTER_STATE> m_State;
    Platform::ComPtr<IReferenceClock> m_pClock GUARDED_BY(m_pLock);
    CRefTime m_tStart GUARDED_BY(m_pLock);
    CLSID m_clsid;
    CCritSec* m_pLock;
    WCHAR* m_pName GUARDED_BY(m_pLock);
    // Set when the filter joins or leaves a graph, which happens while it is
    // stopped; read without the lock by the streaming thread's notifications.
    IFilterGraph* m_pGraph;    // not referenced
    IMediaEventSink* m_pSink;  // not referenced
    LONG m_PinVersion;
};

class CBasePin : public CUnknown, public IPin {
    friend class CEnumMediaTypes;

public:
    CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
             PIN_DIRECTION dir);
    ~CBasePin() override;

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    // A pin lives as long as its filter: its count is the filter's.
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;

    // IPin
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR* Id) override;
    // S_OK for a type CheckMediaType accepts, S_FALSE for one it refuses.
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override = 0;
    STDMETHODIMP EndFlush() override = 0;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    BOOL IsConnected() const { return m_Connected != nullptr; }
    IPin* GetConnected() { return m_Connected.Get(); }
    BOOL IsStopped() { return m_pFilter->m_State == State_Stopped; }
    virtual LONG GetMediaTypeVersion();
    void IncrementTypeVersion();

    // Called by the filter's state changes, for connected pins only.
    virtual HRESULT Active();
    virtual HRESULT Inactive();
    virtual HRESULT Run(REFERENCE_TIME tStart);
    // Called once the filter's state reads running, after every pin's Run:
    // what raced the state change (an end of stream) is settled here.
    virtual HRESULT Running();

    virtual HRESULT CheckMediaType(const CMediaType* pmt) PURE;
    virtual HRESULT SetMediaType(const CMediaType* pmt);
    // The other pin must have the opposite direction.
    virtual HRESULT CheckConnect(IPin* pPin);
    virtual HRESULT BreakConnect();
    virtual HRESULT CompleteConnect(IPin* pReceivePin);
    // Preferred types by position; VFW_S_NO_MORE_ITEMS past the last.
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);

    REFERENCE_TIME CurrentStopTime() { return m_tStop; }
    REFERENCE_TIME CurrentStartTime() { return m_tStart; }
    double CurrentRate() { return m_dRate; }
    LPWSTR Name() { return m_pName; }
    void SetReconnectWhenActive(bool bCanReconnect) { m_bCanReconnectWhenActive = bCanReconnect; }
    bool CanReconnectWhenActive() { return m_bCanReconnectWhenActive; }

protected:
    HRESULT DisconnectInternal();
    virtual HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
    virtual HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
    virtual HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);

    WCHAR* m_pName;
    Platform::ComPtr<IPin> m_Connected;
    PIN_DIRECTION m_dir;
    CCritSec* m_pLock;  // the filter lock
    std::atomic<bool> m_bRunTimeError;
    bool m_bCanReconnectWhenActive;
    bool m_bTryMyTypesFirst;
    CBaseFilter* m_pFilter;  // not referenced: owns the pin
    LONG m_TypeVersion;
    CMediaType m_mt;  // the connection's type
    CRefTime m_tStart;
    CRefTime m_tStop;
    double m_dRate;
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
public:
    CBaseInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
    ~CBaseInputPin() override;

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMemInputPin. GetAllocator offers a CMemAllocator; any allocator the
    // upstream pin proposes is accepted.
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    // The streaming check (CheckStreaming) and the sample's properties, with a
    // media-type change on the sample checked by CheckMediaType: a refused
    // change stops the stream with EC_ERRORABORT and VFW_E_INVALIDMEDIATYPE.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
    STDMETHODIMP ReceiveCanBlock() override;

    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    HRESULT BreakConnect() override;
    BOOL IsReadOnly() { return m_bReadOnly; }
    BOOL IsFlushing() { return m_bFlushing; }
    // VFW_E_NOT_CONNECTED, VFW_E_WRONG_STATE when stopped, S_FALSE while
    // flushing, VFW_E_RUNTIME_ERROR after a runtime error, else S_OK.
    virtual HRESULT CheckStreaming();
    HRESULT Inactive() override;
    // The properties of the latest sample Receive examined.
    AM_SAMPLE2_PROPERTIES* SampleProps() { return &m_SampleProps; }

protected:
    Platform::ComPtr<IMemAllocator> m_pAllocator;
    BYTE m_bReadOnly;
    std::atomic<bool> m_bFlushing;
    AM_SAMPLE2_PROPERTIES m_SampleProps;

private:
    void ReleaseSampleType();
    bool m_bOwnsSampleType = false;  // m_SampleProps.pMediaType came from GetMediaType
};

// An input pin that ends a stream: end of stream while running reports
// EC_COMPLETE to the graph, once per run; one that arrived while paused is
// reported when the filter runs.
class CRenderedInputPin : public CBaseInputPin {
public:
    CRenderedInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                      LPCWSTR pName);

    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP EndFlush() override;
    HRESULT Active() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT Running() override;

protected:
    void DoCompleteHandling();

    std::atomic<bool> m_bAtEndOfStream;
    std::atomic<bool> m_bCompleteNotified;
};

class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
    ~CBaseOutputPin() override;

    // Decides the allocator with the connected input pin.
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    // The connected pin must offer IMemInputPin.
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;

    // The input pin's allocator, else one of InitAllocator's, sized by
    // DecideBufferSize and announced through NotifyAllocator.
    virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** pAlloc);
    virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);
    virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) PURE;
    virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                      REFERENCE_TIME* pEndTime, DWORD dwFlags);
    // The input pin's Receive result.
    virtual HRESULT Deliver(IMediaSample* pSample);
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    // Commits the allocator / decommits it.
    HRESULT Active() override;
    HRESULT Inactive() override;

    // Data flows out of an output pin, never in.
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

protected:
    Platform::ComPtr<IMemAllocator> m_pAllocator;
    Platform::ComPtr<IMemInputPin> m_pInputPin;
};

// Enumerates a filter's pins by position; VFW_E_ENUM_OUT_OF_SYNC once the
// pin set changed (Reset refreshes).
class CEnumPins : public IEnumPins {
public:
    CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins);
    virtual ~CEnumPins();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cPins) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumPins** ppEnum) override;

private:
    BOOL AreWeOutOfSync() { return m_pFilter->GetPinVersion() != m_Version; }

    int m_Position;
    int m_PinCount;
    Platform::ComPtr<CBaseFilter> m_pFilter;
    LONG m_Version;
    volatile LONG m_cRef;
};

// Enumerates a pin's preferred types (CBasePin::GetMediaType).
class CEnumMediaTypes : public IEnumMediaTypes {
public:
    CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes);
    virtual ~CEnumMediaTypes();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cMediaTypes) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override;

private:
    BOOL AreWeOutOfSync() { return m_pPin->GetMediaTypeVersion() != m_Version; }

    int m_Position;
    Platform::ComPtr<CBasePin> m_pPin;
    LONG m_Version;
    volatile LONG m_cRef;
};

// ---- Samples and allocators ---------------------------------------------------------------------
class CBaseAllocator;

// A buffer of an allocator. Its last Release hands it back to the allocator.
class CMediaSample : public IMediaSample2 {
    friend class CBaseAllocator;
    friend class CMemAllocator;

public:
    CMediaSample(LPCTSTR pName, CBaseAllocator* pAllocator, HRESULT* phr, LPBYTE pBuffer = nullptr,
                 LONG length = 0);
    virtual ~CMediaSample();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    HRESULT SetPointer(BYTE* ptr, LONG cBytes);
    STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
    STDMETHODIMP_(LONG) GetSize() override;
    // VFW_E_SAMPLE_TIME_NOT_SET without times; VFW_S_NO_STOP_TIME with a start only.
    STDMETHODIMP GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    STDMETHODIMP SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    STDMETHODIMP IsSyncPoint() override;
    STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
    STDMETHODIMP IsPreroll() override;
    STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
    STDMETHODIMP_(LONG) GetActualDataLength() override;
    // VFW_E_BUFFER_OVERFLOW outside 0 to GetSize().
    STDMETHODIMP SetActualDataLength(LONG lActual) override;
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
    STDMETHODIMP IsDiscontinuity() override;
    STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
    STDMETHODIMP GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    STDMETHODIMP SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    STDMETHODIMP GetProperties(DWORD cbProperties, BYTE* pbProperties) override;
    STDMETHODIMP SetProperties(DWORD cbProperties, const BYTE* pbProperties) override;

protected:
    enum {
        Sample_SyncPoint = 0x01,
        Sample_Preroll = 0x02,
        Sample_Discontinuity = 0x04,
        Sample_TypeChanged = 0x08,
        Sample_TimeValid = 0x10,
        Sample_MediaTimeValid = 0x20,
        Sample_TimeDiscontinuity = 0x40,
        Sample_StopValid = 0x100,
        Sample_ValidFlags = 0x1FF
    };

    DWORD m_dwFlags;
    DWORD m_dwTypeSpecificFlags;
    LPBYTE m_pBuffer;
    LONG m_lActual;
    LONG m_cbBuffer;
    CBaseAllocator* m_pAllocator;
    CMediaSample* m_pNext;  // the allocator's free list
    REFERENCE_TIME m_Start;
    REFERENCE_TIME m_End;
    LONGLONG m_MediaStart;
    LONG m_MediaEnd;  // offset from m_MediaStart
    AM_MEDIA_TYPE* m_pMediaType;
    DWORD m_dwStreamId;

public:
    volatile LONG m_cRef;
};

// The sample pool: properties, commit and decommit, GetBuffer waiting for a
// free sample. Every sample handed out keeps the allocator alive until it
// comes back.
class CBaseAllocator : public CUnknown, public IMemAllocator, public CCritSec {
    friend class CMediaSample;

public:
    CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, BOOL bEvent = TRUE,
                   BOOL fEnableReleaseCallback = FALSE);
    ~CBaseAllocator() override;

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    // VFW_E_SIZENOTSET before SetProperties.
    STDMETHODIMP Commit() override;
    // Samples out at the time are freed when the last of them returns.
    STDMETHODIMP Decommit() override;
    // VFW_E_NOT_COMMITTED when not committed (also for a waiter woken by
    // Decommit); VFW_E_TIMEOUT with AM_GBF_NOWAIT when none is free.
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                           DWORD dwFlags) override;
    // Only for this allocator's own samples (E_INVALIDARG otherwise).
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

protected:
    // The free samples, linked through CMediaSample::m_pNext.
    class CSampleList {
    public:
        CSampleList() = default;
        int GetCount() const { return m_nOnList; }
        CMediaSample* Head() const { return m_List; }
        static CMediaSample* Next(CMediaSample* pSample) { return pSample->m_pNext; }
        void Add(CMediaSample* pSample);
        CMediaSample* RemoveHead();

    private:
        CMediaSample* m_List = nullptr;
        int m_nOnList = 0;
    };

    // Both run under the allocator's own lock (Commit, ReleaseBuffer, Decommit).
    virtual void Free() REQUIRES(this) PURE;
    virtual HRESULT Alloc() REQUIRES(this);

    // All under the allocator's own lock, a leaf.
    CSampleList m_lFree GUARDED_BY(this);
    LONG m_lWaiting GUARDED_BY(this);
    LONG m_lCount GUARDED_BY(this);      // buffers requested
    LONG m_lAllocated GUARDED_BY(this);  // samples that exist
    LONG m_lSize GUARDED_BY(this);
    LONG m_lAlignment GUARDED_BY(this);
    LONG m_lPrefix GUARDED_BY(this);
    BOOL m_bChanged GUARDED_BY(this);
    BOOL m_bCommitted GUARDED_BY(this);
    BOOL m_bDecommitInProgress GUARDED_BY(this);

private:
    std::condition_variable_any m_SampleFreed;
};

// Samples carved out of one block of ordinary memory.
class CMemAllocator : public CBaseAllocator {
public:
    CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CMemAllocator() override;

    // Sizes must not be negative; the alignment must be a power of two
    // (VFW_E_BADALIGN). The buffer size is rounded up to the alignment.
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;

    static CUnknown* CALLBACK CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

protected:
    void Free() override REQUIRES(this);
    void ReallyFree() REQUIRES(this);
    HRESULT Alloc() override REQUIRES(this);

    LPBYTE m_pBuffer GUARDED_BY(this);
    size_t m_lBufferBytes GUARDED_BY(this);
    size_t m_lBufferAlignment GUARDED_BY(this);
};

// A new CMemAllocator, referenced.
HRESULT CreateMemoryAllocator(IMemAllocator** ppAllocator);

// A CoTaskMemAlloc'd copy of a wide string (E_OUTOFMEMORY, E_POINTER).
STDAPI AMGetWideString(LPCWSTR pszString, LPWSTR* ppszReturn);
