// Shared ring-buffer file handles. A recording's split buffer can outlive the
// recording: after a switch the next recording's carried queue holds it, so
// the handle closes only when its last owner lets go.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "clipstore/ClipStoreTypes.h"
#include "clipstore/RingBufferFile.h"

namespace ZRecordingFile {

// Closes the handle when the last owner lets go. Closing a ring-buffer file
// also removes it from disk.
struct CRBAviFileDeleter {
    void operator()(ClipStore::CRBAVIFile* file) const {
        if (file != nullptr) {
            ClipStore::RBAVIFileClose(&file);
        }
    }
};

using SharedRBAviFile = std::shared_ptr<ClipStore::CRBAVIFile>;
using SplitFileQueue = std::deque<SharedRBAviFile>;

// Takes ownership of handle; an empty pointer for a null handle, so that a
// split buffer that could not be created is seen as absent.
inline SharedRBAviFile MakeSharedRBAviFile(ClipStore::CRBAVIFile* handle) {
    if (handle == nullptr) {
        return {};
    }
    return SharedRBAviFile(handle, CRBAviFileDeleter{});
}

// Split buffers and key-frame files hold about one group of pictures
// (AddBoundedSample): in small blocks they stay near that on disk, where the
// ring-buffer file's 1 MiB blocks would hold up to two of them. Set right
// after the file was created.
constexpr uint32_t kBoundedBlockSize = 64 * 1024;
inline void UseBoundedBlocks(ClipStore::CRBAVIFile* file) {
    (void)ClipStore::RBAVISetBlockSize(file, kBoundedBlockSize);  // a null handle keeps none
}

// Appends a sample to a split buffer or a key-frame file. From its first key
// frame on such a file keeps only the samples from the last key frame at or
// before the newest (a period of 0): all that the next file or the frames
// after a pause can need, one group of pictures however long the wait.
// Before any key frame everything stays: those frames need what came before.
// A failed append is told through the file's write error (ReportRingWriteError).
[[nodiscard]] inline bool AddBoundedSample(ClipStore::CRBAVIFile* file, int stream, const void* data,
                                           int size, WORD chunkType, int sampleNumber, int64_t time) {
    const bool added = ClipStore::RBAVIAddSample(file, stream, data, size, chunkType, sampleNumber, time);
    if (added && chunkType == ClipStore::kChunkKeyFrame && ClipStore::RBAVIGetBufferDuration(file) != 0) {
        (void)ClipStore::RBAVISetBufferDuration(file, 0);  // the handle took a sample: it takes this
    }
    return added;
}

// The notice after a told write failure of a temporary file, once its
// writes reach the disk again.
inline constexpr const char* kWritesRecoveredText =
    "Temporary files are written to disk again; the recording goes on.\n";

// Appends a sample to an AVI file, a direct temporary AVI as a final one. A
// failure appends the system's reason to the failure pair (when both are
// given); so does, once, a temporary file whose writes reach the disk again
// after a told failure (kWritesRecoveredText). The Win32 code of the
// failure, ERROR_SUCCESS when none, stays in GetLastError.
[[nodiscard]] bool AddAviSample(ClipStore::CAVIFile* file, int32_t stream, const void* data, int32_t size,
                                uint16_t chunkType, int64_t time, bool* error, std::string* errorText);

// Puts what a temporary AVI holds on the disk now, for a file that takes no
// sample for a while; a failure reaches the failure pair as AddAviSample's.
void CheckpointAviFile(ClipStore::CAVIFile* file, bool* error, std::string* errorText);

}  // namespace ZRecordingFile
