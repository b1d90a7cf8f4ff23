// Media samples and the memory allocator that pools them.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "platform/baseclasses.h"

namespace {

// The largest alignment an allocator grants: the allocation granularity of
// the target system.
constexpr LONG kMaxAlignment = 64 * 1024;

}  // namespace

// ---- CMediaSample -------------------------------------------------------------------------

CMediaSample::CMediaSample(LPCTSTR /*pName*/, CBaseAllocator* pAllocator, HRESULT* /*phr*/, LPBYTE pBuffer,
                           LONG length)
    : m_dwFlags(0),
      m_dwTypeSpecificFlags(0),
      m_pBuffer(pBuffer),
      m_lActual(length),
      m_cbBuffer(length),
      m_pAllocator(pAllocator),
      m_pNext(nullptr),
      m_Start(0),
      m_End(0),
      m_MediaStart(0),
      m_MediaEnd(0),
      m_pMediaType(nullptr),
      m_dwStreamId(AM_STREAM_MEDIA),
      m_cRef(0) {}

// The sample owns its media type copy, so it is freed here. The buffer is not freed: it was handed
// in by pointer and belongs to whoever supplied it.
CMediaSample::~CMediaSample() {
    DeleteMediaType(m_pMediaType);
}

// IMediaSample2 derives from IMediaSample, which derives from IUnknown, so a single pointer
// answers all three requests and object identity holds.
STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (IsEqualIID(riid, IID_IMediaSample) || IsEqualIID(riid, IID_IMediaSample2) ||
        IsEqualIID(riid, IID_IUnknown)) {
        return GetInterface(static_cast<IMediaSample2*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

// The last release recycles a pooled sample instead of destroying it. The count then stays at zero
// until GetBuffer sets it to one, and the object itself is deleted by the allocator. Only a sample
// without an allocator deletes itself.
STDMETHODIMP_(ULONG) CMediaSample::Release() {
    LONG count = InterlockedDecrement(&m_cRef);
    if (count == 0) {
        // A pooled sample goes back clean; nothing of this object is touched
        // after it is handed back, since the pool may free it.
        if (m_dwFlags & Sample_TypeChanged) {
            // This has to run before the flags are cleared, because the flag is what tells that a
            // type copy is held. SetMediaType(nullptr) frees the copy and resets the pointer, so
            // the next user of the sample finds no stale format.
            SetMediaType(nullptr);
        }
        m_dwFlags = 0;
        m_dwTypeSpecificFlags = 0;
        m_dwStreamId = AM_STREAM_MEDIA;
        if (m_pAllocator != nullptr) {
            m_pAllocator->ReleaseBuffer(this);
        } else {
            delete this;
        }
        return 0;
    }
    return static_cast<ULONG>(count);
}

// Points the sample at other memory without taking ownership of it. A null pointer is accepted
// only with a size of zero. The whole new buffer counts as valid data until SetActualDataLength
// narrows it.
HRESULT CMediaSample::SetPointer(BYTE* ptr, LONG cBytes) {
    if (cBytes < 0 || (ptr == nullptr && cBytes != 0)) {
        return VFW_E_BUFFER_OVERFLOW;
    }
    m_pBuffer = ptr;
    m_cbBuffer = cBytes;
    m_lActual = cBytes;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE** ppBuffer) {
    CheckPointer(ppBuffer, E_POINTER);
    *ppBuffer = m_pBuffer;
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() {
    return m_cbBuffer;
}

// Both outputs are left untouched when no start time is set. With a start but no stop, the end is
// reported as one unit later, so a start of 500 gives 500 and 501 together with the success code
// VFW_S_NO_STOP_TIME. Callers that need a real stop time must check for that code and not just for
// success.
STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    CheckPointer(pTimeStart, E_POINTER);
    CheckPointer(pTimeEnd, E_POINTER);
    if (!(m_dwFlags & Sample_TimeValid)) {
        return VFW_E_SAMPLE_TIME_NOT_SET;
    }
    *pTimeStart = m_Start;
    if (!(m_dwFlags & Sample_StopValid)) {
        *pTimeEnd = m_Start + 1;
        return VFW_S_NO_STOP_TIME;
    }
    *pTimeEnd = m_End;
    return S_OK;
}

// The flags, not the stored values, decide which times count. A null start clears both times and
// ignores the end; a start with a null end drops any earlier stop time, so an old stop can't be
// paired with a new start.
STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    if (pTimeStart == nullptr) {
        m_dwFlags &= ~static_cast<DWORD>(Sample_TimeValid | Sample_StopValid);
        return S_OK;
    }
    m_Start = *pTimeStart;
    m_dwFlags |= Sample_TimeValid;
    if (pTimeEnd == nullptr) {
        m_dwFlags &= ~static_cast<DWORD>(Sample_StopValid);
    } else {
        m_End = *pTimeEnd;
        m_dwFlags |= Sample_StopValid;
    }
    return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() {
    return (m_dwFlags & Sample_SyncPoint) ? S_OK : S_FALSE;
}

STDMETHODIMP CMediaSample::SetSyncPoint(BOOL bIsSyncPoint) {
    m_dwFlags =
        bIsSyncPoint ? (m_dwFlags | Sample_SyncPoint) : (m_dwFlags & ~static_cast<DWORD>(Sample_SyncPoint));
    return S_OK;
}

STDMETHODIMP CMediaSample::IsPreroll() {
    return (m_dwFlags & Sample_Preroll) ? S_OK : S_FALSE;
}

STDMETHODIMP CMediaSample::SetPreroll(BOOL bIsPreroll) {
    m_dwFlags = bIsPreroll ? (m_dwFlags | Sample_Preroll) : (m_dwFlags & ~static_cast<DWORD>(Sample_Preroll));
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() {
    return m_lActual;
}

// Keeps the data length between zero and the buffer size. A refused value leaves the previous
// length in place.
STDMETHODIMP CMediaSample::SetActualDataLength(LONG lActual) {
    if (lActual < 0 || lActual > m_cbBuffer) {
        return VFW_E_BUFFER_OVERFLOW;
    }
    m_lActual = lActual;
    return S_OK;
}

// S_FALSE with a null output means the format has not changed. Otherwise the caller gets its own
// copy, to be released with DeleteMediaType, and that copy stays valid after the sample is
// recycled.
STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
    CheckPointer(ppMediaType, E_POINTER);
    if (!(m_dwFlags & Sample_TypeChanged) || m_pMediaType == nullptr) {
        *ppMediaType = nullptr;
        return S_FALSE;
    }
    *ppMediaType = CreateMediaType(m_pMediaType);
    return *ppMediaType == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Keeps the flag and the pointer in step: Sample_TypeChanged is set exactly while m_pMediaType
// holds a copy. The flag is raised last, so running out of memory leaves the sample with no type
// change rather than a flag without a type.
STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
    DeleteMediaType(m_pMediaType);
    m_pMediaType = nullptr;
    m_dwFlags &= ~static_cast<DWORD>(Sample_TypeChanged);
    if (pMediaType == nullptr) {
        return S_OK;
    }
    m_pMediaType = CreateMediaType(pMediaType);
    if (m_pMediaType == nullptr) {
        return E_OUTOFMEMORY;
    }
    m_dwFlags |= Sample_TypeChanged;
    return S_OK;
}

STDMETHODIMP CMediaSample::IsDiscontinuity() {
    return (m_dwFlags & Sample_Discontinuity) ? S_OK : S_FALSE;
}

STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL bDiscontinuity) {
    m_dwFlags = bDiscontinuity ? (m_dwFlags | Sample_Discontinuity)
                               : (m_dwFlags & ~static_cast<DWORD>(Sample_Discontinuity));
    return S_OK;
}

// m_MediaEnd holds the distance from the start, not an absolute end, so the end is rebuilt by
// addition. See SetMediaTime.
STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
    CheckPointer(pTimeStart, E_POINTER);
    CheckPointer(pTimeEnd, E_POINTER);
    if (!(m_dwFlags & Sample_MediaTimeValid)) {
        return VFW_E_MEDIA_TIME_NOT_SET;
    }
    *pTimeStart = m_MediaStart;
    *pTimeEnd = m_MediaStart + m_MediaEnd;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
    if (pTimeStart == nullptr) {
        m_dwFlags &= ~static_cast<DWORD>(Sample_MediaTimeValid);
        return S_OK;
    }
    CheckPointer(pTimeEnd, E_POINTER);
    // Only the span is stored, and it has to fit a LONG. A start of 5000000000 and an end of
    // 5000000030 are kept as 5000000000 and 30. The range check comes before any assignment, so a
    // refused pair leaves the earlier media time intact.
    const LONGLONG span = *pTimeEnd - *pTimeStart;
    if (span < std::numeric_limits<LONG>::min() || span > std::numeric_limits<LONG>::max()) {
        return E_INVALIDARG;
    }
    m_MediaStart = *pTimeStart;
    m_MediaEnd = static_cast<LONG>(span);
    m_dwFlags |= Sample_MediaTimeValid;
    return S_OK;
}

