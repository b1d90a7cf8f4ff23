// The memory allocator's pool and its samples.
#include <gtest/gtest.h>

#include "support/TestKit.h"

using TestKit::ComPtr;

namespace {

// The tests take a memory allocator through its life: properties first, then commit, buffers,
// decommit and release. They also check the samples' times, lengths, flags and property block.
// MakeAllocator stops after the properties are set, so a test that wants buffers has to call
// Commit itself. Error codes are compared exactly, because the allocator gives a different one for
// each wrong order of calls.
ComPtr<IMemAllocator> MakeAllocator(LONG count, LONG size, LONG align = 1, LONG prefix = 0) {
    ComPtr<IMemAllocator> allocator;
    EXPECT_EQ(CreateMemoryAllocator(allocator.Out()), S_OK);
    ALLOCATOR_PROPERTIES request{count, size, align, prefix};
    ALLOCATOR_PROPERTIES actual{};
    EXPECT_EQ(allocator->SetProperties(&request, &actual), S_OK);
    return allocator;
}

TEST(MemAllocator, PropertiesAreCheckedAndRoundedToTheAlignment) {
    ComPtr<IMemAllocator> allocator;
    ASSERT_EQ(CreateMemoryAllocator(allocator.Out()), S_OK);
    // Commit needs a buffer size, so it fails until SetProperties has succeeded once.
    EXPECT_EQ(allocator->Commit(), VFW_E_SIZENOTSET);
    struct Case {
        ALLOCATOR_PROPERTIES request;
        HRESULT expected;
        LONG actualSize;
    };
    // Prefix and size together are rounded up to the alignment, then the prefix is taken off
    // again. 100 at 16 gives 112. With a prefix of 4, 104 becomes 112 and leaves 108 for the data.
    // An alignment of 0 or 3 is refused, neither being a power of two.
    const Case cases[] = {
        {{2, 100, 1, 0}, S_OK, 100},
        {{2, 100, 16, 0}, S_OK, 112},
        {{2, 100, 16, 4}, S_OK, 108},  // the prefix counts towards the alignment
        {{2, 100, 0, 0}, VFW_E_BADALIGN, 0},
        {{2, 100, 3, 0}, VFW_E_BADALIGN, 0},
        {{-1, 100, 1, 0}, E_INVALIDARG, 0},
        {{2, -100, 1, 0}, E_INVALIDARG, 0},
        {{2, 0x7FFFFFFF, 16, 0}, E_INVALIDARG, 0},  // rounding would overflow
    };
    for (const Case& c : cases) {
        ALLOCATOR_PROPERTIES request = c.request;
        ALLOCATOR_PROPERTIES actual{};
        EXPECT_EQ(allocator->SetProperties(&request, &actual), c.expected);
        // On a refused request the result block stays as it was zeroed above, hence the size of 0
        // in those rows.
        EXPECT_EQ(actual.cbBuffer, c.actualSize);
    }
    EXPECT_EQ(allocator->SetProperties(nullptr, nullptr), E_POINTER);
}

TEST(MemAllocator, PoolLifecycle) {
    ComPtr<IMemAllocator> allocator = MakeAllocator(2, 64, 16);
    // Only passed to calls that are expected to fail, so it never holds a reference to release.
    IMediaSample* sample = nullptr;
    EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    ASSERT_EQ(allocator->Commit(), S_OK);

    ComPtr<IMediaSample> first;
    ComPtr<IMediaSample> second;
    ASSERT_EQ(allocator->GetBuffer(first.Out(), nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(allocator->GetBuffer(second.Out(), nullptr, nullptr, 0), S_OK);
    // Both buffers are out. Without AM_GBF_NOWAIT this call would wait for one to come back, and
    // the test would hang.
    EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
    BYTE* data = nullptr;
    first->GetPointer(&data);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);
    EXPECT_EQ(first->GetSize(), 64);

    ALLOCATOR_PROPERTIES request{4, 64, 1, 0};
    ALLOCATOR_PROPERTIES actual{};
    EXPECT_EQ(allocator->SetProperties(&request, &actual), VFW_E_ALREADY_COMMITTED);
    ASSERT_EQ(allocator->Decommit(), S_OK);
    // Decommitting does not take back the two samples still held, so the pool cannot be given a
    // new layout yet, and the error changes from "committed" to "outstanding".
    EXPECT_EQ(allocator->SetProperties(&request, &actual), VFW_E_BUFFERS_OUTSTANDING);

    // Outstanding samples keep the pool alive after its last holder lets go.
    allocator.Reset();
    EXPECT_EQ(first->SetActualDataLength(64), S_OK);
    first.Reset();
    second.Reset();
}

TEST(MemAllocator, ForeignSamplesAreRefused) {
    ComPtr<IMemAllocator> allocator = MakeAllocator(1, 16);
    // This sample was not handed out by the allocator under test, which must not put it into its
    // own pool.
    ComPtr<IMediaSample> loose(TestKit::CreateSample("abc", 3));
    EXPECT_EQ(allocator->ReleaseBuffer(loose.Get()), E_INVALIDARG);
}

TEST(MediaSample, TimesLengthsAndFlags) {
    ComPtr<IMediaSample> sample(TestKit::CreateSample("0123456789", 10));
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
    REFERENCE_TIME begin = 500;
    ASSERT_EQ(sample->SetTime(&begin, nullptr), S_OK);
    // With only a start time set, the stop time is reported as start + 1, here 501, and the
    // success code tells the caller that it is not a real one.
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_S_NO_STOP_TIME);
    EXPECT_EQ(start, 500);
    EXPECT_EQ(stop, 501);
    REFERENCE_TIME end = 900;
    ASSERT_EQ(sample->SetTime(&begin, &end), S_OK);
    EXPECT_EQ(sample->GetTime(&start, &stop), S_OK);
    EXPECT_EQ(stop, 900);
    // A null start clears both times, including the stop time set just before.
    EXPECT_EQ(sample->SetTime(nullptr, nullptr), S_OK);
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);

