// A host recording in real time killed with SIGKILL at a random moment, in
// each record mode: `zfw recover` rebuilds the recording from what its
// temporary files held, all but at most the last second of it, decodable,
// with its measurement times.
#if defined(ZFW_TOOL) && !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "clipstore/avi_test_util.h"
#include "e2e/EndToEndFixture.h"
#include "e2e/FrameCheck.h"

namespace {

using namespace EndToEndTest;
namespace fs = std::filesystem;

// The stream time of zfw's last progress line in log, s; -1 before the first.
double LastProgress(const std::string& log) {
    std::ifstream in(log);
    double last = -1;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(" stream_s=");
        if (line.rfind("progress stage=record", 0) == 0 && at != std::string::npos) {
            last = std::strtod(line.c_str() + at + 10, nullptr);
        }
    }
    return last;
}

// Starts zfw with args (its path first), its standard error into log.
pid_t StartZfw(std::vector<std::string> args, const std::string& log) {
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int devnull = open("/dev/null", O_WRONLY);
        const int lines = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(devnull, 1);
        dup2(lines, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// Runs `zfw record` in real time, its progress lines (every 200 ms) into
// log, and sends it `signal` `extraMs` after its stream time passed
// `fromSecond`, its wait status into *status. Returns the stream time its
// progress had reached then, s: the signal came at most one progress interval
// after it. Negative when zfw ended first or never got there.
double RecordAndSignal(std::vector<std::string> args, double fromSecond, int extraMs, const std::string& log,
                       int signal, int* status) {
    args.push_back("--progress");
    const pid_t child = StartZfw(std::move(args), log);
    if (child < 0) {
        return -1;
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (LastProgress(log) < fromSecond) {
        if (waitpid(child, status, WNOHANG) == child) {
            return -1;  // it ended before
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            kill(child, SIGKILL);
            waitpid(child, status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(extraMs));
    const double reached = LastProgress(log);
    kill(child, signal);
    waitpid(child, status, 0);
    return reached;
}

// As RecordAndSignal with SIGKILL; negative unless the kill ended zfw.
double RecordAndKill(std::vector<std::string> args, double fromSecond, int extraMs, const std::string& log) {
    int status = 0;
    const double reached = RecordAndSignal(std::move(args), fromSecond, extraMs, log, SIGKILL, &status);
    return WIFSIGNALED(status) && reached >= 0 ? LastProgress(log) : -1;
}

int RandomMs(int from, int to) {
    std::mt19937 random(std::random_device{}());
    return std::uniform_int_distribution<int>(from, to)(random);
}

struct KillCase {
    const char* name;
    std::vector<std::string> args;  // the record mode and its triggers
    double firstSecond;             // stream time of the first frame kept
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.name;
}

class KilledHosts : public EndToEnd {
protected:
    std::string Recover(const std::string& prefix = std::string()) {
        const auto r = Interop::Run(prefix + std::string(Quote(BuildHost::HostPath(ZFW_TOOL))) + " recover " +
                                    Quote(BuildHost::HostPath(folder_)) + " --json 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }

    // Every frame of path from the first kept on, 40 ms apart, the last at
    // least at lastAtLeast s.
    static void ExpectFramesWithoutGap(const std::string& path, double firstSecond, double lastAtLeast) {
        const std::vector<double> seconds = VideoSeconds(path);
        ASSERT_FALSE(seconds.empty());
        EXPECT_NEAR(seconds.front(), firstSecond, 0.041);
        for (size_t i = 1; i < seconds.size(); ++i) {
            ASSERT_NEAR(seconds[i] - seconds[i - 1], 0.04, 0.001) << i;
        }
        EXPECT_GE(seconds.back(), lastAtLeast);
    }
};

class KilledHost : public KilledHosts, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledHost, RecoverGetsBackAllButTheLastSecond) {
    const KillCase& c = GetParam();
    const std::string out = Path("take.avi");
    std::vector<std::string> args = {ZFW_TOOL,    "record", "--synthetic", "160x120@25+audio",
                                     "--seconds", "30",     "--out",       out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const double killedAt = RecordAndKill(args, 2.0, RandomMs(0, 2000), Path("record.log"));
    ASSERT_GT(killedAt, 0) << "zfw ended before it was killed";
    ASSERT_FALSE(fs::exists(out));

    const std::string recovered = Recover();
    EXPECT_NE(recovered.find("\"written\": " + std::string("\"") + out + "\""), std::string::npos)
        << recovered;
    ASSERT_TRUE(fs::exists(out)) << recovered;
    EXPECT_EQ(DecodeProblems(out), "");
    EXPECT_EQ(Interop::Warnings(BuildHost::HostPath(out)), "");

    // Every frame from the first kept on, with its time, up to at most a
    // second before the kill.
    {
        SCOPED_TRACE("killed at " + std::to_string(killedAt) + " s");
        ExpectFramesWithoutGap(out, c.firstSecond, killedAt - 1.0);
    }
    for (const std::string& left : TemporaryFiles()) {
        ADD_FAILURE() << left << ": what recover rebuilt is removed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KilledHost,
    ::testing::Values(
        KillCase{"RecordModeZero", {"--mode", "0"}, 0.0},
        KillCase{"RecordModeOneAfterTrigger", {"--mode", "1", "--ring", "5", "--trigger", "1.5:1:60"}, 0.5},
        KillCase{"RecordModeTwoAfterTrigger", {"--mode", "2", "--ring", "5", "--trigger", "1.5:1:60"}, 0.5}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; });

// zfw stopped with SIGTERM, as a service manager stops it, ends the
// recording and saves it as Ctrl-C does: nothing is left for recover.
TEST_P(KilledHost, StoppedWithSigtermSavesTheRecording) {
    const KillCase& c = GetParam();
    const std::string out = Path("take.avi");
    std::vector<std::string> args = {ZFW_TOOL,    "record", "--synthetic", "160x120@25+audio",
                                     "--seconds", "30",     "--out",       out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int status = 0;
    const double stoppedAt =
        RecordAndSignal(args, 2.0, RandomMs(0, 1000), Path("record.log"), SIGTERM, &status);
    ASSERT_GT(stoppedAt, 0) << "zfw ended before it was stopped";
    ASSERT_TRUE(WIFEXITED(status)) << "zfw did not end by itself";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const std::string& left : TemporaryFiles()) {
        ADD_FAILURE() << left << ": left behind by a save";
    }
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(DecodeProblems(out), "");
    SCOPED_TRACE("stopped at " + std::to_string(stoppedAt) + " s");
    ExpectFramesWithoutGap(out, c.firstSecond, stoppedAt - 0.04);
}

// zfw killed while its save copies a recording into the final file: the
// output's name holds no partial file (an earlier file there stays as it
// was), and recover rebuilds the recording under the output's name, or
// beside an earlier file, and leaves no partial copy behind.
struct SaveKillCase {
    const char* name;
    bool earlierFile;         // a file at the output's name before, replaced by a whole save only
    const char* rebuiltName;  // where recover writes the recording
};

void PrintTo(const SaveKillCase& c, std::ostream* os) {
    *os << c.name;
}

class KilledDuringSave : public KilledHosts, public ::testing::WithParamInterface<SaveKillCase> {};

TEST_P(KilledDuringSave, LeavesNoPartialFileUnderTheOutputName) {
    const SaveKillCase& c = GetParam();
    const std::string out = Path("take.avi");
    const std::string earlier = "an earlier recording";
    if (c.earlierFile) {
        std::ofstream(out, std::ios::binary) << earlier;
    }
    // 30 s of 225 KiB frames kept whole by a trigger at the end: a save
    // that copies about 170 MB.
    const std::vector<std::string> args = {
        ZFW_TOOL, "record", "--synthetic", "320x240@25+audio", "--seconds", "30",    "--fast", "--mode",
        "2",      "--ring", "all",         "--trigger",        "29:29:1",   "--out", out,      "-y"};
    const std::string log = Path("record.log");
    const pid_t child = StartZfw(args, log);
    ASSERT_GE(child, 0);
    // Stopped as soon as the save's file appears (anything but the recording's
    // temporary files, the log and an earlier file), looked at, then killed.
    const auto saveStarted = [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder_, ec)) {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() != ".tmp" && name != "record.log" &&
                !(c.earlierFile && name == "take.avi")) {
                return true;
            }
        }
        return false;
    };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    bool ended = false;
    while (!saveStarted() && std::chrono::steady_clock::now() < giveUp) {
        if (waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        kill(child, SIGSTOP);
    }
    const bool saving = saveStarted() && !TemporaryFiles().empty();
    const bool outputThere = fs::exists(out);
    std::string outputBytes;
    if (outputThere) {
        std::ifstream in(out, std::ios::binary);
        outputBytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_FALSE(ended) << "zfw ended before its save was killed";
    ASSERT_TRUE(saving) << "no save going on when zfw was stopped";
    if (c.earlierFile) {
        EXPECT_EQ(outputBytes, earlier) << "the earlier file was changed by a save that did not end";
    } else {
        EXPECT_FALSE(outputThere) << "a partial file stands under the output's name";
    }

    const std::string recovered = Recover();
    const std::string rebuilt = Path(c.rebuiltName);
    EXPECT_NE(recovered.find("\"written\": \"" + rebuilt + "\""), std::string::npos) << recovered;
    const std::vector<double> seconds = VideoSeconds(rebuilt);
    ASSERT_EQ(seconds.size(), 750u) << recovered;
    EXPECT_NEAR(seconds.front(), 0.0, 1e-6);
    EXPECT_EQ(DecodeProblems(rebuilt), "");
    for (const auto& entry : fs::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "take.avi" || name == c.rebuiltName || name == "record.log")
            << name << " stays beside the rebuilt recording: " << recovered;
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, KilledDuringSave,
                         ::testing::Values(SaveKillCase{"FreeName", false, "take.avi"},
                                           SaveKillCase{"EarlierFile", true, "take.recovered.avi"}),
                         [](const ::testing::TestParamInfo<SaveKillCase>& info) { return info.param.name; });

// Compressed video (a key frame each second) with pauses that end on a
// frame depending on one kept during the pause, and a next file that begins
// on a frame depending on the key frame before the switch: the rebuilt files
// hold what their saves would, each frame decoding to the source frame of its
// measurement time, audio beside video.
struct KeptFile {
    const char* name;
    std::vector<FrameCheck::Window> kept;  // the last one runs on to the kill
};

struct CompressedKillCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<KeptFile> files;
};

void PrintTo(const CompressedKillCase& c, std::ostream* os) {
    *os << c.name;
}

class KilledCompressed : public KilledHosts, public ::testing::WithParamInterface<CompressedKillCase> {};

TEST_P(KilledCompressed, RecoverWritesWhatTheSaveWould) {
    const CompressedKillCase& c = GetParam();
    const std::string source = MakeH264Source(12);
    const std::vector<std::string> sourceFrames = FrameCheck::DecodedFrames(source);
    fs::rename(source, Path("source.avi.src"));  // not a temporary, not an output
    std::vector<std::string> args = {ZFW_TOOL,    "record", "--source", Path("source.avi.src"),
                                     "--seconds", "10",     "--out",    Path(c.files[0].name)};
    for (const std::string& a : c.args) {
        args.push_back(a.rfind(".avi") == a.size() - 4 ? Path(a) : a);
    }
    // Killed after every pause, trigger and switch of the cases.
    const double killedAt = RecordAndKill(args, 3.5, RandomMs(0, 1500), Path("record.log"));
    ASSERT_GT(killedAt, 0) << "zfw ended before it was killed";

    const std::string recovered = Recover();
    for (const KeptFile& file : c.files) {
        SCOPED_TRACE(file.name);
        const std::string path = Path(file.name);
        ASSERT_TRUE(fs::exists(path)) << recovered;
        FrameCheck::Expectation e;
        for (const FrameCheck::Window& w : file.kept) {
            const bool last = &w == &file.kept.back() && w.to > 100;
            // All but the last second before the kill, and nothing outside.
            e.covered.push_back({w.from, last ? killedAt - 1.0 : w.to});
            e.allowed.push_back({w.from, last ? killedAt + 1.0 : w.to + 0.1});
        }
        const FrameCheck::Result r = FrameCheck::Check(path, sourceFrames, e);
        EXPECT_TRUE(r.problems.empty()) << r.Text() << "\nkilled at " << killedAt << " s";
        EXPECT_EQ(r.parts.size(), file.kept.size()) << r.Text();
    }
    for (const std::string& left : TemporaryFiles()) {
        ADD_FAILURE() << left << ": what recover rebuilt is removed";
    }
}

constexpr double kOn = 1e9;  // runs on to the kill

INSTANTIATE_TEST_SUITE_P(
    PausesAndNextFiles, KilledCompressed,
    ::testing::Values(
        // Resumed at 2.3 s: the pause's frames from its key frame at 2 s lead the rest.
        CompressedKillCase{"PauseInRecordModeZero",
                           {"--mode", "0", "--pause", "1.5:2.3"},
                           {{"take.avi", {{0.0, 1.5}, {2.0, kOn}}}}},
        // Killed during a long pause: everything up to the pause is kept.
        CompressedKillCase{
            "KilledDuringAPause", {"--mode", "0", "--pause", "2:20"}, {{"take.avi", {{0.0, 2.0}}}}},
        // The pre-trigger stretch from its key frame, then the pause's frames.
        CompressedKillCase{"PauseInRecordModeTwo",
                           {"--mode", "2", "--ring", "5", "--trigger", "1:0.5:60", "--pause", "2.5:3.3"},
                           {{"take.avi", {{0.0, 2.5}, {3.0, kOn}}}}},
        // The save start (0.99 s) lies just before a key frame: the stretch
        // begins with it, not with the group of pictures before.
        CompressedKillCase{"SaveStartJustBeforeAKeyFrame",
                           {"--mode", "2", "--ring", "5", "--trigger", "2:1.01:60"},
                           {{"take.avi", {{1.0, kOn}}}}},
        // Direct recording keeps the group of pictures before the trigger aside.
        CompressedKillCase{"DirectRecording",
                           {"--mode", "2", "--direct", "--trigger", "1.3:0:60"},
                           {{"take.avi", {{1.0, kOn}}}}},
        // The post-trigger end at 2.5 s switches to next.avi, which begins
        // with take.avi's last group of pictures from 2 s.
        CompressedKillCase{"NextFileInRecordModeOne",
                           {"--mode", "1", "--ring", "5", "--trigger", "1.5:1:1", "--next", "next.avi",
                            "--trigger", "3.2:1:60"},
                           {{"take.avi", {{0.0, 2.5}}}, {"next.avi", {{2.0, kOn}}}}}),
    [](const ::testing::TestParamInfo<CompressedKillCase>& info) { return info.param.name; });

// The temporary files of the folder, by name, with a digest of their bytes.
std::map<std::string, size_t> Snapshot(const std::string& folder) {
    std::map<std::string, size_t> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".tmp") {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            files[entry.path().filename().string()] = std::hash<std::string>{}(bytes.str());
        }
    }
    return files;
}

// Recover run on a folder while a host still records there, once mid-stream
// and once between the stop and the save: the running recording's files stay
// byte for byte and its save is whole, as without recover; a dead recording
// beside it is rebuilt.
struct LiveCase {
    const char* name;
    int mode;
    bool beforeSave;  // else mid-stream
};

void PrintTo(const LiveCase& c, std::ostream* os) {
    *os << c.name;
}

class RunningHost : public KilledHosts, public ::testing::WithParamInterface<LiveCase> {
protected:
    // Record mode 0 pauses, so that a key-frame file is kept too; the
    // triggered mode keeps 1 s before and after 3 s of a ring buffer.
    Recorded RecordCase(Source& source, const std::function<void()>& during) {
        const LiveCase& c = GetParam();
        Schedule schedule;
        if (c.mode == 0) {
            schedule.At(1500, Action::Pause());
            schedule.At(2500, Action::Resume());
        } else {
            schedule.At(3000, Action::TriggerStart(1000, 1000));
            schedule.At(3000, Action::TriggerEnd(1000));
        }
        if (during && !c.beforeSave) {
            schedule.At(3500, Action::Call("recover", [during](Rig&) {
                            during();
                            return S_OK;
                        }));
        }
        return Record(source, c.mode, c.mode == 0 ? 0 : 2, false, schedule, {},
                      c.beforeSave ? during : nullptr);
    }
};

TEST_P(RunningHost, RecoverLeavesItsFilesAloneAndItSavesWhole) {
    auto source = AviFileSource::Open(MakeH264Source(5));
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(RecordCase(*source, {}).saved, S_OK);
    const std::string referenceFrames = Interop::FrameMd5(HostPath("out.avi"));
    ASSERT_FALSE(referenceFrames.empty());
    fs::remove(Path("out.avi"));
    ASSERT_TRUE(TemporaryFiles().empty());

    // A dead recording beside it, from a writer that closed its file.
    ClipStore::CAVIFile* dead = ClipStore::AVIFileCreate(Path("dead.tmp").c_str(), "");
    ASSERT_NE(dead, nullptr);
    ASSERT_TRUE(ClipStore::AVIFileSetLabel(dead, std::string("ZFileWriter recording\noutput=") +
                                                     Path("dead.avi") + "\nsegment=0\nset=0\nmode=0\n"));
    AviTest::AddVideoStream(dead, 0, AviTest::VideoFormat());
    for (int frame = 0; frame < 10; ++frame) {
        const auto payload = AviTest::Payload(0, frame, 64 * 48 * 3);
        ASSERT_TRUE(ClipStore::AVIAddSample(dead, 0, payload.data(), static_cast<int>(payload.size()),
                                            ClipStore::kChunkKeyFrame, kSecondNs + frame * 40'000'000,
                                            nullptr));
    }
    std::string message;
    ASSERT_TRUE(ClipStore::AVIFileClose(&dead, false, message)) << message;

    std::string recovered;
    std::map<std::string, size_t> before;
    std::map<std::string, size_t> after;
    const auto live = RecordCase(*source, [&] {
        before = Snapshot(folder_);
        recovered = Recover();
        after = Snapshot(folder_);
    });
    before.erase("dead.tmp");
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(after, before) << recovered;
    EXPECT_NE(recovered.find("\"inUse\": true, \"error\": \"in use by a running recording\""),
              std::string::npos)
        << recovered;
    EXPECT_NE(recovered.find("{\"output\": \"out.avi\", \"written\": \"\""), std::string::npos) << recovered;
    EXPECT_FALSE(fs::exists(Path("out.recovered.avi"))) << recovered;
    EXPECT_EQ(VideoSeconds(Path("dead.avi")).size(), 10u) << recovered;

    EXPECT_EQ(live.saved, S_OK);
    EXPECT_EQ(Interop::FrameMd5(HostPath("out.avi")), referenceFrames);
    EXPECT_TRUE(TemporaryFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, RunningHost,
                         ::testing::Values(LiveCase{"Direct", 0, false},
                                           LiveCase{"DirectBeforeSave", 0, true},
                                           LiveCase{"Triggered", 1, false},
                                           LiveCase{"TriggeredBeforeSave", 1, true}),
                         [](const ::testing::TestParamInfo<LiveCase>& info) { return info.param.name; });

// Two hosts killed in turn while recording to one output: the second never
// touches what the first left, a recover that cannot write its outputs keeps
// every temporary file, and the next one rebuilds each recording on its own.
TEST_F(KilledHosts, DeadRecordingsOfOneOutputStayApartAndWaitForAWrittenOutput) {
    const std::string out = Path("take.avi");
    const std::vector<std::string> args = {ZFW_TOOL,    "record", "--synthetic", "160x120@25+audio",
                                           "--seconds", "30",     "--out",       out};
    ASSERT_GT(RecordAndKill(args, 1.5, RandomMs(0, 1000), Path("first.log")), 0);
    const auto first = Snapshot(folder_);
    ASSERT_FALSE(first.empty());
    ASSERT_GT(RecordAndKill(args, 1.5, RandomMs(0, 1000), Path("second.log")), 0);
    const auto both = Snapshot(folder_);
    for (const auto& [name, digest] : first) {
        ASSERT_EQ(both.count(name), 1u) << name << ": the second recording removed it";
        EXPECT_EQ(both.at(name), digest) << name << ": the second recording changed it";
    }
    EXPECT_GT(both.size(), first.size());

    // Writes beyond 32 KiB fail (EFBIG): no output can be written.
    const auto failed =
        Interop::Run("trap '' XFSZ; ulimit -f 64; " + std::string(Quote(BuildHost::HostPath(ZFW_TOOL))) +
                     " recover " + Quote(BuildHost::HostPath(folder_)) + " 2>&1");
    EXPECT_NE(failed.status, 0) << failed.out;
    EXPECT_EQ(Snapshot(folder_), both) << failed.out;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        EXPECT_NE(entry.path().extension(), ".avi") << entry.path() << ": " << failed.out;
    }

    const std::string recovered = Recover();
    for (const char* name : {"take.avi", "take.recovered.avi"}) {
        SCOPED_TRACE(name);
        const std::vector<double> seconds = VideoSeconds(Path(name));
        ASSERT_GT(seconds.size(), 25u) << recovered;
        EXPECT_NEAR(seconds.front(), 0.0, 1e-6);
        for (size_t i = 1; i < seconds.size(); ++i) {
            ASSERT_NEAR(seconds[i] - seconds[i - 1], 0.04, 0.001) << i;
        }
        EXPECT_EQ(DecodeProblems(Path(name)), "");
    }
    EXPECT_TRUE(TemporaryFiles().empty());
}

// Killed while a file set waits in its ring phase. Its direct temporary AVI
// is still empty and unlabelled: recover removes it with the set's other
// files, whatever name the set got (a later segment's goes by a UUID, a
// prepared next file by its output). A recording no trigger reached keeps
// its files, its ring-buffer file readable though its blocks were reused.
struct RingPhaseCase {
    const char* name;
    std::vector<std::string> args;     // next files named after the folder
    double killFrom;                   // stream time, s
    std::vector<std::string> outputs;  // what recover writes; none: the files stay
};

void PrintTo(const RingPhaseCase& c, std::ostream* os) {
    *os << c.name;
}

class KilledInRingPhase : public KilledHosts, public ::testing::WithParamInterface<RingPhaseCase> {};

TEST_P(KilledInRingPhase, RecoverLeavesNoEmptyDirectFile) {
    const RingPhaseCase& c = GetParam();
    // Frames of 225 KiB: a second's take fills the ring-buffer file's write
    // buffer several times over.
    std::vector<std::string> args = {ZFW_TOOL,    "record", "--synthetic", "320x240@25+audio",
                                     "--seconds", "30",     "--out",       Path("take.avi")};
    for (const std::string& a : c.args) {
        args.push_back(a.size() > 4 && a.substr(a.size() - 4) == ".avi" ? Path(a) : a);
    }
    ASSERT_GT(RecordAndKill(args, c.killFrom, RandomMs(0, 500), Path("record.log")), 0);
    const std::vector<std::string> before = TemporaryFiles();
    EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const std::string& name) {
        std::error_code ec;
        return fs::file_size(Path(name), ec) == 0;
    })) << "no empty direct file to begin with";

    const std::string recovered = Recover();
    for (const std::string& output : c.outputs) {
        EXPECT_EQ(DecodeProblems(Path(output)), "") << output << ": " << recovered;
    }
    if (!c.outputs.empty()) {
        for (const std::string& left : TemporaryFiles()) {
            ADD_FAILURE() << left << " stays: " << recovered;
        }
        return;
    }
    EXPECT_NE(recovered.find("no trigger reached it"), std::string::npos) << recovered;
    EXPECT_EQ(TemporaryFiles(), before) << recovered;
    ClipStore::CRBAVIFile* ring = ClipStore::RBAVIFileOpen(Path("takeringbuffer.tmp").c_str());
    ASSERT_NE(ring, nullptr);
    // 2 s and its margin of 25 frames and their sound, at most a second behind.
    EXPECT_GE(ClipStore::RBAVIGetSampleCount(ring), 2 * 50);
    ClipStore::RBAVIFileClose(&ring);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KilledInRingPhase,
    ::testing::Values(
        // Killed once the ring-buffer file took its first blocks again.
        RingPhaseCase{
            "BeforeTheFirstTrigger", {"--mode", "2", "--ring", "2", "--trigger", "60:1:1"}, 4.5, {}},
        RingPhaseCase{"SecondSegment",
                      {"--mode", "2", "--ring", "2", "--trigger", "0.5:0.5:0.5", "--trigger", "60:1:1"},
                      1.5,
                      {"take.avi"}},
        // take.avi switches to next.avi at 0.8 s, which a trigger reaches at
        // 1 s; third.avi waits prepared.
        RingPhaseCase{"PreparedNextFile",
                      {"--mode", "1", "--ring", "2", "--next", "next.avi", "--next", "third.avi", "--trigger",
                       "0.5:0.5:0.3", "--trigger", "1:0.2:60"},
                      1.5,
                      {"take.avi", "next.avi"}}),
    [](const ::testing::TestParamInfo<RingPhaseCase>& info) { return info.param.name; });

// Temporary files of a writer from before recordings had an identity and
// key-frame files and split buffers a label: the direct temporary AVIs of
// one output join in segment order, and the empty unlabelled files go.
TEST_F(KilledHosts, FilesWrittenBeforeRecordingsHadAnIdentityAreRebuilt) {
    const std::vector<std::pair<std::string, int>> files = {{"0f3c2b1a-aaaa-4bbb-8ccc-000000000001.tmp", 1},
                                                            {"take.tmp", 0}};
    for (const auto& [name, segment] : files) {
        ClipStore::CAVIFile* f = ClipStore::AVIFileCreate(Path(name).c_str(), "");
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(
            ClipStore::AVIFileSetLabel(f, std::string("ZFileWriter recording\noutput=") + Path("take.avi") +
                                              "\nsegment=" + std::to_string(segment) + "\nset=0\nmode=0\n"));
        AviTest::AddVideoStream(f, 0, AviTest::VideoFormat());
        for (int i = 0; i < 10; ++i) {
            const int frame = segment * 10 + i;
            const auto payload = AviTest::Payload(0, frame, 64 * 48 * 3);
            ASSERT_TRUE(ClipStore::AVIAddSample(f, 0, payload.data(), static_cast<int>(payload.size()),
                                                ClipStore::kChunkKeyFrame, kSecondNs + frame * 40'000'000,
                                                nullptr));
        }
        std::string message;
        ASSERT_TRUE(ClipStore::AVIFileClose(&f, false, message)) << message;
    }
    std::ofstream(Path("take.kfrb.tmp"));  // an empty key-frame file of before

    const std::string recovered = Recover();
    const std::vector<double> seconds = VideoSeconds(Path("take.avi"));
    ASSERT_EQ(seconds.size(), 20u) << recovered;
    for (size_t i = 0; i < seconds.size(); ++i) {
        EXPECT_NEAR(seconds[i], 0.04 * static_cast<double>(i), 1e-6) << i;
    }
    EXPECT_TRUE(TemporaryFiles().empty());
}

}  // namespace
#endif