// Fills as much of the structure as the caller has room for. With 12 bytes it receives cbData,
// dwTypeSpecificFlags and dwSampleFlags, and cbData reads 12. Asking for zero bytes succeeds even
// with a null pointer.
STDMETHODIMP CMediaSample::GetProperties(DWORD cbProperties, BYTE* pbProperties) {
    if (cbProperties == 0) {
        return S_OK;
    }
    CheckPointer(pbProperties, E_POINTER);
    AM_SAMPLE2_PROPERTIES props{};
    props.cbData = std::min<DWORD>(cbProperties, sizeof(props));
    // The media time flag is internal to this class and the structure has no field for media
    // times, so it is hidden here. SetProperties refuses it for the same reason.
    props.dwSampleFlags = m_dwFlags & ~static_cast<DWORD>(Sample_MediaTimeValid);
    props.dwTypeSpecificFlags = m_dwTypeSpecificFlags;
    props.lActual = m_lActual;
    props.tStart = m_Start;
    props.tStop = m_End;
    props.dwStreamId = m_dwStreamId;
    // This is the sample's own pointer, not a copy as in GetMediaType. The caller must not free
    // it, and it goes stale once the sample's type is replaced or the sample is recycled.
    props.pMediaType = (m_dwFlags & Sample_TypeChanged) ? m_pMediaType : nullptr;
    props.pbBuffer = m_pBuffer;
    props.cbBuffer = m_cbBuffer;
    std::memcpy(pbProperties, &props, props.cbData);
    return S_OK;
}

