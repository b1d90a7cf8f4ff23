// One ring-buffer handle used from two threads at once, as a carried split
// file is: the streaming thread queries its index while the save thread reads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ring_test_util.h"

using namespace ClipStore;
using namespace RingTest;

TEST(RingThreads, AppendsQueriesAndReadsMayOverlap) {
    const std::string path = ScratchFolder("threads") + "/ring.tmp";
    CRBAVIFile* file = RBAVIFileCreate(path.c_str());
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(RBAVISetBufferDuration(file, 200 * kMs));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<char> buffer(64 * 1024);
        while (!done.load()) {
            (void)RBAVISetFirstSample(file, -1, true, nullptr);  // an empty file reads nothing below
            for (;;) {
                int size = static_cast<int>(buffer.size());
                int stream = 0, number = 0;
                int64_t time = 0;
                if (!RBAVIGetSample(file, &stream, buffer.data(), &size, nullptr, &time, &number)) {
                    break;
                }
                const std::vector<char> expected = Payload(stream, number, size);
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
            }
            RBAVICalculateFileSize(file, -1, true);
            (void)RBAVIHasKeyFrameBeforeMeasureTime(file, -1);
            RBAVIGetSampleInfo(file, 3, nullptr, nullptr, nullptr, nullptr);
        }
    });
    Feed feed;
    feed.gop = 5;
    feed.frameSize = 20 * 1024;
    feed.audioSize = 1000;
    EXPECT_TRUE(feed.Add(file, 2000));
    done.store(true);
    reader.join();
    RBAVIFileClose(&file);
}
