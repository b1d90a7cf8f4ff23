// Reading AVI files of any writer: the RIFFs are walked at the top level only,
// the sample index comes from the OpenDML indexes, else from idx1, else (a
// file whose index never got written) from walking the movi lists. Every size
// and offset read from the file is checked against the file's size.
#include <algorithm>
#include <cstring>
#include <memory>

#include "clipstore/AviFileImpl.h"
#include "clipstore/Riff.h"
#include "platform/win32.h"

namespace ClipStore::Detail {

using namespace Riff;

namespace {
constexpr FOURCC kRiff = Fcc('R', 'I', 'F', 'F');
constexpr FOURCC kList = Fcc('L', 'I', 'S', 'T');
constexpr uint32_t kMaxHeaderList = 16u << 20;
constexpr uint32_t kMaxFormat = 1u << 20;
constexpr FOURCC kAuds = Fcc('a', 'u', 'd', 's');
constexpr size_t kWindowSize = 64u << 10;
}  // namespace

bool AviReader::ReadExact(uint64_t offset, void* data, size_t size) {
    if (offset > fileSize || size > fileSize - offset) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    if (window_ && size <= kWindowSize / 4) {
        if (offset < windowAt_ || offset - windowAt_ + size > windowSize_) {
            windowSize_ = 0;
            const auto want = static_cast<size_t>(std::min<uint64_t>(kWindowSize, fileSize - offset));
            size_t got = 0;
            const DWORD err = file.ReadAt(offset, window_.get(), want, &got);
            if (err != ERROR_SUCCESS || got < size) {
                readError = err != ERROR_SUCCESS ? err : static_cast<DWORD>(ERROR_READ_FAULT);
                return false;
            }
            windowAt_ = offset;
            windowSize_ = got;
        }
        std::memcpy(data, window_.get() + (offset - windowAt_), size);
        return true;
    }
    size_t got = 0;
    const DWORD err = file.ReadAt(offset, data, size, &got);
    if (err != ERROR_SUCCESS || got != size) {
        // Within the file's size a short read is the system's failure too.
        readError = err != ERROR_SUCCESS ? err : static_cast<DWORD>(ERROR_READ_FAULT);
        return false;
    }
    return true;
}

DWORD AviReader::Open(const char* path, bool update) {
    readError = ERROR_SUCCESS;
    window_ = std::make_unique_for_overwrite<uint8_t[]>(kWindowSize);
    windowSize_ = 0;
    const bool parsed = Parse(path, update);
    // Later reads (samples, header patches) go to the file itself.
    window_.reset();
    windowSize_ = 0;
    if (!parsed) {
        return readError != ERROR_SUCCESS ? readError : static_cast<DWORD>(ERROR_FILE_CORRUPT);
    }
    // An index read short is no index of the file.
    return readError;
}

bool AviReader::Parse(const char* path, bool update) {
    forUpdate = update;
    DWORD err =
        file.Open(path, update ? Platform::File::Mode::OpenReadWrite : Platform::File::Mode::OpenRead);
    if (err == ERROR_SUCCESS) {
        err = file.Size(&fileSize);
    }
    if (err != ERROR_SUCCESS) {
        readError = err;
        return false;
    }
    uint8_t h[12];
    if (!ReadExact(0, h, 12) || Get32(h) != kRiff || Get32(h + 8) != Fcc('A', 'V', 'I', ' ')) {
        return false;
    }
    // Top level: RIFF 'AVI ' then RIFF 'AVIX' ...; a truncated last RIFF ends at the file's end.
    bool haveHeader = false;
    for (uint64_t p = 0; p + 12 <= fileSize;) {
        if (!ReadExact(p, h, 12) || Get32(h) != kRiff) {
            break;
        }
        // Size 0: a file whose writer was killed before its first checkpoint;
        // the RIFF runs to the file's end.
        const bool unsized = Get32(h + 4) == 0;
        RiffInfo riff{p, unsized ? fileSize : std::min<uint64_t>(p + 8 + Get32(h + 4), fileSize)};
        for (uint64_t c = p + 12; c + 8 <= riff.end;) {
            uint8_t ch[12] = {};
            if (!ReadExact(c, ch, std::min<uint64_t>(12, riff.end - c))) {
                break;
            }
            const FOURCC id = Get32(ch);
            const uint32_t size = Get32(ch + 4);
            const uint64_t end = std::min<uint64_t>(c + 8 + size, riff.end);
            if (id == kList && size >= 4 && c + 12 <= riff.end) {
                const FOURCC type = Get32(ch + 8);
                if (type == Fcc('h', 'd', 'r', 'l') && riffs_.empty() && !haveHeader) {
                    haveHeader = ParseHeaderList(c + 12, static_cast<uint32_t>(end - (c + 12)));
                } else if (type == Fcc('m', 'o', 'v', 'i') && riff.moviFcc == 0) {
                    riff.moviFcc = c + 8;
                    riff.moviEnd = unsized && size <= 4 ? riff.end : end;
                    if (riff.moviEnd > end) {
                        c = riff.end;  // the movi list holds the rest
                        continue;
                    }
                }
            } else if (id == Fcc('i', 'd', 'x', '1') && riff.idx1 == 0) {
                riff.idx1 = c + 8;
                riff.idx1Size = static_cast<uint32_t>(end - (c + 8));
            } else if (id == Fcc('J', 'U', 'N', 'K') && size >= 8 && end - (c + 8) >= 8) {
                uint8_t tag[8];
                if (ReadExact(c + 8, tag, 8) && IsTimesMagic(Get32(tag)) && size >= 16) {
                    riff.times = c + 8;
                    riff.timesSize = static_cast<uint32_t>(end - (c + 8));
                } else if (Get32(tag) == kLabelMagic && riffs_.empty() && Get32(tag + 4) <= end - (c + 16)) {
                    label.resize(Get32(tag + 4));
                    if (!ReadExact(c + 16, label.data(), label.size())) {
                        label.clear();
                    }
                }
            }
            c = end + ((end - c) & 1);
        }
        riffs_.push_back(riff);
        const uint64_t next = unsized ? riff.end : p + 8 + static_cast<uint64_t>(Get32(h + 4));
        p = next + (next & 1);
    }
    if (!haveHeader || !hasMainHeader || streams.empty() || riffs_.empty() || riffs_.front().moviFcc == 0) {
        return false;
    }
    // A last RIFF that was never finished (no idx1 in the first, no times
    // in a later one) of a file whose writer was killed: its chunks after its
    // last checkpoint are walked too, up to the last complete one.
    RiffInfo& last = riffs_.back();
    if (last.moviFcc != 0 && last.moviEnd == last.end && last.end < fileSize &&
        (riffs_.size() == 1 ? last.idx1 == 0 : last.times == 0)) {
        last.moviEnd = fileSize;
    }
    moviDataStart = riffs_.front().moviFcc + 4;

    // Index: OpenDML where every stream with samples has a super index, else idx1.
    bool indexed = LoadOdmlIndex();
    if (!indexed) {
        for (Stream& s : streams) {
            s.entries.clear();
        }
        indexed = LoadIdx1(riffs_.front());
    }
    // RIFFs after the last indexed chunk (a file whose writing stopped early)
    // are walked chunk by chunk.
    uint64_t lastIndexed = 0;
    for (const Stream& s : streams) {
        if (!s.entries.empty()) {
            lastIndexed = std::max(lastIndexed, s.entries.back().offset);
        }
    }
    for (const RiffInfo& riff : riffs_) {
        if (riff.moviFcc != 0 && riff.moviFcc > lastIndexed && (!indexed || riff.start > 0)) {
            ScanMovi(riff);
        }
    }
    for (const RiffInfo& riff : riffs_) {
        LoadTimes(riff);
    }
    return true;
}

bool AviReader::ParseHeaderList(uint64_t offset, uint32_t size) {
    if (size > kMaxHeaderList) {
        size = kMaxHeaderList;
    }
    std::vector<uint8_t> buf(size);
    if (!ReadExact(offset, buf.data(), size)) {
        return false;
    }
    // Walks the chunks of [begin, end) of buf; strl lists are entered.
    for (size_t c = 0; c + 8 <= buf.size();) {
        const FOURCC id = Get32(&buf[c]);
        const size_t len = std::min<size_t>(Get32(&buf[c + 4]), buf.size() - c - 8);
        const uint8_t* d = &buf[c + 8];
        if (id == Fcc('a', 'v', 'i', 'h')) {
            std::memcpy(&mainHeader, d, std::min(len, sizeof mainHeader));
            hasMainHeader = true;
            mainHeaderOffset = offset + c + 8;
        } else if (id == kList && len >= 4 && Get32(d) == Fcc('s', 't', 'r', 'l') &&
                   streams.size() < static_cast<size_t>(kMaxStreams)) {
            Stream s;
            for (size_t k = 4; k + 8 <= len;) {
                const FOURCC sid = Get32(d + k);
                const size_t slen = std::min<size_t>(Get32(d + k + 4), len - k - 8);
                const uint8_t* sd = d + k + 8;
                if (sid == Fcc('s', 't', 'r', 'h') && !s.hasHeader) {
                    std::memcpy(&s.header, sd, std::min(slen, sizeof s.header));
                    s.hasHeader = true;
                    s.headerOffset = offset + c + 8 + k + 8;
                    s.headerSize = static_cast<uint32_t>(slen);
                } else if (sid == Fcc('s', 't', 'r', 'f') && !s.hasFormat && slen > 0 && slen <= kMaxFormat) {
                    s.hasFormat = true;
                    s.block.assign(sd, sd + slen);
                    s.formatSize = static_cast<int>(slen);
                } else if (sid == Fcc('i', 'n', 'd', 'x') && slen >= 24 && Get16(sd) == 4 && sd[2] == 0 &&
                           sd[3] == 0) {
                    const size_t n = std::min<size_t>(Get32(sd + 4), (slen - 24) / 16);
                    for (size_t e = 0; e < n; ++e) {
                        const uint8_t* p = sd + 24 + 16 * e;
                        s.super.push_back({Get64(p), Get32(p + 8), Get32(p + 12)});
                    }
                } else if (sid == Fcc('s', 't', 'r', 'n')) {
                    s.name.assign(reinterpret_cast<const char*>(sd),
                                  strnlen(reinterpret_cast<const char*>(sd), slen));
                }
                k += 8 + slen + (slen & 1);
            }
            if (s.hasFormat && s.hasHeader && s.header.fccType == kAuds && s.formatSize >= 18) {
                // WAVEFORMATEX: report its 18 bytes with the cbSize extra bytes behind them.
                const uint16_t cbSize = Get16(s.block.data() + 16);
                s.block.resize(18 + static_cast<size_t>(cbSize), 0);
                s.formatSize = 18;
            }
            streams.push_back(std::move(s));
        }
        c += 8 + len + (len & 1);
    }
    return true;
}

bool AviReader::LoadOdmlIndex() {
    bool any = false;
    // Every chunk takes 8 bytes at least: more entries than that means
    // super index entries that repeat or lie.
    const uint64_t maxEntries = fileSize / 8 + 16;
    uint64_t total = 0;
    for (size_t si = 0; si < streams.size(); ++si) {
        Stream& s = streams[si];
        if (s.super.empty()) {
            continue;
        }
        for (const SuperEntry& se : s.super) {
            uint8_t h[32];
            if (!ReadExact(se.offset, h, 32)) {
                continue;  // an index chunk outside the file indexes nothing
            }
            const uint32_t chunkSize = Get32(h + 4);
            if (Get16(h + 8) != 2 || h[10] != 0 || h[11] != 1 || chunkSize < 24) {
                continue;
            }
            const uint64_t base = Get64(h + 20);
            const uint64_t room = std::min<uint64_t>(chunkSize - 24, fileSize - (se.offset + 32)) / 8;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(Get32(h + 12), room));
            total += n;
            if (total > maxEntries) {
                return false;
            }
            std::vector<uint8_t> e(n * 8);
            if (!ReadExact(se.offset + 32, e.data(), e.size())) {
                continue;
            }
            if (s.entries.empty()) {
                s.entries.reserve(n);  // one index chunk a RIFF: usually all there is
            }
            for (size_t k = 0; k < n; ++k) {
                const uint32_t off = Get32(&e[8 * k]);
                const uint32_t size = Get32(&e[8 * k + 4]);
                s.entries.push_back({base + off, size & 0x7FFFFFFFu, (size & 0x80000000u) == 0, -1});
            }
            any = true;
        }
    }
    if (!any) {
        return false;
    }
    // Streams that have samples but no usable super index make the OpenDML
    // index incomplete; idx1 then describes the file better.
    for (const Stream& s : streams) {
        if (s.entries.empty() && !s.super.empty()) {
            return false;
        }
    }
    return true;
}

