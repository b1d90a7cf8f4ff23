// A cut of a real recording: an FFmpeg H.264 file with PCM audio recorded
// through the host kit into the filter and saved, then cut between two
// measurement times through IZCutFileWriterFilter. FFmpeg decodes the cut
// from its first frame without an error, and its frames are the source's
// frames in that range.
#include "cut/IZCutFileWriterFilter.h"
#include "model/StringConversion.h"
#include "trace_e2e/TraceEndToEndFixture.h"

namespace {

using namespace TraceEndToEndTest;

constexpr int64_t kFrameNs = 40'000'000;  // 25 fps
constexpr int kKeyInterval = 10;

// The MD5 of every decoded video frame, in order.
std::vector<std::string> VideoHashes(const std::string& path) {
    const auto r = Interop::Run("ffmpeg -nostdin -v error -i " + Quote(BuildHost::HostPath(path)) +
                                " -map 0:v -f framemd5 - 2>&1");
    std::vector<std::string> hashes;
    std::stringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            hashes.push_back(line.substr(line.find_last_of(',') + 1));
        }
    }
    return hashes;
}

struct CutCase {
    const char* name;
    int64_t fromMs;  // stream time of the cut's start and stop
    int64_t toMs;
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordedCut : public TraceEndToEnd, public ::testing::WithParamInterface<CutCase> {};

TEST_P(RecordedCut, DecodesFromItsFirstFrameWithTheSourcesFrames) {
    const CutCase& c = GetParam();
    const std::string sourcePath = MakeH264Source(8, kKeyInterval);
    auto source = AviFileSource::Open(sourcePath);
    ASSERT_NE(source, nullptr);
    const auto recorded = Record(*source, 0, 0, false, {});
    ASSERT_EQ(recorded.saved, S_OK);
    const std::vector<std::string> all = VideoHashes(sourcePath);
    ASSERT_EQ(all.size(), 200u);

    const auto cut = recorder_.As<IZCutFileWriterFilter>(IID_IZCutFileWriterFilter);
    ASSERT_TRUE(cut);
    BSTR in = AnsiToBstr(Path("out.avi"));
    BSTR out = AnsiToBstr(Path("cut.avi"));
    EXPECT_EQ(cut->SetCutSourceFile(in), S_OK);
    EXPECT_EQ(cut->SetCutDestinationFile(out), S_OK);
    SysFreeString(in);
    SysFreeString(out);
    // The host gave frame k the measurement time 1 s + k * 40 ms.
    const LONGLONG start = kSecondNs + c.fromMs * 1'000'000;
    const LONGLONG stop = kSecondNs + c.toMs * 1'000'000;
    ASSERT_EQ(cut->PrepareCut(&start, &stop, 0), S_OK);
    ASSERT_EQ(cut->ExecuteCut(), S_OK);

    // From the key frame at or before the start to the first frame beyond the stop.
    const int64_t first = (start - kSecondNs) / kFrameNs / kKeyInterval * kKeyInterval;
    const int64_t last = (stop - kSecondNs) / kFrameNs + 1;
    const std::string destination = Path("cut.avi");
    const auto decoded = Interop::Run("ffmpeg -nostdin -v error -i " +
                                      Quote(BuildHost::HostPath(destination)) + " -map 0 -f null - 2>&1");
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.out, "");
    EXPECT_EQ(DecodeProblems(destination), "");
    const auto packets = VideoPackets(destination);
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front().key);
    EXPECT_EQ(VideoHashes(destination),
              std::vector<std::string>(all.begin() + first, all.begin() + last + 1));
    const auto seconds = VideoSeconds(destination);
    ASSERT_FALSE(seconds.empty());
    EXPECT_NEAR(seconds.front(), first * 0.04, 1e-9);
    EXPECT_NEAR(seconds.back(), last * 0.04, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cuts, RecordedCut,
                         ::testing::Values(CutCase{"BetweenKeyFrames", 2300, 5050},
                                           CutCase{"FromAKeyFrame", 4000, 6000},
                                           CutCase{"NearTheEnd", 6500, 7900}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
