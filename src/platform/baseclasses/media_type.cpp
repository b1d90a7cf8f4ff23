// Media types: deep copies of AM_MEDIA_TYPE with their format blocks.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/baseclasses.h"

// Manages media type structures whose format block lives in COM task memory and whose pUnk is a
// counted reference. Copies are deep: each gets its own block and its own reference, so every copy
// must be released separately. CMediaType wraps the plain structure, releasing its contents on
// destruction and routing assignment through Set, which builds the new copy before letting go of
// the old contents. The remaining methods edit or compare the fields, with GUID_NULL standing for
// an unspecified field.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt) {
    CoTaskMemFree(mt.pbFormat);
    // Length and pointers are cleared so that a second call on the same structure releases nothing
    // twice.
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
    if (mt.pUnk != nullptr) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

// Releases the contents and the structure itself, so pmt must come from CoTaskMemAlloc, as
// CreateMediaType's results do; a CMediaType or a stack structure needs FreeMediaType instead.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) {
        return;
    }
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource) {
    CheckPointer(pmtTarget, E_POINTER);
    CheckPointer(pmtSource, E_POINTER);
    *pmtTarget = *pmtSource;
    // The assignment above copied the source's pointer. It is dropped at once so that no failure
    // path leaves two structures owning one block.
    pmtTarget->pbFormat = nullptr;
    if (pmtSource->cbFormat != 0) {
        if (pmtSource->pbFormat == nullptr) {
            // A length without a block: nothing to copy, and no pointer to trust.
            pmtTarget->cbFormat = 0;
            // No reference has been added yet, so keeping the pointer would let a later
            // FreeMediaType release one that belongs to the source.
            pmtTarget->pUnk = nullptr;
            return E_INVALIDARG;
        }
        pmtTarget->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
        if (pmtTarget->pbFormat == nullptr) {
            pmtTarget->cbFormat = 0;
            pmtTarget->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(pmtTarget->pbFormat, pmtSource->pbFormat, pmtSource->cbFormat);
    }
    // The reference is taken last, after every step that can fail, so the error paths have none to
    // give back.
    if (pmtTarget->pUnk != nullptr) {
        pmtTarget->pUnk->AddRef();
    }
    return S_OK;
}

AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc) {
    if (pSrc == nullptr) {
        return nullptr;
    }
    auto* copy = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (copy == nullptr) {
        return nullptr;
    }
    // A failed copy leaves neither block nor reference in the target, so freeing the bare
    // structure is enough.
    if (FAILED(CopyMediaType(copy, pSrc))) {
        CoTaskMemFree(copy);
        return nullptr;
    }
    return copy;
}

CMediaType::CMediaType() : AM_MEDIA_TYPE() {
    InitMediaType();
}

CMediaType::CMediaType(const GUID* type) : AM_MEDIA_TYPE() {
    InitMediaType();
    majortype = *type;
}

// Writes *phr on failure only, so the caller must set it to a success code beforehand. After a
// failure the object holds no block or reference and can still be destroyed normally.
CMediaType::CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr) : AM_MEDIA_TYPE() {
    HRESULT hr = CopyMediaType(this, &rt);
    if (FAILED(hr) && phr != nullptr) {
        *phr = hr;
    }
}

CMediaType::CMediaType(const CMediaType& rt, HRESULT* phr)
    : CMediaType(static_cast<const AM_MEDIA_TYPE&>(rt), phr) {}

CMediaType::~CMediaType() {
    FreeMediaType(*this);
}

CMediaType& CMediaType::operator=(const CMediaType& rt) {
    Set(rt);
    return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& rt) {
    Set(rt);
    return *this;
}

// Compares the three GUIDs and the format bytes; sample size, the fixed-size and compression flags
// and pUnk play no part.
bool CMediaType::operator==(const CMediaType& rt) const {
    return IsEqualGUID(majortype, rt.majortype) && IsEqualGUID(subtype, rt.subtype) &&
           IsEqualGUID(formattype, rt.formattype) && cbFormat == rt.cbFormat &&
           (cbFormat == 0 || std::memcmp(pbFormat, rt.pbFormat, cbFormat) == 0);
}

HRESULT CMediaType::Set(const CMediaType& rt) {
    return Set(static_cast<const AM_MEDIA_TYPE&>(rt));
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& rt) {
    if (&rt == this) {
        return S_OK;
    }
    // Copy first: the source may hold the last reference to pUnk, or be a
    // part of this type's own format block.
    AM_MEDIA_TYPE copy;
    HRESULT hr = CopyMediaType(&copy, &rt);
    if (FAILED(hr)) {
        return hr;
    }
    FreeMediaType(*this);
    // Ownership moves with this plain assignment: the local structure has no destructor, so its
    // block and reference now belong to this object alone.
    static_cast<AM_MEDIA_TYPE&>(*this) = copy;
    return S_OK;
}

