// The host kit against the real recorder's pin: the byte stream it delivers
// is an AVI that FFmpeg reads, files replay chunk for chunk, the media types
// the recorder discovers are the source's, the schedule runs at its stream
// times on the virtual clock, and dropped frames are left out and counted.
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "hostkit/HostKitTestSupport.h"

using namespace HostKit;
using HostKitSupport::Lines;
using HostKitSupport::Quote;

namespace {

// Drives the host kit end to end and checks what comes out. A test typically builds a source,
// wires it to the recorder through a Rig, then calls Build, Run and Play or PlayUntil in that
// order. The PlayResult, the recorder's sample count and the graph's events are compared with
// numbers worked out from the source's options. Where the stream itself matters, the rig is given
// a copy path and the delivered file is read back by bytes, by the kit's own reader or by FFmpeg's
// tools. Smaller tests at the end of a section check helpers without a graph.
std::vector<char> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The entries are pasted into the command line ahead of the output format, so a caller can append
// further ffprobe options to them, such as a stream selection. A failed run is recorded as a test
// failure but does not end the test; the caller still gets whatever was printed. Counting packets
// is what fills nb_read_packets.
std::string Probe(const std::string& path, const std::string& entries) {
    std::string out;
    EXPECT_EQ(
        BuildHost::Run(
            "ffprobe -v error -count_packets -show_entries " + entries + " -of csv=p=0 " + Quote(path), &out),
        0);
    return out;
}

// The media type on each connected input of the recorder's upstream filter,
// reached as the recorder reaches it: from its pin to the connected pin's
// filter, then every connected input pin of that filter.
std::vector<CMediaType> DiscoverableTypes(IBaseFilter* recorder) {
    std::vector<CMediaType> types;
    ComPtr<IPin> input;
    ComPtr<IPin> upstreamPin;
    // Any step that fails returns an empty list, which the callers catch by asserting the number
    // of types.
    if (FAILED(recorder->FindPin(OLESTR("Input"), input.Out())) ||
        FAILED(input->ConnectedTo(upstreamPin.Out()))) {
        return types;
    }
    PIN_INFO info{};
    if (FAILED(upstreamPin->QueryPinInfo(&info))) {
        return types;
    }
    // QueryPinInfo hands out the filter with a reference of its own, so the pointer is held here
    // to be released on return.
    ComPtr<IBaseFilter> mux(info.pFilter);
    ComPtr<IEnumPins> pins;
    mux->EnumPins(pins.Out());
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
        // The enumerator returns the pin with a reference too; holding it at the top of the loop
        // body releases it even when the pin is skipped below.
        ComPtr<IPin> held(pin);
        PIN_DIRECTION direction{};
        ComPtr<IPin> peer;
        // ConnectedTo fails on a pin without a peer, which keeps the multiplexer's spare input out
        // of the list.
        if (SUCCEEDED(pin->QueryDirection(&direction)) && direction == PINDIR_INPUT &&
            SUCCEEDED(pin->ConnectedTo(peer.Out()))) {
            AM_MEDIA_TYPE type{};
            if (SUCCEEDED(pin->ConnectionMediaType(&type))) {
                // The CMediaType makes its own copy of the format block, so the block that
                // ConnectionMediaType allocated has to be freed separately.
                types.emplace_back(type);
                FreeMediaType(type);
            }
        }
    }
    return types;
}

class HostKitTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use the recorder
    // and run FFmpeg commands without checking again.
    void SetUp() override {
        recorder_ = HostKitSupport::MakeRecorder();
        ASSERT_TRUE(recorder_.unknown);
        ASSERT_TRUE(BuildHost::Available());
    }
    // GoogleTest constructs a new fixture for each test, so every test has its own recorder and
    // sample counts do not carry over. The filter pointer inside is valid as long as the unknown
    // beside it is held.
    HostKitSupport::InProcessRecorder recorder_;
};

// ---- The byte stream -------------------------------------------------------------------------------

struct SyntheticCase {
    // Becomes part of both the test's name and its scratch folder, so it must be unique in the
    // table and made of letters, digits and underscores.
    const char* name;
    SyntheticOptions options;
    const char* videoLine;  // ffprobe: codec_name,width,height,r_frame_rate,nb_read_packets
    const char* audioLine;  // ffprobe: codec_name,sample_rate,channels (empty: no audio)
};

// Adds a parameter to the shared fixture, so a parameterized test gets the same recorder setup as
// the plain ones.
class SyntheticStreamTest : public HostKitTest, public ::testing::WithParamInterface<SyntheticCase> {};

