// The host kit: what sits around the recorder in a host application, built
// outside the module so that tests, the command-line host and the benchmarks
// drive the real filter through its real pin.
//
//   Source --> UpstreamSource --(one pin per stream)--> Multiplexer --"AVI Out"--> recorder "Input"
//
// - Sources (AviFileSource, SyntheticSource, ScriptedSource) describe the
//   streams as media types and list the chunks in delivery order.
// - The Multiplexer stands in for the AVI multiplexer: its input connections
//   carry the media types the recorder discovers, it answers IConfigAviMux and
//   IMediaSeeking, and its output pin delivers the byte stream an AVI
//   multiplexer writes, one buffer per piece: "RIFF" with the header lists,
//   "JUNK", "LIST movi", one buffer per chunk ("00dc", "00db", "01wb": chunk
//   header + payload; a pad byte after an odd payload goes as a buffer of its
//   own), then "idx1". Written to a file, that stream is an AVI.
// - The Host registers the seven callbacks, answers them (measurement times
//   from the frame number or the audio position, a frame counter that can
//   drop frames) and records everything it receives, thread-safely.
// - The Rig joins the recorder, the multiplexer and the upstream source in a
//   Graph (state changes downstream first), and plays a source against a
//   Schedule of host calls at stream times, on the injected clock.
//
// Clocks: in ClockMode::Virtual the rig installs a Platform::VirtualClock and
// moves it to each chunk's stream time before delivering it, so a minute of
// recording replays in a fraction of a second. That clock reaches a recorder
// created in-process (CreateFileWriterApp, linked from zfw_core). A recorder
// loaded from the module file (LoadedModule) carries its own copy of the
// platform code and keeps the system's clock: use ClockMode::RealTime with it
// when its trigger and pause periods must match the stream.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clipstore/ClipStore.h"
#include "host_interface/IZFileWriterFilter.h"
#include "platform/baseclasses.h"
#include "platform/clock.h"
#include "platform/com_ptr.h"

