// Base-class behaviour across threads: reference counting, the allocator's
// waiters, and end of stream racing a state change.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform_dshow/SinkFilter.h"

using TestKit::ComPtr;

namespace {

// sink keeps a reference of its own throughout, so 40000 balanced pairs can never bring the count
// to zero. A lost update would either delete the filter early or leave it alive after the final
// Reset.
TEST(Threads, ConcurrentCountingDeletesOnce) {
    ComPtr<SinkFilter> sink(SinkFilter::Create());
    IBaseFilter* filter = sink.Get();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([filter] {
            for (int i = 0; i < 10000; ++i) {
                filter->AddRef();
                filter->Release();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    sink.Reset();
    EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
}

TEST(Threads, GetBufferWaitsForAReleasedSampleAndDecommitWakesWaiters) {
    ComPtr<IMemAllocator> allocator;
    ASSERT_EQ(CreateMemoryAllocator(allocator.Out()), S_OK);
    // One buffer of 32 bytes with alignment 1 and no prefix. With a single buffer, the second
    // GetBuffer has to wait.
    ALLOCATOR_PROPERTIES request{1, 32, 1, 0};
    ALLOCATOR_PROPERTIES actual{};
    ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);

    ComPtr<IMediaSample> held;
    ASSERT_EQ(allocator->GetBuffer(held.Out(), nullptr, nullptr, 0), S_OK);
    std::atomic<HRESULT> waited{E_FAIL};
    std::thread waiter([&] {
        IMediaSample* sample = nullptr;
        waited = allocator->GetBuffer(&sample, nullptr, nullptr, 0);
        // Without this release the sample would stay out and the next GetBuffer on the main thread
        // would block for good.
        if (sample != nullptr) {
            sample->Release();
        }
    });
    // The outcome is the same whether the other thread is already waiting or has yet to call
    // GetBuffer.
    held.Reset();  // hands the one sample to the waiter
    waiter.join();
    EXPECT_EQ(waited.load(), S_OK);

    ASSERT_EQ(allocator->GetBuffer(held.Out(), nullptr, nullptr, 0), S_OK);
    std::thread stranded([&] {
        IMediaSample* sample = nullptr;
        waited = allocator->GetBuffer(&sample, nullptr, nullptr, 0);
    });
    // The sample is still held, so only Decommit can end the wait. A thread that arrives after it
    // gets the same error.
    allocator->Decommit();
    stranded.join();
    EXPECT_EQ(waited.load(), VFW_E_NOT_COMMITTED);
}

TEST(Threads, EndOfStreamRacingRunReportsCompletionOnce) {
    for (int round = 0; round < 50; ++round) {
        ComPtr<TestKit::FakeGraph> graph(TestKit::FakeGraph::Create());
        ComPtr<SinkFilter> sink(SinkFilter::Create());
        ComPtr<TestKit::TestSource> source(TestKit::TestSource::Create());
        ASSERT_EQ(graph->AddFilter(sink.Get(), OLESTR("Sink")), S_OK);
        ASSERT_EQ(source->ConnectTo(sink->Pin()), S_OK);
        ASSERT_EQ(source->PauseGraph(), S_OK);

        // The thread spins on this flag so that the end of stream and the change to running start
        // as close together as possible.
        std::atomic<bool> go{false};
        std::thread streaming([&] {
            while (!go.load()) {
            }
            source->DeliverEndOfStream();
        });
        go = true;
        ASSERT_EQ(source->RunGraph(), S_OK);
        streaming.join();
        // If the end of stream comes first it is held and reported by the run; if it comes second
        // it is reported at once. Both paths must not report it.
        EXPECT_EQ(graph->EventCount(EC_COMPLETE), 1) << "round " << round;
        source->StopGraph();
        source->DisconnectAll();
    }
}

TEST(Threads, ReceiveWhileStoppingEndsCleanly) {
    ComPtr<SinkFilter> sink(SinkFilter::Create());
    ComPtr<TestKit::TestSource> source(TestKit::TestSource::Create());
    ASSERT_EQ(source->ConnectTo(sink->Pin()), S_OK);
    ASSERT_EQ(source->RunGraph(), S_OK);
    std::atomic<int> unexpected{0};
    std::atomic<bool> started{false};
    std::thread streaming([&] {
        for (int i = 0; i < 2000; ++i) {
            HRESULT hr = source->Deliver("chunk", 5);
            started = true;
            // While the graph stops, a delivery may be accepted, be refused by the stopped sink,
            // or find the allocator decommitted. Anything else counts as a failure.
            if (hr != S_OK && hr != VFW_E_WRONG_STATE && hr != VFW_E_NOT_COMMITTED) {
                ++unexpected;
            }
        }
    });
    // Waits until one delivery has returned, so that the stop meets a stream in progress.
    while (!started.load()) {
    }
    EXPECT_EQ(source->StopGraph(), S_OK);
    streaming.join();
    EXPECT_EQ(unexpected.load(), 0);
    source->DisconnectAll();
}

}  // namespace
