// RingBufferFileSet over the real filter as its services and real ClipStore
// files in a scratch folder: phases and numbering, records, empty samples,
// the key-frame file, sets without files, bounded ring-phase records and the
// temporary files left on disk.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buildhost/BuildHost.h"
#include "clipstore/ClipStore.h"
#include "filter/FilterFixture.h"
#include "model/SampleDescriptor.h"
#include "model/StringConversion.h"
#include "platform/dshow.h"
#include "ringbuffer/RingBufferFileSet.h"
#include "ringbuffer/TemporaryFiles.h"

namespace {

// Drives a file set through its public calls and checks four kinds of evidence: the descriptors it
// lists, its counters, the files in the scratch folder and the error text the host receives. The
// fixture prepares the folder and the stream formats, and a test that picks a record mode does so
// before the set is opened. Feed then builds a descriptor and a payload from chunk type, time and
// number, so a later read can regenerate the same bytes instead of keeping a copy. The direct file
// is read back only after CloseDirectFile, and TakeTexts empties the collected text, so each check
// sees just what arrived since the previous one.
constexpr uint16_t kDb = ClipStore::kChunkKeyFrame;
constexpr uint16_t kDc = ClipStore::kChunkFrame;
constexpr uint16_t kWb = ClipStore::kChunkAudio;
// Test times are in nanoseconds. Sample() divides them by 100 for the start and end times, which
// gives the 100 ns units DirectShow uses.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;

// Payload bytes derived from stream and sample number, so that a sample read
// back from the wrong place shows.
std::vector<char> Payload(int stream, int number, int size) {
    std::vector<char> data(static_cast<size_t>(size));
    // Unsigned arithmetic wraps by definition, so the seed and the sequence come out the same on
    // each run. The added 1 keeps the seed from being zero for stream 0, number 0.
    uint32_t x = static_cast<uint32_t>(number) * 2654435761u + static_cast<uint32_t>(stream) * 40503u + 1u;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte of the state, because the low bits of such a generator repeat after
        // short periods.
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// Video sizes run from 200 to 249 and change with the number (3 gives 203, 50 gives 200 again), so
// neighbouring frames differ in length as well as content. Audio blocks are all 64 bytes.
int SizeOf(uint16_t chunkType, int number) {
    return chunkType == kWb ? 64 : 200 + number % 50;
}

// The context must be the address of a vector of strings, which is what SetUp registers. The text
// is converted and copied into the vector at once, so nothing here holds on to the BSTR.
HRESULT CollectText(int32_t /*kind*/, HRESULT /*code*/, BSTR text, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(WideToAnsi(text));
    return S_OK;
}

// The host callbacks share one context: the collected texts.
HRESULT IgnoreTime(int64_t* /*time*/, double* /*number*/, void* /*context*/, int32_t /*batched*/) {
    return S_OK;
}

// The result of the run itself is dropped; a command that fails shows only in the text the caller
// compares.
std::string RunCommand(const std::string& command) {
    std::string out;
    BuildHost::Run(command, &out);
    return out;
}

// Uses EXPECT, so one call reports each field that differs rather than stopping at the first. A
// field added to SampleDescriptor needs a line here too, or a lost value would go unnoticed.
void ExpectSameDescriptor(const SampleDescriptor& a, const SampleDescriptor& b) {
    EXPECT_EQ(a.startTime, b.startTime);
    EXPECT_EQ(a.endTime, b.endTime);
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.stream, b.stream);
    EXPECT_EQ(a.chunkType, b.chunkType);
    EXPECT_EQ(a.measureTime, b.measureTime);
    EXPECT_EQ(a.frameNumber, b.frameNumber);
    EXPECT_EQ(a.inRingBuffer, b.inRingBuffer);
    EXPECT_EQ(a.directNumber, b.directNumber);
    EXPECT_EQ(a.sampleNumber, b.sampleNumber);
}

class FileSet : public FilterFixture {
protected:
    void SetUp() override {
        // The base fixture goes first, since filter_ and host_ are used further down.
        FilterFixture::SetUp();
        const char* root = std::getenv("ZFW_TEST_TMP");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The folder is named after suite and test, for example
        // FileSet.EmptyVideoSamplesInBothPhases, so tests running side by side do not see each
        // other's files.
        folder_ = std::filesystem::path(root != nullptr ? root : "/tmp/zfw_test_tmp") / "engine_fileset" /
                  (std::string(info->test_suite_name()) + "." + info->name());
        // Leftovers of an earlier run would break the exact comparisons with Files(), so the
        // folder starts out empty.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);

        // 25 fps RGB video on stream 0, 8 kHz 16-bit mono audio on stream 1.
        MediaInfo* media = filter_->GetMediaInfo();
        VIDEOINFOHEADER video{};
        // 400'000 units of 100 ns are 40 ms a frame, and 10'000'000 / 400'000 gives the 25.0 that
        // the frame rate check expects.
        video.AvgTimePerFrame = 400'000;
        video.bmiHeader.biSize = 40;
        video.bmiHeader.biWidth = 64;
        video.bmiHeader.biHeight = 48;
        video.bmiHeader.biPlanes = 1;
        video.bmiHeader.biBitCount = 24;
        video.bmiHeader.biSizeImage = 64 * 48 * 3;
        std::memcpy(media->videoFormat, &video, sizeof video);
        media->videoStream = 0;
        // A reference into the media info: the lines below fill waveFormat in place, and the
        // memcpy then puts the same bytes into audioFormat.
        WAVEFORMATEX& wave = media->waveFormat;
        wave.wFormatTag = 1;
        wave.nChannels = 1;
        wave.nSamplesPerSec = 8000;
        wave.wBitsPerSample = 16;
        // Block align is 1 channel times 2 bytes, and the byte rate is 8000 times 2 = 16000; these
        // have to change together with the rate, channels or bits.
        wave.nBlockAlign = 2;
        wave.nAvgBytesPerSec = 16000;
        std::memcpy(media->audioFormat, &wave, sizeof wave);
        media->audioStream = 1;
        media->maxSampleSize = 4096;
        ASSERT_EQ(host_->SetNotifyCallback(CollectText, &texts_), S_OK);
    }

