// Inner working of CAVIFile: the writer of new files and the reader of
// existing ones. Only the AviFile*.cpp files include this.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clipstore/AviFile.h"
#include "platform/file.h"
#include "platform/win32.h"

#ifndef ERROR_FILE_TOO_LARGE
#define ERROR_FILE_TOO_LARGE 223L
#endif

namespace ClipStore::Detail {

constexpr int kMaxStreams = 100;
// Room reserved in each strl for the super index: 1,024 RIFFs of 1 GiB.
constexpr uint32_t kSuperIndexEntries = 1024;
constexpr uint64_t kMaxRiffSize = 1ull << 30;
// The smallest write buffer the test setting gives a file.
constexpr size_t kMinWriteBuffer = 64u << 10;
// The size of a new file's write buffer: standard, or the test setting's
// smaller one.
size_t WriteBufferSize(size_t standard);
// Tag of the JUNK chunk that carries a RIFF's measurement times: the bytes
// 00 FF 'Z' 'T', which no reader takes for text (readers show a JUNK chunk
// that begins with text as the writing program's name).
constexpr uint32_t kTimesMagic = 0x545AFF00;
// "ZFWT", the tag of files written before; still read.
constexpr uint32_t kTimesMagicText = 0x5457465A;
constexpr bool IsTimesMagic(uint32_t tag) {
    return tag == kTimesMagic || tag == kTimesMagicText;
}
constexpr uint32_t kTimesVersion = 1;
// 00 FF 'Z' 'C' (no text, as the times' tag): the JUNK chunk in movi that a
// running file writes about once a second: the measurement times of the chunks since the one before, so that
// a file whose end was lost keeps its times up to there.
constexpr uint32_t kCheckpointMagic = 0x435AFF00;
// 00 FF 'Z' 'L': tag of the JUNK chunk before movi with the owner's label (a
// temporary file naming its recording).
constexpr uint32_t kLabelMagic = 0x4C5AFF00;
constexpr uint64_t kCheckpointMs = 1000;

struct SuperEntry {
    uint64_t offset;    // of the ix## chunk
    uint32_t size;      // of the ix## chunk, header included
    uint32_t duration;  // stream units it indexes
};

// A sample's payload that lies in a file (another AVI, a ring-buffer file),
// for a copy that never passes through the caller's memory.
class PayloadSource {
public:
    virtual ~PayloadSource() = default;
    // count bytes of the payload, from its byte at, into out.
    virtual DWORD ReadInto(uint64_t at, size_t count, uint8_t* out) = 0;
    // count bytes of the payload, from its byte at, to target at offset: by
    // the kernel where the system can; buffer (bufferSize bytes) serves otherwise.
    virtual DWORD CopyInto(uint64_t at, uint64_t count, Platform::File& target, uint64_t offset,
                           uint8_t* buffer, size_t bufferSize) = 0;
};

// The writer: samples go through one large aligned buffer; payloads of big
// samples are written straight from the caller's memory, or copied file to
// file.
class AviWriter {
public:
    // written: where file lies, when path was taken; Close renames it over path.
    AviWriter(Platform::File file, std::string path, std::string structureLog, std::string written = {});
    ~AviWriter();