TEST_P(SyntheticStreamTest, DeliveredStreamIsAnAviFfmpegReads) {
    const SyntheticCase& c = GetParam();
    const std::string dir = HostKitSupport::ScratchDir(std::string("stream_") + c.name);
    SyntheticSource source(c.options);
    RigOptions options;
    // Asks the multiplexer for a copy of what it delivers; the checks below read this file.
    options.mux.copyPath = dir + "/delivered.avi";
    Rig rig(recorder_.unknown.Get(), source, options);
    ASSERT_EQ(rig.Build(), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    const PlayResult played = rig.Play();

    // Every buffer reached the recorder's sample path and was taken.
    EXPECT_EQ(played.failedReceives, 0) << std::hex << played.firstFailure;
    EXPECT_EQ(played.chunks, static_cast<int64_t>(source.Chunks().size()));
    // Compared with buffers, not chunks: headers, padding and the index also travel as buffers and
    // reach the recorder as samples.
    EXPECT_EQ(recorder_.filter->HandledSampleCount(), played.buffers);
    // One completion event shows that the stream ran to its end and that the end was signalled
    // once.
    EXPECT_EQ(rig.FilterGraph()->EventCount(EC_COMPLETE), 1);

    // The stream as delivered is the stream the kit writes without a graph.
    ASSERT_TRUE(WriteAviStream(source, dir + "/written.avi"));
    // Equality of the two files ties the graph's delivery to the plain writer, so what FFmpeg says
    // about one below holds for the other.
    EXPECT_EQ(FileBytes(dir + "/delivered.avi"), FileBytes(dir + "/written.avi"));

    const std::string path = dir + "/delivered.avi";
    const std::string video =
        Probe(path, "stream=codec_name,width,height,r_frame_rate,nb_read_packets -select_streams v");
    // Comparing the whole list, not just its first line, also fails if a second video stream
    // appears.
    EXPECT_EQ(Lines(video), std::vector<std::string>{c.videoLine});
    const std::string audio = Probe(path, "stream=codec_name,sample_rate,channels -select_streams a");
    if (*c.audioLine != 0) {
        EXPECT_EQ(Lines(audio), std::vector<std::string>{c.audioLine});
    } else {
        EXPECT_TRUE(Lines(audio).empty()) << audio;
    }
    // A clean decode: FFmpeg reports nothing wrong with the file (PCM without
    // a channel mask always has its layout guessed).
    std::string output;
    // FFmpeg logs to its error stream, so that is redirected into the captured text; the null
    // output decodes the file and discards the result.
    EXPECT_EQ(BuildHost::Run("ffmpeg -v warning -i " + Quote(path) + " -f null - 2>&1", &output), 0);
    std::vector<std::string> complaints;
    for (const std::string& line : Lines(output)) {
        if (line.find("Guessed Channel Layout") == std::string::npos) {
            complaints.push_back(line);
        }
    }
    EXPECT_TRUE(complaints.empty()) << output;
    // Video chunk for chunk; FFmpeg's reader splits long PCM chunks, so audio by its bytes.
    const auto probed = HostKitSupport::ProbePackets(path);
    const auto expected = HostKitSupport::SourcePackets(source);
    // This has to be fatal, because the stream numbers index both lists below.
    ASSERT_EQ(probed.size(), expected.size());
    const int videoStream = source.VideoStreamNumber();
    EXPECT_EQ(probed[static_cast<size_t>(videoStream)], expected[static_cast<size_t>(videoStream)]);
    const int audioStream = source.AudioStreamNumber();
    // A negative number means that the source has no audio stream, and so there is nothing to
    // index.
    if (audioStream >= 0) {
        auto bytes = [](const std::vector<std::string>& packets) {
            int64_t total = 0;
            for (const std::string& packet : packets) {
                // Entries have the form "7680,K"; the text before the comma is the size, here
                // 7680.
                total += std::stoll(packet.substr(0, packet.find(',')));
            }
            return total;
        };
        EXPECT_EQ(bytes(probed[static_cast<size_t>(audioStream)]),
                  bytes(expected[static_cast<size_t>(audioStream)]));
    }
}

// Keeps the table below to one line per case. The arguments are positional and several share a
// type, so a swapped pair would compile; a case without audio passes zero for channels, rate and
// bits.
SyntheticOptions Synthetic(LONG width, LONG height, DWORD num, DWORD den, int64_t frames, WORD channels,
                           DWORD audioRate, WORD bits, bool audioFirst) {
    SyntheticOptions options;
    options.width = width;
    options.height = height;
    options.rateNumerator = num;
    options.rateDenominator = den;
    options.frames = frames;
    options.audioChannels = channels;
    options.audioRate = audioRate;
    options.audioBits = bits;
    options.audioFirst = audioFirst;
    return options;
}

// The cases differ where the format has edge cases. "ntsc_audio_first" has a frame rate that is
// not whole, audio ahead of video, an odd frame count and a width of 62, whose rows of 186 bytes
// are padded to 188. Its 8-bit samples read back as pcm_u8 because PCM of that width is unsigned
// in this format.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SyntheticStreamTest,
    ::testing::Values(SyntheticCase{"stereo", Synthetic(160, 120, 25, 1, 50, 2, 48000, 16, false),
                                    "rawvideo,160,120,25/1,50", "pcm_s16le,48000,2"},
                      SyntheticCase{"ntsc_audio_first", Synthetic(62, 46, 30000, 1001, 31, 1, 44100, 8, true),
                                    "rawvideo,62,46,30000/1001,31", "pcm_u8,44100,1"},
                      SyntheticCase{"video_only", Synthetic(96, 64, 10, 1, 12, 0, 0, 0, false),
                                    "rawvideo,96,64,10/1,12", ""}),
    [](const ::testing::TestParamInfo<SyntheticCase>& info) { return std::string(info.param.name); });

// ---- Sources of any length -----------------------------------------------------------------------------

