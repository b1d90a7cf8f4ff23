// Names of the temporary files that hold a running recording. All of them lie
// beside the output file and end in ".tmp"; the first segment's files are
// named after the output file, later segments and file sets after a UUID.
// Both '\' and '/' separate folders; a path's extension is always dropped.
#pragma once

#include <string>

// A new UUID as 36 lower-case characters with hyphens; empty on failure.
std::string MakeUuidString();

// A path split as _splitpath_s does: drive (at most 2 characters), directory
// with its separators, name and extension, of any length (UTF-8 bytes).
struct PathParts {
    std::string drive;
    std::string dir;
    std::string name;
    std::string ext;
};
PathParts SplitPath(const std::string& path);

// Drive + directory of path, with its trailing separator.
std::string FolderOf(const std::string& path);

// Base path of a later segment or file set: folder + UUID string.
std::string UuidBasePath(const std::string& folder, const std::string& uuid);

// The base path of a new segment, file set or scratch file: folder + a fresh
// UUID string. When the system gives no UUID the failure is an error for the
// host (appended to the failure pair) and the base is folder + "zfw-" + a
// number no temporary file in the folder uses: never an empty or shared name.
std::string NewTemporaryBase(const std::string& folder, bool* error, std::string* errorText);

namespace TemporaryFilesTesting {
// While set, MakeUuidString fails as the system's UuidCreate can.
void FailUuids(bool fail);
}  // namespace TemporaryFilesTesting

// folder + name + ".tmp": a file set's direct temporary AVI.
std::string DirectTempPath(const std::string& basePath);
// folder + name + "ringbuffer.tmp": a file set's ring-buffer file.
std::string RingBufferTempPath(const std::string& basePath);
// folder + name + ".kfrb.tmp": a segment's key-frame file.
std::string KeyFrameTempPath(const std::string& basePath);
// folder + name + "SplitBuffer.tmp": a recording's split buffer.
std::string SplitBufferTempPath(const std::string& outputPath);

// path when nothing is there, else the same name with a fresh UUID before
// its ".tmp": a file, folder or link at a temporary name (another recording's
// file, one a killed host left, one planted) is never used or replaced.
std::string UnusedTemporaryPath(const std::string& path);

// The recording a temporary file belongs to: its output path, and an
// identity of its own, so that the files of two recordings of one output (a
// killed host's and a later one's) never mix.
struct RecordingName {
    std::string output;
    std::string id;
};

// The label a temporary file carries in its header: the first line says what
// it is, the others are key=value: output (the recording's output path),
// recording (its identity), segment and set (from 0, in recording order; no
// set for a key-frame file no set has taken over, nor for a split buffer),
// mode (the record mode) and kind: none for a file set's direct temporary AVI
// and ring-buffer file, kKindPause for a key-frame file, kKindSplit for a
// split buffer. A ring-buffer file's label also names its set's direct
// temporary AVI (direct=, its file name in the same folder), which stays
// empty and unlabelled until its first sample.
constexpr const char* kRecordingLabelTitle = "ZFileWriter recording";
constexpr const char* kKindPause = "pause";
constexpr const char* kKindSplit = "split";
std::string RecordingLabel(const RecordingName& name, int segment, int set, int recordMode,
                           const std::string& kind = std::string());
// The line a split buffer's label gains when it is carried in front of a next
// recording (its identity), at position in that recording's carried files.
std::string CarriedIntoLine(const std::string& recordingId, size_t position);
// The line a ring-buffer file's label names its set's direct file with.
std::string DirectFileLine(const std::string& directPath);