    // Call this before OpenSet: the set creates its files in Open, and which ones appear depends
    // on the mode. It returns void because the ASSERT macros require that.
    void SetMode(int mode, int64_t ringDuration) {
        ASSERT_EQ(host_->SetRingBufferDuration(ringDuration), S_OK);
        ASSERT_EQ(host_->SetRecordMode(mode, 1, 0), S_OK);
    }

    std::string Path(const std::string& name) const { return (folder_ / name).string(); }

    // The files take their names from the base with .avi replaced: run1.avi leads to run1.tmp and,
    // where there is a ring-buffer file, run1ringbuffer.tmp. The set works with the fixture's
    // filter, so it has to be destroyed before the fixture is torn down; a local in the test body
    // is.
    std::unique_ptr<RingBufferFileSet> OpenSet(const std::string& base) {
        auto set = std::make_unique<RingBufferFileSet>(filter_, base, filter_->GetMediaInfo());
        set->Open(SampleSettings());
        return set;
    }

    // Returns bare names in sorted order. Tests compare the whole set, so an unexpected extra file
    // fails as surely as a missing one.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // The error text the host has received since the last call.
    std::vector<std::string> TakeTexts() {
        // The delivery comes before the swap, so that text passed on by this call still belongs to
        // the batch being returned.
        filter_->DeliverErrorText(false, "");
        std::vector<std::string> texts;
        // Swapping with an empty vector hands over the texts and clears the member in one step;
        // the next call starts from nothing.
        texts.swap(texts_);
        return texts;
    }

    // Start, end and position are deliberately one apart: 1000 ms becomes 10'000'000, 10'000'001
    // and 10'000'002. A set that mixed up two of these fields would be caught. directNumber and
    // inRingBuffer stay at their defaults for the set to fill in.
    static SampleDescriptor Sample(uint16_t chunkType, int64_t time, int32_t number) {
        SampleDescriptor d;
        d.startTime = time / 100;
        d.endTime = time / 100 + 1;
        d.position = time / 100 + 2;
        d.size = SizeOf(chunkType, number);
        d.stream = chunkType == kWb ? 1 : 0;
        d.chunkType = chunkType;
        d.measureTime = time;
        d.frameNumber = number;
        d.sampleNumber = number;
        return d;
    }

    // Feeds one sample with its recognisable payload; *out receives the
    // descriptor as the set left it, *numbered what went out in the
    // recording's live numbering.
    bool Feed(RingBufferFileSet& set, uint16_t chunkType, int64_t time, int32_t number, bool triggered,
              SampleDescriptor* out = nullptr, std::vector<NumberedSample>* numbered = nullptr) {
        SampleDescriptor d = Sample(chunkType, time, number);
        const std::vector<char> data = Payload(d.stream, number, d.size);
        // AddSample gets the descriptor by pointer and writes the phase and the direct number into
        // it, so the copy to *out has to come after this call.
        StoredSample stored = set.AddSample(SampleSettings(), &d, data.data(), triggered);
        if (out != nullptr) {
            *out = d;
        }
        if (numbered != nullptr) {
            // Appends instead of replacing, so one vector can gather the output of several calls
            // in arrival order.
            numbered->insert(numbered->end(), stored.numbered.begin(), stored.numbered.end());
        }
        return stored.stored;
    }

    // Every direct record reads back from the closed direct file at
    // (stream, directNumber) with its own payload and time.
    static void ExpectDirectFileMatchesRecords(const RingBufferFileSet& set) {
        ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(set.GetDirectPath().c_str(), false);
        ASSERT_NE(file, nullptr);
        std::vector<char> buffer(8192);
        for (const SampleDescriptor& r : set.GetRecords()) {
            if (r.inRingBuffer) {
                continue;
            }
            SCOPED_TRACE("stream " + std::to_string(r.stream) + " number " + std::to_string(r.directNumber));
            // The size goes in as the buffer's capacity and comes back as the length read, so it
            // is set anew for each record.
            int size = static_cast<int>(buffer.size());
            int64_t time = 0;
            ASSERT_TRUE(ClipStore::AVIGetSample(file, r.stream, r.directNumber, buffer.data(), &size, nullptr,
                                                &time));
            EXPECT_EQ(time, r.measureTime);
            // A read from the direct file returns the 8-byte chunk header ahead of the payload. A
            // 203-byte frame therefore reads as 211 bytes and an empty sample as 8, and the
            // payload comparison starts at offset 8.
            ASSERT_EQ(size, 8 + r.size);
            if (r.size > 0) {
                const std::vector<char> expected = Payload(r.stream, r.sampleNumber, r.size);
                EXPECT_EQ(std::memcmp(buffer.data() + 8, expected.data(), expected.size()), 0);
            }
        }
        std::string message;
        (void)ClipStore::AVIFileClose(&file, false, message);
    }

