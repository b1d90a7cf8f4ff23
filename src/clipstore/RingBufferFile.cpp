// Ring-buffer files and virtual indexes.
//
// Layout: a 4 KiB file header (tag, the owner's label, and the checkpoint),
// then blocks of one size per file (1 MiB, or smaller for a file that holds
// little; the checkpoint names it), each beginning with its logical block number.
// Samples are appended to one logical byte stream that runs through a chain
// of blocks, each behind a record header (stream, chunk type, sample number,
// time, size); the index lives in memory. About once a second (on the
// injected clock) the buffered bytes go to the operating system and the
// checkpoint names the oldest retained record and the end of the stream, so a
// file whose process was killed is read back up to there (RBAVIFileOpen). When samples fall out of the
// period, every block wholly before the oldest retained payload goes to a free
// list and takes new data, lowest block first, once a checkpoint no longer
// names it (one is written first when an append needs such a block); free
// blocks at the end of the file are cut off. The file thus stays within a
// block or two of what it retains, appending never moves retained data, and
// all costs are amortised constant per sample.
#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "clipstore/AviFileImpl.h"
#include "clipstore/RingBufferFile.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/win32.h"

namespace ClipStore {

namespace {

constexpr int64_t kKeepAll = INT64_MAX;

// What one sample adds to an AVI as the AVI writer stores it: its chunk header
// and pad byte, its idx1 entry (16 bytes), its entry in the OpenDML standard
// index (8 bytes) and its measurement time (8 bytes). idx1 covers only the
// first RIFF, so past 1 GiB this overstates by 16 bytes a sample: a size
// limit errs on the safe side.
constexpr uint64_t kChunkHeaderBytes = 8;
constexpr uint64_t kIndexBytesPerSample = 16 + 8 + 8;

// The blocks' size unless the owner fits it to what the file holds
// (RBAVISetBlockSize); a file's checkpoint names its size.
constexpr uint64_t kBlockSize = uint64_t{1} << 20;
constexpr uint64_t kMinBlockSize = uint64_t{4} << 10;
constexpr uint64_t kFileHeader = 4096;
constexpr uint64_t kBlockHeader = 16;
constexpr uint64_t kRecordHeader = 32;
constexpr uint64_t kCheckpointAt = 3584;
constexpr size_t kMaxLabel = 3072;
constexpr uint64_t kRingCheckpointMs = 1000;
// Tags: file, block, record and checkpoint (no text, so no reader shows them).
constexpr uint32_t kFileTag = 0x525AFF00;
constexpr uint32_t kBlockTag = 0x425AFF00;
constexpr uint32_t kRecordTag = 0x535AFF00;
constexpr uint32_t kCheckpointTag = 0x4B5AFF00;

void Put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}
void Put64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}
uint32_t Get32(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}
uint64_t Get64(const unsigned char* p) {
    return uint64_t{Get32(p)} | uint64_t{Get32(p + 4)} << 32;
}
uint64_t Mix(const unsigned char* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}
bool IsBlockSize(uint64_t size) {
    return size >= kMinBlockSize && size <= kBlockSize && (size & (size - 1)) == 0;
}
// Appends collect here and reach the disk in writes of about this size (or
// of the test setting's smaller one); a sample at least this large is written
// straight from the caller's buffer.
constexpr size_t kPendingCapacity = size_t{1} << 20;

uint64_t SaveBytesOf(int32_t size) {
    const uint64_t payload = static_cast<uint64_t>(size);
    return kChunkHeaderBytes + payload + (payload & 1) + kIndexBytesPerSample;
}

struct IndexEntry {
    uint64_t offset = 0;   // in the logical data stream (ring-buffer files only)
    int64_t time = -1;     // as stored; -1 = none
    int64_t effTime = -1;  // for retention and positioning; -1 until any time is known
    int32_t size = 0;
    int32_t stream = 0;
    int32_t sampleNumber = 0;
    WORD chunkType = 0;
};

// Retained samples in arrival order, with the period rule.
class SampleIndex {
public:
    void SetDuration(int64_t duration) { duration_ = duration < 0 ? kKeepAll : duration; }
    int64_t Duration() const { return duration_; }
    int64_t Newest() const { return newest_; }

    // Gives a sample without a time the time of the one before it (or, ahead
    // of the first timed sample, that sample's time).
    void Append(IndexEntry entry) {
        if (entry.time >= 0) {
            entry.effTime = entry.time;
        } else if (entry.effTime < 0) {
            entry.effTime = lastEff_;
        }
        const bool firstTimed = entry.effTime >= 0 && lastEff_ < 0;
        if (entry.chunkType == kChunkKeyFrame) {
            keys_.push_back(EndSeq());
        }
        try {
            entries_.push_back(entry);
        } catch (...) {
            if (entry.chunkType == kChunkKeyFrame) {
                keys_.pop_back();
            }
            throw;
        }
        if (firstTimed) {
            for (IndexEntry& e : entries_) {
                if (e.effTime < 0) {
                    e.effTime = entry.effTime;
                }
            }
        }
        if (entry.effTime >= 0) {
            lastEff_ = entry.effTime;
        }
        newest_ = std::max(newest_, entry.time);
    }