// Applies a possibly shortened property block. The fields that lie wholly within the stated size
// take effect and the others keep their present values. A block too short for even cbData succeeds
// without changing anything.
STDMETHODIMP CMediaSample::SetProperties(DWORD cbProperties, const BYTE* pbProperties) {
    if (cbProperties < sizeof(DWORD)) {
        return S_OK;
    }
    CheckPointer(pbProperties, E_POINTER);
    // The caller's block need not be aligned: read it by copying.
    AM_SAMPLE2_PROPERTIES props{};
    std::memcpy(&props, pbProperties, std::min<size_t>(cbProperties, sizeof(props)));
    // The smaller of the argument and the block's own cbData decides how much counts. An argument
    // of 48 with a cbData of 16 uses 16 bytes, which ends after lActual. The size is refused only
    // when both numbers exceed the structure.
    if (props.cbData < cbProperties) {
        cbProperties = props.cbData;
    }
    if (cbProperties > sizeof(props)) {
        return E_INVALIDARG;
    }
    // A field counts as present only if its last byte is inside the block. For lActual at offset
    // 12 that takes 16 bytes; with 14 it is treated as absent.
    auto has = [cbProperties](size_t offset, size_t size) { return cbProperties >= offset + size; };
    const bool hasFlags = has(offsetof(AM_SAMPLE2_PROPERTIES, dwSampleFlags), sizeof(DWORD));
    const bool hasActual = has(offsetof(AM_SAMPLE2_PROPERTIES, lActual), sizeof(LONG));
    const bool hasStart = has(offsetof(AM_SAMPLE2_PROPERTIES, tStart), sizeof(REFERENCE_TIME));
    const bool hasStop = has(offsetof(AM_SAMPLE2_PROPERTIES, tStop), sizeof(REFERENCE_TIME));
    const bool hasStream = has(offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId), sizeof(DWORD));
    const bool hasType = has(offsetof(AM_SAMPLE2_PROPERTIES, pMediaType), sizeof(AM_MEDIA_TYPE*));
    const bool hasBuffer = has(offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer), sizeof(BYTE*));
    const bool hasSize = has(offsetof(AM_SAMPLE2_PROPERTIES, cbBuffer), sizeof(LONG));

    // Everything is checked before anything changes.
    if (hasFlags) {
        // Rejects unknown bits and the internal media time bit. The two checks after it refuse a
        // flag that declares a time valid when the block is too short to carry that time.
        if (props.dwSampleFlags & (~static_cast<DWORD>(Sample_ValidFlags) | Sample_MediaTimeValid)) {
            return E_INVALIDARG;
        }
        if ((props.dwSampleFlags & AM_SAMPLE_TIMEVALID) && !hasStart) {
            return E_INVALIDARG;
        }
        if ((props.dwSampleFlags & AM_SAMPLE_STOPVALID) && !hasStop) {
            return E_INVALIDARG;
        }
    }
    if (hasBuffer && props.pbBuffer != nullptr && props.pbBuffer != m_pBuffer) {
        return E_INVALIDARG;  // the buffer is the allocator's
    }
    // Zero means the caller has no opinion on the size, as null does for the buffer pointer. Any
    // other value must match what the sample already has, because this call can't replace the
    // buffer.
    if (hasSize && props.cbBuffer != 0 && props.cbBuffer != m_cbBuffer) {
        return E_INVALIDARG;
    }
    if (hasActual && (props.lActual < 0 || props.lActual > m_cbBuffer)) {
        return E_INVALIDARG;
    }
    const bool typeChanged = hasFlags && (props.dwSampleFlags & AM_SAMPLE_TYPECHANGED);
    AM_MEDIA_TYPE* newType = nullptr;
    if (typeChanged) {
        if (!hasType || props.pMediaType == nullptr) {
            return E_INVALIDARG;
        }
        // The copy is made while the old type still exists. A caller may therefore pass back the
        // pointer it got from GetProperties, which is the very type about to be deleted below.
        newType = CreateMediaType(props.pMediaType);
        if (newType == nullptr) {
            return E_OUTOFMEMORY;
        }
    }

    // From here on nothing can fail, so the new type copy always reaches its owner and the sample
    // is never left half updated.
    if (has(offsetof(AM_SAMPLE2_PROPERTIES, dwTypeSpecificFlags), sizeof(DWORD))) {
        m_dwTypeSpecificFlags = props.dwTypeSpecificFlags;
    }
    if (hasFlags) {
        // The caller's flags replace all the others, but the media time bit is carried over since
        // the caller could not state it. Without a type change newType is null, so the old type
        // goes away together with its flag.
        m_dwFlags = props.dwSampleFlags | (m_dwFlags & Sample_MediaTimeValid);
        DeleteMediaType(m_pMediaType);
        m_pMediaType = newType;
    }
    if (hasActual) {
        m_lActual = props.lActual;
    }
    if (hasStart) {
        m_Start = props.tStart;
    }
    if (hasStop) {
        m_End = props.tStop;
    }
    if (hasStream) {
        m_dwStreamId = props.dwStreamId;
    }
    return S_OK;
}