BOOL CMediaType::IsValid() const {
    return IsEqualGUID(majortype, GUID_NULL) ? FALSE : TRUE;
}

ULONG CMediaType::GetSampleSize() const {
    return IsFixedSize() ? lSampleSize : 0;
}

void CMediaType::SetSampleSize(ULONG sz) {
    if (sz == 0) {
        SetVariableSize();
    } else {
        bFixedSizeSamples = TRUE;
        lSampleSize = sz;
    }
}

void CMediaType::SetVariableSize() {
    // lSampleSize keeps its old value, but GetSampleSize reports 0 while the type is not fixed
    // size.
    bFixedSizeSamples = FALSE;
}

void CMediaType::SetTemporalCompression(BOOL bCompressed) {
    bTemporalCompression = bCompressed;
}

BOOL CMediaType::SetFormat(BYTE* pFormat, ULONG length) {
    if (length != 0 && pFormat == nullptr) {
        return FALSE;
    }
    if (length == 0) {
        ResetFormatBuffer();
        return TRUE;
    }
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (block == nullptr) {
        return FALSE;
    }
    std::memcpy(block, pFormat, length);
    // The old block goes after the copy, so pFormat may point into it, and a failed allocation
    // leaves the old format untouched.
    CoTaskMemFree(pbFormat);
    pbFormat = block;
    cbFormat = length;
    return TRUE;
}

void CMediaType::ResetFormatBuffer() {
    CoTaskMemFree(pbFormat);
    cbFormat = 0;
    pbFormat = nullptr;
}

// Contents are not preserved: a new block is uninitialised, while a request for the current length
// returns the existing block with its old bytes. On failure the old format stays.
BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
    if (length == cbFormat && pbFormat != nullptr) {
        return pbFormat;
    }
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (block == nullptr) {
        return nullptr;
    }
    CoTaskMemFree(pbFormat);
    pbFormat = block;
    cbFormat = length;
    return pbFormat;
}

// Keeps as many old bytes as fit. Growing from 40 to 64 copies 40 and leaves the last 24
// uninitialised; shrinking from 40 to 16 copies the first 16. A null result means the old block is
// still in place.
BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
    if (length == cbFormat && pbFormat != nullptr) {
        return pbFormat;
    }
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (block == nullptr) {
        return nullptr;
    }
    if (pbFormat != nullptr) {
        std::memcpy(block, pbFormat, std::min(length, cbFormat));
        CoTaskMemFree(pbFormat);
    }
    pbFormat = block;
    cbFormat = length;
    return pbFormat;
}

void CMediaType::InitMediaType() {
    // Releasing first is valid in the constructors only because AM_MEDIA_TYPE() has zeroed the
    // base; on uninitialised memory it would free random pointers.
    FreeMediaType(*this);
    static_cast<AM_MEDIA_TYPE&>(*this) = AM_MEDIA_TYPE{};
    lSampleSize = 1;
    bFixedSizeSamples = TRUE;
}

// A GUID_NULL field in ppartial matches anything. A partial type with just a major type accepts
// every subtype and format of it, but once a format type is given, the format block must match
// byte for byte too.
BOOL CMediaType::MatchesPartial(const CMediaType* ppartial) const {
    if (!IsEqualGUID(ppartial->majortype, GUID_NULL) && !IsEqualGUID(majortype, ppartial->majortype)) {
        return FALSE;
    }
    if (!IsEqualGUID(ppartial->subtype, GUID_NULL) && !IsEqualGUID(subtype, ppartial->subtype)) {
        return FALSE;
    }
    if (!IsEqualGUID(ppartial->formattype, GUID_NULL)) {
        if (!IsEqualGUID(formattype, ppartial->formattype) || cbFormat != ppartial->cbFormat) {
            return FALSE;
        }
        if (cbFormat != 0 && std::memcmp(pbFormat, ppartial->pbFormat, cbFormat) != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// The subtype is not considered: a type with major and format types set but no subtype counts as
// complete, and AgreeMediaType tries it as it stands.
BOOL CMediaType::IsPartiallySpecified() const {
    return IsEqualGUID(majortype, GUID_NULL) || IsEqualGUID(formattype, GUID_NULL) ? TRUE : FALSE;
}