bool AviReader::LoadIdx1(const RiffInfo& riff) {
    if (riff.idx1 == 0) {
        return false;
    }
    const size_t n = riff.idx1Size / 16;
    std::vector<uint8_t> buf(n * 16);
    if (!ReadExact(riff.idx1, buf.data(), buf.size())) {
        return false;
    }
    // Offsets count from the 'movi' FOURCC in most files, from the file's start in some.
    uint64_t base = riff.moviFcc;
    for (size_t k = 0; k < n; ++k) {
        const uint8_t* e = &buf[16 * k];
        if (StreamOfChunkId(Get32(e)) < 0) {
            continue;
        }
        uint8_t id[4];
        if (ReadExact(riff.moviFcc + Get32(e + 8), id, 4) && Get32(id) == Get32(e)) {
            base = riff.moviFcc;
        } else if (ReadExact(Get32(e + 8), id, 4) && Get32(id) == Get32(e)) {
            base = 0;
        }
        break;
    }
    for (size_t k = 0; k < n; ++k) {
        const uint8_t* e = &buf[16 * k];
        const int stream = StreamOfChunkId(Get32(e));
        if (stream < 0 || static_cast<size_t>(stream) >= streams.size() || (Get32(e + 4) & 0x1u) != 0) {
            continue;  // 'rec ' lists and chunks of streams the file lacks
        }
        streams[static_cast<size_t>(stream)].entries.push_back(
            {base + Get32(e + 8) + 8, Get32(e + 12), (Get32(e + 4) & AVIIF_KEYFRAME) != 0, -1});
    }
    return true;
}