// ---- CBaseAllocator --------------------------------------------------------------------------

void CBaseAllocator::CSampleList::Add(CMediaSample* pSample) {
    // The list is threaded through the samples' own m_pNext, so adding never allocates and a
    // sample can be on one list at a time. The newest entry is taken first.
    pSample->m_pNext = m_List;
    m_List = pSample;
    ++m_nOnList;
}

// Returns null on an empty list. The link is cleared so that a sample in use doesn't point into
// the pool.
CMediaSample* CBaseAllocator::CSampleList::RemoveHead() {
    CMediaSample* sample = m_List;
    if (sample != nullptr) {
        m_List = sample->m_pNext;
        sample->m_pNext = nullptr;
        --m_nOnList;
    }
    return sample;
}

CBaseAllocator::CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* /*phr*/, BOOL /*bEvent*/,
                               BOOL /*fEnableReleaseCallback*/)
    : CUnknown(pName, pUnk),
      m_lWaiting(0),
      m_lCount(0),
      m_lAllocated(0),
      m_lSize(0),
      m_lAlignment(0),
      m_lPrefix(0),
      m_bChanged(FALSE),
      m_bCommitted(FALSE),
      m_bDecommitInProgress(FALSE) {}

CBaseAllocator::~CBaseAllocator() = default;

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (IsEqualIID(riid, IID_IMemAllocator)) {
        return GetInterface(static_cast<IMemAllocator*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Only records the requirements; memory is dealt with at the next Commit. The pool must be
// decommitted with every sample back on the free list, since samples in use still have the old
// layout. On failure past the pointer checks, pActual is all zeros.
STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
    CheckPointer(pRequest, E_POINTER);
    CheckPointer(pActual, E_POINTER);
    CAutoLock lock(this);
    *pActual = ALLOCATOR_PROPERTIES{};
    if (m_bCommitted) {
        return VFW_E_ALREADY_COMMITTED;
    }
    if (m_lFree.GetCount() < m_lAllocated) {
        return VFW_E_BUFFERS_OUTSTANDING;
    }
    if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0 || pRequest->cbAlign < 0) {
        return E_INVALIDARG;
    }
    *pActual = *pRequest;
    m_lCount = pRequest->cBuffers;
    m_lSize = pRequest->cbBuffer;
    m_lAlignment = pRequest->cbAlign;
    m_lPrefix = pRequest->cbPrefix;
    m_bChanged = TRUE;
    return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
    CheckPointer(pProps, E_POINTER);
    CAutoLock lock(this);
    pProps->cBuffers = m_lCount;
    pProps->cbBuffer = m_lSize;
    pProps->cbAlign = m_lAlignment;
    pProps->cbPrefix = m_lPrefix;
    return S_OK;
}

