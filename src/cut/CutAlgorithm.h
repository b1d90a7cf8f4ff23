// The cut: selecting the samples of a source AVI between two measurement
// times (PrepareCut, which reads 8-byte chunk headers only) and copying them
// into a new AVI (ExecuteCut).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cut/CutState.h"
#include "model/FileTraceInfo.h"
#include "platform/com.h"

struct MediaInfo;
class IFileWriterServices;
namespace ClipStore {
class CAVIFile;
}

// What the cut reaches of the filter.
struct CutContext {
    IFileWriterServices* services = nullptr;  // file operations, MediaInfo, progress
    FileTraceInfo* trace = nullptr;           // the filter's trace settings and snapshot
    CutState* state = nullptr;
    // The host's NotifyCallback (kind 1, code 0) when one is set.
    std::function<void(const std::string&)> notify;
    // The filter's DeliverErrorText.
    std::function<void(bool, const std::string&)> deliverErrorText;
};

// Messages of the cut.
inline constexpr const char* kCutNotKalvexMessage =
    "File Writer: Can't cut this AVI. It was not created with Kalvex or has a wrong file type.";
inline constexpr const char* kCutNoFrameRateMessage =
    "File Writer: Can't cut this AVI. Can't find framerate in the AVI.";
inline constexpr const char* kCutNoAudioChunkMessage =
    "File Writer: Can't cut the audio of this AVI. Can't find the audio chunk duration in the AVI.";
inline constexpr const char* kCutIntoSourceMessage =
    "File Writer: The cut destination is the cut source; nothing was written.\n";

// Loads the stream numbers and formats of file into mediaInfo. E_FAIL for a
// null file (nothing changed), else S_OK.
HRESULT LoadMediaInfoFromAvi(ClipStore::CAVIFile* file, MediaInfo* mediaInfo);

// The key-frame search: bisection over the sample numbers 0..count of stream,
// walking back from each probe to the previous chunk of type wanted, reading
// headers only. Ends on the last key sample probed (0 counts as 1).
int32_t FindCutStartSample(ClipStore::CAVIFile* file, int32_t stream, uint16_t wanted, int32_t count,
                           int64_t target);

[[nodiscard]] HRESULT PrepareCut(CutContext& cut, int64_t start, int64_t stop, int32_t reservedFlag);
[[nodiscard]] HRESULT ExecuteCut(CutContext& cut);
