// FFmpeg as the independent reader and source of test files: running the
// tools, parsing ffprobe's output, and copying packets through ClipStore.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "buildhost/BuildHost.h"
#include "clipstore/ClipStore.h"
#include "clipstore/avi_test_util.h"
#include "model/Version.h"
#include "platform/win32.h"

namespace Interop {

struct Result {
    int status = -1;
    std::string out;
};

// Runs a shell command on the build machine; out = its stdout (stderr too
// when the command redirects it).
inline Result Run(const std::string& command) {
    Result r;
    r.status = BuildHost::Run(command, &r.out);
    return r;
}

inline bool HaveTool(const char* tool) {
    return Run(std::string("command -v ") + tool + " >/dev/null 2>&1").status == 0;
}

#define REQUIRE_FFMPEG()                                                                          \
    do {                                                                                          \
        ASSERT_TRUE(Interop::HaveTool("ffmpeg") && Interop::HaveTool("ffprobe"))                  \
            << "ffmpeg and ffprobe are needed for the interop tests (apt-get install -y ffmpeg)"; \
    } while (0)

using AviTest::TmpDir;

// The tests that write gigabytes skip without the room.
inline bool EnoughDisk(const std::string& dir, uint64_t bytes) {
    std::error_code ec;
    const auto space = std::filesystem::space(dir, ec);
    return !ec && space.available >= bytes;
}

inline std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

// stderr of reading every packet with -v warning: empty for a clean file.
// One line is FFmpeg's own and no defect of the file: a PCM WAVEFORMATEX has
// no channel mask, so the command line tool guesses the layout and says so,
// for FFmpeg's own AVI files as much as for ours.
inline std::string Warnings(const std::string& path) {
    const Result r = Run("ffmpeg -nostdin -v warning -i " + Quote(path) + " -map 0 -f null - 2>&1");
    std::stringstream in(r.out), out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Guessed Channel Layout for Input Stream", 0) != 0) {
            out << line << '\n';
        }
    }
    return out.str();
}

// Frame checksums, comment lines dropped.
inline std::string FrameMd5(const std::string& path) {
    const Result r = Run("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0 -f framemd5 - 2>&1");
    std::stringstream in(r.out), out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') {
            out << line << '\n';
        }
    }
    return out.str();
}

// ffprobe's key=value records ("-of compact=p=0"), one map per line.
inline std::vector<std::map<std::string, std::string>> Records(const std::string& text) {
    std::vector<std::map<std::string, std::string>> records;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        std::map<std::string, std::string> rec;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos) {
                rec[field.substr(0, eq)] = field.substr(eq + 1);
            }
        }
        records.push_back(rec);
    }
    return records;
}

inline std::vector<std::map<std::string, std::string>> Streams(const std::string& path) {
    return Records(
        Run("ffprobe -v error -count_packets -show_entries "
            "stream=index,codec_name,codec_tag_string,width,height,nb_frames,nb_read_packets,sample_rate,"
            "channels:stream_tags=title -of compact=p=0 " +
            Quote(path))
            .out);
}

