// DirectShow interfaces, structures, GUIDs and codes under their Windows
// names. Every interface carries the Windows method set in the Windows order,
// pure virtual and without a virtual destructor, so slot numbers match.
#pragma once

// The Windows build takes the system's declarations instead.
#ifdef _WIN32
#include "platform/windows/dshow.h"
#else

#include "platform/com.h"

using REFERENCE_TIME = LONGLONG;
using HEVENT = DWORD_PTR;
using HSEMAPHORE = DWORD_PTR;

// Declared ahead because the structures and interfaces below point at one another: PIN_INFO holds
// an IBaseFilter pointer long before that interface is defined.
struct IBaseFilter;
struct IEnumFilters;
struct IEnumMediaTypes;
struct IEnumPins;
struct IFilterGraph;
struct IMediaSample;
struct IMemAllocator;
struct IPin;
struct IReferenceClock;

// ---- Structures ---------------------------------------------------------------
struct AM_MEDIA_TYPE {
    // majortype names the broad kind of data and subtype the exact coding within it; both are
    // compared when two pins agree on a type.
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    // Meaningful when bFixedSizeSamples is set; for samples of varying size it carries no usable
    // length.
    ULONG lSampleSize;
    // Says which structure pbFormat points at. Check this and cbFormat before casting:
    // FORMAT_VideoInfo, for example, needs at least the 88 bytes of VIDEOINFOHEADER.
    GUID formattype;
    // When not null, the structure owns a reference, so a plain member copy needs an AddRef of its
    // own, just as pbFormat needs a block of its own.
    IUnknown* pUnk;
    ULONG cbFormat;
    BYTE* pbFormat;  // CoTaskMemAlloc'd, cbFormat bytes
};
// Holds with 8-byte pointers: the fields up to formattype take 60 bytes, padding makes 64, pUnk
// ends at 72, cbFormat and padding at 80, pbFormat at 88.
static_assert(sizeof(AM_MEDIA_TYPE) == 88);
using _AMMediaType = AM_MEDIA_TYPE;

// The direction is seen from the filter that owns the pin: data enters the filter through an input
// pin.
enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

// Both limits count the terminator, which leaves 127 characters of text.
#define MAX_PIN_NAME 128
#define MAX_FILTER_NAME 128

struct PIN_INFO {
    // Whoever receives the filled structure must release this pointer if it is not null, or the
    // filter stays alive.
    IBaseFilter* pFilter;  // referenced
    PIN_DIRECTION dir;
    WCHAR achName[MAX_PIN_NAME];
};

struct FILTER_INFO {
    WCHAR achName[MAX_FILTER_NAME];
    // Null while the filter belongs to no graph; otherwise the receiver of the structure releases
    // it.
    IFilterGraph* pGraph;  // referenced
};

// Paused lies between the other two: a graph passes through it on the way from stopped to running,
// and buffers are filled there before the clock starts.
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

struct ALLOCATOR_PROPERTIES {
    LONG cBuffers;
    // The usable size of one buffer; the cbPrefix bytes in front of it are not included.
    LONG cbBuffer;
    LONG cbAlign;
    LONG cbPrefix;
};

struct AM_SAMPLE2_PROPERTIES {
    // Fields are laid out so that a caller can ask for the leading part alone: the first 32 bytes
    // reach through tStop.
    DWORD cbData;
    DWORD dwTypeSpecificFlags;
    DWORD dwSampleFlags;
    // Bytes of valid data, as opposed to cbBuffer, which is the room in the buffer.
    LONG lActual;
    // Read tStart only if AM_SAMPLE_TIMEVALID is set, and tStop only if AM_SAMPLE_STOPVALID is set
    // as well.
    REFERENCE_TIME tStart;
    REFERENCE_TIME tStop;
    DWORD dwStreamId;
    // Goes with AM_SAMPLE_TYPECHANGED. This pointer still belongs to the sample, unlike the copy
    // that IMediaSample::GetMediaType hands out, so the reader must not free it.
    AM_MEDIA_TYPE* pMediaType;
    BYTE* pbBuffer;
    LONG cbBuffer;
};

