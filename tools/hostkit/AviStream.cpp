// The byte stream an AVI multiplexer writes for a source: the RIFF with its
// header lists, JUNK up to an aligned 'movi', one chunk per buffer, 'idx1'.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "HostKit.h"

namespace HostKit {

namespace {

// The first data chunk starts on this boundary of the file.
constexpr uint64_t kDataAlignment = 2048;

// Least significant byte first, as RIFF stores numbers; bits above the low 16 are dropped. 0x1234
// becomes 34 12.
void Put16(std::vector<BYTE>& out, uint32_t value) {
    out.push_back(static_cast<BYTE>(value));
    out.push_back(static_cast<BYTE>(value >> 8));
}
void Put32(std::vector<BYTE>& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}
// Reads exactly four characters and no terminator, so a shorter string would be read past its end.
void PutFourcc(std::vector<BYTE>& out, const char* code) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<BYTE>(code[i]));
    }
}
// A chunk with its data and the pad byte after odd data.
void PutChunk(std::vector<BYTE>& out, const char* id, const std::vector<BYTE>& data) {
    PutFourcc(out, id);
    // The size leaves out the pad byte: 5 bytes of data give a size of 5, yet 14 bytes are
    // appended with the 8 of the chunk header.
    Put32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() % 2 != 0) {
        out.push_back(0);
    }
}

// Packs the id so that writing it low byte first yields the text. Number 12 with chunkType 0x6463
// gives 0x63643231, which lands in the file as "12dc". Two decimal digits are all there is room
// for, so numbers above 99 share the digits 99.
uint32_t ChunkId(int number, WORD chunkType) {
    const int digits = std::clamp(number, 0, 99);
    return static_cast<uint32_t>('0' + digits / 10) | (static_cast<uint32_t>('0' + digits % 10) << 8) |
           (static_cast<uint32_t>(chunkType >> 8) << 16) | (static_cast<uint32_t>(chunkType & 0xFF) << 24);
}

// Index entries kept in memory before the rest wait in a temporary file.
constexpr uint64_t kEntriesInMemory = 65536;
// Four 32-bit words: id, flags, offset and size.
constexpr size_t kEntryBytes = 16;
// Buffers are at least this large, so that a short index goes as one.
constexpr uint32_t kLeastPiece = 64 * 1024;

// Caps a value that a 32-bit field cannot hold; a plain cast would turn 0x100000005 into 5.
uint32_t Saturate32(uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFFu));
}

}  // namespace

// Fixes everything whose size must be known before the first piece: the stream formats, the header
// with zero totals and the JUNK chunk. The member order of these steps matters, as MakeHeader
// reads formats_, number_ and totals_.
AviStreamLayout::AviStreamLayout(Source& source, std::function<bool(const SourceChunk&)> skip)
    : source_(source), skip_(std::move(skip)) {
    for (const SourceStream& stream : source.Streams()) {
        StreamFormat format;
        // A stream whose type cannot be described gets -1 in number_ and no stream list in the
        // header. The others are numbered without gaps, by their place in formats_.
        if (DescribeMediaType(stream.mediaType, &format)) {
            // The source's frame rate replaces the described one only for video, and only when
            // both parts are set, since rate is a divisor later.
            if (format.video && stream.scale != 0 && stream.rate != 0) {
                format.scale = stream.scale;
                format.rate = stream.rate;
            }
            number_.push_back(static_cast<int>(formats_.size()));
            formats_.push_back(format);
        } else {
            number_.push_back(-1);
        }
    }
    // One zeroed total per format must exist before MakeHeader, which indexes totals_ by format.
    totals_.resize(formats_.size());
    header_ = MakeHeader(false);
    // JUNK up to the aligned 'movi' data: the header's size does not change
    // when its totals are filled in.
    const uint64_t moviDataStart = header_.size() + 8 + 12;
    // The 20 bytes added above are the JUNK chunk's own header and the 'movi' list header. With a
    // header of 500 bytes the data would start at 520, so JUNK gets 1528 bytes and 500 + 8 + 1528
    // + 12 = 2048.
    const uint64_t aligned = (moviDataStart + kDataAlignment - 1) / kDataAlignment * kDataAlignment;
    PutChunk(junk_, "JUNK", std::vector<BYTE>(static_cast<size_t>(aligned - moviDataStart), 0));
    // A buffer of this size takes any piece Fill is given, provided no payload exceeds
    // LargestPayload. Index pieces are cut to fit it, and the few bytes of a pad or 'movi' header
    // fit in kLeastPiece.
    largest_ =
        std::max({kLeastPiece, static_cast<uint32_t>(header_.size()), static_cast<uint32_t>(junk_.size()),
                  Saturate32(uint64_t{source.LargestPayload()} + kChunkHeaderBytes)});
}

