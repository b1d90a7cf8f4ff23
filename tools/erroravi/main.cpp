// zfw_erroravi OUT.avi: writes the placeholder AVI that a save leaves at the
// output path when nothing was recorded. One second of black 32x32 video at
// 25 fps, written with our own AVI library, so every reader plays it.
#include <cstdio>
#include <string>
#include <vector>

#include "clipstore/ClipStore.h"
#include "model/Version.h"

namespace {

constexpr int kWidth = 32;
constexpr int kHeight = 32;
constexpr int kFrames = 25;
constexpr DWORD kFrameTime = 400000;  // 100 ns units: 25 fps

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zfw_erroravi OUT.avi\n");
        return 2;
    }
    const std::string path = argv[1];
    ClipStore::CAVIFile* file = ClipStore::AVIFileCreate(path.c_str(), "");
    if (file == nullptr) {
        std::fprintf(stderr, "zfw_erroravi: %s could not be created\n", path.c_str());
        return 1;
    }
    AVISTREAMINFOA info = {};
    info.fccType = streamtypeVIDEO;
    info.fccHandler = 0;  // BI_RGB
    info.dwScale = kFrameTime;
    info.dwRate = 10'000'000;
    info.rcFrame.right = kWidth;
    info.rcFrame.bottom = kHeight;
    std::snprintf(info.szName, sizeof info.szName, "Kalvex Video@Version:%s", ZFW_VERSION_TEXT);

    BITMAPINFOHEADER format = {};
    format.biSize = sizeof format;
    format.biWidth = kWidth;
    format.biHeight = kHeight;
    format.biPlanes = 1;
    format.biBitCount = 24;
    format.biCompression = 0;  // BI_RGB
    format.biSizeImage = kWidth * kHeight * 3;

    bool ok = ClipStore::AVIFileCreateStream(file, 0, info) &&
              ClipStore::AVIStreamSetFormat(file, 0, &format, sizeof format, nullptr, 0);
    const std::vector<unsigned char> black(format.biSizeImage, 0);
    for (int i = 0; ok && i < kFrames; ++i) {
        DWORD error = 0;
        ok = ClipStore::AVIAddSample(file, 0, black.data(), static_cast<int>(black.size()),
                                     ClipStore::kChunkKeyFrame, -1, &error);
    }
    std::string message;
    if (!ClipStore::AVIFileClose(&file, true, message)) {
        ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "zfw_erroravi: %s could not be written %s\n", path.c_str(), message.c_str());
        std::remove(path.c_str());
        return 1;
    }
    return 0;
}
