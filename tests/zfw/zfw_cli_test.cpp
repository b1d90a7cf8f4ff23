// zfw as a user meets it: help and version, mistakes caught before anything
// runs (one line naming the path or the option, no file written), times in
// every form, the exit statuses, the JSON schema shared by the commands, info
// of FFmpeg's files, and the timeline picture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cairo.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tools/zfw/Cli.h"
#include "../tools/zfw/Timeline.h"
#include "clipstore/avi_test_util.h"
#include "model/Version.h"

namespace {

namespace fs = std::filesystem;

// What one run of the tool left behind. A status of -1 means that no exit status was obtained,
// which no expected value matches.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Single quotes keep spaces and dollar signs literal for the shell. The text itself must not
// contain a single quote, since that would end the quoting early.
std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

// Reads in binary mode so that PNG bytes and line ends arrive unchanged. A file that cannot be
// opened yields an empty string, not an error.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test a folder named after the test and runs the tool inside it through the shell.
// Tests can therefore use short relative names, and the messages they compare contain those same
// short names.
class ZfwCli : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = AviTest::TmpDir(std::string("zfw_cli/") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers of an earlier run would trip the tool's refusal to overwrite and would show up
        // in Files(), so the folder starts out empty.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // zfw with the arguments, in the test's folder; a hang ends after 60 s.
    Ran Zfw(const std::string& arguments) const {
        Ran r;
        const std::string out = Path(".stdout");
        const std::string err = Path(".stderr");
        // The arguments go in unquoted so that the shell splits them into words; a test that
        // passes a path with special characters has to Quote it itself. Input comes from
        // /dev/null, so a tool that tried to read it would see the end at once instead of waiting.
        const std::string command = "cd " + Quote(dir_) + " && timeout 60 " + Quote(ZFW_TOOL) + " " +
                                    arguments + " >" + Quote(out) + " 2>" + Quote(err) + " </dev/null";
        const int status = std::system(command.c_str());
        // system() returns a wait status, not an exit code. When the time limit strikes, timeout
        // itself exits with 124, so a hang appears as a wrong status and not as -1.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        // The captured output lies in the test's folder, so it is removed before returning;
        // otherwise Files() would count it as something the tool wrote.
        fs::remove(out);
        fs::remove(err);
        return r;
    }
    // Files in the folder, test plumbing left out.
    std::vector<std::string> Files() const {
        // Folders and pipes are listed as well as regular files. The order is whatever the file
        // system gives, so a caller that compares the list sorts it first.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::string dir_;
};

// Counts line ends, so a last line without one is not counted: "a\nb" gives 1. A check for exactly
// 1 thus also demands that the message ends its line.
int Lines(const std::string& text) {
    int lines = 0;
    for (char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

TEST_F(ZfwCli, HelpAndVersionAnswerOnStdoutWithStatusZero) {
    const struct {
        const char* arguments;
        const char* shows;
    } kCases[] = {
        {"--help", "commands:"},
        {"-h", "commands:"},
        {"help", "commands:"},
        {"help record", "--trigger AT:PRE:POST"},
        {"record --help", "--size-limit"},
        {"help cut", "--from TIME"},
        {"cut -h", "--to TIME"},
        {"info --help", "--timeline OUT.png"},
        {"--version", "module: ZFileWriterFilter.ax " ZFW_VERSION_TEXT},
    };
    for (const auto& c : kCases) {
        const Ran r = Zfw(c.arguments);
        EXPECT_EQ(r.status, 0) << c.arguments;
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << c.arguments << ":\n" << r.out;
        EXPECT_EQ(r.err, "") << c.arguments;
    }
    // Every option the commands take is explained in their help.
    const struct {
        const char* command;
        std::vector<const char*> options;
    } kOptions[] = {
        {"record",
         {"--out", "-y", "--source", "--loop", "--synthetic", "--seconds", "--mode", "--ring", "--direct",
          "--trigger", "--pause", "--next", "--size-limit", "--drop-every", "--fast", "--module", "--json",
          "--progress"}},
        {"cut", {"--source", "--out", "--from", "--to", "-y", "--json", "--module"}},
        {"info", {"--samples", "--timeline", "-y", "--json"}},
    };
    for (const auto& c : kOptions) {
        const Ran r = Zfw(std::string("help ") + c.command);
        for (const char* option : c.options) {
            // The two leading spaces tie the match to an indented entry of the help; an option
            // merely mentioned after a single space within a sentence does not satisfy it.
            EXPECT_NE(r.out.find(std::string("  ") + option), std::string::npos)
                << c.command << " " << option;
        }
    }
}

TEST_F(ZfwCli, MistakesAreOneLineErrorsAndWriteNothing) {
    // One byte makes a file that exists but is no AVI, so it serves both the overwrite cases and
    // the unreadable-source cases.
    std::ofstream(Path("taken.avi")) << "x";
    fs::create_directories(Path("folder"));
    // Opening a pipe for reading blocks until a writer comes. The tool has to look at the file
    // type before it opens the path, or these cases would run into the time limit.
    ASSERT_EQ(mkfifo(Path("pipe.avi").c_str(), 0600), 0);
    const std::string synthetic = " --synthetic 64x48@25 --fast";
    // Status 2 stands for a usage mistake, the name the JSON below gives it, and 1 for a problem
    // met with the files themselves. Using the source as the output counts as usage, and
    // "./taken.avi" shows that the same file must be recognised under another spelling. Each text
    // in says is a fragment that must occur somewhere in the one-line error.
    const struct {
        std::string arguments;
        int status;
        const char* says;
    } kCases[] = {
        {"record --out a.avi --seconds -3" + synthetic, 2, "--seconds takes"},
        {"record --out a.avi --seconds 0" + synthetic, 2, "--seconds takes"},
        {"record --out a.avi --seconds 1e12" + synthetic, 2, "--seconds takes"},
        {"record --out a.avi --seconds 5x" + synthetic, 2, "--seconds takes"},
        {"record --out a.avi --loop --seconds 5" + synthetic, 2, "--loop needs --source and --seconds"},
        {"record --out a.avi --loop --source taken.avi", 2, "--loop needs --source and --seconds"},
        {"record --out a.avi --mode 3" + synthetic, 2, "--mode takes 0, 1 or 2"},
        {"record --out a.avi --mode 2 --next b.avi" + synthetic, 2, "--next needs --mode 1"},
        {"record --out a.avi --direct" + synthetic, 2, "--direct needs --mode 2"},
        {"record --out a.avi --mode 2 --direct --ring 2" + synthetic, 2, "leave out --ring"},
        {"record --out a.avi --size-limit 0" + synthetic, 2, "--size-limit takes"},
        {"record --out a.avi --drop-every 1" + synthetic, 2, "--drop-every takes"},
        {"record --out a.avi --trigger 1:2" + synthetic, 2, "--trigger takes AT:PRE:POST"},
        {"record --out a.avi --pause 3:2" + synthetic, 2, "--pause takes"},
        {"record --out a.avi --colour red" + synthetic, 2, "unknown option '--colour'"},
        {"record" + synthetic, 2, "--out is needed"},
        {"record --out a.avi --mode 1 --next a.avi" + synthetic, 2, "a.avi: named twice"},
        {"record --out a.avi --synthetic 0x0@25", 2, "--synthetic takes"},
        {"record --out folder/" + synthetic, 1, "folder/: is a folder"},
        {"record --out folder" + synthetic, 1, "folder: is a folder"},
        {"record --out /" + synthetic, 1, "/: is a folder"},
        {"record --out missing/a.avi" + synthetic, 1,
         "missing/a.avi: folder missing: No such file or directory"},
        {"record --out taken.avi" + synthetic, 1, "taken.avi: already exists (-y overwrites it)"},
        {"record --out a.avi --source pipe.avi", 1, "pipe.avi: not a regular file"},
        {"record --out a.avi --source none.avi", 1, "none.avi: No such file or directory"},
        {"record --out taken.avi -y --source taken.avi", 2, "taken.avi: is the source"},
        {"record --out a.avi --source taken.avi", 1, "cannot open \"taken.avi\" as an AVI file"},
        {"info pipe.avi", 1, "pipe.avi: not a regular file"},
        {"info taken.avi", 1, "taken.avi: not a readable AVI"},
        {"info", 2, "name the AVI"},
        {"cut --source pipe.avi --out c.avi --from 1 --to 2", 1, "pipe.avi: not a regular file"},
        {"cut --source taken.avi --out c.avi --from 2 --to 1", 2, "--to (1.000 s) must come after --from"},
        {"cut --source taken.avi --out c.avi --from 1 --to 2x", 2, "--to takes a measurement time"},
        {"cut --source taken.avi --out ./taken.avi -y --from 1 --to 2", 2,
         "cannot write into its own source"},
        {"frobnicate", 2, "unknown command 'frobnicate'"},
    };
    for (const auto& c : kCases) {
        const Ran r = Zfw(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.arguments << "\n" << r.err;
        EXPECT_EQ(Lines(r.err), 1) << c.arguments << "\n" << r.err;
        EXPECT_EQ(r.err.find("usage:"), std::string::npos) << c.arguments;
    }
    // Checked once after the whole table: had one of the refused commands created a.avi, b.avi or
    // c.avi, or left a partial file, the list would hold more than the three entries made above.
    std::vector<std::string> files = Files();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"folder", "pipe.avi", "taken.avi"}));
    // --json: the same error in the shared schema.
    const Ran json = Zfw("record --out a.avi --mode 3 --json" + synthetic);
    EXPECT_EQ(json.status, 2);
    // The complete output is compared here, so the order of the members, the spacing and the final
    // line end are all part of what must stay stable.
    EXPECT_EQ(json.out,
              "{\"command\": \"record\", \"ok\": false, \"error\": \"--mode takes 0, 1 or 2, not '3'\", "
              "\"status\": "
              "\"usage\"}\n");
}

TEST_F(ZfwCli, TimesInEveryForm) {
    // Fields count up from seconds: 01:02:03.5 is 3600 + 120 + 3.5 = 3723.5 s. Refused are a
    // minutes or seconds field of 60 after a colon, a fraction of a nanosecond, exponents, signs
    // and inner spaces. The last entry would be about 1e23 ns, far beyond the 9.2e18 that int64_t
    // holds.
    const struct {
        const char* text;
        int64_t ns;  // -1: refused
    } kCases[] = {
        {"5.5", 5'500'000'000},
        {"5.5s", 5'500'000'000},
        {"1500ms", 1'500'000'000},
        {"0.25ms", 250'000},
        {"250000ns", 250'000},
        {"01:02:03.5", 3'723'500'000'000},
        {"02:03.25", 123'250'000'000},
        {"0", 0},
        {"-1", -1},
        {"1e3", -1},
        {"", -1},
        {"1.5ns", -1},
        {"1:60", -1},
        {"1:60:00", -1},
        {"abc", -1},
        {"5 s", -1},
        {"1:2:3:4", -1},
        {"99999999999999", -1},
    };
    for (const auto& c : kCases) {
        int64_t ns = -1;
        const bool ok = Cli::ParseTime(c.text, &ns);
        // Zero is a valid time, so the expected outcome is derived from ns >= 0. The output value
        // is compared only after success; what a refusal leaves in it is not tested.
        EXPECT_EQ(ok, c.ns >= 0) << c.text;
        if (ok) {
            EXPECT_EQ(ns, c.ns) << c.text;
        }
    }
}

TEST_F(ZfwCli, RecordReportsInTheSharedSchema) {
    // A trigger keeps 2 s before and 1 s after 6 s; the size limit is reached
    // on many samples and reported once with its count.
    const Ran r = Zfw(
        "record --synthetic 64x48@25+audio --seconds 8 --mode 2 --ring 3 --trigger 6:2:1 --size-limit 100 "
        "--out t.avi --fast --json");
    ASSERT_EQ(r.status, 0) << r.err;
    // The trigger at 6 s with 2 s before and 1 s after keeps stream time 4 s to 7 s, which is 3 ×
    // 25 = 75 frames. Measurement time runs 1 s ahead of stream time here, so the first frame is
    // at 5 s and the last, 40 ms before the end, at 7.96 s.
    for (const char* member :
         {"{\"command\": \"record\", \"ok\": true, \"error\": null, \"status\": \"ok\"",
          "\"video_frames\": 75,", "\"first_time_ns\": 5000000000,", "\"last_time_ns\": 7960000000,",
          "\"empty\": false", "\"ended_by_trigger\": false", "\"done\": true",
          "\"name\": \"FW_S_POSTTRIGGER_ELAPSED\"", "\"meaning\": \"post-trigger period elapsed\"",
          "\"name\": \"FW_S_SIZE_LIMIT_REACHED\"", "\"result\": \"FW_S_FIRST_TRIGGER\"",
          "\"inserted_empty_frames\": 0"}) {
        EXPECT_NE(r.out.find(member), std::string::npos) << member << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("\"count\": 1}, {\"kind\": \"status\", \"code\": \"0x20040515\""),
              std::string::npos);

    const Ran text =
        Zfw("record --synthetic 64x48@25 --seconds 8 --mode 2 --ring 3 --trigger 6:2:1 --size-limit 100 "
            "--out u.avi --fast");
    ASSERT_EQ(text.status, 0) << text.err;
    // Both clocks are printed for the same frames: 4.000 s and 6.960 s of stream time, each plus 1
    // s, give the measurement times. The end is the time of the last frame, not the 7 s at which
    // the kept period closes.
    EXPECT_NE(text.out.find("kept stream time 4.000 s to 6.960 s (measurement time 5.000 s to 7.960 s)"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("status: post-trigger period elapsed (FW_S_POSTTRIGGER_ELAPSED)\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("status: size limit reached (FW_S_SIZE_LIMIT_REACHED), "), std::string::npos)
        << text.out;
    // The text report is meant for people and gives a status by its meaning and name; a raw code
    // starting with these digits must not slip into it.
    EXPECT_EQ(text.out.find("0x2004"), std::string::npos) << text.out;
}

// A file looped plays on after its end until --seconds, frame numbers and
// times going on.
TEST_F(ZfwCli, LoopedFilePlaysUntilTheSecondsAskedFor) {
    ASSERT_EQ(Zfw("record --synthetic 64x48@25+audio --seconds 1 --out once.avi --fast").status, 0);
    const Ran r = Zfw("record --source once.avi --loop --seconds 2.5 --out looped.avi --fast --json");
    ASSERT_EQ(r.status, 0) << r.err;
    // At 40 ms a frame, the frames that start before 2.5 s are numbers 0 to 62, so 63 in all: two
    // full passes of 25 and 13 of a third. The last starts at 62 × 0.04 = 2.48 s, which is 3.48 s
    // in measurement time because that starts at 1 s.
    for (const char* member :
         {"\"video_frames\": 63,", "\"first_time_ns\": 1000000000,", "\"last_time_ns\": 3480000000,"}) {
        EXPECT_NE(r.out.find(member), std::string::npos) << member << "\n" << r.out;
    }
}

TEST_F(ZfwCli, NothingRecordedHasItsOwnStatus) {
    // Mode 2 without a trigger, and a trigger after the end: the placeholder.
    for (const char* schedule : {"", " --trigger 20:1:1"}) {
        // Both rounds write p.avi, and the first leaves its placeholder there, so without -y the
        // second would be refused for an existing file instead of reaching status 3.
        const Ran r = Zfw(
            std::string("record --synthetic 64x48@25 --seconds 2 --mode 2 --out p.avi -y --fast") + schedule);
        EXPECT_EQ(r.status, 3) << schedule << r.err;
        EXPECT_NE(r.out.find("p.avi: nothing was recorded"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("warning: "), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("kept"), std::string::npos) << r.out;
    }
    // A run that kept nothing reports ok as false although it leaves a file behind; the empty
    // member is what marks that file as a placeholder.
    const Ran json = Zfw("record --synthetic 64x48@25 --seconds 2 --mode 2 --out p.avi -y --fast --json");
    EXPECT_EQ(json.status, 3);
    EXPECT_NE(
        json.out.find("\"ok\": false, \"error\": \"nothing was recorded\", \"status\": \"nothing_recorded\""),
        std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"empty\": true"), std::string::npos) << json.out;
}

TEST_F(ZfwCli, RealTimeRecordingIntoAnUncreatableFileFailsAtOnce) {
    // The folder passes the checks (it exists and root may write there), but
    // no file can be created in it: the hour asked for is never played, and
    // the recorder's reason is the one-line message.
    const std::string module = std::getenv("ZFW_MODULE") != nullptr ? std::getenv("ZFW_MODULE") : "";
    // There is no --fast, so the recording would run in real time. If the failure were noticed
    // only at the end, the time limit in Zfw would strike first and the status would not be 1.
    const Ran r = Zfw("record --synthetic 64x48@25 --seconds 1:00:00 --out /proc/zfw-test.avi --module " +
                      Quote(module));
    EXPECT_EQ(r.status, 1) << r.err;
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the command and the path.
    EXPECT_EQ(r.err.rfind("zfw record: /proc/zfw-test.avi: ", 0), 0u) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
}

// The recorder fails mid-recording (the output's folder is removed): zfw
// stops there instead of playing the rest of the hour, and the recorder's
// failure is its one-line message.
TEST_F(ZfwCli, RecorderFailureMidRecordingStopsTheRecording) {
#ifndef __linux__
    GTEST_SKIP() << "a folder whose files are open cannot be removed here";
#else
    fs::create_directories(Path("takes"));
    // Zfw() returns only after the tool has ended, but this test must act while it runs, so it
    // reads from a pipe. The order of the redirections matters: 2>&1 first sends errors to the
    // pipe, then standard output alone goes to /dev/null. Swapped, both would be discarded.
    const std::string command = "cd " + Quote(dir_) + " && timeout 120 " + Quote(ZFW_TOOL) +
                                " record --synthetic 64x48@25+audio --seconds 1:00:00 --fast --progress"
                                " --out takes/a.avi 2>&1 >/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> errors;
    double lastStreamSeconds = -1;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        const std::string text = line;
        // Progress and errors share the stream, so lines are sorted by prefix, and what is not
        // progress must be the error message. The 9 skips the length of "stream_s=", and stod
        // stops at the first character after the number.
        if (text.rfind("progress stage=record", 0) == 0) {
            lastStreamSeconds = std::stod(text.substr(text.find("stream_s=") + 9));
            fs::remove_all(Path("takes"));  // at the first report, while the recording runs
        } else if (text.rfind("progress ", 0) != 0) {
            errors.push_back(text);
        }
    }
    // The loop has read to the end of the stream by now, so the tool cannot be cut off while still
    // writing. Like system(), pclose returns a wait status.
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
    EXPECT_EQ(errors[0].rfind("zfw record: File Writer: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("cannot find the path"), std::string::npos) << errors[0];
    // The start value of -1 fails this check, which proves that at least one progress report was
    // read and therefore that the folder was removed during the run.
    EXPECT_GT(lastStreamSeconds, 0);
    EXPECT_LT(lastStreamSeconds, 3600) << "the rest of the hour was played after the failure";
#endif
}

TEST_F(ZfwCli, CutChecksItsRangeAndReportsTheRealOne) {
    ASSERT_EQ(Zfw("record --synthetic 64x48@25+audio --seconds 6 --out src.avi --fast").status, 0);
    const Ran outside = Zfw("cut --source src.avi --out c.avi --from 100 --to 200");
    EXPECT_EQ(outside.status, 1);
    EXPECT_NE(outside.err.find("lies outside the measurement times of src.avi (1.000 s to 6.960 s)"),
              std::string::npos)
        << outside.err;
    // The request mixes two time forms and falls between frames, which lie 40 ms apart. The range
    // widens outwards to the nearest frame times, 2.48 s and 3.52 s. That is 26 steps of 40 ms
    // with both end frames included, hence 27 frames. Passing without -y also shows that the
    // refused cut before it left no c.avi.
    const Ran cut = Zfw("cut --source src.avi --out c.avi --from 00:00:02.5 --to 3500ms --json");
    ASSERT_EQ(cut.status, 0) << cut.err;
    for (const char* member :
         {"{\"command\": \"cut\", \"ok\": true, \"error\": null, \"status\": \"ok\"",
          "\"requested\": {\"from_ns\": 2500000000, \"to_ns\": 3500000000}",
          "\"range\": {\"from_ns\": 2480000000, \"to_ns\": 3520000000}", "\"video_frames\": 27,"}) {
        EXPECT_NE(cut.out.find(member), std::string::npos) << member << "\n" << cut.out;
    }
    // The cut above created c.avi, so the same kind of request is now refused without -y and
    // accepted with it.
    EXPECT_EQ(Zfw("cut --source src.avi --out c.avi --from 2 --to 3").status, 1);
    EXPECT_EQ(Zfw("cut --source src.avi --out c.avi -y --from 2 --to 3").status, 0);
}

TEST_F(ZfwCli, InfoReadsFfmpegFilesRight) {
    // Audio lasts what its blocks or frames play at the stream's rate: FFmpeg
    // gives IMA ADPCM a byte rate that is no rate of its blocks.
    const struct {
        const char* audio;
        // Worked out from samples: 44 ADPCM blocks of 1017 samples are 44748, and divided by 44100
        // that is 1.015 s; 40 MP3 frames of 1152 samples are 46080, or 1.045 s. PCM needs no
        // rounding up to whole blocks and stays at 1.000 s.
        const char* line;
    } kCases[] = {
        {"-c:a pcm_s16le", "stream 1: audio, PCM, 44100 Hz, 2 channel(s), 16 bits, 44 chunks (1.000 s)"},
        {"-c:a adpcm_ima_wav",
         "stream 1: audio, IMA ADPCM, 44100 Hz, 2 channel(s), 4 bits, 44 chunks (1.015 s)"},
        {"-c:a libmp3lame -avoid_negative_ts disabled",
         "stream 1: audio, MP3, 44100 Hz, 2 channel(s), 0 bits, 40 chunks (1.045 s)"},
    };
    const std::string file = Path("ff.avi");
    for (const auto& c : kCases) {
        // The three rounds reuse one file name, so FFmpeg gets -y. The test needs an ffmpeg on the
        // path with these encoders; a failure there stops the test before the tool is judged.
        ASSERT_EQ(
            std::system(("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=96x64:rate=30:duration=1 -f "
                         "lavfi -i sine=sample_rate=44100:duration=1 -c:v mpeg4 " +
                         std::string(c.audio) + " -ac 2 -y " + Quote(file))
                            .c_str()),
            0);
        const Ran r = Zfw("info ff.avi --samples");
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* line : {"stream 0: video, MPEG-4 Part 2, 96x64, 30.000 fps, 30 frames (1.000 s)",
                                 c.line, "written by: another program", "measurement times: none",
                                 "    sample type      bytes key       measurement ns", "gaps: none"}) {
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out.substr(0, 2000);
        }
    }
}

// The timeline's pixels in one panel row range, by colour.
int CountColour(cairo_surface_t* image, int column, int top, int bottom, unsigned rgb) {
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    int found = 0;
    for (int y = top; y < bottom; ++y) {
        // Rows are found through the stride because cairo may pad them. A pixel is a 32-bit value
        // in native byte order, and the mask drops its top byte, so colours are compared without
        // alpha.
        const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
        // A negative column means the full width; otherwise one column is searched, which must lie
        // inside the image. The row at bottom is not included.
        const int from = column < 0 ? 0 : column;
        const int to = column < 0 ? cairo_image_surface_get_width(image) : column + 1;
        for (int x = from; x < to; ++x) {
            found += (row[x] & 0xFFFFFF) == rgb ? 1 : 0;
        }
    }
    return found;
}

TEST_F(ZfwCli, TimelineIsAPngThatShowsTheGap) {
    // A pause from 2 s to 4 s: video sample 50 (the last before it) is followed by a gap.
    ASSERT_EQ(
        Zfw("record --synthetic 64x48@25+audio --seconds 6 --pause 2:4 --drop-every 7 --out g.avi --fast")
            .status,
        0);
    // The second recording has no pause and serves as the counterpart: its picture must not
    // contain the gap colour anywhere in the panel.
    ASSERT_EQ(Zfw("record --synthetic 64x48@25 --seconds 4 --out n.avi --fast").status, 0);
    const Ran r = Zfw("info g.avi --timeline g.png --json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"gaps\": [{\"stream\": 0, \"after_sample\": 50,"), std::string::npos) << r.out;
    const size_t at = r.out.find("\"video_frames\": ");
    ASSERT_NE(at, std::string::npos);
    // The 16 is the length of the searched text, so stoi starts at the number and stops at the
    // comma. The count is read back instead of computed because --pause and --drop-every both
    // affect it, and TimelineColumn needs the real total to place a sample.
    const int frames = std::stoi(r.out.substr(at + 16));
    ASSERT_EQ(Zfw("info n.avi --timeline n.png").status, 0);
    EXPECT_EQ(Zfw("info n.avi --timeline n.png").status, 1);  // exists, no -y

    for (const char* name : {"g.png", "n.png"}) {
        const std::string png = ReadAll(Path(name));
        ASSERT_GT(png.size(), 8u);
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        cairo_surface_t* image = cairo_image_surface_create_from_png(Path(name).c_str());
        ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(cairo_image_surface_get_width(image), kTimelineWidth);
        EXPECT_GE(cairo_image_surface_get_height(image), kTimelinePanelHeight + 50);
        // The video panel is the first below the title.
        const int top = 50 + 30;
        const int bottom = 50 + kTimelinePanelHeight - 50;
        const bool gap = std::string(name) == "g.png";
        EXPECT_EQ(CountColour(image, -1, top, bottom, kTimelineGapColour) > 0, gap) << name;
        if (gap) {
            // Where the gap is: at the column of its sample, over the panel's height.
            EXPECT_GT(CountColour(image, TimelineColumn(50, frames), top, bottom, kTimelineGapColour),
                      (bottom - top) * 3 / 4);
            EXPECT_EQ(CountColour(image, TimelineColumn(20, frames), top, bottom, kTimelineGapColour), 0);
            EXPECT_GT(CountColour(image, -1, bottom, bottom + 40, kTimelineEmptyColour), 0);
        }
        cairo_surface_destroy(image);
    }
}

}  // namespace
