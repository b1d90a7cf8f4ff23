// The file operations of the filter's services: stream headers and frame
// rates of a new AVI, failures as text, the ring buffer's period.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clipstore/ClipStore.h"
#include "filter/FilterFixture.h"
#include "model/Version.h"

namespace {

using namespace ClipStore;

// Creates the file_services folder but no folder named inside name, so a name like
// no/such/folder/x.avi gives a path in which no file can be created. Files from earlier tests stay
// there, and tests that reuse a name write over them.
std::string Scratch(const std::string& name) {
    const char* root = std::getenv("ZFW_TEST_TMP");
    std::filesystem::path folder = std::filesystem::path(root != nullptr ? root : "/tmp") / "file_services";
    std::filesystem::create_directories(folder);
    return (folder / name).string();
}

class FileServices : public FilterFixture {
protected:
    // Describes stream 0 as H264 video. The frame time counts units of 100 ns: 400000 is 40 ms, or
    // 25 frames a second. Only MediaInfo changes here, so this has to come before CreateAviFile.
    void SetVideo(int64_t avgTimePerFrame, int width = 320, int height = 240) {
        MediaInfo* info = filter_->GetMediaInfo();
        VIDEOINFOHEADER video = {};
        video.AvgTimePerFrame = avgTimePerFrame;
        video.bmiHeader.biSize = 44;  // forced to 40 in the file
        video.bmiHeader.biWidth = width;
        video.bmiHeader.biHeight = height;
        video.bmiHeader.biPlanes = 1;
        video.bmiHeader.biBitCount = 24;
        video.bmiHeader.biCompression = mmioFOURCC('H', '2', '6', '4');
        std::memcpy(info->videoFormat, &video, sizeof video);
        info->videoStream = 0;
    }
    // 16-bit stereo PCM: a block is 2 channels of 2 bytes, 4 bytes, and 48000 blocks a second make
    // 192000 bytes. The format is stored twice, as the waveFormat struct and as raw bytes in
    // audioFormat, and the two must agree.
    void SetAudio(int stream) {
        MediaInfo* info = filter_->GetMediaInfo();
        info->waveFormat = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        std::memcpy(info->audioFormat, &info->waveFormat, sizeof info->waveFormat);
        info->audioStream = stream;
    }
    // Creates, closes and reopens; the reopened handle is the caller's.
    CAVIFile* CreateAndReopen(const std::string& path, double* rate) {
        // Must be null on entry: CreateAviFile answers E_FAIL when the handle already holds
        // something.
        CAVIFile* file = nullptr;
        FileTraceInfo trace;
        bool error = false;
        std::string text;
        EXPECT_EQ(filter_->CreateAviFile(path, &file, &trace, rate, &error, &text), S_OK);
        EXPECT_FALSE(error) << text;
        // Closed before the file is opened again, so the headers the tests look at are read back
        // from the file and not from the handle that wrote them.
        filter_->CloseAviFile(&file, true, &error, &text);
        EXPECT_FALSE(error) << text;
        return filter_->OpenAviFile(path, false);
    }
};

TEST_F(FileServices, VideoAndAudioStreamsCarryTheWriterVersion) {
    SetVideo(400000);
    SetAudio(1);
    // No real rate is negative, so a call that left the rate unset would show in the comparison
    // below.
    double rate = -1;
    CAVIFile* file = CreateAndReopen(Scratch("av.avi"), &rate);
    ASSERT_NE(file, nullptr);
    EXPECT_DOUBLE_EQ(rate, 25.0);

    AVIStreamHeader video = {}, audio = {};
    ASSERT_TRUE(AVIGetStrlStreamHeader(file, 0, &video));
    EXPECT_EQ(video.fccType, streamtypeVIDEO);
    EXPECT_EQ(video.fccHandler, mmioFOURCC('H', '2', '6', '4'));
    // The video unit is the frame time over ten million units of 100 ns a second: 10000000 /
    // 400000 = 25 frames.
    EXPECT_EQ(video.dwScale, 400000u);
    EXPECT_EQ(video.dwRate, 10000000u);
    EXPECT_EQ(video.rcFrame.right, 320);
    EXPECT_EQ(video.rcFrame.bottom, 240);
    ASSERT_TRUE(AVIGetStrlStreamHeader(file, 1, &audio));
    EXPECT_EQ(audio.fccType, streamtypeAUDIO);
    // The PCM unit is one block of 4 bytes: 192000 / 4 gives 48000 units a second.
    EXPECT_EQ(audio.dwScale, 4u);
    EXPECT_EQ(audio.dwRate, 192000u);
    EXPECT_EQ(audio.dwSampleSize, 4u);

    int size = 0;
    const BYTE* format = AVIGetStrlFormat(file, 0, &size);
    ASSERT_NE(format, nullptr);
    // 40 is the size of a BITMAPINFOHEADER. SetVideo put 44 into biSize, so both the length of the
    // stored format and the field inside it must have been corrected.
    EXPECT_EQ(size, 40);
    BITMAPINFOHEADER header;
    std::memcpy(&header, format, sizeof header);
    EXPECT_EQ(header.biSize, 40u);

    for (int stream : {0, 1}) {
        int v[4] = {};
        EXPECT_TRUE(AVIGetVersionNumber(file, stream, &v[0], &v[1], &v[2], &v[3]));
        EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{ZFW_VERSION_MAJOR, ZFW_VERSION_MINOR,
                                                                ZFW_VERSION_PATCH, ZFW_VERSION_BUILD}));
    }
    std::string message;
    (void)AVIFileClose(&file, true, message);
}

