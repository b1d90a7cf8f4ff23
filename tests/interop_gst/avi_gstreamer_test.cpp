// GStreamer reads what ClipStore writes: demuxing and decoding every stream
// without a warning, and gst-discoverer-1.0 reports what was written.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "interop/interop_util.h"
#include "interop_gst/gst_util.h"
#include "model/Version.h"

using namespace ClipStore;
using namespace Interop;

namespace {

// What gst-discoverer-1.0 -v says, as "section.key" -> value: the stream
// sections are "video" and "audio" (the first of each kind), the file's own
// facts have no section.
std::map<std::string, std::string> Discover(const std::string& path) {
    const Result r = Interop::Run("gst-discoverer-1.0 -v " + Quote(path) + " 2>&1");
    std::map<std::string, std::string> facts;
    if (r.status != 0 || r.out.find("Missing plugins") != std::string::npos) {
        facts["error"] = r.out;
        return facts;
    }
    std::stringstream in(r.out);
    std::string line, section;
    while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) {
            continue;
        }
        const std::string text = line.substr(start);
        for (const char* kind : {"video", "audio"}) {
            if (text.rfind(std::string(kind) + " #", 0) == 0) {
                section = facts.count(std::string(kind) + ".codec") == 0 ? kind : "ignored";
                if (section == kind) {
                    facts[section + ".codec"] = text.substr(text.find(": ") + 2);
                }
            }
        }
        const size_t colon = text.find(": ");
        if (colon == std::string::npos) {
            continue;
        }
        const std::string key = text.substr(0, colon), value = text.substr(colon + 2);
        if (key == "Duration") {
            facts["duration"] = value;
        } else if (!section.empty() && facts.count(section + "." + key) == 0) {
            // "Channels: 2 (front-left, front-right)": the count alone.
            facts[section + "." + key] = key == "Channels" ? value.substr(0, value.find(' ')) : value;
        }
    }
    return facts;
}

constexpr int kWidthRaw = 320, kHeightRaw = 240;

// The payload each stream must come out of the demuxer with, in order; for a
// file copied from FFmpeg's, that file instead, whose demuxed payload ours must
// equal.
struct Written {
    std::string video, audio;
    std::string source;
};