namespace HostKit {

// ---- COM helpers ----------------------------------------------------------------------------------

// Holds one reference to a COM object.
using Platform::ComPtr;

// UTF-8 to a new BSTR (null on failure) and back; owned by the caller.
BSTR MakeBstr(const std::string& utf8);
std::string FromBstr(BSTR text);

// An AVI chunk header: two digits, two letters, the 32-bit payload size.
constexpr size_t kChunkHeaderBytes = 8;

// Chunk types as the recorder reads them ('db' == 0x6462).
constexpr WORD kKeyFrame = 0x6462;          // 'db'
constexpr WORD kFrame = 0x6463;             // 'dc'
constexpr WORD kAudio = 0x7762;             // 'wb'
std::string ChunkTypeText(WORD chunkType);  // "db", "dc", "wb"

// ---- Media types -------------------------------------------------------------------------------------

// The four-character-code subtype {fourcc-0000-0010-8000-00AA00389B71}.
GUID FourccSubtype(DWORD fourcc);

// MEDIATYPE_Stream / MEDIASUBTYPE_Avi: what the multiplexer's output offers.
CMediaType AviStreamMediaType();

// MEDIATYPE_Video / FORMAT_VideoInfo: a VIDEOINFOHEADER with the given
// AvgTimePerFrame and bitmap header, followed by `extra` (a palette, colour
// masks or codec data after the BITMAPINFOHEADER, as in 'strf'). The subtype is
// MEDIASUBTYPE_RGB24 (RGB32, RGB555...) for BI_RGB by bit count, RGB565,
// RGB555 or RGB32 for BI_BITFIELDS by its masks, else the fourcc subtype of
// biCompression (MEDIASUBTYPE_H264 for 'H264').
CMediaType VideoInfoMediaType(const BITMAPINFOHEADER& bitmap, REFERENCE_TIME avgTimePerFrame,
                              const std::vector<BYTE>& extra = {});
// The rows of a picture from its biHeight (negative: top-down). The one
// height with no magnitude, INT32_MIN, saturates to the largest.
LONG PictureRows(LONG biHeight);
// An uncompressed or fourcc video type of the given size and period.
CMediaType VideoMediaType(LONG width, LONG height, WORD bitCount, DWORD compression,
                          REFERENCE_TIME avgTimePerFrame);
// MEDIATYPE_Audio / FORMAT_WaveFormatEx: the WAVEFORMATEX followed by its
// cbSize extra bytes (format.cbSize is set from extra.size()). The subtype is
// the fourcc subtype of wFormatTag (MEDIASUBTYPE_PCM for 1).
CMediaType WaveMediaType(const WAVEFORMATEX& format, const std::vector<BYTE>& extra = {});
CMediaType PcmMediaType(WORD channels, DWORD samplesPerSecond, WORD bitsPerSample);

// The stream facts the multiplexer writes for a media type it knows (video:
// FORMAT_VideoInfo or FORMAT_VideoInfo2; audio: FORMAT_WaveFormatEx).
struct StreamFormat {
    bool video = false;
    bool audio = false;
    std::vector<BYTE> strf;  // BITMAPINFOHEADER (+ extra) or WAVEFORMATEX + cbSize bytes
    // Rate of the stream = rate / scale: frames per second for video (from
    // AvgTimePerFrame unless the source gives it exactly), bytes per second
    // over the block size for audio.
    DWORD scale = 0;
    DWORD rate = 0;
    DWORD sampleSize = 0;  // audio: nBlockAlign
    DWORD handler = 0;     // video: biCompression
    LONG width = 0;
    LONG height = 0;
    REFERENCE_TIME avgTimePerFrame = 0;
    WAVEFORMATEX wave{};
};
// False for format types the multiplexer does not write (a stream without a
// number, like a real multiplexer's unrecognised input).
bool DescribeMediaType(const AM_MEDIA_TYPE& type, StreamFormat* format);

// ---- Sources ---------------------------------------------------------------------------------------

// One stream of a source: the media type on the multiplexer's input, and
// optionally the exact rate (scale, rate) when the source has it.
struct SourceStream {
    CMediaType mediaType;
    DWORD scale = 0;  // 0: derive from the media type
    DWORD rate = 0;
    std::string name;  // 'strn', written when not empty
};

// One buffer of the data part, in delivery order.
struct SourceChunk {
    int stream = 0;            // the two digits of the chunk id
    WORD chunkType = 0;        // kKeyFrame, kFrame, kAudio (or any two letters)
    uint32_t size = 0;         // payload bytes
    REFERENCE_TIME start = 0;  // stream time, 100 ns units
    REFERENCE_TIME stop = 0;
    int64_t index = 0;  // per-stream number, from 0 (video: the frame index)
    bool raw = false;   // delivered as it stands: no chunk header, not indexed
    // The source marks the chunk a key frame: the multiplexer flags it in
    // idx1 and as the sample's sync point, whatever its chunk id says.
    bool key = true;
    int64_t serial = 0;  // position in delivery order, from 0
    int64_t origin = 0;  // where the source reads the payload from (its own numbering)
};

// How the multiplexer names video chunks. A real multiplexer does not know a
// compressed codec's key frames: a DirectShow AVI multiplexer labels
// compressed frames 'dc' and uncompressed ones 'db'; FFmpeg labels every
// video chunk 'dc'. Both flag key frames in idx1 only.
enum class ChunkLabels {
    Multiplexer,  // compressed video 'dc', uncompressed (BI_RGB, BI_BITFIELDS) 'db'
    AllDc,        // every video chunk 'dc', as FFmpeg writes them
    KeyFlags,     // 'db' where the file flags a key frame, 'dc' otherwise
};

// Reads a source's chunks in delivery order, one at a time: a camera makes
// its frames as they are asked for, so a recording of any length holds none
// of them in memory.
class ChunkCursor {
public:
    virtual ~ChunkCursor() = default;
    // The next chunk; false after the last.
    virtual bool Next(SourceChunk* chunk) = 0;
};

class Source {
public:
    virtual ~Source() = default;
    // The streams in multiplexer input order. Streams whose media type
    // DescribeMediaType knows are numbered 0, 1, ... in this order.
    virtual const std::vector<SourceStream>& Streams() const = 0;
    // A cursor at the first chunk (by start time across the streams). The
    // source outlives it.
    virtual std::unique_ptr<ChunkCursor> Cursor() const = 0;
    // Writes the payload of a chunk the cursor gave, exactly its size bytes,
    // to `out`: the multiplexer's sample buffer, so that each payload is read
    // once, straight into the buffer it is delivered in. For a chunk that is
    // not raw the kChunkHeaderBytes in front of `out` are the chunk header's
    // place, which the source may use while reading (the multiplexer writes
    // the header afterwards). False when it cannot be read.
    virtual bool ReadPayload(const SourceChunk& chunk, BYTE* out) = 0;
    // End of the last chunk, 100 ns units, and the largest payload: known
    // without reading the chunks.
    virtual REFERENCE_TIME Duration() const = 0;
    virtual uint32_t LargestPayload() const = 0;

    // Every chunk in delivery order, listed on first use: for short sources
    // (tests); the rig and the multiplexer read through a cursor.
    const std::vector<SourceChunk>& Chunks() const;

    // The first video stream's position among Streams() and its number, -1 without.
    int VideoStreamNumber() const;
    int AudioStreamNumber() const;
    // Video frame period in ns (0 without video), exact when the source gives scale and rate.
    double FramePeriodNs() const;

private:
    mutable std::vector<SourceChunk> listed_;
    mutable bool isListed_ = false;
};

// Any AVI file, read through the ClipStore reader: its video and audio
// streams with their formats, video chunks labelled as `labels` says (key
// flags from the file's index), audio 'wb', interleaved by stream time.
// Played `passes` times (SetPasses), the file runs again from its start
// after its end, stream times and frame numbers going on.
class AviFileSource final : public Source {
public:
    // Null (and *error set) when the file is missing or not a readable AVI.
    static std::unique_ptr<AviFileSource> Open(const std::string& path, std::string* error = nullptr,
                                               ChunkLabels labels = ChunkLabels::Multiplexer);
    ~AviFileSource() override;

    const std::vector<SourceStream>& Streams() const override { return streams_; }
    std::unique_ptr<ChunkCursor> Cursor() const override;
    bool ReadPayload(const SourceChunk& chunk, BYTE* out) override;
    REFERENCE_TIME Duration() const override;
    uint32_t LargestPayload() const override { return largest_; }

