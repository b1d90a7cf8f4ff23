// Host settings and callbacks: the busy rule, the value rules and the
// shared contexts of the callback groups.
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "FilterFixture.h"

namespace {

// The callback stubs only have to match the setters' signatures. The tests look at what a setter
// stores, so a stub leaves its arguments alone and reports success.
HRESULT SampleTimes(int64_t*, double*, void*, int32_t) {
    return S_OK;
}
HRESULT MeasureTimes(int64_t, void*, int64_t*, bool) {
    return S_OK;
}
HRESULT FrameCounts(void*, int32_t*, int32_t*) {
    return S_OK;
}
HRESULT Progress(uint32_t*, uint32_t*, void*) {
    return S_OK;
}
HRESULT Notify(int32_t, HRESULT, BSTR, void*) {
    return S_OK;
}
HRESULT SaveDone(bool, double, void*, bool, bool) {
    return S_OK;
}
HRESULT Duration(double*, void*) {
    return S_OK;
}

using Settings = FilterFixture;

// Each setter with a value that would be visible, and how to see it. Each
// case passes a context of its own, so that an earlier case cannot make a
// refused setter look as if it had stored.
struct SetterCase {
    // Shown in failure messages, and also compared with "SetSaveEvent" in the loop below, so
    // renaming that row changes what is checked.
    const char* name;
    // Runs twice per row, first while busy and then idle, with the same arguments. Setters without
    // a context ignore the pointer.
    std::function<HRESULT(IZFileWriterFilter*, void*)> set;
    // Has to be false after the refused call and true after the accepted one. It reads the
    // concrete filter, since the host interface used for setting is not what it tests.
    std::function<bool(ZFileWriterFilter*, void*)> changed;
};

TEST_F(Settings, EverySetterObeysTheBusyRule) {
    // All rows run on one filter and their effects stay. A row without a context therefore needs a
    // value that no earlier row has already made visible.
    const SetterCase cases[] = {
        {"SetRingBufferDuration", [](IZFileWriterFilter* h, void*) { return h->SetRingBufferDuration(-1); },
         [](ZFileWriterFilter* f, void*) {
             // A duration of -1 means unlimited and reads back as the largest int64_t.
             return f->GetPreTriggerTime() == std::numeric_limits<int64_t>::max();
         }},
        {"SetRecordMode", [](IZFileWriterFilter* h, void*) { return h->SetRecordMode(1, 0, 0); },
         [](ZFileWriterFilter* f, void*) { return f->GetRecordMode() == 1; }},
        {"SetSizeLimit", [](IZFileWriterFilter* h, void*) { return h->SetSizeLimit(1, 0, 0); },
         [](ZFileWriterFilter* f, void*) { return f->UsesSplitBuffer(); }},
        {"SetSaveEvent", [](IZFileWriterFilter* h, void*) { return h->SetSaveEvent(nullptr); },
         [](ZFileWriterFilter*, void*) { return true; }},
        {"SetSampleTimeCallback",
         [](IZFileWriterFilter* h, void* x) { return h->SetSampleTimeCallback(SampleTimes, x, 1); },
         [](ZFileWriterFilter* f, void* x) { return f->ReportsSampleTimesLive() && f->ContextA() == x; }},
        {"SetMeasureTimeCallback",
         [](IZFileWriterFilter* h, void* x) { return h->SetMeasureTimeCallback(MeasureTimes, x); },
         [](ZFileWriterFilter* f, void* x) { return f->ContextB() == x; }},
        {"SetFrameCounterCallback",
         [](IZFileWriterFilter* h, void* x) { return h->SetFrameCounterCallback(FrameCounts, x); },
         [](ZFileWriterFilter* f, void* x) { return f->ContextB() == x; }},
        {"SetProgressCallback",
         [](IZFileWriterFilter* h, void* x) { return h->SetProgressCallback(Progress, x); },
         [](ZFileWriterFilter* f, void* x) { return f->ContextA() == x; }},
        {"SetNotifyCallback", [](IZFileWriterFilter* h, void* x) { return h->SetNotifyCallback(Notify, x); },
         [](ZFileWriterFilter* f, void* x) { return f->ContextA() == x; }},
        {"SetSaveDoneCallback",
         [](IZFileWriterFilter* h, void* x) { return h->SetSaveDoneCallback(SaveDone, x); },
         [](ZFileWriterFilter* f, void* x) { return f->ContextA() == x; }},
        {"SetDurationCallback",
         [](IZFileWriterFilter* h, void* x) { return h->SetDurationCallback(Duration, x); },
         [](ZFileWriterFilter* f, void* x) { return f->ContextA() == x; }},
    };
    // Only the addresses matter: one distinct element per row, since several rows store into the
    // same context slot.
    int contexts[std::size(cases)] = {};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const SetterCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // The busy state is switched on directly, without running a save. The IsSaving check then
        // proves that the switch took effect before a refusal is judged.
        filter_->SetSavingForTest(true);
        EXPECT_EQ(host_->IsSaving(), S_OK);
        EXPECT_EQ(c.set(host_, &contexts[i]), FW_E_SAVE_RUNNING);
        // The predicate of SetSaveEvent is constantly true, so it could not show a refusal. For
        // that row only the two result codes count.
        if (std::string(c.name) != "SetSaveEvent") {
            EXPECT_FALSE(c.changed(filter_, &contexts[i])) << "changed while a save runs";
        }
        filter_->SetSavingForTest(false);
        EXPECT_EQ(host_->IsSaving(), S_FALSE);
        // The identical call now succeeds, which shows that the busy state caused the refusal and
        // not the argument.
        EXPECT_EQ(c.set(host_, &contexts[i]), S_OK);
        EXPECT_TRUE(c.changed(filter_, &contexts[i]));
    }
}