AviStreamLayout::~AviStreamLayout() {
    // Closing a file from tmpfile also deletes it.
    if (spill_ != nullptr) {
        std::fclose(spill_);
    }
}

// Runs once before the stream and again for the finished file. Only field values may differ
// between the two results, never the length, because the second is written over the first.
// Anything added here must therefore not depend on the totals for its size.
std::vector<BYTE> AviStreamLayout::MakeHeader(bool final) const {
    const StreamFormat* video = nullptr;
    uint32_t videoFrames = 0;
    uint64_t allBytes = 0;
    for (size_t n = 0; n < formats_.size(); ++n) {
        // The first video stream alone supplies the frame count, rate and picture size of the main
        // header; without one they stay 0.
        if (formats_[n].video && video == nullptr) {
            video = &formats_[n];
            videoFrames = totals_[n].chunks;
        }
        allBytes += totals_[n].bytes;
    }
    // Known before the stream: the largest payload the source makes.
    const uint32_t largestChunk = final ? largestChunk_ : source_.LargestPayload();
    std::vector<BYTE> hdrl;
    PutFourcc(hdrl, "hdrl");
    {
        std::vector<BYTE> avih;
        // The product is formed in 64 bits, as 1001 * 1'000'000 for 30000/1001 frames per second
        // fits but larger scales would not. That case gives 33366, the fraction cut off.
        const uint32_t microSecPerFrame =
            video != nullptr && video->rate != 0
                ? static_cast<uint32_t>(uint64_t{video->scale} * 1'000'000 / video->rate)
                : 0;
        Put32(avih, microSecPerFrame);
        // Average bytes per second, with end_ in units of 100 ns: 5,000,000 bytes up to 20,000,000
        // (2 s) give 2,500,000. Before any data there is no end to divide by, hence the 0.
        Put32(avih, end_ > 0 ? Saturate32(allBytes * 10'000'000 / static_cast<uint64_t>(end_)) : 0);
        Put32(avih, 0);                                   // dwPaddingGranularity
        Put32(avih, AVIF_HASINDEX | AVIF_ISINTERLEAVED);  // dwFlags
        Put32(avih, videoFrames);                         // dwTotalFrames
        Put32(avih, 0);                                   // dwInitialFrames
        Put32(avih, static_cast<uint32_t>(formats_.size()));
        Put32(avih, Saturate32(uint64_t{largestChunk} + 8));  // dwSuggestedBufferSize
        Put32(avih, video != nullptr ? static_cast<uint32_t>(video->width) : 0);
        Put32(avih, video != nullptr ? static_cast<uint32_t>(video->height) : 0);
        for (int i = 0; i < 4; ++i) {
            Put32(avih, 0);
        }
        PutChunk(hdrl, "avih", avih);
    }
    const std::vector<SourceStream>& streams = source_.Streams();
    size_t streamPosition = 0;
    for (size_t n = 0; n < formats_.size(); ++n) {
        // formats_ has no entry for undescribed streams while the source's list does, so this
        // steps over them to keep name and format of the same stream together. It ends because
        // every format came from a numbered stream.
        while (number_[streamPosition] < 0) {
            ++streamPosition;
        }
        const StreamFormat& format = formats_[n];
        const StreamTotals& total = totals_[n];
        std::vector<BYTE> strl;
        PutFourcc(strl, "strl");
        std::vector<BYTE> strh;
        PutFourcc(strh, format.video ? "vids" : "auds");
        Put32(strh, format.video ? format.handler : 0);
        Put32(strh, 0);  // dwFlags
        Put16(strh, 0);  // wPriority
        Put16(strh, 0);  // wLanguage
        Put32(strh, 0);  // dwInitialFrames
        Put32(strh, format.scale);
        Put32(strh, format.rate);
        Put32(strh, 0);  // dwStart
        // Video counts chunks, audio counts sample units: 176400 bytes of 4-byte samples make
        // 44100. The lower bound of 1 avoids dividing by a zero sampleSize.
        Put32(strh,
              format.video ? total.chunks : Saturate32(total.bytes / std::max<DWORD>(1, format.sampleSize)));
        Put32(strh, total.largest);
        Put32(strh, 0xFFFFFFFFu);  // dwQuality: default
        Put32(strh, format.video ? 0 : format.sampleSize);
        // From here four 16-bit values form the frame rectangle: left, top, right, bottom.
        Put16(strh, 0);
        Put16(strh, 0);
        Put16(strh, static_cast<uint32_t>(format.video ? format.width : 0));
        Put16(strh, static_cast<uint32_t>(format.video ? format.height : 0));
        PutChunk(strl, "strh", strh);
        PutChunk(strl, "strf", format.strf);
        const std::string& name = streams[streamPosition].name;
        // The name's terminating zero counts in the chunk size. A name that changed while the
        // stream runs would change the header's length.
        if (!name.empty()) {
            std::vector<BYTE> text(name.begin(), name.end());
            text.push_back(0);
            PutChunk(strl, "strn", text);
        }
        PutChunk(hdrl, "LIST", strl);
        ++streamPosition;
    }
    std::vector<BYTE> header;
    PutFourcc(header, "RIFF");
    // The RIFF size leaves out its own first 8 bytes. In the streamed header it is 0, since the
    // length is not known yet.
    Put32(header, final ? Saturate32(offset_ - 8) : 0);
    PutFourcc(header, "AVI ");
    PutChunk(header, "LIST", hdrl);
    return header;
}