    // How often the file is played (at least 1); the end of one pass is the
    // start of the next.
    void SetPasses(int64_t passes) { passes_ = std::max<int64_t>(1, passes); }
    // Stream time of one pass, 100 ns units.
    REFERENCE_TIME PassDuration() const { return passDuration_; }

private:
    class FileCursor;
    AviFileSource() = default;
    ClipStore::CAVIFile* file_ = nullptr;
    std::vector<SourceStream> streams_;
    std::vector<int> fileStream_;      // file stream number of each of streams_
    std::vector<int64_t> perStream_;   // chunks of each stream in one pass
    std::vector<SourceChunk> chunks_;  // one pass
    REFERENCE_TIME passDuration_ = 0;
    uint32_t largest_ = 0;
    int64_t passes_ = 1;
    std::mutex mutex_;  // one reader at a time on the handle
};

struct SyntheticOptions {
    LONG width = 320;
    LONG height = 240;
    // Frame rate = rateNumerator / rateDenominator (25, 30000/1001, ...).
    DWORD rateNumerator = 25;
    DWORD rateDenominator = 1;
    int64_t frames = 250;
    // PCM tone: 0 channels for none.
    WORD audioChannels = 0;
    DWORD audioRate = 48000;
    WORD audioBits = 16;
    double toneHz = 440.0;
    // Audio chunk length in ms; 0: one chunk per video frame period.
    int audioChunkMs = 0;
    // Audio input first on the multiplexer (stream 0 audio, stream 1 video).
    bool audioFirst = false;
    // Instead of pictures: a stand-in H.264 elementary stream (subtype
    // MEDIASUBTYPE_H264, payloads that begin with an Annex B start code and an
    // IDR slice every keyInterval frames, a non-IDR slice otherwise, chunk
    // types all 'dc' as a multiplexer sends them). Not decodable.
    bool fakeH264 = false;
    int keyInterval = 10;
    uint32_t fakeFrameBytes = 1000;
};

// A moving uncompressed test picture (RGB24 bottom-up colour bars with a
// white square sweeping across, every frame 'db'), optionally with a PCM sine
// tone; needs no file. Each chunk is made when the cursor reaches it.
class SyntheticSource final : public Source {
public:
    explicit SyntheticSource(const SyntheticOptions& options = {});

    const std::vector<SourceStream>& Streams() const override { return streams_; }
    std::unique_ptr<ChunkCursor> Cursor() const override;
    bool ReadPayload(const SourceChunk& chunk, BYTE* out) override;
    REFERENCE_TIME Duration() const override;
    uint32_t LargestPayload() const override;

    const SyntheticOptions& Options() const { return options_; }
    // The picture of frame `index`, as delivered; DrawPicture writes it to
    // `out`, which holds the frame's size.
    std::vector<BYTE> Picture(int64_t index) const;
    void DrawPicture(int64_t index, BYTE* out) const;

private:
    class SyntheticCursor;
    // The video chunk of frame i and audio chunk k (its first sample from
    // boundary k); false past the stream's end or for an empty audio chunk.
    SourceChunk VideoChunk(int64_t i) const;
    bool AudioChunk(int64_t k, SourceChunk* chunk) const;
    int64_t AudioBoundary(int64_t k) const;

    SyntheticOptions options_;
    std::vector<SourceStream> streams_;
    int videoStream_ = -1;
    int audioStream_ = -1;
    uint32_t frameBytes_ = 0;
    uint32_t blockAlign_ = 0;
    int64_t totalSamples_ = 0;  // audio samples of the whole stream
};

// A source made by hand: any media types on the inputs (also ones the
// multiplexer does not write, such as FORMAT_VideoInfo2) and any buffers,
// including raw ones the recorder must ignore (JUNK, short buffers).
class ScriptedSource final : public Source {
public:
    // Returns the stream's position (its chunk number when it has a known format).
    int AddStream(const CMediaType& mediaType, DWORD scale = 0, DWORD rate = 0);
    // A chunk with header "NN" + chunk type and the payload.
    void AddChunk(int stream, WORD chunkType, std::vector<BYTE> payload, REFERENCE_TIME start = 0,
                  REFERENCE_TIME stop = 0);
    // A buffer delivered as it stands.
    void AddRawBuffer(std::vector<BYTE> bytes, REFERENCE_TIME start = 0);

    const std::vector<SourceStream>& Streams() const override { return streams_; }
    std::unique_ptr<ChunkCursor> Cursor() const override;
    bool ReadPayload(const SourceChunk& chunk, BYTE* out) override;
    REFERENCE_TIME Duration() const override;
    uint32_t LargestPayload() const override;

private:
    std::vector<SourceStream> streams_;
    std::vector<SourceChunk> chunks_;
    std::vector<std::vector<BYTE>> payloads_;
    std::vector<int> numbers_;  // chunk number per stream position, -1 when unknown
};

// A cursor over chunks listed in memory.
class ListCursor final : public ChunkCursor {
public:
    explicit ListCursor(const std::vector<SourceChunk>& chunks) : chunks_(chunks) {}
    bool Next(SourceChunk* chunk) override;

private:
    const std::vector<SourceChunk>& chunks_;
    size_t next_ = 0;
};

// ---- The multiplexer's byte stream ---------------------------------------------------------------

// One buffer of the output stream.
struct StreamPiece {
    // Dropped: a chunk the camera dropped, neither delivered nor indexed
    // (bytes 0): the rig counts it where it would have come.
    enum Kind { Header, Junk, MoviList, Chunk, Pad, Raw, Index, Dropped } kind = Chunk;
    SourceChunk chunk;    // for Chunk, Pad, Raw and Dropped
    uint64_t offset = 0;  // file offset of the piece
    uint32_t bytes = 0;   // length of the buffer
};

// The byte stream of an AVI multiplexer for a source, made piece by piece as
// it is delivered, as a capture multiplexer writes it: the header lists go
// first with the totals still 0 (FinalHead has them once the stream is
// over, for a file copy to write back at its start), JUNK up to an aligned
// 'movi', one piece per chunk (leaving out the chunks `skip` names, dropped
// frames), then 'idx1' in pieces of at most the pool's buffer size. Memory
// stays bounded for a stream of any length: index entries beyond the first
// 64 Ki wait in a temporary file, and only chunks whose offset idx1's 32
// bits can hold are indexed.
class AviStreamLayout {
public:
    explicit AviStreamLayout(Source& source, std::function<bool(const SourceChunk&)> skip = {});
    ~AviStreamLayout();
    AviStreamLayout(const AviStreamLayout&) = delete;
    AviStreamLayout& operator=(const AviStreamLayout&) = delete;