    // Drops what lies before the period that ends at newest: everything ahead
    // of the last key frame at or before the period's start, or, without such
    // a key frame, whatever is older than the start.
    void Trim(int64_t newest) {
        if (duration_ == kKeepAll || newest < 0 || entries_.empty()) {
            return;
        }
        const int64_t periodStart = newest - duration_;  // both >= 0: no overflow
        while (keys_.size() >= 2 && EffAt(keys_[1]) <= periodStart) {
            keys_.pop_front();
        }
        uint64_t cut = firstSeq_;
        if (!keys_.empty() && EffAt(keys_[0]) <= periodStart) {
            cut = keys_[0];
            // A file of no period (the group of pictures in progress, kept
            // for what comes after it) keeps the audio since the frame
            // before its key frame: it plays with that frame interval, and a
            // stretch joined to the one before it has no hole in its sound.
            while (duration_ == 0 && cut > firstSeq_ &&
                   entries_[static_cast<size_t>(cut - 1 - firstSeq_)].chunkType == kChunkAudio) {
                --cut;
            }
            // Audio of the key frame's own time sent ahead of it plays over
            // that frame: it stays with it.
            const int64_t keyTime = EffAt(keys_[0]);
            while (cut > firstSeq_ &&
                   entries_[static_cast<size_t>(cut - 1 - firstSeq_)].chunkType == kChunkAudio &&
                   entries_[static_cast<size_t>(cut - 1 - firstSeq_)].effTime >= keyTime) {
                --cut;
            }
        } else {
            const uint64_t limit = keys_.empty() ? EndSeq() : keys_[0];
            while (cut < limit && EffAt(cut) < periodStart) {
                ++cut;
            }
        }
        while (firstSeq_ < cut) {
            entries_.pop_front();
            ++firstSeq_;
        }
        while (!keys_.empty() && keys_.front() < firstSeq_) {
            keys_.pop_front();
        }
    }
    void Trim() { Trim(newest_); }

    size_t Count() const { return entries_.size(); }
    bool Empty() const { return entries_.empty(); }
    const IndexEntry& At(size_t pos) const { return entries_[pos]; }
    uint64_t FirstSeq() const { return firstSeq_; }
    uint64_t EndSeq() const { return firstSeq_ + entries_.size(); }
    bool HasKeyFrame() const { return !keys_.empty(); }

    bool FindStart(int64_t time, bool fromKeyFrame, size_t* pos) const {
        if (entries_.empty()) {
            return false;
        }
        if (time < 0) {
            *pos = 0;
            return true;
        }
        if (fromKeyFrame) {
            for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
                if (EffAt(*it) <= time) {
                    *pos = static_cast<size_t>(*it - firstSeq_);
                    return true;
                }
            }
            // Ahead of the first key frame everything depends on content
            // outside this file, so all of it is needed.
            *pos = 0;
            return true;
        }
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].effTime >= time) {
                *pos = i;
                return true;
            }
        }
        return false;
    }

    bool HasKeyFrameAtOrBefore(int64_t time) const {
        if (entries_.empty() || keys_.empty()) {
            return false;
        }
        if (time < 0) {
            time = entries_.front().effTime;
        }
        return std::any_of(keys_.begin(), keys_.end(), [&](uint64_t seq) { return EffAt(seq) <= time; });
    }

    int64_t SaveKiB(int64_t time, bool fromKeyFrame) const {
        size_t pos = 0;
        if (!FindStart(time, fromKeyFrame, &pos)) {
            return 0;
        }
        uint64_t bytes = 0;
        for (size_t i = pos; i < entries_.size(); ++i) {
            bytes += SaveBytesOf(entries_[i].size);
        }
        return static_cast<int64_t>((bytes + 1023) / 1024);
    }

private:
    int64_t EffAt(uint64_t seq) const { return entries_[static_cast<size_t>(seq - firstSeq_)].effTime; }

    std::deque<IndexEntry> entries_;
    std::deque<uint64_t> keys_;  // sequence numbers of the retained key frames
    uint64_t firstSeq_ = 0;      // sequence number of entries_.front()
    int64_t duration_ = kKeepAll;
    int64_t newest_ = -1;  // the latest stored time
    int64_t lastEff_ = -1;
};

// The logical data stream laid over reusable blocks of the file.
class BlockStore {
public:
    explicit BlockStore(Platform::File& file) : file_(file) {}

    // Only while nothing was laid out yet.
    bool SetBlockSize(uint64_t size) {
        if (!IsBlockSize(size) || blockCount_ != 0 || tail_ != 0) {
            return false;
        }
        blockSize_ = size;
        blockData_ = size - kBlockHeader;
        return true;
    }
    uint64_t BlockSize() const { return blockSize_; }
    uint64_t BlockData() const { return blockData_; }
    uint64_t BlockAt(uint64_t physical) const { return kFileHeader + physical * blockSize_; }

    // Appends headSize bytes of head, then size bytes of data, as one piece:
    // all of it or nothing. *offset receives the logical offset of head.
    DWORD Append(const void* head, size_t headSize, const void* data, size_t size, uint64_t* offset) {
        *offset = tail_;
        const size_t total = headSize + size;
        if (total == 0) {
            return ERROR_SUCCESS;
        }
        const uint64_t end = tail_ + total;
        const uint64_t lastBlock = (end - 1) / blockData_;
        size_t added = 0;
        const char* h = static_cast<const char*>(head);
        const char* bytes = static_cast<const char*>(data);
        try {
            while (firstBlock_ + blockMap_.size() <= lastBlock) {
                blockMap_.push_back(TakeBlock());
                ++added;
            }
            if (pending_.capacity() < pendingCapacity_) {
                pending_.reserve(pendingCapacity_);
            }
        } catch (...) {
            GiveBack(added);
            throw;
        }
        try {
            for (size_t i = blockMap_.size() - added; recoverable_ && i < blockMap_.size(); ++i) {
                headersDue_.push_back(i + firstBlock_);
            }
        } catch (...) {
            GiveBack(added);
            throw;
        }
        DWORD err = ERROR_SUCCESS;
        if (pending_.size() + total <= pendingCapacity_) {
            pending_.insert(pending_.end(), h, h + headSize);  // capacity is kept: cannot throw
            pending_.insert(pending_.end(), bytes, bytes + size);
            tail_ = end;
            return ERROR_SUCCESS;
        }
        if (err == ERROR_SUCCESS) {
            err = FlushPending();
        }
        if (err == ERROR_SUCCESS) {
            if (total >= pendingCapacity_) {
                err = WriteRange(tail_, head, headSize);
                if (err == ERROR_SUCCESS) {
                    err = WriteRange(tail_ + headSize, data, size);
                }
                if (err == ERROR_SUCCESS) {
                    pendingStart_ = end;
                }
            } else {
                pending_.assign(h, h + headSize);  // capacity is kept: cannot throw
                pending_.insert(pending_.end(), bytes, bytes + size);
                pendingStart_ = tail_;
            }
        }
        if (err != ERROR_SUCCESS) {
            GiveBack(added);
            return err;
        }
        tail_ = end;
        return ERROR_SUCCESS;
    }

