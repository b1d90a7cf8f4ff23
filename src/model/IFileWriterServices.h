// IFileWriterServices: how a save and the cut reach the filter: its settings,
// its error text, the host's callbacks and every AVI and ring-buffer file
// operation. The save worker hands it to each recording's save for that run;
// while recording, a recording reaches only its IRecordingSink. Not a COM
// interface: holders keep a plain pointer and never own it.
//
// A failure pair (error, errorText) collects failures: an operation that
// fails sets *error and appends its message, but only when both are given.
// CreateAviFile, CloseAviFile and AddAviSample also leave the Win32 code of
// their failure (ERROR_SUCCESS when none) in GetLastError: a save tells the
// host why its final file could not be written.
#pragma once

// The file operations' and the error text's declarations are shared with the sink.
#include "model/RecordingSink.h"

class IFileWriterServices {
public:
    // Collects text for the host: "File Writer: " + text, entries joined by "; ".
    virtual void AddErrorText(bool hasError, const std::string& text) = 0;  // 0
    virtual MediaInfo* GetMediaInfo() = 0;                                  // 1
    virtual int32_t GetRecordMode() = 0;                                    // 2
    // Period kept before a trigger, ns: the trigger's pre-trigger time, else
    // the ring-buffer duration, else INT64_MAX.
    virtual int64_t GetPreTriggerTime() = 0;  // 3
    virtual bool UsesSplitBuffer() = 0;       // 4
    virtual bool HasSizeLimit() = 0;          // 5
    // Record mode 2 with no ring buffer: file sets create no ring-buffer files.
    virtual bool IsDirectRecording() = 0;  // 6
    // A sample time the save writes, to the host at once. The times of a
    // sample being recorded come back with the stored sample instead; batched
    // no longer changes anything.
    virtual void ReportSampleTime(int64_t hint, int64_t time, uint16_t chunkType, int32_t audioNumber,
                                  int32_t videoNumber, bool batched) = 0;  // 7
    virtual HRESULT ReportProgress(uint32_t done, uint32_t total) = 0;     // 8
    virtual bool IsSaveAborted() = 0;                                      // 9
    virtual HRESULT CreateAviFile(const std::string& path, ClipStore::CAVIFile** file, FileTraceInfo* trace,
                                  double* frameRate, bool* error, std::string* errorText) = 0;  // 10
    // The handle is the result: null when the file could not be made.
    virtual void CreateRingBufferFile(const std::string& path, ClipStore::CRBAVIFile** file, bool keepAll,
                                      bool* error, std::string* errorText) = 0;  // 11
    // Notifies the host itself when the file cannot be opened; the open's
    // Win32 code stays in GetLastError.
    virtual ClipStore::CAVIFile* OpenAviFile(const std::string& path, bool forUpdate) = 0;  // 12
    // A failure of the close goes to the failure pair and GetLastError.
    virtual void CloseAviFile(ClipStore::CAVIFile** file, bool flag, bool* error,
                              std::string* errorText) = 0;               // 13
    virtual void CloseRingBufferFile(ClipStore::CRBAVIFile** file) = 0;  // 14
    [[nodiscard]] virtual bool AddAviSample(ClipStore::CAVIFile* file, int32_t stream, const void* data,
                                            int32_t size, uint16_t chunkType, int64_t time, bool* error,
                                            std::string* errorText) = 0;  // 15
    virtual bool ReportsSampleTimesLive() = 0;                            // 16
    // As CreateAviFile, with the streams of the given formats: a recording
    // keeps the formats it was recorded with, a cut those of its source.
    virtual HRESULT CreateAviFileWith(const MediaInfo& media, const std::string& path,
                                      ClipStore::CAVIFile** file, FileTraceInfo* trace, double* frameRate,
                                      bool* error, std::string* errorText) = 0;  // 17
    // Deletes a temporary file whose content is no longer needed. A delete
    // that fails (another program holds the file open) is tried again at
    // once, then reported with the path and the reason and kept: every later
    // save and the filter's end try it again.
    virtual void RemoveTemporaryFile(const std::string& path) = 0;  // 18

protected:
    ~IFileWriterServices() = default;
};
