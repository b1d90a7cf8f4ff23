// Names planted beside the output before a recording: a link to a file
// elsewhere, a dangling link, or a file of someone else at every name the
// recorder would create. Nothing outside the recording is written, nothing
// planted at a temporary name is used or replaced, and the saved file is the
// one a clean folder gives.
#include <fstream>
#include <map>
#include <set>

#include "e2e/EndToEndFixture.h"
#include "module/ZFileWriterApp.h"

namespace {

using namespace EndToEndTest;
namespace fs = std::filesystem;

enum class Plant { Link, DanglingLink, File };

struct PlantCase {
    const char* name;
    int mode;
    Plant plant;
};

void PrintTo(const PlantCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<std::string> kTemporaryNames = {"out.tmp", "outringbuffer.tmp", "out.kfrb.tmp",
                                                  "outSplitBuffer.tmp"};

std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PlantedNames : public EndToEnd, public ::testing::WithParamInterface<PlantCase> {
protected:
    // One recording in folder: 3 s of pictures with sound; in the triggered
    // modes a trigger at 1.5 s keeps 0.5 s on either side; a pause in the
    // middle sends samples to the key-frame file.
    Recorded RecordIn(const std::string& folder, int mode) {
        folder_ = folder;
        HRESULT hr = S_OK;
        CUnknown* object = CreateFileWriterApp(nullptr, &hr);
        void* unknown = nullptr;
        EXPECT_EQ(object->NonDelegatingQueryInterface(IID_IUnknown, &unknown), S_OK);
        recorder_ = ComPtr<IUnknown>(static_cast<IUnknown*>(unknown));
        SyntheticOptions options;
        options.width = 160;
        options.height = 120;
        options.frames = 75;
        options.audioChannels = 1;
        SyntheticSource source(options);
        Schedule schedule;
        schedule.At(600, Action::Pause());
        schedule.At(900, Action::Resume());
        if (mode != 0) {
            schedule.At(1500, Action::TriggerStart(500, 500));
            schedule.At(1500, Action::TriggerEnd(500));
        }
        return Record(source, mode, 5, false, schedule,
                      [](Rig& rig) { rig.Recorder()->SetSizeLimit(1, 0, -1); });
    }
};

TEST_P(PlantedNames, NothingOutsideIsWrittenAndTheRecordingWorks) {
#ifdef _WIN32
    GTEST_SKIP() << "needs symbolic links";
#endif
    const PlantCase& c = GetParam();
    const std::string root = folder_;
    const std::string clean = root + "/clean";
    const std::string shared = root + "/shared";
    const std::string elsewhere = root + "/elsewhere";
    for (const std::string& dir : {clean, shared, elsewhere}) {
        fs::create_directories(dir);
    }
    const Recorded reference = RecordIn(clean, c.mode);
    ASSERT_EQ(reference.saved, S_OK);

    std::vector<std::string> names = kTemporaryNames;
    names.push_back("out.avi");
    std::map<std::string, std::string> planted;  // name -> what a file there holds
    for (const std::string& name : names) {
        const std::string target = elsewhere + "/" + name + ".precious";
        const std::string at = shared + "/" + name;
        const std::string text = "belongs to someone else: " + name;
        if (c.plant == Plant::File) {
            std::ofstream(at, std::ios::binary) << text;
        } else {
            if (c.plant == Plant::Link) {
                std::ofstream(target, std::ios::binary) << text;
            }
            fs::create_symlink(target, at);
        }
        planted[name] = text;
    }

    const Recorded recorded = RecordIn(shared, c.mode);
    EXPECT_EQ(recorded.saved, S_OK);
    for (const auto& n : recorded.notifications) {
        EXPECT_NE(n.kind, 1) << "error: " << n.text;
    }

    // Nothing elsewhere changed, and nothing appeared there.
    for (const std::string& name : names) {
        const std::string target = elsewhere + "/" + name + ".precious";
        if (c.plant == Plant::Link) {
            EXPECT_EQ(Content(target), planted[name]) << name << ": written through the link";
        } else {
            EXPECT_FALSE(fs::exists(target)) << name << ": created through the dangling link";
        }
    }
    // What was planted at a temporary name is still there as it was.
    for (const std::string& name : kTemporaryNames) {
        const std::string at = shared + "/" + name;
        if (c.plant == Plant::File) {
            EXPECT_EQ(Content(at), planted[name]) << name;
        } else {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at))) << name;
            EXPECT_EQ(fs::read_symlink(at).string(), elsewhere + "/" + name + ".precious") << name;
        }
    }
    // The output replaced whatever was at its name, a link itself included.
    const std::string out = shared + "/out.avi";
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(out)));
    EXPECT_EQ(DecodeProblems(out), "");
    EXPECT_EQ(Interop::Run("ffprobe -v error -show_entries packet=stream_index,size -of csv=p=0 " +
                           Quote(BuildHost::HostPath(out)))
                  .out,
              Interop::Run("ffprobe -v error -show_entries packet=stream_index,size -of csv=p=0 " +
                           Quote(BuildHost::HostPath(clean + "/out.avi")))
                  .out);
    EXPECT_EQ(VideoSeconds(out), VideoSeconds(clean + "/out.avi"));
    // The recorder left nothing of its own behind.
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(shared)) {
        left.insert(entry.path().filename().string());
    }
    std::set<std::string> expected(names.begin(), names.end());
    EXPECT_EQ(left, expected);
    folder_ = root;
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedNames,
                         ::testing::Values(PlantCase{"LinksModeZero", 0, Plant::Link},
                                           PlantCase{"LinksModeOne", 1, Plant::Link},
                                           PlantCase{"LinksModeTwo", 2, Plant::Link},
                                           PlantCase{"DanglingLinksModeOne", 1, Plant::DanglingLink},
                                           PlantCase{"FilesModeZero", 0, Plant::File},
                                           PlantCase{"FilesModeOne", 1, Plant::File},
                                           PlantCase{"FilesModeTwo", 2, Plant::File}),
                         [](const ::testing::TestParamInfo<PlantCase>& info) { return info.param.name; });

}  // namespace
