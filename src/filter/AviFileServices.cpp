// The file operations of IFileWriterServices: each wraps ClipStore calls and
// turns their failures into error text through the failure pair.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "clipstore/ClipStore.h"
#include "filter/ZFileWriterFilter.h"
#include "model/RecordingFile.h"
#include "model/StringConversion.h"
#include "model/Version.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/win32.h"
#include "recording/StreamHeaders.h"

namespace {

// The writer's version, carried in every stream name.
constexpr int kVersion[4] = {ZFW_VERSION_MAJOR, ZFW_VERSION_MINOR, ZFW_VERSION_PATCH, ZFW_VERSION_BUILD};

void Fail(bool* error, std::string* errorText, const std::string& message) {
    if (error != nullptr && errorText != nullptr) {
        *error = true;
        *errorText += message;
    }
}

// Formats that name one stream number twice: that stream's samples are
// refused (and reported) from then on.
constexpr const char* kStreamNotDeclared = "File Writer: AVI stream could not be declared.\n";

void SetStreamName(AVISTREAMINFOA& info, const char* kind) {
    std::snprintf(info.szName, sizeof info.szName, "Kalvex %s@Version:%d.%d.%d.%d", kind, kVersion[0],
                  kVersion[1], kVersion[2], kVersion[3]);
}

}  // namespace

HRESULT ZFileWriterFilter::CreateAviFile(const std::string& path, ClipStore::CAVIFile** file,
                                         FileTraceInfo* trace, double* frameRate, bool* error,
                                         std::string* errorText) {
    return ReadFormats([&](const MediaInfo& media) {
        return CreateAviFileWith(media, path, file, trace, frameRate, error, errorText);
    });
}

HRESULT ZFileWriterFilter::CreateAviFileWith(const MediaInfo& media, const std::string& path,
                                             ClipStore::CAVIFile** file, FileTraceInfo* trace,
                                             double* frameRate, bool* error, std::string* errorText) {
    if (trace == nullptr || frameRate == nullptr || file == nullptr) {
        return E_FAIL;
    }
    *frameRate = 0.0;
    HRESULT result = E_FAIL;
    DWORD code = ERROR_INVALID_HANDLE;  // a handle already open
    if (*file == nullptr) {
        *file = ClipStore::AVIFileCreate(path.c_str(), trace->structureLogName.c_str());
        if (*file == nullptr) {
            code = GetLastError();
            Fail(error, errorText, "File Writer: AVI file could not be created.\n");
        } else {
            if (media.videoStream >= 0) {
                VIDEOINFOHEADER video;
                std::memcpy(&video, media.videoFormat, sizeof video);
                AVISTREAMINFOA info = {};
                info.fccType = streamtypeVIDEO;
                info.fccHandler = video.bmiHeader.biCompression;
                const StreamUnits units = VideoStreamUnits(video.AvgTimePerFrame);
                info.dwScale = units.scale;
                info.dwRate = units.rate;
                info.rcFrame.right = video.bmiHeader.biWidth;
                info.rcFrame.bottom = video.bmiHeader.biHeight;
                SetStreamName(info, "Video");
                if (video.AvgTimePerFrame != 0) {
                    *frameRate = 1e7 / static_cast<double>(video.AvgTimePerFrame);
                }
                // The codec's own data follows the header: without an AVC or
                // HEVC decoder configuration no reader can decode the frames.
                // biSize counts it, not a colour table behind it.
                const size_t extra = std::min<size_t>(media.videoExtra.size(), 1u << 20);
                const size_t table = std::min(ColourTableBytes(video.bmiHeader), extra);
                video.bmiHeader.biSize = static_cast<DWORD>(sizeof(BITMAPINFOHEADER) + extra - table);
                if (!ClipStore::AVIFileCreateStream(*file, media.videoStream, info) ||
                    !ClipStore::AVIStreamSetFormat(
                        *file, media.videoStream, &video.bmiHeader, sizeof(BITMAPINFOHEADER),
                        extra != 0 ? media.videoExtra.data() : nullptr, static_cast<int>(extra))) {
                    Fail(error, errorText, kStreamNotDeclared);
                }
            }
            if (media.audioStream >= 0) {
                WAVEFORMATEX wave = media.waveFormat;
                const BYTE* extra = AudioExtraBytes(media, &wave.cbSize);
                const StreamUnits units = AudioStreamUnits(wave, extra, wave.cbSize);
                AVISTREAMINFOA info = {};
                info.fccType = streamtypeAUDIO;
                info.dwScale = units.scale;
                info.dwRate = units.rate;
                info.dwSampleSize = units.sampleSize;
                SetStreamName(info, "Audio");
                if (*frameRate == 0.0 && units.scale != 0) {
                    *frameRate = units.UnitsPerSecond();
                }
                if (!ClipStore::AVIFileCreateStream(*file, media.audioStream, info) ||
                    !ClipStore::AVIStreamSetFormat(*file, media.audioStream, &wave, sizeof(WAVEFORMATEX),
                                                   extra, wave.cbSize)) {
                    Fail(error, errorText, kStreamNotDeclared);
                }
            }
            result = S_OK;
            code = ERROR_SUCCESS;
        }
    }
    if (trace->recordTrace) {
        trace->record.aviFrameRate = *frameRate;
    }
    // The save tells the host the system's reason.
    SetLastError(code);
    return result;
}

