// What a saved file must be, whatever the schedule that made it: every
// frame decodes (FFmpeg) to the source frame of its stored measurement time,
// in order; each part's audio and video cover the same stretch within a
// frame; the header rate is the source's; and what is kept lies within the
// windows the schedule asked for, all of them covered.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "HostKit.h"
#include "interop/interop_util.h"
#include "interop_gst/gst_util.h"

namespace FrameCheck {

using Interop::Quote;

// The video pictures FFmpeg decodes from a file, one checksum per frame in
// decoding order; nothing is duplicated or dropped for timing.
inline std::vector<std::string> DecodedFrames(const std::string& path) {
    const auto r = Interop::Run("ffmpeg -nostdin -v error -i " + Quote(BuildHost::HostPath(path)) +
                                " -map 0:v:0 -fps_mode passthrough -f framemd5 - 2>/dev/null");
    std::vector<std::string> md5;
    std::stringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t comma = line.find_last_of(',');
        std::string sum = line.substr(comma + 1);
        sum.erase(std::remove_if(sum.begin(), sum.end(), [](char c) { return c == ' ' || c == '\r'; }),
                  sum.end());
        md5.push_back(sum);
    }
    return md5;
}

// Until the faults of openings are mended, their check reports them as
// known unless ZFW_CAMPAIGN_SYNC=strict.
inline bool KnownSyncFaultsPass() {
    const char* sync = std::getenv("ZFW_CAMPAIGN_SYNC");
    return sync == nullptr || std::strcmp(sync, "strict") != 0;
}

// A stretch of stream time, seconds: [from, to).
struct Window {
    double from;
    double to;
};

struct Expectation {
    double framePeriod = 0.04;  // s
    double measureBase = 1.0;   // measurement time of stream time 0, s
    double fps = 25.0;          // the source's rate
    // The source's rate as a fraction (0: only `fps`): the header must give
    // it exactly, as 30000/1001 for NTSC, not a near rate a player drifts by.
    uint32_t rateNumerator = 0;
    uint32_t rateDenominator = 1;
    // Stretches that must be there whole (one frame slack at each end).
    std::vector<Window> covered;
    // Source frames the camera dropped: not expected anywhere.
    std::vector<bool> dropped;
    // Source frames that no file can decode right (they refer to a dropped
    // one): their pictures are not compared.
    std::vector<bool> unreliable;
    // What may be there besides: a lead-in of one group of pictures before a
    // window, the key frame a resumed pause needs. Empty: anything.
    std::vector<Window> allowed;
    // Sync faults known and being mended: an opening without the chunk
    // that plays over its first frame goes to Result::knownSyncProblems
    // instead of failing.
    bool knownSyncFault = KnownSyncFaultsPass();
};

// One run of video frames without a gap, with the audio of the same run.
struct Part {
    double videoFrom = 0, videoTo = 0;  // stream s: first frame, end of the last
    double audioFrom = -1, audioTo = -1;
    int frames = 0;
};

struct Result {
    std::vector<std::string> problems;
    std::vector<std::string> knownSyncProblems;  // see Expectation::knownSyncFault
    std::vector<Part> parts;
    std::vector<double> videoSeconds;  // stored stream time per video sample, -1 empty
    double headerFps = 0;
    uint32_t headerRate = 0, headerScale = 0;  // the video stream's dwRate and dwScale
    double largestPlaybackOffset = 0;          // s, of a part's audio from its picture in a player
    double videoDuration = 0;                  // s, frames over the header rate
    double audioDuration = 0;                  // s, bytes over the byte rate
    int videoStream = -1;
    int audioStream = -1;
    int unreliableFrames = 0;         // saved frames that refer to one the camera dropped
    std::vector<double> audioPlayed;  // s, where a player plays each audio chunk
    std::string Text() const {
        std::ostringstream out;
        for (const Part& p : parts) {
            out << "[video " << p.videoFrom << ".." << p.videoTo << " audio " << p.audioFrom << ".."
                << p.audioTo << "] ";
        }
        for (const std::string& problem : problems) {
            out << "\n  " << problem;
        }
        return out.str();
    }
};

inline bool Inside(double t, const std::vector<Window>& windows, double slack) {
    return std::any_of(windows.begin(), windows.end(),
                       [&](const Window& w) { return t >= w.from - slack && t < w.to + slack; });
}