// A camera makes its frames as they are asked for: a source of a trillion
// frames hands out its first chunks at once, in delivery order, and plays.
TEST_F(HostKitTest, SyntheticSourceMakesItsChunksAsTheyAreAskedFor) {
    SyntheticOptions options;
    options.width = 16;
    options.height = 8;
    // Far too many to list in memory, so the test could not finish if any step below built the
    // full chunk list. For the same reason the test must not call Chunks() on this source.
    options.frames = 1'000'000'000'000;
    options.audioChannels = 2;
    SyntheticSource source(options);
    // At 25 frames a second a frame lasts 400000 units of 100 ns, so the total is 4 * 10^17, which
    // still fits a signed 64-bit time.
    EXPECT_EQ(source.Duration(), options.frames * 400000);
    // 40 ms at 48 kHz are 1920 samples of 4 bytes, so 7680, and one more sample makes 7684.
    EXPECT_EQ(source.LargestPayload(), 7684u);  // one frame period of audio, one sample spare

    struct Expected {
        int stream;
        REFERENCE_TIME start;
        int64_t index;
        uint32_t size;
    };
    // Video before audio at equal times; 40 ms of 48 kHz stereo are 7680 bytes.
    const Expected expected[] = {
        {0, 0, 0, 384}, {1, 0, 0, 7680}, {0, 400000, 1, 384}, {1, 400000, 1, 7680}, {0, 800000, 2, 384}};
    std::unique_ptr<ChunkCursor> cursor = source.Cursor();
    for (size_t i = 0; i < std::size(expected); ++i) {
        SourceChunk chunk;
        ASSERT_TRUE(cursor->Next(&chunk));
        EXPECT_EQ(chunk.stream, expected[i].stream) << i;
        EXPECT_EQ(chunk.start, expected[i].start) << i;
        EXPECT_EQ(chunk.index, expected[i].index) << i;
        EXPECT_EQ(chunk.size, expected[i].size) << i;
        // The serial counts chunks across both streams, while the index counts within one: the
        // fifth chunk has serial 4 but is video frame 2.
        EXPECT_EQ(chunk.serial, static_cast<int64_t>(i));
    }

    // Playing takes its chunks from the start although the cursor above has already moved on, so
    // one cursor's position does not affect another reader of the same source.
    Rig rig(recorder_.unknown.Get(), source);
    ASSERT_EQ(rig.Build(), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    const PlayResult played = rig.PlayUntil(2000);
    EXPECT_EQ(played.failedReceives, 0) << std::hex << played.firstFailure;
    // Frames start at 0, 40 and so on up to 1960 ms, which makes 50. The frame due at exactly 2000
    // ms is not delivered.
    EXPECT_EQ(played.videoChunks, 50);
    EXPECT_EQ(played.audioChunks, 50);
}

// A file played several times runs on after its end: times, frame numbers
// and payloads of each pass are the first pass's, shifted; the delivered
// stream holds every pass.
TEST_F(HostKitTest, FileSourcePlaysItsPassesOneAfterAnother) {
    const std::string dir = HostKitSupport::ScratchDir("passes");
    SyntheticOptions options;
    options.width = 16;
    options.height = 8;
    options.frames = 10;
    options.audioChannels = 1;
    SyntheticSource synthetic(options);
    ASSERT_TRUE(WriteAviStream(synthetic, dir + "/once.avi"));
    std::string error;
    std::unique_ptr<AviFileSource> source = AviFileSource::Open(dir + "/once.avi", &error);
    ASSERT_TRUE(source) << error;
    // A copy taken before the passes are set, so it keeps describing a single pass: ten video and
    // ten audio chunks.
    const std::vector<SourceChunk> once = source->Chunks();
    ASSERT_EQ(once.size(), 20u);
    source->SetPasses(3);
    EXPECT_EQ(source->Duration(), 3 * source->PassDuration());

    std::unique_ptr<ChunkCursor> cursor = source->Cursor();
    // Both buffers leave room for a chunk header in front of the payload and are sized for the
    // largest payload, so any chunk of the source fits. The comparison below skips the header
    // room.
    std::vector<BYTE> first(source->LargestPayload() + kChunkHeaderBytes);
    std::vector<BYTE> later(first.size());
    for (int64_t pass = 0; pass < 3; ++pass) {
        for (size_t i = 0; i < once.size(); ++i) {
            SourceChunk chunk;
            ASSERT_TRUE(cursor->Next(&chunk));
            // For pass 2 and i = 5 the start is two pass durations later, the index is 20 higher
            // within its stream, and the serial is 2 * 20 + 5 = 45.
            EXPECT_EQ(chunk.start, once[i].start + pass * source->PassDuration());
            EXPECT_EQ(chunk.index, once[i].index + pass * 10);
            EXPECT_EQ(chunk.serial, pass * 20 + static_cast<int64_t>(i));
            // Payloads are compared by content, since a later pass has to lead back to the same
            // bytes of the file despite its shifted times and numbers.
            ASSERT_TRUE(source->ReadPayload(once[i], first.data() + kChunkHeaderBytes));
            ASSERT_TRUE(source->ReadPayload(chunk, later.data() + kChunkHeaderBytes));
            EXPECT_TRUE(std::equal(first.begin() + kChunkHeaderBytes,
                                   first.begin() + kChunkHeaderBytes + once[i].size,
                                   later.begin() + kChunkHeaderBytes));
        }
    }
    SourceChunk past;
    // After 3 * 20 = 60 chunks the cursor reports the end and does not start a fourth pass.
    EXPECT_FALSE(cursor->Next(&past));

    RigOptions rigOptions;
    rigOptions.mux.copyPath = dir + "/delivered.avi";
    Rig rig(recorder_.unknown.Get(), *source, rigOptions);
    ASSERT_EQ(rig.Build(), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    const PlayResult played = rig.Play();
    EXPECT_EQ(played.videoChunks, 30);
    std::vector<std::vector<ProbePacket>> streams;
    // The kit's own reader lists chunks as stored, so the audio count is exact here, 3 * 10, where
    // FFmpeg may split a chunk into several packets.
    ASSERT_TRUE(ReadChunks(dir + "/delivered.avi", &streams));
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].size(), 30u);
    EXPECT_EQ(streams[1].size(), 30u);
    const std::vector<std::string> packets = Lines(Probe(dir + "/delivered.avi", "stream=nb_read_packets"));
    const std::vector<std::string> packetsOnce = Lines(Probe(dir + "/once.avi", "stream=nb_read_packets"));
    ASSERT_EQ(packets.size(), 2u);
    ASSERT_EQ(packetsOnce.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Because of that splitting no fixed packet number is expected from FFmpeg; three passes
        // must give three times the packets of the file written once.
        EXPECT_EQ(std::stoi(packets[i]), 3 * std::stoi(packetsOnce[i]));
    }
}

