// The recorder behind a small multiplexer fake, on the virtual clock: input
// pins connected from TestKit sources with the media types under test,
// IConfigAviMux and (optionally) IMediaSeeking, and an output pin that hands
// single chunks to the recorder's "Input" through IMemInputPin::Receive.
// A host records every callback it receives.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "filter/FilterFixture.h"
#include "model/SampleDescriptor.h"
#include "platform/clock.h"
#include "recording/RecordSession.h"
#include "ringbuffer/KeyFrameRingBuffer.h"
#include "ringbuffer/RingBufferFileSet.h"
#include "support/TestKit.h"

namespace Live {

constexpr uint16_t kKey = 0x6462;    // 'db'
constexpr uint16_t kFrame = 0x6463;  // 'dc'
constexpr uint16_t kAudio = 0x7762;  // 'wb'
constexpr int64_t kMs = 1'000'000;   // ns

// One buffer as the multiplexer writes it: "NN" + two letters + size + payload.
std::vector<BYTE> Chunk(const char* id, const std::vector<BYTE>& payload);
std::vector<BYTE> Chunk(const char* id, size_t payloadBytes, BYTE fill = 0x55);

// Host callbacks: measurement time = base + frame number x period (video) or
// base + audio position (audio), and a frame counter the test moves.
struct Host {
    struct Note {
        int32_t kind;
        HRESULT code;
        std::string text;
    };
    std::vector<Note> notes;
    std::vector<double> durations;
    std::vector<std::pair<int64_t, double>> sampleTimes;
    std::vector<std::pair<int64_t, bool>> measureCalls;  // position, isVideo
    int64_t baseNs = 1'000 * kMs;
    int64_t framePeriodNs = 40 * kMs;
    int64_t forcedTime = 0;  // answered instead when useForced
    bool useForced = false;
    int32_t dropped = 0;
    int32_t delivered = 0;

    void Install(IZFileWriterFilter* host);
    int Count(HRESULT code) const;
    std::vector<std::string> Errors() const;
};

// A stand-in for an AVI multiplexer's graph side.
class FakeMux : public CBaseFilter, public IConfigAviMux, public IMediaSeeking {
public:
    static FakeMux* Create(bool seeking);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    // An input pin connected from a source offering type; returns its index.
    int AddInput(const CMediaType& type);
    // An input pin left unconnected, as a multiplexer keeps a spare one.
    void AddSpareInput();
    CBaseOutputPin* Output();
    HRESULT Deliver(const std::vector<BYTE>& buffer, bool hasTime = false, REFERENCE_TIME start = 0,
                    REFERENCE_TIME stop = 0);
    void DisconnectAll();

    std::vector<LONG> masterStreams;
    bool mediaTimeSet = false;
    LONGLONG current = 0;
    LONGLONG stopPosition = 0;

    // IConfigAviMux
    STDMETHODIMP SetMasterStream(LONG stream) override;
    STDMETHODIMP GetMasterStream(LONG* stream) override;
    STDMETHODIMP SetOutputCompatibilityIndex(BOOL) override { return S_OK; }
    STDMETHODIMP GetOutputCompatibilityIndex(BOOL*) override { return E_NOTIMPL; }
    // IMediaSeeking: positions in media time once that format is set.
    STDMETHODIMP GetCapabilities(DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP CheckCapabilities(DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP IsFormatSupported(const GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPreferredFormat(GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTimeFormat(GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP IsUsingTimeFormat(const GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP SetTimeFormat(const GUID* format) override;
    STDMETHODIMP GetDuration(LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetStopPosition(LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCurrentPosition(LONGLONG* position) override;
    STDMETHODIMP ConvertTimeFormat(LONGLONG*, const GUID*, LONGLONG, const GUID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP SetPositions(LONGLONG*, DWORD, LONGLONG*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP GetPositions(LONGLONG* position, LONGLONG* stop) override;
    STDMETHODIMP GetAvailable(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetRate(double) override { return E_NOTIMPL; }
    STDMETHODIMP GetRate(double*) override { return E_NOTIMPL; }
    STDMETHODIMP GetPreroll(LONGLONG*) override { return E_NOTIMPL; }

private:
    explicit FakeMux(bool seeking);
    ~FakeMux() override;
    class InPin;
    class OutPin;

    CCritSec lock_;
    bool seeking_;
    std::unique_ptr<OutPin> output_;
    std::vector<std::unique_ptr<InPin>> inputs_;
    std::vector<TestKit::ComPtr<TestKit::TestSource>> sources_;
};

// The video type of a VIDEOINFOHEADER with the given subtype.
CMediaType VideoType(const GUID& subtype, LONG width = 320, LONG height = 240, WORD bits = 24,
                     size_t blockBytes = sizeof(VIDEOINFOHEADER));
CMediaType WaveType(const WAVEFORMATEX& format, const std::vector<BYTE>& extra = {});
WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits);

}  // namespace Live

class LiveFixture : public FilterFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the graph: the multiplexer (with the inputs added by the test
    // beforehand through mux_) connected to the recorder.
    void Connect();
    HRESULT Pause();
    HRESULT Run();
    HRESULT Stop();
    std::string PathOf(const std::string& name) const { return (folder_ / name).string(); }
    HRESULT StartRecording(const std::string& name);
    HRESULT PrepareNext(const std::string& name);
    // A video chunk of stream 00 with payload bytes, and one of audio.
    HRESULT Video(size_t bytes = 100, const char* id = "00dc");
    HRESULT Audio(size_t bytes = 400, const char* id = "01wb");
    RecordSession* Current() { return filter_->CurrentRecording(); }
    // Every descriptor the current recording's file sets listed, oldest set first.
    static std::vector<SampleDescriptor> Records(RecordSession* recording);

    Platform::VirtualClock clock_;
    std::filesystem::path folder_;
    TestKit::ComPtr<TestKit::FakeGraph> graph_;
    TestKit::ComPtr<Live::FakeMux> mux_;
    TestKit::ComPtr<IBaseFilter> writer_;
    Live::Host host;
    bool withSeeking_ = false;
};