// Without a usable frame time the rate is that of the audio units, 192000 / 4 = 48000. The last
// row pins the rate to the frame time itself: 1e7 / 333667 is 29.97000003, while 30000/1001 would
// be 29.97002997, which EXPECT_DOUBLE_EQ tells apart.
TEST_F(FileServices, FrameRateFallsBackToTheAudioRate) {
    struct Case {
        const char* name;
        bool video;
        int64_t avgTimePerFrame;
        double rate;
    };
    const Case cases[] = {
        {"no frame time, with audio", true, 0, 48000.0},
        {"audio only", false, 0, 48000.0},
        {"30000/1001", true, 333667, 1e7 / 333667},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one filter, so the video stream set by the row before must be taken out
        // again; otherwise the audio-only row would still have a picture.
        filter_->GetMediaInfo()->videoStream = -1;
        if (c.video) {
            SetVideo(c.avgTimePerFrame);
        }
        // Audio takes the number after the video stream, or 0 when it is alone.
        SetAudio(c.video ? 1 : 0);
        double rate = -1;
        CAVIFile* file = CreateAndReopen(Scratch("rate.avi"), &rate);
        ASSERT_NE(file, nullptr);
        EXPECT_DOUBLE_EQ(rate, c.rate);
        AVIStreamHeader header = {};
        EXPECT_EQ(AVIGetStrlStreamHeader(file, 0, &header), true);
        // A frame time of zero costs the video stream its rate but not its place: in the first row
        // stream 0 is still video.
        EXPECT_EQ(header.fccType, c.video ? streamtypeVIDEO : streamtypeAUDIO);
        std::string message;
        (void)AVIFileClose(&file, true, message);
    }
}

