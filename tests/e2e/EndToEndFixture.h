// The end-to-end fixture: a recorder made in-process, driven through the
// host kit's rig on the virtual clock, with a folder of its own per test and
// FFmpeg as the reader of what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "HostKit.h"
#include "interop/interop_util.h"
#include "module/ZFileWriterApp.h"
#include "recording/RecordSession.h"

namespace EndToEndTest {

using namespace HostKit;
using Interop::Quote;

constexpr int64_t kSecondNs = 1'000'000'000;

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_FFMPEG();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        folder_ = Interop::TmpDir("e2e/" + name);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        NewRecorder();
    }

    // A recorder made in-process, in recorder_.
    void NewRecorder() {
        HRESULT hr = S_OK;
        CUnknown* object = CreateFileWriterApp(nullptr, &hr);
        ASSERT_NE(object, nullptr);
        void* unknown = nullptr;
        ASSERT_EQ(object->NonDelegatingQueryInterface(IID_IUnknown, &unknown), S_OK);
        recorder_ = ComPtr<IUnknown>(static_cast<IUnknown*>(unknown));
    }

    std::string Path(const std::string& file) const {
        return (std::filesystem::path(folder_) / file).string();
    }
    std::string HostPath(const std::string& file) const { return BuildHost::HostPath(Path(file)); }

    // An H.264 file from FFmpeg with PCM audio: 25 fps, a key frame every
    // `keyInterval` frames.
    std::string MakeH264Source(int seconds, int keyInterval = 25) {
        const std::string path = Path("source.avi");
        const auto r = Interop::Run(
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
            "sine=frequency=440:sample_rate=48000 -t " +
            std::to_string(seconds) + " -c:v libx264 -preset ultrafast -g " + std::to_string(keyInterval) +
            " -bf 0 -pix_fmt yuv420p -c:a pcm_s16le " + Quote(BuildHost::HostPath(path)) + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
        return path;
    }

    // Files left in the folder that the recorder made for itself.
    std::vector<std::string> TemporaryFiles() const {
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
                left.push_back(name);
            }
        }
        return left;
    }

    struct Recorded {
        PlayResult played;
        HRESULT saved = E_FAIL;
        double fps = 0;
        std::vector<SaveDoneRecord> done;
        std::vector<Notification> notifications;
    };

    // Plays the source with the settings and schedule, stops, then saves
    // every finished recording; before the save, `beforeSave` may look at
    // the temporary files.
    Recorded Record(Source& source, int mode, double ringSeconds, bool direct, Schedule schedule,
                    const std::function<void(Rig&)>& configure = {},
                    const std::function<void()>& beforeSave = {}, int saves = 1) {
        Recorded result;
        RigOptions options;
        options.host = host_;
        options.host.measureBaseNs = kSecondNs;
        Rig rig(recorder_.Get(), source, options);
        EXPECT_EQ(rig.Build(), S_OK);
        IZFileWriterFilter* filter = rig.Recorder();
        filter->SetRecordMode(mode, direct ? 1 : 0, 0);
        filter->SetRingBufferDuration(static_cast<LONGLONG>(ringSeconds * kSecondNs));
        if (configure) {
            configure(rig);
        }
        EXPECT_EQ(rig.StartRecording(Path("out.avi")), S_OK);
        Schedule full;
        full.At(0, Action::GraphRun());
        for (const auto& entry : schedule.Entries()) {
            full.At(entry.streamMs, entry.action);
        }
        result.played = rig.Play(full);
        rig.Stop();
        if (beforeSave) {
            beforeSave();
        }
        for (int i = 0; i < saves; ++i) {
            result.saved = filter->Save(&result.fps, 0);
        }
        result.done = rig.TheHost().SavesDone();
        result.notifications = rig.TheHost().Notifications();
        return result;
    }

    static double StreamRate(const std::string& path) {
        ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
        AVIStreamHeader header{};
        if (file != nullptr) {
            ClipStore::AVIGetStrlStreamHeader(file, 0, &header);
            std::string message;
            (void)ClipStore::AVIFileClose(&file, false, message);
        }
        return header.dwScale != 0 ? static_cast<double>(header.dwRate) / header.dwScale : 0.0;
    }

    // Video frames of a file as FFmpeg lists them: the key flag.
    struct Packet {
        bool key;
    };
    std::vector<Packet> VideoPackets(const std::string& path) {
        std::vector<Packet> packets;
        for (const auto& p :
             Interop::Records(Interop::Run("ffprobe -v error -select_streams v:0 -show_entries "
                                           "packet=flags -of compact=p=0 " +
                                           Quote(BuildHost::HostPath(path)))
                                  .out)) {
            packets.push_back({p.at("flags")[0] == 'K'});
        }
        return packets;
    }

    std::vector<bool> KeyFlags(const std::string& path) {
        std::vector<bool> keys;
        for (const Packet& packet : VideoPackets(path)) {
            keys.push_back(packet.key);
        }
        return keys;
    }

    // The measurement time of every video sample of a file, in seconds of
    // stream time (the rig's host answers the stream time plus 1 s).
    static std::vector<double> VideoSeconds(const std::string& path) {
        std::vector<double> seconds;
        ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
        if (file == nullptr) {
            return seconds;
        }
        int count = 0;
        ClipStore::AVIGetSampleCount(file, 0, &count);
        for (int sample = 1; sample <= count; ++sample) {
            int64_t time = -1;
            ClipStore::AVIGetMeasureValue(file, 0, sample, &time);
            seconds.push_back(static_cast<double>(time - kSecondNs) / kSecondNs);
        }
        std::string message;
        (void)ClipStore::AVIFileClose(&file, false, message);
        return seconds;
    }

    // FFmpeg decodes every video packet of the file into a picture, from the
    // first on, and reports nothing: empty, or what went wrong.
    static std::string DecodeProblems(const std::string& path) {
        const std::string warnings = Interop::Warnings(BuildHost::HostPath(path));
        if (!warnings.empty()) {
            return warnings;
        }
        const auto r = Interop::Run(
            "ffprobe -v error -select_streams v:0 -count_frames -count_packets -show_entries "
            "stream=nb_read_frames,nb_read_packets -of compact=p=0 " +
            Quote(BuildHost::HostPath(path)));
        const auto records = Interop::Records(r.out);
        if (records.empty() || records[0].count("nb_read_frames") == 0) {
            return "ffprobe: " + r.out;
        }
        if (records[0].at("nb_read_frames") != records[0].at("nb_read_packets")) {
            return "decoded " + records[0].at("nb_read_frames") + " of " + records[0].at("nb_read_packets") +
                   " packets";
        }
        return "";
    }

    std::string folder_;
    ComPtr<IUnknown> recorder_;
    // The host Record plays against (its measurement base is always 1 s).
    HostOptions host_;
};

}  // namespace EndToEndTest