// Tells a derived class whether it has to rebuild: S_OK means the requirements changed, S_FALSE
// that they did not. Both are successes, so callers must compare against S_FALSE explicitly. Zero
// counts or sizes pass SetProperties and are refused here.
HRESULT CBaseAllocator::Alloc() {
    if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0) {
        return VFW_E_SIZENOTSET;
    }
    // Unchanged requirements keep the samples there are.
    return m_bChanged ? S_OK : S_FALSE;
}

// Calls the virtual Alloc under the lock and marks the pool committed only if that succeeds. When
// a pending decommit is cancelled, samples still in use simply belong to the pool again;
// SetProperties was barred meanwhile, so their layout is still right.
STDMETHODIMP CBaseAllocator::Commit() {
    CAutoLock lock(this);
    if (m_bCommitted) {
        return S_OK;
    }
    // A decommit still waiting for its samples is simply cancelled.
    m_bDecommitInProgress = FALSE;
    HRESULT hr = Alloc();
    if (FAILED(hr)) {
        return hr;
    }
    m_bCommitted = TRUE;
    return S_OK;
}

STDMETHODIMP CBaseAllocator::Decommit() {
    CAutoLock lock(this);
    if (!m_bCommitted) {
        return S_OK;
    }
    m_bCommitted = FALSE;
    // A free count below the allocated count means samples are still in use. Free is then put off
    // until ReleaseBuffer takes back the last one. GetBuffer refuses at once in either case,
    // because m_bCommitted is already clear.
    if (m_lFree.GetCount() < m_lAllocated) {
        m_bDecommitInProgress = TRUE;
    } else {
        Free();
    }
    // Waiters in GetBuffer learn that no sample will come.
    m_SampleFreed.notify_all();
    return S_OK;
}

STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* /*pStartTime*/,
                                       REFERENCE_TIME* /*pEndTime*/, DWORD dwFlags) {
    CheckPointer(ppBuffer, E_POINTER);
    *ppBuffer = nullptr;
    CMediaSample* sample = nullptr;
    {
        CAutoLock lock(this);
        CCritSecRelock relock(this);
        // The loop checks everything again after each wake-up. The pool may have been decommitted
        // meanwhile, another thread may have taken the sample, or the wake-up may be spurious.
        for (;;) {
            if (!m_bCommitted) {
                return VFW_E_NOT_COMMITTED;
            }
            sample = m_lFree.RemoveHead();
            if (sample != nullptr) {
                break;
            }
            if (dwFlags & AM_GBF_NOWAIT) {
                return VFW_E_TIMEOUT;
            }
            ++m_lWaiting;
            // The wait gives up the lock while it sleeps; otherwise ReleaseBuffer could never get
            // in to return a sample. m_lWaiting is changed only with the lock held, which lets
            // ReleaseBuffer skip the notification when nobody waits.
            m_SampleFreed.wait(relock);
            --m_lWaiting;
        }
        // The count goes straight from zero to one, which makes the caller the only owner.
        InterlockedExchange(&sample->m_cRef, 1);
    }
    // The sample keeps its allocator alive until it comes back.
    NonDelegatingAddRef();
    *ppBuffer = sample;
    return S_OK;
}

// Takes a sample back once its count has reached zero, normally from CMediaSample::Release.
// Samples of another class or another allocator are refused, since adding them would break the
// match between free and allocated counts.
STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
    CheckPointer(pBuffer, E_POINTER);
    auto* sample = dynamic_cast<CMediaSample*>(pBuffer);
    if (sample == nullptr || sample->m_pAllocator != this) {
        return E_INVALIDARG;
    }
    {
        // The lock has its own scope because the release after it may destroy this object, and the
        // lock is part of the object.
        CAutoLock lock(this);
        m_lFree.Add(sample);
        if (m_lWaiting != 0) {
            m_SampleFreed.notify_one();
        }
        if (m_bDecommitInProgress && m_lFree.GetCount() == m_lAllocated) {
            Free();
            m_bDecommitInProgress = FALSE;
        }
    }
    // May be the last reference: nothing of this object is used after it.
    NonDelegatingRelease();
    return S_OK;
}

// ---- CMemAllocator ------------------------------------------------------------------------------

CMemAllocator::CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseAllocator(pName, pUnk, phr), m_pBuffer(nullptr), m_lBufferBytes(0), m_lBufferAlignment(1) {}

// Each sample handed out by GetBuffer holds a reference on the allocator, so all of them are back
// when the last reference goes and ReallyFree can delete the whole pool.
CMemAllocator::~CMemAllocator() {
    Decommit();
    ReallyFree();
}

CUnknown* CALLBACK CMemAllocator::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CUnknown* allocator = new (std::nothrow) CMemAllocator(nullptr, pUnk, phr);
    if (allocator == nullptr && phr != nullptr) {
        *phr = E_OUTOFMEMORY;
    }
    return allocator;
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
    CheckPointer(pRequest, E_POINTER);
    CheckPointer(pActual, E_POINTER);
    CAutoLock lock(this);
    *pActual = ALLOCATOR_PROPERTIES{};
    const LONG align = pRequest->cbAlign;
    // A power of two shares no bits with the number below it: 16 & 15 is 0, while 12 & 11 is 8 and
    // is refused. The aligned operator new in Alloc depends on this.
    if (align <= 0 || (align & (align - 1)) != 0 || align > kMaxAlignment) {
        return VFW_E_BADALIGN;
    }
    if (m_bCommitted) {
        return VFW_E_ALREADY_COMMITTED;
    }
    if (m_lFree.GetCount() < m_lAllocated) {
        return VFW_E_BUFFERS_OUTSTANDING;
    }
    if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) {
        return E_INVALIDARG;
    }
    // The prefix counts towards the alignment; the rounded size must stay a LONG.
    int64_t size = int64_t{pRequest->cbBuffer} + pRequest->cbPrefix;
    // Rounds prefix plus buffer up to the alignment and gives the slack to the buffer. With 1000
    // bytes, a prefix of 10 and an alignment of 16, 1010 becomes 1024 and the buffer grows to
    // 1014. Callers must therefore read the real size from pActual.
    size = (size + align - 1) / align * align;
    if (size > std::numeric_limits<LONG>::max()) {
        return E_INVALIDARG;
    }
    m_lSize = static_cast<LONG>(size - pRequest->cbPrefix);
    m_lCount = pRequest->cBuffers;
    m_lAlignment = align;
    m_lPrefix = pRequest->cbPrefix;
    m_bChanged = TRUE;
    pActual->cbBuffer = m_lSize;
    pActual->cBuffers = m_lCount;
    pActual->cbAlign = m_lAlignment;
    pActual->cbPrefix = m_lPrefix;
    return S_OK;
}