// Builds everything before the first data chunk again, now with real totals. It has the length of
// the pieces it replaces, so writing it at offset 0 leaves the data untouched; call it once the
// pieces have been advanced past.
std::vector<BYTE> AviStreamLayout::FinalHead() const {
    std::vector<BYTE> head = MakeHeader(true);
    head.insert(head.end(), junk_.begin(), junk_.end());
    PutFourcc(head, "LIST");
    // Counts from 'movi' to the end of the data: a list at 2036 with the index at 10000 gives
    // 7956. An indexStart_ of 0 means no index has begun, and the data then ends at offset_.
    Put32(head, Saturate32((indexStart_ != 0 ? indexStart_ : offset_) - moviStart_ - 8));
    PutFourcc(head, "movi");
    return head;
}

void AviStreamLayout::AddEntry(const SourceChunk& chunk, uint64_t offset) {
    // Offsets count from the 'movi' code itself, 8 bytes into the list, so the first chunk has the
    // offset 4.
    const uint64_t relative = offset - (moviStart_ + 8);
    // After one failed write no later entry is taken, which keeps the index a gapless run from the
    // first chunk.
    if (relative > 0xFFFFFFFFu || spillFailed_) {
        return;  // beyond what idx1 can point at
    }
    BYTE entry[kEntryBytes];
    const uint32_t words[4] = {ChunkId(chunk.stream, chunk.chunkType),
                               chunk.key ? static_cast<uint32_t>(AVIIF_KEYFRAME) : 0u,
                               static_cast<uint32_t>(relative), chunk.size};
    for (size_t w = 0; w < 4; ++w) {
        for (size_t b = 0; b < 4; ++b) {
            entry[w * 4 + b] = static_cast<BYTE>(words[w] >> (8 * b));
        }
    }
    // The first 65536 entries, 1 MiB, stay in memory; later ones are appended to the temporary
    // file in the same byte layout, so ReadEntries can treat both as one range.
    if (entryCount_ < kEntriesInMemory) {
        entries_.insert(entries_.end(), entry, entry + kEntryBytes);
    } else {
        if (spill_ == nullptr) {
            spill_ = std::tmpfile();
        }
        if (spill_ == nullptr || std::fwrite(entry, 1, kEntryBytes, spill_) != kEntryBytes) {
            spillFailed_ = true;  // the index ends with the entries kept
            return;
        }
    }
    // Counted only once stored, because the size of 'idx1' and the range read back both follow
    // from this number. A partly written entry is thus never read.
    ++entryCount_;
}

