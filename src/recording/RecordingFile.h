// Shared ring-buffer file handles. A recording's split buffer can outlive the
// recording: after a switch the next recording's carried queue holds it, so
// the handle closes only when its last owner lets go.
#pragma once

#include <deque>
#include <memory>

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

}  // namespace ZRecordingFile
