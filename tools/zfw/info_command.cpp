// zfw info: what an AVI holds, read through the AVI library: its streams with
// their formats and the writer's version, sample counts, the first and last
// measurement times, and with --samples every sample.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ToolText.h"
#include "clipstore/ClipStore.h"
#include "commands.h"

namespace {

struct SampleFacts {
    int number = 0;
    char type[3] = {};
    uint32_t size = 0;
    int64_t time = -1;
};

struct StreamFacts {
    int index = 0;
    std::string kind;  // "video", "audio" or the fccType
    std::string handler;
    DWORD scale = 0;
    DWORD rate = 0;
    DWORD start = 0;
    bool hasVersion = false;
    int version[4] = {};
    int width = 0, height = 0;
    std::string compression;
    int formatTag = 0, channels = 0, sampleRate = 0, bits = 0, blockAlign = 0;
    int count = 0;
    int64_t firstTime = -1;  // of the first sample that carries one
    int64_t lastTime = -1;   // of the last sample that carries one
    std::vector<SampleFacts> samples;
};

std::string FourCc(DWORD value) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((value >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

StreamFacts ReadStream(ClipStore::CAVIFile* file, int s, const AVIStreamHeader& h, bool withSamples) {
    StreamFacts f;
    f.index = s;
    f.kind = h.fccType == streamtypeVIDEO   ? "video"
             : h.fccType == streamtypeAUDIO ? "audio"
                                            : FourCc(h.fccType);
    f.handler = FourCc(h.fccHandler);
    f.scale = h.dwScale;
    f.rate = h.dwRate;
    f.start = h.dwStart;
    f.hasVersion =
        ClipStore::AVIGetVersionNumber(file, s, &f.version[0], &f.version[1], &f.version[2], &f.version[3]);
    int size = 0;
    const BYTE* format = ClipStore::AVIGetStrlFormat(file, s, &size);
    if (format != nullptr && h.fccType == streamtypeVIDEO &&
        size >= static_cast<int>(sizeof(BITMAPINFOHEADER))) {
        BITMAPINFOHEADER bih;
        std::memcpy(&bih, format, sizeof bih);
        f.width = bih.biWidth;
        f.height = bih.biHeight;
        f.compression = FourCc(bih.biCompression);
    } else if (format != nullptr && h.fccType == streamtypeAUDIO &&
               size >= static_cast<int>(sizeof(WAVEFORMATEX))) {
        WAVEFORMATEX wave;
        std::memcpy(&wave, format, sizeof wave);
        f.formatTag = wave.wFormatTag;
        f.channels = wave.nChannels;
        f.sampleRate = static_cast<int>(wave.nSamplesPerSec);
        f.bits = wave.wBitsPerSample;
        f.blockAlign = wave.nBlockAlign;
    }
    ClipStore::AVIGetSampleCount(file, s, &f.count);
    for (int n = 1; n <= f.count; ++n) {
        int64_t time = -1;
        ClipStore::AVIGetMeasureValue(file, s, n, &time);
        if (time != -1) {
            if (f.firstTime == -1) {
                f.firstTime = time;
            }
            f.lastTime = time;
        }
        if (withSamples) {
            // The 8-byte chunk header alone: type and size, no payload.
            uint8_t header[8] = {};
            int got = sizeof header;
            SampleFacts sample;
            sample.number = n;
            sample.time = time;
            if (ClipStore::AVIGetSample(file, s, n, header, &got, nullptr, nullptr) && got >= 8) {
                sample.type[0] = static_cast<char>(header[2]);
                sample.type[1] = static_cast<char>(header[3]);
                sample.size = static_cast<uint32_t>(header[4]) | static_cast<uint32_t>(header[5]) << 8 |
                              static_cast<uint32_t>(header[6]) << 16 | static_cast<uint32_t>(header[7]) << 24;
            } else {
                std::memcpy(sample.type, "??", 2);
            }
            f.samples.push_back(sample);
        }
    }
    return f;
}

void PrintText(const std::string& path, const std::vector<StreamFacts>& streams) {
    std::printf("%s: %d stream(s)\n", path.c_str(), static_cast<int>(streams.size()));
    for (const StreamFacts& f : streams) {
        std::printf("stream %d: %s '%s', rate %u/%u, start %u\n", f.index, f.kind.c_str(), f.handler.c_str(),
                    static_cast<unsigned>(f.rate), static_cast<unsigned>(f.scale),
                    static_cast<unsigned>(f.start));
        if (f.kind == "video") {
            std::printf("  format: %dx%d '%s'\n", f.width, f.height, f.compression.c_str());
        } else if (f.kind == "audio") {
            std::printf("  format: tag %d, %d channel(s), %d Hz, %d bits, block %d\n", f.formatTag,
                        f.channels, f.sampleRate, f.bits, f.blockAlign);
        }
        if (f.hasVersion) {
            std::printf("  version: %d.%d.%d.%d\n", f.version[0], f.version[1], f.version[2], f.version[3]);
        } else {
            std::printf("  version: none\n");
        }
        std::printf("  samples: %d\n  first measurement time: %" PRId64 "\n  last measurement time: %" PRId64
                    "\n",
                    f.count, f.firstTime, f.lastTime);
        for (const SampleFacts& s : f.samples) {
            std::printf("  %d %s %u %" PRId64 "\n", s.number, s.type, static_cast<unsigned>(s.size), s.time);
        }
    }
}

void PrintJson(const std::string& path, const std::vector<StreamFacts>& streams, bool withSamples) {
    std::printf("{\"file\": %s, \"streams\": [", JsonString(path).c_str());
    for (size_t i = 0; i < streams.size(); ++i) {
        const StreamFacts& f = streams[i];
        std::printf(
            "%s{\"index\": %d, \"kind\": %s, \"handler\": %s, \"scale\": %u, \"rate\": %u, \"start\": %u, ",
            i == 0 ? "" : ", ", f.index, JsonString(f.kind).c_str(), JsonString(f.handler).c_str(),
            static_cast<unsigned>(f.scale), static_cast<unsigned>(f.rate), static_cast<unsigned>(f.start));
        if (f.kind == "video") {
            std::printf("\"width\": %d, \"height\": %d, \"compression\": %s, ", f.width, f.height,
                        JsonString(f.compression).c_str());
        } else if (f.kind == "audio") {
            std::printf(
                "\"format_tag\": %d, \"channels\": %d, \"sample_rate\": %d, \"bits\": %d, \"block_align\": "
                "%d, ",
                f.formatTag, f.channels, f.sampleRate, f.bits, f.blockAlign);
        }
        if (f.hasVersion) {
            std::printf("\"version\": \"%d.%d.%d.%d\", ", f.version[0], f.version[1], f.version[2],
                        f.version[3]);
        } else {
            std::printf("\"version\": null, ");
        }
        std::printf("\"samples\": %d, \"first_time\": %" PRId64 ", \"last_time\": %" PRId64, f.count,
                    f.firstTime, f.lastTime);
        if (withSamples) {
            std::printf(", \"sample_list\": [");
            for (size_t k = 0; k < f.samples.size(); ++k) {
                const SampleFacts& s = f.samples[k];
                std::printf("%s{\"number\": %d, \"type\": %s, \"size\": %u, \"time\": %" PRId64 "}",
                            k == 0 ? "" : ", ", s.number, JsonString(s.type).c_str(),
                            static_cast<unsigned>(s.size), s.time);
            }
            std::printf("]");
        }
        std::printf("}");
    }
    std::printf("]}\n");
}

}  // namespace

int RunInfo(int argc, char** argv) {
    std::string path;
    bool json = false;
    bool withSamples = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--samples") {
            withSamples = true;
        } else if (arg == "--help" || arg == "-h") {
            std::printf("usage: zfw info FILE.avi [--json] [--samples]\n");
            return 0;
        } else if (path.empty() && arg.rfind("--", 0) != 0) {
            path = arg;
        } else {
            std::fprintf(stderr,
                         "zfw info: unknown option '%s'\nusage: zfw info FILE.avi [--json] [--samples]\n",
                         arg.c_str());
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: zfw info FILE.avi [--json] [--samples]\n");
        return 2;
    }
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
    if (file == nullptr) {
        std::fprintf(stderr, "zfw info: %s is missing or no readable AVI\n", path.c_str());
        return 1;
    }
    std::vector<StreamFacts> streams;
    AVIStreamHeader header{};
    for (int s = 0; ClipStore::AVIGetStrlStreamHeader(file, s, &header); ++s) {
        streams.push_back(ReadStream(file, s, header, withSamples));
    }
    std::string message;
    ClipStore::AVIFileClose(&file, true, message);
    if (json) {
        PrintJson(path, streams, withSamples);
    } else {
        PrintText(path, streams);
    }
    return 0;
}
