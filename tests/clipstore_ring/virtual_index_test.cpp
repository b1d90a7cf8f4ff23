// Virtual indexes: the index entries of ring-buffer files without their data,
// answering the key-frame and size queries as a file with the same samples.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "ring_test_util.h"

using namespace ClipStore;
using namespace RingTest;

namespace {

struct Files {
    explicit Files(const std::string& name) : folder(ScratchFolder(name)) {}
    ~Files() {
        for (CRBAVIFile*& f : open) {
            RBAVIFileClose(&f);
        }
    }
    CRBAVIFile* Create(const std::string& name, int64_t duration) {
        CRBAVIFile* f = RBAVIFileCreate((folder + "/" + name).c_str());
        EXPECT_NE(f, nullptr);
        if (duration != INT64_MAX) {
            EXPECT_TRUE(RBAVISetBufferDuration(f, duration));
        }
        open.push_back(f);
        return f;
    }
    std::string folder;
    std::vector<CRBAVIFile*> open;
};

struct VirtualDeleter {
    void operator()(CRBAVIFileVirtual* v) const { RBAVIDeleteVirtual(&v); }
};
using VirtualPtr = std::unique_ptr<CRBAVIFileVirtual, VirtualDeleter>;

}  // namespace

TEST(VirtualIndex, AnswersAsAFileWithTheSameSamples) {
    Files files("virtual_same");
    // A key-frame file from a pause (frames 1..20, gop 8, with empty samples),
    // then a ring-buffer file that goes on with frames that are no key frames.
    CRBAVIFile* keyFrames = files.Create("kf.tmp", INT64_MAX);
    CRBAVIFile* ring = files.Create("ring.tmp", INT64_MAX);
    CRBAVIFile* both = files.Create("both.tmp", INT64_MAX);
    for (CRBAVIFile* target : {keyFrames, both}) {
        Feed pause;
        pause.gop = 8;
        pause.audioSize = 100;
        ASSERT_TRUE(pause.Add(target, 20));
        ASSERT_TRUE(RBAVIAddSample(target, 0, nullptr, 0, kDc, 21, -1));
        Feed after = pause;
        after.gop = 1000;  // no further key frames
        ASSERT_TRUE(after.Add(target == keyFrames ? ring : both, 30));
    }

    VirtualPtr v(RBAVIFileCreateVirtual(INT64_MAX, true, true));
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(RBAVIHasKeyFrame(v.get()));
    ASSERT_TRUE(RBAVICopySampleInformation(keyFrames, v.get()));
    ASSERT_TRUE(RBAVICopySampleInformation(ring, v.get()));
    EXPECT_EQ(RBAVIGetSampleCount(v.get()), RBAVIGetSampleCount(both));
    EXPECT_EQ(RBAVIHasKeyFrame(v.get()), RBAVIHasKeyFrame(both));

    for (int64_t t :
         {int64_t{-1}, int64_t{0}, 100 * kMs, 279 * kMs, 280 * kMs, 800 * kMs, 1'500 * kMs, 10 * kSec}) {
        for (bool fromKeyFrame : {false, true}) {
            EXPECT_EQ(RBAVICalculateFileSize(v.get(), t, fromKeyFrame),
                      RBAVICalculateFileSize(both, t, fromKeyFrame))
                << "t " << t << " key " << fromKeyFrame;
        }
        EXPECT_EQ(RBAVIHasKeyFrameBeforeMeasureTime(v.get(), t), RBAVIHasKeyFrameBeforeMeasureTime(both, t))
            << t;
    }
    // The copy leaves the files as they were.
    EXPECT_EQ(RBAVIGetSampleCount(ring), 60);
}

TEST(VirtualIndex, KeepsOnlyItsDuration) {
    Files files("virtual_duration");
    CRBAVIFile* ring = files.Create("ring.tmp", INT64_MAX);
    CRBAVIFile* bounded = files.Create("bounded.tmp", 1 * kSec);
    Feed a, b;
    a.gop = b.gop = 10;
    a.audioSize = b.audioSize = 64;
    ASSERT_TRUE(a.Add(ring, 250));
    ASSERT_TRUE(b.Add(bounded, 250));

    VirtualPtr v(RBAVIFileCreateVirtual(1 * kSec, true, true));
    ASSERT_TRUE(RBAVICopySampleInformation(ring, v.get()));
    EXPECT_EQ(RBAVIGetSampleCount(v.get()), RBAVIGetSampleCount(bounded));
    EXPECT_LT(RBAVIGetSampleCount(v.get()), RBAVIGetSampleCount(ring));
    EXPECT_EQ(RBAVICalculateFileSize(v.get(), -1, false), RBAVICalculateFileSize(bounded, -1, false));
    // Its oldest entry is a key frame: a save from the period start has one.
    const int64_t newest = 249 * 40 * kMs + 20 * kMs;
    EXPECT_TRUE(RBAVIHasKeyFrameBeforeMeasureTime(v.get(), newest - 1 * kSec));
    EXPECT_FALSE(RBAVIHasKeyFrameBeforeMeasureTime(v.get(), 0));
}

TEST(VirtualIndex, WithoutKeyFrameBeforeTheStartTheQueriesSaySo) {
    // Pre-trigger content that continues a previous file: no key frame, so the
    // size from a key frame covers all of it.
    Files files("virtual_nokey");
    CRBAVIFile* ring = files.Create("ring.tmp", INT64_MAX);
    Feed feed;
    feed.gop = 1000;
    feed.videoNumber = 1;  // starts after frame 1, with a 'dc'
    ASSERT_TRUE(feed.Add(ring, 50));
    VirtualPtr v(RBAVIFileCreateVirtual(INT64_MAX, true, false));
    ASSERT_TRUE(RBAVICopySampleInformation(ring, v.get()));
    EXPECT_FALSE(RBAVIHasKeyFrame(v.get()));
    EXPECT_FALSE(RBAVIHasKeyFrameBeforeMeasureTime(v.get(), 1 * kSec));
    EXPECT_EQ(RBAVICalculateFileSize(v.get(), 1 * kSec, true), RBAVICalculateFileSize(v.get(), -1, false));
    EXPECT_LT(RBAVICalculateFileSize(v.get(), 1 * kSec, false),
              RBAVICalculateFileSize(v.get(), 1 * kSec, true));
}

TEST(VirtualIndex, MisuseGivesFalseNeverACrash) {
    CRBAVIFileVirtual* none = nullptr;
    EXPECT_FALSE(RBAVIHasKeyFrame(none));
    EXPECT_FALSE(RBAVIHasKeyFrameBeforeMeasureTime(none, 0));
    EXPECT_EQ(RBAVICalculateFileSize(none, -1, true), 0);
    EXPECT_EQ(RBAVIGetSampleCount(none), 0);
    EXPECT_FALSE(RBAVICopySampleInformation(nullptr, none));
    RBAVIDeleteVirtual(&none);
    RBAVIDeleteVirtual(nullptr);

    CRBAVIFileVirtual* v = RBAVIFileCreateVirtual(-1, false, false);
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(RBAVICopySampleInformation(nullptr, v));
    EXPECT_EQ(RBAVICalculateFileSize(v, -1, false), 0);
    EXPECT_FALSE(RBAVIHasKeyFrameBeforeMeasureTime(v, INT64_MAX));
    RBAVIDeleteVirtual(&v);
    EXPECT_EQ(v, nullptr);
}
