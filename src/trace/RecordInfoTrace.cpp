/*
 * Gathers the figures of a recording made in parts, checks them against each other and writes the
 * result as a text report. CombineRecordTraceData folds each part into the total first; the text
 * is then derived from that total, and the writer hands it to Trace::WriteWholeFile. The checks
 * only choose a line of the report: a mismatch never makes writing fail.
 */
#include "trace/RecordInfoTrace.h"

#include <cstdint>

#include "trace/TraceFile.h"

namespace {

// The unsigned 64-bit reading of a time: -1 (nothing stored) prints as 18446744073709551615.
std::string Unsigned(int64_t value) {
    return std::to_string(static_cast<uint64_t>(value));
}

}  // namespace

std::string RecordInfoTraceText(const RecordTraceData& r) {
    const int32_t wholeVideo = r.videoCount + r.addedDroppedFrames;
    const int32_t wholeHardware = r.hwDroppedFrames + r.hwDeliveredFrames;
    const double period = static_cast<double>(r.stopTime - r.startTime) / 1e9;
    // Without samples, or with just one, both times are equal and the period is 0; the test avoids
    // dividing by it. Example: 290 stored plus 10 added frames over 10 s give 30.0.
    const double calculated = period > 0 ? static_cast<double>(wholeVideo) / period : 0.0;
    const double difference = r.aviFrameRate - calculated;

    std::string t;
    t += "--- TRACE_RECORD_INFO ---\r\n";
    t += "Filename: " + r.name + ".log\r\n\r\n";
    t += "-------------- INFO ------------------\r\n";
    t += "Kalvex Measurement Starttime:\t" + Unsigned(r.startTime) + "\r\n";
    t += "Kalvex Measurement StopTime:\t" + Unsigned(r.stopTime) + "\r\n";
    t += "Audio Sample Count:\t\t" + std::to_string(r.audioCount) + "\r\n";
    t += "Video Sample Count:\t\t" + std::to_string(r.videoCount) + "\r\n";
    t += "Added Dropped Frames:\t\t" + std::to_string(r.addedDroppedFrames) + "\r\n";
    t += "Hardware called Dropped Frames:\t" + std::to_string(r.hwDroppedFrames) + "\r\n";
    t += "Hardware called Nondropped Frames:\t" + std::to_string(r.hwDeliveredFrames) + "\r\n";
    t += "\r\n------------- CHECKS -----------------\r\n";
    t += "Whole Video Sample Count:\t\t" + std::to_string(wholeVideo) + "\r\n";
    t += "Whole Hardware Video Sample Count:\t" + std::to_string(wholeHardware) + "\r\n";
    t += wholeVideo == wholeHardware ? ":-) Whole Samplecount from HW and FW are equal\r\n"
                                     : ":-( Whole Samplecount from HW and FW aren't equal\r\n";
    // std::to_string of a double is "%f": six decimals.
    t += "\r\nCalculated AVI Framerate:\t\t" + std::to_string(r.aviFrameRate) + "\r\n";
    t += "Calculated Framerate:\t\t" + std::to_string(calculated) + "\r\n";
    // Both bounds are exclusive, so a difference of exactly 5.0 is reported as not OK. With no
    // period the calculated rate is 0, and an AVI rate of 25 fails too.
    t += (difference > -5.0 && difference < 5.0) ? ":-) AVI Framerate is OK\r\n"
                                                 : ":-( AVI Framerate isn't OK\r\n";
    return t;
}

bool WriteRecordInfoTrace(const RecordTraceData& record, std::string* errorText) {
    if (record.name.empty()) {
        return true;
    }
    std::string description;
    if (Trace::WriteWholeFile(record.name + kRecordInfoTraceSuffix, RecordInfoTraceText(record),
                              &description)) {
        return true;
    }
    if (errorText != nullptr) {
        *errorText = "The record info trace could not be written because of this error: " + description;
    }
    return false;
}

void CombineRecordTraceData(RecordTraceData* total, const RecordTraceData& part) {
    if (total == nullptr) {
        return;
    }
    // A negative start means that no part has supplied one yet. Parts must come in recording
    // order, since the first start found stays.
    if (total->startTime < 0) {
        total->startTime = part.startTime;
    }
    // A part without samples carries -1 and must not erase the stop already known: parts 100 to
    // 200, then -1, then 300 to 400 give 100 to 400.
    if (part.stopTime >= 0) {
        total->stopTime = part.stopTime;
    }
    total->videoCount += part.videoCount;
    total->audioCount += part.audioCount;
    total->addedDroppedFrames += part.addedDroppedFrames;
}
