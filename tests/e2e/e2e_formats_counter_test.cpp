// A recording keeps the formats it was recorded with, whatever the filter
// reads later (a reconnected graph, a cut); and the frame counter fills in
// only frames the recording itself lost.
#include "cut/IZCutFileWriterFilter.h"
#include "e2e/EndToEndFixture.h"
#include "e2e/FrameCheck.h"

namespace {

using namespace EndToEndTest;

class RecordingFormats : public EndToEnd {
protected:
    // Plays a whole source into a new recording at `out` in record mode 0;
    // `midway` runs at 1 s of stream time.
    void RecordWhole(IUnknown* recorder, Source& source, const std::string& out,
                     const std::function<void(Rig&)>& midway = {}, const HostOptions& host = {}) {
        RigOptions options;
        options.host = host;
        options.host.measureBaseNs = kSecondNs;
        Rig rig(recorder, source, options);
        ASSERT_EQ(rig.Build(), S_OK);
        rig.Recorder()->SetRecordMode(0, 0, 0);
        ASSERT_EQ(rig.StartRecording(out), S_OK);
        Schedule schedule;
        schedule.At(0, Action::GraphRun());
        if (midway) {
            schedule.At(1000, Action::Call("midway", [&](Rig& r) {
                            midway(r);
                            return S_OK;
                        }));
        }
        rig.Play(schedule);
        rig.Stop();
        double fps = 0;
        EXPECT_EQ(rig.Recorder()->Save(&fps, 0), S_OK);
    }
    static std::string Size(const std::string& path) {
        for (const auto& stream : Interop::Streams(BuildHost::HostPath(path))) {
            if (stream.count("width") != 0 && !stream.at("width").empty()) {
                return stream.at("width") + "x" + stream.at("height");
            }
        }
        return "none";
    }
    // The 'strf' of the stream of a type ("auds", "vids") as the file holds it.
    static std::vector<char> Strf(const std::string& path, const char* type = "auds") {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t strh = bytes.find("strh");
        while (strh != std::string::npos && bytes.compare(strh + 8, 4, type) != 0) {
            strh = bytes.find("strh", strh + 4);
        }
        const size_t strf = strh == std::string::npos ? strh : bytes.find("strf", strh);
        if (strf == std::string::npos || strf + 8 > bytes.size()) {
            return {};
        }
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + strf + 4, sizeof size);
        const size_t end = std::min<size_t>(bytes.size(), strf + 8 + size);
        return std::vector<char>(bytes.begin() + static_cast<std::ptrdiff_t>(strf + 8),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Cuts measurement times 1.5 s to 3 s of `from` into `to`.
    void CutTheMiddle(const std::string& from, const std::string& to) {
        const auto cut = recorder_.As<IZCutFileWriterFilter>(IID_IZCutFileWriterFilter);
        ASSERT_TRUE(cut);
        BSTR in = MakeBstr(from);
        BSTR out = MakeBstr(to);
        EXPECT_EQ(cut->SetCutSourceFile(in), S_OK);
        EXPECT_EQ(cut->SetCutDestinationFile(out), S_OK);
        SysFreeString(in);
        SysFreeString(out);
        LONGLONG start = kSecondNs + kSecondNs / 2;
        LONGLONG stop = 3 * kSecondNs;
        ASSERT_EQ(cut->PrepareCut(&start, &stop, 0), S_OK);
        ASSERT_EQ(cut->ExecuteCut(), S_OK);
    }
    // Checksum of the decoded audio.
    static std::string AudioMd5(const std::string& path) {
        return Interop::Run("ffmpeg -nostdin -v error -i " + Quote(BuildHost::HostPath(path)) +
                            " -map 0:a -f md5 - 2>&1")
            .out;
    }
    // Video chunks of a file that hold no picture (filled-in dropped frames).
    static int EmptyFrames(const std::string& path) {
        std::vector<std::vector<ProbePacket>> streams;
        EXPECT_TRUE(ReadChunks(path, &streams));
        int empty = 0;
        for (const ProbePacket& packet : streams.empty() ? std::vector<ProbePacket>() : streams[0]) {
            empty += packet.size == 0 ? 1 : 0;
        }
        return empty;
    }
};

// A recording stopped on one graph and saved after StartRecording on a graph
// with another picture size keeps its own size and pictures.
TEST_F(RecordingFormats, ARecordingKeepsItsFormatsAcrossAReconnectedGraph) {
    SyntheticOptions small;
    small.width = 320;
    small.height = 240;
    small.frames = 50;
    SyntheticSource first(small);
    SyntheticOptions large = small;
    large.width = 640;
    large.height = 480;
    SyntheticSource second(large);

    // The first recording is finished but not saved when the second starts;
    // triggered, so that its save creates the final file.
    {
        RigOptions options;
        Rig rig(recorder_.Get(), first, options);
        ASSERT_EQ(rig.Build(), S_OK);
        rig.Recorder()->SetRecordMode(2, 0, 0);
        rig.Recorder()->SetRingBufferDuration(5 * kSecondNs);
        ASSERT_EQ(rig.StartRecording(Path("first.avi")), S_OK);
        Schedule schedule;
        schedule.At(0, Action::GraphRun());
        schedule.At(200, Action::TriggerStart(200, 5000));
        schedule.At(200, Action::TriggerEnd(5000));
        rig.Play(schedule);
        rig.Stop();
    }
    RecordWhole(recorder_.Get(), second, Path("second.avi"), [](Rig& rig) {
        double fps = 0;
        EXPECT_EQ(rig.Recorder()->Save(&fps, 0), S_OK);  // the first recording
    });
    EXPECT_EQ(Size(Path("first.avi")), "320x240");
    EXPECT_EQ(Size(Path("second.avi")), "640x480");
    ASSERT_TRUE(WriteAviStream(first, Path("first-source.avi")));
    EXPECT_EQ(FrameCheck::DecodedFrames(Path("first.avi")),
              FrameCheck::DecodedFrames(Path("first-source.avi")));
}

// A cut made while a recording runs takes its source's formats for itself:
// the recording keeps its size and its H.264 key pictures.
TEST_F(RecordingFormats, ACutDuringARecordingLeavesTheRecordingItsFormats) {
    // A small file of this recorder's own, to cut from.
    {
        HRESULT hr = S_OK;
        CUnknown* object = CreateFileWriterApp(nullptr, &hr);
        ASSERT_NE(object, nullptr);
        void* unknown = nullptr;
        ASSERT_EQ(object->NonDelegatingQueryInterface(IID_IUnknown, &unknown), S_OK);
        ComPtr<IUnknown> other(static_cast<IUnknown*>(unknown));
        SyntheticOptions tiny;
        tiny.width = 64;
        tiny.height = 48;
        tiny.frames = 25;
        SyntheticSource source(tiny);
        RecordWhole(other.Get(), source, Path("small.avi"));
    }
    ASSERT_EQ(Size(Path("small.avi")), "64x48");

    const std::string sourcePath = MakeH264Source(4, 10);
    auto source = AviFileSource::Open(sourcePath);
    ASSERT_NE(source, nullptr);
    RecordWhole(recorder_.Get(), *source, Path("out.avi"), [&](Rig& rig) {
        // A pause that ends between key frames: the save creates the final file.
        EXPECT_EQ(rig.Recorder()->PauseRecording(), S_OK);
        rig.Perform(Action::Advance(200));
        EXPECT_EQ(rig.Recorder()->ResumeRecording(), S_OK);
        const auto cut = recorder_.As<IZCutFileWriterFilter>(IID_IZCutFileWriterFilter);
        ASSERT_TRUE(cut);
        BSTR in = MakeBstr(Path("small.avi"));
        BSTR out = MakeBstr(Path("cut.avi"));
        EXPECT_EQ(cut->SetCutSourceFile(in), S_OK);
        EXPECT_EQ(cut->SetCutDestinationFile(out), S_OK);
        SysFreeString(in);
        SysFreeString(out);
        LONGLONG start = kSecondNs;
        LONGLONG stop = 2 * kSecondNs;
        ASSERT_EQ(cut->PrepareCut(&start, &stop, 0), S_OK);
        ASSERT_EQ(cut->ExecuteCut(), S_OK);
    });
    EXPECT_EQ(Size(Path("cut.avi")), "64x48");
    EXPECT_EQ(Size(Path("out.avi")), "320x240");
    // Every key picture stays a key frame in the file's index.
    std::vector<std::vector<ProbePacket>> saved;
    ASSERT_TRUE(ReadChunks(Path("out.avi"), &saved));
    ASSERT_FALSE(saved.empty());
    int keys = 0;
    for (const ProbePacket& packet : saved[0]) {
        keys += packet.key ? 1 : 0;
    }
    EXPECT_EQ(keys, 10);
    const FrameCheck::Result r =
        FrameCheck::Check(Path("out.avi"), FrameCheck::DecodedFrames(sourcePath), FrameCheck::Expectation{});
    EXPECT_TRUE(r.problems.empty()) << r.Text();
}

// A camera whose counter stands at 500 when a recording starts after Run,
// and drops of an earlier run: no empty frame that nothing lost.
TEST_F(RecordingFormats, OnlyFramesTheRecordingLostAreFilledIn) {
    SyntheticOptions options;
    options.frames = 75;
    SyntheticSource source(options);
    {
        RigOptions rigOptions;
        rigOptions.host.measureBaseNs = kSecondNs;
        rigOptions.host.deliveredBase = 500;
        Rig rig(recorder_.Get(), source, rigOptions);
        ASSERT_EQ(rig.Build(), S_OK);
        rig.Recorder()->SetRecordMode(0, 0, 0);
        Schedule schedule;
        schedule.At(0, Action::GraphRun());
        schedule.At(1000, Action::Start(Path("late.avi")));
        rig.Play(schedule);
        rig.Stop();
        double fps = 0;
        EXPECT_EQ(rig.Recorder()->Save(&fps, 0), S_OK);
        EXPECT_EQ(EmptyFrames(Path("late.avi")), 0);
        EXPECT_EQ(VideoSeconds(Path("late.avi")).size(), 50u) << "from 1 s on";

        // A run that dropped frames, then one that drops none.
        rig.Rewind();
        rig.TheHost().DropEvery(5, 2);
        ASSERT_EQ(rig.StartRecording(Path("dropping.avi")), S_OK);
        Schedule again;
        again.At(0, Action::GraphRun());
        rig.Play(again);
        rig.Stop();
        rig.Rewind();
        rig.TheHost().DropEvery(0);
        ASSERT_EQ(rig.StartRecording(Path("clean.avi")), S_OK);
        rig.Play(again);
        rig.Stop();
        EXPECT_EQ(rig.Recorder()->Save(&fps, 0), S_OK);
        EXPECT_EQ(rig.Recorder()->Save(&fps, 0), S_OK);
    }
    EXPECT_EQ(EmptyFrames(Path("dropping.avi")), 15);
    EXPECT_EQ(EmptyFrames(Path("clean.avi")), 0);
    EXPECT_EQ(VideoSeconds(Path("clean.avi")).size(), 75u);
}

// MS ADPCM keeps a coefficient table in 32 extra bytes: the saved file and a
// cut of it carry the source's audio format whole, and their audio decodes
// without a warning to the source's samples.
TEST_F(RecordingFormats, AnMsAdpcmFormatIsKeptWholeInTheRecordingAndItsCut) {
    const std::string sourcePath = Path("source.avi");
    const auto made = Interop::Run(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=44100 -t 3 -c:v mjpeg -c:a adpcm_ms " +
        Quote(BuildHost::HostPath(sourcePath)) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::vector<char> format = Strf(sourcePath);
    ASSERT_EQ(format.size(), 18u + 32u);
    auto source = AviFileSource::Open(sourcePath);
    ASSERT_NE(source, nullptr);
    RecordWhole(recorder_.Get(), *source, Path("out.avi"));
    EXPECT_EQ(Strf(Path("out.avi")), format);
    EXPECT_EQ(Interop::Warnings(BuildHost::HostPath(Path("out.avi"))), "");
    EXPECT_EQ(AudioMd5(Path("out.avi")), AudioMd5(sourcePath));

    ASSERT_NO_FATAL_FAILURE(CutTheMiddle(Path("out.avi"), Path("cut.avi")));
    EXPECT_EQ(Strf(Path("cut.avi")), format);
    EXPECT_EQ(Interop::Warnings(BuildHost::HostPath(Path("cut.avi"))), "");
}

// A palettized picture's colour table follows its header in 'strf', outside
// biSize: the saved file and a cut of it keep it, and each of their frames
// decodes to the source's picture. 8 bits with 256 colours, 1 bit with 2.
TEST_F(RecordingFormats, APalettizedPictureKeepsItsColourTableInTheRecordingAndItsCut) {
    struct Case {
        const char* pixelFormat;
        size_t tableBytes;
    };
    const Case kCases[] = {{"pal8", 256 * 4}, {"monob", 2 * 4}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.pixelFormat);
        const std::string name = c.pixelFormat;
        const std::string sourcePath = Path(name + "-source.avi");
        const auto made = Interop::Run(
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
            "sine=frequency=440:sample_rate=48000 -t 3 -c:v rawvideo -pix_fmt " +
            name + " -c:a pcm_s16le " + Quote(BuildHost::HostPath(sourcePath)) + " 2>/dev/null");
        ASSERT_EQ(made.status, 0) << made.out;
        const std::vector<char> format = Strf(sourcePath, "vids");
        ASSERT_EQ(format.size(), sizeof(BITMAPINFOHEADER) + c.tableBytes);
        const std::vector<std::string> sourceFrames = FrameCheck::DecodedFrames(sourcePath);
        ASSERT_EQ(sourceFrames.size(), 75u);

        NewRecorder();
        auto source = AviFileSource::Open(sourcePath);
        ASSERT_NE(source, nullptr);
        const std::string saved = Path(name + ".avi");
        RecordWhole(recorder_.Get(), *source, saved);
        EXPECT_EQ(FrameCheck::DecodedFrames(saved), sourceFrames);

        const std::string cutPath = Path(name + "-cut.avi");
        ASSERT_NO_FATAL_FAILURE(CutTheMiddle(saved, cutPath));
        const std::vector<std::string> cutFrames = FrameCheck::DecodedFrames(cutPath);
        ASSERT_GE(cutFrames.size(), 30u);
        const auto first = std::find(sourceFrames.begin(), sourceFrames.end(), cutFrames.front());
        ASSERT_NE(first, sourceFrames.end());
        EXPECT_EQ(std::vector<std::string>(
                      first, first + std::min<std::ptrdiff_t>(sourceFrames.end() - first,
                                                              static_cast<std::ptrdiff_t>(cutFrames.size()))),
                  cutFrames);

        for (const std::string& path : {saved, cutPath}) {
            SCOPED_TRACE(path);
            const std::vector<char> written = Strf(path, "vids");
            ASSERT_EQ(written.size(), format.size());
            BITMAPINFOHEADER header;
            std::memcpy(&header, written.data(), sizeof header);
            EXPECT_EQ(header.biSize, sizeof(BITMAPINFOHEADER));
            EXPECT_TRUE(
                std::equal(written.begin() + sizeof header, written.end(), format.begin() + sizeof header));
        }
    }
}

}  // namespace

// A 16- or 32-bit picture in BI_BITFIELDS: its red, green and blue masks
// follow the 40-byte header in 'strf', outside biSize. The saved file and a
// cut of it keep them, and each of their frames, read by FFmpeg and shown
// through the file's own masks, is the source's picture.
class ColourMaskedPicture : public RecordingFormats {
protected:
    static constexpr LONG kWidth = 160;
    static constexpr LONG kHeight = 120;
    static constexpr int kFrames = 75;

