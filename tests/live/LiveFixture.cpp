#include "live/LiveFixture.h"

#include <algorithm>

#include "model/StringConversion.h"

namespace Live {

// Lays out four id characters, the payload size as four little-endian bytes, then the payload. The
// size leaves out the 8 header bytes: a payload of 300 (0x12C) is written as 2C 01 00 00 and the
// result is 308 bytes long. id must have at least four readable characters.
std::vector<BYTE> Chunk(const char* id, const std::vector<BYTE>& payload) {
    std::vector<BYTE> bytes(8 + payload.size());
    std::memcpy(bytes.data(), id, 4);
    const auto size = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) {
        bytes[4 + i] = static_cast<BYTE>(size >> (8 * i));
    }
    std::copy(payload.begin(), payload.end(), bytes.begin() + 8);
    return bytes;
}

std::vector<BYTE> Chunk(const char* id, size_t payloadBytes, BYTE fill) {
    return Chunk(id, std::vector<BYTE>(payloadBytes, fill));
}

namespace {

HRESULT OnSampleTime(int64_t* time, double* number, void* context, int32_t /*batched*/) {
    static_cast<Host*>(context)->sampleTimes.emplace_back(*time, *number);
    return S_OK;
}
// The call is recorded before an answer is chosen, so forced answers are counted too. A video
// position is a frame number, an audio position is scaled by 100: with a framePeriodNs of
// 40,000,000, video position 3 and audio position 1,200,000 both give baseNs + 120,000,000.
HRESULT OnMeasureTime(int64_t position, void* context, int64_t* measureTime, bool isVideo) {
    auto* host = static_cast<Host*>(context);
    host->measureCalls.emplace_back(position, isVideo);
    if (host->useForced) {
        *measureTime = host->forcedTime;
    } else if (isVideo) {
        *measureTime = host->baseNs + position * host->framePeriodNs;
    } else {
        *measureTime = host->baseNs + position * 100;
    }
    return S_OK;
}
HRESULT OnFrameCounter(void* context, int32_t* dropped, int32_t* delivered) {
    auto* host = static_cast<Host*>(context);
    *dropped = host->dropped;
    *delivered = host->delivered;
    return S_OK;
}
// A null text becomes an empty string, so a note without text can still be counted by its code.
// The BSTR is converted here and not freed.
HRESULT OnNotify(int32_t kind, HRESULT code, BSTR text, void* context) {
    static_cast<Host*>(context)->notes.push_back({kind, code, text != nullptr ? WideToAnsi(text) : ""});
    return S_OK;
}
HRESULT OnDuration(double* seconds, void* context) {
    static_cast<Host*>(context)->durations.push_back(*seconds);
    return S_OK;
}

}  // namespace

// The callbacks get this object's address, so a Host must neither move nor go away while the
// filter can still call it.
void Host::Install(IZFileWriterFilter* filter) {
    filter->SetSampleTimeCallback(&OnSampleTime, this, 0);
    filter->SetMeasureTimeCallback(&OnMeasureTime, this);
    filter->SetFrameCounterCallback(&OnFrameCounter, this);
    filter->SetNotifyCallback(&OnNotify, this);
    filter->SetDurationCallback(&OnDuration, this);
}

// Counts notes of kind 0 only; the same code reported with kind 1 shows up in Errors instead.
int Host::Count(HRESULT code) const {
    return static_cast<int>(std::count_if(notes.begin(), notes.end(),
                                          [&](const Note& n) { return n.kind == 0 && n.code == code; }));
}

std::vector<std::string> Host::Errors() const {
    std::vector<std::string> texts;
    for (const Note& n : notes) {
        if (n.kind == 1) {
            texts.push_back(n.text);
        }
    }
    return texts;
}

// ---- FakeMux ---------------------------------------------------------------------------------------

class FakeMux::InPin : public CBaseInputPin {
public:
    // Takes any media type, so AddInput can connect a source of whatever type a test wants. What
    // the mux sends comes from Deliver, not from data arriving here.
    InPin(FakeMux* mux, CCritSec* lock, LPCWSTR name) : CBaseInputPin(nullptr, mux, lock, nullptr, name) {}
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
};

