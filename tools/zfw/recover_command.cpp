// zfw recover: rebuilds the recordings a killed host left in a folder. Each
// temporary file names its recording in its header (output, identity,
// segment, set, kind); a recording's file sets are written in that order into
// its output, each as a save would write it: the ring-buffer content from the
// save start, then the frames a pause kept that its direct part depends on,
// then the direct part; a next file whose first frame depends on the one
// before the switch begins with the split buffers carried into it. Samples
// come with their measurement times, up to the last checkpoint their writer
// made. An existing file is never overwritten: the recording then goes to
// NAME.recovered.avi. The temporary files go once their output is complete,
// and so do the partial copies a save or a recover cut short left beside it.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ToolText.h"
#include "clipstore/ClipStore.h"
#include "commands.h"
#include "platform/file.h"
#include "platform/win32.h"
#include "ringbuffer/TemporaryFiles.h"

namespace {

namespace fs = std::filesystem;

enum class Kind {
    Direct,  // a file set's direct temporary AVI
    Ring,    // a file set's ring-buffer file
    Pause,   // a key-frame file: what a pause kept
    Split,   // a split buffer: a next file's lead-in
};

struct Piece {
    std::string path;
    Kind kind = Kind::Direct;
    int segment = 0;
    int set = -1;            // none: a key-frame file no set took over, a split buffer
    int64_t saveStart = -1;  // a direct file's: where its ring-buffer content is kept from
    int samples = 0;         // what the file holds up to its last checkpoint
    std::vector<std::pair<std::string, int>> carriedInto;  // a split buffer's next recordings
    std::string directName;  // a ring-buffer file's: its set's direct file, empty until a sample
};

struct Recording {
    std::string name;           // the output's file name
    std::string id;             // its identity; empty in files written before it had one
    std::vector<Piece> pieces;  // every temporary file of it
    std::string written;
    int video = 0;
    int audio = 0;
    int64_t firstTime = -1;
    int64_t lastTime = -1;
    std::string error;
    bool untriggered = false;  // no trigger reached it: a save would keep nothing
    bool done = false;         // rebuilt, or held nothing: its files may go
    bool inUse = false;        // a running recorder still writes one of its files
};

// A running recorder holds each file it writes open as in use; a killed
// one's files open alone again, as do files of writers from before the mark.
bool InUse(const std::string& path) {
    Platform::File probe;
    return probe.Open(path, Platform::File::Mode::OpenReadAlone) == ERROR_SHARING_VIOLATION;
}

// Every file of a recording held open alone, from the check that none is in
// use until its files are removed: meanwhile a writer that opens one of them
// is refused, so nothing writes into what the rebuild reads and removes.
// False with *why when one is in use or cannot be held (then none is held).
bool HoldAlone(const Recording& r, std::vector<Platform::File>* held, std::string* why) {
    held->clear();
    held->reserve(r.pieces.size());
    for (const Piece& p : r.pieces) {
        Platform::File file;
        const DWORD err = file.Open(p.path, Platform::File::Mode::OpenReadAlone);
        if (err != ERROR_SUCCESS) {
            held->clear();
            *why = err == ERROR_SHARING_VIOLATION
                       ? std::string()
                       : "its temporary file " + p.path + " could not be checked (error " +
                             std::to_string(err) + ")";
            return false;
        }
        held->push_back(std::move(file));
    }
    return true;
}

void PrintUsage(FILE* to) {
    std::fprintf(to,
                 "usage: zfw recover FOLDER [--json]\n"
                 "  rebuilds every recording a killed host left in FOLDER into its output file\n"
                 "  (NAME.recovered.avi when that exists), then removes its temporary files;\n"
                 "  a recording a running host still writes is left alone\n");
}

using Fields = std::multimap<std::string, std::string>;

// The label's key=value lines; empty unless it is a recording's label.
Fields ParseLabel(const std::string& label) {
    Fields fields;
    size_t at = 0;
    bool first = true;
    while (at < label.size()) {
        size_t end = label.find('\n', at);
        if (end == std::string::npos) {
            end = label.size();
        }
        const std::string line = label.substr(at, end - at);
        at = end + 1;
        if (first) {
            if (line != kRecordingLabelTitle) {
                return {};
            }
            first = false;
            continue;
        }
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            fields.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return fields;
}

std::string Field(const Fields& fields, const std::string& key) {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// The output's name only: a label is read from a file anyone may have put
// in the folder, so it never chooses where recover writes.
// A name that stays inside the folder it is joined to: no folder part, and on
// Windows no drive (a label planted by anyone who may write the folder would
// otherwise send "C:x" to drive C:) nor a stream of another file.
bool PlainFileName(const std::string& name) {
#ifdef _WIN32
    if (name.find(':') != std::string::npos) {
        return false;
    }
#endif
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

std::string OutputName(const std::string& output) {
    const size_t slash = output.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
    return PlainFileName(name) ? name : std::string();
}

int ToInt(const std::string& text) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    return end != text.c_str() && v >= 0 && v < 1000000 ? static_cast<int>(v) : -1;
}

std::string FreeOutputPath(const fs::path& folder, const std::string& name) {
    const fs::path wanted = folder / name;
    if (!Platform::PathTaken(wanted.string())) {
        return wanted.string();
    }
    const std::string stem = fs::path(name).stem().string();
    for (int n = 0; n < 1000; ++n) {
        const std::string candidate =
            (folder / (stem + ".recovered" + (n == 0 ? std::string() : "." + std::to_string(n)) + ".avi"))
                .string();
        if (!Platform::PathTaken(candidate)) {
            return candidate;
        }
    }
    return std::string();
}

bool CreateStreams(ClipStore::CAVIFile* from, ClipStore::CAVIFile* to, int* streams) {
    *streams = 0;
    for (int s = 0; s < 100; ++s) {
        AVIStreamHeader h{};
        if (!ClipStore::AVIGetStrlStreamHeader(from, s, &h)) {
            break;
        }
        AVISTREAMINFOA info{};
        info.fccType = h.fccType;
        info.fccHandler = h.fccHandler;
        info.dwScale = h.dwScale;
        info.dwRate = h.dwRate;
        info.dwSampleSize = h.dwSampleSize;
        info.dwQuality = h.dwQuality;
        info.rcFrame.right = h.rcFrame.right;
        info.rcFrame.bottom = h.rcFrame.bottom;
        int v[4] = {};
        if (ClipStore::AVIGetVersionNumber(from, s, &v[0], &v[1], &v[2], &v[3])) {
            std::snprintf(info.szName, sizeof info.szName, "Kalvex %s@Version:%d.%d.%d.%d",
                          h.fccType == streamtypeVIDEO ? "Video" : "Audio", v[0], v[1], v[2], v[3]);
        }
        if (!ClipStore::AVIFileCreateStream(to, s, info)) {
            return false;
        }
        int size = 0;
        const BYTE* format = ClipStore::AVIGetStrlFormat(from, s, &size);
        if (format != nullptr && size > 0) {
            int extra = 0;
            if (h.fccType == streamtypeAUDIO && size == 18) {
                WORD cbSize = 0;
                std::memcpy(&cbSize, format + 16, 2);
                extra = cbSize;
            }
            if (!ClipStore::AVIStreamSetFormat(to, s, format, size, extra > 0 ? format + 18 : nullptr,
                                               extra)) {
                return false;
            }
        }
        ++*streams;
    }
    return *streams > 0;
}

// Copies every sample of from, the streams merged by measurement time (a
// sample without one keeps its place behind the one before it).
bool CopySamples(ClipStore::CAVIFile* from, ClipStore::CAVIFile* to, int streams, Recording& r) {
    std::vector<int> counts(static_cast<size_t>(streams));
    std::vector<int> next(static_cast<size_t>(streams), 1);
    std::vector<int64_t> lastTime(static_cast<size_t>(streams), -1);
    for (int s = 0; s < streams; ++s) {
        int& count = counts[static_cast<size_t>(s)];
        ClipStore::AVIGetSampleCount(from, s, &count);
        // Samples behind the writer's last checkpoint came without their
        // times: the recording ends at that checkpoint.
        int64_t t = -1;
        while (count > 0 && ClipStore::AVIGetMeasureValue(from, s, count, &t) && t < 0) {
            --count;
        }
    }
    std::vector<BYTE> buffer(1 << 20);
    for (;;) {
        int pick = -1;
        int64_t pickTime = 0;
        for (int s = 0; s < streams; ++s) {
            const size_t i = static_cast<size_t>(s);
            if (next[i] > counts[i]) {
                continue;
            }
            int64_t t = -1;
            ClipStore::AVIGetMeasureValue(from, s, next[i], &t);
            if (t < 0) {
                t = lastTime[i];
            }
            if (pick < 0 || t < pickTime) {
                pick = s;
                pickTime = t;
            }
        }
        if (pick < 0) {
            return true;
        }
        const size_t i = static_cast<size_t>(pick);
        int size = static_cast<int>(buffer.size());
        LONG flags = 0;
        int64_t time = -1;
        if (!ClipStore::AVIGetSample(from, pick, next[i], buffer.data(), &size, &flags, &time)) {
            return false;
        }
        if (size == 8) {
            uint32_t payload = 0;
            std::memcpy(&payload, buffer.data() + 4, 4);
            if (payload > 0) {  // larger than the buffer: read again whole
                buffer.resize(static_cast<size_t>(payload) + 8);
                size = static_cast<int>(buffer.size());
                if (!ClipStore::AVIGetSample(from, pick, next[i], buffer.data(), &size, &flags, &time)) {
                    return false;
                }
            }
        }
        const WORD type = static_cast<WORD>(buffer[2] << 8 | buffer[3]);
        DWORD error = 0;
        if (!ClipStore::AVIAddSample(to, pick, buffer.data() + 8, size - 8, type, time, &error)) {
            r.error = "a sample could not be written (error " + std::to_string(error) + ")";
            return false;
        }
        AVIStreamHeader h{};
        ClipStore::AVIGetStrlStreamHeader(from, pick, &h);
        (h.fccType == streamtypeVIDEO ? r.video : r.audio) += 1;
        if (time >= 0) {
            if (r.firstTime < 0) {
                r.firstTime = time;
            }
            r.lastTime = std::max(r.lastTime, time);
            lastTime[i] = time;
        }
        ++next[i];
    }
}

// Writes the samples of a ring-buffer, key-frame or split file from the
// position RBAVISetFirstSample(from, fromKeyFrame) gives, in arrival order.
bool CopyRingPart(const std::string& path, int64_t from, bool fromKeyFrame, ClipStore::CAVIFile* to,
                  Recording& r) {
    ClipStore::CRBAVIFile* ring = ClipStore::RBAVIFileOpen(path.c_str());
    if (ring == nullptr) {
        // It opened when the folder was read: what it holds must not go unwritten.
        r.error = fs::path(path).filename().string() + " could not be read again";
        return false;
    }
    bool ok = true;
    if (ClipStore::RBAVISetFirstSample(ring, from, fromKeyFrame, nullptr)) {
        std::vector<BYTE> buffer(1 << 20);
        for (;;) {
            int stream = 0;
            int size = static_cast<int>(buffer.size());
            WORD type = 0;
            int64_t time = -1;
            int number = 0;
            if (!ClipStore::RBAVIGetSample(ring, &stream, buffer.data(), &size, &type, &time, &number)) {
                if (size > static_cast<int>(buffer.size())) {
                    buffer.resize(static_cast<size_t>(size));
                    continue;
                }
                break;
            }
            DWORD error = 0;
            if (!ClipStore::AVIAddSample(to, stream, size > 0 ? buffer.data() : nullptr, size, type, time,
                                         &error)) {
                r.error = "a sample could not be written (error " + std::to_string(error) + ")";
                ok = false;
                break;
            }
            (ClipStore::IsVideoChunk(type) ? r.video : r.audio) += 1;
            if (time >= 0) {
                r.firstTime = r.firstTime < 0 ? time : std::min(r.firstTime, time);
                r.lastTime = std::max(r.lastTime, time);
            }
        }
    }
    ClipStore::RBAVIFileClose(&ring);
    return ok;
}

// What a piece of a recording gives, and from where.
struct Part {
    const Piece* piece = nullptr;
    int64_t from = -1;         // ring-type files: the time read from
    bool fromKeyFrame = true;  // back to the key frame at or before it
};

// The chunk type of the first video sample a part gives; 0 when it gives none.
WORD FirstVideoType(const Part& part) {
    WORD found = 0;
    if (part.piece->kind == Kind::Direct) {
        ClipStore::CAVIFile* in = ClipStore::AVIFileOpen(part.piece->path.c_str(), false);
        for (int s = 0; in != nullptr && s < 100 && found == 0; ++s) {
            AVIStreamHeader h{};
            if (!ClipStore::AVIGetStrlStreamHeader(in, s, &h)) {
                break;
            }
            BYTE head[8] = {};
            int size = sizeof head;
            if (h.fccType == streamtypeVIDEO &&
                ClipStore::AVIGetSample(in, s, 1, head, &size, nullptr, nullptr) && size >= 8) {
                found = static_cast<WORD>(head[2] << 8 | head[3]);
            }
        }
        std::string message;
        (void)ClipStore::AVIFileClose(&in, false, message);
        return found;
    }
    ClipStore::CRBAVIFile* ring = ClipStore::RBAVIFileOpen(part.piece->path.c_str());
    int index = 0;
    if (ring != nullptr && ClipStore::RBAVISetFirstSample(ring, part.from, part.fromKeyFrame, &index)) {
        WORD type = 0;
        while (found == 0 && ClipStore::RBAVIGetSampleInfo(ring, index++, &type, nullptr, nullptr, nullptr)) {
            found = ClipStore::IsVideoChunk(type) ? type : 0;
        }
    }
    ClipStore::RBAVIFileClose(&ring);
    return found;
}

// The first measurement time of a direct temporary AVI's samples; -1 when none.
int64_t FirstDirectTime(const std::string& path) {
    ClipStore::CAVIFile* in = ClipStore::AVIFileOpen(path.c_str(), false);
    int64_t first = -1;
    for (int s = 0; in != nullptr && s < 100; ++s) {
        int count = 0;
        if (!ClipStore::AVIGetSampleCount(in, s, &count)) {
            break;
        }
        int64_t t = -1;
        for (int n = 1; n <= count && t < 0; ++n) {
            ClipStore::AVIGetMeasureValue(in, s, n, &t);
        }
        if (t >= 0 && (first < 0 || t < first)) {
            first = t;
        }
    }
    std::string message;
    (void)ClipStore::AVIFileClose(&in, false, message);
    return first;
}

bool HasVideoStream(const std::string& directPath) {
    ClipStore::CAVIFile* in = ClipStore::AVIFileOpen(directPath.c_str(), false);
    bool video = false;
    AVIStreamHeader h{};
    for (int s = 0; in != nullptr && s < 100 && !video && ClipStore::AVIGetStrlStreamHeader(in, s, &h); ++s) {
        video = h.fccType == streamtypeVIDEO;
    }
    std::string message;
    (void)ClipStore::AVIFileClose(&in, false, message);
    return video;
}

// The pre-trigger content as the save reads it: from the start itself when
// the first frame there is a key frame; left out when it lies wholly before
// the start and what follows begins with a key frame; else back to the key
// frame at or before the start.
void FitRingPart(std::vector<Part>& parts, size_t ring) {
    if (!HasVideoStream(parts.back().piece->path)) {
        return;  // sound alone: read back as a save does, from the oldest sample kept
    }
    Part plain = parts[ring];
    plain.fromKeyFrame = false;
    const WORD first = FirstVideoType(plain);
    if (first == ClipStore::kChunkKeyFrame) {
        parts[ring].fromKeyFrame = false;
    } else if (first == 0 && ring + 1 < parts.size()) {
        const WORD next = FirstVideoType(parts[ring + 1]);
        if (next == 0 || next == ClipStore::kChunkKeyFrame) {
            parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(ring));
        }
    }
}

// The parts of a recording in the order its save writes them: per file set,
// in recording order, the ring-buffer content from the save start (back to
// its key frame), the frames a pause kept that the set took over (from the
// key frame the direct part's first frame depends on), the direct part.
std::vector<Part> PlanParts(const Recording& r) {
    std::vector<const Piece*> directs;
    for (const Piece& p : r.pieces) {
        if (p.kind == Kind::Direct) {
            directs.push_back(&p);
        }
    }
    std::sort(directs.begin(), directs.end(), [](const Piece* a, const Piece* b) {
        return a->segment != b->segment ? a->segment < b->segment : a->set < b->set;
    });
    std::vector<Part> parts;
    for (const Piece* direct : directs) {
        auto sameSet = [&](const Piece& p, Kind kind) {
            return p.kind == kind && p.segment == direct->segment && p.set == direct->set && p.samples > 0;
        };
        int ring = -1;  // its part's index
        if (direct->saveStart >= 0) {
            for (const Piece& p : r.pieces) {
                if (sameSet(p, Kind::Ring)) {
                    ring = static_cast<int>(parts.size());
                    parts.push_back({&p, direct->saveStart});
                }
            }
        }
        const int64_t directFrom = FirstDirectTime(direct->path);
        for (const Piece& p : r.pieces) {
            if (sameSet(p, Kind::Pause)) {
                parts.push_back({&p, directFrom});
            }
        }
        parts.push_back({direct, -1});
        if (ring >= 0) {
            FitRingPart(parts, static_cast<size_t>(ring));
        }
    }
    return parts;
}

// The split buffers carried in front of r, in their order.
std::vector<const Piece*> CarriedInto(const Recording& r, const std::map<std::string, Recording>& all) {
    std::vector<std::pair<int, const Piece*>> carried;
    if (r.id.empty()) {
        return {};
    }
    for (const auto& [key, other] : all) {
        for (const Piece& p : other.pieces) {
            for (const auto& [id, position] : p.carriedInto) {
                if (p.kind == Kind::Split && id == r.id && p.samples > 0) {
                    carried.push_back({position, &p});
                }
            }
        }
    }
    std::sort(carried.begin(), carried.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Piece*> pieces;
    for (const auto& [position, piece] : carried) {
        pieces.push_back(piece);
    }
    return pieces;
}

bool HoldsSamples(const Recording& r) {
    return std::any_of(r.pieces.begin(), r.pieces.end(), [](const Piece& p) { return p.samples > 0; });
}

// Copies the streams of the first direct temporary AVI that opens into a new
// file at `at`.
ClipStore::CAVIFile* CreateOutput(const Recording& r, const std::string& at, int* streams) {
    for (const Piece& p : r.pieces) {
        if (p.kind != Kind::Direct) {
            continue;
        }
        ClipStore::CAVIFile* in = ClipStore::AVIFileOpen(p.path.c_str(), false);
        if (in == nullptr) {
            continue;
        }
        ClipStore::CAVIFile* out = ClipStore::AVIFileCreate(at.c_str(), "");
        const bool made = out != nullptr && CreateStreams(in, out, streams);
        std::string message;
        (void)ClipStore::AVIFileClose(&in, false, message);
        if (!made && out != nullptr) {
            (void)ClipStore::AVIFileClose(&out, true, message);
            Platform::RemoveFile(at);
        }
        return made ? out : nullptr;
    }
    return nullptr;
}

void Rebuild(const fs::path& folder, Recording& r, const std::vector<Part>& parts,
             const std::vector<const Piece*>& leadIn) {
    r.written = FreeOutputPath(folder, r.name);
    if (r.written.empty()) {
        r.error = "no free name for the output";
        return;
    }
    // Written beside its name and renamed to it once complete: a recover cut
    // short leaves no partial file under the name.
    const std::string beside = Platform::FreshNameBeside(r.written);
    int streams = 0;
    ClipStore::CAVIFile* out = CreateOutput(r, beside, &streams);
    if (out == nullptr) {
        r.error = "no readable temporary file";
        r.written.clear();
        return;
    }
    bool ok = true;
    bool first = true;
    for (const Part& part : parts) {
        const WORD video = first && !leadIn.empty() ? FirstVideoType(part) : 0;
        if (video != 0) {
            first = false;
            // The file continues from the switch on a frame that depends on
            // the key frame before it: the next file's save writes the
            // carried split buffers in front, each from that key frame on.
            if (video != ClipStore::kChunkKeyFrame) {
                for (const Piece* split : leadIn) {
                    ok = ok && CopyRingPart(split->path, std::numeric_limits<int64_t>::max(), true, out, r);
                }
            }
        }
        if (!ok) {
            break;
        }
        if (part.piece->kind == Kind::Direct) {
            ClipStore::CAVIFile* in = ClipStore::AVIFileOpen(part.piece->path.c_str(), false);
            if (in == nullptr) {
                r.error = fs::path(part.piece->path).filename().string() + " could not be read again";
                ok = false;
                break;
            }
            ok = CopySamples(in, out, streams, r);
            std::string message;
            (void)ClipStore::AVIFileClose(&in, false, message);
        } else {
            ok = CopyRingPart(part.piece->path, part.from, part.fromKeyFrame, out, r);
        }
        if (!ok) {
            break;
        }
    }
    std::string message;
    if (!ClipStore::AVIFileClose(&out, true, message) || !ok) {
        if (r.error.empty()) {
            r.error = !message.empty() ? message : "a sample of its temporary files could not be read";
        }
        Platform::RemoveFile(beside);  // the temporary files stay
        r.written.clear();
        return;
    }
    // Never over a file that took the name meanwhile.
    if (!Platform::RenameFile(beside, r.written)) {
        r.error = "it could not be renamed from " + fs::path(beside).filename().string() + " to " +
                  fs::path(r.written).filename().string() + " (error " + std::to_string(GetLastError()) + ")";
        Platform::RemoveFile(beside);
        r.written.clear();
        return;
    }
    r.done = true;
}

// What a save or a recover cut short left while it wrote a file of these
// names beside it (see FreshNameBeside): a partial copy of a recording that
// is now rebuilt. One a running writer still holds stays.
void RemovePartialCopies(const fs::path& folder, const std::vector<std::string>& names) {
    std::error_code ec;
    std::vector<fs::path> partial;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string file = entry.path().filename().string();
        if (!entry.is_symlink(ec) && entry.is_regular_file(ec) &&
            std::any_of(names.begin(), names.end(),
                        [&](const std::string& name) { return Platform::IsFreshNameBeside(file, name); })) {
            partial.push_back(entry.path());
        }
    }
    for (const fs::path& path : partial) {
        if (!InUse(path.string())) {
            Platform::RemoveFile(path.string());
        }
    }
}

// Temporary files under the output's own names that carry no label (written
// before key-frame files and split buffers had one), when they hold nothing.
void RemoveEmptyUnlabelled(const fs::path& folder, const std::string& name) {
    const std::string stem = fs::path(name).stem().string();
    for (const char* suffix : {".kfrb.tmp", "ringbuffer.tmp", "SplitBuffer.tmp"}) {
        const fs::path other = folder / (stem + suffix);
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(other, ec)) || InUse(other.string())) {
            continue;
        }
        ClipStore::CRBAVIFile* ring = ClipStore::RBAVIFileOpen(other.string().c_str());
        std::string label;
        ClipStore::RBAVIGetLabel(ring, &label);
        const bool empty =
            fs::file_size(other, ec) == 0 || (ring != nullptr && ClipStore::RBAVIGetSampleCount(ring) == 0);
        ClipStore::RBAVIFileClose(&ring);
        if (empty && label.empty() && !ec) {
            Platform::RemoveFile(other.string());
        }
    }
}