inline uint32_t Adler32(const uint8_t* p, size_t n) {
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// Every chunk of every stream of path, read through ClipStore, compared with
// ffprobe's packet list: stream, size, key flag and the payload's checksum.
// A foreign file (of another program) must read with time -1.
inline void ExpectSameChunksAsFfprobe(const std::string& path, bool foreign = true) {
    using namespace ClipStore;
    const auto packets = Records(Run("ffprobe -v error -show_data_hash adler32 -show_entries "
                                     "packet=stream_index,size,flags,data_hash -of compact=p=0 " +
                                     Quote(path))
                                     .out);
    ASSERT_FALSE(packets.empty());
    CAVIFile* f = AVIFileOpen(path.c_str(), false);
    ASSERT_NE(f, nullptr) << path;
    std::map<int, int> next;
    std::vector<uint8_t> buf;
    for (const auto& p : packets) {
        const int stream = std::stoi(p.at("stream_index"));
        const int n = ++next[stream];
        const size_t size = std::stoul(p.at("size"));
        buf.resize(size + 8);
        int cap = static_cast<int>(buf.size());
        LONG flags = 0;
        int64_t time = 0;
        ASSERT_TRUE(AVIGetSample(f, stream, n, buf.data(), &cap, &flags, &time))
            << "stream " << stream << " #" << n;
        ASSERT_EQ(static_cast<size_t>(cap), size + 8) << "stream " << stream << " #" << n;
        if (foreign) {
            EXPECT_EQ(time, -1);  // files of other programs carry no measurement times
        }
        EXPECT_EQ((flags & AVIIF_KEYFRAME) != 0, p.at("flags")[0] == 'K') << "stream " << stream << " #" << n;
        char hash[32];
        std::snprintf(hash, sizeof hash, "adler32:%08x", Adler32(buf.data() + 8, size));
        ASSERT_EQ(p.at("data_hash"), hash) << "stream " << stream << " #" << n;
    }
    for (const auto& [stream, count] : next) {
        int ours = 0;
        ASSERT_TRUE(AVIGetSampleCount(f, stream, &ours));
        EXPECT_EQ(ours, count) << "stream " << stream;
    }
    std::string message;
    (void)AVIFileClose(&f, true, message);
}

// Copies every chunk of src into a new ClipStore file dst, streams and
// formats as read; key frames of video become 'db', as the filter stores them.
// Returns the number of samples copied.
inline int CopyThroughClipStore(const std::string& src, const std::string& dst, int64_t timeBase = 0) {
    using namespace ClipStore;
    CAVIFile* in = AVIFileOpen(src.c_str(), false);
    EXPECT_NE(in, nullptr) << src;
    if (in == nullptr) {
        return 0;
    }
    CAVIFile* out = AVIFileCreate(dst.c_str(), "");
    EXPECT_NE(out, nullptr) << dst;
    const char* names[2] = {"Kalvex Video@Version:" ZFW_VERSION_TEXT,
                            "Kalvex Audio@Version:" ZFW_VERSION_TEXT};
    struct Cursor {
        int count = 0;
        int next = 1;
        bool video = false;
    };
    std::vector<Cursor> cursors;
    for (int s = 0;; ++s) {
        AVIStreamHeader h{};
        if (!AVIGetStrlStreamHeader(in, s, &h)) {
            break;
        }
        AVISTREAMINFOA info{};
        info.fccType = h.fccType;
        info.fccHandler = h.fccHandler;
        info.dwScale = h.dwScale;
        info.dwRate = h.dwRate;
        info.dwSampleSize = h.dwSampleSize;
        info.rcFrame = {h.rcFrame.left, h.rcFrame.top, h.rcFrame.right, h.rcFrame.bottom};
        const bool video = h.fccType == streamtypeVIDEO;
        std::snprintf(info.szName, sizeof info.szName, "%s", names[video ? 0 : 1]);
        EXPECT_TRUE(AVIFileCreateStream(out, s, info));
        int size = 0;
        const BYTE* fmt = AVIGetStrlFormat(in, s, &size);
        EXPECT_NE(fmt, nullptr);
        const int extra = (!video && size == 18) ? fmt[16] | (fmt[17] << 8) : 0;
        EXPECT_TRUE(AVIStreamSetFormat(out, s, fmt, size, fmt + size, extra));
        Cursor c;
        c.video = video;
        AVIGetSampleCount(in, s, &c.count);
        cursors.push_back(c);
    }
    // Interleave by stream position in seconds, as a multiplexer would.
    std::vector<uint8_t> buf(64 << 20);
    int copied = 0;
    for (;;) {
        int pick = -1;
        for (size_t s = 0; s < cursors.size(); ++s) {
            if (cursors[s].next <= cursors[s].count &&
                (pick < 0 || static_cast<double>(cursors[s].next) / cursors[s].count <
                                 static_cast<double>(cursors[static_cast<size_t>(pick)].next) /
                                     cursors[static_cast<size_t>(pick)].count)) {
                pick = static_cast<int>(s);
            }
        }
        if (pick < 0) {
            break;
        }
        Cursor& c = cursors[static_cast<size_t>(pick)];
        int size = static_cast<int>(buf.size());
        LONG flags = 0;
        int64_t time = 0;
        EXPECT_TRUE(AVIGetSample(in, pick, c.next, buf.data(), &size, &flags, &time));
        const WORD type = c.video ? ((flags & AVIIF_KEYFRAME) ? kChunkKeyFrame : kChunkFrame) : kChunkAudio;
        DWORD err = 0;
        EXPECT_TRUE(AVIAddSample(out, pick, buf.data() + 8, size - 8, type, timeBase + copied, &err)) << err;
        ++c.next;
        ++copied;
    }
    std::string message;
    EXPECT_TRUE(AVIFileClose(&out, true, message)) << message;
    (void)AVIFileClose(&in, true, message);
    return copied;
}

}  // namespace Interop