    // Makes a file on stream 0 with samples numbered from 1, the first a key frame, spaced 40 ms
    // apart; a count of 0 gives an empty file. The caller owns the handle and must either pass it
    // to AdoptKeyFrameFile or close it through the filter.
    ClipStore::CRBAVIFile* MakeRingFile(const std::string& name, int samples) {
        ClipStore::CRBAVIFile* file = nullptr;
        bool error = false;
        std::string text;
        filter_->CreateRingBufferFile(Path(name), &file, true, &error, &text);
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_NE(file, nullptr) << text;
        for (int i = 1; i <= samples; ++i) {
            const uint16_t type = i == 1 ? kDb : kDc;
            const std::vector<char> data = Payload(0, i, SizeOf(type, i));
            EXPECT_TRUE(ClipStore::RBAVIAddSample(file, 0, data.data(), static_cast<int>(data.size()), type,
                                                  i, i * 40 * kMs));
        }
        return file;
    }

    std::filesystem::path folder_;
    std::vector<std::string> texts_;
};

TEST_F(FileSet, RecordMode0StoresEverySampleInTheDirectFile) {
    SetMode(0, 0);
    filter_->GetMediaInfo()->recordTrace = true;
    auto set = OpenSet(Path("run1.avi"));
    EXPECT_EQ(Files(), (std::set<std::string>{"run1.tmp"})) << "no ring-buffer file in record mode 0";
    EXPECT_EQ(set->GetRingFile(), nullptr);
    EXPECT_FALSE(set->IsRingMode());
    EXPECT_DOUBLE_EQ(set->GetFrameRate(), 25.0);
    // The declared formats do not size the save's buffers: what was stored does.
    filter_->GetMediaInfo()->maxSampleSize = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(set->GetMaxSampleSize(), 0);

    struct Step {
        uint16_t type;
        int64_t time;
        int32_t number;
        int32_t directNumber;
    };
    // Audio and video are interleaved to show that each kind has its own direct number: video gets
    // 1, 2, 3 and audio 1, 2, whatever the order of arrival.
    const Step steps[] = {{kDb, 1000 * kMs, 1, 1},
                          {kWb, 1010 * kMs, 1, 1},
                          {kDc, 1040 * kMs, 2, 2},
                          {kWb, 1050 * kMs, 2, 2},
                          {kDc, 1080 * kMs, 3, 3}};
    for (const Step& s : steps) {
        SampleDescriptor d;
        ASSERT_TRUE(Feed(*set, s.type, s.time, s.number, false, &d));
        EXPECT_EQ(d.directNumber, s.directNumber);
        EXPECT_FALSE(d.inRingBuffer);
        // The listed copy keeps all eleven fields, those the set filled too.
        ExpectSameDescriptor(set->GetRecords().back(), d);
    }
    EXPECT_EQ(set->GetRecords().size(), 5u);
    EXPECT_EQ(set->GetMaxSampleSize(), SizeOf(kDc, 3));  // the largest stored
    EXPECT_TRUE(set->HasDirectVideo());
    EXPECT_TRUE(set->HasDirectAudio());
    EXPECT_EQ(set->GetSampleCount(), 5);
    EXPECT_EQ(set->GetFirstDirectTime(), 1000 * kMs);
    EXPECT_GT(set->GetHeaderSize(), 0);
    EXPECT_GT(set->GetSamplesSize(), 0);
    // The rate figures follow video alone. Three frames from 1000 to 1080 ms span two gaps of 40
    // ms, and the audio samples in between leave the count at 3.
    EXPECT_EQ(set->GetFirstRateTime(), 1000 * kMs);
    EXPECT_EQ(set->GetLastRateTime(), 1080 * kMs);
    EXPECT_EQ(set->GetRateFrameCount(), 3);
    const RecordTraceData& trace = set->GetTrace().record;
    // The trace carries the base path given to the set, not the name of the temporary file.
    EXPECT_EQ(trace.name, Path("run1.avi"));
    EXPECT_EQ(trace.startTime, 1000 * kMs);
    EXPECT_EQ(trace.stopTime, 1080 * kMs);
    EXPECT_EQ(trace.videoCount, 3);
    EXPECT_EQ(trace.audioCount, 2);

    set->CloseDirectFile();
    EXPECT_EQ(Files(), (std::set<std::string>{"run1.tmp"})) << "closing keeps the file for the save";
    ExpectDirectFileMatchesRecords(*set);
    // An independent reader counts the packets, so a mistake shared by the store's writer and
    // reader would still show. Error output is merged into the text, which makes any complaint
    // from ffprobe break the exact comparison.
    const std::string probe = RunCommand(
        "ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 '" +
        set->GetDirectPath() + "' 2>&1");
    EXPECT_EQ(probe, "video,3\naudio,2\n");
    EXPECT_TRUE(TakeTexts().empty());

    set.reset();
    EXPECT_TRUE(Files().empty()) << "destruction deletes the direct temporary AVI";
}

TEST_F(FileSet, RingPhaseSwitchesToDirectPhaseOnceAndRenumbers) {
    SetMode(1, 10 * kSec);
    auto set = OpenSet(Path("run1.avi"));
    EXPECT_EQ(Files(), (std::set<std::string>{"run1.tmp", "run1ringbuffer.tmp"}))
        << "the direct file exists from the start in every mode";
    ASSERT_NE(set->GetRingFile(), nullptr);
    EXPECT_TRUE(set->IsRingMode());

    SampleDescriptor d;
    ASSERT_TRUE(Feed(*set, kDb, 1000 * kMs, 1, false, &d));
    EXPECT_TRUE(d.inRingBuffer);
    EXPECT_EQ(d.directNumber, 1);
    ASSERT_TRUE(Feed(*set, kWb, 1010 * kMs, 1, false, &d));
    EXPECT_EQ(d.directNumber, 1);
    ASSERT_TRUE(Feed(*set, kDc, 1040 * kMs, 2, false, &d));
    EXPECT_EQ(d.directNumber, 2) << "numbers advance in ring phase too";
    EXPECT_EQ(ClipStore::RBAVIGetSampleCount(set->GetRingFile()), 3);
    EXPECT_EQ(set->GetSampleCount(), 0) << "0 in ring phase, though records exist";
    EXPECT_EQ(set->GetRecords().size(), 3u);
    EXPECT_FALSE(set->HasDirectVideo());
    EXPECT_FALSE(set->HasDirectAudio());
    EXPECT_EQ(set->GetHeaderSize(), 0);
    EXPECT_EQ(set->GetSamplesSize(), 0);

    // The first triggered sample resets both numbers and goes to the direct file.
    ASSERT_TRUE(Feed(*set, kDc, 1080 * kMs, 3, true, &d));
    EXPECT_FALSE(d.inRingBuffer);
    EXPECT_EQ(d.directNumber, 1);
    EXPECT_FALSE(set->IsRingMode());
    EXPECT_TRUE(set->HasSwitchedToDirect());
    // The switch is never undone, whatever later samples say.
    ASSERT_TRUE(Feed(*set, kWb, 1090 * kMs, 2, false, &d));
    EXPECT_FALSE(d.inRingBuffer);
    EXPECT_EQ(d.directNumber, 1);
    ASSERT_TRUE(Feed(*set, kDc, 1120 * kMs, 4, false, &d));
    EXPECT_EQ(d.directNumber, 2);
    EXPECT_EQ(ClipStore::RBAVIGetSampleCount(set->GetRingFile()), 3) << "the ring-buffer file stops growing";

    EXPECT_TRUE(set->HasDirectVideo());
    EXPECT_TRUE(set->HasDirectAudio());
    // Three ring-phase and three direct samples; once the set has switched, the total covers both
    // files.
    EXPECT_EQ(set->GetSampleCount(), 6);
    EXPECT_EQ(set->GetRateFrameCount(), 2) << "the frame rate counts direct video only";
    EXPECT_EQ(set->GetFirstRateTime(), 1080 * kMs);
    set->CloseDirectFile();
    ExpectDirectFileMatchesRecords(*set);
    int count = 0;
    // Opened again to count stream 0 directly. The record check above looks only for what is
    // listed, so surplus samples in the file would escape it.
    ClipStore::CAVIFile* direct = ClipStore::AVIFileOpen(set->GetDirectPath().c_str(), false);
    ASSERT_TRUE(ClipStore::AVIGetSampleCount(direct, 0, &count));
    EXPECT_EQ(count, 2) << "ring-phase samples never reach the direct file";
    std::string message;
    (void)ClipStore::AVIFileClose(&direct, false, message);
    EXPECT_TRUE(TakeTexts().empty());
}

TEST_F(FileSet, LiveSampleTimesAndFailedDirectAdds) {
    SetMode(0, 0);
    // The callback itself does nothing. The test looks at what AddSample returns in numbered.
    ASSERT_EQ(host_->SetSampleTimeCallback(IgnoreTime, &texts_, 1), S_OK);
    auto set = OpenSet(Path("run1.avi"));
    std::vector<NumberedSample> numbered;
    ASSERT_TRUE(Feed(*set, kDb, 1000 * kMs, 1, false, nullptr, &numbered));
    ASSERT_TRUE(Feed(*set, kWb, 1010 * kMs, 1, false, nullptr, &numbered));
    ASSERT_TRUE(Feed(*set, kDc, 1040 * kMs, 2, false, nullptr, &numbered));
    // Each goes out timed, in arrival order, for the recording to number.
    ASSERT_EQ(numbered.size(), 3u);
    const int64_t times[] = {1000 * kMs, 1010 * kMs, 1040 * kMs};
    const uint16_t types[] = {kDb, kWb, kDc};
    for (size_t i = 0; i < numbered.size(); ++i) {
        EXPECT_EQ(numbered[i].time, times[i]) << i;
        EXPECT_EQ(numbered[i].chunkType, types[i]) << i;
        EXPECT_TRUE(numbered[i].timed) << i;
    }

    // A stream the file does not have: the add fails, the sample is neither
    // listed nor numbered nor reported, and the failure reaches the host.
    SampleDescriptor bad = Sample(kDc, 1080 * kMs, 3);
    // Only the stream number is wrong; size and data are valid, so the failure can come from
    // nothing else in the sample.
    bad.stream = 100;
    const std::vector<char> data = Payload(0, 3, bad.size);
    const StoredSample failed = set->AddSample(SampleSettings(), &bad, data.data(), false);
    EXPECT_FALSE(failed.stored);
    EXPECT_TRUE(failed.numbered.empty());
    EXPECT_EQ(set->GetRecords().size(), 3u);
    // GetVideoNumber is the number the next video sample will get. Two frames are stored, so it is
    // 3, and the failed add did not move it.
    EXPECT_EQ(set->GetVideoNumber(), 3);
    const std::vector<std::string> texts = TakeTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("System error while adding sample to the AVI"), std::string::npos) << texts[0];
}