class FakeMux::OutPin : public CBaseOutputPin {
public:
    OutPin(FakeMux* mux, CCritSec* lock) : CBaseOutputPin(nullptr, mux, lock, nullptr, OLESTR("AVI Out")) {}
    // Only the major type decides; the subtype is not looked at.
    HRESULT CheckMediaType(const CMediaType* type) override {
        return IsEqualGUID(*type->Type(), MEDIATYPE_Stream) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT GetMediaType(int position, CMediaType* type) override {
        if (position < 0) {
            return E_INVALIDARG;
        }
        // Position 0 is the one type on offer, so enumeration ends right after it.
        if (position > 0) {
            return VFW_S_NO_MORE_ITEMS;
        }
        return type->Set(TestKit::StreamMediaType());
    }
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
        // Raises the request to at least two buffers of 1 MiB and keeps larger wishes. Deliver
        // copies a whole chunk into one buffer, so with the minimum size a payload may have up to
        // 1,048,568 bytes beside its 8-byte header.
        ALLOCATOR_PROPERTIES wanted = *request;
        wanted.cBuffers = std::max<LONG>(wanted.cBuffers, 2);
        wanted.cbBuffer = std::max<LONG>(wanted.cbBuffer, 1 << 20);
        wanted.cbAlign = std::max<LONG>(wanted.cbAlign, 1);
        ALLOCATOR_PROPERTIES actual{};
        return allocator->SetProperties(&wanted, &actual);
    }
};

FakeMux::FakeMux(bool seeking)
    : CBaseFilter(nullptr, nullptr, &lock_, GUID_NULL),
      seeking_(seeking),
      output_(new OutPin(this, &lock_)) {}

FakeMux::~FakeMux() {
    DisconnectAll();
}

// The base class starts with a reference count of zero; the one added here belongs to the caller.
FakeMux* FakeMux::Create(bool seeking) {
    auto* mux = new FakeMux(seeking);
    mux->NonDelegatingAddRef();
    return mux;
}

STDMETHODIMP FakeMux::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (IsEqualIID(riid, IID_IConfigAviMux)) {
        return GetInterface(static_cast<IConfigAviMux*>(this), ppv);
    }
    // Without seeking the request falls through to the base class, which does not offer
    // IMediaSeeking, so the mux looks like one that cannot seek.
    if (seeking_ && IsEqualIID(riid, IID_IMediaSeeking)) {
        return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    }
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int FakeMux::GetPinCount() {
    return 1 + static_cast<int>(inputs_.size());
}

// Pin 0 is the output and inputs follow from 1; any other number gives null.
CBasePin* FakeMux::GetPin(int n) {
    if (n == 0) {
        return output_.get();
    }
    return n > 0 && n <= static_cast<int>(inputs_.size()) ? inputs_[static_cast<size_t>(n - 1)].get()
                                                          : nullptr;
}

// Returns the zero-based input index, one less than the number GetPin takes: the first input is
// index 0 and pin 1. Spare inputs use up an index too. The pins are held by pointer, so a
// connected pin keeps its address when the list grows.
int FakeMux::AddInput(const CMediaType& type) {
    inputs_.push_back(std::make_unique<InPin>(this, &lock_, OLESTR("Input")));
    TestKit::ComPtr<TestKit::TestSource> source(TestKit::TestSource::Create(type, 4096, 1));
    EXPECT_EQ(source->ConnectTo(inputs_.back().get()), S_OK);
    sources_.push_back(source);
    return static_cast<int>(inputs_.size()) - 1;
}

void FakeMux::AddSpareInput() {
    inputs_.push_back(std::make_unique<InPin>(this, &lock_, OLESTR("Spare")));
}

CBaseOutputPin* FakeMux::Output() {
    return output_.get();
}

HRESULT FakeMux::Deliver(const std::vector<BYTE>& buffer, bool hasTime, REFERENCE_TIME start,
                         REFERENCE_TIME stop) {
    IMediaSample* sample = nullptr;
    // Needs the allocator agreed on in Connect and committed by Pause or Run. It waits while
    // downstream holds all buffers.
    HRESULT hr = output_->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
    if (FAILED(hr)) {
        return hr;
    }
    // Gives the sample back on return; a buffer kept here would never be free for a later Deliver.
    TestKit::ComPtr<IMediaSample> held(sample);
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
    if (!buffer.empty()) {
        std::memcpy(data, buffer.data(), buffer.size());
    }
    sample->SetActualDataLength(static_cast<LONG>(buffer.size()));
    if (hasTime) {
        sample->SetTime(&start, &stop);
    }
    return output_->Deliver(sample);
}