    // The buffer holds 10 bytes, so 11 is one too many. A negative length gets the same error.
    EXPECT_EQ(sample->SetActualDataLength(11), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(sample->SetActualDataLength(-1), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(sample->SetActualDataLength(4), S_OK);
    EXPECT_EQ(sample->GetActualDataLength(), 4);

    EXPECT_EQ(sample->IsSyncPoint(), S_FALSE);
    sample->SetSyncPoint(TRUE);
    EXPECT_EQ(sample->IsSyncPoint(), S_OK);

    LONGLONG mediaStart = 0;
    LONGLONG mediaStop = 0;
    EXPECT_EQ(sample->GetMediaTime(&mediaStart, &mediaStop), VFW_E_MEDIA_TIME_NOT_SET);

    // Starts as a non-null dummy so the check can tell that the call wrote null. It is never
    // dereferenced.
    AM_MEDIA_TYPE* type = reinterpret_cast<AM_MEDIA_TYPE*>(1);
    EXPECT_EQ(sample->GetMediaType(&type), S_FALSE);
    EXPECT_EQ(type, nullptr);
}

TEST(MediaSample, PropertiesRoundTripAndBadPropertiesAreRefused) {
    ComPtr<IMediaSample> sample(TestKit::CreateSample("0123456789", 10));
    ComPtr<IMediaSample2> sample2 = sample.As<IMediaSample2>(IID_IMediaSample2);
    ASSERT_TRUE(sample2);

    AM_SAMPLE2_PROPERTIES props{};
    // The block is read first so that the fields the test leaves alone, such as the buffer
    // pointer, are already valid when it is written back.
    ASSERT_EQ(sample2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)), S_OK);
    // The time flags decide whether tStart and tStop count, and the splice point flag is what
    // IsSyncPoint reports.
    props.dwSampleFlags = AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
    props.tStart = 10;
    props.tStop = 20;
    props.lActual = 5;
    ASSERT_EQ(sample2->SetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)), S_OK);
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    EXPECT_EQ(sample->GetTime(&start, &stop), S_OK);
    EXPECT_EQ(stop, 20);
    EXPECT_EQ(sample->GetActualDataLength(), 5);
    EXPECT_EQ(sample->IsSyncPoint(), S_OK);

    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas capture nothing.
        void (*spoil)(AM_SAMPLE2_PROPERTIES&);
    };
    const Case cases[] = {
        {"unknown flag", [](AM_SAMPLE2_PROPERTIES& p) { p.dwSampleFlags |= 0x8000; }},
        {"length past the buffer", [](AM_SAMPLE2_PROPERTIES& p) { p.lActual = 11; }},
        {"another buffer", [](AM_SAMPLE2_PROPERTIES& p) { p.pbBuffer += 1; }},
        {"type change without a type",
         [](AM_SAMPLE2_PROPERTIES& p) {
             p.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
             p.pMediaType = nullptr;
         }},
    };
    for (const Case& c : cases) {
        AM_SAMPLE2_PROPERTIES bad = props;
        // Each row starts from the sample's present values, so the one spoiled field is the only
        // reason for a refusal.
        ASSERT_EQ(sample2->GetProperties(sizeof(bad), reinterpret_cast<BYTE*>(&bad)), S_OK);
        c.spoil(bad);
        EXPECT_EQ(sample2->SetProperties(sizeof(bad), reinterpret_cast<BYTE*>(&bad)), E_INVALIDARG) << c.what;
        // The length is still the 5 set above, also after the row that asked for 11, so a refused
        // block is not applied in part.
        EXPECT_EQ(sample->GetActualDataLength(), 5) << c.what;  // nothing changed
    }
}

}  // namespace