    // The next piece without taking it; null after the last.
    const StreamPiece* Peek();
    // Takes the piece Peek shows.
    void Advance();
    // Writes the piece's bytes (piece.bytes of them) to `out`, reading a
    // chunk's payload straight into place. False when the source cannot read
    // it, or the index cannot be read back.
    bool Fill(const StreamPiece& piece, BYTE* out);
    // The largest piece: the buffer size the allocator needs.
    uint32_t LargestPiece() const { return largest_; }
    // The stream's bytes so far (all of them after the last piece).
    uint64_t FileSize() const { return offset_; }
    // The file's first bytes as they stand after the last piece: the RIFF
    // header and header lists with every total, then JUNK and the movi
    // list's header with its size.
    std::vector<BYTE> FinalHead() const;

private:
    enum class Stage { Header, Junk, Movi, Data, Index, Done };
    struct StreamTotals {
        uint32_t chunks = 0;
        uint64_t bytes = 0;
        uint32_t largest = 0;
    };
    std::vector<BYTE> MakeHeader(bool final) const;
    void MakeNext();
    void AddEntry(const SourceChunk& chunk, uint64_t offset);
    bool ReadEntries(uint64_t from, size_t bytes, BYTE* out);

    Source& source_;
    std::function<bool(const SourceChunk&)> skip_;
    std::unique_ptr<ChunkCursor> cursor_;
    std::vector<StreamFormat> formats_;
    std::vector<int> number_;  // chunk number of each stream position, -1 when none
    std::vector<StreamTotals> totals_;
    uint32_t largestChunk_ = 0;
    REFERENCE_TIME end_ = 0;
    std::vector<BYTE> header_;
    std::vector<BYTE> junk_;
    Stage stage_ = Stage::Header;
    StreamPiece next_;
    bool haveNext_ = false;
    bool padDue_ = false;
    SourceChunk padChunk_;
    uint64_t offset_ = 0;
    uint64_t moviStart_ = 0;
    uint64_t indexStart_ = 0;
    uint64_t entryCount_ = 0;
    std::vector<BYTE> entries_;   // the first entries
    std::FILE* spill_ = nullptr;  // the later ones
    bool spillFailed_ = false;
    uint32_t largest_ = 0;
};

// The whole byte stream into a file, without a graph. False on a write or read failure.
bool WriteAviStream(Source& source, const std::string& path, std::string* error = nullptr);
// After a stream's last piece, its totals and sizes written back over the
// start of a file that holds the stream from offset 0. False on a failure.
bool WriteFinalHead(const AviStreamLayout& layout, std::FILE* file);

// ---- Filters ---------------------------------------------------------------------------------------

class Multiplexer;

// The capture side: one output pin per stream of a source, each offering its
// stream's media type; it delivers nothing (the multiplexer plays the source).
class UpstreamSource : public CBaseFilter {
public:
    // {2C7E0F5B-93A4-4D61-8E3B-5F0A9C1D7B42}
    static constexpr CLSID kClassId = {
        0x2C7E0F5B, 0x93A4, 0x4D61, {0x8E, 0x3B, 0x5F, 0x0A, 0x9C, 0x1D, 0x7B, 0x42}};

    // Referenced once.
    static UpstreamSource* Create(const std::vector<CMediaType>& types);

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    CBaseOutputPin* Output(int n);

private:
    explicit UpstreamSource(const std::vector<CMediaType>& types);
    ~UpstreamSource() override;

    CCritSec lock_;
    std::vector<std::unique_ptr<CBaseOutputPin>> pins_;
};

// Everything the multiplexer saw from its downstream and its graph.
struct MuxCalls {
    std::vector<LONG> masterStream;  // every SetMasterStream argument, in order
    std::vector<GUID> timeFormats;   // every SetTimeFormat argument
    int positionQueries = 0;         // GetPositions and GetCurrentPosition calls
};

struct MuxOptions {
    LONG bufferCount = 4;
    // Delivery runs on a streaming thread of the multiplexer's own; false:
    // on the caller's thread, for deterministic tests.
    bool streamingThread = false;
    // Every buffer delivered is also appended to this file (empty: none).
    std::string copyPath;
    // After the index: IPin::EndOfStream on the recorder's pin.
    bool endOfStream = true;
};

// The AVI multiplexer stand-in. Pins: "AVI Out" (output, MEDIATYPE_Stream /
// MEDIASUBTYPE_Avi) first, then "Input 01", "Input 02", ... one per stream of
// the source, each connected to the UpstreamSource's pin, then one unconnected
// spare input, as a real multiplexer keeps.
class Multiplexer : public CBaseFilter, public IConfigAviMux, public IMediaSeeking {
public:
    // {8F4B2D61-0C3E-4A7F-B951-6E2A0D84C3F9}
    static constexpr CLSID kClassId = {
        0x8F4B2D61, 0x0C3E, 0x4A7F, {0xB9, 0x51, 0x6E, 0x2A, 0x0D, 0x84, 0xC3, 0xF9}};

