// Source files for the cut, written with our AVI library as a recording
// writes them, and the real filter with its notifications captured.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "clipstore/ClipStore.h"
#include "clipstore/avi_test_util.h"
#include "cut/CutAlgorithm.h"
#include "filter/FilterFixture.h"
#include "model/StringConversion.h"
#include "model/Version.h"

namespace CutTest {

constexpr int64_t kFrameNs = 40'000'000;  // 25 fps

// A recording-like source: video frame n at (n - 1) * 40 ms with a key frame
// every keyEvery frames from 1, audio chunk n beside it at the same time.
struct Source {
    int frames = 100;
    int keyEvery = 10;
    DWORD avgTimePerFrame = 400'000;
    const char* videoName = "Kalvex Video@Version:" ZFW_VERSION_TEXT;
    bool video = true;
    int audioChunks = 0;
    int audioBytes = 7'680;   // 0.04 s of 16-bit stereo at 48 kHz
    DWORD audioStart = 0;     // the audio stream's dwStart
    bool audioFirst = false;  // audio is stream 0
    WAVEFORMATEX wave = AviTest::AudioFormat();
    std::set<int> emptyFrames;              // written as dropped frames (no data, time -1)
    std::function<int64_t(int)> videoTime;  // default (n - 1) * 40 ms
    std::function<int64_t(int)> audioTime;  // default (n - 1) * 40 ms
    std::function<WORD(int)> videoType;     // default by keyEvery

    void Write(const std::string& path) const {
        using namespace ClipStore;
        CAVIFile* f = AVIFileCreate(path.c_str(), "");
        ASSERT_NE(f, nullptr) << path;
        const bool hasAudio = audioChunks > 0;
        const int audioStream = !hasAudio ? -1 : (audioFirst || !video ? 0 : 1);
        const int videoStream = !video ? -1 : (audioStream == 0 ? 1 : 0);
        for (int stream = 0; stream < (video ? 1 : 0) + (hasAudio ? 1 : 0); ++stream) {
            if (stream == videoStream) {
                AviTest::AddVideoStream(f, videoStream, AviTest::VideoFormat(), avgTimePerFrame, videoName);
            } else {
                AviTest::AddAudioStream(f, audioStream, wave);
                ASSERT_TRUE(AVISetStreamStart(f, audioStream, audioStart));
            }
        }
        const int last = std::max(video ? frames : 0, audioChunks);
        for (int n = 1; n <= last; ++n) {
            if (video && n <= frames) {
                const int64_t t = videoTime ? videoTime(n) : (n - 1) * kFrameNs;
                const WORD type =
                    videoType ? videoType(n) : (((n - 1) % keyEvery == 0) ? kChunkKeyFrame : kChunkFrame);
                DWORD error = 0;
                if (emptyFrames.count(n) != 0) {
                    ASSERT_TRUE(AVIAddSample(f, videoStream, nullptr, 0, kChunkFrame, -1, &error));
                } else {
                    const auto data =
                        AviTest::Payload(videoStream, n, type == kChunkKeyFrame ? 300 : 100 + n);
                    ASSERT_TRUE(AVIAddSample(f, videoStream, data.data(), static_cast<int>(data.size()), type,
                                             t, &error));
                }
            }
            if (audioStream >= 0 && n <= audioChunks) {
                const int64_t t = audioTime ? audioTime(n) : (n - 1) * kFrameNs;
                const auto data = AviTest::Payload(audioStream, n, static_cast<size_t>(audioBytes));
                DWORD error = 0;
                ASSERT_TRUE(AVIAddSample(f, audioStream, audioBytes > 0 ? data.data() : nullptr, audioBytes,
                                         kChunkAudio, t, &error));
            }
        }
        std::string message;
        ASSERT_TRUE(AVIFileClose(&f, true, message)) << message;
    }
};

// One stream of an AVI as read back: sample numbers from 1.
struct StoredSample {
    WORD type;
    int size;  // payload bytes
    int64_t time;
    std::vector<uint8_t> payload;
};

inline std::vector<StoredSample> ReadStream(const std::string& path, int stream) {
    using namespace ClipStore;
    std::vector<StoredSample> out;
    CAVIFile* f = AVIFileOpen(path.c_str(), false);
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) {
        return out;
    }
    int count = 0;
    AVIGetSampleCount(f, stream, &count);
    std::vector<uint8_t> buffer(1 << 20);
    for (int n = 1; n <= count; ++n) {
        int size = static_cast<int>(buffer.size());
        int64_t time = 0;
        LONG flags = 0;
        EXPECT_TRUE(AVIGetSample(f, stream, n, buffer.data(), &size, &flags, &time));
        out.push_back({static_cast<WORD>(buffer[2] * 256 + buffer[3]), size - 8, time,
                       std::vector<uint8_t>(buffer.begin() + 8, buffer.begin() + size)});
    }
    std::string message;
    (void)AVIFileClose(&f, true, message);
    return out;
}