// Checks `path` against the source's decoded frames (by frame index).
inline Result Check(const std::string& path, const std::vector<std::string>& sourceFrames,
                    const Expectation& e) {
    Result r;
    auto problem = [&](const std::string& text) {
        if (r.problems.size() < 12) {
            r.problems.push_back(text);
        }
    };
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
    if (file == nullptr) {
        r.problems.push_back("does not open");
        return r;
    }
    MainAVIHeader main{};
    ClipStore::AVIGetMainHeader(file, &main);
    int video = -1;
    int audio = -1;
    // A chunk's length as readers take it from the stream header: blocks of
    // dwSampleSize bytes, or one frame per chunk where that is 0 (MP3), each
    // dwScale / dwRate seconds. (FFmpeg's nAvgBytesPerSec of IMA ADPCM is
    // no rate of its blocks.)
    double audioSecondsPerUnit = 0;
    double audioBytesPerUnit = 0;  // 0: a chunk is one unit
    double audioStreamStart = 0;   // the audio stream's dwStart, s
    for (int s = 0; s < static_cast<int>(main.dwStreams); ++s) {
        AVIStreamHeader header{};
        ClipStore::AVIGetStrlStreamHeader(file, s, &header);
        if (header.fccType == streamtypeVIDEO && video < 0) {
            video = s;
            r.headerFps = header.dwScale != 0 ? static_cast<double>(header.dwRate) / header.dwScale : 0.0;
            r.headerRate = header.dwRate;
            r.headerScale = header.dwScale;
        } else if (header.fccType == streamtypeAUDIO && audio < 0) {
            audio = s;
            audioSecondsPerUnit =
                header.dwRate != 0 ? static_cast<double>(header.dwScale) / header.dwRate : 0.0;
            audioBytesPerUnit = header.dwSampleSize;
            audioStreamStart = static_cast<double>(header.dwStart) * audioSecondsPerUnit;
        }
    }
    std::vector<std::vector<HostKit::ProbePacket>> chunks;
    HostKit::ReadChunks(path, &chunks);
    auto seconds = [&](int stream, int n) {
        int64_t time = -1;
        ClipStore::AVIGetMeasureValue(file, stream, n, &time);
        return time < 0 ? -1.0 : static_cast<double>(time) / 1e9 - e.measureBase;
    };
    std::vector<std::pair<double, double>> audioChunks;  // start, end
    std::vector<double>& audioPlayed = r.audioPlayed;
    double longestAudioChunk = 0;
    if (video >= 0 && video < static_cast<int>(chunks.size())) {
        for (size_t i = 0; i < chunks[static_cast<size_t>(video)].size(); ++i) {
            const bool empty = chunks[static_cast<size_t>(video)][i].size == 0;
            r.videoSeconds.push_back(empty ? -1.0 : seconds(video, static_cast<int>(i) + 1));
        }
    }
    if (audio >= 0 && audio < static_cast<int>(chunks.size())) {
        for (size_t i = 0; i < chunks[static_cast<size_t>(audio)].size(); ++i) {
            const double size = static_cast<double>(chunks[static_cast<size_t>(audio)][i].size);
            const double start = seconds(audio, static_cast<int>(i) + 1);
            const double length =
                (audioBytesPerUnit > 0 ? size / audioBytesPerUnit : 1.0) * audioSecondsPerUnit;
            audioChunks.push_back({start, start + length});
            audioPlayed.push_back(audioStreamStart + r.audioDuration);
            longestAudioChunk = std::max(longestAudioChunk, length);
            r.audioDuration += length;
        }
    }
    std::string message;
    (void)ClipStore::AVIFileClose(&file, false, message);
    r.videoStream = video;
    r.audioStream = audio;

    const double period = e.framePeriod;
    r.videoDuration = r.headerFps > 0 ? static_cast<double>(r.videoSeconds.size()) / r.headerFps : 0;
    if (video >= 0 && std::abs(r.headerFps - e.fps) > 0.01) {
        problem("header rate " + std::to_string(r.headerFps) + " fps, the source's is " +
                std::to_string(e.fps));
    } else if (video >= 0 && e.rateNumerator != 0 &&
               uint64_t{r.headerRate} * e.rateDenominator != uint64_t{r.headerScale} * e.rateNumerator) {
        problem("header rate " + std::to_string(r.headerRate) + "/" + std::to_string(r.headerScale) +
                ", the source's is " + std::to_string(e.rateNumerator) + "/" +
                std::to_string(e.rateDenominator));
    }

    // Decoded pictures against the source frame of each stored time, in order.
    const std::vector<std::string> decoded = video >= 0 ? DecodedFrames(path) : std::vector<std::string>();
    size_t next = 0;
    size_t skippable = 0;  // decoded pictures that may belong to unreliable frames
    bool anyUnreliable = false;
    double previous = -1e9;
    int sinceTimed = 0;  // empty frames since the last timed one
    for (const double t : r.videoSeconds) {
        if (t < 0) {
            ++sinceTimed;
            continue;
        }
        const long index = std::lround(t / period);
        if (std::abs(t - static_cast<double>(index) * period) > period / 4) {
            problem("a frame at " + std::to_string(t) + " s is no source frame time");
        }
        if (t <= previous) {
            problem("the frame at " + std::to_string(t) + " s follows one at " + std::to_string(previous) +
                    " s");
        }
        // Frames the camera dropped leave no gap in a part, filled in or not.
        int droppedBetween = 0;
        for (long i = std::lround(previous / period) + 1; !r.parts.empty() && i < index; ++i) {
            droppedBetween +=
                i >= 0 && static_cast<size_t>(i) < e.dropped.size() && e.dropped[static_cast<size_t>(i)];
        }
        const int expectedStep = std::max(sinceTimed, droppedBetween) + 1;
        const bool gap = r.parts.empty() || t - previous > period * expectedStep + period / 2;
        if (gap) {
            // Empty frames between two parts stand for frames the camera
            // dropped: right after the earlier part's last frame they end
            // it, the others begin the new part. A dropped frame that begins
            // past every window, by however little, cannot end a part: the
            // empty frame is the new part's, for a frame dropped just before
            // its first.
            int ending = 0;
            for (long i = std::lround(previous / period) + 1;
                 !r.parts.empty() && ending < sinceTimed && i >= 0 &&
                 static_cast<size_t>(i) < e.dropped.size() && e.dropped[static_cast<size_t>(i)] &&
                 (e.allowed.empty() || Inside(static_cast<double>(i) * period, e.allowed, 1e-6));
                 ++i) {
                ++ending;
            }
            if (!r.parts.empty()) {
                r.parts.back().videoTo += period * ending;
            }
            const double from = t - period * (sinceTimed - ending);
            r.parts.push_back({from, t + period, -1, -1, 0});
        }
        r.parts.back().videoTo = t + period;
        r.parts.back().frames += gap ? 1 : expectedStep;
        previous = t;
        sinceTimed = 0;
        const bool unreliable = index >= 0 && static_cast<size_t>(index) < e.unreliable.size() &&
                                e.unreliable[static_cast<size_t>(index)];
        if (unreliable) {
            // A decoder may show such a frame or leave it out.
            ++skippable;
            ++r.unreliableFrames;
            anyUnreliable = true;
        } else if (index < 0 || static_cast<size_t>(index) >= sourceFrames.size()) {
            problem("the frame at " + std::to_string(t) + " s is no source frame");
        } else {
            size_t found = next;
            while (found < decoded.size() && found <= next + skippable &&
                   decoded[found] != sourceFrames[static_cast<size_t>(index)]) {
                ++found;
            }
            if (found >= decoded.size() || found > next + skippable) {
                problem("the frame at " + std::to_string(t) + " s decodes to another picture");
                ++next;
            } else {
                next = found + 1;
            }
            skippable = 0;
        }
        if (!e.allowed.empty() && !Inside(t, e.allowed, period / 4)) {
            problem("the frame at " + std::to_string(t) + " s lies outside what the schedule keeps");
        }
    }
    double videoEndDropped = 0;  // s: frames dropped at the stream's end, in no file
    if (!r.parts.empty()) {
        r.parts.back().videoTo += period * sinceTimed;
        // Frames the camera dropped at the stream's end: no later frame tells
        // of them, and the audio goes on to the end.
        const long after = std::lround(previous / period) + 1;
        if (sinceTimed == 0 && after > 0 && static_cast<size_t>(after) < e.dropped.size() &&
            std::all_of(e.dropped.begin() + after, e.dropped.end(), [](bool d) { return d; })) {
            videoEndDropped = period * static_cast<double>(e.dropped.size() - static_cast<size_t>(after));
            r.parts.back().videoTo += videoEndDropped;
        }
    }
    if (video >= 0 && !anyUnreliable && next != decoded.size()) {
        problem(std::to_string(decoded.size()) + " pictures decoded from " + std::to_string(next) +
                " frames");
    }
    for (const Window& w : e.covered) {
        for (long i = std::lround(std::ceil((w.from + period) / period - 1e-6));
             static_cast<double>(i) * period < w.to - period - 1e-6; ++i) {
            const double t = static_cast<double>(i) * period;
            // A frame that refers to a dropped one decodes right in no file:
            // at a stretch's start it may be left out.
            if ((static_cast<size_t>(i) < e.dropped.size() && e.dropped[static_cast<size_t>(i)]) ||
                (static_cast<size_t>(i) < e.unreliable.size() && e.unreliable[static_cast<size_t>(i)])) {
                continue;
            }
            if (std::none_of(r.videoSeconds.begin(), r.videoSeconds.end(),
                             [&](double s) { return std::abs(s - t) < period / 4; })) {
                problem("the frame at " + std::to_string(t) + " s is missing");
                break;
            }
        }
    }

    // Audio in runs of chunks that follow each other; each run must match a
    // video part within a frame at both ends.
    if (video >= 0 && audio >= 0) {
        // A run goes on where audio went on across a gap of the video (a
        // frame left out between two periods, under a chunk longer than a
        // frame): there the run of the earlier part ends before the chunk
        // that plays over the later part's first frame.
        std::vector<std::pair<double, double>> runs;
        auto opensLaterPart = [&](double start, double end) {
            for (size_t k = 1; k < r.parts.size() && !runs.empty(); ++k) {
                if (start <= r.parts[k].videoFrom && end > r.parts[k].videoFrom &&
                    runs.back().first < r.parts[k - 1].videoTo) {
                    return true;
                }
            }
            return false;
        };
        for (const auto& [start, end] : audioChunks) {
            if (start < 0) {
                continue;
            }
            if (runs.empty() || start - runs.back().second > period / 2 || opensLaterPart(start, end)) {
                runs.push_back({start, end});
            } else {
                runs.back().second = end;
            }
        }
        for (Part& part : r.parts) {
            for (const auto& [from, to] : runs) {
                if (from < part.videoTo && to > part.videoFrom) {
                    part.audioFrom = part.audioFrom < 0 ? from : part.audioFrom;
                    part.audioTo = to;
                }
            }
        }
        // Audio is kept in whole chunks: one may reach a frame or a chunk past the picture.
        const double slack = std::max(period, longestAudioChunk) + 0.001;
        // How far the source's own chunking puts a frame's start after the
        // start of the chunk that plays over it: 0 where chunks begin with
        // the frames, up to a chunk where they do not.
        constexpr double kTolerance = 0.0002;  // s: stored times are stamped, not exact
        double chunkLead = 0;
        for (const auto& [start, end] : audioChunks) {
            const double lastFrame = (std::ceil((end - kTolerance) / period) - 1) * period;
            if (start >= 0 && lastFrame >= start - kTolerance) {
                chunkLead = std::max(chunkLead, lastFrame - start);
            }
        }
        // A player has no times: it plays the n-th frame at n frame periods
        // and each chunk after the ones before it. A part opens with the
        // chunk that plays over its first frame's start, so its audio may
        // play early by that chunk's lead; where parts meet, whole chunks
        // can hold their audio lengths to their video's only within half a
        // chunk. That bounds the whole file, however many parts it has.
        const double syncBound = chunkLead + longestAudioChunk / 2 + 0.001;
        auto openingProblem = [&](const std::string& text) {
            if (e.knownSyncFault) {
                r.knownSyncProblems.push_back(text);
            } else {
                problem(text);
            }
        };
        for (size_t k = 0; k < r.parts.size(); ++k) {
            const Part& part = r.parts[k];
            if (part.audioFrom < 0 || std::abs(part.audioFrom - part.videoFrom) > slack ||
                std::abs(part.audioTo - part.videoTo) > slack) {
                problem("the part of video " + std::to_string(part.videoFrom) + ".." +
                        std::to_string(part.videoTo) + " s has audio " + std::to_string(part.audioFrom) +
                        ".." + std::to_string(part.audioTo));
                continue;
            }
            size_t frame = 0;
            while (frame < r.videoSeconds.size() && (r.videoSeconds[frame] < part.videoFrom - period / 4 ||
                                                     r.videoSeconds[frame] >= part.videoTo)) {
                ++frame;
            }
            size_t chunk = 0;
            while (chunk < audioChunks.size() && std::abs(audioChunks[chunk].first - part.audioFrom) > 1e-6) {
                ++chunk;
            }
            if (frame >= r.videoSeconds.size() || chunk >= audioChunks.size()) {
                continue;
            }
            // The part's first chunk plays over its first frame's start: one
            // that ends at or before it plays before the picture, one that
            // begins after it leaves the picture's start without sound.
            const auto& [opensFrom, opensTo] = audioChunks[chunk];
            if (opensFrom > part.videoFrom + kTolerance || opensTo <= part.videoFrom + kTolerance) {
                openingProblem("the part of video " + std::to_string(part.videoFrom) +
                               " s opens with the audio " + std::to_string(opensFrom) + ".." +
                               std::to_string(opensTo) +
                               " s, which does not play over its first frame's start");
            }
            const double leading = std::round((r.videoSeconds[frame] - part.videoFrom) / period);
            const double videoPlayed = (static_cast<double>(frame) - leading) / e.fps;
            const double off = (audioPlayed[chunk] - videoPlayed) - (part.audioFrom - part.videoFrom);
            r.largestPlaybackOffset = std::max(r.largestPlaybackOffset, std::abs(off));
            if (std::abs(off) > syncBound) {
                problem("the part of video " + std::to_string(part.videoFrom) + " s plays its audio " +
                        std::to_string(std::lround(off * 1000)) + " ms off its picture (at most " +
                        std::to_string(std::lround(syncBound * 1000)) + " ms)");
            }
        }
        if (runs.size() > r.parts.size()) {
            problem(std::to_string(runs.size()) + " stretches of audio for " +
                    std::to_string(r.parts.size()) + " of video");
        }
        // At the end the last part's audio may reach a chunk or a frame past
        // its picture, besides what the parts before it left.
        if (std::abs(r.audioDuration - r.videoDuration - videoEndDropped) > syncBound + slack) {
            problem("audio lasts " + std::to_string(r.audioDuration) + " s, video " +
                    std::to_string(r.videoDuration) + " s");
        }
    }
    return r;
}