// Builds one block for the whole pool and cuts it into samples, or keeps the existing pool if
// nothing changed. Commit calls it with the lock held. m_bChanged is cleared only at the end, so a
// failed attempt is repeated in full at the next Commit.
HRESULT CMemAllocator::Alloc() {
    HRESULT hr = CBaseAllocator::Alloc();
    if (FAILED(hr)) {
        return hr;
    }
    if (hr == S_FALSE && m_pBuffer != nullptr) {
        return S_OK;
    }
    ReallyFree();
    const size_t stride = static_cast<size_t>(m_lSize) + static_cast<size_t>(m_lPrefix);
    const size_t count = static_cast<size_t>(m_lCount);
    // Dividing first keeps the product from overflowing, and the block stays within half the range
    // of size_t.
    if (stride != 0 && count > std::numeric_limits<size_t>::max() / 2 / stride) {
        return E_OUTOFMEMORY;
    }
    const size_t alignment = static_cast<size_t>(m_lAlignment);
    m_pBuffer = static_cast<LPBYTE>(::operator new(stride* count, std::align_val_t(alignment), std::nothrow));
    if (m_pBuffer == nullptr) {
        return E_OUTOFMEMORY;
    }
    m_lBufferBytes = stride * count;
    // The alignment is remembered apart from m_lAlignment because SetProperties may change that
    // one before this block is freed, and the aligned delete must get the value used for the
    // allocation.
    m_lBufferAlignment = alignment;
    for (size_t i = 0; i < count; ++i) {
        // Each sample starts just past its prefix. With a stride of 1024 and a prefix of 10,
        // sample 0 points at offset 10 and sample 1 at 1034, so it is the start of the prefix that
        // is aligned.
        auto* sample = new (std::nothrow) CMediaSample(
            nullptr, this, nullptr, m_pBuffer + i * stride + static_cast<size_t>(m_lPrefix), m_lSize);
        if (sample == nullptr) {
            // The samples made so far are all on the free list, so this removes them together with
            // the block.
            ReallyFree();
            return E_OUTOFMEMORY;
        }
        m_lFree.Add(sample);
        ++m_lAllocated;
    }
    m_bChanged = FALSE;
    return S_OK;
}

// The memory stays for the next Commit; it goes with new properties or the allocator.
void CMemAllocator::Free() {}

// Expects every sample to be on the free list; one still in use would be left pointing into freed
// memory. Samples are deleted directly, since Release would only put them back on the list.
// Calling it on an empty pool does nothing.
void CMemAllocator::ReallyFree() {
    while (CMediaSample* sample = m_lFree.RemoveHead()) {
        delete sample;
        --m_lAllocated;
    }
    if (m_pBuffer != nullptr) {
        ::operator delete(m_pBuffer, std::align_val_t(m_lBufferAlignment));
        m_pBuffer = nullptr;
        m_lBufferBytes = 0;
    }
}

HRESULT CreateMemoryAllocator(IMemAllocator** ppAllocator) {
    CheckPointer(ppAllocator, E_POINTER);
    *ppAllocator = nullptr;
    HRESULT hr = S_OK;
    CUnknown* allocator = CMemAllocator::CreateInstance(nullptr, &hr);
    if (allocator == nullptr) {
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    // The temporary reference carries the object through the query. On success the interface
    // reference is what remains; on failure the release below destroys the allocator.
    allocator->NonDelegatingAddRef();
    void* memAllocator = nullptr;
    hr = allocator->NonDelegatingQueryInterface(IID_IMemAllocator, &memAllocator);
    if (SUCCEEDED(hr)) {
        *ppAllocator = static_cast<IMemAllocator*>(memAllocator);
    }
    allocator->NonDelegatingRelease();
    return hr;
}
