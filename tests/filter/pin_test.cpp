// The input pin behind an upstream source: media types, the streaming
// checks in front of the sample path, end of stream and its serialisation.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "FilterFixture.h"
#include "support/TestKit.h"

namespace {

using TestKit::ComPtr;

// Puts the filter and a test source into a fake graph and sends samples through the input pin,
// watching return codes, the handled-sample count and EC_COMPLETE events. SetUp leaves the pin
// unconnected and the graph stopped, and the tests connect, pause or run as they need. TearDown
// goes backwards: stop, disconnect, leave the graph, drop the references, and only then let the
// base fixture release the object that pin_ belongs to. The end-of-stream ordering test halts a
// delivery midway with a HeldSample.
class InputPin : public FilterFixture {
protected:
    void SetUp() override {
        // Comes first because app_ and filter_, used below, are set there.
        FilterFixture::SetUp();
        graph_ = ComPtr<TestKit::FakeGraph>(TestKit::FakeGraph::Create());
        source_ = ComPtr<TestKit::TestSource>(TestKit::TestSource::Create());
        ASSERT_EQ(
            app_->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(baseFilter_.Out())),
            S_OK);
        ASSERT_EQ(graph_->AddFilter(baseFilter_.Get(), OLESTR("writer")), S_OK);
        ASSERT_EQ(graph_->AddFilter(source_.Get(), OLESTR("source")), S_OK);
        pin_ = filter_->GetPin(0);
        ASSERT_EQ(pin_->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(memInput_.Out())), S_OK);
    }
    void TearDown() override {
        // SetUp may have ended early at a failed assertion, so the parts are checked before they
        // are undone.
        if (source_) {
            source_->StopGraph();
            source_->DisconnectAll();
            graph_->RemoveFilter(source_.Get());
        }
        if (graph_ && baseFilter_) {
            graph_->RemoveFilter(baseFilter_.Get());
        }
        memInput_.Reset();
        baseFilter_.Reset();
        source_.Reset();
        graph_.Reset();
        FilterFixture::TearDown();
    }
    // One chunk of 16 bytes: the id 00db, the little-endian length 8, then 8 bytes of payload.
    static constexpr char kChunk[16] = {'0', '0', 'd', 'b', 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    HRESULT DeliverChunk() { return source_->Deliver(kChunk, sizeof kChunk); }
    // A sample outside the source's allocator, which is decommitted while
    // stopped: it reaches Receive in every state.
    HRESULT DeliverLooseChunk() {
        IMediaSample* sample = TestKit::CreateSample(kChunk, sizeof kChunk);
        HRESULT hr = source_->DeliverSample(sample);
        sample->Release();
        return hr;
    }

    ComPtr<TestKit::FakeGraph> graph_;
    ComPtr<TestKit::TestSource> source_;
    ComPtr<IBaseFilter> baseFilter_;
    ComPtr<IMemInputPin> memInput_;
    // Held without a reference of its own, so TearDown has nothing to release for it.
    CBasePin* pin_ = nullptr;
};