TEST_F(FileSet, EmptyVideoSamplesInBothPhases) {
    SetMode(1, 10 * kSec);
    auto set = OpenSet(Path("run1.avi"));

    // Ring phase: an empty sample in the ring-buffer file, listed and numbered;
    // nothing goes out in the recording's numbering.
    ASSERT_TRUE(Feed(*set, kDb, 1000 * kMs, 6, false));
    const StoredSample ringStored = set->AddEmptyVideoSample(7, 0, 7);
    ASSERT_TRUE(ringStored.stored);
    EXPECT_TRUE(ringStored.numbered.empty());
    // Taken as a copy, because a reference into the record list could dangle once more samples are
    // added.
    const SampleDescriptor ringEmpty = set->GetRecords().back();
    EXPECT_TRUE(ringEmpty.inRingBuffer);
    EXPECT_EQ(ringEmpty.chunkType, kDc);
    EXPECT_EQ(ringEmpty.size, 0);
    EXPECT_EQ(ringEmpty.measureTime, -1);
    EXPECT_EQ(ringEmpty.position, 7);
    EXPECT_EQ(ringEmpty.frameNumber, 7);
    EXPECT_EQ(ringEmpty.sampleNumber, 7);
    EXPECT_EQ(ringEmpty.directNumber, 2);
    WORD type = 0;
    int64_t time = 0;
    // Preset to -1 so that the expected 0 must really have been written by the call.
    LONG size = -1;
    LONG number = 0;
    // The index counts from 0, so 1 is the second sample in the file, the same one whose
    // directNumber is 2.
    ASSERT_TRUE(ClipStore::RBAVIGetSampleInfo(set->GetRingFile(), 1, &type, &time, &size, &number));
    EXPECT_EQ(type, kDc);
    EXPECT_EQ(time, -1);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(number, 7);

    // Direct phase: an empty 'dc' chunk with time -1 in the direct file.
    ASSERT_TRUE(Feed(*set, kDb, 1080 * kMs, 8, true));
    const StoredSample directStored = set->AddEmptyVideoSample(9, 0, 9);
    ASSERT_TRUE(directStored.stored);
    ASSERT_EQ(directStored.numbered.size(), 1u) << "it takes a video number, untimed";
    EXPECT_FALSE(directStored.numbered[0].timed);
    EXPECT_EQ(directStored.numbered[0].chunkType, kDc);
    EXPECT_EQ(set->GetRecords().back().directNumber, 2);
    EXPECT_FALSE(set->GetRecords().back().inRingBuffer);
    ASSERT_TRUE(Feed(*set, kDc, 1160 * kMs, 10, false));
    EXPECT_EQ(set->GetRecords().back().directNumber, 3);
    // Frames 8, 9 and 10 count, with 9 the empty one. The ring-phase frames 6 and 7 are left out.
    EXPECT_EQ(set->GetRateFrameCount(), 3) << "the empty frame counts once the rate has started";
    EXPECT_EQ(ClipStore::RBAVIGetSampleCount(set->GetRingFile()), 2);
    set->CloseDirectFile();
    ExpectDirectFileMatchesRecords(*set);
    EXPECT_TRUE(TakeTexts().empty());
}

