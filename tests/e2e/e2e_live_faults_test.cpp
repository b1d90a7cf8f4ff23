// Faults while a recording runs, through the module's interfaces: a disk
// that fills and has space again is told once each way and loses nothing; a
// folder removed under a recording is told at the next sample and the save
// then fails instead of reporting a file it could not write.
#include <filesystem>
#include <set>

#include "clipstore/AviFile.h"
#include "e2e/EndToEndFixture.h"
#include "e2e/FrameCheck.h"
#include "model/RecordingFile.h"
#include "platform/file.h"
#include "platform/file_faults.h"
#include "recording/RefusedAudio.h"

namespace {

using namespace EndToEndTest;
namespace Faults = Platform::FileFaults;

struct LiveCase {
    const char* name;
    int mode;  // 0: the direct temporary AVI; 2: the ring-buffer file until the trigger
};

void PrintTo(const LiveCase& c, std::ostream* os) {
    *os << c.name;
}

class LiveFaults : public EndToEnd, public ::testing::WithParamInterface<LiveCase> {
protected:
    void TearDown() override { Faults::Disarm(); }
};

// The system's text of a Win32 error, as the recorder words it.
std::string SystemText(DWORD code) {
    char text[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

// Every write fails from fromMs to toMs of the stream, as a full disk.
void FullDiskBetween(Schedule& schedule, int64_t fromMs, int64_t toMs) {
    schedule.At(fromMs, Action::Call("disk full", [](Rig&) {
                    Faults::Arm(1, ERROR_DISK_FULL, Faults::Write, true);
                    return S_OK;
                }));
    schedule.At(toMs, Action::Call("space again", [](Rig&) {
                    Faults::Disarm();
                    return S_OK;
                }));
}

std::vector<const Notification*> Texts(const std::vector<Notification>& all) {
    std::vector<const Notification*> texts;
    for (const Notification& n : all) {
        if (n.kind == 1) {
            texts.push_back(&n);
        }
    }
    return texts;
}

// Every write fails from 2 s to 5 s of the recording: one notice when the
// first checkpoint cannot reach the disk, one when writes succeed again,
// and the save keeps every frame with its measurement time.
TEST_P(LiveFaults, FullDiskIsToldOnceEachWayAndLosesNothing) {
    SyntheticOptions options;
    options.width = 16;
    options.height = 8;
    options.frames = 175;
    options.audioChannels = 1;
    SyntheticSource source(options);
    Schedule schedule;
    FullDiskBetween(schedule, 2000, 5000);
    if (GetParam().mode == 2) {
        schedule.At(6900, Action::TriggerStart(7000, 100));
    }
    const Recorded r = Record(source, GetParam().mode, GetParam().mode == 0 ? 0 : 10, false, schedule);
    ASSERT_EQ(r.saved, S_OK);

    const std::vector<const Notification*> texts = Texts(r.notifications);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0]->text.find(SystemText(ERROR_DISK_FULL)), std::string::npos) << texts[0]->text;
    EXPECT_GE(texts[0]->streamMs, 2000);
    EXPECT_LE(texts[0]->streamMs, 3040) << "told at the first checkpoint after the disk filled";
    EXPECT_EQ(texts[1]->text, std::string("File Writer: ") + ZRecordingFile::kWritesRecoveredText);
    EXPECT_GE(texts[1]->streamMs, 5000);
    EXPECT_LE(texts[1]->streamMs, 6040) << "told at the first checkpoint with space again";

    const std::vector<double> seconds = VideoSeconds(Path("out.avi"));
    ASSERT_EQ(seconds.size(), 175u);
    for (size_t i = 0; i < seconds.size(); ++i) {
        ASSERT_NEAR(seconds[i], static_cast<double>(i) * 0.04, 1e-6) << i;
    }
    EXPECT_EQ(DecodeProblems(Path("out.avi")), "");
}

// A disk full from 2 s to 5 s, longer than the write buffer (64 KiB here)
// holds: the samples it cannot take are refused, told once, and the
// recording goes on when space returns, told once more. The saved file has
// every frame before and after; those the disk refused are empty frames in
// their places, as dropped ones are.
TEST_P(LiveFaults, FullDiskLongerThanTheWriteBufferIsRecordedAroundItsGap) {
    ClipStore::Testing::SetWriteBufferSize(64 * 1024);
    SyntheticOptions options;
    options.width = 96;
    options.height = 72;  // 20 KiB frames: three fill the buffer
    options.frames = 175;
    options.audioChannels = 1;
    SyntheticSource source(options);
    Schedule schedule;
    if (GetParam().mode == 2) {
        schedule.At(1000, Action::TriggerStart(1000, 60000));
    }
    FullDiskBetween(schedule, 2000, 5000);
    const Recorded r = Record(source, GetParam().mode, GetParam().mode == 0 ? 0 : 10, false, schedule);
    ClipStore::Testing::SetWriteBufferSize(0);
    ASSERT_EQ(r.saved, S_OK);

    const std::vector<const Notification*> texts = Texts(r.notifications);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0]->text.find(SystemText(ERROR_DISK_FULL)), std::string::npos) << texts[0]->text;
    EXPECT_GE(texts[0]->streamMs, 2000);
    EXPECT_EQ(texts[1]->text, std::string("File Writer: ") + ZRecordingFile::kWritesRecoveredText);
    EXPECT_GE(texts[1]->streamMs, 5000);
    EXPECT_LE(texts[1]->streamMs, 6040);

    const std::vector<double> seconds = VideoSeconds(Path("out.avi"));
    ASSERT_EQ(seconds.size(), 175u);
    int refused = 0;
    for (size_t i = 0; i < seconds.size(); ++i) {
        const double due = static_cast<double>(i) * 0.04;
        if (due < 2.0 || due > 5.04) {
            ASSERT_NEAR(seconds[i], due, 1e-6) << i;
        } else if (seconds[i] < 0) {
            ++refused;  // an empty frame in the refused one's place
        } else {
            ASSERT_NEAR(seconds[i], due, 1e-6) << i;
        }
    }
    EXPECT_GT(refused, 25) << "the disk refused less than a second";
    EXPECT_EQ(DecodeProblems(Path("out.avi")), "");
}

