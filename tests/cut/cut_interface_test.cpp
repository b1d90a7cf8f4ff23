// IZCutFileWriterFilter and IZFileWriterFilterTest as the host reaches them.
#include <gtest/gtest.h>

#include "CutFixture.h"

using namespace CutTest;

namespace {

// Drives the cut and read-back interfaces with BSTR paths and raw pointers, as a COM host would,
// on small AVI files written by each test. The cut tests follow one order: set the paths,
// PrepareCut, then ExecuteCut or GetCutPosition, which both work on the records that PrepareCut
// left behind. GetCutPosition keeps its place between calls and can change those records, so the
// order of the calls in a test is part of what it checks. The read-back tests name the file in
// each call and need no preparation. Failures are seen in the HRESULT and in the messages gathered
// in notes_.
struct Bstr {
    explicit Bstr(const std::string& text) : value(AnsiToBstr(text)) {}
    ~Bstr() { SysFreeString(value); }
    // A copy would free the same string a second time.
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR value;
};

class CutInterfaceTest : public CutFixture {
protected:
    // The base is set up before the interfaces are queried and torn down after they are released,
    // so both references live inside its lifetime.
    void SetUp() override {
        CutFixture::SetUp();
        ASSERT_EQ(
            app_->NonDelegatingQueryInterface(IID_IZCutFileWriterFilter, reinterpret_cast<void**>(&cut_)),
            S_OK);
        ASSERT_EQ(app_->NonDelegatingQueryInterface(IID_IZFileWriterFilterTest,
                                                    reinterpret_cast<void**>(&readBack_)),
                  S_OK);
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT in SetUp has failed, and then either pointer may still
        // be null.
        if (cut_ != nullptr) {
            cut_->Release();
        }
        if (readBack_ != nullptr) {
            readBack_->Release();
        }
        CutFixture::TearDown();
    }

    // Hands back PrepareCut's result unchecked, so that a test can expect a refusal. The times are
    // passed as addresses of this method's own copies.
    HRESULT PrepareThroughHost(const std::string& source, int64_t start, int64_t stop) {
        Bstr path(source);
        EXPECT_EQ(cut_->SetCutSourceFile(path.value), S_OK);
        return cut_->PrepareCut(&start, &stop, 7);
    }

    // The call answers S_OK even when it has no position to give, so the only sign of that is a
    // value left as it was; pass an initial that cannot be a real answer. With asSampleIndex 1 the
    // result is a 0-based index within the cut, with 0 it is seconds: index 2 is 0.08 s.
    double Position(int64_t measureTime, int64_t timeShift, int32_t asSampleIndex, double initial = -99.0) {
        double position = initial;
        EXPECT_EQ(cut_->GetCutPosition(&position, measureTime, timeShift, asSampleIndex), S_OK);
        return position;
    }