TEST_F(FileSet, AdoptingASecondKeyFrameFileClosesTheFirst) {
    SetMode(0, 0);
    auto set = OpenSet(Path("run1.avi"));
    ClipStore::CRBAVIFile* first = MakeRingFile("run1.kfrb.tmp", 2);
    ClipStore::CRBAVIFile* second = MakeRingFile("u.kfrb.tmp", 3);

    set->AdoptKeyFrameFile(first, Path("run1.kfrb.tmp"));
    EXPECT_EQ(set->GetKeyFrameFile(), first);
    EXPECT_EQ(set->GetSampleCount(), 2) << "the key-frame file's samples join the progress total";

    set->AdoptKeyFrameFile(second, Path("u.kfrb.tmp"));
    EXPECT_EQ(set->GetKeyFrameFile(), second);
    EXPECT_EQ(set->GetKeyFramePath(), Path("u.kfrb.tmp"));
    EXPECT_EQ(Files(), (std::set<std::string>{"run1.tmp", "u.kfrb.tmp"})) << "the first handle was closed";
    // The second file replaces the first in the total: 3, not 2 + 3.
    EXPECT_EQ(set->GetSampleCount(), 3);

    // Closing deletes a ring-buffer file, so adopting the handle already held must not close it
    // first, or the set would keep a dead handle and lose the file.
    set->AdoptKeyFrameFile(second, Path("u.kfrb.tmp"));
    EXPECT_EQ(Files(), (std::set<std::string>{"run1.tmp", "u.kfrb.tmp"})) << "the same handle stays open";
    EXPECT_EQ(ClipStore::RBAVIGetSampleCount(set->GetKeyFrameFile()), 3);

    set.reset();
    EXPECT_TRUE(Files().empty());
    EXPECT_TRUE(TakeTexts().empty());
}

