// Saves that must not lose a recording, through the module's interfaces: a
// save that runs out of room (the AVI library's write limit, and a real small
// file system where one can be mounted) and two recordings of one output path.
#ifdef __linux__
#include <sys/mount.h>
#include <sys/statvfs.h>
#endif

#include <fstream>
#include <iterator>

#include "e2e/EndToEndFixture.h"

namespace {

using namespace EndToEndTest;

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct FullCase {
    const char* name;
    int mode;
};

void PrintTo(const FullCase& c, std::ostream* os) {
    *os << c.name;
}

class SaveOutOfRoom : public EndToEnd, public ::testing::WithParamInterface<FullCase> {
protected:
    void TearDown() override { ClipStore::Testing::SetWriteLimit(UINT64_MAX, ERROR_DISK_FULL); }

    // Six seconds of H.264 with sound. Record mode 0 pauses from 1.5 s to
    // 2.5 s and resumes between key frames, so that two file sets are copied
    // into the output; the triggered modes keep 1 s before and after 3 s.
    Recorded RecordCase(Source& source, int saves, const std::function<void()>& beforeSave = {}) {
        const FullCase& c = GetParam();
        Schedule schedule;
        if (c.mode == 0) {
            schedule.At(1500, Action::Pause());
            schedule.At(2500, Action::Resume());
        } else {
            schedule.At(3000, Action::TriggerStart(1000, 1000));
            schedule.At(3000, Action::TriggerEnd(1000));
        }
        return Record(source, c.mode, c.mode == 0 ? 0 : 2, false, schedule, {}, beforeSave, saves);
    }