    bool CreateStream(int stream, const AVISTREAMINFOA& info);
    bool SetFormat(int stream, const void* format, int size, const void* extra, int extraSize);
    bool AddSample(int stream, const void* data, int size, WORD chunkType, int64_t time, DWORD* win32Error);
    // As AddSample with the payload taken from source: a big payload's
    // aligned middle is copied file to file, everything else read straight
    // into the buffer. A small payload that cannot be read adds nothing and
    // gives false with *readFailed set; a big one that fails midway is a
    // failure of the file, as a failed write.
    bool AddSampleFrom(int stream, PayloadSource& source, int size, WORD chunkType, int64_t time,
                       DWORD* win32Error, bool* readFailed);
    bool SetScale(int stream, DWORD scale);
    bool SetRate(int stream, DWORD rate);
    bool SetStart(int stream, DWORD start);
    // The label goes into the header; false once the first sample froze it.
    // True once after checkpoints that failed succeed again.
    bool TakeWritesRecovered() { return std::exchange(writesRecovered_, false); }
    bool TakesSamples() const { return error_ == ERROR_SUCCESS; }
    bool SetLabel(const std::string& label);
    // A checkpoint now, when samples came since the last one (a labelled
    // file); false with err as AddSample gives it.
    bool CheckpointNow(DWORD& err);
    uint64_t HeaderBytes();
    uint64_t SampleBytes() const;
    // Completes and closes the file; false with message on any failure,
    // *win32Error the code of the first write or close failure.
    bool Close(std::string& message, DWORD* win32Error);

private:
    struct Stream {
        bool declared = false;
        AVISTREAMINFOA info{};
        std::vector<uint8_t> format;
        std::string name;
        uint64_t chunks = 0;
        uint64_t bytes = 0;
        uint32_t maxChunk = 0;
        uint64_t firstRiffChunks = 0;
        std::vector<SuperEntry> super;
        // The current RIFF.
        struct IxEntry {
            uint32_t offset;  // of the data, from the RIFF's start
            uint32_t size;    // bit 31 set: not a key frame
        };
        std::vector<IxEntry> ix;
        std::vector<int64_t> times;
        uint64_t riffBytes = 0;
        FOURCC riffChunkId = 0;
    };
    struct Idx1Entry {
        FOURCC id;
        uint32_t flags;
        uint32_t offset;  // of the chunk header, from the 'movi' FOURCC
        uint32_t size;
    };

    bool Freeze(DWORD* error);
    // AddSample's steps: the checks and a new RIFF where the chunk does not
    // fit; then the sample's index entries and its chunk header.
    bool PrepareSample(int stream, int size, WORD chunkType, DWORD& err);
    bool CommitSample(int stream, int size, WORD chunkType, int64_t time);
    // CommitSample's index entries, for a chunk whose header is at `at`.
    void IndexSample(int stream, int size, WORD chunkType, int64_t time, uint64_t at);
    // A checkpoint when its time has come; false with err on a write failure.
    bool CheckpointIfDue(DWORD& err);
    std::vector<uint8_t> BuildHeader() const;
    DWORD Write(uint64_t offset, const void* data, size_t size);
    // Data written at offset reached the disk: zeros it overwrote are gone.
    void NoteWritten(uint64_t offset, uint64_t size);
    // A labelled file sets disk room aside ahead of a write that ends at end.
    void ReserveFor(uint64_t end);
    // The buffered bytes, then tail, from offset, in one gathered write.
    DWORD WriteGather(uint64_t offset, const void* tail, size_t tailSize);
    bool Append(const void* data, size_t size);
    bool Flush();
    // Room for bytes more in the buffer, what it holds written out first when
    // they would not fit. A write the disk refuses keeps the buffer as it was
    // and returns its error, the file intact: the sample that needed the room
    // is refused alone, and those after it are stored once writes succeed.
    DWORD MakeRoom(size_t bytes);
    // A sample refused with code: told once while writes fail (a labelled file).
    bool Refuse(DWORD code, DWORD& err);
    bool FinishRiff();
    bool StartRiff();
    void Recover();
    uint64_t TrimTo(uint64_t limit);
    uint64_t TrailerSize() const;
    uint32_t Units(const Stream& s, uint64_t chunks, uint64_t bytes) const;
    uint64_t TrailerGrowth(const Stream& s) const;
    DWORD Checkpoint();

    Platform::File file_;
    std::string path_;
    std::string structureLog_;
    std::string written_;
    uint64_t riffLimit_;
    uint64_t writeLimit_;
    DWORD writeLimitError_;
    size_t bufferSize_;
    size_t directWrite_;  // payloads this large skip the buffer
    // Zeros a checkpoint wrote after the data, [zerosFrom_, zerosEnd_): they
    // are no data, and the data written over them moves zerosFrom_ on.
    uint64_t zerosFrom_ = 0;
    uint64_t zerosEnd_ = 0;
    // Disk room set aside up to here (labelled files); a close cuts it back.
    uint64_t reservedEnd_ = 0;

    std::array<Stream, kMaxStreams> streams_;
    int streamCount_ = 0;
    bool frozen_ = false;
    bool idx1Written_ = false;
    uint64_t headerSize_ = 0;

    uint8_t* buffer_ = nullptr;
    size_t bufferLength_ = 0;
    uint64_t bufferStart_ = 0;  // file offset of buffer_[0]
    uint64_t pos_ = 0;          // end of what has been appended