TEST_F(FileSet, WithoutServicesNothingIsStored) {
    const std::string base = Path("run1.avi");
    // With neither services nor media info the calls must fail quietly instead of following a null
    // pointer.
    auto set = std::make_unique<RingBufferFileSet>(nullptr, base, nullptr);
    set->Open(SampleSettings());
    EXPECT_TRUE(Files().empty());
    SampleDescriptor d = Sample(kDb, 1000 * kMs, 1);
    const std::vector<char> data = Payload(0, 1, d.size);
    EXPECT_FALSE(set->AddSample(SampleSettings(), &d, data.data(), false).stored);
    // A null descriptor is refused as well, and neither failed AddSample is listed; the single
    // record counted below comes from the empty sample.
    EXPECT_FALSE(set->AddSample(SampleSettings(), nullptr, data.data(), false).stored);
    EXPECT_FALSE(set->AddEmptyVideoSample(1, 0, 1).stored);
    EXPECT_EQ(set->GetRecordCount(), 1) << "an empty sample is listed whatever the result";
    set->CloseDirectFile();
    set->DiscardFiles();
    // A key-frame file handed to it is still closed with the set.
    set->AdoptKeyFrameFile(MakeRingFile("run1.kfrb.tmp", 1), Path("run1.kfrb.tmp"));
    set.reset();
    EXPECT_TRUE(Files().empty());
}

TEST_F(FileSet, DirectRecordingListsRingPhaseSamplesWithoutStoringThem) {
    SetMode(2, 0);
    ASSERT_TRUE(filter_->IsDirectRecording());
    auto set = OpenSet(Path("run1.avi"));
    EXPECT_EQ(Files(), (std::set<std::string>{"run1.tmp"}));
    EXPECT_EQ(set->GetRingFile(), nullptr);
    for (int i = 1; i <= 20; ++i) {
        SampleDescriptor d;
        // Odd numbers are video and even ones audio, ten of each, which is why the next video
        // number below is 11. Each add reports success although no file takes the sample.
        ASSERT_TRUE(Feed(*set, i % 2 ? kDc : kWb, i * 20 * kMs, i, false, &d));
        EXPECT_TRUE(d.inRingBuffer);
    }
    // Listed and numbered, but no file holds them, so no descriptor is kept.
    EXPECT_EQ(set->GetRecordCount(), 20);
    EXPECT_EQ(set->GetTrimmedRecordCount(), 20);
    EXPECT_TRUE(set->GetRecords().empty());
    EXPECT_EQ(set->GetVideoNumber(), 11);
    // The time of the very first sample survives, even though its descriptor was dropped.
    EXPECT_EQ(set->GetFirstDirectTime(), 20 * kMs);

    SampleDescriptor d;
    ASSERT_TRUE(Feed(*set, kDb, 500 * kMs, 21, true, &d));
    EXPECT_EQ(d.directNumber, 1);
    // Only the triggered sample counts; the twenty before it exist in no file.
    EXPECT_EQ(set->GetSampleCount(), 1) << "the progress total counts what a save can write";
    EXPECT_EQ(Files(), (std::set<std::string>{"run1.tmp"}));
    EXPECT_TRUE(TakeTexts().empty());
}

TEST_F(FileSet, MissingFilesLeaveSamplesUnstoredAndSaySo) {
    SetMode(1, 10 * kSec);
    // The subfolder is never created, so neither file can be made. Open still returns, and both
    // failures arrive joined in a single text.
    auto set = OpenSet(Path("missing/run1.avi"));
    EXPECT_EQ(set->GetDirectFile(), nullptr);
    EXPECT_EQ(set->GetRingFile(), nullptr);
    std::vector<std::string> texts = TakeTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("AVI file could not be created."), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("AVI ring buffer file could not be created."), std::string::npos) << texts[0];

    // Ring phase: still listed and numbered.
    ASSERT_TRUE(Feed(*set, kDb, 1000 * kMs, 1, false));
    ASSERT_TRUE(Feed(*set, kWb, 1010 * kMs, 1, false));
    EXPECT_EQ(set->GetRecordCount(), 2);

    // Direct phase: the add fails plainly, once reported, nothing listed.
    EXPECT_FALSE(Feed(*set, kDc, 1040 * kMs, 2, true));
    EXPECT_EQ(set->GetRecordCount(), 2);
    // Back at 1: the trigger has reset the numbers although the add failed, and a failed sample
    // uses up no number.
    EXPECT_EQ(set->GetVideoNumber(), 1);
    EXPECT_FALSE(set->HasDirectVideo());
    texts = TakeTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "File Writer: File Writer: No temporary AVI file to record the sample into.\n");
    // Not triggered, but the set stays in direct phase, so this add fails too instead of being
    // accepted as a ring-phase sample.
    EXPECT_FALSE(Feed(*set, kDc, 1080 * kMs, 3, false));
    const StoredSample lost = set->AddEmptyVideoSample(4, 0, 4);
    EXPECT_FALSE(lost.stored);
    EXPECT_EQ(lost.numbered.size(), 1u) << "the recording's number advances whatever the result";
    EXPECT_EQ(set->GetRecordCount(), 3) << "the empty sample is listed whatever the result";
    EXPECT_TRUE(TakeTexts().empty()) << "reported once per set";
    // Of the three records only the empty direct-phase one counts; the two ring-phase samples are
    // in no file.
    EXPECT_EQ(set->GetSampleCount(), 1) << "the progress total counts what a save can write";

    set.reset();
    EXPECT_TRUE(TakeTexts().empty());
    EXPECT_EQ(Files(), std::set<std::string>{});
}

