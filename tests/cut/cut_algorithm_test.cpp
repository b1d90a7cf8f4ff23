// The cut's selection and copy on recording-like files of our own library.
#include <gtest/gtest.h>

#include "CutFixture.h"

using namespace CutTest;
using ClipStore::kChunkAudio;
using ClipStore::kChunkFrame;
using ClipStore::kChunkKeyFrame;

namespace {

class CutAlgorithmTest : public CutFixture {
protected:
    // 100 frames at 25 fps, a key frame every 10, and beside them 100
    // 0.04 s audio chunks (16-bit stereo, 48 kHz).
    std::string AudioVideo(const std::string& name = "source.avi") {
        Source s;
        s.audioChunks = 100;
        s.Write(Path(name));
        return Path(name);
    }
};

TEST_F(CutAlgorithmTest, ExampleSelectsFromTheKeyFrameBeforeTheStartToTheFirstFrameAfterTheStop) {
    const std::string source = AudioVideo();
    ASSERT_EQ(Prepare(source, 500'000'000, 1'000'000'000), S_OK);
    EXPECT_TRUE(state_.prepared);
    EXPECT_EQ(Numbers(0), Range(11, 27));
    EXPECT_EQ(state_.foundStartTime, 400'000'000);
    EXPECT_EQ(state_.startTime, 400'000'000);
    EXPECT_EQ(state_.stopTime, 1'000'000'000);
    EXPECT_DOUBLE_EQ(state_.videoStartSeconds, 0.4);
    EXPECT_DOUBLE_EQ(state_.videoEndSeconds, 1.08);
    EXPECT_EQ(state_.firstVideoSample, 11);
    EXPECT_EQ(state_.lastVideoSample, 27);
    // Chunk 11 starts exactly at 0.4 s: it plays over the first frame and
    // opens the cut; chunk 27 is the last begun before the last frame ends.
    EXPECT_EQ(Numbers(1), Range(11, 27));
    EXPECT_EQ(state_.firstAudioSample, 11);
    EXPECT_EQ(state_.lastAudioSample, 27);
    EXPECT_DOUBLE_EQ(state_.audioEndSeconds, 1.04);
    EXPECT_EQ(state_.largestChunkSize, 7'680u);
    // Reading order: all video records, then all audio records.
    ASSERT_EQ(state_.records.size(), 34u);
    EXPECT_EQ(state_.records[16].stream, 0);
    EXPECT_EQ(state_.records[17].stream, 1);
    EXPECT_TRUE(notes_.empty());

    const std::string destination = Path("cut.avi");
    ASSERT_EQ(Execute(destination), S_OK);
    EXPECT_TRUE(notes_.empty()) << notes_.front();
    const auto video = ReadStream(destination, 0);
    const auto audio = ReadStream(destination, 1);
    ASSERT_EQ(video.size(), 17u);
    ASSERT_EQ(audio.size(), 17u);
    const auto sourceVideo = ReadStream(source, 0);
    const auto sourceAudio = ReadStream(source, 1);
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(video[i].type, sourceVideo[10 + i].type) << i;
        EXPECT_EQ(video[i].time, sourceVideo[10 + i].time) << i;
        EXPECT_EQ(video[i].payload, sourceVideo[10 + i].payload) << i;
    }
    EXPECT_EQ(video.front().type, kChunkKeyFrame);
    for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_EQ(audio[i].time, sourceAudio[10 + i].time) << i;
        EXPECT_EQ(audio[i].payload, sourceAudio[10 + i].payload) << i;
    }
    // The audio starts with the video.
    EXPECT_EQ(StreamHeader(destination, 1).dwStart, 0u);
    EXPECT_EQ(StreamHeader(destination, 0).dwScale, 400'000u);
    EXPECT_EQ(StreamHeader(destination, 0).dwRate, 10'000'000u);
}

TEST_F(CutAlgorithmTest, StartFallsOnTheLastKeyFrameTheSearchProbed) {
    const std::string source = AudioVideo();
    const struct {
        int64_t start;
        int first;
    } cases[] = {{500'000'000, 11}, {800'000'000, 21}, {790'000'000, 11}, {0, 1}, {3'950'000'000, 91}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        ASSERT_EQ(Prepare(source, c.start, 4'000'000'000), S_OK);
        ASSERT_FALSE(Numbers(0).empty());
        EXPECT_EQ(Numbers(0).front(), c.first);
        EXPECT_EQ(state_.firstVideoSample, c.first);
        EXPECT_EQ(state_.foundStartTime, (c.first - 1) * kFrameNs);
    }
}

TEST_F(CutAlgorithmTest, KeyFrameSearchKeepsNoBestCandidate) {
    // Key frames at 0, 40, 80 and 120 and the target 42: the search ends on 80.
    Source s;
    s.frames = 4;
    s.keyEvery = 1;
    s.videoTime = [](int n) { return int64_t{n - 1} * 40; };
    s.Write(Path("keys.avi"));
    ClipStore::CAVIFile* f = ClipStore::AVIFileOpen(Path("keys.avi").c_str(), false);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(FindCutStartSample(f, 0, kChunkKeyFrame, 4, 42), 3);
    EXPECT_EQ(FindCutStartSample(f, 0, kChunkKeyFrame, 0, 42), 1);
    EXPECT_EQ(FindCutStartSample(f, 0, kChunkKeyFrame, -1, 42), 1);
    std::string message;
    (void)ClipStore::AVIFileClose(&f, true, message);
}

TEST_F(CutAlgorithmTest, AudioOnlyIsSelectedByMeasurementTime) {
    Source s;
    s.video = false;
    s.audioChunks = 100;
    s.Write(Path("audio.avi"));
    ASSERT_EQ(Prepare(Path("audio.avi"), 500'000'000, 1'000'000'000), S_OK);
    // The search ends on chunk 13 (480 ms); the pass ends after the first chunk beyond the stop.
    EXPECT_EQ(Numbers(0), Range(13, 27));
    EXPECT_EQ(state_.foundStartTime, 480'000'000);
    EXPECT_EQ(state_.startTime, 480'000'000);
    EXPECT_DOUBLE_EQ(state_.audioStartSeconds, 0.48);

    ASSERT_EQ(Execute(Path("cut.avi")), S_OK);
    const auto audio = ReadStream(Path("cut.avi"), 0);
    ASSERT_EQ(audio.size(), 15u);
    EXPECT_EQ(audio.front().time, 480'000'000);
    EXPECT_EQ(audio.back().time, 1'040'000'000);
}

// Audio stamped 20 ms after its place beside the video: chunk 10 (380 to
// 420 ms) plays over the first frame at 400 ms though it lies before it as
// played; the cut opens with it.
TEST_F(CutAlgorithmTest, OpensWithTheChunkOverItsFirstFrameByTime) {
    Source s;
    s.audioChunks = 100;
    s.audioTime = [](int n) { return (n - 1) * kFrameNs - 20'000'000; };
    s.Write(Path("source.avi"));
    ASSERT_EQ(Prepare(Path("source.avi"), 500'000'000, 1'000'000'000), S_OK);
    ASSERT_FALSE(Numbers(1).empty());
    EXPECT_EQ(Numbers(1).front(), 11);
    s.audioTime = [](int n) { return (n - 1) * kFrameNs + 20'000'000; };
    s.Write(Path("later.avi"));
    ASSERT_EQ(Prepare(Path("later.avi"), 500'000'000, 1'000'000'000), S_OK);
    ASSERT_FALSE(Numbers(1).empty());
    EXPECT_EQ(Numbers(1).front(), 10);
}

TEST_F(CutAlgorithmTest, StopBeyondTheEndSelectsEverySampleFromTheStart) {
    ASSERT_EQ(Prepare(AudioVideo(), 500'000'000, 60'000'000'000), S_OK);
    EXPECT_EQ(Numbers(0), Range(11, 100));
    EXPECT_EQ(Numbers(1), Range(11, 100));
    EXPECT_EQ(state_.lastVideoSample, 100);
    EXPECT_DOUBLE_EQ(state_.videoEndSeconds, 4.0);
}

TEST_F(CutAlgorithmTest, EmptySamplesAreKeptBetweenStartAndStopAndDroppedAtTheEnd) {
    Source s;
    s.emptyFrames = {15, 16, 99, 100};
    s.Write(Path("dropped.avi"));
    ASSERT_EQ(Prepare(Path("dropped.avi"), 500'000'000, 60'000'000'000), S_OK);
    // 15 and 16 are held until 17 reaches the start; 99 and 100 never see a later sample.
    EXPECT_EQ(Numbers(0), Range(11, 98));

    ASSERT_EQ(Execute(Path("cut.avi")), S_OK);
    const auto video = ReadStream(Path("cut.avi"), 0);
    ASSERT_EQ(video.size(), 88u);
    for (size_t i : {4u, 5u}) {  // samples 15 and 16
        EXPECT_EQ(video[i].size, 0) << i;
        EXPECT_EQ(video[i].type, kChunkFrame) << i;
        EXPECT_EQ(video[i].time, -1) << i;
    }
    EXPECT_EQ(video[6].size, 117);
}

TEST_F(CutAlgorithmTest, SourceWithoutVersionIsRefused) {
    Source s;
    s.videoName = "Some Video";
    s.audioChunks = 10;
    s.Write(Path("foreign.avi"));
    // An earlier accepted cut's selection stays, but nothing is prepared any more.
    ASSERT_EQ(Prepare(AudioVideo(), 500'000'000, 1'000'000'000), S_OK);
    ASSERT_EQ(Prepare(Path("foreign.avi"), 0, 1'000'000'000), E_FAIL);
    EXPECT_FALSE(state_.prepared);
    EXPECT_EQ(state_.records.size(), 34u);
    EXPECT_EQ(notes_, std::vector<std::string>{kCutNotKalvexMessage});
    EXPECT_EQ(Execute(Path("cut.avi")), E_FAIL);
    EXPECT_FALSE(std::filesystem::exists(Path("cut.avi")));
}

TEST_F(CutAlgorithmTest, SampleUnreadableBetweenTheStepsIsLeftOutSilently) {
    const std::string source = AudioVideo();
    ASSERT_EQ(Prepare(source, 500'000'000, 1'000'000'000), S_OK);
    // Break the chunk header of video sample 13 ("00dc", 113 bytes: the only one of that size) in place.
    auto bytes = AviTest::ReadFile(source);
    const uint8_t header[8] = {'0', '0', 'd', 'c', 113, 0, 0, 0};
    const auto at = std::search(bytes.begin(), bytes.end(), std::begin(header), std::end(header));
    ASSERT_NE(at, bytes.end());
    at[4] = 114;
    AviTest::WriteFile(source, bytes);

    ASSERT_EQ(Execute(Path("cut.avi")), S_OK);
    EXPECT_TRUE(notes_.empty()) << notes_.front();
    const auto video = ReadStream(Path("cut.avi"), 0);
    ASSERT_EQ(video.size(), 16u);
    EXPECT_EQ(video[1].time, 11 * kFrameNs);  // sample 12
    EXPECT_EQ(video[2].time, 13 * kFrameNs);  // sample 14
}

TEST_F(CutAlgorithmTest, WithoutAFrameRateTheAudioIsSelectedByTimeNotByAnEarlierCut) {
    // An earlier cut leaves its video bounds (0.4 s to 1.08 s) in the state.
    ASSERT_EQ(Prepare(AudioVideo(), 500'000'000, 1'000'000'000), S_OK);
    Source s;
    s.avgTimePerFrame = 0;  // dwScale 0
    s.audioChunks = 100;
    s.Write(Path("norate.avi"));
    notes_.clear();
    ASSERT_EQ(Prepare(Path("norate.avi"), 2'000'000'000, 2'400'000'000), S_OK);
    EXPECT_TRUE(state_.prepared);
    EXPECT_EQ(notes_, std::vector<std::string>{kCutNoFrameRateMessage});
    EXPECT_TRUE(Numbers(0).empty());
    EXPECT_EQ(Numbers(1), Range(51, 62));
    EXPECT_EQ(state_.foundStartTime, 2'000'000'000);

    ASSERT_EQ(Execute(Path("cut.avi")), S_OK);
    EXPECT_EQ(ReadStream(Path("cut.avi"), 1).size(), 12u);
    EXPECT_EQ(StreamHeader(Path("cut.avi"), 1).dwStart, 0u);
}

TEST_F(CutAlgorithmTest, AudioWithoutAChunkDurationEndsWithAMessage) {
    const struct {
        const char* name;
        bool video;
        std::function<void(Source&)> change;
    } cases[] = {
        {"zero block align", true, [](Source& s) { s.wave.nBlockAlign = 0; }},
        {"zero sample rate", true, [](Source& s) { s.wave.nSamplesPerSec = 0; }},
        {"empty first chunk", true, [](Source& s) { s.audioBytes = 0; }},
        {"zero block align, audio only", false, [](Source& s) { s.wave.nBlockAlign = 0; }},
        {"empty first chunk, audio only", false, [](Source& s) { s.audioBytes = 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Source s;
        s.video = c.video;
        s.audioChunks = 100;
        c.change(s);
        s.Write(Path("source.avi"));
        notes_.clear();
        ASSERT_EQ(Prepare(Path("source.avi"), 500'000'000, 1'000'000'000), S_OK);
        const int audioStream = c.video ? 1 : 0;
        EXPECT_TRUE(Numbers(audioStream).empty());
        if (c.video) {
            EXPECT_EQ(Numbers(0), Range(11, 27));
        }
        EXPECT_EQ(notes_, std::vector<std::string>{kCutNoAudioChunkMessage});
        ASSERT_EQ(Execute(Path("cut.avi")), S_OK);
        EXPECT_EQ(ReadStream(Path("cut.avi"), audioStream).size(), 0u);
    }
}

TEST_F(CutAlgorithmTest, ProgressCountsRecordsWhileCopying) {
    ASSERT_EQ(Prepare(AudioVideo(), 500'000'000, 1'000'000'000), S_OK);
    ASSERT_EQ(host_->SetProgressCallback(&CutFixture::Progress, this), S_OK);
    ASSERT_EQ(Execute(Path("cut.avi")), S_OK);
    ASSERT_EQ(progress_.size(), 35u);
    EXPECT_EQ(progress_.front(), std::make_pair(0u, 34u));
    EXPECT_EQ(progress_.back(), std::make_pair(34u, 34u));
}

TEST_F(CutAlgorithmTest, ExecuteCopiesInSecondsOrderAndCanRunAgain) {
    ASSERT_EQ(Prepare(AudioVideo(), 500'000'000, 1'000'000'000), S_OK);
    ASSERT_EQ(Execute(Path("cut.avi")), S_OK);
    for (size_t i = 1; i < state_.records.size(); ++i) {
        EXPECT_LE(state_.records[i - 1].seconds, state_.records[i].seconds);
    }
    ASSERT_EQ(Execute(Path("again.avi")), S_OK);
    EXPECT_EQ(AviTest::ReadFile(Path("again.avi")), AviTest::ReadFile(Path("cut.avi")));
}

TEST_F(CutAlgorithmTest, StructureLogSwitchLogsTheDestination) {
    ASSERT_EQ(Prepare(AudioVideo(), 500'000'000, 1'000'000'000), S_OK);
    ASSERT_EQ(Execute(Path("plain.avi")), S_OK);
    trace_.structureLog = true;
    ASSERT_EQ(Execute(Path("logged.avi")), S_OK);
    EXPECT_FALSE(std::filesystem::exists(Path("plain.avi__AVI_STRUCTURE.log")));
    EXPECT_TRUE(std::filesystem::exists(Path("logged.avi__AVI_STRUCTURE.log")));
}

TEST_F(CutAlgorithmTest, CutIntoItsOwnSourceLeavesTheSourceAlone) {
    const std::string source = AudioVideo();
    const auto before = AviTest::ReadFile(source);
    ASSERT_EQ(Prepare(source, 500'000'000, 1'000'000'000), S_OK);
    ASSERT_EQ(Execute(source), S_OK);
    EXPECT_EQ(AviTest::ReadFile(source), before);
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0], std::string("File Writer: ") + kCutIntoSourceMessage);
}

TEST_F(CutAlgorithmTest, DestinationThatCannotBeCreatedIsReported) {
    ASSERT_EQ(Prepare(AudioVideo(), 500'000'000, 1'000'000'000), S_OK);
    ASSERT_EQ(Execute(Path("missing/cut.avi")), S_OK);
    EXPECT_EQ(notes_, std::vector<std::string>{"File Writer: File Writer: AVI file could not be created.\n"});
}

TEST_F(CutAlgorithmTest, SourceGoneBeforeExecuteWritesNothing) {
    const std::string source = AudioVideo();
    ASSERT_EQ(Prepare(source, 500'000'000, 1'000'000'000), S_OK);
    std::filesystem::remove(source);
    ASSERT_EQ(Execute(Path("cut.avi")), S_OK);
    EXPECT_FALSE(std::filesystem::exists(Path("cut.avi")));
    EXPECT_EQ(notes_, std::vector<std::string>{"File Writer: AVI file could not be opened."});
}

TEST_F(CutAlgorithmTest, LoadMediaInfoTakesStreamsAndFormatsFromTheFile) {
    MediaInfo media;
    EXPECT_EQ(LoadMediaInfoFromAvi(nullptr, &media), E_FAIL);
    EXPECT_EQ(media.videoStream, -1);

    Source s;
    s.audioChunks = 3;
    s.wave.nSamplesPerSec = 44'100;
    s.Write(Path("source.avi"));
    ClipStore::CAVIFile* f = ClipStore::AVIFileOpen(Path("source.avi").c_str(), false);
    ASSERT_NE(f, nullptr);
    media.isH264 = true;
    media.maxSampleSize = 1234;
    ASSERT_EQ(LoadMediaInfoFromAvi(f, &media), S_OK);
    std::string message;
    (void)ClipStore::AVIFileClose(&f, true, message);
    EXPECT_EQ(media.videoStream, 0);
    EXPECT_EQ(media.audioStream, 1);
    EXPECT_FALSE(media.isH264);
    EXPECT_EQ(media.maxSampleSize, 1234);
    VIDEOINFOHEADER video;
    std::memcpy(&video, media.videoFormat, sizeof video);
    EXPECT_EQ(video.AvgTimePerFrame, 400'000);
    EXPECT_EQ(video.bmiHeader.biWidth, 64);
    EXPECT_EQ(video.bmiHeader.biSize, 40u);
    EXPECT_EQ(media.waveFormat.nSamplesPerSec, 44'100u);
    EXPECT_EQ(media.waveFormat.nBlockAlign, 4);
    EXPECT_EQ(std::memcmp(media.audioFormat, &media.waveFormat, sizeof(WAVEFORMATEX)), 0);
}

// A cut of a cut whose audio already starts nearly as late as a stream
// header can say: the start saturates instead of wrapping.
TEST_F(CutAlgorithmTest, AudioStartBeyondTheHeadersRangeIsTheLargestItCanSay) {
    Source s;
    s.audioChunks = 100;
    s.audioStart = 0xFFFFFF00u;
    // Chunks without times: the cut places them as the source plays them.
    s.audioTime = [](int) { return int64_t{-1}; };
    // The video stamped two frames after the audio beside it: the cut's
    // sound begins two chunks after its first frame as played.
    s.videoTime = [](int n) { return (n + 1) * kFrameNs; };
    s.Write(Path("source.avi"));
    ASSERT_EQ(Prepare(Path("source.avi"), 500'000'000, 1'000'000'000), S_OK);
    ASSERT_EQ(Execute(Path("cut.avi")), S_OK);
    EXPECT_EQ(StreamHeader(Path("cut.avi"), 1).dwStart, 0xFFFFFFFFu);
}

// Audio chunks of 0.25 s that begin 0.5 s after 25 fps video (the audio
// stream starts 24,000 blocks late): the cut from the key frame at 0.4 s
// opens with the audio at 0.5 s, which plays 0.1 s after the first frame
// whichever stream comes first; the video keeps its own rate.
TEST_F(CutAlgorithmTest, AudioStartCountsAudioBlocksAndTheVideoKeepsItsRate) {
    for (const bool audioFirst : {false, true}) {
        SCOPED_TRACE(audioFirst ? "audio first" : "video first");
        Source s;
        s.audioChunks = 16;
        s.audioBytes = 48'000;
        s.audioStart = 24'000;
        s.audioTime = [](int n) { return 500'000'000LL + (n - 1) * 250'000'000LL; };
        s.audioFirst = audioFirst;
        s.Write(Path("source.avi"));
        ASSERT_EQ(Prepare(Path("source.avi"), 500'000'000, 1'000'000'000), S_OK);
        ASSERT_EQ(Execute(Path("cut.avi")), S_OK);
        const int audio = audioFirst ? 0 : 1;
        const AVIStreamHeader video = StreamHeader(Path("cut.avi"), 1 - audio);
        EXPECT_EQ(video.dwScale, 400'000u);
        EXPECT_EQ(video.dwRate, 10'000'000u);
        const AVIStreamHeader sound = StreamHeader(Path("cut.avi"), audio);
        EXPECT_EQ(sound.dwStart, 4'800u);
        ASSERT_NE(sound.dwRate, 0u);
        EXPECT_DOUBLE_EQ(static_cast<double>(sound.dwStart) * sound.dwScale / sound.dwRate, 0.1);
        EXPECT_EQ(ReadStream(Path("cut.avi"), audio).front().time, 500'000'000);
    }
}

// A part before the cut's own whose audio runs two chunks ahead of its video:
// the chunk behind the cut's first frame by position ends exactly where that
// frame begins by time. It plays before the cut, which opens with the chunk
// of its first frame's own time.
TEST_F(CutAlgorithmTest, AChunkThatEndsWhereTheFirstFrameBeginsStaysOut) {
    Source s;
    s.audioChunks = 102;
    s.videoTime = [](int n) { return 80'000'000 + (n - 1) * kFrameNs; };
    s.Write(Path("source.avi"));
    ASSERT_EQ(Prepare(Path("source.avi"), 480'000'000, 1'000'000'000), S_OK);
    EXPECT_EQ(state_.foundStartTime, 480'000'000);
    ASSERT_FALSE(Numbers(1).empty());
    ASSERT_EQ(Execute(Path("cut.avi")), S_OK);
    const auto audio = ReadStream(Path("cut.avi"), 1);
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio.front().time, 480'000'000);
}

// A part after the cut's own, 1 s later, whose audio begins a chunk early by
// position (the part before it ran a chunk short in its audio): the chunks
// placed beside the cut's last frames by position but begun after they ended
// stay with that part.
TEST_F(CutAlgorithmTest, AudioOfAPartAfterTheCutStaysOut) {
    Source s;
    s.audioChunks = 99;
    s.videoTime = [](int n) { return (n - 1) * kFrameNs + (n > 50 ? 1'000'000'000 : 0); };
    s.audioTime = [](int n) { return (n - 1) * kFrameNs + (n > 49 ? 1'040'000'000 : 0); };
    s.Write(Path("source.avi"));
    ASSERT_EQ(Prepare(Path("source.avi"), 400'000'000, 1'900'000'000), S_OK);
    ASSERT_EQ(Execute(Path("cut.avi")), S_OK);
    const auto video = ReadStream(Path("cut.avi"), 0);
    const auto audio = ReadStream(Path("cut.avi"), 1);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(video.back().time, 1'920'000'000);
    EXPECT_EQ(audio.back().time, 1'920'000'000);
}

// Two parts 1 s apart (frames 1..50 from 0 s, 51..100 from 3 s) whose
// source plays the second off its picture: its audio by position does not
// follow its video. The cut from 1 s to 4 s places the audio by its times:
// each part's chunks from the one over its first frame to the last begun
// before its last frame ends, so the chunk of 3 s plays with the frame of 3 s.
TEST_F(CutAlgorithmTest, PartsOfACutPlayInSyncWhateverTheSourcePlayedThemWith) {
    constexpr int64_t kSecond = 1'000'000'000;
    const struct {
        const char* name;
        int audioChunks;
        std::function<int64_t(int)> audioTime;
    } cases[] = {
        {"the first part's audio ran two chunks past its video", 100,
         [](int n) { return n <= 52 ? (n - 1) * kFrameNs : 3 * kSecond + (n - 53) * kFrameNs; }},
        {"a chunk stored between the parts, in neither", 101,
         [](int n) {
             return n <= 50   ? (n - 1) * kFrameNs
                    : n == 51 ? 2'500'000'000
                              : 3 * kSecond + (n - 52) * kFrameNs;
         }},
        {"the second part's audio stamped half a chunk early", 100,
         [](int n) { return n <= 50 ? (n - 1) * kFrameNs : 3 * kSecond - 20'000'000 + (n - 51) * kFrameNs; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Source s;
        s.audioChunks = c.audioChunks;
        s.videoTime = [](int n) { return (n - 1) * kFrameNs + (n > 50 ? kSecond : 0); };
        s.audioTime = c.audioTime;
        s.Write(Path("source.avi"));
        ASSERT_EQ(Prepare(Path("source.avi"), kSecond, 4 * kSecond), S_OK);
        ASSERT_EQ(Execute(Path("cut.avi")), S_OK);
        const auto video = ReadStream(Path("cut.avi"), 0);
        const auto audio = ReadStream(Path("cut.avi"), 1);
        ASSERT_EQ(video.size(), 57u);  // 0.8 s to 2 s and 3 s to 4.08 s
        ASSERT_EQ(video[30].time, 3 * kSecond);
        EXPECT_EQ(StreamHeader(Path("cut.avi"), 1).dwStart, 0u);
        for (size_t i = 0; i < audio.size(); ++i) {
            const int64_t t = audio[i].time;
            EXPECT_TRUE((t > 800'000'000 - kFrameNs && t < 2 * kSecond) ||
                        (t > 3 * kSecond - kFrameNs && t < 4'080'000'000))
                << "chunk " << i << " of " << t << " ns lies beside no frame";
        }
        // Where a player plays the second part's opening chunk, against its first frame.
        size_t opening = 0;
        while (opening < audio.size() && audio[opening].time + kFrameNs <= 3 * kSecond) {
            ++opening;
        }
        ASSERT_LT(opening, audio.size());
        const int64_t played = static_cast<int64_t>(opening) * kFrameNs;
        const int64_t offset = played - 30 * kFrameNs - (audio[opening].time - 3 * kSecond);
        EXPECT_LE(std::llabs(offset), kFrameNs / 2)
            << "the second part plays its audio " << offset << " ns off";
    }
}

// An 18-byte format of a stream that is not audio: the library keeps no
// extra bytes behind it, whatever its cbSize says, so none are copied.
TEST_F(CutAlgorithmTest, LoadMediaInfoCopiesNoExtraBytesBehindAFormatOfAnotherStreamType) {
    ClipStore::CAVIFile* f = ClipStore::AVIFileCreate(Path("odd.avi").c_str(), "");
    ASSERT_NE(f, nullptr);
    AVISTREAMINFOA info{};
    info.fccType = streamtypeVIDEO;
    info.dwScale = 400'000;
    info.dwRate = 10'000'000;
    ASSERT_TRUE(ClipStore::AVIFileCreateStream(f, 0, info));
    WAVEFORMATEX wave = AviTest::AudioFormat();
    wave.cbSize = 19;
    ASSERT_TRUE(ClipStore::AVIStreamSetFormat(f, 0, &wave, 18, nullptr, 0));
    std::string message;
    ASSERT_TRUE(ClipStore::AVIFileClose(&f, true, message)) << message;

    f = ClipStore::AVIFileOpen(Path("odd.avi").c_str(), false);
    ASSERT_NE(f, nullptr);
    MediaInfo media;
    ASSERT_EQ(LoadMediaInfoFromAvi(f, &media), S_OK);
    (void)ClipStore::AVIFileClose(&f, true, message);
    EXPECT_EQ(media.audioStream, 0);
    EXPECT_EQ(media.waveFormat.cbSize, 19);
    EXPECT_EQ(std::count(std::begin(media.audioExtra), std::end(media.audioExtra), 0),
              static_cast<std::ptrdiff_t>(MediaInfo::kAudioExtraSize));
}

// Files that are no sound AVI: the cut refuses them or finds nothing, with a
// message, and always ends.
TEST_F(CutAlgorithmTest, MalformedSourcesFailOrCutNothingAndEnd) {
    const std::string good = AudioVideo("good.avi");
    const auto bytes = AviTest::ReadFile(good);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    std::vector<uint8_t> garbage(8'192);
    uint32_t x = 12345;
    for (auto& b : garbage) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    cases.emplace_back("garbage", garbage);
    auto riffGarbage = garbage;
    std::memcpy(riffGarbage.data(),
                "RIFF\xff\xff\xff\x7f"
                "AVI ",
                12);
    cases.emplace_back("RIFF header on garbage", riffGarbage);
    for (size_t length : {size_t{0}, size_t{11}, size_t{12}, size_t{200}, size_t{2'000}, bytes.size() / 2,
                          bytes.size() - 1}) {
        cases.emplace_back("truncated to " + std::to_string(length),
                           std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(length)));
    }
    // Lying sizes: every size field of the first chunks and lists in turn.
    for (const char* id : {"RIFF", "LIST", "avih", "strh", "strf", "strn", "indx", "JUNK", "idx1", "ix00"}) {
        for (size_t at : AviTest::Find(bytes, id)) {
            for (uint32_t lie : {0u, 7u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
                auto lying = bytes;
                std::memcpy(lying.data() + at + 4, &lie, 4);
                cases.emplace_back(
                    std::string(id) + " at " + std::to_string(at) + " sized " + std::to_string(lie), lying);
            }
            break;
        }
    }
    // A video chunk whose header lies about its size.
    {
        auto lying = bytes;
        const auto payload = AviTest::Payload(0, 21, 300);
        const auto at = std::search(lying.begin(), lying.end(), payload.begin(), payload.end());
        ASSERT_NE(at, lying.end());
        const uint32_t lie = 0x7FFFFFF0u;
        std::memcpy(&*(at - 4), &lie, 4);
        cases.emplace_back("key frame chunk sized 0x7FFFFFF0", lying);
    }
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        AviTest::WriteFile(Path("bad.avi"), content);
        notes_.clear();
        state_ = CutState();
        const HRESULT prepared = Prepare(Path("bad.avi"), 500'000'000, 1'000'000'000);
        if (prepared == E_FAIL) {
            EXPECT_FALSE(notes_.empty());
            continue;
        }
        ASSERT_EQ(prepared, S_OK);
        if (state_.records.empty()) {
            EXPECT_FALSE(notes_.empty()) << "an empty cut says why";
        }
        EXPECT_EQ(Execute(Path("out.avi")), S_OK);
    }
}

}  // namespace