// Reads a byte range of the index entries, which may straddle memory and file. With 1,048,576
// bytes in memory, 32 bytes from 1,048,560 take 16 from memory and 16 from the start of the file.
bool AviStreamLayout::ReadEntries(uint64_t from, size_t bytes, BYTE* out) {
    const uint64_t inMemory = entries_.size();
    if (from < inMemory) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(bytes, inMemory - from));
        std::memcpy(out, entries_.data() + from, part);
        from += part;
        out += part;
        bytes -= part;
    }
    if (bytes == 0) {
        return true;
    }
    // The seek is also what C requires between writing a stream and reading it. A short read
    // counts as failure.
    return spill_ != nullptr && std::fseek(spill_, static_cast<long>(from - inMemory), SEEK_SET) == 0 &&
           std::fread(out, 1, bytes, spill_) == bytes;
}

// Describes the next piece in next_ without moving offset_; the stage changes here only when the
// data or the index has run out. Advance makes the other transitions.
void AviStreamLayout::MakeNext() {
    auto make = [&](StreamPiece::Kind kind, uint64_t bytes) {
        next_ = StreamPiece{};
        next_.kind = kind;
        next_.offset = offset_;
        next_.bytes = static_cast<uint32_t>(bytes);
        haveNext_ = true;
    };
    switch (stage_) {
        case Stage::Header:
            make(StreamPiece::Header, header_.size());
            return;
        case Stage::Junk:
            make(StreamPiece::Junk, junk_.size());
            return;
        case Stage::Movi:
            // Recorded before any data chunk, as AddEntry computes its offsets from it.
            moviStart_ = offset_;
            make(StreamPiece::MoviList, 12);
            return;
        case Stage::Data: {
            // The pad byte must follow its chunk directly, so it goes out before the cursor is
            // asked for another one.
            if (padDue_) {
                make(StreamPiece::Pad, 1);
                next_.chunk = padChunk_;
                return;
            }
            if (!cursor_) {
                cursor_ = source_.Cursor();
            }
            SourceChunk chunk;
            // No cursor and no further chunk both end the data. The nested call returns a piece
            // even without entries, since the 8 bytes of the 'idx1' header remain to be written.
            if (!cursor_ || !cursor_->Next(&chunk)) {
                stage_ = Stage::Index;
                indexStart_ = offset_;
                MakeNext();
                return;
            }
            // A skipped chunk still becomes a piece, of zero bytes, so that the caller sees it and
            // Advance can count its time. The piece is kept until Advance, so skip_ is asked once
            // per chunk.
            if (skip_ && skip_(chunk)) {
                make(StreamPiece::Dropped, 0);
            } else {
                // Raw data goes out as it is: no chunk header here, and no pad byte or index entry
                // in Advance.
                make(chunk.raw ? StreamPiece::Raw : StreamPiece::Chunk,
                     chunk.raw ? chunk.size : uint64_t{chunk.size} + kChunkHeaderBytes);
            }
            next_.chunk = chunk;
            return;
        }
        case Stage::Index: {
            // Long indexes go out in several pieces: 5000 entries make 80008 bytes, which with a
            // largest_ of 65536 become 65536 and 14472.
            const uint64_t total = 8 + entryCount_ * kEntryBytes;
            const uint64_t done = offset_ - indexStart_;
            if (done >= total) {
                stage_ = Stage::Done;
                return;
            }
            make(StreamPiece::Index, std::min<uint64_t>(largest_, total - done));
            return;
        }
        case Stage::Done:
            return;
    }
}