    // Referenced once. The input pins take the source's media types.
    static Multiplexer* Create(const std::vector<CMediaType>& inputTypes, const MuxOptions& options = {});

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    CBaseOutputPin* Output();
    CBasePin* Input(int n);  // n from 0; the spare one is last
    int InputCount() const;

    // Connects the upstream source's pins to the inputs, in order.
    HRESULT ConnectUpstream(UpstreamSource* upstream);
    // Connects "AVI Out" to the recorder's pin; its refusal comes back as it is.
    HRESULT ConnectDownstream(IPin* recorderInput);
    void DisconnectAll();

    // IConfigAviMux: SetMasterStream is recorded.
    STDMETHODIMP SetMasterStream(LONG iStream) override;
    STDMETHODIMP GetMasterStream(LONG* pStream) override;
    STDMETHODIMP SetOutputCompatibilityIndex(BOOL fOldIndex) override;
    STDMETHODIMP GetOutputCompatibilityIndex(BOOL* pfOldIndex) override;

    // IMediaSeeking. Only TIME_FORMAT_MEDIA_TIME is supported; until it is set
    // the time format is TIME_FORMAT_NONE and the position queries fail
    // (E_UNEXPECTED). Positions are those of the chunk being delivered: current
    // = its start, stop = its stop, in 100 ns units.
    STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;
    STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;
    STDMETHODIMP GetTimeFormat(GUID* pFormat) override;
    STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
    STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;
    STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;
    STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                   const GUID* pSourceFormat) override;
    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                              DWORD dwStopFlags) override;
    STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    STDMETHODIMP SetRate(double dRate) override;
    STDMETHODIMP GetRate(double* pdRate) override;
    STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

    MuxCalls Calls() const;
    const MuxOptions& Options() const { return options_; }

    // The buffer size the output allocator is asked for; set before connecting
    // downstream (the Rig sets it from the layout).
    void SetBufferSize(LONG bytes);
    // Sets the positions IMediaSeeking reports and the duration.
    void SetPosition(REFERENCE_TIME start, REFERENCE_TIME stop);
    void SetDuration(REFERENCE_TIME duration);

    // A sample of the output allocator's pool (committed once when the graph
    // leaves Stopped, its buffers reused) with its length set to `size`, for
    // the caller to fill at *data and hand to Deliver; VFW_E_BUFFER_OVERFLOW
    // when size exceeds the pool's buffers.
    HRESULT GetBuffer(size_t size, ComPtr<IMediaSample>* sample, BYTE** data);
    // The sample through the recorder's IMemInputPin::Receive: its HRESULT.
    HRESULT Deliver(IMediaSample* sample, bool hasTime, REFERENCE_TIME start, REFERENCE_TIME stop,
                    bool syncPoint);
    // Both for bytes the caller holds: copied into a sample and delivered.
    HRESULT DeliverBuffer(const BYTE* data, size_t size, bool hasTime, REFERENCE_TIME start,
                          REFERENCE_TIME stop, bool syncPoint);
    HRESULT DeliverEndOfStream();

private:
    Multiplexer(const std::vector<CMediaType>& inputTypes, const MuxOptions& options);
    ~Multiplexer() override;

    class OutPin;
    class InPin;

    CCritSec lock_;
    MuxOptions options_;
    std::unique_ptr<OutPin> output_;
    std::vector<std::unique_ptr<InPin>> inputs_;
    mutable std::mutex stateMutex_;  // the fields below: the streaming thread and host calls meet here
    MuxCalls calls_;
    LONG master_ = -1;
    BOOL oldIndex_ = TRUE;
    bool mediaTime_ = false;
    REFERENCE_TIME current_ = 0;
    REFERENCE_TIME stop_ = 0;
    REFERENCE_TIME duration_ = 0;
    double rate_ = 1.0;
    std::atomic<LONG> bufferSize_{1 << 16};
};

// IFilterGraph and IMediaEventSink. Filters are kept in the order added from
// the renderer upstream; state changes go to them in that order (downstream
// first), as a graph manager orders them. Create() returns it referenced once.
class Graph : public CUnknown, public IFilterGraph, public IMediaEventSink {
public:
    static Graph* Create();

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
    STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override;
    STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override;  // E_NOTIMPL
    STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
    STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Reconnect(IPin* ppin) override;  // E_NOTIMPL
    STDMETHODIMP Disconnect(IPin* ppin) override;
    STDMETHODIMP SetDefaultSyncSource() override;  // S_OK, no clock
    STDMETHODIMP Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

    // Each filter in order; Run from Stopped pauses every filter first. The
    // first failure is returned (the most downstream filter's).
    HRESULT Pause();
    HRESULT Run(REFERENCE_TIME start = 0);
    HRESULT Stop();
    FILTER_STATE State() const { return state_; }
    // Every state change made, per filter in order: "Pause <filter name>",
    // "Run <name>", "Stop <name>" (names as added; ASCII).
    std::vector<std::string> StateLog() const;

    struct Event {
        LONG code;
        LONG_PTR param1;
        LONG_PTR param2;
    };
    std::vector<Event> Events() const;
    int EventCount(LONG code) const;
    void ClearEvents();
    // Removes every filter (JoinFilterGraph(null), released).
    void RemoveAll();

private:
    Graph();
    ~Graph() override;
    HRESULT ForEach(const char* what, const std::function<HRESULT(IBaseFilter*)>& change);

