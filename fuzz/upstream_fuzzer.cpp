// The upstream formats and the sample path, then a save: the multiplexer's
// inputs carry any media types with format blocks of any size and content,
// its output delivers any chunks (known and unknown types, sizes, stream
// numbers) and raw buffers with any chunk header, in a recording of any mode;
// what was recorded is then saved.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace {

using namespace HostKit;

// The order matters: ordinary chunks draw from the first three entries only, the odd ones are
// reached through the whole-table choice. Add further odd types at the end.
constexpr WORD kTypes[] = {kKeyFrame, kFrame, kAudio, 0x7864 /* 'dx' */, 0x0000};
constexpr size_t kMaxFormat = 4096;
constexpr size_t kMaxPayload = 1 << 15;

// A format block: a typed header from the input, cut or padded to a length
// of the input's choosing, with extra bytes behind it.
template <typename Header>
std::vector<BYTE> FormatBlock(Fuzz::Input& in, Header header) {
    std::vector<BYTE> block(sizeof header);
    std::memcpy(block.data(), &header, sizeof header);
    switch (in.Choice(4)) {
        case 0:
            // The added 1 makes the full header length possible too. Length 0 gives an empty
            // block, for which StreamType sets no format at all.
            block.resize(in.Choice(sizeof header + 1));  // short of its header
            break;
        case 1: {
            // The header was filled in before this, so its own size fields know nothing of the
            // extra bytes and may contradict the real length.
            const auto extra = in.Bytes(in.Choice(kMaxFormat));
            block.insert(block.end(), extra.begin(), extra.end());
            break;
        }
        default:
            break;
    }
    return block;
}

// Turns input bytes into one stream's media type. Values 0 and 1 share a case, which makes
// VIDEOINFOHEADER twice as likely as the others. The order of reads is the seed format: moving one
// changes what existing corpus files mean.
CMediaType StreamType(Fuzz::Input& in) {
    CMediaType type;
    std::vector<BYTE> block;
    switch (in.Choice(5)) {
        case 0:
        case 1: {
            type.SetType(&MEDIATYPE_Video);
            type.SetFormatType(&FORMAT_VideoInfo);
            VIDEOINFOHEADER header{};
            // A set flag costs one byte and gives a usable value, a clear one takes the field raw
            // from the input. Here the default is 400,000 units of 100 ns, 40 ms or 25 frames a
            // second.
            header.AvgTimePerFrame = in.Flag() ? 400000 : in.Take<int64_t>();
            header.bmiHeader.biSize = in.Flag() ? 40 : in.Take<uint32_t>();
            header.bmiHeader.biWidth = in.Flag() ? 64 : in.Take<int32_t>();
            header.bmiHeader.biHeight = in.Flag() ? 48 : in.Take<int32_t>();
            header.bmiHeader.biPlanes = 1;
            header.bmiHeader.biBitCount = in.Flag() ? 24 : in.Take<uint16_t>();
            header.bmiHeader.biCompression = in.Flag() ? 0x34363248 /* H264 */ : in.Take<uint32_t>();
            header.bmiHeader.biSizeImage = in.Take<uint32_t>();
            block = FormatBlock(in, header);
            break;
        }
        case 2: {
            type.SetType(&MEDIATYPE_Audio);
            type.SetFormatType(&FORMAT_WaveFormatEx);
            WAVEFORMATEX wave{};
            wave.wFormatTag = in.Flag() ? 1 : in.Take<uint16_t>();
            // Channels, byte rate, block size and bit depth have no defaults and are not made to
            // agree, so zeros and contradictions get through.
            wave.nChannels = in.Take<uint16_t>();
            wave.nSamplesPerSec = in.Flag() ? 48000 : in.Take<uint32_t>();
            wave.nAvgBytesPerSec = in.Take<uint32_t>();
            wave.nBlockAlign = in.Take<uint16_t>();
            wave.wBitsPerSample = in.Take<uint16_t>();
            wave.cbSize = in.Take<uint16_t>();
            block = FormatBlock(in, wave);
            break;
        }
        case 3: {
            type.SetType(&MEDIATYPE_Video);
            type.SetFormatType(&FORMAT_VideoInfo2);
            VIDEOINFOHEADER2 header{};
            header.AvgTimePerFrame = in.Take<int64_t>();
            header.bmiHeader.biSize = 40;
            header.bmiHeader.biWidth = in.Take<int32_t>();
            header.bmiHeader.biHeight = in.Take<int32_t>();
            block = FormatBlock(in, header);
            break;
        }
        default: {
            // Any type and format type with any bytes.
            const GUID* majors[] = {&MEDIATYPE_Video, &MEDIATYPE_Audio, &MEDIATYPE_Stream, &GUID_NULL};
            const GUID* formats[] = {&FORMAT_VideoInfo, &FORMAT_WaveFormatEx, &FORMAT_VideoInfo2, &GUID_NULL};
            // Major type and format type are drawn separately, giving 16 pairs, among them audio
            // with a video format.
            type.SetType(majors[in.Choice(std::size(majors))]);
            type.SetFormatType(formats[in.Choice(std::size(formats))]);
            block = in.Bytes(in.Choice(kMaxFormat));
            break;
        }
    }
    type.SetSubtype(&GUID_NULL);
    if (!block.empty()) {
        type.SetFormat(block.data(), static_cast<ULONG>(block.size()));
    }
    return type;
}

