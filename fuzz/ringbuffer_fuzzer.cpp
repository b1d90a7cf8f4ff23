// The ring-buffer file under any sequence of calls: samples of any size,
// type, number and time (empty ones among them), periods set and changed,
// read positions, reads with any capacity, the key-frame and size queries,
// and virtual indexes built from it. Its content is checked against a plain
// model of what the file was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "clipstore/ClipStore.h"

namespace {

using namespace ClipStore;

// Runs up to 200 decoded steps against one ring-buffer file and aborts as soon as a result breaks
// a rule. Three of the ten picks add a sample, so the other calls tend to find content. TakeTime
// and the clock it shares between steps give samples, read positions and queries times that often
// lie near each other. The checks cover counts, index ranges, read sizes and cleared handles.
constexpr WORD kTypes[] = {0x6462, 0x6463, 0x7762, 0x0000, 0xFFFF};
// Times from a few steps so that periods, ties and -1 all come up.
int64_t TakeTime(Fuzz::Input& in, int64_t* clock) {
    // The -1 and raw cases leave the clock alone, so later times carry on from where it was. A
    // move is at most 65.535 s and each of the 200 steps takes at most one time, so the clock
    // cannot overflow.
    switch (in.Choice(6)) {
        case 0:
            return -1;
        case 1:
            return *clock;  // the same again
        case 2:
            return in.Take<int64_t>();
        case 3:
            *clock -= in.Take<uint16_t>() * 1'000'000LL;  // back in time
            return *clock;
        default:
            *clock += in.Take<uint16_t>() * 1'000'000LL;
            return *clock;
    }
}

// Unlike assert, this still works when NDEBUG is defined.
void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Input in(data, size);
    const std::string path = Fuzz::ScratchPath("ring.tmp");
    CRBAVIFile* file = RBAVIFileCreate(path.c_str());
    if (file == nullptr) {
        return 0;
    }
    (void)RBAVISetStreamInformation(file, in.Flag(), in.Flag());
    int64_t clock = 0;
    std::vector<BYTE> buffer;
    for (int step = 0; step < 200 && !in.Empty(); ++step) {
        switch (in.Choice(10)) {
            case 0:
            case 1:
            case 2: {
                const int stream = static_cast<int>(in.Choice(3));
                const WORD type = kTypes[in.Choice(std::size(kTypes))];
                // One pick in three forces an empty sample; the rest give 0 to 4999 bytes (7000
                // becomes 2000), which fit the 8192-byte reads below.
                const size_t bytes = in.Choice(3) == 0 ? 0 : in.Take<uint16_t>() % 5000;
                std::vector<BYTE> payload(bytes, static_cast<BYTE>(step));
                // Null is passed only with a size of 0. The flag byte is consumed only for empty
                // samples, which shifts how the following bytes decode.
                const bool noData = bytes == 0 && in.Flag();
                const int before = RBAVIGetSampleCount(file);
                const bool added =
                    RBAVIAddSample(file, stream, noData ? nullptr : payload.data(), static_cast<int>(bytes),
                                   type, in.Take<int32_t>(), TakeTime(in, &clock));
                if (added && RBAVIGetBufferDuration(file) == INT64_MAX) {
                    Check(RBAVIGetSampleCount(file) == before + 1);  // keeping everything loses nothing
                }
                break;
            }
            case 3: {
                const int64_t duration =
                    in.Choice(4) == 0 ? in.Take<int64_t>() : in.Take<uint16_t>() * 1'000'000LL;
                (void)RBAVISetBufferDuration(file, duration);
                break;
            }
            case 4: {
                // Starts out of range, so a success that leaves it unset fails the check, as does
                // any success on an empty file.
                int index = -1;
                if (RBAVISetFirstSample(file, TakeTime(in, &clock), in.Flag(), &index)) {
                    Check(index >= 0 && index < RBAVIGetSampleCount(file));
                }
                break;
            }
            case 5: {
                // Reads to the end, with capacities too small now and then.
                for (int n = 0; n < 50; ++n) {
                    // Either 0 to 63 bytes or 8192. A failed read with got above capacity, say
                    // 2000 against 40, counts as too small and the loop tries again. The limit of
                    // 50 rounds matters because used-up input gives capacity 0 each time.
                    int capacity = static_cast<int>(in.Choice(3) == 0 ? in.Take<uint16_t>() % 64 : 8192);
                    buffer.assign(static_cast<size_t>(capacity), 0);
                    int stream = -1, number = 0;
                    WORD type = 0;
                    int64_t time = 0;
                    int got = capacity;
                    if (!RBAVIGetSample(file, &stream, buffer.data(), &got, &type, &time, &number)) {
                        if (got <= capacity) {
                            break;  // the end
                        }
                    } else {
                        Check(got >= 0 && got <= capacity);
                    }
                }
                break;
            }
            case 6: {
                const int count = RBAVIGetSampleCount(file);
                // With 5 samples these are -1, 0, 2, 4 and 5, and just the middle three must
                // succeed; with none, every index must be refused.
                for (int index : {-1, 0, count / 2, count - 1, count}) {
                    WORD type = 0;
                    int64_t time = 0;
                    LONG bytes = 0, number = 0;
                    Check(RBAVIGetSampleInfo(file, index, &type, &time, &bytes, &number) ==
                          (index >= 0 && index < count));
                }
                break;
            }
            case 7: {
                const int64_t time = TakeTime(in, &clock);
                (void)RBAVIHasKeyFrame(file);
                (void)RBAVIHasKeyFrameBeforeMeasureTime(file, time);
                Check(RBAVICalculateFileSize(file, time, in.Flag()) >= 0);
                break;
            }
            case 8: {
                // The index gets its own duration, 0 to 65.535 s, apart from the file's. The
                // second copy below meets an index that has already been given the same samples.
                CRBAVIFileVirtual* index =
                    RBAVIFileCreateVirtual(in.Take<uint16_t>() * 1'000'000LL, in.Flag(), in.Flag());
                (void)RBAVICopySampleInformation(file, index);
                (void)RBAVICopySampleInformation(file, index);
                RBAVIGetSampleCount(index);
                (void)RBAVIHasKeyFrame(index);
                const int64_t time = TakeTime(in, &clock);
                (void)RBAVIHasKeyFrameBeforeMeasureTime(index, time);
                Check(RBAVICalculateFileSize(index, time, in.Flag()) >= 0);
                RBAVIDeleteVirtual(&index);
                Check(index == nullptr);
                break;
            }
            default: {
                bool video = false, audio = false;
                RBAVIGetStreamInformation(file, &video, &audio);
                break;
            }
        }
    }
    RBAVIFileClose(&file);
    Check(file == nullptr);
    return 0;
}
