// The byte stream an AVI multiplexer writes for a source: the RIFF with its
// header lists, JUNK up to an aligned 'movi', one chunk per buffer, 'idx1'.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "HostKit.h"

namespace HostKit {

namespace {

// The first data chunk starts on this boundary of the file.
constexpr uint64_t kDataAlignment = 2048;

void Put16(std::vector<BYTE>& out, uint32_t value) {
    out.push_back(static_cast<BYTE>(value));
    out.push_back(static_cast<BYTE>(value >> 8));
}
void Put32(std::vector<BYTE>& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}
void PutFourcc(std::vector<BYTE>& out, const char* code) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<BYTE>(code[i]));
    }
}
void Set32(std::vector<BYTE>& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<size_t>(i)] = static_cast<BYTE>(value >> (8 * i));
    }
}
// A chunk with its data and the pad byte after odd data.
void PutChunk(std::vector<BYTE>& out, const char* id, const std::vector<BYTE>& data) {
    PutFourcc(out, id);
    Put32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() % 2 != 0) {
        out.push_back(0);
    }
}

uint32_t ChunkId(int number, WORD chunkType) {
    const int digits = std::clamp(number, 0, 99);
    return static_cast<uint32_t>('0' + digits / 10) | (static_cast<uint32_t>('0' + digits % 10) << 8) |
           (static_cast<uint32_t>(chunkType >> 8) << 16) | (static_cast<uint32_t>(chunkType & 0xFF) << 24);
}

struct StreamTotals {
    uint32_t chunks = 0;
    uint64_t bytes = 0;
    uint32_t largest = 0;
};

}  // namespace

