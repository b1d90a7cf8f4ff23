// The AVI functions of ClipStore: argument checks and the handle's two sides.
// No exception leaves the library: running out of memory on a huge or
// corrupt file turns into a null handle or false.
#include <algorithm>
#include <cstring>
#include <new>

#include "clipstore/AviFileImpl.h"
#include "platform/win32.h"

namespace ClipStore {

using Detail::AviReader;
using Detail::AviWriter;

namespace {

// Offsets into the strh payload, handed to PatchHeaderField: fccType, fccHandler and dwFlags take
// 12 bytes, wPriority and wLanguage 4, dwInitialFrames 4, which puts dwScale at 20. A wrong offset
// would overwrite a neighbouring field in the file.
constexpr uint32_t kScaleField = 20;  // offsets of dwScale and dwStart in strh
constexpr uint32_t kStartField = 28;
constexpr uint32_t kRateField = 24;
constexpr FOURCC kVids = 0x73646976;  // 'vids'

// Rounds up: 0 bytes give 0, 1 and 1024 give 1, 1025 gives 2.
int64_t KiB(uint64_t bytes) {
    return static_cast<int64_t>((bytes + 1023) / 1024);
}

// A handle holds either a writer (AVIFileCreate) or a reader (AVIFileOpen), so this is null for a
// handle being written as well as for a null one. The read functions rely on that to refuse both.
AviReader* Reader(CAVIFile* file) {
    return file != nullptr ? file->reader.get() : nullptr;
}

// The pointer leads into the reader's own vector, so it must not be kept beyond the handle's
// close.
const AviReader::Stream* ReadStream(CAVIFile* file, int stream) {
    AviReader* r = Reader(file);
    if (r == nullptr || stream < 0 || static_cast<size_t>(stream) >= r->streams.size()) {
        return nullptr;
    }
    return &r->streams[static_cast<size_t>(stream)];
}

}  // namespace

CAVIFile* AVIFileCreate(const char* path, const char* structureLogName) {
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    try {
        // A name already taken (an earlier output, a link) is replaced at close
        // by the file written beside it, never opened.
        Platform::File f;
        std::string written;
        const DWORD err = Platform::CreateNewBeside(path, &f, &written);
        if (err != ERROR_SUCCESS) {
            SetLastError(err);
            return nullptr;
        }
        // The nothrow form keeps this failure in the branch below, which still knows the new file.
        // A throw would land in the outer handler, where f and written are out of scope and the
        // file would stay on disk.
        auto* file = new (std::nothrow) CAVIFile;
        if (file == nullptr) {
            // Closed before removal, because Windows can refuse to delete a file that is still
            // open.
            f.Close();
            Platform::RemoveFile(written);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        // A separate try, since file is a raw pointer and written names a file already on disk:
        // the outer handler could release neither.
        try {
            file->writer = std::make_unique<AviWriter>(std::move(f), path,
                                                       structureLogName ? structureLogName : "", written);
        } catch (const std::bad_alloc&) {
            delete file;
            Platform::RemoveFile(written);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        return file;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

CAVIFile* AVIFileOpen(const char* path, bool forUpdate) {
    if (path == nullptr || *path == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        auto reader = std::make_unique<AviReader>();
        const DWORD err = reader->Open(path, forUpdate);
        if (err != ERROR_SUCCESS) {
            SetLastError(err);
            return nullptr;
        }
        // If this allocation throws, the local unique_ptr still owns the reader and closes down
        // with it. The move that follows cannot throw, so the raw pointer cannot leak.
        auto* file = new CAVIFile;
        file->reader = std::move(reader);
        return file;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    } catch (const std::exception&) {
        // Must stay behind the bad_alloc handler, which derives from std::exception and would
        // otherwise be caught here. What remains, such as a length_error from a container asked
        // for an impossible size, counts as a corrupt file.
        SetLastError(ERROR_FILE_CORRUPT);
        return nullptr;
    }
}

bool AVIFileClose(CAVIFile** file, bool /*flag: both callers' files are completed alike*/,
                  std::string& message, DWORD* win32Error) {
    DWORD code = ERROR_SUCCESS;
    if (win32Error != nullptr) {
        *win32Error = ERROR_SUCCESS;
    }
    if (file == nullptr || *file == nullptr) {
        message = "No AVI file to close.";
        if (win32Error != nullptr) {
            *win32Error = ERROR_INVALID_HANDLE;
        }
        return false;
    }
    // The caller's handle is cleared before anything can fail, so a second close takes the null
    // branch above instead of deleting twice.
    CAVIFile* f = *file;
    *file = nullptr;
    bool ok = true;
    try {
        if (f->writer) {
            ok = f->writer->Close(message, &code);
        } else if (f->reader) {
            // Nothing needs completing on a reading handle, since updates are written in place as
            // they are made. message is left as it was when this succeeds.
            code = f->reader->file.Close();
            if (code != ERROR_SUCCESS) {
                message = "The AVI file could not be closed: " + Detail::ErrorText(code);
                ok = false;
            }
        }
    } catch (const std::exception&) {
        code = ERROR_NOT_ENOUGH_MEMORY;
        ok = false;
        // Assigning the text may itself allocate and throw, and nothing may escape from here.
        try {
            message = "The AVI file could not be completed: out of memory.";
        } catch (const std::bad_alloc&) {
            // Closes run in destructors: the code alone tells it.
        }
    }
    // Set apart from ok: the writer can return false with a code of ERROR_SUCCESS when only the
    // structure log failed.
    if (win32Error != nullptr) {
        *win32Error = code;
    }
    delete f;
    return ok;
}

bool AVIFileCreateStream(CAVIFile* file, int stream, const AVISTREAMINFOA& info) {
    return file != nullptr && file->writer && file->writer->CreateStream(stream, info);
}

bool AVIStreamSetFormat(CAVIFile* file, int stream, const void* format, int size, const void* extra,
                        int extraSize) {
    try {
        return file != nullptr && file->writer &&
               file->writer->SetFormat(stream, format, size, extra, extraSize);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool AVIAddSample(CAVIFile* file, int stream, const void* data, int size, WORD chunkType, int64_t time,
                  DWORD* win32Error) {
    if (win32Error != nullptr) {
        *win32Error = ERROR_SUCCESS;
    }
    if (file == nullptr || !file->writer) {
        if (win32Error != nullptr) {
            *win32Error = ERROR_INVALID_HANDLE;
        }
        return false;
    }
    try {
        return file->writer->AddSample(stream, data, size, chunkType, time, win32Error);
    } catch (const std::bad_alloc&) {
        if (win32Error != nullptr) {
            *win32Error = ERROR_NOT_ENOUGH_MEMORY;
        }
        return false;
    }
}

namespace {

// A payload at a known place of a file.
class FileRangeSource final : public Detail::PayloadSource {
public:
    // Keeps a reference, so the file must outlive this object. AVICopySample meets that by
    // building it on the stack for one call.
    FileRangeSource(Platform::File& file, uint64_t offset) : file_(file), offset_(offset) {}
    // at counts from the payload's start: with offset_ 5000, at 100 and count 400, file bytes 5100
    // to 5499 are read. A read that succeeds but delivers fewer bytes, say 300, becomes
    // ERROR_READ_FAULT, so a partial payload is never reported as success.
    DWORD ReadInto(uint64_t at, size_t count, uint8_t* out) override {
        size_t got = 0;
        const DWORD err = file_.ReadAt(offset_ + at, out, count, &got);
        const DWORD code = err != ERROR_SUCCESS ? err
                           : got == count       ? ERROR_SUCCESS
                                                : static_cast<DWORD>(ERROR_READ_FAULT);
        if (code != ERROR_SUCCESS) {
            // Kept for AVICopySample, which reports this code when the writer says that reading
            // the source failed. A later successful read does not clear it.
            readError = code;
        }
        return code;
    }
    // A failure here is returned but not recorded in readError. If the writer then reports a
    // failed read, AVICopySample falls back to ERROR_READ_FAULT.
    DWORD CopyInto(uint64_t at, uint64_t count, Platform::File& target, uint64_t offset, uint8_t* buffer,
                   size_t bufferSize) override {
        return target.CopyRangeFrom(file_, offset_ + at, offset, count, buffer, bufferSize);
    }

    DWORD readError = ERROR_SUCCESS;

private:
    Platform::File& file_;
    uint64_t offset_;
};

}  // namespace

bool AVICopySample(CAVIFile* file, int stream, WORD chunkType, CAVIFile* source, int sourceStream,
                   int sampleNumber, int* size, int64_t* time, DWORD* win32Error) {
    DWORD dummy = 0;
    // Binding to a local when the caller passes null lets the code below set err without testing
    // the pointer each time.
    DWORD& err = win32Error != nullptr ? *win32Error : dummy;
    err = ERROR_SUCCESS;
    if (file == nullptr || !file->writer) {
        err = ERROR_INVALID_HANDLE;
        return false;
    }
    AviReader* r = Reader(source);
    // ReadStream goes through Reader too, so a non-null s implies a non-null r. That is why r is
    // used below without a test of its own.
    const AviReader::Stream* s = ReadStream(source, sourceStream);
    // err is still ERROR_SUCCESS here, which tells the caller that the sample does not exist
    // rather than that a read failed.
    if (s == nullptr || sampleNumber < 1 || static_cast<size_t>(sampleNumber) > s->entries.size()) {
        return false;
    }
    const AviReader::Entry& e = s->entries[static_cast<size_t>(sampleNumber - 1)];
    // e.offset is where the payload starts, so the 8-byte chunk header must fit before it. The
    // order of the tests matters: once offset <= fileSize is known, the subtraction cannot wrap,
    // whereas offset + size could. With fileSize 10000 and offset 9000, a size of 1000 passes and
    // 1001 is refused. The INT32_MAX limit is there because sizes travel on as int.
    if (e.offset < 8 || e.offset > r->fileSize || e.size > r->fileSize - e.offset ||
        e.size > static_cast<uint32_t>(INT32_MAX)) {
        return false;  // a chunk outside the file cannot be read
    }
    // size and time are filled in before the copy, so the caller has them even when adding the
    // sample fails.
    if (size != nullptr) {
        *size = static_cast<int>(e.size);
    }
    if (time != nullptr) {
        *time = e.time;
    }
    try {
        FileRangeSource payload(r->file, e.offset);
        // Separates a failed read of the source from a failed write to the target, as both end in
        // added being false.
        bool readFailed = false;
        const bool added = file->writer->AddSampleFrom(stream, payload, static_cast<int>(e.size), chunkType,
                                                       e.time, &err, &readFailed);
        if (readFailed) {
            err =
                payload.readError != ERROR_SUCCESS ? payload.readError : static_cast<DWORD>(ERROR_READ_FAULT);
        }
        return added;
    } catch (const std::bad_alloc&) {
        err = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
}

// A handle being written passes the value to its writer. A reading handle patches the stream
// header in the file first, then the main header's frame time.
bool AVISetScaleValue(CAVIFile* file, int stream, DWORD scale) {
    if (file == nullptr) {
        return false;
    }
    if (file->writer) {
        return file->writer->SetScale(stream, scale);
    }
    AviReader* r = file->reader.get();
    if (r == nullptr || !r->PatchHeaderField(stream, kScaleField, scale)) {
        return false;
    }
    // The index is not checked again: the successful PatchHeaderField above stands for a valid
    // stream number.
    const AVIStreamHeader& h = r->streams[static_cast<size_t>(stream)].header;
    // The dwRate test guards the division below.
    if (h.fccType == kVids && h.dwRate != 0 && r->hasMainHeader) {
        // The main header's frame time follows the first video stream.
        const uint64_t us = static_cast<uint64_t>(scale) * 1000000u / h.dwRate;
        uint8_t v[4];
        // The product is formed in 64 bits because scale * 1000000 passes 32 bits from a scale of
        // 4295. Scale 1001 with rate 30000 gives 33366, the fraction dropped. Scale 10000 with
        // rate 1 gives 10000000000, which is capped at UINT32_MAX instead of wrapping.
        const auto value = static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX));
        std::memcpy(v, &value, 4);
        // dwMicroSecPerFrame is the first field of avih, so it is written at the header's own
        // offset. The copy in memory changes only after the write succeeds, which keeps
        // AVIGetMainHeader in step with the file.
        if (r->file.WriteAt(r->mainHeaderOffset, v, 4) != ERROR_SUCCESS) {
            return false;
        }
        r->mainHeader.dwMicroSecPerFrame = value;
    }
    return true;
}

bool AVIFileWriteStructureLog(const char* path, const char* structureLogName, std::string& message) {
    if (path == nullptr || structureLogName == nullptr) {
        return false;
    }
    return Detail::WriteStructureLog(path, std::string(structureLogName) + kStructureLogSuffix, message);
}

// On a reading handle the order of the two patches matters. Going from rate 25 to 30000/1001,
// setting the scale first would compute the frame time as 1001 * 1000000 / 25 = 40040000 instead
// of 33366. A rate of 0 is refused up front, as it would leave no usable frame time.
bool AVISetStreamRate(CAVIFile* file, int stream, DWORD scale, DWORD rate) {
    if (file == nullptr || rate == 0) {
        return false;
    }
    if (file->writer) {
        return file->writer->SetRate(stream, rate) && file->writer->SetScale(stream, scale);
    }
    // The scale follows the rate: it also sets the main header's frame time.
    return file->reader && file->reader->PatchHeaderField(stream, kRateField, rate) &&
           AVISetScaleValue(file, stream, scale);
}

// Unlike the scale, the start has no counterpart to update in the main header, so one patch is
// enough.
bool AVISetStreamStart(CAVIFile* file, int stream, DWORD start) {
    if (file == nullptr) {
        return false;
    }
    if (file->writer) {
        return file->writer->SetStart(stream, start);
    }
    return file->reader && file->reader->PatchHeaderField(stream, kStartField, start);
}

bool AVIFileSetLabel(CAVIFile* file, const std::string& label) {
    try {
        return file != nullptr && file->writer && file->writer->SetLabel(label);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool AVIFileCheckpoint(CAVIFile* file, DWORD* win32Error) {
    DWORD err = ERROR_SUCCESS;
    // For a null or reading handle CheckpointNow is not reached and err stays ERROR_SUCCESS, so
    // callers must look at the result and not at the code alone.
    const bool ok = file != nullptr && file->writer && file->writer->CheckpointNow(err);
    if (win32Error != nullptr) {
        *win32Error = err;
    }
    return ok;
}

bool AVITakeWritesRecovered(CAVIFile* file) {
    return file != nullptr && file->writer && file->writer->TakeWritesRecovered();
}

bool AVITakesSamples(CAVIFile* file) {
    return file != nullptr && file->writer && file->writer->TakesSamples();
}

bool AVIGetLabel(CAVIFile* file, std::string* label) {
    AviReader* r = Reader(file);
    if (r == nullptr || label == nullptr) {
        return false;
    }
    // Copying the label may allocate, hence the handler.
    try {
        *label = r->label;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

int64_t AVIGetRecordSizeOfFileHeader(CAVIFile* file) {
    if (file == nullptr) {
        return 0;
    }
    if (file->writer) {
        return KiB(file->writer->HeaderBytes());
    }
    // A handle without a writer is taken to have a reader, as AVIFileOpen makes it. The same holds
    // in AVIGetRecordSizeOfSamples.
    return KiB(file->reader->moviDataStart);
}

int64_t AVIGetRecordSizeOfSamples(CAVIFile* file) {
    if (file == nullptr) {
        return 0;
    }
    if (file->writer) {
        return KiB(file->writer->SampleBytes());
    }
    // The min keeps the unsigned subtraction from wrapping: a file of 5000 bytes whose data start
    // is 6000 gives 0. For a reading handle the figure covers everything from the data start to
    // the end of the file, indexes included.
    return KiB(file->reader->fileSize - std::min(file->reader->fileSize, file->reader->moviDataStart));
}

// A count above INT32_MAX is reported as INT32_MAX, since a plain cast could turn negative.
bool AVIGetSampleCount(CAVIFile* file, int stream, int* count) {
    const AviReader::Stream* s = ReadStream(file, stream);
    if (s == nullptr || count == nullptr) {
        return false;
    }
    *count = static_cast<int>(std::min<size_t>(s->entries.size(), INT32_MAX));
    return true;
}

bool AVIGetSample(CAVIFile* file, int stream, int sampleNumber, void* buffer, int* size, LONG* flags,
                  int64_t* time) {
    // Clears a code left by an earlier call, so that a non-zero one afterwards belongs to this
    // read.
    SetLastError(ERROR_SUCCESS);
    AviReader* r = Reader(file);
    return r != nullptr && r->ReadSample(stream, sampleNumber, buffer, size, flags, time);
}

bool AVIGetMeasureValue(CAVIFile* file, int stream, int sampleNumber, int64_t* time) {
    const AviReader::Stream* s = ReadStream(file, stream);
    if (s == nullptr || time == nullptr || sampleNumber < 1 ||
        static_cast<size_t>(sampleNumber) > s->entries.size()) {
        return false;
    }
    *time = s->entries[static_cast<size_t>(sampleNumber - 1)].time;
    return true;
}

bool AVIGetMainHeader(CAVIFile* file, MainAVIHeader* header) {
    AviReader* r = Reader(file);
    if (r == nullptr || header == nullptr || !r->hasMainHeader) {
        return false;
    }
    *header = r->mainHeader;
    return true;
}

bool AVIGetStrlStreamHeader(CAVIFile* file, int stream, AVIStreamHeader* header) {
    const AviReader::Stream* s = ReadStream(file, stream);
    if (s == nullptr || header == nullptr || !s->hasHeader) {
        return false;
    }
    *header = s->header;
    return true;
}

const BYTE* AVIGetStrlFormat(CAVIFile* file, int stream, int* size) {
    const AviReader::Stream* s = ReadStream(file, stream);
    // Zeroed before the checks, so a null result comes with size 0.
    if (size != nullptr) {
        *size = 0;
    }
    if (s == nullptr || !s->hasFormat) {
        return nullptr;
    }
    // formatSize can be less than the block holds: for audio the extra bytes lie behind it and are
    // not counted.
    if (size != nullptr) {
        *size = s->formatSize;
    }
    return s->block.data();
}

// Numbers are read from left to right until something does not fit; the rest stay 0.
// "cam@Version:2.10" gives 2, 10, 0, 0. The result tells only whether the tag was found, so a tag
// with no number behind it still gives true.
bool AVIGetVersionNumber(CAVIFile* file, int stream, int* a, int* b, int* c, int* d) {
    int v[4] = {0, 0, 0, 0};
    const AviReader::Stream* s = ReadStream(file, stream);
    bool found = false;
    if (s != nullptr) {
        static constexpr char kTag[] = "@Version:";
        const size_t at = s->name.find(kTag);
        if (at != std::string::npos) {
            found = true;
            // sizeof counts the terminating zero of kTag, so 1 is taken off to land on the first
            // character after the colon.
            size_t p = at + sizeof kTag - 1;
            for (int i = 0; i < 4; ++i) {
                // A number must start with a digit: "1..3" stops at the second dot and gives 1, 0,
                // 0, 0.
                if (p >= s->name.size() || s->name[p] < '0' || s->name[p] > '9') {
                    break;
                }
                int64_t n = 0;
                while (p < s->name.size() && s->name[p] >= '0' && s->name[p] <= '9') {
                    // Capped at each digit, so a digit run of any length ends at INT32_MAX and the
                    // 64-bit product never overflows.
                    n = std::min<int64_t>(n * 10 + (s->name[p] - '0'), INT32_MAX);
                    ++p;
                }
                v[i] = static_cast<int>(n);
                // Only a dot leads on to the next number: "1.2b.3" gives 1, 2, 0, 0.
                if (p >= s->name.size() || s->name[p] != '.') {
                    break;
                }
                ++p;
            }
        }
    }
    // The outputs are written even when the stream or the tag is missing, so callers get zeros
    // rather than old values.
    int* out[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i) {
        if (out[i] != nullptr) {
            *out[i] = v[i];
        }
    }
    return found;
}

}  // namespace ClipStore