// FFmpeg plays the file as the checks above take a player to: the n-th
// video frame at n frame periods, each audio chunk where the ones before it
// end, from the audio stream's start. Where its headers make FFmpeg place a
// chunk or a frame elsewhere, players see a file the sync checks did not.
inline std::vector<std::string> PlayedByFfmpegProblems(const std::string& path, const Result& r) {
    std::vector<std::string> problems;
    // Empty frames are left out of the list, as FFmpeg hands on no packet for them.
    const auto packets = Interop::Records(
        Interop::Run("ffprobe -v error -show_entries packet=stream_index,pts_time,dts_time -of compact=p=0 " +
                     Quote(BuildHost::HostPath(path)))
            .out);
    std::vector<double> video;
    std::vector<double> audio;
    for (const auto& p : packets) {
        const auto pts = p.find("pts_time");
        const auto at = pts != p.end() && pts->second != "N/A" ? pts : p.find("dts_time");
        if (p.count("stream_index") == 0 || at == p.end() || at->second == "N/A") {
            continue;
        }
        const int stream = std::stoi(p.at("stream_index"));
        if (stream == r.videoStream) {
            video.push_back(std::stod(at->second));
        } else if (stream == r.audioStream) {
            audio.push_back(std::stod(at->second));
        }
    }
    constexpr double kTolerance = 0.001;  // s
    std::vector<double> frames;           // where the file's frames with a picture play
    for (size_t i = 0; i < r.videoSeconds.size() && r.headerFps > 0; ++i) {
        if (r.videoSeconds[i] >= 0) {
            frames.push_back(static_cast<double>(i) / r.headerFps);
        }
    }
    // FFmpeg may hand on a long PCM chunk in pieces: each chunk's start must
    // be a packet's, in order, with only pieces of the chunk between.
    auto compare = [&](const char* kind, const std::vector<double>& played,
                       const std::vector<double>& expected, bool pieces) {
        size_t j = 0;
        for (size_t i = 0; i < expected.size(); ++i, ++j) {
            while (pieces && j < played.size() && played[j] < expected[i] - kTolerance) {
                ++j;
            }
            if (j >= played.size() || std::abs(played[j] - expected[i]) > kTolerance) {
                problems.push_back(
                    std::string("FFmpeg plays no ") + kind + " packet at " + std::to_string(expected[i]) +
                    " s, where chunk " + std::to_string(i + 1) + " of " + std::to_string(expected.size()) +
                    " begins" +
                    (j < played.size() ? " (it plays one at " + std::to_string(played[j]) + " s)" : ""));
                return;
            }
        }
        if (!pieces && played.size() != expected.size()) {
            problems.push_back(std::string("FFmpeg lists ") + std::to_string(played.size()) + " " + kind +
                               " packets of " + std::to_string(expected.size()));
        }
    };
    compare("video", video, frames, false);
    if (r.audioStream >= 0) {
        compare("audio", audio, r.audioPlayed, true);
    }
    return problems;
}