    mutable std::mutex mutex_;
    std::vector<std::pair<ComPtr<IBaseFilter>, std::basic_string<WCHAR>>> filters_;
    std::vector<Event> events_;
    std::vector<std::string> stateLog_;
    std::atomic<FILTER_STATE> state_{State_Stopped};
};

// ---- The host -------------------------------------------------------------------------------------

// What the host's callbacks received. clockMs is the kit's clock at the call;
// streamMs the stream time of the chunk being delivered (-1 outside delivery).
struct Notification {
    LONG kind;
    HRESULT code;
    std::string text;
    uint64_t clockMs;
    int64_t streamMs;
    // Without the per-sample logs (HostOptions::keepLogs false) equal
    // notifications in a row are kept once, with their number.
    int64_t repeats = 1;
};
struct SampleTimeRecord {
    int64_t measureTime;
    double sampleNumber;
    LONG batched;
};
struct MeasureTimeRecord {
    int64_t position;  // video: frame number; audio: audio time, 100 ns units
    bool isVideo;
    int64_t measureTime;  // what the host answered
    int64_t streamMs;
};
struct FrameCounterRecord {
    LONG dropped;
    LONG delivered;
    int64_t streamMs;
};
struct ProgressRecord {
    uint32_t done;
    uint32_t total;
};
struct SaveDoneRecord {
    bool aborted;
    double framesPerSecond;
    bool endedByTrigger;
    bool empty;
};

// Which callbacks Host::Install registers.
enum HostCallbacks : unsigned {
    kSampleTime = 1u << 0,
    kMeasureTime = 1u << 1,
    kFrameCounter = 1u << 2,
    kProgress = 1u << 3,
    kNotify = 1u << 4,
    kSaveDone = 1u << 5,
    kDuration = 1u << 6,
    kAllCallbacks = 0x7Fu,
};

struct HostOptions {
    unsigned callbacks = kAllCallbacks;
    // false: the callbacks answer, but the per-sample logs (sample and
    // measure times, frame counters, durations) stay empty and progress
    // keeps its last report, as in a host that records for hours;
    // notifications (equal ones in a row folded) and saves are still kept.
    bool keepLogs = true;
    LONG sampleTimesLive = 0;  // SetSampleTimeCallback's live argument
    // Measurement time of frame number 0 and of audio position 0, ns.
    int64_t measureBaseNs = 0;
    // Video frame period in ns; 0: the rig takes it from the source.
    double framePeriodNs = 0;
    // The frame counter's delivered count before the first frame (a camera
    // whose counter does not start at zero); the recorder rebases it.
    LONG deliveredBase = 0;
    // Replaces the answer of the measure-time callback (e.g. -1 to leave a
    // sample unrecorded); gets the position, the kind and the default answer.
    std::function<int64_t(int64_t position, bool isVideo, int64_t defaultTime)> measureTime;
};

// The host application: its seven callbacks, a frame counter that can drop
// frames, and everything received, kept under a lock (callbacks arrive on the
// streaming and save threads).
class Host {
public:
    explicit Host(const HostOptions& options = {});
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Registers the chosen callbacks with this host as both contexts; the
    // first failing setter's HRESULT. Uninstall sets them all to null.
    HRESULT Install(IZFileWriterFilter* recorder);
    HRESULT Uninstall(IZFileWriterFilter* recorder);

    // Dropped frames: video frames (by index from 0) the camera drops. They
    // are not delivered, and the frame counter counts them as dropped.
    void DropFrames(const std::set<int64_t>& frames);
    void DropEvery(int64_t period, int64_t phase = 0);  // frames with index % period == phase
    bool IsDropped(int64_t frame) const;

    // Called by the rig around each delivery: the camera's counters move
    // (delivered, or dropped) and the stream time is noted.
    void OnFrame(int64_t frame, bool dropped);
    void SetStreamTime(int64_t streamMs);
    void SetFramePeriodNs(double ns);
    const HostOptions& Options() const { return options_; }

    // The measurement time the host answers for a position.
    int64_t MeasureTimeFor(int64_t position, bool isVideo) const;

    std::vector<Notification> Notifications() const;
    // The status codes of kind-0 notifications, and the texts of kind 1.
    std::vector<HRESULT> StatusCodes() const;
    std::vector<std::string> ErrorTexts() const;
    int CountStatus(HRESULT code) const;
    std::vector<double> Durations() const;
    std::vector<SampleTimeRecord> SampleTimes() const;
    std::vector<MeasureTimeRecord> MeasureTimes() const;
    std::vector<FrameCounterRecord> FrameCounters() const;
    std::vector<ProgressRecord> Progress() const;
    std::vector<SaveDoneRecord> SavesDone() const;
    LONG DroppedCount() const;
    LONG DeliveredCount() const;
    void ClearRecords();

    // Waits (on the system's clock: a save runs on a thread of its own) until
    // `count` save-done callbacks have arrived; false after timeoutMs.
    bool WaitForSavesDone(size_t count, uint32_t timeoutMs = 60000);

private:
    static HRESULT SampleTimeThunk(int64_t* measureTime, double* sampleNumber, void* context,
                                   int32_t batched);
    static HRESULT MeasureTimeThunk(int64_t position, void* context, int64_t* measureTime, bool isVideo);
    static HRESULT FrameCounterThunk(void* context, int32_t* dropped, int32_t* delivered);
    static HRESULT ProgressThunk(uint32_t* done, uint32_t* total, void* context);
    static HRESULT NotifyThunk(int32_t kind, HRESULT code, BSTR text, void* context);
    static HRESULT SaveDoneThunk(bool aborted, double framesPerSecond, void* context, bool endedByTrigger,
                                 bool empty);
    static HRESULT DurationThunk(double* seconds, void* context);

    HostOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable saveDoneSignal_;
    std::set<int64_t> dropSet_;
    int64_t dropPeriod_ = 0;
    int64_t dropPhase_ = 0;
    std::atomic<double> framePeriodNs_{0};
    std::atomic<LONG> dropped_{0};
    std::atomic<LONG> delivered_{0};
    std::atomic<int64_t> streamMs_{-1};
    std::vector<Notification> notifications_;
    std::vector<double> durations_;
    std::vector<SampleTimeRecord> sampleTimes_;
    std::vector<MeasureTimeRecord> measureTimes_;
    std::vector<FrameCounterRecord> frameCounters_;
    std::vector<ProgressRecord> progress_;
    std::vector<SaveDoneRecord> savesDone_;
};

// ---- The schedule ---------------------------------------------------------------------------------

class Rig;

// One host call. Made through the factory functions.
struct Action {
    enum Kind {
        TriggerCall,  // Trigger(preMs, postMs, start)
        PauseRecording,
        ResumeRecording,
        SwitchToNext,
        PrepareNext,     // PrepareNextRecording(path)
        StartRecording,  // StartRecording(path)
        SizeLimit,       // SetSizeLimit(split, enabled, limit)
        Save,            // Save(&fps, async)
        PauseGraph,
        RunGraph,
        StopGraph,      // also ends the delivery
        PauseGraphFor,  // Pause, let durationMs pass, Run
        AdvanceClock,   // let durationMs pass without delivering
        Custom,
    };
    Kind kind = Custom;
    int64_t a = 0;  // preMs, split, durationMs
    int64_t b = 0;  // postMs, enabled
    int64_t c = 0;  // start, limit, async
    std::string path;
    std::string label;
    std::function<HRESULT(Rig&)> call;

    static Action Trigger(int64_t preMs, int64_t postMs, bool start);
    static Action TriggerStart(int64_t preMs, int64_t postMs) { return Trigger(preMs, postMs, true); }
    static Action TriggerEnd(int64_t postMs = -1) { return Trigger(-1, postMs, false); }
    static Action Pause();
    static Action Resume();
    static Action Switch();
    static Action Prepare(const std::string& path);
    static Action Start(const std::string& path);
    static Action SetSizeLimit(LONG splitBuffer, LONG limitEnabled, LONG limit);
    static Action SaveNow(bool async);
    static Action GraphPause();
    static Action GraphRun();
    static Action GraphStop();
    static Action GraphPauseFor(int64_t durationMs);
    static Action Advance(int64_t durationMs);
    static Action Call(const std::string& label, std::function<HRESULT(Rig&)> call);
};

// Host calls at stream times (ms). An action at time t runs before the first
// chunk whose start is at or after t, with the clock at t (plus any time
// passed in earlier actions); actions of equal times run in the order added.
// Actions after the last chunk run before the index.
class Schedule {
public:
    Schedule& At(int64_t streamMs, Action action);
    struct Entry {
        int64_t streamMs;
        Action action;
    };
    const std::vector<Entry>& Entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// What an action did.
struct ActionRecord {
    std::string label;     // "Trigger(1000,2000,1)", "Pause", ...
    int64_t streamMs;      // scheduled time
    uint64_t clockMs;      // the kit's clock when it ran
    int64_t chunksBefore;  // data chunks delivered before it
    HRESULT result;
};

struct PlayResult {
    int64_t buffers = 0;  // every Receive
    int64_t chunks = 0;   // data chunks delivered
    int64_t videoChunks = 0;
    int64_t audioChunks = 0;
    int64_t framesDropped = 0;   // video frames the camera dropped (not delivered)
    int64_t failedReceives = 0;  // Receive results other than S_OK
    HRESULT firstFailure = S_OK;
    bool stopped = false;    // a GraphStop action ended the delivery
    bool readError = false;  // the source could not read a payload
    std::vector<ActionRecord> actions;
};

// ---- The rig --------------------------------------------------------------------------------------

enum class ClockMode {
    Virtual,   // a VirtualClock moved with the stream; no waiting
    RealTime,  // the system's clock; delivery paced to the stream's times
    Unpaced,   // the system's clock; delivery as fast as it goes
};

struct RigOptions {
    ClockMode clock = ClockMode::Virtual;
    // In Virtual mode: a clock of the caller's, installed instead of the rig's own.
    Platform::VirtualClock* virtualClock = nullptr;
    MuxOptions mux;
    HostOptions host;
    // A graph manager of the caller's (a system's Filter Graph Manager): the
    // rig adds its filters to it and connects them with its ConnectDirect
    // instead of building a Graph of its own. Its state changes are then the
    // caller's (IMediaControl); the rig's Pause, Run and Stop refuse.
    IFilterGraph* graph = nullptr;
};

// The recorder, the multiplexer with its upstream source and the host, joined
// in a graph. The recorder is any IUnknown offering IBaseFilter and
// IZFileWriterFilter: made in-process or through LoadedModule.
class Rig {
public:
    Rig(IUnknown* recorder, Source& source, const RigOptions& options = {});
    // Stops the graph, disconnects and removes the filters, unregisters the
    // host's callbacks and restores the clock. Let saves finish first
    // (Host::WaitForSavesDone): a save thread calls the host.
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Builds the graph: adds the filters, connects the upstream source to the
    // multiplexer and the multiplexer to the recorder's "Input", installs the
    // host's callbacks. The first failure. The options' graph, when given, is
    // the one built.
    HRESULT Build();