// Repeated calls return the same piece until Advance; the next Peek after that overwrites it. Null
// means the stream has ended.
const StreamPiece* AviStreamLayout::Peek() {
    if (!haveNext_ && stage_ != Stage::Done) {
        MakeNext();
    }
    return haveNext_ ? &next_ : nullptr;
}

// Takes the current piece as written: moves to the next stage, updates totals and index, then the
// offset. Fill a piece before this call.
void AviStreamLayout::Advance() {
    if (Peek() == nullptr) {
        return;
    }
    // Only the flag is cleared; next_ keeps its contents, which the switch below still reads.
    haveNext_ = false;
    const StreamPiece& piece = next_;
    switch (piece.kind) {
        case StreamPiece::Header:
            stage_ = Stage::Junk;
            break;
        case StreamPiece::Junk:
            stage_ = Stage::Movi;
            break;
        case StreamPiece::MoviList:
            stage_ = Stage::Data;
            break;
        case StreamPiece::Chunk: {
            const SourceChunk& chunk = piece.chunk;
            AddEntry(chunk, offset_);
            if (chunk.stream >= 0 && static_cast<size_t>(chunk.stream) < totals_.size()) {
                StreamTotals& total = totals_[static_cast<size_t>(chunk.stream)];
                ++total.chunks;
                total.bytes += chunk.size;
                total.largest = std::max(total.largest, chunk.size);
                largestChunk_ = std::max(largestChunk_, chunk.size);
            }
            // A maximum, as chunks of different streams may overlap or end out of order.
            end_ = std::max({end_, chunk.start, chunk.stop});
            // The 8-byte header is even, so the payload alone decides about the pad byte.
            padDue_ = chunk.size % 2 != 0;
            padChunk_ = chunk;
            break;
        }
        case StreamPiece::Pad:
            padDue_ = false;
            break;
        case StreamPiece::Raw:
        case StreamPiece::Dropped:
            end_ = std::max({end_, piece.chunk.start, piece.chunk.stop});
            break;
        case StreamPiece::Index:
            break;
    }
    // Last, because AddEntry needs the offset at which the chunk's header starts.
    offset_ += piece.bytes;
}

// Writes the piece's bytes to out, which needs room for piece.bytes. Only reading a payload or the
// index can fail; the layout's position does not change.
bool AviStreamLayout::Fill(const StreamPiece& piece, BYTE* out) {
    auto copy = [&](const std::vector<BYTE>& bytes) {
        std::memcpy(out, bytes.data(), bytes.size());
        return true;
    };
    switch (piece.kind) {
        case StreamPiece::Header:
            return copy(header_);
        case StreamPiece::Junk:
            return copy(junk_);
        case StreamPiece::MoviList: {
            // The size is not known yet: a file copy gets it from FinalHead.
            const BYTE movi[12] = {'L', 'I', 'S', 'T', 0, 0, 0, 0, 'm', 'o', 'v', 'i'};
            std::memcpy(out, movi, sizeof(movi));
            return true;
        }
        case StreamPiece::Index: {
            uint64_t at = piece.offset - indexStart_;
            size_t bytes = piece.bytes;
            // True for the piece that holds the start of the index: its first 8 bytes are the
            // chunk header, the rest comes from the entries, whose own range starts at 0.
            if (at < 8) {
                BYTE head[8] = {'i', 'd', 'x', '1'};
                const uint32_t size = Saturate32(entryCount_ * kEntryBytes);
                for (int i = 0; i < 4; ++i) {
                    head[4 + i] = static_cast<BYTE>(size >> (8 * i));
                }
                const size_t part = std::min<size_t>(bytes, static_cast<size_t>(8 - at));
                std::memcpy(out, head + at, part);
                out += part;
                bytes -= part;
                at += part;
            }
            return ReadEntries(at - 8, bytes, out);
        }
        case StreamPiece::Pad:
            out[0] = 0;
            return true;
        case StreamPiece::Dropped:
            return true;
        case StreamPiece::Raw:
            return source_.ReadPayload(piece.chunk, out);
        case StreamPiece::Chunk: {
            const SourceChunk& chunk = piece.chunk;
            if (!source_.ReadPayload(chunk, out + kChunkHeaderBytes)) {
                return false;
            }
            // After the payload: the source may have used the header's place.
            const uint32_t id = ChunkId(chunk.stream, chunk.chunkType);
            for (int i = 0; i < 4; ++i) {
                out[i] = static_cast<BYTE>(id >> (8 * i));
                out[4 + i] = static_cast<BYTE>(chunk.size >> (8 * i));
            }
            return true;
        }
    }
    return false;
}

