// The filter's service rules used by the engine: error text for the host,
// sample-time reporting and the period kept before a trigger.
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "FilterFixture.h"
#include "model/StringConversion.h"

namespace {

// Calls the filter's service methods directly, without a graph, and gathers what the host
// callbacks are given. RecordTime and RecordText are registered with a pointer to a Received on
// the test's stack, which therefore has to outlive the deliveries. The tests follow error texts
// from collecting to sending, the ring-buffer duration into the pre-trigger period, and sample
// times through the rule that keeps them rising.
struct Received {
    std::vector<std::pair<int64_t, double>> times;
    std::vector<std::string> texts;
};

HRESULT RecordTime(int64_t* time, double* number, void* context, int32_t batched) {
    EXPECT_EQ(batched, 0);
    static_cast<Received*>(context)->times.emplace_back(*time, *number);
    return S_OK;
}

HRESULT RecordText(int32_t kind, HRESULT code, BSTR text, void* context) {
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(code, 0);
    // A BSTR carries its own length; matching it against the length up to the terminator rules out
    // a wrong prefix or an embedded null.
    EXPECT_EQ(SysStringLen(text), std::basic_string<OLECHAR>(text).size());
    static_cast<Received*>(context)->texts.push_back(WideToAnsi(text));
    return S_OK;
}

using Services = FilterFixture;

TEST_F(Services, ErrorTextIsJoinedAndDeliveredOnce) {
    Received received;
    // With false the text is dropped, which is why it is absent from the joined text below.
    filter_->AddErrorText(false, "ignored");
    filter_->AddErrorText(true, "first");
    filter_->AddErrorText(true, "second");
    filter_->DeliverErrorText(false, "");
    EXPECT_TRUE(received.texts.empty()) << "without a NotifyCallback the text stays pending";

    ASSERT_EQ(host_->SetNotifyCallback(RecordText, &received), S_OK);
    filter_->DeliverErrorText(true, "third");
    ASSERT_EQ(received.texts.size(), 1u);
    EXPECT_EQ(received.texts[0], "File Writer: first; File Writer: second; File Writer: third");

    filter_->DeliverErrorText(false, "");
    EXPECT_EQ(received.texts.size(), 1u) << "nothing pending, nothing sent";
    filter_->DeliverErrorText(true, "caf\xC3\xA9");
    ASSERT_EQ(received.texts.size(), 2u);
    EXPECT_EQ(received.texts[1], "File Writer: caf\xC3\xA9") << "UTF-8 through UTF-16 and back";
}

TEST_F(Services, PreTriggerPeriodFallsBackToTheRingBuffer) {
    EXPECT_EQ(filter_->GetPreTriggerTime(), 0) << "default ring-buffer duration";
    ASSERT_EQ(host_->SetRingBufferDuration(5'000'000'000), S_OK);
    EXPECT_EQ(filter_->GetPreTriggerTime(), 5'000'000'000);
    // A duration of -1 means no limit and comes back as the largest int64_t, not as a negative
    // period.
    ASSERT_EQ(host_->SetRingBufferDuration(-1), S_OK);
    EXPECT_EQ(filter_->GetPreTriggerTime(), std::numeric_limits<int64_t>::max());
}

TEST_F(Services, ReportedSampleTimesRiseStrictly) {
    constexpr uint16_t kVideo = 0x6463, kAudio = 0x7762;
    Received received;
    ASSERT_EQ(host_->SetSampleTimeCallback(RecordTime, &received, 0), S_OK);
    filter_->GetMediaInfo()->videoStream = 0;
    filter_->GetMediaInfo()->audioStream = 1;

    filter_->ReportSampleTime(0, 1000, kVideo, 0, 1, false);
    filter_->ReportSampleTime(0, 2000, kAudio, 1, 1, false);  // audio is not reported beside video
    filter_->ReportSampleTime(0, 1000, kVideo, 0, 2, false);
    // The second video sample repeats 1000, so it is reported one higher, as 1001; its number 2 is
    // kept.
    const std::vector<std::pair<int64_t, double>> expected = {{1000, 1.0}, {1001, 2.0}};
    EXPECT_EQ(received.times, expected);
    // A recorded sample's times come back for the host after the sample, by the same rules.
    const std::vector<ZFileWriterFilter::HostSampleTime> later = {{1002, 3.0}, {1500, 4.0}};
    // The last reported time is 1001, so 500 is raised to 1002. The audio entry is skipped beside
    // video, and 1500 already lies above 1002 and stays.
    EXPECT_EQ(filter_->HostSampleTimes({{500, kVideo, 3}, {1400, kAudio, 9}, {1500, kVideo, 4}}), later);
    EXPECT_EQ(received.times.size(), 2u) << "not delivered by the sample path's rules";

    filter_->GetMediaInfo()->videoStream = -1;  // audio only: audio is reported by its number
    filter_->ReportSampleTime(0, 9000, kAudio, 7, 0, false);
    ASSERT_EQ(received.times.size(), 3u);
    EXPECT_EQ(received.times.back(), std::make_pair(int64_t{9000}, 7.0));
}

}  // namespace
