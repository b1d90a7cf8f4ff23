// Command-line pieces the zfw commands share: times and counts as people
// write them, and the checks of source and output paths made before anything
// runs. Every check returns an error text, empty when all is well.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace Cli {

// Exit statuses of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;           // the command ran and failed
constexpr int kExitUsage = 2;            // a mistake on the command line
constexpr int kExitNothingRecorded = 3;  // record: every output is the placeholder

// A time as "5.5" (seconds), "5.5s", "1500ms", "250000ns" (whole ns) or
// "hh:mm:ss.frac" / "mm:ss.frac"; into ns. Negative times are refused, and so
// are times beyond a century.
bool ParseTime(const std::string& text, int64_t* ns);
// What ParseTime takes, for error messages.
extern const char* const kTimeForms;
// A whole number in [minimum, maximum].
bool ParseCount(const std::string& text, int64_t minimum, int64_t maximum, int64_t* value);
// Seconds with three decimals and an "s", for times in ns ("12.040 s").
std::string Seconds(int64_t ns);

// A file the command reads: it exists and is a regular file (a pipe or a
// device would block or never end).
std::string CheckSource(const std::string& path);
// A file the command creates: a file name in an existing, writable folder;
// no folder or root; an existing file only with overwrite (-y).
std::string CheckNewOutput(const std::string& path, bool overwrite);
// True when both name the same file (the second need not exist).
bool SameFile(const std::string& a, const std::string& b);
// Bytes of the *.tmp files in the folder of `path` written since `since`:
// the recorder's temporary files while it records.
uint64_t TemporaryBytesBeside(const std::string& path, std::filesystem::file_time_type since);
// Whether stderr is a terminal (live progress goes there).
bool StderrIsTerminal();

}  // namespace Cli
