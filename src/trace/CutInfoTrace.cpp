/*
 * Turns the record of one cut into a CRLF text report and stores it in a file whose name starts
 * with the record's base path. The whole text is built in memory before Trace::WriteWholeFile is
 * called, so a file error can surface at one place only. Nothing is kept between calls, and the
 * record is only read.
 */
#include "trace/CutInfoTrace.h"

#include <cstdint>

#include "trace/TraceFile.h"

namespace {

// The cast wraps modulo 2^64, so -1 prints as 18446744073709551615, while zero and positive times
// print unchanged.
std::string Unsigned(int64_t value) {
    return std::to_string(static_cast<uint64_t>(value));
}

}  // namespace

std::string CutInfoTraceText(const CutTraceRecord& r) {
    // std::to_string of a double is "%f": six decimals.
    std::string t;
    t += "--- TRACE_CUT_INFO ---\r\n";
    t += "Filename: " + r.basePath + "\r\n\r\n";
    t += "-------------- INFO ------------------\r\n";
    t += std::string("FileWriter supports Cut: ") + (r.prepared ? "yes" : "no") + "\r\n";
    t += "Source Namepath: " + r.sourcePath + "\r\n";
    t += "Destination Namepath: " + r.destinationPath + "\r\n";
    // After a prepared cut this is the found start, so the report need not show the time that was
    // requested.
    t += "Kalvex Start Cut Time: " + Unsigned(r.startTime) + "\r\n";
    t += "Kalvex Stop Cut Time: " + Unsigned(r.stopTime) + "\r\n";
    t += "Founded Kalvex start cut measure time: " + Unsigned(r.foundStartTime) + "\r\n";
    t += "Founded Video Start Cut Movie Time: " + std::to_string(r.videoStartSeconds) + "\r\n";
    t += "Founded Video Start Cut Sample Number: " + std::to_string(r.firstVideoSample) + "\r\n";
    t += "Founded Video End Cut Movie Time: " + std::to_string(r.videoEndSeconds) + "\r\n";
    t += "Founded Video End Cut Sample Number: " + std::to_string(r.lastVideoSample) + "\r\n";
    t += "Founded Audio Start Cut Movie Time: " + std::to_string(r.audioStartSeconds) + "\r\n";
    t += "Founded Audio Start Cut Sample Number: " + std::to_string(r.firstAudioSample) + "\r\n";
    t += "Founded Audio End Cut Movie Time: " + std::to_string(r.audioEndSeconds) + "\r\n";
    t += "Founded Audio End Cut Sample Number: " + std::to_string(r.lastAudioSample) + "\r\n";
    return t;
}

bool WriteCutInfoTrace(const CutTraceRecord& record, std::string* message) {
    if (record.basePath.empty()) {
        return true;
    }
    std::string description;
    if (Trace::WriteWholeFile(record.basePath + kCutInfoTraceSuffix, CutInfoTraceText(record),
                              &description)) {
        return true;
    }
    // With a null message the caller learns of the failure from the return value alone.
    if (message != nullptr) {
        *message = "The cut info trace could not be written because of this error: " + description;
    }
    return false;
}