    DWORD Read(uint64_t offset, void* buffer, size_t size) {
        char* out = static_cast<char*>(buffer);
        if (offset < pendingStart_) {
            const size_t fromDisk = static_cast<size_t>(std::min<uint64_t>(size, pendingStart_ - offset));
            const DWORD err = ReadRange(offset, out, fromDisk);
            if (err != ERROR_SUCCESS) {
                return err;
            }
            offset += fromDisk;
            out += fromDisk;
            size -= fromDisk;
        }
        if (size > 0) {
            std::memcpy(out, pending_.data() + (offset - pendingStart_), size);
        }
        return ERROR_SUCCESS;
    }

    // As Read of count bytes, but to target at targetOffset: file to file
    // where the bytes are on disk.
    DWORD CopyOut(uint64_t offset, size_t count, Platform::File& target, uint64_t targetOffset,
                  uint8_t* buffer, size_t bufferSize) {
        if (offset < pendingStart_) {
            const size_t fromDisk = static_cast<size_t>(std::min<uint64_t>(count, pendingStart_ - offset));
            const DWORD err =
                ForEachRun(offset, fromDisk, [&](uint64_t fileOffset, size_t at, size_t length) {
                    return target.CopyRangeFrom(file_, fileOffset, targetOffset + at, length, buffer,
                                                bufferSize);
                });
            if (err != ERROR_SUCCESS) {
                return err;
            }
            offset += fromDisk;
            targetOffset += fromDisk;
            count -= fromDisk;
        }
        return count > 0 ? target.WriteAt(targetOffset, pending_.data() + (offset - pendingStart_), count)
                         : static_cast<DWORD>(ERROR_SUCCESS);
    }

    // Hands what is buffered to the operating system.
    DWORD Flush() { return FlushPending(); }
    // Blocks taken from now on carry their logical numbers: the file can be
    // read back after its process was killed.
    void MakeRecoverable() { recoverable_ = true; }

    // A store read back from a file: the blocks of the logical stream from
    // firstBlock on, in order, and the stream's end.
    void Adopt(std::deque<uint32_t> blocks, uint64_t firstBlock, uint64_t tail, uint32_t blockCount) {
        blockMap_ = std::move(blocks);
        firstBlock_ = firstBlock;
        tail_ = tail;
        pendingStart_ = tail;
        blockCount_ = blockCount;
    }

    // Frees the blocks that lie wholly before front, the oldest retained byte;
    // the error of a file that could not be cut off behind them (it then
    // stays longer, its content right). In a file that checkpoints (one read
    // back after a killed process) they wait for the next checkpoint: until
    // then the one on disk still names them, and a block reused before would
    // lose what it promises.
    DWORD Release(uint64_t front, bool checkpoints) {
        const bool wait = recoverable_ && checkpoints;
        bool freed = false;
        while (firstBlock_ < front / blockData_) {
            if (!blockMap_.empty()) {
                const uint32_t block = blockMap_.front();
                blockMap_.pop_front();
                try {
                    (wait ? released_ : free_).insert(block);
                    freed = !wait;
                } catch (...) {
                    // Out of memory: the block stays unused until the file closes.
                }
            }
            ++firstBlock_;
        }
        if (!wait && !released_.empty()) {
            return ReuseReleased();  // no checkpoint names them any more
        }
        return freed ? ShrinkFile() : static_cast<DWORD>(ERROR_SUCCESS);
    }

    // An append of bytes would take blocks released since the last checkpoint.
    bool NeedsReleased(size_t bytes) const {
        if (released_.empty() || bytes == 0) {
            return false;
        }
        const uint64_t lastBlock = (tail_ + bytes - 1) / blockData_;
        const uint64_t have = firstBlock_ + blockMap_.size();
        return lastBlock >= have && lastBlock - have + 1 > free_.size();
    }

    // After a checkpoint on disk that no longer names the released blocks.
    DWORD ReuseReleased() {
        if (released_.empty()) {
            return ERROR_SUCCESS;
        }
        try {
            free_.merge(released_);
        } catch (...) {
            // Out of memory: those left stay unused until the file closes.
        }
        return ShrinkFile();
    }

    uint64_t Tail() const { return tail_; }

private:
    uint32_t TakeBlock() {
        if (!free_.empty()) {
            const uint32_t block = *free_.begin();
            free_.erase(free_.begin());
            return block;
        }
        return blockCount_++;
    }

    void GiveBack(size_t count) {
        for (; count > 0; --count) {
            const uint32_t block = blockMap_.back();
            blockMap_.pop_back();
            try {
                free_.insert(block);
            } catch (...) {
                // Out of memory: the block stays unused until the file closes.
            }
        }
        (void)ShrinkFile();  // the append that failed is what is told
    }

