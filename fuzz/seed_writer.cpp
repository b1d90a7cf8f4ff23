// Writes the fuzz targets' seeds: AVIs as our library writes them for a
// recording (video with key and other frames, empty samples, audio, the
// measurement times; one continued as OpenDML), the AVIs FFmpeg wrote (given
// as arguments), each also prefixed with the cut target's parameters, and
// programs for the targets whose input is a sequence of choices.
//
//   seed_writer CORPUS_FOLDER [FFMPEG_AVI...]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clipstore/ClipStore.h"
#include "model/Version.h"

namespace {

namespace fs = std::filesystem;
using namespace ClipStore;

// The vector is built from the whole byte range of the stream. A path that cannot be opened gives
// an empty vector and no error, so the caller cannot tell it from an empty file.
std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the target's folder on first use, so main needs no list of folders to prepare. An older
// file of the same name is replaced whole, which lets a second run refresh a corpus.
void WriteAll(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What WriteRecording puts into one AVI. The defaults give the plain "video-audio" seed; main
// fills the others by position, so a new field belongs at the end and the order must stay.
struct Recording {
    int frames = 20;
    // Distance between key frames, used as a divisor and therefore never 0 when there is video. A
    // value above the frame count leaves frame 0 as the sole key frame.
    int keyEvery = 5;
    bool video = true;
    bool audio = true;
    bool empties = false;
    size_t frameBytes = 64;
};

// Builds one AVI through the library's own writer, so the seed has the layout the readers expect
// from it. Results of the stream and sample calls are dropped; success is what creating and
// closing the file report.
bool WriteRecording(const std::string& path, const Recording& r) {
    CAVIFile* file = AVIFileCreate(path.c_str(), "");
    if (file == nullptr) {
        return false;
    }
    // Stream numbers are handed out without gaps: with both streams video is 0 and audio 1, while
    // an audio-only file has audio as 0. The value -1 marks an absent stream and is tested before
    // every use.
    int next = 0;
    const int video = r.video ? next++ : -1;
    const int audio = r.audio ? next++ : -1;
    if (video >= 0) {
        BITMAPINFOHEADER bitmap{};
        bitmap.biSize = 40;
        bitmap.biWidth = 16;
        bitmap.biHeight = 8;
        bitmap.biPlanes = 1;
        bitmap.biBitCount = 24;
        bitmap.biSizeImage = 16 * 8 * 3;
        AVISTREAMINFOA info{};
        info.fccType = 0x73646976;  // 'vids'
        // Rate over scale is 10,000,000 / 400,000 = 25 frames a second, which matches the 40 ms
        // step of the sample times below.
        info.dwScale = 400000;
        info.dwRate = 10000000;
        info.rcFrame.right = 16;
        info.rcFrame.bottom = 8;
        std::snprintf(info.szName, sizeof info.szName, "Kalvex Video@Version:" ZFW_VERSION_TEXT);
        (void)AVIFileCreateStream(file, video, info);
        (void)AVIStreamSetFormat(file, video, &bitmap, 40, nullptr, 0);
    }
    if (audio >= 0) {
        WAVEFORMATEX wave{};
        wave.wFormatTag = 1;
        wave.nChannels = 1;
        // One channel of 16 bits makes blocks of 2 bytes and 8,000 x 2 = 16,000 bytes a second.
        // The stream header repeats this as 16,000 / 2, so the two must change together.
        wave.nSamplesPerSec = 8000;
        wave.wBitsPerSample = 16;
        wave.nBlockAlign = 2;
        wave.nAvgBytesPerSec = 16000;
        AVISTREAMINFOA info{};
        info.fccType = 0x73647561;  // 'auds'
        info.dwScale = 2;
        info.dwRate = 16000;
        info.dwSampleSize = 2;
        std::snprintf(info.szName, sizeof info.szName, "Kalvex Audio@Version:" ZFW_VERSION_TEXT);
        (void)AVIFileCreateStream(file, audio, info);
        (void)AVIStreamSetFormat(file, audio, &wave, 18, nullptr, 0);
    }
    DWORD error = 0;
    for (int n = 0; n < r.frames; ++n) {
        // Nanoseconds, starting at one second and rising by 40 ms: frame 3 has 1,120,000,000.
        // Picture and sound of the same round share the time.
        const int64_t time = 1'000'000'000 + n * 40'000'000LL;
        if (video >= 0) {
            std::vector<uint8_t> picture(r.frameBytes, static_cast<uint8_t>(n));
            // This test comes before the key frame choice and wins over it. With 30 frames, frames
            // 3, 10, 17 and 24 are empty, so with a key every 10 frames only 0 and 20 are left as
            // keys. An empty sample carries -1 instead of a time.
            if (r.empties && n % 7 == 3) {
                (void)AVIAddSample(file, video, nullptr, 0, 0x6463, -1, &error);
            } else {
                (void)AVIAddSample(file, video, picture.data(), static_cast<int>(picture.size()),
                                   n % r.keyEvery == 0 ? 0x6462 : 0x6463, time, &error);
            }
        }
        if (audio >= 0) {
            // 640 bytes are 320 samples of 2 bytes, exactly 40 ms at 8,000 Hz, so sound and
            // picture stay equally long.
            std::vector<uint8_t> sound(640, static_cast<uint8_t>(n * 3));
            (void)AVIAddSample(file, audio, sound.data(), static_cast<int>(sound.size()), 0x7762, time,
                               &error);
        }
    }
    std::string message;
    return AVIFileClose(&file, true, message);
}

// The cut target reads two option bytes and 32 bytes of times before the file:
// times taken from the file, between its third and its tenth sample.
std::vector<uint8_t> CutSeed(const std::vector<uint8_t>& avi, uint8_t how) {
    std::vector<uint8_t> seed = {how, 0};
    std::vector<uint8_t> times(32, 0);
    // Sample choices count from 0, so 2 is the third sample and 9 the tenth. Behind the two option
    // bytes they land at offsets 10 and 21 of the seed.
    times[8] = 2;   // the start's sample choice
    times[19] = 9;  // the stop's sample choice
    seed.insert(seed.end(), times.begin(), times.end());
    seed.insert(seed.end(), avi.begin(), avi.end());
    return seed;
}

// The choice programs: the same encoding as Fuzz::Input reads.
class Program {
public:
    // Takes one byte, while Choice takes two whatever its value. Nothing in the bytes marks where
    // a value begins, so one call too many or of another width shifts everything behind it.
    Program& Flag(bool value) { return Byte(value ? 1 : 0); }
    Program& Byte(uint8_t value) {
        bytes_.push_back(value);
        return *this;
    }
    Program& Choice(uint16_t value) { return Put(value); }
    template <typename T>
    Program& Put(T value) {
        // T alone decides how many bytes are added, in the machine's byte order. Callers therefore
        // name the type: Put<uint32_t>(1152) adds four bytes, Put<uint16_t> two.
        uint8_t raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        bytes_.insert(bytes_.end(), raw, raw + sizeof(T));
        return *this;
    }
    Program& Raw(const std::vector<uint8_t>& bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// A video stream (defaults taken), a PCM stream, then frames and audio.
std::vector<uint8_t> UpstreamSeed(uint16_t mode, bool direct, bool trigger, bool h264) {
    Program p;
    // The fuzzer's settings in the order it reads them. The 1 before 1000 selects a ring of 1,000
    // ms instead of none; the last 1 turns frame dropping off, so no drop interval follows it.
    p.Choice(mode).Flag(direct).Choice(1).Choice(1000).Flag(trigger).Choice(1);
    p.Choice(2);  // two streams
    // Video: VIDEOINFOHEADER with the defaults, the block as it is.
    p.Choice(0).Flag(true).Flag(true).Flag(true).Flag(true).Flag(true).Flag(h264).Put<uint32_t>(1152).Choice(
        2);
    // Audio: PCM 48 kHz mono 16 bit.
    p.Choice(2)
        .Flag(true)
        .Put<uint16_t>(1)
        .Flag(true)
        .Put<uint32_t>(96000)
        .Put<uint16_t>(2)
        .Put<uint16_t>(16)
        .Put<uint16_t>(0)
        .Choice(2);
    for (int n = 0; n < 40; ++n) {
        p.Choice(4).Choice(2).Choice(0).Choice(n % 10 == 0 ? 0 : 1).Choice(1).Choice(64);
        p.Choice(4).Choice(2).Choice(1).Choice(2).Choice(1).Choice(32);
    }
    return p.Bytes();
}

// The arguments fill fixed places in an otherwise constant program: mode sits at bytes 12 and 13,
// the other two take one byte each. Seeds for different modes therefore have equal length and
// differ in a few bytes.
std::vector<uint8_t> HostCallsSeed(uint16_t mode, bool threaded, bool asyncSave) {
    Program p;
    p.Choice(40).Choice(1).Choice(0).Choice(0).Flag(false).Flag(false).Choice(4);
    p.Choice(mode).Flag(false).Choice(2).Flag(false).Flag(threaded).Choice(1);
    // A trigger, a pause and resume, a switch to a prepared file, saves.
    p.Choice(400).Choice(0).Choice(1500).Choice(1500);
    p.Choice(700).Choice(3);
    p.Choice(900).Choice(4);
    p.Choice(1000).Choice(6);
    p.Choice(1100).Choice(5);
    p.Choice(1200).Choice(9).Flag(asyncSave);
    p.Choice(1300).Choice(11);
    return p.Bytes();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: seed_writer CORPUS_FOLDER [FFMPEG_AVI...]\n");
        return 2;
    }
    const fs::path corpus = argv[1];
    // Working folder for the library's recordings, deleted with everything in it at the end. They
    // are read into memory first, so only the copies written per target remain.
    const fs::path scratch = corpus / "library";
    fs::create_directories(scratch);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> avis;
    const std::pair<const char*, Recording> recordings[] = {
        {"video-audio", {}},
        {"video-empties", {30, 10, true, false, true, 48}},
        {"audio-only", {12, 1, false, true, false, 0}},
        {"single-key", {6, 100, true, false, false, 40}},
    };
    for (const auto& [name, recording] : recordings) {
        const fs::path path = scratch / (std::string(name) + ".avi");
        if (!WriteRecording(path.string(), recording)) {
            std::fprintf(stderr, "seed_writer: %s could not be written\n", path.c_str());
            return 1;
        }
        avis.emplace_back(name, ReadAll(path));
    }
    // One continued in an 'AVIX' RIFF: the smallest RIFF the library allows.
    Testing::SetRiffSizeLimit(0);
    const fs::path odml = scratch / "opendml.avi";
    // 140 rounds of 200 bytes of video and 640 of audio make 117,600 bytes of samples. The limit
    // is set for the process, not for a file, so it must be in place before this call and is
    // lifted after it.
    if (!WriteRecording(odml.string(), {140, 25, true, true, false, 200})) {
        return 1;
    }
    Testing::SetRiffSizeLimit(UINT64_MAX);
    avis.emplace_back("opendml", ReadAll(odml));
    for (int i = 2; i < argc; ++i) {
        // The prefix keeps these names apart from the library's own. Folder and extension are
        // dropped, so arguments need different stems or the later one replaces the earlier in the
        // corpus.
        avis.emplace_back("ffmpeg-" + fs::path(argv[i]).stem().string(), ReadAll(argv[i]));
    }
    for (const auto& [name, bytes] : avis) {
        WriteAll(corpus / "avi_reader_fuzzer" / (name + ".avi"), bytes);
        WriteAll(corpus / "cut_fuzzer" / (name + "-file-times.bin"), CutSeed(bytes, 3));
        // The options add up to 47: the same two low bits as the seed above with three more set,
        // over the same file and times.
        WriteAll(corpus / "cut_fuzzer" / (name + "-onto-source.bin"), CutSeed(bytes, 3 | 4 | 8 | 32));
    }
    for (uint16_t mode = 0; mode < 3; ++mode) {
        WriteAll(corpus / "upstream_fuzzer" / ("mode" + std::to_string(mode) + ".bin"),
                 UpstreamSeed(mode, false, mode != 0, false));
        WriteAll(corpus / "host_calls_fuzzer" / ("mode" + std::to_string(mode) + ".bin"),
                 HostCallsSeed(mode, mode == 1, mode != 0));
    }
    WriteAll(corpus / "upstream_fuzzer" / "direct-h264.bin", UpstreamSeed(2, true, true, true));
    // The ring buffer's program: stream facts, then samples of every kind.
    Program ring;
    ring.Flag(true).Flag(true);
    // A third of the samples, n % 3 == 2, use 2 in the second choice. The test for every tenth
    // sample comes first in the third choice, so samples 20 and 50 combine a 2 there with a 0.
    for (int n = 0; n < 60; ++n) {
        ring.Choice(0)
            .Choice(n % 3 == 2 ? 2 : 0)
            .Choice(n % 10 == 0 ? 0 : (n % 3 == 2 ? 2 : 1))
            .Choice(1)
            .Put<uint16_t>(static_cast<uint16_t>(100 + n))
            .Put<int32_t>(n)
            .Choice(4)
            .Put<uint16_t>(40);
        // Runs after samples 14, 29, 44 and 59, so the other operations meet the buffer at four
        // fill levels, the last time with no sample following.
        if (n % 15 == 14) {
            ring.Choice(3).Choice(1).Put<uint16_t>(500);
            ring.Choice(4).Choice(4).Put<uint16_t>(100).Flag(true);
            ring.Choice(5).Choice(1);
            ring.Choice(8).Put<uint16_t>(400).Flag(true).Flag(true).Choice(5).Flag(true);
        }
    }
    WriteAll(corpus / "ringbuffer_fuzzer" / "samples.bin", ring.Bytes());
    fs::remove_all(scratch);
    return 0;
}