    // The pictures of FFmpeg's test source as raw frames of a pixel format,
    // top row first, and as FFmpeg shows them in 8-bit RGB.
    void TestPictures(const std::string& pixelFormat, size_t frameBytes,
                      std::vector<std::vector<BYTE>>* frames, std::vector<std::vector<BYTE>>* shown) {
        const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
        const std::string path = Path(pixelFormat + ".raw");
        const std::string rgb = Path(pixelFormat + ".rgb");
        auto made = Interop::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + size +
                                 ":rate=25 -frames:v " + std::to_string(kFrames) + " -f rawvideo -pix_fmt " +
                                 pixelFormat + " " + Quote(BuildHost::HostPath(path)) + " 2>&1");
        EXPECT_EQ(made.status, 0) << made.out;
        made = Interop::Run("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt " + pixelFormat + " -s " +
                            size + " -i " + Quote(BuildHost::HostPath(path)) +
                            " -f rawvideo -pix_fmt rgb24 " + Quote(BuildHost::HostPath(rgb)) + " 2>&1");
        EXPECT_EQ(made.status, 0) << made.out;
        *frames = Frames(path, frameBytes);
        *shown = Frames(rgb, static_cast<size_t>(kWidth) * kHeight * 3);
    }
    static std::vector<std::vector<BYTE>> Frames(const std::string& path, size_t frameBytes) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::vector<BYTE>> frames;
        for (size_t at = 0; frameBytes != 0 && at + frameBytes <= bytes.size(); at += frameBytes) {
            frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                bytes.begin() + static_cast<std::ptrdiff_t>(at + frameBytes));
        }
        return frames;
    }
    // The video packets of a file as FFmpeg reads them, each a frame's bytes.
    std::vector<std::vector<BYTE>> Packets(const std::string& path, size_t frameBytes) {
        const std::string raw = path + ".packets";
        const auto copied =
            Interop::Run("ffmpeg -nostdin -v error -y -i " + Quote(BuildHost::HostPath(path)) +
                         " -map 0:v -c copy -f rawvideo " + Quote(BuildHost::HostPath(raw)) + " 2>&1");
        EXPECT_EQ(copied.status, 0) << copied.out;
        return Frames(raw, frameBytes);
    }
    // A bottom-up picture shown through its masks as 8-bit RGB, top row first.
    static std::vector<BYTE> Shown(const std::vector<BYTE>& picture, WORD bits, const DWORD masks[3]) {
        const size_t bytesPerPixel = bits / 8u;
        const size_t stride = (static_cast<size_t>(kWidth) * bytesPerPixel + 3) / 4 * 4;
        std::vector<BYTE> rgb;
        for (LONG y = kHeight - 1; y >= 0; --y) {
            for (LONG x = 0; x < kWidth; ++x) {
                DWORD pixel = 0;
                std::memcpy(&pixel, picture.data() + stride * static_cast<size_t>(y) + bytesPerPixel * x,
                            bytesPerPixel);
                for (int c = 0; c < 3; ++c) {
                    DWORD mask = masks[c];
                    if (mask == 0) {
                        rgb.push_back(0);
                        continue;
                    }
                    int shift = 0;
                    while ((mask & 1u) == 0) {
                        mask >>= 1;
                        ++shift;
                    }
                    rgb.push_back(static_cast<BYTE>(((pixel >> shift) & mask) * 255u / mask));
                }
            }
        }
        return rgb;
    }
    // Each byte alike but for how a channel's low bits are filled in.
    static bool SamePicture(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](BYTE x, BYTE y) {
                   return std::abs(static_cast<int>(x) - static_cast<int>(y)) <= 4;
               });
    }
};

