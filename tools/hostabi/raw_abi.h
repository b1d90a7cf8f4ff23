// The filter module as a host sees it: two exported functions, a class id,
// interface ids and vtable slot orders. Nothing here comes from the module's
// own headers, so a host built on this file checks the binary contract rather
// than reusing it.
//
// An interface pointer points to an object whose first word points to its
// vtable, an array of function pointers; every method takes the object
// pointer first. HRESULT and ULONG are 32 bits, BOOL is a 32-bit int.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>
// COM methods and the two exports use this convention on Windows. On 32-bit x86 the callee removes
// the arguments, so a call without it would unbalance the stack. The host callbacks below do not
// carry it.
#define ZFW_STDCALL __stdcall
#else
#include <dlfcn.h>
#define ZFW_STDCALL
#endif

namespace zfw::hostabi {

using HResult = int32_t;
using ULong = uint32_t;
using Bool32 = int32_t;

#ifdef _WIN32
using OleChar = wchar_t;
#else
using OleChar = char16_t;
#endif
// The BSTR byte counts and the structure sizes below build on two-byte characters.
static_assert(sizeof(OleChar) == 2);

// A BSTR points at its first character; the 32-bit byte length (without the
// terminator) sits in the four bytes before it.
using Bstr = OleChar*;

// Status codes. Named in our own style so that they never meet the
// platform's macros of the same meaning.
inline constexpr HResult kOk = 0;
// Positive, so Succeeded is true for it. Where it means "no" or "no more", compare with kOk
// instead.
inline constexpr HResult kFalse = 1;
// The literal does not fit a signed 32-bit int. The cast keeps the bits and gives a negative
// value, here -2147467263, which Succeeded reads as a failure.
inline constexpr HResult kNotImpl = static_cast<HResult>(0x80004001u);
inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002u);
inline constexpr HResult kPointer = static_cast<HResult>(0x80004003u);
inline constexpr HResult kFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000Eu);
inline constexpr HResult kNoAggregation = static_cast<HResult>(0x80040110u);
inline constexpr HResult kClassNotAvailable = static_cast<HResult>(0x80040111u);
inline constexpr HResult kNotConnected = static_cast<HResult>(0x80040209u);
inline constexpr HResult kNotFound = static_cast<HResult>(0x80040216u);
inline constexpr HResult kTypeNotAccepted = static_cast<HResult>(0x8004022Au);
// The top bit is set, so this counts as a failure too.
inline constexpr HResult kSaveRunning = static_cast<HResult>(0xA004050Bu);

// The top bit of an HRESULT marks failure, so the sign alone decides: 0 and 1 succeed, 0x80004005
// is negative and fails.
inline bool Succeeded(HResult hr) {
    return hr >= 0;
}

// Field order and widths follow the platform's GUID, since pointers to this type cross the module
// boundary.
struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];

    // Comparing raw bytes works because there is no padding: 4 + 2 + 2 + 8 = 16, which the
    // assertion below holds fast.
    friend bool operator==(const Guid& a, const Guid& b) { return std::memcmp(&a, &b, sizeof(Guid)) == 0; }
};
static_assert(sizeof(Guid) == 16);

inline std::string ToString(const Guid& g) {
    // The text takes 38 characters and a terminator, which fits in 40. The first two bytes of
    // data4 form the fourth group, so IUnknown's id ends in -C000-000000000046.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                  g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                  g.data4[7]);
    return text;
}

inline std::string HResultText(HResult hr) {
    char text[16];
    // The cast to unsigned matches %X and shows a failure as its usual hex code: kFail gives
    // 0x80004005.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
    return text;
}

// The module's class.
inline constexpr Guid kCLSID_ZFileWriterFilter = {
    0x19369725, 0x3BC6, 0x4AA4, {0x9E, 0x14, 0x60, 0x3C, 0xAE, 0xBA, 0x5F, 0x0D}};