TEST_F(FileSet, RingPhaseRecordsStayBoundedOverALongWait) {
    // A ten-minute wait for the trigger at 25 fps with audio, period 2 s + 1 s.
    SetMode(1, 2 * kSec);
    auto set = OpenSet(Path("run1.avi"));
    // 15'000 frames of 40 ms are 600 s.
    constexpr int kFrames = 15'000;
    size_t largest = 0;
    for (int i = 1; i <= kFrames; ++i) {
        const int64_t t = i * 40 * kMs;
        // Frames 1, 26, 51 and so on are key frames, one a second, so a group of pictures is 25
        // frames long.
        ASSERT_TRUE(Feed(*set, i % 25 == 1 ? kDb : kDc, t, i, false));
        ASSERT_TRUE(Feed(*set, kWb, t + 5 * kMs, i, false));
        // The peak is tracked on each pass, since a list that grew large and was trimmed late
        // would look fine at the end.
        largest = std::max(largest, set->GetRecords().size());
    }
    ClipStore::CRBAVIFile* ring = set->GetRingFile();
    const int retained = ClipStore::RBAVIGetSampleCount(ring);
    // Three seconds are 75 frames, one group of pictures adds 25 and the newest frame 1. Doubled
    // for audio, the limit is 202 records out of 30'000 fed.
    EXPECT_LE(largest, 2u * (75 + 25 + 1)) << "about one period and one GOP of both kinds";
    // What is kept mirrors the ring-buffer file one to one.
    ASSERT_EQ(set->GetRecords().size(), static_cast<size_t>(retained));
    // Position i in the list must describe sample i in the file, so the two have to drop their
    // oldest entries in step.
    for (int i = 0; i < retained; ++i) {
        WORD type = 0;
        LONG number = 0;
        ASSERT_TRUE(ClipStore::RBAVIGetSampleInfo(ring, i, &type, nullptr, nullptr, &number));
        const SampleDescriptor& r = set->GetRecords()[static_cast<size_t>(i)];
        ASSERT_EQ(r.chunkType, type) << i;
        ASSERT_EQ(r.sampleNumber, number) << i;
        ASSERT_TRUE(r.inRingBuffer);
    }
    EXPECT_EQ(set->GetRecordCount(), 2 * kFrames);
    EXPECT_EQ(set->GetTrimmedRecordCount(), 2 * kFrames - retained);
    EXPECT_EQ(set->GetVideoNumber(), kFrames + 1);

    // After the trigger: the progress total counts what the files hold, the
    // first time is what the full list would give; ring records are no
    // longer dropped.
    for (int i = 1; i <= 10; ++i) {
        ASSERT_TRUE(Feed(*set, i == 1 ? kDb : kDc, (kFrames + i) * 40 * kMs, kFrames + i, true));
    }
    EXPECT_EQ(set->GetSampleCount(), ClipStore::RBAVIGetSampleCount(ring) + 10);
    EXPECT_EQ(set->GetRecords().size(), static_cast<size_t>(retained) + 10);
    // Frame 1 at 40 ms was trimmed long ago, so the set must remember its time separately from the
    // records.
    EXPECT_EQ(set->GetFirstDirectTime(), 40 * kMs);
    EXPECT_FALSE(set->GetRecords().back().inRingBuffer);
    EXPECT_EQ(set->GetRecords().back().directNumber, 10);
}