void FakeMux::DisconnectAll() {
    // Disconnect undoes only a pin's own side, so both ends are told. A second run, from the
    // destructor after TearDown, finds no peer and no sources and does nothing.
    if (IPin* downstream = output_->GetConnected()) {
        downstream->Disconnect();
        output_->Disconnect();
    }
    for (auto& source : sources_) {
        source->DisconnectAll();
    }
    sources_.clear();
}

STDMETHODIMP FakeMux::SetMasterStream(LONG stream) {
    masterStreams.push_back(stream);
    return S_OK;
}

STDMETHODIMP FakeMux::GetMasterStream(LONG* stream) {
    *stream = masterStreams.empty() ? -1 : masterStreams.back();
    return S_OK;
}

STDMETHODIMP FakeMux::SetTimeFormat(const GUID* format) {
    // The position getters fail until media time has been chosen, and a later request for another
    // format makes them fail again.
    mediaTimeSet = IsEqualGUID(*format, TIME_FORMAT_MEDIA_TIME);
    return mediaTimeSet ? S_OK : E_INVALIDARG;
}

STDMETHODIMP FakeMux::GetCurrentPosition(LONGLONG* position) {
    if (!mediaTimeSet) {
        return E_UNEXPECTED;
    }
    *position = current;
    return S_OK;
}

STDMETHODIMP FakeMux::GetPositions(LONGLONG* position, LONGLONG* stop) {
    if (!mediaTimeSet) {
        return E_UNEXPECTED;
    }
    *position = current;
    *stop = stopPosition;
    return S_OK;
}

CMediaType VideoType(const GUID& subtype, LONG width, LONG height, WORD bits, size_t blockBytes) {
    CMediaType type(&MEDIATYPE_Video);
    type.SetSubtype(&subtype);
    type.SetFormatType(&FORMAT_VideoInfo);
    // The buffer always has room for the whole header, but SetFormat below passes on just
    // blockBytes, so a smaller value yields a truncated format block and a larger one a block with
    // a tail.
    std::vector<BYTE> block(std::max(blockBytes, sizeof(VIDEOINFOHEADER)));
    VIDEOINFOHEADER header{};
    header.AvgTimePerFrame = 400000;
    header.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    header.bmiHeader.biWidth = width;
    header.bmiHeader.biHeight = height;
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = bits;
    // Subtypes made from a FOURCC carry that code in Data1, so it serves as biCompression
    // directly.
    header.bmiHeader.biCompression = subtype.Data1 == MEDIASUBTYPE_RGB24.Data1 ? BI_RGB : subtype.Data1;
    std::memcpy(block.data(), &header, sizeof header);
    for (size_t i = sizeof header; i < block.size(); ++i) {
        block[i] = static_cast<BYTE>(i);  // tell the tail apart from zeros
    }
    type.SetFormat(block.data(), static_cast<ULONG>(blockBytes));
    return type;
}

// extra follows the structure directly; cbSize stays as the caller set it and is not derived from
// extra. The subtype is PCM whatever the format tag says.
CMediaType WaveType(const WAVEFORMATEX& format, const std::vector<BYTE>& extra) {
    CMediaType type(&MEDIATYPE_Audio);
    type.SetSubtype(&MEDIASUBTYPE_PCM);
    type.SetFormatType(&FORMAT_WaveFormatEx);
    std::vector<BYTE> block(sizeof format + extra.size());
    std::memcpy(block.data(), &format, sizeof format);
    std::copy(extra.begin(), extra.end(), block.begin() + sizeof format);
    type.SetFormat(block.data(), static_cast<ULONG>(block.size()));
    return type;
}

// Two channels of 16 bits at 48000 Hz give a block of 4 bytes and 192000 bytes per second.
WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = bits;
    format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    return format;
}

}  // namespace Live

// ---- LiveFixture -----------------------------------------------------------------------------------