    DWORD ShrinkFile() {
        bool shrunk = false;
        while (!free_.empty() && *free_.rbegin() + 1 == blockCount_) {
            free_.erase(std::prev(free_.end()));
            --blockCount_;
            shrunk = true;
        }
        const uint64_t limit = BlockAt(blockCount_);
        if (!shrunk || fileEnd_ <= limit) {
            return ERROR_SUCCESS;
        }
        const DWORD err = file_.Truncate(limit);
        if (err == ERROR_SUCCESS) {
            fileEnd_ = limit;
        }
        return err;
    }

    DWORD FlushPending() {
        if (pending_.empty()) {
            return ERROR_SUCCESS;
        }
        // Bytes of blocks released meanwhile belong to nothing any more.
        const uint64_t start = std::max(pendingStart_, firstBlock_ * blockData_);
        if (start < tail_) {
            const DWORD err = WriteRange(start, pending_.data() + (start - pendingStart_),
                                         static_cast<size_t>(tail_ - start));
            if (err != ERROR_SUCCESS) {
                return err;
            }
        }
        pending_.clear();
        pendingStart_ = tail_;
        return ERROR_SUCCESS;
    }

    // The logical block number at the start of each block taken, written
    // with the block's first data: a file read back after its process was
    // killed puts its blocks in order by them.
    DWORD WriteBlockHeaders() {
        while (!headersDue_.empty()) {
            const uint64_t logical = headersDue_.front();
            if (logical >= firstBlock_ && logical - firstBlock_ < blockMap_.size()) {
                unsigned char h[kBlockHeader] = {};
                Put32(h, kBlockTag);
                Put64(h + 8, logical);
                const uint64_t at = BlockAt(blockMap_[static_cast<size_t>(logical - firstBlock_)]);
                const DWORD err = file_.WriteAt(at, h, sizeof h);
                if (err != ERROR_SUCCESS) {
                    return err;
                }
                fileEnd_ = std::max(fileEnd_, at + kBlockHeader);
            }
            headersDue_.pop_front();
        }
        return ERROR_SUCCESS;
    }

    // Calls op(fileOffset, pointerOffset, length) for each block's part of
    // [offset, offset + size).
    template <typename Op>
    DWORD ForEachRun(uint64_t offset, size_t size, Op op) {
        size_t done = 0;
        while (done < size) {
            const uint64_t logical = offset + done;
            const uint64_t block = logical / blockData_;
            const uint64_t fileOffset =
                BlockAt(blockMap_[block - firstBlock_]) + kBlockHeader + logical % blockData_;
            const uint64_t run = blockData_ - logical % blockData_;
            const size_t length = static_cast<size_t>(std::min<uint64_t>(run, size - done));
            const DWORD err = op(fileOffset, done, length);
            if (err != ERROR_SUCCESS) {
                return err;
            }
            done += length;
        }
        return ERROR_SUCCESS;
    }

    DWORD WriteRange(uint64_t offset, const void* data, size_t size) {
        const DWORD headers = WriteBlockHeaders();
        if (headers != ERROR_SUCCESS) {
            return headers;
        }
        const char* bytes = static_cast<const char*>(data);
        return ForEachRun(offset, size, [&](uint64_t fileOffset, size_t at, size_t length) {
            const DWORD err = file_.WriteAt(fileOffset, bytes + at, length);
            if (err == ERROR_SUCCESS) {
                fileEnd_ = std::max(fileEnd_, fileOffset + length);
            }
            return err;
        });
    }

    DWORD ReadRange(uint64_t offset, char* out, size_t size) {
        return ForEachRun(offset, size, [&](uint64_t fileOffset, size_t at, size_t length) -> DWORD {
            size_t got = 0;
            const DWORD err = file_.ReadAt(fileOffset, out + at, length, &got);
            if (err != ERROR_SUCCESS) {
                return err;
            }
            return got == length ? ERROR_SUCCESS : ERROR_READ_FAULT;
        });
    }

    Platform::File& file_;
    std::deque<uint32_t> blockMap_;  // physical block of logical block firstBlock_ + i
    uint64_t firstBlock_ = 0;
    uint64_t tail_ = 0;  // logical end of the data
    std::set<uint32_t> free_;
    std::set<uint32_t> released_;  // freed since the last checkpoint, which still names them
    uint32_t blockCount_ = 0;      // blocks the file spans
    uint64_t fileEnd_ = 0;         // highest byte written + 1
    bool recoverable_ = false;
    std::deque<uint64_t> headersDue_;  // logical blocks whose header is still to be written
    std::vector<char> pending_;        // logical bytes [pendingStart_, tail_), not yet on disk
    size_t pendingCapacity_ = Detail::WriteBufferSize(kPendingCapacity);
    uint64_t pendingStart_ = 0;
    uint64_t blockSize_ = kBlockSize;
    uint64_t blockData_ = kBlockSize - kBlockHeader;
};

}  // namespace

// One handle may be used by several threads (a split buffer carried to the
// next recording while the save reads the last one): every operation holds
// the handle's mutex, a leaf.
class CRBAVIFile {
public:
    CRBAVIFile() : store(file) {}

    Platform::Mutex mutex;
    std::string path;  // fixed once the file is made
    Platform::File file;
    BlockStore store GUARDED_BY(mutex);
    SampleIndex index GUARDED_BY(mutex);
    uint64_t readSeq GUARDED_BY(mutex) = 0;  // sequence number of the next sample RBAVIGetSample reads
    bool hasVideo GUARDED_BY(mutex) = false;
    bool hasAudio GUARDED_BY(mutex) = false;

