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
#include <random>
#include <thread>

#include "e2e/EndToEndFixture.h"

namespace {

using namespace EndToEndTest;
namespace fs = std::filesystem;

struct KillCase {
    const char* name;
    std::vector<std::string> args;  // the record mode and its triggers
    double firstSecond;             // stream time of the first frame kept
    bool splitBufferLeft;           // kept for a next file, which recover does not rebuild
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.name;
}

class KilledHost : public EndToEnd, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledHost, RecoverGetsBackAllButTheLastSecond) {
    const KillCase& c = GetParam();
    const std::string out = Path("take.avi");
    std::vector<std::string> args = {ZFW_TOOL,    "record", "--synthetic", "160x120@25+audio",
                                     "--seconds", "30",     "--out",       out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::mt19937 random(std::random_device{}());
    const int killMs = std::uniform_int_distribution<int>(3000, 5000)(random);

    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::this_thread::sleep_until(started + std::chrono::milliseconds(killMs));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const double killedAfter =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(WIFSIGNALED(status)) << "zfw ended before it was killed";
    ASSERT_FALSE(fs::exists(out));

    const auto r = Interop::Run(std::string(Quote(BuildHost::HostPath(ZFW_TOOL))) + " recover " +
                                Quote(BuildHost::HostPath(folder_)) + " --json");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"written\": " + std::string("\"") + out + "\""), std::string::npos) << r.out;
    ASSERT_TRUE(fs::exists(out)) << r.out;
    EXPECT_EQ(DecodeProblems(out), "");
    EXPECT_EQ(Interop::Warnings(BuildHost::HostPath(out)), "");

    // Every frame from the first kept on, 40 ms apart, with its time, up to
    // at most a second (and the start-up of the process) before the kill.
    const std::vector<double> seconds = VideoSeconds(out);
    ASSERT_FALSE(seconds.empty());
    EXPECT_NEAR(seconds.front(), c.firstSecond, 0.041);
    for (size_t i = 1; i < seconds.size(); ++i) {
        ASSERT_NEAR(seconds[i] - seconds[i - 1], 0.04, 0.001) << i;
    }
    const double startUp = 1.0;  // loading the module, building the graph
    EXPECT_GE(seconds.back(), killedAfter - startUp - 1.0) << "killed after " << killedAfter << " s";
    for (const std::string& left : TemporaryFiles()) {
        EXPECT_TRUE(c.splitBufferLeft && left == "takeSplitBuffer.tmp")
            << left << ": what recover rebuilt is removed";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledHost,
                         ::testing::Values(KillCase{"RecordModeZero", {"--mode", "0"}, 0.0, false},
                                           KillCase{"RecordModeOneAfterTrigger",
                                                    {"--mode", "1", "--ring", "5", "--trigger", "1.5:1:60"},
                                                    0.5,
                                                    true},
                                           KillCase{"RecordModeTwoAfterTrigger",
                                                    {"--mode", "2", "--ring", "5", "--trigger", "1.5:1:60"},
                                                    0.5,
                                                    false}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; });

}  // namespace
#endif
