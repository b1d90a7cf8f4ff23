// The structure log: every RIFF, list and chunk of an AVI file with its
// offset, id and size, and the entries of idx1, indx, ix## and the times.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "clipstore/AviFileImpl.h"
#include "clipstore/Riff.h"

namespace ClipStore::Detail {

using namespace Riff;

// The C99 formats on both builds: gnu_printf for gcc (MinGW's "printf" means
// msvcrt's); clang knows only printf, which are C99 formats there.
#if defined(__clang__)
#define ZFW_PRINTF_FORMAT printf
#else
#define ZFW_PRINTF_FORMAT gnu_printf
#endif

namespace {

// Lines collect in text_ and Drain appends them to out_ at written_, while the input is read by
// absolute offset and never past inSize_. Both files are held by reference and must outlive the
// writer. There is no flush on destruction: call Drain after the last Line, and only then ask
// Error.
class LogWriter {
public:
    LogWriter(Platform::File& in, uint64_t inSize, Platform::File& out)
        : in_(in), inSize_(inSize), out_(out) {}

    // The attribute counts the implicit this, so fmt is argument 3. Text beyond 255 characters is
    // cut; the indentation is added outside that limit.
    void Line(int depth, const char* fmt, ...) __attribute__((format(ZFW_PRINTF_FORMAT, 3, 4))) {
        char text[256];
        va_list args;
        va_start(args, fmt);
        vsnprintf(text, sizeof text, fmt, args);
        va_end(args);
        text_.append(static_cast<size_t>(depth) * 2, ' ');
        text_ += text;
        text_ += '\n';
        if (text_.size() >= (1u << 20)) {
            Drain();
        }
    }
    // The first write error sticks. Later text is still cleared, so a walk that goes on after a
    // failure does not pile up memory.
    void Drain() {
        if (!text_.empty() && error_ == ERROR_SUCCESS) {
            error_ = out_.WriteAt(written_, text_.data(), text_.size());
            written_ += text_.size();
        }
        text_.clear();
    }
    DWORD Error() const { return error_; }

    bool Read(uint64_t offset, void* data, size_t size) {
        // Testing offset first keeps the subtraction from wrapping, which offset + size could do
        // with a damaged offset.
        if (offset > inSize_ || size > inSize_ - offset) {
            return false;
        }
        size_t got = 0;
        return in_.ReadAt(offset, data, size, &got) == ERROR_SUCCESS && got == size;
    }

    // Chunks of [begin, end) at the given depth; lists and RIFFs are entered.
    void Walk(uint64_t begin, uint64_t end, int depth) {
        // A remainder of fewer than 8 bytes cannot hold a chunk header and gets no line. Each
        // round moves c on by at least 8, so a chunk of size 0 cannot stall the loop.
        for (uint64_t c = begin; c + 8 <= end;) {
            uint8_t h[12] = {};
            if (!Read(c, h, 8)) {
                Line(depth, "%012" PRIu64 "  (unreadable)", c);
                return;
            }
            const FOURCC id = Get32(h);
            const uint32_t size = Get32(h + 4);
            const uint64_t chunkEnd = c + 8 + size;
            const bool cut = chunkEnd > end;
            if ((id == Fcc('L', 'I', 'S', 'T') || id == Fcc('R', 'I', 'F', 'F')) && size >= 4 &&
                Read(c + 8, h + 8, 4)) {
                Line(depth, "%012" PRIu64 "  %s '%s' size %u%s", c, FccText(id).c_str(),
                     FccText(Get32(h + 8)).c_str(), size, cut ? "  (beyond its parent's end)" : "");
                // Bounds the recursion however deeply a file nests its lists: one at depth 8 still
                // gets its line, but is not entered.
                if (depth < 8) {
                    Walk(c + 12, std::min(chunkEnd, end), depth + 1);
                }
            } else {
                Line(depth, "%012" PRIu64 "  %s size %u%s", c, FccText(id).c_str(), size,
                     cut ? "  (beyond its parent's end)" : "");
                // The loop condition guarantees c + 8 <= end, so the difference cannot wrap; a cut
                // chunk is decoded as far as its parent reaches.
                Entries(id, c + 8, static_cast<uint32_t>(std::min<uint64_t>(size, end - (c + 8))), depth + 1);
            }
            // Chunks start on even offsets: one at 100 with size 5 ends at 113, and the next is
            // looked for at 114. After a cut chunk c lies past end and the loop stops.
            c = chunkEnd + (size & 1);
        }
    }

private:
    // A failed read gives an empty vector, never a partly filled one, so callers need only check
    // the size.
    std::vector<uint8_t> Load(uint64_t offset, uint32_t size) {
        std::vector<uint8_t> b(size);
        if (!Read(offset, b.data(), size)) {
            b.clear();
        }
        return b;
    }

