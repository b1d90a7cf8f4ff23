/*
 * Turns command-line text into times and counts, and tests paths before a command starts its work.
 * Each time form ends up in ParseDecimal, which scales decimal digits to whole nanoseconds without
 * floating point; the parsers write their result on success alone. The path checks return an error
 * text, or an empty string to go ahead. They look at the file system as it is at that moment and
 * create or open nothing, so the later open can still fail.
 */
#include "Cli.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace Cli {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
// A century of ns stays far inside int64, and so do frame counts derived from it.
constexpr int64_t kLargestNs = 100LL * 365 * 24 * 3600 * kNsPerSecond;

// "digits[.digits]" scaled by unitNs into *ns; false for anything else.
bool ParseDecimal(const std::string& text, int64_t unitNs, int64_t* ns) {
    if (text.empty()) {
        return false;
    }
    // Either side of the dot may be empty but not both: "5." and ".5" pass, "." does not. A second
    // dot lands in the fraction and is refused there as a non-digit.
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
    if ((whole.empty() && fraction.empty()) ||
        (dot != std::string::npos && fraction.empty() && whole.empty())) {
        return false;
    }
    int64_t units = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') {
            return false;
        }
        units = units * 10 + (c - '0');
        if (units > kLargestNs / unitNs) {
            return false;
        }
    }
    int64_t result = units * unitNs;
    // Each fraction digit is worth a tenth of the one before. "1.5" in ms starts with 1000000,
    // then scale drops to 100000 and adds 5 * 100000, giving 1500000 ns.
    int64_t scale = unitNs;
    for (char c : fraction) {
        if (c < '0' || c > '9') {
            return false;
        }
        scale /= 10;  // digits below a nanosecond are dropped
        result += (c - '0') * scale;
    }
    // The whole part alone may sit right at the limit, so the sum with the fraction is tested
    // again.
    if (result > kLargestNs) {
        return false;
    }
    *ns = result;
    return true;
}

// The length test comes first because the subtraction would wrap for a text shorter than the
// ending.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A cleared error code would give a message that reads like success, hence the substitute text.
std::string Reason(const std::error_code& error) {
    return error ? error.message() : std::string("unknown error");
}

}  // namespace

const char* const kTimeForms = "seconds (5.5), 1500ms, 250000ns or hh:mm:ss.ms";

// A colon selects the clock form; otherwise the ending selects the unit, and a bare number means
// seconds. "1:02:03.5" becomes parts 1 and 2 and a rest of 03.5, so 3723.5 s or 3723500000000 ns.
bool ParseTime(const std::string& text, int64_t* ns) {
    if (text.find(':') != std::string::npos) {
        // [hh:]mm:ss[.frac]
        std::string rest = text;
        int64_t parts[2] = {0, 0};
        int count = 0;
        size_t colon = 0;
        while ((colon = rest.find(':')) != std::string::npos) {
            // Two pieces are already stored, so a third colon would write past the end of parts.
            if (count == 2) {
                return false;
            }
            int64_t value = 0;
            const std::string piece = rest.substr(0, colon);
            if (piece.empty() || piece.find('.') != std::string::npos ||
                !ParseDecimal(piece, kNsPerSecond, &value)) {
                return false;
            }
            // ParseDecimal scaled the piece to nanoseconds; dividing gets the plain number back.
            // Pieces with a dot were refused, so nothing is lost.
            parts[count++] = value / kNsPerSecond;
            rest = rest.substr(colon + 1);
        }
        int64_t seconds = 0;
        if (!ParseDecimal(rest, kNsPerSecond, &seconds) || seconds >= 60 * kNsPerSecond) {
            return false;
        }
        const int64_t hours = count == 2 ? parts[0] : 0;
        const int64_t minutes = count == 2 ? parts[1] : parts[0];
        // Minutes have to stay below 60 just when hours are given; "90:00" is accepted as 5400 s.
        if ((count == 2 && minutes >= 60) || hours > kLargestNs / (3600 * kNsPerSecond)) {
            return false;
        }
        const int64_t total = (hours * 3600 + minutes * 60) * kNsPerSecond + seconds;
        if (total > kLargestNs) {
            return false;
        }
        *ns = total;
        return true;
    }
    // "ns" and "ms" also end in "s", so they must be tried before it. A dot is refused here
    // because a fraction of a nanosecond would be dropped unnoticed.
    if (EndsWith(text, "ns")) {
        const std::string digits = text.substr(0, text.size() - 2);
        return digits.find('.') == std::string::npos && ParseDecimal(digits, 1, ns);
    }
    if (EndsWith(text, "ms")) {
        return ParseDecimal(text.substr(0, text.size() - 2), 1'000'000, ns);
    }
    if (EndsWith(text, "s")) {
        return ParseDecimal(text.substr(0, text.size() - 1), kNsPerSecond, ns);
    }
    return ParseDecimal(text, kNsPerSecond, ns);
}