// Run it after the last piece is written. The file position is left behind the head, not at the
// end of the file.
bool WriteFinalHead(const AviStreamLayout& layout, std::FILE* file) {
    const std::vector<BYTE> head = layout.FinalHead();
    return std::fseek(file, 0, SEEK_SET) == 0 &&
           std::fwrite(head.data(), 1, head.size(), file) == head.size();
}

// Writes each piece in order, then goes back to put the final totals into the head. On failure the
// partly written file stays where it is, and the first reason found is reported.
bool WriteAviStream(Source& source, const std::string& path, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    AviStreamLayout layout(source);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return fail("cannot create \"" + path + "\"");
    }
    std::vector<BYTE> bytes(layout.LargestPiece());
    bool ok = true;
    std::string why;
    for (const StreamPiece* piece = layout.Peek(); piece != nullptr; piece = layout.Peek()) {
        if (!layout.Fill(*piece, bytes.data())) {
            ok = false;
            why = piece->kind == StreamPiece::Index
                      ? std::string("the index cannot be read back")
                      : "the source cannot read chunk " + std::to_string(piece->chunk.serial);
            break;
        }
        if (piece->bytes != 0 && std::fwrite(bytes.data(), 1, piece->bytes, file) != piece->bytes) {
            ok = false;
            why = "cannot write \"" + path + "\"";
            break;
        }
        layout.Advance();
    }
    if (ok && !WriteFinalHead(layout, file)) {
        ok = false;
        why = "cannot write \"" + path + "\"";
    }
    // Buffered data may reach the disk only now, so a failed close counts as a failed write unless
    // an earlier reason stands.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        why = "cannot write \"" + path + "\"";
    }
    return ok ? true : fail(why);
}

// Reads a file back through ClipStore and lists the packets of each stream, for comparison with
// what was written.
bool ReadChunks(const std::string& path, std::vector<std::vector<ProbePacket>>* streams) {
    if (streams == nullptr) {
        return false;
    }
    streams->clear();
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
    if (file == nullptr) {
        return false;
    }
    MainAVIHeader main{};
    bool ok = ClipStore::AVIGetMainHeader(file, &main);
    // Stops at 100 streams, as two digits in a chunk id number no more.
    for (int stream = 0; ok && stream < static_cast<int>(main.dwStreams) && stream < 100; ++stream) {
        int count = 0;
        // Added before the count is asked for, so that positions in the result stay equal to
        // stream numbers; a stream without a count has an empty list.
        streams->emplace_back();
        if (!ClipStore::AVIGetSampleCount(file, stream, &count)) {
            continue;
        }
        // Samples are numbered from 1 here.
        for (int n = 1; ok && n <= count; ++n) {
            BYTE head[8];
            int size = sizeof(head);
            LONG flags = 0;
            ok = ClipStore::AVIGetSample(file, stream, n, head, &size, &flags, nullptr);
            uint32_t payload = 0;
            std::memcpy(&payload, head + 4, sizeof(payload));
            streams->back().push_back({stream, payload, (flags & AVIIF_KEYFRAME) != 0});
        }
    }
    std::string message;
    (void)ClipStore::AVIFileClose(&file, false, message);  // read only
    return ok;
}

}  // namespace HostKit