std::string FileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uncompressed 24-bit video at 25 fps and 48 kHz stereo PCM, interleaved one
// audio chunk per frame; every emptyEvery-th frame (from the 4th) is empty.
void WriteRaw(const std::string& path, int width, int height, int frames, int emptyEvery, Written* written) {
    CAVIFile* f = AVIFileCreate(path.c_str(), "");
    ASSERT_NE(f, nullptr) << path;
    AVISTREAMINFOA v{};
    v.fccType = streamtypeVIDEO;
    v.dwScale = 400000;
    v.dwRate = 10000000;
    v.rcFrame.right = width;
    v.rcFrame.bottom = height;
    std::snprintf(v.szName, sizeof v.szName, "%s", "Kalvex Video@Version:" ZFW_VERSION_TEXT);
    ASSERT_TRUE(AVIFileCreateStream(f, 0, v));
    const int frameBytes = width * height * 3;
    BITMAPINFOHEADER bih{40, width, height, 1, 24, 0, static_cast<DWORD>(frameBytes), 0, 0, 0, 0};
    ASSERT_TRUE(AVIStreamSetFormat(f, 0, &bih, 40, nullptr, 0));
    AVISTREAMINFOA a{};
    a.fccType = streamtypeAUDIO;
    a.dwScale = 4;
    a.dwRate = 192000;
    a.dwSampleSize = 4;
    std::snprintf(a.szName, sizeof a.szName, "%s", "Kalvex Audio@Version:" ZFW_VERSION_TEXT);
    ASSERT_TRUE(AVIFileCreateStream(f, 1, a));
    WAVEFORMATEX wf{1, 2, 48000, 192000, 4, 16, 0};
    ASSERT_TRUE(AVIStreamSetFormat(f, 1, &wf, 18, nullptr, 0));
    std::vector<uint8_t> frame(static_cast<size_t>(frameBytes)), audio(1920 * 4);
    for (int i = 0; i < frames; ++i) {
        for (size_t b = 0; b < frame.size(); ++b) {
            frame[b] = static_cast<uint8_t>(b / 3 + static_cast<size_t>(i) * 4);
        }
        for (size_t s = 0; s < audio.size() / 2; ++s) {
            const auto sample =
                static_cast<int16_t>(((s / 2 + static_cast<size_t>(i) * 1920) % 109) * 300 - 16000);
            audio[2 * s] = static_cast<uint8_t>(sample);
            audio[2 * s + 1] = static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8);
        }
        const bool empty = emptyEvery > 0 && i % emptyEvery == 3;
        if (!empty) {
            // A DIB of positive height is stored bottom row first; avidemux
            // hands raw video on top row first.
            const auto stride = static_cast<ptrdiff_t>(width) * 3;
            for (int row = height - 1; row >= 0; --row) {
                written->video.append(frame.begin() + row * stride, frame.begin() + (row + 1) * stride);
            }
        }
        written->audio.append(audio.begin(), audio.end());
        DWORD err = 0;
        ASSERT_TRUE(AVIAddSample(f, 0, empty ? nullptr : frame.data(), empty ? 0 : frameBytes,
                                 empty ? kChunkFrame : kChunkKeyFrame, i * 40'000'000LL, &err))
            << err;
        ASSERT_TRUE(AVIAddSample(f, 1, audio.data(), static_cast<int>(audio.size()), kChunkAudio,
                                 i * 40'000'000LL, &err))
            << err;
    }
    std::string message;
    ASSERT_TRUE(AVIFileClose(&f, true, message)) << message;
}

