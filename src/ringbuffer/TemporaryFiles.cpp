/*
 * Builds the paths and header label text for a recording's temporary files. A base path comes from
 * NewTemporaryBase, and the *TempPath functions turn it into sibling names by adding a suffix and
 * ".tmp". UnusedTemporaryPath then moves a name aside when something already occupies it. These
 * functions look at the disk at most to see whether a name is taken; they create and reserve
 * nothing. The only shared state is two atomics: the test switch and the fallback counter.
 */
#include "ringbuffer/TemporaryFiles.h"

#include <atomic>

#include "platform/file.h"
#include "platform/paths.h"
#include "platform/win32.h"

#ifndef RPC_S_UUID_LOCAL_ONLY
#define RPC_S_UUID_LOCAL_ONLY 1824
#endif

namespace {

constexpr const char* kTempExtension = ".tmp";
constexpr const char* kRingBufferSuffix = "ringbuffer";
constexpr const char* kKeyFrameSuffix = ".kfrb";
constexpr const char* kSplitBufferSuffix = "SplitBuffer";

// folder + name + suffix + ".tmp" of path.
std::string TempPath(const std::string& path, const char* suffix) {
    // The extension is dropped before the suffix goes on: "C:\rec\a.avi" with "ringbuffer" gives
    // "C:\rec\aringbuffer.tmp". A base ending in a UUID has no dot in its name, so it stays whole.
    const PathParts parts = SplitPath(path);
    return parts.drive + parts.dir + parts.name + suffix + kTempExtension;
}

}  // namespace

namespace {
std::atomic<bool> g_failUuids{false};
// Starts from 0 in every process, so an earlier run's numbers come up again; NewTemporaryBase
// therefore also checks the disk.
std::atomic<unsigned> g_fallbackNumber{0};
}  // namespace

void TemporaryFilesTesting::FailUuids(bool fail) {
    g_failUuids = fail;
}

std::string MakeUuidString() {
    UUID uuid{};
    const RPC_STATUS status = g_failUuids ? RPC_S_UUID_NO_ADDRESS : UuidCreate(&uuid);
    // A UUID that is unique only on this computer still counts as success.
    if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY) {
        return std::string();
    }
    RPC_CSTR text = nullptr;
    if (UuidToStringA(&uuid, &text) != RPC_S_OK || text == nullptr) {
        return std::string();
    }
    std::string result(reinterpret_cast<const char*>(text));
    // The RPC runtime allocated the text, so it is released here, after result has taken its own
    // copy.
    RpcStringFreeA(&text);
    return result;
}

PathParts SplitPath(const std::string& path) {
    // Any length: a folder deeper than _splitpath_s takes still holds the
    // recording's files.
    Platform::PathPieces pieces = Platform::SplitPathPieces(path);
    PathParts parts;
    parts.drive = std::move(pieces.drive);
    parts.dir = std::move(pieces.dir);
    parts.name = std::move(pieces.name);
    parts.ext = std::move(pieces.ext);
    return parts;
}

std::string FolderOf(const std::string& path) {
    const PathParts parts = SplitPath(path);
    return parts.drive + parts.dir;
}

std::string UuidBasePath(const std::string& folder, const std::string& uuid) {
    // No separator is added, so folder must end with one, as FolderOf returns it.
    return folder + uuid;
}

std::string NewTemporaryBase(const std::string& folder, bool* error, std::string* errorText) {
    const std::string uuid = MakeUuidString();
    if (!uuid.empty()) {
        return UuidBasePath(folder, uuid);
    }
    std::string base;
    for (;;) {
        base = folder + "zfw-" + std::to_string(++g_fallbackNumber);
        // All three names derived from the base must be free: an existing "zfw-1ringbuffer.tmp"
        // alone moves the search on to "zfw-2".
        if (!Platform::PathTaken(DirectTempPath(base)) && !Platform::PathTaken(RingBufferTempPath(base)) &&
            !Platform::PathTaken(KeyFrameTempPath(base))) {
            break;
        }
    }
    if (error != nullptr && errorText != nullptr) {
        *error = true;
        *errorText += "File Writer: The system gave no UUID for a temporary file name; " + base +
                      " names the files instead.\n";
    }
    return base;
}

std::string DirectTempPath(const std::string& basePath) {
    return TempPath(basePath, "");
}

std::string RingBufferTempPath(const std::string& basePath) {
    return TempPath(basePath, kRingBufferSuffix);
}

std::string KeyFrameTempPath(const std::string& basePath) {
    return TempPath(basePath, kKeyFrameSuffix);
}

std::string SplitBufferTempPath(const std::string& outputPath) {
    return TempPath(outputPath, kSplitBufferSuffix);
}

std::string UnusedTemporaryPath(const std::string& path) {
    if (path.empty() || !Platform::PathTaken(path)) {
        return path;
    }
    // Index at which the UUID goes in: for "a.tmp" it is 1, giving "a.<uuid>.tmp". Without that
    // ending the UUID is appended. The size check keeps size() - 4 from wrapping on short paths.
    const size_t ext = path.size() >= 4 && path.compare(path.size() - 4, 4, kTempExtension) == 0
                           ? path.size() - 4
                           : path.size();
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string uuid = MakeUuidString();
        if (uuid.empty()) {
            break;
        }
        std::string candidate = path.substr(0, ext) + "." + uuid + path.substr(ext);
        if (!Platform::PathTaken(candidate)) {
            return candidate;
        }
    }
    return path;  // creating it then fails or goes beside it, never through it
}

std::string RecordingLabel(const RecordingName& name, int segment, int set, int recordMode,
                           const std::string& kind) {
    std::string label = std::string(kRecordingLabelTitle) + "\noutput=" + name.output;
    if (!name.id.empty()) {
        label += "\nrecording=" + name.id;
    }
    label += "\nsegment=" + std::to_string(segment);
    // A negative set means the file belongs to none; set 0 is a real set and is written.
    if (set >= 0) {
        label += "\nset=" + std::to_string(set);
    }
    label += "\nmode=" + std::to_string(recordMode);
    if (!kind.empty()) {
        label += "\nkind=" + kind;
    }
    // The closing newline lets DirectFileLine or CarriedIntoLine be appended as a further line.
    return label + "\n";
}

std::string DirectFileLine(const std::string& directPath) {
    const PathParts parts = SplitPath(directPath);
    return "direct=" + parts.name + parts.ext + "\n";
}

std::string CarriedIntoLine(const std::string& recordingId, size_t position) {
    return "carried=" + recordingId + ":" + std::to_string(position) + "\n";
}
