/*
 * Passes samples and checkpoints to an AVI file and turns the Win32 code each call leaves into
 * text in the caller's failure pair, through one shared helper.
 */
#include "model/RecordingFile.h"

#include "clipstore/AviFile.h"
#include "platform/win32.h"

namespace ZRecordingFile {

namespace {

// Text is appended, so earlier messages stay. The recovery notice is asked for only after a call
// without an error code and with both pointers given; otherwise it is not taken here.
void NoteWriteResult(ClipStore::CAVIFile* file, DWORD code, bool* error, std::string* errorText) {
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
}

}  // namespace

bool AddAviSample(ClipStore::CAVIFile* file, int32_t stream, const void* data, int32_t size,
                  uint16_t chunkType, int64_t time, bool* error, std::string* errorText) {
    DWORD code = ERROR_SUCCESS;
    const bool added = ClipStore::AVIAddSample(file, stream, data, size, chunkType, time, &code);
    NoteWriteResult(file, code, error, errorText);
    // Set last, because formatting the message above can itself change the thread's last error,
    // which callers read for this write's code.
    SetLastError(code);
    return added;
}

void CheckpointAviFile(ClipStore::CAVIFile* file, bool* error, std::string* errorText) {
    // A null file leaves the failure pair untouched.
    if (file == nullptr) {
        return;
    }
    DWORD code = ERROR_SUCCESS;
    (void)ClipStore::AVIFileCheckpoint(file, &code);  // the code says what failed
    NoteWriteResult(file, code, error, errorText);
}

}  // namespace ZRecordingFile