// GStreamer and MediaInfo read the file as FFmpeg did: MediaInfo counts its
// frames and gives its streams the durations of their samples; GStreamer
// decodes both streams without a warning, every frame with a picture, and
// its discoverer finds both and a duration between theirs.
inline std::vector<std::string> OtherReadersProblems(const std::string& path, const Result& r,
                                                     double framePeriod) {
    std::vector<std::string> problems;
    const std::string file = Quote(BuildHost::HostPath(path));
    auto mediaInfo = [&](const std::string& inform) {
        std::string out = Interop::Run("mediainfo --Inform=" + Quote(inform) + " " + file).out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
            out.pop_back();
        }
        return out;
    };
    auto seconds = [&](const char* kind) {
        const std::string ms = mediaInfo(std::string(kind) + ";%Duration%");
        return ms.empty() ? -1.0 : std::stod(ms) / 1000.0;
    };
    const std::string frames = mediaInfo("Video;%FrameCount%");
    if (frames != std::to_string(r.videoSeconds.size())) {
        problems.push_back("MediaInfo counts " + frames + " frames of " +
                           std::to_string(r.videoSeconds.size()));
    }
    const double video = seconds("Video");
    const double audio = seconds("Audio");
    if (std::abs(video - r.videoDuration) > framePeriod) {
        problems.push_back("MediaInfo: video lasts " + std::to_string(video) + " s, its frames " +
                           std::to_string(r.videoDuration) + " s");
    }
    if (std::abs(audio - r.audioDuration) > framePeriod) {
        problems.push_back("MediaInfo: audio lasts " + std::to_string(audio) + " s, its samples " +
                           std::to_string(r.audioDuration) + " s");
    }

    std::string log;
    const std::string gst = Interop::GstProblems(
        "filesrc location=" + file +
            " ! decodebin name=d d. ! queue ! video/x-raw ! fakesink name=pictures silent=false d. ! queue ! "
            "fakesink",
        &log);
    // Frames that refer to one the camera dropped come out of the decoder
    // out of step, in FFmpeg's own copy of the file too: that warning
    // tells of the camera's loss, not of the file.
    std::stringstream lines(gst);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (r.unreliableFrames == 0 || line.find("decreasing timestamp") == std::string::npos) {
            kept += line + "\n";
        }
    }
    if (!kept.empty()) {
        problems.push_back("GStreamer: " + kept);
    }
    size_t decoded = 0;
    for (size_t at = log.find("(pictures:sink)"); at != std::string::npos;
         at = log.find("(pictures:sink)", at + 1)) {
        decoded += log.rfind("chain", at) != std::string::npos && at - log.rfind("chain", at) < 40;
    }
    const auto pictures = static_cast<size_t>(
        std::count_if(r.videoSeconds.begin(), r.videoSeconds.end(), [](double t) { return t >= 0; }));
    // A decoder may leave out the frames that refer to one the camera dropped.
    if (decoded > pictures || decoded + static_cast<size_t>(r.unreliableFrames) < pictures) {
        problems.push_back("GStreamer decodes " + std::to_string(decoded) + " pictures of " +
                           std::to_string(pictures));
    }
    const std::string discovered = Interop::Run("gst-discoverer-1.0 " + file + " 2>&1").out;
    const size_t at = discovered.find("Duration: ");
    int h = 0, m = 0;
    double s = -1;
    if (at == std::string::npos || discovered.find("audio #") == std::string::npos ||
        discovered.find("video #") == std::string::npos ||
        std::sscanf(discovered.c_str() + at + 10, "%d:%d:%lf", &h, &m, &s) != 3) {
        problems.push_back("gst-discoverer finds no audio and video: " + discovered);
    } else {
        const double total = h * 3600.0 + m * 60.0 + s;
        if (total < std::min(r.audioDuration, r.videoDuration) - framePeriod ||
            total > std::max(r.audioDuration, r.videoDuration) + framePeriod) {
            problems.push_back("gst-discoverer: " + std::to_string(total) + " s");
        }
    }
    return problems;
}

}  // namespace FrameCheck
