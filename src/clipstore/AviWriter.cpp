// Writing AVI files: RIFF 'AVI ' up to the RIFF limit, then 'AVIX' RIFFs.
// Each RIFF ends its movi list with one ix## per stream, followed (first RIFF
// only) by idx1 and by the JUNK chunk with the RIFF's measurement times. The
// header area is written at the first sample with room for every super index
// and rewritten in place at close with the final counts.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "clipstore/AviFileImpl.h"
#include "clipstore/Riff.h"
#include "platform/clock.h"
#include "platform/win32.h"

namespace ClipStore {

namespace {
std::atomic<uint64_t> g_riffLimit{Detail::kMaxRiffSize};
std::atomic<uint64_t> g_writeLimit{UINT64_MAX};
std::atomic<DWORD> g_writeLimitError{ERROR_DISK_FULL};
std::atomic<size_t> g_writeBuffer{0};  // 0: each file's default
}  // namespace

namespace Testing {
void SetRiffSizeLimit(uint64_t bytes) {
    g_riffLimit = std::clamp<uint64_t>(bytes, 64 * 1024, Detail::kMaxRiffSize);
}
void SetWriteLimit(uint64_t bytes, DWORD error) {
    g_writeLimit = bytes;
    g_writeLimitError = error;
}
void SetWriteBufferSize(size_t bytes) {
    g_writeBuffer = bytes;
}
}  // namespace Testing

namespace Detail {

size_t WriteBufferSize(size_t standard) {
    const size_t chosen = g_writeBuffer.load();
    return chosen == 0 ? standard : std::clamp(chosen, kMinWriteBuffer, standard);
}

using namespace Riff;

namespace {
constexpr size_t kBufferSize = 4u << 20;
constexpr size_t kBufferAlign = 4096;
// Payloads this large skip the buffer: one copy less. A smaller buffer (the
// test setting) lowers the bound to half of it, so that a payload read into
// the buffer always fits behind its chunk header.
constexpr size_t kDirectWrite = 256u << 10;
// Direct writes start and end on this boundary: the page cache keeps large
// aligned ranges in large pages.
constexpr size_t kDirectAlign = 64u << 10;
// A labelled file's disk room is set aside this many write buffers at a time
// (8 MiB with the default buffer): its checkpoints write about a second's data
// at once, and on a file system that allocates late every such write otherwise
// finds room block by block. A smaller buffer (the test setting) sets aside
// less, which a memory-backed scratch folder otherwise fills with zeros for
// every file.
constexpr uint64_t kReserveBuffers = 2;
constexpr uint32_t kDmlhSize = 248;
constexpr uint32_t kNotKeyFrame = 0x80000000u;
constexpr FOURCC kVids = Fcc('v', 'i', 'd', 's');

bool IsChunkLetter(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

AviWriter::AviWriter(Platform::File file, std::string path, std::string structureLog, std::string written)
    : file_(std::move(file)),
      path_(std::move(path)),
      structureLog_(std::move(structureLog)),
      written_(std::move(written)),
      riffLimit_(g_riffLimit.load()),
      writeLimit_(g_writeLimit.load()),
      writeLimitError_(g_writeLimitError.load()),
      bufferSize_(WriteBufferSize(kBufferSize)),
      directWrite_(std::min(kDirectWrite, bufferSize_ / 2)) {
    buffer_ = static_cast<uint8_t*>(::operator new (bufferSize_, std::align_val_t{kBufferAlign}));
}

AviWriter::~AviWriter() {
    ::operator delete (buffer_, std::align_val_t{kBufferAlign});
}

bool AviWriter::CreateStream(int stream, const AVISTREAMINFOA& info) {
    if (frozen_ || stream < 0 || stream >= kMaxStreams || streams_[static_cast<size_t>(stream)].declared) {
        return false;
    }
    Stream& s = streams_[static_cast<size_t>(stream)];
    s.declared = true;
    s.info = info;
    s.name.assign(info.szName, strnlen(info.szName, sizeof(info.szName)));
    streamCount_ = std::max(streamCount_, stream + 1);
    return true;
}

bool AviWriter::SetFormat(int stream, const void* format, int size, const void* extra, int extraSize) {
    if (frozen_ || stream < 0 || stream >= kMaxStreams || !streams_[static_cast<size_t>(stream)].declared ||
        format == nullptr || size <= 0 || extraSize < 0 || (extraSize > 0 && extra == nullptr) ||
        size > (1 << 20) || extraSize > (1 << 20)) {
        return false;
    }
    Stream& s = streams_[static_cast<size_t>(stream)];
    const auto* f = static_cast<const uint8_t*>(format);
    s.format.assign(f, f + size);
    if (extraSize > 0) {
        const auto* e = static_cast<const uint8_t*>(extra);
        s.format.insert(s.format.end(), e, e + extraSize);
    }
    return true;
}

bool AviWriter::SetScale(int stream, DWORD scale) {
    if (stream < 0 || stream >= kMaxStreams || !streams_[static_cast<size_t>(stream)].declared) {
        return false;
    }
    streams_[static_cast<size_t>(stream)].info.dwScale = scale;
    return true;
}

bool AviWriter::SetRate(int stream, DWORD rate) {
    if (stream < 0 || stream >= kMaxStreams || !streams_[static_cast<size_t>(stream)].declared) {
        return false;
    }
    streams_[static_cast<size_t>(stream)].info.dwRate = rate;
    return true;
}

bool AviWriter::SetStart(int stream, DWORD start) {
    if (stream < 0 || stream >= kMaxStreams || !streams_[static_cast<size_t>(stream)].declared) {
        return false;
    }
    streams_[static_cast<size_t>(stream)].info.dwStart = start;
    return true;
}

bool AviWriter::SetLabel(const std::string& label) {
    if (frozen_ || label.size() > 4096) {
        return false;
    }
    label_ = label;
    return true;
}

uint32_t AviWriter::Units(const Stream& s, uint64_t chunks, uint64_t bytes) const {
    // Audio with a fixed sample size counts in samples, everything else in chunks.
    const uint64_t units =
        (s.info.fccType != kVids && s.info.dwSampleSize > 0) ? bytes / s.info.dwSampleSize : chunks;
    return static_cast<uint32_t>(std::min<uint64_t>(units, UINT32_MAX));
}

std::vector<uint8_t> AviWriter::BuildHeader() const {
    ByteBuilder b;
    b.U32(Fcc('R', 'I', 'F', 'F'));
    b.U32(riff0Size_);
    b.U32(Fcc('A', 'V', 'I', ' '));
    const size_t hdrl = b.BeginList(Fcc('h', 'd', 'r', 'l'));

    const Stream* video = nullptr;
    uint64_t totalVideo = 0;
    uint32_t maxChunk = 0;
    double bytesPerSec = 0;
    for (int i = 0; i < streamCount_; ++i) {
        const Stream& s = streams_[static_cast<size_t>(i)];
        maxChunk = std::max(maxChunk, s.maxChunk);
        if (s.info.dwScale != 0) {
            const double rate = static_cast<double>(s.info.dwRate) / s.info.dwScale;
            bytesPerSec += s.info.fccType == kVids ? rate * s.maxChunk
                                                   : rate * std::max<uint32_t>(s.info.dwSampleSize, 1);
        }
        if (s.info.fccType == kVids && video == nullptr) {
            video = &s;
            totalVideo = s.chunks;
        }
    }
    const size_t avih = b.Begin(Fcc('a', 'v', 'i', 'h'));
    uint32_t usPerFrame = 0;
    if (video != nullptr && video->info.dwRate != 0) {
        usPerFrame = static_cast<uint32_t>(std::min<uint64_t>(
            static_cast<uint64_t>(video->info.dwScale) * 1000000u / video->info.dwRate, UINT32_MAX));
    }
    b.U32(usPerFrame);
    b.U32(static_cast<uint32_t>(std::min<double>(bytesPerSec, UINT32_MAX)));
    b.U32(0);
    b.U32((idx1Written_ ? AVIF_HASINDEX : 0) | AVIF_ISINTERLEAVED | AVIF_TRUSTCKTYPE);
    const uint64_t firstRiffVideo =
        video == nullptr ? 0 : (riff_ == 0 ? video->chunks : video->firstRiffChunks);
    b.U32(static_cast<uint32_t>(std::min<uint64_t>(firstRiffVideo, UINT32_MAX)));
    b.U32(0);
    b.U32(static_cast<uint32_t>(streamCount_));
    b.U32(maxChunk == 0 ? 0 : maxChunk + 8);
    int64_t width = 0;
    int64_t height = 0;
    if (video != nullptr) {
        if (video->format.size() >= 12) {
            width = static_cast<int32_t>(Get32(video->format.data() + 4));
            height = static_cast<int32_t>(Get32(video->format.data() + 8));
            height = height < 0 ? -height : height;  // in 64 bits: INT32_MIN too
        } else {
            width = int64_t{video->info.rcFrame.right} - video->info.rcFrame.left;
            height = int64_t{video->info.rcFrame.bottom} - video->info.rcFrame.top;
        }
    }
    b.U32(static_cast<uint32_t>(width));
    b.U32(static_cast<uint32_t>(height));
    b.Zeros(16);
    b.End(avih);

    for (int i = 0; i < streamCount_; ++i) {
        const Stream& s = streams_[static_cast<size_t>(i)];
        const size_t strl = b.BeginList(Fcc('s', 't', 'r', 'l'));
        const size_t strh = b.Begin(Fcc('s', 't', 'r', 'h'));
        b.U32(s.info.fccType);
        b.U32(s.info.fccHandler);
        b.U32(s.info.dwFlags);
        b.U16(s.info.wPriority);
        b.U16(s.info.wLanguage);
        b.U32(s.info.dwInitialFrames);
        b.U32(s.info.dwScale);
        b.U32(s.info.dwRate);
        b.U32(s.info.dwStart);
        b.U32(Units(s, s.chunks, s.bytes));
        b.U32(s.maxChunk);
        b.U32(s.info.dwQuality);
        b.U32(s.info.dwSampleSize);
        const auto clamp16 = [](LONG v) {
            return static_cast<uint16_t>(static_cast<int16_t>(std::clamp<LONG>(v, INT16_MIN, INT16_MAX)));
        };
        b.U16(clamp16(s.info.rcFrame.left));
        b.U16(clamp16(s.info.rcFrame.top));
        b.U16(clamp16(s.info.rcFrame.right));
        b.U16(clamp16(s.info.rcFrame.bottom));
        b.End(strh);
        if (!s.format.empty()) {
            const size_t strf = b.Begin(Fcc('s', 't', 'r', 'f'));
            b.Bytes(s.format.data(), s.format.size());
            b.End(strf);
        }
        // The super index; JUNK of the same size until it has entries.
        const size_t indx = b.Begin(s.super.empty() ? Fcc('J', 'U', 'N', 'K') : Fcc('i', 'n', 'd', 'x'));
        if (!s.super.empty()) {
            b.U16(4);
            b.U8(0);
            b.U8(0);  // AVI_INDEX_OF_INDEXES
            b.U32(static_cast<uint32_t>(s.super.size()));
            b.U32(s.riffChunkId != 0 ? s.riffChunkId
                                     : DataChunkId(i, s.info.fccType == kVids ? kChunkFrame : kChunkAudio));
            b.Zeros(12);
            for (const SuperEntry& e : s.super) {
                b.U64(e.offset);
                b.U32(e.size);
                b.U32(e.duration);
            }
            b.Zeros(16 * (kSuperIndexEntries - s.super.size()));
        } else {
            b.Zeros(24 + 16 * kSuperIndexEntries);
        }
        b.End(indx);
        if (!s.name.empty()) {
            const size_t strn = b.Begin(Fcc('s', 't', 'r', 'n'));
            b.Bytes(s.name.data(), s.name.size());
            b.U8(0);
            b.End(strn);
        }
        b.End(strl);
    }
    const size_t odml = b.BeginList(Fcc('o', 'd', 'm', 'l'));
    const size_t dmlh = b.Begin(Fcc('d', 'm', 'l', 'h'));
    b.U32(static_cast<uint32_t>(std::min<uint64_t>(totalVideo, UINT32_MAX)));
    b.Zeros(kDmlhSize - 4);
    b.End(dmlh);
    b.End(odml);
    b.End(hdrl);
    if (!label_.empty()) {
        const size_t junk = b.Begin(Fcc('J', 'U', 'N', 'K'));
        b.U32(kLabelMagic);
        b.U32(static_cast<uint32_t>(label_.size()));
        b.Bytes(label_.data(), label_.size());
        b.End(junk);
    }
    b.U32(Fcc('L', 'I', 'S', 'T'));
    b.U32(movi0Size_ != 0 ? movi0Size_ : 4);
    b.U32(Fcc('m', 'o', 'v', 'i'));
    return std::move(b.Vector());
}

uint64_t AviWriter::HeaderBytes() {
    if (headerSize_ == 0) {
        return BuildHeader().size();
    }
    return headerSize_;
}

uint64_t AviWriter::SampleBytes() const {
    if (!frozen_) {
        return 0;
    }
    return pos_ - headerSize_ + trailer_;
}

void AviWriter::NoteWritten(uint64_t offset, uint64_t size) {
    if (offset <= zerosFrom_ && offset + size > zerosFrom_) {
        zerosFrom_ = std::min(offset + size, zerosEnd_);
    }
}

void AviWriter::ReserveFor(uint64_t end) {
    if (label_.empty() || end <= reservedEnd_) {
        return;
    }
    // A failed reservation (a nearly full disk, a file system without it)
    // costs nothing: the writes find their room as before and report what
    // does not fit. It is tried again a step further on.
    const uint64_t step = kReserveBuffers * bufferSize_;
    const uint64_t to = (end / step + 1) * step;
    file_.Reserve(reservedEnd_, to - reservedEnd_);
    reservedEnd_ = to;
}

DWORD AviWriter::Write(uint64_t offset, const void* data, size_t size) {
    ReserveFor(offset + size);
    if (offset + size > writeLimit_) {
        if (offset < writeLimit_ &&
            file_.WriteAt(offset, data, static_cast<size_t>(writeLimit_ - offset)) == ERROR_SUCCESS) {
            NoteWritten(offset, writeLimit_ - offset);
        }
        return writeLimitError_;
    }
    const DWORD err = file_.WriteAt(offset, data, size);
    if (err == ERROR_SUCCESS) {
        NoteWritten(offset, size);
    }
    return err;
}

DWORD AviWriter::WriteGather(uint64_t offset, const void* tail, size_t tailSize) {
    if (offset + bufferLength_ + tailSize > writeLimit_) {
        // The write-limit seam: fall back to the plain writes, which cut at the limit.
        DWORD err = Write(offset, buffer_, bufferLength_);
        if (err == ERROR_SUCCESS) {
            err = Write(offset + bufferLength_, tail, tailSize);
        }
        return err;
    }
    ReserveFor(offset + bufferLength_ + tailSize);
    const Platform::File::Piece pieces[2] = {{buffer_, bufferLength_}, {tail, tailSize}};
    const DWORD err = file_.WriteGatherAt(offset, pieces, 2);
    if (err == ERROR_SUCCESS) {
        NoteWritten(offset, bufferLength_ + tailSize);
    }
    return err;
}

bool AviWriter::Flush() {
    if (bufferLength_ == 0) {
        return error_ == ERROR_SUCCESS;
    }
    const DWORD err = Write(bufferStart_, buffer_, bufferLength_);
    bufferStart_ += bufferLength_;
    bufferLength_ = 0;
    if (err != ERROR_SUCCESS && error_ == ERROR_SUCCESS) {
        error_ = err;
    }
    return error_ == ERROR_SUCCESS;
}

bool AviWriter::Append(const void* data, size_t size) {
    if (size == 0) {
        return error_ == ERROR_SUCCESS;
    }
    if (bufferLength_ + size > bufferSize_ && !Flush()) {
        pos_ += size;
        bufferStart_ = pos_;
        return false;
    }
    if (size > bufferSize_) {
        const DWORD err = Write(pos_, data, size);
        pos_ += size;
        bufferStart_ = pos_;
        if (err != ERROR_SUCCESS && error_ == ERROR_SUCCESS) {
            error_ = err;
        }
        return error_ == ERROR_SUCCESS;
    }
    std::memcpy(buffer_ + bufferLength_, data, size);
    bufferLength_ += size;
    pos_ += size;
    return true;
}

bool AviWriter::Freeze(DWORD* error) {
    for (int i = 0; i < streamCount_; ++i) {
        if (!streams_[static_cast<size_t>(i)].declared) {
            *error = ERROR_INVALID_PARAMETER;  // stream numbers must not leave gaps
            return false;
        }
    }
    const std::vector<uint8_t> header = BuildHeader();
    frozen_ = true;
    headerSize_ = header.size();
    riffStart_ = 0;
    moviList_ = headerSize_ - 12;
    pos_ = 0;
    bufferStart_ = 0;
    Append(header.data(), header.size());
    trailer_ = 8;  // idx1 header
    // The first sample checkpoints at once: the header with its label is on
    // disk from the start.
    lastCheckpointMs_ = Platform::NowMilliseconds() - kCheckpointMs;
    if (!label_.empty()) {
        file_.WatchName();
    }
    return true;
}

// Hands what is buffered to the operating system, so that it survives the
// process, behind a JUNK chunk with the times of the chunks since the last
// checkpoint; then the RIFF and movi sizes are set to end there. A reader of a
// file whose writer was killed thus finds a complete RIFF up to this point.
// Skipped when the chunk would push the RIFF past its limit: the next sample
// finishes the RIFF, which writes everything anyway.
DWORD AviWriter::Checkpoint() {
    const uint64_t times = 12 + 8 * static_cast<uint64_t>(uncheckpointed_.size());
    // Zeros after the times end the chunk on a page boundary: the write is
    // whole pages, and no page is written twice.
    const uint64_t pad = (kBufferAlign - (pos_ + 8 + times) % kBufferAlign) % kBufferAlign;
    if (error_ != ERROR_SUCCESS || pos_ + 8 + times + pad + trailer_ - riffStart_ > riffLimit_) {
        return ERROR_SUCCESS;
    }
    // A disk that refuses the buffer's bytes fails this checkpoint alone; the
    // next one tries again with all of it.
    if (8 + times + pad <= bufferSize_) {
        if (const DWORD room = MakeRoom(static_cast<size_t>(8 + times + pad)); room != ERROR_SUCCESS) {
            return room;
        }
    }
    // Straight into the write buffer, a few pieces at a time: a chunk built
    // on the heap would cost an allocation and its growth every second.
    uint8_t piece[512];
    Put32(piece, Fcc('J', 'U', 'N', 'K'));
    Put32(piece + 4, static_cast<uint32_t>(times + pad));
    Put32(piece + 8, kCheckpointMagic);
    Put32(piece + 12, kTimesVersion);
    Put32(piece + 16, static_cast<uint32_t>(uncheckpointed_.size()));
    size_t used = 20;
    bool appended = true;
    for (int64_t t : uncheckpointed_) {
        if (used + 8 > sizeof piece) {
            appended = appended && Append(piece, used);
            used = 0;
        }
        Put64(piece + used, static_cast<uint64_t>(t));
        used += 8;
    }
    static constexpr uint8_t kZeros[kBufferAlign] = {};
    if (!appended || !Append(piece, used) || !Append(kZeros, static_cast<size_t>(pad))) {
        return error_;
    }
    uncheckpointed_.clear();
    lastCheckpointMs_ = Platform::NowMilliseconds();
    // Everything goes out, whole pages; a last partial page (after a large
    // payload's direct write) stays in the buffer and is written again with
    // what follows, so later writes keep starting on page boundaries. A write
    // that fails (a full disk) loses nothing: the buffer keeps it all for the
    // next checkpoint; only a full buffer is an error.
    // The write runs on with zeros to the next 64 KiB boundary past what is
    // ready: a second's data (100 KiB of small frames) then lands in pages
    // the cache made large and aligned for it, not in the small, unaligned
    // ones a write ending short of a boundary makes; such writes take a
    // third less time. The zeros lie past the RIFF's end until data covers
    // them, and a closed file ends before them.
    static constexpr uint8_t kAhead[kDirectAlign] = {};
    const uint64_t end = bufferStart_ + bufferLength_;
    const uint64_t ahead = end >= zerosEnd_ && end + kDirectAlign <= writeLimit_
                               ? (kDirectAlign - end % kDirectAlign) % kDirectAlign
                               : 0;
    const DWORD written = ahead > 0 ? WriteGather(bufferStart_, kAhead, static_cast<size_t>(ahead))
                                    : Write(bufferStart_, buffer_, bufferLength_);
    if (ahead > 0) {
        // Earlier zeros that this write did not cover from their start (it
        // failed, or data before it never arrived) stay counted as zeros.
        const bool none = zerosFrom_ >= zerosEnd_;
        if (none || (written == ERROR_SUCCESS && bufferStart_ <= zerosFrom_)) {
            zerosFrom_ = end;
        }
        zerosEnd_ = end + ahead;
    }
    if (written != ERROR_SUCCESS) {
        return written;
    }
    if (file_.Unnamed()) {
        // Its folder was removed: nothing written from now on can be found.
        return ERROR_PATH_NOT_FOUND;
    }
    const uint64_t page = pos_ / kBufferAlign * kBufferAlign;
    if (page > bufferStart_) {
        const size_t keep = static_cast<size_t>(pos_ - page);
        std::memmove(buffer_, buffer_ + (page - bufferStart_), keep);
        bufferStart_ = page;
        bufferLength_ = keep;
    }
    uint8_t field[4];
    Put32(field, static_cast<uint32_t>(pos_ - riffStart_ - 8));
    DWORD e = Write(riffStart_ + 4, field, 4);
    if (e == ERROR_SUCCESS) {
        Put32(field, static_cast<uint32_t>(pos_ - (moviList_ + 8)));
        e = Write(moviList_ + 4, field, 4);
    }
    return e;
}

uint64_t AviWriter::TrailerGrowth(const Stream& s) const {
    // ix## entry and time per sample, idx1 entry in the first RIFF, and for a
    // stream's first sample of the RIFF its ix## header and times record.
    uint64_t growth = 8 + 8 + (riff_ == 0 ? 16 : 0);
    if (s.ix.empty()) {
        growth += 32 + 16;
    }
    if (riffSamples_ == 0) {
        growth += 8 + 16;  // the times chunk's own header
    }
    return growth;
}

bool AviWriter::PrepareSample(int stream, int size, WORD chunkType, DWORD& err) {
    err = ERROR_SUCCESS;
    if (error_ != ERROR_SUCCESS) {
        err = error_;
        return false;
    }
    if (stream < 0 || stream >= kMaxStreams || !streams_[static_cast<size_t>(stream)].declared || size < 0 ||
        !IsChunkLetter(chunkType >> 8) || !IsChunkLetter(chunkType & 0xFF)) {
        err = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (!frozen_ && !Freeze(&err)) {
        return false;
    }
    const Stream& s = streams_[static_cast<size_t>(stream)];
    const uint64_t chunk = 8 + static_cast<uint64_t>(size) + (size & 1);
    if (riffSamples_ > 0 && pos_ + chunk + trailer_ + TrailerGrowth(s) - riffStart_ > riffLimit_) {
        if (static_cast<uint32_t>(riff_ + 1) >= kSuperIndexEntries) {
            err = ERROR_FILE_TOO_LARGE;  // the super indexes are full
            return false;
        }
        if (!FinishRiff() || !StartRiff()) {
            err = error_;
            return false;
        }
    }
    return true;
}

bool AviWriter::CommitSample(int stream, int size, WORD chunkType, int64_t time) {
    IndexSample(stream, size, chunkType, time, pos_);
    uint8_t header[8];
    Put32(header, DataChunkId(stream, chunkType));
    Put32(header + 4, static_cast<uint32_t>(size));
    return Append(header, 8);
}

void AviWriter::IndexSample(int stream, int size, WORD chunkType, int64_t time, uint64_t at) {
    Stream& s = streams_[static_cast<size_t>(stream)];
    const FOURCC id = DataChunkId(stream, chunkType);
    const bool key = chunkType != kChunkFrame;  // every chunk but 'dc' starts a picture or is audio
    trailer_ += TrailerGrowth(s);
    ++riffSamples_;
    if (s.ix.empty()) {
        s.riffChunkId = id;
    }
    s.ix.push_back({static_cast<uint32_t>(at + 8 - riffStart_),
                    static_cast<uint32_t>(size) | (key ? 0u : kNotKeyFrame)});
    s.times.push_back(time);
    uncheckpointed_.push_back(time);
    if (riff_ == 0) {
        idx1_.push_back({id, key ? static_cast<uint32_t>(AVIIF_KEYFRAME) : 0u,
                         static_cast<uint32_t>(at - (moviList_ + 8)), static_cast<uint32_t>(size)});
    }
    ++s.chunks;
    s.bytes += static_cast<uint64_t>(size);
    s.riffBytes += static_cast<uint64_t>(size);
    s.maxChunk = std::max(s.maxChunk, static_cast<uint32_t>(size));
}

DWORD AviWriter::MakeRoom(size_t bytes) {
    if (bufferLength_ + bytes <= bufferSize_) {
        return ERROR_SUCCESS;
    }
    const DWORD err = Write(bufferStart_, buffer_, bufferLength_);
    if (err != ERROR_SUCCESS) {
        return err;
    }
    bufferStart_ += bufferLength_;
    bufferLength_ = 0;
    return ERROR_SUCCESS;
}

bool AviWriter::Refuse(DWORD code, DWORD& err) {
    if (label_.empty() || !checkpointFailing_) {
        err = code;
    }
    checkpointFailing_ = !label_.empty();
    return false;
}

bool AviWriter::AddSample(int stream, const void* data, int size, WORD chunkType, int64_t time,
                          DWORD* win32Error) {
    DWORD dummy = 0;
    DWORD& err = win32Error != nullptr ? *win32Error : dummy;
    if (size > 0 && data == nullptr) {
        err = error_ != ERROR_SUCCESS ? error_ : static_cast<DWORD>(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!PrepareSample(stream, size, chunkType, err)) {
        return false;
    }
    // Nothing of the sample is counted or buffered until the room for it is
    // there: what the buffer then takes needs no write of its own.
    const uint64_t at = pos_;
    const auto total = static_cast<size_t>(size);
    const uint8_t pad = 0;
    const size_t padding = total & 1;
    uint8_t header[8];
    Put32(header, DataChunkId(stream, chunkType));
    Put32(header + 4, static_cast<uint32_t>(size));
    if (total >= directWrite_) {
        // The payload's page-aligned middle goes straight to the file; its
        // head and tail travel in the buffer, so every write is whole pages.
        const auto* bytes = static_cast<const uint8_t*>(data);
        const size_t head =
            std::min(total, static_cast<size_t>((kBufferAlign - (at + 8) % kBufferAlign) % kBufferAlign));
        const size_t middle = (total - head) / kBufferAlign * kBufferAlign;
        const size_t tail = total - head - middle;
        if (const DWORD room = MakeRoom(8 + head); room != ERROR_SUCCESS) {
            return Refuse(room, err);
        }
        (void)Append(header, 8);
        (void)Append(bytes, head);
        // The buffered bytes and the middle leave in one gathered write; the
        // buffer keeps what it held when the disk refuses it.
        if (const DWORD e = WriteGather(bufferStart_, bytes + head, middle); e != ERROR_SUCCESS) {
            bufferLength_ -= 8 + head;
            pos_ = at;
            return Refuse(e, err);
        }
        bufferLength_ = 0;
        pos_ += middle;
        bufferStart_ = pos_;
        (void)Append(bytes + head + middle, tail);
    } else {
        if (const DWORD room = MakeRoom(8 + total + padding); room != ERROR_SUCCESS) {
            return Refuse(room, err);
        }
        (void)Append(header, 8);
        (void)Append(data, total);
    }
    (void)Append(&pad, padding);
    IndexSample(stream, size, chunkType, time, at);
    return CheckpointIfDue(err);
}

bool AviWriter::CheckpointNow(DWORD& err) {
    if (label_.empty() || uncheckpointed_.empty()) {
        return error_ == ERROR_SUCCESS;
    }
    lastCheckpointMs_ = Platform::NowMilliseconds() - kCheckpointMs;
    return CheckpointIfDue(err) && err == ERROR_SUCCESS;
}

bool AviWriter::CheckpointIfDue(DWORD& err) {
    // Only a labelled (temporary) file checkpoints: a final file is rebuilt
    // from the temporary files, which a save keeps until it is complete.
    // A name of the file that went (its folder removed) checkpoints at once,
    // which tells it; the system's word of it costs a flag's load per sample.
    const bool nameChanged = file_.TakeNameChanged();
    if (!label_.empty() && (Platform::NowMilliseconds() - lastCheckpointMs_ >= kCheckpointMs ||
                            (nameChanged && !checkpointFailing_))) {
        // The sample is stored either way; a failed checkpoint is told once
        // (through *win32Error), until one succeeds again.
        const DWORD checkpoint = Checkpoint();
        if (error_ != ERROR_SUCCESS) {
            err = error_;
            return false;
        }
        if (checkpoint != ERROR_SUCCESS && !checkpointFailing_) {
            err = checkpoint;
        }
        writesRecovered_ = writesRecovered_ || (checkpointFailing_ && checkpoint == ERROR_SUCCESS);
        checkpointFailing_ = checkpoint != ERROR_SUCCESS;
    }
    return true;
}

bool AviWriter::AddSampleFrom(int stream, PayloadSource& source, int size, WORD chunkType, int64_t time,
                              DWORD* win32Error, bool* readFailed) {
    DWORD dummy = 0;
    DWORD& err = win32Error != nullptr ? *win32Error : dummy;
    *readFailed = false;
    if (!PrepareSample(stream, size, chunkType, err)) {
        return false;
    }
    const auto total = static_cast<size_t>(size);
    if (total < directWrite_) {
        // Read straight into the buffer behind the room for the chunk header;
        // nothing is counted until the read has succeeded.
        if (bufferLength_ + 8 + total + 1 > bufferSize_ && !Flush()) {
            err = error_;
            return false;
        }
        if (total > 0 && source.ReadInto(0, total, buffer_ + bufferLength_ + 8) != ERROR_SUCCESS) {
            *readFailed = true;
            return false;
        }
        CommitSample(stream, size, chunkType, time);  // the header lands in the room left for it
        bufferLength_ += total;
        pos_ += total;
    } else {
        // Head and tail travel in the buffer, the middle goes file to file:
        // every write and copy then starts and ends on the direct-write
        // boundary, where the page cache keeps large pages.
        if (!CommitSample(stream, size, chunkType, time)) {
            err = error_;
            return false;
        }
        const size_t head =
            std::min(total, static_cast<size_t>((kDirectAlign - pos_ % kDirectAlign) % kDirectAlign));
        const size_t middle = (total - head) / kDirectAlign * kDirectAlign;
        const size_t tail = total - head - middle;
        auto buffered = [&](uint64_t at, size_t count) {
            if (bufferLength_ + count + 1 > bufferSize_ && !Flush()) {
                return false;
            }
            const DWORD e = count > 0 ? source.ReadInto(at, count, buffer_ + bufferLength_) : ERROR_SUCCESS;
            bufferLength_ += count;
            pos_ += count;
            if (e != ERROR_SUCCESS && error_ == ERROR_SUCCESS) {
                error_ = e;
            }
            return error_ == ERROR_SUCCESS;
        };
        bool ok = buffered(0, head) && Flush();
        if (ok && middle > 0) {
            const uint64_t allowed = pos_ < writeLimit_ ? writeLimit_ - pos_ : 0;
            DWORD e =
                source.CopyInto(head, std::min<uint64_t>(middle, allowed), file_, pos_, buffer_, bufferSize_);
            if (e == ERROR_SUCCESS) {
                NoteWritten(pos_, std::min<uint64_t>(middle, allowed));
            }
            if (e == ERROR_SUCCESS && allowed < middle) {
                e = writeLimitError_;  // the write-limit seam, as a full disk
            }
            if (e != ERROR_SUCCESS) {
                error_ = e;
                ok = false;
            }
        }
        pos_ += middle;
        bufferStart_ = pos_;
        ok = ok && buffered(head + middle, tail);
        if (!ok) {
            err = error_;
            return false;
        }
    }
    if (size & 1) {
        const uint8_t pad = 0;
        if (!Append(&pad, 1)) {
            err = error_;
            return false;
        }
    }
    return CheckpointIfDue(err);
}

bool AviWriter::FinishRiff() {
    ByteBuilder t;
    std::vector<std::pair<int, SuperEntry>> supers;
    const uint64_t trailerStart = pos_;
    for (int i = 0; i < streamCount_; ++i) {
        Stream& s = streams_[static_cast<size_t>(i)];
        if (s.ix.empty()) {
            continue;
        }
        const size_t at = t.Begin(IndexChunkId(i));
        t.U16(2);
        t.U8(0);
        t.U8(1);  // AVI_INDEX_OF_CHUNKS
        t.U32(static_cast<uint32_t>(s.ix.size()));
        t.U32(s.riffChunkId);
        t.U64(riffStart_);
        t.U32(0);
        for (const Stream::IxEntry& e : s.ix) {
            t.U32(e.offset);
            t.U32(e.size);
        }
        t.End(at);
        supers.push_back({i, SuperEntry{trailerStart + at, static_cast<uint32_t>(t.Size() - at),
                                        Units(s, s.ix.size(), s.riffBytes)}});
    }
    const uint64_t moviEnd = trailerStart + t.Size();
    const uint32_t moviSize = static_cast<uint32_t>(moviEnd - (moviList_ + 8));
    if (riff_ == 0) {
        const size_t at = t.Begin(Fcc('i', 'd', 'x', '1'));
        for (const Idx1Entry& e : idx1_) {
            t.U32(e.id);
            t.U32(e.flags);
            t.U32(e.offset);
            t.U32(e.size);
        }
        t.End(at);
    }
    if (riffSamples_ > 0) {
        const size_t at = t.Begin(Fcc('J', 'U', 'N', 'K'));
        t.U32(kTimesMagic);
        t.U32(kTimesVersion);
        t.U32(static_cast<uint32_t>(riff_));
        uint32_t withSamples = 0;
        for (int i = 0; i < streamCount_; ++i) {
            withSamples += streams_[static_cast<size_t>(i)].ix.empty() ? 0 : 1;
        }
        t.U32(withSamples);
        for (int i = 0; i < streamCount_; ++i) {
            const Stream& s = streams_[static_cast<size_t>(i)];
            if (s.ix.empty()) {
                continue;
            }
            t.U32(static_cast<uint32_t>(i));
            t.U32(static_cast<uint32_t>(s.times.size()));
            t.U64(riffStart_ + s.ix.front().offset);
            for (int64_t v : s.times) {
                t.U64(static_cast<uint64_t>(v));
            }
        }
        t.End(at);
    }
    const uint64_t riffEnd = trailerStart + t.Size();
    const uint32_t riffSize = static_cast<uint32_t>(riffEnd - riffStart_ - 8);
    if (!Append(t.Data(), t.Size()) || !Flush()) {
        return false;
    }
    uint8_t size[4];
    Put32(size, riffSize);
    DWORD e = Write(riffStart_ + 4, size, 4);
    Put32(size, moviSize);
    if (e == ERROR_SUCCESS) {
        e = Write(moviList_ + 4, size, 4);
    }
    if (e != ERROR_SUCCESS) {
        error_ = e;
        return false;
    }
    for (auto& [i, entry] : supers) {
        Stream& s = streams_[static_cast<size_t>(i)];
        s.super.push_back(entry);
    }
    for (int i = 0; i < streamCount_; ++i) {
        Stream& s = streams_[static_cast<size_t>(i)];
        if (riff_ == 0) {
            s.firstRiffChunks = s.chunks;
        }
        s.ix.clear();
        s.times.clear();
        s.riffBytes = 0;
    }
    if (riff_ == 0) {
        riff0Size_ = riffSize;
        movi0Size_ = moviSize;
        idx1Written_ = true;
        idx1_.clear();
        idx1_.shrink_to_fit();
    }
    riffSamples_ = 0;
    trailer_ = 0;
    uncheckpointed_.clear();
    lastCheckpointMs_ = Platform::NowMilliseconds();
    return true;
}

bool AviWriter::StartRiff() {
    ++riff_;
    riffStart_ = pos_;
    moviList_ = riffStart_ + 12;
    uint8_t h[24];
    Put32(h, Fcc('R', 'I', 'F', 'F'));
    Put32(h + 4, 0);  // unsized until its first checkpoint: readers take it to the file's end
    Put32(h + 8, Fcc('A', 'V', 'I', 'X'));
    Put32(h + 12, Fcc('L', 'I', 'S', 'T'));
    Put32(h + 16, 4);
    Put32(h + 20, Fcc('m', 'o', 'v', 'i'));
    return Append(h, sizeof h);
}

uint64_t AviWriter::TrimTo(uint64_t limit) {
    uint64_t keptEnd = moviList_ + 12;
    uint64_t keptSamples = 0;
    for (int i = 0; i < streamCount_; ++i) {
        Stream& s = streams_[static_cast<size_t>(i)];
        size_t keep = 0;
        uint64_t bytes = 0;
        while (keep < s.ix.size()) {
            const uint32_t len = s.ix[keep].size & ~kNotKeyFrame;
            const uint64_t end = riffStart_ + s.ix[keep].offset + len + (len & 1);
            if (end > limit) {
                break;
            }
            keptEnd = std::max(keptEnd, end);
            bytes += len;
            ++keep;
        }
        s.chunks -= s.ix.size() - keep;
        s.bytes -= s.riffBytes - bytes;
        s.riffBytes = bytes;
        s.ix.resize(keep);
        s.times.resize(keep);
        keptSamples += keep;
    }
    // idx1 holds the first RIFF's samples in file order: its prefix stays.
    if (riff_ == 0) {
        size_t keep = 0;
        while (keep < idx1_.size() &&
               moviList_ + 8 + idx1_[keep].offset + 8 + idx1_[keep].size + (idx1_[keep].size & 1) <=
                   keptEnd) {
            ++keep;
        }
        idx1_.resize(keep);
    }
    riffSamples_ = keptSamples;
    return keptEnd;
}

uint64_t AviWriter::TrailerSize() const {
    uint64_t size = 0;
    uint64_t samples = 0;
    for (int i = 0; i < streamCount_; ++i) {
        const Stream& s = streams_[static_cast<size_t>(i)];
        if (!s.ix.empty()) {
            size += 32 + 8 * s.ix.size() + 16 + 8 * s.times.size();
            samples += s.ix.size();
        }
    }
    if (samples > 0) {
        size += 8 + 16;
    }
    if (riff_ == 0) {
        size += 8 + 16 * idx1_.size();
    }
    return size;
}

// After a write error: keep the samples of the current RIFF that reached the
// disk completely and close the RIFF with indexes and sizes that match what is
// there. When the indexes do not fit behind the samples, the last samples give
// way to them, within the space the file already had; as a last resort the
// RIFF stays without index and readers walk its chunks. Finished RIFFs are
// complete already.
void AviWriter::Recover() {
    uint64_t onDisk = 0;
    file_.Size(&onDisk);
    onDisk = std::min(onDisk, pos_);
    if (zerosFrom_ < zerosEnd_) {
        onDisk = std::min(onDisk, zerosFrom_);  // past it, zeros only
    }
    const DWORD firstError = error_;
    uint64_t keptEnd = TrimTo(onDisk);
    if (riff_ > 0 && onDisk < moviList_ + 12) {
        // The new RIFF's own header did not make it: end the file before it.
        file_.Truncate(riffStart_);
        pos_ = riffStart_;
        bufferStart_ = pos_;
        bufferLength_ = 0;
        return;
    }
    if (riff_ == 0 && onDisk < headerSize_) {
        // Not even the headers made it: there is nothing to keep.
        file_.Truncate(onDisk);
        pos_ = onDisk;
        bufferStart_ = pos_;
        bufferLength_ = 0;
        return;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
            const uint64_t trailer = TrailerSize();
            keptEnd = TrimTo(onDisk > trailer ? onDisk - trailer : 0);
        }
        file_.Truncate(keptEnd);
        pos_ = keptEnd;
        bufferStart_ = keptEnd;
        bufferLength_ = 0;
        error_ = ERROR_SUCCESS;
        if (FinishRiff()) {
            error_ = firstError;
            return;
        }
    }
    // No room for the indexes: readers find the chunks by walking the list.
    file_.Truncate(keptEnd);
    pos_ = keptEnd;
    bufferStart_ = keptEnd;
    bufferLength_ = 0;
    const uint32_t moviSize = static_cast<uint32_t>(keptEnd - (moviList_ + 8));
    const uint32_t riffSize = static_cast<uint32_t>(keptEnd - riffStart_ - 8);
    uint8_t size[4];
    Put32(size, riffSize);
    Write(riffStart_ + 4, size, 4);
    Put32(size, moviSize);
    Write(moviList_ + 4, size, 4);
    if (riff_ == 0) {
        riff0Size_ = riffSize;
        movi0Size_ = moviSize;
        for (int i = 0; i < streamCount_; ++i) {
            streams_[static_cast<size_t>(i)].firstRiffChunks = streams_[static_cast<size_t>(i)].chunks;
        }
    }
    error_ = firstError;
}

bool AviWriter::Close(std::string& message, DWORD* win32Error) {
    DWORD closeError = ERROR_SUCCESS;
    if (!frozen_) {
        DWORD e = ERROR_SUCCESS;
        if (!Freeze(&e)) {
            message = "The AVI file \"" + path_ + "\" has streams with gaps in their numbers.";
            file_.Close();
            *win32Error = ERROR_INVALID_PARAMETER;
            return false;
        }
    }
    if (error_ == ERROR_SUCCESS) {
        FinishRiff();
    }
    if (error_ != ERROR_SUCCESS) {
        Recover();
        closeError = error_;
    }
    const std::vector<uint8_t> header = BuildHeader();
    const DWORD headerError = header.size() == headerSize_ ? Write(0, header.data(), header.size())
                                                           : static_cast<DWORD>(ERROR_INVALID_PARAMETER);
    if (closeError == ERROR_SUCCESS) {
        closeError = headerError;
    }
    if (closeError == ERROR_SUCCESS && (zerosEnd_ > pos_ || reservedEnd_ > pos_)) {
        // The zeros after the last checkpoint, and the room set aside past the end.
        closeError = file_.Truncate(pos_);
    }
    const DWORD fileError = file_.Close();
    if (closeError == ERROR_SUCCESS) {
        closeError = fileError;
    }
    *win32Error = closeError;
    if (!written_.empty() && written_ != path_ && closeError != ERROR_SUCCESS) {
        // Incomplete: the name keeps what it held, and nothing of this file stays.
        Platform::RemoveFile(written_);
    } else if (!written_.empty() && written_ != path_ && !Platform::RenameOver(written_, path_)) {
        // Written beside a taken name: it takes the name's place now, as a
        // file created there would have been there all along.
        const DWORD renameError = GetLastError();
        message = "The AVI file \"" + written_ + "\" could not replace \"" + path_ +
                  "\": " + ErrorText(renameError);
        *win32Error = renameError != ERROR_SUCCESS ? renameError : static_cast<DWORD>(ERROR_WRITE_FAULT);
        return false;
    }
    bool ok = closeError == ERROR_SUCCESS;
    if (!ok) {
        message = "The AVI file \"" + path_ + "\" could not be written completely: " + ErrorText(closeError);
    }
    if (!structureLog_.empty()) {
        std::string logMessage;
        if (!WriteStructureLog(path_, structureLog_ + kStructureLogSuffix, logMessage)) {
            message += (message.empty() ? "" : " ") + logMessage;
            ok = false;
        }
    }
    return ok;
}

std::string ErrorText(DWORD code) {
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    std::string s(text, std::min<size_t>(n, sizeof text));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
        s.pop_back();
    }
    if (s.empty()) {
        s = "error";
    }
    return s + " (error " + std::to_string(code) + ")";
}

}  // namespace Detail
}  // namespace ClipStore
