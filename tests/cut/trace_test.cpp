// The record and cut info traces: their texts whole, and the messages of a
// trace that cannot be written.
#include <gtest/gtest.h>

#include <fstream>

#include "CutFixture.h"
#include "trace/CutInfoTrace.h"
#include "trace/RecordInfoTrace.h"

using namespace CutTest;

namespace {

// Checks the two diagnostic logs, one about a recording and one about a cut, against their exact
// text and against the messages given when they cannot be written. The record trace is tested
// directly on RecordTraceData values that start from Example. The cut trace is mostly tested
// through Prepare and Execute, because its numbers are found by the former and written out by the
// latter. Expected system messages are fetched from Windows at run time through SystemText, so the
// comparisons hold in whatever language the system answers.
std::string SystemText(DWORD code) {
    char text[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    return text;
}

class TraceTest : public CutFixture {
protected:
    // A path in a folder that does not exist, and one whose parent is a regular file.
    std::vector<std::string> UnwritableBases() {
        // The temporary stream is closed at the end of this statement, so the file exists before
        // the paths are used.
        std::ofstream(Path("plain.txt")) << "x";
        return {Path("missing/run1.avi"), Path("plain.txt/run1.avi")};
    }
};

// The numbers are picked to agree: 100 stored and 2 added frames make 102, as do 100 delivered and
// 2 dropped by the hardware. Over the 4 s between start and stop that is 25.5 frames a second,
// within 5 of the AVI rate of 25. The name stays empty, so a test that wants a file must set it.
RecordTraceData Example() {
    RecordTraceData r;
    r.startTime = 1'000'000'000;
    r.stopTime = 5'000'000'000;
    r.videoCount = 100;
    r.audioCount = 50;
    r.addedDroppedFrames = 2;
    r.hwDroppedFrames = 2;
    r.hwDeliveredFrames = 100;
    r.aviFrameRate = 25.0;
    return r;
}

TEST_F(TraceTest, RecordInfoTraceTextWhole) {
    RecordTraceData r = Example();
    r.name = Path("run1.avi");
    std::string error = "untouched";
    ASSERT_TRUE(WriteRecordInfoTrace(r, &error));
    // Success must leave the caller's error text alone.
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(ReadText(Path("run1.avi__RECORD_INFO_TRACE.log")),
              "--- TRACE_RECORD_INFO ---\r\n"
              "Filename: " +
                  Path("run1.avi") +
                  ".log\r\n\r\n"
                  "-------------- INFO ------------------\r\n"
                  "Kalvex Measurement Starttime:\t1000000000\r\n"
                  "Kalvex Measurement StopTime:\t5000000000\r\n"
                  "Audio Sample Count:\t\t50\r\n"
                  "Video Sample Count:\t\t100\r\n"
                  "Added Dropped Frames:\t\t2\r\n"
                  "Hardware called Dropped Frames:\t2\r\n"
                  "Hardware called Nondropped Frames:\t100\r\n"
                  "\r\n------------- CHECKS -----------------\r\n"
                  "Whole Video Sample Count:\t\t102\r\n"
                  "Whole Hardware Video Sample Count:\t102\r\n"
                  ":-) Whole Samplecount from HW and FW are equal\r\n"
                  "\r\nCalculated AVI Framerate:\t\t25.000000\r\n"
                  "Calculated Framerate:\t\t25.500000\r\n"
                  ":-) AVI Framerate is OK\r\n");
}

TEST_F(TraceTest, RecordInfoTraceChecks) {
    // Each case changes one aspect of Example and names the lines that must then appear. The rate
    // check passes only while the two rates differ by less than 5, so the last case, 30.5 against
    // 25.5, fails exactly on the limit. In the case before it, 99 + 2 = 101 hardware frames stand
    // against 102.
    const struct {
        const char* name;
        std::function<void(RecordTraceData&)> change;
        std::vector<std::string> lines;
    } cases[] = {
        {"single sample, rate inside 5",
         [](RecordTraceData& r) {
             // Equal times leave no duration to divide by, and the calculated rate is given as 0.
             // The AVI rate is then compared with 0, so 4.9 still passes.
             r.stopTime = r.startTime;
             r.aviFrameRate = 4.9;
         },
         {"Calculated Framerate:\t\t0.000000\r\n", ":-) AVI Framerate is OK\r\n"}},
        {"single sample, rate 5",
         [](RecordTraceData& r) {
             // The difference is exactly 5, which already counts as too far.
             r.stopTime = r.startTime;
             r.aviFrameRate = 5.0;
         },
         {":-( AVI Framerate isn't OK\r\n"}},
        {"nothing stored",
         [](RecordTraceData& r) {
             // The times are printed as unsigned 64-bit numbers, so -1 shows up as 2^64 - 1.
             r.startTime = -1;
             r.stopTime = -1;
         },
         {"Kalvex Measurement Starttime:\t18446744073709551615\r\n",
          "Kalvex Measurement StopTime:\t18446744073709551615\r\n"}},
        {"counts differ",
         [](RecordTraceData& r) { r.hwDeliveredFrames = 99; },
         {"Whole Hardware Video Sample Count:\t101\r\n",
          ":-( Whole Samplecount from HW and FW aren't equal\r\n"}},
        {"rate far off",
         [](RecordTraceData& r) { r.aviFrameRate = 30.5; },
         {":-( AVI Framerate isn't OK\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case keeps one change from leaking into the next.
        RecordTraceData r = Example();
        c.change(r);
        const std::string text = RecordInfoTraceText(r);
        for (const std::string& line : c.lines) {
            EXPECT_NE(text.find(line), std::string::npos) << line;
        }
    }
}

TEST_F(TraceTest, EmptyNamesWriteNothing) {
    RecordTraceData r = Example();
    std::string error = "untouched";
    EXPECT_TRUE(WriteRecordInfoTrace(r, &error));
    CutTraceRecord c;
    // Only the destination is set. The trace file is named after basePath, which stays empty, so
    // nothing is written and the call still succeeds.
    c.destinationPath = Path("cut.avi");
    EXPECT_TRUE(WriteCutInfoTrace(c, &error));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(TraceTest, TraceThatCannotBeWrittenReportsTheSystemsText) {
    for (const std::string& base : UnwritableBases()) {
        SCOPED_TRACE(base);
        RecordTraceData r = Example();
        r.name = base;
        // Text from before must be replaced, not added to.
        std::string error = "earlier text";
        EXPECT_FALSE(WriteRecordInfoTrace(r, &error));
        EXPECT_EQ(error, "The record info trace could not be written because of this error: " +
                             SystemText(ERROR_PATH_NOT_FOUND));
        CutTraceRecord c;
        c.basePath = base;
        std::string message;
        EXPECT_FALSE(WriteCutInfoTrace(c, &message));
        EXPECT_EQ(message, "The cut info trace could not be written because of this error: " +
                               SystemText(ERROR_PATH_NOT_FOUND));
    }
}

TEST_F(TraceTest, CombinedRecordKeepsTheFirstStartAndTheLastStop) {
    RecordTraceData total;
    RecordTraceData first = Example();
    // Its default times must not be taken for real ones, and its counts add nothing.
    RecordTraceData empty;  // a file set that stored nothing
    RecordTraceData second = Example();
    second.startTime = 6'000'000'000;
    second.stopTime = 9'000'000'000;
    second.videoCount = 75;
    // Set before the parts are combined and expected unchanged afterwards: the parts' own
    // delivered counts, 100 in both filled ones, are not summed into the total.
    total.hwDeliveredFrames = 170;
    for (const RecordTraceData* part : {&first, &empty, &second}) {
        CombineRecordTraceData(&total, *part);
    }
    EXPECT_EQ(total.startTime, 1'000'000'000);
    EXPECT_EQ(total.stopTime, 9'000'000'000);
    // 100 + 0 + 75; the second part keeps Example's 50 audio samples, which gives 100 audio in
    // all.
    EXPECT_EQ(total.videoCount, 175);
    EXPECT_EQ(total.audioCount, 100);
    EXPECT_EQ(total.addedDroppedFrames, 4);
    EXPECT_EQ(total.hwDeliveredFrames, 170);
}

// --- The cut info trace written by ExecuteCut -----------------------------------

class CutTraceTest : public TraceTest {
protected:
    void SetUp() override {
        TraceTest::SetUp();
        // Has to be on before ExecuteCut runs, since that call writes the trace.
        trace_.cutTrace = true;
    }
    // Text for a cut asked for from 500 to 1,000 ms. The start is printed as 400 ms because the
    // cut moves it back to the key frame, sample 11. Sample 27 starts at 1,040 ms, and the video
    // end is given as the end of that frame, 27 * 40 = 1,080 ms. Call it after Prepare, as the
    // source path is read from state_.
    std::string Expected(const std::string& destination, const std::string& audio) {
        return "--- TRACE_CUT_INFO ---\r\n"
               "Filename: " +
               destination +
               "\r\n\r\n"
               "-------------- INFO ------------------\r\n"
               "FileWriter supports Cut: yes\r\n"
               "Source Namepath: " +
               state_.sourcePath +
               "\r\n"
               "Destination Namepath: " +
               destination +
               "\r\n"
               "Kalvex Start Cut Time: 400000000\r\n"
               "Kalvex Stop Cut Time: 1000000000\r\n"
               "Founded Kalvex start cut measure time: 400000000\r\n"
               "Founded Video Start Cut Movie Time: 0.400000\r\n"
               "Founded Video Start Cut Sample Number: 11\r\n"
               "Founded Video End Cut Movie Time: 1.080000\r\n"
               "Founded Video End Cut Sample Number: 27\r\n" +
               audio;
    }
};

TEST_F(CutTraceTest, ExampleCutTracedWhole) {
    Source s;
    s.audioChunks = 100;
    s.Write(Path("source.avi"));
    ASSERT_EQ(Prepare(Path("source.avi"), 500'000'000, 1'000'000'000), S_OK);
    EXPECT_FALSE(std::filesystem::exists(Path("cut.avi__CUT_INFO_TRACE.log")))
        << "PrepareCut writes no trace";
    ASSERT_EQ(Execute(Path("cut.avi")), S_OK);
    // Unlike the video end, the audio end is the start of chunk 27, 26 * 40 = 1,040 ms.
    const std::string expected = Expected(Path("cut.avi"),
                                          "Founded Audio Start Cut Movie Time: 0.400000\r\n"
                                          "Founded Audio Start Cut Sample Number: 11\r\n"
                                          "Founded Audio End Cut Movie Time: 1.040000\r\n"
                                          "Founded Audio End Cut Sample Number: 27\r\n");
    EXPECT_EQ(ReadText(Path("cut.avi__CUT_INFO_TRACE.log")), expected);
    // A second ExecuteCut rewrites the trace from the start.
    std::ofstream(Path("cut.avi__CUT_INFO_TRACE.log"), std::ios::app) << std::string(4096, 'x');
    // No new Prepare is needed: the prepared cut outlives its execution.
    ASSERT_EQ(Execute(Path("cut.avi")), S_OK);
    EXPECT_EQ(ReadText(Path("cut.avi__CUT_INFO_TRACE.log")), expected);
    EXPECT_TRUE(notes_.empty());
}

TEST_F(CutTraceTest, FileWithoutAudioPrintsTheAudioOfThePreviousCut) {
    Source video;
    video.Write(Path("video.avi"));
    // Nothing with audio has been prepared yet, so the audio fields still hold zeros.
    const std::string zeros =
        "Founded Audio Start Cut Movie Time: 0.000000\r\n"
        "Founded Audio Start Cut Sample Number: 0\r\n"
        "Founded Audio End Cut Movie Time: 0.000000\r\n"
        "Founded Audio End Cut Sample Number: 0\r\n";
    ASSERT_EQ(Prepare(Path("video.avi"), 500'000'000, 1'000'000'000), S_OK);
    ASSERT_EQ(Execute(Path("first.avi")), S_OK);
    EXPECT_EQ(ReadText(Path("first.avi__CUT_INFO_TRACE.log")), Expected(Path("first.avi"), zeros));

    Source both;
    both.audioChunks = 100;
    both.Write(Path("both.avi"));
    ASSERT_EQ(Prepare(Path("both.avi"), 500'000'000, 1'000'000'000), S_OK);
    // The first file is prepared but never executed, so the audio numbers found in the second
    // trace come from its preparation. Preparing a file without audio does not reset them.
    ASSERT_EQ(Prepare(Path("video.avi"), 500'000'000, 1'000'000'000), S_OK);
    ASSERT_EQ(Execute(Path("second.avi")), S_OK);
    const std::string text = ReadText(Path("second.avi__CUT_INFO_TRACE.log"));
    EXPECT_NE(text.find("Founded Audio Start Cut Sample Number: 11\r\n"), std::string::npos) << text;
}

TEST_F(CutTraceTest, TraceThatCannotBeWrittenIsNotifiedAndTheCutGoesOn) {
    Source s;
    s.Write(Path("source.avi"));
    ASSERT_EQ(Prepare(Path("source.avi"), 500'000'000, 1'000'000'000), S_OK);
    for (const std::string& destination : UnwritableBases()) {
        SCOPED_TRACE(destination);
        // The list grows across calls, and each pass compares it whole.
        notes_.clear();
        ASSERT_EQ(Execute(destination), S_OK);
        // Both the trace and the cut file fail on these paths. The order shows that the trace is
        // tried first and that its failure does not stop the attempt to create the file, while
        // ExecuteCut still answers S_OK.
        EXPECT_EQ(notes_, (std::vector<std::string>{
                              "File Writer: The cut info trace could not be written because of this error: " +
                                  SystemText(ERROR_PATH_NOT_FOUND),
                              "File Writer: File Writer: AVI file could not be created.\n"}));
    }
    // An empty destination writes no trace file; the failed creation is reported.
    notes_.clear();
    ASSERT_EQ(Execute(""), S_OK);
    EXPECT_EQ(notes_, std::vector<std::string>{"File Writer: File Writer: AVI file could not be created.\n"});
    // A relative name, as an empty base would have put the trace in the working directory under
    // its bare suffix.
    EXPECT_FALSE(std::filesystem::exists("__CUT_INFO_TRACE.log"));
}

}  // namespace