std::vector<BYTE> Payload(Fuzz::Input& in) {
    // One choice in four takes a 16-bit size, wrapped below 32,768: 40,000 becomes 7,232. The
    // others stay at 0 to 255 bytes, which leaves input for more samples.
    const size_t size = in.Choice(4) == 0 ? in.Take<uint16_t>() % kMaxPayload : in.Choice(256);
    std::vector<BYTE> payload = in.Bytes(size);
    // Near the end of the input fewer bytes may come back; the filler keeps the payload at its
    // chosen length.
    payload.resize(size, 0x5A);
    return payload;
}

}  // namespace

// Turns the whole input into settings and a script held by the source, and only then creates the
// recorder and plays the script. No input is read once the graph is built.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Input in(data, size);
    const int mode = static_cast<int>(in.Choice(3));
    const bool direct = in.Flag();
    const int64_t ringMs = in.Choice(4) == 0 ? 0 : static_cast<int64_t>(in.Choice(3000));
    const bool trigger = in.Flag();
    // Either 0 for no dropping or an interval of 2 to 6. The second choice is read only in the
    // first case, so the input's length varies with it.
    const int64_t dropEvery = in.Choice(4) == 0 ? 2 + static_cast<int64_t>(in.Choice(5)) : 0;

    ScriptedSource source;
    const size_t streams = in.Choice(4);
    for (size_t i = 0; i < streams; ++i) {
        source.AddStream(StreamType(in));
    }
    REFERENCE_TIME time = 0;
    // Stops at the end of the input or after 120 entries. With steps of at most 70 ms the script
    // stays within 8.4 seconds.
    for (int n = 0; n < 120 && !in.Empty(); ++n) {
        time += static_cast<REFERENCE_TIME>(in.Choice(8)) * 100'000;  // 0 to 70 ms on
        switch (in.Choice(6)) {
            case 0: {
                // A buffer with any chunk header, its size field lying or not.
                std::vector<BYTE> bytes = in.Bytes(8);
                const auto rest = Payload(in);
                bytes.insert(bytes.end(), rest.begin(), rest.end());
                source.AddRawBuffer(std::move(bytes), time);
                break;
            }
            case 1: {
                const WORD type = in.Flag() ? kTypes[in.Choice(std::size(kTypes))] : in.Take<uint16_t>();
                source.AddChunk(static_cast<int>(in.Choice(100)), type, Payload(in), time, time + 400000);
                break;
            }
            default: {
                // The added 1 allows the number just past the last stream; with no streams at all,
                // 0 is already unknown.
                const int stream = static_cast<int>(in.Choice(streams + 1));
                source.AddChunk(stream, kTypes[in.Choice(3)], Payload(in), time, time + 400000);
                break;
            }
        }
    }

    ComPtr<IUnknown> recorder = Fuzz::MakeRecorder();
    if (!recorder) {
        return 0;
    }
    {
        // The block ends the rig's life before the recorder is released, since the rig was given
        // only a plain pointer to it.
        RigOptions options;
        options.host.measureBaseNs = 1'000'000'000;
        Rig rig(recorder.Get(), source, options);
        if (dropEvery > 0) {
            rig.TheHost().DropEvery(dropEvery);
        }
        // Media types from the input may keep the graph from being built. Nothing is recorded
        // then, but the cleanup below still runs.
        if (rig.Build() == S_OK) {
            IZFileWriterFilter* filter = rig.Recorder();
            filter->SetRecordMode(mode, direct ? 1 : 0, 0);
            filter->SetRingBufferDuration(ringMs * 1'000'000);
            rig.StartRecording(Fuzz::ScratchPath("upstream.avi"));
            Schedule schedule;
            schedule.At(0, Action::GraphRun());
            if (trigger) {
                // Dividing 100 ns units by 10,000 gives milliseconds, by 20,000 half of that: a
                // script of 24,000,000 units, 2.4 seconds, has its trigger at 1,200.
                schedule.At(static_cast<int64_t>(time / 20'000), Action::TriggerStart(500, 500));
            }
            rig.Play(schedule);
            rig.Stop();
            double fps = 0;
            // With 0 the save runs on this thread and is over before the rig goes and the scratch
            // files are cleared. Its result is ignored because an input may leave nothing to save.
            filter->Save(&fps, 0);
        }
    }
    recorder.Reset();
    Fuzz::ClearScratch();
    return 0;
}