    IZCutFileWriterFilter* cut_ = nullptr;
    IZFileWriterFilterTest* readBack_ = nullptr;
};

TEST_F(CutInterfaceTest, NothingPreparedAfterConstruction) {
    EXPECT_EQ(cut_->IsCutPrepared(), E_FAIL);
    EXPECT_EQ(cut_->ExecuteCut(), E_FAIL);
    EXPECT_EQ(Position(0, 0, 1, 5.0), 5.0);
}

TEST_F(CutInterfaceTest, PrepareAndExecuteThroughTheHostInterface) {
    Source s;
    s.audioChunks = 100;
    s.Write(Path("source.avi"));
    // The arguments are read, not written back, though the cut moves the start.
    int64_t start = 500'000'000;
    const int64_t stop = 1'000'000'000;
    Bstr source(Path("source.avi"));
    Bstr destination(Path("cut.avi"));
    ASSERT_EQ(cut_->SetCutDestinationFile(destination.value), S_OK);
    ASSERT_EQ(cut_->SetCutSourceFile(source.value), S_OK);
    ASSERT_EQ(cut_->PrepareCut(&start, &stop, 0), S_OK);
    EXPECT_EQ(start, 500'000'000);
    EXPECT_EQ(cut_->IsCutPrepared(), S_OK);
    ASSERT_EQ(cut_->ExecuteCut(), S_OK);
    // Samples 11 (400 ms, the key frame before the start) to 27 (1,040 ms, the first past the
    // stop) make 17.
    EXPECT_EQ(ReadStream(Path("cut.avi"), 0).size(), 17u);
    EXPECT_EQ(ReadStream(Path("cut.avi"), 1).size(), 17u);
    EXPECT_TRUE(notes_.empty());
    // The cut keeps the loaded formats to itself: the filter's, which the
    // recordings and the sample path use, stay as they were.
    EXPECT_EQ(filter_->GetMediaInfo()->videoStream, -1);
    EXPECT_EQ(filter_->GetMediaInfo()->audioStream, -1);

    // A refused source unprepares; a missing one leaves the state as it was.
    Source foreign;
    foreign.videoName = "Other Video";
    foreign.Write(Path("foreign.avi"));
    ASSERT_EQ(PrepareThroughHost(Path("missing.avi"), 0, stop), E_FAIL);
    EXPECT_EQ(cut_->IsCutPrepared(), S_OK);
    ASSERT_EQ(PrepareThroughHost(Path("foreign.avi"), 0, stop), E_FAIL);
    EXPECT_EQ(cut_->IsCutPrepared(), E_FAIL);
    EXPECT_EQ(cut_->ExecuteCut(), E_FAIL);
    // Two messages for three failures: ExecuteCut without a prepared cut fails silently.
    EXPECT_EQ(notes_,
              (std::vector<std::string>{"File Writer: AVI file could not be opened.", kCutNotKalvexMessage}));
}

TEST_F(CutInterfaceTest, PositionOfTheExample) {
    Source s;
    s.audioChunks = 100;
    // Stamped 20 ms late: chunk 10 (380 to 420 ms) opens the cut, chunk 27
    // (1,060 ms) ends it.
    s.audioTime = [](int n) { return (n - 1) * kFrameNs + 20'000'000; };
    s.Write(Path("source.avi"));
    ASSERT_EQ(PrepareThroughHost(Path("source.avi"), 500'000'000, 1'000'000'000), S_OK);
    // Sample 13 is stamped 12 * 40 = 480 ms and the cut opens on sample 11, so the index is 13 -
    // 11 = 2.
    EXPECT_EQ(Position(480'000'000, 0, 1), 2.0);  // sample 13
    // The lookup stays on that record.
    EXPECT_NEAR(Position(480'000'000, 0, 0), 0.08, 1e-12);
    // One nanosecond more and sample 13 no longer reaches the time; sample 14 at 520 ms does.
    EXPECT_EQ(Position(480'000'001, 0, 1), 3.0);
    // Past the video records the lookup walks the audio ones (chunk 10 first):
    // chunk 27 is the first that reaches the time.
    EXPECT_EQ(Position(1'040'000'001, 0, 1), 17.0);
    // Index 17 times 40 ms, counted from the audio chunk that opens the cut.
    EXPECT_NEAR(Position(1'040'000'001, 0, 0), 0.68, 1e-12);

    // Beyond every record: unchanged, and every later call returns at once.
    EXPECT_EQ(Position(100'000'000'000, 0, 1, 7.5), 7.5);
    EXPECT_EQ(Position(0, 0, 1, 7.5), 7.5);
    // Only PrepareCut starts the lookup again.
    ASSERT_EQ(PrepareThroughHost(Path("source.avi"), 500'000'000, 1'000'000'000), S_OK);
    EXPECT_EQ(Position(0, 0, 1), 0.0);
}

TEST_F(CutInterfaceTest, TimeShiftLowersTheRecordItAnswersForAndReachesTheDestination) {
    Source s;
    s.frames = 5;
    s.keyEvery = 1;
    s.videoTime = [](int n) { return int64_t{n} * 1000; };  // 1000, 2000, ...
    s.Write(Path("source.avi"));
    ASSERT_EQ(PrepareThroughHost(Path("source.avi"), 0, 10'000), S_OK);
    // Record 1 at 1000 is the first to reach 950, and the shift then lowers it to 900. That is why
    // the same call, made again, finds it too early and goes on to record 2, which drops from 2000
    // to 1900.
    EXPECT_EQ(Position(950, 100, 1), 0.0);  // record 1, now at 900
    EXPECT_EQ(Position(950, 100, 1), 1.0);  // passes over it to record 2, now at 1900
    EXPECT_EQ(Position(3000, 0, 1), 2.0);   // timeShift 0 changes nothing

    Bstr destination(Path("cut.avi"));
    ASSERT_EQ(cut_->SetCutDestinationFile(destination.value), S_OK);
    ASSERT_EQ(cut_->ExecuteCut(), S_OK);
    std::vector<int64_t> times;
    for (const auto& sample : ReadStream(Path("cut.avi"), 0)) {
        times.push_back(sample.time);
    }
    // ExecuteCut stores the shifted times of the two records answered for with a shift; the other
    // three keep the source's.
    EXPECT_EQ(times, (std::vector<int64_t>{900, 1900, 3000, 4000, 5000}));
}

TEST_F(CutInterfaceTest, NullArgumentsAreRefused) {
    const int64_t time = 0;
    EXPECT_EQ(cut_->PrepareCut(nullptr, &time, 0), E_POINTER);
    EXPECT_EQ(cut_->PrepareCut(&time, nullptr, 0), E_POINTER);
    EXPECT_EQ(cut_->GetCutPosition(nullptr, 0, 0, 0), E_POINTER);
    // Opening this path would leave a message, so an empty notes_ shows that the null check comes
    // first.
    Bstr path(Path("missing.avi"));
    LONG stream = 0;
    EXPECT_EQ(readBack_->ReadSampleCount(path.value, nullptr, &stream), E_POINTER);
    EXPECT_EQ(readBack_->ReadSampleCount(path.value, &stream, nullptr), E_POINTER);
    EXPECT_EQ(readBack_->ReadAllMeasureValues(path.value, nullptr), E_POINTER);
    EXPECT_TRUE(notes_.empty()) << "no file was opened";
}

// --- Read-back ---------------------------------------------------------------

TEST_F(CutInterfaceTest, ReadAllMeasureValuesAppendsStreamZeroInSampleOrder) {
    Source three;
    three.frames = 3;
    three.audioChunks = 5;
    three.Write(Path("three.avi"));
    // The value already in the list must survive, which shows that the call appends and does not
    // clear.
    std::list<int64_t> values{7};
    Bstr path(Path("three.avi"));
    ASSERT_EQ(readBack_->ReadAllMeasureValues(path.value, &values), S_OK);
    EXPECT_EQ(values, (std::list<int64_t>{7, 0, 40'000'000, 80'000'000}));

    Source none;
    none.frames = 0;
    none.audioChunks = 2;  // stream 0 is the video stream, without samples
    none.Write(Path("none.avi"));
    Bstr empty(Path("none.avi"));
    ASSERT_EQ(readBack_->ReadAllMeasureValues(empty.value, &values), S_OK);
    // The 7 and the three times from before: a stream without samples succeeds and adds nothing.
    EXPECT_EQ(values.size(), 4u);
}

TEST_F(CutInterfaceTest, ReadSampleDeliversTheStoredChunk) {
    Source s;
    s.audioChunks = 20;
    s.Write(Path("source.avi"));
    Bstr path(Path("source.avi"));
    std::vector<uint8_t> buffer(1024);
    LONG size = static_cast<LONG>(buffer.size());
    int64_t time = 5;
    // Sample numbers start at 1, so sample 11 is stamped 10 * 40 = 400 ms. The size goes in as
    // capacity and comes back as 308, an 8-byte chunk header and 300 bytes of payload.
    ASSERT_EQ(readBack_->ReadSample(path.value, buffer.data(), &size, 0, 11, &time), S_OK);
    EXPECT_EQ(size, 308);
    EXPECT_EQ(buffer[2], 0x64);
    EXPECT_EQ(buffer[3], 0x62);  // 'db'
    EXPECT_EQ(time, 400'000'000);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 8, buffer.begin() + 308), AviTest::Payload(0, 11, 300));
    // A buffer too small for the chunk gets its header alone.
    size = 16;
    ASSERT_EQ(readBack_->ReadSample(path.value, buffer.data(), &size, 1, 3, &time), S_OK);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(buffer[2], 0x77);
    EXPECT_EQ(time, 80'000'000);
    // The last call lowered size to 8, so the full capacity is restored; otherwise the failure
    // below could be blamed on the buffer and not on sample 101 of 100.
    size = static_cast<LONG>(buffer.size());
    EXPECT_EQ(readBack_->ReadSample(path.value, buffer.data(), &size, 0, 101, &time), E_FAIL);

    int64_t measured = 0;
    EXPECT_EQ(readBack_->ReadMeasureValue(path.value, 1, 20, &measured), S_OK);
    EXPECT_EQ(measured, 19 * kFrameNs);
    EXPECT_EQ(readBack_->ReadMeasureValue(path.value, 1, 21, &measured), E_FAIL);

    // On failure the count must keep the -1 it was given, for a stream number past the end as for
    // a negative one.
    const struct {
        int32_t stream;
        HRESULT result;
        int32_t count;
    } counts[] = {{0, S_OK, 100}, {1, S_OK, 20}, {5, E_FAIL, -1}, {-1, E_FAIL, -1}};
    for (const auto& c : counts) {
        SCOPED_TRACE(c.stream);
        LONG stream = c.stream;
        LONG count = -1;
        EXPECT_EQ(readBack_->ReadSampleCount(path.value, &stream, &count), c.result);
        EXPECT_EQ(count, c.count);
    }
    EXPECT_EQ(readBack_->TestReserved(), S_OK);
    // Samples and streams out of range fail by HRESULT alone; no message is sent for them.
    EXPECT_TRUE(notes_.empty());
}

TEST_F(CutInterfaceTest, MissingFileFailsEveryReadWithTheOpenMessage) {
    Bstr path(Path("missing.avi"));
    std::vector<uint8_t> buffer(64);
    LONG size = 64;
    int64_t time = 0;
    LONG stream = 0;
    LONG count = 0;
    std::list<int64_t> values;
    EXPECT_EQ(readBack_->ReadSample(path.value, buffer.data(), &size, 0, 1, &time), E_FAIL);
    EXPECT_EQ(readBack_->ReadMeasureValue(path.value, 0, 1, &time), E_FAIL);
    EXPECT_EQ(readBack_->ReadSampleCount(path.value, &stream, &count), E_FAIL);
    EXPECT_EQ(readBack_->ReadAllMeasureValues(path.value, &values), E_FAIL);
    // One message for each of the four reads, as each opens the file by itself.
    EXPECT_EQ(notes_, std::vector<std::string>(4, "File Writer: AVI file could not be opened."));
    EXPECT_EQ(readBack_->TestReserved(), S_OK);
}

}  // namespace
