#include "model/RecordingFile.h"

#include "clipstore/AviFile.h"
#include "platform/win32.h"

namespace ZRecordingFile {

bool AddAviSample(ClipStore::CAVIFile* file, int32_t stream, const void* data, int32_t size,
                  uint16_t chunkType, int64_t time, bool* error, std::string* errorText) {
    DWORD code = ERROR_SUCCESS;
    const bool added = ClipStore::AVIAddSample(file, stream, data, size, chunkType, time, &code);
    if (code != ERROR_SUCCESS && error != nullptr && errorText != nullptr) {
        char text[512] = {};
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
        *error = true;
        *errorText += std::string("File Writer: System error while adding sample to the AVI: ") + text + "\n";
    } else if (error != nullptr && errorText != nullptr && ClipStore::AVITakeWritesRecovered(file)) {
        // Told as the failure was, through the host's error texts.
        *error = true;
        *errorText += kWritesRecoveredText;
    }
    SetLastError(code);
    return added;
}

}  // namespace ZRecordingFile