void AviReader::ScanMovi(const RiffInfo& riff) {
    // Chunks of 'rec ' lists are entered; everything else is skipped by its
    // size. A checkpoint gives its times to the chunks found since the last one.
    std::vector<std::pair<size_t, size_t>> sinceCheckpoint;  // stream, entry
    for (uint64_t c = riff.moviFcc + 4; c + 8 <= riff.moviEnd;) {
        uint8_t h[12] = {};
        if (!ReadExact(c, h, 8)) {
            return;
        }
        const FOURCC id = Get32(h);
        const uint32_t size = Get32(h + 4);
        if (id == kList) {
            c += 12;
            continue;
        }
        const int stream = StreamOfChunkId(id);
        if (c + 8 + size > riff.moviEnd) {
            return;  // a chunk cut off by the file's end
        }
        if (stream >= 0 && static_cast<size_t>(stream) < streams.size() &&
            (id >> 16) != Fcc('i', 'x', 0, 0)) {
            const WORD type = ChunkTypeOfChunkId(id);
            auto& entries = streams[static_cast<size_t>(stream)].entries;
            entries.push_back({c + 8, size, type != kChunkFrame, -1});
            sinceCheckpoint.push_back({static_cast<size_t>(stream), entries.size() - 1});
        } else if (id == Fcc('J', 'U', 'N', 'K') && size >= 12) {
            uint8_t ck[12];
            if (ReadExact(c + 8, ck, 12) && Get32(ck) == kCheckpointMagic && Get32(ck + 4) == kTimesVersion &&
                Get32(ck + 8) == sinceCheckpoint.size() && 12 + 8 * uint64_t{Get32(ck + 8)} <= size) {
                std::vector<uint8_t> times(8 * sinceCheckpoint.size());
                if (ReadExact(c + 20, times.data(), times.size())) {
                    for (size_t k = 0; k < sinceCheckpoint.size(); ++k) {
                        const auto [si, ei] = sinceCheckpoint[k];
                        streams[si].entries[ei].time = static_cast<int64_t>(Get64(&times[8 * k]));
                    }
                }
            }
            sinceCheckpoint.clear();
        }
        c += 8 + static_cast<uint64_t>(size) + (size & 1);
    }
}