void ZFileWriterFilter::CreateRingBufferFile(const std::string& path, ClipStore::CRBAVIFile** file,
                                             bool keepAll, bool* error, std::string* errorText) {
    if (file == nullptr) {
        return;
    }
    *file = ClipStore::RBAVIFileCreate(path.c_str());
    if (*file == nullptr) {
        Fail(error, errorText, "File Writer: AVI ring buffer file could not be created.\n");
        return;
    }
    // Neither can fail on a handle just made.
    if (recordMode_ >= 1 && !keepAll) {
        // One second of margin beyond the period the host asked for; a period
        // within a second of the largest is unlimited.
        constexpr int64_t kMargin = 1'000'000'000;
        const int64_t duration =
            ringBufferDuration_ < 0 || ringBufferDuration_ > std::numeric_limits<int64_t>::max() - kMargin
                ? std::numeric_limits<int64_t>::max()
                : ringBufferDuration_ + kMargin;
        (void)ClipStore::RBAVISetBufferDuration(*file, duration);
    }
    const auto [video, audio] = ReadFormats([](const MediaInfo& media) {
        return std::pair{media.videoStream >= 0, media.audioStream >= 0};
    });
    (void)ClipStore::RBAVISetStreamInformation(*file, video, audio);
}

ClipStore::CAVIFile* ZFileWriterFilter::OpenAviFile(const std::string& path, bool forUpdate) {
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), forUpdate);
    if (file == nullptr && notifyCallback_ != nullptr) {
        // The caller learns why from GetLastError, whatever the host's handler does.
        const DWORD code = GetLastError();
        BSTR text = AnsiToBstr("File Writer: AVI file could not be opened.");
        {
            SaveWorker::CallbackGap gap(saveWorker_);
            notifyCallback_.load()(1, 0, text, contextA_);
        }
        SysFreeString(text);
        SetLastError(code);
    }
    return file;
}

void ZFileWriterFilter::CloseAviFile(ClipStore::CAVIFile** file, bool flag, bool* error,
                                     std::string* errorText) {
    // Runs in cleanup and destructors: nothing here may throw.
    std::string message;
    DWORD code = ERROR_SUCCESS;
    if (!ClipStore::AVIFileClose(file, flag, message, &code)) {
        try {
            Fail(error, errorText, "File Writer: " + message + "\n");
        } catch (const std::bad_alloc&) {
            if (error != nullptr) {
                *error = true;
            }
            NoteCleanupOutOfMemory();
        }
    }
    // The save learns whether every sample reached the disk.
    SetLastError(code);
}

void ZFileWriterFilter::CloseRingBufferFile(ClipStore::CRBAVIFile** file) {
    // Closing removes a file made for the recording (one read back is its
    // owner's); a file another program holds open stays and is reported.
    // Runs in destructors: the handle closes whatever memory is left.
    const bool removed = file != nullptr && ClipStore::RBAVIFileRemovedOnClose(*file);
    std::string path;
    try {
        path = removed ? ClipStore::RBAVIFileGetPath(*file) : std::string();
    } catch (const std::bad_alloc&) {
        NoteCleanupOutOfMemory();  // the close still removes it; a failed removal goes untold
    }
    ClipStore::RBAVIFileClose(file);
    try {
        if (!path.empty() && Platform::PathTaken(path)) {
            RemoveTemporaryFile(path);
        }
    } catch (const std::bad_alloc&) {
        NoteCleanupOutOfMemory();  // where the path could not be looked at
    }
}

namespace {

constexpr int kRemoveAttempts = 5;
constexpr DWORD kRemovePauseMs = 20;

// Deletes path, a few times over a moment when something holds it (a virus
// scanner or an indexer lets go soon); ERROR_SUCCESS also when it is gone.
DWORD RemoveWithRetries(const std::string& path) {
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
        if (Platform::RemoveFile(path)) {
            return ERROR_SUCCESS;
        }
        error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return ERROR_SUCCESS;
        }
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) {
            break;
        }
        Sleep(kRemovePauseMs);
    }
    return error == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : error;
}

}  // namespace

void ZFileWriterFilter::RemoveTemporaryFile(const std::string& path) {
    if (path.empty()) {
        return;
    }
    const DWORD error = RemoveWithRetries(path);
    if (error == ERROR_SUCCESS) {
        return;
    }
    // Runs in destructors: a path that cannot be kept or told is noted instead.
    try {
        {
            CAutoLock lock(&leftoverLock_);
            if (std::find(leftoverFiles_.begin(), leftoverFiles_.end(), path) == leftoverFiles_.end()) {
                leftoverFiles_.push_back(path);
            }
        }
        AddErrorText(true, "The temporary file \"" + path +
                               "\" could not be deleted: " + Platform::SystemErrorText(error) +
                               " It holds a copy of recorded samples; the next save "
                               "deletes it again.\n");
    } catch (const std::bad_alloc&) {
        NoteCleanupOutOfMemory();
    }
}

void ZFileWriterFilter::RetryLeftoverFiles() {
    std::vector<std::string> files;
    {
        CAutoLock lock(&leftoverLock_);
        files.swap(leftoverFiles_);
    }
    for (const std::string& path : files) {
        if (RemoveWithRetries(path) != ERROR_SUCCESS) {
            CAutoLock lock(&leftoverLock_);
            leftoverFiles_.push_back(path);
        }
    }
}

bool ZFileWriterFilter::AddAviSample(ClipStore::CAVIFile* file, int32_t stream, const void* data,
                                     int32_t size, uint16_t chunkType, int64_t time, bool* error,
                                     std::string* errorText) {
    return ZRecordingFile::AddAviSample(file, stream, data, size, chunkType, time, error, errorText);
}