// COM and DirectShow interfaces.
inline constexpr Guid kIID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIID_IPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// This id and the next four differ only in data1, so one wrong digit there can name another valid
// interface instead of failing.
inline constexpr Guid kIID_IMediaFilter = {
    0x56A86899, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr Guid kIID_IBaseFilter = {
    0x56A86895, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr Guid kIID_IPin = {
    0x56A86891, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr Guid kIID_IEnumPins = {
    0x56A86892, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr Guid kIID_IMemInputPin = {
    0x56A8689D, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr Guid kIID_IAMovieSetup = {
    0xA3D8CEC0, 0x7E5A, 0x11CF, {0xBB, 0xC5, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x20}};
inline constexpr Guid kIID_IAMFilterMiscFlags = {
    0x2DD74950, 0xA890, 0x11D1, {0xAB, 0xE8, 0x00, 0xA0, 0xC9, 0x05, 0xF3, 0x75}};
// A bit to test with & in the result of GetMiscFlags.
inline constexpr ULong kFilterMiscFlagIsRenderer = 0x1;

// The filter's own interfaces.
inline constexpr Guid kIID_IZFileWriterFilter = {
    0x14965479, 0x8220, 0x43D2, {0x92, 0x23, 0xB5, 0x43, 0x9A, 0x61, 0x7F, 0x6C}};
inline constexpr Guid kIID_IZFileWriterFilterTest = {
    0x304626B3, 0xE615, 0x4107, {0x88, 0x9A, 0x90, 0x0A, 0x5C, 0x81, 0x78, 0x00}};
inline constexpr Guid kIID_IZCutFileWriterFilter = {
    0xF0C4FF2E, 0x0F48, 0x4738, {0xA6, 0x3A, 0x4A, 0x2A, 0xD4, 0x2A, 0xB0, 0xE8}};

// Media types.
inline constexpr Guid kGUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr Guid kMEDIATYPE_Stream = {
    0xE436EB83, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr Guid kMEDIASUBTYPE_Avi = {
    0xE436EB88, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr Guid kMEDIATYPE_Video = {
    0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid kMEDIATYPE_Audio = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// AM_MEDIA_TYPE.
struct MediaType {
    Guid majortype;
    Guid subtype;
    Bool32 bFixedSizeSamples;
    Bool32 bTemporalCompression;
    ULong lSampleSize;
    Guid formattype;
    void* pUnk;
    // The number of bytes at pbFormat. A type initialized with {} has 0 here and a null pointer,
    // thus no format block.
    ULong cbFormat;
    uint8_t* pbFormat;
};
// On 64 bits, formattype ends at byte 60, four bytes of padding put pUnk at 64, cbFormat sits at
// 72 and pbFormat at 80, which makes 88.
static_assert(sizeof(void*) != 8 || sizeof(MediaType) == 88);
static_assert(offsetof(MediaType, pUnk) == 64 || sizeof(void*) != 8);

// The fixed underlying type gives both enums the 32 bits the interface uses. The methods below
// take int32_t, to which these values convert.
enum PinDirection : int32_t { kPinDirInput = 0, kPinDirOutput = 1 };
enum FilterState : int32_t { kStateStopped = 0, kStatePaused = 1, kStateRunning = 2 };

// PIN_INFO; pFilter is referenced and the caller releases it.
struct PinInfo {
    void* pFilter;
    int32_t dir;
    OleChar achName[128];
};
// On 64 bits: 8 for the pointer, 4 for dir and 256 for the name make 268, rounded up to 272 for
// the pointer's alignment.
static_assert(sizeof(void*) != 8 || sizeof(PinInfo) == 272);

// FILTER_INFO; pGraph is referenced when not null.
struct FilterInfo {
    OleChar achName[128];
    void* pGraph;
};

// ALLOCATOR_PROPERTIES.
struct AllocatorProperties {
    int32_t cBuffers;
    int32_t cbBuffer;
    int32_t cbAlign;
    int32_t cbPrefix;
};

// Host callbacks: plain functions, the platform's default calling convention.
using SampleTimeCallback = HResult (*)(int64_t* measureTime, double* sampleNumber, void* contextA,
                                       int32_t batched);
using MeasureTimeCallback = HResult (*)(int64_t position, void* contextB, int64_t* measureTime, bool isVideo);
using FrameCounterCallback = HResult (*)(void* contextB, int32_t* dropped, int32_t* delivered);
using ProgressCallback = HResult (*)(uint32_t* done, uint32_t* total, void* contextA);
using NotifyCallback = HResult (*)(int32_t kind, HResult code, Bstr text, void* contextA);
using SaveDoneCallback = HResult (*)(bool aborted, double framesPerSecond, void* contextA,
                                     bool endedByTrigger, bool empty);
using DurationCallback = HResult (*)(double* seconds, void* contextA);

// ---------------------------------------------------------------------------
// Strings crossing the boundary.

inline std::u16string ToU16(const OleChar* text) {
    std::u16string out;
    // Null gives an empty string. The copy runs to the first zero character and does not look at a
    // BSTR's length prefix, so text after an embedded zero is left out.
    if (text != nullptr) {
        for (; *text != 0; ++text) {
            // wchar_t and char16_t are separate types even where both have 16 bits.
            out.push_back(static_cast<char16_t>(*text));
        }
    }
    return out;
}

// For printing; characters outside ASCII become '?'.
inline std::string ToNarrow(const OleChar* text) {
    std::string out;
    for (char16_t c : ToU16(text)) {
        // Works on UTF-16 units, so a character stored as a surrogate pair prints as two question
        // marks.
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// Empty text gives a valid empty BSTR, not null; null means that the allocation failed. Release
// the result with FreeBstr.
inline Bstr AllocBstr(std::u16string_view text) {
#ifdef _WIN32
    std::wstring wide(text.begin(), text.end());
    // The length is passed explicitly, so zero characters inside the text are kept.
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
#else
    const uint32_t bytes = static_cast<uint32_t>(text.size() * sizeof(OleChar));
    // Prefix, characters and terminator in one block: for three characters, 4 + 6 + 2 = 12 bytes,
    // with 6 stored in the prefix.
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OleChar)));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &bytes, sizeof bytes);
    // The caller gets a pointer four bytes into the block, so it must not go to free() directly.
    auto* chars = reinterpret_cast<OleChar*>(block + sizeof(uint32_t));
    for (std::size_t i = 0; i < text.size(); ++i) {
        chars[i] = text[i];
    }
    // Not counted in the prefix, but readers such as ToU16 stop at it.
    chars[text.size()] = 0;
    return chars;
#endif
}

inline void FreeBstr(Bstr text) {
#ifdef _WIN32
    SysFreeString(text);
#else
    if (text != nullptr) {
        // Steps back over the length prefix to the address malloc returned. The null test comes
        // first, since stepping back from null would hand free() a bogus address.
        std::free(reinterpret_cast<unsigned char*>(text) - sizeof(uint32_t));
    }
#endif
}

// Memory the module hands out for the caller to free (IPin::QueryId,
// IBaseFilter::QueryVendorInfo): the task allocator, which outside Windows
// is the C heap.
inline void FreeTaskMem(void* block) {
#ifdef _WIN32
    CoTaskMemFree(block);
#else
    std::free(block);
#endif
}

// An owned BSTR for in-parameters; the caller keeps ownership across the call.
class BstrString {
public:
    // If the allocation fails, get() returns null.
    explicit BstrString(std::u16string_view text) : text_(AllocBstr(text)) {}
    ~BstrString() { FreeBstr(text_); }
    // Two owners of one BSTR would free it twice.
    BstrString(const BstrString&) = delete;
    BstrString& operator=(const BstrString&) = delete;
    // Borrowed: valid only as long as this object lives, and not to be freed by the caller.
    Bstr get() const { return text_; }

private:
    Bstr text_;
};

inline std::u16string ToU16(std::string_view ascii) {
    // Widens each byte on its own without decoding, so the text has to be ASCII as the parameter
    // says.
    return std::u16string(ascii.begin(), ascii.end());
}

// ---------------------------------------------------------------------------
// Calling through vtable slots.

using AnyFunction = void (*)();

// Turns a slot number into a callable pointer. Nothing is checked at run time: the object must not
// be null, the index must lie within its vtable, and Fn must match the real signature.
template <class Fn>
Fn Slot(const void* object, std::size_t index) {
    const AnyFunction* vtable = nullptr;
    // Reads the object's first word, the vtable's address. Copying the bytes avoids treating the
    // object as a type it is not.
    std::memcpy(&vtable, object, sizeof vtable);
    AnyFunction fn = nullptr;
    // The index counts whole pointers: on 64 bits, slot 3 lies 24 bytes into the table.
    std::memcpy(&fn, vtable + index, sizeof fn);
    return reinterpret_cast<Fn>(fn);
}

// Declared ahead because UnknownView names it as a friend.
template <class View>
class Ref;

// A non-owning view of an interface pointer. The parameter types of each
// method are those of the slot: the call passes exactly these types.
class UnknownView {
public:
    UnknownView() = default;
    // Takes no reference: whoever made the view must keep the object alive while it is used.
    explicit UnknownView(void* object) : p_(object) {}
    void* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // These three slots open every interface, which is why the methods of the derived views start
    // at slot 3.
    HResult QueryInterface(const Guid& iid, void** out) const { return Call<HResult>(0, &iid, out); }
    ULong AddRef() const { return Call<ULong>(1); }
    ULong Release() const { return Call<ULong>(2); }

protected:
    // P is deduced from the arguments, so the wrappers' parameter types become the function type
    // that is called: Run(int64_t) calls slot 6 as HResult(void*, int64_t). Changing a parameter
    // type in a wrapper changes the call itself, without a compiler error.
    template <class R, class... P>
    R Call(std::size_t index, P... args) const {
        using Fn = R(ZFW_STDCALL*)(void*, P...);
        // The pointer serves twice, to find the vtable and as the object argument in front. A null
        // view crashes here, so test it before calling.
        return Slot<Fn>(p_, index)(p_, args...);
    }

private:
    // Lets Ref adopt, clear and hand out the address of p_.
    template <class View>
    friend class Ref;
    void* p_ = nullptr;
};

class ClassFactory : public UnknownView {
public:
    using UnknownView::UnknownView;
    // Pass a null outer for an object that is not aggregated. On success the new object arrives
    // with a reference that the caller owns.
    HResult CreateInstance(void* outer, const Guid& iid, void** out) const {
        return Call<HResult>(3, outer, &iid, out);
    }
    HResult LockServer(Bool32 lock) const { return Call<HResult>(4, lock); }
};

// IBaseFilter with IPersist and IMediaFilter before it.
class BaseFilter : public UnknownView {
public:
    using UnknownView::UnknownView;
    // The slots follow the inheritance chain: 3 from IPersist, 4 to 9 from IMediaFilter, 10 to 14
    // from IBaseFilter itself.
    HResult GetClassID(Guid* clsid) const { return Call<HResult>(3, clsid); }
    HResult Stop() const { return Call<HResult>(4); }
    HResult Pause() const { return Call<HResult>(5); }
    HResult Run(int64_t start) const { return Call<HResult>(6, start); }
    HResult GetState(uint32_t timeoutMs, int32_t* state) const { return Call<HResult>(7, timeoutMs, state); }
    HResult SetSyncSource(void* clock) const { return Call<HResult>(8, clock); }
    HResult GetSyncSource(void** clock) const { return Call<HResult>(9, clock); }
    HResult EnumPins(void** pins) const { return Call<HResult>(10, pins); }
    HResult FindPin(const OleChar* id, void** pin) const { return Call<HResult>(11, id, pin); }
    HResult QueryFilterInfo(FilterInfo* info) const { return Call<HResult>(12, info); }
    HResult JoinFilterGraph(void* graph, const OleChar* name) const { return Call<HResult>(13, graph, name); }
    HResult QueryVendorInfo(OleChar** info) const { return Call<HResult>(14, info); }
};

class FilterMiscFlags : public UnknownView {
public:
    using UnknownView::UnknownView;
    // The result is the flag word, not an HRESULT, so do not pass it to Succeeded.
    ULong GetMiscFlags() const { return Call<ULong>(3); }
};

class EnumPins : public UnknownView {
public:
    using UnknownView::UnknownView;
    // pins must have room for count pointers. Each one returned carries a reference, so a single
    // Ref::Put() suits only a count of 1.
    HResult Next(ULong count, void** pins, ULong* fetched) const {
        return Call<HResult>(3, count, pins, fetched);
    }
    HResult Skip(ULong count) const { return Call<HResult>(4, count); }
    HResult Reset() const { return Call<HResult>(5); }
    HResult Clone(void** copy) const { return Call<HResult>(6, copy); }
};

class Pin : public UnknownView {
public:
    using UnknownView::UnknownView;
    HResult Connect(void* receivePin, const MediaType* mt) const { return Call<HResult>(3, receivePin, mt); }
    HResult ReceiveConnection(void* connector, const MediaType* mt) const {
        return Call<HResult>(4, connector, mt);
    }
    HResult Disconnect() const { return Call<HResult>(5); }
    HResult ConnectedTo(void** pin) const { return Call<HResult>(6, pin); }
    // Fills in a copy whose format block, if there is one, the caller frees with FreeTaskMem.
    HResult ConnectionMediaType(MediaType* mt) const { return Call<HResult>(7, mt); }
    HResult QueryPinInfo(PinInfo* info) const { return Call<HResult>(8, info); }
    HResult QueryDirection(int32_t* dir) const { return Call<HResult>(9, dir); }
    HResult QueryId(OleChar** id) const { return Call<HResult>(10, id); }
    // Answers S_FALSE for a refusal, so compare with kOk; Succeeded would take it for a yes.
    HResult QueryAccept(const MediaType* mt) const { return Call<HResult>(11, mt); }
    HResult EnumMediaTypes(void** types) const { return Call<HResult>(12, types); }
    HResult QueryInternalConnections(void** pins, ULong* count) const {
        return Call<HResult>(13, pins, count);
    }
    HResult EndOfStream() const { return Call<HResult>(14); }
    HResult BeginFlush() const { return Call<HResult>(15); }
    HResult EndFlush() const { return Call<HResult>(16); }
    // The double shows why exact types matter: many platforms pass it in another kind of register
    // than the integers.
    HResult NewSegment(int64_t start, int64_t stop, double rate) const {
        return Call<HResult>(17, start, stop, rate);
    }
};

// Belongs to an input pin: query the pin for it, not the filter.
class MemInputPin : public UnknownView {
public:
    using UnknownView::UnknownView;
    HResult GetAllocator(void** allocator) const { return Call<HResult>(3, allocator); }
    HResult NotifyAllocator(void* allocator, Bool32 readOnly) const {
        return Call<HResult>(4, allocator, readOnly);
    }
    HResult GetAllocatorRequirements(AllocatorProperties* props) const { return Call<HResult>(5, props); }
    HResult Receive(void* sample) const { return Call<HResult>(6, sample); }
    HResult ReceiveMultiple(void** samples, int32_t count, int32_t* processed) const {
        return Call<HResult>(7, samples, count, processed);
    }
    HResult ReceiveCanBlock() const { return Call<HResult>(8); }
};

// IZFileWriterFilter.
class FileWriter : public UnknownView {
public:
    using UnknownView::UnknownView;
    // Nanoseconds here, but milliseconds in Trigger: one second is 1'000'000'000 for this call and
    // 1000 for that one.
    HResult SetRingBufferDuration(int64_t durationNs) const { return Call<HResult>(3, durationNs); }
    // The host example calls this with start 1 to trigger and with start 0 to release.
    HResult Trigger(int64_t preTriggerMs, int64_t postTriggerMs, int32_t start) const {
        return Call<HResult>(4, preTriggerMs, postTriggerMs, start);
    }
    HResult SetSaveEvent(void** event) const { return Call<HResult>(5, event); }
    HResult Save(double* framesPerSecond, int32_t async) const {
        return Call<HResult>(6, framesPerSecond, async);
    }
    // The three switches travel as 32-bit ints, not as C++ bool, to fit the slot's parameters.
    // Mode 0 is the continuous and mode 2 the triggered recording in the demos.
    HResult SetRecordMode(int32_t mode, int32_t direct, int32_t triggerWhileSaving) const {
        return Call<HResult>(7, mode, direct, triggerWhileSaving);
    }
    HResult SetSizeLimit(int32_t splitBuffer, int32_t limitEnabled, int32_t limit) const {
        return Call<HResult>(8, splitBuffer, limitEnabled, limit);
    }
    HResult GetFrameRate(float* framesPerSecond) const { return Call<HResult>(9, framesPerSecond); }
    HResult GetInsertedFrameCount(int32_t* count) const { return Call<HResult>(10, count); }
    HResult GetDropLevel(int32_t* level) const { return Call<HResult>(11, level); }
    // The path stays the caller's; the host example frees it right after the call.
    HResult StartRecording(Bstr path) const { return Call<HResult>(12, path); }
    HResult PrepareNextRecording(Bstr path) const { return Call<HResult>(13, path); }
    HResult SwitchToNextRecording() const { return Call<HResult>(14); }
    HResult AbortSave() const { return Call<HResult>(15); }
    // The answer is the status code itself: kOk while saving, kFalse otherwise. The demo treats
    // other codes as errors.
    HResult IsSaving() const { return Call<HResult>(16); }
    HResult PauseRecording() const { return Call<HResult>(17); }
    HResult ResumeRecording() const { return Call<HResult>(18); }
    // Function and context are registered together, and the context comes back as an argument of
    // the callback. It must therefore stay valid as long as the filter may call.
    HResult SetSampleTimeCallback(SampleTimeCallback fn, void* context, int32_t live) const {
        return Call<HResult>(19, fn, context, live);
    }
    HResult SetMeasureTimeCallback(MeasureTimeCallback fn, void* context) const {
        return Call<HResult>(20, fn, context);
    }
    HResult SetFrameCounterCallback(FrameCounterCallback fn, void* context) const {
        return Call<HResult>(21, fn, context);
    }
    HResult SetProgressCallback(ProgressCallback fn, void* context) const {
        return Call<HResult>(22, fn, context);
    }
    HResult SetNotifyCallback(NotifyCallback fn, void* context) const {
        return Call<HResult>(23, fn, context);
    }
    HResult SetSaveDoneCallback(SaveDoneCallback fn, void* context) const {
        return Call<HResult>(24, fn, context);
    }
    HResult SetDurationCallback(DurationCallback fn, void* context) const {
        return Call<HResult>(25, fn, context);
    }
};

// IZFileWriterFilterTest. The list of ReadAllMeasureValues is the standard
// library's, shared by host and module in one process.
class FileWriterTest : public UnknownView {
public:
    using UnknownView::UnknownView;
    HResult ReadSample(Bstr path, void* buffer, int32_t* size, int32_t stream, int32_t sampleNumber,
                       int64_t* measureTime) const {
        return Call<HResult>(3, path, buffer, size, stream, sampleNumber, measureTime);
    }
    // Takes up slot 4, so the methods after it keep their numbers.
    HResult TestReserved() const { return Call<HResult>(4); }
    HResult ReadMeasureValue(Bstr path, int32_t stream, int32_t sampleNumber, int64_t* measureTime) const {
        return Call<HResult>(5, path, stream, sampleNumber, measureTime);
    }
    HResult ReadSampleCount(Bstr path, int32_t* stream, int32_t* count) const {
        return Call<HResult>(6, path, stream, count);
    }
    HResult ReadAllMeasureValues(Bstr path, std::list<int64_t>* values) const {
        return Call<HResult>(7, path, values);
    }
};

// IZCutFileWriterFilter.
class CutFileWriter : public UnknownView {
public:
    using UnknownView::UnknownView;
    HResult SetCutSourceFile(Bstr path) const { return Call<HResult>(3, path); }
    HResult SetCutDestinationFile(Bstr path) const { return Call<HResult>(4, path); }
    // The two positions go by address, unlike the times in GetCutPosition, which go by value.
    HResult PrepareCut(const int64_t* start, const int64_t* stop, int32_t reservedFlag) const {
        return Call<HResult>(5, start, stop, reservedFlag);
    }
    HResult GetCutPosition(double* position, int64_t measureTime, int64_t timeShift,
                           int32_t asSampleIndex) const {
        return Call<HResult>(6, position, measureTime, timeShift, asSampleIndex);
    }
    HResult ExecuteCut() const { return Call<HResult>(7); }
    // There is no out-parameter; the status code is the whole answer.
    HResult IsCutPrepared() const { return Call<HResult>(8); }
};

// An owned reference: released when it goes.
template <class View>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already holds.
    explicit Ref(void* adopted) { view_.p_ = adopted; }
    // Runs code in the module, so the Module must outlive every Ref to its objects.
    ~Ref() { Reset(); }
    // The source is left null, so the reference is released once, by the new owner.
    Ref(Ref&& other) noexcept : view_(std::exchange(other.view_, View{})) {}
    Ref& operator=(Ref&& other) noexcept {
        // Without this test, moving a Ref onto itself would release its reference and leave it
        // null.
        if (this != &other) {
            Reset();
            view_ = std::exchange(other.view_, View{});
        }
        return *this;
    }
    // A copy would be a second owner without an AddRef and would release once too often.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    // Does not test for null; check the Ref first when the call that filled it may have failed.
    const View* operator->() const { return &view_; }
    const View& view() const { return view_; }
    void* get() const { return view_.p_; }
    explicit operator bool() const { return view_.p_ != nullptr; }

    // Out-parameter slot for a call that hands out a new reference.
    void** Put() {
        // The callee overwrites the slot without releasing what was there, so an old reference has
        // to go first. After a failed call the Ref then does not hold a stale object.
        Reset();
        return &view_.p_;
    }

    void Reset() {
        if (view_.p_ != nullptr) {
            view_.Release();
            // Cleared so that a later Reset or the destructor does not release again.
            view_.p_ = nullptr;
        }
    }

    // Gives up ownership without releasing.
    void* Detach() { return std::exchange(view_.p_, nullptr); }

private:
    View view_{};
};

// QueryInterface into an owned reference; the HRESULT is returned.
template <class To>
HResult Query(const UnknownView& from, const Guid& iid, Ref<To>& out) {
    // Put() empties out before the query runs, so from must not be out's own view, and its object
    // needs another reference to keep it alive.
    return from.QueryInterface(iid, out.Put());
}

// ---------------------------------------------------------------------------
// Objects the host implements and hands to the module (an aggregating outer
// object; later samples, pins, clocks). The module calls them as C++ objects
// of its IUnknown, so they are C++ objects too, derived from an interface of
// the Windows name: type checks inside the module (the sanitizers' dynamic
// type check compares type names) then see a type they know.

#ifdef _WIN32
using HostInterfaceBase = ::IUnknown;
using HostHResult = HRESULT;
using HostULong = ULONG;
using HostIid = IID;
#else
}  // namespace zfw::hostabi

// The three slots every interface begins with, under the Windows name.
struct IUnknown {
    // The declaration order fixes slots 0, 1 and 2, the same numbers UnknownView calls. Do not
    // reorder these or put a virtual function before them.
    virtual zfw::hostabi::HResult QueryInterface(const zfw::hostabi::Guid& iid, void** out) = 0;
    virtual zfw::hostabi::ULong AddRef() = 0;
    virtual zfw::hostabi::ULong Release() = 0;

protected:
    // Protected, so nobody can delete through the interface instead of calling Release. Not
    // virtual, because a virtual destructor would add entries to the vtable and shift the slots of
    // derived interfaces.
    ~IUnknown() = default;
};

namespace zfw::hostabi {
using HostInterfaceBase = ::IUnknown;
using HostHResult = HResult;
using HostULong = ULong;
using HostIid = Guid;
#endif

// ---------------------------------------------------------------------------
// The module and its two exports.

using DllGetClassObjectFn = HResult(ZFW_STDCALL*)(const Guid* clsid, const Guid* iid, void** out);
using DllCanUnloadNowFn = HResult(ZFW_STDCALL*)();

#ifdef _WIN32
using ModuleHandle = HMODULE;
#else
using ModuleHandle = void*;
#endif

// Loads the module file; on failure returns null and says why in error.
inline ModuleHandle LoadModuleFile(const std::string& path, std::string& error) {
#ifdef _WIN32
    ModuleHandle handle = LoadLibraryA(path.c_str());
    if (handle == nullptr) {
        // Read at once, before another system call can replace the error code.
        error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    }
    return handle;
#else
    // A bare file name would send dlopen through the library search path.
    const std::string name = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW resolves all symbols at load time, so a missing one is reported here and not in the
    // middle of a call. RTLD_LOCAL keeps the module's symbols from serving libraries loaded later.
    ModuleHandle handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Called once and kept, since dlerror clears its message when read. It can return null,
        // which must not be assigned to a std::string.
        const char* why = dlerror();
        error = why != nullptr ? why : "dlopen failed";
    }
    return handle;
#endif
}

inline AnyFunction FindExport(ModuleHandle handle, const char* name) {
#ifdef _WIN32
    return reinterpret_cast<AnyFunction>(GetProcAddress(handle, name));
#else
    // A missing export gives null, which Load tests for.
    void* symbol = dlsym(handle, name);
    AnyFunction fn = nullptr;
    static_assert(sizeof symbol == sizeof fn);
    // Copies the bits, as standard C++ does not promise a cast from void* to a function pointer.
    // The assertion above makes sure that the sizes agree.
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
#endif
}

// After this call, pointers to the module's functions and vtables are dead.
inline void UnloadModuleFile(ModuleHandle handle) {
#ifdef _WIN32
    FreeLibrary(handle);
#else
    dlclose(handle);
#endif
}

// Owns the loaded file and its two entry points. Declare it before the Refs to the module's
// objects so that it is destroyed after them.
class Module {
public:
    Module() = default;
    ~Module() { Unload(); }
    // Two owners of one handle would unload the file twice.
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Loads the file and resolves both exports; false with error text otherwise.
    bool Load(const std::string& path, std::string& error) {
        // Loading again drops the earlier module first, so no references into that one may be
        // left.
        Unload();
        handle_ = LoadModuleFile(path, error);
        if (handle_ == nullptr) {
            return false;
        }
        getClassObject_ = reinterpret_cast<DllGetClassObjectFn>(FindExport(handle_, "DllGetClassObject"));
        canUnloadNow_ = reinterpret_cast<DllCanUnloadNowFn>(FindExport(handle_, "DllCanUnloadNow"));
        // Both exports are required. If both are missing, the text names DllGetClassObject.
        if (getClassObject_ == nullptr || canUnloadNow_ == nullptr) {
            error = std::string("export missing: ") +
                    (getClassObject_ == nullptr ? "DllGetClassObject" : "DllCanUnloadNow");
            // Resets the object, so loaded() is false after a failed Load.
            Unload();
            return false;
        }
        return true;
    }

    // Does nothing harmful when repeated, since a null handle is skipped. It does not ask
    // CanUnloadNow; a caller who needs that answer asks first, as the demo's Run does.
    void Unload() {
        if (handle_ != nullptr) {
            UnloadModuleFile(handle_);
        }
        handle_ = nullptr;
        getClassObject_ = nullptr;
        canUnloadNow_ = nullptr;
    }

    bool loaded() const { return handle_ != nullptr; }

    // Only after Load has returned true; before that the function pointer is null. The ids go by
    // address, as the export expects them.
    HResult GetClassObject(const Guid& clsid, const Guid& iid, void** out) const {
        return getClassObject_(&clsid, &iid, out);
    }
    // kOk means that the module may go, kFalse that it is still in use. It has the same
    // precondition as GetClassObject.
    HResult CanUnloadNow() const { return canUnloadNow_(); }

private:
    // Outside Load these three are either all set or all null.
    ModuleHandle handle_ = nullptr;
    DllGetClassObjectFn getClassObject_ = nullptr;
    DllCanUnloadNowFn canUnloadNow_ = nullptr;
};

}  // namespace zfw::hostabi