void AviReader::LoadTimes(const RiffInfo& riff) {
    if (riff.times == 0 || riff.timesSize < 16) {
        return;
    }
    std::vector<uint8_t> buf(riff.timesSize);
    if (!ReadExact(riff.times, buf.data(), buf.size()) || Get32(&buf[4]) != kTimesVersion) {
        return;
    }
    const uint32_t count = Get32(&buf[12]);
    size_t p = 16;
    for (uint32_t k = 0; k < count && p + 16 <= buf.size(); ++k) {
        const uint32_t stream = Get32(&buf[p]);
        const uint64_t n = Get32(&buf[p + 4]);
        const uint64_t first = Get64(&buf[p + 8]);
        p += 16;
        if (n > (buf.size() - p) / 8) {
            return;
        }
        if (stream < streams.size()) {
            std::vector<Entry>& entries = streams[stream].entries;
            auto it = std::lower_bound(entries.begin(), entries.end(), first,
                                       [](const Entry& e, uint64_t off) { return e.offset < off; });
            // Times belong to the chunks of this RIFF, in order, from the one they name.
            if (it != entries.end() && it->offset == first) {
                for (uint64_t i = 0; i < n && it != entries.end() && it->offset < riff.end; ++i, ++it) {
                    it->time = static_cast<int64_t>(Get64(&buf[p + 8 * i]));
                }
            }
        }
        p += 8 * n;
    }
}