TEST_F(FileSet, TemporaryFilesOnDiskAtEachStep) {
    SetMode(1, 10 * kSec);
    auto set = std::make_unique<RingBufferFileSet>(filter_, Path("run1.avi"), filter_->GetMediaInfo());
    EXPECT_TRUE(Files().empty()) << "nothing before Open";
    set->Open(SampleSettings());
    const std::set<std::string> opened = {"run1.tmp", "run1ringbuffer.tmp"};
    EXPECT_EQ(Files(), opened);
    // The names are the same after the second Open, so only a closed earlier file can make room
    // for the new one without leaving a stray behind.
    set->Open(SampleSettings());  // an earlier direct file is closed and made anew
    EXPECT_EQ(Files(), opened);
    ASSERT_TRUE(Feed(*set, kDb, 1000 * kMs, 1, false));
    ASSERT_TRUE(Feed(*set, kWb, 1010 * kMs, 1, false));
    set->AdoptKeyFrameFile(MakeRingFile("run1.kfrb.tmp", 4), Path("run1.kfrb.tmp"));
    EXPECT_EQ(Files(), (std::set<std::string>{"run1.tmp", "run1ringbuffer.tmp", "run1.kfrb.tmp"}));

    bool hasVideo = false;
    bool hasAudio = false;
    set->GetStreamInformation(hasVideo, hasAudio);
    EXPECT_TRUE(hasVideo);
    EXPECT_TRUE(hasAudio);
    // The test owns this index and has to delete it; the set only appends to it.
    ClipStore::CRBAVIFileVirtual* index = ClipStore::RBAVIFileCreateVirtual(-1, true, true);
    set->AppendSampleInformation(index);
    // Four samples from the adopted file and two from the ring-buffer file. Nothing has reached
    // the direct file yet.
    EXPECT_EQ(ClipStore::RBAVIGetSampleCount(index), 4 + 2) << "key-frame file, then ring-buffer file";
    ClipStore::RBAVIDeleteVirtual(&index);

    // Triggers the switch, so that the direct file holds a sample when it is closed. The repeated
    // close and the repeated discard below must both do nothing.
    ASSERT_TRUE(Feed(*set, kDc, 1040 * kMs, 2, true));
    set->CloseDirectFile();
    set->CloseDirectFile();
    EXPECT_EQ(Files(), (std::set<std::string>{"run1.tmp", "run1ringbuffer.tmp", "run1.kfrb.tmp"}));
    set->DiscardFiles();
    EXPECT_TRUE(Files().empty());
    set->DiscardFiles();
    set.reset();
    EXPECT_TRUE(TakeTexts().empty()) << "closing what is closed is no failure";

    // A later set named after a UUID, destroyed without a discard.
    const std::string base = UuidBasePath(FolderOf(Path("run1.avi")), MakeUuidString());
    set = OpenSet(base);
    const std::string name = std::filesystem::path(base).filename().string();
    EXPECT_EQ(Files(), (std::set<std::string>{name + ".tmp", name + "ringbuffer.tmp"}));
    // Triggered from the first sample on, so the ring-buffer file stays empty. The destructor must
    // still remove both files, with no close or discard before it.
    ASSERT_TRUE(Feed(*set, kDb, 1000 * kMs, 1, true));
    set.reset();
    EXPECT_TRUE(Files().empty());
    EXPECT_TRUE(TakeTexts().empty());
}

TEST_F(FileSet, CopyRingBufferFileKeepsEverySample) {
    SetMode(0, 0);
    auto set = OpenSet(Path("run1.avi"));
    // A copy buffer sized from this value could hold none of the samples below, so the copy has to
    // go by what the source contains.
    ASSERT_EQ(set->GetMaxSampleSize(), 0);  // smaller than what the source holds
    ClipStore::CRBAVIFile* from = MakeRingFile("from.tmp", 0);
    // Each size exceeds the one before, so a buffer that fitted the last sample is too small for
    // the next. The final 0 stands for an empty sample, added with no data and time -1.
    const int sizes[] = {10, 116, 117, 500, 3000, 0};
    for (int i = 0; i < 6; ++i) {
        const int number = i + 1;
        if (sizes[i] == 0) {
            ASSERT_TRUE(ClipStore::RBAVIAddSample(from, 0, nullptr, 0, kDc, number, -1));
        } else {
            const std::vector<char> data = Payload(0, number, sizes[i]);
            ASSERT_TRUE(ClipStore::RBAVIAddSample(from, 0, data.data(), sizes[i], i == 0 ? kDb : kDc, number,
                                                  number * kMs));
        }
    }
    ClipStore::CRBAVIFile* to = MakeRingFile("to.tmp", 1);

    ASSERT_TRUE(set->CopyRingBufferFile(from, to));
    ASSERT_EQ(ClipStore::RBAVIGetSampleCount(to), 7) << "appended behind what the target held";
    ASSERT_TRUE(ClipStore::RBAVISetFirstSample(to, -1, false, nullptr));
    std::vector<char> buffer(4096);
    int size = static_cast<int>(buffer.size());
    // Each read moves on to the next sample. This one passes over the sample the target already
    // held, so the loop starts at the first copied one.
    ASSERT_TRUE(ClipStore::RBAVIGetSample(to, nullptr, buffer.data(), &size, nullptr, nullptr, nullptr));
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        int stream = -1;
        WORD type = 0;
        int64_t time = 0;
        int number = 0;
        // The previous read left its own length here. Without the reset, the 116-byte sample would
        // be offered only 10 bytes of room.
        size = static_cast<int>(buffer.size());
        ASSERT_TRUE(ClipStore::RBAVIGetSample(to, &stream, buffer.data(), &size, &type, &time, &number));
        EXPECT_EQ(number, i + 1);
        // Ring-buffer reads return the payload alone, without the 8 header bytes that a
        // direct-file read puts in front.
        ASSERT_EQ(size, sizes[i]);
        if (sizes[i] == 0) {
            EXPECT_EQ(type, kDc);
            EXPECT_EQ(time, -1);
        } else {
            EXPECT_EQ(time, number * kMs);
            const std::vector<char> expected = Payload(0, number, sizes[i]);
            EXPECT_EQ(std::memcmp(buffer.data(), expected.data(), expected.size()), 0);
        }
    }
    (void)set->CopyRingBufferFile(nullptr, to);
    (void)set->CopyRingBufferFile(from, nullptr);
    // A null source or target leaves the target as it was.
    EXPECT_EQ(ClipStore::RBAVIGetSampleCount(to), 7);
    // The set never adopted these two handles, so the test closes them itself.
    filter_->CloseRingBufferFile(&from);
    filter_->CloseRingBufferFile(&to);
}

}  // namespace