    IZFileWriterFilter* Recorder() const { return recorder_.Get(); }
    IBaseFilter* RecorderFilter() const { return recorderFilter_.Get(); }
    Multiplexer* Mux() const { return mux_.Get(); }
    UpstreamSource* Upstream() const { return upstream_.Get(); }
    Graph* FilterGraph() const { return graph_.Get(); }
    Host& TheHost() { return host_; }
    Source& TheSource() { return source_; }
    // The rig's virtual clock (null in the real-clock modes).
    Platform::VirtualClock* Clock() const { return clock_; }
    uint64_t NowMs() const;

    // Graph state changes, downstream first.
    HRESULT Pause();
    HRESULT Run();
    HRESULT Stop();

    // StartRecording and PrepareNextRecording with a UTF-8 path.
    HRESULT StartRecording(const std::string& path);
    HRESULT PrepareNextRecording(const std::string& path);

    // Plays the whole stream (header, chunks, index, end of stream) against
    // the schedule, on the caller's thread or, with MuxOptions::streamingThread,
    // on the multiplexer's streaming thread while the actions run on the
    // caller's thread (the stream waits at each action until it is done).
    // The graph's state is the caller's: Run first, or schedule it.
    PlayResult Play(const Schedule& schedule = {});
    // Plays only the chunks that start before untilMs (with their actions),
    // no index or end of stream; call again to continue. A later Play goes on
    // from where this one stopped.
    PlayResult PlayUntil(int64_t untilMs, const Schedule& schedule = {});
    // Back to the start of the stream (the header is sent again).
    void Rewind();

    // Runs one action now, as the schedule would.
    HRESULT Perform(const Action& action);

private:
    PlayResult PlayRange(int64_t untilMs, bool finish, const Schedule& schedule);
    void PassTime(int64_t ms);
    void MoveClockTo(int64_t streamMs);

    Source& source_;
    RigOptions options_;
    Host host_;
    ComPtr<IUnknown> recorderUnknown_;
    ComPtr<IZFileWriterFilter> recorder_;
    ComPtr<IBaseFilter> recorderFilter_;
    ComPtr<Graph> graph_;
    ComPtr<IFilterGraph> outerGraph_;  // RigOptions::graph
    ComPtr<Multiplexer> mux_;
    ComPtr<UpstreamSource> upstream_;
    std::unique_ptr<Platform::VirtualClock> ownClock_;
    Platform::VirtualClock* clock_ = nullptr;
    std::unique_ptr<AviStreamLayout> layout_;  // the stream being played, from its next piece
    std::FILE* copy_ = nullptr;                // MuxOptions::copyPath while a stream is written
    HRESULT actionResult_ = S_OK;
    size_t nextEntry_ = 0;       // schedule entries already run, for continued plays
    int64_t clockOffsetMs_ = 0;  // time passed in actions
    uint64_t clockBaseMs_ = 0;   // the clock at stream time 0
    int64_t realStartMs_ = 0;
    std::atomic<bool> delivering_{true};
};

// ---- The module file ------------------------------------------------------------------------------

// The recorder as a host loads it: the module file through its two exports
// (dlopen/dlsym here, LoadLibraryA/GetProcAddress on Windows). The module has
// its own copy of the platform code, so the kit's virtual clock does not
// reach it: it runs on the system's clock.
class LoadedModule {
public:
    // {19369725-3BC6-4AA4-9E14-603CAEBA5F0D}
    static constexpr CLSID kClassId = {
        0x19369725, 0x3BC6, 0x4AA4, {0x9E, 0x14, 0x60, 0x3C, 0xAE, 0xBA, 0x5F, 0x0D}};

    // Loads the file; Loaded() tells whether that worked, Error() why not.
    explicit LoadedModule(const std::string& path);
    // Unloads the file: release every object it made first.
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool Loaded() const { return getClassObject_ != nullptr && canUnloadNow_ != nullptr; }
    const std::string& Error() const { return error_; }

    // A new recorder through the class factory (its IUnknown), or null with *hr set.
    ComPtr<IUnknown> CreateRecorder(HRESULT* hr = nullptr);
    // DllCanUnloadNow's answer (E_UNEXPECTED when not loaded).
    HRESULT CanUnloadNow();

private:
    using GetClassObjectFn = HRESULT(STDMETHODCALLTYPE*)(REFCLSID, REFIID, void**);
    using CanUnloadNowFn = HRESULT(STDMETHODCALLTYPE*)();
    void* handle_ = nullptr;
    GetClassObjectFn getClassObject_ = nullptr;
    CanUnloadNowFn canUnloadNow_ = nullptr;
    std::string error_;
};

// ---- Checking what was written --------------------------------------------------------------------

// One packet as an independent reader lists it.
struct ProbePacket {
    int stream = 0;
    int64_t size = 0;
    bool key = false;
};
// The kit's own reading of an AVI's data chunks through ClipStore, per file
// stream in file order: size and key flag. False when the file does not open.
bool ReadChunks(const std::string& path, std::vector<std::vector<ProbePacket>>* streams);

}  // namespace HostKit