// An index longer than the entries the multiplexer keeps in memory comes
// back whole from its temporary file.
TEST(HostKitLongIndex, IndexBeyondTheEntriesInMemoryIsWrittenWhole) {
    // Needs no recorder, so it stands outside the fixture: the index is produced by the plain
    // writer and read back from the file.
    const std::string dir = HostKitSupport::ScratchDir("long_index");
    SyntheticOptions options;
    options.width = 2;
    options.height = 2;
    // Small pictures keep the file short while the number of index entries is large enough to
    // spill.
    options.frames = 70'000;
    SyntheticSource source(options);
    ASSERT_TRUE(WriteAviStream(source, dir + "/long.avi"));
    std::vector<std::vector<ProbePacket>> streams;
    ASSERT_TRUE(ReadChunks(dir + "/long.avi", &streams));
    ASSERT_EQ(streams.size(), 1u);
    ASSERT_EQ(streams[0].size(), 70'000u);
    for (const ProbePacket& packet : streams[0]) {
        // Two pixels of 3 bytes make rows of 6, padded to 8, and two rows give 16. The fatal
        // assertion stops at the first bad entry instead of reporting tens of thousands.
        ASSERT_EQ(packet.size, 16);
        ASSERT_TRUE(packet.key);
    }
}

// ---- An FFmpeg file ------------------------------------------------------------------------------------

TEST_F(HostKitTest, FfmpegH264FileReplaysChunkForChunkWithItsMediaTypes) {
    const std::string dir = HostKitSupport::ScratchDir("ffmpeg_h264");
    const std::string original = dir + "/ffmpeg.avi";
    // Three seconds at 25 frames a second give the 75 frames expected below, and a group size of
    // 10 sets the spacing of the key frames. The sine source is mono, which leads to the block
    // size and byte rate checked later.
    ASSERT_EQ(BuildHost::Run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                             "sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -g 10 -pix_fmt yuv420p "
                             "-c:a pcm_s16le " +
                             Quote(original)),
              0);
    std::string error;
    std::unique_ptr<AviFileSource> source = AviFileSource::Open(original, &error);
    ASSERT_TRUE(source) << error;

    // The source lists the file's chunks as FFmpeg does, key frames flagged;
    // as a multiplexer, it labels every compressed video chunk 'dc'.
    const auto packets = HostKitSupport::ProbePackets(original);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].size(), 75u);
    // Compares sizes and key flags of both streams in file order, so a missing, extra or reordered
    // chunk within a stream shows up here before anything is replayed.
    EXPECT_EQ(HostKitSupport::SourcePackets(*source), packets);
    int keys = 0;
    for (const SourceChunk& chunk : source->Chunks()) {
        keys += chunk.stream == 0 && chunk.key ? 1 : 0;
        EXPECT_TRUE(chunk.stream != 0 || chunk.chunkType == kFrame);
    }
    // Frames 0, 10, 20 and so on up to 70 are key frames, which makes 8.
    EXPECT_EQ(keys, 8);  // every 10th of 75 frames

    RigOptions options;
    options.mux.copyPath = dir + "/delivered.avi";
    Rig rig(recorder_.unknown.Get(), *source, options);
    // The types can be discovered once Build has connected the pins; the graph need not be
    // running.
    ASSERT_EQ(rig.Build(), S_OK);

    // What discovery reads from the multiplexer's inputs.
    const std::vector<CMediaType> types = DiscoverableTypes(rig.RecorderFilter());
    ASSERT_EQ(types.size(), 2u);
    EXPECT_EQ(types[0].majortype, MEDIATYPE_Video);
    EXPECT_EQ(types[0].subtype, MEDIASUBTYPE_H264);
    ASSERT_EQ(types[0].formattype, FORMAT_VideoInfo);
    // A format block may be shorter or longer than the plain header. The size is checked first,
    // then the fixed part is copied into a local, which also avoids reading through a pointer of
    // unknown alignment.
    ASSERT_GE(types[0].cbFormat, sizeof(VIDEOINFOHEADER));
    VIDEOINFOHEADER video;
    std::memcpy(&video, types[0].pbFormat, sizeof(video));
    // 10,000,000 units of 100 ns divided by 25 frames.
    EXPECT_EQ(video.AvgTimePerFrame, 400000);
    EXPECT_EQ(video.bmiHeader.biWidth, 160);
    EXPECT_EQ(video.bmiHeader.biHeight, 120);
    EXPECT_EQ(video.bmiHeader.biCompression, mmioFOURCC('H', '2', '6', '4'));
    EXPECT_EQ(types[1].majortype, MEDIATYPE_Audio);
    EXPECT_EQ(types[1].subtype, MEDIASUBTYPE_PCM);
    ASSERT_EQ(types[1].formattype, FORMAT_WaveFormatEx);
    ASSERT_GE(types[1].cbFormat, sizeof(WAVEFORMATEX));
    WAVEFORMATEX wave;
    std::memcpy(&wave, types[1].pbFormat, sizeof(wave));
    EXPECT_EQ(wave.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(wave.nChannels, 1);
    EXPECT_EQ(wave.nSamplesPerSec, 48000u);
    EXPECT_EQ(wave.wBitsPerSample, 16);
    EXPECT_EQ(wave.nBlockAlign, 2);
    // One channel of 16 bits makes blocks of 2 bytes, and 48000 of them a second make 96000 bytes.
    EXPECT_EQ(wave.nAvgBytesPerSec, 96000u);

    ASSERT_EQ(rig.Run(), S_OK);
    const PlayResult played = rig.Play();
    EXPECT_EQ(played.failedReceives, 0) << std::hex << played.firstFailure;
    EXPECT_EQ(played.videoChunks, 75);
    EXPECT_EQ(played.chunks, static_cast<int64_t>(source->Chunks().size()));
    EXPECT_EQ(recorder_.filter->HandledSampleCount(), played.buffers);
    // The delivered stream carries the same chunks, per stream in the same order.
    EXPECT_EQ(HostKitSupport::ProbePackets(dir + "/delivered.avi"), packets);
    std::string frames;
    // framemd5 prints a hash for each decoded frame, so equal text means equal pictures in equal
    // order. The lines starting with '#' describe the output rather than its frames and are
    // filtered out. The pipeline's status is grep's, which is nonzero if no frame line is left.
    ASSERT_EQ(
        BuildHost::Run("ffmpeg -v error -i " + Quote(original) + " -map 0:v -f framemd5 - | grep -v '^#'",
                       &frames),
        0);
    std::string replayed;
    ASSERT_EQ(BuildHost::Run("ffmpeg -v error -i " + Quote(dir + "/delivered.avi") +
                                 " -map 0:v -f framemd5 - | grep -v '^#'",
                             &replayed),
              0);
    // Guards against two outputs that agree because both are cut short.
    EXPECT_EQ(Lines(replayed).size(), 75u);
    EXPECT_EQ(replayed, frames);
}