// The audio of a disk full longer than the write buffer holds keeps its
// place: written once space returns, as it came while the held bytes stay
// within their bound, as silence of its length beyond it. A player then plays
// the sound after the gap with its picture, not the gap's length early: the
// file's audio lasts as long as its video, every chunk is the source's (or
// silence), and FFmpeg, GStreamer and MediaInfo read it without a warning.
struct RefusedAudioCase {
    const char* name;
    int mode;
    size_t byteLimit;  // of the audio held as it came; 0: the recorder's
    bool silence;      // the gap's audio is silence
    WORD audioBits = 16;
    char silentByte = 0;  // of the format
};

void PrintTo(const RefusedAudioCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedAudioKept : public EndToEnd, public ::testing::WithParamInterface<RefusedAudioCase> {
protected:
    void TearDown() override {
        Faults::Disarm();
        ClipStore::Testing::SetWriteBufferSize(0);
        RefusedAudioTesting::SetByteLimit(0);
    }

    // The payloads of a file's audio chunks, in order.
    static std::vector<std::string> AudioPayloads(const std::string& path, int stream) {
        std::vector<std::string> payloads;
        ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
        int count = 0;
        ClipStore::AVIGetSampleCount(file, stream, &count);
        std::vector<char> buffer(1 << 20);
        for (int n = 1; n <= count; ++n) {
            int size = static_cast<int>(buffer.size());
            if (!ClipStore::AVIGetSample(file, stream, n, buffer.data(), &size, nullptr, nullptr) ||
                size < 8) {
                break;
            }
            payloads.emplace_back(buffer.data() + 8, static_cast<size_t>(size - 8));
        }
        std::string message;
        (void)ClipStore::AVIFileClose(&file, false, message);
        return payloads;
    }
};

TEST_P(RefusedAudioKept, ByThePlayerAtItsPlace) {
    const RefusedAudioCase& c = GetParam();
    SyntheticOptions options;
    options.width = 96;
    options.height = 72;  // 20 KiB frames: three fill the buffer
    options.frames = 175;
    options.audioChannels = 1;
    options.audioBits = c.audioBits;
    SyntheticSource source(options);
    // The source as recorded without a fault: its pictures and sound.
    ASSERT_EQ(Record(source, 0, 0, false, Schedule()).saved, S_OK);
    std::filesystem::rename(Path("out.avi"), Path("reference.avi"));
    const std::vector<std::string> sourceFrames = FrameCheck::DecodedFrames(Path("reference.avi"));
    const std::vector<std::string> sourceAudio = AudioPayloads(Path("reference.avi"), 1);
    ASSERT_EQ(sourceFrames.size(), 175u);
    ASSERT_EQ(sourceAudio.size(), 175u);

    ClipStore::Testing::SetWriteBufferSize(64 * 1024);
    RefusedAudioTesting::SetByteLimit(c.byteLimit);
    Schedule schedule;
    if (c.mode == 2) {
        schedule.At(1000, Action::TriggerStart(1000, 60000));
    }
    FullDiskBetween(schedule, 2000, 5000);
    ASSERT_EQ(Record(source, c.mode, c.mode == 0 ? 0 : 10, false, schedule).saved, S_OK);
    const std::string out = Path("out.avi");

    FrameCheck::Expectation e;
    e.covered = {{0.0, 2.0}, {5.1, 7.0}};
    const FrameCheck::Result r = FrameCheck::Check(out, sourceFrames, e);
    EXPECT_TRUE(r.problems.empty()) << r.Text();
    EXPECT_EQ(r.parts.size(), 1u) << r.Text();
    EXPECT_NEAR(r.audioDuration, r.videoDuration, 0.041) << r.Text();
    for (const std::string& problem : FrameCheck::PlayedByFfmpegProblems(out, r)) {
        ADD_FAILURE() << problem;
    }
    for (const std::string& problem : FrameCheck::OtherReadersProblems(out, r, e.framePeriod)) {
        ADD_FAILURE() << problem;
    }
    EXPECT_EQ(DecodeProblems(out), "");

    const std::vector<std::string> audio = AudioPayloads(out, 1);
    ASSERT_EQ(audio.size(), sourceAudio.size());
    int silent = 0;
    for (size_t i = 0; i < audio.size(); ++i) {
        if (audio[i] != sourceAudio[i]) {
            ASSERT_TRUE(c.silence) << "chunk " << i << " is not the source's";
            ASSERT_EQ(audio[i], std::string(sourceAudio[i].size(), c.silentByte)) << "chunk " << i;
            ++silent;
        }
    }
    if (c.silence) {
        EXPECT_GT(silent, 25) << "the disk refused less than a second";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedAudioKept,
    ::testing::Values(RefusedAudioCase{"direct_file_as_it_came", 0, 0, false},
                      RefusedAudioCase{"direct_file_as_silence", 0, 1, true},
                      RefusedAudioCase{"ring_file_as_it_came", 2, 0, false},
                      RefusedAudioCase{"ring_file_as_silence", 2, 1, true},
                      RefusedAudioCase{"eight_bit_pcm_as_silence", 0, 1, true, 8, static_cast<char>(0x80)}),
    [](const ::testing::TestParamInfo<RefusedAudioCase>& info) { return std::string(info.param.name); });

// The output's folder removed while the recording runs: the next sample
// tells it (the data would go on into files nobody can find), once, and the
// save reports that it could not write the output.
TEST_P(LiveFaults, RemovedFolderIsToldAtTheNextSampleAndTheSaveFails) {
#ifndef __linux__
    GTEST_SKIP() << "a folder whose files are open cannot be removed here";
#else
    SyntheticOptions options;
    options.width = 16;
    options.height = 8;
    options.frames = 100;
    SyntheticSource source(options);
    const std::string folder = Path("takes");
    std::filesystem::create_directories(folder);
    RigOptions rigOptions;
    rigOptions.host.measureBaseNs = kSecondNs;
    Rig rig(recorder_.Get(), source, rigOptions);
    ASSERT_EQ(rig.Build(), S_OK);
    IZFileWriterFilter* filter = rig.Recorder();
    filter->SetRecordMode(GetParam().mode, 0, 0);
    filter->SetRingBufferDuration(GetParam().mode == 0 ? 0 : 10 * kSecondNs);
    ASSERT_EQ(rig.StartRecording(folder + "/out.avi"), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    rig.PlayUntil(1500);
    ASSERT_TRUE(Texts(rig.TheHost().Notifications()).empty());
    std::filesystem::remove_all(folder);
    // The system's word of the removal has reached the files: the next
    // sample finds it whenever the watching thread gets to run.
    Platform::Testing::SettleNameWatches();
    Schedule schedule;
    if (GetParam().mode == 2) {
        schedule.At(3500, Action::TriggerStart(3500, 100));
    }
    rig.Play(schedule);
    rig.Stop();

    const std::vector<Notification> notifications = rig.TheHost().Notifications();
    const std::vector<const Notification*> texts = Texts(notifications);
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts[0]->text.find(SystemText(ERROR_PATH_NOT_FOUND)), std::string::npos) << texts[0]->text;
    EXPECT_GT(texts[0]->streamMs, 1500);
    EXPECT_LE(texts[0]->streamMs, 1540) << "told at the first sample after the removal";
    // Each file tells it once (in record mode 2 the ring-buffer file, then the
    // direct temporary AVI the trigger starts), not at every checkpoint after.
    std::set<std::string> told;
    for (const Notification* n : texts) {
        EXPECT_TRUE(told.insert(n->text).second) << n->text << " told again at " << n->streamMs << " ms";
    }

    double fps = 0;
    EXPECT_NE(filter->Save(&fps, 0), S_OK);
    EXPECT_FALSE(std::filesystem::exists(folder + "/out.avi"));
#endif
}

INSTANTIATE_TEST_SUITE_P(Files, LiveFaults,
                         ::testing::Values(LiveCase{"direct_file", 0}, LiveCase{"ring_file", 2}),
                         [](const ::testing::TestParamInfo<LiveCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
