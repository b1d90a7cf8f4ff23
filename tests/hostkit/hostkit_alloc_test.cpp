// The live path allocates nothing per sample: the multiplexer fills buffers of
// a pool committed once, each payload read straight into its buffer, and the
// recorder stores the sample from there. Growing lists (the file set's
// records in blocks of a few, the writer's indexes and the host's logs by
// doubling) still allocate now and then.
#include "hostkit/AllocationCount.h"
#include "hostkit/HostKitTestSupport.h"

namespace {

using namespace HostKit;

struct SourceCase {
    const char* name;
    bool fromFile;  // an AVI file read through the ClipStore reader, else the synthetic source
};

class LiveAllocationTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(LiveAllocationTest, SamplesAfterTheFirstSecondsAllocateNothingEach) {
    const std::string dir = HostKitSupport::ScratchDir(std::string("alloc_") + GetParam().name);
    // Frames above the writer's direct-write size, each with its audio chunk.
    SyntheticOptions options;
    options.width = 384;
    options.height = 288;
    options.frames = 150;
    options.audioChannels = 2;
    std::unique_ptr<Source> source = std::make_unique<SyntheticSource>(options);
    if (GetParam().fromFile) {
        const std::string file = dir + "/source.avi";
        ASSERT_TRUE(WriteAviStream(*source, file));
        std::string error;
        source = AviFileSource::Open(file, &error);
        ASSERT_TRUE(source) << error;
    }

    HostKitSupport::InProcessRecorder recorder = HostKitSupport::MakeRecorder();
    ASSERT_TRUE(recorder.unknown);
    Rig rig(recorder.unknown.Get(), *source, RigOptions{});
    ASSERT_EQ(rig.Build(), S_OK);
    ASSERT_EQ(rig.StartRecording(dir + "/out.avi"), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    PlayResult warmUp = rig.PlayUntil(2000);
    ASSERT_EQ(warmUp.failedReceives, 0);

    const long before = AllocationCount();
    const PlayResult played = rig.PlayUntil(6000);
    const long allocations = AllocationCount() - before;

    EXPECT_EQ(played.failedReceives, 0) << std::hex << played.firstFailure;
    EXPECT_FALSE(played.readError);
    ASSERT_EQ(played.videoChunks, 100);
    // One allocation per sample anywhere on the path would be at least one per chunk.
    EXPECT_LT(allocations, played.chunks / 2)
        << allocations << " allocations for " << played.chunks << " chunks";
    rig.Stop();
}

INSTANTIATE_TEST_SUITE_P(Sources, LiveAllocationTest,
                         ::testing::Values(SourceCase{"synthetic", false}, SourceCase{"file", true}),
                         [](const ::testing::TestParamInfo<SourceCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