// Audio chunks start where FFmpeg places its packets: by samples, for
// block-aligned compressed audio whose nAvgBytesPerSec is loose too.
TEST(HostKitAudioTimes, AudioChunksStartWhereFfmpegPlacesThePackets) {
    const std::string dir = HostKitSupport::ScratchDir("audio_times");
    // Each string is inserted after the codec option, so it carries the channel count along with
    // the codec's name.
    const char* codecs[] = {"adpcm_ima_wav -ac 1", "adpcm_ima_wav -ac 2", "adpcm_ms -ac 1",
                            "pcm_s16le -ac 1"};
    for (const char* codec : codecs) {
        SCOPED_TRACE(codec);
        // The same file is written anew for each codec. The source opened on it is destroyed at
        // the end of the loop body, before the next command overwrites it.
        const std::string path = dir + "/audio.avi";
        ASSERT_EQ(
            BuildHost::Run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 4 -c:a " +
                           std::string(codec) + " " + Quote(path)),
            0);
        std::string out;
        ASSERT_EQ(
            BuildHost::Run("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -of csv=p=0 " +
                               Quote(path),
                           &out),
            0);
        const std::vector<std::string> times = Lines(out);
        std::string error;
        std::unique_ptr<AviFileSource> source = AviFileSource::Open(path, &error);
        ASSERT_TRUE(source) << error;
        // Fatal, because the loop below indexes both lists with one counter.
        ASSERT_EQ(source->Chunks().size(), times.size());
        // A start derived from a loose byte rate drifts a little further with each chunk, so a
        // long run of chunks is needed for the error to exceed the tolerance.
        ASSERT_GT(times.size(), 50u);
        for (size_t i = 0; i < times.size(); ++i) {
            // Starts are in units of 100 ns and ffprobe prints seconds with six decimals. The
            // tolerance of 2 microseconds, or 20 units, covers that rounding and little more.
            ASSERT_NEAR(static_cast<double>(source->Chunks()[i].start) / 1e7, std::stod(times[i]), 2e-6)
                << "chunk " << i;
        }
        EXPECT_NEAR(static_cast<double>(source->Duration()) / 1e7, 4.0, 0.1);
    }
}

// A picture height of INT32_MIN has no number of rows: the media types
// saturate it, and a file that says it is refused with a clear error.
TEST(HostKitPictureHeight, TheMostNegativeHeightSaturatesOrIsRefused) {
    // A negative height marks a picture stored top row first; the number of rows is its magnitude.
    // The smallest 32-bit value has magnitude 2147483648, one more than a LONG can hold, so it
    // becomes 2147483647.
    EXPECT_EQ(PictureRows(-240), 240);
    EXPECT_EQ(PictureRows(240), 240);
    EXPECT_EQ(PictureRows(std::numeric_limits<LONG>::min()), std::numeric_limits<LONG>::max());
    BITMAPINFOHEADER bitmap{};
    bitmap.biSize = sizeof bitmap;
    bitmap.biWidth = 16;
    bitmap.biHeight = std::numeric_limits<LONG>::min();
    bitmap.biBitCount = 24;
    bitmap.biCompression = mmioFOURCC('M', 'J', 'P', 'G');
    ScriptedSource script;
    const CMediaType type = VideoInfoMediaType(bitmap, 400000);
    StreamFormat format;
    ASSERT_TRUE(DescribeMediaType(type, &format));
    EXPECT_EQ(format.height, std::numeric_limits<LONG>::max());
    const int stream = script.AddStream(type);
    script.AddChunk(stream, kKeyFrame, std::vector<BYTE>(16, 1), 0, 400000);
    const std::string path = HostKitSupport::ScratchDir("height") + "/int-min.avi";
    std::string error;
    // Writing succeeds and the file keeps the original height, as the error text checked below
    // shows; it is reading that refuses it.
    ASSERT_TRUE(WriteAviStream(script, path, &error)) << error;
    EXPECT_FALSE(AviFileSource::Open(path, &error));
    EXPECT_NE(error.find("-2147483648"), std::string::npos) << error;
    EXPECT_NE(error.find("out of range"), std::string::npos) << error;
}

TEST_F(HostKitTest, MissingOrCorruptFileGivesAClearError) {
    const std::string dir = HostKitSupport::ScratchDir("bad_files");
    std::string error;
    EXPECT_FALSE(AviFileSource::Open(dir + "/none.avi", &error));
    EXPECT_NE(error.find("none.avi"), std::string::npos) << error;
    {
        // The inner block closes the stream, so its bytes are on disk before the file is opened
        // again below.
        std::ofstream out(dir + "/garbage.avi", std::ios::binary);
        out << "RIFF\x10\x00\x00\x00"
               "AVI LIST garbage";
    }
    // Without clearing, the message left by the missing file would satisfy the last check.
    error.clear();
    EXPECT_FALSE(AviFileSource::Open(dir + "/garbage.avi", &error));
    EXPECT_FALSE(error.empty());
}

// ---- The multiplexer's interfaces ---------------------------------------------------------------------

