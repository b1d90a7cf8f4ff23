// The diagnostic switches of MOVIEDEBUG.INI.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "filter/DebugSwitches.h"

namespace {

// Checks where the diagnostic INI file is looked up and how its values turn into three booleans.
// Each table case writes its own numbered file into a scratch folder, under ZFW_TEST_TMP when that
// is set and under /tmp otherwise, and passes the path to ReadDebugSwitches, so the result does
// not depend on a file beside the executable.
std::filesystem::path ScratchFolder() {
    const char* root = std::getenv("ZFW_TEST_TMP");
    std::filesystem::path folder = std::filesystem::path(root != nullptr ? root : "/tmp") / "debug_switches";
    std::filesystem::create_directories(folder);
    return folder;
}

TEST(DebugSwitches, IniLiesBesideTheHostExecutable) {
#ifdef _WIN32
    const std::filesystem::path exe(_pgmptr);  // the run time's record of the program's path
#else
    const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe");
#endif
    EXPECT_EQ(DebugIniPath(), (exe.parent_path() / "MOVIEDEBUG.INI").string());
}

TEST(DebugSwitches, ValuesOtherThanZeroSwitchOn) {
    struct Case {
        const char* name;
        const char* content;  // null: no file
        bool structureLog, cutTrace, recordTrace;
    };
    const Case cases[] = {
        {"missing file", nullptr, false, false, false},
        {"value 2 and 1",
         "[FILEWRITERTRACE]\nAVI_STRUCTURE_LOGFILE=2\nAVI_CUT_LOGFILE=1\nAVI_RECORD_LOGFILE=0\n", true, true,
         false},
        {"value 0", "[FILEWRITERTRACE]\nAVI_STRUCTURE_LOGFILE=0\nAVI_CUT_LOGFILE=0\nAVI_RECORD_LOGFILE=0\n",
         false, false, false},
        {"other section", "[OTHER]\nAVI_STRUCTURE_LOGFILE=1\n", false, false, false},
        {"record trace only", "[FILEWRITERTRACE]\nAVI_RECORD_LOGFILE=1\n", false, false, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path ini = ScratchFolder() / ("case" + std::to_string(index++) + ".INI");
        // A file left by an earlier run would give the case without content old values to read, so
        // the path is cleared before the optional write.
        std::filesystem::remove(ini);
        if (c.content != nullptr) {
            // The stream is a temporary that closes at the end of this statement, so the text is
            // flushed before ReadDebugSwitches opens the path.
            std::ofstream(ini) << c.content;
        }
        DebugSwitches switches = ReadDebugSwitches(ini.string());
        EXPECT_EQ(switches.structureLog, c.structureLog);
        EXPECT_EQ(switches.cutTrace, c.cutTrace);
        EXPECT_EQ(switches.recordTrace, c.recordTrace);
    }
}

}  // namespace
