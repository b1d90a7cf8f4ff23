// Connection, streaming checks, end of stream and the filter's pin services,
// driven through the test kit's source and graph.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform_dshow/SinkFilter.h"

using TestKit::ComPtr;
using TestKit::FakeGraph;
using TestKit::TestSource;

namespace {

// Puts a sink and a source into one graph for each test but leaves them unconnected, so a test can
// first check the unconnected behaviour and then call Connect.
class PinFixture : public ::testing::Test {
protected:
    void SetUp() override {
        graph_ = ComPtr<FakeGraph>(FakeGraph::Create());
        sink_ = ComPtr<SinkFilter>(SinkFilter::Create());
        source_ = ComPtr<TestSource>(TestSource::Create());
        ASSERT_EQ(graph_->AddFilter(sink_.Get(), OLESTR("Sink")), S_OK);
        ASSERT_EQ(graph_->AddFilter(source_.Get(), OLESTR("Source")), S_OK);
    }
    // The order matters: pins refuse to disconnect while their filter runs, so the graph stops
    // first. Connected pins hold references to each other, so they are parted before the pointers
    // are reset. A test's local ComPtrs are gone by now, and any object still counted is a leaked
    // reference.
    void TearDown() override {
        source_->StopGraph();
        source_->DisconnectAll();
        source_.Reset();
        sink_.Reset();
        graph_.Reset();
        EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
    }
    // A failed ASSERT in here ends this helper only; the calling test carries on with the failure
    // recorded.
    void Connect() { ASSERT_EQ(source_->ConnectTo(sink_->Pin()), S_OK); }
    // Sends the text without its terminating zero, so "abc" counts as 3 bytes in the byte totals.
    HRESULT Deliver(const char* text, const TestKit::SampleOptions& options = {}) {
        return source_->Deliver(text, std::strlen(text), options);
    }