// A set's direct temporary AVI that never got a sample: it has no label of
// its own, its ring-buffer file names it. A name with a folder in it, a link,
// a file with any byte or one in use stays.
void RemoveEmptyDirect(const fs::path& folder, const std::string& name) {
    if (!PlainFileName(name)) {
        return;
    }
    const fs::path direct = folder / name;
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(direct, ec)) && fs::file_size(direct, ec) == 0 && !ec &&
        !InUse(direct.string())) {
        Platform::RemoveFile(direct.string());
    }
}

// Reads one temporary file's label and content; false when it names no recording.
bool ReadPiece(const std::string& path, Piece* piece, std::string* name, std::string* id) {
    std::string label;
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
    if (file != nullptr) {
        ClipStore::AVIGetLabel(file, &label);
        for (int s = 0; s < 100; ++s) {
            int count = 0;
            if (!ClipStore::AVIGetSampleCount(file, s, &count)) {
                break;
            }
            piece->samples += std::max(count, 0);
        }
        std::string message;
        (void)ClipStore::AVIFileClose(&file, false, message);
        piece->kind = Kind::Direct;
    } else if (ClipStore::CRBAVIFile* ring = ClipStore::RBAVIFileOpen(path.c_str())) {
        ClipStore::RBAVIGetLabel(ring, &label);
        piece->samples = ClipStore::RBAVIGetSampleCount(ring);
        ClipStore::RBAVIFileClose(&ring);
        piece->kind = Kind::Ring;
    } else {
        return false;
    }
    const Fields fields = ParseLabel(label);
    *name = OutputName(Field(fields, "output"));
    *id = Field(fields, "recording");
    piece->path = path;
    piece->segment = ToInt(Field(fields, "segment"));
    piece->set = fields.count("set") != 0 ? ToInt(Field(fields, "set")) : -1;
    const std::string kind = Field(fields, "kind");
    if (piece->kind == Kind::Direct ? !kind.empty()
                                    : !kind.empty() && kind != kKindPause && kind != kKindSplit) {
        return false;  // a kind this tool does not know
    }
    if (kind == kKindPause) {
        piece->kind = Kind::Pause;
    } else if (kind == kKindSplit) {
        piece->kind = Kind::Split;
    }
    if (piece->kind == Kind::Ring) {
        piece->directName = Field(fields, "direct");
    }
    const std::string saveStart = Field(fields, "savestart");
    piece->saveStart = saveStart.empty() ? -1 : std::strtoll(saveStart.c_str(), nullptr, 10);
    for (auto [it, end] = fields.equal_range("carried"); it != end; ++it) {
        const size_t colon = it->second.rfind(':');
        if (colon != std::string::npos) {
            piece->carriedInto.push_back({it->second.substr(0, colon), ToInt(it->second.substr(colon + 1))});
        }
    }
    // A file set's own files name their set.
    const bool needsSet = piece->kind == Kind::Direct || piece->kind == Kind::Ring;
    return !name->empty() && piece->segment >= 0 && (!needsSet || piece->set >= 0);
}

}  // namespace