// AM_SAMPLE2_PROPERTIES.dwSampleFlags
#define AM_SAMPLE_SPLICEPOINT 0x01
// The data is needed to decode what follows but is not meant to be shown.
#define AM_SAMPLE_PREROLL 0x02
// This sample does not follow on from the one before, as after a seek or dropped data.
#define AM_SAMPLE_DATADISCONTINUITY 0x04
#define AM_SAMPLE_TYPECHANGED 0x08
#define AM_SAMPLE_TIMEVALID 0x10
#define AM_SAMPLE_TIMEDISCONTINUITY 0x40
#define AM_SAMPLE_FLUSH_ON_PAUSE 0x80
// Separate from the start flag, because a sample may have a start and no stop. With both times the
// flags contain 0x10 | 0x100 = 0x110.
#define AM_SAMPLE_STOPVALID 0x100
#define AM_SAMPLE_ENDOFSTREAM 0x200
// These two are values for dwStreamId, not bits of dwSampleFlags.
#define AM_STREAM_MEDIA 0
#define AM_STREAM_CONTROL 1

// IMemAllocator::GetBuffer flags
#define AM_GBF_PREVFRAMESKIPPED 1
#define AM_GBF_NOTASYNCPOINT 2
// Makes GetBuffer fail at once when no buffer is free, where it would otherwise block until one
// comes back.
#define AM_GBF_NOWAIT 4
#define AM_GBF_NODDSURFACELOCK 8

// IMediaSeeking capabilities and positioning flags
enum AM_SEEKING_SEEKING_CAPABILITIES {
    // Each capability is a bit of its own, so a set of them can be combined and passed to
    // CheckCapabilities in one call.
    AM_SEEKING_CanSeekAbsolute = 0x1,
    AM_SEEKING_CanSeekForwards = 0x2,
    AM_SEEKING_CanSeekBackwards = 0x4,
    AM_SEEKING_CanGetCurrentPos = 0x8,
    AM_SEEKING_CanGetStopPos = 0x10,
    AM_SEEKING_CanGetDuration = 0x20,
    AM_SEEKING_CanPlayBackwards = 0x40,
    AM_SEEKING_CanDoSegments = 0x80,
    AM_SEEKING_Source = 0x100
};
enum AM_SEEKING_SEEKING_FLAGS {
    // The low two bits form a number from 0 to 3, not two switches: 0x3 is incremental, not
    // absolute together with relative.
    AM_SEEKING_NoPositioning = 0x0,
    AM_SEEKING_AbsolutePositioning = 0x1,
    AM_SEEKING_RelativePositioning = 0x2,
    // Used for a stop position, which is then counted from the current position.
    AM_SEEKING_IncrementalPositioning = 0x3,
    // Mask before comparing: absolute with SeekToKeyFrame is 0x1 | 0x4 = 0x5, and 0x5 & 0x3 gives
    // back 0x1.
    AM_SEEKING_PositioningBitsMask = 0x3,
    AM_SEEKING_SeekToKeyFrame = 0x4,
    // Asks SetPositions to write the resulting positions back through its pointers as reference
    // times, so they must be writable.
    AM_SEEKING_ReturnTime = 0x8,
    AM_SEEKING_Segment = 0x10,
    AM_SEEKING_NoFlush = 0x20
};

struct RGBQUAD {
    // Blue comes first in memory, the order that bitmap palettes use.
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};

#define iPALETTE_COLORS 256
#define iMASK_COLORS 3

struct TRUECOLORINFO {
    // The masks stand before the colours, so the palette here starts 12 bytes in; in VIDEOINFO's
    // bare bmiColors view it starts at 0.
    DWORD dwBitMasks[iMASK_COLORS];
    RGBQUAD bmiColors[iPALETTE_COLORS];
};

struct VIDEOINFOHEADER {
    // An empty rectangle stands for the whole picture, so zero here is not an error.
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    // For example, 25 frames a second is 10,000,000 / 25 = 400,000.
    REFERENCE_TIME AvgTimePerFrame;  // 100 ns units
    // Kept last because a palette, colour masks or codec data may follow it directly; cbFormat can
    // therefore be larger than this structure.
    BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88);

// VIDEOINFOHEADER followed by room for a palette or colour masks.
struct VIDEOINFO {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
    // The views share the same bytes, and bmiHeader decides which applies: a palette for low bit
    // depths, masks for bit-field formats, TrueColorInfo when colours follow the masks.
    union {
        RGBQUAD bmiColors[iPALETTE_COLORS];
        DWORD dwBitMasks[iMASK_COLORS];
        TRUECOLORINFO TrueColorInfo;
    };
};
// The largest view is 12 + 1024 = 1036 bytes; 88 + 1036 = 1124 is rounded up to 1128 because the
// 64-bit time field needs 8-byte alignment.
static_assert(sizeof(VIDEOINFO) == 1128);
// Lets the common leading fields be found at the same place whichever of the two structures the
// block is read as.
static_assert(offsetof(VIDEOINFO, bmiHeader) == offsetof(VIDEOINFOHEADER, bmiHeader));