TEST_F(HostKitTest, MultiplexerAnswersAviMuxAndSeekingQueries) {
    SyntheticOptions synthetic;
    synthetic.width = 32;
    synthetic.height = 24;
    synthetic.frames = 25;
    SyntheticSource source(synthetic);
    Rig rig(recorder_.unknown.Get(), source);
    ASSERT_EQ(rig.Build(), S_OK);

    // The rig returns a plain pointer that it goes on owning. Share takes an additional reference,
    // whereas constructing a ComPtr from the pointer would take over one that is not the test's.
    auto config = ComPtr<IBaseFilter>::Share(rig.Mux()).As<IConfigAviMux>(IID_IConfigAviMux);
    ASSERT_TRUE(config);
    LONG master = 0;
    ASSERT_EQ(config->GetMasterStream(&master), S_OK);
    // -1 means that no stream is the master, which is the state before anyone sets one.
    EXPECT_EQ(master, -1);
    EXPECT_EQ(config->SetMasterStream(-1), S_OK);
    EXPECT_EQ(config->SetMasterStream(0), S_OK);
    // The multiplexer logs the values it is given in call order, so a test can check what a
    // recorder asked of it.
    EXPECT_EQ(rig.Mux()->Calls().masterStream, (std::vector<LONG>{-1, 0}));

    auto seeking = ComPtr<IBaseFilter>::Share(rig.Mux()).As<IMediaSeeking>(IID_IMediaSeeking);
    ASSERT_TRUE(seeking);
    LONGLONG current = 0;
    LONGLONG stop = 0;
    EXPECT_EQ(seeking->GetPositions(&current, &stop), E_UNEXPECTED);  // no time format yet
    EXPECT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_FRAME), E_INVALIDARG);
    // Positions are answered once a time format has been accepted; the refused frame format above
    // does not count as one.
    ASSERT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    rig.PlayUntil(500);  // frames 0 to 12
    ASSERT_EQ(seeking->GetPositions(&current, &stop), S_OK);
    // Frame 12 starts at 480 ms and is the last before 500 ms. The position is the start of that
    // last delivered frame, and the stop is its end at 520 ms.
    EXPECT_EQ(current, 12 * 400000);
    EXPECT_EQ(stop, 13 * 400000);
    ASSERT_EQ(seeking->GetCurrentPosition(&current), S_OK);
    EXPECT_EQ(current, 12 * 400000);
    LONGLONG duration = 0;
    ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
    // The full length of the source, although playing stopped halfway.
    EXPECT_EQ(duration, 25 * 400000);
}

TEST_F(HostKitTest, InputsCarryAnyMediaTypeGivenAndRawBuffersPassAsTheyAre) {
    ScriptedSource source;
    // A VIDEOINFOHEADER2 input (stream 0 of the multiplexer's output), then audio.
    CMediaType info2(&MEDIATYPE_Video);
    info2.SetSubtype(&MEDIASUBTYPE_RGB24);
    info2.SetFormatType(&FORMAT_VideoInfo2);
    VIDEOINFOHEADER2 header2{};
    // 10,000,000 * 1001 / 30000 is 333666.67, rounded to the nearest unit.
    header2.AvgTimePerFrame = 333667;
    header2.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    header2.bmiHeader.biWidth = 8;
    header2.bmiHeader.biHeight = 8;
    header2.bmiHeader.biBitCount = 24;
    info2.SetFormat(reinterpret_cast<BYTE*>(&header2), sizeof(header2));
    EXPECT_EQ(source.AddStream(info2), 0);
    EXPECT_EQ(source.AddStream(PcmMediaType(2, 48000, 16)), 1);
    source.AddChunk(1, kAudio, std::vector<BYTE>(400, 7), 0, 10000);
    // A complete chunk in itself: the four-letter code, the size 4 in little-endian order, and
    // four bytes of payload. The next buffer has no such structure, which shows that raw buffers
    // need none.
    source.AddRawBuffer({'J', 'U', 'N', 'K', 4, 0, 0, 0, 0, 0, 0, 0}, 10000);
    source.AddRawBuffer({1, 2, 3, 4, 5, 6, 7, 8}, 10000);
    source.AddChunk(1, kAudio, std::vector<BYTE>(401, 9), 10000, 20000);  // odd: a pad buffer follows

    Rig rig(recorder_.unknown.Get(), source);
    ASSERT_EQ(rig.Build(), S_OK);
    const std::vector<CMediaType> types = DiscoverableTypes(rig.RecorderFilter());
    ASSERT_EQ(types.size(), 2u);
    // CMediaType compares the format block as well as the type identifiers, so the larger header
    // must arrive byte for byte.
    EXPECT_TRUE(types[0] == info2);
    EXPECT_EQ(types[1].formattype, FORMAT_WaveFormatEx);
    EXPECT_EQ(rig.Mux()->InputCount(), 3);  // two connected, one spare

    ASSERT_EQ(rig.Run(), S_OK);
    const PlayResult played = rig.Play();
    // RIFF header, JUNK, movi list, four buffers, the pad byte, idx1.
    EXPECT_EQ(played.buffers, 9);
    // Raw buffers and the pad byte count as buffers but not as chunks, and the video input carries
    // nothing here, so both chunks are audio.
    EXPECT_EQ(played.chunks, 2);
    EXPECT_EQ(played.audioChunks, 2);
    EXPECT_EQ(played.failedReceives, 0);
    EXPECT_EQ(recorder_.filter->HandledSampleCount(), 9);
}

// ---- The schedule and the clock -------------------------------------------------------------------------