    int riff_ = 0;
    uint64_t riffStart_ = 0;
    uint64_t moviList_ = 0;  // offset of the current 'LIST' 'movi'
    uint64_t riffSamples_ = 0;
    uint64_t trailer_ = 0;  // bytes the current RIFF's indexes and times will take
    uint32_t riff0Size_ = 0;
    uint32_t movi0Size_ = 0;
    std::vector<Idx1Entry> idx1_;
    DWORD error_ = ERROR_SUCCESS;
    std::string label_;
    // Times of the chunks since the last checkpoint, in file order.
    std::vector<int64_t> uncheckpointed_;
    uint64_t lastCheckpointMs_ = 0;
    bool checkpointFailing_ = false;  // a checkpoint or a sample's write failed, none succeeded since
    bool writesRecovered_ = false;    // a checkpoint succeeded after failing ones; not yet taken
};

// The reader: headers and indexes in memory, payloads read on demand.
class AviReader {
public:
    struct Entry {
        uint64_t offset;  // of the data (the chunk header is 8 bytes before it)
        uint32_t size;
        bool key;
        int64_t time;
    };
    struct Stream {
        bool hasHeader = false;
        AVIStreamHeader header{};
        uint64_t headerOffset = 0;  // file offset of the strh data
        uint32_t headerSize = 0;
        std::vector<uint8_t> block;  // strf, with zeros behind for the WAVEFORMATEX extra bytes
        int formatSize = 0;
        bool hasFormat = false;
        std::string name;
        std::vector<SuperEntry> super;
        std::vector<Entry> entries;
    };

    // Parses path: ERROR_SUCCESS, the Win32 code of a failed open or read
    // (what was read may be short), or ERROR_FILE_CORRUPT when it is no AVI.
    DWORD Open(const char* path, bool forUpdate);

    bool forUpdate = false;
    bool hasMainHeader = false;
    MainAVIHeader mainHeader{};
    uint64_t mainHeaderOffset = 0;
    uint64_t moviDataStart = 0;
    uint64_t fileSize = 0;
    std::vector<Stream> streams;
    Platform::File file;
    std::string label;

    bool ReadSample(int stream, int number, void* buffer, int* size, LONG* flags, int64_t* time);
    bool PatchHeaderField(int stream, uint32_t fieldOffset, DWORD value);

private:
    struct RiffInfo {
        uint64_t start;
        uint64_t end;
        uint64_t moviFcc = 0;  // offset of the 'movi' FOURCC, 0 when none
        uint64_t moviEnd = 0;
        uint64_t idx1 = 0;  // offset of the idx1 chunk, 0 when none
        uint32_t idx1Size = 0;
        uint64_t times = 0;  // offset of the times chunk's data, 0 when none
        uint32_t timesSize = 0;
    };
    // False outside the file's size, or when the read fails (readError then).
    bool ReadExact(uint64_t offset, void* data, size_t size);
    bool Parse(const char* path, bool forUpdate);
    DWORD readError = ERROR_SUCCESS;  // the code of the last read that failed
    // While parsing, small reads (chunk headers, one after another when the
    // movi lists are walked) come from a window read in one piece; one read
    // a header cost most of the time it takes to open a file without index.
    std::unique_ptr<uint8_t[]> window_;
    uint64_t windowAt_ = 0;
    size_t windowSize_ = 0;
    bool ParseHeaderList(uint64_t offset, uint32_t size);
    bool LoadOdmlIndex();
    bool LoadIdx1(const RiffInfo& riff);
    void ScanMovi(const RiffInfo& riff);
    void LoadTimes(const RiffInfo& riff);
    std::vector<RiffInfo> riffs_;
};

// Writes the structure log of the AVI file at aviPath to logPath.
bool WriteStructureLog(const std::string& aviPath, const std::string& logPath, std::string& message);
// Text of a Win32 error code for messages: the system's text and the code.
std::string ErrorText(DWORD code);

}  // namespace ClipStore::Detail

namespace ClipStore {

class CAVIFile {
public:
    std::unique_ptr<Detail::AviWriter> writer;
    std::unique_ptr<Detail::AviReader> reader;
};

}  // namespace ClipStore
