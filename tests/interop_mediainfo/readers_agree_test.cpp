// What the recorder writes from sources with PCM, MP3 and IMA ADPCM audio,
// with the audio stream first too, and at an NTSC rate: FFmpeg, GStreamer and
// MediaInfo read each recording and each cut without a warning, find the
// writer's rates, and agree on the durations of its streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "interop/interop_util.h"
#include "interop_gst/gst_util.h"

using namespace Interop;

namespace {

struct Case {
    const char* name;
    const char* ffmpegInput;  // the source's streams and codecs, as FFmpeg options
    const char* audioCodec;   // as FFmpeg names it
    const char* frameRate;    // as FFmpeg and GStreamer write it
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

constexpr const char* kVideo = "-f lavfi -i testsrc=size=160x120:rate=";
constexpr const char* kAudio = " -f lavfi -i sine=frequency=440:sample_rate=44100";

const Case kCases[] = {
    {"Pcm", "{video}25{audio} -map 0 -map 1 -c:a pcm_s16le", "pcm_s16le", "25/1"},
    {"Mp3", "{video}25{audio} -map 0 -map 1 -c:a libmp3lame -b:a 128k", "mp3", "25/1"},
    {"ImaAdpcm", "{video}25{audio} -map 0 -map 1 -c:a adpcm_ima_wav", "adpcm_ima_wav", "25/1"},
    {"AudioFirstPcm", "{video}25{audio} -map 1 -map 0 -c:a pcm_s16le", "pcm_s16le", "25/1"},
    {"AudioFirstMp3", "{video}25{audio} -map 1 -map 0 -c:a libmp3lame -b:a 128k", "mp3", "25/1"},
    {"Ntsc", "{video}30000/1001{audio} -map 0 -map 1 -c:a pcm_s16le", "pcm_s16le", "30000/1001"},
};

std::string Expand(std::string text) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{video}", kVideo}, {"{audio}", kAudio}}) {
        text.replace(text.find(key), key.size(), value);
    }
    return text;
}

// Seconds a stream lasts as FFmpeg reads its packets: from the first start
// to the last end; *longest (if given) = the longest packet's duration.
double FfmpegSeconds(const std::string& path, const char* stream, double* longest = nullptr) {
    std::stringstream lines(Interop::Run("ffprobe -v error -select_streams " + std::string(stream) +
                                         " -show_entries packet=pts_time,duration_time -of csv=p=0 " +
                                         Quote(path))
                                .out);
    double first = -1, end = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) {
            continue;
        }
        const double pts = std::stod(line.substr(0, comma));
        if (first < 0) {
            first = pts;
        }
        const double duration = std::stod(line.substr(comma + 1));
        end = pts + duration;
        if (longest != nullptr) {
            *longest = std::max(*longest, duration);
        }
    }
    return first < 0 ? -1 : end - first;
}