// The audio header follows the format; the format written carries the
// extra bytes MediaInfo holds, short ones, a WAVEFORMATEXTENSIBLE's and an MS
// ADPCM coefficient table alike.
TEST_F(FileServices, AudioHeaderAndExtraBytesFollowTheFormat) {
    struct Case {
        const char* name;
        WAVEFORMATEX wave;
        // The expected stream header. Rate over scale is also the rate CreateAviFile must report,
        // as no row has video.
        DWORD scale, rate, sampleSize;
    };
    // MP3 counts frames of 1152 samples: 44100/1152 reduces by 36 to 1225/32. ADPCM counts blocks
    // of samples: 44100/2041 has no common factor, while 44100/2036 reduces by 4 to 11025/509. The
    // extensible row carries PCM and counts blocks of 4 bytes.
    const Case cases[] = {
        {"MP3", {0x55, 2, 44100, 16000, 1152, 0, 12}, 32, 1225, 0},
        {"IMA ADPCM", {0x11, 1, 44100, 22125, 1024, 4, 2}, 2041, 44100, 1024},
        {"WAVEFORMATEXTENSIBLE", {0xFFFE, 2, 48000, 192000, 4, 16, 22}, 4, 192000, 4},
        {"MS ADPCM, coefficient table", {0x02, 1, 44100, 22201, 1024, 4, 32}, 509, 11025, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaInfo* info = filter_->GetMediaInfo();
        info->videoStream = -1;
        info->audioStream = 0;
        info->waveFormat = c.wave;
        std::memcpy(info->audioFormat, &c.wave, sizeof c.wave);
        std::vector<BYTE> extra(c.wave.cbSize);
        // Each byte differs from its neighbours, so extra bytes that were shifted, cut short or
        // zeroed fail the comparison at the end.
        for (size_t i = 0; i < extra.size(); ++i) {
            extra[i] = static_cast<BYTE>(0xA0 + i);
        }
        // MediaInfo holds extra bytes in three places. Those too long for the room behind the
        // WAVEFORMATEX in audioFormat go into audioLongExtra, the 22 of the extensible format
        // directly behind the WAVEFORMATEX, and the rest into audioExtra.
        if (c.wave.cbSize > MediaInfo::kAudioFormatSize - sizeof(WAVEFORMATEX)) {
            extra[0] = 0xF4;  // wSamplesPerBlock 2036
            extra[1] = 0x07;
            info->audioLongExtra = extra;
        } else if (c.wave.wFormatTag == 0xFFFE) {
            // SubFormat begins at offset 6, after two bytes of valid bits and four of channel
            // mask, and its first two bytes carry the format tag. The other bytes keep the
            // pattern.
            extra[6] = WAVE_FORMAT_PCM;  // SubFormat: PCM
            extra[7] = 0;
            std::memcpy(info->audioFormat + sizeof(WAVEFORMATEX), extra.data(), extra.size());
        } else {
            if (c.wave.wFormatTag == 0x11) {
                extra = {0xF9, 0x07};  // wSamplesPerBlock 2041
            }
            std::memcpy(info->audioExtra, extra.data(), extra.size());
        }
        double rate = -1;
        CAVIFile* file = CreateAndReopen(Scratch("audio.avi"), &rate);
        ASSERT_NE(file, nullptr);
        AVIStreamHeader header = {};
        ASSERT_TRUE(AVIGetStrlStreamHeader(file, 0, &header));
        EXPECT_EQ(header.dwScale, c.scale);
        EXPECT_EQ(header.dwRate, c.rate);
        EXPECT_EQ(header.dwSampleSize, c.sampleSize);
        EXPECT_DOUBLE_EQ(rate, static_cast<double>(c.rate) / c.scale);
        int size = 0;
        const BYTE* format = AVIGetStrlFormat(file, 0, &size);
        ASSERT_NE(format, nullptr);
        // The reported size is that of the bare WAVEFORMATEX, 18, even where extra bytes follow it
        // in the buffer; how many follow has to be taken from cbSize.
        ASSERT_EQ(size, 18);
        EXPECT_EQ(std::memcmp(format, &c.wave, sizeof c.wave), 0);
        EXPECT_EQ(std::vector<BYTE>(format + 18, format + 18 + c.wave.cbSize), extra);
        std::string message;
        (void)AVIFileClose(&file, true, message);
    }
}

TEST_F(FileServices, CreateRefusesAnOpenHandleAndReportsFailures) {
    SetVideo(400000);
    FileTraceInfo trace;
    trace.recordTrace = true;
    double rate = -1;
    bool error = false;
    std::string text;
    // Any address that is not null will do, since the call has to refuse before it looks at the
    // handle.
    CAVIFile* open = reinterpret_cast<CAVIFile*>(&trace);  // never dereferenced
    CAVIFile* file = open;
    EXPECT_EQ(filter_->CreateAviFile(Scratch("x.avi"), &file, &trace, &rate, &error, &text), E_FAIL);
    EXPECT_EQ(file, open);
    // A refused call still clears the rate, but sets no error flag: here only E_FAIL tells the
    // caller.
    EXPECT_EQ(rate, 0.0);
    EXPECT_FALSE(error);

    file = nullptr;
    const std::string missing = Scratch("no/such/folder/x.avi");
    // The error and text pointers may be null, and so may the trace in the last call; the result
    // is E_FAIL all the same.
    EXPECT_EQ(filter_->CreateAviFile(missing, &file, &trace, &rate, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(filter_->CreateAviFile(missing, &file, &trace, &rate, &error, &text), E_FAIL);
    EXPECT_TRUE(error);
    EXPECT_EQ(text, "File Writer: AVI file could not be created.\n");
    EXPECT_EQ(filter_->CreateAviFile(missing, &file, nullptr, &rate, &error, &text), E_FAIL);
}

TEST_F(FileServices, WriteFailuresCarryTheSystemMessage) {
    SetVideo(400000);
    Testing::SetWriteLimit(4096, ERROR_DISK_FULL);
    CAVIFile* file = nullptr;
    FileTraceInfo trace;
    double rate = 0;
    bool error = false;
    std::string text;
    ASSERT_EQ(filter_->CreateAviFile(Scratch("full.avi"), &file, &trace, &rate, &error, &text), S_OK);
    // Lifted before any sample is added, so the disk-full error expected below stems from the
    // limit in force when the file was created.
    Testing::SetWriteLimit(UINT64_MAX, 0);
    std::string frame(100000, 'x');
    bool added = true;
    // 400 frames of 100000 bytes are 40 MB against a limit of 4096 bytes, ample for a buffered
    // error to surface. The loop ends at the first refusal, which leaves error and text as that
    // call set them.
    for (int i = 0; i < 400 && added; ++i) {  // writes are buffered: the error may come later
        added = filter_->AddAviSample(file, 0, frame.data(), static_cast<int>(frame.size()), 0x6462, i,
                                      &error, &text);
    }
    EXPECT_FALSE(added);
    EXPECT_TRUE(error);
    // The system's own text for the code ("There is not enough space on the disk." on Windows).
    char message[256] = {};
    // Asked of the system at run time, as the wording depends on its language.
    ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             ERROR_DISK_FULL, 0, message, sizeof message, nullptr),
              0u);
    const std::string expected = "File Writer: System error while adding sample to the AVI: " +
                                 std::string(message, std::strcspn(message, "\r\n"));
    // Searching backwards from position 0 can match only at the start, so this compares a prefix;
    // what follows the system's text is left open except for the closing newline.
    EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Closing after a failed write must still release the handle and set it to null.
    filter_->CloseAviFile(&file, true, &error, &text);
    EXPECT_EQ(file, nullptr);
}

// Assigns the message to the string behind context, so the test can read it after the callback has
// returned. The cast is unchecked: context must point to a string of OLECHAR.
HRESULT KeepText(int32_t kind, HRESULT code, BSTR text, void* context) {
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(code, 0);
    *static_cast<std::basic_string<OLECHAR>*>(context) = text;
    return S_OK;
}

TEST_F(FileServices, OpeningAMissingFileNotifiesTheHost) {
    EXPECT_EQ(filter_->OpenAviFile(Scratch("missing.avi"), false), nullptr) << "no callback: nothing sent";
    std::basic_string<WCHAR> received;
    ASSERT_EQ(host_->SetNotifyCallback(KeepText, &received), S_OK);
    EXPECT_EQ(filter_->OpenAviFile(Scratch("missing.avi"), false), nullptr);
    // Unlike the texts CreateAviFile and CreateRingBufferFile hand back, the notice has no newline
    // at its end.
    EXPECT_EQ(received, OLESTR("File Writer: AVI file could not be opened."));
    // An empty text must not reach the callback, which would overwrite what was received.
    filter_->DeliverErrorText(false, "");
    EXPECT_EQ(received, OLESTR("File Writer: AVI file could not be opened."))
        << "the error text is not touched";
}

TEST_F(FileServices, RingBufferPeriodHasOneSecondOfMargin) {
    struct Case {
        const char* name;
        int mode;
        int64_t duration;
        bool keepAll;
        int64_t expected;
    };
    // The largest value means no limit. A limited period is the duration plus 1'000'000'000 ns, so
    // 5 s becomes 6 s; for kAll - 1 that sum would overflow, and the result has to stop at kAll.
    constexpr int64_t kAll = std::numeric_limits<int64_t>::max();
    const Case cases[] = {
        {"mode 1, 5 s", 1, 5'000'000'000, false, 6'000'000'000},
        {"mode 1, unlimited", 1, -1, false, kAll},
        {"mode 1, within a second of the largest", 1, kAll - 1, false, kAll},
        {"mode 2, 0 s", 2, 0, false, 1'000'000'000},
        {"mode 0 sets none", 0, 5'000'000'000, false, kAll},
        {"keep all sets none", 1, 5'000'000'000, true, kAll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(host_->SetRingBufferDuration(c.duration), S_OK);
        ASSERT_EQ(host_->SetRecordMode(c.mode, 0, 0), S_OK);
        CRBAVIFile* file = nullptr;
        bool error = false;
        std::string text;
        filter_->CreateRingBufferFile(Scratch("ring.tmp"), &file, c.keepAll, &error, &text);
        ASSERT_NE(file, nullptr) << text;
        EXPECT_EQ(RBAVIGetBufferDuration(file), c.expected);
        filter_->CloseRingBufferFile(&file);
        EXPECT_EQ(file, nullptr);
        EXPECT_FALSE(std::filesystem::exists(Scratch("ring.tmp"))) << "closing removes the file";
    }
    CRBAVIFile* file = nullptr;
    bool error = false;
    std::string text;
    filter_->CreateRingBufferFile(Scratch("no/such/folder/ring.tmp"), &file, false, &error, &text);
    // A failed creation shows in the handle, which stays null, and in the text.
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(text, "File Writer: AVI ring buffer file could not be created.\n");
}

}  // namespace