struct VIDEOINFOHEADER2 {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    // From here the layout parts from VIDEOINFOHEADER: bmiHeader moves from offset 48 to 72, so
    // code must choose the structure by formattype before reading it.
    DWORD dwInterlaceFlags;
    DWORD dwCopyProtectFlags;
    // The shape of the whole picture, such as 16 and 9, not of a single pixel.
    DWORD dwPictAspectRatioX;
    DWORD dwPictAspectRatioY;
    // Two names for the same 32 bits; writing one changes the other.
    union {
        DWORD dwControlFlags;
        DWORD dwReserved1;
    };
    DWORD dwReserved2;
    BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER2) == 112);

// Found in wFormatTag, it says the true coding is in SubFormat. The value does not fit a signed
// 16-bit number, so compare it as unsigned.
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

struct WAVEFORMATEXTENSIBLE {
    // Its cbSize counts the bytes after this member and must be at least 40 - 18 = 22 before the
    // fields below may be read.
    WAVEFORMATEX Format;
    union {
        // May be less than the container size in Format.wBitsPerSample, as with 24 valid bits in
        // 32.
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    // One bit per speaker position; front left and front right together are 0x3.
    DWORD dwChannelMask;
    GUID SubFormat;
};
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
// Proves that WAVEFORMATEX is packed to 18 bytes: 18 + 2 + 4 = 24. Padding it to 20 would push
// SubFormat further back.
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);