std::string MediaInfo(const std::string& path, const std::string& inform) {
    std::string out = Interop::Run("mediainfo --Inform=" + Quote(inform) + " " + Quote(path)).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

double MediaInfoSeconds(const std::string& path, const char* kind) {
    const std::string ms = MediaInfo(path, std::string(kind) + ";%Duration%");
    return ms.empty() ? -1 : std::stod(ms) / 1000.0;
}

// gst-discoverer-1.0's overall duration, -1 when it found no audio and video.
double GstreamerSeconds(const std::string& path, std::string* out) {
    *out = Interop::Run("gst-discoverer-1.0 " + Quote(path) + " 2>&1").out;
    const size_t at = out->find("Duration: ");
    if (at == std::string::npos || out->find("audio #") == std::string::npos ||
        out->find("video #") == std::string::npos) {
        return -1;
    }
    int h = 0, m = 0;
    double s = 0;
    if (std::sscanf(out->c_str() + at + 10, "%d:%d:%lf", &h, &m, &s) != 3) {
        return -1;
    }
    return h * 3600.0 + m * 60.0 + s;
}

class ReadersAgree : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        REQUIRE_FFMPEG();
        for (const char* tool : {"mediainfo", "gst-discoverer-1.0"}) {
            ASSERT_TRUE(HaveTool(tool)) << tool << " is needed (tools/install-deps.sh installs it)";
        }
    }

    // Every reader reads path cleanly and the three agree within a frame. A
    // cut's audio opens with the chunk that plays over its first frame's
    // start and ends with the last chunk begun before its video ends: its audio
    // may last up to a chunk longer at either end.
    void ExpectReadersAgree(const std::string& path, const Case& c, bool cut) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Warnings(path), "");
        const auto streams =
            Records(Interop::Run("ffprobe -v error -show_entries stream=codec_type,codec_name,r_frame_rate "
                                 "-of compact=p=0 " +
                                 Quote(path))
                        .out);
        ASSERT_EQ(streams.size(), 2u);
        for (const auto& s : streams) {
            if (s.at("codec_type") == "video") {
                EXPECT_EQ(s.at("r_frame_rate"), c.frameRate);
            } else {
                EXPECT_EQ(s.at("codec_name"), c.audioCodec);
            }
        }
        const double frame = 1.0 / 25;
        double chunk = 0;
        const double video = FfmpegSeconds(path, "v:0"), audio = FfmpegSeconds(path, "a:0", &chunk);
        ASSERT_GT(video, 0);
        ASSERT_GT(audio, 0) << "FFmpeg reads no audio";
        if (cut) {
            EXPECT_GE(audio, video - frame);
            EXPECT_LE(audio, video + 2 * chunk);
        } else {
            EXPECT_NEAR(audio, video, frame) << "audio and video of one recording last as long";
        }
        EXPECT_NEAR(MediaInfoSeconds(path, "Video"), video, frame);
        EXPECT_NEAR(MediaInfoSeconds(path, "Audio"), audio, frame);
        EXPECT_EQ(MediaInfo(path, "General;%Encoded_Library%"), "") << "MediaInfo reads a writing library";
        std::string discovered;
        EXPECT_EQ(GstProblems("filesrc location=" + Quote(path) +
                              " ! decodebin name=d d. ! queue ! fakesink d. ! queue ! fakesink"),
                  "");
        // The discoverer's one duration is that of one of the streams.
        const double gstreamer = GstreamerSeconds(path, &discovered);
        EXPECT_GE(gstreamer, std::min(audio, video) - frame) << discovered;
        EXPECT_LE(gstreamer, std::max(audio, video) + frame) << discovered;
    }

    std::string dir_ = TmpDir("interop_readers");
};

TEST_P(ReadersAgree, RecordingAndCutReadAlike) {
    const Case& c = GetParam();
    const std::string source = BuildHost::HostPath(dir_ + "/" + c.name + "_source.avi");
    const auto made = Interop::Run("ffmpeg -nostdin -y -v error " + Expand(c.ffmpegInput) +
                                   " -t 4 -c:v mjpeg " + Quote(source) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string tool = Quote(BuildHost::HostPath(ZFW_TOOL));
    const std::string recording = BuildHost::HostPath(dir_ + "/" + c.name + ".avi");
    const auto recorded =
        Interop::Run(tool + " record --fast -y --source " + Quote(source) + " --out " + Quote(recording));
    ASSERT_EQ(recorded.status, 0) << recorded.out;
    ExpectReadersAgree(recording, c, false);
    // The host's measurement times begin at 1 s: 1.5 s to 3 s of the source.
    const std::string cut = BuildHost::HostPath(dir_ + "/" + c.name + "_cut.avi");
    const auto cutDone = Interop::Run(tool + " cut --source " + Quote(recording) + " --out " + Quote(cut) +
                                      " -y --from 2.5 --to 4");
    ASSERT_EQ(cutDone.status, 0) << cutDone.out;
    ExpectReadersAgree(cut, c, true);
}

INSTANTIATE_TEST_SUITE_P(Sources, ReadersAgree, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