    ComPtr<FakeGraph> graph_;
    ComPtr<SinkFilter> sink_;
    ComPtr<TestSource> source_;
};

TEST_F(PinFixture, StreamTypeConnectsBothEndsWithACopyOfTheType) {
    Connect();
    EXPECT_TRUE(sink_->Pin()->IsConnected());
    IPin* other = nullptr;
    // ConnectedTo hands out a reference, which the test must release or the leak check in TearDown
    // fails.
    ASSERT_EQ(sink_->Pin()->ConnectedTo(&other), S_OK);
    EXPECT_EQ(other, static_cast<IPin*>(source_->Output()));
    other->Release();

    AM_MEDIA_TYPE type{};
    // The caller owns this copy, including its format block, and frees it with FreeMediaType.
    ASSERT_EQ(sink_->Pin()->ConnectionMediaType(&type), S_OK);
    EXPECT_EQ(type.majortype, MEDIATYPE_Stream);
    EXPECT_EQ(type.subtype, MEDIASUBTYPE_Avi);
    FreeMediaType(type);

    // A second connection is refused from either side, whether the source starts it or the sink's
    // pin is asked directly.
    EXPECT_EQ(source_->ConnectTo(sink_->Pin()), VFW_E_ALREADY_CONNECTED);
    EXPECT_EQ(sink_->Pin()->ReceiveConnection(source_->Output(), &type), VFW_E_ALREADY_CONNECTED);
}

TEST_F(PinFixture, RefusedTypeLeavesBothEndsUnconnected) {
    source_->SetMediaType(TestKit::VideoMediaType());
    EXPECT_EQ(source_->ConnectTo(sink_->Pin()), VFW_E_TYPE_NOT_ACCEPTED);
    // A refusal must be undone on both sides. A source that stayed half connected would turn down
    // the next attempt.
    EXPECT_FALSE(sink_->Pin()->IsConnected());
    EXPECT_FALSE(source_->Output()->IsConnected());
    // Without a type the pins agree on one of their own, and find none.
    EXPECT_EQ(source_->Output()->Connect(sink_->Pin(), nullptr), VFW_E_NO_ACCEPTABLE_TYPES);

    AM_MEDIA_TYPE type;
    std::memset(&type, 0xCD, sizeof(type));  // an uninitialised caller's structure is not freed
    // Even on failure the structure is overwritten, so a caller that frees it afterwards finds
    // null pointers and not the 0xCD fill.
    EXPECT_EQ(sink_->Pin()->ConnectionMediaType(&type), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(type.pbFormat, nullptr);
    EXPECT_EQ(type.pUnk, nullptr);
}

// Refusal is reported as S_FALSE, which is a success code, so callers must compare with S_OK and
// not use SUCCEEDED.
TEST_F(PinFixture, QueryAcceptMapsRefusalToSFalse) {
    struct Case {
        CMediaType type;
        HRESULT expected;
    };
    CMediaType streamOtherSubtype = TestKit::StreamMediaType();
    streamOtherSubtype.SetSubtype(&MEDIASUBTYPE_H264);
    const Case cases[] = {
        {TestKit::StreamMediaType(), S_OK},   {streamOtherSubtype, S_OK},  // only the major type counts
        {TestKit::VideoMediaType(), S_FALSE}, {TestKit::AudioMediaType(), S_FALSE}, {CMediaType(), S_FALSE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sink_->Pin()->QueryAccept(&c.type), c.expected);
    }
    EXPECT_EQ(sink_->Pin()->QueryAccept(nullptr), E_POINTER);
    // A format length without a block is malformed: refused, not read.
    AM_MEDIA_TYPE broken = TestKit::StreamMediaType();
    // The copy into an AM_MEDIA_TYPE is shallow and the temporary it was made from is already
    // gone, so both pointers are overwritten before the structure is used.
    broken.pbFormat = nullptr;
    broken.cbFormat = 16;
    broken.pUnk = nullptr;
    EXPECT_EQ(sink_->Pin()->QueryAccept(&broken), S_FALSE);
}

TEST_F(PinFixture, ConnectionRulesOfDirectionAndState) {
    // Two input pins cannot connect.
    ComPtr<SinkFilter> other(SinkFilter::Create());
    CMediaType stream = TestKit::StreamMediaType();
    EXPECT_EQ(other->Pin()->Connect(sink_->Pin(), &stream), VFW_E_INVALID_DIRECTION);

    Connect();
    ASSERT_EQ(source_->RunGraph(), S_OK);
    // The sink's filter is running here, and a pin can be disconnected only while its filter is
    // stopped.
    EXPECT_EQ(sink_->Pin()->Disconnect(), VFW_E_NOT_STOPPED);
    // What counts is the state of the receiving filter. This one is outside the graph and was
    // never started, so the running source does not matter.
    EXPECT_EQ(other->Pin()->ReceiveConnection(source_->Output(), &stream), S_OK);  // stopped: takes it
    // ReceiveConnection set up only this pin's side, so DisconnectAll on the source would not
    // reach it. It must drop its own link to the source's pin.
    EXPECT_EQ(other->Pin()->Disconnect(), S_OK);
    ASSERT_EQ(source_->StopGraph(), S_OK);
    EXPECT_EQ(source_->DisconnectAll(), S_OK);
    // DisconnectAll has already parted both ends, so the sink has nothing to do. That is S_FALSE
    // and not an error.
    EXPECT_EQ(sink_->Pin()->Disconnect(), S_FALSE);  // nothing left to break
}

// Takes the sink through its states in order and sends a sample in each. Only the samples accepted
// while paused or running and not flushing may show in the counters at the end.
TEST_F(PinFixture, ReceiveIsRefusedUnlessConnectedStreamingAndNotFlushing) {
    ComPtr<IMediaSample> loose(TestKit::CreateSample("abc", 3));
    // The sample is valid, so the missing connection is the only reason for this refusal.
    EXPECT_EQ(sink_->Pin()->Receive(loose.Get()), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(sink_->Pin()->Receive(nullptr), E_POINTER);

    Connect();
    EXPECT_EQ(sink_->Pin()->Receive(loose.Get()), VFW_E_WRONG_STATE);  // stopped
    EXPECT_EQ(Deliver("abc"), VFW_E_WRONG_STATE);

    // Paused already counts as streaming, so samples are accepted before the graph runs.
    ASSERT_EQ(source_->PauseGraph(), S_OK);
    EXPECT_EQ(Deliver("paused"), S_OK);
    ASSERT_EQ(source_->RunGraph(), S_OK);
    EXPECT_EQ(Deliver("running"), S_OK);

    ASSERT_EQ(source_->DeliverBeginFlush(), S_OK);
    // A sample sent during a flush is turned away with S_FALSE, which tells the source to stop
    // sending without raising an error.
    EXPECT_EQ(Deliver("flushing"), S_FALSE);
    ASSERT_EQ(source_->DeliverEndFlush(), S_OK);
    EXPECT_EQ(Deliver("again"), S_OK);

    ASSERT_EQ(source_->StopGraph(), S_OK);
    EXPECT_EQ(sink_->Pin()->Receive(loose.Get()), VFW_E_WRONG_STATE);
    // The three accepted samples are "paused", "running" and "again", with 6, 7 and 5 bytes. The
    // refused ones add nothing to either counter.
    EXPECT_EQ(sink_->Pin()->received.load(), 3);
    EXPECT_EQ(sink_->Pin()->bytes.load(), 6 + 7 + 5);
}

TEST(TestKitSource, DeliversBuffersLargerThanItsPoolAndNeedsAConnection) {
    ComPtr<SinkFilter> sink(SinkFilter::Create());
    // The source is created with a buffer size of 16, well below the 100 bytes sent later.
    ComPtr<TestSource> source(TestSource::Create(TestKit::StreamMediaType(), 16, 1));
    EXPECT_EQ(source->Deliver("x", 1), VFW_E_NOT_CONNECTED);
    ASSERT_EQ(source->ConnectTo(sink->Pin()), S_OK);
    ASSERT_EQ(source->RunGraph(), S_OK);
    const std::vector<char> large(100, 'a');
    EXPECT_EQ(source->Deliver(large.data(), large.size()), S_OK);
    EXPECT_EQ(source->Deliver("small", 5), S_OK);
    // 100 + 5: the large buffer arrived whole, and the small one after it was not disturbed.
    EXPECT_EQ(sink->Pin()->bytes.load(), 105);
    // There is no fixture here to tidy up, so the test stops and disconnects itself, in that
    // order.
    ASSERT_EQ(source->StopGraph(), S_OK);
    ASSERT_EQ(source->DisconnectAll(), S_OK);
}

TEST_F(PinFixture, ReceiveReadsTheSampleProperties) {
    Connect();
    ASSERT_EQ(source_->RunGraph(), S_OK);
    TestKit::SampleOptions options;
    options.hasTime = true;
    options.start = 1000;
    options.stop = 2000;
    options.syncPoint = true;
    ASSERT_EQ(Deliver("0123456789", options), S_OK);
    // The pin keeps the properties of the last sample after Receive returns, so they can be read
    // here without holding the sample.
    const AM_SAMPLE2_PROPERTIES* props = sink_->Pin()->SampleProps();
    EXPECT_EQ(props->lActual, 10);
    EXPECT_EQ(props->tStart, 1000);
    EXPECT_EQ(props->tStop, 2000);
    // Each flag follows from one option: syncPoint sets SPLICEPOINT, hasTime sets TIMEVALID, and
    // as no media type was attached TYPECHANGED stays clear.
    EXPECT_TRUE(props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT);
    EXPECT_TRUE(props->dwSampleFlags & AM_SAMPLE_TIMEVALID);
    EXPECT_FALSE(props->dwSampleFlags & AM_SAMPLE_TYPECHANGED);
}

// A sample without IMediaSample2: Receive takes the properties one by one
// and owns the media-type copy GetMediaType hands it.
class PlainSample : public TestKit::ForwardingSample {
public:
    using ForwardingSample::ForwardingSample;
    // Hides just the one interface. Other requests go to the wrapped sample, so the pointers they
    // return belong to that sample and not to this wrapper.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IMediaSample2)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return inner_->QueryInterface(riid, ppv);
    }
};

// A type attached to a sample is checked as it arrives. An accepted one is reported in the sample
// flags, while a refused one puts the pin in an error state that outlasts the sample.
TEST_F(PinFixture, MediaTypeChangeOnASample) {
    Connect();
    ASSERT_EQ(source_->RunGraph(), S_OK);
    CMediaType stream = TestKit::StreamMediaType();
    CMediaType video = TestKit::VideoMediaType();

    // Accepted changes, through IMediaSample2 and without it.
    TestKit::SampleOptions accepted;
    accepted.mediaType = &stream;
    EXPECT_EQ(Deliver("ok", accepted), S_OK);
    ComPtr<IMediaSample> inner(TestKit::CreateSample("ok", 2));
    ASSERT_EQ(inner->SetMediaType(&stream), S_OK);
    // Lives on the stack, so the pin must be done with it by the time DeliverSample returns.
    PlainSample plain(inner.Get());
    EXPECT_EQ(source_->DeliverSample(&plain), S_OK);
    EXPECT_TRUE(sink_->Pin()->SampleProps()->dwSampleFlags & AM_SAMPLE_TYPECHANGED);
    EXPECT_EQ(source_->DeliverSample(&plain), S_OK);  // the pin's copy of the type is not leaked

    // A refused change stops the stream until the next start.
    TestKit::SampleOptions refused;
    refused.mediaType = &video;
    EXPECT_EQ(Deliver("no", refused), VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(graph_->EventCount(EC_ERRORABORT), 1);
    // This sample carries no type of its own and is still refused, because the error belongs to
    // the stream.
    EXPECT_EQ(Deliver("later"), VFW_E_RUNTIME_ERROR);
    ASSERT_EQ(source_->StopGraph(), S_OK);
    ASSERT_EQ(source_->RunGraph(), S_OK);
    EXPECT_EQ(Deliver("restarted"), S_OK);
    // "ok", the wrapped sample twice and "restarted" make 4; "no" and "later" are not counted.
    EXPECT_EQ(sink_->Pin()->received.load(), 4);
}

TEST_F(PinFixture, ReceiveMultipleStopsAtTheFirstRefusal) {
    Connect();
    ASSERT_EQ(source_->RunGraph(), S_OK);
    ComPtr<IMediaSample> a(TestKit::CreateSample("a", 1));
    ComPtr<IMediaSample> b(TestKit::CreateSample("bb", 2));
    // The same sample may appear twice, as each entry is handed over separately.
    IMediaSample* samples[] = {a.Get(), b.Get(), a.Get()};
    // Starts at -1 so that a processed count of 0 can only have been written by the call.
    LONG processed = -1;
    EXPECT_EQ(sink_->Pin()->ReceiveMultiple(samples, 3, &processed), S_OK);
    EXPECT_EQ(processed, 3);
    ASSERT_EQ(sink_->Pin()->BeginFlush(), S_OK);
    // The first sample is already refused, so the loop stops at once, passes on that refusal's
    // S_FALSE and reports none processed.
    EXPECT_EQ(sink_->Pin()->ReceiveMultiple(samples, 3, &processed), S_FALSE);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(sink_->Pin()->received.load(), 3);
}

TEST_F(PinFixture, EndOfStreamReportsCompletionOncePerRun) {
    Connect();
    // Stopped: refused, nothing reported.
    EXPECT_EQ(source_->DeliverEndOfStream(), VFW_E_WRONG_STATE);
    ASSERT_EQ(source_->RunGraph(), S_OK);
    EXPECT_EQ(source_->DeliverEndOfStream(), S_OK);
    // The second end of stream is accepted but must not post a second event, as the count below
    // confirms.
    EXPECT_EQ(source_->DeliverEndOfStream(), S_OK);
    ASSERT_EQ(graph_->EventCount(EC_COMPLETE), 1);
    const TestKit::GraphEvent event = graph_->Events().front();
    EXPECT_EQ(event.param1, S_OK);
    // The event carries the filter as an IBaseFilter pointer. The cast matters because the address
    // of a base can differ from that of the whole object.
    EXPECT_EQ(event.param2, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(sink_.Get())));

    // Paused: held back, reported when the graph runs.
    graph_->ClearEvents();
    // Stopping and starting again begins a new run, in which completion may be reported once more.
    ASSERT_EQ(source_->StopGraph(), S_OK);
    ASSERT_EQ(source_->PauseGraph(), S_OK);
    EXPECT_EQ(source_->DeliverEndOfStream(), S_OK);
    EXPECT_EQ(graph_->EventCount(EC_COMPLETE), 0);
    ASSERT_EQ(source_->RunGraph(), S_OK);
    EXPECT_EQ(graph_->EventCount(EC_COMPLETE), 1);

    // A flush clears the end of stream.
    graph_->ClearEvents();
    // The stream already ended before this pause. After the flush the sink must have forgotten it,
    // so running again reports nothing.
    ASSERT_EQ(source_->PauseGraph(), S_OK);
    ASSERT_EQ(source_->DeliverBeginFlush(), S_OK);
    ASSERT_EQ(source_->DeliverEndFlush(), S_OK);
    ASSERT_EQ(source_->RunGraph(), S_OK);
    EXPECT_EQ(graph_->EventCount(EC_COMPLETE), 0);
}

TEST_F(PinFixture, FilterStatesActivateConnectedPins) {
    FILTER_STATE state = State_Running;
    // state starts as Running, so reading Stopped proves that the call filled it in.
    ASSERT_EQ(sink_->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    EXPECT_EQ(sink_->GetState(0, nullptr), E_POINTER);

    // Unconnected pins are left alone.
    EXPECT_EQ(sink_->Pause(), S_OK);
    EXPECT_EQ(sink_->Stop(), S_OK);

    Connect();
    ASSERT_EQ(source_->PauseGraph(), S_OK);
    sink_->GetState(0, &state);
    EXPECT_EQ(state, State_Paused);
    ASSERT_EQ(source_->RunGraph(1234), S_OK);
    sink_->GetState(0, &state);
    EXPECT_EQ(state, State_Running);
    EXPECT_TRUE(sink_->IsActive());
    ASSERT_EQ(source_->StopGraph(), S_OK);
    EXPECT_TRUE(sink_->IsStopped());

    // Run from stopped pauses first: the pin is activated and samples flow.
    ASSERT_EQ(sink_->Run(0), S_OK);
    ASSERT_EQ(source_->Run(0), S_OK);
    EXPECT_EQ(Deliver("direct run"), S_OK);
}

TEST_F(PinFixture, PinAndFilterInformation) {
    IPin* found = nullptr;
    EXPECT_EQ(sink_->FindPin(OLESTR("Output"), &found), VFW_E_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
    ASSERT_EQ(sink_->FindPin(OLESTR("Input"), &found), S_OK);
    ComPtr<IPin> pin(found);

    PIN_INFO info{};
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::basic_string<WCHAR>(info.achName), OLESTR("Input"));
    EXPECT_EQ(info.dir, PINDIR_INPUT);
    EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(sink_.Get()));
    // QueryPinInfo returns the filter with a reference that the caller must release. The graph in
    // QueryFilterInfo below follows the same rule.
    info.pFilter->Release();

    LPWSTR id = nullptr;
    ASSERT_EQ(pin->QueryId(&id), S_OK);
    EXPECT_EQ(std::basic_string<WCHAR>(id), OLESTR("Input"));
    // QueryId allocates the string for the caller, who frees it with the COM task allocator.
    CoTaskMemFree(id);
    EXPECT_EQ(pin->QueryInternalConnections(nullptr, nullptr), E_NOTIMPL);

    FILTER_INFO filterInfo{};
    ASSERT_EQ(sink_->QueryFilterInfo(&filterInfo), S_OK);
    EXPECT_EQ(std::basic_string<WCHAR>(filterInfo.achName), OLESTR("Sink"));
    EXPECT_EQ(filterInfo.pGraph, static_cast<IFilterGraph*>(graph_.Get()));
    filterInfo.pGraph->Release();

    IEnumPins* pins = nullptr;
    ASSERT_EQ(sink_->EnumPins(&pins), S_OK);
    ComPtr<IEnumPins> enumerator(pins);
    IPin* batch[2] = {};
    ULONG fetched = 0;
    // Two pins are asked for and only one exists, so the call delivers that one and says S_FALSE.
    // Callers must go by fetched.
    EXPECT_EQ(enumerator->Next(2, batch, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(batch[0], pin.Get());
    batch[0]->Release();
    // Without a fetched count a caller asking for more than one could not tell how many came back,
    // so null is allowed only for a single item.
    EXPECT_EQ(enumerator->Next(2, batch, nullptr), E_INVALIDARG);
    EXPECT_EQ(enumerator->Reset(), S_OK);
    // Skipping 2 from the start runs past the single pin.
    EXPECT_EQ(enumerator->Skip(2), S_FALSE);

    // The sink offers no types; the source offers its one.
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(pin->EnumMediaTypes(&types), S_OK);
    ComPtr<IEnumMediaTypes> sinkTypes(types);
    AM_MEDIA_TYPE* type = nullptr;
    EXPECT_EQ(sinkTypes->Next(1, &type, nullptr), S_FALSE);
    ASSERT_EQ(source_->Output()->EnumMediaTypes(&types), S_OK);
    ComPtr<IEnumMediaTypes> sourceTypes(types);
    ASSERT_EQ(sourceTypes->Next(1, &type, nullptr), S_OK);
    EXPECT_EQ(type->majortype, MEDIATYPE_Stream);
    // The enumerator allocates both the structure and its format block, and DeleteMediaType frees
    // the two together.
    DeleteMediaType(type);

    // Leaving the graph drops the event sink.
    ASSERT_EQ(graph_->RemoveFilter(sink_.Get()), S_OK);
    // The filter has no graph left to send events to, and says so with E_NOTIMPL.
    EXPECT_EQ(sink_->NotifyEvent(EC_COMPLETE, 0, 0), E_NOTIMPL);
}

// Checks deep copying: every CMediaType has a format block of its own, so changing or destroying
// one leaves the others alone.
TEST(MediaType, CopiesOwnTheirFormatBlock) {
    CMediaType original = TestKit::VideoMediaType(64, 48);
    CMediaType copy(original);
    ASSERT_NE(copy.Format(), nullptr);
    EXPECT_NE(copy.Format(), original.Format());
    EXPECT_TRUE(copy == original);
    // Changes the width in the copy alone. Equality looks at the contents of the block, so the two
    // differ now, while the original still reads 64.
    reinterpret_cast<VIDEOINFOHEADER*>(copy.Format())->bmiHeader.biWidth = 1;
    EXPECT_FALSE(copy == original);
    EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(original.Format())->bmiHeader.biWidth, 64);

    copy = original;  // assignment replaces the block
    EXPECT_TRUE(copy == original);
    const CMediaType& same = copy;  // assignment to itself keeps the block
    // An assignment that freed its own block before copying would read freed memory here.
    copy = same;
    EXPECT_TRUE(copy == original);

    AM_MEDIA_TYPE* created = CreateMediaType(&original);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->cbFormat, sizeof(VIDEOINFOHEADER));
    DeleteMediaType(created);
    DeleteMediaType(nullptr);

    // Shares the original's pointers, so it must never be freed. Clearing pbFormat while cbFormat
    // keeps its size makes the malformed pair.
    AM_MEDIA_TYPE broken = original;  // shallow, then made malformed
    broken.pbFormat = nullptr;
    AM_MEDIA_TYPE target;
    // target is uninitialised, so the failing copy has to leave a null block and zero length in it
    // for a later free to find.
    EXPECT_EQ(CopyMediaType(&target, &broken), E_INVALIDARG);
    EXPECT_EQ(target.pbFormat, nullptr);
    EXPECT_EQ(target.cbFormat, 0u);
    EXPECT_EQ(CreateMediaType(&broken), nullptr);
}

TEST(MediaType, PartialMatching) {
    CMediaType video = TestKit::VideoMediaType();
    CMediaType anyType;
    // A null major type acts as a wildcard and matches any type.
    anyType.majortype = GUID_NULL;
    CMediaType videoOnly(&MEDIATYPE_Video);
    CMediaType audioOnly(&MEDIATYPE_Audio);
    // Same major type but another picture size, so the format blocks differ and the match fails. A
    // partial type without a format is not compared that far.
    CMediaType otherFormat = TestKit::VideoMediaType(16, 16);
    struct Case {
        const CMediaType* partial;
        BOOL matches;
    };
    const Case cases[] = {
        {&anyType, TRUE}, {&videoOnly, TRUE}, {&audioOnly, FALSE}, {&video, TRUE}, {&otherFormat, FALSE}};
    for (const Case& c : cases) {
        EXPECT_EQ(video.MatchesPartial(c.partial), c.matches);
    }
    EXPECT_TRUE(videoOnly.IsPartiallySpecified());
    EXPECT_FALSE(video.IsPartiallySpecified());
}

}  // namespace