int RunRecover(int argc, char** argv) {
    std::string folderArg;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 0;
        } else if (folderArg.empty() && !arg.empty() && arg[0] != '-') {
            folderArg = arg;
        } else {
            PrintUsage(stderr);
            return 2;
        }
    }
    std::error_code ec;
    if (folderArg.empty() || !fs::is_directory(folderArg, ec)) {
        std::fprintf(stderr, "zfw recover: %s is no folder\n", folderArg.c_str());
        return 2;
    }
    const fs::path folder(folderArg);
    // By identity; files written before recordings had one go by their output's name.
    std::map<std::string, Recording> recordings;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string path = entry.path().string();
        // Regular files only, links never followed.
        if (entry.path().extension() != ".tmp" || !entry.is_regular_file(ec) || entry.is_symlink(ec)) {
            continue;
        }
        Piece piece;
        std::string name;
        std::string id;
        if (!ReadPiece(path, &piece, &name, &id)) {
            continue;
        }
        Recording& r = recordings[id.empty() ? "name:" + name : "id:" + id];
        r.name = name;
        r.id = id;
        r.pieces.push_back(std::move(piece));
    }

    // Rebuilt first: every recording with a direct part a save would write.
    // What is rebuilt stays held until its files are removed.
    std::map<std::string, std::vector<Platform::File>> held;
    for (auto& [key, r] : recordings) {
        std::string why;
        if (!HoldAlone(r, &held[key], &why)) {
            r.inUse = why.empty();
            r.error = why;
            continue;  // nothing of it is written or removed
        }
        if (!HoldsSamples(r)) {
            r.done = true;  // nothing to lose: its files go
            continue;
        }
        const std::vector<Part> parts = PlanParts(r);
        if (std::none_of(parts.begin(), parts.end(), [](const Part& p) { return p.piece->samples > 0; })) {
            r.untriggered = true;  // a save keeps nothing of it; its files stay
            continue;
        }
        Rebuild(folder, r, parts, CarriedInto(r, recordings));
    }
    for (auto& [key, r] : recordings) {
        if (!r.done) {
            held.erase(key);
        }
    }

    // Then the files of what was rebuilt. A split buffer goes only once every
    // recording it leads is rebuilt too.
    std::set<std::string> pending;
    for (const auto& [key, r] : recordings) {
        if (!r.done && !r.id.empty()) {
            pending.insert(r.id);
        }
    }
    for (auto& [key, r] : recordings) {
        if (!r.done) {
            continue;
        }
        for (const Piece& p : r.pieces) {
            const bool stillNeeded =
                std::any_of(p.carriedInto.begin(), p.carriedInto.end(),
                            [&](const auto& into) { return pending.count(into.first) != 0; });
            if (!stillNeeded) {
                Platform::RemoveFile(p.path);
            }
            if (p.kind == Kind::Ring) {
                RemoveEmptyDirect(folder, p.directName);
            }
        }
        RemoveEmptyUnlabelled(folder, r.name);
        if (!r.written.empty()) {
            RemovePartialCopies(folder, {r.name, fs::path(r.written).filename().string()});
        }
    }
    held.clear();

    int failed = 0;
    if (json) {
        std::printf("{\"recovered\": [");
    }
    bool firstOut = true;
    size_t emptyRemoved = 0;
    for (auto& [key, r] : recordings) {
        if (r.done && r.written.empty()) {
            ++emptyRemoved;
            continue;
        }
        failed += r.error.empty() ? 0 : 1;
        if (r.untriggered) {
            r.error = "no trigger reached it, so a save would keep nothing";
        } else if (r.inUse) {
            r.error = "in use by a running recording";
        }
        if (json) {
            std::printf(
                "%s\n  {\"output\": %s, \"written\": %s, \"files\": %zu, \"video\": %d, \"audio\": %d, "
                "\"firstTime\": %" PRId64 ", \"lastTime\": %" PRId64 ", \"inUse\": %s, \"error\": %s}",
                firstOut ? "" : ",", JsonString(r.name).c_str(), JsonString(r.written).c_str(),
                r.pieces.size(), r.video, r.audio, r.firstTime, r.lastTime, r.inUse ? "true" : "false",
                r.error.empty() ? "null" : JsonString(r.error).c_str());
            firstOut = false;
        } else if (r.error.empty()) {
            std::printf(
                "%s: %d video and %d audio samples from %zu temporary file(s), measurement times %" PRId64
                " to %" PRId64 " ns\n",
                r.written.c_str(), r.video, r.audio, r.pieces.size(), r.firstTime, r.lastTime);
        } else if (r.inUse) {
            std::printf("%s: in use by a running recording; its temporary files are left alone\n",
                        r.name.c_str());
        } else {
            std::printf("%s: not recovered: %s; its temporary files are kept\n", r.name.c_str(),
                        r.error.c_str());
        }
    }
    if (json) {
        std::printf("%s], \"emptyRemoved\": %zu}\n", firstOut ? "" : "\n", emptyRemoved);
    } else if (recordings.empty()) {
        std::printf("no recording to recover in %s\n", folderArg.c_str());
    } else if (emptyRemoved > 0) {
        std::printf("%zu recording(s) held no sample; their temporary files are removed\n", emptyRemoved);
    }
    return failed == 0 ? 0 : 1;
}