AviStreamLayout::AviStreamLayout(Source& source, const std::vector<bool>& skip)
    : source_(source), skip_(skip) {
    const std::vector<SourceStream>& streams = source.Streams();
    const std::vector<SourceChunk>& chunks = source.Chunks();
    skip_.resize(chunks.size(), false);

    std::vector<StreamFormat> formats;
    for (const SourceStream& stream : streams) {
        StreamFormat format;
        if (DescribeMediaType(stream.mediaType, &format)) {
            if (format.video && stream.scale != 0 && stream.rate != 0) {
                format.scale = stream.scale;
                format.rate = stream.rate;
            }
            number_.push_back(static_cast<int>(formats.size()));
            formats.push_back(format);
        } else {
            number_.push_back(-1);
        }
    }
    std::vector<StreamTotals> totals(formats.size());
    uint32_t largestChunk = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const SourceChunk& chunk = chunks[i];
        if (skip_[i] || chunk.raw || chunk.stream < 0 || static_cast<size_t>(chunk.stream) >= totals.size()) {
            continue;
        }
        StreamTotals& total = totals[static_cast<size_t>(chunk.stream)];
        ++total.chunks;
        total.bytes += chunk.size;
        total.largest = std::max(total.largest, chunk.size);
        largestChunk = std::max(largestChunk, chunk.size);
    }

    // The header lists.
    const StreamFormat* video = nullptr;
    uint32_t videoFrames = 0;
    for (size_t n = 0; n < formats.size(); ++n) {
        if (formats[n].video && video == nullptr) {
            video = &formats[n];
            videoFrames = totals[n].chunks;
        }
    }
    std::vector<BYTE> hdrl;
    PutFourcc(hdrl, "hdrl");
    {
        std::vector<BYTE> avih;
        const uint32_t microSecPerFrame =
            video != nullptr && video->rate != 0
                ? static_cast<uint32_t>(uint64_t{video->scale} * 1'000'000 / video->rate)
                : 0;
        const REFERENCE_TIME duration = source.Duration();
        uint64_t allBytes = 0;
        for (const StreamTotals& total : totals) {
            allBytes += total.bytes;
        }
        Put32(avih, microSecPerFrame);
        Put32(avih, duration > 0 ? static_cast<uint32_t>(std::min<uint64_t>(
                                       0xFFFFFFFFu, allBytes * 10'000'000 / static_cast<uint64_t>(duration)))
                                 : 0);
        Put32(avih, 0);                                   // dwPaddingGranularity
        Put32(avih, AVIF_HASINDEX | AVIF_ISINTERLEAVED);  // dwFlags
        Put32(avih, videoFrames);                         // dwTotalFrames
        Put32(avih, 0);                                   // dwInitialFrames
        Put32(avih, static_cast<uint32_t>(formats.size()));
        Put32(avih, largestChunk + 8);  // dwSuggestedBufferSize
        Put32(avih, video != nullptr ? static_cast<uint32_t>(video->width) : 0);
        Put32(avih, video != nullptr ? static_cast<uint32_t>(video->height) : 0);
        for (int i = 0; i < 4; ++i) {
            Put32(avih, 0);
        }
        PutChunk(hdrl, "avih", avih);
    }
    size_t streamPosition = 0;
    for (size_t n = 0; n < formats.size(); ++n) {
        while (number_[streamPosition] < 0) {
            ++streamPosition;
        }
        const StreamFormat& format = formats[n];
        const StreamTotals& total = totals[n];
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
        Put32(strh, format.video
                        ? total.chunks
                        : static_cast<uint32_t>(total.bytes / std::max<DWORD>(1, format.sampleSize)));
        Put32(strh, total.largest);
        Put32(strh, 0xFFFFFFFFu);  // dwQuality: default
        Put32(strh, format.video ? 0 : format.sampleSize);
        Put16(strh, 0);
        Put16(strh, 0);
        Put16(strh, static_cast<uint32_t>(format.video ? format.width : 0));
        Put16(strh, static_cast<uint32_t>(format.video ? format.height : 0));
        PutChunk(strl, "strh", strh);
        PutChunk(strl, "strf", format.strf);
        const std::string& name = streams[streamPosition].name;
        if (!name.empty()) {
            std::vector<BYTE> text(name.begin(), name.end());
            text.push_back(0);
            PutChunk(strl, "strn", text);
        }
        PutChunk(hdrl, "LIST", strl);
        ++streamPosition;
    }

    // RIFF header + hdrl list, then JUNK to the aligned 'movi'.
    header_.clear();
    PutFourcc(header_, "RIFF");
    Put32(header_, 0);  // filled in below
    PutFourcc(header_, "AVI ");
    PutChunk(header_, "LIST", hdrl);
    const uint64_t moviDataStart = header_.size() + 8 + 12;
    const uint64_t aligned = (moviDataStart + kDataAlignment - 1) / kDataAlignment * kDataAlignment;
    junk_.clear();
    PutChunk(junk_, "JUNK", std::vector<BYTE>(static_cast<size_t>(aligned - moviDataStart), 0));

    uint64_t offset = 0;
    auto add = [&](StreamPiece::Kind kind, size_t chunk, uint64_t bytes) {
        StreamPiece piece;
        piece.kind = kind;
        piece.chunk = chunk;
        piece.offset = offset;
        piece.bytes = static_cast<uint32_t>(bytes);
        pieces_.push_back(piece);
        offset += bytes;
        largest_ = std::max(largest_, piece.bytes);
    };
    add(StreamPiece::Header, 0, header_.size());
    add(StreamPiece::Junk, 0, junk_.size());
    const uint64_t moviStart = offset;
    add(StreamPiece::MoviList, 0, 12);
    std::vector<BYTE> entries;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (skip_[i]) {
            continue;
        }
        const SourceChunk& chunk = chunks[i];
        if (chunk.raw) {
            add(StreamPiece::Raw, i, chunk.size);
            continue;
        }
        Put32(entries, ChunkId(chunk.stream, chunk.chunkType));
        Put32(entries, chunk.key ? static_cast<uint32_t>(AVIIF_KEYFRAME) : 0);
        Put32(entries, static_cast<uint32_t>(offset - (moviStart + 8)));
        Put32(entries, chunk.size);
        add(StreamPiece::Chunk, i, uint64_t{chunk.size} + 8);
        if (chunk.size % 2 != 0) {
            add(StreamPiece::Pad, i, 1);
        }
    }
    const uint64_t moviSize = offset - moviStart - 8;
    movi_.clear();
    PutFourcc(movi_, "LIST");
    Put32(movi_, static_cast<uint32_t>(moviSize));
    PutFourcc(movi_, "movi");
    index_.clear();
    PutChunk(index_, "idx1", entries);
    add(StreamPiece::Index, 0, index_.size());
    fileSize_ = offset;
    Set32(header_, 4, static_cast<uint32_t>(fileSize_ - 8));
}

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
        case StreamPiece::MoviList:
            return copy(movi_);
        case StreamPiece::Index:
            return copy(index_);
        case StreamPiece::Pad:
            out[0] = 0;
            return true;
        case StreamPiece::Raw:
            return source_.ReadPayload(piece.chunk, out);
        case StreamPiece::Chunk: {
            const SourceChunk& chunk = source_.Chunks()[piece.chunk];
            if (!source_.ReadPayload(piece.chunk, out + kChunkHeaderBytes)) {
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
    for (const StreamPiece& piece : layout.Pieces()) {
        if (!layout.Fill(piece, bytes.data())) {
            ok = false;
            why = "the source cannot read chunk " + std::to_string(piece.chunk);
            break;
        }
        if (piece.bytes != 0 && std::fwrite(bytes.data(), 1, piece.bytes, file) != piece.bytes) {
            ok = false;
            why = "cannot write \"" + path + "\"";
            break;
        }
    }
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        why = "cannot write \"" + path + "\"";
    }
    return ok ? true : fail(why);
}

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
    for (int stream = 0; ok && stream < static_cast<int>(main.dwStreams) && stream < 100; ++stream) {
        int count = 0;
        streams->emplace_back();
        if (!ClipStore::AVIGetSampleCount(file, stream, &count)) {
            continue;
        }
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
    ClipStore::AVIFileClose(&file, false, message);
    return ok;
}

}  // namespace HostKit
