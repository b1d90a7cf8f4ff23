// What a ring-buffer file retains decodes from its oldest sample: H.264 access
// units made by FFmpeg go through a ring-buffer file with a short period, and
// FFmpeg decodes what comes back without a complaint.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "buildhost/BuildHost.h"
#include "ring_test_util.h"

using namespace ClipStore;
using namespace RingTest;

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool HaveFfmpeg() {
    return BuildHost::Run("ffmpeg -version >/dev/null 2>&1") == 0;
}

struct AccessUnit {
    std::string bytes;
    bool idr = false;
};

// Splits an Annex B stream at its access unit delimiters (NAL type 9).
std::vector<AccessUnit> SplitAccessUnits(const std::string& s) {
    std::vector<size_t> starts;
    std::vector<std::pair<size_t, int>> nals;  // position of the NAL header, its type
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            const int type = static_cast<unsigned char>(s[i + 3]) & 0x1f;
            const size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            if (type == 9) {
                starts.push_back(start);
            }
            nals.emplace_back(i + 3, type);
        }
    }
    std::vector<AccessUnit> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        AccessUnit au;
        au.bytes = s.substr(starts[k], end - starts[k]);
        for (const auto& [pos, type] : nals) {
            if (pos > starts[k] && pos < end && type == 5) {
                au.idr = true;
            }
        }
        units.push_back(std::move(au));
    }
    return units;
}

// Decodes an elementary stream; returns the frames FFmpeg produced and fills
// errors with what it reported.
int Decode(const std::string& folder, const std::string& name, const std::string& stream,
           std::string* errors) {
    const std::string in = folder + "/" + name + ".h264";
    const std::string md5 = folder + "/" + name + ".md5";
    const std::string err = folder + "/" + name + ".err";
    {
        std::ofstream out(in, std::ios::binary);
        out << stream;
    }
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f h264 -i '" + in + "' -f framemd5 '" + md5 + "' 2>'" + err + "'";
    EXPECT_EQ(BuildHost::Run(cmd), 0) << cmd;
    *errors = ReadText(err);
    std::istringstream lines(ReadText(md5));
    int frames = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') {
            ++frames;
        }
    }
    return frames;
}

std::string ReadFrom(CRBAVIFile* file, int64_t time, bool fromKeyFrame, int* count) {
    std::string stream;
    *count = 0;
    if (!RBAVISetFirstSample(file, time, fromKeyFrame, nullptr)) {
        return stream;
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        int size = static_cast<int>(buffer.size());
        if (!RBAVIGetSample(file, nullptr, buffer.data(), &size, nullptr, nullptr, nullptr)) {
            break;
        }
        stream.append(buffer.data(), static_cast<size_t>(size));
        ++*count;
    }
    return stream;
}

}  // namespace

TEST(RingDecode, RetainedContentDecodesFromItsOldestSample) {
    if (!HaveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is not installed (apt-get install -y ffmpeg)";
    }
    const std::string folder = ScratchFolder("decode");
    const std::string source = folder + "/source.h264";
    const std::string encode =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 8 -c:v libx264 -bf 0 "
        "-x264-params keyint=10:min-keyint=10:scenecut=0:aud=1:repeat-headers=1 -f h264 '" +
        source + "'";
    ASSERT_EQ(BuildHost::Run(encode), 0) << encode;
    const std::vector<AccessUnit> units = SplitAccessUnits(ReadText(source));
    ASSERT_EQ(units.size(), 200u);
    ASSERT_TRUE(units[0].idr);

    const std::string path = folder + "/ring.tmp";
    CRBAVIFile* file = RBAVIFileCreate(path.c_str());
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(RBAVISetBufferDuration(file, 1 * kSec));
    for (size_t n = 0; n < units.size(); ++n) {
        const AccessUnit& au = units[n];
        ASSERT_TRUE(RBAVIAddSample(file, 0, au.bytes.data(), static_cast<int>(au.bytes.size()),
                                   au.idr ? kDb : kDc, static_cast<int>(n + 1),
                                   static_cast<int64_t>(n) * 40 * kMs));
    }
    const int retained = RBAVIGetSampleCount(file);
    EXPECT_LT(retained, 40);  // about a second and a GOP, not eight seconds

    // Everything retained, and a save from half a second back from its key frame.
    struct Read {
        const char* name;
        int64_t time;
        bool fromKeyFrame;
    };
    for (const Read& r : {Read{"oldest", -1, false}, Read{"half_second", 7'460 * kMs, true}}) {
        int count = 0;
        const std::string stream = ReadFrom(file, r.time, r.fromKeyFrame, &count);
        std::string errors;
        EXPECT_EQ(Decode(folder, r.name, stream, &errors), count) << r.name;
        EXPECT_EQ(errors, "") << r.name;
    }

    // The check itself is sensitive: without the oldest key frame FFmpeg fails.
    int count = 0;
    std::string stream = ReadFrom(file, -1, false, &count);
    stream.erase(0, units[units.size() - static_cast<size_t>(retained)].bytes.size());
    std::string errors;
    EXPECT_LT(Decode(folder, "cut", stream, &errors), count - 1);
    EXPECT_NE(errors, "");
    RBAVIFileClose(&file);
}
