// IRecordingSink: all that a recording, its segments and their file sets
// reach of the filter while they record. Their temporary files are created,
// closed and removed through it, and their failures become the host's error
// text. The settings they record under come to them as values
// (RecordSettings, with each sample and when a part opens); a save is handed
// the filter's services for its run. Not a COM interface: holders keep a
// plain pointer and never own it.
//
// A failure pair (error, errorText) collects failures as in
// IFileWriterServices: an operation that fails sets *error and appends its
// message, but only when both are given.
#pragma once

#include <cstdint>
#include <string>

#include "model/FileTraceInfo.h"
#include "platform/com.h"

struct MediaInfo;
namespace ClipStore {
class CAVIFile;
class CRBAVIFile;
}  // namespace ClipStore

class IRecordingSink {
public:
    // Collects text for the host: "File Writer: " + text, entries joined by "; ".
    virtual void AddErrorText(bool hasError, const std::string& text) = 0;
    // A direct temporary AVI with the streams of the recording's formats;
    // the Win32 code of a failure stays in GetLastError.
    virtual HRESULT CreateAviFileWith(const MediaInfo& media, const std::string& path,
                                      ClipStore::CAVIFile** file, FileTraceInfo* trace, double* frameRate,
                                      bool* error, std::string* errorText) = 0;
    // A ring-buffer file; keepAll keeps every sample, else the host's
    // ring-buffer period. The handle is the result: null when not made.
    virtual void CreateRingBufferFile(const std::string& path, ClipStore::CRBAVIFile** file, bool keepAll,
                                      bool* error, std::string* errorText) = 0;
    // A failure of the close goes to the failure pair and GetLastError.
    virtual void CloseAviFile(ClipStore::CAVIFile** file, bool flag, bool* error, std::string* errorText) = 0;
    // Closing removes a ring-buffer file made for the recording.
    virtual void CloseRingBufferFile(ClipStore::CRBAVIFile** file) = 0;
    // Deletes a temporary file whose content is no longer needed; a delete
    // that fails is reported and tried again later.
    virtual void RemoveTemporaryFile(const std::string& path) = 0;

protected:
    ~IRecordingSink() = default;
};