inline AVIStreamHeader StreamHeader(const std::string& path, int stream) {
    AVIStreamHeader h{};
    ClipStore::CAVIFile* f = ClipStore::AVIFileOpen(path.c_str(), false);
    EXPECT_NE(f, nullptr) << path;
    if (f != nullptr) {
        EXPECT_TRUE(ClipStore::AVIGetStrlStreamHeader(f, stream, &h));
        std::string message;
        (void)ClipStore::AVIFileClose(&f, true, message);
    }
    return h;
}

inline std::string ReadText(const std::string& path) {
    const auto bytes = AviTest::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The real filter; the cut algorithm runs on it with a CutState and trace
// settings of the test's own, so the bounds and the trace can be observed.
class CutFixture : public FilterFixture {
protected:
    void SetUp() override {
        FilterFixture::SetUp();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const char* root = std::getenv("ZFW_TEST_TMP");
        dir_ =
            std::filesystem::path(root != nullptr ? root : std::filesystem::temp_directory_path().string()) /
            "cut" / (std::string(info->test_suite_name()) + "." + info->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ASSERT_EQ(host_->SetNotifyCallback(&CutFixture::Notify, this), S_OK);
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    CutContext Context() {
        CutContext cut;
        cut.services = filter_;
        cut.trace = &trace_;
        cut.state = &state_;
        cut.notify = [this](const std::string& text) { notes_.push_back(text); };
        cut.deliverErrorText = [this](bool hasError, const std::string& text) {
            filter_->DeliverErrorText(hasError, text);
        };
        return cut;
    }

    HRESULT Prepare(const std::string& source, int64_t start, int64_t stop) {
        state_.sourcePath = source;
        CutContext cut = Context();
        return PrepareCut(cut, start, stop, 0);
    }

    HRESULT Execute(const std::string& destination) {
        state_.destinationPath = destination;
        CutContext cut = Context();
        return ExecuteCut(cut);
    }

    // Sample numbers of the selection's records of one stream, in order.
    std::vector<int> Numbers(int stream) const {
        std::vector<int> numbers;
        for (const CutSampleRecord& r : state_.records) {
            if (r.stream == stream) {
                numbers.push_back(r.sampleNumber);
            }
        }
        return numbers;
    }

    static std::vector<int> Range(int first, int last) {
        std::vector<int> v;
        for (int n = first; n <= last; ++n) {
            v.push_back(n);
        }
        return v;
    }

    static HRESULT Notify(int32_t /*kind*/, HRESULT /*code*/, BSTR text, void* context) {
        static_cast<CutFixture*>(context)->notes_.push_back(WideToAnsi(text));
        return S_OK;
    }

    // The ProgressCallback shares contextA with the NotifyCallback: both record here.
    static HRESULT Progress(uint32_t* done, uint32_t* total, void* context) {
        static_cast<CutFixture*>(context)->progress_.emplace_back(*done, *total);
        return S_OK;
    }

    std::filesystem::path dir_;
    std::vector<std::pair<uint32_t, uint32_t>> progress_;
    CutState state_;
    FileTraceInfo trace_;
    std::vector<std::string> notes_;  // NotifyCallback texts, in order
};

}  // namespace CutTest