// H.264 with a key frame every 10 frames and stereo PCM, made by FFmpeg and
// copied packet for packet through ClipStore.
void WriteH264(const std::string& path, Written* written) {
    ASSERT_EQ(Interop::Run("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264").status, 0)
        << "ffmpeg lacks the libx264 encoder";
    const std::string src = TmpDir("interop_gst") + "/ffmpeg_h264.avi";
    const Result r = Interop::Run(
        "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 4 -c:v libx264 -g 10 -bf 0 -pix_fmt yuv420p "
        "-c:a pcm_s16le -ac 2 " +
        Quote(src) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_GT(CopyThroughClipStore(src, path, 1'000'000'000), 0);
    written->source = src;
}

struct Case {
    const char* name;
    std::function<void(const std::string&, Written*)> write;
    uint64_t riffLimit;    // 0: the default
    const char* duration;  // as gst-discoverer-1.0 prints it
    const char* width;
    const char* height;
    std::vector<const char*> decoders;  // elements decodebin needs beyond raw video and PCM
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case kCases[] = {
    {"Avi10Uncompressed",
     [](const std::string& p, Written* w) { WriteRaw(p, kWidthRaw, kHeightRaw, 50, 0, w); },
     0,
     "0:00:02.000000000",
     "320",
     "240",
     {}},
    {"H264KeyFrameEvery10", WriteH264, 0, "0:00:04.000000000", "320", "240", {"h264parse", "avdec_h264"}},
    // 23 MiB of video in RIFFs of 4 MiB: an AVI RIFF and five AVIX RIFFs.
    {"OpenDmlManyRiffs",
     [](const std::string& p, Written* w) { WriteRaw(p, kWidthRaw, kHeightRaw, 100, 0, w); },
     4u << 20,
     "0:00:04.000000000",
     "320",
     "240",
     {}},
    {"EmptyVideoSamples",
     [](const std::string& p, Written* w) { WriteRaw(p, 32, 16, 50, 7, w); },
     0,
     "0:00:02.000000000",
     "32",
     "16",
     {}},
};

class AviGstreamerTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        for (const char* tool : {"gst-launch-1.0", "gst-discoverer-1.0", "gst-inspect-1.0"}) {
            ASSERT_TRUE(HaveTool(tool)) << tool
                                        << " is needed (apt-get install -y gstreamer1.0-tools "
                                           "gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good "
                                           "gstreamer1.0-plugins-base gstreamer1.0-plugins-bad "
                                           "gstreamer1.0-libav)";
        }
        for (const char* element : {"avidemux", "decodebin", "fakesink"}) {
            ASSERT_EQ(Interop::Run(std::string("gst-inspect-1.0 --exists ") + element).status, 0)
                << "GStreamer element " << element << " is missing (gstreamer1.0-plugins-good, -base)";
        }
        REQUIRE_FFMPEG();
    }
    void TearDown() override { Testing::SetRiffSizeLimit(1ull << 30); }

    std::string dir_ = TmpDir("interop_gst");
};

TEST_P(AviGstreamerTest, DemuxesDecodesAndDiscoversWithoutWarnings) {
    const Case& c = GetParam();
    const std::string path = dir_ + "/ours_" + c.name + ".avi";
    if (c.riffLimit != 0) {
        Testing::SetRiffSizeLimit(c.riffLimit);
    }
    Written written;
    c.write(path, &written);
    if (HasFatalFailure()) {
        return;
    }
    Testing::SetRiffSizeLimit(1ull << 30);
    if (c.riffLimit != 0) {
        EXPECT_EQ(Interop::Run("grep -c AVIX " + Quote(path)).out, "5\n") << "expected five AVIX RIFFs";
    }
    for (const char* element : c.decoders) {
        ASSERT_EQ(Interop::Run(std::string("gst-inspect-1.0 --exists ") + element).status, 0)
            << element << " is missing (gstreamer1.0-plugins-bad, gstreamer1.0-libav)";
    }

    // Demuxed: every stream's payload to a file, to compare with what was written.
    const auto demux = [](const std::string& file, std::string* video, std::string* audio) {
        const std::string v = file + ".video", a = file + ".audio";
        EXPECT_EQ(GstProblems("filesrc location=" + Quote(file) + " ! avidemux name=d d.video_0 ! queue ! " +
                              "filesink location=" + Quote(v) +
                              " d.audio_0 ! queue ! filesink location=" + Quote(a)),
                  "")
            << file;
        *video = FileContents(v);
        *audio = FileContents(a);
    };
    std::string video, audio;
    demux(path, &video, &audio);
    if (!written.source.empty()) {
        demux(written.source, &written.video, &written.audio);
    }
    ASSERT_FALSE(written.video.empty());
    // Not EXPECT_EQ: a mismatch would print megabytes.
    EXPECT_TRUE(video == written.video)
        << "video payload differs: " << video.size() << " bytes, not " << written.video.size();
    EXPECT_TRUE(audio == written.audio)
        << "audio payload differs: " << audio.size() << " bytes, not " << written.audio.size();
    const std::string src = "filesrc location=" + Quote(path);
    // Decoded: decodebin exposes raw pads only, and says when a decoder is
    // missing. Its pads come in no fixed order, so both sinks take anything.
    EXPECT_EQ(GstProblems(src + " ! decodebin name=d d. ! queue ! fakesink d. ! queue ! fakesink"), "");

    const auto facts = Discover(path);
    ASSERT_EQ(facts.count("error"), 0u) << facts.at("error");
    const std::map<std::string, std::string> want = {
        {"duration", c.duration},     {"video.Width", c.width},       {"video.Height", c.height},
        {"video.Frame rate", "25/1"}, {"audio.Sample rate", "48000"}, {"audio.Channels", "2"},
    };
    for (const auto& [key, value] : want) {
        EXPECT_EQ(facts.count(key) != 0 ? facts.at(key) : "(missing)", value) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, AviGstreamerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
