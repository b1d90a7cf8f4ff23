// The structure log of a saved recording with AVI_STRUCTURE_LOGFILE on: one
// log beside the output, of the output under its own name, whether the lone
// direct file was renamed or file sets were copied; none of the temporary
// AVIs leaves a log behind.
#include <filesystem>
#include <fstream>

#include "trace_e2e/TraceEndToEndFixture.h"

namespace {

using namespace TraceEndToEndTest;

// One recording set-up; each pair in actions is a stream time in milliseconds and the action due
// at it, and an empty list leaves the schedule empty.
struct LogCase {
    const char* name;
    int mode;
    double ringSeconds;
    std::vector<std::pair<int64_t, Action>> actions;
};

// GoogleTest finds this overload by argument lookup and prints the case name in its messages; a
// struct without one is printed as raw bytes.
void PrintTo(const LogCase& c, std::ostream* os) {
    *os << c.name;
}

class StructureLog : public TraceEndToEnd, public ::testing::WithParamInterface<LogCase> {};

TEST_P(StructureLog, OneLogOfTheOutputUnderItsName) {
    const LogCase& c = GetParam();
    auto source = AviFileSource::Open(MakeH264Source(8, 10));
    ASSERT_NE(source, nullptr);
    // Set before Record, which runs the recording and the save in one call.
    Media()->structureLog = true;
    Schedule schedule;
    for (const auto& [ms, action] : c.actions) {
        schedule.At(ms, action);
    }
    const auto recorded = Record(*source, c.mode, c.ringSeconds, false, schedule);
    ASSERT_EQ(recorded.saved, S_OK);
    std::vector<std::string> logs;
    // The whole folder is searched, not one name, so that a log left by a temporary AVI shows up
    // whatever that file was called. The comparison then fails on a missing log as well as on an
    // extra one.
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        if (name.find("__AVI_STRUCTURE.log") != std::string::npos) {
            logs.push_back(name);
        }
    }
    EXPECT_EQ(logs, std::vector<std::string>{"out.avi__AVI_STRUCTURE.log"});
    std::ifstream in(Path("out.avi__AVI_STRUCTURE.log"));
    std::string first;
    std::getline(in, first);
    // The size comes from the finished output, so a log written before the file reached its final
    // length would not match.
    EXPECT_EQ(first, "AVI structure of " + Path("out.avi") + ", " +
                         std::to_string(std::filesystem::file_size(Path("out.avi"))) + " bytes");
}

// The second case sets mode 2 with two triggers, started at 2000 and 5000 ms and each ended 500 ms
// later.
INSTANTIATE_TEST_SUITE_P(Saves, StructureLog,
                         ::testing::Values(LogCase{"RenamedDirectFile", 0, 0, {}},
                                           LogCase{"CopiedFileSets",
                                                   2,
                                                   2,
                                                   {{2000, Action::TriggerStart(1000, 500)},
                                                    {2500, Action::TriggerEnd(500)},
                                                    {5000, Action::TriggerStart(1000, 500)},
                                                    {5500, Action::TriggerEnd(500)}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