    void Entries(FOURCC id, uint64_t data, uint32_t size, int depth) {
        if (id == Fcc('i', 'd', 'x', '1')) {
            const std::vector<uint8_t> b = Load(data, size);
            for (size_t k = 0; k + 16 <= b.size(); k += 16) {
                Line(depth, "idx1[%zu] %s flags 0x%08x offset %u size %u", k / 16,
                     FccText(Get32(&b[k])).c_str(), Get32(&b[k + 4]), Get32(&b[k + 8]), Get32(&b[k + 12]));
            }
        } else if (id == Fcc('i', 'n', 'd', 'x') && size >= 24) {
            const std::vector<uint8_t> b = Load(data, size);
            if (b.empty()) {
                return;
            }
            const uint32_t n = Get32(&b[4]);
            Line(depth, "super index of %s: %u entries in use", FccText(Get32(&b[8])).c_str(), n);
            // The count comes from the file, so the bytes present bound the loop too: 56 bytes
            // hold two entries even if n says 5. The writer fills the unused slots with zeros, and
            // n stops before them.
            for (size_t k = 0; k < n && 24 + 16 * k + 16 <= b.size(); ++k) {
                const uint8_t* e = &b[24 + 16 * k];
                Line(depth, "indx[%zu] offset %" PRIu64 " size %u duration %u", k, Get64(e), Get32(e + 8),
                     Get32(e + 12));
            }
        } else if ((id & 0xFFFF) == Fcc('i', 'x', 0, 0) && size >= 24) {
            // Only the first two characters of the id were compared, so the index chunks of all
            // stream numbers come here.
            const std::vector<uint8_t> b = Load(data, size);
            if (b.empty()) {
                return;
            }
            const uint32_t n = Get32(&b[4]);
            // Entry offsets are logged as stored, relative to this base; add it to get the
            // position in the file.
            const uint64_t base = Get64(&b[12]);
            Line(depth, "standard index of %s: %u entries, base offset %" PRIu64,
                 FccText(Get32(&b[8])).c_str(), n, base);
            for (size_t k = 0; k < n && 24 + 8 * k + 8 <= b.size(); ++k) {
                // The top bit marks a chunk that is not a key frame, the rest is the size:
                // 0x80000010 is logged as size 16 without "key".
                const uint32_t s = Get32(&b[24 + 8 * k + 4]);
                Line(depth, "%s[%zu] offset %u size %u%s", FccText(id).c_str(), k, Get32(&b[24 + 8 * k]),
                     s & 0x7FFFFFFFu, (s & 0x80000000u) ? "" : " key");
            }
        } else if (id == Fcc('J', 'U', 'N', 'K') && size >= 16) {
            const std::vector<uint8_t> b = Load(data, size);
            // JUNK is also plain padding, so only a chunk with the times magic is decoded. The
            // size test comes first because Load may have returned nothing.
            if (b.size() < 16 || !IsTimesMagic(Get32(&b[0]))) {
                return;
            }
            const uint32_t streams = Get32(&b[12]);
            Line(depth, "measurement times of RIFF %u, %u streams", Get32(&b[8]), streams);
            // Records vary in length, so p walks through them: a stream with 3 times takes 16 + 3
            // * 8 = 40 bytes.
            size_t p = 16;
            for (uint32_t k = 0; k < streams && p + 16 <= b.size(); ++k) {
                const uint32_t n = Get32(&b[p + 4]);
                Line(depth, "stream %u: %u times from offset %" PRIu64, Get32(&b[p]), n, Get64(&b[p + 8]));
                p += 16;
                for (uint32_t i = 0; i < n && p + 8 <= b.size(); ++i, p += 8) {
                    Line(depth + 1, "time[%u] %" PRId64, i, static_cast<int64_t>(Get64(&b[p])));
                }
            }
        }
    }

    Platform::File& in_;
    uint64_t inSize_;
    Platform::File& out_;
    std::string text_;
    uint64_t written_ = 0;
    DWORD error_ = ERROR_SUCCESS;
};

}  // namespace

// The log is built under the name in written and renamed over logPath only once it is written and
// closed without error. On failure, message holds the reason.
bool WriteStructureLog(const std::string& aviPath, const std::string& logPath, std::string& message) {
    Platform::File in;
    Platform::File out;
    std::string written;  // where the log goes until it replaces logPath
    uint64_t size = 0;
    DWORD err = in.Open(aviPath, Platform::File::Mode::OpenRead);
    if (err == ERROR_SUCCESS) {
        err = in.Size(&size);
    }
    if (err == ERROR_SUCCESS) {
        err = Platform::CreateNewBeside(logPath, &out, &written);
    }
    if (err != ERROR_SUCCESS) {
        message = "The structure log \"" + logPath + "\" could not be written: " + ErrorText(err);
        return false;
    }
    LogWriter log(in, size, out);
    // The path is limited to 200 characters so that the byte count after it still fits into Line's
    // buffer.
    log.Line(0, "AVI structure of %.200s, %" PRIu64 " bytes", aviPath.c_str(), size);
    log.Line(0, "offset        id and size");
    log.Walk(0, size, 0);
    log.Drain();
    err = log.Error();
    // Closed before the rename, and its result is checked, since a close can report a write
    // failure too. An earlier error takes precedence.
    const DWORD closeErr = out.Close();
    if (err == ERROR_SUCCESS) {
        err = closeErr;
    }
    if (err == ERROR_SUCCESS && written != logPath && !Platform::RenameOver(written, logPath)) {
        err = GetLastError();
    }
    if (err != ERROR_SUCCESS) {
        // An incomplete log is not left behind.
        Platform::RemoveFile(written);
        message = "The structure log \"" + logPath + "\" could not be written: " + ErrorText(err);
        return false;
    }
    return true;
}

}  // namespace ClipStore::Detail