TEST_F(Settings, OnlyTheValueOneCountsAsTrue) {
    ASSERT_EQ(host_->SetRingBufferDuration(0), S_OK);
    // Mode 2 is stored, yet a direct argument of 2 does not switch direct recording on. Code that
    // merely tested for non-zero would fail here.
    ASSERT_EQ(host_->SetRecordMode(2, 2, 0), S_OK);
    EXPECT_EQ(filter_->GetRecordMode(), 2);
    EXPECT_FALSE(filter_->IsDirectRecording()) << "direct 2 is not true";
    ASSERT_EQ(host_->SetRecordMode(2, 1, 0), S_OK);
    EXPECT_TRUE(filter_->IsDirectRecording());
    ASSERT_EQ(host_->SetRecordMode(7, 1, 1), S_OK);
    EXPECT_EQ(filter_->GetRecordMode(), 7) << "the mode is stored unchanged";

    // The first argument is 2 and so requests no split buffer by itself; it comes on only because
    // the limit of 100 is enabled by the 1.
    ASSERT_EQ(host_->SetSizeLimit(2, 1, 100), S_OK);
    EXPECT_TRUE(filter_->HasSizeLimit());
    EXPECT_TRUE(filter_->UsesSplitBuffer()) << "the size limit implies the split buffer";
    // The call still succeeds. It also clears what the previous call switched on, so each call
    // replaces the whole setting.
    ASSERT_EQ(host_->SetSizeLimit(0, 1, -1), S_OK);
    EXPECT_FALSE(filter_->HasSizeLimit()) << "a negative limit enables nothing";
    EXPECT_FALSE(filter_->UsesSplitBuffer());
    // The reverse mix: 1 asks for the split buffer alone, while 2 leaves the limit of 100
    // disabled.
    ASSERT_EQ(host_->SetSizeLimit(1, 2, 100), S_OK);
    EXPECT_FALSE(filter_->HasSizeLimit());
    EXPECT_TRUE(filter_->UsesSplitBuffer());
}

TEST_F(Settings, CallbackSettersShareTheContextOfTheirGroup) {
    int a = 0, b = 0, c = 0;
    ASSERT_EQ(host_->SetSampleTimeCallback(SampleTimes, &a, 0), S_OK);
    ASSERT_EQ(host_->SetMeasureTimeCallback(MeasureTimes, &b), S_OK);
    EXPECT_EQ(filter_->ContextA(), &a);
    EXPECT_EQ(filter_->ContextB(), &b);
    EXPECT_FALSE(filter_->ReportsSampleTimesLive());
    ASSERT_EQ(host_->SetNotifyCallback(Notify, &c), S_OK);
    EXPECT_EQ(filter_->ContextA(), &c) << "the sample-time callback now gets c as well";
    EXPECT_EQ(filter_->ContextB(), &b);
    // The address of a was overwritten in the first group above, so finding it in the second group
    // can only come from this call.
    ASSERT_EQ(host_->SetFrameCounterCallback(FrameCounts, &a), S_OK);
    EXPECT_EQ(filter_->ContextB(), &a);
}

TEST_F(Settings, ReadOutValuesStartAtZero) {
    // Starting at -1 makes sure that the zeros below were written by the calls.
    float rate = -1.0f;
    LONG inserted = -1, level = -1;
    EXPECT_EQ(host_->GetFrameRate(&rate), S_OK);
    EXPECT_EQ(host_->GetInsertedFrameCount(&inserted), S_OK);
    EXPECT_EQ(host_->GetDropLevel(&level), S_OK);
    EXPECT_EQ(rate, 0.0f);
    EXPECT_EQ(inserted, 0);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(host_->GetFrameRate(nullptr), E_POINTER);
}

}  // namespace
