// The real filter as the engine's services, a scratch folder per test, the
// virtual clock, and helpers that feed samples and look at the temporary
// files on disk.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "clipstore/ClipStore.h"
#include "filter/FilterFixture.h"
#include "model/SampleDescriptor.h"
#include "platform/clock.h"

namespace Engine {

constexpr uint16_t kKey = 0x6462;    // 'db'
constexpr uint16_t kFrame = 0x6463;  // 'dc'
constexpr uint16_t kAudio = 0x7762;  // 'wb'
constexpr int64_t kMs = 1'000'000;   // ns
constexpr int64_t kSecond = 1'000'000'000;
constexpr int kPayload = 400;

// The stream number must agree with the media info of the fixture below: video on stream 0, audio
// on stream 1 once AddAudioStream has run. An audio-only test has to override it.
inline SampleDescriptor Descriptor(uint16_t chunkType, int64_t time, int size = kPayload) {
    SampleDescriptor d;
    d.chunkType = chunkType;
    d.measureTime = time;
    d.size = size;
    d.stream = chunkType == kAudio ? 1 : 0;
    return d;
}

// Payload bytes that tell their sample apart.
inline std::vector<unsigned char> Payload(int64_t time, int size = kPayload) {
    std::vector<unsigned char> data(static_cast<size_t>(size));
    for (size_t i = 0; i < data.size(); ++i) {
        // Byte i is the time in whole milliseconds plus i, cut to eight bits: a sample at 1000 ms
        // starts with 232, 233, 234. Times a multiple of 256 ms apart give equal bytes, so such
        // samples can't be told apart by content.
        data[i] = static_cast<unsigned char>((time / kMs + static_cast<int64_t>(i)) & 0xFF);
    }
    return data;
}

}  // namespace Engine

class EngineFixture : public FilterFixture {
protected:
    void SetUp() override {
        FilterFixture::SetUp();
        // The filter comes from the base SetUp, so that has to run first.
        Platform::SetClock(&clock_);
        const char* root = std::getenv("ZFW_TEST_TMP");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        // Parameterized tests have slashes in both names, which would otherwise nest folders:
        // Cases/PauseEnd becomes Cases_PauseEnd.
        std::replace(name.begin(), name.end(), '/', '_');
        folder_ = std::filesystem::path(root != nullptr ? root : "/tmp") / "engine" / name;
        // Emptied here and not in TearDown: a test's files stay on disk after it, and leftovers of
        // an earlier run would upset tests that compare Files() with an exact set.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);

        MediaInfo* media = filter_->GetMediaInfo();
        VIDEOINFOHEADER video = {};
        // In units of 100 ns, so 400000 is 40 ms.
        video.AvgTimePerFrame = 400000;  // 25 fps
        video.bmiHeader.biSize = 40;
        video.bmiHeader.biWidth = 320;
        video.bmiHeader.biHeight = 240;
        video.bmiHeader.biPlanes = 1;
        video.bmiHeader.biBitCount = 24;
        video.bmiHeader.biCompression = mmioFOURCC('H', '2', '6', '4');
        std::memcpy(media->videoFormat, &video, sizeof video);
        media->videoStream = 0;
        media->maxSampleSize = Engine::kPayload;
    }
    void TearDown() override {
        // Unhooked while clock_ still exists, since the platform holds only a pointer to it.
        Platform::SetClock(nullptr);
        FilterFixture::TearDown();
    }

    void AddAudioStream() {
        MediaInfo* media = filter_->GetMediaInfo();
        // The derived fields must agree: 2 channels of 16 bits make 4 bytes per block, and 48000
        // blocks make 192000 bytes per second.
        media->waveFormat = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        std::memcpy(media->audioFormat, &media->waveFormat, sizeof media->waveFormat);
        media->audioStream = 1;
    }

    std::string Path(const std::string& name) const { return (folder_ / name).string(); }

    // File names in the scratch folder.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    bool Exists(const std::string& path) const { return std::filesystem::exists(path); }

    // The text the filter collected for the host, delivered through its NotifyCallback.
    std::string TakeErrorText() {
        // The callback is a plain function pointer and can't capture text, so it reaches it
        // through this static pointer, which is valid only during the call.
        static std::string* sink = nullptr;
        std::string text;
        sink = &text;
        host_->SetNotifyCallback(
            [](int32_t, HRESULT, BSTR message, void*) -> HRESULT {
                // Each UTF-16 unit is cut to one char, so only ASCII text arrives unchanged.
                for (UINT i = 0; message != nullptr && i < SysStringLen(message); ++i) {
                    *sink += static_cast<char>(message[i]);
                }
                return S_OK;
            },
            nullptr);
        filter_->DeliverErrorText(false, "");
        host_->SetNotifyCallback(nullptr, nullptr);
        sink = nullptr;
        return text;
    }

    // Sample times the host would receive, in the order reported.
    void ReportTimesLive() {
        // The callback discards the times; a test gains a registered receiver, not the values.
        host_->SetSampleTimeCallback([](int64_t*, double*, void*, int32_t) -> HRESULT { return S_OK; },
                                     nullptr, 1);
    }

    Platform::VirtualClock clock_;
    std::filesystem::path folder_;
};