    uint64_t FirstRecord() const REQUIRES(mutex) {
        return index.Empty() ? store.Tail() : index.At(0).offset - kRecordHeader;
    }
    void ReleaseDropped() REQUIRES(mutex) {
        const DWORD err = store.Release(FirstRecord(), !label.empty());
        if (err != ERROR_SUCCESS) {
            NoteWrite(err);
        }
    }
    // Blocks let go since the last checkpoint are taken again only after a
    // checkpoint that no longer names them: one comes first when an append
    // needs them. After one that failed they are taken all the same, so that
    // the recording goes on; the disk then holds less than it names.
    void MakeRoomFor(size_t bytes) REQUIRES(mutex) {
        if (!store.NeedsReleased(bytes)) {
            return;
        }
        Checkpoint();
        const DWORD err = store.ReuseReleased();
        if (err != ERROR_SUCCESS) {
            NoteWrite(err);
        }
    }
    // Flushes and names the retained stretch in the file's header.
    // A write to disk that fails is told once (RBAVITakeWriteError) until one
    // succeeds again; what it held stays in memory for the next attempt.
    void NoteWrite(DWORD err) REQUIRES(mutex) {
        if (err != ERROR_SUCCESS && !writeFailing) {
            writeError = err;
        }
        writesRecovered = writesRecovered || (writeFailing && err == ERROR_SUCCESS);
        writeFailing = err != ERROR_SUCCESS;
    }
    void Checkpoint() REQUIRES(mutex) {
        lastCheckpointMs = Platform::NowMilliseconds();
        const DWORD flushed = store.Flush();
        if (flushed != ERROR_SUCCESS) {
            NoteWrite(flushed);
            return;
        }
        unsigned char c[64] = {};
        Put32(c, kCheckpointTag);
        Put32(c + 4, 1);
        Put64(c + 8, ++checkpoints);
        Put64(c + 16, FirstRecord());
        Put64(c + 24, store.Tail());
        Put32(c + 32, (hasVideo ? 1u : 0u) | (hasAudio ? 2u : 0u));
        Put64(c + 40, static_cast<uint64_t>(index.Duration()));
        Put32(c + 48, static_cast<uint32_t>(store.BlockSize()));
        Put64(c + 56, Mix(c, 56));
        DWORD err = file.WriteAt(kCheckpointAt, c, sizeof c);
        if (err == ERROR_SUCCESS) {
            err = store.ReuseReleased();
        }
        if (err == ERROR_SUCCESS && file.Unnamed()) {
            err = ERROR_PATH_NOT_FOUND;  // its folder was removed: nothing from now on can be found
        }
        NoteWrite(err);
    }
    DWORD WriteHeader() REQUIRES(mutex) {
        unsigned char h[8 + kMaxLabel] = {};
        Put32(h, kFileTag);
        Put32(h + 4, static_cast<uint32_t>(label.size()));
        std::memcpy(h + 8, label.data(), label.size());
        return file.WriteAt(0, h, 8 + label.size());
    }
    std::string label GUARDED_BY(mutex);
    bool keepOnClose = false;  // a file read back: its owner removes it; fixed once opened
    uint64_t checkpoints GUARDED_BY(mutex) = 0;
    uint64_t lastCheckpointMs GUARDED_BY(mutex) = 0;
    DWORD writeError GUARDED_BY(mutex) = ERROR_SUCCESS;
    bool writeFailing GUARDED_BY(mutex) = false;
    bool writesRecovered GUARDED_BY(mutex) = false;
};

class CRBAVIFileVirtual {
public:
    Platform::Mutex mutex;
    SampleIndex index GUARDED_BY(mutex);
    bool hasVideo GUARDED_BY(mutex) = false;
    bool hasAudio GUARDED_BY(mutex) = false;
};