    IZFileWriterFilter* Filter() {
        IZFileWriterFilter* filter = nullptr;
        recorder_->QueryInterface(IID_IZFileWriterFilter, reinterpret_cast<void**>(&filter));
        filter->Release();  // the recorder keeps it alive
        return filter;
    }
};

TEST_P(SaveOutOfRoom, FailsLoudlyKeepsAllAndTheNextSaveWritesItWhole) {
    auto source = AviFileSource::Open(MakeH264Source(6));
    ASSERT_NE(source, nullptr);
    // The same recording saved with room, for comparison.
    RecordCase(*source, 1);
    const std::string reference = Bytes(Path("out.avi"));
    const std::string referenceFrames = Interop::FrameMd5(HostPath("out.avi"));
    ASSERT_FALSE(reference.empty());
    ASSERT_FALSE(referenceFrames.empty());
    std::filesystem::remove(Path("out.avi"));

    std::vector<std::string> kept;
    const auto failed = RecordCase(*source, 1, [&] {
        // All but the recording's own split buffer, a copy that goes as the save starts.
        for (const std::string& name : TemporaryFiles()) {
            if (name.find("SplitBuffer") == std::string::npos) {
                kept.push_back(name);
            }
        }
        ClipStore::Testing::SetWriteLimit(reference.size() / 2, ERROR_DISK_FULL);
    });
    EXPECT_EQ(failed.saved, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    EXPECT_EQ(failed.fps, 0.0);
    EXPECT_FALSE(std::filesystem::exists(Path("out.avi")));
    EXPECT_EQ(TemporaryFiles(), kept);
    ASSERT_EQ(failed.done.size(), 1u);
    EXPECT_TRUE(failed.done[0].aborted);
    bool named = false;
    for (const auto& n : failed.notifications) {
        named = named || (n.kind == 1 && n.text.find(Path("out.avi")) != std::string::npos &&
                          n.text.find("(error 112)") != std::string::npos);
    }
    EXPECT_TRUE(named) << "no message names the file and the system's reason";

    ClipStore::Testing::SetWriteLimit(UINT64_MAX, ERROR_DISK_FULL);
    double fps = 0.0;
    EXPECT_EQ(Filter()->Save(&fps, 0), S_OK);
    EXPECT_GT(fps, 0.0);
    EXPECT_EQ(Interop::FrameMd5(HostPath("out.avi")), referenceFrames);
    EXPECT_TRUE(Bytes(Path("out.avi")) == reference);
    EXPECT_TRUE(TemporaryFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, SaveOutOfRoom,
                         ::testing::Values(FullCase{"Continuous", 0}, FullCase{"Triggered", 1},
                                           FullCase{"TriggeredWithDirect", 2}),
                         [](const ::testing::TestParamInfo<FullCase>& info) { return info.param.name; });

// A real file system too small for the save's copy: a tmpfs mounted for the
// test, filled up before the save and emptied again after it failed.
// In record mode 0 the post-trigger end starts a second segment, so that this
// save copies too.
TEST_P(SaveOutOfRoom, OnAFullFileSystem) {
#ifndef __linux__
    GTEST_SKIP() << "a small file system is mounted only on Linux";
#else
    const std::string mount = Path("small");
    std::filesystem::create_directories(mount);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=8m") != 0) {
        GTEST_SKIP() << "no small file system could be mounted here (mounting needs root)";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount};
    auto source = AviFileSource::Open(MakeH264Source(6));
    ASSERT_NE(source, nullptr);
    Schedule schedule;
    schedule.At(3000, Action::TriggerStart(1000, 1000));
    schedule.At(3000, Action::TriggerEnd(1000));
    Record(*source, GetParam().mode, GetParam().mode == 0 ? 0 : 2, false, schedule);
    const std::string referenceFrames = Interop::FrameMd5(HostPath("out.avi"));
    const auto referenceSize = std::filesystem::file_size(Path("out.avi"));

    // The same recording into the small file system.
    const std::string filler = mount + "/filler";
    Recorded failed;
    {
        RigOptions options;
        options.host.measureBaseNs = kSecondNs;
        Rig rig(recorder_.Get(), *source, options);
        ASSERT_EQ(rig.Build(), S_OK);
        IZFileWriterFilter* filter = rig.Recorder();
        filter->SetRecordMode(GetParam().mode, 0, 0);
        filter->SetRingBufferDuration(GetParam().mode == 0 ? 0 : 2 * kSecondNs);
        ASSERT_EQ(rig.StartRecording(mount + "/out.avi"), S_OK);
        Schedule played;
        played.At(0, Action::GraphRun());
        for (const auto& entry : schedule.Entries()) {
            played.At(entry.streamMs, entry.action);
        }
        rig.Play(played);
        rig.Stop();
        // Room for a third of the output: the save cannot complete. The split
        // buffer's data is on disk, and the save lets it go before writing:
        // while it holds more than the output, no filling makes the save fail.
        struct statvfs fs {};
        ASSERT_EQ(statvfs(mount.c_str(), &fs), 0);
        const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        ASSERT_GT(free, referenceSize);
        std::error_code ec;
        const uint64_t split = std::filesystem::file_size(mount + "/outSplitBuffer.tmp", ec);
        if (!ec && split >= referenceSize) {
            GTEST_SKIP() << "the split buffer (" << split << " bytes) frees more than the output needs ("
                         << referenceSize << ")";
        }
        std::ofstream(filler, std::ios::binary) << std::string(free - referenceSize / 3, 'x');
        failed.saved = filter->Save(&failed.fps, 0);
        failed.done = rig.TheHost().SavesDone();
    }
    EXPECT_EQ(failed.saved, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    EXPECT_FALSE(std::filesystem::exists(mount + "/out.avi"));
    ASSERT_EQ(failed.done.size(), 1u);
    EXPECT_TRUE(failed.done[0].aborted);

    std::filesystem::remove(filler);
    EXPECT_EQ(Filter()->Save(nullptr, 0), S_OK);
    EXPECT_EQ(Interop::FrameMd5(BuildHost::HostPath(mount + "/out.avi")), referenceFrames);
#endif
}

// Two recordings named alike: the second one's temporary files do not touch
// the first one's; the saves run in order and the later replaces the earlier.
TEST_F(EndToEnd, SameOutputPathTwiceKeepsBothRecordings) {
    auto source = AviFileSource::Open(MakeH264Source(4));
    ASSERT_NE(source, nullptr);
    Schedule schedule;
    schedule.At(2000, Action::Start(Path("out.avi")));
    const auto recorded = Record(*source, 0, 0, false, schedule);
    for (const auto& action : recorded.played.actions) {
        EXPECT_EQ(action.result, S_OK) << action.label;
    }
    EXPECT_EQ(recorded.saved, S_OK);
    const auto first = VideoSeconds(Path("out.avi"));
    ASSERT_EQ(first.size(), 50u);
    EXPECT_NEAR(first.front(), 0.0, 1e-6);
    EXPECT_EQ(DecodeProblems(Path("out.avi")), "");

    IZFileWriterFilter* filter = nullptr;
    ASSERT_EQ(recorder_->QueryInterface(IID_IZFileWriterFilter, reinterpret_cast<void**>(&filter)), S_OK);
    EXPECT_EQ(filter->Save(nullptr, 0), S_OK);
    filter->Release();
    const auto second = VideoSeconds(Path("out.avi"));
    ASSERT_EQ(second.size(), 50u);
    EXPECT_NEAR(second.front(), 2.0, 1e-6);
    EXPECT_EQ(DecodeProblems(Path("out.avi")), "");
    EXPECT_TRUE(TemporaryFiles().empty());
}

}  // namespace