TEST_F(InputPin, AcceptsTheStreamTypeOnly) {
    CMediaType video = TestKit::VideoMediaType();
    // The refusal is S_FALSE, which SUCCEEDED() would take for success, so the exact value is
    // compared.
    EXPECT_EQ(pin_->QueryAccept(&video), S_FALSE);
    CMediaType stream = TestKit::StreamMediaType();
    // An arbitrary subtype is accepted as well, so the decision does not rest on the subtype.
    const GUID anySubtype = {0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    stream.SetSubtype(&anySubtype);
    EXPECT_EQ(pin_->QueryAccept(&stream), S_OK);

    source_->SetMediaType(video);
    EXPECT_EQ(source_->ConnectTo(pin_), VFW_E_TYPE_NOT_ACCEPTED);
    source_->SetMediaType(stream);
    EXPECT_EQ(source_->ConnectTo(pin_), S_OK);

    EXPECT_EQ(pin_->QueryInternalConnections(nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(memInput_->ReceiveCanBlock(), S_OK);
}

TEST_F(InputPin, OnlyAStreamingPinReachesTheSamplePath) {
    IMediaSample* loose = TestKit::CreateSample(kChunk, sizeof kChunk);
    EXPECT_EQ(memInput_->Receive(loose), VFW_E_NOT_CONNECTED);
    loose->Release();

    ASSERT_EQ(source_->ConnectTo(pin_), S_OK);
    EXPECT_EQ(DeliverLooseChunk(), VFW_E_WRONG_STATE) << "stopped";
    EXPECT_EQ(filter_->HandledSampleCount(), 0);

    ASSERT_EQ(source_->PauseGraph(), S_OK);
    EXPECT_EQ(DeliverChunk(), S_OK) << "paused";
    ASSERT_EQ(source_->RunGraph(), S_OK);
    EXPECT_EQ(DeliverChunk(), S_OK);
    // Two are the paused and the running delivery. The stopped one was refused before being
    // counted, and the flushed one and the one after the stop leave the number at 2.
    EXPECT_EQ(filter_->HandledSampleCount(), 2);

    ASSERT_EQ(source_->DeliverBeginFlush(), S_OK);
    EXPECT_EQ(DeliverChunk(), S_FALSE) << "flushing";
    ASSERT_EQ(source_->DeliverEndFlush(), S_OK);
    EXPECT_EQ(filter_->HandledSampleCount(), 2);

    ASSERT_EQ(source_->StopGraph(), S_OK);
    EXPECT_EQ(DeliverLooseChunk(), VFW_E_WRONG_STATE);
    EXPECT_EQ(filter_->HandledSampleCount(), 2);
}

TEST_F(InputPin, EndOfStreamWhileRunningCompletesTheGraph) {
    ASSERT_EQ(source_->ConnectTo(pin_), S_OK);
    ASSERT_EQ(source_->RunGraph(), S_OK);
    EXPECT_EQ(source_->DeliverEndOfStream(), S_OK);
    EXPECT_EQ(graph_->EventCount(EC_COMPLETE), 1);
}

// A sample whose AddRef, which Receive calls inside the receive lock before
// the sample path runs, can be held until the test lets it go.
class HeldSample : public TestKit::ForwardingSample {
public:
    explicit HeldSample(IMediaSample* inner) : ForwardingSample(inner) {}
    // Gives back the creation reference of the inner sample, which the constructor took over
    // without adding one.
    ~HeldSample() { inner_->Release(); }

    // Call this before the sample is delivered; an AddRef that has already passed is not held.
    void Hold() { holding_ = true; }
    void WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return held_; });
    }
    void Let() {
        // The flag changes under the mutex so that AddRef cannot test it, miss the notification
        // and then sleep for good.
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        cv_.notify_all();
    }

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        // Answers with this wrapper, because a pointer to the inner sample would let later AddRef
        // calls bypass the hold.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMediaSample)) {
            *object = this;
            AddRef();
            return S_OK;
        }
        return inner_->QueryInterface(iid, object);
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        if (holding_) {
            std::unique_lock<std::mutex> lock(mutex_);
            held_ = true;
            cv_.notify_all();
            // Waiting releases the mutex, which lets WaitUntilHeld see held_ and Let clear
            // holding_.
            cv_.wait(lock, [&] { return !holding_; });
        }
        return ++refs_;
    }
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // lives on the test's stack

private:
    std::atomic<ULONG> refs_{1};
    std::atomic<bool> holding_{false};
    bool held_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
};

TEST_F(InputPin, EndOfStreamWaitsForAReceiveInProgress) {
    ASSERT_EQ(source_->ConnectTo(pin_), S_OK);
    ASSERT_EQ(source_->RunGraph(), S_OK);
    // 12 bytes: a 4-byte id, the length 4 in 4 bytes, and 4 bytes of payload.
    HeldSample sample(TestKit::CreateSample("00db\4\0\0\0abcd", 12));
    sample.Hold();

    // Needs a thread of its own: a deferred task would start only at get(), and WaitUntilHeld
    // below would never return.
    std::future<HRESULT> receive =
        std::async(std::launch::async, [&] { return source_->DeliverSample(&sample); });
    sample.WaitUntilHeld();  // Receive now holds the receive lock
    std::atomic<bool> ended{false};
    std::future<HRESULT> end = std::async(std::launch::async, [&] {
        HRESULT hr = source_->DeliverEndOfStream();
        ended = true;
        return hr;
    });
    // The end of stream cannot pass while the sample is held; give it every
    // chance to, then check it did not.
    for (int i = 0; i < 100 && !ended; ++i) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(ended) << "EndOfStream overtook a Receive in progress";
    EXPECT_EQ(graph_->EventCount(EC_COMPLETE), 0);
    // Must come before the get() calls, since both deliveries depend on the held AddRef returning.
    sample.Let();
    EXPECT_EQ(receive.get(), S_OK);
    EXPECT_EQ(end.get(), S_OK);
    EXPECT_EQ(filter_->HandledSampleCount(), 1);
    EXPECT_EQ(graph_->EventCount(EC_COMPLETE), 1);
}

}  // namespace