bool ParseCount(const std::string& text, int64_t minimum, int64_t maximum, int64_t* value) {
    // Eighteen digits reach at most 999999999999999999, which fits in int64_t, so the loop cannot
    // overflow. Leading zeros count towards the length.
    if (text.empty() || text.size() > 18) {
        return false;
    }
    int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + (c - '0');
    }
    if (result < minimum || result > maximum) {
        return false;
    }
    *value = result;
    return true;
}

std::string Seconds(int64_t ns) {
    char text[48];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / kNsPerSecond);
    return text;
}

std::string CheckSource(const std::string& path) {
    if (path.empty()) {
        return "the source needs a file name";
    }
    std::error_code error;
    // status follows symbolic links, so a link to a regular file is accepted as a source.
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) {
        return path + ": " +
               Reason(error ? error : std::make_error_code(std::errc::no_such_file_or_directory));
    }
    if (fs::is_directory(status)) {
        return path + ": is a folder, not a file";
    }
    if (!fs::is_regular_file(status)) {
        return path + ": not a regular file (a pipe or a device cannot be read as an AVI)";
    }
    return {};
}

// Tests run from the name itself to an existing file to its folder, so the message names the first
// thing in the way.
std::string CheckNewOutput(const std::string& path, bool overwrite) {
    if (path.empty()) {
        return "the output needs a file name";
    }
    const char last = path.back();
    // These endings are refused on each platform, even where a backslash or colon could be part of
    // a file name.
    if (last == '/' || last == '\\' || last == ':') {
        return path + ": is a folder, not a file name";
    }
    std::error_code error;
    // Looks at a link itself instead of its target, so links are seen even when the target is
    // gone. error is not tested, because a path that does not exist yet is the usual case; the
    // folder check below sets it anew.
    const fs::file_status status = fs::symlink_status(path, error);
    if (fs::exists(status)) {
        if (fs::is_directory(fs::status(path, error))) {
            return path + ": is a folder, not a file name";
        }
        // A symbolic link is refused here with or without overwrite, even if it points to a
        // regular file.
        if (!fs::is_regular_file(status)) {
            return path + ": exists and is not a regular file";
        }
        if (!overwrite) {
            return path + ": already exists (-y overwrites it)";
        }
    }
    const fs::path name(path);
    // Catches names such as "missing/.." that did not resolve to an existing folder above.
    if (name.filename().empty() || name.filename() == "." || name.filename() == "..") {
        return path + ": is a folder, not a file name";
    }
    fs::path folder = name.parent_path();
    // A bare name like "clip.avi" has no parent part and means the current folder.
    if (folder.empty()) {
        folder = ".";
    }
    const fs::file_status folderStatus = fs::status(folder, error);
    if (error || !fs::exists(folderStatus)) {
        return path + ": folder " + folder.string() + ": " +
               Reason(error ? error : std::make_error_code(std::errc::no_such_file_or_directory));
    }
    if (!fs::is_directory(folderStatus)) {
        return path + ": " + folder.string() + " is not a folder";
    }
#ifndef _WIN32
    // Creating an entry in a folder takes both write and search permission on it.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        return path + ": folder " + folder.string() + ": " + std::generic_category().message(errno);
    }
#endif
    return {};
}

// Two existing files are compared by identity, so different links to one file count as the same.
// Otherwise the paths are compared once made absolute and normalised, so "a/../b.avi" can match
// "b.avi" before either exists.
bool SameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    if (fs::exists(a, error) && fs::exists(b, error)) {
        return fs::equivalent(a, b, error);
    }
    const fs::path left = fs::weakly_canonical(fs::absolute(a, error), error);
    const fs::path right = fs::weakly_canonical(fs::absolute(b, error), error);
    return left == right;
}

uint64_t TemporaryBytesBeside(const std::string& path, fs::file_time_type since) {
    std::error_code error;
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    uint64_t bytes = 0;
    // A folder that cannot be listed gives 0, and an error midway ends the scan with the bytes
    // summed so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::directory_entry& entry = *it;
        // Kept apart from error, which controls the loop: a file that vanishes during the scan is
        // left out and the scan goes on.
        std::error_code entryError;
        if (entry.path().extension() != ".tmp" || !entry.is_regular_file(entryError)) {
            continue;
        }
        const auto written = entry.last_write_time(entryError);
        if (!entryError && written >= since) {
            const auto size = entry.file_size(entryError);
            // On failure file_size returns the largest possible value, so it must not reach the
            // sum.
            bytes += entryError ? 0 : size;
        }
    }
    return bytes;
}

bool StderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

}  // namespace Cli