void LiveFixture::SetUp() {
    FilterFixture::SetUp();
    Platform::SetClock(&clock_);
    const char* root = std::getenv("ZFW_TEST_TMP");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    // Names of parameterized tests contain slashes, which would otherwise create nested folders.
    std::replace(name.begin(), name.end(), '/', '_');
    folder_ = std::filesystem::path(root != nullptr ? root : "/tmp") / "live" / name;
    // Emptied at the start rather than in TearDown, so a test begins without old recordings and
    // its own files remain afterwards.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    graph_ = TestKit::ComPtr<TestKit::FakeGraph>(TestKit::FakeGraph::Create());
    ASSERT_EQ(app_->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(writer_.Out())),
              S_OK);
    ASSERT_EQ(graph_->AddFilter(writer_.Get(), OLESTR("writer")), S_OK);
    mux_ = TestKit::ComPtr<Live::FakeMux>(Live::FakeMux::Create(withSeeking_));
    // host is the test's recorder of callbacks, host_ the writer's interface that they are
    // installed on.
    host = Live::Host();
    host.Install(host_);
}

void LiveFixture::TearDown() {
    // The checks cover a SetUp that failed halfway, after which TearDown still runs. Pins refuse
    // to disconnect while their filter is not stopped, so stopping comes first.
    if (writer_) {
        writer_->Stop();
    }
    if (mux_) {
        mux_->Stop();
        mux_->DisconnectAll();
        graph_->RemoveFilter(mux_.Get());
    }
    if (graph_ && writer_) {
        graph_->RemoveFilter(writer_.Get());
    }
    mux_.Reset();
    writer_.Reset();
    graph_.Reset();
    FilterFixture::TearDown();
    // Reset last, so the base class still tears down under the test clock, and before clock_ goes
    // away with the fixture.
    Platform::SetClock(nullptr);
}

void LiveFixture::Connect() {
    ASSERT_EQ(graph_->AddFilter(mux_.Get(), OLESTR("mux")), S_OK);
    ASSERT_EQ(mux_->Output()->Connect(filter_->GetPin(0), nullptr), S_OK);
}

HRESULT LiveFixture::Pause() {
    // The writer goes first, so that it is ready before anything upstream can send. Its result is
    // the one returned here, and likewise in Run and Stop.
    HRESULT hr = writer_->Pause();
    mux_->Pause();
    return hr;
}

HRESULT LiveFixture::Run() {
    FILTER_STATE state = State_Stopped;
    writer_->GetState(0, &state);
    if (state == State_Stopped) {
        Pause();
    }
    HRESULT hr = writer_->Run(0);
    mux_->Run(0);
    return hr;
}

HRESULT LiveFixture::Stop() {
    HRESULT hr = writer_->Stop();
    mux_->Stop();
    return hr;
}

HRESULT LiveFixture::StartRecording(const std::string& name) {
    // The string is freed right after the call, so it is valid only while StartRecording runs.
    BSTR path = AnsiToBstr(PathOf(name));
    HRESULT hr = host_->StartRecording(path);
    SysFreeString(path);
    return hr;
}

HRESULT LiveFixture::PrepareNext(const std::string& name) {
    BSTR path = AnsiToBstr(PathOf(name));
    HRESULT hr = host_->PrepareNextRecording(path);
    SysFreeString(path);
    return hr;
}

// bytes is the payload alone: 100 delivers a sample of 108 bytes.
HRESULT LiveFixture::Video(size_t bytes, const char* id) {
    return mux_->Deliver(Live::Chunk(id, bytes));
}

HRESULT LiveFixture::Audio(size_t bytes, const char* id) {
    return mux_->Deliver(Live::Chunk(id, bytes));
}

// Copies the records of finished segments first and the current one last, and within each segment
// the finished sets before the current set. A segment or set that does not exist yet is skipped.
std::vector<SampleDescriptor> LiveFixture::Records(RecordSession* recording) {
    std::vector<SampleDescriptor> all;
    auto add = [&](KeyFrameRingBuffer* segment) {
        for (const auto& set : segment->FinishedSets()) {
            all.insert(all.end(), set->GetRecords().begin(), set->GetRecords().end());
        }
        if (segment->CurrentSet() != nullptr) {
            all.insert(all.end(), segment->CurrentSet()->GetRecords().begin(),
                       segment->CurrentSet()->GetRecords().end());
        }
    };
    for (const auto& segment : recording->FinishedSegments()) {
        add(segment.get());
    }
    if (recording->Segment() != nullptr) {
        add(recording->Segment());
    }
    return all;
}