TEST_F(HostKitTest, ScheduleRunsAtItsStreamTimesOnTheVirtualClock) {
    SyntheticOptions synthetic;
    synthetic.width = 16;
    synthetic.height = 16;
    synthetic.frames = 250;  // 10 s at 25 fps
    SyntheticSource source(synthetic);
    // A nonzero start makes clock times distinguishable from stream times in the checks below.
    Platform::VirtualClock clock(5'000'000);
    RigOptions options;
    options.virtualClock = &clock;
    Rig rig(recorder_.unknown.Get(), source, options);
    ASSERT_EQ(rig.Build(), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);

    std::vector<uint64_t> ticks;
    // Builds an action that notes the tick count at the moment it runs. The list is captured by
    // reference, so it must outlive the playing.
    auto probe = [&](const char* label) {
        return Action::Call(label, [&ticks](Rig&) {
            ticks.push_back(GetTickCount64());
            return S_OK;
        });
    };
    // The entries are added out of order on purpose: they run by time, and the two at 1000 ms keep
    // the order in which they were added, b before c. The last one lies well past the final frame
    // and still runs.
    Schedule schedule;
    schedule.At(1000, probe("b"))
        .At(0, probe("a"))
        .At(1000, probe("c"))
        .At(2010, Action::Advance(500))
        .At(2500, probe("d"))
        .At(9990, probe("e"))
        .At(60000, probe("after the end"));
    const PlayResult played = rig.Play(schedule);

    ASSERT_EQ(played.actions.size(), 7u);
    const std::vector<std::string> labels = {"a", "b", "c", "Advance(500)", "d", "e", "after the end"};
    const std::vector<int64_t> times = {0, 1000, 1000, 2010, 2500, 9990, 60000};
    // Chunks delivered before each action: those that start before its time.
    const std::vector<int64_t> before = {0, 25, 25, 51, 63, 250, 250};
    // The clock: the stream time, plus the 500 ms passed at 2010 from then on.
    const std::vector<uint64_t> clocks = {5'000'000, 5'001'000, 5'001'000, 5'002'010,
                                          5'003'000, 5'010'490, 5'060'500};
    for (size_t i = 0; i < labels.size(); ++i) {
        SCOPED_TRACE(labels[i]);
        EXPECT_EQ(played.actions[i].label, labels[i]);
        EXPECT_EQ(played.actions[i].streamMs, times[i]);
        // At 1000 ms frames 0 to 24 have been delivered and frame 25, due at that instant, has
        // not. At 2010 ms frame 50, due at 2000 ms, is included, giving 51; at 2500 ms frame 62 is
        // the last, giving 63.
        EXPECT_EQ(played.actions[i].chunksBefore, before[i]);
        // An action's clock is read before the action takes effect: Advance(500) is logged at
        // 5,002,010, and the next action at 5,000,000 + 2500 + 500 = 5,003,000.
        EXPECT_EQ(played.actions[i].clockMs, clocks[i]);
        EXPECT_EQ(played.actions[i].result, S_OK);
    }
    // The recorder's GetTickCount64 is the rig's clock.
    EXPECT_EQ(ticks,
              (std::vector<uint64_t>{5'000'000, 5'001'000, 5'001'000, 5'003'000, 5'010'490, 5'060'500}));
    EXPECT_EQ(played.chunks, 250);
}