namespace {

int ClampCount(size_t count) {
    return count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

}  // namespace

CRBAVIFile* RBAVIFileCreate(const char* path) {
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    CRBAVIFile* file = new (std::nothrow) CRBAVIFile();
    if (file == nullptr) {
        return nullptr;
    }
    try {
        // A taken name (a file of another recording, a link) is left alone:
        // the file goes beside it, and its handle remembers where.
        const DWORD err = Platform::CreateNewBeside(path, &file->file, &file->path);
        if (err == ERROR_SUCCESS) {
            return file;
        }
        SetLastError(err);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    delete file;
    return nullptr;
}

void RBAVIFileClose(CRBAVIFile** file) {
    if (file == nullptr || *file == nullptr) {
        return;
    }
    CRBAVIFile* f = *file;
    *file = nullptr;
    f->file.Close();
    if (!f->keepOnClose) {
        Platform::RemoveFile(f->path);
    }
    delete f;
}

std::string RBAVIFileGetPath(const CRBAVIFile* file) {
    return file != nullptr ? file->path : std::string();
}

bool RBAVIFileRemovedOnClose(const CRBAVIFile* file) {
    return file != nullptr && !file->keepOnClose;
}

bool RBAVISetBufferDuration(CRBAVIFile* file, int64_t duration) {
    if (file == nullptr) {
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    file->index.SetDuration(duration);
    file->index.Trim();
    file->ReleaseDropped();
    return true;
}

int64_t RBAVIGetBufferDuration(CRBAVIFile* file) {
    if (file == nullptr) {
        return kKeepAll;
    }
    Platform::MutexLock lock(file->mutex);
    return file->index.Duration();
}

bool RBAVISetBlockSize(CRBAVIFile* file, uint32_t bytes) {
    if (file == nullptr) {
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    return !file->keepOnClose && file->store.SetBlockSize(bytes);
}

bool RBAVISetStreamInformation(CRBAVIFile* file, bool hasVideo, bool hasAudio) {
    if (file == nullptr) {
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    file->hasVideo = hasVideo;
    file->hasAudio = hasAudio;
    return true;
}

bool RBAVIGetStreamInformation(CRBAVIFile* file, bool* hasVideo, bool* hasAudio) {
    bool video = false;
    bool audio = false;
    if (file != nullptr) {
        Platform::MutexLock lock(file->mutex);
        video = file->hasVideo;
        audio = file->hasAudio;
    }
    if (hasVideo != nullptr) {
        *hasVideo = video;
    }
    if (hasAudio != nullptr) {
        *hasAudio = audio;
    }
    return file != nullptr;
}

bool RBAVIAddSample(CRBAVIFile* file, int stream, const void* data, int size, WORD chunkType,
                    int sampleNumber, int64_t time) {
    if (file == nullptr || size < 0 || (data == nullptr && size > 0)) {
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    try {
        // What the new sample's time pushes out of the period makes room for it.
        file->index.Trim(std::max(file->index.Newest(), time));
        file->ReleaseDropped();

        IndexEntry entry;
        entry.time = time < 0 ? -1 : time;
        entry.size = size;
        entry.stream = stream;
        entry.sampleNumber = sampleNumber;
        entry.chunkType = chunkType;
        if (!file->keepOnClose) {
            file->MakeRoomFor(static_cast<size_t>(kRecordHeader) + static_cast<size_t>(size));
        }
        unsigned char head[kRecordHeader] = {};
        Put32(head, kRecordTag);
        Put32(head + 4, static_cast<uint32_t>(size));
        Put32(head + 8, static_cast<uint32_t>(stream));
        Put32(head + 12, static_cast<uint32_t>(sampleNumber));
        Put32(head + 16, chunkType);
        Put64(head + 24, static_cast<uint64_t>(entry.time));
        const DWORD err = file->keepOnClose ? static_cast<DWORD>(ERROR_ACCESS_DENIED)
                                            : file->store.Append(head, sizeof head, data,
                                                                 static_cast<size_t>(size), &entry.offset);
        entry.offset += kRecordHeader;
        if (err != ERROR_SUCCESS) {
            file->NoteWrite(err);
            SetLastError(err);
            return false;
        }
        file->index.Append(entry);
        // A new key frame may let the period start later.
        file->index.Trim();
        file->ReleaseDropped();
        // Only a labelled file is read back after a killed process. A name
        // of the file that went (its folder removed) checkpoints at once,
        // which tells it.
        const bool nameChanged = file->file.TakeNameChanged();
        if (!file->label.empty() &&
            (Platform::NowMilliseconds() - file->lastCheckpointMs >= kRingCheckpointMs ||
             (nameChanged && !file->writeFailing))) {
            file->Checkpoint();
        }
        return true;
    } catch (...) {
        // Out of memory: the sample is lost like one the disk refused, and told alike.
        file->NoteWrite(ERROR_NOT_ENOUGH_MEMORY);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

int RBAVIGetSampleCount(CRBAVIFile* file) {
    if (file == nullptr) {
        return 0;
    }
    Platform::MutexLock lock(file->mutex);
    return ClampCount(file->index.Count());
}

bool RBAVISetFirstSample(CRBAVIFile* file, int64_t time, bool fromKeyFrame, int* index) {
    if (file == nullptr) {
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    size_t pos = 0;
    if (!file->index.FindStart(time, fromKeyFrame, &pos)) {
        file->readSeq = file->index.EndSeq();
        return false;
    }
    file->readSeq = file->index.FirstSeq() + pos;
    if (index != nullptr) {
        *index = ClampCount(pos);
    }
    return true;
}

namespace {

// The sample a read takes next, or null at the end. Samples that fell out
// of the period since positioning are passed over.
const IndexEntry* NextUnread(CRBAVIFile* file, uint64_t* seq) REQUIRES(file->mutex) {
    *seq = std::max(file->readSeq, file->index.FirstSeq());
    if (*seq >= file->index.EndSeq()) {
        return nullptr;
    }
    return &file->index.At(static_cast<size_t>(*seq - file->index.FirstSeq()));
}

// A read sample's facts into the caller's optional out parameters.
void TellEntry(const IndexEntry& entry, int* stream, int* size, WORD* chunkType, int64_t* time,
               int* sampleNumber) {
    if (stream != nullptr) {
        *stream = entry.stream;
    }
    if (size != nullptr) {
        *size = entry.size;
    }
    if (chunkType != nullptr) {
        *chunkType = entry.chunkType;
    }
    if (time != nullptr) {
        *time = entry.time;
    }
    if (sampleNumber != nullptr) {
        *sampleNumber = entry.sampleNumber;
    }
}

}  // namespace

bool RBAVIGetSample(CRBAVIFile* file, int* stream, void* buffer, int* size, WORD* chunkType, int64_t* time,
                    int* sampleNumber) {
    SetLastError(ERROR_SUCCESS);
    if (file == nullptr || size == nullptr) {
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    uint64_t seq = 0;
    const IndexEntry* next = NextUnread(file, &seq);
    if (next == nullptr) {
        return false;
    }
    const IndexEntry& entry = *next;
    if (*size < entry.size || (buffer == nullptr && entry.size > 0)) {
        *size = entry.size;
        return false;
    }
    if (entry.size > 0) {
        if (const DWORD err = file->store.Read(entry.offset, buffer, static_cast<size_t>(entry.size));
            err != ERROR_SUCCESS) {
            SetLastError(err);
            return false;
        }
    }
    TellEntry(entry, stream, size, chunkType, time, sampleNumber);
    file->readSeq = seq + 1;
    return true;
}

namespace {

// A retained sample's payload in the file's data stream.
class StoredPayload final : public Detail::PayloadSource {
public:
    StoredPayload(BlockStore& store, uint64_t offset) : store_(store), offset_(offset) {}
    DWORD ReadInto(uint64_t at, size_t count, uint8_t* out) override {
        const DWORD code = store_.Read(offset_ + at, out, count);
        if (code != ERROR_SUCCESS) {
            readError = code;
        }
        return code;
    }
    DWORD CopyInto(uint64_t at, uint64_t count, Platform::File& target, uint64_t offset, uint8_t* buffer,
                   size_t bufferSize) override {
        return store_.CopyOut(offset_ + at, static_cast<size_t>(count), target, offset, buffer, bufferSize);
    }

    DWORD readError = ERROR_SUCCESS;

private:
    BlockStore& store_;
    uint64_t offset_;
};

}  // namespace

bool RBAVICopySample(CRBAVIFile* file, CAVIFile* target, int* stream, int* size, WORD* chunkType,
                     int64_t* time, int* sampleNumber, DWORD* win32Error) {
    DWORD dummy = 0;
    DWORD& err = win32Error != nullptr ? *win32Error : dummy;
    err = ERROR_SUCCESS;
    if (file == nullptr) {
        return false;
    }
    if (target == nullptr || !target->writer) {
        err = ERROR_INVALID_HANDLE;
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    uint64_t seq = 0;
    const IndexEntry* next = NextUnread(file, &seq);
    if (next == nullptr) {
        return false;
    }
    const IndexEntry& entry = *next;
    try {
        StoredPayload payload(file->store, entry.offset);
        bool readFailed = false;
        const bool added = target->writer->AddSampleFrom(entry.stream, payload, entry.size, entry.chunkType,
                                                         entry.time, &err, &readFailed);
        if (readFailed) {
            err =
                payload.readError != ERROR_SUCCESS ? payload.readError : static_cast<DWORD>(ERROR_READ_FAULT);
            return false;
        }
        TellEntry(entry, stream, size, chunkType, time, sampleNumber);
        file->readSeq = seq + 1;
        return added;
    } catch (const std::bad_alloc&) {
        err = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
}

bool RBAVIGetSampleInfo(CRBAVIFile* file, int index, WORD* chunkType, int64_t* time, LONG* size,
                        LONG* sampleNumber) {
    if (file == nullptr || index < 0) {
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    if (static_cast<size_t>(index) >= file->index.Count()) {
        return false;
    }
    const IndexEntry& entry = file->index.At(static_cast<size_t>(index));
    if (chunkType != nullptr) {
        *chunkType = entry.chunkType;
    }
    if (time != nullptr) {
        *time = entry.time;
    }
    if (size != nullptr) {
        *size = entry.size;
    }
    if (sampleNumber != nullptr) {
        *sampleNumber = entry.sampleNumber;
    }
    return true;
}

bool RBAVIHasKeyFrame(CRBAVIFile* file) {
    if (file == nullptr) {
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    return file->index.HasKeyFrame();
}

bool RBAVIHasKeyFrame(CRBAVIFileVirtual* file) {
    if (file == nullptr) {
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    return file->index.HasKeyFrame();
}

bool RBAVIHasKeyFrameBeforeMeasureTime(CRBAVIFile* file, int64_t time) {
    if (file == nullptr) {
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    return file->index.HasKeyFrameAtOrBefore(time);
}

bool RBAVIHasKeyFrameBeforeMeasureTime(CRBAVIFileVirtual* file, int64_t time) {
    if (file == nullptr) {
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    return file->index.HasKeyFrameAtOrBefore(time);
}

int64_t RBAVICalculateFileSize(CRBAVIFile* file, int64_t time, bool fromKeyFrame) {
    if (file == nullptr) {
        return 0;
    }
    Platform::MutexLock lock(file->mutex);
    return file->index.SaveKiB(time, fromKeyFrame);
}

int64_t RBAVICalculateFileSize(CRBAVIFileVirtual* file, int64_t time, bool fromKeyFrame) {
    if (file == nullptr) {
        return 0;
    }
    Platform::MutexLock lock(file->mutex);
    return file->index.SaveKiB(time, fromKeyFrame);
}

CRBAVIFileVirtual* RBAVIFileCreateVirtual(int64_t duration, bool hasVideo, bool hasAudio) {
    CRBAVIFileVirtual* file = new (std::nothrow) CRBAVIFileVirtual();
    if (file != nullptr) {
        Platform::MutexLock lock(file->mutex);  // nobody else has it yet; the analysis asks
        file->index.SetDuration(duration);
        file->hasVideo = hasVideo;
        file->hasAudio = hasAudio;
    }
    return file;
}

bool RBAVICopySampleInformation(CRBAVIFile* file, CRBAVIFileVirtual* virtualFile) {
    if (file == nullptr || virtualFile == nullptr) {
        return false;
    }
    Platform::MutexLock lock(file->mutex, virtualFile->mutex);
    try {
        for (size_t i = 0; i < file->index.Count(); ++i) {
            IndexEntry entry = file->index.At(i);
            entry.offset = 0;
            virtualFile->index.Append(entry);
            virtualFile->index.Trim();
        }
        return true;
    } catch (...) {
        return false;
    }
}

int RBAVIGetSampleCount(CRBAVIFileVirtual* file) {
    if (file == nullptr) {
        return 0;
    }
    Platform::MutexLock lock(file->mutex);
    return ClampCount(file->index.Count());
}

void RBAVIDeleteVirtual(CRBAVIFileVirtual** file) {
    if (file == nullptr) {
        return;
    }
    delete *file;
    *file = nullptr;
}

bool RBAVISetLabel(CRBAVIFile* file, const std::string& label) {
    if (file == nullptr || label.size() > kMaxLabel) {
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    if (file->keepOnClose) {
        return false;
    }
    try {
        file->label = label;
    } catch (...) {
        return false;
    }
    const DWORD err = file->WriteHeader();
    file->NoteWrite(err);
    if (err == ERROR_SUCCESS && file->checkpoints == 0) {
        file->store.MakeRecoverable();
        file->lastCheckpointMs = Platform::NowMilliseconds();
    }
    file->file.WatchName();
    return err == ERROR_SUCCESS;
}

bool RBAVITakeWritesRecovered(CRBAVIFile* file) {
    if (file == nullptr) {
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    return std::exchange(file->writesRecovered, false);
}

DWORD RBAVITakeWriteError(CRBAVIFile* file) {
    if (file == nullptr) {
        return ERROR_SUCCESS;
    }
    Platform::MutexLock lock(file->mutex);
    const DWORD err = file->writeError;
    file->writeError = ERROR_SUCCESS;
    return err;
}

bool RBAVIFlush(CRBAVIFile* file) {
    if (file == nullptr) {
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    if (file->keepOnClose || file->label.empty()) {
        return false;
    }
    file->Checkpoint();
    return true;
}

bool RBAVIGetLabel(CRBAVIFile* file, std::string* label) {
    if (file == nullptr || label == nullptr) {
        return false;
    }
    Platform::MutexLock lock(file->mutex);
    try {
        *label = file->label;
    } catch (...) {
        return false;
    }
    return true;
}

CRBAVIFile* RBAVIFileOpen(const char* path) {
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    std::unique_ptr<CRBAVIFile> file(new (std::nothrow) CRBAVIFile());
    if (file == nullptr) {
        return nullptr;
    }
    Platform::MutexLock lock(file->mutex);  // nobody else has it yet; the analysis asks
    try {
        file->path = path;
        file->keepOnClose = true;
        uint64_t size = 0;
        unsigned char h[8 + kMaxLabel] = {};
        size_t got = 0;
        if (file->file.Open(file->path, Platform::File::Mode::OpenRead) != ERROR_SUCCESS ||
            file->file.Size(&size) != ERROR_SUCCESS ||
            file->file.ReadAt(0, h, sizeof h, &got) != ERROR_SUCCESS || got < 8 || Get32(h) != kFileTag ||
            Get32(h + 4) > got - 8) {
            return nullptr;
        }
        file->label.assign(reinterpret_cast<const char*>(h + 8), Get32(h + 4));
        unsigned char c[64] = {};
        if (file->file.ReadAt(kCheckpointAt, c, sizeof c, &got) != ERROR_SUCCESS || got != sizeof c ||
            Get32(c) != kCheckpointTag || Get64(c + 56) != Mix(c, 56)) {
            return file.release();  // killed before its first checkpoint: nothing retained
        }
        const uint64_t first = Get64(c + 16);
        const uint64_t tail = Get64(c + 24);
        file->hasVideo = (Get32(c + 32) & 1u) != 0;
        file->hasAudio = (Get32(c + 32) & 2u) != 0;
        // Files of before block sizes were named have 1 MiB blocks.
        const uint64_t blockSize = Get32(c + 48) == 0 ? kBlockSize : Get32(c + 48);
        if (first > tail || !file->store.SetBlockSize(blockSize)) {
            return nullptr;
        }
        const uint64_t blockData = file->store.BlockData();
        // The blocks in logical order, from their headers.
        const uint64_t data = size > kFileHeader ? size - kFileHeader : 0;
        const uint64_t blocks = data / blockSize + (data % blockSize != 0);
        std::map<uint64_t, uint32_t> byLogical;
        for (uint64_t b = 0; b < blocks && b < UINT32_MAX; ++b) {
            unsigned char bh[kBlockHeader];
            if (file->file.ReadAt(file->store.BlockAt(b), bh, sizeof bh, &got) == ERROR_SUCCESS &&
                got == sizeof bh && Get32(bh) == kBlockTag) {
                byLogical[Get64(bh + 8)] = static_cast<uint32_t>(b);
            }
        }
        const uint64_t firstBlock = first / blockData;
        const uint64_t lastBlock = tail == 0 ? 0 : (tail - 1) / blockData;
        std::deque<uint32_t> map;
        uint64_t end = first;
        for (uint64_t l = firstBlock; tail > first && l <= lastBlock; ++l) {
            const auto it = byLogical.find(l);
            if (it == byLogical.end()) {
                break;  // a block that never reached the disk ends what can be read
            }
            map.push_back(it->second);
            end = std::min(tail, (l + 1) * blockData);
        }
        file->store.Adopt(std::move(map), firstBlock, end, static_cast<uint32_t>(blocks));
        // The records from the oldest retained one to the checkpoint's end.
        for (uint64_t at = first; at + kRecordHeader <= end;) {
            unsigned char r[kRecordHeader];
            if (file->store.Read(at, r, sizeof r) != ERROR_SUCCESS || Get32(r) != kRecordTag) {
                break;
            }
            const uint64_t payload = Get32(r + 4);
            if (payload > INT32_MAX || at + kRecordHeader + payload > end) {
                break;
            }
            IndexEntry entry;
            entry.offset = at + kRecordHeader;
            entry.size = static_cast<int32_t>(payload);
            entry.stream = static_cast<int32_t>(Get32(r + 8));
            entry.sampleNumber = static_cast<int32_t>(Get32(r + 12));
            entry.chunkType = static_cast<WORD>(Get32(r + 16));
            entry.time = static_cast<int64_t>(Get64(r + 24));
            entry.time = entry.time < 0 ? -1 : entry.time;
            file->index.Append(entry);
            at += kRecordHeader + payload;
        }
        return file.release();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace ClipStore
