// The build machine's shell as the tests use it, from either build.
#include "buildhost/BuildHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Falls back to /tmp when ZFW_TEST_TMP is unset. An existing directory is no error for
// create_directories, so several tests can call this.
std::filesystem::path Scratch() {
    const char* root = std::getenv("ZFW_TEST_TMP");
    std::filesystem::path dir = std::filesystem::path(root != nullptr ? root : "/tmp") / "buildhost";
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(BuildHost, ReportsTheExitStatus) {
    ASSERT_TRUE(BuildHost::Available());
    EXPECT_EQ(BuildHost::Run("true"), 0);
    EXPECT_EQ(BuildHost::Run("exit 3"), 3);
}

TEST(BuildHost, SeesTheFilesThisProgramWrites) {
    const std::filesystem::path file = Scratch() / "written.txt";
    {
        // The inner block destroys the stream, which flushes and closes the file before the shell
        // looks at it.
        std::ofstream out(file, std::ios::binary);
        out << "twelve bytes";
    }
    const std::string path = file.string();
    std::string size;
    // The path goes in as this program spells it; Run translates a Z: path itself in the Windows
    // build. The later check passes the HostPath form, and both must reach the same file.
    EXPECT_EQ(BuildHost::Run("wc -c < '" + path + "'", &size), 0) << BuildHost::HostPath(path);
    // atoi skips leading blanks and stops after the digits, so padding or a line end from wc does
    // no harm.
    EXPECT_EQ(std::atoi(size.c_str()), 12) << size;
    EXPECT_EQ(BuildHost::Run("test -f '" + BuildHost::HostPath(path) + "'"), 0);
    std::filesystem::remove(file);
    EXPECT_NE(BuildHost::Run("test -f '" + path + "'"), 0);
}

TEST(BuildHost, CapturesTheOutput) {
    // The old content shows that Run replaces the string instead of appending to it.
    std::string out = "stale";
    // The doubled backslashes leave \t and \n for the shell's printf to expand. Output must arrive
    // even though the command exits with 2.
    EXPECT_EQ(BuildHost::Run("printf 'a\\tb\\n'; exit 2", &out), 2);
    EXPECT_EQ(out, "a\tb\n");
}

TEST(BuildHost, PathsInTheCommandNameTheSameFile) {
    const std::filesystem::path file = Scratch() / "named.txt";
    {
        std::ofstream out(file, std::ios::binary);
        out << "x";
    }
    std::string out;
    // Single-quoted, bare and double-quoted spellings end differently in the path translation;
    // each one that works adds one x. The bare one needs a scratch path without spaces.
    EXPECT_EQ(
        BuildHost::Run("cat '" + file.string() + "' " + file.string() + " \"" + file.string() + "\"", &out),
        0);
    EXPECT_EQ(out, "xxx");
    std::filesystem::remove(file);
}

TEST(BuildHost, HostPathOfALinuxPathIsItself) {
    EXPECT_EQ(BuildHost::HostPath("/tmp/a.avi"), "/tmp/a.avi");
#ifdef _WIN32
    EXPECT_EQ(BuildHost::HostPath("Z:\\tmp\\a.avi"), "/tmp/a.avi");
    EXPECT_EQ(BuildHost::HostPath("Z:/tmp/rec\\a.avi"), "/tmp/rec/a.avi");
#endif
}

#ifdef _WIN32
// The server runs the suite's tools and the build's programs, nothing else.
TEST(BuildHost, RefusesWhatTheSuiteDoesNotRun) {
    if (!BuildHost::UnderWine()) {
        GTEST_SKIP() << "the build host server serves programs under Wine";
    }
    const std::filesystem::path file = Scratch() / "kept.txt";
    std::ofstream(file, std::ios::binary) << "x";
    const std::string path = BuildHost::HostPath(file.string());
    // The removal is tried alone, after a harmless command and inside a substitution; the last
    // command puts an environment assignment in front of cat.
    for (const std::string& command : {"rm -f '" + path + "'", "true; rm -f '" + path + "'",
                                       "cat $(rm -f '" + path + "')", "LD_PRELOAD=x.so cat '" + path + "'"}) {
        std::string out;
        EXPECT_EQ(BuildHost::Run(command, &out), 126) << command;
        EXPECT_NE(out.find("refused"), std::string::npos) << out;
    }
    // Status and message alone would not prove that nothing ran; the surviving file shows that no
    // rm took effect.
    EXPECT_TRUE(std::filesystem::exists(file));
    std::filesystem::remove(file);
}

TEST(BuildHost, StartsTheBuildsWindowsProgramsUnderWine) {
    if (!BuildHost::UnderWine()) {
        GTEST_SKIP() << "the build machine runs Windows programs only through Wine";
    }
    std::string out;
    // _pgmptr is the C runtime's path of the running program, so the test starts itself. The
    // filter picks a test that never calls Run, which keeps this from recursing.
    EXPECT_EQ(BuildHost::Run("'" + BuildHost::HostPath(_pgmptr) +
                                 "' --gtest_filter=BuildHost.HostPathOfALinuxPathIsItself",
                             &out),
              0)
        << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}
#endif

TEST(BuildHost, RunsFfprobe) {
    // The version text is discarded because only the exit status matters; a shell returns 127 for
    // a command it cannot find.
    EXPECT_EQ(BuildHost::Run("ffprobe -version >/dev/null"), 0)
        << "ffprobe is missing (apt-get install ffmpeg)";
}

}  // namespace