bool AviReader::ReadSample(int stream, int number, void* buffer, int* size, LONG* flags, int64_t* time) {
    if (stream < 0 || static_cast<size_t>(stream) >= streams.size() || buffer == nullptr || size == nullptr ||
        number < 1 || static_cast<size_t>(number) > streams[static_cast<size_t>(stream)].entries.size() ||
        *size < 8) {
        return false;
    }
    const Entry& e = streams[static_cast<size_t>(stream)].entries[static_cast<size_t>(number - 1)];
    if (e.offset < 8 || e.offset > fileSize || e.size > fileSize - e.offset) {
        return false;
    }
    const bool whole = static_cast<uint64_t>(*size) >= 8 + static_cast<uint64_t>(e.size);
    const size_t want = whole ? 8 + static_cast<size_t>(e.size) : 8;
    auto* out = static_cast<uint8_t*>(buffer);
    readError = ERROR_SUCCESS;
    if (!ReadExact(e.offset - 8, out, want)) {
        SetLastError(readError);
        return false;
    }
    if (Get32(out + 4) != e.size || StreamOfChunkId(Get32(out)) != stream) {
        return false;
    }
    *size = static_cast<int>(want);
    if (flags != nullptr) {
        *flags = e.key ? AVIIF_KEYFRAME : 0;
    }
    if (time != nullptr) {
        *time = e.time;
    }
    return true;
}

bool AviReader::PatchHeaderField(int stream, uint32_t fieldOffset, DWORD value) {
    if (!forUpdate || stream < 0 || static_cast<size_t>(stream) >= streams.size()) {
        return false;
    }
    Stream& s = streams[static_cast<size_t>(stream)];
    if (!s.hasHeader || s.headerSize < fieldOffset + 4) {
        return false;
    }
    uint8_t v[4];
    Put32(v, value);
    if (file.WriteAt(s.headerOffset + fieldOffset, v, 4) != ERROR_SUCCESS) {
        return false;
    }
    std::memcpy(reinterpret_cast<uint8_t*>(&s.header) + fieldOffset, v, 4);
    return true;
}

}  // namespace ClipStore::Detail
