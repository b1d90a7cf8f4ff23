// zfw recover: rebuilds the recordings a killed host left in a folder. Each
// direct temporary AVI names its recording in its header (output, segment,
// set); the files of one recording are copied in that order into its output,
// with their measurement times, up to the last checkpoint their writer made.
// An existing file is never overwritten: the recording then goes to
// NAME.recovered.avi. The temporary files go once their output is complete.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ToolText.h"
#include "clipstore/ClipStore.h"
#include "commands.h"
#include "platform/file.h"
#include "ringbuffer/TemporaryFiles.h"

namespace {

namespace fs = std::filesystem;

struct Piece {
    std::string path;
    int segment = 0;
    int set = 0;
    int64_t saveStart = -1;  // a direct file's: where its ring-buffer content is kept from
};

struct Recording {
    std::string name;           // the output's file name
    std::vector<Piece> pieces;  // direct temporary AVIs
    std::vector<Piece> rings;   // ring-buffer files
    std::string written;
    int video = 0;
    int audio = 0;
    int64_t firstTime = -1;
    int64_t lastTime = -1;
    std::string error;
};

void PrintUsage(FILE* to) {
    std::fprintf(to,
                 "usage: zfw recover FOLDER [--json]\n"
                 "  rebuilds every recording a killed host left in FOLDER into its output file\n"
                 "  (NAME.recovered.avi when that exists), then removes its temporary files\n");
}

// The label's key=value lines; empty unless it is a recording's label.
std::map<std::string, std::string> ParseLabel(const std::string& label) {
    std::map<std::string, std::string> fields;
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
            fields[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return fields;
}

// The output's name only: a label is read from a file anyone may have put
// in the folder, so it never chooses where recover writes.
std::string OutputName(const std::string& output) {
    const size_t slash = output.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
    return name == "." || name == ".." ? std::string() : name;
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

// The ring-buffer content a save keeps in front of a triggered set's direct
// samples: from the key frame at or before the save start on.
bool CopyRing(const std::string& path, int64_t saveStart, ClipStore::CAVIFile* to, Recording& r) {
    ClipStore::CRBAVIFile* ring = ClipStore::RBAVIFileOpen(path.c_str());
    if (ring == nullptr) {
        return true;
    }
    bool ok = true;
    if (ClipStore::RBAVISetFirstSample(ring, saveStart, true, nullptr)) {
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
            if (!ClipStore::AVIAddSample(to, stream, buffer.data(), size, type, time, &error)) {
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

void Rebuild(const fs::path& folder, Recording& r) {
    r.written = FreeOutputPath(folder, r.name);
    if (r.written.empty()) {
        r.error = "no free name for the output";
        return;
    }
    ClipStore::CAVIFile* out = nullptr;
    int streams = 0;
    bool ok = true;
    for (const Piece& piece : r.pieces) {
        ClipStore::CAVIFile* in = ClipStore::AVIFileOpen(piece.path.c_str(), false);
        if (in == nullptr) {
            continue;
        }
        if (out == nullptr) {
            out = ClipStore::AVIFileCreate(r.written.c_str(), "");
            if (out == nullptr || !CreateStreams(in, out, &streams)) {
                r.error = "the output could not be created";
                ok = false;
            }
        }
        if (ok && piece.saveStart >= 0) {
            for (const Piece& ring : r.rings) {
                if (ring.segment == piece.segment && ring.set == piece.set) {
                    ok = CopyRing(ring.path, piece.saveStart, out, r);
                }
            }
        }
        ok = ok && CopySamples(in, out, streams, r);
        std::string message;
        (void)ClipStore::AVIFileClose(&in, false, message);
        if (!ok) {
            break;
        }
    }
    if (out == nullptr) {
        r.error = r.error.empty() ? "no readable temporary file" : r.error;
        r.written.clear();
        return;
    }
    std::string message;
    if (!ClipStore::AVIFileClose(&out, true, message) || !ok) {
        if (r.error.empty()) {
            r.error = message;
        }
        Platform::RemoveFile(r.written);  // the temporary files stay
        r.written.clear();
        return;
    }
    for (const Piece& piece : r.pieces) {
        Platform::RemoveFile(piece.path);
        for (const Piece& ring : r.rings) {
            if (ring.segment == piece.segment && ring.set == piece.set) {
                Platform::RemoveFile(ring.path);
            }
        }
    }
    // The recording's other temporary files under its own names, when they
    // hold nothing; anything with content stays.
    const std::string stem = fs::path(r.name).stem().string();
    for (const char* suffix : {".kfrb.tmp", "ringbuffer.tmp", "SplitBuffer.tmp"}) {
        const fs::path other = folder / (stem + suffix);
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(other, ec))) {
            continue;
        }
        ClipStore::CRBAVIFile* ring = ClipStore::RBAVIFileOpen(other.string().c_str());
        const bool empty =
            fs::file_size(other, ec) == 0 || (ring != nullptr && ClipStore::RBAVIGetSampleCount(ring) == 0);
        ClipStore::RBAVIFileClose(&ring);
        if (empty && !ec) {
            Platform::RemoveFile(other.string());
        }
    }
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
    std::map<std::string, Recording> recordings;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string path = entry.path().string();
        // Regular files only, links never followed.
        if (entry.path().extension() != ".tmp" || !entry.is_regular_file(ec) || entry.is_symlink(ec)) {
            continue;
        }
        std::string label;
        bool isRing = false;
        ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
        if (file != nullptr) {
            ClipStore::AVIGetLabel(file, &label);
            std::string message;
            (void)ClipStore::AVIFileClose(&file, false, message);
        } else if (ClipStore::CRBAVIFile* ring = ClipStore::RBAVIFileOpen(path.c_str())) {
            ClipStore::RBAVIGetLabel(ring, &label);
            ClipStore::RBAVIFileClose(&ring);
            isRing = true;
        } else {
            continue;
        }
        const auto fields = ParseLabel(label);
        const std::string name = fields.count("output") ? OutputName(fields.at("output")) : std::string();
        const int segment = fields.count("segment") ? ToInt(fields.at("segment")) : -1;
        const int set = fields.count("set") ? ToInt(fields.at("set")) : -1;
        if (name.empty() || segment < 0 || set < 0) {
            continue;
        }
        Recording& r = recordings[name];
        r.name = name;
        const int64_t saveStart =
            fields.count("savestart") ? std::strtoll(fields.at("savestart").c_str(), nullptr, 10) : -1;
        (isRing ? r.rings : r.pieces).push_back({path, segment, set, saveStart});
    }
    int failed = 0;
    if (json) {
        std::printf("{\"recovered\": [");
    }
    bool firstOut = true;
    for (auto& [name, r] : recordings) {
        if (r.pieces.empty()) {
            continue;  // nothing a save would keep: never triggered
        }
        std::sort(r.pieces.begin(), r.pieces.end(), [](const Piece& a, const Piece& b) {
            return a.segment != b.segment ? a.segment < b.segment : a.set < b.set;
        });
        Rebuild(folder, r);
        failed += r.error.empty() ? 0 : 1;
        if (json) {
            std::printf(
                "%s\n  {\"output\": %s, \"written\": %s, \"files\": %zu, \"video\": %d, \"audio\": %d, "
                "\"firstTime\": %" PRId64 ", \"lastTime\": %" PRId64 ", \"error\": %s}",
                firstOut ? "" : ",", JsonString(name).c_str(), JsonString(r.written).c_str(), r.pieces.size(),
                r.video, r.audio, r.firstTime, r.lastTime,
                r.error.empty() ? "null" : JsonString(r.error).c_str());
            firstOut = false;
        } else if (r.error.empty()) {
            std::printf(
                "%s: %d video and %d audio samples from %zu temporary file(s), measurement times %" PRId64
                " to %" PRId64 " ns\n",
                r.written.c_str(), r.video, r.audio, r.pieces.size(), r.firstTime, r.lastTime);
        } else {
            std::printf("%s: not recovered: %s; its temporary files are kept\n", name.c_str(),
                        r.error.c_str());
        }
    }
    if (json) {
        std::printf("%s]}\n", firstOut ? "" : "\n");
    } else if (recordings.empty()) {
        std::printf("no recording to recover in %s\n", folderArg.c_str());
    }
    return failed == 0 ? 0 : 1;
}