// ---- Interface ids ---------------------------------------------------------------
DEFINE_GUID(IID_IPersist, 0x0000010C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
// Ids are matched by value in QueryInterface, so each byte must agree with what the host uses.
// Many here share one tail and differ only in the first number, which makes a slip easy to miss.
DEFINE_GUID(IID_IMediaFilter, 0x56A86899, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IBaseFilter, 0x56A86895, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IPin, 0x56A86891, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IEnumPins, 0x56A86892, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IEnumFilters, 0x56A86893, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IEnumMediaTypes, 0x89C31040, 0x846B, 0x11CE, 0x97, 0xD3, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
DEFINE_GUID(IID_IReferenceClock, 0x56A86897, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMediaSample, 0x56A8689A, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMediaSample2, 0x36B73884, 0xC2C8, 0x11CF, 0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60);
DEFINE_GUID(IID_IMemAllocator, 0x56A8689C, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMemInputPin, 0x56A8689D, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IFilterGraph, 0x56A8689F, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMediaEventSink, 0x56A868A2, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMediaSeeking, 0x36B73880, 0xC2C8, 0x11CF, 0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60);
DEFINE_GUID(IID_IConfigAviMux, 0x5ACD6AA0, 0xF482, 0x11CE, 0x8B, 0x67, 0x00, 0xAA, 0x00, 0xA3, 0xF1, 0xA6);
// Filter self-registration; no object of this system offers it.
DEFINE_GUID(IID_IAMovieSetup, 0xA3D8CEC0, 0x7E5A, 0x11CF, 0xBB, 0xC5, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x20);
// What kind of filter a graph manager is looking at: it waits for EC_COMPLETE
// from every filter that says it is a renderer.
DEFINE_GUID(IID_IAMFilterMiscFlags, 0x2DD74950, 0xA890, 0x11D1, 0xAB, 0xE8, 0x00, 0xA0, 0xC9, 0x05, 0xF3,
            0x75);
// A class id, not an interface id: it names the standard allocator to create, which is then used
// through IMemAllocator.
DEFINE_GUID(CLSID_MemoryAllocator, 0x1E651CC0, 0xB199, 0x11D0, 0x82, 0x12, 0x00, 0xC0, 0x4F, 0xC3, 0x2C,
            0x45);

// ---- Media types, subtypes, format types ---------------------------------------------
#define MEDIATYPE_NULL GUID_NULL
// In a partial media type passed to Connect, a null GUID leaves that field open.
#define MEDIASUBTYPE_NULL GUID_NULL
// 'vids'
DEFINE_GUID(MEDIATYPE_Video, 0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
// 'auds'
DEFINE_GUID(MEDIATYPE_Audio, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
// Data as a plain run of bytes, such as a finished file on its way to a writer; the subtype then
// names the file format.
DEFINE_GUID(MEDIATYPE_Stream, 0xE436EB83, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(MEDIASUBTYPE_Avi, 0xE436EB88, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(MEDIASUBTYPE_RGB24, 0xE436EB7D, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(MEDIASUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
// Has the same value as MEDIASUBTYPE_PCM, so a comparison with either name matches both.
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
            0x71);
// Four-character-code subtypes: the code in Data1, the common tail after it.
DEFINE_GUID(MEDIASUBTYPE_H264, 0x34363248, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
// Case matters, since the letters are part of the number: 'H' is 0x48 and 'h' is 0x68. Code that
// accepts both spellings has to test both GUIDs.
DEFINE_GUID(MEDIASUBTYPE_h264, 0x34363268, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(MEDIASUBTYPE_X264, 0x34363258, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(MEDIASUBTYPE_x264, 0x34363278, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(MEDIASUBTYPE_AVC1, 0x31435641, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
// The first letter is the lowest byte: 0x47504A4D reads 4D 4A 50 47 in memory, "MJPG".
DEFINE_GUID(MEDIASUBTYPE_MJPG, 0x47504A4D, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
// States that there is no format block, so pbFormat must not be read.
DEFINE_GUID(FORMAT_None, 0x0F6417D6, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(FORMAT_VideoInfo, 0x05589F80, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
DEFINE_GUID(FORMAT_VideoInfo2, 0xF72A76A0, 0xEB0A, 0x11D0, 0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
// Also used for WAVEFORMATEXTENSIBLE blocks; wFormatTag and cbSize tell the two apart.
DEFINE_GUID(FORMAT_WaveFormatEx, 0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);

// ---- Time formats (IMediaSeeking) -------------------------------------------------------
#define TIME_FORMAT_NONE GUID_NULL
// The time format decides what the LONGLONG positions of IMediaSeeking count, so a bare number
// means nothing without it.
DEFINE_GUID(TIME_FORMAT_FRAME, 0x7B785570, 0x8C82, 0x11CF, 0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6);
DEFINE_GUID(TIME_FORMAT_BYTE, 0x7B785571, 0x8C82, 0x11CF, 0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6);
DEFINE_GUID(TIME_FORMAT_SAMPLE, 0x7B785572, 0x8C82, 0x11CF, 0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6);
DEFINE_GUID(TIME_FORMAT_FIELD, 0x7B785573, 0x8C82, 0x11CF, 0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6);
// 100 ns units.
DEFINE_GUID(TIME_FORMAT_MEDIA_TIME, 0x7B785574, 0x8C82, 0x11CF, 0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74,
            0xF6);

// ---- Codes -------------------------------------------------------------------------------------
#define VFW_S_NO_MORE_ITEMS static_cast<HRESULT>(0x00040103L)
// The VFW_S codes have bit 31 clear and pass a SUCCEEDED test. Code that must notice them has to
// compare the exact value.
#define VFW_S_DUPLICATE_NAME static_cast<HRESULT>(0x0004022DL)
// Returned by GetState while a change of state is still under way, together with the state being
// entered.
#define VFW_S_STATE_INTERMEDIATE static_cast<HRESULT>(0x00040237L)
#define VFW_S_NO_STOP_TIME static_cast<HRESULT>(0x00040270L)
// 0x80040200 splits into severity 1, facility 4 (FACILITY_ITF) and code 0x200. Codes of that
// facility have meaning only for the interface that returned them.
#define VFW_E_INVALIDMEDIATYPE static_cast<HRESULT>(0x80040200L)
#define VFW_E_INVALIDSUBTYPE static_cast<HRESULT>(0x80040201L)
#define VFW_E_NEED_OWNER static_cast<HRESULT>(0x80040202L)
// The enumerated set has changed since the enumerator was made; call Reset before going on.
#define VFW_E_ENUM_OUT_OF_SYNC static_cast<HRESULT>(0x80040203L)
#define VFW_E_ALREADY_CONNECTED static_cast<HRESULT>(0x80040204L)
#define VFW_E_FILTER_ACTIVE static_cast<HRESULT>(0x80040205L)
#define VFW_E_NO_TYPES static_cast<HRESULT>(0x80040206L)
#define VFW_E_NO_ACCEPTABLE_TYPES static_cast<HRESULT>(0x80040207L)
#define VFW_E_INVALID_DIRECTION static_cast<HRESULT>(0x80040208L)
#define VFW_E_NOT_CONNECTED static_cast<HRESULT>(0x80040209L)
#define VFW_E_NO_ALLOCATOR static_cast<HRESULT>(0x8004020AL)
#define VFW_E_RUNTIME_ERROR static_cast<HRESULT>(0x8004020BL)
#define VFW_E_BUFFER_NOTSET static_cast<HRESULT>(0x8004020CL)
#define VFW_E_BUFFER_OVERFLOW static_cast<HRESULT>(0x8004020DL)
#define VFW_E_BADALIGN static_cast<HRESULT>(0x8004020EL)
#define VFW_E_ALREADY_COMMITTED static_cast<HRESULT>(0x8004020FL)
#define VFW_E_BUFFERS_OUTSTANDING static_cast<HRESULT>(0x80040210L)
#define VFW_E_NOT_COMMITTED static_cast<HRESULT>(0x80040211L)
#define VFW_E_SIZENOTSET static_cast<HRESULT>(0x80040212L)
#define VFW_E_NO_CLOCK static_cast<HRESULT>(0x80040213L)
#define VFW_E_NO_SINK static_cast<HRESULT>(0x80040214L)
#define VFW_E_NO_INTERFACE static_cast<HRESULT>(0x80040215L)
#define VFW_E_NOT_FOUND static_cast<HRESULT>(0x80040216L)
#define VFW_E_CANNOT_CONNECT static_cast<HRESULT>(0x80040217L)
#define VFW_E_CANNOT_RENDER static_cast<HRESULT>(0x80040218L)
#define VFW_E_CHANGING_FORMAT static_cast<HRESULT>(0x80040219L)
#define VFW_E_STATE_CHANGED static_cast<HRESULT>(0x80040223L)
#define VFW_E_NOT_STOPPED static_cast<HRESULT>(0x80040224L)
#define VFW_E_NOT_PAUSED static_cast<HRESULT>(0x80040225L)
#define VFW_E_NOT_RUNNING static_cast<HRESULT>(0x80040226L)
#define VFW_E_WRONG_STATE static_cast<HRESULT>(0x80040227L)
#define VFW_E_START_TIME_AFTER_END static_cast<HRESULT>(0x80040228L)
#define VFW_E_INVALID_RECT static_cast<HRESULT>(0x80040229L)
#define VFW_E_TYPE_NOT_ACCEPTED static_cast<HRESULT>(0x8004022AL)
#define VFW_E_SAMPLE_REJECTED static_cast<HRESULT>(0x8004022BL)
#define VFW_E_SAMPLE_REJECTED_EOS static_cast<HRESULT>(0x8004022CL)
// Shares code 0x22D with VFW_S_DUPLICATE_NAME and differs only in severity and outcome, so
// comparing HRESULT_CODE alone would confuse them.
#define VFW_E_DUPLICATE_NAME static_cast<HRESULT>(0x8004022DL)
#define VFW_E_TIMEOUT static_cast<HRESULT>(0x8004022EL)
#define VFW_E_SAMPLE_TIME_NOT_SET static_cast<HRESULT>(0x80040249L)
#define VFW_E_MEDIA_TIME_NOT_SET static_cast<HRESULT>(0x80040251L)

// Event codes (IMediaEventSink::Notify)
#define EC_COMPLETE 0x01
#define EC_USERABORT 0x02
#define EC_ERRORABORT 0x03
#define EC_TIME 0x04
#define EC_REPAINT 0x05
#define EC_STREAM_ERROR_STOPPED 0x06
// Unlike the code before it, the stream goes on after the error.
#define EC_STREAM_ERROR_STILLPLAYING 0x07
#define EC_ERROR_STILLPLAYING 0x08
#define EC_PALETTE_CHANGED 0x09
#define EC_VIDEO_SIZE_CHANGED 0x0A
#define EC_QUALITY_CHANGE 0x0B
#define EC_SHUTTING_DOWN 0x0C
#define EC_CLOCK_CHANGED 0x0D
#define EC_PAUSED 0x0E

// ---- Interfaces (slot numbers counted from IUnknown's 0 to 2) ---------------------------------
struct IPersist : public IUnknown {
    STDMETHOD(GetClassID)(CLSID* pClassID) PURE;  // 3
};

struct IReferenceClock : public IUnknown {
    STDMETHOD(GetTime)(REFERENCE_TIME* pTime) PURE;  // 3
    // One notification: the event is set once the clock reaches baseTime + streamTime.
    STDMETHOD(AdviseTime)
    (REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
     DWORD_PTR* pdwAdviseCookie) PURE;  // 4
    // Releases the semaphore again and again, once a period, until Unadvise is called with the
    // cookie.
    STDMETHOD(AdvisePeriodic)
    (REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
     DWORD_PTR* pdwAdviseCookie) PURE;                   // 5
    STDMETHOD(Unadvise)(DWORD_PTR dwAdviseCookie) PURE;  // 6
};

struct IMediaFilter : public IPersist {
    STDMETHOD(Stop)() PURE;                                                   // 4
    STDMETHOD(Pause)() PURE;                                                  // 5
    // tStart is the clock time at which stream time is 0. A sample stamped 5,000,000 (half a
    // second) is due at tStart + 5,000,000.
    STDMETHOD(Run)(REFERENCE_TIME tStart) PURE;                               // 6
    STDMETHOD(GetState)(DWORD dwMilliSecsTimeout, FILTER_STATE* State) PURE;  // 7
    // A null clock is allowed and means running without one, as fast as data comes.
    STDMETHOD(SetSyncSource)(IReferenceClock* pClock) PURE;                   // 8
    STDMETHOD(GetSyncSource)(IReferenceClock** pClock) PURE;                  // 9
};

struct IBaseFilter : public IMediaFilter {
    STDMETHOD(EnumPins)(IEnumPins** ppEnum) PURE;                          // 10
    // The reverse of IPin::QueryId: the id a pin gives there must find the same pin here.
    STDMETHOD(FindPin)(LPCWSTR Id, IPin** ppPin) PURE;                     // 11
    STDMETHOD(QueryFilterInfo)(FILTER_INFO* pInfo) PURE;                   // 12
    // A null graph tells the filter that it has left. The filter keeps the graph pointer without a
    // reference, since the graph already holds the filter and a second reference would form a
    // cycle.
    STDMETHOD(JoinFilterGraph)(IFilterGraph* pGraph, LPCWSTR pName) PURE;  // 13
    STDMETHOD(QueryVendorInfo)(LPWSTR* pVendorInfo) PURE;                  // 14
};

struct IPin : public IUnknown {
    // Called on the output pin, which offers types and calls ReceiveConnection on the other. pmt
    // may be null or partial.
    STDMETHOD(Connect)(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) PURE;                   // 3
    STDMETHOD(ReceiveConnection)(IPin* pConnector, const AM_MEDIA_TYPE* pmt) PURE;          // 4
    // Undoes one side only, so both pins of a connection need the call.
    STDMETHOD(Disconnect)() PURE;                                                           // 5
    STDMETHOD(ConnectedTo)(IPin** pPin) PURE;                                               // 6
    // Fills a structure the caller provides; the caller then frees its format block but not the
    // structure.
    STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* pmt) PURE;                                // 7
    STDMETHOD(QueryPinInfo)(PIN_INFO* pInfo) PURE;                                          // 8
    STDMETHOD(QueryDirection)(PIN_DIRECTION* pPinDir) PURE;                                 // 9
    STDMETHOD(QueryId)(LPWSTR* Id) PURE;                                                    // 10
    // Refusal is S_FALSE, which SUCCEEDED lets through, so compare with S_OK.
    STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* pmt) PURE;                                  // 11
    STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** ppEnum) PURE;                               // 12
    STDMETHOD(QueryInternalConnections)(IPin** apPin, ULONG* nPin) PURE;                    // 13
    STDMETHOD(EndOfStream)() PURE;                                                          // 14
    // From here until EndFlush the pin refuses samples, and calls blocked on it must come free.
    STDMETHOD(BeginFlush)() PURE;                                                           // 15
    STDMETHOD(EndFlush)() PURE;                                                             // 16
    STDMETHOD(NewSegment)(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) PURE;  // 17
};

struct IEnumPins : public IUnknown {
    // Returns S_FALSE when fewer than cPins were left; each pin handed out carries a reference.
    // pcFetched may be null only when one pin is asked for.
    STDMETHOD(Next)(ULONG cPins, IPin** ppPins, ULONG* pcFetched) PURE;  // 3
    STDMETHOD(Skip)(ULONG cPins) PURE;                                   // 4
    STDMETHOD(Reset)() PURE;                                             // 5
    STDMETHOD(Clone)(IEnumPins** ppEnum) PURE;                           // 6
};

struct IEnumMediaTypes : public IUnknown {
    // Each type returned is CoTaskMemAlloc'd; free it with DeleteMediaType.
    STDMETHOD(Next)(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) PURE;  // 3
    STDMETHOD(Skip)(ULONG cMediaTypes) PURE;                                                  // 4
    STDMETHOD(Reset)() PURE;                                                                  // 5
    STDMETHOD(Clone)(IEnumMediaTypes** ppEnum) PURE;                                          // 6
};

struct IFilterGraph : public IUnknown {
    STDMETHOD(AddFilter)(IBaseFilter* pFilter, LPCWSTR pName) PURE;                        // 3
    STDMETHOD(RemoveFilter)(IBaseFilter* pFilter) PURE;                                    // 4
    STDMETHOD(EnumFilters)(IEnumFilters** ppEnum) PURE;                                    // 5
    STDMETHOD(FindFilterByName)(LPCWSTR pName, IBaseFilter** ppFilter) PURE;               // 6
    // Joins the two pins without putting other filters between them.
    STDMETHOD(ConnectDirect)(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) PURE;  // 7
    STDMETHOD(Reconnect)(IPin* ppin) PURE;                                                 // 8
    STDMETHOD(Disconnect)(IPin* ppin) PURE;                                                // 9
    STDMETHOD(SetDefaultSyncSource)() PURE;                                                // 10
};

struct IEnumFilters : public IUnknown {
    STDMETHOD(Next)(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) PURE;  // 3
    STDMETHOD(Skip)(ULONG cFilters) PURE;                                            // 4
    STDMETHOD(Reset)() PURE;                                                         // 5
    STDMETHOD(Clone)(IEnumFilters** ppEnum) PURE;                                    // 6
};

struct IMediaSample : public IUnknown {
    STDMETHOD(GetPointer)(BYTE** ppBuffer) PURE;                                    // 3
    // The room in the buffer; GetActualDataLength tells how much of it is filled.
    STDMETHOD_(LONG, GetSize)() PURE;                                               // 4
    STDMETHOD(GetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) PURE;  // 5
    // Null pointers clear the times, after which GetTime reports VFW_E_SAMPLE_TIME_NOT_SET.
    STDMETHOD(SetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) PURE;  // 6
    // Answers with S_OK or S_FALSE, as IsPreroll and IsDiscontinuity do, so a SUCCEEDED test would
    // take both for yes.
    STDMETHOD(IsSyncPoint)() PURE;                                                  // 7
    STDMETHOD(SetSyncPoint)(BOOL bIsSyncPoint) PURE;                                // 8
    STDMETHOD(IsPreroll)() PURE;                                                    // 9
    STDMETHOD(SetPreroll)(BOOL bIsPreroll) PURE;                                    // 10
    STDMETHOD_(LONG, GetActualDataLength)() PURE;                                   // 11
    STDMETHOD(SetActualDataLength)(LONG length) PURE;                               // 12
    // A changed type is returned CoTaskMemAlloc'd (free with DeleteMediaType);
    // S_FALSE and null when the type did not change.
    STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** ppMediaType) PURE;               // 13
    STDMETHOD(SetMediaType)(AM_MEDIA_TYPE* pMediaType) PURE;                 // 14
    STDMETHOD(IsDiscontinuity)() PURE;                                       // 15
    STDMETHOD(SetDiscontinuity)(BOOL bDiscontinuity) PURE;                   // 16
    // Positions in the source's own units, such as frame numbers, and not the presentation times
    // of GetTime.
    STDMETHOD(GetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) PURE;  // 17
    STDMETHOD(SetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) PURE;  // 18
};

struct IMediaSample2 : public IMediaSample {
    STDMETHOD(GetProperties)(DWORD cbProperties, BYTE* pbProperties) PURE;        // 19
    STDMETHOD(SetProperties)(DWORD cbProperties, const BYTE* pbProperties) PURE;  // 20
};

struct IMemAllocator : public IUnknown {
    // The allocator may settle on other values than requested, so the caller must check pActual
    // before relying on a size.
    STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) PURE;  // 3
    STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES* pProps) PURE;                                   // 4
    STDMETHOD(Commit)() PURE;                                                                      // 5
    // Makes waiting GetBuffer calls fail; memory still in use goes only after the last outstanding
    // sample has returned.
    STDMETHOD(Decommit)() PURE;                                                                    // 6
    STDMETHOD(GetBuffer)
    (IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime, DWORD dwFlags) PURE;  // 7
    // Reached through a sample's last Release; users of a sample release it instead of calling
    // this.
    STDMETHOD(ReleaseBuffer)(IMediaSample* pBuffer) PURE;                                                 // 8
};

struct IMemInputPin : public IUnknown {
    STDMETHOD(GetAllocator)(IMemAllocator** ppAllocator) PURE;                                         // 3
    STDMETHOD(NotifyAllocator)(IMemAllocator* pAllocator, BOOL bReadOnly) PURE;                        // 4
    STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES* pProps) PURE;                            // 5
    // The caller may drop its reference on return, so a receiver that keeps the sample must add
    // its own. The call may block.
    STDMETHOD(Receive)(IMediaSample* pSample) PURE;                                                    // 6
    STDMETHOD(ReceiveMultiple)(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) PURE;  // 7
    STDMETHOD(ReceiveCanBlock)() PURE;                                                                 // 8
};

struct IMediaSeeking : public IUnknown {
    STDMETHOD(GetCapabilities)(DWORD* pCapabilities) PURE;    // 3
    // Works both ways: the caller passes the bits it wants and gets back those present. S_FALSE
    // means only some were.
    STDMETHOD(CheckCapabilities)(DWORD* pCapabilities) PURE;  // 4
    STDMETHOD(IsFormatSupported)(const GUID* pFormat) PURE;   // 5
    STDMETHOD(QueryPreferredFormat)(GUID* pFormat) PURE;      // 6
    STDMETHOD(GetTimeFormat)(GUID* pFormat) PURE;             // 7
    STDMETHOD(IsUsingTimeFormat)(const GUID* pFormat) PURE;   // 8
    STDMETHOD(SetTimeFormat)(const GUID* pFormat) PURE;       // 9
    STDMETHOD(GetDuration)(LONGLONG* pDuration) PURE;         // 10
    STDMETHOD(GetStopPosition)(LONGLONG* pStop) PURE;         // 11
    STDMETHOD(GetCurrentPosition)(LONGLONG* pCurrent) PURE;   // 12
    // A null format pointer stands for the format currently set.
    STDMETHOD(ConvertTimeFormat)
    (LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source, const GUID* pSourceFormat) PURE;  // 13
    STDMETHOD(SetPositions)
    (LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) PURE;  // 14
    STDMETHOD(GetPositions)(LONGLONG* pCurrent, LONGLONG* pStop) PURE;                    // 15
    STDMETHOD(GetAvailable)(LONGLONG* pEarliest, LONGLONG* pLatest) PURE;                 // 16
    STDMETHOD(SetRate)(double dRate) PURE;                                                // 17
    STDMETHOD(GetRate)(double* pdRate) PURE;                                              // 18
    STDMETHOD(GetPreroll)(LONGLONG* pllPreroll) PURE;                                     // 19
};

struct IConfigAviMux : public IUnknown {
    STDMETHOD(SetMasterStream)(LONG iStream) PURE;                  // 3
    STDMETHOD(GetMasterStream)(LONG* pStream) PURE;                 // 4
    STDMETHOD(SetOutputCompatibilityIndex)(BOOL fOldIndex) PURE;    // 5
    STDMETHOD(GetOutputCompatibilityIndex)(BOOL* pfOldIndex) PURE;  // 6
};

enum _AM_FILTER_MISC_FLAGS {
    // The flags are bits, so test with & rather than ==.
    AM_FILTER_MISC_FLAGS_IS_RENDERER = 0x1,
    AM_FILTER_MISC_FLAGS_IS_SOURCE = 0x2,
};

struct IAMFilterMiscFlags : public IUnknown {
    // Returns the flags themselves and not an HRESULT, which is why it is declared with
    // STDMETHOD_.
    STDMETHOD_(ULONG, GetMiscFlags)() PURE;  // 3
};

struct IMediaEventSink : public IUnknown {
    // What the two parameters hold depends on EventCode; they are pointer-sized so that they can
    // carry a pointer.
    STDMETHOD(Notify)(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) PURE;  // 3
};

#endif  // _WIN32