TEST_F(ColourMaskedPicture, KeepsItsMasksInTheRecordingAndItsCut) {
    struct Case {
        const char* pixelFormat;  // FFmpeg's name of the frames' layout, top row first
        WORD bits;
        DWORD masks[3];
    };
    const Case kCases[] = {
        {"rgb565le", 16, {0xF800, 0x07E0, 0x001F}},
        {"rgb555le", 16, {0x7C00, 0x03E0, 0x001F}},
        {"bgr0", 32, {0x00FF0000, 0x0000FF00, 0x000000FF}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.pixelFormat);
        const size_t rowBytes = static_cast<size_t>(kWidth) * c.bits / 8;
        std::vector<std::vector<BYTE>> frames;
        std::vector<std::vector<BYTE>> pictures;
        TestPictures(c.pixelFormat, rowBytes * kHeight, &frames, &pictures);
        ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
        ASSERT_EQ(pictures.size(), static_cast<size_t>(kFrames));

        // A camera of such pictures, bottom-up as BI_BITFIELDS stores them.
        BITMAPINFOHEADER bitmap{};
        bitmap.biSize = sizeof bitmap;
        bitmap.biWidth = kWidth;
        bitmap.biHeight = kHeight;
        bitmap.biPlanes = 1;
        bitmap.biBitCount = c.bits;
        bitmap.biCompression = BI_BITFIELDS;
        bitmap.biSizeImage = static_cast<DWORD>(rowBytes * kHeight);
        std::vector<BYTE> masks(sizeof c.masks);
        std::memcpy(masks.data(), c.masks, masks.size());
        ScriptedSource source;
        const int video = source.AddStream(VideoInfoMediaType(bitmap, 400000, masks), 1, 25);
        for (int i = 0; i < kFrames; ++i) {
            std::vector<BYTE> payload;
            for (LONG y = kHeight - 1; y >= 0; --y) {
                const auto row =
                    frames[static_cast<size_t>(i)].begin() + static_cast<std::ptrdiff_t>(rowBytes * y);
                payload.insert(payload.end(), row, row + static_cast<std::ptrdiff_t>(rowBytes));
            }
            source.AddChunk(video, kKeyFrame, std::move(payload), i * 400000LL, (i + 1) * 400000LL);
        }

        NewRecorder();
        const std::string saved = Path(std::string(c.pixelFormat) + ".avi");
        RecordWhole(recorder_.Get(), source, saved);
        const std::string cutPath = Path(std::string(c.pixelFormat) + "-cut.avi");
        ASSERT_NO_FATAL_FAILURE(CutTheMiddle(saved, cutPath));

        for (const std::string& path : {saved, cutPath}) {
            SCOPED_TRACE(path);
            const std::vector<char> written = Strf(path, "vids");
            ASSERT_EQ(written.size(), sizeof(BITMAPINFOHEADER) + masks.size());
            BITMAPINFOHEADER header;
            std::memcpy(&header, written.data(), sizeof header);
            EXPECT_EQ(header.biSize, sizeof(BITMAPINFOHEADER));
            EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_BITFIELDS));
            DWORD kept[3];
            std::memcpy(kept, written.data() + sizeof header, sizeof kept);
            EXPECT_TRUE(std::equal(std::begin(kept), std::end(kept), std::begin(c.masks)));

            // The saved file holds every frame, the cut a run of them from a frame on.
            const std::vector<std::vector<BYTE>> packets = Packets(path, rowBytes * kHeight);
            ASSERT_GE(packets.size(), path == saved ? static_cast<size_t>(kFrames) : 30u);
            size_t first = 0;
            while (first < pictures.size() &&
                   !SamePicture(Shown(packets.front(), c.bits, kept), pictures[first])) {
                ++first;
            }
            ASSERT_LE(first + packets.size(), pictures.size()) << "the first frame is no source picture";
            for (size_t i = 0; i < packets.size(); ++i) {
                EXPECT_TRUE(SamePicture(Shown(packets[i], c.bits, kept), pictures[first + i]))
                    << "frame " << i << " shows another picture";
            }
        }
    }
}