// The pause passes clock time without using up stream time, whereas the stop ends the playing, so
// the action scheduled at 3000 ms is not run.
TEST_F(HostKitTest, GraphStopEndsTheDeliveryAndStateChangesGoDownstreamFirst) {
    SyntheticOptions synthetic;
    synthetic.width = 16;
    synthetic.height = 16;
    synthetic.frames = 100;
    synthetic.audioChannels = 1;
    SyntheticSource source(synthetic);
    Rig rig(recorder_.unknown.Get(), source);
    ASSERT_EQ(rig.Build(), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    Schedule schedule;
    schedule.At(1000, Action::GraphPauseFor(300)).At(2000, Action::GraphStop()).At(3000, Action::Pause());
    const PlayResult played = rig.Play(schedule);
    EXPECT_TRUE(played.stopped);
    EXPECT_EQ(played.videoChunks, 50);
    ASSERT_EQ(played.actions.size(), 2u);  // nothing after the stop
    // 1000 ms of stream time lie between the two actions, plus the 300 ms spent paused.
    EXPECT_EQ(played.actions[1].clockMs, played.actions[0].clockMs + 1300);
    EXPECT_EQ(rig.FilterGraph()->State(), State_Stopped);
    // A stop by the graph is not the end of the stream, so no completion is signalled.
    EXPECT_EQ(rig.FilterGraph()->EventCount(EC_COMPLETE), 0);
    const std::vector<std::string> log = rig.FilterGraph()->StateLog();
    // Five changes of three filters each. Running from stopped passes through paused first, as
    // DirectShow graphs do. The recorder comes first in each change, so it is ready before the
    // filters upstream of it start to deliver.
    const std::vector<std::string> expected = {
        "Pause ZFileWriter", "Pause AVI Mux",    "Pause Capture",                         // Run from stopped
        "Run ZFileWriter",   "Run AVI Mux",      "Run Capture",     "Pause ZFileWriter",  // PauseFor
        "Pause AVI Mux",     "Pause Capture",    "Run ZFileWriter", "Run AVI Mux",
        "Run Capture",       "Stop ZFileWriter", "Stop AVI Mux",    "Stop Capture"};
    EXPECT_EQ(log, expected);
}

// ---- The host -------------------------------------------------------------------------------------------

TEST_F(HostKitTest, DroppedFramesAreNotDeliveredAndAreCountedWhenTheirTimeComes) {
    const std::string dir = HostKitSupport::ScratchDir("dropped");
    SyntheticOptions synthetic;
    synthetic.width = 16;
    synthetic.height = 16;
    synthetic.frames = 30;
    SyntheticSource source(synthetic);
    RigOptions options;
    options.mux.copyPath = dir + "/delivered.avi";
    // A camera that had already delivered frames before this recording; the counts expected below
    // leave this base out.
    options.host.deliveredBase = 1000;
    Rig rig(recorder_.unknown.Get(), source, options);
    ASSERT_EQ(rig.Build(), S_OK);
    // The listed frames and the periodic ones add up: four here and 9, 19 and 29 from the next
    // line make 7 of 30, which leaves 23.
    rig.TheHost().DropFrames({3, 4, 5, 17});
    rig.TheHost().DropEvery(10, 9);  // 9, 19, 29
    ASSERT_EQ(rig.Run(), S_OK);

    // The camera's counters at stream times, as the frame counter reports them.
    std::vector<std::pair<LONG, LONG>> counters;
    Schedule schedule;
    // Chosen around the edges: 120 and 121 ms lie on either side of the drop of frame 3. At 240 ms
    // frames 3 to 5 are counted but frame 6, due just then, is not. 1200 ms lies past the last
    // frame.
    for (int64_t ms : {0, 120, 121, 240, 1000, 1200}) {
        schedule.At(ms, Action::Call("count", [&counters](Rig& r) {
                        counters.emplace_back(r.TheHost().DroppedCount(), r.TheHost().DeliveredCount());
                        return S_OK;
                    }));
    }
    const PlayResult played = rig.Play(schedule);
    EXPECT_EQ(played.framesDropped, 7);
    EXPECT_EQ(played.videoChunks, 23);
    EXPECT_EQ(played.failedReceives, 0);
    // A dropped frame counts at its own time, after the actions of that time:
    // frame 3 is due at 120 ms; at 1000 ms frames 0 to 24 are past, six dropped.
    const std::vector<std::pair<LONG, LONG>> expected = {{0, 0}, {0, 3}, {1, 3}, {3, 3}, {6, 19}, {7, 23}};
    EXPECT_EQ(counters, expected);
    EXPECT_EQ(Probe(dir + "/delivered.avi", "stream=nb_read_packets"), "23\n");
    // The frame counter answers include the camera's starting count.
    for (const FrameCounterRecord& record : rig.TheHost().FrameCounters()) {
        EXPECT_GE(record.delivered, 1000);
    }
}

TEST(HostKitHostTest, MeasureTimesComeFromTheFrameNumberOrTheAudioPosition) {
    HostOptions options;
    options.measureBaseNs = 7'000'000'000;
    // Kept as a fraction, 33,366,666.67 ns. Thirty periods then give exactly 1,001,000,000, where
    // a period rounded to whole nanoseconds first would give 1,001,000,010.
    options.framePeriodNs = 1e9 * 1001 / 30000;
    Host host(options);
    EXPECT_EQ(host.MeasureTimeFor(0, true), 7'000'000'000);
    EXPECT_EQ(host.MeasureTimeFor(30, true), 7'000'000'000 + 1'001'000'000);
    EXPECT_EQ(host.MeasureTimeFor(3'000'000, false), 7'000'000'000 + 300'000'000);  // 0.3 s in 100 ns units

    // The hook receives the time already computed and returns the one to use, here refusing odd
    // video frames with -1 and passing the rest through.
    options.measureTime = [](int64_t position, bool isVideo, int64_t time) {
        return isVideo && position % 2 == 1 ? -1 : time;
    };
    Host choosy(options);
    EXPECT_EQ(choosy.MeasureTimeFor(1, true), -1);
    // Two periods are 66,733,333.3 ns, and the fraction is dropped.
    EXPECT_EQ(choosy.MeasureTimeFor(2, true), 7'000'000'000 + 66'733'333);
}

TEST(HostKitStringTest, BstrRoundTripKeepsTheText) {
    // The texts cover backslashes, spaces and characters of two, three and four UTF-8 bytes, where
    // a conversion byte by byte would lose the text.
    for (const std::string& text : {std::string(""), std::string("C:\\Mess daten\\Aufnahme 1.avi"),
                                    std::string("Grüße \xE2\x82\xAC \xF0\x9F\x8E\xA5")}) {
        BSTR bstr = MakeBstr(text);
        ASSERT_NE(bstr, nullptr);
        EXPECT_EQ(FromBstr(bstr), text);
        SysFreeString(bstr);
    }
    EXPECT_EQ(FromBstr(nullptr), "");
}

// ---- The module file ---------------------------------------------------------------------------------

TEST(HostKitModuleTest, LoadedModuleTakesTheStreamThroughItsExports) {
    // The module's path comes from the environment, and without it this test fails rather than
    // being skipped.
    const char* path = std::getenv("ZFW_MODULE");
    ASSERT_NE(path, nullptr);
    LoadedModule module(path);
    ASSERT_TRUE(module.Loaded()) << module.Error();
    {
        // Starts as a failure so that the S_OK checked below must have been written by the call.
        HRESULT hr = E_FAIL;
        ComPtr<IUnknown> recorder = module.CreateRecorder(&hr);
        ASSERT_EQ(hr, S_OK);
        ASSERT_TRUE(recorder);
        // A live recorder keeps the module in use. The inner block ends before the second query so
        // that the recorder and the rig are gone by then, while the module itself, declared
        // outside, outlives the objects whose code it holds.
        EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
        SyntheticOptions synthetic;
        synthetic.width = 16;
        synthetic.height = 16;
        synthetic.frames = 10;
        synthetic.audioChannels = 2;
        SyntheticSource source(synthetic);
        RigOptions options;
        options.clock = ClockMode::Unpaced;
        Rig rig(recorder.Get(), source, options);
        ASSERT_EQ(rig.Build(), S_OK);
        ASSERT_EQ(rig.Run(), S_OK);
        const PlayResult played = rig.Play();
        EXPECT_EQ(played.failedReceives, 0);
        EXPECT_EQ(played.videoChunks, 10);
        EXPECT_EQ(rig.FilterGraph()->EventCount(EC_COMPLETE), 1);
    }
    // S_OK means that nothing created from the module is left, so a reference leaked by the rig or
    // the recorder would show up here.
    EXPECT_EQ(module.CanUnloadNow(), S_OK);

    LoadedModule missing("/nonexistent/ZFileWriterFilter.ax");
    EXPECT_FALSE(missing.Loaded());
    EXPECT_FALSE(missing.Error().empty());
    // Asking a module that did not load for a recorder yields an empty pointer, so a caller can
    // test the result as usual.
    EXPECT_FALSE(missing.CreateRecorder());
}

}  // namespace
